// The reference host: dlopen of the module, the hostInfo and LoadInfo records,
// buffers lent to Write and IOCTL, and the decoder and checker of every record
// the module hands to the callback.
#include "tools/refhost/reference_host.h"

#include <dlfcn.h>
#include <tinyxml.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>

#include "tools/refhost/log_levels.h"

namespace {

// The module calls a plain function pointer and passes no context of its own, so Callback finds
// its host through this pointer. OpenLibrary claims it by compare-exchange and CloseLibrary gives
// it up, so one host at a time can be attached in the process.
std::atomic<ReferenceHost*> g_host{nullptr};

// Patterns other than zero let the checks tell a byte the module left alone from one it set to 0.
// A write that stores the pattern's own value goes unnoticed.
constexpr uint8_t kHostInfoFill = 0x5A;
constexpr uint8_t kLoadInfoFill = 0xA5;
constexpr uint8_t kRecordFill = 0x3C;
// Past this bound violations are still printed and still wake waiters; only the stored list stops
// growing.
constexpr size_t kMaxViolations = 1000;
// Released buffers stay allocated for a while so that a second release of the
// same address is recognised as such and not as a release of a new loan.
constexpr size_t kQuarantine = 20000;

// Set while this thread is inside one of the module's entry points: the only
// threads the module may send records from (it owns no threads of its own).
thread_local int t_inEntryPoint = 0;

// Scope guard placed tightly around each call into the module. It counts instead of setting a
// flag, so leaving a nested scope does not clear the mark of the outer one.
struct InEntryPoint {
  InEntryPoint() { ++t_inEntryPoint; }
  ~InEntryPoint() { --t_inEntryPoint; }
};

std::string Hex(uint64_t v) {
  char text[32];
  snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

// True for n == 0. The check of the extra bytes relies on that when extraLength fills the whole
// array.
bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool AllFill(const uint8_t* p, size_t n, uint8_t fill) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != fill) return false;
  return true;
}

bool KnownLevel(uint64_t level) {
  return level == kLogTrace || level == kLogNotice || level == kLogWarning || level == kLogError ||
         level == kLogCritical;
}

// The root element must be Nexo; configuration documents carry Delta="0",
// reports none. Parsed once (the callback runs on the module's loop thread,
// so a load run counts this time as the module's): *modules and *devices tell
// whether the root has a Modules or a Devices child.
void CheckDocument(const std::string& text, uint64_t kind, std::vector<std::string>& problems, bool* modules,
                   bool* devices) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  const TiXmlElement* root = doc.RootElement();
  *modules = root != nullptr && root->FirstChildElement("Modules") != nullptr;
  *devices = root != nullptr && root->FirstChildElement("Devices") != nullptr;
  // Both flags are assigned before the early returns, so the caller can read them even when the
  // document is rejected.
  if (doc.Error()) {
    problems.push_back(std::string("document does not parse: ") + doc.ErrorDesc());
    return;
  }
  if (root == nullptr || strcmp(root->Value(), "Nexo") != 0) {
    problems.push_back("document root is not Nexo");
    return;
  }
  // Attribute gives null when the attribute is missing. A configuration fails on a missing Delta
  // as well as on Delta="1", while a report fails on any Delta, "0" included.
  const char* delta = root->Attribute("Delta");
  if (kind == kRecordConfig && (delta == nullptr || strcmp(delta, "0") != 0))
    problems.push_back("configuration document without Delta=\"0\" on its root");
  if (kind == kRecordReport && delta != nullptr) problems.push_back("report document with a Delta attribute");
}

using refhost_log::LevelIndex;

// Drops the oldest entries once a list holds twice its bound, so that each
// record costs a constant amount on average.
template <typename T>
void KeepLast(std::vector<T>& list, size_t bound) {
  // With bound 100 a list grows to 200 entries and is then cut to its newest 100, so one erase is
  // paid for by 100 appends. A bound of 0 would empty the list on each call; callers take 0 to
  // mean unbounded and do not call this.
  if (list.size() < 2 * bound) return;
  list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(bound));
}

}  // namespace

// One buffer lent to the module, kept in loans_ under its address. It starts as kPending, and
// Settle makes it kTaken or kDeclined once the module's call has returned. The entry owns the
// bytes, so erasing it frees memory the module may still be reading unless the loan was released.
struct ReferenceHost::Loan {
  enum State { kPending, kTaken, kDeclined };
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  uint64_t via = 0;  // 1 IOCTL, 2 Write
  State state = kPending;
  // Can become true while state is still kPending, because the module's loop may handle and
  // release the buffer before Write or IOCTL has returned to the host.
  bool released = false;
  bool reclaimed = false;  // still queued at Unload: the host took it back
};

ReferenceHost::ReferenceHost(std::string modulePath) : ReferenceHost(std::move(modulePath), Options()) {}

ReferenceHost::ReferenceHost(std::string modulePath, Options options)
    : modulePath_(std::move(modulePath)), options_(options) {
  // Filled once per host and not per Load. Load then stores the callback pointer in hostInfo_ and
  // checks the pattern in loadInfo_ only outside the module's fields.
  memset(hostInfo_, kHostInfoFill, sizeof hostInfo_);
  memset(loadInfo_, kLoadInfoFill, sizeof loadInfo_);
}

ReferenceHost::~ReferenceHost() { Shutdown(); }

