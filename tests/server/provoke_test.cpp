// The server's two fatal paths, provoked by a test handler inside a real server process: this
// test program, started as RUN/dorvik with VK_DORVIK_PROVOKE set, runs the server instead of its
// tests, with the system group's handler replaced. A registration request (0x0102) whose first
// body byte is 'C' reports a storage-engine consistency failure; 'A' calls the write cache's
// fatal-failure hook; 'S' faults at once; 'F' faults during shutdown after communication closed.
#include "dorvik_run.h"
#include "errans.h"
#include "labrec.h"
#include "qvfcache.h"
#include "srvloop.h"
#include "server_instead.h"
#include "srvmain.h"
#include "srvroute.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int g_aborts = 0;

// A store into a page without access.
void Fault() {
  // A page without access makes the store a genuine memory fault raised by the processor, not a
  // signal sent from outside. The volatile qualifiers keep the compiler from dropping the store or
  // reasoning about the address.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  volatile int* volatile p = static_cast<volatile int*>(page);
  *p = 1;
}

int Provoke(PPacket p) {
  // The server's own packets also reach this handler. They have no client waiting for an answer,
  // so they are just freed.
  if (PacketOrigin(p) == poServer) {
    _FreePacket(p);
    return 0;
  }
  if (p->Code != 0x0102) return X_SendError(p, errInvSerReq);
  // The first two bytes of the body are the code, so the byte at index 2 is the first one the
  // request can choose.
  char what = reinterpret_cast<char*>(p)[2];
  if (what == 'C') {
    // The number is set before the answer goes out; the log later shows it as "lab:0123".
    CriticalLabError = 0x0123;
    return X_SendError(p, errCritical);
  }
  if (what == 'A') {
    // Its destructor writes to standard error, which proves that the abort hook came back and the
    // handler ended normally, with its local objects destroyed.
    struct Owned {
      ~Owned() { std::fprintf(stderr, "handler object destroyed\n"); }
    } owned;
    ++g_aborts;
    if (FcAbortF) FcAbortF();
    return X_SendError(p, errCritical);
  }
  if (what == 'S') Fault();
  // This only arms the fault. The request gets the ordinary refusal below, and the fault comes
  // when the server is told to stop.
  if (what == 'F') ShutdownTestHook = Fault;
  return X_SendError(p, errInvSerReq);
}

// Runs the server in place of the tests when asked to (before the first test, when every
// static object of the libraries is constructed).
struct ServerInstead : ::testing::Environment {
  void SetUp() override {
    if (!getenv("VK_DORVIK_PROVOKE")) return;
    // The replacement waits for the hook because the server installs its own handlers while
    // starting; routing the group earlier could be undone by that.
    ServicesInstalledHook = [] { RouteGroupForTests(1, Provoke); };
    vktest::RunServerInstead();
  }
};
::testing::Environment* const g_serverInstead =
    ::testing::AddGlobalTestEnvironment(new ServerInstead);

int ExitCode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// One registration request with the given first body byte; the error code of its answer.
int Request(int port, char what) {
  // Results below zero tell where the exchange stopped: -1 no connection, -2 no greeting, -3 no
  // answer. The receive limit of 10 seconds keeps a dead or silent server from blocking the test.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  auto readn = [&](void* b, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(s, static_cast<char*>(b) + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  };
  uint16_t h[4];
  if (!readn(h, 8)) return -2;
  // The server speaks first with four 16-bit words, and the reply must carry back its second and
  // third word.
  uint16_t reply[4] = {0x0C, h[1], h[2], h[1]};
  send(s, reply, 8, MSG_NOSIGNAL);
  // A 16-byte header and a 22-byte body, 38 bytes in all. The error field is at 6, the packet id
  // at 12, the body length at 14 and the code at 16, which puts the chosen letter at 18, index 2
  // of the body.
  uint8_t pck[16 + 22] = {};
  uint16_t pid = 2, len = 22, err = 0x0100, code = 0x0102;
  memcpy(pck + 6, &err, 2);
  memcpy(pck + 12, &pid, 2);
  memcpy(pck + 14, &len, 2);
  memcpy(pck + 16, &code, 2);
  pck[18] = uint8_t(what);
  uint16_t dh[4] = {0x0D, h[1], pid, uint16_t(sizeof pck)};
  send(s, dh, 8, MSG_NOSIGNAL);
  send(s, pck, sizeof pck, MSG_NOSIGNAL);
  int result = -3;
  for (;;) {
    uint16_t f[4];
    if (!readn(f, 8)) break;
    // Frames of other kinds are passed over. A 0x8D frame gives in its last word the size of the
    // packet that follows, and the answer's error code is at 20, four bytes into the body after
    // the 16-byte header.
    if (f[0] != 0x8D) continue;
    std::vector<uint8_t> body(f[3]);
    if (!readn(body.data(), body.size())) break;
    int16_t e;
    memcpy(&e, body.data() + 20, 2);
    result = e;
    break;
  }
  close(s);
  return result;
}

