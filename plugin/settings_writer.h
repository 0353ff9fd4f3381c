// Saves the settings file on a thread of its own, so that publishing the
// device list never waits for the disk. Saves coalesce: while one is being
// written only the newest waiting document of each file is kept.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TiXmlDocument;

class SettingsWriter {
 public:
  // A save that failed: the document's TinyXML error id (2) and description
  // ("create error 13 - Permission denied", ...). The writer never calls the
  // host; the loop takes these and logs them.
  struct Failure {
    std::string fileName;
    int errorId = 0;
    std::string description;
  };
  // Failures kept until taken; older ones beyond this are dropped.
  static constexpr size_t kMaxFailures = 16;
  // Replaced documents left for the thread to free while it is busy writing;
  // beyond these Save frees the replaced one itself, so that a disk that
  // hangs does not hold a document for every publish.
  static constexpr size_t kMaxSuperseded = 2;
  // Documents done with and kept for FreeDone; beyond these the writer's
  // thread frees them itself (a caller that never calls FreeDone).
  static constexpr size_t kMaxDone = 4;

  SettingsWriter() = default;
  // Writes what is still waiting, then stops the thread.
  ~SettingsWriter();
  SettingsWriter(const SettingsWriter&) = delete;
  SettingsWriter& operator=(const SettingsWriter&) = delete;

  // Takes the document to save as fileName and returns without touching the
  // disk. A document of that file still waiting is replaced (the one being
  // written is finished). Without a thread (none could be started) the save
  // is made at once.
  void Save(std::unique_ptr<TiXmlDocument> document, const std::string& fileName);
  // Waits until every document handed over is written (or failed).
  void Flush();
  // The failures since the last call, oldest first.
  std::vector<Failure> TakeFailures();
  // Frees, on the calling thread, the documents written or replaced since
  // the last call. A document is freed by the thread that built it when it
  // calls this: freeing tens of thousands of nodes from the writer's thread
  // contends for the builder's allocator arena, and the builder (the loop)
  // then waits inside malloc.
  void FreeDone();

 private:
  void Run();
  // Saves one document; mutex_ is not held.
  void Write(TiXmlDocument& document, const std::string& fileName);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, std::unique_ptr<TiXmlDocument>> waiting_;
  // Documents replaced before they were written: freed by the thread, not by
  // the caller of Save.
  std::vector<std::unique_ptr<TiXmlDocument>> superseded_;
  // Written or replaced documents waiting for FreeDone.
  std::vector<std::unique_ptr<TiXmlDocument>> done_;
  std::vector<Failure> failures_;
  bool writing_ = false;
  bool stop_ = false;
  std::thread worker_;  // started by the first Save
};
