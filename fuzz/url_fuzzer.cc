// Fuzzes Url parsing and query parsing.
//
// An input that begins with 0xFF chooses a URL's parts (scheme, host, port,
// path, query parameters, fragment) from the characters RFC 3986 section 3
// allows in each; this target writes the text itself, and the Url parsed
// from it must hold exactly those parts, and a Url built from the parts must
// write exactly that text.
//
// Any other input is URL text as it comes. Invariants: writing a parsed Url and
// parsing it again reaches a fixed point after one normalisation; query pairs
// have non-empty keys without separators and survive a write and re-parse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <fuzzer/FuzzedDataProvider.h>

#include "net/url.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// Characters of alphabet only, chosen by the fuzzer.
std::string Part(FuzzedDataProvider& in, const std::string& alphabet, size_t least, size_t most) {
  std::string out;
  const size_t n = in.ConsumeIntegralInRange<size_t>(least, most);
  for (size_t i = 0; i < n; ++i) out += alphabet[in.ConsumeIntegralInRange<size_t>(0, alphabet.size() - 1)];
  return out;
}

void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const std::string unreserved = lower + "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
  const std::string scheme = Part(in, lower, 1, 6);
  const std::string host = Part(in, lower + "0123456789.-", 1, 24);
  const uint16_t port = in.ConsumeIntegral<uint16_t>();
  // A path is "/" and segments of unreserved characters, "%XX" kept as text.
  std::string path = "/" + Part(in, unreserved + "/%!$'()*+,;:@", 0, 30);
  Url::ParamList params;
  const int count = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < count; ++i)
    params.emplace_back(Part(in, unreserved, 1, 8), Part(in, unreserved + "%+:@/?", 0, 12));
  const std::string fragment = Part(in, unreserved + "?/", 0, 8);

  std::string text = scheme + "://" + host + ":" + std::to_string(port) + path;
  for (size_t i = 0; i < params.size(); ++i)
    text += (i == 0 ? "?" : "&") + params[i].first + (params[i].second.empty() ? "" : "=" + params[i].second);
  if (!fragment.empty()) text += "#" + fragment;

  const Url parsed(text);
  Check(parsed.scheme == scheme && parsed.host == host && parsed.port == port && parsed.path == path);
  Check(parsed.params == params && parsed.fragment == fragment);
  Check(parsed.ToString() == text);

  Url built(scheme, host, port, path, "u", "p");
  for (const auto& param : params) built.AddParam(param.first, param.second);
  built.fragment = fragment;
  Check(built.ToString() == text && built.user == "u" && built.password == "p");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  if (size > 0 && data[0] == 0xFF) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
  std::string text(reinterpret_cast<const char*>(data), size);

  Url url(text, "user", "pass");
  Check(url.user == "user" && url.password == "pass");
  Check(url.path.empty() || url.path[0] == '/');
  std::string once = url.ToString();
  std::string twice = Url(once).ToString();
  std::string thrice = Url(twice).ToString();
  Check(twice == thrice);
  Check(url.PathAndQuery() == url.path + url.QueryString());

  Url query;
  query.SetQuery(text);
  for (const auto& param : query.params) {
    Check(!param.first.empty());
    Check(param.first.find_first_of("&=") == std::string::npos);
    Check(param.second.find_first_of("&=") == std::string::npos);
  }
  std::string written = query.QueryString();
  Check(written.empty() == query.params.empty());
  if (!written.empty()) {
    Url again;
    again.SetQuery(written.substr(1));
    Check(again.params == query.params);
  }
  return 0;
}
