// The compiled-query block: layout, validator, readers, built-in functions, reference checks and
// the explanation printer, on hand-built blocks against the sample description.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "dbdesc.h"
#include "dref.h"
#include "kercomp.h"
#include "kerd_maker.h"
#include "kerkerd.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "run_oracle.h"
#include "sample_desc.h"
#include "sample_ownset.h"

namespace {

// Writes two lowercase digits per byte, high nibble first, in memory order. Little-endian words
// therefore show their low byte first: a Size of 163 (0x00A3) reads as "a300" in the expected
// text.
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += h[c >> 4];
    s += h[c & 15];
  }
  return s;
}

// Own-set text of a literal (literals are ISO-8859-2 here).
std::string Own(const char* iso) { return UnicodeToVarkona(IsoToUnicode(iso)); }

// Gives the block tests a sample description through the global DbaseInfo. The description is
// built once per gtest suite and owned by desc_; each test only borrows it, and TearDown clears
// the global so that no pointer outlives the object deleted at the end of the suite. The aliases
// KerdFormat, KerdCheck and QueryExplain are separate suites on this one class, so each of them
// builds and deletes its own description.
class KerdFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desc_ = MakeSampleDescription().release(); }
  static void TearDownTestSuite() {
    delete desc_;
    desc_ = nullptr;
  }
  void SetUp() override { DbaseInfo = desc_; }
  void TearDown() override { DbaseInfo = nullptr; }

  // Folds the outcome into one string, so a test can compare a printed text and a refusal in the
  // same way. A block left out is passed as a null pointer with length 0.
  static std::string Explain(const std::vector<uint8_t>& b, const std::vector<uint8_t>* p = nullptr,
                             const std::vector<uint8_t>* s = nullptr) {
    std::wstring w;
    bool ok = QRunExplainStringChecked(b.data(), b.size(), p ? p->data() : nullptr,
                                       p ? p->size() : 0, s ? s->data() : nullptr,
                                       s ? s->size() : 0, &w);
    return ok ? UnicodeToIso(w) : std::string("REFUSED");
  }
  // Returns "ok" for code 0, otherwise the code and the rule name with a space between, for
  // example "216 size". The tables of expected results below are written in this form.
  static std::string Check(const std::vector<uint8_t>& b) {
    std::string rule;
    int r = QRunCheckKerd(b.data(), b.size(), nullptr, 0, nullptr, 0, &rule);
    return r ? std::to_string(r) + " " + rule : "ok";
  }
  static TDbaseInfo* desc_;
};
TDbaseInfo* KerdFixture::desc_ = nullptr;

// The block of the header's example: KERESS CIM=a in DOK.
KerdMaker SmallBlock() {
  // The order of the str() calls fixes the entry numbers: "a" is entry 0 and the parameter
  // information, added last, is entry 1. That is why ParIfs[0] holds 0x1001 in the byte dump of
  // the next test.
  KerdMaker m;
  UtSpec u;
  u.code = SZOVEG_CODE;
  u.hnum = 0x800;
  u.op1 = int16_t(m.str(Own("a")));
  u.op2 = -1;
  u.ifNum = 1;
  u.ifs = {48};
  u.dfNum = 1;
  u.dfs = {48};
  m.uts.push_back(u);
  m.parinfo();
  return m;
}

using KerdFormat = KerdFixture;

TEST_F(KerdFormat, SmallBlockHasTheDocumentedBytes) {
  std::vector<uint8_t> b = SmallBlock().build();
  std::string expect =
      "8800000000000000000000000000000000000000000000000000"  // Verzio, reserved
      "a300" "0200" "7e00" "0100" "0000"                       // Size, StrNum, _StrOffOff, UtNum, Par
      "ffffffffffffffffffffffffffffffffffffffff"               // ParNames
      "0110ffffffffffffffffffffffffffffffffffff"               // ParIfs
      "ffffffffffffffffffffffffffffffffffffffff" "00000000"   // __ParOffs, __Pars
      "0500020101000008" "0000ffff00000000" "000001000100" "30003000"  // statement
      "82008400" "5400" "0000ffffffffffffffffffffffffffffffffffff00"
      "6f000000000000000000";
  // The parameter-information record: Count 0 and nine zero types.
  expect.replace(expect.find("0000ffffffffffffffffffffffffffffffffffff00"), 42,
                 "0000" "000000000000000000000000000000000000" "00");
  EXPECT_EQ(Hex(b), expect);
  // The sum of the parts: head 100, one statement of 22 bytes with two data words 26, offset table
  // 4, the entry "a" with its zero 2, the parameter record of ten words with its zero 21, guard
  // byte and nine zeros 10. Together they make 163.
  EXPECT_EQ(b.size(), 163u);
  EXPECT_EQ(Check(b), "ok");
}

TEST_F(KerdFormat, ReadersOfTheStringTable) {
  KerdMaker m = SmallBlock();
  // This becomes entry 2, after "a" and the parameter information, so the table holds three
  // entries and index 3 is the first one beyond it.
  uint16_t e = m.str(Own("xyz"));
  std::vector<uint8_t> b = m.build();
  const TKerKerd* k = reinterpret_cast<const TKerKerd*>(b.data());
  ASSERT_EQ(Check(b), "ok");
  // The plain index and the forms 0x1000, 0x400 and 0x5000 all lead to the same entry; the prefix
  // says how the operand is used, not where its text lies.
  EXPECT_STREQ(QRunGetToken(k, e), Own("xyz").c_str());
  EXPECT_STREQ(QRunGetToken(k, 0x1000 + e), Own("xyz").c_str());
  EXPECT_STREQ(QRunGetToken(k, 0x400 + e), Own("xyz").c_str());
  EXPECT_STREQ(QRunGetToken(k, 0x5000 + e), Own("xyz").c_str());
  // Words that name no readable entry: result numbers such as 0x800 and 0x200, parameter forms
  // such as 0x101 and 0x501, the 0x8000 form, the empty operand 0xFFFF, and index 3 both plain and
  // with the 0x1000 prefix. Each must give null and not some neighbouring text.
  for (unsigned w : {0x800u, 0x802u, 0x200u, 0x8000u + e, 0x101u, 0x8101u, 0x500u + e, 0x501u,
                     0xFFFFu, unsigned(e) + 1, 0x1000u + 3})
    EXPECT_EQ(QRunGetToken(k, w), nullptr) << std::hex << w;
  EXPECT_EQ(QRunGetToken(nullptr, 0), nullptr);
  const QHalmazParInfo* info = QRunGetParamInfo(k);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(KerWord(&info->Count), 0);
  EXPECT_EQ(QRunGetParamInfo(nullptr), nullptr);
}

