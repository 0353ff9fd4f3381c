// The documents the manager sends (announcement, device list) byte for byte,
// and how it applies configuration and command documents from the host and
// from the settings file.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "plugin/manager.h"
#include "plugin/manager_documents.h"
#include "plugin_env.h"

namespace {

// Feeds XML text to an ipManager and watches three places for the outcome: the records captured
// from the host callback, the fake devices with their log, and the plug-in-wide values in the
// instance. Config stands for configuration from the host or, with fromFile, from the settings
// file; Command stands for a host write. Whether a device's part of a document leads to a new
// device list depends on what the fake answers, so a test sets Fakes().script before it applies
// the document. Expected documents are compared as whole strings, so attribute order and spacing
// count.
const char kAnnouncement[] =
    "<?xml ?><Nexo Delta=\"0\"><Modules><Module Name=\"CorvanePI\" ID=\"2686976\" Version=\"26.1.7.3\" />"
    "</Modules></Nexo>";

// Stops before the end of the opening tag, so that a test can close it as an empty element or go
// on with Device children.
const char kDevicesOpen[] =
    "<Devices ID=\"2686976\" Description=\"Corvane\" MaxDevices=\"255\" DefaultUsername=\"tulvo\" "
    "DefaultPassword=\"tulvo\" SupportsInitialInfo=\"-1\" SupportsSerialPTZ=\"-1\" SupportsCertValidation=\"0\" "
    "DefaultPort=\"80\"";

std::string EmptyDeviceList() { return std::string("<?xml ?><Nexo Delta=\"0\">") + kDevicesOpen + " /></Nexo>"; }

// The manager is a member of the fixture, so it is made after the PluginEnv base and destroyed
// before it. The capture and the settings path that the base provides thus outlive it.
class HostDocuments : public PluginEnv {
 protected:
  // The result of the parse is not checked here: a broken document goes to the manager with its
  // error set, which is how the parse error cases reach the manager's own handling.
  void Config(const std::string& text, bool fromFile = false) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    manager_.ApplyConfig(document, fromFile);
  }
  // Like Config, passes a document on even when it did not parse.
  void Command(const std::string& text) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    manager_.HandleWriteDocument(document);
  }
  size_t DeviceLists() const { return Documents().size(); }

  ipManager manager_;
};

TEST_F(HostDocuments, ModuleAnnouncementIsTheCompactDocument) {
  manager_.AnnounceModule();
  auto records = host_.OfKind(kRecordConfig);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text(), kAnnouncement);
  // The array's size includes the literal's NUL, which the payload length does not count.
  EXPECT_EQ(records[0].raw.payloadLength, sizeof kAnnouncement - 1);
  EXPECT_EQ(records[0].raw.format, kFormatDocument);
  EXPECT_EQ(records[0].raw.source, PluginID);
}

TEST_F(HostDocuments, DeviceListIsSentAndSavedWithFourSpaceIndentation) {
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"2\" ipAddress=\"10.1.1.2\" />"
         "<Device Number=\"1\" ipAddress=\"10.1.1.1\" /></Devices></Nexo>");
  auto lists = Documents();
  ASSERT_EQ(lists.size(), 1u);
  // Devices appear in table order, whatever order the document named them in.
  EXPECT_EQ(lists[0], std::string("<?xml ?><Nexo Delta=\"0\">") + kDevicesOpen +
                          "><Device Number=\"1\" ipAddress=\"10.1.1.1\" />"
                          "<Device Number=\"2\" ipAddress=\"10.1.1.2\" /></Devices></Nexo>");
  // The file is read only after the flush, so the comparison does not depend on when the manager
  // would save by itself.
  manager_.FlushSettings();
  // The file holds the same elements and attributes as the list sent to the host. Only the
  // printing differs: line breaks, four spaces a level and a newline at the end.
  EXPECT_EQ(ReadWholeFile(settings_), std::string("<?xml ?>\n<Nexo Delta=\"0\">\n    ") + kDevicesOpen +
                                          ">\n        <Device Number=\"1\" ipAddress=\"10.1.1.1\" />\n"
                                          "        <Device Number=\"2\" ipAddress=\"10.1.1.2\" />\n"
                                          "    </Devices>\n</Nexo>\n");
}

