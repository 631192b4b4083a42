// The process-wide program-mode record. The server's start-up options and its console set the
// mode bits; lower layers (the index engine's checks) only read them.
#pragma once
#include <cstdint>

typedef uint16_t TProgMode;
enum : TProgMode {
  pmTest = 1,      // test mode: test-level messages, extra listings
  pmLog = 8,       // packet trace
  pmTest2 = 0x80,  // debug mode: debug-level messages and the index engine's checks
};

struct TMemInfo {
  TProgMode ProgMode = 0;
  TProgMode InitProgMode = 0;
};

extern TMemInfo MemInfo;

// For tests: every mode bit back to 0.
void MemInfoResetForTests();
