// Symbolic references inside the sub-records of a transaction packet's records: replaced in place
// at every depth a checked body can have; other references left alone; a body that fails the
// record check fails its item with nothing stored.
#include "datsrv_fix.h"
#include "labchk.h"

using namespace datsrvfix;

namespace {

const uint8_t DOK = minta::DF_DOK, SZEM = minta::DF_SZEMELY, SZEREP = minta::DF_S_SZEREP,
              MURESZ = minta::DF_S_MURESZ, TERJ = minta::DF_S_TERJ, LISTA = minta::DF_S_LISTA,
              KONYVTAR = minta::DF_KONYVTAR;

// Appends a sub-record of data file df, filled by fill, to field f of m.
template <class Fill>
void AddSub(PMemRec m, unsigned f, uint8_t df, Fill fill) {
  CAutoMr s;
  ASSERT_TRUE(NewMemRec(&s.Mr, df));
  fill(&s.Mr);
  ASSERT_EQ(ModSubR(m, f, GetRepNum(m, f), &s.Mr), 1);
}
void AddRefs(PMemRec m, unsigned f, std::initializer_list<TDref> refs) {
  for (const TDref& r : refs) ASSERT_EQ(ModDrefR(m, f, GetRepNum(m, f), &r), 1);
}

// A book whose persons are named inside sub-records: its roles (71) name a and other, the
// roles (60) of a work it contains (52) name b, its extent (63) refers to a; its system list of
// related records (11) names b too.
void Book(PMemRec m, const TDref& a, const TDref& b, const TDref& other) {
  ASSERT_TRUE(NewMemRec(m, DOK));
  ModCstr(m, 50, "I. kotet");
  AddRefs(m, 11, {b});
  AddSub(m, 71, SZEREP, [&](PMemRec s) {
    AddRefs(s, 48, {a, other});
    ModCstrR(s, 49, 0, "szerzo");
  });
  AddSub(m, 52, MURESZ, [&](PMemRec w) {
    ModCstr(w, 48, "Elso mu");
    AddSub(w, 60, SZEREP, [&](PMemRec s) { AddRefs(s, 48, {b}); });
  });
  AddSub(m, 63, TERJ, [&](PMemRec t) {
    ModCstr(t, 48, "200 p.");
    ModDref(t, 56, &a);
  });
}

// A library record whose own list (64) nests list entries depth levels deep (field 50 of each
// entry holds the next); the innermost entry's key (48) is ref.
void NestedLists(PMemRec m, unsigned depth, const TDref& ref) {
  ASSERT_TRUE(NewMemRec(m, KONYVTAR));
  ModCstr(m, 16, "Fiokkonyvtar");
  CAutoMr inner;
  ASSERT_TRUE(NewMemRec(&inner.Mr, LISTA));
  ModDref(&inner.Mr, 48, &ref);
  for (unsigned level = 1; level < depth; ++level) {
    CAutoMr outer;
    ASSERT_TRUE(NewMemRec(&outer.Mr, LISTA));
    ASSERT_EQ(ModSubR(&outer.Mr, 50, 0, &inner.Mr), 1);
    std::swap(inner.Mr, outer.Mr);
  }
  ASSERT_EQ(ModSubR(m, 64, 0, &inner.Mr), 1);
}

std::string BodyOf(PMemRec m) {
  return std::string(reinterpret_cast<const char*>(REC_ADDR(m->DbRec)), m->DbRec->CurrSize);
}
// A record packet of the record in m under reference d.
std::vector<uint8_t> Packet(uint16_t code, PMemRec m, const TDref& d, uint16_t lockReq = 0) {
  TDbRec hd = *m->DbRec;
  hd.Code = code;
  hd.Dref = d;
  hd.LockReq = lockReq;
  hd.Empty = 0;
  hd.Bits = 0;
  std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&hd), reinterpret_cast<uint8_t*>(&hd) + 30);
  std::string body = BodyOf(m);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// The bytes of both data sets, flushed first.
std::vector<uint8_t> DataSets(const ScratchDb& db) {
  RecIdxSetsFlush();
  std::vector<uint8_t> all = ReadAll(db.DataSet("qvsys"));
  std::vector<uint8_t> kat = ReadAll(db.DataSet("qvkat"));
  all.insert(all.end(), kat.begin(), kat.end());
  return all;
}

// Two persons and a book naming them in its sub-records, one transaction: the book is stored with
// the persons' real references at each level (a repeated reference in a sub-record, one in a
// sub-record of a sub-record, a single reference in a sub-record, a system reference field of the
// record itself), byte for byte the book built with those references; a null reference whose
// number is no symbol is stored as it was sent.
TEST_F(TransactionPacketTest, WriteItemsSubRecordsGetTheRealReferences) {
  CAutoMr sent;
  Book(&sent.Mr, Sym(SZEM, 5), Sym(SZEM, 6), Sym(SZEM, 99));
  std::vector<Answer> a = Send(kA, Tranz("Konyv szerzokkel", {
      {0x0301, SymRec(SZEM, 5, {{48, "Kovacs"}})},
      {0x0302, SymRec(SZEM, 6, {{48, "Nagy"}})},
      {0x0303, Packet(srWriteRec, &sent.Mr, Sym(DOK, 7))},
  }), 0x0300);
  ASSERT_EQ(a.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i].code(), saNewRec) << i << " " << a[i].err();
  EXPECT_EQ(a[3].code(), saOk);
  TDref p5 = a[0].Ref(6), p6 = a[1].Ref(6), book = a[2].Ref(6);
  EXPECT_EQ(Field(p5, 48), "Kovacs");

  CAutoMr expected;
  Book(&expected.Mr, p5, p6, Sym(SZEM, 99));
  EXPECT_EQ(Stored(book), BodyOf(&expected.Mr));
  EXPECT_EQ(Stored(book).size(), BodyOf(&sent.Mr).size());
  EXPECT_EQ(CriticalLabError, 0);
}

