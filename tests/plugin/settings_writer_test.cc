// The settings file's writer thread: publishing while the disk is blocked
// returns at once and coalesces, the last list is on disk when Read returns
// and when the manager goes, a read at start-up waits for a queued save, a
// failed save comes back to the loop to be logged, and a crash at any step
// of a save leaves a readable file with the old or the new list; documents
// done with are freed by the loop that built them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/manager.h"
#include "plugin/manager_documents.h"
#include "plugin/settings_file.h"
#include "plugin/settings_writer.h"
#include "plugin_env.h"

namespace {

const int64_t kStart = kUnixEpochMs + 1700000000123LL;

// A disk whose fsync of a regular file (the side file; a folder passes)
// waits while its gate is shut. Counts the fsyncs that arrived and the
// renames.
class GatedDisk : public SettingsDisk {
 public:
  int Sync(int fd) override {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++syncs_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    }
    return SettingsDisk::Sync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++renames_;
    }
    return SettingsDisk::Rename(from, to);
  }
  void Shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until a save is inside the side file's fsync (the count reached).
  void WaitForSyncs(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this, count] { return syncs_ >= count; });
  }
  int Renames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return renames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int syncs_ = 0;
  int renames_ = 0;
};

// A saved list told apart by the Generation attribute on its root.
std::unique_ptr<TiXmlDocument> List(int generation) {
  std::unique_ptr<TiXmlDocument> document(new TiXmlDocument);
  TiXmlElement* root = StartHostDocument(*document);
  root->SetAttribute("Delta", 0);
  root->SetAttribute("Generation", generation);
  TiXmlElement* list = root->LinkEndChild(new TiXmlElement("Devices"))->ToElement();
  list->SetAttribute("ID", "2686976");
  TiXmlElement* device = list->LinkEndChild(new TiXmlElement("Device"))->ToElement();
  device->SetAttribute("Number", 1);
  device->SetAttribute("ipAddress", "10.0.0." + std::to_string(generation % 250));
  return document;
}

std::string Printed(int generation) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  List(generation)->Accept(&printer);
  return printer.Str();
}

int GenerationOn(const std::string& path) {
  TiXmlDocument document;
  document.Parse(ReadWholeFile(path).c_str());
  int generation = -1;
  if (!document.Error() && document.RootElement() != nullptr)
    document.RootElement()->QueryIntAttribute("Generation", &generation);
  return generation;
}

class SettingsWriterTest : public PluginEnv {
 protected:
  SettingsWriterTest() {
    Clock::Freeze(kStart);
    SetSettingsDisk(&disk_);
  }
  ~SettingsWriterTest() override {
    disk_.Unblock();
    manager_.reset();
    writer_.reset();
    SetSettingsDisk(nullptr);
  }
  // A configuration that changes device 1's address, so that it publishes.
  void Configure(const std::string& address) {
    TiXmlDocument document;
    document.Parse(("<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"" + address +
                    "\" /></Devices></Nexo>")
                       .c_str());
    manager_->ApplyConfig(document, false);
  }

  GatedDisk disk_;
  std::unique_ptr<SettingsWriter> writer_{new SettingsWriter};
  std::unique_ptr<ipManager> manager_{new ipManager};
};

TEST_F(SettingsWriterTest, SavesWhileTheDiskIsBusyCoalesceIntoTheNewest) {
  WriteWholeFile(settings_, Printed(0));
  disk_.Shut();
  writer_->Save(List(1), settings_);
  disk_.WaitForSyncs(1);
  // The writer is held inside its first fsync; none of these waits for it.
  for (int g = 2; g <= 50; ++g) writer_->Save(List(g), settings_);
  EXPECT_EQ(GenerationOn(settings_), 0);
  disk_.Unblock();
  writer_->Flush();
  // The save under way, then the newest of those that waited.
  EXPECT_EQ(disk_.Renames(), 2);
  EXPECT_EQ(ReadWholeFile(settings_), Printed(50));
  EXPECT_FALSE(FileExists(settings_ + ".pending"));
  EXPECT_TRUE(writer_->TakeFailures().empty());
}

