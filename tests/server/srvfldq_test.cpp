// The field query on a scratch sample database with its index sets and hit-set file: records
// written through the data service, queries sent as from a node, answers taken from the send
// queue and decoded here from the wire layout.
#include "../dbase/dbfix.h"

#include "errans.h"
#include "fldpath.h"
#include "hitset.h"
#include "labrec.h"
#include "lockmgr.h"
#include "packet.h"
#include "pckqueue.h"
#include "pwhash.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "recidx.h"
#include "recidx_sets.h"
#include "sample_desc.h"
#include "srvdat.h"
#include "srvfldq.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvstat.h"
#include "srvtranz.h"
#include "srvuser.h"

#include <algorithm>
#include <functional>
#include <random>

using namespace dbfix;

namespace {

const uint16_t kA = 1, kB = 2, kAdmin = 9;
const uint8_t DOK = minta::DF_DOK, DOLG = minta::DF_DOLG, HALM = minta::DF_HALMAZOK;
uint32_t g_flags[16];

int Quiet(int, int, int, const char*, ...) { return 0; }
int NoIdx() { return 0; }

uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return b.size() >= at + 2 ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b.size() >= at + 4 ? uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16 : 0;
}

struct Answer {
  uint16_t client = 0, pckid = 0;
  std::vector<uint8_t> body;
  uint16_t code() const { return U16(body, 0); }
  int16_t err() const { return code() == saError ? int16_t(U16(body, 4)) : 0; }
};

// One result item of an answer, decoded from its 62-byte head.
struct Item {
  TDref dref{};
  uint16_t depth = 0;
  uint8_t fld0 = 0;
  int16_t rno0 = 0;
  uint32_t flags = 0;
  uint16_t error = 0, forma = 0, th = 0;
  TDref refdref{};
  int16_t refrt = 0;
  uint16_t lock = 0;
  std::vector<uint8_t> data;
};

std::vector<Item> Items(const Answer& a) {
  std::vector<Item> out;
  size_t off = 8;
  for (unsigned i = 0; i < U16(a.body, 6); ++i) {
    if (off + 62 > a.body.size()) {
      ADD_FAILURE() << "item head past the answer";
      break;
    }
    const uint8_t* h = a.body.data() + off;
    Item it;
    memcpy(&it.dref, h, 6);
    it.depth = U16(a.body, off + 6);
    it.fld0 = h[8];
    it.rno0 = int16_t(U16(a.body, off + 13));
    it.flags = U32(a.body, off + 23);
    it.error = U16(a.body, off + 27);
    it.forma = U16(a.body, off + 29);
    it.th = U16(a.body, off + 31);
    memcpy(&it.refdref, h + 33, 6);
    it.refrt = int16_t(U16(a.body, off + 56));
    it.lock = U16(a.body, off + 58);
    uint16_t n = U16(a.body, off + 60);
    if (off + 62 + n > a.body.size()) {
      ADD_FAILURE() << "item data past the answer";
      break;
    }
    it.data.assign(a.body.begin() + off + 62, a.body.begin() + off + 62 + n);
    off += 62 + n;
    out.push_back(it);
  }
  EXPECT_EQ(off, a.body.size()) << "bytes after the last item";
  return out;
}

// Size-prefixed texts of a text item (u16 size = length + 3, text, NUL).
std::vector<std::string> Texts(const Item& it) {
  std::vector<std::string> v;
  size_t off = 0;
  while (off + 2 <= it.data.size()) {
    uint16_t n = U16(it.data, off);
    if (n < 3 || off + n > it.data.size()) {
      ADD_FAILURE() << "bad text entry";
      break;
    }
    v.emplace_back(reinterpret_cast<const char*>(it.data.data() + off + 2), n - 3);
    EXPECT_EQ(it.data[off + n - 1], 0);
    off += n;
  }
  return v;
}

std::string Own(const std::string& ascii) {
  char buf[512];
  AsciiToUserN(ascii.c_str(), buf, sizeof buf);
  return buf;
}

