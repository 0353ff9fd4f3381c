// The keep-alive of a playing RTSP session (RFC 2326 section 12.37: a
// session without requests for its timeout may be ended by the server):
// GET_PARAMETER or OPTIONS at half the timeout, and their replies, read
// between the interleaved frames or on the idle control connection of a
// session playing over UDP. Part of RTSPSocket; the session itself is in
// rtsp_socket.cc.
#include <algorithm>
#include <cstring>
#include <string>

#include "net/text_util.h"
#include "net/url.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"
#include "stream/rtsp_message.h"
#include "stream/rtsp_socket.h"

// ---- Keep-alive while playing ----------------------------------------------------------

namespace {

constexpr char kReplyPrefix[] = "RTSP/";
constexpr uint64_t kReplyPrefixLength = sizeof kReplyPrefix - 1;

}  // namespace

int32_t RTSPSocket::KeepAliveInterval() const {
  return std::max<int32_t>(1, sessionTimeout_ * kKeepAliveFractionNumerator / kKeepAliveFractionDenominator);
}

// The methods a server takes are listed in the Public header of its OPTIONS
// reply (RFC 2326 section 12.28); method names are case-sensitive (6.1).
void RTSPSocket::LearnKeepAliveKind(const CRTSPResponse& optionsReply) {
  keepAliveKind_ = RTSPRequestKind::Options;
  for (const std::string& method : Split(optionsReply.GetHeader("Public"), ", \t")) {
    if (method == RTSPMethodText(RTSPRequestKind::GetParameter)) keepAliveKind_ = RTSPRequestKind::GetParameter;
  }
}

// Session: id[;timeout=N] (RFC 2326 section 12.37), N in seconds.
void RTSPSocket::ReadSessionTimeout(const std::string& sessionHeader) {
  sessionTimeout_ = kDefaultSessionTimeout;
  for (const std::string& token : Split(sessionHeader, "; ")) {
    if (!StartsWith(token, "timeout=")) continue;
    uint64_t seconds = 0;
    if (!ReadUnsignedDecimal(token.substr(8), UINT32_MAX, &seconds) || seconds == 0) {
      HostLog(kLogWarning, "%s RTSP Session timeout unreadable, %d seconds assumed: %s", host.c_str(),
              kDefaultSessionTimeout, sessionHeader.c_str());
      return;
    }
    // Longer ones are kept at the limit: a keep-alive then goes out more often than needed.
    sessionTimeout_ = static_cast<int32_t>(std::min<uint64_t>(seconds, kMaxSessionTimeout));
  }
}

void RTSPSocket::StartKeepAlive() {
  StopKeepAlive();
  nextKeepAlive_ = Clock::UnixSeconds() + KeepAliveInterval();
}

void RTSPSocket::StopKeepAlive() {
  nextKeepAlive_ = 0;
  keepAliveWanted_ = false;
  keepAliveCseq_ = 0;
}

void RTSPSocket::ScheduleKeepAlive() {
  if (state != RTSPState::Playing || sessionId.empty() || !IsOpen() || keepAliveWanted_) return;
  const time_t now = Clock::UnixSeconds();
  const time_t interval = KeepAliveInterval();
  if (nextKeepAlive_ - now > interval) nextKeepAlive_ = now + interval;  // the clock was stepped back
  if (now < nextKeepAlive_) return;
  // The buffer serves both directions: a send under way or part of a frame
  // or reply held waits for the next pass.
  if (sending || bufferPos != 0) return;
  if (keepAliveCseq_ != 0)
    HostLog(kLogWarning, "%s no reply to RTSP keep-alive CSeq %u", host.c_str(), keepAliveCseq_);
  keepAliveWanted_ = true;
  sending = true;
  nextKeepAlive_ = now + interval;
}

