// Exchange files that are not what they claim, end to end: cut short, in another character set,
// with one reference twice, with references that never resolve, with field lines that are not
// field lines. Each is reported with its code and line number, counts in the exit status, and
// leaves the database without the refused record (or unchanged, when the file is refused whole).
// The listing is `sampledb list` (UTF-8); the character-set oracle is glibc iconv.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "impfix.h"
#include "runfix.h"

using namespace imptest;

namespace {

// Lines: 1 signature, 2 AbAzon, 3 Rekord, 4 $f1, 5 NEV, 6 $a2, 7 CIM, 8 SZERZOK, 9 $f9, 10 NEV.
const char kBody[] =
    "AbAzon:KULSO\nRekord:3+0+0\n$f1\nNEV Petőfi#Sándor\n$a2\nCIM János vitéz\nSZERZOK $f1\n$f9\n"
    "NEV Arany#János\n";

// The text values of the listing's lines "  NAME = value" for the given field names.
std::vector<std::string> Values(const std::string& list, const std::set<std::string>& names) {
  std::vector<std::string> out;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find(" = ");
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || eq == std::string::npos) continue;
    if (names.count(line.substr(2, eq - 2))) out.push_back(line.substr(eq + 3));
  }
  return out;
}

class BadInputTest : public ImportRunTest {
 protected:
  // A fresh copy of the empty database for each case.
  void Fresh() {
    if (clean_.empty()) {
      clean_ = *dir_ / "clean";
      RunCommand("cp -a " + db_ + " " + clean_);
    }
    RunCommand("rm -rf " + db_ + " && cp -a " + clean_ + " " + db_);
  }
  std::string clean_;
};

struct Case {
  const char* name;
  std::string bytes;             // the whole file
  int status;                    // exit status
  std::vector<std::string> say;  // texts the console shows (ISO-8859-2)
  std::vector<std::string> has;  // listing texts that must be there (UTF-8)
  std::vector<std::string> hasNot;
  bool unchanged;                // the database as before
};

