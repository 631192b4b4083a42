// Setting, deleting and reading fields by path and from text.
#include "fldpath_fixture.h"
#include "labchk.h"

namespace {

using namespace fptest;
using namespace minta;

// Checks how record fields are set, deleted and read back as text, by field number through
// ModifyField and GetFieldString, and by path through the fixture helpers Set, SetN and Get. The
// helpers parse a path against the null reference of the record's own data file, then pass it to
// the sub-field setters or the reader. A setter answers 0 when it changed the record, 1 when
// nothing had to change and a negative code when it refused. A refusal is an ordinary answer, not
// misuse of the record layer, so CriticalLabError must stay 0.
class FieldString : public DescTest {};

TEST_F(FieldString, ModifyFieldResults) {
  Rec r(DF_DOK);
  EXPECT_EQ(0, ModifyField(r.mr(), 48, 0, "cím", 0));
  EXPECT_EQ(1, ModifyField(r.mr(), 48, 0, "cím", 0));    // the same value
  EXPECT_EQ(0, ModifyField(r.mr(), 48, 0, "más", 0));
  EXPECT_EQ(0, ModifyField(r.mr(), 48, 0, nullptr, 0));  // deleted
  EXPECT_EQ(1, ModifyField(r.mr(), 48, 0, nullptr, 0));  // absent: nothing changed
  // A coded field takes the name of a list entry or its number: "1" right after "kötött" answers
  // 1, so both stand for the same stored value. A name outside the list gets -143.
  EXPECT_EQ(0, ModifyField(r.mr(), 66, 0, "kötött", 0));
  EXPECT_EQ(1, ModifyField(r.mr(), 66, 0, "1", 0));
  EXPECT_EQ(-143, ModifyField(r.mr(), 66, 0, "nincs", 0));
  EXPECT_EQ(0, ModifyField(r.mr(), 161, 0, "20240101", 0));
  EXPECT_EQ(0, ModifyField(r.mr(), 89, 0, "bq17.3", 0));
  EXPECT_EQ(-143, ModifyField(r.mr(), 89, 0, "bv17", 0));
  EXPECT_EQ(-129, ModifyField(r.mr(), 52, 0, "x", 0));   // a sub-record takes no text
  EXPECT_EQ(-129, ModifyField(r.mr(), 250, 0, "x", 0));  // no such field
  EXPECT_EQ(-129, ModifyField(r.mr(), 0, 0, "1", 0));    // the data-file number
  EXPECT_EQ(-221, ModifyField(nullptr, 48, 0, "x", 0));
  EXPECT_EQ(0, CriticalLabError);

  // The switch must come before the record is made, because DF_X is a data file of the small
  // description.
  UseSmall();
  Rec x(DF_X);
  const auto before = x.Bytes();
  // FLOAT and DWORD take no text in single or repeated form, and neither does a repeated CHAR,
  // although a single CHAR accepts "-5" below.
  for (unsigned f : {X_FLOAT, X_DWORD, X_RFLOAT, X_RDWORD, X_RCHAR})
    EXPECT_EQ(-129, ModifyField(x.mr(), int(f), 0, "5", 0)) << f;
  EXPECT_EQ(before, x.Bytes());
  EXPECT_EQ(0, ModifyField(x.mr(), X_CHAR, 0, "-5", 0));
  EXPECT_EQ(0, ModifyField(x.mr(), X_ATTR2, 0, "első:második", 0));
  // The two names set bits 0 and 1, so the word is 1 + 2 = 3. Names are joined with a colon on
  // input here, but the text read back joins them with a bar.
  EXPECT_EQ(3u, GetWord(x.mr(), X_ATTR2));
  // The numbers that follow are ends of the 16-bit, 32-bit and 8-bit ranges. These fields are
  // repeated and still absent, so setting index 0 creates the first repetition.
  EXPECT_EQ(0, ModifyField(x.mr(), X_RWORD, 0, "65535", 0));
  EXPECT_EQ(0, ModifyField(x.mr(), X_RINT, 0, "-32768", 0));
  EXPECT_EQ(0, ModifyField(x.mr(), X_RLONG, 0, "-2147483648", 0));
  EXPECT_EQ(0, ModifyField(x.mr(), X_RBYTE, 0, "255", 0));
  EXPECT_EQ(0, ModifyField(x.mr(), X_RDATE, 0, "20000101", 0));
  std::vector<std::wstring> v;
  EXPECT_EQ(0, Get(x.mr(), "KAR", &v));
  EXPECT_EQ(W({L"-1 -1 -5"}), v);
  EXPECT_EQ(0, Get(x.mr(), "JOG", &v));
  EXPECT_EQ(W({L"-1 -1 első|második"}), v);
  EXPECT_EQ(0, Get(x.mr(), "RW", &v));
  EXPECT_EQ(W({L"-1 -1 65535"}), v);
  EXPECT_EQ(0, Get(x.mr(), "RI", &v));
  EXPECT_EQ(W({L"-1 -1 -32768"}), v);
  EXPECT_EQ(0, Get(x.mr(), "RL", &v));
  EXPECT_EQ(W({L"-1 -1 -2147483648"}), v);
  EXPECT_EQ(0, Get(x.mr(), "RB", &v));
  EXPECT_EQ(W({L"-1 -1 255"}), v);
  EXPECT_EQ(0, Get(x.mr(), "NAPOK", &v));
  EXPECT_EQ(W({L"-1 -1 20000101"}), v);
  EXPECT_EQ(0, CriticalLabError);
}

TEST_F(FieldString, RepeatedSequences) {
  Rec r(DF_DOK);
  std::vector<std::wstring> v;
  // Without a bracket the path means all repetitions, so the list replaces the field's whole
  // content. SetN adds the null that ends the list, so a value itself cannot be null.
  EXPECT_EQ(0, SetN(r.mr(), "ISBN", {"1", "2", "3", "4", "5"}));
  EXPECT_EQ(0, Get(r.mr(), "ISBN", &v));
  EXPECT_EQ(5u, v.size());
  // Three values on five repetitions leave three.
  EXPECT_EQ(0, SetN(r.mr(), "ISBN", {"a", "b", "c"}));
  EXPECT_EQ(0, Get(r.mr(), "ISBN", &v));
  EXPECT_EQ(W({L"-1 -1 a", L"-1 -1 b", L"-1 -1 c"}), v);
  EXPECT_EQ(1, SetN(r.mr(), "ISBN", {"a", "b", "c"}));  // nothing changed
  // [new] appends a fourth repetition, and [last] then overwrites that one instead of adding a
  // fifth.
  EXPECT_EQ(0, Set(r.mr(), "ISBN[new]", "d"));
  EXPECT_EQ(0, Set(r.mr(), "ISBN[last]", "D"));
  EXPECT_EQ(0, Get(r.mr(), "ISBN[last]", &v));
  EXPECT_EQ(W({L"-1 -1 D"}), v);
  EXPECT_EQ(0, Get(r.mr(), "ISBN[1]", &v));
  EXPECT_EQ(W({L"-1 -1 b"}), v);
  // Repetitions count from 0, so four of them end at index 3. Index 4 is refused for writing too:
  // only [new] appends.
  EXPECT_EQ(-148, Get(r.mr(), "ISBN[4]", &v));
  EXPECT_EQ(-148, Set(r.mr(), "ISBN[4]", "x"));
  EXPECT_EQ(-147, Set(r.mr(), "ISBN", "x"));            // one value needs a repetition
  // A null value makes Set pass the delete flag. The later repetitions move down, so b becomes
  // repetition 0.
  EXPECT_EQ(0, Set(r.mr(), "ISBN[0]", nullptr));        // deletes repetition 0
  EXPECT_EQ(0, Get(r.mr(), "ISBN", &v));
  EXPECT_EQ(W({L"-1 -1 b", L"-1 -1 c", L"-1 -1 D"}), v);
  EXPECT_EQ(-148, Set(r.mr(), "ISBN[new]", nullptr));
  EXPECT_EQ(0, Set(r.mr(), "ISBN", nullptr));           // the whole field
  // -149 says that the whole field is absent, while -148 above says that the field exists but
  // lacks that repetition.
  EXPECT_EQ(-149, Get(r.mr(), "ISBN", &v));
  EXPECT_EQ(1, Set(r.mr(), "ISBN", nullptr));           // absent
  EXPECT_EQ(1, Set(r.mr(), "CIM", nullptr));            // absent, non-repeated
  // CIM is not repeated, so two values are refused together; the read that follows shows that the
  // first was not stored either.
  EXPECT_EQ(-151, SetN(r.mr(), "CIM", {"a", "b"}));
  EXPECT_EQ(-149, Get(r.mr(), "CIM", &v));
  EXPECT_EQ(0, CriticalLabError);
}

TEST_F(FieldString, SubRecordsThroughMainFields) {
  Rec r(DF_DOK);
  std::vector<std::wstring> v;
  // Record type 43 (IMPR) has main fields 48 HELY and 50 KIADO.
  EXPECT_EQ(0, Set(r.mr(), "IMPRESSZUM[new].KIADO", "Kossuth"));
  // Each [new] makes a sub-record of its own: repetition 0 holds only KIADO and repetition 1 only
  // HELY.
  EXPECT_EQ(0, Set(r.mr(), "IMPRESSZUM[new].HELY", "Budapest"));
  // JEL is not a main field, so the texts read next do not show it.
  EXPECT_EQ(0, Set(r.mr(), "IMPRESSZUM[0].JEL", "j"));
  EXPECT_EQ(0, Get(r.mr(), "IMPRESSZUM", &v));
  // The first main field present supplies the text: repetition 0 lacks HELY (48) and falls back to
  // KIADO (50). Once HELY is set below, it takes over.
  EXPECT_EQ(W({L"43 50 Kossuth", L"43 48 Budapest"}), v);
  EXPECT_EQ(0, Get(r.mr(), "IMPRESSZUM[0].KIADO", &v));
  EXPECT_EQ(W({L"-1 -1 Kossuth"}), v);
  EXPECT_EQ(-149, Get(r.mr(), "IMPRESSZUM[0].HELY", &v));
  EXPECT_EQ(0, Set(r.mr(), "IMPRESSZUM[0].HELY", "Pécs"));
  EXPECT_EQ(0, Get(r.mr(), "IMPRESSZUM[0]", &v));
  EXPECT_EQ(W({L"43 48 Pécs"}), v);
  // A sub-record without any main field gives an empty text.
  EXPECT_EQ(0, Set(r.mr(), "IMPRESSZUM[new].JEL", "csak jel"));
  EXPECT_EQ(0, Get(r.mr(), "IMPRESSZUM[2]", &v));
  EXPECT_EQ(W({L"-1 -1 "}), v);
  // Nested sub-records.
  EXPECT_EQ(0, Set(r.mr(), "MUVEK[new].RESZCIMEK[new].ALCIM[new]", "első"));
  EXPECT_EQ(0, Set(r.mr(), "MUVEK[0].RESZCIMEK[0].ALCIM[new]", "második"));
  EXPECT_EQ(0, Get(r.mr(), "MUVEK[0].RESZCIMEK[0].ALCIM", &v));
  EXPECT_EQ(W({L"-1 -1 első", L"-1 -1 második"}), v);
  EXPECT_EQ(0, Get(r.mr(), "MUVEK[0].RESZCIMEK", &v));
  EXPECT_EQ(W({L"93 49 első"}), v);  // CIMRESZ: CIM absent, ALCIM shown (its first repetition)
  EXPECT_EQ(-148, Get(r.mr(), "MUVEK[1].CIM", &v));
  // [new] parses, but on reading there is no repetition it could stand for, so the answer is the
  // same as for an index past the end.
  EXPECT_EQ(-148, Get(r.mr(), "MUVEK[new].CIM", &v));
  EXPECT_EQ(-148, Set(r.mr(), "MUVEK[3].CIM", "x"));
  // Deleting the last field of a sub-record removes that repetition.
  EXPECT_EQ(0, Set(r.mr(), "IMPRESSZUM[2].JEL", nullptr));
  // Repetition 2 held nothing but JEL, so three repetitions become two.
  EXPECT_EQ(0, Get(r.mr(), "IMPRESSZUM", &v));
  EXPECT_EQ(2u, v.size());
  // Through a reference there are no texts.
  EXPECT_EQ(0, Set(r.mr(), "SZERZOK[new]", "c12"));
  // The path itself parses, as a reference needs no bracket, but its target lies in another
  // record: reading answers -129 and setting -146.
  EXPECT_EQ(-129, Get(r.mr(), "SZERZOK.NEV", &v));
  EXPECT_EQ(-146, Set(r.mr(), "SZERZOK.NEV", "x"));
  EXPECT_EQ(0, CriticalLabError);
  EXPECT_EQ(0u, FullRecCheck(r.mr()));
}

TEST_F(FieldString, ValueTexts) {
  UseSmall();
  Rec x(DF_X);
  std::wstring s;
  TRtFld m;
  // Attribute bits 0 and 2 where only 0 and 1 have names.
  ASSERT_EQ(1, ModInt(x.mr(), X_ATTR2, 5));
  EXPECT_EQ(0, GetFieldString(x.mr(), X_ATTR2, 0, s, m));
  // 5 is 1 + 4: bit 0 gives its name, and the nameless bit 2 follows as four hex digits.
  EXPECT_EQ(L"első|0004", s);
  EXPECT_TRUE(m.IsOwn());
  // The record-layer setters used here answer 1 on success, unlike the text setters, where 1 means
  // unchanged. 0xFFFC has bits 0 and 1 clear, so the hex part stands alone without a bar.
  ASSERT_EQ(1, ModInt(x.mr(), X_ATTR2, 0xFFFC));
  EXPECT_EQ(0, GetFieldString(x.mr(), X_ATTR2, 0, s, m));
  EXPECT_EQ(L"fffc", s);
  ASSERT_EQ(1, ModInt(x.mr(), X_ATTR2, 0));
  // No bits set is still a value: the result is 0 with an empty text, not the -150 of an absent
  // field.
  EXPECT_EQ(0, GetFieldString(x.mr(), X_ATTR2, 0, s, m));
  EXPECT_EQ(L"", s);
  // A coded value past its list, and a list that is not bound.
  ASSERT_EQ(1, ModByte(x.mr(), X_CODED, 2));
  EXPECT_EQ(0, GetFieldString(x.mr(), X_CODED, 0, s, m));
  EXPECT_EQ(L"három", s);
  ASSERT_EQ(1, ModByte(x.mr(), X_CODED, 3));
  EXPECT_EQ(0, GetFieldString(x.mr(), X_CODED, 0, s, m));
  // The list has three entries, numbered from 0, so 2 is the last name and 3 is shown as a number.
  EXPECT_EQ(L"3", s);
  ASSERT_EQ(1, ModByte(x.mr(), X_UNBOUND, char(200)));
  EXPECT_EQ(0, GetFieldString(x.mr(), X_UNBOUND, 0, s, m));
  // The byte is shown unsigned: 200, not -56, even where char is signed.
  EXPECT_EQ(L"200", s);
  // Types without a text, and absent fields.
  EXPECT_EQ(-150, GetFieldString(x.mr(), X_FLOAT, 0, s, m));
  ASSERT_EQ(1, ModLong(x.mr(), X_DWORD, 7));
  EXPECT_EQ(-150, GetFieldString(x.mr(), X_DWORD, 0, s, m));
  EXPECT_EQ(-150, GetFieldString(x.mr(), X_DATE, 0, s, m));
  // A stored date of 0 is answered like an absent one.
  ASSERT_EQ(1, ModLong(x.mr(), X_DATE, 0));  // no date
  EXPECT_EQ(-150, GetFieldString(x.mr(), X_DATE, 0, s, m));
  EXPECT_EQ(-150, GetFieldString(x.mr(), 250, 0, s, m));
  EXPECT_EQ(-150, GetFieldString(x.mr(), 0, 0, s, m));
  // A null record gets -150 here, whereas ModifyField answers it with -221.
  EXPECT_EQ(-150, GetFieldString(nullptr, X_DATE, 0, s, m));
  // The second main field names the text when the first is absent.
  TMemRec sub;
  ASSERT_EQ(1, NewMemRec(&sub, DF_XSUB));
  ASSERT_EQ(1, ModWord(&sub, 17, 42));
  ASSERT_EQ(1, ModSubR(x.mr(), X_SUB, 0, &sub));
  FreeMemRec(&sub);
  // Field 16 was never set in the sub-record, so field 17 gives "42", and m names the sub-record's
  // type and field instead of marking the text as the field's own.
  EXPECT_EQ(0, GetFieldString(x.mr(), X_SUB, 0, s, m));
  EXPECT_EQ(L"42", s);
  EXPECT_EQ(RT_XSUB, unsigned(m.Rt));
  EXPECT_EQ(17, m.Fld);
  EXPECT_EQ(-150, GetFieldString(x.mr(), X_SUB, 1, s, m));
  EXPECT_EQ(0, CriticalLabError);
}

TEST_F(FieldString, SecretFieldIsMasked) {
  Rec r(DF_DOLG);
  std::vector<std::wstring> v;
  EXPECT_EQ(0, Set(r.mr(), "JELSZO", "titok-123"));
  EXPECT_EQ(0, Get(r.mr(), "JELSZO", &v));
  EXPECT_EQ(W({L"-1 -1 <****>"}), v);
  std::wstring s;
  TRtFld m;
  // The mask also covers a read by field number, not only one by path.
  EXPECT_EQ(0, GetFieldString(r.mr(), 27, 0, s, m));
  EXPECT_EQ(L"<****>", s);
  EXPECT_EQ(0, Get(r.mr(), "jelszo", &v));
  EXPECT_EQ(W({L"-1 -1 <****>"}), v);
}

// Refused calls leave the record byte for byte as it was; so does a failure in a deeper component.
TEST_F(FieldString, RefusedCallsLeaveRecord) {
  Rec r(DF_DOK);
  // The cases below rely on this content: three ISBN repetitions, one IMPRESSZUM, and one MUVEK
  // whose single RESZCIMEK has no ALCIM.
  ASSERT_EQ(0, SetN(r.mr(), "ISBN", {"1", "2", "3"}));
  ASSERT_EQ(0, Set(r.mr(), "IMPRESSZUM[new].HELY", "Budapest"));
  ASSERT_EQ(0, Set(r.mr(), "MUVEK[new].RESZCIMEK[new].CIM", "rész"));
  ASSERT_EQ(0, Set(r.mr(), "CIM", "cím"));
  const auto before = r.Bytes();
  // A result written as 1000 - 151 comes from the parser, since Set adds 1000 to parse errors; the
  // plain negative ones come from the setter. A null value asks for deletion.
  struct { const char* path; const char* value; int result; } cases[] = {
      {"ISBN[7]", "x", -148},
      {"ISBN", "x", -147},
      {"CIM[0]", "x", 1000 - 151},
      {"DOKTIPUS", "nincs ilyen", -143},
      {"FODOK", "bv5", -143},
      {"DISSZDATUM", "20230229", -143},
      {"IMPRESSZUM[5].HELY", "x", -148},
      {"IMPRESSZUM[0].NINCS", "x", 1000 - 120},
      {"MUVEK[0].RESZCIMEK[3].CIM", "x", -148},
      {"MUVEK[0].RESZCIMEK[0].ALCIM", "x", -147},
      {"MUVEK[0].RESZCIMEK[0].ALCIM[4]", nullptr, -148},
      {"MUVEK[0].RESZCIMEK[new].ALCIM", nullptr, -148},
      {"SZERZOK.NEV", "x", -146},
      {"IMPRESSZUM[0]", "x", -129},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, Set(r.mr(), c.path, c.value));
    EXPECT_EQ(before, r.Bytes());
  }
  // Several values where one is refused: checked before anything is written.
  EXPECT_EQ(-143, SetN(r.mr(), "MUVEK[0].SZERZOK", {"c1", "c2", "bv1"}));
  EXPECT_EQ(before, r.Bytes());
  // SetN passes just the ending null here, and a list without values is not taken as a deletion.
  EXPECT_EQ(-208, SetN(r.mr(), "ISBN", {}));
  EXPECT_EQ(before, r.Bytes());
  // A record that cannot grow: the setter fails with -146 and nothing changes.
  std::string big(60000, 'x');
  ASSERT_EQ(0, Set(r.mr(), "MEGJEGYZESEK[new]", big.c_str()));
  // The big note changed the record, so the refusals below need a new snapshot.
  const auto full = r.Bytes();
  EXPECT_EQ(-146, Set(r.mr(), "MUVEK[0].RESZCIMEK[0].CIM", std::string(5000, 'y').c_str()));
  EXPECT_EQ(full, r.Bytes());
  // The short first value would fit alone, so this also shows that it is not left behind when the
  // second fails. The temporary string lives until the whole call has ended, which keeps its
  // pointer valid.
  EXPECT_EQ(-146, SetN(r.mr(), "ALCIM", {"a", std::string(5000, 'y').c_str()}));
  EXPECT_EQ(full, r.Bytes());
  EXPECT_EQ(0, CriticalLabError);
  EXPECT_EQ(0u, FullRecCheck(r.mr()));
}

