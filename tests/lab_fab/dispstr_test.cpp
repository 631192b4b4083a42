// Display strings, sort strings, virtual fields and automatic identifiers of sample records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../../tools/dev/recdisp.h"
#include "../fab_var/vftest.h"
#include "autoid.h"
#include "dispstr.h"
#include "fab_dbrec.h"
#include "labchk.h"
#include "packet.h"
#include "qvdate.h"
#include "qvpath.h"
#include "qvunicode.h"
#include "sample_desc.h"
#include "sample_ownset.h"
#include "scratch.h"
#include "sortstr.h"
#include "thproj.h"

using namespace minta;

namespace {

// Test literals are written as plain text and pass through OwnText before they enter a record or
// an expected value. Comparing a raw literal with a display string would mix two encodings as soon
// as a character is coded differently, as '#' is.
std::string O(const std::string& s) { return OwnText(s); }
// Own-encoded text holds control codes and bytes above 127, so comparisons go through hex to give
// readable failures. The loop variable must be unsigned char: a negative char would make c >> 4 a
// negative index into d. Byte 0x9c gives "9c".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}
// One character that takes two bytes. Expected strings spell it out in bytes, and the identifier
// tests repeat it to build prefixes whose byte length is twice their character length.
const std::string HASH = std::string{char(3), char(0x33)};  // own '#'
std::string Ch(int c) { return std::string(1, char(c)); }

// Gives each test its own sample description and scratch database by swapping the globals
// DbaseInfo and DbPath, then puts the old values back. Tests built on it share these globals, so
// two of them cannot run at once in the same process.
class DispTest : public ::testing::Test {
 protected:
  // Module state left by an earlier test is cleared first, then the description is installed, and
  // only then are the database files created under the new path. The last step is an ASSERT, so a
  // test body does not run without its database.
  void SetUp() override {
    vft::ResetAll();
    LabResetState();
    PacketMemReset();
    DispStrReset();
    SetSortToday(nullptr);
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    // The global only borrows the description; desc_ keeps ownership. TearDown must put saved_
    // back before the fixture is destroyed, or the global would point to freed memory.
    DbaseInfo = desc_.get();
    dir_ = MakeScratchDir("tmp_disp", VK_BINARY_DIR);
    old_dbpath_ = DbPath;
    // DbPath points straight into the characters of dir_. Assigning to or growing dir_ during a
    // test could leave the global dangling.
    DbPath = const_cast<char*>(dir_.c_str());
    ASSERT_EQ(0, DbDatCreate());
  }
  // Adds two checks to every test of the fixture: no critical error was raised, and the display
  // nesting counter is back at zero. They are EXPECTs, so the clean-up below still runs when one
  // fails.
  void TearDown() override {
    EXPECT_EQ(0, CriticalLabError);
    EXPECT_EQ(0, DispStrNesting());
    // Releases each record that New handed out, including those passed to ModSubR as sub-records.
    // A test must therefore not free a record it got from New; records filled by ReadDbRec or
    // AutoIdGen are the test's own to free.
    for (TMemRec& m : recs_) FreeMemRec(&m);
    recs_.clear();
    it_close_log_dat();
    FcResetForTests();
    vft::ResetAll();
    DbPath = old_dbpath_;
    RemoveTree(dir_);
    DbaseInfo = saved_;
    SetSortToday(nullptr);
    PacketMemReset();
  }
  // Writes the record's current bytes as a new record. The reference goes in with record number 0
  // and comes back in id with the number given. Fields changed after this call are not in the
  // database until Rewrite is called.
  TDref Store(PMemRec mr) {
    uint8_t df = _memrec_file(mr), no = 0xFF;
    EXPECT_EQ(0, it_get_file_no(df, &no));
    TDref id = vft::Ref(0, df, 0);
    EXPECT_EQ(0, it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), nullptr, nullptr));
    // The record in memory has to learn its new reference too: the packet test expects these six
    // bytes at offset 16 of the packet built from this same record.
    mr->DbRec->Dref = id;
    return id;
  }
  void Rewrite(PMemRec mr) { EXPECT_EQ(0, ChangeDbRec(mr)); }
  // The returned pointer stays valid until TearDown because recs_ is a deque, and emplace_back on
  // a deque does not move existing elements. With a vector, the next New could invalidate every
  // pointer a test still holds.
  PMemRec New(int df) {
    recs_.emplace_back();
    EXPECT_TRUE(NewMemRec(&recs_.back(), TDB_df(df)));
    return &recs_.back();
  }
  // The display string by k through the nested builder.
  std::string Show(PMemRec mr, int k, int* result = nullptr) {
    char* s = nullptr;
    int rc = __MakeFStringF(mr, &s, TFormaNum(k));
    if (result) *result = rc;
    // A missing text becomes "<null>" so that it differs from an empty one. A form whose only
    // slice is left out gives "" with erEMPTY_SZELET, while a refused form gives "<null>" with
    // SECRET_ACCESS_ERR.
    std::string r = s ? s : "<null>";
    // The builder hands over a malloc-type buffer that the caller must free. Freeing a null
    // pointer does nothing, so the refused case needs no test here.
    free(s);
    return r;
  }
  // A form added to the description; its number.
  int AddForm(int rt, unsigned maxLen, std::vector<TSzelet> slices, int notEmpty = -1) {
    TForma f;
    f.RecType = int16_t(rt);
    f.MaxStringLen = uint16_t(maxLen);
    for (const TSzelet& s : slices) f.Szeletek.push_back(desc_->Own(s));
    f.nSzelet = uint8_t(slices.size());
    // By default all slices belong to the non-empty count. A smaller number limits what is shown:
    // three constants a, b, c with notEmpty 2 give "ab".
    f.nNotEmptySzelet = uint8_t(notEmpty < 0 ? slices.size() : unsigned(notEmpty));
    desc_->pFormak.push_back(desc_->Own(std::move(f)));
    desc_->FormaNames.push_back(desc_->Str("T"));
    // The old count is the index of the form just added. Forms and names were both extended before
    // the count grows, so the two tables stay parallel, and successive calls return successive
    // numbers.
    return desc_->FormaNum++;
  }
  // Slices hold bare char pointers, so the text must outlive the expression that makes it. The
  // description stores it, whereas c_str() of a temporary string would dangle at the end of the
  // statement.
  const char* S(const std::string& own) { return desc_->Str(own); }
  TSzelet Const(const std::string& own) {
    TSzelet s;
    s.DescType = DT_CONST;
    s.pConst = S(own);
    return s;
  }
  // Starts a field slice with only number, width and flag; the caller sets prefix, suffix,
  // substitute, picture or repetition limit afterwards. The field number is cast to 8 bits, so a
  // number above 255 would silently name another field.
  TSzelet Field(unsigned fld, unsigned len, unsigned flag) {
    TSzelet s;
    s.DescType = DT_FIELD_DESC;
    s.FD.iField = uint8_t(fld);
    s.FD.Len = uint16_t(len);
    s.FD.Flag = TFieldFlag(flag);
    return s;
  }

  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  // A deque for its stable element addresses, on which the pointers returned by New depend.
  std::deque<TMemRec> recs_;
  std::string dir_;
  char* old_dbpath_ = nullptr;
};

// The context lives only for this call. OwnText's result is returned as a string of its own, so
// nothing points into ctx afterwards.
std::string RefText(const TDref& d) {
  DREFTOSTRCTX ctx;
  return O(DrefToStr_r(&d, &ctx));
}

// ---- Display strings ---------------------------------------------------------------------------