TEST_F(KerdFormat, RunParameterStrings) {
  // The block takes 10 bytes: a head of 4, then "ab" with its zero 3, the empty string 1 and "c"
  // with its zero 2. The cases below shift Size and Count around these numbers.
  std::vector<uint8_t> p = RunParams({"ab", "", "c"});
  const QRunParams* q = reinterpret_cast<const QRunParams*>(p.data());
  EXPECT_STREQ(QRunGetParam(q, 0), "ab");
  EXPECT_STREQ(QRunGetParam(q, 1), "");
  EXPECT_STREQ(QRunGetParam(q, 2), "c");
  EXPECT_EQ(QRunGetParam(q, 3), nullptr);
  EXPECT_EQ(QRunGetParam(q, -1), nullptr);
  EXPECT_EQ(QRunGetParam(nullptr, 0), nullptr);
  // A Count beyond the strings that Size holds: the walk stops at Size.
  std::vector<uint8_t> bad = p;
  // Count now claims nine strings while the bytes end after three, so index 3 passes a test
  // against Count and has to be stopped by Size.
  KerSetWord(&bad[2], 9);
  EXPECT_EQ(QRunGetParam(reinterpret_cast<const QRunParams*>(bad.data()), 3), nullptr);
  // The last string not terminated inside Size.
  bad = p;
  // Size 9 cuts off just the zero after "c". Index 2 must then be refused, while index 1 ends
  // before the cut and stays readable.
  KerSetWord(&bad[0], uint16_t(p.size() - 1));
  EXPECT_EQ(QRunGetParam(reinterpret_cast<const QRunParams*>(bad.data()), 2), nullptr);
  EXPECT_STREQ(QRunGetParam(reinterpret_cast<const QRunParams*>(bad.data()), 1), "");
  // Nor beyond the bytes the caller holds.
  EXPECT_EQ(QRunGetParam(q, 2, p.size() - 1), nullptr);
  // Size 0 or below the head.
  bad = p;
  KerSetWord(&bad[0], 0);
  EXPECT_EQ(QRunGetParam(reinterpret_cast<const QRunParams*>(bad.data()), 0), nullptr);
  // Size 3 is smaller than the four-byte head, so a length worked out as Size minus the head would
  // go below zero.
  KerSetWord(&bad[0], 3);
  EXPECT_EQ(QRunGetParam(reinterpret_cast<const QRunParams*>(bad.data()), 0), nullptr);
}

// ---- Validator ---------------------------------------------------------------------------
using KerdCheck = KerdFixture;

// A block with a statement of every record kind, for breaking one rule at a time.
KerdMaker RichBlock() {
  // The entry numbers follow from the order of the str() calls: a 0, b 1, fn 2, sl 3, va 4, ex 5,
  // hn 6, parameter information 7. EachRuleRefusesItsBlock reaches the records by these numbers,
  // so a new string has to go after them or the numbers there must change too.
  KerdMaker m;
  uint16_t a = m.str(Own("a")), b = m.str(Own("b"));
  // The first word of a record counts the words after it, not itself. Here three follow: function
  // 1, one argument, and 0x101 for %1.
  uint16_t fn = m.str(Words({3, 1, 1, 0x101}));  // MA(%1)
  // Six words follow, in two triples of kind, first key and second key. Kind 5 prints as one key
  // ('a') and kind 4 as a range ('a'--'b'). The statement that uses the record must list one index
  // per triple, hence its two entries of 48.
  uint16_t sl = m.str(Words({6, 5, a, 0, 4, a, b}));
  // Start 2 names V2 as the root of the filter. The offsets are bytes counted from the first node,
  // after this 12-byte head: each leaf has 8 words, so the nodes begin at 0, 16 and 32.
  std::string v = Words({0, 2, 3, 0, 16, 32});  // Size later, Start 2, Count 3, Offs
  // A leaf holds a zero word, its kind 2, the depth, the relation code, the text entry or 0xFFFF
  // for none, and the path closed by 0xFFFF. Relation 12 prints as "=", and the 18 of the next
  // leaf as EMPTY.
  std::string leaf = Words({0x0000, 0x0002, 1, 12, a, 53, 48, 0xFFFF});
  std::string leaf2 = Words({0x0000, 0x0002, 1, 18, 0xFFFF, 53, 49, 0xFFFF});
  // The first word packs the two operand nodes, V0 in the high byte and V1 in the low one. The low
  // byte of the second word is the node kind (1, operator) and its high byte the operator, where 1
  // is AND.
  std::string oper = Words({0x0001, 0x0101});  // AND(V0, V1)
  v += leaf + leaf2 + oper;
  // The record has 48 bytes or 24 words, so Size becomes 23. It is filled in here because the
  // nodes had to be appended first.
  KerSetWord(&v[0], uint16_t(v.size() / 2 - 1));
  uint16_t va = m.str(v);
  // The record has a fixed length: a count and nine operand slots make ten words whatever the
  // count is. Two slots are in use, &%1 and 'b', and the rest stay zero.
  uint16_t ex = m.str(Words({10, 2, 0x500 + 1, b, 0, 0, 0, 0, 0, 0, 0}));
  uint16_t hn = m.str(Own("kedvenc"));
  m.ParNum = 1;
  m.ParHNum = 1;
  // One type, 0xFFFF, which prints as [halmaz] for %1, and one name in the 0x400 form. The name
  // word lies 20 bytes into the record, after the count and the nine types.
  m.parinfo({0xFFFF}, {uint16_t(0x400 + hn)});
  UtSpec u;
  u.code = SZOVEG_CODE, u.hnum = 0x200, u.op1 = int16_t(0x5000 + fn), u.ifNum = 1, u.ifs = {49};
  u.dfNum = 1, u.dfs = {48};
  m.uts.push_back(u);
  UtSpec s;
  s.code = SZOVEG_ES_OPCODE, s.hnum = 0x201, s.op1 = int16_t(0x1000 + sl), s.ifNum = 2;
  s.ifs = {48, 48};
  m.uts.push_back(s);
  UtSpec f;
  // op1 takes the result 0x201 of the statement before it, and op2 points to the filter record
  // through the 0x1000 form.
  f.code = VALOGASSEX_OPCODE, f.hnum = 0x202, f.op1 = 0x201, f.op2 = int16_t(0x1000 + va);
  f.RecType = 53;
  m.uts.push_back(f);
  UtSpec e;
  e.code = EXECUTE_KERKERD_OPCODE, e.hnum = 0x800, e.op1 = int16_t(b), e.op2 = int16_t(0x1000 + ex);
  m.uts.push_back(e);
  return m;
}

