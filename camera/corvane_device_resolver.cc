// The off-loop host-name resolver and the address and name checks.
#include "camera/corvane_device_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <iterator>

#include "ptypes/clock.h"

namespace {

// Checks address and host-name text, and resolves names on one worker thread so that callers never
// wait for the network. Lookup returns the cached answer and queues a name that is new or stale;
// Run resolves it with the mutex released and stores the result for a later Lookup. The mutex
// guards the entries, the queue and the flags.
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsDottedAddress(const std::string& text) {
  // The longest dotted address has 15 characters. An embedded NUL would end c_str() early and hide
  // the rest from inet_pton.
  if (text.size() > 15 || text.find('\0') != std::string::npos) return false;
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsValidHostName(const std::string& text) {
  if (text.empty() || text.size() > kMaxHostNameLength) return false;
  size_t begin = 0;
  bool lastAllDigits = false;
  // The <= gives a trailing dot one more round: for "a." begin reaches 2, the label is empty and
  // the name is refused.
  while (begin <= text.size()) {
    size_t end = text.find('.', begin);
    if (end == std::string::npos) end = text.size();
    size_t length = end - begin;
    if (length == 0 || length > kMaxHostLabelLength) return false;
    if (text[begin] == '-' || text[end - 1] == '-') return false;
    lastAllDigits = true;
    for (size_t i = begin; i < end; ++i) {
      if (!IsAlnum(text[i]) && text[i] != '-') return false;
      if (text[i] < '0' || text[i] > '9') lastAllDigits = false;
    }
    begin = end + 1;
  }
  // Refuses number-like text such as "1.2.3", which is no dotted address either.
  return !lastAllDigits;
}

HostNameResolver::HostNameResolver(ResolveFunction resolve) : resolve_(resolve) {}

HostNameResolver::~HostNameResolver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // The lock is already released, because the worker needs the mutex to see stop_ and finish
  // before the join.
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

HostNameResolver::Answer HostNameResolver::Lookup(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(name);
  const time_t now = Clock::UnixSeconds();
  if (found == entries_.end()) {
    if (entries_.size() >= kMaxEntries) {
      // Forget the answered names; those in work stay.
      for (auto it = entries_.begin(); it != entries_.end();) it = it->second.queued ? std::next(it) : entries_.erase(it);
      // Every kept name is still in work. No entry is stored, so a later ask can succeed.
      if (entries_.size() >= kMaxEntries) return Answer{State::Failed, std::string()};
    }
    found = entries_.emplace(name, Entry()).first;
    found->second.time = now;
  } else if (found->second.queued || found->second.answer.state == State::Pending ||
             now - found->second.time < kCacheSeconds) {
    return found->second.answer;
  }
  if (stop_) return found->second.answer;
  // Keeps the name from being queued twice and from being evicted. A stale entry still returns its
  // old answer.
  found->second.queued = true;
  work_.push_back(name);
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  wake_.notify_one();
  return found->second.answer;
}

void HostNameResolver::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return stop_ || (work_.empty() && !busy_); });
}

void HostNameResolver::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !work_.empty(); });
    if (stop_) break;
    std::string name = work_.front();
    work_.pop_front();
    busy_ = true;
    // Released during the lookup, or each Lookup call would block behind it.
    lock.unlock();
    std::string address;
    bool ok = resolve_(name, &address);
    lock.lock();
    busy_ = false;
    auto found = entries_.find(name);
    if (found != entries_.end()) {
      found->second.queued = false;
      // The cache time runs from the answer, and failures are kept as long as successes.
      found->second.time = Clock::UnixSeconds();
      found->second.answer = ok ? Answer{State::Resolved, address} : Answer{State::Failed, std::string()};
    }
    idle_.notify_all();
  }
  idle_.notify_all();
}

bool HostNameResolver::SystemResolve(const std::string& name, std::string* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) return false;
  char text[INET_ADDRSTRLEN] = {0};
  const sockaddr_in* first = reinterpret_cast<const sockaddr_in*>(results->ai_addr);
  bool ok = inet_ntop(AF_INET, &first->sin_addr, text, sizeof text) != nullptr;
  // Freed only after the conversion, since first points into this list.
  freeaddrinfo(results);
  if (ok) *address = text;
  return ok;
}

HostNameResolver& HostNameResolver::Shared() {
  static HostNameResolver resolver;
  return resolver;
}
