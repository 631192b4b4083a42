// Field lists, key lists, their differences, reference lists, main strings and key listings of
// sample records.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../fab_var/vftest.h"
#include "dbbuilder.h"
#include "fab_dbrec.h"
#include "fldlist.h"
#include "keylist.h"
#include "mainstr.h"
#include "ndx.h"
#include "ndxbrowse.h"
#include "thfilter.h"
#include "packet.h"
#include "qvpath.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "scratch.h"

using namespace minta;

namespace {

std::string O(const std::string& s) { return OwnText(s); }
std::string Z(const std::string& s) { return OwnText(s) + std::string(1, '\0'); }

// The description's collation tables set for a test's life, as opening the index sets takes them.
struct CollationTables {
  CollationTables() {
    KERES_TBL = RENDEZ_TBL = DbaseInfo->SortTbl;
    PRECKERES_TBL = DbaseInfo->FindTbl;
  }
  ~CollationTables() { KERES_TBL = PRECKERES_TBL = RENDEZ_TBL = -1; }
};

struct Item {
  int idx;
  int count;
  std::string key;
  std::string extra;
  bool operator==(const Item& o) const {
    return idx == o.idx && count == o.count && key == o.key && extra == o.extra;
  }
};
std::ostream& operator<<(std::ostream& os, const Item& i) {
  os << "{" << i.idx << "," << i.count << ",";
  for (unsigned char c : i.key) os << (c >= 32 && c < 127 ? std::string(1, char(c)) : "\\x" + std::to_string(c));
  return os << ", extra " << i.extra.size() << "}";
}

std::vector<Item> Items(const TKeyList& l) {
  std::vector<Item> v;
  for (unsigned i = 0; i < l.KeyNum; i++) {
    const TKeyItem* it = KeyListItem(&l, i);
    v.push_back({it->IdxFile, it->Count, std::string(KeyItemKey(it), it->KeyLen),
                 std::string(reinterpret_cast<const char*>(KeyItemExtra(it)), it->DrefLen)});
  }
  return v;
}
std::vector<Item> Of(const std::vector<Item>& v, int idx) {
  std::vector<Item> r;
  for (const Item& i : v)
    if (i.idx == idx) r.push_back(i);
  return r;
}

std::string Bytes(const TKeyList& l) {
  std::string s;
  for (unsigned i = 0; i < l.KeyNum; i++) {
    const TKeyItem* it = KeyListItem(&l, i);
    s.append(reinterpret_cast<const char*>(it), sizeof(TKeyItem) + it->KeyLen + it->DrefLen);
  }
  return s + "#" + std::to_string(l.SumKey);
}

class KeyListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vft::ResetAll();
    LabResetState();
    PacketMemReset();
    ResetFldLstBases();
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = desc_.get();
  }
  void TearDown() override {
    for (TMemRec& m : recs_) FreeMemRec(&m);
    recs_.clear();
    if (!dir_.empty()) {
      it_close_log_dat();
      FcResetForTests();
      vft::ResetAll();
      DbPath = old_dbpath_;
      RemoveTree(dir_);
    }
    DbaseInfo = saved_;
    g_KeyListGrowLimit = -1;
    PacketMemReset();
  }
  void OpenDataSets() {
    dir_ = MakeScratchDir("tmp_lab_fab", VK_BINARY_DIR);
    old_dbpath_ = DbPath;
    DbPath = const_cast<char*>(dir_.c_str());
    ASSERT_EQ(0, DbDatCreate());
  }
  TDref Store(PMemRec mr) {
    uint8_t df = _memrec_file(mr), no = 0xFF;
    EXPECT_EQ(0, it_get_file_no(df, &no));
    TDref id = vft::Ref(0, df, 0);
    EXPECT_EQ(0, it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), nullptr, nullptr));
    mr->DbRec->Dref = id;
    return id;
  }
  PMemRec New(int df) {
    recs_.emplace_back();
    EXPECT_TRUE(NewMemRec(&recs_.back(), TDB_df(df)));
    return &recs_.back();
  }
  std::vector<Item> List(PMemRec mr) {
    TKeyList l;
    EXPECT_EQ(0, CreateKeyList(mr, &l));
    std::vector<Item> v = Items(l);
    _DelKeyList(&l);
    return v;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::deque<TMemRec> recs_;
  std::string dir_;
  char* old_dbpath_ = nullptr;
};

}  // namespace

TEST_F(KeyListTest, EqualKeysOfTwoFieldsMakeOneItem) {
  PMemRec b = New(DF_DOK);
  ModCstr(b, 48, O("The Hobbit").c_str());
  ModCstrR(b, 49, 0, O("Hobbit").c_str());
  TKeyList l;
  ASSERT_EQ(0, CreateKeyList(b, &l));
  std::vector<Item> v = Items(l);
  EXPECT_EQ(l.SumKey, 4);
  std::vector<Item> words = Of(v, IF_SZAVAK);
  EXPECT_EQ(words, (std::vector<Item>{{IF_SZAVAK, 2, Z("Hobbit"), ""}}));
  EXPECT_EQ(Of(v, IF_CIM), (std::vector<Item>{{IF_CIM, 1, Z("Hobbit"), ""}, {IF_CIM, 1, Z("The Hobbit"), ""}}));
  _DelKeyList(&l);
}

