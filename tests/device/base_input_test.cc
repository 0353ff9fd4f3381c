// The video input core: conversions between camera and host ranges, the
// choices it offers, frames and reports as the host receives them, the
// input's elements byte for byte, and what each host setting asks of the
// device.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "device/audio_base.h"
#include "device/base_input.h"
#include "device/motion_window.h"
#include "device/scaled_setting.h"
#include "device/trigger_input.h"
#include "ptypes/clock.h"
#include "stream/depacketizer.h"
#include "support/host_capture.h"
#include "support/test_device.h"

namespace {

using Strings = std::vector<std::string>;

// 2026-12-29 12:00:00 UTC on the date-time scale.
constexpr int64_t kNowMs = kUnixEpochMs + 1798545600000LL;
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();

std::string Print(const TiXmlElement& element) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  element.Accept(&printer);
  return printer.Str();
}

// The root of a parsed fragment, kept alive by `document` (which is emptied
// first: TinyXML's Parse adds to what the document holds).
TiXmlElement* Parse(TiXmlDocument* document, const std::string& text) {
  document->Clear();
  document->Parse(text.c_str());
  return document->FirstChildElement();
}

SettingRange Range(int32_t min, int32_t max, int32_t step) {
  SettingRange r;
  r.min = min;
  r.max = max;
  r.step = step;
  return r;
}

// ---- Snap, ToCamera, FromCamera ----------------------------------------------

TEST(ScaledSetting, SnapLimitsToTheRangeThenLowersToAStep) {
  struct Case {
    SettingRange range;
    int64_t value;
    int32_t expected;
  } const cases[] = {
      {Range(1, 100, 1), 0, 1},
      {Range(1, 100, 1), 150, 100},
      {Range(1, 100, 1), 50, 50},
      {Range(0, 10000, 1000), 1500, 1000},
      {Range(0, 10000, 1000), 9999, 9000},
      {Range(0, 10000, 1000), 10000, 10000},
      {Range(0, 10000, 1000), -1, 0},
      {Range(3, 10, 4), 10, 7},  // steps from min: 3, 7
      {Range(-20, 20, 0), 7, 7},
      {Range(-20, 20, 0), -21, -20},
      {Range(1, 100, 1), std::numeric_limits<int64_t>::max(), 100},
      {Range(1, 100, 1), std::numeric_limits<int64_t>::min(), 1},
      {Range(kMin32, kMax32, 7), kMax32, kMax32 - static_cast<int32_t>((int64_t{kMax32} - kMin32) % 7)},
      {Range(10, 5, 1), 7, 10},  // a range upside down offers only its min
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.range.min) + ".." + std::to_string(c.range.max) + " step " +
                 std::to_string(c.range.step) + " value " + std::to_string(c.value));
    EXPECT_EQ(Snap(c.range, c.value), c.expected);
  }
}

TEST(ScaledSetting, FromCameraScalesTheCameraRangeOntoTheHostRange) {
  struct Case {
    int32_t min, max, step, cameraValue;
    int32_t hostMin, hostMax;
    bool inverted;
    int32_t storedCamera, host;
  } const cases[] = {
      {-20, 20, 1, 0, 1, 100, false, 0, 51},
      {-20, 20, 1, -20, 1, 100, false, -20, 1},
      {-20, 20, 1, 20, 1, 100, false, 20, 100},
      {0, 5, 1, 3, 1, 100, false, 3, 60},  // 99 * 3 / 5 + 1 = 60.4
      // JPEG quality factor onto the host's 1 to 10: 5.5 rounds half up.
      {1, 99, 1, 99, 1, 10, false, 99, 10},
      {1, 99, 1, 1, 1, 10, false, 1, 1},
      {1, 99, 1, 50, 1, 10, false, 50, 6},
      // Values beyond the camera's range are bounded before they are scaled.
      {-20, 20, 1, 999999, 1, 100, false, 20, 100},
      {-20, 20, 1, kMin32, 1, 100, false, -20, 1},
      {kMin32, kMax32, 1, kMax32, 1, 100, false, kMax32, 100},
      // A one-value camera range has nothing to divide by.
      {5, 5, 1, 5, 1, 100, false, 5, 1},
      {-20, 20, 1, -20, 1, 100, true, 20, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max) + " camera " + std::to_string(c.cameraValue));
    ScaledSetting s = HostScaledSetting(c.hostMin, c.hostMax, 1, -1);
    s.inverted = c.inverted;
    EXPECT_EQ(FromCamera(&s, c.cameraValue, c.min, c.max, c.step), c.host);
    EXPECT_EQ(s.host.value, c.host);
    EXPECT_EQ(s.camera.value, c.storedCamera);
    EXPECT_EQ(s.camera.min, c.min);
    EXPECT_EQ(s.camera.max, c.max);
    EXPECT_EQ(s.camera.step, c.step);
  }
}

