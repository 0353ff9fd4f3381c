// Load driver: many simulated Corvane cameras served by one epoll thread, so
// that a load test measures the plug-in and not the cameras' encoders. Camera
// N listens on 127.0.100.N (the prefix and range are options) on the camera's
// fixed ports: HTTP 80 (the parameter interface behind Basic authentication),
// the event-message server on 58011 and RTSP on 554 (RFC 2326: OPTIONS,
// DESCRIBE, SETUP over UDP or interleaved TCP, PLAY, PAUSE, TEARDOWN,
// GET_PARAMETER) for "/jpeg/media.asp" (RFC 2435) and "/mpeg4/media.asp"
// (RFC 3016), video only.
//
// Media are replayed from captures encoded once by bench/load_capture.sh.
// Capture format: a file of RFC 4571 section 2 frames, each a 16-bit
// big-endian length followed by one RTP packet (RFC 3550 section 5.1) as the
// GStreamer payloader wrote it. The driver keeps only each packet's payload
// and marker bit: a packet with the marker set ends a picture, packets after
// the last marker are dropped, and the capture must begin at a key frame
// (for MPEG-4 the first payload starts with the VOS/VOL headers, which also
// become the SDP's config). The capture's own sequence numbers, timestamps
// and SSRC are ignored: every session numbers its packets on from a random
// start and stamps picture k of its replay (counting on across loops of the
// capture) with rtptime0 + k * 90000 / fps, so the stream is continuous.
//
// Each 1 ms tick sends the pictures that are due, each picture's packets in
// one sendmmsg per camera socket; RTCP sender reports (RFC 3550 section
// 6.4.1) with an SDES CNAME go out 1 s after PLAY and every 5 s, NTP time
// from the wall clock and the RTP time of the replay at that same instant
// (both clocks read back to back), so that a receiver maps a picture's RTP
// timestamp to the wall-clock time of its schedule.
//
// With --send-log FILE every picture sent is one line of FILE, written as it
// goes (a text file, columns separated by spaces):
//   <camera> <kind> <tcp> <ssrc> <rtp timestamp> <frame time ns> <sent ns> <late ns> <before first SR>
// camera: the last number of the camera's address (the device number the
// load table gives it); kind: 0 JPEG, 1 MPEG-4; frame time: what the
// session's last sender report maps the RTP timestamp to (RFC 3550 section
// 6.4.1), in wall-clock nanoseconds (before the first report, the mapping
// the first will give, to within an RTP tick); sent: CLOCK_REALTIME right
// after the sendmmsg that carried the picture's last datagram returned (over
// TCP after the send that wrote its last byte; -1 when the bytes waited in
// the connection's buffer); late: how long after its schedule the picture
// went out (CLOCK_MONOTONIC). A picture whose datagrams the kernel refused
// is not written.
//
// Prints "load_driver ready ..." when every camera listens; on SIGTERM or
// SIGINT (or after --seconds) a summary: frames and packets per stream, the
// total rate and how late the pictures went out against their schedule
// (p50, p99 and the longest, from 10 us buckets). SIGUSR1 stops the frames
// (sessions stay up). Run as root (ports 80 and 554).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "net/base64.h"

namespace {

constexpr int kHttpPort = 80;
constexpr int kRtspPort = 554;
constexpr int kEventPort = 58011;
constexpr int kMaxCameras = 255;
constexpr size_t kMaxCaptureBytes = 64u << 20;
constexpr size_t kMinRtpHeader = 12;
constexpr size_t kMaxRequestHead = 8192;   // an HTTP or RTSP request head
constexpr size_t kMaxRequestBody = 65536;  // HTTP form bodies; RTSP bodies are skipped
constexpr size_t kMaxEventLine = 256;      // user name or password on the event channel
constexpr size_t kMaxTcpBacklog = 4u << 20;  // unsent interleaved bytes before pictures are dropped
constexpr size_t kMaxValue = 63;           // a parameter value
constexpr int kMaxBatch = 256;             // messages per sendmmsg
constexpr int64_t kSrFirstUs = 1000000;
constexpr int64_t kSrEveryUs = 5000000;
constexpr int64_t kUdpSessionTimeoutUs = 65000000;  // 60 s plus the grace a camera gives
constexpr int64_t kEventLoginTimeoutUs = 30000000;
constexpr int64_t kMaxLagUs = 500000;  // further behind than this, a replay skips ahead
constexpr int64_t kLateBucketNs = 10000;  // the lateness histogram's resolution
constexpr size_t kLateBuckets = 100000;   // up to 1 s; later ones count in the last bucket
constexpr const char* kCgiPath = "/cgi-bin/adm/param_set.cgi";
// This array, kKindNames, kPayloadTypes, cap_, Options::captures and the per-camera arrays share
// one index, the stream kind: 0 is JPEG and 1 is MPEG-4. A new kind needs an entry in each, and
// the loops that run to 2 must grow with them.
constexpr const char* kPaths[2] = {"/jpeg/media.asp", "/mpeg4/media.asp"};
constexpr const char* kKindNames[2] = {"jpeg", "mpeg4"};
constexpr uint8_t kPayloadTypes[2] = {26, 96};

// Pacing and timeouts use the monotonic clock, so a change of the wall clock neither stalls the
// replay nor expires sessions. SendSr reads the wall clock separately for its NTP field.
int64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t ClockNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// ---------------------------------------------------------------- capture

struct Capture {
  // offset is a position in Capture::bytes and not a pointer, so it stays valid while that vector
  // grows during loading.
  struct Packet { size_t offset; size_t size; bool marker; };
  std::vector<uint8_t> bytes;          // the whole file; packets point into it
  std::vector<Packet> packets;         // payloads only
  // Picture f covers packets frameStart[f] up to but not including frameStart[f + 1]. If packets 2
  // and 5 carry the marker, the list is {0, 3, 6}, which gives two pictures of three packets. The
  // closing entry is why Frames subtracts one.
  std::vector<size_t> frameStart;      // first packet of each picture, then packets.size()
  std::string config;                  // MPEG-4: VOS/VOL in lower-case hex
  uint64_t payloadBytes = 0;
  size_t Frames() const { return frameStart.empty() ? 0 : frameStart.size() - 1; }
};

// Reads the whole file, then walks its length-prefixed packets once, checking each length before
// using it. Expects an empty Capture, since bytes, packets and config are appended to. On false
// the capture may be partly filled and is not to be replayed.
bool LoadCapture(const std::string& path, bool mpeg4, Capture* cap, std::string* error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) { *error = path + ": " + strerror(errno); return false; }
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (cap->bytes.size() + n > kMaxCaptureBytes) { fclose(f); *error = path + ": larger than 64 MiB"; return false; }
    cap->bytes.insert(cap->bytes.end(), chunk, chunk + n);
  }
  fclose(f);
  const std::vector<uint8_t>& b = cap->bytes;
  size_t pos = 0;
  cap->frameStart.push_back(0);
  // pos never passes b.size(), so the unsigned subtraction can't wrap. A single byte left at the
  // end is ignored.
  while (b.size() - pos >= 2) {
    size_t len = (size_t(b[pos]) << 8) | b[pos + 1];
    pos += 2;
    // A cut-off last packet ends the walk without failing the load; complete pictures in front of
    // it are kept.
    if (len > b.size() - pos) { *error = path + ": truncated packet at the end"; break; }
    size_t start = pos;
    pos += len;
    if (len < kMinRtpHeader || (b[start] >> 6) != 2) { *error = path + ": not an RTP packet"; return false; }
    // The low four bits of the first byte count CSRC entries of four bytes each: with two of them
    // the header is 12 + 8 = 20 bytes.
    size_t header = kMinRtpHeader + 4 * size_t(b[start] & 0x0F);
    if (b[start] & 0x10) {  // header extension: 4 bytes, then its length in words
      // The extension's own four bytes must be inside the packet before its length is read from
      // the last two of them. A length of 3 words then adds 4 + 12 = 16 bytes to the header.
      if (header + 4 > len) { *error = path + ": bad extension"; return false; }
      header += 4 + 4 * ((size_t(b[start + header + 2]) << 8) | b[start + header + 3]);
    }
    // With the padding bit set, the last byte of the packet says how many bytes to cut off, itself
    // included.
    size_t padding = (b[start] & 0x20) ? b[start + len - 1] : 0;
    // Refuses an empty payload and also keeps len - header - padding from wrapping below zero in
    // the lines that follow.
    if (header + padding >= len) { *error = path + ": packet without payload"; return false; }
    bool marker = b[start + 1] & 0x80;
    cap->packets.push_back({start + header, len - header - padding, marker});
    cap->payloadBytes += len - header - padding;
    // The entry is the index after the marker packet, which is where the next picture begins.
    if (marker) cap->frameStart.push_back(cap->packets.size());
  }
  // Cuts the packets after the last marker. Without a marker, frameStart still holds its initial
  // 0, the list becomes empty, and the load fails on the next line.
  cap->packets.resize(cap->frameStart.back());
  if (cap->Frames() == 0) { *error = path + ": no complete picture"; return false; }
  error->clear();
  if (mpeg4) {
    // The VOS/VOL headers in front of the first VOP (start code 00 00 01 B6).
    const Capture::Packet& p = cap->packets[0];
    const uint8_t* d = b.data() + p.offset;
    size_t end = 0;
    // Searches the first payload alone, so the headers and the first VOP start code must share a
    // packet. end stays 0 both when no VOP is found and when one starts at the first byte; either
    // way there are no headers to publish.
    for (size_t i = 0; i + 4 <= p.size; ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB6) { end = i; break; }
    if (end == 0 || d[0] != 0 || d[1] != 0 || d[2] != 1) { *error = path + ": no VOL header before the first VOP"; return false; }
    static const char kHex[] = "0123456789abcdef";
    // Two hex digits for each byte, high half first, so 0xB0 becomes "b0". DESCRIBE puts the
    // string into the SDP as it is.
    for (size_t i = 0; i < end; ++i) { cap->config += kHex[d[i] >> 4]; cap->config += kHex[d[i] & 15]; }
  }
  return true;
}

