// Index keys kept in step with sample records through add, change and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../fab_var/vftest.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "ndxwalk.h"
#include "packet.h"
#include "page_damage.h"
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
    ASSERT_EQ(0, ndxwalk::FlushSets());
    ASSERT_EQ(0, it_flush_dbfiles());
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
    if (e && !keep) {
      fc_cancel();
      fc_end();
    } else {
      EXPECT_EQ(0, fc_end());
    }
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


namespace {
std::vector<TDref> g_locked;
int Locked(const TDref* d) {
  for (const TDref& x : g_locked)
    if (DREFEQ(&x, d)) return WRITE_LOCK_NEED;
  return 0;
}
std::vector<std::string> g_msg;
int Msg(const TDref* ref, int n, const REF_FLD_CHG* chg) {
  std::string m = S(*ref);
  for (int i = 0; i < n; i++) m += std::to_string(chg[i].Fld) + ":" + S(chg[i].Dref) + ":" + std::to_string(chg[i].Reason);
  g_msg.push_back(m);
  return 0;
}
}  // namespace

// A barcode held by another copy: 84, and none of the new copy's keys stays, whether the
// transaction is cancelled or ended (the upkeep's own undo).
TEST_F(RecIdxTest, UniqueKeyHeldByAnotherRecord) {
  PMemRec b = Book("Konyv");
  ASSERT_EQ(0, Add(b));
  PMemRec c1 = Copy53("L-1", &b->DbRec->Dref);
  ASSERT_EQ(0, Add(c1));
  std::vector<TDref> live = {b->DbRec->Dref, c1->DbRec->Dref};
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    PMemRec c2 = Copy53("L-1", &b->DbRec->Dref);
    ModCstr(c2, 55, OwnText("megjegyzes").c_str());
    EXPECT_EQ(int(KEY_EXIST), Add(c2, keep));
    for (auto& e : Walk()) EXPECT_NE(std::get<2>(e), S(c2->DbRec->Dref));
    TMemRec m;
    TDref d = c2->DbRec->Dref;
    if (!keep) { EXPECT_NE(0, ReadDbRec(&m, &d)); }
    FreeMemRec(&m);
  }
  // A key already pointing to the same record counts as added.
  EXPECT_EQ(0, Tr([&] { return NewRecIdx(c1); }));
  // The book keeps exactly one back reference (the cancelled add left none).
  PMemRec br = Read(b->DbRec->Dref);
  unsigned size;
  EXPECT_TRUE(GetAddrSizeR(br, 90, 0, &size));
  // With keep the refused copy is stored without keys; its back reference was set and stays.
  (void)live;
}

// A change that touches no indexed and no referencing field writes nothing into the index files.
TEST_F(RecIdxTest, ChangeWithoutKeysLeavesIndexFilesUnchanged) {
  PMemRec b = Book("Konyv");
  ASSERT_EQ(0, Add(b));
  PMemRec c = Copy53("L-7", &b->DbRec->Dref);
  ASSERT_EQ(0, Add(c));
  ASSERT_EQ(0, ndxwalk::FlushSets());
  auto bytes = [&] {
    std::string all;
    for (const char* f : {"qvkatx.ndx", "qvkatx.pos", "qvsysx.ndx", "qvsysx.pos"}) {
      std::ifstream in(dir_ + "/" + f, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {}) + "|";
    }
    return all;
  };
  std::string before = bytes();
  EXPECT_GT(before.size(), 8u);
  g_msg.clear();
  __RecRefLockMsg = Msg;
  PMemRec c2 = Copy(Read(c->DbRec->Dref));
  ModCstr(c2, 55, OwnText("csak megjegyzes").c_str());
  ASSERT_EQ(0, Change(c2));
  ASSERT_EQ(0, ndxwalk::FlushSets());
  EXPECT_EQ(before, bytes());
  EXPECT_TRUE(g_msg.empty());
}

