// Dates as day numbers (0001-01-01 is day 1) and their eight-digit text form.
#include "qvdate.h"
#include "qvdefs.h"

#include <cstdint>
#include <cstdio>

namespace {

// Converts between calendar dates, day numbers and digit text by Gregorian leap year arithmetic,
// without tables. StrToDate and CurrDate build their results through DateToLong, which checks with
// ValDate and returns 0 for an impossible date. DateToStr_r goes the other way through LongToDate.
bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Day number of 0999-01-01: earlier dates are reported when printed.
constexpr TDate kFirstGoodDate = 364513;

}  // namespace

int ValDate(unsigned year, unsigned month, unsigned day) {
  if (month == 0 || month > 12 || day == 0 || day > 31) return 0;
  if (day == 31 && (month == 4 || month == 6 || month == 9 || month == 11)) return 0;
  if (month == 2 && (day > 29 || (day == 29 && !IsLeap(year)))) return 0;
  return 1;
}

TDate DateToLong(unsigned year, unsigned month, unsigned day) {
  if (!ValDate(year, month, day)) return 0;
  const int64_t c = year / 100, y = year % 100;
  // Days before the year, with its own leap day already counted if it has one; January and
  // February take that day back below.
  int64_t n = c * 146097 / 4 + y * 1461 / 4 - 365;
  if (month <= 2 && IsLeap(year)) n--;
  if (month == 1)
    n += day;
  else if (month == 2)
    n += 31 + day;
  else
    n += (153 * int64_t(month) - 457) / 5 + 59 + day;
  if (n > INT32_MAX) return 0;  // after 5879611-07-11
  return TDate(n);
}

void LongToDate(TDate lng, unsigned* year, unsigned* month, unsigned* day) {
  int64_t rest = lng;
  int64_t y = 0;
  if (rest > 146097) {  // whole 400-year cycles
    // The - 1 keeps the last day of a cycle inside it: 146098 leaves 1, the first day of year 401.
    int64_t cycles = (rest - 1) / 146097;
    rest -= cycles * 146097;
    y += 400 * cycles;
  }
  // At most three steps, as the fourth century is a day longer: day 146097 must end as 0400-12-31,
  // not in year 401.
  for (int i = 0; i < 3 && rest > 36524; i++) {  // centuries: 36524, 36524, 36524, 36525
    rest -= 36524;
    y += 100;
  }
  if (rest > 1461) {  // 4-year blocks
    int64_t blocks = (rest - 1) / 1461;
    rest -= blocks * 1461;
    y += 4 * blocks;
  }
  for (int i = 0; i < 3 && rest > 365; i++) {  // years: 365, 365, 365, 366
    rest -= 365;
    y += 1;
  }
  y += 1;
  const unsigned yr = unsigned(y);
  const int leap = IsLeap(yr) ? 1 : 0;
  int64_t m, d;
  if (rest <= 31) {
    m = 1;
    d = rest;
  } else if (rest <= 59 + leap) {
    m = 2;
    d = rest - 31;
  } else {
    // Days counted from March 1, undoing DateToLong's formula: r 32 gives month 4, day 1.
    int64_t r = rest - 59 - leap;
    m = (5 * r - 3) / 153 + 3;
    d = r - (153 * m - 457) / 5;
  }
  *year = yr;
  *month = unsigned(m);
  *day = unsigned(d);
}

// The text lives in pctx->buff, so it is valid as long as pctx and until its next use.
char* DateToStr_r(TDate date, PDATETOSTRCTX pctx) {
  unsigned y, m, d;
  LongToDate(date, &y, &m, &d);
  // The diagnostic's place is fixed ("common/datestr", line 21), as logs have always named it: it
  // is not this line.
  if (date >= 1 && date < kFirstGoodDate) linux_break_point(brkBADDATE, y, "common/datestr", 21);
  std::snprintf(pctx->buff, sizeof pctx->buff, "%4.4u%02u%02u", y, m, d);
  return pctx->buff;
}

TDate StrToDate(const char* str) {
  if (!str || !str[0]) return 0;
  char t[8];
  bool ended = false;
  for (int i = 0; i < 8; i++) {
    // Once the NUL is met, str is not read again and zeros fill the rest.
    if (!ended && !str[i]) ended = true;
    t[i] = ended ? '0' : str[i];
    if (t[i] < '0' || t[i] > '9') return 0;
  }
  auto num = [&t](int from, int n) {
    unsigned v = 0;
    for (int i = from; i < from + n; i++) v = v * 10 + unsigned(t[i] - '0');
    // A part of zeros counts as 1, so "2024" means 2024-01-01. Padding is on the right: "20241" is
    // October 1.
    return v ? v : 1u;
  };
  return DateToLong(num(0, 4), num(4, 2), num(6, 2));
}

TDate CurrDate() {
  TClockReading now;
  ReadClock(&now);
  return DateToLong(unsigned(now.Local.tm_year + 1900), unsigned(now.Local.tm_mon + 1),
                    unsigned(now.Local.tm_mday));
}
