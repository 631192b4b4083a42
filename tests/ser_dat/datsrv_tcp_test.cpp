// The data service in the real dorvik over loopback, on a sample database with the sample
// catalogue and two accounts: records written, read, changed and deleted by clients of the frame
// protocol; refusals leaving the data-set and index files byte for byte as they were; the notices
// to readers; credential records; the forcing of files seen by strace; a server killed during
// writes. VK_KILL_LONG=N runs the killed run's load for N seconds.
#include "datsrv_tcp.h"

// Write, read, change under the write lock and delete over TCP: the bytes read back are the bytes
// written; the reader gets the 12-byte change and delete notices; refusals (76 without the write
// lock, 81 for a stale version, a write naming an existing record) leave every data-set and
// index file byte-identical; a lock list whose second entry fails leaves the first undone.
TEST_F(DataServiceTcp, RecordsWrittenReadChangedAndDeleted) {
  Conn a, b;
  ASSERT_TRUE(Start({"-teszt", "-logon", "-flush"}, &a)) << Texts();
  ASSERT_TRUE(Login(&a, "bela", pw)) << Texts();
  ASSERT_TRUE(Open(&b, "anna"));

  Bytes w = Rec(srWriteRec, KK, {{43, Own("elso szoveg")}, {47, "kerdes-1"}}, nullptr, WRITE_LOCK);
  Bytes r = Ask(a, w);
  ASSERT_EQ(W(r, 0), saNewRec) << Err(r);
  TDref d = RefAt(r, 6);
  EXPECT_EQ(d.RecId.Dfile, KK);

  r = Ask(b, Read(d, READ_LOCK));
  ASSERT_EQ(W(r, 0), saRecord) << Err(r);
  EXPECT_EQ(W(r, 12), 0);
  EXPECT_EQ(ReadBody(r), BodyOf(w));

  // Refusals: the files stay as they were.
  auto before = Files();
  EXPECT_EQ(Err(Ask(b, Rec(srChangeRec, KK, {{43, "mas"}}, &d))), WRITE_LOCK_NEED);
  EXPECT_EQ(Err(Ask(a, Rec(srChangeRec, KK, {{43, "mas"}}, &d, WRITE_LOCK, 7))), REC_BAD_VERSION);
  EXPECT_EQ(Err(Ask(a, Rec(srWriteRec, KK, {{43, "mas"}}, &d))), errInvSerReq);
  EXPECT_EQ(Err(Ask(b, Del(d))), REC_WRITE_LOCKED);
  EXPECT_TRUE(Files() == before) << "a refusal changed the files";

  // The change: the reader is told (12 bytes, code 79), the writer answered.
  Bytes c = Rec(srChangeRec, KK, {{43, Own("masodik")}, {47, "kerdes-1"}}, &d, WRITE_LOCK);
  r = Ask(a, c);
  EXPECT_EQ(W(r, 0), saOk) << Err(r);
  Bytes n = Next(b);
  ASSERT_GE(n.size(), 12u);  // 12 bytes; the transport pads a body to 16
  EXPECT_EQ(n.size() > 12 ? Bytes(n.begin() + 12, n.end()) : Bytes(), Bytes(n.size() - 12, 0));
  EXPECT_EQ(W(n, 0), saLockMsg);
  EXPECT_EQ(W(n, 4), RECORD_CHANGED);
  EXPECT_EQ(memcmp(&n[6], &d, 6), 0);
  r = Ask(b, Read(d));
  EXPECT_EQ(ReadBody(r), BodyOf(c));

  // A lock list whose second entry fails (a's write lock) leaves the first undone.
  Bytes w2 = Rec(srWriteRec, KK, {{43, Own("masik")}});
  TDref d2 = RefAt(Ask(a, w2), 6);
  r = Ask(b, LockList({{d2, WRITE_LOCK}, {d, WRITE_LOCK}}));
  EXPECT_EQ(Err(r), REC_WRITE_LOCKED);
  r = Ask(a, Read(d2, WRITE_LOCK));
  EXPECT_EQ(W(r, 12), 0) << "the first entry's lock was left";

  // The delete: the reader holding its lock is told with 80; the record is gone.
  ASSERT_EQ(W(Ask(b, Read(d, READ_LOCK)), 0), saRecord);
  r = Ask(a, Del(d));
  EXPECT_EQ(W(r, 0), saOk) << Err(r);
  n = Next(b);
  ASSERT_GE(n.size(), 12u);
  EXPECT_EQ(W(n, 4), RECORD_DELETED);
  EXPECT_EQ(Err(Ask(b, Read(d))), INV_REC_NUM);

  // Malformed bodies: one error answer each, the server still serving.
  const Bytes bad[] = {{0x02, 0x02, 0, 0}, {0x04, 0x02, 1}, {0x0A, 0x02, 200, 0, 1}, {0x01, 0x02, 0, 0, 0xF0}};
  for (const Bytes& x : bad) {
    Bytes e = Ask(a, x);
    EXPECT_EQ(W(e, 0), 0x8FF0) << int(x[0]);
  }
  ExpectCleanStopState();
}

