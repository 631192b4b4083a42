// The server's main loop, its dispatcher and the yield test of long handlers.
//
// One turn of the loop: console keys, else one packet, else sleep until the next signal; then a
// pending storage-engine consistency failure, one step of the shutdown states and, in state 0,
// the scheduled exit. The loop ends when the shutdown state reaches 13.
//
// The dispatcher (X_ServicePacket) decides in this order: cancelled -> freed; bad code -> 133;
// a packet the server made itself (origin mark, not packet id) goes straight to its group;
// otherwise bad node -> 208, srTest -> echoed as saOk, server-only code -> 133, not admitted
// by what the node's record keeps -> 210 (207 for a registration while logins are off),
// download-only node outside its list -> 133; then the code's handler in the route table
// (srvroute.h), which owns the packet.
// A refused packet's body is never read beyond its code.
#pragma once
#include "packet.h"

#include <cstdint>
#include <functional>

// ---- The user table (filled by the system service) -------------------------------------------
struct _TUserInfo_ {
  uint32_t NodeFlags;
  PPacket UserPck;  // kept request: 0x0102 registered, 0x0104 logged in; the record owns it
  uint32_t lastused;
  int16_t SpecUserNum;
  uint16_t RegReserved;
  uint16_t ClientType;
  uint32_t logintick;
  uint16_t DownloadOnly;
  int16_t ChatUser;
  char ChatName[80];
  uint32_t ClientFeatureFlags;  // CLIENT_* below, set by the client's feature request
};
// The client flags a node sets for itself; each is the identifier of its feature item.
enum : uint32_t {
  CLIENT_MAIL_NOTICES = 1,     // the post request tells the node of new mail
  CLIENT_REF_LOCK_MSGS = 2,    // change reports of the references other records hold to a record
  CLIENT_RECORD_VERSIONS = 4,  // record versions in record answers, version checks on changes
  CLIENT_COMPRESSED = 8,       // answers to the node go compressed
};
typedef _TUserInfo_ _TUserInfo;
typedef _TUserInfo_* _PUserInfo;
enum : int { USER_NODES = 132 };
extern _TUserInfo _UserInfoArr[USER_NODES];
extern _PUserInfo pUserInfo;
extern uint32_t X_SumUserNo;
// Clears the table (kept packets freed) and X_SumUserNo.
void ClearUserTable();

// Whether what the node's record keeps admits a connection packet of this code: nothing kept:
// 0x0102 and 0x0103; a registration: also the requests a client needs before logging in; a
// login: every code.
int UserAdmits(const _TUserInfo* info, uint16_t code);

// ---- Serving step ------------------------------------------------------------------------------
extern uint16_t ActNode, ActSpec;
extern uint32_t PckStartClock;
extern uint16_t SavedActualCode, LastCode;
extern uint32_t SumPck, MaxClock, LassuNum;
extern uint16_t LassuCode, BadPckNum;
extern int ProgExitCode;
// The shutdown states (`kilepes`): console questions, the daily exit, the ten-minute countdown
// and the exits; qtxt names each.
enum TKilepes : int {
  qFUT = 0,               // running
  qBENNMARAD = 1,         // a started shutdown is being called off
  qKILLUSER = 2,          // the console reads the number of a node to drop
  qKERDEZ = 3,            // the console asks how to exit
  qUJRAKERDEZ = 4,        // the console asks whether to restart
  qAUTOKILEPES = 5,       // the daily exit time has come
  qUJRAINDIT = 6,         // restart ordered
  qTIZPERCINDUL = 7,      // the ten-minute countdown starts
  qTIZPERC = 8,           // first five minutes of the countdown
  qNO_LOGIN = 9,          // never entered
  qOTPERC = 10,           // last five minutes, logins refused
  qKRITIKUSKILEPES = 11,  // exit after a critical failure
  qKILEP = 12,            // exit now
  qVEGE = 13,             // end: the main loop stops
};
extern int kilepes;                 // shutdown state (TKilepes)
extern const char* const qtxt[16];  // display names of the shutdown states
extern int X_LoginDisabled;
extern int _FatalError;  // non-zero: every change is refused with it

