// dorvik over TCP under what used to stall its one thread: a session with many large hit sets that
// ends while another client asks (the other client is answered throughout, and the server stops
// on SIGTERM and opens its database again), failed logins from one address spread over many
// connections (only the first is examined; the rest are refused before any hash), a walk left by
// its client, a full node table. Every wait is bounded. VK_STALL_SETS and VK_STALL_REFS make the sets of the first test larger (defaults 12
// sets of 4000 references).
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <sstream>

#include "labrec.h"
#include "qrun_wire.h"
#include "run_oracle.h"
#include "thproj.h"

namespace {

using StallRun = DorvikRunTest;

int EnvInt(const char* name, int dflt) {
  const char* e = getenv(name);
  return e && atoi(e) > 0 ? atoi(e) : dflt;
}

// The final answer of a request: progress answers (0x8304) are passed over.
std::vector<uint8_t> Final(Conn* c, const std::vector<uint8_t>& body, uint16_t pid) {
  std::vector<uint8_t> a = c->Ask(body, pid);
  for (int i = 0; i < 1000 && Code(a) == 0x8304; ++i) {
    uint16_t h[4];
    if (!c->Header(h)) return {};
    if (h[0] != 0x8D) continue;
    if (!c->Fill(h[3])) return {};
    a.assign(c->buf.begin() + 16, c->buf.begin() + h[3]);
    c->buf.erase(c->buf.begin(), c->buf.begin() + h[3]);
  }
  return a;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A new hit set of n references of data file 53 from record base + 1 on.
std::vector<uint8_t> NewSet(int n, uint32_t base) {
  std::vector<uint8_t> body = {5, 0, 0xFF, 0x01, uint8_t(n & 0xFF), uint8_t(n >> 8)};
  for (int r = 0; r < n; ++r) {
    uint32_t rec = base + uint32_t(r) + 1;
    for (int k = 0; k < 4; ++k) body.push_back(uint8_t(rec >> (8 * k)));
    body.push_back(53);
    body.push_back(1);
  }
  return body;
}

TEST_F(StallRun, SessionWithLargeSetsEndsWhileAnotherClientIsAnsweredThenStops) {
  const int sets = EnvInt("VK_STALL_SETS", 12), refs = EnvInt("VK_STALL_REFS", 4000);
  ASSERT_LE(refs, 10000);
  Conn a, b;
  ASSERT_TRUE(Start({"-DisableNotice"}, &a)) << Texts();
  ASSERT_EQ(Code(a.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(a.Ask(Login("anna", pw), 2)), 0x8202);
  ASSERT_TRUE(b.Connect(port));
  ASSERT_EQ(Code(b.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(b.Ask(Login("anna", pw), 2)), 0x8202);
  uint16_t pid = 10;
  for (int s = 0; s < sets; ++s) {
    std::vector<uint8_t> body = {5, 0, 0xFF, 0x01, uint8_t(refs & 0xFF), uint8_t(refs >> 8)};
    for (int r = 0; r < refs; ++r) {
      uint32_t rec = uint32_t(s * 10000 + r + 1);
      for (int k = 0; k < 4; ++k) body.push_back(uint8_t(rec >> (8 * k)));
      body.push_back(53);
      body.push_back(1);
    }
    ASSERT_EQ(Code(Final(&a, body, ++pid)), 0x8002) << "set " << s;
  }
  // b keeps asking from before the end of a's session until well after it.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Code(Listing(&b, ++pid)), 0x8113);
  close(a.fd);
  a.fd = -1;
  for (int i = 0; i < 60; ++i) ASSERT_EQ(Code(Listing(&b, ++pid)), 0x8113) << "request " << i;
  // The stop is taken at once and the database is closed cleanly: it opens again.
  kill(child, SIGTERM);
  int code = ExitCode(30);
  EXPECT_EQ(code, 2) << Texts();
  Conn c;
  ASSERT_TRUE(Start({"-DisableNotice"}, &c)) << Texts();
  EXPECT_EQ(Code(c.Ask(Reg(), 1)), 0x810C);
  EXPECT_EQ(Code(c.Ask(Login("anna", pw), 2)), 0x8202);
}

TEST_F(StallRun, FailedLoginsFromOneAddressAreLimitedAcrossConnections) {
  Conn first;
  ASSERT_TRUE(Start({"-DisableNotice"}, &first)) << Texts();
  ASSERT_EQ(Code(first.Ask(Reg(), 1)), 0x810C);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Err(first.Ask(Login("anna", "wrong-1"), 2)), 133);
  const int tries = 12;
  std::vector<Conn> conns(tries);
  for (int i = 0; i < tries; ++i) {
    ASSERT_TRUE(conns[size_t(i)].Connect(port)) << i;
    ASSERT_EQ(Code(conns[size_t(i)].Ask(Reg(), 1)), 0x810C);
    EXPECT_EQ(Err(conns[size_t(i)].Ask(Login("anna", "wrong-" + std::to_string(i)), 2)), 133) << i;
  }
  // Even the right password waits for the address's turn.
  Conn good;
  ASSERT_TRUE(good.Connect(port));
  ASSERT_EQ(Code(good.Ask(Reg(), 1)), 0x810C);
  auto early = good.Ask(Login("anna", pw), 2);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = ReadAllText(dir / "log" / "dorvik.log");
  size_t examined = Count(log, "hiba: rossz jelszo"), early_n = Count(log, "hiba: korai");
  // Waits of 1, 2, 4, 8 s after the failures: within `took` seconds at most this many checks.
  size_t bound = took < 1.0 ? 1 : size_t(2 + std::log2(took));
  EXPECT_LE(examined, bound) << "in " << took << " s\n" << log;
  // The refusals before any hash are logged as counts: the first in full, then one count line
  // per 10 s, never a line each.
  EXPECT_LE(early_n, 2u) << log;
  if (took < 1.0) {
    EXPECT_EQ(Err(early), 133);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(took < 1.0 ? 1100 : 16000));
  EXPECT_EQ(Code(good.Ask(Login("anna", pw), 3)), 0x8202)
      << ReadAllText(dir / "log" / "dorvik.log");
  for (Conn& c : conns) close(c.fd);
  close(first.fd);
  close(good.fd);
}

// A question runs as internal steps queued behind the server's own work. Clients that keep a
// request in flight all the time (new sets, each killed again) must not starve those steps: the
// question is answered while they go on.
TEST_F(StallRun, QuestionIsAnsweredWhileOtherClientsKeepTheQueueBusy) {
  Conn c;
  ASSERT_TRUE(Start({"-DisableNotice"}, &c)) << Texts();
  ASSERT_EQ(Code(c.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(c.Ask(Login("anna", pw), 2)), 0x8202);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<Conn> busy(3);
  for (Conn& b : busy) {
    ASSERT_TRUE(b.Connect(port));
    ASSERT_EQ(Code(b.Ask(Reg(), 1)), 0x810C);
    ASSERT_EQ(Code(b.Ask(Login("anna", pw), 2)), 0x8202);
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < busy.size(); ++i)
    threads.emplace_back([&, i] {
      Conn& b = busy[i];
      for (uint16_t pid = 10; !stop; pid = uint16_t(pid + 2 > 60000 ? 10 : pid + 2)) {
        std::vector<uint8_t> a = b.Ask(NewSet(2000, uint32_t(i) * 100000), pid);
        if (Code(a) != 0x8002) break;
        std::vector<uint8_t> kill = {2, 0, 1, 0, a[2], a[3]};
        b.Ask(kill, ++pid, false);
        ++answered;
      }
    });
  for (int i = 0; i < 3000 && answered < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The database is empty: the search answers "no hits" (83) once its steps have run.
  std::vector<uint8_t> a = c.Ask(CompileRun("S0 = KERESS CIM=nincsilyen"), 20);
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_FALSE(a.empty()) << "no answer within the receive time-out\n" << Texts();
  EXPECT_EQ(Err(a), 83);
  EXPECT_GT(answered.load(), 6);
}

// A connection that never logs in and keeps asking: each request is refused, and the log gets
// the first refusal's line, not a line per request (the rest are counted into one line per 10 s).
TEST_F(StallRun, RefusedPreLoginRequestsDoNotGrowTheLogPerRequest) {
  Conn c;
  ASSERT_TRUE(Start({"-DisableNotice"}, &c)) << Texts();
  ASSERT_EQ(Code(c.Ask(Reg(), 1)), 0x810C);
  const fs::path log = dir / "log" / "dorvik.log";
  const size_t before = ReadAllText(log).size();
  std::vector<uint8_t> read = {0x02, 0x02, 0, 0, 0x01, 0, 0, 0x30, 1, 0, 4, 0};
  for (int i = 0; i < 400; ++i) ASSERT_EQ(Err(c.Ask(read, uint16_t(10 + 2 * i))), 210) << i;
  std::string text = ReadAllText(log);
  EXPECT_EQ(Count(text, "Nem bejelentkezett"), 1u) << text;
  EXPECT_LT(text.size() - before, 400u) << text;
  // The connection may still log in and is served.
  EXPECT_EQ(Code(c.Ask(Login("anna", pw), 900)), 0x8202);
  EXPECT_EQ(Code(Listing(&c, 902)), 0x8113);
}

}  // namespace

namespace {

// The server process's CPU seconds so far (user and system, from /proc).
double CpuSeconds(pid_t pid) {
  std::string stat = ReadAllText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::vector<uint8_t> Le16(std::vector<uint8_t> b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
  return b;
}

}  // namespace

namespace {

// The index-transaction items (type 10) of the database's journals, as the independent journal
// checker reads them; -1 when the checker failed.
int IndexTransactionItems(const fs::path& db) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(db)) {
    if (e.path().extension() != ".qnf") continue;
    int st = -1;
    std::string out = RunCommand("python3 " + std::string(VK_SOURCE_DIR) +
                                     "/tests/journal/check_qnf.py --items '" + e.path().string() +
                                     "' 2>&1",
                                 &st);
    if (st != 0) return -1;
    std::istringstream in(out);
    std::string kind, type;
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      if (f >> kind >> type && kind == "ITEM" && type == "10") ++n;
    }
  }
  return n;
}

}  // namespace

// Hit-set work that changes many times more index pages than one write-out should take ends its
// slice each time the waiting pages reach the bound, and after each slice they are written out in
// an index transaction of its own, while the work goes on to its end. One request (the union of
// large sets into a new one) must leave several index-transaction items in the journal: a single
// write-out after the request, or at the next write-cache bracket, leaves at most one. Sized from
// a measured count (release build, the journal's items): a set of 10,000 references changes
// about half the bound (a write-out after every second set); the union of eight of them, 80,000
// references, about five times the bound (five write-outs).
TEST_F(StallRun, SetWorkPastThePageBoundIsWrittenOutInSlicesOfItsOwn) {
  const int kSets = EnvInt("VK_STALL_UNION_SETS", 8), kRefs = 10000;
  Conn a;
  ASSERT_TRUE(Start({"-DisableNotice"}, &a)) << Texts();
  ASSERT_EQ(Code(a.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(a.Ask(Login("anna", pw), 2)), 0x8202);
  uint16_t pid = 2;
  std::vector<uint16_t> sets;
  for (int s = 0; s < kSets; ++s) {
    std::vector<uint8_t> set = Final(&a, NewSet(kRefs, uint32_t(s * kRefs)), pid += 2);
    ASSERT_EQ(Code(set), 0x8002) << "set " << s << Texts();
    sets.push_back(uint16_t(set[2] | set[3] << 8));
  }
  const int before = IndexTransactionItems(db);
  ASSERT_GE(before, 0);
  // Code 4 {the first set, or, 0, a new set, the number of the others, the others}.
  std::vector<uint8_t> un = Le16(Le16(Le16(Le16({}, 4), sets[0]), 1), 0);
  un = Le16(Le16(un, 0xFFFF), uint16_t(kSets - 1));
  for (int s = 1; s < kSets; ++s) un = Le16(un, sets[size_t(s)]);
  std::vector<uint8_t> all = Final(&a, un, pid += 2);
  ASSERT_EQ(Code(all), 0x8002) << Texts();
  const int items = IndexTransactionItems(db) - before;
  EXPECT_GE(items, 3) << "index transactions while the union was made";
  // The work went on to its end: the new set holds every reference.
  ASSERT_GE(all.size(), 8u);
  int32_t size;
  memcpy(&size, &all[4], sizeof size);
  EXPECT_EQ(size, kSets * kRefs);
}

// A read-only user's walk must not outlive it: a null reference never enters a set (the set-item
// request refuses it), and the projection of a large set that the client leaves half-way (its set
// kept past the logout) ends with the connection: the server idles again and answers others.
TEST_F(StallRun, WorkOfAGoneClientEndsWithItAndNullReferencesStayOutOfSets) {
  Conn a, b;
  ASSERT_TRUE(Start({"-DisableNotice"}, &a)) << Texts();
  ASSERT_EQ(Code(a.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(a.Ask(Login("anna", pw), 2)), 0x8202);
  std::vector<uint8_t> set = Final(&a, NewSet(8000, 0), 4);
  ASSERT_EQ(Code(set), 0x8002);
  uint16_t th = uint16_t(set[2] | set[3] << 8);
  // Code 3 {th, insert, one reference ff ff ff ff 01 00}: refused, the set unchanged.
  std::vector<uint8_t> item = Le16(Le16(Le16(Le16({}, 3), th), 0), 1);
  for (uint8_t x : {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}) item.push_back(x);
  EXPECT_EQ(Err(a.Ask(item, 6)), 86);
  // Code 12 {th, life 1}: the set survives the logout (no answer).
  std::vector<uint8_t> life = Le16(Le16({}, 12), th);
  life.push_back(1);
  a.Ask(life, 8, false);
  // Code 13: a projection of th through field 70, left by the client at once.
  rpThProj r;
  memset(&r, 0, sizeof r);
  r.Code = srThProj;
  r.ThNum = th;
  memset(&r.Dref, 0xFF, sizeof r.Dref);
  for (int i = 0; i < 40; ++i) r.ResDfiles[i] = -1;
  for (int i = 0; i < 4; ++i) r.ResRtypes[i] = -1;
  r.MaxStep = 4;
  r.ProjNum = 1;
  for (int i = 0; i < 16; ++i) r.Proj[i].Dfile = r.Proj[i].Rtype = -1;
  r.Proj[0].Rtype = 53;
  r.Proj[0].Fld[0] = 70;
  r.FormaList = 0x11FF;
  r.MaxNum = r.KeyNum = 0xFFFF;
  r.Lock = NO_LOCK_REQ;
  std::vector<uint8_t> proj(sizeof r + 1, 0);
  memcpy(proj.data(), &r, sizeof r);
  a.Ask(proj, 10, false);
  close(a.fd);
  a.fd = -1;
  // Another client is answered, and the server idles: well under half its time busy over 3 s
  // (a walk that went on would take the whole of it).
  ASSERT_TRUE(b.Connect(port));
  ASSERT_EQ(Code(b.Ask(Reg(), 1)), 0x810C);
  ASSERT_EQ(Code(b.Ask(Login("anna", pw), 2)), 0x8202);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double c0 = CpuSeconds(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  double used = CpuSeconds(child) - c0;
  EXPECT_LT(used, 1.5) << "CPU seconds in 3 s\n" << Texts();
  EXPECT_EQ(Code(Listing(&b, 20)), 0x8113);
}

// A full node table: connections that only answered the hello give way, oldest first, to new
// ones; the logged-in users never do, and a new user still gets in.
TEST_F(StallRun, FullNodeTableGivesWayOnlyForConnectionsNotLoggedIn) {
  std::vector<Conn> users(10);
  ASSERT_TRUE(Start({"-DisableNotice"}, &users[0])) << Texts();
  for (size_t i = 0; i < users.size(); ++i) {
    if (i) {
      ASSERT_TRUE(users[i].Connect(port, 0x7F000002u)) << i;
    }
    ASSERT_EQ(Code(users[i].Ask(Reg(), 1)), 0x810C);
    ASSERT_EQ(Code(users[i].Ask(Login("anna", pw), 2)), 0x8202) << i;
  }
  // 120 idle connections from 120 addresses fill the table (130 nodes), 30 more come after.
  std::vector<Conn> idle(150);
  for (size_t i = 0; i < idle.size(); ++i)
    ASSERT_TRUE(idle[i].Connect(port, 0x7F010000u + uint32_t(i) + 1)) << "idle " << i << Texts();
  // The 30 oldest idle ones were closed; the newest 120 hold their nodes.
  auto closed = [](Conn& c) {
    timeval tv{5, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t x;
    return recv(c.fd, &x, 1, 0) == 0;
  };
  for (size_t i = 0; i < 30; ++i) EXPECT_TRUE(closed(idle[i])) << "idle " << i;
  for (size_t i = 0; i < users.size(); ++i)
    EXPECT_EQ(Code(Listing(&users[i], uint16_t(30 + 2 * i))), 0x8113) << "user " << i;
  Conn late;
  ASSERT_TRUE(late.Connect(port, 0x7F000003u)) << Texts();
  EXPECT_EQ(Code(late.Ask(Reg(), 1)), 0x810C);
  EXPECT_EQ(Code(late.Ask(Login("anna", pw), 2)), 0x8202);
  for (Conn& c : idle)
    if (c.fd >= 0) close(c.fd);
  for (Conn& c : users) close(c.fd);
  close(late.fd);
}
