// ndxtool run killed with SIGKILL at random moments: when the last mark is "done K" or
// "begin K+1" (or none), the files equal a clean run of the first K transactions byte for byte.
// A kill inside a write-out (the last mark "commit K") leaves an intent file: the next open of the
// set finishes the write-out, the checkers accept the files, and they equal a clean run of the
// first K - 1 or the first K transactions. NDX_KILL_RUNS for more.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <random>

#include "file_fault.h"
#include "ndxtest.h"

namespace {
using namespace ndxt;

class RunKillTest : public NdxFixture {};

std::string Script(int transactions) {
  std::string s = "makeindex\t3\t0x4100\t-1\t2\nmakeindex\t4\t0x0504\t-1\t0\nflush\n";
  int rec = 1;
  for (int t = 0; t < transactions; ++t) {
    s += "begin\n";
    for (int i = 0; i < 120; ++i, ++rec) {
      s += "add\t3\tk" + std::to_string(rec % 97) + std::string(size_t(rec % 50), 'q') + "\t48:" +
           std::to_string(rec) + ":1\n";
      s += "add\t4\t" + std::to_string(rec * 7919 % 100000) + "\t48:" + std::to_string(rec) + ":1\n";
    }
    if (t % 3 == 2) s += "del\t3\tk5" + std::string(5, 'q') + "\t48:" + std::to_string(rec - 92) + ":1\n";
    s += "commit\n";
  }
  return s;
}

// A clean run of the first k transactions of a script: its files (.ndx, .pos).
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> CleanRun(const std::string& dir, const std::string& full,
                                                               int k) {
  mkdir(dir.c_str(), 0755);
  int rc;
  Sh(Tool() + " create '" + dir + "/s.ndx'", &rc);
  EXPECT_EQ(0, rc);
  size_t end = full.find("begin\n");
  for (int i = 0; i < k; ++i) end = full.find("commit\n", end) + 7;
  Sh(Tool() + " run '" + dir + "/s.ndx' - >/dev/null", &rc, full.substr(0, end));
  EXPECT_EQ(0, rc);
  return {ReadAll(dir + "/s.ndx"), ReadAll(dir + "/s.pos")};
}

// The changes of transaction k (1-based) of a script, made through the engine on an open set.
int ApplyTransaction(const std::string& full, int k) {
  size_t at = 0;
  for (int i = 0; i < k; ++i) at = full.find("begin\n", at) + 6;
  size_t end = full.find("commit\n", at);
  std::istringstream in(full.substr(at, end - at));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    if (f.size() != 4) return -1;
    INDEXFILE idx;
    int id = atoi(f[1].c_str());
    if (int e = prepare_ndx_ptr(id, &idx)) return e;
    char key[NDX_MAX_KEYPART + 16] = {};
    if (idx.ch.ktype == CSTR_FLD) {
      memcpy(key, f[2].data(), f[2].size());
    } else {
      int32_t v = int32_t(atol(f[2].c_str()));
      memcpy(key, &v, 4);
    }
    unsigned df, rec, uniq;
    if (sscanf(f[3].c_str(), "%u:%u:%u", &df, &rec, &uniq) != 3) return -1;
    uint8_t d[NDX_MAX_DATA] = {uint8_t(rec), uint8_t(rec >> 8), uint8_t(rec >> 16), uint8_t(df),
                               uint8_t(uniq), uint8_t(uniq >> 8)};
    int e = f[0] == "add" ? addkey(&idx, d, key) : deletekey(&idx, d, key);
    if (e && !(f[0] == "del" && e == KEY_NOTEX_ERR)) return e;  // the script's delete may miss
  }
  return 0;
}

