// The local UDP port pairs of the RTP sessions (RFC 3550 section 11: RTP on
// an even port, RTCP on the next one), handed out from the plug-in's range to
// the media channels and taken back, per input, when its session ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

// Both ports of a pair bound (UDP, every local address), so that a pair
// another program holds is seen before a camera is told to send to it, and
// the pair stays ours until the channel's own sockets bind it.
class PortReservation {
 public:
  PortReservation() = default;
  ~PortReservation() { Release(); }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;

  // 0 when both ports are bound, else the errno of the bind that failed
  // (nothing is then held).
  int Bind(uint16_t rtpPort);
  void Release();
  void Swap(PortReservation& other) {
    std::swap(fds_[0], other.fds_[0]);
    std::swap(fds_[1], other.fds_[1]);
  }
  bool Held() const { return fds_[0] >= 0; }

 private:
  int fds_[2] = {-1, -1};
};

class PortPairAllocator {
 public:
  // The process-wide allocator, made on first use from the plug-in
  // instance's first RTP port and pair count.
  static PortPairAllocator& Instance();

  // A range of count pairs from firstPort (rounded down to even); count is
  // cut so that no pair passes port 65535.
  PortPairAllocator(uint16_t firstPort, int32_t count);

  // A free pair for the input (deviceId, inputId): the search runs from the
  // port after the last pair handed out to the end of the range, then once
  // from its start, so the pairs go round the range and a free lower pair is
  // found. False (rtpPort 0) only when every pair is held.
  bool AllocatePair(uint32_t deviceId, uint32_t inputId, uint16_t& rtpPort);
  // Gives back every pair the input holds.
  void ReleasePairs(uint32_t deviceId, uint32_t inputId);
  // Gives back the one pair whose RTP port this is.
  void ReleasePair(uint16_t rtpPort);
  // Whether port (either of a pair) is held, and by whom.
  bool IsHeld(uint16_t port) const { return entries.count(port) != 0; }
  // Pairs the input holds.
  size_t PairsHeldBy(uint32_t deviceId, uint32_t inputId) const;
  uint64_t FreePorts() const;

  // Test seam: a new range, with nothing held. Each test process that binds
  // the ports takes its own range, as tests run side by side.
  void SetRange(uint16_t firstPort, int32_t count);

  uint16_t firstPort = 0;
  uint16_t lastPort = 0;  // the RTP port of the last pair
  uint16_t nextPort = 0;  // where the next search starts
  // Every port in use, both of each pair, with the input holding it.
  std::map<uint16_t, std::pair<uint32_t, uint32_t>> entries;

 private:
  bool empty_ = true;  // the range holds no pair at all
};
