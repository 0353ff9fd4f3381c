// The stream side of the fault matrix: GStreamer's RTSP server as the camera,
// the plug-in's manager loop on a thread of its own as the host's Read runs
// it, and one fault per scenario: the server restarted with another encoder,
// a wrong login, a lossy and reordering path, no sender reports, a session
// dropped by the server, the server killed. Each scenario writes one row:
// how long the plug-in took to come back (on the clock seam where a timeout
// or the reconnect pace had to pass), what the host saw, whether every
// delivered frame is one of the encoder's pictures (FFmpeg decodes both),
// and the process's memory and descriptors before and after.
//
// Addresses 127.0.41.N; the plug-in's UDP pairs 54000 + 20 (k - 1) (10 pairs a
// scenario, clear of the RTSP transport tests' 54600-54739), the servers' and
// the relay's own UDP ports 44200 + 40 (k - 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/stream_env.h"
#include "stream/rtp_socket.h"
#include "support/fault_matrix.h"
#include "support/frame_hash.h"
#include "support/peer_process.h"
#include "support/rtsp_server_fixture.h"

namespace e2e {
namespace {

using ::testing::PrintToString;

constexpr int kFps = 30;
constexpr uint32_t kPaceSeconds = 300;  // the plug-in's default reconnect pace
// Resident memory may grow this much from before a fault to after the
// recovery and as long a stream again: a leak of a frame buffer (4 MiB) or
// of the packets held per reconnect would show; allocator noise does not.
// AddressSanitizer holds freed blocks back in its quarantine, so there each
// reconnect's new buffers add to the resident set; leaks are LeakSanitizer's
// to find in that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssBoundKb = 16384;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kRssBoundKb = 16384;
#else
constexpr long kRssBoundKb = 2048;
#endif
#else
constexpr long kRssBoundKb = 2048;
#endif

// Frames streamed before each fault and again after the recovery.
size_t StreamFrames() { return FaultMatrixLong() ? 900 : 45; }
// Real time to wait for them: twice their length, and the start of a medium.
int StreamWaitMs() { return static_cast<int>(StreamFrames() * 2000 / kFps) + 15000; }

// The resources of scenario k (1..7): its addresses, 10 UDP pairs of the
// plug-in (bound on the wildcard address), 20 ports for the server's own RTP
// and RTCP and 20 for the relay's (bound on their addresses), in
// 44200..44479, clear of the other tests' ports.
struct Place {
  int k;
  std::string Address(int n = 0) const { return "127.0.41." + std::to_string(10 * k + n); }
  uint16_t PluginPorts() const { return static_cast<uint16_t>(54000 + 20 * (k - 1)); }
  int PeerBase() const { return 44200 + 40 * (k - 1); }
  std::string ServerPorts() const { return std::to_string(PeerBase()) + "-" + std::to_string(PeerBase() + 19); }
  std::string RelayPorts() const { return std::to_string(PeerBase() + 20) + "-" + std::to_string(PeerBase() + 39); }
};

std::vector<std::string> ServerArgs(const Place& p, std::vector<std::string> more) {
  std::vector<std::string> args = {"--udp-ports", p.ServerPorts(), "--fps", std::to_string(kFps)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// How the delivered pictures of one stretch compare with the encoder's.
struct PictureCheck {
  size_t records = 0;       // frame records the host got
  size_t pictures = 0;      // pictures FFmpeg decoded from them
  size_t matched = 0;       // of which each is the encoder's, in its order
  bool contiguous = false;  // the matched pictures are one unbroken run
  std::string errors;
};

// Every delivered picture must be one of the encoder's, each later than the
// one before (pictures lost on the way are missing; none is wrong, repeated
// or out of order). A picture that is none of the encoder's from there on is
// counted and skipped.
PictureCheck CheckPictures(const std::string& encoderFile, const std::string& deliveredFile, const char* format,
                           size_t records) {
  PictureCheck c;
  c.records = records;
  std::vector<std::string> encoder, got;
  std::string errors;
  if (!framehash::HashPictures(encoderFile, format, &encoder, &errors)) c.errors += "encoder: " + errors;
  errors.clear();
  if (!framehash::HashPictures(deliveredFile, format, &got, &errors) || !errors.empty())
    c.errors += "delivered: " + errors;
  c.pictures = got.size();
  size_t at = 0;
  for (const std::string& picture : got) {
    size_t next = at;
    while (next < encoder.size() && encoder[next] != picture) ++next;
    if (next == encoder.size()) continue;
    ++c.matched;
    at = next + 1;
  }
  c.contiguous = !got.empty() && framehash::FindRun(encoder, got) >= 0;
  return c;
}

// The host's two recordings of a scenario with a fault that ends the stream:
// the frames before the fault, and those after the recovery. A file's
// extension is its picture format.
struct TwoPhases {
  std::string first, firstFormat, second, secondFormat;
  std::vector<RecordedFrame> beforeFrames, afterFrames;
  size_t mark = 0;  // video frames counted when the second recording began
};

class FaultMatrixStream : public StreamEnv {
 protected:
  FaultMatrixStream() { host_.KeepMediaPayloads(false); }

  // Passes with the clock frozen: first a jump of firstMs, then steps of
  // stepMs, each followed by up to one idle pass of the loop in real time,
  // until done() holds or maxMs have been advanced. Once started() holds
  // (the plug-in has begun what done() waits for, such as a new connection)
  // the clock stands still and the rest is awaited in real time, which the
  // frozen clock does not count. The time advanced, in seconds, or -1.
  double AdvanceUntil(const std::function<bool()>& done, int64_t firstMs, int64_t stepMs, int64_t maxMs,
                      const std::function<bool()>& started = nullptr) {
    const auto either = [&] { return done() || (started && started()); };
    const auto finish = [&](int64_t advanced) { return WaitUntil(done, 15000) ? advanced / 1000.0 : -1; };
    if (WaitUntil(either, 1200)) return finish(0);
    int64_t advanced = 0;
    for (int64_t step = firstMs; advanced < maxMs; step = stepMs) {
      Clock::Advance(step);
      advanced += step;
      if (WaitUntil(either, 1200)) return finish(advanced);
    }
    return -1;
  }

  // Log lines holding fragment, not counting the streams' health lines
  // (their last error repeats a failure's text).
  size_t Logged(const std::string& fragment) const {
    size_t n = 0;
    for (const std::string& line : host_.Logs())
      if (line.find(fragment) != std::string::npos && line.find(" health: ") == std::string::npos &&
          line.find(" health at close: ") == std::string::npos)
        ++n;
    return n;
  }

  // The Connected reports as "1>0>1", then "label xN" for each fragment the
  // log holds.
  std::string HostSaw(const std::vector<std::pair<std::string, std::string>>& lines) const {
    std::string text = "Connected ";
    const std::vector<bool> reports = ConnectedReports();
    for (size_t i = 0; i < reports.size(); ++i) text += std::string(i > 0 ? ">" : "") + (reports[i] ? "1" : "0");
    if (reports.empty()) text += "none";
    for (const auto& line : lines) {
      const size_t n = Logged(line.second);
      if (n > 0) text += "; " + line.first + (n > 1 ? " x" + std::to_string(n) : "");
    }
    return text;
  }

  // Memory and descriptors once streaming has settled; while a UDP stream
  // plays its one port pair is held (a pair of an earlier session still held
  // would be a leak), over TCP none.
  void Measure(long* rss, int* fds, bool udp) {
    *rss = ResidentKb();
    *fds = OpenDescriptors();
    EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(1, 0), udp ? 1u : 0u) << "port pairs held while streaming";
  }

  // Fills the frame figures of the row from the stretches, and checks them:
  // every record decoded to a picture of its encoder, in order; a stretch
  // without loss is one unbroken run of the encoder's pictures.
  void AddPictures(FaultRow* row, const PictureCheck& c, bool lossy) {
    row->framesDelivered += c.records;
    row->framesChecked += c.matched;
    row->framesCorrupt += c.records - std::min(c.records, c.matched);
    EXPECT_EQ(c.errors, "");
    EXPECT_EQ(c.pictures, c.records) << "one picture per frame record";
    EXPECT_EQ(c.matched, c.records) << "pictures that are none of the encoder's";
    if (!lossy) {
      EXPECT_TRUE(c.contiguous) << "the delivered pictures are not one run of the encoder's";
    }
  }

  // The common end of a row: recovered, memory flat, descriptors equal.
  void Finish(FaultRow* row) {
    EXPECT_TRUE(row->recovered) << row->scenario;
    EXPECT_LT(row->rssAfterKb - row->rssBeforeKb, kRssBoundKb) << "resident memory grew";
    EXPECT_EQ(row->fdsAfter, row->fdsBefore) << "descriptors";
    StopLoop();
    manager_.reset();
    EXPECT_EQ(PortPairAllocator::Instance().PairsHeldBy(1, 0), 0u) << "port pairs held once the device is gone";
    EXPECT_TRUE(RecordFaultRow(*row));
  }

  // The stream's first frames: a key frame first, and the media code.
  void ExpectRecords(const std::vector<RecordedFrame>& frames, uint32_t mediaCode) {
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].frameType, 1) << "a stretch must begin at a key frame";
    for (const RecordedFrame& f : frames) EXPECT_EQ(f.format, kMediaFormat | mediaCode);
  }

