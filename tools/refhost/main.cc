// refhost: loads the plug-in module as the recording server does, feeds it a
// configuration document, lets it run for a while and prints what it sent.
// Exits 1 when the module broke the host protocol, 2 when it could not run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/refhost/reference_host.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

void Usage() {
  fprintf(stderr,
          "usage: refhost --module PATH [--config FILE] [--seconds N] [--dump DIR] [--workdir DIR] [--echo]\n"
          "               [--show-secrets]\n"
          "  --module   the plug-in module to load (libCorvanePI.so)\n"
          "  --config   a configuration document to send through IOCTL after Open\n"
          "  --seconds  how long Read runs before Close (default 5)\n"
          "  --dump     write every document and frame received into DIR, one file each\n"
          "  --workdir  run in DIR, where the plug-in keeps its settings file CorvanePI.xml\n"
          "  --echo     print log lines as they arrive\n"
          "  --show-secrets  print password attributes of documents instead of (hidden)\n");
}

// Paths given on the command line stay valid after --workdir changes the
// working directory.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// The configuration document: a regular file with something in it. On
// failure *why says what is wrong with it.
bool ReadConfig(const std::string& path, std::string& out, std::string* why) {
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
  if (!S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? "it is a directory, not a file" : "it is not a regular file";
    close(fd);
    return false;
  }
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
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
  if (out.empty()) {
    *why = "the file is empty";
    return false;
  }
  return true;
}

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

bool g_showSecrets = false;

// Camera passwords travel in the device list; the printed summary does not
// repeat them unless asked to (the dump keeps the documents as received).
void HideSecrets(TiXmlElement* element) {
  for (; element != nullptr; element = element->NextSiblingElement()) {
    for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
      std::string name = a->Name();
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (name.find("password") != std::string::npos && a->ValueStr() != "") a->SetValue("(hidden)");
    }
    HideSecrets(element->FirstChildElement());
  }
}

std::string Indented(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  if (doc.Error()) return g_showSecrets ? text + "\n" : "(a document that does not parse)\n";
  if (!g_showSecrets) HideSecrets(doc.RootElement());
  TiXmlPrinter printer;
  printer.SetIndent("  ");
  doc.Accept(&printer);
  return printer.Str();
}

const char* LevelName(int level) {
  switch (level) {
    case kLogTrace: return "trace";
    case kLogNotice: return "notice";
    case kLogWarning: return "warning";
    case kLogError: return "error";
    case kLogCritical: return "critical";
    default: return "other";
  }
}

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
  int error = 0;
  if (fwrite(data, 1, size, f) != size) error = errno != 0 ? errno : EIO;
  if (fclose(f) != 0 && error == 0) error = errno;
  if (error != 0) fprintf(stderr, "refhost: cannot write %s: %s\n", path.c_str(), strerror(error));
  return error == 0;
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
  for (const HostReceived& r : host.Records()) {
    char name[96];
    snprintf(name, sizeof name, "%06" PRIu64 "-%s-%06" PRIx64, r.seq, KindName(r.kind), r.source & 0xFFFFFF);
    std::string base = dir + "/" + name;
    if (r.kind == kRecordConfig || r.kind == kRecordReport) {
      if (!WriteBytes(base + ".xml", r.text.data(), r.text.size())) ++failed;
      ++documents;
    } else if (r.kind == kRecordVideo || r.kind == kRecordAudio) {
      if (!WriteBytes(base + ".bin", r.data.data(), r.data.size())) ++failed;
      ++frames;
      char line[256];
      snprintf(line, sizeof line, "%" PRIu64 "\t%s\t0x%06x\t%u\t%" PRIu64 "\t%u\t%u\t0x%02x\t%u\t%" PRIu64 "\n", r.seq,
               KindName(r.kind), r.frame.source, r.frame.size, r.frame.seconds, r.frame.milliseconds,
               r.frame.frameType, r.frame.flags, r.frame.mediaCode, r.frame.extraLength);
      index += line;
    } else if (r.kind == kRecordLog) {
      log += std::to_string(r.seq) + "\t" + std::to_string(r.level) + "\t" + r.text + "\n";
    }
  }
  if (!WriteBytes(dir + "/log.tsv", log.data(), log.size())) ++failed;
  if (!WriteBytes(dir + "/frames.tsv", index.data(), index.size())) ++failed;
  printf("dump: %zu documents and %zu frames written to %s, one file each, with the log in log.tsv and the "
         "frame records in frames.tsv\n",
         documents, frames, dir.c_str());
  if (failed != 0) fprintf(stderr, "refhost: %zu dump files could not be written (see above)\n", failed);
  return failed == 0;
}

