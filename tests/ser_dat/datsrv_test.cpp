// The data service through X_ServPackDat on a scratch database with its journal and index sets:
// requests built here, answers taken from the send queue with their bytes.
#include "datsrv_fix.h"

using namespace datsrvfix;

namespace {

const uint8_t KK = minta::DF_KERKERD, DOLG = minta::DF_DOLG;

// Write, read, change under the write lock and delete: the bytes read back are the bytes written;
// the reader is told of the change and of the delete; the deleted record reads as 50 with its
// reference in the answer.
TEST_F(DataServiceTest, WriteReadChangeDelete) {
  std::vector<uint8_t> w = Rec(srWriteRec, KK, {{43, "elso szoveg"}, {47, "kerdes-1"}}, nullptr, WRITE_LOCK);
  Answer a = One(kA, w);
  ASSERT_EQ(a.code(), saNewRec) << a.err();
  EXPECT_EQ(a.U16(2), srWriteRec);
  EXPECT_EQ(a.U16(4), 0);  // lock result
  TDref d = a.Ref(6);
  EXPECT_EQ(d.RecId.Dfile, KK);
  EXPECT_EQ(Stored(d), std::string(w.begin() + 30, w.end()));

  Answer r = One(kB, Read(d, READ_LOCK));
  ASSERT_EQ(r.code(), saRecord);
  EXPECT_EQ(r.U16(2), srReadRec);
  EXPECT_EQ(r.U16(12), 0);
  EXPECT_EQ(std::vector<uint8_t>(r.body.begin() + 30, r.body.begin() + 30 + r.U16(4)),
            std::vector<uint8_t>(w.begin() + 30, w.end()));

  std::vector<uint8_t> c = Rec(srChangeRec, KK, {{43, "masodik"}, {47, "kerdes-1"}}, &d, NO_LOCK);
  std::vector<Answer> ca = Send(kA, c);
  ASSERT_EQ(ca.size(), 2u);
  EXPECT_EQ(ca[0].client, kB);  // the reader's notice first
  EXPECT_EQ(ca[0].code(), saLockMsg);
  EXPECT_EQ(ca[0].U16(4), RECORD_CHANGED);
  EXPECT_EQ(ca[1].code(), saOk);
  EXPECT_EQ(ca[1].U16(4), 0);
  EXPECT_EQ(Stored(d), std::string(c.begin() + 30, c.end()));
  EXPECT_EQ(LockOf(kA, d), NO_LOCK) << "LockReq 0 released the write lock";

  ASSERT_EQ(One(kB, Read(d, READ_LOCK)).code(), saRecord);
  std::vector<Answer> da = Send(kA, Del(d));
  ASSERT_EQ(da.size(), 2u);
  EXPECT_EQ(da[0].U16(4), RECORD_DELETED);
  EXPECT_EQ(da[1].code(), saOk);
  Answer gone = One(kB, Read(d));
  EXPECT_EQ(gone.err(), INV_REC_NUM);
  TDref gr = gone.Ref(6);
  EXPECT_EQ(memcmp(&gr, &d, 6), 0);
}

// Refusals: each leaves the data set and the index set files byte for byte as they were.
TEST_F(DataServiceTest, RefusedChangesStoreNothing) {
  TDref d = Write(kA, KK, {{43, "x"}, {47, "nev"}}, WRITE_LOCK);
  g_flags[kA] = 4;
  Answer rv = One(kA, Read(d));
  uint32_t version = uint32_t(rv.U16(18)) | uint32_t(rv.U16(20)) << 16;
  RecIdxSetsFlush();
  std::vector<uint8_t> sys = ReadAll(db.DataSet("qvsys"));
  struct Case {
    const char* what;
    uint16_t node;
    std::vector<uint8_t> body;
    int err;
  } cases[] = {
      {"change without the write lock", kB, Rec(srChangeRec, KK, {{43, "y"}}, &d), WRITE_LOCK_NEED},
      {"change with a stale version", kA, Rec(srChangeRec, KK, {{43, "y"}}, &d, 0, version + 7), REC_BAD_VERSION},
      {"a write naming an existing record", kA, Rec(srWriteRec, KK, {{43, "y"}}, &d), errInvSerReq},
      {"delete while another holds the write lock", kB, Del(d), REC_WRITE_LOCKED},
      {"record packet shorter than its header", kA, std::vector<uint8_t>{0x01, 0x02, 0, 0}, errInvSerReq},
      {"CurrSize past the packet", kA, [] {
         auto b = Rec(srWriteRec, KK, {{43, "z"}});
         b[4] = 0xF0, b[5] = 0x00;
         return b;
       }(), errBadRecord},
      {"CurrSize below 3", kA, [] {
         auto b = Rec(srWriteRec, KK, {{43, "z"}});
         b[4] = 2, b[5] = 0;
         return b;
       }(), errBadRecord},
      {"a record string inside", kA, [] {
         auto b = Rec(srWriteRec, KK, {{43, "z"}});
         b[16] = 0x40;
         return b;
       }(), errBadRecord},
      {"a broken body", kA, [] {
         auto b = Rec(srWriteRec, KK, {{43, "z"}});
         b[31] = 0xEE;  // field count
         return b;
       }(), errBadRecord},
      {"a data file the description lacks", kA, [] {
         auto b = Rec(srWriteRec, KK, {{43, "z"}});
         b[9] = 250;
         return b;
       }(), INV_FILE_NO},
      {"read request too short", kB, std::vector<uint8_t>{0x02, 0x02, 0, 0, 0, 0}, errInvSerReq},
      {"lock list longer than the packet", kB, std::vector<uint8_t>{0x0A, 0x02, 200, 0, 1, 2, 3}, errInvSerReq},
      {"transaction packet of garbage items", kB, std::vector<uint8_t>(40, 0x0C), errInvTrItem},
  };
  std::end(cases)[-1].body[1] = 0x02;  // the garbage transaction packet keeps its code
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = One(c.node, c.body);
    EXPECT_EQ(a.err(), c.err);
    EXPECT_EQ(a.U16(2), uint16_t(c.body[0] | c.body[1] << 8));
  }
  RecIdxSetsFlush();
  EXPECT_EQ(ReadAll(db.DataSet("qvsys")), sys);
  EXPECT_EQ(CriticalLabError, 0);
}