bool RTSPSocket::BuildKeepAlive(uint8_t* out, uint64_t size, uint64_t& length) {
  length = 0;
  keepAliveWanted_ = false;
  const std::string target = Url("rtsp", host, port, info.streamPath, user, password).ToString();
  CRTSPRequest request(keepAliveKind_, Url(target, user, password), cseq, kUserAgent);
  request.AddHeader("Session", sessionId);
  if (!AuthorizeRequest(request)) return false;
  const std::string text = request.Serialize();
  if (text.empty() || text.size() > size) {
    HostLog(kLogError, "%s cannot send empty RTSP request", host.c_str());
    return false;
  }
  keepAliveCseq_ = cseq;
  cseq += 1;
  memcpy(out, text.data(), text.size());
  length = text.size();
  return true;
}

RTSPSocket::ReplyTake RTSPSocket::TakeKeepAliveReply(const uint8_t* bytes, uint64_t length, uint64_t* used) {
  *used = 0;
  if (memcmp(bytes, kReplyPrefix, static_cast<size_t>(std::min(length, kReplyPrefixLength))) != 0)
    return ReplyTake::NotReply;
  if (length < kReplyPrefixLength) return ReplyTake::NeedMore;
  CRTSPResponse reply;
  if (!reply.Parse(bytes, length)) {
    HostLog(kLogError, "%s invalid RTSP %s response", host.c_str(), RTSPMethodText(keepAliveKind_));
    return ReplyTake::Invalid;
  }
  if (!reply.complete) return ReplyTake::NeedMore;
  *used = std::min(reply.MessageLength(), length);
  OnKeepAliveReply(reply);
  return ReplyTake::Taken;
}

void RTSPSocket::OnKeepAliveReply(const CRTSPResponse& reply) {
  const std::string cseqText = reply.GetHeader("CSeq");
  uint64_t replyCseq = 0;
  if (keepAliveCseq_ == 0 || !ReadUnsignedDecimal(cseqText, UINT32_MAX, &replyCseq) || replyCseq != keepAliveCseq_) {
    HostLog(kLogWarning, "%s RTSP reply with CSeq %s answers no request, ignored", host.c_str(), cseqText.c_str());
    return;
  }
  keepAliveCseq_ = 0;
  std::string asked;
  if (reply.statusCode == 401) {
    if (RetryLogin(reply, &asked)) {
      nextKeepAlive_ = Clock::UnixSeconds();  // again with the new challenge, on the next pass
      return;
    }
  } else {
    login_.OnAnswered();
  }
  if (reply.statusCode == 200) return;
  const std::string schemes = asked.empty() ? std::string() : " (camera asks for " + asked + ")";
  HostLog(kLogWarning, "%s RTSP keep-alive %s failed: status %d %s%s", host.c_str(), RTSPMethodText(keepAliveKind_),
          reply.statusCode, reply.reasonPhrase.c_str(), schemes.c_str());
  // A server that lists GET_PARAMETER and then refuses it (RFC 2326 section
  // 11.3.6, 405; 11.3.5, 501) still takes OPTIONS, which every server must.
  if (keepAliveKind_ == RTSPRequestKind::GetParameter && (reply.statusCode == 405 || reply.statusCode == 501))
    keepAliveKind_ = RTSPRequestKind::Options;
}

bool RTSPSocket::HandleControlBytes(uint8_t* held, uint64_t& heldLength, int64_t nowMs) {
  uint64_t consumed = 0;
  ReplyTake take = ReplyTake::Taken;
  while (consumed < heldLength && take == ReplyTake::Taken) {
    uint64_t used = 0;
    take = TakeKeepAliveReply(held + consumed, heldLength - consumed, &used);
    if (take == ReplyTake::Invalid) return false;
    consumed += used;
  }
  memmove(held, held + consumed, static_cast<size_t>(heldLength - consumed));
  heldLength -= consumed;
  // Anything else is read as the session always read bytes while playing.
  if (take == ReplyTake::NotReply) return HandleInterleaved(held, heldLength, nowMs);
  return true;
}
