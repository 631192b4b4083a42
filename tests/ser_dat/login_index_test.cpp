// The logged-in users index (19) at a stop: emptied whatever the last request served left behind.
#include "datsrv_fix.h"
#include "ndx.h"
#include "recidx_sets.h"
#include "sigcomm.h"

namespace {

using namespace datsrvfix;

unsigned LoginEntries() {
  unsigned n = 0;
  EXPECT_EQ(RecIdxWalk(
                19, [](const char*, unsigned, const TDref*, void* p) { ++*static_cast<unsigned*>(p); }, &n),
            0);
  return n;
}

// The stop's clear runs after the last request was served: that request's cancel flags (its
// connection closed while it ran, or it was cancelled in the queue) and its start time stay as
// it left them. Four sessions' keys, as a data-service run of four clients leaves them when the
// stop resets the sessions before their logouts are served.
TEST_F(DataServiceTest, StopEmptiesTheLoginIndexWhateverTheLastRequestLeft) {
  struct Case {
    const char* what;
    X_TStatus flag;
    bool late;  // the last request began long ago (its time slice is spent)
  } cases[] = {
      {"the last request ended normally", 0, false},
      {"its connection closed while it ran", X_KILL, false},
      {"it was cancelled in the queue", X_TStatus(X_KILL | X_ABANDON), false},
      {"its time slice was spent and the stop began", 0, true},
      {"cancelled, slice spent", X_KILL, true},
  };
  TPckTimeOver saved = X_PckTimeOver;
  uint32_t (*clock)(uint32_t) = LoopClockHook;
  X_PckTimeOver = ServerPckTimeOver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int node = 1; node <= 4; ++node) {
      TDref user = {};
      user.RecId.RecNo = uint32_t(10 + node);
      user.RecId.Dfile = 3;
      user.UniqNum = 1;
      std::string key = UserString("load", node);
      ASSERT_EQ(add_or_del(19, reinterpret_cast<const uint8_t*>(&user), key.c_str(), 1), 0);
    }
    ASSERT_EQ(LoginEntries(), 4u);
    X_PacketFlag = c.flag;
    PckStartClock = c.late ? 1 : 0;
    if (c.late) LoopClockHook = [](uint32_t) -> uint32_t { return 1000; };
    X_quit = c.late ? 1 : 0;
    EXPECT_EQ(ClearLoginIndexNow(), 0);
    X_PacketFlag = 0;
    PckStartClock = 0;
    X_quit = 0;
    LoopClockHook = clock;
    EXPECT_EQ(LoginEntries(), 0u);
  }
  X_PckTimeOver = saved;
  LoopClockHook = clock;
}

}  // namespace