// The order matters: Unload refuses to call the module while Read is running, so the read thread
// is joined between Close and Unload. A second call finds the library closed and does nothing
// more.
void ReferenceHost::Shutdown() {
  if (loaded_ && !unloaded_) {
    if (!closed_) Close();
    JoinRead();
    Unload();
  } else {
    // StartRead works without a Load, so a thread may exist here too. Destroying a std::thread
    // that is still joinable would terminate the process.
    JoinRead();
  }
  CloseLibrary();
}

// Returns true at once when a handle is already held, even if an earlier attempt found exports
// missing. That is why the entry point wrappers test their own function pointer again after
// calling this.
bool ReferenceHost::OpenLibrary() {
  if (handle_ != nullptr) return true;
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a run. RTLD_LOCAL keeps
  // the module's symbols out of the lookup of libraries loaded later.
  handle_ = dlopen(modulePath_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // Must be read before any other dl call, since dlerror reports the latest error and then
    // clears it. It may return null.
    const char* why = dlerror();
    Violation("cannot load module " + modulePath_ + ": " + (why ? why : "unknown error"));
    return false;
  }
  bool complete = true;
  // Keeps going after a missing name, so one attempt reports all the exports the module lacks.
  auto resolve = [&](const char* name) -> void* {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) {
      Violation(std::string("module does not export ") + name);
      complete = false;
    }
    return symbol;
  };
  load_ = reinterpret_cast<Fn2>(resolve("Load"));
  unload_ = reinterpret_cast<Fn0>(resolve("Unload"));
  open_ = reinterpret_cast<Fn0>(resolve("Open"));
  close_ = reinterpret_cast<Fn0>(resolve("Close"));
  read_ = reinterpret_cast<Fn0>(resolve("Read"));
  write_ = reinterpret_cast<Fn2>(resolve("Write"));
  ioctl_ = reinterpret_cast<Fn2>(resolve("IOCTL"));
  if (!complete) {
    // Detaches only if this host is the one attached; a pointer that belongs to another host is
    // left as it is.
    ReferenceHost* self = this;
    g_host.compare_exchange_strong(self, nullptr);
  } else {
    // The entry points may be called before Load; their records (there
    // should be none) still need a host to be judged by.
    ReferenceHost* expected = nullptr;
    // On failure compare_exchange writes the current pointer into expected. Finding this there
    // means the host is already attached, which is fine; anything else is a second host.
    if (!g_host.compare_exchange_strong(expected, this) && expected != this) {
      Violation("another ReferenceHost is attached in this process");
      return false;
    }
  }
  return complete;
}

// The read thread must be gone before dlclose, or it would go on running code that is no longer
// mapped. Nulling the pointers makes a later entry point call go through OpenLibrary again. The
// host detaches last, so a record sent while the library is being closed still finds it.
void ReferenceHost::CloseLibrary() {
  if (handle_ == nullptr) return;
  JoinRead();
  dlclose(handle_);
  handle_ = nullptr;
  load_ = write_ = ioctl_ = nullptr;
  unload_ = open_ = close_ = read_ = nullptr;
  ReferenceHost* self = this;
  g_host.compare_exchange_strong(self, nullptr);
}

void ReferenceHost::CheckReturn(const char* name, int rc) {
  if (rc != 0) Violation(std::string(name) + " returned " + std::to_string(rc) + ", not 0");
}

// False means only that the library or its Load export is not available. A nonzero return code or
// a malformed LoadInfo is recorded as a violation and the result is still true, so tests have to
// look at Violations too.
bool ReferenceHost::Load() {
  if (!OpenLibrary() || load_ == nullptr) return false;
  HostCallbackFn callback = &ReferenceHost::Callback;
  // The callback pointer lives at offset 16 of hostInfo. It is stored before the snapshot below,
  // so the later comparison sees only what the module changed.
  memcpy(hostInfo_ + 16, &callback, sizeof callback);
  uint8_t hostInfoBefore[sizeof hostInfo_];
  memcpy(hostInfoBefore, hostInfo_, sizeof hostInfo_);
  // Cleared before the call: a record sent from within Load would otherwise be judged as sent
  // after Unload when the module is loaded a second time.
  afterUnload_ = false;
  {
    InEntryPoint in;
    CheckReturn("Load", load_(hostInfo_, loadInfo_));
  }
  loaded_ = true;
  unloaded_ = false;
  closed_ = false;
  if (memcmp(hostInfoBefore, hostInfo_, sizeof hostInfo_) != 0) Violation("Load wrote into the hostInfo record");
  // The module writes offsets 8..47 and 98..99 and nothing else.
  if (!AllFill(loadInfo_, 8, kLoadInfoFill) || !AllFill(loadInfo_ + 48, 50, kLoadInfoFill) ||
      !AllFill(loadInfo_ + 100, sizeof loadInfo_ - 100, kLoadInfoFill))
    Violation("Load wrote LoadInfo bytes outside its fields");
  LoadInfo info = LoadRecord();
  const uint64_t fields[] = {info.id, info.loadValue1, info.loadValue2, info.interface, info.ptzMode};
  // Also catches fields the module left alone or wrote only in part. If just the low four bytes
  // are stored, the upper half still holds the fill, 0xA5A5A5A5, and is not zero.
  for (uint64_t v : fields)
    if ((v >> 32) != 0) Violation("LoadInfo field " + Hex(v) + " is not a zero-extended 32-bit value");
  if (info.interface != 0x02000010) Violation("LoadInfo offset 32 is " + Hex(info.interface) + ", not 0x02000010");
  if (info.flags != 0x0101) Violation("LoadInfo bytes 98..99 are " + Hex(info.flags) + ", not 0x0101");
  return true;
}

