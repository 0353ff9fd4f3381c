// BaseSocket against real loopback peers: opening and its pace, the receive
// timeout, the one buffer's limit, datagram source checks, disabling, and a
// loop pass over descriptors above FD_SETSIZE.
#include "net/base_socket.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/host_capture.h"
#include "net/fd_sets.h"
#include "net/loopback_peer.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"

namespace {

using loopback::Listener;
using loopback::Pass;
using loopback::PassUntil;

// The same instant in the two units the tests compare: milliseconds for the clock and lastNowMs,
// whole seconds for lastActivity. Change both together, since the datagram test expects
// kStartSeconds + 5 after moving the clock 5 s on from kStartMs.
constexpr int64_t kStartMs = kUnixEpochMs + 1750000000000LL;
constexpr time_t kStartSeconds = 1750000000;

// Sends what the test queues and records what arrives.
class ScriptedSocket : public BaseSocket {
 public:
  // The 10 and 300 handed to the base are the receive timeout and the reconnect interval in
  // seconds. The timing tests step right up to them, 9 s then 1 more and 299 s then 1 more, so
  // changing either number here means changing those steps.
  ScriptedSocket(const std::string& host, uint16_t port, bool stream, bool bindMode, uint64_t bufferBytes = 256)
      : BaseSocket(host, port, stream, bindMode, "", "", 10, 300) {
    AllocBuffer(bufferBytes);
  }
  // Closing here, while the object is still a ScriptedSocket, lets the OnClose override run.
  // During the base destructor a virtual call would no longer reach it.
  ~ScriptedSocket() override { Close(); }

  void Open() override {
    // Counted before the base class tries, so the counter tells attempts and not successes: an
    // open that fails to resolve still adds one.
    ++opens;
    BaseSocket::Open();
    // A receiver that speaks only after its peer (as RTP does).
    if (IsOpen() && listenFirst) sending = false;
  }
  void OnClose() override { ++closes; }
  // False refuses to send, and the connection is closed for it. True with pending at 0 means there
  // is nothing to say yet, and the socket stays in its sending state and asks again. At most one
  // queued string goes out per call.
  bool FillSendBuffer(uint8_t* out, uint64_t size, uint64_t& pending) override {
    ++fills;
    pending = 0;
    if (!fillResult) return false;
    if (outgoing.empty()) return true;
    std::string next = outgoing.front();
    outgoing.pop_front();
    // A string that does not fit the offered room is a refusal, not a partial send.
    if (next.size() > size) return false;
    memcpy(out, next.data(), next.size());
    pending = next.size();
    return true;
  }
  // On entry pos is the number of bytes held in the buffer, and setting it to 0 marks them as
  // used. With consume off they stay, so the next receive has that much less room, which is how
  // the buffer test fills it up.
  bool ProcessReceived(uint8_t* data, uint64_t& pos, int64_t nowMs) override {
    received.emplace_back(reinterpret_cast<char*>(data), pos);
    lastNowMs = nowMs;
    if (consume) pos = 0;
    return processResult;
  }

  std::deque<std::string> outgoing;
  // One entry per ProcessReceived call, holding the whole buffer at that moment. With consume off,
  // a second entry would begin with the bytes of the first.
  std::vector<std::string> received;
  bool fillResult = true;
  bool processResult = true;
  bool consume = true;
  bool listenFirst = false;
  int opens = 0;
  int closes = 0;
  int fills = 0;
  int64_t lastNowMs = 0;
};

// The clock starts at kStartMs and stands still through any number of passes, so time moves in a
// test just where AdvanceSeconds is called. Log lines are captured so that their exact text can be
// compared.
class BaseSocketTest : public ::testing::Test {
 protected:
  loopback::FrozenClockAndPace time_{kStartMs};
  static void AdvanceSeconds(int64_t s) { Clock::Advance(s * 1000); }

  // A TCP socket connected to the listener, its first bytes sent and
  // accepted, now waiting to read.
  void Connect(ScriptedSocket& socket, Listener& listener, const std::string& hello = "hello") {
    // Queued before the passes begin: with an empty queue the socket would stay in its sending
    // state and the wait below would not be met.
    socket.outgoing.push_back(hello);
    // A fatal assertion in here returns from this helper alone; the calling test carries on after
    // it.
    ASSERT_TRUE(PassUntil(socket, [&] { return !socket.sending; }));
    // Accepting after the bytes were sent works because the kernel completes a TCP handshake for a
    // listening socket by itself and keeps early data until the connection is picked up.
    ASSERT_TRUE(listener.Accept());
    ASSERT_EQ(listener.Read(), hello);
  }

