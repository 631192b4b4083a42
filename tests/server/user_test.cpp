// The user table, registration, login, logout, program end and attach/detach through the
// dispatcher and the system service.
#include "user_harness.h"

#include "pckdump.h"
#include "srvguard.h"
#include "srvroute.h"

#include <random>

using UserTableTest = UserHarness;
using LoginTest = UserHarness;

TEST_F(UserTableTest, LifeCycleWithLoginIndexAndCount) {
  auto a = Open(99, "anna", "Titok-123");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8202);
  ASSERT_GE(a[0].body.size(), 12u);
  TDref got;
  memcpy(&got, a[0].body.data() + 6, 6);
  TDref want = Ref(11);
  EXPECT_TRUE(DREFEQ(&got, &want));
  EXPECT_TRUE(HasKey("annaB100C"));
  EXPECT_EQ(X_SumUserNo, 1u);

  // A second login on the logged-in node.
  auto second = Send(99, LoginBody("anna", "anna", "Titok-123"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].err(), 133);
  EXPECT_EQ(second[0].text(), "Login setprog nelkul.");
  EXPECT_EQ(X_SumUserNo, 1u);

  // Logout: no answer, the key goes, the node is registered again and may log in anew.
  EXPECT_TRUE(Send(99, Code(0x0105)).empty());
  EXPECT_TRUE(Index19().empty());
  EXPECT_EQ(X_SumUserNo, 0u);
  EXPECT_EQ(_UserInfoArr[99].UserPck->Code, 0x0102);
  a = Send(99, LoginBody("anna>2", "anna", "Titok-123"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8202);
  EXPECT_TRUE(HasKey("anna>2B100C"));

  // The login's answer is queued before its key is written: the key's transaction (and its forced
  // write) is left for after the turn's answers.
  EXPECT_TRUE(Send(99, Code(0x0105)).empty());
  Dispatch(99, LoginBody("anna", "anna", "Titok-123"));
  EXPECT_TRUE(Index19().empty());
  a = Take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8202);
  RunAfterAnswers();
  EXPECT_TRUE(HasKey("annaB100C"));

  // Detach (queued by the server) ends everything.
  EXPECT_TRUE(SendOwn(ProgOut(99, 2)).empty());
  EXPECT_TRUE(Index19().empty());
  EXPECT_EQ(X_SumUserNo, 0u);
  EXPECT_EQ(_UserInfoArr[99].UserPck, nullptr);
  EXPECT_EQ(_UserInfoArr[99].NodeFlags, 0u);
}

TEST_F(UserTableTest, ARefusedPageOfTheLoginIndexIsDamageMet) {
  // The login and the logout go on; the run keeps the open mark for the repair.
  for (int add : {1, 0}) {
    static int refuse;
    refuse = add;
    DbHnd.DamageMet = false;
    LoginIndexHook = [](int a, const TDref*, const char*) {
      return a == refuse ? PAGE_NUM_ERR : 0;
    };
    auto a = Open(98, "anna", "Titok-123");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].code(), 0x8202);
    EXPECT_TRUE(Send(98, Code(0x0105)).empty());
    EXPECT_EQ(X_SumUserNo, 0u);
    EXPECT_TRUE(DbHnd.DamageMet) << (add ? "login" : "logout");
    SendOwn(ProgOut(98, 2));
  }
  DbHnd.DamageMet = false;
  LoginIndexHook = Index;
}

TEST_F(UserTableTest, ReRegistrationOfALoggedInNodeLogsOut) {
  Open(5, "anna", "Titok-123");
  ASSERT_EQ(X_SumUserNo, 1u);
  ASSERT_TRUE(HasKey("annaB6C"));
  for (int i = 0; i < 3; ++i) {
    auto r = Send(5, Reg());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), 0x810C);
    EXPECT_EQ(r[0].body.size(), 26u);
    EXPECT_EQ(X_SumUserNo, 0u);
    EXPECT_TRUE(Index19().empty());
    EXPECT_EQ(Send(5, LoginBody("anna", "anna", "Titok-123"))[0].code(), 0x8202);
    EXPECT_EQ(X_SumUserNo, 1u);
  }
  EXPECT_NE(LogText().find("Logout:"), std::string::npos);
}

TEST_F(UserTableTest, Capacity) {
  X_SumUserNo = 128;
  auto a = Open(7, "www1", "gw-pass", 2);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code(), 0x8202);
  EXPECT_EQ(X_SumUserNo, 130u);
  EXPECT_TRUE(Send(7, Code(0x0105)).empty());
  X_SumUserNo = 128;
  a = Send(7, LoginBody("www1", "www1", "gw-pass", 3));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), 211);
  EXPECT_EQ(X_SumUserNo, 128u);
  EXPECT_NE(LogText().find("TulSok!"), std::string::npos);
  X_SumUserNo = 0;
}

