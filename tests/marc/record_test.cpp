// The MARC record: ISO 2709 bytes (exact, and read back by an independent reader written from the
// format), refusals, subfield order, punctuation cleaning, text forms and summary texts.
#include "marcrecord.h"

#include <algorithm>
#include <random>

#include "marccharset.h"
#include "marcfix.h"

using namespace marctest;

namespace {
// Builds small MARC records in memory, runs one operation of the record class on them and compares
// the outcome with bytes or texts worked out by hand. Two short builders make the fields: a
// control field keeps its data in the text member, a data field keeps its two indicators there and
// its contents in subfields. Written records are also decoded by a strict reader defined here and,
// where installed, by yaz-marcdump, so an error of the writer cannot hide behind a matching error
// in its own reader. Most tests start from a fresh record, but several change one record step by
// step, and there the order of the expectations matters.
TMarcField Ctl(const std::string& data) { return TMarcField{data, {}}; }
TMarcField Data(const std::string& ind, std::vector<TMarcSubfield> subs) { return TMarcField{ind, std::move(subs)}; }

// An ISO 2709 reader written from the format, not from the writer: leader lengths, base address,
// directory (tag, length, offset), each field ending in 0x1E, the record in 0x1D.
struct ReadField {
  std::string tag, data;
};
// Stops at the first broken rule and names it in *why, which must not be null; fields read before
// that point stay in out. The header is checked before the directory, because the loop below
// relies on the base address and on the record's end bytes.
bool ReadIso(const std::string& r, std::vector<ReadField>& out, std::string* why) {
  // Fixed-width decimal: a blank or any other non-digit fails, so a length padded with spaces
  // instead of zeros is rejected.
  auto num = [&](size_t at, size_t n, unsigned* v) {
    if (at + n > r.size()) return false;
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (r[i] < '0' || r[i] > '9') return false;
      *v = *v * 10 + unsigned(r[i] - '0');
    }
    return true;
  };
  unsigned len, base;
  // The comma operator stores the reason first and then makes false the returned value. The stated
  // length must equal the whole string, so bytes left after the record also fail.
  if (!num(0, 5, &len) || len != r.size()) return *why = "record length", false;
  // The base address counts the leader, the directory and the directory's terminator, so the byte
  // just before it has to be 0x1E.
  if (!num(12, 5, &base) || base > len || r[base - 1] != '\x1E') return *why = "base address", false;
  // 24 leader bytes plus one terminator make 25; the rest must be whole 12-byte entries. Base 49
  // leaves 24, which is two entries.
  if ((base - 25) % 12) return *why = "directory length", false;
  if (r.substr(20, 4) != "4500") return *why = "entry map", false;
  if (r[len - 1] != '\x1D' || r[len - 2] != '\x1E') return *why = "record end", false;
  unsigned expectOff = 0;
  // With base 49 the entries start at 24 and 36; p = 48 is the terminator and ends the loop.
  for (size_t p = 24; p + 1 < base; p += 12) {
    unsigned l, o;
    if (!num(p + 3, 4, &l) || !num(p + 7, 5, &o)) return *why = "directory digits", false;
    // Fields must follow each other in directory order with no gap or overlap: lengths 6 and 7
    // require offsets 0 and 6, and leave 13 as the expected end.
    if (o != expectOff) return *why = "offsets not contiguous", false;
    if (base + o + l > len - 1 || l == 0 || r[base + o + l - 1] != '\x1E') return *why = "field end", false;
    // The directory length includes the field's own 0x1E; the stored data leaves it out.
    out.push_back({r.substr(p, 3), r.substr(base + o, l - 1)});
    expectOff = o + l;
  }
  // The last field must end right before the closing 0x1D: base 49 plus 13 data bytes is 62, the
  // last index of a 63-byte record.
  if (base + expectOff != len - 1) return *why = "data length", false;
  return true;
}
}  // namespace

