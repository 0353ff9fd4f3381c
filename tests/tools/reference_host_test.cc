// The reference host's own checks, against a stand-in module that breaks one
// host-protocol rule on command, and a smoke run against the real module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tools/refhost/reference_host.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Both paths are macros set by the build: one module exports every entry point and takes its
// orders as command strings, the other lacks IOCTL and serves the failed-load test.
const char* const kFake = REFHOST_FAKE_MODULE_PATH;
const char* const kPartial = REFHOST_FAKE_PARTIAL_PATH;

// Matches by substring, so a test names only the part of a violation it cares about. An empty list
// gives false.
bool AnyContains(const std::vector<std::string>& lines, const std::string& fragment) {
  for (const std::string& line : lines)
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

// Puts one violation on each line, for the failure message of a case whose expected fragment did
// not turn up.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Runs the full life of a host in the order the other tests follow: Load, Open, StartRead, posts,
// WaitForReleases, Close, JoinRead, Unload. The results are read after Unload, from what the host
// recorded on the way.
TEST(ReferenceHost, DecodesEveryKindFromAWellBehavedModule) {
  ReferenceHost host(kFake);
  ASSERT_TRUE(host.Load());
  LoadInfo info = host.LoadRecord();
  // The same number as the ID in the device list below: 0x00290000 is 2686976 in decimal. The
  // stream addresses further down add their low bits to it.
  EXPECT_EQ(info.id, 0x00290000u);
  host.Open();
  host.StartRead();
  EXPECT_TRUE(host.Ioctl("documents"));
  EXPECT_TRUE(host.Write("frames", 0));
  // A declined post makes Write return false and lends nothing, which is why Lent() below is 2 for
  // three posts: "documents" and "frames" count, "decline" does not.
  EXPECT_FALSE(host.Write("decline", 0));
  ASSERT_TRUE(host.WaitForReleases());
  host.Close();
  host.JoinRead();
  EXPECT_TRUE(host.ReadReturned());
  host.Unload();

  EXPECT_THAT(host.Violations(), IsEmpty());
  EXPECT_EQ(host.Lent(), 2u);
  EXPECT_EQ(host.Releases(), 2u);
  EXPECT_EQ(host.Outstanding(), 0u);
  EXPECT_THAT(host.Announcement(), HasSubstr("<Module Name=\"Fake\"/>"));
  EXPECT_EQ(host.LastDeviceList(),
            "<?xml ?><Nexo Delta=\"0\"><Devices ID=\"2686976\"><Device Number=\"1\" username=\"op\" "
            "password=\"s3cret\"/></Devices></Nexo>");
  EXPECT_EQ(host.DeviceListCount(), 2u);
  EXPECT_EQ(host.Documents(kRecordConfig).size(), 4u);  // Open's announcement, then three
  EXPECT_EQ(host.Documents(kRecordReport), std::vector<std::string>{"<?xml ?><Nexo><Status/></Nexo>"});

  auto stats = host.FrameStats();
  // The "frames" command yields three video frames and one audio frame, and the statistics are
  // keyed by stream address, so two entries come out. The video bytes are 1000 + 400 + 300 = 1700,
  // with one frame of type 1 and two of type 2.
  ASSERT_EQ(stats.size(), 2u);
  const HostFrameStats& video = stats.at(0x00290100);
  EXPECT_EQ(video.kind, kRecordVideo);
  EXPECT_EQ(video.frames, 3u);
  EXPECT_EQ(video.bytes, 1700u);
  EXPECT_EQ(video.byFrameType[1], 1u);
  EXPECT_EQ(video.byFrameType[2], 2u);
  EXPECT_EQ(video.lastMediaCode, 8u);
  EXPECT_EQ(video.flagsSeen, 0x04);
  EXPECT_EQ(video.firstTimeMs, 1700000000250LL);
  const HostFrameStats& audio = stats.at(0x00290110);
  EXPECT_EQ(audio.kind, kRecordAudio);
  EXPECT_EQ(audio.frames, 1u);
  EXPECT_EQ(audio.bytes, 160u);

  auto frames = host.Frames();
  // Frames keep their order of arrival across streams: indexes 0 to 2 are the video frames and
  // index 3 is the audio frame, which carries no extra bytes.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(std::string(frames[0].extra.begin(), frames[0].extra.end()), "abc");
  EXPECT_TRUE(frames[3].extra.empty());

  // The exit line came from the Read thread, the announcement from Open's.
  bool exitOnReadThread = false, announcementOnReadThread = true;
  // Both flags start at the opposite of what is expected, so a record that never arrived fails the
  // test just as one from the wrong thread does.
  for (const HostReceived& r : host.Records()) {
    if (r.kind == kRecordLog && r.text == "Plug-in Read thread exiting.") exitOnReadThread = r.onReadThread;
    // Sequence numbers start at 1 and the announcement is the first record, so this test picks it
    // out from the three later configuration documents.
    if (r.kind == kRecordConfig && r.seq == 1) announcementOnReadThread = r.onReadThread;
  }
  EXPECT_TRUE(exitOnReadThread);
  EXPECT_FALSE(announcementOnReadThread);
  ASSERT_EQ(host.Logs(kLogTrace).size(), 1u);
}

// Health lines are read into the latest of each stream; text that only
// looks like one is a log line like any other.
TEST(ReferenceHost, KeepsTheLatestHealthLineOfEachStream) {
  ReferenceHost host(kFake);
  ASSERT_TRUE(host.Load());
  host.Open();
  host.StartRead();
  EXPECT_TRUE(host.Ioctl("health"));
  ASSERT_TRUE(host.WaitForReleases());
  host.Close();
  host.JoinRead();
  host.Unload();
  EXPECT_THAT(host.Violations(), IsEmpty());

  const auto health = host.StreamHealth();
  ASSERT_EQ(health.size(), 2u);
  // The key joins host, address and media kind as they stand in the line. Two streams of one
  // camera therefore stay apart, and a later line for the same stream replaces the values of the
  // earlier one.
  const HostStreamHealth& video = health.at("127.0.43.20 0x290100 video");
  EXPECT_EQ(video.address, 0x290100u);
  EXPECT_TRUE(video.atClose);
  EXPECT_EQ(video.packets, 1500u);
  EXPECT_EQ(video.lost, 7u);
  EXPECT_EQ(video.duplicates, 2u);
  EXPECT_EQ(video.frames, 420u);
  EXPECT_EQ(video.dropped, 3u);
  EXPECT_DOUBLE_EQ(video.jitterMs, 1.3);
  EXPECT_EQ(video.reconnects, 1u);
  EXPECT_EQ(video.lastError, "RTSPSocket closed by peer");
  // Counts the lines read for this stream, not those kept: two arrived, and the fields above hold
  // the one written at close.
  EXPECT_EQ(video.lines, 2u);
  const HostStreamHealth& audio = health.at("127.0.43.20 0x290110 audio");
  EXPECT_FALSE(audio.atClose);
  EXPECT_EQ(audio.lost, 1u);
  EXPECT_EQ(audio.lastError, "none");
  EXPECT_EQ(audio.lines, 1u);
}

// Two forms parse, "health:" and "health at close:". The refused texts each break one thing:
// another word after "health", no duplicates count, no last error, no stream address, or an
// ordinary log line altogether.
TEST(ReferenceHost, HealthLineParsing) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"h stream 0x290100 video health: packets 1 lost 2 duplicates 3, frames 4 dropped 5, jitter 6.5 ms, "
       "reconnects 7, last error a b c",
       true},
      {"h stream 0x290100 video health at close: packets 1 lost 2 duplicates 3, frames 4 dropped 5, jitter 6.5 ms, "
       "reconnects 7, last error none",
       true},
      {"h stream 0x290100 video health closed: packets 1 lost 2 duplicates 3, frames 4 dropped 5, jitter 6.5 ms, "
       "reconnects 7, last error none",
       false},
      {"h stream 0x290100 video health: packets 1 lost 2, frames 4 dropped 5, jitter 6.5 ms, reconnects 7, last "
       "error none",
       false},
      {"h stream 0x290100 video health: packets 1 lost 2 duplicates 3, frames 4 dropped 5, jitter 6.5 ms, "
       "reconnects 7",
       false},
      {"h stream video health: packets 1 lost 2 duplicates 3, frames 4 dropped 5, jitter 6.5 ms, reconnects 7, "
       "last error none",
       false},
      {"The processing loop performed 5 passes and took 1ms to process the data.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HostStreamHealth health;
    EXPECT_EQ(ParseStreamHealth(c.text, &health), c.parses);
    // For refused text only the return value matters; what is left in the struct is not checked.
    if (!c.parses) continue;
    EXPECT_EQ(health.host, "h");
    EXPECT_EQ(health.packets, 1u);
    EXPECT_EQ(health.lost, 2u);
    EXPECT_EQ(health.duplicates, 3u);
    EXPECT_EQ(health.frames, 4u);
    EXPECT_EQ(health.dropped, 5u);
    EXPECT_DOUBLE_EQ(health.jitterMs, 6.5);
    EXPECT_EQ(health.reconnects, 7u);
    EXPECT_EQ(health.line, c.text);
  }
}