LoadInfo ReferenceHost::LoadRecord() const {
  LoadInfo info;
  // Copied, not cast, because loadInfo_ is a plain byte buffer and reading it through a LoadInfo
  // pointer would depend on its alignment.
  memcpy(&info, loadInfo_, sizeof info);
  return info;
}

void ReferenceHost::Open() {
  if (open_ == nullptr && !OpenLibrary()) return;
  if (open_ == nullptr) return;
  InEntryPoint in;
  CheckReturn("Open", open_());
}

// Blocks the calling thread until the module's Read returns. StartRead runs it on a thread of its
// own; a test may also call it directly.
void ReferenceHost::Read() {
  if (read_ == nullptr && !OpenLibrary()) return;
  if (read_ == nullptr) return;
  readReturned_ = false;
  // OnRecord compares this with its own thread to set onReadThread, so it has to be in place
  // before the module's loop can send anything.
  readThreadId_ = std::this_thread::get_id();
  int rc;
  {
    InEntryPoint in;
    rc = read_();
  }
  readThreadId_ = std::thread::id();
  CheckReturn("Read", rc);
  // Set after CheckReturn, so whoever sees ReadReturned() as true also finds the violation for a
  // bad return code. It comes before the generation step below, so a waiter woken by that step
  // already sees it.
  readReturned_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

// Starts Read in the background. A finished thread stays joinable and is joined first, because
// assigning to a joinable std::thread terminates the process.
void ReferenceHost::StartRead() {
  if (read_ == nullptr && !OpenLibrary()) return;
  if (readThread_.joinable()) {
    if (!readReturned_) {
      Violation("fixture misuse: StartRead while the previous Read still runs");
      return;
    }
    readThread_.join();
  }
  // Cleared here as well as in Read: until the new thread gets that far, Unload or another
  // StartRead would see the true left by the previous run.
  readReturned_ = false;
  readThread_ = std::thread([this] { Read(); });
}

void ReferenceHost::Close() {
  if (close_ == nullptr && !OpenLibrary()) return;
  if (close_ == nullptr) return;
  {
    InEntryPoint in;
    CheckReturn("Close", close_());
  }
  if (loaded_) closed_ = true;
}

// Does nothing without a thread. It must not be called on the read thread, for instance from an
// observer, since a thread cannot join itself.
void ReferenceHost::JoinRead() {
  if (readThread_.joinable()) readThread_.join();
}

bool ReferenceHost::ReadReturned() const { return readReturned_; }

void ReferenceHost::Unload() {
  if (unload_ == nullptr && !OpenLibrary()) return;
  if (unload_ == nullptr) return;
  if (readThread_.joinable() && !readReturned_) {
    // The module would destroy the manager under the running loop.
    Violation("fixture misuse: Unload while Read still runs (the host never does this); not called");
    return;
  }
  {
    InEntryPoint in;
    // Lets OnRecord report a release that arrives while unload_ runs.
    unloading_ = true;
    CheckReturn("Unload", unload_());
    unloading_ = false;
  }
  afterUnload_ = true;
  if (!loaded_) return;
  unloaded_ = true;
  // Taken only after unload_ has returned: a record sent during the call locks the same mutex in
  // OnRecord and would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  // Messages the loop had not reached are deleted unhandled at Unload, with
  // no release record: the host takes those buffers back itself.
  for (auto& entry : loans_) {
    Loan& loan = *entry.second;
    // Counting these loans as reclaimed brings Outstanding back to 0: with 5 taken and 3 released,
    // the other 2 are reclaimed. The entries stay in the map, so a late release is reported as one
    // of a reclaimed buffer.
    if (loan.state == Loan::kTaken && !loan.released && !loan.reclaimed) {
      loan.reclaimed = true;
      ++reclaimed_;
    }
  }
}

// ---- Lending ---------------------------------------------------------------

bool ReferenceHost::Lend(uint64_t via, const std::string& bytes, uint8_t** buffer) {
  // First half of a loan; Settle is the second. The entry has to be in loans_ before the module is
  // called, because the release may arrive before that call returns and would then name an unknown
  // buffer.
  auto loan = std::make_unique<Loan>();
  loan->size = bytes.size();
  loan->via = via;
  // Exactly the bytes, no terminating NUL: a module that reads past the
  // length trips the address sanitizer.
  loan->data.reset(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) memcpy(loan->data.get(), bytes.data(), bytes.size());
  *buffer = loan->data.get();
  std::lock_guard<std::mutex> lock(mutex_);
  // Cannot replace another loan: buffers in the map are still allocated, so a new one has a
  // different address.
  loans_[reinterpret_cast<uintptr_t>(*buffer)] = std::move(loan);
  return true;
}

// Second half of a loan, run when the module's call has returned and its answer is known. Only
// buffers the module took count as lent.
void ReferenceHost::Settle(uint8_t* buffer, bool taken, const char* what) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = loans_.find(reinterpret_cast<uintptr_t>(buffer));
  if (it == loans_.end()) return;
  Loan& loan = *it->second;
  if (taken) {
    loan.state = Loan::kTaken;
    ++lent_;
    // The release came while the loan was pending, and OnRecord left it uncounted. Counting it
    // here, after lent_, keeps releases_ from running ahead of lent_, which would wrap the
    // unsigned result of Outstanding. For a first buffer released early, both counters go from 0
    // to 1 here.
    if (loan.released) ++releases_;
  } else {
    // A declined loan stays in the map so that a release of it, now or later, is recognised for
    // what it is.
    loan.state = Loan::kDeclined;
    if (loan.released)
      ViolationLocked(std::string(what) + ": release of " + Hex(it->first) + ", a buffer the module declined");
  }
  ++generation_;
  changed_.notify_all();
}

