// The live page's state: records in, bounded aggregates kept, JSON out, and
// the ffmpeg program run for the pictures of MPEG-4 and H.264 streams.
#include "tools/refhost/live_state.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/refhost/log_levels.h"
#include "tools/refhost/xml_read.h"

// Turns a running module's records into JSON and pictures for a live page. Records enter through
// OnRecord, which takes mutex_ and passes them to handlers that update the camera, stream and
// health maps; Json and Picture read the same maps under that mutex. JPEG frames become pictures
// at once, while MPEG-4 and H.264 frames gather in a run that starts at a key frame. DecodeDue
// copies changed runs out, runs ffmpeg on them without the lock and stores the resulting PNG. The
// decoder thread has its own mutex for its stop flag, and the destructor joins it through Stop.
extern char** environ;

namespace {

// Bounds of a kept key-frame run: past either it is dropped until the next
// key frame (a stream whose key frames never come shows no picture).
constexpr size_t kMaxRunFrames = 600;
// 16 MiB. OnFrame tests both bounds after appending, so a run may pass them by one frame just
// before it is dropped.
constexpr size_t kMaxRunBytes = 16u << 20;
// Frames kept for the rates, whatever the window: a stream far above any
// camera's rate is measured over its last frames only.
constexpr size_t kMaxWindowFrames = 4096;

constexpr uint32_t kMediaJpeg = 8, kMediaMpeg4 = 32, kMediaH264 = 64;

// JSON text: quotes, backslash and control characters escaped; bytes above
// 0x7F are read as Latin-1 so that any byte the module sends stays valid.
// '<' and '>' are escaped too, so that no text can close a script element.
void JsonString(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A small writer for one JSON object at a time: Key() then a value.
class JsonWriter {
 public:
  // The comma belongs to the enclosing level, so it is written before the bracket; first_ then
  // starts afresh for the new level. No stack of levels is needed, because Close sets first_ to
  // false: whatever follows a closed bracket has a predecessor.
  JsonWriter& Open(char bracket) {
    Comma();
    out_ += bracket;
    first_ = true;
    return *this;
  }
  JsonWriter& Close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  JsonWriter& Key(const char* key) {
    Comma();
    JsonString(out_, key);
    out_ += ':';
    first_ = true;  // the value follows without a comma
    return *this;
  }
  JsonWriter& Str(const std::string& value) {
    Comma();
    JsonString(out_, value);
    return *this;
  }
  JsonWriter& Int(int64_t value) {
    Comma();
    out_ += std::to_string(value);
    return *this;
  }
  JsonWriter& Real(double value, int decimals = 1) {
    Comma();
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    out_ += text;
    return *this;
  }
  JsonWriter& Bool(bool value) {
    Comma();
    out_ += value ? "true" : "false";
    return *this;
  }
  JsonWriter& Null() {
    Comma();
    out_ += "null";
    return *this;
  }
  const std::string& Text() const { return out_; }

 private:
  // Called before every key, value and opening bracket. Key() sets first_ again after its colon,
  // so Key("a").Int(1).Key("b") gives "a":1,"b": with a comma before the second key and none
  // before the 1.
  void Comma() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

// Zero and negative times stand for "not known" and give an empty text. 1500 gives "1970-01-01
// 00:00:01.500 UTC". gmtime_r fills a local struct, so calls from several threads do not share a
// buffer.
std::string TimeText(int64_t unixMs) {
  if (unixMs <= 0) return "";
  time_t seconds = static_cast<time_t>(unixMs / 1000);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(unixMs % 1000));
  return text;
}

// The record kind is tested first, so an audio stream is named "audio" whatever its media code.
const char* CodecName(uint64_t kind, uint32_t mediaCode) {
  if (kind == kRecordAudio) return "audio";
  switch (mediaCode) {
    case kMediaJpeg: return "JPEG";
    case kMediaMpeg4: return "MPEG-4";
    case kMediaH264: return "H.264";
    default: return "video";
  }
}

using refhost_log::LevelIndex;
using refhost_log::LevelName;

using refhost_xml::Child;
using refhost_xml::IntAttr;
using refhost_xml::TextAttr;

// A report's own time, or the time it arrived when it carries none.
int64_t ReportTime(const TiXmlElement* leaf, int64_t nowMs) {
  int seconds = 0;
  if (leaf->QueryIntAttribute("Time", &seconds) != TIXML_SUCCESS || seconds <= 0) return nowMs;
  return static_cast<int64_t>(seconds) * 1000 + IntAttr(leaf, "Milliseconds", 0) % 1000;
}

// The casts to unsigned char matter: where char is signed, a byte from 0x80 up would otherwise
// widen to a negative number. Bytes 01 E0 give 480. The caller must have checked that at + 1 lies
// inside the string.
uint16_t Be16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

uint32_t Be32(const std::string& b, size_t at) {
  return (static_cast<uint32_t>(Be16(b, at)) << 16) | Be16(b, at + 2);
}

// A monotonic clock for the decoder's deadline, so that setting the system time neither shortens
// nor extends the wait.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// An empty file counts as read and gives an empty string, so a caller that needs content must test
// for it, as DecodeLastPicture does with its PNG.
bool ReadFile(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *bytes = all.str();
  return true;
}

}  // namespace

// Width and height are written only when the result is true, so a caller's values survive a
// failure. For PNG, 24 bytes are enough: 8 of signature, 4 of chunk length, the type at 12, width
// at 16 and height at 20.
bool PictureSize(const std::string& bytes, int* width, int* height) {
  static const char kPng[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() >= 24 && bytes.compare(0, 8, kPng, 8) == 0 && bytes.compare(12, 4, "IHDR") == 0) {
    *width = static_cast<int>(Be32(bytes, 16));
    *height = static_cast<int>(Be32(bytes, 20));
    return true;
  }
  // JPEG: SOI, then segments (marker, 16-bit length counting itself) up to
  // a start-of-frame (SOF0..SOF15 less DHT C4, JPG C8 and DAC CC), whose
  // body is precision, height, width.
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xD8)
    return false;
  size_t at = 2;
  // Four bytes must remain, for the marker and the length, before either is read.
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) return false;
    const unsigned char marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {  // fill byte
      // Steps one byte only, so that the next 0xFF is looked at again as the possible start of a
      // marker.
      ++at;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return false;  // end of image, start of scan: no frame header seen
    const size_t length = Be16(bytes, at + 2);
    // The length counts its own two bytes, so less than 2 is malformed. The second test keeps the
    // whole segment inside the data, which the reads below and the step to the next segment rely
    // on.
    if (length < 2 || at + 2 + length > bytes.size()) return false;
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // Seven bytes are the length (2), precision (1), height (2) and width (2). With at = 2 the
      // height is read from 7 and the width from 9, the last byte read being 10, still inside a
      // segment of length 7.
      if (length < 7) return false;
      *height = Be16(bytes, at + 5);
      *width = Be16(bytes, at + 7);
      return true;
    }
    // The two marker bytes are not part of the length: a segment at 2 with length 16 is followed
    // by one at 20.
    at += 2 + length;
  }
  return false;
}