// A query item.
struct Q {
  TDref dref{};
  std::vector<std::pair<uint8_t, int16_t>> path;
  uint32_t flags = 0;
  uint16_t forma = 0, th = 0;
  int16_t refrt = 0;
  uint16_t lock = 0;
  uint16_t depthOverride = 0xFFFF, refDepth = 0;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> Query(const std::vector<Q>& items, uint32_t qflags = 0x40000000,
                           int count = -1) {
  std::vector<uint8_t> b(8, 0);
  b[0] = 0x22, b[1] = 0x01;
  memcpy(&b[2], &qflags, 4);
  uint16_t n = uint16_t(count < 0 ? items.size() : unsigned(count));
  memcpy(&b[6], &n, 2);
  for (const Q& q : items) {
    std::vector<uint8_t> h(62, 0);
    memcpy(&h[0], &q.dref, 6);
    uint16_t depth = q.depthOverride != 0xFFFF ? q.depthOverride : uint16_t(q.path.size());
    memcpy(&h[6], &depth, 2);
    for (size_t i = 0; i < q.path.size() && i < 5; ++i) {
      h[8 + i] = q.path[i].first;
      memcpy(&h[13 + 2 * i], &q.path[i].second, 2);
    }
    memcpy(&h[23], &q.flags, 4);
    memcpy(&h[29], &q.forma, 2);
    memcpy(&h[31], &q.th, 2);
    memcpy(&h[33 + 6], &q.refDepth, 2);
    memcpy(&h[56], &q.refrt, 2);
    memcpy(&h[58], &q.lock, 2);
    uint16_t ds = uint16_t(q.data.size());
    memcpy(&h[60], &ds, 2);
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), q.data.begin(), q.data.end());
  }
  return b;
}

TDref DfKey(uint8_t df) {
  TDref d{};
  MakeNullDref(&d);
  d.RecId.Dfile = df;
  d.UniqNum = 0;
  return d;
}

class FieldQueryTest : public DbTest {
 protected:
  TDbaseHandle h;
  bool open = false;

  void SetUp() override {
    DbTest::SetUp();
    Make();
    PacketMemReset();
    ResetServerHooksForTests();
    ResetPacketQueuesForTests();
    ResetMainLoopForTests();
    ResetServerTranzForTests();
    ResetLockManagerForTests();
    PrintErrorF = Quiet;
    h = Handle(db, domServerDbOpen);
    ASSERT_EQ(DbaseOpen(&h), 0) << h.OpenError;
    open = true;
    zfile_sync = 2;
    __FlushDelay = 0;
    ASSERT_EQ(RecIdxSetsCreate(db.dir.c_str()), 0);
    RecIdxInstall();
    ServerIdxSetFlush = RecIdxSetsFlush;
    ASSERT_EQ(X_InitServerDat(), 0);
    HitSetInstall();
    memset(g_flags, 0, sizeof g_flags);
    DatIsAdminHook = [](uint16_t n) { return n == kAdmin ? 1 : 0; };
    DatClientFlagsHook = [](uint16_t n) { return n < 16 ? g_flags[n] : 0u; };
  }
  void TearDown() override {
    Take();
    if (open) {
      X_CloseServDat();
      EXPECT_EQ(RecIdxSetsClose(), 0);
      EXPECT_EQ(DbaseClose(&h), 0);
    }
    RecIdxUninstall();
    RecIdxResetHooks();
    ServerIdxSetFlush = NoIdx;
    ResetLockManagerForTests();
    ResetPacketQueuesForTests();
    ResetMainLoopForTests();
    ResetServerTranzForTests();
    PacketMemReset();
    PrintErrorF = MyPrintErrorF;
    __FlushDelay = 1;
    DbTest::TearDown();
  }