TEST_F(UserTableTest, ServerOnlyCodesFromAConnection) {
  Open(3, "anna", "Titok-123");
  for (uint16_t c : {0x011D, 0x0118, 0x0119}) {
    auto r = Send(3, c == 0x011D ? ProgOut(3, 2) : Code(c));
    ASSERT_EQ(r.size(), 1u) << std::hex << c;
    EXPECT_EQ(r[0].err(), 133);
    EXPECT_TRUE(LoggedIn(3));
  }
}

TEST_F(UserTableTest, VersionCheck) {
  SendOwn(ProgOut(4, 1));
  auto r = Send(4, Reg(199, 0x1111));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err(), 214);
  EXPECT_EQ(r[0].text(), "Srv:2.1 Kliens:1.99");
  EXPECT_EQ(_UserInfoArr[4].UserPck, nullptr);
  r = Send(4, Reg(199, 0x2222));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code(), 0x810C);
  EXPECT_EQ(_UserInfoArr[4].DownloadOnly, 1);
  // A download-only node cannot log in.
  r = Send(4, LoginBody("anna", "anna", "Titok-123"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err(), 133);
  EXPECT_FALSE(LoggedIn(4));
}

// Every code of groups 0-4 against the node states.
TEST_F(UserTableTest, AdmissionTable) {
  enum State { kNothing, kRegistered, kDownload, kLoggedIn, kLoggedOut };
  auto prepare = [&](int node, State s) {
    SendOwn(ProgOut(uint16_t(node), 1));
    if (s == kNothing) return;
    Send(node, s == kDownload ? Reg(150, 0x2222) : Reg());
    if (s == kLoggedIn || s == kLoggedOut) Send(node, LoginBody("anna", "anna", "Titok-123"));
    if (s == kLoggedOut) Send(node, Code(0x0105));
  };
  const std::vector<uint16_t> before_login = {0x0101, 0x0104, 0x0105, 0x0107, 0x010D,
                                              0x0110, 0x0115, 0x011B};
  const std::vector<uint16_t> download = {0x0101, 0x0103, 0x0107, 0x010D, 0x0111, 0x0115, 0x011B};
  const uint8_t funcs[5] = {23, 38, 16, 21, 5};
  auto in = [](const std::vector<uint16_t>& v, uint16_t c) {
    return std::find(v.begin(), v.end(), c) != v.end();
  };
  // What the dispatcher refuses before the group: 210, 133 or nothing (served by the group).
  for (State s : {kNothing, kRegistered, kDownload, kLoggedIn, kLoggedOut}) {
    for (unsigned g = 0; g < 5; ++g) {
      for (unsigned f = 0; f < funcs[g]; ++f) {
        uint16_t code = uint16_t(g << 8 | f);
        if (code == 0x010B || code == 0x0102 || code == 0x0103) continue;
        bool serverOnly = code == 0x0118 || code == 0x0119 || code == 0x011D || code == 0x020B ||
                          code == 0x020E || code == 0x0010 || code == 0x0304 || code == 0x0307 ||
                          code == 0x0308 || code == 0x030C || code == 0x030D || code == 0x0310 ||
                          code == 0x0011;
        if (serverOnly) continue;
        int node = 20;
        ResetSystemServiceForTests();
        UserAccountHook = Lookup;
        UserPasswordCheckHook = Check;
        UserClockHook = [] { return Now(); };
        LoginIndexHook = Index;
        Index19().clear();
        prepare(node, s);
        int want;  // 0: reaches the group
        switch (s) {
          case kNothing: want = 210; break;
          case kRegistered:
          case kLoggedOut: want = in(before_login, code) ? 0 : 210; break;
          case kDownload: want = in(download, code) ? 0 : (in(before_login, code) ? 133 : 210); break;
          default: want = 0;
        }
        // The group is replaced by a probe so that only the dispatcher's decision shows.
        int reached = 0;
        static int* r;
        r = &reached;
        TRouteState keep = SaveRoutesForTests();
        RouteGroupForTests(g, [](PPacket p) {
          ++*r;
          _FreePacket(p);
          return 0;
        });
        auto ans = Send(node, Code(code));
        RestoreRoutesForTests(keep);
        if (want == 0) {
          EXPECT_EQ(reached, 1) << "state " << s << " code " << std::hex << code;
          EXPECT_TRUE(ans.empty());
        } else {
          EXPECT_EQ(reached, 0) << "state " << s << " code " << std::hex << code;
          ASSERT_EQ(ans.size(), 1u);
          EXPECT_EQ(ans[0].err(), want) << "state " << s << " code " << std::hex << code;
        }
        Send(node, Code(0x0103));
      }
    }
  }
  // Registration while logins are off.
  ResetSystemServiceForTests();
  X_LoginDisabled = 1;
  auto r = Send(21, Reg());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err(), 207);
  X_LoginDisabled = 0;
}

