// The module's log levels as the reference host names and counts them.
#pragma once

#include <cstddef>

#include "plugin/host_interface.h"

namespace refhost_log {

inline const char* LevelName(int level) {
  switch (level) {
    case kLogTrace: return "trace";
    case kLogNotice: return "notice";
    case kLogWarning: return "warning";
    case kLogError: return "error";
    case kLogCritical: return "critical";
    default: return "other";
  }
}

// The level's slot in a count of six: the five levels, then any other value.
inline size_t LevelIndex(int level) {
  switch (level) {
    case kLogTrace: return 0;
    case kLogNotice: return 1;
    case kLogWarning: return 2;
    case kLogError: return 3;
    case kLogCritical: return 4;
    default: return 5;
  }
}

}  // namespace refhost_log