TEST_F(KerdCheck, RichBlockPassesAndExplains) {
  std::vector<uint8_t> b = RichBlock().build();
  ASSERT_EQ(Check(b), "ok");
  EXPECT_EQ(Explain(b),
            "* Version:1.36 Size:" + std::to_string(b.size()) + " Count:4\n"
            "* U0: TMP0 = KERESS DOK EV = MA(%1)\n"
            "* U1: TMP1 = KERESS_ES DOK CIM = 'a' CIM = 'a'--'b' \n"
            "* U2: TMP2 = VALOGASS TMP1 DOKUMENTUM RECTYPE EXECUTE(V2)\n"
            "* U2: V0 = (DOKUMENTUM)CIM = 'a' DEPTH(0)\n"
            "* U2: V1 = (DOKUMENTUM)ALCIM EMPTY DEPTH(0)\n"
            "* U2: V2 = AND(V0, V1)\n"
            "* U3: S0 = EXECUTE 'b',&%1,'b'\n"
            "* ParNum/HParNum/Hnum: 1/1/1\n"
            "* %1 = <unnamed> [halmaz]\n"
            "* &1 = kedvenc\n");
}

// One broken block per rule; the mend puts the one field right again.
struct Breakage {
  // Shown with a failed expectation, so that the failing row of the table can be found.
  const char* name;
  const char* expect;  // "CODE rule"
  // Changes the block in place. It may also resize it, as the "short" case does.
  std::function<void(std::vector<uint8_t>&)> brk;
};

TEST_F(KerdCheck, EachRuleRefusesItsBlock) {
  const std::vector<uint8_t> good = RichBlock().build();
  // Offsets inside the rich block.
  const TKerKerd* gk = reinterpret_cast<const TKerKerd*>(good.data());
  const unsigned tab = unsigned(gk->_StrOffOff);
  // Reads the offset from the good block and not from the copy being broken, so it stays right
  // even for the cases that overwrite the offset table.
  auto entry = [&](unsigned i) { return size_t(KerWord(&good[tab + 2 * i])); };
  const size_t u0 = KER_HEADSIZE;
  // Statements differ in length with their data words, so the n-th one is found by stepping over
  // those before it.
  auto utAt = [&](int n) {
    size_t p = KER_HEADSIZE;
    for (int i = 0; i < n; ++i) p += KerUtBytes(KerUt(gk, unsigned(p)));
    return p;
  };
  // Offsets inside a statement, as build() lays it out: 2 data word count, 3 data-file count, 4
  // index count, 5 field pair count, 6 hnum, 8 op1, 10 op2, 16 index list offset, 20 data-file
  // list offset. In the filter record, entry(4) + 12 is the first node and 32 bytes further is the
  // operator node: writing 0x0102 there makes V2 its own operand, which is the cycle case.
  std::vector<Breakage> cases = {
      {"short", "216 size", [](auto& b) { b.resize(109); }},
      {"size above len", "216 size", [](auto& b) { KerSetWord(&b[26], uint16_t(b.size() + 1)); }},
      {"size below 110", "216 size", [](auto& b) { KerSetWord(&b[26], 109); }},
      {"version", "145 version", [](auto& b) { KerSetWord(&b[0], 135); }},
      {"utnum", "216 counts", [](auto& b) { KerSetWord(&b[32], 81); }},
      {"strnum 0", "216 counts", [](auto& b) { KerSetWord(&b[28], 0); }},
      {"strnum 257", "216 counts", [](auto& b) { KerSetWord(&b[28], 257); }},
      {"parnum", "216 counts", [](auto& b) { b[34] = 10; }},
      {"parhnum", "216 counts", [](auto& b) { b[35] = 2; }},
      {"statement size", "216 statements", [&](auto& b) { b[u0 + 2] = 0x80; }},
      {"statement past table", "216 statements", [&](auto& b) { b[u0 + 2] = 100; }},
      {"table offset", "216 statements", [&](auto& b) { KerSetWord(&b[30], uint16_t(tab + 2)); }},
      {"dfnum", "216 lists", [&](auto& b) { b[u0 + 3] = 41; }},
      {"ifnum -2", "216 lists", [&](auto& b) { b[u0 + 4] = 0xFE; }},
      {"fldnum", "216 lists", [&](auto& b) { b[u0 + 5] = 1; }},
      {"dfoff", "216 lists", [&](auto& b) { KerSetWord(&b[u0 + 20], 2); }},
      {"ifoff negative", "216 lists", [&](auto& b) { KerSetWord(&b[u0 + 16], 0xFFFF); }},
      {"offsets overlap table", "216 strings", [&](auto& b) { KerSetWord(&b[tab], uint16_t(tab)); }},
      {"offsets descend", "216 strings",
       [&](auto& b) { KerSetWord(&b[tab + 2], uint16_t(entry(0) - 1)); }},
      {"entry not terminated", "216 strings", [&](auto& b) { b[entry(1) - 1] = 'x'; }},
      {"hnum", "216 operand", [&](auto& b) { KerSetWord(&b[u0 + 6], 0x219); }},
      {"op1 form", "216 operand", [&](auto& b) { KerSetWord(&b[u0 + 8], 0x2000); }},
      {"op1 beyond table", "216 operand", [&](auto& b) { KerSetWord(&b[u0 + 8], 0x5000 + 20); }},
      {"op2 param 0", "216 operand", [&](auto& b) { KerSetWord(&b[u0 + 10], 0x100); }},
      {"op2 param 10", "216 operand", [&](auto& b) { KerSetWord(&b[u0 + 10], 0x10A); }},
      {"parnames", "216 parnames", [&](auto& b) { KerSetWord(&b[36 + 2 * 9], 30); }},
      {"parinfo count", "216 parinfo", [&](auto& b) { KerSetWord(&b[entry(7)], 54); }},
      {"parinfo name", "216 parinfo",
       [&](auto& b) { KerSetWord(&b[entry(7) + 20], uint16_t(0x400 + 30)); }},
      {"record length", "216 record", [&](auto& b) { KerSetWord(&b[entry(2)], 9); }},
      {"funccall id", "216 funccall", [&](auto& b) { KerSetWord(&b[entry(2) + 2], 4); }},
      {"funccall argument", "216 funccall", [&](auto& b) { KerSetWord(&b[entry(2) + 6], 0x10A); }},
      {"searchlist op1", "216 searchlist",
       [&](auto& b) { KerSetWord(&b[utAt(1) + 8], 3); }},
      {"searchlist kind", "216 searchlist", [&](auto& b) { KerSetWord(&b[entry(3) + 2], 6); }},
      {"searchlist count", "216 searchlist", [&](auto& b) { KerSetWord(&b[entry(3)], 5); }},
      {"searchlist indexes", "216 searchlist", [&](auto& b) { b[utAt(1) + 4] = 1; }},
      {"searchlist key", "216 operand", [&](auto& b) { KerSetWord(&b[entry(3) + 4], 0x2000); }},
      {"valogat start", "216 valogat", [&](auto& b) { KerSetWord(&b[entry(4) + 2], 1); }},
      {"valogat count", "216 valogat", [&](auto& b) { KerSetWord(&b[entry(4) + 4], 33); }},
      {"valogat cycle", "216 valogat",
       [&](auto& b) { KerSetWord(&b[entry(4) + 12 + 32], 0x0102); }},
      {"valogat operator", "216 valogat",
       [&](auto& b) { KerSetWord(&b[entry(4) + 12 + 34], 0x0301); }},
      {"valogat depth", "216 valogat", [&](auto& b) { KerSetWord(&b[entry(4) + 12 + 4], 10); }},
      {"valogat filter", "216 valogat", [&](auto& b) { KerSetWord(&b[entry(4) + 12 + 6], 30); }},
      {"valogat offset", "216 valogat", [&](auto& b) { KerSetWord(&b[entry(4) + 10], 34); }},
      {"valogat node kind", "216 valogat",
       [&](auto& b) { KerSetWord(&b[entry(4) + 12 + 34], 0x0103); }},
      {"execpars size", "216 execpars", [&](auto& b) { KerSetWord(&b[entry(5)], 9); }},
      {"execpars count", "216 execpars", [&](auto& b) { KerSetWord(&b[entry(5) + 2], 9); }},
      {"execpars operand", "216 operand", [&](auto& b) { KerSetWord(&b[entry(5) + 4], 0x50A); }},
  };
  for (const Breakage& c : cases) {
    // Each case starts from a new copy, so damage from one row can't hide or cause the result of
    // the next.
    std::vector<uint8_t> b = good;
    c.brk(b);
    EXPECT_EQ(Check(b), c.expect) << c.name;
    // The checked printer has to refuse the same blocks as the validator, or it would walk records
    // whose lengths and indexes don't hold.
    EXPECT_EQ(Explain(b), "REFUSED") << c.name;
  }
  EXPECT_EQ(Check(good), "ok");
}

