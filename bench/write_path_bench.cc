// The host's path into the plug-in: Write or IOCTL posts a message, the loop
// drains it and returns the buffer with a release record. Measured with the
// loop drained on the posting thread, and with a Read thread draining while
// several host threads post.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "plugin/host_entry.h"
#include "plugin/host_interface.h"
#include "plugin/manager.h"

namespace {

std::atomic<uint64_t> g_releases{0};

int CountingHost(HostRecord* record, void*) {
  if (record->kind == kRecordRelease) g_releases.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void LoadPlugin() {
  uint64_t hostInfo[4] = {0, 0, reinterpret_cast<uintptr_t>(&CountingHost), 0};
  alignas(8) uint8_t loadInfo[sizeof(LoadInfo)] = {};
  PluginLoad(hostInfo, loadInfo);
}

const char kDeviceBytes[] = "0123456789abcdef";  // for device 3, which does not exist
const char kConfigDocument[] = "<Nexo Delta=\"0\"><Servers><Server><Globals SecondsPerConnect=\"300\" /></Server></Servers></Nexo>";

// kind 0: Write of raw bytes to a device address; 1: IOCTL configuration document.
bool Post(int kind) {
  if (kind == 0) {
    HostWriteRecord record = {};
    record.length = sizeof kDeviceBytes - 1;
    record.data = reinterpret_cast<uintptr_t>(kDeviceBytes);
    record.target = 0x00290300;
    HostWriteResult result = {};
    PluginWrite(&record, &result);
    return result.taken == 1;
  }
  HostIoctlRecord record = {};
  record.command = 2;
  record.length = sizeof kConfigDocument - 1;
  record.data = reinterpret_cast<uintptr_t>(kConfigDocument);
  HostIoctlResult result = {};
  PluginIoctl(&record, &result);
  return result.taken == 1;
}

// Posts a batch and drains it on the same thread: the cost of one message
// without any thread hand-over.
void BM_PostAndDrainSingleThread(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int batch = 256;
  LoadPlugin();
  ipManager* manager = LoadedManager();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) Post(kind);
    manager->processmsgs();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  PluginUnload();
}
BENCHMARK(BM_PostAndDrainSingleThread)->Arg(0)->Arg(1)->ArgName("ioctl");

std::thread g_reader;
std::chrono::steady_clock::time_point g_start;

// Host threads post while the Read thread drains. The queue's bound keeps the
// posters within 5000 messages of the loop, so the rate is the drained rate.
void BM_PostWhileReadDrains(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    LoadPlugin();
    g_releases = 0;
    g_reader = std::thread([] { PluginRead(); });
    g_start = std::chrono::steady_clock::now();
  }
  uint64_t posted = 0;
  for (auto _ : state) posted += Post(kind) ? 1 : 0;
  state.SetItemsProcessed(static_cast<int64_t>(posted));
  if (state.thread_index() == 0) {
    // The other threads have left their loops; wait for the loop to return
    // every buffer before stopping it.
    ipManager* manager = LoadedManager();
    while (manager->get_count() != 0) std::this_thread::yield();
    PluginClose();
    g_reader.join();
    // Released messages per second of wall time over all posting threads,
    // from the first post to the last release.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    state.counters["released_per_second"] = static_cast<double>(g_releases.load()) / seconds;
    PluginUnload();
  }
}
BENCHMARK(BM_PostWhileReadDrains)->Arg(0)->Arg(1)->ArgName("ioctl")->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
