// Time stamps (TTimeId) and the version stamp (TDbVersion) that every database file carries.
//
// A TTimeId is {Date: day number, Time: ticks since midnight at 18.2 Hz}; all zeros is empty.
// Two values are ordered by Date, then Time. A TDbVersion lies at bytes 128-159 of every data set
// and index file:
//   0   8  Id       identity of the database (the identity record's DbId)
//   8   8  Age      the database age the file was last brought up to
//   16  8  Rebuild  time of the last rebuild
//   24  8  reserved, zero
// Example, a file of database {Date 739600, Time 500000} stamped with age {739601, 3}:
//   10 49 0b 00 20 a1 07 00  11 49 0b 00 03 00 00 00  00 .. (16 zero bytes)
#pragma once
#include <cstdint>

#ifndef VK_TDBVERSION_DEFINED
#define VK_TDBVERSION_DEFINED
#pragma pack(push, 1)
struct TTimeId {
  int32_t Date;  // day number
  int32_t Time;  // ticks since midnight
};
struct TDbVersion {
  TTimeId Id;       // identity of the database
  TTimeId Age;      // database age the file was last synchronised to
  TTimeId Rebuild;  // time of the last rebuild
  uint8_t Reserved[8];
};
#pragma pack(pop)
static_assert(sizeof(TTimeId) == 8, "TTimeId");
static_assert(sizeof(TDbVersion) == 32, "TDbVersion");
#endif
typedef TTimeId* PTimeId;
typedef TDbVersion* PDbVersion;

// Now: today's day number and the tick time of day.
void CreateTimeId(TTimeId* t);
void CopyTimeId(TTimeId* dst, const TTimeId* src);
// -1, 0 or 1 by Date, then Time.
int CompTimeId(const TTimeId* a, const TTimeId* b);
void EmptyTimeId(TTimeId* t);
bool IsEmptyTimeId(const TTimeId* t);
