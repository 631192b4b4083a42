// The shutdown states, the scheduled exit, the idle-user purge and the remote control, through the
// dispatcher with the test's own tick clock, wall clock and terminal.
#include "control_harness.h"

#include "sigcomm.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using ShutdownStateTest = ControlHarness;

// Keeps the answers' order and any repeats, so a comparison with {5, 6} also fails when a client
// is told twice or out of turn.
std::vector<int> Clients(const std::vector<UserHarness::Ans>& a, int16_t err) {
  std::vector<int> out;
  for (auto& x : a)
    if (x.err() == err) out.push_back(x.client);
  return out;
}

// Follows one operator countdown with users present: 8 (ten-minute warning sent), 10 (five-minute
// warning, logins closed), 12, then 13. Each Take() empties the collected answers, so every check
// sees only what was sent since the one before.
TEST_F(ShutdownStateTest, CountdownWarnsTwiceThenEnds) {
  Open(5, "anna", "Titok-123");
  Open(6, "bela", "masik jelszo");
  ASSERT_EQ(X_SumUserNo, 2u);
  Type("XT");
  EXPECT_EQ(kilepes, 8);
  EXPECT_EQ(Clients(Take(), errDownTime10), (std::vector<int>{5, 6}));
  EXPECT_TRUE(Has(LogText(), "\n Kilépés 10 perc múlva ... (A: Azonnal  M: Mégsem)"));

  Tick() += TICKS_5MIN;  // five minutes exactly: not yet
  Touch({5, 6});
  Turn();
  EXPECT_EQ(kilepes, 8);
  EXPECT_TRUE(Take().empty());
  // The limit is passed, not reached: TICKS_5MIN elapsed leaves state 8 alone, TICKS_5MIN + 1
  // moves it to 10.
  Tick() += 1;
  Touch({5, 6});
  Turn();
  EXPECT_EQ(kilepes, 10);
  EXPECT_EQ(Clients(Take(), errDownTime5), (std::vector<int>{5, 6}));
  EXPECT_EQ(X_LoginDisabled, 1);
  // New registrations are turned away from the five-minute warning on, while clients 5 and 6 are
  // still logged in.
  auto refused = Send(7, Reg());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].err(), errServerDown);

  // The clock already stands at TICKS_5MIN + 1, so this step makes exactly two full periods since
  // the countdown began, and the state must hold. The single tick added after it ends the wait.
  Tick() += TICKS_5MIN - 1;
  Touch({5, 6});
  Turn();
  EXPECT_EQ(kilepes, 10);
  Tick() += 1;
  Touch({5, 6});
  Turn();  // 10 -> 12
  Turn();  // 12 -> 13
  EXPECT_EQ(kilepes, 13);
  EXPECT_EQ(Clients(Take(), errServerDown), (std::vector<int>{5, 6}));
  // A countdown started from the keyboard ends with exit code 0; one started by the schedule ends
  // with 1.
  EXPECT_EQ(ProgExitCode, 0);
}

// With no user logged in, state 7 goes straight to 12, skipping the warning states 8 and 10.
TEST_F(ShutdownStateTest, NobodyToWarnExitsAtOnce) {
  Type("X");
  // The key is queued and read by hand because Type("XT") runs on past state 7, which this test
  // needs to see before QuitStateHand leaves it.
  Keys().push_back('T');
  ConsoleStep();
  EXPECT_EQ(kilepes, 7);
  QuitStateHand();
  EXPECT_EQ(kilepes, 12);
  QuitStateHand();
  EXPECT_EQ(kilepes, 13);
  EXPECT_EQ(ProgExitCode, 0);
}

