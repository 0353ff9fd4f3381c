// Header handling, status lines and request text of the text-protocol
// messages, with RTSP as the protocol (RFC 2326).
#include <gtest/gtest.h>

#include <cstring>

#include "net/text_message.h"

namespace {

// Checks how RTSP text is taken apart and put together, using two small subclasses that supply
// what the base message classes leave to a protocol. TestResponse::Parse works on the bytes held
// so far: it finds the head's end, parses the head, then decides from Content-Length whether the
// body is there. A caller repeats it with a longer buffer until complete is set, so each parse has
// to replace what the one before left. In the other direction, headers are added to a TestRequest
// in the order they should appear and Serialize writes them out, or returns an empty string if the
// text would break the request's framing.
class TestRequest : public CBaseRequest {
 public:
  TestRequest(const std::string& method, const Url& url)
      : CBaseRequest(method, url, "RTSP", "1.0", "HalvornDVR") {}
  // ToString leaves out the user name and password; the DESCRIBE check below relies on that.
  std::string GetRequestUri() override { return url.ToString(); }
};

// The calling order the RTSP session follows: head end, head, Content-Length.
class TestResponse : public CBaseResponse {
 public:
  TestResponse() : CBaseResponse("RTSP") {}
  // False means the bytes can't be a valid response. True with complete still false means more
  // bytes are needed, so callers have to look at both.
  bool Parse(const uint8_t* buffer, uint64_t length) override {
    complete = false;
    if (buffer == nullptr || length == 0) return false;
    const uint8_t* end = FindHeaderEnd(buffer, length);
    if (end == nullptr) return true;
    // FindHeaderEnd points at the first CR of the closing CR LF CR LF, so 4 more bytes bring the
    // length past the empty line to the body.
    uint64_t headLength = static_cast<uint64_t>(end - buffer) + 4;
    if (!ParseHeaderBlock(std::string(reinterpret_cast<const char*>(buffer), headLength))) return false;
    uint64_t available = length - headLength;
    uint64_t contentLength = 0;
    if (HasHeader("Content-Length")) {
      std::string value = GetHeader("Content-Length");
      // The first character must be a digit because stoull throws on text without a number and
      // takes "-1" as a huge unsigned value.
      if (value.empty() || value[0] < '0' || value[0] > '9') return false;
      contentLength = std::stoull(value);
      // The body has not fully arrived; the head is parsed again on the next call. Bytes beyond
      // contentLength are left out of the body.
      if (contentLength > available) return true;
    } else {
      // Without a length, whatever has arrived counts as the body, even nothing, and the response
      // is complete at once.
      contentLength = available;
    }
    // Points into the caller's buffer without copying, so the buffer must stay alive and unchanged
    // for as long as the body is read.
    body = contentLength > 0 ? buffer + headLength : nullptr;
    bodyLength = contentLength;
    complete = true;
    return true;
  }
};

// The second space decides whether a line is whole: "RTSP/1.0 200 \r" passes with an empty reason,
// while "RTSP/1.0 200\r" fails. The protocol name must match in case as well, and a status number
// too large for int32_t is refused instead of wrapping.
TEST(TextMessage, StatusLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* protocol = "";
    const char* version = "";
    int32_t code = 0;
    const char* reason = "";
  } cases[] = {
      {"RTSP/1.0 200 OK\r", true, "RTSP", "1.0", 200, "OK"},
      {"RTSP/1.0 454 Session Not Found\r", true, "RTSP", "1.0", 454, "Session Not Found"},
      {"RTSP/1.0 200 \r", true, "RTSP", "1.0", 200, ""},
      {"RTSP/1.0 200x OK\r", true, "RTSP", "1.0", 200, "OK"},  // the number stops at the first non-digit
      {"RTSP/1.0 200 OK", true, "RTSP", "1.0", 200, "OK"},     // no CR: nothing of the reason is lost
      {"RTSP/1.0 200\r", false},                               // no space after the status text
      {"RTSP/1.0 200", false},
      {"HTTP/1.0 200 OK\r", false},
      {"rtsp/1.0 200 OK\r", false},
      {"RTSP/ 200 OK\r", false},
      {"RTSP 200 OK\r", false},
      {"RTSP/1.0  200 OK\r", false},  // empty status text
      {"RTSP/1.0 OK 200\r", false},
      {"RTSP/1.0 99999999999 OK\r", false},
      {"", false},
  };
  for (const Case& c : cases) {
    TestResponse response;
    EXPECT_EQ(response.ParseStatusLine(c.line), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(response.protocol, c.protocol) << c.line;
      EXPECT_EQ(response.version, c.version) << c.line;
      EXPECT_EQ(response.statusCode, c.code) << c.line;
      EXPECT_EQ(response.reasonPhrase, c.reason) << c.line;
    } else {
      // Each case has a fresh response, so these values show that a refused line leaves no
      // half-parsed fields behind.
      EXPECT_EQ(response.statusCode, 0) << c.line;
      EXPECT_EQ(response.protocol, "") << c.line;
    }
  }
}

