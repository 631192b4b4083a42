// The query runner's handlers on the packet queues: compile answers, explain answers, refusals of
// bad requests (one error answer, nothing run or printed, no packet left), and the hand-over of a
// checked run request.
#include "qrun.h"
#include "qrunroute.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../ser_comm/queue_fixture.h"
#include "dbdesc.h"
#include "kercomp.h"
#include "qvdefs.h"
#include "qvuserstr.h"
#include "sample_desc.h"
#include "srvroute.h"
#include "srvuser.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Low byte first, the order W reads back: 0x0301 goes in as 01 03.
void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Reads past the end when at + 1 is not inside b, so the tests first check that an answer exists
// and its packet is long enough.
uint16_t W(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

std::string Own(const char* ascii) {
  char buf[256];
  AsciiToUserN(ascii, buf, sizeof buf);
  return buf;
}

// Holds an answer taken from the send queue, and also a request recorded by Start; body is the
// whole packet body, padding included.
struct QAns {
  uint16_t client, pckid;
  Bytes body;
};

// Serve drives the route with one packet and collects what it queues; Start, when a test puts it
// in QRunStartHook, takes the place of the runner and records what it was given. A request
// therefore shows up either among the answers or in Started().
class QueryRunnerHandlers : public QueueTest {
 public:
  // One description serves the whole suite. release() gives up its ownership, so the delete in
  // TearDownTestSuite is what frees it.
  static void SetUpTestSuite() { desc_ = MakeSampleDescription().release(); }
  static void TearDownTestSuite() {
    delete desc_;
    desc_ = nullptr;
  }

 protected:
  // The hook and the list of started requests outlive a single test, so both are reset here; a
  // test that expects a run sets the hook itself.
  void SetUp() override {
    QueueTest::SetUp();
    DbaseInfo = desc_;
    QRunStartHook = nullptr;
    Started().clear();
  }
  void TearDown() override {
    QRunStartHook = nullptr;
    DbaseInfo = nullptr;
    QueueTest::TearDown();
  }
  // A request from node 5 with packet id 77, handed to the route; the answers queued.
  static std::vector<QAns> Serve(const Bytes& body) {
    // A body is at least 16 bytes long in the packet. The 8-byte request "text without its NUL"
    // thus arrives as 16, still short of the 6 + 20 bytes it announces. Only the bytes of body are
    // written here.
    PNHEADER h = C_GetPacketMemory(sizeof(_NHEADER_) + (body.size() < 16 ? 16 : body.size()));
    EXPECT_NE(h, nullptr);
    h->client = 5;
    h->packetid = 77;
    h->length = uint16_t(body.size() < 16 ? 16 : body.size());
    std::memcpy(h + 1, body.data(), body.size());
    QRunRoute(Body(h));
    std::vector<QAns> out;
    // Empties the send queue, so a second answer to the same request would show in the size of the
    // result. Each body is copied out before its packet is passed on.
    while (PNHEADER s = C_NextSendPacket(AllFree)) {
      const uint8_t* b = reinterpret_cast<const uint8_t*>(s + 1);
      out.push_back({s->client, s->packetid, Bytes(b, b + s->length)});
      C_AttachSendPacket(s, 0);
    }
    return out;
  }
  // Run requests that reached the runner: their header and body.
  static std::vector<QAns>& Started() {
    static std::vector<QAns> v;
    return v;
  }
  // The code pointer must lie inside the packet itself, right behind the head, and not in a copy.
  // The hook owns the packet: it copies header and body first, then frees it.
  static int Start(PPacket pck, const QRunRequestParts& parts) {
    EXPECT_EQ(parts.Code, reinterpret_cast<const uint8_t*>(pck) + QRUN_HEAD);
    PNHEADER h = GetPacketMem(pck);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(pck);
    Started().push_back({h->client, h->packetid, Bytes(b, b + h->length)});
    _FreePacket(pck);
    return 0;
  }
  // A query that does not compile is recorded as a failure and gives an empty block. The
  // compiler's block is released with free, so its Size bytes are copied before that.
  static Bytes Compiled(const char* ascii) {
    COMP_KERD_RESULT r{};
    TKerKerd* k = CompKerdEx(Own(ascii).c_str(), KERC_OWNSET | KERC_OPTIMISE, &r);
    EXPECT_NE(k, nullptr) << ascii << " " << r.ErrorText;
    if (!k) return {};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(k);
    Bytes b(p, p + uint16_t(k->Size));
    std::free(k);
    return b;
  }
  // Layout: request code, run word, text length with its NUL, text, then the announced blocks. A
  // text of 12 characters has length 13, so the blocks start at offset 19.
  static Bytes CompileReq(uint16_t qrun, const char* ascii, const Bytes& extra = {}) {
    std::string t = Own(ascii);
    Bytes b;
    Add16(b, srQCompile);
    Add16(b, qrun);
    Add16(b, uint16_t(t.size() + 1));
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  }
  // The same six-byte head as a compile request, but the third word is the size of the compiled
  // block, which starts at offset 6.
  static Bytes RunReq(uint16_t flags, const Bytes& kerd, const Bytes& extra = {}) {
    Bytes b;
    Add16(b, srQRun);
    Add16(b, flags);
    Add16(b, uint16_t(kerd.size()));
    b.insert(b.end(), kerd.begin(), kerd.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  }
  // Builds a parameter block or a set-lookup block: total size, number of strings, then the
  // strings with their NULs. {"abc"} gives size 4 + 3 + 1 = 8 and count 1; an empty list gives the
  // bare 4-byte head. Only the low byte of the count is written, so at most 255 strings fit.
  static Bytes Params(std::initializer_list<const char*> strs) {
    Bytes b(4, 0);
    for (const char* s : strs) {
      std::string o = Own(s);
      b.insert(b.end(), o.begin(), o.end());
      b.push_back(0);
    }
    // The size counts its own head too and is known only once the strings are in.
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    b[2] = uint8_t(strs.size());
    return b;
  }
  static TDbaseInfo* desc_;
};
TDbaseInfo* QueryRunnerHandlers::desc_ = nullptr;

// In the run word the low byte is the mode (0 compile, 1 run, 2 explain); 0x0100 announces a
// parameter block and 0x0200 a set-lookup block.
TEST_F(QueryRunnerHandlers, CompileOnlyAnswersTheBlockAndTheAnnouncedBlocks) {
  const Bytes want = Compiled("KERESS CIM=a");
  ASSERT_FALSE(want.empty());
  // Compile only: the block bits are dropped, whatever follows the text is not copied.
  std::vector<QAns> a = Serve(CompileReq(0x0300, "KERESS CIM=a", Params({"x"})));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].client, 5);
  EXPECT_EQ(a[0].pckid, 77);
  EXPECT_EQ(W(a[0].body, 0), saQCode);
  EXPECT_EQ(W(a[0].body, 2), 0);
  ASSERT_EQ(W(a[0].body, 4), want.size());
  ASSERT_GE(a[0].body.size(), 6 + want.size());
  EXPECT_EQ(Bytes(a[0].body.begin() + 6, a[0].body.begin() + 6 + long(want.size())), want);
  EXPECT_TRUE(Started().empty());
}

