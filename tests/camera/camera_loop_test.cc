// CorvaneDevice in the manager's loop against a scripted HTTP camera on
// 127.0.25.N: identification end to end, the device list the host gets (once
// for a status that changes it, not for one that does not), and a refused
// login.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/corvane_device.h"
#include "camera/corvane_device_resolver.h"
#include "camera/param_request.h"
#include "camera_status_fixture.h"
#include "net/base64.h"
#include "net/loopback_peer.h"
#include "net/scripted_http_camera.h"
#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "support/host_capture.h"

namespace {

// Drives a real ipManager pass by pass against a camera thread on a loopback address and checks
// both ends of the exchange. The fixture posts a device configuration to the manager, and RunPass
// then moves the device's requests on until a condition on the camera's request count and the
// device's state holds. What the camera received is read from its recorded requests, and what the
// host received from the captured records. The clock is frozen, so waiting times end only where a
// test advances it.
constexpr int64_t kStartMs = kUnixEpochMs + 1750000000000LL;
const char kPassword[] = "cam-Secret-9";

// Content-Length is taken from the body, so Reply(401, "login") announces 5 bytes under "401
// Unauthorized". A status other than 200 and 401 gets the reason "Error".
std::string Reply(int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Error";
  return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A camera on its own thread: one request per connection, answered by the
// test's handler from the request's first line, then closed.
class ScriptedCamera : public loopback::ScriptedHttpCamera {
 public:
  typedef std::function<std::string(const std::string& requestLine)> Handler;
  // Wrap is static because it runs before the base class is constructed.
  ScriptedCamera(const char* address, Handler handler) : ScriptedHttpCamera(address, Wrap(std::move(handler))) {}
  void SetHandler(Handler handler) { ScriptedHttpCamera::SetHandler(Wrap(std::move(handler))); }

 private:
  // The returned function holds its own copy of the handler, so it stays valid after this call. A
  // request without CR LF reaches the handler whole, since substr then takes everything.
  static ScriptedHttpCamera::Handler Wrap(Handler handler) {
    return [handler](const std::string& request) {
      return loopback::HttpReply{{handler(request.substr(0, request.find("\r\n")))}};
    };
  }
};

std::string FirstLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Each test gets its own settings directory and manager, while the plugin instance and the clock
// are shared by the process and must be put back afterwards.
class CameraLoop : public ::testing::Test {
 protected:
  CameraLoop() {
    // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
    char pattern[] = "/tmp/corvane-camera-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir_ = made != nullptr ? made : "/tmp";
    GetPluginInstance()->SetSettingsFileName(dir_ + "/CorvanePI.xml");
    GetPluginInstance()->SetDeviceFactory(nullptr);
    GetPluginInstance()->ntpAddress = "192.0.2.44";
    // RefusedLoginClearsTheQueueAndAsksAgainAtThePace advances the clock by exactly these 300
    // seconds; change both together.
    GetPluginInstance()->secondsPerConnect = 300;
    Clock::Freeze(kStartMs);
    manager_.reset(new ipManager);
  }
  ~CameraLoop() override {
    // The manager goes first, while the settings file name and the frozen clock still hold, and
    // whatever it logs on the way out is part of the password check below.
    manager_.reset();
    GetPluginInstance()->SetSettingsFileName("");
    GetPluginInstance()->ntpAddress.clear();
    Clock::Thaw();
    std::string command = "rm -rf '" + dir_ + "'";
    // When mkdtemp failed, dir_ is "/tmp" itself, which must not be deleted.
    if (dir_ != "/tmp" && system(command.c_str()) != 0) perror("rm");
    for (const CapturedRecord& r : host_.Records()) {
      if (r.kind() == kRecordConfig) continue;  // the device list keeps the password, as the host needs
      EXPECT_EQ(r.text().find(kPassword), std::string::npos) << r.text();
    }
  }

  void Configure(uint16_t port, const char* address) {
    const std::string text = "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"" +
                             std::string(address) + "\" Port=\"" + std::to_string(port) +
                             "\" username=\"admin\" password=\"" + kPassword +
                             "\" Enabled=\"1\" /></Devices></Nexo>";
    std::vector<char> buffer(text.begin(), text.end());
    // The message is processed before buffer goes out of scope, and the device can be looked up as
    // soon as Configure returns. The length excludes any terminating null, as the vector holds
    // none.
    manager_->post(new Msg(kMsgIoctl, buffer.data(), static_cast<int32_t>(buffer.size()), 0));
    manager_->processmsgs();
  }
  // Looks the device up afresh on each call; null when number 1 is absent or is another type.
  CorvaneDevice* Device() { return dynamic_cast<CorvaneDevice*>(manager_->GetDevice(1)); }
  // Passes until done() holds (at most maxPasses).
  bool PassUntil(const std::function<bool()>& done, int maxPasses = 60) {
    for (int i = 0; i < maxPasses; ++i) {
      // Testing before the pass means a condition that already holds costs no pass; the check
      // after the loop sees the effect of the last one.
      if (done()) return true;
      manager_->RunPass();
    }
    return done();
  }
  // Waits pair this with a request count, because a request seen by the camera does not show that
  // the device has dealt with the reply.
  bool Settled() { return Device() != nullptr && Device()->ConfigReady(); }
  std::vector<std::string> Lists() const {
    std::vector<std::string> out;
    for (const CapturedRecord& r : host_.OfKind(kRecordConfig)) out.push_back(r.text());
    return out;
  }
  // The published Device element's attribute, or the Trigger element's.
  static std::string Attribute(const std::string& list, const char* child, const char* name) {
    // A null child reads the Device element itself. A missing element or attribute at any level
    // gives "(none)", and the value is copied out before the document that owns it is destroyed.
    TiXmlDocument document;
    document.Parse(list.c_str());
    TiXmlElement* root = document.FirstChildElement("Nexo");
    TiXmlElement* devices = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
    TiXmlElement* device = devices != nullptr ? devices->FirstChildElement("Device") : nullptr;
    if (device != nullptr && child != nullptr) device = device->FirstChildElement(child);
    const char* value = device != nullptr ? device->Attribute(name) : nullptr;
    return value != nullptr ? value : "(none)";
  }

  std::string dir_;
  HostCapture host_;
  std::unique_ptr<ipManager> manager_;
};

// Requests that change a setting get an empty 200; only a status request is answered with the
// document.
std::string StatusOr200(const std::string& status, const std::string& line) {
  return Reply(200, line.find("API_MODE=get_status") != std::string::npos ? status : std::string());
}

TEST_F(CameraLoop, IdentifiesTheCameraAndTellsTheHostOnce) {
  std::string status = StatusText(CameraStatus());
  ScriptedCamera camera("127.0.25.10", [&](const std::string& line) { return StatusOr200(status, line); });
  Configure(camera.port(), "127.0.25.10");
  ASSERT_NE(Device(), nullptr);
  // Configuring may itself publish lists, so later counts are taken relative to this one.
  const size_t listsAfterConfig = Lists().size();
  // Six requests are the status, three event settings and two time settings.
  ASSERT_TRUE(PassUntil([&] { return camera.Count() >= 6 && Settled(); }));

  const std::string path = "GET /cgi-bin/adm/param_set.cgi?API_MODE=";
  std::vector<std::string> lines;
  for (const std::string& r : camera.Requests()) lines.push_back(FirstLine(r));
  // Then the device core drives the new alarm output to its idle state.
  ASSERT_TRUE(PassUntil([&] { return camera.Count() >= 7 && Settled(); }));
  ASSERT_EQ(camera.Count(), 7u);
  EXPECT_EQ(FirstLine(camera.Requests()[6]), path + "alarm1_param&alarm=off&active=short HTTP/1.0");
  // The seventh request may already have arrived when the lines were collected, so the list is cut
  // to the six compared here.
  lines.resize(6);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       path + "get_status&page=all HTTP/1.0",
                       path + "event_param&invalid_period_event=5 HTTP/1.0",
                       path + "sensor_param&effective_time=always HTTP/1.0",
                       path + "motion_detection_param&effective_time=always HTTP/1.0",
                       path + "ntp_param&enable=on&ip_add=192.0.2.44&interval_time=1 HTTP/1.0",
                       path + "date_param&timezone=UTC HTTP/1.0",
                   }));
  std::string credentials = std::string("admin:") + kPassword;
  char encoded[128];
  // The 18 characters of "admin:cam-Secret-9" become 24 in Base64; the returned length, not a
  // terminator, marks the end.
  size_t n = Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(), encoded,
                          sizeof encoded);
  EXPECT_NE(camera.Requests()[0].find("Authorization: Basic " + std::string(encoded, n) + "\r\n"), std::string::npos);
  EXPECT_NE(camera.Requests()[0].find("User-Agent: HalvornDVR\r\n"), std::string::npos);

  // The identity and the counts reach the host with the pass that read them.
  std::vector<std::string> lists = Lists();
  ASSERT_EQ(lists.size(), listsAfterConfig + 1) << host_.Logs().size();
  EXPECT_EQ(Attribute(lists.back(), nullptr, "Name"), "X100");
  EXPECT_EQ(Attribute(lists.back(), nullptr, "Firmware"), "2.1.0");
  EXPECT_EQ(Attribute(lists.back(), nullptr, "Serial"), "00:11:22:33:44:55");
  EXPECT_EQ(Attribute(lists.back(), "Trigger", "Inputs"), "1");
  EXPECT_EQ(Attribute(lists.back(), "Trigger", "Outputs"), "1");
  EXPECT_EQ(Attribute(lists.back(), "Video", "Inputs"), "1");

  // The same status again publishes nothing.
  QueueStatusRequest(*Device(), false);
  Device()->RestartConfigTimer();
  ASSERT_TRUE(PassUntil([&] { return camera.Count() >= 8 && Settled(); }));
  // Two further passes give an unwanted second list the chance to appear before the count is
  // checked.
  for (int i = 0; i < 2; ++i) manager_->RunPass();
  EXPECT_EQ(Lists().size(), listsAfterConfig + 1);

  // A status with another name and frame rate is published once.
  StatusFixture changed = CameraStatus();
  SetStatus(&changed, "model_serial_param", "model", "X200");
  SetStatus(&changed, "mpeg4_param", "mpeg4_frameskip", "2");
  // The handler owns its copy of the new text, whereas the first one refers to the local status.
  camera.SetHandler([text = StatusText(changed)](const std::string& line) { return StatusOr200(text, line); });
  QueueStatusRequest(*Device(), false);
  Device()->RestartConfigTimer();
  ASSERT_TRUE(PassUntil([&] { return camera.Count() >= 9 && Settled(); }));
  for (int i = 0; i < 2; ++i) manager_->RunPass();
  lists = Lists();
  ASSERT_EQ(lists.size(), listsAfterConfig + 2);
  EXPECT_EQ(Attribute(lists.back(), nullptr, "Name"), "X200");
  EXPECT_NE(lists.back().find("Framerate=\"10\""), std::string::npos) << lists.back();
  // The scripted camera has no RTSP service: the stream's refused connects
  // are the only warnings.
  std::vector<std::string> warnings;
  for (const std::string& line : host_.Logs(kLogWarning))
    if (line.find("RTSPSocket") == std::string::npos) warnings.push_back(line);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(CameraLoop, RefusedLoginClearsTheQueueAndAsksAgainAtThePace) {
  // Atomic because the camera's thread reads it while the test thread changes it.
  std::atomic<bool> refuse{true};
  const std::string status = StatusText(CameraStatus());
  ScriptedCamera camera("127.0.25.11", [&](const std::string& line) {
    return refuse ? Reply(401, "login") : StatusOr200(status, line);
  });
  Configure(camera.port(), "127.0.25.11");
  ASSERT_TRUE(PassUntil([&] { return camera.Count() >= 1 && Device()->lastOpenAttempt != 0 && !Device()->IsOpen(); }));
  EXPECT_TRUE(host_.Logged("127.0.25.11 ConfigSocket Received HTTP status 401"));
  // The queue was dropped and the connect sequence queued again, waiting
  // for the pace; the camera is not identified.
  ASSERT_EQ(Device()->queue.requests.size(), 4u);
  EXPECT_EQ(Device()->queue.requests.front().url.QueryString(), "?API_MODE=get_status&page=all");
  // Kind 2 is what the status request of a connect carries; a later refresh carries 0.
  EXPECT_EQ(Device()->queue.requests.front().kind, 2u);
  EXPECT_EQ(Device()->name, "");
  EXPECT_EQ(Device()->GetTriggerInputCount(), 0);
  // With the clock standing still, passes alone must not send the waiting requests.
  for (int i = 0; i < 3; ++i) manager_->RunPass();
  EXPECT_EQ(camera.Count(), 1u);

  refuse = false;
  Clock::Advance(300 * 1000);
  // The count includes the refused request, so this waits for five more.
  ASSERT_TRUE(PassUntil([&] { return camera.Count() >= 6 && Settled(); }));
  EXPECT_EQ(Device()->name, "X100");
}

