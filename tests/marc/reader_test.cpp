// ISO 2709 reader: what the writer writes reads back whole; every lie of a leader or directory
// is refused with its message; mutated and random bytes never fault (reader plus analyser).
#include "marciso.h"

#include <random>

#include "marcfix.h"

using namespace marctest;

namespace {
CHunMarcRecord Sample() {
  return MakeRecord("00000nam a2200000 i 4500",
                    {"001 id-1", "005 20240101120000.0", "008 240101s2024    hu            000 0 hun d",
                     "020 __$a963 123 456 7$jf\xC5\xB1z\xC3\xB6tt", "245 10$aCím$AParallel$bal$cSzerző", "650 _4$aX$xY$xZ", "650 _4$aW",
                     "700 1_$aKiss, Béla$4ill."});
}
std::string Iso(const CHunMarcRecord& r) {
  std::string s;
  EXPECT_EQ(r.ToIso2709(s), MARC_OK);
  return s;
}
int Read(const std::string& bytes, CHunMarcRecord& rec, size_t* used = nullptr, int* refusalCode = nullptr) {
  size_t u = 0;
  std::vector<TMarcMessage> refusal;
  int rc = ReadIso2709(bytes.data(), bytes.size(), &u, rec, &refusal);
  if (used) *used = u;
  if (refusalCode) *refusalCode = refusal.empty() ? 0 : refusal[0].code;
  EXPECT_LE(u, bytes.size());
  if (!bytes.empty()) {
    EXPECT_GE(u, 1u);
  }
  return rc;
}
}  // namespace

TEST(MarcReader, ReadsWhatTheWriterWrites) {
  CHunMarcRecord src = Sample();
  std::string iso = Iso(src);
  CHunMarcRecord back;
  size_t used = 0;
  ASSERT_EQ(Read(iso + iso, back, &used), 0);
  EXPECT_EQ(used, iso.size());
  EXPECT_EQ(std::string(back.leader, 24), iso.substr(0, 24));
  EXPECT_EQ(back.MarcRecordToText(), src.MarcRecordToText());  // upper-case $A kept
  EXPECT_EQ(back.ToIso2709(), iso);
  EXPECT_TRUE(back.analyser.messages.empty());
}

