// The use-order index of the block cache against a plain model (a list of keys, most recently used
// first, cut at the capacity): random finds, peeks, inserts and clears over key sets that collide
// in the table and that spread, at capacities from 1 up; after every step the order, the slot of
// every key and the index's own invariants are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "fab_lruidx.h"

namespace {

struct TModel {
  uint32_t cap;
  std::list<uint32_t> order;  // most recently used first

  bool Has(uint32_t k) const { return std::find(order.begin(), order.end(), k) != order.end(); }
  void Touch(uint32_t k) {
    order.remove(k);
    order.push_front(k);
  }
  // Returns the key that leaves, or -1.
  int64_t Insert(uint32_t k) {
    int64_t ev = -1;
    if (order.size() >= cap) {
      ev = order.back();
      order.pop_back();
    }
    order.push_front(k);
    return ev;
  }
};

TEST(LruIndexTest, FollowsTheModelUnderRandomUse) {
  struct TCase {
    uint32_t cap;
    uint32_t keys;    // distinct keys drawn
    uint32_t stride;  // key = draw * stride: large powers of two crowd the home buckets
  };
  const TCase cases[] = {{1, 4, 1},         {2, 5, 1},    {3, 10, 4096},       {7, 30, 1},
                         {16, 40, 1 << 20}, {64, 100, 1}, {64, 100, 1u << 31}, {300, 1000, 7}};
  for (const TCase& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap) + " keys " + std::to_string(c.keys) + " stride " +
                 std::to_string(c.stride));
    TLruIndex idx(c.cap);
    TModel m{c.cap, {}};
    std::map<uint32_t, int32_t> slotOf;  // where each present key was put
    std::mt19937 rng(c.cap * 31 + c.keys);
    for (int step = 0; step < 4000 && !testing::Test::HasFailure(); step++) {
      uint32_t k = uint32_t(rng() % c.keys) * c.stride;
      unsigned op = rng() % 100;
      if (op < 2) {
        idx.Clear();
        m.order.clear();
        slotOf.clear();
      } else if (op < 20) {
        int32_t s = idx.Peek(k);
        ASSERT_EQ(m.Has(k), s >= 0) << "step " << step;
        if (s >= 0) {
          ASSERT_EQ(slotOf[k], s);
        }
      } else {
        int32_t s = idx.Find(k);
        ASSERT_EQ(m.Has(k), s >= 0) << "step " << step;
        if (s >= 0) {
          ASSERT_EQ(slotOf[k], s);
          m.Touch(k);
        } else {
          int64_t ev = -2;
          s = idx.Insert(k, &ev);
          ASSERT_GE(s, 0);
          int64_t want = m.Insert(k);
          ASSERT_EQ(want, ev) << "step " << step;
          if (ev >= 0) {
            ASSERT_EQ(slotOf[uint32_t(ev)], s) << "a new key takes the slot of the one that left";
            slotOf.erase(uint32_t(ev));
          }
          slotOf[k] = s;
        }
        ASSERT_EQ(k, idx.KeyOf(s));
      }
      std::vector<uint32_t> want(m.order.begin(), m.order.end());
      ASSERT_EQ(want, idx.Order()) << "step " << step;
      ASSERT_EQ(m.order.size(), idx.Size());
      ASSERT_TRUE(idx.Check()) << "step " << step;
    }
  }
}

// Slots are handed out densely from 0 while the index fills, and after a clear from 0 again: the
// cache keeps its buffers by slot number.
TEST(LruIndexTest, SlotsAreDenseAndReusedAfterAClear) {
  TLruIndex idx(4);
  for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(int32_t(k), idx.Insert(100 + k, nullptr));
  int64_t ev = 0;
  EXPECT_EQ(0, idx.Insert(7, &ev));  // key 100 was the least recently used
  EXPECT_EQ(100, ev);
  EXPECT_EQ(1, idx.Find(101));
  EXPECT_EQ(2, idx.Insert(8, &ev));  // now 102 is
  EXPECT_EQ(102, ev);
  idx.Clear();
  EXPECT_EQ(0u, idx.Size());
  EXPECT_EQ(TLruIndex::kNone, idx.Find(101));
  EXPECT_EQ(0, idx.Insert(101, &ev));
  EXPECT_EQ(-1, ev);
  EXPECT_TRUE(idx.Check());
  TLruIndex none(0);
  EXPECT_EQ(TLruIndex::kNone, none.Insert(1, nullptr));
}

}  // namespace