  HostCapture capture_;
};

TEST_F(BaseSocketTest, FirstFillSetsOpensThenBytesFlowBothWays) {
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  FdSet r, w, e;
  int fd = socket.FillSets(&r, &w, &e);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(socket.opens, 1);
  // A connection still being set up, or one with something to send, waits for writability and
  // errors. Reading is asked for only once sending has turned false, and then alone, as the second
  // round of sets shows.
  EXPECT_TRUE(w.IsSet(fd) && e.IsSet(fd));
  EXPECT_FALSE(r.IsSet(fd));

  Connect(socket, listener);
  EXPECT_EQ(socket.localAddress, "127.0.0.1");
  FdSet r2, w2, e2;
  // The same descriptor again, with opens still at 1 below: filling the sets opens a socket only
  // when it is not open already.
  EXPECT_EQ(socket.FillSets(&r2, &w2, &e2), fd);
  EXPECT_TRUE(r2.IsSet(fd));
  EXPECT_FALSE(w2.IsSet(fd) || e2.IsSet(fd));

  ASSERT_TRUE(listener.Write("world"));
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.received.empty(); }));
  EXPECT_EQ(socket.received[0], "world");
  EXPECT_EQ(socket.lastNowMs, kStartMs);
  EXPECT_EQ(socket.opens, 1);
  EXPECT_TRUE(capture_.Logs().empty());
}

// Asked for, each read of a stream socket carries the kernel's receive time
// of what it took (the wall clock's, whatever the frozen one says); not
// asked for, or once the connection closed, none. A datagram socket takes
// its times elsewhere.
TEST_F(BaseSocketTest, StreamReadsCarryTheKernelsReceiveTimeWhenAskedFor) {
  auto realNs = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  };
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  Connect(socket, listener);
  ASSERT_TRUE(listener.Write("plain"));
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.received.size() == 1; }));
  EXPECT_EQ(socket.lastReceiveNs, 0);

  ASSERT_TRUE(socket.EnableReceiveTimes());
  // The kernel turns receive times on for the whole stack from a work queue
  // of its own: the first segments after the switch may still come
  // without one (a read then carries none, and the pacing reads the clock).
  bool timed = false;
  for (int attempt = 0; attempt < 200 && !timed; ++attempt) {
    const int64_t before = realNs();
    ASSERT_TRUE(listener.Write("timed"));
    const size_t count = socket.received.size();
    ASSERT_TRUE(PassUntil(socket, [&] { return socket.received.size() == count + 1; }));
    const int64_t after = realNs();
    EXPECT_EQ(socket.received.back(), "timed");
    if (socket.lastReceiveNs == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    timed = true;
    EXPECT_GE(socket.lastReceiveNs, before);
    EXPECT_LE(socket.lastReceiveNs, after);
  }
  EXPECT_TRUE(timed);

  socket.Close();
  EXPECT_FALSE(socket.receiveTimes);
  ScriptedSocket datagrams("127.0.0.1", 9, false, false);
  datagrams.Open();
  ASSERT_TRUE(datagrams.IsOpen());
  EXPECT_FALSE(datagrams.EnableReceiveTimes());
}

TEST_F(BaseSocketTest, FailedOpenIsRetriedOnlyAfterTheReconnectInterval) {
  // An IPv6 literal cannot resolve for an IPv4-only lookup: the open fails
  // at once, without touching any name server.
  ScriptedSocket socket("::1", 80, true, false);
  EXPECT_EQ(Pass(socket), -1);
  EXPECT_EQ(socket.opens, 1);
  // With the first attempt at 0 s, the pass at 299 s must do nothing and the one at 300 s must try
  // again, so the interval counts as over on its last second and not one later.
  AdvanceSeconds(299);
  EXPECT_EQ(Pass(socket), -1);
  EXPECT_EQ(socket.opens, 1);
  AdvanceSeconds(1);
  Pass(socket);
  EXPECT_EQ(socket.opens, 2);
  // The second failed attempt starts the wait again.
  AdvanceSeconds(299);
  Pass(socket);
  EXPECT_EQ(socket.opens, 2);
  AdvanceSeconds(1);
  Pass(socket);
  EXPECT_EQ(socket.opens, 3);
}

