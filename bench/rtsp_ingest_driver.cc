// The plug-in half of bench/rtsp_ingest_bench.sh: the manager's I/O loop on a
// thread of its own, as the host's Read runs it, with one device whose RTSP
// input ingests a camera's stream for a fixed time and hands every frame to a
// counting host callback. The script runs FFmpeg on the same stream beside it
// and compares the CPU time and peak memory of both processes.
//
//   rtsp_ingest_driver --host ADDR --path /h264 --codec h264|jpeg
//                      --transport udp|tcp --seconds 30 [--first-port 46980]
//                      [--frames N] [--floor]
// (the seconds count from the first frame, at most 10 s after the start;
// with --frames the run ends at the N-th frame instead, or after three
// times the seconds)
//   rtsp_ingest_driver --idle     (the process alone, for its baseline memory)
//
// Prints these lines:
//   frames N keyframes K bytes B latency_us p50 X p99 Y max Z samples S held H (how)
//          from_first_bytes_us p50 X p95 Y   (over TCP; -1 over UDP)
//   loop nvcsw W        (the loop thread's own wake-ups)
//   first frame T ms after the device was configured
//   rusage user_us U sys_us S nvcsw W maxrss_kb M
//
// With --floor the plug-in is not used at all: a bare RTSP client of a few
// blocking requests sets the stream up, then a loop does what any receiver
// must and nothing else: one poll(2) wait, then over UDP recvmmsg(2) with
// the batch sizes the plug-in's receiver uses (4, doubling to 64 while a call
// comes back full, at most 64 datagrams a pass), over TCP one recv(2) into a
// buffer of the RTSP connection's size. Frames are counted by the marker bit
// (the RTP header's second byte, found through the interleaved framing over
// TCP). It prints
//   floor frames N datagrams D bytes B
// and the same rusage line,
// and is the lowest CPU any receiver of the same stream can spend.
// Latency is from the last packet of a frame to the host callback (frames
// held for the first sender report, H of them, are not sampled): over UDP
// from the kernel's receive time of the last datagram read from the RTP
// socket (its SO_TIMESTAMPNS stamp), which is the one that completed the frame unless the
// same batched read took datagrams of the next frame too (then it is later,
// and the figure shorter, by at most one burst's spread); over TCP from the
// kernel's receive time of the last read on the RTSP connection before the
// callback (SO_TIMESTAMPNS, which over TCP stamps a read with the arrival of
// the last segment it took: the frame's last bytes, unless the same read took
// bytes of the next frame too). Over TCP also from the first read after the
// frame before was handed on (one that took a single interleaved frame of
// another channel, such as a sender report, aside): that takes in what a
// camera holding a frame's rest back until its start is acknowledged
// (Nagle's algorithm) adds while the reader waits. Its p95, not p99: GStreamer's H.264 camera sends a key
// frame's first packet (an access unit delimiter) a frame interval ahead of
// the rest, which puts a frame interval on every key frame (one frame in 30
// to 60 here).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "plugin/host_interface.h"
#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "stream/port_pair_allocator.h"
#include "support/rtsp_test_device.h"

