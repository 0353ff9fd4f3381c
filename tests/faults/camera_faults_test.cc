// The camera's faults, end to end against the camera simulator with the
// plug-in's loop driven pass by pass and its time moved through the clock:
// a camera killed and restarted, a refused login, answers that are not HTTP
// or RTSP, a camera that accepts and never answers, one that answers a byte
// at a time, and an address where nothing answers for an hour. Each scenario
// streams, meets its fault, comes back, streams as long again, and writes one
// row of the fault matrix: the recovery time on the clock, what the host saw,
// every delivered picture decoded by FFmpeg and found in the simulator's
// encoder output, and the process's memory and descriptors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "stream/port_pair_allocator.h"
#include "support/camsim_process.h"
#include "support/device_list_attribute.h"
#include "support/fault_host.h"
#include "support/fault_matrix.h"
#include "support/frame_hash.h"

namespace {

constexpr const char* kPassword = "faults-Cam-pw52";
constexpr uint32_t kVideo0 = 0x00290100;
// The plug-in's reconnect interval (SecondsPerConnect) in these scenarios,
// except the hour at an unreachable address, which keeps the default.
constexpr int32_t kPace = 2;
// Real passes any one step may take.
constexpr int kMaxPasses = 3000;
// Resident memory may grow this much between the start of a fault and the
// end of the same streaming time after recovery (allocator slack, a frame
// buffer grown to a larger key frame); a leak per reconnect of the RTSP
// buffer (1 MiB) or a frame buffer (4 MiB) shows above it.
constexpr long kRssBoundKb = 1024;
// Under AddressSanitizer freed memory stays resident in its quarantine, and
// ThreadSanitizer's shadow grows with the memory touched: resident memory is
// shown, not judged, in those builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeResidentMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kJudgeResidentMemory = false;
#else
constexpr bool kJudgeResidentMemory = true;
#endif
#else
constexpr bool kJudgeResidentMemory = true;
#endif
// The sender reports of the simulated cameras come this often, so that the
// clock may run ten times faster than real time while the camera streams
// without the RTCP receive timeout (10 s) seeing a silence.
constexpr const char* kRtcpEvery = "rtcp-interval=0.5";
// The clock runs at most this many times faster than real time while a
// scenario drives the loop.
constexpr int kClockSpeed = 10;
// Recovery is the reconnect interval at most, plus the exchanges that follow
// the attempt (identification, the RTSP requests), whose real time the clock
// passes through ten times faster.
constexpr double kExchangeSlackSeconds = 5;

using devicelist::Attribute;

// What FFmpeg made of the delivered frames: each delivered picture looked up
// in the encoders' output. A run continues while the next delivered picture
// is the encoder's next one; a new run may begin after a frame lost to the
// network or at a new session, but every picture must be one the encoder made.
struct PictureCheck {
  size_t pictures = 0;  // decoded from the delivered files
  size_t matched = 0;   // found in an encoder's output
  size_t runs = 0;
  std::string problem;
};

PictureCheck CheckPictures(const std::vector<std::string>& delivered, const std::vector<std::string>& tees,
                           const std::string& format) {
  PictureCheck check;
  std::vector<std::vector<std::string>> encoders;
  for (const std::string& tee : tees) {
    std::vector<std::string> hashes;
    std::string errors;
    if (!framehash::HashPictures(tee, format, &hashes, &errors)) check.problem += "encoder file " + tee + ": " + errors;
    encoders.push_back(hashes);
  }
  for (const std::string& file : delivered) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || st.st_size == 0) continue;
    std::vector<std::string> pictures;
    std::string errors;
    if (!framehash::HashPictures(file, format, &pictures, &errors) || !errors.empty())
      check.problem += " decoding " + file + ": " + errors;
    check.pictures += pictures.size();
    long tee = -1;
    size_t at = 0;
    for (const std::string& picture : pictures) {
      if (tee >= 0 && at + 1 < encoders[tee].size() && encoders[tee][at + 1] == picture) {
        ++at;
        ++check.matched;
        continue;
      }
      tee = -1;
      for (size_t t = 0; t < encoders.size() && tee < 0; ++t) {
        auto found = std::find(encoders[t].begin(), encoders[t].end(), picture);
        if (found != encoders[t].end()) {
          tee = static_cast<long>(t);
          at = static_cast<size_t>(found - encoders[t].begin());
        }
      }
      if (tee >= 0) {
        ++check.matched;
        ++check.runs;
      }
    }
  }
  return check;
}

// An HTTP-side fault while the camera streams: the host asks for a setting,
// the camera misbehaves, the plug-in drops its queue, forgets the camera's
// identity and asks again at its pace; once the camera behaves, the next
// attempt identifies it again. The stream goes on throughout.
struct HttpFault {
  const char* scenario;
  const char* fault;
  const char* address;
  const char* kind;    // "jpeg" or "mpeg4"
  const char* swtch;   // the simulator's switch
  const char* pluginSays;  // the plug-in's line for each failed exchange
  int64_t timeoutMs;       // the clock moved on to end an unanswered exchange; 0 when none
  uint16_t firstPort;
};

// An RTSP-side fault: the camera streams, its RTSP server starts to
// misbehave, and the host restarts the stream (the channel off and on), so
// the plug-in opens a session into the fault; once the camera behaves, the
// next attempt at the plug-in's pace streams again.
struct RtspFault {
  const char* scenario;
  const char* fault;
  const char* address;
  const char* kind;
  const char* swtch;
  const char* cameraSays;  // the simulator's line for each connection in the fault
  const char* pluginSays;  // the plug-in's line for each failed session; "" when none fails
  bool timeout;            // the attempt ends by the receive timeout (moved on the clock)
  uint16_t firstPort;
};

