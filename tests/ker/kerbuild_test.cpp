// The statement builder, the search-expression tree and the record filter builder, driven with
// the calls the parser's actions make, against the sample description.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "dbdesc.h"
#include "kerbuild.h"
#include "kerkerd.h"
#include "qvunicode.h"
#include "dbbuilder.h"
#include "sample_desc.h"

namespace {

// Test literals are ISO bytes such as "K\xF6nyv", while the builder takes texts in the program's
// own coding, so they pass through Unicode first. StringEq and set_rendezazon are called without
// this step.
std::string Own(const char* iso) { return UnicodeToVarkona(IsoToUnicode(iso)); }

// The builder keeps its state in globals, reached through DbaseInfo and init_comp, so a test
// starts and ends with a reset. The four suite names below are aliases of this one class.
// GoogleTest still runs the suite set-up once per name, so desc_ is built and deleted anew for
// each suite, and one static pointer is enough because suites run one after another.
class BuilderFixture : public ::testing::Test {
 public:
  // The description is released from its smart pointer because desc_ is a plain static pointer;
  // TearDownTestSuite owns the delete.
  static void SetUpTestSuite() { desc_ = MakeSampleDescription().release(); }
  static void TearDownTestSuite() {
    delete desc_;
    desc_ = nullptr;
  }
  void SetUp() override {
    DbaseInfo = desc_;
    init_comp(true);
  }
  void TearDown() override {
    // The reset comes before DbaseInfo is cleared, so init_comp runs while the description is
    // still in place.
    init_comp(true);
    DbaseInfo = nullptr;
  }
  static TDbaseInfo* desc_;

  static std::vector<int> Dfs() {
    TKerCurrView c = KerCurr();
    // A negative count is clamped to 0 and gives an empty list; without the clamp the end pointer
    // would lie before the start.
    return std::vector<int>(c.Dfs, c.Dfs + std::max(0, c.DfNum));
  }
  static std::vector<int> Ifs() {
    TKerCurrView c = KerCurr();
    return std::vector<int>(c.Ifs, c.Ifs + std::max(0, c.IfNum));
  }
  static std::string Err() {
    const char* t = ker_errtext();
    // Building a std::string from a null pointer is undefined, so a missing error text becomes an
    // empty string.
    return t ? t : "";
  }
  // The block of the program built so far (S0 := the last statement), checked.
  static std::vector<uint8_t> Finish(int* code = nullptr) {
    // check_all must accept the program before MakeKerd lays it out. A negative result goes to the
    // caller through code and the vector stays empty, so a test that expects a refusal reads code
    // and ignores the bytes.
    int r = check_all();
    if (code) *code = r;
    if (r < 0) return {};
    TKerKerd* k = MakeKerd();
    if (!k) return {};
    // The block is copied by its own Size, read as unsigned 16 bits, and only then released. It is
    // a malloc-style block, so it goes back with free and not delete.
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(k),
                           reinterpret_cast<uint8_t*>(k) + uint16_t(k->Size));
    std::free(k);
    std::string rule;
    // A block that passed check_all must also pass the check on the reading side; 0 means
    // accepted, and rule names the broken rule in the failure message.
    EXPECT_EQ(QRunCheckKerd(b.data(), b.size(), nullptr, 0, nullptr, 0, &rule), 0) << rule;
    return b;
  }
  static std::string Listing(const std::vector<uint8_t>& b) {
    std::wstring w;
    // A refused block gives the word REFUSED instead of a listing, so a test that searches for a
    // statement fails with a readable cause.
    if (!QRunExplainStringChecked(b.data(), b.size(), nullptr, 0, nullptr, 0, &w)) return "REFUSED";
    return UnicodeToIso(w);
  }
};
TDbaseInfo* BuilderFixture::desc_ = nullptr;

// ---- Names -----------------------------------------------------------------------------------------
using NameResolution = BuilderFixture;

TEST_F(NameResolution, DataFiles) {
  // names holds one or more names split by a bar, added to the same list in turn. expect is the
  // resulting list of data file numbers, or the code of the first refusal. "KOTET|DOK" gives "49
  // 48": the list keeps the order of the calls and is not sorted.
  struct Case { const char* names; int elvi; const char* expect; };
  const Case cases[] = {
      {"DOK", 1, "48"}, {"dok", 1, "48"}, {"DOK valami mas", 1, "48"}, {"KOTET|DOK", 1, "49 48"},
      {"K\xF6nyv", 1, "48 49"}, {"konyv", 1, "48 49"}, {"K\xD6NYV", 1, "48 49"},
      {"K\xF6nyv", 0, "-117"}, {"Xyz", 1, "-117"}, {"Id\xF5szaki", 1, "62 61"},
      {"hunmarc", 1, "48 49 127 62 129 130 57 58 128 96 97 131 106 107 132 116 117 135 119 120 136"},
      {"HunMarc|HunMarc", 1, "-126"}, {"HunMarc|DOK|HunMarc", 1, "-126"},
      {"DOKX", 1, "-117"}, {"DO", 1, "-117"},
  };
  for (const Case& c : cases) {
    init_ut();
    std::string s, names = c.names;
    int r = 0;
    // The end of the text counts as a closing bar. For "DOK" bar becomes 3 and at becomes 4, which
    // is past the size and ends the loop after one name.
    for (size_t at = 0; at <= names.size();) {
      size_t bar = names.find('|', at);
      if (bar == std::string::npos) bar = names.size();
      r = DataFileNum(Own(names.substr(at, bar - at).c_str()).c_str(), c.elvi);
      if (r < 0) break;
      at = bar + 1;
    }
    if (r < 0) {
      s = std::to_string(r);
    } else {
      for (int d : Dfs()) s += (s.empty() ? "" : " ") + std::to_string(d);
    }
    EXPECT_EQ(s, c.expect) << c.names;
  }
  // A refused group leaves the list as it was.
  init_ut();
  // HunMarc brings 21 files and the 18 single ones make 39. A group of two or more no longer fits
  // in 40 places and must add none of its members, so the size stays 39. One single file then
  // takes the 40th place and the next is refused. The call for a group returns its first file,
  // here 48.
  ASSERT_EQ(DataFileNum(Own("HunMarc").c_str(), 1), 48);
  for (int i = 0; i < 18; ++i) ASSERT_EQ(DataFileNum(Own("DOK").c_str(), 1), 48);
  EXPECT_EQ(DataFileNum(Own("Kotta").c_str(), 1), -126);
  EXPECT_EQ(Dfs().size(), 39u);
  EXPECT_EQ(DataFileNum(Own("DOK").c_str(), 1), 48);
  EXPECT_EQ(DataFileNum(Own("DOK").c_str(), 1), -126);
  EXPECT_EQ(Dfs().size(), 40u);
}

