// The query runner's request checks and run context: crafted request bodies around one small
// compiled block, and the register rules of a run.
#include "qrun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qvdefs.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Patches two bytes in place, low byte first, with no bounds check, so b must already hold at + 2
// bytes. Put16(b, 26, 163) leaves 0xA3 at 26 and 0 at 27.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// The compiled block of a one-statement key search: S0 = entry 0 in index 48 and data file 48;
// string entries 0 (a text) and 1 (the parameter-information record). 163 bytes.
Bytes SmallBlock() {
  // The head takes 100 bytes, so the statement starts at offset 100. The tests below patch its
  // words by absolute offset (106 and 108), which holds only while the head keeps this length.
  Bytes b(100, 0);
  // The version word: the same block with 135 here is refused with errBadKerdVersion.
  Put16(b, 0, 136);
  // 163 = 100 head + 26 statement + 4 string offsets + 2 text + 21 record + 10 for the guard byte
  // and its zeros. Whoever changes a part must change this number too, because the checks compare
  // it with QSize.
  Put16(b, 26, 163);
  Put16(b, 28, 2);
  // The string table starts right behind the statement: 100 + 26 = 126.
  Put16(b, 30, 126);
  Put16(b, 32, 1);
  // Three tables of ten words lie end to end at 36, 56 and 76. They are filled with 0xFFFF, apart
  // from the first word of the middle one.
  for (int i = 0; i < 10; i++) Put16(b, 36 + 2 * i, 0xFFFF);
  Put16(b, 56, 0x1001);
  for (int i = 1; i < 10; i++) Put16(b, 56 + 2 * i, 0xFFFF);
  for (int i = 0; i < 10; i++) Put16(b, 76 + 2 * i, 0xFFFF);
  // The 26 bytes of the statement, in words with the low byte first: opcode 5 (KERESS) at 100,
  // destination 0x0800 (S0) at 106, op1 0 (string entry 0) at 108, and 0x30 = 48 twice at the end
  // for the index and the data file.
  const uint8_t ut[] = {0x05, 0x00, 0x02, 0x01, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0xff, 0xff,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                        0x30, 0x00, 0x30, 0x00};
  b.insert(b.end(), ut, ut + sizeof ut);
  // String offsets count from the start of the block. The two offset words fill 126 to 129, so the
  // text begins at 130 and, after its letter and zero, the record begins at 132.
  Add16(b, 130);
  Add16(b, 132);
  b.push_back(0x54);
  b.push_back(0);
  b.insert(b.end(), 21, 0);  // QHalmazParInfo (Count 0, nine types) and its zero byte
  b.push_back(KER_GUARD);
  b.insert(b.end(), 9, 0);
  return b;
}

// Builds a string block, used for both parameters and set lookup: a Size word that counts the
// whole block, a Count word, then the strings with their zeros. Block({"abc"}) is 8 bytes with
// Size 8 and Count 1. A nonzero size replaces the true Size, which lets a test announce a length
// that the bytes do not have.
Bytes Block(std::initializer_list<std::string> strs, uint16_t size = 0) {
  Bytes b(4, 0);
  for (const std::string& s : strs) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  Put16(b, 0, size ? size : uint16_t(b.size()));
  Put16(b, 2, uint16_t(strs.size()));
  return b;
}

