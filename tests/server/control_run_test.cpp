// dorvik as operators and clients meet it: the control socket (a peer in Python's socket module),
// the terminal, exits and their codes, the module download over loopback and the packet trace.
#include "run_fixture.h"
#include "pipe_write.h"

#include <poll.h>
#include <sys/un.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <regex>

namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

class ControlRun : public DorvikRunTest {
 protected:
  std::string Sock() { return (dir / "log" / ".qv_vezer.sock").string(); }
  // Sends a command text through the control socket with Python's socket module, ends the
  // sending, and returns what the server wrote until it closed the connection (bounded).
  std::string Command(const std::string& text) {
    std::string py =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
        "s.settimeout(20)\n"
        "s.connect(sys.argv[1])\n"
        "s.sendall(sys.argv[2].encode())\n"
        "s.shutdown(socket.SHUT_WR)\n"
        "d=b''\n"
        "while True:\n"
        "  try:\n"
        "    b=s.recv(65536)\n"
        "  except Exception:\n"
        "    break\n"
        "  if not b: break\n"
        "  d+=b\n"
        "sys.stdout.buffer.write(d)\n";
    std::string cmd = "python3 -c " + Quote(py) + " " + Quote(Sock()) + " " + Quote(text);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char b[4096];
      size_t n;
      while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
      pclose(p);
    }
    return out;
  }
  // Waits (bounded) until the control socket listens. The file appears at bind(), a moment
  // before listen(), so the file alone is not enough: /proc/net/unix shows the accepting flag.
  bool SocketUp() {
    const std::string path = Sock();
    for (int i = 0; i < 400; ++i) {
      std::ifstream net("/proc/net/unix");
      std::string line;
      while (std::getline(net, line)) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path))
          continue;
        std::istringstream f(line);
        std::string num, refs, proto, flags;
        f >> num >> refs >> proto >> flags;
        if (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) return true;  // accepting
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The next answer on a connection without sending (empty when none came in time).
  static std::vector<uint8_t> Next(Conn* c) {
    for (;;) {
      uint16_t h[4];
      if (!c->Header(h)) return {};
      if (h[0] != 0x8D) continue;
      if (!c->Fill(h[3])) return {};
      std::vector<uint8_t> a(c->buf.begin() + 16, c->buf.begin() + h[3]);
      c->buf.erase(c->buf.begin(), c->buf.begin() + h[3]);
      return a;
    }
  }
  bool Registered(Conn* c) { return Code(c->Ask(Reg(), 2)) == 0x810C; }
  bool RoundTrip(Conn* c, uint16_t pid) {
    std::vector<uint8_t> t = {0x0B, 0x01};
    return Code(c->Ask(t, pid)) == 0x8202;
  }
};

TEST_F(ControlRun, ExitsThroughTheSocketAndTheTerminal) {
  // X then A through the socket: 207 to the registered user, exit code 2.
  Conn c;
  ASSERT_TRUE(Start({}, &c)) << Texts();
  ASSERT_TRUE(Registered(&c));
  ASSERT_TRUE(SocketUp());
  Command("XA\n");
  EXPECT_EQ(Err(Next(&c)), 207);
  EXPECT_EQ(ExitCode(), 2) << Texts();
  close(c.fd);

  // The same from the terminal: exit code 0.
  Conn d;
  ASSERT_TRUE(Start({}, &d)) << Texts();
  ASSERT_TRUE(Registered(&d));
  ASSERT_EQ(PipeWrite(stdin_w, "XA", 2), 2);
  EXPECT_EQ(Err(Next(&d)), 207);
  EXPECT_EQ(ExitCode(), 0) << Texts();
  close(d.fd);

  // X and T with nobody to warn: the countdown is skipped.
  Conn e;
  ASSERT_TRUE(Start({}, &e)) << Texts();
  ASSERT_TRUE(RoundTrip(&e, 3));
  ASSERT_EQ(PipeWrite(stdin_w, "XT", 2), 2);
  EXPECT_EQ(ExitCode(), 0) << Texts();
  close(e.fd);
}