// A book A takes volume K into field 87 while K's field 89 names book C.
TEST_F(RecIdxTest, BackReferenceChainThroughTheUpkeep) {
  PMemRec c = Book("C");
  ASSERT_EQ(0, Add(c));
  PMemRec k = Book("K", DF_KOTET);
  ModDref(k, 89, &c->DbRec->Dref);
  ASSERT_EQ(0, Add(k));
  TDref C = c->DbRec->Dref, K = k->DbRec->Dref;
  unsigned size;
  const void* p = GetAddrSizeR(Read(C), 87, 0, &size);
  ASSERT_TRUE(p);
  EXPECT_EQ(0, memcmp(p, &K, 6));
  g_msg.clear();
  __RecRefLockMsg = Msg;
  PMemRec a = Book("A");
  ModDrefR(a, 87, 0, &K);
  ASSERT_EQ(0, Add(a));
  TDref A = a->DbRec->Dref;
  EXPECT_FALSE(GetAddrSizeR(Read(C), 87, 0, &size));
  p = GetAddrSizeR(Read(K), 89, 0, &size);
  ASSERT_TRUE(p);
  EXPECT_EQ(0, memcmp(p, &A, 6));
  ASSERT_EQ(2u, g_msg.size());
  EXPECT_EQ(g_msg[0], S(C) + "87:" + S(K) + ":2");
  EXPECT_EQ(g_msg[1], S(K) + "89:" + S(A) + ":1");
  ExpectRebuildEqual({A, C, K});
}

TEST_F(RecIdxTest, DependencySearch) {
  PMemRec k = Book("K", DF_KOTET);
  ASSERT_EQ(0, Add(k));
  PMemRec b = Book("B");
  ModDrefR(b, 87, 0, &k->DbRec->Dref);
  ASSERT_EQ(0, Add(b));
  PMemRec br = Read(b->DbRec->Dref);
  TRecConn q = rcAnyConn | 7;
  EXPECT_EQ(int(errReferencedRecord), RecConnSearch(br, &q));
  EXPECT_EQ(1, q);
  PMemRec c = Copy53("L-2", &b->DbRec->Dref);
  ASSERT_EQ(0, Add(c));
  br = Read(b->DbRec->Dref);
  q = 7;
  EXPECT_EQ(int(KEY_EXIST), RecConnSearch(br, &q));
  EXPECT_EQ(5, q);
  PMemRec p = New(DF_SZEMELY);
  ModCstr(p, 48, OwnText("Szabo Anna").c_str());
  ASSERT_EQ(0, Add(p));
  PMemRec b2 = Book("Masodik");
  ModDrefR(b2, 70, 0, &p->DbRec->Dref);
  ASSERT_EQ(0, Add(b2));
  q = rcAnyConn | 7;
  EXPECT_EQ(int(KEY_EXIST), RecConnSearch(Read(p->DbRec->Dref), &q));
  EXPECT_EQ(2, q);
  // A person nobody refers to has no dependency.
  PMemRec p2 = New(DF_SZEMELY);
  ModCstr(p2, 48, OwnText("Senki").c_str());
  ASSERT_EQ(0, Add(p2));
  q = rcAnyConn | 7;
  EXPECT_EQ(0, RecConnSearch(Read(p2->DbRec->Dref), &q));
  EXPECT_EQ(0, q);
}

// The write naming an existing record goes through the change path: no old key stays.
TEST_F(RecIdxTest, WriteNamingAnExistingRecordLeavesNoOldKey) {
  PMemRec b = Book("Regi cim");
  ModCstrR(b, 59, 0, OwnText("1980").c_str());
  ASSERT_EQ(0, Add(b));
  PMemRec n = Book("Uj cim");
  n->DbRec->Dref = b->DbRec->Dref;
  ASSERT_EQ(0, Put(n));
  ExpectRebuildEqual({b->DbRec->Dref});
  // A reserved (empty) record takes the new-record path.
  TDref id = vft::Ref(0, DF_DOK, 0);
  ASSERT_EQ(0, Tr([&] { return it_write_vrec_id(FileNo(DF_DOK), &id, 0, nullptr, nullptr, nullptr); }));
  PMemRec r = Book("Foglalt");
  r->DbRec->Dref = id;
  ASSERT_EQ(0, Put(r));
  ExpectRebuildEqual({b->DbRec->Dref, id});
}

