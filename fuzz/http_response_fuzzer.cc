// Fuzzes the HTTP response reader of the configuration connection: arbitrary
// received bytes, delivered whole and in two reads, then closed.
// Invariants: the body lies inside the receive buffer; code 0 means status
// 200 and a complete response; the outcome does not depend on where the
// first read ended, one response object following the reads as the
// connection keeps it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_codec.h"

namespace {

struct Outcome {
  int32_t code;
  std::string message;
  int32_t status;
  std::string body;
};

void Check(bool condition) {
  if (!condition) abort();
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
