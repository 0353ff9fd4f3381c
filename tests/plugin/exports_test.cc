// The real module, loaded with dlopen by the reference host as the recording
// server loads it: its symbol table, the load record, which Write and IOCTL
// calls it takes, that each taken buffer comes back once, the overload
// warning, the documents it sends at Open, and Close before Read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin_env.h"
#include "tools/refhost/reference_host.h"

namespace {

const char kAnnouncement[] =
    "<?xml ?><Nexo Delta=\"0\"><Modules><Module Name=\"CorvanePI\" ID=\"2686976\" Version=\"26.1.7.3\" />"
    "</Modules></Nexo>";
const char kDeviceList[] =
    "<?xml ?><Nexo Delta=\"0\"><Devices ID=\"2686976\" Description=\"Corvane\" MaxDevices=\"255\" "
    "DefaultUsername=\"tulvo\" DefaultPassword=\"tulvo\" SupportsInitialInfo=\"-1\" SupportsSerialPTZ=\"-1\" "
    "SupportsCertValidation=\"0\" DefaultPort=\"80\" /></Nexo>";
const char kDeltaZero[] = "<Nexo Delta=\"0\" />";

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The module keeps its settings file in the working directory: each test
// runs in a folder of its own.
class Module : public ::testing::Test {
 protected:
  Module() {
    char* previous = getcwd(nullptr, 0);
    previous_ = previous != nullptr ? previous : ".";
    free(previous);
    if (chdir(dir_.path().c_str()) != 0) ADD_FAILURE() << "chdir " << dir_.path();
  }
  ~Module() override {
    host_.Shutdown();
    EXPECT_TRUE(host_.Violations().empty()) << Joined(host_.Violations());
    if (chdir(previous_.c_str()) != 0) perror("chdir");
  }

  TempDir dir_;
  std::string previous_;
  ReferenceHost host_{CORVANE_MODULE_PATH};
};

TEST(ModuleSymbols, ExportsExactlyTheSevenEntryPoints) {
  std::string command = std::string("nm -D --defined-only '") + CORVANE_MODULE_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], type[8], name[400];
    if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(names, (std::set<std::string>{"Close", "IOCTL", "Load", "Open", "Read", "Unload", "Write"}));
}

// The default login offered to the host is a setting of the host's
// environment, read once when the module creates its instance: run the module
// in a refhost process of its own (--echo: the device list whole).
TEST(ModuleSettings, DefaultCredentialsComeFromTheEnvironment) {
  TempDir dir;
  const std::string out = dir.path() + "/out.txt";
  const std::string command = std::string("CORVANE_DEFAULT_USERNAME=operator CORVANE_DEFAULT_PASSWORD='pa ss' '") +
                              CORVANE_REFHOST_PATH + "' --module '" + CORVANE_MODULE_PATH +
                              "' --seconds 0 --show-secrets --echo --workdir '" + dir.path() + "/work' > '" + out +
                              "' 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << ReadWholeFile(out);
  const std::string summary = ReadWholeFile(out);
  EXPECT_NE(summary.find("DefaultUsername=\"operator\" DefaultPassword=\"pa ss\""), std::string::npos) << summary;
  EXPECT_EQ(summary.find("tulvo"), std::string::npos) << summary;
}

TEST_F(Module, LoadRecordCarriesTheIdentity) {
  ASSERT_TRUE(host_.Load());
  LoadInfo info = host_.LoadRecord();
  EXPECT_EQ(info.id, 0x00290000u);
  EXPECT_EQ(info.loadValue1, 0x01000028u);
  EXPECT_EQ(info.loadValue2, 0x01000080u);
  EXPECT_EQ(info.ptzMode, 0u);
}

