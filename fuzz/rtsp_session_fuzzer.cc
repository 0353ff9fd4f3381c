// Fuzzes the RTSP session as a camera talks to it: this target plays the
// camera. From the input it chooses a session (TCP or UDP, the interleaved
// length order, RTCP, a video and an audio track), the replies to OPTIONS,
// DESCRIBE, SETUP and PLAY with their headers (WWW-Authenticate Digest
// challenges, Transport lines with source=, Session timeouts, bodies full of
// '$' and "RTSP/"), perhaps a refusal, and after PLAY a stream of interleaved
// '$' frames (RTP packets with CSRCs, extensions and padding, sender reports,
// frames for channels no track uses) and replies between them. It writes the
// bytes itself and feeds them to the session cut at fuzzer-chosen points.
//
// The oracle is what this target chose, never the session's own parsing:
// - a reply moves the session on exactly when its last byte has arrived (a
//   refusal closes it exactly then), and until then the session holds every
//   byte of it; while playing it holds exactly the bytes of the frame or
//   reply still arriving;
// - the description reaches the session (its SETUP asks for the control URL
//   chosen), the Session, timeout and interleaved channels of each SETUP
//   reply are the ones chosen;
// - exactly the frames chosen come out, in order, each byte for byte: the
//   payloads of the packets (an H.264 key frame behind the parameter sets
//   sent before it, each unit behind a start code; an audio packet's payload
//   as it is), and each as soon as its last packet has arrived;
// - a reply that arrives in pieces is told as incomplete once;
// - every request is one head with the next CSeq; an RTCP report is framed
//   on a track's RTCP channel with its length;
// - a closed session holds no channel and no port pair;
// - logins, checked against this target's own reading of RFC 7616 section
//   3.4 (only the hash functions are the project's): before any Digest
//   challenge every request carries Basic, after one never Basic again; a
//   401 with a usable Digest challenge (the strongest offered, SHA-256 over
//   MD5, wherever it stands among Basic, unknown and malformed ones) gets
//   the same request again at once, its Authorization read by this target's
//   own parser: the request's method and URI, nc counting on from 1 within
//   one nonce, one cnonce per nonce and a new one for a new nonce, realm,
//   nonce, opaque and algorithm echoed, and the response recomputed here; a
//   second 401 to a challenge just answered closes, a stale=true one is
//   answered (up to three in a row); a 401 with only Basic, no usable
//   Digest or no challenge at all closes; no log line holds the password,
//   the Basic credentials or a response sent; after a 401 that closes, the
//   next connection (up to three an input) starts with what was learned:
//   Digest from the challenge held, or no Authorization at all;
// - a SETUP answered 461 before a session exists is asked again at once
//   over the other transport; refused over both, or after a session exists,
//   the session closes.
// The receive buffer's tail is poisoned as the socket's own receive leaves
// it, so a read past the bytes received is an AddressSanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/login_reference.h"
#include "net/memory_poison.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtsp_socket.h"

namespace {


constexpr uint16_t kFirstPort = 45900;  // UDP pairs this target may bind
constexpr int32_t kPairs = 50;
constexpr uint32_t kDeviceId = 1;
constexpr uint32_t kInputId = 0;
constexpr int64_t kStartMs = 63835596800000LL;  // 2023-11-14 on the PTypes scale
constexpr char kBase[] = "rtsp://127.0.0.1:554/live";

using fuzz_login::kPassword;
using fuzz_login::kUser;
using fuzz_login::LoginModel;

// Lines that tell of a reply still arriving: one for each reply that came in
// more than one read.
int g_incompleteLines = 0;

int Capture(HostRecord* record, void*) {
  if (record->kind == kRecordLog && record->payload != 0 && record->payloadLength != 0) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(record->payload));
    const std::string line(text, strnlen(text, record->payloadLength));
    if (line.find("RTSP response not complete") != std::string::npos) g_incompleteLines += 1;
    fuzz_login::CheckLogLine(line);
  }
  return 0;
}

struct Delivered {
  bool video;
  std::string bytes;
};