// M does not return to state 0 directly: the key sets state 1, and the next QuitStateHand finishes
// the cancelling. The registration at the end is the same request that a countdown in state 10
// refuses.
TEST_F(ShutdownStateTest, KeyMCallsTheCountdownOffAndLoginsComeBack) {
  Open(5, "anna", "Titok-123");
  Type("XT");
  Tick() += TICKS_5MIN + 1;
  Touch({5});
  Turn();
  ASSERT_EQ(kilepes, 10);
  ASSERT_EQ(X_LoginDisabled, 1);
  LogText().clear();
  Keys().push_back('M');
  ConsoleStep();
  EXPECT_EQ(kilepes, 1);
  QuitStateHand();
  EXPECT_EQ(kilepes, 0);
  EXPECT_EQ(X_LoginDisabled, 0);
  EXPECT_TRUE(Has(LogText(), "\n Kilépés visszavonva ...")) << LogText();
  Take();
  auto ok = Send(7, Reg());
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].code(), 0x810C);
}

// An end time later than now means today; one equal to or earlier than now means tomorrow. So
// "22:00" set at 21:59 gives today, but set at 22:00 gives the next day. "7:5" shows that single
// digits are accepted for hour and minute.
TEST_F(ShutdownStateTest, ScheduledExitSameDayOrNextDay) {
  struct Case {
    int setH, setM;
    const char* end;
    int plusDays;
  } cases[] = {{21, 59, "22:00", 0}, {22, 0, "22:00", 1}, {23, 30, "22:00", 1}, {0, 0, "7:5", 0}};
  for (const Case& c : cases) {
    SetWall(2026, 12, 14, c.setH, c.setM);
    TDate today = CurrDate();
    SetRunTick(c.end);
    EXPECT_EQ(ExitDate, today + c.plusDays) << c.end << " at " << c.setH << ":" << c.setM;
  }
  // 21:59 set, 22:00 reached the same day: state 5, then the countdown, exit code 1.
  SetWall(2026, 12, 14, 21, 59);
  SetRunTick("22:00");
  Turn();
  EXPECT_EQ(kilepes, 0);
  SetWall(2026, 12, 14, 22, 0);
  // Both clocks have to move: the wall clock reaches the end time, and the tick clock passes the
  // check interval so that the turn compares the time again.
  Tick() += EXIT_CHECK_TICKS + 1;
  Turn();
  EXPECT_EQ(kilepes, 5);
  Turn();
  EXPECT_EQ(kilepes, 7);
  // Leaving state 5 sets the exit code to 1, and the later states must carry it unchanged to 13.
  EXPECT_EQ(ProgExitCode, 1);
  Turn();  // nobody to warn
  Turn();
  EXPECT_EQ(kilepes, 13);
  EXPECT_EQ(ProgExitCode, 1);
}

// Calling off a scheduled exit has more to undo than a keyboard countdown: the exit code goes back
// from 1 to 0, the date to 0 and the shown end time to "nincs".
TEST_F(ShutdownStateTest, CallingAScheduledExitOffClearsTheSchedule) {
  Open(5, "anna", "Titok-123");
  SetWall(2026, 12, 14, 21, 59);
  EndTime = "22:00";
  SetRunTick(EndTime);
  SetWall(2026, 12, 14, 22, 0);
  Tick() += EXIT_CHECK_TICKS + 1;
  Touch({5});
  // The three turns take the state from 0 to 5, to 7 and, as anna is there to be warned, to 8.
  Turn();
  Turn();
  Turn();
  ASSERT_EQ(kilepes, 8);
  ASSERT_EQ(ProgExitCode, 1);
  Type("M");
  Turn();
  EXPECT_EQ(kilepes, 0);
  EXPECT_EQ(ProgExitCode, 0);
  EXPECT_STREQ(EndTime, "nincs");
  EXPECT_EQ(ExitDate, 0);
  // The caller owns the text get_stat returns and must free it.
  char* st = get_stat();
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(Has(st, "nincs")) << st;
  free(st);
}