// Transaction packets over TCP: a packet whose third item fails answers the item's error to its
// packet id and the packet's error, stores nothing (files byte-identical), keeps the sender's
// locks and tells no reader; 255 writes in one packet are each answered, then the packet.
TEST_F(DataServiceTcp, TransactionPackets) {
  Conn a, b;
  ASSERT_TRUE(Start({"-teszt", "-logon", "-flush"}, &a)) << Texts();
  ASSERT_TRUE(Login(&a, "bela", pw));
  ASSERT_TRUE(Open(&b, "anna"));
  TDref mine = RefAt(Ask(a, Rec(srWriteRec, KK, {{43, "sajat"}}, nullptr, WRITE_LOCK)), 6);
  TDref theirs = RefAt(Ask(b, Rec(srWriteRec, KK, {{43, "masik"}}, nullptr, WRITE_LOCK)), 6);
  ASSERT_EQ(W(Ask(b, Read(mine, READ_LOCK)), 0), saRecord);
  auto before = Files();
  Post(a, Tranz("Hibas", {{0x0201, Rec(srWriteRec, KK, {{43, "uj"}}, nullptr, 0, 3u << 16)},
                          {0x0202, Rec(srChangeRec, KK, {{43, "valtozott"}}, &mine, NO_LOCK)},
                          {0x0203, Del(theirs)}}),
       0x0200);
  auto x = NextWithId(a);
  EXPECT_EQ(x.first, 0x0203);
  EXPECT_EQ(Err(x.second), REC_WRITE_LOCKED);
  x = NextWithId(a);
  EXPECT_EQ(x.first, 0x0200);
  EXPECT_EQ(Err(x.second), REC_WRITE_LOCKED);
  EXPECT_TRUE(Files() == before) << "a failed transaction changed the files";
  // The reader was told nothing: its next answer is its own request's.
  Bytes r = Ask(b, Read(mine));
  EXPECT_EQ(W(r, 0), saRecord);
  EXPECT_EQ(ReadBody(r), BodyOf(Rec(srWriteRec, KK, {{43, "sajat"}})));
  EXPECT_EQ(W(Ask(b, Read(mine, WRITE_LOCK)), 12), REC_WRITE_LOCKED) << "the sender's write lock was kept";

  std::vector<std::pair<uint16_t, Bytes>> items;
  for (unsigned i = 0; i < 255; ++i)
    items.push_back({uint16_t(0x1000 + i),
                     Rec(srWriteRec, KK, {{43, "t" + std::to_string(i)}}, nullptr, 0, (i + 1) << 16)});
  Post(a, Tranz("Sok", items), 0x0FFF);
  for (unsigned i = 0; i < 255; ++i) {
    x = NextWithId(a);
    ASSERT_EQ(x.first, 0x1000 + i);
    ASSERT_EQ(W(x.second, 0), saNewRec) << Err(x.second);
    Bytes back = Ask(b, Read(RefAt(x.second, 6)));
    EXPECT_EQ(ReadBody(back), BodyOf(Rec(srWriteRec, KK, {{43, "t" + std::to_string(i)}})));
  }
  x = NextWithId(a);
  EXPECT_EQ(x.first, 0x0FFF);
  EXPECT_EQ(W(x.second, 0), saOk);
  ExpectCleanStopState();
}

