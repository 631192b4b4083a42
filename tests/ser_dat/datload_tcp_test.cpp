// The data service in the real dorvik under hostile and heavy load: a bounded mutation run of
// data requests over one connection (VK_FUZZ_LONG=1 for a long run, VK_FUZZ_ROUNDS=N requests,
// VK_FUZZ_SEED to repeat one), and the benchmark's own
// counter load with the server killed in the middle (VK_KILL_LONG=N: at least N seconds of load
// before the kill).
#include "datsrv_tcp.h"

#include <fcntl.h>

#include <random>

namespace {

// The first answer frame to packet id `want` that is not a notice ({0, {}} when none came).
std::pair<uint16_t, Bytes> AnswerTo(Conn& c, uint16_t want) {
  for (;;) {
    auto x = NextWithId(c);
    if (x.first == 0 && x.second.empty()) return x;
    if (x.first == want && W(x.second, 0) != saLockMsg) return x;
  }
}

// A delete with the check word set: a record other records refer to is refused (71).
Bytes DelChecked(const TDref& d) {
  Bytes b = Del(d);
  b[8] = 1;
  return b;
}

// Request bodies of every kind the data service serves, valid for the records given.
std::vector<Bytes> Seeds(const TDref& mine, const TDref& book, const TDref& gone, const TDref& theirs) {
  std::vector<Bytes> s;
  for (uint16_t l : {NO_LOCK, READ_LOCK, WRITE_LOCK, NO_LOCK_REQ, READ_LOCK_PERM}) s.push_back(Read(mine, l));
  s.push_back(Read(book, READ_LOCK));
  s.push_back(Rec(srWriteRec, KK, {{43, "uj"}, {47, "k-1"}}));
  s.push_back(Rec(srWriteRec, KK, {{43, "uj"}}, nullptr, WRITE_LOCK));
  s.push_back(Rec(srChangeRec, KK, {{43, "valtozott"}}, &mine, WRITE_LOCK));
  s.push_back(Rec(srWriteRec, PLD, {{48, Own("L-f")}}, nullptr, 0, 0, {{53, book}}));
  s.push_back(Rec(srWriteRec, DOK, {{48, Own("Konyv")}}));
  s.push_back(Rec(srWriteRec, DOLG, {{16, Own("Nev")}, {26, Own("nev")}}));
  s.push_back(DelChecked(gone));
  s.push_back(Del(gone));
  s.push_back(DelChecked(theirs));
  s.push_back(Rec(srChangeRec, KK, {{43, "elvenni"}}, &theirs, WRITE_LOCK));
  s.push_back(LockList({{mine, WRITE_LOCK}, {book, READ_LOCK}}));
  s.push_back(Tranz("Csomag", {{0x0301, Rec(srWriteRec, KK, {{43, "t1"}}, nullptr, 0, 1u << 16)},
                               {0x0302, Rec(srChangeRec, KK, {{43, "t2"}}, &mine, NO_LOCK_REQ)},
                               {0x0303, LockList({{mine, NO_LOCK}})}}));
  s.push_back(Tranz("Torles", {{0x0304, DelChecked(gone)}}));
  return s;
}

Bytes Mutate(Bytes b, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  switch (rng() % 6) {
    case 0:  // flip a few bytes
      for (int i = 1 + int(rng() % 4); i > 0 && !b.empty(); --i) b[pick(b.size())] ^= uint8_t(1u << (rng() % 8));
      break;
    case 1:  // cut
      b.resize(pick(b.size() + 1));
      break;
    case 2:  // grow with noise
      for (int i = 1 + int(rng() % 64); i > 0; --i) b.push_back(uint8_t(rng()));
      break;
    case 3: {  // a word set to a border value
      static const uint16_t vals[] = {0, 1, 2, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 255, 256};
      if (b.size() >= 2) {
        size_t at = pick(b.size() - 1);
        uint16_t v = vals[rng() % 9];
        b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
      }
      break;
    }
    case 4:  // noise of any length
      b.assign(2 + pick(300), 0);
      for (auto& x : b) x = uint8_t(rng());
      break;
    default:  // a byte set anywhere
      if (!b.empty()) b[pick(b.size())] = uint8_t(rng());
      break;
  }
  if (b.size() < 2) b.resize(2, 0);
  b[1] = 0x02;  // a data request; those that never answer are left out
  if (b[0] == 0x05 || b[0] == 0x06 || b[0] == 0x08) b[0] = 0x02;
  return b;
}

}  // namespace

