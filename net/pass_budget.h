// How much new work one loop pass starts: connections opened and
// configuration steps (a camera's answer taken in, a device's time settings
// pushed). Each costs tens to hundreds of microseconds, and a configuration
// naming a full table would otherwise start hundreds of each in one pass.
// The manager opens a budget at the start of each pass: a count of each, and
// a span of work after which the pass starts no more (beyond a few, so that
// every pass makes progress). What is refused is done by a later pass, which
// the manager then starts without waiting. Outside a pass (tests of one
// socket, Open) nothing is limited.
#pragma once

#include <cstdint>
#include <ctime>

class PassBudget {
 public:
  static constexpr int kOpensPerPass = 32;
  static constexpr int kConfigStepsPerPass = 16;
  // Work (steady-clock time outside the wait) after which a pass starts
  // nothing new beyond kAlwaysPerPass of each.
  static constexpr int64_t kWorkNs = 8000000;
  static constexpr int kAlwaysPerPass = 2;

  // Starts the calling thread's budget for one pass begun at startNs
  // (Clock::SteadyNs).
  static void Begin(int64_t startNs, int opens, int responses, int64_t workNs);
  // Time spent waiting, which is not work.
  static void AddWaiting(int64_t ns);
  // Ends it: nothing is limited again.
  static void End();
  // Counts one open or one configuration step; false (and it must wait for
  // a later pass) when the pass has none left.
  static bool TakeOpen();
  static bool TakeConfigStep();
  // Whether anything was refused since Begin.
  static bool Refused();
};

// OpenAttemptDue (net/base_socket.h) within the pass's budget: an attempt
// that is due but over the budget is not made, and is due again next pass.
bool OpenAttemptAllowed(time_t& lastOpenAttempt, int32_t reconnectInterval);
