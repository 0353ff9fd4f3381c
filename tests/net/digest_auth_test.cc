// The hashes against their published test vectors, challenge parsing, the
// Digest responses of RFC 7616 section 3.9.1 and RFC 2617 section 3.5, the
// choice among a 401's schemes, and the login's counting and retry rules.
#include "net/digest_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/digest_hash.h"
#include "net/text_message.h"

namespace {

// One input with the lowercase hex digest expected from each hash. Either digest may be null, and
// the loop then skips that hash for the row.
struct HashCase {
  std::string input;
  // Null where the row checks SHA-256 alone, as for the million-byte input.
  const char* md5;
  const char* sha256;  // null: no published vector used
};

// The lengths matter because both hashes work on 64-byte blocks and append a 0x80 byte and an
// 8-byte length. 55 + 1 + 8 = 64 just fits one block, while 56 spills into a second; 119 and 120
// are the same edge one block later (64 + 55 and 64 + 56).
TEST(DigestHash, PublishedVectorsAndPaddingEdges) {
  // RFC 1321 appendix A.5 and FIPS 180-2 appendix B; the lengths around the
  // padding edges (55, 56, 63, 64, 65, 119, 120 bytes of "abc...zab...") as
  // Python's hashlib computes them.
  auto letters = [](size_t n) {
    std::string s;
    // The alphabet repeats after 26 letters, so letters(28) ends in "zab". Changing this pattern
    // invalidates the digests of all the letters() rows.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  };
  const std::vector<HashCase> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
       nullptr},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", nullptr},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), nullptr, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {letters(55), "0d7ae056b2f015cd7dc67494efd658f1",
       "595615dbe4f0f407ae397d08b4c2cb870cb9b0e11937416f950c5160acf9c005"},
      {letters(56), "31fcfb5165169eb55898e7e4cf34d19a",
       "784f623b787495078e93ff28a25b581df0584055a7e71d8cd90c454716b92f51"},
      {letters(63), "1b30c0670c15e7da3c2ba7bce77ebe99",
       "5ca3e1ef5207490eac01a795e5cc94d59582a5118bf9534665c8668d87aa647c"},
      {letters(64), "a2eaf6295c32adc403865fd96a2f182b",
       "2fcd5a0d60e4c941381fcc4e00a4bf8be422c3ddfafb93c809e8d1e2bfffae8e"},
      {letters(65), "eba2cce0ca8df47e62414a736b3105a2",
       "1b3cd1877ab2f2f19f7be001722554f336cb799df0329de0bb4c118dc6abc06d"},
      {letters(119), "b05187e08da41fa3ef16bd56afaafd99",
       "faef67da856d6fd9c8d12f9ed0a4fefd3cf0ce085ab43e2907418d457e3c354b"},
      {letters(120), "62af9b597a9f55e16ab2b897387fc052",
       "c9512b08619c19fbb503c7da6b46ef20301e5f7a7a5f43989182398536f5c5c8"},
  };
  for (const HashCase& c : cases) {
    // The length identifies the row on failure.
    SCOPED_TRACE("length " + std::to_string(c.input.size()));
    if (c.md5 != nullptr) {
      EXPECT_EQ(Md5Hex(c.input), c.md5);
    }
    if (c.sha256 != nullptr) {
      EXPECT_EQ(Sha256Hex(c.input), c.sha256);
    }
  }
}

// ---- Challenges ------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string value;
  // The result expected from ParseChallenges. When it is false, expected is left empty and is not
  // compared.
  bool ok;
  // scheme, then name=value pairs, per challenge
  std::vector<std::vector<std::string>> expected;
};

