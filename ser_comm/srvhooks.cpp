// Default services of other units for the packet queues (see srvhooks.h).
#include "srvhooks.h"

#include "pckqueue.h"
#include "qvdate.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Gives each hook a default, so the packet queues can run before a server installs its own
// services. Several defaults do nothing; others print to stderr, free a packet or report the
// current packet's code. QueueDebugInfo and QueueDebugLine format their text and pass it to
// whichever hook is installed at that moment.
int DefProcessRequest(PPacket) { return 0; }
// Unlike DefDestroyRequest, this frees the packet, so pck must not be used after the call.
int DefKillRequest(PPacket pck, uint16_t, uint16_t) {
  _FreePacket(pck);
  return 0;
}
int DefDestroyRequest(PPacket) { return 0; }
void DefRelease(PPacket) {}
void DefTrace(PPacket, const char*) {}

void DefDebugInfo(const char* text) {
  char ts[16];
  std::time_t t = std::time(nullptr);
  std::tm tmv;
  localtime_r(&t, &tmv);
  std::strftime(ts, sizeof ts, "%H:%M:%S", &tmv);
  std::fprintf(stderr, "%s %s\n", ts, text);
}

void DefDebugLine(const char* text) {
  // Tested on each call, so a change of DebugOptions takes effect at once.
  if (DebugOptions) std::fprintf(stderr, "%s\n", text);
}

void DefNetworkError(uint16_t code) {
  static unsigned n = 0;
  // The counter runs across all codes: a first error 0x1F prints as 1. Network error: 001F.
  std::fprintf(stderr, " %u. Network error: %04X\n", ++n, unsigned(code));
}

void DefServedCodes(uint16_t* act, uint16_t* last) {
  *act = actual_packet ? actual_packet->BODY.Code : 0;
  *last = 0;
}

int DefTestMode() { return 0; }
// Returns 0 without writing through either pointer.
int DefUserKept(int, PPacket*, uint32_t*) { return 0; }
int DefInitSockets(int) { return 0; }
void DefSocketLoop() {}
void DefCloseSockets(int) {}

}  // namespace

// These are constant-initialized, so static constructors elsewhere can already call them.
int (*X_ProcessRequestHook)(PPacket) = DefProcessRequest;
int (*X_KillRequestHook)(PPacket, uint16_t, uint16_t) = DefKillRequest;
int (*X_DestroyRequestHook)(PPacket) = DefDestroyRequest;
void (*ReleaseKeyContHook)(PPacket) = DefRelease;
void (*ReleaseThContHook)(PPacket) = DefRelease;
void (*PacketTraceHook)(PPacket, const char*) = DefTrace;
void (*PrintDebugInfoHook)(const char*) = DefDebugInfo;
void (*PrintDebugLineHook)(const char*) = DefDebugLine;
void (*NetworkErrorHook)(uint16_t) = DefNetworkError;
void (*ServedCodesHook)(uint16_t*, uint16_t*) = DefServedCodes;
int (*TestModeHook)() = DefTestMode;
int (*UserKeptPacketHook)(int, PPacket*, uint32_t*) = DefUserKept;
uint32_t (*ServerTickHook)() = TickTime;
int (*C_InitSocketsHook)(int) = DefInitSockets;
void (*C_SocketLoopHook)() = DefSocketLoop;
void (*C_CloseSocketsHook)(int) = DefCloseSockets;

void QueueDebugInfo(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut, and the result is still terminated.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // buf ends with this call, so a hook that keeps the text must copy it.
  PrintDebugInfoHook(buf);
}

// Formats even when DebugOptions is zero, since only the default hook tests it.
void QueueDebugLine(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  PrintDebugLineHook(buf);
}

// Must list the same defaults as the definitions above, or a replaced hook leaks into the next
// test.
void ResetServerHooksForTests() {
  X_ProcessRequestHook = DefProcessRequest;
  X_KillRequestHook = DefKillRequest;
  X_DestroyRequestHook = DefDestroyRequest;
  ReleaseKeyContHook = DefRelease;
  ReleaseThContHook = DefRelease;
  PacketTraceHook = DefTrace;
  PrintDebugInfoHook = DefDebugInfo;
  PrintDebugLineHook = DefDebugLine;
  NetworkErrorHook = DefNetworkError;
  ServedCodesHook = DefServedCodes;
  TestModeHook = DefTestMode;
  UserKeptPacketHook = DefUserKept;
  ServerTickHook = TickTime;
  C_InitSocketsHook = DefInitSockets;
  C_SocketLoopHook = DefSocketLoop;
  C_CloseSocketsHook = DefCloseSockets;
}
