// What a camera's login looks like from the camera's side, for the fuzz
// targets that play a camera: the challenges of a 401 (RFC 7235 section
// 4.1, RFC 7616 section 3.3, RFC 7617) and this file's own reading of the
// Authorization a client answers with (RFC 7616 section 3.4), its response
// recomputed here. Only the hash functions are the project's: the hash is
// not what these targets test, the reading and building of the headers is.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "net/digest_hash.h"

namespace fuzz_login {

constexpr char kUser[] = "user";
constexpr char kPassword[] = "Pw!7rq-secret";
constexpr char kBasic[] = "Basic dXNlcjpQdyE3cnEtc2VjcmV0";  // RFC 7617: base64 of "user:Pw!7rq-secret"

// A failed check names its line, then aborts (the finding).
inline void LoginCheck(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  fprintf(stderr, "check failed at %s:%d\n", __FILE__, line);
  abort();
}

// The Digest responses sent in this input: no log line may hold one.
inline std::vector<std::string>& Secrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

// Aborts when a log line holds the password, the Basic credentials or a
// response sent.
inline void CheckLogLine(const std::string& line) {
  bool leaks = line.find(kPassword) != std::string::npos || line.find(kBasic + 6) != std::string::npos;
  for (const std::string& secret : Secrets()) leaks = leaks || line.find(secret) != std::string::npos;
  if (!leaks) return;
  fprintf(stderr, "log line holds a secret: %s\n", line.c_str());
  abort();
}

inline std::string Token(FuzzedDataProvider& in, size_t most) {
  std::string out;
  for (char c : in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, most))) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += static_cast<char>(u % 36 < 10 ? '0' + u % 36 : 'A' + u % 36 - 10);
  }
  return out.empty() ? "1" : out;
}

// A Digest challenge this target sent, as it chose it.
struct Chosen {
  std::string realm, nonce, opaque;
  bool opaqueGiven = false;
  std::string algorithm;  // as written; empty: none named (MD5)
  bool qop = false;
  bool stale = false;
};

inline bool Sha256Family(const std::string& algorithm) { return algorithm.compare(0, 7, "SHA-256") == 0; }
inline bool SessForm(const std::string& algorithm) {
  return algorithm.size() > 5 && algorithm.compare(algorithm.size() - 5, 5, "-sess") == 0;
}

// RFC 7616 section 3.4.1: response = KD(H(A1), nonce ":" nc ":" cnonce ":"
// qop ":" H(A2)) with qop, KD(H(A1), nonce ":" H(A2)) without (RFC 2069);
// A1 = user ":" realm ":" password, for the -sess forms H(that) ":" nonce
// ":" cnonce; A2 = method ":" uri.
inline std::string ExpectedResponse(const Chosen& c, const std::string& method, const std::string& uri,
                             const std::string& nc, const std::string& cnonce) {
  auto H = [&](const std::string& text) { return Sha256Family(c.algorithm) ? Sha256Hex(text) : Md5Hex(text); };
  std::string a1 = std::string(kUser) + ":" + c.realm + ":" + kPassword;
  if (SessForm(c.algorithm)) a1 = H(a1) + ":" + c.nonce + ":" + cnonce;
  const std::string ha2 = H(method + ":" + uri);
  if (c.qop) return H(H(a1) + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  return H(H(a1) + ":" + c.nonce + ":" + ha2);
}

// The parameters of "Digest name=value, name="quoted", ..." (RFC 7616
// section 3.4, RFC 7235 auth-param), names lower-cased. False when the value
// does not read that way or names a parameter twice.
inline bool ReadAuthorization(const std::string& value, std::vector<std::pair<std::string, std::string>>* out) {
  if (value.compare(0, 7, "Digest ") != 0) return false;
  size_t at = 7;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == ',')) ++at;
    if (at == value.size()) break;
    const size_t equals = value.find('=', at);
    if (equals == std::string::npos || equals == at) return false;
    std::string name = value.substr(at, equals - at);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name.find_first_of(" ,\"") != std::string::npos) return false;
    at = equals + 1;
    std::string text;
    if (at < value.size() && value[at] == '"') {
      for (++at;; ++at) {
        if (at >= value.size()) return false;
        if (value[at] == '"') break;
        if (value[at] == '\\') {
          if (++at >= value.size()) return false;
        }
        text += value[at];
      }
      ++at;
    } else {
      const size_t end = value.find(',', at);
      text = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? value.size() : end;
    }
    for (const auto& p : *out)
      if (p.first == name) return false;
    out->emplace_back(name, text);
  }
  return true;
}

