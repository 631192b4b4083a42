// The sample catalogue served by the real server; see catalogue_server.h.
#include "catalogue_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback_port.h"
#include "made_db.h"
#include "scratch.h"

namespace {

std::string Bin() { return std::string(VK_BINARY_DIR) + "/"; }

// Gives the exit status of the command, or -1 when it was ended by a signal or could not be
// started.
int Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool WriteTestQvcomm(const std::string& path, int port) {
  int v[41] = {};
  v[4] = 1400;
  v[29] = 4;
  v[31] = 1000;
  v[32] = 2;
  v[34] = port;
  v[40] = 1;
  std::ofstream f(path);
  for (int x : v) f << x << "\n";
  return bool(f);
}

pid_t SpawnDorvik(const std::string& exe, const std::string& db, const std::string& logdir,
                  const std::string& console, const std::vector<std::string>& args) {
  // Output still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  // Returns in the parent with the child's id, and also after a failed fork with -1. Everything
  // below runs in the child, so the environment changes do not reach the test.
  if (pid != 0) return pid;
  setenv("VARKONA_LOGPATH", logdir.c_str(), 1);
  setenv("VARKONA_PIDPATH", logdir.c_str(), 1);
  FILE* out = fopen(console.c_str(), "a");
  if (out) {
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
  }
  // Must stay a named variable, since argv keeps a pointer into it until execv.
  std::string d = "-D" + db;
  std::vector<char*> argv{const_cast<char*>("dorvik"), const_cast<char*>(d.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  // Reached only when execv fails. _exit leaves without running the exit handlers inherited from
  // the test program.
  _exit(127);
}

bool CanConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The pauses alone add up to tries * 100 ms, so 600 tries wait about a minute.
bool WaitConnectable(int port, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (CanConnectLoopback(port)) return true;
    Pause(100);
  }
  return false;
}

void StopDorvik(pid_t& pid) {
  // For kill, 0 and negative numbers mean process groups or every reachable process, so they must
  // not get through.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    // With WNOHANG the result is 0 while the server runs and its pid once it has ended and been
    // reaped.
    gone = waitpid(pid, &st, WNOHANG) == pid;
    if (!gone) Pause(100);
  }
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  pid = -1;
}

TCatalogueServer::TCatalogueServer(const std::string& tag) : dir_(MakeScratchDir(tag)) {
  for (const char* d : {"/bin", "/cl", "/log", "/home"}) mkdir((dir_ + d).c_str(), 0700);
}

// The server goes first, as it still uses the database and log files in the directory.
TCatalogueServer::~TCatalogueServer() {
  Stop();
  RemoveTree(dir_);
}

// The steps name their inputs by position: {0} is the catalogue and {1} the password file.
bool TCatalogueServer::MakeDatabase(const std::string& password,
                                    const std::vector<std::string>& extra) {
  { std::ofstream(dir_ + "/pw") << password << "\n"; }
  // Made once per build for the same password and files (made_db.h), copied for this suite.
  std::vector<std::string> inputs = {std::string(VK_SOURCE_DIR) + "/tools/sample/catalogue.txt",
                                     dir_ + "/pw"};
  std::vector<std::string> steps = {"create {db}", "load {db} {0}"};
  for (const std::string& f : extra) {
    // The number is taken before the file is added, so the first extra file becomes {2}.
    steps.push_back("load {db} {" + std::to_string(inputs.size()) + "}");
    inputs.push_back(f);
  }
  steps.push_back("user {db} anna --password-file {1}");
  return CopyOfMadeDatabase(dir_ + "/db", steps, inputs);
}

// Needs MakeDatabase to have succeeded, because the description module is copied from db/wqm.
bool TCatalogueServer::Start(const std::string& password) {
  const std::string b = Bin();
  if (Sh("cp " + b + "dorvik " + dir_ + "/bin/dorvik && cp -r " + dir_ + "/db/wqm " + dir_ +
         "/bin/wqm && cp " + b + "skarvel " + dir_ + "/cl/skarvel") != 0)
    return false;
  port_ = FreeLoopbackPort();
  if (!port_ || !WriteTestQvcomm(dir_ + "/bin/qvcomm.cfg", port_)) return false;
  {
    // The enclosing block closes the file, so its text is written out before the mode is changed
    // and the server starts.
    std::ofstream f(dir_ + "/cl/skarvel.cfg");
    f << "servertcp=127.0.0.1:" << port_ << "\nuser=anna\npassword=" << password
      << "\nlogfile=" << dir_ << "/skarvel.log\n";
  }
  chmod((dir_ + "/cl/skarvel.cfg").c_str(), 0600);
  pid_ = SpawnDorvik(dir_ + "/bin/dorvik", dir_ + "/db", dir_ + "/log", dir_ + "/console.txt");
  // If the wait runs out, pid_ stays set, and Stop or the destructor still ends the process.
  return pid_ > 0 && WaitConnectable(port_, 600);
}

std::string TCatalogueServer::Console() const {
  std::ifstream f(dir_ + "/console.txt", std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool TCatalogueServer::Alive() {
  int st = 0;
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &st, WNOHANG) == 0) return true;
  // Once reaped, the id may be given to another process; clearing it keeps Stop from sending a
  // signal there.
  pid_ = -1;
  return false;
}

void TCatalogueServer::Stop() { StopDorvik(pid_); }
