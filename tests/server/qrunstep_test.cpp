// The query runner's steps on hand-made statements (tests/ker/kerd_maker.h): each opcode's
// sub-request byte for byte as the request builders make it, the lists in force, set operands and
// their registers, sorts by name, projections, the record filter request, stored queries with
// their nesting limit and cancels, reference parameters and parameter values.
#include "qrun_harness.h"

#include "../ker/kerd_maker.h"
#include "filtpck.h"
#include "thproj.h"
#include "thservice.h"

namespace {

// Operand codes are a base plus a register number. In the statements below, the last step writes
// S(0), and the set that S(0) names is the one the reply returns. The other S and T registers
// carry sets between steps.
constexpr uint16_t S(int n) { return uint16_t(KOP_SX + n); }
constexpr uint16_t T(int n) { return uint16_t(KOP_TMP + n); }

// Builds one step of a statement. The operands come in as int because callers pass sums such as
// KOP_RECORD + list, which are narrowed to 16 bits here. The default op2 of -1 marks a step
// without a second operand.
UtSpec Ut(uint16_t code, uint16_t hnum, int op1, int op2 = -1) {
  UtSpec u;
  u.code = code;
  u.hnum = int16_t(hnum);
  u.op1 = int16_t(op1);
  u.op2 = int16_t(op2);
  return u;
}

// A body as it stands in a packet (bodies shorter than 16 bytes are padded with zeros).
Bytes Pad(Bytes b) {
  if (b.size() < 16) b.resize(16, 0);
  return b;
}

// Builds the search request a step is expected to send, with the same request builder that other
// callers use, so tests compare whole bodies and not single fields. The pointers in k borrow from
// keys, which is a by-value copy and lives until the request is built. Callers give as many index
// entries as keys. And is 1 when all the keys must match and 0 when one is enough.
Bytes Find(std::vector<int> index, std::vector<std::string> keys, int And,
           std::vector<uint8_t> dfs) {
  std::vector<const char*> k;
  for (const std::string& s : keys) k.push_back(s.c_str());
  return Pad(Layout_FindKeyRec2(int(keys.size()), index.data(), k.data(), 0xFFFF, 25, 1, 0x11FF, And,
                            int(dfs.size()), dfs.data(), NO_LOCK_REQ));
}

// A field of the sample description whose type (without the repetition bit) is `type`.
bool FieldOfType(TFieldType type, int* rt, int* fld) {
  for (int r = 0; r < 256; r++) {
    if (!Dbase_IsRt(DbaseInfo, r)) continue;
    unsigned first = Dbase_RtFldOff(TDB_rt(r)), num = Dbase_RtFldNum(TDB_rt(r));
    for (unsigned f = first; f < first + num; f++) {
      // Both sides are masked, so a repeated field matches its plain type and the caller may pass
      // either form.
      if ((Dbase_RtFldType(TDB_rt(r), f) & 0x7FFF) == (type & 0x7FFF)) {
        *rt = r;
        *fld = int(f);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Fixture whose maker mk gathers one statement: strings are added with mk.str, which returns the
// number that steps use as an operand, and steps go into mk.uts. Tests with several cases replace
// only mk.uts and keep the strings, so numbers taken before the loop stay valid.
class QueryStep : public QRunHarness {
 protected:
  KerdMaker mk;
  void SetUp() override {
    QRunHarness::SetUp();
    mk.parinfo();
  }
  // Builds the block anew from mk at each call, so a test may change the steps and run again.
  // extra carries the parameter values and goes together with QRUN_PARAMS in flags.
  std::vector<ClientAns> RunBlock(uint16_t flags = 1, const Bytes& extra = {}) {
    return Run(RunReq(mk.build(), flags, extra));
  }
  // Hides the harness function of the same name so that tests can pass a std::string. The text
  // goes through c_str(), so it ends at its first zero byte.
  std::string Own(const std::string& a) { return qrun_harness::Own(a.c_str()); }
};

// The fakes number new sets from 2000 in the order they are made: the two searches give 2000 and
// 2001, and joining them gives 2002, the set in the reply. The second search names no files or
// indexes, yet must go out with data files 48 and 49 and index 50 from the first.
TEST_F(QueryStep, KeySearchesKeepTheListsInForceAndCombine) {
  uint16_t a = mk.str(Own("alma")), b = mk.str(Own("korte"));
  UtSpec k1 = Ut(SZOVEG_CODE, S(1), a);
  k1.dfNum = 2;
  k1.dfs = {48, 49};
  k1.ifNum = 1;
  k1.ifs = {50};
  mk.uts.push_back(k1);
  mk.uts.push_back(Ut(INTV_CODE, S(2), a, b));  // no lists: the ones in force
  mk.uts.push_back(Ut(ES_OPCODE, S(0), S(1), S(2)));
  std::vector<ClientAns> ans = RunBlock();
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8002);
  EXPECT_EQ(W(ans[0].body, 2), 2002);
  EXPECT_EQ(L(ans[0].body, 4), 3);
  ASSERT_EQ(g.subs.size(), 3u);
  EXPECT_EQ(g.subs[0], Find({50}, {Own("alma")}, 1, {48, 49}));
  // An interval goes out as one key, its two ends joined by the byte 0x07, not as two keys.
  EXPECT_EQ(g.subs[1], Find({50}, {Own("alma") + "\x07" + Own("korte")}, 1, {48, 49}));
  EXPECT_EQ(g.subs[2], Pad(Layout_ThThOp(2000, 2001, TH_AND_TH, 0x11FF)));
  ExpectClean(2002);
}

TEST_F(QueryStep, MultiKeySearchSendsOneRequestWithAKeyPerTerm) {
  uint16_t a = mk.str(Own("alma")), b = mk.str(Own("b")), c = mk.str(Own("c"));
  // The first word counts the words after it: two terms of three words each make 6. A term is its
  // code and two string numbers, with 0xFFFF where a plain term has no second string.
  uint16_t list = mk.str(Words({6, SZOVEG_CODE, a, 0xFFFF, INTV_CODE, b, c}));
  for (uint16_t code : {SZOVEG_ES_OPCODE, SZOVEG_VAGY_OPCODE}) {
    SCOPED_TRACE(code);
    // Fresh fakes forget the recorded requests and restart the set numbers, so each case can
    // expect the same numbers whatever ran before it.
    g = FakeServices();
    mk.uts.clear();
    UtSpec u = Ut(code, S(0), KOP_RECORD + list);
    u.ifNum = 2;
    u.ifs = {50, 51};
    mk.uts.push_back(u);
    std::vector<ClientAns> ans = RunBlock();
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(W(ans[0].body, 0), 0x8002);
    ASSERT_EQ(g.subs.size(), 1u);
    // Both codes must give the same request but for the flag that tells whether all terms or just
    // one must match. The interval term is again a single key, so two terms make two keys.
    EXPECT_EQ(g.subs[0], Find({50, 51}, {Own("alma"), Own("b") + "\x07" + Own("c")},
                              code == SZOVEG_ES_OPCODE ? 1 : 0, {}));
  }
}

// Each case runs a search into S1 and then the step under test on it. The two set operators take
// S1 on both sides, so 2000 must appear twice in the request: equal operands are sent on, not
// simplified away.
TEST_F(QueryStep, HitSetStepsAsTheBuildersMakeThem) {
  uint16_t a = mk.str(Own("alma"));
  struct Case {
    UtSpec ut;
    Bytes want;  // the second sub-request (the first is the search into S1, set 2000)
  };
  UtSpec lim = Ut(SZUKITS_CODE, S(0), S(1));
  lim.dfNum = 2;
  lim.dfs = {48, 57};
  // The limit request takes the data files as 16-bit numbers, unlike the search request in Find,
  // which takes them as bytes.
  int16_t dfs[2] = {48, 57};
  std::vector<Case> cases = {
      {Ut(COPY_OPCODE, S(0), S(1)), Pad(Layout_IdxGetInfo(2000))},
      {Ut(DUPLICATE_OPCODE, S(0), S(1)), Pad(Layout_DupTh(2000))},
      {lim, Pad(Layout_ThLimit(2000, 0, 2, dfs, 0x11FF))},
      {Ut(VAGY_OPCODE, S(0), S(1), S(1)), Pad(Layout_ThThOp(2000, 2000, TH_OR_TH, 0x11FF))},
      {Ut(DENEM_OPCODE, S(0), S(1), S(1)), Pad(Layout_ThThOp(2000, 2000, TH_MIN_TH, 0x11FF))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ut.code);
    g = FakeServices();
    g.live.clear();
    mk.uts.clear();
    UtSpec k = Ut(SZOVEG_CODE, S(1), a);
    k.ifNum = 1;
    k.ifs = {50};
    mk.uts.push_back(k);
    mk.uts.push_back(c.ut);
    std::vector<ClientAns> ans = RunBlock();
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(W(ans[0].body, 0), 0x8002);
    ASSERT_EQ(g.subs.size(), 2u);
    EXPECT_EQ(g.subs[1], c.want);
    // kills counts the kills for each set number. Some cases name 2000 through two operands or two
    // registers, and a count of 2 would mean that the run killed it once for each name.
    for (auto& kk : g.kills) EXPECT_EQ(kk.second, 1);
  }
}

// An empty left side already decides ES and DENEM, so the two searches are the only requests and
// the run ends with KEY_NOT_FOUND. VAGY still has a result, the right side's set, and sends a
// third request.
TEST_F(QueryStep, EmptyOperandsOfSetOperators) {
  // S1 finds nothing, S2 finds a set (2000).
  struct Case {
    uint16_t code;
    bool empty;       // the run's result is empty
    size_t subs;      // sub-requests to the fakes
  };
  uint16_t a = mk.str(Own("alma"));
  for (Case c : {Case{ES_OPCODE, true, 2}, Case{VAGY_OPCODE, false, 3},
                 Case{DENEM_OPCODE, true, 2}}) {
    SCOPED_TRACE(c.code);
    g = FakeServices();
    // The hit counts of the searches in order. The first finds nothing and uses up no set number,
    // which is why the second search gets 2000.
    g.findSizes = {0, 5};
    mk.uts.clear();
    UtSpec k = Ut(SZOVEG_CODE, S(1), a);
    k.ifNum = 1;
    k.ifs = {50};
    mk.uts.push_back(k);
    // Names no index, so it also shows that index 50 stays in force after a step that found
    // nothing.
    mk.uts.push_back(Ut(SZOVEG_CODE, S(2), a));
    mk.uts.push_back(Ut(c.code, S(0), S(1), S(2)));
    std::vector<ClientAns> ans = RunBlock();
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(g.subs.size(), c.subs);
    if (c.empty) {
      EXPECT_EQ(W(ans[0].body, 0), 0x8FF0);
      EXPECT_EQ(W(ans[0].body, 4), KEY_NOT_FOUND);
      ExpectClean();
    } else {
      // VAGY with one empty side gives the other side's own set: kept, killed never.
      ASSERT_EQ(W(ans[0].body, 0), 0x8002);
      EXPECT_EQ(W(ans[0].body, 2), 2000);
      // No set operation is sent for VAGY with one empty side. The third request only asks for the
      // data of the set that remains.
      EXPECT_EQ(g.subs.back(), Pad(Layout_IdxGetInfo(2000)));
      ExpectClean(2000);
    }
  }
}

// Two registers name set 2000, then TMP0 is overwritten. The run must see that S1 still holds the
// set and leave it alone, or the last copy would return a set that is already dead.
TEST_F(QueryStep, ASetKeptByCopySurvivesTemporariesAndIsKilledOnce) {
  uint16_t a = mk.str(Own("alma"));
  UtSpec k = Ut(SZOVEG_CODE, T(0), a);
  k.ifNum = 1;
  k.ifs = {50};
  mk.uts.push_back(k);                               // TMP0 = 2000
  mk.uts.push_back(Ut(COPY_OPCODE, S(1), T(0)));     // S1 names 2000 too
  // The step with i = 0 replaces TMP0, the register that first held 2000. The loop makes 25 new
  // sets, none of them the result, so exactly those 25 are killed.
  for (int i = 0; i < 25; i++) mk.uts.push_back(Ut(SZOVEG_CODE, T(i), a));  // 2001..2025
  mk.uts.push_back(Ut(COPY_OPCODE, S(0), S(1)));
  std::vector<ClientAns> ans = RunBlock();
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8002);
  EXPECT_EQ(W(ans[0].body, 2), 2000);
  EXPECT_EQ(g.kills.count(2000), 0u);
  EXPECT_EQ(g.kills.size(), 25u);
  ExpectClean(2000);
}

// Set 4321 exists before the run and is named by a string operand. It must outlive the run both
// when its register is overwritten and when the run ends, while the run's own search set 2000 is
// killed once.
TEST_F(QueryStep, SetsNamedByNumberAreNeverKilledByTheRun) {
  uint16_t a = mk.str(Own("alma")), named = mk.str(Own("4321"));
  g.live[4321] = 7;
  mk.uts.push_back(Ut(COPY_OPCODE, S(1), KOP_NAMED + named));
  mk.uts.push_back(Ut(COPY_OPCODE, T(0), KOP_NAMED + named));
  UtSpec k = Ut(SZOVEG_CODE, T(0), a);  // replaces TMP0's copy of the user's set
  k.ifNum = 1;
  k.ifs = {50};
  mk.uts.push_back(k);
  mk.uts.push_back(Ut(ES_OPCODE, S(0), S(1), T(0)));
  std::vector<ClientAns> ans = RunBlock();
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8002);
  EXPECT_EQ(g.subs[0], Pad(Layout_IdxGetInfo(4321)));
  EXPECT_EQ(g.kills.count(4321), 0u);
  EXPECT_EQ(g.live.count(4321), 1u);
  EXPECT_EQ(g.kills[2000], 1);
}

// Each statement has one faulty step: a named set whose name is no number, a set parameter and a
// value parameter that were not supplied, and an unknown opcode. The run must stop before it sends
// a request, and the message must hold both the error number and the step's mark U0:.
TEST_F(QueryStep, OperandErrorsEndTheRunWithTheirMessage) {
  uint16_t a = mk.str(Own("alma"));
  struct Case {
    UtSpec ut;
    int err;
    const char* text;
  };
  std::vector<Case> cases = {
      {Ut(COPY_OPCODE, S(0), KOP_NAMED + mk.str(Own("nev"))), errNoHx, "Q106"},
      {Ut(COPY_OPCODE, S(0), KOP_PARSET + 1), errNoHx, "Q105"},
      {Ut(SZOVEG_CODE, S(0), KOP_PAR + 1), errParNum, "Q103"},
      {Ut(36 + 1, S(0), a), errInternalMem, "Q202"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g = FakeServices();
    mk.uts = {c.ut};
    std::vector<ClientAns> ans = RunBlock();
    ASSERT_EQ(ans.size(), 1u);
    ASSERT_EQ(W(ans[0].body, 0), 0x8FF0);
    EXPECT_EQ(W(ans[0].body, 4), c.err);
    EXPECT_EQ(ErrText(ans[0]).compare(0, 4, c.text), 0) << ErrText(ans[0]);
    EXPECT_NE(ErrText(ans[0]).find("U0:"), std::string::npos) << ErrText(ans[0]);
    EXPECT_TRUE(g.subs.empty());
    ExpectClean();
  }
}

// The limit covers the finished key with its added characters: 253 characters and one on each side
// make 255 and run, while 254 make 256 and end with Q109.
TEST_F(QueryStep, BracketedParameterOf255CharactersRunsAndLongerIsRefused) {
  for (size_t n : {253u, 254u}) {
    SCOPED_TRACE(n);
    g = FakeServices();
    mk.uts.clear();
    UtSpec k = Ut(SZOVEG_CODE, S(0), KOP_PAR + KOP_PAR_BEFORE + KOP_PAR_AFTER + 1);
    k.ifNum = 1;
    k.ifs = {50};
    mk.uts.push_back(k);
    mk.parinfo({0xFFFE});
    mk.ParNum = 1;
    std::vector<ClientAns> ans = RunBlock(1 | QRUN_PARAMS, Params({std::string(n, 'x')}));
    ASSERT_EQ(ans.size(), 1u);
    if (n == 253) {
      EXPECT_EQ(W(ans[0].body, 0), 0x8002);
      std::string open = qrun_harness::Own("(");
      EXPECT_EQ(g.subs[0], Find({50}, {open + std::string(n, 'x') + open}, 1, {}));
    } else {
      EXPECT_EQ(W(ans[0].body, 4), errOther);
      EXPECT_EQ(ErrText(ans[0]).compare(0, 4, "Q109"), 0);
    }
  }
}

// A name that starts with the mark is looked up among the formats, and one without it among the
// stored sorts. The two lookups fail with different errors. In both failures only the search has
// gone out, and its set must not be killed twice.
TEST_F(QueryStep, SortByNameFindsFormsFormatListsAndSortRecords) {
  uint16_t a = mk.str(Own("alma"));
  ASSERT_FALSE(DbaseInfo->FormaListNames.empty());
  ASSERT_FALSE(DbaseInfo->FormaNames.empty());
  std::string list = DbaseInfo->FormaListNames[0];
  // The last form is taken because its expected number is its place in the list, so a lookup that
  // returned 0 for every form would show whenever there is more than one.
  std::string form = DbaseInfo->FormaNames.back();
  g.sorts["cim szerint"] = "a12";
  TDref sortRef;
  ASSERT_EQ(check_dref("a12", 0, &sortRef), 0);
  struct Case {
    std::string text;
    Bytes want;  // empty: the error below
    int err;
  };
  std::string mark = "\x03\x33";
  std::vector<Case> cases = {
      {mark + Own("fomezo"), Pad(Layout_ThSort(2000, 0x11FE, nullptr)), 0},
      {mark + Own(list), Pad(Layout_ThSort(2000, 0x8000, nullptr)), 0},
      {mark + Own(form), Pad(Layout_ThSort(2000, uint16_t(DbaseInfo->FormaNames.size() - 1), nullptr)),
       0},
      {mark + Own("nincsilyen"), {}, OTHER_NDX_ERR},
      {Own("cim szerint"), Pad(Layout_ThSort(2000, 0, &sortRef)), 0},
      {Own("nincs ilyen"), {}, errBadInputFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g = FakeServices();
    // The reset above dropped the stored sorts, so the one that the cases use is put back.
    g.sorts["cim szerint"] = "a12";
    // Works on a copy, so the strings of one case do not pile up in mk for the next. The string
    // number a is valid in the copy too.
    KerdMaker m = mk;
    uint16_t t = m.str(c.text);
    UtSpec k = Ut(SZOVEG_CODE, S(1), a);
    k.ifNum = 1;
    k.ifs = {50};
    m.uts = {k, Ut(RENDEZZ_SZOVEG_OPCODE, S(0), S(1), t)};
    std::vector<ClientAns> ans = Run(RunReq(m.build()));
    ASSERT_EQ(ans.size(), 1u);
    if (c.err) {
      EXPECT_EQ(W(ans[0].body, 4), c.err);
      EXPECT_EQ(g.subs.size(), 1u);
    } else {
      EXPECT_EQ(W(ans[0].body, 0), 0x8002);
      ASSERT_EQ(g.subs.size(), 2u);
      EXPECT_EQ(g.subs[1], c.want);
    }
    for (auto& kk : g.kills) EXPECT_EQ(kk.second, 1);
  }
}

// Both projection steps must fill the same default fields and then only their own part. VETITS
// gives one projection for each of its two indexes and passes its data file on. UTALJ gives a
// single projection by record type and field.
TEST_F(QueryStep, ProjectionsStartFromTheDefaultRequest) {
  uint16_t a = mk.str(Own("alma"));
  int rt = 0, fld = 0;
  ASSERT_TRUE(FieldOfType(DREF_FLD, &rt, &fld));
  UtSpec k = Ut(SZOVEG_CODE, S(1), a);
  k.ifNum = 1;
  k.ifs = {50};
  UtSpec v = Ut(VETITS_CODE, S(0), S(1));
  v.ifNum = 2;
  v.ifs = {50, 51};
  v.dfNum = 1;
  v.dfs = {48};
  UtSpec u = Ut(UTALJ_CODE, S(0), S(1));
  u.RecType = int16_t(rt);
  u.flds = {int16_t(fld), 0};
  for (const UtSpec& step : {v, u}) {
    SCOPED_TRACE(step.code);
    g = FakeServices();
    mk.uts = {k, step};
    std::vector<ClientAns> ans = RunBlock();
    ASSERT_EQ(ans.size(), 1u);
    ASSERT_EQ(g.subs.size(), 2u);
    ASSERT_EQ(g.subs[1].size(), sizeof(rpThProj) + 1);
    rpThProj p;
    std::memcpy(&p, g.subs[1].data(), sizeof p);
    EXPECT_EQ(p.Code, srThProj);
    EXPECT_EQ(p.ThNum, 2000);
    EXPECT_EQ(p.FormaList, 0x11FF);
    EXPECT_EQ(p.MaxNum, 0xFFFF);
    EXPECT_EQ(p.KeyNum, 0xFFFF);
    EXPECT_EQ(p.Lock, NO_LOCK_REQ);
    EXPECT_EQ(p.MaxStep, 1);
    // The comparison counts as 1 for UTALJ, so this expects 1 projection there and 2 for VETITS.
    EXPECT_EQ(p.ProjNum, 2 - (step.code == UTALJ_CODE));
    if (step.code == VETITS_CODE) {
      EXPECT_EQ(p.ResDfiles[0], 48);
      // The data file list ends with -1, so with one file the end mark stands in the second place,
      // and with none in the first.
      EXPECT_EQ(p.ResDfiles[1], -1);
      EXPECT_EQ(p.Proj[0].Ifile, 50);
      EXPECT_EQ(p.Proj[1].Ifile, 51);
      EXPECT_EQ(p.Proj[2].Ifile, 0);
    } else {
      EXPECT_EQ(p.Proj[0].Rtype, rt);
      EXPECT_EQ(p.Proj[0].Fld[0], fld);
      EXPECT_EQ(p.ResDfiles[0], -1);
    }
    EXPECT_EQ(p.Proj[1].Rtype, -1);
  }
}

namespace {

// A filter program: leaves (rt, fld, filter, operand) joined by OR, the last node the root.
uint16_t FilterRecord(KerdMaker& mk, const std::vector<std::tuple<int, int, int, uint16_t>>& leaves,
                      unsigned depth = 1) {
  std::vector<uint16_t> nodes, offs;
  for (auto& l : leaves) {
    offs.push_back(uint16_t(2 * nodes.size()));
    uint32_t code = VNODE_LEAF;
    nodes.push_back(uint16_t(code));
    nodes.push_back(uint16_t(code >> 16));
    nodes.push_back(uint16_t(depth));
    nodes.push_back(uint16_t(std::get<2>(l)));
    nodes.push_back(std::get<3>(l));
    // Repeats the same field depth times, which is enough to make a path of a chosen length.
    for (unsigned d = 0; d < depth; d++) {
      nodes.push_back(uint16_t(std::get<0>(l)));
      nodes.push_back(uint16_t(std::get<1>(l)));
      nodes.push_back(0);
    }
  }
  unsigned count = unsigned(leaves.size());
  for (unsigned i = 1; i < leaves.size(); i++) {
    offs.push_back(uint16_t(2 * nodes.size()));
    // Chains the operators to the left. With five leaves, node 5 joins 0 and 1, node 6 joins 5 and
    // 2, node 7 joins 6 and 3, and node 8 joins 7 and 4. The right side sits in the lowest 8 bits
    // and the left side above it, so leaf numbers must stay below 256.
    unsigned left = i == 1 ? 0 : count + i - 2;
    uint32_t code = VNODE_OPER | (uint32_t(VOP_OR) << 24) | (left << 8) | i;
    nodes.push_back(uint16_t(code));
    nodes.push_back(uint16_t(code >> 16));
  }
  unsigned n = unsigned(offs.size());
  std::vector<uint16_t> w{0, uint16_t(n - 1), uint16_t(n)};
  w.insert(w.end(), offs.begin(), offs.end());
  w.insert(w.end(), nodes.begin(), nodes.end());
  // Can be filled in only now, when the length is known, and does not count itself.
  w[0] = uint16_t(w.size() - 1);
  return mk.str(Words(w));
}

}  // namespace

// The request is a 20-byte head, a 2-byte offset for each operation, then the operations. Texts
// differ in length, so every leaf has its own size, and the walk below checks that no operation
// starts inside the one before it.
TEST_F(QueryStep, FilterRequestKeepsEveryValueText) {
  int rt = 0, fld = 0;
  ASSERT_TRUE(FieldOfType(CSTR_FLD, &rt, &fld));
  uint16_t a = mk.str(Own("alma"));
  std::vector<std::string> values = {"egy", "ketto", "harom hosszabb", "negy", "ot"};
  std::vector<std::tuple<int, int, int, uint16_t>> leaves;
  for (const std::string& v : values)
    leaves.emplace_back(rt, fld, VALOGASS_EQU_OPCODE, mk.str(Own(v)));
  uint16_t prog = FilterRecord(mk, leaves);
  UtSpec k = Ut(SZOVEG_CODE, S(1), a);
  k.ifNum = 1;
  k.ifs = {50};
  UtSpec f = Ut(VALOGASSEX_OPCODE, S(0), S(1), KOP_RECORD + prog);
  f.DataFile = 48;
  mk.uts = {k, f};
  std::vector<ClientAns> ans = RunBlock();
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(W(ans[0].body, 0), 0x8002);
  ASSERT_EQ(g.subs.size(), 2u);
  const Bytes& r = g.subs[1];
  rpThFilterEx h;
  std::memcpy(&h, r.data(), sizeof h);
  EXPECT_EQ(h.Code, 21);
  EXPECT_EQ(h.ThNum, 2000);
  EXPECT_EQ(h.NewTh, 1);
  EXPECT_EQ(h.OpCount, 9);
  EXPECT_EQ(h.Start, 8);
  EXPECT_EQ(h.DfFilter, 48);
  // The head, nine offsets, and four operators of 4 bytes each. Each leaf adds 306 bytes up to its
  // text (4 for the code, 302 before the text), then the text and its closing zero.
  size_t want = 20 + 2 * 9 + 4 * 4;
  for (const std::string& v : values) want += 306 + Own(v).size() + 1;
  EXPECT_EQ(r.size(), want);
  size_t prev_end = 20 + 2 * 9;
  for (unsigned i = 0; i < 9; i++) {
    // Offsets in the request count from its first byte, unlike those of FilterRecord, which count
    // from the start of the node area.
    size_t off = W(r, 20 + 2 * i);
    EXPECT_GE(off, prev_end) << "operation " << i << " lies over the one before";
    uint32_t code;
    std::memcpy(&code, &r[off], 4);
    if (i < 5) {
      EXPECT_EQ(code & 0xFFFF, 18u + 36u);
      TOneFilter cond;
      std::memcpy(&cond, &r[off + 4 + 14], sizeof cond);
      EXPECT_EQ(cond.Op, foEq);
      EXPECT_EQ(cond.Rt, rt);
      EXPECT_EQ(cond.Fld, fld);
      EXPECT_EQ(cond._Dfs[0], 0xFF);
      EXPECT_EQ(cond.FldRules, 1);
      // Counted from just after the 4-byte code, which is why the text is read at off + 4 + 302.
      EXPECT_EQ(cond.Val._StrOffs, 302);
      std::string text(reinterpret_cast<const char*>(&r[off + 4 + 302]));
      EXPECT_EQ(text, Own(values[i]));
      prev_end = off + 4 + 302 + text.size() + 1;
    } else {
      EXPECT_EQ(code >> 24, unsigned(VOP_OR));
      prev_end = off + 4;
    }
  }
}

// The tests for empty and not empty carry no value, yet each leaf still takes 307 bytes, with an
// empty text and its closing zero. With less room, the next operation would start too early and
// overlap it.
TEST_F(QueryStep, FilterLeavesWithoutTextKeepTheirRoom) {
  int rt = 0, fld = 0;
  ASSERT_TRUE(FieldOfType(CSTR_FLD, &rt, &fld));
  uint16_t a = mk.str(Own("alma"));
  uint16_t prog = FilterRecord(
      mk, {std::make_tuple(rt, fld, int(VALOGASS_EMPTY_OPCODE), uint16_t(0xFFFF)),
           std::make_tuple(rt, fld, int(VALOGASS_NOTEMPTY_OPCODE), uint16_t(0xFFFF)),
           std::make_tuple(rt, fld, int(VALOGASS_EQU_OPCODE), mk.str(Own("utolso")))});
  UtSpec k = Ut(SZOVEG_CODE, S(1), a);
  k.ifNum = 1;
  k.ifs = {50};
  mk.uts = {k, Ut(VALOGASSEX_OPCODE, S(0), S(1), KOP_RECORD + prog)};
  std::vector<ClientAns> ans = RunBlock();
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(g.subs.size(), 2u);
  const Bytes& r = g.subs[1];
  EXPECT_EQ(r.size(), 20u + 2 * 5 + 2 * 4 + 2 * (306 + 1) + 306 + Own("utolso").size() + 1);
  size_t last = W(r, 20 + 2 * 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[last + 306])), Own("utolso"));
  EXPECT_EQ(W(r, 20 + 2 * 1), W(r, 20) + 307);
}

// The comparison sent depends on the field type and on the form of the value. On a date field, an
// interval with one or both ends, or 16 digits without a separator, goes out as foDateEq with its
// text unchanged. Month 13 or a letter in a date is refused. Count comparisons need a number, sent
// as a binary value.
TEST_F(QueryStep, FilterValuesByComparisonAndFieldType) {
  int drt = 0, dfld = 0, crt = 0, cfld = 0;
  ASSERT_TRUE(FieldOfType(DATE_FLD, &drt, &dfld));
  ASSERT_TRUE(FieldOfType(CSTR_FLD, &crt, &cfld));
  uint16_t a = mk.str(Own("alma"));
  struct Case {
    int rt, fld, filter;
    std::string value;
    int err;           // 0: sent
    TFiltOp op;        // the comparison sent
    const char* text;  // the value text at 302, or null
  };
  std::vector<Case> cases = {
      {drt, dfld, VALOGASS_EQU_OPCODE, ";;20200101", 0, foDateEq, ";;20200101"},
      {drt, dfld, VALOGASS_EQU_OPCODE, "20200101;;20201231", 0, foDateEq, "20200101;;20201231"},
      {drt, dfld, VALOGASS_EQU_OPCODE, "2020010120201231", 0, foDateEq, "2020010120201231"},
      {drt, dfld, VALOGASS_EQU_OPCODE, "20201399;;20201231", errBadInputFormat, 0, nullptr},
      {drt, dfld, VALOGASS_EQU_OPCODE, ";;2020x231", errBadInputFormat, 0, nullptr},
      {drt, dfld, VALOGASS_LSS_OPCODE, "20200101", 0, foLess, nullptr},
      {crt, cfld, VALOGASS_CNT_GEQ_OPCODE, "3", 0, foCntGtEq, nullptr},
      {crt, cfld, VALOGASS_CNT_EQU_OPCODE, "sok", errBadInputFormat, 0, nullptr},
      {crt, cfld, VALOGASS_RE_EQU_OPCODE, "^al", 0, foReEq, "^al"},
      {crt, cfld, VALOGASS_IN_OPCODE, "", INV_FILE_NO, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    g = FakeServices();
    KerdMaker m = mk;
    // The IN case ignores its value and names set 4444 instead, which the test does not add to the
    // fakes, hence INV_FILE_NO.
    uint16_t arg = c.filter == VALOGASS_IN_OPCODE ? uint16_t(KOP_NAMED + m.str(Own("4444")))
                                                  : m.str(Own(c.value));
    uint16_t prog = FilterRecord(m, {std::make_tuple(c.rt, c.fld, c.filter, arg)});
    UtSpec k = Ut(SZOVEG_CODE, S(1), a);
    k.ifNum = 1;
    k.ifs = {50};
    m.uts = {k, Ut(VALOGASSEX_OPCODE, S(0), S(1), KOP_RECORD + prog)};
    std::vector<ClientAns> ans = Run(RunReq(m.build()));
    ASSERT_EQ(ans.size(), 1u);
    if (c.err) {
      EXPECT_EQ(W(ans[0].body, 4), c.err) << ErrText(ans[0]);
      // The search into S1 has run by then, but no filter request may follow it.
      EXPECT_EQ(g.subs.size(), 1u);
      continue;
    }
    ASSERT_EQ(g.subs.size(), 2u);
    const Bytes& r = g.subs[1];
    size_t off = W(r, 20);
    TOneFilter cond;
    std::memcpy(&cond, &r[off + 4 + 14], sizeof cond);
    EXPECT_EQ(cond.Op, c.op);
    if (c.text) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[off + 306])), Own(c.text));
    }
    if (c.op == foCntGtEq) {
      EXPECT_EQ(cond.Val.LongFelt, 3);
    }
  }
}