TEST(ScaledSetting, ToCameraConvertsAHostValueAndLeavesTheHostSide) {
  struct Case {
    int32_t cameraMin, cameraMax, cameraStep;
    int32_t hostMin, hostMax;
    bool inverted;
    int32_t hostValue, camera;
  } const cases[] = {
      {-20, 20, 1, 1, 100, false, 100, 20},
      {-20, 20, 1, 1, 100, false, 50, 0},  // -0.2 rounds to 0
      {-20, 20, 1, 1, 100, false, 1, -20},
      {1, 99, 1, 1, 10, false, 6, 55},  // 98 * 5 / 9 + 1 = 55.4
      {-20, 20, 5, 1, 100, false, 40, -5},  // -4.24 rounds to -4, lowered to the step
      // Host values beyond the host's range are bounded first.
      {-20, 20, 1, 1, 100, false, 1000, 20},
      {-20, 20, 1, 1, 100, false, kMin32, -20},
      {-20, 20, 1, 1, 100, false, -1, -20},
      // The widest camera range: the scaled value lies just past 32 bits.
      {kMin32, kMax32, 0, 1, 100, false, 100, kMax32},
      {kMin32, kMax32, 0, 1, 100, false, 1, kMin32},
      // A one-value host range.
      {-20, 20, 1, 7, 7, false, 7, -20},
      {-20, 20, 1, 1, 100, true, 100, -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("host " + std::to_string(c.hostValue) + " onto " + std::to_string(c.cameraMin) + ".." +
                 std::to_string(c.cameraMax));
    ScaledSetting s = HostScaledSetting(c.hostMin, c.hostMax, 1, 42);
    s.inverted = c.inverted;
    s.camera = Range(c.cameraMin, c.cameraMax, c.cameraStep);
    EXPECT_EQ(ToCamera(&s, c.hostValue), c.camera);
    EXPECT_EQ(s.camera.value, c.camera);
    EXPECT_EQ(s.host.value, 42);
  }
}

// ---- Choices offered -------------------------------------------------------

class InputTest : public ::testing::Test {
 protected:
  InputTest() : device_(3) {
    Clock::Freeze(kNowMs);
    device_.host = "127.0.65.9";
    device_.SetVideoInputCount(1);
    input_ = device_.Input(0);
    input_->standIns = false;
  }
  ~InputTest() override { Clock::Thaw(); }

  // A camera input as the camera's status leaves it: MPEG-4 at VGA, 30 fps.
  void LikeACamera() {
    input_->minStandard = 0;
    input_->maxStandard = 4;
    input_->standard = 4;
    const double rates[] = {30, 15, 10, 5, 3, 2, 1};
    input_->AddFramerateOptions(rates, 7);
    input_->framerate = 30;
    input_->SetResolution(640, 480);
    input_->AddResolutionOption(640, 480, "VGA");
    input_->AddResolutionOption(320, 240, "QVGA");
    input_->quality.host.value = 5;
    FromCamera(&input_->brightness, 0, -20, 20, 1);  // host 51
    input_->SetMotionWindowMode(false, 8);
  }

  std::string CodecElement() {
    TiXmlElement codec("Codec");
    input_->WriteCodecCapabilities(&codec);
    return Print(codec);
  }
  std::string InputElement() {
    TiXmlElement video("Video");
    input_->WriteInputElement(&video);
    return Print(*video.FirstChildElement());
  }
  std::string ChannelElement() {
    TiXmlElement encoder("Encoder");
    input_->WriteChannelElement(&encoder);
    return Print(*encoder.FirstChildElement());
  }

  HostCapture host_;
  TestDevice device_;
  TestInput* input_ = nullptr;
};

TEST_F(InputTest, FrameRatesAreRoundedUpAndOnlyEverAdded) {
  const double at25[] = {25, 12.5, 10, 5, 3, 2, 1};
  input_->AddFramerateOptions(at25, 7);
  EXPECT_NE(CodecElement().find("<Framerate Steps=\"1,2,3,5,10,13,25\" />"), std::string::npos);
  // A camera that changes from 25 to 30 frames per second offers both lists.
  const double at30[] = {30, 15, 10, 5, 3, 2, 1};
  input_->AddFramerateOptions(at30, 7);
  EXPECT_NE(CodecElement().find("<Framerate Steps=\"1,2,3,5,10,13,15,25,30\" />"), std::string::npos);
  // Nothing that is not a frame rate becomes one.
  const double bad[] = {std::nan(""), -5, 0, 1e300, INFINITY};
  input_->AddFramerateOptions(bad, 5);
  EXPECT_NE(CodecElement().find("<Framerate Steps=\"1,2,3,5,10,13,15,25,30\" />"), std::string::npos);
}

TEST_F(InputTest, MotionWindowsKeepTheirRoomAndIncludeOnlyMakesIncludeWindows) {
  EXPECT_EQ(input_->motionMode, kMotionModeNone);
  input_->SetMotionWindowMode(true, 2);
  EXPECT_EQ(input_->motionMode, kMotionModeWindows);
  MotionWindow exclude;
  exclude.left = 7;
  for (int i = 0; i < 3; ++i) input_->AddMotionWindow(exclude);
  ASSERT_EQ(input_->motionWindows.size(), 2u);  // the third has no room
  EXPECT_TRUE(input_->motionWindows[0].include);
  EXPECT_EQ(input_->motionWindows[1].left, 7u);
  input_->ClearMotionWindows();
  EXPECT_TRUE(input_->motionWindows.empty());
  input_->SetMotionWindowMode(false, 8);
  input_->AddMotionWindow(exclude);
  EXPECT_FALSE(input_->motionWindows[0].include);
  input_->SetMotionWindowMode(false, 8);
  EXPECT_TRUE(input_->motionWindows.empty());
}

// ---- Frames and reports ----------------------------------------------------

const uint8_t kBytes[] = {0x00, 0x00, 0x01, 0xB6, 0x10};
const int64_t kFrameTime = kNowMs + 2250;  // 1798545602 s, 250 ms
const char kConnected[] =
    "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Codec><Encoder Number=\"0\"><Channel "
    "Number=\"0\" Connected=\"1\" Time=\"1798545602\" Milliseconds=\"250\" /></Encoder></Codec></Device>"
    "</Devices></Nexo>";

void Send(BaseInput* input, FrameType type, bool motion = false, int64_t time = kFrameTime) {
  input->SendFrame(kBytes, sizeof kBytes, 32, time, type, motion);
}

// "R:<document>" for a report, "V<type>/<flags>" for a frame record.
Strings Sequence(const HostCapture& host) {
  Strings out;
  for (const CapturedRecord& r : host.Records()) {
    if (r.kind() == kRecordReport) out.push_back("R:" + r.text());
    if (r.kind() == kRecordVideo)
      out.push_back("V" + std::to_string(r.raw.u.media.frameType) + "/" + std::to_string(r.raw.u.media.flags));
  }
  return out;
}

TEST_F(InputTest, PredictedFramesBeforeTheFirstKeyFrameAreDroppedAndLogged) {
  for (int i = 0; i < 3; ++i) Send(input_, FrameType::PFrame);
  EXPECT_TRUE(Sequence(host_).empty());
  EXPECT_EQ(host_.Logs(kLogNotice),
            Strings(3, "127.0.65.9 Video Input 1 discarding predicted frame before reference frame"));
  EXPECT_FALSE(input_->IsReceiving());

  host_.Clear();
  Send(input_, FrameType::IFrame);
  EXPECT_TRUE(input_->IsReceiving());
  EXPECT_EQ(Sequence(host_), (Strings{std::string("R:") + kConnected, "V1/0"}));
  EXPECT_EQ(host_.Logs(kLogNotice), Strings{"127.0.65.9 Video Input 1 receiving video"});

  // Once receiving, predicted frames pass and nothing more is reported.
  host_.Clear();
  Send(input_, FrameType::PFrame);
  Send(input_, FrameType::BFrame);
  EXPECT_EQ(Sequence(host_), (Strings{"V2/0", "V3/0"}));
  EXPECT_TRUE(host_.Logs().empty());
}

TEST_F(InputTest, LostVideoReportsOnceAndTheNextStreamWaitsForAKeyFrameAgain) {
  input_->LostVideo();  // never receiving: nothing to report
  EXPECT_TRUE(host_.Records().empty());

  Send(input_, FrameType::IFrame);
  Clock::Advance(60500);
  host_.Clear();
  input_->LostVideo();
  input_->LostVideo();
  EXPECT_FALSE(input_->IsReceiving());
  // The current time in whole seconds, milliseconds 0.
  EXPECT_EQ(Sequence(host_), (Strings{"R:<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Codec>"
                                      "<Encoder Number=\"0\"><Channel Number=\"0\" Connected=\"0\" "
                                      "Time=\"1798545660\" Milliseconds=\"0\" /></Encoder></Codec></Device>"
                                      "</Devices></Nexo>"}));

  host_.Clear();
  Send(input_, FrameType::PFrame);
  EXPECT_TRUE(Sequence(host_).empty());
  EXPECT_EQ(host_.CountLogged("discarding predicted frame before reference frame"), 1u);
  Send(input_, FrameType::IFrame);
  EXPECT_EQ(Sequence(host_), (Strings{std::string("R:") + kConnected, "V1/0"}));
}

TEST_F(InputTest, EachMotionChangeIsReportedOnceAndEveryMotionFrameCarries0x80) {
  Send(input_, FrameType::IFrame, true);
  Send(input_, FrameType::PFrame, true, kFrameTime + 40);
  Send(input_, FrameType::PFrame, false, kFrameTime + 80);
  const std::string motionOn =
      "R:<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Video><Input Number=\"0\" Motion=\"1\" "
      "Time=\"1798545602\" Milliseconds=\"250\" Context=\"0\" /></Video></Device></Devices></Nexo>";
  const std::string motionOff =
      "R:<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Video><Input Number=\"0\" Motion=\"0\" "
      "Time=\"1798545602\" Milliseconds=\"330\" Context=\"0\" /></Video></Device></Devices></Nexo>";
  EXPECT_EQ(Sequence(host_),
            (Strings{std::string("R:") + kConnected, motionOn, "V1/128", "V2/128", motionOff, "V2/0"}));
  EXPECT_FALSE(input_->GetMotion());
}

TEST_F(InputTest, ARecordingRequestMarksFramesWith0x40) {
  Send(input_, FrameType::IFrame);
  // An alarm request alone is not a recording request.
  input_->ptz.alarmRequests.Set(1, true, kNowMs, 5);
  Send(input_, FrameType::PFrame);
  input_->ptz.recordingRequests.Set(2, true, kNowMs, -1);
  Send(input_, FrameType::PFrame);
  Send(input_, FrameType::PFrame, true);
  input_->ptz.recordingRequests.Set(2, false, kNowMs + 1, -1);
  input_->ptz.recordingRequests.Expire(kNowMs + 1);
  Send(input_, FrameType::PFrame, true);
  Strings frames;
  for (const std::string& s : Sequence(host_))
    if (s[0] == 'V') frames.push_back(s);
  EXPECT_EQ(frames, (Strings{"V1/0", "V2/0", "V2/64", "V2/192", "V2/128"}));
}

TEST_F(InputTest, DeliverFrameSendsTheDescriptorWithItsCodecsMediaCode) {
  struct Case {
    CodecType codec;
    uint32_t mediaCode;
  } const cases[] = {
      {CodecType::JPEG, 8},  {CodecType::MPEG4, 32}, {CodecType::H264, 64},
      {CodecType::H263, 0},  {CodecType::G711U, 0},  {CodecType::Unknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    host_.Clear();
    FrameDescriptor frame;
    frame.data = kBytes;
    frame.size = sizeof kBytes;
    frame.frameType = FrameType::IFrame;
    frame.codec = c.codec;
    frame.time = kFrameTime;
    input_->DeliverFrame(frame, false);
    std::vector<CapturedRecord> video = host_.OfKind(kRecordVideo);
    ASSERT_EQ(video.size(), 1u);
    const HostRecord& r = video[0].raw;
    EXPECT_EQ(r.format, kFormatMedia | c.mediaCode);
    EXPECT_EQ(r.source, 0x00290300u);
    EXPECT_EQ(r.u.media.seconds, 1798545602u);
    EXPECT_EQ(r.u.media.milliseconds, 250u);
    EXPECT_EQ(r.u.media.frameType, 1u);
    EXPECT_EQ(r.u.media.extraLength, 0u);
    EXPECT_EQ(video[0].payload, std::vector<uint8_t>(kBytes, kBytes + sizeof kBytes));
  }
}

TEST_F(InputTest, AFrameWithoutAUsableTimeTakesTheCurrentTime) {
  for (int64_t time : {int64_t{-1}, kUnixEpochMs - 1, int64_t{0}}) {
    SCOPED_TRACE(time);
    host_.Clear();
    Send(input_, FrameType::IFrame, !input_->GetMotion(), time);
    std::vector<CapturedRecord> video = host_.OfKind(kRecordVideo);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].raw.u.media.seconds, 1798545600u);
    EXPECT_EQ(video[0].raw.u.media.milliseconds, 0u);
    // The motion report carries the same time.
    std::vector<CapturedRecord> reports = host_.OfKind(kRecordReport);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().text().find("Time=\"1798545600\" Milliseconds=\"0\""), std::string::npos);
  }
}