TEST_F(UserTableTest, AttachDetachOnlyFromTheServer) {
  Open(9, "anna", "Titok-123");
  // From a connection 0x011D never reaches the service (133, nothing changes).
  auto r = Send(9, ProgOut(9, 2));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(LoggedIn(9));
  // The handler itself ignores a connection packet that reached it.
  PNHEADER h = C_GetPacketMemory(16 + 16);
  h->client = 9;
  h->packetid = 3;
  h->length = 16;
  auto b = ProgOut(9, 2);
  memcpy(h + 1, b.data(), b.size());
  pUserInfo = &_UserInfoArr[9];
  X_ServPackSys(Body(h));
  EXPECT_TRUE(LoggedIn(9));
  EXPECT_TRUE(Take().empty());
  // Node 0 and 132: nothing.
  EXPECT_TRUE(SendOwn(ProgOut(0, 2)).empty());
  EXPECT_TRUE(SendOwn(ProgOut(132, 2)).empty());
  EXPECT_TRUE(LoggedIn(9));
}

// ---- Login refusals ---------------------------------------------------------------------------
TEST_F(LoginTest, RefusalsAnswerTheSameBytes) {
  TDref other = Ref(12);
  std::string name30(30, 'a');
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  std::vector<uint8_t> bare = LoginBody("anna", "anna", "Titok-123");
  bare.resize(39);
  std::vector<uint8_t> past = LoginBody("anna", "anna", "Titok-123");
  past.resize(past.size() - 1);
  std::vector<uint8_t> acct30 = LoginBody("anna", "anna", "Titok-123");
  acct30[39] = 30;
  std::vector<uint8_t> noNul = LoginBody("anna", "anna", "Titok-123");
  memset(noNul.data() + 8, 'a', 30);
  const Case cases[] = {
      {"wrong password", LoginBody("anna", "anna", "titok-123")},
      {"a prefix of it", LoginBody("anna", "anna", "Titok-12")},
      {"another user's password", LoginBody("anna", "anna", "masik jelszo")},
      {"unknown account", LoginBody("nobody", "nobody", "Titok-123")},
      {"locked account", LoginBody("zoli", "zoli", "x")},
      {"another user's record", LoginBody("anna", "anna", "Titok-123", 1, &other)},
      {"foreign session name", LoginBody("bela", "anna", "Titok-123")},
      {"session name with letters after >", LoginBody("anna>x", "anna", "Titok-123")},
      {"user number 2", LoginBody("anna", "anna", "Titok-123", 2)},
      {"bare 39 bytes", bare},
      {"AcctLen 0", LoginBody("anna", "", "Titok-123")},
      {"AcctLen 30", acct30},
      {"PwLen 0", LoginBody("anna", "anna", "")},
      {"password past the body", past},
      {"30-byte name without NUL", noNul},
      {"password with a NUL", LoginBody("anna", "anna", std::string("Titok\0-123", 10))},
  };
  std::vector<uint8_t> first;
  int node = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetSystemServiceForTests();
    UserAccountHook = Lookup;
    UserPasswordCheckHook = Check;
    UserClockHook = [] { return Now(); };
    SendOwn(ProgOut(uint16_t(node), 1));
    Send(node, Reg());
    auto r = Send(node, c.body, 77);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].err(), 133);
    EXPECT_EQ(r[0].text(), "Login hiba.");
    if (first.empty()) first = r[0].body;
    EXPECT_EQ(r[0].body, first);
    EXPECT_FALSE(LoggedIn(node));
    EXPECT_EQ(X_SumUserNo, 0u);
    SendOwn(ProgOut(uint16_t(node), 2));
  }
}