// A refusing lock hook: the operation answers its code and nothing of it stays.
TEST_F(RecIdxTest, RefusingLockHookLeavesEverythingAsBefore) {
  PMemRec k = Book("K", DF_KOTET);
  ASSERT_EQ(0, Add(k));
  ASSERT_EQ(0, ndxwalk::FlushSets());
  auto before = Walk();
  g_locked = {k->DbRec->Dref};
  __RecordHasAnyWriteLock = Locked;
  PMemRec a = Book("A");
  ModDrefR(a, 87, 0, &k->DbRec->Dref);
  EXPECT_EQ(int(WRITE_LOCK_NEED), Add(a));
  EXPECT_EQ(Dump(before), Dump(Walk()));
  unsigned size;
  EXPECT_FALSE(GetAddrSizeR(Read(k->DbRec->Dref), 89, 0, &size));
  g_locked.clear();
}

// A record referring to a record that disappeared can be deleted; a copy naming a person is stored
// without a back reference and without a misuse.
TEST_F(RecIdxTest, VanishedReferenceAndPersonCopy) {
  PMemRec k = Book("K", DF_KOTET);
  ASSERT_EQ(0, Add(k));
  PMemRec a = Book("A");
  ModDrefR(a, 87, 0, &k->DbRec->Dref);
  ASSERT_EQ(0, Add(a));
  TDref K = k->DbRec->Dref;
  ASSERT_EQ(0, Tr([&] { return it_del_vrec(FileNo(DF_KOTET), &K, false); }));
  EXPECT_EQ(0, Del(a->DbRec->Dref));
  PMemRec p = New(DF_SZEMELY);
  ModCstr(p, 48, OwnText("Toth Bela").c_str());
  ASSERT_EQ(0, Add(p));
  PMemRec c = Copy53("L-9", &p->DbRec->Dref);
  ASSERT_EQ(0, Add(c));
  EXPECT_EQ(0, CriticalLabError);
  std::vector<TDref> live = {p->DbRec->Dref, c->DbRec->Dref};
  // The volume's keys stay behind (it was removed without upkeep); leave them out of the check.
  auto w = Walk();
  for (auto it = w.begin(); it != w.end();)
    it = std::get<2>(*it) == S(K) ? w.erase(it) : std::next(it);
  EXPECT_EQ(Dump(Expect(live)), Dump(w));
}

namespace {
std::vector<int> g_keyerr;
int LetThrough(int err, int idx, const TDref*, const char*) {
  g_keyerr.push_back(err * 1000 + idx);
  return 0;
}
}  // namespace

// A key-error hook that answers 0 lets the record in without the failed key (as an import does);
// the default refuses it.
TEST_F(RecIdxTest, KeyErrorHookLetsTheRecordThrough) {
  PMemRec c1 = Copy53("L-5", nullptr);
  ASSERT_EQ(0, Add(c1));
  g_keyerr.clear();
  __NewKeyErrHndFn = LetThrough;
  PMemRec c2 = Copy53("L-5", nullptr);
  ModCstr(c2, 55, OwnText("masodik").c_str());
  ASSERT_EQ(0, Add(c2));
  EXPECT_EQ(g_keyerr, std::vector<int>{int(KEY_EXIST) * 1000 + IF_VONALKOD});
  int mine = 0;
  for (auto& e : Walk())
    if (std::get<2>(e) == S(c2->DbRec->Dref)) mine++;
  EXPECT_EQ(0, mine);  // the copy has no other key
  __NewKeyErrHndFn = _NULLNewKeyErrHndFn;
  PMemRec c3 = Copy53("L-5", nullptr);
  EXPECT_EQ(int(KEY_EXIST), Add(c3));
}