// Uses three files named after scratchBase: the input, the .png and the .log with ffmpeg's
// messages. They are overwritten on the next call and not removed at the end, so two calls running
// at once need different bases.
bool DecodeLastPicture(const std::string& ffmpeg, const std::string& scratchBase, const std::string& format,
                       const std::string& bytes, std::string* png, std::string* error, int timeoutMs) {
  const std::string input = scratchBase + "." + format, output = scratchBase + ".png", log = scratchBase + ".log";
  if (!WriteFile(input, bytes)) {
    *error = "cannot write " + input + ": " + strerror(errno);
    return false;
  }
  // A picture left by an earlier call must go first: if ffmpeg ended with status 0 but wrote
  // nothing, the old file would be returned as the new picture.
  unlink(output.c_str());
  // The last picture, converted to RGB once and stored losslessly.
  std::vector<std::string> args = {ffmpeg, "-nostdin", "-v", "error", "-f", format, "-i", input,
                                   "-update", "1", "-pix_fmt", "rgb24", "-c:v", "png", "-f", "image2", "-y", output};
  // The pointers lead into the strings of args, so args must neither change nor go out of scope
  // before the spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The messages go to a file instead of a pipe, so ffmpeg cannot block on a full pipe while this
  // function merely polls for its end.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // None of the module's sockets: a connection it closes must not stay
  // open in the decoder.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, hence strerror(spawned) below.
  // It looks the program up in PATH when the name has no slash.
  const int spawned = posix_spawnp(&pid, ffmpeg.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = "cannot run " + ffmpeg + ": " + strerror(spawned);
    return false;
  }
  int status = 0;
  const int64_t deadline = SteadyMs() + timeoutMs;
  for (;;) {
    // WNOHANG returns 0 while ffmpeg still runs, so the loop can check the deadline between polls
    // 5 ms apart. An interrupted call (EINTR) is simply tried again.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      *error = std::string("waiting for ffmpeg: ") + strerror(errno);
      return false;
    }
    if (SteadyMs() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed process, which would otherwise stay behind as a zombie for each
      // timeout. This wait may block, since SIGKILL cannot be caught or ignored.
      waitpid(pid, &status, 0);
      *error = "ffmpeg took longer than " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    usleep(5000);
  }
  std::string messages;
  ReadFile(log, &messages);
  while (!messages.empty() && (messages.back() == '\n' || messages.back() == '\r')) messages.pop_back();
  // Success takes a normal exit, status 0 and a PNG that is there and not empty. The file is not
  // read unless the exit was good.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !ReadFile(output, png) || png->empty()) {
    *error = "ffmpeg could not decode the stream's last key-frame run" + (messages.empty() ? "" : ": " + messages);
    return false;
  }
  return true;
}

