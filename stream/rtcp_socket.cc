// RTCP receiver side (RFC 3550 section 6): statistics and jitter as in
// appendices A.1 and A.3/A.8, the RR + SDES compound report of 6.4.2 and 6.5,
// sender reports (6.4.1) as the RTP-to-wall-clock mapping, BYE (6.6).
#include "stream/rtcp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "plugin/host_interface.h"
#include "ptypes/clock.h"
#include "ptypes/ptypes.h"
#include "stream/byte_reader.h"
#include "stream/rtp_packet.h"

namespace {

constexpr uint8_t kTypeSR = 200;
constexpr uint8_t kTypeRR = 201;
constexpr uint8_t kTypeSDES = 202;
constexpr uint8_t kTypeBYE = 203;
constexpr uint8_t kTypeAPP = 204;
constexpr uint8_t kSdesCname = 1;
constexpr uint64_t kReceiverReportLength = 32;  // header, SSRC, one report block
constexpr uint64_t kHostNameBuffer = 100;

// Big-endian writes into a buffer whose room was checked before.
uint8_t* PutU8(uint8_t* p, uint8_t v) {
  *p = v;
  return p + 1;
}
uint8_t* PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
uint8_t* PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}

time_t ElapsedSeconds(time_t now, time_t then) { return now >= then ? now - then : then - now; }

// The CNAME item is length-prefixed by one byte (RFC 3550 6.5).
size_t CnameLength(const std::string& cname) { return std::min<size_t>(cname.size(), 255); }

// SSRC, item type, item length, the name, then zeros to a multiple of 4 that
// leave at least one zero octet to end the item list (RFC 3550 6.5).
uint64_t SdesChunkLength(const std::string& cname) { return (CnameLength(cname) + 7 + 3) / 4 * 4; }

}  // namespace

RTCPSocket::RTCPSocket(const std::string& host, uint16_t port, bool useTCP)
    : BaseSocket(host, port, useTCP, true, std::string(), std::string(), 10, 300) {
  char name[kHostNameBuffer] = {};
  if (gethostname(name, sizeof name - 1) == 0) cname = name;
  Reset();
  std::srand(static_cast<unsigned>(Clock::UnixSeconds()));
}

RTCPSocket::~RTCPSocket() { Close(); }

void RTCPSocket::Reset() {
  started = srReceived = false;
  highestKey = expected = received = 0;
  lastArrival = 0;
  jitter = 0;
  highestKeyPrior = expectedPrior = receivedPrior = 0;
  baseKey = 0;
  jitterPreviousArrival = jitterPreviousTimestamp = jitterScaled = jitterTimestampOffset = 0;
  srNtpSeconds = srNtpFraction = 0;
  srArrival = 0;
  srWallClock = -1;
  srTimestamp = 0;
  // Unsigned, so the doubling cannot overflow.
  uint32_t high = static_cast<uint32_t>(std::rand());
  uint32_t low = static_cast<uint32_t>(std::rand());
  ownSsrc = (high * 2u) ^ low;
  BaseSocket::Reset();
}

void RTCPSocket::Open() {
  Reset();
  BaseSocket::Open();
  sending = false;
  if (IsOpen()) HostLog(kLogTrace, "%s RTCP socket open", host.c_str());
}

bool RTCPSocket::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  if (IsOpen() && started && ReportDue(Clock::UnixSeconds()) && bufferPos == 0) sending = true;
  return BaseSocket::HandleSets(readSet, writeSet, exceptSet);
}

bool RTCPSocket::ReportDue(time_t now) {
  return IsEnabled() && started && ElapsedSeconds(now, lastReportTime) >= kReportIntervalSeconds;
}

