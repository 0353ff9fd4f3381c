// The camera end to end: the plug-in module loaded by the reference host as
// the recording server loads it (dlopen, Load, Open, Read, IOCTL), the camera
// simulator on its own 127.0.27.N address. Identification from the status
// document, JPEG and MPEG-4 pictures compared with the simulator's encoder
// output, audio, host settings turned into the camera's queries and read
// back, motion, sensor and alarm output, and a refused login. (The camera
// that vanishes, and motion's hold time, are in camera_reconnect_test: they
// need the plug-in's clock.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/camsim_process.h"
#include "support/device_list_attribute.h"
#include "support/frame_hash.h"
#include "support/refhost_workdir.h"
#include "tools/refhost/reference_host.h"

namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPassword = "e2e-Camera-pw7";
constexpr uint64_t kVideo0 = 0x00290100;  // device 1, video input 0
constexpr uint64_t kAudio0 = 0x00290110;  // device 1, audio input 0
constexpr std::chrono::milliseconds kWait{20000};

using devicelist::Attribute;

class CameraEndToEnd : public ::testing::Test {
 protected:
  // Each test takes its own camera address and its own local RTP ports, and
  // runs the module in a working directory of its own (the settings file).
  void StartHost(int portBlock) { StartHostOnPorts(48000 + 100 * portBlock); }
  void StartHostOnPorts(int firstRtpPort, int pairs = 40) {
    setenv("CORVANE_FIRST_RTP_PORT", std::to_string(firstRtpPort).c_str(), 1);
    setenv("CORVANE_RTP_PORT_COUNT", std::to_string(pairs).c_str(), 1);
    ASSERT_TRUE(workdir_.Enter());
    RunHost();
  }
  // The module loaded, opened (its settings file, if the working directory
  // holds one, applied) and reading.
  void RunHost() {
    started_ = std::chrono::steady_clock::now();
    ReferenceHost::Options options;
    options.keepFrameData = true;
    host_ = std::make_unique<ReferenceHost>(CORVANE_MODULE_PATH, options);
    ASSERT_TRUE(host_->Load());
    host_->Open();
    host_->StartRead();
    // A camera that went away is asked again every second.
    ASSERT_TRUE(host_->Ioctl("<Nexo Delta=\"0\"><Servers><Server><Globals SecondsPerConnect=\"1\"/></Server>"
                             "</Servers></Nexo>"));
  }
  void TearDown() override {
    ShutDownHost(&host_);
    workdir_.Leave();
  }

