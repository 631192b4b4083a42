// A running dorvik for end-to-end tests: a scratch sample database with the user anna, the program
// copied beside its parameter file on a free loopback port, standard input from a pipe the test
// holds, and a client of the frame protocol written from its format. Every wait is bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_server.h"
#include "loopback_port.h"
#include "qvuserstr.h"

namespace fs = std::filesystem;

namespace {

std::string Own(const std::string& ascii) {
  char buf[256];
  AsciiToUserN(ascii.c_str(), buf, sizeof buf);
  return buf;
}

int Sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadAllText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Conn {
  int fd = -1;
  uint16_t node = 0;
  std::vector<uint8_t> buf;

  bool Fill(size_t n) {
    while (buf.size() < n) {
      uint8_t b[65536];
      ssize_t r = recv(fd, b, sizeof b, 0);
      if (r <= 0) return false;
      buf.insert(buf.end(), b, b + r);
    }
    return true;
  }
  bool Header(uint16_t h[4]) {
    if (!Fill(8)) return false;
    memcpy(h, buf.data(), 8);
    buf.erase(buf.begin(), buf.begin() + 8);
    return true;
  }
  // from: the loopback address to speak from (host order, e.g. 0x7F000102), 0 for any.
  bool Connect(int port, uint32_t from = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (from) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_addr.s_addr = htonl(from);
      if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    uint16_t h[4];
    if (!Header(h) || h[0] != 0x8C) return false;
    node = h[1];
    uint16_t r[4] = {0x0C, node, h[2], node};
    return send(fd, r, 8, MSG_NOSIGNAL) == 8;
  }
  // One request; the answer's body (empty when none came).
  std::vector<uint8_t> Ask(const std::vector<uint8_t>& body, uint16_t pid, bool want = true) {
    std::vector<uint8_t> b = body;
    if (b.size() < 16) b.resize(16, 0);
    uint16_t len = uint16_t(b.size());
    std::vector<uint8_t> p(16, 0);
    uint16_t hdr[6] = {0, 0, 0, 0x1234, pid, len};
    memcpy(p.data() + 4, hdr, 12);
    p.insert(p.end(), b.begin(), b.end());
    uint16_t fh[4] = {0x0D, node, pid, uint16_t(p.size())};
    send(fd, fh, 8, MSG_NOSIGNAL);
    send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    if (!want) return {};
    for (;;) {
      uint16_t h[4];
      if (!Header(h)) return {};
      if (h[0] != 0x8D) continue;
      if (!Fill(h[3])) return {};
      std::vector<uint8_t> a(buf.begin() + 16, buf.begin() + h[3]);
      buf.erase(buf.begin(), buf.begin() + h[3]);
      return a;
    }
  }
};

std::vector<uint8_t> Reg() {
  std::vector<uint8_t> b = {0x02, 0x01, 201, 0};
  b.resize(12, 0);
  b.push_back(0x11);
  b.push_back(0x11);
  b.resize(22, 0);
  return b;
}

std::vector<uint8_t> Login(const std::string& acct, const std::string& pw, uint8_t unum = 1) {
  std::vector<uint8_t> b = {0x04, 0x01};
  b.resize(8, 0);
  std::string n = Own(acct);
  n.resize(30, '\0');
  b.insert(b.end(), n.begin(), n.end());
  b.push_back(unum);
  std::string o = Own(acct);
  b.push_back(uint8_t(o.size()));
  b.insert(b.end(), o.begin(), o.end());
  b.push_back(uint8_t(pw.size()));
  b.insert(b.end(), pw.begin(), pw.end());
  return b;
}

uint16_t Code(const std::vector<uint8_t>& a) { return a.size() >= 2 ? uint16_t(a[0] | a[1] << 8) : 0; }
int Err(const std::vector<uint8_t>& a) {
  return a.size() >= 6 && Code(a) == 0x8FF0 ? int16_t(a[4] | a[5] << 8) : 0;
}

}  // namespace

// A scratch database with the user anna, dorvik copied beside its parameter file, started with
// the given options; stopped (SIGTERM, bounded) by Stop.
class DorvikRunTest : public ::testing::Test {
 protected:
  fs::path dir, db, exe;
  std::string bin = VK_BINARY_DIR;
  const std::string pw = "Pw-Secret-42", admin_pw = "Adm-Secret-7";
  pid_t child = -1;
  int port = 0;
  int stdin_w = -1;                                     // the test's end of standard input
  std::vector<std::pair<std::string, std::string>> env;  // more environment for the next start
  std::vector<std::string> wrap;                         // a program that runs dorvik (strace)
  bool gone = false;
  int st = 0;

