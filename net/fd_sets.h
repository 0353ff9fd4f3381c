// Descriptor sets for the loop's one wait. Unlike fd_set they hold any
// descriptor the process can open: FD_SET on a descriptor at or above
// FD_SETSIZE (1024) writes outside the set. The wait beneath them is poll(2).
#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

class FdSet {
 public:
  // Empties the set; the storage is kept for the next pass.
  void Zero();
  // Negative descriptors are ignored.
  void Set(int fd);
  void Clear(int fd);
  bool IsSet(int fd) const;
  bool Empty() const;

 private:
  friend int SelectSetsNs(int, FdSet*, FdSet*, FdSet*, int64_t, std::vector<int>*, bool);
  std::vector<uint64_t> words_;
};

// select(2) semantics over FdSets: waits until a descriptor below `count` is
// ready or `timeoutMs` passes (-1 waits without limit), then leaves in each set
// only the descriptors ready in that sense. Returns the number of ready
// descriptor/set pairs, 0 on timeout, -1 with errno set on failure.
// A descriptor that is not open (where select would fail whole with EBADF) is
// left out of every set and, when notOpen is given, appended to it; the other
// descriptors are judged on their own.
int SelectSets(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, int timeoutMs,
               std::vector<int>* notOpen = nullptr);
// The same with the timeout in nanoseconds (-1 waits without limit); with
// fine, kept to the microsecond (ppoll(2)), otherwise rounded up to whole
// milliseconds (poll(2)).
int SelectSetsNs(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, int64_t timeoutNs,
                 std::vector<int>* notOpen, bool fine);

// A socket that has read the start of a burst whose rest is due within
// microseconds (the datagrams of one frame, sent back to back) says so;
// the loop's next wait then gives the rest time to arrive, so that one
// pass reads it instead of one pass for every datagram. Loop thread only.
void ExpectBurstRest();
// Whether a socket said so since the last call; clears it.
bool TakeBurstRestExpected();
// A socket stopped reading at its per-pass limit with datagrams still
// queued: the next wait ends at once, and a nap before it would only delay
// them. Loop thread only.
void ExpectDatagramsWaiting();
// Whether a socket said so since the last call; clears it.
bool TakeDatagramsWaiting();
// A datagram socket read media in this pass: the next wake-up is likely the
// first datagram of a burst (a frame), and worth a short nap before its
// pass. A loop that carries only streams over TCP never naps for it.
void ExpectDatagrams();
// Whether a socket said so since the last call; clears it.
bool TakeDatagramsExpected();
// A socket that left itself out of this pass's sets until a time (on the
// clock's steady scale, Clock::SteadyNs) asks the wait to end by then: a
// stream whose next frame is due then is read whole in one wake-up. The
// earliest time asked in a pass counts. Loop thread only.
void WakeBy(int64_t steadyNs);
// The earliest time asked since the last call, 0 for none; clears it.
int64_t TakeWakeBy();
