/*
 * Checks CDref, which holds a TDref together with a flag for "no reference at all". An empty
 * object (IsNull) differs from one that holds a null reference (IsNullDref), and much of what is
 * tested follows from that: which assignments set or clear the flag, which accessors throw on an
 * empty object, and how equality treats it. Ordering and text conversion are covered with filled
 * objects built by Make.
 */
#include "qvcdref.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace {

TDref Make(unsigned df, unsigned recno, unsigned uniq) {
  TDref d;
  d.RecId.Dfile = df;
  d.RecId.RecNo = recno;
  d.UniqNum = uint16_t(uniq);
  return d;
}

}  // namespace

TEST(CDref, Construction) {
  // A default object is not empty: it holds the null reference of data file 255, with all 24 bits
  // of the record number set.
  CDref def;
  EXPECT_FALSE(def.IsNull());
  EXPECT_TRUE(def.IsNullDref());
  EXPECT_EQ(def.GetDfile(), 255u);
  EXPECT_EQ(def.recno(), 0xFFFFFFu);
  EXPECT_EQ(def.uniqnum(), 0u);

  CDref ofDf(short(50));
  EXPECT_EQ(ofDf.GetDfile(), 50u);
  EXPECT_TRUE(ofDf.IsNullDref());
  EXPECT_EQ(CDref(0).GetDfile(), 0u);

  TDref t = Make(50, 1234, 7);
  CDref c(t);
  EXPECT_FALSE(c.IsNullDref());
  // Data file 50 prints as c because 48 is a, 49 is b.
  EXPECT_EQ(c.DrefToStr(), "c1234.7");
  EXPECT_EQ(static_cast<TDref*>(c)->RecId.RecNo, 1234u);

  CDref fromNull(static_cast<TDref*>(nullptr));
  EXPECT_TRUE(fromNull.IsNull());
}

TEST(CDref, EmptyObject) {
  CDref e;
  e.MakeNull();
  EXPECT_TRUE(e.IsNull());
  EXPECT_TRUE(e.IsNullDref());
  EXPECT_EQ(e.GetDfile(), 0u);
  EXPECT_EQ(static_cast<TDref*>(e), nullptr);
  EXPECT_EQ(e.DrefToStr(), "");

  // The const and the plain conversion to a reference are separate paths, so both are tried. The
  // pointer conversion above reports emptiness as nullptr instead of throwing.
  const CDref& ce = e;
  try {
    const TDref& r = ce;
    (void)r;
    FAIL() << "no throw";
  } catch (const std::logic_error& x) {
    EXPECT_STREQ(x.what(), "CDref: DREF shouldn't be NULL");
  }
  EXPECT_THROW({ TDref& r = e; (void)r; }, std::logic_error);
  EXPECT_THROW(e.dfile(), std::logic_error);

  // Assigning a reference clears the flag; the null reference of a data file too.
  e = Make(50, 1, 1);
  EXPECT_FALSE(e.IsNull());
  // dfile() gives write access to the stored byte. 51 prints as d, and a unique number of 1 is
  // left out of the text.
  e.dfile() = 51;
  EXPECT_EQ(e.DrefToStr(), "d1");
  e.MakeNullDref(short(7));
  EXPECT_FALSE(e.IsNull());
  EXPECT_TRUE(e.IsNullDref());
  EXPECT_EQ(e.GetDfile(), 7u);

  TDref* none = nullptr;
  // A null pointer empties the object on assignment just as it does in the constructor; Assign
  // with a real reference fills it again.
  e = none;
  EXPECT_TRUE(e.IsNull());
  TDref t = Make(3, 4, 5);
  e.Assign(&t);
  EXPECT_FALSE(e.IsNull());
  EXPECT_EQ(e.recno(), 4u);
}

TEST(CDref, Equality) {
  CDref a, b;
  a.MakeNull();
  b.MakeNull();
  EXPECT_TRUE(a == b);                // two empty objects
  EXPECT_FALSE(a == CDref());         // empty vs default: the flags differ
  EXPECT_TRUE(CDref() == CDref::NULL_DREF);

  TDref zero = Make(0, 0, 0);
  // GetDfile also answers 0 for an empty object, so the all-zero reference shows that equality
  // heeds the flag.
  EXPECT_FALSE(zero == a);            // a plain reference never equals an empty CDref
  EXPECT_TRUE(zero == CDref(zero));
  TDref t = Make(50, 12, 1);
  CDref c(t);
  EXPECT_TRUE(t == c);
  EXPECT_TRUE(c == t);
  EXPECT_TRUE(c != CDref(Make(50, 12, 2)));
  EXPECT_TRUE(a == static_cast<TDref*>(nullptr));
  EXPECT_TRUE(c == &t);

  // The copy keeps the flag.
  CDref copy(a);
  EXPECT_TRUE(copy.IsNull());
  copy = c;
  EXPECT_FALSE(copy.IsNull());
  EXPECT_TRUE(copy == c);
}

TEST(CDref, Ordering) {
  // Data file first, whatever the record numbers; all fields unsigned.
  EXPECT_TRUE(CDref(Make(3, 0xFFFFFE, 9)) < CDref(Make(4, 0, 0)));
  EXPECT_FALSE(CDref(Make(4, 0, 0)) < CDref(Make(3, 0xFFFFFE, 9)));
  EXPECT_TRUE(CDref(Make(3, 5, 9)) < CDref(Make(3, 6, 0)));
  // In this pair and the next two, the right side has the top bit of its 16, 8 or 24 bit field
  // set; a signed comparison would reverse the result.
  EXPECT_TRUE(CDref(Make(3, 5, 1)) < CDref(Make(3, 5, 0x8000)));
  EXPECT_TRUE(CDref(Make(0x7F, 1, 1)) < CDref(Make(0x80, 1, 1)));
  EXPECT_TRUE(CDref(Make(3, 0x7FFFFF, 1)) < CDref(Make(3, 0x800000, 1)));
  CDref x(Make(3, 5, 1));
  EXPECT_FALSE(x < x);

  // Record numbers sort as numbers: 49/900 comes first, then 50/2, then 50/10, although the text
  // "c10" would sort before "c2".
  std::map<CDref, int> m;
  m[CDref(Make(50, 2, 1))] = 2;
  m[CDref(Make(49, 900, 1))] = 1;
  m[CDref(Make(50, 10, 1))] = 3;
  int want = 1;
  for (auto& kv : m) EXPECT_EQ(kv.second, want++);
}

TEST(CDref, TextMembers) {
  CDref c;
  EXPECT_TRUE(c.StrToDref("bq17.3"));
  EXPECT_EQ(c.GetDfile(), 5u);
  EXPECT_EQ(c.recno(), 17u);
  EXPECT_EQ(c.uniqnum(), 3u);
  EXPECT_FALSE(c.StrToDref(std::string("C12")));
  EXPECT_EQ(c.DrefToStr(), "bq17.3");  // unchanged by a refused text
  EXPECT_TRUE(c.IsValid());
  EXPECT_FALSE(CDref().IsValid());
}
