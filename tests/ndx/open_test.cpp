// Index sets of a database from the sample description, and the hit-set file.
#include <algorithm>
#include <set>

#include "ndxtest.h"

namespace {
using namespace ndxt;

class OpenTest : public NdxFixture {
 protected:
  void SetUp() override {
    NdxFixture::SetUp();
    snprintf(dirbuf_, sizeof dirbuf_, "%s", dir_.c_str());
    NdxDbDir = dirbuf_;
  }
  void TearDown() override {
    NdxDbDir = nullptr;
    NdxFixture::TearDown();
  }
  char dirbuf_[1024];
};

TEST_F(OpenTest, CreateMakesEveryIndexOfTheDescription) {
  ASSERT_EQ(0, IdxSetCreate(1));
  const TDbaseInfo* d = desc_.get();
  int made = 0;
  for (int j = 0; j < d->IfNum; ++j) {
    const TNdxDesc& nd = d->IfDescs[size_t(j)];
    if (nd.NdxSet < d->IsOff || nd.NdxSet >= d->IsOff + d->IsNum) continue;
    int id = d->IfOff + j;
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(id, &idx)) << id;
    EXPECT_EQ(nd.KeyType, int(idx.ch.ktype)) << id;
    EXPECT_EQ(nd.Table == 255 ? -1 : nd.Table, int(idx.ch.ctbl_no)) << id;
    if (nd.Status & NDX_posting) {
      EXPECT_EQ(nd.Status | NDX_egyedi, int(idx.ch.status)) << id;
      EXPECT_EQ(0x0A08, int(idx.ch.dtype)) << id;
    } else {
      EXPECT_EQ(int(nd.Status), int(idx.ch.status)) << id;
      EXPECT_EQ(DREF_FLD, int(idx.ch.dtype)) << id;
    }
    INDEXFILE pos;
    EXPECT_EQ(0, prepare_ndx_ptr(id + POSTING_ID, &pos)) << id;
    ++made;
  }
  EXPECT_GT(made, 5);
  ASSERT_EQ(0, ThSetOpen());
  EXPECT_TRUE(ThOpenInfo.created);
  ASSERT_EQ(0, IdxSetClose());
  ASSERT_EQ(0, IdxSetOpen());
  ASSERT_EQ(0, IdxSetClose());
  int rc;
  for (const char* f : {"qvkatx.ndx", "qvsysx.ndx"}) {
    std::string err = Sh(Checker() + " '" + P(f) + "' 2>&1", &rc);
    EXPECT_EQ(0, rc) << f << err;
  }
}

TEST_F(OpenTest, OpenFollowsTheDescriptionWherePossible) {
  TDbaseInfo* d = desc_.get();
  // An index without a table keeps -1 across opens.
  int j0 = -1;
  for (int j = 0; j < d->IfNum; ++j)
    if (d->IfDescs[size_t(j)].NdxSet == d->IsOff && !(d->IfDescs[size_t(j)].Status & NDX_posting)) {
      j0 = j;
      break;
    }
  ASSERT_GE(j0, 0);
  d->IfDescs[size_t(j0)].Table = 255;
  int id0 = d->IfOff + j0;
  ASSERT_EQ(0, IdxSetCreate(1));
  ASSERT_EQ(0, IdxSetClose());
  ASSERT_EQ(0, IdxSetOpen());
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(id0, &idx));
  EXPECT_EQ(-1, int(idx.ch.ctbl_no));
  // A changed key type: an empty index takes it.
  d->IfDescs[size_t(j0)].KeyType = LONG_FLD;
  ASSERT_EQ(0, IdxSetClose());
  ASSERT_EQ(0, IdxSetOpen());
  ASSERT_EQ(0, prepare_ndx_ptr(id0, &idx));
  EXPECT_EQ(LONG_FLD, int(idx.ch.ktype));
  // A non-empty one fails the open and every set is released.
  uint8_t dr[40] = {1, 0, 0, 48, 1, 0};
  int32_t v = 5;
  char key[8] = {};
  memcpy(key, &v, 4);
  ASSERT_EQ(0, addkey(&idx, dr, key));
  ASSERT_EQ(0, IdxSetClose());
  d->IfDescs[size_t(j0)].KeyType = CSTR_FLD;
  EXPECT_EQ(DF_PAR_ERR, IdxSetOpen());
  EXPECT_EQ(0, DBF_NUM);
  // A description that gained an index creates it at open.
  d->IfDescs[size_t(j0)].KeyType = LONG_FLD;
  TNdxDesc extra;
  extra.NdxSet = d->IsOff;
  extra.KeyType = CSTR_FLD;
  extra.Table = 9;
  extra.Status = NDX_posting;
  d->IfDescs.push_back(extra);
  d->IfNum++;
  int newId = d->IfOff + d->IfNum - 1;
  ASSERT_EQ(0, IdxSetOpen());
  ASSERT_EQ(0, prepare_ndx_ptr(newId, &idx));
  EXPECT_EQ(0x0A08, int(idx.ch.dtype));
  ASSERT_EQ(0, IdxSetClose());
}

