// The loop thread's budget of new work per pass.
#include "net/pass_budget.h"

#include "net/base_socket.h"
#include "ptypes/clock.h"

namespace {
// Per thread: the budget belongs to the pass running on it.
struct Budget {
  bool active = false;
  int64_t deadlineNs = 0;
  int opensLeft = 0;
  int opensTaken = 0;
  int stepsLeft = 0;
  int stepsTaken = 0;
  bool refused = false;
};
thread_local Budget t_budget;

// An exhausted count refuses at once. A passed deadline refuses only once kAlwaysPerPass of this
// kind were granted: with 2 taken and 30 left, a late pass gets no third.
bool Take(int& left, int& taken) {
  if (!t_budget.active) return true;
  if (left <= 0 || (taken >= PassBudget::kAlwaysPerPass && Clock::SteadyNs() >= t_budget.deadlineNs)) {
    t_budget.refused = true;
    return false;
  }
  --left;
  ++taken;
  return true;
}
}  // namespace

void PassBudget::Begin(int64_t startNs, int opens, int responses, int64_t workNs) {
  // A fresh Budget also drops the taken counts and the refused flag of the previous pass.
  t_budget = Budget();
  t_budget.active = true;
  t_budget.deadlineNs = startNs + workNs;
  t_budget.opensLeft = opens;
  t_budget.stepsLeft = responses;
}

void PassBudget::AddWaiting(int64_t ns) {
  if (t_budget.active && ns > 0) t_budget.deadlineNs += ns;
}

void PassBudget::End() { t_budget.active = false; }

bool PassBudget::TakeOpen() { return Take(t_budget.opensLeft, t_budget.opensTaken); }

bool PassBudget::TakeConfigStep() { return Take(t_budget.stepsLeft, t_budget.stepsTaken); }

// Ask before End: an inactive budget reads as nothing refused.
bool PassBudget::Refused() { return t_budget.active && t_budget.refused; }

bool OpenAttemptAllowed(time_t& lastOpenAttempt, int32_t reconnectInterval) {
  const time_t before = lastOpenAttempt;
  if (!OpenAttemptDue(lastOpenAttempt, reconnectInterval)) return false;
  if (PassBudget::TakeOpen()) return true;
  // Undoes any change OpenAttemptDue made to the time, so the refused attempt does not wait out
  // another interval.
  lastOpenAttempt = before;
  return false;
}
