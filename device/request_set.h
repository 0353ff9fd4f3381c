// Time-bounded host requests (recording, alarm presets, alarm outputs), keyed
// by the host's action number. Times are PTypes date-time milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

class RequestSet {
 public:
  struct Request {
    int64_t start = -1;  // -1: not set
    int64_t end = -1;    // -1: still running
    int32_t parameter = -1;
  };

  // on: starts a request unless the action already has one (the running one
  // keeps its start). off: ends the action's request at `time`.
  void Set(int32_t action, bool on, int64_t time, int32_t parameter);
  // Drops every request that has ended at or before `now`.
  void Expire(int64_t now);
  // The parameter of the most recently started request; -1 when empty. On a
  // tie the lowest action wins.
  int32_t LatestParameter() const;
  size_t Count() const { return requests_.size(); }
  bool Empty() const { return requests_.empty(); }
  const Request* Find(int32_t action) const;

 private:
  std::map<int32_t, Request> requests_;
};
