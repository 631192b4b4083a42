// The query runner's run: the context and internal request of a run, its stepping, the answers
// of its statements and its end (qrun.h has the layouts and the register rules).
//
// Life of a run (one internal request, intreq.h):
//   QRunStart: start checks -> reference parameters checked -> context + request
//     -> NextKerdes: a sub-request is out (registered under the client's key)
//   KerdesContHandler (an answer under the key): result stored -> NextKerdes
//     -> the next sub-request, or SendResults: profile, result or error to the run request,
//        then X_DestroyRequest -> KerdesContDestroy: the run's sets killed, memory freed
//   A cancel: the destroy packet (or the handler, when the answer's request is cancelled)
//     destroys the request: nothing is sent, the sets are killed the same way.
// A nested run (a stored query) is a run whose request packet is the compile answer of its outer
// run's sub-request: it runs under the same key above the outer run, and its answer reaches the
// outer run as that statement's answer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "errans.h"
#include "intreq.h"
#include "pckcodes.h"
#include "pckqueue.h"
#include "qrun.h"
#include "qrunbuild.h"
#include "qvcodepage.h"
#include "qvdefs.h"
#include "qvuserstr.h"
#include "srvhooks.h"

namespace {

enum : uint16_t { rfNoNeed = 511 };

uint32_t NowMs() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

const PRETER* CurrentUt(const KERDES_CONTEXT* ctx) {
  return ctx->_CurrentUt ? KerUt(ctx->_Kerd, ctx->_CurrentUt) : nullptr;
}
uint16_t CurrentHnum(const KERDES_CONTEXT* ctx) {
  const PRETER* u = CurrentUt(ctx);
  return u ? uint16_t(u->hnum) : uint16_t(0xFFFF);
}

// The consistency line of an answer the run did not expect.
void BreakLine(unsigned line, const PPacket pck) {
  char text[96];
  std::snprintf(text, sizeof text, "!break:%s/%u: %04x:%04x\n", "qrunexec.cpp", line,
                unsigned(pck->Code), unsigned(GetPacketMem(pck)->error));
  if (PrintDebugInfoHook) PrintDebugInfoHook(text);
}

// An answer of `size` body bytes to the run request.
PPacket NewAnswer(KERDES_CONTEXT* ctx, size_t size) {
  return size <= PACKET_MAX_LEN ? X_AllocPacket(size, ctx->pRequest) : nullptr;
}

// Sends a new answer to the run request; false when it could not be queued.
bool Send(KERDES_CONTEXT* ctx, PPacket ans) {
  if (!ans) return false;
  if (X_SendPacket(ans, ctx->pRequest)) return true;
  _FreePacket(ans);
  return false;
}

void SendError(KERDES_CONTEXT* ctx) {
  char* cwi = ctx->ErrorText.empty()
                  ? nullptr
                  : ConvertStringMalloc(ctx->ErrorText.c_str(), kkISO2, kkCWI, 0);
  size_t tlen = cwi ? std::strlen(cwi) : 0;
  PPacket ans = NewAnswer(ctx, 12 + tlen + 1);
  if (ans) {
    uint8_t* b = reinterpret_cast<uint8_t*>(ans);
    KerSetWord(b, saError);
    KerSetWord(b + 2, uint16_t(ctx->pRequest->Code));
    KerSetWord(b + 4, uint16_t(ctx->_KerdErrNo));
    if (tlen) std::memcpy(b + 12, cwi, tlen);
    b[12 + tlen] = 0;
  }
  std::free(cwi);
  Send(ctx, ans);
}

// The profile answer: statements run, then the milliseconds to the first answer and between the
// following ones.
bool SendProfile(KERDES_CONTEXT* ctx) {
  unsigned n = unsigned(ctx->_Current);
  if (n > ctx->ProfileData.size()) n = unsigned(ctx->ProfileData.size());
  PPacket ans = NewAnswer(ctx, 6 + 4 * size_t(n));
  if (!ans) return false;
  uint8_t* b = reinterpret_cast<uint8_t*>(ans);
  KerSetWord(b, saQProfile);
  KerSetWord(b + 2, 0);
  KerSetWord(b + 4, uint16_t(n));
  uint32_t prev = 0;
  for (unsigned i = 0; i < n; i++) {
    uint32_t at = ctx->ProfileData[i];
    uint32_t v = at >= prev ? at - prev : 0;
    std::memcpy(b + 6 + 4 * i, &v, 4);
    if (at) prev = at;
  }
  return Send(ctx, ans);
}

}  // namespace