// Nine steps are the first length over the limit. The search set in S1 must also be gone after the
// error.
TEST_F(QueryStep, FilterPathDeeperThanEightIsRefused) {
  int rt = 0, fld = 0;
  ASSERT_TRUE(FieldOfType(CSTR_FLD, &rt, &fld));
  uint16_t a = mk.str(Own("alma"));
  uint16_t prog =
      FilterRecord(mk, {std::make_tuple(rt, fld, int(VALOGASS_EQU_OPCODE), mk.str(Own("x")))}, 9);
  UtSpec k = Ut(SZOVEG_CODE, S(1), a);
  k.ifNum = 1;
  k.ifs = {50};
  mk.uts = {k, Ut(VALOGASSEX_OPCODE, S(0), S(1), KOP_RECORD + prog)};
  std::vector<ClientAns> ans = RunBlock();
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(W(ans[0].body, 4), errOther);
  EXPECT_EQ(ErrText(ans[0]).compare(0, 4, "Q108"), 0);
  ExpectClean();
}

namespace {

// A block that runs the stored query `name`, with the given parameter values.
Bytes StoredRun(const std::string& name, const std::vector<std::string>& values = {}) {
  KerdMaker m;
  m.parinfo();
  uint16_t n = m.str(qrun_harness::Own(name.c_str()));
  std::vector<uint16_t> w{10, uint16_t(values.size())};
  for (const std::string& v : values) w.push_back(m.str(qrun_harness::Own(v.c_str())));
  w.resize(11, 0);
  uint16_t pars = m.str(Words(w));
  m.uts = {Ut(EXECUTE_KERKERD_OPCODE, S(0), n, KOP_RECORD + pars)};
  return m.build();
}

}  // namespace