// The camera (its address) and the input's name lead its stream lines: a
// host with many cameras can tell whose video began.
TEST_F(InputTest, TheCameraAndTheInputsNameLeadItsLines) {
  TiXmlDocument document;
  EXPECT_EQ(input_->ReadInputElement(Parse(&document, "<Input Number=\"0\" Name=\"Lobby\"/>"), false), kRepublish);
  Send(input_, FrameType::PFrame);
  Send(input_, FrameType::IFrame);
  EXPECT_EQ(host_.Logs(kLogNotice), (Strings{"127.0.65.9 Lobby discarding predicted frame before reference frame",
                                             "127.0.65.9 Lobby receiving video"}));
}

TEST_F(InputTest, TriggerStatesGoToTheDevicesTriggerInputAndAreReportedWhenTheyChange) {
  device_.SetTriggerInputCount(2);
  input_->SetTriggerInputState(1, true, kFrameTime);
  input_->SetTriggerInputState(1, true, kFrameTime + 40);
  input_->SetTriggerInputState(1, false, kFrameTime + 80);
  input_->SetTriggerInputState(2, true, kFrameTime);  // no such trigger input
  EXPECT_EQ(Sequence(host_),
            (Strings{"R:<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Trigger><Input Number=\"1\" "
                     "Alarm=\"1\" Time=\"1798545602\" Milliseconds=\"250\" /></Trigger></Device></Devices></Nexo>",
                     "R:<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Trigger><Input Number=\"1\" "
                     "Alarm=\"0\" Time=\"1798545602\" Milliseconds=\"330\" /></Trigger></Device></Devices></Nexo>"}));
  EXPECT_EQ(device_.GetTriggerInput(1)->lastState, 0);

  // A frame without a usable time reports the change at the current time.
  host_.Clear();
  input_->SetTriggerInputState(0, true, -1);
  EXPECT_EQ(Sequence(host_),
            (Strings{"R:<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"3\"><Trigger><Input Number=\"0\" "
                     "Alarm=\"1\" Time=\"1798545600\" Milliseconds=\"0\" /></Trigger></Device></Devices></Nexo>"}));
}

