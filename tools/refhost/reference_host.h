// The reference host: loads the plug-in module with dlopen and drives its seven
// entry points as the recording server does, decodes every record the module
// sends back and records each breach of the host protocol it sees.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/host_interface.h"

struct HostLogLine {
  int level = 0;
  std::string text;  // without the terminating NUL
};

// What a media record (kind 1 or 2) said about its frame.
struct HostFrameInfo {
  uint64_t kind = 0;  // 1 video, 2 audio
  uint32_t source = 0;
  uint32_t size = 0;
  uint64_t seconds = 0;
  uint16_t milliseconds = 0;
  uint8_t frameType = 0;
  uint8_t flags = 0;
  uint32_t mediaCode = 0;  // low 24 bits of the format word
  uint64_t extraLength = 0;
  std::vector<uint8_t> extra;  // extraLength bytes
};

// Frames of one HostAddress, accumulated over the whole run.
struct HostFrameStats {
  uint64_t kind = 0;  // of the last frame
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t byFrameType[5] = {0, 0, 0, 0, 0};  // index = frameType (0..4); others not counted
  uint8_t flagsSeen = 0;                       // OR of every frame's flags
  uint32_t lastMediaCode = 0;
  uint32_t lastSize = 0;
  // Capture times (Unix milliseconds) of the first and last frame.
  int64_t firstTimeMs = 0;
  int64_t lastTimeMs = 0;
  // Host receive times (steady clock) of the first and last frame, for rates.
  std::chrono::steady_clock::time_point firstSeen;
  std::chrono::steady_clock::time_point lastSeen;
  // Video, with Options::keepLastPictures: the frames from the last key frame
  // on, enough for a decoder to show the last picture. Empty while no key
  // frame has come or the run outgrew its limits.
  std::vector<std::vector<uint8_t>> lastRun;
  size_t lastRunBytes = 0;
};

// The latest health line of one stream of the module (README, "Stream
// health"):
//   <host> stream 0x<address> <video|audio> health[ at close]: packets N
//   lost N duplicates N, frames N dropped N, jitter N.N ms, reconnects N,
//   last error <cause>
struct HostStreamHealth {
  std::string host;
  uint32_t address = 0;
  std::string kind;  // "video" or "audio"
  bool atClose = false;  // the line of a session's end
  uint64_t packets = 0, lost = 0, duplicates = 0, frames = 0, dropped = 0, reconnects = 0;
  double jitterMs = 0;
  std::string lastError;
  std::string line;    // as logged
  uint64_t lines = 0;  // health lines of this stream so far
};

// When a video record reached the host, for a latency measure that joins
// each frame with its sender's log by address and frame time.
struct HostFrameArrival {
  uint32_t source = 0;
  uint32_t mediaCode = 0;
  int64_t timeMs = 0;      // the frame's own time, Unix milliseconds
  int64_t callbackNs = 0;  // CLOCK_REALTIME on entry to the callback
};

// Reads a health line into *out; false for any other text.
bool ParseStreamHealth(const std::string& text, HostStreamHealth* out);

// One record as received, in arrival order.
struct HostReceived {
  uint64_t seq = 0;  // 1, 2, ... in arrival order
  uint64_t kind = 0;
  uint64_t source = 0;
  uint64_t format = 0;
  bool onReadThread = false;  // sent from the thread running Read
  int level = 0;              // kind 64
  std::string text;           // kinds 4, 64 (without NUL), 256
  uint64_t releasedAddress = 0;  // kind 512
  HostFrameInfo frame;           // kinds 1 and 2
  std::vector<uint8_t> data;     // kinds 1 and 2, only with Options::keepFrameData
  HostRecord raw;                // the record as sent; its payload pointer is stale
};

class ReferenceHost {
 public:
  // Bounds of a kept last run; past either the run is dropped until the
  // next key frame.
  static constexpr size_t kMaxLastRunFrames = 600;
  static constexpr size_t kMaxLastRunBytes = 32u << 20;