// Lends a copy of the bytes and returns whether the module took it. True means a release record is
// expected, unless the buffer is still queued at Unload.
bool ReferenceHost::Write(const std::string& bytes, uint64_t target) {
  if (write_ == nullptr && !OpenLibrary()) return false;
  if (write_ == nullptr) return false;
  uint8_t* buffer = nullptr;
  Lend(2, bytes, &buffer);
  HostWriteRecord record;
  // The fill covers padding as well as fields the host does not set, so the comparisons after the
  // call notice writes there too.
  memset(&record, kRecordFill, sizeof record);
  record.length = static_cast<uint32_t>(bytes.size());
  record.data = reinterpret_cast<uintptr_t>(buffer);
  record.target = target;
  HostWriteResult result;
  memset(&result, kRecordFill, sizeof result);
  // Cleared because a module that declines may leave the flag alone, and the fill pattern would
  // then read as a value that is neither 0 nor 1.
  result.taken = 0;
  HostWriteRecord recordBefore = record;
  HostWriteResult resultBefore = result;
  {
    InEntryPoint in;
    CheckReturn("Write", write_(&record, &result));
  }
  if (memcmp(&record, &recordBefore, sizeof record) != 0) Violation("Write changed its first argument");
  if (memcmp(&result, &resultBefore, offsetof(HostWriteResult, taken)) != 0)
    Violation("Write changed result bytes other than offset 28");
  if (result.taken > 1) Violation("Write set the result flag to " + std::to_string(result.taken));
  // A flag above 1 has been reported and then counts as declined, so a later release of that
  // buffer is reported as well.
  bool taken = result.taken == 1;
  Settle(buffer, taken, "Write");
  return taken;
}

// Same course as Write, with the loan marked as coming from IOCTL and a command in place of a
// target.
bool ReferenceHost::Ioctl(const std::string& document, uint32_t command) {
  if (ioctl_ == nullptr && !OpenLibrary()) return false;
  if (ioctl_ == nullptr) return false;
  uint8_t* buffer = nullptr;
  Lend(1, document, &buffer);
  HostIoctlRecord record;
  memset(&record, kRecordFill, sizeof record);
  record.command = command;
  record.length = static_cast<uint32_t>(document.size());
  record.data = reinterpret_cast<uintptr_t>(buffer);
  HostIoctlResult result;
  memset(&result, kRecordFill, sizeof result);
  result.taken = 0;
  HostIoctlRecord recordBefore = record;
  HostIoctlResult resultBefore = result;
  {
    InEntryPoint in;
    CheckReturn("IOCTL", ioctl_(&record, &result));
  }
  if (memcmp(&record, &recordBefore, sizeof record) != 0) Violation("IOCTL changed its first argument");
  // hostOwned1 lies outside the range up to the flag that memcmp covers, so it is compared on its
  // own.
  if (memcmp(&result, &resultBefore, offsetof(HostIoctlResult, taken)) != 0 ||
      result.hostOwned1 != resultBefore.hostOwned1)
    Violation("IOCTL changed result bytes other than offset 16");
  if (result.taken > 1) Violation("IOCTL set the result flag to " + std::to_string(result.taken));
  bool taken = result.taken == 1;
  Settle(buffer, taken, "IOCTL");
  return taken;
}

// ---- The callback ----------------------------------------------------------

int ReferenceHost::Callback(HostRecord* record, void* reserved) {
  // The acquire load may find no host, before one attaches or after it has left; the record is
  // then only noted on stderr. The module gets 0 in each case, and what is wrong with a record
  // becomes a violation, not a return code.
  ReferenceHost* host = g_host.load(std::memory_order_acquire);
  if (host == nullptr) {
    fprintf(stderr, "refhost: a record arrived while no host is attached\n");
    return 0;
  }
  if (record == nullptr) {
    host->Violation("callback called with a null record");
    return 0;
  }
  // First: what the host does with the record is no part of its latency.
  timespec called;
  // The realtime clock and not a steady one, because OnRecord subtracts the frame's own seconds
  // and milliseconds, which are wall clock time.
  clock_gettime(CLOCK_REALTIME, &called);
  HostRecord copy;
  // Only the record is copied. The payload still belongs to the module and is read through its
  // pointer, so it has to stay valid until the callback returns.
  memcpy(&copy, record, sizeof copy);
  host->OnRecord(copy, reserved, int64_t{called.tv_sec} * 1000000000 + called.tv_nsec);
  return 0;
}

