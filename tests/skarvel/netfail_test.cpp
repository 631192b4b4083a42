// skarvel's exit code when the connection breaks or the run is stopped, against the real dorvik
// through tests/skarvel/net_relay.py (a relay written from the frame format that cuts, corrupts or
// silences the connection at a chosen request): a connection lost at any step of the session's
// set-up ends the run at once with 15, a junk frame counts as a lost connection, a server that
// never answers ends it at the reply deadline; SIGINT and SIGTERM before the work is done give 2,
// also during a connect attempt; --compression 2 against a server without compression talks
// uncompressed. cliwork in reconnect mode serves a request on the new connection after dorvik was
// restarted. Every run is bounded; no time is asserted unless VK_TIMING_TESTS is set.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorvik_run.h"
#include "pipe_write.h"
#include "loopback_port.h"
#include "scratch.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool TimingTests() { return std::getenv("VK_TIMING_TESTS") != nullptr; }

// Polls cond every 50 ms for at most limit_s seconds.
bool WaitFor(const std::function<bool()>& cond, double limit_s) {
  auto end = Clock::now() + std::chrono::milliseconds(int64_t(limit_s * 1000));
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct Outcome {
  int Status = -1;  // the exit status; -1 when it had to be killed at the limit
  double Seconds = 0;
  std::string Out, Err, Log;
};

class SkarvelNetFail : public ::testing::Test {
 protected:
  static TDorvikRun* server;
  static std::string dir;

  static void SetUpTestSuite() {
    server = new TDorvikRun(VK_BINARY_DIR);
    // The sample catalogue, so that questions have hits to list and export.
    std::string load = std::string(VK_BINARY_DIR) + "/sampledb load " + server->Db() + " " + VK_SOURCE_DIR +
                       "/tools/sample/catalogue.txt >/dev/null 2>&1";
    ASSERT_EQ(std::system(load.c_str()), 0);
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->WaitReady()) << server->Log();
    dir = MakeScratchDir("skarvel_net");
    std::string cmd = "cp " + std::string(VK_BINARY_DIR) + "/skarvel " + dir + "/skarvel && cp " +
                      std::string(VK_BINARY_DIR) + "/cliwork " + dir + "/cliwork";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    RemoveTree(dir);
  }

  // Writes PROGRAM.NAME.cfg (the administrator of the sample database) for a server port.
  static void WriteConfig(const std::string& program, const std::string& name, int port) {
    std::string path = dir + "/" + program + "." + name + ".cfg";
    {
      std::ofstream f(path);
      f << "servertcp=127.0.0.1:" << port << "\nuser=admin\npassword=secret\nlogfile=" << dir << "/" << name
        << ".log\nloglevel=5\n";
    }
    chmod(path.c_str(), 0600);
  }

  // Starts net_relay.py in front of the server; its port, 0 when it did not come up.
  // The relay's port; 0 when none came up. A free port can be taken by another test before the
  // relay binds it, so a relay that does not come up is tried again on another port.
  static int StartRelay(const std::string& mode, const std::string& name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      int port = FreeLoopbackPort();
      std::string ready = dir + "/" + name + ".ready";
      std::string cmd = "python3 " + std::string(VK_SOURCE_DIR) + "/tests/skarvel/net_relay.py " +
                        std::to_string(port) + " " + std::to_string(server->Port()) + " " + mode + " " +
                        ready + " >" + dir + "/" + name + ".relay 2>&1 &";
      if (port == 0 || std::system(cmd.c_str()) != 0) continue;
      if (WaitFor([&] { return Exists(ready); }, 20)) return port;
    }
    return 0;
  }

  // Runs dir/PROGRAM --config NAME ARGS..., killed at limit_s; during(pid) runs while it does.
  static Outcome Run(const std::string& program, const std::string& name, const std::vector<std::string>& args,
                     double limit_s, const std::function<void(pid_t)>& during = nullptr,
                     const std::string& input = "/dev/null") {
    Outcome o;
    std::string out = dir + "/" + name + ".out", err = dir + "/" + name + ".err";
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int in = open(input.c_str(), O_RDONLY);
      int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || fo < 0 || fe < 0) _exit(126);
      dup2(in, 0);
      dup2(fo, 1);
      dup2(fe, 2);
      setenv("HOME", "/nonexistent", 1);
      setenv("LANG", "C.UTF-8", 1);
      std::vector<std::string> all = {program, "--config", name};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv((dir + "/" + program).c_str(), argv.data());
      _exit(127);
    }
    if (pid < 0) return o;
    if (during) during(pid);
    int st = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit_s);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    } else if (WIFEXITED(st)) {
      o.Status = WEXITSTATUS(st);
    } else {
      o.Status = 128 + WTERMSIG(st);
    }
    o.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    o.Out = ReadAll(out);
    o.Err = ReadAll(err);
    o.Log = ReadAll(dir + "/" + name + ".log");
    return o;
  }

  static Outcome RunSkarvel(const std::string& name, int port, const std::vector<std::string>& args,
                            double limit_s, const std::function<void(pid_t)>& during = nullptr) {
    WriteConfig("skarvel", name, port);
    return Run("skarvel", name, args, limit_s, during);
  }
};

