// The RTSP client session: the request sequence and its replies (RFC 2326
// sections 10 and 12), the Transport negotiation (12.39) and the interleaved
// binary frames (10.12) that carry RTP and RTCP over the connection.
// RTSPSocket's keep-alive while playing is in rtsp_keepalive.cc; the UDP
// watch with its switch to TCP, and a transport the camera refuses, are in
// rtsp_transport_fallback.cc.
#include "stream/rtsp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/fd_sets.h"
#include "net/text_util.h"
#include "net/url.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"
#include "stream/byte_reader.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtsp_message.h"

const char* const RTSPSocket::kUserAgent = "HalvornDVR";

// A reply at both limits still fits the buffer, with the byte never filled.
static_assert(kMaxRTSPHeadLength + kMaxRTSPBodyLength < RTSPSocket::kBufferSize, "an RTSP reply must fit the buffer");

namespace {

constexpr uint8_t kInterleavedMarker = '$';
constexpr uint64_t kInterleavedHeaderLength = 4;
// Highest interleaved channel: the channel is one byte on the wire.
constexpr uint64_t kMaxInterleavedChannel = 255;
constexpr uint64_t kMaxSsrcDigits = 8;
constexpr char kTeardownReplyPrefix[] = "RTSP/";
constexpr size_t kTeardownReplyPrefixLength = sizeof kTeardownReplyPrefix - 1;

RTSPRequestKind RequestOf(RTSPState state) {
  switch (state) {
    case RTSPState::Options:
      return RTSPRequestKind::Options;
    case RTSPState::Describe:
      return RTSPRequestKind::Describe;
    case RTSPState::SetupVideo:
    case RTSPState::SetupAudio:
      return RTSPRequestKind::Setup;
    case RTSPState::Play:
      return RTSPRequestKind::Play;
    case RTSPState::Teardown:
      return RTSPRequestKind::Teardown;
    default:
      return RTSPRequestKind::None;
  }
}

// A port or channel number of a Transport parameter.
bool ReadPortNumber(const std::string& text, uint64_t max, uint16_t* out) {
  uint64_t value = 0;
  if (!ReadUnsignedDecimal(text, max, &value)) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// "name=first-second" or "name=first": 2 or 3 parts read into the pair, the
// second defaulting to first + 1 (RFC 2326 12.39 gives a range, and RTCP sits
// on the port after RTP, RFC 3550 section 11). More parts: ignored.
bool ReadPortRange(const std::string& token, uint64_t max, uint16_t* first, uint16_t* second) {
  std::vector<std::string> parts = Split(token, "=-");
  if (parts.size() < 2 || parts.size() > 3) return true;
  uint16_t a = 0;
  uint16_t b = 0;
  if (!ReadPortNumber(parts[1], max, &a)) return false;
  if (parts.size() == 3) {
    if (!ReadPortNumber(parts[2], max, &b)) return false;
  } else {
    if (a >= max) return false;
    b = static_cast<uint16_t>(a + 1);
  }
  *first = a;
  *second = b;
  return true;
}

// ssrc= is eight hexadecimal digits (RFC 2326 12.39); shorter values are
// read as written. False for any other character.
bool ReadSsrc(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < text.size() && i < kMaxSsrcDigits; ++i) {
    char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

// source= (RFC 2326 section 12.39): where the stream comes from when that is
// not the RTSP peer. Only a unicast IPv4 literal is taken: a name would have
// to be looked up on the loop thread, and a multicast or wildcard source
// belongs to no unicast stream.
bool ReadSourceAddress(const std::string& text, in_addr* out) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  const uint32_t host = ntohl(address.s_addr);
  if (host == INADDR_ANY || host == INADDR_BROADCAST || IN_MULTICAST(host)) return false;
  *out = address;
  return true;
}

// The session names itself in its lines. A receive error keeps the attempt's
// time: a camera that resets every connection after the request would be
// called again on every pass. A stream that was delivering is retried at once
// by its input.
const SocketTransferPolicy kRTSPTransfer = {
    "%s RTSPSocket send error %d", "%s RTSPSocket recv error %d", "%s RTSPSocket closed by peer",
    "%s RTSPSocket recv buffer full", false,
};

}  // namespace

RTSPSocket::RTSPSocket(const std::string& host, uint16_t port, const std::string& user, const std::string& password)
    : BaseSocket(host, port, true, false, user, password, 10, 300) {
  transfer = &kRTSPTransfer;
  AllocBuffer(kBufferSize);
  Reset();
}

RTSPSocket::~RTSPSocket() { Reset(); }

// ---- Taking part in the loop ------------------------------------------------

int RTSPSocket::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  ScopedFailureListener failures(&lastError_);
  if (state == RTSPState::Playing) ScheduleKeepAlive();
  if (state != RTSPState::Playing) return BaseSocket::FillSets(readSet, writeSet, exceptSet);
  if (info.useTCP) {
    const int entered = BaseSocket::FillSets(readSet, writeSet, exceptSet);
    PaceInterleaved(readSet, entered);
    return entered;
  }
  // Playing over UDP: the idle control connection waits outside the select,
  // except while a keep-alive goes out or its reply is awaited.
  int result = -1;
  if (KeepAliveInFlight() && IsOpen()) result = EnterSets(fd, sending, readSet, writeSet, exceptSet);
  if (videoChannel && videoChannel->IsOpen()) result = videoChannel->FillSets(readSet, writeSet, exceptSet);
  if (audioChannel && audioChannel->IsOpen())
    result = std::max(result, audioChannel->FillSets(readSet, writeSet, exceptSet));
  return result;
}