TEST_F(QueryRunnerHandlers, CompileAndRunHandsTheAnswerToTheRunnerAsTheRequest) {
  QRunStartHook = Start;
  const Bytes want = Compiled("KERESS CIM=%1"), p = Params({"abc"}), s = Params({"nev", "1200"});
  ASSERT_FALSE(want.empty());
  // With both blocks announced, the parameters come first and the set lookup follows directly.
  Bytes extra = p;
  extra.insert(extra.end(), s.begin(), s.end());
  // No answer is queued yet: the compiled packet goes to the hook, which stands where the runner
  // would answer later.
  EXPECT_TRUE(Serve(CompileReq(0x0301, "KERESS CIM=%1", extra)).empty());
  ASSERT_EQ(Started().size(), 1u);
  const QAns& r = Started()[0];
  EXPECT_EQ(r.client, 5);
  EXPECT_EQ(r.pckid, 77);
  // The runner sees the layout of a run request, with saQCode as its first word, the run word
  // unchanged and the blocks moved up behind the compiled code.
  Bytes body;
  Add16(body, saQCode);
  Add16(body, 0x0301);
  Add16(body, uint16_t(want.size()));
  body.insert(body.end(), want.begin(), want.end());
  body.insert(body.end(), extra.begin(), extra.end());
  // The packet may be longer than the expected bytes, so only that many are compared. The min
  // keeps a shorter packet from being read past its end; the comparison then fails on length.
  EXPECT_EQ(Bytes(r.body.begin(), r.body.begin() + long(std::min(r.body.size(), body.size()))),
            body);
}