void RTCPSocket::CountPacket(const RTPPacket& packet) {
  received += 1;
  if (!started || packet.key > highestKey) highestKey = packet.key;
  if (!started || packet.key < baseKey) baseKey = packet.key;

  // Arrival on the RTP clock, kept in 32 bits as the timestamps are. The
  // product is taken wide: milliseconds since year 1 times a clock rate
  // passes 2^63 for rates above about 146 kHz.
  const __int128 scaled = static_cast<__int128>(packet.arrivalTime) * clockRate / 1000;
  const uint32_t arrival = static_cast<uint32_t>(static_cast<unsigned __int128>(scaled));

  if (!started) {
    started = true;
    sourceSsrc = packet.ssrc;
    jitterScaled = 0;
  } else {
    // RFC 3550 A.8: D(i-1, i) on the 32-bit clocks, jitter += (|D| - jitter) / 16
    // in fixed point.
    int32_t d = static_cast<int32_t>((arrival - jitterPreviousArrival) - (packet.timestamp - jitterPreviousTimestamp));
    uint32_t magnitude = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
    jitterScaled += magnitude - ((jitterScaled + 8) >> 4);
  }
  jitterPreviousArrival = arrival;
  jitterPreviousTimestamp = packet.timestamp;
  jitter = jitterScaled >> 4;
  expected = highestKey - baseKey + 1;
  lastArrival = packet.arrivalTime;
}

bool RTCPSocket::TakeTimeMapping(uint32_t* timestamp, int64_t* wallClock, uint32_t* subMillisecond) {
  if (srWallClock == -1) return false;
  *timestamp = srTimestamp;
  *wallClock = srWallClock;
  if (subMillisecond != nullptr) *subMillisecond = static_cast<uint32_t>(uint64_t{srNtpFraction} * 1000);
  srWallClock = -1;
  return true;
}

