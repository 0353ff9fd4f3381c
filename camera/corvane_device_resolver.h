// Host names resolved off the I/O loop: one worker thread looks names up
// (IPv4) and caches the answer per name, so a device asks again on a later
// pass instead of waiting in getaddrinfo. Also the checks that tell a dotted
// address and a valid host name from other text.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// RFC 1123 section 2.1 host names: labels of letters, digits and hyphens,
// 1 to 63 characters, not beginning or ending with a hyphen, at most 253
// characters in all, the last label not all digits.
constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxHostLabelLength = 63;

// Four decimal octets, as inet_pton(AF_INET) takes them.
bool IsDottedAddress(const std::string& text);
bool IsValidHostName(const std::string& text);

class HostNameResolver {
 public:
  enum class State { Pending, Resolved, Failed };
  struct Answer {
    State state = State::Pending;
    std::string address;  // dotted, when resolved
  };
  // The lookup the worker runs: true with the first IPv4 address in dotted
  // form. The default asks getaddrinfo for a stream socket address.
  typedef bool (*ResolveFunction)(const std::string& name, std::string* address);

  // Answers are kept this long, then looked up again (the old answer serves
  // meanwhile); at most this many names are kept.
  static constexpr time_t kCacheSeconds = 3600;
  static constexpr size_t kMaxEntries = 64;

  explicit HostNameResolver(ResolveFunction resolve = SystemResolve);
  // Stops the worker after the lookup it is in.
  ~HostNameResolver();
  HostNameResolver(const HostNameResolver&) = delete;
  HostNameResolver& operator=(const HostNameResolver&) = delete;

  // The cached answer for name; the first ask (and one after the cache time)
  // queues a lookup and answers Pending until it is done. Never blocks on a
  // lookup.
  Answer Lookup(const std::string& name);
  // Test seam: waits until no lookup is queued or running.
  void WaitIdle();

  static bool SystemResolve(const std::string& name, std::string* address);
  // The process-wide resolver the devices share.
  static HostNameResolver& Shared();

 private:
  struct Entry {
    Answer answer;
    time_t time = 0;     // of the last answer
    bool queued = false;  // a lookup is queued or running
  };
  void Run();

  ResolveFunction resolve_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, Entry> entries_;
  std::deque<std::string> work_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;  // started on the first lookup
};
