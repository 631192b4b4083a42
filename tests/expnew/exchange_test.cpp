// The exchange-file reader: header, field values by type, texts and escapes, continuation lines,
// line endings, sub-records, and a check against values generated independently (iconv).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "impfix.h"
#include "qvdate.h"
#include "qvuserstr.h"

using namespace imptest;

namespace {

class ExchangeReaderTest : public ImpDescTest {};

std::string Own(PMemRec mr, unsigned fld, int rep = -1) {
  const char* p = static_cast<const char*>(rep < 0 ? GetFldAddr(mr, fld) : GetFldAddrR(mr, fld, unsigned(rep)));
  return p ? p : "<none>";
}
// The own-set form of an ISO-8859-2 text (the table of the core library).
std::string OwnOf(const std::string& iso) {
  // Leaves room for two bytes per character and the closing NUL. The result is read as a C string,
  // so a text with a NUL inside would end there.
  std::vector<char> buf(iso.size() * 2 + 1);
  AsciiToUser(iso.c_str(), buf.data());
  return buf.data();
}
// The way back from the own set. Comparing in ISO-8859-2 lets the generated test check values
// without going through the table used by OwnOf.
std::string IsoOf(const std::string& own) {
  std::vector<char> buf(own.size() * 2 + 1);
  UserToAscii(own.c_str(), buf.data());
  return buf.data();
}

// A refused header returns the code that is also logged. Deleting by "Cel:T" needs the
// descriptor's consent, given for the whole or within one section. The sending identifier may have
// 199 characters and not 200, and a blank after the colon belongs to the value, so " CWI" is not a
// known set.
TEST_F(ExchangeReaderTest, HeaderCases) {
  struct Case {
    const char* name;
    std::string desc;
    std::string head;  // UTF-8 lines after the signature
    int result;        // 0, -1 or the code answered
    std::vector<unsigned> codes;
  } cases[] = {
      {"plain", AllDesc(), "AbAzon:K1\nRekord:1+2+3\n", 0, {}},
      {"cwi lower case", AllDesc(), "Kodkeszlet:cwi\n", 0, {}},
      {"UTF-8", AllDesc(), "Kodkeszlet:UTF-8\n", 0, {}},
      {"utf8", AllDesc(), "Kodkeszlet:utf8\n", 0, {}},
      {"blank before CWI", AllDesc(), "Kodkeszlet: CWI\n", 318, {318}},
      {"other code page", AllDesc(), "Kodkeszlet:852\n", 318, {318}},
      {"delete without descriptor T", AllDesc(), "Cel:T\n", 319, {319}},
      {"delete named by descriptor", DescText("Cel:T\n&d a\nAtvesz: /MIND\n"), "Cel:T\n", 0, {}},
      {"delete named for one data file", DescText("&d a\nCel:T\nAtvesz: /MIND\n"), "Cel:T\n", 0, {}},
      {"other letter ignored", AllDesc(), "Cel:X\n", 0, {}},
      {"identifier with <", AllDesc(), "AbAzon:<x\n", 322, {322}},
      {"two counts", AllDesc(), "Rekord:1+2\n", 321, {321}},
      {"link letter", AllDesc(), "Hivatkozott:q\n", 317, {317}},
      {"identifier of 199", AllDesc(), "AbAzon:" + std::string(199, 'x') + "\n", 0, {}},
      {"identifier of 200", AllDesc(), "AbAzon:" + std::string(200, 'x') + "\n", 322, {322}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    TReadResult r = ReadExchange(c.desc, Cwi(std::string(Signature()) + c.head), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.Header, c.result);
    EXPECT_EQ(r.Codes(), c.codes);
  }
  // The signature: 25 characters count, what follows is free; anything else is not an exchange
  // file.
  TReadResult good = ReadExchange(AllDesc(), Cwi("Varkona Csere file - PelmXXX\n$a1\nF27 x\n"));
  EXPECT_EQ(good.Header, 0);
  EXPECT_EQ(good.Records.size(), 1u);
  TReadResult bad = ReadExchange(AllDesc(), Cwi("Varkona Csere fajl\n$a1\n"));
  EXPECT_EQ(bad.Header, -1);
  // Stops the test if the list is not as expected, since the next line reads its first entry.
  ASSERT_EQ(bad.Codes(), std::vector<unsigned>{323});
  EXPECT_EQ(bad.Errors[0].Line, 1);
  EXPECT_EQ(ReadExchange(AllDesc(), "").Header, -1);
}

// Every byte of every line is checked against the header's character set before anything is
// read, wherever it stands in the line (the check steps over ASCII runs a word at a time): a
// foreign byte or a broken UTF-8 sequence refuses the file at its line, a letter of the set does
// not.
TEST_F(ExchangeReaderTest, EveryByteOfALineIsCheckedWhereverItStands) {
  struct Case {
    const char* name;
    bool utf8;             // the header names UTF-8
    // The NUL cases use std::string(1, '\0') because a literal "\0" would be taken as an empty
    // string and insert nothing.
    std::string inserted;  // into a value of ASCII letters
    int result;
  } cases[] = {
      {"CWI letter", false, "\x82", 0},
      {"byte CWI does not use", false, "\xE9", 346},
      {"UTF-8 letter in a CWI file", false, "\xC3\xA9", 346},
      {"UTF-8 letter", true, "\xC3\xA9", 0},
      {"cut UTF-8 sequence", true, "\xC3", 346},
      {"stray continuation byte", true, "\xA9", 346},
      {"NUL byte in a CWI file", false, std::string(1, '\0'), 346},
      {"NUL byte in a UTF-8 file", true, std::string(1, '\0'), 346},
  };
  for (const Case& c : cases) {
    // The value has 20 letters, so 0 to 20 covers the place before the first, each gap and the
    // place after the last. Behind the four characters of "F27 " these are line offsets 4 to 24,
    // which meet every position within an eight-byte word.
    for (size_t at = 0; at <= 20; at++) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      std::string value(20, 'x');
      value.insert(at, c.inserted);
      // The file is not passed through Cwi, since a conversion would alter or refuse the very
      // bytes under test.
      std::string file = std::string(Signature()) + (c.utf8 ? "Kodkeszlet:UTF-8\n" : "") +
                         "$a1\nF27 xyz\nF27 " + value + "\n";
      TReadResult r = ReadExchange(AllDesc(), file);
      // The bad byte stands in a field line, yet it is the header check that fails, because the
      // whole text is examined before a record is handed out.
      EXPECT_EQ(r.Header, c.result);
      if (c.result) {
        ASSERT_EQ(r.Codes(), std::vector<unsigned>{unsigned(c.result)});
        EXPECT_EQ(r.Errors[0].Line, c.utf8 ? 5 : 4);
      }
    }
  }
}

// One record per reference: a reference read again is refused with the line of its first record,
// among thousands of them (the table of references grows several times).
TEST_F(ExchangeReaderTest, AReferenceReadAgainIsRefusedWithItsFirstLine) {
  const int n = 3000;
  std::string body;
  for (int i = 1; i <= n; i++) body += "$a" + std::to_string(i) + "\nF27 x\n";  // line 2 * i
  std::vector<std::string> want;
  for (int i = n; i >= 1; i -= 7) {
    body += "$a" + std::to_string(i) + "\nF27 z\n";
    want.push_back("$a" + std::to_string(i) + " (első: " + std::to_string(2 * i) + ".sor)");
  }
  TReadResult r = ReadExchange(AllDesc(), std::string(Signature()) + body);
  ASSERT_EQ(r.Header, 0);
  // The repeated records are refused and the first ones stay, so the number of records does not
  // grow.
  EXPECT_EQ(r.Records.size(), size_t(n));
  std::vector<std::string> got;
  for (const auto& e : r.Errors) {
    EXPECT_EQ(e.Code, 334u);
    got.push_back(e.Text);
  }
  // Compares the messages in order too, so every refusal must carry the first line of its own
  // reference.
  EXPECT_EQ(got, want);
}

// Drives the reader step by step instead of through ReadExchange, because the header values are
// members of the reader. The descriptor is parsed first, then the text is set, the header checked
// and the record read. Of six comments five are kept.
TEST_F(ExchangeReaderTest, HeaderValuesKept) {
  CMemoryHmProg prog;
  CExchangeReader r(&prog);
  std::string d = AllDesc();
  r.ParseDescriptorText(d.data(), d.size());
  std::string f = Cwi(std::string(Signature()) +
                      "Program:Küldő 2.0\nKuldi:Győr\nKeszult:2026\nAbAzon:KÖNYV\nRekord:4+5+6\n"
                      "Megjegyzes:1\nMegjegyzes:2\nMegjegyzes:3\nMegjegyzes:4\nMegjegyzes:5\n"
                      "Megjegyzes:6\nCel:B\nLegyen:\n$a1\nF27 x\n");
  r.SetExchangeText(f.data(), f.size(), "x.qcs");
  ASSERT_EQ(r.CheckExchangeHeader(), 0);
  EXPECT_EQ(r.HdrProgram, Iso("Küldő 2.0"));
  EXPECT_EQ(r.HdrKuldi, Iso("Győr"));
  EXPECT_EQ(r.SrcDbId, Iso("KÖNYV"));
  // The counts 4, 5 and 6 add up to 15, so one left at zero would show.
  EXPECT_EQ(r.HdrCounts[0] + r.HdrCounts[1] + r.HdrCounts[2], 15ul);
  EXPECT_EQ(r.HdrComments.size(), 5u);
  EXPECT_EQ(r.Cel, 'B');
  // "Legyen:" ended the header and is the record reader's first line: not a field of any record.
  CAutoMr mr;
  // Returns 1 for a record read. On its way the reader meets "Legyen:" before any "$" line and
  // reports it with code 320, without losing the record that follows.
  EXPECT_EQ(r.ReadExchangeRecord(&mr.Mr), 1);
  ASSERT_EQ(prog.Errors.size(), 1u);
  EXPECT_EQ(prog.Errors[0].Code, 320u);
  EXPECT_EQ(Own(&mr.Mr, F_CSTR), OwnOf("x"));
  // The import identifier is the sending identifier followed by the reference without its "$".
  EXPECT_EQ(Own(&mr.Mr, SYS_IMPORTAZON), OwnOf(Iso("KÖNYVa1")));
}

// One field line of a record of data file a; check reads the record.
struct FieldCase {
  const char* name;
  std::string lines;  // ISO-8859-2, after "$a1"
  std::vector<unsigned> codes;
  // May be empty: cases with an unknown field name have nothing to read in the record and test the
  // codes alone.
  std::function<void(PMemRec)> check;
};

// Byte fields keep the low eight bits, so 300 is stored as 44 and 258 as 2. An escape is a
// backslash and three decimal digits: \065 gives the byte 0x41, and \300 gives 0x03 followed by
// 300 - 256 = 44, or 0x2C. \999 is too large and stays as text. A single date is converted by
// DateToLong, while a repeated one keeps the number as written.
TEST_F(ExchangeReaderTest, FieldValuesByType) {
  // The reference expected for "$a17": the letter gives the data file, the digits the record
  // number, and UniqNum is 1.
  TDref a17 = {};
  a17.RecId.Dfile = DF_A;
  a17.RecId.RecNo = 17;
  a17.UniqNum = 1;
  const FieldCase cases[] = {
      {"char", "F16 65\n", {}, [](PMemRec m) { EXPECT_EQ(GetByte(m, F_CHAR), 65u); }},
      {"byte keeps the low byte", "F17 300\n", {}, [](PMemRec m) { EXPECT_EQ(GetByte(m, F_BYTE), 44u); }},
      {"int with sign", "F18 -5x\n", {}, [](PMemRec m) { EXPECT_EQ(GetInt(m, F_INT), -5); }},
      {"word", "F19 65535\n", {}, [](PMemRec m) { EXPECT_EQ(GetWord(m, F_WORD), 65535u); }},
      {"long", "F20 123456789\n", {}, [](PMemRec m) { EXPECT_EQ(GetLong(m, F_LONG), 123456789); }},
      {"no digits give 0", "F20 abc\n", {}, [](PMemRec m) { EXPECT_EQ(GetLong(m, F_LONG), 0); }},
      {"date", "F23 20240131\n", {},
       [](PMemRec m) { EXPECT_EQ(GetLong(m, F_DATE), DateToLong(2024, 1, 31)); }},
      {"reference", "F24 $a17\n", {},
       [a17](PMemRec m) { EXPECT_TRUE(DREFEQ(GetFldAddr(m, F_DREF), &a17)); }},
      {"not a reference", "F24 $\n", {320}, [](PMemRec m) { EXPECT_EQ(GetFldAddr(m, F_DREF), nullptr); }},
      {"coded by name, any case", "F25 KETTő\n", {},
       [](PMemRec m) { EXPECT_EQ(GetByte(m, F_CODED), 1u); }},
      {"coded unknown", "F25 négy\n", {327}, [](PMemRec m) { EXPECT_EQ(GetFldAddr(m, F_CODED), nullptr); }},
      {"text", "F27 Árvíztűrő tükörfúrógép\n", {},
       [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), OwnOf(Iso("Árvíztűrő tükörfúrógép"))); }},
      {"escape above 255", "F27 ab\\300\n", {},
       [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), OwnOf("ab") + "\x03\x2C"); }},
      {"escape below 256", "F27 \\065b\n", {}, [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), "\x41" + OwnOf("b")); }},
      {"no escape past 511", "F27 x\\999y\n", {}, [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), OwnOf("x\\999y")); }},
      {"no escape without digits", "F27 x\\1a3\n", {}, [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), OwnOf("x\\1a3")); }},
      {"short escape at the end", "F27 x\\12\n", {}, [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), OwnOf("x\\12")); }},
      {"buffer", "F28 0aff10\n", {},
       [](PMemRec m) {
         // The size is asserted first, so that memcmp does not read past a shorter field or
         // through a null address.
         ASSERT_EQ(GetFldSize(m, F_VBUFF), 3u);
         EXPECT_EQ(memcmp(GetFldAddr(m, F_VBUFF), "\x0a\xff\x10", 3), 0);
       }},
      {"buffer continued", "F28 0102\n 0304\n", {},
       [](PMemRec m) {
         // The line beginning with a blank goes on with the value before it, so two lines of two
         // bytes make one field of four.
         ASSERT_EQ(GetFldSize(m, F_VBUFF), 4u);
         EXPECT_EQ(memcmp(GetFldAddr(m, F_VBUFF), "\x01\x02\x03\x04", 4), 0);
       }},
      {"repeated bytes", "F30 1\nF30 258\n", {},
       [](PMemRec m) {
         ASSERT_EQ(GetRepNum(m, F_RBYTE), 2u);
         EXPECT_EQ(GetByteR(m, F_RBYTE, 1), 2u);
       }},
      {"repeated int", "F31 -1\nF31 7\nF31 300\n", {},
       [](PMemRec m) {
         ASSERT_EQ(GetRepNum(m, F_RINT), 3u);
         EXPECT_EQ(GetIntR(m, F_RINT, 0), -1);
         EXPECT_EQ(GetIntR(m, F_RINT, 2), 300);
       }},
      {"repeated date takes the number", "F34 20240131\n", {},
       [](PMemRec m) { EXPECT_EQ(GetLongR(m, F_RDATE, 0), 20240131); }},
      {"repeated references", "F35 $a17\nF35 $b3\n", {},
       [a17](PMemRec m) {
         ASSERT_EQ(GetRepNum(m, F_RDREF), 2u);
         EXPECT_TRUE(DREFEQ(GetFldAddrR(m, F_RDREF, 0), &a17));
       }},
      {"repeated texts and continuation", "F36 egy\nF36 ket\n  tő\n", {},
       [](PMemRec m) {
         // The continuation joins the latest repeat and not the first. Both blanks at the start of
         // the line are dropped, so "ket" and "tő" make "kettő".
         ASSERT_EQ(GetRepNum(m, F_RCSTR), 2u);
         EXPECT_EQ(Own(m, F_RCSTR, 0), OwnOf("egy"));
         EXPECT_EQ(Own(m, F_RCSTR, 1), OwnOf(Iso("kettő")));
       }},
      {"single field twice keeps the last", "F27 egy\nF27 kettő\n", {},
       [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), OwnOf(Iso("kettő"))); }},
      {"continuation of a number", "F18 5\n 6\n", {328}, [](PMemRec m) { EXPECT_EQ(GetInt(m, F_INT), 5); }},
      {"empty value", "F27 \n", {338}, [](PMemRec m) { EXPECT_EQ(GetFldAddr(m, F_CSTR), nullptr); }},
      {"unknown name", "NINCS x\n", {320}, nullptr},
      {"field number below the common fields", "2 x\n", {320}, nullptr},
      {"field by number", "27 szám\n", {}, [](PMemRec m) { EXPECT_EQ(Own(m, F_CSTR), OwnOf(Iso("szám"))); }},
      {"import identifier goes to the external ones", "13 külső\n", {},
       [](PMemRec m) {
         // Field 13 given in the file must not overwrite the record's own identifier, which the
         // reader builds from "K" and "a1". The value is kept among the external identifiers.
         EXPECT_EQ(Own(m, SYS_KULSO_AZON, 0), OwnOf(Iso("külső")));
         EXPECT_EQ(Own(m, SYS_IMPORTAZON), OwnOf("Ka1"));
       }},
      // A name alone is no value (it used to be stored as its own value).
      {"line without a blank", "F27\n", {320}, [](PMemRec m) { EXPECT_EQ(GetFldAddr(m, F_CSTR), nullptr); }},
      {"reference value that is no reference", "F35 valami\n", {320},
       [](PMemRec m) { EXPECT_EQ(GetRepNum(m, F_RDREF), 0u); }},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    TReadResult r = ReadExchange(AllDesc(), Cwi(std::string(Signature()) + "AbAzon:K\n$a1\n" + c.lines));
    ASSERT_EQ(r.Header, 0);
    EXPECT_EQ(r.Codes(), c.codes);
    // A faulty field line costs that field and not the record, so one record is handed on in the
    // failing cases too.
    ASSERT_EQ(r.Records.size(), 1u);
    if (c.check) c.check(r.Rec(0));
  }
}