TEST_F(KeyListTest, CodedAndReferenceValuesWithoutCutting) {
  PMemRec c = New(DF_PELDANY);
  ModByte(c, 66, 1);  // "kölcsönzött"
  TDref d = vft::Ref(7, DF_DOK, 3);
  ModDref(c, 53, &d);
  std::vector<Item> v = List(c);
  EXPECT_EQ(Of(v, IF_PLDALLAPOT),
            (std::vector<Item>{{IF_PLDALLAPOT, 1, Z("kölcsönzött"), ""}}));
  EXPECT_EQ(Of(v, IF_PLDDOK),
            (std::vector<Item>{{IF_PLDDOK, 1, std::string(reinterpret_cast<char*>(&d), 6), ""}}));
  // A code past its list gives its number.
  ModByte(c, 66, 9);
  EXPECT_EQ(Of(List(c), IF_PLDALLAPOT), (std::vector<Item>{{IF_PLDALLAPOT, 1, Z("9"), ""}}));
}

TEST_F(KeyListTest, NumberKeysAndTextIntoTheConnectedIndex) {
  PMemRec b = New(DF_DOK);
  ModCstrR(b, 59, 0, O("1990").c_str());
  ModCstrR(b, 53, 0, O("Tolkien").c_str());
  std::vector<Item> v = List(b);
  uint32_t y = 1990;
  EXPECT_EQ(Of(v, IF_EVSZAM),
            (std::vector<Item>{{IF_EVSZAM, 1, std::string(reinterpret_cast<char*>(&y), 4), ""}}));
  EXPECT_EQ(Of(v, IF_SZERZO),
            (std::vector<Item>{{IF_SZERZO, 1, Z("Tolkien"), std::string(6, '\0')}}));
}

TEST_F(KeyListTest, ConnectedReferencesToStoredAndVanishedRecords) {
  OpenDataSets();
  PMemRec person = New(DF_SZEMELY);
  ModCstr(person, 49, O("x").c_str());  // no main field
  TDref p = Store(person);
  PMemRec named = New(DF_SZEMELY);
  ModCstr(named, 48, O("Petofi#Sandor").c_str());
  TDref q = Store(named);
  TDref gone = vft::Ref(999, DF_SZEMELY, 1);
  PMemRec b = New(DF_DOK);
  ModDrefR(b, 70, 0, &p);
  ModDrefR(b, 70, 1, &gone);
  ModDrefR(b, 70, 2, &q);
  std::vector<Item> v = Of(List(b), IF_SZERZO);
  std::string pe(reinterpret_cast<char*>(&p), 6), qe(reinterpret_cast<char*>(&q), 6);
  std::string empty(EmptyKey(), EMPTY_KEY_LEN);
  EXPECT_EQ(empty, O("(nincs kulcs)") + std::string(1, '\0'));
  ASSERT_EQ(v.size(), 3u);
  std::multiset<std::string> got;
  for (const Item& i : v) got.insert(i.extra + "|" + i.key);
  EXPECT_EQ(got, (std::multiset<std::string>{pe + "|" + empty, qe + "|" + Z("Petofi#Sandor"),
                                             qe + "|" + Z("Sandor Petofi")}));
}

TEST_F(KeyListTest, DifferencesCancel) {
  struct Case {
    const char* name;
    std::function<void(PMemRec)> before, after;
    std::vector<Item> old_, new_;
  } cases[] = {
      {"word moves between fields",
       [](PMemRec r) { ModCstr(r, 48, O("Alpha").c_str()); ModCstrR(r, 49, 0, O("Beta").c_str()); },
       [](PMemRec r) { ModCstr(r, 48, O("Beta").c_str()); ModCstrR(r, 49, 0, O("Alpha").c_str()); },
       {}, {}},
      {"swapped repetitions",
       [](PMemRec r) { ModCstrR(r, 49, 0, O("One").c_str()); ModCstrR(r, 49, 1, O("Two").c_str()); },
       [](PMemRec r) { ModCstrR(r, 49, 0, O("Two").c_str()); ModCstrR(r, 49, 1, O("One").c_str()); },
       {}, {}},
      {"a word changes",
       [](PMemRec r) { ModCstrR(r, 49, 0, O("One").c_str()); },
       [](PMemRec r) { ModCstrR(r, 49, 0, O("Two").c_str()); },
       {{IF_SZAVAK, 1, Z("One"), ""}}, {{IF_SZAVAK, 1, Z("Two"), ""}}},
      // A key that the changed value shared with an unchanged one stays (another field, another
      // repetition, another spelling of the same key by the collation).
      {"shared with another field",
       [](PMemRec r) { ModCstr(r, 48, O("stone delta").c_str()); ModCstrR(r, 49, 0, O("hobbit stone").c_str()); },
       [](PMemRec r) { ModCstr(r, 48, O("beta gamma").c_str()); ModCstrR(r, 49, 0, O("hobbit stone").c_str()); },
       {{IF_SZAVAK, 1, Z("delta"), ""}}, {{IF_SZAVAK, 1, Z("beta"), ""}, {IF_SZAVAK, 1, Z("gamma"), ""}}},
      {"shared with another repetition",
       [](PMemRec r) { ModCstrR(r, 49, 0, O("stone").c_str()); ModCstrR(r, 49, 1, O("stone").c_str()); },
       [](PMemRec r) { ModCstrR(r, 49, 0, O("stone").c_str()); ModCstrR(r, 49, 1, O("moss").c_str()); },
       {}, {{IF_SZAVAK, 1, Z("moss"), ""}}},
      {"shared with a collation-equal spelling",
       [](PMemRec r) { ModCstr(r, 48, O("Stone").c_str()); ModCstrR(r, 49, 0, O("STONE age").c_str()); },
       [](PMemRec r) { ModCstr(r, 48, O("stone").c_str()); ModCstrR(r, 49, 0, O("iron age").c_str()); },
       {}, {{IF_SZAVAK, 1, Z("iron"), ""}}},
  };
  CollationTables tables;
  for (const Case& c : cases) {
    PMemRec a = New(DF_DOK), b = New(DF_DOK);
    c.before(a);
    c.after(b);
    TKeyList lo, ln;
    ASSERT_EQ(0, CreateDiffKeyList(a, &lo, b, &ln)) << c.name;
    EXPECT_EQ(Of(Items(lo), IF_SZAVAK), c.old_) << c.name;
    EXPECT_EQ(Of(Items(ln), IF_SZAVAK), c.new_) << c.name;
    _DelKeyList(&lo);
    _DelKeyList(&ln);
  }
  // -2 entries are listed whenever present, and cancel when unchanged; an unindexed field gives
  // two empty field lists.
  PMemRec c1 = New(DF_PELDANY), c2 = New(DF_PELDANY);
  TDref d = vft::Ref(7, DF_DOK, 3);
  for (PMemRec c : {c1, c2}) {
    ModDref(c, 53, &d);
    ModByte(c, 66, 2);
  }
  ModCstr(c2, 55, O("note").c_str());
  TFldLstProc fo, fn;
  fo.MemRec = c1;
  fn.MemRec = c2;
  ASSERT_EQ(0, MakeDiffFldLst(&fo, &fn));
  int live = 0;
  for (int i = 0; i < fo.FldList.ItemNum; i++) live += FldLstItems(fo.FldList)[i].IdxFile != -1;
  EXPECT_EQ(live, 2) << "the -2 entries stay in the field lists";
  FreeLst(&fo.FldList);
  FreeLst(&fn.FldList);
  TKeyList lo, ln;
  ASSERT_EQ(0, CreateDiffKeyList(c1, &lo, c2, &ln));
  EXPECT_EQ(lo.KeyNum + ln.KeyNum, 0);
  _DelKeyList(&lo);
  _DelKeyList(&ln);
  // A change of a field that feeds no index: nothing listed at all.
  PMemRec p1 = New(DF_SZEMELY), p2 = New(DF_SZEMELY);
  ModCstr(p2, 58, O("x").c_str());
  fo.MemRec = p1;
  fn.MemRec = p2;
  ASSERT_EQ(0, MakeDiffFldLst(&fo, &fn));
  EXPECT_EQ(fo.FldList.ItemNum + fn.FldList.ItemNum, 0);
}