  bool Configure(const std::string& address, const std::string& password, const std::string& children = "") {
    return host_->Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" Enabled=\"1\" ipAddress=\"" +
                        address + "\" Port=\"80\" username=\"" + kUser + "\" password=\"" + password + "\">" +
                        children + "</Device></Devices></Nexo>");
  }
  bool Change(const std::string& children) {
    return host_->Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\">" + children +
                        "</Device></Devices></Nexo>");
  }
  bool Command(const std::string& children) {
    return host_->Write("<Nexo><Devices ID=\"2686976\"><Device Number=\"1\">" + children + "</Device></Devices></Nexo>",
                        0);
  }
  bool WaitIdentified(const std::string& model) {
    return host_->WaitFor([&] { return Attribute(host_->LastDeviceList(), "Device", "Name") == model; }, kWait);
  }
  bool WaitList(const std::string& element, const std::string& name, const std::string& value) {
    return host_->WaitFor([&] { return Attribute(host_->LastDeviceList(), element, name) == value; }, kWait);
  }
  // Records of one kind and source, in arrival order.
  std::vector<HostReceived> Media(uint64_t kind, uint64_t source) const {
    std::vector<HostReceived> out;
    for (const HostReceived& r : host_->Records())
      if (r.kind == kind && r.source == source) out.push_back(r);
    return out;
  }
  // Report documents that contain fragment, in arrival order.
  std::vector<HostReceived> Reports(const std::string& fragment) const {
    std::vector<HostReceived> out;
    for (const HostReceived& r : host_->Records())
      if (r.kind == 4 && r.text.find(fragment) != std::string::npos) out.push_back(r);
    return out;
  }
  // Video frames of input 0 that arrived after the record numbered seq.
  std::vector<HostReceived> VideoAfter(uint64_t seq) const {
    std::vector<HostReceived> out;
    for (const HostReceived& r : Media(1, kVideo0))
      if (r.seq > seq) out.push_back(r);
    return out;
  }
  bool WaitVideoAfter(uint64_t seq, size_t count) {
    return host_->WaitFor([&] { return VideoAfter(seq).size() >= count; }, kWait);
  }
  bool WaitReport(const std::string& fragment, size_t count = 1) {
    return host_->WaitFor([&] { return Reports(fragment).size() >= count; }, kWait);
  }
  // The frames' bytes, one after the other, as a host would store them.
  std::string WriteFrames(const std::vector<HostReceived>& frames, const std::string& name) const {
    return WriteFrameBytes(frames, workdir_.path(), name);
  }
  // The stream from its Connected report on: the first frame is a key frame,
  // and the pictures are the encoder's, in order.
  void ExpectEncodersPictures(CamSimProcess& sim, const std::string& address, const std::string& kind,
                              const char* format, uint32_t mediaCode, size_t minPictures) {
    const std::vector<HostReceived> connected = Reports("<Channel Number=\"0\" Connected=\"1\"");
    ASSERT_FALSE(connected.empty());
    ASSERT_TRUE(WaitVideoAfter(connected.back().seq, minPictures)) << StreamStory(sim);
    // Switched off by the host, the input ends its session (TEARDOWN), and
    // the camera closes the encoder's file of a medium no one plays.
    const size_t closedBefore = sim.Matching("rtsp medium " + kind + " closed").size();
    ASSERT_TRUE(Change("<Codec><Encoder><Channel Number=\"0\" Enabled=\"0\"/></Encoder></Codec>"));
    ASSERT_TRUE(sim.WaitFor("rtsp medium " + kind + " closed", closedBefore + 1, 20000)) << StreamStory(sim);
    const std::vector<HostReceived> frames = VideoAfter(connected.back().seq);
    ASSERT_GE(frames.size(), minPictures);
    EXPECT_EQ(frames.front().frame.frameType, 1) << "the first frame after Connected is a key frame";
    for (const HostReceived& r : frames) {
      EXPECT_EQ(r.frame.mediaCode, mediaCode);
      EXPECT_EQ(r.frame.size, r.data.size());
    }
    const std::vector<std::string> tees = sim.TeeFiles(address, kind);
    ASSERT_FALSE(tees.empty());
    const std::string delivered = WriteFrames(frames, "delivered." + std::string(format));
    EXPECT_TRUE(framehash::SamePictures(tees.back(), delivered, format, minPictures));
  }

  // What the camera and the plug-in said about the stream, for a failure.
  std::string StreamStory(const CamSimProcess& sim) const {
    std::string text = "\n-- camera:";
    for (const std::string& line : sim.Matching(" rtsp ")) text += "\n" + line;
    text += "\n-- plug-in:";
    if (!host_) return text + " (unloaded)";
    for (const HostLogLine& line : host_->Logs())
      if (line.text.find("ConfigSocket") == std::string::npos) text += "\n" + line.text;
    return text;
  }

  // The host stops the module (Close, Unload: the settings file is written)
  // and starts it again in the same working directory, as after a restart.
  void RestartHost() {
    host_->Shutdown();
    EXPECT_TRUE(host_->Violations().empty());
    host_.reset();
    RunHost();
  }
  // Seconds from the module's start to the first video frame record.
  double SecondsToFirstFrame() const {
    const std::vector<HostReceived> video = Media(1, kVideo0);
    if (video.empty()) return -1;
    return std::chrono::duration<double>(firstFrameAt_ - started_).count();
  }
  bool WaitFirstFrame() {
    const bool got = host_->WaitFor([&] { return !Media(1, kVideo0).empty(); }, kWait);
    firstFrameAt_ = std::chrono::steady_clock::now();
    return got;
  }
  // Whether the delivered audio bytes are one run of the encoder's output.
  static bool AudioIsARunOfTheEncoders(const std::vector<HostReceived>& frames, const std::string& tee,
                                       std::string* why) {
    std::vector<uint8_t> got;
    for (const HostReceived& r : frames) got.insert(got.end(), r.data.begin(), r.data.end());
    FILE* file = fopen(tee.c_str(), "rb");
    if (file == nullptr) {
      *why = "no encoder file " + tee;
      return false;
    }
    std::vector<uint8_t> encoder;
    uint8_t chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) encoder.insert(encoder.end(), chunk, chunk + n);
    fclose(file);
    const bool found = !got.empty() && std::search(encoder.begin(), encoder.end(), got.begin(), got.end()) !=
                                           encoder.end();
    if (!found) *why = std::to_string(got.size()) + " delivered bytes are not a run of the encoder's " +
                       std::to_string(encoder.size());
    return found;
  }

  std::unique_ptr<ReferenceHost> host_;
  RefhostWorkdir workdir_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point firstFrameAt_;
};