// Each parsed challenge is flattened to its scheme followed by "name=value" strings, so one vector
// comparison checks scheme, parameter order and unescaped values together. Parameter names are
// expected in lower case ("Realm" becomes "realm"), while the scheme and the values keep their
// spelling ("DIGEST", "TRUE").
TEST(Challenges, ReadAsRfc7235WritesThem) {
  const std::vector<ParseCase> cases = {
      {"GStreamer's Digest", "Digest realm=\"GStreamer RTSP Server\", nonce=\"1e4b1e0c\"", true,
       {{"Digest", "realm=GStreamer RTSP Server", "nonce=1e4b1e0c"}}},
      {"two in one header", "Basic realm=\"cam\", Digest realm=\"cam\", nonce=\"n1\", qop=\"auth,auth-int\", algorithm=SHA-256",
       true, {{"Basic", "realm=cam"}, {"Digest", "realm=cam", "nonce=n1", "qop=auth,auth-int", "algorithm=SHA-256"}}},
      {"escapes in a quoted string", "Digest realm=\"a \\\"b\\\" \\\\c\", nonce=\"x,y\"", true,
       {{"Digest", "realm=a \"b\" \\c", "nonce=x,y"}}},
      {"token68 then another", "Negotiate YIIB/w==, Basic realm=\"r\"", true, {{"Negotiate"}, {"Basic", "realm=r"}}},
      {"names any case, tokens unquoted, spaces around =", "DIGEST Realm = r , NONCE=n,stale=TRUE", true,
       {{"DIGEST", "realm=r", "nonce=n", "stale=TRUE"}}},
      {"scheme alone, then another", "Basic, Digest realm=\"r\", nonce=\"n\"", true,
       {{"Basic"}, {"Digest", "realm=r", "nonce=n"}}},
      {"empty and separators only", " , ,", true, {}},
      {"unterminated quote", "Digest realm=\"r, nonce=\"n\"", false, {}},
      {"missing value", "Digest realm=\"r\", nonce=", false, {}},
      {"not a token", "\"Digest\" realm=r", false, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AuthChallenge> got;
    EXPECT_EQ(ParseChallenges(c.value, &got), c.ok);
    // What a refused header leaves in got is not specified here, so only the return value counts
    // for those rows.
    if (!c.ok) continue;
    // Must be an ASSERT: the loop below indexes expected by the size of got.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // A token68 adds no parameter, so "Negotiate YIIB/w==" flattens to the scheme alone.
      std::vector<std::string> flat = {got[i].scheme};
      for (const auto& p : got[i].params) flat.push_back(p.first + "=" + p.second);
      EXPECT_EQ(flat, c.expected[i]);
    }
  }
}

// A header with too many challenges fails as a whole, and the vector the caller gets back stays
// within the limit.
TEST(Challenges, TooManyIsRefusedNotGrown) {
  std::string value;
  // The <= writes kMaxChallenges + 1 challenges, one over the limit. The trailing comma is no
  // cause of the refusal, since empty list elements are accepted in the test above.
  for (size_t i = 0; i <= kMaxChallenges; ++i) value += "Basic realm=\"r\", ";
  std::vector<AuthChallenge> got;
  EXPECT_FALSE(ParseChallenges(value, &got));
  EXPECT_LE(got.size(), kMaxChallenges);
}

// ---- Responses -------------------------------------------------------------------

