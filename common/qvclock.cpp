// The tick clock, the centisecond clock and the wall clock they read.
#include "qvdate.h"
#include "qvfile.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>

namespace {

// The server reads the clock for every request. localtime_r takes the C library's time-zone lock
// and works the calendar out each time, so each thread keeps the local time of the last second it
// read and works it out again only when the second has changed. (Like localtime_r, the clock is
// not read in a signal handler.)
struct TLocalSecond {
  time_t sec = -1;
  struct tm local {};
};
thread_local TLocalSecond t_lastSecond;

void SystemClock(TClockReading* now) {
  struct timeval tv;
  WallClock(&tv);
  now->Sec = tv.tv_sec;
  now->Usec = int32_t(tv.tv_usec);
  TLocalSecond& last = t_lastSecond;
  if (last.sec != tv.tv_sec) {
    localtime_r(&tv.tv_sec, &last.local);
    last.sec = tv.tv_sec;
  }
  now->Local = last.local;
}

std::atomic<TClockSource> g_clock{SystemClock};

// The centisecond clock counts from 2011-12-22 00:00:00 UTC.
constexpr int64_t kClockEpoch = 1324512000;

}  // namespace

void SetClockSource(TClockSource src) { g_clock.store(src ? src : SystemClock); }

void ReadClock(TClockReading* now) { g_clock.load()(now); }

uint32_t TickTime() {
  TClockReading now;
  ReadClock(&now);
  uint32_t ms =
      uint32_t(now.Local.tm_hour * 3600 + now.Local.tm_min * 60 + now.Local.tm_sec) * 1000u +
      uint32_t(now.Usec) / 1000u;
  // One tick is 1/18.2 s; the divisor is the single-precision constant of the tick clock, so the
  // last two milliseconds of a day come out as tick 1572480.
  return uint32_t(double(ms) / 54.945053f);
}

uint32_t TickDiff(uint32_t from, uint32_t to) {
  int64_t d = int64_t(to) - int64_t(from);
  if (d < 0) d += (-d + TICKS_PER_DAY - 1) / TICKS_PER_DAY * int64_t(TICKS_PER_DAY);
  return uint32_t(d);
}

char* CurrTimeStr(char* TimeBuff) {
  TClockReading now;
  ReadClock(&now);
  std::snprintf(TimeBuff, 9, "%02u:%02u:%02u", unsigned(now.Local.tm_hour) % 100,
                unsigned(now.Local.tm_min) % 100, unsigned(now.Local.tm_sec) % 100);
  return TimeBuff;
}

uint32_t ClockDiff(uint32_t start) {
  TClockReading r;
  ReadClock(&r);
  uint32_t now = uint32_t(r.Sec - kClockEpoch) * 100u + uint32_t(r.Usec) / 10000u;
  if (start == 0) return now;
  return now - start;  // modular: right across the wrap at 2^32
}
