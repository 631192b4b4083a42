// The record filter: conditions on a book with repeated fields, references to persons,
// sub-records, a byte field, dates, a coded field; a library with a word field; the validator of
// request bodies; cycles and fan-out through stored records; the pattern matcher.
#include <sys/wait.h>

#include "filtfix.h"
#include "qvdate.h"

using namespace filtfix;
using namespace minta;

namespace {

enum : unsigned { BOOK = 53, PERSON = 63, LIB = 33 };

class Filter : public FilterTest {
 protected:
  TDref book, bare, p1, p2, vol, lib;
  int32_t d2012 = 0;
  void SetUp() override {
    FilterTest::SetUp();
    d2012 = StrToDate("20120615");
    Rec a(DF_SZEMELY, 1), b(DF_SZEMELY, 2);
    ASSERT_EQ(1, ModCstr(a.mr(), 48, Own("Kovács").c_str()));
    ASSERT_EQ(1, ModCstr(b.mr(), 48, Own("Szabó").c_str()));
    a.Put(&store);
    b.Put(&store);
    p1 = a.ref;
    p2 = b.ref;
    Rec r(DF_DOK, 1);
    ASSERT_EQ(1, ModCstr(r.mr(), 48, Own("ABC").c_str()));
    ASSERT_EQ(1, ModDrefR(r.mr(), 70, 0, &p1));
    ASSERT_EQ(1, ModDrefR(r.mr(), 70, 1, &p2));
    const char* places[][2] = {{"Budapest", "Móra"}, {"Szeged", "Európa"}};
    for (unsigned i = 0; i < 2; ++i) {
      CAutoMr s;
      ASSERT_EQ(1, NewMemRec(&s.Mr, DF_S_IMPR));
      ASSERT_EQ(1, ModCstr(&s.Mr, 48, Own(places[i][0]).c_str()));
      ASSERT_EQ(1, ModCstr(&s.Mr, 50, Own(places[i][1]).c_str()));
      ASSERT_EQ(1, ModSubR(r.mr(), 57, i, &s.Mr));
    }
    ASSERT_EQ(1, ModByte(r.mr(), 4, char(0xC8)));
    ASSERT_EQ(1, ModLong(r.mr(), 7, d2012));
    ASSERT_EQ(1, ModByte(r.mr(), 66, 2));
    for (unsigned i = 0; i < 3; ++i)
      ASSERT_EQ(1, ModCstrR(r.mr(), 59, i, Own(i == 1 ? "1995" : "19" + std::to_string(80 + i)).c_str()));
    Rec v(DF_KOTET, 1);
    vol = v.ref;
    ASSERT_EQ(1, ModDrefR(r.mr(), 87, 0, &vol));
    book = r.ref;
    r.Put(&store);
    ASSERT_EQ(1, ModDref(v.mr(), 89, &book));
    v.Put(&store);
    Rec e(DF_DOK, 2);
    bare = e.ref;
    e.Put(&store);
    Rec l(DF_KONYVTAR, 1);
    ASSERT_EQ(1, ModWord(l.mr(), 102, 5));
    ASSERT_EQ(1, ModCstr(l.mr(), 16, Own("Városi").c_str()));
    lib = l.ref;
    l.Put(&store);
  }
};

TEST_F(Filter, RecordLevel) {
  // Num = 0: the verdict is And, then Reverse.
  EXPECT_EQ(1, Run(Body({}, 1), book));
  EXPECT_EQ(0, Run(Body({}, 0), book));
  EXPECT_EQ(0, Run(Body({}, 1, 1), book));
  // Any non-zero And passes as 1: a negative one never reads as an error.
  EXPECT_EQ(1, Run(Body({}, -32768), book));
  EXPECT_EQ(1, Run(Body({Cond(0, 48, foTrue)}, -2), book));
  // A record that cannot be read fails, also reversed.
  EXPECT_EQ(0, Run(Body({Cond(0, 48, foTrue)}, 1, 1), Ref(DF_DOK, 99)));
  EXPECT_EQ(-208, DrefFilterBody(nullptr, Body({}).b.data(), 14, 1, nullptr));
  // Record type and data-file lists.
  TOneFilter t = Cond(0, 48, foTrue);
  EXPECT_EQ(1, Run(Body({t}), book));
  TOneFilter other = Cond(PERSON, 48, foTrue);
  EXPECT_EQ(0, Run(Body({other}), book));
  TOneFilter df = t;
  df._Dfs[0] = DF_KOTET;
  EXPECT_EQ(0, Run(Body({df}), book));
  df._Dfs[1] = DF_DOK;
  EXPECT_EQ(1, Run(Body({df}), book));
  // AND stops at the first failing condition, OR at the first passing one.
  EXPECT_EQ(0, Run(Body({t, Cond(0, 48, foFalse)}, 1), book));
  EXPECT_EQ(1, Run(Body({Cond(0, 48, foFalse), t}, 0), book));
}

struct Case {
  const char* name;
  TOneFilter f;
  const char* text;  // ISO text operand for condition 0, or null
  int book, bare;
};

TEST_F(Filter, Table) {
  TDref nullref = Ref(DF_SZEMELY, 0);
  MakeNullDref(&nullref);
  const char cs[] = {'a', 'b', 26, 0};
  std::string trunc = Own("ab") + "\x1a";
  std::vector<Case> cases = {
      {"count gt 2 on 3 occurrences", WithInt(Cond(0, 59, foGt, 0), 2), nullptr, 1, 0},
      {"count eq 0 on absent", WithInt(Cond(0, 59, foEq, 0), 0), nullptr, 0, 1},
      {"text eq ignores case", Cond(0, 48, foEq), "abc", 1, 0},
      {"text gt empty", Cond(0, 48, foGt), "", 1, 0},
      {"text eq empty", Cond(0, 48, foEq), "", 0, 1},
      {"absent text less than x", Cond(0, 48, foLess), "x", 1, 1},
      {"absent text noteq x", Cond(0, 48, foNotEq), "x", 1, 1},
      {"text empty", Cond(0, 48, foEmpty), nullptr, 0, 1},
      {"text notempty", Cond(0, 48, foNotEmpty), nullptr, 1, 0},
      {"repeated text one", Cond(0, 59, foEq), "1995", 1, 0},
      {"byte 0xC8 eq -56", WithInt(Cond(0, 4, foEq), -56), nullptr, 1, 0},
      {"byte 0xC8 less 16", WithInt(Cond(0, 4, foLess), 16), nullptr, 1, 0},
      {"coded eq 2", WithInt(Cond(0, 66, foEq), 2), nullptr, 1, 0},
      {"date eq", WithLong(Cond(0, 7, foEq), 0), nullptr, 0, 0},
      {"absent byte empty", Cond(0, 4, foEmpty), nullptr, 0, 1},
      {"absent byte eq", WithInt(Cond(0, 4, foEq), 0), nullptr, 0, 0},
      {"dref eq p2", WithDref(Cond(0, 70, foEq), Ref(DF_SZEMELY, 2)), nullptr, 1, 0},
      {"dref eq null on absent", WithDref(Cond(0, 70, foEq), nullref), nullptr, 0, 1},
      {"dref noteq", WithDref(Cond(0, 70, foNotEq), Ref(DF_SZEMELY, 1)), nullptr, 1, 1},
      {"cnt op on values", WithInt(Cond(0, 70, foCntEq), 2), nullptr, 1, 0},
      {"sub foEmpty", Cond(0, 57, foEmpty), nullptr, 0, 1},
      // With occurrences the same two bytes are a Link, here far beyond Sum: invalid.
      {"sub foEq empty text on absent", Cond(0, 57, foEq), "", -133, 1},
      {"sub foNotEq text on absent", Cond(0, 57, foNotEq), "x", -133, 1},
      {"unknown operator", Cond(0, 48, 0xFFFF), nullptr, 0, 0},
  };
  (void)cs;
  for (const Case& c : cases) {
    Body b({c.f});
    if (c.text) b.Text(0, Own(c.text));
    EXPECT_EQ(c.book, Run(b, book)) << c.name;
    EXPECT_EQ(c.bare, Run(b, bare)) << c.name;
  }
  Body t({Cond(0, 48, foEq)});
  t.Text(0, trunc);
  EXPECT_EQ(1, Run(t, book)) << "truncated operand";
  Body t2({Cond(0, 48, foEq)});
  t2.Text(0, Own("ab") + "\x28");
  EXPECT_EQ(1, Run(t2, book)) << "second truncation mark";
  // AndRep: every occurrence, and the absent field tested once.
  TOneFilter all = Cond(0, 59, foGtEq);
  all.AndRep = 1;
  Body ar({all});
  ar.Text(0, Own("1980"));
  EXPECT_EQ(1, Run(ar, book));
  Body ar2({all});
  ar2.Text(0, Own("1990"));
  EXPECT_EQ(0, Run(ar2, book));
  TOneFilter em = Cond(0, 4, foEmpty);
  em.AndRep = 1;
  EXPECT_EQ(1, Run(Body({em}), bare));
  // The word field of a library.
  EXPECT_EQ(1, Run(Body({WithInt(Cond(LIB, 102, foEq), 5)}), lib));
  EXPECT_EQ(1, Run(Body({WithInt(Cond(LIB, 102, foGt), 4)}), lib));
}

TEST_F(Filter, Dates) {
  struct D { std::string text; int want; };
  std::vector<D> ds = {
      {";;20120101", 0}, {";;20121231", 1}, {"20120615", 1}, {"20120101;;20121231", 1},
      {"20130101;;20131231", 0}, {"20120101;;", 1}, {"20120616;;", 0}, {";;", 0}, {"", 0},
      {"2012", 0}, {"20120615;", 1},
  };
  for (const D& d : ds) {
    Body b({Cond(0, 7, foDateEq)});
    std::string own = d.text;
    for (char& c : own)
      if (c == ';') c = 0x25;
    b.Text(0, own);
    EXPECT_EQ(d.want, Run(b, book)) << d.text;
    EXPECT_EQ(0, Run(b, bare)) << d.text;
  }
}

TEST_F(Filter, LinksAndSubRecords) {
  // Book -> persons by reference: a person named "Szabó".
  TOneFilter link = Cond(BOOK, 70, foLink);
  link.Val.Link = 1;
  Body b({link, Cond(PERSON, 48, foEq)}, 1, 0, 1);
  b.Text(1, Own("szabó"));
  EXPECT_EQ(1, Run(b, book));
  Body none({link, Cond(PERSON, 48, foEq)}, 1, 0, 1);
  none.Text(1, Own("Nagy"));
  EXPECT_EQ(0, Run(none, book));
  // A sub-record: the place of the second imprint; the link shares its bytes with the text.
  TOneFilter sub = Cond(BOOK, 57, foEq);
  sub.Val.Link = 1;
  Body s({sub, Cond(0, 48, foEq)}, 1, 0, 1);
  s.Text(1, Own("Szeged"));
  EXPECT_EQ(1, Run(s, book));
  // Collecting mode: every passing occurrence of the top-level field, with the deeper step.
  ThFilterResultSet got;
  Body any({sub, Cond(0, 48, foNotEmpty)}, 1, 0, 1);
  EXPECT_EQ(1, Run(any, book, &got));
  ASSERT_EQ(2u, got.size());
  std::vector<std::vector<int>> paths;
  for (const auto& r : got) {
    std::vector<int> p;
    for (const auto& st : r.Path) p.insert(p.end(), {st.rt, st.fld, st.ndx});
    paths.push_back(p);
  }
  EXPECT_EQ((std::vector<int>{BOOK, 57, 0, 43, 48, 0}), paths[0]);
  EXPECT_EQ((std::vector<int>{BOOK, 57, 1, 43, 48, 0}), paths[1]);
  // The chain: an OR chain and an AND chain on the same record.
  TOneFilter c0 = Cond(0, 48, foFalse, 2);
  c0.ContRule = 1;
  EXPECT_EQ(1, Run(Body({c0, Cond(0, 48, foTrue)}, 1, 0, 1), book));
  c0.AndRule = 1;
  EXPECT_EQ(0, Run(Body({c0, Cond(0, 48, foTrue)}, 1, 0, 1), book));
  TOneFilter c1 = Cond(0, 48, foTrue, 2);
  c1.AndRule = 1;
  c1.ContRule = 1;
  EXPECT_EQ(1, Run(Body({c1, Cond(0, 48, foTrue)}, 1, 0, 1), book));
}

// A cycle through the data: the volume's field 89 leads to its book, the book's field 87 back
// to the volume, with the conditions pointing at each other.
TEST_F(Filter, LinkCycleThroughRecordsIsRefused) {
  TOneFilter up = Cond(0, 89, foLink);
  up.Val.Link = 1;
  TOneFilter down = Cond(0, 87, foLink);
  down.Val.Link = 0;
  Body b({up, down}, 1, 0, 1);
  store.reads = 0;
  EXPECT_EQ(-133, Run(b, vol));
  EXPECT_LT(store.reads, 10);
  // A self-link of one condition through the same reference.
  TOneFilter self = Cond(0, 70, foLink);
  self.Val.Link = 0;
  EXPECT_EQ(-133, Run(Body({self}), book));
}

TEST_F(Filter, FanOutIsBounded) {
  // 250 references to one person, and a chain of conditions each following all of them: without
  // a budget 250^k reads.
  Rec r(DF_DOK, 50);
  for (unsigned i = 0; i < 250; ++i) ASSERT_EQ(1, ModDrefR(r.mr(), 70, i, &book));
  r.Put(&store);
  Rec q(DF_DOK, 51);
  for (unsigned i = 0; i < 250; ++i) ASSERT_EQ(1, ModDrefR(q.mr(), 70, i, &r.ref));
  q.Put(&store);
  TOneFilter a = Cond(0, 70, foLink);
  a.Val.Link = 1;
  a.AndRep = 1;
  TOneFilter b2 = Cond(0, 70, foLink);
  b2.Val.Link = 2;
  b2.AndRep = 1;
  TOneFilter c = Cond(0, 70, foLink);
  c.Val.Link = 3;
  c.AndRep = 1;
  Body body({a, b2, c, Cond(0, 48, foTrue)}, 1, 0, 1);
  store.reads = 0;
  EXPECT_EQ(-133, Run(body, q.ref));
  EXPECT_LE(store.reads, long(FILTER_READ_BUDGET) + 2);
}

// One malformed body per check; the static ones are refused before any record is read.
TEST_F(Filter, Validator) {
  auto good = [] { return Body({Cond(0, 48, foTrue)}); };
  std::vector<std::pair<const char*, std::vector<uint8_t>>> bad;
  {
    Body b = good();
    bad.push_back({"short header", std::vector<uint8_t>(b.b.begin(), b.b.begin() + 13)});
    bad.push_back({"cut condition", std::vector<uint8_t>(b.b.begin(), b.b.end() - 1)});
  }
  { Body b({Cond(0, 48, foTrue)}, 1, 0, 2); bad.push_back({"Num above Sum", b.b}); }
  {
    TOneFilter c = Cond(0, 48, foTrue, 2);
    c.ContRule = 1;
    bad.push_back({"ContRule beyond Sum", Body({c}).b});
    c.ContRule = -1;
    bad.push_back({"ContRule negative", Body({c}).b});
  }
  {
    TOneFilter a = Cond(0, 48, foTrue, 2), b2 = Cond(0, 48, foTrue, 2);
    a.ContRule = 1;
    b2.ContRule = 0;
    bad.push_back({"ContRule cycle", Body({a, b2}, 1, 0, 1).b});
    TOneFilter s = Cond(0, 48, foTrue, 2);
    s.ContRule = 0;
    bad.push_back({"ContRule self", Body({s}).b});
  }
  {
    TOneFilter l = Cond(0, 70, foLink);
    l.Val.Link = 1;
    bad.push_back({"Link beyond Sum", Body({l}).b});
  }
  {
    Body b({Cond(0, 7, foDateEq)});
    b.Text(0, "20120101");
    b.b.pop_back();
    bad.push_back({"date text without NUL", b.b});
    Body o({Cond(0, 7, foDateEq)});
    o.Text(0, "x");
    TOneFilter f = o.Get(0);
    f.Val._StrOffs = uint16_t(o.b.size());
    o.Set(0, f);
    bad.push_back({"date text offset at the end", o.b});
  }
  for (const char* pat : {"(", "a\\1", "[z-a]"}) {
    Body b({Cond(0, 48, foReEq)});
    std::string own;
    for (const char* p = pat; *p; ++p) own += Own(std::string(1, *p));
    b.Text(0, own);
    bad.push_back({pat, b.b});
  }
  {
    Body b({Cond(0, 48, foReNotEq)});
    b.Text(0, std::string(256, '\x54'));
    bad.push_back({"pattern of 256 bytes", b.b});
  }
  InitRegExp();
  for (auto& c : bad) {
    store.reads = 0;
    EXPECT_EQ(-133, DrefFilterBody(&book, c.second.data(), c.second.size(), 1, nullptr)) << c.first;
    EXPECT_EQ(0, ValidateThFilter(c.second.data(), c.second.size()) == 0) << c.first;
    EXPECT_EQ(0, store.reads) << c.first;
  }
  // Checked where read: a text offset of a text condition outside the body.
  Body t({Cond(0, 48, foEq)});
  TOneFilter f = t.Get(0);
  f.Val._StrOffs = 60000;
  t.Set(0, f);
  EXPECT_EQ(0, ValidateThFilter(t.b.data(), t.b.size()));
  EXPECT_EQ(-133, Run(t, book));
  // A sub-record condition whose Link is not a condition.
  TOneFilter s = Cond(0, 57, foNotEmpty);
  s.Op = foEq;
  s.Val.Link = 7;
  EXPECT_EQ(-133, Run(Body({s}), book));
  // The length comes from the packet header: the same body in a packet.
  Body g({Cond(0, 48, foEq)});
  g.Text(0, Own("ABC"));
  Pck p(g.b, 1);
  EXPECT_EQ(1, DrefFilter(&book, p.p));
  Pck cut(std::vector<uint8_t>(g.b.begin(), g.b.end() - 2), 1);
  EXPECT_EQ(-133, DrefFilter(&book, cut.p));
}

TEST_F(Filter, Patterns) {
  InitRegExp();
  auto re = [&](TFiltOp op, uint16_t fld, const char* iso_pat, const TDref& d) {
    Body b({Cond(0, fld, op)});
    b.Text(0, Own(iso_pat));
    return Run(b, d);
  };
  EXPECT_EQ(1, re(foReEq, 48, "^a.c$", book));
  EXPECT_EQ(0, re(foReNotEq, 48, "^a.c$", book));
  EXPECT_EQ(0, re(foReEq, 48, "^x", book));
  EXPECT_EQ(1, re(foReNotEq, 48, "^x", book));
  // Absent text: false for both.
  EXPECT_EQ(0, re(foReEq, 48, ".*", bare));
  EXPECT_EQ(0, re(foReNotEq, 48, ".*", bare));
  // Word field: no text, both false.
  EXPECT_EQ(0, re(foReEq, 102, ".*", lib));
  EXPECT_EQ(0, re(foReNotEq, 102, ".*", lib));
  // Formatted numbers: the byte field's text.
  EXPECT_EQ(1, re(foReEq, 4, "^-?[0-9]+$", book));
  // Accented letters without case.
  EXPECT_TRUE(regexp_match(Own("árvíz").c_str(), Own("ÁRVÍZ").c_str()));
  EXPECT_TRUE(regexp_match(Own("ÁRVÍZTŰRŐ").c_str(), Own("^árvíztűrő$").c_str()));
  EXPECT_FALSE(regexp_match(Own("arviz").c_str(), Own("^árvíz$").c_str()));
  EXPECT_FALSE(FilterPatternValid(Own("(").c_str()));
  EXPECT_TRUE(FilterPatternValid(Own("(a|b)+").c_str()));
  // The default matcher never matches.
  FilterResetForTests();
  FilterReadRecHook = ReadHook;
  EXPECT_EQ(0, re(foReEq, 48, "^a.c$", book));
}

// Patterns come from clients: ones whose compiled form would not fit the matcher's bounds are
// refused (the filter's pattern error), and the ones accepted match in time linear in the text,
// also where a backtracking matcher takes exponential time. Ordinary patterns give what grep -E -i
// gives on the same ASCII texts.
TEST_F(Filter, HostilePatternsAreRefusedOrMatchedWithinBounds) {
  InitRegExp();
  // Nested counts past 1000 in all, one count past 1000, a program over the memory bound, a back
  // reference.
  for (const char* pat : {"((a{1,200}){1,200}){1,50}", "(((a{1,100}){1,100}){1,100})", "a{1001}",
                          "(a{1,40}){1,40}",
                          ".{1,1000}.{1,1000}.{1,1000}.{1,1000}.{1,1000}"
                          ".{1,1000}.{1,1000}.{1,1000}.{1,1000}.{1,1000}",
                          "(a|b)\\1"}) {
    EXPECT_FALSE(FilterPatternValid(Own(pat).c_str())) << pat;
    Body b({Cond(0, 48, foReEq)});
    b.Text(0, Own(pat));
    EXPECT_EQ(-133, DrefFilterBody(&book, b.b.data(), b.b.size(), 1, nullptr)) << pat;
  }
  // Exponential for a backtracking matcher, linear here.
  std::string as = Own(std::string(2000, 'a'));
  for (const char* pat : {"(a*)*b", "(a|aa)*c", "(a|a)*$b", "(.*a){12}x", "^(a+)+$"})
    EXPECT_TRUE(FilterPatternValid(Own(pat).c_str())) << pat;
  EXPECT_FALSE(regexp_match(as.c_str(), Own("(a*)*b").c_str()));
  EXPECT_FALSE(regexp_match(as.c_str(), Own("(a|aa)*c").c_str()));
  EXPECT_FALSE(regexp_match(as.c_str(), Own("(.*a){12}x").c_str()));
  EXPECT_TRUE(regexp_match(as.c_str(), Own("^(a+)+$").c_str()));

  // grep -E -i as the oracle for ordinary patterns on ASCII texts.
  struct C { const char* pat; const char* text; };
  const C cases[] = {{"beta", "alpha beta gamma"}, {"^beta", "alpha beta"},
                     {"gamma$", "beta gamma"},     {"b.t", "BETA"},
                     {"^[0-9]+$", "1995"},         {"^[0-9]+$", "19a5"},
                     {"(ab|cd){2}", "xxabcdyy"},   {"(ab|cd){3}", "abcd"},
                     {"a|b|c", "zzz"},             {"[[:digit:]]{4}", "in 1984"},
                     {"[^a-z]", "abc"},            {"colou?r", "COLOR"},
                     {"x*", ""},                   {"\\.", "a.b"},
                     {"\\.", "ab"}};
  for (const C& c : cases) {
    std::string cmd = std::string("printf '%s\\n' '") + c.text + "' | grep -E -i -q -e '" +
                      c.pat + "'";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) <= 1) << cmd;
    bool want = WEXITSTATUS(st) == 0;
    EXPECT_EQ(want, regexp_match(Own(c.text).c_str(), Own(c.pat).c_str()))
        << c.pat << " on " << c.text;
  }
}