  size_t FramesSince(size_t mark) const { return VideoFrames() - mark; }

  // Scenario p's plug-in ports, and its row named.
  FaultRow StartRow(const Place& p, const char* scenario, const char* fault, const char* clock) {
    PortPairAllocator::Instance().SetRange(p.PluginPorts(), 10);
    FaultRow row;
    row.scenario = scenario;
    row.fault = fault;
    row.clock = clock;
    return row;
  }

  TwoPhases Phases(const std::string& firstFormat, const std::string& secondFormat) const {
    TwoPhases phases;
    phases.first = dir_.File("before." + firstFormat);
    phases.firstFormat = firstFormat;
    phases.second = dir_.File("after." + secondFormat);
    phases.secondFormat = secondFormat;
    return phases;
  }

  // Records into file, adds the device to the running loop and streams
  // until the first frames are there; then the memory and descriptors
  // before the fault.
  void StreamBefore(const DeviceSetup& setup, const std::string& file, bool udp, FaultRow* row) {
    ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, file));
    StartLoop();
    AddDevice(1, setup);
    ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= StreamFrames(); }, StreamWaitMs()))
        << PrintToString(host_.Logs());
    Measure(&row->rssBeforeKb, &row->fdsBefore, udp);
  }

  // The stream is down: the first file holds what came before the fault;
  // the host records what comes next into the second.
  void SwitchRecording(TwoPhases* phases) {
    phases->beforeFrames = host_.Frames(kRecordVideo, kVideoSource);
    ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, phases->second));
    phases->mark = VideoFrames();
  }

  // As long a stream again from mark; then the memory and descriptors after
  // the recovery, the loop, the recording and the server stopped. The frames
  // of the recording.
  std::vector<RecordedFrame> StreamAfter(size_t mark, bool udp, RtspServer* server, FaultRow* row) {
    EXPECT_TRUE(WaitUntil([&] { return FramesSince(mark) >= StreamFrames(); }, StreamWaitMs()))
        << PrintToString(host_.Logs());
    Measure(&row->rssAfterKb, &row->fdsAfter, udp);
    StopLoop();
    host_.StopRecording();
    server->Stop();
    return host_.Frames(kRecordVideo, kVideoSource);
  }

  // Both recordings against their encoders' pictures (teeBefore, teeAfter),
  // each beginning at a key frame with its media code.
  void CheckPhases(FaultRow* row, const TwoPhases& phases, const std::string& teeBefore, uint32_t codeBefore,
                   const std::string& teeAfter, uint32_t codeAfter) {
    AddPictures(row, CheckPictures(teeBefore, phases.first, phases.firstFormat.c_str(), phases.beforeFrames.size()),
                false);
    AddPictures(row, CheckPictures(teeAfter, phases.second, phases.secondFormat.c_str(), phases.afterFrames.size()),
                false);
    ExpectRecords(phases.beforeFrames, codeBefore);
    ExpectRecords(phases.afterFrames, codeAfter);
  }
};