TEST_F(LoginTest, GoodLoginsUseTheFormsOfTheSessionName) {
  const struct {
    const char* uname;
    const char* acct;
    const char* pw;
  } good[] = {{"anna", "anna", "Titok-123"},      {"anna>12", "anna", "Titok-123"},
              {"gep>anna", "anna", "Titok-123"},  {"gep>anna>3", "anna", "Titok-123"},
              {"Bela.B", "bela", "masik jelszo"}, {"x>Bela.B>1", "bela", "masik jelszo"}};
  int node = 40;
  for (const auto& g : good) {
    SCOPED_TRACE(g.uname);
    SendOwn(ProgOut(uint16_t(node), 1));
    Send(node, Reg());
    auto r = Send(node, LoginBody(g.uname, g.acct, g.pw));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), 0x8202);
    ++node;
  }
  EXPECT_EQ(X_SumUserNo, 6u);
  EXPECT_EQ(SumOverRecords(), 6u);
}

TEST_F(LoginTest, UnknownAccountRunsTheDummyHash) {
  SendOwn(ProgOut(30, 1));
  Send(30, Reg());
  Send(30, LoginBody("nobody", "nobody", "whatever"));
  EXPECT_EQ(Checks(), 1);
  EXPECT_EQ(LastStored(), DummyPasswordHash());
  EXPECT_FALSE(LastStored().empty());
  Now() += 1000;
  Send(30, LoginBody("zoli", "zoli", "whatever"));
  EXPECT_EQ(Checks(), 2);
  EXPECT_EQ(LastStored(), DummyPasswordHash());
}

TEST_F(LoginTest, RateLimit) {
  SendOwn(ProgOut(31, 1));
  Send(31, Reg());
  auto bad = LoginBody("anna", "anna", "nope");
  auto good = LoginBody("anna", "anna", "Titok-123");
  // Failures 1..4, each after its wait; an early attempt is refused unexamined and uncounted.
  for (int k = 1; k <= 4; ++k) {
    int before = Checks();
    auto r = Send(31, bad);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "Login hiba.");
    EXPECT_EQ(Checks(), before + 1);
    uint64_t wait = uint64_t(1000) << (k - 1);
    Now() += wait - 1;
    r = Send(31, good);  // too early, even with the right password
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "Login hiba.");
    EXPECT_EQ(Checks(), before + 1);
    EXPECT_EQ(_UserAuthArr[31].Failures, k);
    Now() += 1;
  }
  EXPECT_NE(LogText().find("korai"), std::string::npos);
  // The fifth failure ends the program.
  auto r = Send(31, bad);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err(), 133);
  EXPECT_EQ(_UserInfoArr[31].UserPck, nullptr);
  EXPECT_EQ(_UserAuthArr[31].Failures, 0);  // reset by the program's end

  // A good login resets the count.
  SendOwn(ProgOut(32, 1));
  Send(32, Reg());
  Send(32, bad);
  Send(32, bad);
  EXPECT_EQ(Send(32, good)[0].text(), "Login hiba.");  // early
  Now() += GUARD_ACCOUNT_WAIT_MAX_MS;  // the connection's wait and the account's (srvguard.h)
  EXPECT_EQ(Send(32, good)[0].code(), 0x8202);
  EXPECT_EQ(_UserAuthArr[32].Failures, 0);
  Send(32, Code(0x0105));
  EXPECT_EQ(Send(32, bad)[0].err(), 133);
  EXPECT_EQ(_UserAuthArr[32].Failures, 1);
}

// Failures count per source address and account across the address's connections: a login to
// the account from the address before its wait is refused unexamined (no hash) on any
// connection; the fifth failure locks the pair and drops the connection once its refusal has
// gone out; a good login clears the record.
namespace {
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<int>& Dropped() {
  static std::vector<int> v;
  return v;
}
}  // namespace

