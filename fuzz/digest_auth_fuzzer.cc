// Digest challenges and the logins built on them. Two halves of the input:
// raw bytes go to the challenge parser, the scheme choice and a login's 401
// handling, which must never crash and never produce an Authorization value
// with a line break; and, independently of the parser, a challenge is
// written from parameters the fuzzer chooses (quoted the way RFC 7230
// section 3.2.6 quotes), read back, and must give those parameters again,
// as must the Authorization header built from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/digest_auth.h"

namespace {

// Takes bytes off the front of the input.
struct Bytes {
  const uint8_t* data;
  size_t size;
  uint8_t Next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // Up to max characters of quoted-string text: visible ASCII, space and tab,
  // quotes and backslashes included.
  std::string Text(size_t max) {
    std::string out;
    const size_t n = Next() % (max + 1);
    for (size_t i = 0; i < n && size > 0; ++i) {
      const uint8_t c = Next();
      out += static_cast<char>(c % 3 == 0 ? (c % 2 ? '"' : '\\') : 0x20 + c % 95);
    }
    return out;
  }
};

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void Check(bool condition) {
  if (!condition) abort();
}

bool BreaksLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

void RawInput(const std::string& text) {
  std::vector<AuthChallenge> challenges;
  ParseChallenges(text, &challenges);
  Check(challenges.size() <= kMaxChallenges);
  for (const AuthChallenge& c : challenges) Check(!c.scheme.empty() && c.params.size() <= kMaxChallengeParams);
  const ChallengeOffer offer = ReadChallengeOffer({text, text});
  Check(!offer.digestUsable || !offer.best.nonce.empty());
  // A login meeting this 401 twice, as the same request would.
  LoginClient login;
  std::string value, why, asked;
  for (int i = 0; i < 3; ++i) {
    login.Authorize("127.0.0.1", "DESCRIBE", "rtsp://127.0.0.1:554/x", "admin", "pw", &value, &why);
    Check(!BreaksLine(value));
    if (login.OnUnauthorized("127.0.0.1", {text}, &asked) != LoginClient::Verdict::kRetry) break;
  }
}

void BuiltChallenge(Bytes in) {
  const std::string realm = in.Text(40);
  std::string nonce = in.Text(40);
  if (nonce.empty()) nonce = "n";
  const std::string opaque = in.Text(20);
  const bool withOpaque = in.Next() % 2;
  static const char* const kAlgorithms[] = {"", "MD5", "md5-sess", "SHA-256", "SHA-256-sess"};
  const DigestAlgorithm kExpected[] = {DigestAlgorithm::kMd5, DigestAlgorithm::kMd5, DigestAlgorithm::kMd5Sess,
                                       DigestAlgorithm::kSha256, DigestAlgorithm::kSha256Sess};
  const size_t algorithm = in.Next() % 5;
  const int qop = in.Next() % 3;  // none, "auth", "auth-int, auth"
  const bool stale = in.Next() % 2;
  const std::string user = in.Text(20);
  const std::string uri = "/" + in.Text(20);
  const bool spaces = in.Next() % 2;
  const std::string sep = spaces ? " ,  " : ",";

  std::string text = "Digest realm=" + Quote(realm) + sep + "nonce=" + Quote(nonce);
  if (withOpaque) text += sep + "opaque=" + Quote(opaque);
  if (algorithm > 0) text += sep + "algorithm=" + kAlgorithms[algorithm];
  if (qop == 1) text += sep + "qop=\"auth\"";
  if (qop == 2) text += sep + "qop=\"auth-int, auth\"";
  if (stale) text += sep + "stale=true";
  // Another scheme before it must not change what it says.
  if (in.Next() % 2) text = "Basic realm=" + Quote(realm) + ", " + text;

  std::vector<AuthChallenge> parsed;
  Check(ParseChallenges(text, &parsed));
  Check(!parsed.empty());
  const AuthChallenge& digest = parsed.back();
  Check(digest.scheme == "Digest");
  DigestChallenge c;
  std::string why;
  Check(ReadDigestChallenge(digest, &c, &why));
  Check(c.realm == realm && c.nonce == nonce && c.opaqueGiven == withOpaque && (!withOpaque || c.opaque == opaque));
  Check(c.algorithm == kExpected[algorithm] && c.qopAuth == (qop != 0) && c.stale == stale);

  const std::string header = DigestAuthorization(c, user, "pw", "GET", uri, 1, "cn");
  Check(!BreaksLine(header));
  std::vector<AuthChallenge> back;
  Check(ParseChallenges(header, &back));
  Check(back.size() == 1 && back[0].scheme == "Digest");
  Check(back[0].Param("username") == user && back[0].Param("realm") == realm && back[0].Param("uri") == uri &&
        back[0].Param("nonce") == nonce);
  Check(back[0].Param("response") == DigestResponse(c, user, "pw", "GET", uri, 1, "cn"));
  Check((qop != 0) == back[0].HasParam("nc"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    RawInput(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    BuiltChallenge(Bytes{data + 1, size - 1});
  }
  return 0;
}
