// The settings file's writer thread and its hand-over of documents.
#include "plugin/settings_writer.h"

#include <tinyxml.h>

#include <exception>
#include <system_error>
#include <utility>

#include "plugin/settings_file.h"

SettingsWriter::~SettingsWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // The thread writes what is still waiting before it ends.
  if (worker_.joinable()) worker_.join();
}

void SettingsWriter::Save(std::unique_ptr<TiXmlDocument> document, const std::string& fileName) {
  if (document == nullptr) return;
  std::unique_ptr<TiXmlDocument> replaced;  // freed here, after the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_.joinable() && !stop_) {
      try {
        worker_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        // No thread: the save is made on this thread, below.
      }
    }
    if (worker_.joinable()) {
      std::unique_ptr<TiXmlDocument>& slot = waiting_[fileName];
      if (slot != nullptr) {
        if (superseded_.size() < kMaxSuperseded)
          superseded_.push_back(std::move(slot));
        else
          replaced = std::move(slot);
      }
      slot = std::move(document);
      wake_.notify_one();
    }
  }
  if (document != nullptr) Write(*document, fileName);
}

void SettingsWriter::FreeDone() {
  std::vector<std::unique_ptr<TiXmlDocument>> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(done_);
  }
}

void SettingsWriter::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !writing_; });
}

std::vector<SettingsWriter::Failure> SettingsWriter::TakeFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Failure> taken;
  taken.swap(failures_);
  return taken;
}

void SettingsWriter::Write(TiXmlDocument& document, const std::string& fileName) {
  Failure failure;
  failure.fileName = fileName;
  // Nothing may leave the thread: an exception there ends the process.
  try {
    if (SaveSettings(document, fileName)) return;
    failure.errorId = document.ErrorId();
    failure.description = document.ErrorDesc();
  } catch (const std::exception& e) {
    failure.description = e.what();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (failures_.size() >= kMaxFailures) failures_.erase(failures_.begin());
  failures_.push_back(std::move(failure));
}

void SettingsWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    if (waiting_.empty()) break;  // stopped, and nothing left to write
    std::vector<std::unique_ptr<TiXmlDocument>> drop;
    drop.swap(superseded_);
    auto next = waiting_.begin();
    const std::string fileName = next->first;
    std::unique_ptr<TiXmlDocument> document = std::move(next->second);
    waiting_.erase(next);
    writing_ = true;
    lock.unlock();
    Write(*document, fileName);
    drop.push_back(std::move(document));
    lock.lock();
    // Kept for FreeDone while there is room; the rest is freed here.
    while (!drop.empty() && done_.size() < kMaxDone) {
      done_.push_back(std::move(drop.back()));
      drop.pop_back();
    }
    if (!drop.empty()) {
      lock.unlock();
      drop.clear();
      lock.lock();
    }
    writing_ = false;
    if (waiting_.empty()) idle_.notify_all();
  }
  superseded_.clear();
  idle_.notify_all();
}
