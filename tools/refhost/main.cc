// refhost: loads the plug-in module as the recording server does, feeds it a
// configuration document, lets it run for a while and prints what it sent.
// Exits 1 when the module broke the host protocol, 2 when it could not run.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/refhost/live_server.h"
#include "tools/refhost/log_levels.h"
#include "tools/refhost/live_state.h"
#include "tools/refhost/reference_host.h"
#include "tools/refhost/xml_read.h"

namespace {

// Set from the signal handler and polled by the loop in main, which checks it about every 50 ms. A
// stopped run therefore still goes through the whole closing sequence and prints its summary. It
// has to be an atomic because a handler may interrupt any thread at any point.
std::atomic<bool> g_stop{false};
// --hold-fds above this is a typing error, not a test.
constexpr long kMaxHeldFds = 1 << 20;
// Log lines and documents a run without --dump keeps (the latest ones).
constexpr size_t kKeepLast = 1000;

// Does nothing but store the flag: printing, locking or closing the module is not allowed inside a
// signal handler, so that work is left to main.
void OnSignal(int) { g_stop = true; }

void Usage() {
  fprintf(stderr,
          "usage: refhost --module PATH [--config FILE] [--seconds N] [--dump DIR] [--workdir DIR] [--echo]\n"
          "               [--show-secrets] [--when-identified FILE] [--snapshots DIR] [--hold-fds N]\n"
          "               [--serve [ADDR:]PORT] [--frame-log FILE]\n"
          "  --module   the plug-in module to load (libCorvanePI.so)\n"
          "  --config   a configuration document to send through IOCTL after Open\n"
          "  --seconds  how long Read runs before Close (default 5; with --serve until interrupted)\n"
          "  --dump     write every document and frame received into DIR, one file each (and print\n"
          "             every log line and document whole in the summary)\n"
          "  --workdir  run in DIR, where the plug-in keeps its settings file CorvanePI.xml (kept);\n"
          "             by default a fresh folder in /tmp, removed at the end\n"
          "  --echo     print log lines as they arrive (and every log line and document in the summary)\n"
          "  --serve    show a live page of the cameras at http://ADDR:PORT/ (ADDR 127.0.0.1 unless given;\n"
          "             the same state as JSON at /state.json)\n"
          "  --show-secrets  print password attributes of documents instead of (hidden)\n"
          "  --when-identified  a configuration document to send once every configured camera is\n"
          "             identified (for settings that need the camera's inputs, such as its audio)\n"
          "  --snapshots  write each video stream's last picture into DIR: a JPEG stream's last frame\n"
          "             as it came, an MPEG-4 or H.264 stream's frames from its last key frame on\n"
          "  --hold-fds N  open N descriptors before loading the module and keep them to the end, so that\n"
          "             the module's own descriptors are numbered above them (above 1024, where select fails)\n"
          "  --frame-log FILE  write one line per video frame into FILE: its address, media code, own time\n"
          "             (Unix ms) and CLOCK_REALTIME ns on entry to the callback (bench/load_table.sh joins\n"
          "             it with the load driver's send log)\n");
}

// Paths given on the command line stay valid after --workdir changes the
// working directory.
std::string Absolute(const std::string& path) {
  // An empty path comes back empty, since main uses emptiness to mean that an option was not
  // given. Run from /home/u, "out/d" becomes "/home/u/out/d". The result is right only while the
  // process is still in its starting directory, so main must call this before chdir.
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The configuration document: a regular file with something in it. On
// failure *why says what is wrong with it.
bool ReadConfig(const std::string& path, std::string& out, std::string* why) {
  // The file is opened first and examined through the descriptor, so the type check and the
  // reading concern the same file even if the path is replaced in between. On failure *why is
  // filled before close, because close may change errno.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = strerror(errno);
    close(fd);
    return false;
  }
  // Opening a directory for reading succeeds, so without this check the user would get only the
  // error of the later read.
  if (!S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? "it is a directory, not a file" : "it is not a regular file";
    close(fd);
    return false;
  }
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    // A signal can interrupt the read before it delivers a byte; that is no fault of the file, so
    // it is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = strerror(errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  // An empty file is refused because main takes an empty document to mean that there is nothing to
  // send; the option would otherwise be ignored without a word.
  if (out.empty()) {
    *why = "the file is empty";
    return false;
  }
  return true;
}

// Creates each missing folder along the path, from the top down: "/a//b" makes "/a/" and then
// "/a/b/". A part that already exists is no failure, so a second run can use the same folder.
// errno still holds the reason when this returns false, and the callers print it.
bool MakeDirs(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Set while main parses the arguments and read only by Indented, so it affects printed documents
// and nothing that is written to files.
bool g_showSecrets = false;

// Camera passwords travel in the device list; the printed summary does not
// repeat them unless asked to (the dump keeps the documents as received).
void HideSecrets(TiXmlElement* element) {
  // The loop walks the siblings and the recursion goes down into the children, so one call on the
  // root reaches the whole document. A null element ends both. It changes the tree it is given, so
  // it must get a private copy.
  for (; element != nullptr; element = element->NextSiblingElement()) {
    for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
      std::string name = a->Name();
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char can hold for bytes above 127.
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // The match is on part of the lower-cased name, so "AdminPassword" is caught as well as
      // "password". An empty value stays empty, which lets a reader tell a password that is not
      // set from one that is hidden.
      if (name.find("password") != std::string::npos && a->ValueStr() != "") a->SetValue("(hidden)");
    }
    HideSecrets(element->FirstChildElement());
  }
}

std::string Indented(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  // Hiding works on parsed attributes. Text that does not parse cannot be searched for them, so it
  // is withheld altogether unless the user asked to see secrets.
  if (doc.Error()) return g_showSecrets ? text + "\n" : "(a document that does not parse)\n";
  // The masking touches only the tree parsed here; the text the caller passed in keeps its values.
  if (!g_showSecrets) HideSecrets(doc.RootElement());
  TiXmlPrinter printer;
  printer.SetIndent("  ");
  doc.Accept(&printer);
  return printer.Str();
}

using refhost_log::LevelName;

// The seconds a stream's frames cover, for its rates: from the frames' own
// capture times, since a plug-in may hand frames on in bursts (those held
// until the stream's clock is known come at once); the host's receive times
// when the records carry no usable times.
double StreamSeconds(const HostFrameStats& s) {
  // Callers divide the frame count less one by this, because N frames enclose N-1 intervals: 101
  // frames with times from 1000 to 5000 ms give 4.0 s and 25 frames/s. A stream with one frame
  // falls through to the receive times and may yield 0, so callers must check for that before
  // dividing.
  if (s.lastTimeMs > s.firstTimeMs) return static_cast<double>(s.lastTimeMs - s.firstTimeMs) / 1000.0;
  return std::chrono::duration<double>(s.lastSeen - s.firstSeen).count();
}

// These words become part of the dump's file names and of its kind column, so a change here
// changes what scripts reading a dump have to look for.
const char* KindName(uint64_t kind) {
  switch (kind) {
    case kRecordVideo: return "video";
    case kRecordAudio: return "audio";
    case kRecordReport: return "report";
    case kRecordLog: return "log";
    case kRecordConfig: return "config";
    case kRecordRelease: return "release";
    default: return "unknown";
  }
}

// Writes one dump file; a failure names the file and its reason.
bool WriteBytes(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    fprintf(stderr, "refhost: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  // The first error is the one reported. fclose runs even after a short write, to free the stream,
  // and its own result counts too, because buffered bytes may reach the disk only then: a full
  // disk can show up as late as this.
  int error = 0;
  if (fwrite(data, 1, size, f) != size) error = errno != 0 ? errno : EIO;
  if (fclose(f) != 0 && error == 0) error = errno;
  if (error != 0) fprintf(stderr, "refhost: cannot write %s: %s\n", path.c_str(), strerror(error));
  return error == 0;
}

// "<address> <media code> <frame time ms> <callback ns>", a video frame a line, in arrival order.
bool WriteFrameLog(const ReferenceHost& host, const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) {
    fprintf(stderr, "refhost: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  // The host has arrivals to give only if keepFrameArrivals was set before it was built, which
  // main does when --frame-log is given. The address is padded to six hex digits, so 0x100 is
  // written as 0x000100.
  for (const HostFrameArrival& a : host.FrameArrivals())
    fprintf(f, "0x%06x %u %" PRId64 " %" PRId64 "\n", a.source, a.mediaCode, a.timeMs, a.callbackNs);
  if (fclose(f) != 0) {
    fprintf(stderr, "refhost: writing %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// One file per document and per frame, named <seq>-<kind>-<address>, and an
// index of the frames' record fields.
bool Dump(const ReferenceHost& host, const std::string& dir) {
  if (!MakeDirs(dir)) {
    fprintf(stderr, "refhost: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return false;
  }
  std::string log, index = "seq\tkind\taddress\tsize\tseconds\tms\tframeType\tflags\tmediaCode\textraLength\n";
  size_t documents = 0, frames = 0, failed = 0;
  // One pass sorts the records by kind: documents become .xml files, frames become .bin files with
  // a row in the index, and log lines are gathered for log.tsv. Records of other kinds leave
  // nothing in the dump. A file that fails is counted and the rest are still written.
  for (const HostReceived& r : host.Records()) {
    char name[96];
    // The padded sequence number makes a plain name sort follow the order of arrival, and the mask
    // keeps the address to six hex digits: record 42, a video frame from 0x100, becomes
    // "000042-video-000100".
    snprintf(name, sizeof name, "%06" PRIu64 "-%s-%06" PRIx64, r.seq, KindName(r.kind), r.source & 0xFFFFFF);
    std::string base = dir + "/" + name;
    if (r.kind == kRecordConfig || r.kind == kRecordReport) {
      if (!WriteBytes(base + ".xml", r.text.data(), r.text.size())) ++failed;
      ++documents;
    } else if (r.kind == kRecordVideo || r.kind == kRecordAudio) {
      if (!WriteBytes(base + ".bin", r.data.data(), r.data.size())) ++failed;
      ++frames;
      char line[256];
      // The row carries the same sequence number and kind as the .bin file's name, which is how a
      // reader joins the two.
      snprintf(line, sizeof line, "%" PRIu64 "\t%s\t0x%06x\t%u\t%" PRIu64 "\t%u\t%u\t0x%02x\t%u\t%" PRIu64 "\n", r.seq,
               KindName(r.kind), r.frame.source, r.frame.size, r.frame.seconds, r.frame.milliseconds,
               r.frame.frameType, r.frame.flags, r.frame.mediaCode, r.frame.extraLength);
      index += line;
    } else if (r.kind == kRecordLog) {
      log += std::to_string(r.seq) + "\t" + std::to_string(r.level) + "\t" + r.text + "\n";
    }
  }
  std::string health =
      "host\taddress\tkind\tat close\tpackets\tlost\tduplicates\tframes\tdropped\tjitter ms\treconnects\tlast "
      "error\tlines\n";
  for (const auto& entry : host.StreamHealth()) {
    const HostStreamHealth& h = entry.second;
    char line[256];
    snprintf(line, sizeof line,
             "%s\t0x%06x\t%s\t%d\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%.1f\t%" PRIu64 "\t",
             h.host.c_str(), h.address, h.kind.c_str(), h.atClose ? 1 : 0, h.packets, h.lost, h.duplicates, h.frames,
             h.dropped, h.jitterMs, h.reconnects);
    // The last error is appended as a string, outside the fixed buffer, so a long message is not
    // cut.
    health += line + h.lastError + "\t" + std::to_string(h.lines) + "\n";
  }
  if (!WriteBytes(dir + "/log.tsv", log.data(), log.size())) ++failed;
  if (!WriteBytes(dir + "/frames.tsv", index.data(), index.size())) ++failed;
  if (!WriteBytes(dir + "/health.tsv", health.data(), health.size())) ++failed;
  printf("dump: %zu documents and %zu frames written to %s, one file each, with the log in log.tsv, the "
         "frame records in frames.tsv and the latest health line of each stream in health.tsv\n",
         documents, frames, dir.c_str());
  if (failed != 0) fprintf(stderr, "refhost: %zu dump files could not be written (see above)\n", failed);
  // A false here makes main exit with 2, unless protocol violations already make it 1.
  return failed == 0;
}

// The host's own restarts: a configuration sent after the first (the
// --when-identified one) that reopens a camera's streams, so that the
// warning and the reconnect it causes are not read as the camera's fault.
struct HostRestart {
  double atSeconds = 0;     // since the module was opened
  size_t logsBefore = 0;    // log lines received before it was sent
  std::string address;      // the camera's, from the device list
  bool seenClose = false;   // its stream closed after it (the restart)
};
// Filled by main's loop just before the later document is sent. Summary then goes through the log
// and sets seenClose by way of IsHostRestartClose, and Cameras reads that flag, so Summary has to
// run before Cameras.
std::map<int, HostRestart> g_hostRestarts;  // by device number

// The device numbers a configuration document names.
std::vector<int> DeviceNumbers(const std::string& document) {
  // A device whose Number is missing or not an integer is left out. A document with no root or no
  // Devices element gives an empty list, and then no restart is recorded for it.
  std::vector<int> numbers;
  TiXmlDocument doc;
  doc.Parse(document.c_str());
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* devices = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
  for (const TiXmlElement* d = devices != nullptr ? devices->FirstChildElement("Device") : nullptr; d != nullptr;
       d = d->NextSiblingElement("Device")) {
    int number = 0;
    if (d->QueryIntAttribute("Number", &number) == TIXML_SUCCESS) numbers.push_back(number);
  }
  return numbers;
}

// A report document in one line: each leaf with its device, what it says
// and its time.
std::string ReportLine(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* devices = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
  std::string line;
  for (const TiXmlElement* d = devices != nullptr ? devices->FirstChildElement("Device") : nullptr; d != nullptr;
       d = d->NextSiblingElement("Device")) {
    const char* number = d->Attribute("Number");
    for (const TiXmlElement* branch = d->FirstChildElement(); branch != nullptr; branch = branch->NextSiblingElement()) {
      const TiXmlElement* leaf = branch->FirstChildElement();
      // Most branches hold their leaf directly, but under Codec the leaf sits one level lower.
      // With Codec, Encoder and a Channel that has Number 1 and Connected 1, device 3 reads
      // "device 3 Codec Channel 1 Connected=1".
      if (leaf != nullptr && leaf->FirstChildElement() != nullptr) leaf = leaf->FirstChildElement();  // Codec/Encoder
      if (leaf == nullptr) continue;
      std::string what = std::string(branch->Value()) + " " + leaf->Value();
      const char* index = leaf->Attribute("Number");
      if (index != nullptr) what += std::string(" ") + index;
      for (const char* key : {"Motion", "Alarm", "Connected"}) {
        const char* value = leaf->Attribute(key);
        if (value != nullptr) what += std::string(" ") + key + "=" + value;
      }
      int seconds = 0, ms = 0;
      // A missing or zero Time means that no time is printed. Time counts seconds and is shown in
      // UTC whatever zone the machine is in: 3661 with Milliseconds 5 reads " at 01:01:01.005
      // UTC". ms stays 0 when its attribute is absent.
      if (leaf->QueryIntAttribute("Time", &seconds) == TIXML_SUCCESS && seconds > 0) {
        leaf->QueryIntAttribute("Milliseconds", &ms);
        time_t t = seconds;
        struct tm parts;
        gmtime_r(&t, &parts);
        char when[48];
        snprintf(when, sizeof when, " at %02d:%02d:%02d.%03d UTC", parts.tm_hour, parts.tm_min, parts.tm_sec, ms % 1000);
        what += when;
      }
      if (!line.empty()) line += "; ";
      line += std::string("device ") + (number != nullptr ? number : "?") + " " + what;
    }
  }
  return line.empty() ? "(a report with no device leaf)" : line;
}

// Whether log line `index` (counted from the first line received) of the
// camera at address is the stream close that the host's own restart
// caused: the first "RTSPSocket closed" of that camera after it was sent.
bool IsHostRestartClose(size_t index, const std::string& text) {
  // A match is used up: seenClose is set, so a later close of the same camera is again shown as an
  // ordinary warning. Lines must therefore be passed in the order they arrived, and each only
  // once.
  for (auto& entry : g_hostRestarts) {
    HostRestart& r = entry.second;
    // Lines received before the document was sent cannot be its effect. With logsBefore 120, index
    // 119 is passed over and index 120 is the earliest that can match. An entry without an address
    // has nothing to compare with.
    if (r.seenClose || r.address.empty() || index < r.logsBefore) continue;
    if (text == r.address + " RTSPSocket closed") {
      r.seenClose = true;
      return true;
    }
  }
  return false;
}

// The announcement in one line: each module's name, version and ID.
std::string AnnouncementLine(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* modules = root != nullptr ? root->FirstChildElement("Modules") : nullptr;
  // A module with Name A, Version 1.2 and ID 7 reads "A version 1.2, ID 7", and several modules
  // are joined by semicolons. Attributes that are absent are skipped, except the name, which gets
  // a placeholder.
  std::string line;
  for (const TiXmlElement* m = modules != nullptr ? modules->FirstChildElement("Module") : nullptr; m != nullptr;
       m = m->NextSiblingElement("Module")) {
    if (!line.empty()) line += "; ";
    const char* name = m->Attribute("Name");
    const char* version = m->Attribute("Version");
    const char* id = m->Attribute("ID");
    line += name != nullptr ? name : "(no name)";
    if (version != nullptr) line += std::string(" version ") + version;
    if (id != nullptr) line += std::string(", ID ") + id;
  }
  return line.empty() ? "(no module in it)" : line;
}

// The summary. By default what a user reads first: one line for the
// announcement, the log's warnings and worse, one line per report; with
// full (--echo, --dump) every log line and every document whole as well.
void Summary(const ReferenceHost& host, bool full) {
  const LoadInfo info = host.LoadRecord();
  printf("== module %s\n", host.ModulePath().c_str());
  printf("LoadInfo: id 0x%08" PRIx64 ", values 0x%08" PRIx64 " 0x%08" PRIx64 ", interface 0x%08" PRIx64
         ", ptz mode %" PRIu64 ", bytes 98..99 0x%04x\n",
         info.id, info.loadValue1, info.loadValue2, info.interface, info.ptzMode, info.flags);

  if (full) {
    printf("\n== module announcement\n%s", host.Announcement().empty() ? "(none)\n"
                                                                        : Indented(host.Announcement()).c_str());
  } else {
    printf("module announcement: %s\n",
           host.Announcement().empty() ? "(none)" : AnnouncementLine(host.Announcement()).c_str());
  }

  const auto logs = host.Logs();
  // The counts are read by position, in the order that LevelIndex defines: trace, notice, warning,
  // error, critical, then any other value. A change to that order must be made here as well.
  const std::vector<size_t> counts = host.LogCounts();
  size_t total = 0;
  for (size_t n : counts) total += n;
  printf("\n== log: %zu lines (trace %zu, notice %zu, warning %zu, error %zu, critical %zu", total, counts[0],
         counts[1], counts[2], counts[3], counts[4]);
  if (counts[5] != 0) printf(", other %zu", counts[5]);
  printf(")");
  // Indices count from the first line received; lines dropped by the
  // bound come before those kept.
  const size_t first = total - logs.size();
  if (full) {
    printf("\n");
    if (first != 0) printf("  (the first %zu lines are not kept; the dump has none of them either)\n", first);
  } else {
    printf(", warnings and worse (every line: --echo, or log.tsv with --dump):\n");
  }
  size_t shown = 0;
  for (size_t i = 0; i < logs.size(); ++i) {
    const HostLogLine& line = logs[i];
    // The call does more than choose the remark: it marks the restart as seen, which Cameras
    // relies on later. The level test comes first so that only a warning can use up the match.
    const bool restart = line.level == kLogWarning && IsHostRestartClose(first + i, line.text);
    if (!full && line.level < kLogWarning) continue;
    ++shown;
    printf("  %-8s %s%s\n", LevelName(line.level), line.text.c_str(),
           restart ? "   <- the restart the host asked for (--when-identified), not a fault" : "");
  }
  if (!full && shown == 0) printf("  (none)\n");

  const auto health = host.StreamHealth();
  if (full) {
    printf("\n== stream health: %zu streams, the latest line of each\n", health.size());
    for (const auto& entry : health)
      printf("  %s (%" PRIu64 " line%s)\n", entry.second.line.c_str(), entry.second.lines,
             entry.second.lines == 1 ? "" : "s");
    printf("\n== device list (sent %zu times), the last one\n%s", host.DeviceListCount(),
           host.LastDeviceList().empty() ? "(none)\n" : Indented(host.LastDeviceList()).c_str());
  } else {
    printf("\n== device list: sent %zu times (its cameras below; whole with --echo or --dump)\n",
           host.DeviceListCount());
  }

  const auto stats = host.FrameStats();
  printf("\n== frames: %zu addresses\n", stats.size());
  for (const auto& entry : stats) {
    const HostFrameStats& s = entry.second;
    double span = StreamSeconds(s);
    // N frames enclose N-1 intervals, hence the minus one, and a zero span gives 0 rather than a
    // division by zero. The bit rate takes all bytes: 500000 bytes over 4 s are 1000 kbit/s.
    double rate = span > 0 ? (s.frames - 1) / span : 0;
    double kbits = span > 0 ? s.bytes * 8 / span / 1000 : 0;
    printf("  0x%06x %s: %" PRIu64 " frames (I %" PRIu64 ", P %" PRIu64 ", B %" PRIu64 "), %" PRIu64
           " bytes, %.1f frames/s, %.0f kbit/s, media code %u, flags seen 0x%02x\n",
           entry.first, KindName(s.kind), s.frames, s.byFrameType[1], s.byFrameType[2], s.byFrameType[3], s.bytes,
           rate, kbits, s.lastMediaCode, s.flagsSeen);
  }

  std::vector<int64_t> lags = host.FrameLagsUs();
  // lagAt picks by position, so the values must be sorted first.
  std::sort(lags.begin(), lags.end());
  auto lagAt = [&lags](double p) {
    // Takes the nearest rank and turns microseconds into milliseconds. With 200 lags, p 0.99 gives
    // 0.99 * 199 + 0.5 = 197.51, so index 197. The empty case is tested first because size() - 1
    // would wrap around, and min keeps rounding from going past the last element.
    return lags.empty() ? 0.0 : lags[std::min(lags.size() - 1, static_cast<size_t>(p * (lags.size() - 1) + 0.5))] / 1000.0;
  };
  printf("\n== frame lag (frame time to host callback): p50 %.1f ms p99 %.1f ms max %.1f ms over %zu video frames, "
         "%" PRIu64 " held for a first sender report\n",
         lagAt(0.5), lagAt(0.99), lagAt(1.0), lags.size(), host.HeldFrames());

  const auto reports = host.Documents(kRecordReport);
  // This counts every report received while reports holds only those kept, so the difference is
  // the number that the keepLast bound dropped from the front.
  const size_t reportCount = host.ReportCount();
  printf("\n== reports: %zu%s\n", reportCount, full ? "" : ", one line each");
  if (reportCount > reports.size()) printf("  (the first %zu are not kept)\n", reportCount - reports.size());
  for (const std::string& report : reports) {
    if (full)
      printf("%s", Indented(report).c_str());
    else
      printf("  %s\n", ReportLine(report).c_str());
  }

  printf("\n== buffers: %zu taken, %zu released", host.Lent(), host.Releases());
  if (host.StillQueuedAtUnload() != 0)
    printf(", %zu still queued at Unload (deleted unhandled: the host's to reclaim)", host.StillQueuedAtUnload());
  printf("\n");
  const auto violations = host.Violations();
  printf("\n== protocol violations: %zu\n", violations.size());
  for (const std::string& v : violations) printf("  %s\n", v.c_str());

  struct rusage usage;
  // On Linux ru_maxrss is in KiB and is the highest value of the whole process so far, so it also
  // covers what this summary itself has used.
  if (getrusage(RUSAGE_SELF, &usage) == 0)
    printf("\nrefhost peak resident memory: %ld KiB (the module and the host together)\n", usage.ru_maxrss);
}

using refhost_xml::Child;
using refhost_xml::IntAttr;
using refhost_xml::TextAttr;

// These are the values of the device list's Standard attribute, not the media codes in frame
// records, where WriteSnapshots takes 8 for JPEG. A missing attribute is passed as -1 and shows as
// "?".
const char* StandardName(int standard) {
  switch (standard) {
    case 0: return "JPEG";
    case 4: return "MPEG-4";
    case 5: return "H.264";
    default: return "?";
  }
}

// Every configured camera is identified: each device of the last list that
// has an address shows the name its camera gave.
bool AllIdentified(const ReferenceHost& host) {
  TiXmlDocument doc;
  doc.Parse(host.LastDeviceList().c_str());
  const TiXmlElement* devices = Child(doc.FirstChildElement("Nexo"), "Devices");
  bool any = false;
  for (const TiXmlElement* d = Child(devices, "Device"); d != nullptr; d = d->NextSiblingElement("Device")) {
    // An entry without an address is no configured camera, so its missing name must not hold the
    // others back.
    if (TextAttr(d, "ipAddress").empty()) continue;
    if (TextAttr(d, "Name").empty()) return false;
    any = true;
  }
  // False when there is no device list yet or no device in it has an address. Without this, main
  // would send the --when-identified document on its first pass, before any camera had been named.
  return any;
}

struct DeviceReports {
  size_t motionOn = 0, motionOff = 0, sensorOn = 0, sensorOff = 0, connected = 0, lost = 0;
};

// Motion, sensor and stream reports per device number.
std::map<int, DeviceReports> CountReports(const ReferenceHost& host) {
  std::map<int, DeviceReports> out;
  // Only the reports the host still holds are counted; without --dump that is the latest ones up
  // to kKeepLast, so on a long run these totals can be smaller than the number of reports
  // received.
  for (const std::string& text : host.Documents(kRecordReport)) {
    TiXmlDocument doc;
    doc.Parse(text.c_str());
    const TiXmlElement* devices = Child(doc.FirstChildElement("Nexo"), "Devices");
    for (const TiXmlElement* d = Child(devices, "Device"); d != nullptr; d = d->NextSiblingElement("Device")) {
      // Devices without a readable number share the entry -1.
      DeviceReports& r = out[IntAttr(d, "Number", -1)];
      // A value of 1 counts as on and anything else, a missing attribute included, as off. The
      // trigger and channel loops below follow the same rule with Alarm and Connected.
      for (const TiXmlElement* i = Child(Child(d, "Video"), "Input"); i != nullptr; i = i->NextSiblingElement("Input"))
        (IntAttr(i, "Motion", -1) == 1 ? r.motionOn : r.motionOff) += 1;
      for (const TiXmlElement* i = Child(Child(d, "Trigger"), "Input"); i != nullptr;
           i = i->NextSiblingElement("Input"))
        (IntAttr(i, "Alarm", -1) == 1 ? r.sensorOn : r.sensorOff) += 1;
      for (const TiXmlElement* c = Child(Child(Child(d, "Codec"), "Encoder"), "Channel"); c != nullptr;
           c = c->NextSiblingElement("Channel"))
        (IntAttr(c, "Connected", -1) == 1 ? r.connected : r.lost) += 1;
    }
  }
  return out;
}

// A snapshot: the last picture's file, and for MPEG-4 or H.264 the picture
// FFmpeg decoded from it.
struct Snapshot {
  // decoded stays empty when there is no PNG, as for a JPEG stream, which needs none; error then
  // holds the decoder's reason if it gave one. Cameras prints whichever of the two is filled.
  std::string path, decoded, error;
  int64_t timeMs = 0;  // the frame's capture time
};

// Splits the value into whole seconds for the calendar and a remainder for the fraction: 61005
// gives "1970-01-01 00:01:01.005 UTC".
std::string FrameTime(int64_t unixMs) {
  time_t seconds = static_cast<time_t>(unixMs / 1000);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", parts.tm_year + 1900, parts.tm_mon + 1,
           parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(unixMs % 1000));
  return text;
}

// The last picture of each video stream, as a file a viewer or FFmpeg takes;
// an MPEG-4 or H.264 stream's frames from its last key frame on, and the
// last picture FFmpeg decodes from them as PNG.
std::map<uint32_t, Snapshot> WriteSnapshots(const ReferenceHost& host, const std::string& dir) {
  std::map<uint32_t, Snapshot> written;
  if (!MakeDirs(dir)) {
    fprintf(stderr, "refhost: cannot create %s: %s\n", dir.c_str(), strerror(errno));
    return written;
  }
  for (const auto& entry : host.FrameStats()) {
    const HostFrameStats& s = entry.second;
    // lastRun is filled for --snapshots, through the keepLastPictures option that main sets before
    // the host is built. Audio and streams with no kept picture are passed over.
    if (s.kind != kRecordVideo || s.lastRun.empty()) continue;
    const bool jpeg = s.lastMediaCode == 8;
    const char* suffix = jpeg ? "jpg" : s.lastMediaCode == 32 ? "m4v" : "h264";
    char name[64];
    snprintf(name, sizeof name, "/%06x-last", entry.first);
    std::string bytes;
    // Each JPEG frame is a whole picture, so the last one is enough. In the other formats a
    // picture may build on those before it, so the frames are joined in order from the key frame
    // on; the last alone could not be decoded.
    if (jpeg) {
      bytes.assign(s.lastRun.back().begin(), s.lastRun.back().end());
    } else {
      for (const auto& frame : s.lastRun) bytes.append(frame.begin(), frame.end());
    }
    Snapshot snap;
    snap.path = dir + name + "." + suffix;
    snap.timeMs = s.lastTimeMs;
    // A stream whose file could not be written gets no entry, so Cameras does not point the user
    // to a picture that is not there. The other streams are still tried.
    if (!WriteBytes(snap.path, bytes.data(), bytes.size())) continue;
    if (!jpeg) {
      std::string png;
      // The PNG is written only if the decoding worked, and decoded is set only if the writing did
      // too, so a filled path means a complete file.
      if (DecodeLastPicture("ffmpeg", dir + name, suffix, bytes, &png, &snap.error) &&
          WriteBytes(dir + name + ".png", png.data(), png.size()))
        snap.decoded = dir + name + ".png";
      unlink((dir + name + ".log").c_str());
    }
    written[entry.first] = snap;
  }
  return written;
}

// restart is null unless the close that the host caused was found in the log, so the remark about
// the extra reconnect appears only for a camera that was really reopened.
void StreamHealthLine(const HostStreamHealth& h, const HostRestart* restart) {
  printf("      health%s: packets %" PRIu64 ", lost %" PRIu64 ", duplicates %" PRIu64 "; frames %" PRIu64
         ", dropped %" PRIu64 "; jitter %.1f ms; reconnects %" PRIu64 "%s; last error: %s\n",
         h.atClose ? " at close" : "", h.packets, h.lost, h.duplicates, h.frames, h.dropped, h.jitterMs, h.reconnects,
         restart != nullptr && h.reconnects != 0 ? " (1 the host asked for)" : "", h.lastError.c_str());
}

// What a user looks for first: each camera as identified, its streams with
// their rates, its motion and sensor reports, and where its last picture is.
void Cameras(const ReferenceHost& host, const std::map<uint32_t, Snapshot>& snapshots) {
  TiXmlDocument doc;
  doc.Parse(host.LastDeviceList().c_str());
  const TiXmlElement* devices = Child(doc.FirstChildElement("Nexo"), "Devices");
  const auto stats = host.FrameStats();
  const auto reports = CountReports(host);
  const auto health = host.StreamHealth();
  printf("\n== cameras\n");
  bool any = false;
  for (const TiXmlElement* d = Child(devices, "Device"); d != nullptr; d = d->NextSiblingElement("Device")) {
    any = true;
    const int number = IntAttr(d, "Number", -1);
    const std::string name = TextAttr(d, "Name");
    printf("  device %d at %s: ", number, TextAttr(d, "ipAddress").c_str());
    if (name.empty()) {
      printf("not identified (see the log)\n");
    } else {
      printf("%s, firmware %s, serial %s\n", name.c_str(), TextAttr(d, "Firmware").c_str(),
             TextAttr(d, "Serial").c_str());
    }
    const TiXmlElement* channel = Child(Child(Child(d, "Codec"), "Encoder"), "Channel");
    const TiXmlElement* audio = Child(Child(Child(d, "Codec"), "Encoder"), "AudioChannel");
    const TiXmlElement* trigger = Child(d, "Trigger");
    printf("    %d video input(s)", IntAttr(Child(d, "Video"), "Inputs", 0));
    if (channel != nullptr)
      printf(": %s %dx%d at %d frames/s, quality %d", StandardName(IntAttr(channel, "Standard", -1)),
             IntAttr(channel, "Width", -1), IntAttr(channel, "Height", -1), IntAttr(channel, "Framerate", -1),
             IntAttr(channel, "Quality", -1));
    printf("; %d sensor input(s), %d alarm output(s); audio %s\n", IntAttr(trigger, "Inputs", 0),
           IntAttr(trigger, "Outputs", 0), IntAttr(audio, "Enabled", 0) == 1 ? "on" : "off");
    auto asked = g_hostRestarts.find(number);
    // A restart counts only once its close was seen in the log. A later document that changed
    // settings without reopening the streams thus adds no remark.
    const HostRestart* restart =
        asked != g_hostRestarts.end() && asked->second.seenClose ? &asked->second : nullptr;
    if (restart != nullptr)
      printf("    restart the host asked for: the --when-identified configuration at %.1f s reopened this camera's "
             "streams (its \"RTSPSocket closed\" warning and one reconnect below are that, not a fault)\n",
             restart->atSeconds);
    for (const auto& entry : stats) {
      // The second-lowest byte of a stream address is the device number: 0x000302 shifted by 8 and
      // masked gives 3. A device with no number has -1, which becomes 0xFFFFFFFF and matches no
      // stream.
      if (((entry.first >> 8) & 0xFF) != static_cast<uint32_t>(number)) continue;
      const HostFrameStats& s = entry.second;
      double span = StreamSeconds(s);
      double rate = span > 0 ? (s.frames - 1) / span : 0;
      printf("    %s 0x%06x: %" PRIu64 " frames, %.1f frames/s, %.0f kbit/s", KindName(s.kind), entry.first, s.frames,
             rate, span > 0 ? s.bytes * 8 / span / 1000 : 0.0);
      // flagsSeen gathers the flags of the stream's frames, so bit 0x80 tells that motion was
      // marked at some time, not that it was at the end.
      if (s.kind == kRecordVideo) printf(", %" PRIu64 " key frames, motion flag %s", s.byFrameType[1],
                                         (s.flagsSeen & 0x80) != 0 ? "seen" : "not seen");
      printf("\n");
      auto snap = snapshots.find(entry.first);
      if (snap != snapshots.end()) {
        const std::string who = (name.empty() ? "device " + std::to_string(number) : name) + " at " +
                                TextAttr(d, "ipAddress");
        printf("      last picture: %s (%s, frame of %s)\n", snap->second.path.c_str(), who.c_str(),
               FrameTime(snap->second.timeMs).c_str());
        if (!snap->second.decoded.empty())
          printf("      decoded by FFmpeg: %s\n", snap->second.decoded.c_str());
        else if (!snap->second.error.empty())
          printf("      not decoded: %s\n", snap->second.error.c_str());
      }
      for (const auto& h : health)
        if (h.second.address == entry.first) StreamHealthLine(h.second, restart);
    }
    // Streams that told their health without a frame reaching the host.
    for (const auto& h : health) {
      // Takes this device's streams that have health lines but no frame statistics; those with
      // statistics were printed in the loop above, and without the second test they would appear
      // twice.
      if (((h.second.address >> 8) & 0xFF) != static_cast<uint32_t>(number) || stats.count(h.second.address) != 0)
        continue;
      printf("    %s 0x%06x: no frames\n", h.second.kind.c_str(), h.second.address);
      StreamHealthLine(h.second, restart);
    }
    auto r = reports.find(number);
    if (r != reports.end())
      printf("    reports: stream connected %zu, lost %zu; motion on %zu, off %zu; sensor on %zu, off %zu\n",
             r->second.connected, r->second.lost, r->second.motionOn, r->second.motionOff, r->second.sensorOn,
             r->second.sensorOff);
  }
  if (!any) printf("  (no device list)\n");
}

// Opens count descriptors (on /dev/null) and returns them, raising the soft
// descriptor limit as far as needed and allowed; false when they cannot all
// be opened.
bool HoldDescriptors(long count, std::vector<int>* held) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Room for the held ones and for what the module opens after them.
    rlim_t wanted = static_cast<rlim_t>(count) + 4096;
    // The soft limit is only ever raised, and no further than the hard limit. For 2000 held
    // descriptors 6096 are wanted; with a soft limit of 1024 and a hard one of 4096 it becomes
    // 4096. If that is still too low for the held ones, an open below fails and says so.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  for (long i = 0; i < count; ++i) {
    // The system hands out the lowest free number, so filling the numbers from below pushes
    // whatever is opened later above them. The descriptors must stay open for as long as the
    // module runs; main closes them after the reports.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "refhost: --hold-fds: descriptor %ld of %ld: %s\n", i + 1, count, strerror(errno));
      return false;
    }
    held->push_back(fd);
  }
  if (!held->empty())
    printf("refhost: holding %zu descriptors, %d..%d\n", held->size(), held->front(), held->back());
  return true;
}

// Removes a folder this run made, with what is in it.
void RemoveTree(const std::string& dir) {
  // FTW_DEPTH visits a folder's contents before the folder itself, since remove takes only an
  // empty one. FTW_PHYS deletes a symbolic link rather than following it, so nothing outside the
  // folder is touched. A remove that fails ends the walk, because its non-zero result is passed
  // on.
  nftw(dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
       FTW_DEPTH | FTW_PHYS);
}

// Wall-clock time, which can be shifted while the program runs. It only stamps events for the live
// page; the length of the run is measured with the steady clock.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string module, config, dump, workdir, laterConfig, snapshots, serve, frameLog;
  double seconds = 5;
  bool secondsGiven = false;
  long holdFds = 0;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read it as an
    // option. When nothing follows it returns false, which ends the run as a bad argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string text;
    bool ok = true;
    if (arg == "--module") {
      ok = value(module);
    } else if (arg == "--config") {
      ok = value(config);
    } else if (arg == "--when-identified") {
      ok = value(laterConfig);
    } else if (arg == "--snapshots") {
      ok = value(snapshots);
    } else if (arg == "--dump") {
      ok = value(dump);
    } else if (arg == "--frame-log") {
      ok = value(frameLog);
    } else if (arg == "--workdir") {
      ok = value(workdir);
    } else if (arg == "--serve") {
      ok = value(serve);
    } else if (arg == "--seconds") {
      ok = value(text);
      char* end = nullptr;
      if (ok) seconds = strtod(text.c_str(), &end);
      // The comparison with the start refuses text without a number, the test for the final zero
      // byte refuses trailing text such as "5s", and the range test also refuses a NaN, for which
      // both comparisons are false.
      ok = ok && end != text.c_str() && *end == '\0' && seconds >= 0 && seconds <= 86400;
      secondsGiven = true;
    } else if (arg == "--hold-fds") {
      ok = value(text);
      char* end = nullptr;
      if (ok) holdFds = strtol(text.c_str(), &end, 10);
      // A number too large for long comes back from strtol as the largest long, which the upper
      // bound refuses.
      ok = ok && end != text.c_str() && *end == '\0' && holdFds >= 0 && holdFds <= kMaxHeldFds;
    } else if (arg == "--echo") {
      echo = true;
    } else if (arg == "--show-secrets") {
      g_showSecrets = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "refhost: bad argument %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  if (module.empty()) {
    Usage();
    return 2;
  }
  std::string serveHost;
  int servePort = 0;
  // A page is for watching: without --seconds it stays until interrupted
  // (a day at most).
  if (!serve.empty() && !secondsGiven) seconds = 86400;
  if (!serve.empty()) {
    std::string why;
    if (!ParseServeAddress(serve, &serveHost, &servePort, &why)) {
      fprintf(stderr, "refhost: bad --serve %s: %s\n", serve.c_str(), why.c_str());
      return 2;
    }
  }
  // Done before the chdir below. The two configuration paths need no such treatment, because their
  // files are read while the process is still in its starting directory.
  module = Absolute(module);
  dump = Absolute(dump);
  snapshots = Absolute(snapshots);
  frameLog = Absolute(frameLog);
  std::string document, why;
  if (!config.empty() && !ReadConfig(config, document, &why)) {
    fprintf(stderr, "refhost: cannot use --config %s: %s\n", config.c_str(), why.c_str());
    return 2;
  }
  std::string laterDocument;
  if (!laterConfig.empty() && !ReadConfig(laterConfig, laterDocument, &why)) {
    fprintf(stderr, "refhost: cannot use --when-identified %s: %s\n", laterConfig.c_str(), why.c_str());
    return 2;
  }
  // The plug-in keeps its settings file (with the cameras' logins) in the
  // working directory and reads it back at the next start: by default a
  // fresh folder of this run's own, so that a run never picks up another's
  // cameras, removed at the end.
  std::string tempdir;
  if (workdir.empty()) {
    char pattern[] = "/tmp/refhost.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      fprintf(stderr, "refhost: cannot create a working directory in /tmp: %s\n", strerror(errno));
      return 2;
    }
    // A non-empty tempdir marks the folder as made by this run and so as one to delete at the end.
    // With --workdir it stays empty and the user's folder is kept.
    tempdir = workdir = pattern;
  }
  workdir = Absolute(workdir);
  if (!MakeDirs(workdir) || chdir(workdir.c_str()) != 0) {
    fprintf(stderr, "refhost: cannot work in %s: %s\n", workdir.c_str(), strerror(errno));
    return 2;
  }
  printf("refhost: working directory %s (the plug-in's settings file CorvanePI.xml%s)\n", workdir.c_str(),
         tempdir.empty() ? "" : "; removed at the end, --workdir DIR keeps one");
  // When stdout goes to a file or a pipe it is buffered in blocks; flushing puts this line ahead
  // of whatever follows, including messages on stderr.
  fflush(stdout);

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::vector<int> held;
  // Must come before the live server and the module open anything, or their descriptors would take
  // the low numbers this is meant to occupy.
  if (!HoldDescriptors(holdFds, &held)) return 2;

  // The order of declaration matters: locals are destroyed in reverse, so the host goes first,
  // then the server, and live, to which both hold a plain pointer, goes last.
  std::unique_ptr<LiveState> live;
  std::unique_ptr<LiveServer> server;
  if (!serve.empty()) {
    LiveState::Config liveConfig;
    liveConfig.scratchDir = workdir;
    live.reset(new LiveState(liveConfig));
    live->SetRun(module, workdir, WallMs());
    server.reset(new LiveServer(live.get(), WallMs));
    if (!server->Start(serveHost, servePort, &why)) {
      fprintf(stderr, "refhost: --serve: %s\n", why.c_str());
      if (!tempdir.empty()) RemoveTree(tempdir);
      return 2;
    }
    printf("refhost: live view at %s (the page; %sstate.json for scripts)%s\n", server->Url().c_str(),
           server->Url().c_str(),
           serveHost.compare(0, 4, "127.") == 0 || serveHost == "localhost"
               ? ""
               : "; not a loopback address: anyone who reaches it sees the cameras, their pictures and the log");
    fflush(stdout);
    live->StartDecoder();
  }

  ReferenceHost::Options options;
  // Frames and other records are kept in memory only for a dump, because Dump reads them back
  // after the module has been closed. Without one the host keeps statistics and the latest lines
  // and documents.
  options.keepFrameData = !dump.empty();
  options.keepFrameRecords = !dump.empty();
  options.keepOtherRecords = !dump.empty();  // only the dump reads them
  options.echoLogs = echo;
  options.keepLastPictures = !snapshots.empty();
  options.keepFrameArrivals = !frameLog.empty();
  // A run that dumps keeps everything for the dump; any other keeps the
  // last lines and documents, so that memory stays bounded however long
  // it runs.
  if (dump.empty()) options.keepLast = kKeepLast;
  if (live) {
    LiveState* state = live.get();
    // The live page is fed record by record through this callback, so it does not depend on what
    // the options above let the host keep. The plain pointer is valid because live outlives the
    // host.
    options.observer = [state](const HostReceived& r, const uint8_t* payload) {
      state->OnRecord(r, payload, WallMs());
    };
  }
  ReferenceHost host(module, options);
  if (!host.Load()) {
    // Nothing ran: the reason (printed as the host recorded it) is all
    // there is to show.
    fprintf(stderr, "refhost: the module could not be loaded\n");
    if (server) server->Stop();
    if (!tempdir.empty()) RemoveTree(tempdir);
    return 2;
  }
  // The run's length and the restart times count from here, on a clock that does not jump when the
  // system time is set.
  const auto opened = std::chrono::steady_clock::now();
  host.Open();
  host.StartRead();
  if (!document.empty() && !host.Ioctl(document))
    fprintf(stderr, "refhost: the module did not take the configuration document\n");

  auto end = opened + std::chrono::duration<double>(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (live) live->SetViolations(host.Violations().size());
    // A non-empty laterDocument means that it is still to be sent. It is cleared after the one
    // attempt, whether or not the module took it, so the document is never sent twice.
    if (!laterDocument.empty() && AllIdentified(host)) {
      // The cameras it names: a stream it restarts is the host's doing.
      TiXmlDocument list;
      list.Parse(host.LastDeviceList().c_str());
      // The counts and the restart entries are taken before the Ioctl. Log lines caused by the
      // document then have an index of at least logsBefore, even if they arrive while the call is
      // still running.
      const std::vector<size_t> counts = host.LogCounts();
      for (int number : DeviceNumbers(laterDocument)) {
        HostRestart& r = g_hostRestarts[number];
        r.atSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        for (size_t n : counts) r.logsBefore += n;
        const TiXmlElement* devices = Child(list.RootElement(), "Devices");
        // The address comes from the module's own device list, because IsHostRestartClose compares
        // it with the start of a log line.
        for (const TiXmlElement* d = Child(devices, "Device"); d != nullptr; d = d->NextSiblingElement("Device"))
          if (IntAttr(d, "Number", -1) == number) r.address = TextAttr(d, "ipAddress");
        if (live) live->OnHostRestart(number, WallMs());
      }
      if (!host.Ioctl(laterDocument))
        fprintf(stderr, "refhost: the module did not take the --when-identified document\n");
      laterDocument.clear();
    }
  }
  if (!laterDocument.empty()) fprintf(stderr, "refhost: not every camera was identified; --when-identified not sent\n");

  host.Close();
  // The thread that reads must have ended before Unload and CloseLibrary take the module away, or
  // it would go on running in code that is no longer there.
  host.JoinRead();
  if (server) server->Stop();
  if (live) live->Stop();
  host.Unload();
  host.CloseLibrary();

  const bool full = echo || !dump.empty();
  // Summary comes first because it marks the restarts that Cameras mentions, and the snapshots are
  // written in between so that Cameras can print their paths.
  Summary(host, full);
  std::map<uint32_t, Snapshot> written;
  if (!snapshots.empty()) written = WriteSnapshots(host, snapshots);
  Cameras(host, written);
  // True also when no dump was asked for. The frame log can only turn it to false, so a success
  // there does not cover up a dump that failed.
  bool dumped = dump.empty() || Dump(host, dump);
  if (!frameLog.empty() && !WriteFrameLog(host, frameLog)) dumped = false;
  for (int fd : held) close(fd);
  if (!tempdir.empty()) {
    // Steps out of the folder first, so that the process is not left with a deleted working
    // directory.
    if (chdir("/") != 0) perror("chdir");
    RemoveTree(tempdir);
  }
  // A broken protocol outranks a dump or frame log that could not be written: with both, the exit
  // code is 1.
  if (!host.Violations().empty()) return 1;
  return dumped ? 0 : 2;
}
