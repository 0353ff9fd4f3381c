// Date-time values: milliseconds since 0001-01-01 00:00 on the proleptic
// Gregorian calendar, as PTypes counts them.
#include <cstring>

#include "ptypes/clock.h"
#include "ptypes/ptypes.h"

namespace pt {
namespace {

// Converts between calendar fields and one millisecond count, with day numbers as the meeting
// point. encodedate validates, gets days since 1970 and shifts them to the 0001 scale; decodedate
// undoes this. Dividing by kMsPerDay gives the day and the remainder gives the time, so a date and
// a span from encodetime can be added. Both encoders give -1 on bad input, so check each part
// first: a date plus -1 still passes isvalid as the day before.
constexpr datetime kMsPerDay = 86400000LL;
// 0001-01-01 is this many days before 1970-01-01.
constexpr long long kDaysTo1970 = 719162;
// One past the last valid moment: 10000-01-01.
constexpr datetime kEnd = 3652059LL * kMsPerDay;

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March so that a leap day comes last; January and February belong to the
  // year before. 2000-03-01 gives era 5, yoe 0 and doy 0, hence 5 * 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out so that the last day of a 400-year era stays in its year: 2000-02-29
  // has doe 146096, and (146096 - 100 + 4 - 1) / 365 is 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

}  // namespace

bool isleapyear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysinmonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && isleapyear(year) ? 1 : 0);
}

bool isdatevalid(int year, int month, int day) {
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= daysinmonth(year, month);
}

bool istimevalid(int hour, int min, int sec, int msec) {
  return hour >= 0 && hour < 24 && min >= 0 && min < 60 && sec >= 0 && sec < 60 && msec >= 0 &&
         msec < 1000;
}

bool isvalid(datetime d) { return d >= 0 && d < kEnd; }

datetime encodedate(int year, int month, int day) {
  if (!isdatevalid(year, month, day)) return invdatetime;
  return (DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kDaysTo1970) *
         kMsPerDay;
}

bool decodedate(datetime d, int& year, int& month, int& day) {
  if (!isvalid(d)) {
    year = month = day = 0;
    return false;
  }
  CivilFromDays(d / kMsPerDay - kDaysTo1970, year, month, day);
  return true;
}

datetime encodetime(int hour, int min, int sec, int msec) {
  if (!istimevalid(hour, min, sec, msec)) return invdatetime;
  return ((static_cast<datetime>(hour) * 60 + min) * 60 + sec) * 1000 + msec;
}

bool decodetime(datetime d, int& hour, int& min, int& sec, int& msec) {
  if (!isvalid(d)) {
    hour = min = sec = msec = 0;
    return false;
  }
  // isvalid has ruled out negative values, so the remainder lies within 0 to 86399999.
  datetime t = d % kMsPerDay;
  msec = static_cast<int>(t % 1000);
  t /= 1000;
  sec = static_cast<int>(t % 60);
  t /= 60;
  min = static_cast<int>(t % 60);
  hour = static_cast<int>(t / 60);
  return true;
}

bool decodetime(datetime d, int& hour, int& min, int& sec) {
  int msec;
  return decodetime(d, hour, min, sec, msec);
}

int dayofweek(datetime d) {
  if (!isvalid(d)) return -1;
  // 0001-01-01 was a Monday.
  return static_cast<int>((d / kMsPerDay + 1) % 7);
}

datetime utodatetime(time_t u) { return kUnixEpochMs + static_cast<datetime>(u) * 1000; }

datetime now(bool utc) {
  datetime t = Clock::NowMs();
  if (!utc) {
    // The offset is looked up for this very moment, so daylight saving follows the date; if the
    // lookup fails the result stays UTC.
    time_t u = static_cast<time_t>((t - kUnixEpochMs) / 1000);
    struct tm local;
    if (localtime_r(&u, &local) != nullptr) t += static_cast<datetime>(local.tm_gmtoff) * 1000;
  }
  return t;
}

std::string dttostring(datetime d, const char* fmt) {
  int year, month, day, hour, min, sec;
  if (fmt == nullptr || !decodedate(d, year, month, day) || !decodetime(d, hour, min, sec)) return std::string();
  struct tm t;
  memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_wday = dayofweek(d);
  // Counted from 0, as strftime expects: 1 February gives 31.
  t.tm_yday = static_cast<int>((d - encodedate(year, 1, 1)) / kMsPerDay);
  char buf[256];
  // strftime returns 0 when the text and its terminator exceed the buffer, so the result is then
  // empty, not cut.
  size_t n = strftime(buf, sizeof buf, fmt, &t);
  return std::string(buf, n);
}

}  // namespace pt