// The write-out of a transaction stopped at its k-th write, for every k, the process ending there
// as a kill would leave it: before the write (the write failed), or inside it (half its bytes
// written: a kill landing inside a large write, which can leave a file's length at no item's
// end). The next open of the set finishes the write-out from the intent file (or, when the intent
// file itself was cut, drops it); the checkers accept the files and they equal a clean run before
// or after the transaction.
TEST_F(RunKillTest, WriteOutStoppedAtEveryWriteIsFinishedByTheNextOpen) {
  std::string full = Script(3);
  const int kTr = 3;  // the transaction whose write-out is stopped (it deletes a key too)
  auto before = CleanRun(P("before"), full, kTr - 1);
  auto after = CleanRun(P("after"), full, kTr);
  for (TFileFault::TSpan how : {TFileFault::kOnce, TFileFault::kCutThenExit}) {
    const char* name = how == TFileFault::kOnce ? "w" : "c";
    SCOPED_TRACE(how == TFileFault::kOnce ? "stopped before the write" : "cut inside the write");
    int finished = 0, replayed = 0;
    for (int k = 1; k < 400; ++k) {
      std::string dir = P(name + std::to_string(k));
      mkdir(dir.c_str(), 0755);
      WriteAll(dir + "/s.ndx", before.first);
      WriteAll(dir + "/s.pos", before.second);
      pid_t pid = fork();
      if (pid == 0) {
        int set = initindexfile((dir + "/s.ndx").c_str(), NDX_KIND_TEXT, 1, 1);
        if (set < 0 || openindex(set, 3) < 0 || openindex(set, 4) < 0) _exit(10);
        ndx_install_tr_hooks();
        if (fc_begin() != 0) _exit(11);
        if (int e = ApplyTransaction(full, kTr)) {
          fprintf(stderr, "transaction: error %d\n", e);
          _exit(12);
        }
        TFileFault fault(TFileOp::Write, k, EIO, how);
        int e = fc_end();
        _exit(fault.Fired() ? 3 : e == 0 ? 0 : 13);
      }
      int st;
      waitpid(pid, &st, 0);
      ASSERT_TRUE(WIFEXITED(st)) << "k " << k;
      int code = WEXITSTATUS(st);
      ASSERT_TRUE(code == 0 || code == 3) << "k " << k << " exit " << code;
      int rc;
      std::string out = Sh(Tool() + " check '" + dir + "/s.ndx' 2>&1", &rc);
      EXPECT_EQ(0, rc) << "k " << k << ": " << out;
      out = Sh(Checker() + " '" + dir + "/s.ndx' 2>&1", &rc);
      EXPECT_EQ(0, rc) << "k " << k << ": " << out;
      auto ndx = ReadAll(dir + "/s.ndx"), pos = ReadAll(dir + "/s.pos");
      bool isBefore = ndx == before.first && pos == before.second;
      bool isAfter = ndx == after.first && pos == after.second;
      EXPECT_TRUE(isBefore || isAfter) << "k " << k;
      if (code == 0) {
        EXPECT_TRUE(isAfter);
        finished = k;
        break;
      }
      if (isAfter) ++replayed;
    }
    ASSERT_GT(finished, 1) << "the write-out never ran to its end";
    EXPECT_GT(replayed, 0);
    RecordProperty(std::string(name) + "_writes_in_write_out", finished - 1);
    RecordProperty(std::string(name) + "_finished_by_the_open", replayed);
  }
}