// The texts come from the Elotte and Utana lines of the descriptor. The closing one can be added
// only when the value is complete, otherwise the result would be "[ab]cd".
TEST_F(ExchangeReaderTest, TextsBeforeAndAfterFromTheDescriptor) {
  std::string desc = DescText("&d a\nAtvesz: /MIND\nElotte: F27 \"[\"\nUtana: F27 \"]\"\n");
  TReadResult r = ReadExchange(desc, Cwi(std::string(Signature()) + "$a1\nF27 ab\n cd\n"));
  ASSERT_EQ(r.Records.size(), 1u);
  // The continuation goes before the text after the value.
  EXPECT_EQ(Own(r.Rec(0), F_CSTR), OwnOf("[abcd]"));
}

TEST_F(ExchangeReaderTest, RecordsRefusedOrFailed) {
  // A buffer over 24576 bytes: continuation lines of hex pairs.
  std::string big = "F28 " + std::string(200, 'a') + "\n";
  // Each line holds 200 hex digits, or 100 bytes. With the first line this makes 247 * 100 = 24700
  // bytes, just above the limit.
  for (int i = 0; i < 246; i++) big += " " + std::string(200, 'b') + "\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<unsigned> codes;
    // Records handed on. After a refused record its remaining lines are passed over without
    // further codes, and reading goes on at the next "$" line. A long line or an undefined
    // sub-record gives a code but leaves the record in place.
    size_t records;
  } cases[] = {
      {"unknown data file", "$iz1\nF27 x\n$a2\nF27 y\n", {326}, 1},
      {"not a reference", "$\nF27 x\n$a2\nF27 y\n", {326}, 1},
      {"oversize buffer", "$a1\n" + big + "$a2\nF27 y\n", {351}, 1},
      {"line before the first record", "F27 x\n$a2\nF27 y\n", {320}, 1},
      {"long line used all the same", "$a1\nF27 " + std::string(296, 'z') + "\n", {315}, 1},
      {"undefined sub-record", "$a1\nF37 $c9\n", {329}, 1},
      {"data file without a section", "$b1\nF27 x\n$a2\nF27 y\n", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Data file b is known but has no section here, so its record is left out without an error,
    // unlike the unknown "$iz1".
    std::string desc = DescText("&d a\nAtvesz: /MIND\n&d c\nAtvesz: /MIND\n");
    TReadResult r = ReadExchange(desc, Cwi(std::string(Signature()) + c.body));
    EXPECT_EQ(r.Codes(), c.codes);
    EXPECT_EQ(r.Records.size(), c.records);
  }
  // The long line is cut to 256 characters: "F27 " and 252 of the value.
  TReadResult r = ReadExchange(AllDesc(), Cwi(std::string(Signature()) + "$a1\nF27 " + std::string(296, 'z') + "\n"));
  ASSERT_EQ(r.Records.size(), 1u);
  // The line limit of 256 includes the field name and the blank: 256 - 4 = 252.
  EXPECT_EQ(Own(r.Rec(0), F_CSTR), OwnOf(std::string(252, 'z')));
}

