// Exact request bytes and response outcomes of the HTTP configuration codec.
#include <gtest/gtest.h>

#include <cstring>

#include "net/http_codec.h"

namespace {

Url ParamUrl(uint16_t port, const std::string& user, const std::string& password) {
  Url url("http", "10.1.2.3", port, "/cgi-bin/x", user, password);
  url.AddParam("a", 1);
  return url;
}

// The path is a field of the jar beside the name and value pairs, not one of them. It is written
// after the pair with a capital P, so this jar goes out as "SID=abc; Path=/".
CookieJar SessionCookie() {
  CookieJar jar;
  jar.Set("SID", "abc");
  jar.path = "/";
  return jar;
}

// Compares whole request texts, so the order of the header lines, each CR LF and the blank line
// before the body are all part of what is checked. Moving a header in the codec breaks these rows
// even where a server would not care.
TEST(HttpCodec, RequestTexts) {
  struct Case {
    const char* name;
    Url url;
    uint32_t method;
    uint32_t version;
    CookieJar cookies;
    // An empty string here means that RequestText must refuse the request, as it does for a method
    // or version it does not know.
    const char* text;
  };
  Url post = ParamUrl(8080, "", "");
  // A parameter with an empty value is written as its key alone, without an equals sign. The POST
  // body is therefore "a=1&b", and its 5 bytes are the Content-Length in the expected texts.
  post.AddParam("b", "");
  // Copied once both parameters are in, so the rows for post and postAuth share one body and
  // differ in the credentials.
  Url postAuth = post;
  postAuth.SetCredentials("admin", "secret");
  // Without parameters the request line carries no "?", and a POST sends neither Content-Length
  // nor Content-Type.
  Url bare("http", "cam", 80, "/cgi-bin/x", "", "");
  Url emptyPath("http://cam?x=1");
  // The rows with one half of the credentials show that an Authorization line needs both a user
  // and a password. A jar with a cookie adds two lines, Cache-Control and Cookie, while an empty
  // jar adds neither. HTTP/1.1 adds "Connection: close", which ends the exchange after one
  // response as HTTP/1.0 does by default.
  const Case cases[] = {
      {"GET 1.0", ParamUrl(8080, "", ""), kHttpGet, kHttp10, {},
       "GET /cgi-bin/x?a=1 HTTP/1.0\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\n\r\n"},
      {"user without password", ParamUrl(8080, "admin", ""), kHttpGet, kHttp10, {},
       "GET /cgi-bin/x?a=1 HTTP/1.0\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\n\r\n"},
      {"password without user", ParamUrl(8080, "", "secret"), kHttpGet, kHttp10, {},
       "GET /cgi-bin/x?a=1 HTTP/1.0\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\n\r\n"},
      {"credentials", ParamUrl(80, "admin", "secret"), kHttpGet, kHttp10, {},
       "GET /cgi-bin/x?a=1 HTTP/1.0\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\n"
       "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
      {"cookies before authorization", ParamUrl(80, "admin", "secret"), kHttpGet, kHttp10, SessionCookie(),
       "GET /cgi-bin/x?a=1 HTTP/1.0\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\n"
       "Cache-Control: no-cache\r\nCookie: SID=abc; Path=/\r\n"
       "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
      {"GET 1.1", bare, kHttpGet, kHttp11, {},
       "GET /cgi-bin/x HTTP/1.1\r\nHost: cam\r\nUser-Agent: HalvornDVR\r\nConnection: close\r\n\r\n"},
      {"POST", post, kHttpPost, kHttp10, {},
       "POST /cgi-bin/x HTTP/1.0\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\nContent-Length: 5\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1&b"},
      {"POST 1.1 with everything", postAuth, kHttpPost, kHttp11, SessionCookie(),
       "POST /cgi-bin/x HTTP/1.1\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\nContent-Length: 5\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nCache-Control: no-cache\r\n"
       "Cookie: SID=abc; Path=/\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\na=1&b"},
      {"POST without parameters", bare, kHttpPost, kHttp10, {},
       "POST /cgi-bin/x HTTP/1.0\r\nHost: cam\r\nUser-Agent: HalvornDVR\r\n\r\n"},
      // RFC 7230 section 5.3.1: an empty path goes out as "/".
      {"empty path", emptyPath, kHttpGet, kHttp10, {},
       "GET /?x=1 HTTP/1.0\r\nHost: cam\r\nUser-Agent: HalvornDVR\r\n\r\n"},
      {"unknown method", bare, 2, kHttp10, {}, ""},
      {"unknown version", bare, kHttpGet, 2, {}, ""},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.method = c.method;
    request.version = c.version;
    request.cookies = c.cookies;
    EXPECT_EQ(RequestText(request), c.text) << c.name;
  }
}

// A GET puts its parameters into the request line, where a space, a line break or a control byte
// would end the target or start a new line. RequestText answers such input with an empty text
// instead of sending a changed request. Each row spoils one place and leaves the others plain, so
// a failure points to one check.
TEST(HttpCodec, RequestTextRefusesInjectedLines) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    const char* host;
    const char* cookie;
  } cases[] = {
      {"CR LF in a value", "ip_add", "1.2.3.4\r\nX-Evil: 1", "cam", "abc"},
      {"space in a value", "ip_add", "1.2.3.4 HTTP/1.0", "cam", "abc"},
      {"control byte in a key", "ip\x01", "1", "cam", "abc"},
      {"LF in the host", "a", "1", "cam\nX: y", "abc"},
      {"CR in a cookie", "a", "1", "cam", "abc\rX: y"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = Url("http", c.host, 80, "/cgi-bin/x", "", "");
    request.url.AddParam(c.key, c.value);
    // The cookie goes in through Set like any other, so the refusal has to come from RequestText
    // when it builds the head.
    request.cookies.Set("SID", c.cookie);
    EXPECT_EQ(RequestText(request), "") << c.name;
    request.method = kHttpPost;  // a body is framed by its length, only the head matters
    // Host and cookie stand in the head under either method, so the two rows that spoil them are
    // left out of this check. The condition looks for exactly the bytes those rows use, LF in the
    // host and CR in the cookie; a new row with another bad byte there needs the condition
    // widened.
    if (strchr(c.host, '\n') == nullptr && strchr(c.cookie, '\r') == nullptr) {
      EXPECT_NE(RequestText(request), "") << c.name;
    }
  }
}

// Walks through the outcomes of WriteRequest: no URL, no text to send, one byte too few, an exact
// fit, and a request with cookies.
TEST(HttpCodec, WriteRequest) {
  Url url = ParamUrl(8080, "", "");
  const std::string text = "GET /cgi-bin/x?a=1 HTTP/1.0\r\nHost: 10.1.2.3\r\nUser-Agent: HalvornDVR\r\n\r\n";
  uint8_t buffer[256];
  // The request below is 71 bytes long, so a length of 71 after the successful call can only have
  // been written by that call.
  uint64_t length = 99;

  HttpResult none = WriteRequest(nullptr, kHttpGet, CookieJar(), kHttp10, buffer, sizeof(buffer), &length);
  EXPECT_EQ(none.code, kHttpNothingToSend);
  EXPECT_EQ(none.message, "no messages to send");

  // Method 7 makes RequestText return an empty text, and WriteRequest reports that as an error of
  // its own, not as a request of zero bytes.
  HttpResult empty = WriteRequest(&url, 7, CookieJar(), kHttp10, buffer, sizeof(buffer), &length);
  EXPECT_EQ(empty.code, kHttpEmptyRequest);
  EXPECT_EQ(empty.message, "empty request string to send");

  // The buffer is declared as 70 bytes for a request of 71. The message gives the length that was
  // needed, not the room there was.
  HttpResult tooLong = WriteRequest(&url, kHttpGet, CookieJar(), kHttp10, buffer, text.size() - 1, &length);
  EXPECT_EQ(tooLong.code, kHttpRequestTooLong);
  EXPECT_EQ(tooLong.message, "request too long; request_length: " + std::to_string(text.size()) + " bytes");

  // The filler shows how far the call writes: after 71 bytes of request, buffer[71] must still be
  // '#'.
  memset(buffer, '#', sizeof(buffer));
  // A buffer of just the request's size is enough, since no room is needed for a terminator.
  HttpResult exact = WriteRequest(&url, kHttpGet, CookieJar(), kHttp10, buffer, text.size(), &length);
  EXPECT_EQ(exact.code, kHttpOk);
  EXPECT_EQ(exact.message, "");
  // This has to stop the test when it fails, because the next lines use length to read from the
  // buffer and to index it.
  ASSERT_EQ(length, text.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), text);
  EXPECT_EQ(buffer[length], '#');  // no terminating zero

  HttpResult withCookies = WriteRequest(&url, kHttpGet, SessionCookie(), kHttp11, buffer, sizeof(buffer), &length);
  EXPECT_EQ(withCookies.code, kHttpOk);
  EXPECT_NE(std::string(reinterpret_cast<char*>(buffer), length).find("\r\nCookie: SID=abc; Path=/\r\n"),
            std::string::npos);

  EXPECT_EQ(NotHttpResult("https").code, kHttpNotHttp);
  EXPECT_EQ(NotHttpResult("https").message, "Request is not HTTP: https");
}

// Responses recorded from Python 3.11 http.server (SimpleHTTPRequestHandler)
// on loopback, answering the plug-in's GET.
const char kPythonOk[] =
    "HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6 Python/3.11.7\r\nDate: Tue, 22 Dec 2026 16:59:46 GMT\r\n"
    "Content-type: text/plain\r\nContent-Length: 14\r\nLast-Modified: Tue, 22 Dec 2026 16:59:45 GMT\r\n\r\n"
    "model : X100\r\n";
// The reason phrase holds spaces, so the parser has to take all the rest of the status line for
// the message to read "404 File not found".
const char kPythonNotFound[] =
    "HTTP/1.0 404 File not found\r\nServer: SimpleHTTP/0.6 Python/3.11.7\r\nDate: Tue, 22 Dec 2026 16:59:46 GMT\r\n"
    "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: 335\r\n\r\n"
    "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
    "        <title>Error response</title>\n    </head>\n    <body>\n        <h1>Error response</h1>\n"
    "        <p>Error code: 404</p>\n        <p>Message: File not found.</p>\n"
    "        <p>Error code explanation: 404 - Nothing matches the given URI.</p>\n    </body>\n</html>\n";
// The camera's form: HTTP/1.0 without Content-Length, the body ends at close.
const char kStatusUntilClose[] =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: SID=abc; Path=/; HttpOnly\r\n\r\n"
    "[image_q_param]\r\nalc_level : 5\r\ncolor_gain : -3\r\n";

// The path and query as error messages quote them. It must match what StatusUrl builds from its
// path and its one parameter.
const char kPath[] = "/cgi-bin/adm/param_set.cgi?API_MODE=get_status";

// The host, user and password given here do not turn up in the expected messages, which name the
// request by path and query alone.
Url StatusUrl() {
  Url url("http", "10.1.2.3", 80, "/cgi-bin/adm/param_set.cgi", "admin", "secret");
  url.AddParam("API_MODE", "get_status");
  return url;
}

struct Outcome {
  int32_t code;
  std::string message;
  int32_t status;
  std::string body;
};

// The bytes are everything received so far, not just the last read; lastRead tells how many of
// them that read brought, with 0 for a close. Pass keep to let one response object follow several
// reads. Without it each call starts from a new response.
Outcome Evaluate(const std::string& bytes, int64_t lastRead, HttpResponse* keep = nullptr) {
  Url url = StatusUrl();
  HttpResponse local;
  HttpResponse& response = keep != nullptr ? *keep : local;
  HttpResult result =
      EvaluateResponse(&url, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), lastRead, response);
  // The body is turned into a string here because the response merely points into the caller's
  // bytes, and the local response ends with this call.
  return {result.code, result.message, response.statusCode, response.GetBody()};
}

