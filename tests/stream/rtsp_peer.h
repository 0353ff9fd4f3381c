// Helpers for the RTSP session tests: a scripted camera (a TCP peer on
// 127.0.23.N:554 that the test reads requests from and writes replies to by
// hand), a session that records the frames it hands out, a driver that runs
// the session's request and reply handling without any connection, and the
// small messages and packets the tests are built from.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "net/fd_sets.h"
#include "net/loopback_peer.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtsp_socket.h"

namespace rtsp_test {

constexpr int64_t kStartMs = kUnixEpochMs + 1700000000000LL;

// A camera's description as GStreamer's RTSP server writes it: H.264 video
// with its parameter sets, then PCMU audio, controls relative to the base.
inline std::string CameraSdp(int videoPayloadType = 96, const std::string& videoControl = "stream=0") {
  const std::string pt = std::to_string(videoPayloadType);
  return "v=0\r\n"
         "o=- 1188340656180883 1 IN IP4 127.0.23.1\r\n"
         "s=Session streamed with GStreamer\r\n"
         "t=0 0\r\n"
         "a=control:*\r\n"
         "m=video 0 RTP/AVP " + pt + "\r\n"
         "a=rtpmap:" + pt + " H264/90000\r\n"
         "a=fmtp:" + pt + " packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
         "a=control:" + videoControl + "\r\n"
         "m=audio 0 RTP/AVP 0\r\n"
         "a=control:stream=1\r\n";
}

// H.264 video only from /live, over interleaved TCP or UDP, RTCP as asked.
inline RTSPConnectionInfo LiveH264(bool useTCP, bool useRTCP = false) {
  RTSPConnectionInfo info;
  info.videoCodec = CodecType::H264;
  info.streamPath = "/live";
  info.useTCP = useTCP;
  info.useRTCP = useRTCP;
  return info;
}

// The "a-b" after client_port= in a SETUP request's Transport; empty if none.
inline std::string ClientPorts(const std::string& setup) {
  const size_t at = setup.find("client_port=");
  return at == std::string::npos ? std::string() : setup.substr(at + 12, 11);
}

inline std::string Reply(uint32_t cseq, const std::string& headers = std::string(), const std::string& status = "200 OK") {
  return "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

inline std::string DescribeReply(uint32_t cseq, const std::string& sdp, const std::string& type = "application/sdp") {
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Type: " + type +
         "\r\nContent-Base: rtsp://127.0.23.1:554/live/\r\nContent-Length: " + std::to_string(sdp.size()) +
         "\r\n\r\n" + sdp;
}

inline std::string SetupReply(uint32_t cseq, const std::string& transport, const std::string& session = "12345678;timeout=60") {
  std::string headers;
  if (!transport.empty()) headers += "Transport: " + transport + "\r\n";
  if (!session.empty()) headers += "Session: " + session + "\r\n";
  return Reply(cseq, headers);
}

inline std::vector<uint8_t> RtpPacket(uint16_t sequence, uint32_t timestamp, bool marker, int payloadType,
                                      const std::vector<uint8_t>& payload, uint32_t ssrc = 0x2F) {
  std::vector<uint8_t> b = {0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType),
                            static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(timestamp >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(ssrc >> shift));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// One H.264 IDR slice as a single NAL unit packet (RFC 6184 5.6), marker set.
inline std::vector<uint8_t> KeyFramePacket(uint16_t sequence, uint32_t timestamp) {
  return RtpPacket(sequence, timestamp, true, 96, {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF});
}

// A PCMU packet of 8 samples.
inline std::vector<uint8_t> AudioPacket(uint16_t sequence, uint32_t timestamp) {
  return RtpPacket(sequence, timestamp, true, 0, {0xFF, 0xFE, 0xFD, 0xFC, 0x7F, 0x7E, 0x7D, 0x7C});
}

// An RTCP sender report (RFC 3550 6.4.1) without report blocks.
inline std::vector<uint8_t> SenderReport(uint32_t ntpSeconds, uint32_t rtpTimestamp, uint32_t ssrc = 0x2F) {
  std::vector<uint8_t> b = {0x80, 200, 0x00, 0x06};
  for (uint32_t v : {ssrc, ntpSeconds, 0u, rtpTimestamp, 0u, 0u})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
  return b;
}

// An interleaved frame (RFC 2326 10.12); order 1 writes the length low byte first.
inline std::string Interleaved(uint8_t channel, const std::vector<uint8_t>& payload, uint32_t order = 0) {
  std::string b = "$";
  b.push_back(static_cast<char>(channel));
  const size_t n = payload.size();
  if (order == 1) {
    b.push_back(static_cast<char>(n & 0xFF));
    b.push_back(static_cast<char>(n >> 8));
  } else {
    b.push_back(static_cast<char>(n >> 8));
    b.push_back(static_cast<char>(n & 0xFF));
  }
  b.append(payload.begin(), payload.end());
  return b;
}

// A recorded exchange (tests/stream/fixtures/record_rtsp_exchange.py):
// the client's requests (direction 0) and the server's bytes as each recv()
// returned them (direction 1), in order. False when the file is missing or
// cut short.
struct ExchangeRecord {
  int direction;
  std::string bytes;
};
inline bool LoadExchange(const std::string& name, std::vector<ExchangeRecord>* out) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/stream/fixtures/" + name, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at < raw.size()) {
    if (raw.size() - at < 5) return false;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data() + at);
    const size_t length = size_t{p[1]} << 24 | size_t{p[2]} << 16 | size_t{p[3]} << 8 | p[4];
    if (raw.size() - at - 5 < length) return false;
    out->push_back(ExchangeRecord{p[0], raw.substr(at + 5, length)});
    at += 5 + length;
  }
  return !out->empty();
}

