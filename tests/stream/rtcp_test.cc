// RTCP end of a media channel: reception statistics and jitter, the receiver
// report bytes, sender-report time mapping, bad compound packets, and the
// report and BYE as datagrams on loopback.
#include "stream/rtcp_socket.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/host_capture.h"
#include "net/fd_sets.h"
#include "net/loopback_peer.h"
#include "ptypes/clock.h"
#include "stream/rtp_packet.h"

namespace {

constexpr int64_t kStartMs = kUnixEpochMs + 1700000000000LL;  // 2023-11-14
constexpr uint32_t kNtpUnixOffset = 2208988800u;              // 1900 to 1970 in seconds

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void Put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> SenderReport(uint32_t ssrc, uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTimestamp) {
  std::vector<uint8_t> b = {0x80, 200, 0x00, 0x06};  // V=2, RC=0, SR, 6 words follow
  Put32(&b, ssrc);
  Put32(&b, ntpSeconds);
  Put32(&b, ntpFraction);
  Put32(&b, rtpTimestamp);
  Put32(&b, 100);    // sender's packet count
  Put32(&b, 14000);  // sender's octet count
  return b;
}

std::vector<uint8_t> SourceDescription(uint32_t ssrc) {
  std::vector<uint8_t> b = {0x81, 202, 0x00, 0x03};  // SC=1, SDES, 3 words follow
  Put32(&b, ssrc);
  const uint8_t item[] = {1, 5, 'c', 'a', 'm', 'e', 'r', 0};  // CNAME "camer", end of items
  b.insert(b.end(), item, item + sizeof item);
  return b;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A stored RTP packet as the receiver hands it to CountPacket.
void Count(RTCPSocket& rtcp, uint64_t key, uint32_t timestamp, int64_t arrivalMs, uint32_t ssrc = 0x1111) {
  RTPPacket packet;
  packet.key = key;
  packet.sequence = static_cast<uint16_t>(key);
  packet.timestamp = timestamp;
  packet.arrivalTime = arrivalMs;
  packet.ssrc = ssrc;
  rtcp.CountPacket(packet);
}

std::vector<uint8_t> Report(RTCPSocket& rtcp, uint64_t size = 1024) {
  std::vector<uint8_t> buffer(size);
  uint64_t length = 0;
  EXPECT_TRUE(rtcp.FillSendBuffer(buffer.data(), size, length));
  buffer.resize(length);
  return buffer;
}

class RtcpTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::Freeze(kStartMs); }
  void TearDown() override { Clock::Thaw(); }
  HostCapture capture;
};

TEST_F(RtcpTest, ReportDueOnlyAfterAPacketAndTwoSecondsApart) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  EXPECT_FALSE(rtcp.ReportDue(Clock::UnixSeconds()));
  Count(rtcp, 1000, 0, Clock::NowMs());
  EXPECT_TRUE(rtcp.ReportDue(Clock::UnixSeconds()));
  Report(rtcp);
  EXPECT_FALSE(rtcp.ReportDue(Clock::UnixSeconds()));
  Clock::Advance(1999);
  EXPECT_FALSE(rtcp.ReportDue(Clock::UnixSeconds()));
  Clock::Advance(1);
  EXPECT_TRUE(rtcp.ReportDue(Clock::UnixSeconds()));
  rtcp.SetEnabled(false);
  EXPECT_FALSE(rtcp.ReportDue(Clock::UnixSeconds()));
}

TEST_F(RtcpTest, LossFiguresOverTwoReportIntervals) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  for (uint64_t key = 1000; key < 1100; ++key) Count(rtcp, key, 0, kStartMs);
  EXPECT_EQ(rtcp.expected, 100u);
  EXPECT_EQ(rtcp.sourceSsrc, 0x1111u);  // named by the first packet
  std::vector<uint8_t> first = Report(rtcp);
  EXPECT_EQ(U32(first, 12), 0u);  // fraction lost 0, cumulative lost 0
  EXPECT_EQ(U32(first, 16), 1099u);

  // Ten of the next hundred (keys 1100 to 1199) never arrive.
  for (uint64_t key = 1100; key < 1200; ++key)
    if (key % 10 != 5) Count(rtcp, key, 0, kStartMs);
  std::vector<uint8_t> second = Report(rtcp);
  EXPECT_EQ(second[12], 25);             // 10 * 256 / 100
  EXPECT_EQ(U32(second, 12) & 0xFFFFFF, 10u);
  EXPECT_EQ(U32(second, 16), 1199u);
  // A third report with nothing new loses nothing.
  EXPECT_EQ(Report(rtcp)[12], 0);
}