struct ViolationCase {
  const char* command;
  bool viaWrite;
  std::vector<const char*> expected;  // fragments, each in some violation
};

// A snapshot needs the frames from the last key frame on: a run starts at a
// key frame, and audio keeps none.
TEST(ReferenceHost, KeepsEachVideoStreamsFramesFromItsLastKeyFrame) {
  ReferenceHost::Options options;
  options.keepLastPictures = true;
  ReferenceHost host(kFake, options);
  ASSERT_TRUE(host.Load());
  host.Open();
  host.StartRead();
  EXPECT_TRUE(host.Write("frames", 0));  // I 1000, P 400, P 300, then audio
  // The second batch opens with a key frame, so it must replace the first run instead of extending
  // it: lastRun holds 3 frames and 1700 bytes, not 6 and 3400.
  EXPECT_TRUE(host.Write("frames", 0));
  ASSERT_TRUE(host.WaitForReleases());
  host.Close();
  host.JoinRead();
  host.Unload();
  auto stats = host.FrameStats();
  const HostFrameStats& video = stats.at(0x00290100);
  ASSERT_EQ(video.lastRun.size(), 3u);
  EXPECT_EQ(video.lastRun[0], std::vector<uint8_t>(1000, 0x42));
  EXPECT_EQ(video.lastRun[2].size(), 300u);
  EXPECT_EQ(video.lastRunBytes, 1700u);
  EXPECT_TRUE(stats.at(0x00290110).lastRun.empty());
}