// Works in two steps. Decoding, checking and payload copies run without the lock, with complaints
// gathered in problems. The lock is then taken to number the record, report the complaints under
// that number and update the lists and counters.
void ReferenceHost::OnRecord(const HostRecord& r, void* reserved, int64_t calledNs) {
  std::vector<std::string> problems;
  HostReceived got;
  std::vector<uint8_t> picture;  // a video frame's bytes, with keepLastPictures
  bool announcement = false, deviceList = false;  // what a configuration document holds
  got.kind = r.kind;
  got.source = r.source;
  got.format = r.format;
  got.raw = r;
  got.onReadThread = readThreadId_.load() == std::this_thread::get_id();
  const uint8_t* specific = r.u.bytes;  // offsets 56..223
  const char* payload = reinterpret_cast<const char*>(static_cast<uintptr_t>(r.payload));

  if (reserved != nullptr) problems.push_back("callback's second argument is not null");
  if (r.size != sizeof(HostRecord)) problems.push_back("record size " + std::to_string(r.size) + ", not 224");
  if (r.version != 1) problems.push_back("record version " + std::to_string(r.version) + ", not 1");
  if (r.reserved0 != 0 || r.reserved1 != 0) problems.push_back("reserved header fields are not zero");
  if (afterUnload_) problems.push_back("record sent after Unload returned");
  if (t_inEntryPoint == 0) problems.push_back("record sent from a thread that is not inside an entry point");

  switch (r.kind) {
    case kRecordLog: {
      got.level = static_cast<int>(r.u.log.level);
      if (r.format != kFormatLog) problems.push_back("log format " + Hex(r.format));
      if (r.source != PluginID) problems.push_back("log source " + Hex(r.source));
      if (!KnownLevel(r.u.log.level)) problems.push_back("log level " + std::to_string(r.u.log.level));
      // specific starts at record offset 56, so these ranges leave out exactly bytes 64..71, the
      // level.
      if (!AllZero(specific, 8) || !AllZero(specific + 16, 168 - 16))
        problems.push_back("log record bytes beyond the level are not zero");
      if (payload == nullptr || r.payloadLength == 0 || r.payloadLength > 512) {
        problems.push_back("log payloadLength " + std::to_string(r.payloadLength) + " (must be 1..512)");
      } else {
        // The length of a log record counts its terminating NUL, and that must be the first one.
        // For "ok" the length is 3 and the NUL sits at index 2; a length of 2 or 4 is a violation.
        const void* nul = memchr(payload, 0, r.payloadLength);
        if (nul == nullptr || static_cast<const char*>(nul) != payload + r.payloadLength - 1)
          problems.push_back("log payloadLength " + std::to_string(r.payloadLength) +
                             " does not match its NUL-terminated text");
        got.text.assign(payload, nul ? static_cast<const char*>(nul) - payload : r.payloadLength);
      }
      break;
    }
    case kRecordReport:
    case kRecordConfig: {
      if (r.format != kFormatDocument) problems.push_back("document format " + Hex(r.format));
      if (r.source != PluginID) problems.push_back("document source " + Hex(r.source));
      if (!AllZero(specific, 168)) problems.push_back("document record bytes 56..223 are not zero");
      if (payload == nullptr || r.payloadLength == 0) {
        problems.push_back("empty document");
      } else {
        got.text.assign(payload, r.payloadLength);
        // A document's length must not count a NUL, unlike a log's. When it does, the document is
        // still parsed for its two flags, but parse complaints go to this list and are dropped, so
        // one mistake gives one violation.
        std::vector<std::string> ignored;
        if (memchr(payload, 0, r.payloadLength) != nullptr) {
          problems.push_back("document payloadLength counts a NUL");
          CheckDocument(got.text, r.kind, ignored, &announcement, &deviceList);
        } else {
          CheckDocument(got.text, r.kind, problems, &announcement, &deviceList);
        }
      }
      break;
    }
    case kRecordVideo:
    case kRecordAudio: {
      const auto& m = r.u.media;
      HostFrameInfo& f = got.frame;
      f.kind = r.kind;
      f.source = static_cast<uint32_t>(r.source);
      f.size = r.payloadLength;
      f.seconds = m.seconds;
      f.milliseconds = m.milliseconds;
      f.frameType = m.frameType;
      f.flags = m.flags;
      // The low 24 bits of format carry the media code; the bits above them are checked against
      // kFormatMedia below.
      f.mediaCode = static_cast<uint32_t>(r.format & 0x00FFFFFF);
      f.extraLength = m.extraLength;
      if (m.blockSize != 168) problems.push_back("media blockSize " + std::to_string(m.blockSize));
      if (m.blockVersion != 1) problems.push_back("media blockVersion " + std::to_string(m.blockVersion));
      if ((r.format & ~uint64_t(0x00FFFFFF)) != kFormatMedia) problems.push_back("media format " + Hex(r.format));
      if (f.mediaCode != 0 && f.mediaCode != 8 && f.mediaCode != 32 && f.mediaCode != 64)
        problems.push_back("media code " + std::to_string(f.mediaCode));
      // Bits 16..23 must match those of PluginID and bits 8..15 must not be zero; the lowest byte
      // is not checked. If PluginID has 0x12 in bits 16..23, then 0x120300 passes, while 0x120000
      // and 0x130300 do not.
      if ((r.source >> 24) != 0 || ((r.source >> 16) & 0xFF) != ((PluginID >> 16) & 0xFF) ||
          ((r.source >> 8) & 0xFF) == 0)
        problems.push_back("media source " + Hex(r.source) + " is not a device address of this plug-in");
      if (m.reserved != 0 || m.pad != 0) problems.push_back("media reserved fields are not zero");
      if (m.milliseconds > 999) problems.push_back("media milliseconds " + std::to_string(m.milliseconds));
      if (r.kind == kRecordAudio) {
        if (!AllZero(specific + 26, 168 - 26)) problems.push_back("audio record bytes 82..223 are not zero");
      } else if (m.extraLength > kMaxExtraBytes) {
        problems.push_back("extraLength " + std::to_string(m.extraLength) + " above 128");
      } else {
        // Reached only with extraLength within kMaxExtraBytes, which keeps the copy inside the
        // array. At exactly the maximum the zero check covers no bytes and passes.
        f.extra.assign(m.extra, m.extra + m.extraLength);
        if (!AllZero(m.extra + m.extraLength, kMaxExtraBytes - m.extraLength))
          problems.push_back("extra bytes beyond extraLength are not zero");
      }
      // Copied before the lock is taken, so a large picture does not hold up readers of the other
      // lists.
      if (options_.keepLastPictures && r.kind == kRecordVideo && payload != nullptr)
        picture.assign(payload, payload + r.payloadLength);
      if (r.payloadLength != 0 && payload == nullptr) {
        problems.push_back("frame with a size and no data");
      } else if (options_.keepFrameData) {
        got.data.assign(payload, payload + r.payloadLength);
      } else {
        // Touch every byte: a frame pointer that is not valid for its size
        // shows up here under the address sanitizer. Read a word at a time
        // into a plain variable and stored once where the compiler cannot
        // drop the reads: a volatile byte sum costs a store per byte, which
        // a load run counts as the module's time.
        uint64_t sum = 0;
        uint32_t i = 0;
        // Written as a subtraction because i + 8 could wrap in 32 bits for a length near the
        // maximum, while i never exceeds the length. For 21 bytes it reads words at 0 and 8, then
        // stops with 5 left for the loop below. memcpy allows a payload at any alignment.
        for (; r.payloadLength - i >= sizeof sum; i += sizeof sum) {
          uint64_t word;
          memcpy(&word, payload + i, sizeof word);
          sum ^= word;
        }
        for (; i < r.payloadLength; ++i) sum ^= static_cast<uint8_t>(payload[i]);
        volatile uint64_t sink = sum;
        (void)sink;
      }
      break;
    }
    case kRecordRelease:
      // Here payload is the address of a lent buffer and serves only as a key into loans_; no
      // bytes are read through it.
      got.releasedAddress = r.payload;
      if (r.payloadLength != 0) problems.push_back("release payloadLength " + std::to_string(r.payloadLength));
      if (r.format != 0) problems.push_back("release format " + Hex(r.format));
      if (r.source != PluginID) problems.push_back("release source " + Hex(r.source));
      if (!AllZero(specific, 168)) problems.push_back("release record bytes 56..223 are not zero");
      break;
    default:
      problems.push_back("unknown record kind " + std::to_string(r.kind));
      break;
  }

  // A report may have set the flags too, but only configuration documents count as an announcement
  // or a device list.
  if (r.kind != kRecordConfig) announcement = deviceList = false;
  if (options_.echoLogs && r.kind == kRecordLog) fprintf(stderr, "[%3d] %s\n", got.level, got.text.c_str());

  std::unique_lock<std::mutex> lock(mutex_);
  // Numbered under the lock, so the numbers follow the order in which records are stored and
  // observed.
  got.seq = ++seq_;
  const std::string where = "record " + std::to_string(got.seq) + " (kind " + std::to_string(r.kind) + "): ";
  // The lock is held from here on, so ViolationLocked is required: Violation would lock the same
  // mutex again and deadlock.
  for (const std::string& p : problems) ViolationLocked(where + p);

  if (r.kind == kRecordRelease) {
    auto it = loans_.find(static_cast<uintptr_t>(r.payload));
    if (it == loans_.end()) {
      ViolationLocked(where + "release of " + Hex(r.payload) + ", a buffer the host never lent");
    } else {
      Loan& loan = *it->second;
      if (unloading_) {
        // A host unloading the module expects no release: what was still
        // queued is deleted unhandled and the host takes those buffers back.
        ViolationLocked(where + "buffer " + Hex(r.payload) + " released during Unload");
      }
      if (loan.reclaimed) {
        ViolationLocked(where + "release of " + Hex(r.payload) + ", a buffer reclaimed at Unload");
      } else if (loan.released) {
        ViolationLocked(where + "buffer " + Hex(r.payload) + " released twice");
      } else {
        // Set whatever the state, so a second release of a declined buffer is reported as released
        // twice.
        loan.released = true;
        if (loan.state == Loan::kDeclined)
          ViolationLocked(where + "release of " + Hex(r.payload) + ", a buffer the module declined");
        else if (loan.state == Loan::kTaken)
          ++releases_;
        // kPending: the call that lent it is still running; Settle counts it.
      }
    }
    // Bound the memory of long runs: forget the oldest released buffers.
    if (loans_.size() > kQuarantine) {
      // Trims to half the bound, so the walk is not repeated on each release: at 20001 entries it
      // erases until 10000 are left. Pending, declined and unreleased loans are passed over, so
      // Settle still finds its entry and the total can stay above the target.
      for (auto i = loans_.begin(); i != loans_.end() && loans_.size() > kQuarantine / 2;) {
        if (i->second->released && i->second->state == Loan::kTaken)
          i = loans_.erase(i);
        else
          ++i;
      }
    }
  }
  if (r.kind == kRecordLog) {
    // An unknown level has been reported but is counted all the same, so LevelIndex must return an
    // index inside logCounts_ for any value.
    ++logCounts_[LevelIndex(got.level)];
    logs_.push_back(HostLogLine{got.level, got.text});
    HostStreamHealth health;
    if (ParseStreamHealth(got.text, &health)) {
      char address[16];
      // Padded to six digits so that one stream always gives one key: address 0x10200 on cam1
      // becomes "cam1 0x010200 video".
      snprintf(address, sizeof address, "0x%06x", health.address);
      HostStreamHealth& latest = health_[health.host + " " + address + " " + health.kind];
      // The parsed line knows nothing of earlier ones, so the running count is taken from the old
      // entry before that entry is overwritten.
      health.lines = latest.lines + 1;
      latest = health;
    }
  }
  if (r.kind == kRecordReport) {
    ++reportCount_;
    documents4_.push_back(got.text);
  }
  if (r.kind == kRecordConfig) {
    documents256_.push_back(got.text);
    // The announcement keeps the first matching document, the device list below the latest.
    if (announcement && announcement_.empty()) announcement_ = got.text;
    if (deviceList) {
      lastDeviceList_ = got.text;
      ++deviceLists_;
    }
  }
  if (r.kind == kRecordVideo || r.kind == kRecordAudio) {
    const HostFrameInfo& f = got.frame;
    HostFrameStats& s = stats_[f.source];
    auto seen = std::chrono::steady_clock::now();
    // Widened before multiplying, so the seconds do not overflow 32 bits: 5 s and 250 ms give
    // 5250.
    int64_t timeMs = static_cast<int64_t>(f.seconds) * 1000 + f.milliseconds;
    if (r.kind == kRecordVideo) {
      // Time from the frame's stamp to the callback. A stamp of 5250 ms and a call at 5300000000
      // ns give 5300000 - 5250000 = 50000 us. A stamp ahead of the clock gives a negative lag,
      // which is kept.
      const int64_t lagUs = calledNs / 1000 - timeMs * 1000;
      if (options_.keepFrameArrivals) arrivals_.push_back(HostFrameArrival{f.source, f.mediaCode, timeMs, calledNs});
      // Frames older than kHeldFrameMs are only counted, so that they do not distort the lags of
      // the others.
      if (lagUs > kHeldFrameMs * 1000) {
        ++heldFrames_;
      } else {
        lagsUs_.push_back(lagUs);
      }
    }
    if (s.frames == 0) {
      s.firstTimeMs = timeMs;
      s.firstSeen = seen;
    }
    s.kind = f.kind;
    ++s.frames;
    s.bytes += f.size;
    // Keeps the index within the per-type counters. A type of 5 or more still counts in frames and
    // bytes.
    if (f.frameType < 5) ++s.byFrameType[f.frameType];
    s.flagsSeen |= f.flags;
    s.lastMediaCode = f.mediaCode;
    s.lastSize = f.size;
    s.lastTimeMs = timeMs;
    s.lastSeen = seen;
    if (options_.keepLastPictures && r.kind == kRecordVideo) KeepLastRun(s, f.frameType == 1, std::move(picture));
    if (options_.keepFrameRecords) frames_.push_back(f);
  }
  // Zero means that the lists grow without bound.
  if (options_.keepLast != 0) {
    KeepLast(logs_, options_.keepLast);
    KeepLast(documents4_, options_.keepLast);
    KeepLast(documents256_, options_.keepLast);
    KeepLast(frames_, options_.keepLast);
  }
  // Under the lock, so that an observer sees records in their order; it
  // must not call back into this host.
  if (options_.observer)
    options_.observer(got, payload == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(payload));
  const bool media = r.kind == kRecordVideo || r.kind == kRecordAudio;
  // got is moved from here, so the observer and anything else that reads it must come earlier.
  if (media ? options_.keepFrameRecords : options_.keepOtherRecords) {
    records_.push_back(std::move(got));
    if (options_.keepLast != 0) KeepLast(records_, options_.keepLast);
  }
  ++generation_;
  // Unlocked before notifying, so a woken waiter does not run straight into a mutex that is still
  // held.
  lock.unlock();
  changed_.notify_all();
}