// The rows come in pairs around each limit, which is the last idle time still allowed. Type 0x1111
// is dropped above 3276 ticks at level 2 and above 131040 at level 0; type 0x2222 is dropped above
// 7644 at levels 0 and 1.
TEST_F(ShutdownStateTest, PurgeLevels) {
  struct Case {
    uint16_t type;
    uint32_t idle;
    int level;
    bool dropped;
  } cases[] = {
      {0x1111, 3276, 2, false}, {0x1111, 3277, 2, true},   {0x1111, 3277, 1, false},
      {0x1111, 3277, 0, false}, {0x2222, 7644, 0, false},  {0x2222, 7645, 0, true},
      {0x2222, 7645, 1, true},  {0x1111, 7645, 1, false},  {0x1111, 131040, 0, false},
      {0x1111, 131041, 0, true},
  };
  // The start must exceed the largest idle time in the table, or the unsigned subtraction for
  // lastused would wrap: 1400000 - 131041 leaves 1268959.
  Tick() = 1400000;  // ticks count within one day
  for (const Case& c : cases) {
    // Each row gets a fresh client 9, brought in here and taken out at the end of the loop,
    // because the type is fixed at registration and a dropped login cannot serve the next row.
    SendOwn(ProgOut(9, 1));
    Send(9, Reg(201, c.type));
    Send(9, LoginBody("anna", "anna", "Titok-123"));
    ASSERT_TRUE(LoggedIn(9));
    _UserInfoArr[9].lastused = Tick() - c.idle;
    int before = kirugott;
    update_users(c.level);
    EXPECT_EQ(!LoggedIn(9), c.dropped) << c.type << " " << c.idle << " " << c.level;
    EXPECT_EQ(kirugott, before + (c.dropped ? 1 : 0));
    if (c.dropped) {
      EXPECT_TRUE(Has(LogText(), ". megszunt: [09] (")) << LogText();
    }
    SendOwn(ProgOut(9, 2));
    Take();
  }
}

// State x cause -> next state (and exit code where the cause sets it).
TEST_F(ShutdownStateTest, TransitionTable) {
  // Case matters by state: 3 and 4 take "A" and "a" alike, while 8 ignores "a" and "m", so a
  // countdown is only cut short or called off with a capital. In state 3 an unknown key such as
  // "q" goes back to 0.
  struct Case {
    int from;
    const char* cause;  // a key, "SIG", "CRIT", or "R<param>" for a remote stop
    int to;
    int exitcode;       // -1: unchanged (0)
  } cases[] = {
      {0, "X", 3, -1},  {0, "I", 4, -1},   {0, "U", 2, -1},   {0, "x", 0, -1},
      {3, "A", 12, -1}, {3, "a", 12, -1},  {3, "T", 7, -1},   {3, "t", 7, -1},
      {3, "q", 0, -1},  {4, "A", 6, -1},   {4, "a", 6, -1},   {4, "T", 0, -1},
      {8, "A", 12, -1}, {8, "a", 8, -1},   {8, "M", 1, -1},   {8, "m", 8, -1},
      {10, "A", 12, -1}, {10, "M", 1, -1}, {2, "Q", 0, -1},   {0, "SIG", 12, 2},
      {8, "SIG", 12, 2}, {0, "CRIT", 11, 2}, {3, "R1", 12, -1}, {0, "R10", 7, -1},
      {0, "R99", 6, -1}, {8, "R0", 0, -1},
  };
  // The "R" rows need an administrator's login, since a remote stop from anyone else is refused.
  Open(3, "root", "admin-pw");
  for (const Case& c : cases) {
    // The state is forced, not reached by earlier keys, so each row stands alone and the rows may
    // be reordered.
    kilepes = c.from;
    ProgExitCode = 0;
    std::string cause = c.cause;
    if (cause == "SIG") {
      X_quit = 1;
      ConsoleStep();
    } else if (cause == "CRIT") {
      AbortServer();
    } else if (cause[0] == 'R') {
      // The digits behind the R are the parameter: "R10" sends 10, which starts the countdown at
      // state 7, and "R0" calls a running one off.
      Send(3, Remote(rcSrvDown, uint16_t(atoi(cause.c_str() + 1))));
    } else {
      Keys().push_back(cause[0]);
      ConsoleStep();
    }
    EXPECT_EQ(kilepes, c.to) << c.from << " " << c.cause;
    EXPECT_EQ(ProgExitCode, c.exitcode < 0 ? 0 : c.exitcode) << c.from << " " << c.cause;
  }
  _FatalError = 0;
  Take();
}

