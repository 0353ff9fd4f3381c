// Cost of one loop pass (every socket's FillSets, the one wait, every
// socket's HandleSets) over N idle reading sockets, to show that it grows
// linearly with the number of descriptors, whatever their numbers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/base_socket.h"
#include "net/fd_sets.h"
#include "ptypes/clock.h"

namespace {

// A reading socket on one end of a socketpair that nobody writes to.
class IdleSocket : public BaseSocket {
 public:
  IdleSocket() : BaseSocket("idle", 0, true, false, "", "", 1 << 30, 300) { AllocBuffer(2048); }
  ~IdleSocket() override {
    Close();
    if (peer_ >= 0) close(peer_);
  }
  void Open() override {
    if (IsOpen()) return;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return;
    fd = pair[0];
    peer_ = pair[1];
    sending = false;
    lastOpenAttempt = lastActivity = Clock::UnixSeconds();
  }
  bool FillSendBuffer(uint8_t*, uint64_t, uint64_t& pending) override {
    pending = 0;
    return true;
  }
  bool ProcessReceived(uint8_t*, uint64_t& pos, int64_t) override {
    pos = 0;
    return true;
  }

 private:
  int peer_ = -1;
};

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void BM_LoopPass(benchmark::State& state) {
  RaiseDescriptorLimit();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<IdleSocket>> sockets;
  for (int i = 0; i < n; ++i) {
    sockets.push_back(std::make_unique<IdleSocket>());
    sockets.back()->Open();
    if (!sockets.back()->IsOpen()) {
      state.SkipWithError("cannot open enough descriptors");
      return;
    }
  }
  FdSet readSet, writeSet, exceptSet;
  for (auto _ : state) {
    readSet.Zero();
    writeSet.Zero();
    exceptSet.Zero();
    int maxFd = -1;
    for (auto& s : sockets) maxFd = std::max(maxFd, s->FillSets(&readSet, &writeSet, &exceptSet));
    // Nothing is ready: a zero timeout measures the pass, not the waiting.
    int ready = SelectSets(maxFd + 1, &readSet, &writeSet, &exceptSet, 0);
    benchmark::DoNotOptimize(ready);
    bool changed = false;
    for (auto& s : sockets) changed = s->HandleSets(&readSet, &writeSet, &exceptSet) || changed;
    benchmark::DoNotOptimize(changed);
  }
  state.SetComplexityN(n);
  state.counters["per_descriptor"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopPass)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Complexity(benchmark::oN);

// The wait alone over the same descriptors: what of the pass is poll(2).
void BM_WaitOnly(benchmark::State& state) {
  RaiseDescriptorLimit();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<IdleSocket>> sockets;
  FdSet readSet;
  for (int i = 0; i < n; ++i) {
    sockets.push_back(std::make_unique<IdleSocket>());
    sockets.back()->Open();
    if (!sockets.back()->IsOpen()) {
      state.SkipWithError("cannot open enough descriptors");
      return;
    }
  }
  int maxFd = 0;
  for (auto& s : sockets) maxFd = std::max(maxFd, s->fd);
  for (auto _ : state) {
    readSet.Zero();
    for (auto& s : sockets) readSet.Set(s->fd);
    benchmark::DoNotOptimize(SelectSets(maxFd + 1, &readSet, nullptr, nullptr, 0));
  }
  state.SetComplexityN(n);
  state.counters["per_descriptor"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WaitOnly)->Arg(250)->Arg(500)->Arg(1000)->Arg(2000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
