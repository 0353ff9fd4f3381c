// Port pairs for the media channels' UDP sockets.
#include "stream/port_pair_allocator.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "plugin/plugin_instance.h"

// Deals in pairs of adjacent UDP ports in two separate parts. A reservation opens real sockets on
// both ports and ends up holding both or neither. The allocator only keeps books: a map from each
// port in use to the input holding it, and a cursor that moves round the range. It opens no
// socket, so a pair that is free in the map can still fail to bind.
int PortReservation::Bind(uint16_t rtpPort) {
  Release();
  for (int i = 0; i < 2; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (fd < 0) {
      // Saved first, since the close calls in Release may overwrite errno.
      const int error = errno;
      Release();
      return error;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(rtpPort + i));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      const int error = errno;
      // Not yet in fds_, so Release would miss this descriptor.
      close(fd);
      Release();
      return error;
    }
    fds_[i] = fd;
  }
  return 0;
}

void PortReservation::Release() {
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    // Makes a second Release harmless: the closed number may by then belong to another descriptor.
    fd = -1;
  }
}

PortPairAllocator& PortPairAllocator::Instance() {
  // A function-local static: its one-time construction is thread-safe and
  // the object lives until the process exits.
  static PortPairAllocator allocator(GetPluginInstance()->GetFirstRtpPort(),
                                     GetPluginInstance()->GetRtpPortCount());
  return allocator;
}

PortPairAllocator::PortPairAllocator(uint16_t first, int32_t count) { SetRange(first, count); }

void PortPairAllocator::SetRange(uint16_t first, int32_t count) {
  entries.clear();
  firstPort = static_cast<uint16_t>(first & ~1u);
  // The last pair's RTCP port must still be a port: at most (65536 - first) / 2 pairs.
  const int32_t room = (65536 - static_cast<int32_t>(firstPort)) / 2;
  if (count > room) count = room;
  empty_ = count <= 0;
  // From 5000 with count 3 the pairs start at 5000, 5002 and 5004, so lastPort is 5004.
  lastPort = empty_ ? firstPort : static_cast<uint16_t>(firstPort + 2 * (count - 1));
  nextPort = firstPort;
}

uint64_t PortPairAllocator::FreePorts() const {
  if (empty_) return 0;
  // The 2 adds the last pair's own ports: 5004 - 5000 + 2 = 6.
  const uint64_t ports = static_cast<uint64_t>(lastPort) - firstPort + 2;
  return ports > entries.size() ? ports - entries.size() : 0;
}

bool PortPairAllocator::AllocatePair(uint32_t deviceId, uint32_t inputId, uint16_t& rtpPort) {
  rtpPort = 0;
  if (FreePorts() == 0) return false;
  uint32_t start = nextPort;
  if (start > lastPort || start < firstPort) start = firstPort;
  const uint32_t pairs = (static_cast<uint32_t>(lastPort) - firstPort) / 2 + 1;
  // Every pair once, from start upwards and round to the first pair.
  uint32_t p = start;
  for (uint32_t tried = 0; tried < pairs; ++tried) {
    const uint16_t rtp = static_cast<uint16_t>(p);
    const uint16_t rtcp = static_cast<uint16_t>(p + 1);
    if (entries.count(rtp) == 0 && entries.count(rtcp) == 0) {
      entries[rtp] = std::make_pair(deviceId, inputId);
      entries[rtcp] = std::make_pair(deviceId, inputId);
      nextPort = static_cast<uint16_t>(p + 2 > lastPort ? firstPort : p + 2);
      rtpPort = rtp;
      return true;
    }
    // p is 32 bits wide, so stepping past 65534 gives 65536, which exceeds lastPort, instead of
    // wrapping to 0.
    p = p + 2 > lastPort ? firstPort : p + 2;
  }
  return false;
}

void PortPairAllocator::ReleasePairs(uint32_t deviceId, uint32_t inputId) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.first == deviceId && it->second.second == inputId) {
      // erase invalidates it and returns the next entry, so this branch must not also advance.
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

// Expects the pair's even port and does not check who holds it; a pair not held changes nothing.
void PortPairAllocator::ReleasePair(uint16_t rtpPort) {
  entries.erase(rtpPort);
  entries.erase(static_cast<uint16_t>(rtpPort + 1));
}

size_t PortPairAllocator::PairsHeldBy(uint32_t deviceId, uint32_t inputId) const {
  size_t ports = 0;
  for (const auto& entry : entries) {
    if (entry.second.first == deviceId && entry.second.second == inputId) ++ports;
  }
  // AllocatePair enters two ports per pair.
  return ports / 2;
}
