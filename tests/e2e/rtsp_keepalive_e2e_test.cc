// Keep-alive requests against GStreamer's RTSP server, whose session pool is
// cleaned every second: with receiver reports switched off on our side, a UDP
// session lives on through many Session timeouts only by the keep-alives,
// while GStreamer's own client with reports and keep-alives off is dropped by
// the same kind of server; over TCP the keep-alive replies arrive between
// the interleaved frames. Servers on 127.0.31.20-25; the plug-in's UDP pairs
// in 44100..44119, the servers' own ports in 44600..44699, rtspsrc's in
// 44500..44509.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gst_client.h"
#include "stream_env.h"
#include "support/rtsp_server_fixture.h"

namespace e2e {
namespace {

constexpr uint32_t kSecondVideoSource = 0x00290200;  // device 2, video input 0

struct Server {
  std::string address;
  int firstPort;  // 20 ports of its own for RTP and RTCP
};

std::vector<std::string> ServerArgs(const Server& s, int timeout) {
  return {"--udp-ports", std::to_string(s.firstPort) + "-" + std::to_string(s.firstPort + 19),
          "--gop", "15", "--fps", "30", "--session-timeout", std::to_string(timeout), "--cleanup-interval", "1"};
}

DeviceSetup NoReports(const Server& s, bool tcp) {
  DeviceSetup setup;
  setup.host = s.address;
  setup.info = Connection(CodecType::H264, CodecType::Unknown, "/h264", tcp, /*rtcp=*/false);
  return setup;
}

class KeepAliveEnv : public StreamEnv {
 protected:
  // Our UDP session (device 1) and TCP session (device 2) play for `timeouts`
  // Session timeouts of `timeout` seconds with no receiver reports; a
  // GStreamer client without reports or keep-alives watches a third server
  // and must be dropped after the timeout and the server's 5 s of grace.
  void StreamsThroughTimeouts(const Server (&servers)[3], int timeout, int timeouts) {
    RtspServer udp(servers[0].address, ServerArgs(servers[0], timeout));
    RtspServer tcp(servers[1].address, ServerArgs(servers[1], timeout));
    RtspServer control(servers[2].address, ServerArgs(servers[2], timeout));
    ASSERT_RTSP_SERVER_STARTS(udp);
    ASSERT_RTSP_SERVER_STARTS(tcp);
    ASSERT_RTSP_SERVER_STARTS(control);
    PortPairAllocator::Instance().SetRange(44100, 10);
    GstClient silent(control.Url("/h264"), "44500-44509", false, false);
    ASSERT_TRUE(silent.Start());
    StartLoop();
    AddDevice(1, NoReports(servers[0], false));
    AddDevice(2, NoReports(servers[1], true));
    ASSERT_TRUE(udp.WaitForSessions([](int n) { return n == 1; }, 10000));
    ASSERT_TRUE(tcp.WaitForSessions([](int n) { return n == 1; }, 10000));
    ASSERT_TRUE(control.WaitForSessions([](int n) { return n == 1; }, 10000));
    const auto start = std::chrono::steady_clock::now();

    EXPECT_TRUE(control.WaitFor("session-close", 1, (timeout + 5 + 5) * 1000))
        << "the server never expires a silent session";
    const double dropped = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_until(start + std::chrono::seconds(timeout * timeouts));
    const size_t udpBefore = VideoFrames();
    const size_t tcpBefore = host_.Count(kRecordVideo, kSecondVideoSource);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const size_t udpAfter = VideoFrames();
    const size_t tcpAfter = host_.Count(kRecordVideo, kSecondVideoSource);
    // Before the module closes, which tears the sessions down.
    const size_t closes[2] = {udp.Count("session-close"), tcp.Count("session-close")};
    const int open[2] = {udp.Sessions(), tcp.Sessions()};
    StopLoop();
    silent.Stop();

    printf("timeout %d s: silent client dropped after %.1f s; over %d s GET_PARAMETER udp %zu, tcp %zu; frames in "
           "the last 2 s udp %zu, tcp %zu\n",
           timeout, dropped, timeout * timeouts + 2, udp.Count("request GET_PARAMETER"),
           tcp.Count("request GET_PARAMETER"), udpAfter - udpBefore, tcpAfter - tcpBefore);
    for (int i = 0; i < 2; ++i) {
      RtspServer* server = i == 0 ? &udp : &tcp;
      SCOPED_TRACE(server->Address());
      EXPECT_EQ(closes[i], 0u);
      EXPECT_EQ(open[i], 1);
      EXPECT_EQ(server->Count("session-open"), 1u);
      EXPECT_TRUE(server->WaitFor("request TEARDOWN", 1, 5000)) << "no TEARDOWN as the module closed";
      // One at half of each timeout: at least one per timeout, whatever the
      // loop's one-second pace took from the interval.
      EXPECT_GE(server->Count("request GET_PARAMETER"), static_cast<size_t>(timeouts));
    }
    EXPECT_GE(udpAfter - udpBefore, 45u) << "frames still flow over UDP after " << timeouts << " timeouts";
    EXPECT_GE(tcpAfter - tcpBefore, 45u) << "frames still flow over TCP after " << timeouts << " timeouts";
    EXPECT_FALSE(host_.Logged("keep-alive GET_PARAMETER failed"));
    EXPECT_FALSE(host_.Logged("no reply to RTSP keep-alive"));
    EXPECT_FALSE(host_.Logged("answers no request"));
    EXPECT_FALSE(host_.Logged("non-dollar"));
    EXPECT_FALSE(host_.Logged("receive timeout"));
  }
};

// A 2-second timeout, ten of them: about 25 seconds of real time.
TEST_F(KeepAliveEnv, SlowKeepAliveHoldsSessionsThroughTenShortTimeouts) {
  const Server servers[3] = {{"127.0.31.20", 44600}, {"127.0.31.21", 44620}, {"127.0.31.22", 44640}};
  StreamsThroughTimeouts(servers, 2, 10);
}

// The server's 10-second timeout, ten of them: about 105 seconds, too long for
// the test run; tests/e2e/run_long_keepalive.sh runs it.
TEST_F(KeepAliveEnv, DISABLED_LongKeepAliveHoldsSessionsThroughTenTenSecondTimeouts) {
  const Server servers[3] = {{"127.0.31.23", 44660}, {"127.0.31.24", 44680}, {"127.0.31.25", 44700}};
  StreamsThroughTimeouts(servers, 10, 10);
}

}  // namespace
}  // namespace e2e