// Shows how the verdict is reached. A head that is not finished, or a body still short, is
// incomplete while the connection is open. After a close the status is judged before the missing
// body: 3 bytes of an announced 5 are an invalid response with status 200, but a bad status with
// 500. A close inside the head leaves status 0 and an empty reason, hence the odd "status 0 ,
// expected" text.
TEST(HttpCodec, ResponseOutcomes) {
  const std::string invalid = std::string("Invalid HTTP response received; Path: ") + kPath;
  const std::string incomplete = std::string("response incomplete; Path: ") + kPath;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t lastRead;  // 0: the camera has closed the connection
    // With a Content-Length the body stays empty until all of it has arrived, so "abc" of an
    // announced 5 bytes is expected as "". Without a length, what has arrived so far is shown.
    Outcome expected;
  } cases[] = {
      {"recorded 200", kPythonOk, 40, {kHttpOk, "", 200, "model : X100\r\n"}},
      {"recorded 404", kPythonNotFound, 40,
       {kHttpBadStatus, "Received HTTP status 404 File not found, expected 200 OK.", 404,
        std::string(kPythonNotFound).substr(std::string(kPythonNotFound).find("<!DOCTYPE"))}},
      {"401 at once", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 10,
       {kHttpBadStatus, "Received HTTP status 401 Unauthorized, expected 200 OK.", 401, ""}},
      {"Content-Length short, open", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabc", 3,
       {kHttpIncomplete, incomplete, 200, ""}},
      // Closed before the announced body was all there: cut off, not a
      // success with an empty body.
      {"Content-Length short, closed", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabc", 0,
       {kHttpInvalidResponse, invalid, 200, ""}},
      {"Content-Length short, closed, 500", "HTTP/1.0 500 Oops\r\nContent-Length: 5\r\n\r\nabc", 0,
       {kHttpBadStatus, "Received HTTP status 500 Oops, expected 200 OK.", 500, ""}},
      {"Content-Length with extra bytes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabc", 9,
       {kHttpOk, "", 200, "ab"}},
      {"Content-Length 0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 9, {kHttpOk, "", 200, ""}},
      {"Content-Length without space", "HTTP/1.0 200 OK\r\nContent-Length:3\r\n\r\nabc", 9, {kHttpOk, "", 200, "abc"}},
      // Everything after the head is the body so far.
      {"no length, open", kStatusUntilClose, 20,
       {kHttpIncomplete, incomplete, 200, "[image_q_param]\r\nalc_level : 5\r\ncolor_gain : -3\r\n"}},
      {"no length, closed", kStatusUntilClose, 0,
       {kHttpOk, "", 200, "[image_q_param]\r\nalc_level : 5\r\ncolor_gain : -3\r\n"}},
      {"no length, no body, closed", "HTTP/1.0 200 OK\r\n\r\n", 0, {kHttpOk, "", 200, ""}},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 30,
       {kHttpInvalidResponse, invalid, 200, ""}},
      // RFC 7230 section 3.3.1: coding names ignore case and come as a list;
      // section 3.3.3: Transfer-Encoding overrides Content-Length.
      {"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", 30, {kHttpInvalidResponse, invalid, 200, ""}},
      {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 30,
       {kHttpInvalidResponse, invalid, 200, ""}},
      {"chunked with length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", 30,
       {kHttpInvalidResponse, invalid, 200, ""}},
      {"close before the head ends", "HTTP/1.0 200 OK\r\nContent-", 0,
       {kHttpBadStatus, "Received HTTP status 0 , expected 200 OK.", 0, ""}},
      {"head not ended, open", "HTTP/1.0 200 OK\r\nContent-", 10, {kHttpIncomplete, incomplete, 0, ""}},
      {"status without reason", "HTTP/1.0 200\r\n\r\n", 10, {kHttpInvalidResponse, invalid, 0, ""}},
      {"not HTTP", "RTSP/1.0 200 OK\r\n\r\n", 10, {kHttpInvalidResponse, invalid, 0, ""}},
      {"Content-Length not a number", "HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\n", 10,
       {kHttpInvalidResponse, invalid, 200, ""}},
      {"Content-Length negative", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", 10,
       {kHttpInvalidResponse, invalid, 200, ""}},
      // RFC 7230 section 3.3.2: Content-Length = 1*DIGIT.
      {"Content-Length with a sign", "HTTP/1.0 200 OK\r\nContent-Length: +3\r\n\r\nabc", 10,
       {kHttpInvalidResponse, invalid, 200, ""}},
      {"Content-Length overflow", "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 10,
       {kHttpInvalidResponse, invalid, 200, ""}},
      {"Content-Length over the limit",
       "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(kMaxContentLength + 1) + "\r\n\r\n", 10,
       {kHttpInvalidResponse, invalid, 200, ""}},
      {"line without colon", "HTTP/1.0 200 OK\r\ngarbage\r\nContent-Length: 1\r\n\r\nx", 10, {kHttpOk, "", 200, "x"}},
  };
  for (const Case& c : cases) {
    // No response is handed over, so no row can inherit a parsed head from the row before it.
    Outcome got = Evaluate(c.bytes, c.lastRead);
    EXPECT_EQ(got.code, c.expected.code) << c.name;
    EXPECT_EQ(got.message, c.expected.message) << c.name;
    EXPECT_EQ(got.status, c.expected.status) << c.name;
    EXPECT_EQ(got.body, c.expected.body) << c.name;
  }
}

