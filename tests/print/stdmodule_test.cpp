// The standard print module over a sample document with authors, imprint sub-records and copies.
#include <cstring>

#include "clcatalog.h"
#include "prtfixture.h"
#include "qvuserstr.h"
#include "stdprtmod.h"

namespace {

using namespace minta;

class StdModule : public PrintTest {
 protected:
  // The copies point at the document and the document lists the copies, so the links form a
  // circle. Only the depth limit ends an expansion, which is what the depth listings below rely
  // on.
  void SetUp() override {
    PrintTest::SetUp();
    RecordBuilder a1(DF_SZEMELY, 11), a2(DF_SZEMELY, 12);
    a1.Text(48, u8"Kovács János").Text(52, "1950-");
    a2.Text(48, u8"Szabó Éva");
    Add(a1);
    Add(a2);
    RecordBuilder c1(DF_PELDANY, 21), c2(DF_PELDANY, 22);
    // The document is built further down, so its reference is made from the number alone; it must
    // stay equal to the number given to d.
    c1.Text(48, "L-001").Ref(53, MakeRef(DF_DOK, 1));
    c2.Text(48, "L-002").Ref(53, MakeRef(DF_DOK, 1));
    Add(c1);
    Add(c2);
    // A sub-record lives inside its owner: it is put into d with Sub and is not added to the
    // service.
    RecordBuilder imp(DF_S_IMPR, 0);
    imp.Text(48, "Budapest").Text(50, u8"Móra");
    RecordBuilder d(DF_DOK, 1);
    d.Text(48, u8"A Pál utcai fiúk").RepText(59, {"1907", "1959"}).RepRef(70, {a1.Dref(), a2.Dref()});
    d.Sub(57, 0, imp);
    d.RepRef(90, {c1.Dref(), c2.Dref()});
    // These two fields show up only on request: /SYSALL prints both, /MEGJ only the note.
    d.RepText(10, {u8"megjegyzés"}).Text(8, "admin");
    Add(d);
    Doc = d.Dref();
  }
  // Prints the record in Doc with the given module parameters and returns the listing as UTF-8. A
  // test may point Doc at another record first.
  std::string List(const std::string& params) {
    TPrintJob* job = NewJob();
    job->SingleRecord = Doc;
    // Two bytes for each character and one for the end, so that empty parameters still have room
    // for the terminator.
    std::string own(params.size() * 2 + 1, '\0');
    AsciiToUserN(params.c_str(), &own[0], unsigned(own.size()));
    // "%s" stops at the first zero byte, which leaves out the unused tail of the buffer, and the
    // size argument keeps the copy inside Params.
    std::snprintf(job->Params, sizeof job->Params, "%s", own.c_str());
    TPrintRun run = Run(job, StdModuleStart);
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded and
    // the text is still returned for comparison.
    EXPECT_EQ(run.Final, uint32_t(cmPrintDone));
    return PrintTextUtf8(run.Text);
  }
  TDref Doc{};
};

// Plain listings: one line per present field, linked records summarised as "ref:main field"
// without a depth, expanded and numbered ("%4d.", 5 further in) down to the depth asked for; the
// fourth level is summarised again.
TEST_F(StdModule, PlainListingsByDepth) {
  // The imprint is expanded even at depth 0, because it is part of the record and not a link. The
  // blank after "IMPRESSZUM:" belongs to the output, so an editor that strips trailing blanks
  // would break the comparison.
  const std::string dep0 = u8R"(CIM: A Pál utcai fiúk
IMPRESSZUM: 
   1.HELY: Budapest
     KIADO: Móra
EVSZAM: 1907 ; 1959
SZERZOK: f11:Kovács János ; f12:Szabó Éva
PELDANYOK: p21:L-001 ; p22:L-002
)";
  // One level down, the authors and copies are expanded, but each copy's link back to the document
  // is already a second level and stays a summary.
  const std::string dep1 = u8R"(CIM: A Pál utcai fiúk
IMPRESSZUM: 
   1.HELY: Budapest
     KIADO: Móra
EVSZAM: 1907 ; 1959
SZERZOK: 
   1.NEV: Kovács János
     EVEK: 1950-
   2.NEV: Szabó Éva
PELDANYOK: 
   1.LELTARI: L-001
     DOKUMENTUM: a1:A Pál utcai fiúk
   2.LELTARI: L-002
     DOKUMENTUM: a1:A Pál utcai fiúk
)";
  // Both copies link to the same document, so this block serves for each of them. It covers levels
  // two and three: the document, then its authors and copies. The links back from those copies
  // would be the fourth level and are summaries again.
  const std::string copy3 = u8R"(     DOKUMENTUM: 
        1.CIM: A Pál utcai fiúk
          IMPRESSZUM: 
             1.HELY: Budapest
               KIADO: Móra
          EVSZAM: 1907 ; 1959
          SZERZOK: 
             1.NEV: Kovács János
               EVEK: 1950-
             2.NEV: Szabó Éva
          PELDANYOK: 
             1.LELTARI: L-001
               DOKUMENTUM: a1:A Pál utcai fiúk
             2.LELTARI: L-002
               DOKUMENTUM: a1:A Pál utcai fiúk
)";
  const std::string dep3 = u8R"(CIM: A Pál utcai fiúk
