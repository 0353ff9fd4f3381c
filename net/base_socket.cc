// BaseSocket and the descriptor helpers: nonblocking IPv4 sockets that take
// part in the loop's one wait, reopen at the plug-in-wide pace and time out
// when a reading peer falls silent.
#include "net/base_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/fd_sets.h"
#include "net/pass_budget.h"
#include "plugin/host_interface.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "ptypes/ptypes.h"

namespace {

time_t ElapsedSeconds(time_t now, time_t then) { return now >= then ? now - then : then - now; }

// Steps shared by ConnectSocket and BindSocket: resolve, create, make
// nonblocking; then bind when localPort is given, then connect a stream.
// Binding before the connect is what lets a stream socket in bind mode work
// at all: once a connect has started the kernel has bound the socket itself.
int OpenDescriptor(const std::string& host, uint16_t port, bool stream, sockaddr_in* peerAddressOut,
                   const uint16_t* localPort, bool* created = nullptr) {
  char portText[8];
  snprintf(portText, sizeof portText, "%hu", port);
  addrinfo hints{};
  hints.ai_flags = 0;
  hints.ai_family = AF_INET;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = stream ? IPPROTO_TCP : IPPROTO_UDP;
  addrinfo* results = nullptr;
  int rc = getaddrinfo(host.c_str(), portText, &hints, &results);
  if (rc != 0 || results == nullptr) {
    HostLog(kLogError, "%s getaddrinfo() error %d", host.c_str(), rc);
    if (results != nullptr) freeaddrinfo(results);
    return -1;
  }
  const addrinfo* first = results;
  int fd = socket(first->ai_family, first->ai_socktype, first->ai_protocol);
  if (fd < 0) {
    HostLog(kLogError, "%s create socket error %d", host.c_str(), errno);
    freeaddrinfo(results);
    return -1;
  }
  if (created != nullptr) *created = true;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    HostLog(kLogError, "%s enable non-blocking sockets error %d", host.c_str(), errno);
  if (peerAddressOut != nullptr) {
    *peerAddressOut = sockaddr_in{};
    memcpy(peerAddressOut, first->ai_addr, std::min<size_t>(first->ai_addrlen, sizeof *peerAddressOut));
  }
  if (localPort != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(*localPort);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      HostLog(kLogError, "%s bind socket port %d error %d", host.c_str(), *localPort, errno);
      close(fd);
      freeaddrinfo(results);
      return -1;
    }
  }
  if (stream && connect(fd, first->ai_addr, first->ai_addrlen) != 0 && errno != EAGAIN &&
      errno != EINPROGRESS) {
    HostLog(kLogError, "%s connect socket error %d", host.c_str(), errno);
    close(fd);
    freeaddrinfo(results);
    return -1;
  }
  freeaddrinfo(results);
  return fd;
}

}  // namespace

int ConnectSocket(const std::string& host, uint16_t port, bool stream, sockaddr_in* peerAddressOut) {
  return OpenDescriptor(host, port, stream, peerAddressOut, nullptr);
}

int BindSocket(const std::string& host, uint16_t peerPort, uint16_t localPort, bool stream,
               sockaddr_in* peerAddressOut) {
  bool created = false;
  int fd = OpenDescriptor(host, peerPort, stream, peerAddressOut, &localPort, &created);
  // No descriptor to bind: reported as the bind of -1 it amounts to.
  if (!created) HostLog(kLogError, "%s bind socket port %d error %d", host.c_str(), localPort, EBADF);
  return fd;
}

int GetSocketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  return error;
}

bool OpenAttemptDue(time_t& lastOpenAttempt, int32_t reconnectInterval) {
  time_t now = Clock::UnixSeconds();
  if (lastOpenAttempt == 0) {
    lastOpenAttempt = now;
    return true;
  }
  return ElapsedSeconds(now, lastOpenAttempt) >= reconnectInterval;
}

int EnterSets(int fd, bool sending, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  if (sending) {
    writeSet->Set(fd);
    exceptSet->Set(fd);
  } else {
    readSet->Set(fd);
  }
  return fd;
}

void LearnLocalAddress(int fd, std::string& localAddress) {
  pt::ippeerinfo self;
  if (pt::psockname(fd, self)) localAddress = pt::iptostring(self.ip);
}

