// Reading the published device list in tests: an attribute of the first
// element of a name, as the host would look it up.
#pragma once

#include <string>

namespace devicelist {

// The value of attribute name on the first <element ...> in list, or "".
inline std::string Attribute(const std::string& list, const std::string& element, const std::string& name) {
  const size_t at = list.find("<" + element + " ");
  if (at == std::string::npos) return std::string();
  const size_t end = list.find('>', at);
  const std::string key = " " + name + "=\"";
  const size_t value = list.find(key, at);
  if (value == std::string::npos || value > end) return std::string();
  const size_t start = value + key.size();
  return list.substr(start, list.find('"', start) - start);
}

}  // namespace devicelist