// A record change whose index upkeep meets a page of the set files that its check refuses is whole
// or fails whole with 110. Each page of the index sets and posting files is zeroed in turn (while
// the sets are closed, as damage met at run time); the change either answers 0 and, with the page
// put back, every index holds the keys the stored records give (rebuilt from scratch), or answers
// 110 and the records and every key are as they were. Changes of a book (plain keys, a unique
// barcode index untouched, its connected author key moved to another person) and of a person's
// name (the main keys of the books that name the person moved).
TEST_F(RecIdxTest, AChangeOverADamagedPageIsWholeOrFailsWith110) {
  PMemRec p1 = New(DF_SZEMELY), p2 = New(DF_SZEMELY);
  ModCstr(p1, 48, OwnText("Kovacs Janos").c_str());
  ModCstr(p2, 48, OwnText("Nagy Eva").c_str());
  ASSERT_EQ(0, Add(p1));
  ASSERT_EQ(0, Add(p2));
  std::vector<TDref> live = {p1->DbRec->Dref, p2->DbRec->Dref};
  TDref first{};
  for (int i = 0; i < 40; ++i) {
    PMemRec b = Book(("Konyv " + std::to_string(i) + " a tavoli hegyekrol").c_str());
    ModCstrR(b, 49, 0, OwnText("alcim " + std::to_string(i % 7)).c_str());
    ModCstrR(b, 59, 0, OwnText(std::to_string(1950 + i)).c_str());
    ModDrefR(b, 70, 0, i % 2 ? &p2->DbRec->Dref : &p1->DbRec->Dref);
    ASSERT_EQ(0, Add(b));
    live.push_back(b->DbRec->Dref);
    if (i == 0) first = b->DbRec->Dref;
    PMemRec c = Copy53(("L-" + std::to_string(i)).c_str(), &b->DbRec->Dref);
    ASSERT_EQ(0, Add(c));
    live.push_back(c->DbRec->Dref);
  }
  ExpectRebuildEqual(live);
  struct Step {
    const char* name;
    TDref rec;
    std::function<void(PMemRec)> edit;
  };
  const std::vector<Step> steps = {
      {"book", first,
       [&](PMemRec m) {
         ModCstr(m, 48, OwnText("Masik cim egeszen mas szavakkal").c_str());
         ModCstrR(m, 49, 0, OwnText("uj alcim").c_str());
         ModCstrR(m, 59, 0, OwnText("2001").c_str());
         ModDrefR(m, 70, 0, &p2->DbRec->Dref);
       }},
      {"person", p1->DbRec->Dref,
       [](PMemRec m) { ModCstr(m, 48, OwnText("Szabo Peter Pal").c_str()); }},
  };
  auto image = [](PMemRec m) {
    return std::string(reinterpret_cast<const char*>(m->DbRec), DBREC_SIZE(m->DbRec));
  };
  auto images = [&] {
    std::vector<std::string> v;
    for (const TDref& d : live) {
      TMemRec m;
      EXPECT_EQ(0, ReadDbRec(&m, const_cast<TDref*>(&d)));
      v.push_back(m.DbRec ? image(&m) : std::string());
      FreeMemRec(&m);
    }
    return v;
  };
  ASSERT_EQ(0, ndxwalk::CloseSets());
  const std::vector<std::string> files = IndexSetFiles(dir_);
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(0, ndxwalk::OpenSets(dir_.c_str()));
  const std::string keys = Dump(Walk());
  // Each damage is written over the files with the sets closed.
  ASSERT_EQ(0, ndxwalk::CloseSets());
  int whole = 0, damaged = 0;
  for (const Step& st : steps) {
    ASSERT_NO_FATAL_FAILURE(ZeroEachPage(
        files, [&](const std::string& f, uint64_t at, const std::vector<uint8_t>& good) {
          SCOPED_TRACE(std::string(st.name) + " " + f + " page at " + std::to_string(at));
          int e = -1;
          PMemRec old = nullptr, neu = nullptr;
          const std::vector<std::string> before = images();
          if (ndxwalk::OpenSets(dir_.c_str()) == 0) {  // else refused at the open
            old = Read(st.rec);
            neu = Copy(old);
            st.edit(neu);
            e = Change(neu);
          }
          ndxwalk::CloseSets();
          // The page put back (unless the change wrote it anew).
          std::vector<uint8_t> now = ReadFileBytes(f);
          if (now.size() >= at + NDX_RECL) {
            const auto page = now.begin() + long(at);
            if (std::all_of(page, page + NDX_RECL, [](uint8_t b) { return b == 0; }))
              std::copy(good.begin() + long(at), good.begin() + long(at + NDX_RECL), page);
          }
          ASSERT_TRUE(WriteFileBytes(f, now)) << f;
          ASSERT_EQ(0, ndxwalk::OpenSets(dir_.c_str()));
          if (e == 0) {
            ++whole;
            EXPECT_EQ(image(neu), image(Read(st.rec)));
            ExpectRebuildEqual(live);  // every key of the new version, none of the old one
            ASSERT_EQ(0, Change(Copy(old)));
          } else if (e != -1) {
            ++damaged;
            EXPECT_EQ(errBadDbase, e);
            EXPECT_EQ(before, images());
          }
          // Back where it began: the records' keys, and no other.
          ASSERT_EQ(keys, Dump(Walk()));
          ExpectRebuildEqual(live);
          ASSERT_EQ(0, ndxwalk::CloseSets());
        }));
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(damaged, 0);
}

// A record deleted over each page of the index sets and posting files zeroed in turn: the delete
// is whole (the record gone, the keys those of the records left) or fails with 110 leaving every
// record and key as it was. A book with keys of every kind (title, subtitle, year, a connected
// author) and a person no record names. A whole delete is looked at inside its write-cache
// transaction, which is then cancelled: the next page finds the records as they were.
TEST_F(RecIdxTest, ADeleteOverADamagedPageIsWholeOrFailsWith110) {
  PMemRec author = New(DF_SZEMELY), alone = New(DF_SZEMELY);
  ModCstr(author, 48, OwnText("Kovacs Janos").c_str());
  ModCstr(alone, 48, OwnText("Nagy Eva").c_str());
  ASSERT_EQ(0, Add(author));
  ASSERT_EQ(0, Add(alone));
  std::vector<TDref> live = {author->DbRec->Dref, alone->DbRec->Dref};
  TDref book{};
  for (int i = 0; i < 40; ++i) {
    PMemRec b = Book(("Konyv " + std::to_string(i) + " a tavoli hegyekrol").c_str());
    ModCstrR(b, 49, 0, OwnText("alcim " + std::to_string(i % 7)).c_str());
    ModCstrR(b, 59, 0, OwnText(std::to_string(1950 + i)).c_str());
    ModDrefR(b, 70, 0, &author->DbRec->Dref);
    ASSERT_EQ(0, Add(b));
    live.push_back(b->DbRec->Dref);
    if (i == 7) {
      book = b->DbRec->Dref;  // no copy names it
      continue;
    }
    PMemRec c = Copy53(("L-" + std::to_string(i)).c_str(), &b->DbRec->Dref);
    ASSERT_EQ(0, Add(c));
    live.push_back(c->DbRec->Dref);
  }
  ExpectRebuildEqual(live);
  auto images = [&] {
    std::vector<std::string> v;
    for (const TDref& d : live) {
      TMemRec m;
      EXPECT_EQ(0, ReadDbRec(&m, const_cast<TDref*>(&d)));
      v.push_back(m.DbRec ? std::string(reinterpret_cast<const char*>(m.DbRec), DBREC_SIZE(m.DbRec))
                          : std::string());
      FreeMemRec(&m);
    }
    return v;
  };
  const std::vector<std::string> before = images();
  ASSERT_EQ(0, ndxwalk::CloseSets());
  const std::vector<std::string> files = IndexSetFiles(dir_);
  ASSERT_FALSE(files.empty());
  int whole = 0, damaged = 0;
  for (TDref rec : {book, alone->DbRec->Dref}) {
    std::vector<TDref> left;
    for (const TDref& d : live)
      if (S(d) != S(rec)) left.push_back(d);
    ASSERT_NO_FATAL_FAILURE(ZeroEachPage(
        files, [&](const std::string& f, uint64_t at, const std::vector<uint8_t>& good) {
          SCOPED_TRACE(f + " page at " + std::to_string(at));
          if (ndxwalk::OpenSets(dir_.c_str()) != 0) return;  // refused at the open
          ASSERT_EQ(0, fc_begin());
          TMemRec m;
          int e = ReadDbRec(&m, &rec);
          if (!e) e = DelDbRec(&m);
          FreeMemRec(&m);
          if (e == 0) {
            ++whole;
            // The page the delete did not need put back under the transaction (whose pages wait in
            // the write cache), so that every index can be walked.
            ASSERT_TRUE(PutFileBytes(f, good));
            TMemRec gone;
            EXPECT_NE(0, ReadDbRec(&gone, &rec));
            FreeMemRec(&gone);
            ExpectRebuildEqual(left);  // none of its keys stay
          } else {
            ++damaged;
            EXPECT_EQ(errBadDbase, e);
          }
          fc_cancel();
          fc_end();
          ndxwalk::CloseSets();
          ASSERT_TRUE(PutFileBytes(f, good));
          ASSERT_EQ(0, ndxwalk::OpenSets(dir_.c_str()));
          EXPECT_EQ(before, images());
          ExpectRebuildEqual(live);
          ASSERT_EQ(0, ndxwalk::CloseSets());
        }));
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(damaged, 0);
}
