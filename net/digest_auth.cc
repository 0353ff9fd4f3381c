// Challenges of a 401 (RFC 7235 section 4.1), Digest responses (RFC 7616
// sections 3.4 and 3.4.1, RFC 2617 section 3.2.2) and the choice among the
// schemes a camera offers.
#include "net/digest_auth.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "net/base64.h"
#include "net/digest_hash.h"
#include "net/text_message.h"

namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string text) {
  for (char& c : text) c = LowerChar(c);
  return text;
}

bool EqualsIgnoreCase(const std::string& a, const char* b) { return Lower(a) == Lower(b); }

// RFC 7230 section 3.2.6: tchar.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Reads the challenge list of RFC 7235 section 4.1:
//   challenge  = auth-scheme [ 1*SP ( token68 / #auth-param ) ]
//   auth-param = token BWS "=" BWS ( token / quoted-string )
// A comma ends a parameter; what follows it is another parameter when it is
// a token followed by "=", else the next challenge's scheme.
class ChallengeReader {
 public:
  explicit ChallengeReader(const std::string& text) : text_(text) {}

  bool Read(std::vector<AuthChallenge>* out) {
    size_t count = 0;
    while (true) {
      SkipSeparators();
      if (AtEnd()) return true;
      if (++count > kMaxChallenges) return false;
      AuthChallenge challenge;
      challenge.scheme = Token();
      if (challenge.scheme.empty()) return false;
      if (!AtEnd() && text_[pos_] != ' ' && text_[pos_] != '\t' && text_[pos_] != ',') return false;
      if (!ReadParams(&challenge)) return false;
      out->push_back(challenge);
    }
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipSpace() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  void SkipSeparators() {
    while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == ',')) ++pos_;
  }
  std::string Token() {
    const size_t start = pos_;
    while (!AtEnd() && IsTokenChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // A token followed by "=" (and not by "==" or "=" at the end, which end
  // a token68) starts a parameter.
  bool ParamAhead() const {
    size_t p = pos_;
    while (p < text_.size() && IsTokenChar(text_[p])) ++p;
    if (p == pos_) return false;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
    if (p >= text_.size() || text_[p] != '=') return false;
    ++p;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t')) ++p;
    return p < text_.size() && text_[p] != '=' && text_[p] != ',';
  }
  bool QuotedString(std::string* value) {
    ++pos_;  // the opening quote
    while (!AtEnd()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (AtEnd()) return false;
        c = text_[pos_++];
      }
      *value += c;
    }
    return false;  // unterminated
  }
  bool ReadParams(AuthChallenge* challenge) {
    SkipSpace();
    bool first = true;
    while (!AtEnd()) {
      if (!first) {
        if (text_[pos_] != ',') return false;
        const size_t comma = pos_;
        SkipSeparators();
        if (AtEnd()) return true;
        if (!ParamAhead()) {
          pos_ = comma;  // the next challenge
          return true;
        }
      } else if (text_[pos_] == ',') {
        return true;  // a scheme without parameters
      } else if (!ParamAhead()) {
        // token68 (RFC 7235 section 2.1): kept by no scheme used here.
        while (!AtEnd() && text_[pos_] != ',' && text_[pos_] != ' ' && text_[pos_] != '\t') ++pos_;
        SkipSpace();
        first = false;
        continue;
      }
      first = false;
      if (challenge->params.size() >= kMaxChallengeParams) return false;
      std::string name = Lower(Token());
      SkipSpace();
      ++pos_;  // "=", seen by ParamAhead
      SkipSpace();
      std::string value;
      if (!AtEnd() && text_[pos_] == '"') {
        if (!QuotedString(&value)) return false;
      } else {
        value = Token();
        if (value.empty()) return false;
      }
      challenge->params.emplace_back(std::move(name), std::move(value));
      SkipSpace();
    }
    return true;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

bool HoldsControl(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

bool Sess(DigestAlgorithm a) { return a == DigestAlgorithm::kMd5Sess || a == DigestAlgorithm::kSha256Sess; }

std::string Hash(DigestAlgorithm a, const std::string& text) {
  return a == DigestAlgorithm::kSha256 || a == DigestAlgorithm::kSha256Sess ? Sha256Hex(text) : Md5Hex(text);
}

int Strength(DigestAlgorithm a) {
  switch (a) {
    case DigestAlgorithm::kSha256:
      return 4;
    case DigestAlgorithm::kSha256Sess:
      return 3;
    case DigestAlgorithm::kMd5:
      return 2;
    default:
      return 1;
  }
}

// A quoted-string (RFC 7230 section 3.2.6) holding text.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool BreaksLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

std::string AuthChallenge::Param(const std::string& name) const {
  for (const auto& p : params)
    if (p.first == name) return p.second;
  return std::string();
}

bool AuthChallenge::HasParam(const std::string& name) const {
  for (const auto& p : params)
    if (p.first == name) return true;
  return false;
}

bool ParseChallenges(const std::string& value, std::vector<AuthChallenge>* out) {
  return ChallengeReader(value).Read(out);
}

bool ReadDigestChallenge(const AuthChallenge& challenge, DigestChallenge* out, std::string* why) {
  DigestChallenge c;
  c.realm = challenge.Param("realm");
  c.nonce = challenge.Param("nonce");
  c.opaqueGiven = challenge.HasParam("opaque");
  c.opaque = challenge.Param("opaque");
  if (!challenge.HasParam("realm") || c.nonce.empty()) {
    *why = "its challenge has no realm or nonce";
    return false;
  }
  if (HoldsControl(c.realm) || HoldsControl(c.nonce) || HoldsControl(c.opaque)) {
    *why = "its challenge holds control characters";
    return false;
  }
  c.algorithmText = challenge.Param("algorithm");
  const std::string algorithm = Lower(c.algorithmText);
  if (algorithm.empty() || algorithm == "md5") {
    c.algorithm = DigestAlgorithm::kMd5;
  } else if (algorithm == "md5-sess") {
    c.algorithm = DigestAlgorithm::kMd5Sess;
  } else if (algorithm == "sha-256") {
    c.algorithm = DigestAlgorithm::kSha256;
  } else if (algorithm == "sha-256-sess") {
    c.algorithm = DigestAlgorithm::kSha256Sess;
  } else {
    *why = "its algorithm is not MD5 or SHA-256";
    return false;
  }
  if (challenge.HasParam("qop")) {
    // qop-options: a quoted, comma-separated list (RFC 7616 section 3.3).
    std::string item;
    const std::string list = challenge.Param("qop") + ",";
    for (char ch : list) {
      if (ch == ',') {
        if (Lower(item) == "auth") c.qopAuth = true;
        item.clear();
      } else if (ch != ' ' && ch != '\t') {
        item += ch;
      }
    }
    if (!c.qopAuth) {
      *why = "it offers no qop \"auth\"";
      return false;
    }
  }
  c.stale = EqualsIgnoreCase(challenge.Param("stale"), "true");
  c.userhash = EqualsIgnoreCase(challenge.Param("userhash"), "true");
  *out = c;
  return true;
}

std::string DigestResponse(const DigestChallenge& c, const std::string& user, const std::string& password,
                           const std::string& method, const std::string& uri, uint32_t nc, const std::string& cnonce) {
  // RFC 7616 section 3.4.2: A1 = user:realm:password, for -sess
  // H(user:realm:password):nonce:cnonce; section 3.4.3: A2 = method:uri.
  std::string ha1 = Hash(c.algorithm, user + ":" + c.realm + ":" + password);
  if (Sess(c.algorithm)) ha1 = Hash(c.algorithm, ha1 + ":" + c.nonce + ":" + cnonce);
  const std::string ha2 = Hash(c.algorithm, method + ":" + uri);
  if (!c.qopAuth) return Hash(c.algorithm, ha1 + ":" + c.nonce + ":" + ha2);  // RFC 2069, RFC 2617 3.2.2.1
  char ncText[9];
  snprintf(ncText, sizeof ncText, "%08x", nc);
  return Hash(c.algorithm, ha1 + ":" + c.nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2);
}

std::string DigestAuthorization(const DigestChallenge& c, const std::string& user, const std::string& password,
                                const std::string& method, const std::string& uri, uint32_t nc,
                                const std::string& cnonce) {
  // RFC 7616 section 3.4.4: with userhash the user name is H(user:realm).
  const std::string name = c.userhash ? Hash(c.algorithm, user + ":" + c.realm) : user;
  std::string text = "Digest username=" + Quoted(name) + ", realm=" + Quoted(c.realm) + ", uri=" + Quoted(uri);
  if (!c.algorithmText.empty()) text += ", algorithm=" + c.algorithmText;
  text += ", nonce=" + Quoted(c.nonce);
  const bool withCnonce = c.qopAuth || Sess(c.algorithm);
  if (c.qopAuth) {
    char ncText[9];
    snprintf(ncText, sizeof ncText, "%08x", nc);
    text += ", nc=" + std::string(ncText);
  }
  if (withCnonce) text += ", cnonce=" + Quoted(cnonce);
  if (c.qopAuth) text += ", qop=auth";
  text += ", response=" + Quoted(DigestResponse(c, user, password, method, uri, nc, cnonce));
  if (c.opaqueGiven) text += ", opaque=" + Quoted(c.opaque);
  if (c.userhash) text += ", userhash=true";
  return text;
}

ChallengeOffer ReadChallengeOffer(const std::vector<std::string>& values) {
  ChallengeOffer offer;
  std::vector<AuthChallenge> challenges;
  for (const std::string& value : values) {
    // A value that does not read whole keeps the challenges before its fault.
    ParseChallenges(value, &challenges);
    if (challenges.size() > kMaxChallenges) challenges.resize(kMaxChallenges);
  }
  std::vector<std::string> names;
  for (const AuthChallenge& challenge : challenges) {
    offer.any = true;
    std::string name = challenge.scheme;
    if (EqualsIgnoreCase(name, "basic")) {
      offer.basic = true;
      name = "Basic";
    } else if (EqualsIgnoreCase(name, "digest")) {
      offer.digest = true;
      name = "Digest";
      DigestChallenge digest;
      std::string why;
      if (ReadDigestChallenge(challenge, &digest, &why)) {
        if (!offer.digestUsable || Strength(digest.algorithm) > Strength(offer.best.algorithm)) offer.best = digest;
        offer.digestUsable = true;
      } else if (offer.unusableWhy.empty()) {
        offer.unusableWhy = why;
      }
    } else if (HoldsControl(name) || name.size() > 32) {
      name = "another scheme";
    }
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == name;
    if (!seen) names.push_back(name);
  }
  for (size_t i = 0; i < names.size(); ++i) offer.schemes += (i == 0 ? "" : " or ") + names[i];
  if (offer.digestUsable) offer.unusableWhy.clear();
  return offer;
}

std::string NewClientNonce() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, GRND_NONBLOCK);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No entropy to be had yet: a value that never repeats within the
    // process is still a valid cnonce (RFC 7616 section 3.4 asks for one
    // the server cannot predict, which the time and a count make hard).
    static std::atomic<uint64_t> counter{0};
    const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string seed = std::to_string(now) + ":" + std::to_string(counter.fetch_add(1)) + ":" +
                             std::to_string(static_cast<long>(getpid()));
    uint8_t digest[kSha256Size];
    Sha256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = digest[i];
  }
  return HexText(bytes, sizeof bytes);
}

