// The import descriptor: the error table and the action table through `impread desc` on the
// sample description, and the letters and tables read directly.
#include <gtest/gtest.h>

#include <fstream>

#include "impfix.h"
#include "scratch.h"

using namespace imptest;

namespace {

struct ToolRun {
  std::string out;
  int status;
};

ToolRun Desc(const std::string& body, bool signature = true) {
  TScratchDir dir("impdesc");
  {
    // The inner block closes the stream, and so writes the file out, before the tool is started on
    // it.
    std::ofstream f(dir / "d.txt", std::ios::binary);
    f << (signature ? DescText(body) : body);
  }
  ToolRun r;
  r.out = RunCommand(Tool("impread") + " desc " + (dir / "d.txt"), &r.status);
  return r;
}

// The data file number is kept to eight bits. Each result is a string of its own, so two calls can
// stand in one expression, as the Kistersegbe cases need.
std::string RefText(unsigned df, unsigned rec) {
  TDref d = {};
  d.RecId.Dfile = df & 0xFF;
  d.RecId.RecNo = rec;
  d.UniqNum = 1;
  return Dref2Str(&d);
}

bool Has(const std::string& out, const std::string& line) {
  // The added newline ties the match to the line's end, so "action=5" does not match a longer
  // number that starts with 5.
  return out.find(line + "\n") != std::string::npos;
}

TEST(ImportDescTool, ErrorTable) {
  std::string keys23;
  for (int i = 0; i < 23; i++) keys23 += "Azonosito: CIM\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "ERROR CODE LINE" the output begins its error line with
    bool signature;
  } cases[] = {
      {"small letter", "Cel:m\n", "ERROR 319 2 m", true},
      {"code page", "Kodkeszlet:XYZ\n", "ERROR 318 2 XYZ", true},
      {"section twice", "&d DOK\nAtvesz: CIM\n&d dok\nAtvesz: CIM\n", "ERROR 334 4", true},
      {"empty section", "&d DOK\n&d SZEMELY\nAtvesz: NEV\n", "ERROR 311 2", true},
      {"unknown field", "&d DOK\nAtvesz: CIM NINCS\n", "ERROR 320 3 NINCS", true},
      {"unknown group", "&d DOK\nAtvesz: /SEMMI\n", "ERROR 320 3 /SEMMI", true},
      {"eleven key fields",
       "&d DOK\nAtvesz: CIM\nAzonosito: CIM ALCIM SZAMOZAS FELELOS KIADAS KIADAS2 EVSZAM "
       "TERJEDELEM "
       "ILLUSZTR MERET ISBN\n",
       "ERROR 330 4", true},
      {"23 keys", "&d DOK\nAtvesz: CIM\n" + keys23, "ERROR 331 26", true},
      {"key without index", "&d DOK\nAtvesz: CIM\nAzonosito: KIADAS\n", "ERROR 332 4", true},
      {"split mark first", "&d DOK\nAtvesz: CIM\nAzonosito: / CIM\n", "ERROR 352 4", true},
      {"bad Kistersegbe", "Kistersegbe:x,y\n", "ERROR 347 2 x,y", true},
      {"Kistersegbe in the wrong order",
       "Kistersegbe:" + RefText(200, 1) + "," + RefText(201, 2) + "\n", "ERROR 347 2", true},
      {"no section", "Atvesz: CIM\n", "ERROR 314 2 Atvesz: CIM", true},
      {"no key", "Valami\n", "ERROR 314 2 Valami", true},
      {"header marker", "!@#$\n", "ERROR 314 2", true},
      {"unknown data file", "&d NINCS\n", "ERROR 313 2", true},
      {"first line", "Varkona Import\n&d DOK\n", "ERROR 313 1 BUILTIN", false},
      {"Teljesmezo", "Teljesmezo:X\n", "ERROR 344 2 X", true},
      {"non-ASCII byte", "&d DOK\nAtvesz: CIM \xe9\n", "ERROR 320 3", true},
      {"NUL byte", std::string("&d DOK\nAtvesz: CIM") + '\0' + " NINCS\n", "ERROR 320 3", true},
      {"long line", "&d DOK\nAtvesz: CIM" + std::string(250, ' ') + "\n", "ERROR 315 3", true},
      {"quoted text with a blank", "&d DOK\nElotte: CIM \"a b\"\n", "ERROR 320 3", true},
      {"text without quote", "&d DOK\nElotte: CIM\n", "ERROR 320 3", true},
      {"pending exclusive pair", "&d DOK\nKizaro: SZERZOK\nAtvesz: CIM\n", "ERROR 320 4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun r = Desc(c.body, c.signature);
    EXPECT_EQ(r.status, 1) << r.out;
    // Only the start of the output is compared, so a row that stops at the line number leaves the
    // text after it open.
    EXPECT_EQ(r.out.compare(0, c.error.size(), c.error), 0) << r.out;
  }
}

TEST(ImportDescTool, ActionTable) {
  // Later lines override earlier ones: /MIND gives the section's fields action 5, then EVSZAM,
  // ALCIM and FELELOS get their own, while CIM and SZERZOK keep 5. The DOK section has no Cel
  // line, so its letter prints as "-" and not as the global B.
  ToolRun r = Desc(
      "Cel:B\n&d DOK\nAtvesz: /MIND\nEldob: EVSZAM\nKitolt: ALCIM\nVegyit: FELELOS\n"
      "Elotte: CIM \"<<\"\nUtana: CIM \">>\"\nKizaro: SZERZOK TARGYSZOK\n"
      "Azonosito: CIM / SZERZOK\nAzonositoX: ISBN\nHasonlo: CIM EVSZAM\n"
      "&r SZEMELY\nCel:T\nModosit: NEV\nTeljesmezo:N\nAdatforras:harsk\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // Azonosito and AzonositoX share one numbering, which makes the second key "KEYX 2"; Hasonlo
  // lines are numbered separately and start again at 1.
  for (const char* line : {
           "GLOBAL letter=B", "SECTION df 48 DOK letter=-", "FIELD CIM action=5",
           "FIELD EVSZAM action=9", "FIELD ALCIM action=7", "FIELD FELELOS action=8",
           "FIELD SZERZOK action=5", "KEY 1 CIM / SZERZOK", "KEYX 2 ISBN", "SIMILAR 1 CIM EVSZAM",
           "SECTION rt 63 SZEMELY letter=T", "FIELD NEV action=6", "EXCL SZERZOK TARGYSZOK",
           "BEFORE CIM \"<<\"", "AFTER CIM \">>\"", "TELJESMEZO N", "ADATFORRAS 5"})
    EXPECT_TRUE(Has(r.out, line)) << line << "\n" << r.out;
  // Only the fields of the record type, nothing of another section.
  EXPECT_FALSE(Has(r.out, "FIELD NEV action=5"));
}

class ImportDescTest : public ImpSampleTest {};

TEST_F(ImportDescTest, LettersFollowSectionThenRecordTypeThenGlobal) {
  CImpConfig c;
  // Three levels set a letter here, so each lookup below stops at a different one: KOTET at its
  // own section, DOK at the record type, SZEMELY at the global line.
  std::string d = DescText("Cel:Q\n&d KOTET\nCel:X\nAtvesz: CIM\n&r DOKUMENTUM\nCel:Y\nAtvesz: CIM\n");
  ASSERT_EQ(c.ParseDescriptorText(d.data(), d.size()), 0u);
  EXPECT_EQ(c.EffectiveCel(minta::DF_KOTET), 'X');
  EXPECT_EQ(c.EffectiveCel(minta::DF_DOK), 'Y');       // the same record type, no own letter
  EXPECT_EQ(c.EffectiveCel(minta::DF_SZEMELY), 'Q');   // global
  EXPECT_FALSE(c.NamesDelete());
}

TEST_F(ImportDescTest, KeyLimitsAndCountersRestartPerSection) {
  std::string keys22;
  // 22 is the highest count accepted; one more gives error 331 in the error table. Two full
  // sections, 44 keys together, pass only if the count starts again at each "&d".
  for (int i = 0; i < 22; i++) keys22 += "Azonosito: CIM\n";
  CImpConfig c;
  std::string d = DescText("&d DOK\nAtvesz: CIM\n" + keys22 + "&d KOTET\nAtvesz: CIM\n" + keys22);
  ASSERT_EQ(c.ParseDescriptorText(d.data(), d.size()), 0u);
  // Index 21 is the 22nd key, so the last one was stored as well. 48 is also the number the keys
  // tool prints before a CIM key.
  EXPECT_EQ(c.DfIdKeys->k[minta::DF_KOTET][21][0], 48);
}

TEST_F(ImportDescTest, KistersegbeAccepted) {
  CImpConfig c;
  // The reference into data file 201 has to come first; the opposite order is refused with 347 in
  // the error table.
  std::string d = DescText("Kistersegbe:" + RefText(201, 1) + "," + RefText(200, 2) + "\n");
  ASSERT_EQ(c.ParseDescriptorText(d.data(), d.size()), 0u) << "refs";
  EXPECT_EQ(c.KistersegTelepules.GetDfile(), 201u);
  EXPECT_EQ(c.KistersegKisterseg.GetDfile(), 200u);
  EXPECT_EQ(c.KistersegText, "");
}

}  // namespace

namespace {

// A leading English article is dropped and the letters are made small, so both titles give one
// key. An ISBN key keeps just the digits. A text with no digits gives no key, which is not an
// error: the output is empty and the status 0.
TEST(ImportKeysTool, KeysAndCompare) {
  struct Case {
    const char* field;
    const char* text;
    std::string out;
  } cases[] = {
      {"CIM", "The Egri csillagok", "48 egri csillagok\n"},
      {"CIM", "Egri csillagok", "48 egri csillagok\n"},
      {"ISBN", "ISBN 963-12 3456", "62 963123456\n"},
      {"ISBN", "nincs", ""},
  };
  for (const Case& c : cases) {
    int status = -1;
    // The text goes to the shell between single quotes, so a row must not contain one.
    std::string out = RunCommand(Tool("impread") + " keys DOKUMENTUM " + c.field + " '" + c.text + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, c.out) << c.text;
  }
  TScratchDir dir("impcmp");
  {
    // Both streams close at the end of this block, which puts the whole files on disk before the
    // tool reads them.
    std::ofstream d(dir / "d.txt", std::ios::binary);
    d << DescText("&d DOK\nAtvesz: /MIND\n");
    std::ofstream f(dir / "x.qcs", std::ios::binary);
    f << Cwi(std::string(Signature()) + "$a1\nCIM Egri\nEVSZAM 1990\n$a2\nCIM Egri\nEVSZAM 1991\nMERET 20 cm\n");
  }
  int status = -1;
  std::string out = RunCommand(Tool("impread") + " compare " + (dir / "d.txt") + " " + (dir / "x.qcs") + " a1 a2", &status);
  EXPECT_EQ(status, 0);
  // MERET stands in a2 alone and counts as differing, like the two unequal years. The score is
  // 10000 even so.
  EXPECT_EQ(out, "score=10000 outcome=0\nFIELD CIM equal\nFIELD EVSZAM differ\nFIELD MERET differ\n");
  // A reference that is not in the file ends with status 1, a call without its arguments with 2.
  RunCommand(Tool("impread") + " compare " + (dir / "d.txt") + " " + (dir / "x.qcs") + " a1 a9 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  RunCommand(Tool("impread") + " keys 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
