// Fuzzes Url parsing and query parsing. Invariants: writing a parsed Url and
// parsing it again reaches a fixed point after one normalisation; query pairs
// have non-empty keys without separators and survive a write and re-parse.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/url.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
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