namespace {

struct Options {
  std::string host;
  std::string path = "/h264";
  CodecType codec = CodecType::H264;
  bool tcp = false;
  int seconds = 30;
  uint16_t firstPort = 46980;
  uint64_t frames = 0;  // 0: run for the seconds
  bool idle = false;
  bool floor = false;
};

Options g_options;
RTSPTestDevice* g_device = nullptr;
// The kernel's receive time of the last TCP read (see recv below), and of
// the first read since the last frame was handed on.
std::atomic<int64_t> g_lastBytesNs{0};
std::atomic<int64_t> g_firstBytesNs{0};
std::vector<int64_t> g_fromFirstNs;
std::atomic<int64_t> g_firstFrame{0};
std::atomic<uint64_t> g_frames{0};
// Wakes the main thread at the last frame wanted: it must not poll for it,
// or its own wake-ups would count as the loop's.
std::mutex g_doneMutex;
std::condition_variable g_done;
uint64_t g_keyFrames = 0, g_bytes = 0;
std::vector<int64_t> g_latencyNs;
// Frames handed on less than this long after the one before were held for
// the first sender report (a live stream's come a frame interval apart).
constexpr int64_t kHeldGapNs = 5000000;
uint64_t g_heldFrames = 0;
int64_t g_lastFrameNs = 0;
// The loop thread's own usage, taken as it ends.
rusage g_loopUsage{};

int64_t RealtimeNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The kernel's receive time of the last datagram the video RTP socket took
// (the socket asks for every datagram's, SO_TIMESTAMPNS); 0 when there is
// none.
int64_t LastDatagramNs() {
  RTSPTestInput* input = g_device != nullptr ? g_device->RtspInput() : nullptr;
  if (input == nullptr || !input->videoChannel) return 0;
  return input->videoChannel->rtp.lastArrivalNs;
}

int Callback(HostRecord* record, void*) {
  // A frame that comes after the last one wanted, before the loop sees the
  // close, is not counted: every client takes exactly the frames asked.
  if (record->kind == kRecordVideo && g_options.frames != 0 && g_frames.load() >= g_options.frames) return 0;
  if (record->kind == kRecordVideo) {
    const int64_t now = RealtimeNs();
    const int64_t from = g_options.tcp ? g_lastBytesNs.load() : LastDatagramNs();
    // Frames held back while the receiver waited for the camera's first
    // sender report (at most two seconds) are handed on together when it
    // ends; their wait is that rule's, not the receive path's, and they are
    // counted apart: a frame handed on right behind the one before.
    const bool held = g_lastFrameNs != 0 && now - g_lastFrameNs < kHeldGapNs;
    const int64_t previous = g_lastFrameNs;
    g_lastFrameNs = now;
    if (held) {
      ++g_heldFrames;
    } else if (from > 0 && now >= from) {
      g_latencyNs.push_back(now - from);
      const int64_t first = g_firstBytesNs.load();
      // Only a frame whose bytes all came after the one before was handed
      // on: one held in the receiver behind it (the first after the wait
      // for a sender report) has its time elsewhere.
      if (g_options.tcp && first > previous && now >= first) g_fromFirstNs.push_back(now - first);
    }
    g_firstBytesNs.store(0);
    const uint64_t taken = g_frames++;
    if (taken == 0) g_firstFrame.store(now);
    if (g_options.frames != 0 && taken + 1 == g_options.frames) {
      std::lock_guard<std::mutex> lock(g_doneMutex);
      g_done.notify_all();
    }
    if (record->u.media.frameType == 1) ++g_keyFrames;
    g_bytes += record->payloadLength;
  } else if (record->kind == kRecordLog && record->u.log.level >= kLogWarning) {
    fprintf(stderr, "log %llu: %s\n", static_cast<unsigned long long>(record->u.log.level),
            reinterpret_cast<const char*>(static_cast<uintptr_t>(record->payload)));
  }
  return 0;
}

ipDevice* MakeDevice(uint32_t number) {
  RTSPConnectionInfo info;
  info.videoCodec = g_options.codec;
  info.streamPath = g_options.path;
  info.useTCP = g_options.tcp;
  g_device = new RTSPTestDevice(number, g_options.host, info);
  g_device->RtspInput()->deliverToHost = true;
  g_device->RtspInput()->keepFrames = false;
  return g_device;
}

bool ParseArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--idle") {
      g_options.idle = true;
    } else if (a == "--floor") {
      g_options.floor = true;
    } else if (value == nullptr) {
      return false;
    } else if (a == "--host") {
      g_options.host = argv[++i];
    } else if (a == "--path") {
      g_options.path = argv[++i];
    } else if (a == "--codec") {
      const std::string c = argv[++i];
      g_options.codec = c == "jpeg" ? CodecType::JPEG : c == "mpeg4" ? CodecType::MPEG4 : CodecType::H264;
    } else if (a == "--transport") {
      g_options.tcp = std::string(argv[++i]) == "tcp";
    } else if (a == "--seconds") {
      g_options.seconds = atoi(argv[++i]);
    } else if (a == "--frames") {
      g_options.frames = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--first-port") {
      g_options.firstPort = static_cast<uint16_t>(atoi(argv[++i]));
    } else {
      return false;
    }
  }
  return g_options.idle || !g_options.host.empty();
}

// The process's own CPU time to the microsecond (GNU time prints hundredths),
// its voluntary context switches and its peak resident memory.
void PrintRusage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  printf("rusage user_us %lld sys_us %lld nvcsw %ld maxrss_kb %ld\n",
         static_cast<long long>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec,
         static_cast<long long>(usage.ru_stime.tv_sec) * 1000000 + usage.ru_stime.tv_usec, usage.ru_nvcsw,
         usage.ru_maxrss);
}

int64_t Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}