TEST_F(DispTest, GoldenStringsOfSampleRecords) {
  // Records are stored from the inside out: persons before the book, books before the copies,
  // because a reference field needs the reference that Store returns.
  PMemRec p1 = New(DF_SZEMELY);
  ModCstr(p1, 48, O("Petofi#Sandor").c_str());
  TDref pr1 = Store(p1);
  PMemRec p2 = New(DF_SZEMELY);
  ModCstr(p2, 48, O("Arany").c_str());
  TDref pr2 = Store(p2);
  PMemRec book = New(DF_DOK);
  ModCstr(book, 48, O("Title").c_str());
  ModDrefR(book, 70, 0, &pr1);
  ModDrefR(book, 70, 1, &pr2);
  ModCstrR(book, 59, 0, O("1995").c_str());
  TDref br = Store(book);
  PMemRec alpha = New(DF_DOK);
  ModCstr(alpha, 48, O("Alpha").c_str());
  TDref ar = Store(alpha);

  // With form 19 the value "ab" of field 59 stands right-aligned in ten positions, which gives
  // eight hard spaces before it. "LT-000042" is filled from 9 to 12 characters with plain spaces,
  // and then comes the text of the linked record.
  PMemRec copy = New(DF_PELDANY);
  ModCstr(copy, 59, O("ab").c_str());
  ModCstr(copy, 48, O("LT-000042").c_str());
  ModDref(copy, 53, &ar);
  Store(copy);
  PMemRec copy1 = New(DF_PELDANY);
  ModCstr(copy1, 48, O("LT-1").c_str());
  ModDref(copy1, 53, &br);
  Store(copy1);
  // A document with an imprint (a sub-record): shown by the imprint's own form.
  PMemRec printed = New(DF_DOK);
  ModCstr(printed, 48, O("Printed").c_str());
  PMemRec imprint = New(DF_S_IMPR);
  ModCstr(imprint, 48, O("Budapest").c_str());
  ModCstr(imprint, 50, O("Magveto").c_str());
  ModSubR(printed, 57, 0, imprint);
  Store(printed);
  PMemRec set = New(DF_HALMAZOK);
  ModCstr(set, 45, O("nev").c_str());
  for (unsigned i = 0; i < 3; i++) ModCstrR(set, 41, i, O(std::string(1, char('a' + i))).c_str());
  Store(set);

  // A plain number selects a form, and a number with bit 0x8000 selects a form list. A form of
  // another record type (13 on the book) and the number 0x1FF give fixed texts, yet the result is
  // still 0, so callers cannot detect these cases by the code.
  struct Case {
    PMemRec rec;
    int form;
    std::string want;
    int result;
  } cases[] = {
    {copy, 19, std::string(8, char(HARD_SPACE_CH)) + O("ab") + O("LT-000042") + "   " + O("53") + HASH + O("Alpha"), 0},
    {copy1, 13, O("LT-1") + " " + RefText(br) + O("-"), 0},
    {alpha, 0x8000 | FL_URES, O("Alpha"), 0},
    {book, 12, O("Title / Petofi") + HASH + O("Sandor; Arany, 1995"), 0},
    {printed, 12, O("Printed. - Budapest : Magveto"), 0},
    {set, 7, O("neva; b; c"), 0},
    {book, 13, DispFixedText(DISP_T2), 0},
    {book, 0x1FF, DispFixedText(DISP_T4), 0},
    {book, 0x8000 | FL_ALAP, O("Title / Petofi") + HASH + O("Sandor; Arany, 1995"), 0},
    // Every reference field in turn, each by its reference text.
    {book, 0x8000 | FL_TELJES, O("Title / Petofi") + HASH + O("Sandor; Arany, 1995 ((") + RefText(pr1) + O(", ") + RefText(pr2), 0},
    {copy1, 18, RefText(br), 0},
    {set, 18, "", 0},  // no reference field: an empty slice that still counts
  };
  for (const Case& c : cases) {
    int rc = -1;
    std::string got = Show(c.rec, c.form, &rc);
    EXPECT_EQ(Hex(c.want), Hex(got)) << "form " << c.form;
    EXPECT_EQ(c.result, rc) << "form " << c.form;
  }
  // The same through the reference, with the fixed texts of its failures.
  char* s = MakeDrefFString(&br, 12);
  ASSERT_TRUE(s);
  // Building by reference reads the stored record, so it must give the same text as building from
  // the record in memory.
  EXPECT_EQ(Hex(Show(book, 12)), Hex(s));
  free(s);
  // The projection's connected-key steps take the stored record's main field the same way.
  ProjResetForTests();
  std::string main;
  ASSERT_TRUE(ProjMainStringHook(&br, &main));
  s = MakeDrefFString(&br, FORM_MAIN_FIELD);
  ASSERT_TRUE(s);
  EXPECT_EQ(Hex(s), Hex(main));
  // Without this check the comparison above would also pass if both ways gave an empty text.
  EXPECT_FALSE(main.empty());
  free(s);
  // No record of this number is stored in the scratch database, so the read fails. The failure
  // comes back as an allocated fixed text, not as null, and has to be freed like any other result.
  TDref gone = vft::Ref(900, DF_DOK, 1);
  s = MakeDrefFString(&gone, 12);
  EXPECT_EQ(std::string(DispFixedText(DISP_T1)), s);
  free(s);
  // A form for the wrong type of record through a nested reference: the fixed text inside.
  PMemRec copy2 = New(DF_PELDANY);
  ModCstr(copy2, 48, O("X").c_str());
  ModDref(copy2, 53, &gone);
  // "X" is filled with 11 spaces to the same 12 positions. This copy has no field 59, and its ten
  // positions are missing as a whole instead of being filled with hard spaces.
  EXPECT_EQ(Hex(O("X") + std::string(11, ' ') + O("53") + HASH + DispFixedText(DISP_T1)),
            Hex(Show(copy2, 19)));
}

TEST_F(DispTest, TheFixedTextsHaveTheirLengths) {
  struct {
    int which;
    size_t chars;
  } t[] = {{DISP_T1, 15}, {DISP_T2, 10}, {DISP_T3, 14}, {DISP_T4, 13}, {DISP_EMPTY, 5}};
  for (auto& c : t) {
    // Lengths are counted in characters after conversion to Unicode, since one character of the
    // own encoding can take two bytes and a byte count would be too high.
    std::wstring w = VarkonaToUnicode(DispFixedText(c.which));
    EXPECT_EQ(c.chars, w.size()) << c.which;
  }
}

TEST_F(DispTest, SliceRulesOfVariantForms) {
  // Field 28 holds 42, field 47 holds "ab", field 61 holds 7, 8 and 9, and field 50 is left empty
  // on purpose for the slices that deal with a missing value.
  PMemRec r = New(DF_ADAT45);
  ModLong(r, 28, 42);
  ModCstr(r, 47, O("ab").c_str());
  for (int i = 0; i < 3; i++) ModLongR(r, 61, unsigned(i), 7 + i);
  const std::string HS(1, char(HARD_SPACE_CH));
  // nRep limits the repetitions shown and pKozotte stands only between two of them: of 7, 8, 9 the
  // slice writes "7, 8".
  TSzelet rep = Field(61, 40, FF_LEGFELJEBB);
  rep.FD.nRep = 2;
  rep.FD.pKozotte = S(O(", "));
  // The empty field drops the whole slice, prefix "B" included. Beside a constant this leaves "x"
  // with result 0, but as the only slice it leaves nothing and the result is erEMPTY_SZELET.
  TSzelet skip = Field(50, 40, FF_LEGFELJEBB | FF_URES_ELMARAD);
  skip.FD.pElotte = S(O("B"));
  // The exact width covers the value alone: "ab" is filled to six positions and the suffix "]"
  // comes after them.
  TSzelet exact = Field(47, 6, FF_PONTOSAN);
  exact.FD.pElotte = S("");
  exact.FD.pUtana = S(O("]"));
  // The substitute takes the place of the missing value and its prefix together, so the result is
  // "-" and not "B-".
  TSzelet instead = Field(50, 40, FF_LEGFELJEBB);
  instead.FD.pHelyette = S(O("-"));
  instead.FD.pElotte = S(O("B"));
  TSzelet pic = Field(28, 40, FF_LEGFELJEBB);
  pic.FD.pPicture = S("9-9");
  // Through the picture 9-9-9 the value 123 would read "1-2-3"; the slice width 3 then cuts it to
  // "1-2". The "|" constant that follows in the case shows that the next slice starts right after
  // the cut.
  ModLong(r, 60, 123);
  TSzelet picCut = Field(60, 3, FF_LEGFELJEBB);
  picCut.FD.pPicture = S("9-9-9");
  // FF_NREP writes how many repetitions the field has instead of their values, here "n=3".
  TSzelet count = Field(61, 40, FF_LEGFELJEBB | FF_NREP);
  count.FD.pElotte = S(O("n="));
  // The right-aligned cases differ in their filling: the number 42 in five positions gets three
  // plain spaces, the text "ab" gets three hard spaces. FF_URES_ELMARAD changes nothing for a
  // field that has a value.
  struct Case {
    std::vector<TSzelet> slices;
    int notEmpty;
    std::string want;
    int result;
  } cases[] = {
    {{Const(O("a")), Const(O("b")), Const(O("c"))}, 2, O("ab"), 0},
    {{rep}, -1, O("7, 8"), 0},
    {{Const(O("x")), skip}, -1, O("x"), 0},
    {{skip}, -1, "", erEMPTY_SZELET},
    {{Field(28, 5, FF_RIGHT)}, -1, O("   42"), 0},
    {{Field(28, 5, FF_RIGHT | FF_URES_ELMARAD)}, -1, O("   42"), 0},
    {{Field(47, 5, FF_RIGHT)}, -1, HS + HS + HS + O("ab"), 0},
    {{exact}, -1, O("ab    ]"), 0},
    {{instead}, -1, O("-"), 0},
    {{count}, -1, O("n=3"), 0},
    {{pic}, -1, O("4-2"), 0},
    {{picCut, Const(O("|"))}, -1, O("1-2|"), 0},
  };
  for (const Case& c : cases) {
    int k = AddForm(RT_ADAT45, 120, c.slices, c.notEmpty);
    int rc = -1;
    EXPECT_EQ(Hex(c.want), Hex(Show(r, k, &rc))) << "form " << k;
    EXPECT_EQ(c.result, rc) << "form " << k;
  }
}