// A service's handler of a packet (it owns the packet).
typedef int (*TGroupFunc)(PPacket pck);
extern const uint8_t ufNUM[5];

int process_all();
int process_packet(int closeing);
int X_ServicePacket(PPacket pck);
int ServerPckTimeOver();  // the time-slice check; start-up sets the index engine's X_PckTimeOver to
                          // it
// The write cache's fatal-failure hook: the server stops (exit 2) and refuses every change.
// When a write-out was cut short (the write cache's state fatal), SrvWriteCutShort is set: the
// files are then half written and the write-out's image waits for the next open's replay, so the
// stop skips the writing close (which would write over the files the image describes).
void AbortServer();
extern bool SrvWriteCutShort;
void TimeRelease();

// The parts of the loop that other units take over (defaults: stand-ins).
extern int (*process_key)();  // console keys; 1 when it did something
// Whether the console is looked at again before the loop sleeps when it was looked at in this
// tick already (default: yes). The console answers yes only while a control connection is open:
// a key that comes while the server sleeps waits for the next tick either way.
extern int (*ConsoleLookBeforeSleep)();
extern void (*QuitStateHand)();  // one step of the shutdown states
extern void (*CheckExit)();      // scheduled exit in state 0
extern void (*SetRunTick)(const char* endtime);
extern int (*LockGetCount)();  // record locks held (default LockManagerCount)
extern void (*UpdateOthRecords)();
// The clock of the yield test in hundredths (default: the monotonic clock; only differences of
// its readings count) and the queue count (default PacketsInQueue): test seams.
extern uint32_t (*LoopClockHook)(uint32_t start);
extern int (*LoopQueueCountHook)();
// The users other than the one being served whose work waits (default OtherUsersWaiting).
extern int (*LoopOthersWaitingHook)();
// The packet trace around serving: (pck, 1) before the packet is served, (null, 0) after
// (default: nothing).
extern void (*ServeTraceHook)(PPacket pck, int before);
// Work after every served packet that is no part of it (default: nothing), and a slice that is
// full for another reason than time (1: the yield test asks to yield; default 0). The search
// engine's side bounds with them the hit-set pages that wait to be written (srvprog.h).
extern void (*AfterPacketHook)();
extern int (*SliceFullHook)();
// Work that no answer of the turn waits for: nothing a client is told depends on it, nor on its
// write reaching the disk (the logged-in users index, emptied at every start). A handler leaves
// it here; the loop runs it once the turn's answers have been written, in the order it was left,
// before the next request is read, so its forced write never holds an answer.
void AfterAnswers(std::function<void()> work);
// Runs what was left (the main loop after its turn's answers; tests after a request).
void RunAfterAnswers();

// SIGINT/SIGTERM seen: state 12, exit code 2, -1. SIGHUP seen: 'n' (the console's key n).
// Otherwise 0. Each flag is cleared when taken.
int CheckLinuxSignalStatus();
// The error answer MsgCode to every active user (X_broadcast); when it reached anyone, StateLine
// goes to the console. The number of users reached.
int StateMessages(int MsgCode, const char* StateLine);
// The last step of a stop (state qKILEP or qKRITIKUSKILEPES): tells the users (errServerDown, or
// errCritical), moves to qVEGE, and makes the exit code pecExtExit when the stop came through the
// control socket (its connection is the console then).
void EndServing();

enum : int {
  pecOk = 0,
  pecEndTime = 1,
  pecExtExit = 2,
  pecSIPXNoInst = 3,
  pecDbOpen = 4,
  pecDBDESCErr = 5,
  pecCritDBErr = 6,
  pecNotEnoughMem = 11,
};

// For tests: every global and hook of the loop back to its start value.
void ResetMainLoopForTests();