// What the camera's side knows of the session's login.
struct LoginModel {
  bool digestAsked = false;  // a Digest challenge came: Basic never again
  bool have = false;         // a usable challenge is held
  Chosen chosen;
  uint32_t nc = 0;           // requests answered with this nonce
  std::string cnonce;        // the client nonce used with it
  std::string oldCnonce;     // the one used with the nonce before
  bool fresh = false;        // the challenge came with the last 401 and is not answered yet
  bool answeredFresh = false;  // the last request answered a challenge just given
  int staleInRow = 0;
  int challenges = 0;        // 401s sent in this input
  bool unsure = false;       // the last 401 held only a malformed Digest challenge
};

// Checks the Authorization of a request against the model and counts it.
inline void CheckAuthorization(const std::string& requestLine,
                               const std::vector<std::pair<std::string, std::string>>& headers, LoginModel& m) {
  const size_t space = requestLine.find(' ');
  const size_t space2 = requestLine.find(' ', space + 1);
  LoginCheck(space != std::string::npos && space2 != std::string::npos);
  const std::string method = requestLine.substr(0, space);
  const std::string uri = requestLine.substr(space + 1, space2 - space - 1);
  int authorizations = 0;
  std::string value;
  for (const auto& h : headers) {
    if (h.first != "Authorization") continue;
    authorizations += 1;
    value = h.second;
  }
  m.answeredFresh = false;
  if (!m.have) {
    // Basic up front, until the camera asks for Digest.
    LoginCheck(authorizations == (m.digestAsked ? 0 : 1));
    if (!m.digestAsked) LoginCheck(value == kBasic);
    return;
  }
  LoginCheck(authorizations == 1);
  std::vector<std::pair<std::string, std::string>> params;
  LoginCheck(ReadAuthorization(value, &params));
  auto param = [&](const char* name, bool* given = nullptr) {
    for (const auto& p : params)
      if (p.first == name) {
        if (given) *given = true;
        return p.second;
      }
    if (given) *given = false;
    return std::string();
  };
  const Chosen& c = m.chosen;
  bool given = false;
  LoginCheck(param("username") == kUser);
  LoginCheck(param("realm", &given) == c.realm && given);
  LoginCheck(param("nonce", &given) == c.nonce && given);
  LoginCheck(param("uri") == uri);
  const std::string algorithm = param("algorithm", &given);
  if (c.algorithm.empty()) {
    LoginCheck(!given || strcasecmp(algorithm.c_str(), "MD5") == 0);
  } else {
    LoginCheck(given && strcasecmp(algorithm.c_str(), c.algorithm.c_str()) == 0);
  }
  const std::string opaque = param("opaque", &given);
  LoginCheck(given == c.opaqueGiven && opaque == c.opaque);
  const uint32_t nc = m.nc + 1;
  std::string ncText;
  // RFC 2617 section 3.2.2: cnonce and nc with a qop, and without one not.
  const std::string cnonce = param("cnonce", &given);
  LoginCheck(given == c.qop && (!c.qop || !cnonce.empty()));
  if (c.qop) {
    char text[9];
    snprintf(text, sizeof text, "%08x", nc);
    ncText = text;
    LoginCheck(param("nc") == ncText);
    LoginCheck(param("qop") == "auth");
  } else {
    param("nc", &given);
    LoginCheck(!given);
    param("qop", &given);
    LoginCheck(!given);
  }
  if (c.qop) {
    // One client nonce within one nonce, a new one for a new nonce.
    if (!m.cnonce.empty()) LoginCheck(cnonce == m.cnonce);
    if (m.cnonce.empty() && !m.oldCnonce.empty()) LoginCheck(cnonce != m.oldCnonce);
    m.cnonce = cnonce;
  }
  const std::string response = param("response");
  LoginCheck(response == ExpectedResponse(c, method, uri, ncText, cnonce));
  Secrets().push_back(response);
  m.nc = nc;
  m.answeredFresh = m.fresh;
  m.fresh = false;
}

inline std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// A Digest challenge as a camera writes it.
inline std::string DigestText(const Chosen& c) {
  std::string out = "Digest realm=" + Quote(c.realm) + ", nonce=" + Quote(c.nonce);
  if (c.qop) out += ", qop=\"auth\"";
  if (!c.algorithm.empty()) out += ", algorithm=" + c.algorithm;
  if (c.opaqueGiven) out += ", opaque=" + Quote(c.opaque);
  if (c.stale) out += ", stale=true";
  return out;
}

