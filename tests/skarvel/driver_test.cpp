// The query run against a fake server: question splitting, parameters and set substitutions, the
// count line and the skip/max checks, explain and profile, the listing outputs.
#include <gtest/gtest.h>

#include <map>

#include "qvunicode.h"
#include "skdriver.h"
#include "vkexcept.h"

namespace {

// Passes through wide characters to the encoding the driver exchanges with the server. Tests use
// it both to build the expected arguments and to let the fake answer in that encoding.
std::string Own(const std::string& iso) { return UnicodeToVarkona(IsoToUnicode(iso)); }

// The data file comes first in the argument list, the record number second. Value initialisation
// zeroes whatever members are not set here, so equal arguments give equal references.
TDref Ref(unsigned df, unsigned no) {
  TDref r{};
  r.RecId.RecNo = no;
  r.RecId.Dfile = df;
  r.UniqNum = 1;
  return r;
}

// Stands in for the server: it stores what the driver passes and answers from the public fields a
// test has set. Nothing is reset between runs, so a test that reuses one server still sees
// recorded values and totals from earlier runs.
class FakeServer : public IQueryServer {
 public:
  std::string compiled_text;
  unsigned compile_flags = 0;
  std::vector<std::string> pars, sets;
  std::string plan;
  std::vector<uint32_t> times;
  // Run hands out this hit set number and EachHit expects the same one back. The value 0xFFFF
  // plays the case without a hit set.
  uint16_t th = 7;
  std::vector<TDref> hits;
  // Runs parallel to hits: EachHit reads keys[i] for a hit i when keys are asked for, so it must
  // never be shorter than hits in such a run.
  std::vector<std::string> keys;
  bool used_library = false;
  TDref library{};
  int prints = 0;
  bool print_templ = false;
  PrintState print_state;
  std::wstring print_params;
  bool print_has_params = false;

  // Becomes the result of UseLibrary. Setting it to false makes the driver refuse the run with 7.
  bool known_library = true;
  bool UseLibrary(const TDref& lib) override {
    used_library = true;
    library = lib;
    return known_library;
  }
  std::string Compile(const std::string& q, unsigned flags) override {
    compiled_text = q;
    compile_flags = flags;
    // A fixed token that Explain and Run check, which proves that the driver hands on the compiled
    // form and not the question text.
    return "QCODE";
  }
  std::string Explain(const std::string& c, const std::vector<std::string>& p,
                      const std::vector<std::string>& s) override {
    EXPECT_EQ("QCODE", c);
    pars = p;
    sets = s;
    return Own(plan);
  }
  void Run(const std::string& c, const std::vector<std::string>& p, const std::vector<std::string>& s,
           std::vector<uint32_t>* t, uint16_t* hitset, uint32_t* size) override {
    EXPECT_EQ("QCODE", c);
    pars = p;
    sets = s;
    // The times pointer may be null when the caller wants no timing; the hit set and size pointers
    // must be valid.
    if (t) *t = times;
    *hitset = th;
    *size = uint32_t(hits.size());
  }
  bool EachHit(uint16_t hitset, bool with_keys, uint32_t skip, uint32_t max,
               const std::function<bool(const TDref&, const std::string&)>& fn) override {
    EXPECT_EQ(th, hitset);
    // The maximum is an end position in the whole hit list, not a number of hits: skip 2 and max 5
    // visit indexes 2, 3 and 4. A max of 0 means no limit.
    for (uint32_t i = skip; i < hits.size() && (max == 0 || i < max); ++i)
      if (!fn(hits[i], with_keys ? Own(keys[i]) : std::string())) return true;
    return true;
  }
  PDbRec ReadRecord(const TDref&, size_t*) override { return nullptr; }
  IHmProg* Programs() override { return nullptr; }
  // A null parameter pointer leaves print_params at its earlier value, so print_has_params has to
  // be checked to tell whether this call brought any.
  bool Print(bool templ, PrintState& state, uint16_t, uint16_t, const std::wstring* params) override {
    ++prints;
    print_templ = templ;
    print_has_params = params != nullptr;
    if (params) print_params = *params;
    // A fixed count, independent of hits, which the driver must read back from the state: it shows
    // up as $ThRecNum=4 in the php output. The copy is taken after this so that it includes the
    // count.
    state.Printed = 4;
    print_state = state;
    return true;
  }
};

struct Outcome {
  std::string out, err;
  int rc = 0;
};

// Runs the driver once and gathers both output streams in full. The callbacks refer to the local
// result, which works because they are used only during the call. An exception from RunQuery
// passes through to the test, and the text gathered so far is lost.
Outcome Go(const QueryOptions& o, FakeServer& s) {
  Outcome r;
  QueryIo io;
  io.Out = [&](const std::string& t) { r.out += t; };
  io.Err = [&](const std::string& t) { r.err += t; };
  r.rc = RunQuery(o, s, io);
  return r;
}

// Record numbers run from 1 to 10, so the hit with number i sits at index i - 1 and its key ends
// in the same number.
FakeServer TenHits() {
  FakeServer s;
  for (unsigned i = 1; i <= 10; ++i) {
    s.hits.push_back(Ref(48, i));
    s.keys.push_back("kulcs " + std::to_string(i));
  }
  return s;
}

// Each row is checked twice, on SplitQuestion alone and on the text that reaches Compile.
// Semicolons and line ends both separate, pieces are trimmed, empty ones vanish, and the rest are
// joined by a single line feed.
TEST(QueryDriverQuestion, SplittingTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"cim=alma", "cim=alma"},
      {"a;b", "a\nb"},
      {"a;;", "a"},
      {" a \t; \tb ;", "a\nb"},
      {"a\r\nb\n", "a\nb"},
      {";;a", "a"},
      {"  ", ""},
      // Inside a quoted text ";" belongs to the search text (";;" is the interval mark).
      {"KERESS EV=\"1990;;2000\"", "KERESS EV=\"1990;;2000\""},
      {"KERESS EV='1990;;2000'; KERESS CIM=x", "KERESS EV='1990;;2000'\nKERESS CIM=x"},
      {"a=\"it's;x\";b", "a=\"it's;x\"\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.second, SplitQuestion(c.first)) << c.first;
    FakeServer s = TenHits();
    QueryOptions o;
    o.Question = c.first;
    o.Count = true;
    Go(o, s);
    EXPECT_EQ(Own(c.second), s.compiled_text);
    EXPECT_EQ(0u, s.compile_flags);
  }
  FakeServer s = TenHits();
  QueryOptions o;
  o.Question = u8"szerző=Petőfi";
  o.NoOpt = true;
  o.Count = true;
  Go(o, s);
  // The no-optimisation option travels as this compile flag; the table above expects 0 without it.
  EXPECT_EQ(0x4000u, s.compile_flags);
  EXPECT_EQ(Own("szerző=Petőfi"), s.compiled_text);
}

