// MARC format tables: generated file up to date, tag lookups, languages and coded values.
#include "marctables.h"

#include <cstring>
#include <map>
#include <memory>

#include "marcfix.h"
#include "sample_desc.h"
#include "dbdesc.h"
#include "qvunicode.h"
#include "qvuserstr.h"

using namespace marctest;

TEST(MarcTables, GeneratedFileIsUpToDate) {
  int st = 0;
  std::string gen = RunOracle("python3 " + SourceDir() + "/tools/gen/gen_marctables.py --stdout", "", &st);
  ASSERT_EQ(st, 0) << "the generator refused its sources";
  EXPECT_TRUE(gen == ReadFile(SourceDir() + "/marc/marc_tables.cpp"))
      << "marc/marc_tables.cpp differs from the generator's output: run tools/gen/gen_marctables.py";
}

TEST(MarcTables, CountsAndOrder) {
  struct { TMarcTagTable t; unsigned n; } cases[] = {
      {MARC_TABLE_HUN, 146}, {MARC_TABLE_21, 142}, {MARC_TABLE_AUTH, 22}, {MARC_TABLE_UDC, 10}};
  for (auto& c : cases) {
    unsigned n = 0;
    const TMarcTagDef* d = MarcTagTable(c.t, &n);
    EXPECT_EQ(n, c.n);
    for (unsigned i = 0; i < n; ++i) {
      if (i) {
        EXPECT_LT(d[i - 1].tag, d[i].tag);
      }
      if (d[i].codes) {
        EXPECT_EQ(std::strlen(d[i].repeat), std::strlen(d[i].codes)) << d[i].tag;
        if (d[i].obsolete) {
          EXPECT_EQ(std::strlen(d[i].obsolete), std::strlen(d[i].codes)) << d[i].tag;
        }
      }
    }
  }
  EXPECT_EQ(g_marcLanguageCount, 123u);
}

TEST(MarcTables, TagLookups) {
  // A non-standard HUNMARC tag needs the option; MARC21 does not know it at all.
  EXPECT_EQ(FindMarcTagDef(131, 1, false, false), -1);
  int i = FindMarcTagDef(131, 1, false, true);
  ASSERT_GE(i, 0);
  EXPECT_EQ(g_marcTagsHun[i].flags, MARC_TAG_NONSTANDARD);
  EXPECT_EQ(FindMarcTagDef(131, 2, false, true), -1);
  EXPECT_EQ(g_marcTagsHun[FindMarcTagDef(731, 1, false, true)].flags, MARC_TAG_REPEATABLE | MARC_TAG_NONSTANDARD);
  EXPECT_EQ(g_marcTags21[FindMarcTagDef(440, 2, false, false)].flags, MARC_TAG_OBSOLETE);
  EXPECT_EQ(g_marcTagsHun[FindMarcTagDef(1, 1, false, false)].flags, MARC_TAG_MANDATORY);
  EXPECT_EQ(g_marcTagsHun[FindMarcTagDef(7, 1, false, false)].flags, MARC_TAG_OPTIONAL);
  // The authority table for an authority record of HUNMARC; MARC21 keeps its own.
  EXPECT_GE(FindMarcTagDef(151, 1, true, false), 0);
  EXPECT_EQ(FindMarcTagDef(151, 1, false, false), -1);
  EXPECT_EQ(FindMarcTagDef(151, 2, true, false), -1);

  // 245 in HUNMARC: parallel-data upper-case codes; I and L obsolete.
  const TMarcTagDef& t245 = g_marcTagsHun[FindMarcTagDef(245, 1, false, false)];
  for (char c : std::string("ABEHILNPUZ")) EXPECT_GE(MarcSubfieldIndex(t245, c), 0) << c;
  EXPECT_TRUE(MarcSubfieldObsolete(t245, 'I'));
  EXPECT_TRUE(MarcSubfieldObsolete(t245, 'L'));
  EXPECT_FALSE(MarcSubfieldObsolete(t245, 'a'));
  EXPECT_TRUE(MarcSubfieldRepeatable(t245, 'b'));
  EXPECT_FALSE(MarcSubfieldRepeatable(t245, 'a'));
  EXPECT_EQ(MarcSubfieldIndex(t245, 'q'), -1);
  EXPECT_STREQ(t245.ind1, "01");
  // Blanks in indicator lists.
  EXPECT_STREQ(g_marcTagsHun[FindMarcTagDef(260, 1, false, false)].ind1, " 01");
  EXPECT_STREQ(g_marcTagsHun[FindMarcTagDef(90, 1, false, false)].codes, "");

  // UDC: 017 has no indicators; 600, 700, 752, 911 are not constrained.
  const TMarcTagDef& u17 = g_marcTagsUdc[FindMarcTagDefIn(MARC_TABLE_UDC, 17, false)];
  EXPECT_STREQ(u17.ind1, "");
  EXPECT_STREQ(u17.codes, "am");
  for (unsigned tag : {600u, 700u, 752u, 911u}) {
    const TMarcTagDef& d = g_marcTagsUdc[FindMarcTagDefIn(MARC_TABLE_UDC, tag, false)];
    EXPECT_EQ(d.ind1, nullptr);
    EXPECT_EQ(d.codes, nullptr);
    EXPECT_EQ(MarcSubfieldIndex(d, 'a'), -1);
  }
}

