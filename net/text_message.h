// Messages of the HTTP-style text protocols (RTSP, RFC 2326 section 6 and 7):
// a start line, ordered "Name: value" header lines, an empty line and an
// optional body. CBaseRequest writes a request; CBaseResponse reads the head
// of a received response in place in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/url.h"

// Limits on a received message head: a head with more header lines, or with a
// longer line, is rejected as invalid.
constexpr size_t kMaxHeaderLines = 128;
constexpr size_t kMaxHeaderLineLength = 8192;
// The largest announced body accepted; a larger Content-Length is invalid.
constexpr uint64_t kMaxContentLength = uint64_t{64} << 20;
// Size of the text buffer Basic credentials are encoded into; credentials
// whose encoding does not fit are not sent.
constexpr size_t kMaxCredentialText = 4096;

class CBaseMessage {
 public:
  typedef std::vector<std::pair<std::string, std::string>> HeaderList;

  CBaseMessage(const std::string& protocol, const std::string& version);

  // Trims space, tab, CR and LF from both ends of name and value and appends
  // the pair; never rejects.
  void AddHeader(const std::string& name, const std::string& value);
  void AddHeader(const std::string& name, int32_t number);
  void AddHeader(const std::string& name, const char* value) { AddHeader(name, std::string(value)); }
  // Value of the first header whose name matches ignoring ASCII case; empty
  // when there is none.
  std::string GetHeader(const std::string& name) const;
  // The values of every header of that name (ignoring ASCII case), in order:
  // a header that may occur more than once, as WWW-Authenticate.
  std::vector<std::string> GetHeaders(const std::string& name) const;
  // A header that is present with an empty value counts as absent.
  bool HasHeader(const std::string& name) const { return !GetHeader(name).empty(); }

  HeaderList headers;
  std::string protocol;
  std::string version;
};

class CBaseRequest : public CBaseMessage {
 public:
  CBaseRequest(const std::string& method, const Url& url, const std::string& protocol, const std::string& version,
               const std::string& userAgent);

  // Request line, the headers in the order added, the empty line; no body.
  // Empty when a CR, LF or NUL would land inside the head, or the request
  // target holds a space or control character: such text would split or
  // rewrite the request the peer sees.
  virtual std::string Serialize();
  // How the target is written in the request line.
  virtual std::string GetRequestUri() = 0;

  // Adds "Authorization: Basic ..." (RFC 7617) only when both user and
  // password are non-empty.
  void AddBasicAuth(const std::string& user, const std::string& password);

  std::string method;
  std::string userAgent;
  Url url;

 protected:
  // Not deleted through this base.
  ~CBaseRequest() = default;
  CBaseRequest(const CBaseRequest&) = default;
  CBaseRequest& operator=(const CBaseRequest&) = default;
};

class CBaseResponse : public CBaseMessage {
 public:
  explicit CBaseResponse(const std::string& expectedProtocol);
  virtual ~CBaseResponse();

  // Reads the message from buffer. True with complete false: more bytes are
  // needed. False: the message is invalid.
  virtual bool Parse(const uint8_t* buffer, uint64_t length) = 0;

  // statusCode 0, no body, not complete.
  void Clear();
  // Position of the first CR LF CR LF, or null.
  static const uint8_t* FindHeaderEnd(const uint8_t* buffer, uint64_t length);
  // Status line and header lines of a head, up to and including the empty
  // line, replacing the headers held. False when the status line is rejected
  // or the head exceeds the header limits; true otherwise, also without the
  // empty line.
  bool ParseHeaderBlock(const std::string& text);
  // "PROTO/VERSION CODE REASON" CR; PROTO must begin with expectedProtocol
  // and the code must be followed by a space. Fields change only on success.
  bool ParseStatusLine(const std::string& line);
  // A copy of the body bytes; empty without a body.
  std::string GetBody() const;

  bool complete = false;
  const uint8_t* body = nullptr;  // into the buffer given to Parse, not owned
  uint64_t bodyLength = 0;
  int32_t statusCode = 0;
  std::string expectedProtocol;
  std::string reasonPhrase;
};
