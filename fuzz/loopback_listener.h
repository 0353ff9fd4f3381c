// The listener a socket fuzz target's client connects to: a TCP socket on the
// given port of the first address of 127.0.63.0/24 that is free, so that
// targets run side by side each find their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_listener {

// The listening socket; *address is where it listens. Aborts when every
// address is taken (loopback down).
inline int Listen(uint16_t port, std::string* address) {
  for (int last = 2; last < 255; ++last) {
    const std::string candidate = "127.0.63." + std::to_string(last);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, candidate.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0) {
      *address = candidate;
      return fd;
    }
    close(fd);
  }
  fprintf(stderr, "no address of 127.0.63.0/24 to listen on (is loopback up?)\n");
  abort();
}

}  // namespace fuzz_listener
