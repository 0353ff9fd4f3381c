// The one clock of the plug-in: wall-clock seconds, PTypes date-time
// milliseconds and the steady clock of the loop statistics all come from here,
// so tests can freeze time and move it forward instead of waiting.
#pragma once

#include <cstdint>
#include <ctime>

class Clock {
 public:
  // UTC milliseconds since 0001-01-01 (the PTypes date-time scale).
  static int64_t NowMs();
  // Whole Unix seconds, the value time(nullptr) would give.
  static time_t UnixSeconds();
  // Monotonic nanoseconds; only differences mean anything.
  static int64_t SteadyNs();

  // Test seam. While frozen, the three readings above move only through
  // Advance (and through psleep, which advances instead of sleeping).
  static void Freeze(int64_t nowMs);
  static void Advance(int64_t milliseconds);
  static void AdvanceNs(int64_t nanoseconds);  // steady clock only
  static void Thaw();
  static bool IsFrozen();
};

// Unix epoch on the PTypes date-time scale.
constexpr int64_t kUnixEpochMs = 62135596800000LL;
