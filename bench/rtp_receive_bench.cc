// The RTP receive path (parse, reorder, assemble, depacketize) with
// 1,400-byte packets: H.264 FU-A frames, RTP/JPEG frames and G.711 packets,
// interleaved (each packet copied in) and as datagrams (read in place, one
// loop pass for a frame's burst), each beside a plain memcpy of the same
// payload bytes in the same run; a frame's burst of datagrams on loopback
// read by the receiver's socket pass (recvmmsg into the packets it stores)
// beside a bare recvfrom(2) loop and bare recvmmsg(2) calls over the same
// burst; and the resident memory of an idle receiver and of one that
// delivered 1,000 frames.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "net/fd_sets.h"
#include "stream/rtp_socket.h"
#include "stream/sdp.h"

namespace {

constexpr size_t kPacketSize = 1400;
constexpr size_t kHeaderSize = 12;

// The SPS and PPS of a GStreamer x264 stream, so IDR frames are complete.
const char kH264Sdp[] =
    "v=0\nm=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z2QADKy0FCPy4C1BgYGpQAAAAwBAAAAFI8UKqA==,aO88sA==\n";
const char kJpegSdp[] = "v=0\nm=video 0 RTP/AVP 26\n";
const char kPcmuSdp[] = "v=0\nm=audio 0 RTP/AVP 0\n";

struct Stream {
  std::vector<std::vector<uint8_t>> packets;  // one frame's packets
  uint64_t payloadBytes = 0;                  // what the frame carries
};

void WriteHeader(std::vector<uint8_t>& packet, int payloadType, bool marker) {
  std::fill(packet.begin(), packet.begin() + kHeaderSize, 0);
  uint8_t* p = packet.data();
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType);
  p[8] = 0x12;  // SSRC
}

// Stamps sequence number and timestamp into a prepared packet.
void Stamp(std::vector<uint8_t>& packet, uint16_t sequence, uint32_t timestamp) {
  packet[2] = static_cast<uint8_t>(sequence >> 8);
  packet[3] = static_cast<uint8_t>(sequence);
  packet[4] = static_cast<uint8_t>(timestamp >> 24);
  packet[5] = static_cast<uint8_t>(timestamp >> 16);
  packet[6] = static_cast<uint8_t>(timestamp >> 8);
  packet[7] = static_cast<uint8_t>(timestamp);
}

// One IDR picture of frameBytes, fragmented into FU-A packets (RFC 6184 5.8).
Stream H264Frame(size_t frameBytes) {
  Stream s;
  const size_t chunk = kPacketSize - kHeaderSize - 2;
  for (size_t offset = 0; offset < frameBytes; offset += chunk) {
    size_t n = std::min(chunk, frameBytes - offset);
    bool first = offset == 0;
    bool last = offset + n == frameBytes;
    std::vector<uint8_t> packet(kHeaderSize + 2 + n, 0x5A);
    WriteHeader(packet, 96, last);
    packet[kHeaderSize] = 0x7C;                                                    // FU indicator: NRI 3, type 28
    packet[kHeaderSize + 1] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | 5);  // IDR
    // The slice header begins first_mb_in_slice 0: the picture's first slice.
    if (first) packet[kHeaderSize + 2] = 0x88;
    s.payloadBytes += n;
    s.packets.push_back(std::move(packet));
  }
  return s;
}

// One RTP/JPEG frame (RFC 2435 3.1): type 1, Q 50, 640 x 480.
Stream JpegFrame(size_t frameBytes) {
  Stream s;
  const size_t chunk = kPacketSize - kHeaderSize - 8;
  for (size_t offset = 0; offset < frameBytes; offset += chunk) {
    size_t n = std::min(chunk, frameBytes - offset);
    bool last = offset + n == frameBytes;
    std::vector<uint8_t> packet(kHeaderSize + 8 + n, 0x5A);
    WriteHeader(packet, 26, last);
    uint8_t* h = packet.data() + kHeaderSize;
    h[0] = 0;
    h[1] = static_cast<uint8_t>(offset >> 16);
    h[2] = static_cast<uint8_t>(offset >> 8);
    h[3] = static_cast<uint8_t>(offset);
    h[4] = 1;         // type
    h[5] = 50;        // Q
    h[6] = 640 / 8;   // width
    h[7] = 480 / 8;   // height
    s.payloadBytes += n;
    s.packets.push_back(std::move(packet));
  }
  return s;
}