// A long run keeps the latest lines and records only, and counts them all;
// the observer sees every record, in order, with its payload.
TEST(ReferenceHost, KeepLastBoundsWhatIsKeptAndTheObserverSeesEverything) {
  ReferenceHost::Options options;
  options.keepLast = 40;
  std::vector<uint64_t> seen;
  size_t videoBytes = 0;
  // The lambda holds references to seen and videoBytes, so both are declared before the host and
  // outlive it. It appends without a lock although records come from this thread and the Read
  // thread, so it depends on the host calling it for one record at a time.
  options.observer = [&](const HostReceived& r, const uint8_t* payload) {
    seen.push_back(r.seq);
    if (r.kind == kRecordVideo && payload != nullptr) videoBytes += r.frame.size;
  };
  ReferenceHost host(kFake, options);
  ASSERT_TRUE(host.Load());
  host.Open();
  host.StartRead();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(host.Write("burst", 0));  // 200 trace lines, 20 frames each
  ASSERT_TRUE(host.WaitForReleases());
  host.Close();
  host.JoinRead();
  host.Unload();
  // keepLast is a floor, not an exact size: with 40 the host may hold up to 79 entries before it
  // trims. Of the 1001 lines logged here, at least the latest 40 remain.
  EXPECT_LT(host.Logs().size(), 80u);
  EXPECT_GE(host.Logs().size(), 40u);
  EXPECT_LT(host.Records().size(), 80u);
  const std::vector<size_t> counts = host.LogCounts();
  EXPECT_EQ(counts[0], 5u * 200 + 1);  // and "Read thread exiting"
  EXPECT_EQ(host.Logs().back().text, "Plug-in Read thread exiting.");
  // The 20 frames of a burst are spread evenly over four streams, five to each, so five bursts
  // give this stream 25.
  EXPECT_EQ(host.FrameStats().at(0x00290100).frames, 5u * 5);  // stats whatever was dropped
  // That is 1 + 5 * 221 + 1 = 1107 records. The loop below then requires the numbers 1 to 1107
  // without a gap or a swap, which also proves that trimming hides nothing from the observer.
  ASSERT_EQ(seen.size(), 1 + 5 * (200 + 20 + 1) + 1u);  // announcement, bursts with their releases, last line
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
  EXPECT_EQ(videoBytes, 5u * 20 * 10);
}

