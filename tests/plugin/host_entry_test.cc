// The exported functions' work as the core library runs it, where the test
// needs fake devices or must look inside: the load record, routing to a
// device, the releases that follow, the overload warning, the end of Read on
// an exception, and host threads posting while the loop drains. Which
// calls are taken is tested through the real module (exports_test.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <stdexcept>
#include <thread>

#include "plugin/host_entry.h"
#include "plugin/manager.h"
#include "plugin_env.h"

namespace {

class HostEntry : public PluginEnv {
 protected:
  ~HostEntry() override {
    PluginClose();
    if (reader_.joinable()) reader_.join();
    PluginUnload();
  }
  void Load() {
    uint64_t hostInfo[4] = {0, 0, reinterpret_cast<uintptr_t>(GetHostCallback()), 0};
    memset(&loadInfo_, 0xAB, sizeof loadInfo_);
    ASSERT_EQ(PluginLoad(hostInfo, &loadInfo_), 0);
  }
  // A Write as the host makes it; returns the result flag.
  bool Write(const std::string& bytes, uint64_t target, uint32_t length = UINT32_MAX) {
    HostWriteRecord record;
    memset(&record, 0, sizeof record);
    const std::string& buffer = Lend(bytes);
    record.length = length == UINT32_MAX ? static_cast<uint32_t>(buffer.size()) : length;
    record.data = reinterpret_cast<uintptr_t>(buffer.data());
    record.target = target;
    HostWriteResult result;
    memset(&result, 0, sizeof result);
    EXPECT_EQ(PluginWrite(&record, &result), 0);
    return Settle(buffer, result.taken);
  }
  bool Ioctl(const std::string& bytes, uint32_t command = 2, uint32_t length = UINT32_MAX) {
    HostIoctlRecord record;
    memset(&record, 0, sizeof record);
    const std::string& buffer = Lend(bytes);
    record.command = command;
    record.length = length == UINT32_MAX ? static_cast<uint32_t>(buffer.size()) : length;
    record.data = reinterpret_cast<uintptr_t>(buffer.data());
    HostIoctlResult result;
    memset(&result, 0, sizeof result);
    EXPECT_EQ(PluginIoctl(&record, &result), 0);
    return Settle(buffer, result.taken);
  }
  const std::string& Lend(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    buffers_.push_back(bytes);
    return buffers_.back();
  }
  bool Settle(const std::string& buffer, uint32_t taken) {
    EXPECT_TRUE(taken == 0 || taken == 1) << taken;
    if (taken == 1) {
      std::lock_guard<std::mutex> guard(lock_);
      taken_.push_back(reinterpret_cast<uintptr_t>(buffer.data()));
    }
    return taken == 1;
  }
  // Every taken buffer released once, except the stillQueued ones Unload
  // deleted unhandled (never released), and nothing else released.
  void ExpectReleasedOnce(size_t stillQueued = 0) {
    std::map<uint64_t, int> counts;
    for (const auto& r : host_.OfKind(kRecordRelease)) ++counts[r.raw.payload];
    std::lock_guard<std::mutex> guard(lock_);
    EXPECT_EQ(counts.size() + stillQueued, taken_.size());
    size_t unreleased = 0;
    for (uint64_t address : taken_) {
      auto it = counts.find(address);
      if (it == counts.end()) {
        ++unreleased;
        continue;
      }
      EXPECT_EQ(it->second, 1);
      counts.erase(it);
    }
    EXPECT_EQ(unreleased, stillQueued);
    EXPECT_TRUE(counts.empty()) << "released without being taken: " << counts.size();
  }
  void StartRead() {
    reader_ = std::thread([] { PluginRead(); });
  }
  bool WaitReleases(size_t n) {
    for (int i = 0; i < 20000; ++i) {
      if (host_.OfKind(kRecordRelease).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  LoadInfo loadInfo_;
  std::mutex lock_;
  std::list<std::string> buffers_;
  std::vector<uint64_t> taken_;
  std::thread reader_;
};

const char kDeltaZero[] = "<Nexo Delta=\"0\" />";

TEST_F(HostEntry, LoadWritesOnlyItsFields) {
  Load();
  uint8_t bytes[sizeof(LoadInfo)];
  memcpy(bytes, &loadInfo_, sizeof bytes);
  auto u64 = [&](size_t offset) {
    uint64_t v;
    memcpy(&v, bytes + offset, 8);
    return v;
  };
  EXPECT_EQ(u64(8), 0x00290000u);
  EXPECT_EQ(u64(16), 0x01000028u);
  EXPECT_EQ(u64(24), 0x01000080u);
  EXPECT_EQ(u64(32), 0x02000010u);
  EXPECT_EQ(u64(40), 0u);
  EXPECT_EQ(bytes[98], 1);
  EXPECT_EQ(bytes[99], 1);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i < 8 || (i >= 48 && i != 98 && i != 99)) {
      EXPECT_EQ(bytes[i], 0xAB) << i;
    }
  }
  EXPECT_NE(LoadedManager(), nullptr);
}

TEST_F(HostEntry, WriteToDeviceOneChannelOneReachesTheDevice) {
  Load();
  ASSERT_TRUE(Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"h\" />"
                    "</Devices></Nexo>"));
  ASSERT_TRUE(Write("payload", 0x00290101));
  ASSERT_TRUE(Write("nobody", 0x00290300));
  LoadedManager()->processmsgs();
  ASSERT_NE(FakeNumber(1), nullptr);
  EXPECT_EQ(FakeNumber(1)->data_, std::vector<std::string>{"payload"});
  EXPECT_EQ(FakeNumber(1)->channels, std::vector<uint32_t>{1});
  ExpectReleasedOnce();
}

TEST_F(HostEntry, LengthBeyondTwoGigabytesReadsNothing) {
  Load();
  // The length is the host's word; the loop must not read past the buffer.
  ASSERT_TRUE(Ioctl("<Nexo", 2, 0x80000001u));
  LoadedManager()->processmsgs();
  EXPECT_TRUE(host_.Logged("config xml document error"));
  ExpectReleasedOnce();
}

TEST_F(HostEntry, StallWarningOnceWhenTheFourThousandFirstMessageWaits) {
  Load();
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(Ioctl(kDeltaZero));
  EXPECT_TRUE(host_.Logs(kLogCritical).empty());
  ASSERT_TRUE(Write(kDeltaZero, 0));
  EXPECT_EQ(host_.Logs(kLogCritical), std::vector<std::string>{"The plug-in appears to have stalled."});
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(Ioctl(kDeltaZero));
  StartRead();
  ASSERT_TRUE(WaitReleases(4501));
  for (int i = 0; i < 4100; ++i) ASSERT_TRUE(Ioctl(kDeltaZero));  // a later overload
  PluginClose();
  reader_.join();
  // Unload deletes what the loop did not get to, with no release for it.
  const size_t queued = static_cast<size_t>(LoadedManager()->get_count());
  const size_t released = host_.OfKind(kRecordRelease).size();
  PluginUnload();
  EXPECT_EQ(host_.OfKind(kRecordRelease).size(), released);
  EXPECT_EQ(host_.Logs(kLogCritical).size(), 1u);
  ExpectReleasedOnce(queued);

  // A new load arms the warning again.
  Load();
  for (int i = 0; i < 4001; ++i) ASSERT_TRUE(Ioctl(kDeltaZero));
  EXPECT_EQ(host_.Logs(kLogCritical).size(), 2u);
}

TEST_F(HostEntry, ExceptionLeavingTheLoopEndsRead) {
  Load();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  Fakes().script.fd = fds[0];
  Fakes().script.onHandle = [](FakeDevice&) { throw 42; };
  ASSERT_TRUE(Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"h\" />"
                    "</Devices></Nexo>"));
  PluginRead();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(host_.Logs(kLogCritical),
            std::vector<std::string>{"Plug-in Read thread exiting due to an unknown exception"});
  EXPECT_FALSE(host_.Logged("Plug-in Read thread exiting."));
}