TEST_F(BaseSocketTest, ResolverFailureLogsTheResolversOwnCode) {
  // The same lookup made directly, with the same hints, so that the expected line carries whatever
  // code this platform's resolver gives instead of a fixed number.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* results = nullptr;
  int expected = getaddrinfo("::1", "80", &hints, &results);
  ASSERT_NE(expected, 0);
  // With errno at 0 beforehand, a message built from errno instead of getaddrinfo's return value
  // is likely to differ from the expected nonzero code.
  errno = 0;
  EXPECT_EQ(ConnectSocket("::1", 80, true, nullptr), -1);
  EXPECT_EQ(capture_.Logs(kLogError),
            std::vector<std::string>{"::1 getaddrinfo() error " + std::to_string(expected)});
}

TEST_F(BaseSocketTest, PaceCountsFromTheLastOpenNotFromTheClose) {
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  Connect(socket, listener);
  // The open is at 0 s and the close at 20 s, so 20 + 279 = 299 s is still too early and 300 s is
  // due. Were the pace counted from the close, the second open would have to wait until 320 s.
  AdvanceSeconds(20);
  listener.CloseClient();
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.IsOpen(); }));
  EXPECT_TRUE(capture_.Logged("127.0.0.1 socket closed by peer"));
  EXPECT_EQ(socket.closes, 1);
  AdvanceSeconds(279);  // 299 s after the open
  Pass(socket);
  EXPECT_EQ(socket.opens, 1);
  AdvanceSeconds(1);  // 300 s after the open, 280 s after the close
  Pass(socket);
  EXPECT_EQ(socket.opens, 2);
  EXPECT_TRUE(socket.IsOpen());
}

TEST_F(BaseSocketTest, ReceiveErrorReopensOnTheVeryNextPass) {
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  Connect(socket, listener);
  // This end of the connection breaks with ECONNRESET instead of an orderly end of stream. The
  // difference matters: after an orderly close the socket waits out its pace, as the test before
  // this one shows, while after a receive error it opens again at once.
  listener.Reset();
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.opens == 2; }));
  EXPECT_TRUE(capture_.Logged("127.0.0.1 recv socket error " + std::to_string(ECONNRESET)));
  EXPECT_EQ(Clock::NowMs(), kStartMs);  // no time had to pass
}

TEST_F(BaseSocketTest, ReadingSocketTimesOutWithItsElapsedSeconds) {
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  Connect(socket, listener);
  // The silent time starts at 0 s and reaches 9 s, one short of the limit. The byte then restarts
  // the count at 9 s, so the socket is still open at 18 s and times out at 19 s.
  AdvanceSeconds(9);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  // Bytes received refresh the timer.
  ASSERT_TRUE(listener.Write("x"));
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.received.empty(); }));
  AdvanceSeconds(9);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  AdvanceSeconds(1);  // 10 s of silence: the limit itself
  Pass(socket);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(capture_.Logs(kLogWarning),
            std::vector<std::string>{"127.0.0.1 Socket receive timeout (10 secs)."});
}

TEST_F(BaseSocketTest, ZeroByteSendLeavesTheSocketSendingAndNeverTimesOut) {
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  // Three fills that each return true with nothing pending show that the connection is up and that
  // the socket keeps asking for data, instead of giving up or switching to reading after the first
  // empty answer.
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.fills >= 3; }));
  EXPECT_TRUE(socket.sending);
  EXPECT_EQ(socket.bufferPos, 0u);
  EXPECT_EQ(socket.pendingSend, 0u);
  // Ten times the receive limit. The timeout applies to a socket that waits to read, and this one
  // is still in its sending state.
  AdvanceSeconds(100);
  Pass(socket);
  Pass(socket);
  EXPECT_TRUE(socket.IsOpen());
  EXPECT_FALSE(capture_.Logged("timeout"));
  // Once there is something to send, it goes.
  socket.outgoing.push_back("late");
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.sending; }));
  ASSERT_TRUE(listener.Accept());
  EXPECT_EQ(listener.Read(), "late");
}

