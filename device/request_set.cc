// Time-bounded host requests keyed by action number.
#include "device/request_set.h"

// Keeps at most one request per action: starting inserts an entry, stopping only stamps its end,
// and the entry stays visible to lookups and counts until Expire runs at or after that time.
void RequestSet::Set(int32_t action, bool on, int64_t time, int32_t parameter) {
  auto it = requests_.find(action);
  if (on) {
    if (it == requests_.end()) {
      Request request;
      request.start = time;
      request.parameter = parameter;
      requests_.emplace(action, request);
    }
    return;
  }
  if (it != requests_.end()) it->second.end = time;
}

void RequestSet::Expire(int64_t now) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.end != -1 && it->second.end <= now)
      it = requests_.erase(it);
    else
      ++it;
  }
}

int32_t RequestSet::LatestParameter() const {
  const Request* latest = nullptr;
  // Ascending action order plus the strict comparison keeps the lowest action on equal starts.
  for (const auto& entry : requests_)
    if (latest == nullptr || entry.second.start > latest->start) latest = &entry.second;
  return latest != nullptr ? latest->parameter : -1;
}

const RequestSet::Request* RequestSet::Find(int32_t action) const {
  auto it = requests_.find(action);
  return it != requests_.end() ? &it->second : nullptr;
}