  struct Options {
    // Abort the process (after printing) at the first violation.
    bool fatalViolations = false;
    // Keep a copy of every frame's bytes in Records() (for dumps).
    bool keepFrameData = false;
    // Keep frame records in Records() at all (stats are kept regardless).
    bool keepFrameRecords = true;
    // Keep the other records (logs, documents, releases) in Records();
    // Logs() and Documents() keep theirs regardless.
    bool keepOtherRecords = true;
    // Print each log line to stderr as it arrives.
    bool echoLogs = false;
    // Keep a HostFrameArrival for every video record (FrameArrivals); 24
    // bytes a frame, not bounded by keepLast.
    bool keepFrameArrivals = false;
    // Keep each video address's frames from its last key frame on
    // (HostFrameStats::lastRun), for a snapshot of its last picture.
    bool keepLastPictures = false;
    // Has no effect any more: buffers still queued at Unload are always the
    // host's to reclaim (StillQueuedAtUnload), never a violation. Kept so
    // that fixtures written against the older host still build.
    bool allowUnreleasedAtUnload = false;
    // Above zero: Records(), Logs() and Documents() keep only about the
    // last this many of each (a long run by hand keeps bounded memory);
    // LogCounts() and ReportCount() still count everything.
    size_t keepLast = 0;
    // Called for every record after it was checked and counted, on the
    // thread that sent it and in arrival order (under the host's lock: it
    // must not call back into the host), with the record's payload (valid
    // only during the call; null when there is none). A live view feeds on
    // it.
    std::function<void(const HostReceived&, const uint8_t* payload)> observer;
  };

  explicit ReferenceHost(std::string modulePath);
  ReferenceHost(std::string modulePath, Options options);
  // Stops whatever still runs, in host order: Close, join Read, Unload, dlclose.
  ~ReferenceHost();
  ReferenceHost(const ReferenceHost&) = delete;
  ReferenceHost& operator=(const ReferenceHost&) = delete;

  // dlopen and resolve the seven entry points. A missing file or symbol is a
  // violation and yields false. Load() calls it when not done yet; call it
  // alone to reach the entry points before Load.
  bool OpenLibrary();
  // Calls Load with a hostInfo record (callback at offset 16) and a LoadInfo
  // record. Only one ReferenceHost may be loaded at a time in a process.
  bool Load();
  // The LoadInfo record as Load left it.
  LoadInfo LoadRecord() const;

  // The entry points, in any order the test wants. Each checks that the
  // module answered 0.
  void Open();
  void StartRead();  // Read on a thread of the host's own
  void Read();       // Read on the calling thread (returns when Read returns)
  void Close();
  void JoinRead();   // waits for the Read thread; no-op without one
  bool ReadReturned() const;
  // The Unload entry point. Buffers taken and not released by then were still
  // queued (the module deletes them unhandled and sends no record while it
  // unloads): they are the host's to reclaim, counted by StillQueuedAtUnload.
  void Unload();
  void CloseLibrary();  // dlclose
  // Close, JoinRead, Unload, CloseLibrary, for whatever stage was reached.
  void Shutdown();

  // Sends bytes in a heap buffer of exactly bytes.size() (not NUL-terminated)
  // that stays valid until its release record. Returns the result flag.
  bool Write(const std::string& bytes, uint64_t target);
  bool Ioctl(const std::string& document, uint32_t command = 2);