// One QuitStateHand call per row. The 7 to 12 row depends on nobody being logged in; with a user
// present, state 7 would go to 8.
TEST_F(ShutdownStateTest, StatesOneFiveSixElevenTwelve) {
  struct Case {
    int from, to, exitcode;
  } cases[] = {{1, 0, 0}, {5, 7, 1}, {6, 12, 1}, {11, 13, 0}, {12, 13, 0}, {7, 12, 0}};
  for (const Case& c : cases) {
    kilepes = c.from;
    ProgExitCode = 0;
    QuitStateHand();
    EXPECT_EQ(kilepes, c.to) << c.from;
    EXPECT_EQ(ProgExitCode, c.exitcode) << c.from;
  }
}

// ---- Remote control ----------------------------------------------------------------------------

using RemoteControlTest = ControlHarness;

// The state that the remote commands under test can change, taken before and after a request to
// prove that a refused one changed nothing. The end time is copied as text, since EndTime is only
// a pointer and null counts as empty.
struct Snapshot {
  int state, exitcode, login;
  uint16_t ora, perc;
  TDate date;
  uint32_t mode;
  std::string end;
  bool operator==(const Snapshot& o) const {
    return state == o.state && exitcode == o.exitcode && login == o.login && ora == o.ora &&
           perc == o.perc && date == o.date && mode == o.mode && end == o.end;
  }
};
Snapshot Snap() {
  return {kilepes, ProgExitCode, X_LoginDisabled, ExitOra, ExitPerc, ExitDate,
          MemInfo.ProgMode, EndTime ? EndTime : ""};
}

// Runs every command at four stages of a connection. Without a login the answer is errNewServer;
// an ordinary user gets errInvalidOperation and a log line with the name and "elutasitva"; only
// the administrator's command takes effect.
TEST_F(RemoteControlTest, OnlyAnAdministratorsLoginIsServed) {
  struct Cmd {
    uint16_t command, param;
    const char* str;
  } cmds[] = {{rcSrvDown, 1, ""},      {rcSrvDown, 10, ""}, {rcSrvDown, 99, ""},
              {rcSetEndTime, 0, "22:30"}, {rcGetInfo, 0, ""}, {rcDebugMode, 0, ""},
              {rcTestMode, 0, ""}};
  enum Keeps { kNothing, kRegistered, kUser, kAdmin };
  for (int keeps = kNothing; keeps <= kAdmin; ++keeps) {
    for (const Cmd& c : cmds) {
      // Commands served in an earlier round leave a state, a schedule or mode bits behind, so
      // everything is put back before each one.
      ResetShutdownControlForTests();
      MemInfoResetForTests();
      kilepes = 0;
      ProgExitCode = 0;
      // Takes out the client of the previous round, so that kNothing really starts with no
      // registration.
      SendOwn(ProgOut(4, 2));
      Take();
      if (keeps == kRegistered) {
        SendOwn(ProgOut(4, 1));
        Send(4, Reg());
      } else if (keeps == kUser) {
        Open(4, "anna", "Titok-123");
      } else if (keeps == kAdmin) {
        Open(4, "root", "admin-pw");
      }
      Take();
      // Cleared after the login and before the request, so that names found in the log come from
      // the command and not from logging in.
      LogText().clear();
      Snapshot before = Snap();
      auto a = Send(4, Remote(c.command, c.param, c.str));
      ASSERT_EQ(a.size(), 1u);
      std::string what = std::to_string(keeps) + "/" + std::to_string(c.command);
      if (keeps != kAdmin) {
        EXPECT_EQ(a[0].err(), keeps == kUser ? errInvalidOperation : errNewServer) << what;
        EXPECT_TRUE(Snap() == before) << what;
        if (keeps == kUser) {
          EXPECT_TRUE(Has(LogText(), "Tavvezerles (4)")) << LogText();
          EXPECT_TRUE(Has(LogText(), "anna")) << LogText();
          EXPECT_TRUE(Has(LogText(), "elutasitva")) << LogText();
        }
        continue;
      }
      EXPECT_EQ(a[0].code(), saSrvInfo) << what;
      EXPECT_TRUE(Has(LogText(), "Tavvezerles (4)")) << LogText();
      EXPECT_TRUE(Has(LogText(), "root")) << LogText();
      EXPECT_FALSE(Has(LogText(), "elutasitva")) << LogText();
      switch (c.command) {
        case rcSrvDown:
          EXPECT_EQ(kilepes, c.param == 1 ? 12 : c.param == 10 ? 7 : 6);
          break;
        case rcSetEndTime:
          EXPECT_EQ(ExitOra, 22);
          EXPECT_EQ(ExitPerc, 30);
          break;
        case rcDebugMode:
          // The debug command sets pmTest2 and the test command pmTest; only the one bit is
          // compared, so other mode bits may be set.
          EXPECT_EQ(MemInfo.ProgMode & pmTest2, unsigned(pmTest2));
          break;
        case rcTestMode:
          EXPECT_EQ(MemInfo.ProgMode & pmTest, unsigned(pmTest));
          break;
        default:
          EXPECT_TRUE(Snap() == before);
      }
    }
  }
  kilepes = 0;
}

