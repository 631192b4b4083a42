// The sample catalogue served by the real `dorvik`, for the suites that drive the client programs
// against it: a scratch directory with bin/ (the server, its description module and qvcomm.cfg),
// cl/ (skarvel and its skarvel.cfg), log/ and home/; a database made by `sampledb` with the sample
// catalogue and the user "anna"; the server started on a free loopback port. Every wait is bounded.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// Writes the test servers' qvcomm.cfg: 41 numbered lines, all 0 but the packet size (line 5:
// 1400), lines 30, 32 and 33 (4, 1000, 2), the TCP port (line 35) and line 41 (1). False when the
// file could not be written.
bool WriteTestQvcomm(const std::string& path, int port);

// Starts `exe -Ddb args...` with VARKONA_LOGPATH and VARKONA_PIDPATH set to logdir and its
// console (standard output and error) appended to the file console; the process id, -1 when the
// fork failed.
pid_t SpawnDorvik(const std::string& exe, const std::string& db, const std::string& logdir,
                  const std::string& console, const std::vector<std::string>& args = {});
// True when a connection to the loopback port succeeds (it is closed at once).
bool CanConnectLoopback(int port);
// Polls every 100 ms, at most `tries` times, until the loopback port takes a connection.
bool WaitConnectable(int port, int tries);
// SIGTERM, up to 30 s for the end, then SIGKILL; pid becomes -1. Nothing when pid is not above 0.
void StopDorvik(pid_t& pid);

class TCatalogueServer {
 public:
  // Makes the scratch directory (named after tag) and its sub-directories.
  explicit TCatalogueServer(const std::string& tag);
  // Stops the server and removes the directory.
  ~TCatalogueServer();
  TCatalogueServer(const TCatalogueServer&) = delete;
  TCatalogueServer& operator=(const TCatalogueServer&) = delete;

  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

  // DIR/db: a sample database with the sample catalogue and then the extra files loaded, and the
  // user "anna" with the password (made once per build by `sampledb` and copied, made_db.h). False
  // when a `sampledb` step failed.
  bool MakeDatabase(const std::string& password, const std::vector<std::string>& extra = {});
  // Copies dorvik, the description module and skarvel, writes qvcomm.cfg and skarvel.cfg (user
  // "anna" with the password, log DIR/skarvel.log) for a free port, starts `dorvik -DDIR/db` with
  // its console in DIR/console.txt and waits (up to 60 s) until it takes connections.
  bool Start(const std::string& password);
  // The server's console output so far.
  std::string Console() const;
  // True while the server process runs (an ended one is reaped).
  bool Alive();
  // SIGTERM, up to 30 s for the end, then SIGKILL.
  void Stop();

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};
