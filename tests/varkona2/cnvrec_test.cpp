// Record conversion of shared databases: view and pack of library data blocks, the df 203 lists,
// the document view, the nested references of record type 53, and a bounded mutation run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "../prog/libfixture.h"
#include "cnvrec.h"

using namespace libfix;
using namespace minta;

namespace {

std::vector<uint8_t> Body(const TMemRec* mr) {
  const uint8_t* b = REC_ADDR(mr->DbRec);
  return std::vector<uint8_t>(b, b + mr->DbRec->CurrSize);
}

// ConvertLibraryRecord, freeing the buffer the handle held when it was replaced.
int Pack(PMemRec rec, PMemRec lib) {
  PDbRec old = rec->DbRec;
  int r = ConvertLibraryRecord(rec, lib);
  if (rec->DbRec != old) FreeDbRec(old);
  return r;
}

class RecordConversionTest : public LibFixture {
 protected:
  void SetUp() override {
    LibFixture::SetUp();
    other_ = Add(DF_TELEPULES);
    member_ = Add(DF_TELEPULES);
    Change(member_, [&](PMemRec r) { ModDref(r, 117, &member_); });  // its df 203 key
    central_ = Add(DF_KISTERSEG, [&](PMemRec r) {
      AddRef(r, 110, member_);
      AddRef(r, 110, other_);
    });
    main_ = Add(DF_KONYVTAR, [&](PMemRec r) { AddRef(r, 108, central_); });
    x1_ = Add(DF_DOK);
    x2_ = Add(DF_DOK);
    x3_ = Add(DF_SZEMELY);
    InstallLibraryConversion();
    ASSERT_EQ(0, LoadAllLibraries(0));
    ASSERT_EQ(1, MainLibrary()->Shared);
    ASSERT_NE(nullptr, MainLibrary()->ReadHook);
  }
  PMemRec Lib(const TDref& ref) {
    LibraryContext* c = FindLibrary(&ref);
    EXPECT_NE(nullptr, c);
    return c ? &c->LibRec : nullptr;
  }
  // A list entry keyed by key with references.
  void Entry(PMemRec rec, unsigned fld, const TDref& key, std::initializer_list<TDref> refs) {
    CAutoMr s;
    ASSERT_EQ(1, NewMemRec(&s.Mr, TDB_df(FldTypeParam(FLD_TYPE(rec, fld)))));
    ModDref(&s.Mr, 48, &key);
    for (const TDref& r : refs) AddRef(&s.Mr, 49, r);
    ASSERT_NE(0, ModSubR(rec, fld, GetRepNum(rec, fld), &s.Mr));
  }
  // A record in the library's view, of the kind named.
  void Fill(const std::string& kind, PMemRec r) {
    if (kind == "df45") {
      ModCstr(r, 47, "szoveg");
      ModLong(r, 28, 1234);
      ModLong(r, 50, -5);
      ModByte(r, 52, 7);
      Entry(r, 54, x1_, {x2_});
      ModDref(r, 56, &x1_);
      Entry(r, 57, x3_, {x1_, x2_});
      Entry(r, 58, x2_, {});
      ModDref(r, 59, &x2_);
      ModLong(r, 60, 60);
      ModLongR(r, 61, 0, 11);
      ModLongR(r, 61, 1, 12);
      ModLong(r, 62, 62);
      AddRef(r, 63, x1_);
      AddRef(r, 63, x3_);
      Entry(r, 66, x1_, {x3_});
      AddRef(r, 106, x2_);
      AddRef(r, 106, x1_);
    } else if (kind == "df156") {
      Entry(r, 60, x1_, {x2_});
      ModDref(r, 61, &x3_);
      ModDref(r, 65, &x1_);
      Entry(r, 66, x2_, {x1_});
      Entry(r, 67, x3_, {});
      ModLong(r, 68, 68);
      ModLong(r, 69, 69);
      AddRef(r, 70, x2_);
      Entry(r, 73, x1_, {});
    } else if (kind == "df22") {
      Entry(r, 53, x1_, {x2_});
      Entry(r, 54, x2_, {x1_});
      Entry(r, 55, x3_, {});
      Entry(r, 56, x1_, {x3_, x3_});
    } else if (kind == "rt33") {
      Entry(r, 119, x1_, {x2_});
      Entry(r, 120, x2_, {x3_});
      Entry(r, 121, x3_, {x1_});
      Entry(r, 122, x1_, {});
    } else if (kind == "rt33plain") {
      Entry(r, 119, x1_, {x2_});
      Entry(r, 120, x2_, {x3_});
      Entry(r, 121, x3_, {x1_});
    } else if (kind == "df203") {
      AddRef(r, 54, x1_);
      AddRef(r, 54, x2_);
      ModCstrR(r, 55, 0, "egy");
      ModCstrR(r, 56, 0, "ketto");
      ModCstrR(r, 56, 1, "harom");
    } else if (kind == "df61") {
      ModCstr(r, 48, "Cim");
      ModCstr(r, 190, "negyvenkilenc");
      ModCstr(r, 189, "otven");
      ModCstr(r, 192, "otvenegy");
    }
  }

