// clinet against the real dorvik on a sample database: connection and srTest round trips, the
// server's address filter refusing the client, and a server stop seen as a lost connection
// followed by a reconnection in reconnect mode. Every wait is bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "dorvik_run.h"
#include "pipe_write.h"

namespace {

const std::string kBin = VK_BINARY_DIR;

// clinet as a child: commands to its standard input, lines from its standard output.
class Clinet {
 public:
  explicit Clinet(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      std::vector<std::string> all{kBin + "/clinet"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Clinet() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (PipeWrite(to_, l.data(), l.size()) < 0) ADD_FAILURE() << "write to clinet";
  }
  // The first line starting with prefix within the time (every line read is kept in Seen).
  std::string Expect(const std::string& prefix, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        Seen.push_back(line);
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }
  // Ends the input and waits for the exit status (-1 when it does not end in time).
  int Finish(int seconds = 30) {
    close(to_);
    to_ = -1;
    for (int i = 0; i < seconds * 20; ++i) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      usleep(50000);
    }
    return -1;
  }
  std::string Transcript() const {
    std::string s;
    for (auto& l : Seen) s += l + "\n";
    return s + buf_;
  }
  std::vector<std::string> Seen;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

bool HaveTools() {
  for (const char* t : {"/clinet", "/dorvik", "/sampledb"})
    if (access((kBin + t).c_str(), X_OK) != 0) return false;
  return true;
}

// Starts until the port was free (a port taken meanwhile ends the server with 3).
bool StartReady(TDorvikRun& r) {
  for (int tries = 0; tries < 3; ++tries) {
    if (!r.Start()) return false;
    if (r.WaitReady()) return true;
    r.Wait(5);
    r.WriteConfig();
  }
  return false;
}

std::string Server(const TDorvikRun& r) { return "127.0.0.1:" + std::to_string(r.Port()); }

// srTest: the server sends the packet back as saOk (0x8202).
const char kTest[] = "send 1 0b01000000000000000000000000000000";

TEST(ClientDorvik, ConnectsAndTestRequestsComeBack) {
  if (!HaveTools()) GTEST_SKIP() << "build clinet, dorvik and sampledb first";
  TDorvikRun srv(kBin);
  ASSERT_TRUE(StartReady(srv)) << srv.Stderr();
  Clinet c({"--server", Server(srv)});
  ASSERT_NE(c.Expect("STATUS 2 0 0"), "") << c.Transcript();
  for (int id : {2, 4}) {
    c.Send(kTest);
    EXPECT_EQ(c.Expect("SENT"), "SENT " + std::to_string(id));
    // EVENT 1 serviced CODE LEN ID HEX: the request's bytes with the answer code.
    std::string ev = c.Expect("EVENT 1 ");
    std::string id_text = " " + std::to_string(id) + " ";
    EXPECT_EQ(ev.compare(0, 22, "EVENT 1 serviced 8202 "), 0) << c.Transcript();
    EXPECT_NE(ev.find(id_text + "02820000000000000000000000000000"), std::string::npos) << c.Transcript();
  }
  c.Send("addr");
  EXPECT_NE(c.Expect("ADDR "), "");
  c.Send("quit");
  EXPECT_EQ(c.Expect("EXIT"), "EXIT live=0") << c.Transcript();
  EXPECT_EQ(c.Finish(), 0);
}

TEST(ClientDorvik, AddressFilterRefusalEndsTheClient) {
  if (!HaveTools()) GTEST_SKIP() << "build clinet, dorvik and sampledb first";
  TDorvikRun srv(kBin);
  {
    std::ofstream f(srv.Run() + "/qvcomm.cfg", std::ios::app);
    f << "deny all\n";
  }
  ASSERT_TRUE(srv.Start() && srv.WaitReady()) << srv.Stderr();
  Clinet c({"--server", Server(srv)});
  // The server closes the connection before its hello: the attempt fails (status 1, -30).
  std::string st = c.Expect("STATUS 1 -30 ");
  EXPECT_NE(st, "") << c.Transcript();
  EXPECT_EQ(c.Expect("STATUS 2", 2), "") << c.Transcript();
  EXPECT_EQ(c.Finish(), 256 - 30);
}

TEST(ClientDorvik, ServerStopIsALostConnectionAndReconnectModeComesBack) {
  if (!HaveTools()) GTEST_SKIP() << "build clinet, dorvik and sampledb first";
  TDorvikRun srv(kBin);
  ASSERT_TRUE(StartReady(srv)) << srv.Stderr();
  Clinet c({"--server", Server(srv), "--reconnect"});
  ASSERT_NE(c.Expect("STATUS 2 0 0"), "") << c.Transcript();
  srv.Signal(SIGTERM);
  EXPECT_NE(srv.Wait(20), -1);
  EXPECT_NE(c.Expect("STATUS 4 15 "), "") << c.Transcript();
  // The same port again; the client tries every 10 s.
  ASSERT_TRUE(srv.Start() && srv.WaitReady()) << srv.Stderr();
  ASSERT_NE(c.Expect("STATUS 2 0 0", 40), "") << c.Transcript();
  c.Send(kTest);
  EXPECT_NE(c.Expect("EVENT 1 serviced 8202"), "") << c.Transcript();
  c.Send("quit");
  EXPECT_EQ(c.Expect("EXIT"), "EXIT live=0") << c.Transcript();
  EXPECT_EQ(c.Finish(), 0);
}

}  // namespace