// Mutated and random data requests over one connection: each gets exactly one answer, an error
// or a valid answer of the data service; a record another client edits comes through unchanged;
// the server stays up and serves a plain read after the run, and the clean-stop checks hold
// (journal replay, index files, checkers).
TEST_F(DataServiceTcp, MutatedRequestsOverTcp) {
  int rounds = getenv("VK_FUZZ_LONG") ? 30000 : 1500;
  if (const char* e = getenv("VK_FUZZ_ROUNDS")) rounds = atoi(e);
  Conn a, b;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &a)) << Texts();
  ASSERT_TRUE(Login(&a, "bela", pw));
  ASSERT_TRUE(Open(&b, "anna"));
  // A record another client holds under edit: nothing the run sends may change it.
  Bytes kept = Rec(srWriteRec, KK, {{43, "masike"}}, nullptr, WRITE_LOCK);
  TDref theirs = RefAt(Ask(b, kept), 6);
  TDref mine = RefAt(Ask(a, Rec(srWriteRec, KK, {{43, "sajat"}}, nullptr, WRITE_LOCK)), 6);
  TDref book = RefAt(Ask(a, Rec(srWriteRec, DOK, {{48, Own("Alap")}})), 6);
  TDref gone = RefAt(Ask(a, Rec(srWriteRec, KK, {{43, "torlendo"}})), 6);
  std::vector<Bytes> seeds = Seeds(mine, book, gone, theirs);
  unsigned seed = unsigned(time(nullptr));
  if (const char* e = getenv("VK_FUZZ_SEED")) seed = unsigned(atoi(e));
  std::mt19937 rng(seed);
  SCOPED_TRACE("VK_FUZZ_SEED=" + std::to_string(seed));
  std::map<uint16_t, int> codes;
  uint16_t id = 0xA000;
  for (int i = 0; i < rounds; ++i) {
    Bytes b = Mutate(seeds[rng() % seeds.size()], rng);
    if (++id == 0) id = 0xA000;
    Post(a, b, id);
    auto x = AnswerTo(a, id);
    ASSERT_EQ(x.first, id) << "no answer to request " << i << " (code " << std::hex << W(b, 0) << ")\n"
                           << Texts();
    uint16_t c = W(x.second, 0);
    EXPECT_TRUE(c == 0x8FF0 || (c & 0xFF00) == 0x8200) << std::hex << c;
    ++codes[c == 0x8FF0 ? uint16_t(Err(x.second)) : c];
  }
  Bytes r = Ask(a, Read(theirs));
  EXPECT_EQ(W(r, 0), saRecord) << Err(r);
  EXPECT_EQ(ReadBody(r), BodyOf(kept));
  EXPECT_GT(codes.size(), 3u) << "the run reached too few answers";
  ExpectCleanStopState();
}