TEST(MarcRecord, ExactBytes) {
  CHunMarcRecord rec;
  std::string iso;
  ASSERT_EQ(rec.ToIso2709(iso), MARC_OK);
  // With no fields there are 24 leader bytes, a directory terminator and a record terminator:
  // length 26, base 25.
  EXPECT_EQ(iso, std::string("00026nam  2200025   4500\x1E\x1D"));

  rec.FieldList(1).push_back(Ctl("123"));
  // One entry moves the base to 24 + 12 + 1 = 37. The field takes 4 bytes with its terminator, and
  // the final 0x1D brings the record to 42.
  EXPECT_EQ(rec.ToIso2709(), std::string("00042nam  2200037   4500" "001000400000" "\x1E" "123\x1E\x1D"));

  // Two occurrences of one tag: two entries in insertion order; a tag listed empty: no entry.
  CHunMarcRecord two;
  // This field takes 6 bytes: two indicators, 0x1F, the code, "x" and 0x1E. The next one takes 7
  // and so starts at offset 6.
  two.FieldList(500).push_back(Data("  ", {{'a', "x"}}));
  two.FieldList(500).push_back(Data("  ", {{'a', "yz"}}));
  // The call itself creates the empty list, so the writer has to pass over tags that have no
  // occurrence.
  two.FieldList(600);
  EXPECT_EQ(two.ToIso2709(), std::string("00063nam  2200049   4500" "500000600000" "500000700006" "\x1E"
                                         "  \x1F" "ax\x1E" "  \x1F" "ayz\x1E\x1D"));
}

TEST(MarcRecord, ClearAndAccess) {
  CHunMarcRecord rec;
  rec.leader[5] = 'c';
  rec.codePage = kkUTF8;
  rec.flavour = 2;
  rec.marcType = 53;
  // The comma expression appends a field first and then binds the reference to it. Later additions
  // to the same list could invalidate that reference.
  TMarcField& f = (rec.FieldList(245).emplace_back(), rec.FieldList(245).back());
  f.text = "10";
  // AddSubfield returns the index of the new subfield and stores the code in lower case, as the
  // check on subfields[0] shows.
  EXPECT_EQ(f.AddSubfield('A', "t"), 0u);
  EXPECT_EQ(f.AddSubfield('b', "s"), 1u);
  EXPECT_EQ(f.subfields[0].code, 'a');
  EXPECT_TRUE(rec.Has(245));
  EXPECT_TRUE(rec.Has(245, 0, 'b'));
  EXPECT_FALSE(rec.Has(245, 0, 'b', 1));
  EXPECT_FALSE(rec.Has(245, 1));
  EXPECT_TRUE(rec.LeaderIs(5, 'c'));
  // The copy is taken before Clear, so the later checks on it prove that it shares no field
  // storage with the source.
  CHunMarcRecord copy(rec);
  rec.Clear();
  EXPECT_EQ(std::string(rec.leader, 24), kMarcNewLeader);
  EXPECT_TRUE(rec.fields.empty());
  EXPECT_EQ(rec.codePage, kkAUTO);
  EXPECT_EQ(rec.marcType, 255);
  EXPECT_EQ(copy.flavour, 2u);
  EXPECT_EQ(copy.Sub(245, 'b'), "s");
  // Each record holds its own analyser: a copy starts with an empty one bound to the copy, an
  // assignment leaves the target's as it was.
  copy.analyser.AddMessage(3, {MNum(999)});
  CHunMarcRecord second(copy);
  EXPECT_EQ(second.analyser.record, &second);
  EXPECT_TRUE(second.analyser.messages.empty());
  rec = copy;
  EXPECT_EQ(rec.analyser.record, &rec);
  EXPECT_TRUE(rec.analyser.messages.empty());
  EXPECT_EQ(rec.flavour, 2u);
  // Self-assignment has no expectation after it; it is run to show that it does not crash.
  rec = rec;
}