// ---------------------------------------------------------------- parameters

// The camera's parameter groups in the order it writes them, as the camera
// simulator (tools/camsim/params.py) holds them.
using Section = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

std::vector<Section> DefaultParams(int index) {
  char mac[32];
  // The camera index fills the last byte as two hex digits, so camera 10 ends in 0A and cameras 1
  // to 255 all differ.
  snprintf(mac, sizeof mac, "00:0E:53:00:01:%02X", index & 0xFF);
  std::vector<Section> s = {
      {"model_serial_param", {{"model", "CVN-2100"}}},
      {"soft_version_param", {{"soft_version", "2.10.3"}}},
      {"macadd_param", {{"macadd", mac}}},
      {"model_info_param", {{"total_sensor", "1"}, {"total_alarm", "1"}}},
      {"sensor1_param", {{"event", "off"}, {"active", "short"}}},
      {"alarm1_param", {{"alarm", "off"}, {"active", "open"}}},
      {"event_param", {{"invalid_period_event", "10"}}},
      {"sensor_param", {{"effective_time", "always"}}},
      {"ntp_param", {{"enable", "off"}, {"ip_add", "0.0.0.0"}, {"interval_time", "24"}}},
      {"date_param", {{"timezone", "GMT"}}},
      {"image_q_param", {{"alc_level", "0"}, {"detail", "3"}, {"color_gain", "0"}, {"color_hue", "0"}}},
      {"jpeg_param", {{"jpeg_enable", "on"}, {"jpeg_qfactor", "50"}, {"jpeg_frameskip", "0"}}},
      {"mpeg4_param", {{"mpeg4_enable", "on"}, {"mpeg4_bitrate", "1024"}, {"mpeg4_frameskip", "0"}}},
      {"basic_param", {{"jpeg_res", "vga"}, {"mpeg4_res", "vga"}, {"basic_f_rate", "25"}}},
  };
  Section motion{"motion_detection_param",
                 {{"event", "off"}, {"effective_time", "always"}, {"detection_threshold_value", "50"},
                  {"sensitivity_threshold_value", "50"}}};
  // Four numbers times two prefixes give eight windows, each with a switch and four corner values:
  // 40 entries behind the four general ones. All start off and span 0 to 79 by 0 to 59.
  for (int k = 1; k <= 4; ++k) {
    for (const char* prefix : {"det_", "ndet_"}) {
      std::string p = prefix + std::to_string(k);
      motion.second.push_back({p, "off"});
      motion.second.push_back({p + "_sx", "0"});
      motion.second.push_back({p + "_sy", "0"});
      motion.second.push_back({p + "_ex", "79"});
      motion.second.push_back({p + "_ey", "59"});
    }
  }
  s.push_back(motion);
  return s;
}

bool ReadOnlyGroup(const std::string& g) {
  return g == "model_serial_param" || g == "soft_version_param" || g == "macadd_param" || g == "model_info_param";
}

// Printable ASCII without spaces or brackets: what keeps the status lines whole.
bool ValueAllowed(const std::string& v) {
  if (v.empty() || v.size() > kMaxValue) return false;
  // Bytes above 127 fail as well: where char is signed they are negative and less than '!', and
  // where it is unsigned they are greater than '~'.
  for (char c : v)
    if (c < '!' || c > '~' || c == '[' || c == ']') return false;
  return true;
}

// A null only writes all groups, as get_status needs; otherwise just the named group is written,
// which is the answer to reading or changing it.
std::string StatusDocument(const std::vector<Section>& params, const std::string* only) {
  std::string out;
  for (const Section& s : params) {
    if (only && s.first != *only) continue;
    out += "[" + s.first + "]\r\n";
    for (const auto& kv : s.second) {
      bool res = s.first == "basic_param" && (kv.first == "jpeg_res" || kv.first == "mpeg4_res");
      out += kv.first + " : " + kv.second + (res ? " " : "") + "\r\n";  // resolution names end in a space
    }
  }
  return out;
}

// Turns "a%20b+c" into "a b c". A '%' without two hex digits behind it is copied as it stands, so
// "50%" survives, and std::stoi is given nothing it would throw on.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) != 0 && isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so an encoded %26 or %3D stays inside its value. Empty
// items are skipped and an item without '=' gets an empty value: "a=1&&b" yields (a, 1) and (b,
// empty). Pairs are appended, which lets the query and the body fill one list.
void ParseForm(const std::string& text, std::vector<std::pair<std::string, std::string>>* pairs) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string::npos) amp = text.size();
    std::string item = text.substr(pos, amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) pairs->push_back({PercentDecode(item), ""});
      else pairs->push_back({PercentDecode(item.substr(0, eq)), PercentDecode(item.substr(eq + 1))});
    }
    pos = amp + 1;
  }
}

// ---------------------------------------------------------------- objects

struct Camera;
struct Conn;

// The tag at the start of whatever an epoll event points to. Run reads the type first and then
// casts to the matching struct. Flush stores a Conn pointer directly, so Pollable has to stay the
// first base and the structs free of virtual functions, or the address read back as a Pollable
// would be wrong.
struct Pollable {
  enum Type { kListener, kConn, kUdp, kTimer, kSignal } type;
  explicit Pollable(Type t) : type(t) {}
};

struct Listener : Pollable {
  enum Proto { kHttp, kRtsp, kEvents } proto;
  Camera* cam;
  int fd = -1;
  Listener(Proto p, Camera* c) : Pollable(kListener), proto(p), cam(c) {}
};

struct UdpSocket : Pollable {
  Camera* cam;
  int fd = -1;
  int kind;
  bool rtcp;
  UdpSocket(Camera* c, int k, bool r) : Pollable(kUdp), cam(c), kind(k), rtcp(r) {}
};

