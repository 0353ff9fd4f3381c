// The pass-time histogram: percentiles at bucket edges, the overflow bucket,
// the passes over a threshold and the text the load bench reads.
#include "plugin/pass_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;

PassHistogram Of(const std::vector<int64_t>& passes) {
  PassHistogram h;
  for (int64_t ns : passes) h.Add(ns);
  return h;
}

// A percentile takes the pass at rank fraction * count, rounded up, and reports the upper edge of
// its 100 us bucket, but never more than the longest pass. With three passes, 0.5 gives rank 1.5,
// so the second: 2 ms lies in the bucket ending at 2.1 ms. Passes past the last bucket share one
// without an edge, so 0.6 of {10, 2000, 3000} ms picks the 2000 ms pass yet yields 3000 ms.
TEST(PassHistogram, PercentilesAreBucketEdgesCappedByTheLongest) {
  std::vector<int64_t> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i * kMs);  // 1..100 ms
  const struct {
    const char* what;
    std::vector<int64_t> passes;
    double fraction;
    int64_t expected;
  } cases[] = {
      {"none", {}, 0.99, 0},
      {"p50 of 1..100 ms", hundred, 0.5, 50 * kMs + PassHistogram::kBucketNs},
      {"p99 of 1..100 ms", hundred, 0.99, 99 * kMs + PassHistogram::kBucketNs},
      {"the last is the longest", hundred, 1.0, 100 * kMs},
      {"one pass", {1234567}, 0.99, 1234567},
      {"rank rounds up", {1 * kMs, 2 * kMs, 3 * kMs}, 0.5, 2 * kMs + PassHistogram::kBucketNs},
      {"negative counts as zero", {-5}, 0.5, 0},
      {"beyond the last bucket", {10 * kMs, 2000 * kMs}, 1.0, 2000 * kMs},
      {"the last bucket reports the longest", {10 * kMs, 2000 * kMs, 3000 * kMs}, 0.6, 3000 * kMs},
      {"below the last bucket", {10 * kMs, 2000 * kMs, 3000 * kMs}, 0.3, 10 * kMs + PassHistogram::kBucketNs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PassHistogram h = Of(c.passes);
    // Negative times are counted too, so the ranks stay in step with the number of Add calls.
    EXPECT_EQ(h.Count(), c.passes.size());
    EXPECT_EQ(h.PercentileNs(c.fraction), c.expected);
  }
}

TEST(PassHistogram, CountsThePassesFromAThresholdOn) {
  // One nanosecond under 32 ms pins the threshold as inclusive: 32, 33 and 900 ms count, 32 ms - 1
  // does not.
  PassHistogram h = Of({31 * kMs, 32 * kMs - 1, 32 * kMs, 33 * kMs, 900 * kMs});
  EXPECT_EQ(h.CountFrom(32 * kMs), 3u);
  EXPECT_EQ(h.CountFrom(0), 5u);
  EXPECT_EQ(h.LongestNs(), 900 * kMs);
}

TEST(PassHistogram, TextHasTheSummaryThenTheNonEmptyBuckets) {
  // 150 us lands in the bucket labelled by its upper edge, 200. 40 ms sits on an edge and belongs
  // to the bucket above, 40100, while the summary caps p99 at 40000.
  PassHistogram h = Of({150000, 150000, 40 * kMs});
  EXPECT_EQ(h.Text(),
            "passes=3 p50_us=200 p99_us=40000 p999_us=40000 max_us=40000 from32ms=1\n"
            "200 2\n"
            "40100 1\n");
  EXPECT_EQ(PassHistogram().Text(), "passes=0 p50_us=0 p99_us=0 p999_us=0 max_us=0 from32ms=0\n");
}

TEST(PassHistogram, WriteFailsWhereNoFileCanBeMade) {
  EXPECT_FALSE(WritePassHistogram(Of({kMs}), "/nonexistent-dir/passes.txt"));
}

}  // namespace