// Keeps the latest stretch of video that a decoder could start on: a key frame and the frames
// after it. A new key frame discards the previous stretch.
void ReferenceHost::KeepLastRun(HostFrameStats& stats, bool keyFrame, std::vector<uint8_t> picture) {
  if (keyFrame) {
    stats.lastRun.clear();
    stats.lastRunBytes = 0;
  } else if (stats.lastRun.empty()) {
    return;  // a decoder could not start here
  }
  stats.lastRunBytes += picture.size();
  stats.lastRun.push_back(std::move(picture));
  // Over a limit the whole run goes, since cutting its front would remove the key frame. The empty
  // run then makes the frames that follow be ignored until the next key frame.
  if (stats.lastRun.size() > kMaxLastRunFrames || stats.lastRunBytes > kMaxLastRunBytes) {
    stats.lastRun.clear();
    stats.lastRunBytes = 0;
  }
}

// For callers that do not hold mutex_; code that already has it calls ViolationLocked.
void ReferenceHost::Violation(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ViolationLocked(text);
}

void ReferenceHost::ViolationLocked(const std::string& text) {
  fprintf(stderr, "refhost: protocol violation: %s\n", text.c_str());
  // Comes after the print, so the reason is on stderr before the process ends.
  if (options_.fatalViolations) abort();
  if (violations_.size() < kMaxViolations) violations_.push_back(text);
  ++generation_;
  changed_.notify_all();
}