TEST_F(HostDocuments, EmptyDeviceListCarriesOnlyThisPluginsAttributes) {
  manager_.PublishDevices();
  ASSERT_EQ(DeviceLists(), 1u);
  EXPECT_EQ(Documents()[0], EmptyDeviceList());
}

struct IgnoredCase {
  const char* what;
  const char* document;
  const char* logged;  // expected level-75 fragment, or null
};

// Host configuration documents that must leave the table as it is and send
// nothing.
TEST_F(HostDocuments, ConfigurationsThatChangeNothing) {
  // The same manager serves all the cases, so a device made by one would also fail those after it.
  // Numbers 0 and 257 lie just outside the valid range of 1 to 256.
  const IgnoredCase cases[] = {
      {"no Delta",
       "<Nexo><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"10.0.0.1\" /></Devices>"
       "<Servers><Server><Globals IPCameraNTPAddress=\"192.0.2.9\" /></Server></Servers></Nexo>",
       nullptr},
      {"Delta not a number",
       "<Nexo Delta=\"x\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"10.0.0.1\" /></Devices></Nexo>",
       nullptr},
      {"Delta 0 with a Devices section",
       "<Nexo Delta=\"0\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"10.0.0.1\" /></Devices></Nexo>",
       nullptr},
      {"another plug-in's ID",
       "<Nexo Delta=\"1\"><Devices ID=\"2752512\"><Device Number=\"1\" ipAddress=\"10.0.0.1\" /></Devices></Nexo>",
       nullptr},
      {"ID that is not a number",
       "<Nexo Delta=\"1\"><Devices ID=\"abc\"><Device Number=\"1\" ipAddress=\"10.0.0.1\" /></Devices></Nexo>",
       nullptr},
      {"Number 0, 257 and none",
       "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"0\" ipAddress=\"10.0.0.1\" />"
       "<Device Number=\"257\" ipAddress=\"10.0.0.1\" /><Device ipAddress=\"10.0.0.1\" /></Devices></Nexo>",
       nullptr},
      {"removal of an empty entry",
       "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"4\" ipAddress=\"\" /></Devices></Nexo>", nullptr},
      {"another root", "<Other Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" /></Devices></Other>",
       nullptr},
      {"parse error", "<Nexo Delta=\"1\"><Devices ID=\"2686976\">", "config xml document error "},
  };
  for (const IgnoredCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's records, so that the counts below belong to this case alone.
    host_.Clear();
    Config(c.document);
    EXPECT_TRUE(Fakes().created.empty());
    EXPECT_EQ(DeviceLists(), 0u);
    auto errors = host_.Logs(kLogError);
    if (c.logged == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // Tests for a prefix, since the parser's own description follows it.
      EXPECT_EQ(errors[0].rfind(c.logged, 0), 0u) << errors[0];
    }
  }
  // The first case carries an NTP address but no Delta. An empty value here shows that a missing
  // Delta is not taken as 0, which would have applied the address.
  EXPECT_EQ(GetPluginInstance()->ntpAddress, "");
}

TEST_F(HostDocuments, ParseErrorCarriesTinyXmlsDescription) {
  Config("<Nexo Delta=\"1\">");
  // Parsing the same text a second time yields the expected wording, so the test does not depend
  // on how the library phrases its errors.
  TiXmlDocument reference;
  reference.Parse("<Nexo Delta=\"1\">");
  EXPECT_EQ(host_.Logs(kLogError), std::vector<std::string>{std::string("config xml document error ") +
                                                            reference.ErrorDesc()});
}

TEST_F(HostDocuments, NumberBoundsReachTheFirstAndLastEntries) {
  Config("<Nexo Delta=\"2\"><Devices ID=\"2686976\"><Device Number=\"256\" ipAddress=\"a\" />"
         "<Device Number=\"1\" ipAddress=\"b\" /></Devices></Nexo>");
  // Devices are created in document order, 256 before 1, although the published list follows table
  // order.
  EXPECT_EQ(Fakes().created, (std::vector<uint32_t>{256, 1}));
  ASSERT_NE(manager_.GetDevice(256), nullptr);
  EXPECT_EQ(manager_.GetDevice(256)->number, 256u);
  ASSERT_NE(manager_.GetDevice(1), nullptr);
  // Two applied elements, one republication at the end of the document.
  EXPECT_EQ(DeviceLists(), 1u);
}