TEST_F(RtcpTest, ReorderedAndDuplicatePacketsAndTheCumulativeLossLimits) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  // Out of order, with one duplicate: the range runs from the smallest key to
  // the largest, and more packets came than were expected.
  for (uint64_t key : {70010, 70012, 70011, 70009, 70011}) Count(rtcp, key, 0, kStartMs);
  EXPECT_EQ(rtcp.expected, 4u);
  std::vector<uint8_t> report = Report(rtcp);
  EXPECT_EQ(U32(report, 12), 0x00FFFFFFu) << "fraction 0, cumulative lost -1 in 24 bits";
  EXPECT_EQ(U32(report, 16), 70012u);

  // The cumulative count is clamped to what 24 signed bits hold.
  struct Case {
    uint64_t expected, received;
    uint32_t field;
  } cases[] = {
      {9000000, 0, 0x7FFFFF},
      {10, 9000010, 0x800000},
  };
  for (const Case& c : cases) {
    rtcp.expected = c.expected;
    rtcp.received = c.received;
    EXPECT_EQ(U32(Report(rtcp), 12) & 0xFFFFFF, c.field) << c.expected << " expected, " << c.received << " received";
  }
}

TEST_F(RtcpTest, JitterFollowsRfc3550A8) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 8000;
  // 20 ms packets (160 ticks) arriving every 20 ms: no jitter.
  for (int i = 0; i < 5; ++i) Count(rtcp, 100 + i, 160u * i, kStartMs + 20 * i);
  EXPECT_EQ(rtcp.jitter, 0u);
  // One packet 10 ms (80 ticks) late: J += (80 - J) / 16 in fixed point.
  Count(rtcp, 105, 160u * 5, kStartMs + 20 * 5 + 10);
  EXPECT_EQ(rtcp.jitter, 80u / 16);
  EXPECT_EQ(U32(Report(rtcp), 20), 5u);
  // Back on schedule: the next packet looks 10 ms early against the late one,
  // then the estimate decays by a sixteenth of itself, rounded.
  const uint32_t decay[] = {9, 9, 8, 7};
  for (int i = 6; i < 10; ++i) {
    Count(rtcp, 100 + i, 160u * i, kStartMs + 20 * i);
    EXPECT_EQ(rtcp.jitter, decay[i - 6]) << "packet " << i;
  }
}

TEST_F(RtcpTest, CompoundReportLayoutWithATwelveCharacterHostName) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.cname = "camera-host1";
  rtcp.clockRate = 90000;
  Count(rtcp, 7, 0, kStartMs, 0xCAFEBABE);
  std::vector<uint8_t> report = Report(rtcp);
  ASSERT_EQ(report.size(), 56u);  // 32 + 4 + (12 + 7 rounded up to 20)
  const std::vector<uint8_t> header = {0x81, 201, 0x00, 0x07};
  EXPECT_EQ(std::vector<uint8_t>(report.begin(), report.begin() + 4), header);
  EXPECT_EQ(U32(report, 4), rtcp.ownSsrc);
  EXPECT_EQ(U32(report, 8), 0xCAFEBABEu);
  EXPECT_EQ(U32(report, 24), 0u);  // LSR before any sender report
  EXPECT_EQ(U32(report, 28), 0u);  // DLSR
  const std::vector<uint8_t> sdes = {0x81, 202, 0x00, 0x05};
  EXPECT_EQ(std::vector<uint8_t>(report.begin() + 32, report.begin() + 36), sdes);
  EXPECT_EQ(U32(report, 36), rtcp.ownSsrc);
  EXPECT_EQ(report[40], 1);   // CNAME
  EXPECT_EQ(report[41], 12);  // item length
  EXPECT_EQ(std::string(report.begin() + 42, report.begin() + 54), "camera-host1");
  EXPECT_EQ(report[54], 0);
  EXPECT_EQ(report[55], 0);
}

