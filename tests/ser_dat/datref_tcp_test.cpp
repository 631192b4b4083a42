// References between records over TCP, in the real dorvik on the sample database: the notice to
// the session that edits a record when the references other records hold to it change (event
// 160, byte for byte, with the record's new version), and the back-reference upkeep refusing to
// touch a record another client edits. Every test ends with the clean-stop checks (journal
// replayed to the stored records, index files as the records give them, checkers, log).
#include "datsrv_tcp.h"

namespace {

// The feature setting that turns the given client flags on.
Bytes FlagsOn(const std::vector<uint32_t>& ids) {
  Bytes b = {0x1B, 0x01, 0, 0, 0, 0, 3, 0, 0, 0, uint8_t(ids.size()), 0, 0, 0};
  for (uint32_t id : ids) {
    const uint8_t item[9] = {9, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24), 1};
    b.insert(b.end(), item, item + 9);
  }
  b.insert(b.end(), 4, 0);
  return b;
}

Bytes RefBytes(const TDref& d) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&d);
  return Bytes(p, p + 6);
}

// The copies a document's field 90 lists, from a read answer.
std::vector<std::string> Listed(const Bytes& answer) {
  Bytes b = ReadBody(answer);
  std::vector<std::string> out;
  for (const std::string& v : FieldValues(std::string(b.begin(), b.end()), DOK, 90)) out.push_back(v.substr(0, 6));
  return out;
}
std::string S6(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

}  // namespace

// A session edits a document (write lock); another session of the same client (its own sender
// on the connection, with client flag 2) stores a copy that names the document. The editor gets
// the 160 notice as a further answer to the request that set its lock: the field, the copy, the
// reason, the record's raised version and ten zero bytes; a reader of the document gets the
// 12-byte 79. The editor's change then needs that version (81 with the old one) and keeps the
// copy in field 90.
TEST_F(DataServiceTcp, ReferenceChangeNoticeToTheEditor) {
  Conn a, r;
  ASSERT_TRUE(Start({"-teszt", "-logon", "-flush"}, &a)) << Texts();
  ASSERT_TRUE(Login(&a, "bela", pw));
  ASSERT_TRUE(Open(&r, "anna"));
  ASSERT_EQ(W(Ask(a, FlagsOn({2, 4})), 0), saOk);

  const uint16_t lockPid = 0x0777;
  Bytes w = a.Ask(Rec(srWriteRec, DOK, {{48, Own("Szerkesztett konyv")}}, nullptr, WRITE_LOCK), lockPid);
  ASSERT_EQ(W(w, 0), saNewRec) << Err(w);
  TDref book = RefAt(w, 6);
  ASSERT_EQ(W(Ask(r, Read(book, READ_LOCK)), 0), saRecord);

  Post(a, Rec(srWriteRec, PLD, {{48, Own("L-160")}}, nullptr, 0, 0, {{53, book}}), 0x0900, 0x5678);
  std::map<uint16_t, Bytes> got;
  for (int i = 0; i < 2; ++i) {
    auto x = NextWithId(a);
    ASSERT_NE(x.first, 0) << "an answer is missing";
    got[x.first] = x.second;
  }
  ASSERT_EQ(got.count(0x0900), 1u);
  ASSERT_EQ(W(got[0x0900], 0), saNewRec) << Err(got[0x0900]);
  TDref copy = RefAt(got[0x0900], 6);
  ASSERT_EQ(got.count(lockPid), 1u) << "no notice to the editor";
  Bytes want = {0x01, 0x82, 0x01, 0x02, 0xA0, 0x00};  // saLockMsg, the lock's request, 160
  Bytes rb = RefBytes(book), cb = RefBytes(copy);
  want.insert(want.end(), rb.begin(), rb.end());
  want.insert(want.end(), {0x02, 0x00, 90, 0x00});  // two entries; field 90
  want.insert(want.end(), cb.begin(), cb.end());
  want.insert(want.end(), {0x01, 0x00});                                      // added
  want.insert(want.end(), {0xFF, 0xFF, 0, 0, 0, 0, 0x01, 0x00, 0x03, 0x00});  // version 1
  want.insert(want.end(), 10, 0);
  EXPECT_EQ(got[lockPid], want);

  Bytes n = Next(r);
  ASSERT_GE(n.size(), 12u);
  EXPECT_EQ(W(n, 0), saLockMsg);
  EXPECT_EQ(W(n, 4), RECORD_CHANGED);
  EXPECT_EQ(memcmp(&n[6], &book, 6), 0);

  // The editor carries on with the version of the notice and keeps the copy it was told of.
  auto files = Files();
  Bytes change = Rec(srChangeRec, DOK, {{48, Own("Javitott cim")}}, &book, WRITE_LOCK, 0, {{90, copy}});
  EXPECT_EQ(Err(Ask(a, change)), REC_BAD_VERSION);
  EXPECT_TRUE(Files() == files) << "a stale version changed the files";
  change = Rec(srChangeRec, DOK, {{48, Own("Javitott cim")}}, &book, NO_LOCK, 1, {{90, copy}});
  Bytes c = Ask(a, change);
  EXPECT_EQ(W(c, 0), saOk) << Err(c);
  Bytes back = Ask(r, Read(book));
  EXPECT_EQ(ReadBody(back), BodyOf(change));
  EXPECT_EQ(Listed(back), std::vector<std::string>{S6(copy)});
  ExpectCleanStopState();
}

