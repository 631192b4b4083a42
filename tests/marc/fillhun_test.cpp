// Record building and the export driver on records served from memory: clean state per record,
// link cycles, oversize texts, the copy filter and the driver's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "dbbuilder.h"
#include "labrec.h"
#include "marccharset.h"
#include "marcfillhun.h"
#include "marcfix.h"
#include "marciso.h"

using namespace marctest;

namespace {

// The fourth argument of DataFile is the record type, so 53, 55 and 54 must agree with the RecType
// calls below. The tests use the data file and field numbers directly, so a number changed here
// has to be changed there too.
std::unique_ptr<TDbaseInfo> BuildDesc() {
  DbBuilder b;
  b.DataSet(1, "teszt");
  b.DataFile(49, "a", "Dokumentumok", 53, 1);
  b.DataFile(50, "b", "Egysegesitett", 55, 1);
  b.DataFile(70, "c", "Peldanyok", 54, 1);
  auto& sys = b.RecType(47, "SYS");
  sys.Range(3, 13);
  sys.Field(3, "MEGJ1", CSTR_FLD);
  b.RecType(53, "DOK")
      .Field(48, "CIM", CSTR_FLD)
      .Field(69, "MEGJ", CSTR_FLD)
      .Field(70, "SZERZO", REP_DREF_FLD)
      .Field(169, "RESZ", REP_DREF_FLD);
  b.RecType(54, "PLD").Field(66, "ALL", BYTE_FLD).Field(89, "HELY", DREF_FLD).Field(92, "TUL", DREF_FLD);
  b.RecType(55, "EGYS").Field(48, "NEV", CSTR_FLD);
  return b.Build();
}

std::string Own(const std::wstring& w) { return UnicodeToVarkona(w); }

// The whole structure is cleared first, padding included, because the oversize test compares
// references with memcmp. The data file number is cut to one byte.
TDref Ref(unsigned df, unsigned no) {
  TDref r;
  std::memset(&r, 0, sizeof r);
  r.RecId.RecNo = no;
  r.RecId.Dfile = uint8_t(df);
  r.UniqNum = 1;
  return r;
}

// Serves records from a map instead of a database. It owns the stored records and frees them in
// its destructor.
class MemProg : public CLocalHmProg {
 public:
  std::map<unsigned, PDbRec> recs;
  unsigned reads = 0;
  ~MemProg() override {
    for (auto& r : recs) FreeDbRec(r.second);
  }
  void SetLibrary(const TDref& d) { LibDref = d; }
  // Looks a record up by its number alone, so two data files cannot hold the same number in one
  // test. An unknown number returns 1 and leaves mr already emptied.
  int ReadRecord(PMemRec mr, const TDref* ref) override {
    FreeMemRec(mr);
    reads++;
    auto it = recs.find(ref->RecId.RecNo);
    if (it == recs.end()) return 1;
    // The caller gets a copy, so it may change or free its record without touching the stored one,
    // which can be read again.
    SetMemRec(mr, DupDbRec(it->second));
    *_memrec_dref(mr) = *ref;
    return 0;
  }
};

struct FillTest : ::testing::Test {
  // DbaseInfo is a global. Its old value is taken when the fixture is built and put back in
  // TearDown, before desc is destroyed, so the global does not point at a freed description.
  PDbaseInfo saved = DbaseInfo;
  std::unique_ptr<TDbaseInfo> desc = BuildDesc();
  MemProg prog;
  std::vector<std::string> logs;
  void SetUp() override {
    DbaseInfo = desc.get();
    LabResetState();
  }
  void TearDown() override {
    DbaseInfo = saved;
    LabResetState();
  }
  // A record kept by the program object under its number.
  void Put(unsigned df, unsigned no, const std::function<void(PMemRec)>& fill) {
    TMemRec m;
    ASSERT_EQ(1, NewMemRec(&m, TDB_df(df)));
    fill(&m);
    *_memrec_dref(&m) = Ref(df, no);
    // The map gets its own copy, with the reference already set in it, and the working record is
    // freed straight after.
    prog.recs[no] = DupDbRec(m.DbRec);
    FreeMemRec(&m);
  }
  // Goes through the same driver function as an outside caller. Messages pile up in logs over
  // several calls, so a test that counts them must allow for earlier exports.
  int Export(unsigned df, unsigned no, std::vector<std::string>& out, uint32_t opts = 0xC23,
             TCodePage cp = kkISO2) {
    TDref r = Ref(df, no);
    return ExportRecordHunMarc(out, &prog, &r, cp, opts, IsHunMarkDf,
                               [&](const std::string& s) { logs.push_back(s); }, &skipped);
  }
  std::vector<TMarcSkipped> skipped;
  // The used count must equal the whole size: each output string holds exactly one record with
  // nothing after it.
  static CHunMarcRecord Parse(const std::string& iso) {
    CHunMarcRecord rec;
    size_t used = 0;
    EXPECT_EQ(0, ReadIso2709(iso.data(), iso.size(), &used, rec, nullptr));
    EXPECT_EQ(iso.size(), used);
    return rec;
  }
};

TEST_F(FillTest, DriverAnswers) {
  std::vector<std::string> out;
  EXPECT_EQ(208, ExportRecordHunMarc(out, &prog, nullptr, kkISO2, 0xC23, IsHunMarkDf));
  // A reference with record number 0xFFFFFF is answered with 208 just like a null pointer.
  TDref nul = Ref(49, 0xFFFFFF);
  EXPECT_EQ(208, ExportRecordHunMarc(out, &prog, &nul, kkISO2, 0xC23, IsHunMarkDf));
  // A data file that is not exported as HUNMARC: nothing, and one log line.
  Put(50, 7, [](PMemRec m) { ModCstr(m, 48, Own(L"Egységes").c_str()); });
  EXPECT_EQ(0, Export(50, 7, out));
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(1u, logs.size());
  EXPECT_NE(std::string::npos, logs[0].find("IS_HUNMARK(50) returned false")) << logs[0];
  // A record that cannot be read gives nothing and no error.
  EXPECT_EQ(0, Export(49, 99, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(FillTest, ABookComesOutWithItsTitleAndControlFields) {
  Put(49, 1, [](PMemRec m) { ModCstr(m, 48, Own(L"A kőszívű ember fiai").c_str()); });
  std::vector<std::string> out;
  ASSERT_EQ(0, Export(49, 1, out));
  ASSERT_EQ(1u, out.size());
  CHunMarcRecord r = Parse(out[0]);
  TDref self = Ref(49, 1);
  // Field 001 is the record's own reference in its text form, which ties the output back to the
  // database.
  EXPECT_EQ(Dref2Str(&self), r.Find(1)->at(0).text);
  EXPECT_EQ(16u, r.Find(5)->at(0).text.size());
  EXPECT_EQ(40u, r.Find(8)->at(0).text.size());
  EXPECT_EQ(InternalToIso(Own(L"A kőszívű ember fiai")), r.Sub(245, 'a'));
  // No authors, no field 52: class 3, the title's first indicator "0" and two for "A ".
  EXPECT_EQ("02", r.Find(245)->at(0).text);
  EXPECT_EQ('a', r.leader[6]);
  EXPECT_EQ(' ', r.leader[19]);
}

// Record 1 has a note in field 69 that record 2 lacks, so anything carried over from the first
// export would show in the second. The same record exported by a fresh object gives the expected
// text.
TEST_F(FillTest, ARecordAfterAnotherEqualsTheRecordAlone) {
  Put(49, 1, [](PMemRec m) {
    ModCstr(m, 48, Own(L"Első").c_str());
    ModCstr(m, 69, Own(L"Megjegyzés").c_str());
  });
  Put(49, 2, [](PMemRec m) { ModCstr(m, 48, Own(L"Második").c_str()); });
  CClientFillHun both(&prog), alone(&prog);
  both.SetOptions(kkISO2, 0xC23, &prog);
  alone.SetOptions(kkISO2, 0xC23, &prog);
  TDref a = Ref(49, 1), b = Ref(49, 2);
  // Held is filled by hand before each export to prove that PrepareExportRecord does not let an
  // old value into the record.
  both.Held = Own(L"maradék");
  both.PrepareExportRecord(&a);
  both.Held = Own(L"maradék");
  both.PrepareExportRecord(&b);
  alone.PrepareExportRecord(&b);
  ASSERT_EQ(2u, both.Texts.size());
  ASSERT_EQ(1u, alone.Texts.size());
  EXPECT_EQ(alone.Texts[0], both.Texts[1]);
}

// Record 1 names record 2 as a part and record 2 names record 1. With ExportChildren on, each must
// come out once, and coming back to record 1 must end in a log line instead of another round.
TEST_F(FillTest, ALinkCycleBetweenPartsEnds) {
  TDref r1 = Ref(49, 1), r2 = Ref(49, 2);
  Put(49, 1, [&](PMemRec m) {
    ModCstr(m, 48, Own(L"Egy").c_str());
    ModDrefR(m, 169, 999, &r2);
  });
  Put(49, 2, [&](PMemRec m) {
    ModCstr(m, 48, Own(L"Kettő").c_str());
    ModDrefR(m, 169, 999, &r1);
  });
  CClientFillHun fill(&prog);
  fill.SetOptions(kkISO2, 0xC23, &prog);
  fill.ExportChildren = 1;
  fill.Log = [&](const std::string& s) { logs.push_back(s); };
  fill.PrepareExportRecord(&r1);
  EXPECT_EQ(2u, fill.Texts.size());
  ASSERT_EQ(1u, logs.size());
  // Position 0 means that the message begins with the reference of the record that closed the
  // cycle.
  EXPECT_EQ(0u, logs[0].find(Dref2Str(&r1))) << logs[0];
}

TEST_F(FillTest, AnOversizeNoteIsRefusedOrWrittenWhole) {
  // The letter takes two bytes in UTF-8 and one in ISO-8859-2. The 5000 letters thus make 10 000
  // bytes, too many for the four-digit length of a directory entry, or 5000, which fit.
  std::wstring note(5000, L'ő');
  Put(49, 1, [&](PMemRec m) {
    ModCstr(m, 48, Own(L"Cím").c_str());
    ModCstr(m, 69, Own(note).c_str());
  });
  for (TCodePage cp : {kkUTF8, kkISO2}) {
    std::vector<std::string> out;
    EXPECT_EQ(0, Export(49, 1, out, 0xC23, cp));
    if (cp == kkUTF8) {
      EXPECT_TRUE(out.empty());  // 10 000 bytes in one field: the writer refuses it
      EXPECT_FALSE(logs.empty());
      // ... and the caller learns which record and why, to report it.
      ASSERT_EQ(1u, skipped.size());
      TDref want = Ref(49, 1);
      // Compares every byte of the reference, which works because Ref clears the structure before
      // filling it.
      EXPECT_EQ(0, std::memcmp(&want, &skipped[0].ref, sizeof want));
      EXPECT_EQ(int(MARC_REFUSED_CODE), skipped[0].code);
      EXPECT_EQ(int(MARC_ERR_TOO_LONG), skipped[0].why);
      EXPECT_NE(std::string::npos, MarcSkippedReason(skipped[0]).find("ISO 2709"));
    } else {
      ASSERT_EQ(1u, out.size());
      EXPECT_EQ(5000u, Parse(out[0]).Sub(500, 'a').size());
      // The UTF-8 pass left one entry here, so this also requires the driver to empty the list at
      // the start of a call.
      EXPECT_TRUE(skipped.empty());
    }
  }
}

TEST_F(FillTest, CopyFilter) {
  TDref lib = Ref(40, 1), other = Ref(40, 2), place = Ref(64, 3);
  // A copy is the library's own when its field 92 holds this reference.
  prog.SetLibrary(lib);
  struct {
    int peld, sajat, kszr, mokka;
    bool own;
    bool accepted;
  } cases[] = {
      {0, 1, 1, 0, true, false},  {1, 1, 0, 0, true, true},   {1, 1, 0, 0, false, false},
      {1, 0, 1, 0, true, false},  {1, 0, 1, 0, false, true},  {1, 1, 1, 0, false, true},
      {1, 0, 0, 1, true, false},
  };
  // With PeldanytIs at 0 nothing passes. SajatPld alone lets own copies through, and KszrPeldany
  // lets other libraries' copies through, with or without SajatPld. MokkaExport alone refuses an
  // own copy.
  for (const auto& c : cases) {
    CClientFillHun fill(&prog);
    fill.PeldanytIs = c.peld;
    fill.SajatPld = c.sajat;
    fill.KszrPeldany = c.kszr;
    fill.MokkaExport = c.mokka;
    TMemRec m;
    ASSERT_EQ(1, NewMemRec(&m, 70));
    ModDref(&m, 92, c.own ? &lib : &other);
    ModDref(&m, 89, &place);
    EXPECT_EQ(c.accepted, fill.AcceptLinked(&m)) << c.peld << c.sajat << c.kszr << c.mokka << c.own;
    if (c.accepted) {
      // The test never sets field 66, so its presence shows that AcceptLinked itself fills it in
      // an accepted copy.
      EXPECT_NE(nullptr, GetFldAddr(&m, 66));
    }
    FreeMemRec(&m);
  }
  // DefPeldany: only the copies whose field holds the given reference.
  for (bool match : {true, false}) {
    CClientFillHun fill(&prog);
    fill.PeldanytIs = fill.SajatPld = 1;
    fill.DefPeldany = 1;
    fill.DefPeldanyFld = 89;
    // Field 89 holds place in both rounds and only the wanted reference changes. The other
    // settings accept an own copy, as the table above shows, so the result depends on this
    // comparison alone.
    fill.DefPeldanyRef = match ? place : other;
    TMemRec m;
    ASSERT_EQ(1, NewMemRec(&m, 70));
    ModDref(&m, 92, &lib);
    ModDref(&m, 89, &place);
    EXPECT_EQ(match, fill.AcceptLinked(&m));
    FreeMemRec(&m);
  }
  // Records other than copies always pass.
  CClientFillHun fill(&prog);
  TMemRec m;
  // The filler has none of its options set here, and data file 49 holds documents, not copies.
  ASSERT_EQ(1, NewMemRec(&m, 49));
  EXPECT_TRUE(fill.AcceptLinked(&m));
  FreeMemRec(&m);
}

}  // namespace