// An srQRun body: head, the block, then the extra bytes.
Bytes RunBody(uint16_t flags, const Bytes& kerd, const Bytes& extra = {}, int qsize = -1) {
  Bytes b;
  Add16(b, srQRun);
  Add16(b, flags);
  // A negative qsize announces the true block length; another value is written as given, while the
  // block itself is still sent whole.
  Add16(b, uint16_t(qsize < 0 ? kerd.size() : size_t(qsize)));
  b.insert(b.end(), kerd.begin(), kerd.end());
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

// Joins two string blocks. Parameters go first and the lookup block second, the order in which the
// request checks expect them.
Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Runs one body per rule through QRunCheckRequest. The low flag bits choose run (1) or explain
// (2), 0x100 announces a parameter block and 0x200 a lookup block. The lengths sit right at the
// limits: QSize 99 is one byte less than the head, and QSize 162 is one less than the Size of 163
// stored in the block.
TEST(CompiledBlock, RunRequestsAreCheckedWholeBeforeUse) {
  const Bytes k = SmallBlock();
  Bytes badVersion = k;
  Put16(badVersion, 0, 135);
  Bytes bigSize = k;
  Put16(bigSize, 26, 170);
  Bytes sx10 = k;
  // 0x80A is the S register mark 0x800 with number 10, one past the last register S9.
  Put16(sx10, 106, 0x80A);  // the statement's destination: S10
  Bytes tmp25 = k;
  // 0x219 is 0x200 with number 25, one past the last temporary, TMP24.
  Put16(tmp25, 108, 0x219);  // op1: TMP25
  Bytes badStr = k;
  Put16(badStr, 108, 0x0002);  // op1: string entry 2 of 2
  const Bytes p1 = Block({"abc"}), s1 = Block({"nev", "1200"});
  struct Case {
    const char* what;
    Bytes body;
    int want;
  } cases[] = {
      {"run", RunBody(1, k), 0},
      {"explain", RunBody(2, k), 0},
      {"profile bit", RunBody(0x2001, k), 0},
      {"mode 0", RunBody(0, k), errInvSerReq},
      {"mode 3", RunBody(3, k), errInvSerReq},
      {"head only", Bytes{0x17, 0x01, 0x01, 0x00}, errBadPacket},
      {"QSize 99", RunBody(1, Bytes(k.begin(), k.begin() + 99)), errBadPacket},
      {"QSize past the packet", RunBody(1, k, {}, int(k.size()) + 1), errBadPacket},
      {"QSize shorter than the block", RunBody(1, k, {}, int(k.size()) - 1), errBadPacket},
      {"version", RunBody(1, badVersion), errBadKerdVersion},
      {"block Size above QSize", RunBody(1, bigSize), errBadPacket},
      {"destination S10", RunBody(1, sx10), errBadPacket},
      {"operand TMP25", RunBody(1, tmp25), errBadPacket},
      {"string index beyond the table", RunBody(1, badStr), errBadPacket},
      {"parameters", RunBody(0x101, k, p1), 0},
      {"both blocks", RunBody(0x301, k, Cat(p1, s1)), 0},
      {"lookup block only", RunBody(0x201, k, s1), 0},
      {"parameters announced, none sent", RunBody(0x101, k), errBadPacket},
      {"parameter block of 3 bytes", RunBody(0x101, k, Bytes{3, 0, 0}), errBadPacket},
      {"parameter Size 3", RunBody(0x101, k, Block({}, 3)), errBadPacket},
      {"parameter Size past the packet", RunBody(0x101, k, Block({"abc"}, 40)), errBadPacket},
      {"parameter string unterminated",
       RunBody(0x101, k, Bytes{9, 0, 1, 0, 'a', 'b', 'c', 'd', 'e'}), errBadPacket},
      {"parameter Count above its strings", RunBody(0x101, k, Bytes{8, 0, 3, 0, 'a', 0, 'b', 0}),
       errBadPacket},
      {"lookup block missing after parameters", RunBody(0x301, k, p1), errBadPacket},
      {"lookup string unterminated", RunBody(0x301, k, Cat(p1, Bytes{6, 0, 1, 0, 'x', 'y'})),
       errBadPacket},
  };
  for (const Case& c : cases) {
    QRunRequestParts parts;
    std::string rule;
    // The return code alone does not tell the many errBadPacket cases apart, so the check also
    // names the rule that refused the body. The name is printed on a mismatch, must be filled on a
    // refusal and must stay empty on success.
    EXPECT_EQ(QRunCheckRequest(c.body.data(), c.body.size(), &parts, &rule), c.want)
        << c.what << " rule " << rule;
    if (c.want == 0) {
      EXPECT_TRUE(rule.empty()) << c.what;
    } else {
      EXPECT_FALSE(rule.empty()) << c.what;
    }
  }
}

// The parts are pointers into the request body, not copies, so they last no longer than the body.
// Here the code starts at 6, the parameters at 6 + 163 = 169 and the lookup block at 169 + 14 =
// 183.
TEST(CompiledBlock, PartsPointAtTheirBlocks) {
  const Bytes k = SmallBlock(), p = Block({"egy", "ketto"}), s = Block({"nev", "1200"});
  Bytes body = RunBody(0x2301, k, Cat(p, s));
  body.insert(body.end(), 5, 0xEE);  // padding behind the blocks is allowed
  QRunRequestParts parts;
  // The rule argument may be null when the caller does not want the name.
  ASSERT_EQ(QRunCheckRequest(body.data(), body.size(), &parts, nullptr), 0);
  EXPECT_EQ(parts.Flags, 0x2301);
  EXPECT_EQ(parts.Code, body.data() + 6);
  EXPECT_EQ(parts.CodeLen, k.size());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(parts.Parameters), body.data() + 6 + k.size());
  EXPECT_EQ(parts.ParLen, p.size());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(parts.SetLookup),
            body.data() + 6 + k.size() + p.size());
  EXPECT_EQ(parts.SetLen, s.size());
  // Strings are numbered from 0, so index 1 is the second one.
  EXPECT_STREQ(QRunGetParam(parts.Parameters, 1, parts.ParLen), "ketto");
  EXPECT_STREQ(QRunGetParam(parts.SetLookup, 1, parts.SetLen), "1200");
}

