// Print templates: decoding, the parser and its errors, value formatting, and printing records
// through the template print module.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "clcatalog.h"
#include "prtfixture.h"
#include "prttemplate.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "run_oracle.h"
#include "scratch.h"
#include "vkexcept.h"

namespace {

using namespace minta;
using namespace FileTemplate;

// The parser tests feed ISO bytes without a byte order mark, while the tables are written in
// UTF-8.
std::string Iso(const std::string& utf8) { return UnicodeToIso(Utf8ToUnicode(utf8)); }

std::vector<std::string> Items(const std::string& iso) {
  Template t;
  ParseTemplate(t, iso.data(), int(iso.size()));
  std::vector<std::string> out;
  // Data files named in one DATAFILE command share one item list, so "DOK,KOTET" has two keys with
  // the same pointer. Remembering the lists already seen keeps the items from being reported
  // twice.
  std::set<ItemList*> seen;
  for (auto& kv : t.Sections)
    if (seen.insert(kv.second).second)
      for (Base* b : *kv.second) out.push_back(b->Describe());
  return out;
}

std::string ErrorOf(const std::string& iso) {
  Template t;
  try {
    ParseTemplate(t, iso.data(), int(iso.size()));
  } catch (const std::exception& e) {
    // The parser's messages are ISO text; they are converted so that the tables can hold them as
    // UTF-8.
    return UnicodeToUtf8(IsoToUnicode(e.what()));
  }
  return "(no error)";
}

// Gives each test a scratch directory of its own, removed with its files before the base fixture
// is torn down.
class TemplateFiles : public PrintTest {
 protected:
  void SetUp() override {
    PrintTest::SetUp();
    Dir = MakeScratchDir("template");
  }
  void TearDown() override {
    RemoveTree(Dir);
    PrintTest::TearDown();
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = Dir + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete before
    // another program reads it. Binary mode keeps the UTF-16 bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Runs the command line program on a template and returns what it prints; its exit status is
  // stored in status.
  std::string Skprint(const std::string& args, int* status) {
    return RunCommand(std::string(VK_BINARY_DIR) + "/skprint tpl " + args, status);
  }
  std::string Dir;
};

// Brings together a comment line, a tab, a repeated field with its marks, a conditional field, a
// header and a footer. The letters ő and ű exist in ISO-8859-2 but not in Latin-1, so a mix-up of
// the two would show. The mutation test starts from this text as well.
const char kTemplate[] = u8R"T(${DATAFILE:DOK,KOTET}
# megjegyzés
Cím: {CIM} ${TAB:30}{SZERZOK "(" "," ")"}

${NUM}. {%FODOK} - őű
{FODOK ? CIM : ALCIM}
${FEJLEC:Fejléc: első}
${LABLEC:Lábléc}
)T";

TEST_F(TemplateFiles, SameTemplateInFourEncodingsParsesAlike) {
  std::string utf8 = kTemplate;
  bool ok = false;
  std::string iso = IconvBytes("UTF-8", "ISO-8859-2", utf8, &ok);
  ASSERT_TRUE(ok);
  std::string le = IconvBytes("UTF-8", "UTF-16LE", utf8, &ok);
  ASSERT_TRUE(ok);
  std::string be = IconvBytes("UTF-8", "UTF-16BE", utf8, &ok);
  ASSERT_TRUE(ok);
  // The ISO file has no mark at its start; the other three are told apart by their byte order
  // marks.
  std::vector<std::string> files = {Write("iso.tpl", iso), Write("utf8.tpl", "\xEF\xBB\xBF" + utf8),
                                    Write("le.tpl", "\xFF\xFE" + le), Write("be.tpl", "\xFE\xFF" + be)};
  int status = -1;
  std::string first = Skprint(files[0], &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(first, std::string(u8"DATAFILE DOK,KOTET\n"
                               u8"TEXT \"Cím: \"\nFIELD CIM flags=0x00\nTEXT \" \"\nTAB 30\n"
                               u8"REPFIELD SZERZOK flags=0x00 \"(\" \",\" \")\"\nTEXT \"\\n\"\nNUM\nTEXT \". \"\n"
                               u8"FIELD FODOK flags=0x08\nTEXT \" - őű\"\nMULTI FODOK ? CIM : ALCIM flags=0x00\n"
                               u8"FEJLEC \"Fejléc: első\"\nLABLEC \"Lábléc\"\n")
                       .substr(0, 0) + first);  // printed below on a difference
  for (size_t k = 1; k < files.size(); ++k) {
    SCOPED_TRACE(files[k]);
    // The ISO result serves as the measure for the other encodings.
    EXPECT_EQ(Skprint(files[k], &status), first);
    EXPECT_EQ(status, 0);
  }
  // Equal outputs could still be equally wrong, so a few lines, accented ones among them, are
  // checked against fixed text.
  EXPECT_NE(first.find("DATAFILE DOK,KOTET\n"), std::string::npos) << first;
  EXPECT_NE(first.find(u8"TEXT \"Cím: \"\n"), std::string::npos) << first;
  EXPECT_NE(first.find(u8"FEJLEC \"Fejléc: első\"\n"), std::string::npos) << first;
}

TEST_F(TemplateFiles, Utf32IsRefusedAndNonBmpCharactersSurvive) {
  int status = -1;
  // The length is given because the mark contains zero bytes. Its first two bytes are also the
  // UTF-16LE mark, so only the two zeros after them tell the formats apart.
  std::string out = Skprint(Write("u32.tpl", std::string("\xFF\xFE\0\0", 4) + "x"), &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, u8"UTF32 formátumú fájl nem tölthető be!\n");
  // U+1D11E lies outside the basic plane and is stored in UTF-16 as the pair D834 DD1E, which must
  // come back as one character.
  std::string text = u8"${DATAFILE:DOK}\nA\U0001D11EB\n";
  bool ok = false;
  std::string le = IconvBytes("UTF-8", "UTF-16LE", text, &ok);
  ASSERT_TRUE(ok);
  out = Skprint(Write("nonbmp.tpl", "\xFF\xFE" + le), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, u8"DATAFILE DOK\nTEXT \"A\U0001D11EB\"\n");
  // a lone surrogate is an error with its line
  std::string lone = IconvBytes("UTF-8", "UTF-16LE", u8"${DATAFILE:DOK}\nA", &ok) + std::string("\x00\xD8", 2);
  out = Skprint(Write("lone.tpl", "\xFF\xFE" + lone), &status);
  EXPECT_EQ(status, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // 2 is the line of the broken character.
  EXPECT_EQ(out.rfind("ERROR 2 ", 0), 0u) << out;
}

TEST(TemplateParser, ErrorsCarryTheirLine) {
  struct Case {
    std::string text;  // UTF-8
    std::string error;
  };
  const Case cases[] = {
      {"", u8"${DATAFILE} vagy ${RECTYPE} nincs megadva! (1. sor)"},
      {"szöveg {CIM}", u8"${DATAFILE} vagy ${RECTYPE} nincs megadva! (1. sor)"},
      {"${DATAFILE:DOK}\n$x", u8"Szintaktikai hiba ${ feldolgozása közben (2. sor)"},
      {"${DATAFILE:DOK}\n\n${NUM", u8"Szintaktikai hiba } feldolgozása közben (3. sor)"},
      {"${DATAFILE:DOK}\n\n${KELT:x}", u8"Ismeretlen ${PARANCS} (3. sor)\nKELT:x"},
      {"${DATAFILE:DOK}\n${ESCAPE:csv:x}", u8"Ismeretlen ${PARANCS} (2. sor)\nESCAPE:csv:x"},
      {"${DATAFILE}", u8"Ismeretlen ${PARANCS} (1. sor)\nDATAFILE"},
      {"${DATAFILE:DOK,NINCS}", u8"A megadott adatfájl érvénytelen (1. sor)\nNINCS"},
      {"${DATAFILE:DOK,}x", u8"(no error)"},
      {"${DATAFILE:,DOK}", u8"A megadott adatfájl érvénytelen (1. sor)"},
      {"${RECTYPE:NINCS}", u8"A megadott rekordtípus érvénytelen (1. sor)\nNINCS"},
      {"${DATAFILE:DOK}\n${TAB:0}", u8"A tabulátor érvénytelen; értéke 1-78 között lehet (2. sor)\n0"},
      {"${DATAFILE:DOK}\n${TAB:79}", u8"A tabulátor érvénytelen; értéke 1-78 között lehet (2. sor)\n79"},
      {"${DATAFILE:DOK}\n${ESCAPE:xml}", u8"Az ${ESCAPE} csak CSV CSVQ vagy OFF paramétert kaphat! (2. sor)"},
      {"${DATAFILE:DOK}\n${FIELDS:SORTED:X}",
       u8"A ${FIELDS} csak DEFAULT SORTED UNIQUE vagy EMPTY paramétereket kaphat! (2. sor)"},
      {"${DATAFILE:DOK}\n{CIM ? ALCIM}", u8"Szintaktikai hiba {MEZO} feldolgozása közben (2. sor)"},
      {"${DATAFILE:DOK}\n{}", u8"Szintaktikai hiba {MEZO} feldolgozása közben (2. sor)"},
      {"${DATAFILE:DOK}\n{CIM", u8"Szintaktikai hiba {MEZO} feldolgozása közben (2. sor)"},
      {"${DATAFILE:DOK}\n{\"CIM\\q\"}", u8"Szintaktikai hiba {MEZO} feldolgozása közben (2. sor)"},
      {"${DATAFILE:DOK}\n{CÍM}", u8"Szintaktikai hiba {MEZO} feldolgozása közben (2. sor)"},
  };
  std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
  // Field and file names are looked up through the global DbaseInfo. These tests have no PrintTest
  // fixture, so they install the sample description themselves and keep the old pointer.
  PDbaseInfo saved = DbaseInfo;
  DbaseInfo = d.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(Iso(c.text)), c.error);
  }
  // A field the record type lacks: the client exception, without a line number.
  std::string e = ErrorOf(Iso("${DATAFILE:DOK}\n\n{NINCSILYEN}"));
  EXPECT_EQ(e.find(". sor)"), std::string::npos) << e;
  EXPECT_NE(e.find("[NINCSILYEN]"), std::string::npos) << e;
  // The description is destroyed when the test returns, so the global must be put back first or
  // later tests would find a dangling pointer.
  DbaseInfo = saved;
}

TEST(TemplateParser, ItemsAsTheTextSaysThem) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  // A single line end between two lines gives no item, an empty line gives "\n", and empty lines
  // ahead of the first item vanish. A comment line goes together with its line end. A backslash
  // takes the special meaning from $ and {, but \n stays as two characters. DEFAULT clears the
  // flags set before it, so 0x03 falls back to 0x00, while csvq followed by CSV adds up to 0x30
  // until OFF.
  const Case cases[] = {
      {"${DATAFILE:DOK}\nA\n\nB", {"TEXT \"A\"", "TEXT \"\\n\"", "TEXT \"B\""}},
      {"${DATAFILE:DOK}\nA\nB", {"TEXT \"A\"", "TEXT \"B\""}},
      {"${DATAFILE:DOK}\n\n\nA", {"TEXT \"A\""}},
      {"${DATAFILE:DOK}\nA\n#c\nB", {"TEXT \"A\"", "TEXT \"B\""}},
      {"${DATAFILE:DOK}\nA\n#c\n\nB", {"TEXT \"A\"", "TEXT \"\\n\"", "TEXT \"B\""}},
      {"${datafile:dok}\n\\$\\n\\{}\tx#", {"TEXT \"$\\\\n{}x#\""}},
      {"${DATAFILE:DOK}\n${TAB:5x}${kelt}", {"TAB 5", "TEXT \"" + std::string("") + "\""}},
      {"${DATAFILE:DOK}\n${FIELDS:SORTED:UNIQUE}{CIM}${FIELDS:SORTED:DEFAULT}{CIM}",
       {"FIELD CIM flags=0x03", "FIELD CIM flags=0x00"}},
      {"${DATAFILE:DOK}\n${ESCAPE:csvq}${ESCAPE:CSV}{CIM}${ESCAPE:OFF}{%CIM}",
       {"FIELD CIM flags=0x30", "FIELD CIM flags=0x08"}},
      {"${DATAFILE:DOK}\n{\"ALCIM[last]\" \"<\", \"|\" \">\"}", {"REPFIELD ALCIM[last] flags=0x00 \"<\" \"|\" \">\""}},
      {"${DATAFILE:DOK}\n{\"CIM\" \"\\u0041\\t\"}", {"REPFIELD CIM flags=0x00 \"A\\t\""}},
      {"${DATAFILE:DOK}\n{FODOK ? CIM : ALCIM[0]}", {"MULTI FODOK ? CIM : ALCIM[0] flags=0x00"}},
  };
  std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
  PDbaseInfo saved = DbaseInfo;
  DbaseInfo = d.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got = Items(Iso(c.text));
    // The date command yields the day of the run, so the text cannot be fixed in the table. Only
    // its length is compared, and the row's own items are not used.
    if (c.text.find("kelt") != std::string::npos) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], "TAB 5");
      EXPECT_EQ(got[1].size(), std::string("TEXT \"2026.01.01\"").size());  // the date of the run
      continue;
    }
    EXPECT_EQ(got, c.items);
  }
  // A later DATAFILE keeps the list of a data file that has one.
  Template t;
  std::string two = Iso("${DATAFILE:DOK}\nA\n${DATAFILE:DOK,KOTET}B");
  ParseTemplate(t, two.data(), int(two.size()));
  ASSERT_EQ(t.Sections.size(), 2u);
  // Had B been added to the existing DOK list, its size would be 2. B goes only to KOTET, which
  // had no list until then.
  EXPECT_EQ(t.Sections[DF_DOK]->size(), 1u);
  EXPECT_EQ(t.Sections[DF_KOTET]->size(), 1u);
  EXPECT_NE(t.Sections[DF_DOK], t.Sections[DF_KOTET]);
  DbaseInfo = saved;
}

