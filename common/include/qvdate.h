// Clocks and dates: the tick clock (18.2 ticks a second from local midnight), the centisecond
// clock, and dates as day numbers with their eight-digit text form.
#pragma once
#include <cstdint>
#include <ctime>

// Day number in the proleptic Gregorian calendar: 0001-01-01 is day 1; 0 means no date.
typedef int32_t TDate;

// Ticks in one local day, and in one minute.
constexpr uint32_t TICKS_PER_DAY = 1572480;
constexpr uint32_t TICKS_PER_MIN = 1092;

// Receives the date text.
struct DATETOSTRCTX {
  char buff[20];
};
typedef DATETOSTRCTX* PDATETOSTRCTX;

// Tick value of the local time of day: milliseconds since midnight / 54.945053, 0..1572480.
uint32_t TickTime();
// Ticks from `from` to `to`, across midnight (a day is added while the difference is negative).
uint32_t TickDiff(uint32_t from, uint32_t to);
// The local clock time "HH:MM:SS" in TimeBuff (at least 9 bytes); returns TimeBuff.
char* CurrTimeStr(char* TimeBuff);
// start 0: the centisecond value of now (hundredths since 2011-12-22 00:00:00 UTC, mod 2^32);
// otherwise the centiseconds elapsed since `start` (now - start, mod 2^32).
uint32_t ClockDiff(uint32_t start);

// Today's local date.
TDate CurrDate();
// Whether year/month/day form a valid date (any year, 0 included).
int ValDate(unsigned year, unsigned month, unsigned day);
// The day number of a date; 0 when it is not valid or its day number does not fit a TDate.
TDate DateToLong(unsigned year, unsigned month, unsigned day);
// The date of a day number (from 1 on; 0 gives year 1, month 1, day 0).
void LongToDate(TDate lng, unsigned* year, unsigned* month, unsigned* day);
// "YYYYMMDD" (the year at least four digits) in pctx->buff; returns it. Dates before 0999-01-01
// are printed too, after a brkBADDATE report.
char* DateToStr_r(TDate date, PDATETOSTRCTX pctx);
// The day number of an eight-digit text (only the first 8 characters count, a shorter text is
// filled up with '0', a 0 year, month or day counts as 1); 0 when refused.
TDate StrToDate(const char* str);

// ---- The wall clock ------------------------------------------------------------------------
// One reading of the wall clock: Unix seconds, microseconds, and the same moment as local time.
struct TClockReading {
  int64_t Sec;
  int32_t Usec;
  struct tm Local;
};
typedef void (*TClockSource)(TClockReading* now);
// Replaces the wall clock (for tests); nullptr restores the system clock.
void SetClockSource(TClockSource src);
// Reads the wall clock in use.
void ReadClock(TClockReading* now);