// A copy of a document that another client edits: refused with 78 and nothing stored (every
// data-set and index file byte-identical, the document's field 90 unchanged); once the editor
// releases its lock the same copy is stored and the document lists it.
TEST_F(DataServiceTcp, CopyOfADocumentUnderAnotherClientsEdit) {
  Conn a, b;
  ASSERT_TRUE(Start({"-teszt", "-logon", "-flush"}, &a)) << Texts();
  ASSERT_TRUE(Login(&a, "bela", pw));
  ASSERT_TRUE(Open(&b, "anna"));
  Bytes w = Ask(a, Rec(srWriteRec, DOK, {{48, Own("Foglalt konyv")}}, nullptr, WRITE_LOCK));
  ASSERT_EQ(W(w, 0), saNewRec) << Err(w);
  TDref book = RefAt(w, 6);
  Bytes copy = Rec(srWriteRec, PLD, {{48, Own("L-78")}}, nullptr, 0, 0, {{53, book}});

  auto files = Files();
  EXPECT_EQ(Err(Ask(b, copy)), REC_WRITE_LOCKED);
  EXPECT_TRUE(Files() == files) << "a refused copy changed the files";
  Bytes r = Ask(b, Read(book));
  ASSERT_EQ(W(r, 0), saRecord);
  EXPECT_TRUE(Listed(r).empty());
  // A change of an existing copy to name the document is refused the same way.
  Bytes other = Ask(b, Rec(srWriteRec, PLD, {{48, Own("L-79")}}, nullptr, WRITE_LOCK));
  ASSERT_EQ(W(other, 0), saNewRec) << Err(other);
  TDref o = RefAt(other, 6);
  files = Files();
  EXPECT_EQ(Err(Ask(b, Rec(srChangeRec, PLD, {{48, Own("L-79")}}, &o, WRITE_LOCK, 0, {{53, book}}))),
            REC_WRITE_LOCKED);
  EXPECT_TRUE(Files() == files) << "a refused change changed the files";

  // The editor releases the document: the copy is stored and listed.
  Bytes rel = Ask(a, LockList({{book, NO_LOCK}}));
  EXPECT_EQ(W(rel, 0), saOk) << Err(rel);
  Bytes s = Ask(b, copy);
  ASSERT_EQ(W(s, 0), saNewRec) << Err(s);
  TDref c = RefAt(s, 6);
  EXPECT_EQ(ReadBody(Ask(a, Read(c))), BodyOf(copy));
  EXPECT_EQ(Listed(Ask(a, Read(book))), std::vector<std::string>{S6(c)});
  ExpectCleanStopState();
}