// The floor's RTSP client: blocking requests on one connection, replies read
// to their end (head and Content-Length body); enough for one camera that
// answers as GStreamer's server does.
class BareRtsp {
 public:
  ~BareRtsp() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(const std::string& host) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(554);
    return fd_ >= 0 && inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1 &&
           connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // The reply's head and body; false unless it is a 200.
  bool Request(const std::string& method, const std::string& url, const std::string& headers, std::string* head,
               std::string* body) {
    const std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                             "\r\nUser-Agent: corvane-floor\r\n" + headers + "\r\n";
    if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    std::string got;
    size_t end = std::string::npos;
    char chunk[4096];
    for (;;) {
      // Interleaved frames may come before the reply (a shared medium
      // already playing): they are not part of it.
      while (got.size() >= 4 && got[0] == '$') {
        const size_t frame = 4 + ((size_t{static_cast<uint8_t>(got[2])} << 8) | static_cast<uint8_t>(got[3]));
        if (got.size() < frame) break;
        got.erase(0, frame);
      }
      if (got.empty() || got[0] != '$') {
        end = got.find("\r\n\r\n");
        if (end != std::string::npos) break;
      }
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      got.append(chunk, static_cast<size_t>(n));
    }
    *head = got.substr(0, end + 2);
    const std::string length = Header(*head, "Content-Length");
    const size_t want = length.empty() ? 0 : strtoul(length.c_str(), nullptr, 10);
    while (got.size() < end + 4 + want) {
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      got.append(chunk, static_cast<size_t>(n));
    }
    *body = got.substr(end + 4, want);
    pending_ = got.substr(end + 4 + want);  // interleaved data right behind PLAY's reply
    return head->compare(0, 12, "RTSP/1.0 200") == 0;
  }
  static std::string Header(const std::string& head, const std::string& name) {
    const std::string key = "\r\n" + name + ":";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    size_t from = at + key.size();
    while (from < head.size() && head[from] == ' ') ++from;
    return head.substr(from, head.find("\r\n", from) - from);
  }
  int fd() const { return fd_; }
  const std::string& pending() const { return pending_; }

 private:
  int fd_ = -1;
  int cseq_ = 0;
  std::string pending_;
};

