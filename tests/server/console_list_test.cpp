// Console keys that list the server's state: M the hit sets of the hit-set file, O the record
// locks, and the lock count of the status text (key S).
#include "control_harness.h"

#include "hitset.h"
#include "lockmgr.h"
#include "ndx.h"
#include "sample_desc.h"
#include "scratch.h"

#include <cstdio>

namespace {

// Feeds single keys to the console and searches the log text they produce for the expected lines.
// The expected values come from the server's own state: hit-set headers fetched through
// prepare_ndx_ptr, lock counts from the lock manager. Only a test that calls OpenHitSetFile gets
// an index directory, and TearDown undoes that setup only then. Requests made by Lock stay in the
// fixture until the lock manager has been reset.
TDref Rec(uint32_t recno, uint8_t df = 44, uint16_t uniq = 9) {
  TDref d = {};
  d.RecId.RecNo = recno;
  d.RecId.Dfile = df;
  d.UniqNum = uniq;
  return d;
}

class ConsoleListTest : public ControlHarness {
 protected:
  char ndxdir_[512] = {};
  std::string dir_;
  std::unique_ptr<TDbaseInfo> desc_;
  TDbaseInfo* saved_ = nullptr;
  std::vector<PPacket> reqs_;

  void SetUp() override {
    ControlHarness::SetUp();
    ResetLockManagerForTests();
    ndx_reset_for_tests();
  }
  // The locks go first and the request packets they were taken with after them, so no lock is left
  // when its request is freed.
  void TearDown() override {
    ResetLockManagerForTests();
    for (PPacket p : reqs_) _FreePacket(p);
    // A non-empty dir_ tells that OpenHitSetFile has saved DbaseInfo; without this check a test
    // with no hit-set file would overwrite that pointer with the null in saved_.
    if (!dir_.empty()) {
      closeindexsets(TH_FILE_ID);
      ndx_reset_for_tests();
      NdxDbDir = nullptr;
      RemoveTree(dir_);
      // desc_ is destroyed with the fixture, so the global must not go on pointing at it.
      DbaseInfo = saved_;
    }
    ControlHarness::TearDown();
  }
  void OpenHitSetFile() {
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    dir_ = MakeScratchDir("tmp_conslist", VK_BINARY_DIR);
    snprintf(ndxdir_, sizeof ndxdir_, "%s", dir_.c_str());
    NdxDbDir = ndxdir_;
    ASSERT_EQ(ThSetOpen(), 0);
  }
  // Node and packet id come back in the lock listing: node 5 with packet id 0x111 is looked for as
  // 0005.0000:0111.
  int Lock(uint16_t node, const TDref& d, TLockType l, uint16_t pckid) {
    PPacket p = _AllocPacket(20);
    p->Code = 0x0202;
    GetPacketMem(p)->client = node;
    GetPacketMem(p)->packetid = pckid;
    GetPacketMem(p)->sender = 0;
    reqs_.push_back(p);
    return LockRecord(p, &d, l);
  }
  // Clearing the log first limits the result to what these keys print; it is returned as a copy,
  // so a later call does not change it.
  static std::string Shown(const std::string& keys) {
    LogText().clear();
    Type(keys);
    return LogText();
  }
};

TEST_F(ConsoleListTest, HitSetsWithTheirHeaders) {
  OpenHitSetFile();
  int a = NewThKind(0x8000, false, 5), b = NewThKind(0x8000, false, 7);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (uint32_t r : {3u, 4u, 9u}) {
    TDref d = Rec(r);
    ASSERT_EQ(ThAddDel(a, &d, nullptr, 1), 1);
  }
  TDref d11 = Rec(11);
  ASSERT_EQ(ThAddDel(b, &d11, nullptr, 1), 1);
  INDEXFILE ia, ib;
  ASSERT_EQ(prepare_ndx_ptr(a, &ia), 0);
  ASSERT_EQ(prepare_ndx_ptr(b, &ib), 0);
  std::string out = Shown("M");
  ASSERT_TRUE(Has(out, "Találati halmazok listája:\n")) << out;
  for (const INDEXFILE* i : {&ia, &ib}) {
    char line[256];
    // The casts through int keep the sign: a table number of -1 in a signed field would print as
    // 4294967295.
    snprintf(line, sizeof line,
             "TH%d user:%u status:%u noofrefs:%u ktype:0x%04x dtype:0x%04x rtbl:%u ctbl:%u "
             "flista:0x%04x wr_flag:%u\n",
             i->ch.azon, unsigned(i->ch.user), unsigned(i->ch.status), unsigned(i->ch.noofrefs),
             unsigned(i->ch.ktype), unsigned(i->ch.dtype), unsigned(int(i->ch.rtbl_no)),
             unsigned(int(i->ch.ctbl_no)), unsigned(i->ch.flista), unsigned(i->ch.wr_flag));
    EXPECT_TRUE(Has(out, line)) << line << " in " << out;
  }
  EXPECT_TRUE(Has(out, " user:5 ")) << out;
  EXPECT_TRUE(Has(out, " noofrefs:3 ")) << out;
  EXPECT_TRUE(Has(out, " user:7 ")) << out;
  EXPECT_TRUE(Has(out, " noofrefs:1 ")) << out;
  // A killed set leaves the listing; the lower-case key lists the same way.
  ASSERT_EQ(KillTh(a), 0);
  out = Shown("m");
  EXPECT_TRUE(Has(out, "Találati halmazok listája:\n")) << out;
  EXPECT_FALSE(Has(out, " user:5 ")) << out;
  EXPECT_TRUE(Has(out, " user:7 ")) << out;
}

TEST_F(ConsoleListTest, NoHitSetFileNoListing) {
  std::string out = Shown("M");
  EXPECT_FALSE(Has(out, "Találati halmazok")) << out;
  EXPECT_TRUE(Has(out, "\nVarkona:")) << "the prompt still comes: " << out;
}

TEST_F(ConsoleListTest, LocksAndTheirCount) {
  TDref r1 = Rec(21), r2 = Rec(22), perm = Rec(NULL_RECNO, 44, 0);
  ASSERT_EQ(Lock(5, r1, WRITE_LOCK, 0x111), 0);
  ASSERT_EQ(Lock(6, r2, READ_LOCK, 0x222), 0);
  ASSERT_EQ(Lock(6, perm, READ_LOCK_PERM, 0x333), 0);
  // Three granted locks give at least 3; the number found here is what the status text must repeat
  // after "Lock:".
  int count = LockManagerCount();
  EXPECT_GE(count, 3);
  std::string full = Shown("O"), part = Shown("o");
  EXPECT_TRUE(Has(full, "\n*** Aktualis lOck:\n")) << full;
  EXPECT_TRUE(Has(part, "\n*** Aktualis lock:\n")) << part;
  for (const std::string* o : {&full, &part}) {
    EXPECT_TRUE(Has(*o, "[" + Dref2Str(&r1) + "#1 ver:")) << *o;
    EXPECT_TRUE(Has(*o, "[" + Dref2Str(&r2) + "#0 ver:")) << *o;
    EXPECT_TRUE(Has(*o, "  0005.0000:0111:")) << *o;
    EXPECT_TRUE(Has(*o, "  0006.0000:0222:")) << *o;
  }
  // The data file's own lock only in the full listing.
  EXPECT_TRUE(Has(full, "[df:44 ")) << full;
  EXPECT_FALSE(Has(part, "[df:44 ")) << part;
  std::string stat = Shown("S");
  EXPECT_TRUE(Has(stat, "Lock:" + std::to_string(count))) << stat;
  EXPECT_EQ(LockGetCount(), count);
  UnlockUser(5, 1);
  UnlockUser(6, 1);
  EXPECT_EQ(LockGetCount(), 0);
  std::string none = Shown("O");
  EXPECT_TRUE(Has(none, "\n*** Aktualis lOck:\n")) << none;
  // With no locks left the heading still comes, but none of the entries, which open with a
  // bracket.
  EXPECT_FALSE(Has(none, "[")) << none;
  EXPECT_TRUE(Has(Shown("S"), "Lock:0 ")) << LogText();
}

}  // namespace