IMPRESSZUM: 
   1.HELY: Budapest
     KIADO: Móra
EVSZAM: 1907 ; 1959
SZERZOK: 
   1.NEV: Kovács János
     EVEK: 1950-
   2.NEV: Szabó Éva
PELDANYOK: 
   1.LELTARI: L-001
)" + copy3 + u8"   2.LELTARI: L-002\n" + copy3;
  EXPECT_EQ(List(""), dep0);
  EXPECT_EQ(List("1"), dep1);
  EXPECT_EQ(List("3"), dep3);
  EXPECT_EQ(List("9"), dep3);  // lowered to 3
  // The extra fields come after the ordinary ones, which is why the expected text can simply be
  // appended.
  EXPECT_EQ(List("/SYSALL"), dep0 + u8"BEVIVO: admin\nMEGJEGYZES: megjegyzés\n");
  EXPECT_EQ(List("/MEGJ"), dep0 + u8"MEGJEGYZES: megjegyzés\n");
}

TEST_F(StdModule, PhpListings) {
  // A single value is a plain string, while a repeated field becomes an array. A link becomes an
  // array of its own with the reference and the main field, where the plain listing has
  // "f11:Kovács János".
  const std::string php = u8R"($rekordok[] = array( 'dref' => 'a1',
 'CIM' => 'A Pál utcai fiúk',
 'IMPRESSZUM' =>  array( 
     array(  'HELY' => 'Budapest',
      'KIADO' => 'Móra',
     ) ),
 'EVSZAM' =>  array( '1907',
    '1959' ),
 'SZERZOK' =>  array( 
         array( 'dref' => 'f11',
         'fomezo' => 'Kovács János' ), 
         array( 'dref' => 'f12',
         'fomezo' => 'Szabó Éva' ) ),
 'PELDANYOK' =>  array( 
         array( 'dref' => 'p21',
         'fomezo' => 'L-001' ), 
         array( 'dref' => 'p22',
         'fomezo' => 'L-002' ) ),
);
)";
  const std::string drefonly = u8R"($rekordok[] = array( 'dref' => 'a1',
 'CIM' => 'A Pál utcai fiúk',
 'IMPRESSZUM' =>  array( 
     array(  'HELY' => 'Budapest',
      'KIADO' => 'Móra',
     ) ),
 'EVSZAM' =>  array( '1907',
    '1959' ),
 'SZERZOK' =>  array( 
     'f11' , 
     'f12'  ),
 'PELDANYOK' =>  array( 
     'p21' , 
     'p22'  ),
);
)";
  EXPECT_EQ(List("/PHP"), php);
  // The depth of 1 expands nothing here: with /DREFONLY the links remain bare references.
  EXPECT_EQ(List("1 /PHP /DREFONLY"), drefonly);
}

TEST_F(StdModule, PasswordIsMaskedInEveryMode) {
  RecordBuilder u(DF_DOLG, 7);
  u.Text(16, "Kiss Anna").Text(26, "kanna").Text(27, "Titok-99");
  Add(u);
  struct Case {
    const char* params;
    const char* expected;
  };
  const Case cases[] = {
      {"", "NEV: Kiss Anna\nAZON: kanna\nJELSZO: {titkos}\n"},
      {"/SHOWPASS", "NEV: Kiss Anna\nAZON: kanna\nJELSZO: {titkos}\n"},
      {"/PHP", "$rekordok[] = array( 'dref' => 'ad7',\n 'NEV' => 'Kiss Anna',\n 'AZON' => 'kanna',\n"
               " 'JELSZO' => '{titkos}',\n);\n"},
      {"/PHP /SHOWPASS", "$rekordok[] = array( 'dref' => 'ad7',\n 'NEV' => 'Kiss Anna',\n 'AZON' => 'kanna',\n"
                         " 'JELSZO' => '{titkos}',\n);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Makes List print the user instead of the document from the set-up.
    Doc = u.Dref();
    std::string got = List(c.params);
    EXPECT_EQ(got, c.expected);
    // A separate check on the value itself, so that it still holds if the expected texts are
    // edited later.
    EXPECT_EQ(got.find("Titok"), std::string::npos);
  }
}

}  // namespace
