// The HTTP/1.0 and HTTP/1.1 client codec of the configuration connection
// (RFC 1945, RFC 7230): the exact request bytes sent to a camera, the reading
// of its response in place in the receive buffer, and the outcome codes and
// texts that the connection logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/cookie_jar.h"
#include "net/text_message.h"
#include "net/url.h"

// Outcome codes of building or evaluating an exchange.
enum HttpResultCode : int32_t {
  kHttpOk = 0,
  kHttpNotHttp = 1,          // "Request is not HTTP: " + scheme
  kHttpNothingToParse = 2,   // "no messages to parse"
  kHttpNothingToSend = 3,    // "no messages to send"
  kHttpEmptyRequest = 4,     // "empty request string to send"
  kHttpRequestTooLong = 5,   // "request too long; request_length: N bytes"
  kHttpInvalidResponse = 6,  // "Invalid HTTP response received; Path: " + path and query
  kHttpBadStatus = 7,        // "Received HTTP status N REASON, expected 200 OK."
  kHttpIncomplete = 8,       // "response incomplete; Path: " + path and query
};

struct HttpResult {
  int32_t code = kHttpOk;
  std::string message;
};

// Code 1 with its message, for a request whose scheme is not "http".
HttpResult NotHttpResult(const std::string& scheme);

enum HttpMethod : uint32_t { kHttpGet = 0, kHttpPost = 1 };
enum HttpVersion : uint32_t { kHttp10 = 0, kHttp11 = 1 };

extern const char kHttpUserAgent[];  // "HalvornDVR"

// Everything one request text is built from.
struct HttpRequest {
  Url url;
  uint32_t method = kHttpGet;
  uint32_t version = kHttp10;
  std::string userAgent = kHttpUserAgent;
  CookieJar cookies;
  // The Authorization header value to send; unset: Basic from the url's
  // credentials (RFC 7617) when both are given. Set but empty: none.
  std::optional<std::string> authorization;
};

// "GET", "POST"; empty for another method.
const char* HttpMethodText(uint32_t method);
// The request-target of the request line (RFC 7230 section 5.3.1): path and
// query for GET, the path alone for POST, "/" for an empty path. The URI a
// Digest response covers (RFC 7616 section 3.4).
std::string HttpRequestTarget(const Url& url, uint32_t method);

// A response read in place: body points into the receive buffer.
//
// One object follows one response across the reads of its exchange and keeps
// its progress between them, so that a read costs what it adds rather than
// a new search and parse of everything held: the head end is searched for
// only in bytes not searched yet, and the head is parsed once. The bytes
// handed to each ParseResponse must therefore be those handed before with
// more appended; fewer bytes than before start the reading over, and Restart
// readies the object for another response.
class HttpResponse : public CBaseResponse {
 public:
  HttpResponse() : CBaseResponse("HTTP") {}
  bool Parse(const uint8_t* buffer, uint64_t length) override;
  // Forgets everything read.
  void Restart();

  CookieJar cookies;  // set by this response's first Set-Cookie header

  // What the reads so far have established.
  struct Progress {
    uint64_t searched = 0;    // bytes searched for the head end without finding it
    uint64_t headLength = 0;  // the head with its empty line; 0 until its end is found
    bool headValid = false;   // the head parsed and its framing is readable
    bool hasContentLength = false;
    uint64_t contentLength = 0;
  };
  Progress progress;
};

// The full request, head and body. Empty for a method or version other than
// the known ones, and for a request whose head would carry CR, LF or NUL (or
// whose target would carry a space or control character) from its url,
// cookies or user agent.
std::string RequestText(const HttpRequest& request);

// Builds the request for url (the front of the queue; null when the queue is
// empty) with the connection's cookies and version and copies it, without a
// terminating zero, to the start of buffer. authorization, when given, is
// the Authorization value to send (empty: none) in place of Basic from the
// url's credentials. Codes 0, 3, 4 and 5.
HttpResult WriteRequest(const Url* url, uint32_t method, const CookieJar& cookies, uint32_t versionSetting,
                        uint8_t* buffer, uint64_t bufferSize, uint64_t* length,
                        const std::string* authorization = nullptr);

// Reads the length bytes received so far, going on from where the previous
// call on response stopped (see HttpResponse). True with complete false: more
// bytes are needed (or, without Content-Length, the body runs until the peer
// closes). False: invalid (a bad status line, a bad Content-Length, a chunked
// body, a head over the limits).
bool ParseResponse(HttpResponse& response, const uint8_t* buffer, uint64_t length);

// Judges the bytes received for the request at url (null when none waits).
// lastReadCount is the byte count of the latest read; 0 means the peer has
// closed the connection. Codes 0, 2, 6, 7 and 8.
HttpResult EvaluateResponse(const Url* url, const uint8_t* buffer, uint64_t length, int64_t lastReadCount,
                            HttpResponse& response);
