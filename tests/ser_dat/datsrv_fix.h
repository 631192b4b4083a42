// The packet harness of the data-service tests: a scratch database opened for the server, requests
// built here, answers taken from the send queue with their bytes; transaction packets and their items.
#pragma once

#include "../dbase/dbfix.h"
#include "errans.h"
#include "keylist.h"
#include "labrec.h"
#include "dispstr.h"
#include "qvdate.h"
#include "lockmgr.h"
#include "packet.h"
#include "pckqueue.h"
#include "pwhash.h"
#include "recidx.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "srvdat.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvstat.h"
#include "srvtranz.h"
#include "srvuser.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace datsrvfix {

using namespace dbfix;

const uint16_t kA = 1, kB = 2, kAdmin = 9;  // nodes
// Client flags by node number, read by DatClientFlagsHook. SetUp zeroes them, so a test sets its
// node's flags after that; nodes from 16 up have no slot and read as 0.
inline uint32_t g_flags[16];

inline int Quiet(int, int, int, const char*, ...) { return 0; }
inline int NoIdx() { return 0; }

// One packet taken off the send queue. Reads past the end of the body give zeros, so a missing
// field looks the same as a zero one; check body.size() where that matters.
struct Answer {
  uint16_t client = 0, pckid = 0;
  std::vector<uint8_t> body;
  uint16_t U16(size_t at) const { return body.size() >= at + 2 ? uint16_t(body[at] | body[at + 1] << 8) : 0; }
  uint16_t code() const { return U16(0); }
  int16_t err() const { return code() == saError ? int16_t(U16(4)) : 0; }
  TDref Ref(size_t at) const {
    TDref d = {};
    if (body.size() >= at + 6) memcpy(&d, body.data() + at, 6);
    return d;
  }
};

// Runs the service in the test's own process: Send hands a packet straight to X_ServPackDat and
// then empties the send queue, so a test sees a request's answers as soon as the call returns.
class DataServiceTest : public DbTest {
 protected:
  TDbaseHandle h;
  // Set only once DbaseOpen succeeded. TearDown runs even when an ASSERT ended SetUp early, and
  // must then not close a database that was never opened.
  bool open = false;

  void SetUp() override {
    DbTest::SetUp();
    Make();
    // The server modules keep their state in globals that outlive a test, so they are reset before
    // the database opens and before this fixture installs its own hooks.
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
    memset(g_flags, 0, sizeof g_flags);
    DatIsAdminHook = [](uint16_t n) { return n == kAdmin ? 1 : 0; };
    DatClientFlagsHook = [](uint16_t n) { return n < 16 ? g_flags[n] : 0u; };
  }
  void TearDown() override {
    // Drops answers the test left unread while the queues and packet memory still exist.
    Take();
    if (open) {
      // Closing runs in reverse of SetUp: the service, then the index sets, then the database. The
      // journal is checked last, as a closed one.
      X_CloseServDat();
      EXPECT_EQ(RecIdxSetsClose(), 0);
      EXPECT_EQ(DbaseClose(&h), 0);
      CheckJournal(db.journal, "--closed");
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

  // Sends a request body from node (sender 0) and returns every answer queued by it.
  std::vector<Answer> Send(uint16_t node, const std::vector<uint8_t>& body, uint16_t pckid = 0x55) {
    PPacket p = _AllocPacket(body.size());
    EXPECT_NE(p, nullptr);
    memcpy(p, body.data(), body.size());
    PNHEADER hd = GetPacketMem(p);
    hd->client = node;
    hd->sender = 0;
    hd->packetid = pckid;
    X_ServPackDat(p);
    return Take();
  }
  std::vector<Answer> Take() {
    std::vector<Answer> out;
    // The filter accepts every node, so notices to other clients are collected along with the
    // sender's answer. The body starts right behind the header and is copied out before the packet
    // is given back.
    while (PNHEADER a = C_NextSendPacket([](int) { return 1; })) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(a + 1);
      out.push_back({a->client, a->packetid, std::vector<uint8_t>(b, b + a->length)});
      C_AttachSendPacket(a, 0);
    }
    return out;
  }
  // For requests with a single answer. A notice to another node counts too, so a change that also
  // tells a reader needs Send instead.
  Answer One(uint16_t node, const std::vector<uint8_t>& body) {
    std::vector<Answer> a = Send(node, body);
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? Answer() : a[0];
  }

  // A record packet of data file df with the given text fields; ref null for a new record.
  static std::vector<uint8_t> Rec(uint16_t code, uint8_t df, std::vector<std::pair<unsigned, std::string>> f,
                                  const TDref* ref = nullptr, uint16_t lockReq = 0, uint32_t version = 0) {
    TMemRec m;
    EXPECT_TRUE(NewMemRec(&m, df));
    for (auto& x : f) ModCstr(&m, x.first, x.second.c_str());
    TDbRec hd = *m.DbRec;
    hd.Code = code;
    if (ref) {
      hd.Dref = *ref;
    } else {
      // A new record has no reference yet; only the data file number is filled in, after
      // MakeNullDref so that it is not overwritten.
      MakeNullDref(&hd.Dref);
      hd.Dref.RecId.Dfile = df;
    }
    hd.LockReq = lockReq;
    hd.Empty = version;
    // The packet is the first 30 bytes of the header followed by CurrSize bytes of record body: a
    // 12-byte body gives 42 bytes.
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&hd), reinterpret_cast<uint8_t*>(&hd) + 30);
    b.insert(b.end(), REC_ADDR(m.DbRec), REC_ADDR(m.DbRec) + m.DbRec->CurrSize);
    FreeMemRec(&m);
    return b;
  }
  // Code 0x0202, low byte first, with the reference at byte 4, the lock request at 10 and forma at
  // 12.
  static std::vector<uint8_t> Read(const TDref& d, uint16_t lock = NO_LOCK_REQ, uint16_t forma = 0) {
    std::vector<uint8_t> b(20, 0);
    b[0] = 0x02, b[1] = 0x02;
    memcpy(&b[4], &d, 6);
    memcpy(&b[10], &lock, 2);
    memcpy(&b[12], &forma, 2);
    return b;
  }
  // Here the reference sits at byte 2, not at 4 as in Read.
  static std::vector<uint8_t> Del(const TDref& d, uint16_t check = 0) {
    std::vector<uint8_t> b(10, 0);
    b[0] = 0x04, b[1] = 0x02;
    memcpy(&b[2], &d, 6);
    memcpy(&b[8], &check, 2);
    return b;
  }
  // A 4-byte head, then 8 bytes an entry: two entries make 20 bytes. The count is a single byte,
  // so a list holds at most 255 entries.
  static std::vector<uint8_t> LockList(std::vector<std::pair<TDref, uint16_t>> e) {
    std::vector<uint8_t> b = {0x0A, 0x02, uint8_t(e.size()), 0};
    for (auto& x : e) {
      const uint8_t* d = reinterpret_cast<const uint8_t*>(&x.first);
      b.insert(b.end(), d, d + 6);
      b.push_back(uint8_t(x.second));
      b.push_back(uint8_t(x.second >> 8));
    }
    return b;
  }
  // GetLock learns who is asking from a packet's header, so a throwaway packet carries the node,
  // with sender 0 as in Send.
  static TLockType LockOf(uint16_t node, const TDref& d) {
    PPacket p = _AllocPacket(16);
    GetPacketMem(p)->client = node;
    GetPacketMem(p)->sender = 0;
    TLockType l = GetLock(p, &d);
    _FreePacket(p);
    return l;
  }
  // The stored body of a record (empty when it cannot be read).
  static std::string Stored(const TDref& d) {
    TMemRec m;
    TDref r = d;
    if (ReadDbRec(&m, &r)) return std::string();
    std::string s(reinterpret_cast<const char*>(REC_ADDR(m.DbRec)), m.DbRec->CurrSize);
    FreeMemRec(&m);
    return s;
  }
  static std::string Field(const TDref& d, unsigned f) {
    TMemRec m;
    TDref r = d;
    if (ReadDbRec(&m, &r)) return "<none>";
    const char* v = static_cast<const char*>(GetFldAddr(&m, f));
    std::string s = v ? v : "<absent>";
    FreeMemRec(&m);
    return s;
  }
  TDref Write(uint16_t node, uint8_t df, std::vector<std::pair<unsigned, std::string>> f,
              uint16_t lockReq = 0) {
    Answer a = One(node, Rec(srWriteRec, df, f, nullptr, lockReq));
    // This does not stop the test: after a refusal the returned reference is just whatever bytes 6
    // to 11 hold, or zeros if the body is shorter.
    EXPECT_EQ(a.code(), saNewRec) << a.err();
    return a.Ref(6);
  }
};

