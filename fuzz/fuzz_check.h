// The check of a fuzz target's oracle: a failed one names its file and line,
// then aborts, which libFuzzer keeps as the finding.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void Check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  fprintf(stderr, "check failed at %s:%d\n", file, line);
  abort();
}