// A stored query can be called by its name or, after &&, by its record's reference. A reference
// into another data file, an unknown name and an empty text each have their own error, raised
// before any search is sent.
TEST_F(QueryStep, StoredQueriesByNameAndByReference) {
  g.stored["kedvenc"] = {"aq12", "KERESS CIM=alma"};
  g.stored["parameteres"] = {"aq13", "KERESS CIM=%1"};
  g.stored["ures"] = {"aq14", ""};
  struct Case {
    std::string name;
    std::vector<std::string> values;
    int err;
    const char* text;
  };
  std::vector<Case> cases = {
      {"kedvenc", {}, 0, nullptr},
      {"&&aq12", {}, 0, nullptr},
      {"parameteres", {"korte"}, 0, nullptr},
      {"&&a12", {}, errBadDfile, "Q214: A keresőkérdés rekordja nem KERKERD_df-beli (a12)"},
      {"nincsilyen", {}, 15, "Q220"},
      {"ures", {}, errNoNames, "Q216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears only the records of the last run, because a whole new FakeServices would also lose
    // the stored queries.
    g.subs.clear();
    g.kills.clear();
    g.live.clear();
    std::vector<ClientAns> ans = Run(RunReq(StoredRun(c.name, c.values)));
    ASSERT_EQ(ans.size(), 1u);
    if (c.err) {
      EXPECT_EQ(W(ans[0].body, 4), c.err);
      std::string iso = ErrText(ans[0]);
      // Compares just the four characters of the error number, not the wording after it.
      EXPECT_EQ(iso.compare(0, 4, c.text, 4), 0) << iso;
      EXPECT_TRUE(g.subs.empty());
      continue;
    }
    ASSERT_EQ(W(ans[0].body, 0), 0x8002) << ErrText(ans[0]);
    ASSERT_EQ(g.subs.size(), 1u);
    // The nested run's search is the search of the same text run directly.
    Bytes nested = g.subs[0];
    // The direct run needs fresh fakes so that its search is again the first request. This drops
    // the stored queries, so they are put back below for the next case.
    g = FakeServices();
    Run(RunReq(Compiled(c.values.empty() ? "KERESS CIM=alma" : "KERESS CIM=korte")));
    ASSERT_EQ(g.subs.size(), 1u);
    EXPECT_EQ(nested, g.subs[0]);
    g.stored = {{"kedvenc", {"aq12", "KERESS CIM=alma"}},
                {"parameteres", {"aq13", "KERESS CIM=%1"}},
                {"ures", {"aq14", ""}}};
  }
}

// The stored text calls itself and never reaches a search, so only the nesting limit can end it.
// The packet count from before the run must be back at the end, which shows that all the levels
// gave up their packets.
TEST_F(QueryStep, AStoredQueryThatRunsItselfStopsAfterTenLevels) {
  g.stored["onmaga"] = {"aq12", "&&\"onmaga\""};
  size_t live = PacketsAllocated();
  std::vector<ClientAns> ans = Run(RunReq(StoredRun("onmaga")));
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8FF0);
  EXPECT_EQ(W(ans[0].body, 4), errParNum);
  EXPECT_NE(ErrText(ans[0]).find("Q223"), std::string::npos) << ErrText(ans[0]);
  EXPECT_NE(ErrText(ans[0]).find("(10)"), std::string::npos) << ErrText(ans[0]);
  EXPECT_TRUE(g.subs.empty());
  ExpectClean();
  EXPECT_EQ(PacketsAllocated(), live);
}

