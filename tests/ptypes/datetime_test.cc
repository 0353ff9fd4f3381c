// Date-time values on both sides of 1970 and of leap days, time of day, the
// invalid value, and the 12-hour text pattern the plug-in formats dates with.
#include <gtest/gtest.h>

#include <string>

#include "ptypes/clock.h"
#include "ptypes/ptypes.h"

namespace {

// Milliseconds in a day: 24 * 60 * 60 * 1000. Adding kDay to a midnight gives the next midnight,
// and adding kDay - 1 gives the last moment of the same day.
constexpr pt::datetime kDay = 86400000LL;

struct DateCase {
  int year, month, day;
  long long unixSeconds;  // midnight UTC of that day
  // The day of the year exposes a wrong leap rule that a plain date might hide: 1 March is day 060
  // in 1900, which has no leap day, but day 061 in 2000.
  const char* weekdayAndYearDay;  // strftime "%a %j"
};

// Reference values from the proleptic Gregorian calendar (as POSIX timegm
// counts them).
const DateCase kDates[] = {
    {1, 1, 1, -62135596800LL, "Mon 001"},
    {1600, 2, 29, -11670998400LL, "Tue 060"},
    {1900, 2, 28, -2203977600LL, "Wed 059"},
    {1900, 3, 1, -2203891200LL, "Thu 060"},
    {1969, 12, 31, -86400LL, "Wed 365"},
    {1970, 1, 1, 0, "Thu 001"},
    {2000, 2, 29, 951782400LL, "Tue 060"},
    {2000, 3, 1, 951868800LL, "Wed 061"},
    {2024, 2, 29, 1709164800LL, "Thu 060"},
    {9999, 12, 31, 253402214400LL, "Fri 365"},
};

TEST(DateTime, EncodesAndDecodesDatesAroundTheEpochAndLeapDays) {
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    pt::datetime d = pt::encodedate(c.year, c.month, c.day);
    EXPECT_EQ(d, pt::utodatetime(static_cast<time_t>(c.unixSeconds)));
    // Repeats the check with plain arithmetic, so an error shared by encodedate and utodatetime
    // still shows. For 1969-12-31 the expected value is kUnixEpochMs - 86400000.
    EXPECT_EQ(d, kUnixEpochMs + c.unixSeconds * 1000);
    EXPECT_TRUE(pt::isvalid(d));
    // Any moment of the day decodes to the same date.
    for (pt::datetime within : {d, d + kDay / 2, d + kDay - 1}) {
      int y = 0, m = 0, dd = 0;
      ASSERT_TRUE(pt::decodedate(within, y, m, dd));
      EXPECT_EQ(y, c.year);
      EXPECT_EQ(m, c.month);
      EXPECT_EQ(dd, c.day);
    }
    EXPECT_EQ(pt::dttostring(d, "%a %j"), c.weekdayAndYearDay);
  }
  // Pins the zero of the scale to midnight of 0001-01-01. Together with the first row of kDates
  // this requires kUnixEpochMs to be 62135596800000.
  EXPECT_EQ(pt::encodedate(1, 1, 1), 0);
}

TEST(DateTime, RejectsImpossibleDates) {
  // 1900 and 2100 divide by 100 but not by 400, so they have no 29 February. The other rows pass
  // the end of a month, use 13 or 0 as a month, 0 as a day, or a year outside 1 to 9999.
  const int bad[][3] = {{1900, 2, 29}, {2023, 2, 29}, {2100, 2, 29}, {2000, 2, 30}, {2000, 4, 31},
                        {2000, 13, 1}, {2000, 0, 1},  {2000, 1, 0},  {0, 1, 1},     {10000, 1, 1}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::to_string(b[0]) + "-" + std::to_string(b[1]) + "-" + std::to_string(b[2]));
    EXPECT_EQ(pt::encodedate(b[0], b[1], b[2]), pt::invdatetime);
  }
}

TEST(DateTime, ValidRangeEndsWithTheLastMillisecondOf9999) {
  // The exclusive end of the range, the midnight that would begin year 10000. It is reached by
  // adding a day because encodedate refuses that year.
  const pt::datetime end = pt::encodedate(9999, 12, 31) + kDay;
  EXPECT_FALSE(pt::isvalid(pt::invdatetime));
  EXPECT_FALSE(pt::isvalid(-1));
  EXPECT_TRUE(pt::isvalid(0));
  EXPECT_TRUE(pt::isvalid(end - 1));
  EXPECT_FALSE(pt::isvalid(end));

  int y = 1, m = 1, d = 1, hh = 1, mm = 1, ss = 1, ms = 1;
  EXPECT_FALSE(pt::decodedate(-1, y, m, d));
  EXPECT_FALSE(pt::decodetime(-1, hh, mm, ss, ms));
  // A value out of range formats as empty text, at both ends of the scale.
  EXPECT_EQ(pt::dttostring(-1, "%Y"), "");
  EXPECT_EQ(pt::dttostring(end, "%Y"), "");

  ASSERT_TRUE(pt::decodetime(end - 1, hh, mm, ss, ms));
  // Packs the four fields into one number, hhmmss followed by three digits of milliseconds, so a
  // single comparison checks them all: 23:59:59.999 becomes 235959999.
  EXPECT_EQ(hh * 10000000 + mm * 100000 + ss * 1000 + ms, 235959999);
}

