// HTTP client codec of the configuration connection: request bytes, response
// reading and outcome codes (RFC 1945, RFC 7230).
// A refused login (401) is no case of its own: any status but 200 is
// kHttpBadStatus here; net/http_config_socket.cc logs it ("Received HTTP
// status 401 ...") and closes with the queue cleared; the device's Reset
// (net/http_config_device.cc, camera/corvane_device.cc) forgets the camera's
// identity; OnQueueCleared (camera/corvane_device.cc) queues the connect
// sequence again, tried after SecondsPerConnect.
#include "net/http_codec.h"

#include <cstring>

#include "net/base64.h"
#include "net/text_util.h"

const char kHttpUserAgent[] = "HalvornDVR";

namespace {

bool BreaksLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool IsTargetToken(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !text.empty();
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// RFC 7230 section 3.3.1: transfer-coding names are case-insensitive and the
// header is a comma-separated list. This client decodes none of them, so any
// chunked body (wherever it appears in the list) cannot be read.
bool IsChunked(const std::string& transferEncoding) {
  for (std::string coding : Split(Lower(transferEncoding), ",", -1)) {
    Trim(coding);
    if (coding == "chunked") return true;
  }
  return false;
}

HttpResult Result(int32_t code, const std::string& message) {
  HttpResult result;
  result.code = code;
  result.message = message;
  return result;
}

void ReadSetCookie(const std::string& value, CookieJar* jar) {
  for (std::string part : Split(value, ";", -1)) {
    Trim(part);
    std::vector<std::string> pair = Split(part, "=", -1);
    if (pair.size() != 2) continue;
    if (pair[0] == "Path") {
      jar->path = pair[1];
    } else {
      jar->Set(pair[0], pair[1]);
    }
  }
}

}  // namespace

HttpResult NotHttpResult(const std::string& scheme) { return Result(kHttpNotHttp, "Request is not HTTP: " + scheme); }

const char* HttpMethodText(uint32_t method) {
  return method == kHttpGet ? "GET" : method == kHttpPost ? "POST" : "";
}

std::string HttpRequestTarget(const Url& url, uint32_t method) {
  // RFC 7230 section 5.3.1: an empty path is sent as "/".
  std::string path = url.path.empty() ? std::string("/") : url.path;
  return method == kHttpGet ? path + url.QueryString() : path;
}

std::string RequestText(const HttpRequest& request) {
  const char* versionText = request.version == kHttp10 ? "HTTP/1.0" : request.version == kHttp11 ? "HTTP/1.1" : nullptr;
  if (versionText == nullptr) return std::string();
  std::string methodText = HttpMethodText(request.method);
  if (methodText.empty()) return std::string();
  std::string target = HttpRequestTarget(request.url, request.method);
  std::string body;
  if (request.method == kHttpPost) {
    body = request.url.QueryString();
    if (!body.empty()) body.erase(0, 1);
  }
  std::string cookieText = request.cookies.HasCookies() ? request.cookies.ToHeaderText() : std::string();
  // Text that would end a line early (or a target that would split the
  // request line) must not reach the camera: it would inject lines into the
  // request.
  if (!IsTargetToken(target) || BreaksLine(request.url.host) || BreaksLine(request.userAgent) ||
      BreaksLine(cookieText) || (request.authorization && BreaksLine(*request.authorization))) {
    return std::string();
  }

  std::string text;
  text.reserve(256 + target.size() + body.size() + cookieText.size());
  text += methodText + " " + target + " " + versionText + "\r\n";
  text += "Host: " + request.url.host + "\r\n";
  text += "User-Agent: " + request.userAgent + "\r\n";
  if (!body.empty()) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Content-Type: application/x-www-form-urlencoded\r\n";
  }
  if (request.version == kHttp11) text += "Connection: close\r\n";
  if (!cookieText.empty()) {
    text += "Cache-Control: no-cache\r\n";
    text += "Cookie: " + cookieText + "\r\n";
  }
  if (request.authorization) {
    if (!request.authorization->empty()) text += "Authorization: " + *request.authorization + "\r\n";
  } else if (!request.url.user.empty() && !request.url.password.empty()) {
    std::string credentials = request.url.user + ":" + request.url.password;
    char encoded[kMaxCredentialText];
    size_t n = Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(), encoded,
                            sizeof(encoded));
    // Credentials too long for the buffer are left out; the camera answers
    // 401 and the exchange fails like any other refused login.
    if (n > 0) text += "Authorization: Basic " + std::string(encoded, n) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return text;
}