bool StartReadyEnv(TDorvikRun& r, const std::vector<std::string>& extra = {}) {
  // The child inherits the variable at its start. It is removed again whether or not the start
  // worked, so that it does not stay set in the test process.
  setenv("VK_DORVIK_PROVOKE", "1", 1);
  bool ok = r.Start(extra) && r.WaitReady();
  unsetenv("VK_DORVIK_PROVOKE");
  return ok;
}

std::string Self() {
  char b[4096];
  // readlink does not end the text with a zero, so the returned length is used. This path makes
  // the test program itself run as dorvik.
  ssize_t n = readlink("/proc/self/exe", b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ServerMainLoop, ConsistencyFailureEndsWithCode6AndTheDatabaseStaysRefused) {
  TDorvikRun r(VK_BINARY_DIR, Self());
  ASSERT_TRUE(StartReadyEnv(r)) << r.Log() << r.Stderr();
  EXPECT_EQ(Request(r.Port(), 'C'), 212);
  int st = r.Wait(20);
  EXPECT_EQ(ExitCode(st), 6) << r.Log();
  std::string log = r.Log();
  EXPECT_NE(log.find("!!! Kritikus hiba (lab:0123)"), std::string::npos) << log;
  // The database is deliberately not closed after such a failure, which is why the next start
  // below refuses it with code 4.
  EXPECT_EQ(log.find(u8"Adatbázis lezárás"), std::string::npos);
  EXPECT_NE(log.find("!!! Kritikus AB hiba !!!"), std::string::npos);
  EXPECT_NE(log.find(u8"Varkona server kilépett (6)"), std::string::npos);
  // The program started is still this test program, so the variable is needed again, or it would
  // run its tests instead of the server.
  setenv("VK_DORVIK_PROVOKE", "1", 1);
  ASSERT_TRUE(r.Start());
  unsetenv("VK_DORVIK_PROVOKE");
  EXPECT_EQ(ExitCode(r.Wait(20)), 4) << "refused until it is checked";
}

TEST(ServerMainLoop, AbortServerEndsWithCode2AfterTheHandlerReturns) {
  TDorvikRun r(VK_BINARY_DIR, Self());
  ASSERT_TRUE(StartReadyEnv(r)) << r.Log() << r.Stderr();
  EXPECT_EQ(Request(r.Port(), 'A'), 212);
  int st = r.Wait(20);
  EXPECT_EQ(ExitCode(st), 2) << r.Log();
  std::string log = r.Log();
  EXPECT_EQ(Count(log, "AbortServer hivas"), 1u) << log;
  EXPECT_NE(r.Stderr().find("handler object destroyed"), std::string::npos);
  // Unlike the consistency failure, this stop goes through the normal shutdown: the database is
  // closed and the code is 2.
  EXPECT_NE(log.find(u8"Adatbázis lezárás"), std::string::npos);
  EXPECT_NE(log.find(u8"Varkona server kilépett (2)"), std::string::npos);
}

TEST(ServerProcess, RealFaultsKillTheProcessBySigsegv) {
  for (char what : {'S', 'F'}) {
    TDorvikRun r(VK_BINARY_DIR, Self());
    int before = r.StdinFlags();
    ASSERT_TRUE(StartReadyEnv(r)) << r.Log() << r.Stderr();
    // For 'S' the server dies inside the handler, so the answer is not checked. For 'F' the
    // refusal 133 must arrive first, and SIGTERM then starts the shutdown that faults.
    int answer = Request(r.Port(), what);
    if (what == 'F') {
      EXPECT_EQ(answer, 133);
      r.Signal(SIGTERM);
    }
    int st = r.Wait(20);
    ASSERT_TRUE(WIFSIGNALED(st)) << what << " status " << st << r.Log() << r.Stderr();
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    std::string log = r.Log();
    if (what == 'S') {
      EXPECT_NE(log.find("Signal 11. Elszallas !"), std::string::npos) << log;
      EXPECT_NE(log.find("ActCode: 0102, LastCode: 011d"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(u8"Kommunikáció lezárása ... OK"), std::string::npos) << log;
      // A fault during shutdown is logged with a different text from one while serving, and the
      // process must still die by SIGSEGV with standard input restored.
      EXPECT_NE(log.find("Signal 11. Elszallas lenne!"), std::string::npos) << log;
    }
    EXPECT_EQ(r.StdinFlags(), before);
  }
}