TEST(DateTime, TimeOfDayRoundTrips) {
  const int times[][4] = {{0, 0, 0, 0}, {0, 30, 0, 0}, {12, 0, 0, 1}, {12, 30, 15, 500}, {23, 59, 59, 999}};
  for (const auto& t : times) {
    pt::datetime span = pt::encodetime(t[0], t[1], t[2], t[3]);
    // A time of day is its milliseconds since midnight. 12:30:15.500 is 45015 seconds and 500 ms,
    // so 45015500, which can be added directly to an encoded date.
    EXPECT_EQ(span, ((t[0] * 60LL + t[1]) * 60 + t[2]) * 1000 + t[3]);
    // On a day before 1970 as well as after it.
    for (pt::datetime day : {pt::encodedate(1969, 12, 31), pt::encodedate(2024, 2, 29)}) {
      int hh, mm, ss, ms;
      ASSERT_TRUE(pt::decodetime(day + span, hh, mm, ss, ms));
      EXPECT_EQ(hh, t[0]);
      EXPECT_EQ(mm, t[1]);
      EXPECT_EQ(ss, t[2]);
      EXPECT_EQ(ms, t[3]);
    }
  }
  // Each field is tried at its first value past the end. 24:00 is refused, not taken as the next
  // midnight, and negative fields are refused too.
  const int bad[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}, {0, 0, 0, -1}};
  for (const auto& b : bad) EXPECT_EQ(pt::encodetime(b[0], b[1], b[2], b[3]), pt::invdatetime);
}

TEST(DateTime, UnixSecondsBeforeAndAfter1970) {
  EXPECT_EQ(pt::utodatetime(0), kUnixEpochMs);
  // Here -1 is an ordinary time, one second before the epoch, although C time functions also
  // return it as an error.
  pt::datetime before = pt::utodatetime(-1);
  int y, m, d, hh, mm, ss, ms;
  ASSERT_TRUE(pt::decodedate(before, y, m, d));
  ASSERT_TRUE(pt::decodetime(before, hh, mm, ss, ms));
  EXPECT_EQ(pt::dttostring(before, "%Y-%m-%d %H:%M:%S"), "1969-12-31 23:59:59");
  // One second less than the 2000-03-01 entry of kDates, so it must still fall on the leap day.
  EXPECT_EQ(pt::dttostring(pt::utodatetime(951868799), "%Y-%m-%d %H:%M:%S"), "2000-02-29 23:59:59");
  // The scale's conversion back to Unix seconds, as the loop uses it.
  EXPECT_EQ((pt::utodatetime(1700000000) - kUnixEpochMs) / 1000, 1700000000);
}

TEST(DateTime, TwelveHourPatternAroundMidnightAndNoon) {
  const char* pattern = "%Y-%m-%d %I:%M:%S %p";
  struct {
    int h, m, s;
    const char* text;
  } cases[] = {
      {0, 0, 0, "2024-02-29 12:00:00 AM"},  {0, 30, 0, "2024-02-29 12:30:00 AM"},
      {1, 5, 9, "2024-02-29 01:05:09 AM"},  {11, 59, 59, "2024-02-29 11:59:59 AM"},
      {12, 0, 0, "2024-02-29 12:00:00 PM"}, {12, 30, 0, "2024-02-29 12:30:00 PM"},
      {13, 5, 9, "2024-02-29 01:05:09 PM"}, {23, 59, 59, "2024-02-29 11:59:59 PM"},
  };
  const pt::datetime day = pt::encodedate(2024, 2, 29);
  for (const auto& c : cases)
    EXPECT_EQ(pt::dttostring(day + pt::encodetime(c.h, c.m, c.s), pattern), c.text);
  EXPECT_EQ(pt::dttostring(pt::encodedate(1969, 12, 31) + pt::encodetime(23, 59, 0), pattern),
            "1969-12-31 11:59:00 PM");
}

}  // namespace
