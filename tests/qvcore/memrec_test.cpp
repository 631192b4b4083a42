// The typed record model: value types, typed fields, MemRec fill, store and text.
#include <cstdlib>
#include <map>
#include <random>

#include "memrec_fixture.h"
#include "run_oracle.h"

// Tests the typed record model, in which a MemRec holds one typed object per field of a packed
// TMemRec. Data goes in through raw writes such as ModLong, ModCstr and ModSubR, is read by the
// MemRec constructor or Fill, and leaves as text through tostring or as a new packed record
// through Store. Fixed cases pin exact texts and exceptions, and a random round trip compares raw
// bytes. Coded and attribute values look up their lists in DbaseInfo, so the tests run on the
// MrTest fixture. The function declared here is defined at the end, outside the unnamed namespace.
void create_and_delete(uint16_t ft);

namespace {

using namespace mrtest;

// ---- Value types ----------------------------------------------------------------------------------

class ValueTypes : public MrTest {};

TEST_F(ValueTypes, Coded) {
  // A low byte of 0 names no list: the object stays unbound with field type 0, the value 5 is not
  // checked, and assigning a plain number throws.
  CCoded unbound(0x2100, 5);
  EXPECT_EQ(0, unbound.FieldType);
  EXPECT_THROW(unbound = uint8_t(0), bad_coded_value);
  EXPECT_THROW(CCoded(0x2102, 0), bad_coded_value);  // a list without names
  EXPECT_THROW(CCoded(0x2100 + 4, 0), bad_coded_field);
  EXPECT_THROW(CCoded(0x2200 + 1, 0), bad_coded_field);  // binds 0x2301: no coded type
  CCoded c(0x2101, 2);
  // MaxNum is the number of names, so 0 to 2 are valid here. A refused assignment of 3 leaves the
  // value at 2.
  EXPECT_EQ(3, c.MaxNum);
  EXPECT_EQ(L"három", c.tostring());
  EXPECT_THROW(CCoded(0x2101, 3), bad_coded_value);
  EXPECT_THROW(c = uint8_t(3), bad_coded_value);
  EXPECT_EQ(2, c.Value);
  c = uint8_t(0);
  EXPECT_EQ(L"egy", c.tostring());
  EXPECT_EQ(L"", unbound.tostring());
  CCoded other(0x2101, 1);
  EXPECT_FALSE(c == other);
  // Assigning to an unbound value copies and binds it.
  CCoded target(0, 0);
  target = other;
  EXPECT_EQ(0x2101, target.FieldType);
  EXPECT_TRUE(target == other);
  PDbaseInfo d = DbaseInfo;
  // Without a description no list can be found, so even a valid code is refused. The pointer is
  // put back by hand because the lines below need it.
  DbaseInfo = nullptr;
  EXPECT_THROW(CCoded(0x2101, 0), bad_coded_field);
  DbaseInfo = d;
  CCoded fill(0, 0);
  EXPECT_THROW(fill.fill(0x2201), bad_coded_field);
}

TEST_F(ValueTypes, Attr) {
  CAttr a(0x2201, 7);
  // Values are bit sets, so MaxNum is 2 to the number of names: three names give 8, and 7 sets all
  // three.
  EXPECT_EQ(8u, a.MaxNum);
  EXPECT_EQ(L"olvas+ír+töröl", a.tostring());
  EXPECT_THROW(CAttr(0x2201, 8), bad_attr_value);
  EXPECT_THROW(a = uint16_t(8), bad_attr_value);
  EXPECT_EQ(7, a.Value);
  // 0x0105 has bits 0, 2 and 8 set, which are the names a, c and i.
  CAttr b(0x2202, 0x0105);
  EXPECT_EQ(L"a+c+i", b.tostring());
  CAttr all(0x2203, 0xFFFF);  // 16 names: every value
  // With 16 names the limit is 65536, one more than a 16-bit value can hold, so MaxNum has to be
  // wider than Value.
  EXPECT_EQ(65536u, all.MaxNum);
  // Another list: bad_attr_field (the coded twin throws its value exception).
  EXPECT_THROW(a = b, bad_attr_field);
  CCoded c1(0x2101, 0);
  CCoded c2(0, 0);
  // fill binds the list without checking a value, which is how an object on the empty list can
  // exist at all; the constructor would throw.
  c2.fill(0x2102);
  EXPECT_THROW(c1 = c2, bad_coded_value);
  EXPECT_EQ(0x2101, c1.FieldType);
  CAttr unbound(0x2200, 3);
  EXPECT_EQ(L"", unbound.tostring());
  EXPECT_THROW(unbound = uint16_t(0), bad_attr_value);
  // An unbound value takes over the list of the source along with its value.
  unbound = b;
  EXPECT_TRUE(unbound == b);
  EXPECT_THROW(CAttr(0x2209, 0), bad_attr_field);
}

TEST_F(ValueTypes, DatesAndBuffers) {
  // CheckDate accepts no day below 364513, and 0 is refused as well. Records treat a stored 0 as
  // "no date" instead, as DateValues shows.
  EXPECT_THROW(CDateVal(0).CheckDate(), bad_date_value);
  EXPECT_THROW(CDateVal(364512).CheckDate(), bad_date_value);
  EXPECT_NO_THROW(CDateVal(364513).CheckDate());
  EXPECT_THROW(CDateVal(-5).CheckDate(), bad_date_value);

  const char bytes[] = "abcd";
  CBinaryFld x(bytes, 3), y(bytes, 3), z(bytes, 4), e1, e2;
  EXPECT_TRUE(x == y);
  EXPECT_FALSE(x == z);
  EXPECT_TRUE(e1 == e2);
  CBinaryFld five("12345", 5);
  EXPECT_EQ(5u, five.size());
  // A zero byte follows the data at index size(), which is what allows the contents to be read as
  // a C string below.
  EXPECT_EQ(0, five.data()[5]);
  CBinaryFld sizedOnly(nullptr, 7);
  EXPECT_EQ(7u, sizedOnly.size());
  EXPECT_FALSE(sizedOnly == five);
  {
    CBinaryFld copy(five);
    EXPECT_TRUE(copy == five);
    // Assigning to the copy and then destroying it must leave five untouched; shared storage would
    // show up in the text comparison after the block.
    copy = x;
    EXPECT_EQ(3u, copy.size());
  }
  EXPECT_EQ(std::string("12345"), reinterpret_cast<const char*>(five.data()));
  // Self-assignment would lose the bytes if the old buffer were freed before the copy.
  five = five;
  EXPECT_EQ(5u, five.size());
}

TEST_F(ValueTypes, CastExceptionText) {
  try {
    TLongField::checked_cast(nullptr);
    FAIL();
  } catch (const null_field_cast& e) {
    EXPECT_EQ(0, std::string(e.what()).find("null_field_cast: "));
  }
  // Both types are 4 bytes wide, so this shows that the cast goes by type and not by size.
  TDwordField dw(DWORD_FLD);
  try {
    TLongField::checked_cast(&dw);
    FAIL();
  } catch (const bad_field_cast& e) {
    // The text after the prefix is the readable class name, as c++filt gives it.
    std::string mangled = typeid(TLongField).name();
    // The external c++filt gives the expected name, so the test does not repeat the library's own
    // demangling. The -t option makes it accept a bare type name.
    std::string filt = RunOracle("c++filt -t '" + mangled + "'");
    while (!filt.empty() && filt.back() == '\n') filt.pop_back();
    if (filt.empty()) GTEST_SKIP() << "c++filt is not there";
    EXPECT_EQ("bad_field_cast: " + filt, e.what());
  }
}

// ---- Typed fields -----------------------------------------------------------------------------------

class TypedRecordFields : public MrTest {};

TEST_F(TypedRecordFields, CastsCopyCompareClear) {
  TCodedField c7(0x2101), c1(0x2101), c0(0x2102);
  EXPECT_EQ(&c7, TCodedField::checked_cast(&c7));
  EXPECT_FALSE(c7.compare(&c0));  // other list, no exception
  TLongField l(LONG_FLD);
  TDwordField dw(DWORD_FLD);
  // copy casts its source to its own type first, so a wrong type and a null pointer fail with the
  // exceptions of checked_cast.
  EXPECT_THROW(dw.copy(&l), bad_field_cast);
  EXPECT_THROW(dw.copy(nullptr), null_field_cast);
  EXPECT_THROW(create_and_delete(0x0808), bad_field_type);
  EXPECT_THROW(create_and_delete(0), bad_field_type);
  // 0x0A00 is a class that FldTypeClass knows, yet no typed field can be created for it.
  EXPECT_THROW(create_and_delete(0x0A00), bad_field_type);
  EXPECT_THROW(create_and_delete(0xC200), bad_field_type);
  TRepLongField r(REP_LONG_FLD);
  r.values() = {1, -2, 3};
  // An index of -1 joins all values with " ; ", another index picks one value counted from 0, and
  // an index past the end gives empty text.
  EXPECT_EQ(L"1 ; -2 ; 3", r.tostring(-1));
  EXPECT_EQ(L"", r.tostring(5));
  EXPECT_EQ(L"-2", r.tostring(1));
  // Clearing counts as a change just when there was a value to lose: the empty field stays clean,
  // the filled one becomes dirty.
  TRepLongField empty(REP_LONG_FLD);
  empty.clear();
  EXPECT_FALSE(empty.dirty());
  r.clear();
  EXPECT_TRUE(r.dirty());
  l.set(5);
  // The mark left by set is removed first, so the dirty state checked below comes from clear
  // itself.
  l.clean();
  l.clear();
  EXPECT_TRUE(l.dirty());
  EXPECT_EQ(0u, l.size());
  TLongField l2(LONG_FLD);
  l2.set(9);
  l2.clean();
  l2.clear();
  l2.clear();
  EXPECT_TRUE(l2.dirty());  // keeps an existing dirty mark
}


class TypedRecord : public MrTest {
 protected:
  // A main record with a reference text "a1".
  static void SetSub(PMemRec mr, unsigned fld, const std::vector<std::string>& names) {
    // Sub-records are written at index 0, 1, 2 and so on, so each call extends the field by one. A
    // failed ASSERT leaves just this helper, and the calling test goes on.
    for (size_t i = 0; i < names.size(); ++i) {
      TMemRec sub;
      ASSERT_EQ(1, NewMemRec(&sub, DF_SUB1));
      if (!names[i].empty()) {
        ASSERT_EQ(1, ModCstr(&sub, 16, Own(names[i]).c_str()));
      } else {  // a field that has no text of its own... shown
        ASSERT_EQ(1, ModWord(&sub, 17, 0));
      }
      ASSERT_EQ(1, ModSubR(mr, fld, unsigned(i), &sub));
      // ModSubR has taken the contents into mr by now, so the local record can be freed at once.
      FreeMemRec(&sub);
    }
  }
};

TEST_F(TypedRecord, GoldenText) {
  Rec r(DF_MAIN, 1);
  ASSERT_EQ(1, ModByte(r.mr(), F_BYTE, char(5)));
  ASSERT_EQ(1, ModByte(r.mr(), F_CHAR, char(-3)));
  ASSERT_EQ(1, ModLong(r.mr(), F_LONG, -2));
  // The same -2 written as a DWORD reads back unsigned: 4294967296 - 2 = 4294967294.
  ASSERT_EQ(1, ModLong(r.mr(), F_DWORD, -2));
  // FLOAT fields hold a count of thousandths, so 1234 prints as 1.234000.
  ASSERT_EQ(1, ModLong(r.mr(), F_FLOAT, 1234));
  // Day 0 is a present value without a date: the line appears with nothing after the colon.
  ASSERT_EQ(1, ModLong(r.mr(), F_DATE, 0));
  int32_t longs[] = {1, -2, 3};
  ASSERT_EQ(1, _ModFixAllR(r.mr(), F_RLONG, 3, 4, longs));
  ASSERT_EQ(1, ModCstr(r.mr(), F_PASS, Own("titok").c_str()));
  ASSERT_EQ(1, ModCstr(r.mr(), 3, Own("megjegyzés").c_str()));
  SetSub(r.mr(), F_RSUB, {"első", "második"});
  MemRec m(r.mr());
  // Fields appear in order of field number and not of writing: MEGJ is field 3 and comes first
  // though it was written late. Sub-records are numbered from 1, and the text of JELSZO is masked.
  EXPECT_EQ(L"a1\n"
            L"  MEGJ: megjegyzés\n"
            L"  KAR: -3\n"
            L"  BAJT: 5\n"
            L"  HOSSZU: -2\n"
            L"  DSZO: 4294967294\n"
            L"  LEBEGO: 1.234000\n"
            L"  DATUM: \n"
            L"  RHOSSZU: 1 ; -2 ; 3\n"
            L"  AL: \n"
            L"    1.NEV: első\n"
            L"    2.NEV: második\n"
            L"  JELSZO: <****>\n",
            m.tostring(0));
  // Deeper indentation moves the field lines, not the reference line.
  std::wstring t4 = m.tostring(4);
  EXPECT_EQ(0u, t4.find(L"a1\n      MEGJ: megjegyzés\n"));
  // clear: "*" and "<deleted>"; clean drops the marks.
  m.field(F_BYTE)->clear();
  m.field(F_CSTR)->clear();  // had no value: not shown
  std::wstring t = m.tostring(0);
  EXPECT_NE(std::wstring::npos, t.find(L"  BAJT*: <deleted>\n"));
  EXPECT_EQ(std::wstring::npos, t.find(L"SZOVEG"));
  // A cleared field is shown for as long as its change mark lasts; without value and mark its line
  // disappears.
  m.clean(0);
  EXPECT_EQ(std::wstring::npos, m.tostring(0).find(L"BAJT"));
}

TEST_F(TypedRecord, SubRecordLabelsAndNesting) {
  Rec r(DF_MAIN, 2);
  std::vector<std::string> names;
  // Eleven sub-records take the labels from one digit to two; all the labels must start in the
  // same column.
  for (int i = 1; i <= 11; ++i) names.push_back("n" + std::to_string(i));
  SetSub(r.mr(), F_RSUB, names);
  MemRec m(r.mr());
  std::wstring t = m.tostring(0);
  EXPECT_NE(std::wstring::npos, t.find(L"\n    9.NEV: n9\n    10.NEV: n10\n    11.NEV: n11\n"));
  // Three levels deep.
  Rec deep(DF_MAIN, 3);
  // Records are built from the innermost outwards, because ModSubR takes the contents an inner
  // record has at that moment. Text put into s3 after it was stored in s2 would not reach deep.
  TMemRec s3, s2, s1;
  ASSERT_EQ(1, NewMemRec(&s3, DF_SUB3));
  ASSERT_EQ(1, ModCstr(&s3, 16, Own("mely").c_str()));
  ASSERT_EQ(1, NewMemRec(&s2, DF_SUB2));
  ASSERT_EQ(1, ModSubR(&s2, 17, 0, &s3));
  ASSERT_EQ(1, NewMemRec(&s1, DF_SUB1));
  ASSERT_EQ(1, ModCstr(&s1, 16, Own("kint").c_str()));
  ASSERT_EQ(1, ModSubR(&s1, 18, 0, &s2));
  ASSERT_EQ(1, ModSubR(deep.mr(), F_RSUB, 0, &s1));
  FreeMemRec(&s1);
  FreeMemRec(&s2);
  FreeMemRec(&s3);
  MemRec d(deep.mr());
  EXPECT_EQ(L"a3\n"
            L"  AL: \n"
            L"    1.NEV: kint\n"
            L"      BELSO: \n"
            L"        1.MELYEBB: \n"
            L"            1.SZINT: mely\n",
            d.tostring(0));
  // A sub-record with nothing to show: its label stands alone where a field line would.
  MemRec made{TDB_df(DF_MAIN)};
  // This object is made from a data file alone, so its text has no reference line. Changes made
  // through the typed fields carry the "*" mark, whereas values read from a record do not.
  auto* al = TSubField::checked_cast(made.field(F_RSUB));
  al->append();
  TCstrField::checked_cast(al->append().field(16))->set(Own("x"));
  EXPECT_EQ(L"  AL*: \n"
            L"    1.\n"
            L"    2.NEV*: x\n",
            made.tostring(0));
}

// A record filled again from another record takes that record's reference; sub-records keep null
// references.
TEST_F(TypedRecord, RefillTakesNewReference) {
  Rec a(DF_MAIN, 5), b(DF_MAIN, 6);
  ASSERT_EQ(1, ModCstr(a.mr(), F_CSTR, Own("aaa").c_str()));
  ASSERT_EQ(1, ModCstr(b.mr(), F_CSTR, Own("bbb").c_str()));
  SetSub(b.mr(), F_RSUB, {"al"});
  MemRec m(a.mr());
  m.Fill(b.mr());
  EXPECT_EQ(L"a6\n  SZOVEG: bbb\n  AL: \n    1.NEV: al\n", m.tostring(0));
  // d refers into cd, so the returned object is kept in a variable for as long as d is used.
  CDref cd = m.RecDref();
  const TDref& d = cd;
  EXPECT_EQ(6u, d.RecId.RecNo);
  auto* sub = TSubField::checked_cast(m.field(F_RSUB));
  ASSERT_EQ(1u, sub->values().size());
  EXPECT_TRUE(sub->values()[0].RecDref().IsNullDref());
  // Stored under the new reference.
  CAutoMr out;
  EXPECT_TRUE(m.Store(&out.Mr));
  EXPECT_EQ(6u, out.Mr.DbRec->Dref.RecId.RecNo);
  // Another record type: refused, the object unchanged.
  Rec o(DF_OTHER, 1);
  ASSERT_EQ(1, ModCstr(o.mr(), 16, Own("x").c_str()));
  // The copy is taken before the refused Fill. Equality ignores references, so the texts, which
  // begin with the reference, are compared as well.
  MemRec before(m);
  EXPECT_THROW(m.Fill(o.mr()), bad_memrec_rectype);
  EXPECT_TRUE(before == m);
  EXPECT_EQ(before.tostring(0), m.tostring(0));
}

TEST_F(TypedRecord, EdgeObjects) {
  // Data file 99 is not in the description: the object gets record type 0xFF and no fields,
  // without an exception.
  MemRec unknown{TDB_df(99)};
  EXPECT_EQ(0xFF, unknown.GetRecType());
  EXPECT_EQ(0u, unknown.fldno());
  EXPECT_EQ(L"", unknown.tostring(0));
  TMemRec none;
  MemRec fromNone(&none);
  EXPECT_EQ(0xFF, fromNone.GetRecType());
  EXPECT_TRUE(fromNone.RecDref().IsNull());
  EXPECT_EQ(L"", fromNone.tostring(0));
  CAutoMr out;
  EXPECT_FALSE(fromNone.Store(&out.Mr));  // no data file: no record, and no misuse report
  EXPECT_EQ(0, CriticalLabError);
  // All fields without values: false and an empty record.
  MemRec blank{TDB_df(DF_MAIN)};
  EXPECT_FALSE(blank.Store(&out.Mr));
  // Store returns false as nothing was written, but a record with an empty body is still made.
  ASSERT_NE(nullptr, out.Mr.DbRec);
  EXPECT_EQ(EMPTY_BODY_SIZE, out.Mr.DbRec->CurrSize);
  // Equality ignores references; record types must match.
  Rec a(DF_MAIN, 1), b(DF_MAIN, 2);
  ASSERT_EQ(1, ModCstr(a.mr(), F_CSTR, Own("x").c_str()));
  ASSERT_EQ(1, ModCstr(b.mr(), F_CSTR, Own("x").c_str()));
  EXPECT_TRUE(MemRec(a.mr()) == MemRec(b.mr()));
  EXPECT_FALSE(MemRec(a.mr()) == MemRec(TDB_df(DF_OTHER)));
  // Deep copies.
  SetSub(a.mr(), F_RSUB, {"eredeti"});
  MemRec src(a.mr());
  MemRec cp(src);
  auto* sub = TSubField::checked_cast(cp.field(F_RSUB));
  TCstrField::checked_cast(sub->values()[0].field(16))->set(Own("más"));
  EXPECT_FALSE(cp == src);
  EXPECT_NE(std::wstring::npos, src.tostring(0).find(L"1.NEV: eredeti"));
  EXPECT_THROW(MemRec(TDB_df(DF_MAIN)).create_field(0x0A00), bad_field_type);
}

TEST_F(TypedRecord, DateValues) {
  Rec r(DF_MAIN, 1);
  ASSERT_EQ(1, ModLong(r.mr(), F_DATE, 364513));
  MemRec m(r.mr());
  // 364513 is the first accepted day and prints as year 0999, month 01, day 01.
  EXPECT_NE(std::wstring::npos, m.tostring(0).find(L"DATUM: 09990101\n"));
  // Day 0: no date; Fill then Store keeps it.
  ASSERT_EQ(1, ModLong(r.mr(), F_DATE, 0));
  MemRec z(r.mr());
  CAutoMr out;
  ASSERT_TRUE(z.Store(&out.Mr));
  EXPECT_EQ(0, GetLong(&out.Mr, F_DATE));
  // The index shows that the field is really present with the value 0, which the value alone would
  // not prove.
  EXPECT_NE(-1, __GetIndex(&out.Mr, F_DATE));
  // On the way in from a record 0 is the one value below 364513 that passes; these three are
  // refused by the constructor.
  for (int32_t bad : {1, 364512, -1}) {
    ASSERT_EQ(1, ModLong(r.mr(), F_DATE, bad));
    EXPECT_THROW(MemRec x(r.mr()), bad_date_value) << bad;
  }
  // One array serves two writes: with a count of 2 the values are acceptable, with a count of 3
  // the invalid 364512 comes in.
  int32_t days[] = {364513, 0, 364512};
  ASSERT_EQ(1, _ModFixAllR(r.mr(), F_RDATE, 2, 4, days));
  // The loop above left -1 in this field, which would make the constructor throw before the
  // repeated dates are judged.
  ASSERT_EQ(1, ModLong(r.mr(), F_DATE, 0));
  MemRec rd(r.mr());
  // The second value is no date, so nothing follows the separator.
  EXPECT_EQ(L"09990101 ; ", rd.field(F_RDATE)->tostring(-1));
  ASSERT_EQ(1, _ModFixAllR(r.mr(), F_RDATE, 3, 4, days));
  EXPECT_THROW(MemRec x(r.mr()), bad_date_value);
}

TEST_F(TypedRecord, StoreFailureThrows) {
  Rec r(DF_MAIN, 1);
  MemRec m(r.mr());
  auto* rs = TRepCstrField::checked_cast(m.field(F_RCSTR));
  // The typed field takes the 40 * 2000 = 80000 bytes without complaint; the size limit of a
  // packed record is met first in Store, which throws instead of writing a part.
  for (int i = 0; i < 40; ++i) rs->values().push_back(std::string(2000, 'x'));
  CAutoMr out;
  EXPECT_THROW(m.Store(&out.Mr), bad_store);
}

TEST_F(TypedRecord, NestingLimit) {
  // Record type AL2 nests through AL3 only; build a chain of sub-records by hand: AL1 -> AL2 ->
  // AL3 is three levels. Deeper chains come from a self-nesting type.
  DbBuilder b;
  b.DataSet(1, "t");
  b.DataFile(48, "a", "A", 20, 1);
  b.DataFile(50, "c", "C", 21);
  b.RecType(20, "R").Field(16, "S", TFieldType(REP_SUB_FLD | 50));
  // Field 16 of this type refers to data file 50, whose records have this same type, so chains of
  // whatever depth can be built.
  b.RecType(21, "N").Field(16, "S", TFieldType(REP_SUB_FLD | 50)).Field(17, "V", WORD_FLD);
  std::unique_ptr<TDbaseInfo> d = b.Build();
  DbaseInfo = d.get();
  // The two runs stand on either side of the limit: 16 levels below the top record are accepted,
  // 17 are not.
  for (int levels : {16, 17}) {
    TMemRec cur;
    ASSERT_EQ(1, NewMemRec(&cur, 50));
    ASSERT_EQ(1, ModWord(&cur, 17, 1));
    // Each pass wraps the chain in one more record, so cur starts as level 1 and ends with the
    // wanted number of levels.
    for (int i = 1; i < levels; ++i) {
      TMemRec outer;
      ASSERT_EQ(1, NewMemRec(&outer, 50));
      ASSERT_EQ(1, ModSubR(&outer, 16, 0, &cur));
      FreeMemRec(&cur);
      // cur takes over the record held by outer, which is why it is freed through cur alone.
      cur = outer;
    }
    CAutoMr top;
    ASSERT_EQ(1, NewMemRec(&top.Mr, 48));
    ASSERT_EQ(1, ModSubR(&top.Mr, 16, 0, &cur));
    FreeMemRec(&cur);
    if (levels <= 16) {
      EXPECT_NO_THROW(MemRec m(&top.Mr)) << levels;
    } else {
      // The packed record itself can be built this deep; it is reading it into typed objects that
      // throws.
      EXPECT_THROW(MemRec m(&top.Mr), bad_nesting) << levels;
    }
  }
}

// ---- Model-based round trip -------------------------------------------------------------------------

// A decoded record: per field, the raw bytes of each value (a scalar has one); sub-records decoded.
struct Decoded {
  // A field without a value has no key here, so comparing two results also compares which fields
  // are present.
  std::map<unsigned, std::vector<std::string>> raw;
  std::map<unsigned, std::vector<Decoded>> subs;
  bool operator==(const Decoded& o) const { return raw == o.raw && subs == o.subs; }
};

// Reads a packed record with the low-level accessors and without MemRec, so that a fault in the
// typed model cannot hide itself in the comparison.
Decoded Decode(PMemRec mr) {
  Decoded d;
  PRecTypeDesc desc = mr->RDesc;
  // Fields 3 and 7 belong to the system type and lie outside the range described by desc, so they
  // are listed by hand.
  std::vector<unsigned> flds = {3, 7};
  for (unsigned i = 0; i < desc->FldNum; ++i) flds.push_back(desc->FldOff + i);
  for (unsigned f : flds) {
    if (__GetIndex(mr, f) < 0) continue;
    TFieldType t = FLD_TYPE(mr, f);
    if (IsRepSubType(t)) {
      for (unsigned i = 0, n = GetRepNum(mr, f); i < n; ++i) {
        TMemRec s;
        // s is filled by GetSubR, decoded recursively and then freed on each pass.
        EXPECT_EQ(1, GetSubR(mr, f, i, &s));
        d.subs[f].push_back(Decode(&s));
        FreeMemRec(&s);
      }
    } else if (IsRepeatedType(t)) {
      for (unsigned i = 0, n = GetRepNum(mr, f); i < n; ++i)
        d.raw[f].push_back(std::string(static_cast<const char*>(GetFldAddrR(mr, f, i)),
                                       GetFldSizeR(mr, f, i)));
    } else {
      d.raw[f].push_back(
          std::string(static_cast<const char*>(GetFldAddr(mr, f)), GetFldSize(mr, f)));
    }
  }
  return d;
}

class Gen {
 public:
  // The seed fixes the whole sequence, so a failing iteration can be repeated. An added or removed
  // draw changes the records that come after it.
  explicit Gen(uint32_t seed) : rng_(seed) {}
  uint32_t U() { return rng_(); }
  std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
  // The two limits of the range come up in one draw out of four each, far more often than chance
  // would bring them.
  int32_t I32() {
    switch (U() % 4) {
      case 0: return INT32_MAX;
      case 1: return INT32_MIN;
      default: return int32_t(U());
    }
  }
  // A quarter of the days are 0 and the others start at 364513, because a value in between would
  // make Fill throw.
  int32_t Day() { return U() % 4 == 0 ? 0 : int32_t(364513 + U() % 3000000); }
  std::string Text() {
    std::string s;
    // Texts are 1 to 12 bytes long, never empty, with codes from 0x54 to 0x7B.
    for (size_t n = 1 + U() % 12; n; --n) s += char(0x54 + U() % 40);
    return s;
  }
  // Writes a random value of field f (type t) into mr.
  void Field(PMemRec mr, unsigned f, TFieldType t, int depth) {
    unsigned reps = 1 + U() % 4;
    switch (t) {
      case CHAR_FLD: case BYTE_FLD: { uint8_t v = uint8_t(U()); _ModFixAll(mr, f, 1, &v); break; }
      case INT_FLD: case WORD_FLD: { uint16_t v = uint16_t(U()); _ModFixAll(mr, f, 2, &v); break; }
      case LONG_FLD: case DWORD_FLD: case FLOAT_FLD: { int32_t v = I32(); _ModFixAll(mr, f, 4, &v); break; }
      case DATE_FLD: { int32_t v = Day(); _ModFixAll(mr, f, 4, &v); break; }
      case DREF_FLD: { TDref d = RandDref(); _ModFixAll(mr, f, 6, &d); break; }
      case CSTR_FLD: ModCstr(mr, f, Text().c_str()); break;
      // The first byte may have whatever value, even zero, since a buffer carries its length
      // separately.
      case VBUFF_FLD: { std::string b = Text(); b[0] = char(U()); ModVarBuff(mr, f, unsigned(b.size()), b.data()); break; }
      case REP_CHAR_FLD: case REP_BYTE_FLD: case REP_INT_FLD: case REP_WORD_FLD:
      case REP_LONG_FLD: case REP_DWORD_FLD: case REP_FLOAT_FLD: case REP_DATE_FLD:
      case REP_DREF_FLD: {
        // For these types the low byte of the code is the element size, for example 6 for
        // references.
        unsigned size = t & 0xFF;
        std::string all;
        for (unsigned i = 0; i < reps; ++i) {
          if (t == REP_DATE_FLD) { int32_t v = Day(); all += Bytes(&v, 4); }
          else if (t == REP_DREF_FLD) { TDref d = RandDref(); all += Bytes(&d, 6); }
          else if (size == 4) { int32_t v = I32(); all += Bytes(&v, 4); }
          else for (unsigned k = 0; k < size; ++k) all += char(U());
        }
        _ModFixAllR(mr, f, reps, size, all.data());
        break;
      }
      case REP_CSTR_FLD:
        for (unsigned i = 0; i < reps; ++i) ModCstrR(mr, f, i, Text().c_str());
        break;
      default:
        if (IsCodedType(t)) {
          // List 1 has three names, so values are 0 to 2. List 2 has none, so F_CODED0 stays
          // without a value.
          if ((t & 0xFF) == 1) { uint8_t v = uint8_t(U() % 3); _ModFixAll(mr, f, 1, &v); }
        } else if (IsAttrType(t)) {
          // The number of names of the list limits the value: with 9 names it stays below 2 to the
          // 9th, 512.
          unsigned n = (t & 0xFF) == 1 ? 3 : (t & 0xFF) == 2 ? 9 : 16;
          uint16_t v = uint16_t(U() % (1u << n));
          _ModFixAll(mr, f, 2, &v);
        } else if (IsRepSubType(t) && depth < 3) {
          for (unsigned i = 0; i < reps % 3 + 1; ++i) {
            TMemRec s;
            NewMemRec(&s, TDB_df(t & 0xFF));
            Fill(&s, depth + 1);
            // Empty sub-records are skipped, and the current count is used as the index, so no gap
            // appears in the numbering. If none was filled, the field stays absent.
            if (s.DbRec->CurrSize > EMPTY_BODY_SIZE) ModSubR(mr, f, GetRepNum(mr, f), &s);
            FreeMemRec(&s);
          }
        }
    }
  }
  void Fill(PMemRec mr, int depth) {
    PRecTypeDesc desc = mr->RDesc;
    // The two system fields are set in about one record of three, the type's own fields in about
    // two of three, so present and absent fields mix.
    for (unsigned f : {3u, 7u})
      if (U() % 3 == 0) Field(mr, f, Dbase_RtFldType(_memrec_rt(mr), f), depth);
    for (unsigned i = 0; i < desc->FldNum; ++i)
      if (U() % 3) Field(mr, desc->FldOff + i, desc->FTypes[i], depth);
  }
  TDref RandDref() {
    TDref d;
    d.RecId.RecNo = U() & 0xFFFFFF;
    d.RecId.Dfile = uint8_t(1 + U() % 250);
    d.UniqNum = uint16_t(U());
    return d;
  }

