// What the end-to-end tests that load the module through the reference host
// share: a working directory of the test's own (the plug-in writes its
// settings file there), the host shut down and checked, and frames written
// out as a host would store them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/refhost/reference_host.h"

class RefhostWorkdir {
 public:
  // A fresh temporary folder, made the current one.
  bool Enter() {
    char pattern[] = "/tmp/corvane-e2e-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    path_ = pattern;
    if (getcwd(saved_, sizeof saved_) != saved_) return false;
    return chdir(path_.c_str()) == 0;
  }
  // Back where the test started, the folder removed.
  void Leave() {
    if (saved_[0] != '\0' && chdir(saved_) != 0) ADD_FAILURE() << "cannot go back to " << saved_;
    if (!path_.empty() && system(("rm -rf '" + path_ + "'").c_str()) != 0) ADD_FAILURE();
    path_.clear();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  char saved_[4096] = {0};
};

// Close and Unload as the host does, with no protocol violation seen.
inline void ShutDownHost(std::unique_ptr<ReferenceHost>* host) {
  if (!*host) return;
  (*host)->Shutdown();
  EXPECT_TRUE((*host)->Violations().empty()) << (*host)->Violations().front();
  host->reset();
}

// The frames' bytes, one after the other, in dir/name; the path, or empty
// when the file cannot be made.
inline std::string WriteFrameBytes(const std::vector<HostReceived>& frames, const std::string& dir,
                                   const std::string& name) {
  const std::string path = dir + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return std::string();
  for (const HostReceived& r : frames)
    if (!r.data.empty() && fwrite(r.data.data(), 1, r.data.size(), file) != r.data.size()) ADD_FAILURE();
  fclose(file);
  return path;
}
