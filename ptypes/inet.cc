// Socket-name helpers and psleep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ptypes/clock.h"
#include "ptypes/ptypes.h"

namespace pt {

// Builds and prints IPv4 addresses, reads a socket's own address and sleeps by the plug-in's
// clock. The bytes share a union with ldata, so they are already in network order and psockname
// can pass s_addr on unswapped.
ipaddress::ipaddress(int a, int b, int c, int d) {
  data[0] = static_cast<unsigned char>(a);
  data[1] = static_cast<unsigned char>(b);
  data[2] = static_cast<unsigned char>(c);
  data[3] = static_cast<unsigned char>(d);
}

std::string iptostring(ipaddress ip) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.data[0], ip.data[1], ip.data[2], ip.data[3]);
  return buf;
}

bool psockname(int handle, ippeerinfo& info) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // info is left untouched on failure.
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return false;
  info.ip = ipaddress(sa.sin_addr.s_addr);
  info.port = ntohs(sa.sin_port);
  info.host.clear();
  return true;
}

void psleep(unsigned int milliseconds) {
  if (Clock::IsFrozen()) {
    Clock::Advance(milliseconds);
    // Gives other threads a turn, since no real time passes here.
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace pt