// dropped adds up pictures skipped in the replay and UDP packets that were not sent, so it is not
// a count of a single unit.
struct StreamStats { uint64_t frames = 0, packets = 0, bytes = 0, dropped = 0, sessions = 0; };

struct Session {
  std::string id;
  Camera* cam = nullptr;
  Conn* conn = nullptr;  // the RTSP connection that made it
  int kind = 0;
  bool tcp = false;
  int channel = 0;
  sockaddr_in rtpDest{}, rtcpDest{};
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  uint32_t rtptime0 = 0;
  bool playing = false;
  int64_t playUs = 0;
  uint64_t frame = 0;  // next picture of the replay, counting across loops
  uint32_t packets = 0, octets = 0;  // RTCP sender counts (RFC 3550 section 6.4.1)
  int64_t nextSrUs = 0;
  // The last sender report's mapping (before the first, the one it will
  // give): RTP timestamp srRtp is wall-clock time srWallNs.
  uint32_t srRtp = 0;
  int64_t srWallNs = 0;
  bool srSent = false;
  int64_t heardUs = 0;
  bool dead = false;  // dropped; freed after the loop pass
};

struct Camera {
  int index = 0;
  std::string address;
  in_addr ip{};
  std::vector<Section> params;
  std::unique_ptr<Listener> listeners[3];
  std::unique_ptr<UdpSocket> udp[2][2];  // [kind][rtcp]
  std::vector<Session*> sessions[2];
  StreamStats stats[2];
  std::vector<Conn*> eventClients;
  int64_t nextMotionUs = 0;
};

// in holds bytes received but not yet handled, out holds bytes the socket has not accepted yet.
// closeAfterWrite ends the connection once out is empty. wantOut mirrors whether EPOLLOUT is
// registered, which saves an epoll_ctl call when nothing changes.
struct Conn : Pollable {
  Listener::Proto proto;
  Camera* cam;
  int fd;
  sockaddr_in peer{};
  std::string in, out;
  bool closeAfterWrite = false;
  bool dead = false;
  bool wantOut = false;
  int64_t openedUs = 0;
  int eventStep = 0;  // 0 waiting for the user, 1 for the password, 2 logged in
  std::string eventUser;
  std::vector<Session*> sessions;
  Conn(Listener::Proto p, Camera* c, int f) : Pollable(kConn), proto(p), cam(c), fd(f) {}
};

struct Options {
  std::string prefix = "127.0.100";
  int first = 1;
  int count = 1;
  std::string user = "admin";
  std::string password;
  std::string captures[2];
  int fps = 25;
  int motionEvery = 0;
  int seconds = 0;
  int serverPort = 46000;
  std::string sendLog;
};

// A picture whose datagrams are in this tick's sendmmsg batch, until the
// call that carries its last one returns.
struct PendingFrame {
  Session* session;
  uint32_t rtp;
  int64_t dueUs;
  size_t lastMessage;
};

class Driver {
 public:
  explicit Driver(const Options& o) : opt_(o), rng_(std::random_device{}()) {}
  int Run();

 private:
  bool Setup();
  bool Listen(Camera* cam, Listener::Proto proto, int port);
  bool BindUdp(Camera* cam, int kind, bool rtcp);
  void Add(int fd, Pollable* p, uint32_t events);
  void Accept(Listener* l);
  void OnConn(Conn* c, uint32_t events);
  void OnUdp(UdpSocket* u);
  void Flush(Conn* c);
  void Send(Conn* c, const std::string& data);
  void Kill(Conn* c);
  void Reap();
  void HandleHttp(Conn* c);
  void HandleRtsp(Conn* c);
  void HandleEvents(Conn* c);
  void RtspRequest(Conn* c, const std::string& head);
  void DropSession(Session* s);
  void Tick(int64_t now);
  void Housekeeping(int64_t now);
  void SendFrame(Session* s, int64_t now, std::vector<mmsghdr>* msgs, std::vector<iovec>* iov,
                 std::vector<uint8_t>* headers, std::vector<PendingFrame>* pending);
  void SendSr(Session* s, int64_t now);
  void Sent(Session* s, uint32_t rtp, int64_t dueUs, int64_t sentWallNs, int64_t sentMonoNs);
  void SampleMapping(Session* s);
  void Summary(int64_t now);
  bool Authorized(const std::string& header) const;

  Options opt_;
  std::mt19937 rng_;
  int ep_ = -1;
  Capture cap_[2];
  std::string basicToken_;
  std::vector<std::unique_ptr<Camera>> cams_;
  std::vector<Conn*> conns_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::vector<std::unique_ptr<Session>> droppedSessions_;
  int64_t startUs_ = 0;
  int64_t nextHousekeepUs_ = 0;
  bool stop_ = false;
  bool paused_ = false;  // SIGUSR1: frames stop, sessions stay
  FILE* sendLog_ = nullptr;
  std::vector<uint64_t> late_ = std::vector<uint64_t>(kLateBuckets, 0);
  uint64_t lateFrames_ = 0;
  int64_t lateMaxNs_ = 0;
};