TEST(MarcReader, RefusesLies) {
  const std::string good = Iso(Sample());
  auto with = [&](size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const size_t base = size_t(std::stoul(good.substr(12, 5)));
  struct { std::string bytes; int code; } cases[] = {
      {"", 181},
      {good.substr(0, 20), 181},
      {with(0, "0x123"), 193},
      {with(0, "00010"), 193},
      {with(0, "99999"), 181},                       // longer than the file
      {good.substr(0, good.size() - 1) + "A", 191},  // no terminator at all
      {with(0, "00100") , 190},                      // the declared end is not a terminator
      {with(10, "3"), 178},
      {with(20, "5"), 179},
      {with(12, "00024"), 197},
      {with(12, "00036"), 197},                      // not on an entry boundary
      {with(base - 1, "X"), 197},                    // directory without its terminator
      {with(27, "00x4"), 196},
      {with(24, "A01"), 196},
      {with(27, "9999"), 186},                       // field beyond the record
      {with(31, "99999"), 186},
      {with(27, "0000"), 186},
      {with(27, "0003"), 186},                       // field length without its terminator
  };
  for (auto& c : cases) {
    CHunMarcRecord r = MakeRecord("", {"001 stale"});
    int code = 0;
    EXPECT_EQ(Read(c.bytes, r, nullptr, &code), c.code) << c.bytes.substr(0, 30);
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(r.fields.empty());
  }
}

TEST(MarcReader, WarnsAboutOddButReadableFields) {
  // "$a" without text, then an empty subfield code (0x1F 0x1F): made from "$a$qQ".
  std::string iso = Iso(MakeRecord("", {"245 10$a$qQ"}));
  size_t q = iso.find("\x1Fq");
  ASSERT_NE(q, std::string::npos);
  iso[q + 1] = '\x1F';
  CHunMarcRecord r;
  ASSERT_EQ(Read(iso, r), 0);
  EXPECT_TRUE(HasCode(r, 176));
  EXPECT_TRUE(HasCode(r, 163));  // $a without text
}

// An ISO 2709 record of the given fields, bodies as they are (no check of their inside).
std::string RawIso(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string dir, data;
  char num[16];
  for (const auto& f : fields) {
    std::snprintf(num, sizeof num, "%04zu%05zu", f.second.size() + 1, data.size());
    dir += f.first + num;
    data += f.second + "\x1E";
  }
  size_t base = 24 + dir.size() + 1, total = base + data.size() + 1;
  std::snprintf(num, sizeof num, "%05zu", total);
  std::string leader = std::string(num) + "nam a22";
  std::snprintf(num, sizeof num, "%05zu", base);
  leader += std::string(num) + " i 4500";
  return leader + dir + "\x1E" + data + "\x1D";
}

// Bytes of a data field that lie in no subfield (after the indicators, before the first
// delimiter, or the whole rest of a field without one) cannot be kept: the reader names the first
// of them (message 9: the byte, the tag, position 3). MARC::Record, reading the same bytes, warns
// about those fields and no others ("Invalid indicators").
TEST(MarcReader, NamesBytesOutsideEverySubfield) {
  struct {
    const char* body;
    int code;         // the reader's warning for the field, 0: none
    char stray;       // the byte message 9 names
    const char* subfields;
  } cases[] = {
      {"10xyz\x1F" "aTitle", 9, 'x', "$aTitle"},
      {"  Plain text", 9, 'P', ""},
      {"0 \x1F" "\x1F" "aT", 176, 0, "$aT"},  // an empty subfield code: no stray byte
      {"10\x1F" "aTitle", 0, 0, "$aTitle"},
      {"1\x1F" "aTitle", 162, 0, "$aTitle"},
  };
  const std::string dir = ScratchDir("stray");
  std::string all;
  for (auto& c : cases) {
    std::string iso = RawIso({{"001", "id"}, {"245", c.body}});
    all += iso;
    CHunMarcRecord r;
    ASSERT_EQ(Read(iso, r), 0) << c.body;
    EXPECT_EQ(Codes(r), c.code ? std::vector<int>{c.code} : std::vector<int>{}) << c.body;
    if (c.code == 9) {
      const TMarcMessage& m = r.analyser.messages[0];
      ASSERT_EQ(m.params.size(), 3u);
      EXPECT_EQ(m.params[0].value, c.stray);
      EXPECT_EQ(m.params[1].value, 245);
      EXPECT_EQ(m.params[2].value, 3);
    }
    std::string subs;
    for (const TMarcSubfield& sf : r.FieldList(245).at(0).subfields)
      subs += "$" + std::string(1, sf.code) + sf.text;
    EXPECT_EQ(subs, c.subfields) << c.body;
  }
  if (!HavePerlMarc()) GTEST_SKIP() << "MARC::Record is not installed";
  WriteFile(dir + "/r.mrc", all);
  std::string out = RunOracle(
      "perl -MMARC::File::USMARC -e '$f = MARC::File::USMARC->in($ARGV[0]); "
      "while ($r = $f->next) { print scalar(grep { /Invalid indicators/ } $r->warnings), qq(\\n) }' '" +
      dir + "/r.mrc'");
  std::string expected;
  for (auto& c : cases) expected += c.code == 9 ? "1\n" : "0\n";
  EXPECT_EQ(out, expected);
}

TEST(MarcReader, MutationsAndRandomBytesNeverFault) {
  unsigned iters = 20000;
  if (const char* e = getenv("MARC_FUZZ_ITERS")) iters = unsigned(std::stoul(e));
  std::mt19937 rng(2024);
  const std::string good = Iso(Sample());
  const std::string second = Iso(MakeRecord("00000cas a2200000 a 4500", {"001 x", "022 __$a1234-567X", "787 0_$wabc$v12",
                                                                         "740 02$aT$81", "740 02$aU"}));
  unsigned read = 0;
  for (unsigned it = 0; it < iters; ++it) {
    std::string s = it % 2 ? good : second;
    switch (rng() % 5) {
      case 0:  // bytes flipped
        for (unsigned k = 1 + rng() % 6; k > 0; --k) s[rng() % s.size()] = char(rng());
        break;
      case 1:  // a length or offset changed
        s[rng() % std::min<size_t>(s.size(), 60)] = char('0' + rng() % 10);
        break;
      case 2:  // directory cut
        s.erase(24 + rng() % 24, 1 + rng() % 12);
        break;
      case 3:  // record cut
        s.resize(rng() % s.size());
        break;
      default:  // random bytes
        s.assign(rng() % 200, '\0');
        for (char& c : s) c = char(rng() % 3 ? '0' + rng() % 10 : rng());
    }
    size_t pos = 0;
    while (pos < s.size()) {
      CHunMarcRecord r;
      size_t used = 0;
      if (ReadIso2709(s.data() + pos, s.size() - pos, &used, r, nullptr) == 0) {
        ++read;
        TMarcAnalyseOptions o;
        int stats[53] = {};
        o.statistics = stats;
        r.Analyse(o);
        std::vector<std::string> lines;
        FormatMarcMessages(r.analyser.messages, lines, 0);
        std::string again;
        r.ToIso2709(again);
      }
      ASSERT_GE(used, 1u);
      pos += used;
    }
  }
  EXPECT_GT(read, 0u);
}

// Random records of known tags, odd indicators, subfield codes and texts through the whole
// analysis with random options: no fault, and the formatter takes every message.
TEST(MarcReader, RandomRecordsThroughTheAnalyser) {
  unsigned iters = 1500;
  if (const char* e = getenv("MARC_FUZZ_ITERS")) iters = unsigned(std::stoul(e)) / 4 + 1;
  std::mt19937 rng(77);
  unsigned n = 0;
  const TMarcTagDef* hun = MarcTagTable(MARC_TABLE_HUN, &n);
  const char leaders6[] = "z0abcdefgijklmnopr\0x";
  const char leaders7[] = " 0abcdms\0x";
  auto text = [&](size_t max) {
    std::string t(rng() % max, ' ');
    for (char& c : t) {
      unsigned k = rng() % 10;
      c = k < 5 ? char('0' + rng() % 10) : k < 7 ? "X-( )'\".;[!"[rng() % 11] : char(1 + rng() % 255);
      if (c == 0x1D || c == 0x1E || c == 0x1F) c = 'x';
    }
    return t;
  };
  for (unsigned it = 0; it < iters; ++it) {
    CHunMarcRecord r;
    r.leader[5] = "acdnpx"[rng() % 6];
    r.leader[6] = leaders6[rng() % 20];
    r.leader[7] = leaders7[rng() % 10];
    r.leader[18] = rng() % 4 ? ' ' : 'c';
    r.leader[19] = rng() % 3 ? ' ' : 'r';
    for (unsigned k = rng() % 25; k > 0; --k) {
      unsigned tag = rng() % 5 ? unsigned(hun[rng() % n].tag) : rng() % 1000;
      TMarcField f;
      if (tag < 10) {
        f.text = text(50);
      } else {
        f.text = text(3);
        for (unsigned s = rng() % 7; s > 0; --s)
          f.subfields.push_back({"aAbcdehjvwxz82I4"[rng() % 16], text(rng() % 4 ? 30 : 300)});
      }
      r.FieldList(tag).push_back(f);
    }
    TMarcAnalyseOptions o;
    o.codePage = int(rng() % 9) - 1;
    o.targetCodePage = rng() % 4 ? 0 : int(rng() % 7);
    o.flavourArg = rng() % 3 ? 0u : rng() % 2 ? 1u : unsigned(MARC_FLAVOUR_FORCE_21);
    o.flavourFlag = uint8_t(rng() % 2);
    int stats[53] = {};
    o.statistics = stats;
    r.Analyse(o);
    std::vector<std::string> lines;
    FormatMarcMessages(r.analyser.messages, lines, 0);
    ASSERT_EQ(lines.size(), r.analyser.messages.size());
    for (const std::string& l : lines) ASSERT_EQ(l.find('\0'), std::string::npos);
  }
}