// One that cannot be answered, or (malformed set) not even read as a
// challenge (RFC 7235 section 4.1): whether such a header still tells that
// the camera wants Digest is left open.
inline std::string Unusable(FuzzedDataProvider& in, bool* malformed) {
  const int kind = in.ConsumeIntegralInRange<int>(0, 5);
  *malformed = kind == 3 || kind == 4;
  switch (kind) {
    case 0:
      return "Digest realm=\"cam\"";  // no nonce
    case 1:
      return "Digest realm=\"cam\", nonce=\"n1\", algorithm=SHA-512-256";
    case 2:
      return "Digest realm=\"cam\", nonce=\"n1\", qop=\"auth-int\"";
    case 3:
      return "Digest realm=\"cam, nonce=\"n1";  // unterminated
    case 4:
      return "Digest ,,=\"\" ==";
    default:
      return "Digest nonce=\"n\x01\", realm=\"cam\"";
  }
}

// A 401 to the request just taken. Returns its headers (after the CSeq) and
// whether the session must close on it; the model moves on as the session
// must.
inline std::string Challenge(FuzzedDataProvider& in, LoginModel& m, bool* closes) {
  m.challenges += 1;
  m.unsure = false;
  std::string headers;
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:  // Basic only
      headers = "WWW-Authenticate: Basic realm=\"cam\"\r\n";
      *closes = true;
      return headers;
    case 1:  // no challenge at all
      *closes = true;
      return headers;
    case 2: {  // Digest, but none usable
      bool malformed = false;
      headers = "WWW-Authenticate: " + Unusable(in, &malformed) + "\r\n";
      if (in.ConsumeBool()) headers += "WWW-Authenticate: Basic realm=\"cam\"\r\n";
      m.digestAsked = true;
      m.unsure = malformed;
      *closes = true;
      return headers;
    }
    default:
      break;
  }
  static const char* const kAlgorithms[] = {"", "MD5", "SHA-256", "MD5-sess", "SHA-256-sess", "md5", "SHA-256"};
  Chosen c;
  c.realm = in.ConsumeBool() ? "cam" : "Corvane, x=1" + Token(in, 3);
  // Now and then the nonce held, to see the count go on.
  c.nonce = m.have && in.ConsumeBool() ? m.chosen.nonce : Token(in, 20);
  if (m.have && c.nonce == m.chosen.nonce) c.realm = m.chosen.realm;
  c.algorithm = kAlgorithms[in.ConsumeIntegralInRange<size_t>(0, 6)];
  c.qop = SessForm(c.algorithm) || in.ConsumeBool();
  c.opaqueGiven = in.ConsumeBool();
  if (c.opaqueGiven) c.opaque = Token(in, 8);
  c.stale = in.ConsumeBool() && in.ConsumeBool();
  std::vector<std::string> values = {DigestText(c)};
  if (in.ConsumeBool()) {
    // A weaker one of the other family beside it: the SHA-256 one is taken.
    Chosen other = c;
    other.nonce = Token(in, 10) + "w";
    if (Sha256Family(c.algorithm)) {
      other.algorithm = in.ConsumeBool() ? "" : "MD5";
      values.push_back(DigestText(other));
    } else {
      other.algorithm = "SHA-256";
      values.push_back(DigestText(other));
      c = other;
    }
  }
  if (in.ConsumeBool()) values.insert(values.begin() + in.ConsumeIntegralInRange<size_t>(0, values.size()),
                                      "Basic realm=" + Quote(c.realm));
  if (in.ConsumeBool()) values.push_back("Newauth realm=\"apps\", type=1, title=\"Login\"");
  // All in one header, or one header each.
  if (in.ConsumeBool()) {
    std::string joined;
    for (const std::string& v : values) joined += (joined.empty() ? "" : ", ") + v;
    headers = "WWW-Authenticate: " + joined + "\r\n";
  } else {
    for (const std::string& v : values) headers += "WWW-Authenticate: " + v + "\r\n";
  }
  // A malformed one last, in its own header: the ones before it stand.
  bool malformed = false;
  if (in.ConsumeBool()) headers += "WWW-Authenticate: " + Unusable(in, &malformed) + "\r\n";
  m.digestAsked = true;
  if (c.stale) {
    // Too many stale answers in a row (until one is accepted): the login
    // fails, the challenge held before is kept.
    *closes = ++m.staleInRow > 3;
    if (*closes) return headers;
  } else {
    *closes = m.answeredFresh;
  }
  if (!m.have || c.nonce != m.chosen.nonce || c.realm != m.chosen.realm) {
    if (!m.cnonce.empty()) m.oldCnonce = m.cnonce;
    m.cnonce.clear();
    m.nc = 0;
  }
  m.chosen = c;
  m.have = true;
  m.fresh = !*closes;
  return headers;
}

}  // namespace fuzz_login