  static std::vector<Answer> Take() {
    std::vector<Answer> out;
    while (PNHEADER a = C_NextSendPacket([](int) { return 1; })) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(a + 1);
      out.push_back({a->client, a->packetid, std::vector<uint8_t>(b, b + a->length)});
      C_AttachSendPacket(a, 0);
    }
    return out;
  }
  static PPacket Pck(uint16_t node, const std::vector<uint8_t>& body, uint16_t pckid) {
    PPacket p = _AllocPacket(body.size());
    EXPECT_NE(p, nullptr);
    memcpy(p, body.data(), body.size());
    if (body.size() < 16) GetPacketMem(p)->length = uint16_t(std::max<size_t>(body.size(), 16));
    PNHEADER hd = GetPacketMem(p);
    hd->client = node;
    hd->sender = 0;
    hd->packetid = pckid;
    return p;
  }
  std::vector<Answer> Ask(uint16_t node, const std::vector<uint8_t>& body, uint16_t pckid = 0x77) {
    X_HandleQueryCommand(Pck(node, body, pckid));
    return Take();
  }
  std::vector<Answer> Dat(uint16_t node, const std::vector<uint8_t>& body) {
    X_ServPackDat(Pck(node, body, 0x55));
    return Take();
  }
  // Writes a new record of df (edit fills it) through the data service as the administrator.
  TDref Write(uint8_t df, const std::function<void(PMemRec)>& edit) {
    TMemRec m;
    EXPECT_TRUE(NewMemRec(&m, df));
    edit(&m);
    TDbRec hd = *m.DbRec;
    hd.Code = srWriteRec;
    MakeNullDref(&hd.Dref);
    hd.Dref.RecId.Dfile = df;
    hd.LockReq = 0;
    hd.Empty = 0;
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&hd), reinterpret_cast<uint8_t*>(&hd) + 30);
    b.insert(b.end(), REC_ADDR(m.DbRec), REC_ADDR(m.DbRec) + m.DbRec->CurrSize);
    FreeMemRec(&m);
    std::vector<Answer> a = Dat(kAdmin, b);
    EXPECT_EQ(a.size(), 1u);
    TDref d{};
    if (a.size() == 1) {
      EXPECT_EQ(a[0].code(), saNewRec) << a[0].err();
      memcpy(&d, a[0].body.data() + 6, 6);
    }
    return d;
  }
  TDref Book(const std::string& title, std::vector<std::string> sub = {}) {
    return Write(DOK, [&](PMemRec m) {
      ModCstr(m, 48, Own(title).c_str());
      for (size_t i = 0; i < sub.size(); ++i) ModCstrR(m, 49, unsigned(i), Own(sub[i]).c_str());
    });
  }
  static std::string Stored(const TDref& d) {
    TMemRec m;
    TDref r = d;
    if (ReadDbRec(&m, &r)) return std::string();
    std::string s(reinterpret_cast<const char*>(REC_ADDR(m.DbRec)), m.DbRec->CurrSize);
    FreeMemRec(&m);
    return s;
  }
  static void LockAs(uint16_t node, const TDref& d, TLockType l) {
    PPacket p = Pck(node, std::vector<uint8_t>(16, 0), 0x66);
    EXPECT_EQ(LockRecord(p, &d, l), 0);
    _FreePacket(p);
  }
  static std::string LockTable() { return Locks.Dump(true); }
};