// A condition on the password field (field 27 of the user records) is refused with the field
// error before the record is read, for every operator but the two that never look at a field,
// on its record type, on any record type and on the users' data file, also behind a chain or a
// link; the same condition on field 27 of a record type where it is no password is evaluated.
TEST_F(Filter, SecretFieldRefusedBeforeAnyRecordIsRead) {
  Rec u(DF_DOLG, 1);
  ASSERT_EQ(1, ModCstr(u.mr(), 26, Own("admin").c_str()));
  ASSERT_EQ(1, ModCstr(u.mr(), 27, Own("$y$j9T$abc$def").c_str()));
  u.Put(&store);
  const TDref missing = Ref(DF_DOLG, 99);
  const int refused = -SECRET_FIELD_ERR;
  ASSERT_EQ(-120, refused);
  for (TFiltOp op = foFalse; op <= foDateEq; ++op) {
    for (const char* probe : {"$y$", "$z"}) {
      TOneFilter onType = Cond(RT_DOLGOZO, 27, op), anyType = Cond(0, 27, op),
                 onFile = Cond(0, 27, op), count = Cond(RT_DOLGOZO, 27, op, 0);
      onFile._Dfs[0] = DF_DOLG;
      for (const TOneFilter& f : {onType, anyType, onFile, count}) {
        Body b({f});
        b.Text(0, Own(probe));
        int want = op == foTrue ? 1 : op == foFalse ? 0 : refused;
        EXPECT_EQ(want, Run(b, u.ref)) << op << " " << f.Rt;
        if (op != foTrue && op != foFalse) {
          EXPECT_EQ(refused, Run(b, missing)) << op;  // no record is read
          EXPECT_EQ(refused, ValidateThFilter(b.b.data(), b.b.size()));
        }
      }
    }
  }
  // Behind a chain and behind a link (a condition reached only through another one).
  TOneFilter head = Cond(RT_DOLGOZO, 26, foNotEmpty, 2), tail = Cond(RT_DOLGOZO, 27, foNotEmpty);
  head.ContRule = 1;
  EXPECT_EQ(refused, Run(Body({head, tail}, 1, 0, 1), u.ref));
  TOneFilter link = Cond(0, 79, foLink);
  link.Val.Link = 1;
  EXPECT_EQ(refused, Run(Body({link, Cond(0, 27, foEmpty)}, 1, 0, 1), u.ref));
  // Field 27 of the field rules (MSZAB, a kept-characters text) and of the books' data file.
  TOneFilter other = Cond(RT_MSZAB, 27, foNotEmpty), books = WithInt(Cond(0, 27, foEq, 0), 0);
  books._Dfs[0] = DF_DOK;
  EXPECT_EQ(0, Run(Body({other}), u.ref));
  EXPECT_EQ(1, Run(Body({books}), book));
  // The login name of the same record is a field like any other.
  EXPECT_EQ(1, Run(Body({Cond(RT_DOLGOZO, 26, foEq)}).Text(0, Own("admin")), u.ref));
}

