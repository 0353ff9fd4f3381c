// Configuration documents for test devices, through the manager as the host
// sends them: create, change and remove; the connection attributes; the
// container counts; the published device list; bad input at every level.
#include "device_env.h"

#include "device/alarm_output.h"
#include "device/audio_base.h"
#include "device/trigger_input.h"

namespace {

using Calls = std::vector<std::string>;

// Adds nothing to DeviceEnv but a suite name. GoogleTest builds a new fixture for each test, so
// each one starts with a new manager and an empty host capture, and device numbers can be reused
// between tests.
class DeviceConfig : public DeviceEnv {};

// Compares the whole text, so attribute order and spacing count as well as values. Subtrees the
// document never mentions must still appear: Codec gets one Channel per video input and one
// AudioChannel per audio input, PTZ gets one Presets per video input. Numbers count from 0 but
// default names from 1, so Input 1 is "Video Input 2".
TEST_F(DeviceConfig, TheListForATestDeviceCarriesEverySubtreeInOrder) {
  Configure(
      "<Device Number=\"4\" ipAddress=\"10.1.1.5\" Port=\"8080\" username=\"op\" password=\"pw\" Enabled=\"1\">"
      "<Video Inputs=\"2\"/><Audio Inputs=\"1\"/><Trigger Inputs=\"1\" Outputs=\"1\"/></Device>");
  ASSERT_NE(Device(4), nullptr);
  EXPECT_EQ(LastList(),
            "<?xml ?><Nexo Delta=\"0\"><Devices ID=\"2686976\" Description=\"Corvane\" MaxDevices=\"255\" "
            "DefaultUsername=\"tulvo\" DefaultPassword=\"tulvo\" SupportsInitialInfo=\"-1\" "
            "SupportsSerialPTZ=\"-1\" SupportsCertValidation=\"0\" DefaultPort=\"80\">"
            "<Device Number=\"4\" Enabled=\"1\" ipAddress=\"10.1.1.5\" username=\"op\" password=\"pw\" Name=\"\" "
            "Serial=\"\" Firmware=\"\" Port=\"8080\">"
            "<Video Inputs=\"2\"><Input Number=\"0\" Name=\"Video Input 1\" />"
            "<Input Number=\"1\" Name=\"Video Input 2\" /></Video>"
            "<Audio Inputs=\"1\"><Input Number=\"0\" Name=\"Audio Input 1\"><Schedule>"
            "<Entry FirstHour=\"0\" LastHour=\"167\" Record=\"0\" /></Schedule></Input></Audio>"
            "<Codec MinStandard=\"0\" MaxStandard=\"4\"><Encoder Number=\"0\" Running=\"0\">"
            "<Channel Number=\"0\" Enabled=\"1\" /><Channel Number=\"1\" Enabled=\"1\" />"
            "<AudioChannel Number=\"0\" Enabled=\"0\" Standard=\"0\" SampleRate=\"8000\" BufSizeSamples=\"0\" "
            "ID=\"2688016\" /></Encoder></Codec>"
            "<Trigger Inputs=\"1\" Outputs=\"1\"><Input Number=\"0\" Name=\"Trigger Input 1\" NormallyClosed=\"0\" />"
            "<Output Relay=\"0\" Number=\"0\" Name=\"Alarm Output 1\" NormallyLow=\"0\" /></Trigger>"
            "<PTZ Supported=\"0\" Enabled=\"1\">"
            "<Presets Input=\"0\" MaxPresets=\"0\" TourEnabled=\"0\" TourDwell=\"0\" TourIdle=\"0\" TourMax=\"16\" />"
            "<Presets Input=\"1\" MaxPresets=\"0\" TourEnabled=\"0\" TourDwell=\"0\" TourIdle=\"0\" TourMax=\"16\" />"
            "</PTZ></Device></Devices></Nexo>");
}

// Follows one device through its life. The captures are cleared between steps, so the calls and
// documents checked belong to the latest document alone.
TEST_F(DeviceConfig, ADeviceIsCreatedChangedAndRemoved) {
  Configure("<Device Number=\"3\" ipAddress=\"10.1.1.5\" username=\"op\" password=\"pw\" Enabled=\"1\"/>");
  TestDevice* device = Device(3);
  ASSERT_NE(device, nullptr);
  // A device created by a host document is in mode 2; one read from the settings file starts in
  // mode 0, as the last test here checks.
  EXPECT_EQ(device->configMode, 2u);
  // The three connection attributes lead to a single SetEnabled(0), after the last of them.
  // Enabled="1" is applied after that, so the device comes back on with the complete login and
  // only then queries the camera.
  EXPECT_EQ(device->calls, (Calls{"SetHost(10.1.1.5)", "SetUsername(op)", "SetPassword", "SetEnabled(0)",
                                  "SetEnabled(1)", "QueryCamera"}));
  // One document gives one published list, however many attributes it changed.
  EXPECT_EQ(Documents(kRecordConfig).size(), 1u);
  EXPECT_NE(PublishedDevice(3), "");

  // A new address drops the connection; without Enabled the device stays off.
  device->serial = "SN1";
  device->calls.clear();
  host_.Clear();
  // No Enabled attribute here on purpose: the address change alone has to switch the device off.
  Configure("<Device Number=\"3\" ipAddress=\"10.1.1.6\"/>");
  EXPECT_EQ(device->calls, (Calls{"SetHost(10.1.1.6)", "SetEnabled(0)"}));
  EXPECT_FALSE(device->enabled);
  // The serial was learned from the camera at the old address, so it must not survive the move to
  // a new one.
  EXPECT_EQ(device->serial, "");
  EXPECT_NE(PublishedDevice(3).find("Enabled=\"0\" ipAddress=\"10.1.1.6\""), std::string::npos);

  host_.Clear();
  // An ipAddress that is present but empty removes the device. Leaving the attribute out does not,
  // as the tests that send only Number and a subtree show.
  Configure("<Device Number=\"3\" ipAddress=\"\"/>");
  EXPECT_EQ(Device(3), nullptr);
  // PublishedDevice also returns an empty string when no list was captured at all. Requiring one
  // list first makes the empty result below mean that the device is missing from it.
  ASSERT_EQ(Documents(kRecordConfig).size(), 1u);
  EXPECT_EQ(PublishedDevice(3), "");
}

// The connection attributes, applied to a running device that the camera has
// identified (serial, firmware and name set).
TEST_F(DeviceConfig, ConnectionAttributes) {
  struct Case {
    const char* label;
    const char* attributes;
    Calls calls;
    bool enabled;
    bool republished;
    bool identityKept;
  };
  // The second number in SetPort is 1 when the connection has to change: 8080 against the current
  // 80 gives 1 and 80 against 80 gives 0, but 80 together with a new address gives 1 again. 65616
  // is 65536 + 80, so wrapping to 16 bits would make it look like the current port.
  const Case cases[] = {
      {"only Number", "", {}, true, false, true},
      {"Port not starting with a number", "Port=\"http\"", {}, true, false, true},
      {"empty Port", "Port=\"\"", {}, true, false, true},
      {"Port read as far as its digits go", "Port=\"8080abc\"",
       {"SetPort(8080,1)", "SetEnabled(0)"}, false, true, false},
      {"Port equal to the current one", "Port=\"80\"", {"SetPort(80,0)", "QueryCamera"}, true, true, false},
      {"Port beyond 16 bits is refused, not wrapped", "Port=\"65616\"", {}, true, false, true},
      {"negative Port is refused", "Port=\"-1\"", {}, true, false, true},
      {"password change with Enabled=1", "password=\"new\" Enabled=\"1\"",
       {"SetPassword", "SetEnabled(0)", "SetEnabled(1)", "QueryCamera"}, true, true, false},
      {"new address with the same Port", "ipAddress=\"10.9.9.9\" Port=\"80\"",
       {"SetHost(10.9.9.9)", "SetPort(80,1)", "SetEnabled(0)"}, false, true, false},
      {"same address", "ipAddress=\"10.1.1.5\"", {"SetHost(10.1.1.5)", "QueryCamera"}, true, true, false},
      {"same username", "username=\"op\"", {"SetUsername(op)", "QueryCamera"}, true, true, false},
      {"Enabled=0", "Enabled=\"0\"", {"SetEnabled(0)"}, false, true, false},
      {"Enabled not a number", "Enabled=\"yes\"", {}, true, false, true},
      {"Enabled=7 counts as on", "Enabled=\"7\"", {"SetEnabled(1)", "QueryCamera"}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice* device = MakeDevice(1);
    ASSERT_NE(device, nullptr);
    // Set after MakeDevice, because the document that creates the device carries connection
    // attributes and would clear them.
    device->serial = "SN1";
    device->firmware = "FW1";
    device->name = "Model";
    Configure(std::string("<Device Number=\"1\" ") + c.attributes + "/>");
    EXPECT_EQ(device->calls, c.calls);
    EXPECT_EQ(device->enabled, c.enabled);
    // MakeDevice cleared the capture, so a list counted here comes from the row's own document.
    EXPECT_EQ(Documents(kRecordConfig).size(), c.republished ? 1u : 0u);
    EXPECT_EQ(device->serial == "SN1" && device->firmware == "FW1" && device->name == "Model", c.identityKept);
    // Removes the device so that the next row creates it anew instead of changing one left
    // switched off or on another port.
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

// A login holding a NUL (a character reference "&#0;") would go to the
// camera and the settings file cut there: it is refused with a line that
// names the attribute, never the value, and the login in use stays.
TEST_F(DeviceConfig, ALoginHoldingANulIsRefusedWithALine) {
  // One row per login. A refused attribute must cause no call of its own, so calls holds only what
  // the rest of the document asks for.
  struct Case {
    const char* label;
    const char* attributes;
    const char* refused;  // the attribute named by the warning; null: none
    Calls calls;
  };
  const Case cases[] = {
      {"password cut by &#0;", "password=\"se&#0;cret\"", "password", {}},
      {"password of a hexadecimal NUL", "password=\"&#x0;\"", "password", {}},
      {"user name cut by &#0;", "username=\"op&#0;x\"", "username", {}},
      {"the rest of the document still applies", "password=\"se&#0;cret\" Enabled=\"0\"", "password",
       {"SetEnabled(0)"}},
      {"another control character is sent as it is", "password=\"se&#1;cret\"", nullptr,
       {"SetPassword", "SetEnabled(0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestDevice* device = MakeDevice(1);
    ASSERT_NE(device, nullptr);
    Configure(std::string("<Device Number=\"1\" ") + c.attributes + "/>");
    EXPECT_EQ(device->calls, c.calls);
    if (c.refused != nullptr) {
      // Compares the complete list of warnings, so a second line, or one that shows the value,
      // fails too. The line starts with the device's address.
      EXPECT_EQ(host_.Logs(kLogWarning),
                std::vector<std::string>{std::string("10.1.1.5 ") + c.refused +
                                         " holds a NUL character (&#0;) and cannot be sent; refused, the one in use "
                                         "stays"});
      EXPECT_EQ(device->username, "op");
      EXPECT_EQ(device->password, "pw");
      // A refused login publishes nothing by itself and MakeDevice emptied the capture, so a list
      // has to be asked for before it can be read.
      manager_->PublishDevices();
      EXPECT_NE(PublishedDevice(1).find("username=\"op\" password=\"pw\""), std::string::npos);
    } else {
      EXPECT_TRUE(host_.Logs(kLogWarning).empty());
      // The literal is split because a hexadecimal escape takes in every hex digit that follows:
      // written in one piece, the c of "cret" would become part of the escape.
      EXPECT_EQ(device->password, "se\x01" "cret");
    }
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

TEST_F(DeviceConfig, ADisabledDeviceForgetsTheCamerasIdentityWithAnyDocument) {
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  // Switch off first, then fill in the identity: this document would clear it itself, and the test
  // is about the next one, which has no connection attribute at all.
  Configure("<Device Number=\"1\" Enabled=\"0\"/>");
  device->serial = "SN1";
  device->firmware = "FW1";
  device->name = "Model";
  Configure("<Device Number=\"1\"><PTZ/></Device>");
  EXPECT_EQ(device->serial + device->firmware + device->name, "");
}

TEST_F(DeviceConfig, ContainerCountsAreClampedToZeroToEight) {
  struct Case {
    const char* label;
    const char* subtree;
    // A pointer to the getter lets one table cover the four kinds of count.
    int32_t (BaseDevice::*count)() const;
    int32_t expected;
  };
  const Case cases[] = {
      {"video 12", "<Video Inputs=\"12\"/>", &BaseDevice::GetVideoInputCount, 8},
      {"video -1", "<Video Inputs=\"-1\"/>", &BaseDevice::GetVideoInputCount, 0},
      {"audio 12", "<Audio Inputs=\"12\"/>", &BaseDevice::GetAudioInputCount, 8},
      {"audio -1", "<Audio Inputs=\"-1\"/>", &BaseDevice::GetAudioInputCount, 0},
      {"trigger inputs 12", "<Trigger Inputs=\"12\"/>", &BaseDevice::GetTriggerInputCount, 8},
      {"outputs -1", "<Trigger Outputs=\"-1\"/>", &BaseDevice::GetOutputCount, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Sent to a device that does not exist yet, so the trigger and output counts are taken from
    // the document too. On a running device they are not, as the next test shows.
    Configure(std::string("<Device Number=\"9\">") + c.subtree + "</Device>");
    TestDevice* device = Device(9);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ((device->*c.count)(), c.expected);
    // The count and the slots must agree: an input exists exactly at the indexes below the count.
    // With 12 clamped to 8 all eight are there, with -1 clamped to 0 none is.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(device->GetVideoInput(i) != nullptr, i < device->GetVideoInputCount());
    Configure("<Device Number=\"9\" ipAddress=\"\"/>");
  }
}

TEST_F(DeviceConfig, TriggerCountsOfARunningDeviceStayTheCamerasWhileVideoAndAudioFollowTheHost) {
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  Configure("<Device Number=\"1\"><Trigger Inputs=\"5\" Outputs=\"6\"/><Video Inputs=\"1\"/>"
            "<Audio Inputs=\"0\"/></Device>");
  // Still the two that MakeDevice configured, not the 5 inputs and 6 outputs asked for here.
  EXPECT_EQ(device->GetTriggerInputCount(), 2);
  EXPECT_EQ(device->GetOutputCount(), 2);
  EXPECT_EQ(device->GetVideoInputCount(), 1);
  EXPECT_EQ(device->GetVideoInput(1), nullptr);
  // Every audio input is gone, and with it its channel in the list.
  EXPECT_EQ(device->GetAudioInputCount(), 0);
  EXPECT_EQ(device->GetAudioInput(0), nullptr);
  // Changed counts are published with the document that changed them.
  ASSERT_EQ(Documents(kRecordConfig).size(), 1u);
  EXPECT_NE(PublishedDevice(1).find("<Audio Inputs=\"0\" />"), std::string::npos);
  EXPECT_EQ(PublishedDevice(1).find("AudioChannel"), std::string::npos);
}

TEST_F(DeviceConfig, VideoSettingsReachTheirInputWithTheInitialFlag) {
  // With two inputs only Number 0 and 1 exist, so 2 and "x" are skipped without disturbing their
  // neighbours. Channel 0 of the Codec subtree goes to video input 0. The document creates the
  // device, hence initial=1.
  Configure("<Device Number=\"2\"><Video Inputs=\"2\"><Input Number=\"1\"/><Input Number=\"2\"/>"
            "<Input Number=\"x\"/></Video><Codec><Encoder><Channel Number=\"0\"/></Encoder></Codec></Device>");
  TestDevice* device = Device(2);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->Input(0)->reads, (Calls{"Channel initial=1"}));
  EXPECT_EQ(device->Input(1)->reads, (Calls{"Input initial=1"}));
  Configure("<Device Number=\"2\"><Video><Input Number=\"0\"/></Video></Device>");
  // The reads pile up over both documents. The second one finds the device already there, so its
  // entry has initial=0.
  EXPECT_EQ(device->Input(0)->reads, (Calls{"Channel initial=1", "Input initial=0"}));
}

// A restart answered by a setting closes every input and lets it reopen at
// once; a busy configuration connection gets its timer restarted.
TEST_F(DeviceConfig, ARestartClosesTheInputsAndABusyConnectionRestartsItsTimer) {
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  device->Input(0)->open = true;
  device->Input(1)->open = true;
  // Only input 1 answers with a restart, yet input 0 has to close as well.
  device->Input(1)->readResult = kRestart;
  device->configBusy = true;
  // Making the device may already have moved these counters, so the checks below compare with the
  // values taken here.
  int timer = device->restartConfigTimerCount;
  int resets = device->Input(0)->resetTimerCount;
  Configure("<Device Number=\"1\"><Video><Input Number=\"1\"/></Video></Device>");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(device->Input(i)->open);
    EXPECT_EQ(device->Input(i)->resetTimerCount, resets + 1);
  }
  EXPECT_EQ(device->restartConfigTimerCount, timer + 1);
  // The restart alone does not republish.
  EXPECT_TRUE(Documents(kRecordConfig).empty());
}

// Bad values at every level are skipped: the device's published element is
// the same as before and nothing is pushed to the camera.
TEST_F(DeviceConfig, BadAttributesAreSkippedAndChangeNothing) {
  // Each entry is a complete Device element. Some carry no usable Number (text, empty, 0, 257 or
  // none) and must not fall back to device 1 or create another; the rest reach device 1 with bad
  // values inside.
  const char* const bad[] = {
      "<Device Number=\"abc\" ipAddress=\"10.9.9.9\" Enabled=\"0\"/>",
      "<Device Number=\"\" Enabled=\"0\"/>",
      "<Device Number=\"0\" Enabled=\"0\"/>",
      "<Device Number=\"257\" Enabled=\"0\"/>",
      "<Device ipAddress=\"10.9.9.9\"/>",
      "<Device Number=\"1\" Port=\"x\" Enabled=\"on\"/>",
      "<Device Number=\"1\"><Video Inputs=\"many\"><Input Number=\"9\"/><Input Number=\"-1\"/><Input/></Video>"
      "</Device>",
      "<Device Number=\"1\"><Video Inputs=\"\"/><Audio Inputs=\"z\"/></Device>",
      "<Device Number=\"1\"><Codec><Encoder><Channel Number=\"8\"/><Channel/>"
      "<AudioChannel Number=\"5\" Enabled=\"1\"/><AudioChannel Number=\"-3\" Enabled=\"1\"/>"
      "<AudioChannel Number=\"0\" Enabled=\"maybe\"/><AudioChannel Enabled=\"1\"/></Encoder></Codec></Device>",
      "<Device Number=\"1\"><Trigger Inputs=\"4\"><Input Number=\"2\" Name=\"X\"/><Input Name=\"Y\"/>"
      "<Input Number=\"0\" NormallyClosed=\"x\"/><Output Number=\"-1\" Name=\"Z\"/>"
      "<Output Number=\"0\" Name=\"\" NormallyLow=\"\"/></Trigger></Device>",
      "<Device Number=\"1\"><PTZ Enabled=\"yes\"><Presets Input=\"7\" TourEnabled=\"1\"/></PTZ></Device>",
      "<Device Number=\"1\"><PTZ><Presets Input=\"-1\" TourDwell=\"3\"/></PTZ></Device>",
      "<Device Number=\"1\"><PTZ><Presets TourEnabled=\"x\" TourDwell=\"\" TourIdle=\"y\"/></PTZ></Device>",
      "<Device Number=\"1\"><Audio><Input Number=\"7\" Name=\"A\"/><Input Name=\"B\"/></Audio></Device>",
      "<Device Number=\"1\"><Video/><Audio/><Codec/><Trigger/><PTZ/></Device>",
      // Text that is not UTF-8 would break the list when it is read back.
      "<Device Number=\"1\" ipAddress=\"10.1.1.\xec\" username=\"\xff\" password=\"p\xc0\xafw\"/>",
      "<Device Number=\"1\"><Trigger><Input Number=\"0\" Name=\"Hall\xe2\x82\"/>"
      "<Output Number=\"1\" Name=\"\xed\xa0\x80\"/></Trigger></Device>",
      "<Device Number=\"1\"><Audio><Input Number=\"0\" Name=\"\x80\"><Schedule>"
      "<Entry FirstHour=\"0\" Note=\"\xf4\x90\x80\x80\"/></Schedule></Input></Audio></Device>",
  };
  for (const char* document : bad) {
    SCOPED_TRACE(document);
    TestDevice* device = MakeDevice(1);
    ASSERT_NE(device, nullptr);
    // MakeDevice leaves the capture empty. This document changes no setting but does publish,
    // which gives the reference text.
    Configure("<Device Number=\"1\" Enabled=\"1\"/>");
    const std::string before = PublishedDevice(1);
    device->calls.clear();
    host_.Clear();
    Configure(document);
    EXPECT_EQ(device->calls, Calls{});
    // The same object, so the device was not removed and created again on the way.
    EXPECT_EQ(Device(1), device);
    // Goes through the other valid numbers, so a bad Number that was mapped to some other device
    // would show up here.
    for (uint32_t n = 2; n <= 256; ++n) ASSERT_EQ(manager_->GetDevice(n), nullptr);
    // The bad document may have published nothing, so the harmless one is sent again to get a list
    // to compare.
    Configure("<Device Number=\"1\" Enabled=\"1\"/>");
    EXPECT_EQ(PublishedDevice(1), before);
    Configure("<Device Number=\"1\" ipAddress=\"\"/>");
  }
}

// Found by the host documents fuzzer: an address of two bytes that are not
// UTF-8 was kept, and the published list (and the settings file) no longer
// parsed, so every device would have been lost at the next start.
TEST_F(DeviceConfig, AnAddressThatIsNotUtf8KeepsTheListReadable) {
  // Sent through Ioctl because the bytes stand in the document as a raw, unquoted attribute value.
  // The device is still created, only with an empty address, unlike an address that is sent empty,
  // which removes it.
  Ioctl("<Nexo Delta=\"3\"><Devices ID=\"2686976\"><Device Number=\"3\" ipAddress=\xff\xec/>"
        "</Devices></Nexo>");
  ASSERT_NE(Device(3), nullptr);
  manager_->PublishDevices();
  TiXmlDocument list;
  list.Parse(LastList().c_str());
  EXPECT_FALSE(list.Error()) << list.ErrorDesc();
  EXPECT_NE(PublishedDevice(3).find("ipAddress=\"\""), std::string::npos);
}

TEST_F(DeviceConfig, Utf8TextIsKept) {
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  // Covers a two-byte and a three-byte sequence, in a connection attribute and in a name inside a
  // subtree.
  Configure("<Device Number=\"1\" username=\"Jos\xc3\xa9\"><Trigger><Input Number=\"0\" Name=\"Caf\xc3\xa9 \xe2\x82\xac\"/>"
            "</Trigger></Device>");
  EXPECT_EQ(device->username, "Jos\xc3\xa9");
  EXPECT_EQ(device->GetTriggerInput(0)->name, "Caf\xc3\xa9 \xe2\x82\xac");
  TiXmlDocument list;
  list.Parse(LastList().c_str());
  EXPECT_FALSE(list.Error()) << list.ErrorDesc();
}

// A document that takes a device apart within what the host may ask leaves
// it in a state the next ordinary document repairs.
TEST_F(DeviceConfig, TheNextDocumentRepairsADeviceThatADocumentEmptied) {
  // Names each setting that the harsh documents touch, since whatever a document leaves out stays
  // as it was.
  const std::string good =
      "<Device Number=\"1\" ipAddress=\"10.1.1.5\" Port=\"80\" username=\"op\" password=\"pw\" Enabled=\"1\">"
      "<Video Inputs=\"2\"/><Audio Inputs=\"2\"/></Device>";
  // Port="1x" is read as 1, and the counts -1 and 99 are clamped to 0 and 8, so these values are
  // applied and not skipped.
  const char* const harsh[] = {
      "<Device Number=\"1\" ipAddress=\"10.9.9.9\" Port=\"1x\" username=\"\" password=\"\"/>",
      "<Device Number=\"1\"><Video Inputs=\"-1\"/><Audio Inputs=\"99\"/></Device>",
      "<Device Number=\"1\" Enabled=\"0\"><Video Inputs=\"0\"/><Audio Inputs=\"0\"/></Device>",
  };
  TestDevice* device = MakeDevice(1);
  ASSERT_NE(device, nullptr);
  Configure(good);
  const std::string reference = PublishedDevice(1);
  // The same device takes the documents one after the other without being created again, so
  // anything a repair missed would carry over into the next round.
  for (const char* document : harsh) {
    SCOPED_TRACE(document);
    Configure(document);
    // Proves that the harsh document really changed something; otherwise the match after the
    // repair would mean nothing.
    EXPECT_NE(PublishedDevice(1), reference);
    Configure(good);
    EXPECT_EQ(PublishedDevice(1), reference);
    EXPECT_TRUE(device->enabled);
  }
}

TEST_F(DeviceConfig, ASettingsFileDeviceStartsInModeZeroAndIsNotPushedTo) {
  TiXmlDocument file;
  file.Parse(
      "<Nexo><Devices ID=\"2686976\"><Device Number=\"7\" ipAddress=\"10.1.1.5\" Enabled=\"1\">"
      "<Trigger Inputs=\"1\"><Input Number=\"0\" NormallyClosed=\"1\"/></Trigger>"
      "<Codec><Encoder><AudioChannel Number=\"0\" Enabled=\"1\"/></Encoder></Codec>"
      "<Audio Inputs=\"1\"/></Device></Devices></Nexo>");
  // Handed straight to the manager instead of through the message queue, as settings read from the
  // file and not sent by the host.
  manager_->ApplyConfig(file, true);
  TestDevice* device = Device(7);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->configMode, 0u);
  // The file does set NormallyClosed and the audio switch, so an empty list of calls means that
  // they were read without being sent to the camera.
  EXPECT_TRUE(device->CallsOf("SetInputNormallyClosed").empty());
  EXPECT_TRUE(device->CallsOf("SetAudioEnabled").empty());
  // The audio switch is the plug-in's own state: the file brings it back.
  ASSERT_NE(device->GetAudioInput(0), nullptr);
  // Codec stands before Audio in this file, so the switch has to hold even though the audio count
  // comes after it.
  EXPECT_TRUE(device->GetAudioInput(0)->IsEnabled());
}

}  // namespace