HttpResult WriteRequest(const Url* url, uint32_t method, const CookieJar& cookies, uint32_t versionSetting,
                        uint8_t* buffer, uint64_t bufferSize, uint64_t* length, const std::string* authorization) {
  if (length != nullptr) *length = 0;
  if (url == nullptr) return Result(kHttpNothingToSend, "no messages to send");
  HttpRequest request;
  request.url = *url;
  request.method = method;
  request.version = versionSetting;
  request.userAgent = kHttpUserAgent;
  request.cookies.Merge(cookies);
  if (authorization != nullptr) request.authorization = *authorization;
  std::string text = RequestText(request);
  if (text.empty()) return Result(kHttpEmptyRequest, "empty request string to send");
  if (buffer == nullptr || text.size() > bufferSize) {
    return Result(kHttpRequestTooLong, "request too long; request_length: " + std::to_string(text.size()) + " bytes");
  }
  memcpy(buffer, text.data(), text.size());
  if (length != nullptr) *length = text.size();
  return HttpResult();
}

bool HttpResponse::Parse(const uint8_t* buffer, uint64_t length) { return ParseResponse(*this, buffer, length); }

void HttpResponse::Restart() {
  headers.clear();
  protocol.clear();
  version.clear();
  reasonPhrase.clear();
  cookies.Clear();
  Clear();
  progress = Progress();
}

namespace {

// Parses the head of headLength bytes once its end has been found, and what
// it says about the body. False: the response cannot be read.
bool ReadHead(HttpResponse& response, const uint8_t* buffer, uint64_t headLength) {
  response.cookies.Clear();
  response.Clear();
  std::string head(reinterpret_cast<const char*>(buffer), headLength);
  if (!response.ParseHeaderBlock(head)) return false;

  // RFC 7230 section 3.3.3: Transfer-Encoding overrides Content-Length, and
  // this client reads no chunked body.
  if (IsChunked(response.GetHeader("Transfer-Encoding"))) return false;

  HttpResponse::Progress& progress = response.progress;
  progress.hasContentLength = response.HasHeader("Content-Length");
  if (progress.hasContentLength &&
      !ReadUnsignedDecimal(response.GetHeader("Content-Length"), kMaxContentLength, &progress.contentLength)) {
    return false;
  }

  for (const auto& header : response.headers) {
    if (header.first.size() == 10 && Lower(header.first) == "set-cookie") {
      if (!header.second.empty()) ReadSetCookie(header.second, &response.cookies);
      break;
    }
  }
  return true;
}

}  // namespace

bool ParseResponse(HttpResponse& response, const uint8_t* buffer, uint64_t length) {
  response.complete = false;
  if (buffer == nullptr || length == 0) return false;
  HttpResponse::Progress& progress = response.progress;
  // Fewer bytes than were read before: not the same message going on.
  if (length < progress.searched || length < progress.headLength) response.Restart();

  if (progress.headLength == 0) {
    // Resume the search three bytes back: the CR LF CR LF may straddle the
    // end of what was searched.
    uint64_t from = progress.searched > 3 ? progress.searched - 3 : 0;
    const uint8_t* headerEnd = CBaseResponse::FindHeaderEnd(buffer + from, length - from);
    if (headerEnd == nullptr) {
      progress.searched = length;
      return true;
    }
    progress.headLength = static_cast<uint64_t>(headerEnd - buffer) + 4;
    progress.headValid = ReadHead(response, buffer, progress.headLength);
  }
  if (!progress.headValid) return false;

  uint64_t remaining = length - progress.headLength;
  const uint8_t* after = buffer + progress.headLength;
  if (progress.hasContentLength) {
    if (progress.contentLength > remaining) {
      response.body = nullptr;
      response.bodyLength = 0;
    } else {
      response.body = progress.contentLength > 0 ? after : nullptr;
      response.bodyLength = progress.contentLength;
      response.complete = true;
    }
  } else {
    // No length: the body runs until the camera closes the connection.
    response.body = remaining > 0 ? after : nullptr;
    response.bodyLength = remaining;
  }
  return true;
}

HttpResult EvaluateResponse(const Url* url, const uint8_t* buffer, uint64_t length, int64_t lastReadCount,
                            HttpResponse& response) {
  if (url == nullptr) return Result(kHttpNothingToParse, "no messages to parse");
  if (!ParseResponse(response, buffer, length)) {
    return Result(kHttpInvalidResponse, "Invalid HTTP response received; Path: " + url->PathAndQuery());
  }
  bool truncated = false;
  if (!response.complete) {
    if (lastReadCount != 0) return Result(kHttpIncomplete, "response incomplete; Path: " + url->PathAndQuery());
    // The camera has closed the connection: what arrived is all there is. A
    // body shorter than its announced Content-Length is cut off, not done.
    truncated = response.HasHeader("Content-Length");
    response.complete = true;
  }
  if (response.statusCode != 200) {
    return Result(kHttpBadStatus, "Received HTTP status " + std::to_string(response.statusCode) + " " +
                                      response.reasonPhrase + ", expected 200 OK.");
  }
  if (truncated) return Result(kHttpInvalidResponse, "Invalid HTTP response received; Path: " + url->PathAndQuery());
  return HttpResult();
}
