// Audio inputs, trigger inputs and alarm outputs: defaults, addresses, what
// host documents change and push, and the records and reports they send.
#include "device_env.h"

#include "device/alarm_output.h"
#include "device/audio_base.h"
#include "device/trigger_input.h"
#include "stream/depacketizer.h"

namespace {

using Calls = std::vector<std::string>;

// Feeds host documents and direct calls to audio inputs, trigger inputs and alarm outputs, then
// checks what they keep, push, publish and send. Most tests create a device from a document, apply
// a further document, and read the outcome from the device's recorded calls and from the captured
// logs and documents. Two tests build an AudioBase or a TriggerInput alone and inspect the records
// it sends. Creation itself makes calls and publishes, so a test that expects exact results first
// clears the recorded calls or the host capture, or starts from MakeDevice. A value given while a
// device is being created is treated differently from the same value given later.
class AudioTrigger : public DeviceEnv {};

// Numbers count from 0 and default names from 1, so the input with Number 2 is "Audio Input 3".
// The default schedule is one entry over hours 0 to 167, which is 168 hours or seven full days,
// with recording off.
TEST_F(AudioTrigger, ANewAudioInputHasItsDefaults) {
  Configure("<Device Number=\"5\"><Audio Inputs=\"3\"/></Device>");
  TestDevice* device = Device(5);
  ASSERT_NE(device, nullptr);
  AudioBase* audio = device->GetAudioInput(2);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->name, "Audio Input 3");
  EXPECT_FALSE(audio->IsEnabled());
  const std::string published = PublishedDevice(5);
  EXPECT_NE(published.find("<Input Number=\"2\" Name=\"Audio Input 3\"><Schedule><Entry FirstHour=\"0\" "
                           "LastHour=\"167\" Record=\"0\" /></Schedule></Input>"),
            std::string::npos);
  // The ID is the input's address in decimal: 2686976 + 5 * 256 + 16 + 2 = 2688274, the same value
  // as the 0x00290512 checked below.
  EXPECT_NE(published.find("<AudioChannel Number=\"2\" Enabled=\"0\" Standard=\"0\" SampleRate=\"8000\" "
                           "BufSizeSamples=\"0\" ID=\"2688274\" />"),
            std::string::npos);
  // Audio channels take channel numbers 16 and up.
  EXPECT_EQ(device->GetAudioInput(0)->Address(), 0x00290510u);
  EXPECT_EQ(audio->Address(), 0x00290512u);
}

// The input is built without a device and is left disabled, so a record that arrives shows that
// SendFrame does not look at the enabled state. The frame type alone makes it an audio record:
// even a video codec changes only the format word.
TEST_F(AudioTrigger, AnAudioFrameIsAKind2RecordWhateverEnabledSays) {
  AudioBase audio(5, 0);
  ASSERT_FALSE(audio.IsEnabled());
  const uint8_t frame[] = {0xD5, 0x55, 0xD5, 0x55};
  // The record splits this time into whole Unix seconds and a remainder: 1798545600123 ms becomes
  // 1798545600 s and 123 ms.
  const int64_t time = kUnixEpochMs + 1798545600123LL;
  struct Case {
    CodecType codec;
    uint32_t format;
  };
  // Audio codecs carry media code 0; the video codecs have codes of their own.
  const Case cases[] = {{CodecType::G711U, 0x01000000}, {CodecType::G726_32, 0x01000000},
                        {CodecType::JPEG, 0x01000008}, {CodecType::MPEG4, 0x01000020},
                        {CodecType::H264, 0x01000040}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    // Each case gets its own capture, so the single record expected below can only come from this
    // case's SendFrame.
    HostCapture host;
    FrameDescriptor descriptor;
    descriptor.data = frame;
    descriptor.size = sizeof(frame);
    descriptor.frameType = FrameType::Audio;
    descriptor.codec = c.codec;
    descriptor.time = time;
    audio.SendFrame(descriptor);
    std::vector<CapturedRecord> records = host.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind(), static_cast<uint64_t>(kRecordAudio));
    EXPECT_EQ(records[0].raw.format, c.format);
    EXPECT_EQ(records[0].raw.source, 0x00290510u);
    EXPECT_EQ(records[0].raw.u.media.seconds, 1798545600u);
    EXPECT_EQ(records[0].raw.u.media.milliseconds, 123);
    EXPECT_EQ(records[0].payload, std::vector<uint8_t>(frame, frame + sizeof(frame)));
  }
}

