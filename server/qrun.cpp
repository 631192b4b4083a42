// The query runner: request checks, the run context and its registers.
#include "qrun.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qvdefs.h"
#include "qvuserstr.h"

namespace {

uint16_t Word(const uint8_t* p) { return KerWord(p); }

}  // namespace

void QRunKillViaServer(int ThNum, int node);  // qrunkill.cpp

// Replaceable route for killing a set; callers test it for null, which turns killing off.
TQRunKillSet QRunKillSetHook = QRunKillViaServer;

// Checks a block made of a size word, a count word and count NUL-terminated strings after the
// header. Returns 0 when all of them fit.
int QRunCheckParamsBlock(const uint8_t* p, size_t avail) {
  if (!p || avail < sizeof(QRunParams)) return errBadPacket;
  size_t size = Word(p), count = Word(p + 2);
  if (size < sizeof(QRunParams) || size > avail) return errBadPacket;
  size_t pos = sizeof(QRunParams);
  for (size_t i = 0; i < count; i++) {
    if (pos >= size) return errBadPacket;
    // The search stops at the block's own size, not at avail, so a string cannot run on into the
    // following block. Strings "7" and "ab" advance pos by 2 and then 3.
    const void* nul = std::memchr(p + pos, 0, size - pos);
    if (!nul) return errBadPacket;
    pos = size_t(static_cast<const uint8_t*>(nul) - p) + 1;
  }
  return 0;
}

namespace {

// The announced blocks behind position pos of the body; 0 or errBadPacket with the rule word.
int TakeBlocks(const uint8_t* body, size_t len, size_t pos, QRunRequestParts* out,
               std::string* rule) {
  // Parameters come before sets, and the declared size of the first block locates the second. The
  // stored pointers point into body, so the packet must outlive the parts.
  if (out->Flags & QRUN_PARAMS) {
    if (QRunCheckParamsBlock(body + pos, len - pos)) {
      if (rule) *rule = "params";
      return errBadPacket;
    }
    out->Parameters = reinterpret_cast<const QRunParams*>(body + pos);
    out->ParLen = Word(body + pos);
    pos += out->ParLen;
  }
  if (out->Flags & QRUN_SETS) {
    if (QRunCheckParamsBlock(body + pos, len - pos)) {
      if (rule) *rule = "sets";
      return errBadPacket;
    }
    out->SetLookup = reinterpret_cast<const QRunParams*>(body + pos);
    out->SetLen = Word(body + pos);
  }
  return 0;
}

}  // namespace

// Splits a run request into code and optional blocks, and leaves in rule a word for the check that
// failed. The blocks are taken before QRunCheckKerd because that check receives them.
int QRunCheckRequest(const uint8_t* body, size_t len, QRunRequestParts* out, std::string* rule) {
  *out = QRunRequestParts{};
  if (rule) rule->clear();
  if (!body || len < QRUN_HEAD) {
    if (rule) *rule = "size";
    return errBadPacket;
  }
  out->Flags = Word(body + 2);
  size_t qsize = Word(body + 4);
  // len is at least QRUN_HEAD here, so the subtraction cannot wrap.
  if (qsize < KER_HEADSIZE || qsize > len - QRUN_HEAD) {
    if (rule) *rule = "size";
    return errBadPacket;
  }
  out->Code = body + QRUN_HEAD;
  out->CodeLen = qsize;
  if (int e = TakeBlocks(body, len, QRUN_HEAD + qsize, out, rule)) return e;
  if (int e = QRunCheckKerd(out->Code, qsize, out->Parameters, out->ParLen, out->SetLookup,
                            out->SetLen, rule))
    return e;
  // The mode is the low byte of the flags. It is tested last, so a malformed body reports
  // errBadPacket rather than errInvSerReq.
  unsigned mode = out->Flags & 0xFF;
  if (mode != 1 && mode != 2) {
    if (rule) *rule = "mode";
    return errInvSerReq;
  }
  return 0;
}

int QCompileCheckRequest(const uint8_t* body, size_t len, QRunRequestParts* out) {
  *out = QRunRequestParts{};
  if (!body || len < QRUN_HEAD) return errBadPacket;
  out->Flags = Word(body + 2);
  switch (out->Flags & 0xFF) {
    // In mode 0 the block flags are cleared, so TakeBlocks ignores anything after the text.
    case 0: out->Flags &= uint16_t(~(QRUN_PARAMS | QRUN_SETS)); break;
    case 1: break;
    default: return errInvSerReq;
  }
  size_t qsize = Word(body + 4);
  if (qsize < 1 || qsize > len - QRUN_HEAD) return errBadPacket;
  const uint8_t* text = body + QRUN_HEAD;
  // The first NUL must also be the last byte: with qsize 4, "abc" plus its NUL passes, while a NUL
  // at index 1 fails.
  if (std::memchr(text, 0, qsize) != text + qsize - 1) return errBadPacket;
  out->Code = text;
  out->CodeLen = qsize;
  return TakeBlocks(body, len, QRUN_HEAD + qsize, out, nullptr);
}