 private:
  std::mt19937 rng_;
};

TEST_F(TypedRecord, RandomFillStoreRoundTrip) {
  Gen g(4242);
  Rec other(DF_OTHER, 9);
  ASSERT_EQ(1, ModCstr(other.mr(), 16, Own("x").c_str()));
  for (int iter = 0; iter < 300; ++iter) {
    Rec r(DF_MAIN, 1 + iter);
    g.Fill(r.mr(), 0);
    // The generated record has to pass the full check first; otherwise a later mismatch could be
    // the generator's doing.
    ASSERT_EQ(0u, FullRecCheck(r.mr())) << checkX;
    Decoded want = Decode(r.mr());
    MemRec m(r.mr());
    CAutoMr out;
    bool wrote = m.Store(&out.Mr);
    // Store reports whether it wrote a field, which must agree with what was found in the source.
    EXPECT_EQ(!want.raw.empty() || !want.subs.empty(), wrote);
    ASSERT_EQ(0u, FullRecCheck(&out.Mr)) << checkX;
    EXPECT_TRUE(DREFEQ(&out.Mr.DbRec->Dref, &r.mr()->DbRec->Dref));
    EXPECT_TRUE(want == Decode(&out.Mr)) << iter;
    // Filled again from its own stored form: the same object.
    MemRec again(&out.Mr);
    EXPECT_TRUE(again == m);
    std::wstring text = m.tostring(0);
    EXPECT_THROW(m.Fill(other.mr()), bad_memrec_rectype);
    // A refused Fill must leave the object whole, so the check covers the complete text, reference
    // line and sub-records included.
    EXPECT_EQ(text, m.tostring(0));
  }
}

// ---- FLOAT fields -----------------------------------------------------------------------------------

class FloatFields : public MrTest {};

TEST_F(FloatFields, StoredCountOfThousandths) {
  Rec r(DF_MAIN, 1);
  // The limits of the count show how the value is scaled: 2147483647 thousandths are 2147483.647.
  int32_t reps[] = {-1, INT32_MAX, INT32_MIN};
  ASSERT_EQ(1, ModLong(r.mr(), F_FLOAT, 1234));
  ASSERT_EQ(1, _ModFixAllR(r.mr(), F_RFLOAT, 3, 4, reps));
  MemRec m(r.mr());
  EXPECT_EQ(L"1.234000", m.field(F_FLOAT)->tostring(-1));
  EXPECT_EQ(L"-0.001000 ; 2147483.647000 ; -2147483.648000", m.field(F_RFLOAT)->tostring(-1));
  EXPECT_EQ(1234, TFloatField::checked_cast(m.field(F_FLOAT))->value().Count);
  CAutoMr out;
  ASSERT_TRUE(m.Store(&out.Mr));
  // The count comes back exactly as it was stored, with no rounding on the way through the typed
  // field.
  EXPECT_EQ(1234, GetLong(&out.Mr, F_FLOAT));
  EXPECT_DOUBLE_EQ(1.234, GetFloat(&out.Mr, F_FLOAT));
  EXPECT_EQ(INT32_MIN, GetLongR(&out.Mr, F_RFLOAT, 2));
}

TEST_F(FloatFields, TypedValuesOutsideRangeThrow) {
  CFloatVal v;
  EXPECT_EQ(-1, v.set(-0.001).Count);
  EXPECT_EQ(2147483647, v.set(2147483.647).Count);
  EXPECT_EQ(INT32_MIN, v.set(-2147483.648).Count);
  // This would need a count of 2147483648, one above the largest 32-bit value; the next line is
  // one below the smallest.
  EXPECT_THROW(v.set(2147483.648), bad_float_value);
  EXPECT_THROW(v.set(-2147483.649), bad_float_value);
  EXPECT_THROW(v.set(1e300), bad_float_value);
  // 0.0 / 0.0 is a NaN, which compares false with both limits, so a test for "too small or too
  // large" alone would let it through.
  EXPECT_THROW(v.set(0.0 / 0.0), bad_float_value);
  EXPECT_EQ(INT32_MIN, v.Count);  // unchanged by the refused ones
}

}  // namespace

// Data file 0xFF is not in the description, so the field is created from the type code alone. The
// caller owns the returned object; when create_field throws there is nothing to delete.
void create_and_delete(uint16_t ft) {
  MemRec m{TDB_df(0xFF)};
  delete m.create_field(ft);
}