TDorvikRun* SkarvelNetFail::server = nullptr;
std::string SkarvelNetFail::dir;

const char kQuestion[] = "KERESS SZAVAK=opera VAGY SZAVAK=operas";

// Every break of the set-up: the run ends with its code (all cases run side by side). Before the
// fix a cut at the feature answer or in the module download, and a junk frame, hung for ever; a
// cut at the registration or the login answer waited out the 34-second reply deadline.
TEST_F(SkarvelNetFail, EveryBreakOfTheSetUpEndsTheRunWithItsCode) {
  struct Case {
    std::string mode;
    int code;
    double limit;  // the bound of the run: far below 34 s where the end must come at once
  };
  const std::vector<Case> cases = {
      {"cut-request:0102", 15, 20},  // registration
      {"cut-answer:011b", 15, 20},   // feature answer
      {"cut-inside:0101", 15, 20},   // description module download, inside a chunk
      {"cut-answer:0101", 15, 20},   // description module download, before the first chunk
      {"junk-answer:0101", 15, 20},  // a junk frame in place of the module answer
      {"cut-answer:0104", 15, 20},   // login answer
      {"swallow:011b", 255, 90},     // the feature request is never answered: reply deadline
  };
  std::vector<Outcome> got(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      std::string name = "setup" + std::to_string(i);
      int relay = StartRelay(cases[i].mode, name);
      if (relay) got[i] = RunSkarvel(name, relay, {"--count", kQuestion}, cases[i].limit);
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    EXPECT_EQ(got[i].Status, cases[i].code) << got[i].Err << got[i].Log;
    EXPECT_EQ(got[i].Out.find("Találatok"), std::string::npos) << got[i].Out;
    if (TimingTests() && cases[i].code == 15) {
      EXPECT_LT(got[i].Seconds, 5.0);
    }
  }
}

// The question is never answered: the run ends at the reply deadline with the code of every other
// unanswered request (255) and says so; it used to end with 253 and "Nem várt üzenet (0x0045)".
TEST_F(SkarvelNetFail, UnansweredQuestionEndsWith255) {
  int relay = StartRelay("swallow:0116", "question");
  ASSERT_NE(relay, 0);
  Outcome o = RunSkarvel("question", relay, {"--count", kQuestion}, 90);
  EXPECT_EQ(o.Status, 255) << o.Err << o.Log;
  EXPECT_NE((o.Err + o.Log).find(u8"A szerver nem válaszolt a határidőn belül"), std::string::npos) << o.Err << o.Log;
  EXPECT_EQ((o.Err + o.Log).find(u8"Nem várt üzenet"), std::string::npos) << o.Err << o.Log;
  EXPECT_EQ(o.Out.find("Találatok"), std::string::npos) << o.Out;
}

// A server that goes silent after the login: SIGINT or SIGTERM while the worker waits for the
// question's answer ends the run with 2 (it used to end with 0, as if the work were done).
TEST_F(SkarvelNetFail, SignalBeforeTheWorkIsDoneExitsNonZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string name = "sig" + std::to_string(sig);
    int relay = StartRelay("hold-after:0104", name);
    ASSERT_NE(relay, 0);
    std::string held = dir + "/" + name + ".relay";
    Outcome o = RunSkarvel(name, relay, {"--count", kQuestion}, 60, [&](pid_t pid) {
      // The login has been answered and the worker's first request went nowhere: it waits.
      WaitFor([&] { return ReadAll(held).find("held") != std::string::npos; }, 30);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(pid, sig);
    });
    EXPECT_EQ(o.Status, 2) << o.Err << o.Log;
    EXPECT_EQ(o.Out.find("Találatok"), std::string::npos) << o.Out;
  }
}

