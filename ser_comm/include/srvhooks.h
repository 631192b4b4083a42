// Services of other units that the packet queues and the error answers call. Each is a hook with
// a default that stands alone, so that the queues work before those units are linked in; the
// owning unit installs its function at start.
#pragma once
#include "packet.h"

#include <cstdint>

// Answer to a registered internal request: 1 when taken (default: 0, never).
extern int (*X_ProcessRequestHook)(PPacket answer);
// A client cancelled (client, pckid): frees the order pck; 1 when an internal request of that key
// is being destroyed (default: frees the order, 0).
extern int (*X_KillRequestHook)(PPacket pck, uint16_t client, uint16_t pckid);
// Freeing an internal request (code 0x0118): 1 when it took and freed the packet (default 0).
extern int (*X_DestroyRequestHook)(PPacket request);
// Releases what hangs on a key-search or browse continuation (0x0304, 0x0310) and on a hit-set
// continuation (0x0010) before the packet itself is freed (default: nothing).
extern void (*ReleaseKeyContHook)(PPacket pck);
extern void (*ReleaseThContHook)(PPacket pck);
// Packet trace of outgoing packets (default: nothing).
extern void (*PacketTraceHook)(PPacket pck, const char* prefix);
// A diagnostic line to console and log with time stamp (default: stderr, time-stamped).
extern void (*PrintDebugInfoHook)(const char* text);
// A debug-level line to the console only (default: stderr when VARKONA_DEBUG_FLAG is set).
extern void (*PrintDebugLineHook)(const char* text);
// A network error code (default: stderr " <n>. Network error: XXXX").
extern void (*NetworkErrorHook)(uint16_t code);
// The code being served and the last code served (default: actual_packet's code and 0).
extern void (*ServedCodesHook)(uint16_t* act, uint16_t* last);
// Test mode of the server (default 0).
extern int (*TestModeHook)();
// The user table for the broadcast: 1 and the node's kept packet and its last-use tick when the
// node keeps one (default: 0, nobody).
extern int (*UserKeptPacketHook)(int node, PPacket* kept, uint32_t* lastused);
// The tick clock (default TickTime).
extern uint32_t (*ServerTickHook)();
// The transport (default: no sockets; C_InitSockets gives 0).
extern int (*C_InitSocketsHook)(int nodes);
extern void (*C_SocketLoopHook)();
extern void (*C_CloseSocketsHook)(int testmode);

// Formats a diagnostic line (printf-style) and hands it to PrintDebugInfoHook.
void QueueDebugInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats a debug-level line and hands it to PrintDebugLineHook.
void QueueDebugLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// For tests: every hook back to its default.
void ResetServerHooksForTests();