LiveState::LiveState(Config config) : config_(std::move(config)) {}

// Destroying a std::thread that is still joinable ends the program, and the thread uses this
// object's members, so it has to be joined before they go.
LiveState::~LiveState() { Stop(); }

void LiveState::SetRun(const std::string& module, const std::string& workdir, int64_t startMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  module_ = module;
  workdir_ = workdir;
  startMs_ = startMs;
}

void LiveState::SetViolations(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  violations_ = count;
}

// The caller holds mutex_. An unknown number gets a new entry with listed false, so a report or a
// restart can come before any device list. References into the map stay valid when other cameras
// are added.
LiveState::Camera& LiveState::CameraLocked(int number) {
  Camera& camera = cameras_[number];
  camera.number = number;
  return camera;
}

// The one place where the On... handlers for log, report, list and frame get the lock: they must
// not take mutex_ themselves, as it is not recursive. Frame bytes are copied before the return, so
// payload need not outlive the call.
void LiveState::OnRecord(const HostReceived& r, const uint8_t* payload, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++records_;
  switch (r.kind) {
    case kRecordLog: OnLog(r.level, r.text, nowMs); break;
    case kRecordReport: OnReport(r.text, nowMs); break;
    case kRecordConfig: OnDeviceList(r.text); break;
    case kRecordVideo:
    case kRecordAudio: OnFrame(r.frame, payload, nowMs); break;
    default: break;
  }
}

void LiveState::OnHostRestart(int deviceNumber, int64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  Camera& camera = CameraLocked(deviceNumber);
  ++camera.hostRestarts;
  camera.lastHostRestartMs = nowMs;
}

// Only the attributes the page shows are copied: never a login.
void LiveState::OnDeviceList(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  const TiXmlElement* devices = Child(doc.RootElement(), "Devices");
  // Text without a Devices element changes nothing: the earlier list stays in force and is not
  // counted.
  if (devices == nullptr) return;
  ++deviceLists_;
  // Cameras missing from the new list are kept with listed false, so their events and counters
  // remain; those still present are marked again in the loop.
  for (auto& entry : cameras_) entry.second.listed = false;
  for (const TiXmlElement* d = Child(devices, "Device"); d != nullptr; d = d->NextSiblingElement("Device")) {
    const int number = IntAttr(d, "Number", -1);
    // The device number fills one byte of a stream address (bits 8 to 15), so a larger one could
    // not be matched to its streams.
    if (number < 1 || number > 255) continue;
    Camera& c = CameraLocked(number);
    c.listed = true;
    c.address = TextAttr(d, "ipAddress");
    c.port = TextAttr(d, "Port");
    c.name = TextAttr(d, "Name");
    c.firmware = TextAttr(d, "Firmware");
    c.serial = TextAttr(d, "Serial");
    c.enabled = IntAttr(d, "Enabled", 0) == 1;
    c.videoInputs = IntAttr(Child(d, "Video"), "Inputs", 0);
    const TiXmlElement* trigger = Child(d, "Trigger");
    c.sensors = IntAttr(trigger, "Inputs", 0);
    c.outputs = IntAttr(trigger, "Outputs", 0);
    const TiXmlElement* encoder = Child(Child(d, "Codec"), "Encoder");
    const TiXmlElement* channel = Child(encoder, "Channel");
    // The default is -1 because 0 is a real value here: Json shows 0 as JPEG and -1 as an empty
    // text.
    c.standard = IntAttr(channel, "Standard", -1);
    c.width = IntAttr(channel, "Width", 0);
    c.height = IntAttr(channel, "Height", 0);
    c.framerate = IntAttr(channel, "Framerate", 0);
    c.quality = IntAttr(channel, "Quality", 0);
    const TiXmlElement* audio = Child(encoder, "AudioChannel");
    c.audioOn = IntAttr(audio, "Enabled", 0) == 1;
    c.sampleRate = IntAttr(audio, "SampleRate", 0);
  }
}