TEST_F(KeyListTest, ReferenceListsOfAChange) {
  TDref A = vft::Ref(1, DF_KOTET, 1), B = vft::Ref(2, DF_KOTET, 1), C = vft::Ref(3, DF_KOTET, 1);
  PMemRec o = New(DF_DOK), n = New(DF_DOK);
  ModDrefR(o, 87, 0, &A);
  ModDrefR(o, 87, 1, &B);
  ModDrefR(n, 87, 0, &B);
  ModDrefR(n, 87, 1, &C);
  TKeyList lo, ln;
  ASSERT_EQ(0, MakeDiffRefList(o, &lo, n, &ln));
  auto refs = [](const TKeyList& l) {
    std::vector<std::string> v;
    for (const Item& i : Items(l)) v.push_back(i.key);
    return v;
  };
  std::string a(reinterpret_cast<char*>(&A), 6), c(reinterpret_cast<char*>(&C), 6);
  EXPECT_EQ(refs(lo), std::vector<std::string>{a});
  EXPECT_EQ(refs(ln), std::vector<std::string>{c});
  ASSERT_EQ(lo.KeyNum, 1);
  EXPECT_EQ(KeyListItem(&lo, 0)->IdxFile, DF_KOTET);
  EXPECT_EQ(KeyListItem(&lo, 0)->DrefLen, 4);
  _DelKeyList(&lo);
  _DelKeyList(&ln);
}

TEST_F(KeyListTest, KeyListing) {
  PMemRec c = New(DF_PELDANY);
  ModCstr(c, 48, O("LT-1").c_str());
  auto lines = [&](int w) {
    TKeyList s;
    uint32_t size = 0;
    EXPECT_EQ(0, MakeKeyStrs(c, &s, &size, w));
    std::vector<std::string> v;
    for (unsigned i = 0; i < s.KeyNum; i++) v.push_back(s.Keys + s.KeyBegOffs[i]);
    EXPECT_EQ(size, uint32_t(DinMemUsed(s.Keys)));
    _DelKeyList(&s);
    return v;
  };
  EXPECT_EQ(lines(10), (std::vector<std::string>{O("<Leltári szám eg"), O("1 LT-1")}));
  EXPECT_EQ(lines(50), (std::vector<std::string>{O("<Leltári szám egyedi index>"), O("1 LT-1")}));
  // Memory running out after the first line ends the listing with the truncation mark.
  TKeyList keys;
  ASSERT_EQ(0, CreateKeyList(c, &keys));
  TKeyList s;
  g_KeyListGrowLimit = 3;  // one line: its text and its offset; then the next line fails
  EXPECT_EQ(0, CreateKeyStrs(&keys, &s, 50));
  g_KeyListGrowLimit = -1;
  ASSERT_EQ(s.KeyNum, 1);
  EXPECT_STREQ(s.Keys + s.KeyBegOffs[0], "\"\"\"");
  _DelKeyList(&s);
  // Nothing at all: out of memory.
  g_KeyListGrowLimit = 0;
  EXPECT_EQ(erMEM_ALLOC, CreateKeyStrs(&keys, &s, 50));
  g_KeyListGrowLimit = -1;
  _DelKeyList(&keys);
  // The empty list.
  TKeyList none, e;
  EXPECT_EQ(0, CreateKeyStrs(&none, &e, 30));
  ASSERT_EQ(e.KeyNum, 1);
  EXPECT_EQ(std::string(e.Keys + e.KeyBegOffs[0]), O("(üres lista)"));
  _DelKeyList(&e);
}

