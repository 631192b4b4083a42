// The shutdown states, the daily exit, the remote control request and the idle-user purge.
//
// The server never stops abruptly on request: a stop moves `kilepes` (srvloop.h), one step per
// turn of the main loop (QuitStateHandler):
//
//   0 fut --X--> 3 --A--> 12 ;  3 --T--> 7 ;  3 --other--> 0        (console keys, srvcons.h)
//   0 fut --I--> 4 --A--> 6 ;  4 --other--> 0 ;  0 --U--> 2 --...--> 0
//   0 fut --daily exit time [CheckExitTime]--> 5 --> 7 (exit code 1)
//   any --rcSrvDown 10--> 7 ;  any --rcSrvDown 99--> 6 --> 12 (exit code 1)
//   any --SIGINT/SIGTERM, rcSrvDown 1--> 12 ;  any --critical failure [AbortServer]--> 11
//   7 --users warned (205)--> 8 ;  7 --nobody to warn--> 12
//   8 --5460 ticks, users warned (206), logins off--> 10 ;  8 --only gateways left--> 12
//   10 --5460 ticks, or only gateways left--> 12
//   8, 10 --A--> 12 ;  8, 10 --M--> 1 --[Bennmarad]--> 0 (logins on again, schedule cleared)
//   11, 12 --users told (212 / 207) [EndServing]--> 13: the main loop ends
// Exit codes: 1 after 5 and 6; 2 after a signal, AbortServer or an order through the control
// socket; otherwise 0.
//
// Remote control (srRemoteSrv 0x010E) is served only for a node whose login is an administrator's
// (the item "admin" of the user record's rights, read at login); anything else is refused with
// 144 and changes nothing. Every request, refused or not, leaves one time-stamped log line naming
// the node, its peer address, the user and the command.
//
// rpRemoteSrv (request body):
//   off size field
//    0   2   Code     0x010E
//    2   2   Command  rcSrvDown 0, rcSetEndTime 1, rcGetInfo 2, rcDebugMode 3, rcTestMode 4
//    4   2   Param    rcSrvDown: 10 countdown, 99 restart, 1 exit now, other: call a stop off
//    6   ..  Str      rcSetEndTime: "H:M", NUL-terminated inside the body, at most 5 characters
// apSrvInfo (answer 0x810A): the 46-byte head below, then three NUL-terminated texts: the user
// listing and the status text (CWI), the log tail (as kept). The texts are cut (the status text
// first, then the listing) so that the answer stays within the packet maximum.
#pragma once
#include "packet.h"
#include "pckcodes.h"
#include "qvdate.h"
#include "srvloop.h"
#include "srvpck.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint16_t {
  rcSrvDown = 0,
  rcSetEndTime = 1,
  rcGetInfo = 2,
  rcDebugMode = 3,
  rcTestMode = 4,
};
enum : uint32_t {
  TICKS_5MIN = 5460,
  IDLE_SHORT = 7644,
  IDLE_LONG = 131040,
  IDLE_PURGE2 = 3276,
  OLD_USER_TICKS = 15288,
  EXIT_CHECK_TICKS = 359,
};

extern uint32_t tick;               // start of the current countdown phase
extern char _EndTimeBuff[6];        // an end time set by remote control
extern uint16_t ExitOra, ExitPerc;  // the scheduled exit; all 0: none
extern TDate ExitDate;
extern uint32_t ptime2;  // tick of the last scheduled-exit check

// One step of the shutdown states (installed as QuitStateHand).
void QuitStateHandler();
// Calls a shutdown off.
void Bennmarad();
// The daily exit: SetRunTick's and CheckExit's work (installed in their hooks).
void SetRunTickTime(const char* endtime);
void CheckExitTime();
// The console prompt "\nVarkona:".
void Prompt();

// Remote control of node pUserInfo's request (consumes rp).
int RemoteSrv(PPacket rp);
// Turns pck into the apSrvInfo answer and sends it (errNoMem in pck without memory).
void SendServerInfo(PPacket pck);
// The same answer's body, for tests: the head and the three texts as sent.
std::string ServerInfoBody();

// The idle-user purge, level 0, 1 or 2.
void update_users(int purge);
void UserKirug(int cnt, uint32_t difftime);
int SetOldUser(int cnt);
int KillKliens(const _TUserInfo* info);
int SpecUserNum();
// The user listing: one line per node that keeps a packet, or " - nincs senki bejelentkezve".
std::string get_users();
// The session name of a node's kept login in plain ASCII (at most 30 bytes read), or null when
// the node keeps no login.
bool KeptUserName(const _TUserInfo* info, std::string* name);

// Installs the shutdown states, the daily exit and the purge in their hooks, and the remote
// control's row (srRemoteSrv, RemoteSrv) in the route table.
void InstallShutdownControl();
// For tests: the globals of this unit back to their start.
void ResetShutdownControlForTests();
