// Spawning, driving and stopping the camera simulator of the tests.
#include "support/camsim_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

// One deadline shared by all cameras of a start, not a separate allowance for each.
constexpr int kReadyTimeoutMs = 30000;
constexpr const char* kPython = "/usr/bin/python3";
// A camera's log line: "HH:MM:SS.mmm ADDR text".
constexpr size_t kStampLength = 13;

std::string ScriptPath() { return std::string(CORVANE_SOURCE_DIR) + "/tools/camsim/camsim.py"; }

}  // namespace

bool CamSimBindingsPresent() {
  // Python exits with a non-zero status when an import or a require_version call raises, so status
  // 0 means that both namespaces were found. Output is discarded, as only the status counts.
  const std::string probe = std::string(kPython) +
                            " -c \"import gi; gi.require_version('Gst', '1.0'); "
                            "gi.require_version('GstRtspServer', '1.0'); from gi.repository import GstRtspServer\""
                            " >/dev/null 2>&1";
  return system(probe.c_str()) == 0;
}

CamSimProcess::CamSimProcess(std::vector<std::string> cameras, std::vector<std::string> args)
    : cameras_(std::move(cameras)), args_(std::move(args)) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array. If
  // it fails, baseDir_ stays empty and Start() reports that.
  char pattern[] = "/tmp/corvane-camsim-XXXXXX";
  if (mkdtemp(pattern) != nullptr) baseDir_ = pattern;
}

CamSimProcess::~CamSimProcess() {
  // The simulator has its output files inside baseDir_, so it is stopped before the folder is
  // removed.
  Stop();
  if (!baseDir_.empty() && system(("rm -rf '" + baseDir_ + "'").c_str()) != 0) {
    // Left behind in /tmp; nothing more a test can do.
  }
}

CamSimProcess::StartResult CamSimProcess::Start(std::string* error) {
  Stop();
  if (!CamSimBindingsPresent()) return StartResult::kNoBindings;
  if (baseDir_.empty()) {
    *error = "no scratch folder";
    return StartResult::kFailed;
  }
  // The first start uses run1, the next run2. Folders of earlier runs stay until the destructor
  // removes baseDir_, so their files can still be read after a restart.
  runDir_ = baseDir_ + "/run" + std::to_string(++runs_);
  if (mkdir(runDir_.c_str(), 0700) != 0) {
    *error = "cannot create " + runDir_;
    return StartResult::kFailed;
  }
  std::vector<std::string> argv = {kPython, ScriptPath(), "--tee", runDir_, "--stdin"};
  for (const std::string& camera : cameras_) {
    argv.push_back("--camera");
    argv.push_back(camera);
  }
  argv.insert(argv.end(), args_.begin(), args_.end());
  // The stamp "HH:MM:SS.mmm " is 12 characters and a space, hence 13. With it cut off, a line
  // begins with the camera's address, which TeeFiles() relies on.
  if (!process_.Spawn(argv, runDir_ + "/stderr.txt", true, kStampLength, error)) return StartResult::kFailed;

  const size_t wanted = cameras_.size();
  auto readyCount = [](const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const auto& line : lines)
      if (line.find(" ready http=") != std::string::npos) ++n;
    return n;
  };
  // The wait also finishes when the process ends, so an early exit does not use up the whole
  // timeout. That is why the ready lines are counted again afterwards: only the count tells a
  // start from an exit.
  if (process_.WaitUntil([&](const std::vector<std::string>& lines,
                             bool ended) { return readyCount(lines) >= wanted || ended; },
                         kReadyTimeoutMs) &&
      readyCount(process_.Lines()) >= wanted)
    return StartResult::kStarted;
  Stop();
  *error = "the simulator did not get ready: " + ErrorOutput();
  return StartResult::kFailed;
}

void CamSimProcess::Stop() { process_.Stop(SIGTERM); }

void CamSimProcess::Kill() { process_.Stop(SIGKILL); }

bool CamSimProcess::Control(const std::string& command) { return process_.Write(command + "\n"); }

std::string CamSimProcess::ControlAnswer(const std::string& command, int timeoutMs) {
  const std::string fragment = "camsim control " + command + " -> ";
  // Counted before sending, so that an old answer to the same command is not taken for the new
  // one: with two in the log already, the wait is for a third. A failed write and a timeout both
  // give an empty string.
  const size_t before = Matching(fragment).size();
  if (!Control(command) || !WaitFor(fragment, before + 1, timeoutMs)) return std::string();
  const std::string line = Matching(fragment).back();
  return line.substr(line.find(fragment) + fragment.size());
}

std::vector<std::string> CamSimProcess::Lines() const { return process_.Lines(); }

std::vector<std::string> CamSimProcess::Matching(const std::string& fragment) const {
  std::vector<std::string> out;
  for (const auto& line : Lines())
    if (line.find(fragment) != std::string::npos) out.push_back(line);
  return out;
}

bool CamSimProcess::WaitFor(const std::string& fragment, size_t count, int timeoutMs) const {
  return process_.WaitUntil(
      [&](const std::vector<std::string>& lines, bool) {
        size_t n = 0;
        for (const auto& line : lines)
          if (line.find(fragment) != std::string::npos) ++n;
        return n >= count;
      },
      timeoutMs);
}

std::vector<std::string> CamSimProcess::TeeFiles(const std::string& address, const std::string& kind) const {
  std::vector<std::string> files;
  const std::string start = address + " rtsp medium " + kind + " ";
  for (const auto& line : Lines()) {
    // The address must open the line; a match further along does not count.
    if (line.compare(0, start.size(), start) != 0 || line.find(" closed") != std::string::npos) continue;
    const size_t tee = line.find(" tee=");
    // Skips the 5 characters of " tee=" and takes the rest of the line, so a path may contain
    // spaces.
    if (tee != std::string::npos) files.push_back(line.substr(tee + 5));
  }
  return files;
}

std::string CamSimProcess::ErrorOutput() const {
  std::ifstream in(runDir_ + "/stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
