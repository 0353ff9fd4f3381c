// Command documents for test devices, through the manager's Write path:
// immediate PTZ commands, recording and alarm requests on video inputs, and
// the time-bounded requests that switch alarm outputs across device ticks.
#include "device_env.h"

#include "device/alarm_output.h"
#include "ptypes/ptypes.h"

namespace {

using Calls = std::vector<std::string>;

// Sends command documents to device 1 and follows them to camera calls, log lines and stored
// requests. A video input command without a Time acts at once; one with both a Time and an Action
// is stored under its action number. Alarm and recording requests belong to a video input, output
// requests to an alarm output, and the device tick later switches the outputs and drops requests
// that have ended. The clock moves only where a test advances it, so expected times can be worked
// out exactly. Tests start from Ready, because PTZ commands need an input that receives video.
class DeviceCommand : public DeviceEnv {
 protected:
  // Marks both inputs as receiving, since a PTZ command is otherwise dropped, and zeroes the timer
  // count so that tests can expect exact numbers. The result is null when the device could not be
  // made, so callers check it first.
  TestDevice* Ready() {
    TestDevice* device = MakeDevice(1);
    if (device != nullptr) {
      for (int i = 0; i < 2; ++i) device->Input(i)->receiving = true;
      device->restartConfigTimerCount = 0;
    }
    return device;
  }
  // The attributes are pasted in as raw text, Number included, so a case can leave out or spoil
  // any one of them.
  void VideoCommand(const std::string& attributes) {
    Command("<Device Number=\"1\"><Video><Input " + attributes + "/></Video></Device>");
  }
  void OutputCommand(const std::string& attributes) {
    Command("<Device Number=\"1\"><Trigger><Output " + attributes + "/></Trigger></Device>");
  }
  static std::string T() { return std::to_string(UnixNow()); }
};

TEST_F(DeviceCommand, VideoInputCommands) {
  const int64_t now = Clock::NowMs();
  struct Case {
    const char* label;
    std::string attributes;
    Calls ptz;
    const char* log;  // the PTZ log line, or null for none
    size_t alarms;
    // Compared only when an alarm request is expected. In most rows -1 is a filler, but in the row
    // with Opcode 60 and no Parm it is the parameter actually stored.
    int32_t alarmParameter;
    size_t recordings;
  };
  const std::string t = "Time=\"" + T() + "\"";
  // Parm is read as a real number and cut toward zero, so 3.9 gives 3 and -0.5 gives 0, while -1,
  // text, nan and 1e300 give no command. Without a Time the command runs at once even if an Action
  // is present. With Time and Action nothing runs at once: opcode 60 with Alarm stores an alarm
  // request, and Record stores a recording request.
  const Case cases[] = {
      {"opcode and Parm without Time: at once", "Number=\"0\" Opcode=\"33\" Parm=\"5\"", {"PtzPan(0,33,5)"},
       "10.1.1.5 Received PTZ command PTZ_PAN_LEFT_CMD; param = 5", 0, -1, 0},
      {"Parm 3.9 is 3", "Number=\"1\" Opcode=\"17\" Parm=\"3.9\"", {"PtzZoom(1,17,3)"},
       "10.1.1.5 Received PTZ command PTZ_ZOOM_IN_CMD; param = 3", 0, -1, 0},
      {"Parm -0.5 is 0", "Number=\"0\" Opcode=\"53\" Parm=\"-0.5\"", {"PtzTilt(0,53,0)"},
       "10.1.1.5 Received PTZ command PTZ_TILT_UP_CMD; param = 0", 0, -1, 0},
      {"preset go-to without an action", "Number=\"0\" Opcode=\"60\" Parm=\"2\" Alarm=\"1\"", {"PtzPreset(0,60,2)"},
       "10.1.1.5 Received PTZ command PTZ_PRESET_GOTO_CMD; param = 2", 0, -1, 0},
      {"action without Time is immediate", "Number=\"0\" Opcode=\"59\" Parm=\"2\" Action=\"4\" Alarm=\"1\"",
       {"PtzPreset(0,59,2)"}, "10.1.1.5 Received PTZ command PTZ_PRESET_CLEAR_CMD; param = 2", 0, -1, 0},
      {"opcode 73 has no name and no camera operation", "Number=\"0\" Opcode=\"73\" Parm=\"1\"", {},
       "10.1.1.5 Received PTZ command ; param = 1", 0, -1, 0},
      {"opcode 74", "Number=\"0\" Opcode=\"74\" Parm=\"1\"", {},
       "10.1.1.5 Received PTZ command PTZ_OPCODE_LAST; param = 1", 0, -1, 0},
      {"opcode 60 with Time and Action registers an alarm preset",
       "Number=\"0\" Opcode=\"60\" Parm=\"4\" Action=\"7\" Alarm=\"1\" " + t, {}, nullptr, 1, 4, 0},
      {"another opcode with Time and Action registers nothing",
       "Number=\"0\" Opcode=\"33\" Parm=\"4\" Action=\"7\" Alarm=\"1\" " + t, {}, nullptr, 0, -1, 0},
      {"recording request", "Number=\"0\" Action=\"3\" Record=\"1\" " + t, {}, nullptr, 0, -1, 1},
      {"recording request with Opcode 60 and Alarm but no Parm",
       "Number=\"0\" Opcode=\"60\" Action=\"3\" Record=\"1\" Alarm=\"1\" " + t, {}, nullptr, 1, -1, 1},
      {"request without Time", "Number=\"0\" Action=\"3\" Record=\"1\"", {}, nullptr, 0, -1, 0},
      {"request without Action", "Number=\"0\" Record=\"1\" " + t, {}, nullptr, 0, -1, 0},
      {"Parm -1 is no command", "Number=\"0\" Opcode=\"33\" Parm=\"-1\"", {}, nullptr, 0, -1, 0},
      {"Parm not a number", "Number=\"0\" Opcode=\"33\" Parm=\"left\"", {}, nullptr, 0, -1, 0},
      {"Parm beyond 32 bits", "Number=\"0\" Opcode=\"33\" Parm=\"1e300\"", {}, nullptr, 0, -1, 0},
      {"Parm not finite", "Number=\"0\" Opcode=\"33\" Parm=\"nan\"", {}, nullptr, 0, -1, 0},
      {"no such input", "Number=\"2\" Opcode=\"33\" Parm=\"1\"", {}, nullptr, 0, -1, 0},
      {"negative input", "Number=\"-1\" Opcode=\"33\" Parm=\"1\"", {}, nullptr, 0, -1, 0},
      {"no Number", "Opcode=\"33\" Parm=\"1\"", {}, nullptr, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice* device = Ready();
    ASSERT_NE(device, nullptr);
    VideoCommand(c.attributes);
    EXPECT_EQ(device->CallsOf("Ptz"), c.ptz);
    // Together with the line above this shows that the PTZ calls are the only calls the command
    // made.
    EXPECT_EQ(device->calls.size(), c.ptz.size());
    // The log line, not the camera call, marks an accepted command: opcodes 73 and 74 are logged
    // and restart the timer without reaching the camera.
    if (c.log != nullptr) {
      EXPECT_EQ(host_.Logs(kLogTrace), std::vector<std::string>{c.log});
      // Every command, routed or not, restarts the configuration timer.
      EXPECT_EQ(device->restartConfigTimerCount, 1);
    } else {
      EXPECT_TRUE(host_.Logs().empty());
      EXPECT_EQ(device->restartConfigTimerCount, 0);
    }
    const PtzState& ptz = device->Input(0)->ptz;
    EXPECT_EQ(ptz.alarmRequests.Count(), c.alarms);
    if (c.alarms != 0) {
      EXPECT_EQ(ptz.alarmRequests.LatestParameter(), c.alarmParameter);
      // Requests are looked up by action number, and the rows that store an alarm use 7 or 3. The
      // Time attribute holds whole seconds, so the start is the current time with its milliseconds
      // cut off.
      EXPECT_EQ(ptz.alarmRequests.Find(c.attributes.find("Action=\"7\"") != std::string::npos ? 7 : 3)->start,
                now - now % 1000);
    }
    EXPECT_EQ(ptz.recordingRequests.Count(), c.recordings);
    // An immediate command marks the input's quiet time.
    int inputIndex = c.attributes.find("Number=\"1\"") != std::string::npos ? 1 : 0;
    EXPECT_EQ(pt::isvalid(device->Input(inputIndex)->ptz.lastPtzCommand), !c.ptz.empty() || c.log != nullptr);
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

TEST_F(DeviceCommand, APtzCommandForAnInputWithoutVideoIsDroppedSilently) {
  TestDevice* device = Ready();
  ASSERT_NE(device, nullptr);
  // Undoes what Ready set for this input. The same attributes on a receiving input give
  // PtzPan(0,33,5), as the first row of the table above shows.
  device->Input(0)->receiving = false;
  VideoCommand("Number=\"0\" Opcode=\"33\" Parm=\"5\"");
  EXPECT_TRUE(device->calls.empty());
  EXPECT_TRUE(host_.Logs().empty());
  EXPECT_EQ(device->restartConfigTimerCount, 0);
}

TEST_F(DeviceCommand, RequestTimesCarryTheirMilliseconds) {
  struct Case {
    const char* milliseconds;
    int64_t offset;
  };
  // Out of range counts as absent rather than moving the time.
  const Case cases[] = {{"250", 250}, {"0", 0}, {"999", 999}, {"1000", 0}, {"-1", 0}, {"x", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    TestDevice* device = Ready();
    ASSERT_NE(device, nullptr);
    // One Time and Milliseconds pair goes to a recording request and to an output request, because
    // both must read it alike.
    VideoCommand("Number=\"0\" Action=\"1\" Record=\"1\" Time=\"1000\" Milliseconds=\"" +
                 std::string(c.milliseconds) + "\"");
    OutputCommand("Number=\"1\" Action=\"1\" Alarm=\"1\" Time=\"1000\" Milliseconds=\"" +
                  std::string(c.milliseconds) + "\"");
    // Time is in Unix seconds and stored starts are in milliseconds. A Time of 1000 with
    // Milliseconds 250 therefore gives this base plus 250, and with 1000 or -1 the base itself.
    const int64_t base = pt::utodatetime(1000);
    ASSERT_NE(device->Input(0)->ptz.recordingRequests.Find(1), nullptr);
    EXPECT_EQ(device->Input(0)->ptz.recordingRequests.Find(1)->start, base + c.offset);
    ASSERT_NE(device->GetOutput(1)->requests.Find(1), nullptr);
    EXPECT_EQ(device->GetOutput(1)->requests.Find(1)->start, base + c.offset);
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

TEST_F(DeviceCommand, OutputCommandsNeedNumberTimeActionAndAlarm) {
  const std::string t = "Time=\"" + T() + "\"";
  struct Case {
    std::string attributes;
    size_t requests;
  };
  // The first row is complete. Each later row lacks one attribute or holds a value that cannot be
  // used, such as output 2 on a device with outputs 0 and 1.
  const Case cases[] = {
      {"Number=\"0\" Action=\"1\" Alarm=\"1\" " + t, 1},
      {"Number=\"0\" Action=\"1\" Alarm=\"1\"", 0},
      {"Number=\"0\" Alarm=\"1\" " + t, 0},
      {"Number=\"0\" Action=\"1\" " + t, 0},
      {"Action=\"1\" Alarm=\"1\" " + t, 0},
      {"Number=\"2\" Action=\"1\" Alarm=\"1\" " + t, 0},
      {"Number=\"0\" Action=\"1\" Alarm=\"1\" Time=\"soon\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    TestDevice* device = Ready();
    ASSERT_NE(device, nullptr);
    OutputCommand(c.attributes);
    EXPECT_EQ(device->GetOutput(0)->requests.Count(), c.requests);
    // A bad or missing number must not end up on the other output either.
    EXPECT_EQ(device->GetOutput(1)->requests.Count(), 0u);
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

TEST_F(DeviceCommand, AnOutputFollowsItsRequestsAcrossTicks) {
  TestDevice* device = Ready();
  ASSERT_NE(device, nullptr);
  const std::string prefix = "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"1\"><Trigger>";
  // Reads the clock when called, so it has to be used before the clock moves on from the tick
  // whose report it describes.
  auto report = [&](int number, int alarm) {
    int64_t now = Clock::NowMs();
    return prefix + "<Output Number=\"" + std::to_string(number) + "\" Alarm=\"" + std::to_string(alarm) +
           "\" Time=\"" + std::to_string((now - kUnixEpochMs) / 1000) + "\" Milliseconds=\"" +
           std::to_string(now % 1000) + "\" /></Trigger></Device></Devices></Nexo>";
  };

  // A new output is switched off and reported on its first tick.
  TickAll();
  EXPECT_EQ(device->CallsOf("SetOutput"), (Calls{"SetOutput(0,0)", "SetOutput(1,0)"}));
  EXPECT_EQ(Documents(kRecordReport), (std::vector<std::string>{report(0, 0), report(1, 0)}));
  // One timer restart for each output switched; Ready had set the count to zero.
  EXPECT_EQ(device->restartConfigTimerCount, 2);

  // A start time in the future is not waited for.
  device->calls.clear();
  host_.Clear();
  const uint32_t start = UnixNow() + 60;
  OutputCommand("Number=\"0\" Action=\"5\" Alarm=\"1\" Time=\"" + std::to_string(start) + "\"");
  // The command only stores the request. The switch waits for the next tick, 10 ms later, although
  // the start lies a minute ahead.
  EXPECT_TRUE(device->calls.empty());
  Clock::Advance(10);
  TickAll();
  EXPECT_EQ(device->CallsOf("SetOutput"), Calls{"SetOutput(0,1)"});
  EXPECT_EQ(Documents(kRecordReport), std::vector<std::string>{report(0, 1)});

  // Switched off to end 5 s from now; a second on before then changes nothing.
  device->calls.clear();
  host_.Clear();
  const uint32_t end = UnixNow() + 5;
  // Alarm 0 does not delete the request but gives it an end time. Unlike a start, an end in the
  // future is waited for.
  OutputCommand("Number=\"0\" Action=\"5\" Alarm=\"0\" Time=\"" + std::to_string(end) + "\"");
  OutputCommand("Number=\"0\" Action=\"5\" Alarm=\"1\" Time=\"" + std::to_string(UnixNow()) + "\"");
  // The repeated request kept the first start, so it neither replaced the stored one nor cancelled
  // its end.
  EXPECT_EQ(device->GetOutput(0)->requests.Find(5)->start, pt::utodatetime(start));
  TickAll();
  // Stops one millisecond short of the end. If the clock stands 10 ms past the second and the end
  // is 5 s after that second, it advances 5000 - 10 - 1 = 4989 ms.
  Clock::Advance(pt::utodatetime(end) - Clock::NowMs() - 1);
  TickAll();
  EXPECT_TRUE(device->calls.empty());
  EXPECT_TRUE(Documents(kRecordReport).empty());
  // Reaching the end time exactly is enough: the output goes off in this tick and the request is
  // removed.
  Clock::Advance(1);
  TickAll();
  EXPECT_EQ(device->CallsOf("SetOutput"), Calls{"SetOutput(0,0)"});
  EXPECT_EQ(Documents(kRecordReport), std::vector<std::string>{report(0, 0)});
  EXPECT_EQ(device->GetOutput(0)->requests.Count(), 0u);
}

TEST_F(DeviceCommand, RecordingAndAlarmRequestsExpireInTheDeviceTick) {
  TestDevice* device = Ready();
  ASSERT_NE(device, nullptr);
  const uint32_t now = UnixNow();
  VideoCommand("Number=\"1\" Action=\"2\" Record=\"1\" Time=\"" + std::to_string(now) + "\"");
  // Record 0 under the same action sets the end of the stored request, here two seconds on. The
  // alarm request below ends a second later, so the two can be seen to expire separately.
  VideoCommand("Number=\"1\" Action=\"2\" Record=\"0\" Time=\"" + std::to_string(now + 2) + "\"");
  VideoCommand("Number=\"1\" Opcode=\"60\" Parm=\"1\" Action=\"2\" Alarm=\"1\" Time=\"" + std::to_string(now) + "\"");
  VideoCommand("Number=\"1\" Opcode=\"60\" Parm=\"1\" Action=\"2\" Alarm=\"0\" Time=\"" + std::to_string(now + 3) +
               "\"");
  // The end times were built from whole seconds, so after 2000 ms the clock has reached now + 2
  // but is still short of now + 3.
  Clock::Advance(2000);
  TickAll();
  EXPECT_EQ(device->Input(1)->ptz.recordingRequests.Count(), 0u);
  EXPECT_EQ(device->Input(1)->ptz.alarmRequests.Count(), 1u);
  Clock::Advance(1000);
  TickAll();
  EXPECT_EQ(device->Input(1)->ptz.alarmRequests.Count(), 0u);
}

}  // namespace
