// A bounded random run of search-language questions against one running dorvik on the sample
// database: questions built from the language's grammar (terms, intervals, truncation, operators
// inside and across indexes, data files, registers and set operators, projections, sorts, filters,
// reference lists, stored-query references, parameters) and mutations of them, each sent by
// skarvel with a time bound. The run fails on a question that does not end within the bound, on a
// server that dies or stops answering, or on a known question whose count changes during the run;
// questions that take longer than a few seconds are listed on standard output.
//
// The default run takes a few seconds; VK_FUZZ_SECONDS=N runs for N seconds, VK_FUZZ_SEED fixes
// the generator's seed (printed at the start), VK_QSPIN_LIMIT the bound of one question (s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_server.h"
#include "scratch.h"

namespace {

std::string Bin() { return std::string(VK_BINARY_DIR) + "/"; }

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int Sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// CPU seconds (user + system) a process has used so far; -1 when it cannot be read.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The scheduler state of a process ('R' running, 'S' sleeping, ...); 0 when it cannot be read.
char ProcState(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() ? stat[close_paren + 2] : 0;
}

// How long a process keeps working after it has answered: 0 when it is found asleep at once,
// else the seconds until it uses less than a third of a CPU over 100 ms, at most `limit`.
double BusySeconds(pid_t pid, int limit) {
  for (int i = 0; i < 5; ++i) {
    if (ProcState(pid) != 'R') return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    double c0 = CpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double busy = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (CpuSeconds(pid) - c0 < 0.033 || busy >= limit) return busy;
  }
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Questions from the language's grammar over the sample database's names, and mutations of them.
class QuestionMaker {
 public:
  explicit QuestionMaker(unsigned seed) : rng_(seed) {}

  std::string Next() {
    std::string q = Pick(3) ? Program() : Statement("S0");
    if (Pick(3) == 0) Mutate(q);
    return q;
  }

 private:
  unsigned Pick(unsigned n) { return unsigned(rng_() % n); }
  template <size_t N>
  const char* One(const char* const (&list)[N]) {
    return list[Pick(unsigned(N))];
  }

  std::string Term() {
    static const char* const words[] = {"opera", "operas", "a", "the", "szabad", u8"kölcsönzött", u8"vitéz", "1886",
                                        "1900", "2000", "zzz", u8"é", "Goldmark", "Karl", "love", "songs", "az",
                                        u8"és", "1", "in", "of"};
    static const char* const quoted[] = {"LT-000011", "LT-0000", "x y", "a-b", "opera in four acts", ""};
    std::string w = One(words);
    switch (Pick(12)) {
      case 0: return w + "?";
      case 1: return "?" + w;
      case 2: return std::string("'") + One(quoted) + "'";
      case 3: return std::string("\"") + One(quoted) + "\"";
      case 4: return w + "--" + One(words);
      case 5: return "--" + w;
      case 6: return w + "--";
      case 7: return "%1";
      case 8: return std::string("'") + One(quoted) + "'?";
      default: return w;
    }
  }
  std::string Index() {
    static const char* const ix[] = {"SZAVAK", "CIM", "PLDALLAPOT", "VONALKOD", "EV", "EVSZAM", "SZERZO",
                                     "SZEMNEV", "KIADO", "ISBN", "PLDDOK", "BEVITEL", "HALMAZTUL", "KULSOAZON",
                                     "FELHASZN", "KERKERDNEV", "RENDNEV", "SYSTEM", "MEGJEGYZES"};
    return One(ix);
  }
  std::string Op() {
    static const char* const ops[] = {" VAGY ", " ES ", " DE NEM "};
    return One(ops);
  }
  std::string DataFiles() {
    static const char* const df[] = {"", "", "DOK ", "PELDANY ", "DOK ES KOTET ", u8"Könyv ", "HunMarc "};
    return One(df);
  }
  std::string Keress() {
    std::string q = "KERESS " + DataFiles() + Index() + "=" + Term();
    for (unsigned i = 0, n = Pick(4); i < n; ++i) {
      if (Pick(2)) q += Op() + Term();
      else q += Op() + Index() + "=" + Term();
    }
    return q;
  }
  // Statement `dest` of a program whose registers S1..S(regs-1) are set: the previous register is
  // always read (a register nobody reads is refused), a second one sometimes.
  std::string Prev(int regs) { return "S" + std::to_string(regs - 1); }
  std::string Any(int regs) { return "S" + std::to_string(1 + Pick(unsigned(regs - 1))); }
  std::string Statement(const std::string& dest, int regs = 1) {
    std::string d = dest + " = ";
    if (regs <= 1) {
      switch (Pick(8)) {
        case 0: return d + "(DREF = a54,a98" + (Pick(2) ? ",p3" : "") + ")";
        case 1: return d + "&h" + std::to_string(Pick(3));
        default: return d + Keress();
      }
    }
    switch (Pick(11)) {
      case 0: return d + "VETITS " + DataFiles() + Prev(regs) + " CIM" + (Pick(2) ? " ES EV" : "");
      case 1: return d + "UTALJ " + (Pick(2) ? "PELDANY " : "DOK ") + Prev(regs) + " DOKUMENTUM " +
                     (Pick(2) ? "CIM" : "IMPRESSZUM.KIADO ES #48");
      case 2: return d + "SZUKITS " + (Pick(2) ? "DOK " : "DOK ES KOTET ") + Prev(regs);
      case 3: return d + "RENDEZD " + Prev(regs) + (Pick(2) ? " #CIM" : Pick(2) ? " HALMAZT \"cim\"" : " ar1.2");
      case 4: return d + "VALOGASS " + Prev(regs) + (Pick(2) ? " dokumentum ahol cim #>= 1" :
                                                     Pick(2) ? u8" DOK adatfájl ahol (IMPR)HELY nemures" :
                                                               " dokumentum ahol cim = opera vagy . ev != 1");
      case 5: return d + Prev(regs) + Op() + Any(regs);
      case 6: return d + "&&a1.1, " + Prev(regs) + ", 'x'";
      case 7: return d + "(" + Prev(regs) + Op() + "(DREF = a54,p3))";
      default: return d + Prev(regs) + Op() + "(" + Keress() + ")";
    }
  }
  std::string Program() {
    int n = 1 + int(Pick(5));
    std::string q;
    for (int i = 1; i <= n; ++i) q += (i > 1 ? "\n" : "") + Statement("S" + std::to_string(i), i);
    return q + "\nS0 = S" + std::to_string(n);
  }
  void Mutate(std::string& q) {
    static const char* const lex[] = {"KERESS", "VAGY", "ES", "DE NEM", "(", ")", "--", "-", "?", "%1", "@a1.1",
                                      "&&a1.1", "S1", "S9", "=", "#", "\n", ";", "{", "}", "//", "'", "\"",
                                      "ahol", "benne &h1", "DREF =", "RENDEZD", u8"é"};
    for (unsigned e = 0, n = 1 + Pick(4); e < n && !q.empty(); ++e) {
      // Edits stay on whole characters, so the question stays valid UTF-8.
      auto lead = [&](size_t i) { return i >= q.size() || (static_cast<unsigned char>(q[i]) & 0xC0) != 0x80; };
      size_t at = rng_() % q.size();
      while (!lead(at)) --at;
      size_t end = at;
      for (unsigned k = 1 + Pick(12); k > 0 && end < q.size(); --k)
        do ++end; while (!lead(end));
      switch (Pick(4)) {
        case 0: q.erase(at, std::min<size_t>(end - at, 3)); while (!lead(at)) q.erase(at, 1); break;
        case 1: q.insert(at, One(lex)); break;
        case 2: if (static_cast<unsigned char>(q[at]) < 0x80) q[at] = char(32 + Pick(95)); break;
        case 3: q.insert(at, q.substr(at, end - at)); break;
      }
    }
  }

  std::mt19937 rng_;
};

class QuestionSpin : public ::testing::Test {
 protected:
  static TCatalogueServer* srv;
  static std::string dir;

  static void SetUpTestSuite() {
    srv = new TCatalogueServer("qspin");
    dir = srv->Dir();
    ASSERT_TRUE(srv->MakeDatabase("Pw-Qspin-42"));
    ASSERT_TRUE(srv->Start("Pw-Qspin-42")) << srv->Console();
  }

  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }

  static bool ServerAlive() { return srv && srv->Alive(); }

  struct Sent {
    int Status = -1;  // skarvel's exit status; 124 or 137: the bound ended it
    double Seconds = 0;
    std::string Out, Err;
  };
  // One question through skarvel (--count), ended after `limit` seconds.
  static Sent Ask(const std::string& question, int limit, const std::vector<std::string>& extra = {}) {
    std::string cmd = "cd " + Quote(dir) + " && env HOME=" + Quote(dir + "/home") + " LANG=C.UTF-8 timeout -s KILL " +
                      std::to_string(limit) + " " + Quote(dir + "/cl/skarvel") + " --count";
    for (const std::string& a : extra) cmd += " " + Quote(a);
    cmd += " " + Quote(question) + " >" + Quote(dir + "/out.txt") + " 2>" + Quote(dir + "/err.txt") + " </dev/null";
    Sent s;
    auto t0 = std::chrono::steady_clock::now();
    s.Status = Sh(cmd);
    s.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    s.Out = ReadAll(dir + "/out.txt");
    s.Err = ReadAll(dir + "/err.txt");
    return s;
  }
};

std::string QuestionSpin::dir;
TCatalogueServer* QuestionSpin::srv = nullptr;

// Random and mutated questions, each bounded; after every one the server is alive and takes a
// connection, and a known question keeps its count through the whole run.
TEST_F(QuestionSpin, RandomQuestionsEndAndLeaveTheServerAnswering) {
  const int seconds = EnvInt("VK_FUZZ_SECONDS", 4);
  const int limit = EnvInt("VK_QSPIN_LIMIT", 60);
  const unsigned seed = unsigned(EnvInt("VK_FUZZ_SEED", int(std::random_device{}() & 0x7fffffff)));
  std::cout << "qspin seed " << seed << ", " << seconds << " s, bound " << limit << " s per question\n";

  const std::string probe = "KERESS PLDALLAPOT=szabad";
  Sent base = Ask(probe, limit);
  ASSERT_EQ(base.Status, 0) << base.Err;
  ASSERT_EQ(base.Out.rfind(u8"Találatok: ", 0), 0u) << base.Out;

  QuestionMaker maker(seed);
  // As many parameters as the highest %N of the question asks for (mostly; sometimes one more).
  const char* const values[] = {"opera", "a?", "1900--2000", "szabad", "x", "1", "", "?", "--"};
  auto pars_for = [&](const std::string& q, unsigned salt) {
    int top = 0;
    for (size_t i = 0; i + 1 < q.size(); ++i)
      if (q[i] == '%' && q[i + 1] >= '1' && q[i + 1] <= '9') top = std::max(top, q[i + 1] - '0');
    if (salt % 7 == 0) ++top;
    std::vector<std::string> v;
    for (int i = 0; i < top; ++i) v.insert(v.end(), {"--par", values[(salt + unsigned(i)) % 9]});
    return v;
  };
  std::vector<std::string> slow;
  int sent = 0, answered = 0, refused = 0;
  const bool verbose = EnvInt("VK_QSPIN_VERBOSE", 0) != 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds) || sent < 3) {
    std::string q = maker.Next();
    double cpu0 = CpuSeconds(srv->Pid());
    Sent s = Ask(q, limit, pars_for(q, unsigned(sent)));
    double after = BusySeconds(srv->Pid(), limit);
    double cpu = CpuSeconds(srv->Pid()) - cpu0;
    ++sent;
    answered += s.Status == 0;
    refused += s.Status == 253;
    if (verbose) std::cout << s.Status << " " << s.Seconds << " s (+" << after << "): " << q << "\n  " << s.Out << s.Err << "\n";
    if (s.Seconds > 3 || cpu > 3 || after > 1) {
      std::ostringstream line;
      line << "slow question (" << s.Seconds << " s, server cpu " << cpu << " s, busy " << after
           << " s after the answer): " << q;
      slow.push_back(line.str());
      std::cout << line.str() << "\n";
    }
    ASSERT_NE(s.Status, 137) << "no answer within " << limit << " s to: " << q;
    ASSERT_LT(after, limit) << "server still working " << limit << " s after answering: " << q;
    ASSERT_TRUE(ServerAlive()) << "server gone after: " << q << "\n" << ReadAll(dir + "/console.txt");
    ASSERT_TRUE(CanConnectLoopback(srv->Port())) << "server takes no connection after: " << q;
  }
  Sent after = Ask(probe, limit);
  EXPECT_EQ(after.Status, 0) << after.Err;
  EXPECT_EQ(after.Out, base.Out);
  std::cout << "qspin sent " << sent << " questions (" << answered << " answered, " << refused << " refused), "
            << slow.size() << " slow\n";
}

}  // namespace