class FaultMatrixCamera : public ::testing::Test {
 protected:
  FaultMatrixCamera() : host_(kVideo0) {
    char pattern[] = "/tmp/corvane-faults-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    GetPluginInstance()->SetSettingsFileName(dir_ + "/CorvanePI.xml");
    GetPluginInstance()->SetDeviceFactory(nullptr);
    savedPace_ = GetPluginInstance()->secondsPerConnect;
    GetPluginInstance()->secondsPerConnect = kPace;
    // Frozen at the real time: the camera's sender reports stay believable,
    // and time passes only as the scenario moves it.
    Clock::Freeze(Clock::NowMs());
    manager_.reset(new ipManager);
    long_ = FaultMatrixLong();
  }
  ~FaultMatrixCamera() override {
    manager_.reset();
    Clock::Thaw();
    GetPluginInstance()->SetSettingsFileName("");
    GetPluginInstance()->secondsPerConnect = savedPace_;
    if (!HasFailure() && dir_ != "/tmp" && system(("rm -rf '" + dir_ + "'").c_str()) != 0) perror("rm");
  }

  // Each scenario its own local RTP ports: scenarios run side by side.
  void Configure(const std::string& address, uint16_t firstRtpPort) {
    PortPairAllocator::Instance().SetRange(firstRtpPort, 40);
    Ioctl(std::string("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"") + address +
          "\" Port=\"80\" username=\"admin\" password=\"" + kPassword + "\" Enabled=\"1\" /></Devices></Nexo>");
  }
  void Ioctl(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    manager_->post(new Msg(kMsgIoctl, buffer.data(), static_cast<int32_t>(buffer.size()), 0));
    manager_->processmsgs();
  }
  void Change(const std::string& children) {
    Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\">" + children + "</Device></Devices></Nexo>");
  }
  // The host asks for a setting: the camera is asked over HTTP.
  void AskBrightness(int value) {
    Change("<Video><Input Number=\"0\" Brightness=\"" + std::to_string(value) + "\"/></Video>");
  }
  // The host switches the video channel off and on again: a new RTSP session.
  void RestartStream() {
    Change("<Codec><Encoder><Channel Number=\"0\" Enabled=\"0\"/></Encoder></Codec>");
    manager_->RunPass();
    Change("<Codec><Encoder><Channel Number=\"0\" Enabled=\"1\"/></Encoder></Codec>");
  }