TEST(MarcRecord, RefusesWhatTheFormatCannotHold) {
  CHunMarcRecord rec;
  rec.FieldList(500).push_back(Data("  ", {{'a', std::string(9994, 'x')}}));  // 1+2+2+9994 = 9999
  std::string iso;
  EXPECT_EQ(rec.ToIso2709(iso), MARC_OK);
  // One more byte makes 10 000, which no longer fits the four-digit length of a directory entry.
  // The output string still holds the previous record here, so the empty result below proves that
  // a refusal clears it.
  rec.FieldList(500)[0].subfields[0].text += 'x';  // 10 000
  EXPECT_EQ(rec.ToIso2709(iso), MARC_ERR_TOO_LONG);
  EXPECT_EQ(iso, "");

  // A record over 99 999 bytes of fields each within bounds: a 40 000-character text in UTF-8.
  CHunMarcRecord big;
  std::string own;
  for (int i = 0; i < 40000; ++i) own += OwnCode(UnicodeToVarkonaChar(0x20AC));  // 3 bytes in UTF-8
  std::string utf = InternalToUtf8(own);
  ASSERT_EQ(utf.size(), 120000u);
  // 9000 is a multiple of 3, so no cut falls inside a character. The 120 000 bytes become 13
  // fields of 9000 and one of 3000, each legal by itself; only the total is too long.
  for (size_t i = 0; i < utf.size(); i += 9000) big.FieldList(500).push_back(Data("  ", {{'a', utf.substr(i, 9000)}}));
  EXPECT_EQ(big.ToIso2709(iso), MARC_ERR_TOO_LONG);
  EXPECT_EQ(big.ToIso2709(), "");

  // Delimiters inside texts and tags over 999.
  struct { unsigned tag; TMarcField f; } bad[] = {
      {1, Ctl("a\x1E" "b")}, {500, Data(" \x1F", {})}, {500, Data("  ", {{'a', "x\x1D"}})},
      {500, Data("  ", {{'\x1F', "x"}})}, {1000, Data("  ", {{'a', "x"}})}};
  // Each case gets a record of its own, so one refusal cannot cover for another. A four-digit tag
  // counts as malformed because a directory entry has room for three digits.
  for (auto& b : bad) {
    CHunMarcRecord r;
    r.FieldList(b.tag).push_back(b.f);
    EXPECT_EQ(r.ToIso2709(iso), MARC_ERR_MALFORMED) << b.tag;
  }
}

// A record at both limits at once: fields of 9 999 bytes and 99 999 bytes in all. The writer takes
// it, and yaz-marcdump reads every byte of every field back; one byte more is refused.
TEST(MarcRecord, RecordAtTheLimitsIsReadByAnOutsideReader) {
  CHunMarcRecord rec;
  const size_t full = 9994;  // 1E, 2 indicators, 1F, code, text: 9 999 bytes with the terminator
  for (int i = 0; i < 9; ++i)
    rec.FieldList(500).push_back(Data("  ", {{'a', std::string(full, 'x')}}));
  // 24 + 12 * 10 + 9 * 9 999 + (5 + last) + 1E 1D = 99 999
  const size_t last = 99999 - 24 - 12 * 10 - 9 * 9999 - 5 - 2;
  // last works out to 9857, so this field takes 9862 bytes and stays below the field limit. The
  // record is then held back by its total length alone.
  rec.FieldList(500).push_back(Data("  ", {{'a', std::string(last, 'y')}}));
  std::string iso;
  ASSERT_EQ(rec.ToIso2709(iso), MARC_OK);
  EXPECT_EQ(iso.size(), 99999u);
  EXPECT_EQ(iso.substr(0, 5), "99999");
  if (HaveProgram("yaz-marcdump")) {
    std::string dir = ScratchDir("limits");
    WriteFile(dir + "/r.mrc", iso);
    int st = -1;
    // Both output streams are captured, so a complaint of the reader shows up in the text searched
    // below.
    std::string out = RunOracle("yaz-marcdump '" + dir + "/r.mrc' 2>&1", "", &st);
    EXPECT_EQ(st, 0);
    // The fillers are different letters, so the counts tell the nine full fields (9 * 9994 = 89
    // 946) from the last one.
    EXPECT_EQ(std::count(out.begin(), out.end(), 'x'), long(9 * full));
    EXPECT_EQ(std::count(out.begin(), out.end(), 'y'), long(last));
    // The missing first letter lets the search match both "Error" and "error".
    EXPECT_EQ(out.find("rror"), std::string::npos) << out.substr(0, 300);
  }
  // The last field grows to only 9863 bytes, but the total becomes 100 000, which five digits
  // cannot express.
  rec.FieldList(500).back().subfields[0].text += 'y';
  EXPECT_EQ(rec.ToIso2709(iso), MARC_ERR_TOO_LONG);
  EXPECT_EQ(iso, "");
}