// A change by a versioned client with the version it read is taken; a client without versions
// must send 0.
TEST_F(DataServiceTest, VersionsOfChanges) {
  TDref d = Write(kA, KK, {{43, "v"}}, WRITE_LOCK);
  g_flags[kA] = 4;
  EXPECT_EQ(One(kA, Rec(srChangeRec, KK, {{43, "v2"}}, &d, WRITE_LOCK, 0)).code(), saOk);
  g_flags[kA] = 0;
  EXPECT_EQ(One(kA, Rec(srChangeRec, KK, {{43, "v3"}}, &d, WRITE_LOCK, 1)).err(), REC_BAD_VERSION);
  EXPECT_EQ(One(kA, Rec(srChangeRec, KK, {{43, "v3"}}, &d, NO_LOCK_REQ, 0)).code(), saOk);
  EXPECT_EQ(Field(d, 43), "v3");
}

// Lock lists: an entry that fails puts the earlier entries' locks back and answers the error.
TEST_F(DataServiceTest, ChangeLocksUndoesEarlierEntriesOnFailure) {
  TDref r1 = Write(kA, KK, {{43, "1"}}), r2 = Write(kA, KK, {{43, "2"}}), r3 = Write(kA, KK, {{43, "3"}});
  ASSERT_EQ(One(kB, Read(r2, WRITE_LOCK)).U16(12), 0);
  Answer a = One(kA, LockList({{r1, WRITE_LOCK}, {r2, WRITE_LOCK}, {r3, READ_LOCK}}));
  EXPECT_EQ(a.err(), REC_WRITE_LOCKED);
  EXPECT_EQ(LockOf(kA, r1), NO_LOCK);
  EXPECT_EQ(LockOf(kA, r3), NO_LOCK);
  EXPECT_EQ(One(kA, LockList({{r1, WRITE_LOCK}, {r3, READ_LOCK}})).code(), saOk);
  EXPECT_EQ(LockOf(kA, r1), WRITE_LOCK);
  // 0x0205, 0x0206 and 0x0208 are not answered; 0x0206 drops the sender's locks.
  for (uint16_t code : {0x0205, 0x0206, 0x0208}) {
    std::vector<uint8_t> b(16, 0);
    b[0] = uint8_t(code), b[1] = 0x02;
    EXPECT_TRUE(Send(kA, b).empty()) << std::hex << code;
  }
  EXPECT_EQ(LockOf(kA, r1), NO_LOCK);
}

// Credential records: only an administrator writes one, with a crypt text; no answer carries the
// secret; a change without it keeps the stored one; a non-administrator cannot delete.
TEST_F(DataServiceTest, CredentialRecords) {
  std::string hash;
  ASSERT_EQ(MakePasswordHash("titok-jelszo", &hash), 0);
  EXPECT_EQ(One(kA, Rec(srWriteRec, DOLG, {{16, "Anna"}, {26, "anna"}, {27, hash}})).err(), BAD_ACCESS_CODE);
  EXPECT_EQ(One(kAdmin, Rec(srWriteRec, DOLG, {{16, "Anna"}, {26, "anna"}, {27, "titok"}})).err(), errBadRecord);
  TDref u = Write(kAdmin, DOLG, {{16, "Anna"}, {26, "anna"}, {27, hash}}, WRITE_LOCK);
  EXPECT_EQ(Field(u, 27), hash);
  for (uint16_t node : {kA, kAdmin}) {
    Answer r = One(node, Read(u));
    ASSERT_EQ(r.code(), saRecord);
    std::string bytes(r.body.begin(), r.body.end());
    EXPECT_EQ(bytes.find(hash.substr(0, 20)), std::string::npos) << "the hash left the server";
    EXPECT_NE(bytes.find("anna"), std::string::npos);
  }
  EXPECT_EQ(One(kAdmin, Rec(srChangeRec, DOLG, {{16, "Anna B"}, {26, "anna"}}, &u, WRITE_LOCK)).code(),
            saOk);
  EXPECT_EQ(Field(u, 16), "Anna B");
  EXPECT_EQ(Field(u, 27), hash) << "the password is kept";
  EXPECT_TRUE(CheckPasswordHash("titok-jelszo", Field(u, 27).c_str()));
  ASSERT_EQ(One(kAdmin, LockList({{u, NO_LOCK}})).code(), saOk);
  EXPECT_EQ(One(kA, Del(u)).err(), BAD_ACCESS_CODE);
  EXPECT_EQ(Field(u, 26), "anna");
}