// The two layers refuse differently: EvaluateResponse reports a missing request by a code and a
// message, while ParseResponse returns false for a null buffer and for a length of 0.
TEST(HttpCodec, NothingToParseWithoutARequest) {
  HttpResponse response;
  const char bytes[] = "HTTP/1.0 200 OK\r\n\r\n";
  HttpResult result = EvaluateResponse(nullptr, reinterpret_cast<const uint8_t*>(bytes), strlen(bytes), 5, response);
  EXPECT_EQ(result.code, kHttpNothingToParse);
  EXPECT_EQ(result.message, "no messages to parse");
  EXPECT_FALSE(ParseResponse(response, nullptr, 10));
  EXPECT_FALSE(ParseResponse(response, reinterpret_cast<const uint8_t*>(bytes), 0));
}

// Parsing copies no body: the response holds a pointer into the bytes it was given, so that buffer
// must stay alive and unmoved for as long as the body is read.
TEST(HttpCodec, BodyStaysInTheReceiveBuffer) {
  const std::string bytes = kPythonOk;
  HttpResponse response;
  ASSERT_TRUE(ParseResponse(response, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(response.complete);
  // The recorded body, "model : X100" with its CR LF, is 14 bytes and ends the response, so it
  // starts 14 bytes before the end.
  EXPECT_EQ(response.body, reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 14);
  EXPECT_EQ(response.bodyLength, 14u);
  EXPECT_EQ(response.protocol, "HTTP");
  EXPECT_EQ(response.version, "1.0");
  EXPECT_EQ(response.reasonPhrase, "OK");
  // Asked for in lower case although the server sent "Content-type": header names are looked up
  // without regard to case.
  EXPECT_EQ(response.GetHeader("content-type"), "text/plain");

  // Without a head end nothing changes but complete.
  HttpResponse partial;
  // The status line takes 17 bytes, so 30 bytes end inside the Server line. The status is still 0,
  // because the head is parsed as a whole once its end is there. The return value is true, since
  // unfinished is not the same as refused.
  ASSERT_TRUE(ParseResponse(partial, reinterpret_cast<const uint8_t*>(bytes.data()), 30));
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.statusCode, 0);
  EXPECT_TRUE(partial.headers.empty());
}

// Only pieces with a name, a single equals sign and a value become cookies in these rows; "a=b=c",
// "lonely", "=x" and "y=" leave nothing. The spelling of the path attribute counts: "Path=/" fills
// the jar's path, while "path=/x" is stored as a cookie of that name.
TEST(HttpCodec, SetCookie) {
  struct Case {
    const char* name;
    const char* headers;
    std::map<std::string, std::string> cookies;
    const char* path;
  } cases[] = {
      {"path and flag", "Set-Cookie: SID=abc; Path=/; HttpOnly\r\n", {{"SID", "abc"}}, "/"},
      // Attributes that look like pairs become cookies.
      {"expires", "Set-Cookie: SID=abc; expires=Wed, 09 Jun 2021 10:18:14 GMT; path=/x\r\n",
       {{"SID", "abc"}, {"expires", "Wed, 09 Jun 2021 10:18:14 GMT"}, {"path", "/x"}}, ""},
      {"only the first header", "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n", {{"a", "1"}}, ""},
      {"lower-case name", "set-cookie: a=1\r\n", {{"a", "1"}}, ""},
      {"no pair", "Set-Cookie: a=b=c; lonely; =x; y=\r\n", {}, ""},
      {"repeated name keeps the first", "Set-Cookie: a=1; a=2\r\n", {{"a", "1"}}, ""},
      {"none", "Server: cam\r\n", {}, ""},
  };
  for (const Case& c : cases) {
    // The row's headers are put in as they stand, so each must bring its own CR LF. The
    // Content-Length of 0 completes the response without a body.
    std::string bytes = std::string("HTTP/1.0 200 OK\r\n") + c.headers + "Content-Length: 0\r\n\r\n";
    HttpResponse response;
    ASSERT_TRUE(ParseResponse(response, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) << c.name;
    EXPECT_EQ(response.cookies.cookies, c.cookies) << c.name;
    EXPECT_EQ(response.cookies.path, c.path) << c.name;
  }
}

// In both cases nothing but the limit is wrong. Without it the first response would count as
// kHttpOk, and the second, having no length on an open connection, as kHttpIncomplete.
TEST(HttpCodec, HeadLimits) {
  std::string many = "HTTP/1.0 200 OK\r\n";
  // The loop includes its upper bound, so it writes kMaxHeaderLines + 1 lines before
  // Content-Length adds another.
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  many += "Content-Length: 0\r\n\r\n";
  EXPECT_EQ(Evaluate(many, 10).code, kHttpInvalidResponse);
  // The value alone is as long as a whole line may be, and "X: " puts the line three bytes over.
  std::string longLine = "HTTP/1.0 200 OK\r\nX: " + std::string(kMaxHeaderLineLength, 'a') + "\r\n\r\n";
  EXPECT_EQ(Evaluate(longLine, 10).code, kHttpInvalidResponse);
}

// Reads arrive in pieces; the result must not depend on where a read ends.
// Each recorded response is delivered in two reads at every split point, then
// the camera closes the connection; one response object follows all the
// reads, as the connection keeps it.
Outcome Deliver(const std::string& bytes, size_t split) {
  HttpResponse response;
  std::string held = bytes.substr(0, split);
  Outcome first = Evaluate(held, static_cast<int64_t>(split), &response);
  // A final verdict before all bytes are in ends the exchange, as for the chunked response, which
  // is refused as soon as its head is complete.
  if (first.code != kHttpIncomplete) return first;
  if (split < bytes.size()) {
    // The assignment may move the string's storage. A body pointer left from the first read would
    // then be stale, so the second call must point the response into the buffer it is given now.
    held = bytes;
    Outcome second = Evaluate(held, static_cast<int64_t>(bytes.size() - split), &response);
    if (second.code != kHttpIncomplete) return second;
  }
  // The close brings no new bytes, just a lastRead of 0. A response without Content-Length gets
  // its success here.
  return Evaluate(held, 0, &response);
}

TEST(HttpCodec, SameOutcomeAtEverySplitPoint) {
  const std::string recorded[] = {
      kPythonOk,
      kPythonNotFound,
      kStatusUntilClose,
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 12\r\n\r\nUnauthorized",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const std::string& bytes : recorded) {
    Outcome whole = Deliver(bytes, bytes.size());
    // Starts at 1 because a split at 0 would pass a lastRead of 0, which means a close. Error
    // answers show that the verdict waits for the body: a 404 judged as soon as its head was
    // complete would return a different body than the whole delivery does.
    for (size_t split = 1; split < bytes.size(); ++split) {
      Outcome got = Deliver(bytes, split);
      ASSERT_EQ(got.code, whole.code) << bytes.substr(0, 20) << " split " << split;
      ASSERT_EQ(got.message, whole.message) << split;
      ASSERT_EQ(got.status, whole.status) << split;
      ASSERT_EQ(got.body, whole.body) << split;
    }
  }
  // Equal outcomes could also be equal failures, so these two lines pin down that the good
  // responses succeed.
  EXPECT_EQ(Deliver(kPythonOk, 1).code, kHttpOk);
  EXPECT_EQ(Deliver(kStatusUntilClose, 1).code, kHttpOk);
}

// The body is compared as a pointer, not by content, so both responses must have been parsed from
// the same buffer.
void ExpectSameParse(const HttpResponse& got, const HttpResponse& want) {
  EXPECT_EQ(got.complete, want.complete);
  EXPECT_EQ(got.protocol, want.protocol);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.statusCode, want.statusCode);
  EXPECT_EQ(got.reasonPhrase, want.reasonPhrase);
  EXPECT_EQ(got.headers, want.headers);
  EXPECT_EQ(got.cookies.cookies, want.cookies.cookies);
  EXPECT_EQ(got.cookies.path, want.cookies.path);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.bodyLength, want.bodyLength);
}