  // Passes with the clock still.
  bool PassUntil(const std::function<bool()>& done, int maxPasses = kMaxPasses) {
    for (int i = 0; i < maxPasses; ++i) {
      if (done()) return true;
      manager_->RunPass();
    }
    return done();
  }
  // Passes with the clock moving a second whenever a tenth of a second of
  // real time has gone by (a pass that waited its whole select second on
  // sockets with nothing to say counts as that second); a pass with nothing
  // to wait on moves it a second by itself. Ends when done, or when limitMs
  // of clock time have passed.
  bool Drive(const std::function<bool()>& done, int64_t limitMs) {
    const int64_t start = Clock::NowMs();
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 20 * kMaxPasses; ++i) {
      if (done()) return true;
      if (Clock::NowMs() - start > limitMs) return false;
      manager_->RunPass();
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= std::chrono::milliseconds(1000 / kClockSpeed)) {
        Clock::Advance(1000);
        last = now;
      }
    }
    return done();
  }
  bool Identified() const { return !Attribute(host_.LastDeviceList(), "Device", "Serial").empty(); }
  size_t CameraLines(const CamSimProcess& sim, const std::string& fragment) const {
    return sim.Matching(fragment).size();
  }
  void KeepTees(const CamSimProcess& sim, const std::string& address, const std::string& kind) {
    for (const std::string& tee : sim.TeeFiles(address, kind))
      if (std::find(tees_.begin(), tees_.end(), tee) == tees_.end()) tees_.push_back(tee);
  }
  std::string Segment(const std::string& name, const std::string& format) const {
    return dir_ + "/" + name + "." + format;
  }
  size_t StreamFrames() const { return long_ ? 900 : 45; }
  int Repeats() const { return long_ ? 3 : 1; }

  // Log lines since a clock time: all of them, and those of level 50 and up.
  std::string LogCount(int64_t sinceMs) const {
    size_t all = 0, warnings = 0;
    for (const FaultHostLine& line : host_.Logs()) {
      if (line.clockMs < sinceMs) continue;
      ++all;
      if (line.level >= 50) ++warnings;
    }
    return std::to_string(all) + " log lines (" + std::to_string(warnings) + " warn+)";
  }
  // Seconds on the clock from sinceMs to the first log line with fragment at
  // or after it; a large number when there is none.
  double FirstLogAfter(int64_t sinceMs, const std::string& fragment) const {
    for (const FaultHostLine& line : host_.Logs())
      if (line.clockMs >= sinceMs && line.text.find(fragment) != std::string::npos)
        return Seconds(line.clockMs - sinceMs);
    return 1e9;
  }
  size_t WarningsSince(int64_t sinceMs) const {
    size_t n = 0;
    for (const FaultHostLine& line : host_.Logs())
      if (line.clockMs >= sinceMs && line.level >= 50) ++n;
    return n;
  }

  // The start of a fault's row: the camera up and configured, the row
  // named, and the stream recorded into the segment until the fault may
  // begin. The caller returns on a fatal failure or a skip.
  void StartFaultRow(CamSimProcess* sim, const std::string& address, uint16_t firstPort, const char* scenario,
                     const char* fault, const std::string& segment, const std::string& format, FaultRow* row) {
    ASSERT_CAMSIM_STARTS(*sim);
    Configure(address, firstPort);
    row->scenario = scenario;
    row->fault = fault;
    row->clock = "simulated";
    host_.StartSegment(Segment(segment, format));
    StreamBeforeFault(row);
  }
  template <typename Fault>
  void StartFaultRow(CamSimProcess* sim, const Fault& p, const std::string& segment, const std::string& format,
                     FaultRow* row) {
    StartFaultRow(sim, p.address, p.firstPort, p.scenario, p.fault, segment, format, row);
  }

  // Streams until the host has streamFrames frames after the Connected
  // report; then the memory and descriptors before the fault.
  void StreamBeforeFault(FaultRow* row) {
    ASSERT_TRUE(PassUntil([&] { return host_.Reports("Connected=\"1\"") >= 1 && host_.FrameCount() >= StreamFrames(); }))
        << LastLogs();
    row->rssBeforeKb = ResidentKb();
    row->fdsBefore = SettledDescriptors();
  }
  // After recovery, as long a stream again; then the memory and descriptors.
  void StreamAfterRecovery(FaultRow* row, int64_t recoveredMs) {
    const size_t before = host_.FramesSince(recoveredMs);
    ASSERT_TRUE(Drive([&] { return host_.FramesSince(recoveredMs) >= before + StreamFrames(); }, 600000))
        << LastLogs();
    row->rssAfterKb = ResidentKb();
    row->fdsAfter = SettledDescriptors();
  }
  // The delivered pictures against the encoders' output; the row's frame
  // counts and the verdict.
  void CheckFrames(FaultRow* row, const std::string& format, size_t minChecked = 0) {
    host_.CloseSegment();
    const PictureCheck check = CheckPictures(host_.SegmentFiles(), tees_, format);
    row->framesDelivered = host_.FrameCount();
    row->framesChecked = check.matched;
    row->framesCorrupt = row->framesDelivered - std::min(row->framesDelivered, check.matched);
    row->note += (row->note.empty() ? "" : "; ") + std::to_string(check.runs) + " run(s) of encoder pictures";
    EXPECT_EQ(check.pictures, row->framesDelivered) << "every delivered frame decodes to one picture" << check.problem;
    EXPECT_EQ(row->framesCorrupt, 0u) << check.problem;
    EXPECT_TRUE(check.problem.empty()) << check.problem;
    EXPECT_GE(row->framesChecked, minChecked != 0 ? minChecked : 2 * StreamFrames());
  }
  void ExpectFlatAndRecorded(FaultRow row) {
    if (!kJudgeResidentMemory) row.note += "; RSS not judged under a sanitizer";
    EXPECT_TRUE(RecordFaultRow(row));
    EXPECT_TRUE(row.recovered);
    if (kJudgeResidentMemory) {
      EXPECT_LE(row.rssAfterKb - row.rssBeforeKb, kRssBoundKb) << "resident memory grew";
    }
    EXPECT_EQ(row.fdsAfter, row.fdsBefore) << "descriptors";
    for (const FaultHostLine& line : host_.Logs()) EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
  }
  std::string LastLogs(size_t count = 30) const {
    const std::vector<FaultHostLine> logs = host_.Logs();
    std::string text;
    for (size_t i = logs.size() > count ? logs.size() - count : 0; i < logs.size(); ++i) text += "\n" + logs[i].text;
    return text;
  }
  void RunHttpFault(const HttpFault& p);
  void RunRtspFault(const RtspFault& p);
  // Descriptors once the settings file writer has written the last list
  // (its file is open only while it writes).
  int SettledDescriptors() {
    manager_->FlushSettings();
    return OpenDescriptors();
  }
  // What each open descriptor is, for a failure.
  static std::string Descriptors() {
    std::string text;
    for (int fd = 0; fd < 1024; ++fd) {
      char path[64], target[256];
      snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      const ssize_t n = readlink(path, target, sizeof target - 1);
      if (n > 0) text += "\n  " + std::to_string(fd) + " " + std::string(target, static_cast<size_t>(n));
    }
    return text;
  }
  static double Seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

  std::string dir_;
  int32_t savedPace_ = 300;
  bool long_ = false;
  FaultHost host_;
  std::vector<std::string> tees_;
  std::unique_ptr<ipManager> manager_;
};

