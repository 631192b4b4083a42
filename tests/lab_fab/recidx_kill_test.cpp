// recdb running a random script of record operations (each one write-cache transaction with the
// index upkeep) killed with SIGKILL at random moments. After each kill: when no write-out was in
// flight (no intent file with content), the data sets' and the index engine's checkers accept the
// files as they are; then the database opens (finishing a cut write-out from its intent file),
// the checkers accept the closed files, every index holds exactly what a rebuild from the stored
// records gives, and back references mirror the references. A short run by default;
// RECIDX_KILL_RUNS=N runs N kills.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

const std::string kTool = std::string(VK_BINARY_DIR) + "/recdb";

int Sh(const std::string& cmd, std::string* out) {
  out->clear();
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Sorted(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

// A random script over persons (53), books (48), volumes (49) and copies (63): names, titles,
// authors (connected keys through the persons' main strings), volumes and parents (87/89), copies
// with barcodes of a unique index and their books (53 -> 90). Persons are never deleted (books
// hold connected keys of them); the others are, without a dependency check.
std::string Script(unsigned seed, int ops) {
  std::mt19937 rng(seed);
  auto R = [&](unsigned n) { return unsigned(rng() % n); };
  const char* names[] = {"Kovacs Janos", "Nagy Eva", "Szabo Anna", "Toth Bela", "Kiss Peter"};
  const char* titles[] = {"A ko", "Az ut", "Egy nyar", "Tel es tavasz", "Hajnal"};
  const char* years[] = {"1999", "2001", "1975-1980", "2010"};
  std::map<int, int> live;  // script line -> data file
  auto pick = [&](int df) -> std::string {
    std::vector<int> v;
    for (auto& [l, f] : live)
      if (f == df) v.push_back(l);
    if (v.empty()) return "";
    return "$" + std::to_string(v[R(unsigned(v.size()))]);
  };
  auto q = [](const char* s) { return std::string("\"") + s + "\""; };
  std::string s;
  for (int line = 1; line <= ops; line++) {
    unsigned op = R(10);
    std::string p = pick(53), b = pick(48), k = pick(49), c = pick(63);
    if (op < 4 || live.size() < 6) {
      static const int kDfs[] = {53, 48, 49, 63};
      int df = live.size() < 3 ? 53 : kDfs[R(4)];
      std::string f;
      if (df == 53) f = "48=" + q(names[R(5)]);
      if (df == 48) {
        f = "48=" + q(titles[R(5)]) + " 59=" + years[R(4)];
        if (!p.empty()) f += " 70=" + p;
        if (!k.empty() && R(2)) f += " 87=" + k;
      }
      if (df == 49) {
        f = "48=" + q(titles[R(5)]);
        if (!b.empty() && R(2)) f += " 89=" + b;
      }
      if (df == 63) {
        f = "48=L-" + std::to_string(R(40));
        if (!b.empty()) f += " 53=" + b;
      }
      s += "add " + std::to_string(df) + " " + f + "\n";
      live[line] = df;
    } else if (op < 8) {
      unsigned what = R(5);
      if (what == 0 && !p.empty()) s += "set " + p + " 48=" + q(names[R(5)]) + "\n";
      else if (what == 1 && !b.empty()) s += "set " + b + " 48=" + q(titles[R(5)]) + (p.empty() ? "" : " 70=" + p) + "\n";
      else if (what == 2 && !k.empty()) s += "set " + k + (b.empty() || R(3) == 0 ? " 89!" : " 89=" + b) + "\n";
      else if (what == 3 && !c.empty()) s += "set " + c + " 48=L-" + std::to_string(R(40)) + "\n";
      else if (!b.empty() && !k.empty()) s += "put " + k + " 48=" + q(titles[R(5)]) + " 89=" + b + "\n";
      else s += "# nothing to change\n";
    } else {
      std::string x = R(3) == 0 ? b : R(2) ? k : c;
      if (x.empty()) {
        s += "# nothing to delete\n";
      } else {
        s += "del " + x + "\n";
        live.erase(atoi(x.c_str() + 1));
      }
    }
  }
  return s;
}

// The fields of `recdb records` output: reference -> (field -> values).
typedef std::map<std::string, std::map<int, std::vector<std::string>>> TRecs;
TRecs ParseRecords(const std::string& text) {
  TRecs out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    auto& rec = out[l.substr(0, tab)];
    std::string rest = l.substr(tab + 1);
    size_t i = 0;
    while (i < rest.size()) {
      size_t eq = rest.find('=', i);
      if (eq == std::string::npos) break;
      int f = atoi(rest.substr(i, eq - i).c_str());
      size_t j = eq + 1;
      if (j < rest.size() && rest[j] == '"') {
        j = rest.find('"', j + 1);
        j = j == std::string::npos ? rest.size() : j + 1;
      } else {
        j = rest.find(' ', j);
        if (j == std::string::npos) j = rest.size();
      }
      rec[f].push_back(rest.substr(eq + 1, j - eq - 1));
      i = j + 1;
    }
  }
  return out;
}

// Back references mirror their references: copy 53 <-> book 90, volume 89 <-> book 87.
void CheckBackRefs(const std::string& records) {
  TRecs r = ParseRecords(records);
  auto has = [&](const std::string& ref) { return r.count(ref) != 0; };
  auto vals = [&](const std::string& ref, int f) {
    auto it = r.find(ref);
    if (it == r.end() || !it->second.count(f)) return std::vector<std::string>{};
    return it->second.at(f);
  };
  for (auto& [ref, fields] : r) {
    for (auto& x : vals(ref, 90)) {
      EXPECT_TRUE(has(x)) << ref << " 90 names a deleted copy " << x;
      if (has(x)) {
        EXPECT_EQ(vals(x, 53), std::vector<std::string>{ref}) << x;
      }
    }
    for (auto& x : vals(ref, 53)) {
      if (x.empty() || x[0] == '"' || !has(x)) continue;  // a copy's book (texts elsewhere)
      auto back = vals(x, 90);
      EXPECT_EQ(1, std::count(back.begin(), back.end(), ref)) << "copy " << ref << " in " << x;
    }
    for (auto& x : vals(ref, 87)) {
      EXPECT_TRUE(has(x)) << ref << " 87 names a deleted volume " << x;
      if (has(x)) {
        EXPECT_EQ(vals(x, 89), std::vector<std::string>{ref}) << x;
      }
    }
  }
}

bool IntentPending(const std::string& dir) {
  bool pending = false;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    struct stat st;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".fci" && stat((dir + "/" + n).c_str(), &st) == 0 &&
        st.st_size > 0)
      pending = true;
  }
  if (d) closedir(d);
  return pending;
}