// One item on a repeated text field with three values: one last answer, one item, three
// size-prefixed texts in the own set; a text item on a single field of the same record.
TEST_F(FieldQueryTest, TextValuesOfARepeatedField) {
  TDref d = Book("Egri csillagok", {"elso", "masodik resz", "harmadik"});
  Q all;
  all.dref = d;
  all.path = {{49, FP_REP_NONE}};
  all.flags = 0x01;
  Q one = all;
  one.path = {{48, FP_REP_NONE}};
  std::vector<Answer> a = Ask(kA, Query({all, one}, 0));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), saQueryFields);
  EXPECT_EQ(a[0].client, kA);
  EXPECT_EQ(a[0].pckid, 0x77);
  EXPECT_EQ(U32(a[0].body, 2), 0x80000000u);
  std::vector<Item> it = Items(a[0]);
  ASSERT_EQ(it.size(), 2u);
  EXPECT_EQ(it[0].flags, 0x01u);
  EXPECT_TRUE(DREFEQ(&it[0].dref, &d));
  EXPECT_EQ(it[0].th, 0xFFFF);
  EXPECT_EQ(Texts(it[0]), (std::vector<std::string>{Own("elso"), Own("masodik resz"), Own("harmadik")}));
  EXPECT_EQ(Texts(it[1]), std::vector<std::string>{Own("Egri csillagok")});
  // Raw data: u16 (length + 2) and the stored bytes of the repetition.
  Q raw = all;
  raw.flags = 0x02;
  raw.path = {{49, 1}};
  a = Ask(kA, Query({raw}));
  ASSERT_EQ(a.size(), 1u);
  it = Items(a[0]);
  ASSERT_EQ(it.size(), 1u);
  std::string own = Own("masodik resz");
  ASSERT_GE(it[0].data.size(), 2u);
  EXPECT_EQ(U16(it[0].data, 0), it[0].data.size());
  EXPECT_NE(std::string(it[0].data.begin() + 2, it[0].data.end()).find(own), std::string::npos);
}

// The same record named by two whole-record items comes whole once; a second form of 0x04 gives a
// second display string, the same form twice one.
TEST_F(FieldQueryTest, WholeRecordOnceDisplayStringPerForm) {
  TDref d = Book("Tuskevar", {"x"});
  Q w;
  w.dref = d;
  w.flags = 0x80;
  w.lock = READ_LOCK;
  Q s1;
  s1.dref = d;
  s1.flags = 0x04;
  s1.forma = 12;
  Q s2 = s1;
  s2.forma = 17;
  std::vector<Answer> a = Ask(kA, Query({w, w, s1, s2, s1}));
  ASSERT_EQ(a.size(), 1u);
  std::vector<Item> it = Items(a[0]);
  ASSERT_EQ(it.size(), 3u);
  EXPECT_EQ(it[0].flags, 0x80u);
  EXPECT_EQ(it[0].lock, READ_LOCK);
  std::string body = Stored(d);
  ASSERT_EQ(it[0].data.size(), body.size() + 32);
  EXPECT_EQ(U16(it[0].data, 0), body.size() + 32);
  EXPECT_EQ(U16(it[0].data, 2), saRecord);
  EXPECT_EQ(U16(it[0].data, 4), srQueryFields);
  EXPECT_EQ(U16(it[0].data, 6), body.size());
  EXPECT_EQ(memcmp(it[0].data.data() + 8, &d, 6), 0);
  EXPECT_EQ(std::string(it[0].data.begin() + 32, it[0].data.end()), body);
  PPacket p = Pck(kA, std::vector<uint8_t>(16, 0), 1);
  EXPECT_EQ(GetLock(p, &d) & ~LOCK_PERMANENT, READ_LOCK);
  _FreePacket(p);
  EXPECT_EQ(it[1].flags, 0x04u);
  EXPECT_EQ(it[1].forma, 12);
  EXPECT_EQ(it[2].forma, 17);
  std::vector<std::string> t1 = Texts(it[1]), t2 = Texts(it[2]);
  ASSERT_EQ(t1.size(), 1u);
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_NE(t1[0].find(Own("Tuskevar")), std::string::npos);
  EXPECT_NE(t1[0], t2[0]);
  Take();
}

