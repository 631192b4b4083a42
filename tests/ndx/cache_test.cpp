// The page cache: probe limits, the hash, eviction, reads it saves, the transaction write rule.
#include <random>

#include "ndxtest.h"

namespace {
using namespace ndxt;

int g_reads = 0;
void CountReads(int, uint32_t, int op, uint32_t) {
  if (op == 1) ++g_reads;
}

// The i-th key of a unique LONG index whose keys scatter over the tree, and its dref (i's low
// three bytes).
void ScatteredKey(int i, char* key, size_t keySize) {
  memset(key, 0, keySize);
  int32_t v = int32_t(uint32_t(i) * 2654435761u);
  memcpy(key, &v, 4);
}

// Adds the first n scattered keys.
void AddScattered(INDEXFILE* idx, int n) {
  char key[NDX_MAX_KEYPART + 16];
  uint8_t d[NDX_MAX_DATA];
  for (int i = 0; i < n; ++i) {
    ScatteredKey(i, key, sizeof key);
    memset(d, 0, sizeof d);
    memcpy(d, &i, 3);
    ASSERT_EQ(0, addkey(idx, d, key)) << i;
  }
}

// Finds scattered key i and checks its dref.
void FindScattered(INDEXFILE* idx, int i) {
  char key[NDX_MAX_KEYPART + 16];
  uint8_t d[NDX_MAX_DATA] = {};
  ScatteredKey(i, key, sizeof key);
  ASSERT_EQ(0, findkey(idx, d, key, PONTOS)) << i;
  int got = 0;
  memcpy(&got, d, 3);
  ASSERT_EQ(i, got);
}

class CacheTest : public NdxFixture {
 protected:
  void SetUp() override {
    NdxFixture::SetUp();
    set_ = initindexfile(P("c.qth").c_str(), QTH_KIND_TEXT, 0, 0);
    ASSERT_GE(set_, 0);
    ASSERT_EQ(0, prepare_set_ptr(set_, -1, &s_));
    for (int i = 0; i < 12; ++i) {
      uint32_t n = 0;
      ACT_PAGE ap;
      ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 1));
      PutItem(ap.page, int16_t(100 + n));
      updatepage_assert(ap.st_no, &s_->ndx, ap.page);
    }
    ASSERT_EQ(0, flushindexsets(-1));
    g_reads = 0;
    FileStatFunction = CountReads;
  }
  void TearDown() override {
    FileStatFunction = nullptr;
    NdxFixture::TearDown();
  }
  // One super-index item (valid under the super index's fixed layout).
  static void PutItem(NDX_STACKREC* p, int16_t id) {
    memset(p->pagebuf, 0, NDX_PAGEBUF);
    p->items = 1;
    p->empty = uint16_t(NDX_PAGEBUF - NDX_SUPER_ITEMLEN);
    memcpy(p->pagebuf + 3, &id, 2);
    NDX_FHD h{};
    h.azon = id;
    ndx_super_data_put(p->pagebuf + 5, h);
  }
  static int16_t ItemId(const NDX_STACKREC* p) {
    int16_t id;
    memcpy(&id, p->pagebuf + 3, 2);
    return id;
  }
  int16_t FileItemId(uint32_t n) {
    auto d = ReadAll(P("c.qth"));
    int16_t id;
    memcpy(&id, d.data() + ndx_rec_pos(n) + 1 + 7 + 3, 2);
    return id;
  }
  // Empties a slot; it keeps its buffer, as the cache's own emptying does.
  static void EmptySlot(NDX_MEMREC& d) {
    NDX_STACKREC* page = d.page;
    d = NDX_MEMREC();
    d.page = page;
  }
  // Puts a slot's page (record and bytes) into another slot and empties the first.
  static void MoveSlot(unsigned from, unsigned to) {
    memcpy(ndx_slot_buffer(int(to)), ndx_slot_buffer(int(from)), NDX_RECL);
    NDX_MEMREC& d = MAIN_SET.mrec[to];
    NDX_STACKREC* page = d.page;
    d = MAIN_SET.mrec[from];
    d.page = page;
    EmptySlot(MAIN_SET.mrec[from]);
  }
  void ClearSlots() {
    for (unsigned i = 0; i < MAIN_SET.psize; ++i) {
      EmptySlot(MAIN_SET.mrec[i]);
      MAIN_SET.mrec[i].age = MAIN_SET.act_age;
    }
  }
  // Fills the ten slots from the home slot of page n with other pages of the given ages.
  unsigned FillWindow(uint32_t n, const std::vector<unsigned>& ages, int status = ALIVE) {
    unsigned home = ndx_page_hash(n, set_) & (MAIN_SET.psize - 1);
    for (unsigned k = 0; k < 10; ++k) {
      NDX_MEMREC& d = MAIN_SET.mrec[(home + k) & (MAIN_SET.psize - 1)];
      d.set_azon = 77;
      d.own_ptr = 1000 + k;
      d.status = status;
      d.age = ages[k];
    }
    return home;
  }
  int set_ = -1;
  IDATASET* s_ = nullptr;
};

