// Fuzzes the HTTP response reader of the configuration connection: arbitrary
// received bytes, delivered whole and in two reads, then closed.
// Invariants: the body lies inside the receive buffer; code 0 means status
// 200 and a complete response; the outcome does not depend on where the
// first read ended, one response object following the reads as the
// connection keeps it.
//
// An input whose first byte is 0xFF chooses a response instead: a status, a
// reason, headers (Content-Length in any case or none, a Set-Cookie, others
// that look like framing), a body, and where the camera closes. This target
// writes it and feeds it in chosen reads; the outcome must be what RFC 7230
// section 3.3.3 says of those bytes: with Content-Length, the response ends
// after exactly that many body bytes (what follows is not body) and a close
// before them cuts it off; without, the body runs to the close. A 200 that
// ended is code 0 with exactly the body chosen and the cookie set; another
// status is code 7; a cut one is code 6. A response may carry the
// WWW-Authenticate challenges of fuzz/login_reference.h (Basic, Digest MD5
// and SHA-256 with qop or none, stale, several in one header or in several,
// malformed ones): once its head has arrived, the reader hands back exactly
// those values in order, and of them the login takes the Digest challenge
// the reference chose (the strongest usable), or none when none is usable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "fuzz/login_reference.h"
#include "net/digest_auth.h"
#include "net/http_codec.h"

namespace {

struct Outcome {
  int32_t code;
  std::string message;
  int32_t status;
  std::string body;
};


Outcome Evaluate(const Url& url, const std::vector<uint8_t>& held, int64_t lastRead, HttpResponse& response) {
  // A buffer of exactly the held size, so that a read past it is caught.
  std::vector<uint8_t> buffer(held);
  HttpResult result = EvaluateResponse(&url, buffer.data(), buffer.size(), lastRead, response);
  Check(result.code == kHttpOk || result.code == kHttpInvalidResponse || result.code == kHttpBadStatus ||
        result.code == kHttpIncomplete);
  if (response.body != nullptr) {
    Check(response.body >= buffer.data());
    Check(response.body <= buffer.data() + buffer.size());
    Check(response.bodyLength <= static_cast<uint64_t>(buffer.data() + buffer.size() - response.body));
  } else {
    Check(response.bodyLength == 0 || result.code != kHttpOk);
  }
  if (result.code == kHttpOk) {
    Check(response.statusCode == 200);
    Check(response.complete);
  }
  Check(response.headers.size() <= kMaxHeaderLines);
  return {result.code, result.message, response.statusCode, response.GetBody()};
}

Outcome Deliver(const Url& url, const uint8_t* data, size_t size, size_t split) {
  HttpResponse response;
  std::vector<uint8_t> held(data, data + split);
  Outcome first = Evaluate(url, held, static_cast<int64_t>(split), response);
  if (first.code != kHttpIncomplete) return first;
  if (split < size) {
    held.assign(data, data + size);
    Outcome second = Evaluate(url, held, static_cast<int64_t>(size - split), response);
    if (second.code != kHttpIncomplete) return second;
  }
  return Evaluate(url, held, 0, response);
}

void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int status = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange<int>(100, 599);
  const std::string body = in.ConsumeRandomLengthString(400);
  const bool lengthGiven = in.ConsumeBool();
  static const char* const kLengthNames[] = {"Content-Length", "content-length", "CONTENT-LENGTH"};
  std::string head = "HTTP/1.0 " + std::to_string(status) + " Reason " + std::to_string(status) + "\r\n";
  head += "X-Content-Length: 99999\r\nContent-Type: text/plain\r\n";
  const bool cookie = in.ConsumeBool();
  if (cookie) head += "Set-Cookie: sid=" + std::to_string(in.ConsumeIntegral<uint32_t>()) + "; path=/\r\n";
  fuzz_login::LoginModel login;
  std::vector<std::string> challenges;  // the WWW-Authenticate values written
  if (in.ConsumeBool()) {
    bool closes = false;
    const std::string lines = fuzz_login::Challenge(in, login, &closes);
    head += lines;
    for (size_t at = 0; at < lines.size();) {
      const size_t end = lines.find("\r\n", at);
      challenges.push_back(lines.substr(at + 18, end - at - 18));  // after "WWW-Authenticate: "
      at = end + 2;
    }
  }
  if (lengthGiven)
    head += std::string(kLengthNames[in.ConsumeIntegralInRange<size_t>(0, 2)]) + ": " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  // After a body framed by its length the camera may send more: no part of it.
  const std::string trailer = lengthGiven && in.ConsumeBool() ? "HTTP/1.0 200 OK\r\n\r\nnot this" : "";
  const std::string full = head + body + trailer;
  // Where the camera stops: all of it, or anywhere before.
  const size_t sent = in.ConsumeBool() ? full.size() : in.ConsumeIntegralInRange<size_t>(0, full.size());
  // Without Content-Length the close ends the body wherever it comes.
  const bool cut = sent < head.size() + (lengthGiven ? body.size() : 0);
  const std::string arrived = lengthGiven ? body : full.substr(std::min(head.size(), sent), sent - std::min(head.size(), sent));