TEST_F(KerdCheck, ParameterAndSetBlocks) {
  std::vector<uint8_t> b = RichBlock().build();
  // Six bytes: a head of 4, then "x" and its zero. One byte less cuts the string, and a length of
  // 3 doesn't even cover the head.
  std::vector<uint8_t> p = RunParams({"x"});
  auto check = [&](const std::vector<uint8_t>& pp, size_t plen, const std::vector<uint8_t>* ss) {
    std::string rule;
    int r = QRunCheckKerd(b.data(), b.size(), pp.data(), plen, ss ? ss->data() : nullptr,
                          ss ? ss->size() : 0, &rule);
    return r ? std::to_string(r) + " " + rule : std::string("ok");
  };
  EXPECT_EQ(check(p, p.size(), nullptr), "ok");
  EXPECT_EQ(check(p, p.size() - 1, nullptr), "216 params");
  EXPECT_EQ(check(p, 3, nullptr), "216 params");
  std::vector<uint8_t> q = p;
  // Count promises two strings where the bytes hold one.
  KerSetWord(&q[2], 2);
  EXPECT_EQ(check(q, q.size(), nullptr), "216 params");
  KerSetWord(&q[2], 1);
  KerSetWord(&q[0], 3);
  EXPECT_EQ(check(q, q.size(), nullptr), "216 params");
  // Names and values take turns in a set block, so the final "x" is a name without a value. An odd
  // number of strings is accepted.
  std::vector<uint8_t> s = RunParams({Own("kedvenc"), Own("12"), Own("x")});
  EXPECT_EQ(check(p, p.size(), &s), "ok");
  s.pop_back();
  // Size is set to the shortened length, so that the missing zero after the last string is the one
  // thing left to refuse.
  KerSetWord(&s[0], uint16_t(s.size()));
  EXPECT_EQ(check(p, p.size(), &s), "216 sets");
}

TEST_F(KerdCheck, RandomMutationsNeverBreakTheReaders) {
  const char* env = std::getenv("VK_KERD_FUZZ_ROUNDS");
  // The variable allows longer runs. A value that isn't a number gives 0 rounds, and the test then
  // fails at its last line because no block was accepted.
  const int rounds = env ? std::atoi(env) : 4000;
  std::vector<std::vector<uint8_t>> seeds = {RichBlock().build(), SmallBlock().build()};
  // Blocks of the compiler too.
  for (const char* q : {"S1 = KERESS DOK CIM=a ES b VAGY EV=1--2\nS0 = VALOGASS S1 dokumentum ahol "
                        "[impresszum].kiado = x es . hely != MA(3) vagy alcim ures",
                        "NEVEZD %1 'n' CIM\nS1 = KERESS CIM=?%1?\nS2 = &&a1.1, S1, 'x'\nS0 = S2 ES &h",
                        "S1 = (DREF = a1,b2)\nS0 = RENDEZD S1 ar1.2"}) {
    COMP_KERD_RESULT res{};
    std::string own = UnicodeToVarkona(IsoToUnicode(q), U2Q_TAB_LF);
    TKerKerd* k = CompKerdEx(own.c_str(), KERC_OWNSET | KERC_OPTIMISE, &res);
    ASSERT_NE(k, nullptr) << q << " " << res.ErrorText;
    // Copies Size bytes into a vector, so the block from the compiler can be released right away.
    // The cast takes Size as an unsigned word.
    seeds.emplace_back(reinterpret_cast<uint8_t*>(k), reinterpret_cast<uint8_t*>(k) + uint16_t(k->Size));
    std::free(k);
  }
  // The fixed seed makes a failing run repeat exactly.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<uint8_t> b = seeds[rng() % seeds.size()];
    // One to four edits: with few changes a fair chance remains that the block still passes the
    // check and reaches the readers.
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = uint8_t(rng()); break;
        case 1: b[at] ^= uint8_t(1u << (rng() % 8)); break;
        // The word needs two bytes, so an edit that falls on the last byte is dropped.
        case 2: if (at + 1 < b.size()) KerSetWord(&b[at], uint16_t(rng())); break;
        // Cuts up to seven bytes from the end without touching Size, so a real cut alone leaves
        // Size above the length.
        case 3: b.resize(std::max<size_t>(1, b.size() - rng() % 8)); break;
      }
    }
    // A copy at an odd address: every read of the block is unaligned.
    std::vector<uint8_t> buf(b.size() + 1);
    // The copy ends exactly where buf ends, so a read past the block also leaves the vector, where
    // a memory checker can see it.
    std::memcpy(buf.data() + 1, b.data(), b.size());
    const uint8_t* blk = buf.data() + 1;
    // Refused blocks are skipped, since the readers below count on what the check has established.
    // The last argument shows that the rule name may be left out.
    if (QRunCheckKerd(blk, b.size(), nullptr, 0, nullptr, 0, nullptr) != 0) continue;
    ++accepted;
    std::wstring w;
    // An accepted block must also print: a refusal here would mean that the validator and the
    // printer disagree.
    ASSERT_TRUE(QRunExplainStringChecked(blk, b.size(), nullptr, 0, nullptr, 0, &w));
    const TKerKerd* k = reinterpret_cast<const TKerKerd*>(blk);
    QRunGetParamInfo(k);
    size_t pos = KER_HEADSIZE;
    for (int i = 0; i < k->UtNum; ++i) {
      const PRETER* u = KerUt(k, unsigned(pos));
      pos += KerUtBytes(u);
      // All three words go to the token reader, result numbers included, as after random edits any
      // of them can have any form that the check lets through. The results don't matter, just that
      // the reads stay inside the block.
      for (uint16_t op : {uint16_t(u->hnum), uint16_t(u->op1), uint16_t(u->op2)}) {
        QRunGetToken(k, op);
        // Runs call operands without a parameter block. Most outcomes are fine here, a refusal
        // too; res starts as null, so freeing it is harmless when no text was made.
        if ((op & 0xF000) == KOP_FUNC) {
          char* res = nullptr;
          QRunExecuteFunc(k, &res, op, nullptr);
          std::free(res);
        }
      }
    }
  }
  // Without this the test would also pass if the check refused each mutated block and the readers
  // were never run.
  EXPECT_GT(accepted, 0);
}