// RFC 2617 section 2 / RFC 7617: compare the whole "Basic <token>" in constant time.
bool Driver::Authorized(const std::string& header) const {
  std::string h = header;
  if (h.size() < 6 || strncasecmp(h.c_str(), "basic ", 6) != 0) return false;
  std::string token = h.substr(6);
  while (!token.empty() && token[0] == ' ') token.erase(0, 1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  // Equal lengths are needed before the loop, which indexes both strings by the same counter.
  if (token.size() != basicToken_.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= uint8_t(token[i]) ^ uint8_t(basicToken_[i]);
  return diff == 0;
}

// Stores p without owning it, so the object must outlive its registration. Connections are
// unregistered in Kill before Reap deletes them.
void Driver::Add(int fd, Pollable* p, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = p;
  epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

// Opens one of a camera's three TCP ports. The epoll registration keeps the raw listener pointer,
// which stays valid when the unique_ptr moves into the camera, since the object itself does not
// move.
bool Driver::Listen(Camera* cam, Listener::Proto proto, int port) {
  auto l = std::make_unique<Listener>(proto, cam);
  l->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted driver bind its fixed ports while connections of the previous run are still
  // in TIME_WAIT.
  setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = cam->ip;
  a.sin_port = htons(uint16_t(port));
  if (bind(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l->fd, 64) != 0) {
    fprintf(stderr, "load_driver: cannot listen on %s:%d: %s\n", cam->address.c_str(), port, strerror(errno));
    close(l->fd);
    return false;
  }
  Add(l->fd, l.get(), EPOLLIN);
  cam->listeners[proto] = std::move(l);
  return true;
}

bool Driver::BindUdp(Camera* cam, int kind, bool rtcp) {
  auto u = std::make_unique<UdpSocket>(cam, kind, rtcp);
  u->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Asks for a 1 MiB send buffer, since one tick can hand the socket the pictures of several
  // sessions at once.
  int sndbuf = 1 << 20;
  setsockopt(u->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = cam->ip;
  // With the default base, JPEG uses 46000 for RTP and 46001 for RTCP, and MPEG-4 uses 46002 and
  // 46003. Cameras share these numbers because each binds its own address. The option's upper
  // limit of 65532 leaves room for the highest, base + 3. SETUP derives server_port by the same
  // rule, so change both together.
  int port = opt_.serverPort + kind * 2 + (rtcp ? 1 : 0);
  a.sin_port = htons(uint16_t(port));
  if (bind(u->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fprintf(stderr, "load_driver: cannot bind UDP %s:%d: %s\n", cam->address.c_str(), port, strerror(errno));
    close(u->fd);
    return false;
  }
  Add(u->fd, u.get(), EPOLLIN);
  cam->udp[kind][rtcp ? 1 : 0] = std::move(u);
  return true;
}

// Loads both captures before opening a port, then creates the cameras one by one. Any failure ends
// the start, so a load test never runs with fewer cameras than asked for.
bool Driver::Setup() {
  for (int k = 0; k < 2; ++k) {
    std::string error;
    if (!LoadCapture(opt_.captures[k], k == 1, &cap_[k], &error)) {
      fprintf(stderr, "load_driver: %s\n", error.c_str());
      return false;
    }
    if (!error.empty()) fprintf(stderr, "load_driver: %s (ignored)\n", error.c_str());
  }
  basicToken_ = Base64Encode(opt_.user + ":" + opt_.password);
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < opt_.count; ++i) {
    auto cam = std::make_unique<Camera>();
    cam->index = opt_.first + i;
    cam->address = opt_.prefix + "." + std::to_string(cam->index);
    // Loopback only: the driver is a load source for this machine.
    if (inet_pton(AF_INET, cam->address.c_str(), &cam->ip) != 1 || (ntohl(cam->ip.s_addr) >> 24) != 127) {
      fprintf(stderr, "load_driver: %s is no loopback address\n", cam->address.c_str());
      return false;
    }
    cam->params = DefaultParams(cam->index);
    if (!Listen(cam.get(), Listener::kHttp, kHttpPort) || !Listen(cam.get(), Listener::kRtsp, kRtspPort) ||
        !Listen(cam.get(), Listener::kEvents, kEventPort))
      return false;
    for (int k = 0; k < 2; ++k)
      if (!BindUdp(cam.get(), k, false) || !BindUdp(cam.get(), k, true)) return false;
    cams_.push_back(std::move(cam));
  }
  return true;
}

void Driver::Accept(Listener* l) {
  // Takes all waiting connections until accept4 fails, normally because none is left.
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn* c = new Conn(l->proto, l->cam, fd);
    c->peer = peer;
    c->openedUs = MonotonicUs();
    // Listed before anything is sent, because Send may kill the connection at once and Reap finds
    // it through this list.
    conns_.push_back(c);
    Add(fd, c, EPOLLIN | EPOLLRDHUP);
    if (c->proto == Listener::kEvents) {
      // The prompt, every byte transformed (see HandleEvents).
      Send(c, "id:\n");
    }
  }
}

// The event channel's transform: NOT of the byte with its two halves swapped; its own inverse.
uint8_t EventTransform(uint8_t b) { return uint8_t(~((b << 4) | (b >> 4))); }

// Queues and tries to write immediately. The connection may be dead on return, so a caller that
// goes on using it has to check; its memory remains until Reap. Callers pass plain text on the
// event channel, as the transform is applied here.
void Driver::Send(Conn* c, const std::string& data) {
  if (c->dead) return;
  if (c->proto == Listener::kEvents) {
    std::string wire = data;
    for (char& ch : wire) ch = char(EventTransform(uint8_t(ch)));
    c->out += wire;
  } else {
    c->out += data;
  }
  Flush(c);
}

// Writes as much as the socket takes. What remains waits for EPOLLOUT, which OnConn answers by
// calling Flush again. A send error kills the connection.
void Driver::Flush(Conn* c) {
  while (!c->out.empty()) {
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n > 0) { c->out.erase(0, size_t(n)); continue; }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Kill(c);
    return;
  }
  bool want = !c->out.empty();
  // EPOLLOUT is registered just while data is waiting. With level-triggered epoll, an idle socket
  // is nearly always writable and would wake the loop without end.
  if (want != c->wantOut) {
    c->wantOut = want;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? uint32_t(EPOLLOUT) : 0u);
    ev.data.ptr = c;
    epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
  }
  if (c->out.empty() && c->closeAfterWrite) Kill(c);
}

// Closes the descriptor and detaches the connection, but leaves the object in conns_ for Reap:
// events already fetched in this pass may still point to it, and OnConn skips them by the dead
// flag. A second call does nothing.
void Driver::Kill(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  // Closing the RTSP connection ends the sessions it set up, as a camera does.
  std::vector<Session*> sessions;
  // Emptied by the swap first, because DropSession erases from c->sessions and would otherwise
  // alter the list being looped over.
  sessions.swap(c->sessions);
  for (Session* s : sessions) DropSession(s);
  auto& ev = c->cam->eventClients;
  ev.erase(std::remove(ev.begin(), ev.end(), c), ev.end());
}

// Called at the end of a loop pass, when no handler or event still holds a pointer to a dead
// object. The predicate deletes the connection as it is filtered out, and the erase then removes
// the leftover slots without reading through them.
void Driver::Reap() {
  auto it = std::remove_if(conns_.begin(), conns_.end(), [](Conn* c) {
    if (!c->dead) return false;
    delete c;
    return true;
  });
  conns_.erase(it, conns_.end());
  droppedSessions_.clear();
}

void Driver::OnConn(Conn* c, uint32_t events) {
  if (c->dead) return;
  if (events & EPOLLOUT) Flush(c);
  // Flush may have killed the connection, and its descriptor is closed then.
  if (c->dead) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    char buf[16384];
    for (;;) {
      ssize_t n = recv(c->fd, buf, sizeof buf, 0);
      if (n > 0) {
        c->in.append(buf, size_t(n));
        // Stops at more than 8192 + 65536 = 73,728 bytes so that the handler gets a turn. Anything
        // unread stays in the socket, and level-triggered epoll reports it again in the next pass.
        if (c->in.size() > kMaxRequestHead + kMaxRequestBody) break;
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        Kill(c);
        return;
      }
      break;
    }
    switch (c->proto) {
      case Listener::kHttp: HandleHttp(c); break;
      case Listener::kRtsp: HandleRtsp(c); break;
      case Listener::kEvents: HandleEvents(c); break;
    }
  }
}

// Reads the header named name (case-insensitive) from a request head; empty when absent.
std::string Header(const std::string& head, const char* name) {
  size_t len = strlen(name);
  // Starting at the first line break skips the request line. The first matching header wins, and
  // the colon must follow the name directly, so asking for "Session" does not match "Session-Id".
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    if (end - start > len && strncasecmp(head.c_str() + start, name, len) == 0 && head[start + len] == ':') {
      std::string v = head.substr(start + len + 1, end - start - len - 1);
      while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      return v;
    }
    pos = end;
  }
  return "";
}

// -------------------------------------------------------------------- HTTP

