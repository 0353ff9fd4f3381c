// The RTSP-fed video input through the device core's loop pass against a
// scripted camera: the session opened with the device's host and login on
// port 554, frames handed out, the lost-video state and the reconnect pace
// after a close, the operations both bases share, and no password in any
// log line.
#include "stream/rtsp_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/base64.h"
#include "net/loopback_peer.h"
#include "rtsp_peer.h"
#include "support/host_capture.h"
#include "support/rtsp_test_device.h"

namespace {

using namespace rtsp_test;

const char* const kPassword = "Pa55word!";

class RtspInputTest : public ::testing::Test {
 protected:
  RtspInputTest() : clock_(kStartMs) {}

  static void Exchange(RTSPTestDevice& device, Peer& peer, const std::string& transport) {
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 8), "OPTIONS ");
    peer.Write(Reply(1));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 9), "DESCRIBE ");
    peer.Write(DescribeReply(2, CameraSdp()));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 6), "SETUP ");
    peer.Write(SetupReply(3, transport));
    ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 5), "PLAY ");
  }
  // Records of kind 4 that report the channel's connection state.
  size_t ConnectedReports(bool connected) const {
    size_t n = 0;
    const std::string attribute = std::string("Connected=\"") + (connected ? "1" : "0") + "\"";
    for (const CapturedRecord& r : capture_.OfKind(kRecordReport))
      if (r.text().find(attribute) != std::string::npos) ++n;
    return n;
  }

  loopback::FrozenClockAndPace clock_;
  HostCapture capture_;
  ScopedPortRange range_{45600, 20};
};

TEST_F(RtspInputTest, OpenedWithTheDevicesHostAndLoginOnPort554) {
  Peer peer("127.0.23.40");
  RTSPTestDevice device(5, "127.0.23.40", LiveH264(true), "admin", kPassword);
  device.port = 8080;  // the HTTP port plays no part in the RTSP URL
  RTSPTestInput* input = device.RtspInput();
  ASSERT_NE(input, nullptr);
  BaseInput* asInput = input;
  EXPECT_FALSE(asInput->IsOpen());
  const std::string options = NextDeviceRequest(device, peer);
  EXPECT_EQ(options.substr(0, options.find("\r\n")), "OPTIONS rtsp://127.0.23.40:554/live RTSP/1.0");
  char encoded[64];
  const std::string credentials = std::string("admin:") + kPassword;
  size_t n = Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(), encoded,
                          sizeof encoded);
  EXPECT_NE(options.find("Authorization: Basic " + std::string(encoded, n) + "\r\n"), std::string::npos);
  EXPECT_EQ(input->openCount, 1);
  EXPECT_TRUE(asInput->IsOpen());
  EXPECT_EQ(input->info.deviceId, 5u);
  EXPECT_EQ(input->info.inputId, 0u);
}