TEST(CacheSizes, ProbeLimitsFollowTheWantedValue) {
  EXPECT_EQ(128u, get_hash_pagenum(128));
  EXPECT_EQ(8u, get_hash_pagenum(3));
  EXPECT_EQ(10u, get_hash_maxlepes(128, 0));
  EXPECT_EQ(10u, get_hash_maxlepes(128, 5));
  EXPECT_EQ(64u, get_hash_maxlepes(128, 100));
  EXPECT_EQ(40u, get_hash_maxlepes(128, 40));
  EXPECT_EQ(32u, get_hash_maxlepes(32, 3));
}

TEST(CacheHash, HomeSlotsEqualAnIndependentComputation) {
  const char* py =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    p, s = map(int, line.split())\n"
      "    h = 0\n"
      "    for b in (p & 255, p >> 8 & 255, p >> 16 & 255, s & 255):\n"
      "        h = (h + b) & 0xFFFFFFFF\n"
      "        h = (h + (h << 10)) & 0xFFFFFFFF\n"
      "        h ^= h >> 6\n"
      "    h = (h + (h << 3)) & 0xFFFFFFFF\n"
      "    h ^= h >> 11\n"
      "    h = (h + (h << 15)) & 0xFFFFFFFF\n"
      "    print(h & 127)\n";
  std::string script = std::string(VK_BINARY_DIR) + "/ndx_hash_oracle.py";
  WriteAll(script, std::vector<uint8_t>(py, py + strlen(py)));
  std::vector<std::pair<uint32_t, int>> pairs = {
      {1, 0}, {2, 0}, {3, 1}, {0x123456, 5}, {77, 127}, {0xFFFFFE, 300}, {1000, 2}};
  std::string in, want;
  for (auto& p : pairs) {
    in += std::to_string(p.first) + " " + std::to_string(p.second) + "\n";
    want += std::to_string(ndx_page_hash(p.first, p.second) & 127) + "\n";
  }
  int rc;
  EXPECT_EQ(want, Sh("python3 " + script, &rc, in));
  EXPECT_EQ(0, rc);
}

TEST_F(CacheTest, TheOldestOfTenProbedSlotsGivesWayTheFirstOfEquals) {
  ClearSlots();
  MAIN_SET.act_age = 1000;
  unsigned home = FillWindow(3, {990, 991, 992, 993, 500, 995, 996, 997, 998, 999});
  ACT_PAGE ap;
  uint32_t n = 3;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  EXPECT_EQ((home + 4) & 127, ap.st_no);
  EXPECT_EQ(1, g_reads);

  ClearSlots();
  home = FillWindow(4, {990, 991, 500, 993, 994, 995, 500, 997, 998, 999});
  n = 4;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  EXPECT_EQ((home + 2) & 127, ap.st_no);

  // A held slot is examined but never chosen.
  ClearSlots();
  home = FillWindow(5, {990, 991, 500, 993, 994, 995, 600, 997, 998, 999});
  ACT_PAGE held;
  held.page = reinterpret_cast<NDX_STACKREC*>(ndx_slot_buffer(int((home + 2) & 127)) + 1);
  held.st_no = uint16_t((home + 2) & 127);
  n = 5;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, &held, nullptr, 0));
  EXPECT_EQ((home + 6) & 127, ap.st_no);
}

