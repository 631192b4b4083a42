// Index keys kept in step with sample records through add, change and delete.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../fab_var/vftest.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "ndxwalk.h"
#include "packet.h"
#include "qvfcache.h"
#include "qvpath.h"
#include "recidx.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "scratch.h"

using namespace minta;

namespace {

std::string S(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

class RecIdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vft::ResetAll();
    LabResetState();
    PacketMemReset();
    RecIdxResetHooks();
    FcResetForTests();
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
    ndxwalk::InstallAndReset();
    dir_ = MakeScratchDir("tmp_lab_fab", VK_BINARY_DIR);
    old_dbpath_ = DbPath;
    DbPath = const_cast<char*>(dir_.c_str());
    ASSERT_EQ(0, DbDatCreate());
    ASSERT_EQ(0, ndxwalk::CreateSets(dir_.c_str()));
    ASSERT_EQ(0, InitFileCache());
    RecIdxInstall();
    RecIdxInstallTrHooks();
  }
  void TearDown() override {
    for (TMemRec& m : recs_) FreeMemRec(&m);
    recs_.clear();
    RecIdxUninstall();
    RecIdxResetHooks();
    ndxwalk::CloseSets();
    ndxwalk::ResetEngine();
    it_close_log_dat();
    FcResetForTests();
    vft::ResetAll();
    DbPath = old_dbpath_;
    RemoveTree(dir_);
    DbaseInfo = saved_;
    PacketMemReset();
  }
  PMemRec New(int df) {
    recs_.emplace_back();
    EXPECT_TRUE(NewMemRec(&recs_.back(), TDB_df(df)));
    return &recs_.back();
  }
  PMemRec Copy(PMemRec mr) {
    recs_.emplace_back();
    SetMemRec(&recs_.back(), DupDbRec(mr->DbRec));
    return &recs_.back();
  }
  static uint8_t FileNo(uint8_t df) {
    uint8_t no = 0xFF;
    EXPECT_EQ(0, it_get_file_no(df, &no));
    return no;
  }
  // One operation in a write-cache transaction, cancelled when it answers an error (ended when
  // keep is set, so that the upkeep's own undo shows).
  template <class F>
  int Tr(F fn, bool keep = false) {
    int e = fc_begin();
    if (e) return e;
    e = fn();
    if (e && !keep)
      fc_cancel();
    else
      EXPECT_EQ(0, fc_end());
    return e;
  }
  // The data service's new-record write: store, then NewRecIdx.
  int Add(PMemRec mr, bool keep = false) {
    return Tr([&] {
      TDref id = vft::Ref(0, _memrec_file(mr), 0);
      int e = it_write_vrec_id(FileNo(_memrec_file(mr)), &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec),
                               nullptr, nullptr);
      if (e) return e;
      mr->DbRec->Dref = id;
      return NewRecIdx(mr);
    }, keep);
  }
  int Change(PMemRec mr) { return Tr([&] { return ChangeDbRec(mr); }); }
  int Del(TDref d) {
    return Tr([&] {
      TMemRec m;
      int e = ReadDbRec(&m, &d);
      if (!e) e = DelDbRec(&m);
      FreeMemRec(&m);
      return e;
    });
  }
  int Put(PMemRec mr) { return Tr([&] { return PutDbRec(mr); }); }
  PMemRec Read(TDref d) {
    recs_.emplace_back();
    EXPECT_EQ(0, ReadDbRec(&recs_.back(), &d));
    return &recs_.back();
  }
  std::set<ndxwalk::Entry> Walk() {
    std::set<ndxwalk::Entry> s;
    std::string err;
    EXPECT_TRUE(ndxwalk::WalkAll(&s, &err)) << err;
    return s;
  }
  // The entries the stored records give, computed from scratch.
  std::set<ndxwalk::Entry> Expect(const std::vector<TDref>& live) {
    std::set<ndxwalk::Entry> s;
    for (TDref d : live) {
      TMemRec m;
      EXPECT_EQ(0, ReadDbRec(&m, &d));
      TKeyList l;
      EXPECT_EQ(0, CreateKeyList(&m, &l));
      for (unsigned i = 0; i < l.KeyNum; i++) {
        const TKeyItem* it = KeyListItem(&l, i);
        std::string k;
        if (it->DrefLen) {
          const char* t = KeyItemKey(it);
          k = std::string(t, strnlen(t, it->KeyLen)) + '\0' +
              std::string(reinterpret_cast<const char*>(KeyItemExtra(it)), 6);
          k = ndxwalk::Canon(it->IdxFile, k.data(), unsigned(k.size()));
        } else {
          k = ndxwalk::Canon(it->IdxFile, KeyItemKey(it), it->KeyLen);
        }
        s.insert(ndxwalk::Entry(int(it->IdxFile), k, S(d)));
      }
      _DelKeyList(&l);
      FreeMemRec(&m);
    }
    return s;
  }
  static std::string Dump(const std::set<ndxwalk::Entry>& s) {
    std::string out;
    for (auto& e : s) {
      out += std::to_string(std::get<0>(e)) + " ";
      for (unsigned char c : std::get<1>(e)) {
        char b[4];
        snprintf(b, sizeof b, "%02x", c);
        out += b;
      }
      out += " ";
      for (unsigned char c : std::get<2>(e)) {
        char b[4];
        snprintf(b, sizeof b, "%02x", c);
        out += b;
      }
      out += "\n";
    }
    return out;
  }
  void ExpectRebuildEqual(const std::vector<TDref>& live) {
    auto w = Walk(), x = Expect(live);
    EXPECT_EQ(Dump(w), Dump(x));
  }
  PMemRec Copy53(const char* barcode, const TDref* doc) {
    PMemRec c = New(DF_PELDANY);
    ModCstr(c, 48, OwnText(barcode).c_str());
    if (doc) ModDref(c, 53, doc);
    return c;
  }
  PMemRec Book(const char* title, int df = DF_DOK) {
    PMemRec b = New(df);
    ModCstr(b, 48, OwnText(title).c_str());
    return b;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::deque<TMemRec> recs_;
  std::string dir_;
  char* old_dbpath_ = nullptr;
};

}  // namespace

