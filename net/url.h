// The URL value type every camera request is built on: scheme, host, port,
// path, ordered query parameters and fragment, plus the credentials a request
// authenticates with (never parsed from the text). No percent-encoding is
// applied or removed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Url {
 public:
  typedef std::vector<std::pair<std::string, std::string>> ParamList;

  Url() = default;
  // Defaults, then ParseText(text), then SetCredentials(user, password).
  explicit Url(const std::string& text, const std::string& user = std::string(),
               const std::string& password = std::string());
  // Parses the text scheme "://" host ":" port, "/" unless path begins with
  // one, then path; credentials as given.
  Url(const std::string& scheme, const std::string& host, uint16_t port, const std::string& path,
      const std::string& user, const std::string& password);

  // Reads the text into the fields. A text without "://" changes nothing;
  // query pairs are appended to params.
  void ParseText(const std::string& text);
  // scheme://host:port[path][?query][#fragment]; the port is always written.
  std::string ToString() const;
  // path followed by QueryString().
  std::string PathAndQuery() const;
  // Empty without params; else "?" and the pairs joined with "&", each as key
  // or key=value (the "=" only for a non-empty value).
  std::string QueryString() const;
  void AddParam(const std::string& key, const std::string& value);
  void AddParam(const std::string& key, int32_t number);
  void AddParam(const std::string& key, const char* value) { AddParam(key, std::string(value)); }
  // Appends the pairs of a query text ("a=1&b"); items with no key are
  // skipped.
  void SetQuery(const std::string& text);
  void SetCredentials(const std::string& newUser, const std::string& newPassword);

  std::string scheme;
  std::string host;
  std::string user;
  std::string password;
  uint16_t port = 80;
  std::string path = "/";
  ParamList params;
  std::string fragment;
};