// 500 members of a hit set with several answers allowed: answers under 64000 bytes of items, only
// the last flagged, every member once with the set as its source. Without the flag the same
// query does not fit one packet: 201.
TEST_F(FieldQueryTest, HitSetSplitsIntoSeveralAnswers) {
  int th = NewThSet(0, 0, kA);
  ASSERT_GE(th, SPECNDX_ID);
  std::string pad(150, 'k');
  std::set<CDref> members;
  for (int i = 0; i < 500; ++i) {
    TDref d = Book("Konyv " + std::to_string(i) + " " + pad);
    ASSERT_EQ(ThAddDel(th, &d, nullptr, 1), 1);
    members.insert(CDref(d));
  }
  Q q;
  q.dref = DfKey(DOK);
  q.path = {{48, FP_REP_NONE}};
  q.flags = 0x40 | 0x20 | 0x01;
  q.th = uint16_t(th);
  std::vector<Answer> a = Ask(kA, Query({q}));
  ASSERT_GE(a.size(), 2u);
  std::set<CDref> seen;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].code(), saQueryFields);
    EXPECT_LT(a[i].body.size() - 8, 64000u);
    EXPECT_EQ(U32(a[i].body, 2), i + 1 == a.size() ? 0x80000000u : 0u);
    for (const Item& it : Items(a[i])) {
      EXPECT_EQ(it.th, th);
      EXPECT_TRUE(seen.insert(CDref(it.dref)).second);
    }
  }
  EXPECT_EQ(seen, members);
  a = Ask(kA, Query({q}, 0));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), errNoMem);
}

// A whole-record item on a record another client holds write-locked ends the query with 78 (the
// record in the error answer) and leaves every lock as it was, also the read lock the query took
// on the first record.
TEST_F(FieldQueryTest, LockGuardUndoesTheQuerysLocks) {
  TDref r1 = Book("egy"), r2 = Book("ketto");
  LockAs(kB, r2, WRITE_LOCK);
  LockAs(kA, r1, READ_LOCK | LOCK_PERMANENT);
  std::string before = LockTable();
  Q a1;
  a1.dref = r1;
  a1.flags = 0x80;
  a1.lock = WRITE_LOCK;
  Q a2 = a1;
  a2.dref = r2;
  std::vector<Answer> a = Ask(kA, Query({a1, a2}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), REC_WRITE_LOCKED);
  EXPECT_EQ(U16(a[0].body, 2), srQueryFields);
  EXPECT_EQ(memcmp(a[0].body.data() + 6, &r2, 6), 0);
  EXPECT_EQ(LockTable(), before);
  EXPECT_FALSE(Locks.IsInTransaction());
  EXPECT_FALSE(LocksSaved);
  // The same query once the other client let go: both write locks are the requester's.
  PPacket b = Pck(kB, std::vector<uint8_t>(16, 0), 1);
  UnlockSender(b, 1);
  _FreePacket(b);
  a = Ask(kA, Query({a1, a2}));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0].code(), saQueryFields) << a[0].err();
  EXPECT_EQ(Items(a[0]).size(), 2u);
  PPacket p = Pck(kA, std::vector<uint8_t>(16, 0), 1);
  EXPECT_EQ(GetLock(p, &r1) & ~LOCK_PERMANENT, WRITE_LOCK);
  EXPECT_EQ(GetLock(p, &r2), WRITE_LOCK);
  _FreePacket(p);
}

