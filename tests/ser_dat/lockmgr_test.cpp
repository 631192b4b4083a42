// The record lock manager through its C interface, with request packets made here, a clock the
// test sets and the notifications taken from the send queue with their bytes.
#include "../ser_comm/queue_fixture.h"

#include "labrec.h"
#include "lockmgr.h"
#include "recidx.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

uint32_t g_ms = 0;

// User addresses: node in the low word, sender in the high word.
const uint32_t A = 0x00000001, A2 = 0x00050001, B = 0x00000002, B2 = 0x00070002, C = 0x00000003;

TDref R(uint32_t recno, uint8_t df = 44, uint16_t uniq = 9) {
  TDref d = {};
  d.RecId.RecNo = recno;
  d.RecId.Dfile = df;
  d.UniqNum = uniq;
  return d;
}

class LockManagerTest : public QueueTest {
 protected:
  struct Msg {
    uint16_t client, sender, pckid;
    std::vector<uint8_t> body;
    uint16_t U16(size_t at) const { return uint16_t(body[at] | body[at + 1] << 8); }
  };

  void SetUp() override {
    QueueTest::SetUp();
    ResetLockManagerForTests();
    g_ms = 1000;
    LockClockHook = [] { return g_ms; };
  }
  void TearDown() override {
    Taken();
    for (PPacket p : reqs_) _FreePacket(p);
    ResetLockManagerForTests();
    QueueTest::TearDown();
  }

  // A request packet from user with the given code and packet id.
  PPacket Req(uint32_t user, uint16_t code = 0x0202, uint16_t pckid = 0x111) {
    PPacket p = _AllocPacket(20);
    p->Code = code;
    PNHEADER h = GetPacketMem(p);
    h->client = uint16_t(user);
    h->sender = uint16_t(user >> 16);
    h->packetid = pckid;
    reqs_.push_back(p);
    return p;
  }
  int Lock(uint32_t user, const TDref& d, TLockType l, uint16_t pckid = 0x111) {
    return LockRecord(Req(user, 0x0202, pckid), &d, l);
  }
  // The notifications queued since the last call.
  std::vector<Msg> Taken() {
    std::vector<Msg> out;
    while (PNHEADER h = C_NextSendPacket(AllFree)) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(h + 1);
      out.push_back({h->client, h->sender, h->packetid, std::vector<uint8_t>(b, b + h->length)});
      C_AttachSendPacket(h, 0);
    }
    return out;
  }
  std::vector<PPacket> reqs_;
};

// The edge cases of locking, in order, as one table over a shared table of locks.
TEST_F(LockManagerTest, LockRequestsTable) {
  TDref rec = R(10), other = R(11), dfkey = R(NULL_RECNO, 44, 0), rec0 = R(0, 0, 0);
  struct Row {
    const char* what;
    uint32_t user;
    TDref dref;
    TLockType lock;
    int result;
  } rows[] = {
      {"read by B", B, rec, READ_LOCK, 0},
      {"read by C", C, rec, READ_LOCK, 0},
      {"write by A while two read", A, rec, WRITE_LOCK, 0},
      {"a second write lock, other client", C, rec, WRITE_LOCK, REC_WRITE_LOCKED},
      {"a second write lock, a reader", B, rec, WRITE_LOCK, REC_WRITE_LOCKED},
      {"a second write lock, same client", A2, rec, WRITE_LOCK, REC_WRITE_LOCKED},
      {"the same write lock again", A, rec, WRITE_LOCK, 0},
      {"unlock of a record nobody locks", A, other, NO_LOCK, 0},
      {"write lock on a data-file key", A, dfkey, WRITE_LOCK, INV_LOCK_REQ},
      {"read lock on a data-file key", C, dfkey, READ_LOCK, 0},
      {"write lock on record 0 of data file 0", A, rec0, WRITE_LOCK, INV_LOCK_REQ},
      {"TEMP_LOCK asked for", A, other, TEMP_LOCK, INV_LOCK_REQ},
      {"value 3", A, other, TLockType(3), INV_LOCK_REQ},
      {"value 1024 alone", A, other, LOCK_PERMANENT, INV_LOCK_REQ},
      {"permanent read", B, other, READ_LOCK_PERM, 0},
      {"no lock asked", C, other, NO_LOCK_REQ, 0},
      {"A gives its write lock back", A, rec, NO_LOCK, 0},
      {"now C may write", C, rec, WRITE_LOCK, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Lock(r.user, r.dref, r.lock), r.result);
  }
  EXPECT_EQ(LockRecord(Req(A), nullptr, READ_LOCK), INV_LOCK_REQ);
  TDref o = other;
  EXPECT_EQ(GetLock(Req(B), &o), READ_LOCK_PERM);
  EXPECT_EQ(GetLock(Req(C), &o), NO_LOCK);
  EXPECT_EQ(LockManagerCount(), 4);  // rec: B, C (write); dfkey: C; other: B
  EXPECT_EQ(Locks.Locks.count(CDref(R(11))), 1u);
  // An unlock of a record nobody locks creates no entry.
  EXPECT_EQ(Lock(C, R(99), NO_LOCK), 0);
  EXPECT_EQ(Locks.Locks.count(CDref(R(99))), 0u);
}

