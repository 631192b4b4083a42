// Runs the real server `dorvik` the way every end-to-end test starts it: a fresh sample database
// made by `sampledb`, a run directory with a hard link of the program, its "qvcomm.cfg" on a free
// loopback port and the description module, log and pid directories of its own, the environment
// of the process contract, standard input from a pipe that the test holds. Every wait is bounded.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

class TDorvikRun {
 public:
  // bindir: the build directory that holds `dorvik` and `sampledb`; program: the executable
  // linked in as RUN/dorvik (empty: bindir/dorvik).
  explicit TDorvikRun(const std::string& bindir, const std::string& program = std::string());
  ~TDorvikRun();
  TDorvikRun(const TDorvikRun&) = delete;
  TDorvikRun& operator=(const TDorvikRun&) = delete;

  const std::string& Root() const { return root_; }
  std::string Db() const { return root_ + "/db"; }
  std::string Run() const { return root_ + "/run"; }
  std::string LogDir() const { return root_ + "/log"; }
  std::string PidDir() const { return root_ + "/pid"; }
  std::string LogFile() const { return LogDir() + "/dorvik.log"; }
  std::string PidFile() const { return PidDir() + "/szerver.pid"; }
  int Port() const { return port_; }

  // Writes qvcomm.cfg for a newly chosen free port (false: no port).
  bool WriteConfig();
  // Starts `RUN/dorvik -D<DB> extra...`; true when the process started.
  bool Start(const std::vector<std::string>& extra = {});
  // Polls the log for the ready line (every 50 ms, up to limit_s); false when the process ended
  // first or the time ran out.
  bool WaitReady(int limit_s = 60);
  // Sends a signal to the running process.
  void Signal(int sig);
  // Waits for the end (up to limit_s, then SIGKILL); the wait status, -1 when killed for time.
  int Wait(int limit_s = 20);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The log file's text (empty when missing); console output and standard error of the process.
  std::string Log() const;
  std::string Stdout() const;
  std::string Stderr() const;
  // File status flags of the test's end of the shared standard-input pipe.
  int StdinFlags() const;

 private:
  std::string bindir_, root_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_w_ = -1, stdin_r_ = -1;
  int last_status_ = -1;
};