const char* GetOpcodeText(unsigned code) {
  // The position is the opcode, so the unused slots 6 and 8 must stay in place to keep later names
  // aligned.
  static const char* const kNames[] = {"COPY",
                                       "ES",
                                       "VAGY",
                                       "DENEM",
                                       "KERESS_INTV",
                                       "KERESS",
                                       "UNKNOWN",
                                       "SZUKITS",
                                       "UNKNOWN",
                                       "DREF",
                                       "RENDEZZ",
                                       "RENDEZZ_SZOVEG",
                                       "VALOGASS_EQU",
                                       "VALOGASS_NEQ",
                                       "VALOGASS_LEQ",
                                       "VALOGASS_LSS",
                                       "VALOGASS_GTR",
                                       "VALOGASS_GEQ",
                                       "VALOGASS_EMPTY",
                                       "VALOGASS_NOTEMPTY",
                                       "VALOGASS_IN",
                                       "VALOGASS_NOTIN",
                                       "VALOGASS_CNT_EQU",
                                       "VALOGASS_CNT_NEQ",
                                       "VALOGASS_CNT_LEQ",
                                       "VALOGASS_CNT_LSS",
                                       "VALOGASS_CNT_GTR",
                                       "VALOGASS_CNT_GEQ",
                                       "VALOGASS_RE_EQU",
                                       "VALOGASS_RE_NEQ",
                                       "KERESS_ES",
                                       "KERESS_VAGY",
                                       "VETITS",
                                       "UTALJ",
                                       "DUPLICATE",
                                       "VALOGASS",
                                       "EXECUTE"};
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "UNKNOWN";
}

// ---- Registers ---------------------------------------------------------------------------------

bool QRunSetHeld(const KERDES_CONTEXT* ctx, int ThNum) {
  if (ThNum <= 0) return false;
  for (int v : ctx->_Sx)
    if (v == ThNum) return true;
  for (int v : ctx->_Tmp)
    if (v == ThNum) return true;
  return false;
}

namespace {

void KillIfFree(KERDES_CONTEXT* ctx, int ThNum) {
  // Kills a set only when nothing needs it any more: it is not the result being handed over, not
  // in a register and not protected. Callers overwrite a register before passing its old set here,
  // or the set would still count as held.
  if (ThNum > 0 && ThNum != ctx->_KeepTh && !QRunSetHeld(ctx, ThNum) &&
      !QRunSetProtected(ctx, ThNum) && QRunKillSetHook)
    QRunKillSetHook(ThNum, ctx->Node);
}

}  // namespace

// Stores a step's result set in the register that hnum selects: the high byte picks the _Sx or
// _Tmp file, the low byte the index. Other values of hnum store nothing and return 0.
int ProcThNew(KERDES_CONTEXT* ctx, int32_t ThSize, int SerNum, uint16_t hnum) {
  // An empty set is killed at once and recorded as -1, which SendResults reports as KEY_NOT_FOUND,
  // just like a register still at 0.
  if (ThSize == 0 && SerNum > 0) {
    KillIfFree(ctx, SerNum);
    SerNum = -1;
  }
  ctx->_ThSiz = ThSize;
  int* reg = nullptr;
  unsigned n = hnum & 0xFF;
  if ((hnum & 0xFF00) == KOP_SX) {
    if (n >= KER_MAXSX) {
      KerErrStr(ctx, errInternalMem, "Q204: Érvénytelen SX halmaz sorszám hivatkozás (0x%04x)",
                unsigned(hnum));
      // No register will own the new set, so it is killed here rather than left behind on the
      // server.
      KillIfFree(ctx, SerNum);
      return -1;
    }
    reg = &ctx->_Sx[n];
  } else if ((hnum & 0xFF00) == KOP_TMP) {
    if (n >= KER_MAXTMP) {
      KerErrStr(ctx, errInternalMem, "Q205: Érvénytelen TMP halmaz sorszám hivatkozás (0x%04x)",
                unsigned(hnum));
      KillIfFree(ctx, SerNum);
      return -1;
    }
    reg = &ctx->_Tmp[n];
  } else {
    return 0;
  }
  int old = *reg;
  *reg = SerNum;
  // With 12 in the register and 15 arriving, 15 is stored first and 12 is then killed unless
  // another register holds it. Storing 12 again kills nothing.
  if (old != SerNum) KillIfFree(ctx, old);
  return 0;
}

// These sets survive register changes during the run. At its end QRunKillRegisters kills those in
// DrefSerNum but still spares the Foreign ones.
bool QRunSetProtected(const KERDES_CONTEXT* ctx, int ThNum) {
  if (ThNum <= 0) return false;
  for (int v : ctx->Foreign)
    if (v == ThNum) return true;
  for (int v : ctx->DrefSerNum)
    if (v == ThNum) return true;
  return false;
}