TEST_F(AudioTrigger, AudioNamesAndSchedules) {
  // The count and the named input arrive in one element. Input 1 exists only once the count of 2
  // has been applied, so the count has to be handled before the children.
  Configure("<Device Number=\"1\" Enabled=\"1\"><Audio Inputs=\"2\"><Input Number=\"1\" Name=\"Desk\"/></Audio>"
            "</Device>");
  TestDevice* device = Device(1);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetAudioInput(1)->name, "Desk");
  // Taken silently when the device is new.
  EXPECT_FALSE(host_.Logged("audio name changed"));
  host_.Clear();
  // The same name again still logs and republishes.
  Configure("<Device Number=\"1\"><Audio><Input Number=\"1\" Name=\"Desk\"/></Audio></Device>");
  EXPECT_EQ(host_.Logs(kLogTrace), std::vector<std::string>{"audio name changed to Desk"});
  EXPECT_EQ(Documents(kRecordConfig).size(), 1u);
  host_.Clear();
  // Without a Name attribute the input keeps its default name. The new entry replaces the default
  // one covering 0 to 167 instead of joining it, and the schedule change alone is enough to
  // publish the list once.
  Configure("<Device Number=\"1\"><Audio><Input Number=\"0\"><Schedule><Entry FirstHour=\"8\" LastHour=\"17\" "
            "Record=\"1\"/></Schedule></Input></Audio></Device>");
  ASSERT_EQ(Documents(kRecordConfig).size(), 1u);
  EXPECT_NE(PublishedDevice(1).find("<Input Number=\"0\" Name=\"Audio Input 1\"><Schedule><Entry FirstHour=\"8\" "
                                    "LastHour=\"17\" Record=\"1\" /></Schedule></Input>"),
            std::string::npos);
}

TEST_F(AudioTrigger, AudioChannelEnabledIsPushedOnlyOutsideTheInitialPath) {
  Configure("<Device Number=\"1\" Enabled=\"1\"><Audio Inputs=\"1\"/><Codec><Encoder>"
            "<AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder></Codec></Device>");
  TestDevice* device = Device(1);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->CallsOf("SetAudioEnabled").empty());
  // A device the host creates starts with its audio off, whatever its first
  // document says (only the settings file brings a switch back).
  ASSERT_NE(device->GetAudioInput(0), nullptr);
  EXPECT_FALSE(device->GetAudioInput(0)->IsEnabled());
  struct Step {
    const char* enabled;
    Calls calls;
  };
  const Step steps[] = {
      {"1", {"SetAudioEnabled(0,1)"}},
      {"1", {}},  // no change, no push
      {"0", {"SetAudioEnabled(0,0)"}},
  };
  for (const Step& s : steps) {
    device->calls.clear();
    Configure(std::string("<Device Number=\"1\"><Codec><Encoder><AudioChannel Number=\"0\" Enabled=\"") +
              s.enabled + "\"/></Encoder></Codec></Device>");
    EXPECT_EQ(device->calls, s.calls);
  }
  // Only the first Codec and its first Encoder count.
  device->calls.clear();
  Configure("<Device Number=\"1\"><Codec><Encoder/><Encoder><AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder>"
            "</Codec><Codec><Encoder><AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder></Codec></Device>");
  EXPECT_TRUE(device->calls.empty());
}

// The camera device asks for a restart when audio is switched: a stream that
// is up takes the camera's audio only when it opens again.
TEST_F(AudioTrigger, AudioSwitchedWhileStreamingRestartsTheInputsWhenTheDeviceAsks) {
  Configure("<Device Number=\"1\" Enabled=\"1\"><Video Inputs=\"1\"/><Audio Inputs=\"1\"/></Device>");
  TestDevice* device = Device(1);
  ASSERT_NE(device, nullptr);
  // The answer is what the device's setter returns. Only an answer that asks for a restart may
  // close the input, and each close comes with one timer reset, so one number serves both checks.
  struct Case {
    SettingResult answer;
    int closes;
  } cases[] = {{MakeSettingResult(true, true), 1}, {kNoChange, 0}};
  bool on = false;
  for (const Case& c : cases) {
    // The value flips on each pass because a repeated value never reaches the setter, and its
    // answer would then not be tested.
    on = !on;
    device->setterResult = c.answer;
    // The counters keep running over both cases, so each case is judged by the difference.
    const int closesBefore = device->Input(0)->closeCount;
    const int resetsBefore = device->Input(0)->resetTimerCount;
    Configure(std::string("<Device Number=\"1\"><Codec><Encoder><AudioChannel Number=\"0\" Enabled=\"") +
              (on ? "1" : "0") + "\"/></Encoder></Codec></Device>");
    EXPECT_EQ(device->Input(0)->closeCount - closesBefore, c.closes);
    EXPECT_EQ(device->Input(0)->resetTimerCount - resetsBefore, c.closes);
  }
}

