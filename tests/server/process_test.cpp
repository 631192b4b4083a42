// The server process end to end: started through the process contract on a fresh sample
// database, stopped by signals, refused at start for each reason, killed by a fault.
#include "dorvik_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

const std::string kBin = VK_BINARY_DIR;

// A process ended by a signal gives -1, which matches none of the exit codes expected in these
// tests.
int ExitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// Positions of the texts in the log, each after the previous one; false when one is missing.
::testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (auto& t : texts) {
    size_t p = log.find(t, at);
    if (p == std::string::npos)
      return ::testing::AssertionFailure() << "missing in order: \"" << t << "\"\n" << log;
    // The search goes on after the end of the match, so a text listed twice must also occur twice
    // in the log.
    at = p + t.size();
  }
  return ::testing::AssertionSuccess();
}

std::string LastLine(const std::string& log) {
  // Line ends at the close of the log are cut first; otherwise the last line would come out empty.
  // A log of a single line is returned whole.
  std::string s = log;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  size_t p = s.find_last_of('\n');
  return p == std::string::npos ? s : s.substr(p + 1);
}

// Starts until the port was free (exit 3 with "IPX/TCPIP" means it was taken meanwhile).
bool StartReady(TDorvikRun& r, const std::vector<std::string>& extra = {}) {
  // Another program can take the chosen port before the server binds it. Only that refusal leads
  // to another try, with the configuration written anew; any other failure returns at once, so
  // that a real fault is not hidden by repeating.
  for (int tries = 0; tries < 3; ++tries) {
    if (!r.Start(extra)) return false;
    if (r.WaitReady()) return true;
    int st = r.Wait(5);
    if (ExitCode(st) != 3 || r.Stderr().find("IPX/TCPIP") == std::string::npos) return false;
    r.WriteConfig();
  }
  return false;
}

}  // namespace