TEST_F(QueryRunnerHandlers, CompileErrorsAndBadCompileRequests) {
  std::vector<QAns> a = Serve(CompileReq(0, "KERESS CIM=("));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(W(a[0].body, 0), saQCompileError);
  EXPECT_NE(W(a[0].body, 2), 0);
  EXPECT_GT(std::strlen(reinterpret_cast<const char*>(a[0].body.data() + 10)), 0u);
  // Mode 2 is valid for a run request but not for a compile request. The second case is 6 + 14 =
  // 20 bytes long, so no padding can pass for the missing block.
  struct Case {
    const char* what;
    Bytes body;
    int err;
  } cases[] = {
      {"mode 2", CompileReq(2, "KERESS CIM=a"), errInvSerReq},
      {"parameters announced, none sent", CompileReq(0x0101, "KERESS CIM=%1"), errBadPacket},
      {"text without its NUL", Bytes{0x16, 0x01, 0, 0, 20, 0, 'K', 'E'}, errBadPacket},
  };
  for (const Case& c : cases) {
    // With the hook set, a bad request that slipped through would be recorded in Started() and
    // fail the last check.
    QRunStartHook = Start;
    a = Serve(c.body);
    ASSERT_EQ(a.size(), 1u) << c.what;
    EXPECT_EQ(W(a[0].body, 0), 0x8FF0) << c.what;
    EXPECT_EQ(int16_t(W(a[0].body, 4)), c.err) << c.what;
    EXPECT_TRUE(Started().empty()) << c.what;
  }
}

TEST_F(QueryRunnerHandlers, ExplainAnswersTheListing) {
  const Bytes k = Compiled("KERESS CIM=%1"), p = Params({"abc"});
  // Mode 2 with parameters; the answer's second word keeps the mode and drops the 0x0100 bit.
  std::vector<QAns> a = Serve(RunReq(0x0102, k, p));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(W(a[0].body, 0), saQCode);
  EXPECT_EQ(W(a[0].body, 2), 0x0002);
  // The expected listing comes from a direct call with the same block and parameters, so this test
  // checks the packet around the text, not its wording. The caller frees the string.
  char* want = QRunExplainChecked(k.data(), k.size(), p.data(), p.size(), nullptr, 0);
  ASSERT_NE(want, nullptr);
  std::string text(reinterpret_cast<const char*>(a[0].body.data() + 6));
  EXPECT_EQ(text, want);
  EXPECT_EQ(W(a[0].body, 4), text.size() + 1);
  std::free(want);
}

TEST_F(QueryRunnerHandlers, BadRunRequestsAreRefusedBeforeAnythingRunsOrIsPrinted) {
  QRunStartHook = Start;
  const Bytes k = Compiled("KERESS CIM=a");
  Bytes version = k;
  version[0] = 135;
  Bytes shortSize = k;
  // Offset 26 is the low byte of Size. It is raised without a carry, so the case needs a block
  // whose size does not end in 0xFF.
  shortSize[26] = uint8_t(shortSize[26] + 1);  // block Size past QSize
  struct Case {
    const char* what;
    Bytes body;
    int err;
    const char* text;
  } cases[] = {
      {"version", RunReq(1, version), errBadKerdVersion, "135/136"},
      {"block Size past QSize", RunReq(1, shortSize), errBadPacket, ""},
      {"explain of a bad block", RunReq(2, shortSize), errBadPacket, ""},
      {"parameters announced, none sent", RunReq(0x0101, k), errBadPacket, ""},
      {"mode 3", RunReq(3, k), errInvSerReq, ""},
      {"QSize 99", RunReq(1, Bytes(k.begin(), k.begin() + 99)), errBadPacket, ""},
  };
  for (const Case& c : cases) {
    std::vector<QAns> a = Serve(c.body);
    ASSERT_EQ(a.size(), 1u) << c.what;
    EXPECT_EQ(W(a[0].body, 0), 0x8FF0) << c.what;
    EXPECT_EQ(int16_t(W(a[0].body, 4)), c.err) << c.what;
    // The text of an error answer starts at offset 12; in a compile error answer it starts at 10.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a[0].body.data() + 12)), c.text)
        << c.what;
  }
  // Nothing clears the list inside the loop, so one check covers all the cases.
  EXPECT_TRUE(Started().empty());
  // A good run request reaches the runner; without one it is refused.
  EXPECT_TRUE(Serve(RunReq(1, k)).empty());
  EXPECT_EQ(Started().size(), 1u);
  QRunStartHook = nullptr;
  std::vector<QAns> a = Serve(RunReq(1, k));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(int16_t(W(a[0].body, 4)), errInvSerReq);
}

