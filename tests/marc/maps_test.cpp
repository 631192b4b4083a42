// The mapping tables: generated file up to date, every heading's entry count, dispatch per
// flavour, the code graph without cycles, and the non-filing words.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "marcfix.h"
#include "marcmaps.h"

using namespace marctest;

namespace {

TEST(MapTables, GeneratedFileIsUpToDate) {
  int st = -1;
  // The generator must print the source file first and the header after it, because the two files
  // are joined in that order for the comparison.
  std::string gen = RunOracle("python3 " + SourceDir() + "/tools/gen/gen_marcmaps.py --stdout", "", &st);
  ASSERT_EQ(0, st);
  std::string have = ReadFile(SourceDir() + "/marc/marc_maps.cpp") +
                     ReadFile(SourceDir() + "/marc/include/marc_mapconv.h");
  // Comparing inside EXPECT_TRUE makes a difference print only this message and not both texts in
  // full.
  EXPECT_TRUE(gen == have) << "marc/marc_maps.cpp differs from the generator's output: run "
                              "tools/gen/gen_marcmaps.py";
}

// Codes of a heading per flavour, read here independently of the generator.
void HeadingCodes(std::string h, std::set<int>* hun, std::set<int>* m21) {
  bool both = false;
  const std::string bf = ", both flavours";
  // The size test comes first so that the subtraction cannot wrap on a heading shorter than the
  // suffix.
  if (h.size() > bf.size() && h.compare(h.size() - bf.size(), bf.size(), bf) == 0) {
    both = true;
    h.resize(h.size() - bf.size());
  }
  // A bit mask: 1 for HUNMARC, 2 for MARC21, 3 for both. It stays 0 until a flavour is named, so
  // codes before that go into neither set. "HUNMARC codes 1094-1096, MARC21 53" gives 1094, 1095
  // and 1096 to hun and 53 to m21.
  int flav = both ? 3 : 0;
  std::stringstream ss(h);
  std::string w;
  while (ss >> w) {
    if (w == "HUNMARC") flav = 1;
    else if (w == "MARC21") flav = 2;
    else if (w == "code" || w == "codes" || w == "Code" || w == "Codes") continue;
    else {
      if (w.back() == ',') w.pop_back();
      int a = 0, b = 0;
      // A word that is not a range is a single code, treated as a range of one. Any other word
      // makes stoi throw.
      if (std::sscanf(w.c_str(), "%d-%d", &a, &b) != 2) b = a = std::stoi(w);
      for (int c = a; c <= b; c++) {
        if (flav & 1) hun->insert(c);
        if (flav & 2) m21->insert(c);
      }
    }
  }
}

TEST(MapTables, EveryHeadingHasItsEntryCount) {
  std::ifstream f(SourceDir() + "/marc/marcmaps.txt");
  std::string line;
  unsigned headings = 0;
  std::set<int> allHun, all21;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Every line that is not blank or a comment must look like "heading (count): ...". The bracket
    // is searched backwards from the colon, so a heading may contain brackets itself. "HUNMARC
    // code 55 (8): " gives the heading "HUNMARC code 55" and the count 8.
    size_t colon = line.find("): ");
    size_t open = line.rfind(" (", colon);
    ASSERT_NE(std::string::npos, colon) << line;
    ASSERT_NE(std::string::npos, open) << line;
    std::string m[3] = {line, line.substr(0, open), line.substr(open + 2, colon - open - 2)};
    // The list of non-filing words has the same line form but is no table, so it is not counted
    // among the headings.
    if (m[1] == "NONFILING") {
      EXPECT_EQ(unsigned(std::stoi(m[2])), NonFilingWordCount);
      continue;
    }
    headings++;
    std::set<int> hun, m21;
    HeadingCodes(m[1], &hun, &m21);
    // Catches a heading from which no code could be read, which the loops below would pass over in
    // silence.
    EXPECT_FALSE(hun.empty() && m21.empty()) << line;
    unsigned n = unsigned(std::stoi(m[2]));
    for (int c : hun) {
      unsigned k = 0;
      EXPECT_TRUE(FindMapTable(false, c, &k)) << "hun " << c;
      EXPECT_EQ(n, k) << "hun " << c;
      // insert reports false when the code was there already, so a code listed under two headings
      // of one flavour fails.
      EXPECT_TRUE(allHun.insert(c).second) << "hun " << c;
    }
    for (int c : m21) {
      unsigned k = 0;
      EXPECT_TRUE(FindMapTable(true, c, &k)) << "21 " << c;
      EXPECT_EQ(n, k) << "21 " << c;
      EXPECT_TRUE(all21.insert(c).second) << "21 " << c;
    }
  }
  // Has to be changed whenever a heading is added to marcmaps.txt or removed from it.
  EXPECT_EQ(98u, headings);
  // Each code of the text was found above, so equal sizes show that the generated tables hold no
  // more than the text does.
  EXPECT_EQ(allHun.size(), MapTablesHunCount);
  EXPECT_EQ(all21.size(), MapTables21Count);
}