// RFC 7616 section 3.9.1: the same challenge with SHA-256 and with MD5.
const char kRfc7616Sha256[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
const char kRfc7616Md5[] =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
// Passed in explicitly, because a response can be compared with a published one only when the
// cnonce is the published one too.
const char kRfc7616Cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
// RFC 2617 section 3.5.
const char kRfc2617[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// Turns header text into the DigestChallenge the response functions take, using the first
// challenge in it. The checks are EXPECTs because an ASSERT needs a function returning void; after
// a failure the caller goes on with a default or partly read challenge.
DigestChallenge Challenge(const std::string& value) {
  std::vector<AuthChallenge> parsed;
  EXPECT_TRUE(ParseChallenges(value, &parsed));
  DigestChallenge digest;
  std::string why;
  EXPECT_FALSE(parsed.empty());
  if (!parsed.empty()) {
    EXPECT_TRUE(ReadDigestChallenge(parsed[0], &digest, &why)) << why;
  }
  return digest;
}

TEST(DigestResponses, PublishedExamples) {
  struct Case {
    const char* name;
    std::string challenge;
    // The two RFCs spell it differently, "Circle of Life" and "Circle Of Life". The password is
    // hashed, so the capital matters.
    const char* password;
    const char* cnonce;
    const char* response;
  };
  std::string rfc2617NoQop = kRfc2617;
  // 21 is the length of the searched text including its trailing comma and space, so the remaining
  // parameters stay a well-formed list. If kRfc2617 changes and the text is no longer found,
  // replace throws std::out_of_range.
  rfc2617NoQop.replace(rfc2617NoQop.find("qop=\"auth,auth-int\", "), 21, "");
  const std::vector<Case> cases = {
      {"RFC 7616 3.9.1 SHA-256", kRfc7616Sha256, "Circle of Life", kRfc7616Cnonce,
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"RFC 7616 3.9.1 MD5", kRfc7616Md5, "Circle of Life", kRfc7616Cnonce, "8ca523f5e9506fed4657c9700eebdbec"},
      {"RFC 2617 3.5", kRfc2617, "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
      // The same without qop: RFC 2069's form, as Python's hashlib computes it.
      {"RFC 2617 3.5 without qop", rfc2617NoQop, "Circle Of Life", "0a4f113b", "670fd8c2df070c60b045671b8b24ff02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DigestChallenge digest = Challenge(c.challenge);
    // The nonce count is 1 for each row, hashed as 00000001 where qop is in use. The row without
    // qop leaves both the count and the cnonce out of the hash, which is why its response differs
    // from the row above it.
    EXPECT_EQ(DigestResponse(digest, "Mufasa", c.password, "GET", "/dir/index.html", 1, c.cnonce), c.response);
  }
}

// Compares whole headers, so the order of the parameters and their quoting are pinned as well:
// algorithm, nc and qop go out without quotes, the rest with them. The challenge offers "auth,
// auth-int" and the answer picks auth.
TEST(DigestResponses, HeaderCarriesWhatRfc7616Lists) {
  const DigestChallenge digest = Challenge(kRfc7616Sha256);
  EXPECT_EQ(DigestAuthorization(digest, "Mufasa", "Circle of Life", "GET", "/dir/index.html", 1, kRfc7616Cnonce),
            "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
            "algorithm=SHA-256, nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, "
            "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\", "
            "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  // Without qop (RFC 2069, GStreamer's server): no nc, cnonce or qop, and no
  // algorithm when the challenge named none.
  const DigestChallenge plain = Challenge("Digest realm=\"GStreamer RTSP Server\", nonce=\"abc\"");
  // The count 7 and cnonce "c" are handed over but must leave no trace in the header. The quote in
  // the user name is escaped in the header, yet the hash below is taken over the plain a"b;
  // hashing the escaped form would give another response.
  const std::string header = DigestAuthorization(plain, "a\"b", "pw", "DESCRIBE", "rtsp://127.0.0.1:554/x", 7, "c");
  EXPECT_EQ(header, "Digest username=\"a\\\"b\", realm=\"GStreamer RTSP Server\", uri=\"rtsp://127.0.0.1:554/x\", "
                    "nonce=\"abc\", response=\"" +
                        Md5Hex(Md5Hex("a\"b:GStreamer RTSP Server:pw") + ":abc:" +
                               Md5Hex("DESCRIBE:rtsp://127.0.0.1:554/x")) +
                        "\"");
  // The check cannot fail by chance on the response, since hex digits include neither p nor w.
  EXPECT_EQ(header.find("pw"), std::string::npos);
}

// Each value is well-formed as a challenge and fails only when read as a Digest one. The reason is
// matched by a fragment, so its wording around that fragment may change.
TEST(DigestResponses, UnanswerableChallengesSayWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Digest nonce=\"n\"", "no realm or nonce"},
      {"Digest realm=\"r\"", "no realm or nonce"},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", "not MD5 or SHA-256"},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "no qop \"auth\""},
      {"Digest realm=\"r\x01\", nonce=\"n\"", "control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<AuthChallenge> parsed;
    // Keeps the two stages apart: a syntax error here would hide whether ReadDigestChallenge
    // refuses the content.
    ASSERT_TRUE(ParseChallenges(c.first, &parsed));
    DigestChallenge digest;
    std::string why;
    EXPECT_FALSE(ReadDigestChallenge(parsed[0], &digest, &why));
    EXPECT_NE(why.find(c.second), std::string::npos) << why;
  }
}

// Each string in values is one header value of the same 401. The rows show that the order of the
// headers does not decide: SHA-256 wins over MD5 from either position, and SHA-256-sess wins over
// plain MD5.
TEST(ChallengeChoice, StrongestUsableSchemeWins) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    bool digestUsable;
    // Compared only when digestUsable is true; in the other rows it is a filler.
    DigestAlgorithm algorithm;
    // The schemes offered, each named once however many challenges use it, in the order they came.
    // A Digest that cannot be answered is still listed.
    const char* schemes;
  };
  const std::vector<Case> cases = {
      {"RFC 7616's pair, SHA-256 first", {kRfc7616Sha256, kRfc7616Md5}, true, DigestAlgorithm::kSha256, "Digest"},
      {"the pair, MD5 first", {kRfc7616Md5, kRfc7616Sha256}, true, DigestAlgorithm::kSha256, "Digest"},
      {"Basic beside Digest", {"Basic realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, true, DigestAlgorithm::kMd5,
       "Basic or Digest"},
      {"-sess after its plain form",
       {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess, qop=auth",
        "Digest realm=\"r\", nonce=\"n\", algorithm=MD5, qop=auth"},
       true, DigestAlgorithm::kSha256Sess, "Digest"},
      {"only an unknown algorithm", {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}, false,
       DigestAlgorithm::kMd5, "Digest"},
      {"Basic only", {"Basic realm=\"r\""}, false, DigestAlgorithm::kMd5, "Basic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChallengeOffer offer = ReadChallengeOffer(c.values);
    // True even for rows with no usable Digest: it tells that a challenge came, not that it can be
    // answered. An empty list, checked after the loop, gives false.
    EXPECT_TRUE(offer.any);
    EXPECT_EQ(offer.digestUsable, c.digestUsable);
    if (c.digestUsable) {
      EXPECT_EQ(offer.best.algorithm, c.algorithm);
    }
    EXPECT_EQ(offer.schemes, c.schemes);
  }
  EXPECT_FALSE(ReadChallengeOffer({}).any);
}

// ---- The login of one side --------------------------------------------------------

struct Sent {
  LoginClient::Credentials result;
  std::string value;
  // Filled when the credentials cannot be sent; the last test reads it.
  std::string why;
};

// Stands for sending one request. Each call that answers a Digest challenge uses up a nonce count,
// and the verdict on a later refusal depends on what was sent before it, so the tests call this
// between refusals even where the result is ignored.
Sent Next(LoginClient& login, const std::string& user = "admin", const std::string& password = "pw",
          const std::string& host = "127.0.0.5") {
  Sent s;
  s.result = login.Authorize(host, "GET", "/cgi-bin/x", user, password, &s.value, &s.why);
  return s;
}

// Reads a parameter back out of an Authorization value. That works with the challenge parser
// because both have the same form, a scheme and then name=value pairs. The fallback text matches
// no expected value, so a malformed header fails the comparison.
std::string Param(const std::string& header, const std::string& name) {
  std::vector<AuthChallenge> parsed;
  if (!ParseChallenges(header, &parsed) || parsed.empty()) return "(unreadable)";
  return parsed[0].Param(name);
}

// Stands for a 401 from the host carrying these challenge headers. asked receives the description
// of what the host wanted.
LoginClient::Verdict Refuse(LoginClient& login, const std::vector<std::string>& values, std::string* asked,
                            const std::string& host = "127.0.0.5") {
  return login.OnUnauthorized(host, values, asked);
}

TEST(Login, BasicUpFrontThenDigestOnlyCountingWithinANonce) {
  LoginClient login;
  Sent first = Next(login);
  ASSERT_EQ(first.result, LoginClient::Credentials::kHeader);
  // Base64 of "admin:pw", sent before the host has asked for anything.
  EXPECT_EQ(first.value, "Basic YWRtaW46cHc=");
  std::string asked;
  EXPECT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\""}, &asked),
            LoginClient::Verdict::kRetry);
  EXPECT_EQ(asked, "Digest");
  // The memory is kept by host, which is what later stops Basic from going to this address.
  EXPECT_TRUE(login.Memory().AsksForDigest("127.0.0.5"));
  std::vector<std::string> cnonces;
  for (int i = 1; i <= 3; ++i) {
    Sent s = Next(login);
    ASSERT_EQ(s.result, LoginClient::Credentials::kHeader);
    EXPECT_EQ(s.value.rfind("Digest ", 0), 0u);
    // The count is eight digits with leading zeros; the literal prefix of seven zeros holds for i
    // up to 9.
    EXPECT_EQ(Param(s.value, "nc"), "0000000" + std::to_string(i));
    EXPECT_EQ(Param(s.value, "nonce"), "n1");
    cnonces.push_back(Param(s.value, "cnonce"));
    login.OnAnswered();
  }
  // One cnonce serves the whole life of a nonce, so between these requests it is the count that
  // makes each response different.
  EXPECT_EQ(cnonces[0], cnonces[1]);
  EXPECT_EQ(cnonces[1], cnonces[2]);
  EXPECT_EQ(cnonces[0].size(), 32u);
  // A stale nonce: the new one, counted from 1 with a new cnonce, and no
  // failed login.
  EXPECT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", stale=true"}, &asked),
            LoginClient::Verdict::kRetry);
  Sent renewed = Next(login);
  EXPECT_EQ(Param(renewed.value, "nonce"), "n2");
  EXPECT_EQ(Param(renewed.value, "nc"), "00000001");
  EXPECT_NE(Param(renewed.value, "cnonce"), cnonces[0]);
}