// The camera is switched off hard (SIGKILL: no TEARDOWN, no FIN from the
// camera's media) and comes back: the stream is reported lost once the
// receive timeout has passed on the clock, and comes back at the next
// attempt after the camera is up.
TEST_F(FaultMatrixCamera, CameraKilledAndRestarted) {
  const std::string address = "127.0.40.1";
  CamSimProcess sim({address + ",codec=mpeg4,noaudio," + kRtcpEvery}, {"--password", kPassword});
  FaultRow row;
  StartFaultRow(&sim, address, 53000, "camera-killed", "SIGKILL, then restarted (MPEG-4)", "before", "m4v", &row);
  if (HasFatalFailure() || IsSkipped()) return;
  const int64_t faultStart = Clock::NowMs();
  double worst = 0;
  bool recovered = true;
  for (int round = 0; round < Repeats() && recovered; ++round) {
    KeepTees(sim, address, "mpeg4");
    const size_t lost = host_.Reports("Connected=\"0\"");
    const size_t connected = host_.Reports("Connected=\"1\"");
    sim.Kill();
    for (int i = 0; i < 3; ++i) manager_->RunPass();
    EXPECT_EQ(host_.Reports("Connected=\"0\""), lost) << "not lost before the receive timeout";
    Clock::Advance(11000);
    ASSERT_TRUE(PassUntil([&] { return host_.Reports("Connected=\"0\"") == lost + 1; }, 10)) << LastLogs();
    ASSERT_CAMSIM_STARTS(sim);
    host_.StartSegment(Segment("after" + std::to_string(round), "m4v"));
    const int64_t faultEnd = Clock::NowMs();
    recovered = Drive([&] { return host_.Reports("Connected=\"1\"") > connected && host_.FramesSince(faultEnd) > 0; },
                      1000 * (kPace + 5));
    worst = std::max(worst, Seconds(host_.FirstFrameSince(faultEnd) - faultEnd));
    EXPECT_TRUE(recovered) << LastLogs();
    EXPECT_LE(FirstLogAfter(faultEnd, "RTSPSocket opened"), kPace) << "the attempt after the camera is back";
    if (recovered) StreamAfterRecovery(&row, host_.FirstFrameSince(faultEnd));
  }
  KeepTees(sim, address, "mpeg4");
  row.recovered = recovered;
  row.recoverySeconds = recovered ? worst : -1;
  row.hostSaw = "Connected=0 x" + std::to_string(host_.Reports("Connected=\"0\"")) + ", Connected=1 x" +
                std::to_string(host_.Reports("Connected=\"1\"")) + ", " + LogCount(faultStart);
  CheckFrames(&row, "m4v");
  ExpectFlatAndRecorded(row);
  EXPECT_LE(row.recoverySeconds, kPace + kExchangeSlackSeconds);
}

