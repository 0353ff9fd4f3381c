// The RTCP end (RFC 3550 section 6) of one media channel: reception
// statistics of the packets the RTP receiver stores, receiver reports with a
// CNAME every 2 seconds or more, the camera's sender reports as the mapping
// from RTP to wall-clock time, and a BYE when it closes.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "net/base_socket.h"

struct RTPPacket;

class RTCPSocket : public BaseSocket {
 public:
  // Least wall-clock seconds between two receiver reports.
  static constexpr time_t kReportIntervalSeconds = 2;
  // Bytes a BYE takes: header and the one source that leaves.
  static constexpr uint64_t kByeLength = 8;

  RTCPSocket(const std::string& host, uint16_t port, bool useTCP);
  ~RTCPSocket() override;

  bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  void Reset() override;
  void Open() override;
  // Writes the compound receiver report and source description.
  bool FillSendBuffer(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend) override;
  // Reads a compound RTCP packet from the camera; always leaves bufferPos 0.
  bool ProcessReceived(uint8_t* buffer, uint64_t& bufferPos, int64_t nowMs) override;
  void OnClose() override;

  // Reception statistics for one stored RTP packet (RFC 3550 A.1, A.8).
  void CountPacket(const RTPPacket& packet);
  // Enabled, started and 2 seconds past the last report.
  bool ReportDue(time_t now);
  // Hands over the mapping of the last sender report once: false when none
  // arrived since the last call. subMillisecond, when given, receives the
  // part of a millisecond that wallClock leaves out, in 2^-32 ms.
  bool TakeTimeMapping(uint32_t* timestamp, int64_t* wallClock, uint32_t* subMillisecond = nullptr);
  // The source to report on until the first RTP packet names it.
  void SetSsrc(uint32_t ssrc) { sourceSsrc = ssrc; }

  int32_t clockRate = 0;
  uint32_t srTimestamp = 0;
  int64_t srWallClock = -1;  // -1: no fresh sender report waiting
  uint64_t highestKey = 0;
  uint64_t expected = 0;
  uint64_t received = 0;
  int64_t lastArrival = 0;
  uint32_t jitter = 0;
  uint64_t highestKeyPrior = 0;
  uint64_t expectedPrior = 0;
  uint64_t receivedPrior = 0;
  uint64_t baseKey = 0;
  bool started = false;
  bool srReceived = false;
  // RFC 3550 A.8 state: the previous packet's arrival (timestamp units) and
  // RTP timestamp, and the jitter scaled by 16.
  uint32_t jitterPreviousArrival = 0;
  uint32_t jitterPreviousTimestamp = 0;
  uint32_t jitterScaled = 0;
  uint32_t jitterTimestampOffset = 0;
  uint32_t srNtpSeconds = 0;
  uint32_t srNtpFraction = 0;
  int64_t srArrival = 0;  // ms; 0 when none
  std::string cname;
  time_t lastReportTime = 0;
  uint32_t sourceSsrc = 0;
  uint32_t ownSsrc = 0;
};
