// Date-time values on both sides of 1970 and of leap days.
#include <gtest/gtest.h>

#include "ptypes/clock.h"
#include "ptypes/ptypes.h"

TEST(DateTime, UnixEpochOnTheScale) {
  EXPECT_EQ(pt::encodedate(1970, 1, 1), kUnixEpochMs);
  EXPECT_EQ(pt::utodatetime(0), kUnixEpochMs);
  EXPECT_EQ(pt::encodedate(1, 1, 1), 0);
}