TEST(TextMessage, HeadersAreTrimmedAndFoundIgnoringCase) {
  CBaseMessage message("RTSP", "1.0");
  message.AddHeader("  Content-Length\t", "  42 \r\n");
  message.AddHeader("Session", "first");
  message.AddHeader("session", "second");
  message.AddHeader("CSeq", 7);
  message.AddHeader("Negative", -3);
  message.AddHeader("Empty", "   ");
  // The stored name keeps its own case and loses only the blanks around it; case is ignored in the
  // lookup.
  EXPECT_EQ(message.headers[0], (std::pair<std::string, std::string>("Content-Length", "42")));
  EXPECT_EQ(message.GetHeader("content-length"), "42");
  // Headers with the same name are both kept, and a lookup returns the one added first.
  EXPECT_EQ(message.GetHeader("SESSION"), "first");
  EXPECT_EQ(message.GetHeader("CSeq"), "7");
  EXPECT_EQ(message.GetHeader("Negative"), "-3");
  EXPECT_EQ(message.GetHeader("Missing"), "");
  EXPECT_FALSE(message.HasHeader("Empty"));  // present but empty counts as absent
  EXPECT_EQ(message.headers.size(), 6u);
}

TEST(TextMessage, HeaderBlock) {
  TestResponse response;
  ASSERT_TRUE(response.ParseHeaderBlock(
      "RTSP/1.0 200 OK\r\n"
      "CSeq: 3\r\n"
      "Session:    abc  \r\n"
      "no colon here\r\n"
      "Transport:RTP/AVP;unicast\r\n"
      "Range: npt=0.000-: x\r\n"
      "\r\n"
      "After: the empty line\r\n"));
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.GetHeader("Session"), "abc");
  EXPECT_EQ(response.GetHeader("Transport"), "RTP/AVP;unicast");
  EXPECT_EQ(response.GetHeader("Range"), "npt=0.000-: x");
  EXPECT_FALSE(response.HasHeader("After"));
  EXPECT_EQ(response.headers.size(), 4u);  // the line without a colon is dropped

  // A block that just stops, without the empty line, is accepted here. Parse does not pass such a
  // block, because it waits for the head's end first.
  TestResponse noEnd;
  EXPECT_TRUE(noEnd.ParseHeaderBlock("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"));
  EXPECT_EQ(noEnd.GetHeader("CSeq"), "1");

  TestResponse badStatus;
  EXPECT_FALSE(badStatus.ParseHeaderBlock("RTSP/1.0 200\r\nCSeq: 1\r\n\r\n"));
  EXPECT_FALSE(badStatus.ParseHeaderBlock(""));
  EXPECT_FALSE(badStatus.ParseHeaderBlock("\r\n\r\n"));
}

// Found by the header fuzz target: with no space after its colon, a line
// whose value holds ": " was cut at that ": ", the name taking "X:a".
TEST(TextMessage, HeaderNameEndsAtItsFirstColon) {
  TestResponse response;
  ASSERT_TRUE(response.ParseHeaderBlock(
      "RTSP/1.0 200 OK\r\n"
      "X:a: b\r\n"
      "Date:\tTue, 14 Nov 2023 10:00:00 GMT\r\n"
      "\r\n"));
  // In "X:a: b" the first colon is at index 1, so the name is "X" and the rest, "a: b", is the
  // value. The colons in the time of day stay in the value for the same reason, and the tab after
  // "Date:" is trimmed.
  const CBaseMessage::HeaderList expected = {{"X", "a: b"}, {"Date", "Tue, 14 Nov 2023 10:00:00 GMT"}};
  EXPECT_EQ(response.headers, expected);
}