// May a session change the record: the write-right check.
TEST_F(LockManagerTest, WriteRightCheck) {
  TDref rec = R(20), free_ = R(21);
  ASSERT_EQ(Lock(A, rec, WRITE_LOCK), 0);
  struct Row {
    uint32_t user;
    TDref dref;
    TLockType type;
    int backRef;
    int result;
  } rows[] = {
      {A, rec, WRITE_LOCK, 0, 0},
      {A2, rec, WRITE_LOCK, 0, WRITE_LOCK_NEED},
      {A2, rec, WRITE_LOCK, 1, 0},  // a back reference of the holder's own client
      {B, rec, WRITE_LOCK, 1, WRITE_LOCK_NEED},
      {B, rec, READ_LOCK, 0, REC_WRITE_LOCKED},
      {A, rec, READ_LOCK, 0, 0},
      {B, free_, READ_LOCK, 0, 0},
      {B, free_, WRITE_LOCK, 0, WRITE_LOCK_NEED},
      {B, rec, NO_LOCK, 0, 0},
      {B, rec, TLockType(5), 0, INV_LOCK_REQ},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.user << " " << r.type << " " << r.backRef);
    EXPECT_EQ(CheckRecWriteRight(Req(r.user), &r.dref, r.type, r.backRef), r.result);
  }
  EXPECT_EQ(LockHasAnyWriteLockRegistered(&rec), 1);
  EXPECT_EQ(LockHasAnyWriteLockRegistered(&free_), 0);
}

// A change told to a reader makes its read lock temporary: another client cannot take the write
// lock for 60000 ms unless the reader reads again; a session of the reader's own client can.
// Also across the wrap of the millisecond clock.
TEST_F(LockManagerTest, TemporaryLocksExpireAfterSixtySeconds) {
  for (uint32_t start : {1000u, 0xFFFFFFFFu - 30000u}) {
    SCOPED_TRACE(start);
    ResetLockManagerForTests();
    LockClockHook = [] { return g_ms; };
    g_ms = start;
    TDref rec = R(30);
    ASSERT_EQ(Lock(B, rec, READ_LOCK, 0x0B0B), 0);
    EXPECT_EQ(SendChangeMsg(Req(A, 0x0203, 0x0A0A), &rec, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0), 0);
    std::vector<Msg> m = Taken();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].client, 2);
    EXPECT_EQ(m[0].pckid, 0x0B0B);
    ASSERT_GE(m[0].body.size(), 12u);  // a packet has at least the minimum length
    EXPECT_EQ(m[0].U16(0), 0x8201);
    EXPECT_EQ(m[0].U16(2), 0x0202);  // the request that set the lock
    EXPECT_EQ(m[0].U16(4), RECORD_CHANGED);
    EXPECT_EQ(GetLock(Req(B), &rec), TEMP_LOCK);
    g_ms = start + 59999;
    EXPECT_EQ(Lock(C, rec, WRITE_LOCK), REC_WRITE_LOCKED);
    EXPECT_EQ(Lock(B2, rec, WRITE_LOCK), 0) << "the reader's own client";
    EXPECT_EQ(Lock(B2, rec, NO_LOCK), 0);
    g_ms = start + 60000;
    EXPECT_EQ(Lock(C, rec, WRITE_LOCK), 0);
    EXPECT_EQ(Lock(C, rec, NO_LOCK), 0);
    // A second notification does not go to a temporary lock; reading again removes it.
    ASSERT_EQ(Lock(B, rec, READ_LOCK), 0);
    SendChangeMsg(Req(A, 0x0203), &rec, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
    SendChangeMsg(Req(A, 0x0203), &rec, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
    EXPECT_EQ(Taken().size(), 1u);
    TDbRec dr = {};
    dr.Dref = rec;
    LockRecordRead(B, &dr);
    EXPECT_EQ(GetLock(Req(B), &rec), NO_LOCK);
    EXPECT_EQ(Lock(C, rec, WRITE_LOCK), 0);
  }
}

