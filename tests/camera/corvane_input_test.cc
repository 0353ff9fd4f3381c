// The camera's video input: the stream it asks for, where its frames, audio
// and sensor state go, and the event channel that runs only beside an open
// stream with the device's address and login.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/corvane_input.h"
#include "device/audio_base.h"
#include "device/trigger_input.h"
#include "net/fd_sets.h"
#include "plugin/host_interface.h"
#include "stream/depacketizer.h"
#include "support/host_capture.h"
#include "support/test_device.h"
#include "net/loopback_peer.h"

namespace {

// 2026-12-29 12:00:00 UTC on the date-time scale.
constexpr int64_t kNowMs = kUnixEpochMs + 1798545600000LL;
// Kept at namespace scope because Frame() hands out its address, so the bytes outlive each
// descriptor that points at them.
const uint8_t kBytes[] = {0xFF, 0xD8, 0xFF, 0xD9};

// Builds a frame with the same four bytes whatever the type and codec, so the tests check routing
// and metadata rather than decoding. Fields not set here keep the descriptor's defaults.
FrameDescriptor Frame(FrameType type, CodecType codec, int64_t time) {
  FrameDescriptor frame;
  frame.data = kBytes;
  frame.size = sizeof kBytes;
  frame.frameType = type;
  frame.codec = codec;
  frame.time = time;
  return frame;
}

class CorvaneInputTest : public ::testing::Test {
 protected:
  CorvaneInputTest() : clock_(kNowMs), device_(3) {}

  // Declared first, so the clock is already frozen at kNowMs when the host capture and the device
  // are constructed, and it is destroyed after them.
  loopback::FrozenClockAndPace clock_;
  HostCapture host_;
  TestDevice device_;
};

TEST_F(CorvaneInputTest, StartsAsTheCameraInputWithTheFactoryLoginOnItsEventChannel) {
  CorvaneInput input(&device_, 0);
  EXPECT_EQ(input.name, "Corvane");
  EXPECT_EQ(input.minStandard, 0);
  EXPECT_EQ(input.maxStandard, 4);
  EXPECT_EQ(input.maxResolution.width, 640u);
  EXPECT_EQ(input.maxResolution.height, 480u);
  EXPECT_EQ(input.motionMode, kMotionModeWindows);
  EXPECT_FALSE(input.motionIncludeOnly);
  EXPECT_EQ(input.maxMotionWindows, 8u);
  EXPECT_EQ(input.eventSocket.port, CorvaneEventSocket::kEventPort);
  // Compared with the plugin's own defaults instead of literals. This is the login before Open;
  // once the stream opens, the event channel is expected to hold the device's login instead.
  EXPECT_EQ(input.eventSocket.user, GetPluginInstance()->GetDefaultUsername());
  EXPECT_EQ(input.eventSocket.password, GetPluginInstance()->GetDefaultPassword());
  EXPECT_FALSE(input.eventSocket.IsOpen());
}

// The path depends on the standard alone and the audio codec on the audio input alone: standards 0
// and 4 each keep their path whether or not audio is on.
TEST_F(CorvaneInputTest, ConnectionInfoByStandardAndAudioInput) {
  // A disabled audio input is kept apart from a missing one, yet both must yield
  // CodecType::Unknown.
  enum Audio { kNoAudioInput, kAudioOff, kAudioOn };
  struct Case {
    int32_t standard;
    Audio audio;
    const char* path;
    CodecType audioCodec;
  } cases[] = {
      {0, kNoAudioInput, "/jpeg/media.asp", CodecType::Unknown},
      {4, kNoAudioInput, "/mpeg4/media.asp", CodecType::Unknown},
      {4, kAudioOff, "/mpeg4/media.asp", CodecType::Unknown},
      {4, kAudioOn, "/mpeg4/media.asp", CodecType::AnyAudio},
      {0, kAudioOn, "/jpeg/media.asp", CodecType::AnyAudio},
      {5, kAudioOn, "", CodecType::AnyAudio},  // no path for a standard the camera does not stream
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.standard) + "/" + std::to_string(c.audio));
    // A fresh device per case keeps audio settings from carrying over. Device 7 and input 2 differ
    // from each other and from the fixture's 3 and 0, so swapped or fixed ids would show up in the
    // last two checks.
    TestDevice device(7);
    device.SetAudioInputCount(c.audio == kNoAudioInput ? 0 : 1);
    // With an input count of 0 there is no input 0 to switch, so the call is skipped.
    if (c.audio != kNoAudioInput) device.GetAudioInput(0)->SetEnabled(c.audio == kAudioOn);
    CorvaneInput input(&device, 2);
    input.standard = c.standard;
    RTSPConnectionInfo info = input.ConnectionInfo();
    // The standard's number is also the codec's number, even for 5, which has no path.
    EXPECT_EQ(static_cast<int32_t>(info.videoCodec), c.standard);
    EXPECT_EQ(info.streamPath, c.path);
    EXPECT_EQ(info.audioCodec, c.audioCodec);
    EXPECT_FALSE(info.useTCP);
    EXPECT_TRUE(info.useRTCP);
    EXPECT_EQ(info.deviceId, 7u);
    EXPECT_EQ(info.inputId, 2u);
  }
}

