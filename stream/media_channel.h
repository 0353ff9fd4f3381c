// One media track of an RTSP session: the RTP receiver and the RTCP socket of
// one codec, opened, polled and closed together. Over UDP they have their own
// sockets on a local port pair; interleaved on the RTSP connection (RFC 2326
// section 10.12) the session hands them the payloads.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "stream/depacketizer.h"
#include "stream/media_types.h"
#include "stream/port_pair_allocator.h"
#include "stream/rtcp_socket.h"
#include "stream/rtp_socket.h"

class FdSet;
struct SDPSession;

class MediaChannel {
 public:
  // Buffer of the RTCP socket over UDP: one compound packet from the camera.
  static constexpr uint64_t kRtcpBufferSize = 1024;

  // port: the local RTP port (UDP) or the interleaved RTP channel (TCP); the
  // RTCP one is the next.
  MediaChannel(const std::string& host, uint16_t port, CodecType codec, uint64_t initialFrameBufferSize,
               bool useRTCP, bool useTCP);
  // Virtual: the session deletes its channels through this type, whatever
  // was derived from it.
  virtual ~MediaChannel() = default;
  MediaChannel(const MediaChannel&) = delete;
  MediaChannel& operator=(const MediaChannel&) = delete;

  // The receiver is open and, with RTCP, the RTCP socket too.
  virtual bool IsOpen();
  // UDP mode, after the SETUP reply: the receiver, then the RTCP socket.
  virtual void Open();
  virtual void Close();
  virtual int FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet);
  // The receiver's pass (at most one frame into *frame), then the RTCP
  // socket's; one socket found closed closes the other.
  virtual bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, FrameDescriptor* frame);

  // The depacketizer's parameters and the clock rate of the codec.
  void Configure(const SDPSession& session);
  // The SSRC the SETUP reply announced: what RTCP reports on until the
  // first RTP packet names the source.
  void SetSsrc(uint32_t ssrc);
  // Local (UDP) or interleaved (TCP) ports, and the camera's, from SETUP.
  void SetPorts(uint16_t rtpPort, uint16_t rtcpPort, uint16_t serverRtpPort, uint16_t serverRtcpPort);
  // The address the SETUP reply's source= names (RFC 2326 section 12.39):
  // over UDP the media come from there, and the reports go there, instead
  // of the RTSP peer's address. Taken when the sockets open.
  void SetSource(const in_addr& address);
  bool HasSource() const { return hasSource_; }
  const in_addr& Source() const { return source_; }

  // Interleaved traffic (TCP mode).
  bool HandleRtpPayload(const uint8_t* data, uint64_t length, int64_t nowMs, FrameDescriptor* frame);
  bool HandleRtcpPayload(const uint8_t* data, uint64_t length, int64_t nowMs);
  bool FillRtcpReport(uint8_t* buffer, uint64_t size, uint64_t& length);
  bool RtcpDue(time_t now);
  // The frame handed out has been used; with next, the following complete
  // frame, if one waits, goes into *next.
  void FrameTaken(FrameDescriptor* next = nullptr);

  // RTP datagrams the camera sent to the receiver's own socket (UDP).
  uint64_t RtpDatagrams() const { return rtp.datagramsReceived; }
  uint16_t RtpPort() const { return rtp.port; }
  uint16_t RtcpPort() const { return rtcp.port; }
  bool UsesRtcp() { return rtcp.IsEnabled(); }

  CodecType codec;
  // The local pair, bound from allocation until Open binds it for real (UDP).
  PortReservation reservation;
  RTPSocket rtp;
  RTCPSocket rtcp;
  bool useTCP;

 private:
  // A camera that did not name its ports in SETUP: the first datagram from
  // its address names them.
  void LearnPeerPorts(FdSet* readSet);

  bool hasSource_ = false;
  in_addr source_{};
};
