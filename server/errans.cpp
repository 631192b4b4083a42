// Error answers and the broadcast (format: errans.h).
#include "errans.h"

#include "pckqueue.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvwebform.h"
#include "srvhooks.h"
#include "srvmain.h"

#include <cstring>

namespace {

constexpr size_t kFixed = offsetof(apExecErr, Str);

// A new error answer addressed as an answer to `to`, with the text converted to CWI; null
// without memory.
PPacket NewErrorAnswer(PPacket to, int errcode, const char* Str) {
  if (!Str) Str = "";
  size_t len = std::strlen(Str);
  if (len > PACKET_MAX_LEN) return nullptr;
  PPacket p = X_AllocPacket(len + kFixed + 1, to);
  if (!p) return nullptr;
  apExecErr e{};
  e.Answer = saError;
  e.ReqComm = to->Code;
  e.ErrCode = int16_t(errcode);
  std::memcpy(p, &e, kFixed);
  char* s = reinterpret_cast<char*>(p) + kFixed;
  std::memcpy(s, Str, len);
  s[len] = 0;
  convertinplaceI2C(s);
  return p;
}

}  // namespace

void SetErrorPck(PPacket pck, int errcode) {
  if (!pck) return;
  uint16_t req = pck->Code;
  apExecErr e{};
  e.Answer = saError;
  e.ReqComm = req;
  e.ErrCode = int16_t(errcode);
  // The fixed part, then the empty text: the request's own bytes behind it would otherwise be
  // read as the answer's text, which clients print as the error message. Every block has room
  // for 16 body bytes (the answer path raises a shorter length to 16), so byte 12 is inside it.
  std::memcpy(pck, &e, kFixed);
  reinterpret_cast<uint8_t*>(pck)[kFixed] = 0;
}

int X_SendError(PPacket pck, int errcode) {
  if (!pck) return 0;
  if (errcode == errBadDbase) NoteRunTimeDamage();
  SetErrorPck(pck, errcode);
  int rc = X_SendPacket(pck, nullptr);
  if (!rc) _FreePacket(pck);
  return rc;
}

int X_SendErrorString(PPacket pck, int errcode, const char* Str) {
  if (!pck) return 0;
  if (errcode == errBadDbase) NoteRunTimeDamage();
  PPacket ans = NewErrorAnswer(pck, errcode, Str);
  if (ans) {
    if (X_SendPacket(ans, nullptr)) {
      _FreePacket(pck);
      return 1;
    }
    _FreePacket(ans);
  }
  return X_SendError(pck, errcode);
}

int X_broadcast(int ErrCode, const char* Str) {
  int count = 0;
  uint32_t now = ServerTickHook();
  for (int node = 1; node <= MAX_PCK_NODE; ++node) {
    PPacket kept = nullptr;
    uint32_t lastused = 0;
    if (!UserKeptPacketHook(node, &kept, &lastused) || !kept) continue;
    if (TickDiff(lastused, now) > BROADCAST_IDLE_TICKS) continue;
    ++count;
    PPacket p = NewErrorAnswer(kept, ErrCode, Str);
    if (p && !X_SendPacket(p, nullptr)) _FreePacket(p);
  }
  return count;
}
