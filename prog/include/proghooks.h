// What the search engine needs of the server process, as hooks the server installs at start-up
// (InstallProgServerHooks in server/srvprog.h). The search engine sits below the server: it never
// calls the transport, the dispatcher or the error answers directly. Every hook has a default that
// stands alone (no server: packets are dropped, the clock stands still), so that tools and tests
// can run the search engine without a server; tests replace single hooks.
#pragma once
#include <cstdint>

#include "dref.h"
#include "packet.h"

// Queues a packet into the server's put-back queue (the packet leaves the caller). Default: the
// packet is freed.
extern void (*PrgPutBackHook)(PPacket pck);
// The answer path: sends pck as the answer to answerTo (null: pck is addressed already). 1 when
// the packet left the caller, 0 when it is still the caller's. Default: frees pck, 1.
extern int (*PrgSendPacketHook)(PPacket pck, PPacket answerTo);
// The error answer err in place of pck (pck leaves the caller). Default: frees pck.
extern int (*PrgSendErrorHook)(PPacket pck, int err);
// Damage met where no answer tells of it (an index page refused under a kill): the run keeps its
// open mark for the repair, as the error answer errBadDbase does. Default: nothing.
extern void (*PrgDamageMetHook)();
// The node being served (ActNode) and the cancel flags of the packet being served (X_PacketFlag;
// bits 1 and 2 set: its client cancelled it). Defaults 1 and 0.
extern uint16_t (*PrgActNodeHook)();
extern int (*PrgPacketFlagHook)();
// Hundredths of a second since start (ClockDiff; start 0: a free-running counter that wraps at
// 2^32). Default: 0, a clock that stands still.
extern uint32_t (*PrgClockHook)(uint32_t start);
// Test mode of the server and its diagnostic line (defaults: off, stderr).
extern int (*PrgTestModeHook)();
extern void (*PrgTestLineHook)(const char* text);
// The first-record answer of the data service: answers req with the record dref (lock, format
// word, set number, set size, position flags, record string or null); req leaves the caller.
// Default: the error answer KEY_NOT_FOUND.
typedef int (*TPrgSendDbRec)(PPacket req, const TDref* dref, uint16_t lock, uint16_t flista,
                             int16_t th, int32_t size, uint16_t flags, const char* recstr);
extern TPrgSendDbRec PrgSendDbRecHook;
// The group-0 service (a projection request to be served at once); the browse service of group
// 3 (the 775 request of a full-page answer). Both take the packet. Defaults: error 133.
extern int (*PrgThServiceHook)(PPacket pck);
extern int (*PrgBrowseServiceHook)(PPacket pck);

// A test-mode line, printf-style (nothing outside test mode).
void PrgTestLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// For tests: every hook back to its default.
void PrgHooksReset();