TEST_F(RtcpTest, SourceDescriptionPadsTheNameWithAtLeastOneZero) {
  // The chunk is SSRC, type, length and the name, then 1 to 4 zero bytes to
  // a multiple of 4 (RFC 3550 6.5: the item list ends with a zero octet).
  struct Case {
    size_t nameLength;
    size_t reportLength;
  } cases[] = {
      {0, 44},   // 6 + 0, one zero makes 7, padded to 8
      {12, 56},  // 18 + 2 zeros
      {13, 56},  // 19 + 1 zero
      {14, 60},  // 20 needs a whole zero word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameLength);
    RTCPSocket rtcp("10.1.1.5", 1, true);
    rtcp.cname = std::string(c.nameLength, 'h');
    std::vector<uint8_t> report = Report(rtcp);
    ASSERT_EQ(report.size(), c.reportLength);
    EXPECT_EQ((report[34] << 8 | report[35]) * 4u, c.reportLength - 36) << "SDES length in words after the header";
    EXPECT_EQ(report[41], c.nameLength);
    for (size_t i = 42 + c.nameLength; i < report.size(); ++i) EXPECT_EQ(report[i], 0) << "byte " << i;
  }
}

TEST_F(RtcpTest, BufferTooSmallForEitherPart) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.cname = "camera-host1";
  uint8_t buffer[64];
  uint64_t length = 99;
  EXPECT_FALSE(rtcp.FillSendBuffer(buffer, 31, length));
  EXPECT_TRUE(capture.Logged("10.1.1.5 could not encode RR packet"));
  EXPECT_FALSE(rtcp.FillSendBuffer(buffer, 55, length));
  EXPECT_TRUE(capture.Logged("10.1.1.5 could not encode SDES packet"));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(rtcp.FillSendBuffer(buffer, 56, length));
  EXPECT_EQ(length, 56u);
}

TEST_F(RtcpTest, SenderReportGivesTheTimeMappingOnceAndTheLsr) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.clockRate = 90000;
  Count(rtcp, 1, 0, kStartMs);
  const uint32_t unixSeconds = 1700000000u;
  // NTP seconds ending in 0x1234, fraction 0x5678.... (a third of a second
  // and a bit: 0x5678 / 65536 = 0.3377 s).
  const uint32_t ntpSeconds = ((unixSeconds + kNtpUnixOffset) & 0xFFFF0000u) | 0x1234u;
  const uint32_t ntpFraction = 0x56780000u;
  std::vector<uint8_t> compound = Cat(SenderReport(0xABCD, ntpSeconds, ntpFraction, 123456), SourceDescription(0xABCD));
  uint64_t length = compound.size();
  ASSERT_TRUE(rtcp.ProcessReceived(compound.data(), length, kStartMs));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(rtcp.srReceived);
  EXPECT_EQ(rtcp.sourceSsrc, 0xABCDu);

  uint32_t timestamp = 0;
  int64_t wallClock = 0;
  ASSERT_TRUE(rtcp.TakeTimeMapping(&timestamp, &wallClock));
  EXPECT_EQ(timestamp, 123456u);
  const int64_t expectedMs =
      kUnixEpochMs + (int64_t{ntpSeconds} - kNtpUnixOffset) * 1000 + (int64_t{ntpFraction} * 1000 >> 32);
  EXPECT_EQ(wallClock, expectedMs);
  EXPECT_FALSE(rtcp.TakeTimeMapping(&timestamp, &wallClock));

  Clock::Advance(500);
  std::vector<uint8_t> report = Report(rtcp);
  EXPECT_EQ(U32(report, 8), 0xABCDu);
  EXPECT_EQ(U32(report, 24), 0x12345678u);
  EXPECT_EQ(U32(report, 28), 32768u);  // half a second in 1/65536 s
}

