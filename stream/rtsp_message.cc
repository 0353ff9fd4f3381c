// RTSP requests and replies on the text-message base.
#include "stream/rtsp_message.h"

#include "net/text_util.h"
#include "plugin/host_interface.h"

const char* RTSPMethodText(RTSPRequestKind kind) {
  switch (kind) {
    case RTSPRequestKind::Options:
      return "OPTIONS";
    case RTSPRequestKind::Describe:
      return "DESCRIBE";
    case RTSPRequestKind::Setup:
      return "SETUP";
    case RTSPRequestKind::Play:
      return "PLAY";
    case RTSPRequestKind::Teardown:
      return "TEARDOWN";
    case RTSPRequestKind::GetParameter:
      return "GET_PARAMETER";
    default:
      return "";
  }
}

CRTSPRequest::CRTSPRequest(RTSPRequestKind newKind, const Url& url, uint32_t newCseq, const std::string& userAgent)
    : CBaseRequest(RTSPMethodText(newKind), url, "RTSP", "1.0", userAgent), cseq(newCseq), kind(newKind) {}

std::string CRTSPRequest::Serialize() {
  if (method.empty()) return std::string();
  AddHeader("CSeq", std::to_string(cseq));
  AddHeader("User-Agent", userAgent);
  if (!authorization) {
    AddBasicAuth(url.user, url.password);
  } else if (!authorization->empty()) {
    AddHeader("Authorization", *authorization);
  }
  return CBaseRequest::Serialize();
}

std::string CRTSPRequest::GetRequestUri() { return url.ToString(); }

CRTSPResponse::CRTSPResponse() : CBaseResponse("RTSP") {}

bool CRTSPResponse::Parse(const uint8_t* buffer, uint64_t length) {
  complete = false;
  headerLength = 0;
  lengthGiven = false;
  if (buffer == nullptr || length == 0) return false;
  const uint8_t* end = FindHeaderEnd(buffer, length);
  if (end == nullptr) return length <= kMaxRTSPHeadLength;
  const uint64_t head = static_cast<uint64_t>(end - buffer) + 4;
  if (head > kMaxRTSPHeadLength) return false;
  headers.clear();
  if (!ParseHeaderBlock(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(head)))) return false;
  headerLength = head;
  const uint64_t available = length - head;
  body = nullptr;
  bodyLength = 0;
  if (HasHeader("Content-Length")) {
    uint64_t contentLength = 0;
    if (!ReadUnsignedDecimal(GetHeader("Content-Length"), kMaxRTSPBodyLength, &contentLength)) return false;
    lengthGiven = true;
    if (contentLength > available) return true;  // the body is still on its way
    complete = true;
    bodyLength = contentLength;
  } else {
    if (GetHeader("Transfer-Encoding") == "chunked") {
      HostLog(kLogTrace, "Received RTSP response indicating chunked encoding");
      return false;
    }
    complete = true;
    bodyLength = available;
  }
  if (available > 0) body = buffer + head;
  return true;
}
