// The RTSP 1.0 forms (RFC 2326 sections 6 and 7) of the text messages: the
// requests the client session sends, with CSeq, User-Agent and Basic
// credentials, and the replies it reads in place from its receive buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/text_message.h"
#include "net/url.h"

enum class RTSPRequestKind : int32_t {
  None = 0,
  Options = 1,
  Describe = 2,
  Setup = 3,
  Play = 4,
  Teardown = 5,
  GetParameter = 6,  // with no body: the keep-alive of RFC 2326 section 10.8
};

// "OPTIONS", "DESCRIBE", ...; empty for None and unknown kinds.
const char* RTSPMethodText(RTSPRequestKind kind);

// Longest reply head looked through for its end: a peer that sends more
// without the empty line is not speaking RTSP.
constexpr uint64_t kMaxRTSPHeadLength = 65536;
// Longest reply body taken: head and body must fit in the session's 1 MiB
// buffer, so a longer announced body could never be read whole.
constexpr uint64_t kMaxRTSPBodyLength = 1048576 - 1 - kMaxRTSPHeadLength;

class CRTSPRequest : public CBaseRequest {
 public:
  CRTSPRequest(RTSPRequestKind kind, const Url& url, uint32_t cseq, const std::string& userAgent);

  // Adds CSeq, User-Agent and Authorization after the headers added so far,
  // then writes the request (empty when the text would not be one request,
  // see CBaseRequest). Authorization is the value given in authorization
  // (none when it is empty), or, when that is unset, Basic from the url's
  // credentials when both are given.
  std::string Serialize() override;
  std::string GetRequestUri() override;

  uint32_t cseq;
  RTSPRequestKind kind;
  std::optional<std::string> authorization;
};

class CRTSPResponse : public CBaseResponse {
 public:
  CRTSPResponse();

  // True with complete false: more bytes are needed. False: not a reply we
  // can read (a bad head, an unreadable or oversized Content-Length, a
  // chunked body).
  bool Parse(const uint8_t* buffer, uint64_t length) override;

  // Bytes of the head, the empty line included; 0 until one was found.
  uint64_t headerLength = 0;
  // The reply announced its body length with Content-Length.
  bool lengthGiven = false;

  // Bytes the reply itself takes: the head and, with Content-Length, that
  // many body bytes. What follows in the buffer belongs to the stream.
  uint64_t MessageLength() const { return headerLength + (lengthGiven ? bodyLength : 0); }
};
