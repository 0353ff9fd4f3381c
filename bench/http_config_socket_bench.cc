// Cost of a response that arrives a byte at a time on the HTTP configuration
// connection: a camera dripping a 30 KB head. Each read should cost what it
// adds, not a new search and parse of everything held; the figure to read is
// the time per read, which must not grow with the head (3 KB against 30 KB).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/http_codec.h"
#include "net/http_config_socket.h"

namespace {

// A 200 response whose head has `lines` header lines of 300 bytes (100: about
// 30,000 bytes, well inside the header count and line limits), then an empty
// body.
std::string DrippedHead(int64_t lines) {
  std::string head = "HTTP/1.0 200 OK\r\n";
  for (int64_t i = 0; i < lines; ++i) {
    std::string name = "X-Camera-" + std::to_string(i) + ": ";
    head += name + std::string(300 - name.size() - 2, 'v') + "\r\n";
  }
  head += "Content-Length: 0\r\n\r\n";
  return head;
}

// The codec alone: one response object follows the growing bytes, one more
// byte each read, as the connection evaluates them.
void BM_EvaluateDrippedHead(benchmark::State& state) {
  const std::string bytes = DrippedHead(state.range(0));
  const Url url("http://10.1.2.3/cgi-bin/adm/param_set.cgi?API_MODE=get_status&page=all");
  for (auto _ : state) {
    HttpResponse response;
    HttpResult result;
    for (size_t held = 1; held <= bytes.size(); ++held) {
      result = EvaluateResponse(&url, reinterpret_cast<const uint8_t*>(bytes.data()), held, 1, response);
    }
    if (result.code != kHttpOk) state.SkipWithError("response not accepted");
    benchmark::DoNotOptimize(response.statusCode);
  }
  state.counters["reads"] = static_cast<double>(bytes.size());
  state.counters["per_read"] = benchmark::Counter(static_cast<double>(bytes.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  state.SetLabel(std::to_string(bytes.size()) + "-byte head, one byte per read");
}
BENCHMARK(BM_EvaluateDrippedHead)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

class DiscardingSocket : public HTTPConfigSocket {
 public:
  DiscardingSocket() : HTTPConfigSocket("127.0.0.1", 80, "", "", kHttp10) {}
  ResponseResult OnResponse(const HttpResponse& response, uint32_t, uint32_t) override {
    statusCode = response.statusCode;
    return kResponseAccepted | kResponseRemove;
  }
  void OnQueueCleared() override { ++cleared; }
  int32_t statusCode = 0;
  int cleared = 0;
};

// The whole read path of the connection: recv of one byte from a local
// socket pair, then the evaluation, for each byte of the head.
void BM_ReceiveDrippedHead(benchmark::State& state) {
  const std::string bytes = DrippedHead(state.range(0));
  DiscardingSocket socket;
  const Url url("http://127.0.0.1/cgi-bin/adm/param_set.cgi?API_MODE=get_status&page=all");
  for (auto _ : state) {
    state.PauseTiming();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("socketpair failed");
      break;
    }
    socket.QueueRequest(url, 1, 1, kHttpGet);
    socket.fd = pair[0];  // closed by the socket once the response is taken
    socket.sending = false;
    socket.bufferPos = socket.pendingSend = 0;
    socket.statusCode = 0;
    state.ResumeTiming();
    for (char c : bytes) {
      if (send(pair[1], &c, 1, 0) != 1) break;
      socket.Receive();
    }
    state.PauseTiming();
    close(pair[1]);
    if (socket.statusCode != 200 || socket.IsOpen() || socket.cleared != 0) {
      state.SkipWithError("response not taken");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["per_read"] = benchmark::Counter(static_cast<double>(bytes.size()),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
  state.SetLabel(std::to_string(bytes.size()) + "-byte head, one byte per read");
}
BENCHMARK(BM_ReceiveDrippedHead)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
