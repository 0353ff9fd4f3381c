// The cookies a camera has set on the HTTP configuration connection, sent
// back with every later request: one value per name, ordered by name, and one
// path for the whole jar.
#pragma once

#include <map>
#include <string>

class CookieJar {
 public:
  void Clear();
  bool HasCookies() const { return !cookies.empty(); }
  // Inserts name only when it is not present yet; an existing value stays.
  void Set(const std::string& name, const std::string& value);
  // Takes other's path (also an empty one); other's cookies replace or join
  // the ones here.
  void Merge(const CookieJar& other);
  // "a=1; b=2" in name order, then "; Path=/" when a path is set.
  std::string ToHeaderText() const;

  std::string path;
  std::map<std::string, std::string> cookies;
};