void Driver::HandleHttp(Conn* c) {
  // The answer is already queued and further input is ignored while it drains.
  if (c->closeAfterWrite) return;
  size_t end = c->in.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (c->in.size() > kMaxRequestHead) Kill(c);
    return;
  }
  // Keeps the line break of the last header but not the blank line, which gives Header complete
  // lines to search.
  std::string head = c->in.substr(0, end + 2);
  std::string length = Header(head, "Content-Length");
  size_t bodyLen = 0;
  if (!length.empty()) {
    char* e = nullptr;
    unsigned long v = strtoul(length.c_str(), &e, 10);
    // Text after the digits is refused. A negative number is too, since strtoul turns it into a
    // huge value above the limit.
    if (*e != '\0' || v > kMaxRequestBody) { Kill(c); return; }
    bodyLen = v;
  }
  // The body has not fully arrived. Nothing was removed from the buffer, so the next read parses
  // the head again from the start.
  if (c->in.size() < end + 4 + bodyLen) return;
  std::string body = c->in.substr(end + 4, bodyLen);
  std::string line = head.substr(0, head.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  size_t sp = line.find(' ');
  std::string target = sp == std::string::npos ? "" : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
  std::string path = target.substr(0, target.find('?'));
  std::vector<std::pair<std::string, std::string>> pairs;
  // Query pairs come before body pairs, so an API_MODE in the query takes precedence over one in a
  // POST body.
  if (target.find('?') != std::string::npos) ParseForm(target.substr(target.find('?') + 1), &pairs);
  if (method == "POST") ParseForm(body, &pairs);

  int status = 200;
  std::string text;
  if (!Authorized(Header(head, "Authorization"))) {
    status = 401;
    text = "authorization required\r\n";
  } else if (path != kCgiPath || (method != "GET" && method != "POST")) {
    status = 404;
    text = "not found\r\n";
  } else {
    // As the camera: "API_MODE" names the group; alone it reads it, with
    // parameters it changes it, checked as a whole before anything is stored.
    std::string mode;
    bool haveMode = false;
    std::vector<std::pair<std::string, std::string>> rest;
    for (auto& p : pairs) {
      // Just the first API_MODE selects the group. A repeated one lands in rest, where it is
      // refused with status 400 because no group has a parameter of that name.
      if (p.first == "API_MODE" && !haveMode) { mode = p.second; haveMode = true; }
      else rest.push_back(p);
    }
    Section* group = nullptr;
    for (Section& s : c->cam->params) if (s.first == mode) group = &s;
    if (!haveMode) {
      status = 400; text = "missing API_MODE\r\n";
    } else if (mode == "get_status") {
      if (rest.size() != 1 || rest[0].first != "page" || rest[0].second != "all") {
        status = 400; text = "get_status takes page=all\r\n";
      } else {
        text = StatusDocument(c->cam->params, nullptr);
      }
    } else if (!group) {
      status = 400; text = "unknown API_MODE\r\n";
    } else if (!rest.empty() && ReadOnlyGroup(mode)) {
      status = 400; text = mode + " is read-only\r\n";
    } else {
      // A first pass checks names and values and a second stores them, so one bad parameter leaves
      // the group as it was. If a name is repeated, the last value stays. With no parameters both
      // passes are empty and the group is just read.
      for (auto& p : rest) {
        bool known = false;
        for (auto& kv : group->second) known = known || kv.first == p.first;
        if (!known) { status = 400; text = "unknown parameter in " + mode + "\r\n"; break; }
        if (!ValueAllowed(p.second)) { status = 400; text = "invalid " + p.first + "\r\n"; break; }
      }
      if (status == 200) {
        for (auto& p : rest)
          for (auto& kv : group->second)
            if (kv.first == p.first) kv.second = p.second;
        text = StatusDocument(c->cam->params, &mode);
      }
    }
  }
  // at throws for a code that is not listed, so a new status needs its reason phrase here.
  static const std::map<int, const char*> kReasons = {
      {200, "OK"}, {400, "Bad Request"}, {401, "Unauthorized"}, {404, "Not Found"}};
  std::string answer = "HTTP/1.0 " + std::to_string(status) + " " + kReasons.at(status) +
                       "\r\nServer: Corvane-HTTPD/2.10\r\nContent-Type: text/plain\r\nConnection: close\r\n";
  if (status == 401) answer += "WWW-Authenticate: Basic realm=\"Corvane\"\r\n";
  answer += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  // Has to be set before Send, because the Flush inside it closes the connection as soon as the
  // last byte is out.
  c->closeAfterWrite = true;  // one request per connection, as the camera
  Send(c, answer);
}

// ------------------------------------------------------------------ events

void Driver::HandleEvents(Conn* c) {
  for (;;) {
    if (c->eventStep == 2) { c->in.clear(); return; }  // the client has nothing to say after the login
    // Searches the raw bytes for the transformed line feed: 0x0A with its halves swapped is 0xA0,
    // inverted 0x5F. The line is transformed back after it has been cut out.
    size_t lf = c->in.find(char(EventTransform('\n')));
    if (lf == std::string::npos) {
      if (c->in.size() > kMaxEventLine) Kill(c);
      return;
    }
    std::string line = c->in.substr(0, lf);
    c->in.erase(0, lf + 1);
    for (char& ch : line) ch = char(EventTransform(uint8_t(ch)));
    if (c->eventStep == 0) {
      c->eventUser = line;
      c->eventStep = 1;
      Send(c, "pass:\n");
    } else {
      // Both values are compared after the password arrives, so a wrong user name still gets the
      // password prompt and the same failure text.
      bool ok = line == opt_.password && c->eventUser == opt_.user;
      if (!ok) {
        c->closeAfterWrite = true;
        Send(c, "event msg server login failed\n");
        return;
      }
      c->eventStep = 2;
      // From here on Tick sends motion events to this client. Kill removes the pointer again.
      c->cam->eventClients.push_back(c);
      Send(c, "event msg server login ok\n");
    }
    // The prompt or the login answer may have failed to go out, which kills the connection.
    if (c->dead) return;
  }
}

// -------------------------------------------------------------------- RTSP

void Driver::HandleRtsp(Conn* c) {
  for (;;) {
    if (c->dead || c->in.empty()) return;
    if (c->in[0] == '$') {  // interleaved data from the client (receiver reports): RFC 2326 section 10.12
      if (c->in.size() < 4) return;
      // Drops the frame unread: one with a length field of 28 removes 4 + 28 = 32 bytes. Replay
      // over TCP therefore gets no keep-alive from these reports and does without a timeout.
      size_t len = (size_t(uint8_t(c->in[2])) << 8) | uint8_t(c->in[3]);
      if (c->in.size() < 4 + len) return;
      c->in.erase(0, 4 + len);
      continue;
    }
    size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c->in.size() > kMaxRequestHead) Kill(c);
      return;
    }
    std::string head = c->in.substr(0, end + 2);
    size_t bodyLen = strtoul(Header(head, "Content-Length").c_str(), nullptr, 10);
    if (bodyLen > kMaxRequestBody) { Kill(c); return; }
    if (c->in.size() < end + 4 + bodyLen) return;
    // Removed before the request is handled, so the loop moves on whatever the answer was. The
    // body has been waited for, to keep the next request aligned, but its content is not used.
    c->in.erase(0, end + 4 + bodyLen);
    RtspRequest(c, head);
  }
}

std::string RandomHex(std::mt19937& rng, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < digits; ++i) s += kHex[rng() & 15];
  return s;
}