DeviceSetup Device(const std::string& host, CodecType codec, const std::string& path, bool tcp, int holdFd) {
  DeviceSetup setup;
  setup.host = host;
  setup.info = Connection(codec, CodecType::Unknown, path, tcp);
  setup.holdFd = holdFd;
  return setup;
}

// ---- 1. The server comes back with another encoder ------------------------------

// H.264 320x240 on "/media" before, MPEG-4 352x288 after: a new process,
// so a new SSRC, sequence and timestamps. The input asks for the SDP's
// first video codec; after the restart its frames are the new encoder's.
TEST_F(FaultMatrixStream, ServerRestartedWithOtherStream) {
  const Place p{1};
  RtspServer before(p.Address(), ServerArgs(p, {"--mount", "/media=h264", "--gop", "15"}));
  RtspServer after(p.Address(),
                   ServerArgs(p, {"--mount", "/media=mpeg4", "--gop", "15", "--width", "352", "--height", "288"}));
  ASSERT_RTSP_SERVER_STARTS(before);
  FaultRow row = StartRow(p, "stream-restart-new-params",
                          "RTSP server restarted: H.264 320x240 -> MPEG-4 352x288, new SSRC/seq/ts (UDP)", "simulated");
  TwoPhases phases = Phases("h264", "m4v");
  ASSERT_NO_FATAL_FAILURE(
      StreamBefore(Device(p.Address(), CodecType::AnyVideo, "/media", false, HoldFd()), phases.first, true, &row));

  Clock::Freeze(Clock::NowMs());
  before.Stop();
  const std::vector<std::string> firstTees = before.TeeFiles("/media", "video");
  ASSERT_RTSP_SERVER_STARTS(after);
  // The fault ends with the new server listening; the plug-in finds the old
  // stream gone only by its silence (UDP), then opens the new one.
  const double lost = AdvanceUntil([&] { return ConnectedReports().size() >= 2; }, 9000, 1000, 20000);
  ASSERT_GE(lost, 0) << PrintToString(host_.Logs());
  ASSERT_NO_FATAL_FAILURE(SwitchRecording(&phases));
  const double back =
      AdvanceUntil([&] { return FramesSince(phases.mark) > 0; }, 1000, 1000, (kPaceSeconds + 5) * 1000,
                   [&] { return after.Count("connect ") > 0; });
  row.recovered = back >= 0;
  row.recoverySeconds = row.recovered ? lost + back : -1;
  phases.afterFrames = StreamAfter(phases.mark, true, &after, &row);

  row.hostSaw = HostSaw({{"receive timeout", "receive timeout"},
                         {"no frame over UDP", "no frame completed"},
                         {"closed", "RTSPSocket closed"},
                         {"opened", "RTSPSocket opened"}});
  ASSERT_EQ(firstTees.size(), 1u);
  const std::vector<std::string> secondTees = after.TeeFiles("/media", "video");
  ASSERT_EQ(secondTees.size(), 1u);
  CheckPhases(&row, phases, firstTees[0], 64, secondTees[0], 32);
  row.note = "lost after " + std::to_string(static_cast<int>(lost)) + " s (receive timeout 10 s), pace " +
             std::to_string(kPaceSeconds) + " s";
  EXPECT_LE(row.recoverySeconds, kPaceSeconds);
  Finish(&row);
}

// ---- 2. A wrong login, then the right one ---------------------------------------