TEST_F(FieldString, LongTextsStoredWhole) {
  Rec r(DF_DOK);
  // 400 characters in the own set, two-byte codes among them.
  std::string own;
  std::wstring wide;
  for (int i = 0; i < 400; ++i) {
    wchar_t c = i % 3 == 0 ? L'ő' : i % 3 == 1 ? L'a' : L'Ű';
    wide += c;
  }
  own = UnicodeToVarkona(wide);
  // The last argument names the character set of the value: 1 for the own set, 0 for ISO-8859-2.
  ASSERT_EQ(0, Set(r.mr(), "CIM", own.c_str(), 1));
  std::vector<std::wstring> v;
  ASSERT_EQ(0, Get(r.mr(), "CIM", &v));
  EXPECT_EQ(W({(L"-1 -1 " + wide).c_str()}), v);
  // 300 characters of ISO-8859-2.
  std::string iso;
  std::wstring wide2;
  for (int i = 0; i < 300; ++i) {
    iso += i % 2 ? "é" : "x";
    wide2 += i % 2 ? L'é' : L'x';
  }
  ASSERT_EQ(0, Set(r.mr(), "ALCIM[new]", iso.c_str(), 0));
  ASSERT_EQ(0, Get(r.mr(), "ALCIM[0]", &v));
  EXPECT_EQ(W({(L"-1 -1 " + wide2).c_str()}), v);
  // The answer 1 means that the stored text equals all 300 characters; a shortened copy would
  // count as a change.
  ASSERT_EQ(1, Set(r.mr(), "ALCIM[0]", iso.c_str(), 0));
}