TEST_F(LoginTest, FailuresCountPerAddressAcrossConnections) {
  GuardNodeAddressHook = [](int node) {
    return node >= 31 && node <= 39 ? 0x0100007Fu : node == 40 ? 0x0200007Fu : 0u;
  };
  Dropped().clear();
  GuardDropClientHook = [](int node) {
    Dropped().push_back(node);
    return 1;
  };
  auto bad = LoginBody("anna", "anna", "nope");
  auto good = LoginBody("anna", "anna", "Titok-123");
  for (int n = 31; n <= 40; ++n) {
    SendOwn(ProgOut(n, 1));
    Send(n, Reg());
  }
  int checks = Checks();
  EXPECT_EQ(Send(31, bad)[0].err(), 133);
  EXPECT_EQ(Checks(), ++checks);
  for (int n = 32; n <= 35; ++n) {  // other connections of the address, within the wait
    EXPECT_EQ(Send(n, bad)[0].text(), "Login hiba.");
    EXPECT_EQ(Send(n, good)[0].text(), "Login hiba.");
    EXPECT_EQ(Checks(), checks) << n;
    EXPECT_EQ(_UserAuthArr[n].Failures, 0) << n;
  }
  // Another address is not held (another account here: the account's own wait holds anna).
  EXPECT_EQ(Send(40, LoginBody("root", "root", "admin-pw"))[0].code(), 0x8202);
  ++checks;
  // Failures 2..4 on other connections, each after the address's wait.
  for (int k = 2; k <= 4; ++k) {
    Now() += (uint64_t(1000) << (k - 2)) - 1;
    EXPECT_EQ(Send(30 + k, good)[0].err(), 133);  // one millisecond early
    EXPECT_EQ(Checks(), checks);
    Now() += 1;
    EXPECT_EQ(Send(30 + k, bad)[0].err(), 133);
    EXPECT_EQ(Checks(), ++checks);
  }
  // The fifth: refused, the program ended, the connection dropped only after the refusal went.
  Now() += 8000;
  Serve(35, bad);
  EXPECT_EQ(Checks(), ++checks);
  EXPECT_EQ(_UserInfoArr[35].UserPck, nullptr);
  GuardTick(Now());
  EXPECT_TRUE(Dropped().empty());  // the refusal still waits in the send queue
  auto r = Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err(), 133);
  EXPECT_EQ(r[0].text(), "Login hiba.");
  GuardTick(Now());
  EXPECT_EQ(Dropped(), std::vector<int>{35});
  // Locked: even the right password is not examined until the lock ends.
  Now() += GUARD_LOCK_MS - 1;
  EXPECT_EQ(Send(36, good)[0].err(), 133);
  EXPECT_EQ(Checks(), checks);
  Now() += 1;
  EXPECT_EQ(Send(36, good)[0].code(), 0x8202);
  EXPECT_EQ(Checks(), ++checks);  // never proven from this address: the slow hash
  // The good login cleared the pair: a new failure waits one second again.
  EXPECT_EQ(Send(37, bad)[0].err(), 133);
  Now() += 1000;
  EXPECT_EQ(Send(38, good)[0].code(), 0x8202);
}

// Another user behind the same address (a library's desks share one) is never held by someone
// else's failures: right after each of five wrong passwords for anna, root logs in at once with
// its own password from that address; anna's pair stays locked.
TEST_F(LoginTest, AnotherAccountAtTheSameAddressIsNotHeld) {
  GuardNodeAddressHook = [](int node) { return node >= 31 && node <= 45 ? 0x4D00007Fu : 0u; };
  GuardDropClientHook = [](int) { return 1; };
  auto bad = LoginBody("anna", "anna", "nope");
  auto root = LoginBody("root", "root", "admin-pw");
  for (int n = 31; n <= 45; ++n) {
    SendOwn(ProgOut(n, 1));
    Send(n, Reg());
  }
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(Send(30 + k, bad)[0].err(), 133) << k;
    EXPECT_EQ(Send(35 + k, root)[0].code(), 0x8202) << k;  // at once, same address
    Send(35 + k, Code(0x0105));                            // logs out again
    Now() += uint64_t(1000) << (k - 1);
  }
  // anna's pair is locked; root still gets in, and so would anna from another address.
  EXPECT_EQ(Send(41, LoginBody("anna", "anna", "Titok-123"))[0].err(), 133);
  EXPECT_EQ(Send(42, root)[0].code(), 0x8202);
}

// Guesses at one account from ever new addresses: the slow hash examines the account at most
// once per its wait (1, 2, 4, 8, 8 ... s), whatever the number of addresses; a user who logged in
// before from its address gets in at once during the attack (the fast digest), and another
// account is not held.
TEST_F(LoginTest, GuessesAtOneAccountAreBoundedAndAProvenUserGetsIn) {
  // Node n speaks from 10.0.0.n; node 90 and 91 from the desk 10.0.1.1.
  GuardNodeAddressHook = [](int node) {
    return node >= 90 ? 0x0101000Au : 0x0000000Au | uint32_t(node) << 24;
  };
  GuardDropClientHook = [](int) { return 1; };
  ASSERT_EQ(Open(90, "anna", "Titok-123")[0].code(), 0x8202);  // proven from the desk
  Send(90, Code(0x0105));
  int checks = Checks();
  const uint64_t t0 = Now();
  int examined = 0;
  for (int n = 1; n <= 80; ++n) {  // 80 addresses, one guess every 250 ms for 20 s
    SendOwn(ProgOut(n, 1));
    Send(n, Reg());
    int before = Checks();
    EXPECT_EQ(Send(n, LoginBody("anna", "anna", "guess-" + std::to_string(n)))[0].err(), 133);
    examined += Checks() - before;
    if (n % 8 == 0) {
      // The proven user at once, without a slow hash, in the middle of the attack.
      int c = Checks();
      auto a = Send(90, LoginBody("anna", "anna", "Titok-123"));
      ASSERT_EQ(a[0].code(), 0x8202) << "at " << n;
      EXPECT_EQ(Checks(), c);
      Send(90, Code(0x0105));
    }
    Now() += 250;
  }
  double seconds = double(Now() - t0) / 1000;
  // Waits 1+2+4 s, then one every 8 s: at most 3 + seconds / 8 + 1 examinations.
  EXPECT_LE(examined, 4 + int(seconds / 8)) << examined << " in " << seconds << " s";
  EXPECT_GE(examined, 3);
  EXPECT_EQ(Checks() - checks, examined + 0);
  // Another account from an attacking address is examined and gets in.
  SendOwn(ProgOut(85, 1));
  Send(85, Reg());
  EXPECT_EQ(Send(85, LoginBody("root", "root", "admin-pw"))[0].code(), 0x8202);
  // Early refusals were logged as counts: far fewer lines than refusals.
  EXPECT_LT(Count(LogText(), "korai"), 10u) << LogText();
}