// ---- Printer -------------------------------------------------------------------------------
using QueryExplain = KerdFixture;

TEST_F(QueryExplain, NoParamInfo) {
  KerdMaker m = SmallBlock();
  // SmallBlock has already pointed this slot to its parameter record. The entry stays in the
  // table, but with no reference to it the printer gives a single line instead of the listing.
  m.ParIfs[0] = -1;
  EXPECT_EQ(Explain(m.build()), "Nincs ParamInfo\n");
}

TEST_F(QueryExplain, EveryOpcodeLine) {
  KerdMaker m;
  // The literal is split after \x0f because a hex escape takes in as many hex digits as follow,
  // and the "a" would become part of it. The same holds for "bj3" below. The byte 0x0F prints as
  // "@".
  uint16_t a = m.str(Own("a")), empty = m.str(Own("")), ref = m.str("\x0f" "a1.1");
  uint16_t nev = m.str(Own("nev")), rend = m.str("\x0f" "bj3");
  uint16_t acc = m.str(Own("árvíztűrő"));
  uint16_t rec = m.str(Words({2, 0x1234, 0xabcd}));
  // Returns a reference into m.uts, which the next push_back may move. Each caller below fills in
  // its lists before calling add again.
  auto add = [&](uint16_t code, int16_t h, int16_t o1, int16_t o2) -> UtSpec& {
    UtSpec u;
    u.code = code, u.hnum = h, u.op1 = o1, u.op2 = o2;
    m.uts.push_back(u);
    return m.uts.back();
  };
  add(COPY_OPCODE, 0x801, 0x802, -1);
  // 0x200 prints as TMP0 and 0x801 as S1, while 0x500 + 2 is the set parameter &%2.
  add(ES_OPCODE, 0x200, 0x801, 0x500 + 2);
  add(VAGY_OPCODE, 0x201, int16_t(0x400 + nev), 0x200);
  add(DENEM_OPCODE, 0x202, 0x201, int16_t(0x8000 + ref));
  // 0x130 + 1 is parameter 1 with open ends, printed as ?%1?, and the empty text used as the upper
  // bound prints as <semmi>.
  UtSpec& i4 = add(INTV_CODE, 0x203, int16_t(0x130 + 1), int16_t(empty));
  i4.dfNum = 2, i4.dfs = {48, 49}, i4.ifNum = 1, i4.ifs = {49};
  // Both list counts stay at -1, so the line repeats DOK KOTET and EV from the statement before
  // it. 0x8101 is the reference form of %1, printed as @%1.
  add(INTV_CODE, 0x204, int16_t(acc), int16_t(0x8101));  // inherits
  UtSpec& k5 = add(SZOVEG_CODE, 0x205, int16_t(ref), -1);
  k5.dfNum = 1, k5.dfs = {53}, k5.ifNum = 1, k5.ifs = {38};
  UtSpec& sz = add(SZUKITS_CODE, 0x206, 0x205, -1);
  // 250 isn't in the sample description, so it prints as a bare number, #250. The same goes for
  // index 300 and field 199 below.
  sz.dfNum = 2, sz.dfs = {48, 250};
  add(DREF_OPCODE, 0x207, int16_t(a), -1);
  add(RENDEZZ_OPCODE, 0x208, 0x207, int16_t(rend));
  add(RENDEZZ_SZOVEG_OPCODE, 0x209, 0x208, int16_t(a));
  UtSpec& v = add(VETITS_CODE, 0x20A, 0x209, -1);
  v.dfNum = -1, v.ifNum = 2, v.ifs = {48, 300};
  UtSpec& ut = add(UTALJ_CODE, 0x20B, 0x20A, -1);
  // The fields are pairs, and the printer names them by their first words: 48 is CIM, 5 is
  // KULSOAZON and 199 is unknown.
  ut.RecType = 53, ut.dfNum = 1, ut.dfs = {63}, ut.flds = {48, 0, 5, 0, 199, 0};
  add(DUPLICATE_OPCODE, 0x20C, int16_t(0x400 + nev), -1);
  // An opcode the printer doesn't know gives an OTHER line with its code in hex, 77 being 004d.
  add(77, 0x20D, int16_t(rec), -1);
  // The 0x1000 form of an operand prints the raw words of the record. Its leading Size word, 2, is
  // left out.
  add(COPY_OPCODE, 0x800, int16_t(0x1000 + rec), -1);
  m.ParNum = 3;
  m.ParHNum = 1;
  // Slots are numbered by parameter, so slot 1 belongs to %1. Slot 2 stays at -1, which is why %2
  // prints as <unnamed>.
  m.ParNames[1] = int16_t(nev);
  m.ParIfs[1] = 48;
  m.ParNames[3] = int16_t(a);
  // The types start with %1: 0x0904 prints as [date], 0xFFFF as [halmaz] and 0x2103 as [coded].
  m.parinfo({0x0904, 0xFFFF, 0x2103}, {uint16_t(0x400 + nev)});
  std::vector<uint8_t> b = m.build();
  ASSERT_EQ(Check(b), "ok");
  std::vector<uint8_t> p = RunParams({Own("x1"), Own("é"), Own("x3")});
  // Name and value pairs. The set &1 is called nev, and the lookup ignores case: NEV gives '12'
  // and Nev gives '14', while mas is passed over.
  std::vector<uint8_t> s = RunParams({Own("NEV"), Own("12"), Own("mas"), Own("3"), Own("Nev"), Own("14")});
  EXPECT_EQ(Explain(b, &p, &s),
            "* Version:1.36 Size:" + std::to_string(b.size()) + " Count:16\n"
            "* U0: S1 = S2\n"
            "* U1: TMP0 = S1 ES &%2\n"
            "* U2: TMP1 = &nev VAGY TMP0\n"
            "* U3: TMP2 = TMP1 DE NEM @@a1.1\n"
            "* U4: TMP3 = KERESS_INTV DOK KOTET EV = ?%1?--<semmi>\n"
            "* U5: TMP4 = KERESS_INTV DOK KOTET EV = 'árvíztűrő'--@%1\n"
            "* U6: TMP5 = KERESS SZEMELY SZEMNEV = @a1.1\n"
            "* U7: TMP6 = SZUKITS DOK #250 TMP5\n"
            "* U8: TMP7 = DREF 'a'\n"
            "* U9: TMP8 = RENDEZZ TMP7 @bj3\n"
            "* U10: TMP9 = RENDEZZ_SZOVEG TMP8 'a' \n"
            "* U11: TMP10 = VETITS DOK #250 TMP9 CIM #300 \n"
            "* U12: TMP11 = UTALJ PELDANY TMP10 DOKUMENTUM CIM KULSOAZON #199 \n"
            "* U13: TMP12 = DUP &nev\n"
            "* U14: OTHER [004d]\n"
            "* U15: S0 = [ 1234 abcd ]\n"
            "* ParNum/HParNum/Hnum: 3/1/1\n"
            "* %1 = 'nev' CIM [date] 'x1'\n"
            "* %2 = <unnamed> [halmaz] 'é'\n"
            "* %3 = 'a' [coded] 'x3'\n"
            "* &1 = nev '12' '14'\n");
}

