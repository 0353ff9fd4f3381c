// Lower transports and teardown against GStreamer's RTSP server, through the
// manager's loop as the host's Read runs it and the host's configuration
// documents: a server that takes only TCP (461 to a UDP SETUP) or only UDP
// (461 to a TCP SETUP) still gives video, every picture the encoder's; and a
// device removed, or the module closed, while it streams sends the server a
// TEARDOWN, counted by the server itself.
//
// Addresses 127.0.60.100 to .107; the plug-in's pairs 54800-54879 (those
// of .106 and .107 are 55640-55659), the servers' own RTP/RTCP ports
// 54900-54959 and 55660-55679.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/stream_env.h"
#include "support/frame_hash.h"
#include "support/rtsp_server_fixture.h"

namespace e2e {
namespace {

constexpr int kFrames = 45;

struct Place {
  int n;  // 0..5
  std::string Address() const { return "127.0.60." + std::to_string(100 + n); }
  uint16_t PluginPorts() const {
    return static_cast<uint16_t>(n < 6 ? 54800 + 10 * n : 55640 + 10 * (n - 6));
  }
  std::string ServerPorts() const {
    const int first = n < 6 ? 54900 + 10 * n : 55660 + 10 * (n - 6);
    return std::to_string(first) + "-" + std::to_string(first + 9);
  }
};

DeviceSetup Device(const Place& p, CodecType codec, const std::string& path, bool tcp, int holdFd) {
  DeviceSetup setup;
  setup.host = p.Address();
  setup.info = Connection(codec, CodecType::Unknown, path, tcp);
  setup.holdFd = holdFd;
  return setup;
}

class RtspTransportE2E : public StreamEnv {
 protected:
  RtspTransportE2E() { host_.KeepMediaPayloads(false); }

  std::vector<std::string> Args(const Place& p, std::vector<std::string> more) {
    std::vector<std::string> args = {"--udp-ports", p.ServerPorts(), "--fps", "30"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  size_t Logged(const std::string& fragment) const {
    size_t n = 0;
    for (const std::string& line : host_.Logs())
      if (line.find(fragment) != std::string::npos && line.find(" health") == std::string::npos) ++n;
    return n;
  }
  // Every delivered picture is the encoder's, in one unbroken run.
  void ExpectEncoderPictures(const std::string& tee, const std::string& delivered, const char* format,
                             size_t records) {
    std::vector<std::string> encoder, got;
    std::string errors;
    ASSERT_TRUE(framehash::HashPictures(tee, format, &encoder, &errors)) << errors;
    errors.clear();
    ASSERT_TRUE(framehash::HashPictures(delivered, format, &got, &errors)) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(got.size(), records) << "one picture per frame record";
    EXPECT_GE(framehash::FindRun(encoder, got), 0) << "the delivered pictures are not one run of the encoder's";
  }
};

// The input asks for one transport; the server takes only the other and
// answers 461: the other is asked for at once on the same connection.
struct OneTransportCase {
  const char* name;
  const char* protocols;  // what the server takes
  bool askTcp;            // what the input asks for
  CodecType codec;
  const char* path;
  const char* format;
};

class OneTransportServer : public RtspTransportE2E, public ::testing::WithParamInterface<OneTransportCase> {};

TEST_P(OneTransportServer, GivesVideoAfterOne461) {
  const OneTransportCase& c = GetParam();
  const Place p{c.askTcp ? 1 : 0};
  RtspServer server(p.Address(), Args(p, {"--protocols", c.protocols}));
  ASSERT_RTSP_SERVER_STARTS(server);
  PortPairAllocator::Instance().SetRange(p.PluginPorts(), 10);
  const std::string delivered = dir_.File(std::string("delivered.") + c.format);
  ASSERT_TRUE(host_.Record(kRecordVideo, kVideoSource, delivered));
  StartLoop();
  const auto start = std::chrono::steady_clock::now();
  AddDevice(1, Device(p, c.codec, c.path, c.askTcp, HoldFd()));
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() > 0; }, 20000)) << ::testing::PrintToString(host_.Logs());
  const double firstMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= kFrames; }, 20000));
  StopLoop();
  host_.StopRecording();
  server.Stop();
  fprintf(stderr, "%s: first frame %.0f ms after the device was added; %zu frames\n", c.name, firstMs,
          VideoFrames());
  RecordProperty("first_frame_ms", static_cast<int>(firstMs));

  // One SETUP refused, one accepted, on one connection; no warning.
  EXPECT_EQ(server.Count("connect "), 1u);
  EXPECT_EQ(server.Count("request SETUP"), 2u);
  EXPECT_EQ(Logged(std::string(c.askTcp ? "RTSP SETUP over TCP answered 461" : "RTSP SETUP over UDP answered 461")),
            1u);
  EXPECT_EQ(Logged("refused over both transports"), 0u);
  EXPECT_EQ(ConnectedReports(), std::vector<bool>{true});
  const std::vector<std::string> tees = server.TeeFiles(c.path, "video");
  ASSERT_EQ(tees.size(), 1u);
  ExpectEncoderPictures(tees[0], delivered, c.format, host_.Frames(kRecordVideo, kVideoSource).size());
}

