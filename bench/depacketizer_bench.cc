// The depacketizers alone, fed 1,400-byte RTP payloads already taken out of
// their packets: H.264 FU-A pictures, RTP/JPEG frames with in-band tables and
// MPEG-4 I frames rebuilt with their configuration, each beside a plain
// memcpy of the same payload bytes in the same run. Shows what the frame
// rebuild itself costs on the receive path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "stream/h264_depacketizer.h"
#include "stream/jpeg_depacketizer.h"
#include "stream/mpeg4_depacketizer.h"

namespace {

constexpr size_t kPayloadSize = 1400 - 12;

using Payloads = std::vector<std::vector<uint8_t>>;

uint64_t Bytes(const Payloads& p) {
  uint64_t n = 0;
  for (const auto& x : p) n += x.size();
  return n;
}

// An IDR picture of frameBytes in FU-A fragments (RFC 6184 section 5.8).
Payloads H264Frame(size_t frameBytes) {
  Payloads out;
  const size_t chunk = kPayloadSize - 2;
  for (size_t at = 0; at < frameBytes; at += chunk) {
    const size_t n = std::min(chunk, frameBytes - at);
    std::vector<uint8_t> p(2 + n, static_cast<uint8_t>(at));
    p[0] = 0x7C;  // FU-A, NRI 3
    p[1] = static_cast<uint8_t>((at == 0 ? 0x80 : 0) | (at + n >= frameBytes ? 0x40 : 0) | 5);
    out.push_back(std::move(p));
  }
  return out;
}

// A Q 255 RTP/JPEG frame: in-band tables on the first packet (RFC 2435).
Payloads JpegFrame(size_t frameBytes) {
  Payloads out;
  for (size_t at = 0; at < frameBytes;) {
    const size_t head = at == 0 ? 8 + 4 + 128 : 8;
    const size_t n = std::min(kPayloadSize - head, frameBytes - at);
    std::vector<uint8_t> p(head + n, 0x11);
    const uint8_t mainHeader[8] = {0, static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 8),
                                   static_cast<uint8_t>(at), 1, 255, 80, 60};
    std::memcpy(p.data(), mainHeader, 8);
    if (at == 0) {
      const uint8_t quantHeader[4] = {0, 0, 0, 128};
      std::memcpy(p.data() + 8, quantHeader, 4);
    }
    out.push_back(std::move(p));
    at += n;
  }
  return out;
}

// An MPEG-4 I-VOP of frameBytes; the configuration comes from the SDP.
Payloads Mpeg4Frame(size_t frameBytes) {
  std::vector<uint8_t> vop(frameBytes, 0x5A);
  const uint8_t start[5] = {0, 0, 1, 0xB6, 0x10};
  std::memcpy(vop.data(), start, sizeof start);
  Payloads out;
  for (size_t at = 0; at < frameBytes; at += kPayloadSize) {
    out.emplace_back(vop.begin() + static_cast<long>(at),
                     vop.begin() + static_cast<long>(std::min(frameBytes, at + kPayloadSize)));
  }
  return out;
}

template <typename Depacketizer>
void Run(benchmark::State& state, Depacketizer& d, const Payloads& frame) {
  for (auto _ : state) {
    for (size_t i = 0; i < frame.size(); ++i) {
      d.DepacketizePayload(ByteView(frame[i].data(), frame[i].size()), i + 1 == frame.size());
    }
    if (!d.complete()) state.SkipWithError("frame not complete");
    benchmark::DoNotOptimize(d.frame());
    d.Reset();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(frame)));
}

void BM_H264(benchmark::State& state) {
  H264Depacketizer d;
  d.ConfigureParameterSets("Z2QADKy0FCPy4C1BgYGpQAAAAwBAAAAFI8UKqA==,aO88sA==");
  Run(state, d, H264Frame(static_cast<size_t>(state.range(0))));
}

void BM_Jpeg(benchmark::State& state) {
  JPEGDepacketizer d;
  Run(state, d, JpegFrame(static_cast<size_t>(state.range(0))));
}

void BM_Mpeg4(benchmark::State& state) {
  MPEG4Depacketizer d;
  d.ConfigureHex("000001b001000001b58913000001000000012000c48d8ffffd05040f1463000001b24c61766335392e33372e313030");
  Run(state, d, Mpeg4Frame(static_cast<size_t>(state.range(0))));
}

// The same payload bytes copied into one buffer, packet by packet.
void BM_Memcpy(benchmark::State& state) {
  const Payloads frame = H264Frame(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> buffer(BaseDepacketizer::kFrameBufferSize);
  for (auto _ : state) {
    size_t at = 0;
    for (const auto& p : frame) {
      std::memcpy(buffer.data() + at, p.data(), p.size());
      at += p.size();
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(frame)));
}

}  // namespace

BENCHMARK(BM_H264)->Arg(100 * 1024)->Arg(1024 * 1024);
BENCHMARK(BM_Jpeg)->Arg(100 * 1024);
BENCHMARK(BM_Mpeg4)->Arg(100 * 1024);
BENCHMARK(BM_Memcpy)->Arg(100 * 1024)->Arg(1024 * 1024);
BENCHMARK_MAIN();