TEST_F(InputTest, AudioFramesGoToTheDevicesAudioInput) {
  FrameDescriptor frame;
  frame.data = kBytes;
  frame.size = sizeof kBytes;
  frame.frameType = FrameType::Audio;
  frame.codec = CodecType::G711U;
  frame.time = kFrameTime;
  input_->DeliverAudio(0, frame);  // the device has no audio input yet
  EXPECT_TRUE(host_.Records().empty());
  device_.SetAudioInputCount(1);
  input_->DeliverAudio(0, frame);
  input_->DeliverAudio(1, frame);
  std::vector<CapturedRecord> audio = host_.OfKind(kRecordAudio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].raw.source, 0x00290310u);
  EXPECT_EQ(audio[0].raw.u.media.seconds, 1798545602u);
  EXPECT_EQ(audio[0].payload.size(), sizeof kBytes);
  EXPECT_EQ(host_.Records().size(), 1u);
}

// ---- Elements in the device list ---------------------------------------------

TEST_F(InputTest, InputElementByteForByte) {
  EXPECT_EQ(InputElement(),
            "<Input Number=\"0\" Name=\"Video Input 1\" Brightness=\"-1\" Contrast=\"-1\" Saturation=\"-1\" "
            "Sharpness=\"-1\" Hue=\"-1\"><Motion PreMotion=\"1000\" PostMotion=\"1000\" /><Schedule><Entry "
            "FirstHour=\"0\" LastHour=\"167\" Record=\"1\" /></Schedule><DigPTZ><Presets MaxPresets=\"16\" />"
            "</DigPTZ></Input>");
  // The host's subtrees come back unchanged, the OSD before the others.
  TiXmlDocument document;
  input_->ReadInputElement(Parse(&document, "<Input Number=\"0\"><DigPTZ><Presets MaxPresets=\"4\"/></DigPTZ>"
                                            "<OSD Text=\"Gate\"><Line N=\"1\"/></OSD>"
                                            "<Schedule><Entry FirstHour=\"8\" LastHour=\"17\" Record=\"0\"/>"
                                            "</Schedule></Input>"),
                           true);
  FromCamera(&input_->brightness, 20, -20, 20, 1);
  FromCamera(&input_->sharpness, 0, 0, 5, 1);
  EXPECT_EQ(InputElement(),
            "<Input Number=\"0\" Name=\"Video Input 1\" Brightness=\"100\" Contrast=\"-1\" Saturation=\"-1\" "
            "Sharpness=\"1\" Hue=\"-1\"><Motion PreMotion=\"1000\" PostMotion=\"1000\" /><OSD Text=\"Gate\">"
            "<Line N=\"1\" /></OSD><Schedule><Entry FirstHour=\"8\" LastHour=\"17\" Record=\"0\" /></Schedule>"
            "<DigPTZ><Presets MaxPresets=\"4\" /></DigPTZ></Input>");
}