void Driver::RtspRequest(Conn* c, const std::string& head) {
  std::string line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string url = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string cseq = Header(head, "CSeq");
  int64_t now = MonotonicUs();
  auto reply = [&](int code, const char* reason, const std::string& extra, const std::string& body) {
    std::string r = "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\nCSeq: " + cseq +
                    "\r\nServer: Corvane-RTSPD/2.10\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    Send(c, r);
  };
  // The path after "rtsp://host[:port]", then which stream it names.
  std::string path = url;
  if (path.compare(0, 7, "rtsp://") == 0) {
    size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  int kind = -1;
  for (int k = 0; k < 2; ++k)
    if (path.compare(0, strlen(kPaths[k]), kPaths[k]) == 0) kind = k;

  if (method == "OPTIONS") {
    reply(200, "OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n", "");
    return;
  }
  if (!Authorized(Header(head, "Authorization"))) {
    reply(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"Corvane\"\r\n", "");
    return;
  }
  std::string sessionId = Header(head, "Session");
  sessionId = sessionId.substr(0, sessionId.find(';'));
  Session* session = nullptr;
  auto found = sessions_.find(sessionId);
  if (found != sessions_.end() && found->second->conn == c) session = found->second.get();
  if (session) session->heardUs = now;
  std::string base = "rtsp://" + c->cam->address + ":" + std::to_string(kRtspPort) + (kind >= 0 ? kPaths[kind] : "");

  if (method == "DESCRIBE") {
    bool enabled = false;
    if (kind >= 0)
      for (Section& s : c->cam->params)
        if (s.first == std::string(kKindNames[kind]) + "_param")
          for (auto& kv : s.second)
            if (kv.first == std::string(kKindNames[kind]) + "_enable") enabled = kv.second == "on";
    if (!enabled) { reply(404, "Not Found", "", ""); return; }
    std::string sdp = "v=0\r\no=- " + std::to_string(rng_() % 1000000000) + " 1 IN IP4 " + c->cam->address +
                      "\r\ns=Corvane live\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=type:broadcast\r\n"
                      "a=range:npt=now-\r\na=control:*\r\n";
    if (kind == 0) {
      sdp += "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";
    } else {
      sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96 profile-level-id=1;config=" +
             cap_[1].config + "\r\n";
    }
    sdp += "a=framerate:" + std::to_string(opt_.fps) + "\r\na=control:stream=0\r\n";
    reply(200, "OK", "Content-Type: application/sdp\r\nContent-Base: " + base + "/\r\n", sdp);
    return;
  }
  if (method == "SETUP") {
    if (kind < 0) { reply(404, "Not Found", "", ""); return; }
    std::string transport = Header(head, "Transport");
    auto s = std::make_unique<Session>();
    s->cam = c->cam;
    s->conn = c;
    s->kind = kind;
    s->ssrc = rng_();
    s->seq = uint16_t(rng_());
    s->rtptime0 = rng_();
    s->heardUs = now;
    std::string answer;
    char ssrc[16];
    snprintf(ssrc, sizeof ssrc, "%08X", s->ssrc);
    if (transport.find("RTP/AVP/TCP") != std::string::npos) {
      int a = 0, b = 1;
      size_t p = transport.find("interleaved=");
      if (p != std::string::npos && sscanf(transport.c_str() + p, "interleaved=%d-%d", &a, &b) < 1) a = 0;
      if (a < 0 || a > 254) { reply(461, "Unsupported Transport", "", ""); return; }
      s->tcp = true;
      s->channel = a;
      answer = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(a) + "-" + std::to_string(a + 1) +
               ";ssrc=" + ssrc + ";mode=\"PLAY\"";
    } else {
      int a = 0, b = 0;
      size_t p = transport.find("client_port=");
      if (p == std::string::npos || sscanf(transport.c_str() + p, "client_port=%d-%d", &a, &b) < 1 || a <= 0 ||
          a > 65535) {
        reply(461, "Unsupported Transport", "", "");
        return;
      }
      if (b <= 0 || b > 65535) b = a + 1;
      // Media go to the address the request came from, never to a "destination=" the client names.
      s->rtpDest = c->peer;
      s->rtpDest.sin_port = htons(uint16_t(a));
      s->rtcpDest = c->peer;
      s->rtcpDest.sin_port = htons(uint16_t(b));
      int server = opt_.serverPort + kind * 2;
      answer = "RTP/AVP;unicast;client_port=" + std::to_string(a) + "-" + std::to_string(b) +
               ";server_port=" + std::to_string(server) + "-" + std::to_string(server + 1) + ";ssrc=" + ssrc +
               ";mode=\"PLAY\"";
    }
    do { s->id = RandomHex(rng_, 16); } while (sessions_.count(s->id));
    Session* raw = s.get();
    sessions_[s->id] = std::move(s);
    c->sessions.push_back(raw);
    c->cam->sessions[kind].push_back(raw);
    c->cam->stats[kind].sessions++;
    reply(200, "OK", "Transport: " + answer + "\r\nSession: " + raw->id + "\r\n", "");
    return;
  }
  if (method == "PLAY" || method == "PAUSE" || method == "TEARDOWN" || method == "GET_PARAMETER") {
    if (!session) {
      if (method == "GET_PARAMETER" && sessionId.empty()) { reply(200, "OK", "", ""); return; }
      reply(454, "Session Not Found", "", "");
      return;
    }
    std::string sess = "Session: " + session->id + "\r\n";
    if (method == "PLAY") {
      if (!session->playing) {
        session->playing = true;
        // The replay starts at its first picture (a key frame), with times that go on from where it was.
        session->playUs = now - int64_t(session->frame * 1000000 / uint64_t(opt_.fps));
        session->nextSrUs = now + kSrFirstUs;
        if (!session->srSent) SampleMapping(session);
      }
      uint32_t rtptime = session->rtptime0 + uint32_t(session->frame * 90000 / uint64_t(opt_.fps));
      base = "rtsp://" + c->cam->address + ":" + std::to_string(kRtspPort) + kPaths[session->kind];
      reply(200, "OK",
            sess + "Range: npt=now-\r\nRTP-Info: url=" + base + "/stream=0;seq=" + std::to_string(session->seq) +
                ";rtptime=" + std::to_string(rtptime) + "\r\n",
            "");
    } else if (method == "PAUSE") {
      session->playing = false;
      reply(200, "OK", sess, "");
    } else if (method == "TEARDOWN") {
      reply(200, "OK", sess, "");
      DropSession(session);
    } else {
      reply(200, "OK", sess, "");
    }
    return;
  }
  reply(405, "Method Not Allowed", "Allow: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n", "");
}

// Takes the session out of the camera's list, the connection's list and the map, then parks it for
// Reap. The dead flag makes a second call harmless and tells Tick, which works on a copy of the
// list, to pass over it.
void Driver::DropSession(Session* s) {
  if (s->dead) return;
  auto& list = s->cam->sessions[s->kind];
  list.erase(std::remove(list.begin(), list.end(), s), list.end());
  if (s->conn) {
    auto& cs = s->conn->sessions;
    cs.erase(std::remove(cs.begin(), cs.end(), s), cs.end());
  }
  s->dead = true;
  auto it = sessions_.find(s->id);
  if (it != sessions_.end()) {
    droppedSessions_.push_back(std::move(it->second));
    sessions_.erase(it);
  }
}

void Driver::OnUdp(UdpSocket* u) {
  uint8_t buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(u->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    // Datagrams on the RTP sockets are read and discarded, so that level-triggered epoll does not
    // keep reporting them.
    if (!u->rtcp) continue;
    // A receiver report from the RTCP port given in SETUP keeps a session alive.
    for (Session* s : u->cam->sessions[u->kind])
      if (!s->tcp && s->rtcpDest.sin_addr.s_addr == from.sin_addr.s_addr && s->rtcpDest.sin_port == from.sin_port)
        s->heardUs = MonotonicUs();
  }
}

// -------------------------------------------------------------------- media

void Driver::SendFrame(Session* s, int64_t now, std::vector<mmsghdr>* msgs, std::vector<iovec>* iov,
                       std::vector<uint8_t>* headers, std::vector<PendingFrame>* pending) {
  (void)now;
  const int64_t dueUs = s->playUs + int64_t(s->frame * 1000000 / uint64_t(opt_.fps));
  const Capture& cap = cap_[s->kind];
  size_t f = size_t(s->frame % cap.Frames());
  uint32_t ts = s->rtptime0 + uint32_t(s->frame * 90000 / uint64_t(opt_.fps));
  StreamStats& st = s->cam->stats[s->kind];
  size_t first = cap.frameStart[f], last = cap.frameStart[f + 1];
  if (s->tcp) {
    if (!s->conn || s->conn->dead) return;
    if (s->conn->out.size() > kMaxTcpBacklog) { st.dropped++; s->frame++; return; }
  }
  std::string tcp;
  for (size_t i = first; i < last; ++i) {
    const Capture::Packet& p = cap.packets[i];
    uint8_t h[kMinRtpHeader];
    h[0] = 0x80;  // V=2, no padding, extension or CSRC
    h[1] = uint8_t((p.marker ? 0x80 : 0) | kPayloadTypes[s->kind]);
    Put16(h + 2, s->seq++);
    Put32(h + 4, ts);
    Put32(h + 8, s->ssrc);
    size_t size = kMinRtpHeader + p.size;
    s->packets++;
    s->octets += uint32_t(p.size);
    st.packets++;
    st.bytes += size;
    if (s->tcp) {
      uint8_t pre[4] = {'$', uint8_t(s->channel), uint8_t(size >> 8), uint8_t(size)};
      tcp.append(reinterpret_cast<char*>(pre), 4);
      tcp.append(reinterpret_cast<char*>(h), sizeof h);
      tcp.append(reinterpret_cast<const char*>(cap.bytes.data() + p.offset), p.size);
    } else {
      size_t slot = msgs->size();
      headers->insert(headers->end(), h, h + sizeof h);
      iov->push_back({nullptr, kMinRtpHeader});
      iov->push_back({const_cast<uint8_t*>(cap.bytes.data() + p.offset), p.size});
      mmsghdr m{};
      m.msg_hdr.msg_name = &s->rtpDest;
      m.msg_hdr.msg_namelen = sizeof s->rtpDest;
      m.msg_hdr.msg_iovlen = 2;
      msgs->push_back(m);
      (void)slot;
    }
  }
  st.frames++;
  s->frame++;
  if (s->tcp) {
    Send(s->conn, tcp);
    // Timed only when the send wrote it all: bytes left in the buffer go out later.
    bool written = !s->conn->dead && s->conn->out.empty();
    Sent(s, ts, dueUs, written ? ClockNs(CLOCK_REALTIME) : -1, ClockNs(CLOCK_MONOTONIC));
  } else if (last > first) {
    pending->push_back({s, ts, dueUs, msgs->size() - 1});
  }
}

void Driver::Sent(Session* s, uint32_t rtp, int64_t dueUs, int64_t sentWallNs, int64_t sentMonoNs) {
  const int64_t lateNs = sentMonoNs - dueUs * 1000;
  size_t bucket = size_t(std::max<int64_t>(0, lateNs) / kLateBucketNs);
  late_[std::min(bucket, kLateBuckets - 1)]++;
  lateFrames_++;
  lateMaxNs_ = std::max(lateMaxNs_, lateNs);
  if (!sendLog_) return;
  // RFC 3550 section 6.4.1: the report's RTP timestamp and NTP time are the same instant.
  const int64_t frameTimeNs = s->srWallNs + int64_t(int32_t(rtp - s->srRtp)) * 1000000000 / 90000;
  fprintf(sendLog_, "%d %d %d %08" PRIx32 " %" PRIu32 " %" PRId64 " %" PRId64 " %" PRId64 " %d\n", s->cam->index,
          s->kind, s->tcp ? 1 : 0, s->ssrc, rtp, frameTimeNs, sentWallNs, lateNs, s->srSent ? 0 : 1);
}

// Both clocks back to back: the replay's RTP time now (from the monotonic
// schedule) and the wall clock.
void Driver::SampleMapping(Session* s) {
  int64_t mono = ClockNs(CLOCK_MONOTONIC);
  s->srWallNs = ClockNs(CLOCK_REALTIME);
  s->srRtp = s->rtptime0 + uint32_t((mono - s->playUs * 1000) * 90000 / 1000000000);
}

// RFC 3550 section 6.4.1 sender report, then an SDES CNAME (section 6.5.1) in one compound packet.
void Driver::SendSr(Session* s, int64_t now) {
  (void)now;
  SampleMapping(s);
  s->srSent = true;
  uint64_t ntpSec = uint64_t(s->srWallNs / 1000000000) + 2208988800ull;  // NTP counts from 1900
  uint32_t ntpFrac = uint32_t((uint64_t(s->srWallNs % 1000000000) << 32) / 1000000000ull);
  uint32_t rtptime = s->srRtp;
  uint8_t pkt[128];
  pkt[0] = 0x80;  // V=2, no reception report blocks
  pkt[1] = 200;
  Put16(pkt + 2, 6);  // length in 32-bit words minus one
  Put32(pkt + 4, s->ssrc);
  Put32(pkt + 8, uint32_t(ntpSec));
  Put32(pkt + 12, ntpFrac);
  Put32(pkt + 16, rtptime);
  Put32(pkt + 20, s->packets);
  Put32(pkt + 24, s->octets);
  std::string cname = "cam@" + s->cam->address;
  size_t sdesStart = 28;
  size_t items = 2 + cname.size() + 1;  // CNAME item, then the END item
  size_t chunk = 4 + items;
  size_t padded = (chunk + 3) & ~size_t(3);
  uint8_t* d = pkt + sdesStart;
  d[0] = 0x81;  // V=2, one chunk
  d[1] = 202;
  Put16(d + 2, uint32_t((4 + padded) / 4 - 1));
  Put32(d + 4, s->ssrc);
  d[8] = 1;  // CNAME
  d[9] = uint8_t(cname.size());
  memcpy(d + 10, cname.data(), cname.size());
  memset(d + 10 + cname.size(), 0, padded - (chunk - 1));
  size_t total = sdesStart + 4 + padded;
  if (s->tcp) {
    if (!s->conn || s->conn->dead) return;
    std::string frame = {'$', char(s->channel + 1), char(total >> 8), char(total & 0xFF)};
    frame.append(reinterpret_cast<char*>(pkt), total);
    Send(s->conn, frame);
  } else {
    sendto(s->cam->udp[s->kind][1]->fd, pkt, total, 0, reinterpret_cast<sockaddr*>(&s->rtcpDest),
           sizeof s->rtcpDest);
  }
}

void Driver::Tick(int64_t now) {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<uint8_t> headers;
  std::vector<PendingFrame> pending;
  for (auto& cam : cams_) {
    for (int k = 0; k < 2; ++k) {
      if (cam->sessions[k].empty()) continue;
      msgs.clear();
      iov.clear();
      headers.clear();
      pending.clear();
      std::vector<Session*> list = cam->sessions[k];  // a TCP send may drop a session
      for (Session* s : list) {
        if (s->dead || !s->playing) continue;
        int64_t due = s->playUs + int64_t(s->frame * 1000000 / uint64_t(opt_.fps));
        if (now - due > kMaxLagUs) {  // the driver stalled: skip ahead rather than burst
          uint64_t behind = uint64_t(now - due) * uint64_t(opt_.fps) / 1000000;
          s->frame += behind;
          cam->stats[k].dropped += behind;
          due = s->playUs + int64_t(s->frame * 1000000 / uint64_t(opt_.fps));
        }
        if (due <= now) SendFrame(s, now, &msgs, &iov, &headers, &pending);
        if (!s->dead && now >= s->nextSrUs) {
          SendSr(s, now);
          s->nextSrUs = now + kSrEveryUs;
        }
      }
      if (msgs.empty()) continue;
      for (size_t i = 0; i < msgs.size(); ++i) {  // the vectors no longer move: point into them
        iov[2 * i].iov_base = headers.data() + kMinRtpHeader * i;
        msgs[i].msg_hdr.msg_iov = &iov[2 * i];
      }
      int fd = cam->udp[k][0]->fd;
      size_t timed = 0;  // pictures of the batch whose sent time is known
      for (size_t sent = 0; sent < msgs.size();) {
        int n = sendmmsg(fd, msgs.data() + sent, unsigned(std::min<size_t>(kMaxBatch, msgs.size() - sent)), 0);
        if (n <= 0) {
          // A full send buffer or an unreachable port: the rest of this tick's packets are lost, as on a network.
          cam->stats[k].dropped += msgs.size() - sent;
          break;
        }
        sent += size_t(n);
        int64_t wall = ClockNs(CLOCK_REALTIME), mono = ClockNs(CLOCK_MONOTONIC);
        for (; timed < pending.size() && pending[timed].lastMessage < sent; ++timed)
          Sent(pending[timed].session, pending[timed].rtp, pending[timed].dueUs, wall, mono);
      }
    }
    if (opt_.motionEvery > 0 && now >= cam->nextMotionUs) {
      cam->nextMotionUs = now + int64_t(opt_.motionEvery) * 1000000;
      std::vector<Conn*> clients = cam->eventClients;
      for (Conn* c : clients) Send(c, "event motion_detection on\n");
    }
  }
}

void Driver::Housekeeping(int64_t now) {
  std::vector<Session*> expired;
  // Collected first and dropped afterwards, because DropSession erases from the map being walked.
  // TCP sessions are left out; they end with their connection.
  for (auto& kv : sessions_)
    if (!kv.second->tcp && now - kv.second->heardUs > kUdpSessionTimeoutUs) expired.push_back(kv.second.get());
  for (Session* s : expired) DropSession(s);
  // Kill marks the connection but leaves conns_ unchanged, so it can be called inside this loop.
  // Clients that are logged in may stay silent for any length of time.
  for (Conn* c : conns_)
    if (!c->dead && c->proto == Listener::kEvents && c->eventStep < 2 && now - c->openedUs > kEventLoginTimeoutUs)
      Kill(c);
}

void Driver::Summary(int64_t now) {
  double seconds = double(now - startUs_) / 1e6;
  uint64_t bytes = 0, frames = 0, packets = 0;
  int streams = 0;
  for (auto& cam : cams_) {
    for (int k = 0; k < 2; ++k) {
      const StreamStats& st = cam->stats[k];
      if (st.sessions == 0) continue;
      ++streams;
      printf("load_driver stream %s %s sessions=%" PRIu64 " frames=%" PRIu64 " packets=%" PRIu64
             " bytes=%" PRIu64 " dropped=%" PRIu64 " mbit/s=%.2f\n",
             cam->address.c_str(), kKindNames[k], st.sessions, st.frames, st.packets, st.bytes, st.dropped,
             seconds > 0 ? double(st.bytes) * 8 / seconds / 1e6 : 0.0);
      bytes += st.bytes;
      frames += st.frames;
      packets += st.packets;
    }
  }
  printf("load_driver summary seconds=%.1f streams=%d frames=%" PRIu64 " packets=%" PRIu64 " mbit/s=%.2f\n",
         seconds, streams, frames, packets, seconds > 0 ? double(bytes) * 8 / seconds / 1e6 : 0.0);
  // The bucket holding the p-th fraction of the pictures, by its upper edge.
  auto lateAt = [this](double p) -> long long {
    if (lateFrames_ == 0) return 0;
    uint64_t want = std::max<uint64_t>(1, uint64_t(p * double(lateFrames_) + 0.5)), seen = 0;
    for (size_t i = 0; i < kLateBuckets; ++i)
      if ((seen += late_[i]) >= want) return (long long)((int64_t(i) + 1) * kLateBucketNs / 1000);
    return (long long)(int64_t(kLateBuckets) * kLateBucketNs / 1000);
  };
  printf("load_driver lateness frames=%" PRIu64 " p50_us=%lld p99_us=%lld max_us=%lld (sent minus schedule)\n",
         lateFrames_, lateAt(0.5), lateAt(0.99), (long long)(lateMaxNs_ / 1000));
  fflush(stdout);
}

int Driver::Run() {
  signal(SIGPIPE, SIG_IGN);
  if (!Setup()) return 1;
  if (!opt_.sendLog.empty()) {
    sendLog_ = fopen(opt_.sendLog.c_str(), "w");
    if (!sendLog_) {
      fprintf(stderr, "load_driver: cannot write %s: %s\n", opt_.sendLog.c_str(), strerror(errno));
      return 1;
    }
    setvbuf(sendLog_, nullptr, _IOFBF, 1 << 20);
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  Pollable sigTag(Pollable::kSignal), timerTag(Pollable::kTimer);
  int sfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  Add(sfd, &sigTag, EPOLLIN);
  int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec its{};
  its.it_interval.tv_nsec = 1000000;  // the 1 ms pacing tick
  its.it_value.tv_nsec = 1000000;
  timerfd_settime(tfd, 0, &its, nullptr);
  Add(tfd, &timerTag, EPOLLIN);

  startUs_ = MonotonicUs();
  for (int k = 0; k < 2; ++k) {
    const Capture& c = cap_[k];
    double mbit = double(c.payloadBytes + kMinRtpHeader * c.packets.size()) * 8 * opt_.fps / double(c.Frames()) / 1e6;
    printf("load_driver capture %s frames=%zu packets=%zu fps=%d mbit/s=%.2f\n", kKindNames[k], c.Frames(),
           c.packets.size(), opt_.fps, mbit);
  }
  printf("load_driver ready cameras=%d streams=%d addresses=%s-%s http=%d rtsp=%d events=%d user=%s\n",
         opt_.count, opt_.count * 2, cams_.front()->address.c_str(), cams_.back()->address.c_str(), kHttpPort,
         kRtspPort, kEventPort, opt_.user.c_str());
  fflush(stdout);

  epoll_event events[256];
  while (!stop_) {
    int n = epoll_wait(ep_, events, 256, 100);
    if (n < 0 && errno != EINTR) break;
    int64_t now = MonotonicUs();
    bool tick = false;
    for (int i = 0; i < n; ++i) {
      Pollable* p = static_cast<Pollable*>(events[i].data.ptr);
      switch (p->type) {
        case Pollable::kListener: Accept(static_cast<Listener*>(p)); break;
        case Pollable::kConn: OnConn(static_cast<Conn*>(p), events[i].events); break;
        case Pollable::kUdp: OnUdp(static_cast<UdpSocket*>(p)); break;
        case Pollable::kTimer: {
          uint64_t expirations;
          if (read(tfd, &expirations, sizeof expirations) > 0) tick = true;
          break;
        }
        case Pollable::kSignal: {
          signalfd_siginfo si;
          if (read(sfd, &si, sizeof si) > 0) {
            // SIGUSR1: no more frames (sessions stay up), so that the frames
            // sent can all have arrived before the plug-in is stopped.
            if (si.ssi_signo == SIGUSR1) {
              paused_ = true;
              printf("load_driver paused: no more frames\n");
              fflush(stdout);
            } else {
              stop_ = true;
            }
          }
          break;
        }
      }
    }
    if (tick && !paused_) Tick(now);
    if (now >= nextHousekeepUs_) {
      Housekeeping(now);
      nextHousekeepUs_ = now + 1000000;
    }
    if (opt_.seconds > 0 && now - startUs_ >= int64_t(opt_.seconds) * 1000000) stop_ = true;
    Reap();
  }
  Summary(MonotonicUs());
  for (Conn* c : conns_) Kill(c);
  Reap();
  if (sendLog_ && fclose(sendLog_) != 0) {
    fprintf(stderr, "load_driver: writing %s: %s\n", opt_.sendLog.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

void Usage() {
  fprintf(stderr,
          "usage: load_driver --jpeg FILE --mpeg4 FILE [--count N] [--first N] [--prefix A.B.C]\n"
          "                   [--user NAME] [--password P] [--fps N] [--motion-every S] [--seconds N]\n"
          "                   [--server-port P] [--send-log FILE]\n"
          "The password may come from $LOAD_PASSWORD; there is no built-in one.\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* p = getenv("LOAD_PASSWORD")) o.password = p;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) { Usage(); exit(2); }
      return argv[++i];
    };
    auto number = [&](int low, int high) {
      std::string v = value();
      char* end = nullptr;
      long n = strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < low || n > high) {
        fprintf(stderr, "load_driver: %s takes %d to %d\n", a.c_str(), low, high);
        exit(2);
      }
      return int(n);
    };
    if (a == "--jpeg") o.captures[0] = value();
    else if (a == "--mpeg4") o.captures[1] = value();
    else if (a == "--count") o.count = number(1, kMaxCameras);
    else if (a == "--first") o.first = number(1, 254);
    else if (a == "--prefix") o.prefix = value();
    else if (a == "--user") o.user = value();
    else if (a == "--password") o.password = value();
    else if (a == "--fps") o.fps = number(1, 60);
    else if (a == "--motion-every") o.motionEvery = number(0, 3600);
    else if (a == "--seconds") o.seconds = number(0, 86400);
    else if (a == "--server-port") o.serverPort = number(1024, 65532);
    else if (a == "--send-log") o.sendLog = value();
    else { Usage(); return 2; }
  }
  if (o.captures[0].empty() || o.captures[1].empty() || o.password.empty()) {
    Usage();
    return 2;
  }
  if (o.first + o.count - 1 > 255) {
    fprintf(stderr, "load_driver: addresses run past .255\n");
    return 2;
  }
  Driver driver(o);
  return driver.Run();
}