int ReceiveTimeoutElapsed(time_t lastActivity, int32_t receiveTimeout) {
  time_t elapsed = ElapsedSeconds(Clock::UnixSeconds(), lastActivity);
  return elapsed >= receiveTimeout ? static_cast<int>(elapsed) : -1;
}

const SocketTransferPolicy kBaseSocketTransfer = {
    "%s send error %d", "%s recv socket error %d", "%s socket closed by peer", "%s recv buffer full", true,
};

BaseSocket::BaseSocket(const std::string& host, uint16_t port, bool stream, bool bindMode, const std::string& user,
                       const std::string& password, int32_t receiveTimeout, int32_t reconnectInterval)
    : receiveTimeout(receiveTimeout),
      reconnectInterval(reconnectInterval),
      stream(stream),
      port(port),
      host(host),
      user(user),
      password(password),
      bindMode(bindMode) {}

BaseSocket::~BaseSocket() {
  // A derived class that needs OnClose closes in its own destructor; here
  // the descriptor must not outlive the object.
  if (fd != -1) close(fd);
  free(buffer);
}

void BaseSocket::AllocBuffer(uint64_t size) {
  free(buffer);
  buffer = static_cast<uint8_t*>(calloc(size != 0 ? size : 1, 1));
  bufferSize = buffer != nullptr ? size : 0;
  ResetBuffer();
}

int BaseSocket::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  reconnectInterval = GetPluginInstance()->secondsPerConnect;
  if (!IsEnabled()) {
    Close();
  } else if (sending && !IsOpen() && OpenAttemptAllowed(lastOpenAttempt, reconnectInterval)) {
    Open();
  }
  if (!IsOpen()) return -1;
  return EnterSets(fd, sending, readSet, writeSet, exceptSet);
}

bool BaseSocket::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  bool result = false;
  if (IsOpen() && readSet->IsSet(fd)) result = Receive();
  if (IsOpen() && writeSet->IsSet(fd)) {
    LearnLocalAddress(fd, localAddress);
    Send();
  }
  if (IsOpen() && exceptSet->IsSet(fd)) {
    HostLog(kLogWarning, "%s config socket error %d", host.c_str(), GetSocketError(fd));
    Close();
  }
  if (IsOpen() && !sending) {
    int elapsed = ReceiveTimeoutElapsed(lastActivity, receiveTimeout);
    if (elapsed >= 0) {
      HostLog(kLogWarning, "%s Socket receive timeout (%d secs).", host.c_str(), elapsed);
      Close();
    }
  }
  return result;
}

bool BaseSocket::IsOpen() { return fd != -1; }

bool BaseSocket::IsConnected() { return IsOpen(); }

bool BaseSocket::IsEnabled() { return enabled; }

void BaseSocket::SetEnabled(bool enable) {
  enabled = enable;
  if (!enable) {
    lastOpenAttempt = 0;
    sending = true;
  }
}

void BaseSocket::Reset() { localAddress.clear(); }

void BaseSocket::Open() {
  if (IsOpen()) Close();
  receiveTimes = false;
  lastReceiveNs = 0;
  fd = bindMode ? BindSocket(host, peerPort, port, stream, &peerAddress)
                : ConnectSocket(host, port, stream, &peerAddress);
  sending = true;
  ResetBuffer();
  lastOpenAttempt = lastActivity = Clock::UnixSeconds();
}

void BaseSocket::Close() {
  if (IsOpen()) {
    OnClose();
    if (close(fd) != 0) HostLog(kLogError, "%s close socket error %d", host.c_str(), errno);
    fd = -1;
  }
  receiveTimes = false;
  sending = true;
  peerAddress = sockaddr_in{};
}