// Repeats the run with the cancel one turn later each time, so that it lands at different points
// of the nested runs. After a cancel no answer may come, and neither packets nor internal keys may
// remain.
TEST_F(QueryStep, CancelInsideStoredQueriesNestedThreeDeep) {
  g.stored["egy"] = {"aq12", "&&\"ketto\""};
  g.stored["ketto"] = {"aq13", "&&\"harom\""};
  g.stored["harom"] = {"aq14", "KERESS CIM=alma ES CIM=korte"};
  Bytes block = StoredRun("egy");
  for (int turns = 0; turns < 12; turns++) {
    SCOPED_TRACE(turns);
    FakeServices keep = g;
    g.subs.clear();
    g.kills.clear();
    g.live.clear();
    size_t live = PacketsAllocated();
    Start(RunReq(block));
    std::vector<ClientAns> before = Pump(turns);
    Cancel(5, 77, PCK_ERR_KILL);
    std::vector<ClientAns> after = Pump();
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(InternalKeys(), 0);
    for (auto& k : g.kills) EXPECT_EQ(k.second, 1);
    // If the answer went out before the cancel, its result set belongs to the client and may stay
    // alive, so the check applies only when nothing was answered.
    if (before.empty()) {
      EXPECT_TRUE(g.live.empty()) << "a set left after the cancel";
    }
    EXPECT_EQ(PacketsAllocated(), live);
  }
}

