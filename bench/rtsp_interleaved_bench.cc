// The interleaved RTSP receive path: H.264 frames of 1,400-byte FU-A packets
// framed on the connection (RFC 2326 10.12) and handed to the session in
// 64 KiB reads (the copy recv would make, framing, RTP, depacketizing, the
// frame hook), beside the same packets handed straight to an RTPSocket in
// the same run, and beside that copy alone: the session's time less both is
// what its frame reader costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/host_interface.h"
#include "stream/rtp_socket.h"
#include "stream/rtsp_socket.h"
#include "stream/sdp.h"

namespace {

constexpr size_t kPacketSize = 1400;
constexpr size_t kPacketsPerFrame = 20;
constexpr size_t kFrames = 64;
constexpr size_t kReadSize = 65536;
const char kSdp[] =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z2QADKy0FCPy4C1BgYGpQAAAAwBAAAAFI8UKqA==,aO88sA==\r\n"
    "a=control:stream=0\r\n";

// kFrames IDR frames, each kPacketsPerFrame FU-A packets (RFC 6184 5.8),
// sequence numbers and timestamps running on from `first`.
std::vector<std::vector<uint8_t>> Packets(uint16_t& sequence, uint32_t& timestamp) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t f = 0; f < kFrames; ++f, timestamp += 3000) {
    for (size_t i = 0; i < kPacketsPerFrame; ++i, ++sequence) {
      std::vector<uint8_t> p(kPacketSize, 0x5A);
      const bool last = i + 1 == kPacketsPerFrame;
      p[0] = 0x80;
      p[1] = static_cast<uint8_t>((last ? 0x80 : 0) | 96);
      p[2] = static_cast<uint8_t>(sequence >> 8);
      p[3] = static_cast<uint8_t>(sequence);
      for (int b = 0; b < 4; ++b) p[4 + b] = static_cast<uint8_t>(timestamp >> (24 - 8 * b));
      p[8] = 0x12;
      p[12] = 0x7C;  // F=0, NRI=3, type 28 (FU-A)
      p[13] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | 5);  // S, E, IDR slice
      if (i == 0) p[14] = 0x88;  // first_mb_in_slice 0: the slice begins the picture
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::string Framed(const std::vector<std::vector<uint8_t>>& packets) {
  std::string out;
  for (const auto& p : packets) {
    out += '$';
    out += '\0';
    out += static_cast<char>(p.size() >> 8);
    out += static_cast<char>(p.size() & 0xFF);
    out.append(p.begin(), p.end());
  }
  return out;
}

class CountingSession : public RTSPSocket {
 public:
  CountingSession() : RTSPSocket("127.0.0.1", 554, "", "") {}
  void OnVideoFrame(const FrameDescriptor& frame) override {
    frames += 1;
    bytes += frame.size;
  }
  uint64_t frames = 0;
  uint64_t bytes = 0;
};

// One read: the bytes land behind what the buffer holds, as recv puts them.
bool Feed(CountingSession& s, const char* bytes, size_t size) {
  memcpy(s.buffer + s.bufferPos, bytes, size);
  s.bufferPos += size;
  return s.ProcessReceived(s.buffer, s.bufferPos, 63835596800000LL);
}

// The session, brought to PLAYING over TCP by the replies a camera sends.
bool Play(CountingSession& s) {
  RTSPConnectionInfo info;
  info.videoCodec = CodecType::H264;
  info.useRTCP = false;
  s.info = info;
  s.Reset();
  const std::string sdp = kSdp;
  const std::string replies[] = {
      "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
          "\r\n\r\n" + sdp,
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1\r\n\r\n"};
  for (const std::string& reply : replies) {
    uint64_t length = 0;
    if (!s.FillSendBuffer(s.buffer, s.bufferSize, length)) return false;
    s.ResetBuffer();
    s.sending = false;
    if (!Feed(s, reply.data(), reply.size())) return false;
  }
  return s.state == RTSPState::Playing;
}

void BM_SessionInterleaved(benchmark::State& state) {
  SetHostCallback(nullptr);
  CountingSession s;
  if (!Play(s)) {
    state.SkipWithError("session did not reach PLAYING");
    return;
  }
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stream = Framed(Packets(sequence, timestamp));
    state.ResumeTiming();
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      if (!Feed(s, stream.data() + at, std::min(kReadSize, stream.size() - at))) {
        state.SkipWithError("session closed");
        return;
      }
    }
    bytes += stream.size();
  }
  if (s.frames != kFrames * state.iterations()) state.SkipWithError("frames missing");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(s.frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionInterleaved)->Unit(benchmark::kMicrosecond);

void BM_ReceiverAlone(benchmark::State& state) {
  SetHostCallback(nullptr);
  SDPSession session;
  std::string error;
  ParseSDP(session, kSdp, &error);
  RTPSocket rtp("127.0.0.1", 0, true, CodecType::H264, BaseDepacketizer::kFrameBufferSize);
  rtp.Configure(session);
  rtp.clockRate = 90000;
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  uint64_t bytes = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::vector<uint8_t>> packets = Packets(sequence, timestamp);
    state.ResumeTiming();
    for (const auto& p : packets) {
      FrameDescriptor frame;
      rtp.HandlePayload(p.data(), p.size(), 63835596800000LL, &frame);
      while (frame.HasFrame()) {
        frames += 1;
        rtp.FrameTaken(&frame);
      }
      bytes += p.size() + 4;
    }
  }
  if (frames != kFrames * state.iterations()) state.SkipWithError("frames missing");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiverAlone)->Unit(benchmark::kMicrosecond);

// The copy alone: the same framed bytes into a buffer in the same reads.
void BM_ReadCopyAlone(benchmark::State& state) {
  std::vector<uint8_t> buffer(RTSPSocket::kBufferSize);
  uint16_t sequence = 1;
  uint32_t timestamp = 0;
  const std::string stream = Framed(Packets(sequence, timestamp));
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kReadSize) {
      memcpy(buffer.data() + (at % (buffer.size() - kReadSize)), stream.data() + at,
             std::min(kReadSize, stream.size() - at));
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.size() * state.iterations()));
}
BENCHMARK(BM_ReadCopyAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