TEST(MarcTables, Languages) {
  std::string magyar = Own(U"magyar"), angol = Own(U"angol");
  std::string text = magyar + Own(U" ") + Own(U"xyz") + Own(U" ") + angol;
  std::string out;
  char first[4] = "";
  EXPECT_EQ(LanguageNamesToCodes(text.c_str(), out, first), -1);
  EXPECT_EQ(out, Own(U"hun") + Own(U"eng"));
  EXPECT_STREQ(first, "hun");
  out.clear();
  char kept[4] = "ger";
  EXPECT_EQ(LanguageNamesToCodes((angol + Own(U" ") + magyar).c_str(), out, kept), 0);
  EXPECT_STREQ(kept, "ger");
  EXPECT_EQ(LanguageNamesToCodes(nullptr, out, kept), 0);
  // A word that begins with a name counts as that language.
  out.clear();
  EXPECT_EQ(LanguageNamesToCodes(Own(U"magyarul").c_str(), out, kept), 0);
  EXPECT_EQ(out, Own(U"hun"));

  std::string t = Own(U"c\u00EDm @") + Own(U"n\u00E9met");
  const char* at = t.c_str() + t.find(char(UnicodeToVarkonaChar('@'))) + 1;
  EXPECT_EQ(FindLanguageName(t.c_str(), at), long(at - t.c_str()));
  EXPECT_EQ(FindLanguageName(t.c_str(), t.c_str()), 0);

  const char* name = nullptr;
  EXPECT_EQ(LanguageNameOfCode("ger", &name), 2);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), std::string("n\xE9met"));  // ISO-8859-2
  EXPECT_EQ(LanguageNameOfCode("zzz", &name), -1);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(LanguageNameOfCode("slvx", &name), 78);  // the first of the two
}

TEST(MarcTables, CodedValues) {
  struct { int8_t value; unsigned row; std::u32string text; } cases[] = {
      {0, 0, U"f\u0171z\u00F6tt"}, {1, 0, U"k\u00F6t\u00F6tt"}, {30, 0, U"egy\u00E9b"}, {31, 0, U"ismeretlen"},
      {0, 4, U"szabad"}, {4, 4, U"jav\u00EDt\u00E1son"}, {5, 4, U"ismeretlen"},
      {0, 3, U"ismeretlen"}, {-1, 0, U"ismeretlen"}, {-128, 1, U"ismeretlen"}, {0, 5, U"ismeretlen"},
  };
  for (auto& c : cases) {
    char buf[64] = {char(c.value)};
    CodedValueText(buf, sizeof buf, c.row);
    EXPECT_EQ(std::string(buf), Own(c.text)) << int(c.value) << " row " << c.row;
  }
  EXPECT_EQ(std::strlen(g_codedValueFixedText), 10u);
  char small[4] = {1};
  CodedValueText(small, sizeof small, 0);
  EXPECT_EQ(std::strlen(small), 3u);

  // Reverse lookup: a leading 0x40 skipped, trailing 0x20 and 0x41 removed (in the own set these
  // are "(", blank and ")"), either case of a letter.
  std::string t = Own(U"(K\u00D6T\u00D6TT) ) ");
  EXPECT_EQ(CodedValueOfText(&t[0], 0), 1);
  std::string u = Own(U"jav\u00EDt\u00E1son");
  EXPECT_EQ(CodedValueOfText(&u[0], 4), 4);
  std::string v = Own(U"semmi");
  EXPECT_EQ(CodedValueOfText(&v[0], 4), -1);
  EXPECT_EQ(CodedValueOfText(&v[0], 3), -1);
}

// The coded-value rows the export reads hold, at each value, the text of the code that the
// database description's code list has at that value (the stored byte is the list position):
// the binding (row 0, KOTES), the document type as 245 $h (row 1, DOKTIPUS, in MARC's wording)
// and the copy status (row 4, ALLAPOT).
TEST(MarcTables, CodedRowsFollowTheDescriptionsCodeLists) {
  std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
  auto list = [&](unsigned cod) {
    std::vector<std::string> v;
    for (const char* t : d->CodStrs.at(cod - d->CodOff))
      if (t) v.push_back(UnicodeToVarkona(IsoToUnicode(t)));
    return v;
  };
  auto text = [](unsigned value, unsigned row) {
    char buf[64] = {char(value)};
    CodedValueText(buf, sizeof buf, row);
    return std::string(buf);
  };
  std::vector<std::string> kotes = list(minta::COD_KOTES), allapot = list(minta::COD_ALLAPOT);
  ASSERT_FALSE(kotes.empty());
  for (unsigned i = 0; i < kotes.size(); ++i) EXPECT_EQ(kotes[i], text(i, 0)) << i;
  ASSERT_FALSE(allapot.empty());
  for (unsigned i = 0; i < allapot.size(); ++i) EXPECT_EQ(allapot[i], text(i, 4)) << i;
  // The document types in the words of 245 $h.
  const std::map<std::u32string, std::u32string> material = {
      {U"nyomtatott", U"nyomtatott sz\u00F6veg"}, {U"k\u00E9zirat", U"k\u00E9zirat"},
      {U"t\u00E9rk\u00E9p", U"t\u00E9rk\u00E9p"}, {U"hangfelv\u00E9tel", U"hangfelv\u00E9tel"},
      {U"vide\u00F3", U"videofelv\u00E9tel"}, {U"elektronikus", U"elektronikus dokumentum"}};
  std::vector<std::string> types = list(minta::COD_DOKTIPUS);
  ASSERT_EQ(material.size(), types.size());
  for (unsigned i = 0; i < types.size(); ++i) {
    bool found = false;
    for (const auto& [name, words] : material)
      if (Own(name) == types[i]) {
        found = true;
        EXPECT_EQ(Own(words), text(i, 1)) << i;
      }
    EXPECT_TRUE(found) << i;
  }
}