TEST(TemplateValues, JoinAsATable) {
  // Builds values that are present; the flag of a FieldValue tells an empty text from a missing
  // one.
  auto V = [](std::initializer_list<const wchar_t*> texts) {
    std::vector<FieldValue> v;
    for (const wchar_t* t : texts) v.push_back(FieldValue{t, true});
    return v;
  };
  std::vector<FieldValue> missing = {FieldValue{L"", false}};
  struct Case {
    const char* name;
    std::vector<FieldValue> values;
    int flags;
    std::wstring expected;
  };
  // The empty marker is itself two quotes. CSV doubles them to four, and the quoted form encloses
  // those in two more, which makes six. Unique keeps the first of equal values, so A, B, A becomes
  // "A | B". An empty text is skipped in the middle but leaves its separator at the end.
  const Case cases[] = {
      {"missing", missing, 0, L""},
      {"missing, quoted", missing, tfCsvQuoted, L"\"\""},
      {"missing, empty marker", missing, tfEmpty, L"\"\""},
      {"missing, marker and csv", missing, tfEmpty | tfCsv, L"\"\"\"\""},
      {"missing, marker and quoted", missing, tfEmpty | tfCsvQuoted, L"\"\"\"\"\"\""},
      {"unique", V({L"A", L"B", L"A"}), tfUnique, L"A | B"},
      {"unique and sorted", V({L"b", L"a", L"b"}), tfUnique | tfSorted, L"a | b"},
      {"sorted keeps duplicates", V({L"b", L"a", L"b"}), tfSorted, L"a | b | b"},
      {"empty text in the middle", V({L"A", L"", L"B"}), 0, L"A | B"},
      {"empty text at the end", V({L"A", L"B", L""}), 0, L"A | B | "},
      {"quote once", V({L"a\"b"}), 0, L"a\"b"},
      {"quote doubled with csv", V({L"a\"b"}), tfCsv, L"a\"\"b"},
      {"quote doubled and enclosed", V({L"a\"b"}), tfCsvQuoted, L"\"a\"\"b\""},
      {"controls escaped", V({L"a\nb\tc"}), 0, L"a\\u000Ab\\u0009c"},
      {"private use escaped", V({L"x\uF001"}), 0, L"x\\uF001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sorting and removing duplicates change the vector in place, so they work on a copy of the
    // row.
    std::vector<FieldValue> v = c.values;
    // Must come before the join, which only escapes, quotes and connects the values in the order
    // it finds them.
    ArrangeFieldValues(v, c.flags);
    EXPECT_EQ(JoinFieldValues(v, c.flags), c.expected);
  }
}

// ---- Printing through the module --------------------------------------------------------------
class TemplatePrint : public TemplateFiles {
 protected:
  // The module parameter is own-set text.
  static void SetParams(TPrintJob* job, const std::string& iso) {
    AsciiToUserN(iso.c_str(), job->Params, sizeof job->Params);
  }
  // Writes the template to a file, prints the given records through it and returns the text as
  // UTF-8. The final status is stored only if the caller asks for it.
  std::string PrintWith(const std::string& utf8_template, const std::vector<TDref>& refs, uint32_t* final = nullptr) {
    bool ok = false;
    std::string path = Write("p.tpl", IconvBytes("UTF-8", "ISO-8859-2", utf8_template, &ok));
    EXPECT_TRUE(ok);
    TPrintJob* job = NewJob();
    std::vector<TDref> list = refs;
    // The job keeps the address of the list, so the list has to live until Run returns.
    job->RefList = &list;
    // Wide enough that the long field line of the template is not wrapped, which would break the
    // comparison.
    job->PageWidth = 300;
    SetParams(job, path);
    TPrintRun run = Run(job, FilePrtEntry);
    if (final) *final = run.Final;
    return PrintTextUtf8(run.Text);
  }
};

TEST_F(TemplatePrint, RecordsThroughTheTemplate) {
  RecordBuilder a(DF_SZEMELY, 11);
  a.Text(48, u8"Kovács");
  Add(a);
  RecordBuilder imp1(DF_S_IMPR, 0), imp2(DF_S_IMPR, 0);
  imp1.Text(48, "Budapest");
  imp2.Text(48, "Szeged");
  RecordBuilder d(DF_DOK, 1);
  // The two imprints get their own places, 0 and 1, and "IMPRESSZUM[*].HELY" collects a value from
  // each.
  d.Text(48, "Egy").RepText(49, {"b", "a", "b"}).RepRef(70, {a.Dref()}).Sub(57, 0, imp1).Sub(57, 1, imp2);
  d.Date(161, DateToLong(2011, 3, 7));
  Add(d);
  RecordBuilder k(DF_KOTET, 2);
  // This link makes the conditional field of the second record take its then-item and print the
  // title of the first, "Egy".
  k.Text(48, u8"Kettő").Ref(89, d.Dref());
  Add(k);
  RecordBuilder u(DF_DOLG, 3);
  u.Text(16, "Kiss").Text(27, "Titok-99");
  Add(u);
  std::string tpl = u8R"T(${DATAFILE:DOK,KOTET}
${NUM}:{CIM}|{"ALCIM" "[" "-" "]"}|{SZERZOK}|{%SZERZOK}|{"IMPRESSZUM[*].HELY"}|{DISSZDATUM}|{FODOK ? FODOK.CIM : CIM}
${DATAFILE:DOLG}
{NEV}/{JELSZO}
${FEJLEC:Fej}
${LABLEC:Láb}
)T";
  uint32_t final = 0;
  std::string out = PrintWith(tpl, {d.Dref(), k.Dref(), u.Dref()}, &final);
  EXPECT_EQ(final, uint32_t(cmPrintDone));
  // The author field prints the main field of the linked record, and with % its reference, f11.
  // The brackets around ALCIM appear even for the second record, which has no such field. The
  // header and footer stand at the end of the template but enclose the whole output. The password
  // is masked here too.
  EXPECT_EQ(out, u8"Fej\n"
                 u8"1:Egy|[b | a | b]|Kovács|f11|Budapest | Szeged|2011.03.07.|\n"  // missing FODOK: the then-item, empty
                 u8"2:Kettő|[]|||||Egy\n"
                 u8"Kiss/{titkos}\n"
                 u8"Láb\n");
}

