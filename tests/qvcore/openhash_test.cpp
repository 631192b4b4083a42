// The lookaside hash table: what it finds after puts, replacements, growth and emptying.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "openhash.h"

// Checked against a std::map over rounds of random puts (new keys and replacements), each round
// ended by an emptying: nothing of an earlier round is found, and growth keeps every entry.
TEST(OpenHash, AgreesWithAMapOverRoundsOfPutsAndClears) {
  TOpenHash<uint32_t, int, 64> small;    // given back when it grows past 64 slots
  TOpenHash<uint32_t, int, 4096> kept;   // kept from round to round
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    std::map<uint32_t, int> model;
    int puts = round % 2 ? 1000 : 20;
    for (int i = 0; i < puts; i++) {
      uint32_t key = rng() % 3000 * 16;  // positions: many repeats, multiples of a size
      int value = int(rng());
      model[key] = value;
      ASSERT_TRUE(small.Put(key, value));
      ASSERT_TRUE(kept.Put(key, value));
    }
    for (uint32_t key = 0; key < 3000 * 16 + 16; key += 8) {
      auto m = model.find(key);
      const int* a = small.Find(key);
      const int* b = kept.Find(key);
      if (m == model.end()) {
        ASSERT_EQ(a, nullptr) << key;
        ASSERT_EQ(b, nullptr) << key;
      } else {
        ASSERT_TRUE(a && b) << key;
        ASSERT_EQ(*a, m->second);
        ASSERT_EQ(*b, m->second);
      }
    }
    small.Clear();
    kept.Clear();
  }
}
