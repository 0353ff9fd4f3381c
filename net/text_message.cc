// Start line, headers and body of HTTP-style text protocol messages.
#include "net/text_message.h"

#include <cstring>

#include "net/base64.h"
#include "net/text_util.h"

namespace {

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// CR, LF or NUL inside a head would end a line early or truncate it.
bool BreaksLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// A request target is one token of visible characters (RFC 7230 section 3.1.1,
// RFC 2326 section 6.1).
bool IsTargetToken(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !text.empty();
}

// A signed decimal read the way a formatted stream read does it: leading
// white space, an optional sign, digits up to the first non-digit.
bool ReadStatusNumber(const std::string& text, int32_t* value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

CBaseMessage::CBaseMessage(const std::string& newProtocol, const std::string& newVersion)
    : protocol(newProtocol), version(newVersion) {}

void CBaseMessage::AddHeader(const std::string& name, const std::string& value) {
  std::string n = name;
  std::string v = value;
  Trim(n);
  Trim(v);
  headers.emplace_back(std::move(n), std::move(v));
}

void CBaseMessage::AddHeader(const std::string& name, int32_t number) { AddHeader(name, std::to_string(number)); }

std::string CBaseMessage::GetHeader(const std::string& name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return header.second;
  }
  return std::string();
}

std::vector<std::string> CBaseMessage::GetHeaders(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& header : headers)
    if (EqualsIgnoreCase(header.first, name)) values.push_back(header.second);
  return values;
}

CBaseRequest::CBaseRequest(const std::string& newMethod, const Url& newUrl, const std::string& newProtocol,
                           const std::string& newVersion, const std::string& newUserAgent)
    : CBaseMessage(newProtocol, newVersion), method(newMethod), userAgent(newUserAgent), url(newUrl) {}

std::string CBaseRequest::Serialize() {
  std::string uri = GetRequestUri();
  if (!IsTargetToken(uri) || BreaksLine(method) || BreaksLine(protocol) || BreaksLine(version)) return std::string();
  std::string text = method + " " + uri + " " + protocol + "/" + version + "\r\n";
  for (const auto& header : headers) {
    if (BreaksLine(header.first) || BreaksLine(header.second)) return std::string();
    text += header.first + ": " + header.second + "\r\n";
  }
  text += "\r\n";
  return text;
}

void CBaseRequest::AddBasicAuth(const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return;
  std::string credentials = user + ":" + password;
  char encoded[kMaxCredentialText];
  size_t n = Base64Encode(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size(), encoded,
                          sizeof(encoded));
  // Credentials too long for the buffer are not sent: the peer then asks
  // for authorization and the caller's error handling takes over.
  if (n == 0) return;
  AddHeader("Authorization", "Basic " + std::string(encoded, n));
}

CBaseResponse::CBaseResponse(const std::string& newExpectedProtocol)
    : CBaseMessage(std::string(), std::string()), expectedProtocol(newExpectedProtocol) {
  Clear();
}

CBaseResponse::~CBaseResponse() = default;

void CBaseResponse::Clear() {
  statusCode = 0;
  body = nullptr;
  bodyLength = 0;
  complete = false;
}

const uint8_t* CBaseResponse::FindHeaderEnd(const uint8_t* buffer, uint64_t length) {
  if (buffer == nullptr || length < 4) return nullptr;
  for (uint64_t i = 0; i + 4 <= length; ++i) {
    if (buffer[i] == '\r' && buffer[i + 1] == '\n' && buffer[i + 2] == '\r' && buffer[i + 3] == '\n') {
      return buffer + i;
    }
  }
  return nullptr;
}

bool CBaseResponse::ParseHeaderBlock(const std::string& text) {
  // A head is parsed whole: parsing it again (more bytes arrived, or the
  // object is reused) replaces the headers instead of appending a copy.
  headers.clear();
  size_t pos = 0;
  size_t lineCount = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string::npos ? text.size() : lf;
    if (end - pos > kMaxHeaderLineLength) return false;
    std::string line = text.substr(pos, end - pos);
    pos = lf == std::string::npos ? text.size() : lf + 1;
    if (first) {
      if (!ParseStatusLine(line)) return false;
      first = false;
      continue;
    }
    if (line == "\r") break;
    if (++lineCount > kMaxHeaderLines) return false;
    // RFC 7230 section 3.2: the name ends at the first colon (a name holds
    // none), the white space after it is optional and trimmed with the rest.
    const size_t colon = line.find(':');
    // A line without any colon has no meaning as a header and is dropped.
    if (colon == std::string::npos) continue;
    AddHeader(line.substr(0, colon), line.substr(colon + 1));
  }
  return !first;
}

bool CBaseResponse::ParseStatusLine(const std::string& line) {
  if (!StartsWith(line, expectedProtocol)) return false;
  size_t slash = line.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  size_t space = line.find(' ', slash + 1);
  if (space == std::string::npos || space == slash + 1) return false;
  size_t codeEnd = line.find(' ', space + 1);
  if (codeEnd == std::string::npos || codeEnd == space + 1) return false;
  int32_t code = 0;
  if (!ReadStatusNumber(line.substr(space + 1, codeEnd - space - 1), &code)) return false;
  std::string reason = line.substr(codeEnd + 1);
  if (!reason.empty() && reason.back() == '\r') reason.pop_back();
  protocol = line.substr(0, slash);
  version = line.substr(slash + 1, space - slash - 1);
  statusCode = code;
  reasonPhrase = reason;
  return true;
}

std::string CBaseResponse::GetBody() const {
  if (body == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(body), bodyLength);
}