// A change item (under the holder's write lock) gets the same replacement in its sub-records; a
// real reference there stays as it is.
TEST_F(TransactionPacketTest, ChangeItemsSubRecordsGetTheRealReferences) {
  Answer w = One(kA, SymRec(SZEM, 1, {{48, "Szabo"}}));
  ASSERT_EQ(w.code(), saNewRec);
  TDref old = w.Ref(6);
  CAutoMr first;
  Book(&first.Mr, old, old, old);
  TDref nul;
  MakeNullDref(&nul);
  nul.RecId.Dfile = DOK;
  Answer b = One(kA, Packet(srWriteRec, &first.Mr, nul, WRITE_LOCK));
  ASSERT_EQ(b.code(), saNewRec) << b.err();
  TDref book = b.Ref(6);

  CAutoMr changed;
  Book(&changed.Mr, Sym(SZEM, 8), old, Sym(SZEM, 8));
  std::vector<Answer> a = Send(kA, Tranz("Uj szerzo", {
      {0x0401, SymRec(SZEM, 8, {{48, "Toth"}})},
      {0x0402, Packet(srChangeRec, &changed.Mr, book, WRITE_LOCK)},
  }), 0x0400);
  ASSERT_EQ(a.size(), 2u) << "the change's saOk is not sent";
  EXPECT_EQ(a[0].code(), saNewRec);
  EXPECT_EQ(a[1].code(), saOk) << a[1].err();
  TDref p8 = a[0].Ref(6);
  CAutoMr expected;
  Book(&expected.Mr, p8, old, p8);
  EXPECT_EQ(Stored(book), BodyOf(&expected.Mr));
}

// Sub-records nested as deep as a record may hold them: the innermost reference is replaced.
TEST_F(TransactionPacketTest, DeepestNestedSubRecordGetsTheRealReference) {
  CAutoMr sent;
  NestedLists(&sent.Mr, MAX_SUBREC_DEPTH, Sym(SZEM, 3));
  std::vector<Answer> a = Send(kA, Tranz("Mely lista", {
      {0x0501, SymRec(SZEM, 3, {{48, "Kiss"}})},
      {0x0502, Packet(srWriteRec, &sent.Mr, Sym(KONYVTAR, 4))},
  }), 0x0500);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(a[1].code(), saNewRec) << a[1].err();
  CAutoMr expected;
  NestedLists(&expected.Mr, MAX_SUBREC_DEPTH, a[0].Ref(6));
  EXPECT_EQ(Stored(a[1].Ref(6)), BodyOf(&expected.Mr));
}

// A record whose sub-record body fails the record check, with a symbolic reference inside: the
// item fails with errBadRecord to its packet id and to the packet, the data sets are byte for byte
// as before (the person of the first item is not stored either), and no misuse is reported.
TEST_F(TransactionPacketTest, MalformedSubRecordFailsItsItemAndNothingIsStored) {
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
  };
  std::vector<Case> cases;
  {
    // A field number outside the sub-record's record type in the roles' directory.
    CAutoMr m;
    Book(&m.Mr, Sym(SZEM, 5), Sym(SZEM, 5), Sym(SZEM, 5));
    unsigned size = 0;
    uint8_t* sub = static_cast<uint8_t*>(GetAddrSizeR(&m.Mr, 71, 0, &size));
    ASSERT_NE(sub, nullptr);
    unsigned ptrs = sub[1] > sub[2] ? sub[1] - sub[2] - 1 : 0;
    sub[3 + 2 * ptrs] = 200;
    cases.push_back({"a field outside the sub-record's type", Packet(srWriteRec, &m.Mr, Sym(DOK, 7))});
  }
  {
    // A sub-record body cut short: its directory claims more fields than it has bytes for.
    CAutoMr m;
    Book(&m.Mr, Sym(SZEM, 5), Sym(SZEM, 5), Sym(SZEM, 5));
    unsigned size = 0;
    uint8_t* sub = static_cast<uint8_t*>(GetAddrSizeR(&m.Mr, 63, 0, &size));
    ASSERT_NE(sub, nullptr);
    sub[1] = 200;
    cases.push_back({"a sub-record directory past its body", Packet(srWriteRec, &m.Mr, Sym(DOK, 7))});
  }
  {
    CAutoMr m;
    NestedLists(&m.Mr, MAX_SUBREC_DEPTH + 1, Sym(SZEM, 5));
    cases.push_back({"sub-records nested one level too deep", Packet(srWriteRec, &m.Mr, Sym(KONYVTAR, 7))});
  }
  std::vector<uint8_t> before = DataSets(db);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Answer> a = Send(kA, Tranz("Hibas alrekord", {
        {0x0601, SymRec(SZEM, 5, {{48, "Kovacs"}})},
        {0x0602, c.record},
    }), 0x0600);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].pckid, 0x0602);
    EXPECT_EQ(a[0].err(), errBadRecord);
    EXPECT_EQ(a[1].pckid, 0x0600);
    EXPECT_EQ(a[1].err(), errBadRecord);
    EXPECT_EQ(DataSets(db), before);
    EXPECT_EQ(CriticalLabError, 0);
    EXPECT_EQ(fc_deep, 0);
  }
}

}  // namespace
