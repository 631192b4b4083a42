// The independent checker and the engine's own check on good and damaged set files, and a
// bounded mutation run over set files (NDX_FUZZ_ITERS for a longer one).
#include <random>

#include "ndxtest.h"

namespace {
using namespace ndxt;

// A hit-set file with a super index of two items, a text index of one variable page, and two
// free records.
class CheckerTest : public NdxFixture {
 protected:
  // Builds the file the other tests start from and closes it, so that separate programs can read
  // it. It has four records: page 1 is the super index root, page 2 the text page of index 1200,
  // and pages 3 and 4 are freed. The damage offsets and the dump texts below depend on this exact
  // layout.
  void MakeBase(const std::string& path) {
    int set = initindexfile(path.c_str(), QTH_KIND_TEXT, 0, 0);
    ASSERT_GE(set, 0);
    BuildSuper(set, {1200, 1300}, CSTR_FLD);
    IDATASET* s;
    ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
    INDEXFILE idx;
    idx.ch.azon = 1200;
    idx.ch.ktype = CSTR_FLD;
    idx.ch.dtype = DREF_FLD;
    idx.ch.ctbl_no = -1;
    idx.ch.dset_no = int16_t(set);
    ndx_reset_cursor(&idx);
    // Page number 0 with a last argument of 1 takes a new page; its number comes back in page and
    // later becomes the root.
    uint32_t page = 0;
    ACT_PAGE ap;
    ASSERT_EQ(0, readpage(&idx, &page, &ap, nullptr, nullptr, 1));
    const char* keys[] = {"alma", "barack", "citrom"};
    // Items are packed downwards from the end of the buffer while their 2-byte offsets grow from
    // its front. An item is 3 child bytes, the key with its closing 0, and 6 data bytes: alma
    // takes 14 and starts at NDX_PAGEBUF - 14, barack takes 16 and starts at - 30, citrom at - 46.
    int end = NDX_PAGEBUF;
    for (int i = 0; i < 3; ++i) {
      std::string item(3, '\0');
      item += keys[i];
      item += '\0';
      uint8_t d[6] = {uint8_t(i + 1), 0, 0, 48, 1, 0};
      item.append(reinterpret_cast<char*>(d), 6);
      end -= int(item.size());
      memcpy(ap.page->pagebuf + end, item.data(), item.size());
      int16_t o = int16_t(end);
      memcpy(ap.page->pagebuf + 2 * i, &o, 2);
    }
    ap.page->items = 3;
    // The gap between the three offsets (6 bytes) and the lowest item, here NDX_PAGEBUF - 52. It
    // must match the layout exactly, since a page with any other value is refused when read.
    ap.page->empty = uint16_t(end - 6);
    updatepage_assert(ap.st_no, &idx, ap.page);
    // The super item of 1200 gets the root and the count.
    uint32_t root = rpt_get(s->ndx.ch.root);
    ACT_PAGE sp;
    // The new page is passed as held, so this read cannot choose its slot for the super page.
    ASSERT_EQ(0, readpage(&s->ndx, &root, &sp, &ap, nullptr, 0));
    // Skips the 3 child bytes and the 2-byte key of the first item, which is 1200.
    uint8_t* data = sp.page->pagebuf + 5;
    NDX_FHD h;
    ndx_super_data_get(data, &h);
    rpt_set(h.root, page);
    h.noofrefs = 3;
    ndx_super_data_put(data, h);
    updatepage_assert(sp.st_no, &s->ndx, sp.page);
    // Two free records.
    uint32_t n1 = 0, n2 = 0;
    ACT_PAGE f1, f2;
    ASSERT_EQ(0, readpage(&s->ndx, &n1, &f1, nullptr, nullptr, 1));
    ASSERT_EQ(0, readpage(&s->ndx, &n2, &f2, &f1, nullptr, 1));
    ASSERT_EQ(0, returnpage(&s->ndx, &f1));
    // The record freed last heads the chain, so the order of these two calls gives head 4, then 3,
    // then the end.
    ASSERT_EQ(0, returnpage(&s->ndx, &f2));
    ASSERT_EQ(0, closeindexsets(-1));
  }
  // Returns the problems the engine finds; an empty list means the file was accepted. A failed
  // open is reported as one entry starting with "open: ", which lets the caller tell it from a
  // failed check.
  std::vector<std::string> EngineCheck(const std::string& path) {
    std::vector<std::string> problems;
    int set = initindexfile(path.c_str(), nullptr, 1, 0);
    if (set < 0) {
      problems.push_back("open: " + std::to_string(MI_VAN));
      return problems;
    }
    ndx_check_set(set, NDX_KIND_QTH, &problems);
    closeindexsets(-1);
    return problems;
  }
};

TEST_F(CheckerTest, GoodFilesPassBothChecks) {
  MakeBase(P("good.qth"));
  int rc;
  std::string err = Sh(Checker() + " '" + P("good.qth") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
  EXPECT_TRUE(EngineCheck(P("good.qth")).empty());
  EXPECT_EQ("ok\n", Sh(Tool() + " check '" + P("good.qth") + "'", &rc));
  EXPECT_EQ(0, rc);
  std::string dump = Sh(Tool() + " dump '" + P("good.qth") + "' 1 2 3 4", &rc);
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, dump.find("file " + P("good.qth") + " numrec 4 free 4 numberfree 2\n"));
  EXPECT_NE(std::string::npos, dump.find("index 1200 status 0 ktype 0x4100 dtype 0x0a06 ctbl -1 root 2 noofrefs 3\n"));
  EXPECT_NE(std::string::npos, dump.find("page 2 tag 0xff items 3 empty"));
  // Item 1 is the second key, counted from 0. Its data bytes 2,0,0,48,1,0 print as 48:2:1: the
  // fourth byte, the low three, then the last two.
  EXPECT_NE(std::string::npos, dump.find("item 1 child 0 key barack data 48:2:1\n"));
  EXPECT_NE(std::string::npos, dump.find("page 4 tag 0xfe next 3\n"));
  EXPECT_NE(std::string::npos, dump.find("page 3 tag 0xfe next -1\n"));
  // A new file is not what --new demands once it has records.
  Sh(Checker() + " --new '" + P("good.qth") + "' 2>/dev/null", &rc);
  EXPECT_EQ(1, rc);
}

TEST_F(CheckerTest, DamagedFilesAreRefused) {
  MakeBase(P("base.qth"));
  auto base = ReadAll(P("base.qth"));
  auto rec = [](uint32_t n) { return long(ndx_rec_pos(n)); };
  // One change to the base file: bytes overwrite what is at pos, then grow zero bytes are
  // appended. For example, NDX_PAGEBUF - 11 is the first key byte of alma (item start - 14 plus 3
  // child bytes), so 'z' makes it zlma, which sorts after barack. Writing 8 bytes at 163 empties
  // the free chain and its count together, which leaves pages 3 and 4 in neither the chain nor a
  // tree.
  struct Damage {
    const char* what;
    long pos;
    std::vector<uint8_t> bytes;
    int grow;  // bytes appended
    // False where the open itself must fail; true where only the check finds the damage.
    bool engineOpens;
  } damages[] = {
      {"kind text not 0-padded", 60, {'x'}, 0, true},
      {"stray header byte", 200, {1}, 0, true},
      {"recl", 175, {0x00, 0x04}, 0, false},
      {"dbid", 177, {0x00, 0x00}, 0, false},
      {"numrec without records", 171, {5}, 0, true},
      {"records beyond numrec", 0, {}, 2048, true},
      {"free chain link out of range", rec(4) + 1, {99}, 0, true},
      {"numberfree", 167, {3}, 0, true},
      {"free record not 0 after its link", rec(3) + 100, {7}, 0, true},
      {"stray byte in a page", rec(2) + 1 + 7 + 50, {9}, 0, true},
      {"page items", rec(2) + 1, {2}, 0, true},
      {"keys out of order", rec(2) + 1 + 7 + NDX_PAGEBUF - 11, {'z'}, 0, true},
      {"super item key", rec(1) + 1 + 7 + 3, {0x11}, 0, true},
      {"super item bytes 25-39", rec(1) + 1 + 7 + 5 + 30, {1}, 0, true},
      {"a page no tree reaches", 163, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}, 0, true},
      {"noofrefs", rec(1) + 1 + 7 + 5 + 18, {4}, 0, true},
  };
  for (auto& d : damages) {
    std::string p = P("bad.qth");
    auto bytes = base;
    for (size_t i = 0; i < d.bytes.size(); ++i) bytes[size_t(d.pos) + i] = d.bytes[i];
    bytes.resize(bytes.size() + size_t(d.grow), 0);
    WriteAll(p, bytes);
    int rc;
    std::string err = Sh(Checker() + " '" + p + "' 2>&1", &rc);
    EXPECT_EQ(1, rc) << d.what << "\n" << err;
    auto eng = EngineCheck(p);
    EXPECT_FALSE(eng.empty()) << d.what;
    if (d.engineOpens) {
      // An empty list yields 0 here, which differs from npos, so it fails this test too.
      EXPECT_EQ(std::string::npos, eng.empty() ? 0 : eng[0].find("open: ")) << d.what;
    }
    Sh(Tool() + " check '" + p + "' >/dev/null 2>&1", &rc);
    // The tool exits with 1 for problems found and 2 for a file it cannot open.
    EXPECT_EQ(d.engineOpens ? 1 : 2, rc) << d.what;
  }
}