LoginClient::LoginClient() : memory_(&own_) {}

LoginClient::Credentials LoginClient::Authorize(const std::string& host, const std::string& method,
                                                const std::string& uri, const std::string& user,
                                                const std::string& password, std::string* value, std::string* why) {
  value->clear();
  sent_ = Sent::kNone;
  sentFresh_ = false;
  haveLogin_ = !user.empty() && !password.empty();
  if (haveChallenge_ && challengeHost_ != host) haveChallenge_ = false;  // another camera
  if (!haveLogin_) return Credentials::kNone;
  if (BreaksLine(user) || BreaksLine(password)) {
    *why = "the user name or password holds a CR, LF or NUL character";
    return Credentials::kUnsendable;
  }
  if (haveChallenge_) {
    ++nc_;
    std::string text = DigestAuthorization(challenge_, user, password, method, uri, nc_, cnonce_);
    if (text.size() > kMaxCredentialText) {
      *why = "the Digest credentials are " + std::to_string(text.size()) + " bytes, more than the " +
             std::to_string(kMaxCredentialText) + " the header takes";
      return Credentials::kUnsendable;
    }
    sent_ = Sent::kDigest;
    sentFresh_ = fresh_;
    fresh_ = false;
    *value = std::move(text);
    return Credentials::kHeader;
  }
  // A camera that asked for Digest gets no Basic: its challenge is awaited.
  if (memory_->AsksForDigest(host)) return Credentials::kNone;
  const std::string credentials = user + ":" + password;
  const size_t encodedLength = Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()),
                                            credentials.size(), nullptr, 0);
  if (encodedLength > kMaxCredentialText) {
    *why = "the Basic credentials are " + std::to_string(encodedLength) + " bytes encoded, more than the " +
           std::to_string(kMaxCredentialText) + " the header takes";
    return Credentials::kUnsendable;
  }
  std::string encoded(encodedLength, '\0');
  Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(), &encoded[0],
               encoded.size());
  sent_ = Sent::kBasic;
  *value = "Basic " + encoded;
  return Credentials::kHeader;
}