TEST_F(DispTest, RightAlignmentCutByTheStringEndStaysInItsBuffer) {
  PMemRec r = New(DF_ADAT45);
  ModCstr(r, 47, O("x").c_str());
  ModLong(r, 28, 5);
  const std::string HS(1, char(HARD_SPACE_CH));
  // Width 10, but only three bytes are left before the string end (MaxStringLen 5).
  int k = AddForm(RT_ADAT45, 5, {Const(O("abc")), Field(47, 10, FF_RIGHT)});
  // Limit 5 allows positions 0 to 5, six in all. "abc" takes three, so the slice of width 10
  // shrinks to three: two hard spaces and "x". The value keeps its place at the right end and the
  // filling is what gets lost.
  EXPECT_EQ(Hex(O("abc") + HS + HS + O("x")), Hex(Show(r, k)));
  // The last position of a string is MaxStringLen (counted from 0).
  int k2 = AddForm(RT_ADAT45, 4, {Const(O("abc")), Field(28, 200, FF_RIGHT)});
  // Limit 4 leaves two positions after "abc", so a width of 200 becomes one space and the digit.
  // The number is filled with a plain space here as well.
  EXPECT_EQ(Hex(O("abc 5")), Hex(Show(r, k2)));
  int k3 = AddForm(RT_ADAT45, 3, {Const(O("abc")), Field(28, 200, FF_RIGHT)});
  EXPECT_EQ(Hex(O("abc5")), Hex(Show(r, k3)));
  int k4 = AddForm(RT_ADAT45, 2, {Const(O("abc")), Field(28, 200, FF_RIGHT)});
  // With limit 2 the constant alone uses positions 0 to 2, and the field slice has no room for
  // even one character.
  EXPECT_EQ(Hex(O("abc")), Hex(Show(r, k4)));
}

TEST_F(DispTest, FormListsNestingAndMainFields) {
  PMemRec r = New(DF_ADAT45);
  ModCstr(r, 47, O("main").c_str());
  // Nine nested forms: the ninth level shows the nesting text.
  int last = AddForm(RT_ADAT45, 120, {Const(O("deep"))});
  // Each pass wraps the previous form in a new one. AddForm numbers them consecutively, so after
  // eight passes k is last + 8 and stands for nine levels, and k - 1 is the same chain with eight.
  int k = last;
  for (int i = 0; i < 8; i++) {
    TSzelet s;
    s.DescType = DT_SAME_REC;
    s.FormaLista = TFormaNum(k);
    k = AddForm(RT_ADAT45, 120, {s});
  }
  EXPECT_EQ(Hex(DispFixedText(DISP_T3)), Hex(Show(r, k)));
  // Eight levels are still shown.
  int k8 = k - 1;
  EXPECT_EQ(Hex(O("deep")), Hex(Show(r, k8)));
  // A form list without a tag for the record's type; one past the lists; 0x1FE.
  EXPECT_EQ(Hex(O("main")), Hex(Show(r, 0x8000 | FL_TELJES)));
  EXPECT_EQ(Hex(O("main")), Hex(Show(r, 0x8000 | 0x7FFF)));
  EXPECT_EQ(Hex(O("main")), Hex(Show(r, 0x1FE)));
  // A record without a main field value: 91 and no text.
  PMemRec e = New(DF_ADAT45);
  char* s = nullptr;
  // Both builders must also set s to null when they report the missing value, since the test frees
  // nothing after them.
  EXPECT_EQ(erEMPTY_SZELET, MakeMainField(e, &s, 0));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(erEMPTY_SZELET, MakeFString(e, &s, 0x1FE));
  EXPECT_EQ(nullptr, s);
  // Forms beyond the table and of negative numbers.
  EXPECT_EQ(Hex(DispFixedText(DISP_T2)), Hex(Show(r, 0x1FD)));
  // FormaNum is the first number not in use, so this is the exact edge of the table, including the
  // nine forms added above.
  EXPECT_EQ(Hex(DispFixedText(DISP_T2)), Hex(Show(r, desc_->FormaNum)));
}

TEST_F(DispTest, Packets) {
  PMemRec b = New(DF_DOK);
  ModCstr(b, 48, O("Alpha").c_str());
  TDref br = Store(b);
  PPacket p = nullptr;
  ASSERT_EQ(0, MakeFStringPacket(b, &p, 0x8000 | FL_URES, nullptr));
  ASSERT_TRUE(p);
  const uint8_t* body = reinterpret_cast<const uint8_t*>(p);
  // 22 bytes come before the text, and "Alpha" with its closing zero takes 6, so the length is 28.
  // The record's reference fills bytes 16 to 21, the text starts at 22 and the zero is byte 27.
  EXPECT_EQ(22u + 6u, GetPacketMem(p)->length);
  EXPECT_EQ(0, memcmp(body + 16, &br, 6));
  EXPECT_EQ(O("Alpha"), std::string(reinterpret_cast<const char*>(body + 22)));
  EXPECT_EQ(0, body[27]);
  _FreePacket(p);
  // An empty string, the main field of a record without one, a form mask from outside.
  PMemRec e = New(DF_DOK);
  Store(e);
  // 0x7E00 | 0x1FE is 0x7FFE. Its extra bits must be ignored, so both numbers mean the main field
  // and give the same packet.
  for (int k : {0x1FE, 0x7E00 | 0x1FE}) {
    ASSERT_EQ(0, MakeFStringPacket(e, &p, TFormaNum(k), nullptr));
    // A missing text does not make the packet fail: a five-character filler is sent instead, again
    // 6 bytes with its zero. Compare MakeMainField, which reports erEMPTY_SZELET for such a
    // record.
    EXPECT_EQ(28u, GetPacketMem(p)->length);
    EXPECT_EQ(O(" ((( "), std::string(reinterpret_cast<const char*>(p) + 22));
    _FreePacket(p);
  }
  // A text that does not fit a packet: no packet.
  int big = AddForm(RT_DOKUMENTUM, 65535, {Const(std::string(64990, 'a'))});
  // The form's limit of 65535 does not cut the 64990 characters, so it is the packet size that
  // refuses the text.
  EXPECT_EQ(erMEM_ALLOC, MakeFStringPacket(b, &p, TFormaNum(big), nullptr));
  EXPECT_EQ(nullptr, p);
}

// A form slice on the password field refuses the whole string with the access error, whatever the
// record holds (a value, no value, a value the slice would leave out), also when the form is
// reached through a form list or a reference of another record; the user's other forms work.
TEST_F(DispTest, SecretFieldSliceRefusesTheString) {
  // One user has a value in field 27 and the other has none. Both must be refused alike, otherwise
  // the result code would tell whether a password is set.
  PMemRec with = New(DF_DOLG), without = New(DF_DOLG);
  ModCstr(with, 16, O("Admin").c_str());
  ModCstr(with, 27, O("$y$j9T$abc$def").c_str());
  ModCstr(without, 16, O("Anna").c_str());
  TDref wr = Store(with);
  Store(without);
  int plain = AddForm(RT_DOLGOZO, 60, {Field(16, 60, FF_LEGFELJEBB), Field(27, 60, FF_LEGFELJEBB)});
  int skip = AddForm(RT_DOLGOZO, 60, {Field(27, 60, FF_LEGFELJEBB | FF_URES_ELMARAD)});
  // Record type -1 lets the form apply to records of any type, and FF_NREP would show only a
  // count. Neither gets round the refusal.
  int count = AddForm(-1, 60, {Field(27, 60, FF_LEGFELJEBB | FF_NREP)});
  for (PMemRec r : {with, without}) {
    for (int k : {plain, skip, count}) {
      int rc = 0;
      EXPECT_EQ("<null>", Show(r, k, &rc)) << k;
      EXPECT_EQ(SECRET_ACCESS_ERR, rc) << k;
      PPacket p = nullptr;
      EXPECT_EQ(SECRET_ACCESS_ERR, MakeFStringPacket(r, &p, TFormaNum(k), nullptr));
      EXPECT_EQ(nullptr, p);
    }
  }
  // Here the reference builder returns null, unlike for an unreadable record, where it returns a
  // fixed text. A caller must be ready for both.
  EXPECT_EQ(nullptr, MakeDrefFString(&wr, TFormaNum(plain)));
  // A group record that shows its member through the form: refused too.
  PMemRec set = New(DF_HALMAZOK);
  ModDref(set, 48, &wr);
  // The lambda sets iFormaLista on a slice that has to be finished inside the initializer list.
  // Field 48 links to the user, so form plain is reached one level down, and its error must come
  // up through the outer form.
  int owner = AddForm(RT_HALMAZ, 60, {[&] {
                        TSzelet t = Field(48, 60, FF_LEGFELJEBB);
                        t.FD.iFormaLista = int16_t(plain);
                        return t;
                      }()});
  int rc = 0;
  Show(set, owner, &rc);
  EXPECT_EQ(SECRET_ACCESS_ERR, rc);
  // The sample's own form of users and their main field show no password.
  EXPECT_EQ(O("Admin"), Show(with, 8).substr(0, 5));
  EXPECT_EQ(O("Admin"), Show(with, 0x1FE));
}