// Mutates bytes of the places a reader trusts and runs open, check, dump and page reads on the
// result: no access outside a buffer (the sanitizers), no hang (every walk is bounded).
TEST_F(CheckerTest, MutationRunFindsNoOutOfBoundsAccess) {
  MakeBase(P("base.qth"));
  auto base = ReadAll(P("base.qth"));
  int iters = 300;
  if (const char* e = getenv("NDX_FUZZ_ITERS")) iters = atoi(e);
  // The fixed seed makes an iteration number name the same bytes in each run, also in a longer
  // one.
  std::mt19937 rng(99);
  // Ranges holding values that steer a reader: for example 163 covers the free chain head, its
  // count, numrec and recl, and 16 bytes from page 2 cover its tag, its head and the three item
  // offsets.
  struct Region {
    long from, len;
  } regions[] = {{0, 128},  {163, 17}, {263, 25}, {long(ndx_rec_pos(1)), 12},
                 {long(ndx_rec_pos(2)), 16}, {long(ndx_rec_pos(2)) + 8 + 2000, 40},
                 {long(ndx_rec_pos(1)) + 8, 90}, {long(ndx_rec_pos(3)), 8}};
  for (int i = 0; i < iters; ++i) {
    auto bytes = base;
    int flips = 1 + int(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      const Region& r = regions[rng() % (sizeof regions / sizeof regions[0])];
      size_t at = size_t(r.from + long(rng() % unsigned(r.len)));
      uint8_t v;
      // A change may write the value already there, so a mutated file can still be a good one.
      switch (rng() % 4) {
        case 0: v = 0; break;
        case 1: v = 0xFF; break;
        case 2: v = uint8_t(bytes[at] ^ (1u << (rng() % 8))); break;
        default: v = uint8_t(rng()); break;
      }
      bytes[at] = v;
    }
    // One file in ten loses 1 to 3000 bytes, which can cut into a record or remove a whole one.
    if (rng() % 10 == 0) bytes.resize(bytes.size() - 1 - rng() % 3000);
    std::string p = P("fz.qth");
    WriteAll(p, bytes);
    int set = initindexfile(p.c_str(), nullptr, 1, 0);
    if (set >= 0) {
      std::vector<std::string> problems;
      ndx_check_set(set, NDX_KIND_QTH, &problems);
      std::vector<int> owner;
      std::vector<NDX_FHD> heads;
      ndx_page_owners(set, &owner, &heads);
      IDATASET* s;
      ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
      // Each index head, possibly damaged itself, is tried on pages 1 to 5, so pages are also read
      // under the layout of an index they do not belong to.
      for (auto& h : heads) {
        INDEXFILE idx;
        idx.ch = h;
        idx.ch.dset_no = int16_t(set);
        ndx_reset_cursor(&idx);
        for (uint32_t n = 1; n < 6; ++n) {
          ACT_PAGE ap;
          uint32_t m = n;
          if (readpage(&idx, &m, &ap, nullptr, nullptr, 0) != 0) continue;
          // Runs from one before the first item to one past the last, to cover both edges of the
          // item accessors.
          for (int it = -1; it <= ap.page->items; ++it) {
            char key[128];
            uint8_t dref[40];
            prepare_key_dref(&idx, ap.page, it, key, dref);
            prepare_go_ptr(&idx, ap.page, it);
            itemlen(&idx, ap.page, it);
          }
        }
      }
      // Search, walks and an insert on the damaged file (dropped without writing).
      if (openindex(set, 1200) == 1200) {
        INDEXFILE idx;
        if (prepare_ndx_ptr(1200, &idx) == 0) {
          char key[160];
          uint8_t d[40];
          clearkey(&idx);
          // The base index has three keys; the limit of 50 ends a walk that damage has turned into
          // a loop. Results here and below are mostly ignored, since a damaged tree may answer
          // anything.
          for (int k = 0; k < 50 && nextprev_exp(&idx, d, nullptr, key, 1, 1) == 0; ++k) {
          }
          clearkey(&idx);
          for (int k = 0; k < 50 && nextprev_exp(&idx, d, nullptr, key, 1, -1) == 0; ++k) {
          }
          char k1[160] = "barack";
          memset(d, 0, sizeof d);
          findkey(&idx, d, k1, PONTOS);
          char k2[160] = "b";
          searchkey(&idx, d, k2);
          uint8_t nd[40] = {7, 0, 0, 48, 1, 0};
          // Inserts a new key, then a second alma with another dref; the deletes below use the
          // dref each key was given.
          addkey(&idx, nd, "dio");
          addkey(&idx, nd, "alma");
          uint8_t od[40] = {1, 0, 0, 48, 1, 0};
          deletekey(&idx, od, "alma");
          deletekey(&idx, nd, "dio");
          int r, calls = 0;
          // A result of 2 asks for another call. After 100 calls it counts as a hang.
          do r = deleteindex(&idx, 1);
          while (r == 2 && ++calls < 100);
          ASSERT_NE(2, r);
        }
      }
      ndx_reset_for_tests();
      // The reset is followed by setting the three tables again from desc_, so the next iteration
      // compares keys as this one did.
      KERES_TBL = desc_->SortTbl;
      PRECKERES_TBL = desc_->FindTbl;
      RENDEZ_TBL = desc_->SortTbl;
    }
    // The file is never written by a reader.
    ASSERT_EQ(bytes, ReadAll(p)) << "iteration " << i;
    // The first twelve files also go through the tool as its own process. Exit code 99 keeps a
    // sanitizer report apart from the tool's own 0, 1 and 2, and a run stopped by timeout also
    // falls outside them.
    if (i < 12) {
      int rc;
      Sh("ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=exitcode=99 timeout 60 " + Tool() + " check '" + p +
             "' >/dev/null 2>&1",
         &rc);
      EXPECT_TRUE(rc == 0 || rc == 1 || rc == 2) << "check exit " << rc << " iteration " << i;
      Sh("ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=exitcode=99 timeout 60 " + Tool() + " dump '" + p +
             "' 1 2 3 4 >/dev/null 2>&1",
         &rc);
      EXPECT_TRUE(rc == 0 || rc == 2) << "dump exit " << rc << " iteration " << i;
    }
  }
}
}  // namespace