Stream PcmuPacket(size_t payload) {
  Stream s;
  std::vector<uint8_t> packet(kHeaderSize + payload, 0x7F);
  WriteHeader(packet, 0, false);
  s.payloadBytes = payload;
  s.packets.push_back(std::move(packet));
  return s;
}

std::unique_ptr<RTPSocket> MakeReceiver(CodecType codec, const char* sdp, bool useTCP = true) {
  std::unique_ptr<RTPSocket> rtp(new RTPSocket("127.0.0.1", 0, useTCP, codec, BaseDepacketizer::kFrameBufferSize));
  SDPSession session;
  ParseSDP(session, sdp, nullptr);
  rtp->Configure(session);
  rtp->clockRate = GetClockRate(session, codec);
  return rtp;
}

// Feeds the frame's packets, stamped with fresh numbers, through the
// interleaved path; false when no frame came out at its end.
bool FeedFrame(RTPSocket& rtp, Stream& stream, uint16_t& sequence, uint32_t& timestamp, int64_t nowMs) {
  FrameDescriptor frame;
  bool delivered = false;
  for (auto& packet : stream.packets) {
    Stamp(packet, sequence++, timestamp);
    rtp.HandlePayload(packet.data(), packet.size(), nowMs, &frame);
    if (frame.HasFrame()) {
      benchmark::DoNotOptimize(frame.data);
      delivered = true;
      rtp.FrameTaken();
    }
  }
  timestamp += 3000;
  return delivered;
}

// The UDP path without the kernel: each datagram lands in the packet the
// receiver stores it as (the memcpy stands in for the kernel's copy of a
// read), and is stored as it is; then one loop pass for the frame's burst,
// as the loop makes one pass (one HandleSets, one reading of the clock)
// for what one wake-up read.
bool FeedFrameAsDatagrams(RTPSocket& rtp, Stream& stream, uint16_t& sequence, uint32_t& timestamp, int64_t nowMs) {
  FrameDescriptor frame;
  FdSet none;
  bool delivered = false;
  for (auto& packet : stream.packets) {
    Stamp(packet, sequence++, timestamp);
    RTPPacket* datagram = rtp.PendingPacket();
    datagram->SetLength(packet.size());
    std::memcpy(datagram->data, packet.data(), packet.size());
    uint64_t length = packet.size();
    rtp.ProcessReceived(datagram->data, length, nowMs);
  }
  rtp.HandleSetsWithFrame(&none, &none, &none, &frame);
  while (frame.HasFrame()) {
    benchmark::DoNotOptimize(frame.data);
    delivered = true;
    rtp.FrameTaken(&frame);
  }
  timestamp += 3000;
  return delivered;
}