// A page whose hint no longer holds and that lies further in its window than the oldest slot is
// found there: it is not read again into the oldest slot, which keeps its page.
TEST_F(CacheTest, APageLaterInItsWindowThanTheOldestSlotIsFoundWithoutARead) {
  ACT_PAGE ap;
  uint32_t n = 7;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  const unsigned first = ap.st_no, mask = MAIN_SET.psize - 1;
  const NDX_MEMREC rec = MAIN_SET.mrec[first];
  std::vector<uint8_t> bytes(ndx_slot_buffer(int(first)), ndx_slot_buffer(int(first)) + NDX_RECL);
  ClearSlots();  // the hint of page 7 now names a slot without it
  MAIN_SET.act_age = 1000;
  const unsigned home = FillWindow(7, {990, 991, 992, 993, 500, 995, 996, 997, 998, 999});
  const unsigned at = ((home + 7) & mask) == first ? (home + 8) & mask : (home + 7) & mask;
  memcpy(ndx_slot_buffer(int(at)), bytes.data(), NDX_RECL);
  NDX_STACKREC* const atPage = MAIN_SET.mrec[at].page;
  MAIN_SET.mrec[at] = rec;
  MAIN_SET.mrec[at].page = atPage;
  MAIN_SET.mrec[at].age = 998;
  g_reads = 0;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  EXPECT_EQ(at, ap.st_no);
  EXPECT_EQ(0, g_reads);
  EXPECT_EQ(1004u, MAIN_SET.mrec[(home + 4) & mask].own_ptr);
  EXPECT_EQ(0, memcmp(bytes.data(), ndx_slot_buffer(int(at)), NDX_RECL));
}

TEST_F(CacheTest, ACachedReadTouchesNoFileAndMakesTheSlotYoungest) {
  ACT_PAGE a, b;
  uint32_t n = 7;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &a, nullptr, nullptr, 0));
  int reads = g_reads;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &b, nullptr, nullptr, 0));
  EXPECT_EQ(reads, g_reads);
  EXPECT_EQ(a.st_no, b.st_no);
  EXPECT_EQ(MAIN_SET.act_age - 1, MAIN_SET.mrec[b.st_no].age);
  // A held slot is still found by a lookup.
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &b, &a, nullptr, 0));
  EXPECT_EQ(a.st_no, b.st_no);
  EXPECT_EQ(reads, g_reads);
}

TEST_F(CacheTest, InsideATransactionEarlierChangesReachTheFileFirstAndRollbackRereads) {
  ACT_PAGE ap;
  uint32_t n = 6;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  PutItem(ap.page, 200);  // changed before the transaction
  updatepage_assert(ap.st_no, &s_->ndx, ap.page);
  EXPECT_EQ(106, FileItemId(6));

  ASSERT_EQ(0, fc_begin());
  __TR_NDX_WRITE = _TR;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  EXPECT_EQ(200, FileItemId(6));  // written straight to the file, past the write cache
  PutItem(ap.page, 300);
  updatepage_assert(ap.st_no, &s_->ndx, ap.page);
  ASSERT_EQ(0, writepages());  // inside the transaction: through the write cache only
  EXPECT_EQ(200, FileItemId(6));
  ndx_state_rollback();
  __TR_NDX_WRITE = 0;
  fc_cancel();
  fc_end();
  int reads = g_reads;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  EXPECT_GT(g_reads, reads);
  EXPECT_EQ(200, ItemId(ap.page));

  // A commit keeps the change in the cache; a flush writes it.
  ASSERT_EQ(0, fc_begin());
  __TR_NDX_WRITE = _TR;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  PutItem(ap.page, 400);
  updatepage_assert(ap.st_no, &s_->ndx, ap.page);
  ndx_state_commit();
  __TR_NDX_WRITE = 0;
  ASSERT_EQ(0, fc_end());
  EXPECT_EQ(200, FileItemId(6));
  ASSERT_EQ(0, flushindexsets(-1));
  EXPECT_EQ(400, FileItemId(6));
}