// Builds a compile request: code, mode, text length, the text and then the extra blocks. By
// default the length counts the closing zero. Setting qsize or clearing nul breaks that agreement
// on purpose.
Bytes CompileBody(uint16_t qrun, const std::string& text, const Bytes& extra = {},
                  int qsize = -1, bool nul = true) {
  Bytes b;
  Add16(b, srQCompile);
  Add16(b, qrun);
  Add16(b, uint16_t(qsize < 0 ? text.size() + (nul ? 1 : 0) : size_t(qsize)));
  b.insert(b.end(), text.begin(), text.end());
  if (nul) b.push_back(0);
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

// The announced length must end exactly on the first zero of the text. "KERESS" with two extra
// zeros and QSize 9 fails because its zero comes at byte 7, and "KERESS CIM=a" with QSize 12 fails
// because byte 12 is the letter a. A compile-only request (mode 0) gives Flags 0 even when it came
// with 0x0300.
TEST(QueryRunnerRequest, CompileRequestsAreCheckedBeforeCopying) {
  const Bytes p = Block({"x"}), s = Block({"nev", "1300"});
  struct Case {
    const char* what;
    Bytes body;
    int want;
    uint16_t flags;
    bool params, sets;
  } cases[] = {
      {"compile only", CompileBody(0, "KERESS CIM=a"), 0, 0, false, false},
      {"compile only drops the block bits", CompileBody(0x0300, "KERESS CIM=a"), 0, 0, false,
       false},
      {"compile and run with blocks", CompileBody(0x0301, "KERESS CIM=%1", Cat(p, s)), 0, 0x0301,
       true, true},
      {"no optimiser bit kept", CompileBody(0x4001, "KERESS CIM=a"), 0, 0x4001, false, false},
      {"mode 2", CompileBody(2, "KERESS CIM=a"), errInvSerReq, 0, false, false},
      {"QSize 0", CompileBody(0, "", {}, 0, false), errBadPacket, 0, false, false},
      {"QSize past the packet", CompileBody(0, "KERESS", {}, 20), errBadPacket, 0, false, false},
      {"QSize longer than the text", CompileBody(0, "KERESS", Bytes{0, 0}, 9), errBadPacket, 0,
       false, false},
      {"text not terminated", CompileBody(0, "KERESS CIM=a", Bytes{'b', 0}, 12, true),
       errBadPacket, 0, false, false},
      {"parameters announced, none sent", CompileBody(0x0101, "KERESS CIM=%1"), errBadPacket, 0,
       false, false},
      {"lookup block unterminated", CompileBody(0x0201 | 0x100, "K", Cat(p, Bytes{6, 0, 1, 0, 'a', 'b'})),
       errBadPacket, 0, false, false},
  };
  for (const Case& c : cases) {
    QRunRequestParts parts;
    ASSERT_EQ(QCompileCheckRequest(c.body.data(), c.body.size(), &parts), c.want) << c.what;
    // After a refusal the parts are not looked at; their contents matter only when the check
    // returned 0.
    if (c.want) continue;
    EXPECT_EQ(parts.Flags, c.flags) << c.what;
    EXPECT_EQ(parts.Code, c.body.data() + 6) << c.what;
    EXPECT_EQ(parts.Parameters != nullptr, c.params) << c.what;
    EXPECT_EQ(parts.SetLookup != nullptr, c.sets) << c.what;
  }
}

// Numbers in the gaps of the opcode table (6, 8) and past its end (37, 1000) must give UNKNOWN, so
// that an error text can still be built from them.
TEST(QueryRunnerRequest, OpcodeNames) {
  const std::map<unsigned, std::string> names = {
      {0, "COPY"}, {4, "KERESS_INTV"}, {5, "KERESS"}, {6, "UNKNOWN"}, {8, "UNKNOWN"},
      {11, "RENDEZZ_SZOVEG"}, {12, "VALOGASS_EQU"}, {29, "VALOGASS_RE_NEQ"}, {30, "KERESS_ES"},
      {35, "VALOGASS"}, {36, "EXECUTE"}, {37, "UNKNOWN"}, {1000, "UNKNOWN"}};
  for (const auto& n : names) EXPECT_EQ(GetOpcodeText(n.first), n.second) << n.first;
}

// ---- Registers ---------------------------------------------------------------------------------

std::vector<int>& Killed() {
  static std::vector<int> v;
  return v;
}

// Replaces the kill hook with a recorder, so the order and number of kills can be compared
// exactly. The hook is global: TearDown has to put the old one back for the tests that follow.
class QueryRunnerRegisters : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = QRunKillSetHook;
    Killed().clear();
    QRunKillSetHook = [](int n, int node) {
      EXPECT_EQ(node, 7);
      Killed().push_back(n);
    };
    // The recorder expects node 7, so a context that a test makes for itself needs the same Node.
    ctx_.Node = 7;
  }
  void TearDown() override { QRunKillSetHook = saved_; }
  // The number is not checked, which lets the tests form Sx(10) and Tmp(25) as destinations out of
  // range.
  static uint16_t Sx(unsigned n) { return uint16_t(KOP_SX | n); }
  static uint16_t Tmp(unsigned n) { return uint16_t(KOP_TMP | n); }
  KERDES_CONTEXT ctx_;
  TQRunKillSet saved_ = nullptr;
};