// A change without the secret that leaves no room for the stored one in the record is refused;
// it never stores the record without it. The sizes run over the record's limit in small steps.
TEST_F(DataServiceTest, ChangeWithoutRoomForTheKeptSecretIsRefused) {
  std::string hash;
  ASSERT_EQ(MakePasswordHash("titok-jelszo", &hash), 0);
  TDref u = Write(kAdmin, DOLG, {{16, "Anna"}, {26, "anna"}, {27, hash}}, WRITE_LOCK);
  int refused = 0;
  for (size_t len = DBREC_MAX_LEN - 400; len < DBREC_MAX_LEN; len += 4) {
    SCOPED_TRACE(len);
    Answer a = One(kAdmin, Rec(srChangeRec, DOLG, {{16, std::string(len, 'n')}, {26, "anna"}}, &u, WRITE_LOCK));
    if (a.code() != saOk) ++refused;
    EXPECT_EQ(Field(u, 27), hash) << "the password is kept";
  }
  EXPECT_GT(refused, 0);
}

// A display-form read: the text of the record's form, the password masked, no lock taken.
TEST_F(DataServiceTest, DisplayFormRead) {
  std::string hash;
  ASSERT_EQ(MakePasswordHash("masik-jelszo", &hash), 0);
  TDref u = Write(kAdmin, DOLG, {{16, "Bela"}, {26, "bela"}, {27, hash}});
  TDref q = Write(kA, KK, {{43, "szoveg"}, {47, "Kerdesnev"}});
  struct Case {
    TDref ref;
    uint16_t forma;
    const char* shows;
  } cases[] = {{q, 0x800 | 6, "Kerdesnev"}, {u, 0x800 | 8, "Bela"}};
  for (const Case& c : cases) {
    Answer a = One(kB, Read(c.ref, READ_LOCK, c.forma));
    ASSERT_EQ(a.code(), 0x8203) << a.err();
    EXPECT_EQ(a.U16(2), srReadRec);
    EXPECT_EQ(a.U16(4), 0);
    std::string text(a.body.begin() + 22, a.body.end());
    EXPECT_NE(text.find(c.shows), std::string::npos) << text;
    EXPECT_EQ(text.find(hash.substr(0, 12)), std::string::npos);
    EXPECT_EQ(LockOf(kB, c.ref), NO_LOCK) << "no lock taken";
  }
}

// A record sent for the hit-set service: the hit-set values and the record text in the answer to
// the hit-set request, the password field removed; a display form carries them in its head.
TEST_F(DataServiceTest, RecordOfAHitSet) {
  std::string hash;
  ASSERT_EQ(MakePasswordHash("harmadik", &hash), 0);
  TDref u = Write(kAdmin, DOLG, {{16, "Cecil"}, {26, "cecil"}, {27, hash}});
  PPacket req = _AllocPacket(16);
  req->Code = 0x0301;
  GetPacketMem(req)->client = kB;
  GetPacketMem(req)->sender = 0;
  GetPacketMem(req)->packetid = 0x0AB;
  EXPECT_EQ(SendDbRec(req, &u, READ_LOCK, 0, 12, 345, 0x21, "sor szoveg"), 0);
  std::vector<Answer> a = Take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].pckid, 0x0AB);
  EXPECT_EQ(a[0].code(), saRecord);
  EXPECT_EQ(a[0].U16(2), 0x0301);
  EXPECT_EQ(a[0].U16(16) & CONTAINS_RECSTR, CONTAINS_RECSTR);
  EXPECT_EQ(a[0].U16(22), 12);
  EXPECT_EQ(uint32_t(a[0].U16(24) | a[0].U16(26) << 16), 345u);
  EXPECT_EQ(a[0].U16(28), 0x21);
  std::string bytes(a[0].body.begin(), a[0].body.end());
  size_t body = 30 + a[0].U16(4);
  EXPECT_EQ(bytes.substr(body, 11), std::string("sor szoveg", 11));
  EXPECT_EQ(bytes.find(hash.substr(0, 12)), std::string::npos);
  EXPECT_EQ(LockOf(kB, u), READ_LOCK);

  req = _AllocPacket(16);
  req->Code = 0x0301;
  GetPacketMem(req)->client = kB;
  GetPacketMem(req)->packetid = 0x0AC;
  EXPECT_EQ(SendDbRec(req, &u, NO_LOCK_REQ, 0x800 | 8, 3, 4, 5, "nem kell"), 0);
  a = Take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8203);
  EXPECT_EQ(a[0].U16(8), 3);
  EXPECT_EQ(a[0].U16(14), 5);
  EXPECT_EQ(std::string(a[0].body.begin(), a[0].body.end()).find("nem kell"), std::string::npos);
}

// After a failed journal write or flush, changes are refused with its error; reads go on.
TEST_F(DataServiceTest, DisabledModificationsRefuseChangesOnly) {
  TDref d = Write(kA, KK, {{43, "a"}}, WRITE_LOCK);
  DisableModifications(errJournal);
  EXPECT_EQ(One(kA, Rec(srWriteRec, KK, {{43, "b"}})).err(), errJournal);
  EXPECT_EQ(One(kA, Rec(srChangeRec, KK, {{43, "b"}}, &d)).err(), errJournal);
  EXPECT_EQ(One(kA, Del(d)).err(), errJournal);
  EXPECT_EQ(One(kB, Read(d)).code(), saRecord);
  EXPECT_EQ(One(kB, LockList({{d, READ_LOCK}})).code(), saOk);
}