// Credential records: no hash in any answer; only the administrator writes one; a change without
// the password keeps it; a user the administrator wrote logs in.
TEST_F(DataServiceTcp, CredentialRecords) {
  Conn adm, u;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &adm)) << Texts();
  ASSERT_TRUE(Login(&adm, "admin", admin_pw)) << Texts();
  ASSERT_TRUE(Open(&u));
  std::string hash;
  ASSERT_EQ(MakePasswordHash("Petra-Jelszo-1", &hash), 0);
  std::vector<std::pair<unsigned, std::string>> f = {{16, Own("Petra")}, {26, Own("petra")}, {27, hash}};
  EXPECT_EQ(Err(Ask(u, Rec(srWriteRec, DOLG, f))), BAD_ACCESS_CODE);
  Bytes r = Ask(adm, Rec(srWriteRec, DOLG, f, nullptr, WRITE_LOCK));
  ASSERT_EQ(W(r, 0), saNewRec) << Err(r);
  TDref p = RefAt(r, 6);
  for (Conn* c : {&u, &adm}) {
    Bytes a = Ask(*c, Read(p));
    ASSERT_EQ(W(a, 0), saRecord);
    std::string s(a.begin(), a.end());
    EXPECT_EQ(s.find(hash.substr(0, 20)), std::string::npos) << "the hash left the server";
  }
  r = Ask(adm, Rec(srChangeRec, DOLG, {{16, Own("Petra B")}, {26, Own("petra")}}, &p, NO_LOCK));
  EXPECT_EQ(W(r, 0), saOk) << Err(r);
  EXPECT_EQ(Err(Ask(u, Del(p))), BAD_ACCESS_CODE);
  Conn n;
  ASSERT_TRUE(n.Connect(port));
  EXPECT_TRUE(Login(&n, "petra", "Petra-Jelszo-1")) << "the kept password logs in";
  ExpectCleanStopState({hash.substr(0, 20), "Petra-Jelszo-1"});
}

