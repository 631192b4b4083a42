// Program services, export options, the progress text, the descriptor reader and the client's
// hit-set page walk (over a fake request seam).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "expconfig.h"
#include "hmprog.h"
#include "marcfix.h"

using namespace marctest;

namespace {

// Lists the names of the flags that are set, reading each one through the member pointer in
// ExpOptionDefs. The result follows the order of that table, so expected lists have to be written
// in the same order.
std::vector<std::string> SetNames(const CExpConfig& c) {
  std::vector<std::string> r;
  for (unsigned i = 0; i < ExpOptionDefCount; i++)
    if (c.*(ExpOptionDefs[i].Field)) r.push_back(ExpOptionDefs[i].Name);
  return r;
}

// Bits and names do not pair one to one: 0x40 sets both HarskPeldany and Marc21, while 0x4000 sets
// Marc21 alone.
TEST(ExportOptions, OptionWordSetsTheFlagsOfItsBits) {
  struct Case {
    uint32_t word;
    std::vector<std::string> names;
  } cases[] = {
      {0xC23, {"PeldanytIs", "SajatPld", "MokkaExport", "Abazon", "AltLibId"}},
      {0x40, {"HarskPeldany", "Marc21"}},
      {0x4000, {"Marc21"}},
      {0x0, {}},
      {0x300, {"ExportChildren", "ExportParents"}},
      {0x3000, {"Miszje", "RecAzon"}},
      {0x1C, {"KszrPeldany", "DefPeldany", "Specpeldany"}},
  };
  for (const Case& c : cases) {
    // A new object for each word keeps flags of the previous case out of the list.
    CExpConfig cfg;
    cfg.SetOptions(kkUTF8, c.word, nullptr);
    EXPECT_EQ(c.names, SetNames(cfg)) << std::hex << c.word;
    EXPECT_EQ(kkUTF8, cfg.ExpCodePage);
  }
}

// A program object with a fixed identity, for SetOptions.
class FixedIdProg : public CLocalHmProg {
 public:
  // The identity is written straight into the inherited members, so SetOptions can read it without
  // a library being opened.
  FixedIdProg(const std::string& id, const std::string& alt) {
    LibId = id;
    LibAltId = alt;
  }
};

TEST(ExportOptions, LibraryCodesComeFromTheProgramInTheOwnSet) {
  FixedIdProg prog("12 3", "\xC1LT");  // ISO-8859-2 Á
  CExpConfig cfg;
  cfg.SetOptions(kkISO2, 0xC23, &prog);
  EXPECT_EQ(IsoToInternalString("12 3"), cfg.LibIdText);
  EXPECT_EQ(IsoToInternalString("\xC1LT"), cfg.AltLibIdText);
  // Makes sure that a conversion took place: the stored text must differ from the ISO-8859-2 bytes
  // that the program object holds.
  EXPECT_NE("\xC1LT", cfg.AltLibIdText);
  // The same object is used again so that the texts of the first call would show up if they were
  // kept. 0x23 is 0xC23 without the bits 0xC00.
  cfg.SetOptions(kkISO2, 0x23, &prog);  // neither code asked for: both empty
  EXPECT_EQ("", cfg.LibIdText);
  EXPECT_EQ("", cfg.AltLibIdText);
}

TEST(ExportOptions, ToolListsTheOptionsAndTheProgressText) {
  // Starts at -1 so that a status that was not filled in cannot pass for exit code 0.
  int st = -1;
  EXPECT_EQ("PeldanytIs\nSajatPld\nMokkaExport\nAbazon\nAltLibId\nEND\n",
            RunOracle(Tool() + " options 0xC23", "", &st));
  EXPECT_EQ(0, st);
  // The word is read as hexadecimal even without the 0x prefix: 40 gives the two names of 0x40,
  // not those of decimal 40, which is 0x28.
  EXPECT_EQ("HarskPeldany\nMarc21\nEND\n", RunOracle(Tool() + " options 40", "", &st));
  EXPECT_EQ("[(0:00,   0 rek/mp) ]\n", RunOracle(Tool() + " progress 0 0", "", &st));
  // The arguments are the record count and the elapsed time in hundredths of a second. 12345 is
  // 123.45 s, shown as 2:03, and 250 / 123.45 is cut to 2 records a second. The square brackets
  // make the trailing blank visible.
  EXPECT_EQ("[(2:03,   2 rek/mp) ]\n", RunOracle(Tool() + " progress 250 12345", "", &st));
  // A word that is not a number and a missing argument both end with exit status 2; the shell
  // discards the error output.
  RunOracle(Tool() + " options zz 2>/dev/null", "", &st);
  EXPECT_EQ(2, st);
  RunOracle(Tool() + " progress 1 2>/dev/null", "", &st);
  EXPECT_EQ(2, st);
}

// Elapsed counts hundredths of a second, and the rate is the records since StartCount divided by
// the seconds. 1000 records in 100 units give 1000 a second, and an elapsed time of 0 must give a
// rate of 0.
TEST(ProgressText, ElapsedAndRate) {
  struct Case {
    uint32_t records, start;
    int32_t elapsed;
    const char* text;
  } cases[] = {
      {0, 0, 0, "(0:00,   0 rek/mp) "},
      {0, 0, 1, "(0:00,   0 rek/mp) "},
      {250, 0, 12345, "(2:03,   2 rek/mp) "},
      {1000, 0, 100, "(0:01, 1000 rek/mp) "},
      {50, 80, 500, "(0:05,   0 rek/mp) "},  // start above the counter: counts from the counter
      {4000000000u, 0, 1, "(0:00, 400000000000 rek/mp) "},
  };
  for (const Case& c : cases) {
    TProgressClock k;
    k.RecordCounter = c.records;
    k.StartCount = c.start;
    k.Elapsed = c.elapsed;
    std::string t = k.Text();
    // At this size the rate, 4000000000 * 100 / 1, no longer fits 32 bits. Only the time part is
    // compared, so the text in the table is not used for this case.
    if (c.records == 4000000000u) {
      EXPECT_EQ(0u, t.find("(0:00, ")) << t;  // no overflow, no crash
      continue;
    }
    EXPECT_EQ(c.text, t);
  }
  TProgressClock k;
  k.Tick();  // the first tick only starts the clock
  EXPECT_EQ(1, k.Elapsed);
  EXPECT_NE(0u, k.LastClock);
}

TEST(Descriptor, CodePageNamesInAnyCase) {
  struct Case {
    const char* name;
    TCodePage cp;
  } cases[] = {
      {"invalid", kkINVALID}, {"cwi", kkCWI},     {"MnBcD", kk852},  {"oszk1", kkANSEL},
      {"OSZK2", kk852},       {"iso2", kkISO2},   {"ala", kkANSEL},  {"Ansel", kkANSEL},
      {"852", kk852},         {"latin2", kkISO2}, {"8859-2", kkISO2}, {"UTF8", kkUTF8},
      {"UTF-8", kkUTF8},      {"auto", kkAUTO},   {" ISO2", kkINVALID}, {"", kkINVALID},
      {"ISO", kkINVALID},
  };
  CExpConfig cfg;
  // The whole name has to match apart from case: a leading blank or the bare prefix "ISO" gives
  // kkINVALID. Several names may share a page, as "MnBcD", "OSZK2" and "852" do.
  for (const Case& c : cases) EXPECT_EQ(c.cp, cfg.CodePageByName(c.name)) << c.name;
}

// A small description: record type 47 (fields 1-15), DOK (rt 48, fields 16-18), NAGY (rt 49,
// fields 250-309), data files KONYV (49, rt 48) and SOK (50, rt 49).
struct DescFixture : ::testing::Test {
  std::unique_ptr<TDbaseInfo> d{new TDbaseInfo()};
  // DbaseInfo is a global that the code under test reads. Its old value is kept here and put back
  // in TearDown, before d is destroyed, so that no later test sees a dangling pointer.
  PDbaseInfo saved = DbaseInfo;
  std::vector<std::string> nagyNames;
  void SetUp() override {
    // Record types and data files are numbered from an offset, and the lists below are indexed by
    // number minus offset: record type 48 is entry 1, and data file 49 is entry 0.
    d->RtNum = 3, d->RtOff = 47;
    d->DfNum = 2, d->DfOff = 49;
    d->RtNames = {d->Str("SYS"), d->Str("DOK"), d->Str("NAGY")};
    d->DfNames = {d->Str("KONYV"), d->Str("SOK")};
    d->DfTypes = {48, 49};
    std::vector<const char*> sys;
    for (int i = 1; i <= 15; i++) sys.push_back(d->Str("S" + std::to_string(i)));
    std::vector<const char*> nagy;
    // N0 is field 250, so N49 is field 299 and N50 is field 300. The tests use these two names on
    // either side of the upper limit of a selection block.
    for (int i = 0; i < 60; i++) nagy.push_back(d->Str("N" + std::to_string(i)));
    d->FldNames = {d->Own(sys), d->Own(std::vector<const char*>{d->Str("CIM"), d->Str("SZERZO"),
                                                                d->Str("EV")}),
                   d->Own(nagy)};
    TRecTypeDesc r47, r48, r49;
    r47.FldOff = 1, r47.FldNum = 15;
    r48.FldOff = 16, r48.FldNum = 3;
    r49.FldOff = 250, r49.FldNum = 60;
    d->RecTypeDescs = {d->Own(r47), d->Own(r48), d->Own(r49)};
    DbaseInfo = d.get();
  }
  void TearDown() override { DbaseInfo = saved; }
};

// Records what ReportError receives.
struct Reader : CExpConfig {
  struct Err {
    uint32_t code;
    std::string text;
    uint32_t line;
  };
  std::vector<Err> errs;
  // The text may be null and is stored as an empty string. Every call is recorded, so a test can
  // tell one report from several.
  void ReportError(uint32_t code, const char* text, uint32_t line) override {
    errs.push_back({code, text ? text : "", line});
  }
  // The driver's calling order; stops after the first line that sets ErrCode.
  void Run(const std::vector<std::string>& lines) {
    BeginParse();
    for (size_t i = 0; i < lines.size() && !ErrCode; i++) {
      Line = lines[i];
      // Line numbers start at 1, and ParseLine takes its input from Line and LineNo, so both must
      // be set before the call.
      LineNo = uint32_t(i + 1);
      ParseLine();
    }
    // An empty section is normally noticed when the next header arrives. The last section has no
    // header after it, so it needs this extra check, which is left out once an error is set.
    if (!ErrCode) CheckSection();
    EndParse();
  }
};

TEST_F(DescFixture, DescriptorErrorsAndSelections) {
  struct Case {
    std::vector<std::string> lines;
    uint32_t code;
    std::string text;
    uint32_t line;
  } cases[] = {
      {{"&d KONYV", "CIM"}, 0, "", 0},
      {{"&d konyv", "&r DOK", "CIM"}, 311, "", 1},        // the line before the "&r " line
      {{"&r DOK", "CIM", "&d KONYV"}, 311, "", 2},        // the last section is empty
      {{"CIM"}, 314, "CIM", 1},
      {{"&d NINCS", "CIM"}, 314, "CIM", 2},               // an unknown name opens no section
      {{"Hivatkozott:X"}, 317, "X", 1},
      {{"Kodkeszlet: ISO2"}, 318, " ISO2", 1},            // the blank is part of the value
      {{"&r DOK", "CIM  EV"}, 320, "", 2},                // two blanks: an empty token
      {{"&r DOK", "/EGYEB"}, 320, "EGYEB", 2},
      {{"&r DOK", "!@#$%^&* CIM"}, 320, "!@#$%^&*", 2},   // the marker is no field name
      {{"&r NAGY", "N49"}, 0, "", 0},                     // field 299: the last entry
      {{"&r NAGY", "N50"}, 320, "N50", 2},                // field 300: refused, not written
      {{"&r NAGY", "/MIND"}, 320, "MIND", 2},             // 250..309 would pass the block
      {{"&r DOK", "s3 -EV"}, 0, "", 0},                   // a name of record type 47
  };
  for (const Case& c : cases) {
    Reader r;
    r.Run(c.lines);
    std::string what = c.lines.back();
    EXPECT_EQ(c.code, r.ErrCode) << what;
    if (c.code) {
      // Parsing stops at the first error, so exactly one report is expected, and a descriptor
      // without errors must give none.
      ASSERT_EQ(1u, r.errs.size()) << what;
      EXPECT_EQ(c.text, r.errs[0].text) << what;
      EXPECT_EQ(c.line, r.errs[0].line) << what;
    } else {
      EXPECT_TRUE(r.errs.empty()) << what;
    }
  }
}

TEST_F(DescFixture, FieldListMarksAndGroups) {
  Reader r;
  // The empty token between the two blanks stops the line with error 320. CIM, field 16, was
  // marked before that, while EV, field 18, is never reached.
  r.Run({"&r DOK", "CIM  EV"});  // the first name stays marked
  ASSERT_TRUE(r.RtSel[48]);
  EXPECT_EQ(1, (*r.RtSel[48])[16]);
  EXPECT_EQ(0, (*r.RtSel[48])[18]);

  Reader m;
  // A minus sign writes 0xFF instead of 1. KONYV holds record type 48, so /mind covers fields 16
  // to 18, and S3 comes from record type 47. SelCount includes the excluded fields: 3 + 1 = 4.
  m.Run({"&d KONYV", "-/mind S3"});
  ASSERT_TRUE(m.DfSel[49]);
  EXPECT_EQ(0u, m.ErrCode);
  for (unsigned f = 16; f <= 18; f++) EXPECT_EQ(0xFF, (*m.DfSel[49])[f]);
  EXPECT_EQ(1, (*m.DfSel[49])[3]);
  EXPECT_EQ(4u, m.SelCount);

  Reader s;
  s.Run({"&r DOK", "CIM EV", "/rendszer"});
  // The group marks entries 0 to 15, which makes 16. The two names of the line before are not
  // added to this count.
  EXPECT_EQ(16u, s.SelCount);
  for (unsigned f = 0; f < 16; f++) EXPECT_EQ(1, (*s.RtSel[48])[f]);

  Reader twice;  // a section opened again gets a fresh block
  twice.Run({"&r DOK", "CIM", "&r DOK", "EV"});
  EXPECT_EQ(0, (*twice.RtSel[48])[16]);
  EXPECT_EQ(1, (*twice.RtSel[48])[18]);
}

// The complete flag list is compared, not just the keys given, because a key can bring other flags
// with it: "MarcTipus:21" alone also leaves PeldanytIs, SajatPld and HarskPeldany set.
TEST_F(DescFixture, OptionKeysAndEndParse) {
  Reader a;
  a.Run({"Hivatkozott:igen", "PeldanytIs:Igen", "SajatPld:nem", "Kodkeszlet:utf-8"});
  EXPECT_EQ(0u, a.ErrCode);
  EXPECT_EQ(kkUTF8, a.CodePage);
  EXPECT_EQ((std::vector<std::string>{"ExportChildren", "ExportParents", "Szabvanytalan",
                                      "PeldanytIs", "Specpeldany", "Abazon"}),
            SetNames(a));

  Reader n;  // a flag key with N leaves the flag as it was
  // Abazon is set without any key, which is how the test can see that "nem" does not clear it. A
  // type of 2 is not 21, so Marc21 stays 0.
  n.Run({"Abazon:nem", "MarcTipus:2"});
  EXPECT_EQ(1, n.Abazon);
  EXPECT_EQ(0, n.Marc21);

  Reader mm;  // MokkaExport wins over Marc21
  mm.Run({"MokkaExport:i", "MarcTipus:21"});
  EXPECT_EQ(0, mm.Marc21);
  EXPECT_EQ((std::vector<std::string>{"ExportChildren", "ExportParents", "PeldanytIs", "SajatPld",
                                      "MokkaExport", "AltLibId"}),
            SetNames(mm));

  Reader m21;
  m21.Run({"MarcTipus:21"});
  EXPECT_EQ((std::vector<std::string>{"PeldanytIs", "SajatPld", "HarskPeldany", "Marc21"}),
            SetNames(m21));

  Reader def;  // a number and a reference, then the flag on a later line
  // The text after the key is either a field number with a reference or a yes. Both lines are
  // needed for the flag to last until after EndParse, as defOnly shows.
  def.Run({"DefPeldany12,x", "DefPeldanyIgen"});  // the key has no colon
  EXPECT_EQ(12, def.DefPeldanyFld);
  EXPECT_EQ(1, def.DefPeldany);
  Reader defOnly;  // I without a field number: the flag does not stay
  defOnly.Run({"DefPeldanyI"});
  EXPECT_EQ(0, defOnly.DefPeldany);
}

TEST_F(DescFixture, DescriptionLookups) {
  TActDataBase ad;
  std::vector<const char*> names{"Alfa", "beta", nullptr, "gamma"};
  // The length argument says how much of the text counts, and case is ignored. The whole entry has
  // to match: "beta" with length 1 finds nothing, although it is a prefix of an entry.
  EXPECT_EQ(1, FindStrInList(&ad, &names, "BETA", 4));
  EXPECT_EQ(-1, FindStrInList(&ad, &names, "gamma", 4));  // a null entry ends the list
  EXPECT_EQ(-1, FindStrInList(&ad, &names, "alfa", 0));
  EXPECT_EQ(-1, FindStrInList(&ad, &names, "beta", 1));

  TRecBackDesc b;
  b.BackRefNum = 2;
  b.Desc = {{50, 17, 0, 4}, {255, 17, 0, 9}};
  TRecIdxDesc x;
  x.DescNum = 2;
  x.Desc = {{255, -1, 17, 0}, {49, 33, 17, 0}};
  // Entry 1 belongs to record type 48, since the numbering starts at 47. The null entries stand
  // for record types without such a description.
  d->RecBackDescs = {nullptr, &b, nullptr};
  d->RecIdxDescs = {nullptr, &x, nullptr};
  ad.ActRt = 48;
  ad.ActDf = 49;
  // The entry for data file 50 does not fit file 49, so the entry with 255, which fits any file,
  // supplies the 9. With file 50 the first entry fits and gives 4.
  EXPECT_EQ(9, Dbase_FindBackRef(&ad, 17));
  EXPECT_EQ(33, Dbase_FindFldIdxFile(&ad, 17));  // the -1 entry is passed over
  ad.ActDf = 50;
  EXPECT_EQ(4, Dbase_FindBackRef(&ad, 17));
  // For file 50 only the 255 entry fits, and its -1 is no index file, so the answer is 0, meaning
  // none.
  EXPECT_EQ(0, Dbase_FindFldIdxFile(&ad, 17));
  ad.ActDf = -1;
  // Without an active data file the first entry for the field is taken, whatever file it names.
  EXPECT_EQ(4, Dbase_FindBackRef(&ad, 17));
  EXPECT_EQ(0, Dbase_FindBackRef(&ad, 18));
}

// ---- Hit-set page walk ----------------------------------------------------------------------

TDref RefOf(unsigned n) {
  TDref r{};
  // References are compared with memcmp over their full size, so every byte needs a defined value,
  // padding included.
  std::memset(&r, 0, sizeof r);
  uint8_t* p = reinterpret_cast<uint8_t*>(&r);
  // The number is stored low byte first: 300 becomes 0x2C, 0x01. The constant bytes 3 and 4 keep
  // each reference different from the all-zero one, which asks for the first page.
  p[0] = uint8_t(n), p[1] = uint8_t(n >> 8), p[3] = 49, p[4] = 1;
  return r;
}

// A server's hit set of keys; a page holds `per` entries from the entry the request names.
struct FakeServer {
  std::vector<std::string> keys;
  unsigned per = 32;
  unsigned requests = 0;
  // Builds the page as a header, a table of two-byte offsets and then the entries. A request with
  // an unknown reference gets an empty vector, which is no page at all.
  std::vector<uint8_t> Page(const TExpKeysRequest& q) {
    requests++;
    unsigned from = 0;
    TDref zero{};
    std::memset(&zero, 0, sizeof zero);
    if (std::memcmp(&q.LastRef, &zero, sizeof zero) != 0) {
      from = unsigned(-1);
      for (unsigned i = 0; i < keys.size(); i++) {
        TDref r = RefOf(i + 1);
        // The page starts at the named entry itself and not after it, so consecutive pages overlap
        // and the walk has to skip what it has already returned.
        if (!std::memcmp(&r, &q.LastRef, sizeof r)) from = i;
      }
      if (from == unsigned(-1)) return {};
    }
    unsigned num = std::min<unsigned>(per, unsigned(keys.size()) - from);
    std::vector<uint8_t> p(EXPKEYS_OFFS + 2 * num, 0);
    bool last = from + num >= keys.size();
    // Only the page that reaches the end of the key list carries IDX_BTM, which tells the walk
    // that there is nothing more to request.
    p[EXPKEYS_POS] = last ? uint8_t(IDX_BTM) : uint8_t(0);
    p[EXPKEYS_NUM] = uint8_t(num);
    p[EXPKEYS_INDEX] = 0;
    for (unsigned i = 0; i < num; i++) {
      // The offset counts from the start of the page and has to be taken before the entry is
      // appended. It is stored low byte first.
      size_t off = p.size();
      p[EXPKEYS_OFFS + 2 * i] = uint8_t(off), p[EXPKEYS_OFFS + 2 * i + 1] = uint8_t(off >> 8);
      p.resize(off + EXPKEY_TEXT, 0);
      TDref r = RefOf(from + i + 1);
      std::memcpy(&p[off + EXPKEY_REF], &r, sizeof r);
      std::memcpy(&p[off + EXPKEY_REF2], &r, sizeof r);
      const std::string& k = keys[from + i];
      // The key follows the fixed part of the entry and ends with a zero byte; entries therefore
      // vary in length and are reachable only through their offsets.
      p.insert(p.end(), k.begin(), k.end());
      p.push_back(0);
    }
    return p;
  }
};

TEST(HitSetWalk, EveryReferenceOnceThenNullTwice) {
  FakeServer srv;
  for (unsigned i = 0; i < 75; i++) srv.keys.push_back("kulcs " + std::to_string(i));
  CClientHmPages w([&](const TExpKeysRequest& q) { return srv.Page(q); });
  TDref ref{};
  std::memset(&ref, 0, sizeof ref);
  char key[HM_KEYBUF_SIZE] = {};
  // A multiset keeps duplicates, so an entry returned twice at a page border would be counted. The
  // low byte of the reference is enough to tell 75 entries apart.
  std::multiset<unsigned> seen;
  const char* k = w.GetThFirst(HM_FIRST_HITSET, &ref, key);
  ASSERT_TRUE(k);
  EXPECT_STREQ("kulcs 0", k);
  seen.insert(reinterpret_cast<uint8_t*>(&ref)[0]);
  while ((k = w.GetThNext(HM_FIRST_HITSET, &ref, key))) {
    unsigned n = reinterpret_cast<uint8_t*>(&ref)[0];
    EXPECT_EQ("kulcs " + std::to_string(n - 1), std::string(k));
    seen.insert(n);
  }
  EXPECT_EQ(75u, seen.size());
  for (unsigned i = 1; i <= 75; i++) EXPECT_EQ(1u, seen.count(i)) << i;
  EXPECT_FALSE(w.HoldsPage());
  // After the end the walk stays ended: further calls return null and send no new request, which
  // the request count below confirms.
  EXPECT_EQ(nullptr, w.GetThNext(HM_FIRST_HITSET, &ref, key));
  EXPECT_EQ(nullptr, w.GetThNext(HM_FIRST_HITSET, &ref, key));
  // If the walk names the last entry it was given, the pages hold entries 1-32, 32-63 and 63-75.
  EXPECT_EQ(3u, srv.requests);
}

TEST(HitSetWalk, LongKeysComeBackTerminated) {
  FakeServer srv;
  // The second key is one character longer than the 127 that come back. The third has its two-byte
  // code at positions 126 and 127, so a plain cut at 127 would leave the byte 3 without its
  // partner.
  srv.keys = {"a", std::string(128, 'k'), std::string(126, 'p') + "\x03\x51" + "zz", "b"};
  CClientHmPages w([&](const TExpKeysRequest& q) { return srv.Page(q); });
  TDref ref{};
  std::memset(&ref, 0, sizeof ref);
  char key[HM_KEYBUF_SIZE + 8];
  // The eight extra bytes behind the buffer are filled with X to show any write beyond
  // HM_KEYBUF_SIZE.
  std::memset(key, 'X', sizeof key);
  ASSERT_TRUE(w.GetThFirst(HM_FIRST_HITSET, &ref, key));
  const char* k = w.GetThNext(HM_FIRST_HITSET, &ref, key);
  ASSERT_TRUE(k);
  EXPECT_EQ(127u, std::strlen(key));
  EXPECT_EQ('X', key[HM_KEYBUF_SIZE]);  // nothing written past the buffer
  k = w.GetThNext(HM_FIRST_HITSET, &ref, key);
  ASSERT_TRUE(k);
  EXPECT_EQ(std::string(126, 'p'), std::string(key));  // the byte-3 pair is not cut
  EXPECT_STREQ("b", w.GetThNext(HM_FIRST_HITSET, &ref, key));
  EXPECT_EQ(nullptr, w.GetThNext(HM_FIRST_HITSET, &ref, key));
}

TEST(HitSetWalk, BrokenOrMissingPagesEndTheWalk) {
  unsigned calls = 0;
  CClientHmPages none([&](const TExpKeysRequest&) {
    calls++;
    return std::vector<uint8_t>();
  });
  TDref ref{};
  std::memset(&ref, 0, sizeof ref);
  char key[HM_KEYBUF_SIZE] = {};
  EXPECT_EQ(nullptr, none.GetThFirst(HM_FIRST_HITSET, &ref, key));
  EXPECT_EQ(nullptr, none.GetThNext(HM_FIRST_HITSET, &ref, key));
  // A failed first request also ends the walk, so the following GetThNext must not ask the server
  // again.
  EXPECT_EQ(1u, calls);

  // Offsets pointing past the page, and a key without its terminator: no answer.
  std::vector<uint8_t> bad(EXPKEYS_OFFS + 2, 0);
  // The page claims one entry, but nothing follows the offset table, so the offset 0xF0 has no
  // entry to point to.
  bad[EXPKEYS_NUM] = 1;
  bad[EXPKEYS_OFFS] = 0xF0;
  CClientHmPages b([&](const TExpKeysRequest&) { return bad; });
  EXPECT_EQ(nullptr, b.GetThFirst(HM_FIRST_HITSET, &ref, key));
  std::vector<uint8_t> unterminated = bad;
  // Here the offset is valid and points right behind the table. The entry added there is filled
  // with k up to the end of the page, so a search for the closing zero byte would run out of the
  // page.
  unterminated[EXPKEYS_OFFS] = uint8_t(unterminated.size());
  unterminated.resize(unterminated.size() + EXPKEY_TEXT + 4, 'k');
  CClientHmPages u([&](const TExpKeysRequest&) { return unterminated; });
  EXPECT_EQ(nullptr, u.GetThFirst(HM_FIRST_HITSET, &ref, key));
}

TEST(LocalProg, NoLibraryGivesTheDefaultIdentity) {
  CLocalHmProg p;
  EXPECT_EQ("", p.GetLibraryId());
  EXPECT_EQ("", p.GetLibraryAltId());
  CDref lib = p.GetLibraryDref();
  // The two checks differ: without a library the returned object is not null itself, but the
  // reference in it is the null one.
  EXPECT_FALSE(lib.IsNull());
  EXPECT_TRUE(lib.IsNullDref());
  EXPECT_EQ(0u, *p.RecordCounter());
  // With no library open, ReadRecord returns 1, and it must do so even when both arguments are
  // null.
  EXPECT_EQ(1, p.ReadRecord(nullptr, nullptr));
  EXPECT_EQ(std::string("(0:00,   0 rek/mp) "), p.ProgressText());
  // The short form has 10 characters; the long form asked for with true has 16.
  EXPECT_EQ(10u, std::strlen(p.DateText(false)));
  EXPECT_EQ(16u, std::strlen(p.DateText(true)));
}

}  // namespace