// A line may end with LF, CR or both, with the same result. The "#x" line and the empty line
// before the first record raise no error, so they are skipped.
TEST_F(ExchangeReaderTest, LineEndings) {
  const std::vector<std::string> ends = {"\n", "\r", "\r\n"};
  for (const std::string& e : ends) {
    for (bool lastEnd : {true, false}) {
      SCOPED_TRACE(testing::Message() << "end " << int(e.back()) << " last " << lastEnd);
      // The signature is written out here because it too must end with the line ending under test.
      std::string f = std::string("Varkona Csere file - Pelmaro 1995") + e + "#x" + e + e + "$a1" + e +
                      "F27 egy\t\\" + e + "F36 a  " + e + "$a2" + e + "F27 kettő" + (lastEnd ? e : "");
      TReadResult r = ReadExchange(AllDesc(), Cwi(f));
      if (!lastEnd) {
        // The file ends inside a line: the last record is cut (341) and not handed on.
        EXPECT_EQ(r.Codes(), std::vector<uint32_t>{341});
        ASSERT_EQ(r.Records.size(), 1u);
        EXPECT_EQ(Own(r.Rec(0), F_CSTR), OwnOf("egy"));
        continue;
      }
      EXPECT_TRUE(r.Errors.empty());
      ASSERT_EQ(r.Records.size(), 2u);
      EXPECT_EQ(Own(r.Rec(0), F_CSTR), OwnOf("egy"));     // TAB and backslash dropped from the end
      EXPECT_EQ(Own(r.Rec(0), F_RCSTR, 0), OwnOf("a  "));  // blanks kept
      EXPECT_EQ(Own(r.Rec(1), F_CSTR), OwnOf(Iso("kettő")));
    }
  }
}

