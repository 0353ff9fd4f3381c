// The records the plug-in and the host exchange, byte for byte, and the
// senders every part of the plug-in uses to reach the host callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TiXmlDocument;

// A 24-bit host address: bits 16-23 plug-in byte, 8-15 device, 0-7 channel.
typedef uint32_t HostAddress;
constexpr HostAddress PluginID = 0x00290000;

inline HostAddress MakeHostAddress(uint32_t pluginId, uint32_t device, uint32_t channel) {
  return (pluginId & 0x00FF0000u) | ((device & 0xFFu) << 8) | (channel & 0xFFu);
}

enum RecordKind : uint64_t {
  kRecordVideo = 1,
  kRecordAudio = 2,
  kRecordReport = 4,
  kRecordLog = 64,
  kRecordConfig = 256,
  kRecordRelease = 512,
};

enum LogLevel : int {
  kLogTrace = 0,
  kLogNotice = 25,
  kLogWarning = 50,
  kLogError = 75,
  kLogCritical = 100,
};

constexpr uint32_t kFormatMedia = 0x01000000;
constexpr uint32_t kFormatLog = 0x01000002;
constexpr uint32_t kFormatDocument = 0x01000010;
constexpr size_t kMaxExtraBytes = 128;

#pragma pack(push, 1)
// Every record handed to the host callback: 224 bytes, little-endian.
struct HostRecord {
  uint32_t size;           // 0: 224
  uint32_t version;        // 4: 1
  uint32_t payloadLength;  // 8
  uint32_t reserved0;      // 12
  uint64_t payload;        // 16: address of the payload bytes
  uint64_t source;         // 24: HostAddress of the sender
  uint64_t reserved1;      // 32
  uint64_t kind;           // 40: RecordKind
  uint64_t format;         // 48
  union {
    uint8_t bytes[168];  // 56..223
    struct {
      uint64_t unused;  // 56
      uint64_t level;   // 64
    } log;
    struct {
      uint32_t blockSize;     // 56: 168
      uint32_t blockVersion;  // 60: 1
      uint64_t reserved;      // 64
      uint64_t seconds;       // 72: Unix seconds
      uint16_t milliseconds;  // 80
      uint8_t frameType;      // 82
      uint8_t flags;          // 83
      uint32_t pad;           // 84
      uint64_t extraLength;   // 88
      uint8_t extra[kMaxExtraBytes];  // 96
    } media;
  } u;
};

// The record the host passes as Load's second argument; the plug-in writes
// only the fields named here.
struct LoadInfo {
  uint64_t hostOwned0;    // 0
  uint64_t id;            // 8
  uint64_t loadValue1;    // 16
  uint64_t loadValue2;    // 24
  uint64_t interface;     // 32: 0x02000010
  uint64_t ptzMode;       // 40
  uint8_t hostOwned1[50];  // 48..97
  uint16_t flags;          // 98: bytes 98 and 99 both 1
  uint8_t hostOwned2[4];   // 100..103
};

// The first argument of Write.
struct HostWriteRecord {
  uint8_t hostOwned0[16];  // 0
  uint32_t length;         // 16
  uint32_t hostOwned1;     // 20
  uint64_t data;           // 24
  uint64_t target;         // 32
};
// The second argument of Write.
struct HostWriteResult {
  uint8_t hostOwned0[28];  // 0
  uint32_t taken;          // 28
};
// The first argument of IOCTL.
struct HostIoctlRecord {
  uint64_t hostOwned0;  // 0
  uint32_t command;     // 8
  uint32_t hostOwned1;  // 12
  uint64_t hostOwned2;  // 16
  uint32_t length;      // 24
  uint32_t hostOwned3;  // 28
  uint64_t data;        // 32
};
// The second argument of IOCTL.
struct HostIoctlResult {
  uint8_t hostOwned0[16];  // 0
  uint32_t taken;          // 16
  uint32_t hostOwned1;     // 20
};
#pragma pack(pop)

