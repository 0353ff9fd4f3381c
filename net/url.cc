// The URL value type of camera requests: parsing and writing back.
#include "net/url.h"

#include "net/text_util.h"

// Breaks a URL text into public fields and joins the fields back into text. Both constructors go
// through ParseText, which splits off scheme, authority, path, query and fragment in that order
// and hands the query to SetQuery. ToString and PathAndQuery reverse this, sharing QueryString.
// Parsing overwrites just the parts it finds and appends parameters, so a second ParseText on the
// same object builds on what the first one left. Credentials stay out of both directions.
Url::Url(const std::string& text, const std::string& newUser, const std::string& newPassword) {
  ParseText(text);
  SetCredentials(newUser, newPassword);
}

// The port always goes into the text, so newPort wins over the default that ParseText picks for
// the scheme. Setting the credentials first is harmless, since parsing leaves user and password
// alone.
Url::Url(const std::string& newScheme, const std::string& newHost, uint16_t newPort, const std::string& newPath,
         const std::string& newUser, const std::string& newPassword) {
  std::string text = newScheme + "://" + newHost + ":" + std::to_string(newPort);
  if (!StartsWith(newPath, "/")) text += "/";
  text += newPath;
  SetCredentials(newUser, newPassword);
  ParseText(text);
}

void Url::ParseText(const std::string& text) {
  size_t pos = 0;
  std::string newScheme = NextToken(text, pos, "://");
  if (newScheme.empty()) return;
  scheme = newScheme;
  // Scheme names are compared exactly: only these two have a default here.
  if (scheme == "http") port = 80;
  // The defaults come before the authority is read, so that an explicit port replaces them. Any
  // other scheme keeps the port the object already had.
  if (scheme == "rtsp") port = 554;

  size_t restBegin = text.find_first_of("/?#", pos);
  std::string authority;
  std::string rest;
  if (restBegin == std::string::npos) {
    authority = text.substr(pos);
    rest = "/";
  } else {
    authority = text.substr(pos, restBegin - pos);
    rest = text.substr(restBegin);
  }

  std::vector<std::string> parts = Split(authority, ":", 2);
  if (!parts.empty()) {
    host = parts[0];
    if (parts.size() > 1) {
      // A number above 65535 saturates; text not starting with a digit is 0.
      uint64_t value = 0;
      ReadUnsignedDecimal(parts[1], 65535, &value);
      port = static_cast<uint16_t>(value);
    }
  }

  size_t pathEnd = rest.find_first_of("?#");
  path = rest.substr(0, pathEnd);
  if (pathEnd == std::string::npos) return;
  std::string remainder = rest.substr(pathEnd);
  size_t hash = remainder.find('#');
  if (hash != std::string::npos) fragment = remainder.substr(hash + 1);
  // The query precedes the fragment (RFC 3986 section 3): a "?" inside the
  // fragment is part of it.
  if (remainder[0] == '?') {
    // The second argument is a length: for "?a=1#t" hash is 4 and the three characters "a=1" are
    // taken. hash cannot be 0 here because the first character is "?".
    std::string query = remainder.substr(1, hash == std::string::npos ? std::string::npos : hash - 1);
    if (!query.empty()) SetQuery(query);
  }
}

std::string Url::QueryString() const {
  if (params.empty()) return std::string();
  std::string text = "?";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) text += "&";
    text += params[i].first;
    // An empty value loses its "=", so a parsed "a=" is written back as "a".
    if (!params[i].second.empty()) text += "=" + params[i].second;
  }
  return text;
}

std::string Url::PathAndQuery() const { return path + QueryString(); }

std::string Url::ToString() const {
  std::string text = scheme + "://" + host + ":" + std::to_string(port);
  if (!StartsWith(path, "/") && path.size() > 1) text += "/";
  text += path;
  text += QueryString();
  if (!fragment.empty()) text += "#" + fragment;
  return text;
}

void Url::AddParam(const std::string& key, const std::string& value) { params.emplace_back(key, value); }

void Url::AddParam(const std::string& key, int32_t number) { params.emplace_back(key, std::to_string(number)); }

void Url::SetQuery(const std::string& text) {
  // Repeated keys are kept as separate pairs in their original order.
  for (const std::string& item : Split(text, "&", -1)) {
    std::vector<std::string> pair = Split(item, "=", 2);
    if (pair.empty() || pair[0].empty()) continue;
    params.emplace_back(pair[0], pair.size() > 1 ? pair[1] : std::string());
  }
}

void Url::SetCredentials(const std::string& newUser, const std::string& newPassword) {
  user = newUser;
  password = newPassword;
}