// JPEG over TCP. The host changes the password to a wrong one while the
// stream plays: the 401 is logged and DESCRIBE goes out again only at the
// reconnect pace; the host puts the right one back and the stream returns.
TEST_F(FaultMatrixStream, WrongThenRightCredentials) {
  const Place p{2};
  RtspServer server(p.Address(), ServerArgs(p, {"--user", "viewer", "--password", "s3cret"}));
  ASSERT_RTSP_SERVER_STARTS(server);
  FaultRow row = StartRow(p, "stream-401-then-login",
                          "RTSP 401 (host set a wrong password), then the right one (JPEG, TCP)", "simulated");
  DeviceSetup setup = Device(p.Address(), CodecType::JPEG, "/jpeg", true, HoldFd());
  setup.user = "viewer";
  setup.password = "s3cret";
  TwoPhases phases = Phases("mjpeg", "mjpeg");
  ASSERT_NO_FATAL_FAILURE(StreamBefore(setup, phases.first, false, &row));
  const std::vector<std::string> tees1 = server.TeeFiles("/jpeg", "video");

  Clock::Freeze(Clock::NowMs());
  Configure("<Device Number=\"1\" username=\"viewer\" password=\"wrong\" Enabled=\"1\" />");
  const std::string line = p.Address() +
                           " RTSPSocket Received RTSP status 401 Unauthorized (camera asks for Basic), expected 200 OK.";
  ASSERT_TRUE(WaitUntil([&] { return Logged(line) == 1; }, 10000)) << PrintToString(host_.Logs());
  const size_t describes = server.Count("request DESCRIBE");
  // Paced: nothing more until the pace has passed, then one DESCRIBE.
  Clock::Advance((kPaceSeconds - 5) * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(server.Count("request DESCRIBE"), describes) << "a DESCRIBE before the reconnect pace";
  const double retry = AdvanceUntil([&] { return server.Count("request DESCRIBE") > describes; }, 1000, 1000, 20000);
  EXPECT_GE(retry, 0);
  EXPECT_TRUE(WaitUntil([&] { return Logged(line) == 2; }, 5000));
  const double paced = kPaceSeconds - 5 + retry;

  ASSERT_NO_FATAL_FAILURE(SwitchRecording(&phases));
  const size_t connects = server.Count("connect ");
  Configure("<Device Number=\"1\" username=\"viewer\" password=\"s3cret\" Enabled=\"1\" />");
  const double back =
      AdvanceUntil([&] { return FramesSince(phases.mark) > 0; }, 1000, 1000, (kPaceSeconds + 5) * 1000,
                   [&] { return server.Count("connect ") > connects; });
  row.recovered = back >= 0;
  row.recoverySeconds = back;
  phases.afterFrames = StreamAfter(phases.mark, false, &server, &row);

  row.hostSaw = HostSaw({{"401", "RTSP status 401 Unauthorized"}, {"closed", "RTSPSocket closed"}});
  EXPECT_EQ(Logged(line), 2u);
  EXPECT_FALSE(host_.Logged("wrong")) << "a password in the log";
  EXPECT_FALSE(host_.Logged("s3cret")) << "a password in the log";
  // One stream before, the 401 on the first try, one DESCRIBE at the pace.
  ASSERT_FALSE(tees1.empty());
  const std::vector<std::string> tees = server.TeeFiles("/jpeg", "video");
  CheckPhases(&row, phases, tees1[0], 8, tees.back(), 8);
  char note[128];
  snprintf(note, sizeof note, "retry DESCRIBE after %.0f s (pace %u s); recovery from the right login", paced,
           kPaceSeconds);
  row.note = note;
  EXPECT_GE(paced, kPaceSeconds - 1.0);
  EXPECT_LE(paced, kPaceSeconds + 2.0);
  Finish(&row);
}

// ---- 3. Loss and reordering on the media path -----------------------------------

// A relay between the plug-in and the server (tests/support/lossy_rtsp_relay.py)
// first only reorders (the marker packet of every third frame overtakes the
// packet before it: no frame may be lost to that), then loses 5% of the RTP
// packets and swaps 5% with their successor for a while; every frame that reaches
// the host must still be one of the encoder's pictures, in order, and a
// frame that lost a packet never reaches it. H.264 over UDP, a key frame
// every 10 frames.
TEST_F(FaultMatrixStream, LossAndReorderOnTheMediaPath) {
  const Place p{3};
  RtspServer server(p.Address(), ServerArgs(p, {"--gop", "10"}));
  ASSERT_RTSP_SERVER_STARTS(server);
  PeerProcess relay;
  std::string error;
  ASSERT_TRUE(relay.Spawn(
      {"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/support/lossy_rtsp_relay.py", "--listen",
       p.Address(1), "--server", p.Address(), "--relay-ports", p.RelayPorts(), "--loss", "0.05", "--reorder", "0.05"},
      dir_.File("relay.err"), true, 0, &error))
      << error;
  // Sends a command and waits for the relay's answer, a line beginning with it.
  const auto tell = [&](const std::string& word) {
    const size_t told = relay.Lines().size();
    return relay.Write(word + "\n") && relay.WaitUntil(
                                           [&](const std::vector<std::string>& lines, bool) {
                                             for (size_t i = told; i < lines.size(); ++i)
                                               if (lines[i].compare(0, word.size(), word) == 0) return true;
                                             return false;
                                           },
                                           10000);
  };
  ASSERT_TRUE(relay.WaitUntil(
      [](const std::vector<std::string>& lines, bool) { return !lines.empty() && lines[0] == "ready"; }, 10000));
  ASSERT_TRUE(tell("clean"));
  FaultRow row =
      StartRow(p, "stream-loss-reorder",
               "UDP path: markers overtaking, then 5% RTP lost + 5% swapped (H.264, key frame every 10)", "real");
  const int lossySeconds = FaultMatrixLong() ? 30 : 4;
  const std::string delivered = dir_.File("delivered.h264");
  ASSERT_NO_FATAL_FAILURE(
      StreamBefore(Device(p.Address(1), CodecType::H264, "/h264", false, -1), delivered, true, &row));

  // Reordered only: every frame still arrives.
  ASSERT_TRUE(tell("reorder"));
  const size_t atReorder = VideoFrames();
  EXPECT_TRUE(WaitUntil([&] { return VideoFrames() - atReorder >= 2 * kFps; }, 10000));
  const size_t reorderGaps = Logged("dropping frame due to sequence gap");
  ASSERT_TRUE(tell("stats"));
  std::string reorderStats;
  for (const std::string& l : relay.Lines())
    if (l.compare(0, 6, "stats ") == 0) reorderStats = l.substr(6);
  unsigned passed = 0, lost = 0, swapped = 0;
  EXPECT_EQ(sscanf(reorderStats.c_str(), "passed %u lost %u reordered %u", &passed, &lost, &swapped), 3);
  EXPECT_GT(swapped, 0u) << "no marker overtook its frame's packet";

  // Lost and reordered.
  const size_t atLoss = VideoFrames();
  ASSERT_TRUE(tell("lossy"));
  std::this_thread::sleep_for(std::chrono::seconds(lossySeconds));
  ASSERT_TRUE(tell("clean"));
  const auto ended = std::chrono::steady_clock::now();
  const size_t duringLoss = VideoFrames() - atLoss;
  const size_t gaps = Logged("dropping frame due to sequence gap") - reorderGaps;
  const size_t mark = VideoFrames();
  row.recovered = WaitUntil([&] { return FramesSince(mark) > 0; }, 10000);
  row.recoverySeconds =
      row.recovered ? std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count() : -1;
  EXPECT_TRUE(WaitUntil([&] { return FramesSince(mark) >= StreamFrames(); }, StreamWaitMs()));
  Measure(&row.rssAfterKb, &row.fdsAfter, true);
  ASSERT_TRUE(tell("stats"));
  StopLoop();
  host_.StopRecording();
  std::string stats;
  for (const std::string& l : relay.Lines())
    if (l.compare(0, 6, "stats ") == 0) stats = l.substr(6);
  relay.Stop(SIGTERM);
  server.Stop();

  row.hostSaw = HostSaw({{"sequence-gap drops", "dropping frame due to sequence gap"},
                         {"no frame over UDP", "no frame completed"},
                         {"closed", "RTSPSocket closed"}});
  const std::vector<RecordedFrame> frames = host_.Frames(kRecordVideo, kVideoSource);
  const std::vector<std::string> tees = server.TeeFiles("/h264", "video");
  ASSERT_EQ(tees.size(), 1u);
  AddPictures(&row, CheckPictures(tees[0], delivered, "h264", frames.size()), true);
  ExpectRecords(frames, 64);
  // Before the loss, reordering and all: one unbroken run of the encoder's
  // pictures.
  EXPECT_EQ(reorderGaps, 0u) << "frames dropped for packets that only came late";
  std::vector<std::string> encoder, got;
  std::string errors;
  ASSERT_TRUE(framehash::HashPictures(tees[0], "h264", &encoder, &errors)) << errors;
  ASSERT_TRUE(framehash::HashPictures(delivered, "h264", &got, &errors)) << errors;
  ASSERT_GE(got.size(), atLoss);
  got.resize(atLoss);
  EXPECT_GE(framehash::FindRun(encoder, got), 0) << "a picture missing before the loss began";
  EXPECT_GT(gaps, 0u) << "the loss never reached the receiver";
  // Something gets through: at least one key-frame interval.
  EXPECT_GE(duringLoss, 10u);
  EXPECT_EQ(ConnectedReports(), std::vector<bool>({true})) << "the loss must not end the stream";
  row.note = std::to_string(duringLoss) + " frames delivered in " + std::to_string(lossySeconds) + " s of loss (" +
             std::to_string(gaps) + " incomplete dropped, then up to the next key frame); relay " + stats;
  Finish(&row);
}

// ---- 4. No sender reports -------------------------------------------------------

// The server sends no RTCP at all: after the receiver's wait for a sender
// report (on the clock) the frames are timed from their RTP timestamps,
// anchored on the first packet's arrival. JPEG over UDP.
TEST_F(FaultMatrixStream, CameraWithoutSenderReports) {
  const Place p{4};
  RtspServer server(p.Address(), ServerArgs(p, {"--no-rtcp"}));
  ASSERT_RTSP_SERVER_STARTS(server);
  FaultRow row = StartRow(p, "stream-no-sender-report", "camera sends no RTCP sender report (JPEG, UDP)", "simulated");
  const std::string delivered = dir_.File("delivered.mjpeg");
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  const int64_t frozenAt = Clock::NowMs();
  Clock::Freeze(frozenAt);
  StartLoop();
  AddDevice(1, Device(p.Address(), CodecType::JPEG, "/jpeg", false, HoldFd()));
  ASSERT_TRUE(server.WaitFor("request PLAY", 1, 15000));
  // Held back while the receiver waits for a report; then timed by arrival.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(VideoFrames(), 0u) << "frames before the wait for a sender report ended";
  const double first =
      AdvanceUntil([&] { return VideoFrames() > 0; }, RTPSocket::kSenderReportWaitMs - 500, 250, 10000);
  row.recovered = first >= 0;
  row.recoverySeconds = first;
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= StreamFrames(); }, StreamWaitMs()))
      << PrintToString(host_.Logs());
  Measure(&row.rssBeforeKb, &row.fdsBefore, true);
  const std::vector<RecordedFrame> frames = StreamAfter(VideoFrames(), true, &server, &row);

  row.hostSaw =
      HostSaw({{"arrival timing", "No RTCP sender report"}, {"SR timing", "timing frames from sender reports"}});
  EXPECT_EQ(Logged("No RTCP sender report"), 1u);
  EXPECT_EQ(Logged("RTCP sender report arrived"), 0u);
  const std::vector<std::string> tees = server.TeeFiles("/jpeg", "video");
  ASSERT_EQ(tees.size(), 1u);
  AddPictures(&row, CheckPictures(tees[0], delivered, "mjpeg", frames.size()), false);
  ExpectRecords(frames, 8);
  // Timed: the first frame at its arrival on the (frozen) clock, the others
  // by their RTP timestamps, 1/30 s apart, never a step back.
  ASSERT_GE(frames.size(), 2u);
  const auto ms = [](const RecordedFrame& f) { return static_cast<int64_t>(f.seconds) * 1000 + f.milliseconds; };
  const int64_t frozenUnixMs = frozenAt - kUnixEpochMs;
  EXPECT_GE(ms(frames[0]), frozenUnixMs);
  EXPECT_LE(ms(frames[0]), frozenUnixMs + static_cast<int64_t>(first * 1000) + 1000);
  // (A busy encoder may skip a picture: then a step spans two intervals.)
  for (size_t i = 1; i < frames.size(); ++i) {
    const int64_t step = ms(frames[i]) - ms(frames[i - 1]);
    const double intervals = step * kFps / 1000.0;
    const double whole = std::max(1.0, std::round(intervals));
    EXPECT_NEAR(step, whole * 1000.0 / kFps, 1.5) << "frame " << i << " steps " << step << " ms";
  }
  row.note = "wait for a sender report " + std::to_string(RTPSocket::kSenderReportWaitMs) +
             " ms, then RTP-timestamp timing, steps of 1/30 s";
  Finish(&row);
}