TEST(MarcRecord, GeneratedRecordsReadBackExactly) {
  // The fixed seed gives the same number sequence on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    CHunMarcRecord rec;
    std::vector<ReadField> want;
    unsigned tags = rng() % 30;
    // The map runs in ascending tag order and each vector in insertion order, which is the order
    // the directory must have.
    std::map<unsigned, std::vector<std::string>> expect;
    for (unsigned i = 0; i < tags; ++i) {
      unsigned tag = rng() % 1000;
      std::string body;
      // Tags 000 to 009 are built as control fields, without indicators or subfields.
      if (tag < 10) {
        body = std::string(rng() % 40, char('a' + rng() % 26));
        rec.FieldList(tag).push_back(Ctl(body));
      } else {
        TMarcField f{"1 ", {}};
        body = f.text;
        for (unsigned k = rng() % 6; k > 0; --k) {
          // About one text in ten may reach 2999 bytes, the others at most 49, so short and long
          // fields mix and some records pass the limits.
          std::string t(rng() % (rng() % 10 == 0 ? 3000 : 50), char('A' + rng() % 26));
          f.AddSubfield(char('a' + rng() % 26), t);
          body += '\x1F';
          // The code is taken from the stored subfield, so the expected bytes follow what
          // AddSubfield kept.
          body += f.subfields.back().code;
          body += t;
        }
        rec.FieldList(tag).push_back(f);
      }
      expect[tag].push_back(body);
    }
    std::string iso;
    // A refusal is legitimate here: five subfields of up to 2999 bytes can exceed 9999. Such
    // records are skipped, not counted as failures.
    if (rec.ToIso2709(iso) != MARC_OK) continue;
    std::vector<ReadField> got;
    std::string why;
    ASSERT_TRUE(ReadIso(iso, got, &why)) << why;
    size_t k = 0;
    for (auto& kv : expect) {
      for (auto& body : kv.second) {
        ASSERT_LT(k, got.size());
        char tag[4];
        std::snprintf(tag, sizeof tag, "%03u", kv.first);
        EXPECT_EQ(got[k].tag, tag);
        EXPECT_EQ(got[k].data, body);
        ++k;
      }
    }
    // Catches extra fields at the end, which the loop over the expected ones would not notice.
    EXPECT_EQ(k, got.size());
  }
}

TEST(MarcRecord, SortSubfields) {
  // in and out list subfield codes, one letter per subfield. The order depends on the tag: 500
  // turns "ba" into "ab", 773 leaves "ba" alone but turns "atg" into "tga", and 100 keeps "dca"
  // while "jda" becomes "ajd".
  struct { unsigned tag; std::string in, out; } cases[] = {
      {245, "abh", "ahb"},          {245, "abc", "abc"},      {650, "xa", "ax"},
      {650, "z4a", "az4"},          {260, "aabb", "abab"},    {260, "bac", "bac"},
      {260, "ffee", "fefe"},        {260, "cbaa", "baac"},    {100, "jda", "ajd"},
      {100, "dca", "dca"},          {100, "bcdja", "ajdcb"},  {600, "jba", "ajb"},
      {773, "atg", "tga"},          {773, "ba", "ba"},        {700, "e4j1a", "aje14"},
      {500, "ba", "ab"},
  };
  for (auto& c : cases) {
    CHunMarcRecord rec;
    TMarcField f{"  ", {}};
    for (size_t i = 0; i < c.in.size(); ++i) f.AddSubfield(c.in[i], std::to_string(i));
    rec.FieldList(c.tag).push_back(f);
    rec.SortSubfields();
    std::string got;
    for (auto& s : rec.FieldList(c.tag)[0].subfields) got += s.code;
    EXPECT_EQ(got, c.out) << c.tag << " " << c.in;
  }
  // Equal codes keep their order; 260 pairs $a/$b by their number.
  CHunMarcRecord rec;
  TMarcField f{"  ", {}};
  f.AddSubfield('a', "a1");
  f.AddSubfield('a', "a2");
  f.AddSubfield('b', "b1");
  f.AddSubfield('b', "b2");
  rec.FieldList(260).push_back(f);
  rec.SortSubfields();
  std::string got;
  // The texts are compared because codes alone, "abab", would not reveal that a1 and a2 had
  // changed places.
  for (auto& s : rec.FieldList(260)[0].subfields) got += s.text + ",";
  EXPECT_EQ(got, "a1,b1,a2,b2,");
}