// A bounded mutation run over group-2 bodies: every request is answered at most once, the
// server's state stays sound (no misuse report, no bracket left open). VK_FUZZ_LONG=1 runs longer.
TEST_F(DataServiceTest, MutatedBodiesFuzz) {
  TDref d = Write(kA, KK, {{43, "fuzz"}, {47, "f"}});
  std::vector<std::vector<uint8_t>> seeds = {
      Rec(srWriteRec, KK, {{43, "s"}, {47, "t"}}), Rec(srChangeRec, KK, {{43, "c"}}, &d),
      Read(d, READ_LOCK), Del(d, 1), LockList({{d, READ_LOCK}, {d, NO_LOCK}}),
      Rec(srWriteRec, DOLG, {{16, "n"}, {27, "$y$j9T$abc$def"}})};
  int rounds = getenv("VK_FUZZ_LONG") ? 200000 : 3000;
  std::mt19937 rng(12345);
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> b = seeds[rng() % seeds.size()];
    int flips = 1 + int(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      switch (rng() % 4) {
        case 0: b[rng() % b.size()] = uint8_t(rng()); break;
        case 1: if (b.size() > 2) b.resize(2 + rng() % (b.size() - 1)); break;
        case 2: b.push_back(uint8_t(rng())); break;
        default: if (b.size() > 2) b[2 + rng() % (b.size() - 2)] ^= uint8_t(1u << (rng() % 8)); break;
      }
    }
    b[1] = 0x02;
    if ((b[0] & 0xFF) == 0x0B || b[0] == 0x0E) b[0] = 0x02;
    uint16_t node = uint16_t(1 + rng() % 3);
    std::vector<Answer> a = Send(node, b, uint16_t(1 + i % 60000));
    size_t own = 0;
    for (auto& x : a)
      if (x.code() != saLockMsg) ++own;
    ASSERT_LE(own, 1u) << i;
    ASSERT_EQ(CriticalLabError, 0) << i;
    ASSERT_EQ(fc_deep, 0) << i;
  }
}


// ---- Transaction packets -------------------------------------------------------------------------

const uint8_t HALM = minta::DF_HALMAZOK;

// Two writes, the second referring to the first by its symbol: both are made, the reference is
// the real one, each write is answered to its own packet id before the transaction's saOk; the
// journal holds the transaction's items between its start and end.
TEST_F(TransactionPacketTest, SymbolicReferenceBetweenTwoWrites) {
  std::vector<Answer> a = Send(kA, Tranz("Ket halmaz", {
      {0x0101, SymRec(HALM, 7, {{45, "elso"}})},
      {0x0102, SymRec(HALM, 8, {{45, "masodik"}}, {{48, Sym(HALM, 7)}})},
  }), 0x0100);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].pckid, 0x0101);
  EXPECT_EQ(a[0].code(), saNewRec) << a[0].err();
  EXPECT_EQ(a[0].U16(2), srTranzaction);
  EXPECT_EQ(a[1].pckid, 0x0102);
  EXPECT_EQ(a[1].code(), saNewRec);
  EXPECT_EQ(a[2].pckid, 0x0100);
  EXPECT_EQ(a[2].code(), saOk);
  EXPECT_EQ(a[2].U16(2), srTranzaction);
  TDref first = a[0].Ref(6), second = a[1].Ref(6);
  EXPECT_EQ(Field(first, 45), "elso");
  TMemRec m;
  ASSERT_EQ(ReadDbRec(&m, &second), 0);
  const TDref* r = static_cast<const TDref*>(GetFldAddr(&m, 48));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(memcmp(r, &first, 6), 0);
  FreeMemRec(&m);
}

// The third item fails: the files are as before, the item's error goes to its packet id and the
// transaction's error follows, the sender's locks are as they were and nobody is told anything.
TEST_F(TransactionPacketTest, ThirdItemFailsAndNothingStays) {
  TDref mine = Write(kA, KK, {{43, "sajat"}}, WRITE_LOCK);
  TDref theirs = Write(kB, KK, {{43, "masik"}}, WRITE_LOCK);
  ASSERT_EQ(One(kB, Read(mine, READ_LOCK)).code(), saRecord);
  RecIdxSetsFlush();
  std::vector<uint8_t> sys = ReadAll(db.DataSet("qvsys"));
  std::vector<Answer> a = Send(kA, Tranz("Hibas", {
      {0x0201, SymRec(KK, 3, {{43, "uj"}})},
      {0x0202, Rec(srChangeRec, KK, {{43, "valtozott"}}, &mine, NO_LOCK)},
      {0x0203, Del(theirs)},
  }), 0x0200);
  ASSERT_EQ(a.size(), 2u) << "no notification, no answer of the items done";
  EXPECT_EQ(a[0].pckid, 0x0203);
  EXPECT_EQ(a[0].err(), REC_WRITE_LOCKED);
  EXPECT_EQ(a[1].pckid, 0x0200);
  EXPECT_EQ(a[1].err(), REC_WRITE_LOCKED);
  EXPECT_EQ(a[1].U16(2), srTranzaction);
  RecIdxSetsFlush();
  EXPECT_EQ(ReadAll(db.DataSet("qvsys")), sys);
  EXPECT_EQ(Field(mine, 43), "sajat");
  EXPECT_EQ(LockOf(kA, mine), WRITE_LOCK) << "the change's LockReq 0 is undone";
  EXPECT_EQ(LockOf(kB, mine), READ_LOCK);
}

// Refused before anything is written: a write symbol 0xFFFF, an item code that a transaction
// cannot carry, an item shorter than its code, fewer items than counted.
TEST_F(TransactionPacketTest, BadItemsRefuseThePacket) {
  RecIdxSetsFlush();
  std::vector<uint8_t> sys = ReadAll(db.DataSet("qvsys"));
  std::vector<uint8_t> readItem = Read(Sym(KK, 1));
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"symbol 0xFFFF", Tranz("x", {{1, SymRec(KK, 0xFFFF, {{43, "a"}})}})},
      {"a read item", Tranz("x", {{1, SymRec(KK, 2, {{43, "a"}})}, {2, readItem}})},
      {"fewer items than counted", Tranz("x", {{1, SymRec(KK, 2, {{43, "a"}})}}, 3)},
      {"an item of one byte", [] {
         std::vector<uint8_t> b = Tranz("x", {{1, SymRec(KK, 2, {{43, "a"}})}});
         b[34] = 1, b[35] = 0;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Answer> a = Send(kA, c.body);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].err(), errInvTrItem);
  }
  RecIdxSetsFlush();
  EXPECT_EQ(ReadAll(db.DataSet("qvsys")), sys);
}