TEST_F(QueryExplain, InheritedIndexAndMissingOne) {
  KerdMaker m;
  uint16_t a = m.str(Own("a"));
  UtSpec u;
  // No statement before this one gave an index, so there is nothing to inherit and the line shows
  // <hiba>.
  u.code = SZOVEG_CODE, u.hnum = 0x200, u.op1 = int16_t(a);  // no index given anywhere
  m.uts.push_back(u);
  u.hnum = 0x201, u.ifNum = 1, u.ifs = {48}, u.dfNum = 1, u.dfs = {48};
  m.uts.push_back(u);
  // A count of -1 means no list at all, so this statement takes over DOK and CIM from the one
  // before. The zero counts below are lists that exist but are empty, and these replace the
  // remembered ones.
  u.hnum = 0x202, u.ifNum = -1, u.ifs = {}, u.dfNum = -1, u.dfs = {};
  m.uts.push_back(u);
  u.hnum = 0x203, u.ifNum = 0, u.dfNum = 0;  // empty lists replace the remembered ones
  m.uts.push_back(u);
  m.parinfo();
  std::string l = Explain(m.build());
  EXPECT_NE(l.find("* U0: TMP0 = KERESS <hiba> = 'a'\n"), std::string::npos) << l;
  EXPECT_NE(l.find("* U1: TMP1 = KERESS DOK CIM = 'a'\n"), std::string::npos) << l;
  EXPECT_NE(l.find("* U2: TMP2 = KERESS DOK CIM = 'a'\n"), std::string::npos) << l;
  EXPECT_NE(l.find("* U3: TMP3 = KERESS <hiba> = 'a'\n"), std::string::npos) << l;
  EXPECT_NE(l.find("* ParNum/HParNum/Hnum: 0/0/0\n"), std::string::npos) << l;
}

TEST_F(QueryExplain, FilterProgramWithDataFileAndPaths) {
  KerdMaker m;
  uint16_t a = m.str(Own("x"));
  // The first node has 11 words because its path has two steps, so the nodes begin at bytes 0, 22
  // and 38.
  std::string v = Words({0, 2, 3, 0, 22, 38});
  v += Words({0x0000, 0x1002, 2, 15, a, 53, 57, 0xFFFF, 43, 50, 0xFFFF});  // depth 2, bracket at 1
  v += Words({0x0000, 0x0002, 1, 19, 0xFFFF, 53, 7, 0xFFFF});
  // The high byte 5 selects NOTAND, where the AND of the rich block has 1.
  v += Words({0x0001, 0x0501});  // NOTAND(V0, V1)
  KerSetWord(&v[0], uint16_t(v.size() / 2 - 1));
  uint16_t va = m.str(v);
  UtSpec f;
  f.code = VALOGASSEX_OPCODE, f.hnum = 0x800, f.op1 = 0x801, f.op2 = int16_t(0x1000 + va);
  // With DataFile set the line reads "DOK DFILE" although RecType is given too; in the rich block,
  // where DataFile is 0, the record type is printed instead.
  f.RecType = 53, f.DataFile = 48;
  m.uts.push_back(f);
  m.parinfo();
  std::vector<uint8_t> b = m.build();
  ASSERT_EQ(Check(b), "ok");
  std::string l = Explain(b);
  EXPECT_NE(l.find("* U0: S0 = VALOGASS S1 DOK DFILE EXECUTE(V2)\n"
                   "* U0: V0 = (DOKUMENTUM)IMPRESSZUM.(IMPR)KIADO < 'x' DEPTH(1)\n"
                   "* U0: V1 = (DOKUMENTUM)BEVITEL NOTEMPTY DEPTH(0)\n"
                   "* U0: V2 = NOTAND(V0, V1)\n"),
            std::string::npos)
      << l;
}