TEST_F(HostDocuments, CreateUpdateRemove) {
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"5\" ipAddress=\"10.0.0.5\" /></Devices></Nexo>");
  FakeDevice* five = FakeNumber(5);
  ASSERT_NE(five, nullptr);
  // A device made from a host document ends up with mode 2; one made from the settings file has
  // mode 0, as the settings file test checks.
  EXPECT_EQ(five->configMode, 2u);
  // No ipAddress at all updates as well.
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"5\" /></Devices></Nexo>");
  EXPECT_EQ(five->readInitial, (std::vector<bool>{true, false}));
  EXPECT_EQ(Fakes().created.size(), 1u);
  // This deletes the device, so the pointer held in five must not be used from here on. What
  // follows asks the manager and the log instead.
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"5\" ipAddress=\"\" /></Devices></Nexo>");
  EXPECT_EQ(manager_.GetDevice(5), nullptr);
  EXPECT_EQ(Fakes().destroyed, std::vector<uint32_t>{5});
  // Creation, update and removal each sent one list. The removal did so although no device was
  // left to report a change.
  EXPECT_EQ(DeviceLists(), 3u);
  EXPECT_EQ(Documents().back(), EmptyDeviceList());
}

TEST_F(HostDocuments, InitialIsDecidedElementByElement) {
  // Device 1 is created by the first element; the second element for it is a
  // change to push to the camera, not a second first configuration.
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"a\" />"
         "<Device Number=\"2\" ipAddress=\"b\" /><Device Number=\"1\" ipAddress=\"c\" /></Devices></Nexo>");
  ASSERT_NE(FakeNumber(1), nullptr);
  ASSERT_NE(FakeNumber(2), nullptr);
  EXPECT_EQ(FakeNumber(1)->readInitial, (std::vector<bool>{true, false}));
  EXPECT_EQ(FakeNumber(2)->readInitial, (std::vector<bool>{true}));
  // Elements are applied in order, so the last address given for device 1 stands.
  EXPECT_EQ(FakeNumber(1)->address, "c");
}

TEST_F(HostDocuments, SettingsFileDocumentIsAppliedAsInitial) {
  // From the file the root needs no Delta and every element is initial.
  Config("<Nexo Delta=\"0\"><Devices ID=\"2686976\" SecondsPerConnect=\"17\"><Device Number=\"3\" ipAddress=\"a\" />"
         "<Device Number=\"3\" ipAddress=\"b\" /></Devices></Nexo>",
         true);
  ASSERT_NE(FakeNumber(3), nullptr);
  EXPECT_EQ(FakeNumber(3)->configMode, 0u);
  // Device 3 already exists when its second element arrives, yet that one is initial too. From the
  // host the second would have been false.
  EXPECT_EQ(FakeNumber(3)->readInitial, (std::vector<bool>{true, true}));
  // This plug-in does not take SecondsPerConnect from its file.
  EXPECT_EQ(GetPluginInstance()->secondsPerConnect, 300);
}

// The host may create a device without an address; the list, and so the
// settings file, then carries an empty one. Read back at the next start-up
// that element is the plug-in's own device, not the host's removal.
TEST_F(HostDocuments, DeviceCreatedWithoutAnAddressComesBackFromTheFile) {
  // The element has no ipAddress at all, which creates the device. An empty ipAddress from the
  // host would have meant removal.
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"4\" /></Devices></Nexo>");
  ASSERT_NE(FakeNumber(4), nullptr);
  manager_.FlushSettings();
  ASSERT_NE(ReadWholeFile(settings_).find("<Device Number=\"4\" ipAddress=\"\" />"), std::string::npos)
      << ReadWholeFile(settings_);
  // Restart: a new manager applies the file at Open.
  ipManager restarted;
  restarted.StartUp();
  // Asks the new manager, not FakeNumber: that searches the live fakes in creation order and would
  // find the first manager's device 4 even if the restart had made none.
  EXPECT_NE(restarted.GetDevice(4), nullptr);
  EXPECT_NE(Documents().back().find("<Device Number=\"4\" ipAddress=\"\" />"), std::string::npos)
      << Documents().back();
  // From the host an empty address still removes.
  TiXmlDocument removal;
  removal.Parse("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"4\" ipAddress=\"\" /></Devices></Nexo>");
  restarted.ApplyConfig(removal, false);
  EXPECT_EQ(restarted.GetDevice(4), nullptr);
}