TEST_F(CorvaneInputTest, VideoFramesCarryTheEventChannelsMotionState) {
  device_.SetTriggerInputCount(1);
  CorvaneInput input(&device_, 0);
  const int64_t t = kNowMs + 2250;

  input.eventSocket.motion = true;
  input.eventSocket.sensor = true;
  input.OnVideoFrame(Frame(FrameType::IFrame, CodecType::JPEG, t));
  input.OnVideoFrame(Frame(FrameType::IFrame, CodecType::JPEG, t + 40));
  input.eventSocket.motion = false;
  input.OnVideoFrame(Frame(FrameType::IFrame, CodecType::JPEG, t + 80));

  std::vector<CapturedRecord> video = host_.OfKind(kRecordVideo);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0].raw.u.media.flags & kFrameFlagMotion, kFrameFlagMotion);
  EXPECT_EQ(video[1].raw.u.media.flags & kFrameFlagMotion, kFrameFlagMotion);
  EXPECT_EQ(video[2].raw.u.media.flags & kFrameFlagMotion, 0);
  EXPECT_EQ(video[0].raw.source, 0x00290300u);
  // Sensors are reported as their lines arrive, not at frames.
  for (const CapturedRecord& r : host_.OfKind(kRecordReport))
    EXPECT_EQ(r.text().find("<Trigger>"), std::string::npos) << r.text();
}

// Each numbered sensor line drives its own trigger input, reported when the
// line arrives with no video frame at all: "on" until "off", a line without
// a state held for five seconds, a number the camera does not have logged
// once and ignored.
TEST_F(CorvaneInputTest, SensorLinesDriveTheirTriggerInputsWithoutFrames) {
  device_.SetTriggerInputCount(3);
  CorvaneInput input(&device_, 0);
  CorvaneEventSocket& events = input.eventSocket;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  events.fd = pair[0];  // open, as once the camera's login went through
  events.loginState = LoggedIn;
  events.sensorCount = device_.GetTriggerInputCount();
  auto say = [&](const std::string& line) {
    std::string wire = line + "\n";
    for (char& c : wire) c = static_cast<char>(EventWireByte(static_cast<uint8_t>(c)));
    std::vector<uint8_t> bytes(wire.begin(), wire.end());
    uint64_t held = bytes.size();
    ASSERT_TRUE(events.ProcessReceived(bytes.data(), held, Clock::NowMs()));
  };
  auto pass = [&] {
    FdSet r, w, e;
    events.FillSets(&r, &w, &e);  // the hold of a line without a state ends here
    input.ReportSensors();
  };
  size_t seen = 0;
  auto triggers = [&] {  // the trigger reports since the last call
    std::vector<std::string> out;
    const std::vector<CapturedRecord> reports = host_.OfKind(kRecordReport);
    for (size_t i = seen; i < reports.size(); ++i) {
      const std::string text = reports[i].text();
      const size_t at = text.find("<Input Number=\"");
      if (at != std::string::npos) out.push_back(text.substr(at + 15, text.find(" Time=", at) - at - 15));
    }
    seen = reports.size();
    return out;
  };
  using Reports = std::vector<std::string>;
  pass();
  // The first state of each input is reported once.
  EXPECT_EQ(triggers(), (Reports{"0\" Alarm=\"0\"", "1\" Alarm=\"0\"", "2\" Alarm=\"0\""}));
  const struct Step {
    const char* line;
    int64_t advanceMs;  // before the pass
    Reports reports;
  } steps[] = {
      {"event sensor 2 on", 0, {"1\" Alarm=\"1\""}},
      {"event sensor 2 on", 0, {}},
      {"event sensor 3", 0, {"2\" Alarm=\"1\""}},
      {"event sensor 9 on", 0, {}},
      {"event sensor 0 on", 0, {}},
      {"event sensor x off", 0, {}},
      {"event sensor 2 off", 4000, {"1\" Alarm=\"0\""}},
      {"", 1000, {"2\" Alarm=\"0\""}},  // five seconds after "event sensor 3"
      {"event sensor 1 on", 60000, {"0\" Alarm=\"1\""}},
      {"", 60000, {}},  // "on" holds until "off"
      {"event sensor 1 off", 0, {"0\" Alarm=\"0\""}},
      {"event sensor", 0, {"0\" Alarm=\"1\""}},  // no number: the first input, held
      {"", 5000, {"0\" Alarm=\"0\""}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    if (*step.line != '\0') say(step.line);
    Clock::Advance(step.advanceMs);
    pass();
    EXPECT_EQ(triggers(), step.reports);
  }
  EXPECT_TRUE(host_.OfKind(kRecordVideo).empty());
  EXPECT_EQ(host_.CountLogged("Corvane event sensor 9 is not one of the camera's 3 sensor inputs; ignored"), 1u);
  EXPECT_EQ(host_.Logs(kLogWarning).size(), 1u) << "logged once";
  close(pair[1]);
}

TEST_F(CorvaneInputTest, AudioFramesGoToAudioInputZero) {
  device_.SetAudioInputCount(1);
  CorvaneInput input(&device_, 0);
  input.OnAudioFrame(Frame(FrameType::Audio, CodecType::G711U, kNowMs + 2250));
  std::vector<CapturedRecord> audio = host_.OfKind(kRecordAudio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].raw.source, 0x00290310u);  // device 3, audio input 0
  // The payload must reach the host byte for byte.
  EXPECT_EQ(audio[0].payload, std::vector<uint8_t>(kBytes, kBytes + sizeof kBytes));
  EXPECT_TRUE(host_.OfKind(kRecordVideo).empty());
}