// ---- Functions -------------------------------------------------------------------------------
TClockReading g_day;
void FixedDay(TClockReading* now) { *now = g_day; }
// Sets the day that FixedDay hands to the functions. The tm fields count years from 1900 and
// months from 0, so 2024-02-29 is stored as 124, 1, 29. The hour is noon, away from both day
// borders.
void SetDay(int y, int mo, int d) {
  std::memset(&g_day, 0, sizeof g_day);
  g_day.Local.tm_year = y - 1900;
  g_day.Local.tm_mon = mo - 1;
  g_day.Local.tm_mday = d;
  g_day.Local.tm_hour = 12;
}

// Replaces the clock for each test, so that date functions give repeatable results, and puts null
// back afterwards. A test has to call SetDay before it runs a date function, as the fixture itself
// sets no day.
class QueryFunc : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSource(FixedDay); }
  void TearDown() override { SetClockSource(nullptr); }

  // A block with one call record: Identifier, arguments (texts or parameter words).
  static std::vector<uint8_t> CallBlock(uint16_t id, std::vector<std::string> texts,
                                        std::vector<uint16_t> extra = {}, int sizeDelta = 0) {
    KerdMaker m;
    std::vector<uint16_t> words;
    // The argument texts become entries 0, 1 and so on, then come the call record and the
    // parameter information. The record is thus always the last entry but one, which Run relies
    // on.
    for (const std::string& t : texts) words.push_back(m.str(Own(t.c_str())));
    words.insert(words.end(), extra.begin(), extra.end());
    // Size counts the identifier, the argument count and the arguments. For MA with "0" the record
    // is 3, 1, 1, 0. A sizeDelta other than 0 makes Size wrong on purpose.
    std::vector<uint16_t> rec{uint16_t(words.size() + 2 + sizeDelta), id, uint16_t(words.size())};
    rec.insert(rec.end(), words.begin(), words.end());
    uint16_t r = m.str(Words(rec));
    UtSpec u;
    u.code = SZOVEG_CODE, u.hnum = 0x800, u.op1 = int16_t(0x5000 + r);
    m.uts.push_back(u);
    m.parinfo();
    return m.build();
  }
  static std::string Run(const std::vector<uint8_t>& b, const std::vector<uint8_t>* p = nullptr) {
    const TKerKerd* k = reinterpret_cast<const TKerKerd*>(b.data());
    char* res = nullptr;
    // StrNum - 2 is the call record placed by CallBlock: with one text there are three entries and
    // the operand is 0x5001.
    int r = QRunExecuteFunc(k, &res, uint16_t(k->StrNum - 2 + 0x5000),
                            p ? reinterpret_cast<const QRunParams*>(p->data()) : nullptr);
    // The text is read only when the call succeeded. Error codes are negative and are shown
    // without their sign.
    std::string out = r < 0 ? "error " + std::to_string(-r) : std::string(res);
    std::free(res);
    return out;
  }
  // The days `deltas` away from `day` by Python's calendar (one run of it), as YYYYMMDD.
  static std::vector<std::string> PyDates(const std::string& day, const std::vector<int>& deltas) {
    std::string ks;
    // The comma after each number, the last one too, keeps the Python expression a tuple even with
    // a single delta.
    for (int k : deltas) ks += std::to_string(k) + ",";
    std::string out = RunOracle("python3 -c \"import datetime as d;[print((d.date.fromisoformat('" + day +
                                "')+d.timedelta(days=k)).strftime('%Y%m%d')) for k in (" + ks + ")]\"");
    std::vector<std::string> v;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) v.push_back(l.substr(0, 8));
    return v;
  }
};

TEST_F(QueryFunc, DatesAgainstPython) {
  struct Day { int y, m, d; const char* iso; };
  // Days next to a leap day, a month end and a year end, where a mistake in the carry would show.
  // From 2024-02-28, for example, one day on is 20240229 and 40 days on is 20240408.
  for (Day day : {Day{2024, 2, 28, "2024-02-28"}, Day{2024, 2, 29, "2024-02-29"},
                  Day{2023, 12, 31, "2023-12-31"}, Day{2025, 1, 1, "2025-01-01"},
                  Day{2024, 3, 31, "2024-03-31"}}) {
    SetDay(day.y, day.m, day.d);
    // The order must match the indexes of py below: MA with 0, -3 and +40, then function 3 for
    // tomorrow, function 2 for yesterday, and the 12 from the parameter.
    const std::vector<std::string> py = PyDates(day.iso, {0, -3, 40, 1, -1, 12});
    ASSERT_EQ(py.size(), 6u) << day.iso;
    EXPECT_EQ(Run(CallBlock(1, {"0"})), py[0]) << day.iso;
    EXPECT_EQ(Run(CallBlock(1, {"-3"})), py[1]) << day.iso;
    EXPECT_EQ(Run(CallBlock(1, {"+40"})), py[2]) << day.iso;
    EXPECT_EQ(Run(CallBlock(3, {})), py[3]) << day.iso;
    EXPECT_EQ(Run(CallBlock(2, {})), py[4]) << day.iso;
    // 0x102 reads the second string: leading blanks are skipped and the number ends at the first
    // letter, giving 12. The "x" in front would fail if the wrong parameter were taken.
    std::vector<uint8_t> p = RunParams({Own("x"), Own("  12abc")});
    EXPECT_EQ(Run(CallBlock(1, {}, {0x102}), &p), py[5]) << day.iso;
  }
}

TEST_F(QueryFunc, RunTimeRefusals) {
  // The blocks go straight to QRunExecuteFunc without the validator, so the refusals come from the
  // function itself. 132 means a parameter without a value, 133 a call record that doesn't fit,
  // and 143 an argument or a resulting date out of range.
  SetDay(2024, 2, 29);
  std::vector<uint8_t> p = RunParams({Own("5")});
  EXPECT_EQ(Run(CallBlock(1, {}, {0x101})), "error 132");       // no parameter block
  EXPECT_EQ(Run(CallBlock(1, {}, {0x102}), &p), "error 132");   // no value for %2
  EXPECT_EQ(Run(CallBlock(1, {}, {0x100}), &p), "error 132");   // %0
  EXPECT_EQ(Run(CallBlock(1, {}, {0x10C}), &p), "error 132");   // %12
  EXPECT_EQ(Run(CallBlock(4, {"1"})), "error 133");             // no such function
  EXPECT_EQ(Run(CallBlock(1, {"1", "2"})), "error 133");        // beyond MaxArgs
  EXPECT_EQ(Run(CallBlock(1, {})), "error 133");                // MA without its argument
  EXPECT_EQ(Run(CallBlock(3, {"1"})), "error 133");
  EXPECT_EQ(Run(CallBlock(1, {"1"}, {}, 1)), "error 133");      // Size does not fit
  EXPECT_EQ(Run(CallBlock(1, {"abc"})), "error 143");
  EXPECT_EQ(Run(CallBlock(1, {"2147483648"})), "error 143");    // beyond int32
  EXPECT_EQ(Run(CallBlock(1, {"2147483647"})), "error 143");    // beyond 9999-12-31
  EXPECT_EQ(Run(CallBlock(1, {"-2147483648"})), "error 143");   // before 0001-01-01
  // Three million days are about 8213 years, which leads from 2024 past the year 9999.
  EXPECT_EQ(Run(CallBlock(1, {"3000000"})), "error 143");
  // The last day that can be shown: tomorrow fails while yesterday still works. The first day
  // below is the mirror case.
  SetDay(9999, 12, 31);
  EXPECT_EQ(Run(CallBlock(3, {})), "error 143");
  EXPECT_EQ(Run(CallBlock(2, {})), "99991230");
  SetDay(1, 1, 1);
  EXPECT_EQ(Run(CallBlock(2, {})), "error 143");
  EXPECT_EQ(Run(CallBlock(1, {"0"})), "00010101");
}