// The benchmark's counter load (three clients, half with record versions) against the running
// server, killed with SIGKILL once every client has had its increments acknowledged: each stored
// counter holds the client's last acknowledged value or one more (the change in flight), the
// shared counter at least the highest acknowledged value and at most one more per client, the
// next open refuses the database with the open mark, and the checkers accept the files.
TEST_F(DataServiceTcp, KilledUnderTheBenchmarksLoad) {
  const int clients = 3;
  const int need = 20;
  int seconds = 0;
  if (const char* e = getenv("VK_KILL_LONG")) seconds = std::max(0, atoi(e));
  std::ofstream(dir / "bpw") << "Bench-Pw-1\n";
  for (int k = 0; k < clients; ++k)
    ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " bench" + std::to_string(k) + " --password-file " +
                 (dir / "bpw").string() + " >/dev/null"),
              0);
  Conn first;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &first)) << Texts();  // delayed flushing
  close(first.fd);
  fs::path ledger = dir / "ledger.txt", out = dir / "bench.txt";
  pid_t bench = fork();
  ASSERT_GE(bench, 0);
  if (bench == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    std::string script = std::string(VK_SOURCE_DIR) + "/tools/bench/bench_dataservice.py", p = std::to_string(port),
                n = std::to_string(clients);
    execlp("python3", "python3", script.c_str(), "--attach", p.c_str(), "--ledger", ledger.c_str(), "--clients",
           n.c_str(), "--seconds", std::to_string(120 + seconds).c_str(), (char*)nullptr);
    _exit(127);
  }
  // The acknowledged values per client so far: own (last) and shared (highest).
  std::map<int, int> own, shared;
  std::map<int, std::string> ownRef;
  std::string sharedRef;
  auto readLedger = [&] {
    own.clear(), shared.clear();
    std::istringstream in(ReadAllText(ledger));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string what, kind;
      f >> what;
      if (what == "ref") {
        f >> kind;
        if (kind == "shared") {
          f >> sharedRef;
        } else {
          int k;
          f >> k >> ownRef[k];
        }
        continue;
      }
      int k, v;
      if (!(f >> k >> kind >> v)) continue;  // a line still being written
      if (kind == "own") own[k] = std::max(own[k], v);
      if (kind == "shared") shared[k] = std::max(shared[k], v);
    }
  };
  bool ready = false;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 1200 + 20 * seconds && !ready; ++i) {  // at most a minute more than asked, polled
    readLedger();
    ready = int(own.size()) == clients &&
            std::chrono::steady_clock::now() - began >= std::chrono::seconds(seconds);
    for (auto& x : own) ready = ready && x.second >= need;
    if (waitpid(bench, nullptr, WNOHANG) == bench) {
      bench = -1;
      break;
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(child, SIGKILL);
  waitpid(child, &st, 0);
  gone = true;
  child = -1;
  int bst = -1;
  for (int i = 0; i < 1200 && bench > 0; ++i) {
    if (waitpid(bench, &bst, WNOHANG) == bench) bench = -1;
    if (bench > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (bench > 0) {
    kill(bench, SIGKILL);
    waitpid(bench, nullptr, 0);
  }
  ASSERT_TRUE(ready) << "the load never reached " << need << " increments per client\n"
                     << ReadAllText(out) << Texts();
  EXPECT_TRUE(WIFEXITED(bst) && WEXITSTATUS(bst) == 0) << ReadAllText(out);
  readLedger();

  std::string o = dir / "open.txt";
  Sh(bin + "/sampledb open " + db.string() + " >" + o + " 2>&1");
  EXPECT_NE(ReadAllText(o).find("err=110"), std::string::npos) << ReadAllText(o);
  EXPECT_EQ(Checkers(true), "");

  RecMap stored = StoredRecords(db, dir, true);
  auto valueOf = [&](const std::string& hex) {
    TDref d = {};
    for (size_t k = 0; k < 6 && 2 * k + 1 < hex.size(); ++k)
      reinterpret_cast<uint8_t*>(&d)[k] = uint8_t(std::stoi(hex.substr(2 * k, 2), nullptr, 16));
    auto it = stored.find(RefKey(d));
    if (it == stored.end() || it->second.size() < 6) return -1;
    return atoi(it->second.c_str() + 4);  // Tmp, FldNum 1, FixNum 0, field 43, the digits
  };
  for (int k = 0; k < clients; ++k) {
    int v = valueOf(ownRef[k]);
    EXPECT_GE(v, own[k]) << "client " << k << ": an acknowledged increment was lost";
    EXPECT_LE(v, own[k] + 1) << "client " << k;
  }
  int top = 0;
  for (auto& x : shared) top = std::max(top, x.second);
  int v = valueOf(sharedRef);
  EXPECT_GE(v, top) << "an acknowledged increment of the shared counter was lost";
  EXPECT_LE(v, top + clients);
}