// ---- Sort strings and virtual fields ---------------------------------------------------------

struct RuleSpec {
  // A value of -1 for df or rt leaves that field out of the rule record. With the defaults the
  // rule names SYS_rt and no data file, and it takes all repetitions of its field.
  int df = -1, rt = SYS_rt;
  // Fields to try in order: a later one is used when the earlier ones give nothing. {64, 48} on a
  // book without field 64 gives the title from field 48.
  std::vector<int> cands;
  int every = 1, count = 0, age = 0, maxLen = 0, pad = 0;
  std::string keep, drop, bound, skipStart;
};

class SortTest : public DispTest {
 protected:
  // Writes only the fields that the spec sets, so absent values are tested as absent and not as
  // zero. Zero is still written for df, rt and the candidates, where it has a meaning of its own.
  PMemRec Rule(const RuleSpec& s) {
    PMemRec r = New(DF_S_MSZAB);
    if (s.df >= 0) ModInt(r, 37, s.df);
    if (s.rt >= 0) ModInt(r, 36, s.rt);
    // The first candidate goes to field 46, the second to 45, the third to 44, and more than three
    // are ignored. Candidates {46, 27} thus put 46 into field 46 and 27 into field 45.
    const unsigned cf[3] = {46, 45, 44};
    for (size_t i = 0; i < s.cands.size() && i < 3; i++) ModInt(r, cf[i], s.cands[i]);
    if (s.every) ModByte(r, 35, char(s.every));
    if (s.count) ModByte(r, 26, char(s.count));
    if (s.age) ModByte(r, 25, char(s.age));
    if (s.maxLen) ModByte(r, 32, char(s.maxLen));
    if (s.pad) ModByte(r, 28, char(s.pad));
    if (!s.keep.empty()) ModCstr(r, 27, s.keep.c_str());
    if (!s.drop.empty()) ModCstr(r, 29, s.drop.c_str());
    if (!s.bound.empty()) ModCstr(r, 30, s.bound.c_str());
    if (!s.skipStart.empty()) ModCstr(r, 31, s.skipStart.c_str());
    return r;
  }
  // The cases fill this by position: {{none}, 0, 1} is an item with one rule, not descending, mark
  // only. A new member in the middle would shift the meaning of the existing cases.
  struct ItemSpec {
    std::vector<RuleSpec> rules;
    int desc = 0, markOnly = 0, article = 0;
  };
  // Builds from the leaves up: rules go into their item, the finished item goes into the
  // definition, and the definition is stored last, because Store writes what the record holds at
  // that moment.
  TDref SortDef(const std::vector<ItemSpec>& items, int dropEmpty = 0) {
    PMemRec d = New(DF_RENDEZES);
    ModCstr(d, 47, O("def").c_str());
    if (dropEmpty) ModByte(d, 45, 1);
    unsigned n = 0;
    for (const ItemSpec& it : items) {
      PMemRec s = New(DF_S_RTETEL);
      if (it.desc) ModByte(s, 46, 1);
      if (it.markOnly) ModByte(s, 44, 1);
      if (it.article) ModByte(s, 45, 1);
      unsigned k = 0;
      for (const RuleSpec& r : it.rules) EXPECT_EQ(1, ModSubR(s, 43, k++, Rule(r)));
      EXPECT_EQ(1, ModSubR(d, 46, n++, s));
    }
    return Store(d);
  }
  // A callback without captures converts to a plain function pointer, so the vector travels
  // through the void pointer. push_back copies the text, and the answer 1 asks for the next
  // string. The count is negative when the definition is refused.
  std::vector<std::string> Strings(const TDref& rec, const TDref& def, int* count = nullptr) {
    std::vector<std::string> v;
    int n = MakeSortStrs(&rec, &def, [](const TDref*, const char* s, void* p) {
      static_cast<std::vector<std::string>*>(p)->push_back(s);
      return 1;
    }, &v);
    if (count) *count = n;
    return v;
  }
};

std::string A() { return Ch(SORT_A_CH); }
std::string X() { return Ch(SORT_X_CH); }
// Each sort string ends in one more mark and a digit: 1 on the first string of a record, 0 on the
// following ones.
std::string End(bool first) { return A() + (first ? "1" : "0"); }

TEST_F(SortTest, CombinationsInOdometerOrder) {
  PMemRec b = New(DF_DOK);
  ModCstrR(b, 49, 0, O("x").c_str());
  ModCstrR(b, 49, 1, O("y").c_str());
  for (int i = 0; i < 3; i++) ModCstrR(b, 53, unsigned(i), O(std::string(1, char('p' + i))).c_str());
  TDref br = Store(b);
  RuleSpec r49, r53;
  r49.cands = {49};
  r53.cands = {53};
  TDref def = SortDef({{{r49}}, {{r53}}});
  int n = 0;
  std::vector<std::string> got = Strings(br, def, &n);
  // The last item changes fastest, giving xp, xq, xr, yp, yq, yr. want.empty() is true only while
  // the first string is built, which puts the digit 1 on that one alone.
  std::vector<std::string> want;
  for (const char* a : {"x", "y"})
    for (const char* c : {"p", "q", "r"})
      want.push_back(A() + O(a) + X() + A() + O(c) + X() + End(want.empty()));
  EXPECT_EQ(want, got);
  EXPECT_EQ(6, n);
  // A callback that answers 0 stops the run; that string is not counted.
  int calls = 0;
  // The callback answers 1 to the first string and 0 to the second, so it is called twice while
  // the returned count is 1.
  EXPECT_EQ(1, MakeSortStrs(&br, &def, [](const TDref*, const char*, void* p) {
    return ++*static_cast<int*>(p) < 2 ? 1 : 0;
  }, &calls));
  EXPECT_EQ(2, calls);
  // Only the first repetition without field 35.
  r49.every = 0;
  TDref def1 = SortDef({{{r49}}});
  EXPECT_EQ((std::vector<std::string>{A() + O("x") + X() + End(true)}), Strings(br, def1));
}

TEST_F(SortTest, ItemKinds) {
  PMemRec b = New(DF_DOK);
  ModCstr(b, 48, O("The Title").c_str());
  ModCstr(b, 50, O("Vol. 12a").c_str());
  ModCstr(b, 62, O("(abc) def").c_str());
  TDref br = Store(b);
  // Padding 5 turns "12" in "Vol. 12a" into "00012" and leaves the letters alone. The skipped
  // start "(" and the bound ")" reduce "(abc) def" to "abc". Candidate 0 gives the data file
  // number, and candidate 1 the record's own reference text.
  RuleSpec title, vol, none, cleaned, cnt, zero, one;
  title.cands = {48};
  vol.cands = {50};
  vol.pad = 5;
  none.cands = {64};
  cleaned.cands = {62};
  cleaned.skipStart = O("(");
  cleaned.bound = O(")");
  cnt.cands = {48};
  cnt.count = 1;
  zero.cands = {0};
  one.cands = {1};
  const std::string D = Ch(SORT_D_CH);
  // An empty mark-only item writes just its opening mark when another item follows, so two opening
  // marks stand side by side. As the last item it gets its closing mark too. The article flag
  // keeps "The " but encloses it between its own pair of marks.
  struct Case {
    std::vector<ItemSpec> items;
    std::string want;
  } cases[] = {
    {{{{title}, 1}}, D + O("The Title") + X() + End(true)},
    {{{{none}}}, A() + X() + End(true)},
    {{{{none}, 0, 1}}, A() + X() + End(true)},
    {{{{none}, 0, 1}, {{title}}}, A() + A() + O("The Title") + X() + End(true)},
    {{{{title}, 0, 0, 1}}, A() + Ch(SORT_BEGIN_CH) + O("The ") + Ch(SORT_END_CH) + O("Title") + X() + End(true)},
    {{{{vol}}}, A() + O("Vol. 00012a") + X() + End(true)},
    {{{{cleaned}}}, A() + O("abc") + X() + End(true)},
    {{{{cnt}}}, A() + O("1") + X() + End(true)},
    {{{{zero}}}, A() + O(std::to_string(DF_DOK)) + X() + End(true)},
    {{{{one}}}, A() + RefText(br) + X() + End(true)},
    {{{{none, title}}}, A() + O("The Title") + X() + End(true)},
  };
  for (const Case& c : cases) {
    TDref def = SortDef(c.items);
    std::vector<std::string> got = Strings(br, def);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(Hex(c.want), Hex(got[0]));
  }
  // Empty strings are not handed over when the definition says so.
  TDref defEmpty = SortDef({{{none}}}, 1);
  int n = -1;
  EXPECT_TRUE(Strings(br, defEmpty, &n).empty());
  EXPECT_EQ(0, n);
  // A record or definition that cannot be read: no string.
  TDref gone = vft::Ref(777, DF_DOK, 1);
  EXPECT_EQ(0, MakeSortStrs(&gone, &defEmpty, [](const TDref*, const char*, void*) { return 1; }, nullptr));
  EXPECT_EQ(0, MakeSortStrs(&br, &gone, [](const TDref*, const char*, void*) { return 1; }, nullptr));
}