// A read of a page the cache holds answers as a read from the file would: checked against the
// layout of each index that reads it (a page checked for one index is not trusted for another),
// refused once freed, refused past the file's end or at 0, and the slot made the youngest.
TEST_F(CacheTest, ACachedPageIsCheckedForEachIndexAndRefusedOnceFreed) {
  ACT_PAGE ap;
  uint32_t n = 7;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  const uint32_t slot = ap.st_no;
  int reads = g_reads;
  // Another index of the set whose fixed items do not fit what the page holds.
  INDEXFILE other = s_->ndx;
  other.ch.azon = int16_t(s_->ndx.ch.azon + 1);
  other.keylen = NDX_SUPER_ITEMLEN + 4;
  EXPECT_EQ(PAGE_NUM_ERR, readpage(&other, &n, &ap, nullptr, nullptr, 0));
  // Its own index still reads it, from the same slot and without the file.
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  EXPECT_EQ(slot, ap.st_no);
  EXPECT_EQ(MAIN_SET.act_age - 1, MAIN_SET.mrec[slot].age);
  EXPECT_EQ(reads, g_reads);
  EXPECT_EQ(107, ItemId(ap.page));
  // Page numbers the file does not hold.
  DATAFILE* df = prepare_datf2_ptr(set_, s_->ndx.ch.azon);
  ASSERT_TRUE(df);
  uint32_t past = df->file_head.numrec + 1, zero = 0;
  EXPECT_EQ(PAGE_NUM_ERR, readpage(&s_->ndx, &past, &ap, nullptr, nullptr, 0));
  EXPECT_EQ(PAGE_NUM_ERR, readpage(&s_->ndx, &zero, &ap, nullptr, nullptr, 0));
  // Freed, the page is refused although its slot still names it.
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  ASSERT_EQ(0, returnpage(&s_->ndx, &ap));
  EXPECT_EQ(n, MAIN_SET.mrec[slot].own_ptr);
  EXPECT_EQ(PAGE_NUM_ERR, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
}

TEST_F(CacheTest, AFreedPageReusedAtOnceComesFromItsSlot) {
  ACT_PAGE ap;
  uint32_t n = 9;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  ASSERT_EQ(0, returnpage(&s_->ndx, &ap));
  int reads = g_reads;
  uint32_t m = 0;
  ACT_PAGE fresh;
  ASSERT_EQ(0, readpage(&s_->ndx, &m, &fresh, nullptr, nullptr, 1));
  EXPECT_EQ(9u, m);
  EXPECT_EQ(ap.st_no, fresh.st_no);
  EXPECT_EQ(reads, g_reads);
  EXPECT_EQ(0, int(fresh.page->items));
  EXPECT_EQ(NDX_PAGEBUF, int(fresh.page->empty));
  EXPECT_EQ(0xFF, ndx_slot_buffer(fresh.st_no)[0]);
}

// A freed page keeps its old bytes in its slot until it is written or taken again: whichever
// comes first, the page leaves cleared. Written, the file holds a free record (the tag, the link
// to the next free record, zeros); taken again at once, the new page is all zeros after its tag.
TEST_F(CacheTest, AFreedPageLeavesClearedWhetherWrittenOrTakenAgain) {
  for (bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "taken again");
    uint32_t n = written ? 5 : 6;
    ACT_PAGE ap;
    ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
    memset(ap.page->pagebuf, 0xA5, NDX_PAGEBUF);  // bytes a freed page must not keep
    updatepage_assert(ap.st_no, &s_->ndx, ap.page);
    DATAFILE* df = prepare_datf_ptr(s_->dat_file);
    uint32_t link = df->file_head.free;
    ASSERT_EQ(0, returnpage(&s_->ndx, &ap));
    if (written) {
      ASSERT_EQ(0, flushindexsets(-1));
      std::vector<uint8_t> want(NDX_RECL, 0);
      want[0] = 0xFE;
      memcpy(want.data() + 1, &link, 4);
      auto file = ReadAll(P("c.qth"));
      ASSERT_GE(file.size(), ndx_rec_pos(n) + NDX_RECL);
      EXPECT_EQ(0, memcmp(file.data() + ndx_rec_pos(n), want.data(), NDX_RECL));
    } else {
      uint32_t m = 0;
      ACT_PAGE fresh;
      ASSERT_EQ(0, readpage(&s_->ndx, &m, &fresh, nullptr, nullptr, 1));
      ASSERT_EQ(n, m);
      std::vector<uint8_t> want(NDX_PAGE_SIZE, 0);
      NDX_STACKREC empty{};
      empty.empty = NDX_PAGEBUF;
      memcpy(want.data(), &empty, sizeof empty);
      EXPECT_EQ(0, memcmp(ndx_slot_buffer(int(fresh.st_no)) + 1, want.data(), NDX_PAGE_SIZE));
      ASSERT_EQ(0, returnpage(&s_->ndx, &fresh));  // the chain as the fixture left it
    }
  }
}