bool RTSPSocket::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  ScopedFailureListener failures(&lastError_);
  ReportHealthIfDue();
  if (state != RTSPState::Playing || info.useTCP) {
    ReadIfPacedWakeDue(readSet);
    return BaseSocket::HandleSets(readSet, writeSet, exceptSet);
  }
  bool result = false;
  if (KeepAliveInFlight()) result = BaseSocket::HandleSets(readSet, writeSet, exceptSet);
  // Each channel is looked up afresh: a frame hook may have closed the session.
  if (videoChannel) {
    FrameDescriptor frame;
    if (videoChannel->HandleSets(readSet, writeSet, exceptSet, &frame)) result = true;
    if (frame.HasFrame() && videoChannel) HandOut(*videoChannel, frame, true);
  }
  if (audioChannel && state == RTSPState::Playing) {
    FrameDescriptor frame;
    if (audioChannel->HandleSets(readSet, writeSet, exceptSet, &frame)) result = true;
    if (frame.HasFrame() && audioChannel) HandOut(*audioChannel, frame, false);
  }
  if (state == RTSPState::Playing && !info.useTCP && CheckUdpPath()) return false;
  return result;
}

void RTSPSocket::HandOut(MediaChannel& channel, FrameDescriptor& frame, bool video) {
  // Every complete frame the channel holds goes out in this pass.
  if (udpWatched_ && &channel == WatchedChannel()) {
    const int64_t now = Clock::NowMs();
    CountDatagrams(now);
    lastFrameMs_ = now;
    datagramsSinceFrame_ = 0;
  }
  StreamHealth& health = health_[video ? 0 : 1];
  while (frame.HasFrame()) {
    frameRefused_ = false;
    if (video) {
      OnVideoFrame(frame);
    } else {
      OnAudioFrame(frame);
    }
    (frameRefused_ ? health.framesDropped : health.framesDelivered) += 1;
    // The hook may have closed the session, deleting the channel with it.
    MediaChannel* still = video ? videoChannel.get() : audioChannel.get();
    if (still != &channel) return;
    channel.FrameTaken(&frame);
  }
}

bool RTSPSocket::IsConnected() {
  if (state != RTSPState::Playing || info.useTCP) return BaseSocket::IsOpen();
  if (videoChannel && !videoChannel->IsOpen()) {
    HostLog(kLogTrace, "%s video channel was closed...closing RTSP socket", host.c_str());
    Close();
    return false;  // the channels are gone with the session
  }
  if (audioChannel && !audioChannel->IsOpen()) {
    HostLog(kLogTrace, "%s audio channel was closed...closing RTSP socket", host.c_str());
    Close();
    return false;
  }
  return videoChannel != nullptr || audioChannel != nullptr;
}

void RTSPSocket::OpenSession(const RTSPConnectionInfo* newInfo) {
  ScopedFailureListener failures(&lastError_);
  // The socket's own Open: an input's Open starts streaming, which is this.
  BaseSocket::Open();
  if (!IsConnected()) return;
  if (newInfo == nullptr) {
    HostLog(kLogError, "%s RTSP connection information missing", host.c_str());
    return;
  }
  info = *newInfo;
  sessionsStarted_ += 1;
  ApplyUdpFallback();
  ApplyTransportRefusals();
  Reset();
  HostLog(kLogNotice, "%s RTSPSocket opened", host.c_str());
}

bool RTSPSocket::FillSendBuffer(uint8_t* out, uint64_t size, uint64_t& length) {
  length = 0;
  if (state == RTSPState::Playing)
    return keepAliveWanted_ ? BuildKeepAlive(out, size, length) : BuildRtcpFrame(out, size, length);
  return BuildRequest(out, size, length);
}

bool RTSPSocket::ProcessReceived(uint8_t* held, uint64_t& heldLength, int64_t nowMs) {
  if (state == RTSPState::Playing)
    return info.useTCP ? HandleInterleaved(held, heldLength, nowMs) : HandleControlBytes(held, heldLength, nowMs);
  return HandleReply(held, heldLength);
}

// ---- Requests -------------------------------------------------------------------

std::string RTSPSocket::TransportText(const MediaChannel& channel, bool video) const {
  if (info.useTCP) {
    // The interleaved channels are fixed by track, whatever the channel was
    // made for (a UDP channel whose camera switched the session to TCP).
    uint16_t rtp = video ? kVideoInterleavedChannel : kAudioInterleavedChannel;
    return "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp) + "-" + std::to_string(rtp + 1);
  }
  return "RTP/AVP;unicast;client_port=" + std::to_string(channel.RtpPort()) + "-" +
         std::to_string(channel.RtcpPort());
}