void LiveState::OnReport(const std::string& text, int64_t nowMs) {
  ++reports_;
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  const TiXmlElement* devices = Child(doc.RootElement(), "Devices");
  for (const TiXmlElement* d = Child(devices, "Device"); d != nullptr; d = d->NextSiblingElement("Device")) {
    const int number = IntAttr(d, "Number", -1);
    if (number < 1 || number > 255) continue;
    Camera& c = CameraLocked(number);
    for (const TiXmlElement* i = Child(Child(d, "Video"), "Input"); i != nullptr; i = i->NextSiblingElement("Input")) {
      const bool on = IntAttr(i, "Motion", 0) == 1;
      // The counter takes "on" reports only, while the timeline entry below is added for "off" as
      // well, so that the end of a motion can be shown.
      c.motionOn += on ? 1 : 0;
      c.events.push_back(Event{ReportTime(i, nowMs), true, IntAttr(i, "Number", 0), on});
    }
    for (const TiXmlElement* i = Child(Child(d, "Trigger"), "Input"); i != nullptr;
         i = i->NextSiblingElement("Input")) {
      const bool on = IntAttr(i, "Alarm", 0) == 1;
      c.sensorOn += on ? 1 : 0;
      c.events.push_back(Event{ReportTime(i, nowMs), false, IntAttr(i, "Number", 0), on});
    }
    for (const TiXmlElement* ch = Child(Child(Child(d, "Codec"), "Encoder"), "Channel"); ch != nullptr;
         ch = ch->NextSiblingElement("Channel")) {
      const bool connected = IntAttr(ch, "Connected", 0) == 1;
      (connected ? c.connectedReports : c.lostReports) += 1;
      // Rebuilds the address under which OnFrame files the stream: device 3 with channel 1 gives
      // 0x0301 in the low 16 bits, joined with PluginID.
      const uint32_t address = PluginID | (static_cast<uint32_t>(number) << 8) |
                               static_cast<uint32_t>(IntAttr(ch, "Number", 0) & 0xFF);
      // find() instead of [], so that a report about a channel that has sent no frame does not
      // create an empty stream.
      auto s = streams_.find(address);
      if (s != streams_.end()) s->second.reportedLost = !connected;
    }
    Trim(c, nowMs);
  }
}

// Removes from the front until both limits hold. It runs when a report names the camera, so old
// events can remain during a quiet time; Json therefore filters by age again.
void LiveState::Trim(Camera& camera, int64_t nowMs) {
  while (!camera.events.empty() &&
         (camera.events.size() > config_.maxEvents || camera.events.front().timeMs < nowMs - config_.timelineMs))
    camera.events.pop_front();
}

void LiveState::OnLog(int level, const std::string& text, int64_t nowMs) {
  ++logCounts_[LevelIndex(level)];
  log_.push_back(LogEntry{nowMs, level, text});
  while (log_.size() > config_.logTail) log_.pop_front();
  HostStreamHealth health;
  if (ParseStreamHealth(text, &health)) {
    HostStreamHealth& latest = health_[health.address];
    // The new line replaces the whole previous record, so the count of lines is carried over
    // first.
    health.lines = latest.lines + 1;
    latest = health;
  }
  if (level < kLogWarning) return;
  // A camera's lines begin with its address.
  for (auto& entry : cameras_) {
    Camera& c = entry.second;
    // The space after the address keeps a camera from claiming lines of another whose address
    // merely begins with the same characters. An empty address is skipped, or any line starting
    // with a space would match.
    if (!c.address.empty() && text.compare(0, c.address.size() + 1, c.address + " ") == 0) {
      c.lastWarning = text;
      c.lastWarningMs = nowMs;
    }
  }
}