// A stream that was delivering and then broke is tried again on the next
// pass; one that never delivered waits out the reconnect pace, also when the
// camera resets the connection (a camera that resets every connection would
// otherwise be called again on every pass).
TEST_F(RtspInputTest, ReconnectPaceAfterAClose) {
  struct Case {
    const char* name;
    const char* ip;
    bool useTCP;
    bool delivered;
    bool reset;  // TCP: the camera resets instead of hanging up
  } cases[] = {
      {"tcp, delivering", "127.0.23.41", true, true, false},
      {"udp, delivering", "127.0.23.42", false, true, false},
      {"tcp, never delivered", "127.0.23.43", true, false, false},
      {"tcp, delivering, reset", "127.0.33.2", true, true, true},
      {"tcp, never delivered, reset", "127.0.33.3", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    Peer peer(c.ip);
    const int cameraRtp = loopback::BoundSocket(SOCK_DGRAM, c.ip, 45680);
    RTSPTestDevice device(6, c.ip, LiveH264(c.useTCP));
    RTSPTestInput* input = device.RtspInput();
    input->deliverToHost = true;
    BaseInput* asInput = input;
    Exchange(device, peer,
             c.useTCP ? "RTP/AVP/TCP;unicast;interleaved=0-1"
                      : "RTP/AVP;unicast;client_port=45600-45601;server_port=45680-45681");
    peer.Write(Reply(4, "Session: 12345678\r\n"));
    if (c.delivered) {
      if (c.useTCP) {
        peer.Write(Interleaved(0, KeyFramePacket(100, 9000)));
      } else {
        device.PassUntil([&] { return input->state == RTSPState::Playing; });
        sockaddr_in to = loopback::Address("127.0.0.1", 45600);
        const std::vector<uint8_t> packet = KeyFramePacket(100, 9000);
        sendto(cameraRtp, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      ASSERT_TRUE(device.PassUntil([&] { return input->videoFrameCount == 1; }));
      EXPECT_TRUE(input->IsReceiving());
      EXPECT_EQ(ConnectedReports(true), 1u);
      EXPECT_EQ(capture_.OfKind(kRecordVideo).size(), 1u);
    } else {
      device.PassUntil([&] { return input->state == RTSPState::Playing; });
    }
    ASSERT_TRUE(asInput->IsOpen());

    // The stream breaks: the camera hangs up (TCP) or the media stops (UDP).
    if (c.reset) {
      peer.ResetClient();
    } else if (c.useTCP) {
      peer.CloseClient();
    } else {
      Clock::Advance(15000);
    }
    ASSERT_TRUE(device.PassUntil([&] { return !asInput->IsOpen(); }));
    EXPECT_FALSE(input->IsReceiving());
    EXPECT_EQ(ConnectedReports(false), c.delivered ? 1u : 0u);
    EXPECT_FALSE(input->videoChannel);
    const int opened = input->openCount;
    device.Pass(5);
    if (c.delivered) {
      EXPECT_EQ(input->openCount, opened + 1);
      const std::string again = NextDeviceRequest(device, peer);
      EXPECT_EQ(again.substr(0, 8), "OPTIONS ");
      EXPECT_NE(again.find("CSeq: 1\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(input->openCount, opened);
      Clock::Advance(299000);
      device.Pass(5);
      EXPECT_EQ(input->openCount, opened);
      Clock::Advance(1000);
      device.Pass(5);
      EXPECT_EQ(input->openCount, opened + 1);
    }
    close(cameraRtp);
  }
}

TEST_F(RtspInputTest, ReconnectDueFollowsSecondsPerConnect) {
  RTSPTestDevice device(7, "127.0.23.44", LiveH264(true));
  BaseInput* input = device.RtspInput();
  GetPluginInstance()->secondsPerConnect = 30;
  EXPECT_TRUE(input->ReconnectDue());  // no attempt yet: due, and now is the attempt
  EXPECT_FALSE(input->ReconnectDue());
  Clock::Advance(29000);
  EXPECT_FALSE(input->ReconnectDue());
  Clock::Advance(1000);
  EXPECT_TRUE(input->ReconnectDue());
  input->ResetReconnectTimer();
  EXPECT_EQ(device.RtspInput()->lastOpenAttempt, 0);
  EXPECT_TRUE(input->ReconnectDue());
}

// FillSets, HandleSets, Close, IsEnabled and SetEnabled are one operation
// whichever base they are called through.
TEST_F(RtspInputTest, SharedOperationsAreOneForBothBases) {
  Peer peer("127.0.23.45");
  RTSPTestDevice device(8, "127.0.23.45", LiveH264(true));
  RTSPTestInput* input = device.RtspInput();
  BaseInput* asInput = input;
  BaseSocket* asSocket = input;
  asInput->SetEnabled(false);
  EXPECT_FALSE(asSocket->IsEnabled());
  asSocket->SetEnabled(true);
  EXPECT_TRUE(asInput->IsEnabled());
  ASSERT_FALSE(NextDeviceRequest(device, peer).empty());
  EXPECT_TRUE(asSocket->IsOpen());
  FdSet r1, w1, e1, r2, w2, e2;
  EXPECT_EQ(asInput->FillSets(&r1, &w1, &e1), asSocket->FillSets(&r2, &w2, &e2));
  asInput->Close();
  EXPECT_FALSE(asSocket->IsOpen());
  EXPECT_FALSE(asInput->IsOpen());
  EXPECT_TRUE(capture_.Logged("127.0.23.45 RTSPSocket closed"));
  // Disabled, the device core closes it and does not open it again.
  asInput->SetEnabled(false);
  for (int i = 0; i < 5; ++i) device.Pass(5);
  EXPECT_FALSE(asInput->IsOpen());
}

// A whole session and its failures, with a password: no log line carries
// the password, its Base64 form or the credentials.
TEST_F(RtspInputTest, NoPasswordInAnyLogLine) {
  Peer peer("127.0.23.46");
  RTSPTestDevice device(9, "127.0.23.46", LiveH264(true), "admin", kPassword);
  RTSPTestInput* input = device.RtspInput();
  Exchange(device, peer, "RTP/AVP/TCP;unicast;interleaved=0-1");
  peer.Write(Reply(4, "Session: 12345678\r\n") + "garbage");
  device.PassUntil([&] { return !static_cast<BaseInput*>(input)->IsOpen(); });
  peer.CloseClient();
  input->ResetReconnectTimer();
  ASSERT_EQ(NextDeviceRequest(device, peer).substr(0, 8), "OPTIONS ");
  peer.Write(Reply(1, "", "401 Unauthorized"));
  device.PassUntil([&] { return !static_cast<BaseInput*>(input)->IsOpen(); });
  EXPECT_TRUE(capture_.Logged("127.0.23.46 RTSPSocket Received RTSP status 401 Unauthorized, expected 200 OK."));
  const std::vector<std::string> logs = capture_.Logs();
  char encoded[64];
  const std::string credentials = std::string("admin:") + kPassword;
  size_t n = Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(), encoded,
                          sizeof encoded);
  for (const std::string& line : logs) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(encoded, n)), std::string::npos) << line;
  }
}

}  // namespace
