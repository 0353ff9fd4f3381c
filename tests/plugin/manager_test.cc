// The manager's queue handling, one loop pass, the loop itself and its
// statistics. Time comes from the frozen clock: psleep advances it, and the
// fake devices advance the steady clock to stand for work done in a pass.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "plugin/document_limits.h"
#include "plugin/manager.h"
#include "plugin/pass_histogram.h"
#include "plugin_env.h"

namespace {

const int64_t kStart = kUnixEpochMs + 1700000000123LL;  // 2023-11-14 22:13:20.123 UTC

class Manager : public PluginEnv {
 protected:
  Manager() { Clock::Freeze(kStart); }

  void AddDevices(std::initializer_list<int> numbers) {
    std::string text = "<Nexo Delta=\"1\"><Devices ID=\"2686976\">";
    for (int n : numbers) text += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"h\" />";
    text += "</Devices></Nexo>";
    TiXmlDocument document;
    document.Parse(text.c_str());
    manager_->ApplyConfig(document, false);
    host_.Clear();
  }
  // Posts as Write/IOCTL do, with a buffer the test owns.
  void Post(int id, const std::string& bytes, uint32_t target) {
    buffers_.push_back(bytes);
    manager_->post(new Msg(id, buffers_.back().data(), static_cast<int32_t>(buffers_.back().size()), target));
  }
  std::map<uint64_t, int> ReleaseCounts() const {
    std::map<uint64_t, int> counts;
    for (const auto& r : host_.OfKind(kRecordRelease)) {
      EXPECT_EQ(r.raw.payloadLength, 0u);
      EXPECT_EQ(r.raw.format, 0u);
      EXPECT_EQ(r.raw.source, PluginID);
      ++counts[r.raw.payload];
    }
    return counts;
  }
  uint64_t Address(size_t i) const { return reinterpret_cast<uintptr_t>(buffers_[i].data()); }
  void CloseAfterTicks(int ticks) {
    Fakes().script.onTick = [this, ticks](FakeDevice& d) {
      if (d.ticks >= ticks) manager_->RequestClose();
    };
  }

  std::unique_ptr<ipManager> manager_{new ipManager};
  std::deque<std::string> buffers_;
};

TEST_F(Manager, MessagesAreRoutedAndEachBufferReleasedOnce) {
  AddDevices({1});
  Post(kMsgWrite, "raw-bytes", 0x00290107);  // device 1, channel 7
  Post(kMsgWrite, "for-three", 0x00290300);  // no device 3
  Post(kMsgWrite, "<Nexo><Devices ID=\"2686976\"><Device Number=\"1\" Tag=\"cmd\" /></Devices></Nexo>", 0);
  Post(kMsgIoctl, "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"2\" ipAddress=\"b\" /></Devices></Nexo>",
       0);
  Post(kMsgIoctl, "<Nexo Delta=\"1\"><Devi", 0);
  manager_->post(new pt::message(7));  // not a host message: the default handler
  manager_->processmsgs();

  FakeDevice* one = FakeNumber(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->data_, std::vector<std::string>{"raw-bytes"});
  EXPECT_EQ(one->channels, std::vector<uint32_t>{7});
  EXPECT_EQ(one->writes, std::vector<std::string>{"cmd"});
  EXPECT_NE(FakeNumber(2), nullptr);
  EXPECT_TRUE(host_.Logged("config xml document error"));
  auto counts = ReleaseCounts();
  EXPECT_EQ(counts.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(counts[Address(i)], 1) << i;
  EXPECT_EQ(manager_->get_count(), 0);
}

TEST_F(Manager, ReleaseComesBeforeTheDocumentIsApplied) {
  // Applying the document sends a device list; the host may reuse the buffer
  // as soon as it is released, so the release must come first.
  Post(kMsgIoctl, "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"2\" ipAddress=\"b\" /></Devices></Nexo>",
       0);
  manager_->processmsgs();
  auto records = host_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind(), kRecordRelease);
  EXPECT_EQ(records[1].kind(), kRecordConfig);
}

TEST_F(Manager, DestructionDestroysDevicesInOrderAndDeletesWaitingMessagesUnreleased) {
  AddDevices({7, 2, 200});
  Post(kMsgIoctl, "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"3\" ipAddress=\"b\" /></Devices></Nexo>",
       0);
  Post(kMsgWrite, "bytes", 0x00290200);
  manager_.reset();
  EXPECT_EQ(Fakes().destroyed, (std::vector<uint32_t>{2, 7, 200}));
  // Not handled (no device 3 was made) and not released: the host is
  // unloading the module and gets no callback for them.
  EXPECT_EQ(Fakes().created, (std::vector<uint32_t>{7, 2, 200}));
  EXPECT_TRUE(host_.Records().empty());
}

// Runs fn on a thread with a small stack, as a host's Read thread may be.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string Nested(int depth) {
  std::string text = "<?xml ?><Nexo Delta=\"1\">";
  for (int i = 1; i < depth; ++i) text += "<Devices>";
  for (int i = 1; i < depth; ++i) text += "</Devices>";
  return text + "</Nexo>";
}