int BindUdp(const std::string& host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  (void)host;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int RunFloor() {
  BareRtsp rtsp;
  const std::string url = "rtsp://" + g_options.host + ":554" + g_options.path;
  std::string head, body;
  if (!rtsp.Connect(g_options.host) ||
      !rtsp.Request("DESCRIBE", url, "Accept: application/sdp\r\n", &head, &body)) {
    fprintf(stderr, "floor: DESCRIBE failed\n%s\n", head.c_str());
    return 1;
  }
  // The first video medium's control, resolved against Content-Base.
  std::string control;
  const size_t video = body.find("m=video");
  const size_t at = video == std::string::npos ? std::string::npos : body.find("a=control:", video);
  if (at != std::string::npos) control = body.substr(at + 10, body.find_first_of("\r\n", at) - at - 10);
  std::string base = BareRtsp::Header(head, "Content-Base");
  if (base.empty()) base = url + "/";
  const std::string track = control.compare(0, 7, "rtsp://") == 0 ? control : base + control;
  const uint16_t rtpPort = g_options.firstPort;
  int rtpFd = -1, rtcpFd = -1;
  std::string transport;
  if (g_options.tcp) {
    transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  } else {
    rtpFd = BindUdp(g_options.host, rtpPort);
    rtcpFd = BindUdp(g_options.host, static_cast<uint16_t>(rtpPort + 1));
    if (rtpFd < 0 || rtcpFd < 0) {
      fprintf(stderr, "floor: cannot bind ports %u-%u\n", rtpPort, rtpPort + 1);
      return 1;
    }
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1);
  }
  if (!rtsp.Request("SETUP", track, "Transport: " + transport + "\r\n", &head, &body)) {
    fprintf(stderr, "floor: SETUP failed\n%s\n", head.c_str());
    return 1;
  }
  std::string session = BareRtsp::Header(head, "Session");
  session = session.substr(0, session.find(';'));
  // No Range: on a medium the camera shares, a PLAY with one is a seek.
  if (!rtsp.Request("PLAY", base, "Session: " + session + "\r\n", &head, &body)) {
    fprintf(stderr, "floor: PLAY failed\n%s\n", head.c_str());
    return 1;
  }
  const int64_t deadline = RealtimeNs() + int64_t{g_options.seconds} * 3 * 1000000000;
  const uint64_t wanted = g_options.frames != 0 ? g_options.frames : uint64_t{30} * g_options.seconds;
  uint64_t frames = 0, datagrams = 0, bytes = 0;
  if (g_options.tcp) {
    // As the RTSP connection reads: one recv a wake-up into a 1 MiB buffer;
    // the framing is walked only to find the marker bits.
    std::vector<uint8_t> buffer(1 << 20);
    std::string carry = rtsp.pending();
    size_t held = std::min(carry.size(), buffer.size());
    memcpy(buffer.data(), carry.data(), held);
    const int fd = rtsp.fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    while (frames < wanted && RealtimeNs() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = recv(fd, buffer.data() + held, buffer.size() - held, 0);
      if (n == 0) break;
      if (n < 0) continue;
      held += static_cast<size_t>(n);
      bytes += static_cast<uint64_t>(n);
      size_t pos = 0;
      while (held - pos >= 4 && buffer[pos] == '$') {
        const size_t length = (size_t{buffer[pos + 2]} << 8) | buffer[pos + 3];
        if (held - pos < 4 + length) break;
        if (buffer[pos + 1] == 0 && length >= 12) {
          ++datagrams;
          if (buffer[pos + 5] & 0x80) ++frames;
        }
        pos += 4 + length;
      }
      if (held - pos >= 4 && buffer[pos] != '$') {
        // An RTSP message in between (none is expected): skip to the next frame.
        const uint8_t* next = static_cast<const uint8_t*>(memchr(buffer.data() + pos + 1, '$', held - pos - 1));
        pos = next != nullptr ? static_cast<size_t>(next - buffer.data()) : held;
      }
      memmove(buffer.data(), buffer.data() + pos, held - pos);
      held -= pos;
    }
  } else {
    constexpr int kMaxPerPass = 64;
    std::vector<std::vector<uint8_t>> slots(kMaxPerPass, std::vector<uint8_t>(1500));
    std::vector<mmsghdr> headers(kMaxPerPass);
    std::vector<iovec> vectors(kMaxPerPass);
    std::vector<sockaddr_in> sources(kMaxPerPass);
    for (int i = 0; i < kMaxPerPass; ++i) {
      vectors[i] = iovec{slots[i].data(), slots[i].size()};
      headers[i].msg_hdr = msghdr{};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &sources[i];
    }
    int batch = 4;
    char rtcp[1500];
    while (frames < wanted && RealtimeNs() < deadline) {
      pollfd p[2] = {{rtpFd, POLLIN, 0}, {rtcpFd, POLLIN, 0}};
      if (poll(p, 2, 1000) <= 0) continue;
      if (p[1].revents & POLLIN) (void)recv(rtcpFd, rtcp, sizeof rtcp, MSG_DONTWAIT);
      if (!(p[0].revents & POLLIN)) continue;
      int read = 0;
      while (read < kMaxPerPass) {
        const int want = std::min(batch, kMaxPerPass - read);
        for (int i = 0; i < want; ++i) headers[i].msg_hdr.msg_namelen = sizeof sources[i];
        const int got = recvmmsg(rtpFd, headers.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
          ++datagrams;
          bytes += headers[i].msg_len;
          if (headers[i].msg_len >= 12 && (slots[i][1] & 0x80)) ++frames;
        }
        read += got;
        if (got < want) break;
        batch = std::min(2 * batch, kMaxPerPass);
      }
    }
    close(rtpFd);
    close(rtcpFd);
  }
  rtsp.Request("TEARDOWN", base, "Session: " + session + "\r\n", &head, &body);
  printf("floor frames %llu datagrams %llu bytes %llu\n", static_cast<unsigned long long>(frames),
         static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes));
  PrintRusage();
  return 0;
}
}  // namespace

// The plug-in's reads of its RTSP connection, seen from outside: over TCP
// it reads with recv(2) or recvmsg(2); these definitions in the executable
// stand in front of the C library's and note the kernel's receive time of
// what each read took. A descriptor read with recv has SO_TIMESTAMPNS turned
// on at its first read (the call is then a recvmsg with room for the time);
// one read with recvmsg is looked at only when the caller asked for the time
// itself. The floor and the UDP runs read as they would without them.
namespace {
bool g_stamped[4096];

// A read of one whole interleaved frame on a channel other than the video's
// RTP (a sender report, say) starts no video frame.
bool OnlyOtherChannel(const msghdr* message, size_t length) {
  if (message->msg_iovlen < 1 || length < 4) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(message->msg_iov[0].iov_base);
  return bytes[0] == '$' && bytes[1] != 0 && 4 + ((size_t{bytes[2]} << 8) | bytes[3]) == length;
}

void NoteReceiveTime(const msghdr* message, size_t length) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      const int64_t ns = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
      g_lastBytesNs.store(ns);
      if (g_firstBytesNs.load() == 0 && !OnlyOtherChannel(message, length)) g_firstBytesNs.store(ns);
    }
  }
}
}  // namespace