// Forcing seen from outside, by the times strace gives the forces: with "flush" each change
// forces the journal and then the data set before its answer; by default ten quick changes force
// no data set, and the forces come later (after about 180 ticks), the journal's first.
TEST_F(DataServiceTcp, ForcingSeenByStrace) {
  if (Sh("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not present";
  if (Sh("strace -f -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  fs::path tr = dir / "strace.txt";
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush" : "delayed");
    fs::remove(tr);
    wrap = {"strace", "-f", "-ttt", "-y", "-o", tr.string(), "-e", "trace=fsync,fdatasync"};
    env = {{"ASAN_OPTIONS", "detect_leaks=0"}};  // the leak check cannot run under a tracer
    Conn a;
    std::vector<std::string> opts = {"-teszt", "-logon"};
    if (flush) opts.push_back("-flush");
    ASSERT_TRUE(Start(opts, &a)) << Texts();
    ASSERT_TRUE(Login(&a, "bela", pw));
    Bytes r = Ask(a, Rec(srWriteRec, KK, {{43, "0"}}, nullptr, WRITE_LOCK));
    ASSERT_EQ(W(r, 0), saNewRec) << Err(r);
    TDref d = RefAt(r, 6);
    std::vector<std::pair<double, double>> span;  // each change: sent, answered
    for (int i = 1; i <= 10; ++i) {
      double t0 = now();
      r = Ask(a, Rec(srChangeRec, KK, {{43, std::to_string(i)}}, &d, WRITE_LOCK));
      ASSERT_EQ(W(r, 0), saOk) << Err(r);
      span.push_back({t0, now()});
    }
    if (!flush) std::this_thread::sleep_for(std::chrono::seconds(15));  // past 180 ticks
    double stopping = now();
    close(a.fd);
    // The server is strace's child: stopped itself, then strace ends with it.
    {
      std::istringstream kids(ReadAllText("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) +
                                          "/children"));
      for (int k; kids >> k;) kill(k, SIGTERM);
    }
    EXPECT_GE(ExitCode(60), 0) << "the server did not end";
    // The forces: time and file.
    std::vector<std::pair<double, std::string>> forces;
    std::istringstream in(ReadAllText(tr));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string pidtxt, call;
      double t = 0;
      if (!(f >> pidtxt >> t >> call)) continue;
      if (call.find(".qnf>") != std::string::npos) forces.push_back({t, "journal"});
      if (call.find(".dbf>") != std::string::npos) forces.push_back({t, "data"});
    }
    auto first = [&](const std::string& what, double from, double to) {
      for (auto& x : forces)
        if (x.second == what && x.first >= from && x.first <= to) return x.first;
      return -1.0;
    };
    if (flush) {
      for (size_t i = 0; i < span.size(); ++i) {
        double j = first("journal", span[i].first, span[i].second),
               dset = first("data", span[i].first, span[i].second);
        EXPECT_GE(j, 0) << "change " << i << ": no journal force before the answer";
        EXPECT_GE(dset, 0) << "change " << i << ": no data force before the answer";
        EXPECT_LE(j, dset) << "change " << i << ": the data forced before the journal";
      }
    } else {
      EXPECT_LT(first("data", span.front().first, span.back().second), 0)
          << "a data set was forced while the changes ran";
      double dset = first("data", span.back().second, stopping), j = first("journal", span.front().first, stopping);
      EXPECT_GE(dset, 0) << "no delayed force of the data set";
      EXPECT_GE(j, 0) << "no journal force";
      EXPECT_LE(j, dset) << "the data forced before the journal";
    }
  }
  wrap.clear();
  ExpectCleanStopState();
}

// A server killed (SIGKILL) during writes of several clients: every acknowledged increment is in
// the data sets (at most the one in flight more), the next open refuses the database with the
// open mark, and the data-set and index checkers accept the files.
TEST_F(DataServiceTcp, KilledDuringWrites) {
  const int clients = 3;
  int ms = 1500;
  if (const char* e = getenv("VK_KILL_LONG")) ms = std::max(1500, atoi(e) * 1000);
  Conn first;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &first)) << Texts();  // delayed flushing
  ASSERT_TRUE(Login(&first, "bela", pw));
  std::vector<TDref> refs;
  for (int i = 0; i < clients; ++i) {
    Bytes r = Ask(first, Rec(srWriteRec, KK, {{43, "c" + std::to_string(i) + "=000000"}}));
    ASSERT_EQ(W(r, 0), saNewRec) << Err(r);
    refs.push_back(RefAt(r, 6));
  }
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> acked(clients);
  for (auto& a : acked) a = 0;
  std::vector<std::thread> th;
  for (int i = 0; i < clients; ++i) {
    th.emplace_back([&, i] {
      Conn c;
      if (!c.Connect(port)) return;
      uint16_t p = uint16_t(1000 * (i + 1));
      if (W(c.Ask(Reg(), ++p), 0) != 0x810C || W(c.Ask(::Login("bela", pw), ++p), 0) != 0x8202) return;
      while (!stop) {
        if (W(c.Ask(Read(refs[i], WRITE_LOCK), ++p), 0) != saRecord) break;
        char v[32];
        snprintf(v, sizeof v, "c%d=%06d", i, acked[i].load() + 1);
        if (W(c.Ask(Rec(srChangeRec, KK, {{43, v}}, &refs[i], NO_LOCK), ++p), 0) != saOk) break;
        ++acked[i];
      }
      close(c.fd);
    });
  }
  // The kill comes after the load ran for a while and every client had an increment acknowledged
  // (on a loaded machine a client may take long to get going: bounded wait, no timing assertion).
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  for (int w = 0; w < 1200; w++) {
    bool all = true;
    for (auto& a : acked) all = all && a.load() > 0;
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(child, SIGKILL);
  waitpid(child, &st, 0);
  gone = true;
  child = -1;
  stop = true;
  for (auto& t : th) t.join();

  std::string o = dir / "open.txt";
  Sh(bin + "/sampledb open " + db.string() + " >" + o + " 2>&1");
  EXPECT_NE(ReadAllText(o).find("err=110"), std::string::npos) << ReadAllText(o);
  EXPECT_EQ(Checkers(true), "");

  // The stored counters, from the checker's dump of the data sets.
  std::string text;
  for (auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() != ".dbf") continue;
    fs::path out = dir / "dump.txt";
    Sh(std::string("python3 ") + VK_SOURCE_DIR + "/tests/fab_var/check_dbf.py --open --dump '" +
       e.path().string() + "' >" + out.string() + " 2>/dev/null");
    std::istringstream in(ReadAllText(out));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string recno, df, uniq, hex;
      if (!(f >> recno >> df >> uniq >> hex) || hex == "-") continue;
      for (size_t k = 0; k + 1 < hex.size(); k += 2) text += char(std::stoi(hex.substr(k, 2), nullptr, 16));
      text += '\n';
    }
  }
  for (int i = 0; i < clients; ++i) {
    std::string key = "c" + std::to_string(i) + "=";
    int best = -1;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      std::string num = text.substr(at + key.size(), 6);
      if (num.size() == 6 && num.find_first_not_of("0123456789") == std::string::npos)
        best = std::max(best, std::stoi(num));
    }
    EXPECT_GE(best, acked[i].load()) << "client " << i << ": an acknowledged increment was lost";
    EXPECT_LE(best, acked[i].load() + 1) << "client " << i;
    EXPECT_GT(acked[i], 0) << "client " << i << " made no increment";
  }
}

