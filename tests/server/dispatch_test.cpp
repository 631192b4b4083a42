// The dispatcher: every code of a table against what the node's record keeps, where the packet
// came from and whether logins are off, checked against the admission rules written out here
// independently of the server's code; the yield test with an injected clock and queue count.
#include "../ser_comm/queue_fixture.h"
#include "errans.h"
#include "meminfo.h"
#include "pckcodes.h"
#include "qvfile.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvroute.h"
#include "srvstat.h"
#include "srvuser.h"

#include <set>

namespace {

enum Kept { kNothing, kRegistration, kLogin, kDownloadOnly };
enum Origin { oConnection, oServer, oServerPutBack };

std::vector<uint16_t>& Reached() {
  static std::vector<uint16_t> v;
  return v;
}
int Record(PPacket p) {
  Reached().push_back(p->Code);
  _FreePacket(p);
  return 0;
}

// The rules (a packet the server made for a node is held to the node's download-only list too):
// -1 the group handler, 0x8202 the echo, else the error answer's code.
int Expected(uint16_t code, Kept kept, Origin origin, bool loginsOff) {
  static const uint8_t uf[5] = {23, 38, 16, 21, 5};
  unsigned g = code >> 8, f = code & 0xFF;
  if (g > 4 || f >= uf[g]) return 133;
  static const std::set<uint16_t> serverAny = {0x0118, 0x0119, 0x011D, 0x020B, 0x020E};
  static const std::set<uint16_t> putBack = {0x0010, 0x0304, 0x0307, 0x0308,
                                             0x030C, 0x030D, 0x0310};
  if (serverAny.count(code) && origin == oConnection) return 133;
  if (putBack.count(code) && origin != oServerPutBack) return 133;
  static const std::set<uint16_t> dl = {0x0101, 0x0103, 0x0107, 0x010D, 0x0111, 0x0115, 0x011B};
  if (origin != oConnection) return kept == kDownloadOnly && !dl.count(code) ? 133 : -1;
  if (code == 0x010B) return 0x8202;
  if (loginsOff && code == 0x0102) return 207;
  static const std::set<uint16_t> beforeLogin = {0x0101, 0x0104, 0x0105, 0x0107,
                                                 0x010D, 0x0110, 0x0115, 0x011B};
  bool admitted = code == 0x0102 || code == 0x0103 || kept == kLogin ||
                  ((kept == kRegistration || kept == kDownloadOnly) && beforeLogin.count(code)) ||
                  (kept == kDownloadOnly && dl.count(code));
  if (!admitted) return 210;
  if (kept == kDownloadOnly && !dl.count(code)) return 133;
  return -1;
}

class DispatchTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    ResetMainLoopForTests();
    ResetServerLogForTests();
    snprintf(LOGFILE, sizeof LOGFILE, "/dev/null");
    outfile = fopen("/dev/null", "w");
    for (unsigned g = 0; g < ROUTE_GROUPS; ++g) RouteGroupForTests(g, Record);
    Reached().clear();
  }
  void TearDown() override {
    ResetMainLoopForTests();
    if (outfile) fclose(outfile);
    ResetServerLogForTests();
    QueueTest::TearDown();
  }
  static void Keep(int node, Kept k) {
    if (k == kNothing) return;
    PPacket p = _AllocPacket(40);
    p->Code = k == kLogin ? 0x0104 : 0x0102;
    _UserInfoArr[node].UserPck = p;
    _UserInfoArr[node].DownloadOnly = k == kDownloadOnly ? 1 : 0;
  }
  // What came out: the answer's code (error answers: their error code), or -1 for the handler.
  static int Outcome() {
    if (!Reached().empty()) return -1;
    int r = 0;
    while (PNHEADER h = C_NextSendPacket(AllFree)) {
      auto* e = reinterpret_cast<apExecErr*>(h + 1);
      r = e->Answer == saError ? e->ErrCode : e->Answer;
      C_AttachSendPacket(h, 0);
    }
    return r;
  }
};

const uint16_t kCodes[] = {0x0002, 0x0010, 0x0016, 0x0017, 0x0101, 0x0102, 0x0103, 0x0104,
                           0x0105, 0x0107, 0x010B, 0x010D, 0x0110, 0x0111, 0x0115, 0x0118,
                           0x0119, 0x011B, 0x011D, 0x0125, 0x0126, 0x01FF, 0x0202, 0x020B,
                           0x020E, 0x020F, 0x0210, 0x0301, 0x0304, 0x0307, 0x0308, 0x030C,
                           0x030D, 0x0310, 0x0314, 0x0315, 0x0401, 0x0404, 0x0405, 0x0500};

}  // namespace