// A document that notes the thread that frees it.
class NotedDocument : public TiXmlDocument {
 public:
  explicit NotedDocument(std::vector<std::thread::id>* freedOn) : freedOn_(freedOn) {}
  ~NotedDocument() override { freedOn_->push_back(std::this_thread::get_id()); }

 private:
  std::vector<std::thread::id>* freedOn_;
};

// Written and replaced documents are freed by the thread that calls FreeDone
// (the loop, whose allocator built them); one that never calls it does not
// keep them all.
TEST_F(SettingsWriterTest, DoneDocumentsAreFreedByTheirBuilder) {
  std::vector<std::thread::id> freedOn;  // written by whichever thread frees, read after Flush
  auto noted = [&freedOn](int generation) {
    std::unique_ptr<TiXmlDocument> document(new NotedDocument(&freedOn));
    document->Parse(Printed(generation).c_str());
    return document;
  };
  disk_.Shut();
  writer_->Save(noted(1), settings_);
  disk_.WaitForSyncs(1);
  writer_->Save(noted(2), settings_);
  writer_->Save(noted(3), settings_);  // replaces 2 before it is written
  disk_.Unblock();
  writer_->Flush();
  EXPECT_EQ(ReadWholeFile(settings_), Printed(3));
  EXPECT_TRUE(freedOn.empty());
  writer_->FreeDone();
  EXPECT_EQ(freedOn, std::vector<std::thread::id>(3, std::this_thread::get_id()));

  freedOn.clear();
  for (int g = 4; g < 4 + 2 * static_cast<int>(SettingsWriter::kMaxDone) + 2; ++g) {
    writer_->Save(noted(g), settings_);
    writer_->Flush();
  }
  // Beyond kMaxDone the writer freed them itself.
  EXPECT_EQ(freedOn.size(), SettingsWriter::kMaxDone + 2);
  for (const std::thread::id& id : freedOn) EXPECT_NE(id, std::this_thread::get_id());
  writer_->FreeDone();
  EXPECT_EQ(freedOn.size(), 2 * SettingsWriter::kMaxDone + 2);
}

TEST_F(SettingsWriterTest, EachFileKeepsItsOwnNewestSave) {
  const std::string other = dir_.path() + "/Other.xml";
  disk_.Shut();
  writer_->Save(List(1), settings_);
  disk_.WaitForSyncs(1);
  writer_->Save(List(2), other);
  writer_->Save(List(3), settings_);
  writer_->Save(List(4), other);
  disk_.Unblock();
  writer_->Flush();
  EXPECT_EQ(GenerationOn(settings_), 3);
  EXPECT_EQ(GenerationOn(other), 4);
  EXPECT_EQ(disk_.Renames(), 3);
}

// The writer reports a failure with the document's error and never calls the
// host itself; the loop's next pass logs it.
TEST_F(SettingsWriterTest, FailedSaveComesBackToTheLoopAndIsLogged) {
  const std::string missing = dir_.path() + "/missing/CorvanePI.xml";
  writer_->Save(List(1), missing);
  writer_->Flush();
  auto failures = writer_->TakeFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].fileName, missing);
  EXPECT_EQ(failures[0].errorId, 2);
  EXPECT_EQ(failures[0].description, "create error 2 - No such file or directory");
  EXPECT_TRUE(writer_->TakeFailures().empty());
  EXPECT_TRUE(host_.Logs().empty());

  GetPluginInstance()->SetSettingsFileName(missing);
  manager_->PublishDevices();
  manager_->FlushSettings();
  EXPECT_EQ(host_.Logs(kLogError), std::vector<std::string>{"Settings file " + missing +
                                                            " not saved: create error 2 - No such file or directory"});
  // Once logged, a pass does not log it again.
  host_.Clear();
  manager_->RunPass();
  EXPECT_TRUE(host_.Logs(kLogError).empty());
}

