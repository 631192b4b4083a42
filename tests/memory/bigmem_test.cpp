#include "bigmem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Every size: zeroed, aligned to 2 MiB, writable from the first byte to the last, and taken
// again after it is given back (a mapping left behind or cut short shows as a fault or as
// bytes of the last use).
TEST(BigMem, ZeroedAlignedAndWholeAtEverySize) {
  const size_t sizes[] = {1,        4095,         4096,          4097, 2 * kMiB - 1,
                          2 * kMiB, 2 * kMiB + 1, 32 * kMiB + 17};
  for (size_t bytes : sizes) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << bytes << " bytes, round " << round);
      auto* p = static_cast<uint8_t*>(BigAlloc(bytes));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * kMiB), 0u);
      for (size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(p[i], 0) << "at " << i;
      ASSERT_EQ(p[bytes - 1], 0);
      memset(p, 0xA5, bytes);
      EXPECT_EQ(p[0], 0xA5);
      EXPECT_EQ(p[bytes - 1], 0xA5);
      BigFree(p, bytes);
    }
  }
}

TEST(BigMem, RefusesWhatCannotBeMapped) {
  EXPECT_EQ(BigAlloc(0), nullptr);
  EXPECT_EQ(BigAlloc(SIZE_MAX), nullptr);
  EXPECT_EQ(BigAlloc(SIZE_MAX - kMiB), nullptr);
  BigFree(nullptr, 100);  // nothing to give back
}

}  // namespace