// The slow hash gets at most its share of the thread: with each hash taking 100 ms (the check
// moves the clock), guesses spread over many accounts are examined for at most the burst plus
// 25 % of the time that passed; the rest are refused unexamined.
TEST_F(LoginTest, TheSlowHashTakesABoundedShareOfTheThread) {
  GuardNodeAddressHook = [](int node) { return 0x0000000Au | uint32_t(node) << 24; };
  GuardDropClientHook = [](int) { return 1; };
  UserPasswordCheckHook = [](const char* pw, const char* stored) {
    Now() += 100;
    return Check(pw, stored);
  };
  const uint64_t t0 = Now();
  int before = Checks();
  for (int n = 1; n <= 100; ++n) {
    SendOwn(ProgOut(n, 1));
    Send(n, Reg());
    std::string name = "u" + std::to_string(n);  // unknown accounts: the dummy hash
    EXPECT_EQ(Send(n, LoginBody(name, name, "x"))[0].err(), 133);
    Now() += 10;
  }
  uint64_t spent = uint64_t(Checks() - before) * 100, elapsed = Now() - t0;
  EXPECT_LE(spent, GUARD_HASH_BURST_MS + 100 + elapsed * GUARD_HASH_SHARE_PCT / 100)
      << spent << " ms of hashing in " << elapsed << " ms";
  EXPECT_GT(Checks() - before, 3);
}

// Connections that open and close without a login (or with only a registration) leave nothing in
// the log: a flood of them must not grow it by a line each.
TEST_F(LoginTest, ConnectionsWithoutALoginLeaveNoLogLines) {
  LogText().clear();
  for (int n = 1; n <= 100; ++n) {
    SendOwn(ProgOut(n, 1));
    if (n % 2) Send(n, Reg());
    SendOwn(ProgOut(n, 2));
  }
  EXPECT_EQ(LogText(), "");
}

// Requests refused because their node is not logged in: the first is logged, later ones are
// counted into one line per interval.
TEST_F(LoginTest, RefusedPreLoginRequestsAreLoggedAsCounts) {
  GuardNodeAddressHook = [](int node) { return node == 33 ? 0x0100007Fu : 0u; };
  SendOwn(ProgOut(33, 1));
  LogText().clear();
  for (int i = 0; i < 500; ++i) EXPECT_EQ(Send(33, Code(0x0105))[0].err(), 210);
  EXPECT_EQ(Count(LogText(), "Nem bejelentkezett"), 1u) << LogText();
  Now() += GUARD_LOG_EVERY_MS;
  GuardTick(Now());
  EXPECT_EQ(Count(LogText(), "Nem bejelentkezett"), 2u) << LogText();
  EXPECT_NE(LogText().find("további 499 kérés"), std::string::npos) << LogText();
  EXPECT_EQ(Send(33, Code(0x0105))[0].err(), 210);
  EXPECT_EQ(Count(LogText(), "Nem bejelentkezett"), 3u) << LogText();
}