// 255 writes in one packet: each is answered to its own packet id, then the packet.
TEST_F(TransactionPacketTest, TwoHundredFiftyFiveWritesEachAnswered) {
  std::vector<TItem> items;
  for (unsigned i = 0; i < 255; ++i)
    items.push_back({uint16_t(0x1000 + i), SymRec(KK, uint16_t(i + 1), {{43, "t" + std::to_string(i)}})});
  std::vector<Answer> a = Send(kA, Tranz("Sok", items), 0x0FFF);
  ASSERT_EQ(a.size(), 256u);
  for (unsigned i = 0; i < 255; ++i) {
    EXPECT_EQ(a[i].pckid, 0x1000 + i);
    EXPECT_EQ(a[i].code(), saNewRec);
    EXPECT_EQ(Field(a[i].Ref(6), 43), "t" + std::to_string(i));
  }
  EXPECT_EQ(a[255].code(), saOk);
}

// A bounded mutation run over transaction packets: one answer to the packet at most besides the
// item answers, no misuse report, no bracket or lock-manager transaction left open.
TEST_F(TransactionPacketTest, MutatedPacketsFuzz) {
  TDref d = Write(kA, KK, {{43, "f"}}, WRITE_LOCK);
  std::vector<uint8_t> seed = Tranz("Fuzz", {
      {1, SymRec(HALM, 7, {{45, "a"}})},
      {2, SymRec(HALM, 8, {{45, "b"}}, {{48, Sym(HALM, 7)}})},
      {3, Rec(srChangeRec, KK, {{43, "g"}}, &d, WRITE_LOCK)},
      {4, LockList({{d, READ_LOCK}})},
  });
  int rounds = getenv("VK_FUZZ_LONG") ? 50000 : 800;
  std::mt19937 rng(777);
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> b = seed;
    for (int k = 0, n = 1 + int(rng() % 3); k < n && b.size() > 3; ++k) {
      size_t at = 2 + rng() % (b.size() - 2);
      if (rng() % 5 == 0)
        b.resize(at);
      else
        b[at] = uint8_t(rng());
    }
    std::vector<Answer> a = Send(kA, b, 0x7000);
    size_t own = 0;
    for (auto& x : a)
      if (x.pckid == 0x7000) ++own;
    ASSERT_EQ(own, 1u) << i;
    ASSERT_EQ(CriticalLabError, 0) << i;
    ASSERT_EQ(fc_deep, 0) << i;
    ASSERT_FALSE(Locks.IsInTransaction()) << i;
  }
}
}  // namespace

// ---- Key lists, alias display, automatic identifiers --------------------------------------------

