// PTZ presets and tours: the PTZ subtree as configured and published, the
// tour step, and what the device tick moves the camera to.
#include "device_env.h"

#include <cstring>

#include "ptypes/ptypes.h"

namespace {

using Calls = std::vector<std::string>;

// The tour and presets a new device is created with.
const char kPtz[] =
    "<PTZ Enabled=\"1\"><Presets Input=\"0\" MaxPresets=\"10\" TourEnabled=\"1\" TourDwell=\"5\" TourIdle=\"30\">"
    "<Preset Number=\"3\" Name=\"Door\"><Tour Position=\"3\"/></Preset>"
    "<Preset Number=\"9\" Name=\"Gate\"><Tour Position=\"9\"/><Tour Position=\"17\"/><Tour Position=\"0\"/>"
    "</Preset>"
    "<Preset Number=\"0\" Name=\"Zero\"><Tour Position=\"1\"/></Preset>"
    "<Preset Number=\"11\" Name=\"Beyond\"><Tour Position=\"2\"/></Preset>"
    "<Preset Number=\"4\"><Tour Position=\"4\"/></Preset>"
    "</Presets></PTZ>";

// Cuts from the PTZ start tag to just before the closing Device tag, so it relies on PTZ being the
// last child and on PublishedDevice's compact print. Without a PTZ element, as for an unpublished
// device, the result is empty.
std::string PtzElement(const std::string& device) {
  size_t at = device.find("<PTZ ");
  return at == std::string::npos ? std::string() : device.substr(at, device.size() - at - strlen("</Device>"));
}

class Ptz : public DeviceEnv {
 protected:
  // Both inputs receive video, so that input 1 staying still in the dwell test is due to its
  // missing tour. A null device is passed on for the caller's ASSERT.
  TestDevice* Touring() {
    TestDevice* device = MakeDevice(1, kPtz);
    if (device != nullptr)
      for (int i = 0; i < 2; ++i) device->Input(i)->receiving = true;
    return device;
  }
};

// Two of the five presets in kPtz survive: 0 and 11 lie outside 1 to MaxPresets (10), and 4 has no
// Name. Gate keeps position 9 but loses 17 and 0, which lie outside 1 to 16.
TEST_F(Ptz, PresetsAndTourAreReadWithinTheirLimitsAndPublished) {
  ASSERT_NE(Touring(), nullptr);
  // MakeDevice discarded the lists captured so far; this further document makes the manager
  // publish one to read.
  Configure("<Device Number=\"1\" Enabled=\"1\"/>");
  EXPECT_EQ(PtzElement(PublishedDevice(1)),
            "<PTZ Supported=\"0\" Enabled=\"1\">"
            "<Presets Input=\"0\" MaxPresets=\"10\" TourEnabled=\"1\" TourDwell=\"5\" TourIdle=\"30\" TourMax=\"16\">"
            "<Preset Number=\"3\" Name=\"Door\"><Tour Position=\"3\" /></Preset>"
            "<Preset Number=\"9\" Name=\"Gate\"><Tour Position=\"9\" /></Preset></Presets>"
            "<Presets Input=\"1\" MaxPresets=\"0\" TourEnabled=\"0\" TourDwell=\"0\" TourIdle=\"0\" TourMax=\"16\" />"
            "</PTZ>");
}

TEST_F(Ptz, ADocumentReplacesPresetsAndTourAndKeepsTheRunningLimit) {
  TestDevice* device = Touring();
  ASSERT_NE(device, nullptr);
  host_.Clear();
  // Two presets on one position: the later one stays. MaxPresets is not taken
  // from a running device's document.
  Configure("<Device Number=\"1\"><PTZ Enabled=\"0\"><Presets MaxPresets=\"2\">"
            "<Preset Number=\"2\" Name=\"A\"><Tour Position=\"5\"/></Preset>"
            "<Preset Number=\"7\" Name=\"B\"><Tour Position=\"5\"/><Tour Position=\"16\"/></Preset>"
            "</Presets></PTZ></Device>");
  ASSERT_EQ(Documents(kRecordConfig).size(), 1u);
  // Preset 7 is accepted although the document says MaxPresets 2, because the limit of 10 still
  // holds. A loses position 5 to B but remains a preset. Door and Gate are gone, while the tour
  // settings the document leaves out keep their values, such as dwell 5 and idle 30.
  EXPECT_EQ(PtzElement(PublishedDevice(1)),
            "<PTZ Supported=\"0\" Enabled=\"0\">"
            "<Presets Input=\"0\" MaxPresets=\"10\" TourEnabled=\"1\" TourDwell=\"5\" TourIdle=\"30\" TourMax=\"16\">"
            "<Preset Number=\"2\" Name=\"A\" />"
            "<Preset Number=\"7\" Name=\"B\"><Tour Position=\"5\" /><Tour Position=\"16\" /></Preset></Presets>"
            "<Presets Input=\"1\" MaxPresets=\"0\" TourEnabled=\"0\" TourDwell=\"0\" TourIdle=\"0\" TourMax=\"16\" />"
            "</PTZ>");
  EXPECT_FALSE(device->ptzEnabled);
}

TEST_F(Ptz, WithoutMaxPresetsNoPresetCanBeConfigured) {
  TestDevice* device = MakeDevice(1, "<PTZ><Presets Input=\"1\"><Preset Number=\"1\" Name=\"A\">"
                                     "<Tour Position=\"1\"/></Preset></Presets></PTZ>");
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->Input(1)->ptz.presets.empty());
  // Position 1 is index 0 of the array, where 0 means no preset. With no MaxPresets the limit is
  // 0, so even preset 1 lies beyond it.
  EXPECT_EQ(device->Input(1)->ptz.tour[0], 0);
}