// A stop while the connect attempt hangs (the server's accept queue is full, so the handshake
// never completes) ends the attempt at once instead of after the 4-second connect timer.
TEST_F(SkarvelNetFail, StopDuringAConnectAttemptAbortsIt) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  ASSERT_EQ(listen(l, 0), 0);
  std::vector<int> fill;
  for (int i = 0; i < 4; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fill.push_back(s);
  }
  std::string log = dir + "/connect.log";
  Outcome o = RunSkarvel("connect", ntohs(a.sin_port), {"--count", kQuestion}, 30, [&](pid_t pid) {
    WaitFor([&] { return ReadAll(log).find("Kapcsol") != std::string::npos; }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
  });
  for (int s : fill) close(s);
  close(l);
  EXPECT_EQ(o.Status, 2) << o.Err << o.Log;
  EXPECT_NE(o.Log.find("Connection attempt aborted"), std::string::npos) << o.Log;
  if (TimingTests()) {
    EXPECT_LT(o.Seconds, 3.5);
  }
}

// --compression 2 against a server that offers no compression: the client talks uncompressed
// (the mode comes from the negotiation, not from the option) and the run ends as without it.
TEST_F(SkarvelNetFail, CompressionFallsBackWhenTheServerHasNone) {
  TDorvikRun plain(VK_BINARY_DIR);
  ASSERT_TRUE(plain.Start({"-compression:disabled"}));
  ASSERT_TRUE(plain.WaitReady()) << plain.Log();
  Outcome base = RunSkarvel("comp0", plain.Port(), {"--count", kQuestion}, 60);
  Outcome two = RunSkarvel("comp2", plain.Port(), {"--compression", "2", "--count", kQuestion}, 60);
  EXPECT_EQ(base.Status, 0) << base.Err << base.Log;
  EXPECT_EQ(two.Status, 0) << two.Err << two.Log;
  EXPECT_EQ(two.Out, base.Out);
  EXPECT_NE(two.Log.find(u8"nem támogatja"), std::string::npos) << two.Log;
  // Against the default server both modes work and give the same output.
  Outcome none = RunSkarvel("comp0on", server->Port(), {"--count", kQuestion}, 60);
  Outcome one = RunSkarvel("comp1", server->Port(), {"--compression", "1", "--count", kQuestion}, 60);
  Outcome on = RunSkarvel("comp2on", server->Port(), {"--compression", "2", "--count", kQuestion}, 60);
  EXPECT_EQ(none.Status, 0) << none.Err << none.Log;
  EXPECT_EQ(one.Status, 0) << one.Err << one.Log;
  EXPECT_EQ(on.Status, 0) << on.Err << on.Log;
  EXPECT_EQ(none.Out, u8"Találatok: 2\n");
  EXPECT_EQ(one.Out, none.Out);
  EXPECT_EQ(on.Out, none.Out);
  EXPECT_NE(on.Log.find(u8"engedélyezve"), std::string::npos) << on.Log;
}