TEST(Login, RefusalOfAFreshAnswerIsAWrongLoginAndBasicIsNeverSentAgain) {
  LoginClient login;
  std::string asked;
  Next(login);
  // The refused request carried Basic, so this first Digest challenge is a reason to retry, not a
  // failed login.
  ASSERT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n1\""}, &asked), LoginClient::Verdict::kRetry);
  Next(login);  // the answer to n1
  // n1 had just been answered and the new challenge does not say stale=true, so the credentials
  // themselves are taken as wrong.
  EXPECT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n3\""}, &asked), LoginClient::Verdict::kRefused);
  EXPECT_EQ(asked, "Digest");
  // The next attempt answers n3 at once, counted from 1; as it may come on
  // another connection, a refusal of it earns one answer to the next nonce.
  Sent again = Next(login);
  EXPECT_EQ(Param(again.value, "nonce"), "n3");
  // 32 hex digits is the length of an MD5, the default when the challenge names no algorithm.
  EXPECT_EQ(Param(again.value, "response").size(), 32u);
  EXPECT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n4\""}, &asked), LoginClient::Verdict::kRetry);
  Next(login);
  // n4 was itself the retry, so a second refusal in a row ends the attempt.
  EXPECT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n5\""}, &asked), LoginClient::Verdict::kRefused);
  // Asked for Basic alone now: refused, and nothing is sent in its place.
  Next(login);
  EXPECT_EQ(Refuse(login, {"Basic realm=\"cam\""}, &asked), LoginClient::Verdict::kRefused);
  EXPECT_EQ(asked, "Basic; Basic is not sent to a camera that asked for Digest");
  LoginClient other;
  // The second client shares what is known about the host but holds no nonce of its own. It can
  // neither answer a Digest challenge yet nor fall back to Basic, hence kNone.
  other.SetMemory(login.SharedMemory());
  EXPECT_EQ(Next(other).result, LoginClient::Credentials::kNone) << "the device's other side waits for a challenge";
  // Another address is another camera.
  EXPECT_EQ(Next(other, "admin", "pw", "127.0.0.6").value, "Basic YWRtaW46cHc=");
}