// sendto(2) of zero bytes is not nothing: it sends an empty datagram, which
// a receiver of this kind takes as the end of the connection.
TEST_F(BaseSocketTest, ZeroByteSendPutsNoDatagramOnTheWire) {
  int peer = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  ASSERT_GE(peer, 0);
  ScriptedSocket socket("127.0.0.1", loopback::LocalPort(peer), false, false);
  ASSERT_TRUE(PassUntil(socket, [&] { return socket.fills >= 3; }));
  EXPECT_TRUE(socket.sending);
  // Absence can only be shown for a limited time: an empty datagram over loopback would make the
  // peer readable well within these 50 ms.
  EXPECT_FALSE(loopback::WaitReadable(peer, 50));
  socket.outgoing.push_back("report");
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.sending; }));
  ASSERT_TRUE(loopback::WaitReadable(peer, 2000));
  char got[16];
  // An empty datagram sent during the earlier fills would be queued ahead of the report and make
  // this call return 0.
  EXPECT_EQ(recv(peer, got, sizeof got, 0), 6);  // the first datagram is the report
  close(peer);
}

TEST_F(BaseSocketTest, ProtocolRefusalClosesTheConnection) {
  Listener silent;
  ScriptedSocket refusesToSend("127.0.0.1", silent.port(), true, false);
  refusesToSend.fillResult = false;
  // The listener never accepts and need not: the handshake completes without it, and the first
  // fill then refuses. Waiting on closes and not on IsOpen matters, because the socket is also not
  // open before its first pass.
  ASSERT_TRUE(PassUntil(refusesToSend, [&] { return refusesToSend.closes == 1; }));
  EXPECT_FALSE(refusesToSend.IsOpen());

  Listener listener;
  ScriptedSocket refusesReply("127.0.0.1", listener.port(), true, false);
  // This can be set before Connect, which only sends; nothing reaches ProcessReceived until the
  // listener writes.
  refusesReply.processResult = false;
  Connect(refusesReply, listener);
  ASSERT_TRUE(listener.Write("bad"));
  ASSERT_TRUE(PassUntil(refusesReply, [&] { return !refusesReply.IsOpen(); }));
  EXPECT_EQ(refusesReply.received, std::vector<std::string>{"bad"});
}

TEST_F(BaseSocketTest, BufferHoldsAtMostItsSizeLessOneThenReportsFull) {
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false, 16);
  socket.consume = false;
  Connect(socket, listener);
  // Against a buffer of 16, the first receive takes 15 of the 20 bytes. None are consumed, so the
  // next receive has 15 - 15 = 0 bytes of room, and the socket logs the full buffer and closes
  // without calling ProcessReceived a second time.
  ASSERT_TRUE(listener.Write(std::string(20, 'a')));
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.IsOpen(); }));
  ASSERT_EQ(socket.received.size(), 1u);
  EXPECT_EQ(socket.received[0].size(), 15u);  // bufferSize - 1
  EXPECT_EQ(capture_.Logs(kLogWarning), std::vector<std::string>{"127.0.0.1 recv buffer full"});
}