// Sub-records are read ahead of the record that names them and are not counted as records of their
// own. They are attached in the order of the F37 lines, so "$c2" becomes repeat 0 although it was
// read second.
TEST_F(ExchangeReaderTest, SubRecordsAttachToTheirParent) {
  std::string desc = DescText("&d a\nAtvesz: /MIND\n&d c\nAtvesz: /MIND\n");
  std::string id(190, 'I');  // a long sending identifier: the marker is never cut
  TReadResult r = ReadExchange(desc, Cwi(std::string(Signature()) + "AbAzon:" + id +
                                         "\n$c1\nNEV első\nSZAM 7\n$c2\nNEV második\n$a1\nF37 $c2\nF37 $c1\n"));
  EXPECT_TRUE(r.Errors.empty());
  ASSERT_EQ(r.Records.size(), 1u);
  ASSERT_EQ(GetRepNum(r.Rec(0), F_RSUB), 2u);
  CAutoMr s0, s1;
  ASSERT_EQ(GetSubR(r.Rec(0), F_RSUB, 0, &s0.Mr), 1);
  ASSERT_EQ(GetSubR(r.Rec(0), F_RSUB, 1, &s1.Mr), 1);
  // NEV is field 16 of the sub-record and SZAM field 17.
  EXPECT_EQ(Own(&s0.Mr, 16), OwnOf(Iso("második")));
  EXPECT_EQ(Own(&s1.Mr, 16), OwnOf(Iso("első")));
  EXPECT_EQ(GetWord(&s1.Mr, 17), 7u);
  // A sub-record named twice is there only once.
  TReadResult twice = ReadExchange(desc, Cwi(std::string(Signature()) + "$c1\nNEV x\n$a1\nF37 $c1\nF37 $c1\n"));
  // The first mention uses the sub-record up, so the second finds none and gets the same code as
  // an undefined one.
  EXPECT_EQ(twice.Codes(), std::vector<unsigned>{329});
}