void LiveState::OnFrame(const HostFrameInfo& f, const uint8_t* payload, int64_t nowMs) {
  Stream& s = streams_[f.source];
  const bool key = f.kind == kRecordVideo && f.frameType == 1;
  const int64_t timeMs = static_cast<int64_t>(f.seconds) * 1000 + f.milliseconds;
  if (s.frames == 0) s.firstSeenMs = nowMs;
  // Must come before reportedLost and lastSeenMs are updated below, since LostLocked judges by
  // them; afterwards the gap would be gone. The very first frame is never a return, because frames
  // is still 0.
  if (LostLocked(s, nowMs)) {
    // Frames again after a loss: back.
    ++s.losses;
    s.backAtMs = nowMs;
  }
  s.reportedLost = false;
  s.kind = f.kind;
  s.mediaCode = f.mediaCode;
  ++s.frames;
  s.bytes += f.size;
  s.lastSeenMs = nowMs;
  s.lastFrameTimeMs = timeMs;
  s.window.push_back(Frame{nowMs, timeMs, f.size, key});
  while (!s.window.empty() &&
         (s.window.size() > kMaxWindowFrames || s.window.front().seenMs < nowMs - config_.rateWindowMs))
    s.window.pop_front();
  if (f.kind != kRecordVideo) return;
  if (key) {
    ++s.keyFrames;
    // The first key frame has no predecessor, so the intervals stay 0 until the second one.
    if (s.keyFrames > 1) {
      s.keyIntervalFrames = s.framesSinceKey;
      s.keyIntervalMs = timeMs - s.lastKeyTimeMs;
    }
    s.framesSinceKey = 0;
    s.lastKeyTimeMs = timeMs;
  }
  // The key frame counts itself: it sets the counter to 0 and this makes it 1. Key frames at
  // frames 1 and 31 thus give an interval of 30.
  ++s.framesSinceKey;
  // Without its bytes a frame still counts in the statistics above, but can give no picture.
  if (payload == nullptr && f.size != 0) return;
  if (f.mediaCode == kMediaJpeg) {
    s.picture.assign(reinterpret_cast<const char*>(payload), f.size);
    s.pictureType = "image/jpeg";
    s.pictureTimeMs = timeMs;
    s.pictureError.clear();
    // The number becomes part of the picture's URL in Json, so a page sees a new address whenever
    // the picture changes.
    ++s.pictureSeq;
    int w = 0, h = 0;
    if (PictureSize(s.picture, &w, &h)) {
      s.width = w;
      s.height = h;
    }
    return;
  }
  if (f.mediaCode != kMediaMpeg4 && f.mediaCode != kMediaH264) return;
  if (key) {
    s.run.clear();
    s.runBytes = 0;
  } else if (s.run.empty()) {
    // Also the state after a run was dropped for its size: further frames are ignored here until a
    // key frame starts a new run.
    return;  // a decoder could not start here
  }
  s.run.emplace_back(payload, payload + f.size);
  s.runBytes += f.size;
  s.runTimeMs = timeMs;
  // DecodeDue compares this with decodedVersion to see that the run has grown or been replaced
  // since its last decode.
  ++s.runVersion;
  // Dropping the run leaves the last decoded picture in place, and DecodeDue skips a stream whose
  // run is empty.
  if (s.run.size() > kMaxRunFrames || s.runBytes > kMaxRunBytes) {
    s.run.clear();
    s.runBytes = 0;
  }
}

// The caller holds mutex_. The limit itself still counts as streaming: with lostAfterMs at 10000,
// a gap of 10000 ms is not a loss and 10001 ms is.
bool LiveState::LostLocked(const Stream& s, int64_t nowMs) const {
  if (s.frames == 0) return false;
  return s.reportedLost || nowMs - s.lastSeenMs > config_.lostAfterMs;
}