TEST_F(SortTest, KeyRulesNestedRulesAndTheItemRoom) {
  PMemRec p1 = New(DF_SZEMELY);
  ModCstr(p1, 48, O("Petofi#Sandor").c_str());
  TDref pr = Store(p1);
  TDref gone = vft::Ref(950, DF_SZEMELY, 1);
  PMemRec b = New(DF_DOK);
  ModDrefR(b, 70, 0, &pr);
  // The second reference leads to no stored record. Its place in key strings and nested rules is
  // taken by "&&&".
  ModDrefR(b, 70, 1, &gone);
  ModCstrR(b, 49, 0, O("x").c_str());
  ModCstrR(b, 49, 1, O("y").c_str());
  // The 200 characters are longer than the room of one item, which the last part of this test
  // needs.
  ModCstr(b, 48, std::string(200, 'a').c_str());
  TDref br = Store(b);

  // Makes one part of a key rule. A null argument leaves its field out, so the part has no such
  // text at all, which differs from an empty one.
  auto part = [&](int cand, const char* before, const char* between, const char* after,
                  const char* konst) {
    PMemRec pk = New(DF_S_MSZAB);
    ModInt(pk, 46, cand);
    if (before) ModCstr(pk, 43, O(before).c_str());
    if (between) ModCstr(pk, 41, O(between).c_str());
    if (after) ModCstr(pk, 42, O(after).c_str());
    if (konst) ModCstr(pk, 40, O(konst).c_str());
    return pk;
  };
  auto keyRule = [&](int rt, std::vector<PMemRec> parts) {
    PMemRec kr = New(DF_S_KSZAB);
    ModInt(kr, 45, rt);
    unsigned k = 0;
    for (PMemRec p : parts) EXPECT_EQ(1, ModSubR(kr, 43, k++, p));
    return kr;
  };
  // An item without field-rule strings takes the first key rule that gives a string.
  PMemRec d = New(DF_RENDEZES);
  PMemRec item = New(DF_S_RTETEL);
  RuleSpec none;
  none.cands = {64};
  ModSubR(item, 43, 0, Rule(none));
  ModSubR(item, 42, 0, keyRule(99, {part(49, "[", "+", "]", nullptr)}));   // not for books
  ModSubR(item, 42, 1, keyRule(SYS_rt, {part(0, nullptr, nullptr, nullptr, nullptr)}));  // counts nothing
  // Traced on the book: field 49 gives "[x+y]", the empty field 64 gives its constant "C", field
  // 70 gives the person, a comma and "&&&" for the unreadable link, and candidate 0 adds the file
  // number 48.
  ModSubR(item, 42, 2, keyRule(SYS_rt, {part(49, "[", "+", "]", nullptr), part(64, nullptr, nullptr, nullptr, "C"),
                                        part(70, nullptr, ",", nullptr, nullptr), part(0, nullptr, nullptr, nullptr, nullptr)}));
  ModSubR(d, 46, 0, item);
  TDref def = Store(d);
  std::vector<std::string> got = Strings(br, def);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(Hex(A() + O("[x+y]CPetofi") + HASH + O("Sandor,&&&48") + X() + End(true)), Hex(got[0]));

  // Nested field rules on the linked records: the first string cleaned by the outer rule.
  PMemRec outer = New(DF_S_MSZAB);
  ModInt(outer, 36, SYS_rt);
  ModInt(outer, 46, 70);
  ModByte(outer, 35, 1);
  // At most three characters: the person's name is cut to "Pet", and "&&&" just fits. Field 35 set
  // to 1 above makes both links count, so there are two strings.
  ModByte(outer, 32, 3);
  RuleSpec inner;
  inner.cands = {48};
  ModSubR(outer, 34, 0, Rule(inner));
  PMemRec d2 = New(DF_RENDEZES);
  PMemRec item2 = New(DF_S_RTETEL);
  ModSubR(item2, 43, 0, outer);
  ModSubR(d2, 46, 0, item2);
  TDref def2 = Store(d2);
  EXPECT_EQ((std::vector<std::string>{A() + O("Pet") + X() + End(true), A() + O("&&&") + X() + End(false)}),
            Strings(br, def2));

  // A long first item fills the item room; the next item then writes only its mark.
  RuleSpec title, year;
  title.cands = {48};
  year.cands = {49};
  TDref def3 = SortDef({{{title}}, {{year}}});
  got = Strings(br, def3);
  // The two values of field 49 still make two combinations, although the second item has no room
  // left to show either of them.
  ASSERT_EQ(2u, got.size());
  std::string head = A() + std::string(SORT_ITEM_ROOM, 'a') + X();
  EXPECT_EQ(Hex(head + A() + X() + End(true)), Hex(got[0]));
}

// The two dates lie on either side of the birthday of 15 June 1990: the day before gives 29 whole
// years, the day itself 30. They are plain functions with no state because SetSortToday is given a
// function.
TDate FixedToday() { return DateToLong(2020, 6, 14); }
TDate BirthdayToday() { return DateToLong(2020, 6, 15); }

TEST_F(SortTest, AgeInWholeYears) {
  PMemRec b = New(DF_DOK);
  TDate born = DateToLong(1990, 6, 15);
  ASSERT_NE(0, born);
  ModLong(b, 161, born);
  TDref br = Store(b);
  RuleSpec age;
  age.cands = {161};
  age.age = 1;
  TDref def = SortDef({{{age}}});
  SetSortToday(FixedToday);
  EXPECT_EQ(Hex(A() + O("29") + X() + End(true)), Hex(Strings(br, def).at(0)));
  SetSortToday(BirthdayToday);
  EXPECT_EQ(Hex(A() + O("30") + X() + End(true)), Hex(Strings(br, def).at(0)));
}

TEST_F(SortTest, TenThousandStringsAtMost) {
  PMemRec b = New(DF_DOK);
  for (int i = 0; i < 3; i++) ModCstrR(b, 49, unsigned(i), O(std::string(1, char('a' + i))).c_str());
  TDref br = Store(b);
  RuleSpec r;
  r.cands = {49};
  // Three values in twenty items make 3 to the 20th, about 3.5 billion combinations, so the test
  // ends in reasonable time only because the run stops at SORT_MAX_STRINGS.
  std::vector<ItemSpec> items(20, ItemSpec{{r}});
  TDref def = SortDef(items);
  int calls = 0;
  int n = MakeSortStrs(&br, &def, [](const TDref*, const char* s, void* p) {
    EXPECT_LT(strlen(s), size_t(SORT_BUF_LEN));
    ++*static_cast<int*>(p);
    return 1;
  }, &calls);
  EXPECT_EQ(int(SORT_MAX_STRINGS), n);
  EXPECT_EQ(n, calls);
}

TEST_F(SortTest, VirtualFields) {
  PMemRec bk = New(DF_DOK);
  ModCstr(bk, 48, O("Alpha").c_str());
  TDref ar = Store(bk);
  PMemRec c = New(DF_PELDANY);
  ModCstr(c, 48, O("LT-7").c_str());
  ModDref(c, 53, &ar);
  Store(c);
  PMemRec lost = New(DF_PELDANY);
  TDref gone = vft::Ref(901, DF_DOK, 1);
  ModDref(lost, 53, &gone);
  Store(lost);

  // Virtual-field rules sit directly in field 43 of the definition, not inside items as sort rules
  // do. One definition record can therefore hold both kinds.
  auto vdef = [&](const std::vector<RuleSpec>& rules) {
    PMemRec d = New(DF_RENDEZES);
    unsigned k = 0;
    for (const RuleSpec& r : rules) EXPECT_EQ(1, ModSubR(d, 43, k++, Rule(r)));
    return Store(d);
  };
  RuleSpec otherType, inv, ref;
  otherType.rt = RT_DOKUMENTUM;
  otherType.cands = {48};
  inv.rt = -1;
  // With rt -1 the rule carries no record type and is matched by its data file. It comes second in
  // d1: the first rule is for another record type and is passed over.
  inv.df = DF_PELDANY;
  inv.cands = {48};
  ref.cands = {53};
  TDref d1 = vdef({otherType, inv});
  TDref d2 = vdef({ref});
  struct Case {
    PMemRec rec;
    TDref def;
    int rc;
    std::string want;
  } cases[] = {
    {c, d1, 0, O("LT-7")},     // the first rule that applies and gives a string
    {c, d2, 0, O("Alpha")},    // a link: the linked record's main field
    {lost, d2, 0, O("&&&")},   // an unreadable link
    {c, ar, erEMPTY_SZELET, ""},   // no definition
    {c, gone, erEMPTY_SZELET, ""},
  };
  for (const Case& k : cases) {
    char* s = nullptr;
    EXPECT_EQ(k.rc, MakeVfield(k.rec, &k.def, &s));
    EXPECT_EQ(Hex(k.want), Hex(s ? s : ""));
    free(s);
  }
  // The virtual field in a packet.
  PPacket p = nullptr;
  // FORM_VFIELD takes its definition from the fourth argument, which ordinary forms leave null.
  // Below, a book record given as the definition yields the filler text with result 0, although
  // MakeVfield itself reports erEMPTY_SZELET for it.
  ASSERT_EQ(0, MakeFStringPacket(c, &p, FORM_VFIELD, &d2));
  EXPECT_EQ(O("Alpha"), std::string(reinterpret_cast<const char*>(p) + 22));
  _FreePacket(p);
  ASSERT_EQ(0, MakeFStringPacket(c, &p, FORM_VFIELD, &ar));
  EXPECT_EQ(O(" ((( "), std::string(reinterpret_cast<const char*>(p) + 22));
  _FreePacket(p);
}