TEST_F(FieldString, PathLimits) {
  Rec r(DF_DOK);
  ASSERT_EQ(0, Set(r.mr(), "CIM", "c"));
  FIELD_PATH p;
  ASSERT_EQ(0, ParseFieldPath("a1.CIM", &p));
  // Both outputs start with an entry, so the checks in the loop show that a refused call clears
  // them.
  TStringArrayW v{L"régi"};
  TFields m{TRtFld()};
  // A path holds one to five components: 0 and 6 lie just outside, and 0xFFFF is the largest value
  // of the 16-bit depth.
  for (unsigned depth : {0u, 6u, 0xFFFFu}) {
    p.Depth = uint16_t(depth);
    EXPECT_EQ(-221, GetSubFieldString(r.mr(), &p, v, &m)) << depth;
    EXPECT_TRUE(v.empty());
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(-221, ModifySubField(r.mr(), &p, 0, "x", 0));
  }
  EXPECT_EQ(-221, GetSubFieldString(r.mr(), nullptr, v, nullptr));
  // The field numbers were not touched, so restoring the depth makes the path usable again.
  p.Depth = 1;
  EXPECT_EQ(0, GetSubFieldString(r.mr(), &p, v, nullptr));
  EXPECT_EQ(1u, v.size());
  // Field numbers that the record type lacks (a client may send any byte).
  p.FLDS[0] = 0;
  EXPECT_EQ(-149, GetSubFieldString(r.mr(), &p, v, nullptr));
  p.FLDS[0] = 255;
  EXPECT_EQ(-149, GetSubFieldString(r.mr(), &p, v, nullptr));
  // Reading an unknown field number reports it as absent, but writing to it is an error of its
  // own.
  EXPECT_EQ(-129, ModifySubField(r.mr(), &p, 0, "x", 0));
  EXPECT_EQ(0, CriticalLabError);
}