TEST(ServerProcess, StopsBySigtermAndSigintWithExitCode2) {
  for (int sig : {SIGTERM, SIGINT}) {
    TDorvikRun r(kBin);
    // Status flags belong to the open file, which the server shares with this test through
    // inheritance. A non-blocking flag left behind would outlive the server, so the value is taken
    // before the start and compared after the end.
    int before = r.StdinFlags();
    ASSERT_TRUE(StartReady(r)) << r.Log() << r.Stderr();
    struct stat st;
    ASSERT_EQ(stat(r.PidFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat(r.LogFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    std::string pid = std::to_string(r.Pid()) + "\n";
    FILE* f = fopen(r.PidFile().c_str(), "r");
    char buf[32] = "";
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    fclose(f);
    EXPECT_EQ(std::string(buf), pid);
    EXPECT_TRUE(r.StdinFlags() & O_NONBLOCK) << "the loop reads standard input without blocking";
    // The monotonic clock is not moved by changes of the system time, so the difference is the
    // real length of the stop.
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    r.Signal(sig);
    int status = r.Wait(15);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(ExitCode(status), 2) << "signal " << sig;
    // The stop waits for its conditions, not for the clock (it slept a whole second once).
    double stop_s = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    // The limit is checked only on request, as a busy machine can exceed 0.9 seconds without any
    // change in the server.
    if (std::getenv("VK_TIMING_TESTS")) {
      EXPECT_LT(stop_s, 0.9) << "signal " << sig;
    }
    std::string log = r.Log();
    // The order shows that the database is closed before communication, and the exit message comes
    // after both. The 2 in the messages is the exit code checked above.
    EXPECT_TRUE(InOrder(log, {"dorvik indul: pid", u8"Hálózati tömörítés: Modulok",
                              u8"Napló szinkronizálás: Késleltetett", u8"Adatbázis megnyitás ... OK",
                              u8"Varkona server működik", u8"Szerver leállítás indul (2)",
                              u8"Adatbázis lezárás ... OK(0)", u8"Kommunikáció lezárása ... OK",
                              u8"Varkona server kilépett (2)"}));
    // InOrder would accept more text after its last match, so this makes sure that nothing is
    // logged after the exit message.
    EXPECT_NE(LastLine(log).find(u8"Varkona server kilépett (2)"), std::string::npos);
    EXPECT_NE(access(r.PidFile().c_str(), F_OK), 0) << "pid file removed";
    EXPECT_NE(access((r.LogDir() + "/.qv_vezer.sock").c_str(), F_OK), 0);
    EXPECT_EQ(r.StdinFlags(), before) << "standard input's flags restored";
  }
}

TEST(ServerProcess, RefusedStartsAndTheirExitCodes) {
  {  // no parameter file: 3
    TDorvikRun r(kBin);
    // Each block spoils one thing in a fresh run directory, so the exit code can have only that
    // cause. Start is used without WaitReady, because the server is expected to end by itself.
    unlink((r.Run() + "/qvcomm.cfg").c_str());
    ASSERT_TRUE(r.Start());
    EXPECT_EQ(ExitCode(r.Wait(20)), 3);
    EXPECT_NE(r.Stderr().find("IPX/TCPIP"), std::string::npos);
    EXPECT_NE(LastLine(r.Log()).find(u8"Varkona server kilépett (3)"), std::string::npos);
    EXPECT_NE(access(r.PidFile().c_str(), F_OK), 0);
  }
  {  // no description module: 5
    TDorvikRun r(kBin);
    unlink((r.Run() + "/wqm/dbdescx.wqm").c_str());
    ASSERT_TRUE(r.Start());
    EXPECT_EQ(ExitCode(r.Wait(20)), 5);
    EXPECT_TRUE(InOrder(r.Log(), {u8"Adatbázis megnyitás ... ", "sikertelen (",
                                  "DbDesc betoltes sikertelen (" + r.Run() +
                                      "/wqm/dbdescx.wqm)",
                                  u8"Varkona server kilépett (5)"}));
  }
  {  // a sync mode that is not accepted: 11, and only the last shutdown step
    TDorvikRun r(kBin);
    int before = r.StdinFlags();
    ASSERT_TRUE(r.Start({"-sync:xyz"}));
    EXPECT_EQ(ExitCode(r.Wait(20)), 11);
    std::string log = r.Log();
    EXPECT_NE(log.find(u8"HIBA: Rossz szinkronizációs mód: 'xyz'"), std::string::npos) << log;
    // A bad sync mode stops the start so early that not even the exit message is logged, unlike
    // codes 3 and 5 above.
    EXPECT_EQ(log.find(u8"kilépett"), std::string::npos);
    EXPECT_NE(access(r.PidFile().c_str(), F_OK), 0);
    EXPECT_EQ(r.StdinFlags(), before);
  }
}

TEST(ServerProcess, KilledServersDatabaseIsRefused) {
  TDorvikRun r(kBin);
  ASSERT_TRUE(StartReady(r)) << r.Log();
  // SIGKILL cannot be caught, so no shutdown step runs and the database stays as a running server
  // holds it.
  r.Signal(SIGKILL);
  r.Wait(10);
  ASSERT_TRUE(r.Start());
  EXPECT_EQ(ExitCode(r.Wait(20)), 4);
  EXPECT_NE(r.Log().find(u8"Hiba: Sérült, rossz adatbázis"), std::string::npos) << r.Log();
  // Without the database checks the start gets further and then fails on opening the journal. The
  // exit code is 4 both times, so the log text is what tells the two refusals apart.
  ASSERT_TRUE(r.Start({"-nodbcheck"}));
  int st = r.Wait(20);
  EXPECT_EQ(ExitCode(st), 4);
  EXPECT_NE(r.Log().find(u8"Hiba: Napló megnyitás"), std::string::npos) << r.Log();
}

TEST(ServerProcess, SecondServerOnTheSameDatabaseIsRefused) {
  TDorvikRun r(kBin);
  ASSERT_TRUE(StartReady(r)) << r.Log();
  pid_t first = r.Pid();
  // A second server of another run directory, port and log on the first one's database.
  TDorvikRun r2(kBin);
  // The second server is started by hand so that it can be given the first one's database with -D,
  // while its program, log and pid directories come from r2. Only the database is shared, so only
  // that can cause the refusal.
  pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("VARKONA_LOGPATH", r2.LogDir().c_str(), 1);
    setenv("VARKONA_PIDPATH", r2.PidDir().c_str(), 1);
    std::string exe = r2.Run() + "/dorvik", d = "-D" + r.Db();
    execl(exe.c_str(), exe.c_str(), d.c_str(), (char*)nullptr);
    // Reached only when exec fails; 127 keeps that apart from the refusal's code 4.
    _exit(127);
  }
  int st = 0;
  // Polls up to 400 times at 50 ms, about 20 seconds. If the child has not ended by then, st is
  // still 0 and the check for 4 fails instead of the test hanging.
  for (int i = 0; i < 400 && waitpid(second, &st, WNOHANG) != second; ++i) usleep(50000);
  EXPECT_EQ(ExitCode(st), 4);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(kill(first, 0), 0) << "the first server keeps running";
  r.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(r.Wait(15)), 2);
}

TEST(ServerProcess, SegmentationFaultKillsTheProcessAndRestoresStdin) {
  TDorvikRun r(kBin);
  int before = r.StdinFlags();
  ASSERT_TRUE(StartReady(r)) << r.Log();
  // The server logs the fault and puts standard input back, yet must still die by the signal
  // itself, so that its parent sees a crash and not an exit code. Both codes in the log are 0000
  // because no request was served.
  r.Signal(SIGSEGV);
  int st = r.Wait(10);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_TRUE(InOrder(r.Log(), {"Signal 11. Elszallas !", "ActCode: 0000, LastCode: 0000"}))
      << r.Log();
  EXPECT_EQ(r.StdinFlags(), before);
}

TEST(ServerProcess, LoopbackRequestsRefusalsAndLoad) {
  TDorvikRun r(kBin);
  ASSERT_TRUE(StartReady(r)) << r.Log();
  // The time limit turns a hung script into a non-zero status, and its error output joins the text
  // shown on failure.
  std::string cmd = "timeout 300 python3 " + std::string(VK_SOURCE_DIR) +
                    "/tests/server/dorvik_wire.py " + std::to_string(r.Port()) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char b[512];
  while (fgets(b, sizeof b, p)) out += b;
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  r.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(r.Wait(15)), 2);
}