// About 280 KB nested 40,000 deep overflowed the parser's stack; the document
// is refused before parsing, logged, and its buffer still comes back.
TEST_F(Manager, DocumentsBeyondTheLimitsAreRefusedAndReleased) {
  const struct {
    int id;
    std::string bytes;
    const char* logged;  // null: accepted
  } cases[] = {
      {kMsgIoctl, Nested(40000), "config xml document error nested more than 32 elements deep"},
      {kMsgWrite, Nested(40000), "write xml document error nested more than 32 elements deep"},
      {kMsgIoctl, Nested(33), "config xml document error nested more than 32 elements deep"},
      {kMsgWrite, Nested(32), nullptr},
      {kMsgIoctl, "<?xml ?><Nexo Delta=\"1\" Name=\"\xE9\">", "config xml document error a UTF-8 character cut short"},
      // TinyXML would step past the terminating NUL here and read on beyond
      // the copy (valgrind shows it; the library is not instrumented for the
      // address sanitizer).
      {kMsgWrite, "<?xml ?><Nexo>a\xE9", "write xml document error a UTF-8 character cut short"},
      {kMsgIoctl, std::string(kMaxDocumentBytes + 1, ' '), "config xml document error longer than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    host_.Clear();
    buffers_.clear();
    Post(c.id, c.bytes, 0);
    OnSmallStack([this] { manager_->processmsgs(); });
    auto counts = ReleaseCounts();
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[Address(0)], 1);
    if (c.logged != nullptr) {
      EXPECT_EQ(host_.Logs(kLogError).size(), 1u);
      EXPECT_TRUE(host_.Logged(c.logged)) << c.logged;
    } else {
      EXPECT_TRUE(host_.Logs(kLogError).empty());
    }
  }
}

// A nap is the pass's waiting, as select's time would be.
TEST_F(Manager, PassWithoutDevicesNapsOneMillisecond) {
  EXPECT_EQ(manager_->RunPass(), 1000000);
  EXPECT_EQ(Clock::NowMs(), kStart + 1);
}

TEST_F(Manager, PassWithClosedSocketsSleepsASecondAndTicks) {
  AddDevices({1, 4});
  EXPECT_EQ(manager_->RunPass(), 1000000000);
  EXPECT_EQ(Clock::NowMs(), kStart + 1000);
  for (int n : {1, 4}) {
    FakeDevice* d = FakeNumber(n);
    EXPECT_EQ(d->fills, 1);
    EXPECT_EQ(d->handles, 0);
    EXPECT_EQ(d->ticks, 1);
    EXPECT_EQ(d->tickSeconds, 1700000001u);
    EXPECT_EQ(d->tickMilliseconds, 123);
  }
}

