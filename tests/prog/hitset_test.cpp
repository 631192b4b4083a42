// Hit-set primitives and the owner rule on a scratch database.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "thfixture.h"

using namespace thfx;

thfx::Recorder* thfx::g_rec = nullptr;

namespace {

std::string RefKey(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

class HitSet : public ThDbTest {};

TEST(HitSetWords, NeedRecStrByWord) {
  struct {
    uint16_t word, want;
  } cases[] = {{0, 0}, {0x11FF, 0}, {0x1FE, 0x1FE}, {0x81FF, 0x81FF}, {0x8000, 0x8000}, {0x1FF, 0},
               {0x41FF, 0}, {12, 12}};
  for (auto& c : cases) EXPECT_EQ(c.want, NeedRecStr(c.word)) << std::hex << c.word;
}

TEST_F(HitSet, KindFollowsTheFormatWordAndTheSortFlag) {
  struct {
    uint16_t fl;
    int sort;
    bool sorted;
  } cases[] = {{0x1FF, 0, false}, {0, 0, false}, {0x1FE, 0, true}, {0x1FF, 1, true},
               {0x8000, 0, true}};
  for (auto& c : cases) {
    int th = NewThSet(c.fl, c.sort, 7);
    ASSERT_GE(th, SPECNDX_ID);
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
    EXPECT_EQ(c.sorted, (idx.ch.status & QTH_sorted) != 0) << std::hex << c.fl;
    NDX_FHD h = idx.ch;
    EXPECT_EQ(c.sorted ? CSTR_FLD : DREF_FLD, int(h.ktype));
    EXPECT_EQ(DREF_FLD, int(h.dtype));
    EXPECT_TRUE(h.status & NDX_life);
    EXPECT_EQ(c.sorted, !(h.status & NDX_egyedi));
    EXPECT_EQ(7, int(h.user));
    EXPECT_EQ(c.fl, uint16_t(h.flista));
  }
  // The kind given outright: a reference set with a word that asks record strings.
  int th = NewThKind(0x8000, false, 3);
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
  EXPECT_EQ(DREF_FLD, int(uint16_t(idx.ch.ktype)));
  EXPECT_EQ(0x8000, int(uint16_t(idx.ch.flista)));
}

TEST_F(HitSet, ReferenceSetAddDeleteAreIdempotentAndWalkInReferenceOrder) {
  int th = NewThSet(0x1FF, 0, 1);
  std::set<std::string> model;
  TDref refs[] = {R(5), R(2), R(9, 53), R(2), R(7)};
  for (const TDref& d : refs) {
    EXPECT_EQ(1, ThAddDel(th, &d, nullptr, 1));
    model.insert(RefKey(d));
  }
  TDref nul;
  MakeNullDref(&nul);
  EXPECT_EQ(1, ThAddDel(th, &nul, nullptr, 1));  // null: done, nothing added
  TDref absent = R(100);
  EXPECT_EQ(1, ThAddDel(th, &absent, nullptr, 0));
  TDref gone = R(5);
  EXPECT_EQ(1, ThAddDel(th, &gone, nullptr, 0));
  model.erase(RefKey(gone));
  // A given key: in a reference set the key is the reference whatever is given.
  TDref more = R(11);
  EXPECT_EQ(1, ThAddDel(th, &more, "ignored text", 1));
  model.insert(RefKey(more));
  auto w = Walk(th);
  std::vector<std::string> got;
  for (auto& e : w) {
    got.push_back(RefKey(e.second));
    EXPECT_EQ(e.first, RefKey(e.second));
  }
  std::vector<std::string> want(model.begin(), model.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got);
  EXPECT_EQ(int32_t(model.size()), GetThSize(th));
  EXPECT_EQ(0, ThAddDel(32000, &more, nullptr, 1));  // no such set
  EXPECT_EQ(0, GetThSize(32000));
  EXPECT_EQ(nullptr, GetThFirst(32000, nullptr, nullptr));
}

TEST_F(HitSet, SortedSetKeysFromDisplayStringsAndTheWholeCharacterCut) {
  int th = NewThSet(0x1FE, 0, 1);  // main field: the title
  std::string hash = O("#");
  ASSERT_EQ(2u, hash.size());
  ASSERT_EQ(3, hash[0]);
  // 126 letters, then a two-byte code at bytes 126-127, then more: 200 characters.
  std::string longTitle = O(std::string(126, 'a')) + hash + O(std::string(72, 'b'));
  TDref lng = Book(longTitle);
  TDref beta = Book(O("Beta"));
  TDref alpha = Book(O("Alpha"));
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
  char key[TH_KEY_BUF];
  memset(key, 'x', sizeof key);
  ASSERT_EQ(1, ThKeyStr(&idx, &lng, key));
  EXPECT_EQ(O(std::string(126, 'a')), std::string(key));  // cut before the code, not inside it
  for (size_t i = 126; i < sizeof key; ++i) EXPECT_EQ(0, key[i]);
  // A cut that falls right after a whole code keeps it.
  TDref lng2 = Book(O(std::string(125, 'a')) + hash + O("cc"));
  ASSERT_EQ(1, ThKeyStr(&idx, &lng2, key));
  EXPECT_EQ(O(std::string(125, 'a')) + hash, std::string(key));

  for (const TDref* d : {&beta, &alpha, &lng})
    EXPECT_EQ(1, ThAddDel(th, d, nullptr, 1));
  EXPECT_EQ(1, ThAddDel(th, &alpha, nullptr, 1));  // already there
  auto w = Walk(th);
  ASSERT_EQ(3u, w.size());
  // The collation ignores case: "aaa..." before "Alpha".
  EXPECT_EQ(O(std::string(126, 'a')), w[0].first);
  EXPECT_TRUE(DREFEQ(&lng, &w[0].second));
  EXPECT_EQ(O("Alpha"), w[1].first);
  EXPECT_TRUE(DREFEQ(&alpha, &w[1].second));
  EXPECT_EQ(O("Beta"), w[2].first);
  EXPECT_EQ(1, ThAddDel(th, &beta, nullptr, 0));
  EXPECT_EQ(1, ThAddDel(th, &beta, nullptr, 0));  // absent
  EXPECT_EQ(2, GetThSize(th));

  // A sorted set that asks no record string: no key can be made.
  int bare = NewThSet(0x1FF, 1, 1);
  ASSERT_EQ(0, prepare_ndx_ptr(bare, &idx));
  EXPECT_EQ(0, ThKeyStr(&idx, &alpha, key));
  EXPECT_EQ(0, key[0]);
  EXPECT_EQ(0, ThAddDel(bare, &alpha, nullptr, 1));
  // An unreadable record gives an empty key and still counts as made.
  TDref missing = R(4000);
  ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
  EXPECT_EQ(1, ThKeyStr(&idx, &missing, key));
}

TEST_F(HitSet, AddDel3DeletesEveryEntryOfAKeyWithANullReference) {
  int th = NewThSet(0x1FF, 1, 1);
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
  std::string k1 = O("kulcs"), k2 = O("masik");
  for (uint32_t r = 1; r <= 5; ++r) {
    TDref d = R(r);
    EXPECT_EQ(1, ThAddDel3(&idx, &d, k1.c_str(), 1));
  }
  TDref d9 = R(9);
  EXPECT_EQ(1, ThAddDel3(&idx, &d9, k2.c_str(), 1));
  EXPECT_EQ(0, ThAddDel3(&idx, &d9, "", 1));  // an empty key in a sorted set
  EXPECT_EQ(6, GetThSize(th));
  TDref nul;
  MakeNullDref(&nul);
  EXPECT_EQ(1, ThAddDel3(&idx, &nul, k1.c_str(), 0));
  auto w = Walk(th);
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(k2, w[0].first);
  EXPECT_EQ(1, ThAddDel3(&idx, &nul, k1.c_str(), 0));  // none left: still done
  EXPECT_EQ(1, ThAddDel3(&idx, &d9, k2.c_str(), 0));
  EXPECT_EQ(0, GetThSize(th));
  // In a reference set the text is replaced by the reference.
  int ref = NewThSet(0x1FF, 0, 1);
  ASSERT_EQ(0, prepare_ndx_ptr(ref, &idx));
  EXPECT_EQ(1, ThAddDel3(&idx, &d9, "text", 1));
  EXPECT_EQ(RefKey(d9), Walk(ref).at(0).first);
}

TEST_F(HitSet, NextWithoutKeyBufferAndAfterTheCurrentEntryIsGone) {
  int th = NewThSet(0x1FF, 1, 1);
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
  TDref a = R(1), b = R(2);
  std::string ka = O("aaa"), kb = O("bbb");
  ThAddDel3(&idx, &a, ka.c_str(), 1);
  ThAddDel3(&idx, &b, kb.c_str(), 1);
  TDref d;
  const char* k = GetThFirst(th, &d, nullptr);
  ASSERT_TRUE(k);
  EXPECT_EQ(ka, std::string(k));
  TDref nd = R(77);
  k = GetThNext(th, &a, ka.c_str(), &nd, nullptr);
  ASSERT_TRUE(k);
  EXPECT_EQ(kb, std::string(k));
  EXPECT_TRUE(DREFEQ(&b, &nd));
  EXPECT_EQ(nullptr, GetThNext(th, &b, kb.c_str(), &nd, nullptr));  // at the end
  ThAddDel3(&idx, &a, ka.c_str(), 0);
  EXPECT_EQ(nullptr, GetThNext(th, &a, ka.c_str(), &nd, nullptr));  // current entry gone
}

TEST_F(HitSet, KillRequestsAndTheSwapOfSendDeleteindex) {
  rec_.node = 4;
  int th = NewThSet(0x1FF, 0, 4);
  for (uint32_t r = 1; r <= 30; ++r) {
    TDref d = R(r);
    ThAddDel(th, &d, nullptr, 1);
  }
  EXPECT_EQ(0, SendDeleteindex(th, 1));
  EXPECT_EQ(0, GetThSize(th));  // the number now names an empty set
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
  EXPECT_EQ(4, int(uint16_t(idx.ch.user)));
  ASSERT_EQ(1u, rec_.putback.size());
  const Sent& k = rec_.putback[0];
  EXPECT_EQ(1004, k.client);
  ASSERT_GE(k.body.size(), 6u);
  EXPECT_EQ(srThKill, k.Code());
  EXPECT_EQ(1, k.body[2] | k.body[3] << 8);
  int old = k.body[4] | k.body[5] << 8;
  EXPECT_NE(th, old);
  EXPECT_EQ(30, GetThSize(old));  // the old contents, to be killed by the queued request
  EXPECT_EQ(0, KillTh(old));
  EXPECT_NE(0, prepare_ndx_ptr(old, &idx));

  rec_.putback.clear();
  struct {
    int ndx, mod, result;
    size_t queued;
  } cases[] = {{-1, 0, 0, 0}, {-1, 1, 0, 0}, {37, 0, 0, 0}, {37, 1, 0, 0}, {th, 0, 0, 1},
               {32000, 1, -1, 0}};
  for (auto& c : cases) {
    rec_.putback.clear();
    EXPECT_EQ(c.result, SendDeleteindex(c.ndx, c.mod)) << c.ndx << "/" << c.mod;
    EXPECT_EQ(c.queued, rec_.putback.size()) << c.ndx << "/" << c.mod;
  }
  rec_.putback.clear();
  EXPECT_EQ(1, _SendNodeThKill(TH_KILL_ALL, 1, 9));
  EXPECT_EQ(0, _SendNodeThKill(1151, 0, 9));
  ASSERT_EQ(1u, rec_.putback.size());
  EXPECT_EQ(srThKillItem, rec_.putback[0].Code());
  EXPECT_EQ(1009, rec_.putback[0].client);
  PacketMemFailAfter(0);
  EXPECT_EQ(0, _SendNodeThKill(th, 0, 9));
  PacketMemFailAfter(-1);
  EXPECT_EQ(start_packets_, PacketsAllocated());
}

TEST_F(HitSet, OwnerRule) {
  int mine = NewThSet(0x1FF, 0, 5);
  int other = NewThSet(0x1FF, 0, 6);
  int gone = NewThSet(0x1FF, 0, 5);
  ASSERT_EQ(0, KillTh(gone));
  struct {
    unsigned th, user;
    int bad_ok, want;
    const char* line;  // the start of the test-mode line, or null
  } cases[] = {
      {unsigned(mine), 5, 0, 1, nullptr},
      {unsigned(mine) | 0x8000, 1005, 0, 1, nullptr},  // bit 15 and the thousands dropped
      {unsigned(other), 5, 0, 0, "Halmaz:"},
      {unsigned(other), 5, 1, 0, "Halmaz:"},
      {unsigned(gone), 5, 0, 0, "Halmaz torolt:"},
      {unsigned(gone), 5, 1, 1, nullptr},
      {0x7FFF, 5, 0, 1, nullptr},
      {0xFFFF, 5, 0, 1, nullptr},
      {37, 5, 0, 1, nullptr},
      {511, 5, 0, 1, nullptr},
      {512, 5, 0, 0, "Halmaz hiba:"},  // postings
      {1024, 5, 1, 0, "Halmaz hiba:"},  // super indexes, also with bad_ok
      {1151, 5, 0, 0, "Halmaz hiba:"},
  };
  for (auto& c : cases) {
    rec_.lines.clear();
    EXPECT_EQ(c.want, CheckThOwner(c.th, c.user, c.bad_ok, 42)) << c.th << " " << c.user;
    if (c.line) {
      ASSERT_EQ(1u, rec_.lines.size()) << c.th;
      EXPECT_EQ(0u, rec_.lines[0].rfind(c.line, 0)) << rec_.lines[0];
      EXPECT_NE(std::string::npos, rec_.lines[0].find("@42"));
    } else {
      EXPECT_TRUE(rec_.lines.empty()) << c.th;
    }
  }
  // The record filter's set membership goes through the same rule.
  TDref d = R(3);
  ThAddDel(mine, &d, nullptr, 1);
  ThAddDel(other, &d, nullptr, 1);
  EXPECT_EQ(1, FilterInSetHook(mine, &d, 5));
  EXPECT_EQ(1, FilterInSetHook(mine, &d, 1005));
  EXPECT_EQ(0, FilterInSetHook(other, &d, 5));
  EXPECT_EQ(0, FilterInSetHook(1030, &d, 5));
}

// Many references added at once make the same set as adding them one by one: a reference set
// large enough to split pages (unordered input, repeats, null references, several data files and
// record numbers across byte boundaries), and a sorted set with equal keys.
TEST_F(HitSet, AddRefsMakesTheSetSingleAddsMake) {
  std::mt19937 rng(7);
  std::vector<TDref> refs;
  TDref nul;
  MakeNullDref(&nul);
  for (int i = 0; i < 3000; i++) {
    uint32_t rec = rng() % 5 == 0 ? uint32_t(rng()) & 0xFFFFFF : rng() % 700;
    uint8_t df = uint8_t(rng() % 3 == 0 ? 63 : minta::DF_DOK);
    refs.push_back(R(rec, df, uint16_t(1 + rng() % 3)));
    if (i % 97 == 0) refs.push_back(refs[rng() % refs.size()]);
    if (i % 501 == 0) refs.push_back(nul);
  }
  int one = NewThSet(0x1FF, 0, 1), many = NewThSet(0x1FF, 0, 1);
  for (const TDref& d : refs) ASSERT_EQ(1, ThAddDel(one, &d, nullptr, 1));
  ASSERT_EQ(1, ThAddRefs(many, refs.data(), refs.size()));
  auto a = Walk(one), b = Walk(many);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_GT(a.size(), 2000u);
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].first, b[i].first) << i;
    EXPECT_TRUE(DREFEQ(&a[i].second, &b[i].second)) << i;
  }
  EXPECT_EQ(GetThSize(one), GetThSize(many));
  // The header the adds put into the set's super item once counts the entries the tree holds,
  // as the file's checker reads them.
  auto whole = [](const char* when) {
    ASSERT_EQ(0, flushindexsets(-1)) << when;
    std::vector<std::string> problems;
    EXPECT_EQ(0, ndx_check_set(TH_FILE_ID, NDX_KIND_QTH, &problems))
        << when << ": " << (problems.empty() ? "" : problems[0]);
  };
  whole("after the adds");
  // Adding them again changes nothing. The size the adds answer is the set's size.
  int32_t size = -1;
  ASSERT_EQ(1, ThAddRefs(many, refs.data(), refs.size(), &size));
  EXPECT_EQ(GetThSize(one), GetThSize(many));
  EXPECT_EQ(GetThSize(many), size);
  whole("after the repeated adds");

  // A sorted set keeps equal keys in the order given, as single adds do.
  std::vector<TDref> books = {Book(O("Same")), Book(O("Other")), Book(O("Same")), nul,
                              Book(O("Same"))};
  std::reverse(books.begin(), books.end());
  int s1 = NewThSet(0x1FE, 0, 1), s2 = NewThSet(0x1FE, 0, 1);
  for (const TDref& d : books) ASSERT_EQ(1, ThAddDel(s1, &d, nullptr, 1));
  size = -1;
  ASSERT_EQ(1, ThAddRefs(s2, books.data(), books.size(), &size));
  EXPECT_EQ(4, size);
  auto c = Walk(s1), e = Walk(s2);
  ASSERT_EQ(4u, c.size());
  ASSERT_EQ(c.size(), e.size());
  for (size_t i = 0; i < c.size(); i++) {
    EXPECT_EQ(c[i].first, e[i].first);
    EXPECT_TRUE(DREFEQ(&c[i].second, &e[i].second)) << i;
  }

  // Nothing to add; no such set; a sorted set that cannot make keys.
  EXPECT_EQ(1, ThAddRefs(32000, refs.data(), 0));
  size = -1;
  EXPECT_EQ(1, ThAddRefs(many, refs.data(), 0, &size));
  EXPECT_EQ(GetThSize(many), size);
  int fresh = NewThSet(0x1FF, 0, 1);
  ASSERT_EQ(1, ThAddRefs(fresh, refs.data(), 1, &size));
  EXPECT_EQ(1, size);
  EXPECT_EQ(0, ThAddRefs(32000, refs.data(), 1));
  int bare = NewThSet(0x1FF, 1, 1);
  EXPECT_EQ(0, ThAddRefs(bare, books.data(), 1));
}