TEST(ServerProcess, StartLinesOfOptionsAndPortTaken) {
  {
    TDorvikRun r(kBin);
    // An unknown compression value is only reported and the default "Modulok" stays, whereas a bad
    // -sync value ends the start with code 11.
    ASSERT_TRUE(StartReady(r, {"-nosync", "-compression:xyz", "-End:23:59"})) << r.Log();
    r.Signal(SIGTERM);
    EXPECT_EQ(ExitCode(r.Wait(15)), 2);
    EXPECT_TRUE(InOrder(r.Log(), {u8"HIBA: ismeretlen /compression paraméter: xyz",
                                  u8"Hálózati tömörítés: Modulok", u8"Napló szinkronizálás: Nincs",
                                  u8"Adatbázis megnyitás ... OK", u8"Automatikus kilépés: 23:59",
                                  u8"Varkona server működik"}));
  }
  {  // the port is held by another listener: 3 with "IPX/TCPIP"
    TDorvikRun r(kBin);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(r.Port()));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    // Plain Start is used on purpose: StartReady would take this refusal for a lost race and try
    // again. The listener is closed only after the server has ended.
    ASSERT_TRUE(r.Start());
    EXPECT_EQ(ExitCode(r.Wait(20)), 3);
    close(s);
    EXPECT_NE(r.Stderr().find("IPX/TCPIP"), std::string::npos) << r.Stderr();
    EXPECT_NE(LastLine(r.Log()).find(u8"Varkona server kilépett (3)"), std::string::npos);
  }
}