int NextKerdes(KERDES_CONTEXT* ctx) {
  if (ctx->_KerdErrNo) return -1;
  if (ctx->CurrDrefPar != -1) {
    int i = ctx->CurrDrefPar;
    while (i < int(KER_MAXPAR) && ctx->DrefCount[i] <= 0) i++;
    if (i < int(KER_MAXPAR)) {
      ctx->CurrDrefPar = i;
      PPacket pck = QRunBuilders.ThNew
                        ? QRunBuilders.ThNew(0, ctx->DrefCount[i],
                                             &ctx->DrefData[ctx->DrefFirst[i]], rfNoNeed)
                        : nullptr;
      if (!pck || !X_SubmitRequest(ctx->Request, pck)) {
        ctx->_KerdErrNo = errNoMem;
        return -1;
      }
      return 1;
    }
    ctx->CurrDrefPar = -1;
  }
  if (ctx->_Current == ctx->_Kerd->UtNum) return 0;
  if (ctx->_Current > ctx->_Kerd->UtNum) return 1;
  if (ctx->_CurrentUt == 0)
    ctx->_CurrentUt = KER_HEADSIZE;
  else
    ctx->_CurrentUt += KerUtBytes(CurrentUt(ctx));
  ctx->CurrOp = CurrentUt(ctx)->code;
  int r = SendUt(ctx);
  ctx->LastPckId = uint32_t(r);
  if (r == 0) {
    if (!ctx->_KerdErrNo) ctx->_KerdErrNo = errNoMem;
    return -1;
  }
  ctx->_Current++;
  return 1;
}

void SendResults(KERDES_CONTEXT* ctx) {
  if (ctx->Profile && !SendProfile(ctx))
    KerErrStr(ctx, errNoMem, "Q111: Nincs elég memória a profile adatok foglalásához");
  if (!ctx->_KerdErrNo && (ctx->_ThSiz == 0 || ctx->_Sx[0] == 0 || ctx->_Sx[0] == -1)) {
    ctx->_KerdErrNo = KEY_NOT_FOUND;
    ctx->ErrorText.clear();
  }
  if (!ctx->_KerdErrNo) {
    ctx->_KeepTh = ctx->_Sx[0];
    PPacket ans = NewAnswer(ctx, 8);
    if (ans) {
      uint8_t* b = reinterpret_cast<uint8_t*>(ans);
      KerSetWord(b, saThNew);
      KerSetWord(b + 2, uint16_t(ctx->_Sx[0]));
      std::memcpy(b + 4, &ctx->_ThSiz, 4);
      if (!Send(ctx, ans)) ans = nullptr;
    }
    if (!ans) {
      ctx->_KeepTh = 0;
      ctx->_KerdErrNo = errNoMem;
    }
  }
  if (ctx->_KerdErrNo) {
    if (ctx->ErrorText.empty() && ctx->_Current > 0 && ctx->_KerdErrNo != KEY_NOT_FOUND) {
      int code = ctx->_KerdErrNo;
      KerErrStr(ctx, code, "%s", "");
    }
    SendError(ctx);
  }
  X_DestroyRequest(ctx->Request);
}

void KerdesContDestroy(PINTERNAL_REQUEST Command) {
  KERDES_CONTEXT* ctx = static_cast<KERDES_CONTEXT*>(Command->Context);
  if (!ctx) return;
  Command->Context = nullptr;
  QRunKillRegisters(ctx);
  _FreePacket(ctx->pRequest);
  delete ctx;
}