  TDref main_, central_, member_, other_, x1_, x2_, x3_;
};

struct Kind {
  const char* name;
  unsigned df;
  unsigned list;  // the block list field (0: none)
};
const Kind kKinds[] = {
    {"df45", DF_ADAT45, 82},  {"df156", DF_ADAT156, 74},   {"df22", DF_FIOK, 59},
    {"rt33", DF_TELEPULES, 116}, {"rt33plain", DF_KONYVTAR, 116}, {"df203", DF_ADAT203, 59},
    {"df61", DF_IDOSZAM, 194},
};

TEST_F(RecordConversionTest, ViewThenPackGivesTheStoredBytesBack) {
  PMemRec lib = Lib(member_);
  ASSERT_NE(nullptr, lib);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Rec r(k.df);
    Fill(k.name, r.mr());
    std::vector<uint8_t> view = Body(r.mr());
    r.mr()->DbRec->Bits |= CONVERTED_MARK;
    // Packing moves the view into the library's block.
    ASSERT_EQ(0, Pack(r.mr(), lib));
    bool doc = k.df == DF_IDOSZAM;  // the document view keeps no mark
    if (!doc) {
      EXPECT_EQ(0, r.mr()->DbRec->Bits & CONVERTED_MARK);
    }
    EXPECT_TRUE(HasLibEntry(r.mr(), &member_) || GetRepNum(r.mr(), k.list) > 0);
    EXPECT_NE(view, Body(r.mr()));
    // Viewing and packing once more reaches the stored form, and from there it is stable.
    ApplyLibraryView(r.mr(), lib);
    ASSERT_EQ(0, Pack(r.mr(), lib));
    std::vector<uint8_t> stored = Body(r.mr());
    ApplyLibraryView(r.mr(), lib);
    if (!doc) {
      EXPECT_NE(0, r.mr()->DbRec->Bits & CONVERTED_MARK);
    }
    ASSERT_EQ(0, Pack(r.mr(), lib));
    EXPECT_EQ(stored, Body(r.mr()));
  }
}

TEST_F(RecordConversionTest, TheViewHoldsTheLibrarysValues) {
  PMemRec lib = Lib(member_);
  Rec r(DF_ADAT45);
  Fill("df45", r.mr());
  r.mr()->DbRec->Bits |= CONVERTED_MARK;
  ASSERT_EQ(0, Pack(r.mr(), lib));
  EXPECT_EQ(nullptr, GetFldAddr(r.mr(), 47));
  EXPECT_EQ(0u, GetRepNum(r.mr(), 61));
  ASSERT_EQ(1u, GetRepNum(r.mr(), 82));
  ApplyLibraryView(r.mr(), lib);
  EXPECT_STREQ("szoveg", static_cast<const char*>(GetFldAddr(r.mr(), 47)));
  EXPECT_EQ(1234, GetLong(r.mr(), 28));
  EXPECT_EQ(-5, GetLong(r.mr(), 50));
  EXPECT_EQ(7u, GetByte(r.mr(), 52));
  ASSERT_EQ(2u, GetRepNum(r.mr(), 61));
  EXPECT_EQ(12, GetLongR(r.mr(), 61, 1));
  EXPECT_EQ(2u, GetRepNum(r.mr(), 106));
  EXPECT_EQ(1u, GetRepNum(r.mr(), 57));
  // Another library has no block of its own: the record stays unchanged and unmarked.
  Rec s(DF_ADAT45);
  Fill("df45", s.mr());
  s.mr()->DbRec->Bits |= CONVERTED_MARK;
  ASSERT_EQ(0, Pack(s.mr(), lib));
  std::vector<uint8_t> stored = Body(s.mr());
  ApplyLibraryView(s.mr(), Lib(other_));
  EXPECT_EQ(stored, Body(s.mr()));
  EXPECT_EQ(0, s.mr()->DbRec->Bits & CONVERTED_MARK);
}