TEST_F(InputTest, CodecCapabilitiesByteForByte) {
  input_->minStandard = 0;
  input_->maxStandard = 4;
  const double rates[] = {30, 15, 10, 5, 3, 2, 1};
  input_->AddFramerateOptions(rates, 7);
  input_->AddResolutionOption(640, 480, "VGA");
  input_->AddResolutionOption(352, 288, "");
  EXPECT_EQ(CodecElement(),
            "<Codec MinStandard=\"0\" MaxStandard=\"4\"><Framerate Steps=\"1,2,3,5,10,15,30\" />"
            "<Resolution Width=\"640\" Height=\"480\" Name=\"VGA\" />"
            "<Resolution Width=\"352\" Height=\"288\" Name=\"352x288\" /></Codec>");
  // The made-up name is kept by the option.
  EXPECT_EQ(input_->resolutionOptions[1].name, "352x288");

  input_->framerateOptions.rangeMode = true;
  input_->framerateOptions.min = 1;
  input_->framerateOptions.max = 25;
  input_->ClearResolutionOptions();
  EXPECT_EQ(CodecElement(), "<Codec MinStandard=\"0\" MaxStandard=\"4\"><Framerate Min=\"1\" Max=\"25\" /></Codec>");
}

TEST_F(InputTest, ChannelElementByteForByte) {
  EXPECT_EQ(ChannelElement(),
            "<Channel Number=\"0\" Enabled=\"1\" Width=\"0\" Height=\"0\" Standard=\"0\" Framerate=\"0\" "
            "Quality=\"-1\" ID=\"2687744\" />");
  LikeACamera();
  input_->enabled = false;
  MotionWindow include;
  include.include = true;
  include.left = 1250;
  include.top = 830;
  include.right = 2500;
  include.bottom = 2490;
  include.percentage.host.value = 30;
  include.sensitivity.host.value = 70;
  MotionWindow exclude;
  exclude.right = 10000;
  exclude.bottom = 166;
  input_->AddMotionWindow(include);
  input_->AddMotionWindow(exclude);
  EXPECT_EQ(ChannelElement(),
            "<Channel Number=\"0\" Enabled=\"0\" Width=\"640\" Height=\"480\" Standard=\"4\" Framerate=\"30\" "
            "Quality=\"5\" ID=\"2687744\" MotionWindows=\"8\" MotionIncludeOnly=\"0\">"
            "<Motion Left=\"1250\" Top=\"830\" Right=\"2500\" Bottom=\"2490\" Exclude=\"0\" Percentage=\"30\" "
            "Sensitivity=\"70\" /><Motion Left=\"0\" Top=\"0\" Right=\"10000\" Bottom=\"166\" Exclude=\"1\" />"
            "</Channel>");
  // An include-only input says so, and its windows are all include windows.
  input_->SetMotionWindowMode(true, 4);
  input_->AddMotionWindow(exclude);
  EXPECT_NE(ChannelElement().find("MotionWindows=\"4\" MotionIncludeOnly=\"1\"><Motion Left=\"0\" Top=\"0\" "
                                  "Right=\"10000\" Bottom=\"166\" Exclude=\"0\" Percentage=\"0\" "
                                  "Sensitivity=\"0\" /></Channel>"),
            std::string::npos)
      << ChannelElement();
}