// Refused requests: one error answer each, with the record reference of the Part (a null
// reference of data file 255 before any record), and the lock table as it was.
TEST_F(FieldQueryTest, RefusedRequests) {
  TDref d = Book("ok");
  LockAs(kB, d, READ_LOCK);
  std::string before = LockTable();
  Q good;
  good.dref = d;
  good.path = {{48, FP_REP_NONE}};
  good.flags = 0x01 | 0x80;
  good.lock = WRITE_LOCK;
  auto with = [&](std::function<void(Q*)> f) {
    Q q = good;
    f(&q);
    return q;
  };
  std::vector<uint8_t> cut = Query({good});
  cut.resize(8 + 61);
  std::vector<uint8_t> pastData = Query({with([](Q* q) { q->data = {1, 2, 3}; })});
  pastData.resize(pastData.size() - 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    int err;
  } cases[] = {
      {"one item in a 16-byte body", {0x22, 0x01, 0, 0, 0, 0x40, 1, 0}, errInvSerReq},
      {"query flags other than 0x40000000", Query({good}, 0x40000001), errInvSerReq},
      {"item count past the body", Query({good}, 0x40000000, 2), errInvSerReq},
      {"item head cut", cut, errInvSerReq},
      {"item data past the body", pastData, errInvSerReq},
      {"path depth 6", Query({with([](Q* q) { q->depthOverride = 6; })}), errInvSerReq},
      {"path depth 0xFFFF", Query({with([](Q* q) { q->depthOverride = 0xFFFF - 1; })}), errInvSerReq},
      {"referenced path depth 6", Query({with([](Q* q) { q->refDepth = 6; })}), errInvSerReq},
      {"item flag 0x100", Query({with([](Q* q) { q->flags |= 0x100; })}), errInvalidOperation},
      {"item flag 0x20000", Query({with([](Q* q) { q->flags |= 0x20000; })}), errInvalidOperation},
      {"no record named", Query({with([](Q* q) { q->dref = DfKey(DOK); })}), errFldEmpty},
      {"no items", Query({}), errFldEmpty},
      {"reference item on a text field",
       Query({with([](Q* q) { q->flags = 0x08; })}), errFldType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Answer> a = Ask(kA, c.body);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].err(), c.err);
    EXPECT_EQ(U16(a[0].body, 2), srQueryFields);
    if (c.err != errFldType) {
      EXPECT_EQ(a[0].body[9], 255) << "data file 255 before any record";
    }
    EXPECT_EQ(LockTable(), before);
  }
}

// A record of the list that cannot be read gives error items for the items that apply to it
// (bit 0x8000, the read error, no data); the records after it are still answered.
TEST_F(FieldQueryTest, UnreadableRecordGivesErrorItems) {
  TDref gone = Book("torolt"), ok = Book("marad");
  LockAs(kAdmin, gone, WRITE_LOCK);
  std::vector<uint8_t> del(10, 0);
  del[0] = 0x04, del[1] = 0x02;
  memcpy(&del[2], &gone, 6);
  std::vector<Answer> da = Dat(kAdmin, del);
  ASSERT_EQ(da.size(), 1u);
  ASSERT_EQ(da[0].code(), saOk) << da[0].err();
  Q q1;
  q1.dref = gone;
  q1.path = {{48, FP_REP_NONE}};
  q1.flags = 0x01 | 0x02;
  q1.forma = 3;
  Q q2 = q1;
  q2.dref = ok;
  std::vector<Answer> a = Ask(kA, Query({q1, q2}));
  ASSERT_EQ(a.size(), 1u);
  std::vector<Item> it = Items(a[0]);
  ASSERT_EQ(it.size(), 3u);
  EXPECT_EQ(it[0].flags, 0x8003u);
  EXPECT_NE(it[0].error, 0);
  EXPECT_TRUE(it[0].data.empty());
  EXPECT_EQ(it[0].forma, 3);
  EXPECT_EQ(it[1].flags, 0x01u);
  EXPECT_EQ(Texts(it[1]), std::vector<std::string>{Own("marad")});
  EXPECT_EQ(it[2].flags, 0x02u);
}