TEST_F(BaseSocketTest, DatagramsFromAnyoneButThePeerAreDropped) {
  int peer = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  uint16_t peerPort = loopback::LocalPort(peer);
  int otherPort = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  // This one shares the peer's port and differs only in address, while otherPort shares the
  // address and differs only in port. Between them they show that both halves of the source are
  // compared.
  int otherAddress = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.2", peerPort);
  ASSERT_GE(peer, 0);
  ASSERT_GE(otherPort, 0);
  ASSERT_GE(otherAddress, 0);

  uint16_t localPort = loopback::FreeUdpPort();
  ScriptedSocket socket("127.0.0.1", localPort, false, true);
  // The peer's port and listenFirst have to be in place before the first pass, because that pass
  // opens the socket, and Open is where sending is turned off.
  socket.peerPort = peerPort;
  socket.listenFirst = true;
  Pass(socket);
  ASSERT_TRUE(socket.IsOpen());
  EXPECT_FALSE(socket.sending);

  sockaddr_in target = loopback::Address("127.0.0.1", localPort);
  auto sendFrom = [&](int from, const std::string& bytes) {
    ASSERT_EQ(sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
              static_cast<ssize_t>(bytes.size()));
  };
  // Moves the clock so that a dropped datagram which wrongly refreshed lastActivity would show as
  // kStartSeconds + 5. It has to stay below the 10 s receive timeout, or the socket would close
  // for silence.
  AdvanceSeconds(5);
  sendFrom(otherPort, "wrong port");
  sendFrom(otherAddress, "wrong address");
  sendFrom(otherAddress, "");  // an empty datagram would close: not from a stranger
  // More passes than the three datagrams waiting, so each has had its chance to be read and
  // dropped before the checks.
  for (int i = 0; i < 5; ++i) Pass(socket);
  EXPECT_TRUE(socket.received.empty());
  EXPECT_EQ(socket.bufferPos, 0u);
  EXPECT_EQ(socket.lastActivity, kStartSeconds);
  EXPECT_TRUE(socket.IsOpen());

  sendFrom(peer, "from the peer");
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.received.empty(); }));
  EXPECT_EQ(socket.received, std::vector<std::string>{"from the peer"});
  EXPECT_EQ(socket.lastActivity, kStartSeconds + 5);

  // The same empty datagram that was ignored from a stranger does end the connection when the peer
  // sends it.
  sendFrom(peer, "");
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.IsOpen(); }));
  EXPECT_TRUE(capture_.Logged("127.0.0.1 socket closed by peer"));
  close(peer);
  close(otherPort);
  close(otherAddress);
}

TEST_F(BaseSocketTest, DatagramsGoToThePeerAddress) {
  int peer = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  ScriptedSocket socket("127.0.0.1", loopback::FreeUdpPort(), false, true);
  // In bind mode the constructor's port is the local one to bind, and peerPort names the remote
  // one to send to.
  socket.peerPort = loopback::LocalPort(peer);
  socket.outgoing.push_back("report");
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.sending; }));
  ASSERT_TRUE(loopback::WaitReadable(peer, 2000));
  char got[32];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t n = recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  // A failed recvfrom returns -1, which as a string length would become a huge unsigned number;
  // the test turns it into an empty string that simply fails to match.
  EXPECT_EQ(std::string(got, n > 0 ? n : 0), "report");
  EXPECT_EQ(ntohs(from.sin_port), socket.port);  // sent from the bound local port
  close(peer);
}

// A datagram socket in connect mode has no peerPort of its own: its peer is
// the address and port it sends to, and only that peer may feed it.
TEST_F(BaseSocketTest, ConnectModeDatagramsAreTakenOnlyFromThePeer) {
  int peer = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  int stranger = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
  ScriptedSocket socket("127.0.0.1", loopback::LocalPort(peer), false, false);
  socket.outgoing.push_back("ping");
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.sending; }));
  ASSERT_TRUE(loopback::WaitReadable(peer, 2000));
  char got[16];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  // The kernel picks the local port of a socket in connect mode, so the address to answer to is
  // learned from the first datagram. Both senders below use it.
  ASSERT_EQ(recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 4);
  // Sent before the genuine reply, so it would come first in received if it were not dropped. The
  // three further passes give a late one time to show up as well.
  ASSERT_EQ(sendto(stranger, "spoof", 5, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 5);
  ASSERT_EQ(sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 4);
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.received.empty(); }));
  for (int i = 0; i < 3; ++i) Pass(socket);
  EXPECT_EQ(socket.received, std::vector<std::string>{"pong"});
  close(peer);
  close(stranger);
}

// A stream socket in bind mode connects to its peer from the bound port.
TEST_F(BaseSocketTest, StreamSocketInBindModeConnectsFromItsPort) {
  Listener listener;
  uint16_t localPort = 0;
  std::unique_ptr<ScriptedSocket> bound;
  // The probed port was free; a test running beside this one may take it
  // before the socket binds it: then it is probed again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      Listener probe;
      localPort = probe.port();
    }
    bound.reset(new ScriptedSocket("127.0.0.1", localPort, true, true));
    bound->peerPort = listener.port();
    bound->outgoing.push_back("bound");
    if (PassUntil(*bound, [&] { return !bound->sending; })) break;
  }
  ASSERT_FALSE(bound->sending);
  ASSERT_TRUE(listener.Accept());
  ASSERT_EQ(listener.Read(), "bound");
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ASSERT_EQ(getpeername(listener.client(), reinterpret_cast<sockaddr*>(&from), &fromLength), 0);
  EXPECT_EQ(ntohs(from.sin_port), localPort);
}