bool RTSPSocket::BuildRequest(uint8_t* out, uint64_t size, uint64_t& length) {
  length = 0;
  const RTSPRequestKind kind = RequestOf(state);
  const std::string baseText = Url("rtsp", host, port, info.streamPath, user, password).ToString();
  std::string target = baseText;
  bool haveTarget = true;
  if (state == RTSPState::SetupVideo || state == RTSPState::SetupAudio) {
    const bool video = state == RTSPState::SetupVideo;
    const MediaChannel* channel = video ? videoChannel.get() : audioChannel.get();
    target = channel != nullptr ? GetControlUrl(session, baseText, channel->codec) : std::string();
    if (target.empty()) {
      HostLog(kLogError, video ? "%s could not find control url for RTSP Video SETUP in SDP"
                               : "%s could not find control url for RTSP Audio SETUP in SDP",
              host.c_str());
      haveTarget = false;
    }
  }
  std::string text;
  if (haveTarget) {
    CRTSPRequest request(kind, Url(target, user, password), cseq, kUserAgent);
    if (!sessionId.empty()) request.AddHeader("Session", sessionId);
    switch (state) {
      case RTSPState::Describe:
        request.AddHeader("Accept", "application/sdp");
        break;
      case RTSPState::SetupVideo:
        request.AddHeader("Transport", TransportText(*videoChannel, true));
        break;
      case RTSPState::SetupAudio:
        request.AddHeader("Transport", TransportText(*audioChannel, false));
        break;
      case RTSPState::Play:
        request.AddHeader("Range", "npt=0.000-");
        break;
      default:
        break;
    }
    if (!AuthorizeRequest(request)) return false;
    text = request.Serialize();
  }
  if (text.empty() || text.size() > size) {
    HostLog(kLogError, "%s cannot send empty RTSP request", host.c_str());
    return false;
  }
  cseq += 1;
  memcpy(out, text.data(), text.size());
  length = text.size();
  return true;
}

bool RTSPSocket::AuthorizeRequest(CRTSPRequest& request) {
  std::string value;
  std::string why;
  if (login_.Authorize(host, request.method, request.GetRequestUri(), user, password, &value, &why) ==
      LoginClient::Credentials::kUnsendable) {
    HostLog(kLogError, "%s RTSP login not sent: %s", host.c_str(), why.c_str());
    return false;
  }
  request.authorization = value;
  return true;
}

bool RTSPSocket::RetryLogin(const CRTSPResponse& reply, std::string* asked) {
  if (login_.OnUnauthorized(host, reply.GetHeaders("WWW-Authenticate"), asked) != LoginClient::Verdict::kRetry)
    return false;
  HostLog(kLogTrace, "%s RTSP camera asks for %s, answering its challenge", host.c_str(), asked->c_str());
  return true;
}

bool RTSPSocket::BuildRtcpFrame(uint8_t* out, uint64_t size, uint64_t& length) {
  length = 0;
  MediaChannel* channel = nullptr;
  if (rtcpDueVideo && videoChannel) {
    channel = videoChannel.get();
    rtcpDueVideo = false;
  } else if (rtcpDueAudio && audioChannel) {
    channel = audioChannel.get();
    rtcpDueAudio = false;
  }
  uint64_t report = 0;
  // The length field is 16 bits: a longer report cannot be framed.
  const uint64_t room = std::min<uint64_t>(size - std::min(size, kInterleavedHeaderLength), 0xFFFF);
  if (channel == nullptr || size < kInterleavedHeaderLength ||
      !channel->FillRtcpReport(out + kInterleavedHeaderLength, room, report) || report == 0) {
    HostLog(kLogError, "RTCP packet length equals 0");
    return false;
  }
  out[0] = kInterleavedMarker;
  out[1] = static_cast<uint8_t>(channel->RtcpPort());
  if (info.channelOrder == 1) {
    out[2] = static_cast<uint8_t>(report);
    out[3] = static_cast<uint8_t>(report >> 8);
  } else {
    out[2] = static_cast<uint8_t>(report >> 8);
    out[3] = static_cast<uint8_t>(report);
  }
  length = report + kInterleavedHeaderLength;
  return true;
}

// ---- Replies --------------------------------------------------------------------

bool RTSPSocket::RepeatRequest(const char* method, uint64_t& heldLength) {
  attempts_ += 1;
  if (attempts_ >= kMaxRequestAttempts) {
    HostLog(kLogError, "%s RTSP %s failed %d times, closing connection", host.c_str(), method, attempts_);
    return false;
  }
  return SendNow(heldLength);
}

bool RTSPSocket::SendNow(uint64_t& heldLength) {
  sending = true;
  bufferPos = pendingSend = 0;
  heldLength = 0;
  ForgetReply();
  return true;
}

void RTSPSocket::ForgetReply() {
  headScanned_ = 0;
  headFound_ = false;
  incompleteLogged_ = false;
}

void RTSPSocket::NoteIncompleteReply() {
  // Once per reply: a camera that sends its answer a byte at a time would
  // otherwise write a line for every byte.
  if (incompleteLogged_) return;
  incompleteLogged_ = true;
  HostLog(kLogTrace, "%s RTSP response not complete", host.c_str());
}