TEST_F(RecIdxTest, AddChangeDeleteKeepTheIndexes) {
  PMemRec p = New(DF_SZEMELY);
  ModCstr(p, 48, OwnText("Kovacs Janos").c_str());
  ASSERT_EQ(0, Add(p));
  PMemRec b = Book("Az elso konyv");
  ModCstrR(b, 49, 0, OwnText("alcim egy").c_str());
  ModCstrR(b, 49, 1, OwnText("alcim egy").c_str());
  ModCstrR(b, 59, 0, OwnText("1999").c_str());
  ModDrefR(b, 70, 0, &p->DbRec->Dref);
  ASSERT_EQ(0, Add(b));
  PMemRec c = Copy53("L-1", &b->DbRec->Dref);
  ASSERT_EQ(0, Add(c));
  std::vector<TDref> live = {p->DbRec->Dref, b->DbRec->Dref, c->DbRec->Dref};
  ExpectRebuildEqual(live);
  EXPECT_FALSE(Walk().empty());
  // The copy is mirrored in the book's field 90.
  PMemRec br = Read(b->DbRec->Dref);
  unsigned size;
  ASSERT_TRUE(GetAddrSizeR(br, 90, 0, &size));
  // A change of the title and of the person's name (main keys of the connected index move).
  PMemRec b2 = Copy(br);
  ModCstr(b2, 48, OwnText("Masik cim").c_str());
  ModCstrR(b2, 59, 0, OwnText("2001").c_str());
  ASSERT_EQ(0, Change(b2));
  ExpectRebuildEqual(live);
  PMemRec p2 = Copy(Read(p->DbRec->Dref));
  ModCstr(p2, 48, OwnText("Nagy Eva").c_str());
  ASSERT_EQ(0, Change(p2));
  ExpectRebuildEqual(live);
  // Delete the copy: its keys go, the book loses its back reference.
  ASSERT_EQ(0, Del(c->DbRec->Dref));
  live.pop_back();
  ExpectRebuildEqual(live);
  EXPECT_FALSE(GetAddrSizeR(Read(b->DbRec->Dref), 90, 0, &size));
  ASSERT_EQ(0, Del(b->DbRec->Dref));
  ASSERT_EQ(0, Del(p->DbRec->Dref));
  EXPECT_TRUE(Walk().empty()) << Dump(Walk());
}

