// The nonblocking socket base of every camera connection except the HTTP
// configuration one: one IPv4 descriptor (TCP or UDP), one buffer for both
// directions, the receive timeout and the reconnect pace, serviced in the
// loop's two calls per pass (FillSets before the wait, HandleSets after it).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "net/memory_poison.h"

class FdSet;

// Resolves host (IPv4 only) and makes a nonblocking descriptor; a stream
// socket has its connect started. peerAddressOut, when given, receives the
// resolved address. -1 on failure, with a log line.
int ConnectSocket(const std::string& host, uint16_t port, bool stream, sockaddr_in* peerAddressOut);
// A descriptor bound to localPort on the wildcard address, with the peer
// resolved into peerAddressOut. A datagram socket receives from the peer; a
// stream socket connects to it from the bound port. -1 on failure.
int BindSocket(const std::string& host, uint16_t peerPort, uint16_t localPort, bool stream,
               sockaddr_in* peerAddressOut);
// The descriptor's pending error (SO_ERROR); -1 when it cannot be read.
int GetSocketError(int fd);

// Pace and set handling that HTTPConfigSocket shares with BaseSocket: it
// follows the same pattern without deriving from it.

// Whether an opening attempt is due: at once when none was made yet (now is
// then taken as its time), else once reconnectInterval whole seconds have
// passed since lastOpenAttempt, a clock stepped backwards counting too.
bool OpenAttemptDue(time_t& lastOpenAttempt, int32_t reconnectInterval);
// Enters fd into the write and exception sets while sending, else into the
// read set; returns fd.
int EnterSets(int fd, bool sending, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet);
// Stores this end's IPv4 address of fd, dotted, when it can be read.
void LearnLocalAddress(int fd, std::string& localAddress);
// The whole seconds since lastActivity (absolute) once they reach
// receiveTimeout; -1 before.
int ReceiveTimeoutElapsed(time_t lastActivity, int32_t receiveTimeout);

// What Send and Receive say and how a receive error paces the reopen, for a
// protocol that names itself in its lines or keeps its own pace. Each text
// takes the host, then errno where it has a %d.
struct SocketTransferPolicy {
  const char* sendError;
  const char* receiveError;
  const char* closedByPeer;
  const char* bufferFull;
  // A receive error other than EAGAIN forgets the last attempt, so the next
  // FillSets opens at once; false keeps the reconnect pace.
  bool reopenAtOnceOnReceiveError;
};
// The lines and the pace of BaseSocket itself.
extern const SocketTransferPolicy kBaseSocketTransfer;

class BaseSocket {
 public:
  BaseSocket(const std::string& host, uint16_t port, bool stream, bool bindMode, const std::string& user,
             const std::string& password, int32_t receiveTimeout, int32_t reconnectInterval);
  virtual ~BaseSocket();
  BaseSocket(const BaseSocket&) = delete;
  BaseSocket& operator=(const BaseSocket&) = delete;

  // Opens when due and enters the descriptor: the write and exception sets
  // while sending, the read set otherwise. The descriptor entered, or -1.
  virtual int FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet);
  // Receive, send, error and timeout handling after the wait; the result of
  // Receive (false when nothing was read).
  virtual bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet);
  virtual bool IsOpen();
  virtual bool IsEnabled();
  // Disabling also forgets the last attempt, so re-enabling opens at once.
  virtual void SetEnabled(bool enable);
  // Clears what the connection learned; derived classes reset their protocol
  // state and call this.
  virtual void Reset();
  virtual void Open();
  virtual void Close();
  virtual bool Send();
  virtual bool Receive();
  // Whether Send and Receive may use the descriptor: IsOpen here; a protocol
  // whose media may travel elsewhere checks that too.
  virtual bool IsConnected();
  // Writes the next outgoing bytes at the start of buffer and sets
  // pendingSend to their count (at most bufferSize). False closes.
  virtual bool FillSendBuffer(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend) = 0;
  // Consumes what it can of the bufferPos bytes held, moves the rest to the
  // front and leaves bufferPos at their count. nowMs is on the PTypes
  // date-time scale. False closes.
  virtual bool ProcessReceived(uint8_t* buffer, uint64_t& bufferPos, int64_t nowMs) = 0;
  // Called just before the descriptor is closed.
  virtual void OnClose();
  // A stream socket asks the kernel for the receive time of what it reads
  // (SO_TIMESTAMPNS: over TCP, the time the last segment a read took
  // arrived); each Receive then leaves it in lastReceiveNs. Until the
  // descriptor closes. False when the kernel refuses.
  bool EnableReceiveTimes();

  // Allocates the one buffer (zeroed); called once by the derived constructor.
  void AllocBuffer(uint64_t size);
  // The buffer empty and writable again (for a request, or for what is
  // received next).
  void ResetBuffer() {
    UnpoisonMemory(buffer, bufferSize);
    bufferPos = pendingSend = 0;
  }
  // After a read has been taken up: the bytes past the bufferPos held are no
  // data, and under AddressSanitizer reading them is an error. Everything
  // that writes into the buffer again starts with ResetBuffer or, for a
  // receive, unpoisons the room it receives into.
  void PoisonUnheld() { PoisonMemory(buffer + bufferPos, bufferSize - bufferPos); }

  bool sending = true;
  uint8_t* buffer = nullptr;
  uint64_t bufferSize = 0;
  uint64_t bufferPos = 0;
  uint64_t pendingSend = 0;
  int32_t receiveTimeout;
  int32_t reconnectInterval;
  time_t lastActivity = 0;
  time_t lastOpenAttempt = 0;  // 0: no attempt yet
  int fd = -1;
  bool stream;
  uint16_t port;          // connect mode: the peer's port; bind mode: the local port
  uint16_t peerPort = 0;  // bind mode: the peer's port, set by the derived class
  std::string host;
  std::string localAddress;
  std::string user;
  std::string password;
  bool enabled = true;
  bool bindMode;
  // With EnableReceiveTimes: the kernel's receive time (CLOCK_REALTIME ns)
  // of the bytes the last Receive read, 0 when it gave none.
  bool receiveTimes = false;
  int64_t lastReceiveNs = 0;
  sockaddr_in peerAddress{};
  // Set by a derived constructor that words or paces its own way.
  const SocketTransferPolicy* transfer = &kBaseSocketTransfer;

 private:
  // recv(2) as recvmsg(2), the receive time taken into lastReceiveNs.
  ssize_t ReceiveTimed(uint8_t* into, uint64_t room);
};