TEST_F(Module, WriteAndIoctlAcceptanceAndReleases) {
  struct Case {
    const char* what;
    bool ioctl;
    uint64_t target;
    uint32_t command;
    std::string bytes;
    bool taken;
  };
  const Case cases[] = {
      {"own address", false, 0x00290000, 0, kDeltaZero, false},
      {"device 1 without plug-in byte", false, 0x00000100, 0, "x", false},
      {"another plug-in's device", false, 0x002A0100, 0, "x", false},
      {"own address above bit 31", false, 0x100290000ull, 0, kDeltaZero, true},
      {"target 0", false, 0, 0, kDeltaZero, true},
      {"another plug-in byte without device", false, 0x002A0000, 0, kDeltaZero, true},
      {"device 1, channel 1", false, 0x00290101, 0, "frame", true},
      {"device 3, none configured", false, 0x00290300, 0, "frame", true},
      {"Write length 0", false, 0, 0, "", false},
      {"IOCTL command 2", true, 0, 2, kDeltaZero, true},
      {"IOCTL command 1", true, 0, 1, kDeltaZero, false},
      {"IOCTL length 0", true, 0, 2, "", false},
  };
  // Before Load nothing is taken.
  ASSERT_TRUE(host_.OpenLibrary());
  EXPECT_FALSE(host_.Write(kDeltaZero, 0));
  EXPECT_FALSE(host_.Ioctl(kDeltaZero));
  ASSERT_TRUE(host_.Load());
  host_.Open();
  host_.StartRead();
  size_t taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.ioctl ? host_.Ioctl(c.bytes, c.command) : host_.Write(c.bytes, c.target), c.taken);
    taken += c.taken ? 1 : 0;
  }
  ASSERT_TRUE(host_.WaitForReleases());
  EXPECT_EQ(host_.Lent(), taken);
  EXPECT_EQ(host_.Releases(), taken);
  host_.Close();
  host_.JoinRead();
  host_.Unload();
  EXPECT_TRUE(host_.Logs(kLogError).empty()) << Joined(host_.Logs(kLogError));
}

TEST_F(Module, ConfigurationDocumentsTheModuleRejectsOrIgnores) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  const size_t listsAtOpen = host_.DeviceListCount();
  host_.StartRead();
  // Each names a device the module would create if it took the document;
  // its camera address is an unused loopback one.
  const char* ignored[] = {
      "<Nexo><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"127.0.25.250\" /></Devices></Nexo>",
      "<Nexo Delta=\"0\"><Devices ID=\"2686976\"><Device Number=\"2\" ipAddress=\"127.0.25.251\" /></Devices>"
      "</Nexo>",
      "<Nexo Delta=\"1\"><Devices ID=\"1\"><Device Number=\"3\" ipAddress=\"127.0.25.252\" /></Devices></Nexo>",
      ("<Nexo Delta=\"0\"><Servers><Server><Globals IPCameraNTPAddress=\"192.0.2.1\" SecondsPerConnect=\"30\" />"
       "</Server></Servers></Nexo>"),
  };
  for (const char* document : ignored) EXPECT_TRUE(host_.Ioctl(document));
  EXPECT_TRUE(host_.Ioctl("<Nexo Delta=\"1\"><Devices"));
  ASSERT_TRUE(host_.WaitForReleases());
  ASSERT_TRUE(host_.WaitFor([&] { return host_.Logged("config xml document error"); }));
  host_.Close();
  host_.JoinRead();
  EXPECT_EQ(host_.Logs(kLogError).size(), 1u) << Joined(host_.Logs(kLogError));
  EXPECT_EQ(host_.DeviceListCount(), listsAtOpen);
  EXPECT_EQ(host_.LastDeviceList().find("<Device "), std::string::npos) << host_.LastDeviceList();
}

TEST_F(Module, ConfigurationDocumentWithDeltaCreatesTheDevice) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  const size_t listsAtOpen = host_.DeviceListCount();
  host_.StartRead();
  EXPECT_TRUE(host_.Ioctl(
      "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"4\" ipAddress=\"127.0.25.253\" Enabled=\"0\" />"
      "</Devices></Nexo>"));
  ASSERT_TRUE(host_.WaitForReleases());
  ASSERT_TRUE(host_.WaitFor([&] { return host_.DeviceListCount() > listsAtOpen; }));
  host_.Close();
  host_.JoinRead();
  EXPECT_NE(host_.LastDeviceList().find("<Device Number=\"4\""), std::string::npos) << host_.LastDeviceList();
}