// A listener on a fixed port of a test address.
class FixedListener {
 public:
  FixedListener(const char* ip, uint16_t port) : fd_(loopback::BoundSocket(SOCK_STREAM, ip, port)) {
    // A backlog lets the system complete a client's connect before Accept is called, so Open can
    // run first in the same thread. A failed bind leaves fd_ negative, which ok() reports.
    if (fd_ >= 0) listen(fd_, 4);
  }
  ~FixedListener() {
    // Accepted connections stay open until here, so the client sees no hang-up from this end
    // during the test.
    for (int fd : clients_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Accept(int timeoutMs = 2000) {
    // Waiting with a limit turns a connection that never comes into a false result instead of a
    // blocked accept.
    if (!loopback::WaitReadable(fd_, timeoutMs)) return false;
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    clients_.push_back(client);
    return true;
  }

 private:
  int fd_;
  std::vector<int> clients_;
};

TEST_F(CorvaneInputTest, EventChannelRunsWithTheDevicesLoginOnlyBesideAnOpenStream) {
  const char* const kCamera = "127.0.27.1";
  FixedListener rtsp(kCamera, 554);
  FixedListener events(kCamera, CorvaneEventSocket::kEventPort);
  // Stops the test if either port cannot be bound, for example where 554, being below 1024, needs
  // a privilege the process lacks.
  ASSERT_TRUE(rtsp.ok() && events.ok());
  device_.host = kCamera;
  device_.username = "operator";
  device_.password = "pw-for-events";
  CorvaneInput input(&device_, 0);

  EXPECT_FALSE(input.IsStreamOpen());
  EXPECT_FALSE(input.eventSocket.IsOpen());

  input.Open();
  ASSERT_TRUE(input.IsStreamOpen());
  EXPECT_EQ(input.host, kCamera);
  EXPECT_EQ(input.eventSocket.host, kCamera);
  EXPECT_EQ(input.eventSocket.user, "operator");
  EXPECT_EQ(input.eventSocket.password, "pw-for-events");
  ASSERT_TRUE(input.eventSocket.IsOpen());
  EXPECT_TRUE(rtsp.Accept());
  EXPECT_TRUE(events.Accept());

  // While the stream is open both connections are in the sets.
  FdSet readSet, writeSet, exceptSet;
  int maxFd = input.FillSets(&readSet, &writeSet, &exceptSet);
  const int eventFd = input.eventSocket.fd;
  // select() takes the highest descriptor plus one, so the returned maximum must cover both
  // sockets or one would go unwatched.
  EXPECT_GE(maxFd, std::max(eventFd, input.RTSPSocket::fd));
  // Either set will do: a socket still connecting is waited on for writing, an established one for
  // reading.
  EXPECT_TRUE(readSet.IsSet(eventFd) || writeSet.IsSet(eventFd));
  EXPECT_TRUE(readSet.IsSet(input.RTSPSocket::fd) || writeSet.IsSet(input.RTSPSocket::fd));

  // The stream's close takes the event channel with it.
  input.Close();
  EXPECT_FALSE(input.IsStreamOpen());
  EXPECT_FALSE(input.eventSocket.IsOpen());
}

TEST_F(CorvaneInputTest, NoEventChannelWithoutAStream) {
  // A device without an address: the session cannot even start connecting.
  device_.host = "";
  CorvaneInput input(&device_, 0);
  input.Open();
  ASSERT_FALSE(input.IsStreamOpen());
  EXPECT_FALSE(input.eventSocket.IsOpen());
  // IsOpen() alone would miss a channel opened and closed again within Open(); the missing log
  // line rules that out.
  EXPECT_FALSE(host_.Logged("Corvane event msg socket open"));
}

}  // namespace
