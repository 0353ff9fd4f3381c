// Logging in to a camera over HTTP and RTSP: the challenges of a 401
// (RFC 7235 section 4.1), Digest access authentication (RFC 7616, which keeps
// RFC 2617's and RFC 2069's forms working) with MD5 and SHA-256, qop "auth"
// or none, and Basic (RFC 7617) up front until a camera asks for Digest.
// The HTTP configuration connection and the RTSP session each keep one
// LoginClient; a device's two share one LoginMemory, so that a camera that
// asked for Digest on one side is never sent Basic on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One challenge of a WWW-Authenticate header: the scheme as written and its
// parameters, names lower-cased, quoted values unquoted.
struct AuthChallenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  // The first parameter of that (lower-case) name; empty when none.
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const;
};

// Limits on what one header value may hold.
constexpr size_t kMaxChallenges = 16;
constexpr size_t kMaxChallengeParams = 32;

// Appends the challenges of one WWW-Authenticate value (a header may carry
// several, comma-separated). False when the value does not read as
// challenges; the ones read before the fault stay in out.
bool ParseChallenges(const std::string& value, std::vector<AuthChallenge>* out);

enum class DigestAlgorithm { kMd5, kMd5Sess, kSha256, kSha256Sess };

// A Digest challenge this client can answer.
struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  bool opaqueGiven = false;
  DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
  std::string algorithmText;  // as the camera wrote it; empty when it named none
  bool qopAuth = false;       // qop "auth" offered (and then used)
  bool stale = false;
  bool userhash = false;
};

// Reads a Digest challenge. False, with why set, when it lacks a realm or a
// nonce, names an algorithm other than MD5 and SHA-256 (and their -sess
// forms), offers a qop without "auth", or holds control characters.
bool ReadDigestChallenge(const AuthChallenge& challenge, DigestChallenge* out, std::string* why);

// The request-digest (RFC 7616 section 3.4.1) for one request: method and
// uri as in its request line, nc the count of requests made with this nonce
// (from 1), cnonce the client's nonce (used with qop and the -sess forms).
std::string DigestResponse(const DigestChallenge& challenge, const std::string& user, const std::string& password,
                           const std::string& method, const std::string& uri, uint32_t nc, const std::string& cnonce);

// The Authorization header value "Digest username=..., response=..." of one
// request (RFC 7616 section 3.4).
std::string DigestAuthorization(const DigestChallenge& challenge, const std::string& user,
                                const std::string& password, const std::string& method, const std::string& uri,
                                uint32_t nc, const std::string& cnonce);

// What the challenges of one 401 offer, and the strongest usable Digest.
struct ChallengeOffer {
  bool any = false;           // at least one challenge was read
  bool basic = false;         // Basic is offered
  bool digest = false;        // Digest is offered, usable or not
  bool digestUsable = false;  // best holds the strongest Digest challenge that can be answered
  DigestChallenge best;
  std::string schemes;     // the schemes asked for, "Digest" or "Basic or Digest"
  std::string unusableWhy;  // why no Digest challenge can be answered, when one is offered
};

// Reads every WWW-Authenticate value of one response. SHA-256 is stronger
// than MD5; a -sess form ranks with its plain form, after it.
ChallengeOffer ReadChallengeOffer(const std::vector<std::string>& wwwAuthenticate);

// What a device has learned of its camera's login, shared by its HTTP and
// RTSP sides: the camera asked for Digest. It holds for the camera at the
// address it was learned from; another address is another camera.
class LoginMemory {
 public:
  bool AsksForDigest(const std::string& host) const { return digest_ && host_ == host; }
  void NoteDigest(const std::string& host) {
    digest_ = true;
    host_ = host;
  }

 private:
  bool digest_ = false;
  std::string host_;
};

// The login of one connection's requests (HTTP or RTSP). Requests and
// replies alternate: each Authorize is followed by the answer to that
// request (OnUnauthorized for a 401, OnAnswered for any other), except for a
// request whose answer nobody waits for.
class LoginClient {
 public:
  // Digest answers to stale nonces (RFC 7616 section 3.3, stale=true) taken
  // in a row before the login counts as failed.
  static constexpr int kMaxStaleRetries = 3;

  enum class Credentials {
    kNone,        // no Authorization header: no login given, or a Digest camera whose challenge is awaited
    kHeader,      // value holds the header value
    kUnsendable,  // the login cannot be sent (why says why, without the value)
  };
  enum class Verdict { kRetry, kRefused };

  LoginClient();
  // The device's memory, shared with its other side; null: one of its own.
  void SetMemory(LoginMemory* memory) { memory_ = memory != nullptr ? memory : &own_; }
  const LoginMemory& Memory() const { return *memory_; }
  // The memory in use, to hand to the device's other side.
  LoginMemory* SharedMemory() { return memory_; }

  // The Authorization value of the next request to host: Basic up front,
  // unless the camera asked for Digest; Digest from its last challenge,
  // counting nc on within one nonce.
  Credentials Authorize(const std::string& host, const std::string& method, const std::string& uri,
                        const std::string& user, const std::string& password, std::string* value, std::string* why);
  // A 401 to the last request, with its WWW-Authenticate values. kRetry: the
  // same request again, now (a first Digest challenge, a stale or an
  // outdated nonce). kRefused: the login failed, or the camera asks for
  // nothing that may be sent. asked names the schemes the camera asked for
  // (empty without any challenge), with why a Digest one cannot be answered
  // or Basic is not sent.
  Verdict OnUnauthorized(const std::string& host, const std::vector<std::string>& wwwAuthenticate,
                         std::string* asked);
  // The last request was answered with anything but 401.
  void OnAnswered() { staleRetries_ = 0; }
  // The connection closed: a challenge given on it is not fresh on the next.
  void OnConnectionClosed() { fresh_ = false; }
  // A Digest challenge is held for this camera.
  bool HasChallenge() const { return haveChallenge_; }
  uint32_t NonceCount() const { return nc_; }

 private:
  void Take(const std::string& host, const DigestChallenge& challenge);

  enum class Sent { kNone, kBasic, kDigest };
  LoginMemory own_;
  LoginMemory* memory_;
  bool haveChallenge_ = false;
  std::string challengeHost_;
  DigestChallenge challenge_;
  uint32_t nc_ = 0;
  std::string cnonce_;
  bool fresh_ = false;  // the challenge came with the last 401 and is not answered yet
  Sent sent_ = Sent::kNone;
  bool sentFresh_ = false;  // the last request answered a challenge it had just been given
  bool haveLogin_ = false;  // the last request had a user name and password to log in with
  int staleRetries_ = 0;
};

// A new client nonce: 16 random bytes as hex.
std::string NewClientNonce();