  void SetUp() override {
    char t[] = "/tmp/vk_login_run_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    db = dir / "db";
    exe = dir / "bin";
    fs::create_directories(exe);
    std::ofstream(dir / "pw") << pw << "\n";
    std::ofstream(dir / "apw") << admin_pw << "\n";
    ASSERT_EQ(Sh(bin + "/sampledb create " + db.string() + " --password-file " +
                 (dir / "apw").string() + " >/dev/null"),
              0);
    ASSERT_EQ(Sh(bin + "/sampledb user " + db.string() + " anna --password-file " +
                 (dir / "pw").string() + " >/dev/null"),
              0);
    fs::copy_file(bin + "/dorvik", exe / "dorvik");
    fs::permissions(exe / "dorvik", fs::perms::owner_all);
    fs::copy(db / "wqm", exe / "wqm", fs::copy_options::recursive);
    fs::create_directories(dir / "log");
  }
  void TearDown() override {
    Stop();
    Sh("rm -rf " + dir.string());
  }

  // Starts dorvik and connects one client (false when it never came up).
  bool Start(const std::vector<std::string>& opts, Conn* c) {
    port = FreeLoopbackPort();
    if (!WriteTestQvcomm((exe / "qvcomm.cfg").string(), port)) return false;
    gone = false;
    int in[2];
    if (pipe(in) != 0) return false;
    child = fork();
    if (child < 0) return false;
    if (child == 0) {
      setpgid(0, 0);  // its own group: a wrapper (strace) and dorvik are stopped together
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      setenv("VARKONA_LOGPATH", (dir / "log").c_str(), 1);
      setenv("VARKONA_PIDPATH", (dir / "log").c_str(), 1);
      FILE* out = fopen((dir / "console.txt").c_str(), "a");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      std::string d = "-D" + db.string();
      std::vector<const char*> argv = {"dorvik", d.c_str()};
      for (const auto& o : opts) argv.push_back(o.c_str());
      argv.push_back(nullptr);
      std::string prog = (exe / "dorvik").string();
      if (!wrap.empty()) {
        std::vector<const char*> w;
        for (const auto& x : wrap) w.push_back(x.c_str());
        w.push_back(prog.c_str());
        w.insert(w.end(), argv.begin() + 1, argv.end());
        execvp(w[0], const_cast<char* const*>(w.data()));
        _exit(127);
      }
      execv(prog.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    setpgid(child, child);
    close(in[0]);
    stdin_w = in[1];
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = waitpid(child, &st, WNOHANG) == child;
      if (!gone && c->Connect(port)) return true;
      if (c->fd >= 0) close(c->fd);
      c->fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void Stop() {
    if (child <= 0) return;
    // The whole group: a wrapper that is signalled alone lets its traced dorvik run on.
    if (!gone) kill(-child, SIGTERM);
    for (int i = 0; i < 300 && !gone; ++i) {
      if (waitpid(child, &st, WNOHANG) == child) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i == 299) {
        kill(-child, SIGKILL);
        waitpid(child, &st, 0);
      }
    }
    // Nothing of the group outlives the test (a wrapped dorvik may end after its wrapper).
    for (int i = 0; i < 100 && kill(-child, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (kill(-child, 0) == 0) kill(-child, SIGKILL);
    child = -1;
    if (stdin_w >= 0) close(stdin_w);
    stdin_w = -1;
  }
  // Waits (bounded) for the process to end; its exit code, -1 when it did not end.
  int ExitCode(int limit_s = 30) {
    for (int i = 0; i < limit_s * 20 && !gone; ++i) {
      if (waitpid(child, &st, WNOHANG) == child) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) return -1;
    child = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string Texts() {
    return ReadAllText(dir / "console.txt") + ReadAllText(dir / "log" / "dorvik.log");
  }
  std::vector<uint8_t> Listing(Conn* c, uint16_t pid) {
    std::vector<uint8_t> feat = {0x1B, 0x01, 0, 0, 0, 0, 2, 0};
    return c->Ask(feat, pid);
  }
};

