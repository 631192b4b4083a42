// The client context: the one process-wide record that a client program and the client library
// share (identity, flags, hooks, option stores and run-time state), the client flags word, the
// process entry and the exit-handler list.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "clhandles.h"
#include "clobject.h"
#include "qvcdref.h"

struct TClientContext;

enum : uint32_t {
  CF_LOAD_LIBRARY = 0x00000001,
  CF_LOAD_ALL_LIBRARIES = 0x00000002,
  CF_BANNER = 0x00000020,
  CF_RECONNECT = 0x00000040,
  CF_PIDFILE = 0x00000080,
  CF_NO_CONFIG_LOGIN = 0x00000100,
  CF_KEEP_SIGINT = 0x00000800,
  CF_ENDING = 0x00001000,
  CF_KEEP_SIGTERM = 0x00002000,
  CF_NO_HOME_CONFIG = 0x00008000,
  CF_FATAL_NETWORK = 0x00010000,
  CF_QUIET = 0x00020000,
  CF_LIBRARY_LOADER = 0x00040000,
  CF_BANNER2 = 0x00100000,
  CF_LOCK_PIDFILE = 0x00200000,
  CF_HOME_ALLOWED = 0x02000000,
};

typedef int (*TContextHook)(TClientContext* ctx);
typedef void (*TContextExitHook)(TClientContext* ctx);
class IPacketProcessor;

// Threads: the context is complete before the worker and the communication thread start. The
// flags word and the worker and host object slots are atomic: the main thread sets the ending bit
// while the communication thread reads the word, and the worker stores itself into an empty slot
// (compare-and-swap) while the session may store the same object after creating it.
struct TClientContext {
  std::atomic<uint32_t> Flags{0};
  std::string GatewayName = "qvgw3";
  const char* DescModuleName = "dbdescs";
  std::string ConfigBaseName = "dbclient";
  void* WorkerProc = nullptr;
  void* WorkFunction = nullptr;
  int WorkResult = 0;
  // The exit code is the work function's own (CF_RESULT_IS_EXIT): the program has said what failed,
  // and the run's end line does not read the code as a run code.
  bool ExitFromWork = false;
  std::string UserName;
  std::string Password;  // never logged or printed
  std::string LoginNameOverride;
  uint32_t UserNumber = 0;
  TObjectProc CoreObjectProc = nullptr;
  TClientObject* CoreObject = nullptr;
  std::atomic<TClientObject*> WorkerObject{nullptr};
  // The worker's end event, kept when the session lets the worker go, so that the run waits for
  // the worker's thread before the process ends (a thread still running at exit would outlive
  // the process's own tear-down).
  HANDLE WorkerEnd = nullptr;
  uint16_t ServerAddress = 0xFFFF;
  bool CommandLineError = false;
  bool HelpRequested = false;
  uint32_t LogFlags = 0;
  uint16_t ProgramVersion = 0;
  uint16_t BuildNumber = 0;
  TContextExitHook ExitHook = nullptr;
  void* MessagePreHook = nullptr;
  void* MessagePostHook = nullptr;
  std::atomic<TClientObject*> HostObject{nullptr};
  std::map<std::string, std::string> ConfigMap;
  std::map<std::string, std::string> CommandLineMap;
  std::string PidFilePath;
  std::string ShortName;
  std::string DisplayName;
  std::string LoginPrefix;
  std::string LogName;
  CDoubleEventImpl ConnectionState;
  std::string ProgramDirectory;
  std::string BannerSuffix;
  std::string PidFileInstance;
  void* ServerFeatures = nullptr;
  TContextHook InitHook = nullptr;
  IPacketProcessor* PacketProcessor = nullptr;
  int CompressionMode = 0;
  // The user record reference: the null reference of data file 255 until the server's login
  // answer gives the verified one.
  CDref UserDref;
};

// The process-wide context.
TClientContext& ClientContext();
// Makes a fresh context (tests).
void ResetClientContext();

// The library's process entry: sets the locale (status -7 and one line on stderr without it),
// installs the signal handlers and blocks the client signals, calls entry(argc, argv), runs the
// exit handlers (last registered first) and returns entry's result. A program's main calls it.
typedef int (*TClientEntry)(int argc, char** argv);
int ClientMain(int argc, char** argv, TClientEntry entry);

// Up to 16 exit handlers; a 17th is refused with a line on stderr (false).
bool RegisterExitHandler(void (*handler)());
void RunExitHandlers();