// ---- Host settings -----------------------------------------------------------

struct SettingCase {
  const char* label;
  const char* element;  // an "Input" or a "Channel" element
  bool initial;
  SettingResult deviceAnswers;
  Strings calls;         // what the input asked of the device
  SettingResult result;  // (republish, restart)
  Strings trace;         // level-0 lines
  const char* warning;   // a fragment of the one level-50 line, or null
};

const SettingCase kSettings[] = {
    {"Enabled", "<Channel Enabled=\"0\"/>", false, kNoChange, {}, kRepublish, {}, nullptr},
    {"Enabled, initial", "<Channel Enabled=\"1\"/>", true, kNoChange, {}, kRepublish, {}, nullptr},
    {"Standard restarts whatever the device answers", "<Channel Standard=\"0\"/>", false, kNoChange,
     {"SetStandard(0,0)"}, kRestart, {"Standard changed to 0"}, nullptr},
    {"Standard, initial", "<Channel Standard=\"0\"/>", true, kRepublish, {"InitStandard(0,0)"}, kRepublish,
     {"Standard changed to 0"}, nullptr},
    {"Standard unchanged", "<Channel Standard=\"4\"/>", false, kRepublish, {}, kNoChange, {}, nullptr},
    {"Standard not offered", "<Channel Standard=\"5\"/>", false, kNoChange, {}, kNoChange, {},
     "Video Input 1 refusing Standard 5, not a video codec from 0 to 4"},
    {"Standard naming no codec", "<Channel Standard=\"2\"/>", false, kNoChange, {}, kNoChange, {},
     "refusing Standard 2"},
    {"Standard negative, initial", "<Channel Standard=\"-1\"/>", true, kNoChange, {}, kNoChange, {},
     "refusing Standard -1"},
    {"resolution restarts", "<Channel Width=\"320\" Height=\"240\"/>", false, kRepublish,
     {"SetResolution(0,320,240)"}, kRepublish | kRestart, {"Resolution changed to 320x240"}, nullptr},
    {"resolution, one side changed", "<Channel Width=\"640\" Height=\"240\"/>", false, kNoChange, {}, kNoChange,
     {}, "refusing resolution 640x240, which is not offered"},
    {"resolution not in the table", "<Channel Width=\"800\" Height=\"600\"/>", false, kNoChange, {}, kNoChange,
     {}, "Video Input 1 refusing resolution 800x600, which is not offered"},
    {"resolution negative", "<Channel Width=\"-640\" Height=\"480\"/>", false, kNoChange, {}, kNoChange, {},
     "refusing resolution -640x480"},
    {"resolution unchanged", "<Channel Width=\"640\" Height=\"480\"/>", false, kNoChange, {}, kNoChange, {},
     nullptr},
    {"Width alone", "<Channel Width=\"320\"/>", false, kNoChange, {}, kNoChange, {}, nullptr},
    {"resolution, initial", "<Channel Width=\"320\" Height=\"240\"/>", true, kNoChange, {}, kNoChange, {},
     nullptr},
    {"Framerate", "<Channel Framerate=\"15\"/>", false, kRepublish, {"SetFramerate(0,15)"}, kRepublish,
     {"Framerate changed to 15"}, nullptr},
    // Offered as 13 for 12.5; the camera takes 12.
    {"Framerate between the offered ones", "<Channel Framerate=\"12\"/>", false, kNoChange, {"SetFramerate(0,12)"},
     kNoChange, {"Framerate changed to 12"}, nullptr},
    {"Framerate above the offered ones", "<Channel Framerate=\"60\"/>", false, kNoChange, {}, kNoChange, {},
     "Video Input 1 refusing Framerate 60, which is not offered"},
    {"Framerate 0", "<Channel Framerate=\"0\"/>", false, kNoChange, {}, kNoChange, {}, "refusing Framerate 0"},
    {"Framerate unchanged", "<Channel Framerate=\"30\"/>", false, kNoChange, {}, kNoChange, {}, nullptr},
    {"Framerate, initial", "<Channel Framerate=\"15\"/>", true, kNoChange, {}, kNoChange, {}, nullptr},
    {"motion windows", "<Channel><Motion Left=\"0\" Top=\"0\" Right=\"10000\" Bottom=\"10000\" Exclude=\"0\"/>"
     "<Motion Left=\"0\"/></Channel>", false, kRepublish, {"SetMotionWindows(0,1)"}, kRepublish, {}, nullptr},
    {"motion windows, initial", "<Channel><Motion Left=\"0\" Top=\"0\" Right=\"1\" Bottom=\"1\" Exclude=\"1\"/>"
     "</Channel>", true, kNoChange, {}, kNoChange, {}, nullptr},
    {"only malformed motion windows", "<Channel><Motion Left=\"0\" Top=\"0\" Right=\"1\" Bottom=\"1\"/>"
     "</Channel>", false, kNoChange, {}, kNoChange, {}, "Video Input 1 ignoring motion windows without"},
    {"Quality", "<Channel Quality=\"7\"/>", false, kNoChange, {"SetQuality(0,7)"}, kNoChange,
     {"Quality changed to 7"}, nullptr},
    {"Quality above its range", "<Channel Quality=\"11\"/>", false, kNoChange, {}, kNoChange, {},
     "Video Input 1 refusing Quality 11 outside 1 to 10"},
    {"Quality unchanged", "<Channel Quality=\"5\"/>", false, kNoChange, {}, kNoChange, {}, nullptr},
    {"Quality, initial", "<Channel Quality=\"7\"/>", true, kNoChange, {}, kNoChange, {}, nullptr},
    {"every channel setting in order", "<Channel Enabled=\"1\" Standard=\"0\" Width=\"320\" Height=\"240\" "
     "Framerate=\"10\" Quality=\"1\"><Motion Left=\"5\" Top=\"5\" Right=\"50\" Bottom=\"50\" Exclude=\"1\"/>"
     "</Channel>", false, kNoChange,
     {"SetStandard(0,0)", "SetResolution(0,320,240)", "SetFramerate(0,10)", "SetMotionWindows(0,1)",
      "SetQuality(0,1)"},
     kRepublish | kRestart,
     {"Standard changed to 0", "Resolution changed to 320x240", "Framerate changed to 10", "Quality changed to 1"},
     nullptr},

    {"Brightness", "<Input Brightness=\"100\"/>", false, kNoChange, {"SetBrightness(0,100)"}, kNoChange,
     {"Brightness changed to 100"}, nullptr},
    {"Contrast", "<Input Contrast=\"1\"/>", false, kRepublish, {"SetContrast(0,1)"}, kRepublish,
     {"Contrast changed to 1"}, nullptr},
    {"Sharpness", "<Input Sharpness=\"40\"/>", false, kNoChange, {"SetSharpness(0,40)"}, kNoChange,
     {"Sharpness changed to 40"}, nullptr},
    {"Saturation", "<Input Saturation=\"60\"/>", false, kNoChange, {"SetSaturation(0,60)"}, kNoChange,
     {"Saturation changed to 60"}, nullptr},
    {"Hue", "<Input Hue=\"2\"/>", false, kNoChange, {"SetHue(0,2)"}, kNoChange, {"Hue changed to 2"}, nullptr},
    {"image settings in their order", "<Input Hue=\"3\" Saturation=\"4\" Sharpness=\"5\" Contrast=\"6\" "
     "Brightness=\"7\"/>", false, kNoChange,
     {"SetBrightness(0,7)", "SetContrast(0,6)", "SetSharpness(0,5)", "SetSaturation(0,4)", "SetHue(0,3)"},
     kNoChange,
     {"Brightness changed to 7", "Contrast changed to 6", "Sharpness changed to 5", "Saturation changed to 4",
      "Hue changed to 3"},
     nullptr},
    {"Brightness unchanged", "<Input Brightness=\"51\"/>", false, kNoChange, {}, kNoChange, {}, nullptr},
    {"Brightness below its range", "<Input Brightness=\"0\"/>", false, kNoChange, {}, kNoChange, {},
     "Video Input 1 refusing Brightness 0 outside 1 to 100"},
    {"Hue above its range", "<Input Hue=\"101\"/>", false, kNoChange, {}, kNoChange, {},
     "refusing Hue 101 outside 1 to 100"},
    {"Brightness, initial", "<Input Brightness=\"100\"/>", true, kNoChange, {}, kNoChange, {}, nullptr},
    {"Name", "<Input Name=\"Lobby\"/>", false, kNoChange, {}, kRepublish, {"Name changed to Lobby"}, nullptr},
    {"Name, initial", "<Input Name=\"Lobby\"/>", true, kNoChange, {}, kRepublish, {}, nullptr},
    {"Name empty", "<Input Name=\"\"/>", false, kNoChange, {}, kNoChange, {}, nullptr},
    {"Name unchanged", "<Input Name=\"Video Input 1\"/>", false, kNoChange, {}, kNoChange, {}, nullptr},
    {"PreMotion", "<Input><Motion PreMotion=\"3000\"/></Input>", false, kNoChange, {}, kRepublish,
     {"PreMotion changed to 3000"}, nullptr},
    {"PostMotion snapped to its step", "<Input><Motion PostMotion=\"3500\"/></Input>", false, kNoChange, {},
     kRepublish, {"PostMotion changed to 3000"}, nullptr},
    {"PreMotion above its range", "<Input><Motion PreMotion=\"20000\"/></Input>", false, kNoChange, {},
     kRepublish, {"PreMotion changed to 10000"}, nullptr},
    {"PreMotion snapping to the value held", "<Input><Motion PreMotion=\"1999\" PostMotion=\"1000\"/></Input>",
     false, kNoChange, {}, kNoChange, {}, nullptr},
    {"PreMotion, initial", "<Input><Motion PreMotion=\"0\"/></Input>", true, kNoChange, {}, kRepublish, {},
     nullptr},
    {"Schedule", "<Input><Schedule/></Input>", false, kNoChange, {}, kRepublish, {}, nullptr},
    {"OSD, initial", "<Input><OSD/></Input>", true, kNoChange, {}, kRepublish, {}, nullptr},
    {"DigPTZ", "<Input><DigPTZ/></Input>", false, kNoChange, {}, kRepublish, {}, nullptr},
    {"Schedule that is not UTF-8", "<Input><Schedule Note=\"\x80\"/></Input>", false, kNoChange, {}, kNoChange,
     {}, nullptr},
};