TEST_F(CacheTest, AFailedWriteBackLeavesTheVictimChangedAndAnswersTheError) {
  ACT_PAGE ap;
  uint32_t n = 2;
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &ap, nullptr, nullptr, 0));
  PutItem(ap.page, 222);
  updatepage_assert(ap.st_no, &s_->ndx, ap.page);
  int victim = ap.st_no;
  // Make page 2's slot the oldest in the window of page 8.
  unsigned home = ndx_page_hash(8, set_) & 127;
  std::vector<unsigned> ages(10, MAIN_SET.act_age);
  for (unsigned k = 0; k < 10; ++k) {
    unsigned s = (home + k) & 127;
    if (int(s) == victim) continue;
    NDX_MEMREC& d = MAIN_SET.mrec[s];
    EmptySlot(d);
    d.set_azon = 77;
    d.own_ptr = 2000 + k;
    d.status = ALIVE;
    d.age = MAIN_SET.act_age;
  }
  // Put page 2 inside the window.
  unsigned target = (home + 3) & 127;
  if (int(target) != victim) MoveSlot(unsigned(victim), target);
  MAIN_SET.mrec[target].age = MAIN_SET.act_age - 500;
  DATAFILE* df = prepare_datf_ptr(s_->dat_file);
  int saved = df->handle;
  df->handle = file_open(P("c.qth").c_str(), FILE_RD);
  ACT_PAGE out;
  n = 8;
  EXPECT_EQ(DF_WR_ERR, readpage(&s_->ndx, &n, &out, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, out.page);
  file_close(df->handle);
  df->handle = saved;
  EXPECT_EQ(ALIVE | UPDATE, MAIN_SET.mrec[target].status);
  EXPECT_EQ(2u, MAIN_SET.mrec[target].own_ptr);
  EXPECT_EQ(222, ItemId(MAIN_SET.mrec[target].page));
  // Once the file takes writes again, the same read succeeds and page 2 reaches the file.
  ASSERT_EQ(0, readpage(&s_->ndx, &n, &out, nullptr, nullptr, 0));
  EXPECT_EQ(222, FileItemId(2));
}

TEST_F(CacheTest, PagesFromTheFileAreCheckedBeforeUse) {
  ASSERT_EQ(0, closeindexsets(-1));
  struct Damage {
    long off;
    std::vector<uint8_t> bytes;
  } damages[] = {
      {1, {205, 0}},      // items above 204
      {3, {0xF9, 0x07}},  // empty above 2040
      {3, {0x00, 0x00}},  // empty that the layout does not leave
      {1, {46, 0}},       // 46 items of 45 bytes do not fit
  };
  auto good = ReadAll(P("c.qth"));
  for (auto& d : damages) {
    auto bad = good;
    for (size_t i = 0; i < d.bytes.size(); ++i)
      bad[ndx_rec_pos(4) + size_t(d.off) + i] = d.bytes[i];
    WriteAll(P("c.qth"), bad);
    int set = initindexfile(P("c.qth").c_str(), nullptr, 1, 0);
    ASSERT_GE(set, 0);
    IDATASET* s;
    ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
    ACT_PAGE ap;
    uint32_t n = 4;
    EXPECT_EQ(PAGE_NUM_ERR, readpage(&s->ndx, &n, &ap, nullptr, nullptr, 0)) << d.off;
    n = 13;
    EXPECT_EQ(PAGE_NUM_ERR, readpage(&s->ndx, &n, &ap, nullptr, nullptr, 0));
    ASSERT_EQ(0, closeindexsets(-1));
  }
}