void RunReceive(benchmark::State& state, CodecType codec, const char* sdp, Stream stream, bool datagrams = false) {
  std::unique_ptr<RTPSocket> rtp = MakeReceiver(codec, sdp, !datagrams);
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  const int64_t nowMs = 63835596800000LL;
  uint64_t frames = 0;
  for (auto _ : state) {
    bool delivered = datagrams ? FeedFrameAsDatagrams(*rtp, stream, sequence, timestamp, nowMs)
                               : FeedFrame(*rtp, stream, sequence, timestamp, nowMs);
    frames += delivered ? 1 : 0;
  }
  if (frames != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a frame was not delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
  state.counters["packets/frame"] = static_cast<double>(stream.packets.size());
}

// The same payload bytes copied out of the same packets into one buffer.
void RunMemcpy(benchmark::State& state, const Stream& stream, size_t offset) {
  std::vector<uint8_t> frame(stream.payloadBytes + 64);
  for (auto _ : state) {
    uint8_t* out = frame.data();
    for (const auto& packet : stream.packets) {
      size_t n = packet.size() - offset;
      std::memcpy(out, packet.data() + offset, n);
      out += n;
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
}

void BM_ReceiveH264(benchmark::State& state) {
  RunReceive(state, CodecType::H264, kH264Sdp, H264Frame(static_cast<size_t>(state.range(0))));
}
void BM_ReceiveH264Datagrams(benchmark::State& state) {
  RunReceive(state, CodecType::H264, kH264Sdp, H264Frame(static_cast<size_t>(state.range(0))), true);
}
void BM_ReceiveJpegDatagrams(benchmark::State& state) {
  RunReceive(state, CodecType::JPEG, kJpegSdp, JpegFrame(static_cast<size_t>(state.range(0))), true);
}
void BM_MemcpyH264(benchmark::State& state) { RunMemcpy(state, H264Frame(static_cast<size_t>(state.range(0))), kHeaderSize + 2); }
void BM_ReceiveJpeg(benchmark::State& state) {
  RunReceive(state, CodecType::JPEG, kJpegSdp, JpegFrame(static_cast<size_t>(state.range(0))));
}
void BM_MemcpyJpeg(benchmark::State& state) { RunMemcpy(state, JpegFrame(static_cast<size_t>(state.range(0))), kHeaderSize + 8); }
void BM_ReceivePcmu(benchmark::State& state) {
  RunReceive(state, CodecType::G711U, kPcmuSdp, PcmuPacket(static_cast<size_t>(state.range(0))));
}
void BM_MemcpyPcmu(benchmark::State& state) { RunMemcpy(state, PcmuPacket(static_cast<size_t>(state.range(0))), kHeaderSize); }

// A frame's datagrams on loopback: sent (not timed) from a socket on
// 127.0.42.140 to the receiver's port, then read.
struct LoopbackBurst {
  static constexpr uint16_t kReceiverPort = 55590;
  static constexpr uint16_t kSenderPort = 45590;
  LoopbackBurst() {
    sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(kSenderPort);
    inet_pton(AF_INET, "127.0.42.140", &from.sin_addr);
    int one = 1;
    setsockopt(sender, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = sender >= 0 && bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    to = from;
    to.sin_port = htons(kReceiverPort);
  }
  ~LoopbackBurst() {
    if (sender >= 0) close(sender);
  }
  void Send(Stream& stream, uint16_t& sequence, uint32_t timestamp) {
    for (auto& packet : stream.packets) {
      Stamp(packet, sequence++, timestamp);
      sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  int sender = -1;
  bool ok = false;
  sockaddr_in to{};
};

// The receiver's pass over a waiting burst: the reads, the sender check,
// storing, assembling, the frame handed out.
void RunLoopback(benchmark::State& state, CodecType codec, const char* sdp, Stream stream) {
  LoopbackBurst burst;
  RTPSocket rtp("127.0.42.140", LoopbackBurst::kReceiverPort, false, codec, BaseDepacketizer::kFrameBufferSize);
  SDPSession session;
  ParseSDP(session, sdp, nullptr);
  rtp.Configure(session);
  rtp.clockRate = GetClockRate(session, codec);
  rtp.peerPort = LoopbackBurst::kSenderPort;
  rtp.Open();
  if (!burst.ok || !rtp.IsOpen()) {
    state.SkipWithError("loopback sockets");
    return;
  }
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    burst.Send(stream, sequence, timestamp);
    timestamp += 3000;
    state.ResumeTiming();
    // A burst longer than one pass reads takes the passes it needs.
    bool delivered = false;
    for (int pass = 0; pass < 4 && !delivered; ++pass) {
      FdSet r, w, e;
      r.Set(rtp.fd);  // what the wait reports for a socket with datagrams
      FrameDescriptor frame;
      rtp.HandleSetsWithFrame(&r, &w, &e, &frame);
      delivered = frame.HasFrame();
      if (delivered) rtp.FrameTaken();
    }
    frames += delivered ? 1 : 0;
  }
  if (frames != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a frame was not delivered");
  state.counters["datagrams"] = static_cast<double>(stream.packets.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
}
void BM_ReceiveH264Loopback(benchmark::State& state) {
  RunLoopback(state, CodecType::H264, kH264Sdp, H264Frame(static_cast<size_t>(state.range(0))));
}
void BM_ReceiveJpegLoopback(benchmark::State& state) {
  RunLoopback(state, CodecType::JPEG, kJpegSdp, JpegFrame(static_cast<size_t>(state.range(0))));
}

// A non-blocking socket on the receiver's port, with the kernel's receive
// times when asked (as the receiver takes them); -1 when it cannot be had.
int BareReceiver(bool receiveTimes) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(LoopbackBurst::kReceiverPort);
  int on = 1;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (receiveTimes && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A floor over the burst of an H.264 frame: the burst sent (not timed),
// then read by readBurst on a bare receiver socket, which returns the
// datagrams it read.
template <typename ReadBurst>
void RunFloor(benchmark::State& state, bool receiveTimes, ReadBurst readBurst) {
  Stream stream = H264Frame(static_cast<size_t>(state.range(0)));
  LoopbackBurst burst;
  const int fd = BareReceiver(receiveTimes);
  if (!burst.ok || fd < 0) {
    if (fd >= 0) close(fd);
    state.SkipWithError("loopback sockets");
    return;
  }
  uint16_t sequence = 0;
  uint64_t datagrams = 0;
  for (auto _ : state) {
    state.PauseTiming();
    burst.Send(stream, sequence, 0);
    state.ResumeTiming();
    datagrams += readBurst(fd);
  }
  close(fd);
  if (datagrams != state.iterations() * stream.packets.size()) state.SkipWithError("a datagram was lost");
  state.counters["datagrams"] = static_cast<double>(stream.packets.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
}

// The same burst read as a receiver reading one datagram a call does it,
// with the sender's address, to the EAGAIN that ends it; nothing else.
void BM_RecvfromLoopback(benchmark::State& state) {
  std::vector<uint8_t> buffer(RTPPacket::kDatagramCapacity);
  RunFloor(state, false, [&buffer](int fd) {
    uint64_t read = 0;
    for (;;) {
      sockaddr_in source{};
      socklen_t length = sizeof source;
      ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
      if (n < 0) return read;
      ++read;
    }
  });
}

// The floor of the receiver's pass: the same burst read by bare recvmmsg(2)
// calls into as many 1,500-byte buffers as the receiver's pass uses (64),
// with the sender's address and the receive time, to the short read that
// ends it; nothing done with the datagrams.
void BM_RecvmmsgLoopback(benchmark::State& state) {
  constexpr unsigned kSlots = RTPSocket::kMaxDatagramsPerPass;
  std::vector<uint8_t> buffers(kSlots * RTPPacket::kDatagramCapacity);
  std::vector<mmsghdr> headers(kSlots);
  std::vector<iovec> vectors(kSlots);
  std::vector<sockaddr_in> sources(kSlots);
  std::vector<uint64_t> controls(kSlots * 8);
  RunFloor(state, true, [&](int fd) {
    uint64_t read = 0;
    for (;;) {
      for (unsigned i = 0; i < kSlots; ++i) {
        vectors[i] = iovec{&buffers[i * RTPPacket::kDatagramCapacity], RTPPacket::kDatagramCapacity};
        msghdr& h = headers[i].msg_hdr;
        h.msg_name = &sources[i];
        h.msg_namelen = sizeof sources[i];
        h.msg_iov = &vectors[i];
        h.msg_iovlen = 1;
        h.msg_control = &controls[i * 8];
        h.msg_controllen = 8 * sizeof(uint64_t);
      }
      const int n = recvmmsg(fd, headers.data(), kSlots, MSG_DONTWAIT, nullptr);
      if (n <= 0) return read;
      read += static_cast<uint64_t>(n);
      if (static_cast<unsigned>(n) < kSlots) return read;
    }
  });
}

// First, so the baseline is a process that has not received yet.
int64_t ResidentKiB() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  int read = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  if (read != 2) return -1;
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) / 1024;
}

// Resident pages of a buffer, in KiB (mincore over the pages it spans).
int64_t BufferResidentKiB(const uint8_t* data, uint64_t size) {
  if (data == nullptr || size == 0) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size + page - 1) & ~(page - 1);
  std::vector<unsigned char> pages((end - start) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0) return -1;
  int64_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident * static_cast<int64_t>(page) / 1024;
}

// Resident memory a receiver adds: idle (its 4,194,303-byte frame buffer
// allocated but untouched), and after 1,000 H.264 frames of 100 KiB; and how
// much of the frame buffer itself is backed. A first receiver runs one frame
// before, so the code it runs and the allocator's own pages are in and not
// counted.
void BM_ResidentMemory(benchmark::State& state) {
  Stream stream = H264Frame(100 << 10);
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  const int64_t nowMs = 63835596800000LL;
  // Kept alive while the receiver is measured: freed, its buffers would be
  // handed to the measured one already touched.
  std::unique_ptr<RTPSocket> warm = MakeReceiver(CodecType::H264, kH264Sdp);
  FeedFrame(*warm, stream, sequence, timestamp, nowMs);
  for (auto _ : state) {
    const int64_t before = ResidentKiB();
    std::unique_ptr<RTPSocket> rtp = MakeReceiver(CodecType::H264, kH264Sdp);
    const int64_t idle = ResidentKiB();
    const int64_t idleBuffer = BufferResidentKiB(rtp->depacketizer->frame(), rtp->depacketizer->capacity());
    int delivered = 0;
    for (int i = 0; i < 1000; ++i) delivered += FeedFrame(*rtp, stream, sequence, timestamp, nowMs);
    const int64_t busy = ResidentKiB();
    if (delivered != 1000) state.SkipWithError("a frame was not delivered");
    state.counters["idle_receiver_KiB"] = static_cast<double>(idle - before);
    state.counters["idle_frame_buffer_KiB"] = static_cast<double>(idleBuffer);
    state.counters["after_1000_frames_KiB"] = static_cast<double>(busy - before);
    state.counters["after_frame_buffer_KiB"] =
        static_cast<double>(BufferResidentKiB(rtp->depacketizer->frame(), rtp->depacketizer->capacity()));
    state.counters["frame_buffer_size_KiB"] = static_cast<double>(rtp->depacketizer->capacity() / 1024);
  }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1);

BENCHMARK(BM_ReceiveH264)->Arg(100 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReceiveH264Datagrams)->Arg(100 << 10)->Arg(1 << 20);
BENCHMARK(BM_MemcpyH264)->Arg(100 << 10)->Arg(1 << 20);
// A frame of 7.6 Mbit/s H.264 at 30 frames/s (24 datagrams) and of 100 KiB.
BENCHMARK(BM_ReceiveH264Loopback)->Arg(32 << 10)->Arg(100 << 10);
BENCHMARK(BM_RecvfromLoopback)->Arg(32 << 10)->Arg(100 << 10);
BENCHMARK(BM_RecvmmsgLoopback)->Arg(32 << 10)->Arg(100 << 10);
BENCHMARK(BM_ReceiveJpeg)->Arg(100 << 10);
BENCHMARK(BM_ReceiveJpegDatagrams)->Arg(100 << 10);
BENCHMARK(BM_ReceiveJpegLoopback)->Arg(100 << 10);
BENCHMARK(BM_MemcpyJpeg)->Arg(100 << 10);
// 20 ms of 8 kHz audio per packet, and a full 1,400-byte packet.
BENCHMARK(BM_ReceivePcmu)->Arg(160)->Arg(kPacketSize - kHeaderSize);
BENCHMARK(BM_MemcpyPcmu)->Arg(160)->Arg(kPacketSize - kHeaderSize);


}  // namespace

BENCHMARK_MAIN();
