// Saved hit sets: a set's members stored into a record's reference field and a set made from it,
// the repair of users' saved-set records at login (and the move of their own sets to the new
// session only), and the owners of parked sets rebuilt from the records at start-up.
#include <gtest/gtest.h>

#include <map>

#include "page_damage.h"
#include "qvfcache.h"
#include "recidx.h"
#include "thcont.h"
#include "thfixture.h"
#include "thnames.h"
#include "thowner.h"
#include "thsaved.h"

using namespace thfx;

namespace {

std::map<unsigned, TDref> g_sessions;
int g_right = 0;
bool g_locked = false;
int g_stores = 0;

std::string K(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

class SavedSet : public ThDbTest {
 protected:
  void SetUp() override {
    ThDbTest::SetUp();
    ASSERT_EQ(0, IdxSetCreate(0));
    ASSERT_EQ(0, InitFileCache());
    RecIdxInstall();
    ThOwnerReset();
    g_sessions.clear();
    g_right = 0;
    g_locked = false;
    g_stores = 0;
    PrgNodeUserHook = [](unsigned node, TDref* u) {
      auto it = g_sessions.find(node);
      if (it == g_sessions.end()) return false;
      *u = it->second;
      return true;
    };
    PrgRecWriteRightHook = [](PPacket, const TDref*) { return g_right; };
    PrgRecWriteLockedHook = [](const TDref*) { return g_locked; };
    PrgStoreRecHook = [](PMemRec mr, unsigned node) {
      ++g_stores;
      return DefaultStoreRec(mr, node);
    };
    userA = R(1, minta::DF_DOLG);
    userB = R(2, minta::DF_DOLG);
  }
  void TearDown() override {
    PrgRecWriteRightHook = [](PPacket, const TDref*) { return 0; };
    PrgRecWriteLockedHook = [](const TDref*) { return false; };
    PrgStoreRecHook = DefaultStoreRec;
    ThOwnerReset();
    RecIdxUninstall();
    IdxSetClose();
    ThDbTest::TearDown();
  }
  // A record stored with its index keys.
  TDref StoreIdx(PMemRec mr) {
    TDref d = Store(mr);
    EXPECT_EQ(0, NewRecIdx(mr));
    return d;
  }
  // A saved-set record of user: numbers, names and comments (own texts from ASCII).
  TDref OthRec(const TDref& user, std::vector<int> nums, std::vector<std::string> names,
               std::vector<std::string> comments, int single = -1, const std::string& name = "") {
    PMemRec m = New(minta::DF_HALMAZOK);
    ModDref(m, OTH_USER_FLD, &user);
    for (size_t i = 0; i < nums.size(); ++i) ModIntR(m, OTH_NUMS, unsigned(i), nums[i]);
    for (size_t i = 0; i < names.size(); ++i) ModCstrR(m, OTH_NAMES, unsigned(i), names[i].c_str());
    for (size_t i = 0; i < comments.size(); ++i) ModCstrR(m, OTH_COMMENTS, unsigned(i), O(comments[i]).c_str());
    if (single >= 0) ModInt(m, OTH_NUM, single);
    if (!name.empty()) ModCstr(m, OTH_NAME, name.c_str());
    return StoreIdx(m);
  }
  struct Read {
    TMemRec mr{};
    explicit Read(TDref d) { EXPECT_EQ(0, ReadDbRec(&mr, &d)); }
    ~Read() { FreeMemRec(&mr); }
    std::vector<int> Nums() {
      std::vector<int> v;
      for (unsigned i = 0; i < GetRepNum(&mr, OTH_NUMS); ++i) v.push_back(uint16_t(GetIntR(&mr, OTH_NUMS, i)));
      return v;
    }
    std::vector<std::string> Texts(unsigned f) {
      std::vector<std::string> v;
      for (unsigned i = 0; i < GetRepNum(&mr, f); ++i) v.push_back(static_cast<const char*>(GetFldAddrR(&mr, f, i)));
      return v;
    }
    std::vector<std::string> Refs(unsigned f) {
      std::vector<std::string> v;
      for (unsigned i = 0; i < GetRepNum(&mr, f); ++i) {
        TDref d;
        memcpy(&d, GetFldAddrR(&mr, f, i), 6);
        v.push_back(K(d));
      }
      return v;
    }
  };
  PPacket Req(uint16_t code, uint16_t flags, const TDref& rec, uint16_t fld, uint16_t th,
              uint16_t node = 3, size_t len = sizeof(rpStoreSet)) {
    rpStoreSet r = {code, flags, rec, fld, th};
    PPacket p = _AllocPacket(sizeof r);
    memcpy(p, &r, sizeof r);
    GetPacketMem(p)->length = uint16_t(len);
    GetPacketMem(p)->client = node;
    return p;
  }
  Sent Serve(PPacket p) {
    rec_.sent.clear();
    ServeSavedSet(p);
    EXPECT_EQ(1u, rec_.sent.size());
    return rec_.sent.empty() ? Sent() : rec_.sent[0];
  }
  int MakeSet(const std::vector<TDref>& refs, unsigned node = 3) {
    int th = NewThSet(0x1FF, 0, uint16_t(node));
    for (auto& d : refs) EXPECT_EQ(1, ThAddDel(th, &d, nullptr, 1));
    return th;
  }
  uint16_t HeaderOwner(int th) {
    INDEXFILE idx;
    EXPECT_EQ(0, prepare_ndx_ptr(th, &idx));
    return idx.ch.user;
  }
  TDref userA{}, userB{};
};

TEST_F(SavedSet, StoreAppendsOrReplacesAndLoadMakesAReferenceSet) {
  TDref a = R(1), b = R(2), c = R(3);
  TDref rec = OthRec(userA, {}, {}, {});
  int s1 = MakeSet({a, b}), s2 = MakeSet({c});
  long base = PacketsAllocated();
  // Flags 0 appends the members in set order.
  Sent ans = Serve(Req(srStoreSet, 0, rec, 43, uint16_t(s1)));
  ASSERT_EQ(0, ans.error);
  TDbRec h;
  memcpy(&h, ans.body.data(), sizeof h);
  EXPECT_EQ(saRecord, h.Code);
  EXPECT_EQ(srStoreSet, h.ReqComm);
  EXPECT_EQ(WRITE_LOCK, h.LockReq);
  EXPECT_EQ(0, h.LockRes);
  EXPECT_EQ(0, h.ThComms);
  EXPECT_EQ((std::vector<std::string>{K(a), K(b)}), Read(rec).Refs(43));
  ans = Serve(Req(srStoreSet, 0, rec, 43, uint16_t(s2)));
  EXPECT_EQ((std::vector<std::string>{K(a), K(b), K(c)}), Read(rec).Refs(43));
  // Flags 1 replaces.
  ans = Serve(Req(srStoreSet, 1, rec, 43, uint16_t(s2)));
  EXPECT_EQ(std::vector<std::string>{K(c)}, Read(rec).Refs(43));
  EXPECT_EQ(3, g_stores);
  // Load into a new reference set with the default format word.
  Serve(Req(srStoreSet, 1, rec, 43, uint16_t(s1)));
  ans = Serve(Req(srLoadSet, 0, rec, 43, 0));
  ASSERT_EQ(0, ans.error);
  EXPECT_EQ(saThNew, ans.Code());
  int th = ans.body[2] | ans.body[3] << 8;
  int32_t size;
  memcpy(&size, ans.body.data() + 4, 4);
  EXPECT_EQ(2, size);
  INDEXFILE idx;
  ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
  uint16_t fl = idx.ch.flista, user = idx.ch.user;
  uint8_t st = idx.ch.status;
  EXPECT_EQ(rfDEFAULT, fl);
  EXPECT_EQ(0, st & QTH_sorted);
  EXPECT_EQ(3, user);
  // Load into an own existing set adds to it.
  ans = Serve(Req(srLoadSet, 0, rec, 43, uint16_t(s2)));
  EXPECT_EQ(3, GetThSize(s2));
  // ThNum 0 empties the field and answers the record.
  ans = Serve(Req(srStoreSet, 0, rec, 43, 0));
  EXPECT_EQ(saRecord, ans.Code());
  EXPECT_TRUE(Read(rec).Refs(43).empty());
  // Nothing changes: nothing is stored.
  int stores = g_stores;
  Serve(Req(srStoreSet, 0, rec, 43, 0));
  EXPECT_EQ(stores, g_stores);
  EXPECT_EQ(base, PacketsAllocated());
}

TEST_F(SavedSet, Refusals) {
  TDref rec = OthRec(userA, {}, {}, {});
  int mine = MakeSet({R(1)}), other = MakeSet({R(2)}, 4);
  Serve(Req(srStoreSet, 0, rec, 43, uint16_t(mine)));
  std::vector<int> before;
  for (int id = SPECNDX_ID; id < SPECNDX_ID + 50; ++id) {
    INDEXFILE idx;
    if (prepare_ndx_ptr(id, &idx) == 0) before.push_back(id);
  }
  PMemRec e = New(minta::DF_HALMAZOK);
  ModDref(e, OTH_USER_FLD, &userA);
  TDref emptyRec = StoreIdx(e);
  const struct {
    const char* name;
    uint16_t code, flags, fld, th;
    TDref rec;
    size_t len;
    int err;
  } cases[] = {
      {"store: another node's set", srStoreSet, 0, 43, uint16_t(other), rec, 14, errThCheck},
      {"store: an ordinary index", srStoreSet, 0, 43, 37, rec, 14, errThCheck},
      {"store: a posting id", srStoreSet, 0, 43, 600, rec, 14, errThCheck},
      {"store: a text field", srStoreSet, 1, 41, uint16_t(mine), rec, 14, errModRecord},
      {"store: short body", srStoreSet, 0, 43, uint16_t(mine), rec, 13, errInvSerReq},
      {"load: another node's set", srLoadSet, 0, 43, uint16_t(other), rec, 14, errThCheck},
      {"load: an ordinary index", srLoadSet, 0, 43, 37, rec, 14, errThCheck},
      {"load: an empty field", srLoadSet, 0, 43, 0, emptyRec, 14, errFldEmpty},
      {"load: short body", srLoadSet, 0, 43, 0, rec, 10, errInvSerReq},
      {"load: a missing record", srLoadSet, 0, 43, 0, R(999, minta::DF_HALMAZOK), 14, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent a = Serve(Req(c.code, c.flags, c.rec, c.fld, c.th, 3, c.len));
    if (c.err < 0) {
      EXPECT_NE(0, a.error);
    } else {
      EXPECT_EQ(c.err, a.error);
    }
  }
  // The write right of the requester is asked before a change is stored.
  g_right = REC_WRITE_LOCKED;
  Sent a = Serve(Req(srStoreSet, 1, rec, 43, 0));
  EXPECT_EQ(REC_WRITE_LOCKED, a.error);
  EXPECT_EQ(1u, Read(rec).Refs(43).size());
  // No set was left behind by a refused load.
  std::vector<int> after;
  for (int id = SPECNDX_ID; id < SPECNDX_ID + 50; ++id) {
    INDEXFILE idx;
    if (prepare_ndx_ptr(id, &idx) == 0) after.push_back(id);
  }
  EXPECT_EQ(before, after);
  EXPECT_EQ(1, GetThSize(other));
}

TEST_F(SavedSet, RecordRepairAtLogin) {
  int s1 = MakeSet({R(1)}, 5), s2 = MakeSet({R(2)}, 5), s3 = MakeSet({R(3)}, 6);
  std::string ph = ThPlaceholderName();
  // Uneven fields, a duplicate, an empty entry, a missing set, placeholders.
  TDref rec = OthRec(userA, {s1, s2, s1, 0, 4000, s3}, {ThAutoName(4), ph, "x", "y", "z", "w"},
                     {"a", "b", "c", "d", "e", "f"}, -1, ph);
  // Three numbers, two names and three comments: two of each stay.
  TDref recB = OthRec(userB, {s3, 4001, 4002}, {"n", "m"}, {"a", "b", "c"});
  // s1, s2 are held by node 5 (a session of user A), s3 by node 6 (user B).
  g_sessions[5] = userA;
  g_sessions[6] = userB;
  ThOwnerMade(s1, 5);
  ThOwnerMade(s2, 5);
  ThOwnerMade(s3, 6);
  ASSERT_EQ(0, _UpdateOthRecords(&userA, 7));
  Read r(rec);
  EXPECT_EQ((std::vector<int>{s1, s2, 0xFFFF, s3}), r.Nums());
  EXPECT_EQ((std::vector<std::string>{ThAutoName(4), ThAutoName(6), "z", "w"}), r.Texts(OTH_NAMES));
  EXPECT_EQ((std::vector<std::string>{O("a"), O("b"), O("e"), O("f")}), r.Texts(OTH_COMMENTS));
  EXPECT_EQ(ThAutoName(5), static_cast<const char*>(GetFldAddr(&r.mr, OTH_NAME)));
  ASSERT_EQ(0, _UpdateOthRecords(&userB, 0xFFFF));
  EXPECT_EQ((std::vector<int>{s3, 0xFFFF}), Read(recB).Nums());
  EXPECT_EQ(6, HeaderOwner(s3));
  // The user's own sets moved to node 7; another user's set stays where it is.
  EXPECT_EQ(7, HeaderOwner(s1));
  EXPECT_EQ(7, HeaderOwner(s2));
  EXPECT_EQ(6, HeaderOwner(s3));
  bool mas = false;
  for (auto& l : rec_.lines) mas = mas || l.find("tulaj mas") != std::string::npos;
  EXPECT_TRUE(mas);
}

TEST_F(SavedSet, ParkedSetsGoBackOnlyToTheirOwner) {
  int kept = MakeSet({R(1)}, 5), theirs = MakeSet({R(2)}, 6);
  g_sessions[5] = userA;
  g_sessions[6] = userB;
  ThOwnerMade(kept, 5);
  ThOwnerMade(theirs, 6);
  // Both sessions end; the sets are kept (life cleared) and parked.
  for (int th : {kept, theirs}) {
    INDEXFILE idx;
    ASSERT_EQ(0, prepare_ndx_ptr(th, &idx));
    NDX_FHD h = idx.ch;
    h.status = uint8_t(h.status & ~NDX_life);
    ASSERT_EQ(0, mod_super(&h));
  }
  ThSessionEnd(5);
  ThSessionEnd(6);
  g_sessions.clear();
  EXPECT_EQ(0, HeaderOwner(kept));
  // User A lists both: only its own comes to its new node.
  OthRec(userA, {kept, theirs}, {"a", "b"}, {"c", "d"});
  g_sessions[9] = userA;
  _UpdateOthRecords(&userA, 9);
  EXPECT_EQ(9, HeaderOwner(kept));
  EXPECT_EQ(0, HeaderOwner(theirs));
  EXPECT_TRUE(CheckThOwner(unsigned(kept), 9, 0, 0));
  EXPECT_FALSE(CheckThOwner(unsigned(theirs), 9, 0, 0));
}

TEST_F(SavedSet, OwnersRebuiltAtStartUp) {
  int onlyA = MakeSet({R(1)}, 5), both = MakeSet({R(2)}, 5), none = MakeSet({R(3)}, 6);
  TDref ra = OthRec(userA, {onlyA, both}, {"a", "b"}, {"c", "d"});
  OthRec(userB, {both}, {"b"}, {"d"});
  ThOwnerReset();  // a restart: nothing known
  EXPECT_EQ(3, ThParkAll());
  g_locked = true;  // a record someone holds is repaired in memory only
  EXPECT_EQ(2, UpdateOthRecordsAtStart());  // "both" and "none" have no owner
  TDref u;
  ASSERT_TRUE(ThOwnerUser(onlyA, &u));
  EXPECT_EQ(K(userA), K(u));
  EXPECT_FALSE(ThOwnerUser(both, nullptr));
  EXPECT_FALSE(ThOwnerUser(none, nullptr));
  EXPECT_EQ(0, g_stores);
  // User B's login takes nothing; user A's takes its own set.
  g_sessions[3] = userB;
  _UpdateOthRecords(&userB, 3);
  EXPECT_EQ(0, HeaderOwner(both));
  g_sessions[4] = userA;
  _UpdateOthRecords(&userA, 4);
  EXPECT_EQ(4, HeaderOwner(onlyA));
  EXPECT_EQ(0, HeaderOwner(both));
  EXPECT_EQ(2u, Read(ra).Nums().size());
}

TEST_F(SavedSet, AutomaticNames) {
  EXPECT_EQ(4u, ThAutoNameWord().size());
  EXPECT_EQ(8u, ThPlaceholderName().size());
  EXPECT_EQ(0, ThPlaceholderName().compare(0, 4, ThAutoNameWord()));
  EXPECT_EQ(12u, ThAutoNameNumber(ThAutoName(12).c_str()));
  EXPECT_EQ(0u, ThAutoNameNumber(ThPlaceholderName().c_str()));
  EXPECT_EQ(0u, ThAutoNameNumber(ThAutoNameWord().c_str()));
  EXPECT_EQ(0u, ThAutoNameNumber((ThAutoName(1) + "x").c_str()));
}

}  // namespace

namespace {

// A saved-set record naming a set whose header its check refuses (a page of the hit-set file
// zeroed in place) keeps the number at the login's repair: the set is not known to be gone (a
// number of no set is dropped as before). Each page of the file is damaged in turn.
TEST_F(SavedSet, ANumberWhoseSetHeaderIsDamagedIsKept) {
  std::vector<TDref> refs;
  for (uint32_t r = 1; r <= 400; ++r) refs.push_back(R(r));
  int s1 = MakeSet(refs, 5);
  TDref rec = OthRec(userA, {s1, 4000}, {"x", "y"}, {"a", "b"});
  g_sessions[5] = userA;
  ThOwnerMade(s1, 5);
  ASSERT_EQ(0, ndx_put_pending_heads());
  ASSERT_EQ(0, writepages());
  // The repair over the whole file, until it changes nothing more: the numbers it keeps.
  ASSERT_EQ(0, _UpdateOthRecords(&userA, 5));
  ASSERT_EQ(0, _UpdateOthRecords(&userA, 5));
  const std::vector<int> nums = Read(rec).Nums();
  ASSERT_EQ(s1, nums.at(0));
  int kept = 0;
  ASSERT_NO_FATAL_FAILURE(ZeroEachPage({ThOpenInfo.path}, [&](const std::string&, uint64_t at) {
    ndx_cache_forget_set(TH_FILE_ID);
    INDEXFILE idx;
    if (prepare_ndx_ptr(s1, &idx) != 0) ++kept;  // the header's page
    ASSERT_EQ(0, _UpdateOthRecords(&userA, 5));
    EXPECT_EQ(nums, Read(rec).Nums()) << "page at " << at;
  }));
  ndx_cache_forget_set(TH_FILE_ID);
  EXPECT_GT(kept, 0);
}

}  // namespace