TEST_F(BadInputTest, EachIsReportedWithItsLineAndRefusedRecordsAreNotStored) {
  const std::string sig = Signature();
  const std::string cwi = Cwi(sig + kBody);
  std::string utf8 = Utf8(sig + kBody);
  std::string utf8Header = Utf8(sig + "Kodkeszlet:UTF-8\n" + kBody);
  bool ok = false;
  std::string latin1 = IconvBytes("ISO-8859-2", "ISO-8859-1", sig + "AbAzon:KULSO\n$a2\nCIM Café au lait\n", &ok);
  ASSERT_TRUE(ok);
  std::string mixed = Cwi(sig + "AbAzon:KULSO\n$f1\nNEV Petőfi#Sándor\n$a2\n") + u8"CIM János vitéz\n";
  const Case cases[] = {
      {"whole file", cwi, 0, {"új:3"}, {u8"NEV = Arany#János"}, {}, false},
      {"cut inside the last line", cwi.substr(0, cwi.size() - 4), 1,
       {"HIBA(341)", "csonka rekord", "(10.sor)"},
       {u8"NEV = Petőfi#Sándor", u8"CIM = János vitéz"}, {"Arany"}, false},
      {"cut inside a '$' line", cwi.substr(0, cwi.find("$f9") + 2), 1, {"HIBA(341)", "(9.sor)"},
       {u8"CIM = János vitéz"}, {"IMPORTAZON = KULSOf\n"}, false},
      {"cut at a line end, records short of the header", cwi.substr(0, cwi.find("$f9")), 1,
       {"HIBA(341)", "a fejléc 3 rekordot ír, a fájlban 2 van"}, {u8"CIM = János vitéz"}, {"Arany"}, false},
      {"UTF-8 without a header that names it", utf8, 1, {"HIBA(346)", "nem CWI", "(5.sor)"}, {}, {}, true},
      {"UTF-8 named by the header", utf8Header, 0, {"új:3"},
       {u8"NEV = Petőfi#Sándor", u8"CIM = János vitéz", u8"NEV = Arany#János"}, {}, false},
      {"Latin-1", latin1, 1, {"HIBA(346)", "(4.sor)"}, {}, {}, true},
      {"CWI with a UTF-8 line", mixed, 1, {"HIBA(346)", "(6.sor)"}, {}, {}, true},
      {"UTF-8 header, bytes that are not UTF-8", utf8Header + "$f5\nNEV \xE9n\n", 1,
       {"HIBA(346)", "nem UTF-8", "(13.sor)"}, {}, {}, true},
      {"one reference twice", Cwi(sig + "AbAzon:KULSO\n$f1\nNEV Első\n$f1\nNEV Második\n"), 1,
       {"HIBA(334)", "(5.sor)", "első: 3.sor"}, {u8"NEV = Első"}, {u8"Második"}, false},
      {"one reference twice, the second with its unique number",
       Cwi(sig + "AbAzon:KULSO\n$f1\nNEV Első\n$f1.1\nNEV Második\n"), 1,
       {"HIBA(334)", "(5.sor)", "első: 3.sor"}, {u8"NEV = Első"}, {u8"Második"}, false},
      {"one reference twice, the second with bytes behind its number",
       Cwi(sig + "AbAzon:KULSO\n$f1\nNEV Első\n$f1x\nNEV Második\n"), 1,
       {"HIBA(334)", "(5.sor)", "első: 3.sor"}, {u8"NEV = Első"}, {u8"Második"}, false},
      {"two references that differ in their unique number",
       Cwi(sig + "AbAzon:KULSO\n$f1\nNEV Első\n$f1.2\nNEV Második\n"), 0, {"új:2"},
       {u8"NEV = Első", u8"NEV = Második"}, {}, false},
      {"a reference that never resolves", Cwi(sig + "AbAzon:KULSO\n$a2\nCIM Cím\nSZERZOK $f77\n"), 1,
       {"HIBA(337)", "KULSOf77", "(5.sor)"}, {u8"CIM = Cím"}, {}, false},
      {"a field line without a blank", Cwi(sig + "AbAzon:KULSO\n$a2\nCIM Cím\nEVSZAM\n"), 1,
       {"HIBA(320)", "EVSZAM", "(5.sor)"}, {u8"CIM = Cím"}, {"EVSZAM = EVSZAM"}, false},
      {"a reference value that is no reference", Cwi(sig + "AbAzon:KULSO\n$a2\nCIM Cím\nSZERZOK valami\n"), 1,
       {"HIBA(320)", "SZERZOK valami", "(5.sor)"}, {u8"CIM = Cím"}, {}, false},
      {"an unknown field", Cwi(sig + "AbAzon:KULSO\n$a2\nCIM Cím\nNINCSILYEN valami\n"), 1,
       {"HIBA(320)", "NINCSILYEN", "(5.sor)"}, {u8"CIM = Cím"}, {}, false},
      {"empty file", "", 208, {"File megnyitási hiba"}, {}, {}, true},
  };
  Fresh();
  const std::string empty = List();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Write(run_ + "/bad.qcs", c.bytes);
    int st = -1;
    std::string out = Run("bad.qcs /D" + db_ + " /Aigen", &st);
    EXPECT_EQ(st, c.status) << out;
    for (const std::string& s : c.say) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    std::string list = List();
    if (c.unchanged) {
      EXPECT_EQ(list, empty);
    }
    for (const std::string& s : c.has) EXPECT_NE(list.find(s), std::string::npos) << s << "\n" << list;
    for (const std::string& s : c.hasNot) EXPECT_EQ(list.find(s), std::string::npos) << s << "\n" << list;
  }
}

// A file cut at any byte inside a line: the run fails, and no record holds a value that is a
// strict prefix of the value the file gives (a cut record is never stored).
TEST_F(BadInputTest, CutAtAnyPointInsideALineStoresNoCutRecord) {
  const std::string cwi = Cwi(std::string(Signature()) + kBody);
  const std::set<std::string> names = {"NEV", "CIM"};
  std::vector<std::string> whole = {u8"Petőfi#Sándor", u8"János vitéz", u8"Arany#János"};
  Fresh();
  for (const std::string& v : Values(List(), names)) whole.push_back(v);  // the database's own records
  size_t first = cwi.find("$f1");
  int runs = 0;
  for (size_t cut = first + 1; cut < cwi.size(); cut += 4) {
    if (cwi[cut - 1] == '\n') continue;  // a line end: the count check's case above
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Fresh();
    Write(run_ + "/cut.qcs", cwi.substr(0, cut));
    int st = -1;
    std::string out = Run("cut.qcs /D" + db_ + " /Aigen", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("HIBA(341)"), std::string::npos) << out;
    for (const std::string& v : Values(List(), names)) {
      bool isWhole = false;
      for (const std::string& w : whole) isWhole = isWhole || v == w;
      EXPECT_TRUE(isWhole) << "stored cut: " << v;
    }
    runs++;
  }
  EXPECT_GT(runs, 8);
}