TEST_F(RtcpTest, CompoundPacketsThatDoNotParse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"SR and SDES", Cat(SenderReport(1, 2, 3, 4), SourceDescription(1)), true},
      {"RR, BYE and APP", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x81, 203, 0, 1, 0, 0, 0, 1, 0x80, 204, 0, 0}, true},
      {"up to four trailing bytes are ignored", Cat(SourceDescription(1), {0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"type 207", Cat(SenderReport(1, 2, 3, 4), {0x80, 207, 0, 1, 0, 0, 0, 1}), false},
      {"type 199", {0x80, 199, 0, 0}, false},
      {"version 1", {0x40, 201, 0, 0}, false},
      {"length beyond the datagram", {0x80, 201, 0, 7, 0, 0, 0, 1}, false},
      {"SR shorter than six words", {0x80, 200, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}, false},
      {"three bytes", {0x80, 201, 0}, false},
      {"five trailing bytes start a packet", Cat(SourceDescription(1), {0x80, 201, 0, 0, 0}), true},
      {"six trailing bytes that are no packet", Cat(SourceDescription(1), {0x00, 0, 0, 0, 0, 0}), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    RTCPSocket rtcp("10.1.1.5", 1, true);
    uint64_t length = c.bytes.size();
    EXPECT_EQ(rtcp.ProcessReceived(c.bytes.data(), length, kStartMs), c.ok);
    EXPECT_EQ(capture.Logged("10.1.1.5 could not parse RTCP packet"), !c.ok);
  }
}

// A reader no one here wrote: GStreamer's RTCP validator, report-block
// reader and rtpsession take the report as we mean it.
TEST_F(RtcpTest, GStreamerReadsTheReportAsWritten) {
  RTCPSocket rtcp("10.1.1.5", 1, true);
  rtcp.cname = "camera-host1";
  rtcp.clockRate = 8000;
  for (uint64_t key = 1000; key < 1100; ++key) Count(rtcp, key, 160u * static_cast<uint32_t>(key), kStartMs + 20 * static_cast<int64_t>(key), 0xABCD);
  Report(rtcp);
  for (uint64_t key = 1100; key < 1200; ++key)
    if (key % 10 != 5) Count(rtcp, key, 160u * static_cast<uint32_t>(key), kStartMs + 20 * static_cast<int64_t>(key), 0xABCD);
  std::vector<uint8_t> sr = SenderReport(0xABCD, 0x00011234u, 0x56780000u, 0);
  uint64_t length = sr.size();
  ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, Clock::NowMs()));
  Clock::Advance(500);
  std::vector<uint8_t> report = Report(rtcp);

  char path[] = "/tmp/rtcp_report_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  close(fd);
  std::string command = std::string("/usr/bin/python3 ") + CORVANE_SOURCE_DIR + "/tests/stream/rtcp_peer_check.py " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
  int status = pclose(pipe);
  unlink(path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    // tools/install_deps.sh installs the bindings, so in CI their absence is
    // a broken setup, not a reason to pass without checking.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "GStreamer's Python bindings are missing";
    GTEST_SKIP() << "GStreamer's Python bindings are missing";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const std::string expected = "valid 1\nrr " + std::to_string(rtcp.ownSsrc) +
                               " 43981 25 10 1199 0 305419896 32768\ncname " + std::to_string(rtcp.ownSsrc) +
                               " camera-host1\n";
  EXPECT_EQ(output, expected);
}