TEST_F(Manager, EveryDeviceHandlesAndChangesPublishOncePerPass) {
  ReadablePipe pipe;
  Fakes().script.fd = pipe.fd();
  AddDevices({3, 1, 2});
  const struct {
    std::vector<uint32_t> changing;
    size_t lists;
  } cases[] = {{{1, 2, 3}, 1}, {{3}, 1}, {{1}, 1}, {{}, 0}};
  int pass = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.changing));
    host_.Clear();
    Fakes().script.changing = c.changing;
    manager_->RunPass();
    ++pass;
    for (int n : {1, 2, 3}) {
      EXPECT_EQ(FakeNumber(n)->handles, pass);
      EXPECT_TRUE(FakeNumber(n)->sawReadable);
      EXPECT_EQ(FakeNumber(n)->ticks, pass);
    }
    EXPECT_EQ(host_.OfKind(kRecordConfig).size(), c.lists);
  }
}

// A wait that fails is logged with its errno unless a signal interrupted it;
// either way nothing is handled and the devices still tick.
TEST_F(Manager, FailedWaitIsLoggedButNotAnInterruptedOne) {
  AddDevices({1});
  {
    // More descriptors than the process may open makes poll(2) fail: EINVAL.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    Fakes().script.fd = 1000;
    Fakes().script.fdCount = 80;
    struct rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    manager_->RunPass();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(host_.Logs(kLogError), std::vector<std::string>{"select error 22"});
    EXPECT_EQ(FakeNumber(1)->handles, 0);
    EXPECT_EQ(FakeNumber(1)->ticks, 1);
  }
  {
    host_.Clear();
    struct sigaction action = {}, saved = {};
    action.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // never written: the wait blocks until the signal
    Fakes().script.fd = fds[0];
    Fakes().script.fdCount = 1;
    std::atomic<bool> done{false};
    pthread_t loop = pthread_self();
    std::thread interrupter([&] {
      while (!done) {
        pthread_kill(loop, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    manager_->RunPass();
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &saved, nullptr);
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(host_.Logs().empty());
    EXPECT_EQ(FakeNumber(1)->handles, 0);
    EXPECT_EQ(FakeNumber(1)->ticks, 2);
  }
}

TEST_F(Manager, CloseBeforeRunLoopReturnsAtOnce) {
  AddDevices({1});
  manager_->RequestClose();
  manager_->RunLoop();
  EXPECT_EQ(FakeNumber(1)->fills, 0);
}

// A descriptor closed behind its owner's back is logged as a failed wait
// would be; only that socket misses the pass, the others are handled.
TEST_F(Manager, ClosedDescriptorIsLoggedAndLeftOutOfThePass) {
  ReadablePipe pipe;
  const int high = 900;
  ASSERT_EQ(dup2(pipe.fd(), high), high);
  close(high + 1);  // the next one is not open
  Fakes().script.fd = high;
  Fakes().script.fdCount = 2;
  AddDevices({1});
  manager_->RunPass();
  close(high);
  EXPECT_EQ(host_.Logs(kLogError), std::vector<std::string>{"select error 9 (descriptor 901 is not open)"});
  EXPECT_EQ(FakeNumber(1)->handles, 1);
  EXPECT_EQ(FakeNumber(1)->readable, std::vector<int>{high});
}

TEST_F(Manager, PassExceptionIsLoggedAndTheLoopGoesOn) {
  ReadablePipe pipe;
  Fakes().script.fd = pipe.fd();
  Fakes().script.onHandle = [](FakeDevice& d) {
    if (d.handles == 1) throw std::runtime_error("boom");
  };
  AddDevices({1});
  CloseAfterTicks(1);
  manager_->RunLoop();
  EXPECT_EQ(host_.Logs(kLogError),
            std::vector<std::string>{"Error 'boom' in the I/O service loop. Attempting to continue processing."});
  EXPECT_EQ(FakeNumber(1)->handles, 2);
  EXPECT_EQ(FakeNumber(1)->ticks, 1);
}

struct StatisticsCase {
  const char* what;
  bool sockets;           // false: no descriptor, the pass sleeps a second
  int passes;             // the loop stops after this many passes
  int64_t (*busyNs)(int pass);  // work per pass (pass counts from 1), with sockets
  std::vector<std::string> expected;
};

int64_t Busy20ms(int) { return 20000000; }
// At the threshold a pass is not slow; one nanosecond above it is.
int64_t BusyAroundThreshold(int pass) {
  if (pass == 10) return 32000001;
  if (pass == 20) return 45999999;
  return 32000000;
}

TEST_F(Manager, StatisticsOverSixtySecondWindows) {
  const StatisticsCase cases[] = {
      {"a nap is waiting, not work", false, 121, nullptr,
       {"The processing loop performed 61 passes and took 0ms to process the data.",
        "The processing loop performed 60 passes and took 0ms to process the data."}},
      {"fast passes", true, 3001, &Busy20ms,
       {"The processing loop performed 3001 passes and took 60020ms to process the data."}},
      {"just under the window", true, 3000, &Busy20ms, {}},
      {"threshold is strict, longest truncated", true, 1876, &BusyAroundThreshold,
       {"The processing loop has taken too long 2 times. The longest time was 45ms for 1876 passes."}},
  };
  for (const StatisticsCase& c : cases) {
    SCOPED_TRACE(c.what);
    host_.Clear();
    Fakes() = FakeLog();
    manager_.reset(new ipManager);
    Clock::Freeze(kStart);
    ReadablePipe pipe;
    Fakes().script.fd = c.sockets ? pipe.fd() : -1;
    auto busy = c.busyNs;
    Fakes().script.onHandle = [busy](FakeDevice& d) { Clock::AdvanceNs(busy(d.handles)); };
    AddDevices({1});
    CloseAfterTicks(c.passes);
    manager_->RunLoop();
    EXPECT_EQ(FakeNumber(1)->ticks, c.passes);
    EXPECT_EQ(host_.Logs(kLogNotice), c.expected);
  }
}

TEST_F(Manager, NoStatisticsWithoutDevices) {
  ipManager* manager = manager_.get();
  std::thread closer([manager] {
    while (Clock::NowMs() < kStart + 61000) std::this_thread::yield();
    manager->RequestClose();
  });
  manager_->RunLoop();
  closer.join();
  // One millisecond per pass, and nothing reported.
  EXPECT_GE(Clock::NowMs(), kStart + 61000);
  EXPECT_TRUE(host_.Logs().empty());
}

TEST_F(Manager, StartUpAnnouncesAppliesTheFileAndPublishes) {
  WriteWholeFile(settings_,
                 "<?xml ?>\n<Nexo Delta=\"0\">\n    <Devices ID=\"2686976\">\n"
                 "        <Device Number=\"6\" ipAddress=\"10.0.0.6\" />\n    </Devices>\n</Nexo>\n");
  manager_->StartUp();
  auto documents = Documents();
  ASSERT_EQ(documents.size(), 3u);  // announcement, list after the file, list at the end
  EXPECT_NE(documents[0].find("<Modules>"), std::string::npos);
  EXPECT_NE(documents[2].find("<Device Number=\"6\" ipAddress=\"10.0.0.6\" />"), std::string::npos);
  ASSERT_NE(FakeNumber(6), nullptr);
  EXPECT_EQ(FakeNumber(6)->configMode, 0u);
  EXPECT_EQ(FakeNumber(6)->readInitial, std::vector<bool>{true});
}

TEST_F(Manager, StartUpTakesTheSideFileOverTheFile) {
  WriteWholeFile(settings_,
                 "<?xml ?>\n<Nexo Delta=\"0\">\n    <Devices ID=\"2686976\">\n"
                 "        <Device Number=\"6\" ipAddress=\"10.0.0.6\" />\n    </Devices>\n</Nexo>\n");
  WriteWholeFile(settings_ + ".pending",
                 "<?xml ?>\n<Nexo Delta=\"0\">\n    <Devices ID=\"2686976\">\n"
                 "        <Device Number=\"5\" ipAddress=\"10.0.0.5\" />\n    </Devices>\n</Nexo>\n");
  manager_->StartUp();
  EXPECT_NE(FakeNumber(5), nullptr);
  EXPECT_EQ(FakeNumber(6), nullptr);
  // The list published at start-up is saved through a side file too.
  manager_->FlushSettings();
  EXPECT_FALSE(FileExists(settings_ + ".pending"));
}

// A settings file nested beyond the limit is read on the Open thread, which
// may have a small stack: it is refused, logged and not applied.
TEST_F(Manager, StartUpRefusesASettingsFileNestedTooDeep) {
  std::string deep = "<?xml ?>\n<Nexo Delta=\"0\"><Devices ID=\"2686976\"><Device Number=\"6\" ipAddress=\"a\">";
  for (int i = 0; i < 40000; ++i) deep += "<Video>";
  WriteWholeFile(settings_, deep);
  OnSmallStack([this] { manager_->StartUp(); });
  EXPECT_EQ(host_.Logs(kLogError),
            std::vector<std::string>{"Settings file " + settings_ + " not read: nested more than 32 elements deep"});
  EXPECT_EQ(FakeNumber(6), nullptr);
  EXPECT_EQ(Documents().size(), 2u);
}

TEST_F(Manager, StartUpWithoutFilePublishesTheEmptyList) {
  manager_->StartUp();
  auto documents = Documents();
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_NE(documents[1].find("<Devices ID=\"2686976\""), std::string::npos);
  manager_->FlushSettings();
  EXPECT_TRUE(FileExists(settings_));
}

}  // namespace

// With CORVANE_LOOP_HISTOGRAM naming a file the loop writes its pass times
// there when it ends; a file it cannot write is logged; unset, nothing is
// written and the loop notices are the same.
TEST_F(Manager, PassHistogramIsWrittenOnlyWhenAsked) {
  const std::string path = dir_.path() + "/passes.txt";
  const struct {
    const char* what;
    const char* value;  // null: unset
    bool written;
    const char* error;
  } cases[] = {
      {"unset", nullptr, false, nullptr},
      {"empty", "", false, nullptr},
      {"a file", "FILE", true, nullptr},
      {"a folder that is missing", "/nonexistent-dir/passes.txt", false,
       "Loop histogram /nonexistent-dir/passes.txt not written: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    host_.Clear();
    Fakes() = FakeLog();
    manager_.reset(new ipManager);
    Clock::Freeze(kStart);
    if (c.value == nullptr)
      unsetenv(kLoopHistogramVariable);
    else
      setenv(kLoopHistogramVariable, std::string(c.value) == "FILE" ? path.c_str() : c.value, 1);
    ReadablePipe pipe;
    Fakes().script.fd = pipe.fd();
    Fakes().script.onHandle = [](FakeDevice& d) { Clock::AdvanceNs(d.handles == 2 ? 40000000 : 1000000); };
    AddDevices({1});
    CloseAfterTicks(3);
    manager_->RunLoop();
    unsetenv(kLoopHistogramVariable);
    EXPECT_EQ(FileExists(path), c.written);
    if (c.written) {
      EXPECT_EQ(ReadWholeFile(path),
                "passes=3 p50_us=1100 p99_us=40000 p999_us=40000 max_us=40000 from32ms=1\n"
                "1100 2\n"
                "40100 1\n");
    }
    if (c.error != nullptr)
      EXPECT_EQ(host_.Logs(kLogError), std::vector<std::string>{c.error});
    else
      EXPECT_TRUE(host_.Logs(kLogError).empty());
  }
}