// The cache's size: "maxpgs:" pages rounded down to a power of two within 8..2^20; not given,
// the default of 16384 pages (32 MiB of buffers). The probe limit follows the size (pages / 64,
// 10..64, when "maxlep:" is not given).
TEST_F(CacheTest, SizeFromMaxPgs) {
  ASSERT_EQ(0, closeindexsets(-1));
  const struct {
    unsigned wanted, pages, maxlep;
  } cases[] = {
      {0, 16384, 64},
      {128, 128, 10},
      {3, 8, 32},
      {1000, 512, 10},
      {4096, 4096, 64},
      {(1u << 20) + 5, 1u << 20, 64},
      {0xFFFFFFFFu, 1u << 20, 64},
  };
  for (const auto& c : cases) {
    WANTED_PGS = c.wanted;
    WANTED_LEP = 0;
    EXPECT_EQ(c.pages, ndx_cache_pages()) << c.wanted;
    EXPECT_EQ(c.maxlep, get_hash_maxlepes(c.pages, 0)) << c.wanted;
    if (c.pages > 16384) continue;  // 2 GiB of address space: the size rule is enough
    ASSERT_EQ(0, mem_for_pagestack()) << c.wanted;
    EXPECT_EQ(c.pages, MAIN_SET.psize) << c.wanted;
    EXPECT_EQ(c.maxlep, MAIN_SET.maxlepes) << c.wanted;
    free_pagestack_mem();
  }
  WANTED_PGS = 128;
}

// A tree larger than a small cache: with a cache that holds it, a second pass of lookups reads
// nothing from the file; with 128 pages it reads on most lookups. Answers are the same.
TEST_F(CacheTest, LargeCacheHoldsTheTree) {
  ASSERT_EQ(0, closeindexsets(-1));
  for (unsigned pages : {128u, 4096u}) {
    WANTED_PGS = pages;
    std::string path = P("big" + std::to_string(pages) + ".ndx");
    int set = initindexfile(path.c_str(), NDX_KIND_TEXT, 0, 0);
    ASSERT_GE(set, 0);
    EXPECT_EQ(pages, MAIN_SET.psize);
    int id = makeindex(set, 3, uint16_t(LONG_FLD), DREF_FLD, -1, 0, NDX_egyedi, 0);
    ASSERT_GE(id, 0);
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
    const int n = 40000;
    ASSERT_NO_FATAL_FAILURE(AddScattered(&idx, n));
    ASSERT_EQ(0, flushindexsets(-1));
    int reads = 0;
    for (int pass = 0; pass < 2; ++pass) {
      g_reads = 0;
      for (int i = 0; i < n; i += 7) ASSERT_NO_FATAL_FAILURE(FindScattered(&idx, i));
      reads = g_reads;
    }
    if (pages == 4096) {
      EXPECT_EQ(0, reads) << "the whole tree stays cached";
    } else {
      EXPECT_GT(reads, n / 7 / 2) << "a 128-page cache cannot hold the tree";
    }
    ASSERT_EQ(0, closeindexsets(-1));
  }
  WANTED_PGS = 128;
}

TEST_F(CacheTest, DebugModePrintsTheCacheSize) {
  ASSERT_EQ(0, closeindexsets(-1));
  MemInfo.ProgMode = pmTest2;
  WANTED_LEP = 100;
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, mem_for_pagestack());
  EXPECT_EQ("pgs: 128, maxlep:64\n", testing::internal::GetCapturedStderr());
  free_pagestack_mem();
}
}  // namespace