bool BaseSocket::Send() {
  if (!sending || !IsConnected()) return false;
  if (pendingSend == 0) {
    ResetBuffer();
    if (!FillSendBuffer(buffer, bufferSize, pendingSend)) {
      Close();
      return false;
    }
    // A count beyond the buffer would send bytes that are not ours.
    if (pendingSend > bufferSize) {
      HostLog(kLogError, "%s send buffer overrun (%llu of %llu bytes)", host.c_str(),
              static_cast<unsigned long long>(pendingSend), static_cast<unsigned long long>(bufferSize));
      Close();
      return false;
    }
    // Nothing to send changes nothing. No call at all: sendto(2) of zero
    // bytes would put an empty datagram on the wire, which a datagram peer
    // takes as the end of the connection.
    if (pendingSend == 0) return true;
  }
  ssize_t n;
  // MSG_NOSIGNAL: a peer that has gone must cost an EPIPE, not the host
  // process to SIGPIPE.
  if (stream)
    n = send(fd, buffer + bufferPos, pendingSend, MSG_NOSIGNAL);
  else
    n = sendto(fd, buffer + bufferPos, pendingSend, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peerAddress),
               sizeof peerAddress);
  if (n > 0) {
    bufferPos += static_cast<uint64_t>(n);
    pendingSend -= static_cast<uint64_t>(n);
    lastActivity = Clock::UnixSeconds();
    if (pendingSend == 0) {
      sending = false;
      ResetBuffer();
    }
    return true;
  }
  if (n == 0) return true;
  int error = errno;
  HostLog(kLogError, transfer->sendError, host.c_str(), error);
  if (error == EAGAIN || error == EWOULDBLOCK) return true;
  Close();
  return false;
}

bool BaseSocket::Receive() {
  if (sending || !IsConnected()) return false;
  // One byte of the buffer is never filled, so a text protocol may always
  // terminate what it holds.
  if (bufferPos + 1 >= bufferSize) {
    HostLog(kLogWarning, transfer->bufferFull, host.c_str());
    Close();
    return false;
  }
  uint64_t room = bufferSize - bufferPos - 1;
  sockaddr_in source{};
  socklen_t sourceLength = sizeof source;
  ssize_t n;
  UnpoisonMemory(buffer + bufferPos, room);
  if (stream && receiveTimes)
    n = ReceiveTimed(buffer + bufferPos, room);
  else if (stream)
    n = recv(fd, buffer + bufferPos, room, 0);
  else
    n = recvfrom(fd, buffer + bufferPos, room, 0, reinterpret_cast<sockaddr*>(&source), &sourceLength);
  // Only what was received (and what was held before it) may be read.
  const uint64_t received = n > 0 ? static_cast<uint64_t>(n) : 0;
  PoisonMemory(buffer + bufferPos + received, bufferSize - bufferPos - received);
  if (n < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    HostLog(kLogError, transfer->receiveError, host.c_str(), error);
    if (transfer->reopenAtOnceOnReceiveError) lastOpenAttempt = 0;
    Close();
    return false;
  }
  if (!stream) {
    // Only the peer may feed (or, with an empty datagram, close) a datagram
    // socket: anyone on the network can aim a datagram at an open port.
    uint16_t expectedPort = bindMode ? peerPort : ntohs(peerAddress.sin_port);
    if (source.sin_addr.s_addr != peerAddress.sin_addr.s_addr || ntohs(source.sin_port) != expectedPort)
      return true;
  }
  if (n == 0) {
    HostLog(kLogError, transfer->closedByPeer, host.c_str());
    Close();
    return false;
  }
  bufferPos += static_cast<uint64_t>(n);
  lastActivity = Clock::UnixSeconds();
  const bool kept = ProcessReceived(buffer, bufferPos, Clock::NowMs());
  PoisonUnheld();
  if (kept) return true;
  Close();
  return false;
}

void BaseSocket::OnClose() {}

bool BaseSocket::EnableReceiveTimes() {
  int on = 1;
  receiveTimes = IsOpen() && stream && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  lastReceiveNs = 0;
  return receiveTimes;
}

ssize_t BaseSocket::ReceiveTimed(uint8_t* into, uint64_t room) {
  iovec vector{into, static_cast<size_t>(room)};
  // Room for one timespec control message, aligned as cmsghdr wants.
  uint64_t control[(CMSG_SPACE(sizeof(timespec)) + sizeof(uint64_t) - 1) / sizeof(uint64_t)];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &message, 0);
  if (n <= 0) return n;
  lastReceiveNs = 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      lastReceiveNs = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
    }
  }
  return n;
}