// A set made and filled at once (NewThFilled, its cursor taken from its making) is the set that
// NewThSet and then ThAddRefs make: the same entries, size and header (but its number and root),
// for reference sets of none, one and many references (pages split) and a sorted set, with sets
// made and killed between them; the file stays whole.
TEST_F(HitSet, FilledAtOnceAsMadeThenFilled) {
  std::mt19937 rng(9);
  std::vector<TDref> many;
  for (int i = 0; i < 2500; i++)
    many.push_back(R(rng() % 900, minta::DF_DOK, uint16_t(1 + rng() % 2)));
  std::vector<TDref> books = {Book(O("Same")), Book(O("Other")), Book(O("Same"))};
  struct Case {
    uint16_t fl;
    int sort;
    const TDref* refs;
    size_t n;
  } cases[] = {{0x1FF, 0, many.data(), 0},
               {0x1FF, 0, many.data(), 1},
               {0x1FF, 0, many.data(), many.size()},
               {0x1FE, 0, books.data(), books.size()},
               {0x1FF, 1, many.data(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    int old = NewThSet(c.fl, c.sort, 3);
    int32_t oldSize = -1;
    ASSERT_EQ(1, ThAddRefs(old, c.refs, c.n, &oldSize));
    int32_t size = -1;
    bool ok = false;
    int th = NewThFilled(c.fl, c.sort, 3, c.refs, c.n, &size, &ok);
    ASSERT_GE(th, SPECNDX_ID);
    EXPECT_TRUE(ok);
    EXPECT_EQ(oldSize, size);
    EXPECT_EQ(GetThSize(old), GetThSize(th));
    auto a = Walk(old), b = Walk(th);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i].first, b[i].first) << i;
      EXPECT_TRUE(DREFEQ(&a[i].second, &b[i].second)) << i;
    }
    // The super items' bytes as the file will hold them.
    auto item = [](int id, uint8_t* data) {
      IDATASET* s = nullptr;
      ASSERT_EQ(0, prepare_set_ptr(TH_FILE_ID, -1, &s));
      INDEXFILE super = s->ndx;
      clearkey(&super);
      char key[NDX_MAX_KEYPART + 8] = {};
      int16_t k = int16_t(id);
      memcpy(key, &k, 2);
      ASSERT_EQ(0, tafindkey(&super, data, key, PONTOS));
    };
    uint8_t dx[NDX_MAX_DATA] = {}, dy[NDX_MAX_DATA] = {};
    item(old, dx);
    item(th, dy);
    memcpy(dx, dy, 2);                      // the number
    memcpy(dx + 15, dy + 15, sizeof(RPT));  // the root
    EXPECT_EQ(0, memcmp(dx, dy, sizeof dx));
    // One of the two stays, the other goes, so that the next pair meets other pages.
    ASSERT_EQ(0, KillTh(rng() % 2 ? old : th));
  }
  // A sorted set that cannot make keys: the adds fail as ThAddRefs's do, the set stays.
  int32_t size = -1;
  bool ok = true;
  int bare = NewThFilled(0x1FF, 1, 3, books.data(), 1, &size, &ok);
  ASSERT_GE(bare, SPECNDX_ID);
  EXPECT_FALSE(ok);
  EXPECT_EQ(0, ThAddRefs(NewThSet(0x1FF, 1, 3), books.data(), 1));
  EXPECT_EQ(0, GetThSize(bare));
  ASSERT_EQ(0, flushindexsets(-1));
  std::vector<std::string> problems;
  EXPECT_EQ(0, ndx_check_set(TH_FILE_ID, NDX_KIND_QTH, &problems))
      << (problems.empty() ? "" : problems[0]);
}

}  // namespace