// ---- A server that takes one lower transport ------------------------------------

// Addresses 127.0.60.130 to .133 (outside the numbered places), the
// plug-in's pairs 54860-54899, the servers' and the relay's own ports
// 54960-55039.

// GStreamer's server takes only TCP; the input asks for UDP: 461, and TCP
// at once on the same connection. The time is from the device's arrival to
// its first frame, in real time (no timeout has to pass).
TEST_F(FaultMatrixStream, TcpOnlyServer) {
  const std::string address = "127.0.60.130";
  RtspServer server(address, {"--udp-ports", "54960-54979", "--fps", std::to_string(kFps), "--protocols", "tcp"});
  ASSERT_RTSP_SERVER_STARTS(server);
  PortPairAllocator::Instance().SetRange(54860, 10);
  FaultRow row;
  row.scenario = "stream-tcp-only";
  row.fault = "server takes only TCP, answers 461 to the UDP SETUP (JPEG)";
  row.clock = "real";
  const std::string delivered = dir_.File("delivered.mjpeg");
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  StartLoop();
  const auto start = std::chrono::steady_clock::now();
  AddDevice(1, Device(address, CodecType::JPEG, "/jpeg", false, HoldFd()));
  row.recovered = WaitUntil([&] { return VideoFrames() > 0; }, 20000);
  ASSERT_TRUE(row.recovered) << PrintToString(host_.Logs());
  row.recoverySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= StreamFrames(); }, StreamWaitMs()));
  Measure(&row.rssBeforeKb, &row.fdsBefore, false);
  EXPECT_EQ(server.Count("connect "), 1u);
  EXPECT_EQ(server.Count("request SETUP"), 2u);
  const std::vector<RecordedFrame> frames = StreamAfter(VideoFrames(), false, &server, &row);

  row.hostSaw = HostSaw({{"461, TCP asked", "RTSP SETUP over UDP answered 461"},
                         {"both refused", "refused over both transports"}});
  EXPECT_EQ(Logged("RTSP SETUP over UDP answered 461 Unsupported transport, asking for interleaved TCP"), 1u);
  const std::vector<std::string> tees = server.TeeFiles("/jpeg", "video");
  ASSERT_EQ(tees.size(), 1u);
  AddPictures(&row, CheckPictures(tees[0], delivered, "mjpeg", frames.size()), false);
  ExpectRecords(frames, 8);
  row.note = "one connection, SETUP twice; the first frame waits for a sender report";
  Finish(&row);
}

