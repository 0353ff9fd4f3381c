// The plug-in half of bench/rtsp_ingest_bench.sh: the manager's I/O loop on a
// thread of its own, as the host's Read runs it, with one device whose RTSP
// input ingests a camera's stream for a fixed time and hands every frame to a
// counting host callback. The script runs FFmpeg on the same stream beside it
// and compares the CPU time and peak memory of both processes.
//
//   rtsp_ingest_driver --host ADDR --path /h264 --codec h264|jpeg
//                      --transport udp|tcp --seconds 30 [--first-port 46980]
// (the seconds count from the first frame, at most 10 s after the start)
//   rtsp_ingest_driver --idle     (the process alone, for its baseline memory)
//
// Prints one line:
//   frames N keyframes K bytes B latency_us p50 X p99 Y max Z samples S (how)
// Latency is from the last packet of a frame to the host callback: over UDP
// from the kernel's receive time of the last datagram read from the RTP
// socket (SIOCGSTAMPNS), which is the one that completed the frame unless the
// same batched read took datagrams of the next frame too (then it is later,
// and the figure shorter, by at most one burst's spread); over TCP from the
// poll wake-up that brought its bytes (the kernel keeps no per-read time on a
// TCP socket).
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  bool idle = false;
};

Options g_options;
RTSPTestDevice* g_device = nullptr;
std::atomic<int64_t> g_lastWakeNs{0};
std::atomic<int64_t> g_firstFrame{0};
uint64_t g_frames = 0, g_keyFrames = 0, g_bytes = 0;
std::vector<int64_t> g_latencyNs;

int64_t RealtimeNs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The kernel's receive time of the last datagram read from the video RTP
// socket; 0 when there is none (the first ask turns the stamping on).
int64_t LastDatagramNs() {
  RTSPTestInput* input = g_device != nullptr ? g_device->RtspInput() : nullptr;
  if (input == nullptr || !input->videoChannel) return 0;
  timespec stamp;
  if (ioctl(input->videoChannel->rtp.fd, SIOCGSTAMPNS, &stamp) != 0) return 0;
  return int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
}

int Callback(HostRecord* record, void*) {
  if (record->kind == kRecordVideo) {
    const int64_t now = RealtimeNs();
    const int64_t from = g_options.tcp ? g_lastWakeNs.load() : LastDatagramNs();
    if (from > 0 && now >= from) g_latencyNs.push_back(now - from);
    if (g_frames++ == 0) g_firstFrame.store(now);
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
    } else if (a == "--first-port") {
      g_options.firstPort = static_cast<uint16_t>(atoi(argv[++i]));
    } else {
      return false;
    }
  }
  return g_options.idle || !g_options.host.empty();
}

int64_t Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

// The loop's wait, seen from outside: the plug-in waits in poll(2); this
// definition in the executable stands in front of the C library's and notes
// when a wait ends with something ready.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  const int ready = ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, nullptr);
  if (ready > 0) g_lastWakeNs.store(RealtimeNs());
  return ready;
}

int main(int argc, char** argv) {
  if (!ParseArgs(argc, argv)) {
    fprintf(stderr,
            "usage: %s --host ADDR --path PATH --codec h264|jpeg|mpeg4 --transport udp|tcp "
            "[--seconds N] [--first-port P] | --idle\n",
            argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (g_options.idle) {
    ipManager manager;
    printf("idle\n");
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

  {
    ipManager manager;
    const std::string text = "<Nexo Delta=\"1\"><Devices ID=\"2686976\"><Device Number=\"1\" ipAddress=\"" +
                             g_options.host + "\" Enabled=\"1\" /></Devices></Nexo>";
    TiXmlDocument document;
    document.Parse(text.c_str());
    manager.ApplyConfig(document, false);
    std::thread loop([&manager] { manager.RunLoop(); });
    // FFmpeg's -t counts from its first packet; the plug-in's time counts
    // from its first frame (frames wait for the camera's first sender
    // report), so that both take about the same number of frames.
    for (int i = 0; i < 1000 && g_firstFrame.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(g_options.seconds));
    manager.RequestClose();
    loop.join();
  }
  unlink(settings.c_str());
  rmdir(dir);
  printf("frames %llu keyframes %llu bytes %llu latency_us p50 %.1f p99 %.1f max %.1f samples %zu (%s)\n",
         static_cast<unsigned long long>(g_frames), static_cast<unsigned long long>(g_keyFrames),
         static_cast<unsigned long long>(g_bytes), Percentile(g_latencyNs, 0.50) / 1000.0,
         Percentile(g_latencyNs, 0.99) / 1000.0, Percentile(g_latencyNs, 1.0) / 1000.0, g_latencyNs.size(),
         g_options.tcp ? "poll wake-up to callback" : "kernel receive of the last datagram to callback");
  return 0;
}
