// CorvaneDevice without a network: the status document applied to the
// device and its video input, each setting's requests with their exact
// queries and kinds, the time settings, the response kinds, and what the
// host is told about a changed device.
#include "camera/corvane_device.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "camera/corvane_input.h"
#include "camera/corvane_device_resolver.h"
#include "camera/param_request.h"
#include "camera_status_fixture.h"
#include "device/alarm_output.h"
#include "device/audio_base.h"
#include "device/trigger_input.h"
#include "net/fd_sets.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "support/host_capture.h"

namespace {

// Exercises CorvaneDevice by calling it directly: status texts go in through OnResponse, and the
// requests it wants to send are read from its queue instead of a connection. Most checks follow
// one cycle, in which a status identifies the camera, a setter or time push queues requests, and
// Take compares and empties the queue. Later tests cover host name checks and the resolver's
// cache, whose lookups run on another thread and are awaited with WaitIdle. The clock and the
// plugin instance's NTP address are process-wide, so the tests that set them also restore them.
constexpr int64_t kStartMs = kUnixEpochMs + 1750000000000LL;
const char kPassword[] = "s3cret-pw";

// Each entry is a query and its request kind; comparing whole lists also checks the order and that
// nothing extra was queued.
typedef std::vector<std::pair<std::string, uint32_t>> Queries;

// A name lookup the test answers by hand.
std::string g_answer;
// Set g_answer and g_resolves before anything starts a lookup, since the resolver reads them while
// it works.
bool g_resolves = false;
// The address is written even when the lookup reports failure, so a caller has to go by the return
// value.
bool ScriptedResolve(const std::string& /*name*/, std::string* address) {
  *address = g_answer;
  return g_resolves;
}

// The status applied to device as the response to a status request of that kind.
ResponseResult RespondTo(CorvaneDevice& device, const std::string& body, ParamRequestKind kind) {
  HttpResponse response;
  // The response points into body without copying it, so the text must live until OnResponse
  // returns.
  response.body = reinterpret_cast<const uint8_t*>(body.data());
  response.bodyLength = body.size();
  return device.OnResponse(response, static_cast<uint32_t>(kind), 0);
}

// Edits of the camera's status: "section/key" and the value (null: removed).
typedef std::vector<std::pair<std::string, const char*>> StatusEdits;
// Takes the status by value, so the caller's document stays as it was and each table case can
// start from the same one.
StatusFixture Edited(StatusFixture status, const StatusEdits& edits) {
  for (const auto& edit : edits) {
    // Splits at the first slash: "jpeg_param/jpeg_enable" edits key jpeg_enable in section
    // [jpeg_param].
    size_t slash = edit.first.find('/');
    SetStatus(&status, edit.first.substr(0, slash), edit.first.substr(slash + 1), edit.second);
  }
  return status;
}

// Gives each test one configured but unidentified device, and fails the test if the password turns
// up in a log line.
class CameraDevice : public ::testing::Test {
 protected:
  CameraDevice() {
    Clock::Freeze(kStartMs);
    GetPluginInstance()->ntpAddress.clear();
    device_.SetHost("127.0.25.1");
    device_.SetPort(8081, false);
    device_.SetUsername("admin");
    device_.SetPassword(kPassword);
  }
  ~CameraDevice() override {
    GetPluginInstance()->ntpAddress.clear();
    Clock::Thaw();
    for (const std::string& line : host_.Logs()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }

  // The queued requests as (query without "?", kind); the queue is emptied.
  Queries Take() {
    Queries out;
    // substr(1) drops the "?", so a queued request must have a query; an empty string would throw
    // here.
    for (const HTTPConfigRequest& r : device_.queue.requests) out.emplace_back(r.url.QueryString().substr(1), r.kind);
    device_.queue.requests.clear();
    return out;
  }
  // The status applied as a response to a status request of that kind.
  ResponseResult Respond(const std::string& body, ParamRequestKind kind = ParamRequestKind::Refresh) {
    return RespondTo(device_, body, kind);
  }
  // Brings the device to its identified state and discards what that queued, so the next Take
  // shows only the test's own requests. A failed ASSERT leaves just this helper, not the calling
  // test.
  void Identify(const StatusFixture& status = CameraStatus()) {
    ASSERT_EQ(Respond(StatusText(status)), kResponseRemove | kResponseAccepted);
    Take();
  }
  CorvaneInput* Input() { return dynamic_cast<CorvaneInput*>(device_.GetVideoInput(0)); }

  // Declared before the device so that capturing has begun when the device is built.
  HostCapture host_;
  CorvaneDevice device_{1};
  HostNameResolver resolver_{&ScriptedResolve};
};

// Kind 0 is a plain refresh: its answer updates the device but queues no time settings.
const Queries kRefresh = {{"API_MODE=get_status&page=all", 0}};

// A changed camera setting is followed by a status request, so the device learns the value the
// camera really took.
Queries WithRefresh(Queries q) {
  q.insert(q.end(), kRefresh.begin(), kRefresh.end());
  return q;
}

TEST_F(CameraDevice, RequestsCarryTheCameraAndItsLogin) {
  QueueStatusRequest(device_, true);
  ASSERT_EQ(device_.queue.requests.size(), 1u);
  // A reference into the queue, valid only while the queue is left alone.
  const HTTPConfigRequest& r = device_.queue.requests.front();
  EXPECT_EQ(r.url.ToString(), "http://127.0.25.1:8081/cgi-bin/adm/param_set.cgi?API_MODE=get_status&page=all");
  EXPECT_EQ(r.url.user, "admin");
  EXPECT_EQ(r.url.password, kPassword);
  EXPECT_EQ(r.kind, 2u);
  EXPECT_EQ(r.tag, 0u);
  EXPECT_EQ(r.method, 0u);
}

TEST_F(CameraDevice, AHostTextCannotMoveThePathOrTheQuery) {
  device_.SetHost("10.0.0.1/x?API_MODE=reboot#");
  Url url = BuildParamRequest(device_, "event_param");
  EXPECT_EQ(url.path, kParamPath);
  EXPECT_EQ(url.QueryString(), "?API_MODE=event_param");
  EXPECT_EQ(EncodeQueryValue("a b&c=d#e\r\n\0f"), "a%20b%26c%3Dd%23e%0D%0A");
  EXPECT_EQ(EncodeQueryValue(std::string("x\0y", 3)), "x%00y");
  EXPECT_EQ(EncodeQueryValue("ntp-1.example_host~"), "ntp-1.example_host~");
  // A value added to a request is encoded: it cannot add a parameter.
  AddParamText(&url, "ip_add", "x&API_MODE=reboot #");
  EXPECT_EQ(url.QueryString(), "?API_MODE=event_param&ip_add=x%26API_MODE%3Dreboot%20%23");
}

TEST_F(CameraDevice, ConnectSequence) {
  device_.QueryCamera();
  EXPECT_EQ(Take(), (Queries{{"API_MODE=get_status&page=all", 2},
                             {"API_MODE=event_param&invalid_period_event=5", 1},
                             {"API_MODE=sensor_param&effective_time=always", 1},
                             {"API_MODE=motion_detection_param&effective_time=always", 1}}));
  // Clearing the queue starts the connect sequence again, so a dropped connection does not lose
  // the event settings.
  device_.OnQueueCleared();
  EXPECT_EQ(Take().size(), 4u);
  // A disabled connection takes nothing.
  device_.SetEnabled(false);
  device_.QueryCamera();
  EXPECT_TRUE(Take().empty());
}

TEST_F(CameraDevice, SettingRequests) {
  Identify();
  BaseInput* input = device_.GetVideoInput(0);
  ASSERT_NE(input, nullptr);
  struct Case {
    const char* what;
    std::function<SettingResult()> set;
    Queries expected;
  };
  const Case cases[] = {
      {"brightness 100", [&] { return device_.SetBrightness(input, 100); },
       WithRefresh({{"API_MODE=image_q_param&alc_level=20", 1}})},
      {"brightness 50 rounds to 0", [&] { return device_.SetBrightness(input, 50); },
       WithRefresh({{"API_MODE=image_q_param&alc_level=0", 1}})},
      {"brightness above the host range snaps", [&] { return device_.SetBrightness(input, 100000); },
       WithRefresh({{"API_MODE=image_q_param&alc_level=20", 1}})},
      {"sharpness 100", [&] { return device_.SetSharpness(input, 100); },
       WithRefresh({{"API_MODE=image_q_param&detail=5", 1}})},
      {"saturation 1", [&] { return device_.SetSaturation(input, 1); },
       WithRefresh({{"API_MODE=image_q_param&color_gain=-20", 1}})},
      {"hue below the host range snaps", [&] { return device_.SetHue(input, -7); },
       WithRefresh({{"API_MODE=image_q_param&color_hue=-20", 1}})},
      {"standard JPEG", [&] { return device_.SetStandard(input, 0); },
       WithRefresh({{"API_MODE=jpeg_param&jpeg_enable=on", 1}, {"API_MODE=mpeg4_param&mpeg4_enable=off", 1}})},
      {"standard MPEG-4", [&] { return device_.SetStandard(input, 4); },
       WithRefresh({{"API_MODE=jpeg_param&jpeg_enable=off", 1}, {"API_MODE=mpeg4_param&mpeg4_enable=on", 1}})},
      {"standard H.264 not offered", [&] { return device_.SetStandard(input, 5); }, {}},
      {"resolution 640 x 480", [&] { return device_.SetResolution(input, 640, 480); },
       WithRefresh({{"API_MODE=basic_param&mpeg4_res=vga", 1}})},
      {"resolution 1280 x 960", [&] { return device_.SetResolution(input, 1280, 960); },
       WithRefresh({{"API_MODE=basic_param&mpeg4_res=quadvga", 1}})},
      {"resolution 320 x 240", [&] { return device_.SetResolution(input, 320, 240); },
       WithRefresh({{"API_MODE=basic_param&mpeg4_res=qvga", 1}})},
      {"resolution 352 x 288", [&] { return device_.SetResolution(input, 352, 288); },
       WithRefresh({{"API_MODE=basic_param&mpeg4_res=cif", 1}})},
      {"resolution 176 x 144", [&] { return device_.SetResolution(input, 176, 144); },
       WithRefresh({{"API_MODE=basic_param&mpeg4_res=qcif", 1}})},
      {"resolution not in the table", [&] { return device_.SetResolution(input, 800, 600); }, {}},
      {"frame rate 12 at basic rate 25", [&] { return device_.SetFramerate(input, 12); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_frameskip=1", 1}})},
      {"frame rate 25", [&] { return device_.SetFramerate(input, 25); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_frameskip=0", 1}})},
      {"frame rate 1", [&] { return device_.SetFramerate(input, 1); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_frameskip=6", 1}})},
      // 12.5 is offered to the host as 13 (its steps are whole numbers) and read back as 12.
      {"frame rate 13 as offered for 12.5", [&] { return device_.SetFramerate(input, 13); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_frameskip=1", 1}})},
      {"frame rate 14 is not in the row", [&] { return device_.SetFramerate(input, 14); }, {}},
      {"quality 6", [&] { return device_.SetQuality(input, 6); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_bitrate=768", 1}})},
      {"quality 10", [&] { return device_.SetQuality(input, 10); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_bitrate=2048", 1}})},
      {"quality 0 snaps to 1", [&] { return device_.SetQuality(input, 0); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_bitrate=64", 1}})},
      {"quality 2000000000 snaps to 10", [&] { return device_.SetQuality(input, 2000000000); },
       WithRefresh({{"API_MODE=mpeg4_param&mpeg4_bitrate=2048", 1}})},
      {"sensor 1 normally closed", [&] { return device_.SetInputNormallyClosed(0, true); },
       WithRefresh({{"API_MODE=sensor1_param&event=on&active=open", 1}})},
      {"sensor 1 normally open", [&] { return device_.SetInputNormallyClosed(0, false); },
       WithRefresh({{"API_MODE=sensor1_param&event=on&active=short", 1}})},
      {"sensor 2 does not exist", [&] { return device_.SetInputNormallyClosed(1, true); }, {}},
      {"alarm 1 normally low", [&] { return device_.SetOutputNormallyLow(0, true); },
       WithRefresh({{"API_MODE=alarm1_param&alarm=off&active=short", 1}})},
      {"alarm 1 on while normally low", [&] { return device_.SetOutput(0, true); },
       {{"API_MODE=alarm1_param&alarm=off&active=open", 1}}},
      {"alarm 1 off while normally low", [&] { return device_.SetOutput(0, false); },
       {{"API_MODE=alarm1_param&alarm=off&active=short", 1}}},
      {"alarm 2 does not exist", [&] { return device_.SetOutput(1, true); }, {}},
      {"no input", [&] { return device_.SetBrightness(nullptr, 5); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.set(), kNoChange);
    EXPECT_EQ(Take(), c.expected);
  }
  EXPECT_TRUE(host_.Logged("127.0.25.1 unknown resolution 800 x 600"));
  EXPECT_TRUE(host_.Logged("127.0.25.1 unknown framerate 14"));
  EXPECT_TRUE(host_.Logged("127.0.25.1 video standard 5 not offered"));
}

// With JPEG as the active codec the same setters address jpeg_param and jpeg_res instead of the
// MPEG-4 keys.
TEST_F(CameraDevice, JpegSettingRequests) {
  StatusFixture status = CameraStatus();
  SetStatus(&status, "mpeg4_param", "mpeg4_enable", "off");
  SetStatus(&status, "jpeg_param", "jpeg_enable", "on");
  // At basic rate 15, a frame rate of 3 corresponds to skip code 3, as expected below.
  SetStatus(&status, "basic_param", "basic_f_rate", "15");
  Identify(status);
  BaseInput* input = device_.GetVideoInput(0);
  // Quality 1..10 maps linearly onto a quality factor of 1..99, so the two ends give 99 and 1.
  EXPECT_EQ(device_.SetQuality(input, 10), kNoChange);
  EXPECT_EQ(Take(), WithRefresh({{"API_MODE=jpeg_param&jpeg_qfactor=99", 1}}));
  device_.SetQuality(input, 1);
  EXPECT_EQ(Take(), WithRefresh({{"API_MODE=jpeg_param&jpeg_qfactor=1", 1}}));
  device_.SetFramerate(input, 3);
  EXPECT_EQ(Take(), WithRefresh({{"API_MODE=jpeg_param&jpeg_frameskip=3", 1}}));
  device_.SetResolution(input, 640, 480);
  EXPECT_EQ(Take(), WithRefresh({{"API_MODE=basic_param&jpeg_res=vga", 1}}));
  // A standard the camera reports as neither codec sends nothing.
  input->standard = 5;
  device_.SetResolution(input, 640, 480);
  device_.SetFramerate(input, 3);
  device_.SetQuality(input, 3);
  EXPECT_TRUE(Take().empty());
  // One line for each of the three refused setters.
  EXPECT_EQ(host_.CountLogged("127.0.25.1 invalid video standard; enable either MPEG-4 or JPEG in web UI"), 3u);
}

TEST_F(CameraDevice, AudioEnableIsLocal) {
  Identify();
  AudioBase* audio = device_.GetAudioInput(0);
  ASSERT_NE(audio, nullptr);
  // The flag lives in the device alone, so it takes effect at once and the result reports a
  // change, unlike the camera settings, which return kNoChange.
  EXPECT_EQ(device_.SetAudioEnabled(audio, true), MakeSettingResult(true, true));
  EXPECT_TRUE(audio->IsEnabled());
  EXPECT_EQ(device_.SetAudioEnabled(nullptr, true), kNoChange);
  EXPECT_TRUE(Take().empty());
}

TEST_F(CameraDevice, StatusToDeviceAndInput) {
  Identify();
  EXPECT_EQ(device_.name, "X100");
  EXPECT_EQ(device_.firmware, "2.1.0");
  EXPECT_EQ(device_.serial, "00:11:22:33:44:55");
  ASSERT_EQ(device_.GetTriggerInputCount(), 1);
  // The sensor's "open" reads as normally closed, and the alarm's "short" as normally low.
  EXPECT_TRUE(device_.GetTriggerInput(0)->normallyClosed);
  ASSERT_EQ(device_.GetOutputCount(), 1);
  EXPECT_TRUE(device_.GetOutput(0)->normallyLow);
  ASSERT_EQ(device_.GetAudioInputCount(), 1);
  EXPECT_EQ(device_.GetAudioInput(0)->bufSizeSamples, 1024);
  EXPECT_EQ(device_.GetAudioInput(0)->sampleRate, 8000);
  CorvaneInput* input = Input();
  ASSERT_NE(input, nullptr);
  // The way back from camera to host: 1 + 20 * 99 / 40 = 50.5, rounded up to 51. For sharpness, 1
  // + 3 * 99 / 5 = 60.4 gives 60.
  EXPECT_EQ(input->brightness.host.value, 51);  // camera 0 of -20..20
  EXPECT_EQ(input->saturation.host.value, 1);   // -20
  EXPECT_EQ(input->hue.host.value, 100);        // 20
  EXPECT_EQ(input->sharpness.host.value, 60);   // 3 of 0..5
  EXPECT_EQ(input->standard, 4);
  EXPECT_EQ(input->quality.host.value, 6);  // 768 <= 1000 < 1024
  EXPECT_EQ(input->basicFrameRate, 25.0);
  // Basic rate 25 with skip code 1 is reported as 12 whole frames.
  EXPECT_EQ(input->framerate, 12);
  EXPECT_EQ(input->framerateOptions.rates, (std::set<int32_t>{1, 2, 3, 5, 10, 13, 25}));
  EXPECT_EQ(input->currentResolution.width, 352u);
  EXPECT_EQ(input->currentResolution.height, 288u);
  ASSERT_EQ(input->resolutionOptions.size(), 4u);
  EXPECT_EQ(input->resolutionOptions[0].name, "VGA");
  EXPECT_EQ(input->resolutionOptions[3].name, "QCIF");
  // The fixture switches on one include and one exclude window; the two that are off add no entry.
  ASSERT_EQ(input->motionWindows.size(), 2u);
  EXPECT_EQ(input->motionWindows[0].include, false);  // exclude window 1 is read before include window 1
  EXPECT_EQ(input->motionWindows[1].include, true);
  // detection_threshold_value becomes the percentage and sensitivity_threshold_value the
  // sensitivity of the window.
  EXPECT_EQ(input->motionWindows[1].percentage.host.value, 40);
  EXPECT_EQ(input->motionWindows[1].sensitivity.host.value, 60);
}

// The camera's identity texts are echoed in the device list and the settings
// file; a byte that is not UTF-8 there (a Latin-1 model name) would swallow
// the closing quote when the document is read back, and with it the device.
TEST_F(CameraDevice, IdentityTextThatIsNotUtf8LeavesTheDocumentReadable) {
  // The serial's literal is split after \xFF because a hex escape runs on through following hex
  // digits and would take in the "00".
  Identify(Edited(CameraStatus(), {{"model_serial_param/model", "Cam\xE9"},
                                   {"soft_version_param/soft_version", "2.1\xC3"},
                                   {"macadd_param/macadd", "\xFF" "00:11"}}));
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "", ""));
  TiXmlElement* devices = new TiXmlElement("Devices");
  // The document owns the element once it is linked, so devices is not deleted here.
  document.LinkEndChild(devices);
  device_.WriteConfig(devices);
  TiXmlPrinter printer;
  document.Accept(&printer);
  TiXmlDocument back;
  // Parsing the printed text again is the point of the test: the stray bytes do their harm on
  // reading, not on writing.
  back.Parse(printer.CStr());
  ASSERT_FALSE(back.Error()) << back.ErrorDesc() << "\n" << printer.CStr();
  const TiXmlElement* device = back.FirstChildElement("Devices")->FirstChildElement("Device");
  ASSERT_NE(device, nullptr);
  // Each stray byte stands as U+FFFD; the attributes after them are intact.
  EXPECT_STREQ(device->Attribute("Name"), "Cam\xEF\xBF\xBD");
  EXPECT_STREQ(device->Attribute("Firmware"), "2.1\xEF\xBF\xBD");
  EXPECT_STREQ(device->Attribute("Serial"), "\xEF\xBF\xBD" "00:11");
  EXPECT_STREQ(device->Attribute("password"), kPassword);
  EXPECT_STREQ(device->Attribute("Port"), "8081");
}

// Applies one edited status per case to a fresh device and checks what was derived from it. Odd
// values are limited or replaced by a fallback, and the response still counts as accepted;
// contrast StatusFailures, where it does not.
TEST_F(CameraDevice, StatusValueTable) {
  struct Case {
    const char* what;
    StatusEdits edits;
    std::function<void(CorvaneDevice&, CorvaneInput&)> check;
  };
  // Builds one edit; a null value stays a const char* and removes the key.
  auto set = [](const std::string& sectionKey, const char* value) { return std::make_pair(sectionKey, value); };
  // Bit rates pick a quality step: 50 lies below the lowest and gives 1, 4000 lies above the
  // highest and gives 10. The frame rate comes from the basic rate's row, indexed by the skip
  // code; a code past the end of the row takes the lowest rate. At basic rate 15, code 6 has no
  // entry and gives 1.
  const Case cases[] = {
      {"jpeg at vga, basic 30, code 2",
       {set("mpeg4_param/mpeg4_enable", "off"), set("jpeg_param/jpeg_enable", "on"),
        set("basic_param/basic_f_rate", "30"), set("jpeg_param/jpeg_frameskip", "2"),
        set("jpeg_param/jpeg_qfactor", "50")},
       [](CorvaneDevice&, CorvaneInput& in) {
         EXPECT_EQ(in.standard, 0);
         EXPECT_EQ(in.framerate, 10);
         // A factor of 50 gives 1 + 49 * 9 / 98 = 5.5.
         EXPECT_EQ(in.quality.host.value, 6);  // 5.5 rounded half up
         EXPECT_EQ(in.currentResolution.width, 640u);
         ASSERT_EQ(in.resolutionOptions.size(), 1u);
         EXPECT_EQ(in.resolutionOptions[0].name, "VGA");
       }},
      {"both codecs on: MPEG-4", {set("jpeg_param/jpeg_enable", "on")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.standard, 4); }},
      {"resolution by size text", {set("basic_param/mpeg4_res", "1280x960")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.currentResolution.height, 960u); }},
      {"resolution name without its space leaves the size", {set("basic_param/mpeg4_res", "qcif")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.currentResolution.width, 0u); }},
      {"bit rate 50 and 4000", {set("mpeg4_param/mpeg4_bitrate", "50")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.quality.host.value, 1); }},
      {"bit rate 4000", {set("mpeg4_param/mpeg4_bitrate", "4000")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.quality.host.value, 10); }},
      {"basic 12.5 code 0 is 12", {set("basic_param/basic_f_rate", "12.5"), set("mpeg4_param/mpeg4_frameskip", "0")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.framerate, 12); }},
      {"basic 15 code 6 has no entry: the lowest rate",
       {set("basic_param/basic_f_rate", "15"), set("mpeg4_param/mpeg4_frameskip", "6")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.framerate, 1); }},
      {"basic 12.5 code 6 has no entry: the lowest rate",
       {set("basic_param/basic_f_rate", "12.5"), set("mpeg4_param/mpeg4_frameskip", "6")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.framerate, 1); }},
      {"code 2000000000 has no entry", {set("mpeg4_param/mpeg4_frameskip", "2000000000")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.framerate, 1); }},
      // Codes are limited to 0..6 before the lookup: below the row is its first entry.
      {"negative code is code 0", {set("mpeg4_param/mpeg4_frameskip", "-3")},
       [](CorvaneDevice&, CorvaneInput& in) { EXPECT_EQ(in.framerate, 25); }},
      {"unknown basic rate keeps the rates", {set("basic_param/basic_f_rate", "24")},
       [](CorvaneDevice&, CorvaneInput& in) {
         // Without a row for basic rate 24 nothing is assigned, so the fresh device keeps its
         // initial 0 and empty set.
         EXPECT_EQ(in.framerate, 0);
         EXPECT_TRUE(in.framerateOptions.rates.empty());
       }},
      {"image values beyond the camera range snap",
       {set("image_q_param/alc_level", "2000000000"), set("image_q_param/detail", "-9")},
       [](CorvaneDevice&, CorvaneInput& in) {
         // 2000000000 is limited to 20, the top of the camera's range, and -9 to 0, the bottom;
         // these are 100 and 1 for the host.
         EXPECT_EQ(in.brightness.host.value, 100);
         EXPECT_EQ(in.sharpness.host.value, 1);
       }},
      {"counts of 2,000,000,000 keep 8",
       {set("model_info_param/total_sensor", "2000000000"), set("model_info_param/total_alarm", "2000000000"),
        set("sensor8_param/active", "open"), set("alarm8_param/active", "short"), set("sensor9_param/active", "open")},
       [](CorvaneDevice& d, CorvaneInput&) {
         // Eight is the upper limit for both counts, so sensor9_param is ignored although the
         // status has it. Sensor 2 is counted but has no section, and so stays not normally
         // closed.
         ASSERT_EQ(d.GetTriggerInputCount(), 8);
         ASSERT_EQ(d.GetOutputCount(), 8);
         EXPECT_TRUE(d.GetTriggerInput(7)->normallyClosed);
         EXPECT_TRUE(d.GetOutput(7)->normallyLow);
         EXPECT_FALSE(d.GetTriggerInput(1)->normallyClosed);
       }},
      {"negative counts keep none", {set("model_info_param/total_sensor", "-1")},
       [](CorvaneDevice& d, CorvaneInput&) { EXPECT_EQ(d.GetTriggerInputCount(), 0); }},
      {"no total_sensor and no total_alarm: none, despite their sections",
       {set("model_info_param/total_sensor", nullptr), set("model_info_param/total_alarm", nullptr)},
       [](CorvaneDevice& d, CorvaneInput&) {
         // The totals decide how many exist; a sensor1_param or alarm1_param section alone creates
         // nothing.
         EXPECT_EQ(d.GetTriggerInputCount(), 0);
         EXPECT_EQ(d.GetOutputCount(), 0);
       }},
      {"'Open' is not 'open'", {set("sensor1_param/active", "Open"), set("alarm1_param/active", "open")},
       [](CorvaneDevice& d, CorvaneInput&) {
         // The texts are compared with case, and for an alarm only "short" means normally low.
         EXPECT_FALSE(d.GetTriggerInput(0)->normallyClosed);
         EXPECT_FALSE(d.GetOutput(0)->normallyLow);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device per case keeps values of an earlier status from hiding one that was not set.
    // Its own address tells its log lines from those of device_.
    CorvaneDevice device(2);
    device.SetHost("127.0.25.2");
    ASSERT_EQ(RespondTo(device, StatusText(Edited(CameraStatus(), c.edits)), ParamRequestKind::Refresh),
              kResponseRemove | kResponseAccepted);
    CorvaneInput* input = dynamic_cast<CorvaneInput*>(device.GetVideoInput(0));
    ASSERT_NE(input, nullptr);
    c.check(device, *input);
  }
  EXPECT_TRUE(host_.Logged("127.0.25.2 unknown basic_rate"));
  EXPECT_TRUE(host_.Logged("127.0.25.2 frame-skip code 2000000000 has no rate at basic rate 25; taking 1"));
  EXPECT_TRUE(host_.Logged("127.0.25.2 frame-skip code 6 has no rate at basic rate 15; taking 1"));
  // The line quotes the code as the camera sent it, -3, although the lookup used the limited value
  // 0.
  EXPECT_TRUE(host_.Logged("127.0.25.2 frame-skip code -3 has no rate at basic rate 25; taking 25"));
  EXPECT_TRUE(host_.Logged("127.0.25.2 frame-skip code 6 has no rate at basic rate 12.5; taking 1"));
}

TEST_F(CameraDevice, StatusFailures) {
  struct Case {
    const char* what;
    StatusEdits edits;
    const char* line;
  };
  const Case cases[] = {
      {"no model", {{"model_serial_param/model", nullptr}}, "127.0.25.1 model, soft_version, and serial keys missing"},
      {"no enable key", {{"jpeg_param/jpeg_enable", nullptr}, {"mpeg4_param/mpeg4_enable", nullptr}},
       "127.0.25.1 mpeg4_enable and jpeg_enable missing"},
      {"no codec on", {{"mpeg4_param/mpeg4_enable", "off"}},
       "127.0.25.1 invalid video standard; enable either MPEG-4 or JPEG in web UI"},
      {"the one enable key there is off", {{"mpeg4_param/mpeg4_enable", nullptr}},
       "127.0.25.1 invalid video standard; enable either MPEG-4 or JPEG in web UI"},
      {"no threshold", {{"motion_detection_param/sensitivity_threshold_value", nullptr}},
       "127.0.25.1 could not find detection and sensitivity values"},
      {"window on without a coordinate", {{"motion_detection_param/det_1_ey", nullptr}},
       "127.0.25.1 could not find window coordinates for include window #1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CorvaneDevice device(3);
    device.SetHost("127.0.25.1");
    StatusFixture status = Edited(CameraStatus(), {{"model_info_param/total_sensor", "3"}});
    host_.Clear();
    EXPECT_EQ(RespondTo(device, StatusText(Edited(status, c.edits)), ParamRequestKind::Initial), kResponseRemove);
    EXPECT_TRUE(host_.Logged(c.line)) << c.line;
    // Neither the trigger inputs of this document nor the time settings.
    EXPECT_EQ(device.GetTriggerInputCount(), 0);
    EXPECT_TRUE(device.queue.requests.empty());
  }
}

// A key the status lacks (another firmware, a setting it does not have)
// keeps that one setting as the last status left it, with a line naming the
// key; the rest of the status applies and the camera is identified.
TEST_F(CameraDevice, AMissingVideoKeyKeepsItsSettingAndTheStatusGoesOn) {
  // What the first status left.
  struct Before {
    int32_t sharpness, hue, saturation, quality, framerate;
    uint32_t width;
  };
  struct Case {
    const char* what;
    StatusEdits edits;
    const char* line;
    void (*check)(const Before& first, const CorvaneInput& now);
  };
  const Case cases[] = {
      {"no detail", {{"image_q_param/detail", nullptr}, {"image_q_param/alc_level", "20"}},
       "127.0.25.4 could not find video settings detail; kept as they were",
       [](const Before& first, const CorvaneInput& now) {
         EXPECT_EQ(now.sharpness.host.value, first.sharpness);
         EXPECT_EQ(now.brightness.host.value, 100);
       }},
      {"hue not a number, no gain", {{"image_q_param/color_hue", "high"}, {"image_q_param/color_gain", nullptr}},
       "127.0.25.4 could not find video settings color_gain, color_hue; kept as they were",
       [](const Before& first, const CorvaneInput& now) {
         EXPECT_EQ(now.hue.host.value, first.hue);
         EXPECT_EQ(now.saturation.host.value, first.saturation);
       }},
      {"no basic rate: the frame rates stay", {{"basic_param/basic_f_rate", nullptr}, {"basic_param/mpeg4_res", "qcif "}},
       "127.0.25.4 could not find mpeg4 config basic_f_rate; kept as they were",
       [](const Before& first, const CorvaneInput& now) {
         EXPECT_EQ(now.framerate, first.framerate);
         EXPECT_EQ(now.currentResolution.width, 176u);
       }},
      {"JPEG without its quality factor",
       {{"mpeg4_param/mpeg4_enable", "off"}, {"jpeg_param/jpeg_enable", "on"}, {"jpeg_param/jpeg_qfactor", nullptr}},
       "127.0.25.4 could not find jpeg config jpeg_qfactor; kept as they were",
       [](const Before& first, const CorvaneInput& now) {
         EXPECT_EQ(now.standard, 0);
         EXPECT_EQ(now.quality.host.value, first.quality);
         EXPECT_EQ(now.currentResolution.width, 640u);
       }},
      {"JPEG without its resolution",
       {{"mpeg4_param/mpeg4_enable", "off"}, {"jpeg_param/jpeg_enable", "on"}, {"basic_param/jpeg_res", nullptr}},
       "127.0.25.4 could not find jpeg config jpeg_res; kept as they were",
       [](const Before& first, const CorvaneInput& now) {
         EXPECT_EQ(now.standard, 0);
         EXPECT_EQ(now.currentResolution.width, first.width);
         ASSERT_EQ(now.resolutionOptions.size(), 1u);
       }},
      {"a camera without MPEG-4 (no mpeg4_enable) streams JPEG",
       {{"mpeg4_param/mpeg4_enable", nullptr}, {"jpeg_param/jpeg_enable", "on"}}, nullptr,
       [](const Before&, const CorvaneInput& now) { EXPECT_EQ(now.standard, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CorvaneDevice device(4);
    device.SetHost("127.0.25.4");
    ASSERT_EQ(RespondTo(device, StatusText(CameraStatus()), ParamRequestKind::Initial),
              kResponseRemove | kResponseAccepted);
    CorvaneInput* input = dynamic_cast<CorvaneInput*>(device.GetVideoInput(0));
    ASSERT_NE(input, nullptr);
    const Before first = {input->sharpness.host.value, input->hue.host.value, input->saturation.host.value,
                          input->quality.host.value, input->framerate, input->currentResolution.width};
    host_.Clear();
    ASSERT_EQ(RespondTo(device, StatusText(Edited(CameraStatus(), c.edits)), ParamRequestKind::Refresh),
              kResponseRemove | kResponseAccepted);
    ASSERT_EQ(dynamic_cast<CorvaneInput*>(device.GetVideoInput(0)), input);
    if (c.line != nullptr) {
      EXPECT_EQ(host_.Logs(kLogWarning), std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(host_.Logs(kLogWarning).empty());
    }
    c.check(first, *input);
    EXPECT_EQ(device.name, "X100");
  }
}

TEST_F(CameraDevice, ResponseKinds) {
  EXPECT_EQ(Respond("", ParamRequestKind::Change), kResponseRemove | kResponseAccepted);
  EXPECT_EQ(Respond(StatusText(CameraStatus()), static_cast<ParamRequestKind>(3)), kResponseRemove);
  EXPECT_EQ(Respond(""), kResponseRemove);
  EXPECT_TRUE(host_.Logged("127.0.25.1 GetCorvaneResponseMap failed"));
  EXPECT_EQ(Respond("no sections here\r\n"), kResponseRemove);
  EXPECT_EQ(Respond("[]]\r\nmodel : X\r\n"), kResponseRemove);
  EXPECT_EQ(host_.CountLogged("127.0.25.1 expected non-empty map"), 2u);
  EXPECT_TRUE(Take().empty());
  // An empty section name in an otherwise good status: the request completes.
  EXPECT_EQ(Respond("[]\r\n[]]\r\n" + StatusText(CameraStatus())), kResponseRemove | kResponseAccepted);
  EXPECT_EQ(device_.name, "X100");
  EXPECT_TRUE(Take().empty());  // a Refresh pushes no time settings
  // A refused change or refresh is dropped alone; a refused status read of
  // the connect sequence fails the exchange (the camera is not identified).
  HttpResponse refusal;
  refusal.statusCode = 400;
  EXPECT_TRUE(device_.DropRefused(refusal, static_cast<uint32_t>(ParamRequestKind::Change), 0));
  EXPECT_TRUE(device_.DropRefused(refusal, static_cast<uint32_t>(ParamRequestKind::Refresh), 0));
  EXPECT_FALSE(device_.DropRefused(refusal, static_cast<uint32_t>(ParamRequestKind::Initial), 0));
}

TEST_F(CameraDevice, InitialStatusPushesTheTimeSettings) {
  struct Case {
    const char* what;
    const char* ntp;
    const char* local;
    Queries expected;
  };
  // The date request follows the NTP request in each case, whatever became of the address.
  const Queries date = {{"API_MODE=date_param&timezone=UTC", 1}};
  auto with = [&](const char* ntpQuery) {
    Queries q{{ntpQuery, 1}};
    q.insert(q.end(), date.begin(), date.end());
    return q;
  };
  // An empty setting falls back to the local address, and without one ip_add is left out. Text
  // that is neither an address nor a host name also leaves it out, even when a local address is
  // known, so it does not reach the camera.
  const Case cases[] = {
      {"dotted address", "192.0.2.1", "", with("API_MODE=ntp_param&enable=on&ip_add=192.0.2.1&interval_time=1")},
      {"empty: this end's address", "", "127.0.25.9",
       with("API_MODE=ntp_param&enable=on&ip_add=127.0.25.9&interval_time=1")},
      {"empty, no address learned yet", "", "", with("API_MODE=ntp_param&enable=on&interval_time=1")},
      {"text that is no host name is left out", "pool.ntp.org&API_MODE=reboot", "127.0.25.9",
       with("API_MODE=ntp_param&enable=on&interval_time=1")},
      {"a name with a space is left out", "ntp server", "", with("API_MODE=ntp_param&enable=on&interval_time=1")},
      {"a name with CR LF is left out", "ntp\r\nX-Injected: 1", "",
       with("API_MODE=ntp_param&enable=on&interval_time=1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GetPluginInstance()->ntpAddress = c.ntp;
    device_.SetLocalAddress(c.local);
    // Any value but 0 would do; it makes the reset to 0 visible.
    device_.lastOpenAttempt = 99;
    ASSERT_EQ(Respond(StatusText(CameraStatus()), ParamRequestKind::Initial), kResponseRemove | kResponseAccepted);
    EXPECT_EQ(Take(), c.expected);
    EXPECT_EQ(device_.lastOpenAttempt, 0);  // the next request goes at once
  }
  // The refused text is logged in its encoded form, so "&" and "=" appear as %26 and %3D.
  EXPECT_TRUE(
      host_.Logged("127.0.25.1 NTP server \"pool.ntp.org%26API_MODE%3Dreboot\" is neither an IPv4 address nor a host "
                   "name; not sent"));
}

// The answer is taken up as the connection fills its sets, which every pass
// does; the connection then opens towards a loopback address nothing serves.
TEST_F(CameraDevice, NtpNameIsResolvedOffTheLoop) {
  device_.SetHost("127.0.28.2");
  device_.SetResolver(&resolver_);
  GetPluginInstance()->ntpAddress = "ntp.example";
  // The answer is in place before NtpAddressChanged starts the lookup.
  g_answer = "198.51.100.7";
  g_resolves = true;
  device_.NtpAddressChanged();
  // Until the answer is there, the name itself, as when it does not resolve.
  const Queries pending = Take();
  // Two requests, the NTP settings and then the date settings.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].first, "API_MODE=ntp_param&enable=on&ip_add=ntp.example&interval_time=1");
  // Once this returns the resolver has its answer, but the queue is still empty: the device looks
  // for it when its connection sets are filled.
  resolver_.WaitIdle();
  FdSet readSet, writeSet, exceptSet;
  device_.FillConnectionSets(&readSet, &writeSet, &exceptSet);
  Queries resolved = Take();
  // Both time settings are queued again, not just the address.
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].first, "API_MODE=ntp_param&enable=on&ip_add=198.51.100.7&interval_time=1");
  // Cached: the next push has the address at once, and a later pass adds nothing.
  device_.NtpAddressChanged();
  EXPECT_EQ(Take()[0].first, "API_MODE=ntp_param&enable=on&ip_add=198.51.100.7&interval_time=1");
  // The answer was taken up before, so filling the sets again must not push a second time.
  device_.FillConnectionSets(&readSet, &writeSet, &exceptSet);
  EXPECT_TRUE(Take().empty());
}

TEST_F(CameraDevice, NtpNameThatDoesNotResolveIsSentAsItIs) {
  device_.SetHost("127.0.28.2");
  device_.SetResolver(&resolver_);
  GetPluginInstance()->ntpAddress = "nowhere.example";
  g_resolves = false;
  device_.NtpAddressChanged();
  EXPECT_EQ(Take()[0].first, "API_MODE=ntp_param&enable=on&ip_add=nowhere.example&interval_time=1");
  resolver_.WaitIdle();
  FdSet readSet, writeSet, exceptSet;
  device_.FillConnectionSets(&readSet, &writeSet, &exceptSet);
  // The name itself has already been sent, so a failed lookup gives nothing new to push.
  EXPECT_TRUE(Take().empty());
  // An explicit push still goes out after the failure, again with the name, leaving the camera to
  // resolve it.
  device_.NtpAddressChanged();
  EXPECT_EQ(Take()[0].first, "API_MODE=ntp_param&enable=on&ip_add=nowhere.example&interval_time=1");
}

// Identity, trigger inputs and outputs come from a status and go with the reset; the single video
// input belongs to the device and stays.
TEST_F(CameraDevice, ResetForgetsTheCamera) {
  Identify();
  device_.Reset();
  EXPECT_EQ(device_.name, "");
  EXPECT_EQ(device_.serial, "");
  EXPECT_EQ(device_.GetTriggerInputCount(), 0);
  EXPECT_EQ(device_.GetOutputCount(), 0);
  EXPECT_EQ(device_.GetVideoInputCount(), 1);
}

TEST(HostNames, DottedAddressesAndNames) {
  struct Case {
    const char* text;
    bool dotted;
    bool name;
  };
  const Case cases[] = {
      {"192.0.2.1", true, false},     {"ntp.example", false, true},    {"pool-1.ntp.org", false, true},
      {"localhost", false, true},     {"1.2.3.999", false, false},     {"-ntp.example", false, false},
      {"ntp-.example", false, false}, {"ntp..example", false, false},  {"ntp.example.", false, false},
      {"ntp_1.example", false, false}, {"", false, false},             {"a b", false, false},
      {"a&b=c", false, false},        {"a#b", false, false},           {"1.2.3", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsDottedAddress(c.text), c.dotted);
    EXPECT_EQ(IsValidHostName(c.text), c.name);
  }
  // The length of 9 takes in the null byte and the "x" after it; a check that stopped at the null
  // would see a valid address.
  EXPECT_FALSE(IsDottedAddress(std::string("1.2.3.4\0x", 9)));
  // A label may have 63 characters but not 64.
  EXPECT_FALSE(IsValidHostName(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(IsValidHostName(std::string(63, 'a') + ".example"));
  std::string longName;
  for (int i = 0; i < 64; ++i) longName += "abc.";
  // 64 times "abc." plus "x" is 257 characters. Each label is short, so only the total length can
  // cause the refusal.
  EXPECT_FALSE(IsValidHostName(longName + "x"));
}

}  // namespace

namespace {

// Atomic because lookups are counted while the resolver works and read by the test.
std::atomic<int> g_lookups{0};
// Succeeds for one name only, so the same function serves for cached answers and cached failures.
bool CountingResolve(const std::string& name, std::string* address) {
  ++g_lookups;
  if (name != "ntp.example") return false;
  *address = "198.51.100.7";
  return true;
}

// Follows entries from pending to answered, expired and crowded out, using the lookup count to
// tell a cached answer from a new lookup.
TEST(HostNameResolverCache, OneLookupPerNameUntilTheCacheTimeEnds) {
  Clock::Freeze(kStartMs);
  g_lookups = 0;
  {
    // The inner scope destroys the resolver while the clock is still frozen and with lookups
    // possibly still queued.
    HostNameResolver resolver(&CountingResolve);
    // The first question returns at once with Pending and starts the lookup.
    EXPECT_EQ(resolver.Lookup("ntp.example").state, HostNameResolver::State::Pending);
    EXPECT_EQ(resolver.Lookup("bad.example").state, HostNameResolver::State::Pending);
    resolver.WaitIdle();
    HostNameResolver::Answer answer = resolver.Lookup("ntp.example");
    EXPECT_EQ(answer.state, HostNameResolver::State::Resolved);
    EXPECT_EQ(answer.address, "198.51.100.7");
    EXPECT_EQ(resolver.Lookup("bad.example").state, HostNameResolver::State::Failed);
    // Four questions but two lookups: the failure is cached just like the address.
    EXPECT_EQ(g_lookups.load(), 2);
    // An hour later the old answer serves while the name is looked up again.
    Clock::Advance(HostNameResolver::kCacheSeconds * 1000);
    EXPECT_EQ(resolver.Lookup("ntp.example").state, HostNameResolver::State::Resolved);
    resolver.WaitIdle();
    // The third lookup is the renewal of ntp.example; bad.example was not asked for again.
    EXPECT_EQ(g_lookups.load(), 3);
    // A cache full of names in work answers Failed without keeping the name;
    // once answered they make room, and the name is looked up when asked again.
    const std::string last = "n" + std::to_string(HostNameResolver::kMaxEntries + 1) + ".example";
    // Asks for two names more than the cache holds, numbered 0 to kMaxEntries + 1, so that last is
    // the final one.
    for (size_t i = 0; i < HostNameResolver::kMaxEntries + 2; ++i) resolver.Lookup("n" + std::to_string(i) + ".example");
    resolver.WaitIdle();
    // The name may have been turned away in the loop above, so it is asked for again now that
    // answered entries can make room. Its lookup then fails, because CountingResolve doesn't know
    // it.
    resolver.Lookup(last);
    resolver.WaitIdle();
    EXPECT_EQ(resolver.Lookup(last).state, HostNameResolver::State::Failed);
    // Queued work at destruction does not hold it up beyond the lookup running.
    for (int i = 0; i < 20; ++i) resolver.Lookup("late" + std::to_string(i) + ".example");
  }
  Clock::Thaw();
}

}  // namespace