TEST(MarcRecord, CleanSubfieldPunctuation) {
  // What is stripped depends on tag and code: 100 $a loses its final period, while 300 $a drops "
  // +" and keeps the period of "123 p.". In "(Physics)." the period and both parentheses go.
  struct { unsigned tag; char code; std::string in, out; } cases[] = {
      {245, 'a', "Title /", "Title"},
      {650, 'a', "(Physics).", "Physics"},
      {245, 'a', ".(Title", "Title"},
      {245, 'b', " : subtitle ;", "subtitle"},
      {100, 'j', "Jr.,", "Jr"},
      {100, 'a', "Smith, John.", "Smith, John"},
      {260, 'a', "Budapest :", "Budapest"},
      {300, 'a', "123 p. +", "123 p."},
      {300, 'b', "ill. ;", "ill."},
      {600, 'd', " 1900- ", "1900-"},
      {500, 'a', "Note.", "Note."},          // no row: only the parentheses rules
      {500, 'a', "(a) b)", "a) b"},           // leading "(" goes, then the unmatched ")"
      {500, 'a', "x (y)", "x (y)"},           // matched: kept
      {245, 'c', "", ""},
      {740, 'a', "   ", ""},
  };
  for (auto& c : cases) {
    CHunMarcRecord rec;
    rec.FieldList(c.tag).push_back(Data("  ", {{c.code, c.in}}));
    rec.CleanSubfieldPunctuation();
    EXPECT_EQ(rec.FieldList(c.tag)[0].subfields[0].text, c.out) << c.tag << " $" << c.code << " " << c.in;
  }
}

TEST(MarcRecord, TextForms) {
  CHunMarcRecord rec;
  rec.FieldList(1).push_back(Ctl("id1"));
  rec.FieldList(245).push_back(Data("10", {{'a', "T"}, {'b', "S"}}));
  // The full form quotes control data and indicators and gives each subfield a line of its own.
  EXPECT_EQ(rec.MarcRecordToText(), "001 'id1'\n245 '10'\n  $a T\n  $b S\n");
  // Argument 1 puts a whole field on one line with no final newline; argument 0 repeats the tag
  // for each subfield, ends each line and leaves out the control field.
  EXPECT_EQ(rec.MarcFieldsToText(1), "001 id1\n245 $a T $b S");
  EXPECT_EQ(rec.MarcFieldsToText(0), "245 $a T\n245 $b S\n");

  rec.FieldList(245)[0].subfields[0].text = "\xF5";  // ISO-8859-2 (code page 6 is read as such)
  EXPECT_EQ(rec.MarcRecordToTextAs(kkUTF8), "001 'id1'\n245 '10'\n  $a \xC5\x91\n  $b S\n");
  // kkAUTO as the target asks for no conversion, so the stored bytes come out unchanged.
  EXPECT_EQ(rec.MarcRecordToTextAs(kkAUTO), rec.MarcRecordToText());
  EXPECT_TRUE(rec.Recode(kkUTF8));
  // The second call finds the record already in UTF-8 and reports false; converting again would
  // encode the bytes C5 91 a second time.
  EXPECT_FALSE(rec.Recode(kkUTF8));
  EXPECT_EQ(rec.Sub(245, 'a'), "\xC5\x91");
  EXPECT_EQ(rec.FieldList(245)[0].text, "10");
}

TEST(MarcRecord, Templates) {
  CHunMarcRecord rec;
  rec.FieldList(650).push_back(Data(" 4", {{'a', "A"}, {'x', "X1"}, {'x', "X2"}}));
  rec.FieldList(650).push_back(Data(" 4", {{'a', "B"}}));
  // An entry is a code, the text before its first value, the text between values and the text
  // after the last. $x with X1 and X2 thus gives " -- X1; X2.".
  TMarcTemplateEntry e[] = {{'a', "", "", ""}, {'x', " -- ", "; ", "."}};
  TMarcFieldTemplate ft{650, e, 2};
  std::string out;
  rec.FormatFieldByTemplate(out, ft, 0);
  EXPECT_EQ(out, "A -- X1; X2.");
  out.clear();
  rec.FormatFieldByTemplate(out, TMarcFieldTemplate{650, e, 0}, 0);
  EXPECT_EQ(out, "");
  // After the field template come a condition, the opening, separating and closing texts and a
  // fallback. 'a' selects fields having $a, -'a' those without it, and 0 sets no condition. Both
  // 650 fields have $a, so the second row prints its fallback.
  TMarcRecordTemplate rt[] = {
      {ft, 'a', "[", " | ", "]", "none"},
      {ft, -'a', "<", "", ">", "no a"},
      {TMarcFieldTemplate{651, e, 1}, 0, "", "", "", ""},
      {TMarcFieldTemplate{651, e, 1}, 0, "", "", "", "geo?"},
  };
  rec.FormatRecordByTemplates(out, rt, 4);
  // The third row has neither a field nor a fallback and adds no line at all, not even an empty
  // one.
  EXPECT_EQ(out, "[A -- X1; X2. | B]\nno a\ngeo?\n");
}