bool RTSPSocket::HandleReply(uint8_t* held, uint64_t& heldLength) {
  const char* method = RTSPMethodText(RequestOf(state));
  // Over TCP a server may send the media of a session set up before its
  // reply to PLAY (RFC 2326 section 10.12 puts interleaved data anywhere
  // after SETUP; GStreamer's server does so for a medium already playing
  // to another client). A reply never begins with '$': the frames in front
  // of it go to their channels.
  if (info.useTCP && heldLength > 0 && held[0] == kInterleavedMarker && (videoChannel || audioChannel)) {
    if (!TakeInterleavedBeforeReply(held, heldLength, Clock::NowMs())) return false;
    if (heldLength == 0 || held[0] == kInterleavedMarker) return true;  // the rest is still on its way
  }
  // Until its head is complete a reply is searched for its end only in what
  // arrived since the last look: a camera trickling bytes must not make every
  // read scan everything held again.
  if (!headFound_ && heldLength > 0) {
    const uint64_t scanned = std::min(headScanned_, heldLength);
    const uint64_t from = scanned > 3 ? scanned - 3 : 0;
    if (CRTSPResponse::FindHeaderEnd(held + from, heldLength - from) == nullptr) {
      headScanned_ = heldLength;
      if (heldLength > kMaxRTSPHeadLength) {
        HostLog(kLogError, "%s invalid RTSP %s response", host.c_str(), method);
        return false;
      }
      NoteIncompleteReply();
      return true;
    }
    headFound_ = true;
  }
  CRTSPResponse reply;
  if (!reply.Parse(held, heldLength)) {
    HostLog(kLogError, "%s invalid RTSP %s response", host.c_str(), method);
    return false;
  }
  if (!reply.complete) {
    NoteIncompleteReply();
    return true;
  }
  if (reply.statusCode == 401) {
    std::string asked;
    if (RetryLogin(reply, &asked)) return SendNow(heldLength);
    // Without a challenge the line stays as it always was.
    if (!asked.empty()) {
      HostLog(kLogError, "%s RTSPSocket Received RTSP status %d %s (camera asks for %s), expected 200 OK.",
              host.c_str(), reply.statusCode, reply.reasonPhrase.c_str(), asked.c_str());
      return false;
    }
  } else {
    login_.OnAnswered();
  }
  const bool setup = state == RTSPState::SetupVideo || state == RTSPState::SetupAudio;
  if (reply.statusCode == 461 && setup)
    return SwitchTransport("answered " + std::to_string(reply.statusCode) + " " + reply.reasonPhrase, heldLength);
  if (reply.statusCode != 200) {
    HostLog(kLogError, "%s RTSPSocket Received RTSP status %d %s, expected 200 OK.", host.c_str(), reply.statusCode,
            reply.reasonPhrase.c_str());
    return false;
  }
  RTSPState next = state;
  switch (state) {
    case RTSPState::Options:
      LearnKeepAliveKind(reply);
      next = RTSPState::Describe;
      break;
    case RTSPState::Describe:
      if (!HandleDescribeReply(reply)) return RepeatRequest(method, heldLength);
      if (videoChannel) {
        next = RTSPState::SetupVideo;
      } else if (audioChannel) {
        next = RTSPState::SetupAudio;
      } else {
        HostLog(kLogError, "%s no media tracks present", host.c_str());
        return false;
      }
      state = next;
      if (!OnSessionDescription(session)) {
        HostLog(kLogError, "%s SDP parsing failed", host.c_str());
        return false;
      }
      break;
    case RTSPState::SetupVideo:
    case RTSPState::SetupAudio: {
      const bool video = state == RTSPState::SetupVideo;
      MediaChannel* channel = video ? videoChannel.get() : audioChannel.get();
      transportMismatch_ = false;
      if (channel == nullptr || !HandleSetupReply(reply, *channel, video)) {
        if (transportMismatch_)
          return SwitchTransport("answered with " + reply.GetHeader("Transport"), heldLength);
        return RepeatRequest(method, heldLength);
      }
      next = video && audioChannel ? RTSPState::SetupAudio : RTSPState::Play;
      break;
    }
    case RTSPState::Play: {
      state = RTSPState::Playing;
      sending = false;
      attempts_ = 0;
      KeepPlayedTransport();
      ForgetReply();
      StartKeepAlive();
      StartUdpWatch();
      played_[0] = videoChannel != nullptr;
      played_[1] = audioChannel != nullptr;
      nextHealthMs_ = Clock::NowMs() + kHealthIntervalMs;
      // Whatever follows the reply itself is the stream: interleaved frames
      // often arrive in the same read.
      const uint64_t used = std::min(reply.MessageLength(), heldLength);
      memmove(held, held + used, static_cast<size_t>(heldLength - used));
      heldLength -= used;
      pendingSend = 0;
      // The frames' receive times pace the reads (rtsp_interleaved_pacing.cc).
      if (info.useTCP) EnableReceiveTimes();
      if (heldLength > 0 && info.useTCP) return HandleInterleaved(held, heldLength, Clock::NowMs());
      return true;
    }
    case RTSPState::Teardown:
      next = RTSPState::Options;
      break;
    default:
      break;
  }
  state = next;
  attempts_ = 0;
  sending = true;
  bufferPos = pendingSend = 0;
  heldLength = 0;
  ForgetReply();
  return true;
}