TEST(QueryDriverQuestion, ParametersAndSetSubstitutions) {
  FakeServer s = TenHits();
  QueryOptions o;
  o.Question = "%1 and %2";
  o.Count = true;
  o.Par = {u8"első", "2"};
  o.Set = {"H5=1152", "=7"};
  Go(o, s);
  EXPECT_EQ((std::vector<std::string>{Own("első"), "2"}), s.pars);
  // Every substitution becomes two neighbouring entries, name and then value. An empty name is
  // kept as an empty entry, so the pairs stay aligned.
  EXPECT_EQ((std::vector<std::string>{Own("H5"), "1152", "", "7"}), s.sets);
  // Values that do not split into exactly two pieces: "H5" gives one, "a=b=c" three. The refusal
  // is an exception that leaves RunQuery, not a return code.
  for (const char* bad : {"H5", "a=b=c", ""}) {
    QueryOptions b = o;
    b.Set = {bad};
    try {
      Go(b, s);
      ADD_FAILURE() << "no exception for '" << bad << "'";
    } catch (const varkona_exception& e) {
      EXPECT_EQ(208u, e.Code()) << bad;
      EXPECT_EQ(143u, e.SubCode()) << bad;
    }
  }
  // A trailing delimiter adds no piece: "H=" is one piece (refused), "H=1=" two (accepted).
  EXPECT_EQ(2u, SplitPieces("H=1", "=").size());
  EXPECT_EQ(1u, SplitPieces("H=", "=").size());
  EXPECT_EQ(2u, SplitPieces("H=1=", "=").size());
}