// Reconnect mode: dorvik stops and starts again on the same port; cliwork registers, downloads and
// logs in again, and a request made after that is served on the new connection (it used to fail
// with the connection abort still queued for the idle worker).
TEST_F(SkarvelNetFail, ReconnectServesTheNextRequestOnTheNewConnection) {
  TDorvikRun srv(VK_BINARY_DIR);
  ASSERT_TRUE(srv.Start());
  ASSERT_TRUE(srv.WaitReady()) << srv.Log();
  WriteConfig("cliwork", "recon", srv.Port());
  std::string fifo = dir + "/recon.in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string out = dir + "/recon.out", log = dir + "/recon.log";
  setenv("CLIWORK_RECONNECT", "1", 1);
  Outcome o = Run("cliwork", "recon", {}, 120, [&](pid_t) {
    int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // the restarted server must not hold it
    ASSERT_GE(w, 0);
    auto say = [&](const std::string& line) { (void)!PipeWrite(w, line.data(), line.size()); };
    auto lines = [&] {
      std::string t = ReadAll(out);
      return std::count(t.begin(), t.end(), '\n');
    };
    say("whoami\n");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("USER ") != std::string::npos; }, 60)) << ReadAll(log);
    std::string user = ReadAll(out);
    std::string dref = user.substr(5, user.find(' ', 5) - 5);
    say("read " + dref + "\n");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("REC ") != std::string::npos; }, 60)) << ReadAll(log);
    srv.Signal(SIGTERM);
    srv.Wait();
    ASSERT_TRUE(srv.Start());
    ASSERT_TRUE(srv.WaitReady()) << srv.Log();
    // Registered, downloaded and logged in again: the next connection is counted in the log.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(log).find("QV szerver megy (2)") != std::string::npos; }, 60))
        << ReadAll(log);
    ASSERT_TRUE(WaitFor([&] { return ReadAll(log).find("Logging in as") !=
                                     ReadAll(log).rfind("Logging in as"); },
                        30))
        << ReadAll(log);
    // A request made before the new login is answered may be refused by the server (ERR); the
    // program goes on, and the next request is served.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      long before = lines();
      say("read " + dref + "\n");
      if (!WaitFor([&] { return lines() > before; }, 60)) break;
      std::string t = ReadAll(out);
      if (t.compare(t.rfind('\n', t.size() - 2) + 1, 4, "REC ") == 0) break;
    }
    close(w);
  }, fifo);
  unsetenv("CLIWORK_RECONNECT");
  std::vector<std::string> got;
  std::istringstream in(o.Out);
  for (std::string l; std::getline(in, l);) got.push_back(l);
  ASSERT_GE(got.size(), 3u) << o.Out << o.Err << o.Log;
  EXPECT_EQ(got.back(), got[1]) << "the record read on the new connection";
  EXPECT_EQ(o.Status, 0) << o.Err << o.Log;
}

// skarvel built with ThreadSanitizer (tsan_skarvel, made by the test build) on its ordinary work
// with the packet dump on (log level 5): count, listing through the print module, MARC export,
// compressed requests, and a connection cut in the module download. No report, and the codes of
// the ordinary program. ThreadSanitizer runs without address-space randomization (setarch -R):
// some kernels randomize more than it knows.
TEST_F(SkarvelNetFail, RunsCleanUnderThreadSanitizer) {
  std::string tsan = std::string(VK_BINARY_DIR) + "/tests/tsan_skarvel";
  if (!Exists(tsan)) GTEST_SKIP() << "no tsan_skarvel in this build";
  std::string cmd = "cp " + tsan + " " + dir + "/skarvel-tsan && printf '#!/bin/sh\\nexec setarch \"$(uname -m)\" -R " +
                    dir + "/skarvel-tsan \"$@\"\\n' >" + dir + "/tskarvel && chmod 700 " + dir + "/tskarvel";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  setenv("TSAN_OPTIONS", "halt_on_error=1 exitcode=66 second_deadlock_stack=1", 1);
  struct Case {
    std::string name, relay;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {"t_count", "", {"--count", kQuestion}, 0},
      {"t_list", "", {"--max", "2", kQuestion}, 0},
      {"t_marc", "", {"--hunfile", dir + "/t.mrc", "--hunchset", "utf8", kQuestion}, 0},
      {"t_comp", "", {"--compression", "2", "--dref", kQuestion}, 0},
      {"t_cut", "cut-inside:0101", {"--count", kQuestion}, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = c.relay.empty() ? server->Port() : StartRelay(c.relay, c.name);
    ASSERT_NE(port, 0);
    WriteConfig("skarvel", c.name, port);
    Outcome o = Run("tskarvel", c.name, c.args, 300);
    EXPECT_EQ(o.Err.find("ThreadSanitizer"), std::string::npos) << o.Err;
    EXPECT_EQ(o.Status, c.code) << o.Err << o.Log;
  }
  unsetenv("TSAN_OPTIONS");
  EXPECT_GT(ReadAll(dir + "/t.mrc").size(), 100u);
}

}  // namespace
