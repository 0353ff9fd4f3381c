// FdSet and the poll(2)-based wait that stands in for select(2).
#include "net/fd_sets.h"

#include <algorithm>
#include <ctime>

namespace {
// Descriptor fd lives in word fd / 64 at bit fd % 64: 130 is bit 2 of word 2.
constexpr int kBits = 64;

// Set and taken on the loop thread; per thread, so that tests running a
// loop of their own beside it do not share it.
thread_local bool g_burstRestExpected = false;
thread_local bool g_datagramsExpected = false;
thread_local bool g_datagramsWaiting = false;
// 0 stands for no time asked, which is why WakeBy ignores times of 0 or below.
thread_local int64_t g_wakeByNs = 0;

// The three sets can differ in length, as each grows only when Set needs a higher word; a null set
// or a word past the end reads as empty.
uint64_t WordAt(const FdSet* set, const std::vector<uint64_t>& words, size_t i) {
  return set != nullptr && i < words.size() ? words[i] : 0;
}
}  // namespace

void FdSet::Zero() { std::fill(words_.begin(), words_.end(), 0); }

void FdSet::Set(int fd) {
  if (fd < 0) return;
  size_t word = static_cast<size_t>(fd) / kBits;
  // Added words start at zero, so growing marks no other descriptor.
  if (word >= words_.size()) words_.resize(word + 1, 0);
  words_[word] |= uint64_t{1} << (fd % kBits);
}

void FdSet::Clear(int fd) {
  if (fd < 0) return;
  size_t word = static_cast<size_t>(fd) / kBits;
  if (word < words_.size()) words_[word] &= ~(uint64_t{1} << (fd % kBits));
}

bool FdSet::IsSet(int fd) const {
  if (fd < 0) return false;
  size_t word = static_cast<size_t>(fd) / kBits;
  return word < words_.size() && (words_[word] & (uint64_t{1} << (fd % kBits))) != 0;
}

// Looks at the bits, not the size: Zero and Clear leave cleared words in place.
bool FdSet::Empty() const {
  return std::all_of(words_.begin(), words_.end(), [](uint64_t w) { return w == 0; });
}

int SelectSets(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, int timeoutMs,
               std::vector<int>* notOpen) {
  // Widened before multiplying: 3000 ms is 3,000,000,000 ns, more than a 32-bit int holds.
  return SelectSetsNs(count, readSet, writeSet, exceptSet, timeoutMs < 0 ? -1 : int64_t{timeoutMs} * 1000000, notOpen,
                      false);
}

int SelectSetsNs(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, int64_t timeoutNs,
                 std::vector<int>* notOpen, bool fine) {
  // One array per thread, reused across passes: the loop thread is the only
  // caller in the plug-in.
  thread_local std::vector<pollfd> fds;
  fds.clear();
  static const std::vector<uint64_t> kNone;
  const auto& rw = readSet != nullptr ? readSet->words_ : kNone;
  const auto& ww = writeSet != nullptr ? writeSet->words_ : kNone;
  const auto& ew = exceptSet != nullptr ? exceptSet->words_ : kNone;
  size_t words = std::max({rw.size(), ww.size(), ew.size()});
  for (size_t i = 0; i < words; ++i) {
    uint64_t r = WordAt(readSet, rw, i), w = WordAt(writeSet, ww, i), e = WordAt(exceptSet, ew, i);
    // Merging the three words gives a descriptor one pollfd, however many sets hold it.
    uint64_t any = r | w | e;
    while (any != 0) {
      int bit = __builtin_ctzll(any);
      // Drops the lowest set bit, the one just found.
      any &= any - 1;
      int fd = static_cast<int>(i) * kBits + bit;
      // Bits come in ascending order, so the rest of this word is at or above count too.
      if (fd >= count) break;
      uint64_t mask = uint64_t{1} << bit;
      short events = 0;
      if (r & mask) events |= POLLIN;
      if (w & mask) events |= POLLOUT;
      if (e & mask) events |= POLLPRI;
      fds.push_back(pollfd{fd, events, 0});
    }
  }
  int rc;
  if (fine && timeoutNs >= 0) {
    // To the microsecond: poll(2) would round a deadline up to the next
    // millisecond.
    const timespec timeout{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
    rc = ppoll(fds.data(), fds.size(), &timeout, nullptr);
  } else {
    // Rounding up keeps a short wait from becoming a poll that returns at once: 1 ns gives 1 ms,
    // 1,500,000 ns gives 2 ms, and 0 stays 0. A fine wait without limit also comes here, as -1.
    rc = poll(fds.data(), fds.size(), timeoutNs < 0 ? -1 : static_cast<int>((timeoutNs + 999999) / 1000000));
  }
  // The sets still hold what the caller asked for, since they are emptied only after a successful
  // wait.
  if (rc < 0) return -1;
  // What was asked is already copied into fds, so the sets can be emptied and refilled with
  // results; on timeout they stay empty.
  if (readSet != nullptr) readSet->Zero();
  if (writeSet != nullptr) writeSet->Zero();
  if (exceptSet != nullptr) exceptSet->Zero();
  if (rc == 0) return 0;
  int ready = 0;
  for (const pollfd& p : fds) {
    if (p.revents == 0) continue;
    // Not counted as ready, so the result can be 0 although poll returned 1.
    if ((p.revents & POLLNVAL) != 0) {
      if (notOpen != nullptr) notOpen->push_back(p.fd);
      continue;
    }
    bool failed = (p.revents & (POLLERR | POLLHUP)) != 0;
    // select(2) reports a hung-up or failed descriptor as readable and
    // writable, so that the following recv or getsockopt sees the error.
    if ((p.events & POLLIN) && ((p.revents & POLLIN) || failed)) {
      // Needs no null check: POLLIN is in events only if readSet held this descriptor. The same
      // goes for the other two sets.
      readSet->Set(p.fd);
      ++ready;
    }
    if ((p.events & POLLOUT) && ((p.revents & POLLOUT) || failed)) {
      writeSet->Set(p.fd);
      ++ready;
    }
    if ((p.events & POLLPRI) && (p.revents & POLLPRI)) {
      exceptSet->Set(p.fd);
      ++ready;
    }
  }
  return ready;
}

void ExpectBurstRest() { g_burstRestExpected = true; }

void ExpectDatagrams() { g_datagramsExpected = true; }

void ExpectDatagramsWaiting() { g_datagramsWaiting = true; }

// Reading also resets, so one pass's notice affects a single wait.
bool TakeDatagramsWaiting() {
  const bool waiting = g_datagramsWaiting;
  g_datagramsWaiting = false;
  return waiting;
}

bool TakeDatagramsExpected() {
  const bool expected = g_datagramsExpected;
  g_datagramsExpected = false;
  return expected;
}

bool TakeBurstRestExpected() {
  const bool expected = g_burstRestExpected;
  g_burstRestExpected = false;
  return expected;
}

void WakeBy(int64_t steadyNs) {
  // Requests for 500, 300 and 400 leave 300.
  if (steadyNs > 0 && (g_wakeByNs == 0 || steadyNs < g_wakeByNs)) g_wakeByNs = steadyNs;
}

int64_t TakeWakeBy() {
  const int64_t wakeBy = g_wakeByNs;
  // Without the reset, a time already past would keep winning over each later one.
  g_wakeByNs = 0;
  return wakeBy;
}
