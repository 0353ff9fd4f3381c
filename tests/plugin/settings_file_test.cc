// The settings file: the side file at start-up, failures that keep the old
// file, the 0600 mode, and saves killed at random moments that never leave a
// truncated file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "plugin/document_limits.h"
#include "plugin/manager_documents.h"
#include "plugin/settings_file.h"
#include "plugin_env.h"

namespace {

// A device list like the ones PublishDevices saves, with `devices` entries
// and a generation number on the root so that loads can be told apart.
std::string SavedList(int generation, int devices) {
  TiXmlDocument document;
  TiXmlElement* root = StartHostDocument(document);
  root->SetAttribute("Delta", 0);
  root->SetAttribute("Generation", generation);
  TiXmlElement* list = root->LinkEndChild(new TiXmlElement("Devices"))->ToElement();
  list->SetAttribute("ID", "2686976");
  for (int n = 1; n <= devices; ++n) {
    TiXmlElement* d = list->LinkEndChild(new TiXmlElement("Device"))->ToElement();
    d->SetAttribute("Number", n);
    d->SetAttribute("ipAddress", "10.0.0." + std::to_string(n));
    d->SetAttribute("password", "secret-" + std::to_string(generation));
  }
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

TiXmlDocument Parsed(const std::string& text) {
  TiXmlDocument document;
  document.Parse(text.c_str());
  return document;
}

int Generation(TiXmlDocument& document) {
  int g = -1;
  TiXmlElement* root = document.RootElement();
  if (root != nullptr) root->QueryIntAttribute("Generation", &g);
  return g;
}

int DeviceCount(TiXmlDocument& document) {
  int n = 0;
  TiXmlElement* root = document.RootElement();
  TiXmlElement* list = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
  for (TiXmlElement* d = list != nullptr ? list->FirstChildElement("Device") : nullptr; d != nullptr;
       d = d->NextSiblingElement("Device"))
    ++n;
  return n;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SettingsFile : public PluginEnv {
 protected:
  std::string pending() const { return settings_ + ".pending"; }
};

TEST_F(SettingsFile, SaveWritesTheIndentedDocumentWithOwnerOnlyMode) {
  // A side file left with a wide mode must not widen the saved file.
  WriteWholeFile(pending(), "old");
  ASSERT_EQ(chmod(pending().c_str(), 0644), 0);
  TiXmlDocument document = Parsed(SavedList(1, 2));
  std::string error;
  ASSERT_TRUE(SaveSettings(document, settings_, &error)) << error;
  EXPECT_EQ(ReadWholeFile(settings_), SavedList(1, 2));
  EXPECT_EQ(ModeOf(settings_), 0600u);
  EXPECT_FALSE(FileExists(pending()));
  EXPECT_FALSE(document.Error());
}

TEST_F(SettingsFile, LinkInTheSideFilesPlaceIsNotFollowed) {
  const std::string victim = dir_.path() + "/victim";
  WriteWholeFile(victim, "keep");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  WriteWholeFile(settings_, SavedList(1, 1));
  ASSERT_EQ(symlink(victim.c_str(), pending().c_str()), 0);
  TiXmlDocument document = Parsed(SavedList(2, 2));
  std::string error;
  EXPECT_FALSE(SaveSettings(document, settings_, &error));
  EXPECT_EQ(error.rfind("create error ", 0), 0u) << error;
  EXPECT_EQ(ReadWholeFile(victim), "keep");
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(ReadWholeFile(settings_), SavedList(1, 1));
  // The link is gone with the failed save, so the next one goes through.
  struct stat st;
  EXPECT_NE(lstat(pending().c_str(), &st), 0);
  TiXmlDocument again = Parsed(SavedList(3, 2));
  EXPECT_TRUE(SaveSettings(again, settings_));
  EXPECT_EQ(ReadWholeFile(settings_), SavedList(3, 2));
  EXPECT_EQ(ReadWholeFile(victim), "keep");
}

TEST_F(SettingsFile, CompleteSideFileWinsAndReplacesTheFile) {
  WriteWholeFile(settings_, SavedList(1, 1));
  WriteWholeFile(pending(), SavedList(2, 3));
  TiXmlDocument document;
  ASSERT_TRUE(LoadSettings(document, settings_));
  EXPECT_EQ(Generation(document), 2);
  EXPECT_EQ(DeviceCount(document), 3);
  EXPECT_FALSE(FileExists(pending()));
  EXPECT_EQ(ReadWholeFile(settings_), SavedList(2, 3));
}

TEST_F(SettingsFile, SideFileThatDoesNotParseStays) {
  const std::string full = SavedList(2, 3);
  // Cut inside the root, and cut right after the declaration, which TinyXML
  // alone would take for a valid, empty document.
  for (size_t cut : {full.size() / 2, full.find('\n') + 1}) {
    SCOPED_TRACE(cut);
    WriteWholeFile(settings_, SavedList(1, 1));
    WriteWholeFile(pending(), full.substr(0, cut));
    TiXmlDocument document;
    ASSERT_TRUE(LoadSettings(document, settings_));
    EXPECT_EQ(Generation(document), 1);
    EXPECT_EQ(ReadWholeFile(pending()), full.substr(0, cut));
    EXPECT_EQ(ReadWholeFile(settings_), SavedList(1, 1));
  }
}

// What is not a readable document, in the file's place and in the side
// file's: nothing is loaded from it, and start-up neither blocks nor throws.
TEST_F(SettingsFile, WhatIsNotADocumentIsNotLoaded) {
  const struct {
    const char* what;
    int (*make)(const std::string& path);
  } cases[] = {
      {"no file", [](const std::string&) { return 0; }},
      {"empty file", [](const std::string& path) { WriteWholeFile(path, ""); return 0; }},
      {"a folder", [](const std::string& path) { return mkdir(path.c_str(), 0700); }},
      {"a FIFO nobody writes to", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir alone, beside;
    const std::string file = alone.path() + "/CorvanePI.xml";
    ASSERT_EQ(c.make(file), 0);
    TiXmlDocument document;
    EXPECT_FALSE(LoadSettings(document, file));

    const std::string withSide = beside.path() + "/CorvanePI.xml";
    WriteWholeFile(withSide, SavedList(1, 1));
    ASSERT_EQ(c.make(withSide + ".pending"), 0);
    TiXmlDocument fromFile;
    ASSERT_TRUE(LoadSettings(fromFile, withSide));
    EXPECT_EQ(Generation(fromFile), 1);
    EXPECT_EQ(ReadWholeFile(withSide), SavedList(1, 1));
  }
}

// A file beyond the document limits is not parsed (TinyXML would overflow
// the stack), is logged, and is left exactly as it was; in the side file's
// place it is passed over for the file itself.
TEST_F(SettingsFile, FileBeyondTheLimitsIsRefusedAndLeftAlone) {
  std::string deep = "<?xml ?>\n<Nexo Delta=\"0\">";
  for (int i = 0; i < 40000; ++i) deep += "<a>";
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"nested 40,000 deep", deep, "nested more than 32 elements deep"},
      {"longer than the limit", "<?xml ?>\n<Nexo Delta=\"0\">" + std::string(kMaxDocumentBytes, ' ') + "</Nexo>",
       "longer than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_.Clear();
    WriteWholeFile(settings_, c.bytes);
    TiXmlDocument document;
    EXPECT_FALSE(LoadSettings(document, settings_));
    EXPECT_EQ(host_.Logs(kLogError), std::vector<std::string>{"Settings file " + settings_ + " not read: " + c.reason});
    EXPECT_TRUE(ReadWholeFile(settings_) == c.bytes);

    host_.Clear();
    WriteWholeFile(settings_, SavedList(1, 1));
    WriteWholeFile(pending(), c.bytes);
    TiXmlDocument fromFile;
    ASSERT_TRUE(LoadSettings(fromFile, settings_));
    EXPECT_EQ(Generation(fromFile), 1);
    EXPECT_TRUE(ReadWholeFile(pending()) == c.bytes);
    EXPECT_EQ(host_.Logs(kLogError).size(), 1u);
    unlink(pending().c_str());
  }
}

// Loading from memory keeps what TinyXML's own file loading did: line ends
// CR LF and CR read as LF, also inside attribute values.
TEST_F(SettingsFile, LineEndsAreReadAsTinyXmlReadsAFile) {
  WriteWholeFile(settings_, "<?xml ?>\r\n<Nexo Delta=\"0\" Generation=\"7\" Note=\"a\r\nb\rc\">\r</Nexo>\r\n");
  TiXmlDocument document;
  ASSERT_TRUE(LoadSettings(document, settings_));
  EXPECT_EQ(Generation(document), 7);
  EXPECT_STREQ(document.RootElement()->Attribute("Note"), "a\nb\nc");
}

// Runs fn in a child process as user nobody; returns its exit status.
int AsNobody(const std::function<int()>& fn) {
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return 100;
  pid_t child = fork();
  if (child == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(101);
    _exit(fn());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

TEST_F(SettingsFile, SaveIntoAnUnwritableFolderKeepsTheOldFile) {
  WriteWholeFile(settings_, SavedList(1, 1));
  ASSERT_EQ(chmod(settings_.c_str(), 0644), 0);
  // Readable and enterable, not writable, by everyone but its owner.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  auto attempt = [this]() -> int {
    TiXmlDocument document = Parsed(SavedList(2, 2));
    std::string error;
    if (SaveSettings(document, settings_, &error)) return 1;
    if (error.rfind("create error 13 - ", 0) != 0) return 2;
    if (document.ErrorId() != 2 || document.ErrorDesc() != error) return 3;
    if (ReadWholeFile(settings_) != SavedList(1, 1)) return 4;
    if (FileExists(pending())) return 5;
    return 0;
  };
  int rc;
  if (geteuid() == 0) {
    // Root writes anywhere: try as a user the folder's mode keeps out.
    rc = AsNobody(attempt);
    if (rc == 100 || rc == 101) {
      chmod(dir_.path().c_str(), 0700);
      GTEST_SKIP() << "running as root and cannot switch to user nobody";
    }
  } else {
    rc = attempt();
  }
  chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(rc, 0);
}

TEST_F(SettingsFile, WriteThatDoesNotFitKeepsTheOldFileAndRemovesTheSideFile) {
  WriteWholeFile(settings_, SavedList(1, 1));
  // In a child: the file-size limit holds for the whole process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    TiXmlDocument document = Parsed(SavedList(2, 40));
    std::string error;
    if (SaveSettings(document, settings_, &error)) _exit(1);
    if (error.rfind("write error 27 - ", 0) != 0) _exit(2);
    if (document.ErrorId() != 2 || document.ErrorDesc() != error) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadWholeFile(settings_), SavedList(1, 1));
  EXPECT_FALSE(FileExists(pending()));
}

TEST_F(SettingsFile, RenameOntoAFolderFailsAndKeepsTheSideFile) {
  // A folder in the file's place: the side file is written, the rename fails.
  ASSERT_EQ(mkdir(settings_.c_str(), 0700), 0);
  TiXmlDocument document = Parsed(SavedList(3, 1));
  std::string error;
  EXPECT_FALSE(SaveSettings(document, settings_, &error));
  EXPECT_EQ(error.rfind("Failed to rename .xml.pending to .xml file 21 - ", 0), 0u) << error;
  EXPECT_EQ(document.ErrorId(), 2);
  // The document records the real reason, not TinyXML's text for id 2.
  EXPECT_EQ(document.ErrorDesc(), error);
  EXPECT_EQ(ReadWholeFile(pending()), SavedList(3, 1));
}

TEST_F(SettingsFile, SideFileMovedByAnotherProcessBeforeTheRenameCountsAsSaved) {
  WriteWholeFile(settings_, SavedList(1, 1));
  // Another process's start-up finds the complete side file and makes it the
  // file first; the save's own rename then fails with ENOENT.
  struct OtherProcessFirst : SettingsDisk {
    int Rename(const std::string& from, const std::string& to) override {
      if (rename(from.c_str(), to.c_str()) != 0) perror("rename");
      return SettingsDisk::Rename(from, to);
    }
  } disk;
  SetSettingsDisk(&disk);
  TiXmlDocument document = Parsed(SavedList(2, 2));
  std::string error;
  const bool saved = SaveSettings(document, settings_, &error);
  SetSettingsDisk(nullptr);
  EXPECT_TRUE(saved) << error;
  EXPECT_EQ(error, "");
  EXPECT_FALSE(document.Error());
  EXPECT_EQ(ReadWholeFile(settings_), SavedList(2, 2));
  EXPECT_FALSE(FileExists(pending()));
}

TEST_F(SettingsFile, ConcurrentSavesAndLoadsTakeTurns) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        TiXmlDocument document = Parsed(SavedList(t * 100 + i, 3));
        if (!SaveSettings(document, settings_)) failed = true;
        TiXmlDocument loaded;
        if (!LoadSettings(loaded, settings_) || DeviceCount(loaded) != 3) failed = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
  EXPECT_FALSE(FileExists(pending()));
}

// A child saves in a loop and is killed at random moments; after each kill the
// next start-up must read one complete document, never a truncated one.
TEST_F(SettingsFile, KilledSavesNeverLeaveATruncatedFile) {
  {
    TiXmlDocument first = Parsed(SavedList(0, 40));
    ASSERT_TRUE(SaveSettings(first, settings_));
  }
  std::mt19937 random(12345);
  int lastGeneration = 0;
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE(kill);
    const int base = (kill + 1) * 1000000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Large enough that a write is caught half done now and then.
      for (int g = base;; ++g) {
        TiXmlDocument document = Parsed(SavedList(g, 40 + g % 200));
        SaveSettings(document, settings_);
      }
    }
    usleep(1000 + random() % 20000);
    ::kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    TiXmlDocument loaded;
    ASSERT_TRUE(LoadSettings(loaded, settings_));
    int generation = Generation(loaded);
    ASSERT_GE(generation, lastGeneration);
    if (generation > 0) {
      EXPECT_EQ(DeviceCount(loaded), 40 + generation % 200);
    }
    // What was loaded is now the file, whole.
    TiXmlDocument again;
    ASSERT_TRUE(LoadSettings(again, settings_));
    EXPECT_EQ(Generation(again), generation);
    EXPECT_EQ(ModeOf(settings_), 0600u);
    lastGeneration = generation;
  }
}

}  // namespace