  // Waits (real time, bounded) until pred() holds; re-checks after every
  // record. For the loop thread to produce something, not for timeouts.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
  // Waits until every buffer the module took has been released.
  bool WaitForReleases(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

  // What came back.
  std::vector<HostReceived> Records() const;
  std::vector<HostLogLine> Logs() const;
  std::vector<std::string> Logs(int level) const;
  bool Logged(const std::string& fragment) const;
  size_t CountLogged(const std::string& fragment) const;
  std::vector<std::string> Documents(uint64_t kind) const;  // 4 or 256
  // Log lines received by level: trace, notice, warning, error, critical,
  // other; and report documents received (both whatever keepLast dropped).
  std::vector<size_t> LogCounts() const;
  size_t ReportCount() const;
  std::string Announcement() const;    // first kind-256 document with Modules
  std::string LastDeviceList() const;  // last kind-256 document with Devices
  size_t DeviceListCount() const;
  std::map<uint32_t, HostFrameStats> FrameStats() const;
  // Video frames: how long after its own time (the capture time the camera's
  // sender reports give it) each reached the host callback, in microseconds
  // of the wall clock, for the frames that came within kHeldFrameMs; and how
  // many came later (held while a stream waited for its first sender
  // report). A camera whose clock is this host's (a load driver on the same
  // machine) makes it the camera-to-host latency, to within the frame
  // time's whole milliseconds.
  static constexpr int64_t kHeldFrameMs = 500;
  std::vector<int64_t> FrameLagsUs() const;
  uint64_t HeldFrames() const;
  // Every video record's arrival, in order, with Options::keepFrameArrivals.
  std::vector<HostFrameArrival> FrameArrivals() const;
  std::vector<HostFrameInfo> Frames() const;  // every media record, in order
  // The latest health line of each stream, by "<host> <address> <kind>".
  std::map<std::string, HostStreamHealth> StreamHealth() const;

  // Buffer accounting.
  size_t Lent() const;          // buffers the module took
  size_t Releases() const;      // release records matched to a taken buffer
  size_t Outstanding() const;   // taken and not yet released (nor reclaimed at Unload)
  size_t StillQueuedAtUnload() const;  // taken, unreleased when Unload returned

  std::vector<std::string> Violations() const;
  void ClearRecords();  // forgets records, logs and stats (not loans or violations)

  const std::string& ModulePath() const { return modulePath_; }

 private:
  struct Loan;
  static int Callback(HostRecord* record, void* reserved);
  void OnRecord(const HostRecord& record, void* reserved, int64_t calledNs);
  void Violation(const std::string& text);
  void KeepLastRun(HostFrameStats& stats, bool keyFrame, std::vector<uint8_t> picture);
  void ViolationLocked(const std::string& text);
  bool Lend(uint64_t kind, const std::string& bytes, uint8_t** buffer);
  void Settle(uint8_t* buffer, bool taken, const char* what);
  void CheckReturn(const char* name, int rc);

  typedef int (*Fn0)();
  typedef int (*Fn2)(void*, void*);

  const std::string modulePath_;
  const Options options_;
  void* handle_ = nullptr;
  Fn2 load_ = nullptr, write_ = nullptr, ioctl_ = nullptr;
  Fn0 unload_ = nullptr, open_ = nullptr, close_ = nullptr, read_ = nullptr;
  bool loaded_ = false;
  bool unloaded_ = false;
  bool closed_ = false;
  std::atomic<bool> afterUnload_{false};
  std::atomic<bool> unloading_{false};

  alignas(8) uint8_t hostInfo_[64];
  alignas(8) uint8_t loadInfo_[sizeof(LoadInfo)];

  std::thread readThread_;
  std::atomic<std::thread::id> readThreadId_{};
  std::atomic<bool> readReturned_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t generation_ = 0;
  uint64_t seq_ = 0;
  std::vector<HostReceived> records_;
  std::vector<HostLogLine> logs_;
  std::vector<std::string> documents4_, documents256_;
  std::string announcement_, lastDeviceList_;
  size_t deviceLists_ = 0;
  std::map<uint32_t, HostFrameStats> stats_;
  std::vector<int64_t> lagsUs_;
  uint64_t heldFrames_ = 0;
  std::vector<HostFrameArrival> arrivals_;
  std::vector<HostFrameInfo> frames_;
  std::map<std::string, HostStreamHealth> health_;
  size_t logCounts_[6] = {0, 0, 0, 0, 0, 0};
  size_t reportCount_ = 0;
  std::map<uintptr_t, std::unique_ptr<Loan>> loans_;
  size_t lent_ = 0, releases_ = 0, reclaimed_ = 0;
  std::vector<std::string> violations_;
};