void KerdesContHandler(PINTERNAL_REQUEST Command, PPacket pck) {
  KERDES_CONTEXT* ctx = static_cast<KERDES_CONTEXT*>(Command->Context);
  if (X_PacketFlag & (X_KILL | X_ABANDON)) {
    _FreePacket(pck);
    X_DestroyRequest(Command);
    return;
  }
  const uint8_t* b = reinterpret_cast<const uint8_t*>(pck);
  size_t len = GetPacketMem(pck)->length;
  uint16_t code = pck->Code;
  if (ctx->CurrDrefPar != -1) {
    if (code == saWorkSt) {
      X_ContinueRequest(Command);
      _FreePacket(pck);
      return;
    }
    if (code == saError && len >= 6) {
      ctx->_KerdErrNo = int16_t(KerWord(b + 4));
      if (ctx->_KerdErrNo < 0) ctx->_KerdErrNo = -ctx->_KerdErrNo;
      if (!ctx->_KerdErrNo) ctx->_KerdErrNo = errInternalMem;
    } else if (code == saThNew && len >= 8) {
      ctx->DrefSerNum[ctx->CurrDrefPar] = KerWord(b + 2);
      ctx->CurrDrefPar++;
    } else {
      BreakLine(__LINE__, pck);
    }
  } else {
    uint16_t hnum = CurrentHnum(ctx);
    switch (code) {
      case saThNew:
        if (len >= 8) {
          int32_t size;
          std::memcpy(&size, b + 4, 4);
          int set = KerWord(b + 2);
          if (set == ctx->PendingSet) ctx->PendingSet = 0;
          ProcThNew(ctx, size, set, hnum);
        }
        break;
      case saIdxInfo:
        if (len >= 10) {
          int32_t size;
          std::memcpy(&size, b + 6, 4);
          int set = int16_t(KerWord(b + 2));
          if (set == ctx->PendingSet) ctx->PendingSet = 0;
          ProcThNew(ctx, size, set, hnum);
        }
        break;
      case saQNop: break;
      case saQCompileError: {
        ctx->_KerdErrNo = KerWord(b + 2);
        if (!ctx->_KerdErrNo) ctx->_KerdErrNo = errBadInputFormat;
        const char* text = len > 10 ? reinterpret_cast<const char*>(b + 10) : "";
        std::string cwi(text, strnlen(text, len > 10 ? len - 10 : 0));
        char* iso = ConvertStringMalloc(cwi.c_str(), kkCWI, kkISO2, 0);
        ctx->ErrorText = iso ? iso : "";
        if (ctx->ErrorText.size() > 255) ctx->ErrorText.resize(255);
        std::free(iso);
        break;
      }
      case saWorkSt:
        X_ContinueRequest(Command);
        if (!X_SendPacketToClient(pck, ctx->pRequest)) _FreePacket(pck);
        return;
      case saError: {
        int err = len >= 6 ? int(int16_t(KerWord(b + 4))) : int(errInternalMem);
        if (err < 0) err = -err;
        if (err == KEY_NOT_FOUND && ctx->CurrOp != RENDEZZ_SZOVEG_OPCODE) {
          int made = ctx->PendingSet;  // a set the step made whose answer failed
          ctx->PendingSet = 0;
          ProcThNew(ctx, 0, made > 0 ? made : -1, hnum);
        } else {
          ctx->_KerdErrNo = err ? err : errInternalMem;
          // A stored query's failure keeps its own text (its statement and message).
          if (ctx->CurrOp == EXECUTE_KERKERD_OPCODE && len > 12 && b[12]) {
            std::string cwi(reinterpret_cast<const char*>(b + 12),
                            strnlen(reinterpret_cast<const char*>(b + 12), len - 12));
            char* iso = ConvertStringMalloc(cwi.c_str(), kkCWI, kkISO2, 0);
            ctx->ErrorText = iso ? iso : "";
            if (ctx->ErrorText.size() > 255) ctx->ErrorText.resize(255);
            std::free(iso);
          }
        }
        break;
      }
      default:
        BreakLine(__LINE__, pck);
        KerErrStr(ctx, errInternalMem, "Q206: Érvénytelen válasz a szervertől (0x%04x)",
                  unsigned(code));
        break;
    }
  }
  _FreePacket(pck);
  if (ctx->Profile && ctx->_Current > 0 && size_t(ctx->_Current) <= ctx->ProfileData.size())
    ctx->ProfileData[ctx->_Current - 1] = NowMs() - ctx->ProfileStart;
  if (NextKerdes(ctx) <= 0) SendResults(ctx);
}