// Empties every register, then kills the collected sets. _KeepTh is spared because it has been
// sent as the answer.
void QRunKillRegisters(KERDES_CONTEXT* ctx) {
  std::vector<int> sets;
  auto take = [&](int& r) {
    bool foreign = false;
    for (int f : ctx->Foreign) foreign = foreign || f == r;
    if (r > 0 && r != ctx->_KeepTh && !foreign) {
      bool seen = false;
      // One set may sit in several registers, so duplicates are dropped and each set is killed
      // once.
      for (int s : sets) seen = seen || s == r;
      if (!seen) sets.push_back(r);
    }
    r = 0;
  };
  for (int& r : ctx->_Sx) take(r);
  for (int& r : ctx->_Tmp) take(r);
  for (int& r : ctx->DrefSerNum) take(r);
  // A set whose answer has not yet been stored is in no register and would otherwise be missed.
  take(ctx->PendingSet);
  if (QRunKillSetHook)
    for (int s : sets) QRunKillSetHook(s, ctx->Node);
}

const std::string& KerErrStr(KERDES_CONTEXT* ctx, int code, const char* format, ...) {
  // Codes are kept as positive 16-bit values: -5 becomes 5 and -40000 becomes 40000.
  if (code < 0) code = int(uint16_t(-int16_t(code)));
  ctx->_KerdErrNo = code;
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::string text = buf;
  // Real errors get the statement number and opcode name appended; with an empty message the tail
  // stands alone, without the dash. KEY_NOT_FOUND is an ordinary outcome and gets no tail.
  if (code != KEY_NOT_FOUND) {
    char tail[256];
    std::snprintf(tail, sizeof tail, "%sU%d:%s végrehajtása közben", text.empty() ? "" : " - ",
                  ctx->_Current, GetOpcodeText(unsigned(ctx->CurrOp)));
    text += tail;
  }
  if (text.size() > 255) text.resize(255);
  ctx->ErrorText = text;
  return ctx->ErrorText;
}

// ---- Start checks ------------------------------------------------------------------------------

int PositiveNumber(const char* s) {
  // 0 means "not a positive number", so "0", "12a", "+5" and an empty string all give it, while
  // "007" gives 7.
  if (!s || !*s) return 0;
  long v = 0;
  for (const char* p = s; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    if (v > 0x7FFFFFFF) return 0;
  }
  return int(v);
}

int QRunNamedSetNumber(const char* name, const QRunParams* SetLookup, size_t SetLen) {
  if (!name) return 0;
  if (int n = PositiveNumber(name)) return n;
  if (!SetLookup) return 0;
  int count = KerWord(&SetLookup->Count);
  // The block lists names and numbers in turn; an odd last name has no partner and is skipped. A
  // matching name with an unusable number does not end the search.
  for (int i = 0; i + 1 < count; i += 2) {
    const char* key = QRunGetParam(SetLookup, i, SetLen);
    if (key && std::strcmp(key, name) == 0) {
      if (int n = PositiveNumber(QRunGetParam(SetLookup, i + 1, SetLen))) return n;
    }
  }
  return 0;
}

int QRunCheckRunStart(const QRunRequestParts& parts, std::string* text) {
  const TKerKerd* kerd = reinterpret_cast<const TKerKerd*>(parts.Code);
  char buf[256];
  const QHalmazParInfo* info = QRunGetParamInfo(kerd);
  if (!info) {
    *text = "Q201: A paraméterek tokenje nem található";
    return errInternalMem;
  }
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(info);
  // The typed parameters end at the first zero word, or at KER_MAXPAR. Without a parameter block
  // the count is not checked.
  if (parts.Parameters) {
    unsigned typed = 0;
    while (typed < KER_MAXPAR && KerWord(raw + 2 + 2 * typed) != 0) typed++;
    unsigned got = KerWord(&parts.Parameters->Count);
    if (got != typed) {
      std::snprintf(buf, sizeof buf, "Q101: Paraméterek száma nem megfelelő (várt:%u kapott:%u)",
                    unsigned(kerd->ParNum), got);
      *text = buf;
      return errParUse;
    }
  }
  unsigned count = KerWord(raw);
  // Every named set must resolve to a number before the run starts; the first that does not is
  // reported.
  for (unsigned i = 0; i < count; i++) {
    const char* name = QRunGetToken(kerd, KerWord(raw + sizeof(QHalmazParInfo) + 2 * i));
    if (QRunNamedSetNumber(name, parts.SetLookup, parts.SetLen) > 0) continue;
    char ascii[64] = "";
    if (name) {
      // The name is cut to 31 bytes before conversion to suit the limit of 32 passed to
      // UserToAsciiN.
      std::string cut(name, strnlen(name, 31));
      UserToAsciiN(cut.c_str(), ascii, 32);
    }
    std::snprintf(buf, sizeof buf, "Q102: Nincs megfeleltetés &%s halmazhoz", ascii);
    *text = buf;
    return errNoHx;
  }
  return 0;
}