// ---- Automatic identifiers ---------------------------------------------------------------------

class AutoIdTest : public DispTest {
 protected:
  // last is the number issued most recently, so the next identifier uses last + 1. Null for prefix
  // or suffix leaves that field out.
  TDref Def(const char* prefix, const char* suffix, int width, int32_t last) {
    PMemRec d = New(DF_AZONDEF);
    if (prefix) ModCstr(d, 49, prefix);
    if (suffix) ModCstr(d, 50, suffix);
    ModInt(d, 51, width);
    ModLong(d, 52, last);
    return Store(d);
  }
  // A request is two NEM_CH codes, the number of the field to fill, an optional separator and the
  // reference of the definition. It is kept as one repetition of field SYS_SPEC.
  std::string Request(unsigned fld, const TDref& d, const std::string& sep = " ") {
    return std::string(2, char(NEM_CH)) + O(std::to_string(fld)) + O(sep) + RefText(d);
  }
  int Gen(PMemRec mr, uint16_t* fld, std::string* id, int32_t* last = nullptr) {
    char buf[AUTOID_MAX_LEN + 1];
    // Filled with 'z' so that an empty identifier after a failure proves that the function wrote
    // the closing zero itself.
    memset(buf, 'z', sizeof buf);
    TMemRec def;
    int rc = AutoIdGen(mr, &def, fld, buf);
    *id = buf;
    // The number -12345 marks a call that delivered no definition record. The value has to be read
    // before FreeMemRec, which runs for failed calls too.
    if (last) *last = def.DbRec ? GetLong(&def, 52) : -12345;
    FreeMemRec(&def);
    return rc;
  }
};

TEST_F(AutoIdTest, IdentifiersOfDefinitions) {
  // The whole identifier may have 40 bytes. A prefix of 35, width 3 and a suffix of 2 just fit,
  // and a prefix of 36 does not. The counter is printed as unsigned: -2 + 1 is -1, shown as
  // 4294967295, while -1 would wrap to 0 and is refused.
  struct Case {
    const char* prefix;
    const char* suffix;
    int width;
    int32_t last;
    int rc;
    std::string id;
  } cases[] = {
    {"ACC-", "/A", 6, 41, 0, "ACC-000042/A"},
    {nullptr, nullptr, 0, 9, 0, "10"},
    {"P", nullptr, -3, 9, 0, "P10"},
    {nullptr, nullptr, 0, -2, 0, "4294967295"},
    {nullptr, nullptr, 0, -1, errOther, ""},  // the numbers would be issued again
    {"123456789012345678901234567890123456", "/A", 3, 1, errOther, ""},
    {"12345678901234567890123456789012345", "/A", 3, 1, 0, "12345678901234567890123456789012345002/A"},
    {"1234567890123456789012345678901234567890123", "/A", 0, 1, errOther, ""},
    // Widths past the digits of a 32-bit number: the zeros fill the whole width.
    {nullptr, nullptr, 20, 41, 0, std::string(18, '0') + "42"},
    {"A", "/", 38, 41, 0, "A" + std::string(36, '0') + "42/"},
    {nullptr, nullptr, 40, -2, 0, std::string(30, '0') + "4294967295"},
    {nullptr, nullptr, 41, 41, errOther, ""},
  };
  for (const Case& c : cases) {
    TDref d = Def(c.prefix ? O(c.prefix).c_str() : nullptr, c.suffix ? O(c.suffix).c_str() : nullptr,
                  c.width, c.last);
    PMemRec copy = New(DF_PELDANY);
    // An ordinary note stands before the request. It must be passed over and kept, so one
    // repetition remains after each call.
    ModCstrR(copy, SYS_SPEC, 0, O("note").c_str());
    ModCstrR(copy, SYS_SPEC, 1, Request(48, d).c_str());
    uint16_t fld = 0;
    std::string id;
    int32_t last = 0;
    EXPECT_EQ(c.rc, Gen(copy, &fld, &id, &last)) << c.id;
    EXPECT_EQ(Hex(c.rc ? "" : O(c.id)), Hex(id));
    EXPECT_EQ(1u, GetRepNum(copy, SYS_SPEC));  // the request is gone either way
    if (c.rc == 0) {
      EXPECT_EQ(48, fld);
      EXPECT_EQ(int32_t(c.last + 1), last);
      EXPECT_EQ(Hex(id), Hex(static_cast<const char*>(GetFldAddr(copy, 48))));
    } else {
      // After a refusal the definition is still delivered, but with its counter as it was, so no
      // number is used up.
      EXPECT_EQ(c.last, last);
      EXPECT_EQ(nullptr, GetFldAddr(copy, 48));
    }
  }
}

TEST_F(AutoIdTest, RequestsInOrderThenNone) {
  TDref d1 = Def(O("A").c_str(), nullptr, 0, 0);
  TDref d2 = Def(O("B").c_str(), nullptr, 0, 5);
  PMemRec copy = New(DF_PELDANY);
  ModCstrR(copy, SYS_SPEC, 0, Request(48, d1).c_str());
  // This request has no space between field number and reference, which is accepted as well.
  ModCstrR(copy, SYS_SPEC, 1, Request(51, d2, "").c_str());
  uint16_t fld;
  std::string id;
  EXPECT_EQ(0, Gen(copy, &fld, &id));
  EXPECT_EQ(48, fld);
  EXPECT_EQ(O("A1"), id);
  EXPECT_EQ(0, Gen(copy, &fld, &id));
  EXPECT_EQ(51, fld);
  EXPECT_EQ(O("B6"), id);
  // Each call handles one request and removes it, so the third finds none: errSameRec, field
  // 0xFFFF and an empty identifier. A caller can loop until it gets this code.
  EXPECT_EQ(errSameRec, Gen(copy, &fld, &id));
  EXPECT_EQ(0xFFFF, fld);
  EXPECT_EQ("", id);
}

TEST_F(AutoIdTest, MisusesAreAnsweredAsBadRequests) {
  TDref d = Def(O("A").c_str(), nullptr, 0, 0);
  PMemRec book = New(DF_DOK);
  ModCstr(book, 48, O("Title").c_str());
  TDref br = Store(book);
  const std::string NN(2, char(NEM_CH));
  // stays separates two kinds of failure. A well-formed request is removed even if it cannot be
  // carried out, such as one for field 200. A value that breaks the pattern (field 0 or 256, four
  // digits, a single NEM_CH, no reference) counts as no request and is left in the field.
  struct Case {
    std::string request;
    int rc;
    bool stays;
  } cases[] = {
    {Request(53, d), errInvSerReq, false},   // a reference field
    {Request(200, d), errInvSerReq, false},  // outside the record type
    {Request(48, br), errInvSerReq, false},  // a definition of another type
    {Request(0, d), errSameRec, true},
    {Request(256, d), errSameRec, true},
    {NN + O("0048 ") + RefText(d), errSameRec, true},
    {NN + O("48 ") + O("abcdefghijklmnopqrst"), errSameRec, true},
    {NN + O("48 "), errSameRec, true},
    {NN + O("x48 ") + RefText(d), errSameRec, true},
    {std::string(1, char(NEM_CH)) + O("48 ") + RefText(d), errSameRec, true},
    {NN + O("48 ") + RefText(vft::Ref(999, DF_AZONDEF, 1)), INV_REC_NUM, false},
  };
  for (const Case& c : cases) {
    PMemRec copy = New(DF_PELDANY);
    ModCstrR(copy, SYS_SPEC, 0, c.request.c_str());
    uint16_t fld;
    std::string id;
    int rc = Gen(copy, &fld, &id);
    // For the missing definition the table entry only means some error: any non-zero code passes,
    // so the exact read error is not fixed by this test.
    if (c.rc == INV_REC_NUM) {
      EXPECT_NE(0, rc) << Hex(c.request);
    } else {
      EXPECT_EQ(c.rc, rc) << Hex(c.request);
    }
    EXPECT_EQ(c.stays ? 1u : 0u, GetRepNum(copy, SYS_SPEC)) << Hex(c.request);
    EXPECT_EQ(0, CriticalLabError) << Hex(c.request);
    EXPECT_EQ("", id);
  }
  // A prefix of two-byte codes is cut on whole characters.
  std::string twoByte;
  // 21 characters of two bytes make 42 bytes, more than the 40 allowed. The second prefix below
  // has 1 + 38 bytes, and its one digit brings it to exactly 40.
  for (int i = 0; i < 21; i++) twoByte += HASH;
  TDref d2 = Def(twoByte.c_str(), nullptr, 0, 0);
  PMemRec copy = New(DF_PELDANY);
  ModCstrR(copy, SYS_SPEC, 0, Request(48, d2).c_str());
  uint16_t fld;
  std::string id;
  EXPECT_EQ(errOther, Gen(copy, &fld, &id));
  TDref d3 = Def((std::string("a") + twoByte.substr(0, 38)).c_str(), nullptr, 0, 0);
  // Repetition 0 can be written again because the failed call before it removed its request.
  ModCstrR(copy, SYS_SPEC, 0, Request(48, d3).c_str());
  EXPECT_EQ(0, Gen(copy, &fld, &id));
  EXPECT_EQ(Hex(std::string("a") + twoByte.substr(0, 38) + "1"), Hex(id));
}

