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

TEST_F(CorvaneInputTest, VideoFramesCarryTheEventChannelsMotionAndSensorState) {
  device_.SetTriggerInputCount(1);
  CorvaneInput input(&device_, 0);
  const int64_t t = kNowMs + 2250;  // 1798545602 s, 250 ms

  // The flags are set by hand, so no event connection or login is needed here.
  input.eventSocket.motion = true;
  input.eventSocket.sensor = true;
  input.OnVideoFrame(Frame(FrameType::IFrame, CodecType::JPEG, t));
  // Repeats the sensor state of the frame before it, so it must add no trigger report.
  input.OnVideoFrame(Frame(FrameType::IFrame, CodecType::JPEG, t + 40));
  input.eventSocket.motion = false;
  input.eventSocket.sensor = false;
  input.OnVideoFrame(Frame(FrameType::IFrame, CodecType::JPEG, t + 80));

  std::vector<CapturedRecord> video = host_.OfKind(kRecordVideo);
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0].raw.u.media.flags & kFrameFlagMotion, kFrameFlagMotion);
  EXPECT_EQ(video[1].raw.u.media.flags & kFrameFlagMotion, kFrameFlagMotion);
  EXPECT_EQ(video[2].raw.u.media.flags & kFrameFlagMotion, 0);
  // For the same device the audio test expects 0x00290310, so the sources of video input 0 and
  // audio input 0 differ just in the 0x10 bit.
  EXPECT_EQ(video[0].raw.source, 0x00290300u);

  // The sensor's changes go to trigger input 0 with the times of the frames
  // during which they happened, once each.
  std::vector<std::string> triggers;
  // Reports without a Trigger element are passed over, so others do not disturb the count.
  for (const CapturedRecord& r : host_.OfKind(kRecordReport))
    if (r.text().find("<Trigger>") != std::string::npos) triggers.push_back(r.text());
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_NE(triggers[0].find("<Input Number=\"0\" Alarm=\"1\" Time=\"1798545602\" Milliseconds=\"250\""),
            std::string::npos)
      << triggers[0];
  // The sensor drops with the third frame, at t + 80: 250 ms + 80 ms = 330 ms within the same
  // second.
  EXPECT_NE(triggers[1].find("<Input Number=\"0\" Alarm=\"0\" Time=\"1798545602\" Milliseconds=\"330\""),
            std::string::npos)
      << triggers[1];
  EXPECT_EQ(device_.GetTriggerInput(0)->lastState, 0);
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