TEST(Login, StaleNoncesInARowAreBoundedAndNoChallengeKeepsTodaysRefusal) {
  LoginClient login;
  std::string asked;
  Next(login);
  // Answers the Basic request and is not marked stale, so it takes nothing from the allowance the
  // loop then uses up.
  ASSERT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n0\""}, &asked), LoginClient::Verdict::kRetry);
  for (int i = 1; i <= LoginClient::kMaxStaleRetries; ++i) {
    Next(login);
    EXPECT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"s" + std::to_string(i) + "\", stale=true"}, &asked),
              LoginClient::Verdict::kRetry);
  }
  Next(login);
  // One stale nonce beyond kMaxStaleRetries. Without this bound, a host that calls every nonce
  // stale would be asked forever.
  EXPECT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"s9\", stale=true"}, &asked),
            LoginClient::Verdict::kRefused);
  LoginClient bare;
  Next(bare);
  EXPECT_EQ(Refuse(bare, {}, &asked), LoginClient::Verdict::kRefused);
  // asked still held "Digest" from the refusals above, so this also shows that it is cleared when
  // no challenge came.
  EXPECT_EQ(asked, "");
  EXPECT_FALSE(bare.Memory().AsksForDigest("127.0.0.5"));
  // No login configured: a challenge cannot be answered, and asking again
  // would only loop.
  LoginClient none;
  // An empty password counts as no login, as does an empty user at the end of the last test.
  EXPECT_EQ(Next(none, "admin", "").result, LoginClient::Credentials::kNone);
  EXPECT_EQ(Refuse(none, {"Digest realm=\"cam\", nonce=\"n0\""}, &asked), LoginClient::Verdict::kRefused);
  EXPECT_EQ(asked, "Digest");
}