TEST_F(Module, StallWarningOnceWhenTheQueueIsFilledBeforeRead) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(host_.Ioctl(kDeltaZero));
  EXPECT_TRUE(host_.Logs(kLogCritical).empty());
  ASSERT_TRUE(host_.Write(kDeltaZero, 0));
  EXPECT_EQ(host_.Logs(kLogCritical), std::vector<std::string>{"The plug-in appears to have stalled."});
  for (int i = 0; i < 900; ++i) ASSERT_TRUE(host_.Ioctl(kDeltaZero));
  host_.StartRead();
  ASSERT_TRUE(host_.WaitForReleases(std::chrono::milliseconds(60000)));
  EXPECT_EQ(host_.Releases(), 4901u);
  host_.Close();
  host_.JoinRead();
  EXPECT_EQ(host_.Logs(kLogCritical).size(), 1u);
}

TEST_F(Module, OpenAnnouncesAndPublishesTheDeviceList) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  EXPECT_EQ(host_.Announcement(), kAnnouncement);
  EXPECT_EQ(host_.LastDeviceList(), kDeviceList);
  EXPECT_EQ(host_.Documents(kRecordConfig), (std::vector<std::string>{kAnnouncement, kDeviceList}));
  // The save is written off the calling thread; Read returns once it is on
  // disk.
  host_.Close();
  host_.Read();
  struct stat st;
  ASSERT_EQ(stat("CorvanePI.xml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadWholeFile("CorvanePI.xml").substr(0, 26), "<?xml ?>\n<Nexo Delta=\"0\">\n");
}

// The side file holds the newer list. The main file is one that cannot be
// read (nested beyond the document limit), which the module would log: the
// log shows which of the two it read.
TEST_F(Module, OpenTakesACompleteSideFile) {
  std::string deep = "<?xml ?>\n<Nexo Delta=\"0\">";
  for (int i = 0; i < 100; ++i) deep += "<Devices ID=\"2686976\">";
  WriteWholeFile("CorvanePI.xml", deep);
  WriteWholeFile("CorvanePI.xml.pending",
                 "<?xml ?>\n<Nexo Delta=\"0\">\n    <Devices ID=\"2686976\">\n"
                 "        <Device Number=\"1\" ipAddress=\"127.0.20.1\" />\n    </Devices>\n</Nexo>\n");
  ASSERT_TRUE(host_.Load());
  host_.Open();
  // The list published at Open goes through a side file of its own: wait
  // for it (Read returns once it is written).
  host_.Close();
  host_.Read();
  EXPECT_FALSE(FileExists("CorvanePI.xml.pending"));
  EXPECT_FALSE(host_.Logged("not read")) << Joined(host_.Logs(kLogError));
  EXPECT_TRUE(host_.Logs(kLogError).empty()) << Joined(host_.Logs(kLogError));
  EXPECT_EQ(ReadWholeFile("CorvanePI.xml").find("<Devices ID=\"2686976\"><Devices"), std::string::npos);
}

// Without the side file the same main file is refused, logged, and replaced
// by the list published at Open.
TEST_F(Module, OpenRefusesASettingsFileNestedTooDeep) {
  std::string deep = "<?xml ?>\n<Nexo Delta=\"0\">";
  for (int i = 0; i < 40000; ++i) deep += "<Devices>";
  WriteWholeFile("CorvanePI.xml", deep);
  ASSERT_TRUE(host_.Load());
  host_.Open();
  EXPECT_EQ(host_.Logs(kLogError),
            std::vector<std::string>{"Settings file CorvanePI.xml not read: nested more than 32 elements deep"});
  EXPECT_EQ(host_.LastDeviceList(), kDeviceList);
  host_.Close();
  host_.Read();
  EXPECT_EQ(ReadWholeFile("CorvanePI.xml").find("<Devices>"), std::string::npos);
}