TEST_F(QueryRunnerRegisters, ASharedSetLivesWhileAnyRegisterHoldsIt) {
  // S2 gets a set, a copy names the same set in S1, then S2 and every temporary are reused.
  ASSERT_EQ(ProcThNew(&ctx_, 4, 1200, Sx(2)), 0);
  ASSERT_EQ(ProcThNew(&ctx_, 4, 1200, Sx(1)), 0);
  // S2 lets go of 1200 here, but S1 still names it, so nothing may be killed.
  ASSERT_EQ(ProcThNew(&ctx_, 3, 1201, Sx(2)), 0);
  EXPECT_TRUE(Killed().empty());
  for (int i = 0; i < 25; i++) ASSERT_EQ(ProcThNew(&ctx_, 1, 1300 + i, Tmp(unsigned(i))), 0);
  // The first round filled empty registers and killed nothing. This one overwrites them, so 1300
  // to 1324 are killed in register order.
  for (int i = 0; i < 25; i++) ASSERT_EQ(ProcThNew(&ctx_, 1, 1400 + i, Tmp(unsigned(i))), 0);
  EXPECT_EQ(ctx_._Sx[1], 1200);
  std::vector<int> want;
  for (int i = 0; i < 25; i++) want.push_back(1300 + i);
  EXPECT_EQ(Killed(), want);
  // A temporary that names the same set as a result register: reused, the set stays.
  Killed().clear();
  // TMP3 held 1403, which no other register names, so it is killed now. The next call drops 1200
  // from TMP3, and that set survives because S1 holds it.
  ASSERT_EQ(ProcThNew(&ctx_, 4, 1200, Tmp(3)), 0);
  ASSERT_EQ(ProcThNew(&ctx_, 4, 1500, Tmp(3)), 0);
  EXPECT_EQ(Killed(), std::vector<int>{1403});
}

TEST_F(QueryRunnerRegisters, EndKillsEachDistinctSetOnceAndKeepsTheResult) {
  ctx_._Sx[0] = 1100;
  ctx_._Sx[1] = 1101;
  ctx_._Sx[8] = 1101;
  ctx_._Sx[9] = 1109;
  ctx_._Tmp[0] = 1101;
  ctx_._Tmp[24] = 1124;
  ctx_._Tmp[5] = -1;
  ctx_._Tmp[6] = 1100;
  ctx_._KeepTh = 1100;
  // 1101 sits in three registers but is killed once, 1100 is spared in both places because it is
  // the kept set, and the -1 in TMP5 marks an empty result, not a set. The S registers are walked
  // before the temporaries, and all are zeroed, the kept one included.
  QRunKillRegisters(&ctx_);
  EXPECT_EQ(Killed(), (std::vector<int>{1101, 1109, 1124}));
  for (int v : ctx_._Sx) EXPECT_EQ(v, 0);
  for (int v : ctx_._Tmp) EXPECT_EQ(v, 0);
  // Without a kept result (an error, a cancel) the result register goes too.
  Killed().clear();
  KERDES_CONTEXT other;
  other.Node = 7;
  other._Sx[0] = 1100;
  QRunKillRegisters(&other);
  EXPECT_EQ(Killed(), std::vector<int>{1100});
}