TEST_F(RecordConversionTest, AnEmptiedBlockIsRemoved) {
  PMemRec lib = Lib(member_);
  Rec r(DF_ADAT156);
  Fill("df156", r.mr());
  r.mr()->DbRec->Bits |= CONVERTED_MARK;
  ASSERT_EQ(0, Pack(r.mr(), lib));
  ASSERT_EQ(1u, GetRepNum(r.mr(), 74));
  ApplyLibraryView(r.mr(), lib);
  for (int f : {60, 61, 65, 66, 67, 68, 69, 70, 73}) DelFld(r.mr(), unsigned(f));
  ASSERT_EQ(0, Pack(r.mr(), lib));
  EXPECT_EQ(0u, GetRepNum(r.mr(), 74));
}

// A record's list entry whose references cannot all be copied: here a null reference, which the
// record layer stores from a file but its setters refuse. The view keeps the record's entry whole
// and reports the step, and packing refuses the write instead of storing a cut field 58.
TEST_F(RecordConversionTest, ReferencesThatCannotBeCopiedAreNeverCut) {
  PMemRec lib = Lib(member_);
  const TDref refs[2] = {x2_, TDref{}};  // the second one has data file 0
  // An entry of list fld keyed by key in keyFld, whose refFld holds refs.
  auto entryWithNullRef = [&](PMemRec rec, unsigned fld, unsigned keyFld, const TDref& key,
                              unsigned refFld) {
    CAutoMr e;
    ASSERT_EQ(1, NewMemRec(&e.Mr, TDB_df(FldTypeParam(FLD_TYPE(rec, fld)))));
    ASSERT_NE(0, ModDref(&e.Mr, keyFld, &key));
    ASSERT_NE(0, _ModFixAllR(&e.Mr, refFld, 2, sizeof(TDref), refs));
    ASSERT_NE(0, ModSubR(rec, fld, GetRepNum(rec, fld), &e.Mr));
  };
  auto captured = [](const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
  };
  {
    SCOPED_TRACE("view: the 55 list of df 45");
    Rec r(DF_ADAT45);
    Entry(r.mr(), 57, x3_, {x1_});
    r.mr()->DbRec->Bits |= CONVERTED_MARK;
    ASSERT_EQ(0, Pack(r.mr(), lib));
    ASSERT_EQ(0u, GetRepNum(r.mr(), 57));
    entryWithNullRef(r.mr(), 57, 48, x3_, 49);  // the block's entry matches it by its key
    std::string out = captured([&] { ApplyLibraryView(r.mr(), lib); });
    EXPECT_NE(out.find("!break:dbdef/varkona2/cnvrec/"), std::string::npos) << out;
    EXPECT_NE(out.find(": 4242:0031\n"), std::string::npos) << out;  // step 49
    ASSERT_EQ(1u, GetRepNum(r.mr(), 57));
    CAutoMr e;
    ASSERT_TRUE(GetSubR(r.mr(), 57, 0, &e.Mr));
    EXPECT_EQ(2u, GetRepNum(&e.Mr, 49));
  }
  {
    SCOPED_TRACE("pack: the df 203 blocks into field 58");
    Rec r(DF_ADAT203);
    Fill("df203", r.mr());
    entryWithNullRef(r.mr(), 59, 57, other_, 54);  // another library's block
    r.mr()->DbRec->Bits |= CONVERTED_MARK;
    int rc = 0;
    std::string out = captured([&] { rc = Pack(r.mr(), lib); });
    EXPECT_EQ(56, rc) << out;
  }
}