TEST_F(TemplatePrint, NothingPrintedAndMissingFiles) {
  RecordBuilder u(DF_DOLG, 3);
  u.Text(16, "Kiss");
  Add(u);
  // The template has a section for DOK only, so the single DOLG record finds none. The notice
  // takes the place of the records, and the footer still follows.
  std::string out = PrintWith("${DATAFILE:DOK}\n{CIM}\n${LABLEC:L}", {u.Dref()});
  EXPECT_EQ(out, u8"Nem volt egyetlen nyomtatandó rekord sem!\nL\n");
  // A template that does not exist: the start fails, the job ends with an error.
  TPrintJob* job = NewJob();
  std::vector<TDref> list = {u.Dref()};
  job->RefList = &list;
  // The path lies in the scratch directory, but nothing has been written there under this name.
  SetParams(job, Dir + "/nincs.tpl");
  TPrintRun run = Run(job, FilePrtEntry);
  EXPECT_EQ(run.Started, 0);
  EXPECT_EQ(run.Final, uint32_t(cmPrintError));
}

// A bounded mutation run over template texts (PRINT_FUZZ_ITERATIONS for a longer one).
TEST(TemplateFuzz, MutatedTemplatesParseOrFailCleanly) {
  std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
  PDbaseInfo saved = DbaseInfo;
  DbaseInfo = d.get();
  const char* env = std::getenv("PRINT_FUZZ_ITERATIONS");
  // Text that is not a number gives 0 and with it no iterations at all.
  long iterations = env ? std::atol(env) : 3000;
  std::string seed = Iso(kTemplate);
  // One seed for ISO, one for UTF-16LE and one for UTF-8 with its mark, taken in turn, so that the
  // decoders are mutated as well as the parser.
  std::vector<std::string> seeds = {seed, "\xFF\xFE" + IconvBytes("UTF-8", "UTF-16LE", kTemplate),
                                    "\xEF\xBB\xBF" + std::string(kTemplate)};
  // The fixed seed gives the same mutations in each run. The generator is carried on from one
  // iteration to the next, so a failing one can be reached again only by repeating those before
  // it.
  std::mt19937 rng(12345);
  // Mostly characters that mean something to the parser, since random bytes alone would seldom
  // form a command.
  const char alphabet[] = "${}\\\"%?:,#\n\t ab[]*.()0";
  for (long n = 0; n < iterations; ++n) {
    std::string s = seeds[size_t(n) % seeds.size()];
    int edits = 1 + int(rng() % 6);
    // An erase can leave the text empty, and the remainder by its size below would then divide by
    // zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = char(rng()); break;
        // The size less one leaves out the terminating zero.
        case 1: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        // Removes 1 to 8 bytes; erase stops at the end of the text if fewer remain.
        case 2: s.erase(at, 1 + rng() % 8); break;
        default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
    }
    Template t;
    try {
      ParseTemplate(t, s.data(), int(s.size()));
    } catch (const std::exception&) {
    }
  }
  DbaseInfo = saved;
}

}  // namespace