namespace {

std::vector<uint8_t> RecBody(uint16_t code, PMemRec m, uint16_t lockReq = 0) {
  TDbRec hd = *m->DbRec;
  hd.Code = code;
  hd.LockReq = lockReq;
  hd.Empty = 0;
  hd.Bits = 0;
  std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&hd), reinterpret_cast<uint8_t*>(&hd) + 30);
  b.insert(b.end(), REC_ADDR(m->DbRec), REC_ADDR(m->DbRec) + m->DbRec->CurrSize);
  return b;
}
// The bytes of the database's data-set and index files (the journal left out), flushed first.
std::string DbFiles(const std::string& dir, const std::string& journal) {
  RecIdxSetsFlush();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (std::filesystem::equivalent(e.path(), journal)) continue;
    names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& n : names) {
    std::vector<uint8_t> b = ReadAll(n);
    all += n + ":" + std::string(b.begin(), b.end());
  }
  return all;
}
std::string RefTextOwn(const TDref& d) {
  DREFTOSTRCTX ctx;
  return OwnText(DrefToStr_r(&d, &ctx));
}
// A key-list answer's items as (offset-addressed) byte strings.
std::vector<std::string> ListItems(const Answer& a, bool ex) {
  std::vector<std::string> out;
  unsigned n = a.U16(4);
  size_t data = 6 + 4 * size_t(n);
  for (unsigned i = 0; i < n; i++) {
    uint32_t off;
    memcpy(&off, a.body.data() + 6 + 4 * i, 4);
    const char* p = reinterpret_cast<const char*>(a.body.data() + data + off);
    if (ex) {
      const TKeyItem* it = reinterpret_cast<const TKeyItem*>(p);
      out.push_back(std::string(p, 8 + it->KeyLen + it->DrefLen));
    } else {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace

// srKeyList and srKeyListEx answer the keys the record in the request would have, and
// srSendAliasRec its display form; nothing is stored and malformed records are refused.
TEST_F(DataServiceTest, KeyListsAndAliasDisplayOfUnstoredRecords) {
  std::vector<uint8_t> rec = Rec(srKeyList, KK, {{43, "kulcs szoveg"}, {47, "Kerdesnev"}});
  TMemRec m;
  ASSERT_TRUE(NewMemRec(&m, KK));
  ModCstr(&m, 43, "kulcs szoveg");
  ModCstr(&m, 47, "Kerdesnev");

  // The texts as MakeKeyStrs gives them.
  TKeyList strs;
  uint32_t size = 0;
  ASSERT_EQ(0, MakeKeyStrs(&m, &strs, &size, 50));
  std::vector<std::string> want;
  for (unsigned i = 0; i < strs.KeyNum; i++) want.push_back(strs.Keys + strs.KeyBegOffs[i]);
  _DelKeyList(&strs);
  std::string before = DbFiles(db.dir, db.journal);
  Answer a = One(kA, rec);
  ASSERT_EQ(0x8204, a.code()) << a.err();
  EXPECT_EQ(srKeyList, a.U16(2));
  EXPECT_EQ(want, ListItems(a, false));
  EXPECT_EQ(6 + 4 * want.size() + size, a.body.size());

  // The key items as CreateKeyList gives them.
  TKeyList keys;
  ASSERT_EQ(0, CreateKeyList(&m, &keys));
  std::vector<std::string> wantEx;
  for (unsigned i = 0; i < keys.KeyNum; i++) {
    const TKeyItem* it = KeyListItem(&keys, i);
    wantEx.push_back(std::string(reinterpret_cast<const char*>(it), 8 + it->KeyLen + it->DrefLen));
  }
  _DelKeyList(&keys);
  ASSERT_FALSE(wantEx.empty());
  rec[0] = 0x0F;
  a = One(kA, rec);
  ASSERT_EQ(0x8204, a.code()) << a.err();
  EXPECT_EQ(srKeyListEx, a.U16(2));
  EXPECT_EQ(wantEx, ListItems(a, true));

  // The display form under the form number in ThComms.
  std::vector<uint8_t> al = Rec(srSendAliasRec, KK, {{43, "kulcs szoveg"}, {47, "Kerdesnev"}});
  uint16_t form = 0x1FF;
  memcpy(al.data() + 28, &form, 2);
  PPacket p = nullptr;
  TDref vd;
  MakeNullDref(&vd);
  ASSERT_EQ(0, MakeFStringPacket(&m, &p, TFormaNum(form), &vd));
  std::string text(reinterpret_cast<const char*>(p) + 22);
  _FreePacket(p);
  a = One(kA, al);
  ASSERT_EQ(0x8203, a.code()) << a.err();
  EXPECT_EQ(srSendAliasRec, a.U16(2));
  EXPECT_EQ(0, a.U16(4));  // no lock
  EXPECT_EQ(0xFFFF, a.U16(8));
  EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(a.body.data()) + 22));
  FreeMemRec(&m);
  EXPECT_EQ(before, DbFiles(db.dir, db.journal)) << "nothing is stored";

  // A record of a sub-record data file (no data set of its own: an imprint inside a document) is
  // displayed as the print engine's sub-record fields ask; storing one is still refused (65).
  TMemRec sm;
  ASSERT_TRUE(NewMemRec(&sm, minta::DF_S_IMPR));
  ModCstr(&sm, 48, "Budapest");
  ModCstr(&sm, 50, "Kiado");
  p = nullptr;
  ASSERT_EQ(0, MakeFStringPacket(&sm, &p, TFormaNum(form), &vd));
  std::string subText(reinterpret_cast<const char*>(p) + 22);
  _FreePacket(p);
  FreeMemRec(&sm);
  std::vector<uint8_t> sub = Rec(srSendAliasRec, minta::DF_S_IMPR, {{48, "Budapest"}, {50, "Kiado"}});
  memcpy(sub.data() + 28, &form, 2);
  a = One(kA, sub);
  ASSERT_EQ(0x8203, a.code()) << a.err();
  EXPECT_EQ(subText, std::string(reinterpret_cast<const char*>(a.body.data()) + 22));
  EXPECT_FALSE(subText.empty());
  EXPECT_EQ(INV_FILE_NO, One(kA, Rec(srWriteRec, minta::DF_S_IMPR, {{48, "x"}})).err());
  EXPECT_EQ(before, DbFiles(db.dir, db.journal)) << "nothing is stored";

  // Refusals: a record string flag or a size past the body 113, a data file the description lacks
  // 65, a body shorter than a record head 133.
  for (uint16_t code : {srKeyList, srKeyListEx, srSendAliasRec}) {
    std::vector<uint8_t> bad = Rec(code, KK, {{43, "x"}});
    bad[16] |= 0x40;  // Bits: CONTAINS_RECSTR
    EXPECT_EQ(errBadRecord, One(kA, bad).err()) << code;
    bad = Rec(code, KK, {{43, "x"}});
    bad[4] = 0xF0, bad[5] = 0x00;  // CurrSize past the body
    EXPECT_EQ(errBadRecord, One(kA, bad).err()) << code;
    bad = Rec(code, KK, {{43, "x"}});
    bad[9] = 250;  // the reference's data file
    EXPECT_EQ(INV_FILE_NO, One(kA, bad).err()) << code;
    bad.resize(12);
    EXPECT_EQ(errInvSerReq, One(kA, bad).err()) << code;
  }
}

// srWriteRecAuto2: the identifiers are made from their definition records, which are raised and
// written back; the record is stored with them. A record without a request is refused with 106,
// and a definition record another client holds write-locked with 78, both storing nothing.
TEST_F(DataServiceTest, WriteWithAutomaticIdentifiers) {
  auto def = [&](const char* prefix, int width, int32_t last) {
    TMemRec d;
    EXPECT_TRUE(NewMemRec(&d, minta::DF_AZONDEF));
    ModCstr(&d, 49, OwnText(prefix).c_str());
    ModInt(&d, 51, width);
    ModLong(&d, 52, last);
    Answer a = One(kA, RecBody(srWriteRec, &d));
    FreeMemRec(&d);
    EXPECT_EQ(saNewRec, a.code()) << a.err();
    return a.Ref(6);
  };
  auto lastOf = [](const TDref& d) {
    TMemRec m;
    TDref r = d;
    if (ReadDbRec(&m, &r)) return int32_t(-999);
    int32_t v = GetLong(&m, 52);
    FreeMemRec(&m);
    return v;
  };
  auto request = [](unsigned fld, const TDref& d) {
    return std::string(2, char(0x1E)) + OwnText(std::to_string(fld) + " ") + RefTextOwn(d);
  };
  TDref d1 = def("ACC-", 4, 41), d2 = def("B", 0, 5);
  TMemRec copy;
  ASSERT_TRUE(NewMemRec(&copy, minta::DF_PELDANY));
  ModCstrR(&copy, SYS_SPEC, 0, OwnText("megjegyzes").c_str());
  ModCstrR(&copy, SYS_SPEC, 1, request(48, d1).c_str());
  ModCstrR(&copy, SYS_SPEC, 2, request(51, d2).c_str());
  std::vector<Answer> as = Send(kB, RecBody(srWriteRecAuto2, &copy, WRITE_LOCK));
  FreeMemRec(&copy);
  ASSERT_EQ(1u, as.size());
  const Answer& a = as[0];
  ASSERT_EQ(saNewRec, a.code()) << a.err();
  ASSERT_EQ(140u, a.body.size());
  EXPECT_EQ(srWriteRecAuto2, a.U16(2));
  TDref nd = a.Ref(6);
  EXPECT_EQ(minta::DF_PELDANY, nd.RecId.Dfile);
  EXPECT_EQ(2, a.U16(12));  // FldNum
  EXPECT_EQ(48, a.U16(14));
  EXPECT_EQ(OwnText("ACC-0042"), std::string(reinterpret_cast<const char*>(a.body.data()) + 16));
  EXPECT_EQ(51, a.U16(56));
  EXPECT_EQ(OwnText("B6"), std::string(reinterpret_cast<const char*>(a.body.data()) + 58));
  EXPECT_EQ(WRITE_LOCK, LockOf(kB, nd));
  EXPECT_EQ(OwnText("ACC-0042"), Field(nd, 48));
  EXPECT_EQ(OwnText("B6"), Field(nd, 51));
  EXPECT_EQ(42, lastOf(d1));
  EXPECT_EQ(6, lastOf(d2));
  {
    TMemRec m;
    TDref r = nd;
    ASSERT_EQ(0, ReadDbRec(&m, &r));
    EXPECT_EQ(1u, GetRepNum(&m, SYS_SPEC));  // the requests are gone, the note stays
    FreeMemRec(&m);
  }

  // No request: 106; a definition record write-locked by another client: 78; nothing stored.
  std::string before = DbFiles(db.dir, db.journal);
  TMemRec plain;
  ASSERT_TRUE(NewMemRec(&plain, minta::DF_PELDANY));
  ModCstr(&plain, 48, OwnText("kezzel").c_str());
  EXPECT_EQ(errSameRec, One(kA, RecBody(srWriteRecAuto2, &plain)).err());
  FreeMemRec(&plain);
  EXPECT_EQ(before, DbFiles(db.dir, db.journal));

  ASSERT_EQ(saRecord, One(kB, Read(d1, WRITE_LOCK)).code());
  before = DbFiles(db.dir, db.journal);
  TMemRec again;
  ASSERT_TRUE(NewMemRec(&again, minta::DF_PELDANY));
  ModCstrR(&again, SYS_SPEC, 0, request(48, d1).c_str());
  EXPECT_EQ(REC_WRITE_LOCKED, One(kA, RecBody(srWriteRecAuto2, &again)).err());
  EXPECT_EQ(before, DbFiles(db.dir, db.journal));
  EXPECT_EQ(42, lastOf(d1));
  // The holder itself may: its own lock does not block.
  std::vector<Answer> own = Send(kB, RecBody(srWriteRecAuto2, &again));
  FreeMemRec(&again);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(saNewRec, own.back().code()) << own.back().err();
  EXPECT_EQ(43, lastOf(d1));
}

namespace {

// A record packet with text fields and reference fields (repeated ones in order).
std::vector<uint8_t> RefRec(uint16_t code, uint8_t df, const char* text, const TDref* ref, uint16_t lockReq,
                            uint32_t version, const std::vector<std::pair<unsigned, TDref>>& refs) {
  TMemRec m;
  EXPECT_TRUE(NewMemRec(&m, df));
  ModCstr(&m, 48, text);
  unsigned rep = 0;
  for (auto& x : refs) {
    if (FLD_TYPE(&m, x.first) == REP_DREF_FLD)
      ModDrefR(&m, x.first, rep++, &x.second);
    else
      ModDref(&m, x.first, &x.second);
  }
  TDbRec hd = *m.DbRec;
  hd.Code = code;
  if (ref) hd.Dref = *ref;
  hd.LockReq = lockReq;
  hd.Empty = version;
  std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&hd), reinterpret_cast<uint8_t*>(&hd) + 30);
  b.insert(b.end(), REC_ADDR(m.DbRec), REC_ADDR(m.DbRec) + m.DbRec->CurrSize);
  FreeMemRec(&m);
  return b;
}