// Packing a record whose field cannot be read whole (its count names one value more than its
// bytes hold) refuses the write with the step's code, never storing part of the field: the df 203
// references (54) and texts (55) moved into the library's block (54) and, through the pairs of
// df 45, the reference array of field 106 (41).
TEST_F(RecordConversionTest, AFieldThatCannotBeReadWholeIsNeverPackedInPart) {
  PMemRec lib = Lib(member_);
  struct Case {
    const char* kind;
    unsigned df, fld;
    int code;
  } cases[] = {{"df203", DF_ADAT203, 54, 54},
               {"df203", DF_ADAT203, 55, 54},
               {"df45", DF_ADAT45, 106, 41}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " field " + std::to_string(c.fld));
    Rec r(c.df);
    Fill(c.kind, r.mr());
    uint8_t* count = static_cast<uint8_t*>(GetFldAddr(r.mr(), c.fld));
    ASSERT_NE(nullptr, count);
    unsigned n = count[0];
    count[0] = uint8_t(n + 1);
    ASSERT_EQ(n + 1, GetRepNum(r.mr(), c.fld));
    r.mr()->DbRec->Bits |= CONVERTED_MARK;
    testing::internal::CaptureStdout();
    int rc = Pack(r.mr(), lib);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.code, rc) << out;
  }
}

// A df 203 block whose text field 55 cannot be read (its count names one text more than its bytes
// hold): packing, which reads every block back into the record, refuses the write with the step's
// code; the view reports the step and keeps the block's other values. Neither ever throws.
TEST_F(RecordConversionTest, ADf203BlockTextThatCannotBeReadIsReported) {
  PMemRec lib = Lib(member_);
  auto appendDamagedBlock = [&](PMemRec rec, const TDref& key) {
    CAutoMr b;
    ASSERT_EQ(1, NewMemRec(&b.Mr, TDB_df(FldTypeParam(FLD_TYPE(rec, 59)))));
    ASSERT_NE(0, ModDref(&b.Mr, 57, &key));
    AddRef(&b.Mr, 54, x1_);
    ASSERT_NE(0, ModCstrR(&b.Mr, 55, 0, "egy"));
    uint8_t* count = static_cast<uint8_t*>(GetFldAddr(&b.Mr, 55));
    ASSERT_NE(nullptr, count);
    count[0] = 2;
    ASSERT_EQ(nullptr, GetFldAddrR(&b.Mr, 55, 0));
    ASSERT_NE(0, ModSubR(rec, 59, GetRepNum(rec, 59), &b.Mr));
  };
  {
    SCOPED_TRACE("pack: another library's block");
    Rec r(DF_ADAT203);
    Fill("df203", r.mr());
    appendDamagedBlock(r.mr(), other_);
    r.mr()->DbRec->Bits |= CONVERTED_MARK;
    testing::internal::CaptureStdout();
    int rc = Pack(r.mr(), lib);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(56, rc) << out;
  }
  {
    SCOPED_TRACE("view: the library's own block");
    Rec r(DF_ADAT203);
    appendDamagedBlock(r.mr(), member_);  // the member library's df 203 key is its reference
    testing::internal::CaptureStdout();
    ApplyLibraryView(r.mr(), lib);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("!break:dbdef/varkona2/cnvrec/"), std::string::npos) << out;
    EXPECT_EQ(1u, GetRepNum(r.mr(), 54));
    EXPECT_EQ(0u, GetRepNum(r.mr(), 55));
  }
}