// The response keeps how far it searched for the head end and the parsed head
// between reads. Whatever a partial read left in it, the next read must come
// to what one read of the same bytes gives: the head end split anywhere
// inside its CR LF CR LF, the body arriving after the head was parsed, the
// Set-Cookie and the headers taken once.
TEST(HttpCodec, IncrementalParseMatchesAWholeParseAtEverySplitPoint) {
  const std::string recorded[] = {
      kPythonOk,
      kPythonNotFound,
      kStatusUntilClose,
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n\r\n",  // the body itself is CR LF
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.0 200\r\n\r\n",
  };
  for (const std::string& text : recorded) {
    SCOPED_TRACE(text.substr(0, 24));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const uint64_t n = text.size();
    HttpResponse whole;
    // The last text has a status line without a reason and is refused, so the expected result may
    // also be false.
    const bool wholeOk = ParseResponse(whole, bytes, n);
    for (uint64_t k = 1; k < n; ++k) {
      SCOPED_TRACE(k);
      HttpResponse fresh;
      const bool freshOk = ParseResponse(fresh, bytes, k);
      HttpResponse same;
      // Brings a second object to the same state as fresh, so that it can go on from a partial
      // read while fresh stays as the reference.
      ASSERT_EQ(ParseResponse(same, bytes, k), freshOk);
      if (freshOk) ExpectSameParse(same, fresh);
      // Called even when the first k bytes were refused: a refusal must not turn into a success
      // when more bytes follow.
      ASSERT_EQ(ParseResponse(same, bytes, n), wholeOk);
      if (wholeOk) ExpectSameParse(same, whole);
    }
    HttpResponse grown;
    bool ok = true;
    // Feeds the response one byte more per call. Results on the way are overwritten, and the one
    // for the full text is compared.
    for (uint64_t k = 1; k <= n; ++k) ok = ParseResponse(grown, bytes, k);
    ASSERT_EQ(ok, wholeOk);
    if (wholeOk) ExpectSameParse(grown, whole);
  }
}