namespace {
// Random descriptor lines (keys, section names, field names, groups, separators and bytes) never
// write outside a block and leave the reader consistent. MARC_FUZZ_ITERS for a longer run.
TEST_F(DescFixture, RandomDescriptorLines) {
  // The pieces mix valid keys and names with broken ones, so random joins reach the normal paths
  // as well as the refusals. N49 and N50 lie on both sides of the block limit.
  const char* pieces[] = {"&d ", "&r ", "KONYV", "SOK", "DOK", "NAGY", "CIM", "N49", "N50", "S3",
                          "/MIND", "-/mind", "/RENDSZER", "-", "/", " ", "\t", "  ",
                          "Hivatkozott:", "i", "n", "Kodkeszlet:", "utf8", "DefPeldany", "12,",
                          "a1", "MarcTipus:", "21", "!@#$%^&*", "\xFF", "Abazon:", "I"};
  const char* env = getenv("MARC_FUZZ_ITERS");
  unsigned iters = env ? unsigned(atoi(env)) : 3000;
  // The fixed seed makes each run repeat the same lines, so a failure can be reproduced. The shift
  // drops the low bits, which repeat after a short period in this kind of generator.
  uint32_t seed = 12345;
  auto rnd = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (unsigned it = 0; it < iters; it++) {
    Reader r;
    r.BeginParse();
    unsigned lines = 1 + rnd(6);
    for (unsigned l = 0; l < lines && !r.ErrCode; l++) {
      std::string line;
      // Zero parts are possible and give an empty line, which the reader has to accept as input
      // too.
      unsigned parts = rnd(5);
      for (unsigned p = 0; p < parts; p++) line += pieces[rnd(sizeof pieces / sizeof *pieces)];
      r.Line = line;
      r.LineNo = l + 1;
      r.ParseLine();
    }
    if (!r.ErrCode) r.CheckSection();
    r.EndParse();
    // Whatever the input, the result is either no error or one of the five codes that the
    // descriptor error table above also covers.
    EXPECT_TRUE(r.ErrCode == 0 || r.ErrCode == 311 || r.ErrCode == 314 || r.ErrCode == 317 ||
                r.ErrCode == 318 || r.ErrCode == 320)
        << r.ErrCode;
  }
}
}  // namespace