class FuzzSession : public RTSPSocket {
 public:
  FuzzSession() : RTSPSocket("127.0.0.1", 554, kUser, kPassword) {}
  void OnVideoFrame(const FrameDescriptor& frame) override {
    Check(videoChannel && frame.codec == videoChannel->codec && frame.HasFrame());
    delivered.push_back({true, std::string(reinterpret_cast<const char*>(frame.data), frame.size)});
  }
  void OnAudioFrame(const FrameDescriptor& frame) override {
    Check(audioChannel && frame.codec == audioChannel->codec && frame.HasFrame());
    delivered.push_back({false, std::string(reinterpret_cast<const char*>(frame.data), frame.size)});
  }
  bool OnSessionDescription(const SDPSession& description) override {
    descriptions += 1;
    return RTSPSocket::OnSessionDescription(description);
  }
  std::vector<Delivered> delivered;
  int descriptions = 0;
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

// ---- What the camera writes --------------------------------------------------

// Header text the fuzzer chose: printable, no CR or LF, not starting with
// white space (that would be a continuation line).
std::string Text(FuzzedDataProvider& in, size_t most) {
  std::string out;
  for (char c : in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, most))) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x21 && u < 0x7F) ? c : static_cast<char>('a' + u % 26);
  }
  return out;
}

std::string Token(FuzzedDataProvider& in, size_t most) {
  std::string out;
  for (char c : in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, most))) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += static_cast<char>(u % 36 < 10 ? '0' + u % 36 : 'A' + u % 36 - 10);
  }
  return out.empty() ? "1" : out;
}

// Headers that any reply may carry and that change nothing for the session.
std::string ExtraHeaders(FuzzedDataProvider& in) {
  std::string out;
  const int count = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < count; ++i) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        out += "WWW-Authenticate: Digest realm=\"" + Text(in, 12) + "\", nonce=\"" + Token(in, 24) +
               "\", qop=\"auth\", algorithm=MD5, stale=FALSE\r\n";
        break;
      case 1:
        out += "WWW-Authenticate: Digest realm=\"Corvane, x=1\", nonce=\"" + Token(in, 8) + "\"\r\n";
        break;
      case 2:
        out += "Server: " + Text(in, 24) + "\r\n";
        break;
      case 3:
        out += "Date: Tue, 14 Nov 2023 10:00:00 GMT\r\n";
        break;
      default:
        out += "X-" + Token(in, 6) + ": " + Text(in, 40) + "\r\n";
        break;
    }
  }
  return out;
}

std::string Status(FuzzedDataProvider& in, uint32_t cseq, int code = 200) {
  std::string reason = code == 200 ? "OK" : Text(in, 12);
  return "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
         ExtraHeaders(in);
}

// A status that refuses the request for good. 401 and 407 are left out:
// with a challenge the session may answer them with credentials; and 461,
// to which a SETUP is asked again over the other transport.
int Refusal(FuzzedDataProvider& in) {
  const int code = in.ConsumeIntegralInRange<int>(300, 599);
  return code == 401 || code == 407 || code == 461 ? 403 : code;
}

void PutU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

void PutU32(std::string* out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

// '$', channel, length in the session's byte order, payload (RFC 2326 10.12).
std::string Interleaved(uint8_t channel, const std::string& payload, bool lowFirst) {
  std::string out = "$";
  out.push_back(static_cast<char>(channel));
  const uint16_t n = static_cast<uint16_t>(payload.size());
  if (lowFirst) {
    out.push_back(static_cast<char>(n));
    out.push_back(static_cast<char>(n >> 8));
  } else {
    PutU16(&out, n);
  }
  return out + payload;
}

// An RTP packet (RFC 3550 5.1) with payload, optionally CSRCs, a header
// extension (5.3.1) and padding (the last byte counts it).
std::string RtpPacket(FuzzedDataProvider& in, uint8_t type, bool marker, uint16_t sequence, uint32_t timestamp,
                      uint32_t ssrc, const std::string& payload) {
  const int csrcs = in.ConsumeIntegralInRange<int>(0, 2);
  const bool extension = in.ConsumeBool();
  const int padding = in.ConsumeIntegralInRange<int>(0, 3);
  std::string out;
  out.push_back(static_cast<char>(0x80 | (padding > 0 ? 0x20 : 0) | (extension ? 0x10 : 0) | csrcs));
  out.push_back(static_cast<char>((marker ? 0x80 : 0) | type));
  PutU16(&out, sequence);
  PutU32(&out, timestamp);
  PutU32(&out, ssrc);
  for (int i = 0; i < csrcs; ++i) PutU32(&out, 0x01020304u + i);
  if (extension) {
    const uint16_t words = in.ConsumeIntegralInRange<uint16_t>(0, 2);
    PutU16(&out, 0xBEDE);
    PutU16(&out, words);
    for (uint16_t i = 0; i < words; ++i) PutU32(&out, 0x24245254u);  // "$$RT"
  }
  out += payload;
  for (int i = 1; i < padding; ++i) out.push_back('$');
  if (padding > 0) out.push_back(static_cast<char>(padding));
  return out;
}

// A sender report (RFC 3550 6.4.1) that gives the track its time.
std::string SenderReport(uint32_t ssrc, uint32_t timestamp) {
  std::string out;
  out.push_back(static_cast<char>(0x80));
  out.push_back(static_cast<char>(200));
  PutU16(&out, 6);
  PutU32(&out, ssrc);
  PutU32(&out, 3908944800u);  // NTP seconds of 2023-11-14
  PutU32(&out, 0x80000000u);
  PutU32(&out, timestamp);
  PutU32(&out, 0);
  PutU32(&out, 0);
  return out;
}

// A piece of the byte stream after PLAY and what it completes.
struct Item {
  std::string bytes;
  std::vector<Delivered> completes;
};

struct Track {
  bool video = false;
  uint8_t rtp = 0, rtcp = 0;  // interleaved channels the SETUP reply names
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool reported = false;  // a sender report went before its packets
  std::string sps, pps;   // parameter sets last sent
  bool keySeen = false;
};

std::string Payload(FuzzedDataProvider& in, uint8_t first, size_t most) {
  std::string out(1, static_cast<char>(first));
  out += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, most));
  if (out.size() < 2) out.push_back('\x80');
  return out;
}