// The UTF-8 header: letters the own set holds beyond ISO-8859-2 are stored as they are; a letter
// it cannot hold refuses that record only (346 with its line).
TEST_F(BadInputTest, Utf8HeaderKeepsEveryLetterTheOwnSetHolds) {
  Fresh();
  std::string file = Utf8(std::string(Signature()) + "Kodkeszlet:UTF-8\nAbAzon:KULSO\n") +
                     u8"$a1\nCIM Règne Amour\n$a2\nCIM Tokió 日本\n$a3\nCIM Sørensen\n";
  Write(run_ + "/u.qcs", file);
  int st = -1;
  std::string out = Run("u.qcs /D" + db_ + " /Aigen", &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_NE(out.find("HIBA(346)"), std::string::npos) << out;
  EXPECT_NE(out.find("(7.sor)"), std::string::npos) << out;
  std::string list = List();
  const std::string regne = u8"CIM = Règne Amour", soren = u8"CIM = Sørensen", tokio = u8"Tokió";
  EXPECT_NE(list.find(regne), std::string::npos) << list;
  EXPECT_NE(list.find(soren), std::string::npos) << list;
  EXPECT_EQ(list.find(tokio), std::string::npos) << list;
}

// The console and the exit status of the command line (issue table): options refused, help, the
// question nobody answers.
TEST_F(BadInputTest, CommandLineTable) {
  Fresh();
  Input("AbAzon:KULSO\n$f1\nNEV Név\n");
  struct Row {
    std::string args;
    int status;
    std::vector<std::string> say;
  } rows[] = {
      {"--help", 0, {"Használat: ostrana infile", "/Aigen", "/c:utf8", "/Jpath", "/nojournal", "/check"}},
      {"/help", 0, {"Használat: ostrana infile"}},
      {"/?", 0, {"/tranz:N"}},
      {"", 255, {"Hiányzik az input file neve", "Használat:"}},
      {"in.qcs /bogus", 255, {"Ismeretlen kapcsoló: /bogus", "Használat:"}},
      {"in.qcs --tranz=5", 255, {"Ismeretlen kapcsoló: --tranz=5"}},
      {"in.qcs -x", 255, {"Ismeretlen kapcsoló: -x"}},
      {"in.qcs /Nx", 255, {"Ismeretlen kapcsoló: /Nx"}},
      {"in.qcs masik.qcs", 255, {"Egy input file adható meg"}},
      {"in.qcs /tranz:abc /D" + db_ + " /Aigen", 255, {"Hibás szám: /tranz:abc", "Használat:"}},
      {"in.qcs /tranz:-5 /D" + db_ + " /Aigen", 255, {"Hibás szám: /tranz:-5"}},
      {"in.qcs /tranz: /D" + db_ + " /Aigen", 255, {"Hibás szám: /tranz:"}},
      {"in.qcs /maxpgs:16k /D" + db_ + " /Aigen", 255, {"Hibás szám: /maxpgs:16k"}},
      {"in.qcs /D" + db_, 1, {"Indulhat az import?", "Nincs válasz", "/Aigen"}},
      // Names longer than a path holds are refused, not cut to another file or directory.
      {std::string(250, 'i') + ".qcs /D" + db_ + " /Aigen", 255, {"Túl hosszú fájlnév"}},
      {"in.qcs /D" + db_ + "/" + std::string(250, 'd') + " /Aigen", 255, {"Túl hosszú útvonal"}},
  };
  const std::string before = List();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    int st = -1;
    std::string out = Run(r.args, &st);
    EXPECT_EQ(st, r.status) << out;
    for (const std::string& s : r.say) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_EQ(List(), before);
  }
  // An absolute input path is a file name, not an option; so is one written with two slashes
  // (the form for a path that begins with an option's name); counts that are numbers are taken.
  for (std::string args : {run_ + "/in.qcs", "/" + run_ + "/in.qcs /tranz:1 /maxpgs:64"}) {
    int st = -1;
    std::string out = Run(args + " /D" + db_ + " /Aigen", &st);
    EXPECT_EQ(st, 0) << args << "\n" << out;
  }
}

}  // namespace