TEST_F(OpenTest, AFailedFirstOpenReleasesEverySet) {
  ASSERT_EQ(0, IdxSetCreate(1));
  ASSERT_EQ(0, IdxSetClose());
  ASSERT_EQ(0, unlink(P("qvsysx.ndx").c_str()));
  EXPECT_EQ(DF_OPEN_ERR, IdxSetOpen());
  EXPECT_EQ(0, DBF_NUM);
}

// An index set or posting file shorter than its header counts (a copy cut short) is refused at the
// open, with every set released: its pages past the end would read as missing. A file one byte
// short is enough; a whole file opens again.
TEST_F(OpenTest, ASetCutShortIsRefusedAtItsOpen) {
  ASSERT_EQ(0, IdxSetCreate(1));
  INDEXFILE idx;
  const TDbaseInfo* d = desc_.get();
  int id = -1;
  for (int j = 0; j < d->IfNum && id < 0; ++j)
    if (d->IfDescs[size_t(j)].NdxSet == d->IsOff) id = d->IfOff + j;
  ASSERT_EQ(0, prepare_ndx_ptr(id, &idx));
  uint8_t dr[40] = {1, 0, 0, 48, 1, 0};
  for (int i = 0; i < 2000; ++i) {
    char key[64];
    snprintf(key, sizeof key, "kulcs %05d", i);
    dr[0] = uint8_t(i), dr[1] = uint8_t(i >> 8);
    ASSERT_EQ(0, addkey(&idx, dr, key)) << i;
  }
  ASSERT_EQ(0, IdxSetClose());
  for (const char* f : {"qvkatx.ndx", "qvkatx.pos"}) {
    SCOPED_TRACE(f);
    const std::vector<uint8_t> whole = ReadAll(P(f));
    ASSERT_GE(whole.size(), size_t(NDX_HEAD_SIZE + NDX_RECL));
    for (size_t cut : {size_t(1), size_t(NDX_RECL), whole.size() / 2}) {
      WriteAll(P(f), std::vector<uint8_t>(whole.begin(), whole.end() - long(cut)));
      EXPECT_EQ(PAGE_NUM_ERR, IdxSetOpen()) << cut;
      EXPECT_EQ(0, DBF_NUM) << cut;
    }
    WriteAll(P(f), whole);
    ASSERT_EQ(0, IdxSetOpen());
    ASSERT_EQ(0, IdxSetClose());
  }
}

TEST_F(OpenTest, ClashingStoredSuperIdsAreRaisedUntilUnique) {
  for (const char* f : {"a.qth", "b.qth", "c.qth"}) ASSERT_GE(initindexfile(P(f).c_str(), QTH_KIND_TEXT, 0, 0), 0);
  ASSERT_EQ(0, closeindexsets(-1));
  int16_t ids[3] = {1025, 1024, 1024};
  const char* files[3] = {"a.qth", "b.qth", "c.qth"};
  for (int i = 0; i < 3; ++i) Patch(P(files[i]), 263, &ids[i], 2);
  std::set<int> seen;
  for (const char* f : files) {
    int set = initindexfile(P(f).c_str(), nullptr, 1, 0);
    ASSERT_GE(set, 0);
    IDATASET* s;
    ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
    seen.insert(s->ndx.ch.azon);
  }
  EXPECT_EQ(3u, seen.size());
}

