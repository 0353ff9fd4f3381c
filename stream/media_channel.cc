// A media track's RTP receiver and RTCP socket, as one.
#include "stream/media_channel.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/fd_sets.h"
#include "stream/sdp.h"

// Joins an RTP receiver and an RTCP socket on the next port up, and passes the session's calls on
// to them. In a polling round FillSets adds the open sockets to the sets, then HandleSets fills in
// peer ports still at 0 from waiting datagrams before the receiver and then RTCP take their turn.
// Interleaved payloads skip the sets and come in through HandleRtpPayload and HandleRtcpPayload.
// Whether RTCP is enabled is settled here and checked by the open, polling and receive paths.
MediaChannel::MediaChannel(const std::string& host, uint16_t port, CodecType newCodec,
                           uint64_t initialFrameBufferSize, bool useRTCP, bool newUseTCP)
    : codec(newCodec),
      rtp(host, port, newUseTCP, newCodec, initialFrameBufferSize),
      rtcp(host, static_cast<uint16_t>(port + 1), newUseTCP),
      useTCP(newUseTCP) {
  rtcp.SetEnabled(useRTCP);
  if (useRTCP) {
    rtp.SetRtcp(&rtcp);
    // Interleaved, the reports are written into the RTSP connection's buffer.
    if (!useTCP) rtcp.AllocBuffer(kRtcpBufferSize);
  }
}

bool MediaChannel::IsOpen() {
  if (!rtcp.IsEnabled()) return rtp.IsOpen();
  return rtp.IsOpen() && rtcp.IsOpen();
}

void MediaChannel::Open() {
  reservation.Release();
  rtp.Open();
  if (rtcp.IsEnabled()) rtcp.Open();
  // The sockets resolved the RTSP peer as their peer; a declared source
  // takes its place before anything is read or sent.
  if (hasSource_) {
    if (rtp.IsOpen()) rtp.peerAddress.sin_addr = source_;
    if (rtcp.IsOpen()) rtcp.peerAddress.sin_addr = source_;
  }
}

void MediaChannel::SetSource(const in_addr& address) {
  hasSource_ = true;
  source_ = address;
}

void MediaChannel::Close() {
  rtp.Close();
  rtcp.Close();
}

int MediaChannel::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  // Stays -1 when neither socket is open, so the caller can tell that nothing was added.
  int result = -1;
  if (rtp.IsOpen()) result = rtp.FillSets(readSet, writeSet, exceptSet);
  if (rtcp.IsEnabled() && rtcp.IsOpen()) result = std::max(result, rtcp.FillSets(readSet, writeSet, exceptSet));
  return result;
}

bool MediaChannel::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, FrameDescriptor* frame) {
  LearnPeerPorts(readSet);
  bool result = rtp.HandleSetsWithFrame(readSet, writeSet, exceptSet, frame);
  if (rtcp.IsEnabled()) {
    if (rtp.IsOpen() != rtcp.IsOpen()) Close();
    if (rtcp.IsOpen()) result = rtcp.HandleSets(readSet, writeSet, exceptSet) || result;
    // A camera's first sender report usually comes just before the frame
    // it times: the frames waiting for it go out in the pass that read it.
    if (!frame->HasFrame()) rtp.TakeFirstReport(frame);
  }
  return result;
}

void MediaChannel::Configure(const SDPSession& session) {
  rtp.Configure(session);
  const int32_t rate = GetClockRate(session, codec);
  // Without a positive rate in the SDP both sockets keep the clock rate they had.
  if (rate > 0) {
    rtp.clockRate = rate;
    rtcp.clockRate = rate;
  }
}

void MediaChannel::SetSsrc(uint32_t ssrc) { rtcp.SetSsrc(ssrc); }

void MediaChannel::SetPorts(uint16_t rtpPort, uint16_t rtcpPort, uint16_t serverRtpPort, uint16_t serverRtcpPort) {
  rtp.port = rtpPort;
  rtp.peerPort = serverRtpPort;
  rtcp.port = rtcpPort;
  rtcp.peerPort = serverRtcpPort;
}

bool MediaChannel::HandleRtpPayload(const uint8_t* data, uint64_t length, int64_t nowMs, FrameDescriptor* frame) {
  return rtp.HandlePayload(data, length, nowMs, frame);
}

bool MediaChannel::HandleRtcpPayload(const uint8_t* data, uint64_t length, int64_t nowMs) {
  // Without RTCP the camera's reports have no one to go to.
  if (!rtcp.IsEnabled()) return true;
  uint64_t held = length;
  // The socket's receive signature takes its own buffer; it only reads it.
  return rtcp.ProcessReceived(const_cast<uint8_t*>(data), held, nowMs);
}

bool MediaChannel::FillRtcpReport(uint8_t* buffer, uint64_t size, uint64_t& length) {
  return rtcp.FillSendBuffer(buffer, size, length);
}

bool MediaChannel::RtcpDue(time_t now) { return rtcp.ReportDue(now); }

void MediaChannel::FrameTaken(FrameDescriptor* next) { rtp.FrameTaken(next); }

namespace {

// The source of the datagram waiting on fd, left in the queue; false when
// none can be seen.
bool PeekSource(int fd, sockaddr_in* source) {
  // One byte is enough, since only the source address is wanted; an empty datagram returns 0 and
  // still counts.
  uint8_t byte = 0;
  socklen_t length = sizeof *source;
  return recvfrom(fd, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(source), &length) >=
             0 &&
         length >= sizeof *source && source->sin_family == AF_INET;
}

void SetPeerPort(BaseSocket& socket, uint16_t port) {
  // The port is kept twice, in host order here and in network order in the address, and the two
  // must agree.
  socket.peerPort = port;
  socket.peerAddress.sin_port = htons(port);
}

}  // namespace

void MediaChannel::LearnPeerPorts(FdSet* readSet) {
  sockaddr_in source{};
  if (rtp.IsOpen() && rtp.peerPort == 0 && readSet->IsSet(rtp.fd) && PeekSource(rtp.fd, &source) &&
      source.sin_addr.s_addr == rtp.peerAddress.sin_addr.s_addr && source.sin_port != 0) {
    const uint16_t port = ntohs(source.sin_port);
    SetPeerPort(rtp, port);
    // A source port of 5000 gives RTCP 5001; 65535 has no next port, so RTCP's stays 0.
    if (rtcp.peerPort == 0 && port < 65535) SetPeerPort(rtcp, static_cast<uint16_t>(port + 1));
  }
  // Reached with peerPort 0 only if neither SETUP nor the RTP datagram above supplied it.
  if (rtcp.IsEnabled() && rtcp.IsOpen() && rtcp.peerPort == 0 && readSet->IsSet(rtcp.fd) &&
      PeekSource(rtcp.fd, &source) && source.sin_addr.s_addr == rtcp.peerAddress.sin_addr.s_addr &&
      source.sin_port != 0) {
    SetPeerPort(rtcp, ntohs(source.sin_port));
  }
}