  Url url("http://10.1.2.3/cgi-bin/adm/param_set.cgi?API_MODE=get_status");
  HttpResponse response;
  std::vector<uint8_t> held;
  std::vector<uint8_t> buffer;  // exactly the bytes held, where the body points
  HttpResult result;
  result.code = kHttpIncomplete;
  uint32_t seed = in.ConsumeIntegral<uint32_t>();
  size_t at = 0;
  while (at < sent && result.code == kHttpIncomplete) {
    seed = seed * 1103515245u + 12345u;
    const size_t take = std::min<size_t>(sent - at, 1 + (seed >> 16) % 64);
    held.insert(held.end(), full.begin() + at, full.begin() + at + take);
    at += take;
    buffer = held;
    buffer.shrink_to_fit();
    result = EvaluateResponse(&url, buffer.data(), buffer.size(), static_cast<int64_t>(take), response);
    if (result.code == kHttpOk) Check(lengthGiven && response.GetBody() == body);
    // Nothing ends before its last byte.
    if (result.code != kHttpIncomplete) Check(at >= head.size() + (lengthGiven ? body.size() : 0) || status != 200);
  }
  if (result.code == kHttpIncomplete) {
    buffer = held;
    result = EvaluateResponse(&url, buffer.data(), buffer.size(), 0, response);  // the close
  }
  if (sent == 0) return;
  if (sent >= head.size() && result.code != kHttpInvalidResponse) {
    const std::vector<std::string> values = response.GetHeaders("WWW-Authenticate");
    Check(values == challenges);
    const ChallengeOffer offer = ReadChallengeOffer(values);
    Check(offer.digestUsable == login.have);
    if (login.have) {
      const fuzz_login::Chosen& c = login.chosen;
      Check(offer.best.realm == c.realm && offer.best.nonce == c.nonce && offer.best.qopAuth == c.qop &&
            offer.best.stale == c.stale && offer.best.opaqueGiven == c.opaqueGiven && offer.best.opaque == c.opaque);
      Check(offer.best.algorithmText == c.algorithm);
    }
  }
  if (!cut && status == 200) {
    Check(result.code == kHttpOk && response.statusCode == 200 && response.GetBody() == arrived);
    Check(response.cookies.HasCookies() == cookie);
  } else if (!cut || (status != 200 && sent >= head.size())) {
    Check(result.code == kHttpBadStatus && response.statusCode == status);
  } else {
    Check(result.code != kHttpOk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 0xFF) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
  if (size < 2 || size > 65536) return 0;
  // The first two bytes choose where the first read ends.
  size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]);
  data += 2;
  size -= 2;
  if (size == 0) return 0;
  split = split % size + 1;
  Url url("http://10.1.2.3/cgi-bin/adm/param_set.cgi?API_MODE=get_status");
  Outcome whole = Deliver(url, data, size, size);
  Outcome pieces = Deliver(url, data, size, split);
  Check(whole.code == pieces.code);
  Check(whole.message == pieces.message);
  Check(whole.status == pieces.status);
  Check(whole.body == pieces.body);
  return 0;
}