TEST_F(InputTest, EachHostSettingMakesItsDeviceCallWithItsAnswerAndLine) {
  for (const SettingCase& c : kSettings) {
    SCOPED_TRACE(c.label);
    TestDevice device(3);
    device.SetVideoInputCount(1);
    TestInput* input = device.Input(0);
    input->standIns = false;
    input_ = input;
    LikeACamera();
    device.setterResult = c.deviceAnswers;
    host_.Clear();

    TiXmlDocument document;
    TiXmlElement* element = Parse(&document, c.element);
    ASSERT_NE(element, nullptr);
    const bool isChannel = std::string(element->Value()) == "Channel";
    SettingResult r = isChannel ? input->ReadChannelElement(element, c.initial)
                                : input->ReadInputElement(element, c.initial);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(device.calls, c.calls);
    EXPECT_EQ(host_.Logs(kLogTrace), c.trace);
    Strings warnings = host_.Logs(kLogWarning);
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
    // A camera setting changes the input only when the camera's status comes back.
    EXPECT_EQ(input->standard, 4);
    EXPECT_EQ(input->framerate, 30);
    EXPECT_EQ(input->quality.host.value, 5);
    EXPECT_EQ(input->brightness.host.value, 51);
    EXPECT_EQ(input->currentResolution.width, 640u);
    EXPECT_TRUE(input->motionWindows.empty());
  }
  input_ = nullptr;
}