const OneTransportCase kOneTransportCases[] = {
    {"TcpOnlyServerAskedUdp", "tcp", false, CodecType::JPEG, "/jpeg", "mjpeg"},
    {"UdpOnlyServerAskedTcp", "udp", true, CodecType::H264, "/h264", "h264"},
};

INSTANTIATE_TEST_SUITE_P(Servers, OneTransportServer, ::testing::ValuesIn(kOneTransportCases),
                         [](const ::testing::TestParamInfo<OneTransportCase>& info) { return info.param.name; });

// While the plug-in streams, the host removes or disables the device, or
// the module closes: the server gets a TEARDOWN for the session, on the open
// connection, and counts the session closed at once.
enum class Ending { kRemoved, kDisabled, kModuleClosed };
struct TeardownCase {
  const char* name;
  Ending ending;
  bool tcp;
};

class TeardownWhileStreaming : public RtspTransportE2E, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownWhileStreaming, TheServerCountsOneTeardown) {
  const TeardownCase& c = GetParam();
  const Place p{2 + 2 * static_cast<int>(c.ending) + (c.tcp ? 1 : 0)};
  RtspServer server(p.Address(), Args(p, {}));
  ASSERT_RTSP_SERVER_STARTS(server);
  PortPairAllocator::Instance().SetRange(p.PluginPorts(), 10);
  StartLoop();
  AddDevice(1, Device(p, CodecType::H264, "/h264", c.tcp, HoldFd()));
  ASSERT_TRUE(WaitUntil([&] { return VideoFrames() >= 10; }, 20000)) << ::testing::PrintToString(host_.Logs());
  ASSERT_EQ(server.Sessions(), 1);
  const auto start = std::chrono::steady_clock::now();
  if (c.ending == Ending::kRemoved) {
    Configure("<Device Number=\"1\" ipAddress=\"\" />");
  } else if (c.ending == Ending::kDisabled) {
    SetDeviceEnabled(1, false);
  } else {
    StopLoop();
  }
  // The server's own count, and the session it closed.
  EXPECT_TRUE(server.WaitFor("request TEARDOWN", 1, 5000));
  const double tookMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(server.WaitForSessions([](int n) { return n == 0; }, 5000));
  EXPECT_EQ(server.Count("request TEARDOWN"), 1u);
  EXPECT_EQ(server.Count("session-close"), 1u);
  fprintf(stderr, "%s: the server had the TEARDOWN %.0f ms after the %s; TEARDOWNs it counted: %zu\n", c.name,
          tookMs, c.ending == Ending::kModuleClosed ? "close" : "change was posted", server.Count("request TEARDOWN"));
  // Unload: the manager goes; no second TEARDOWN.
  StopLoop();
  manager_.reset();
  EXPECT_EQ(server.Count("request TEARDOWN"), 1u);
  EXPECT_LT(tookMs, 2000.0);
  server.Stop();
}

const TeardownCase kTeardownCases[] = {
    {"DeviceRemovedUdp", Ending::kRemoved, false},
    {"DeviceRemovedTcp", Ending::kRemoved, true},
    {"DeviceDisabledUdp", Ending::kDisabled, false},
    {"DeviceDisabledTcp", Ending::kDisabled, true},
    {"ModuleClosedUdp", Ending::kModuleClosed, false},
    {"ModuleClosedTcp", Ending::kModuleClosed, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TeardownWhileStreaming, ::testing::ValuesIn(kTeardownCases),
                         [](const ::testing::TestParamInfo<TeardownCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
