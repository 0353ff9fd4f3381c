// Requests to the camera's parameter interface, "/cgi-bin/adm/param_set.cgi":
// one parameter group per request, named by "API_MODE", then the group's
// parameters in order; and the kinds they are queued with.
#pragma once

#include <cstdint>
#include <string>

#include "net/url.h"

class HTTPConfigDevice;

// Handed to the configuration connection with each request and back with its
// response.
enum class ParamRequestKind : uint32_t {
  Refresh = 0,  // the status request after a change: parse and apply
  Change = 1,   // a parameter change: the answer is not read
  Initial = 2,  // the first status after connecting: apply, then push the time
};

constexpr char kParamPath[] = "/cgi-bin/adm/param_set.cgi";

// A request for group mode to the device's camera, with its login, and
// "API_MODE" = mode as its only parameter so far.
Url BuildParamRequest(HTTPConfigDevice& device, const std::string& mode);
// Appends key = value. Bytes outside the unreserved set of RFC 3986 section
// 2.3 are percent-encoded (section 2.1), so that no value can end the
// parameter, start another, or break the request line.
void AddParamText(Url* url, const std::string& key, const std::string& value);
std::string EncodeQueryValue(const std::string& value);
// Queues url with tag 0 and GET.
void QueueParamRequest(HTTPConfigDevice& device, const Url& url, ParamRequestKind kind);
// "API_MODE" = "get_status", "page" = "all"; Initial or Refresh.
void QueueStatusRequest(HTTPConfigDevice& device, bool initial);