void Summary(const ReferenceHost& host) {
  const LoadInfo info = host.LoadRecord();
  printf("== module %s\n", host.ModulePath().c_str());
  printf("LoadInfo: id 0x%08" PRIx64 ", values 0x%08" PRIx64 " 0x%08" PRIx64 ", interface 0x%08" PRIx64
         ", ptz mode %" PRIu64 ", bytes 98..99 0x%04x\n",
         info.id, info.loadValue1, info.loadValue2, info.interface, info.ptzMode, info.flags);

  printf("\n== module announcement\n%s", host.Announcement().empty() ? "(none)\n"
                                                                      : Indented(host.Announcement()).c_str());

  const auto logs = host.Logs();
  size_t counts[5] = {0, 0, 0, 0, 0}, other = 0;
  for (const HostLogLine& line : logs) {
    switch (line.level) {
      case kLogTrace: ++counts[0]; break;
      case kLogNotice: ++counts[1]; break;
      case kLogWarning: ++counts[2]; break;
      case kLogError: ++counts[3]; break;
      case kLogCritical: ++counts[4]; break;
      default: ++other;
    }
  }
  printf("\n== log: %zu lines (trace %zu, notice %zu, warning %zu, error %zu, critical %zu", logs.size(), counts[0],
         counts[1], counts[2], counts[3], counts[4]);
  if (other != 0) printf(", other %zu", other);
  printf(")\n");
  for (const HostLogLine& line : logs) printf("  %-8s %s\n", LevelName(line.level), line.text.c_str());

  printf("\n== device list (sent %zu times), the last one\n%s", host.DeviceListCount(),
         host.LastDeviceList().empty() ? "(none)\n" : Indented(host.LastDeviceList()).c_str());

  const auto stats = host.FrameStats();
  printf("\n== frames: %zu addresses\n", stats.size());
  for (const auto& entry : stats) {
    const HostFrameStats& s = entry.second;
    double span = std::chrono::duration<double>(s.lastSeen - s.firstSeen).count();
    double rate = span > 0 ? (s.frames - 1) / span : 0;
    double kbits = span > 0 ? s.bytes * 8 / span / 1000 : 0;
    printf("  0x%06x %s: %" PRIu64 " frames (I %" PRIu64 ", P %" PRIu64 ", B %" PRIu64 "), %" PRIu64
           " bytes, %.1f frames/s, %.0f kbit/s, media code %u, flags seen 0x%02x\n",
           entry.first, KindName(s.kind), s.frames, s.byFrameType[1], s.byFrameType[2], s.byFrameType[3], s.bytes,
           rate, kbits, s.lastMediaCode, s.flagsSeen);
  }

  const auto reports = host.Documents(kRecordReport);
  printf("\n== reports: %zu\n", reports.size());
  for (const std::string& report : reports) printf("%s", Indented(report).c_str());

  printf("\n== buffers: %zu taken, %zu released", host.Lent(), host.Releases());
  if (host.StillQueuedAtUnload() != 0)
    printf(", %zu still queued at Unload (deleted unhandled: the host's to reclaim)", host.StillQueuedAtUnload());
  printf("\n");
  const auto violations = host.Violations();
  printf("\n== protocol violations: %zu\n", violations.size());
  for (const std::string& v : violations) printf("  %s\n", v.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string module, config, dump, workdir;
  double seconds = 5;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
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
    } else if (arg == "--dump") {
      ok = value(dump);
    } else if (arg == "--workdir") {
      ok = value(workdir);
    } else if (arg == "--seconds") {
      ok = value(text);
      char* end = nullptr;
      if (ok) seconds = strtod(text.c_str(), &end);
      ok = ok && end != text.c_str() && *end == '\0' && seconds >= 0 && seconds <= 86400;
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
  module = Absolute(module);
  dump = Absolute(dump);
  std::string document, why;
  if (!config.empty() && !ReadConfig(config, document, &why)) {
    fprintf(stderr, "refhost: cannot use --config %s: %s\n", config.c_str(), why.c_str());
    return 2;
  }
  if (!workdir.empty()) {
    if (!MakeDirs(workdir) || chdir(workdir.c_str()) != 0) {
      fprintf(stderr, "refhost: cannot work in %s: %s\n", workdir.c_str(), strerror(errno));
      return 2;
    }
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  ReferenceHost::Options options;
  options.keepFrameData = !dump.empty();
  options.keepFrameRecords = !dump.empty();
  options.echoLogs = echo;
  ReferenceHost host(module, options);
  if (!host.Load()) {
    // Nothing ran: the reason (printed as the host recorded it) is all
    // there is to show.
    fprintf(stderr, "refhost: the module could not be loaded\n");
    return 2;
  }
  host.Open();
  host.StartRead();
  if (!document.empty() && !host.Ioctl(document))
    fprintf(stderr, "refhost: the module did not take the configuration document\n");

  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!g_stop && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  host.Close();
  host.JoinRead();
  host.Unload();
  host.CloseLibrary();

  Summary(host);
  bool dumped = dump.empty() || Dump(host, dump);
  if (!host.Violations().empty()) return 1;
  return dumped ? 0 : 2;
}
