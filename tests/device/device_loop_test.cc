// A device's part in the loop pass: which video inputs open and close, what
// enters the wait, and the Running flag of the published encoder.
#include "device_env.h"

#include "net/fd_sets.h"

namespace {

using Calls = std::vector<std::string>;

// Adds only a suite name to DeviceEnv. The tests set the test device's connection and input fields
// by hand, call one step and read back what it changed.
class DeviceLoop : public DeviceEnv {};

TEST_F(DeviceLoop, InputsOpenOnlyWhenDeviceInputAndConnectionAllow) {
  struct Case {
    const char* label;
    bool deviceEnabled, inputEnabled, configReady, reconnectDue, wasOpen;
    bool open;      // afterwards
    int32_t maxFd;  // FillSets' answer, the connection entering 4 and the input 9
  };
  // FillSets answers the highest descriptor entered, so an open input gives max(4, 9) = 9 and a
  // closed one leaves 4. The last row shows that configReady and reconnectDue only hold back an
  // opening: with both false an open input stays open, while either enabled flag turned off closes
  // it.
  const Case cases[] = {
      {"everything allows", true, true, true, true, false, true, 9},
      {"configuration connection busy", true, true, false, true, false, false, 4},
      {"reconnect not due yet", true, true, true, false, false, false, 4},
      {"device disabled closes an open input", false, true, true, true, true, false, 4},
      {"input disabled closes it", true, false, true, true, true, false, 4},
      {"an open input stays open and waits", true, true, false, false, true, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice* device = MakeDevice(1);
    ASSERT_NE(device, nullptr);
    // MakeDevice configured two video inputs; with one, input 1 can neither raise the answer nor
    // add a start.
    Configure("<Device Number=\"1\"><Video Inputs=\"1\"/></Device>");
    TestInput* input = device->Input(0);
    device->enabled = c.deviceEnabled;
    device->configReady = c.configReady;
    device->connectionFd = 4;
    input->enabled = c.inputEnabled;
    input->reconnectDue = c.reconnectDue;
    input->open = c.wasOpen;
    input->fd = 9;
    // Only openings made by FillSets below may count, so the number reached before it is
    // subtracted.
    const int opens = input->openCount;
    FdSet r, w, e;
    EXPECT_EQ(device->FillSets(&r, &w, &e), c.maxFd);
    EXPECT_EQ(input->open, c.open);
    const bool started = !c.wasOpen && c.open;
    EXPECT_EQ(input->openCount - opens, started ? 1 : 0);
    EXPECT_EQ(device->CallsOf("OnInputStarting"), started ? Calls{"OnInputStarting(0)"} : Calls{});
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

TEST_F(DeviceLoop, HandleSetsAnswersTheConnectionsChangeAndServesEveryInput) {
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  FdSet r, w, e;
  device->connectionChanged = true;
  EXPECT_TRUE(device->HandleSets(&r, &w, &e));
  EXPECT_FALSE(device->HandleSets(&r, &w, &e));
  // Both calls reach both inputs, including the first, which answers true. Returning as soon as
  // the connection reports its change would leave these counts at 1.
  EXPECT_EQ(device->Input(0)->handleCount, 2);
  EXPECT_EQ(device->Input(1)->handleCount, 2);
}

TEST_F(DeviceLoop, RunningIsSetOnlyWhileAnOpenInputReceivesVideo) {
  struct Case {
    const char* label;
    bool open0, receiving0, open1, receiving1;
    const char* running;
  };
  const Case cases[] = {
      {"nothing open", false, false, false, false, "0"},
      {"open without video", true, false, true, false, "0"},
      {"video on a closed input", false, true, false, false, "0"},
      {"second input open with video", false, false, true, true, "1"},
  };
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    device->Input(0)->open = c.open0;
    device->Input(0)->receiving = c.receiving0;
    device->Input(1)->open = c.open1;
    device->Input(1)->receiving = c.receiving1;
    manager_->PublishDevices();
    // Encoder 0 speaks for the whole device: input 1 alone is enough for Running 1. The closing
    // bracket in the search text requires Running to be the element's last attribute.
    EXPECT_NE(PublishedDevice(1).find(std::string("<Encoder Number=\"0\" Running=\"") + c.running + "\">"),
              std::string::npos);
  }
}

// Through the manager's own pass: a device whose connection reports a
// change is republished once, and its outputs get their first tick.
TEST_F(DeviceLoop, ALoopPassRepublishesAChangedDeviceAndTicksIt) {
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  device->connectionFd = fds[1];  // a pipe's write end is always writable
  // Keeps the inputs from opening, as in the busy-connection case above.
  device->configReady = false;
  device->connectionChanged = true;
  manager_->RunPass();
  // MakeDevice cleared the capture, so the one list counted here comes from this pass.
  EXPECT_EQ(Documents(kRecordConfig).size(), 1u);
  EXPECT_EQ(device->CallsOf("SetOutput"), (Calls{"SetOutput(0,0)", "SetOutput(1,0)"}));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
