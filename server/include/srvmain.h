// The server process: options, start-up, the data-service start and stop that the start-up
// calls, shutdown and the exit code; the fault handler.
//
// Exit codes: 0 ended from the console or a remote stop; 1 scheduled exit or restart; 2 SIGINT,
// SIGTERM, a stop through the control socket or AbortServer; 3 communication did not start; 4
// the database did not open; 5 the description module did not load; 6 a storage-engine
// consistency failure (the database is left open-marked, so that the next start refuses it until
// it is checked); 11 an option that is not accepted (an unknown option, a sync mode text).
// "--help" (or -help, -h, /?) prints the options and ends with 0 before anything starts.
//
// Files: a start creates the pid file and the control socket only where no running server holds
// them, and the end removes only the files that this process made, so a failed second start
// leaves a running server's files alone. Start-up failures name what failed (the parameter
// file's line, a missing database file) on the console and in the log, and on standard error too
// when standard output is not a terminal.
//
// Environment: VARKONA_LOGPATH and VARKONA_PIDPATH, when set and not empty, replace the log
// directory and the pid directory as they are.
#pragma once
#include "dbase.h"
#include "pckqueue.h"

#include <cstdint>
#include <string>
#include <vector>

extern TDbaseHandle DbHnd;
extern char* TavKerConfig;
extern char SOCK_NAME[250], PID_NAME[250], DbdescPath[250];
extern const char* Tout;
extern const char* MaxPgsStr;
extern const char* MaxLepStr;
extern const char* SyncStr;
extern const char* CompressionArg;
extern uint16_t NoSync;
extern uint16_t DisableNotice;
extern const char* const CompressionStateNames[3];

// The server's entry: what dorvik's main calls. Returns the exit code.
int DorvikMain(int argc, char** argv);

// Reads the options of QVPARAM and the command line into the option variables (start-up step 3,
// without the directories). For tests.
void ReadServerOptions(int argc, char** argv);
// After ReadServerOptions: the arguments that matched no option (from QVPARAM or the command
// line), in their order. The server refuses to start when there is one.
std::vector<std::string> UnknownServerOptions();
// The options' help text (what "dorvik --help" prints and an unknown option is answered with).
const char* ServerUsageText();

// The database found damaged while the server runs (an index page its check refused, answered as
// 110): the log names it and the repair once per run. For each answer of 110.
void NoteRunTimeDamage();

int X_InitServer();
extern void (*ServicesInstalledHook)();  // after the services are installed; tests only
int X_CloseServer();
void SetNetworkCompression(TNetCompression mode);
TNetCompression GetNetworkCompression();
int CheckProgVer(int ver);
int LoadTavKerConfig();
void PrintLogHeader(int argc, char** argv);
void InitPidFile();
void sigsegvhandler(int signum);

// The data service's start and stop, and the transaction frame of the index work (one
// write-cache bracket with the index-transaction journal item; srvtranz.h).
int X_InitServerDat();
void X_CloseServDat();
int X_CloseServerIdx();
typedef int (*TNdxTranzFn)(void* arg);
int NdxTranz(TNdxTranzFn fn, void* arg);

// The index engine's parts of the handle and of start-up (the index-set API; tests may point
// them elsewhere): open, flush and close of the index sets beside the data sets, the hit-set
// file, and the removal of every key of an index.
extern int (*ServerIdxSetOpen)();
extern int (*ServerIdxSetFlush)();
extern int (*ServerIdxSetClose)();
extern int (*ServerThSetOpen)();
extern int (*ServerDeleteIndex)(int index, int all);
// Empties the logged-in users index (19) in its own write-cache bracket, whatever the last request
// left in the cancel flags: 0 or the error (logged).
int ClearLoginIndexNow();
// Installs the record filter's pattern matcher (default InitRegExp, filtregexp.cpp).
extern void (*InitRegExpHook)();
// Called during shutdown after communication has closed (tests provoke a fault there).
extern void (*ShutdownTestHook)();
