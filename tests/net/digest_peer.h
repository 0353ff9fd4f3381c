// The camera's half of Digest authentication for the scripted peers: reads
// a request's Authorization header and checks its response the way a
// camera's server computes it (RFC 7616 section 3.4.1), from the password.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/digest_auth.h"
#include "net/digest_hash.h"

namespace digestpeer {

// The value of the request's first header of that name; empty when none.
inline std::string Header(const std::string& request, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = request.find(key);
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size();
  return request.substr(from, request.find("\r\n", from) - from);
}

// The Digest parameters of an Authorization value; empty when it is not Digest.
inline std::map<std::string, std::string> Params(const std::string& authorization) {
  std::map<std::string, std::string> out;
  std::vector<AuthChallenge> parsed;
  if (!ParseChallenges(authorization, &parsed) || parsed.size() != 1 || parsed[0].scheme != "Digest") return out;
  for (const auto& p : parsed[0].params) out[p.first] = p.second;
  return out;
}

// Whether the Authorization of a request answers the nonce with the password,
// for this method and uri.
inline bool Valid(const std::map<std::string, std::string>& p, const std::string& password, const std::string& method,
                  const std::string& uri) {
  auto get = [&p](const char* name) {
    auto it = p.find(name);
    return it != p.end() ? it->second : std::string();
  };
  const bool sha = get("algorithm") == "SHA-256";
  auto h = [sha](const std::string& text) { return sha ? Sha256Hex(text) : Md5Hex(text); };
  if (get("uri") != uri) return false;
  const std::string ha1 = h(get("username") + ":" + get("realm") + ":" + password);
  const std::string ha2 = h(method + ":" + uri);
  const std::string expected =
      get("qop").empty() ? h(ha1 + ":" + get("nonce") + ":" + ha2)
                         : h(ha1 + ":" + get("nonce") + ":" + get("nc") + ":" + get("cnonce") + ":" + get("qop") +
                             ":" + ha2);
  return expected == get("response");
}

}  // namespace digestpeer