// A camera that asks for Digest on HTTP (SHA-256 and MD5 with qop) and on
// RTSP (GStreamer's MD5): the first request's Basic is answered with a
// challenge, every later request carries Digest; the time is from the
// configuration to the first frame, then from a restarted stream (the host
// switches the channel off and on) to its first frame, which asks for no
// Basic at all.
TEST_F(FaultMatrixCamera, DigestCamera) {
  const std::string address = "127.0.61.30";
  CamSimProcess sim({address + ",codec=jpeg,noaudio,auth=digest," + kRtcpEvery}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  FaultRow row;
  row.scenario = "digest-camera";
  row.fault = "camera asks for Digest on HTTP and RTSP (JPEG)";
  row.clock = "real";
  host_.StartSegment(Segment("digest", "mjpeg"));
  const auto start = std::chrono::steady_clock::now();
  const int64_t startMs = Clock::NowMs();
  Configure(address, 53900);
  ASSERT_TRUE(PassUntil([&] { return host_.FrameCount() >= 1; })) << LastLogs();
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(PassUntil([&] { return host_.FrameCount() >= StreamFrames(); })) << LastLogs();
  row.rssBeforeKb = ResidentKb();
  row.fdsBefore = SettledDescriptors();
  const size_t framesBefore = host_.FrameCount();
  const auto restart = std::chrono::steady_clock::now();
  RestartStream();
  ASSERT_TRUE(PassUntil([&] { return host_.FrameCount() > framesBefore + 1; })) << LastLogs();
  const double again = std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
  ASSERT_TRUE(PassUntil([&] { return host_.FrameCount() >= framesBefore + StreamFrames(); })) << LastLogs();
  row.rssAfterKb = ResidentKb();
  row.fdsAfter = SettledDescriptors();
  KeepTees(sim, address, "jpeg");
  row.recovered = host_.FrameCount() >= framesBefore + StreamFrames();
  row.recoverySeconds = first;
  const size_t basic = CameraLines(sim, "auth=basic");
  const size_t challenges = CameraLines(sim, "-> 401");
  row.hostSaw = "Connected=1 x" + std::to_string(host_.Reports("Connected=\"1\"")) + ", " +
                std::to_string(host_.LogsSince(startMs, "answering its challenge")) + " challenge(s) answered, " +
                LogCount(startMs);
  char note[200];
  snprintf(note, sizeof note, "first frame %.2f s after the configuration, %.2f s after a stream restart; "
           "camera saw %zu Basic request(s), %zu HTTP 401", first, again, basic, challenges);
  row.note = note;
  CheckFrames(&row, "mjpeg", 2 * StreamFrames() - 2);
  ExpectFlatAndRecorded(row);
  EXPECT_EQ(basic, 1u) << "the first HTTP request alone carries Basic";
  EXPECT_EQ(challenges, 1u);
  EXPECT_EQ(host_.LogsSince(startMs, "Received HTTP status 401") + host_.LogsSince(startMs, "Received RTSP status 401"),
            0u);
  const std::vector<std::string> describes = sim.Matching("rtsp DESCRIBE");
  ASSERT_GE(describes.size(), 3u);
  for (const std::string& line : describes) EXPECT_EQ(line.find("auth=basic"), std::string::npos) << line;
}

void FaultMatrixCamera::RunHttpFault(const HttpFault& p) {
  const std::string address = p.address;
  const std::string format = std::string(p.kind) == "jpeg" ? "mjpeg" : "m4v";
  CamSimProcess sim({address + ",codec=" + p.kind + ",noaudio," + kRtcpEvery}, {"--password", kPassword});
  FaultRow row;
  StartFaultRow(&sim, p, "stream", format, &row);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(Identified());
  const int64_t faultStart = Clock::NowMs();
  const size_t lostBefore = host_.Reports("Connected=\"0\"");
  double worst = 0;
  bool recovered = true;
  size_t failures = 0;
  for (int round = 0; round < Repeats() && recovered; ++round) {
    ASSERT_EQ(sim.ControlAnswer("switch " + address + " " + p.swtch + " on").rfind("ok", 0), 0u);
    const size_t before = host_.LogsSince(0, p.pluginSays);
    AskBrightness(round % 2 == 0 ? 70 : 30);
    // Two failed exchanges: the first, and the next one at the plug-in's pace.
    for (size_t k = 1; k <= 2; ++k) {
      int64_t heldSince = 0;
      if (p.timeoutMs > 0) {
        // The request went out and the camera holds it: the wait for the
        // answer passes on the clock, with the stream going on beside it.
        const size_t held = CameraLines(sim, "-> silent");
        ASSERT_TRUE(Drive([&] { return CameraLines(sim, "-> silent") > held; }, 1000 * (kPace + 5))) << LastLogs();
        heldSince = Clock::NowMs();
      }
      ASSERT_TRUE(
          Drive([&] { return host_.LogsSince(0, p.pluginSays) >= before + k; }, 1000 * (kPace + 5) + p.timeoutMs))
          << LastLogs();
      if (p.timeoutMs > 0) {
        EXPECT_GE(Clock::NowMs() - heldSince, p.timeoutMs - 2000) << "not before the timeout";
      }
    }
    failures += 2;
    std::vector<int64_t> times;
    for (const FaultHostLine& line : host_.Logs())
      if (line.text.find(p.pluginSays) != std::string::npos) times.push_back(line.clockMs);
    const int64_t apart = times[times.size() - 1] - times[times.size() - 2];
    EXPECT_GE(apart, 1000 * kPace - 1000) << "the second attempt waits for the reconnect interval";
    EXPECT_FALSE(Identified()) << "a camera that fails is no longer identified";
    ASSERT_EQ(sim.ControlAnswer("switch " + address + " " + p.swtch + " off").rfind("ok", 0), 0u);
    const int64_t faultEnd = Clock::NowMs();
    const size_t parsed = host_.LogsSince(faultEnd, "ConfigSocket parsed");
    recovered = Drive([&] { return Identified() && host_.LogsSince(faultEnd, "ConfigSocket parsed") > parsed; },
                      1000 * (kPace + 5));
    EXPECT_TRUE(recovered) << LastLogs();
    EXPECT_LE(FirstLogAfter(faultEnd, "ConfigSocket parsed"), kPace) << "the attempt after the fault";
    worst = std::max(worst, Seconds(Clock::NowMs() - faultEnd));
    if (recovered) StreamAfterRecovery(&row, Clock::NowMs());
  }
  KeepTees(sim, address, p.kind);
  // The setting the host asked for during the fault went with the queue;
  // the camera keeps the value it had (left in the row for the reader).
  const std::string answer = sim.ControlAnswer("get " + address + " image_q_param alc_level");
  row.note = "the brightness asked during the fault went with the queue: camera alc_level " +
             answer.substr(answer.find('=') + 1) + " after";
  row.recovered = recovered && host_.Reports("Connected=\"0\"") == lostBefore;
  row.recoverySeconds = recovered ? worst : -1;
  row.hostSaw = std::to_string(failures) + "x \"" + p.pluginSays + "\", device unidentified then back, stream on (" +
                "Connected=0 x" + std::to_string(host_.Reports("Connected=\"0\"") - lostBefore) + "), " +
                LogCount(faultStart);
  CheckFrames(&row, format);
  ExpectFlatAndRecorded(row);
  EXPECT_EQ(host_.Reports("Connected=\"0\""), lostBefore) << "the stream goes on while the HTTP side fails";
  EXPECT_LE(row.recoverySeconds, kPace + kExchangeSlackSeconds);
  EXPECT_GE(CameraLines(sim, std::string("-> ") + (std::string(p.swtch) == "badpass" ? "401" : p.swtch)), 2u);
}

void FaultMatrixCamera::RunRtspFault(const RtspFault& p) {
  const std::string address = p.address;
  const std::string format = std::string(p.kind) == "jpeg" ? "mjpeg" : "m4v";
  CamSimProcess sim({address + ",codec=" + p.kind + ",noaudio," + kRtcpEvery}, {"--password", kPassword});
  FaultRow row;
  StartFaultRow(&sim, p, "before", format, &row);
  if (HasFatalFailure() || IsSkipped()) return;
  const int64_t faultStart = Clock::NowMs();
  const bool fails = *p.pluginSays != '\0';
  double worst = 0;
  bool recovered = true;
  size_t failures = 0;
  for (int round = 0; round < Repeats() && recovered; ++round) {
    KeepTees(sim, address, p.kind);
    ASSERT_EQ(sim.ControlAnswer("switch " + address + " " + p.swtch + " on").rfind("ok", 0), 0u);
    const size_t connected = host_.Reports("Connected=\"1\"");
    const size_t met = CameraLines(sim, p.cameraSays);
    const size_t before = fails ? host_.LogsSince(0, p.pluginSays) : 0;
    RestartStream();
    host_.StartSegment(Segment("fault" + std::to_string(round), format));
    if (fails) {
      // Two sessions into the fault: the first, and the next at the pace.
      for (size_t k = 1; k <= 2; ++k) {
        // The camera's lines reach this side through a reader thread and may
        // lag what the plug-in already logged; a control answer is written
        // after every line before it, so once it is read, so are they.
        auto cameraSaw = [&] {
          if (CameraLines(sim, p.cameraSays) >= met + k) return true;
          if (host_.LogsSince(0, p.pluginSays) < before + k) return false;
          sim.ControlAnswer("clients " + address);
          return CameraLines(sim, p.cameraSays) >= met + k;
        };
        ASSERT_TRUE(Drive(cameraSaw, 1000 * (kPace + 5))) << LastLogs();
        if (p.timeout) {
          // Give the plug-in's request time to reach the camera; then the
          // wait for an answer passes on the clock.
          ASSERT_TRUE(PassUntil([&] { return host_.LogsSince(0, "RTSPSocket opened") > 0; }, 20));
          for (int i = 0; i < 5; ++i) manager_->RunPass();
          EXPECT_EQ(host_.LogsSince(0, p.pluginSays), before + k - 1) << "not before the receive timeout";
          Clock::Advance(11000);
        }
        ASSERT_TRUE(Drive([&] { return host_.LogsSince(0, p.pluginSays) >= before + k; }, 1000 * (kPace + 5)))
            << LastLogs();
      }
      failures += 2;
      std::vector<int64_t> times;
      for (const FaultHostLine& line : host_.Logs())
        if (line.text.find(p.pluginSays) != std::string::npos) times.push_back(line.clockMs);
      EXPECT_GE(times[times.size() - 1] - times[times.size() - 2], 1000 * kPace - 1000)
          << "the second session waits for the reconnect interval";
      EXPECT_EQ(host_.Reports("Connected=\"1\""), connected) << "no stream while the camera fails";
    } else {
      // The camera answers, slowly: the session comes up all the same.
      ASSERT_TRUE(Drive([&] { return host_.Reports("Connected=\"1\"") > connected; }, 1000 * (kPace + 30)))
          << LastLogs();
      ASSERT_GE(CameraLines(sim, p.cameraSays), met + 1);
    }
    ASSERT_EQ(sim.ControlAnswer("switch " + address + " " + p.swtch + " off").rfind("ok", 0), 0u);
    host_.StartSegment(Segment("after" + std::to_string(round), format));
    const int64_t faultEnd = Clock::NowMs();
    const size_t connectedAtEnd = host_.Reports("Connected=\"1\"");
    recovered = Drive([&] { return (!fails || host_.Reports("Connected=\"1\"") > connectedAtEnd) &&
                                   host_.FramesSince(faultEnd) > 0; },
                      1000 * (kPace + 5));
    EXPECT_TRUE(recovered) << LastLogs();
    if (fails) {
      EXPECT_LE(FirstLogAfter(faultEnd, "RTSPSocket opened"), kPace) << "the attempt after the fault";
    }
    worst = std::max(worst, Seconds(host_.FirstFrameSince(faultEnd) - faultEnd));
    if (recovered) StreamAfterRecovery(&row, host_.FirstFrameSince(faultEnd));
  }
  KeepTees(sim, address, p.kind);
  row.recovered = recovered;
  row.recoverySeconds = recovered ? worst : -1;
  row.note = "Connected=0 is the host's channel off, which starts the session into the fault";
  row.hostSaw = (fails ? std::to_string(failures) + "x \"" + p.pluginSays + "\", " : std::string()) + "Connected=0 x" +
                std::to_string(host_.Reports("Connected=\"0\"")) + ", Connected=1 x" +
                std::to_string(host_.Reports("Connected=\"1\"")) + ", " + LogCount(faultStart);
  CheckFrames(&row, format);
  ExpectFlatAndRecorded(row);
  EXPECT_LE(row.recoverySeconds, kPace + kExchangeSlackSeconds);
}


TEST_F(FaultMatrixCamera, HttpUnauthorized) {
  RunHttpFault({"http-401", "HTTP 401 (badpass), then the login works", "127.0.40.2", "jpeg", "badpass",
                "ConfigSocket Received HTTP status 401", 0, 53100});
}

TEST_F(FaultMatrixCamera, HttpGarbage) {
  RunHttpFault({"http-garbage", "HTTP answers that are not HTTP", "127.0.40.3", "mpeg4", "garbage",
                "ConfigSocket Invalid HTTP response", 0, 53200});
}

TEST_F(FaultMatrixCamera, HttpSilent) {
  RunHttpFault({"http-silent", "HTTP accepted, never answered", "127.0.40.5", "jpeg", "silent",
                "ConfigSocket receive timeout", 60000, 53400});
}

TEST_F(FaultMatrixCamera, RtspGarbage) {
  RunRtspFault({"rtsp-garbage", "RTSP answers that are not RTSP", "127.0.40.4", "jpeg", "rtsp-garbage", "-> garbage",
                "invalid RTSP OPTIONS response", false, 53300});
}

TEST_F(FaultMatrixCamera, RtspSilent) {
  RunRtspFault({"rtsp-silent", "RTSP accepted, never answered", "127.0.40.6", "mpeg4", "rtsp-silent", "-> silent",
                "Socket receive timeout", true, 53500});
}

TEST_F(FaultMatrixCamera, RtspDrip) {
  RunRtspFault({"rtsp-drip", "RTSP answers one byte at a time", "127.0.40.8", "jpeg", "rtsp-drip",
                "-> one byte at a time", "", false, 53700});
}

// Nothing answers at the camera's address for an hour of the clock (every
// connection refused), then the camera appears there. The plug-in tries at
// its reconnect interval (the default, 300 s), keeps its descriptors and
// memory, writes a few lines per attempt, and streams within one interval
// of the camera's appearing.
TEST_F(FaultMatrixCamera, UnreachableForAnHour) {
  const std::string address = "127.0.40.9";
  const int32_t pace = savedPace_;
  GetPluginInstance()->secondsPerConnect = pace;
  FaultRow row;
  row.scenario = "unreachable-hour";
  row.fault = "nothing at the address for 3600 s (clock), then the camera";
  row.clock = "simulated";
  host_.StartSegment(Segment("after", "mjpeg"));
  Configure(address, 53800);
  const int64_t start = Clock::NowMs();
  // One line of level 50 or more for each failed attempt.
  const std::string failed = address + " ConfigSocket";
  auto attempts = [&] {
    std::vector<int64_t> times;
    for (const FaultHostLine& line : host_.Logs())
      if (line.level >= 50 && line.text.find(failed) != std::string::npos) times.push_back(line.clockMs);
    return times;
  };
  ASSERT_TRUE(PassUntil([&] { return attempts().size() == 1; }, 50)) << LastLogs();
  row.rssBeforeKb = ResidentKb();
  row.fdsBefore = SettledDescriptors();
  const std::string fdsAtStart = Descriptors();
  // A second past the hour, just after an attempt: the camera that appears
  // then waits nearly a whole interval for the next one.
  const int64_t hourMs = 3601 * 1000;
  for (int i = 0; i < 10 * 3600 && Clock::NowMs() - start < hourMs; ++i) manager_->RunPass();
  ASSERT_GE(Clock::NowMs() - start, hourMs);
  const long rssAfterHour = ResidentKb();
  const int fdsAfterHour = SettledDescriptors();
  const std::vector<int64_t> times = attempts();
  const size_t linesInHour = host_.LogsSince(start);
  // Attempts at the reconnect interval: one at the start, then one each interval.
  EXPECT_GE(times.size(), static_cast<size_t>(3600 / pace));
  EXPECT_LE(times.size(), static_cast<size_t>(3601 / pace + 1));
  int64_t shortest = INT64_MAX, longest = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    shortest = std::min(shortest, times[i] - times[i - 1]);
    longest = std::max(longest, times[i] - times[i - 1]);
  }
  EXPECT_GE(shortest, 1000 * pace);
  EXPECT_LE(longest, 1000 * pace + 2000);
  // A handful of lines per attempt: the failure, and the requests queued again.
  EXPECT_LE(linesInHour, 6 * times.size());
  EXPECT_EQ(WarningsSince(start), times.size());
  if (kJudgeResidentMemory) {
    EXPECT_LE(rssAfterHour - row.rssBeforeKb, kRssBoundKb) << "resident memory grew over the hour";
  }
  EXPECT_EQ(fdsAfterHour, row.fdsBefore) << "descriptors over the hour" << fdsAtStart << "\nnow" << Descriptors();

  // The camera appears.
  CamSimProcess sim({address + ",codec=jpeg,noaudio," + kRtcpEvery}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  const int64_t faultEnd = Clock::NowMs();
  row.recovered = Drive([&] { return host_.Reports("Connected=\"1\"") == 1 && host_.FrameCount() > 0; },
                        1000 * (pace + 5));
  ASSERT_TRUE(row.recovered) << LastLogs();
  row.recoverySeconds = Seconds(host_.FirstFrameSince(faultEnd) - faultEnd);
  int64_t answered = -1;
  for (const FaultHostLine& line : host_.Logs())
    if (answered < 0 && line.clockMs >= faultEnd && line.text.find("ConfigSocket parsed") != std::string::npos)
      answered = line.clockMs;
  EXPECT_LE(Seconds(answered - faultEnd), pace) << "the first attempt after the camera appeared";
  StreamAfterRecovery(&row, faultEnd);
  if (HasFatalFailure()) return;
  KeepTees(sim, address, "jpeg");
  // The row's memory and descriptors are the hour's; after the stream they
  // are those of a streaming camera.
  row.rssAfterKb = rssAfterHour;
  row.fdsAfter = fdsAfterHour;
  char shown[160];
  snprintf(shown, sizeof shown, "%zu attempts %.0f-%.0f s apart, %zu log lines in the hour (%zu warn+), then Connected=1",
           times.size(), Seconds(shortest), Seconds(longest), linesInHour, WarningsSince(start));
  row.hostSaw = shown;
  snprintf(shown, sizeof shown, "reconnect interval %d s; first answer %.0f s after the camera appeared", pace,
           Seconds(answered - faultEnd));
  row.note = shown;
  CheckFrames(&row, "mjpeg", StreamFrames());
  ExpectFlatAndRecorded(row);
  EXPECT_LE(row.recoverySeconds, pace + kExchangeSlackSeconds);
}

// A camera whose firmware refuses groups: from the start two of the connect
// sequence (404 for sensor_param, 400 for date_param), and, while it streams,
// the image group the host changes. Each refused request goes alone with its
// warning line; the camera is identified and streams from the first attempt,
// with no reconnect interval waited, and stays identified and streaming
// through every later refusal. The row's time is from the device's
// configuration to its first frame.
TEST_F(FaultMatrixCamera, RefusedGroup) {
  const std::string address = "127.0.62.20";
  const std::string refused = "sensor_param:404+date_param";
  CamSimProcess sim({address + ",codec=mpeg4,noaudio," + kRtcpEvery + ",refuse=" + refused},
                    {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  FaultRow row;
  row.scenario = "refused-group";
  row.fault = "camera refuses sensor_param (404), date_param (400), later image_q_param";
  row.clock = "simulated";
  host_.StartSegment(Segment("stream", "m4v"));
  const int64_t start = Clock::NowMs();
  const auto realStart = std::chrono::steady_clock::now();
  Configure(address, 56600);
  ASSERT_TRUE(Drive([&] { return host_.FrameCount() > 0; }, 1000 * (kPace + 10))) << LastLogs();
  const double firstFrame = Seconds(host_.FirstFrameSince(start) - start);
  const double firstFrameReal = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
  EXPECT_TRUE(Identified());
  EXPECT_EQ(host_.LogsSince(start, "Request dropped"), 2u);
  EXPECT_EQ(WarningsSince(start), 2u) << "one line per refused request, nothing else";
  ASSERT_TRUE(PassUntil([&] { return host_.FrameCount() >= StreamFrames(); })) << LastLogs();
  row.rssBeforeKb = ResidentKb();
  row.fdsBefore = SettledDescriptors();

  const int64_t faultStart = Clock::NowMs();
  ASSERT_EQ(sim.ControlAnswer("switch " + address + " refuse image_q_param+" + refused).rfind("ok", 0), 0u);
  bool identifiedThroughout = true;
  for (int round = 0; round < Repeats(); ++round) {
    const size_t refusedBefore = CameraLines(sim, "API_MODE=image_q_param&alc_level");
    const size_t statusBefore = host_.LogsSince(0, "ConfigSocket parsed");
    // Counted from the start: lines logged before the question may carry
    // the same clock time when the clock has not moved since.
    const size_t droppedBefore = host_.LogsSince(0, "Request dropped");
    AskBrightness(round % 2 == 0 ? 70 : 30);
    // The refused change goes, and the status read queued behind it follows.
    ASSERT_TRUE(Drive([&] {
      identifiedThroughout = identifiedThroughout && Identified();
      return host_.LogsSince(0, "Request dropped") == droppedBefore + 1 &&
             host_.LogsSince(0, "ConfigSocket parsed") > statusBefore;
    }, 1000 * (kPace + 5))) << LastLogs();
    EXPECT_EQ(CameraLines(sim, "API_MODE=image_q_param&alc_level"), refusedBefore + 1);
    StreamAfterRecovery(&row, Clock::NowMs());
    if (HasFatalFailure()) return;
  }
  KeepTees(sim, address, "mpeg4");
  row.recovered = identifiedThroughout && host_.Reports("Connected=\"0\"") == 0;
  row.recoverySeconds = firstFrame;
  row.hostSaw = std::to_string(host_.LogsSince(0, "Request dropped")) + "x \"Request dropped\", " +
                (identifiedThroughout ? "identified throughout" : "identity lost") + ", Connected=1 x" +
                std::to_string(host_.Reports("Connected=\"1\"")) + ", Connected=0 x" +
                std::to_string(host_.Reports("Connected=\"0\"")) + ", " + LogCount(faultStart);
  char note[160];
  snprintf(note, sizeof note, "time is configure to first frame: %.0f s clock, %.2f s real", firstFrame,
           firstFrameReal);
  row.note = note;
  CheckFrames(&row, "m4v");
  ExpectFlatAndRecorded(row);
  EXPECT_TRUE(identifiedThroughout);
  EXPECT_LE(firstFrame, kExchangeSlackSeconds) << "no reconnect interval waited";
}

// A camera whose HTTP answers come a byte at a time: slow, but whole. The
// host's setting goes to the camera and comes back from its status while the
// answers drip; the camera stays identified and the stream goes on.
TEST_F(FaultMatrixCamera, HttpDrip) {
  const std::string address = "127.0.40.7";
  CamSimProcess sim({address + ",codec=mpeg4,noaudio," + kRtcpEvery}, {"--password", kPassword});
  FaultRow row;
  StartFaultRow(&sim, address, 53600, "http-drip", "HTTP answers one byte at a time", "stream", "m4v", &row);
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_TRUE(Identified());
  const int64_t faultStart = Clock::NowMs();
  bool identifiedThroughout = true;
  double slowest = 0;
  for (int round = 0; round < Repeats(); ++round) {
    ASSERT_EQ(sim.ControlAnswer("switch " + address + " drip on").rfind("ok", 0), 0u);
    const std::string wanted = round % 2 == 0 ? "70" : "30";
    const size_t dripped = CameraLines(sim, "(one byte at a time)");
    const int64_t asked = Clock::NowMs();
    const auto realStart = std::chrono::steady_clock::now();
    AskBrightness(std::stoi(wanted));
    // The camera's range is coarser than the host's: the value read back is
    // the camera's step nearest the one asked for, so the test waits for a change.
    const std::string had = Attribute(host_.LastDeviceList(), "Input", "Brightness");
    ASSERT_TRUE(Drive([&] {
      identifiedThroughout = identifiedThroughout && Identified();
      const std::string now = Attribute(host_.LastDeviceList(), "Input", "Brightness");
      return !now.empty() && now != had && std::abs(std::stoi(now) - std::stoi(wanted)) <= 2;
    }, 120000)) << LastLogs();
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count());
    // The change and the status read after it, both dripped.
    EXPECT_GE(CameraLines(sim, "(one byte at a time)"), dripped + 2);
    EXPECT_EQ(host_.LogsSince(asked, "ConfigSocket receive timeout"), 0u);
    ASSERT_EQ(sim.ControlAnswer("switch " + address + " drip off").rfind("ok", 0), 0u);
    const int64_t faultEnd = Clock::NowMs();
    ASSERT_TRUE(Drive([&] { return host_.FramesSince(faultEnd) > 0; }, 1000 * (kPace + 5)));
    StreamAfterRecovery(&row, faultEnd);
    if (HasFatalFailure()) return;
  }
  KeepTees(sim, address, "mpeg4");
  row.recovered = identifiedThroughout && host_.Reports("Connected=\"0\"") == 0;
  row.recoverySeconds = 0;  // nothing was lost
  row.hostSaw = std::string("setting read back while dripping, ") +
                (identifiedThroughout ? "identified throughout" : "identity lost") + ", Connected=0 x" +
                std::to_string(host_.Reports("Connected=\"0\"")) + ", " + LogCount(faultStart);
  char note[96];
  snprintf(note, sizeof note, "dripped exchange %.1f s real", slowest);
  row.note = note;
  CheckFrames(&row, "m4v");
  ExpectFlatAndRecorded(row);
  EXPECT_TRUE(identifiedThroughout);
}

}  // namespace