// ---- The recdb display commands ----------------------------------------------------------------

TEST_F(AutoIdTest, RecdbDisplayCommands) {
  PMemRec b = New(DF_DOK);
  ModCstr(b, 48, O("Alpha").c_str());
  TDref br = Store(b);
  std::string bt = Dref2Str(&br);
  PMemRec c = New(DF_PELDANY);
  TDref d = Def(O("ACC-").c_str(), O("/A").c_str(), 6, 41);
  ModCstrR(c, SYS_SPEC, 0, Request(48, d).c_str());
  TDref cr = Store(c);
  std::string ct = Dref2Str(&cr);
  std::string out, err;
  int writes = 0;
  // The command does not store anything by itself but hands over both changed records. The counter
  // shows later that a call without a request writes nothing.
  recdisp::TWriteBoth write = [&](PMemRec def, PMemRec rec) {
    Rewrite(def);
    Rewrite(rec);
    writes++;
    return 0;
  };
  EXPECT_EQ(0, recdisp::Run("show", {bt, "0x8001"}, &out, &err, write));
  EXPECT_EQ("0\t" + Hex(O("Alpha")) + "\tAlpha\n", out);
  EXPECT_EQ(0, recdisp::Run("show", {bt, "511"}, &out, &err, write));
  EXPECT_EQ("0\t" + Hex(DispFixedText(DISP_T4)) + "\t[rekord adat]\n", out);
  EXPECT_EQ(0, recdisp::Run("packet", {bt, "510"}, &out, &err, write));
  // Drops the leading "0" and tab and the final newline, three characters in all, which leaves
  // only the hex digits of the packet.
  std::string body = out.substr(2, out.size() - 3);
  EXPECT_EQ("0\t", out.substr(0, 2));
  EXPECT_EQ(2u * (22 + 6), body.size());
  // Offset 32 in hex digits is byte 16 of the packet, where the reference starts.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(&br), 6)) + Hex(O("Alpha")) + "00", body.substr(32));
  EXPECT_EQ(0, recdisp::Run("autoid", {ct}, &out, &err, write));
  EXPECT_EQ("0\t48\t" + Hex(O("ACC-000042/A")) + "\tACC-000042/A\n", out);
  EXPECT_EQ(1, writes);
  EXPECT_EQ(0, recdisp::Run("show", {ct, "13"}, &out, &err, write));
  // The twelve characters of the identifier are 24 hex digits. The command reads the record by its
  // reference, so this also proves that the rewritten record was stored.
  EXPECT_EQ(Hex(O("ACC-000042/A")), out.substr(2, 24));
  EXPECT_EQ(0, recdisp::Run("autoid", {ct}, &out, &err, write));
  // The stored record no longer has its request, so a second run gives the no-request code 106 and
  // field 65535, and the write counter stays at 1.
  EXPECT_EQ("106\t65535\t\t\n", out);
  EXPECT_EQ(1, writes);
  // The definition record's counter was stored.
  TMemRec dm;
  TDref dr = d;
  ASSERT_EQ(0, ReadDbRec(&dm, &dr));
  EXPECT_EQ(42, GetLong(&dm, 52));
  FreeMemRec(&dm);
  EXPECT_EQ(0, recdisp::Run("sort", {bt, Dref2Str(&d)}, &out, &err, write));
  EXPECT_EQ("count\t0\n", out);
  EXPECT_EQ(0, recdisp::Run("vfield", {bt, Dref2Str(&d)}, &out, &err, write));
  EXPECT_EQ("91\t\t\n", out);
  // Bad operands and unreadable records.
  EXPECT_EQ(2, recdisp::Run("show", {bt}, &out, &err, write));
  EXPECT_EQ(2, recdisp::Run("show", {bt, "0x"}, &out, &err, write));
  EXPECT_EQ(2, recdisp::Run("show", {bt, "70000"}, &out, &err, write));
  EXPECT_EQ(2, recdisp::Run("show", {"?", "1"}, &out, &err, write));
  TDref gone = vft::Ref(999, DF_DOK, 1);
  EXPECT_EQ(1, recdisp::Run("show", {Dref2Str(&gone), "1"}, &out, &err, write));
}

// ---- Random input from clients -----------------------------------------------------------------

unsigned FuzzRounds(unsigned quick) {
  // An unset or empty variable keeps the quick run. Any other value multiplies the rounds by 50,
  // for example 300 to 15000.
  const char* e = getenv("VK_FUZZ_LONG");
  return e && *e ? quick * 50 : quick;
}