// Another node's hit set ends the query with 152, and so does a number that is no hit set.
TEST_F(FieldQueryTest, AnotherNodesHitSetIsRefused) {
  TDref d = Book("titkos");
  int th = NewThSet(0, 0, kB);
  ASSERT_GE(th, SPECNDX_ID);
  ASSERT_EQ(ThAddDel(th, &d, nullptr, 1), 1);
  Q q;
  q.dref = DfKey(DOK);
  q.path = {{48, FP_REP_NONE}};
  q.flags = 0x40 | 0x20 | 0x01;
  for (uint16_t n : {uint16_t(th), uint16_t(th | 0x8000), uint16_t(48), uint16_t(600), uint16_t(0x7FFF)}) {
    SCOPED_TRACE(n);
    q.th = n;
    std::vector<Answer> a = Ask(kA, Query({q}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].err(), errThCheck);
  }
  q.th = uint16_t(th);
  std::vector<Answer> a = Ask(kB, Query({q}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Items(a[0]).size(), 1u);
}

// Reference fields name the records to query (0x08, and 0x10000 after the others); items with
// 0x10 apply by record type, with 0x20 by data file; the source is the field's path with the
// reference's position.
TEST_F(FieldQueryTest, ReferencedRecords) {
  TDref b1 = Book("B1"), b2 = Book("B2");
  TDref parent = Write(DOK, [&](PMemRec m) {
    ModCstr(m, 48, Own("Fo").c_str());
    ModDrefR(m, 115, 0, &b1);
    ModDrefR(m, 115, 1, &b2);
  });
  Q src;
  src.dref = parent;
  src.path = {{115, FP_REP_NONE}};
  src.flags = 0x08;
  Q byRt;
  byRt.dref = DfKey(0);
  byRt.path = {{48, FP_REP_NONE}};
  byRt.flags = 0x10 | 0x01;
  byRt.refrt = minta::RT_DOKUMENTUM;
  Q byDf = byRt;
  byDf.dref = DfKey(DOK);
  byDf.flags = 0x20 | 0x02;
  Q late = src;
  late.flags = 0x10000;
  std::vector<Answer> a = Ask(kA, Query({src, byRt, byDf, late}));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(a[0].code(), saQueryFields) << a[0].err();
  std::vector<Item> it = Items(a[0]);
  ASSERT_EQ(it.size(), 8u);  // two records, twice each, two items per record
  EXPECT_TRUE(DREFEQ(&it[0].dref, &b1));
  EXPECT_EQ(Texts(it[0]), std::vector<std::string>{Own("B1")});
  EXPECT_TRUE(DREFEQ(&it[0].refdref, &parent));
  EXPECT_EQ(it[0].refrt, minta::RT_DOKUMENTUM);
  EXPECT_EQ(it[1].flags, 0x02u);
  EXPECT_TRUE(DREFEQ(&it[2].dref, &b2));
  EXPECT_EQ(Texts(it[2]), std::vector<std::string>{Own("B2")});
}

// The password hash of a user record reaches no answer byte from any direction: text and raw
// items on the secret field are error items 71, the whole record comes without the field, the
// display string and every item through a reference to the user record are clean; the same for
// an administrator.
TEST_F(FieldQueryTest, SecretFieldNeverAnswered) {
  std::string hash;
  ASSERT_EQ(MakePasswordHash("titok-jelszo", &hash), 0);
  TDref u = Write(DOLG, [&](PMemRec m) {
    ModCstr(m, 16, Own("Anna").c_str());
    ModCstr(m, 26, Own("anna").c_str());
    ModCstr(m, 27, hash.c_str());
  });
  std::string stored = Stored(u);
  ASSERT_NE(stored.find(hash), std::string::npos) << "the hash is in the stored body";
  TDref set = Write(HALM, [&](PMemRec m) {
    ModCstr(m, 45, Own("halmaz").c_str());
    ModDref(m, 48, &u);
  });
  std::vector<Q> qs;
  for (uint32_t f : {0x01u, 0x02u}) {
    Q q;
    q.dref = u;
    q.path = {{27, FP_REP_NONE}};
    q.flags = f;
    qs.push_back(q);
  }
  Q whole;
  whole.dref = u;
  whole.flags = 0x80;
  whole.lock = READ_LOCK;
  qs.push_back(whole);
  for (uint16_t forma : {8, 18, 0x8000, 0x1FE}) {
    Q s;
    s.dref = u;
    s.flags = 0x04;
    s.forma = forma;
    qs.push_back(s);
  }
  Q viaRef;
  viaRef.dref = set;
  viaRef.path = {{48, FP_REP_NONE}};
  viaRef.flags = 0x08;
  qs.push_back(viaRef);
  Q refItem;
  refItem.dref = DfKey(0);
  refItem.path = {{27, FP_REP_NONE}};
  refItem.flags = 0x10 | 0x01 | 0x02 | 0x80;
  refItem.refrt = minta::RT_DOLGOZO;
  qs.push_back(refItem);
  Q refShow;
  refShow.dref = set;
  refShow.path = {{48, FP_REP_NONE}};
  refShow.flags = 0x04;
  refShow.forma = 8;
  qs.push_back(refShow);
  for (uint16_t node : {kA, kAdmin}) {
    SCOPED_TRACE(node);
    std::vector<Answer> a = Ask(node, Query(qs));
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].code(), saQueryFields) << a[0].err();
    std::string bytes(a[0].body.begin(), a[0].body.end());
    EXPECT_EQ(bytes.find(hash), std::string::npos);
    EXPECT_EQ(bytes.find(hash.substr(hash.size() - 12)), std::string::npos);
    int refused = 0, whole_items = 0, shown = 0;
    for (const Item& it : Items(a[0])) {
      if (it.flags & 0x8000) {
        EXPECT_EQ(it.error, BAD_ACCESS_CODE);
        EXPECT_TRUE(it.data.empty());
        ++refused;
      }
      if (it.flags == 0x80) {
        ++whole_items;
        ASSERT_GE(it.data.size(), 32u);
        EXPECT_EQ(U16(it.data, 6), it.data.size() - 32) << "CurrSize of the shortened body";
        EXPECT_EQ(U16(it.data, 0), it.data.size());
        EXPECT_LT(it.data.size() - 32, stored.size());
        std::string body(it.data.begin() + 32, it.data.end());
        EXPECT_NE(body.find(Own("Anna")), std::string::npos);
      }
      if (it.flags == 0x04) ++shown;
    }
    EXPECT_EQ(refused, 4);  // text and raw, directly and through the reference
    EXPECT_EQ(whole_items, 1);
    EXPECT_EQ(shown, 5);
    Take();
  }
  EXPECT_EQ(Stored(u), stored) << "the stored record keeps its hash";
}