TEST(MarcRecord, SummaryTexts) {
  CHunMarcRecord rec;
  EXPECT_EQ(rec.GetControlNumber(), "");
  EXPECT_EQ(rec.GetAuthorText(), "???");
  EXPECT_EQ(rec.GetTitleText(true), "<c\xEDm n\xE9lk\xFCl>");
  // Without 001 the control number comes from 020 $a, cut at the first blank.
  rec.FieldList(20).push_back(Data("  ", {{'a', "9630 (kötött)"}}));
  EXPECT_EQ(rec.GetControlNumber(), "9630");
  EXPECT_EQ(rec.GetSubfieldWord020(), "9630");
  rec.FieldList(1).push_back(Ctl("000123 x"));
  // Once 001 exists it wins over 020; its leading zeros are dropped and reading stops at the
  // blank, so "000123 x" gives "123".
  EXPECT_EQ(rec.GetControlNumber(), "123");
  rec.FieldList(1)[0].text = "\tAB01";
  EXPECT_EQ(rec.GetControlNumber(), "AB01");
  rec.FieldList(40).push_back(Data("  ", {{'c', "SRC"}}));
  EXPECT_EQ(rec.GetCatalogingSource(), "SRC");
  rec.FieldList(700).push_back(Data("1 ", {{'a', " Kiss, Béla "}, {'4', " ill."}}));
  EXPECT_EQ(rec.GetAuthorText(), "Kiss, Béla (ill.)");
  rec.FieldList(100).push_back(Data("1 ", {{'a', "Nagy "}, {'j', " ifj."}}));
  // 100 takes precedence over the 700 already present; $j is joined with one blank after both
  // parts are trimmed.
  EXPECT_EQ(rec.GetAuthorText(), "Nagy ifj.");
  rec.FieldList(245).push_back(Data("10", {{'b', "alcím"}}));
  EXPECT_EQ(rec.GetTitleText(true), "alcím");
  rec.FieldList(245)[0].AddSubfield('a', "Cím");
  EXPECT_EQ(rec.GetTitleText(false), "Cím");
  // $a was added after $b, yet it comes first: the title is put together by code, not by stored
  // order.
  EXPECT_EQ(rec.GetTitleText(true), "Cím : alcím");
  rec.FieldList(260).push_back(Data("  ", {{'c', "1999"}}));
  EXPECT_EQ(rec.GetPublicationDate(), "1999");
  rec.FieldList(787).push_back(Data("0 ", {{'z', "Z"}, {'w', " 12 "}}));
  EXPECT_EQ(rec.GetHostItemTitle(), "");
  rec.recordKind = 2;
  // The same 787 field gave an empty title before recordKind became 2, so the lookup depends on
  // the kind as well as on the fields.
  EXPECT_EQ(rec.GetHostItemTitle(), "Z");
  EXPECT_TRUE(rec.HasHostLink());

  // Link ids.
  rec.FieldList(774).push_back(Data("0 ", {{'w', "a1\n"}}));
  rec.FieldList(774).push_back(Data("0 ", {{'t', "no w"}}));
  rec.FieldList(774).push_back(Data("0 ", {{'w', "a2"}, {'w', "a3"}}));
  rec.FieldList(773).push_back(Data("0 ", {{'w', "h1"}}));
  // Columns are kind, mode, flag, expected count and first id. With flag 1 the id keeps its blanks
  // (" 12 "), with flag 0 it is trimmed ("12", "a1"). The three 774 fields give 2 ids: the one
  // without $w gives none, and the one with two $w counts once.
  struct { unsigned kind, mode, flag, n; std::string first; } cases[] = {
      {1, 1, 1, 0, ""}, {2, 1, 1, 1, " 12 "}, {2, 2, 1, 1, "h1"}, {3, 1, 1, 1, "h1"}, {3, 2, 1, 0, ""},
      {1, 1, 0, 1, "12"}, {1, 2, 0, 2, "a1"}, {2, 1, 0, 2, "a1"}, {3, 1, 0, 0, ""}, {2, 2, 0, 0, ""},
  };
  for (auto& c : cases) {
    // The list starts non-empty to prove that ids are appended; the first new one is therefore at
    // index 1.
    std::vector<std::string> links{"kept"};
    EXPECT_EQ(rec.CollectLinkIds(links, c.kind, c.mode, c.flag), c.n) << c.kind << c.mode << c.flag;
    if (c.n) {
      EXPECT_EQ(links[1], c.first);
    }
  }
}