TEST(TextMessage, HeaderBlockLimits) {
  std::string many = "RTSP/1.0 200 OK\r\n";
  // Adds exactly kMaxHeaderLines headers; the status line and the empty line do not count towards
  // the limit, or the first check would fail.
  for (size_t i = 0; i < kMaxHeaderLines; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  TestResponse atLimit;
  EXPECT_TRUE(atLimit.ParseHeaderBlock(many + "\r\n"));
  TestResponse overLimit;
  EXPECT_FALSE(overLimit.ParseHeaderBlock(many + "X-last: v\r\n\r\n"));

  std::string longValue(kMaxHeaderLineLength, 'a');
  TestResponse longLine;
  EXPECT_FALSE(longLine.ParseHeaderBlock("RTSP/1.0 200 OK\r\nX: " + longValue + "\r\n\r\n"));
  TestResponse fits;
  // "X: " and the value make kMaxHeaderLineLength - 1 characters, and the CR brings the line
  // exactly to the limit. The refused line above is longer by 4. One such line fails the whole
  // block.
  EXPECT_TRUE(fits.ParseHeaderBlock("RTSP/1.0 200 OK\r\nX: " + longValue.substr(0, kMaxHeaderLineLength - 4) + "\r\n\r\n"));
}

TEST(TextMessage, FindHeaderEnd) {
  const char text[] = "RTSP/1.0 200 OK\r\n\r\nbody\r\n\r\n";
  const uint8_t* buffer = reinterpret_cast<const uint8_t*>(text);
  // "RTSP/1.0 200 OK" is 15 characters, so the terminator takes offsets 15 to 18 and needs 19
  // bytes to be seen. The body holds a second terminator, which must not be the one returned.
  EXPECT_EQ(CBaseResponse::FindHeaderEnd(buffer, strlen(text)), buffer + 15);
  EXPECT_EQ(CBaseResponse::FindHeaderEnd(buffer, 18), nullptr);  // one byte short
  EXPECT_EQ(CBaseResponse::FindHeaderEnd(buffer, 19), buffer + 15);
  EXPECT_EQ(CBaseResponse::FindHeaderEnd(buffer, 0), nullptr);
  EXPECT_EQ(CBaseResponse::FindHeaderEnd(nullptr, 10), nullptr);
  // Two bare LFs do not end a head. The array also finishes with CR LF CR, three of the four
  // bytes, so the search must respect the length.
  const uint8_t lfOnly[] = {'a', '\n', '\n', '\r', '\n', '\r'};
  EXPECT_EQ(CBaseResponse::FindHeaderEnd(lfOnly, sizeof(lfOnly)), nullptr);
}

TEST(TextMessage, ClearAndBody) {
  TestResponse response;
  EXPECT_EQ(response.statusCode, 0);
  EXPECT_EQ(response.body, nullptr);
  // GetBody has to cope with the null body of a response that has not been parsed.
  EXPECT_EQ(response.GetBody(), "");
  const char text[] = "RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nv=0\n";
  ASSERT_TRUE(response.Parse(reinterpret_cast<const uint8_t*>(text), strlen(text)));
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(response.GetBody(), "v=0\n");
  response.Clear();
  EXPECT_FALSE(response.complete);
  EXPECT_EQ(response.statusCode, 0);
  EXPECT_EQ(response.bodyLength, 0u);
  EXPECT_EQ(response.GetBody(), "");
}

// The reply of RFC 2326 section 14.1 (media on demand), DESCRIBE answer.
const char kDescribeReply[] =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 312\r\n"
    "Date: 23 Jan 1997 15:35:06 GMT\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 42\r\n"
    "\r\n"
    "v=0\r\n"
    "o=mhandley 2890844526 2890842807 IN\r\n";

// Compares the body as text because the two body pointers may refer to different buffers.
// Comparing the whole header list also catches duplicates and changes of order.
void ExpectSameMessage(const TestResponse& got, const TestResponse& want) {
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.protocol, want.protocol);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.statusCode, want.statusCode);
  EXPECT_EQ(got.reasonPhrase, want.reasonPhrase);
  EXPECT_EQ(got.headers, want.headers);
  EXPECT_EQ(got.GetBody(), want.GetBody());
}

TEST(TextMessage, SameResultAtEverySplitPoint) {
  const uint8_t* all = reinterpret_cast<const uint8_t*>(kDescribeReply);
  size_t n = strlen(kDescribeReply);
  TestResponse whole;
  ASSERT_TRUE(whole.Parse(all, n));
  ASSERT_TRUE(whole.complete);
  ASSERT_EQ(whole.GetBody(), "v=0\r\no=mhandley 2890844526 2890842807 IN\r\n");
  ASSERT_EQ(whole.headers.size(), 4u);
  // The session keeps one response object for an exchange and parses the
  // held bytes again each time more arrive: whatever a partial parse left in
  // it must not show in the next one.
  for (size_t k = 1; k < n; ++k) {
    SCOPED_TRACE(k);
    TestResponse same;
    ASSERT_TRUE(same.Parse(all, k));
    EXPECT_FALSE(same.complete);
    ASSERT_TRUE(same.Parse(all, n));
    ExpectSameMessage(same, whole);
  }
  // Byte by byte into one object, as a camera dripping its answer.
  TestResponse grown;
  // Here the head is parsed at each of the 43 lengths from 113 to 155 in the same object, and four
  // headers must still be the result.
  for (size_t k = 1; k <= n; ++k) {
    ASSERT_TRUE(grown.Parse(all, k)) << k;
    EXPECT_EQ(grown.complete, k == n) << k;
  }
  ExpectSameMessage(grown, whole);
}