// Random bodies: one answer or none per request, the lock table unchanged after every refused
// query. FIELD_QUERY_FUZZ=N runs N bodies (default 300).
TEST_F(FieldQueryTest, FuzzBodies) {
  TDref d = Book("fuzz", {"a", "b"});
  int th = NewThSet(0, 0, kA);
  ASSERT_EQ(ThAddDel(th, &d, nullptr, 1), 1);
  LockAs(kB, d, WRITE_LOCK);
  std::string before = LockTable();
  const char* env = getenv("FIELD_QUERY_FUZZ");
  int n = env ? atoi(env) : 300;
  std::mt19937 rng(4711);
  Q base;
  base.dref = d;
  base.path = {{49, FP_REP_NONE}};
  base.flags = 0x01;
  Q hs = base;
  hs.dref = DfKey(DOK);
  hs.flags = 0x40 | 0x20 | 0x04 | 0x80;
  hs.th = uint16_t(th);
  std::vector<uint8_t> seed = Query({base, hs});
  InstallFieldQuery();
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> b = seed;
    int flips = 1 + int(rng() % 6);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 4 == 0) b.resize(rng() % b.size() + 1);
    if (b.size() >= 2) b[0] = 0x22, b[1] = 0x01;
    X_ServPackSys(Pck(kA, b, 0x77));  // through the system service's routing
    std::vector<Answer> a = Take();
    ASSERT_LE(a.size(), 2u);
    for (const Answer& x : a) {
      ASSERT_TRUE(x.code() == saQueryFields || x.code() == saError);
      if (x.code() == saQueryFields) Items(x);
    }
    if (!a.empty() && a.back().code() == saError) {
      ASSERT_EQ(LockTable(), before) << i;
    }
    PPacket p = Pck(kA, std::vector<uint8_t>(16, 0), 1);
    UnlockSender(p, 1);
    _FreePacket(p);
  }
  ResetSystemServiceForTests();
}

}  // namespace