// Here KOTTA is the name of a data file as well as of a group. The data file wins, so the list
// holds 60 alone; a name that no data file carries still falls through to the group.
TEST_F(NameResolution, DataFileOfAGroupsNameFoundFirst) {
  DbBuilder b;
  b.DataSet(6, "kat");
  b.DataFile(48, "DOK", "Dokumentumok", 0xFF, 6);
  b.DataFile(60, "KOTTA", "Kották", 0xFF, 6);
  std::unique_ptr<TDbaseInfo> d = b.Build();
  DbaseInfo = d.get();
  init_ut();
  EXPECT_EQ(DataFileNum(Own("kotta").c_str(), 1), 60);
  EXPECT_EQ(Dfs(), std::vector<int>{60});
  init_ut();
  EXPECT_EQ(DataFileNum(Own("K\xF6nyv").c_str(), 1), 48);  // no such data file: the group
  EXPECT_EQ(Dfs(), (std::vector<int>{48, 49}));
  // The local description dies at the end of this body, before TearDown calls init_comp, so the
  // global must point back to the shared one by then.
  DbaseInfo = desc_;
}

TEST_F(NameResolution, IndexesRecordTypesFields) {
  EXPECT_EQ(IndexFileNum(Own("cim").c_str(), 0), 48);
  EXPECT_EQ(KerFieldType(), unsigned(CSTR_FLD));
  EXPECT_FALSE(KerRefKeys());
  EXPECT_FALSE(KerLinked());
  EXPECT_EQ(IndexFileNum(Own("HALMAZTUL").c_str(), 0), 31);
  EXPECT_TRUE(KerRefKeys());
  EXPECT_EQ(Ifs(), std::vector<int>{31});  // key mode replaces the list
  EXPECT_EQ(IndexFileNum(Own("SZERZO").c_str(), 0), 57);
  EXPECT_TRUE(KerLinked());
  EXPECT_FALSE(KerRefKeys());
  // The second argument chooses between starting a new list (0) and appending (1): SZERZO with 0
  // dropped the earlier 31, and EV with 1 joins it, giving 57, 49.
  EXPECT_EQ(IndexFileNum(Own("EV").c_str(), 1), 49);
  EXPECT_EQ(Ifs(), (std::vector<int>{57, 49}));
  EXPECT_EQ(IndexFileNum(Own("NINCS").c_str(), 0), -118);
  EXPECT_EQ(IndexFileNum(Own("CIMX").c_str(), 0), -118);
  init_ut();
  // The list takes 20 indexes, repeats included; the 21st is refused with -126.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(IndexFileNum(Own("CIM").c_str(), 1), 48);
  EXPECT_EQ(IndexFileNum(Own("CIM").c_str(), 1), -126);

  init_ut();
  EXPECT_EQ(FieldNum(Own("CIM").c_str(), 0), -208);  // no record type yet
  EXPECT_EQ(RecTypeNum(Own("nincs").c_str(), 1), -119);
  EXPECT_EQ(RecTypeNum(Own("dokumentum").c_str(), 1), 53);
  EXPECT_EQ(KerCurr().RecType, 53);
  EXPECT_EQ(FieldNum(Own("CIM").c_str(), 0), 48);
  EXPECT_EQ(FieldNum(Own("ALCIM").c_str(), 1), -120);  // CIM is no sub-record field
  EXPECT_EQ(FieldNum(Own("BEVITEL").c_str(), 0), 7);  // system field from record type 47
  EXPECT_EQ(FieldNum(Own("IMPRESSZUM").c_str(), 0), 57);
  EXPECT_EQ(FieldNum(Own("KIADO").c_str(), 1), 50);
  // Three entries are stored: CIM, BEVITEL and IMPRESSZUM with its sub-field KIADO. An entry takes
  // two words, field and sub-field, so the third lies at words 4 and 5. KIADO filled the second
  // word of an open entry, and the refused ALCIM added nothing.
  TKerCurrView c = KerCurr();
  ASSERT_EQ(c.FldNum, 3);
  EXPECT_EQ(c.Flds[4], 57);
  EXPECT_EQ(c.Flds[5], 50);
  EXPECT_EQ(FieldNum(Own("NINCS").c_str(), 0), -120);
  // FieldHes takes the number itself but still checks it against the record type. A number outside
  // the accepted ones gives -122. With 1 as second argument it is taken as a sub-field of the
  // field before it: 52 is accepted under 57 and 53 is not, while under 48, which has no
  // sub-record, the code is -120.
  EXPECT_EQ(FieldHes(194, 0), 194);
  EXPECT_EQ(FieldHes(195, 0), -122);
  EXPECT_EQ(FieldHes(47, 0), -122);
  EXPECT_EQ(FieldHes(15, 0), 15);
  EXPECT_EQ(FieldHes(2, 0), -122);
  EXPECT_EQ(FieldHes(57, 0), 57);
  EXPECT_EQ(FieldHes(52, 1), 52);
  EXPECT_EQ(FieldHes(53, 1), -122);
  EXPECT_EQ(FieldHes(48, 0), 48);
  EXPECT_EQ(FieldHes(48, 1), -120);
  // A name longer than any the description has is not cut into one it has.
  EXPECT_EQ(FieldNum(Own(("CIM" + std::string(200, 'X')).c_str()).c_str(), 0), -120);
}