// The references a stored record's field holds.
std::vector<std::string> RefsIn(const TDref& d, unsigned f) {
  std::vector<std::string> out;
  TMemRec m;
  TDref r = d;
  if (ReadDbRec(&m, &r)) return out;
  unsigned size = 0;
  for (unsigned n = 0; n < 64; ++n) {
    const char* v = static_cast<const char*>(GetAddrSizeR(&m, f, n, &size));
    if (!v || size < 6) break;
    out.emplace_back(v, 6);
  }
  FreeMemRec(&m);
  return out;
}
std::string S6(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

}  // namespace

// With nothing but the server's own start-up installing the storage hooks, a change and a delete
// keep the back references: a change that makes a copy name a document another client edits is
// refused with 78 and stores nothing; once released, the document lists the copy; a change that
// drops the reference and the copy's delete take it out again.
TEST_F(DataServiceTest, ChangesAndDeletesKeepBackReferences) {
  X_CloseServDat();
  RecIdxUninstall();
  ASSERT_EQ(X_InitServerDat(), 0);
  const uint8_t DOK = minta::DF_DOK, PLD = minta::DF_PELDANY;
  TDref book = Write(kA, DOK, {{48, "konyv"}}, WRITE_LOCK);
  TDref copy = Write(kB, PLD, {{48, "L-1"}}, WRITE_LOCK);
  std::string stored = Stored(copy);
  auto naming = [&](bool withRef) {
    std::vector<std::pair<unsigned, TDref>> r;
    if (withRef) r.push_back({53, book});
    return RefRec(srChangeRec, PLD, "L-1", &copy, WRITE_LOCK, 0, r);
  };
  EXPECT_EQ(One(kB, naming(true)).err(), REC_WRITE_LOCKED);
  EXPECT_EQ(Stored(copy), stored);
  EXPECT_TRUE(RefsIn(book, 90).empty());
  EXPECT_EQ(One(kA, LockList({{book, NO_LOCK}})).code(), saOk);
  Answer a = One(kB, naming(true));
  EXPECT_EQ(a.code(), saOk) << a.err();
  EXPECT_EQ(RefsIn(book, 90), std::vector<std::string>{S6(copy)});
  a = One(kB, naming(false));
  EXPECT_EQ(a.code(), saOk) << a.err();
  EXPECT_TRUE(RefsIn(book, 90).empty());
  a = One(kB, naming(true));
  EXPECT_EQ(a.code(), saOk) << a.err();
  EXPECT_EQ(RefsIn(book, 90).size(), 1u);
  a = One(kB, Del(copy));
  EXPECT_EQ(a.code(), saOk) << a.err();
  EXPECT_TRUE(RefsIn(book, 90).empty());
}

