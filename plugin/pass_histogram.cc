// PassHistogram: fixed buckets of pass time and the file the load bench reads.
#include "plugin/pass_histogram.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

// Counts pass times in fixed-width buckets, so memory stays constant however many passes are
// added. Add updates the buckets, the total and the longest time together; the percentile and tail
// counts walk the buckets on demand, and Text combines them into the dump that WritePassHistogram
// saves. No lock guards these counters, so adding and reading must not overlap across threads.
PassHistogram::PassHistogram() : buckets_(kBuckets, 0) {}

void PassHistogram::Add(int64_t busyNs) {
  if (busyNs < 0) busyNs = 0;
  // Integer division picks the bucket: 250000 ns goes to 2, while 600 ms would give 6000 and is
  // held at 4999.
  size_t bucket = static_cast<size_t>(std::min<int64_t>(busyNs / kBucketNs, kBuckets - 1));
  ++buckets_[bucket];
  ++count_;
  longest_ = std::max(longest_, busyNs);
}

int64_t PassHistogram::PercentileNs(double fraction) const {
  if (count_ == 0) return 0;
  // The rank of the pass asked for, 1-based, rounded up.
  double wanted = fraction * static_cast<double>(count_);
  uint64_t rank = static_cast<uint64_t>(wanted);
  // Half of 3 passes is 1.5, cut to 1 above and raised to 2 here.
  if (static_cast<double>(rank) < wanted) ++rank;
  rank = std::max<uint64_t>(1, std::min(rank, count_));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen < rank) continue;
    if (i == kBuckets - 1) break;
    // A lone pass of 250000 ns sits in bucket 2, whose upper edge is 300000; the cap returns
    // 250000.
    return std::min(longest_, static_cast<int64_t>(i + 1) * kBucketNs);
  }
  return longest_;
}

uint64_t PassHistogram::CountFrom(int64_t ns) const {
  uint64_t from = 0;
  for (size_t i = 0; i < kBuckets; ++i)
    if (static_cast<int64_t>(i) * kBucketNs >= ns) from += buckets_[i];
  return from;
}

std::string PassHistogram::Text() const {
  char line[160];
  snprintf(line, sizeof line,
           "passes=%" PRIu64 " p50_us=%" PRId64 " p99_us=%" PRId64 " p999_us=%" PRId64 " max_us=%" PRId64
           " from32ms=%" PRIu64 "\n",
           count_, PercentileNs(0.5) / 1000, PercentileNs(0.99) / 1000, PercentileNs(0.999) / 1000,
           longest_ / 1000, CountFrom(32000000));
  std::string text = line;
  for (size_t i = 0; i < kBuckets; ++i) {
    if (buckets_[i] == 0) continue;
    snprintf(line, sizeof line, "%" PRId64 " %" PRIu64 "\n", static_cast<int64_t>(i + 1) * kBucketNs / 1000,
             buckets_[i]);
    text += line;
  }
  return text;
}

bool WritePassHistogram(const PassHistogram& histogram, const std::string& path) {
  FILE* file = fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::string text = histogram.Text();
  bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose flushes what is still buffered, so its result counts too; called first, it closes the
  // file even after a short write.
  return fclose(file) == 0 && written;
}
