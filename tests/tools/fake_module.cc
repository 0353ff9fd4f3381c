// A stand-in module for the reference host's own tests. It speaks the host
// protocol correctly by default; a buffer handed to IOCTL or Write names a
// misbehaviour for it to commit, so each test can make it break one rule.
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plugin/host_interface.h"

// Write and IOCTL copy the host's buffer into a command string and pass it to Act, which sends its
// records at once through the callback that Load stored, and for most commands queues the buffer's
// address. The Read loop takes addresses off that queue and sends a release record for each, until
// Close sets the flag that ends it. g_mutex guards the queue, the unload list and the close flag.
// g_callback is read and written without it, so Load has to come before the other calls, and
// Unload after Read has returned.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

HostCallbackFn g_callback = nullptr;
std::mutex g_mutex;
std::condition_variable g_wake;
std::deque<uint64_t> g_toRelease;  // buffers the Read loop returns
std::vector<uint64_t> g_atUnload;  // buffers Unload returns (which it must not)
bool g_close = false;

// Clears the whole record first, so a field the caller leaves alone reaches the host as zero. Only
// the payload's address is stored, so the payload must outlive the Send.
void Header(HostRecord& r, uint64_t kind, const void* payload, uint32_t length, uint64_t source, uint64_t format) {
  memset(&r, 0, sizeof r);
  r.size = sizeof r;
  r.version = 1;
  r.payloadLength = length;
  r.payload = reinterpret_cast<uintptr_t>(payload);
  r.source = source;
  r.kind = kind;
  r.format = format;
}

void Send(HostRecord& r) {
  // Before Load and after Unload there is no callback, and records are dropped silently.
  if (g_callback != nullptr) g_callback(&r, nullptr);
}

void Log(int level, const std::string& text) {
  HostRecord r;
  // A log line's length counts its NUL: "burst" is sent as 6 bytes. Document sends its text
  // without one.
  Header(r, kRecordLog, text.c_str(), static_cast<uint32_t>(text.size() + 1), PluginID, kFormatLog);
  r.u.log.level = static_cast<uint64_t>(level);
  Send(r);
}

void Document(uint64_t kind, const std::string& text) {
  HostRecord r;
  Header(r, kind, text.data(), static_cast<uint32_t>(text.size()), PluginID, kFormatDocument);
  Send(r);
}

void Release(uint64_t address) {
  HostRecord r;
  // The buffer is named by its address in the payload field, with length 0.
  Header(r, kRecordRelease, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, PluginID, 0);
  Send(r);
}

void Frame(uint64_t kind, uint32_t source, uint8_t frameType, uint32_t mediaCode, uint32_t size) {
  // The bytes live only until this function returns, so the host has to use or copy them inside
  // the callback.
  std::vector<uint8_t> data(size, 0x42);
  HostRecord r;
  Header(r, kind, data.data(), size, source, kFormatMedia | mediaCode);
  r.u.media.blockSize = 168;
  r.u.media.blockVersion = 1;
  r.u.media.seconds = 1700000000;
  r.u.media.milliseconds = 250;
  // An audio record keeps frame type, flags and extra bytes at the zeros Header wrote.
  if (kind == kRecordVideo) {
    r.u.media.frameType = frameType;
    r.u.media.flags = 0x04;
    r.u.media.extraLength = 3;
    memcpy(r.u.media.extra, "abc", 3);
  }
  Send(r);
}

// The low bits tell the streams apart. The documents' Devices ID 2686976 is 0x290000, and the
// health lines name its streams 0x290100 and 0x290110.
constexpr uint32_t video = PluginID | 0x0100, audio = PluginID | 0x0110;

// Leaves the release to the Read loop, so it is not sent from within the Write or IOCTL call that
// handed the buffer over.
void QueueRelease(uint64_t address) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_toRelease.push_back(address);
  }
  g_wake.notify_all();
}