TEST_F(InputTest, SettingsLandInTheInputAndTheWindowsReachTheDeviceAsRead) {
  LikeACamera();
  TiXmlDocument document;
  input_->ReadInputElement(Parse(&document, "<Input Name=\"Gate\"><Motion PreMotion=\"2000\" PostMotion=\"-5\"/>"
                                            "</Input>"),
                           false);
  EXPECT_EQ(input_->name, "Gate");
  EXPECT_EQ(input_->preMotion.value, 2000);
  EXPECT_EQ(input_->postMotion.value, 0);
  input_->ReadChannelElement(Parse(&document, "<Channel Enabled=\"0\"/>"), false);
  EXPECT_FALSE(input_->IsEnabled());

  // What SetMotionWindows is handed: edges limited to the host's 0..10000,
  // an Exclude other than 1 makes an include window, percentages snapped.
  input_->ReadChannelElement(Parse(&document, "<Channel><Motion Left=\"-5\" Top=\"10\" Right=\"20000\" "
                                              "Bottom=\"300\" Exclude=\"2\" Percentage=\"150\" "
                                              "Sensitivity=\"40\"/><Motion Left=\"1\" Top=\"2\" Right=\"3\" "
                                              "Bottom=\"4\" Exclude=\"1\" Percentage=\"9\"/></Channel>"),
                             false);
  const std::vector<MotionWindow>& windows = device_.motionWindows;
  ASSERT_EQ(windows.size(), 2u);
  const MotionWindow& a = windows[0];
  EXPECT_TRUE(a.include);
  EXPECT_EQ(a.left, 0u);
  EXPECT_EQ(a.top, 10u);
  EXPECT_EQ(a.right, 10000u);
  EXPECT_EQ(a.bottom, 300u);
  EXPECT_EQ(a.percentage.host.value, 100);
  EXPECT_EQ(a.sensitivity.host.value, 40);
  const MotionWindow& b = windows[1];
  EXPECT_FALSE(b.include);
  EXPECT_EQ(b.percentage.host.value, 0);  // exclude windows keep none
  EXPECT_EQ(b.bottom, 4u);
}

TEST_F(InputTest, MotionChildrenWithoutWindowsModeOrBeyondTheLimit) {
  TiXmlDocument document;
  const std::string window = "<Motion Left=\"0\" Top=\"0\" Right=\"1\" Bottom=\"1\" Exclude=\"1\"/>";
  input_->ReadChannelElement(Parse(&document, "<Channel>" + window + "</Channel>"), false);
  EXPECT_TRUE(device_.calls.empty());  // no windows mode

  input_->SetMotionWindowMode(false, 8);
  std::string many = "<Channel>";
  for (size_t i = 0; i < kMaxHostMotionWindows + 3; ++i) many += window;
  input_->ReadChannelElement(Parse(&document, many + "</Channel>"), false);
  EXPECT_EQ(device_.motionWindows.size(), kMaxHostMotionWindows);
  EXPECT_EQ(host_.CountLogged("ignoring motion windows after the first 64"), 1u);
}

TEST_F(InputTest, AStandardChangeRestartsTheInputsThroughTheDevice) {
  LikeACamera();
  TiXmlDocument document;
  device_.ReadConfig(Parse(&document, "<Device Number=\"3\"><Codec><Encoder><Channel Number=\"0\" "
                                      "Standard=\"0\"/></Encoder></Codec></Device>"),
                     false);
  EXPECT_EQ(device_.calls, Strings{"SetStandard(0,0)"});
  EXPECT_EQ(input_->resetTimerCount, 1);
  EXPECT_EQ(input_->closeCount, 1);
  // A frame-rate change does not.
  device_.ReadConfig(Parse(&document, "<Device Number=\"3\"><Codec><Encoder><Channel Number=\"0\" "
                                      "Framerate=\"5\"/></Encoder></Codec></Device>"),
                     false);
  EXPECT_EQ(input_->closeCount, 1);
}

}  // namespace