TEST_F(OpenTest, TheHitSetFile) {
  int rc;
  std::string dir = "'" + dir_ + "'";
  // Missing: created.
  EXPECT_EQ("th " + P("qvth.qth") + "\nhitsets 0\ncreated\n", Sh(Tool() + " thopen " + dir, &rc));
  // A saved hit set survives; a temporary one goes at close.
  EXPECT_EQ("id 1152\n", Sh(Tool() + " thmake " + dir + " -", &rc, "48:5:1\n48:7:1\n"));
  EXPECT_EQ("id 1153\n", Sh(Tool() + " thmake " + dir + " --life -", &rc, "48:9:1\n"));
  EXPECT_EQ("th " + P("qvth.qth") + "\nhitsets 1\n", Sh(Tool() + " thopen " + dir, &rc));
  EXPECT_EQ("48:5:1\t48:5:1\n48:7:1\t48:7:1\n", Sh(Tool() + " walk '" + P("qvth.qth") + "' 1152", &rc));
  // A file another process holds: the open fails and the file stays as it was.
  auto before = ReadAll(P("qvth.qth"));
  std::string py = "python3 -c \"import fcntl,os,time,sys; f=os.open('" + P("qvth.qth") +
                   "', os.O_RDWR); fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB, 1, 0); print('locked'); "
                   "sys.stdout.flush(); time.sleep(60)\" > '" + P("lock.out") + "' & p=$!; for i in $(seq 300); do " +
                   "grep -q locked '" + P("lock.out") + "' && break; sleep 0.1; done; " + Tool() + " thopen " +
                   dir + "; kill $p; wait";
  std::string out = Sh(py, &rc);
  EXPECT_EQ(0u, out.find("error ")) << out;
  EXPECT_EQ(before, ReadAll(P("qvth.qth")));
  // A damaged file is set aside byte for byte; a second one does not overwrite the first.
  std::vector<uint8_t> bad(3000, 0x41);
  WriteAll(P("qvth.qth"), bad);
  out = Sh(Tool() + " thopen " + dir + " 2>/dev/null", &rc);
  EXPECT_NE(std::string::npos, out.find("aside " + P("qvth.qth.bad1") + "\n")) << out;
  EXPECT_NE(std::string::npos, out.find("created\n"));
  EXPECT_EQ(bad, ReadAll(P("qvth.qth.bad1")));
  std::vector<uint8_t> bad2 = before;
  bad2[126] = 0x55;
  WriteAll(P("qvth.qth"), bad2);
  out = Sh(Tool() + " thopen " + dir + " 2>/dev/null", &rc);
  EXPECT_NE(std::string::npos, out.find("aside " + P("qvth.qth.bad2") + "\n")) << out;
  EXPECT_EQ(bad, ReadAll(P("qvth.qth.bad1")));
  EXPECT_EQ(bad2, ReadAll(P("qvth.qth.bad2")));
  std::string err = Sh(Checker() + " --new '" + P("qvth.qth") + "' 2>&1", &rc);
  EXPECT_EQ(0, rc) << err;
  // Every name taken: the open fails, the damaged file stays and none set aside is written over.
  // The names are links to copies of the first (a file takes at most 65000 links on ext4).
  for (int n = 3; n < 100000; ++n) {
    const std::string copy = P("copy" + std::to_string(n / 50000));
    if (n % 50000 == 0 || n == 3) WriteAll(copy, bad);
    ASSERT_EQ(0, link(copy.c_str(), P("qvth.qth.bad" + std::to_string(n)).c_str())) << n;
  }
  std::vector<uint8_t> bad3(3000, 0x42);
  WriteAll(P("qvth.qth"), bad3);
  out = Sh(Tool() + " thopen " + dir + " 2>/dev/null", &rc);
  EXPECT_EQ(0u, out.find("error ")) << out;
  EXPECT_EQ(bad3, ReadAll(P("qvth.qth")));
  EXPECT_EQ(bad, ReadAll(P("qvth.qth.bad99999")));
}
// The hit-set file as a kill would leave it, checked by the independent checker: right after it is
// made (no ".new" file left behind), and after each index flush of the running program (the
// hit-set file's pages and headers written, the file not closed), with hit sets spanning several
// pages, a sorted one, and pages freed by a delete.
TEST_F(OpenTest, TheHitSetFileIsWholeOnDiskAtEveryFlush) {
  ASSERT_EQ(0, IdxSetCreate(1));
  ASSERT_EQ(0, ThSetOpen());
  ASSERT_TRUE(ThOpenInfo.created);
  auto check = [&](const char* when) {
    int rc;
    std::string err = Sh(Checker() + " '" + P("qvth.qth") + "' 2>&1", &rc);
    EXPECT_EQ(0, rc) << when << ": " << err;
  };
  check("just made");
  struct stat st;
  EXPECT_NE(0, stat(P("qvth.qth.new").c_str(), &st));
  auto dref = [](unsigned i, uint8_t* d) {
    d[0] = uint8_t(i), d[1] = uint8_t(i >> 8), d[2] = uint8_t(i >> 16), d[3] = 48, d[4] = 1, d[5] = 0;
  };
  int big = makeindex(TH_FILE_ID, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi | NDX_life, 7);
  int small = makeindex(TH_FILE_ID, -1, DREF_FLD, DREF_FLD, -1, 0, NDX_egyedi, 7);
  ASSERT_GE(big, SPECNDX_ID);
  ASSERT_GE(small, SPECNDX_ID);
  INDEXFILE b, s;
  ASSERT_EQ(0, prepare_ndx_ptr(big, &b));
  for (unsigned i = 1; i <= 1500; ++i) {
    uint8_t d[8] = {};
    dref(i * 7 % 1501, d);
    ASSERT_EQ(0, addkey(&b, d, reinterpret_cast<char*>(d))) << i;
  }
  ASSERT_EQ(0, prepare_ndx_ptr(small, &s));
  for (unsigned i = 1; i <= 3; ++i) {
    uint8_t d[8] = {};
    dref(i, d);
    ASSERT_EQ(0, addkey(&s, d, reinterpret_cast<char*>(d)));
  }
  ASSERT_EQ(0, IdxSetFlush());
  check("after the reference sets");
  int sorted = makeindex(TH_FILE_ID, -1, CSTR_FLD, DREF_FLD, -1, 0, QTH_sorted | NDX_life, 7);
  ASSERT_GE(sorted, SPECNDX_ID);
  INDEXFILE t;
  ASSERT_EQ(0, prepare_ndx_ptr(sorted, &t));
  for (unsigned i = 1; i <= 400; ++i) {
    uint8_t d[8] = {};
    dref(i, d);
    char key[64];
    snprintf(key, sizeof key, "cim %05u egy hosszabb szoveg a lapokhoz", (i * 37) % 401);
    ASSERT_EQ(0, addkey(&t, d, key)) << i;
  }
  ASSERT_EQ(0, IdxSetFlush());
  check("after the sorted set");
  ASSERT_EQ(0, prepare_ndx_ptr(big, &b));
  ASSERT_EQ(0, deleteindex(&b, 0));
  ASSERT_EQ(0, IdxSetFlush());
  check("after a delete");
  ASSERT_EQ(0, IdxSetClose());
  check("after the close");
}