// The input asks for UDP, the UDP path drops everything (a relay in front of
// the server, tests/support/udp_drop_relay.py): the fallback plays over TCP.
// Then the camera becomes one that takes only UDP, on the same address and
// reachable: the next session asks for TCP (the fallback holds), gets 461,
// and asks for UDP at once on the same connection. The time is from the
// camera's change to its first frame, with the reconnect pace on the clock
// seam.
TEST_F(FaultMatrixStream, UdpOnlyServerAfterTheFallback) {
  const std::string relayAddress = "127.0.60.131";
  const std::string serverAddress = "127.0.60.132";
  RtspServer both(serverAddress, {"--udp-ports", "54980-54999", "--fps", std::to_string(kFps), "--gop", "15"});
  RtspServer udpOnly(relayAddress,
                     {"--udp-ports", "55000-55019", "--fps", std::to_string(kFps), "--gop", "15", "--protocols", "udp"});
  ASSERT_RTSP_SERVER_STARTS(both);
  PeerProcess relay;
  std::string error;
  ASSERT_TRUE(relay.Spawn({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/tests/support/udp_drop_relay.py",
                           "--listen", relayAddress, "--server", serverAddress, "--sink-ports", "55020-55039"},
                          dir_.File("relay.err"), false, 0, &error))
      << error;
  ASSERT_TRUE(relay.WaitUntil([](const std::vector<std::string>& lines, bool) {
    return std::find(lines.begin(), lines.end(), "ready") != lines.end();
  }, 10000));
  PortPairAllocator::Instance().SetRange(54880, 10);
  FaultRow row;
  row.scenario = "stream-udp-only-after-fallback";
  row.fault = "after the UDP-to-TCP fallback the camera takes only UDP, answers 461 to TCP (H.264)";
  row.clock = "simulated";
  TwoPhases phases = Phases("h264", "h264");
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, phases.first));
  Clock::Freeze(Clock::NowMs());
  StartLoop();
  AddDevice(1, Device(relayAddress, CodecType::H264, "/h264", false, HoldFd()));
  ASSERT_TRUE(both.WaitFor("request PLAY", 1, 15000));
  // No RTP over UDP: the fallback, and the stream over TCP.
  ASSERT_GE(AdvanceUntil([&] { return VideoFrames() > 0; }, RTSPSocket::kUdpFirstPacketSeconds * 1000, 1000, 20000),
            0)
      << PrintToString(host_.Logs());
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= StreamFrames(); }, StreamWaitMs()));
  EXPECT_EQ(Logged("no RTP over UDP 5 seconds after PLAY, restarting the stream interleaved over TCP"), 1u);
  Measure(&row.rssBeforeKb, &row.fdsBefore, false);
  // Compared with the UDP session after: that one holds an RTP and an RTCP
  // socket more, and the relay's output pipe is gone by then.
  row.fdsBefore += 2 - 1;
  const std::vector<std::string> tees1 = both.TeeFiles("/h264", "video");

  // The camera changes: the old one goes, the UDP-only one takes its address.
  const size_t refusedBefore = Logged(relayAddress + " RTSPSocket send error 111");
  relay.Stop(SIGTERM);
  both.Stop();
  ASSERT_TRUE(WaitUntil([&] { return ConnectedReports().size() >= 2; }, 10000)) << PrintToString(host_.Logs());
  // The retry at once finds no one (ECONNREFUSED); the next waits for the pace.
  ASSERT_TRUE(WaitUntil([&] { return Logged(relayAddress + " RTSPSocket send error 111") > refusedBefore; }, 10000))
      << PrintToString(host_.Logs());
  ASSERT_NO_FATAL_FAILURE(SwitchRecording(&phases));
  ASSERT_RTSP_SERVER_STARTS(udpOnly);
  const double back = AdvanceUntil([&] { return FramesSince(phases.mark) > 0; }, (kPaceSeconds - 3) * 1000, 1000,
                                   (kPaceSeconds + 10) * 1000, [&] { return udpOnly.Count("connect ") > 0; });
  row.recovered = back >= 0;
  row.recoverySeconds = back;
  ASSERT_TRUE(row.recovered) << PrintToString(host_.Logs());
  EXPECT_EQ(udpOnly.Count("connect "), 1u);
  EXPECT_EQ(udpOnly.Count("request SETUP"), 2u);
  phases.afterFrames = StreamAfter(phases.mark, true, &udpOnly, &row);

  row.hostSaw = HostSaw({{"fallback", "restarting the stream interleaved over TCP"},
                         {"461, UDP asked", "RTSP SETUP over TCP answered 461"},
                         {"both refused", "refused over both transports"}});
  EXPECT_EQ(Logged("RTSP SETUP over TCP answered 461 Unsupported transport, asking for UDP"), 1u);
  ASSERT_FALSE(tees1.empty());
  const std::vector<std::string> tees = udpOnly.TeeFiles("/h264", "video");
  ASSERT_EQ(tees.size(), 1u);
  CheckPhases(&row, phases, tees1.back(), 64, tees[0], 64);
  row.note = "pace " + std::to_string(kPaceSeconds) + " s; the UDP-only camera: one connection, SETUP twice";
  EXPECT_LE(row.recoverySeconds, kPaceSeconds + 1.0);
  Finish(&row);
}