TEST_F(NameResolution, StringEqFolds) {
  EXPECT_TRUE(StringEq("K\xF6nyv", "konyv"));
  EXPECT_TRUE(StringEq("\xC1rv\xEDzt\xFBr\xF5", "ARVIZTURO"));
  EXPECT_TRUE(StringEq("\xE9", "E"));
  EXPECT_FALSE(StringEq("\xE4", "a"));  // a-umlaut is not folded
  // A text that is only the beginning of the other does not match, whichever side is the shorter.
  EXPECT_FALSE(StringEq("ab", "abc"));
  EXPECT_FALSE(StringEq("abc", "ab"));
  EXPECT_TRUE(StringEq("", ""));
}

// ---- String table, registers, parameters -------------------------------------------------------------
using QueryBuilder = BuilderFixture;

TEST_F(QueryBuilder, ReferenceKeysAndTexts) {
  ASSERT_EQ(IndexFileNum(Own("HALMAZTUL").c_str(), 0), 31);
  // The index chosen last decides how a text is stored. With a reference index and 1 as second
  // argument, a letter followed by digits is stored behind a 0x0F byte, so "a12" takes four bytes,
  // and a lone question mark becomes an opening bracket. A letter with no number, or a number with
  // no letter, is refused.
  int e = _set_puff(Own("a12").c_str(), 1, -1);
  ASSERT_GE(e, 0);
  unsigned len;
  EXPECT_EQ(std::string(KerStrEntry(unsigned(e), &len)), "\x0f" "a12");
  e = _set_puff(Own("?").c_str(), 1, -1);
  EXPECT_EQ(std::string(KerStrEntry(unsigned(e), &len)), Own("("));
  EXPECT_EQ(_set_puff(Own("a?").c_str(), 1, -1), -143);
  EXPECT_EQ(_set_puff(Own("12").c_str(), 1, -1), -143);
  EXPECT_EQ(_set_puff(Own("x1").c_str(), 0, -1), 2);  // not a reference: copied (refusals took no entry)
  e = set_puff_dref_kapcs(Own("b7").c_str());
  EXPECT_EQ(std::string(KerStrEntry(unsigned(e), &len)), "\x0f" "b7");
  ASSERT_EQ(IndexFileNum(Own("SZERZO").c_str(), 0), 57);
  e = set_puff_dref_kapcs(Own("c3").c_str());
  // For a linked index the result carries 0x8000 on top of the entry number, so the caller must
  // take it off before reading the entry. The call does not leave the builder in reference mode,
  // as the plain "c3" below shows.
  ASSERT_GE(e, 0x8000);
  EXPECT_EQ(std::string(KerStrEntry(unsigned(e - 0x8000), &len)), "\x0f" "c3");
  EXPECT_FALSE(KerRefKeys());
  // Entry numbers run on without gaps: a12, the bracket, x1, b7 and the linked c3 took 0 to 4, so
  // this text gets 5. A refused text that used up an entry would shift the number.
  EXPECT_EQ(_set_puff(Own("c3").c_str(), 1, -1), 5);  // a plain text again
  ASSERT_EQ(IndexFileNum(Own("CIM").c_str(), 0), 48);
  EXPECT_EQ(set_puff_dref_kapcs(Own("c3").c_str()), -143);
  // A sort name of 127 bytes ("#" takes two) is taken whole; a longer one is refused, not cut.
  e = set_rendezazon(std::string(125, 'x').c_str());
  ASSERT_GE(e, 0);
  KerStrEntry(unsigned(e), &len);
  EXPECT_EQ(len, 127u);
  EXPECT_EQ(set_rendezazon(std::string(126, 'x').c_str()), -143);
  EXPECT_EQ(set_rendezazon(std::string(300, 'x').c_str()), -143);
}

