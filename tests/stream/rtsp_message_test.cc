// RTSP requests and replies: method texts, the headers a request adds, and
// the reply parser's three outcomes (complete, more bytes, invalid) on every
// shape of head and body, at every split point of a recorded reply.
#include "stream/rtsp_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp_peer.h"
#include "support/host_capture.h"

namespace {

using namespace rtsp_test;

// Serializes requests of several kinds and compares the whole text, then feeds hand-written and
// recorded bytes to the reply parser. Parse gives its three outcomes through two values: false for
// invalid input, otherwise true with the complete flag telling a whole reply from one that needs
// more bytes. Each Parse call here gets a new CRTSPResponse, so no result leans on an earlier one.
// The byte counts matter as much as the fields, because MessageLength marks where the next data in
// the buffer begins.
TEST(RtspRequestTest, MethodLineAndHeadersByKind) {
  struct Case {
    RTSPRequestKind kind;
    const char* firstLine;
  } cases[] = {
      {RTSPRequestKind::Options, "OPTIONS rtsp://cam:554/live RTSP/1.0"},
      {RTSPRequestKind::Describe, "DESCRIBE rtsp://cam:554/live RTSP/1.0"},
      {RTSPRequestKind::Setup, "SETUP rtsp://cam:554/live RTSP/1.0"},
      {RTSPRequestKind::Play, "PLAY rtsp://cam:554/live RTSP/1.0"},
      {RTSPRequestKind::Teardown, "TEARDOWN rtsp://cam:554/live RTSP/1.0"},
      {RTSPRequestKind::None, ""},
  };
  for (const Case& c : cases) {
    CRTSPRequest request(c.kind, Url("rtsp://cam:554/live", "u", "p"), 42, "HalvornDVR");
    request.AddHeader("Session", "abc");
    const std::string text = request.Serialize();
    if (c.firstLine[0] == '\0') {
      EXPECT_EQ(text, "");
      continue;
    }
    // Added headers come before the CSeq, User-Agent and Authorization lines. The credentials are
    // the Base64 form of user, colon and password: the three bytes of u:p become the four
    // characters dTpw.
    EXPECT_EQ(text, std::string(c.firstLine) +
                        "\r\nSession: abc\r\nCSeq: 42\r\nUser-Agent: HalvornDVR\r\nAuthorization: Basic dTpw\r\n\r\n");
  }
}

TEST(RtspRequestTest, ATargetThatWouldSplitTheRequestGivesNone) {
  // A space would end the URL early in the request line, and a CR LF would start a header line of
  // its own.
  for (const char* target : {"rtsp://cam:554/a b", "rtsp://cam:554/a\r\nX: y"}) {
    CRTSPRequest request(RTSPRequestKind::Setup, Url(target), 1, "HalvornDVR");
    EXPECT_EQ(request.Serialize(), "") << target;
  }
  CRTSPRequest request(RTSPRequestKind::Setup, Url("rtsp://cam:554/live"), 1, "HalvornDVR");
  // A lone CR inside a header value is enough to refuse the whole request, not only that header.
  request.AddHeader("Session", std::string("abc\rdef"));
  EXPECT_EQ(request.Serialize(), "");
}

TEST(RtspResponseTest, ParseOutcomes) {
  const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n";
  // bytes = message + what follows it in the buffer.
  struct Case {
    const char* name;
    std::string message;
    std::string after;
    bool result;
    bool complete;
    uint64_t bodyLength;
  } cases[] = {
      {"empty", "", "", false, false, 0},
      {"head not ended", head, "", true, false, 0},
      {"no length, nothing after", head + "\r\n", "", true, true, 0},
      {"no length: the rest is body", head + "\r\n", "abc", true, true, 3},
      {"length 0 and more bytes", head + "Content-Length: 0\r\n\r\n", "$\x01", true, true, 0},
      {"length met", head + "Content-Length: 3\r\n\r\nabc", "def", true, true, 3},
      {"length not met", head + "Content-Length: 10\r\n\r\nabc", "", true, false, 0},
      {"length with spaces", head + "Content-Length:   4  \r\n\r\nabcd", "", true, true, 4},
      {"length not a number", head + "Content-Length: x\r\n\r\n", "", false, false, 0},
      {"length past the limit", head + "Content-Length: 99999999999\r\n\r\n", "", false, false, 0},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", "", false, false, 0},
      {"another protocol", "HTTP/1.0 200 OK\r\n\r\n", "", false, false, 0},
      {"no reason phrase", "RTSP/1.0 200\r\n\r\n", "", false, false, 0},
      {"status not a number", "RTSP/1.0 abc OK\r\n\r\n", "", false, false, 0},
      {"head past the limit", head + std::string(kMaxRTSPHeadLength, 'x'), "", false, false, 0},
  };
  HostCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRTSPResponse reply;
    const std::string bytes = c.message + c.after;
    const bool result = reply.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(result, c.result);
    if (!result) continue;
    EXPECT_EQ(reply.complete, c.complete);
    // Stays 0 until the body is whole: with a Content-Length of 10 and three bytes present, 0 is
    // expected, not 3.
    EXPECT_EQ(reply.bodyLength, c.bodyLength);
    if (c.complete) {
      // A body without Content-Length is not counted: the head with its empty line is 28 bytes,
      // and with abc behind it MessageLength stays 28 while bodyLength is 3. With Content-Length:
      // 3 the body does count, giving 50, and def is left over.
      EXPECT_EQ(reply.MessageLength(), c.message.size());
      EXPECT_EQ(reply.statusCode, 200);
      EXPECT_EQ(reply.reasonPhrase, "OK");
      EXPECT_EQ(reply.GetHeader("cseq"), "2");
    }
  }
  // Counted over the whole table, so the chunked case alone may log this line.
  EXPECT_EQ(capture.CountLogged("Received RTSP response indicating chunked encoding"), 1u);
}

// GStreamer's DESCRIBE reply cut at every point: more bytes needed until the
// last body byte is there, then complete, with the body in place.
TEST(RtspResponseTest, RecordedReplyAtEverySplitPoint) {
  std::vector<ExchangeRecord> records;
  ASSERT_TRUE(LoadExchange("rtsp_gst_tcp.exchange", &records));
  std::string describe;
  // The loop has no break, so the last matching reply in the recording is the one used.
  for (const ExchangeRecord& r : records) {
    if (r.direction == 1 && r.bytes.find("Content-Type: application/sdp") != std::string::npos) describe = r.bytes;
  }
  ASSERT_FALSE(describe.empty());
  const size_t bodyStart = describe.find("\r\n\r\n") + 4;
  // Starts at 1 because an empty buffer is invalid input, not an incomplete reply.
  for (size_t n = 1; n <= describe.size(); ++n) {
    CRTSPResponse reply;
    ASSERT_TRUE(reply.Parse(reinterpret_cast<const uint8_t*>(describe.data()), n)) << n;
    ASSERT_EQ(reply.complete, n == describe.size()) << n;
  }
  CRTSPResponse reply;
  ASSERT_TRUE(reply.Parse(reinterpret_cast<const uint8_t*>(describe.data()), describe.size()));
  EXPECT_EQ(reply.GetHeader("Content-Type"), "application/sdp");
  EXPECT_EQ(reply.GetBody(), describe.substr(bodyStart));
  EXPECT_EQ(reply.GetBody().substr(0, 5), "v=0\r\n");
  EXPECT_EQ(reply.MessageLength(), describe.size());
}

}  // namespace