TEST_F(RecordConversionTest, RecordsWithNothingToConvertAreSentUnchanged) {
  PMemRec lib = Lib(member_);
  struct Case {
    const char* name;
    unsigned df;
    std::function<void(PMemRec)> fill;
  };
  const Case cases[] = {
      {"df 45 without mapped fields or mark", DF_ADAT45, [](PMemRec r) { ModCstr(r, 8, "bevivo"); }},
      {"type 53 without field 180", DF_DOK, [](PMemRec r) { ModCstr(r, 48, "Cim"); }},
      {"a record of another kind", DF_SZEMELY, [](PMemRec r) { ModCstr(r, 48, "Nev"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r(c.df);
    c.fill(r.mr());
    PDbRec before = r.mr()->DbRec;
    std::vector<uint8_t> body = Body(r.mr());
    EXPECT_EQ(-1, ConvertLibraryRecord(r.mr(), lib));
    EXPECT_EQ(before, r.mr()->DbRec);
    EXPECT_EQ(body, Body(r.mr()));
    // The write hook hands over the caller's own buffer.
    EXPECT_EQ(before, CnvRecWriteHook(r.mr(), 0));
  }
}

TEST_F(RecordConversionTest, NestedReferencesOfType53AreCollectedIntoField90) {
  Rec r(DF_DOK);
  AddRef(r.mr(), 90, x3_);
  // Entry 0: x1 with a nested entry holding x2 and a deeper one holding x3.
  CAutoMr deep, mid, top;
  ASSERT_EQ(1, NewMemRec(&deep.Mr, TDB_df(DF_S_LISTA)));
  AddRef(&deep.Mr, 49, x3_);
  ASSERT_EQ(1, NewMemRec(&mid.Mr, TDB_df(DF_S_LISTA)));
  AddRef(&mid.Mr, 49, x2_);
  ASSERT_NE(0, ModSubR(&mid.Mr, 50, 0, &deep.Mr));
  ASSERT_EQ(1, NewMemRec(&top.Mr, TDB_df(DF_S_LISTA)));
  AddRef(&top.Mr, 49, x1_);
  ASSERT_NE(0, ModSubR(&top.Mr, 50, 0, &mid.Mr));
  ASSERT_NE(0, ModSubR(r.mr(), 180, 0, &top.Mr));
  ASSERT_EQ(0, Pack(r.mr(), Lib(member_)));
  EXPECT_EQ(0u, GetRepNum(r.mr(), 180));
  ASSERT_EQ(4u, GetRepNum(r.mr(), 90));
  const TDref want[] = {x3_, x1_, x2_, x3_};
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(DREFEQ(GetFldAddrR(r.mr(), 90, i), &want[i])) << i;
}

TEST_F(RecordConversionTest, TheDocumentViewKeepsOneEntryPerLibrary) {
  PMemRec m = Lib(member_), o = Lib(other_);
  Rec r(DF_IDOSZAM);
  Fill("df61", r.mr());
  ASSERT_EQ(0, Pack(r.mr(), m));
  EXPECT_EQ(nullptr, GetFldAddr(r.mr(), 190));
  EXPECT_TRUE(HasLibEntry(r.mr(), &member_));
  EXPECT_FALSE(HasLibEntry(r.mr(), &other_));
  // The other library sees nothing of the member's values; the default library gets an entry.
  ApplyLibraryView(r.mr(), o);
  EXPECT_EQ(nullptr, GetFldAddr(r.mr(), 190));
  EXPECT_TRUE(HasLibEntry(r.mr(), &main_));
  ModCstr(r.mr(), 190, "masik");
  ASSERT_EQ(0, Pack(r.mr(), o));
  ApplyLibraryView(r.mr(), m);
  EXPECT_STREQ("negyvenkilenc", static_cast<const char*>(GetFldAddr(r.mr(), 190)));
  EXPECT_STREQ("otvenegy", static_cast<const char*>(GetFldAddr(r.mr(), 192)));
  ApplyLibraryView(r.mr(), o);
  EXPECT_STREQ("masik", static_cast<const char*>(GetFldAddr(r.mr(), 190)));
  EXPECT_EQ(nullptr, GetFldAddr(r.mr(), 189));
}

// A document whose library entry cannot be stored (the entry's copy of a long view value would
// take the record past the largest record buffer): the write is refused with the step's code and
// the record keeps its view values, instead of being sent without them and without the entry.
TEST_F(RecordConversionTest, ADocumentViewThatCannotBeSavedIsRefused) {
  const std::string longText(40000, 'x');
  auto longDocument = [&](Rec* r) {
    Fill("df61", r->mr());
    ASSERT_EQ(1, ModCstr(r->mr(), 190, longText.c_str()));
  };
  {
    SCOPED_TRACE("ConvertLibraryRecord");
    Rec r(DF_IDOSZAM);
    longDocument(&r);
    testing::internal::CaptureStdout();
    int rc = Pack(r.mr(), Lib(member_));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(194, rc) << out;
    EXPECT_NE(out.find("!break:dbdef/varkona2/cnvdoc/"), std::string::npos) << out;
    EXPECT_EQ(longText.size() + 1, GetFldSize(r.mr(), 190));
    EXPECT_FALSE(HasLibEntry(r.mr(), &member_));
  }
  {
    SCOPED_TRACE("the write hook");
    ASSERT_EQ(0, SelectLibrary(&member_, 1));
    Rec r(DF_IDOSZAM);
    longDocument(&r);
    std::vector<uint8_t> body = Body(r.mr());
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, CnvRecWriteHook(r.mr(), 1));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(body, Body(r.mr()));
    SelectMainLibrary(1);
  }
}

TEST_F(RecordConversionTest, NotSharedMeansNoConversion) {
  MainLibrary()->Shared = 0;
  Rec r(DF_IDOSZAM);
  Fill("df61", r.mr());
  EXPECT_EQ(-1, ConvertLibraryRecord(r.mr(), Lib(member_)));
  std::vector<uint8_t> body = Body(r.mr());
  ApplyLibraryView(r.mr(), Lib(member_));
  EXPECT_EQ(body, Body(r.mr()));
  MainLibrary()->Shared = 1;
}

TEST_F(RecordConversionTest, TheHooksWorkOnTheCurrentLibrary) {
  ASSERT_EQ(0, SelectLibrary(&member_, 1));
  Rec r(DF_ADAT45);
  Fill("df45", r.mr());
  r.mr()->DbRec->Bits |= CONVERTED_MARK;
  PDbRec given = r.mr()->DbRec;
  PDbRec sent = CnvRecWriteHook(r.mr(), 0);
  ASSERT_NE(nullptr, sent);
  ASSERT_NE(given, sent);
  EXPECT_EQ(given, r.mr()->DbRec);  // flag 0: the caller keeps its buffer
  CAutoMr stored(sent);
  EXPECT_EQ(1u, GetRepNum(&stored.Mr, 82));
  EXPECT_EQ(1, CnvRecReadHook(&stored.Mr));
  EXPECT_STREQ("szoveg", static_cast<const char*>(GetFldAddr(&stored.Mr, 47)));
  // With the flag the new buffer replaces the caller's.
  PDbRec again = CnvRecWriteHook(&stored.Mr, 1);
  EXPECT_EQ(again, stored.Mr.DbRec);
  SelectMainLibrary(1);
}

// A description whose record type 118 has more fields than the map has rows.
TEST_F(RecordConversionTest, AMapTypeWithMoreThanSixteenFieldsStaysInBounds) {
  std::unique_ptr<TDbaseInfo> wide = MakeSampleDescription();
  TRecTypeDesc big = *wide->RecTypeDescs[LIBDATA_MAP_RT - wide->RtOff];
  big.FldNum = 40;
  big.FTypes.resize(40, CSTR_FLD);
  wide->RecTypeDescs[LIBDATA_MAP_RT - wide->RtOff] = &big;
  PDbaseInfo keep = DbaseInfo;
  DbaseInfo = wide.get();
  PMemRec lib = Lib(member_);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Rec r(k.df);
    Fill(k.name, r.mr());
    r.mr()->DbRec->Bits |= CONVERTED_MARK;
    EXPECT_EQ(0, Pack(r.mr(), lib));
    ApplyLibraryView(r.mr(), lib);
  }
  DbaseInfo = keep;
}

// Random records of every kind, with random blocks and references: an error code or -1, never a
// crash or an access out of bounds (the sanitizers watch). VK_SOAK=N runs N rounds.
TEST_F(RecordConversionTest, MutationRunStaysInBounds) {
  const char* soak = std::getenv("VK_SOAK");
  unsigned rounds = soak ? unsigned(std::strtoul(soak, nullptr, 10)) : 300;
  std::mt19937 rng(12345);
  const TDref refs[] = {member_, other_, central_, main_, x1_, x2_, x3_};
  auto ref = [&] { return refs[rng() % 7]; };
  PMemRec libs[] = {Lib(member_), Lib(other_), Lib(central_), &MainLibrary()->LibRec};
  // A random list entry, nested up to a few levels.
  std::function<void(PMemRec, unsigned, int)> entry = [&](PMemRec rec, unsigned fld, int depth) {
    CAutoMr s;
    if (!IsRepSubType(FLD_TYPE(rec, fld)) || NewMemRec(&s.Mr, TDB_df(FldTypeParam(FLD_TYPE(rec, fld)))) != 1)
      return;
    // Keys and references where the entry's type has them (48/57 key, 49 references, 50 nesting).
    for (unsigned key : {48u, 57u})
      if (FLD_TYPE(&s.Mr, key) == DREF_FLD && rng() % 4) {
        TDref k = ref();
        ModDref(&s.Mr, key, &k);
      }
    for (unsigned i = rng() % 3; i > 0 && FLD_TYPE(&s.Mr, 49) == REP_DREF_FLD; --i) {
      TDref k = ref();
      ModDrefR(&s.Mr, 49, GetRepNum(&s.Mr, 49), &k);
    }
    if (depth < 3 && rng() % 3 == 0) entry(&s.Mr, 50, depth + 1);
    if (REC_ADDR(s.Mr.DbRec)[1] > 0)
      ModSubR(rec, fld, rng() % 4 == 0 ? 0 : GetRepNum(rec, fld), &s.Mr);
  };
  const unsigned kinds[] = {DF_ADAT45, DF_ADAT156, DF_FIOK, DF_TELEPULES, DF_KISTERSEG,
                            DF_KONYVTAR, DF_ADAT203, DF_IDOSZAM, DF_DOK};
  for (unsigned round = 0; round < rounds; ++round) {
    Rec r(kinds[rng() % 9]);
    PRecTypeDesc d = r.mr()->RDesc;
    ASSERT_NE(nullptr, d);
    for (unsigned n = rng() % 12; n > 0; --n) {
      unsigned fld = d->FldOff + rng() % d->FldNum;
      TFieldType t = FLD_TYPE(r.mr(), fld);
      TDref k = ref();
      if (IsRepSubType(t)) {
        // Blocks and list entries, some with blocks of their own inside.
        entry(r.mr(), fld, 0);
      } else if (t == DREF_FLD) {
        ModDref(r.mr(), fld, &k);
      } else if (t == REP_DREF_FLD) {
        ModDrefR(r.mr(), fld, GetRepNum(r.mr(), fld), &k);
      } else if (t == LONG_FLD) {
        ModLong(r.mr(), fld, int32_t(rng()));
      } else if (t == REP_LONG_FLD) {
        ModLongR(r.mr(), fld, GetRepNum(r.mr(), fld), int32_t(rng() % 5));
      } else if (t == BYTE_FLD) {
        ModByte(r.mr(), fld, char(rng()));
      } else if (t == CSTR_FLD) {
        ModCstr(r.mr(), fld, std::string(1 + rng() % 9, char('a' + rng() % 26)).c_str());
      } else if (t == REP_CSTR_FLD) {
        ModCstrR(r.mr(), fld, GetRepNum(r.mr(), fld), "x");
      }
    }
    if (rng() % 2) r.mr()->DbRec->Bits |= CONVERTED_MARK;
    PMemRec lib = libs[rng() % 4];
    ApplyLibraryView(r.mr(), lib);
    int rc = Pack(r.mr(), lib);
    EXPECT_GE(rc, -1);
    EXPECT_LE(rc, 73);
  }
}

}  // namespace