TEST(TextMessage, SerializeWritesHeadersInOrder) {
  // Serialize writes just the headers that were added: the user agent given to the constructor
  // does not appear until the DESCRIBE request adds it explicitly.
  TestRequest options("OPTIONS", Url("rtsp://cam:554/"));
  options.AddHeader("CSeq", 1);
  EXPECT_EQ(options.Serialize(), "OPTIONS rtsp://cam:554/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");

  TestRequest describe("DESCRIBE", Url("rtsp://10.1.1.5:554/live", "admin", "secret"));
  describe.AddHeader("Accept", "application/sdp");
  describe.AddHeader("CSeq", 2);
  describe.AddHeader("User-Agent", describe.userAgent);
  // Authorization comes last in the text because it is added last. The 12 bytes of "admin:secret"
  // encode to 16 characters without padding.
  describe.AddBasicAuth(describe.url.user, describe.url.password);
  EXPECT_EQ(describe.Serialize(),
            "DESCRIBE rtsp://10.1.1.5:554/live RTSP/1.0\r\n"
            "Accept: application/sdp\r\n"
            "CSeq: 2\r\n"
            "User-Agent: HalvornDVR\r\n"
            "Authorization: Basic YWRtaW46c2VjcmV0\r\n"
            "\r\n");
}

TEST(TextMessage, BasicAuthOnlyWithUserAndPassword) {
  struct Case {
    const char* user;
    const char* password;
    const char* header;
  } cases[] = {
      {"admin", "", ""},
      {"", "secret", ""},
      {"", "", ""},
      {"u", "p", "Basic dTpw"},
      {"a:b", "c", "Basic YTpiOmM="},
  };
  for (const Case& c : cases) {
    TestRequest request("OPTIONS", Url("rtsp://cam/"));
    request.AddBasicAuth(c.user, c.password);
    // GetHeader returns an empty string for a missing header, so the empty expectations mean that
    // none was added. A colon in the user name is joined as it is: "a:b" and "c" encode "a:b:c".
    EXPECT_EQ(request.GetHeader("Authorization"), c.header) << c.user << ":" << c.password;
  }
  // Credentials whose encoding does not fit the text buffer are not sent.
  TestRequest huge("OPTIONS", Url("rtsp://cam/"));
  huge.AddBasicAuth(std::string(kMaxCredentialText, 'u'), "p");
  EXPECT_FALSE(huge.HasHeader("Authorization"));
  TestRequest largest("OPTIONS", Url("rtsp://cam/"));
  // 4096 / 4 * 3 - 2 is 3070 characters, and ":p" makes 3072 bytes, which is 1024 groups of three
  // and so 4096 encoded characters.
  largest.AddBasicAuth(std::string(kMaxCredentialText / 4 * 3 - 2, 'u'), "p");  // encodes to exactly 4096
  // The 6 is the length of "Basic ", which does not count towards the credential limit.
  EXPECT_EQ(largest.GetHeader("Authorization").size(), 6 + kMaxCredentialText);
}

TEST(TextMessage, SerializeRefusesTextThatWouldSplitTheRequest) {
  struct Case {
    const char* name;
    const char* uri;
    // A std::string, because a plain C string would end at the NUL in the third case; that value
    // is built with its length of 3.
    std::string headerValue;
  } cases[] = {
      {"CR LF in a header value", "rtsp://cam:554/", "abc\r\nCSeq: 99"},
      {"bare LF in a header value", "rtsp://cam:554/", "abc\nX: y"},
      {"NUL in a header value", "rtsp://cam:554/", std::string("a\0b", 3)},
      {"space in the target", "rtsp://cam:554/a b", "abc"},
      {"CR LF in the target", "rtsp://cam:554/a\r\nX: y", "abc"},
  };
  for (const Case& c : cases) {
    Url url;
    url.ParseText(c.uri);
    TestRequest request("PLAY", url);
    // AddHeader trims only the ends of a value, so a line break in the middle reaches Serialize,
    // which has to refuse it.
    request.AddHeader("Session", c.headerValue);
    // The empty string is the refusal signal, so a caller must check for it before sending.
    EXPECT_EQ(request.Serialize(), "") << c.name;
  }
}

}  // namespace