TEST_F(QueryBuilder, RegistersAndFinalChecks) {
  // 0x800 + n stands for the set Sn. Reading S2 before a statement has given it a value is refused
  // at once, and the error text tells the place.
  EXPECT_EQ(check_op(0x802), -123);
  EXPECT_EQ(Err(), "S2 at line 1 col 1");
  init_comp(true);
  ASSERT_EQ(_set_puff(Own("a").c_str(), 0, -1), 0);
  ASSERT_EQ(set_op1(0), 0);
  ASSERT_GE(set_utcode(DREF_OPCODE), 0);
  EXPECT_EQ(set_halmaz(0x802), 0);
  ASSERT_GE(set_utcode(DREF_OPCODE), 0);
  // S2 already holds the first result, so a second one is refused with -125. Nothing reads S2
  // either, which only the final check can know, hence -124 from Finish.
  EXPECT_EQ(set_halmaz(0x802), -125);
  int code;
  Finish(&code);
  EXPECT_EQ(code, -124);
  EXPECT_EQ(Err(), "S2");
  // Defined and used: fine.
  init_comp(true);
  set_op1(uint16_t(_set_puff(Own("a").c_str(), 0, -1)));
  set_utcode(DREF_OPCODE);
  set_halmaz(0x802);
  // Reading S2 here is what satisfies the final check. S0 is the result of the program and needs
  // no reader.
  EXPECT_EQ(set_op1(0x802), 0);
  set_utcode(COPY_OPCODE);
  set_halmaz(0x800);
  std::vector<uint8_t> b = Finish(&code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(Listing(b).find("* U0: S2 = DREF 'a'\n* U1: S0 = S2\n"), std::string::npos) << Listing(b);
}

TEST_F(QueryBuilder, ParameterRules) {
  // Parameters must be numbered without a gap. With 1 and 3 in use and 2 absent, the final check
  // fails and names the parameter above the gap.
  check_op(0x101);
  check_op(0x103);
  int code;
  Finish(&code);
  EXPECT_EQ(code, -127);
  EXPECT_EQ(Err(), "%3");
  init_comp(true);
  // The fourth parameter goes in as 0x504, another operand class that shares the same numbering.
  // So ParNum counts nine, with no gap at 4, while ParHNum counts one.
  for (unsigned n = 1; n <= 9; ++n) check_op(n == 4 ? 0x500 + n : 0x100 + n);
  set_op1(0x101);
  set_utcode(DREF_OPCODE);
  set_halmaz(0x800);
  std::vector<uint8_t> b = Finish(&code);
  ASSERT_EQ(code, 0);
  const TKerKerd* k = reinterpret_cast<const TKerKerd*>(b.data());
  EXPECT_EQ(k->ParNum, 9);
  EXPECT_EQ(k->ParHNum, 1);
  // Types.
  init_comp(true);
  // set_partype gives a parameter the current field type. Repeating the same type is fine and a
  // different one is refused with -127. Numbers run from 1 to 9, so 0x100 and 0x10A give -132.
  set_fldtype(DATE_FLD);
  EXPECT_EQ(set_partype(0x101), 0);
  EXPECT_EQ(KerParType(1), unsigned(DATE_FLD));
  EXPECT_EQ(set_partype(0x101), 0);
  set_fldtype(CSTR_FLD);
  EXPECT_EQ(set_partype(0x101), -127);
  EXPECT_EQ(set_partype(0x100), -132);
  EXPECT_EQ(set_partype(0x10A), -132);
  set_fldtype(DREF_FLD);
  EXPECT_EQ(set_partype(0x102), 0);
  set_fldtype(CSTR_FLD);
  EXPECT_EQ(set_partype_fld(0x102, CSTR_FLD, 0), -127);
  // A parameter typed as a reference may be turned into a text only when the last argument is 1;
  // the same call with 0 was refused just above.
  EXPECT_EQ(set_partype_fld(0x102, CSTR_FLD, 1), 0);
  EXPECT_EQ(KerParType(2), unsigned(CSTR_FLD));
}

TEST_F(QueryBuilder, FunctionCallRecord) {
  set_fldtype(DATE_FLD);
  // A call is stored as a record in the string table, and the returned word is 0x5000 plus the
  // entry number in the low byte. The record here is four words, 3, 1, 1 and the argument. The
  // argument %2 becomes 0x102 and gets the integer type, although the current field type is a
  // date.
  int w = set_func(Own("MA(%2)").c_str());
  ASSERT_GE(w, 0x5000);
  unsigned len;
  const char* r = KerStrEntry(unsigned(w & 0xFF), &len);
  ASSERT_EQ(len, 8u);
  EXPECT_EQ(KerWord(r), 3);
  EXPECT_EQ(KerWord(r + 2), 1);
  EXPECT_EQ(KerWord(r + 4), 1);
  EXPECT_EQ(KerWord(r + 6), 0x102);
  EXPECT_EQ(KerParType(2), unsigned(INT_FLD));
  // A missing argument is filled in as the text "0", stored as an entry of its own whose number
  // stands in the last word.
  w = set_func(Own("ma()").c_str());
  r = KerStrEntry(unsigned(w & 0xFF), &len);
  ASSERT_EQ(len, 8u);
  EXPECT_EQ(std::string(KerStrEntry(KerWord(r + 6), nullptr)), Own("0"));
  // A refused call must leave no half-built record or argument text behind, so the entry count is
  // compared. M is only the beginning of MA and must not match it.
  unsigned before = KerStrNum();
  EXPECT_EQ(set_func(Own("HOLNAP(1)").c_str()), -127);
  EXPECT_EQ(set_func(Own("M()").c_str()), -143);
  EXPECT_EQ(KerStrNum(), before);
  set_op1(unsigned(w));
  set_utcode(SZOVEG_CODE);
  set_halmaz(0x800);
  // Parameter 2 is already in use from MA(%2). Without parameter 1 the numbering would have a gap
  // and check_all would refuse the program.
  check_op(0x101);
  std::vector<uint8_t> b = Finish();
  EXPECT_NE(Listing(b).find("S0 = KERESS <hiba> = MA('0')"), std::string::npos) << Listing(b);
}

TEST_F(QueryBuilder, TablesFilledToTheirLastEntry) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(_set_puff(Own("x").c_str(), 0, -1), i);
  EXPECT_EQ(_set_puff(Own("x").c_str(), 0, -1), -201);
  init_comp(true);
  std::string big(1023, 'y');
  int n = 0;
  while (_set_puff(big.c_str(), 0, -1) >= 0) ++n;
  // The first limit was the number of entries, this one is their bytes. A text of 1023 bytes with
  // its closing zero takes 1024, so six fill the table exactly and shorter texts are refused too.
  EXPECT_EQ(n, 6);  // 6 * 1024 bytes = 6144
  EXPECT_EQ(_set_puff(std::string(1022, 'z').c_str(), 0, -1), -201);
  EXPECT_EQ(_set_puff("", 0, -1), -201);
  init_comp(true);
  // Each statement reads the one before: its temporary is free again.
  int prev = _set_puff(Own("a").c_str(), 0, -1);
  // The result register is taken while the operand is still held, and the operand is freed
  // afterwards. So the results alternate between 0x200 and 0x201 through 80 statements. The
  // statement after that fails on the statement table (-201) and not on registers (-126).
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(set_op1(unsigned(prev)), 0);
    prev = set_utcode(i ? COPY_OPCODE : DREF_OPCODE);
    ASSERT_EQ(prev, 0x200 + i % 2) << i;  // never its own operand register
  }
  EXPECT_EQ(set_utcode(COPY_OPCODE), -201);
  // Results never read keep their temporaries: the 26th fails.
  init_comp(true);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(set_utcode(DREF_OPCODE), 0x200 + i);
  EXPECT_EQ(set_utcode(DREF_OPCODE), -126);
  // The refused statement must not be counted: 25 were stored and the count stays 25.
  EXPECT_EQ(KerUtCount(), 25u);
  init_comp(true);
  ASSERT_EQ(RecTypeNum(Own("DOKUMENTUM").c_str(), 1), 53);
  // The field list holds 20 entries; the next one is refused whether it comes by number or by
  // name.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(FieldHes(48, 0), 48);
  EXPECT_EQ(FieldHes(48, 0), -126);
  EXPECT_EQ(FieldNum(Own("CIM").c_str(), 0), -126);
  // 40 data files and 20 fields overflow the 127 words of a statement's lists.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(DataFileNum(Own("DOK").c_str(), 1), 48);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(IndexFileNum(Own("CIM").c_str(), 1), 48);
  ASSERT_GE(set_utcode(VETITS_CODE), 0);
}