TEST_F(Ptz, TheTourStepSkipsEmptyPositionsAndWraps) {
  struct Case {
    const char* label;
    std::vector<int> filled;  // indexes holding a preset
    int from;
    int to;
  };
  // The search starts after the current index and goes round once. In the first row it passes the
  // empty indexes 9 to 15, wraps to 0 and 1, and stops at 2.
  const Case cases[] = {
      {"positions 3 and 9, at index 8: back to 2", {2, 8}, 8, 2},
      {"positions 3 and 9, at index 2", {2, 8}, 2, 8},
      {"from an empty position", {2, 8}, 5, 8},
      {"the last position wraps to the first", {0, 15}, 15, 0},
      {"a single filled position stays", {4}, 4, 4},
      {"every position empty: stays", {}, 6, 6},
      // A position outside the table is never used as an index.
      {"a position beyond the table counts as 0", {2, 8}, 16, 2},
      {"a negative position counts as 0", {0, 8}, -1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PtzState state;
    // A non-zero entry marks a filled position; storing k itself would leave index 0 empty.
    for (int k : c.filled) state.tour[k] = k + 1;
    state.tourPosition = c.from;
    AdvanceTour(&state);
    EXPECT_EQ(state.tourPosition, c.to);
  }
}

TEST_F(Ptz, TheTourMovesAtMostOncePerDwell) {
  TestDevice* device = Touring();
  ASSERT_NE(device, nullptr);
  TickAll();
  EXPECT_EQ(device->CallsOf("Ptz"), Calls{"PtzPreset(0,60,3)"});
  EXPECT_EQ(device->Input(0)->ptz.tourPosition, 2);
  // The first tick moved at once, so the 5 second dwell runs from there: at 4999 ms nothing
  // happens, at 5000 ms the tour goes to preset 9, and 5000 ms later it wraps to preset 3.
  Clock::Advance(4999);
  TickAll();
  EXPECT_EQ(device->CallsOf("Ptz").size(), 1u);
  Clock::Advance(1);
  TickAll();
  Clock::Advance(5000);
  TickAll();
  EXPECT_EQ(device->CallsOf("Ptz"), (Calls{"PtzPreset(0,60,3)", "PtzPreset(0,60,9)", "PtzPreset(0,60,3)"}));
  EXPECT_TRUE(host_.Logged("10.1.1.5 Received PTZ command PTZ_PRESET_GOTO_CMD; param = 9"));
  // Input 1 has no tour.
  EXPECT_TRUE(device->CallsOf("PtzPreset(1").empty());
}

TEST_F(Ptz, NeitherTourNorAlarmPresetMovesTheCameraDuringTheIdleTimeAfterAHostCommand) {
  TestDevice* device = Touring();
  ASSERT_NE(device, nullptr);
  Command("<Device Number=\"1\"><Video><Input Number=\"0\" Opcode=\"34\" Parm=\"2\"/>"
          "<Input Number=\"0\" Opcode=\"60\" Parm=\"9\" Action=\"1\" Alarm=\"1\" Time=\"" +
          std::to_string(UnixNow()) + "\"/></Video></Device>");
  EXPECT_EQ(device->CallsOf("Ptz"), Calls{"PtzPan(0,34,2)"});
  for (int s = 0; s < 30; ++s) {
    TickAll();
    Clock::Advance(1000);
  }
  EXPECT_EQ(device->CallsOf("Ptz"), Calls{"PtzPan(0,34,2)"});
  // Once the quiet time is over the alarm preset wins over the tour, sent
  // once while the alarm lasts.
  TickAll();
  TickAll();
  EXPECT_EQ(device->CallsOf("Ptz"), (Calls{"PtzPan(0,34,2)", "PtzPreset(0,60,9)"}));
  EXPECT_EQ(device->Input(0)->ptz.tourPosition, 0);
  EXPECT_FALSE(pt::isvalid(device->Input(0)->ptz.lastPtzCommand));
}

// An alarm preset goes to the camera once per alarm edge: when an alarm
// begins, when a later alarm names another preset, and again after a host
// command moved the camera away (once its quiet time is over); not on every
// pass while the alarm lasts.
TEST_F(Ptz, AnAlarmPresetIsSentOncePerAlarmEdge) {
  TestDevice* device = Touring();
  ASSERT_NE(device, nullptr);
  auto alarm = [&](int action, int preset, bool on) {
    Command("<Device Number=\"1\"><Video><Input Number=\"0\" Opcode=\"60\" Parm=\"" + std::to_string(preset) +
            "\" Action=\"" + std::to_string(action) + "\" Alarm=\"" + (on ? "1" : "0") + "\" Time=\"" +
            std::to_string(UnixNow()) + "\"/></Video></Device>");
  };
  auto ticks = [&](int count) {
    for (int i = 0; i < count; ++i) {
      TickAll();
      Clock::Advance(10);
    }
  };
  alarm(1, 9, true);
  ticks(150);  // five seconds of loop passes
  EXPECT_EQ(device->CallsOf("Ptz"), Calls{"PtzPreset(0,60,9)"});
  // A second alarm for another preset is an edge; the same preset again is not.
  Clock::Advance(1000);
  alarm(2, 3, true);
  ticks(50);
  Clock::Advance(1000);
  alarm(4, 3, true);
  ticks(50);
  EXPECT_EQ(device->CallsOf("Ptz"), (Calls{"PtzPreset(0,60,9)", "PtzPreset(0,60,3)"}));
  // A host command moves the camera; after the quiet time the alarm that
  // still lasts takes it back, once.
  device->calls.clear();
  Command("<Device Number=\"1\"><Video><Input Number=\"0\" Opcode=\"34\" Parm=\"2\"/></Video></Device>");
  ticks(50);
  Clock::Advance(30 * 1000);
  ticks(50);
  EXPECT_EQ(device->CallsOf("Ptz"), (Calls{"PtzPan(0,34,2)", "PtzPreset(0,60,3)"}));
  // Every alarm ends (the tour takes over); a new one later is a new edge.
  for (int action : {1, 2, 4}) alarm(action, 0, false);
  ticks(50);
  EXPECT_TRUE(device->Input(0)->ptz.alarmRequests.Empty());
  device->calls.clear();
  alarm(5, 3, true);
  ticks(50);
  EXPECT_EQ(device->CallsOf("PtzPreset"), Calls{"PtzPreset(0,60,3)"});
}

TEST_F(Ptz, AnAlarmForAPresetThatIsNotConfiguredMovesNothing) {
  TestDevice* device = Touring();
  ASSERT_NE(device, nullptr);
  Command("<Device Number=\"1\"><Video><Input Number=\"0\" Opcode=\"60\" Parm=\"5\" Action=\"1\" Alarm=\"1\" "
          "Time=\"" + std::to_string(UnixNow()) + "\"/></Video></Device>");
  // In the dwell test the first tick alone sends the camera to preset 3 and steps to index 2. Here
  // the alarm must prevent both.
  TickAll();
  EXPECT_TRUE(device->CallsOf("Ptz").empty());
  // The tour waits while the alarm lasts.
  EXPECT_EQ(device->Input(0)->ptz.tourPosition, 0);
}

}  // namespace
