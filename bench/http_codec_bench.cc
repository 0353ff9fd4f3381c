// Cost of the HTTP configuration codec: building one request text (and
// writing it into the connection buffer) and reading a 4 KiB status response
// in place.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "net/http_codec.h"

namespace {

// Times both directions of the HTTP codec on fixed data, with no socket involved. ChangeRequestUrl
// and Cookies provide a motion detection change with 23 parameters and one cookie, which the two
// request benchmarks turn into text, either as a new string or in a caller's buffer.
// StatusResponse builds a 4096-byte answer for the parse benchmark, with or without a
// Content-Length header. Inputs are made before the timed loops, so the loops hold little more
// than the codec call.
Url ChangeRequestUrl() {
  Url url("http", "10.1.2.3", 80, "/cgi-bin/adm/param_set.cgi", "admin", "secret");
  url.AddParam("API_MODE", "motion_detection_param");
  url.AddParam("event", "on");
  url.AddParam("effective_time", "always");
  for (int k = 1; k <= 4; ++k) {
    std::string n = std::to_string(k);
    url.AddParam("det_" + n, "on");
    url.AddParam("det_" + n + "_sx", 10 * k);
    url.AddParam("det_" + n + "_sy", 5 * k);
    url.AddParam("det_" + n + "_ex", 10 * k + 9);
    url.AddParam("det_" + n + "_ey", 5 * k + 4);
  }
  return url;
}

CookieJar Cookies() {
  CookieJar jar;
  jar.Set("SID", "0123456789abcdef");
  jar.path = "/";
  return jar;
}

void BM_RequestText(benchmark::State& state) {
  HttpRequest request;
  request.url = ChangeRequestUrl();
  request.cookies = Cookies();
  for (auto _ : state) {
    std::string text = RequestText(request);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RequestText);

void BM_WriteRequest(benchmark::State& state) {
  Url url = ChangeRequestUrl();
  CookieJar cookies = Cookies();
  // One buffer serves all passes, so no allocation for the output is timed in this function,
  // unlike BM_RequestText, which makes a new string in each pass.
  std::vector<uint8_t> buffer(65536);
  uint64_t length = 0;
  for (auto _ : state) {
    HttpResult result = WriteRequest(&url, kHttpGet, cookies, kHttp10, buffer.data(), buffer.size(), &length);
    benchmark::DoNotOptimize(result.code);
    benchmark::DoNotOptimize(buffer.data());
  }
  // Uses the length left by the last pass for all iterations, which holds as long as each pass
  // writes the same request.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_WriteRequest);

// A status response of 4096 bytes: a typical head and a body of sections.
std::string StatusResponse(bool withLength) {
  std::string body;
  int section = 0;
  // Whole sections are added until the body reaches 3800 bytes. The 25th section takes it from
  // 3734 to 3890, still below the final size, so the resize further down pads and does not cut a
  // section.
  while (body.size() < 3800) {
    body += "[section_" + std::to_string(section++) + "_param]\r\n";
    for (int i = 0; i < 8; ++i) body += "key_" + std::to_string(i) + " : value " + std::to_string(i) + "\r\n";
  }
  std::string head = "HTTP/1.0 200 OK\r\nServer: cam-httpd\r\nDate: Tue, 22 Dec 2026 16:59:46 GMT\r\n"
                     "Content-Type: text/plain\r\nSet-Cookie: SID=0123456789abcdef; Path=/; HttpOnly\r\n";
  std::string tail = "\r\n";
  // The four zeros reserve room for the digits of the real length, so the body size must stay
  // between 1000 and 9999. With the header the fixed part is 151 + 2 + 22 = 175 bytes and the body
  // 3921; without it they are 153 and 3943. Both add up to 4096.
  size_t fixed = head.size() + tail.size() + (withLength ? std::string("Content-Length: 0000\r\n").size() : 0);
  body.resize(4096 - fixed, 'x');
  if (withLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + tail + body;
}

void BM_ParseResponse4K(benchmark::State& state) {
  std::string bytes = StatusResponse(state.range(0) != 0);
  Url url("http://10.1.2.3/cgi-bin/adm/param_set.cgi?API_MODE=get_status&page=all");
  for (auto _ : state) {
    // Made anew in each pass, so no parse starts from an object that an earlier pass has filled.
    HttpResponse response;
    HttpResult result = EvaluateResponse(&url, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                         state.range(0) != 0 ? 1460 : 0, response);
    // A rejected response could return early and look fast, so it is reported as an error and not
    // as a timing.
    if (result.code != kHttpOk) state.SkipWithError("response not accepted");
    benchmark::DoNotOptimize(response.body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(std::to_string(bytes.size()) + " bytes, " + (state.range(0) ? "Content-Length" : "until close"));
}
BENCHMARK(BM_ParseResponse4K)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