TEST(ReferenceHost, ReportsEachProtocolViolation) {
  const ViolationCase cases[] = {
      {"release-twice", false, {"released twice"}},
      {"release-twice", true, {"released twice"}},
      {"release-at-unload", false, {"released during Unload"}},
      {"release-at-unload", true, {"released during Unload"}},
      {"release-stranger", false, {"a buffer the host never lent"}},
      {"decline-release", false, {"a buffer the module declined"}},
      {"decline-release", true, {"a buffer the module declined"}},
      {"bad-result", true, {"set the result flag to 2"}},
      {"bad-size", false, {"record size 200, not 224"}},
      {"bad-version", false, {"record version 2, not 1"}},
      {"unknown-kind", false, {"unknown record kind 8"}},
      {"foreign-thread", false, {"record sent from a thread that is not inside an entry point"}},
      {"log-length", false, {"does not match its NUL-terminated text"}},
      {"media-block", false, {"media blockSize 160", "media blockVersion 2"}},
      {"audio-extra", false, {"audio record bytes 82..223 are not zero"}},
      {"bad-documents",
       false,
       {"configuration document without Delta=\"0\"", "report document with a Delta attribute",
        "document does not parse"}},
  };
  for (const ViolationCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.viaWrite ? " via Write" : " via IOCTL"));
    // Each case gets a fresh host, so a violation left by an earlier command cannot satisfy a
    // later expectation.
    ReferenceHost host(kFake);
    ASSERT_TRUE(host.Load());
    host.Open();
    host.StartRead();
    if (c.viaWrite)
      host.Write(c.command, 0);
    else
      host.Ioctl(c.command);
    // Violations are read only after the shutdown, since a case such as "release-at-unload"
    // commits its breach there.
    host.Shutdown();
    std::vector<std::string> violations = host.Violations();
    // Every fragment must appear in some violation, but further violations are tolerated, as one
    // breach may set off more than one check.
    for (const char* fragment : c.expected) EXPECT_TRUE(AnyContains(violations, fragment)) << Joined(violations);
  }
}

// A module deletes the messages still queued at Unload unhandled and sends
// nothing for them: those buffers are the host's to take back, not a breach.
TEST(ReferenceHost, BuffersStillQueuedAtUnloadAreTheHostsToReclaim) {
  for (bool viaWrite : {false, true}) {
    SCOPED_TRACE(viaWrite ? "Write" : "IOCTL");
    ReferenceHost host(kFake);
    ASSERT_TRUE(host.Load());
    // Posted before StartRead, so the buffer is accepted and queued while nothing is reading yet.
    EXPECT_TRUE(viaWrite ? host.Write("release-never", 0) : host.Ioctl("release-never"));
    EXPECT_TRUE(host.Ioctl("documents"));  // released by Read
    host.StartRead();
    // Waits for a count of one because only the "documents" buffer will come back; the other stays
    // out until Unload.
    ASSERT_TRUE(host.WaitFor([&] { return host.Releases() == 1; }));
    EXPECT_EQ(host.Outstanding(), 1u);
    host.Close();
    host.JoinRead();
    host.Unload();
    EXPECT_THAT(host.Violations(), IsEmpty());
    // Reclaiming is counted apart from releasing: Outstanding falls from 1 to 0 across Unload
    // while Releases stays at 1.
    EXPECT_EQ(host.StillQueuedAtUnload(), 1u);
    EXPECT_EQ(host.Outstanding(), 0u);
    EXPECT_EQ(host.Releases(), 1u);
  }
}