// ---- Waiting and accessors -------------------------------------------------

bool ReferenceHost::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before pred runs, so that no wake-up is lost. If seen is 7 and a record raises
    // generation_ to 8 while pred is returning false, the wait below ends at once.
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen = generation_;
    }
    // Called without the lock, because predicates use accessors such as Outstanding that take the
    // same mutex.
    if (pred()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // Woken by every record; the short cap also lets predicates on state
    // outside this host (files, the module's own effects) be polled.
    auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    changed_.wait_until(lock, wake, [&] { return generation_ != seen; });
    // One last test after the deadline lets a change during the final wait count. The lock is
    // dropped first for the same reason as above.
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

// Sees settled loans only: a buffer whose Write or IOCTL call is still running on another thread
// is not yet counted as lent.
bool ReferenceHost::WaitForReleases(std::chrono::milliseconds timeout) const {
  return WaitFor([this] { return Outstanding() == 0; }, timeout);
}

// Like the accessors below, returns a copy made under the lock, so the caller can walk it while
// records keep arriving.
std::vector<HostReceived> ReferenceHost::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::map<std::string, HostStreamHealth> ReferenceHost::StreamHealth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return health_;
}

std::vector<HostLogLine> ReferenceHost::Logs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<std::string> ReferenceHost::Logs(int level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const HostLogLine& line : logs_)
    if (line.level == level) out.push_back(line.text);
  return out;
}