// A cache of more than 65536 pages: a page handed out from a slot past 16 bits is marked changed
// in its own slot, so what an insert changed reaches the file. Read back through a fresh small
// cache, every key is there, and the consistency check accepts the file.
TEST_F(CacheTest, SlotsPastSixteenBitsKeepTheirChanges) {
  ASSERT_EQ(0, closeindexsets(-1));
  WANTED_PGS = 1u << 17;  // 256 MiB of address space, untouched but for the pages read
  int set = initindexfile(P("wide.ndx").c_str(), NDX_KIND_TEXT, 0, 0);
  ASSERT_GE(set, 0);
  ASSERT_EQ(1u << 17, MAIN_SET.psize);
  int id = makeindex(set, 3, uint16_t(LONG_FLD), DREF_FLD, -1, 0, NDX_egyedi, 0);
  ASSERT_GE(id, 0);
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
  const int n = 6000;
  ASSERT_NO_FATAL_FAILURE(AddScattered(&idx, n));
  ASSERT_EQ(0, flushindexsets(-1));
  WANTED_PGS = 128;
  ASSERT_EQ(0, mem_for_pagestack());
  ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
  for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(FindScattered(&idx, i));
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems))
      << (problems.empty() ? "" : problems[0]);
  ASSERT_EQ(0, closeindexsets(-1));
}

// Reads answered through the slot hint and through the probe agree with a scan of every slot:
// random reads of the pages of two sets through a cache smaller than their trees (evictions,
// hints that collide between the sets, hints left pointing past a cache made smaller) each answer
// the one slot that holds the page, and the slot holds the file's bytes of that page.
TEST_F(CacheTest, EveryReadAnswersTheOneSlotHoldingItsPageWithItsFileBytes) {
  const char* names[2] = {"h1.ndx", "h2.ndx"};
  int sets[2], ids[2] = {3, 4};
  INDEXFILE idx[2];
  for (int k = 0; k < 2; ++k) {
    sets[k] = initindexfile(P(names[k]).c_str(), NDX_KIND_TEXT, 0, 0);
    ASSERT_GE(sets[k], 0);
    ASSERT_EQ(ids[k],
              makeindex(sets[k], ids[k], uint16_t(LONG_FLD), DREF_FLD, -1, 0, NDX_egyedi, 0));
    ASSERT_EQ(0, prepare_ndx_ptr(ids[k], &idx[k]));
    char key[NDX_MAX_KEYPART + 16] = {};
    uint8_t d[NDX_MAX_DATA] = {};
    for (int i = 0; i < 20000; ++i) {
      int32_t v = int32_t(uint32_t(i) * 2654435761u);
      memcpy(key, &v, 4);
      memcpy(d, &i, 3);
      ASSERT_EQ(0, addkey(&idx[k], d, key)) << i;
    }
  }
  ASSERT_EQ(0, flushindexsets(-1));
  std::vector<uint8_t> file[2] = {ReadAll(P(names[0])), ReadAll(P(names[1]))};
  std::mt19937 rng(5);
  int good = 0;
  for (int round = 0; round < 4; ++round) {
    if (round == 2) {  // a smaller cache: every hint is stale, some past its last slot
      WANTED_PGS = 64;
      ASSERT_EQ(0, mem_for_pagestack());
    }
    for (int i = 0; i < 3000; ++i) {
      int k = int(rng() % 2);
      DATAFILE* df = prepare_datf2_ptr(sets[k], ids[k]);
      ASSERT_TRUE(df);
      uint32_t n = 1 + rng() % df->file_head.numrec;
      ACT_PAGE ap;
      if (readpage(&idx[k], &n, &ap, nullptr, nullptr, 0) != 0) continue;  // a super-index page
      ++good;
      int holding = 0;
      for (unsigned s = 0; s < MAIN_SET.psize; ++s)
        if (MAIN_SET.mrec[s].own_ptr == n && MAIN_SET.mrec[s].set_azon == sets[k] &&
            (MAIN_SET.mrec[s].status & ALIVE))
          ++holding;
      ASSERT_EQ(1, holding) << "page " << n << " of set " << k;
      ASSERT_EQ(n, MAIN_SET.mrec[ap.st_no].own_ptr);
      ASSERT_EQ(sets[k], MAIN_SET.mrec[ap.st_no].set_azon);
      const uint8_t* bytes = file[k].data() + ndx_rec_pos(n);
      ASSERT_EQ(0, memcmp(ndx_slot_buffer(int(ap.st_no)), bytes, NDX_RECL))
          << "page " << n << " of set " << k;
    }
  }
  EXPECT_GT(good, 10000);
  WANTED_PGS = 128;
}
