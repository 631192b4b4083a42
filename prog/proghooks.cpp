// Defaults of the server hooks of the search engine (proghooks.h).
#include "proghooks.h"

#include <cstdarg>
#include <cstdio>

#include "qvdefs.h"

namespace {

// The defaults taking a packet own it and free it here, so an unhooked server leaks nothing handed
// to them.
void DefPutBack(PPacket pck) { _FreePacket(pck); }
// A result of 1 says the packet was taken; senders free it themselves only on 0. The second packet
// stays the caller's.
int DefSend(PPacket pck, PPacket) {
  _FreePacket(pck);
  return 1;
}
int DefError(PPacket pck, int) {
  _FreePacket(pck);
  return 1;
}
uint16_t DefNode() { return 1; }
int Zero() { return 0; }
uint32_t DefClock(uint32_t) { return 0; }
void DefLine(const char* text) { fprintf(stderr, "%s\n", text); }
int DefDbRec(PPacket req, const TDref*, uint16_t, uint16_t, int16_t, int32_t, uint16_t,
             const char*) {
  // Goes through the hook variable, not DefError, so an installed error hook also receives this
  // refusal.
  return PrgSendErrorHook(req, KEY_NOT_FOUND);
}
void Nothing() {}
int DefService(PPacket pck) { return PrgSendErrorHook(pck, errInvSerReq); }

}  // namespace

void (*PrgPutBackHook)(PPacket) = DefPutBack;
int (*PrgSendPacketHook)(PPacket, PPacket) = DefSend;
int (*PrgSendErrorHook)(PPacket, int) = DefError;
void (*PrgDamageMetHook)() = Nothing;
uint16_t (*PrgActNodeHook)() = DefNode;
int (*PrgPacketFlagHook)() = Zero;
uint32_t (*PrgClockHook)(uint32_t) = DefClock;
int (*PrgTestModeHook)() = Zero;
void (*PrgTestLineHook)(const char*) = DefLine;
TPrgSendDbRec PrgSendDbRecHook = DefDbRec;
int (*PrgThServiceHook)(PPacket) = DefService;
int (*PrgBrowseServiceHook)(PPacket) = DefService;

void PrgTestLine(const char* fmt, ...) {
  // Tested before formatting, so outside test mode a call costs one hook call. Longer text is cut
  // to 255 characters plus the terminator.
  if (!PrgTestModeHook()) return;
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  PrgTestLineHook(buf);
}

// A hook added above needs its line here too, or a replacement would survive the reset.
void PrgHooksReset() {
  PrgPutBackHook = DefPutBack;
  PrgSendPacketHook = DefSend;
  PrgSendErrorHook = DefError;
  PrgDamageMetHook = Nothing;
  PrgActNodeHook = DefNode;
  PrgPacketFlagHook = Zero;
  PrgClockHook = DefClock;
  PrgTestModeHook = Zero;
  PrgTestLineHook = DefLine;
  PrgSendDbRecHook = DefDbRec;
  PrgThServiceHook = DefService;
  PrgBrowseServiceHook = DefService;
}