// Works in three steps: copy the due runs under the lock, decode them without it, then store each
// result under the lock again. Holding mutex_ while ffmpeg runs would hold up OnRecord and the
// page for up to the decode timeout per stream.
void LiveState::DecodeDue(int64_t nowMs) {
  struct Job {
    uint32_t address;
    uint64_t version;
    int64_t timeMs;
    std::string format, bytes;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : streams_) {
      Stream& s = entry.second;
      if (s.run.empty() || s.runVersion == s.decodedVersion || nowMs - s.lastDecodeMs < config_.decodeEveryMs) continue;
      Job job{entry.first, s.runVersion, s.runTimeMs, s.mediaCode == kMediaMpeg4 ? "m4v" : "h264", {}};
      job.bytes.reserve(s.runBytes);
      for (const auto& frame : s.run) job.bytes.append(frame.begin(), frame.end());
      // Marked before decoding, so a run that fails is not tried again until another frame changes
      // its version, and frames that arrive meanwhile make the stream due once more.
      s.lastDecodeMs = nowMs;
      s.decodedVersion = s.runVersion;
      jobs.push_back(std::move(job));
    }
  }
  for (Job& job : jobs) {
    char base[64];
    // The low 24 bits of the address give each stream files of its own: 0x010301 becomes
    // "/live-010301".
    snprintf(base, sizeof base, "/live-%06x", job.address & 0xFFFFFF);
    std::string png, error;
    const bool ok = DecodeLastPicture(config_.ffmpeg, config_.scratchDir + base, job.format, job.bytes, &png, &error);
    std::lock_guard<std::mutex> lock(mutex_);
    Stream& s = streams_[job.address];
    if (!ok) {
      // The previous picture and its time stay, so the page can show them together with the error.
      s.pictureError = error;
      continue;
    }
    s.picture.swap(png);
    s.pictureType = "image/png";
    // The time copied with the job, not the stream's runTimeMs, which may have moved on to later
    // frames during the decode.
    s.pictureTimeMs = job.timeMs;
    s.pictureError.clear();
    ++s.pictureSeq;
    int w = 0, h = 0;
    if (PictureSize(s.picture, &w, &h)) {
      s.width = w;
      s.height = h;
    }
  }
}

void LiveState::StartDecoder() {
  // A second call while the thread exists does nothing. Stop is final: stopping_ is not reset, so
  // a thread started after it would leave its loop at once.
  if (decoder_.joinable()) return;
  decoder_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(stopMutex_);
    while (!stopping_) {
      // Released during the decode so that Stop can set the flag without waiting for it. If that
      // happens in between, the predicate of wait_for sees it and the 200 ms are not slept.
      lock.unlock();
      DecodeDue(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
      lock.lock();
      stopWake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
    }
  });
}

// May be called again, as the destructor does, because a joined thread is no longer joinable. The
// join waits for a DecodeDue in progress to finish.
void LiveState::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
  }
  stopWake_.notify_all();
  if (decoder_.joinable()) decoder_.join();
}

// Hands out copies made under the lock, so a later frame or decode cannot change the bytes while
// the caller sends them.
bool LiveState::Picture(uint32_t address, std::string* bytes, std::string* contentType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(address);
  if (it == streams_.end() || it->second.picture.empty()) return false;
  *bytes = it->second.picture;
  *contentType = it->second.pictureType;
  return true;
}