// The logged-in users index after a clean stop, whatever four logged-in clients that write were
// doing when it came: open, closed before it, reset with a request in flight, beside logins that
// failed half-way, or in the middle of a transaction. Index 19 holds no entry, and the index
// files hold exactly the keys of the stored records.
TEST_F(DataServiceTcp, StopLeavesNoLoginEntryWhateverTheSessionsDid) {
  auto reset = [](Conn& c) {
    linger l = {1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c.fd);
    c.fd = -1;
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<Conn>&)> before_stop;
  } cases[] = {
      {"sessions open at the stop", [](std::vector<Conn>&) {}},
      {"sockets closed before the stop",
       [](std::vector<Conn>& cs) {
         for (Conn& c : cs) close(c.fd), c.fd = -1;
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
       }},
      {"reset with a request in flight",
       [&](std::vector<Conn>& cs) {
         uint16_t p = 0x700;
         for (Conn& c : cs) Post(c, Rec(srWriteRec, KK, {{43, "inflight"}}), ++p);
         for (Conn& c : cs) reset(c);
       }},
      {"beside logins that failed half-way",
       [&](std::vector<Conn>&) {
         Conn wrong, half, gone;
         if (wrong.Connect(port)) {
           Ask(wrong, Reg());
           Ask(wrong, ::Login("bela", "not-the-password"));
         }
         if (half.Connect(port)) Ask(half, Reg());
         if (gone.Connect(port)) {
           Post(gone, Reg(), 0x7F0);
           Post(gone, ::Login("bela", pw), 0x7F1);
           reset(gone);
         }
       }},
      {"in the middle of a transaction",
       [&](std::vector<Conn>& cs) {
         std::vector<std::pair<uint16_t, Bytes>> items;
         for (unsigned i = 0; i < 100; ++i)
           items.push_back({uint16_t(0x2000 + i),
                            Rec(srWriteRec, KK, {{43, "tr" + std::to_string(i)}}, nullptr, 0, (i + 1) << 16)});
         Post(cs[0], Tranz("Megallas", items), 0x1FFF);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conn first;
    ASSERT_TRUE(Start({"-teszt", "-logon"}, &first)) << Texts();
    std::vector<Conn> cs(4);
    for (Conn& x : cs) {
      ASSERT_TRUE(Open(&x)) << Texts();
      ASSERT_EQ(W(Ask(x, Rec(srWriteRec, KK, {{43, "munka"}})), 0), saNewRec);
    }
    c.before_stop(cs);
    ExpectCleanStopState();
    EXPECT_EQ(LoginKeys(), 0) << "entries left in the logged-in users index";
    for (Conn& x : cs)
      if (x.fd >= 0) close(x.fd);
    close(first.fd);
  }
}

// A server killed right after a login's answer, with the login's key anywhere on its way (its
// transaction not begun, its image being forced, its pages being written; the answer does not
// wait for it): the repair the next start asks for finds every file whole and the server comes up
// again. A login's key is in the files once the login's next request is answered: killed then,
// the repair finds it as the one entry beyond the stored records' keys. After a clean stop the
// logged-in users index is empty and every other index holds exactly the records' keys.
TEST_F(DataServiceTcp, KilledRightAfterALoginsAnswer) {
  auto kill_and_repair = [&] {
    kill(child, SIGKILL);
    waitpid(child, &st, 0);
    gone = true;
    child = -1;
    std::string o = dir / "repair.txt";
    EXPECT_EQ(Sh(bin + "/sampledb repair " + db.string() + " >" + o + " 2>&1"), 0) << ReadAllText(o);
    EXPECT_EQ(Checkers(false), "");
    return ReadAllText(o);
  };
  for (int pause_us : {0, 300, 1000, 3000}) {
    SCOPED_TRACE("killed " + std::to_string(pause_us) + " us after the answer");
    Conn first, c;
    ASSERT_TRUE(Start({"-teszt", "-logon"}, &first)) << Texts();
    ASSERT_TRUE(Open(&c)) << Texts();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    std::string said = kill_and_repair();
    EXPECT_NE(said.find("the database is whole"), std::string::npos) << said;

    Conn again, d;
    ASSERT_TRUE(Start({"-teszt", "-logon"}, &again)) << Texts();
    ASSERT_TRUE(Open(&d)) << Texts();
    EXPECT_EQ(Code(Listing(&d, ++pid)), 0x8113);
    said = kill_and_repair();
    EXPECT_NE(said.find("0 entries missing, 1 extra"), std::string::npos) << said;

    Conn last;
    ASSERT_TRUE(Start({"-teszt", "-logon"}, &last)) << Texts();
    ExpectCleanStopState();
    EXPECT_EQ(LoginKeys(), 0);
    for (Conn* x : {&first, &c, &again, &d, &last}) close(x->fd);
  }
}