// The shown number is the smaller of max and the size, less skip: skip 2 and max 5 of 10 give 3,
// max 20 gives 10. The bracketed part appears only when skip or max is given, and an empty hit set
// with skip 0 is not refused.
TEST(QueryDriverCount, CountLineTable) {
  struct Case {
    const char* name;
    uint32_t skip, max;
    size_t hits;
    bool count, nocount;
    std::string line;
    int rc;
  };
  const Case cases[] = {
      {"skip 2 max 5", 2, 5, 10, false, false, "Találatok: 10 (3 megjelenített)\n", 0},
      {"skip 2", 2, 0, 10, false, false, "Találatok: 10 (8 megjelenített)\n", 0},
      {"max 20", 0, 20, 10, false, false, "Találatok: 10 (10 megjelenített)\n", 0},
      {"neither", 0, 0, 10, false, false, "Találatok: 10\n", 0},
      {"no hits, max 5", 0, 5, 0, false, false, "Találatok: 0 (0 megjelenített)\n", 0},
      {"no hits", 0, 0, 0, false, false, "Találatok: 0\n", 0},
      {"nocount", 0, 0, 10, false, true, "", 0},
      {"count and nocount", 0, 0, 10, true, true, "Találatok: 10\n", 0},
      {"skip past the end", 12, 0, 10, false, false, "", 7},
      {"skip equal to the size", 10, 0, 10, false, false, "", 7},
      {"skip equal to max", 5, 5, 10, false, false, "", 7},
      {"max below skip", 6, 4, 10, false, false, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer s = TenHits();
    s.hits.resize(c.hits);
    QueryOptions o;
    o.Question = "q";
    o.Skip = c.skip;
    o.Max = c.max;
    o.Count = c.count;
    o.NoCount = c.nocount;
    o.Dref = true;
    Outcome r = Go(o, s);
    EXPECT_EQ(c.rc, r.rc);
    if (c.rc == 0) {
      // Only the start of the output is compared, because the references follow the count line.
      EXPECT_EQ(0u, r.out.find(c.line));
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_EQ("", r.out);
      // The check against max wins over the one against the size. Skip 6 with max 4 gets the first
      // message; skip 12 with max 0 gets the second, since 0 means that no maximum was given.
      bool vs_max = c.max && c.skip >= c.max;
      EXPECT_EQ(vs_max ? "HIBA: A --skip paraméter értéke kisebb kell, hogy legyen a --max paraméter értékénél\n"
                       : "HIBA: A --skip paraméter értéke kisebb kell, hogy legyen a találati halmaz méreténél\n",
                r.err);
    }
  }
}

TEST(QueryDriverOutput, ReferenceAndKeyListingsHonourSkipAndMax) {
  FakeServer s = TenHits();
  QueryOptions o;
  o.Question = "q";
  o.Dref = true;
  o.Skip = 2;
  o.Max = 5;
  Outcome r = Go(o, s);
  EXPECT_EQ(0, r.rc);
  std::string want = "Találatok: 10 (3 megjelenített)\n";
  // Skip 2 and max 5 leave indexes 2 to 4, which are record numbers 3 to 5.
  for (unsigned i = 3; i <= 5; ++i) want += Dref2Str(&s.hits[i - 1]) + "\n";
  EXPECT_EQ(want, r.out);
  o.Dref = false;
  o.Expand = true;
  o.NoCount = true;
  o.Skip = 0;
  o.Max = 2;
  r = Go(o, s);
  EXPECT_EQ(Dref2Str(&s.hits[0]) + ": kulcs 1\n" + Dref2Str(&s.hits[1]) + ": kulcs 2\n", r.out);
}

TEST(QueryDriverOutput, CountOnlyPhpAndNoHitSet) {
  FakeServer s = TenHits();
  QueryOptions o;
  o.Question = "q";
  o.Count = true;
  Outcome r = Go(o, s);
  EXPECT_EQ("Találatok: 10\n", r.out);
  EXPECT_EQ(0, s.prints);
  o.Php = true;
  r = Go(o, s);
  EXPECT_EQ("<?php\n// skarvel php output\n$ThSize=10;\n\n?>\n", r.out);
  // Without a hit set the return code is -1, yet the php output is still complete and reports a
  // size of 0.
  s.th = 0xFFFF;
  s.hits.clear();
  r = Go(o, s);
  EXPECT_EQ(-1, r.rc);
  EXPECT_EQ("<?php\n// skarvel php output\n$ThSize=0;\n\n?>\n", r.out);
}

TEST(QueryDriverOutput, PrintModulesGetTheirStateAndParameters) {
  FakeServer s = TenHits();
  QueryOptions o;
  o.Question = "q";
  o.HasDep = true;
  o.Dep = 2;
  o.SysAll = true;
  o.Megj = true;
  o.Max = 4;
  o.Skip = 1;
  Outcome r = Go(o, s);
  EXPECT_EQ("Találatok: 10 (3 megjelenített)\n\n", r.out);
  ASSERT_EQ(1, s.prints);
  EXPECT_FALSE(s.print_templ);
  // The value of the depth option comes first, then the switches, separated by blanks.
  EXPECT_EQ(L"2 /SYSALL /MEGJ", s.print_params);
  EXPECT_EQ(1, s.print_state.Framed);
  EXPECT_EQ(0, s.print_state.RawText);
  // The window goes to the print module unreduced as max 4 and skip 1, while the count line shows
  // the difference, 3.
  EXPECT_EQ(4u, s.print_state.MaxCount);
  EXPECT_EQ(1u, s.print_state.SkipCount);
  // Template printing: no count line, raw text, the template parameters.
  QueryOptions t;
  t.Question = "q";
  t.FilePrt = " \tsablon.tpl \n";
  r = Go(t, s);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(s.print_templ);
  EXPECT_EQ(L"sablon.tpl", s.print_params);
  EXPECT_EQ(1, s.print_state.RawText);
  // Blanks only: no template; php: no frame, the record count after the listing.
  t.FilePrt = "   ";
  t.Php = true;
  r = Go(t, s);
  EXPECT_FALSE(s.print_templ);
  EXPECT_EQ(L" /PHP", L" " + s.print_params);
  EXPECT_EQ(0, s.print_state.Framed);
  EXPECT_EQ("<?php\n// skarvel php output\n$ThSize=10;\n\n// skarvel php recnum\n$ThRecNum=4;\n\n?>\n", r.out);
  // Standard printing without parameters hands over none.
  QueryOptions n;
  n.Question = "q";
  Go(n, s);
  EXPECT_FALSE(s.print_has_params);
}

TEST(QueryDriverPlan, ExplainAndProfile) {
  FakeServer s = TenHits();
  s.plan = "Terv:\n* U cim=alma\n  reszlet\n* & es\n* % szur";
  QueryOptions o;
  o.Question = "cim=alma";
  o.Explain = true;
  Outcome r = Go(o, s);
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("Question: 'cim=alma'\n\n" + s.plan + "\n", r.out);
  EXPECT_EQ(0, s.prints);

  // Only lines that begin with an asterisk count as steps; the heading and the indented detail
  // line are dropped.
  EXPECT_EQ((std::vector<std::string>{"* U cim=alma", "* & es", "* % szur"}), PlanSteps(s.plan));
  struct Case {
    const char* name;
    std::vector<uint32_t> times;
    std::string text;
  };
  // Times and plan steps are paired by position and the total is the sum of the times, 5 + 6 + 7 =
  // 18. Surplus times are printed without a step text, and steps without a time are left out.
  const Case cases[] = {
      {"equal counts", {5, 6, 7},
       "Végrehajtási idő: 18ms\n     5ms * U cim=alma\n     6ms * & es\n     7ms * % szur\n\n"},
      {"more times than plan lines", {1, 2, 3, 4, 5},
       "Végrehajtási idő: 15ms\n     1ms * U cim=alma\n     2ms * & es\n     3ms * % szur\n     4ms \n     5ms \n\n"},
      {"fewer times", {9}, "Végrehajtási idő: 9ms\n     9ms * U cim=alma\n\n"},
      {"no times", {}, "Végrehajtási idő: 0ms\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.times = c.times;
    QueryOptions p;
    p.Question = "cim=alma";
    p.Profile = true;
    p.Count = true;
    r = Go(p, s);
    EXPECT_EQ(c.text + "Találatok: 10\n", r.out);
    p.Profile = false;
    p.Runtime = true;
    r = Go(p, s);
    // The runtime option prints just the total, so the expected text is cut after its first line
    // feed.
    EXPECT_EQ(c.text.substr(0, c.text.find('\n') + 1) + "Találatok: 10\n", r.out);
  }
}

TEST(QueryDriverOutput, FileOutputChecks) {
  FakeServer s = TenHits();
  QueryOptions o;
  o.Question = "q";
  o.HasSave = true;
  o.Save = "/nonexistent/dir";
  Outcome r = Go(o, s);
  EXPECT_EQ(7, r.rc);  // refused before any output line
  EXPECT_EQ("", r.out);
  EXPECT_EQ("HIBA: A megadott könyvtárnév érvénytelen: '/nonexistent/dir'\n", r.err);
  QueryOptions h;
  h.Question = "q";
  h.HasHunMarc = true;
  // An existing directory, so that the character set is what gets refused. The message shows its
  // name in lower case.
  h.HunMarc = "/tmp";
  h.HasHunChset = true;
  h.HunChset = "LATIN1";
  r = Go(h, s);
  EXPECT_EQ(7, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("HIBA: A megadott HunMarc karakterkészlet érvénytelen: 'latin1'\n", r.err);
}

TEST(QueryDriverOutput, KvtSelectsTheLibrary) {
  FakeServer s = TenHits();
  QueryOptions o;
  o.Question = "q";
  o.Count = true;
  o.HasKvt = true;
  o.Kvt = "C12";
  Go(o, s);
  EXPECT_TRUE(s.used_library);
  // The reference was typed with a capital letter and comes back in lower case, so its letter case
  // does not matter.
  EXPECT_EQ("c12", Dref2Str(&s.library));
  // A library the database does not have: refused with 7 before any output, not read as the
  // main library.
  FakeServer none = TenHits();
  none.known_library = false;
  Outcome r = Go(o, none);
  EXPECT_EQ(7, r.rc);
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("'--kvt C12' (az adatbázisban nincs ilyen könyvtár)")) << r.err;
}

}  // namespace
