// Real and frozen readings of the plug-in's clock.
#include "ptypes/clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<bool> g_frozen{false};
std::atomic<int64_t> g_frozenMs{0};
std::atomic<int64_t> g_frozenSteadyNs{0};
}  // namespace

int64_t Clock::NowMs() {
  if (g_frozen.load(std::memory_order_acquire)) return g_frozenMs.load();
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochMs + std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

time_t Clock::UnixSeconds() {
  if (g_frozen.load(std::memory_order_acquire)) return static_cast<time_t>((g_frozenMs.load() - kUnixEpochMs) / 1000);
  return time(nullptr);
}

int64_t Clock::SteadyNs() {
  if (g_frozen.load(std::memory_order_acquire)) return g_frozenSteadyNs.load();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Clock::Freeze(int64_t nowMs) {
  g_frozenMs.store(nowMs);
  // Keep the steady reading positive and far from zero, like a real one.
  g_frozenSteadyNs.store(int64_t{1000000} * 1000 * 1000);
  g_frozen.store(true, std::memory_order_release);
}

void Clock::Advance(int64_t milliseconds) {
  g_frozenMs.fetch_add(milliseconds);
  g_frozenSteadyNs.fetch_add(milliseconds * 1000000);
}

void Clock::AdvanceNs(int64_t nanoseconds) {
  // Only the steady clock moves: enough for measuring short spans of work.
  g_frozenSteadyNs.fetch_add(nanoseconds);
}

void Clock::Thaw() { g_frozen.store(false, std::memory_order_release); }

bool Clock::IsFrozen() { return g_frozen.load(std::memory_order_acquire); }