// NTP seconds of a wall-clock time on the PTypes scale.
inline uint32_t NtpSeconds(int64_t ms) { return static_cast<uint32_t>((ms - kUnixEpochMs) / 1000 + 2208988800LL); }

// For a test's lifetime the process-wide allocator hands out count pairs
// from first (tests running side by side each bind ports of their own);
// afterwards the plug-in's range again, with nothing held.
class ScopedPortRange {
 public:
  ScopedPortRange(uint16_t first, int32_t count) { PortPairAllocator::Instance().SetRange(first, count); }
  ~ScopedPortRange() {
    PortPairAllocator::Instance().SetRange(GetPluginInstance()->GetFirstRtpPort(),
                                           GetPluginInstance()->GetRtpPortCount());
  }
  ScopedPortRange(const ScopedPortRange&) = delete;
  ScopedPortRange& operator=(const ScopedPortRange&) = delete;
};

// A session that keeps what it hands out.
class RecordingSession : public RTSPSocket {
 public:
  RecordingSession(const std::string& host, const std::string& user = std::string(),
                   const std::string& password = std::string())
      : RTSPSocket(host, 554, user, password) {}
  void OnVideoFrame(const FrameDescriptor& frame) override {
    videoFrames.emplace_back(frame.data, frame.data + frame.size);
    videoTypes.push_back(frame.frameType);
  }
  void OnAudioFrame(const FrameDescriptor& frame) override {
    audioFrames.emplace_back(frame.data, frame.data + frame.size);
  }
  bool OnSessionDescription(const SDPSession&) override {
    ++descriptions;
    return acceptDescription;
  }
  std::vector<std::vector<uint8_t>> videoFrames;
  std::vector<FrameType> videoTypes;
  std::vector<std::vector<uint8_t>> audioFrames;
  int descriptions = 0;
  bool acceptDescription = true;
};

// Runs a session's request building and reply handling on its own buffer,
// as Send and Receive would, without a connection.
class Driver {
 public:
  explicit Driver(RecordingSession& session) : s(session) {}