//  Receiver report (RFC 3550 6.4.2), one report block:
//  |V=2|P|    RC   |   PT=RR=201   |             length            |
//  |                     SSRC of packet sender                     |
//  |                 SSRC_1 (SSRC of first source)                 |
//  | fraction lost |       cumulative number of packets lost       |
//  |           extended highest sequence number received           |
//  |                      interarrival jitter                      |
//  |                         last SR (LSR)                         |
//  |                   delay since last SR (DLSR)                  |
//  Source description (6.5): header (SC=1, PT=202), then one chunk: SSRC,
//  CNAME=1, length, name, zero padding.
bool RTCPSocket::FillSendBuffer(uint8_t* out, uint64_t size, uint64_t& length) {
  length = 0;
  if (out == nullptr || size < kReceiverReportLength) {
    HostLog(kLogError, "%s could not encode RR packet", host.c_str());
    return false;
  }
  const uint64_t chunkLength = SdesChunkLength(cname);
  if (size - kReceiverReportLength < 4 + chunkLength) {
    HostLog(kLogError, "%s could not encode SDES packet", host.c_str());
    return false;
  }

  // RFC 3550 A.3: loss over the interval since the previous report.
  const int64_t expectedInterval = static_cast<int64_t>(expected - expectedPrior);
  const int64_t receivedInterval = static_cast<int64_t>(received - receivedPrior);
  const int64_t lostInterval = expectedInterval - receivedInterval;
  expectedPrior = expected;
  receivedPrior = received;
  highestKeyPrior = highestKey;
  uint8_t fractionLost = 0;
  if (expectedInterval > 0 && lostInterval > 0) {
    fractionLost = static_cast<uint8_t>(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
  }
  int64_t cumulativeLost = static_cast<int64_t>(expected) - static_cast<int64_t>(received);
  cumulativeLost = std::max<int64_t>(-8388608, std::min<int64_t>(8388607, cumulativeLost));

  const uint32_t lsr = srReceived ? (srNtpSeconds & 0xFFFFu) << 16 | srNtpFraction >> 16 : 0;
  uint32_t dlsr = 0;
  if (srReceived) {
    int64_t sinceMs = std::max<int64_t>(0, Clock::NowMs() - srArrival);
    dlsr = static_cast<uint32_t>(std::min<int64_t>(sinceMs * 65536 / 1000, UINT32_MAX));
  }

  uint8_t* p = out;
  p = PutU8(p, 0x80 | 1);  // V=2, P=0, RC=1
  p = PutU8(p, kTypeRR);
  p = PutU16(p, 7);
  p = PutU32(p, ownSsrc);
  p = PutU32(p, sourceSsrc);
  p = PutU32(p, uint32_t{fractionLost} << 24 | (static_cast<uint32_t>(cumulativeLost) & 0xFFFFFFu));
  p = PutU32(p, static_cast<uint32_t>(highestKey));
  p = PutU32(p, jitter);
  p = PutU32(p, lsr);
  p = PutU32(p, dlsr);

  const size_t nameLength = CnameLength(cname);
  p = PutU8(p, 0x80 | 1);  // V=2, P=0, SC=1
  p = PutU8(p, kTypeSDES);
  p = PutU16(p, static_cast<uint16_t>(chunkLength / 4));
  uint8_t* chunk = p;
  p = PutU32(p, ownSsrc);
  p = PutU8(p, kSdesCname);
  p = PutU8(p, static_cast<uint8_t>(nameLength));
  std::memcpy(p, cname.data(), nameLength);
  p += nameLength;
  std::memset(p, 0, static_cast<size_t>(chunk + chunkLength - p));
  p = chunk + chunkLength;

  length = static_cast<uint64_t>(p - out);
  lastReportTime = Clock::UnixSeconds();
  return true;
}

//  Sender report (RFC 3550 6.4.1), the part read here:
//  |V=2|P|    RC   |   PT=SR=200   |             length            |
//  |                         SSRC of sender                        |
//  |              NTP timestamp, most significant word             |
//  |             NTP timestamp, least significant word             |
//  |                         RTP timestamp                         |
//  |                     sender's packet count                     |
//  |                      sender's octet count                     |
bool RTCPSocket::ProcessReceived(uint8_t* bytes, uint64_t& bufferPos, int64_t nowMs) {
  srWallClock = -1;
  ByteReader compound(bytes, static_cast<size_t>(bufferPos));
  bool parsed = true;
  for (;;) {
    uint8_t b0 = 0;
    uint8_t packetType = 0;
    uint16_t words = 0;
    ByteView body;
    if (!compound.ReadU8(&b0) || !compound.ReadU8(&packetType) || !compound.ReadU16(&words) ||
        (b0 >> 6) != 2 || !compound.ReadView(4u * words, &body)) {
      parsed = false;
      break;
    }
    if (packetType == kTypeSR) {
      ByteReader sr(body);
      uint32_t ssrc = 0;
      uint32_t ntpSeconds = 0;
      uint32_t ntpFraction = 0;
      uint32_t rtpTimestamp = 0;
      if (words < 6 || !sr.ReadU32(&ssrc) || !sr.ReadU32(&ntpSeconds) || !sr.ReadU32(&ntpFraction) ||
          !sr.ReadU32(&rtpTimestamp)) {
        parsed = false;
        break;
      }
      srReceived = true;
      srArrival = nowMs;
      srTimestamp = rtpTimestamp;
      srNtpSeconds = ntpSeconds;
      srNtpFraction = ntpFraction;
      // NTP time counts from 1900-01-01 (RFC 3550 4); the fraction in 2^-32 s.
      srWallClock = int64_t{ntpSeconds} * 1000 + pt::encodedate(1900, 1, 1) +
                    static_cast<int64_t>((uint64_t{ntpFraction} * 1000) >> 32);
      sourceSsrc = ssrc;
    } else if (packetType == kTypeRR || packetType == kTypeBYE || packetType == kTypeAPP ||
               packetType == kTypeSDES) {
      // Nothing in them changes what this receiver does.
    } else {
      parsed = false;
      break;
    }
    if (compound.Remaining() <= 4) break;
  }
  bufferPos = 0;
  ResetBuffer();
  if (!parsed) {
    HostLog(kLogError, "%s could not parse RTCP packet", host.c_str());
    return false;
  }
  return true;
}

void RTCPSocket::OnClose() {
  HostLog(kLogTrace, "%s RTCP socket closed", host.c_str());
  if (!srReceived) return;
  ResetBuffer();
  if (buffer == nullptr || bufferSize < kByeLength) {
    HostLog(kLogError, "%s could not encode BYE packet", host.c_str());
    return;
  }
  uint8_t* p = buffer;
  p = PutU8(p, 0x80 | 1);  // V=2, P=0, SC=1
  p = PutU8(p, kTypeBYE);
  p = PutU16(p, 1);
  PutU32(p, ownSsrc);
  // The datagram socket is not connected, so the BYE is addressed like every
  // other datagram it sends.
  ssize_t n = stream ? send(fd, buffer, kByeLength, MSG_NOSIGNAL)
                     : sendto(fd, buffer, kByeLength, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peerAddress),
                              sizeof peerAddress);
  if (n == static_cast<ssize_t>(kByeLength)) HostLog(kLogTrace, "%s Sent RTCP BYE packet", host.c_str());
}