TEST_F(QueryRunnerHandlers, TheInstallPutsBothRowsInPlace) {
  QRunInstall();
  EXPECT_EQ(RouteOf(srQCompile), QRunRoute);
  EXPECT_EQ(RouteOf(srQRun), QRunRoute);
  // The routes are shared by the whole test program, so the installed rows are taken out again.
  ResetRoutes();
}

TEST_F(QueryRunnerHandlers, RunStartChecksParametersAndNamedSets) {
  const Bytes named = Compiled("S0 = &kedvenc ES &1500"), typed = Compiled("KERESS CIM=%1");
  const Bytes plain = Compiled("KERESS CIM=a");
  ASSERT_FALSE(named.empty() || typed.empty() || plain.empty());
  // Names and values alternate. The first "kedvenc" has the value "x", which is no set number, so
  // the search must go on to the later pair with 1400.
  const Bytes pairs = Params({"masik", "12", "kedvenc", "x", "kedvenc", "1400"});
  const Bytes noPair = Params({"masik", "12"});
  Bytes badInfo = plain;  // ParIfs[0] names no entry: no parameter information
  badInfo[56] = 0xFF;
  badInfo[57] = 0xFF;
  // The parameter count is compared only when a block is sent: the typed query passes without one,
  // while an empty block fails with 0 received. &1500 is already a number and needs no pair.
  struct Case {
    const char* what;
    Bytes body;
    int err;
    std::string text;
  } cases[] = {
      {"typed parameter given", RunReq(0x0101, typed, Params({"abc"})), 0, ""},
      {"no parameter block", RunReq(0x0001, typed), 0, ""},
      {"too many parameters", RunReq(0x0101, typed, Params({"a", "b"})), errParUse,
       "Q101: Param\xe9terek sz\xe1ma nem megfelel\xf5 (v\xe1rt:1 kapott:2)"},
      {"too few parameters", RunReq(0x0101, typed, Params({})), errParUse,
       "Q101: Param\xe9terek sz\xe1ma nem megfelel\xf5 (v\xe1rt:1 kapott:0)"},
      {"named set found in the pairs after a bad value", RunReq(0x0201, named, pairs), 0, ""},
      {"named set without a pair", RunReq(0x0201, named, noPair), errNoHx,
       "Q102: Nincs megfeleltet\xe9s &kedvenc halmazhoz"},
      {"named set without a lookup block", RunReq(0x0001, named), errNoHx,
       "Q102: Nincs megfeleltet\xe9s &kedvenc halmazhoz"},
      {"no parameter information", RunReq(0x0001, badInfo), errInternalMem,
       "Q201: A param\xe9terek tokenje nem tal\xe1lhat\xf3"},
  };
  for (const Case& c : cases) {
    QRunRequestParts parts;
    std::string rule, text;
    // The start checks work on the parts that the request check fills in, so each case must pass
    // that check first, even the one with damaged parameter information.
    ASSERT_EQ(QRunCheckRequest(c.body.data(), c.body.size(), &parts, &rule), 0) << c.what << rule;
    EXPECT_EQ(QRunCheckRunStart(parts, &text), c.err) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
  // A value of 0 is no set number either, so the second pair wins. Without a lookup block only a
  // name that is itself a positive number resolves.
  const Bytes p = Params({"kedvenc", "0", "kedvenc", "77"});
  const QRunParams* lookup = reinterpret_cast<const QRunParams*>(p.data());
  EXPECT_EQ(QRunNamedSetNumber(Own("kedvenc").c_str(), lookup, p.size()), 77);
  EXPECT_EQ(QRunNamedSetNumber("1500", nullptr, 0), 1500);
  EXPECT_EQ(QRunNamedSetNumber("15a", nullptr, 0), 0);
  EXPECT_EQ(QRunNamedSetNumber("0", nullptr, 0), 0);
}

// The one reader of set numbers that the start checks and the steps share: the whole text in
// decimal digits, 1 to 0x7FFFFFFF; anything else (signs, blanks, overflow) is 0.
TEST(QRunNumbers, PositiveNumberTakesOnlyWholeDecimalTexts) {
  // 2147483647 is the largest value taken; one more gives 0 instead of wrapping to a negative
  // number. Leading zeros are allowed, and a byte above 0x7F is not a digit.
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {nullptr, 0},      {"", 0},           {"0", 0},
      {"7", 7},          {"007", 7},        {"2147483647", 2147483647},
      {"2147483648", 0}, {"99999999999999999999", 0},
      {"-1", 0},         {"+1", 0},         {" 1", 0},
      {"1 ", 0},         {"12a", 0},        {"\xB9", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PositiveNumber(c.text), c.want) << (c.text ? c.text : "(null)");
}

}  // namespace