// A definition whose rule names the password field of a record type it may apply to (by its
// record type, by its data file, or any record type) is refused with the field error before the
// record is read: no sort string, key string or virtual field; the same rule on the login name
// works, and a rule naming field 27 of another record type is no refusal.
TEST_F(SortTest, SecretFieldRulesRefuseTheDefinition) {
  PMemRec u = New(DF_DOLG);
  ModCstr(u, 26, O("admin").c_str());
  ModCstr(u, 27, O("$y$j9T$abc$def").c_str());
  TDref ur = Store(u);
  TDref gone = vft::Ref(901, DF_DOLG, 1);
  RuleSpec byRt, byDf, any, login, other;
  byRt.rt = RT_DOLGOZO;
  byRt.cands = {27};
  byDf.rt = -1;
  byDf.df = DF_DOLG;
  byDf.cands = {46, 27};  // a later candidate counts too
  any.cands = {27};
  login.rt = RT_DOLGOZO;
  login.cands = {26};
  other.rt = RT_MSZAB;
  other.cands = {27};
  for (const RuleSpec& r : {byRt, byDf, any}) {
    // The permitted login item comes first, yet no string at all may come out: one forbidden rule
    // refuses the whole definition, not just its own item.
    TDref def = SortDef({{{login}}, {{r}}});
    int n = 0;
    EXPECT_TRUE(Strings(ur, def, &n).empty());
    // MakeSortStrs returns either a count or an error in one int, so the error comes negated.
    // SortDefCheck and MakeVfield return the same code as a positive number.
    EXPECT_EQ(-SECRET_FIELD_ERR, n);
    EXPECT_EQ(SECRET_FIELD_ERR, SortDefCheck(&def));
    int g = 0;
    Strings(gone, def, &g);  // refused before the record is read
    EXPECT_EQ(-SECRET_FIELD_ERR, g);
    PMemRec v = New(DF_RENDEZES);
    EXPECT_EQ(1, ModSubR(v, 43, 0, Rule(r)));
    TDref vd = Store(v);
    char* s = nullptr;
    EXPECT_EQ(SECRET_FIELD_ERR, MakeVfield(u, &vd, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(SECRET_FIELD_ERR, SortDefCheck(&vd));
  }
  // A nested rule followed through a reference: the group's member's password.
  PMemRec set = New(DF_HALMAZOK);
  ModDref(set, 48, &ur);
  TDref sr = Store(set);
  PMemRec outer = Rule([] {
    RuleSpec o;
    o.rt = RT_HALMAZ;
    o.cands = {48};
    return o;
  }());
  // The outer rule follows field 48 of the group to the user, and the forbidden field is named
  // only in the nested rule. The check therefore has to go down into nested rules as well.
  EXPECT_EQ(1, ModSubR(outer, 34, 0, Rule(byRt)));
  PMemRec item = New(DF_S_RTETEL);
  EXPECT_EQ(1, ModSubR(item, 43, 0, outer));
  PMemRec d = New(DF_RENDEZES);
  EXPECT_EQ(1, ModSubR(d, 46, 0, item));
  TDref nested = Store(d);
  int n = 0;
  Strings(sr, nested, &n);
  EXPECT_EQ(-SECRET_FIELD_ERR, n);
  EXPECT_EQ(SECRET_FIELD_ERR, SortDefCheck(&nested));
  // The login name and field 27 of the field rules' own record type.
  TDref fine = SortDef({{{login}}, {{other}}});
  EXPECT_EQ(0, SortDefCheck(&fine));
  std::vector<std::string> got = Strings(ur, fine, &n);
  ASSERT_EQ(1, n);
  EXPECT_NE(std::string::npos, got[0].find(O("admin")));
}

TEST_F(SortTest, RandomClientInputUnderTheSanitizers) {
  // The fixed seed repeats the same sequence in each run, so a failure can be reproduced. The
  // order and number of rnd calls are part of that: adding one changes all later input.
  std::mt19937 rng(20261214);
  auto rnd = [&](unsigned n) { return unsigned(rng() % n); };
  // Sample records to look at.
  std::vector<TDref> refs;
  {
    PMemRec p = New(DF_SZEMELY);
    ModCstr(p, 48, O("P#Q").c_str());
    TDref pr = Store(p);
    PMemRec b = New(DF_DOK);
    ModCstr(b, 48, O("The Book").c_str());
    ModCstrR(b, 49, 0, O("12 a").c_str());
    ModCstrR(b, 49, 1, O("b").c_str());
    ModDrefR(b, 70, 0, &pr);
    ModDrefR(b, 70, 1, &pr);
    ModCstrR(b, 59, 0, O("1999").c_str());
    ModLong(b, 161, DateToLong(1970, 1, 1));
    TDref br = Store(b);
    PMemRec c = New(DF_PELDANY);
    ModCstr(c, 48, O("LT").c_str());
    ModDref(c, 53, &br);
    ModCstr(c, 59, O("x").c_str());
    TDref cr = Store(c);
    // The book now points to the copy, which already points to the book, so rules that follow
    // references meet a cycle. The book was stored earlier, hence the Rewrite that brings the new
    // field into the database.
    ModDrefR(b, 90, 0, &cr);
    Rewrite(b);
    refs = {pr, br, cr};
  }
  TDref idDef = [&] {
    PMemRec d = New(DF_AZONDEF);
    ModCstr(d, 49, O("X").c_str());
    ModInt(d, 51, 3);
    return Store(d);
  }();
  // Requests: random bytes after two NEM_CH in field 9.
  for (unsigned round = 0; round < FuzzRounds(300); round++) {
    PMemRec copy = New(DF_PELDANY);
    std::string v(2, char(NEM_CH));
    unsigned len = rnd(30);
    // Bytes run from 1 to 255. A zero would end the text early, because the value is passed on as
    // a C string.
    for (unsigned i = 0; i < len; i++) v += char(1 + rnd(255));
    // About one round in three uses a well-formed request, since random bytes would seldom get
    // past the pattern check. Field numbers reach 299, beyond the accepted range, and the
    // reference is sometimes not an identifier definition.
    if (rnd(3) == 0) v = Ch(NEM_CH) + Ch(NEM_CH) + O(std::to_string(rnd(300))) + O(" ") + RefText(rnd(2) ? idDef : refs[rnd(3)]);
    ModCstrR(copy, SYS_SPEC, 0, v.c_str());
    // Records that fail the full check are skipped, so the rounds exercise input that passes it.
    if (FullRecCheck(copy) != 0) continue;
    uint16_t fld;
    char id[AUTOID_MAX_LEN + 1];
    TMemRec def;
    AutoIdGen(copy, &def, &fld, id);
    FreeMemRec(&def);
    ASSERT_EQ(0, CriticalLabError) << Hex(v);
  }
  // Sort and virtual-field definitions from random rule records.
  std::function<PMemRec(int)> randomRule = [&](int depth) {
    PMemRec r = New(DF_S_MSZAB);
    for (unsigned f : {25u, 26u, 32u, 35u, 39u})
      if (rnd(2)) ModByte(r, f, char(rnd(256)));
    if (rnd(2)) ModByte(r, 28, char(rnd(256)));
    // Three values in four lie between 0 and 199, where real field and type numbers are likely to
    // be hit. The rest span the whole int range, negative numbers included.
    for (unsigned f : {36u, 37u, 44u, 45u, 46u})
      if (rnd(2)) ModInt(r, f, rnd(4) ? int(rnd(200)) : int(rng()));
    for (unsigned f : {27u, 29u, 30u, 31u, 40u, 41u, 42u, 43u})
      if (rnd(3) == 0) {
        std::string t;
        for (unsigned i = 0, n = 1 + rnd(8); i < n; i++) t += char(32 + rnd(200));
        ModCstr(r, f, t.c_str());
      }
    if (depth < 3 && rnd(3) == 0)
      for (unsigned k = 0, n = rnd(3); k < n; k++) ModSubR(r, 34, k, randomRule(depth + 1));
    if (depth < 3 && rnd(3) == 0) {
      PMemRec kr = New(DF_S_KSZAB);
      ModInt(kr, 45, rnd(2) ? SYS_rt : int(rnd(100)));
      for (unsigned k = 0, n = rnd(3); k < n; k++) ModSubR(kr, 43, k, randomRule(depth + 1));
      ModSubR(r, 38, 0, kr);
    }
    return r;
  };
  for (unsigned round = 0; round < FuzzRounds(60); round++) {
    PMemRec d = New(DF_RENDEZES);
    if (rnd(2)) ModByte(d, 45, 1);
    for (unsigned i = 0, n = rnd(5); i < n; i++) {
      PMemRec it = New(DF_S_RTETEL);
      for (unsigned f : {41u, 44u, 45u, 46u})
        if (rnd(2)) ModByte(it, f, char(rnd(3)));
      for (unsigned k = 0, m = rnd(3); k < m; k++) ModSubR(it, 43, k, randomRule(0));
      if (rnd(2)) {
        PMemRec kr = New(DF_S_KSZAB);
        ModInt(kr, 45, SYS_rt);
        for (unsigned k = 0, m = rnd(3); k < m; k++) ModSubR(kr, 43, k, randomRule(1));
        ModSubR(it, 42, 0, kr);
      }
      ModSubR(d, 46, i, it);
    }
    for (unsigned k = 0, m = rnd(3); k < m; k++) ModSubR(d, 43, k, randomRule(0));
    if (FullRecCheck(d) != 0) continue;
    TDref def = Store(d);
    for (const TDref& r : refs) {
      MakeSortStrs(&r, &def, [](const TDref*, const char* s, void*) {
        EXPECT_LT(strlen(s), size_t(SORT_BUF_LEN));
        return 1;
      }, nullptr);
      TMemRec mr;
      // ReadDbRec takes a pointer it may write through, while the loop variable is const, so it
      // gets a copy.
      TDref rr = r;
      ASSERT_EQ(0, ReadDbRec(&mr, &rr));
      char* s = nullptr;
      // The result is ignored because any outcome is acceptable for random rules. s starts as
      // null, so the free below is valid whether or not a text was made.
      MakeVfield(&mr, &def, &s);
      free(s);
      PPacket p = nullptr;
      if (MakeFStringPacket(&mr, &p, FORM_VFIELD, &def) == 0) _FreePacket(p);
      FreeMemRec(&mr);
    }
    ASSERT_EQ(0, CriticalLabError);
  }
}

TEST_F(DispTest, RandomFormNumbersOnSampleRecords) {
  std::mt19937 rng(7);
  PMemRec p = New(DF_SZEMELY);
  ModCstr(p, 48, O("P#Q").c_str());
  TDref pr = Store(p);
  PMemRec b = New(DF_DOK);
  ModCstr(b, 48, O("Book").c_str());
  ModDrefR(b, 70, 0, &pr);
  ModCstrR(b, 59, 0, O("1999").c_str());
  TDref br = Store(b);
  PMemRec c = New(DF_PELDANY);
  ModCstr(c, 48, O("LT").c_str());
  ModDref(c, 53, &br);
  ModCstr(c, 59, O("x").c_str());
  Store(c);
  PMemRec s = New(DF_HALMAZOK);
  ModCstr(s, 45, O("n").c_str());
  Store(s);
  PMemRec recs[] = {p, b, c, s};
  for (unsigned round = 0; round < FuzzRounds(2000); round++) {
    PMemRec r = recs[rng() % 4];
    // The mask keeps the form-list bit and the low nine bits, so k covers 0 to 0x1FF, special
    // numbers included, and the lists 0x8000 to 0x81FF.
    TFormaNum k = TFormaNum(rng() & 0x81FF);
    char* out = nullptr;
    int rc = __MakeFStringF(r, &out, k);
    // None of the sample records holds a password, so these two results are the only ones allowed;
    // numbers without a form must end in a fixed text with result 0.
    EXPECT_TRUE(rc == 0 || rc == erEMPTY_SZELET) << k;
    free(out);
    PPacket pk = nullptr;
    if (MakeFStringPacket(r, &pk, k, nullptr) == 0) _FreePacket(pk);
    ASSERT_EQ(0, CriticalLabError);
    // Checked in each round so that a path which leaves the nesting counter raised is caught at
    // the form number that caused it, before the error builds up over later rounds.
    ASSERT_EQ(0, DispStrNesting());
  }
}

}  // namespace