// The server's order: hit sets are made and changed outside any write-cache transaction, and the
// index flush that ends the next transaction writes the hit-set file's header. Its pages must go
// out with it, through the same write-out (a copy of the file taken right after the write-out is
// what a kill leaves). A cancelled transaction writes none of it and keeps the pages owed: the
// next one writes them. The file is checked by the independent checker and read back.
TEST_F(OpenTest, HitSetPagesChangedOutsideATransactionGoOutWithItsHeader) {
  ndx_install_tr_hooks();
  ASSERT_EQ(0, IdxSetCreate(1));
  ASSERT_EQ(0, ThSetOpen());
  ASSERT_EQ(0, IdxSetFlush());
  const std::string th = P("qvth.qth"), copy = P("copy.qth");
  auto dref = [](unsigned i, uint8_t* d) {
    d[0] = uint8_t(i), d[1] = uint8_t(i >> 8), d[2] = uint8_t(i >> 16), d[3] = 48, d[4] = 1, d[5] = 0;
  };
  auto make = [&](uint8_t status, unsigned n) {
    int id = makeindex(TH_FILE_ID, -1, DREF_FLD, DREF_FLD, -1, 0, status, 7);
    EXPECT_GE(id, SPECNDX_ID);
    INDEXFILE h;
    EXPECT_EQ(0, prepare_ndx_ptr(id, &h));
    for (unsigned i = 1; i <= n; ++i) {
      uint8_t d[8] = {};
      dref(i * 7 % (n + 1), d);
      EXPECT_EQ(0, addkey(&h, d, reinterpret_cast<char*>(d))) << i;
    }
    return id;
  };
  // What a kill right now would leave: the checker's verdict and the members of a set.
  auto leftAfterKill = [&](const char* when, int id, size_t want) {
    WriteAll(copy, ReadAll(th));
    int rc;
    std::string err = Sh(Checker() + " '" + copy + "' 2>&1", &rc);
    EXPECT_EQ(0, rc) << when << ": " << err;
    std::string out = Sh(Tool() + " walk '" + copy + "' " + std::to_string(id) + " 2>&1", &rc);
    EXPECT_EQ(want, size_t(std::count(out.begin(), out.end(), '\n'))) << when << ": " << out.substr(0, 300);
  };
  const auto before = ReadAll(th);
  int kept = make(NDX_egyedi, 600);  // several pages
  int temp = make(NDX_egyedi | NDX_life, 3);
  ASSERT_GE(temp, 0);

  // Flushed inside a transaction that is then cancelled: nothing reaches the file, nothing is lost.
  ASSERT_EQ(0, fc_begin());
  ASSERT_EQ(0, IdxSetFlush());
  fc_cancel();
  fc_end();
  EXPECT_EQ(before, ReadAll(th)) << "a cancelled transaction wrote hit-set pages or headers";

  // An empty transaction of the server: its end flushes the index sets into its write-out.
  ASSERT_EQ(0, fc_begin());
  ASSERT_EQ(0, fc_end());
  leftAfterKill("after the first transaction", kept, 600);

  // More outside work (page splits, a freed set), then a transaction that adds to the kept set
  // itself (its pages changed before are written straight to the file first).
  INDEXFILE h;
  ASSERT_EQ(0, prepare_ndx_ptr(kept, &h));
  for (unsigned i = 700; i < 1400; ++i) {
    uint8_t d[8] = {};
    dref(i, d);
    ASSERT_EQ(0, addkey(&h, d, reinterpret_cast<char*>(d))) << i;
  }
  ASSERT_EQ(0, prepare_ndx_ptr(temp, &h));
  ASSERT_EQ(0, deleteindex(&h, 0));
  ASSERT_EQ(0, fc_begin());
  ASSERT_EQ(0, prepare_ndx_ptr(kept, &h));
  for (unsigned i = 1400; i < 1500; ++i) {
    uint8_t d[8] = {};
    dref(i, d);
    ASSERT_EQ(0, addkey(&h, d, reinterpret_cast<char*>(d))) << i;
  }
  ASSERT_EQ(0, fc_end());
  leftAfterKill("after the second transaction", kept, 1400);
  ASSERT_EQ(0, IdxSetClose());
}
}  // namespace

