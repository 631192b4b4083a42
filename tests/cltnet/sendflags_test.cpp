// Send flags, deadlines, packet ids and the kill ring.
#include <gtest/gtest.h>

#include "sendflags.h"

namespace {

TEST(ClientDriverFlags, NormalisationAndDeadlines) {
  struct Case {
    uint16_t flags;
    bool reply;
    uint16_t want;
    uint32_t send_ms, reply_ms;
  } cases[] = {
      {0x1E11, true, 0x1E11, 16500, 33550},   // the usual request
      {0x1E01, true, 0x1E11, 16500, 33550},   // waiting for a reply adds 0x10
      {0x1E13, true, 0x1E00, 16500, 33550},   // priority 3 becomes 0 and drops 0x10
      {0x0011, false, 0x0311, 1650, 3850},    // count 0 becomes 3
      {0x0211, false, 0x0311, 1650, 3850},    // count 2 too
      {0x8011, false, 0x0311, 1650, 3850},    // 128..255 too
      {0xFF11, false, 0x0311, 1650, 3850},
      {0x7F1D, false, 0x7F11, 69850, 140250}, // 0x04 and 0x08 are never set
      {0x3C11, true, 0x3C11, 33000, 66550},   // count 60: 66.55 s, no 16-bit wrap
  };
  for (const Case& c : cases) {
    uint16_t f = NormalizeSendFlags(c.flags, c.reply);
    EXPECT_EQ(f, c.want) << std::hex << c.flags;
    EXPECT_EQ(SendDeadlineMs(f), c.send_ms) << std::hex << c.flags;
    EXPECT_EQ(ReplyDeadlineMs(f), c.reply_ms) << std::hex << c.flags;
  }
  EXPECT_EQ(uint32_t(KEPT_COPY_MS), 34100u);
}

TEST(ClientDriverIds, EvenIdsWrapPastZero) {
  CPacketIds ids;
  for (uint32_t want = 2; want <= 65534; want += 2) ASSERT_EQ(ids.Next(), want);
  EXPECT_EQ(ids.Next(), 2);
  EXPECT_EQ(ids.Next(), 4);
}

TEST(ClientDriverIds, KillRingKeepsEightAndForgetsReusedIds) {
  CPacketIds ids;
  for (uint16_t id = 2; id <= 18; id += 2) ids.Kill(id);  // nine kills
  EXPECT_FALSE(ids.IsKilled(2));                           // the ninth took the first's place
  for (uint16_t id = 4; id <= 18; id += 2) EXPECT_TRUE(ids.IsKilled(id)) << id;
  ids.Kill(4);  // already there: not written twice
  EXPECT_TRUE(ids.IsKilled(6));
  EXPECT_EQ(ids.Next(), 2);
  EXPECT_EQ(ids.Next(), 4);  // a reused id leaves the ring
  EXPECT_FALSE(ids.IsKilled(4));
  EXPECT_TRUE(ids.IsKilled(6));
  EXPECT_FALSE(ids.IsKilled(0));
}

}  // namespace