TEST_F(BaseSocketTest, BindFailureIsLoggedWithThePort) {
  int holder = loopback::BoundSocket(SOCK_DGRAM, "0.0.0.0", 0);
  uint16_t taken = loopback::LocalPort(holder);
  // The message names the port being bound, the third argument, and not the 9.
  EXPECT_EQ(BindSocket("127.0.0.1", 9, taken, false, nullptr), -1);
  EXPECT_EQ(capture_.Logs(kLogError), std::vector<std::string>{"127.0.0.1 bind socket port " +
                                                                std::to_string(taken) + " error " +
                                                                std::to_string(EADDRINUSE)});
  close(holder);

  // Without a descriptor the bind still gets its own line after the
  // resolver's.
  capture_.Clear();
  // With no descriptor to work on, the bind fails with EBADF, and that is the code its own line
  // carries.
  EXPECT_EQ(BindSocket("::1", 9, 5000, false, nullptr), -1);
  std::vector<std::string> errors = capture_.Logs(kLogError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], "::1 bind socket port 5000 error " + std::to_string(EBADF));
}

TEST_F(BaseSocketTest, DisabledSocketStaysClosedAndReopensAtOnceWhenEnabled) {
  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  Connect(socket, listener);
  socket.SetEnabled(false);
  EXPECT_EQ(Pass(socket), -1);
  EXPECT_FALSE(socket.IsOpen());
  EXPECT_EQ(socket.closes, 1);
  AdvanceSeconds(1000);  // far past the pace: still nothing while disabled
  EXPECT_EQ(Pass(socket), -1);
  EXPECT_EQ(socket.opens, 1);
  socket.SetEnabled(true);
  // With 1000 s gone by, this reopening would also happen if the old attempt were still
  // remembered. Only the second round below, one second after an open, can tell the two apart.
  EXPECT_GE(Pass(socket), 0);
  EXPECT_EQ(socket.opens, 2);

  // Re-enabled a second after that open, far less than the pace: it opens
  // at once because disabling forgot the last attempt.
  socket.SetEnabled(false);
  EXPECT_EQ(Pass(socket), -1);
  AdvanceSeconds(1);
  socket.SetEnabled(true);
  EXPECT_GE(Pass(socket), 0);
  EXPECT_EQ(socket.opens, 3);
}

// FD_SET on a descriptor at or above FD_SETSIZE writes outside the fd_set;
// the loop's sets must carry such descriptors like any other.
TEST_F(BaseSocketTest, LoopPassWorksOnDescriptorsAboveFdSetSize) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int high = 1500;
  // A descriptor number must lie below the soft limit, which can be raised no further than the
  // hard one. The test is skipped when the hard limit is 1502 or less.
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(high) + 2)
    GTEST_SKIP() << "descriptor hard limit " << limit.rlim_max;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  Listener listener;
  ScriptedSocket socket("127.0.0.1", listener.port(), true, false);
  FdSet r, w, e;
  // Filling the sets opens the socket under a low number. dup2 then makes 1500 refer to the same
  // connection, closing the original leaves that connection alive, and socket.fd is switched over
  // before the next pass uses it.
  int original = socket.FillSets(&r, &w, &e);
  ASSERT_GE(original, 0);
  ASSERT_EQ(dup2(original, high), high);
  close(original);
  socket.fd = high;
  socket.outgoing.push_back("high");
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.sending; }));
  ASSERT_TRUE(listener.Accept());
  EXPECT_EQ(listener.Read(), "high");
  ASSERT_TRUE(listener.Write("reply"));
  ASSERT_TRUE(PassUntil(socket, [&] { return !socket.received.empty(); }));
  EXPECT_EQ(socket.received[0], "reply");
  EXPECT_EQ(socket.fd, high);
  // Closed before the soft limit is put back, so that no descriptor above the limit is still in
  // use by then.
  socket.Close();
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
