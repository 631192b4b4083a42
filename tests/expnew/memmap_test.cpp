// Whole-file mappings, the line reader, and the record helpers of the importer.
#include <gtest/gtest.h>

#include <fstream>

#include "impfix.h"
#include "impmemmap.h"
#include "qvuserstr.h"
#include "scratch.h"

using namespace imptest;

namespace {

// Binary mode keeps CR, LF and NUL bytes as given. The stream closes on return, so the whole text
// is in the file before a test maps it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

TEST(MemMap, OpenEmptyMissingAndCursor) {
  TScratchDir dir("memmap");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "text", "abc\ndef");
  CMemMap m;
  // An empty file: an open, empty range; nothing mapped.
  EXPECT_EQ(m.Open((dir / "empty").c_str()), nullptr);
  // Open returns null for an empty file and for a missing one alike, so only IsOpen tells the two
  // apart.
  EXPECT_TRUE(m.IsOpen());
  EXPECT_EQ(m.Size(), 0u);
  MapCursor e = m.Cursor();
  std::string line;
  uint32_t no = 0;
  bool longLine = false;
  EXPECT_FALSE(ReadTextLine(e, false, &line, &no, &longLine));
  m.Close();
  EXPECT_FALSE(m.IsOpen());
  // A missing file: nothing, and closing after it is harmless.
  EXPECT_EQ(m.Open((dir / "none").c_str()), nullptr);
  EXPECT_FALSE(m.IsOpen());
  m.Close();
  m.Close();
  // A directory is not a file to map.
  EXPECT_EQ(m.Open(dir.path().c_str()), nullptr);
  EXPECT_FALSE(m.IsOpen());
  // The same object is used again after the failed opens, which must leave nothing behind that
  // blocks a later one.
  const char* p = m.Open((dir / "text").c_str());
  ASSERT_NE(p, nullptr);
  MapCursor c = m.Cursor();
  EXPECT_EQ(c.Pos, p);
  EXPECT_EQ(c.Start, p);
  // Three letters, the LF and three letters: 7 bytes, with no closing NUL counted.
  EXPECT_EQ(c.Len, 7u);
  EXPECT_EQ(std::string(m.Data(), m.Size()), "abc\ndef");
  // The file is still mapped here, yet the empty cursor does not point into it.
  MapCursor none = m.EmptyCursor();
  EXPECT_EQ(none.Pos, nullptr);
  EXPECT_EQ(none.Len, 0u);
}

