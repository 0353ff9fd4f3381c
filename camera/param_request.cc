// Building and queueing the camera's parameter requests.
#include "camera/param_request.h"

#include "net/http_codec.h"
#include "net/http_config_device.h"

namespace {

// The ranges are spelled out, so the answer does not follow the process locale as isalnum would.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

Url BuildParamRequest(HTTPConfigDevice& device, const std::string& mode) {
  // The fields are set one by one: parsed from text, a host holding "/", "?"
  // or "#" would move the path or the query.
  Url url;
  url.scheme = "http";
  url.host = device.GetHost();
  url.port = device.GetPort();
  url.path = kParamPath;
  url.SetCredentials(device.GetUsername(), device.GetPassword());
  AddParamText(&url, "API_MODE", mode);
  return url;
}

std::string EncodeQueryValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The byte is taken as unsigned: with a signed char, 0xE9 would be negative and c >> 4 would
  // index before the start of kHex. As written it gives "%E9", high half first, and a space (0x20)
  // gives "%20".
  for (unsigned char c : value) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

void AddParamText(Url* url, const std::string& key, const std::string& value) {
  // Only the value is encoded. The key is handed on as it stands, so callers must pass one that is
  // already fit for a query.
  url->AddParam(key, EncodeQueryValue(value));
}

void QueueParamRequest(HTTPConfigDevice& device, const Url& url, ParamRequestKind kind) {
  device.QueueRequest(url, static_cast<uint32_t>(kind), 0, kHttpGet);
}

void QueueStatusRequest(HTTPConfigDevice& device, bool initial) {
  Url url = BuildParamRequest(device, "get_status");
  AddParamText(&url, "page", "all");
  QueueParamRequest(device, url, initial ? ParamRequestKind::Initial : ParamRequestKind::Refresh);
}
