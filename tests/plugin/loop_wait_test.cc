// The nap before the loop's wait: it gathers what a burst or many cameras
// send into one pass, and it is left out where it would gather nothing and
// cost a wake-up of its own.
#include <gtest/gtest.h>

#include "plugin/plugin_instance.h"

namespace {

constexpr int64_t kUs = 1000;

struct NapCase {
  const char* name;
  WaitStart start;
  int64_t napNs;
};

WaitStart Start(int descriptors, int64_t sinceUs, int64_t untilWakeUs, bool burstRest = false,
                bool datagramsWaiting = false) {
  WaitStart start;
  start.descriptors = descriptors;
  start.sinceLastWaitNs = sinceUs < 0 ? -1 : sinceUs * kUs;
  start.untilWakeByNs = untilWakeUs < 0 ? -1 : untilWakeUs * kUs;
  start.burstRest = burstRest;
  start.datagramsWaiting = datagramsWaiting;
  return start;
}

TEST(LoopWait, NapBeforeTheWaitGathersOnlyWhereSomethingCanCome) {
  const NapCase cases[] = {
      {"the first wait", Start(8, -1, -1), 0},
      // 8 descriptors: a gap of 32 us after the last wait's end.
      {"a few descriptors, nothing asked", Start(8, 10, -1), 22 * kUs},
      {"the pass took longer than the gap", Start(8, 40, -1), 0},
      {"a burst under way: 100 us", Start(8, 10, -1, true), 90 * kUs},
      {"a burst under way, a frame due later", Start(8, 10, 30000, true), 90 * kUs},
      {"datagrams still queued", Start(8, 10, -1, true, true), 0},
      // The paced stream read its frame whole; its next one is 33 ms away.
      {"the next frame due far beyond the gap", Start(8, 10, 33000), 0},
      {"the next frame due within the gap", Start(8, 10, 15), 22 * kUs},
      // 1,000 descriptors: 0.75 ms, however soon or late a frame is due.
      {"many cameras", Start(1000, 100, 2000), 650 * kUs},
      {"many cameras, at most 0.75 ms", Start(5000, 0, 3000), 750 * kUs},
      {"many cameras, all due later", Start(1000, 100, 30000), 650 * kUs},
      // 100 descriptors: 0.4 ms, skipped while every stream is due later.
      {"some cameras, all due later", Start(100, 100, 30000), 0},
      {"some cameras, one due within the gap", Start(100, 100, 200), 300 * kUs},
  };
  for (const NapCase& c : cases) EXPECT_EQ(NapBeforeWaitNs(c.start), c.napNs) << c.name;
}

}  // namespace
