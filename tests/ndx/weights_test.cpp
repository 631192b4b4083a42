// The byte form of a key's weights: memcmp order of the forms is comp_keys's order of the keys
// (search table, then the index's own table), and a form that begins another is a prefix match,
// on random keys under the sample description's collation tables.
#include <algorithm>
#include <random>

#include "ndxtest.h"

namespace {
using namespace ndxt;
using namespace minta;

class WeightsTest : public NdxFixture {
 protected:
  static INDEXFILE Index(int16_t ctbl) {
    INDEXFILE idx;
    idx.ch.ktype = CSTR_FLD;
    idx.ch.dtype = DREF_FLD;
    idx.ch.ctbl_no = ctbl;
    idx.ch.status = 0;
    ndx_reset_cursor(&idx);
    return idx;
  }
};

int Sign(int v) { return (v > 0) - (v < 0); }

int MemOrder(const std::string& a, const std::string& b) {
  int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (r) return Sign(r);
  return a.size() < b.size() ? -1 : a.size() > b.size();
}

bool Begins(const std::string& a, const std::string& b) {
  return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

// Random own-set texts from a small pool (so that equal and prefix pairs are frequent): letters
// in both cases and accented, digits, blanks and punctuation, the 0x03 escapes, the repetition
// separator 14, the weight-1 mark 29, the truncation mark 26 and the weightless bytes 1-13.
std::vector<std::string> RandomKeys(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<std::string> pool = {"a", "A", "b", "B", "e", "E", "\xe1", "\xc1", "\xe9", "\xf6",
                                   "\xf5", "1", "2", " ", "-", ".", "'", "\x03\x05", "\x03\x41",
                                   "\x0e", "\x1d", "\x1a", "\x01", "\x0d", "z"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; i++) {
    std::string k;
    size_t len = rng() % 7;
    for (size_t j = 0; j < len; j++) k += pool[rng() % pool.size()];
    keys.push_back(k);
    // A longer key that begins with this one, now and then.
    if (rng() % 4 == 0) keys.push_back(k + pool[rng() % pool.size()]);
  }
  return keys;
}

TEST_F(WeightsTest, ByteFormsOrderAsCompKeys) {
  ASSERT_EQ(TBL_KERES, KERES_TBL);
  for (int16_t ctbl : {int16_t(TBL_PONTOS), int16_t(TBL_JELES), int16_t(TBL_KERES)}) {
    INDEXFILE idx = Index(ctbl);
    std::vector<std::string> keys = RandomKeys(unsigned(ctbl) * 7919u, 400);
    std::vector<std::string> coarse, fine;
    for (const std::string& k : keys) {
      coarse.push_back(ndx_key_weights(k.c_str(), KERES_TBL, ctbl));
      fine.push_back(ndx_key_weights(k.c_str(), ctbl, ctbl));
    }
    int equal = 0, prefix = 0;
    for (size_t i = 0; i < keys.size(); i++) {
      for (size_t j = 0; j < keys.size(); j++) {
        const char* a = keys[i].c_str();
        const char* b = keys[j].c_str();
        int c = MemOrder(coarse[i], coarse[j]);
        ASSERT_EQ(comp_keys(&idx, a, b, 0), c) << ctbl << " '" << keys[i] << "' '" << keys[j] << "'";
        int p = c ? c : MemOrder(fine[i], fine[j]);
        ASSERT_EQ(comp_keys(&idx, a, b, PONTOS), p) << ctbl << " '" << keys[i] << "' '" << keys[j] << "'";
        bool begins = Begins(coarse[i], coarse[j]);
        ASSERT_EQ(begins, comp_keys(&idx, a, b, CSONKA) == 0)
            << ctbl << " '" << keys[i] << "' '" << keys[j] << "'";
        equal += c == 0 && i != j;
        prefix += begins && c != 0;
      }
    }
    // The pool makes both kinds of pairs common; otherwise the run proves little.
    EXPECT_GT(equal, 100) << ctbl;
    EXPECT_GT(prefix, 100) << ctbl;
  }
}

TEST_F(WeightsTest, ByteFormsWithoutTableAreTheText) {
  INDEXFILE idx = Index(-1);
  EXPECT_EQ("ab\xe1", ndx_key_weights("ab\xe1", -1, -1));
  EXPECT_EQ(std::string(), ndx_key_weights("", KERES_TBL, TBL_PONTOS));
  EXPECT_LT(comp_keys(&idx, "a", "\xe1", 0), 0);
  // Two bytes a weight, the high byte first.
  std::string w = ndx_key_weights("a", KERES_TBL, TBL_PONTOS);
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(ndx_table(KERES_TBL)['a'], (uint8_t(w[0]) << 8) | uint8_t(w[1]));
}

}  // namespace
