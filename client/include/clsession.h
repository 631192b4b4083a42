// The core session: the client object through which a client program holds its one session with
// dorvik (registration, feature list, description module, login, keep-alive, stop) and the
// worker thread that runs the program's work function.
//
// The core object lives on the thread of the message loop; its procedure is CoreObjectHandler
// (put it into TClientContext::CoreObjectProc before RunGuarded). Every step is started by the
// answer to the one before; an answer is matched by its packet id (Param3) against the request
// ids kept in TCoreSession:
//
//   no record --cmInit--> waiting --status 2 [SetProgObj 258]--> registering
//     --saSetProgramObj [feature list 283]--> features
//     --saFeatureOp [compression 283 when both sides offer it]--> (saOk) description
//     --[SendReadModule 257] saWinModule chunks, or saModuleBody/saModuleTable parts--> loaded
//     --[login 260: account and password]--> saOk: logged in, worker started, keep-alive 263
//       every 50 s
//   status 4 (connection lost) --> in reconnect mode (client flag 0x40): waiting (offline; all
//     pending requests forgotten); otherwise the run ends at once with EXIT_NETWORK_LOST
//   cmReconnect --> waiting (offline; all pending requests forgotten)
//   cmDelayedBreak (once) --> cmExit [logout 261 when logged in, 259 when registered] --> the
//     message loop ends with the exit code.
//
// The login is checked by the server: the client sends the configured account (own character
// set, 1..29 bytes) and password (UTF-8, 1..128 bytes) and never compares a password itself; the
// user record reference comes from bytes 6..11 of the saOk answer. The password is never logged.
//
// Every request of the set-up (registration, feature list, compression, module, login) expects
// a reply, so the driver's reply deadline ends a set-up that a server never answers (time-out:
// network exception, exit -1, or a new connection in reconnect mode). A junk frame ends the
// connection in the driver, which is a lost connection here.
//
// Exit codes posted here (ExitCodeText): 2 stopped by SIGINT or SIGTERM before the work was done,
// 3 no connection, 6 login refused or impossible, 9 the description module could not be
// downloaded or loaded, 12 library parameters, 14 other session failures, 15 the connection was
// lost (outside reconnect mode), 64 another server started, -32 no thread or timer, -1..-8
// exceptions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "clcontext.h"
#include "clevent.h"
#include "clmanager.h"
#include "clmodule.h"
#include "packet.h"
#include "pckcodes.h"

// The program version this client sends in srSetProgramObj (major x 100 + minor).
enum : uint16_t { CLIENT_QVVER = 201 };

// Exit codes of the session besides those of the steps (see the head comment).
enum : int {
  EXIT_INTERRUPTED = 2,    // SIGINT or SIGTERM stopped the run before its work was done
  EXIT_NETWORK_LOST = 15,  // the connection ended (outside reconnect mode)
};

// Feature identifiers the session looks for.
enum : uint32_t {
  FEATURE_SET = 0x46534554,          // 'FSET'
  FEATURE_COMPRESSION = 0x475A4950,  // 'GZIP'
  FEATURE_VERSION = 0x56455253,      // 'VERS'
};

// The session record of the core object (its Data), made at cmInit and freed at cmExit.
struct TCoreSession {
  TClientContext* Context = nullptr;
  uint16_t FeatureReqId = 0;
  uint16_t CompressReqId = 0;
  uint16_t ProgObjReqId = 0;
  uint16_t UserReqId = 0;  // unused: the server checks the login
  uint16_t LoginReqId = 0;
  uint16_t ModuleReqId = 0;
  uint16_t AliveReqId = 0;
  int32_t Registered = 0;
  int32_t LoggedIn = 0;
  CModuleDownload Module;  // the chunk buffer
  char ModuleLetter = 0;
  std::string ModuleName;            // the name last requested
  std::vector<Packet*> LegacyParts;  // at most four
  uint32_t ConnectCount = 1;
  int32_t ServerUp = 1;
  int32_t LastCommError = 0;
  uint32_t AliveTimer = 0;
  int32_t ExitPosted = 0;
};

// A message hook of the context (MessagePreHook / MessagePostHook hold one).
typedef int (*TCoreMessageHook)(TClientObject* core, _tevent_* ev);
// The program's work function (TClientContext::WorkFunction holds one); its result becomes the
// work result.
typedef int (*TWorkFunction)(TManager* worker, TClientContext* ctx);
// The library-parameter loader of the worker (flags 0x1 / 0x2); returns 0 until one is installed.
typedef int (*TLibraryParamLoader)(TClientContext* ctx, bool all, bool loader_flag);
void SetLibraryParamLoader(TLibraryParamLoader loader);

// The core object's message procedure: runs CoreObjectProc and turns an escaping exception into a
// stop request (network exception: cmReconnect in reconnect mode, else -1; runtime -2, client -3,
// out of memory -4, other standard -5, anything else -6, signal -8; break_exception swallowed).
void CoreObjectHandler(TClientObject* core, _tevent_* ev);
int CoreObjectProc(TClientObject* core, _tevent_* ev);
// The worker routine: library parameters, then the work function; posts cmDelayedBreak with the
// exit code to the core object at the end.
void ProgramMainThread(TManager* worker);

// Request builders of the session; each returns the packet id (0 when nothing was sent).
uint16_t SetProgObj(uint16_t address, uint16_t reserved, uint16_t version);
// name: the session name (at most 29 bytes travel); account: own set, 1..29 bytes; password:
// UTF-8, 1..128 bytes. Refuses (0, nothing sent) other lengths. The packet's password bytes are
// never logged.
uint16_t SendLogin(uint16_t address, const TDref* user, const std::string& name, uint32_t number,
                   const std::string& account, const std::string& password);
uint16_t SendReadModule(uint16_t address, const char* name);

// The session name of the context: the account (or the login-name override), ">number" with
// client flag 0x100, "prefix>" in front when a prefix is set. Empty when longer than 29 bytes.
std::string BuildSessionName(const TClientContext& ctx);

// Merges a legacy module answer pair (saModuleBody, saModuleTable) into the current description.
// False when a part is malformed or the description does not convert.
bool MergeLegacyModule(const Packet* body, const Packet* table);

// The session record of the core object, or null.
TCoreSession* CoreSessionOf(TClientObject* core);
// Frees the session record when the run ended without cmExit (the client run calls it).
void FreeCoreSession(TClientObject* core);
// Keep-alive interval in milliseconds (50 000; tests shorten it).
void SetKeepAliveInterval(uint32_t ms);
uint32_t KeepAliveInterval();