TEST_F(LoginTest, GatewayTakeover) {
  auto a = Open(50, "www1", "gw-pass", 5);
  ASSERT_EQ(a[0].code(), 0x8202);
  EXPECT_EQ(WwwUserInfo, &_UserInfoArr[50]);
  EXPECT_EQ(_UserInfoArr[50].SpecUserNum, 5);
  // Another gateway account, not an administrator: refused, the running gateway stays.
  a = Open(51, "www2", "gw-pass2");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text(), "Login hiba.");
  EXPECT_EQ(WwwUserInfo, &_UserInfoArr[50]);
  EXPECT_NE(LogText().find("gateway foglalt"), std::string::npos);
  // An ordinary user whose session name starts with the prefix has no gateway right at all.
  SendOwn(ProgOut(52, 1));
  Send(52, Reg());
  a = Send(52, LoginBody("www>anna", "anna", "Titok-123"));
  EXPECT_EQ(a[0].code(), 0x8202);
  EXPECT_EQ(WwwUserInfo, &_UserInfoArr[50]);
  EXPECT_EQ(_UserAuthArr[52].Gateway, 0);
  EXPECT_EQ(_UserInfoArr[52].SpecUserNum, 0);
  // The same account takes the slot over: the old session gets 218 at its login's routing.
  SendOwn(ProgOut(53, 1));
  Send(53, Reg());
  a = Send(53, LoginBody("www1", "www1", "gw-pass"), 66);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].err(), 218);
  EXPECT_EQ(a[0].client, 50);
  EXPECT_EQ(a[0].text(), "erkezo srv: 35");
  EXPECT_EQ(a[1].code(), 0x8202);
  EXPECT_EQ(WwwUserInfo, &_UserInfoArr[53]);
  EXPECT_TRUE(LoggedIn(50));  // stays until it logs out or is purged
  // The Z39.50 slot is separate.
  a = Open(54, "z3950a", "zpass");
  EXPECT_EQ(a[0].code(), 0x8202);
  EXPECT_EQ(Z3950UserInfo, &_UserInfoArr[54]);
  Send(54, Code(0x0105));
  EXPECT_EQ(Z3950UserInfo, nullptr);
}

TEST_F(LoginTest, AdministratorTakesOverAGateway) {
  Open(60, "www1", "gw-pass");
  // root is no gateway account: its login never touches the slot.
  Open(61, "root", "admin-pw");
  EXPECT_EQ(WwwUserInfo, &_UserInfoArr[60]);
  EXPECT_TRUE(UserMayActOn(&_UserInfoArr[61], 60));
}

TEST_F(LoginTest, UserMayActOn) {
  Open(70, "anna", "Titok-123");
  SendOwn(ProgOut(71, 1));
  Send(71, Reg());
  Send(71, LoginBody("gep>anna", "anna", "Titok-123"));
  Open(72, "bela", "masik jelszo");
  Open(73, "root", "admin-pw");
  SendOwn(ProgOut(74, 1));
  Send(74, Reg());  // registered only
  EXPECT_TRUE(UserMayActOn(nullptr, 72));
  EXPECT_TRUE(UserMayActOn(&_UserInfoArr[70], 71));  // the same record
  EXPECT_FALSE(UserMayActOn(&_UserInfoArr[70], 72));
  EXPECT_FALSE(UserMayActOn(&_UserInfoArr[72], 70));
  EXPECT_TRUE(UserMayActOn(&_UserInfoArr[73], 70));   // administrator
  EXPECT_FALSE(UserMayActOn(&_UserInfoArr[74], 70));  // never logged in
  EXPECT_FALSE(UserMayActOn(&_UserInfoArr[74], 74));
  Send(73, Code(0x0105));
  EXPECT_FALSE(UserMayActOn(&_UserInfoArr[73], 70));  // rights end with the session
  // The kept login of a verified record; the web gateway only as the fallback of SpecUser 1.
  TDref anna = Ref(11), none = Ref(99);
  EXPECT_EQ(FindUserPacket(&anna, 0), _UserInfoArr[70].UserPck);
  EXPECT_EQ(FindUserPacket(&none, 1), nullptr);
  Open(75, "www1", "gw-pass");
  EXPECT_EQ(FindUserPacket(&none, 1), _UserInfoArr[75].UserPck);
  EXPECT_EQ(FindUserPacket(&none, 0), nullptr);
}

