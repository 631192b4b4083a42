// Pages that leave the page cache inside a large transaction come back from the write cache:
// answers stay right, and once the transaction has ended, bytes read from the file are checked
// again (a page damaged on disk is refused, never trusted for having been written before).
#include "ndxtest.h"

namespace {
using namespace ndxt;

class HeldPages : public NdxFixture {};

std::string Key(int i) {
  std::string k = "key" + std::to_string(i * 7919 % 40000);
  k.append(size_t(i % 60), char('a' + i % 26));
  return k;
}

TEST_F(HeldPages, PagesReadBackInATransactionAndCheckedAfterIt) {
  constexpr int kKeys = 12000;  // several hundred pages: far more than the page cache holds
  int set = initindexfile(P("h.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  ASSERT_EQ(3, makeindex(set, 3, CSTR_FLD, DREF_FLD, -1, 0, NDX_egyedi, 0));
  ASSERT_EQ(0, flushindexsets(-1));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(3, &idx));
  ndx_install_tr_hooks();
  auto dref = [](int i, uint8_t* d) {
    memset(d, 0, NDX_MAX_DATA);
    d[0] = uint8_t(i + 1);
    d[1] = uint8_t((i + 1) >> 8);
    d[3] = 48;
    d[4] = 1;
  };
  uint8_t d[NDX_MAX_DATA], got[NDX_MAX_DATA];
  char key[NDX_MAX_KEYPART + 16];

  ASSERT_EQ(0, fc_begin());
  for (int i = 0; i < kKeys; ++i) {
    memset(key, 0, sizeof key);
    strcpy(key, Key(i).c_str());
    dref(i, d);
    ASSERT_EQ(0, addkey(&idx, d, key)) << i;
  }
  // Still inside: every key found with its dref (pages come back from the held copies).
  for (int i = 0; i < kKeys; i += 7) {
    memset(key, 0, sizeof key);
    strcpy(key, Key(i).c_str());
    memset(got, 0, sizeof got);
    ASSERT_EQ(0, findkey(&idx, got, key, PONTOS)) << i;
    dref(i, d);
    ASSERT_EQ(0, memcmp(d, got, 6)) << i;
  }
  ASSERT_EQ(0, fc_end());
  ASSERT_EQ(0, flushindexsets(-1));

  // Damage every page on disk (an item count no page can have), then walk: the pages the cache
  // does not hold are read from the file and must be refused.
  DATAFILE* df = prepare_datf2_ptr(set, 3);
  ASSERT_NE(nullptr, df);
  uint32_t pages = df->file_head.numrec;
  ASSERT_GT(pages, 300u);
  const uint16_t bad = 0xFFFF;
  for (uint32_t n = 1; n <= pages; ++n) Patch(P("h.ndx"), long(ndx_rec_pos(n)) + 1, &bad, sizeof bad);
  clearkey(&idx);
  memset(key, 0, sizeof key);
  int e = 0, steps = 0;
  while (e == 0 && steps <= kKeys) {
    e = nextprev_exp(&idx, got, nullptr, key, 1, 1);
    ++steps;
  }
  // Refused on load for its item count, not found broken later inside it.
  EXPECT_EQ(PAGE_NUM_ERR, e) << "after " << steps << " steps";
  closeindexsets(TH_FILE_ID);
}

}  // namespace
