// Back references of sample records kept in step with their references.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../fab_var/vftest.h"
#include "dbbuilder.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "packet.h"
#include "qvpath.h"
#include "recidx.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "scratch.h"

using namespace minta;

namespace {

// One captured call of the record lock message hook. The changes are copied into a vector, so a
// test can still compare them after the call that delivered them has returned.
struct Msg {
  TDref ref;
  std::vector<REF_FLD_CHG> chg;
};
std::vector<Msg> g_msgs;
// SetUp installs this as __RecRefLockMsg. Calls are appended in the order they arrive, so a test
// can check which record was reported first; returning 0 reports success to the caller.
int Record(const TDref* ref, int n, const REF_FLD_CHG* chg) {
  g_msgs.push_back({*ref, std::vector<REF_FLD_CHG>(chg, chg + n)});
  return 0;
}

// Compares all bytes, so two references are equal only if every part of them agrees, not just the
// record number.
bool Eq(const TDref& a, const TDref& b) { return memcmp(&a, &b, sizeof a) == 0; }

class RecRefTest : public ::testing::Test {
 protected:
  // The old DbaseInfo and DbPath are kept before they are replaced, because both are globals that
  // TearDown must put back. DbPath points into the buffer of dir_, so dir_ must not be changed
  // while a test runs.
  void SetUp() override {
    vft::ResetAll();
    LabResetState();
    PacketMemReset();
    RecIdxResetHooks();
    g_msgs.clear();
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    dir_ = MakeScratchDir("tmp_lab_fab", VK_BINARY_DIR);
    old_dbpath_ = DbPath;
    DbPath = const_cast<char*>(dir_.c_str());
    ASSERT_EQ(0, DbDatCreate());
    __RecRefLockMsg = Record;
  }
  // The globals are restored here, before the members are destroyed: DbaseInfo would otherwise
  // point to the freed desc_, and DbPath into the freed dir_.
  void TearDown() override {
    for (TMemRec& m : recs_) FreeMemRec(&m);
    recs_.clear();
    RecIdxResetHooks();
    it_close_log_dat();
    FcResetForTests();
    vft::ResetAll();
    DbPath = old_dbpath_;
    RemoveTree(dir_);
    DbaseInfo = saved_;
    PacketMemReset();
  }
  // The returned pointer stays good while further records are made, because a deque does not move
  // its elements on emplace_back; a vector could. TearDown frees the record, so callers must not.
  PMemRec New(int df) {
    recs_.emplace_back();
    EXPECT_TRUE(NewMemRec(&recs_.back(), TDB_df(df)));
    return &recs_.back();
  }
  uint8_t FileNo(uint8_t df) {
    uint8_t no = 0xFF;
    EXPECT_EQ(0, it_get_file_no(df, &no));
    return no;
  }
  // Writes the record as a new one, starting from record number 0 in its own data file. The
  // reference as it stands after the write goes into the record in memory, where Rewrite picks it
  // up, and back to the caller.
  TDref Store(PMemRec mr) {
    TDref id = vft::Ref(0, _memrec_file(mr), 0);
    EXPECT_EQ(0, it_write_vrec_id(FileNo(_memrec_file(mr)), &id, mr->DbRec->CurrSize,
                                  REC_ADDR(mr->DbRec), nullptr, nullptr));
    mr->DbRec->Dref = id;
    return id;
  }
  // Needs an earlier Store for the reference. It writes the whole record from memory, so whatever
  // was changed only in the stored one is replaced.
  void Rewrite(PMemRec mr) {
    TDref id = mr->DbRec->Dref;
    ASSERT_EQ(0, it_put_vrec(FileNo(_memrec_file(mr)), &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec)));
  }
  // The references of field f of the stored record d.
  std::vector<std::string> Refs(TDref d, unsigned f) {
    // The record is read anew from the file, so the result shows what was really written and not
    // what a test holds in memory.
    TMemRec m;
    std::vector<std::string> v;
    EXPECT_EQ(0, ReadDbRec(&m, &d));
    unsigned size;
    // Repetitions count from 0 and the first null address ends the loop; a missing field therefore
    // gives an empty vector.
    for (unsigned n = 0; const void* p = GetAddrSizeR(&m, f, n, &size); n++)
      v.push_back(std::string(static_cast<const char*>(p), size));
    FreeMemRec(&m);
    return v;
  }
  // The 6 bytes of a reference as a string, for comparison with Refs. The length is given
  // explicitly, so zero bytes inside the reference are kept.
  static std::string S(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::deque<TMemRec> recs_;
  std::string dir_;
  char* old_dbpath_ = nullptr;
};

}  // namespace

