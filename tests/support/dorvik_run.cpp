// The server run of the process contract; see dorvik_run.h.
#include "dorvik_run.h"

#include "catalogue_server.h"
#include "loopback_port.h"
#include "scratch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// Monotonic seconds, so a change of the wall clock can't stretch or shorten the time limits.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
}  // namespace

// Reports no error itself. If creating the database or copying the program fails, it returns
// before the pipe exists, and Start then refuses to run.
TDorvikRun::TDorvikRun(const std::string& bindir, const std::string& program)
    : bindir_(bindir), root_(MakeScratchDir("dorvik")) {
  std::string exe = program.empty() ? bindir_ + "/dorvik" : program;
  // The order matters: mkdir makes one level only, so /run must precede /run/wqm.
  for (const char* d : {"/run", "/run/wqm", "/log", "/pid"}) mkdir((root_ + d).c_str(), 0755);
  std::ofstream(root_ + "/pw") << "secret\n";
  std::string cmd = bindir_ + "/sampledb create " + Db() + " --password-file " + root_ +
                    "/pw >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return;
  std::string mod = ReadAll(Db() + "/wqm/dbdescx.wqm");
  std::ofstream(Run() + "/wqm/dbdescx.wqm", std::ios::binary) << mod;
  // A hard link can't cross file systems; copying is the fallback.
  if (link(exe.c_str(), (Run() + "/dorvik").c_str()) != 0) {
    std::string cp = "cp " + exe + " " + Run() + "/dorvik";
    if (std::system(cp.c_str()) != 0) return;
  }
  WriteConfig();
  int p[2];
  if (pipe(p) == 0) {
    stdin_r_ = p[0];
    stdin_w_ = p[1];
    // Keeps the write end out of programs run later, which could otherwise hold the pipe open and
    // delay end of file for the server.
    fcntl(stdin_w_, F_SETFD, FD_CLOEXEC);
  }
}

TDorvikRun::~TDorvikRun() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_w_ >= 0) close(stdin_w_);
  if (stdin_r_ >= 0) close(stdin_r_);
  RemoveTree(root_);
}

bool TDorvikRun::WriteConfig() {
  port_ = FreeLoopbackPort();
  if (!port_) return false;
  return WriteTestQvcomm(Run() + "/qvcomm.cfg", port_);
}

// True means only that fork succeeded. A failed exec shows up later as exit code 127, through
// WaitReady or Wait.
bool TDorvikRun::Start(const std::vector<std::string>& extra) {
  if (stdin_r_ < 0) return false;
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(stdin_r_, 0);
    close(stdin_w_);
    int out = open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    setenv("VARKONA_LOGPATH", LogDir().c_str(), 1);
    setenv("VARKONA_PIDPATH", PidDir().c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    // LC_ALL and LC_CTYPE take precedence over LANG, so inherited values would defeat the setting
    // above.
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    unsetenv("VARKONA_DEBUG_FLAG");
    unsetenv("QVPARAM");
    std::string exe = Run() + "/dorvik", d = "-D" + Db();
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(d.c_str())};
    for (auto& e : extra) argv.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Leaves without running the test process's exit handlers in the child.
    _exit(127);
  }
  return true;
}

bool TDorvikRun::WaitReady(int limit_s) {
  double end = Now() + limit_s;
  while (Now() < end) {
    // The log is checked before the process, so a server that became ready and ended quickly still
    // counts as ready.
    if (Log().find(u8"Varkona server működik") != std::string::npos) return true;
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // The process is reaped now and its number may be reused, so pid_ is cleared; the saved
      // status lets a later Wait return it.
      pid_ = -1;
      last_status_ = st;
      return false;
    }
    usleep(50000);
  }
  return false;
}

void TDorvikRun::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int TDorvikRun::Wait(int limit_s) {
  if (pid_ <= 0) return last_status_;
  double end = Now() + limit_s;
  int st = 0;
  while (Now() < end) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      last_status_ = st;
      return st;
    }
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  // Reaps the killed process so that no zombie remains.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

std::string TDorvikRun::Log() const { return ReadAll(LogFile()); }
std::string TDorvikRun::Stdout() const { return ReadAll(root_ + "/stdout"); }
std::string TDorvikRun::Stderr() const { return ReadAll(root_ + "/stderr"); }
// Status flags belong to the open file description, which fork and dup2 share, so a change the
// server makes to its standard input is visible here.
int TDorvikRun::StdinFlags() const { return stdin_r_ >= 0 ? fcntl(stdin_r_, F_GETFL) : -1; }
