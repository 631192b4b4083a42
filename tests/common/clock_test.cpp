#include "qvdate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TClockReading g_now;

void FakeClock(TClockReading* now) { *now = g_now; }

class Clock : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSource(FakeClock); }
  void TearDown() override { SetClockSource(nullptr); }

  // Local time of day h:m:s + us microseconds on 2024-03-05, with Unix time `sec`.
  static void Set(int h, int m, int s, int us, int64_t sec = 1709596800) {
    std::memset(&g_now, 0, sizeof g_now);
    g_now.Sec = sec;
    g_now.Usec = us;
    g_now.Local.tm_year = 124;
    g_now.Local.tm_mon = 2;
    g_now.Local.tm_mday = 5;
    g_now.Local.tm_hour = h;
    g_now.Local.tm_min = m;
    g_now.Local.tm_sec = s;
  }
};

}  // namespace

TEST_F(Clock, TickTime) {
  struct { int h, m, s, us; uint32_t ticks; } cases[] = {
    {0, 0, 0, 0, 0},
    {0, 0, 0, 54944, 0},
    {0, 0, 0, 54999, 0},  // whole milliseconds only
    {0, 0, 0, 55000, 1},
    {0, 1, 0, 0, 1092},
    {23, 59, 59, 997000, 1572479},
    {23, 59, 59, 997999, 1572479},
    {23, 59, 59, 998000, 1572480},
    {23, 59, 59, 999999, 1572480},
  };
  for (auto& c : cases) {
    Set(c.h, c.m, c.s, c.us);
    EXPECT_EQ(TickTime(), c.ticks) << c.h << ":" << c.m << ":" << c.s << "." << c.us;
  }

  // Never backwards within a day, 18 or 19 ticks a second.
  uint32_t last = 0;
  for (int sec = 0; sec < 86400; sec += 7) {
    Set(sec / 3600, sec / 60 % 60, sec % 60, 500000);
    uint32_t t = TickTime();
    ASSERT_GE(t, last);
    ASSERT_NEAR(double(t), sec * 18.2 + 9.1, 1.0);
    last = t;
  }
}

TEST_F(Clock, TickDiff) {
  struct { uint32_t from, to, diff; } cases[] = {
    {1572000, 100, 580},  // across midnight: a day is 1572480 ticks
    {5, 5, 0},
    {100, 1572000, 1571900},
    {1572480, 0, 0},
    {1572479, 0, 1},
    {0, 1572480, 1572480},
    {4000000000u, 0, 389120},  // as many days as it takes
  };
  for (auto& c : cases)
    EXPECT_EQ(TickDiff(c.from, c.to), c.diff) << c.from << " -> " << c.to;
}

TEST_F(Clock, CurrTimeStrShowsTheLocalTime) {
  struct { int h, m, s; const char* text; } cases[] = {
    {0, 0, 0, "00:00:00"}, {7, 5, 3, "07:05:03"}, {12, 30, 45, "12:30:45"}, {23, 59, 59, "23:59:59"},
  };
  for (auto& c : cases) {
    Set(c.h, c.m, c.s, 999999);
    char buf[9];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(CurrTimeStr(buf), buf);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST_F(Clock, ClockDiff) {
  const int64_t epoch = 1324512000;
  Set(0, 0, 0, 345678, epoch + 12);
  EXPECT_EQ(ClockDiff(0), 1234u);
  EXPECT_EQ(ClockDiff(1000), 234u);

  // Across the wrap at 2^32 centiseconds: the elapsed time, not the distance to the wrap.
  const int64_t wrapSec = 42949672;  // 4294967200 centiseconds
  Set(0, 0, 0, 0, epoch + wrapSec);
  uint32_t before = ClockDiff(0);
  EXPECT_EQ(before, 4294967200u);
  Set(0, 0, 3, 0, epoch + wrapSec + 3);
  uint32_t after = ClockDiff(0);
  EXPECT_EQ(after, 204u);  // 4294967500 mod 2^32
  EXPECT_EQ(ClockDiff(before), 300u);
  // A start just after now reads as almost a whole turn of the clock.
  EXPECT_EQ(ClockDiff(after + 5), 4294967291u);
}

TEST_F(Clock, CurrDate) {
  Set(23, 59, 59, 0);
  EXPECT_EQ(CurrDate(), DateToLong(2024, 3, 5));
}

TEST(RealClock, Readings) {
  uint32_t start = ClockDiff(0);
  uint32_t d = ClockDiff(start);
  EXPECT_LT(d, 100u);
  EXPECT_LE(TickTime(), 1572480u + 18);  // a leap second may add a few
  char buf[9];
  EXPECT_EQ(std::strlen(CurrTimeStr(buf)), 8u);
  TDate today = CurrDate();
  EXPECT_GT(today, DateToLong(2020, 1, 1));
  EXPECT_LT(today, DateToLong(2200, 1, 1));
}

// The system clock converts its second to local time once and keeps the result for the readings
// of the same second: every reading, on both sides of a change of the second, must still carry
// the local time of its own second.
TEST(RealClock, LocalTimeIsTheReadingsOwnSecond) {
  int changes = 0;
  TClockReading last{};
  ReadClock(&last);
  for (long i = 0; changes < 2 && i < 50000000; ++i) {
    TClockReading r;
    ReadClock(&r);
    time_t t = time_t(r.Sec);
    struct tm want;
    ASSERT_NE(localtime_r(&t, &want), nullptr);
    ASSERT_EQ(r.Local.tm_sec, want.tm_sec) << "reading " << i;
    ASSERT_EQ(r.Local.tm_min, want.tm_min);
    ASSERT_EQ(r.Local.tm_hour, want.tm_hour);
    ASSERT_EQ(r.Local.tm_mday, want.tm_mday);
    ASSERT_EQ(r.Local.tm_mon, want.tm_mon);
    ASSERT_EQ(r.Local.tm_year, want.tm_year);
    ASSERT_EQ(r.Local.tm_wday, want.tm_wday);
    ASSERT_EQ(r.Local.tm_yday, want.tm_yday);
    ASSERT_EQ(r.Local.tm_isdst, want.tm_isdst);
    ASSERT_EQ(r.Local.tm_gmtoff, want.tm_gmtoff);
    if (r.Sec != last.Sec) ++changes;
    last = r;
  }
  EXPECT_EQ(changes, 2) << "the second did not change twice";
}