// A depth-first walk over the tables, following entries that lead to another code. Each flavour
// has its own state, because the same number can be a different table in the other one.
TEST(MapTables, CodeGraphHasNoCycle) {
  for (bool m21 : {false, true}) {
    const TMapTable* t = m21 ? MapTables21 : MapTablesHun;
    unsigned n = m21 ? MapTables21Count : MapTablesHunCount;
    std::map<int, int> state;
    std::function<void(int)> visit = [&](int c) {
      // State 1 means that the code is still on the current path, so meeting it again closes a
      // cycle. State 2 means finished, and lets a table that several others lead to be visited
      // once.
      ASSERT_NE(1, state[c]) << (m21 ? "21" : "hun") << " cycle through " << c;
      if (state[c] == 2) return;
      state[c] = 1;
      unsigned k = 0;
      const TMapEntry* e = FindMapTable(m21, c, &k);
      // Only mcCode entries whose code has a table in this flavour lead on; a code without a table
      // ends the path.
      for (unsigned i = 0; i < k; i++)
        if (e[i].Conv == mcCode && FindMapTable(m21, e[i].Code, nullptr)) visit(e[i].Code);
      state[c] = 2;
    };
    for (unsigned i = 0; i < n; i++) visit(t[i].Code);
  }
}

TEST(MapTables, DispatchCases) {
  unsigned k = 0;
  struct NoTable {
    bool m21;
    int code;
  } none[] = {{false, 108}, {false, 110}, {false, 125}, {false, 126}, {false, 133},
              {false, 134}, {true, 1094}, {true, 1198}, {false, 91}, {false, 0}};
  for (auto c : none) EXPECT_EQ(nullptr, FindMapTable(c.m21, c.code, &k)) << c.code;
  // A failed search must not leave a count behind.
  EXPECT_EQ(0u, k);

  // The flavours differ for the same data file.
  const TMapEntry* h = FindMapTable(false, 49, &k);
  ASSERT_EQ(69u, k);
  EXPECT_EQ(mcCvCodeText, h[0].Conv);
  EXPECT_EQ(1, h[0].ParamNum);
  const TMapEntry* m = FindMapTable(true, 49, &k);
  ASSERT_EQ(53u, k);
  // Entries are checked by their index, so the order of the entries within a table is part of what
  // is tested.
  EXPECT_EQ(20, m[1].Tag);
  EXPECT_EQ(mcCvIsbn21, m[1].Conv);
  bool has490 = false, has440 = false;
  // Looks through the whole table, since the point is that MARC21 has a 490 entry and no 440 at
  // all.
  for (unsigned i = 0; i < k; i++) has490 |= m[i].Tag == 490, has440 |= m[i].Tag == 440;
  EXPECT_TRUE(has490);
  EXPECT_FALSE(has440);

  // The 711 added entry of table 1199 goes to table 1070, as in 1201.
  const TMapEntry* t = FindMapTable(false, 1199, &k);
  ASSERT_EQ(20u, k);
  EXPECT_EQ(711, t[5].Tag);
  EXPECT_EQ(1070, t[5].Code);
  EXPECT_EQ(MAP_LATER, t[5].Kind);
  // Main entries of 1039: HUNMARC tables 1094-1096, MARC21 its own 53, 52, 94.
  t = FindMapTable(false, 1039, &k);
  ASSERT_EQ(3u, k);
  EXPECT_EQ(1094, t[0].Code);
  // The same code leads to different tables by flavour, and 1094 is not even a table in MARC21, as
  // the list above shows.
  t = FindMapTable(true, 1039, &k);
  ASSERT_EQ(3u, k);
  EXPECT_EQ(53, t[0].Code);
  EXPECT_EQ(53, t[0].Df);
  EXPECT_EQ(94, t[2].Code);

  // Parameters and effects.
  t = FindMapTable(false, 55, &k);
  ASSERT_EQ(8u, k);
  EXPECT_EQ(mcCvSeeAlso, t[1].Conv);
  EXPECT_EQ(450, t[1].Param[0]);
  EXPECT_EQ(1084, t[1].Param[1]);
  EXPECT_EQ(0xF2, t[1].Param[2]);
  t = FindMapTable(true, 78, &k);
  ASSERT_EQ(7u, k);
  EXPECT_EQ('B', t[2].Effect);
  EXPECT_EQ(1019, t[2].Code);
  t = FindMapTable(false, 1087, &k);
  EXPECT_EQ('S', t[0].Effect);
  t = FindMapTable(true, 1008, &k);
  EXPECT_EQ(MAP_OPEN, t[0].Kind);

  // Each of these pairs tests a code and its neighbour, so a limit that is off by one is noticed.
  EXPECT_TRUE(MapCodeAuthorityOnly(1051));
  EXPECT_FALSE(MapCodeAuthorityOnly(1050));
  EXPECT_TRUE(MapCodeResetsOcc(1198));
  EXPECT_FALSE(MapCodeResetsOcc(1197));
}