TEST_F(HostDocuments, NoRepublishWhenNoDeviceReportsAChange) {
  // Must be set before the document is applied, since the fake gives this answer from within
  // ReadConfig.
  Fakes().script.readConfigAnswer = false;
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"a\" /></Devices></Nexo>");
  // The device is made all the same: creation alone does not cause a list, the answer of
  // ReadConfig does.
  EXPECT_NE(FakeNumber(1), nullptr);
  EXPECT_EQ(DeviceLists(), 0u);
}

TEST_F(HostDocuments, GlobalsSetPluginWideValuesOnlyWithDeltaZero) {
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"a\" />"
         "<Device Number=\"9\" ipAddress=\"b\" /></Devices></Nexo>");
  // Removes the list that the set-up above sent, so that the count of 0 at the end covers the
  // Globals documents alone.
  host_.Clear();
  const char* globals =
      "<Nexo Delta=\"%d\"><Servers><Server><Globals IPCameraNTPAddress=\"%s\" SecondsPerConnect=\"%s\" />"
      "</Server></Servers></Nexo>";
  char text[256];
  // Delta 0 from the host selects the plug-in-wide values, so both attributes are taken and each
  // device is told once about the new address.
  snprintf(text, sizeof text, globals, 0, "192.0.2.7", "45");
  Config(text);
  EXPECT_EQ(GetPluginInstance()->ntpAddress, "192.0.2.7");
  EXPECT_EQ(GetPluginInstance()->secondsPerConnect, 45);
  EXPECT_EQ(FakeNumber(1)->ntpChanges, 1);
  EXPECT_EQ(FakeNumber(9)->ntpChanges, 1);

  // The same address again tells nobody; an unreadable SecondsPerConnect is
  // absent.
  snprintf(text, sizeof text, globals, 0, "192.0.2.7", "soon");
  Config(text);
  EXPECT_EQ(FakeNumber(1)->ntpChanges, 1);
  EXPECT_EQ(GetPluginInstance()->secondsPerConnect, 45);

  // Delta other than 0 never touches the plug-in-wide values.
  snprintf(text, sizeof text, globals, 1, "198.51.100.1", "99");
  Config(text);
  EXPECT_EQ(GetPluginInstance()->ntpAddress, "192.0.2.7");
  EXPECT_EQ(GetPluginInstance()->secondsPerConnect, 45);
  EXPECT_EQ(FakeNumber(1)->ntpChanges, 1);

  // Only the first Servers/Server/Globals counts.
  Config("<Nexo Delta=\"0\"><Servers><Server><Other /></Server><Server><Globals IPCameraNTPAddress=\"x\" />"
         "</Server></Servers></Nexo>");
  EXPECT_EQ(GetPluginInstance()->ntpAddress, "192.0.2.7");
  EXPECT_EQ(DeviceLists(), 0u);
}