bool RTSPSocket::HandleDescribeReply(const CRTSPResponse& reply) {
  // Every description starts from nothing: an earlier attempt's media,
  // channels and port pairs must not outlive it, and a camera that restarted
  // with other parameters is described by what it says now.
  DropChannels(true);
  ReleasePortPairs();
  ::Reset(session);
  if (reply.body == nullptr || reply.bodyLength == 0) {
    HostLog(kLogError, "%s RTSP DESCRIBE reply carries no session description", host.c_str());
    return false;
  }
  const std::string contentType = reply.GetHeader("Content-Type");
  if (contentType != "application/sdp") {
    HostLog(kLogError, "%s expected application/sdp for RTSP content type, received %s", host.c_str(),
            contentType.c_str());
    return false;
  }
  std::string errorText;
  if (!ParseSDP(session, reply.GetBody(), &errorText)) {
    HostLog(kLogError, "%s %s", host.c_str(), errorText.c_str());
    ::Reset(session);
    return false;
  }
  if (!CreateChannel(info.videoCodec, true) || !CreateChannel(info.audioCodec, false)) {
    DropChannels(true);
    ReleasePortPairs();
    return false;
  }
  return true;
}

bool RTSPSocket::CreateChannel(CodecType wanted, bool video) {
  CodecType codec = wanted;
  if (video && codec == CodecType::AnyVideo) codec = FirstVideoCodec(session);
  if (!video && codec == CodecType::AnyAudio) codec = FirstAudioCodec(session);
  if (!video && wanted != CodecType::Unknown &&
      (!IsAudioCodec(codec) || FindFormatByCodec(session, codec) == nullptr)) {
    // Audio was asked for and the camera describes none (or not that
    // codec): the stream goes on with its video.
    HostLog(kLogNotice, "%s no audio track in the stream description; streaming video only", host.c_str());
    return true;
  }
  if (video ? !IsVideoCodec(codec) : !IsAudioCodec(codec)) return true;  // no such track wanted
  uint16_t rtpPort = video ? kVideoInterleavedChannel : kAudioInterleavedChannel;
  std::unique_ptr<PortReservation> reservation;
  if (!info.useTCP) {
    reservation.reset(new PortReservation);
    if (!AllocateBoundPair(video, &rtpPort, reservation.get())) return false;
  }
  std::unique_ptr<MediaChannel> channel(
      new MediaChannel(host, rtpPort, codec, kFrameBufferSize, info.useRTCP, info.useTCP));
  if (reservation) channel->reservation.Swap(*reservation);
  StreamHealth& health = health_[video ? 0 : 1];
  // A new channel is a new numbering.
  health.sequence.StartRun();
  channel->rtp.health = &health;
  (video ? videoChannel : audioChannel) = std::move(channel);
  return true;
}

bool RTSPSocket::AllocateBoundPair(bool video, uint16_t* rtpPort, PortReservation* reservation) {
  PortPairAllocator& allocator = PortPairAllocator::Instance();
  for (int attempt = 1; attempt <= kPortPairAttempts; ++attempt) {
    uint16_t port = 0;
    if (!allocator.AllocatePair(info.deviceId, info.inputId, port)) break;
    pairsHeld_ = true;
    pairDeviceId_ = info.deviceId;
    pairInputId_ = info.inputId;
    const int error = reservation->Bind(port);
    if (error == 0) {
      *rtpPort = port;
      return true;
    }
    // Another program's pair is skipped: the search goes on from the next.
    allocator.ReleasePair(port);
    if (error != EADDRINUSE) {
      HostLog(kLogError, "%s local RTP port pair %u-%u cannot be bound: error %d", host.c_str(), port, port + 1,
              error);
      break;
    }
    HostLog(kLogNotice, "%s local RTP port pair %u-%u is in use by another program, trying the next", host.c_str(),
            port, port + 1);
  }
  HostLog(kLogError, video ? "%s could not allocate RTP port for video connection"
                           : "%s could not allocate RTP port for audio connection",
          host.c_str());
  return false;
}

