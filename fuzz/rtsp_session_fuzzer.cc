// Fuzzes the RTSP session's reply and interleaved-stream handling with a
// camera's byte stream, cut into reads at arbitrary points, the session
// building its requests (and over TCP its receiver reports) between reads as
// it would on a connection; a handler that closes the connection is followed
// by the close and the session goes on from there. As a camera only answers
// what it was asked, a read before PLAY ends where a reply it completes ends.
//
// Input: byte 0 chooses the session (bit 0 TCP, bit 1 low-byte-first
// lengths, bit 2 RTCP, bit 3 an audio track, bit 4 any video codec rather
// than H.264), byte 1 seeds the read sizes, the rest is what the camera sends.
//
// Invariants: every request is one head (its CSeq the session's next, rising
// from request to request, the empty line at the end, nothing after it); an RTCP frame is "$", an RTCP
// channel of the session and the length of what follows in the order asked;
// what stays held after a reply that went on is a reply still incomplete, and
// while playing over TCP a frame still incomplete; a frame handed out lies in
// readable memory (every byte is read), carries its track's codec and, for
// H.264, begins with a start code; a closed session holds no channel and no
// port pair, and its state is DESCRIBE.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/host_interface.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtsp_message.h"
#include "stream/rtsp_socket.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// Ports this target may bind over UDP: the session binds only pairs it holds.
constexpr uint16_t kFirstPort = 45900;
constexpr int32_t kPairs = 50;
constexpr uint32_t kDeviceId = 1;
constexpr uint32_t kInputId = 0;
// The harness parses what is held itself only up to this many bytes: replies
// are far shorter, and parsing more on every read would make long inputs cost
// quadratic time in the harness rather than in the session.
constexpr uint64_t kHarnessParseLimit = 16384;

volatile uint8_t g_sink;

void ReadAll(const FrameDescriptor& frame) {
  Check(frame.data != nullptr && frame.size != 0);
  uint8_t sum = 0;
  for (uint64_t i = 0; i < frame.size; ++i) sum = static_cast<uint8_t>(sum + frame.data[i]);
  g_sink = sum;
}

class FuzzSession : public RTSPSocket {
 public:
  FuzzSession() : RTSPSocket("127.0.0.1", 554, "user", "password") {}
  void OnVideoFrame(const FrameDescriptor& frame) override {
    ReadAll(frame);
    Check(videoChannel && frame.codec == videoChannel->codec);
    if (frame.codec == CodecType::H264)
      Check(frame.size >= 4 && frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 0 && frame.data[3] == 1);
  }
  void OnAudioFrame(const FrameDescriptor& frame) override {
    ReadAll(frame);
    Check(audioChannel && frame.codec == audioChannel->codec);
  }
};

void CloseSession(FuzzSession& s) {
  s.OnClose();
  s.sending = true;
  s.ResetBuffer();
  Check(!s.videoChannel && !s.audioChannel);
  Check(!s.HoldsPortPairs());
  Check(PortPairAllocator::Instance().PairsHeldBy(kDeviceId, kInputId) == 0);
  Check(s.state == RTSPState::Describe);
  Check(s.sessionId.empty());
}

