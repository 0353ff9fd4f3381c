// Socket-name helpers: a socket's own IPv4 address and port, and address text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ptypes/ptypes.h"

namespace {

TEST(Inet, AddressText) {
  EXPECT_EQ(pt::iptostring(pt::ipaddress(127, 0, 0, 1)), "127.0.0.1");
  EXPECT_EQ(pt::iptostring(pt::ipaddress(htonl(0xC0A80102))), "192.168.1.2");
  EXPECT_EQ(pt::iptostring(pt::ipany), "0.0.0.0");
  EXPECT_EQ(pt::iptostring(pt::ipnone), "255.255.255.255");
  // Octets above 127 must print as unsigned: 200 read as a signed byte would come out as -56.
  EXPECT_EQ(pt::iptostring(pt::ipaddress(10, 200, 0, 255)), "10.200.0.255");
}

// Binds to a loopback address other than 127.0.0.1 so that the answer is
// read from the socket, not assumed.
TEST(Inet, SockNameOfABoundLoopbackSocket) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_INET, type, 0);
    ASSERT_GE(fd, 0);
    // Zeroing leaves the port at 0, which makes bind pick a free one, so the test cannot collide
    // with a port in use.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // Overwrites sa with the port the system chose, giving an expected value obtained without
    // psockname.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

    pt::ippeerinfo info;
    ASSERT_TRUE(pt::psockname(fd, info));
    EXPECT_EQ(pt::iptostring(info.ip), "127.0.0.2");
    EXPECT_EQ(info.port, ntohs(sa.sin_port));
    EXPECT_NE(info.port, 0);
    close(fd);
  }
}

TEST(Inet, SockNameFailsWithoutAnIPv4Socket) {
  pt::ippeerinfo info;
  EXPECT_FALSE(pt::psockname(-1, info));
  int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
  // A host without IPv6 support cannot create this socket, and then this check is skipped.
  if (fd6 >= 0) {
    EXPECT_FALSE(pt::psockname(fd6, info));
    close(fd6);
  }
  int fds[2];
  // These are valid, open sockets, but their names are not IPv4 addresses.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(pt::psockname(fds[0], info));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
