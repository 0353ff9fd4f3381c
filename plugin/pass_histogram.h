// A histogram of the loop's pass times for load measurements: enabled by
// naming a file in CORVANE_LOOP_HISTOGRAM, written there when the loop ends.
// The host never sees it; when the variable is unset the loop keeps none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PassHistogram {
 public:
  // Width of one bucket and the number of buckets; passes longer than the
  // last bucket are counted in it (the longest is kept exactly).
  static constexpr int64_t kBucketNs = 100000;  // 0.1 ms
  static constexpr size_t kBuckets = 5000;      // up to 500 ms

  PassHistogram();

  void Add(int64_t busyNs);
  uint64_t Count() const { return count_; }
  int64_t LongestNs() const { return longest_; }
  // The upper edge of the bucket holding the pass at this fraction (0..1] of
  // all passes, in nanoseconds (the longest pass for the last bucket); 0 when
  // there are none.
  int64_t PercentileNs(double fraction) const;
  // The passes in buckets from the one ns falls in on: exact for ns at a
  // bucket edge (32 ms is one), so those passes took at least ns.
  uint64_t CountFrom(int64_t ns) const;
  // One summary line ("passes=... p50_us=... p99_us=... p999_us=...
  // max_us=... from32ms=..."), then "<upper_us> <count>" for each non-empty
  // bucket.
  std::string Text() const;

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  int64_t longest_ = 0;
};

// The environment variable naming the file, and the file written from it.
constexpr const char* kLoopHistogramVariable = "CORVANE_LOOP_HISTOGRAM";
// Writes the histogram's text to path; false when it could not.
bool WritePassHistogram(const PassHistogram& histogram, const std::string& path);