bool RTSPSocket::HandleSetupReply(const CRTSPResponse& reply, MediaChannel& channel, bool video) {
  const std::string sessionHeader = reply.GetHeader("Session");
  std::vector<std::string> sessionTokens = Split(sessionHeader, "; ");
  if (sessionTokens.empty()) {
    HostLog(kLogError, "%s failed to parse RTSP Session header: %s", host.c_str(), sessionHeader.c_str());
    return false;
  }
  const std::string transport = reply.GetHeader("Transport");
  if (!StartsWith(transport, "RTP/AVP")) {
    HostLog(kLogError, "%s failed to parse RTSP Transport header: %s", host.c_str(), transport.c_str());
    return false;
  }
  // The transport-spec and at least one parameter; the ports may be left
  // out (RFC 2326 12.39 makes none of them mandatory).
  std::vector<std::string> tokens = Split(transport, "; ");
  std::vector<std::string> profile = tokens.empty() ? std::vector<std::string>() : Split(tokens[0], "/");
  if (tokens.size() < 2 || profile.size() < 2) {
    HostLog(kLogError, "%s invalid RTSP Transport header value : %s", host.c_str(), transport.c_str());
    return false;
  }
  const bool lowerTcp = profile.size() >= 3 && profile[2] == "TCP";
  // What was asked for stays unless the reply names other channels.
  uint16_t rtpPort = channel.RtpPort();
  uint16_t rtcpPort = channel.RtcpPort();
  if (lowerTcp) {
    rtpPort = video ? kVideoInterleavedChannel : kAudioInterleavedChannel;
    rtcpPort = static_cast<uint16_t>(rtpPort + 1);
  }
  uint16_t serverRtpPort = 0;
  uint16_t serverRtcpPort = 0;
  bool ssrcGiven = false;
  uint32_t ssrc = 0;
  bool sourceGiven = false;
  in_addr source{};
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    bool read = true;
    if (token == "multicast") {
      HostLog(kLogError, "%s multicast is not supported", host.c_str());
      return false;
    } else if (StartsWith(token, "server_port=")) {
      read = ReadPortRange(token, 65535, &serverRtpPort, &serverRtcpPort);
    } else if (StartsWith(token, "client_port=")) {
      // The pair is the client's choice (RFC 2326 12.39) and the one this
      // input holds: other ports named back would be bound without being
      // held, perhaps another input's. They are read, not taken.
      uint16_t first = 0;
      uint16_t second = 0;
      read = ReadPortRange(token, 65535, &first, &second);
    } else if (StartsWith(token, "interleaved=")) {
      // Channels of the connection; over UDP they would become the ports
      // bound, so there they are read and not taken.
      uint16_t first = 0;
      uint16_t second = 0;
      read = ReadPortRange(token, kMaxInterleavedChannel, &first, &second);
      if (read && lowerTcp) {
        rtpPort = first;
        rtcpPort = second;
      }
    } else if (StartsWith(token, "ssrc=")) {
      std::vector<std::string> parts = Split(token, "=");
      if (parts.size() == 2) ssrcGiven = ReadSsrc(parts[1], &ssrc);
    } else if (StartsWith(token, "source=")) {
      sourceGiven = ReadSourceAddress(token.substr(7), &source);
      if (!sourceGiven)
        HostLog(kLogWarning, "%s RTSP Transport %s names no unicast IPv4 address, media taken from the RTSP peer",
                host.c_str(), token.c_str());
    }
    if (!read) {
      HostLog(kLogError, "%s failed to parse RTSP Transport header: %s", host.c_str(), transport.c_str());
      return false;
    }
  }
  if (!lowerTcp && channel.useTCP) {
    // Its sockets were made for the connection; the client ports named are
    // none we hold. The server made a session all the same: it is kept, so
    // that it is torn down, and UDP is asked for.
    HostLog(kLogError, "%s RTSP Transport %s does not match the interleaved transport requested", host.c_str(),
            transport.c_str());
    sessionId = sessionTokens[0];
    transportMismatch_ = true;
    return false;
  }
  sessionId = sessionTokens[0];
  ReadSessionTimeout(sessionHeader);
  info.useTCP = lowerTcp;
  // A camera naming only its RTP port has its RTCP on the next one; naming
  // none, its first datagram names them (the channel learns them).
  if (serverRtcpPort == 0 && serverRtpPort != 0 && serverRtpPort < 65535)
    serverRtcpPort = static_cast<uint16_t>(serverRtpPort + 1);
  channel.SetPorts(rtpPort, rtcpPort, serverRtpPort, serverRtcpPort);
  if (sourceGiven && !lowerTcp) channel.SetSource(source);
  if (ssrcGiven) channel.SetSsrc(ssrc);
  channel.Configure(session);
  if (!lowerTcp) channel.Open();
  return true;
}

// ---- Interleaved media ------------------------------------------------------------