// An exception during start-up stays inside Open: the host calls through a C
// interface.
TEST_F(HostEntry, ExceptionDuringOpenIsLogged) {
  const struct {
    void (*thrower)(FakeDevice&);
    const char* logged;
  } cases[] = {
      {[](FakeDevice&) { throw std::runtime_error("bad file"); }, "Error 'bad file' while opening the plug-in."},
      {[](FakeDevice&) { throw 7; }, "Error 'an unknown exception' while opening the plug-in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    host_.Clear();
    WriteWholeFile(settings_, "<?xml ?><Nexo Delta=\"0\"><Devices ID=\"2686976\"><Device Number=\"1\" "
                              "ipAddress=\"h\" /></Devices></Nexo>");
    Fakes().script.onReadConfig = c.thrower;
    Load();
    EXPECT_EQ(PluginOpen(), 0);
    EXPECT_EQ(host_.Logs(kLogError), std::vector<std::string>{c.logged});
    PluginUnload();
  }
}

TEST_F(HostEntry, ExportsWithoutManagerDoNothing) {
  EXPECT_EQ(PluginOpen(), 0);
  EXPECT_EQ(PluginClose(), 0);
  EXPECT_EQ(PluginRead(), 0);
  EXPECT_EQ(PluginUnload(), 0);
  EXPECT_TRUE(host_.Records().empty());
}

// Several host threads post while the loop drains: every buffer comes back
// once. Meant for the TSan build as much as for the others.
TEST_F(HostEntry, HostThreadsPostWhileTheLoopDrains) {
  Load();
  // Device 2 stays readable, so the loop spins instead of sleeping a second.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  Fakes().script.fd = fds[0];
  ASSERT_TRUE(Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"2\" ipAddress=\"h\" />"
                    "</Devices></Nexo>"));
  StartRead();
  const int kThreads = 4, kEach = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        switch ((i + t) % 3) {
          case 0: Ioctl(kDeltaZero); break;
          case 1: Write("bytes", 0x00290200 | static_cast<uint32_t>(t)); break;
          default: Write("<Nexo><Devices ID=\"2686976\"><Device Number=\"2\" /></Devices></Nexo>", 0); break;
        }
      }
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(WaitReleases(1 + kThreads * kEach));
  PluginClose();
  reader_.join();
  PluginUnload();
  close(fds[0]);
  close(fds[1]);
  ExpectReleasedOnce();
  EXPECT_EQ(taken_.size(), static_cast<size_t>(1 + kThreads * kEach));
}

}  // namespace
