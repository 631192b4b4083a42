// The handle registry under the continuations: a released handle never resolves again, however
// often its slot is reused, and a handle resolves only with its own kind.
#include <gtest/gtest.h>

#include "pktreg.h"

TEST(ContinuationRegistry, ReleasedHandlesStayDeadThroughEveryReuseOfTheirSlot) {
  RegHandleReset();
  int a = 0, b = 0;
  uint32_t first = RegHandleNew(rkThCont, &a);
  ASSERT_NE(0u, first);
  RegHandleRelease(first);
  std::vector<uint32_t> old = {first};
  // Far more reuses than a 16-bit generation holds.
  for (int i = 0; i < 70000; ++i) {
    uint32_t h = RegHandleNew(rkThCont, &b);
    ASSERT_NE(0u, h);
    ASSERT_EQ(nullptr, RegHandleGet(first, rkThCont)) << i;
    if (i % 10007 == 0) old.push_back(h);
    RegHandleRelease(h);
  }
  for (uint32_t h : old) EXPECT_EQ(nullptr, RegHandleGet(h, rkThCont));
  uint32_t h = RegHandleNew(rkKeyCont, &a);
  EXPECT_EQ(&a, RegHandleGet(h, rkKeyCont));
  for (TRegKind k : {rkNone, rkRequest, rkContinuation, rkThCont, rkBrowseCont, rkInternalReq, rkParked})
    EXPECT_EQ(nullptr, RegHandleGet(h, k));
  RegHandleRelease(h);
  RegHandleRelease(h);  // twice: nothing
  EXPECT_EQ(0u, RegHandleCount());
  RegHandleReset();
}