// Acts on one command; returns whether the buffer is taken.
bool Act(const std::string& command, uint64_t address, uint32_t* takenFlag) {
  if (command == "decline") return false;
  // Releases a buffer and then reports it as not taken.
  if (command == "decline-release") {
    Release(address);
    return false;
  }
  // Both releases reach the host before the call returns its result.
  if (command == "release-twice") {
    Release(address);
    Release(address);
    return true;
  }
  if (command == "release-never") return true;
  if (command == "release-at-unload") {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_atUnload.push_back(address);
    return true;
  }
  if (command == "release-stranger") {
    // The address of a variable of this module, never a buffer from the host. The real buffer is
    // still released properly, so just one rule is broken.
    Release(reinterpret_cast<uintptr_t>(&g_close));
    QueueRelease(address);
    return true;
  }
  if (command == "bad-result") {
    *takenFlag = 2;
    // Returning false keeps the caller from overwriting the 2 in the taken flag with 1.
    QueueRelease(address);
    return false;
  }
  if (command == "bad-size" || command == "bad-version" || command == "unknown-kind") {
    std::string text = "odd record";
    HostRecord r;
    // Starts from a correct log record, then spoils the one field the command names.
    Header(r, kRecordLog, text.c_str(), static_cast<uint32_t>(text.size() + 1), PluginID, kFormatLog);
    if (command == "bad-size") r.size = 200;
    if (command == "bad-version") r.version = 2;
    if (command == "unknown-kind") r.kind = 8;
    Send(r);
  } else if (command == "log-length") {
    std::string text = "short line";
    HostRecord r;
    // Ten characters and a NUL make 11, but the record says 12.
    Header(r, kRecordLog, text.c_str(), static_cast<uint32_t>(text.size() + 2), PluginID, kFormatLog);
    Send(r);
  } else if (command == "media-block") {
    std::vector<uint8_t> data(16, 1);
    HostRecord r;
    Header(r, kRecordVideo, data.data(), 16, video, kFormatMedia | 8);
    r.u.media.blockSize = 160;
    r.u.media.blockVersion = 2;
    Send(r);
  } else if (command == "audio-extra") {
    std::vector<uint8_t> data(16, 1);
    HostRecord r;
    Header(r, kRecordAudio, data.data(), 16, audio, kFormatMedia);
    r.u.media.blockSize = 168;
    r.u.media.blockVersion = 1;
    // Audio frames from Frame have frame type 0; this one differs in that field.
    r.u.media.frameType = 1;
    Send(r);
  } else if (command == "frames") {
    Frame(kRecordVideo, video, 1, 8, 1000);
    Frame(kRecordVideo, video, 2, 8, 400);
    Frame(kRecordVideo, video, 2, 8, 300);
    Frame(kRecordAudio, audio, 0, 0, 160);
  } else if (command == "documents") {
    Document(kRecordConfig, "<?xml ?><Nexo Delta=\"0\"><Modules><Module Name=\"Fake\"/></Modules></Nexo>");
    Document(kRecordConfig, "<?xml ?><Nexo Delta=\"0\"><Devices ID=\"2686976\"/></Nexo>");
    Document(kRecordConfig,
             "<?xml ?><Nexo Delta=\"0\"><Devices ID=\"2686976\"><Device Number=\"1\" username=\"op\" "
             "password=\"s3cret\"/></Devices></Nexo>");
    Document(kRecordReport, "<?xml ?><Nexo><Status/></Nexo>");
  } else if (command == "bad-documents") {
    // The first lacks the Delta that the other configuration documents carry, the second has one
    // on a report, and the third is not well-formed XML.
    Document(kRecordConfig, "<?xml ?><Nexo><Devices/></Nexo>");
    Document(kRecordReport, "<Nexo Delta=\"1\"/>");
    Document(kRecordConfig, "<Nexo Delta=\"0\"><unclosed></Nexo>");
  } else if (command == "burst") {
    // Gives 200 log lines and 20 frames. The frames come at i = 0, 10, ... 190 and rotate over
    // four sources from video to video + 3, five each.
    for (int i = 0; i < 200; ++i) {
      Log(kLogTrace, "burst");
      if (i % 10 == 0) Frame(kRecordVideo, video + static_cast<uint32_t>(i / 10 % 4), 2, 64, 10);
    }
  } else if (command == "health") {
    // A camera with a video frame, two lines of its video stream (the later
    // one counts), one of its audio stream, and lines that only look like
    // them.
    Document(kRecordConfig,
             "<?xml ?><Nexo Delta=\"0\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"127.0.43.20\" "
             "Name=\"Cam\"/></Devices></Nexo>");
    Frame(kRecordVideo, video, 1, 8, 100);
    Log(kLogTrace,
        "127.0.43.20 stream 0x290100 video health: packets 10 lost 0 duplicates 0, frames 10 dropped 0, jitter "
        "0.5 ms, reconnects 0, last error none");
    Log(kLogTrace,
        "127.0.43.20 stream 0x290100 video health at close: packets 1500 lost 7 duplicates 2, frames 420 dropped 3, "
        "jitter 1.3 ms, reconnects 1, last error RTSPSocket closed by peer");
    Log(kLogTrace,
        "127.0.43.20 stream 0x290110 audio health: packets 50 lost 1 duplicates 0, frames 49 dropped 0, jitter "
        "12.0 ms, reconnects 0, last error none");
    // The look-alikes: this line has a word where a count belongs, the next a stream kind that is
    // neither video nor audio.
    Log(kLogTrace, "127.0.43.20 stream 0x290100 video health: packets many");
    Log(kLogTrace, "127.0.43.20 stream 0x290100 data health: packets 1 lost 0 duplicates 0, frames 1 dropped 0, "
                   "jitter 0.0 ms, reconnects 0, last error none");
  } else if (command == "motion") {
    Document(kRecordReport,
             "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"1\"><Video><Input Number=\"0\" Motion=\"1\" "
             "Time=\"1700000000\" Milliseconds=\"250\" Context=\"0\"/></Video></Device></Devices></Nexo>");
  } else if (command.compare(0, 6, "flood ") == 0) {
    // A long run in a moment: N rounds of a motion report, a log line and a
    // video frame.
    const long rounds = strtol(command.c_str() + 6, nullptr, 10);
    // "flood 3" runs three rounds with Motion 0, 1, 0. Without a number strtol gives 0 and nothing
    // is sent.
    for (long i = 0; i < rounds; ++i) {
      Document(kRecordReport,
               "<?xml ?><Nexo><Devices ID=\"2686976\"><Device Number=\"1\"><Video><Input Number=\"0\" "
               "Motion=\"" + std::to_string(i % 2) + "\" Time=\"1700000000\" Milliseconds=\"250\" Context=\"0\"/>"
               "</Video></Device></Devices></Nexo>");
      Log(kLogTrace, "127.0.43.20 a line of the loop, round " + std::to_string(i));
      Frame(kRecordVideo, video, 1, 8, 1000);
    }
  } else if (command == "cwd") {
    char cwd[4096];
    Log(kLogTrace, std::string("cwd ") + (getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?"));
  } else if (command.compare(0, 5, "<Nexo") == 0 && command.find("AudioChannel") != std::string::npos) {
    // As the plug-in does when the host switches a camera's audio: the
    // stream closes and reopens, and its health counts a reconnect.
    Log(kLogWarning, "127.0.43.20 RTSPSocket closed");
    Log(kLogTrace,
        "127.0.43.20 stream 0x290100 video health: packets 20 lost 0 duplicates 0, frames 20 dropped 0, jitter "
        "0.5 ms, reconnects 1, last error RTSPSocket closed");
  } else if (command == "foreign-thread") {
    // A thread of the module's own: the host never lent it.
    std::thread([] { Log(kLogTrace, "from a thread of the module's own"); }).join();
  }
  // Commands that did not return above end here, unknown ones too: the buffer is taken and
  // released once, queued after the command's own records were sent.
  QueueRelease(address);
  return true;
}

}  // namespace

FAKE_EXPORT int Load(void* hostInfo, void* loadInfo) {
  // The callback pointer sits 16 bytes into the host's block; memcpy reads it without relying on
  // alignment or type.
  memcpy(&g_callback, static_cast<uint8_t*>(hostInfo) + 16, sizeof g_callback);
  LoadInfo* info = static_cast<LoadInfo*>(loadInfo);
  info->id = PluginID;
  info->loadValue1 = 0x01000028;
  info->loadValue2 = 0x01000080;
  info->interface = 0x02000010;
  info->ptzMode = 0;
  info->flags = 0x0101;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Without this reset, Read would end at once when the module is loaded again after a Close.
  g_close = false;
  g_toRelease.clear();
  return 0;
}

FAKE_EXPORT int Unload() {
  std::vector<uint64_t> late;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    late.swap(g_atUnload);
  }
  // Must run before the callback is cleared, or Send would drop these releases. The list was
  // swapped out so that the lock is not held during the callbacks.
  for (uint64_t address : late) Release(address);
  g_callback = nullptr;
  return 0;
}