TEST_F(DispatchTest, TableOfCodesKeptOriginAndLogins) {
  const int node = 7;
  for (uint16_t code : kCodes)
    for (Kept kept : {kNothing, kRegistration, kLogin, kDownloadOnly})
      for (Origin origin : {oConnection, oServer, oServerPutBack})
        for (bool off : {false, true}) {
          ClearUserTable();
          Keep(node, kept);
          X_LoginDisabled = off;
          Reached().clear();
          uint16_t bad = BadPckNum;
          if (origin == oConnection) {
            Arrive(node, 33, 0, code, 16);
            ASSERT_EQ(process_packet(0), (code == 0x020B || code == 0x020E) ? 0 : 1);
          } else {
            PPacket p = _AllocPacket(16);
            p->Code = code;
            GetPacketMem(p)->client = node;
            GetPacketMem(p)->packetid = 44;  // made for the node: its answer goes out
            if (origin == oServerPutBack) {
              X_PutBackPacket(p);
              process_packet(0);
            } else {
              ActNode = node;
              X_ServicePacket(p);
            }
          }
          int want = Expected(code, kept, origin, off);
          SCOPED_TRACE(testing::Message() << std::hex << "code " << code << std::dec << " kept "
                                          << kept << " origin " << origin << " off " << off);
          EXPECT_EQ(Outcome(), want);
          unsigned g = code >> 8, f = code & 0xFF;
          bool badCode = g > 4 || f >= ufNUM[g];
          EXPECT_EQ(BadPckNum - bad, badCode ? 1 : 0);
        }
  ClearUserTable();
}

// A code goes to its installed row before its group's service; a code without an installed row
// goes to the group's service, which drops 0x010F unanswered and refuses the rest with 133.
TEST_F(DispatchTest, RowBeforeTheGroupsServiceAndTheServiceForTheRest) {
  ResetRoutes();
  InstallSystemService();
  for (TService s : {svQueryRun, svMessage, svSavedSet}) RouteServiceForTests(s, Record);
  const int node = 7;
  const struct {
    uint16_t code;
    int want;  // -1 the row's handler (Record), 0 nothing sent, else the error code
  } cases[] = {
      {srQRun, -1},      {srSendMessage, -1}, {srStoreSet, -1},  {srLogOut, 0},
      {srTrBegin, 133},  {srTrAbort, 133},    {0x0108, 133},     {0x010F, 0},
      {srRemoteSrv, 133},  // a service that is not installed
  };
  for (const auto& c : cases) {
    Reached().clear();
    PPacket p = _AllocPacket(16);
    p->Code = c.code;
    GetPacketMem(p)->client = node;
    GetPacketMem(p)->packetid = 44;
    ActNode = node;
    X_ServicePacket(p);
    EXPECT_EQ(Outcome(), c.want) << std::hex << c.code;
  }
}

namespace {
// Whether the monotonic clock moves (it does within microseconds when it is read afresh; a held
// reading never moves).
bool ClockMoves() {
  timespec a, b;
  MonotonicClock(&a);
  for (long i = 0; i < 100000000L; ++i) {
    MonotonicClock(&b);
    if (b.tv_sec != a.tv_sec || b.tv_nsec != a.tv_nsec) return true;
  }
  return false;
}
std::vector<bool>& MovedInHandler() {
  static std::vector<bool> v;
  return v;
}
int RecordClock(PPacket p) {
  MovedInHandler().push_back(ClockMoves());
  return Record(p);
}
}  // namespace