TEST_F(ControlRun, CountdownLineAndStatusTextReachThePeer) {
  Conn c;
  ASSERT_TRUE(Start({}, &c)) << Texts();
  ASSERT_TRUE(Registered(&c));
  ASSERT_TRUE(SocketUp());
  std::string s = Command("S\n");
  EXPECT_NE(s.find("Statisztika"), std::string::npos) << s;
  EXPECT_NE(s.find("Packet statistics"), std::string::npos) << s;
  // A logged-in user keeps the countdown going (registered-only nodes count as nobody).
  ASSERT_EQ(Code(c.Ask(Login("anna", pw), 4)), 0x8202);
  std::string x = Command("XT\n");
  EXPECT_NE(x.find("10 perc m"), std::string::npos) << x;
  EXPECT_EQ(Err(Next(&c)), 205);
  std::string m = Command("M\n");
  EXPECT_NE(m.find("visszavonva"), std::string::npos) << m;
  // Drop this client by its node number, then purge: its connection closes.
  std::string n = std::to_string(c.node);
  Command("U" + n + "U\n");
  Command("3\n");
  uint8_t b;
  EXPECT_LE(recv(c.fd, &b, 1, 0), 0) << "connection closed";
  EXPECT_NE(ReadAllText(dir / "log" / "dorvik.log").find("megszunt"), std::string::npos)
      << Texts();
  close(c.fd);
}

TEST_F(ControlRun, SocketModeUmaskAndASilentPeer) {
  if (Sh("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  wrap = {"strace", "-f", "-o", (dir / "strace.txt").string(), "-e", "trace=umask,bind,chmod"};
  Conn c;
  ASSERT_TRUE(Start({}, &c)) << Texts();
  ASSERT_TRUE(SocketUp());
  struct stat st;
  ASSERT_EQ(stat(Sock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A peer that connects and sends nothing: requests are still served, and it is closed.
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", Sock().c_str());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (uint16_t i = 0; i < 20; ++i) EXPECT_TRUE(RoundTrip(&c, uint16_t(10 + i)));
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  char b[256];
  while (read(s, b, sizeof b) > 0) {
  }
  close(s);
  // The next command works.
  std::string t = Command("1\n");
  EXPECT_NE(t.find("Teszt m"), std::string::npos) << t;
  // A peer that closes right after sending disturbs nothing.
  s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(send(s, "C\n", 2, MSG_NOSIGNAL), 2);
  close(s);
  EXPECT_TRUE(RoundTrip(&c, 99));
  Stop();
  close(c.fd);
  std::string tr = ReadAllText(dir / "strace.txt");
  size_t um = tr.find("umask(0117)");
  size_t bd = tr.find(".qv_vezer.sock");
  ASSERT_NE(um, std::string::npos) << tr;
  ASSERT_NE(bd, std::string::npos) << tr;
  EXPECT_LT(um, bd) << tr;
  EXPECT_NE(tr.find("bind("), std::string::npos);
}

TEST_F(ControlRun, DebugFlagTwoReadsNeitherTerminalNorSocket) {
  env = {{"VARKONA_DEBUG_FLAG", "2"}};
  Conn c;
  ASSERT_TRUE(Start({}, &c)) << Texts();
  ASSERT_EQ(PipeWrite(stdin_w, "XA", 2), 2);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_TRUE(RoundTrip(&c, uint16_t(20 + i)));
  EXPECT_FALSE(fs::exists(Sock()));
  Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << Texts();
  close(c.fd);
}

TEST_F(ControlRun, ModuleDownloadOverLoopback) {
  std::mt19937 r(5);
  std::string file(60001, '\0');
  for (char& ch : file) ch = char(r());
  std::ofstream(exe / "wqm" / "probe.wqm", std::ios::binary) << file;
  Conn c;
  ASSERT_TRUE(Start({}, &c)) << Texts();
  ASSERT_TRUE(Registered(&c));
  std::vector<uint8_t> rq = {0x01, 0x01, 'P', 'R', 'O', 'B', 'E'};
  rq.resize(20, 0);
  std::vector<uint8_t> a = c.Ask(rq, 31);
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(a.size(), 26u) << i;
    EXPECT_EQ(Code(a), 0x8110);
    EXPECT_EQ(a[2] | a[3] << 8, i);
    EXPECT_EQ(a[4] | a[5] << 8, 3);
    joined.append(reinterpret_cast<const char*>(a.data()) + 26, a.size() - 26);
    if (i < 2) a = Next(&c);
  }
  EXPECT_TRUE(joined == file);
  std::vector<uint8_t> bad = {0x01, 0x01, '.', '.', '/', 'x'};
  bad.resize(20, 0);
  EXPECT_EQ(Err(c.Ask(bad, 32)), 204);
  close(c.fd);
}

TEST_F(ControlRun, TraceWritesTheSrTestLine) {
  Conn c;
  ASSERT_TRUE(Start({"-logon"}, &c)) << Texts();
  ASSERT_TRUE(RoundTrip(&c, 0x2345));
  Stop();
  close(c.fd);
  std::string log = ReadAllText(dir / "log" / "dorvik.log");
  EXPECT_NE(log.find(">>>[2345]:srTest: <<<8202 [2345]:apOk: OK"), std::string::npos) << log;
}

}  // namespace