// The parameters' sets are made before the first step, in parameter order: 2000 from three
// references and 2001 from one. The steps then copy them in the opposite order, so the information
// requests come as 2001 and then 2000.
TEST_F(QueryStep, ReferenceParametersBecomeSetsKilledAtTheEnd) {
  const std::string mark = "\x72\xC4\x78\x88\x3F";
  mk.parinfo({0xFFFF, 0xFFFF});
  mk.ParNum = 2;
  mk.ParHNum = 2;
  // S0 = &%1, S1 = &%2: the first set is the result, the second is killed at the end.
  mk.uts = {Ut(COPY_OPCODE, S(1), KOP_PARSET + 2), Ut(COPY_OPCODE, S(0), KOP_PARSET + 1)};
  std::vector<ClientAns> ans =
      RunBlock(1 | QRUN_PARAMS, Params({mark + Own("a12") + "\x23" + Own("a13") + " " + Own("a14"), mark + Own("f12")}));
  ASSERT_EQ(ans.size(), 1u);
  ASSERT_EQ(W(ans[0].body, 0), 0x8002) << ErrText(ans[0]);
  EXPECT_EQ(W(ans[0].body, 2), 2000);
  ASSERT_EQ(g.subs.size(), 4u);
  TDref d[3];
  ASSERT_EQ(check_dref("a12", 0, &d[0]), 0);
  ASSERT_EQ(check_dref("a13", 0, &d[1]), 0);
  ASSERT_EQ(check_dref("a14", 0, &d[2]), 0);
  EXPECT_EQ(g.subs[0], Pad(Layout_ThNew(3, d, rfNO_NEED)));
  ASSERT_EQ(check_dref("f12", 0, &d[0]), 0);
  EXPECT_EQ(g.subs[1], Pad(Layout_ThNew(1, d, rfNO_NEED)));
  EXPECT_EQ(g.subs[2], Pad(Layout_IdxGetInfo(2001)));
  EXPECT_EQ(g.subs[3], Pad(Layout_IdxGetInfo(2000)));
  ExpectClean(2000);
  EXPECT_EQ(g.kills[2001], 1);

  // A bad reference: Q112 at once, nothing run.
  g = FakeServices();
  // Only the second reference of the first parameter is bad, but no set may be made even from the
  // good ones: the values are checked before the first request.
  ans = RunBlock(1 | QRUN_PARAMS, Params({mark + Own("a12") + "\x23" + Own("zz"), mark + Own("f12")}));
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(W(ans[0].body, 4), errParUse);
  EXPECT_EQ(ErrText(ans[0]).compare(0, 4, "Q112"), 0);
  EXPECT_TRUE(g.subs.empty());
}