FAKE_EXPORT int Open() {
  Document(kRecordConfig, "<?xml ?><Nexo Delta=\"0\"><Modules><Module Name=\"Fake\"/></Modules></Nexo>");
  return 0;
}

FAKE_EXPORT int Close() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Set under the mutex so that Read cannot miss the wake-up between testing its condition and
    // going to sleep.
    g_close = true;
  }
  g_wake.notify_all();
  return 0;
}

FAKE_EXPORT int Read() {
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    while (!g_toRelease.empty()) {
      uint64_t address = g_toRelease.front();
      g_toRelease.pop_front();
      // The callback runs unlocked, so other threads can queue buffers meanwhile.
      lock.unlock();
      Release(address);
      lock.lock();
    }
    // Tested only once the queue is empty, so buffers queued before Close are still returned.
    if (g_close) break;
    g_wake.wait(lock, [] { return g_close || !g_toRelease.empty(); });
  }
  lock.unlock();
  Log(kLogTrace, "Plug-in Read thread exiting.");
  return 0;
}

FAKE_EXPORT int Write(void* record, void* result) {
  const HostWriteRecord* w = static_cast<const HostWriteRecord*>(record);
  HostWriteResult* res = static_cast<HostWriteResult*>(result);
  // Built from the given length, as the buffer need not end in a NUL.
  std::string command(reinterpret_cast<const char*>(static_cast<uintptr_t>(w->data)), w->length);
  // The Read thread may send the release before this flag is set and the call returns.
  if (Act(command, w->data, &res->taken)) res->taken = 1;
  return 0;
}

#ifndef FAKE_WITHOUT_IOCTL
// Handles commands just as Write does. Defining FAKE_WITHOUT_IOCTL builds a module that lacks this
// export.
FAKE_EXPORT int IOCTL(void* record, void* result) {
  const HostIoctlRecord* c = static_cast<const HostIoctlRecord*>(record);
  HostIoctlResult* res = static_cast<HostIoctlResult*>(result);
  std::string command(reinterpret_cast<const char*>(static_cast<uintptr_t>(c->data)), c->length);
  if (Act(command, c->data, &res->taken)) res->taken = 1;
  return 0;
}
#endif
