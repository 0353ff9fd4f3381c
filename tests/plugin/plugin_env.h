// Per-test surroundings for the plug-in frame tests: a capturing host, fake
// devices, a settings file in a fresh temporary folder, the instance's
// plug-in-wide values reset, and the clock thawed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_device.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "support/host_capture.h"

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A descriptor that stays readable (one byte written and never read), so
// that every wait on it returns at once.
class ReadablePipe {
 public:
  ReadablePipe() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    if (fds_[1] >= 0 && write(fds_[1], "x", 1) != 1) perror("write");
  }
  ~ReadablePipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  ReadablePipe(const ReadablePipe&) = delete;
  ReadablePipe& operator=(const ReadablePipe&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/corvane-plugin-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string command = "rm -rf '" + path_ + "'";
      if (system(command.c_str()) != 0) perror("rm");
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class PluginEnv : public ::testing::Test {
 protected:
  PluginEnv() : settings_(dir_.path() + "/CorvanePI.xml") {
    GetPluginInstance()->SetSettingsFileName(settings_);
    GetPluginInstance()->ntpAddress.clear();
    GetPluginInstance()->secondsPerConnect = 300;
  }
  ~PluginEnv() override {
    GetPluginInstance()->SetSettingsFileName("");
    Clock::Thaw();
  }

  std::vector<std::string> Documents(uint64_t kind = kRecordConfig) const {
    std::vector<std::string> out;
    for (const auto& r : host_.OfKind(kind)) out.push_back(r.text());
    return out;
  }

  TempDir dir_;
  std::string settings_;
  HostCapture host_;
  FakeDevices fakes_;
};