uint16_t RTSPSocket::ReadLength(const uint8_t* bytes) const {
  if (info.channelOrder == 1) return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

bool RTSPSocket::DispatchInterleaved(uint8_t channelNumber, ByteView payload, int64_t nowMs) {
  const uint64_t closes = closes_;
  FrameDescriptor frame;
  if (videoChannel && channelNumber == videoChannel->RtpPort()) {
    if (!videoChannel->HandleRtpPayload(payload.data, payload.size, nowMs, &frame)) return false;
    if (frame.HasFrame()) HandOut(*videoChannel, frame, true);
  } else if (videoChannel && channelNumber == videoChannel->RtcpPort()) {
    if (!videoChannel->HandleRtcpPayload(payload.data, payload.size, nowMs)) return false;
  } else if (audioChannel && channelNumber == audioChannel->RtpPort()) {
    if (!audioChannel->HandleRtpPayload(payload.data, payload.size, nowMs, &frame)) return false;
    if (frame.HasFrame()) HandOut(*audioChannel, frame, false);
  } else if (audioChannel && channelNumber == audioChannel->RtcpPort()) {
    if (!audioChannel->HandleRtcpPayload(payload.data, payload.size, nowMs)) return false;
  }
  // Any other channel is skipped.
  return closes_ == closes;  // false: a frame hook closed the session
}

RTSPSocket::FrameRead RTSPSocket::ReadInterleavedFrame(ByteReader& reader, uint8_t* channelNumber,
                                                       ByteView* payload) const {
  ByteReader ahead = reader;
  uint8_t marker = 0;
  ByteView lengthBytes;
  if (!ahead.ReadU8(&marker)) return FrameRead::kNeedMore;
  if (marker != kInterleavedMarker) return FrameRead::kNotAFrame;
  if (!ahead.ReadU8(channelNumber) || !ahead.ReadView(2, &lengthBytes) ||
      !ahead.ReadView(ReadLength(lengthBytes.data), payload)) {
    return FrameRead::kNeedMore;  // the rest is still on its way
  }
  reader = ahead;
  return FrameRead::kFrame;
}

bool RTSPSocket::TakeInterleavedBeforeReply(uint8_t* held, uint64_t& heldLength, int64_t nowMs) {
  ByteReader reader(held, static_cast<size_t>(heldLength));
  size_t consumed = 0;
  uint8_t channelNumber = 0;
  ByteView payload;
  // Up to the reply, or to a frame not yet whole.
  while (ReadInterleavedFrame(reader, &channelNumber, &payload) == FrameRead::kFrame) {
    consumed = reader.Position();
    if (info.useTCP) CountInterleaved(channelNumber, payload);
    if (!DispatchInterleaved(channelNumber, payload, nowMs)) return false;
  }
  if (consumed == 0) return true;
  memmove(held, held + consumed, static_cast<size_t>(heldLength - consumed));
  heldLength -= consumed;
  ForgetReply();  // what was scanned of the reply has moved
  return true;
}

//  An interleaved frame (RFC 2326 section 10.12):
//  | '$' (0x24) | channel (8 bits) | length (16 bits) | length bytes ... |
bool RTSPSocket::HandleInterleaved(uint8_t* held, uint64_t& heldLength, int64_t nowMs) {
  if (!info.useTCP) HostLog(kLogError, "%s expected TCP stream, but found UDP", host.c_str());
  ByteReader reader(held, static_cast<size_t>(heldLength));
  size_t consumed = 0;
  while (reader.Remaining() >= kInterleavedHeaderLength) {
    uint8_t channelNumber = 0;
    ByteView payload;
    const size_t at = reader.Position();
    const FrameRead read = ReadInterleavedFrame(reader, &channelNumber, &payload);
    if (read == FrameRead::kNeedMore) break;
    if (read == FrameRead::kNotAFrame) {
      // The reply to a keep-alive comes between two frames.
      uint64_t used = 0;
      const ReplyTake take = TakeKeepAliveReply(held + at, heldLength - at, &used);
      if (take == ReplyTake::NeedMore) break;
      if (take == ReplyTake::Invalid) return false;
      if (take == ReplyTake::Taken) {
        reader.Skip(static_cast<size_t>(used));
        consumed = reader.Position();
        continue;
      }
      HostLog(kLogWarning, "%s RTSP buffer encountered non-dollar character, restarting stream.", host.c_str());
      return false;
    }
    consumed = reader.Position();
    if (info.useTCP) CountInterleaved(channelNumber, payload);

    if (!DispatchInterleaved(channelNumber, payload, nowMs)) return false;
  }
  memmove(held, held + consumed, static_cast<size_t>(heldLength - consumed));
  heldLength -= consumed;
  PlanInterleavedWake(heldLength);
  if (heldLength != 0) return true;
  const time_t now = Clock::UnixSeconds();
  if (videoChannel && videoChannel->RtcpDue(now)) {
    rtcpDueVideo = true;
    sending = true;
  }
  if (audioChannel && audioChannel->RtcpDue(now)) {
    rtcpDueAudio = true;
    sending = true;
  }
  return true;
}

// ---- Closing and resetting ----------------------------------------------------------

void RTSPSocket::DropChannels(bool close) {
  if (close) {
    if (videoChannel) videoChannel->Close();
    if (audioChannel) audioChannel->Close();
  }
  videoChannel.reset();
  audioChannel.reset();
  rtcpDueVideo = rtcpDueAudio = false;
}

void RTSPSocket::ReleasePortPairs() {
  if (!pairsHeld_) return;
  PortPairAllocator::Instance().ReleasePairs(pairDeviceId_, pairInputId_);
  pairsHeld_ = false;
}

void RTSPSocket::OnClose() {
  // The session's end is told in its health lines; the lines of the closing
  // itself are no failure of their own.
  LogHealth(true);
  ScopedFailureListener quiet(nullptr);
  // The reply is awaited (briefly) only from a camera that was heard from a
  // moment ago: one gone silent (the receive timeout, a dead link) would hold
  // the loop, and every other camera on it, for the whole bound.
  const bool answering = ReceiveTimeoutElapsed(lastActivity, kTeardownQuietSeconds) < 0;
  if (SendTeardown()) {
    if (answering)
      AwaitTeardownReply(Clock::SteadyNs() + kTeardownReplyMs * 1000000);
    else
      HostLog(kLogTrace, "%s RTSPSocket camera silent; its TEARDOWN reply not awaited", host.c_str());
  }
  ReleasePortPairs();
  DropChannels(true);
  HostLog(kLogWarning, "%s RTSPSocket closed", host.c_str());
  StopKeepAlive();
  ResetInterleavedPacing();
  udpWatched_ = false;
  closes_ += 1;
  login_.OnConnectionClosed();
  state = RTSPState::Describe;
  attempts_ = 0;
  ForgetReply();
}

bool RTSPSocket::SendTeardown() {
  teardownCseq_ = 0;
  if (sessionId.empty()) return false;
  bool sent = false;
  if (IsOpen()) {
    ResetBuffer();
    state = RTSPState::Teardown;
    uint64_t length = 0;
    const uint32_t cseqSent = cseq;
    if (BuildRequest(buffer, bufferSize, length) && length > 0) {
      ssize_t n = send(fd, buffer, length, MSG_NOSIGNAL);
      sent = n == static_cast<ssize_t>(length);
      if (sent) {
        HostLog(kLogTrace, "%s Sent RTSP TEARDOWN", host.c_str());
        teardownCseq_ = cseqSent;
      }
    }
    ResetBuffer();
  }
  sessionId.clear();
  return sent;
}

// What follows the TEARDOWN on the connection: interleaved frames (RFC 2326
// section 10.12) still on their way, replies, then the one to the TEARDOWN.
// Any reply ends the wait: only the camera's having read the request matters.
namespace {
// The wait for TEARDOWN replies goes in slices of this length, counted as
// well as timed, so that it ends also while the clock seam is frozen.
constexpr int64_t kSliceMs = 10;
constexpr int kMaxTeardownReads = 4096;
int64_t SlicesUntil(int64_t deadlineNs) {
  return std::max<int64_t>(1, (deadlineNs - Clock::SteadyNs()) / (kSliceMs * 1000000));
}
}  // namespace

void RTSPSocket::AwaitTeardownReply(int64_t deadlineNs) {
  int64_t slices = SlicesUntil(deadlineNs);
  AwaitTeardownReply(deadlineNs, &slices);
}

void RTSPSocket::AwaitTeardownReply(int64_t deadlineNs, int64_t* slices) {
  if (teardownCseq_ == 0 || !IsOpen()) return;
  teardownCseq_ = 0;
  uint64_t held = 0;
  // A slice is spent when a poll waits it out; reads of media still arriving
  // have a count of their own.
  int reads = kMaxTeardownReads;
  while (*slices > 0 && reads > 0 && Clock::SteadyNs() < deadlineNs) {
    const int64_t leftMs = (deadlineNs - Clock::SteadyNs()) / 1000000;
    pollfd readable{fd, POLLIN, 0};
    const int rc = poll(&readable, 1, static_cast<int>(std::max<int64_t>(1, std::min(kSliceMs, leftMs))));
    if (rc < 0 && errno != EINTR) break;
    if (rc == 0) --*slices;
    if (rc <= 0) continue;
    --reads;
    if (held + 1 >= bufferSize) held = 0;  // a frame larger than the buffer: its bytes are not looked at
    const ssize_t n = recv(fd, buffer + held, bufferSize - held - 1, MSG_DONTWAIT);
    if (n == 0) break;  // the camera closed: it read what came before
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    held += static_cast<uint64_t>(n);
    size_t consumed = 0;
    bool answered = false;
    while (held - consumed >= kInterleavedHeaderLength) {
      const uint8_t* at = buffer + consumed;
      if (at[0] != kInterleavedMarker) {
        // A reply, or bytes that are none: either way the camera is talking
        // after the request.
        answered = CRTSPResponse::FindHeaderEnd(at, held - consumed) != nullptr ||
                   memcmp(at, kTeardownReplyPrefix, std::min<size_t>(held - consumed, kTeardownReplyPrefixLength)) != 0;
        break;
      }
      const uint64_t frame = kInterleavedHeaderLength + ReadLength(at + 2);
      if (held - consumed < frame) break;  // the rest is on its way
      consumed += static_cast<size_t>(frame);
    }
    if (answered) break;
    memmove(buffer, buffer + consumed, static_cast<size_t>(held - consumed));
    held -= consumed;
  }
  ResetBuffer();
}

void RTSPSocket::TeardownAll(const std::vector<RTSPSocket*>& sessions, int64_t boundMs) {
  std::vector<RTSPSocket*> sent;
  for (RTSPSocket* session : sessions)
    if (session != nullptr && session->SendTeardown()) sent.push_back(session);
  const int64_t deadline = Clock::SteadyNs() + boundMs * 1000000;
  // One budget for all: the replies arrive side by side while one is awaited.
  int64_t slices = SlicesUntil(deadline);
  for (RTSPSocket* session : sent) session->AwaitTeardownReply(deadline, &slices);
}

void RTSPSocket::Reset() {
  DropChannels(false);
  ReleasePortPairs();
  BaseSocket::Reset();
  cseq = 1;
  state = RTSPState::Options;
  sessionId.clear();
  rtcpDueVideo = rtcpDueAudio = false;
  ::Reset(session);
  attempts_ = 0;
  ForgetReply();
  StopKeepAlive();
  ResetInterleavedPacing();
  udpWatched_ = false;
  keepAliveKind_ = RTSPRequestKind::Options;
  sessionTimeout_ = kDefaultSessionTimeout;
}

// ---- Stream health ------------------------------------------------------------------

void RTSPSocket::ReportHealthIfDue() {
  if (state != RTSPState::Playing) return;
  const int64_t now = Clock::NowMs();
  if (nextHealthMs_ - now > kHealthIntervalMs) nextHealthMs_ = now + kHealthIntervalMs;  // the clock was set back
  if (now < nextHealthMs_) return;
  LogHealth(false);
  nextHealthMs_ += kHealthIntervalMs;
  if (nextHealthMs_ <= now) nextHealthMs_ = now + kHealthIntervalMs;  // passes that came late do not catch up
}

void RTSPSocket::LogHealth(bool atClose) {
  for (int i = 0; i < 2; ++i) {
    if (!played_[i]) continue;
    const bool video = i == 0;
    MediaChannel* channel = video ? videoChannel.get() : audioChannel.get();
    // A channel that has counted nothing yet (a session that failed before
    // its media came) leaves the last value.
    if (channel != nullptr && channel->rtcp.IsEnabled() && channel->rtcp.started && channel->rtcp.clockRate > 0)
      health_[i].jitterMs = channel->rtcp.jitter * 1000.0 / channel->rtcp.clockRate;
    LogStreamHealth(host, HealthAddress(video), video, health_[i], Reconnects(), lastError_.Text(), atClose);
  }
}