TEST_F(QueryRunnerRegisters, EmptyResultsAndBadDestinations) {
  // An empty result that arrives with a set: the set is killed, the register says empty.
  ASSERT_EQ(ProcThNew(&ctx_, 0, 1200, Tmp(1)), 0);
  EXPECT_EQ(ctx_._Tmp[1], -1);
  EXPECT_EQ(ctx_._ThSiz, 0);
  EXPECT_EQ(Killed(), std::vector<int>{1200});
  // A set number that a register holds is not killed when it comes back empty.
  Killed().clear();
  ASSERT_EQ(ProcThNew(&ctx_, 2, 1300, Sx(1)), 0);
  ASSERT_EQ(ProcThNew(&ctx_, 0, 1300, Tmp(2)), 0);
  EXPECT_TRUE(Killed().empty());
  EXPECT_EQ(ctx_._Tmp[2], -1);
  // A destination that is no register keeps nothing.
  ASSERT_EQ(ProcThNew(&ctx_, 5, 1400, 0xFFFF), 0);
  EXPECT_EQ(ctx_._ThSiz, 5);
  // Out of range: the run's error, and the set handed in does not stay behind.
  ctx_.CurrOp = COPY_OPCODE;
  ctx_._Current = 3;
  EXPECT_EQ(ProcThNew(&ctx_, 5, 1500, Sx(10)), -1);
  EXPECT_EQ(ctx_._KerdErrNo, errInternalMem);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(ctx_.ErrorText.rfind("Q204: ", 0), 0u) << ctx_.ErrorText;
  EXPECT_NE(ctx_.ErrorText.find("(0x080a) - U3:COPY"), std::string::npos) << ctx_.ErrorText;
  EXPECT_EQ(ProcThNew(&ctx_, 5, 1501, Tmp(25)), -1);
  EXPECT_EQ(ctx_.ErrorText.rfind("Q205: ", 0), 0u) << ctx_.ErrorText;
  EXPECT_EQ(Killed(), (std::vector<int>{1500, 1501}));
}

// The suffix is U, the step number, the opcode's name and a fixed phrase, joined to a message by "
// - ". An empty message leaves the suffix alone, KEY_NOT_FOUND gets no suffix, and a negative code
// is stored as positive.
TEST_F(QueryRunnerRegisters, ErrorTextsCarryTheStepSuffix) {
  ctx_._Current = 2;
  ctx_.CurrOp = SZOVEG_CODE;
  // A hex escape swallows all hex digits after it. These texts work because the letter behind each
  // escape is not one of a to f; otherwise the literal would have to be split.
  const std::string suffix = "U2:KERESS v\xe9grehajt\xe1sa k\xf6zben";
  KerErrStr(&ctx_, errParNum, "Q103: A param\xe9ter \xe9rt\xe9ke nincs megadva (%%%d)", 4);
  EXPECT_EQ(ctx_.ErrorText,
            "Q103: A param\xe9ter \xe9rt\xe9ke nincs megadva (%4) - " + suffix);
  EXPECT_EQ(ctx_._KerdErrNo, errParNum);
  KerErrStr(&ctx_, -errNoMem, "%s", "");
  EXPECT_EQ(ctx_.ErrorText, suffix);
  EXPECT_EQ(ctx_._KerdErrNo, errNoMem);
  KerErrStr(&ctx_, KEY_NOT_FOUND, "%s", "nincs");
  EXPECT_EQ(ctx_.ErrorText, "nincs");
  const std::string longText(400, 'x');
  KerErrStr(&ctx_, errOther, "%s", longText.c_str());
  // The text is cut at 255 characters, so a message of 400 leaves no room for the suffix.
  EXPECT_EQ(ctx_.ErrorText, std::string(255, 'x'));
}

}  // namespace