// A name lookup that answers only once the test opens the gate, as a slow
// name server would.
std::mutex g_gateMutex;
std::condition_variable g_gateOpened;
// Guarded by g_gateMutex. Nothing closes the gate again, so another test that needs it shut has to
// reset it first.
bool g_gateOpen = false;
bool GatedResolve(const std::string& /*name*/, std::string* address) {
  std::unique_lock<std::mutex> lock(g_gateMutex);
  // The predicate lets a lookup that starts after the gate was opened go straight through instead
  // of missing the notification.
  g_gateOpened.wait(lock, [] { return g_gateOpen; });
  *address = "198.51.100.7";
  return true;
}

TEST_F(CameraLoop, AnNtpNameAnsweredAfterTheConnectionWentIdleIsStillPushed) {
  GetPluginInstance()->ntpAddress = "ntp.example";
  HostNameResolver resolver(&GatedResolve);
  const std::string status = StatusText(CameraStatus());
  ScriptedCamera camera("127.0.28.1", [&](const std::string& line) { return StatusOr200(status, line); });
  Configure(camera.port(), "127.0.28.1");
  ASSERT_NE(Device(), nullptr);
  // Set before the first pass, so that the name lookup goes to the gated resolver.
  Device()->SetResolver(&resolver);
  auto sent = [&](const std::string& fragment) {
    size_t n = 0;
    for (const std::string& r : camera.Requests()) n += FirstLine(r).find(fragment) != std::string::npos;
    return n;
  };
  // Identified, the time settings sent with the name itself, the alarm
  // output driven: nothing is left to send.
  ASSERT_TRUE(PassUntil([&] { return camera.Count() >= 7 && Settled(); }));
  // The closing "&" makes the match cover the whole value, not just its beginning.
  EXPECT_EQ(sent("ntp_param&enable=on&ip_add=ntp.example&"), 1u);
  for (int i = 0; i < 3; ++i) manager_->RunPass();
  ASSERT_EQ(camera.Count(), 7u);

  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
  }
  g_gateOpened.notify_all();
  // The answer is in the resolver before the next pass, so ten passes are enough to push it.
  resolver.WaitIdle();
  EXPECT_TRUE(PassUntil([&] { return sent("ntp_param&enable=on&ip_add=198.51.100.7&") == 1 && Settled(); }, 10));
  // The device outlives this test body's resolver, so it must stop pointing to it here.
  Device()->SetResolver(&HostNameResolver::Shared());
}

}  // namespace
