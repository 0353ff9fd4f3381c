// Fuzzes the building of the camera's parameter requests with values a host
// chooses: the camera's address, user name and password, the NTP server of
// the time push, and the text values the requests carry, each written into
// the request bytes the configuration connection would send.
//
// The oracle decodes what was built, with this target's own percent and
// Base64 decoders, and compares it with what went in:
// - the request is "GET", the parameter path, "?", the query, "HTTP/1.0",
//   then exactly the Host, User-Agent and (with a login) Authorization
//   lines, and the empty line: no value adds a header or a line;
// - the query holds exactly the parameters added, in order, each key as
//   given and each value, decoded, byte for byte the value given; it holds
//   only unreserved characters, "%XX", "=" and "&": no value adds a
//   parameter;
// - the Authorization line decodes to user:password;
// - a camera address that would break a line is refused, never sent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "camera/corvane_device.h"
#include "camera/corvane_device_resolver.h"
#include "camera/param_request.h"
#include "net/http_codec.h"
#include "plugin/host_interface.h"
#include "plugin/plugin_instance.h"

namespace {


typedef std::vector<std::pair<std::string, std::string>> Params;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 3986 2.1: every byte outside the unreserved set travels as %XX.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      Check(i + 2 < text.size());
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      Check(high >= 0 && low >= 0);
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      Check(Unreserved(c));
      out += static_cast<char>(c);
    }
  }
  return out;
}

// RFC 4648 section 4, with its padding.
std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Check(text.size() % 4 == 0);
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        Check(i + 4 == text.size() && j >= 2);
        pad += 1;
        group <<= 6;
        continue;
      }
      Check(pad == 0);
      const size_t v = kAlphabet.find(c);
      Check(v != std::string::npos);
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(group >> 16);
    if (pad < 2) out += static_cast<char>(group >> 8);
    if (pad < 1) out += static_cast<char>(group);
  }
  return out;
}

// The request bytes for one queued request, checked against what went in.
void CheckRequest(const HTTPConfigRequest& queued, const std::string& host, const std::string& user,
                  const std::string& password, const Params& params) {
  std::vector<uint8_t> buffer(65536);
  uint64_t length = 0;
  const HttpResult result =
      WriteRequest(&queued.url, queued.method, CookieJar(), kHttp10, buffer.data(), buffer.size(), &length);
  if (host.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    Check(result.code != kHttpOk && length == 0);  // never sent
    return;
  }
  Check(result.code == kHttpOk && length > 0);
  const std::string text(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
  const size_t headEnd = text.find("\r\n\r\n");
  Check(headEnd != std::string::npos && headEnd + 4 == text.size());
  std::vector<std::string> lines;
  for (size_t at = 0; at < headEnd + 2;) {
    const size_t end = text.find("\r\n", at);
    lines.push_back(text.substr(at, end - at));
    Check(lines.back().find_first_of("\r\n") == std::string::npos);
    at = end + 2;
  }
  const bool login = !user.empty() && !password.empty();
  Check(lines.size() == (login ? 4u : 3u));
  Check(lines[1] == "Host: " + host);
  Check(lines[2] == std::string("User-Agent: ") + kHttpUserAgent);
  if (login) {
    Check(lines[3].compare(0, 21, "Authorization: Basic ") == 0);
    Check(Base64Decode(lines[3].substr(21)) == user + ":" + password);
  }

  const std::string& line = lines[0];
  const std::string prefix = std::string("GET ") + kParamPath + "?";
  const std::string suffix = " HTTP/1.0";
  Check(line.compare(0, prefix.size(), prefix) == 0);
  Check(line.size() > prefix.size() + suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0);
  const std::string query = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  Params decoded;
  for (size_t at = 0; at <= query.size();) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string item = query.substr(at, end - at);
    const size_t equals = item.find('=');
    // A parameter with an empty value is written as its key alone.
    decoded.emplace_back(item.substr(0, equals),
                         equals == std::string::npos ? std::string() : PercentDecode(item.substr(equals + 1)));
    at = end + 1;
  }
  Check(decoded == params);
}