// One frame of a track as packets, with the frame the session must hand out.
void AddFrame(FuzzedDataProvider& in, Track& t, bool lowFirst, bool rtcp, std::vector<Item>* items) {
  if (rtcp && !t.reported) {
    items->push_back({Interleaved(t.rtcp, SenderReport(t.ssrc, t.timestamp), lowFirst), {}});
    t.reported = true;
  }
  const std::string startCode("\0\0\0\1", 4);
  t.timestamp += t.video ? 3000 : 160;
  if (!t.video) {
    // PCMU (RFC 3551 4.5.14): the payload is the frame.
    std::string payload = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 320));
    if (payload.empty()) payload = "\x7f";
    items->push_back(
        {Interleaved(t.rtp, RtpPacket(in, 0, in.ConsumeBool(), t.sequence++, t.timestamp, t.ssrc, payload), lowFirst),
         {{false, payload}}});
    return;
  }
  // H.264 (RFC 6184 5.6): single NAL unit packets, first_mb_in_slice 0 (the
  // top bit of the slice header's first byte). A key frame goes out behind
  // its parameter sets, the first time in band before it.
  const bool key = !t.keySeen || in.ConsumeBool();
  std::string frame;
  if (key) {
    if (t.sps.empty() || in.ConsumeBool()) {
      t.sps = Payload(in, 0x67, 24);
      t.pps = Payload(in, 0x68, 8);
      items->push_back({Interleaved(t.rtp, RtpPacket(in, 96, false, t.sequence++, t.timestamp, t.ssrc, t.sps), lowFirst), {}});
      items->push_back({Interleaved(t.rtp, RtpPacket(in, 96, false, t.sequence++, t.timestamp, t.ssrc, t.pps), lowFirst), {}});
    }
    frame = startCode + t.sps + startCode + t.pps;
  }
  std::string slice = Payload(in, key ? 0x65 : 0x41, 700);
  slice[1] = static_cast<char>(slice[1] | 0x80);
  frame += startCode + slice;
  t.keySeen = true;
  items->push_back(
      {Interleaved(t.rtp, RtpPacket(in, 96, true, t.sequence++, t.timestamp, t.ssrc, slice), lowFirst), {{true, frame}}});
}

// A reply between the frames (a keep-alive's, or one answering nothing),
// whose body, when it has one, is framed by Content-Length.
Item ReplyItem(FuzzedDataProvider& in, uint32_t cseq) {
  const int code = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange<int>(300, 599);
  std::string reply = Status(in, cseq, code);
  if (in.ConsumeBool()) {
    std::string body = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64));
    if (in.ConsumeBool()) body += "$\x00\x00\x10RTSP/1.0 200 OK\r\n\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    reply += "\r\n";
  }
  return {reply, {}};
}

// ---- What the session says ---------------------------------------------------