TEST(MemMap, LineReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    // Numbers count the lines returned, not those in the text: in the comment case "a" stands on
    // the fourth line and "b" on the sixth, but they get 1 and 2.
    std::vector<uint32_t> numbers;
    // The flag and the cut have different limits: 249 characters come back whole but flagged, and
    // only beyond 256 is text lost.
    std::vector<bool> tooLong;
  } cases[] = {
      {"endings", "a\nb\rc\r\nd", {"a", "b", "c", "d"}, {1, 2, 3, 4}, {false, false, false, false}},
      {"CR then LF apart is one end", "a\r\n\nb", {"a", "b"}, {1, 2}, {false, false}},
      {"comments and empty lines are not numbered", "#x\n\n\t\\\na\n#y\nb", {"a", "b"}, {1, 2}, {false, false}},
      {"trailing TAB and backslash dropped, blanks kept", "a \t\\\\\t\nb  ", {"a ", "b  "}, {1, 2}, {false, false}},
      {"cut to 256", std::string(300, 'x') + "\ny", {std::string(256, 'x'), "y"}, {1, 2}, {true, false}},
      {"248 is not too long", std::string(248, 'x'), {std::string(248, 'x')}, {1}, {false}},
      {"249 is", std::string(249, 'x'), {std::string(249, 'x')}, {1}, {true}},
      {"NUL ends the line", std::string("ab\0cd\ne", 7), {"ab", "e"}, {1, 2}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length comes from the string, not from a NUL search, so the bytes after an embedded NUL
    // reach the reader too.
    MapCursor cur{c.text.data(), c.text.data(), c.text.size()};
    std::vector<std::string> lines;
    std::vector<uint32_t> nos;
    std::vector<bool> longs;
    std::string line;
    uint32_t no = 0;
    bool tooLong = false;
    // The loop never resets the flag, so the expected true, false of the cut case holds only if
    // the reader writes it for each line.
    while (ReadTextLine(cur, false, &line, &no, &tooLong)) {
      lines.push_back(line);
      nos.push_back(no);
      longs.push_back(tooLong);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(nos, c.numbers);
    EXPECT_EQ(longs, c.tooLong);
  }
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class MemMapRecords : public ImpDescTest {};

TEST_F(MemMapRecords, FindFixedValue) {
  CAutoMr mr;
  ASSERT_TRUE(NewMemRec(&mr.Mr, DF_A));
  // An index far past the end appends: 7 becomes repetition 0 and 300 repetition 1.
  ModIntR(&mr.Mr, F_RINT, 20000, 7);
  ModIntR(&mr.Mr, F_RINT, 20000, 300);
  int16_t v300 = 300, v8 = 8;
  EXPECT_EQ(FindFixedValue(&mr.Mr, F_RINT, &v300), 1);
  EXPECT_EQ(FindFixedValue(&mr.Mr, F_RINT, &v8), -1);
  EXPECT_EQ(FindFixedValue(&mr.Mr, F_RLONG, &v8), -1);  // no repetitions
  TDref a = {}, b = {};
  a.RecId.Dfile = DF_A;
  a.RecId.RecNo = 5;
  a.UniqNum = 1;
  b = a;
  b.UniqNum = 2;  // differs in the last two bytes only
  // The near-equal value goes in first, so a comparison that stopped before UniqNum would find it
  // at 0 instead of 1.
  ModDrefR(&mr.Mr, F_RDREF, 65000, &b);
  ModDrefR(&mr.Mr, F_RDREF, 65000, &a);
  EXPECT_EQ(FindFixedValue(&mr.Mr, F_RDREF, &a), 1);
  EXPECT_EQ(FindFixedValue(&mr.Mr, F_RDREF, &b), 0);
}

// The buffer has room for two bytes per input byte and the closing NUL: 9 for "Egri".
std::string Own(const std::string& iso) {
  std::vector<char> buf(iso.size() * 2 + 1);
  AsciiToUser(iso.c_str(), buf.data());
  return buf.data();
}

// The marks of the helpers are the bytes '<', '"', '#' and the blank as they stand in a stored
// text; the letters around them are own-set text.
TEST_F(MemMapRecords, TextAmongRepetitions) {
  CAutoMr mr;
  ASSERT_TRUE(NewMemRec(&mr.Mr, DF_A));
  ModCstrR(&mr.Mr, F_RCSTR, 20000, Own("Egri csillagok").c_str());
  ModCstrR(&mr.Mr, F_RCSTR, 20000, (Own("Abc") + "<").c_str());
  struct Case {
    std::string text;  // own set
    bool prefix;
    int found;
  } cases[] = {
      {Own("egri CSILLAGOK"), false, 0},  // other letter case
      {Own("egri CSILLAGOK"), true, 0},
      {Own("Egri") + "<", true, 0},       // the given text ends with '<'
      {Own("Egri") + "<", false, -1},
      {Own("Egri"), true, -1},
      {Own("Abcdef"), true, 1},           // the stored text ends with '<'
      {Own("Abcdef"), false, -1},
      {Own("Ab"), true, 1},               // either may begin the other
  };
  // A prefix match needs both the flag and a '<' ending one of the texts. "Abcdef" meets the
  // stored "Abc<" on its first three letters, while plain "Egri" fails against "Egri csillagok"
  // because neither ends with the mark.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindCstrRep(&mr.Mr, F_RCSTR, c.text.c_str(), c.prefix), c.found);
  }
  // This field holds a single value, which is addressed as repetition 0.
  ModCstr(&mr.Mr, F_CSTR, Own("Egy").c_str());
  EXPECT_TRUE(CstrRepEqual(&mr.Mr, F_CSTR, 0, Own("EGY").c_str(), false));
}

TEST_F(MemMapRecords, KeyTextCompare) {
  const std::string egri = Own("Egri"), cs = Own("csillagok");
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"\"" + egri + "\" " + cs, egri + " " + cs, true},
      {"#" + Own("egri"), egri, true},
      // A blank whose character two places on is a blank (a one-letter word follows) is skipped.
      {Own("a") + " " + Own("b") + " " + Own("c"), Own("ab") + " " + Own("c"), true},
      {egri + "  " + cs, egri + " " + cs, false},
      {Own("EGRI"), egri, true},
      {egri, Own("Egrx"), false},
      {egri, egri + " " + cs, false},
  };
  // In "a b c" the first blank has a blank two places on and is dropped; the second has the end of
  // the text there and stays, giving "ab c". In the double-blank case a letter stands two places
  // after each blank, so both stay and the texts differ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    // Only zero or nonzero is checked; the sign for unequal texts is left open.
    EXPECT_EQ(KeyTextCompare(c.a.c_str(), c.b.c_str()) == 0, c.equal);
  }
}

TEST_F(MemMapRecords, RecordsEqual) {
  CAutoMr a, b;
  ASSERT_TRUE(NewMemRec(&a.Mr, DF_A));
  ModCstr(&a.Mr, F_CSTR, Own("x").c_str());
  ModCstrR(&a.Mr, F_RCSTR, 20000, Own("y").c_str());
  ModCstr(&a.Mr, SYS_IMPORTAZON, Own("K1").c_str());
  // The second record is built by hand from a duplicate, so later changes to it leave the first
  // alone. The descriptor pointer and size limit must be copied too, as NewMemRec never ran for
  // it.
  b.Mr.DbRec = DupDbRec(a.Mr.DbRec);
  b.Mr.RDesc = a.Mr.RDesc;
  b.Mr.MaxSize = a.Mr.MaxSize;
  EXPECT_EQ(RecordsEqual(&a.Mr, &b.Mr), 1);
  ModCstr(&b.Mr, SYS_IMPORTAZON, Own("K2").c_str());  // a common field only
  EXPECT_EQ(RecordsEqual(&a.Mr, &b.Mr), 1);
  // Index 0 names the repetition already stored, where 20000 added one. The differing import id
  // was accepted just before, so this text alone turns the result to 0.
  ModCstrR(&b.Mr, F_RCSTR, 0, Own("z").c_str());
  EXPECT_EQ(RecordsEqual(&a.Mr, &b.Mr), 0);
  // A null second record counts as unequal.
  EXPECT_EQ(RecordsEqual(&a.Mr, nullptr), 0);
}

}  // namespace