std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

int CheckFiles(const std::string& dir, bool open, std::string* out) {
  std::string o;
  int rc = Sh(Python() + " " + VK_SOURCE_DIR + "/tests/fab_var/check_dbf.py --each " + (open ? "--open " : "") +
                  "'" + dir + "/qvsys.dbf' '" + dir + "/qvkat.dbf'",
              &o);
  *out = o;
  for (const char* f : {"qvkatx.ndx", "qvkatx.pos", "qvsysx.ndx", "qvsysx.pos"}) {
    int r = Sh(Python() + " " + VK_SOURCE_DIR + "/tools/check/ndxcheck.py '" + dir + "/" + f + "'", &o);
    if (r) *out += std::string(f) + ": " + o;
    rc |= r;
  }
  return rc;
}

pid_t Start(const std::string& dir, const std::string& script, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = freopen(out.c_str(), "w", stdout);
    (void)o;
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execl(kTool.c_str(), "recdb", "run", dir.c_str(), script.c_str(), (char*)nullptr);
    _exit(127);
  }
  return pid;
}

TEST(RecIdxKill, KilledRunsLeaveConsistentFiles) {
  int runs = 4;
  if (const char* e = getenv("RECIDX_KILL_RUNS")) runs = std::max(1, atoi(e));
  const std::string root = MakeScratchDir("tmp_recidx_kill", VK_BINARY_DIR);
  std::mt19937 rng(777);
  std::string o;
  // A whole run first: how long the script takes, and that an unkilled run ends consistent.
  std::string script = root + "/script.txt";
  std::ofstream(script) << Script(31, 600);
  std::string whole = root + "/whole";
  ASSERT_EQ(0, Sh(kTool + " init '" + whole + "'", &o)) << o;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = Start(whole, script, root + "/whole.out");
  int st = 0;
  waitpid(pid, &st, 0);
  long span = long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  int pending = 0, survived = 0;
  for (int run = 0; run <= runs; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string dir = whole;
    if (run > 0) {
      dir = root + "/k" + std::to_string(run);
      ASSERT_EQ(0, Sh(kTool + " init '" + dir + "'", &o)) << o;
      pid = Start(dir, script, dir + ".out");
      usleep(useconds_t(span / 20 + long(rng() % unsigned(span * 9 / 10 + 1))));
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      if (!WIFSIGNALED(st)) survived++;
      // Between write-outs the files are whole as they stand.
      if (IntentPending(dir)) {
        pending++;
      } else {
        EXPECT_EQ(0, CheckFiles(dir, true, &o)) << o;
      }
    }
    // The open finishes a cut write-out; then every check holds.
    std::string recs, dump, expect;
    ASSERT_EQ(0, Sh(kTool + " records '" + dir + "' 2>/dev/null", &recs)) << recs;
    EXPECT_EQ(0, CheckFiles(dir, false, &o)) << o;
    ASSERT_EQ(0, Sh(kTool + " dump '" + dir + "' 2>/dev/null", &dump)) << dump;
    ASSERT_EQ(0, Sh(kTool + " expect '" + dir + "' 2>/dev/null", &expect)) << expect;
    EXPECT_EQ(Sorted(expect), Sorted(dump));
    if (run == 0) {  // a killed run may not have written a record yet
      EXPECT_FALSE(dump.empty());
    }
    CheckBackRefs(recs);
    if (HasFailure()) break;
  }
  printf("killed runs: %d (%d inside a write-out, %d ended before the kill)\n", runs, pending, survived);
  if (!HasFailure()) RemoveTree(root);
}

}  // namespace
