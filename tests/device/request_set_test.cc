// Time-bounded host requests: start, end, expiry and the latest parameter.
#include <gtest/gtest.h>

#include "device/request_set.h"

namespace {

// The second call would set start 5000 and parameter 9; both stay at 1000 and 3. An end of -1
// means the request has not been ended.
TEST(RequestSet, ASecondOnKeepsTheRunningRequest) {
  RequestSet set;
  set.Set(7, true, 1000, 3);
  set.Set(7, true, 5000, 9);
  ASSERT_EQ(set.Count(), 1u);
  EXPECT_EQ(set.Find(7)->start, 1000);
  EXPECT_EQ(set.Find(7)->parameter, 3);
  EXPECT_EQ(set.Find(7)->end, -1);
}

TEST(RequestSet, OffForAnUnknownActionAddsNothing) {
  RequestSet set;
  set.Set(1, false, 1000, -1);
  EXPECT_TRUE(set.Empty());
}

TEST(RequestSet, ARequestExpiresAtItsEndTimeNotBefore) {
  RequestSet set;
  set.Set(1, true, 1000, -1);
  set.Set(1, false, 2000, -1);
  set.Set(2, true, 1000, -1);  // never ended: never expires
  // The off call set action 1's end to 2000, so 1999 keeps it and 2000 removes it. Action 2's end
  // of -1 must not be compared as a time, since it would look long past.
  set.Expire(1999);
  EXPECT_EQ(set.Count(), 2u);
  set.Expire(2000);
  EXPECT_EQ(set.Count(), 1u);
  EXPECT_EQ(set.Find(1), nullptr);
  set.Expire(1000000000);
  EXPECT_EQ(set.Count(), 1u);
}

TEST(RequestSet, LatestParameterFollowsTheLatestStartAndTheLowestActionOnATie) {
  struct Case {
    const char* label;
    std::vector<std::tuple<int32_t, int64_t, int32_t>> requests;  // action, start, parameter
    int32_t latest;
  };
  // Winners are placed against the order of insertion: action 1 is set before action 2 yet wins by
  // its start, and action 3 is set after 9.
  const Case cases[] = {
      {"empty", {}, -1},
      {"one", {{5, 100, 4}}, 4},
      {"later start wins", {{1, 300, 8}, {2, 100, 9}}, 8},
      {"tie: lowest action", {{9, 100, 2}, {3, 100, 6}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RequestSet set;
    for (const auto& r : c.requests) set.Set(std::get<0>(r), true, std::get<1>(r), std::get<2>(r));
    EXPECT_EQ(set.LatestParameter(), c.latest);
  }
}

}  // namespace