// The 160 message to the write-lock holder, byte for byte; the version is raised once per
// request.
TEST_F(LockManagerTest, ReferenceChangeMessageBytes) {
  TDref book = R(40, 48, 3);
  ASSERT_EQ(Lock(A, book, WRITE_LOCK, 0x0777), 0);
  ASSERT_EQ(Lock(B, book, READ_LOCK), 0);
  REF_FLD_CHG ch[2] = {};
  ch[0].Fld = 90;
  ch[0].Dref = R(0x010203, 45, 0x0506);
  ch[0].Reason = 1;
  ch[1].Fld = 91;
  ch[1].Dref = R(7, 45, 8);
  ch[1].Reason = 9;  // anything else than 1 is a removal
  ResetChangeMsg();
  EXPECT_EQ(SendChangeMsg(Req(C, 0x0201), &book, RECORD_REF_CHANGED, NO_LOCK_REQ, 2, ch, 1), 0);
  EXPECT_EQ(LockGetRecordVersion(&book), 1u);
  IncrementChangeMsg(&book, RECORD_REF_CHANGED);  // the same request: no second raise
  EXPECT_EQ(LockGetRecordVersion(&book), 1u);
  std::vector<Msg> m = Taken();
  ASSERT_EQ(m.size(), 1u) << "only the write-lock holder";
  EXPECT_EQ(m[0].client, 1);
  EXPECT_EQ(m[0].pckid, 0x0777);
  const std::vector<uint8_t> want = {
      0x01, 0x82, 0x02, 0x02, 0xA0, 0x00,              // saLockMsg, ReqComm, 160
      0x28, 0x00, 0x00, 0x30, 0x03, 0x00,              // the book
      0x03, 0x00,                                      // count 3
      0x5A, 0x00, 0x03, 0x02, 0x01, 0x2D, 0x06, 0x05, 0x01, 0x00,  // field 90 added
      0x5B, 0x00, 0x07, 0x00, 0x00, 0x2D, 0x08, 0x00, 0x02, 0x00,  // field 91 removed
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00,  // version 1
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(m[0].body, want);
  EXPECT_EQ(GetLock(Req(A), &book), WRITE_LOCK) << "the holder keeps its lock";
  EXPECT_EQ(GetLock(Req(B), &book), READ_LOCK) << "a reader is not told of a 160";
}

// Inside a transaction the version a 160 raises waits for the transaction's end: raised (once)
// when it ends without error, so the held-back notice carries it; untouched after an error.
TEST_F(LockManagerTest, ReferenceChangeVersionInATransaction) {
  TDref book = R(41, 48, 3);
  ASSERT_EQ(Lock(A, book, WRITE_LOCK, 0x0777), 0);
  for (int err : {5, 0}) {
    SCOPED_TRACE(err);
    uint32_t before = LockGetRecordVersion(&book);
    ResetChangeMsg();
    LockStartTransaction();
    SendChangeMsg(Req(C, 0x020C), &book, RECORD_REF_CHANGED, NO_LOCK_REQ, 0, nullptr, 1);
    IncrementChangeMsg(&book, RECORD_REF_CHANGED);
    EXPECT_EQ(LockGetRecordVersion(&book), before) << "raised before the end";
    LockFinishTransaction(err, nullptr);
    std::vector<Msg> m = Taken();
    if (err) {
      EXPECT_EQ(LockGetRecordVersion(&book), before);
      EXPECT_TRUE(m.empty());
      continue;
    }
    EXPECT_EQ(LockGetRecordVersion(&book), before + 1);
    ASSERT_EQ(m.size(), 1u);
    ASSERT_GE(m[0].body.size(), 24u);
    EXPECT_EQ(m[0].U16(14), 0xFFFF);
    EXPECT_EQ(m[0].U16(20), before + 1);
  }
}

// A read lock on a data file's key watches every record of the data file; permanent read locks
// survive notifications.
TEST_F(LockManagerTest, DataFileWatchersAndPermanentLocks) {
  TDref dfkey = R(NULL_RECNO, 44, 0), r1 = R(51), r2 = R(52), elsewhere = R(53, 45);
  ASSERT_EQ(Lock(C, dfkey, READ_LOCK_PERM, 0x0C0C), 0);
  ASSERT_EQ(Lock(B, r1, READ_LOCK_PERM, 0x0B0B), 0);
  SendChangeMsg(Req(A, 0x0203), &r1, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
  SendChangeMsg(Req(A, 0x0204), &r2, RECORD_DELETED, NO_LOCK_REQ, 0, nullptr, 0);
  SendChangeMsg(Req(A, 0x0203), &elsewhere, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
  std::vector<Msg> m = Taken();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].client, 2);  // the record's own reader first
  EXPECT_EQ(m[1].client, 3);
  EXPECT_EQ(m[1].pckid, 0x0C0C);
  EXPECT_EQ(m[2].client, 3);
  EXPECT_EQ(m[2].U16(4), RECORD_DELETED);
  EXPECT_EQ(GetLock(Req(C), &dfkey), READ_LOCK_PERM);
  EXPECT_EQ(GetLock(Req(B), &r1), READ_LOCK_PERM);
}

// Removing a node's or a sender's locks; permanent read locks stay unless all are asked.
TEST_F(LockManagerTest, UnlockUserAndSender) {
  TDref r1 = R(61), r2 = R(62), r3 = R(63);
  ASSERT_EQ(Lock(A, r1, WRITE_LOCK), 0);
  ASSERT_EQ(Lock(A2, r2, READ_LOCK_PERM), 0);
  ASSERT_EQ(Lock(A2, r3, READ_LOCK), 0);
  ASSERT_EQ(Lock(B, r3, READ_LOCK), 0);
  UnlockSender(Req(A2), 0);
  EXPECT_EQ(GetLock(Req(A2), &r3), NO_LOCK);
  EXPECT_EQ(GetLock(Req(A2), &r2), READ_LOCK_PERM);
  EXPECT_EQ(GetLock(Req(A), &r1), WRITE_LOCK);
  UnlockUser(1, 0);
  EXPECT_EQ(GetLock(Req(A), &r1), NO_LOCK);
  EXPECT_EQ(GetLock(Req(A2), &r2), READ_LOCK_PERM);
  EXPECT_EQ(GetLock(Req(B), &r3), READ_LOCK);
  UnlockUser(1, 1);
  EXPECT_EQ(LockManagerCount(), 1);
  EXPECT_EQ(Locks.Locks.count(CDref(r1)), 0u);
}

// Save, change, restore: the restored table dumps as the saved one; the copy is independent and
// its entries belong to it; without a save the restore answers 201; a restore without error keeps
// the live table.
TEST_F(LockManagerTest, SaveChangeRestore) {
  EXPECT_EQ(LockRestoreSavedLocks(1), errNoMem);
  TDref r1 = R(71), r2 = R(72), dfkey = R(NULL_RECNO, 44, 0);
  ASSERT_EQ(Lock(A, r1, WRITE_LOCK, 0x21), 0);
  ASSERT_EQ(Lock(B, r1, READ_LOCK, 0x22), 0);
  ASSERT_EQ(Lock(C, dfkey, READ_LOCK_PERM, 0x23), 0);
  SendChangeMsg(Req(C, 0x0201), &r1, RECORD_REF_CHANGED, NO_LOCK_REQ, 0, nullptr, 1);
  Taken();
  std::string before = Locks.Dump(true);
  ASSERT_NE(before.find("ver:1"), std::string::npos) << before;
  ASSERT_EQ(LockSaveAllLocks(), 0);
  for (auto& e : SavedLocks.Locks) EXPECT_EQ(e.second->Parent, &SavedLocks);
  ASSERT_EQ(Lock(A, r1, NO_LOCK), 0);
  ASSERT_EQ(Lock(A, r2, WRITE_LOCK), 0);
  UnlockUser(3, 1);
  EXPECT_EQ(SavedLocks.Dump(true), before) << "the copy does not follow the live table";
  EXPECT_EQ(LockRestoreSavedLocks(5), 0);
  EXPECT_EQ(Locks.Dump(true), before);
  for (auto& e : Locks.Locks) EXPECT_EQ(e.second->Parent, &Locks);
  EXPECT_EQ(LocksSaved, false);
  EXPECT_TRUE(SavedLocks.Locks.empty());
  // A restore without error keeps the live table.
  ASSERT_EQ(LockSaveAllLocks(), 0);
  ASSERT_EQ(Lock(A, r2, WRITE_LOCK), 0);
  std::string live = Locks.Dump(true);
  EXPECT_EQ(LockRestoreSavedLocks(0), 0);
  EXPECT_EQ(Locks.Dump(true), live);
}

// The dump's lines.
TEST_F(LockManagerTest, DumpLines) {
  EXPECT_EQ(Locks.Dump(true), "");
  TDref r1 = R(0x81), dfkey = R(NULL_RECNO, 44, 0);
  ASSERT_EQ(Lock(A2, r1, WRITE_LOCK, 0x1234), 0);
  ASSERT_EQ(Lock(C, dfkey, READ_LOCK_PERM, 0x42), 0);
  std::string all = Locks.Dump(true), part = Locks.Dump(false);
  EXPECT_NE(all.find("[df:44 "), std::string::npos) << all;
  EXPECT_EQ(part.find("[df:"), std::string::npos) << part;
  EXPECT_NE(part.find("#1 ver:0]\n  0001.0005:1234:"), std::string::npos) << part;
  EXPECT_NE(part.find(":WRITE_LOCK:0\n"), std::string::npos) << part;
  EXPECT_NE(all.find(":READ_LOCK_PERM:0\n"), std::string::npos) << all;
}

// Changes inside a transaction: nothing goes out until it ends; an error sends nothing; on
// success the participants are not told of the involved records, and each addressee gets the
// last notification per record.
TEST_F(LockManagerTest, TransactionNotifications) {
  TDref r1 = R(91), r2 = R(92), dfkey = R(NULL_RECNO, 44, 0);
  for (int err : {5, 0}) {
    SCOPED_TRACE(err);
    ResetLockManagerForTests();
    LockClockHook = [] { return g_ms; };
    ASSERT_EQ(Lock(B, r1, READ_LOCK_PERM, 0x0B01), 0);
    ASSERT_EQ(Lock(A2, r1, READ_LOCK, 0x0A01), 0);  // a participant's other session
    ASSERT_EQ(Lock(C, r2, WRITE_LOCK, 0x0C02), 0);
    ASSERT_EQ(Lock(C, dfkey, READ_LOCK_PERM, 0x0C03), 0);
    LockStartTransaction();
    PPacket item = Req(A, 0x020C, 0x0AAA);
    SendChangeMsg(item, &r1, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
    SendChangeMsg(item, &r1, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
    SendChangeMsg(item, &r2, RECORD_REF_CHANGED, NO_LOCK_REQ, 0, nullptr, 1);
    EXPECT_EQ(Taken().size(), 0u) << "held back";
    TInvolved inv;
    inv.Drefs = {r1};
    inv.Users = {A, A2};
    LockFinishTransaction(err, &inv);
    std::vector<Msg> m = Taken();
    if (err) {
      EXPECT_TRUE(m.empty());
      EXPECT_EQ(GetLock(Req(A2), &r1), READ_LOCK) << "nothing changed by a failed transaction";
      continue;
    }
    // B: one 79 about r1 (its permanent lock heard it twice); C: the 160 about r2 and one
    // data-file notification per record; A2 is a participant and r1 is involved: nothing.
    std::vector<std::pair<uint16_t, uint16_t>> got;
    for (auto& x : m) got.push_back({x.client, x.U16(4)});
    std::vector<std::pair<uint16_t, uint16_t>> want = {
        {2, RECORD_CHANGED}, {3, RECORD_CHANGED}, {3, RECORD_REF_CHANGED}};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_FALSE(Locks.IsInTransaction());
    EXPECT_TRUE(Locks.ChangeList.empty());
  }
}

}  // namespace

#include "srvloop.h"
#include "srvtranz.h"

namespace {

// The storage engine's reference hooks answer for the request being served: a back reference
// into a record another client edits is refused with 78, the requester's own client does not
// block; the change notifications follow the requester's client flags.
TEST_F(LockManagerTest, ReferenceHooksOfTheRequestBeingServed) {
  ResetMainLoopForTests();
  TDref book = R(101, 48, 1);
  ASSERT_EQ(Lock(B, book, WRITE_LOCK, 0x0B0B), 0);
  ASSERT_EQ(Lock(C, book, READ_LOCK, 0x0C0C), 0);
  struct Row {
    uint32_t requester;
    int answer;
  } rows[] = {{A, REC_WRITE_LOCKED}, {B2, 0}, {B, 0}};
  for (const Row& r : rows) {
    req_pck = Req(r.requester, 0x0201);
    EXPECT_EQ(RecordWriteLockedByOther(&book), r.answer) << std::hex << r.requester;
  }
  TDref loose = R(102);
  req_pck = Req(A, 0x0201);
  EXPECT_EQ(RecordWriteLockedByOther(&loose), 0);

  REF_FLD_CHG ch = {};
  ch.Fld = 90;
  ch.Dref = R(5, 45, 5);
  ch.Reason = 1;
  struct Flags {
    uint32_t flags;
    bool ref160;
    uint32_t version;  // after the change
  } cases[] = {{0, false, 0}, {4, false, 1}, {2, true, 1}, {6, true, 2}};
  for (const Flags& f : cases) {
    SCOPED_TRACE(f.flags);
    _UserInfoArr[1].ClientFeatureFlags = f.flags;
    ResetChangeMsg();
    uint32_t before = LockGetRecordVersion(&book);
    ASSERT_EQ(Lock(C, book, READ_LOCK, 0x0C0C), 0);
    req_pck = Req(A, 0x0201);
    _RecRefLockMsg(&book, 1, &ch);
    std::vector<Msg> m = Taken();
    bool got160 = false, got79 = false;
    for (auto& x : m) {
      if (x.U16(4) == RECORD_REF_CHANGED && x.client == 2) got160 = true;
      if (x.U16(4) == RECORD_CHANGED && x.client == 3) got79 = true;
    }
    EXPECT_EQ(got160, f.ref160);
    EXPECT_TRUE(got79);
    EXPECT_EQ(LockGetRecordVersion(&book) - before, f.version ? 1u : 0u);
  }
  req_pck = nullptr;
  _UserInfoArr[1].ClientFeatureFlags = 0;
}

}  // namespace