// The rows run in order in one session. A refused time must leave the schedule as it was, which is
// why both error rows expect the values of the "7:5" row before them. At noon, 22:30 is still
// today and 7:5 is tomorrow.
TEST_F(RemoteControlTest, SetEndTimeTable) {
  Open(3, "root", "admin-pw");
  SetWall(2026, 12, 14, 12, 0);
  TDate today = CurrDate();
  struct Case {
    std::string str;
    bool nul;
    int16_t err;
    uint16_t ora, perc;
    TDate date;
  } cases[] = {
      {"22:30", true, 0, 22, 30, today},
      {"7:5", true, 0, 7, 5, today + 1},
      {"22:305", true, errInvalidParameter, 7, 5, today + 1},       // six characters
      {"22:30xxxxx", false, errInvalidParameter, 7, 5, today + 1},  // no NUL in the body
      {"24:00", true, 0, 0, 0, 0},                                  // clears the schedule
  };
  for (const Case& c : cases) {
    auto a = Send(3, Remote(rcSetEndTime, 0, c.str, c.nul));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].err(), c.err) << c.str;
    EXPECT_EQ(ExitOra, c.ora) << c.str;
    EXPECT_EQ(ExitPerc, c.perc) << c.str;
    EXPECT_EQ(ExitDate, c.date) << c.str;
  }
  // "24:00" zeroes the hour, minute and date, yet the text stays as sent; it does not become
  // "nincs" as it does when M calls the exit off.
  EXPECT_STREQ(EndTime, "24:00");
}