bool ReferenceHost::Logged(const std::string& fragment) const { return CountLogged(fragment) != 0; }

// Searches only lines still held, so with keepLast set older matches are no longer found. An empty
// fragment matches each line.
size_t ReferenceHost::CountLogged(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const HostLogLine& line : logs_)
    if (line.text.find(fragment) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> ReferenceHost::Documents(uint64_t kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (kind == kRecordReport) return documents4_;
  if (kind == kRecordConfig) return documents256_;
  return {};
}

// Unlike Logs, these counters are not affected by keepLast; they cover everything since the last
// ClearRecords.
std::vector<size_t> ReferenceHost::LogCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<size_t>(logCounts_, logCounts_ + 6);
}

size_t ReferenceHost::ReportCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reportCount_;
}

std::string ReferenceHost::Announcement() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return announcement_;
}

std::string ReferenceHost::LastDeviceList() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDeviceList_;
}

size_t ReferenceHost::DeviceListCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceLists_;
}

// With keepLastPictures the copy includes the picture bytes of each source's last run, so it can
// be large.
std::map<uint32_t, HostFrameStats> ReferenceHost::FrameStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::vector<int64_t> ReferenceHost::FrameLagsUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lagsUs_;
}

std::vector<HostFrameArrival> ReferenceHost::FrameArrivals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrivals_;
}

uint64_t ReferenceHost::HeldFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldFrames_;
}

std::vector<HostFrameInfo> ReferenceHost::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

size_t ReferenceHost::Lent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lent_;
}

size_t ReferenceHost::Releases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}

size_t ReferenceHost::Outstanding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // In size_t arithmetic this relies on no loan being counted twice: a release is counted once and
  // only for a taken buffer, and a reclaimed buffer's later release is not counted.
  return lent_ - releases_ - reclaimed_;
}

size_t ReferenceHost::StillQueuedAtUnload() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reclaimed_;
}

std::vector<std::string> ReferenceHost::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

// Forgets what was received but not the loans: clearing lent_ while buffers are out would make
// Outstanding wrap when their releases arrive. Violations, sequence numbers, frame lags and the
// held frame count stay too. The next configuration document with a Modules child becomes the
// announcement again.
void ReferenceHost::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
  logs_.clear();
  documents4_.clear();
  documents256_.clear();
  announcement_.clear();
  lastDeviceList_.clear();
  deviceLists_ = 0;
  stats_.clear();
  frames_.clear();
  arrivals_.clear();
  health_.clear();
  for (size_t& n : logCounts_) n = 0;
  reportCount_ = 0;
}

// Takes apart lines such as "cam1 stream 0x010200 video health: packets 10 lost 1 duplicates 0,
// frames 5 dropped 0, jitter 2.5 ms, reconnects 0, last error none". Any other text returns false
// and leaves *out untouched. The lines field is left to the caller.
bool ParseStreamHealth(const std::string& text, HostStreamHealth* out) {
  char host[256] = {};
  char kind[8] = {};
  unsigned address = 0;
  int at = 0;
  // %n is not part of sscanf's count and is stored only if the word health matched, so at == 0
  // exposes a line that breaks off after its third value. The widths leave room for the NUL in
  // both arrays.
  if (sscanf(text.c_str(), "%255s stream 0x%x %7s health%n", host, &address, kind, &at) != 3 || at == 0) return false;
  if (strcmp(kind, "video") != 0 && strcmp(kind, "audio") != 0) return false;
  std::string rest = text.substr(static_cast<size_t>(at));
  bool atClose = false;
  // The separator is 11 characters long. compare cuts its range to the string, so a shorter rest
  // is simply unequal.
  if (rest.compare(0, 11, " at close: ") == 0) {
    atClose = true;
    rest.erase(0, 11);
  } else if (rest.compare(0, 2, ": ") == 0) {
    rest.erase(0, 2);
  } else {
    return false;
  }
  unsigned long long packets = 0, lost = 0, duplicates = 0, frames = 0, dropped = 0, reconnects = 0;
  double jitter = 0;
  int end = 0;
  // As above, seven values alone do not prove the tail matched, hence the test of end. It marks
  // where the free text after "last error " begins, which may be empty.
  if (sscanf(rest.c_str(),
             "packets %llu lost %llu duplicates %llu, frames %llu dropped %llu, jitter %lf ms, reconnects %llu, "
             "last error %n",
             &packets, &lost, &duplicates, &frames, &dropped, &jitter, &reconnects, &end) != 7 ||
      end == 0)
    return false;
  out->host = host;
  out->address = address;
  out->kind = kind;
  out->atClose = atClose;
  out->packets = packets;
  out->lost = lost;
  out->duplicates = duplicates;
  out->frames = frames;
  out->dropped = dropped;
  out->jitterMs = jitter;
  out->reconnects = reconnects;
  out->lastError = rest.substr(static_cast<size_t>(end));
  out->line = text;
  return true;
}
