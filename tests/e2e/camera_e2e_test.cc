// The camera end to end: the plug-in module loaded by the reference host as
// the recording server loads it (dlopen, Load, Open, Read, IOCTL), the camera
// simulator on its own 127.0.27.N address. Identification from the status
// document, JPEG and MPEG-4 pictures compared with the simulator's encoder
// output, audio, host settings turned into the camera's queries and read
// back, motion, sensor and alarm output, and a refused login. (The camera
// that vanishes, and motion's hold time, are in camera_reconnect_test: they
// need the plug-in's clock.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
  void StartHost(int portBlock) {
    setenv("CORVANE_FIRST_RTP_PORT", std::to_string(48000 + 100 * portBlock).c_str(), 1);
    setenv("CORVANE_RTP_PORT_COUNT", "40", 1);
    char pattern[] = "/tmp/corvane-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    workdir_ = pattern;
    ASSERT_EQ(getcwd(savedCwd_, sizeof savedCwd_), savedCwd_);
    ASSERT_EQ(chdir(workdir_.c_str()), 0);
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
    if (host_) {
      host_->Shutdown();
      EXPECT_TRUE(host_->Violations().empty()) << host_->Violations().front();
      host_.reset();
    }
    if (savedCwd_[0] != '\0' && chdir(savedCwd_) != 0) ADD_FAILURE() << "cannot go back to " << savedCwd_;
    if (!workdir_.empty() && system(("rm -rf '" + workdir_ + "'").c_str()) != 0) ADD_FAILURE();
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
    const std::string path = workdir_ + "/" + name;
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return std::string();
    for (const HostReceived& r : frames)
      if (!r.data.empty() && fwrite(r.data.data(), 1, r.data.size(), file) != r.data.size()) ADD_FAILURE();
    fclose(file);
    return path;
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
    for (const HostLogLine& line : host_->Logs())
      if (line.text.find("ConfigSocket") == std::string::npos) text += "\n" + line.text;
    return text;
  }

  std::unique_ptr<ReferenceHost> host_;
  std::string workdir_;
  char savedCwd_[4096] = {0};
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