TEST(MapTables, NonFilingWordsInTheOwnSet) {
  // The indexes below depend on this count and on the order of the list: 48 is the last of 49
  // words.
  ASSERT_EQ(49u, NonFilingWordCount);
  // The words are stored in the own set with their closing blank, so "a " counts as two
  // characters.
  EXPECT_EQ(UnicodeToVarkona(std::wstring(L"a ")), NonFilingWords[0]);
  EXPECT_EQ(UnicodeToVarkona(std::wstring(L"with ")), NonFilingWords[48]);
  std::string es = UnicodeToVarkona(std::wstring(L"\u00e9s "));
  EXPECT_EQ(es, NonFilingWords[5]);
  std::string fur = UnicodeToVarkona(std::wstring(L"f\u00fcr "));
  EXPECT_EQ(fur, NonFilingWords[26]);
}

}  // namespace

namespace {
// Tests the listing through the program itself. An entry that leads on shows its code after ">"
// and its data file after "df": the 711 line of table 1199 is the entry with code 1070 checked in
// DispatchCases.
TEST(MapTables, ToolListsATable) {
  int st = -1;
  EXPECT_EQ("245 a 48 CvTitleU(245) 5\n245 b 49 - 1\n245 c 50 - 3\n245 e 50 - 4\n",
            RunOracle(Tool() + " map hun 1054", "", &st));
  EXPECT_EQ(0, st);
  std::string t = RunOracle(Tool() + " map hun 1199", "", &st);
  EXPECT_NE(std::string::npos, t.find("711 a 70 >1070,df94 4\n")) << t;
  EXPECT_NE(std::string::npos, t.find("700 a 71 >1035,S 1\n")) << t;
  EXPECT_EQ("100 a 70 >53,df53 3\n110 a 70 >52,df52 3\n111 a 70 >94,df94 3\n",
            RunOracle(Tool() + " map 21 1039", "", &st));
  EXPECT_EQ("", RunOracle(Tool() + " map 21 1094", "", &st));
  // A code without a table prints nothing and exits with 1, while an unknown flavour exits with 2,
  // so a script can tell them apart.
  EXPECT_EQ(1, st);
  RunOracle(Tool() + " map xx 49 2>/dev/null", "", &st);
  EXPECT_EQ(2, st);
}
}  // namespace