// ---- 5. The server drops the session --------------------------------------------

// While the plug-in streams MPEG-4 over UDP the server drops its session,
// as an expired one is dropped (no word to the client, the media stop):
// the plug-in notices the silence, reconnects and the new session's
// pictures arrive.
TEST_F(FaultMatrixStream, ServerDropsTheSession) {
  const Place p{5};
  RtspServer server(p.Address(), ServerArgs(p, {"--gop", "15"}));
  ASSERT_RTSP_SERVER_STARTS(server);
  FaultRow row = StartRow(p, "stream-session-dropped",
                          "server drops the session while streaming, as on expiry (MPEG-4, UDP)", "simulated");
  TwoPhases phases = Phases("m4v", "m4v");
  ASSERT_NO_FATAL_FAILURE(
      StreamBefore(Device(p.Address(), CodecType::MPEG4, "/mpeg4", false, HoldFd()), phases.first, true, &row));

  Clock::Freeze(Clock::NowMs());
  ASSERT_TRUE(server.DropSessions());
  ASSERT_TRUE(server.WaitFor("dropped 1", 1, 5000));
  ASSERT_TRUE(server.WaitForSessions([](int n) { return n == 0; }, 5000));
  const std::vector<std::string> tees1 = server.TeeFiles("/mpeg4", "video");
  const size_t connects = server.Count("connect ");
  const double lost = AdvanceUntil([&] { return ConnectedReports().size() >= 2; }, 9000, 1000, 20000);
  ASSERT_GE(lost, 0) << PrintToString(host_.Logs());
  ASSERT_NO_FATAL_FAILURE(SwitchRecording(&phases));
  const double back =
      AdvanceUntil([&] { return FramesSince(phases.mark) > 0; }, 1000, 1000, (kPaceSeconds + 5) * 1000,
                   [&] { return server.Count("connect ") > connects; });
  row.recovered = back >= 0;
  row.recoverySeconds = row.recovered ? lost + back : -1;
  phases.afterFrames = StreamAfter(phases.mark, true, &server, &row);

  row.hostSaw = HostSaw({{"receive timeout", "receive timeout"},
                         {"no frame over UDP", "no frame completed"},
                         {"keep-alive failed", "keep-alive"},
                         {"closed", "RTSPSocket closed"}});
  EXPECT_EQ(server.Count("session-open"), 2u);
  ASSERT_FALSE(tees1.empty());
  const std::vector<std::string> tees = server.TeeFiles("/mpeg4", "video");
  CheckPhases(&row, phases, tees1.back(), 32, tees.back(), 32);
  row.note = "noticed after " + std::to_string(static_cast<int>(lost)) + " s of silence (receive timeout 10 s)";
  EXPECT_LE(row.recoverySeconds, kPaceSeconds);
  Finish(&row);
}