// UDP mode on loopback: the socket reports to the camera's RTCP port when a
// report is due, and says BYE on close only after a sender report.
class RtcpLoopbackTest : public RtcpTest {
 protected:
  void SetUp() override {
    RtcpTest::SetUp();
    camera_ = loopback::BoundSocket(SOCK_DGRAM, "127.0.0.1", 0);
    ASSERT_GE(camera_, 0);
  }
  void TearDown() override {
    close(camera_);
    RtcpTest::TearDown();
  }
  std::unique_ptr<RTCPSocket> Open() {
    std::unique_ptr<RTCPSocket> rtcp(new RTCPSocket("127.0.0.1", loopback::FreeUdpPort(), false));
    rtcp->peerPort = loopback::LocalPort(camera_);
    rtcp->AllocBuffer(1024);
    rtcp->clockRate = 90000;
    rtcp->Open();
    EXPECT_TRUE(rtcp->IsOpen());
    return rtcp;
  }
  std::vector<uint8_t> CameraReceives() {
    std::vector<uint8_t> bytes(2048);
    if (!loopback::WaitReadable(camera_, 1000)) return {};
    ssize_t n = recv(camera_, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
  int camera_ = -1;
};

TEST_F(RtcpLoopbackTest, DueReportGoesToTheCameraAsOneDatagram) {
  std::unique_ptr<RTCPSocket> rtcp = Open();
  EXPECT_TRUE(capture.Logged("127.0.0.1 RTCP socket open"));
  Count(*rtcp, 42, 0, kStartMs, 0x5151);
  for (int pass = 0; pass < 3 && rtcp->lastReportTime == 0; ++pass) loopback::Pass(*rtcp);
  std::vector<uint8_t> report = CameraReceives();
  ASSERT_GE(report.size(), 36u);
  EXPECT_EQ(report[1], 201);
  EXPECT_EQ(U32(report, 8), 0x5151u);
  EXPECT_EQ(report[33], 202);
  EXPECT_FALSE(rtcp->sending);  // back to reading once the report went out
}

TEST_F(RtcpLoopbackTest, ByeOnlyAfterASenderReport) {
  std::unique_ptr<RTCPSocket> quiet = Open();
  quiet->Close();
  EXPECT_TRUE(capture.Logged("127.0.0.1 RTCP socket closed"));
  EXPECT_FALSE(capture.Logged("Sent RTCP BYE packet"));
  EXPECT_FALSE(loopback::WaitReadable(camera_, 50));

  std::unique_ptr<RTCPSocket> heard = Open();
  std::vector<uint8_t> sr = SenderReport(9, 1, 2, 3);
  uint64_t length = sr.size();
  ASSERT_TRUE(heard->ProcessReceived(sr.data(), length, kStartMs));
  heard->Close();
  EXPECT_TRUE(capture.Logged("127.0.0.1 Sent RTCP BYE packet"));
  std::vector<uint8_t> bye = CameraReceives();
  ASSERT_EQ(bye.size(), 8u);
  const std::vector<uint8_t> header = {0x81, 203, 0x00, 0x01};
  EXPECT_EQ(std::vector<uint8_t>(bye.begin(), bye.begin() + 4), header);
  EXPECT_EQ(U32(bye, 4), heard->ownSsrc);
}

TEST_F(RtcpLoopbackTest, NoByeWithoutABufferToWriteItIn) {
  RTCPSocket rtcp("127.0.0.1", loopback::FreeUdpPort(), false);
  rtcp.peerPort = loopback::LocalPort(camera_);
  rtcp.Open();
  ASSERT_TRUE(rtcp.IsOpen());
  std::vector<uint8_t> sr = SenderReport(9, 1, 2, 3);
  uint64_t length = sr.size();
  ASSERT_TRUE(rtcp.ProcessReceived(sr.data(), length, kStartMs));
  rtcp.Close();
  EXPECT_TRUE(capture.Logged("127.0.0.1 could not encode BYE packet"));
  EXPECT_FALSE(loopback::WaitReadable(camera_, 50));
}

TEST_F(RtcpLoopbackTest, EveryOpenResetsStatisticsAndDrawsANewSsrc) {
  std::unique_ptr<RTCPSocket> rtcp = Open();
  Count(*rtcp, 42, 0, kStartMs);
  uint32_t first = rtcp->ownSsrc;
  rtcp->Open();
  EXPECT_FALSE(rtcp->started);
  EXPECT_EQ(rtcp->received, 0u);
  EXPECT_NE(rtcp->ownSsrc, first);
}

}  // namespace
