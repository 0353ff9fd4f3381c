// A UDP path that drops everything, against GStreamer's RTSP server behind a
// relay (tests/support/udp_drop_relay.py) that passes the control connection
// and throws the server's datagrams away: the plug-in asks for UDP, gets no
// RTP, starts the session again interleaved over TCP, and the pictures that
// then reach the host are the encoder's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/rtsp_socket.h"
#include "stream_env.h"
#include "support/frame_hash.h"
#include "support/rtsp_server_fixture.h"

namespace e2e {
namespace {

const char* const kServerAddress = "127.0.32.21";
const char* const kRelayAddress = "127.0.32.22";
// The server's own RTP/RTCP ports, the relay's dropping ports, the plug-in's
// pairs.
const char* const kServerPorts = "39500-39519";
const char* const kSinkPorts = "39600-39603";
constexpr uint16_t kPluginFirstPort = 39100;
constexpr int32_t kPluginPairs = 10;

// The relay as a child process; its output lines read from a pipe.
class DropRelay {
 public:
  ~DropRelay() { Stop(); }
  bool Start() {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/support/udp_drop_relay.py";
      execl("/usr/bin/python3", "python3", script.c_str(), "--listen", kRelayAddress, "--server", kServerAddress,
            "--sink-ports", kSinkPorts, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    return pid_ > 0 && WaitFor("ready", 10000);
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    Read(0);  // what it printed before it went
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Waits until a line beginning with prefix has been printed.
  bool WaitFor(const std::string& prefix, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 50) {
      Read(50);
      for (const std::string& line : lines_)
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
  const std::vector<std::string>& Lines() {
    Read(0);
    return lines_;
  }

 private:
  void Read(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    while (fd_ >= 0 && poll(&p, 1, timeoutMs) > 0) {
      char chunk[1024];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      held_.append(chunk, static_cast<size_t>(n));
      for (size_t end = held_.find('\n'); end != std::string::npos; end = held_.find('\n')) {
        lines_.push_back(held_.substr(0, end));
        held_.erase(0, end + 1);
      }
      timeoutMs = 0;
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string held_;
  std::vector<std::string> lines_;
};

TEST_F(StreamEnv, UdpDroppedOnTheWaySwitchesToTcpAndThePicturesArrive) {
  RtspServer server(kServerAddress, {"--udp-ports", kServerPorts, "--gop", "15", "--fps", "30"});
  ASSERT_RTSP_SERVER_STARTS(server);
  DropRelay relay;
  ASSERT_TRUE(relay.Start());
  PortPairAllocator::Instance().SetRange(kPluginFirstPort, kPluginPairs);

  DeviceSetup setup;
  setup.host = kRelayAddress;
  setup.info = Connection(CodecType::H264, CodecType::Unknown, "/h264", false);
  setup.holdFd = HoldFd();
  const std::string delivered = dir_.File("delivered.h264");
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  StartLoop();
  AddDevice(1, setup);
  // The UDP session plays, the server sends, the relay drops. The wait for
  // a first datagram passes on the clock (again, should the session not
  // have taken the PLAY reply yet), and the session comes back over TCP.
  ASSERT_TRUE(relay.WaitFor("dropping", 15000)) << ::testing::PrintToString(host_.Logs());
  const auto switched = [&] {
    for (const std::string& text : host_.Logs(kLogWarning))
      if (text.find(" no RTP over UDP ") != std::string::npos) return true;
    return false;
  };
  Clock::Freeze(Clock::NowMs());
  for (int i = 0; i < 5 && !switched(); ++i) {
    Clock::Advance(RTSPSocket::kUdpFirstPacketSeconds * 1000);
    WaitUntil(switched, 500);
  }
  EXPECT_TRUE(WaitUntil([&] { return VideoFrames() >= 30; }, 15000)) << ::testing::PrintToString(host_.Logs());
  // The server's lines come through a pipe: on a loaded machine (TSan on two
  // cores) the second connection's line was once still on its way here.
  EXPECT_TRUE(server.WaitFor("connect ", 2, 5000));
  StopLoop();
  host_.StopRecording();
  relay.Stop();
  server.Stop();

  const std::string line = std::string(kRelayAddress) + " no RTP over UDP " +
                           std::to_string(RTSPSocket::kUdpFirstPacketSeconds) +
                           " seconds after PLAY, restarting the stream interleaved over TCP";
  size_t switches = 0;
  for (const std::string& text : host_.Logs(kLogWarning))
    if (text.compare(0, line.size(), line) == 0) ++switches;
  EXPECT_EQ(switches, 1u) << ::testing::PrintToString(host_.Logs());
  std::vector<std::string> setups;
  for (const std::string& l : relay.Lines())
    if (l.compare(0, 6, "setup ") == 0) setups.push_back(l.substr(6));
  ASSERT_EQ(setups.size(), 2u) << ::testing::PrintToString(setups);
  EXPECT_EQ(setups[0].compare(0, 29, "RTP/AVP;unicast;client_port=3"), 0) << setups[0];
  EXPECT_EQ(setups[1], "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(server.Count("connect "), 2u);

  // The pictures that came over TCP are the encoder's, from a key frame on.
  const std::vector<RecordedFrame> frames = host_.Frames(kRecordVideo, kVideoSource);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].frameType, 1);
  const std::vector<std::string> tees = server.TeeFiles("/h264", "video");
  ASSERT_FALSE(tees.empty());
  EXPECT_TRUE(framehash::SamePictures(tees.back(), delivered, "h264", 30));
}

}  // namespace
}  // namespace e2e