extern "C" ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  const ssize_t n = syscall(SYS_recvmsg, fd, message, flags);
  if (n > 0 && g_options.tcp && !g_options.floor && message->msg_control != nullptr)
    NoteReceiveTime(message, static_cast<size_t>(n));
  return n;
}

extern "C" ssize_t recv(int fd, void* into, size_t length, int flags) {
  if (!g_options.tcp || g_options.floor || fd < 0 || fd >= static_cast<int>(sizeof g_stamped))
    return syscall(SYS_recvfrom, fd, into, length, flags, nullptr, nullptr);
  if (!g_stamped[fd]) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    g_stamped[fd] = true;
  }
  iovec vector{into, length};
  uint64_t control[8];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = syscall(SYS_recvmsg, fd, &message, flags);
  if (n > 0) NoteReceiveTime(&message, static_cast<size_t>(n));
  return n;
}

int main(int argc, char** argv) {
  if (!ParseArgs(argc, argv)) {
    fprintf(stderr,
            "usage: %s --host ADDR --path PATH --codec h264|jpeg|mpeg4 --transport udp|tcp "
            "[--seconds N] [--first-port P] [--frames N] [--floor] | --idle\n",
            argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (g_options.floor) return RunFloor();
  if (g_options.idle) {
    ipManager manager;
    printf("idle\n");
    PrintRusage();
    return 0;
  }
  char dir[] = "/tmp/corvane-ingest-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string settings = std::string(dir) + "/CorvanePI.xml";
  SetHostCallback(&Callback);
  GetPluginInstance()->SetSettingsFileName(settings);
  GetPluginInstance()->SetDeviceFactory(&MakeDevice);
  PortPairAllocator::Instance().SetRange(g_options.firstPort, 10);
  g_latencyNs.reserve(static_cast<size_t>(g_options.seconds) * 100 + 100);
  g_fromFirstNs.reserve(g_latencyNs.capacity());

  const int64_t startNs = RealtimeNs();
  {
    ipManager manager;
    const std::string text = "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"" +
                             g_options.host + "\" Enabled=\"1\" /></Devices></Nexo>";
    TiXmlDocument document;
    document.Parse(text.c_str());
    manager.ApplyConfig(document, false);
    std::thread loop([&manager] {
      manager.RunLoop();
      getrusage(RUSAGE_THREAD, &g_loopUsage);
    });
    // FFmpeg's -t counts from its first packet; the plug-in's time counts
    // from its first frame (frames wait for the camera's first sender
    // report), so that both take about the same number of frames.
    if (g_options.frames != 0) {
      // A fixed number of frames, the same count the script asks of FFmpeg.
      std::unique_lock<std::mutex> lock(g_doneMutex);
      g_done.wait_for(lock, std::chrono::seconds(3 * g_options.seconds),
                      [] { return g_frames.load() >= g_options.frames; });
    } else {
      for (int i = 0; i < 1000 && g_firstFrame.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::seconds(g_options.seconds));
    }
    manager.RequestClose();
    loop.join();
  }
  unlink(settings.c_str());
  rmdir(dir);
  printf("frames %llu keyframes %llu bytes %llu latency_us p50 %.1f p99 %.1f max %.1f samples %zu held %llu (%s)"
         " from_first_bytes_us p50 %.1f p95 %.1f\n",
         static_cast<unsigned long long>(g_frames.load()), static_cast<unsigned long long>(g_keyFrames),
         static_cast<unsigned long long>(g_bytes), Percentile(g_latencyNs, 0.50) / 1000.0,
         Percentile(g_latencyNs, 0.99) / 1000.0, Percentile(g_latencyNs, 1.0) / 1000.0, g_latencyNs.size(),
         static_cast<unsigned long long>(g_heldFrames),
         g_options.tcp ? "kernel receive of the last bytes read to callback"
                       : "kernel receive of the last datagram to callback",
         Percentile(g_fromFirstNs, 0.50) / 1000.0, Percentile(g_fromFirstNs, 0.95) / 1000.0);
  printf("loop nvcsw %ld\n", g_loopUsage.ru_nvcsw);
  printf("first frame %.0f ms after the device was configured\n",
         g_firstFrame.load() > 0 ? (g_firstFrame.load() - startNs) / 1e6 : -1.0);
  PrintRusage();
  return 0;
}