// A client with record versions edits a document; a copy that names it, stored by the same
// client, raises the document's version once and the editor's notice carries it: the editor's
// change needs that version (81 with the old one).
TEST_F(DataServiceTest, ReferenceChangeRaisesTheVersion) {
  const uint8_t DOK = minta::DF_DOK, PLD = minta::DF_PELDANY;
  g_flags[kA] = 2 | 4;
  _UserInfoArr[kA].ClientFeatureFlags = 2 | 4;  // what the reference hook reads
  struct Reset {
    ~Reset() { _UserInfoArr[kA].ClientFeatureFlags = 0; }
  } reset;
  TDref book = Write(kA, DOK, {{48, "konyv"}}, WRITE_LOCK);
  std::vector<Answer> got = Send(kA, RefRec(srWriteRec, PLD, "L-2", nullptr, 0, 0, {{53, book}}));
  ASSERT_EQ(got.size(), 2u);
  const Answer* note = got[0].code() == saLockMsg ? &got[0] : &got[1];
  const Answer* answer = got[0].code() == saLockMsg ? &got[1] : &got[0];
  ASSERT_EQ(answer->code(), saNewRec) << answer->err();
  ASSERT_EQ(note->U16(4), RECORD_REF_CHANGED);
  ASSERT_GE(note->body.size(), 34u);
  EXPECT_EQ(note->U16(24), 0xFFFF);
  EXPECT_EQ(note->U16(30), 1) << "the notice carries the raised version";
  TDref copy = answer->Ref(6);
  std::vector<std::pair<unsigned, TDref>> keep = {{90, copy}};
  EXPECT_EQ(One(kA, RefRec(srChangeRec, DOK, "uj cim", &book, WRITE_LOCK, 0, keep)).err(), REC_BAD_VERSION);
  Answer a = One(kA, RefRec(srChangeRec, DOK, "uj cim", &book, WRITE_LOCK, 1, keep));
  EXPECT_EQ(a.code(), saOk) << a.err();
  EXPECT_EQ(RefsIn(book, 90), std::vector<std::string>{S6(copy)});
}

// A reference whose reuse number is 0xFFFF matches any record of that number when read, so a
// change or delete naming it would pass the lock check of another reference than the stored
// record's (and be journalled under it): refused with 50, nothing stored, the holder's lock
// intact.
TEST_F(DataServiceTest, AnyReuseNumberChangesNothing) {
  TDref d = Write(kA, KK, {{43, "vedett"}}, WRITE_LOCK);
  std::string stored = Stored(d);
  TDref any = d;
  any.UniqNum = 0xFFFF;
  EXPECT_EQ(One(kB, Read(any)).code(), saRecord);
  EXPECT_EQ(One(kB, LockList({{any, WRITE_LOCK}})).code(), saOk);  // a lock on no record
  EXPECT_EQ(One(kB, Rec(srChangeRec, KK, {{43, "atirva"}}, &any, WRITE_LOCK)).err(), INV_REC_NUM);
  EXPECT_EQ(One(kB, Del(any)).err(), INV_REC_NUM);
  EXPECT_EQ(Stored(d), stored);
  EXPECT_EQ(LockOf(kA, d), WRITE_LOCK);
  Answer own = One(kA, Rec(srChangeRec, KK, {{43, "sajat"}}, &any, WRITE_LOCK));
  EXPECT_EQ(own.err(), INV_REC_NUM) << "not even for the holder";
}