TEST(ReferenceHost, MissingModuleOrEntryPointIsAFailure) {
  {
    ReferenceHost host(kPartial);
    EXPECT_FALSE(host.Load());
    EXPECT_THAT(host.Violations(), Contains(std::string("module does not export IOCTL")));
  }
  {
    ReferenceHost host("/nonexistent/libNothing.so");
    EXPECT_FALSE(host.Load());
    // Exactly one violation: when the library itself cannot be loaded, the host does not go on to
    // report each entry point as absent.
    ASSERT_EQ(host.Violations().size(), 1u);
    EXPECT_THAT(host.Violations()[0], HasSubstr("cannot load module /nonexistent/libNothing.so"));
  }
}

// Records arrive on several host threads at once (each inside IOCTL or
// Write) and on the Read thread; the TSan build checks the bookkeeping.
TEST(ReferenceHost, AcceptsRecordsFromSeveralThreadsAtOnce) {
  ReferenceHost host(kFake);
  ASSERT_TRUE(host.Load());
  host.Open();
  host.StartRead();
  // Shared by the four posting threads, hence atomic. Even-numbered threads post through IOCTL and
  // odd ones through Write, five times each, so 20 posts must be accepted.
  std::atomic<int> taken{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        if (t % 2 == 0 ? host.Ioctl("burst") : host.Write("burst", 0x00290101)) ++taken;
    });
  // The posters are joined before the wait, so no new buffer can be lent while the host waits for
  // the last ones to return.
  for (auto& p : posters) p.join();
  ASSERT_TRUE(host.WaitForReleases());
  host.Shutdown();
  EXPECT_THAT(host.Violations(), IsEmpty());
  EXPECT_EQ(taken.load(), 20);
  EXPECT_EQ(host.Releases(), 20u);
  // 20 bursts of 200 lines make 4000, and their 400 frames over four streams make 100 for each. A
  // lost update in the host's counters would show as a smaller number.
  EXPECT_EQ(host.CountLogged("burst"), 4000u);
  EXPECT_EQ(host.FrameStats().size(), 4u);
  EXPECT_EQ(host.FrameStats().at(0x00290100).frames, 100u);
}

TEST(ReferenceHostDeathTest, FatalViolationsAbort) {
  // The "threadsafe" style runs the test binary anew for the dying child instead of continuing
  // from a bare fork, which matters in a program that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The host is built inside the statement, so loading, breach and abort all happen in the child
  // process, and the text is matched against what the child wrote to stderr.
  EXPECT_DEATH(
      {
        ReferenceHost::Options options;
        options.fatalViolations = true;
        ReferenceHost host(kFake, options);
        host.Load();
        host.Ioctl("release-twice");
      },
      "released twice");
}

// The real module through the fixture: start, one configuration document,
// stop; every record it sends passes the checks.
TEST(ReferenceHost, RealModuleRunsCleanly) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/refhost_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The working directory is changed before the module is loaded, so files it opens by relative
  // path land in the temporary directory.
  ASSERT_EQ(chdir(dir), 0);
  {
    ReferenceHost host(CORVANE_MODULE_PATH);
    ASSERT_TRUE(host.Load());
    host.Open();
    host.StartRead();
    EXPECT_TRUE(host.Ioctl("<?xml ?><Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" "
                           "ipAddress=\"127.0.0.1\"/></Devices></Nexo>"));
    ASSERT_TRUE(host.WaitForReleases());
    host.Close();
    host.JoinRead();
    host.Unload();
    host.CloseLibrary();
    EXPECT_THAT(host.Violations(), IsEmpty());
    EXPECT_THAT(host.Announcement(), HasSubstr("<Module Name=\"CorvanePI\" ID=\"2686976\""));
    EXPECT_THAT(host.LastDeviceList(), HasSubstr("<Devices ID=\"2686976\""));
    EXPECT_TRUE(host.Logged("Plug-in Read thread exiting."));
  }
  // The old directory is restored before the temporary one is removed, so later tests in this
  // process do not run in a deleted directory. The host's scope has ended by then.
  EXPECT_EQ(chdir(previous), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