TEST_F(CameraEndToEnd, JpegCameraIsIdentifiedAndItsPicturesReachTheHost) {
  const std::string address = "127.0.27.20";
  CamSimProcess sim({address + ",codec=jpeg,noaudio,sensors=2,alarms=1,model=CVN-J1,firmware=3.1.4,mac=00:0E:53:AA:BB:20"},
                    {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHost(0);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-J1"));
  const std::string list = host_->LastDeviceList();
  EXPECT_EQ(Attribute(list, "Device", "Firmware"), "3.1.4");
  EXPECT_EQ(Attribute(list, "Device", "Serial"), "00:0E:53:AA:BB:20");
  EXPECT_EQ(Attribute(list, "Video", "Inputs"), "1");
  EXPECT_EQ(Attribute(list, "Trigger", "Inputs"), "2");
  EXPECT_EQ(Attribute(list, "Trigger", "Outputs"), "1");
  EXPECT_EQ(Attribute(list, "Channel", "Standard"), "0");
  EXPECT_EQ(Attribute(list, "Channel", "Width"), "640");
  EXPECT_EQ(Attribute(list, "Channel", "Framerate"), "30");
  ASSERT_TRUE(WaitReport("Connected=\"1\""));
  ExpectEncodersPictures(sim, address, "jpeg", "mjpeg", 8, 45);
  EXPECT_TRUE(Media(2, kAudio0).empty());
  // The stream asked for is the JPEG one, over UDP.
  EXPECT_FALSE(sim.Matching("rtsp DESCRIBE rtsp://" + address + ":554/jpeg/media.asp").empty());
  EXPECT_TRUE(sim.Matching("/mpeg4/media.asp").empty());
}

TEST_F(CameraEndToEnd, Mpeg4CameraWithAudioOnceTheHostTurnsItOn) {
  const std::string address = "127.0.27.21";
  CamSimProcess sim({address + ",codec=mpeg4"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHost(1);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100"));
  EXPECT_EQ(Attribute(host_->LastDeviceList(), "Channel", "Standard"), "4");
  // Without the host's word the camera's audio is not asked for: the first
  // session sets up the video track alone.
  ASSERT_TRUE(sim.WaitFor("rtsp PLAY rtsp://" + address + ":554/mpeg4/media.asp", 1, 20000));
  EXPECT_EQ(sim.Matching("rtsp SETUP").size(), 1u);
  ASSERT_TRUE(Change("<Codec><Encoder><AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder></Codec>"));
  ASSERT_TRUE(WaitList("AudioChannel", "Enabled", "1"));
  ASSERT_TRUE(host_->WaitFor([&] { return Media(2, kAudio0).size() >= 50; }, kWait)) << StreamStory(sim);
  EXPECT_EQ(sim.Matching("rtsp SETUP").size(), 3u) << "a new session with both tracks";
  EXPECT_FALSE(sim.Matching("rtsp SETUP rtsp://" + address + ":554/mpeg4/media.asp/stream=1").empty());
  ASSERT_TRUE(WaitReport("Connected=\"1\""));
  for (const HostReceived& r : Media(2, kAudio0)) {
    EXPECT_GT(r.frame.size, 0u);
    EXPECT_EQ(r.frame.size, r.data.size());
  }
  ExpectEncodersPictures(sim, address, "mpeg4", "m4v", 32, 40);
}

// The camera's parameter queries as the simulator logged them, without the
// path and the login part of the line.
std::vector<std::string> Queries(const CamSimProcess& sim) {
  std::vector<std::string> out;
  const std::string marker = "http GET /cgi-bin/adm/param_set.cgi?API_MODE=";
  for (const std::string& line : sim.Matching(marker)) {
    const size_t at = line.find(marker) + marker.size();
    out.push_back(line.substr(at, line.find(' ', at) - at));
  }
  return out;
}

TEST_F(CameraEndToEnd, HostSettingsBecomeTheCamerasQueriesAndComeBackFromItsStatus) {
  const std::string address = "127.0.27.22";
  CamSimProcess sim({address + ",codec=mpeg4,noaudio"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHost(2);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100"));
  ASSERT_TRUE(WaitReport("Connected=\"1\""));
  const std::string before = host_->LastDeviceList();
  EXPECT_EQ(Attribute(before, "Channel", "Framerate"), "30");
  EXPECT_EQ(Attribute(before, "Channel", "Width"), "640");
  const size_t queriesBefore = Queries(sim).size();

  ASSERT_TRUE(Change("<Video><Input Number=\"0\" Brightness=\"70\"/></Video>"
                     "<Codec><Encoder><Channel Number=\"0\" Framerate=\"10\" Width=\"320\" Height=\"240\" "
                     "Quality=\"8\"><Motion Left=\"0\" Top=\"0\" Right=\"5000\" Bottom=\"4980\" Exclude=\"0\"/>"
                     "</Channel></Encoder></Codec>"));
  // Each change is followed by a status read; the host sees the values the
  // camera reports back.
  ASSERT_TRUE(WaitList("Channel", "Width", "320")) << host_->LastDeviceList();
  ASSERT_TRUE(WaitList("Channel", "Framerate", "10"));
  ASSERT_TRUE(WaitList("Channel", "Quality", "8"));
  ASSERT_TRUE(WaitList("Input", "Brightness", "70"));
  // A window on the camera's cells (40 of 80 columns, 30 of 60 rows) comes
  // back as it went.
  ASSERT_TRUE(WaitList("Motion Left=\"0\"", "Right", "5000")) << host_->LastDeviceList();
  const std::string after = host_->LastDeviceList();
  EXPECT_EQ(Attribute(after, "Channel", "Height"), "240");
  EXPECT_EQ(Attribute(after, "Motion Left=\"0\"", "Top"), "0");
  EXPECT_EQ(Attribute(after, "Motion Left=\"0\"", "Bottom"), "4980");
  EXPECT_EQ(Attribute(after, "Motion Left=\"0\"", "Exclude"), "0");

  // The host saw the camera's answers before this reader thread has
  // necessarily read the simulator's lines about them. A control answer is
  // logged after every line the camera wrote so far: once it is read, so are
  // they. It also names the bit rate the camera now holds.
  EXPECT_EQ(sim.ControlAnswer("get " + address + " mpeg4_param mpeg4_bitrate"), "ok " + address + "=1536");
  std::vector<std::string> sent = Queries(sim);
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(queriesBefore));
  std::vector<std::string> changes;
  for (const std::string& q : sent)
    if (q != "get_status&page=all") changes.push_back(q);
  ASSERT_EQ(changes.size(), 5u) << ::testing::PrintToString(sent);
  EXPECT_EQ(changes[0], "image_q_param&alc_level=8");  // 70 of 1..100 on the camera's -20..20
  EXPECT_EQ(changes[1], "basic_param&mpeg4_res=qvga");
  EXPECT_EQ(changes[2], "mpeg4_param&mpeg4_frameskip=2");  // 10 of the basic rate 30
  EXPECT_EQ(changes[3].rfind("motion_detection_param&event=on&effective_time=always&", 0), 0u) << changes[3];
  EXPECT_NE(changes[3].find("&det_1=on&det_1_sx=0&det_1_sy=0&det_1_ex=39&det_1_ey=29&"), std::string::npos);
  EXPECT_NE(changes[3].find("&det_2=off"), std::string::npos);
  EXPECT_NE(changes[3].find("&ndet_1=off"), std::string::npos);
  EXPECT_EQ(changes[4], "mpeg4_param&mpeg4_bitrate=1536");  // quality 8
  // The stream that follows has the camera's new size and rate.
  EXPECT_TRUE(sim.WaitFor("rtsp medium mpeg4 320x240 10/1 fps bitrate=1536k", 1, 20000));
}

TEST_F(CameraEndToEnd, MotionMarksFramesSensorIsReportedAlarmOutputReachesTheCamera) {
  const std::string address = "127.0.27.23";
  CamSimProcess sim({address + ",codec=jpeg,noaudio"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHost(3);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100"));
  ASSERT_TRUE(WaitReport("Connected=\"1\""));
  ASSERT_EQ(sim.ControlAnswer("clients " + address), "ok " + address + "=1");

  ASSERT_EQ(sim.ControlAnswer("motion " + address), "ok sent=1");
  ASSERT_TRUE(WaitReport("Motion=\"1\""));
  const HostReceived on = Reports("Motion=\"1\"").front();
  ASSERT_TRUE(WaitVideoAfter(on.seq, 30));
  // Frames before the event are unmarked; from the report on, within the
  // hold time, every frame carries the motion flag.
  const std::vector<HostReceived> offs = Reports("Motion=\"0\"");
  const uint64_t offSeq = offs.empty() ? UINT64_MAX : offs.front().seq;
  size_t marked = 0;
  for (const HostReceived& frame : VideoAfter(0)) {
    if (frame.seq < on.seq) {
      EXPECT_EQ(frame.frame.flags & 0x80, 0) << frame.seq;
    } else if (frame.seq < offSeq) {
      EXPECT_EQ(frame.frame.flags & 0x80, 0x80) << frame.seq;
      ++marked;
    }
  }
  EXPECT_GE(marked, 30u);

  ASSERT_EQ(sim.ControlAnswer("sensor " + address + " 1 on"), "ok sent=1");
  ASSERT_TRUE(WaitReport("<Trigger><Input Number=\"0\" Alarm=\"1\""));

  const std::string now = std::to_string(time(nullptr));
  ASSERT_TRUE(Command("<Trigger><Output Number=\"0\" Action=\"1\" Alarm=\"1\" Time=\"" + now + "\"/></Trigger>"));
  EXPECT_TRUE(sim.WaitFor("API_MODE=alarm1_param&alarm=off&active=short user=admin -> 200", 1, 10000));
  EXPECT_TRUE(WaitReport("<Trigger><Output Number=\"0\" Alarm=\"1\""));
}

// A camera that asks for Digest on both sides (HTTP: RFC 7616 SHA-256 and
// MD5 with qop; RTSP: GStreamer's Digest). The first HTTP request carries
// Basic, the only Basic the camera ever sees; the rest is Digest, and the
// pictures are the encoder's.
TEST_F(CameraEndToEnd, DigestCameraIsIdentifiedAndStreamsWithoutBasicAfterItsFirstChallenge) {
  const std::string address = "127.0.61.10";
  CamSimProcess sim({address + ",codec=jpeg,noaudio,auth=digest"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHost(9);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100")) << StreamStory(sim);
  ASSERT_TRUE(WaitReport("Connected=\"1\""));
  ASSERT_TRUE(WaitVideoAfter(0, 1)) << StreamStory(sim);
  const double firstFrameSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("first_frame_seconds", std::to_string(firstFrameSeconds));
  fprintf(stderr, "digest camera: first frame %.2f s after the configuration\n", firstFrameSeconds);
  ExpectEncodersPictures(sim, address, "jpeg", "mjpeg", 8, 45);

  const std::vector<std::string> http = sim.Matching(" http GET ");
  ASSERT_GE(http.size(), 3u);
  EXPECT_NE(http[0].find("-> 401 auth=basic"), std::string::npos) << http[0];
  EXPECT_NE(http[1].find("-> 200 auth=digest"), std::string::npos) << http[1];
  EXPECT_EQ(sim.Matching("auth=basic").size(), 1u) << "one Basic request, the first";
  EXPECT_EQ(sim.Matching("-> 401").size(), 1u) << "a challenge once, then nc counting on one nonce";
  const std::vector<std::string> rtsp = sim.Matching("rtsp DESCRIBE");
  ASSERT_GE(rtsp.size(), 2u);
  EXPECT_NE(rtsp[0].find("auth=none"), std::string::npos) << rtsp[0];
  EXPECT_NE(rtsp[1].find("auth=digest"), std::string::npos) << rtsp[1];
  EXPECT_TRUE(sim.Matching("rtsp SETUP").size() >= 1 &&
              sim.Matching("rtsp SETUP")[0].find("auth=digest") != std::string::npos);
  for (const HostLogLine& line : host_->Logs()) {
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("response="), std::string::npos) << line.text;
    if (line.text.find("401") != std::string::npos) {
      EXPECT_LT(line.level, 50) << "no failed login: " << line.text;
    }
  }
}

TEST_F(CameraEndToEnd, WrongPasswordIsRefusedWithoutShowingAnyPassword) {
  const std::string address = "127.0.27.24";
  const std::string wrong = "Not-the-pw-93";
  CamSimProcess sim({address + ",codec=jpeg,noaudio"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHost(4);
  ASSERT_TRUE(Configure(address, wrong));
  ASSERT_TRUE(host_->WaitFor([&] { return host_->Logged(address + " ConfigSocket Received HTTP status 401"); }, kWait));
  ASSERT_TRUE(sim.WaitFor("-> 401", 1, 5000));
  EXPECT_EQ(Attribute(host_->LastDeviceList(), "Device", "Name"), "");
  EXPECT_EQ(Attribute(host_->LastDeviceList(), "Device", "Serial"), "");
  EXPECT_TRUE(Media(1, kVideo0).empty());
  EXPECT_TRUE(sim.Matching("rtsp DESCRIBE").empty()) << "no stream for an unidentified camera";
  for (const HostLogLine& line : host_->Logs()) {
    EXPECT_EQ(line.text.find(wrong), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
  }
  for (const std::string& line : sim.Lines()) EXPECT_EQ(line.find(wrong), std::string::npos) << line;
}

// ---- Transports and teardown (addresses 127.0.67.N, plug-in pairs 56700-56859)

// A UDP socket of another program on port, bound as programs do, on every
// local address and without SO_REUSEADDR; -1 when it cannot be had.
int HoldUdpPort(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first pair of the plug-in's range has its RTP port taken, the second
// its RTCP port: both are passed over at once, the SETUP names the third,
// and the stream plays over UDP, the encoder's pictures, without the
// reconnect interval or the TCP fallback.
TEST_F(CameraEndToEnd, PortPairsHeldByAnotherProgramAreSkippedAndTheStreamPlaysOverUdp) {
  const std::string address = "127.0.67.1";
  const int heldRtp = HoldUdpPort(56700);
  const int heldRtcp = HoldUdpPort(56703);
  ASSERT_GE(heldRtp, 0);
  ASSERT_GE(heldRtcp, 0);
  CamSimProcess sim({address + ",codec=jpeg,noaudio"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHostOnPorts(56700);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitReport("Connected=\"1\"")) << StreamStory(sim);
  ASSERT_TRUE(WaitFirstFrame());
  printf("port pairs held: first frame %.2f s after the module's start\n", SecondsToFirstFrame());
  RecordProperty("first_frame_ms", static_cast<int>(SecondsToFirstFrame() * 1000));
  EXPECT_EQ(host_->CountLogged(address + " local RTP port pair 56700-56701 is in use by another program, trying "
                               "the next"),
            1u);
  EXPECT_EQ(host_->CountLogged(address + " local RTP port pair 56702-56703 is in use by another program, trying "
                               "the next"),
            1u);
  // The third pair is the plug-in's now, bound while the stream plays.
  EXPECT_LT(HoldUdpPort(56704), 0);
  EXPECT_LT(HoldUdpPort(56705), 0);
  EXPECT_EQ(host_->CountLogged("could not allocate RTP port"), 0u);
  EXPECT_EQ(host_->CountLogged("interleaved over TCP"), 0u);
  EXPECT_EQ(sim.Matching("rtsp DESCRIBE rtsp://" + address).size(), 1u) << "one session, no reconnect";
  ExpectEncodersPictures(sim, address, "jpeg", "mjpeg", 8, 45);
  close(heldRtp);
  close(heldRtcp);
}

// A camera that takes only interleaved TCP (its mounts answer a UDP SETUP
// with 461): the plug-in, which asks for UDP, asks for TCP at once on the
// same connection, and the encoder's pictures arrive; no warning.
TEST_F(CameraEndToEnd, ATcpOnlyCameraStreamsAfterOne461) {
  const std::string address = "127.0.67.2";
  CamSimProcess sim({address + ",codec=jpeg,noaudio,transport=tcp"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHostOnPorts(56800, 10);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitReport("Connected=\"1\"")) << StreamStory(sim);
  ASSERT_TRUE(WaitFirstFrame());
  printf("TCP-only camera: first frame %.2f s after the module's start\n", SecondsToFirstFrame());
  RecordProperty("first_frame_ms", static_cast<int>(SecondsToFirstFrame() * 1000));
  EXPECT_EQ(host_->CountLogged(address + " RTSP SETUP over UDP answered 461"), 1u) << StreamStory(sim);
  EXPECT_EQ(sim.Matching("rtsp reply 461").size(), 1u) << StreamStory(sim);
  EXPECT_EQ(sim.Matching("rtsp SETUP ").size(), 2u) << StreamStory(sim);
  EXPECT_EQ(sim.Matching("rtsp DESCRIBE ").size(), 1u) << "one connection, no reconnect";
  EXPECT_EQ(host_->CountLogged("refused over both transports"), 0u);
  ExpectEncodersPictures(sim, address, "jpeg", "mjpeg", 8, 45);
}

// While the camera streams, the host removes the device, or the module is
// closed and unloaded: the camera's server logs one TEARDOWN for the session,
// on the open connection, and Shutdown stays quick.
TEST_F(CameraEndToEnd, TheCameraCountsOneTeardownWhenTheDeviceGoesOrTheModuleCloses) {
  struct Case {
    const char* name;
    const char* address;
    int ports;
    bool unload;
  } cases[] = {
      {"device removed", "127.0.67.3", 56820, false},
      {"module unloaded", "127.0.67.4", 56840, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CamSimProcess sim({std::string(c.address) + ",codec=jpeg,noaudio"}, {"--password", kPassword});
    ASSERT_CAMSIM_STARTS(sim);
    StartHostOnPorts(c.ports, 10);
    ASSERT_TRUE(Configure(c.address, kPassword));
    ASSERT_TRUE(WaitReport("Connected=\"1\"")) << StreamStory(sim);
    ASSERT_TRUE(WaitVideoAfter(0, 10)) << StreamStory(sim);
    ASSERT_EQ(sim.Matching("rtsp TEARDOWN ").size(), 0u);
    const auto start = std::chrono::steady_clock::now();
    double shutdownMs = 0;
    if (c.unload) {
      host_->Shutdown();
      shutdownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      EXPECT_TRUE(host_->Violations().empty());
      host_.reset();
    } else {
      ASSERT_TRUE(host_->Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"\"/>"
                               "</Devices></Nexo>"));
    }
    EXPECT_TRUE(sim.WaitFor("rtsp TEARDOWN ", 1, 5000)) << StreamStory(sim);
    const double seenMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(sim.WaitFor("rtsp medium jpeg closed", 1, 5000));
    printf("%s: the camera logged the TEARDOWN %.0f ms after the %s\n", c.name, seenMs,
           c.unload ? "Shutdown began" : "IOCTL");
    if (c.unload) {
      printf("%s: Close and Unload took %.0f ms\n", c.name, shutdownMs);
      EXPECT_LT(shutdownMs, 2000.0) << "Unload waits for TEARDOWN replies within a bound";
    }
    if (host_) {
      host_->Shutdown();
      host_.reset();
    }
    EXPECT_EQ(sim.Matching("rtsp TEARDOWN ").size(), 1u) << "one TEARDOWN, none again as the module goes";
    workdir_.Leave();
  }
}

// ---- The camera's own behaviour (addresses 127.0.62.N, plug-in pairs 56200 and up)

// A camera whose firmware refuses two groups of the connect sequence and the
// time settings (404 for sensor_param, 400 for date_param): each refused
// request is dropped with its warning line, the rest of the queue goes on,
// and the camera is identified, keeps its trigger inputs and alarm output,
// and streams: the encoder's pictures, in order. A setting the host changes
// afterwards reaches the camera and comes back.
TEST_F(CameraEndToEnd, ACameraThatRefusesAGroupIsIdentifiedAndStreams) {
  const std::string address = "127.0.62.1";
  CamSimProcess sim({address + ",codec=jpeg,noaudio,sensors=2,refuse=sensor_param:404+date_param"},
                    {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHostOnPorts(56200);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100"));
  ASSERT_TRUE(WaitReport("Connected=\"1\"")) << StreamStory(sim);
  ASSERT_TRUE(WaitFirstFrame());
  printf("refused group: first frame %.2f s after the module's start\n", SecondsToFirstFrame());
  EXPECT_GE(sim.Matching("API_MODE=sensor_param&effective_time=always (refused group) user=admin -> 404").size(), 1u);
  EXPECT_GE(sim.Matching("API_MODE=date_param&timezone=UTC (refused group) user=admin -> 400").size(), 1u);
  EXPECT_EQ(host_->CountLogged(address + " ConfigSocket Received HTTP status 404 Not Found, expected 200 OK. "
                               "Request dropped: http://" + address + ":80/cgi-bin/adm/param_set.cgi?"
                               "API_MODE=sensor_param&effective_time=always"),
            1u);
  EXPECT_EQ(host_->CountLogged(address + " ConfigSocket Received HTTP status 400 Bad Request, expected 200 OK. "
                               "Request dropped: http://" + address + ":80/cgi-bin/adm/param_set.cgi?"
                               "API_MODE=date_param&timezone=UTC"),
            1u);
  // The request after each refused one went on: the motion schedule and the NTP server.
  EXPECT_EQ(sim.Matching("API_MODE=motion_detection_param&effective_time=always user=admin -> 200").size(), 1u);
  EXPECT_GE(sim.Matching("API_MODE=ntp_param&enable=on").size(), 1u);
  EXPECT_EQ(sim.Matching("API_MODE=get_status&page=all").size(), 1u) << "identified once, never forgotten";
  const std::string list = host_->LastDeviceList();
  EXPECT_EQ(Attribute(list, "Device", "Serial"), "00:0E:53:00:3E:01");
  EXPECT_EQ(Attribute(list, "Trigger", "Inputs"), "2");
  EXPECT_EQ(Attribute(list, "Trigger", "Outputs"), "1");

  ASSERT_TRUE(Change("<Video><Input Number=\"0\" Brightness=\"70\"/></Video>"));
  ASSERT_TRUE(WaitList("Input", "Brightness", "70"));
  EXPECT_EQ(Attribute(host_->LastDeviceList(), "Device", "Name"), "CVN-2100");
  EXPECT_EQ(Reports("Connected=\"0\"").size(), 0u);
  ExpectEncodersPictures(sim, address, "jpeg", "mjpeg", 8, 40);
}

// Numbered sensor lines drive their own trigger inputs, on until off; a
// number the camera does not have is logged once and changes nothing.
TEST_F(CameraEndToEnd, NumberedSensorLinesReportTheirTriggerInputs) {
  const std::string address = "127.0.62.2";
  CamSimProcess sim({address + ",codec=jpeg,noaudio,sensors=3"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHostOnPorts(56240);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100"));
  ASSERT_TRUE(WaitReport("Connected=\"1\""));
  ASSERT_TRUE(WaitFirstFrame());
  printf("sensors: first frame %.2f s after the module's start\n", SecondsToFirstFrame());
  ASSERT_TRUE(host_->WaitFor([&] { return sim.ControlAnswer("clients " + address) == "ok " + address + "=1"; },
                             kWait));
  auto input = [](int number, int alarm) {
    return "<Trigger><Input Number=\"" + std::to_string(number) + "\" Alarm=\"" + std::to_string(alarm) + "\"";
  };
  ASSERT_TRUE(WaitReport(input(1, 0)));  // each input's first state
  ASSERT_EQ(sim.ControlAnswer("sensor " + address + " 2 on"), "ok sent=1");
  ASSERT_TRUE(WaitReport(input(1, 1)));
  ASSERT_EQ(sim.ControlAnswer("sensor " + address + " 3 on"), "ok sent=1");
  ASSERT_TRUE(WaitReport(input(2, 1)));
  ASSERT_EQ(sim.ControlAnswer("event " + address + " event sensor 7 on"), "ok sent=1");
  ASSERT_EQ(sim.ControlAnswer("event " + address + " event sensor 7 off"), "ok sent=1");
  ASSERT_EQ(sim.ControlAnswer("sensor " + address + " 2 off"), "ok sent=1");
  ASSERT_TRUE(WaitReport(input(1, 0), 2));
  EXPECT_EQ(host_->CountLogged(address + " Corvane event sensor 7 is not one of the camera's 3 sensor inputs; ignored"),
            1u);
  EXPECT_EQ(Reports(input(0, 1)).size(), 0u) << "input 0 had no event";
  EXPECT_EQ(Reports(input(2, 1)).size(), 1u);
  EXPECT_EQ(Reports(input(2, 0)).size(), 1u) << "input 2 stays on until its off line";
}

// The host's audio switch survives a restart: the module started again
// reads its settings file, asks the camera for its audio at once and sends
// the audio records without the host saying so again; the file keeps it.
TEST_F(CameraEndToEnd, TheAudioSwitchSurvivesARestart) {
  const std::string address = "127.0.62.3";
  CamSimProcess sim({address + ",codec=jpeg,audio=pcma"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHostOnPorts(56280);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100"));
  ASSERT_TRUE(Change("<Codec><Encoder><AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder></Codec>"));
  ASSERT_TRUE(WaitList("AudioChannel", "Enabled", "1"));
  ASSERT_TRUE(host_->WaitFor([&] { return Media(2, kAudio0).size() >= 10; }, kWait)) << StreamStory(sim);

  RestartHost();
  // The first list, from the file, already has the audio on.
  ASSERT_TRUE(host_->WaitFor([&] { return !host_->LastDeviceList().empty(); }, kWait));
  EXPECT_EQ(Attribute(host_->LastDeviceList(), "AudioChannel", "Enabled"), "1");
  ASSERT_TRUE(WaitFirstFrame()) << StreamStory(sim);
  printf("audio after restart: first frame %.2f s after the module's start\n", SecondsToFirstFrame());
  ASSERT_TRUE(host_->WaitFor([&] { return Media(2, kAudio0).size() >= 50; }, kWait)) << StreamStory(sim);
  EXPECT_EQ(Attribute(host_->LastDeviceList(), "AudioChannel", "Enabled"), "1");
  host_->Shutdown();
  FILE* file = fopen((workdir_.path() + "/CorvanePI.xml").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char text[65536];
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  EXPECT_NE(std::string(text, n).find("<AudioChannel Number=\"0\" Enabled=\"1\""), std::string::npos);
}

// A-law and G.726 at each rate from the camera, through the exports: the
// audio records carry the encoder's bytes (rtppcmapay and rtpg726pay keep
// them as they are), in order, as one run of its output.
struct AudioCodecCase {
  const char* codec;  // the simulator's audio= value
  const char* address;
  int firstRtpPort;
  size_t recordBytes;  // 20 ms of it: a packet, a record
};

void PrintTo(const AudioCodecCase& c, std::ostream* os) { *os << c.codec; }

class CameraAudioCodec : public CameraEndToEnd, public ::testing::WithParamInterface<AudioCodecCase> {};

TEST_P(CameraAudioCodec, AudioRecordsCarryTheEncodersBytes) {
  const AudioCodecCase& c = GetParam();
  const std::string address = c.address;
  CamSimProcess sim({address + ",codec=jpeg,audio=" + c.codec}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHostOnPorts(c.firstRtpPort);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitIdentified("CVN-2100"));
  ASSERT_TRUE(Change("<Codec><Encoder><AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder></Codec>"));
  ASSERT_TRUE(WaitFirstFrame()) << StreamStory(sim);
  constexpr size_t kAudioFrames = 50;
  ASSERT_TRUE(host_->WaitFor([&] { return Media(2, kAudio0).size() >= kAudioFrames; }, kWait)) << StreamStory(sim);
  printf("%s: first frame %.2f s after the module's start, %zu audio records\n", c.codec, SecondsToFirstFrame(),
         Media(2, kAudio0).size());
  ASSERT_TRUE(Change("<Codec><Encoder><Channel Number=\"0\" Enabled=\"0\"/></Encoder></Codec>"));
  ASSERT_TRUE(sim.WaitFor("rtsp medium jpeg closed", 1, 20000)) << StreamStory(sim);
  const std::vector<HostReceived> audio = Media(2, kAudio0);
  ASSERT_GE(audio.size(), kAudioFrames);
  for (const HostReceived& r : audio) {
    EXPECT_EQ(r.format, 0x01000000u);  // media code 0: audio
    EXPECT_EQ(r.frame.size, r.data.size());
    EXPECT_EQ(r.data.size(), c.recordBytes);
  }
  EXPECT_FALSE(sim.Matching(std::string("rtsp medium audio ") + c.codec).empty());
  const std::vector<std::string> tees = sim.TeeFiles(address, "audio");
  ASSERT_FALSE(tees.empty());
  // The records of the session that set up the audio track, which are those
  // of the last medium the camera built.
  std::string why;
  EXPECT_TRUE(AudioIsARunOfTheEncoders(audio, tees.back(), &why)) << why;
  EXPECT_EQ(host_->CountLogged("no audio track in the stream description"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    AudioCodecs, CameraAudioCodec,
    ::testing::Values(AudioCodecCase{"pcma", "127.0.62.4", 56320, 160},
                      AudioCodecCase{"g726-16", "127.0.62.5", 56360, 40},
                      AudioCodecCase{"g726-24", "127.0.62.6", 56400, 60},
                      AudioCodecCase{"g726-32", "127.0.62.7", 56440, 80},
                      AudioCodecCase{"g726-40", "127.0.62.8", 56480, 100}),
    [](const ::testing::TestParamInfo<AudioCodecCase>& info) {
      std::string name = info.param.codec;
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name;
    });


// The host's Close ends the loop with the camera still streaming: before Read
// returns (and Unload, which destroys the session without a pass) each stream
// still playing tells its health as at its close, once. The lines about the
// camera's video name the camera.
TEST_F(CameraEndToEnd, AStreamStillPlayingTellsItsHealthWhenTheHostCloses) {
  const std::string address = "127.0.65.20";
  CamSimProcess sim({address + ",codec=jpeg,noaudio"}, {"--password", kPassword});
  ASSERT_CAMSIM_STARTS(sim);
  StartHost(9);
  ASSERT_TRUE(Configure(address, kPassword));
  ASSERT_TRUE(WaitReport("Connected=\"1\""));
  ASSERT_TRUE(WaitVideoAfter(0, 10)) << StreamStory(sim);
  EXPECT_TRUE(host_->Logged(address + " Corvane receiving video")) << StreamStory(sim);
  const std::string prefix = address + " stream 0x290100 video health at close: packets ";
  EXPECT_EQ(host_->CountLogged(prefix), 0u);
  host_->Close();
  host_->JoinRead();
  ASSERT_EQ(host_->CountLogged(prefix), 1u) << StreamStory(sim);
  for (const HostLogLine& line : host_->Logs())
    if (line.text.find(prefix) == 0) {
      EXPECT_NE(line.text.find(", last error none"), std::string::npos) << line.text;
    }
  // A second Read after Close runs no pass and says nothing again.
  host_->Read();
  host_->Unload();
  EXPECT_EQ(host_->CountLogged(prefix), 1u);
}

}  // namespace