  // The request the session would send now; empty when it builds none.
  std::string Request() {
    uint64_t length = 0;
    s.ResetBuffer();
    if (!s.FillSendBuffer(s.buffer, s.bufferSize, length)) return std::string();
    std::string text(reinterpret_cast<const char*>(s.buffer), static_cast<size_t>(length));
    s.ResetBuffer();
    s.sending = false;
    return text;
  }
  // Bytes arriving as one read; the handler's answer (false: it closes).
  bool Receive(const std::string& bytes) {
    memcpy(s.buffer + s.bufferPos, bytes.data(), bytes.size());
    s.bufferPos += bytes.size();
    return s.ProcessReceived(s.buffer, s.bufferPos, Clock::NowMs());
  }
  // OPTIONS and DESCRIBE answered as a camera would, sdp the description;
  // false at the first step that does not go on.
  bool Describe(const std::string& sdp = CameraSdp()) {
    if (Request().empty() || !Receive(Reply(1, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"))) return false;
    return !Request().empty() && Receive(DescribeReply(2, sdp));
  }
  // The whole exchange up to Playing for the video track only (TCP unless
  // the info says otherwise); false at the first step that does not go on.
  bool PlayVideo(const std::string& transportReply = "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=0000002F") {
    if (!Describe()) return false;
    if (Request().empty() || !Receive(SetupReply(3, transportReply))) return false;
    if (Request().empty()) return false;
    return Receive(Reply(4, "Session: 12345678\r\nRange: npt=0.000-\r\n"));
  }

  RecordingSession& s;
};

// The scripted camera: a listener on ip:554 for one connection at a time.
class Peer {
 public:
  explicit Peer(const char* ip) : ip_(ip), listener_(loopback::BoundSocket(SOCK_STREAM, ip, 554)) {
    if (listener_ >= 0) listen(listener_, 4);
  }
  ~Peer() {
    CloseClient();
    if (listener_ >= 0) close(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Listening() const { return listener_ >= 0; }
  bool HasClient() const { return client_ >= 0; }
  // Takes a waiting connection, if any, without blocking.
  bool Accept() {
    if (!loopback::WaitReadable(listener_, 0)) return false;
    CloseClient();
    client_ = accept(listener_, nullptr, nullptr);
    held_.clear();
    return client_ >= 0;
  }
  // Whatever the client sent so far, appended to what is held; false once
  // the client has closed.
  bool Collect() {
    if (client_ < 0) return false;
    char chunk[4096];
    while (loopback::WaitReadable(client_, 0)) {
      ssize_t n = recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      held_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  // The next whole request (through its empty line) held, taken out; empty
  // when none is complete.
  std::string TakeRequest() {
    size_t end = held_.find("\r\n\r\n");
    if (end == std::string::npos) return std::string();
    std::string request = held_.substr(0, end + 4);
    held_.erase(0, end + 4);
    return request;
  }
  bool Write(const std::string& bytes) {
    return client_ >= 0 &&
           send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void CloseClient() {
    if (client_ >= 0) close(client_);
    client_ = -1;
    closed_ = false;
  }
  // Closes with a reset instead of an orderly shutdown.
  void ResetClient() {
    if (client_ >= 0) {
      linger l{1, 0};
      setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    CloseClient();
  }
  bool ClientClosed() const { return closed_; }
  const std::string& held() const { return held_; }

 private:
  std::string ip_;
  int listener_;
  int client_ = -1;
  bool closed_ = false;
  std::string held_;
};

// Loop passes over any socket-like object until the peer holds a whole
// request (accepting the connection on the way); the request, or empty.
template <typename Socket>
std::string NextRequest(Socket& socket, Peer& peer, int maxPasses = 200) {
  for (int i = 0; i < maxPasses; ++i) {
    if (!peer.HasClient()) peer.Accept();
    peer.Collect();
    std::string request = peer.TakeRequest();
    if (!request.empty()) return request;
    loopback::Pass(socket, 5);
  }
  return std::string();
}

// Passes until the socket has consumed what the peer wrote (nothing left to
// read on its descriptor) or done() holds.
template <typename Socket>
void PassFor(Socket& socket, int passes) {
  for (int i = 0; i < passes; ++i) loopback::Pass(socket, 5);
}

// Device passes until the camera holds a whole request: that request, or
// empty after maxPasses.
template <typename Device>
std::string NextDeviceRequest(Device& device, Peer& peer, int maxPasses = 200) {
  for (int i = 0; i < maxPasses; ++i) {
    peer.Accept();
    peer.Collect();
    std::string request = peer.TakeRequest();
    if (!request.empty()) return request;
    device.Pass(5);
  }
  return std::string();
}

}  // namespace rtsp_test