// The text of an iconv run over bytes (empty when iconv fails).
std::string Iconv(const std::string& from, const std::string& bytes) {
  char path[] = "/tmp/vk_iconvXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) bytes.size();
  close(fd);
  std::string cmd = "iconv -f " + from + " -t UTF-8 " + path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

// The answer is a 46-byte head followed by three texts, each ended by a NUL: the user list, the
// status and the end of the log.
TEST_F(RemoteControlTest, ServerInfoByteForByte) {
  Open(3, "root", "admin-pw");
  SendOwn(ProgOut(8, 1));
  Send(8, Reg());  // registered only: "[még senki]"
  Take();
  EndTime = "21:45";
  PrintErrorF(1, 0, 0, "egy sor a naplóból\n");
  std::string users = get_users();
  ASSERT_TRUE(Has(users, "[még senki]"));
  char* st = get_stat();
  ASSERT_NE(st, nullptr);
  std::string stat = st;
  free(st);
  auto a = Send(3, Remote(rcGetInfo, 0));
  ASSERT_EQ(a.size(), 1u);
  const std::vector<uint8_t>& b = a[0].body;
  ASSERT_GE(b.size(), 46u + 3u);
  apSrvInfo head;
  memcpy(&head, b.data(), sizeof head);
  EXPECT_EQ(head.Code, saSrvInfo);
  // Only root counts; client 8 is registered but not logged in, though the user list shows it.
  EXPECT_EQ(head.UserNo, 1);
  EXPECT_EQ(strnlen(head.AskTime, 14), 13u);
  EXPECT_STREQ(head.EndTime, "21:45");
  EXPECT_EQ(head.CompTime[0], 0);
  std::string rest(reinterpret_cast<const char*>(b.data()) + 46, b.size() - 46);
  size_t z1 = rest.find('\0');
  ASSERT_NE(z1, std::string::npos);
  size_t z2 = rest.find('\0', z1 + 1);
  ASSERT_NE(z2, std::string::npos);
  size_t z3 = rest.find('\0', z2 + 1);
  // The third NUL must be the last byte, so nothing may trail the log text.
  ASSERT_EQ(z3, rest.size() - 1);
  std::string l = rest.substr(0, z1), s = rest.substr(z1 + 1, z2 - z1 - 1),
              t = rest.substr(z2 + 1, z3 - z2 - 1);
  // The list travels in CWI while get_users returns ISO-8859-2, so both are turned into UTF-8
  // before they are compared.
  EXPECT_EQ(Iconv("CWI", l), Iconv("ISO-8859-2", users));
  // The status text's time of day may have turned; compare it without its first line.
  EXPECT_EQ(Iconv("CWI", s).substr(Iconv("CWI", s).find('\n')),
            Iconv("ISO-8859-2", stat).substr(Iconv("ISO-8859-2", stat).find('\n')));
  // The log text is compared raw, as it is sent without conversion.
  char* tail = GetSrvLogText();
  EXPECT_EQ(t, tail);
  free(tail);
}

TEST_F(RemoteControlTest, ServerInfoWithoutMemoryAnswersNoMem) {
  Open(3, "root", "admin-pw");
  Take();
  std::vector<uint8_t> body = Remote(rcGetInfo, 0);
  // The request is built by hand because its own packet must be allocated before allocations are
  // made to fail. The whole body is copied in, so it has to fit the 16 bytes reserved here.
  PNHEADER h = C_GetPacketMemory(sizeof(_NHEADER_) + 16);
  ASSERT_NE(h, nullptr);
  h->client = 3;
  h->packetid = 41;
  h->length = 16;
  memcpy(h + 1, body.data(), body.size());
  // The dispatcher is called directly here, so the test names the calling client itself and clears
  // it afterwards.
  ActNode = 3;
  // From here the next packet allocation fails, yet the client must still get an answer; -1
  // switches the failure off again.
  PacketMemFailAfter(0);
  X_ServicePacket(Body(h));
  PacketMemFailAfter(-1);
  ActNode = 0;
  auto a = Take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), errNoMem);
}

TEST_F(RemoteControlTest, InfoFitsThePacketMaximum) {
  // The codes run from 0x1000 to 0x1F9F, all different, so each adds its own entry to the
  // statistics.
  Open(3, "root", "admin-pw");
  // A long statistics report: many distinct codes served.
  for (int i = 0; i < 4000; ++i) StatPacket(uint16_t(0x1000 + i), 5);
  std::string body = ServerInfoBody();
  EXPECT_LE(body.size(), size_t(PACKET_MAX_LEN));
  auto a = Send(3, Remote(rcGetInfo, 0));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), saSrvInfo);
  EXPECT_LE(a[0].body.size(), size_t(PACKET_MAX_LEN));
  // The counts outlive the test, and would swell the status text of any later one.
  ResetServerStatForTests();
}

}  // namespace