// A request's start reads each clock once for its turn, its time, its statistics, the yield
// test's start and its user's last use; the handler (the yield test's readings above all) and
// everything after the request read the clocks afresh, whether the request was served, refused
// or answered by the dispatcher itself.
TEST_F(DispatchTest, ClocksReadAfreshInTheHandlerAndAfterTheRequest) {
  for (unsigned g = 0; g < ROUTE_GROUPS; ++g) RouteGroupForTests(g, RecordClock);
  const int node = 7;
  const struct {
    uint16_t code;
    Kept kept;
    bool handled;
  } cases[] = {
      {0x0202, kLogin, true},     // served by its group
      {0x0202, kNothing, false},  // refused: not logged in
      {0x010B, kNothing, false},  // srTest, answered by the dispatcher
      {0x0500, kLogin, false},    // a bad code
  };
  for (const auto& c : cases) {
    ClearUserTable();
    Keep(node, c.kept);
    Reached().clear();
    MovedInHandler().clear();
    Arrive(node, 33, 0, c.code, 16);
    ASSERT_EQ(process_packet(0), 1);
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    EXPECT_EQ(MovedInHandler(), std::vector<bool>(c.handled ? 1 : 0, true));
    EXPECT_TRUE(ClockMoves()) << "after the request";
    Outcome();
  }
  ClearUserTable();
}

TEST_F(DispatchTest, BadNodeAndCancelledPacket) {
  ActNode = 0;
  PNHEADER h = Block(0, 5, 0, 0x0202, 16);
  X_ServicePacket(Body(h));
  EXPECT_EQ(Outcome(), 208);
  ActNode = 132;
  h = Block(132, 5, 0, 0x0202, 16);
  X_ServicePacket(Body(h));
  EXPECT_EQ(Outcome(), 208);
}

TEST_F(DispatchTest, RefusalLineNamesNodeAndCode) {
  ResetServerLogForTests();
  char path[] = "/tmp/disp_logXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  snprintf(LOGFILE, sizeof LOGFILE, "%s", path);
  outfile = fopen("/dev/null", "w");
  Arrive(9, 4, 0, 0x0202, 16);
  process_packet(0);
  EXPECT_EQ(Outcome(), 210);
  DoneSrvLog();
  FILE* f = fopen(path, "r");
  char buf[4096] = "";
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  buf[n] = 0;
  fclose(f);
  unlink(path);
  EXPECT_NE(std::string(buf).find("[09/0202] (9) Nem bejelentkezett: "), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find("[0202]"), std::string::npos);
}

namespace {
uint32_t g_clock = 0;
int g_queue = 0, g_others = 0;
uint32_t FakeClock(uint32_t start) { return start ? g_clock - start : g_clock; }
int FakeQueue() { return g_queue; }
int FakeOthers() { return g_others; }
}  // namespace

// Another user's step waiting in the put-back queue ends the slice as a waiting connection packet
// does; the server's own work alone waits for the long bound.
TEST_F(DispatchTest, YieldTestAgainstElapsedTimeAndWaitingWork) {
  LoopClockHook = FakeClock;
  LoopQueueCountHook = FakeQueue;
  LoopOthersWaitingHook = FakeOthers;
  struct Row {
    uint32_t d;
    int queue, others;
    int want;
  } rows[] = {
      {0, 0, 0, 0},      {14, 5, 1, 0},      {14, 20003, 1, 0}, {15, 0, 0, 0},
      {15, 1, 1, 4},     {15, 0, 1, 4},      {15, 20000, 1, 4}, {99, 20000, 0, 0},
      {99, 20001, 1, 4}, {100, 20000, 0, 1}, {399, 0, 0, 0},    {399, 2, 1, 4},
      {399, 0, 2, 4},    {400, 0, 0, 1},     {1000, 0, 0, 1},
  };
  for (auto& r : rows) {
    g_clock = 1000;
    PckStartClock = 1000;
    g_clock += r.d;
    g_queue = r.queue;
    g_others = r.others;
    EXPECT_EQ(ServerPckTimeOver(), r.want)
        << "d " << r.d << " queue " << r.queue << " others " << r.others;
  }
  PckStartClock = 0;
  g_clock = 5000;
  EXPECT_EQ(ServerPckTimeOver(), 0) << "after shutdown began";
  X_PacketFlag = 1;
  EXPECT_EQ(ServerPckTimeOver(), 2);
  X_PacketFlag = 0;
}

TEST_F(DispatchTest, LoopCountsServedPacketsAndTheSlowest) {
  uint32_t before = SumPck;
  Arrive(3, 1, 0, 0x010B, 16);
  EXPECT_EQ(process_packet(0), 1);
  EXPECT_EQ(Outcome(), 0x8202);
  EXPECT_EQ(SumPck, before + 1);
  EXPECT_EQ(LastCode, 0x010B);
  EXPECT_EQ(SavedActualCode, 0);
  EXPECT_EQ(process_packet(0), 0) << "nothing waits";
}