TEST_F(AudioTrigger, TriggerPolarityAndNames) {
  struct Case {
    const char* label;
    bool current;  // the polarity the camera last reported
    const char* attributes;
    Calls calls;
    const char* name;
  };
  // Only the number 1 means closed. A 2 is read as false, so it is no change on an open input but
  // pushes a 0 to a closed one.
  const Case cases[] = {
      {"NormallyClosed 1", false, "NormallyClosed=\"1\"", {"SetInputNormallyClosed(1,1)"}, "Trigger Input 2"},
      {"NormallyClosed 2 counts as false", false, "NormallyClosed=\"2\"", {}, "Trigger Input 2"},
      {"NormallyClosed 2 on a closed input", true, "NormallyClosed=\"2\"", {"SetInputNormallyClosed(1,0)"},
       "Trigger Input 2"},
      {"unchanged polarity", true, "NormallyClosed=\"1\"", {}, "Trigger Input 2"},
      {"empty Name leaves the name", false, "Name=\"\"", {}, "Trigger Input 2"},
      {"new Name", false, "Name=\"Back door\"", {}, "Back door"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice* device = MakeDevice(1);
    ASSERT_NE(device, nullptr);
    // Set directly, in place of a report from the camera, because the document is compared with
    // this value to decide whether to push.
    device->GetTriggerInput(1)->normallyClosed = c.current;
    Configure(std::string("<Device Number=\"1\"><Trigger><Input Number=\"1\" ") + c.attributes +
              "/></Trigger></Device>");
    EXPECT_EQ(device->calls, c.calls);
    EXPECT_EQ(device->GetTriggerInput(1)->name, c.name);
    // The polarity itself follows only when the camera reports it.
    EXPECT_EQ(device->GetTriggerInput(1)->normallyClosed, c.current);
    // An empty address removes the device, so the next case starts from a new one with default
    // names and no recorded calls.
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

TEST_F(AudioTrigger, OutputPolarityAndNamesAndTheSettersAnswer) {
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  device->setterResult = kRepublish | kRestart;
  // Marked open by hand so that the close caused by the restart can be seen.
  device->Input(0)->open = true;
  // Only the polarity reaches the camera. Output 1 gets the name it already has and no polarity,
  // so the setter is called once, for output 0.
  Configure("<Device Number=\"1\"><Trigger><Output Number=\"0\" Name=\"Siren\" NormallyLow=\"1\"/>"
            "<Output Number=\"1\" Name=\"Alarm Output 2\"/></Trigger></Device>");
  EXPECT_EQ(device->calls, Calls{"SetOutputNormallyLow(0,1)"});
  EXPECT_EQ(device->GetOutput(0)->name, "Siren");
  // The setter asked for a republish and a restart of the streams.
  EXPECT_EQ(Documents(kRecordConfig).size(), 1u);
  EXPECT_FALSE(device->Input(0)->open);
}

// The same attributes would be pushed to a running device whose polarity differs. While the device
// is being created only the name takes effect.
TEST_F(AudioTrigger, PolarityOnTheInitialPathIsTheCamerasAndNotPushed) {
  Configure("<Device Number=\"1\" Enabled=\"1\"><Trigger Inputs=\"1\" Outputs=\"1\">"
            "<Input Number=\"0\" NormallyClosed=\"1\" Name=\"Hall\"/><Output Number=\"0\" NormallyLow=\"1\"/>"
            "</Trigger></Device>");
  TestDevice* device = Device(1);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->CallsOf("SetInputNormallyClosed").empty());
  EXPECT_TRUE(device->CallsOf("SetOutputNormallyLow").empty());
  EXPECT_EQ(device->GetTriggerInput(0)->name, "Hall");
}

TEST_F(AudioTrigger, ATriggerInputReportsEachChangeOnce) {
  // The input stands alone, so the device number 6 and input number 2 in the reports come from
  // these constructor arguments.
  TriggerInput input(6, 2);
  EXPECT_EQ(input.name, "Trigger Input 3");
  const int64_t t = kUnixEpochMs + 1798545600250LL;
  HostCapture host;
  // Four calls give two reports: the first 0, and the 1 at t + 2000, which reads 1798545602 s and
  // 250 ms. The repeats at t + 1000 and t + 3000 are dropped. The times are those passed in, not
  // the clock's.
  SetTriggerState(&input, 0, t);  // the first state is always reported
  SetTriggerState(&input, 0, t + 1000);
  SetTriggerState(&input, 1, t + 2000);
  SetTriggerState(&input, 1, t + 3000);
  const std::string prefix = "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"6\"><Trigger>";
  const std::string suffix = "</Trigger></Device></Devices></Nexo>";
  std::vector<std::string> reports;
  for (const auto& r : host.OfKind(kRecordReport)) reports.push_back(r.text());
  EXPECT_EQ(reports,
            (std::vector<std::string>{
                prefix + "<Input Number=\"2\" Alarm=\"0\" Time=\"1798545600\" Milliseconds=\"250\" />" + suffix,
                prefix + "<Input Number=\"2\" Alarm=\"1\" Time=\"1798545602\" Milliseconds=\"250\" />" + suffix}));
}

}  // namespace