TEST_F(RunKillTest, KilledRunsLeaveTheFilesOfTheLastCommittedTransaction) {
  const int kTr = 8;
  std::string full = Script(kTr);
  // References: a clean run of the first K transactions.
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> ref;
  size_t at = 0;
  for (int k = 0; k <= kTr; ++k) {
    std::string dir = P("ref" + std::to_string(k));
    mkdir(dir.c_str(), 0755);
    int rc;
    Sh(Tool() + " create '" + dir + "/s.ndx'", &rc);
    ASSERT_EQ(0, rc);
    size_t end = at;
    if (k == 0) {
      end = full.find("begin\n");
    } else {
      end = full.find("commit\n", at) + 7;
    }
    std::string script = full.substr(0, end);
    at = end;
    Sh(Tool() + " run '" + dir + "/s.ndx' - >/dev/null", &rc, script);
    ASSERT_EQ(0, rc);
    ref.push_back({ReadAll(dir + "/s.ndx"), ReadAll(dir + "/s.pos")});
  }
  std::string scriptFile = P("script.txt");
  WriteAll(scriptFile, std::vector<uint8_t>(full.begin(), full.end()));
  int runs = 6;
  if (const char* e = getenv("NDX_KILL_RUNS")) runs = atoi(e);
  std::mt19937 rng(5);
  int judged = 0, inside = 0, insideAfter = 0;
  for (int r = 0; r < runs; ++r) {
    std::string dir = P("k" + std::to_string(r));
    mkdir(dir.c_str(), 0755);
    int rc;
    Sh(Tool() + " create '" + dir + "/s.ndx'", &rc);
    std::string marks = dir + "/marks.txt";
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(marks.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open(scriptFile.c_str(), O_RDONLY);
      dup2(out, 1);
      dup2(in, 0);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      execl(Tool().c_str(), "ndxtool", "run", (dir + "/s.ndx").c_str(), "-", (char*)nullptr);
      _exit(127);
    }
    bool reaped = false;
    if (r % 2 == 0) {
      // Index creation before the first transaction is not transactional: the random kill comes
      // after the first mark, however slowly the run starts on a loaded machine.
      for (int waited = 0; waited < 100000 && ReadAll(marks).empty(); ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          reaped = true;
          break;
        }
        usleep(200);
      }
      usleep(useconds_t(100000 + rng() % 1400000));
    } else {
      // Aimed at a write-out: shortly after the mark of the end of transaction K.
      std::string want = "commit " + std::to_string(1 + rng() % kTr) + "\n";
      useconds_t delay = useconds_t(rng() % 3000);
      for (int waited = 0; waited < 100000; ++waited) {
        auto m = ReadAll(marks);
        if (std::string(m.begin(), m.end()).find(want) != std::string::npos) break;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          reaped = true;
          break;
        }
        usleep(200);
      }
      usleep(delay);
    }
    if (!reaped) {
      kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
    }
    auto m = ReadAll(marks);
    std::string text(m.begin(), m.end());
    // The last mark.
    std::string last;
    size_t p = text.size();
    while (p > 0) {
      size_t q = text.rfind('\n', p - 2 < text.size() ? p - 2 : 0);
      std::string line = text.substr(q == std::string::npos ? 0 : q + 1, p - (q == std::string::npos ? 0 : q + 1));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.rfind("begin ", 0) == 0 || line.rfind("commit ", 0) == 0 || line.rfind("done ", 0) == 0 ||
          line.rfind("rollback ", 0) == 0) {
        last = line;
        break;
      }
      if (q == std::string::npos) break;
      p = q + 1;
    }
    int k = -1;
    if (last.empty()) k = 0;
    else if (last.rfind("done ", 0) == 0) k = atoi(last.c_str() + 5);
    else if (last.rfind("begin ", 0) == 0) k = atoi(last.c_str() + 6) - 1;
    if (k < 0) {
      ASSERT_EQ(0u, last.rfind("commit ", 0)) << "run " << r << " last mark '" << last << "'";
      int kc = atoi(last.c_str() + 7);
      ASSERT_GE(kc, 1);
      ASSERT_LE(kc, kTr);
      // The open replays the intent file the killed run left; then both checkers.
      std::string out = Sh(Tool() + " check '" + dir + "/s.ndx' 2>&1", &rc);
      EXPECT_EQ(0, rc) << "run " << r << ": " << out;
      out = Sh(Checker() + " '" + dir + "/s.ndx' 2>&1", &rc);
      EXPECT_EQ(0, rc) << "run " << r << ": " << out;
      auto ndx = ReadAll(dir + "/s.ndx"), pos = ReadAll(dir + "/s.pos");
      bool before = ndx == ref[size_t(kc - 1)].first && pos == ref[size_t(kc - 1)].second;
      bool after = ndx == ref[size_t(kc)].first && pos == ref[size_t(kc)].second;
      EXPECT_TRUE(before || after) << "run " << r << " last mark '" << last << "'";
      ++inside;
      if (after) ++insideAfter;
      continue;
    }
    ASSERT_LE(k, kTr);
    EXPECT_EQ(ref[size_t(k)].first, ReadAll(dir + "/s.ndx")) << "run " << r << " last mark '" << last << "'";
    EXPECT_EQ(ref[size_t(k)].second, ReadAll(dir + "/s.pos")) << "run " << r << " last mark '" << last << "'";
    ++judged;
  }
  RecordProperty("judged", judged);
  RecordProperty("inside_write_out", inside);
  RecordProperty("inside_write_out_after", insideAfter);
}
}  // namespace