TEST_F(SettingsWriterTest, ReadReturnsWithTheLastPublishedListOnDisk) {
  Configure("10.0.0.1");
  manager_->FlushSettings();
  disk_.Shut();
  Configure("10.0.0.2");
  disk_.WaitForSyncs(2);
  for (int i = 3; i <= 20; ++i) Configure("10.0.0." + std::to_string(i));
  // The first tick closes and lets the disk go on: what remains is written
  // while RunLoop ends, before it returns.
  Fakes().script.onTick = [this](FakeDevice&) {
    manager_->RequestClose();
    disk_.Unblock();
  };
  manager_->RunLoop();
  EXPECT_NE(ReadWholeFile(settings_).find("<Device Number=\"1\" ipAddress=\"10.0.0.20\" />"), std::string::npos)
      << ReadWholeFile(settings_);
  EXPECT_EQ(disk_.Renames(), 3);
  EXPECT_NE(Documents().back().find("10.0.0.20"), std::string::npos);
}

TEST_F(SettingsWriterTest, DestroyingTheManagerWritesWhatIsStillWaiting) {
  disk_.Shut();
  Configure("10.0.0.1");
  disk_.WaitForSyncs(1);
  Configure("10.0.0.2");
  disk_.Unblock();
  manager_.reset();
  EXPECT_NE(ReadWholeFile(settings_).find("ipAddress=\"10.0.0.2\""), std::string::npos) << ReadWholeFile(settings_);
}

// Start-up reads after the save still being written, not the file before it.
TEST_F(SettingsWriterTest, StartUpReadsAfterAQueuedSave) {
  disk_.Shut();
  Configure("10.0.0.7");
  disk_.WaitForSyncs(1);
  ipManager* manager = manager_.get();
  std::thread open([manager] { manager->StartUp(); });
  disk_.Unblock();
  open.join();
  // Device 1 was applied again from the file that holds it.
  ASSERT_NE(FakeNumber(1), nullptr);
  EXPECT_EQ(FakeNumber(1)->readInitial, (std::vector<bool>{true, true}));
}

// A save killed at each step: the file is always one whole list, the old one
// until the rename, and the next start-up reads the newest complete list.
TEST_F(SettingsWriterTest, CrashAtAnyStepOfASaveLeavesAReadableFile) {
  struct CrashingDisk : SettingsDisk {
    enum Step { kSideFileSync, kRename, kFolderSync } step;
    explicit CrashingDisk(Step s) : step(s) {}
    int Sync(int fd) override {
      struct stat st;
      const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      if ((step == kSideFileSync && !folder) || (step == kFolderSync && folder)) _exit(0);
      return SettingsDisk::Sync(fd);
    }
    int Rename(const std::string& from, const std::string& to) override {
      if (step == kRename) _exit(0);
      return SettingsDisk::Rename(from, to);
    }
  };
  const struct {
    const char* what;
    CrashingDisk::Step step;
    int fileAfterCrash;  // generation in the file itself
  } cases[] = {
      {"in the side file's fsync", CrashingDisk::kSideFileSync, 1},
      {"between write and rename", CrashingDisk::kRename, 1},
      {"in the folder's fsync", CrashingDisk::kFolderSync, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((settings_ + ".pending").c_str());
    WriteWholeFile(settings_, Printed(1));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CrashingDisk disk(c.step);
      SetSettingsDisk(&disk);
      SettingsWriter writer;
      writer.Save(List(2), settings_);
      writer.Flush();
      _exit(1);  // the crash never came
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadWholeFile(settings_), Printed(c.fileAfterCrash));
    TiXmlDocument loaded;
    ASSERT_TRUE(LoadSettings(loaded, settings_));
    int generation = -1;
    loaded.RootElement()->QueryIntAttribute("Generation", &generation);
    EXPECT_EQ(generation, 2);
    EXPECT_EQ(ReadWholeFile(settings_), Printed(2));
    EXPECT_FALSE(FileExists(settings_ + ".pending"));
  }
}

}  // namespace