struct Request {
  std::string line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& h : headers)
      if (h.first == name) return h.second;
    return std::string();
  }
};

// The request the session sends now: one head with the next CSeq.
Request TakeRequest(FuzzSession& s, uint32_t& cseq) {
  uint64_t length = 0;
  s.ResetBuffer();
  Check(s.FillSendBuffer(s.buffer, s.bufferSize, length));
  Check(length > 4 && length <= s.bufferSize);
  const std::string text(reinterpret_cast<const char*>(s.buffer), static_cast<size_t>(length));
  Check(text.find("\r\n\r\n") == text.size() - 4);
  Request request;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find("\r\n", at);
    if (end == at) break;
    const std::string line = text.substr(at, end - at);
    Check(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    if (at == 0) {
      request.line = line;
    } else {
      const size_t colon = line.find(": ");
      Check(colon != std::string::npos && colon > 0);
      request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    at = end + 2;
  }
  Check(request.Header("CSeq") == std::to_string(cseq));
  cseq += 1;
  s.ResetBuffer();
  s.sending = false;
  return request;
}

// While playing: a receiver report framed on one of the tracks' RTCP channels.
void TakeReport(FuzzSession& s, const std::vector<Track>& tracks, bool lowFirst) {
  uint64_t length = 0;
  s.ResetBuffer();
  Check(s.FillSendBuffer(s.buffer, s.bufferSize, length));
  Check(length > 4 && length <= s.bufferSize && s.buffer[0] == '$');
  bool known = false;
  for (const Track& t : tracks) known = known || s.buffer[1] == t.rtcp;
  Check(known);
  const uint16_t n = lowFirst ? static_cast<uint16_t>(s.buffer[2] | s.buffer[3] << 8)
                              : static_cast<uint16_t>(s.buffer[2] << 8 | s.buffer[3]);
  Check(n == length - 4);
  s.ResetBuffer();
  s.sending = false;
}

// Hands the session length more bytes as one read, as its receive would.
bool Feed(FuzzSession& s, const char* bytes, size_t length, int64_t nowMs) {
  Check(s.bufferPos + length + 1 <= s.bufferSize);
  UnpoisonMemory(s.buffer + s.bufferPos, length);
  memcpy(s.buffer + s.bufferPos, bytes, length);
  s.bufferPos += length;
  const bool kept = s.ProcessReceived(s.buffer, s.bufferPos, nowMs);
  s.PoisonUnheld();
  return kept;
}

// The read sizes: the fuzzer's cut points, or the reply whole, or all but
// its last byte and then that byte, or a byte at a time.
class Cutter {
 public:
  explicit Cutter(FuzzedDataProvider& in) : mode_(in.ConsumeIntegralInRange<int>(0, 3)), seed_(in.ConsumeIntegral<uint32_t>()) {}
  // After PLAY a byte at a time would cost a call per byte of every frame:
  // the stream is cut at the fuzzer's points instead.
  void Streaming() {
    if (mode_ == 3) mode_ = 0;
  }
  size_t Next(size_t left, size_t pieceLeft) {
    switch (mode_) {
      case 1:
        return left;
      case 2:
        return pieceLeft > 1 ? pieceLeft - 1 : 1;
      case 3:
        return 1;
      default:
        seed_ = seed_ * 1103515245u + 12345u;
        return std::min<size_t>(left, (seed_ >> 16) % 8 == 0 ? 1 + (seed_ >> 8) % 4096 : 1 + (seed_ >> 16) % 48);
    }
  }

 private:
  int mode_;
  uint32_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PortPairAllocator::Instance().SetRange(kFirstPort, kPairs);
  SetHostCallback(&Capture);
  Clock::Freeze(kStartMs);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A session of its own for each input: what it learned of the camera's
  // login and transports lasts as long as it does.
  const std::unique_ptr<FuzzSession> session(new FuzzSession);
  FuzzSession& s = *session;
  fuzz_login::Secrets().clear();
  s.sending = true;
  s.ResetBuffer();
  s.delivered.clear();
  s.descriptions = 0;

  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  RTSPConnectionInfo info;
  info.useTCP = (flags & 1) != 0;
  info.channelOrder = (flags >> 1) & 1;
  info.useRTCP = (flags & 4) != 0;
  const bool withVideo = (flags & 8) != 0 || (flags & 16) == 0;
  const bool withAudio = (flags & 16) != 0;
  info.videoCodec = withVideo ? ((flags & 32) ? CodecType::AnyVideo : CodecType::H264) : CodecType::Unknown;
  info.audioCodec = withAudio ? ((flags & 64) ? CodecType::AnyAudio : CodecType::G711U) : CodecType::Unknown;
  info.streamPath = "/live";
  info.deviceId = kDeviceId;
  info.inputId = kInputId;
  s.info = info;
  s.Reset();
  const bool lowFirst = info.channelOrder == 1;
  const int refuseAt = in.ConsumeIntegralInRange<int>(0, 15);  // the step refused, when one of the first five
  Cutter cut(in);
  int64_t nowMs = kStartMs;

  // The tracks, their interleaved channels (distinct) and control URLs.
  std::vector<Track> tracks;
  for (bool video : {true, false}) {
    if (!(video ? withVideo : withAudio)) continue;
    tracks.emplace_back();
    tracks.back().video = video;
  }
  const uint8_t videoChannel = in.ConsumeIntegralInRange<uint8_t>(0, 120) & 0xFE;
  const uint8_t audioChannel = static_cast<uint8_t>(videoChannel + 2 + (in.ConsumeIntegralInRange<uint8_t>(0, 120) & 0xFE));
  std::vector<std::string> controls;
  for (Track& t : tracks) {
    t.rtp = t.video ? videoChannel : audioChannel;
    t.rtcp = static_cast<uint8_t>(t.rtp + 1);
    t.sequence = in.ConsumeIntegral<uint16_t>();
    t.timestamp = in.ConsumeIntegral<uint32_t>();
    t.ssrc = in.ConsumeIntegral<uint32_t>();
    controls.push_back(std::string(kBase) + "/trackID=" + Token(in, 4) + (t.video ? "v" : "a"));
  }
  const std::string sessionId = Token(in, 16);
  const int timeout = in.ConsumeIntegralInRange<int>(0, 120);  // 0: none named
  const bool offersGetParameter = in.ConsumeBool();

  uint32_t cseq = 1;
  int step = 0;
  LoginModel login;
  bool tcp = info.useTCP;
  bool transportRefused = false;  // one lower transport was answered 461
  bool sessionGiven = false;      // a SETUP reply gave the session
  int connections = 1;
  // A 401 that closes may be followed by the next connection (when no 461
  // came before, whose memory that would also carry), the login learned kept.
  auto reconnect = [&]() {
    if (connections >= 3 || transportRefused || login.unsure || !in.ConsumeBool()) return false;
    ++connections;
    CloseSession(s);
    s.info = info;
    s.Reset();
    s.descriptions = 0;
    cseq = 1;
    sessionGiven = false;
    login.fresh = false;  // a challenge is not fresh on the next connection
    return true;
  };
  for (bool again = true; again;) {
  again = false;
  // The replies before PLAY, each after its request.
  while (s.state != RTSPState::Play) {
    const RTSPState state = s.state;
    const Request request = TakeRequest(s, cseq);
    fuzz_login::CheckAuthorization(request.line, request.headers, login);
    const uint32_t replyCseq = cseq - 1;
    const bool refused = step == refuseAt;
    const bool challenged = !refused && login.challenges < 6 && in.ConsumeIntegralInRange<int>(0, 4) == 4;
    const bool setupStep = state == RTSPState::SetupVideo || state == RTSPState::SetupAudio;
    const bool answered461 = !refused && !challenged && setupStep && in.ConsumeIntegralInRange<int>(0, 7) == 7;
    bool closes = false;
    std::string reply;
    RTSPState next = state;
    const Track* setupTrack = nullptr;
    if (refused) {
      reply = Status(in, replyCseq, Refusal(in)) + "\r\n";
    } else if (state == RTSPState::Options) {
      Check(request.line == std::string("OPTIONS ") + kBase + " RTSP/1.0");
      reply = Status(in, replyCseq) + "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY" +
              (offersGetParameter ? ", GET_PARAMETER" : "") + "\r\n\r\n";
      next = RTSPState::Describe;
    } else if (state == RTSPState::Describe) {
      Check(request.line == std::string("DESCRIBE ") + kBase + " RTSP/1.0");
      Check(request.Header("Accept") == "application/sdp");
      std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=" + Text(in, 20) + "\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
      for (size_t i = 0; i < tracks.size(); ++i) {
        sdp += tracks[i].video ? "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                               : "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        sdp += "a=control:" + controls[i] + "\r\n";
      }
      if (in.ConsumeBool()) sdp += "a=x-" + Token(in, 4) + ":$\x00\x01 RTSP/1.0 " + Text(in, 30) + "\r\n";
      reply = Status(in, replyCseq) + "Content-Type: application/sdp\r\nContent-Base: " + kBase + "/\r\n" +
              "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
      next = withVideo ? RTSPState::SetupVideo : RTSPState::SetupAudio;
    } else if (state == RTSPState::SetupVideo || state == RTSPState::SetupAudio) {
      const bool video = state == RTSPState::SetupVideo;
      for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].video != video) continue;
        setupTrack = &tracks[i];
        Check(request.line == "SETUP " + controls[i] + " RTSP/1.0");
      }
      Check(setupTrack != nullptr);
      Check(request.Header("Session") == (sessionGiven ? sessionId : ""));  // the second SETUP joins the session
      const std::string asked = request.Header("Transport");
      Check(asked.find(tcp ? "interleaved=" : "client_port=") != std::string::npos);
      Check(asked.find(tcp ? "client_port=" : "interleaved=") == std::string::npos);
      std::string transport;
      if (tcp) {
        transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(setupTrack->rtp) + "-" +
                    std::to_string(setupTrack->rtcp);
      } else {
        const MediaChannel& channel = *(video ? s.videoChannel : s.audioChannel);
        transport = "RTP/AVP;unicast;client_port=" + std::to_string(channel.RtpPort()) + "-" +
                    std::to_string(channel.RtcpPort()) + ";server_port=6970-6971";
      }
      if (in.ConsumeBool()) transport += ";source=" + std::string(in.ConsumeBool() ? "127.0.0.1" : "127.0.63.7");
      if (in.ConsumeBool()) transport += ";ssrc=" + std::to_string(setupTrack->ssrc);
      if (in.ConsumeBool()) transport += ";mode=\"PLAY\"";
      reply = Status(in, replyCseq) + "Session: " + sessionId + (timeout > 0 ? ";timeout=" + std::to_string(timeout) : "") +
              "\r\nTransport: " + transport + "\r\n\r\n";
      next = video && withAudio ? RTSPState::SetupAudio : RTSPState::Play;
    }
    if (challenged) {
      reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(replyCseq) + "\r\n" + fuzz_login::Challenge(in, login, &closes) +
              "\r\n";
      next = state;
    } else if (answered461) {
      // RFC 2326 section 11.4.14. With a session the switch takes a new
      // connection; refused over both transports the attempt ends.
      reply = "RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + std::to_string(replyCseq) + "\r\n\r\n";
      closes = sessionGiven || transportRefused;
      transportRefused = true;
      tcp = !tcp;
      next = withVideo ? RTSPState::SetupVideo : RTSPState::SetupAudio;
    }
    ++step;
    // The reply, cut; the session moves on at its last byte and not before.
    size_t fed = 0;
    g_incompleteLines = 0;
    while (fed < reply.size()) {
      const size_t take = std::min(reply.size() - fed, cut.Next(reply.size() - fed, reply.size() - fed));
      const bool kept = Feed(s, reply.data() + fed, take, ++nowMs);
      fed += take;
      if (fed < reply.size()) {
        Check(kept && s.state == state && !s.sending && s.bufferPos == fed);
        continue;
      }
      if (closes && !refused) {
        Check(!kept);
        again = reconnect();
        if (again) break;
      }
      if (refused || closes) {
        Check(!kept);
        CloseSession(s);
        Check(s.delivered.empty());
        return 0;
      }
      Check(kept && s.state == next && s.sending && s.bufferPos == 0);
      Check(g_incompleteLines == (take < reply.size() ? 1 : 0));
    }
    if (again) break;
    if (answered461) Check(s.info.useTCP == tcp);
    // Any answer but a 401 (a 461 too) took the login: a run of stale
    // nonces ends there.
    if (!challenged) login.staleInRow = 0;
    if (challenged || answered461) continue;
    if (state == RTSPState::Options)
      Check(s.KeepAliveKind() == (offersGetParameter ? RTSPRequestKind::GetParameter : RTSPRequestKind::Options));
    if (state == RTSPState::Describe)
      Check(s.descriptions == 1 && (s.videoChannel != nullptr) == withVideo && (s.audioChannel != nullptr) == withAudio);
    if (setupTrack != nullptr) {
      Check(s.sessionId == sessionId);
      Check(s.SessionTimeout() == (timeout > 0 ? timeout : RTSPSocket::kDefaultSessionTimeout));
      const MediaChannel* channel = (setupTrack->video ? s.videoChannel : s.audioChannel).get();
      Check(channel != nullptr);
      sessionGiven = true;
      if (tcp) Check(channel->RtpPort() == setupTrack->rtp && channel->RtcpPort() == setupTrack->rtcp);
    }
  }

  // PLAY, and what follows its reply: over TCP the stream, over UDP only
  // replies on the connection (the media would come on the channels' sockets).
  if (again) continue;
  for (bool first = true;; first = false) {
    const Request play = TakeRequest(s, cseq);
    fuzz_login::CheckAuthorization(play.line, play.headers, login);
    Check(play.line == std::string("PLAY ") + kBase + " RTSP/1.0" && play.Header("Session") == sessionId);
    if (first && step == refuseAt) {
      const std::string reply = Status(in, cseq - 1, Refusal(in)) + "\r\n";
      Check(!Feed(s, reply.data(), reply.size(), ++nowMs));
      CloseSession(s);
      return 0;
    }
    if (login.challenges >= 6 || in.ConsumeIntegralInRange<int>(0, 4) != 4) break;
    bool closes = false;
    const std::string reply =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(cseq - 1) + "\r\n" + fuzz_login::Challenge(in, login, &closes) + "\r\n";
    const bool kept = Feed(s, reply.data(), reply.size(), ++nowMs);
    if (closes) {
      Check(!kept);
      again = reconnect();
      if (again) break;
      CloseSession(s);
      return 0;
    }
    Check(kept && s.state == RTSPState::Play && s.sending && s.bufferPos == 0);
  }
  }
  std::vector<Item> items;
  items.push_back({Status(in, cseq - 1) + "Session: " + sessionId + "\r\nRange: npt=0.000-\r\nRTP-Info: url=" +
                       controls[0] + ";seq=" + std::to_string(tracks[0].sequence) + "\r\n\r\n",
                   {}});
  const int count = in.ConsumeIntegralInRange<int>(0, 40);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 9);
    if (!tcp || kind == 0) {
      items.push_back(ReplyItem(in, cseq));
    } else if (kind == 1) {
      // A channel no track uses: skipped.
      items.push_back({Interleaved(static_cast<uint8_t>(audioChannel + 2 + in.ConsumeIntegralInRange<uint8_t>(0, 100)),
                                   in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64)), lowFirst),
                       {}});
    } else {
      AddFrame(in, tracks[static_cast<size_t>(kind) % tracks.size()], lowFirst, info.useRTCP, &items);
    }
  }
  std::string stream;
  std::vector<size_t> ends;  // where each item ends in the stream
  std::vector<Delivered> expected;
  std::vector<size_t> expectedBy;  // the stream length that completes each expected frame
  for (const Item& item : items) {
    stream += item.bytes;
    ends.push_back(stream.size());
    for (const Delivered& d : item.completes) {
      expected.push_back(d);
      expectedBy.push_back(stream.size());
    }
  }
  cut.Streaming();
  size_t fed = 0;
  size_t item = 0;
  while (fed < stream.size()) {
    if (s.sending) TakeReport(s, tracks, lowFirst);
    size_t take = cut.Next(stream.size() - fed, ends[item] - fed);
    // Over UDP the bytes after the PLAY reply come in a read of their own.
    if (item == 0 && !tcp) take = std::min(take, ends[0] - fed);
    take = std::min(take, stream.size() - fed);
    Check(Feed(s, stream.data() + fed, take, ++nowMs));
    fed += take;
    while (item < ends.size() && ends[item] <= fed) ++item;
    const size_t done = item == 0 ? 0 : ends[item - 1];
    Check(s.state == (item == 0 ? RTSPState::Play : RTSPState::Playing));
    Check(s.bufferPos == fed - done);
    size_t due = 0;
    while (due < expectedBy.size() && expectedBy[due] <= fed) ++due;
    Check(s.delivered.size() == due);
  }
  Check(s.delivered.size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    Check(s.delivered[i].video == expected[i].video);
    Check(s.delivered[i].bytes == expected[i].bytes);
  }
  CloseSession(s);
  s.Reset();
  Check(PortPairAllocator::Instance().PairsHeldBy(kDeviceId, kInputId) == 0);
  return 0;
}