namespace {
struct Strs {
  std::vector<std::string> v;
  int nulls = 0;
};
int Collect(const char* t, unsigned len, const TDref*, void* par) {
  Strs* s = static_cast<Strs*>(par);
  if (!t) s->nulls++;
  else s->v.push_back(std::string(t, len));
  return 0;
}
}  // namespace

TEST_F(KeyListTest, MainStrings) {
  Strs s;
  PMemRec p = New(DF_SZEMELY);
  ModCstr(p, 48, O("Petofi#  Sandor").c_str());
  ASSERT_EQ(0, MakeMainFields(p, Collect, &s, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(s.v, (std::vector<std::string>{Z("Petofi#  Sandor"), Z("Sandor Petofi")}));
  // All main fields of type 93, the first present one of type 43.
  Strs a;
  PMemRec cr = New(DF_S_CIMRESZ);
  ModCstr(cr, 48, O("T").c_str());
  ModCstrR(cr, 49, 0, O("U").c_str());
  ASSERT_EQ(0, MakeMainFields(cr, Collect, &a, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(a.v, (std::vector<std::string>{Z("T"), Z("U")}));
  Strs f;
  PMemRec im = New(DF_S_IMPR);
  ModCstr(im, 50, O("X").c_str());
  ModCstr(im, 52, O("Y").c_str());
  ASSERT_EQ(0, MakeMainFields(im, Collect, &f, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(f.v, std::vector<std::string>{Z("X")});
  Strs none;
  PMemRec e = New(DF_S_IMPR);
  ModCstr(e, 49, O("x").c_str());
  ASSERT_EQ(0, MakeMainFields(e, Collect, &none, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(none.v.empty());
  EXPECT_EQ(none.nulls, 1);
  // The callback's error goes back to the caller.
  EXPECT_EQ(8, MakeMainFields(p, [](const char*, unsigned, const TDref*, void*) { return 8; },
                              nullptr, 0, nullptr, nullptr, nullptr));
}

// A description with 0 slots in Mains and a reference main-field chain, for the walk's limits.
TEST_F(KeyListTest, MainStringWalkLimits) {
  DbBuilder b;
  b.DataSet(3, "egy");
  b.DataFile(48, "a", "A", 20, 3);
  b.RecType(20, "R").Field(16, "NEV", CSTR_FLD).Field(17, "REF", DREF_FLD).MainsRaw(0, 17, 16);
  auto d = b.Build();
  DbaseInfo = d.get();
  OpenDataSets();
  // r1 -> r2 -> r3 -> r4, and r2 -> r1 would be the cycle; the first present main field is 17.
  std::vector<PMemRec> r;
  std::vector<TDref> ids;
  for (int i = 0; i < 4; i++) {
    r.push_back(New(48));
    ModCstr(r[i], 16, O("n" + std::to_string(i)).c_str());
    ids.push_back(Store(r[i]));
  }
  // r3 has no reference: its own name is its string.
  for (int i = 0; i < 3; i++) {
    ModDref(r[i], 17, &ids[i + 1]);
    TDref id = ids[i];
    uint8_t no;
    ASSERT_EQ(0, it_get_file_no(48, &no));
    ASSERT_EQ(0, it_put_vrec(no, &id, r[i]->DbRec->CurrSize, REC_ADDR(r[i]->DbRec)));
  }
  Strs s;
  TDrefList dl;
  ASSERT_EQ(0, MakeMainFields(r[0], Collect, &s, 0, &dl, nullptr, nullptr));
  EXPECT_TRUE(s.v.empty()) << "r3 lies three links deep";
  EXPECT_EQ(s.nulls, 1);
  EXPECT_EQ(dl.DrefNum, 3) << "r1, r2, and r3 (listed, then walked at depth 3: nothing)";
  FreeDrefList(&dl);
  Strs s1;
  ASSERT_EQ(0, MakeMainFields(r[1], Collect, &s1, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(s1.v, std::vector<std::string>{Z("n3")});
  // The cycle: r3 -> r2 (r2 -> r3): from r2 the back reference to r2 is skipped.
  ModDref(r[3], 17, &ids[2]);
  TDref id3 = ids[3];
  uint8_t no;
  ASSERT_EQ(0, it_get_file_no(48, &no));
  ASSERT_EQ(0, it_put_vrec(no, &id3, r[3]->DbRec->CurrSize, REC_ADDR(r[3]->DbRec)));
  Strs s2;
  ASSERT_EQ(0, MakeMainFields(r[2], Collect, &s2, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(s2.v.empty());
  EXPECT_EQ(s2.nulls, 1);
  // Field 0 never yields the data-file number.
  for (const std::string& x : s1.v) EXPECT_NE(x[0], char(48));
  DbaseInfo = desc_.get();
}

TEST_F(KeyListTest, FieldListsOfSubRecords) {
  PMemRec b = New(DF_DOK);
  TMemRec sub;
  ASSERT_TRUE(NewMemRec(&sub, DF_S_CIMRESZ));
  ModCstr(&sub, 48, O("Part one").c_str());
  ASSERT_EQ(1, ModSubR(b, 143, 0, &sub));
  FreeMemRec(&sub);
  ModCstrR(b, 49, 0, O("Part").c_str());
  ModCstrR(b, 49, 1, O("Part").c_str());
  TFldLstProc fp;
  fp.MemRec = b;
  ASSERT_EQ(0, MakeFldLst(&fp));
  const TFldLstItem* it = FldLstItems(fp.FldList);
  int fromSub = 0, from49 = 0;
  for (int i = 0; i < fp.FldList.ItemNum; i++) {
    std::string v(reinterpret_cast<const char*>(b->DbRec) + it[i].FldOffs, it[i].FldLen);
    if (v == Z("Part one")) fromSub++;
    if (v == Z("Part")) from49++;
  }
  EXPECT_EQ(fromSub, 1) << "offsets from the top-level packet";
  EXPECT_EQ(from49, 1) << "equal repetitions make one item";
  FreeLst(&fp.FldList);
}

TEST_F(KeyListTest, ReproducibleForRandomRecords) {
  std::mt19937 rng(20);
  const char* words[] = {"a", "The", "Hobbit", "alma", "1990", "xyz-abc", "\x0f" "XIV\x10" "14\x11 L"};
  for (int round = 0; round < 60; round++) {
    PMemRec b = New(DF_DOK);
    auto w = [&] { return O(words[rng() % 7]) + (rng() % 2 ? O(" ") + O(words[rng() % 7]) : ""); };
    ModCstr(b, 48, w().c_str());
    for (unsigned i = 0, n = rng() % 4; i < n; i++) ModCstrR(b, 49, i, w().c_str());
    for (unsigned i = 0, n = rng() % 3; i < n; i++) ModCstrR(b, 59, i, w().c_str());
    for (unsigned i = 0, n = rng() % 3; i < n; i++) ModCstrR(b, 53, i, w().c_str());
    for (unsigned i = 0, n = rng() % 3; i < n; i++) {
      TMemRec sub;
      ASSERT_TRUE(NewMemRec(&sub, DF_S_CIMRESZ));
      ModCstr(&sub, 48, w().c_str());
      ModSubR(b, 143, i, &sub);
      FreeMemRec(&sub);
    }
    TKeyList l1, l2, l3;
    ASSERT_EQ(0, CreateKeyList(b, &l1));
    ASSERT_EQ(0, CreateKeyList(b, &l2));
    TMemRec copy;
    SetMemRec(&copy, DupDbRec(b->DbRec));
    ASSERT_EQ(0, CreateKeyList(&copy, &l3));
    EXPECT_EQ(Bytes(l1), Bytes(l2));
    EXPECT_EQ(Bytes(l1), Bytes(l3));
    TKeyList lo, ln;
    ASSERT_EQ(0, CreateDiffKeyList(b, &lo, &copy, &ln));
    EXPECT_EQ(lo.KeyNum + ln.KeyNum, 0);
    FreeMemRec(&copy);
    for (TKeyList* l : {&l1, &l2, &l3, &lo, &ln}) _DelKeyList(l);
  }
}

// An entry for one data file of a record type is ignored for the type's other data files.
TEST_F(KeyListTest, EntryOfAnotherDataFileIsIgnored) {
  PMemRec sortDef = New(DF_RENDEZES), idDef = New(DF_AZONDEF);
  for (PMemRec r : {sortDef, idDef}) ModCstr(r, 47, O("Name").c_str());
  EXPECT_EQ(Of(List(sortDef), IF_RENDNEV), (std::vector<Item>{{IF_RENDNEV, 1, Z("Name"), ""}}));
  EXPECT_TRUE(List(idDef).empty());
}

// Main-field keys of a record for the connected indexes of its data file's inverse-reference list.
TEST_F(KeyListTest, MainFieldKeysForTheConnectedIndexes) {
  PMemRec p = New(DF_SZEMELY);
  ModCstr(p, 48, O("Petofi#Sandor.").c_str());
  TKeyList l;
  ASSERT_EQ(0, MainFieldKeys(&l, p, Dbase_DfInvRefs(desc_.get(), DF_SZEMELY), nullptr, nullptr, nullptr));
  // Cut by the index's default mode (the full mode trims a final full stop).
  EXPECT_EQ(Items(l), (std::vector<Item>{{IF_SZERZO, 1, Z("Petofi#Sandor"), ""},
                                         {IF_SZERZO, 1, Z("Sandor. Petofi"), ""}}));
  _DelKeyList(&l);
  // A record without main strings gives no main-field key.
  PMemRec e = New(DF_SZEMELY);
  ModCstr(e, 49, O("x").c_str());
  ASSERT_EQ(0, MainFieldKeys(&l, e, Dbase_DfInvRefs(desc_.get(), DF_SZEMELY), nullptr, nullptr, nullptr));
  EXPECT_EQ(l.KeyNum, 0);
  _DelKeyList(&l);
}

// A description that indexes the password field and names it a main field: the key cutting makes
// no key of it (the login name's keys stay), the main strings leave it out, a change of it touches
// no index, and the index it feeds is refused to key search, browsing, index information and set
// membership.
TEST_F(KeyListTest, SecretFieldNeverCutIntoKeys) {
  const size_t i = size_t(RT_DOLGOZO - desc_->RtOff);
  TRecIdxDesc d = *desc_->RecIdxDescs[i];
  d.Desc.push_back(TFieldIdxDesc{255, int16_t(IF_MEGJEGYZES), 27, int16_t(IND_TELJES)});
  d.DescNum = uint16_t(d.Desc.size());
  desc_->RecIdxDescs[i] = desc_->Own(std::move(d));
  uint8_t* mains = const_cast<uint8_t*>(Dbase_RtMainFlds(TDB_rt(RT_DOLGOZO)));
  ASSERT_NE(nullptr, mains);
  mains[0] = 27;
  mains[1] = 26;
  PMemRec u = New(DF_DOLG);
  ModCstr(u, 26, O("admin").c_str());
  ModCstr(u, 27, O("$y$j9T$abc$def").c_str());
  std::vector<Item> v = List(u);
  EXPECT_EQ(Of(v, IF_FELHASZN), (std::vector<Item>{{IF_FELHASZN, 1, Z("admin"), ""}}));
  EXPECT_TRUE(Of(v, IF_MEGJEGYZES).empty());
  for (const Item& it : v) EXPECT_EQ(std::string::npos, it.key.find(O("$y$"))) << it;
  uint8_t out[3];
  ASSERT_EQ(1u, RtMainFields(TDB_rt(RT_DOLGOZO), out));
  EXPECT_EQ(26, out[0]);
  // A change of the password alone changes no key.
  PMemRec changed = New(DF_DOLG);
  ModCstr(changed, 26, O("admin").c_str());
  ModCstr(changed, 27, O("$y$j9T$xyz$uvw").c_str());
  TKeyList lo, ln;
  ASSERT_EQ(0, CreateDiffKeyList(u, &lo, changed, &ln));
  EXPECT_EQ(0u, lo.KeyNum);
  EXPECT_EQ(0u, ln.KeyNum);
  _DelKeyList(&lo);
  _DelKeyList(&ln);
  // The index is refused wherever a client names it.
  EXPECT_TRUE(SecretFedIndex(IF_MEGJEGYZES));
  EXPECT_FALSE(SecretFedIndex(IF_FELHASZN));
  EXPECT_EQ(SECRET_ACCESS_ERR, IdxCheckOperand(IF_MEGJEGYZES, 1));
  EXPECT_EQ(0, IdxCheckOperand(IF_FELHASZN, 1));
  EXPECT_FALSE(FilterIndexAllowed(IF_MEGJEGYZES, 0, 1));
  EXPECT_TRUE(FilterIndexAllowed(IF_FELHASZN, 0, 1));
}

namespace {
// FNV-1a over the bytes of everything a key-list run gives back.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void Add(const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xFF) * 1099511628211ull;
  }
  void Add(int v) { Add(std::to_string(v)); }
};
}  // namespace

// The key lists, key differences and main-field keys of many generated records, pinned by a
// digest taken before the key cutting was tuned for speed: every index mode of the sample
// description (word, full with articles and substitutes, years as words and as number
// intervals, the ISBN mode), repeated and sub-record fields, coded values, connected references
// to stored persons (named ones, unnamed ones, vanished ones, the same one twice), markup, kill
// and escape codes, two-byte characters and over-long values. A change of the digest means the
// key lists changed: find out why before taking the new value (the test prints it). Last taken
// when the year indexes began to key the years a cataloguer reads (the year mode).
TEST_F(KeyListTest, GoldenDigestOfGeneratedRecords) {
  OpenDataSets();
  CollationTables tables;
  std::mt19937 rng(66);
  auto R = [&](unsigned n) { return unsigned(rng() % n); };
  const char* words[] = {"kert", "The", "a", "az", "hajnal", "Hobbit", "\xe1rv\xedzt\xfbr\xf5",
                         "csillag", "der", "Gage-Elverskud", "c1995", "[1952]", "1990-1995",
                         "99999999999", "x.", "(alma)", "\"quoted\"", "tenger;", "\xd6t", "le",
                         "between 1973 and 1991", "963-14-2", "ISBN 963 1234 5"};
  const char* marks[] = {"\x0c" "forced\x0d", "\x0f" "XIV\x10" "14\x11", "\x0f" "Ab\x11",
                         "\x0f" "open\x10" "rest", "\x14" "marked\x15", "\x06", "\x1f", "\x10",
                         "\x08" "2001", "1980\x09" "5", "#", " ", "  ", "/", "-"};
  auto text = [&](unsigned maxWords) {
    std::string s;
    for (unsigned i = 0, n = 1 + R(maxWords); i < n; i++) {
      if (i) s += R(5) ? " " : (R(2) ? "-" : ", ");
      s += R(6) ? words[R(sizeof words / sizeof *words)] : marks[R(sizeof marks / sizeof *marks)];
    }
    if (R(40) == 0) s += std::string(100 + R(200), "abc\xe9"[R(4)]);  // past every key length
    return O(s);
  };
  // Persons to refer to: most with a name (some turned by "#"), some without one.
  std::vector<TDref> persons;
  for (int i = 0; i < 40; i++) {
    PMemRec p = New(DF_SZEMELY);
    if (i % 5) ModCstr(p, 48, O(std::string(i % 3 ? "Kovacs" : "Nagy#Eva") + " " + std::to_string(i)).c_str());
    else ModCstr(p, 49, O("nobody").c_str());
    persons.push_back(Store(p));
  }
  persons.push_back(vft::Ref(9999, DF_SZEMELY, 3));  // vanished
  auto person = [&] { return persons[R(unsigned(persons.size()))]; };
  auto fill = [&](PMemRec m, int df) {
    if (R(4) == 0) ModCstrR(m, 10, 0, text(2).c_str());
    if (R(6) == 0) ModCstrR(m, 5, 0, text(1).c_str());
    if (df == DF_SZEMELY) {
      ModCstr(m, 48, text(3).c_str());
      return;
    }
    if (df == DF_PELDANY) {
      ModCstr(m, 48, text(1).c_str());
      TDref d = vft::Ref(R(50), DF_DOK, 1);
      ModDref(m, 53, &d);
      if (R(2)) ModByte(m, 66, char(R(12)));
      return;
    }
    if (R(8)) ModCstr(m, 48, text(5).c_str());
    for (unsigned i = 0, n = R(4); i < n; i++) ModCstrR(m, 49, i, text(3).c_str());
    for (unsigned i = 0, n = R(3); i < n; i++) ModCstrR(m, 59, i, text(2).c_str());
    for (unsigned i = 0, n = R(2); i < n; i++) ModCstrR(m, 65, i, text(2).c_str());
    for (unsigned i = 0, n = R(3); i < n; i++) ModCstrR(m, 53, i, text(2).c_str());
    TDref first = person();
    for (unsigned i = 0, n = R(5); i < n; i++) {
      TDref d = R(4) ? person() : first;  // the same person more than once
      ModDrefR(m, 70, i, &d);
    }
    for (unsigned i = 0, n = R(3); i < n; i++) {
      TMemRec sub;
      ASSERT_TRUE(NewMemRec(&sub, DF_S_CIMRESZ));
      ModCstr(&sub, 48, text(3).c_str());
      ModSubR(m, 143, i, &sub);
      FreeMemRec(&sub);
    }
    if (R(3) == 0) {
      TMemRec sub;
      ASSERT_TRUE(NewMemRec(&sub, DF_S_IMPR));
      ModCstr(&sub, 50, text(2).c_str());
      ModSubR(m, 57, 0, &sub);
      FreeMemRec(&sub);
    }
  };
  // A second version: some of the fields given again, the rest as they were.
  auto change = [&](PMemRec m, int df) {
    if (df == DF_DOK) {
      if (R(2)) ModCstr(m, 48, text(5).c_str());
      if (R(3) == 0) ModCstrR(m, 49, R(2), text(3).c_str());
      if (R(2)) ModCstrR(m, 59, 0, text(2).c_str());
      if (R(3) == 0) {
        TDref d = person();
        ModDrefR(m, 70, R(3), &d);
      }
    } else {
      ModCstr(m, 48, text(2).c_str());
    }
    if (R(5) == 0) ModCstrR(m, 10, 0, text(2).c_str());
  };
  Digest dg;
  auto addList = [&](int r, const TKeyList& l) {
    dg.Add(r);
    dg.Add(Bytes(l));
  };
  const int dfs[] = {DF_DOK, DF_DOK, DF_DOK, DF_SZEMELY, DF_PELDANY};
  long keys = 0, diffKeys = 0;
  for (int i = 0; i < 1500; i++) {
    int df = dfs[R(5)];
    PMemRec a = New(df);
    fill(a, df);
    TMemRec b;
    SetMemRec(&b, DupDbRec(a->DbRec));
    change(&b, df);
    TKeyList la, lb, lo, ln, lm;
    addList(CreateKeyList(a, &la), la);
    addList(CreateKeyList(&b, &lb), lb);
    keys += la.KeyNum;
    addList(CreateDiffKeyList(a, &lo, &b, &ln), lo);
    dg.Add(Bytes(ln));
    diffKeys += lo.KeyNum + ln.KeyNum;
    _DelKeyList(&lo);
    _DelKeyList(&ln);
    addList(CreateDiffKeyList(&b, &lo, a, &ln), lo);
    dg.Add(Bytes(ln));
    addList(MainFieldKeys(&lm, a, Dbase_DfInvRefs(desc_.get(), uint8_t(df)), nullptr, nullptr, nullptr), lm);
    for (TKeyList* l : {&la, &lb, &lo, &ln, &lm}) _DelKeyList(l);
    FreeMemRec(&b);
    FreeMemRec(a);
    recs_.pop_back();
  }
  EXPECT_GT(keys, 1500 * 5) << "the records give keys";
  EXPECT_GT(diffKeys, 1500) << "the changes give differences";
  EXPECT_EQ(dg.h, 0x474cc8287a4b8856ull) << "digest 0x" << std::hex << dg.h << std::dec << ", keys " << keys << ", differences " << diffKeys;
}

// The difference of a change against the difference of the two whole key lists taken here: an
// item of one list leaves when the other list has an item of the same index and extra bytes whose
// key is the same by the index's collation, and the key sum drops by the counts of the items that
// left. The change's own difference cuts only the indexes whose values changed; the changes drawn
// here often leave an index's values as they were in another order, repeated, moved from one field
// to another feeding the same index, inside a sub-record, or behind a connected reference (the
// connected index is listed at every change), and often change them.
TEST_F(KeyListTest, DifferenceEqualsTheDifferenceOfTheWholeLists) {
  OpenDataSets();
  CollationTables tables;
  std::mt19937 rng(4242);
  auto R = [&](unsigned n) { return unsigned(rng() % n); };
  const char* words[] = {"kert", "The", "a", "Hobbit", "hobbit", "HOBBIT", "csillag", "1990", "c1995",
                         "963-14-2", "x.", "Nagy#Eva", "\xe1rv\xedzt\xfbr\xf5"};
  auto text = [&](unsigned maxWords) {
    std::string s;
    for (unsigned i = 0, n = 1 + R(maxWords); i < n; i++) s += std::string(i ? " " : "") + words[R(13)];
    return O(s);
  };
  std::vector<TDref> persons;
  for (int i = 0; i < 6; i++) {
    PMemRec p = New(DF_SZEMELY);
    if (i % 3) ModCstr(p, 48, O("Kovacs#Anna " + std::to_string(i)).c_str());
    persons.push_back(Store(p));
  }
  // Index 48 and 49 of a book feed the word index both; 59 feeds two indexes; 70 the connected one;
  // 143 holds sub-records.
  auto fill = [&](PMemRec m) {
    if (R(4)) ModCstr(m, 48, text(3).c_str());
    for (unsigned i = 0, n = R(4); i < n; i++) ModCstrR(m, 49, i, text(2).c_str());
    for (unsigned i = 0, n = R(3); i < n; i++) ModCstrR(m, 59, i, text(1).c_str());
    for (unsigned i = 0, n = R(3); i < n; i++) {
      TDref d = persons[R(6)];
      ModDrefR(m, 70, i, &d);
    }
    for (unsigned i = 0, n = R(3); i < n; i++) {
      TMemRec sub;
      ASSERT_TRUE(NewMemRec(&sub, DF_S_CIMRESZ));
      ModCstr(&sub, 48, text(2).c_str());
      if (R(2)) ModCstrR(&sub, 50, 0, text(1).c_str());
      ModSubR(m, 143, i, &sub);
      FreeMemRec(&sub);
    }
  };
  auto reps = [](PMemRec m, unsigned f) {
    std::vector<std::string> v;
    unsigned size = 0;
    for (unsigned n = 0; const void* a = GetAddrSizeR(m, f, n, &size); n++)
      v.emplace_back(static_cast<const char*>(a), size);
    return v;
  };
  auto change = [&](PMemRec m) {
    switch (R(7)) {
      case 0: {  // the words of 49 in another order, one of them twice
        std::vector<std::string> v = reps(m, 49);
        if (v.empty()) break;
        std::shuffle(v.begin(), v.end(), rng);
        v.push_back(v[0]);
        for (unsigned i = 0; i < v.size(); i++) ModCstrR(m, 49, i, v[i].c_str());
        break;
      }
      case 1: {  // the title also given as a word of 49
        std::vector<std::string> v = reps(m, 48);
        if (!v.empty()) ModCstrR(m, 49, unsigned(reps(m, 49).size()), v[0].c_str());
        break;
      }
      case 2: {  // the references of 70 swapped or repeated
        std::vector<std::string> v = reps(m, 70);
        if (v.empty()) break;
        std::reverse(v.begin(), v.end());
        v.push_back(v[0]);
        for (unsigned i = 0; i < v.size(); i++) {
          TDref d;
          memcpy(&d, v[i].data(), sizeof d);
          ModDrefR(m, 70, i, &d);
        }
        break;
      }
      case 3: {  // a sub-record's field that feeds no index
        TMemRec sub;
        if (GetSubR(m, 143, 0, &sub) != 1) break;
        ModCstrR(&sub, 50, 0, text(1).c_str());
        ModSubR(m, 143, 0, &sub);
        FreeMemRec(&sub);
        break;
      }
      case 4:
        ModCstr(m, 48, text(3).c_str());
        break;
      case 5: {
        TDref d = persons[R(6)];
        ModDrefR(m, 70, R(2), &d);
        break;
      }
      default:
        ModCstrR(m, 59, R(2), text(1).c_str());
        break;
    }
  };
  auto model = [](const TKeyList& a, const TKeyList& b) {
    std::string s;
    int gone = 0;
    for (unsigned i = 0; i < a.KeyNum; i++) {
      const TKeyItem* x = KeyListItem(&a, i);
      bool matched = false;
      for (unsigned j = 0; j < b.KeyNum && !matched; j++) {
        const TKeyItem* y = KeyListItem(&b, j);
        if (x->IdxFile != y->IdxFile || x->DrefLen != y->DrefLen ||
            memcmp(KeyItemExtra(x), KeyItemExtra(y), x->DrefLen))
          continue;
        matched = (x->KeyLen == y->KeyLen && memcmp(KeyItemKey(x), KeyItemKey(y), x->KeyLen) == 0) ||
                  (x->IsIndex && y->IsIndex &&
                   KeyListKeyCmp(x->IdxFile, KeyItemKey(x), x->KeyLen, KeyItemKey(y), y->KeyLen) == 0);
      }
      if (matched) gone += x->Count;
      else s.append(reinterpret_cast<const char*>(x), sizeof(TKeyItem) + x->KeyLen + x->DrefLen);
    }
    return s + "#" + std::to_string(gone >= a.SumKey ? 0 : a.SumKey - gone);
  };
  int equalIndexes = 0, differences = 0;
  for (int round = 0; round < 400 && !HasFailure(); round++) {
    PMemRec a = New(DF_DOK);
    fill(a);
    TMemRec b;
    SetMemRec(&b, DupDbRec(a->DbRec));
    for (unsigned k = 0, n = 1 + R(2); k < n; k++) change(&b);
    TKeyList la, lb, lo, ln;
    ASSERT_EQ(0, CreateKeyList(a, &la));
    ASSERT_EQ(0, CreateKeyList(&b, &lb));
    ASSERT_EQ(0, CreateDiffKeyList(a, &lo, &b, &ln));
    EXPECT_EQ(model(la, lb), Bytes(lo)) << "round " << round;
    EXPECT_EQ(model(lb, la), Bytes(ln)) << "round " << round;
    equalIndexes += lo.KeyNum + ln.KeyNum == 0;
    differences += lo.KeyNum + ln.KeyNum;
    for (TKeyList* l : {&la, &lb, &lo, &ln}) _DelKeyList(l);
    FreeMemRec(&b);
    FreeMemRec(a);
    recs_.pop_back();
  }
  EXPECT_GT(equalIndexes, 40) << "changes that leave every key";
  EXPECT_GT(differences, 400) << "changes that move keys";
}

// Every repetition of a field is cut, however many there are, for each index the field feeds, and
// a field named by two entries gives its keys to both indexes.
TEST_F(KeyListTest, EveryRepetitionOfAFieldIsCut) {
  PMemRec b = New(DF_DOK);
  std::vector<Item> want;
  for (int i = 0; i < 13; i++) {
    std::string w = "w" + std::string(1, char('a' + i));
    ModCstrR(b, 49, unsigned(i), O(w).c_str());
    want.push_back({IF_SZAVAK, 1, Z(w), ""});
  }
  ModCstrR(b, 59, 0, O("1990").c_str());
  ModCstrR(b, 59, 1, O("2001").c_str());
  std::vector<Item> v = List(b);
  EXPECT_EQ(Of(v, IF_SZAVAK), want);
  EXPECT_EQ(Of(v, IF_EV), (std::vector<Item>{{IF_EV, 1, Z("1990"), ""}, {IF_EV, 1, Z("2001"), ""}}));
  EXPECT_EQ(Of(v, IF_EVSZAM).size(), 2u);
}