TEST(HttpCodec, ResponseObjectTakesTheNextResponseAfterRestart) {
  const std::string first = kStatusUntilClose;
  const std::string second = "HTTP/1.0 404 Not Found\r\nContent-Length: 1\r\n\r\nx";
  HttpResponse response;
  ASSERT_TRUE(ParseResponse(response, reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  // Makes sure there is a cookie for Restart to drop; the second response sets none, so a leftover
  // would show in the comparison.
  ASSERT_EQ(response.cookies.cookies.size(), 1u);
  response.Restart();
  ASSERT_TRUE(ParseResponse(response, reinterpret_cast<const uint8_t*>(second.data()), second.size()));
  HttpResponse fresh;
  ASSERT_TRUE(ParseResponse(fresh, reinterpret_cast<const uint8_t*>(second.data()), second.size()));
  ExpectSameParse(response, fresh);
  // Fewer bytes than were read already cannot be the same response going on:
  // they are read from the start.
  const std::string shorter = "HTTP/1.0 200 OK\r\n\r\n";
  // 19 bytes follow the 46 of the 404 response, and Restart is not called in between. Status 200
  // and no headers prove that nothing of the longer response remains.
  ASSERT_TRUE(ParseResponse(response, reinterpret_cast<const uint8_t*>(shorter.data()), shorter.size()));
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(response.headers.size(), 0u);
}

}  // namespace