// ---- Start of a run ----------------------------------------------------------------------------

namespace {

const uint8_t kDrefMark[5] = {0x72, 0xC4, 0x78, 0x88, 0x3F};

}  // namespace

int QRunCheckDrefSetParameters(KERDES_CONTEXT* ctx, const QRunRequestParts& parts,
                               std::string* text) {
  if (!parts.Parameters) return 0;
  const TKerKerd* kerd = reinterpret_cast<const TKerKerd*>(parts.Code);
  const QHalmazParInfo* info = QRunGetParamInfo(kerd);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(info);
  unsigned count = KerWord(&parts.Parameters->Count);
  for (unsigned i = 0; i < KER_MAXPAR && i < count; i++) {
    if (!raw || KerWord(raw + 2 + 2 * i) != 0xFFFF) continue;
    const char* v = QRunGetParam(parts.Parameters, int(i), parts.ParLen);
    if (!v || std::strncmp(v, reinterpret_cast<const char*>(kDrefMark), 5) != 0) continue;
    ctx->DrefFirst[i] = int(ctx->DrefData.size());
    std::string list(v + 5);
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find_first_of("# ", pos);
      if (end == std::string::npos) end = list.size();
      if (end > pos) {
        TDref d;
        if (check_dref(list.substr(pos, end - pos).c_str(), 1, &d) != 0) {
          char buf[128];
          std::snprintf(buf, sizeof buf,
                        "Q112: A dref formátumban megadott halmaz paraméter érvénytelen (&%%%u)",
                        i + 1);
          *text = buf;
          return errParUse;
        }
        ctx->DrefData.push_back(d);
        ctx->DrefCount[i]++;
      }
      pos = end + 1;
    }
  }
  return 0;
}

int QRunStart(PPacket pck, const QRunRequestParts& parts) {
  std::string text;
  if (int e = QRunCheckRunStart(parts, &text)) return X_SendErrorString(pck, e, text.c_str());
  KERDES_CONTEXT* ctx = new (std::nothrow) KERDES_CONTEXT;
  if (!ctx) return X_SendError(pck, errNoMem);
  if (int e = QRunCheckDrefSetParameters(ctx, parts, &text)) {
    delete ctx;
    return X_SendErrorString(pck, e, text.c_str());
  }
  bool drefs = false;
  for (int c : ctx->DrefCount) drefs = drefs || c > 0;
  PNHEADER h = GetPacketMem(pck);
  ctx->pRequest = pck;
  ctx->_Kerd = reinterpret_cast<const TKerKerd*>(parts.Code);
  ctx->Parameters = parts.Parameters;
  ctx->ParLen = parts.ParLen;
  ctx->SetLookup = parts.SetLookup;
  ctx->SetLen = parts.SetLen;
  ctx->CurrDrefPar = drefs ? 0 : -1;
  ctx->Node = ClientNode(h->client);
  ctx->Level = InternalDepth(h->client, h->packetid) + 1;
  if (parts.Flags & QRUN_PROFILE) {
    ctx->Profile = true;
    ctx->ProfileData.assign(size_t(ctx->_Kerd->UtNum) + 1, 0);
    ctx->ProfileStart = NowMs();
  }
  ctx->Request = X_CreateRequest(pck, KerdesContHandler, KerdesContDestroy, ctx);
  if (!ctx->Request) {
    ctx->pRequest = nullptr;
    delete ctx;
    return X_SendError(pck, errNoMem);
  }
  ctx->_CurrentUt = 0;
  ctx->_Current = 0;
  if (NextKerdes(ctx) <= 0) SendResults(ctx);
  return 0;
}