// Holds the lock for the whole document, so that all its parts describe the same moment.
std::string LiveState::Json(int64_t nowMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  JsonWriter j;
  j.Open('{');
  j.Key("now").Int(nowMs).Key("now_text").Str(TimeText(nowMs));
  j.Key("run").Open('{');
  j.Key("module").Str(module_).Key("workdir").Str(workdir_).Key("started").Int(startMs_);
  j.Key("seconds").Real(startMs_ > 0 ? (nowMs - startMs_) / 1000.0 : 0.0);
  j.Key("records").Int(static_cast<int64_t>(records_)).Key("device_lists").Int(static_cast<int64_t>(deviceLists_));
  j.Key("reports").Int(static_cast<int64_t>(reports_)).Key("violations").Int(static_cast<int64_t>(violations_));
  j.Key("timeline_seconds").Int(config_.timelineMs / 1000).Key("lost_after_seconds").Int(config_.lostAfterMs / 1000);
  j.Close('}');

  // Cameras of the device list, and any device number that sent frames or
  // reports without one.
  std::map<int, const Camera*> cameras;
  for (const auto& entry : cameras_) cameras[entry.first] = &entry.second;
  std::map<int, Camera> unlisted;
  for (const auto& entry : streams_) {
    const int number = static_cast<int>((entry.first >> 8) & 0xFF);
    if (cameras.count(number) == 0) {
      unlisted[number].number = number;
      cameras[number] = &unlisted[number];
    }
  }
  j.Key("cameras").Open('[');
  for (const auto& entry : cameras) {
    const Camera& c = *entry.second;
    j.Open('{');
    j.Key("number").Int(c.number).Key("listed").Bool(c.listed).Key("address").Str(c.address).Key("port").Str(c.port);
    j.Key("name").Str(c.name).Key("model").Str(c.name).Key("firmware").Str(c.firmware).Key("serial").Str(c.serial);
    j.Key("enabled").Bool(c.enabled);
    const bool identified = !c.name.empty();
    j.Key("identified").Bool(identified);
    std::string why;
    // A camera without a name counts as not identified. Its last warning is the best explanation;
    // failing that, the text depends on whether the device list names it.
    if (!identified)
      why = !c.lastWarning.empty() ? c.lastWarning : c.listed ? "no answer from the camera yet" : "not in the device list";
    j.Key("why").Str(why).Key("last_warning").Str(c.lastWarning).Key("last_warning_time").Int(c.lastWarningMs);
    j.Key("video_inputs").Int(c.videoInputs).Key("sensors").Int(c.sensors).Key("outputs").Int(c.outputs);
    const char* standard = c.standard == 0 ? "JPEG" : c.standard == 4 ? "MPEG-4" : c.standard == 5 ? "H.264" : "";
    j.Key("settings").Open('{');
    j.Key("standard").Str(standard).Key("width").Int(c.width).Key("height").Int(c.height);
    j.Key("framerate").Int(c.framerate).Key("quality").Int(c.quality);
    j.Key("audio").Bool(c.audioOn).Key("sample_rate").Int(c.sampleRate);
    j.Close('}');
    j.Key("host_restarts").Int(static_cast<int64_t>(c.hostRestarts)).Key("last_host_restart").Int(c.lastHostRestartMs);
    j.Key("reports").Open('{');
    j.Key("connected").Int(static_cast<int64_t>(c.connectedReports)).Key("lost").Int(static_cast<int64_t>(c.lostReports));
    j.Key("motion_on").Int(static_cast<int64_t>(c.motionOn)).Key("sensor_on").Int(static_cast<int64_t>(c.sensorOn));
    j.Close('}');
    j.Key("timeline").Open('[');
    for (const Event& e : c.events) {
      if (e.timeMs < nowMs - config_.timelineMs) continue;
      j.Open('{').Key("t").Int(e.timeMs).Key("what").Str(e.motion ? "motion" : "sensor").Key("input").Int(e.input);
      j.Key("on").Bool(e.on).Close('}');
    }
    j.Close(']');
    std::string state = "waiting";
    bool anyVideo = false, anyLost = false;
    j.Key("streams").Open('[');
    for (const auto& se : streams_) {
      if (static_cast<int>((se.first >> 8) & 0xFF) != c.number) continue;
      const Stream& s = se.second;
      const bool lost = LostLocked(s, nowMs);
      char address[16];
      snprintf(address, sizeof address, "%06x", se.first & 0xFFFFFF);
      j.Open('{');
      j.Key("address").Str(std::string("0x") + address).Key("kind").Str(s.kind == kRecordAudio ? "audio" : "video");
      j.Key("codec").Str(CodecName(s.kind, s.mediaCode));
      j.Key("frames").Int(static_cast<int64_t>(s.frames)).Key("bytes").Int(static_cast<int64_t>(s.bytes));
      j.Key("key_frames").Int(static_cast<int64_t>(s.keyFrames));
      // Rates over the window: frames after the first, over the span of
      // their capture times (frames held until a stream's clock is known
      // reach the host at once), or of their arrival without usable times.
      double fps = 0, kbits = 0;
      // A rate needs two frames. With 101 frames over 10 s the 100 after the first give 10.0 per
      // second, and at 5000 bytes each 400 kbit/s. The first frame's bytes belong to the time
      // before the span. The window is trimmed as frames arrive, so a lost stream keeps its last
      // rate.
      if (s.window.size() >= 2) {
        const Frame& a = s.window.front();
        const Frame& b = s.window.back();
        const double span = (b.timeMs > a.timeMs ? b.timeMs - a.timeMs : b.seenMs - a.seenMs) / 1000.0;
        uint64_t bytes = 0;
        for (size_t i = 1; i < s.window.size(); ++i) bytes += s.window[i].size;
        if (span > 0) {
          fps = (s.window.size() - 1) / span;
          kbits = bytes * 8 / span / 1000;
        }
      }
      j.Key("frame_rate").Real(fps).Key("kbit_s").Real(kbits, 0);
      j.Key("width").Int(s.width).Key("height").Int(s.height);
      j.Key("key_interval_frames").Int(static_cast<int64_t>(s.keyIntervalFrames));
      j.Key("key_interval_seconds").Real(s.keyIntervalMs / 1000.0, 2);
      j.Key("last_frame_time").Int(s.lastFrameTimeMs).Key("last_frame_text").Str(TimeText(s.lastFrameTimeMs));
      j.Key("last_frame_age_seconds").Real((nowMs - s.lastSeenMs) / 1000.0);
      j.Key("state").Str(lost ? "lost" : "streaming");
      j.Key("lost_by").Str(!lost ? "" : s.reportedLost ? "the module reported the stream lost"
                                                        : "no frame within the receive timeout");
      // A loss still going on is added here. When frames return, OnFrame adds it to s.losses and
      // lost turns false, so the number shown does not jump.
      j.Key("losses").Int(static_cast<int64_t>(s.losses + (lost ? 1 : 0)));
      j.Key("back_at").Int(s.backAtMs);
      if (s.kind == kRecordVideo) {
        anyVideo = true;
        anyLost = anyLost || lost;
        j.Key("picture").Open('{');
        if (!s.picture.empty()) {
          j.Key("url").Str(std::string("/picture/") + address + "?n=" + std::to_string(s.pictureSeq));
        } else {
          j.Key("url").Null();
        }
        j.Key("type").Str(s.pictureType).Key("seq").Int(static_cast<int64_t>(s.pictureSeq));
        j.Key("time").Int(s.pictureTimeMs).Key("time_text").Str(TimeText(s.pictureTimeMs));
        j.Key("error").Str(s.pictureError);
        j.Close('}');
      } else {
        j.Key("sample_rate").Int(c.sampleRate);
      }
      auto h = health_.find(se.first);
      if (h != health_.end()) {
        const HostStreamHealth& hs = h->second;
        j.Key("health").Open('{');
        j.Key("at_close").Bool(hs.atClose).Key("packets").Int(static_cast<int64_t>(hs.packets));
        j.Key("lost").Int(static_cast<int64_t>(hs.lost)).Key("duplicates").Int(static_cast<int64_t>(hs.duplicates));
        j.Key("frames").Int(static_cast<int64_t>(hs.frames)).Key("dropped").Int(static_cast<int64_t>(hs.dropped));
        j.Key("jitter_ms").Real(hs.jitterMs).Key("reconnects").Int(static_cast<int64_t>(hs.reconnects));
        j.Key("last_error").Str(hs.lastError).Key("lines").Int(static_cast<int64_t>(hs.lines));
        j.Close('}');
      } else {
        j.Key("health").Null();
      }
      j.Close('}');
    }
    j.Close(']');
    // Video alone decides: one lost video stream makes the camera "lost", and audio streams have
    // no say. A camera that sends video is never called "not identified", and one identified but
    // without video stays "waiting". The key comes after the streams because their loop supplies
    // the answer.
    if (anyVideo) state = anyLost ? "lost" : "streaming";
    else if (!identified) state = "not identified";
    j.Key("state").Str(state);
    j.Close('}');
  }
  j.Close(']');

  j.Key("log_counts").Open('{');
  static const char* const kNames[] = {"trace", "notice", "warning", "error", "critical", "other"};
  // The names must keep the order of LevelIndex, which chose the slot in logCounts_, and there
  // must be as many of them as slots.
  for (size_t i = 0; i < 6; ++i) j.Key(kNames[i]).Int(static_cast<int64_t>(logCounts_[i]));
  j.Close('}');
  j.Key("log").Open('[');
  for (const LogEntry& e : log_)
    j.Open('{').Key("t").Int(e.timeMs).Key("level").Int(e.level).Key("level_name").Str(LevelName(e.level)).Key("text").Str(
        e.text).Close('}');
  j.Close(']');
  j.Close('}');
  return j.Text();
}