// ---- Tree ------------------------------------------------------------------------------------------
using SearchTree = BuilderFixture;

// Builds a tree from a tiny prefix language: "( es A B )", "IDX=key", "key", "lo--hi".
struct Tree {
  std::vector<std::string> t;
  size_t i = 0;
  // Recursive descent over the words in t, with i as the shared read position. It returns the
  // number of the node just added, or the first negative code. The kinds given to ptree_add are 1
  // es, 2 vagy, 3 denem, 4 a range and 5 a single key.
  int expr() {
    if (t[i] == "(") {
      ++i;
      std::string op = t[i++];
      int a = expr();
      if (a < 0) return a;
      int b = expr();
      if (b < 0) return b;
      ++i;  // ")"
      // The operands are set only after both subtrees are built, because their own terms go
      // through the same set_op1 and set_op2 and would overwrite them.
      if (int r = set_op1(unsigned(a))) return r;
      if (int r = set_op2(unsigned(b))) return r;
      return ptree_add(op == "es" ? 1 : op == "vagy" ? 2 : 3);
    }
    std::string term = t[i++];
    size_t eq = term.find('=');
    if (eq != std::string::npos) {
      // The chosen index stays in force for the terms that follow, so in "( es CIM=a b )" the key
      // b is searched in CIM as well. The first term of an expression therefore has to name its
      // index.
      int r = IndexFileNum(Own(term.substr(0, eq).c_str()).c_str(), 0);
      if (r < 0) return r;
      term = term.substr(eq + 1);
    }
    size_t d = term.find("--");
    if (d == std::string::npos) {
      set_op1(unsigned(_set_puff(Own(term.c_str()).c_str(), 1, -1)));
      return ptree_add(5);
    }
    set_op1(unsigned(_set_puff(Own(term.substr(0, d).c_str()).c_str(), 1, -1)));
    set_op2(unsigned(_set_puff(Own(term.substr(d + 2).c_str()).c_str(), 1, -1)));
    return ptree_add(4);
  }
};