// Book A takes volume K into field 87 while K's field 89 names book C.
TEST_F(RecRefTest, BackReferenceChain) {
  PMemRec c = New(DF_DOK), k = New(DF_KOTET), a = New(DF_DOK);
  // C and K name each other, so neither can be complete at its first write: C is stored without
  // field 87, K is stored naming C, then C gets K and is rewritten.
  TDref C = Store(c);
  ModDref(k, 89, &C);
  TDref K = Store(k);
  ModDrefR(c, 87, 0, &K);
  Rewrite(c);
  ModDrefR(a, 87, 0, &K);
  TDref A = Store(a);
  TDbRecLst recs;
  TDrefList implicit;
  // K can name one book here, so taking it over touches two records: C loses K from field 87, and
  // field 89 of K changes from C to A. C is not named by a itself, which is why it turns up in the
  // implicit list.
  ASSERT_EQ(0, SetRecRef(a, MOD_BACK_REF, &recs, &implicit));
  EXPECT_TRUE(Refs(C, 87).empty());
  EXPECT_EQ(Refs(K, 89), std::vector<std::string>{S(A)});
  ASSERT_EQ(implicit.DrefNum, 1);
  EXPECT_TRUE(Eq(implicit.Drefs[0], C));
  ASSERT_EQ(g_msgs.size(), 2u);
  EXPECT_TRUE(Eq(g_msgs[0].ref, C));
  ASSERT_EQ(g_msgs[0].chg.size(), 1u);
  EXPECT_EQ(g_msgs[0].chg[0].Fld, 87);
  EXPECT_TRUE(Eq(g_msgs[0].chg[0].Dref, K));
  // Reason 2 comes with the reference taken out of C, reason 1 below with the one put into K.
  EXPECT_EQ(g_msgs[0].chg[0].Reason, 2);
  EXPECT_TRUE(Eq(g_msgs[1].ref, K));
  ASSERT_EQ(g_msgs[1].chg.size(), 1u);
  EXPECT_EQ(g_msgs[1].chg[0].Fld, 89);
  EXPECT_TRUE(Eq(g_msgs[1].chg[0].Dref, A));
  EXPECT_EQ(g_msgs[1].chg[0].Reason, 1);
  EXPECT_EQ(IsBackRefConn(a), int(errReferencedRecord));
  EXPECT_EQ(IsBackRefConn(New(DF_DOK)), 0);
  // Setting again changes nothing; deleting removes it.
  g_msgs.clear();
  // K already names A, so no record changes and no message is sent. Both lists may be null when
  // the caller does not want them.
  ASSERT_EQ(0, SetRecRef(a, MOD_BACK_REF, nullptr, nullptr));
  EXPECT_TRUE(g_msgs.empty());
  ASSERT_EQ(0, SetRecRef(a, DEL_BACK_REF, nullptr, nullptr));
  EXPECT_TRUE(Refs(K, 89).empty());
  FreeDbRecLst(&recs);
  FreeDrefList(&implicit);
}

TEST_F(RecRefTest, ChangeMovesBackReferences) {
  PMemRec k1 = New(DF_KOTET), k2 = New(DF_KOTET);
  TDref K1 = Store(k1), K2 = Store(k2);
  PMemRec a = New(DF_DOK);
  ModDrefR(a, 87, 0, &K1);
  TDref A = Store(a);
  ASSERT_EQ(0, SetRecRef(a, MOD_BACK_REF, nullptr, nullptr));
  // b is a duplicate of a that differs only in field 87, K2 instead of K1. ModRecRef takes a as
  // the old state and b as the new one, so A must leave K1 and appear in K2. Being a local, b is
  // not in recs_ and is freed by hand.
  TMemRec b;
  SetMemRec(&b, DupDbRec(a->DbRec));
  ModDrefR(&b, 87, 0, &K2);
  ASSERT_EQ(0, ModRecRef(a, &b, nullptr, nullptr));
  EXPECT_TRUE(Refs(K1, 89).empty());
  EXPECT_EQ(Refs(K2, 89), std::vector<std::string>{S(A)});
  FreeMemRec(&b);
}

// A copy may name a person in field 53 (its entry takes any data file): the person's type has no
// field 90, so there is nothing to mirror, and nothing is misused.
TEST_F(RecRefTest, ReferencedTypeWithoutTheBackField) {
  PMemRec p = New(DF_SZEMELY), d = New(DF_DOK);
  ModCstr(p, 48, OwnText("X").c_str());
  TDref P = Store(p);
  TDref D = Store(d);
  PMemRec c = New(DF_PELDANY);
  ModDref(c, 53, &P);
  Store(c);
  // A result of 0 alone would not show that the field was skipped, so the critical error flag and
  // the message list are checked too.
  ASSERT_EQ(0, SetRecRef(c, MOD_BACK_REF, nullptr, nullptr));
  EXPECT_EQ(CriticalLabError, 0);
  EXPECT_TRUE(g_msgs.empty());
  ASSERT_EQ(0, SetRecRef(c, DEL_BACK_REF, nullptr, nullptr));
  EXPECT_EQ(CriticalLabError, 0);
  // Into a book it is mirrored in the book's field 90.
  PMemRec c2 = New(DF_PELDANY);
  ModDref(c2, 53, &D);
  TDref C2 = Store(c2);
  ASSERT_EQ(0, SetRecRef(c2, MOD_BACK_REF, nullptr, nullptr));
  EXPECT_EQ(Refs(D, 90), std::vector<std::string>{S(C2)});
}

