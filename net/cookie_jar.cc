// Cookies set by a camera on the configuration connection.
#include "net/cookie_jar.h"

void CookieJar::Clear() {
  path.clear();
  cookies.clear();
}

void CookieJar::Set(const std::string& name, const std::string& value) { cookies.emplace(name, value); }

void CookieJar::Merge(const CookieJar& other) {
  path = other.path;
  // Assigned through operator[] since Set would keep the old value: a=1 here and a=2 in other
  // leave a=2.
  for (const auto& cookie : other.cookies) cookies[cookie.first] = cookie.second;
}

std::string CookieJar::ToHeaderText() const {
  std::string text;
  for (const auto& cookie : cookies) {
    // Every cookie adds at least its "=", so text is empty only before the first one.
    if (!text.empty()) text += "; ";
    text += cookie.first + "=" + cookie.second;
  }
  if (!path.empty()) text += "; Path=" + path;
  return text;
}