static_assert(sizeof(HostRecord) == 224, "HostRecord is 224 bytes");
static_assert(offsetof(HostRecord, size) == 0, "");
static_assert(offsetof(HostRecord, version) == 4, "");
static_assert(offsetof(HostRecord, payloadLength) == 8, "");
static_assert(offsetof(HostRecord, reserved0) == 12, "");
static_assert(offsetof(HostRecord, payload) == 16, "");
static_assert(offsetof(HostRecord, source) == 24, "");
static_assert(offsetof(HostRecord, reserved1) == 32, "");
static_assert(offsetof(HostRecord, kind) == 40, "");
static_assert(offsetof(HostRecord, format) == 48, "");
static_assert(offsetof(HostRecord, u.log.level) == 64, "");
static_assert(offsetof(HostRecord, u.media.blockSize) == 56, "");
static_assert(offsetof(HostRecord, u.media.blockVersion) == 60, "");
static_assert(offsetof(HostRecord, u.media.reserved) == 64, "");
static_assert(offsetof(HostRecord, u.media.seconds) == 72, "");
static_assert(offsetof(HostRecord, u.media.milliseconds) == 80, "");
static_assert(offsetof(HostRecord, u.media.frameType) == 82, "");
static_assert(offsetof(HostRecord, u.media.flags) == 83, "");
static_assert(offsetof(HostRecord, u.media.pad) == 84, "");
static_assert(offsetof(HostRecord, u.media.extraLength) == 88, "");
static_assert(offsetof(HostRecord, u.media.extra) == 96, "");
static_assert(offsetof(HostRecord, u.media.extra) + kMaxExtraBytes == 224, "");
static_assert(offsetof(LoadInfo, id) == 8 && offsetof(LoadInfo, loadValue1) == 16 &&
                  offsetof(LoadInfo, loadValue2) == 24 && offsetof(LoadInfo, interface) == 32 &&
                  offsetof(LoadInfo, ptzMode) == 40 && offsetof(LoadInfo, flags) == 98 &&
                  sizeof(LoadInfo) == 104,
              "LoadInfo layout");
static_assert(offsetof(HostWriteRecord, length) == 16 && offsetof(HostWriteRecord, data) == 24 &&
                  offsetof(HostWriteRecord, target) == 32 && sizeof(HostWriteRecord) == 40,
              "Write record layout");
static_assert(offsetof(HostWriteResult, taken) == 28 && sizeof(HostWriteResult) == 32, "Write result layout");
static_assert(offsetof(HostIoctlRecord, command) == 8 && offsetof(HostIoctlRecord, length) == 24 &&
                  offsetof(HostIoctlRecord, data) == 32 && sizeof(HostIoctlRecord) == 40,
              "IOCTL record layout");
static_assert(offsetof(HostIoctlResult, taken) == 16 && sizeof(HostIoctlResult) == 24, "IOCTL result layout");

// The host's callback: a record valid during the call, and always null.
typedef int (*HostCallbackFn)(HostRecord* record, void* reserved);

// Installs the callback (Load does; tests install their own). Null silences.
void SetHostCallback(HostCallbackFn callback);
HostCallbackFn GetHostCallback();

// One log line of at most 511 characters, each control character in it
// written as "\xNN" (EscapeControls).
void HostLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hears the failure lines (warning and worse) logged on one thread, after
// the host has them: how a stream learns the cause of its last failure
// without every failure site knowing about it. It must not log itself.
class FailureListener {
 public:
  virtual void OnFailureLine(int level, const char* text) = 0;

 protected:
  ~FailureListener() = default;
};

// While alive, failure lines logged on the calling thread also go to
// listener (none with null); the listener before it comes back afterwards.
class ScopedFailureListener {
 public:
  explicit ScopedFailureListener(FailureListener* listener);
  ~ScopedFailureListener();
  ScopedFailureListener(const ScopedFailureListener&) = delete;
  ScopedFailureListener& operator=(const ScopedFailureListener&) = delete;

 private:
  FailureListener* previous_;
};

void SendMediaRecord(uint64_t kind, const void* data, uint32_t size, HostAddress source, int64_t seconds,
                     uint16_t milliseconds, uint32_t mediaCode, uint8_t frameType, uint8_t flags,
                     uint64_t extraLength, const void* extra);
void SendVideoFrame(const void* data, uint32_t size, HostAddress source, int64_t seconds, uint16_t milliseconds,
                    uint32_t mediaCode, uint8_t frameType, uint8_t flags, uint64_t extraLength, const void* extra);
void SendAudioFrame(const void* data, uint32_t size, HostAddress source, int64_t seconds, uint16_t milliseconds,
                    uint32_t mediaCode);
// Prints the document compactly and sends it as a kind-4 or kind-256 record.
void SendDocument(const TiXmlDocument& document, uint64_t kind);
// The compact text SendDocument sends, and the sending of such text.
std::string PrintDocument(const TiXmlDocument& document);
void SendDocumentText(const std::string& text, uint64_t kind);
void ReleaseBuffer(const void* address);