TEST_F(LoginTest, NoPasswordInLogOrKeptPacket) {
  Open(80, "anna", "Titok-123");
  SendOwn(ProgOut(81, 1));
  Send(81, Reg());
  Send(81, LoginBody("anna", "anna", "Titok-999"));
  Now() += 5000;
  Send(81, LoginBody("nobody", "nobody", "Titok-777"));
  for (const char* pw : {"Titok-123", "Titok-999", "Titok-777", "546974"}) {
    EXPECT_EQ(LogText().find(pw), std::string::npos) << pw;
  }
  EXPECT_NE(LogText().find("'anna' ok"), std::string::npos);
  EXPECT_NE(LogText().find("'anna' hiba: rossz jelszo"), std::string::npos);
  EXPECT_NE(LogText().find("'nobody' hiba: ismeretlen nev"), std::string::npos);
  // The packet dump of a login request (what the packet trace prints) shows no password.
  {
    auto body = LoginBody("anna", "anna", "Titok-123");
    PPacket p = _AllocPacket(body.size());
    memcpy(p, body.data(), body.size());
    for (uint32_t flags : {0x07u, 0x0Fu, 0x2Fu}) {
      char* text = VarkonaDumpPacket(p, ">>>", flags);
      ASSERT_NE(text, nullptr);
      std::string t = text;
      free(text);
      EXPECT_EQ(t.find("Titok"), std::string::npos) << t;
      EXPECT_EQ(t.find("546974"), std::string::npos) << t;
      EXPECT_EQ(t.find("54 69 74"), std::string::npos) << t;
    }
    _FreePacket(p);
  }
  // A refusal without memory for its own answer goes back in the request: without the password.
  Now() += 60000;
  PacketMemFailAfter(1);
  auto r = Send(81, LoginBody("anna", "anna", "Titok-555"));
  PacketMemFailAfter(-1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err(), 133);
  std::string back(r[0].body.begin(), r[0].body.end());
  EXPECT_EQ(back.find(Own("Titok-555")), std::string::npos);
  EXPECT_EQ(back.find("Titok-555"), std::string::npos);
  // The kept login holds no password bytes.
  PPacket kept = _UserInfoArr[80].UserPck;
  const char* b = reinterpret_cast<const char*>(kept);
  std::string body(b, GetPacketMem(kept)->length);
  EXPECT_EQ(body.find("Titok-123"), std::string::npos);
}

// Random group-1 bodies: one answer or none each, and the sum stays the sum over the records.
TEST_F(LoginTest, MutatedSystemRequests) {
  int rounds = getenv("VK_USER_MUTATIONS") ? atoi(getenv("VK_USER_MUTATIONS")) : 1500;
  std::mt19937 rng(12345);
  std::vector<std::vector<uint8_t>> seeds = {
      Reg(), LoginBody("anna", "anna", "Titok-123"), LoginBody("www1", "www1", "gw-pass", 9),
      Code(0x0105), Code(0x0103), ProgOut(5, 2)};
  {
    std::vector<uint8_t> f = {0x1B, 0x01, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,
                              9, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0};
    seeds.push_back(f);
  }
  for (int n = 1; n <= 8; ++n) SendOwn(ProgOut(uint16_t(n), 1));
  for (int i = 0; i < rounds; ++i) {
    auto b = seeds[rng() % seeds.size()];
    int flips = int(rng() % 4);
    for (int k = 0; k < flips && !b.empty(); ++k) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 5 == 0) b.resize(rng() % (b.size() + 8) + 2);
    b[0] = b[0];
    b[1] = 0x01;
    int node = int(rng() % 8) + 1;
    Now() += rng() % 20000;
    auto ans = Send(node, b, uint16_t(i + 1));
    EXPECT_LE(ans.size(), 2u);  // a gateway takeover also answers the old session
    EXPECT_EQ(X_SumUserNo, SumOverRecords()) << "round " << i;
    if (rng() % 50 == 0) SendOwn(ProgOut(uint16_t(node), 2 | 1));
  }
}

// A password the slow hash proved is answered from its fast digest the next time; a wrong password,
// another account and a changed password still take the slow hash, and the failure rules still
// count a wrong one.
TEST_F(LoginTest, AProvenPasswordSkipsTheSlowHash) {
  auto good = LoginBody("anna", "anna", "Titok-123");
  auto bad = LoginBody("anna", "anna", "Titok-124");
  int node = 50;
  auto login = [&](const std::vector<uint8_t>& body) {
    SendOwn(ProgOut(uint16_t(node), 1));
    Send(node, Reg());
    auto r = Send(node, body);
    EXPECT_EQ(r.size(), 1u);
    ++node;
    return r.empty() ? 0 : r[0].code();
  };
  EXPECT_EQ(login(good), 0x8202);
  EXPECT_EQ(Checks(), 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(login(good), 0x8202);
  EXPECT_EQ(Checks(), 1);
  EXPECT_NE(login(bad), 0x8202);
  EXPECT_EQ(Checks(), 2);
  Now() += 1000;
  // The password changed: a new stored hash, the old digest no longer answers.
  Hashes()["Titok-123"].clear();
  EXPECT_EQ(login(good), 0x8202);
  EXPECT_EQ(Checks(), 3);
  EXPECT_EQ(login(good), 0x8202);
  EXPECT_EQ(Checks(), 3);
}