// A record that refers to a record that has disappeared can still be changed and deleted.
TEST_F(RecRefTest, VanishedReferencedRecord) {
  // No record is stored under this number, so reading it has to fail.
  TDref gone = vft::Ref(4000, DF_KOTET, 1);
  PMemRec a = New(DF_DOK);
  ModDrefR(a, 87, 0, &gone);
  Store(a);
  // Setting must read the referenced record and reports the failure. Deleting, and the change
  // below that drops field 87, only have a back reference to remove, and a missing record holds
  // none.
  EXPECT_EQ(INV_REC_NUM, SetRecRef(a, MOD_BACK_REF, nullptr, nullptr));
  EXPECT_EQ(0, SetRecRef(a, DEL_BACK_REF, nullptr, nullptr));
  TMemRec b;
  SetMemRec(&b, DupDbRec(a->DbRec));
  DelFld(&b, 87);
  EXPECT_EQ(0, ModRecRef(a, &b, nullptr, nullptr));
  FreeMemRec(&b);
}

TEST_F(RecRefTest, RefusingLockHookChangesNothing) {
  PMemRec k = New(DF_KOTET);
  TDref K = Store(k);
  PMemRec a = New(DF_DOK);
  ModDrefR(a, 87, 0, &K);
  Store(a);
  // The hook's nonzero result comes back from SetRecRef unchanged, and it must stop the work
  // before both the write and the message.
  __RecordHasAnyWriteLock = [](const TDref*) { return int(QVFILE_LOCKERR); };
  EXPECT_EQ(int(QVFILE_LOCKERR), SetRecRef(a, MOD_BACK_REF, nullptr, nullptr));
  EXPECT_TRUE(Refs(K, 89).empty());
  EXPECT_TRUE(g_msgs.empty());
}

// The lock hook reads a record of another data set between the read and the write-back: the
// referenced record still lands in its own data set.
namespace {
// At namespace scope because the hook is a plain function pointer, and a lambda that captures
// cannot be converted to one.
TDref g_other;
}
TEST_F(RecRefTest, WrittenBackIntoItsOwnDataSet) {
  int otherDf = -1;
  // Takes the first data file that has a data set (255 is passed over), lies outside the set of
  // DF_KOTET and has a described record type, since New has to build a record of it.
  for (int df = desc_->DfOff; df < desc_->DfOff + desc_->DfNum && otherDf < 0; df++) {
    uint8_t ds = Dbase_DfDataSet(desc_.get(), df);
    if (ds != 255 && ds != Dbase_DfDataSet(desc_.get(), DF_KOTET) && _Dbase_RtDesc(_Dbase_DfRt(TDB_df(df))))
      otherDf = df;
  }
  ASSERT_GE(otherDf, 0);
  PMemRec o = New(otherDf);
  g_other = Store(o);
  PMemRec k = New(DF_KOTET);
  TDref K = Store(k);
  PMemRec a = New(DF_DOK);
  ModDrefR(a, 87, 0, &K);
  TDref A = Store(a);
  // Returns the result of the read, so 0 lets SetRecRef go on to its write-back.
  __RecordHasAnyWriteLock = [](const TDref*) {
    TMemRec m;
    int r = ReadDbRec(&m, &g_other);
    FreeMemRec(&m);
    return r;
  };
  ASSERT_EQ(0, SetRecRef(a, MOD_BACK_REF, nullptr, nullptr));
  EXPECT_EQ(Refs(K, 89), std::vector<std::string>{S(A)});
  TMemRec m;
  EXPECT_EQ(0, ReadDbRec(&m, &g_other));
  EXPECT_EQ(m.DbRec->CurrSize, o->DbRec->CurrSize) << "the other data set's record is untouched";
  FreeMemRec(&m);
}

// The upkeep walks inverse-reference lists upwards: the native description holds them sorted,
// built with the builder or loaded from a module.
TEST(InverseReferenceLists, AreAscending) {
  DbBuilder b;
  b.DataSet(3, "egy");
  b.DataFile(48, "a", "A", 20, 3);
  b.RecType(20, "R").Field(16, "NEV", CSTR_FLD);
  for (int i : {36, 50, 57}) b.IndexFile(i, "I" + std::to_string(i), "I").Set(0).Key(CSTR_FLD);
  b.IndexSet(0, "ndx");
  // Given out of order on purpose: 57, 36, 50 must come out as 36, 50, 57.
  b.InvRef(48, {57, 36, 50});
  auto d = b.Build();
  const TInvRefList* l = Dbase_DfInvRefs(d.get(), 48);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->If, (std::vector<TDB_if>{36, 50, 57}));
}
