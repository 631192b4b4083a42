/*
 * Checks the conversions between calendar dates, TDate day numbers and their text form. Python's
 * calendar serves as the independent reference for years 1 to 9999, and hand-picked tables cover
 * what lies outside it: year 0, the upper limit of a TDate, malformed text. Day 1 is 0001-01-01,
 * and 0 doubles as "no date", which is what invalid input converts to. Some conversions also print
 * a report on stdout, so tests capture it around those calls.
 */
#include "qvdate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "run_oracle.h"

namespace {

// Python's date.toordinal() of the first of every month from 0001-01 to 9999-12, and of the day
// after 9999-12-31 (so every month's length is the difference of two neighbours).
std::vector<long> FirstOfMonthOrdinals() {
  const char* cmd =
      "python3 -c \"import datetime as d\n"
      "for y in range(1, 10000):\n"
      "  print(' '.join(str(d.date(y, m, 1).toordinal()) for m in range(1, 13)))\n"
      "print(d.date(9999, 12, 31).toordinal() + 1)\"";
  std::vector<long> v;
  std::istringstream in(RunCommand(cmd));
  // Reading stops at the first token that is not a number, so empty or garbled output gives a
  // short vector, which the caller's size check catches.
  long x;
  while (in >> x) v.push_back(x);
  return v;
}

}  // namespace

TEST(Dates, EveryDayAgreesWithPython) {
  std::vector<long> first = FirstOfMonthOrdinals();
  // Must be fatal: the loop below reads first[i + 1] up to index 119988.
  ASSERT_EQ(first.size(), 9999u * 12 + 1) << "python3 did not answer";
  for (unsigned y = 1; y <= 9999; y++) {
    for (unsigned m = 1; m <= 12; m++) {
      // For 2024-02 this is 2023 * 12 + 1 = 24277, and the difference to the next entry is 29.
      size_t i = (y - 1) * 12 + (m - 1);
      unsigned len = unsigned(first[i + 1] - first[i]);
      ASSERT_TRUE(len >= 28 && len <= 31);
      for (unsigned d = 1; d <= len; d++) {
        TDate n = DateToLong(y, m, d);
        ASSERT_EQ(n, first[i] + d - 1) << y << "-" << m << "-" << d;
        unsigned yy, mm, dd;
        LongToDate(n, &yy, &mm, &dd);
        ASSERT_TRUE(yy == y && mm == m && dd == d) << n << " gave " << yy << "-" << mm << "-" << dd;
      }
      ASSERT_FALSE(ValDate(y, m, len + 1)) << y << "-" << m;
      ASSERT_TRUE(ValDate(y, m, len)) << y << "-" << m;
    }
  }
}