// Takes an expression through the whole path: reset with opt, data file, tree, ptree_parse to turn
// the tree into statements, result into S0, final check, layout. It returns 0 with the block in
// out, or the first negative code. With opt true, neighbouring key searches may be merged into one
// statement. A null df leaves the data file list empty.
int BuildTree(bool opt, const std::string& expr, std::vector<uint8_t>* out,
              const char* df = "DOK") {
  init_comp(opt);
  if (df) DataFileNum(Own(df).c_str(), 1);
  Tree t;
  std::string w;
  // The extra space at the end closes the last word, since a word is stored only when a space
  // follows it.
  for (char c : expr + " ") {
    if (c == ' ') {
      if (!w.empty()) t.t.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  int r = t.expr();
  if (r < 0) return r;
  r = ptree_parse();
  if (r < 0) return r;
  if ((r = set_halmaz(0x800)) < 0) return r;
  if ((r = check_all()) < 0) return r;
  TKerKerd* k = MakeKerd();
  out->assign(reinterpret_cast<uint8_t*>(k), reinterpret_cast<uint8_t*>(k) + uint16_t(k->Size));
  std::free(k);
  return 0;
}

// Runs the search statements of a block on sets: a key text "kN" finds the records of the set
// given for it; the result is S0.
std::set<int> Evaluate(const std::vector<uint8_t>& b, const std::map<std::string, std::set<int>>& keys) {
  const TKerKerd* k = reinterpret_cast<const TKerKerd*>(b.data());
  std::map<int, std::set<int>> reg;
  auto key = [&](uint16_t w) {
    // A key text missing from the map finds no records, which is a valid empty set and not an
    // error.
    std::string s = UnicodeToIso(VarkonaToUnicode(QRunGetToken(k, w)));
    auto it = keys.find(s);
    return it == keys.end() ? std::set<int>() : it->second;
  };
  unsigned pos = KER_HEADSIZE;
  for (int i = 0; i < k->UtNum; ++i) {
    const PRETER* u = KerUt(k, pos);
    // Statements differ in length, so the next one is found by adding the length of this one and
    // not by a fixed step.
    pos += KerUtBytes(u);
    // Both operands are copied before the result is stored, so a statement may write into a
    // register it reads. For a key search op1 is a text number and not a register, and the set
    // read for it is not used.
    std::set<int> r, a = reg[uint16_t(u->op1)], c = reg[uint16_t(u->op2)];
    switch (u->code) {
      case SZOVEG_CODE: r = key(uint16_t(u->op1)); break;
      case ES_OPCODE: for (int x : a) if (c.count(x)) r.insert(x); break;
      case VAGY_OPCODE: r = a; r.insert(c.begin(), c.end()); break;
      case DENEM_OPCODE: for (int x : a) if (!c.count(x)) r.insert(x); break;
      case SZOVEG_ES_OPCODE:
      case SZOVEG_VAGY_OPCODE: {
        const char* rec = QRunGetToken(k, uint16_t(u->op1));
        // The first word of the record counts the words that follow, three for a term. The key is
        // the second word of its term: with two terms the count is 6 and the keys lie at byte
        // offsets 4 and 10.
        for (unsigned j = 0; j < KerWord(rec) / 3u; ++j) {
          std::set<int> s = key(KerWord(rec + 4 + 6 * j)), t;
          // The first term seeds the result in both cases. Intersecting with the initial empty set
          // would leave nothing.
          if (j == 0 || u->code == SZOVEG_VAGY_OPCODE) {
            r.insert(s.begin(), s.end());
          } else {
            for (int x : r) if (s.count(x)) t.insert(x);
            r = t;
          }
        }
        break;
      }
      // Only the opcodes a search tree is expected to produce are modelled; another one fails the
      // test and gives an empty set.
      default: ADD_FAILURE() << "opcode " << u->code;
    }
    reg[uint16_t(u->hnum)] = r;
  }
  return reg[0x800];
}

// Lists the opcodes in order, so a test can pin the shape of the program: "30" is one merged
// search, while "5,5,1" is two searches and an intersection.
std::string Codes(const std::vector<uint8_t>& b) {
  const TKerKerd* k = reinterpret_cast<const TKerKerd*>(b.data());
  std::string s;
  unsigned pos = KER_HEADSIZE;
  for (int i = 0; i < k->UtNum; ++i) {
    const PRETER* u = KerUt(k, pos);
    pos += KerUtBytes(u);
    s += (s.empty() ? "" : ",") + std::to_string(u->code);
  }
  return s;
}

TEST_F(SearchTree, PartEdgeCases) {
  std::vector<uint8_t> b;
  ASSERT_EQ(BuildTree(true, "( es CIM=a b )", &b), 0);
  EXPECT_EQ(Codes(b), "30");
  EXPECT_NE(Listing(b).find("S0 = KERESS_ES DOK CIM = 'a' CIM = 'b' \n"), std::string::npos);
  ASSERT_EQ(BuildTree(false, "( es CIM=a b )", &b), 0);
  EXPECT_EQ(Codes(b), "5,5,1");
  // Merging works on the part of the tree that allows it. The inner pair becomes one statement 30,
  // and c stays a search of its own joined by 2.
  ASSERT_EQ(BuildTree(true, "( vagy ( es CIM=a b ) c )", &b), 0);
  EXPECT_EQ(Codes(b), "30,5,2");
  // A difference is not merged even with opt on, and neither is an intersection that has one below
  // it, as the last case shows.
  ASSERT_EQ(BuildTree(true, "( denem CIM=a b )", &b), 0);
  EXPECT_EQ(Codes(b), "5,5,3");
  EXPECT_NE(Listing(b).find("TMP1 = KERESS DOK CIM = 'b'\n"), std::string::npos) << Listing(b);
  ASSERT_EQ(BuildTree(true, "( es ( denem CIM=a b ) EV=c )", &b), 0);
  EXPECT_EQ(Codes(b), "5,5,3,5,1");
}


TEST_F(SearchTree, TwentyOneTermsAndTemporaries) {
  // Builds a chain nested to the right; for n = 3 it is "( es CIM=k1 ( es k2 k3 ) )". Only k1
  // names the index and the rest inherit it.
  auto expr = [](int n) {
    std::string s;
    for (int i = 1; i < n; ++i) s += "( es " + std::string(i == 1 ? "CIM=" : "") + "k" + std::to_string(i) + " ";
    s += "k" + std::to_string(n);
    for (int i = 1; i < n; ++i) s += " )";
    return s;
  };
  std::vector<uint8_t> b;
  EXPECT_EQ(BuildTree(true, expr(20), &b), 0);
  EXPECT_EQ(Codes(b), "30");
  // A merged search holds 20 terms. The 21st is refused with opt on, while the same expression
  // passes as separate statements with opt off.
  EXPECT_EQ(BuildTree(true, expr(21), &b), -126);
  ASSERT_EQ(BuildTree(false, expr(21), &b), 0);
  // Term i finds every record but i: the intersection misses 1..21.
  std::map<std::string, std::set<int>> keys;
  for (int i = 1; i <= 21; ++i)
    for (int x = 0; x < 30; ++x)
      if (x != i) keys["k" + std::to_string(i)].insert(x);
  std::set<int> expect{0, 22, 23, 24, 25, 26, 27, 28, 29};
  EXPECT_EQ(Evaluate(b, keys), expect);
  // 24 terms grouped to the right keep 24 temporaries busy and need a 25th: fine; 25 need 26.
  EXPECT_EQ(BuildTree(false, expr(24), &b), 0);
  EXPECT_EQ(BuildTree(false, expr(25), &b), -126);
}

// Compares the built program with the value computed directly while the expression was generated,
// with merging on and off, so a merge that changes the meaning shows up. The seed is fixed, and
// the environment variable only changes the number of rounds.
TEST_F(SearchTree, RandomTreesEvaluateAsTheirExpression) {
  std::mt19937 rng(7);
  const char* env = std::getenv("VK_KER_TREE_ROUNDS");
  int rounds = env ? std::atoi(env) : 300;
  std::map<std::string, std::set<int>> keys;
  for (int i = 0; i < 8; ++i)
    for (int x = 0; x < 16; ++x)
      if (rng() % 2) keys["k" + std::to_string(i)].insert(x);
  for (int r = 0; r < rounds; ++r) {
    // Random tree as text and its direct value.
    std::function<std::pair<std::string, std::set<int>>(int, bool)> gen = [&](int depth, bool first) {
      if (depth == 0 || rng() % 3 == 0) {
        std::string k = "k" + std::to_string(rng() % 8);
        // The leftmost term must name the index, because none is current after the reset. Others
        // name it now and then, so both the inherited and the restated form occur.
        std::string idx = first || rng() % 4 == 0 ? "CIM=" : "";
        return std::make_pair(idx + k, keys[k]);
      }
      int op = int(rng() % 3);
      // The left side is generated first and alone passes first on, which keeps the index name on
      // the term that is parsed first.
      auto a = gen(depth - 1, first);
      auto b = gen(depth - 1, false);
      std::set<int> v;
      for (int x = 0; x < 16; ++x) {
        bool in1 = a.second.count(x), in2 = b.second.count(x);
        if (op == 0 ? in1 && in2 : op == 1 ? in1 || in2 : in1 && !in2) v.insert(x);
      }
      const char* name = op == 0 ? "es" : op == 1 ? "vagy" : "denem";
      return std::make_pair("( " + std::string(name) + " " + a.first + " " + b.first + " )", v);
    };
    auto t = gen(4, true);
    for (bool opt : {true, false}) {
      std::vector<uint8_t> b;
      int res = BuildTree(opt, t.first, &b);
      // A tree refused for a size limit says nothing about its meaning, so it is skipped; any
      // other code is a failure.
      if (res == -126) continue;
      ASSERT_EQ(res, 0) << t.first;
      std::string rule;
      ASSERT_EQ(QRunCheckKerd(b.data(), b.size(), nullptr, 0, nullptr, 0, &rule), 0) << rule;
      EXPECT_EQ(Evaluate(b, keys), t.second) << t.first << " opt " << opt;
    }
  }
}

// ---- Filter builder -----------------------------------------------------------------------------------
using FilterBuilder = BuilderFixture;


// Sets up a program of two statements: S1 from a plain search, then a filter over S1 into S0.
// conditions adds the filter nodes and returns a node number or a negative code. The result is the
// listing, or "error" with the code, so both outcomes compare as text. With dfClause a data file
// takes the place of the record type.
std::string FilterListing(const std::function<int()>& conditions, bool dfClause = false) {
  init_comp(true);
  // Operand 0 is the number of the text added on the next line, which gets entry 0 because the
  // table was just emptied.
  set_op1(0);
  EXPECT_EQ(_set_puff(Own("a").c_str(), 0, -1), 0);
  set_utcode(DREF_OPCODE);
  set_halmaz(0x801);
  EXPECT_EQ(valogat_enter_context(), 0);
  EXPECT_EQ(push_set(0x801), 0);
  if (dfClause) {
    int df = DataFileNum(Own("DOK").c_str(), 0);
    push_df(df);
  } else {
    push_rt(RecTypeNum(Own("DOKUMENTUM").c_str(), 0));
  }
  valogat_resetpath(pop_rt());
  int r = conditions();
  if (r < 0) return "error " + std::to_string(r);
  // The filter becomes a statement while its context is still open. The context is closed next,
  // and set_halmaz then names S0 as the result of that statement.
  r = valogat_setut();
  if (r < 0) return "error " + std::to_string(r);
  valogat_leave_context();
  set_halmaz(0x800);
  int code;
  std::vector<uint8_t> b = BuilderFixture::Finish(&code);
  if (code) return "error " + std::to_string(code);
  return BuilderFixture::Listing(b);
}

int Leaf(const char* path, unsigned filter, const char* value) {
  // path: names separated by '.', "(RT)NAME" for a record-type step, "#N" for a number.
  std::string p = path;
  size_t at = 0;
  while (at <= p.size()) {
    size_t dot = p.find('.', at);
    if (dot == std::string::npos) dot = p.size();
    std::string step = p.substr(at, dot - at);
    int r;
    // The step's first character picks the call: a bracket passes the whole "(IMPR)HELY", a #
    // passes the number after it, and anything else is a field name. A refused step ends the leaf
    // before its value enters the string table.
    if (step[0] == '(')
      r = valogat_addpathslice(Own(step.c_str()).c_str());
    else if (step[0] == '#')
      r = valogat_addfldno(std::atoi(step.c_str() + 1));
    else
      r = valogat_addfld(Own(step.c_str()).c_str());
    if (r < 0) return r;
    at = dot + 1;
  }
  int arg = _set_puff(Own(value).c_str(), 0, -1);
  // The operator and value must be set before the leaf is added, since valogat_addleaf takes
  // neither from the caller. The filters used here list as 12 "=", 13 "!=" and 28 "~=".
  valogat_setop(filter, unsigned(arg));
  return valogat_addleaf(0);
}

TEST_F(FilterBuilder, PartEdgeCases) {
  std::string l = FilterListing([] { return Leaf("CIM", 12, "x"); });
  EXPECT_NE(l.find("* U1: S0 = VALOGASS S1 DOKUMENTUM RECTYPE EXECUTE(V0)\n"
                   "* U1: V0 = (DOKUMENTUM)CIM = 'x' DEPTH(0)\n"),
            std::string::npos)
      << l;
  l = FilterListing([] {
    int a = Leaf("CIM", 12, "x");
    // A further condition starts its path over from the record type, which pop_rt hands out again.
    valogat_resetpath(pop_rt());
    int b = Leaf("ALCIM", 13, "y");
    // Node numbers follow the order of adding, so operands come before their operator. The leaves
    // are V0 and V1, the AND is V2, the third leaf V3 and the OR V4, and EXECUTE names V4, the
    // last node, as the root.
    int c = valogat_addop(0x1000000, a, b);
    valogat_resetpath(pop_rt());
    int d = Leaf("IMPRESSZUM.KIADO", 28, "z");
    return valogat_addop(0x2000000, c, d);
  });
  EXPECT_NE(l.find("EXECUTE(V4)\n"
                   "* U1: V0 = (DOKUMENTUM)CIM = 'x' DEPTH(0)\n"
                   "* U1: V1 = (DOKUMENTUM)ALCIM != 'y' DEPTH(0)\n"
                   "* U1: V2 = AND(V0, V1)\n"
                   "* U1: V3 = (DOKUMENTUM)IMPRESSZUM.(IMPR)KIADO ~= 'z' DEPTH(0)\n"
                   "* U1: V4 = OR(V2, V3)\n"),
            std::string::npos)
      << l;
  l = FilterListing([] { return Leaf("(IMPR)HELY", 12, "x"); });
  EXPECT_NE(l.find("V0 = (IMPR)HELY = 'x'"), std::string::npos) << l;
  // The numbers 57 and 50 lead to the same path as the names IMPRESSZUM and KIADO, the second
  // looked up in the sub-record of the first.
  l = FilterListing([] { return Leaf("#57.#50", 12, "x"); });
  EXPECT_NE(l.find("V0 = (DOKUMENTUM)IMPRESSZUM.(IMPR)KIADO = 'x'"), std::string::npos) << l;
  EXPECT_EQ(FilterListing([] { return Leaf("#47", 12, "x"); }), "error -122");
  EXPECT_EQ(FilterListing([] { return Leaf("NINCS", 12, "x"); }), "error -120");  // a name
  // Taking back a path that no push_path has saved is refused with -129.
  EXPECT_EQ(FilterListing([] { return pop_path(); }), "error -129");
  l = FilterListing([] { return Leaf("CIM", 12, "x"); }, true);
  EXPECT_NE(l.find("VALOGASS S1 DOK DFILE EXECUTE(V0)"), std::string::npos) << l;
}

TEST_F(FilterBuilder, BracketsAndDotAfterOperator) {
  std::string l = FilterListing([] {
    int r = valogat_addfld(Own("IMPRESSZUM").c_str());
    if (r < 0) return r;
    // Saves the path up to IMPRESSZUM as the start of a bracket. Both leaves continue from it, so
    // HELY is found without repeating IMPRESSZUM, and both list DEPTH(1).
    push_path();
    valogat_setfiltertype(0);
    int a = Leaf("KIADO", 12, "x");
    // ". HELY" after the operator: back to the bracket, its depth kept.
    if ((r = pop_path()) < 0) return r;
    int b = Leaf("HELY", 12, "y");
    return valogat_addop(0x5000000, a, b);
  });
  EXPECT_NE(l.find("V0 = (DOKUMENTUM)IMPRESSZUM.(IMPR)KIADO = 'x' DEPTH(1)\n"
                   "* U1: V1 = (DOKUMENTUM)IMPRESSZUM.(IMPR)HELY = 'y' DEPTH(1)\n"
                   "* U1: V2 = NOTAND(V0, V1)\n"),
            std::string::npos)
      << l;
}

TEST_F(FilterBuilder, Limits) {
  // 9 slices fit, a 10th does not.
  EXPECT_EQ(FilterListing([] {
              for (int i = 0; i < 9; ++i)
                if (int r = valogat_addfldno(48); r < 0) return r;
              return valogat_addfldno(48);
            }),
            "error -126");
  // 32 nodes fit, a 33rd does not; 256 bytes of nodes.
  EXPECT_EQ(FilterListing([] {
              // One leaf and 31 operators make 32 nodes. Using the same node for both operands is
              // only a cheap way to fill the table.
              int a = Leaf("CIM", 12, "x");
              for (int i = 0; i < 31; ++i)
                if ((a = valogat_addop(0x1000000, a, a)) < 0) return a;
              return valogat_addop(0x1000000, a, a);
            }),
            "error -126");
  EXPECT_EQ(FilterListing([] {
              int r = 0;
              // Twenty leaves stay below the 32 nodes, so the refusal comes from the byte limit:
              // 256 bytes do not hold twenty leaves with a two-step path.
              for (int i = 0; i < 20 && r >= 0; ++i) {
                valogat_resetpath(pop_rt());
                r = Leaf("IMPRESSZUM.KIADO", 12, "x");
              }
              return r;
            }),
            "error -126");
  // The failing cases above returned before leaving their context. Dropping those first makes the
  // count start from none: seven contexts nest and the eighth is refused.
  valogat_free_context();
  for (int i = 0; i < 7; ++i) ASSERT_EQ(valogat_enter_context(), 0);
  EXPECT_EQ(valogat_enter_context(), -201);
  valogat_free_context();
}

// Calls the builder in random order with mostly unchecked arguments and ignores the return codes,
// as refusals are expected. The arguments reach past the limits on purpose: texts up to 1099
// bytes, arbitrary operand words, and node numbers up to 39 where 32 nodes fit.
TEST_F(FilterBuilder, RandomBuilderCallsStayInBounds) {
  std::mt19937 rng(99);
  const char* env = std::getenv("VK_KER_BUILDER_ROUNDS");
  int rounds = env ? std::atoi(env) : 200;
  for (int r = 0; r < rounds; ++r) {
    init_comp(rng() % 2);
    for (int c = 0; c < 300; ++c) {
      switch (rng() % 12) {
        case 0: _set_puff(std::string(rng() % 1100, char('a' + rng() % 20)).c_str(), int(rng() % 2), -1); break;
        case 1: DataFileNum(Own(rng() % 2 ? "HunMarc" : "DOK").c_str(), 1); break;
        case 2: IndexFileNum(Own(rng() % 2 ? "CIM" : "HALMAZTUL").c_str(), int(rng() % 2)); break;
        case 3: set_op1(unsigned(rng() % 0x10000)); break;
        case 4: set_utcode(rng() % 40); break;
        case 5: ptree_add(1 + rng() % 5); break;
        case 6: ptree_parse(); break;
        case 7: valogat_enter_context(); push_rt(53); valogat_resetpath(53); break;
        case 8: valogat_addfldno(int(rng() % 200)); break;
        case 9: valogat_setop(12, 0); valogat_addleaf(0); break;
        case 10: valogat_addop(0x1000000, int(rng() % 40), int(rng() % 40)); break;
        case 11: valogat_setut(); break;
      }
    }
    set_halmaz(0x800);
    // Only a program the final check accepts is laid out, and MakeKerd may still return null.
    if (check_all() == 0) {
      TKerKerd* k = MakeKerd();
      if (k) {
        // Whatever the calls, a block is laid out within its own Size.
        EXPECT_LE(size_t(uint16_t(k->Size)), 0x7FFFu);
        std::free(k);
      }
    }
  }
  valogat_free_context();
}

}  // namespace