TEST_F(QueryFunc, GetIntArgRange) {
  int v = 7;
  EXPECT_EQ(GetIntArg(&v, L"  -42x"), 0);
  EXPECT_EQ(v, -42);
  EXPECT_EQ(GetIntArg(&v, L"2147483647"), 0);
  EXPECT_EQ(v, 2147483647);
  EXPECT_EQ(GetIntArg(&v, L"-2147483648"), 0);
  // Written as a difference because 2147483648 doesn't fit an int, so the literal with a minus
  // sign would have a wider type.
  EXPECT_EQ(v, int(-2147483647 - 1));
  EXPECT_EQ(GetIntArg(&v, L"2147483648"), -143);
  EXPECT_EQ(GetIntArg(&v, L"99999999999999999999999"), -143);
  EXPECT_EQ(GetIntArg(&v, L"x1"), -143);
  EXPECT_EQ(GetIntArg(&v, L"-"), -143);
  EXPECT_EQ(GetIntArg(&v, L""), -143);
  // Thirty-two digits, far more than any int needs: a long run of digits must be refused and not
  // cut to a number that fits.
  EXPECT_EQ(GetIntArg(&v, std::wstring(32, L'1')), -143);
}

// Turns a parsed call into text for comparison, such as "call 1 %2". A param of 0 marks a literal
// argument; otherwise its low four bits are the parameter number.
std::string ParseCall(const char* utf8) {
  const TKerFunction* row = nullptr;
  TFunctionParams args;
  int r = ParseFuncCall(Own(utf8).c_str(), &row, &args);
  if (r) return "error " + std::to_string(-r);
  std::string s = "call " + std::to_string(row->QrunId);
  for (const FunctionArg& a : args)
    s += a.param ? " %" + std::to_string(a.param & 0xF) : " '" + UnicodeToIso(a.string) + "'";
  return s;
}

TEST_F(QueryFunc, ParsingCalls) {
  struct Case { const char* text; const char* expect; };
  // Case and blanks around the call or its argument don't matter, and MA without an argument gets
  // '0'. Too many arguments give 127, whether a comma or a blank parts them; an unknown name, a
  // broken bracket or a bad value gives 143.
  for (Case c : {Case{"MA()", "call 1 '0'"}, Case{" ma( -3 ) ", "call 1 '-3'"},
                 Case{"MA(%2)", "call 1 %2"}, Case{"Ma('12')", "call 1 '12'"},
                 Case{"HOLNAP()", "call 3"}, Case{"tegnap()", "call 2"},
                 Case{"M()", "error 143"}, Case{"M(1)", "error 143"}, Case{"MA(", "error 143"},
                 Case{"MA)(", "error 143"}, Case{"MA(1) ", "call 1 '1'"},
                 Case{"MA(1,2)", "error 127"}, Case{"MA(1 2)", "error 127"},
                 Case{"HOLNAP(1)", "error 127"}, Case{"MA(%0)", "error 143"},
                 Case{"MA(%12)", "error 143"}, Case{"MA(%1x)", "error 143"},
                 Case{"MA(x)", "error 143"}, Case{"MA(2147483648)", "error 143"},
                 Case{"HETFO()", "error 143"}, Case{"MA('')", "error 143"},
                 Case{"MA(a%1)", "error 143"}, Case{"ÁB()", "error 143"}})
    EXPECT_EQ(ParseCall(c.text), c.expect) << c.text;
  EXPECT_EQ(QRunGetFuncName(1), L"MA");
  EXPECT_EQ(QRunGetFuncName(2), L"TEGNAP");
  EXPECT_EQ(QRunGetFuncName(3), L"HOLNAP");
  EXPECT_EQ(QRunGetFuncName(0), L"");
}

TEST_F(QueryFunc, ReferenceChecks) {
  TDref d{};
  // The letter selects the data file (a is 48) and the digits are the record number. The second
  // argument goes with the character set of the text: 0 for the plain literal here, 1 for the
  // Own() text below.
  EXPECT_EQ(check_dref("a12", 0, &d), 0);
  EXPECT_EQ(d.RecId.Dfile, 48);
  EXPECT_EQ(d.RecId.RecNo, 12u);
  EXPECT_EQ(check_dref(Own("a12").c_str(), 1, nullptr), 0);
  EXPECT_EQ(check_dref("", 0, nullptr), -143);
  EXPECT_EQ(check_dref("12", 0, nullptr), -143);
  // Both long texts have 33 characters. The second begins like a valid reference, so it is its
  // length that has to be caught.
  EXPECT_EQ(check_dref(std::string(33, 'a').c_str(), 0, nullptr), -143);
  EXPECT_EQ(check_dref(("a1" + std::string(31, '0')).c_str(), 0, nullptr), -143);
  // Commas and blanks separate the references, and empty places between or after them are skipped.
  // An empty list therefore passes, although an empty single reference is refused above.
  EXPECT_EQ(check_drefstr(Own("a1, b2  c3,,").c_str()), 0);
  EXPECT_EQ(check_drefstr(Own("a1, 12, c3").c_str()), -143);
  EXPECT_EQ(check_drefstr(Own("").c_str()), 0);
  EXPECT_EQ(check_rendezdf(Own("ar3").c_str(), &d), 0);
  EXPECT_EQ(d.RecId.Dfile, 30);
  // The same shape as the a12 accepted above, but here it is refused: a reference that is valid in
  // general isn't enough for this check.
  EXPECT_EQ(check_rendezdf(Own("a3").c_str()), -143);
  EXPECT_EQ(check_rendezdf(Own("xx").c_str()), -143);
}

}  // namespace