// Sub-records nested beyond the record check's limit are not followed.
TEST_F(FieldString, DeepNestingStops) {
  UseSmall();
  TMemRec cur;
  ASSERT_EQ(1, NewMemRec(&cur, DF_XNEST));
  // The innermost record alone has field 17, so a text must come from the very bottom.
  ASSERT_EQ(1, ModWord(&cur, 17, 9));
  for (int level = 0; level < 20; ++level) {
    TMemRec outer;
    ASSERT_EQ(1, NewMemRec(&outer, DF_XNEST));
    ASSERT_EQ(1, ModSubR(&outer, 16, 0, &cur));
    FreeMemRec(&cur);
    // outer is not freed here: cur takes over its storage, and the next pass or the call after the
    // loop releases it.
    cur = outer;
    std::wstring s;
    TRtFld m;
    int r = GetFieldString(&cur, 16, 0, s, m);
    // Level L holds L + 1 sub-records below the top: at most 16 are followed.
    if (level < 16) {
      // Level 15 holds 16 sub-records and still reaches the 9; level 16 holds 17 and gets -150.
      EXPECT_EQ(0, r) << level;
      EXPECT_EQ(L"9", s);
    } else {
      EXPECT_EQ(-150, r) << level;
    }
  }
  FreeMemRec(&cur);
  EXPECT_EQ(0, CriticalLabError);
}

}  // namespace