std::string g_resolvedTo = "127.0.63.20";

bool ScriptedResolve(const std::string& name, std::string* address) {
  if (name.size() % 2 == 0) return false;
  *address = g_resolvedTo;
  return true;
}

// A dotted IPv4 address as RFC 3986 section 3.2.2 writes one: four
// dec-octets (0 to 255, no leading zero) joined by dots.
bool Dotted(const std::string& text) {
  int parts = 0;
  size_t at = 0;
  while (true) {
    const size_t end = std::min(text.find('.', at), text.size());
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(part) > 255) return false;
    ++parts;
    if (end == text.size()) break;
    at = end + 1;
  }
  return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetHostCallback(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzedDataProvider in(data, size);
  static HostNameResolver* const resolver = new HostNameResolver(&ScriptedResolve);
  CorvaneDevice device(1);
  device.SetResolver(resolver);

  // The camera's connection values, as a host document gives them.
  std::string host = in.ConsumeBool() ? in.ConsumeRandomLengthString(24) : "127.0.63." + std::to_string(in.ConsumeIntegral<uint8_t>());
  const std::string user = in.ConsumeRandomLengthString(32);
  const std::string password = in.ConsumeRandomLengthString(32);
  device.SetHost(host);
  device.SetPort(in.ConsumeIntegral<uint16_t>(), false);
  device.SetUsername(user);
  device.SetPassword(password);
  const std::string local = "127.0.63.9";
  device.SetLocalAddress(local);

  // Requests of one group each, text values added as the camera device adds them.
  std::vector<Params> expected;
  static const char* const kKeys[] = {"ip_add", "timezone", "effective_time", "jpeg_res", "mpeg4_res", "active",
                                      "alarm", "event", "enable", "page"};
  const int requests = in.ConsumeIntegralInRange<int>(0, 4);
  for (int r = 0; r < requests; ++r) {
    const std::string mode = in.ConsumeRandomLengthString(16);
    Url url = BuildParamRequest(device, mode);
    Params params = {{"API_MODE", mode}};
    const int count = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < count; ++i) {
      const std::string key = kKeys[in.ConsumeIntegralInRange<size_t>(0, sizeof kKeys / sizeof kKeys[0] - 1)];
      const std::string value = in.ConsumeRandomLengthString(48);
      AddParamText(&url, key, value);
      params.emplace_back(key, value);
    }
    QueueParamRequest(device, url, ParamRequestKind::Change);
    expected.push_back(params);
  }

  // The time push with the host's NTP server: a dotted address goes as it
  // is, a name as the name or (once looked up) its address, no server as
  // this end's address; other text is not sent.
  std::string ntp = in.ConsumeRandomLengthString(40);
  GetPluginInstance()->ntpAddress = ntp;
  device.PushTimeSettings();
  GetPluginInstance()->ntpAddress.clear();
  Check(device.queue.requests.size() == expected.size() + 2);
  const HTTPConfigRequest& ntpRequest = device.queue.requests[expected.size()];
  bool sawAddress = false;
  for (const auto& param : ntpRequest.url.params) sawAddress = sawAddress || param.first == "ip_add";
  Params ntpParams = {{"API_MODE", "ntp_param"}, {"enable", "on"}};
  if (sawAddress) {
    // The value is checked through the bytes below: it is the text given, its
    // address, or this end's own.
    std::string sent;
    for (const auto& param : ntpRequest.url.params)
      if (param.first == "ip_add") sent = PercentDecode(param.second);
    Check(sent == ntp || sent == g_resolvedTo || (ntp.empty() && sent == local));
    ntpParams.emplace_back("ip_add", sent);
  } else {
    Check(!ntp.empty() && !Dotted(ntp));
  }
  if (Dotted(ntp)) Check(sawAddress);
  ntpParams.emplace_back("interval_time", "1");
  expected.push_back(ntpParams);
  expected.push_back({{"API_MODE", "date_param"}, {"timezone", "UTC"}});

  for (size_t i = 0; i < expected.size(); ++i) CheckRequest(device.queue.requests[i], host, user, password, expected[i]);
  return 0;
}
