// The packet trace: the summary lines of served requests and their answers, the codes left out,
// bodies whose counts run past their length, the dump format, and no password in either.
#include "control_harness.h"

#include "scratch.h"
#include "srvtrace.h"
#include "thproj.h"

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace {

// Fixture that traces into a real log file. Each test gets its own scratch directory, so the log
// starts empty and Log() returns just what the test itself caused.
class PacketTraceTest : public ControlHarness {
 protected:
  void SetUp() override {
    ControlHarness::SetUp();
    snprintf(LOGFILE, sizeof LOGFILE, "%s", (dir_ / "dorvik.log").c_str());
    // Set after the base set-up so that this choice of log writer is the one that stays: the tests
    // read the log file, not text captured in memory.
    PrintErrorF = MyPrintErrorF;
    outfile = fopen("/dev/null", "w");
    // The pmLog bit switches the trace on; CodesLeftOut clears it and expects PrintPckInfo to
    // return 0. NewLog 0 selects the summary lines and 1 the dumps.
    MemInfo.ProgMode |= pmLog;
    NewLog = 0;
  }
  void TearDown() override {
    if (outfile && outfile != stdout) fclose(outfile);
    outfile = nullptr;
    ResetServerLogForTests();
    ControlHarness::TearDown();
  }
  // Calls LogProc(0) before opening the file. A log that was never created reads as an empty
  // string, which CodesLeftOut relies on.
  std::string Log() {
    LogProc(0);
    std::ifstream f(dir_ / "dorvik.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // A request queued as from the node's connection and served by the loop.
  void Serve(int node, const std::vector<uint8_t>& body, uint16_t pckid) {
    // A short body is sent with length 16, but just the given bytes are copied, so a test that
    // depends on the tail has to pass it filled out, as Code() does.
    size_t len = body.size() < 16 ? 16 : body.size();
    PNHEADER h = C_GetPacketMemory(sizeof(_NHEADER_) + len);
    ASSERT_NE(h, nullptr);
    h->client = uint16_t(node);
    h->packetid = pckid;
    h->length = uint16_t(len);
    memcpy(h + 1, body.data(), body.size());
    // The request takes the receive queue and process_packet, not a direct call of the dispatcher.
    // Take() then empties the send queue, so no answer is left over for the next request.
    C_AttachRecvPacket(h, 0);
    process_packet(0);
    Take();
  }
  // Builds a packet that belongs to the caller, who frees it with _FreePacket. The fixed packet id
  // 0x28 is the [0028] in the expected texts.
  static PPacket Make(const std::vector<uint8_t>& body) {
    PPacket p = _AllocPacket(body.size());
    memcpy(p, body.data(), body.size());
    GetPacketMem(p)->packetid = 0x28;
    return p;
  }
  static std::string Info(const std::vector<uint8_t>& body) {
    PPacket p = Make(body);
    std::string s = PckInfoText(p);
    _FreePacket(p);
    return s;
  }
  // The six bytes of a reference: file, record number in three bytes with the low one first, uniq
  // and a zero. Dref(1, 0x30) gives 01 30 00 00 01 00.
  static std::vector<uint8_t> Dref(uint8_t df, uint32_t rec, uint8_t uniq = 1) {
    return {df, uint8_t(rec), uint8_t(rec >> 8), uint8_t(rec >> 16), uniq, 0};
  }
  TScratchDir dir_{"srvtrace"};
};

TEST_F(PacketTraceTest, SrTestLineWithItsAnswer) {
  // The line is matched by a pattern because its time stamp changes. Node 5 and code 0x010B appear
  // as [05/010b], and the answer's 8202 stands on the same line as the request.
  Serve(5, Code(0x010B), 0x1234);
  std::regex re("\r\n\\d\\d\\.\\d\\d [ \\d]\\d:\\d\\d:\\d\\d \\[05/010b\\] "
                ">>>\\[1234\\]:srTest: <<<8202 \\[1234\\]:apOk: OK");
  std::string log = Log();
  EXPECT_TRUE(std::regex_search(log, re)) << log;
}

TEST_F(PacketTraceTest, RequestAndItsErrorAnswerOnOneLine) {
  Open(5, "anna", "Titok-123");
  Take();
  std::vector<uint8_t> b;
  // The code is at byte 0, a zero word at 2, the reference at 4 to 9, the lock at 10 and the form
  // at 12. Zeros fill the body up to 20 bytes.
  P16(&b, 0x0202);
  P16(&b, 0);
  auto d = Dref(1, 0x30);
  b.insert(b.end(), d.begin(), d.end());
  P16(&b, 2);       // LockReq
  P16(&b, 0x0041);  // Forma
  b.resize(20, 0);
  Serve(5, b, 0x40);
  std::string log = Log();
  char want[128];
  TDref td;
  memcpy(&td, d.data(), 6);
  // The reference's text comes from Dref2Str, so this test does not fix how a reference is
  // written, only where it stands in the line.
  snprintf(want, sizeof want, ">>>[0040]:srReadRec:%s/0041/lock:2  <<<8ff0 [0040]:saError:ERR:133  OK",
           Dref2Str(&td).c_str());
  EXPECT_NE(log.find(want), std::string::npos) << log << "\nwant: " << want;
}

TEST_F(PacketTraceTest, CodesLeftOut) {
  for (uint16_t code : {0x020B, 0x020E, 0x0107}) {
    PPacket p = Make(Code(code));
    EXPECT_EQ(PrintPckInfo(p), 0) << std::hex << code;
    _FreePacket(p);
  }
  EXPECT_EQ(Log(), "");
  // With the bit cleared even srTest, which is traced in the first test, leaves nothing. SetUp
  // sets the bit again for the next test.
  MemInfo.ProgMode &= ~pmLog;
  PPacket p = Make(Code(0x010B));
  EXPECT_EQ(PrintPckInfo(p), 0) << "trace off";
  _FreePacket(p);
  EXPECT_EQ(Log(), "");
}

TEST_F(PacketTraceTest, ThNewShowsEightReferences) {
  std::vector<uint8_t> b;
  P16(&b, 0x0005);
  P16(&b, 0x6001);
  // The count says ten references and all ten follow, so nothing is cut here: the list is
  // shortened only by the limit of eight, and the line ends by telling that 10 - 8 = 2 more exist.
  P16(&b, 10);
  std::string want = ">>>[0028]:srThNew: F:6001 FULLTH KILLTH";
  for (uint32_t i = 1; i <= 10; ++i) {
    auto d = Dref(1, i);
    b.insert(b.end(), d.begin(), d.end());
    TDref td;
    memcpy(&td, d.data(), 6);
    if (i <= 8) want += " " + Dref2Str(&td);
  }
  want += " meg 2 db.";
  EXPECT_EQ(Info(b), want);
}

TEST_F(PacketTraceTest, SummariesOfTheTable) {
  struct Case {
    std::vector<uint8_t> body;
    std::string want;
  };
  // Turns words into a body with the low byte first and fills it with zeros up to 16 bytes; a
  // longer one keeps its length. The kill case with count 0xFFFF therefore has 16 - 4 = 12 bytes
  // of numbers, shown as six zeros and then " <cut>".
  auto body = [](std::initializer_list<uint16_t> words) {
    std::vector<uint8_t> b;
    for (uint16_t w : words) P16(&b, w);
    if (b.size() < 16) b.resize(16, 0);
    return b;
  };
  std::vector<uint8_t> kill = body({0x0002, 3, 7, 8, 9});
  std::vector<uint8_t> find = body({0x0301, 0, 0x0010, 0, 0});
  find.resize(62, 0);
  // Two key words follow at byte 62. The first, 0x8005, has its top bit set and is shown as "5?";
  // the second is plain 12, which gives "2,5?,12,".
  find[10] = 2;  // Num
  P16(&find, 0x8005);
  P16(&find, 12);
  std::vector<uint8_t> mod = body({0x8110, 1, 3, 30000});
  mod.resize(26, 0);
  // Bytes 8 and 9 hold the full size with the low byte first: 0xEA61 is 60001, the number after
  // the slash. The name at byte 16 is ended by the zeros that the resize to 26 left behind it.
  mod[8] = 0x61;
  mod[9] = 0xEA;
  memcpy(mod.data() + 16, "dbdescx", 7);
  Case cases[] = {
      {kill, ">>>[0028]:srThKill:-TH: 7 8 9"},
      {body({0x0002, 0xFFFF}), ">>>[0028]:srThKill:-TH: 0 0 0 0 0 0 <cut>"},
      {find, ">>>[0028]:srFindKeyRec: F:0010 2,5?,12,"},
      {mod, " <<<8110 [0028]:apWinModule:dbdescx Num:1/3 Size:30000/60001"},
      {body({0x8FF0, 0x0202, 96}), " <<<8ff0 [0028]:saError:ERR:96 "},
      {body({0x011D, 12, 2, 0}), ">>>[0028]:srProgOutRequest:clt:12 flags:2 "},
  };
  for (const Case& c : cases) EXPECT_EQ(Info(c.body), c.want);
}

// The record packets (30-byte record head: code, request answered, size, reference, lock result,
// lock asked, bits, 4 empty bytes, hit set, its size, its commands) and the projection request.
TEST_F(PacketTraceTest, SummariesOfRecordPacketsAndProjection) {
  auto rec = [](uint16_t code, uint16_t req, uint16_t size, uint16_t lock, uint16_t th, uint32_t thsize) {
    std::vector<uint8_t> b;
    P16(&b, code);
    P16(&b, req);
    P16(&b, size);
    TDref d{};
    d.RecId.RecNo = 0x0105;
    d.RecId.Dfile = 3;
    d.UniqNum = 1;
    const uint8_t* db = reinterpret_cast<const uint8_t*>(&d);
    b.insert(b.end(), db, db + sizeof d);
    P16(&b, 0);
    P16(&b, lock);
    P16(&b, 0);
    b.resize(b.size() + 4, 0);
    P16(&b, th);
    // The set's size is split into two words, the low one first: 70000 is 0x11170, so 0x1170 is
    // followed by 0x0001. A reader of the low word alone would show 4464.
    P16(&b, uint16_t(thsize));
    P16(&b, uint16_t(thsize >> 16));
    P16(&b, 0);
    return b;
  };
  DREFTOSTRCTX ctx{};
  char buff[sizeof ctx.Str];
  TDref ref{};
  ref.RecId.RecNo = 0x0105;
  ref.RecId.Dfile = 3;
  ref.UniqNum = 1;
  const std::string r = _MyDrefToStr(&ref, &ctx, buff);
  std::vector<uint8_t> proj(338, 0);
  proj[0] = 0x0D;
  proj[2] = 9;  // ThNum
  // The offset is taken from the structure so that the test follows its layout. Writing one byte
  // is enough because the value is below 256 and the rest of the body is zero.
  proj[offsetof(rpThProj, ProjNum)] = 2;
  // The apRecord cases differ in the request they answer. Set 4 is shown for 0x0301 but not for
  // 0x0202, and an answer to 0x0305 with set number 0xFFFF shows no set either.
  struct Case {
    std::vector<uint8_t> body;
    std::string want;
  } cases[] = {
      {rec(0x0201, 0, 40, 0, 0xFFFF, 0), ">>>[0028]:srWriteRec:Df:3,size:40"},
      {rec(0x0205, 0, 12, 0, 0xFFFF, 0), ">>>[0028]:srWriteAuto:Df:3,size:12"},
      {rec(0x0203, 0, 12, 2, 0xFFFF, 0), ">>>[0028]:srChangeRec:" + r + ",lock:2"},
      {rec(0x8200, 0x0202, 12, 1, 4, 70000), " <<<8200 [0028]:apRecord:" + r + ",lock:1"},
      {rec(0x8200, 0x0301, 12, 1, 4, 70000), " <<<8200 [0028]:apRecord:" + r + ",lock:1-TH:4/70000"},
      {rec(0x8200, 0x0305, 12, 1, 0xFFFF, 0), " <<<8200 [0028]:apRecord:" + r + ",lock:1"},
      {rec(0x0209, 0, 12, 0, 0xFFFF, 0), ">>>[0028]:srSendAlRec:" + r},
      {proj, ">>>[0028]:srThProj:-TH:9/2"},
  };
  for (const Case& c : cases) {
    std::string got = Info(c.body);
    // The code's name comes from the name table; the summary after it is what is checked.
    EXPECT_EQ(got.substr(got.find(':', got.find(']')) + 1), c.want.substr(c.want.find(':', c.want.find(']')) + 1))
        << got;
  }
}

TEST_F(PacketTraceTest, LoginShowsNoPassword) {
  std::vector<uint8_t> b = LoginBody("anna", "anna", "Titok-123");
  std::string s = Info(b);
  EXPECT_NE(s.find("anna"), std::string::npos) << s;
  EXPECT_NE(s.find("acct:anna"), std::string::npos) << s;
  EXPECT_EQ(s.find("Titok"), std::string::npos) << s;
  // The same login is now dumped instead of summarised. LoginBody puts the password into the body
  // as plain bytes, so a dump that copied the body unchanged would show it.
  NewLog = 1;
  PPacket p = Make(b);
  DumpPacket(p, ">>>");
  _FreePacket(p);
  EXPECT_EQ(Log().find("Titok"), std::string::npos) << Log();
}

// Every count field of the table's codes at 0xFFFF, in a 16-byte and in a maximum body: only what
// the body holds is read (the sanitizers watch), and a short body's line ends with " <cut>".
const uint16_t kTableCodes[] = {
    0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x000F, 0x0014, 0x0101, 0x010D, 0x0104, 0x0105,
    0x0106, 0x0116, 0x0117, 0x011D, 0x011E, 0x0202, 0x020A, 0x020C, 0x0301, 0x0305, 0x0308,
    0x030A, 0x030C, 0x030D, 0x8302, 0x0306, 0x030E, 0x8002, 0x8003, 0x8110, 0x8114, 0x8201,
    0x8203, 0x8205, 0x8305, 0x8307, 0x8FF0, 0x000D, 0x0201, 0x0203, 0x0205, 0x0209, 0x020D, 0x8200};

TEST_F(PacketTraceTest, CountsHeldToTheBody) {
  for (uint16_t code : kTableCodes) {
    for (size_t len : {size_t(16), size_t(PACKET_MAX_LEN)}) {
      // Filling the body with 0xFF makes every count 0xFFFF wherever it lies, so the test needs no
      // table of offsets; then just the code is written over it.
      std::vector<uint8_t> b(len, 0xFF);
      b[0] = uint8_t(code);
      b[1] = uint8_t(code >> 8);
      // QFlags with the parameter bit, and a parameter block after a short query code.
      std::string s = Info(b);
      EXPECT_FALSE(s.empty()) << std::hex << code;
      // The ending is checked for these four codes; for the others a text that is not empty is
      // enough. " <cut>" is six characters long, hence the 6.
      if (len == 16 && (code == 0x0002 || code == 0x0005 || code == 0x020A || code == 0x0301)) {
        EXPECT_EQ(s.substr(s.size() - 6), " <cut>") << std::hex << code << ": " << s;
      }
    }
  }
}

TEST_F(PacketTraceTest, RunParametersOfAQuery) {
  std::vector<uint8_t> b;
  P16(&b, 0x0117);
  P16(&b, 0x0100);
  P16(&b, 2);
  b.push_back(0xAA);
  b.push_back(0xBB);
  std::string ab = Own("ab"), x = Own("x");
  // The parameter block: its own length in byte 0, the number of texts in byte 2, then from byte 4
  // the texts, each ended by a zero. Here it is 9 bytes long and starts at body byte 8.
  std::vector<uint8_t> block = {0, 0, 2, 0, uint8_t(ab[0]), uint8_t(ab[1]), 0, uint8_t(x[0]), 0};
  block[0] = uint8_t(block.size());
  b.insert(b.end(), block.begin(), block.end());
  b.resize(32, 0);
  EXPECT_EQ(Info(b), ">>>[0028]:srQRun:00000100: %1=ab %2=x");
  // A count beyond the block: only the texts that end inside it.
  b[10] = 9;
  // Body byte 10 is the block's count, now 9. Two texts end within the block's 9 bytes, so the
  // line stays the same and the zeros behind the block are not taken for empty parameters.
  EXPECT_EQ(Info(b), ">>>[0028]:srQRun:00000100: %1=ab %2=x");
}

TEST_F(PacketTraceTest, DumpFormatIndentsLaterLines) {
  Open(5, "anna", "Titok-123");
  Take();
  // The login has already been traced as summaries. The log is removed so that the lines split
  // below come from the dump alone.
  LogProc(0);
  unlink((dir_ / "dorvik.log").c_str());
  Type("D");
  EXPECT_EQ(NewLog, 1);
  // A transaction of two packets: one dump line for each.
  std::vector<uint8_t> b;
  // The outer packet has its count, 2, in byte 2 and its entries from byte 34. An entry is a
  // length, an id and a zero word before its 16-byte request, 22 bytes in all.
  P16(&b, 0x020C);
  b.push_back(2);
  b.resize(34, 0);
  for (uint16_t id : {0x61, 0x62}) {
    P16(&b, 16);
    P16(&b, id);
    P16(&b, 0);
    std::vector<uint8_t> inner = Code(0x010B);
    b.insert(b.end(), inner.begin(), inner.end());
  }
  Serve(5, b, 0x51);
  std::string log = Log();
  std::vector<std::string> lines;
  std::regex stamp("\r\n\\d\\d\\.\\d\\d [ \\d]\\d:\\d\\d:\\d\\d \\[\\d\\d/[0-9a-f]{4}\\] ");
  // Index -1 returns the text between the matches, so each piece is one log entry without its
  // stamp. The empty piece before the first stamp is dropped.
  for (std::sregex_token_iterator it(log.begin(), log.end(), stamp, -1), e; it != e; ++it)
    if (!it->str().empty()) lines.push_back(it->str());
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_EQ(lines[0].rfind(">>>", 0), 0u) << lines[0];
  size_t indented = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].rfind("<<<", 0) == 0) break;  // the answer's dump
    EXPECT_EQ(lines[i].rfind("    ", 0), 0u) << lines[i];
    // Counted so that the test cannot pass when the answer's dump follows directly and the loop
    // has checked nothing.
    ++indented;
  }
  EXPECT_GT(indented, 0u) << log;
}

TEST_F(PacketTraceTest, MutatedBodies) {
  // The number of rounds can be raised from the environment. The seed is fixed, so a failing round
  // comes up again in the next run.
  int rounds = getenv("VK_TRACE_MUTATIONS") ? atoi(getenv("VK_TRACE_MUTATIONS")) : 3000;
  std::mt19937 r(29);
  for (int i = 0; i < rounds; ++i) {
    size_t len = 16 + r() % 300;
    std::vector<uint8_t> b(len);
    // At least a quarter of the bytes become 0xFF, which makes counts far beyond the body common.
    // The code is then overwritten with one from the table, so the rounds reach the summaries and
    // not just unknown codes.
    for (auto& x : b) x = uint8_t(r() % 4 == 0 ? 0xFF : r());
    uint16_t code = kTableCodes[r() % (sizeof kTableCodes / sizeof kTableCodes[0])];
    b[0] = uint8_t(code);
    b[1] = uint8_t(code >> 8);
    PPacket p = Make(b);
    // No text is compared: the round passes if the call returns. A null packet has to be accepted
    // too, as the last call shows.
    PrintPckInfo(p);
    _FreePacket(p);
  }
  PrintPckInfo(nullptr);
}

}  // namespace