void LoginClient::Take(const std::string& host, const DigestChallenge& challenge) {
  // A new nonce starts its count again, with a new client nonce.
  if (!haveChallenge_ || challenge.nonce != challenge_.nonce || challenge.realm != challenge_.realm ||
      challengeHost_ != host) {
    nc_ = 0;
    cnonce_ = NewClientNonce();
  }
  challenge_ = challenge;
  challengeHost_ = host;
  haveChallenge_ = true;
  fresh_ = true;
}

LoginClient::Verdict LoginClient::OnUnauthorized(const std::string& host, const std::vector<std::string>& values,
                                                 std::string* asked) {
  const ChallengeOffer offer = ReadChallengeOffer(values);
  *asked = offer.schemes;
  if (!offer.any) return Verdict::kRefused;
  if (offer.digest) memory_->NoteDigest(host);
  // Without a login there is nothing to answer with.
  if (offer.digestUsable && !haveLogin_) {
    Take(host, offer.best);
    fresh_ = false;
    return Verdict::kRefused;
  }
  if (offer.digestUsable) {
    if (offer.best.stale) {
      // The answer was right but its nonce old: not a failed login.
      if (++staleRetries_ > kMaxStaleRetries) {
        *asked += "; stale nonce " + std::to_string(staleRetries_) + " times in a row";
        return Verdict::kRefused;
      }
      Take(host, offer.best);
      return Verdict::kRetry;
    }
    // An answer to the challenge the camera had just given refused: the
    // login is wrong. Any other refusal (Basic sent, a nonce kept from an
    // earlier request) earns one answer to the new challenge.
    const bool wrongLogin = sent_ == Sent::kDigest && sentFresh_;
    Take(host, offer.best);
    if (!wrongLogin) return Verdict::kRetry;
    // Kept for the next attempt, which may come on another connection: a
    // server whose nonces hold for one connection then answers with a new
    // one, and that must not count as the next failed login.
    fresh_ = false;
    return Verdict::kRefused;
  }
  if (offer.digest) {
    *asked += "; " + offer.unusableWhy;
    return Verdict::kRefused;
  }
  if (offer.basic && memory_->AsksForDigest(host)) {
    *asked += "; Basic is not sent to a camera that asked for Digest";
  }
  return Verdict::kRefused;
}