uint16_t LengthOf(const uint8_t* b, uint32_t order) {
  return order == 1 ? static_cast<uint16_t>(b[0] | b[1] << 8) : static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// What the session would send now, checked; false when it would close.
bool SendNext(FuzzSession& s, uint32_t& lastCseq) {
  uint64_t length = 0;
  s.ResetBuffer();
  const RTSPState state = s.state;
  const uint32_t cseq = s.cseq;
  if (!s.FillSendBuffer(s.buffer, s.bufferSize, length)) return false;
  Check(length > 0 && length <= s.bufferSize);
  if (state == RTSPState::Playing) {
    Check(length > 4 && s.buffer[0] == '$');
    const MediaChannel* channel = nullptr;
    if (s.videoChannel && s.buffer[1] == s.videoChannel->RtcpPort()) channel = s.videoChannel.get();
    if (s.audioChannel && s.buffer[1] == s.audioChannel->RtcpPort()) channel = s.audioChannel.get();
    Check(channel != nullptr);
    Check(LengthOf(s.buffer + 2, s.info.channelOrder) == length - 4);
  } else {
    const std::string text(reinterpret_cast<const char*>(s.buffer), static_cast<size_t>(length));
    Check(text.find("\r\n\r\n") == text.size() - 4);
    Check(text.find("CSeq: " + std::to_string(cseq) + "\r\n") != std::string::npos);
    Check(s.cseq == cseq + 1);
    // Rising; a TEARDOWN sent while closing takes a number too.
    Check(cseq > lastCseq);
    lastCseq = cseq;
  }
  s.ResetBuffer();
  s.sending = false;
  return true;
}

void CheckHeld(const FuzzSession& s) {
  Check(s.bufferPos < s.bufferSize);
  if (s.bufferPos == 0) return;
  if (s.state == RTSPState::Playing) {
    if (!s.info.useTCP || s.bufferPos < 4) return;
    Check(s.buffer[0] == '$');
    Check(4 + uint64_t{LengthOf(s.buffer + 2, s.info.channelOrder)} > s.bufferPos);
    return;
  }
  if (s.bufferPos > kHarnessParseLimit) return;
  CRTSPResponse reply;
  Check(reply.Parse(s.buffer, s.bufferPos) && !reply.complete);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PortPairAllocator::Instance().SetRange(kFirstPort, kPairs);
  SetHostCallback(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  uint32_t seed = data[1] * 2654435761u + 1;
  data += 2;
  size -= 2;

  // One session for every input, started afresh (its 1 MiB buffer is the
  // one thing kept).
  static FuzzSession* const session = new FuzzSession;
  FuzzSession& s = *session;
  s.sending = true;
  s.ResetBuffer();
  RTSPConnectionInfo info;
  info.useTCP = (flags & 1) != 0;
  info.channelOrder = (flags >> 1) & 1;
  info.useRTCP = (flags & 4) != 0;
  info.audioCodec = (flags & 8) != 0 ? CodecType::AnyAudio : CodecType::Unknown;
  info.videoCodec = (flags & 16) != 0 ? CodecType::AnyVideo : CodecType::H264;
  info.streamPath = "/live";
  info.deviceId = kDeviceId;
  info.inputId = kInputId;
  s.info = info;
  s.Reset();

  uint32_t lastCseq = 0;
  size_t at = 0;
  while (at < size) {
    if (s.sending && !SendNext(s, lastCseq)) {
      CloseSession(s);
      continue;
    }
    seed = seed * 1103515245u + 12345u;
    // Mostly small reads, now and then a large one.
    size_t take = (seed >> 16) % 8 == 0 ? 1 + (seed >> 8) % 4096 : 1 + (seed >> 16) % 64;
    take = std::min(take, size - at);
    // A camera answers only what it was asked: a read ends with the reply
    // it completes, and the next reply comes after the next request. After
    // PLAY the stream may follow in the same read.
    if (s.state != RTSPState::Playing && s.state != RTSPState::Play && s.bufferPos + take <= kHarnessParseLimit) {
      memcpy(s.buffer + s.bufferPos, data + at, take);
      CRTSPResponse reply;
      if (reply.Parse(s.buffer, s.bufferPos + take) && reply.complete && reply.MessageLength() > s.bufferPos)
        take = std::min<size_t>(take, static_cast<size_t>(reply.MessageLength() - s.bufferPos));
    }
    if (s.bufferPos + take + 1 > s.bufferSize) {
      CloseSession(s);  // "recv buffer full"
      continue;
    }
    memcpy(s.buffer + s.bufferPos, data + at, take);
    at += take;
    s.bufferPos += take;
    if (!s.ProcessReceived(s.buffer, s.bufferPos, 63835596800000LL + static_cast<int64_t>(at))) {
      CloseSession(s);
      continue;
    }
    CheckHeld(s);
    Check(PortPairAllocator::Instance().PairsHeldBy(kDeviceId, kInputId) <= 2);
  }
  s.Reset();
  Check(PortPairAllocator::Instance().PairsHeldBy(kDeviceId, kInputId) == 0);
  return 0;
}