// Open returns with the list it published on disk, through the side file,
// owner-only: a host that looks (or stops) right after Open finds it, with
// nothing of the older file's mode left.
TEST_F(Module, OpenReturnsWithTheSettingsFileWritten) {
  WriteWholeFile("CorvanePI.xml",
                 "<?xml ?>\n<Nexo Delta=\"0\">\n    <Devices ID=\"2686976\">\n"
                 "        <Device Number=\"1\" ipAddress=\"127.0.65.1\" />\n    </Devices>\n</Nexo>\n");
  ASSERT_EQ(chmod("CorvanePI.xml", 0644), 0);
  ASSERT_TRUE(host_.Load());
  host_.Open();
  struct stat info = {};
  ASSERT_EQ(stat("CorvanePI.xml", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(FileExists("CorvanePI.xml.pending"));
  const std::string saved = ReadWholeFile("CorvanePI.xml");
  EXPECT_NE(saved.find("DefaultUsername=\"tulvo\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("ipAddress=\"127.0.65.1\""), std::string::npos) << saved;
  EXPECT_TRUE(host_.Logs(kLogError).empty()) << Joined(host_.Logs(kLogError));
}

// A host address holding CR LF cannot split the module's log records: the
// line that names the device carries the two as escapes.
TEST_F(Module, AHostAddressHoldingCrLfStaysOnOneLogLine) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  host_.StartRead();
  EXPECT_TRUE(host_.Ioctl("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" Enabled=\"0\" "
                          "ipAddress=\"127.0.65.1&#13;&#10;127.0.65.2 forged\" password=\"x&#0;\"/></Devices></Nexo>"));
  ASSERT_TRUE(host_.WaitFor([&] { return host_.Logged("holds a NUL"); }));
  host_.Close();
  host_.JoinRead();
  EXPECT_EQ(host_.Logs(kLogWarning),
            std::vector<std::string>{"127.0.65.1\\x0d\\x0a127.0.65.2 forged password holds a NUL character (&#0;) and "
                                     "cannot be sent; refused, the one in use stays"});
  for (const HostLogLine& line : host_.Logs())
    for (char c : line.text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line.text;
}

// Unload deletes what is still queued without handling it and sends no
// release: the host, unloading the module, takes those buffers back itself.
TEST_F(Module, MessagesStillQueuedAtUnloadGetNoRelease) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  EXPECT_TRUE(host_.Ioctl(kDeltaZero));
  EXPECT_TRUE(host_.Write("bytes", 0x00290100));
  host_.Close();
  host_.Unload();
  EXPECT_EQ(host_.Releases(), 0u);
  EXPECT_EQ(host_.StillQueuedAtUnload(), 2u);
}

TEST_F(Module, CloseBeforeTheFirstRead) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  host_.Close();
  host_.Read();  // on this thread: returns at once
  EXPECT_TRUE(host_.ReadReturned());
  auto traces = host_.Logs(kLogTrace);
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces.back(), "Plug-in Read thread exiting.");
  // The close flag stays set: a second Read returns at once as well.
  host_.Read();
  EXPECT_TRUE(host_.ReadReturned());
  EXPECT_EQ(host_.CountLogged("Plug-in Read thread exiting."), 2u);
}

TEST_F(Module, HostThreadsPostWhileReadDrains) {
  ASSERT_TRUE(host_.Load());
  host_.Open();
  host_.StartRead();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i) {
        if ((i + t) % 2 == 0)
          host_.Ioctl(kDeltaZero);
        else
          host_.Write("bytes", 0x00290100 | static_cast<uint32_t>(t));
      }
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(host_.WaitForReleases());
  EXPECT_EQ(host_.Releases(), 1200u);
  host_.Close();
  host_.JoinRead();
}

}  // namespace