// The owner rule of set membership.
int g_inset_calls = 0;
TEST_F(Filter, OwnerRule) {
  struct R { int id; unsigned owner, client; bool ok; };
  std::vector<R> rs = {
      {37, 9, 1, true},     {0, 9, 1, true},        {511, 2, 1, true}, {512, 1, 1, false},
      {1100, 1, 1, false},  {1151, 1, 1, false},    {1152, 1, 1, true}, {1152, 2, 1, false},
      {32752, 3, 3, true},  {32753, 3, 3, false},   {-1, 1, 1, false},
  };
  for (const R& r : rs) EXPECT_EQ(r.ok, FilterIndexAllowed(r.id, r.owner, r.client)) << r.id;
  FilterThShareHook = [](int, unsigned owner, unsigned client) { return owner == 2 && client == 1; };
  EXPECT_TRUE(FilterIndexAllowed(1200, 2, 1));
  EXPECT_FALSE(FilterIndexAllowed(1200, 3, 1));
  // Postings and super indexes are never opened.
  TDref d = book;
  EXPECT_EQ(0, FilterInSetIndex(600, &d, 1));
  EXPECT_EQ(0, FilterInSetIndex(1024, &d, 1));
  // foInSet through the membership hook: -1 fails; the client travels to the hook.
  FilterInSetHook = [](int id, const TDref* ref, unsigned client) {
    ++g_inset_calls;
    return int(id == 1152 && client == 4 && ref->RecId.RecNo == 2);
  };
  EXPECT_EQ(0, Run(Body({WithInt(Cond(0, 70, foInSet), -1)}), book));
  EXPECT_EQ(0, g_inset_calls);
  EXPECT_EQ(1, Run(Body({WithInt(Cond(0, 70, foInSet), 1152)}), book, nullptr, 4));
  EXPECT_EQ(0, Run(Body({WithInt(Cond(0, 70, foInSet), 1152)}), book, nullptr, 5));
  EXPECT_EQ(0, Run(Body({WithInt(Cond(0, 70, foInSet), 1152)}), bare, nullptr, 4));
}

}  // namespace