class TransactionPacketTest : public DataServiceTest {
 protected:
  struct TItem {
    uint16_t pckid;
    std::vector<uint8_t> body;
  };
  // Packs several requests into one packet. A count of 0 or more replaces the real number of
  // items, for packets whose head disagrees with their contents; only its low byte is kept, so 300
  // is sent as 44.
  static std::vector<uint8_t> Tranz(const char* title, const std::vector<TItem>& items, int count = -1) {
    std::vector<uint8_t> b(34, 0);
    b[0] = 0x0C, b[1] = 0x02;
    b[2] = uint8_t(count < 0 ? items.size() : size_t(count));
    // The title takes at most bytes 3 to 32, which leaves byte 33 of the head zero as its
    // terminator.
    memcpy(&b[3], title, std::min<size_t>(strlen(title), 30));
    for (const TItem& it : items) {
      // Each item has a 6-byte head of size, packet id and sender 0, and the next follows without
      // padding: a 10-byte Del takes 16 bytes.
      uint16_t h[3] = {uint16_t(it.body.size()), it.pckid, 0};
      const uint8_t* hp = reinterpret_cast<const uint8_t*>(h);
      b.insert(b.end(), hp, hp + 6);
      b.insert(b.end(), it.body.begin(), it.body.end());
    }
    return b;
  }
  static TDref Sym(uint8_t df, uint16_t symbol) {
    TDref d;
    MakeNullDref(&d);
    d.RecId.Dfile = df;
    d.UniqNum = symbol;
    return d;
  }
  // A new-record packet of data file df named by a symbol, with text fields and reference fields.
  static std::vector<uint8_t> SymRec(uint8_t df, uint16_t symbol, std::vector<std::pair<unsigned, std::string>> f,
                                     std::vector<std::pair<unsigned, TDref>> refs = {}) {
    TMemRec m;
    EXPECT_TRUE(NewMemRec(&m, df));
    for (auto& x : f) ModCstr(&m, x.first, x.second.c_str());
    // A reference field may be given another item's Sym, linking records created in the same
    // packet.
    for (auto& r : refs) ModDref(&m, r.first, &r.second);
    TDbRec hd = *m.DbRec;
    hd.Code = srWriteRec;
    hd.Dref = Sym(df, symbol);
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&hd), reinterpret_cast<uint8_t*>(&hd) + 30);
    b.insert(b.end(), REC_ADDR(m.DbRec), REC_ADDR(m.DbRec) + m.DbRec->CurrSize);
    FreeMemRec(&m);
    return b;
  }
};

}  // namespace datsrvfix
