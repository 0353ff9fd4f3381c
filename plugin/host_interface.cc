// Builds the host records and hands them to the host callback.
#include "plugin/host_interface.h"

#include <tinyxml.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/text_util.h"
#include "plugin/plugin_instance.h"

namespace {
// Stays null until SetHostCallback installs something. The release store there pairs with the
// acquire loads in Deliver and GetHostCallback.
std::atomic<HostCallbackFn> g_callback{nullptr};
// Per thread: the loop thread's streams listen; other threads never see them.
thread_local FailureListener* t_failureListener = nullptr;

// Loads the pointer once, so the null test and the call use the same callback even if another
// thread replaces it in between. With no callback installed the record is dropped. The call runs
// on the sender's own thread.
void Deliver(HostRecord& record) {
  HostCallbackFn callback = g_callback.load(std::memory_order_acquire);
  if (callback != nullptr) callback(&record, nullptr);
}

void FillHeader(HostRecord& record, uint64_t kind, const void* payload, uint32_t length, uint64_t source,
                uint64_t format) {
  // Clears the whole record, so reserved fields and unset parts of the union reach the host as
  // zero. Callers must therefore fill record.u after this call, not before.
  memset(&record, 0, sizeof record);
  record.size = sizeof(HostRecord);
  record.version = 1;
  record.payloadLength = length;
  // Only the address is stored: the payload must stay alive until Deliver returns.
  record.payload = reinterpret_cast<uintptr_t>(payload);
  record.source = source;
  record.kind = kind;
  record.format = format;
}
}  // namespace

void SetHostCallback(HostCallbackFn callback) { g_callback.store(callback, std::memory_order_release); }

HostCallbackFn GetHostCallback() { return g_callback.load(std::memory_order_acquire); }

void HostLog(int level, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A formatting error leaves the buffer's contents unreliable, so an empty line is sent instead.
  if (n < 0) {
    text[0] = '\0';
    n = 0;
  }
  // Every line passes here: text from outside (an address, a reason phrase,
  // a header) reaches the host with its control characters escaped. The
  // streams' failure listener takes the line as formatted and makes its own
  // one-line form of it.
  char escaped[512];
  const size_t length = EscapeControls(text, escaped, sizeof escaped);
  HostRecord record;
  // The length counts the terminating NUL: "abc" is announced as 4 bytes. SendDocumentText leaves
  // it out.
  FillHeader(record, kRecordLog, escaped, static_cast<uint32_t>(length + 1), GetPluginInstance()->GetID(),
             kFormatLog);
  record.u.log.level = static_cast<uint64_t>(level);
  Deliver(record);
  if (level >= kLogWarning && t_failureListener != nullptr) t_failureListener->OnFailureLine(level, text);
}

// The old listener is saved before it is replaced, so scopes can nest. They must end in reverse
// order, on the thread that created them.
ScopedFailureListener::ScopedFailureListener(FailureListener* listener) : previous_(t_failureListener) {
  t_failureListener = listener;
}

ScopedFailureListener::~ScopedFailureListener() { t_failureListener = previous_; }

void SendMediaRecord(uint64_t kind, const void* data, uint32_t size, HostAddress source, int64_t seconds,
                     uint16_t milliseconds, uint32_t mediaCode, uint8_t frameType, uint8_t flags,
                     uint64_t extraLength, const void* extra) {
  HostRecord record;
  FillHeader(record, kind, data, size, source, kFormatMedia | mediaCode);
  record.u.media.blockSize = 168;
  record.u.media.blockVersion = 1;
  record.u.media.seconds = static_cast<uint64_t>(seconds);
  record.u.media.milliseconds = milliseconds;
  // For any other kind these fields keep the zeros from FillHeader, whatever the caller passed.
  if (kind == kRecordVideo) {
    record.u.media.frameType = frameType;
    record.u.media.flags = flags;
    if (extraLength != 0 && extra != nullptr) {
      // Compared at 64 bits before narrowing, so a huge length cannot wrap to a small one. An
      // extraLength of 200 copies and reports 128 bytes.
      size_t n = extraLength < kMaxExtraBytes ? static_cast<size_t>(extraLength) : kMaxExtraBytes;
      record.u.media.extraLength = n;
      memcpy(record.u.media.extra, extra, n);
    }
  }
  Deliver(record);
}

void SendVideoFrame(const void* data, uint32_t size, HostAddress source, int64_t seconds, uint16_t milliseconds,
                    uint32_t mediaCode, uint8_t frameType, uint8_t flags, uint64_t extraLength, const void* extra) {
  SendMediaRecord(kRecordVideo, data, size, source, seconds, milliseconds, mediaCode, frameType, flags,
                  extraLength, extra);
}

void SendAudioFrame(const void* data, uint32_t size, HostAddress source, int64_t seconds, uint16_t milliseconds,
                    uint32_t mediaCode) {
  SendMediaRecord(kRecordAudio, data, size, source, seconds, milliseconds, mediaCode, 0, 0, 0, nullptr);
}

std::string PrintDocument(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetStreamPrinting();
  document.Accept(&printer);
  return printer.Str();
}

void SendDocumentText(const std::string& text, uint64_t kind) {
  HostRecord record;
  // The payload points into the caller's string. The temporary SendDocument passes lives until
  // this function has returned, which is long enough.
  FillHeader(record, kind, text.c_str(), static_cast<uint32_t>(text.size()), GetPluginInstance()->GetID(),
             kFormatDocument);
  Deliver(record);
}

void SendDocument(const TiXmlDocument& document, uint64_t kind) { SendDocumentText(PrintDocument(document), kind); }

void ReleaseBuffer(const void* address) {
  HostRecord record;
  // The payload address itself names the buffer being returned; the length is 0 and the bytes are
  // not read here.
  FillHeader(record, kRecordRelease, address, 0, GetPluginInstance()->GetID(), 0);
  Deliver(record);
}