TEST_F(HostDocuments, CommandDocumentsReachExistingDevicesOfThisPlugin) {
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"2\" ipAddress=\"a\" /></Devices></Nexo>");
  // The tags show where an element went. Both matching Devices sections are handled, in order;
  // foreign has another plug-in's ID. Numbers 3 and 4 have no device, and a command does not
  // create one.
  Command("<Nexo><Devices ID=\"2686976\"><Device Number=\"2\" Tag=\"one\" /><Device Number=\"3\" Tag=\"none\" />"
          "</Devices><Devices ID=\"1\"><Device Number=\"2\" Tag=\"foreign\" /></Devices>"
          "<PTZ ID=\"2686976\"><Devices ID=\"2686976\"><Device Number=\"2\" Tag=\"ptz\" /></Devices></PTZ>"
          "<Devices ID=\"2686976\"><Device Number=\"2\" Tag=\"two\" /></Devices>"
          "<WebServices><Device Number=\"2\" Tag=\"web\" /><Device Number=\"4\" Tag=\"none\" /></WebServices></Nexo>");
  // PTZ commands are not looked at: this plug-in's PTZ mode is 0.
  EXPECT_EQ(FakeNumber(2)->writes, (std::vector<std::string>{"one", "two"}));
  // WebServices carries no ID here and still reaches the device, through a handler of its own, so
  // its tag does not appear among the writes.
  EXPECT_EQ(FakeNumber(2)->webServices, std::vector<std::string>{"web"});
  // An unclosed document is logged under the write prefix rather than the configuration one, which
  // tells a maintainer which path it came by.
  Command("<Nexo><Devices ID=\"2686976\">");
  auto errors = host_.Logs(kLogError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("write xml document error ", 0), 0u);
}

TEST_F(HostDocuments, AnalyticsReachExistingDevicesOfThisPluginWhenApplied) {
  Config("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"a\" /></Devices></Nexo>");
  // Clears the list sent when device 1 was created; the counts below then come from the analytics
  // documents.
  host_.Clear();
  const std::string analytics =
      "<Analytics ID=\"2686976\"><Device Number=\"1\" Tag=\"mine\" /><Device Number=\"2\" Tag=\"none\" />"
      "</Analytics><Analytics ID=\"1\"><Device Number=\"1\" Tag=\"foreign\" /></Analytics>";
  Config("<Nexo Delta=\"0\">" + analytics + "</Nexo>");  // plug-in-wide settings only
  EXPECT_TRUE(FakeNumber(1)->analytics.empty());
  Config("<Nexo Delta=\"1\">" + analytics + "</Nexo>");
  Config("<Nexo Delta=\"0\">" + analytics + "</Nexo>", true);
  // Of the three documents applied so far, the host's Delta 0 one left no trace. The other two
  // each delivered mine once: first as a change from the host, then as initial from the file.
  EXPECT_EQ(FakeNumber(1)->analytics, (std::vector<std::string>{"mine", "mine"}));
  EXPECT_EQ(FakeNumber(1)->analyticsInitial, (std::vector<bool>{false, true}));
  // One list for each of the two documents that reached the device, because ReadAnalytics answered
  // true both times.
  EXPECT_EQ(DeviceLists(), 2u);
  Fakes().script.readAnalyticsAnswer = false;
  Config("<Nexo Delta=\"1\">" + analytics + "</Nexo>");
  // The section is still delivered, but with a false answer nothing is published and the count
  // stays at 2.
  EXPECT_EQ(DeviceLists(), 2u);
}

TEST(HostDocumentAttributes, IntegerAndIdReading) {
  TiXmlElement e("E");
  e.SetAttribute("n", "42");
  e.SetAttribute("bad", "x1");
  e.SetAttribute("id", "2686976");
  e.SetAttribute("big", "99999999999");
  // Starts at a value that no attribute holds, so the 42 below can only have come from the read.
  int n = 7;
  EXPECT_TRUE(ReadIntAttribute(&e, "n", &n));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(ReadIntAttribute(&e, "bad", &n));
  EXPECT_FALSE(ReadIntAttribute(&e, "missing", &n));
  // A failed read leaves the variable alone: neither the unreadable nor the missing attribute
  // changed the 42. Callers can thus keep a default in it.
  EXPECT_EQ(n, 42);
  uint32_t id = 0;
  EXPECT_TRUE(ReadIdAttribute(&e, "id", &id));
  EXPECT_EQ(id, 2686976u);
  EXPECT_FALSE(ReadIdAttribute(&e, "bad", &id));
  // 99999999999 does not fit in 32 bits, whose largest value is 4294967295. It is refused instead
  // of being cut down to some other ID.
  EXPECT_FALSE(ReadIdAttribute(&e, "big", &id));
  EXPECT_FALSE(ReadIdAttribute(&e, "missing", &id));
}

}  // namespace
