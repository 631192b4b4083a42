// The query runner's request handlers: compile (srQCompile) and explain or run (srQRun).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errans.h"
#include "kercomp.h"
#include "pckqueue.h"
#include "qrun.h"
#include "qrunroute.h"
#include "qvcodepage.h"
#include "qvdefs.h"
#include "srvroute.h"
#include "srvuser.h"

// Requests come in through QRunRoute, which picks compile or run by the packet's code. A compile
// request either ends with the compiled block as its answer or, when the low flag byte is nonzero,
// has that answer passed straight to ProcKerdes as a run request. ProcKerdes answers an explain
// itself and leaves real runs to this hook; while the hook is null, a run gets errInvSerReq.
TQRunStart QRunStartHook = nullptr;

namespace {

uint16_t BodyLen(PPacket pck) { return GetPacketMem(pck)->length; }

// Sends the new answer `ans` to the request `req` and frees the request.
void Answer(PPacket ans, PPacket req) {
  // A failed send leaves the answer with this function, so it is freed here; after a successful
  // one it must not be touched.
  if (!X_SendPacket(ans, req)) _FreePacket(ans);
  _FreePacket(req);
}

void CompileError(PPacket pck, const COMP_KERD_RESULT& r) {
  // An empty message skips the conversion, leaving cwi null and tlen 0, so the answer then carries
  // just the zero byte.
  char* cwi = r.ErrorText[0] ? ConvertStringMalloc(r.ErrorText, kkISO2, kkCWI, 0) : nullptr;
  size_t tlen = cwi ? std::strlen(cwi) : 0;
  PPacket ans = X_AllocPacket(12 + tlen + 1, pck);
  if (!ans) {
    std::free(cwi);
    X_SendError(pck, errNoMem);
    return;
  }
  uint8_t* b = reinterpret_cast<uint8_t*>(ans);
  KerSetWord(b, saQCompileError);
  KerSetWord(b + 2, uint16_t(r.ErrorCode));
  KerSetWord(b + 4, uint16_t(r.Line));
  KerSetWord(b + 6, uint16_t(r.Column));
  KerSetWord(b + 8, uint16_t(r.ErrPos));
  if (tlen) std::memcpy(b + 10, cwi, tlen);
  // The text starts at byte 10: five characters fill bytes 10 to 14 and the zero lands at 15.
  b[10 + tlen] = 0;
  std::free(cwi);
  Answer(ans, pck);
}

}  // namespace

int CompKerdes(PPacket pck) {
  const uint8_t* body = reinterpret_cast<const uint8_t*>(pck);
  QRunRequestParts parts;
  if (int e = QCompileCheckRequest(body, BodyLen(pck), &parts)) return X_SendError(pck, e);
  COMP_KERD_RESULT res{};
  int flags = KERC_OWNSET | ((parts.Flags & QRUN_NOOPT) ? 0 : KERC_OPTIMISE);
  TKerKerd* kerd = CompKerdEx(reinterpret_cast<const char*>(parts.Code), flags, &res);
  if (!kerd) {
    CompileError(pck, res);
    return 0;
  }
  size_t ksize = uint16_t(kerd->Size);
  // Summed as size_t, so a total beyond 16 bits is still compared correctly with PACKET_MAX_LEN;
  // too large a total reports errNoMem, like a failed allocation.
  size_t total = QRUN_HEAD + ksize + parts.ParLen + parts.SetLen;
  PPacket ans = total <= PACKET_MAX_LEN ? X_AllocPacket(total, pck) : nullptr;
  if (!ans) {
    std::free(kerd);
    return X_SendError(pck, errNoMem);
  }
  uint8_t* b = reinterpret_cast<uint8_t*>(ans);
  KerSetWord(b, saQCode);
  KerSetWord(b + 2, parts.Flags);
  KerSetWord(b + 4, uint16_t(ksize));
  std::memcpy(b + QRUN_HEAD, kerd, ksize);
  std::free(kerd);
  if (parts.ParLen) std::memcpy(b + QRUN_HEAD + ksize, parts.Parameters, parts.ParLen);
  if (parts.SetLen)
    std::memcpy(b + QRUN_HEAD + ksize + parts.ParLen, parts.SetLookup, parts.SetLen);
  // The low flag byte selects the action: 0 only compiles, 2 explains in ProcKerdes, other values
  // reach the run hook.
  if ((parts.Flags & 0xFF) == 0) {
    Answer(ans, pck);
    return 0;
  }
  // Compile and run: the answer becomes the run request of the same sender.
  X_CloneSender(ans, pck);
  // Free the request only after its sender and parts are copied; from here on ans is the sole
  // packet.
  _FreePacket(pck);
  return ProcKerdes(ans);
}

int ProcKerdes(PPacket pck) {
  const uint8_t* body = reinterpret_cast<const uint8_t*>(pck);
  QRunRequestParts parts;
  std::string rule;
  int e = QRunCheckRequest(body, BodyLen(pck), &parts, &rule);
  if (e == errBadKerdVersion) {
    char text[32];
    std::snprintf(text, sizeof text, "%u/%u", unsigned(KerWord(parts.Code)),
                  unsigned(KERD_VERSION));
    return X_SendErrorString(pck, e, text);
  }
  if (e) return X_SendError(pck, e);
  if ((parts.Flags & 0xFF) == 2) {
    char* text = QRunExplainChecked(parts.Code, parts.CodeLen, parts.Parameters, parts.ParLen,
                                    parts.SetLookup, parts.SetLen);
    size_t tlen = text ? std::strlen(text) : 0;
    PPacket ans = text && QRUN_HEAD + tlen + 1 <= PACKET_MAX_LEN
                      ? X_AllocPacket(QRUN_HEAD + tlen + 1, pck)
                      : nullptr;
    if (!ans) {
      std::free(text);
      return X_SendError(pck, errNoMem);
    }
    uint8_t* b = reinterpret_cast<uint8_t*>(ans);
    KerSetWord(b, saQCode);
    // The explain answer holds only text after its head, so the flags announcing parameters and
    // sets are cleared.
    KerSetWord(b + 2, uint16_t(parts.Flags & ~(QRUN_PARAMS | QRUN_SETS)));
    // The length counts the closing zero: a 10-character text is stored as 11.
    KerSetWord(b + 4, uint16_t(tlen + 1));
    std::memcpy(b + QRUN_HEAD, text, tlen + 1);
    std::free(text);
    Answer(ans, pck);
    return 0;
  }
  if (QRunStartHook) return QRunStartHook(pck, parts);
  return X_SendError(pck, errInvSerReq);
}

int QRunRoute(PPacket pck) {
  switch (pck->Code) {
    case srQCompile: return CompKerdes(pck);
    case srQRun: return ProcKerdes(pck);
    default: return X_SendError(pck, errInvSerReq);
  }
}

void QRunInstall() {
  // Set before the routes are installed, so a routed run request finds the hook in place.
  QRunStartHook = QRunStart;
  InstallRoutes(svQueryRun);
}