// ---- 6. The server killed -------------------------------------------------------

// SIGKILL while the plug-in streams H.264 over TCP, and the server started
// again at once: the connection ends, the immediate retry finds no server,
// the next comes at the reconnect pace and the stream resumes.
TEST_F(FaultMatrixStream, ServerKilledAndStartedAgain) {
  const Place p{6};
  RtspServer server(p.Address(), ServerArgs(p, {"--gop", "15"}));
  ASSERT_RTSP_SERVER_STARTS(server);
  FaultRow row =
      StartRow(p, "stream-server-killed", "RTSP server SIGKILLed mid-stream, started again (H.264, TCP)", "simulated");
  TwoPhases phases = Phases("h264", "h264");
  ASSERT_NO_FATAL_FAILURE(
      StreamBefore(Device(p.Address(), CodecType::H264, "/h264", true, HoldFd()), phases.first, false, &row));
  const std::vector<std::string> tees1 = server.TeeFiles("/h264", "video");

  Clock::Freeze(Clock::NowMs());
  server.Kill();
  ASSERT_TRUE(WaitUntil([&] { return ConnectedReports().size() >= 2; }, 10000)) << PrintToString(host_.Logs());
  // The retry the lost stream earns at once finds nobody listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_NO_FATAL_FAILURE(SwitchRecording(&phases));
  ASSERT_RTSP_SERVER_STARTS(server);
  const double back = AdvanceUntil([&] { return FramesSince(phases.mark) > 0; }, (kPaceSeconds - 3) * 1000, 1000,
                                   (kPaceSeconds + 10) * 1000, [&] { return server.Count("connect ") > 0; });
  row.recovered = back >= 0;
  row.recoverySeconds = back;
  phases.afterFrames = StreamAfter(phases.mark, false, &server, &row);

  row.hostSaw = HostSaw({{"closed by peer", "RTSPSocket closed by peer"},
                         {"retry refused (send error 111)", "RTSPSocket send error 111"},
                         {"opened", "RTSPSocket opened"}});
  ASSERT_FALSE(tees1.empty());
  const std::vector<std::string> tees = server.TeeFiles("/h264", "video");
  ASSERT_EQ(tees.size(), 1u);
  CheckPhases(&row, phases, tees1.back(), 64, tees[0], 64);
  row.note = "pace " + std::to_string(kPaceSeconds) + " s";
  EXPECT_LE(row.recoverySeconds, kPaceSeconds + 1.0);
  Finish(&row);
}

}  // namespace
}  // namespace e2e