// Covers both paths, since Basic and Digest check the credentials separately. The limit applies to
// the encoded Basic text: the overlong row has 6 + 4096 = 4102 bytes, which encode to 5472
// characters.
TEST(Login, CredentialsThatCannotBeSentAreSaidSoWithoutTheirValue) {
  struct Case {
    const char* name;
    std::string user;
    // A std::string, not a char pointer, so that the row with a NUL keeps all of its three bytes.
    std::string password;
    // Whether the host asks for Digest first; otherwise the credentials are tried as Basic.
    bool digest;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"CR in the password", "admin", "pw\rX", false, "CR, LF or NUL"},
      {"LF in the user", "ad\nmin", "pw", true, "CR, LF or NUL"},
      {"NUL in the password", "admin", std::string("p\0w", 3), false, "CR, LF or NUL"},
      {"Basic too long", "admin", std::string(kMaxCredentialText, 'p'), false, "Basic credentials are"},
      {"Digest user too long", std::string(kMaxCredentialText, 'u'), "pw", true, "Digest credentials are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginClient login;
    std::string asked;
    if (c.digest) {
      // Goes out with the default, sendable login, to bring the client into the state where its
      // next request answers a Digest challenge.
      Next(login);
      ASSERT_EQ(Refuse(login, {"Digest realm=\"cam\", nonce=\"n\""}, &asked), LoginClient::Verdict::kRetry);
    }
    Sent s = Next(login, c.user, c.password);
    EXPECT_EQ(s.result, LoginClient::Credentials::kUnsendable);
    EXPECT_TRUE(s.value.empty());
    EXPECT_NE(s.why.find(c.why), std::string::npos) << s.why;
    // The reason may end up in a log, so it must not quote the password, which contains "pw" in
    // the CR, LF and Digest rows.
    EXPECT_EQ(s.why.find("pw"), std::string::npos);
  }
  // The longest Basic credentials that fit are sent.
  LoginClient login;
  // With the limit at 4096 this is 3072 - 6 = 3066 characters; with "admin:" that makes 3072
  // bytes, a multiple of 3, so the encoding has no padding and fills the limit exactly.
  const std::string password(kMaxCredentialText / 4 * 3 - 6, 'p');  // "admin:" + password encodes to 4096
  EXPECT_EQ(Next(login, "admin", password).result, LoginClient::Credentials::kHeader);
  EXPECT_EQ(Next(login, "", "pw").result, LoginClient::Credentials::kNone);
}

}  // namespace