// Random documents with accented texts, written as ISO-8859-2 and converted to CWI by iconv: the
// reader gives back exactly the generated values.
TEST_F(ExchangeReaderTest, GeneratedDocumentsReadBack) {
  const char* env = getenv("IMP_MODEL_ITERS");
  // Twenty rounds unless the environment sets another number. A text without digits gives 0 with
  // atoi, and the loop then does not run.
  int iters = env ? atoi(env) : 20;
  // A fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Strings and not characters, because an accented letter takes more than one byte in UTF-8.
  const std::vector<std::string> letters = {"a", "b", "z", "Q", " ", "-", ".", "1", "á", "é", "í",
                                            "ó", "ö", "ő", "ú", "ü", "ű", "Á", "É", "Í", "Ó", "Ö",
                                            "Ő", "Ú", "Ü", "Ű"};
  // The text has n + 2 characters. The largest n used is 119, so with "F27 " in front a line has
  // at most 125 and stays below the 256 at which lines are cut.
  auto word = [&](size_t n) {
    std::string s = "x";  // never begins with a blank
    for (size_t i = 0; i < n; i++) s += letters[rng() % letters.size()];
    return s + "y";      // never ends with a blank that a later edit would drop
  };
  for (int it = 0; it < iters; it++) {
    struct Doc {
      std::string text;
      std::vector<std::string> reps;
      int num;
    };
    std::vector<Doc> docs(1 + rng() % 5);
    std::string f = std::string(Signature()) + "AbAzon:Gyűjtő\n";
    for (size_t d = 0; d < docs.size(); d++) {
      docs[d].text = word(rng() % 120);
      // Gives -100000 to 99999, so negative numbers are read back as well. The cast comes before
      // the subtraction, which would otherwise be done unsigned.
      docs[d].num = int(rng() % 200000) - 100000;
      f += "$a" + std::to_string(d + 1) + "\nF27 " + docs[d].text + "\nF20 " + std::to_string(docs[d].num) + "\n";
      // Draws 0 to 3 repeats. The draw is made once, when the loop starts.
      for (size_t k = rng() % 4; k > 0; k--) {
        docs[d].reps.push_back(word(rng() % 40));
        f += "F36 " + docs[d].reps.back() + "\n";
      }
    }
    TReadResult r = ReadExchange(AllDesc(), Cwi(f));
    // Prints the generated file with the failure, since its text is not written anywhere in the
    // test.
    ASSERT_TRUE(r.Errors.empty()) << f;
    ASSERT_EQ(r.Records.size(), docs.size());
    for (size_t d = 0; d < docs.size(); d++) {
      PMemRec m = r.Rec(d);
      EXPECT_EQ(IsoOf(Own(m, F_CSTR)), Iso(docs[d].text));
      EXPECT_EQ(GetLong(m, F_LONG), docs[d].num);
      // The count is asserted before the repeats are read by number.
      ASSERT_EQ(GetRepNum(m, F_RCSTR), docs[d].reps.size());
      for (size_t k = 0; k < docs[d].reps.size(); k++)
        EXPECT_EQ(IsoOf(Own(m, F_RCSTR, int(k))), Iso(docs[d].reps[k]));
    }
  }
}

}  // namespace