TEST(Dates, Validity) {
  // Years 0 and 10000 are leap years by the 400-year rule, so February 29 is valid in both.
  struct { unsigned y, m, d; int ok; } cases[] = {
    {2000, 2, 29, 1}, {1900, 2, 29, 0}, {2024, 2, 29, 1}, {2023, 2, 29, 0}, {2023, 2, 30, 0},
    {2023, 4, 31, 0}, {2023, 6, 31, 0}, {2023, 9, 31, 0}, {2023, 11, 31, 0}, {2023, 12, 31, 1},
    {2023, 13, 1, 0}, {2023, 0, 1, 0}, {2023, 1, 0, 0}, {2023, 1, 32, 0}, {0, 2, 29, 1},
    {10000, 2, 29, 1}, {1, 1, 1, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(ValDate(c.y, c.m, c.d), c.ok) << c.y << "-" << c.m << "-" << c.d;
}

TEST(Dates, DayNumbers) {
  EXPECT_EQ(DateToLong(1, 1, 1), 1);
  EXPECT_EQ(DateToLong(1900, 1, 1), 693596);
  EXPECT_EQ(DateToLong(2000, 1, 1), 730120);
  EXPECT_EQ(DateToLong(2023, 2, 30), 0);
  // Year 0 has 366 days and its last is day 0, so its first is -365.
  EXPECT_EQ(DateToLong(0, 1, 1), -365);
  EXPECT_EQ(DateToLong(0, 12, 31), 0);  // the day before day 1 is "no date" itself
  // Five million years are about 1.83 billion days, which a 32-bit TDate still holds; six million
  // are about 2.19 billion.
  EXPECT_GT(DateToLong(5000000, 1, 1), 0);
  EXPECT_EQ(DateToLong(6000000, 1, 1), 0);  // does not fit a TDate
  EXPECT_EQ(DateToLong(4294967295u, 12, 31), 0);

  unsigned y, m, d;
  LongToDate(0, &y, &m, &d);
  EXPECT_TRUE(y == 1 && m == 1 && d == 0);
  LongToDate(DateToLong(12345, 6, 7), &y, &m, &d);
  EXPECT_TRUE(y == 12345 && m == 6 && d == 7);
  EXPECT_EQ(DateToLong(5879611, 7, 11), INT32_MAX);  // the last day a TDate holds
  LongToDate(INT32_MAX, &y, &m, &d);
  EXPECT_TRUE(y == 5879611 && m == 7 && d == 11);
  EXPECT_EQ(DateToLong(5879611, 7, 12), 0);
  LongToDate(-5, &y, &m, &d);  // no defined result, but no harm
  DATETOSTRCTX ctx;
  testing::internal::CaptureStdout();
  EXPECT_LT(std::strlen(DateToStr_r(-5, &ctx)), sizeof ctx.buff);
  EXPECT_LT(std::strlen(DateToStr_r(INT32_MIN, &ctx)), sizeof ctx.buff);
  testing::internal::GetCapturedStdout();
}

TEST(Dates, Text) {
  // The report ends with the year in hex (03e6 is 998). Year 999 is the first printed without one,
  // and day 0 is silent too.
  struct { TDate date; const char* text; const char* report; } cases[] = {
    {DateToLong(2024, 3, 5), "20240305", ""},
    {DateToLong(999, 1, 1), "09990101", ""},
    {DateToLong(998, 12, 31), "09981231", "!break:common/datestr/21: 5050:03e6\n"},
    {1, "00010101", "!break:common/datestr/21: 5050:0001\n"},
    {0, "00010100", ""},
    {DateToLong(9999, 12, 31), "99991231", ""},
    {DateToLong(12345, 6, 7), "123450607", ""},
  };
  for (auto& c : cases) {
    DATETOSTRCTX ctx;
    testing::internal::CaptureStdout();
    char* r = DateToStr_r(c.date, &ctx);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, ctx.buff);
    EXPECT_STREQ(ctx.buff, c.text);
    EXPECT_EQ(out, c.report) << c.text;
  }
}

TEST(Dates, Parsing) {
  // Missing digits act as zeros on the right, and a zero month or day counts as 1: "2" becomes
  // 2000-00-00, hence 2000-01-01. Null and empty text are not filled up but give 0.
  struct { const char* text; TDate date; } cases[] = {
    {nullptr, 0},
    {"", 0},
    {"2023-01-", 0},
    {"2023021x", 0},
    {"20230230", 0},
    {" 2023010", 0},
    {"00000000", 1},
    {"0", 1},
    {"2023", DateToLong(2023, 1, 1)},
    {"202302", DateToLong(2023, 2, 1)},
    {"2", DateToLong(2000, 1, 1)},
    {"20240305", DateToLong(2024, 3, 5)},
    {"20240305xyz", DateToLong(2024, 3, 5)},  // only the first 8 characters count
    {"20240300", DateToLong(2024, 3, 1)},
    {"00000229", 0},  // year 0 counts as 1, not a leap year
    {"00040229", DateToLong(4, 2, 29)},
    {"99991231", DateToLong(9999, 12, 31)},
  };
  for (auto& c : cases)
    EXPECT_EQ(StrToDate(c.text), c.date) << (c.text ? c.text : "(null)");

  // Every printed date from 0999-01-01 on reads back.
  DATETOSTRCTX ctx;
  // A step of 29 days drifts through the days of the month (January 1, January 30, February 28),
  // covering about 113,000 dates.
  for (TDate n = DateToLong(999, 1, 1); n <= DateToLong(9999, 12, 31); n += 29)
    ASSERT_EQ(StrToDate(DateToStr_r(n, &ctx)), n) << ctx.buff;
}
