// The hit-set service (thservice.h). Walks yield through SendBack after an entry when the server's
// time slice is over; a resumed walk repositions at its saved entry.
#include "thservice.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "hitset.h"
#include "labrec.h"
#include "ndx.h"
#include "proghooks.h"
#include "qvdefs.h"
#include "srchpck.h"

namespace {

enum : int { kSelf = 0 };

unsigned NodeOf(PPacket p) { return GetPacketMem(p)->client % 1000; }
size_t LenOf(PPacket p) { return GetPacketMem(p)->length; }
uint8_t* B(PPacket p) { return reinterpret_cast<uint8_t*>(p); }
template <typename T>
T At(PPacket p, size_t off) {
  T v;
  memcpy(&v, B(p) + off, sizeof v);
  return v;
}

int Refuse(PPacket p, int err) {
  PrgSendErrorHook(p, err);
  return 0;
}

int TimeOver() { return X_PckTimeOver ? X_PckTimeOver() : 0; }

bool Zero(PPacket p, size_t from, size_t* end) {
  size_t n = LenOf(p);
  for (size_t i = from; i < n; ++i)
    if (B(p)[i] == 0) {
      if (end) *end = i;
      return true;
    }
  return false;
}

// The body checks of thservice.h; true when the body may be read.
bool BodyOk(PPacket p) {
  size_t n = LenOf(p);
  switch (p->Code) {
    case srThItem: return n >= sizeof(rpThItem) && Zero(p, sizeof(rpThItem), nullptr);
    case srThKill:
    case srThKillItem: return n >= 4 && n >= 4 + 2 * size_t(At<uint16_t>(p, 2));
    case srThItemOp: {
      if (n < 8) return false;
      size_t num = At<uint16_t>(p, 6), off = 8 + 6 * num;
      if (n < off) return false;
      uint16_t comm = At<uint16_t>(p, 4);
      if (comm != TH_INS_STR && comm != TH_DEL_STR) return true;
      // The texts as the operation reads them: one per reference, an empty one serves the rest.
      for (size_t i = 0; i < num; ++i) {
        size_t end;
        if (!Zero(p, off, &end)) return false;
        if (end == off) break;
        off = end + 1;
      }
      return true;
    }
    case srThThOp: return n >= 12 && At<int16_t>(p, 10) >= 0 && n >= 12 + 2 * size_t(At<int16_t>(p, 10));
    case srThNew: return n >= 6 && n >= 6 + 6 * size_t(At<uint16_t>(p, 4));
    case srThLimit: return n >= 8 && n >= 8 + 2 * size_t(At<uint8_t>(p, 7));
    case srThGetInfo:
    case srThIndexFile: return n >= 4;
    case srThLife:
    case srThLifeEx: return n >= 5;
    case srThSort: return n >= 12;
    case srSetThOwner: return n >= 16;
    default: return true;
  }
}

// ---- Kill ---------------------------------------------------------------------------------------

// All temporary sets of the node a server-queued 999 request speaks for: one kill request.
void KillUserQth(PPacket pck) {
  PNHEADER h = GetPacketMem(pck);
  if (h->client <= 1000 || PacketOrigin(pck) != poServer) {
    PrgTestLine("KillUth ActNode<1000");
    return;
  }
  unsigned node = h->client % 1000;
  IDATASET* s = nullptr;
  if (TH_FILE_ID < 0 || prepare_set_ptr(TH_FILE_ID, -1, &s) != 0 || !s) return;
  std::vector<uint16_t> ids;
  INDEXFILE super = s->ndx;
  clearkey(&super);
  char key[NDX_MAX_KEYPART + 8];
  uint8_t d[NDX_MAX_DATA];
  while (nextprev_exp(&super, d, nullptr, key, 0, 1) == 0) {
    NDX_FHD hd;
    ndx_super_data_get(d, &hd);
    if (hd.azon >= SPECNDX_ID && hd.user == node && (hd.status & NDX_life)) ids.push_back(uint16_t(hd.azon));
  }
  if (ids.empty()) return;
  PPacket k = _AllocPacket(4 + 2 * ids.size());
  if (!k) return;
  uint16_t head[2] = {srThKill, uint16_t(ids.size())};
  memcpy(k, head, 4);
  memcpy(B(k) + 4, ids.data(), 2 * ids.size());
  GetPacketMem(k)->client = uint16_t(node + 1000);
  PrgPutBackHook(k);
}

void ThKill(PPacket pck) {
  uint16_t num = At<uint16_t>(pck, 2);
  int mod = pck->Code == srThKillItem;
  if (num && At<uint16_t>(pck, 4) == TH_KILL_ALL) {
    KillUserQth(pck);
    _FreePacket(pck);
    return;
  }
  unsigned node = NodeOf(pck);
  for (int i = int(num) - 1; i >= 0; --i) {
    uint16_t th = At<uint16_t>(pck, 4 + 2 * size_t(i));
    // Only hit sets: an index or a posting is never removed by this request.
    if (th == 0 || (th & 0x7FFF) < SPECNDX_ID || !CheckThOwner(th, node, 1, 2)) continue;
    th &= 0x7FFF;
    int r = it_deleteindex(th, mod);
    if (r == 2) {
      PrgTestLine("ThKill folytat:%u,%u", unsigned(th), unsigned(i));
      uint16_t left = uint16_t(i + 1);
      memcpy(B(pck) + 2, &left, 2);
      PrgPutBackHook(pck);
      return;
    }
    PrgTestLine("ThKill:%u/tulaj:%u/mod:%d", unsigned(th), node, mod);
  }
  _FreePacket(pck);
}

// ---- Item changes -------------------------------------------------------------------------------

void ThItemOp(PPacket pck) {
  uint16_t th = At<uint16_t>(pck, 2), comm = At<uint16_t>(pck, 4), num = At<uint16_t>(pck, 6);
  if (!CheckThOwner(th, NodeOf(pck), 0, 6)) {
    PrgTestLine("ThItemOp:Err6:%u/%d comm/%d db", unsigned(th), int(comm), int(num));
    Refuse(pck, errThCheck6);
    return;
  }
  INDEXFILE idx;
  if (th < SPECNDX_ID || prepare_ndx_ptr(th, &idx) != 0) {
    Refuse(pck, OTHER_NDX_ERR);
    return;
  }
  size_t text = 8 + 6 * size_t(num);
  for (size_t i = 0; i < num; ++i) {
    TDref d;
    memcpy(&d, B(pck) + 8 + 6 * i, sizeof d);
    int ok;
    if (comm == TH_INS_ITEM || comm == TH_DEL_ITEM) {
      ok = ThAddDel2(&idx, &d, nullptr, comm == TH_INS_ITEM);
    } else if (comm == TH_INS_STR || comm == TH_DEL_STR) {
      const char* t = reinterpret_cast<const char*>(B(pck) + text);
      char kb[TH_KEY_BUF] = {};
      size_t len = strlen(t);
      memcpy(kb, t, len < TH_KEY_MAX ? len : TH_KEY_MAX);
      ok = ThAddDel3(&idx, &d, kb, comm == TH_INS_STR);
      if (len) text += len + 1;
    } else {
      PrgTestLine("Rossz ThItemOp: %04x", unsigned(comm));
      ok = 0;
    }
    if (!ok) {
      Refuse(pck, OTHER_NDX_ERR);
      return;
    }
  }
  SendNTh(pck, th, GetThSize(th), saThMod);
}

// ---- Walks --------------------------------------------------------------------------------------

// The saved walk position i of a continuation (none: a null reference).
bool HasPos(PContOp c, int i) {
  TDref d;
  memcpy(&d, c->ActDref[i], sizeof d);
  return !IsNullDref(&d) || d.RecId.Dfile != 0xFF;
}
void ClearPos(PContOp c, int i) {
  memset(c->ActDref[i], 0, sizeof c->ActDref[i]);
  TDref n;
  MakeNullDref(&n);
  n.RecId.Dfile = 0xFF;
  memcpy(c->ActDref[i], &n, sizeof n);
  memset(c->ActKey[i], 0, sizeof c->ActKey[i]);
}
void SetPos(PContOp c, int i, const TDref& d, const char* key) {
  memset(c->ActDref[i], 0, sizeof c->ActDref[i]);
  memcpy(c->ActDref[i], &d, sizeof d);
  memcpy(c->ActKey[i], key, TH_KEY_BUF);
}
// The entry after the saved position i, or the first entry when none is saved.
const char* Next(PContOp c, int i, int th, TDref* d, char* key) {
  if (!HasPos(c, i)) return GetThFirst(th, d, key);
  TDref cur;
  memcpy(&cur, c->ActDref[i], sizeof cur);
  return GetThNext(th, &cur, c->ActKey[i], d, key);
}

// Ends an operation with an error: the request is answered, the continuation dropped (the sets
// it made are killed).
int Fail(PContOp c, int err) {
  PPacket o = c->Orig;
  c->Orig = nullptr;
  if (o) {
    ClearFindPtrs(o);
    PrgSendErrorHook(o, err);
  }
  ContDrop(c);
  return 0;
}
// Yields after an entry when the slice is over: 1 yielded (or dropped), 0 go on.
int MaybeYield(PContOp c, int* result) {
  int t = TimeOver();
  if (!t) return 0;
  *result = SendBack(c, 2, c->ActKey[0], c->ActDref[0], c->ActKey[1], c->ActDref[1], c->ActIndex,
                     t == 2 ? 2 : 0);
  return 1;
}
int Done(PContOp c) {
  SendNewTh(c);
  ContFree(c);
  return 0;
}

// srThNew: the references from index Passed on.
int ThNewStep(PContOp c) {
  PPacket o = c->Orig;
  uint16_t num = At<uint16_t>(o, 4);
  if (c->ThNum < 0) {
    c->ThNum = int16_t(NewThSet(At<uint16_t>(o, 2), 0, uint16_t(c->Client % 1000)));
    if (c->ThNum < 0) return Fail(c, OTHER_NDX_ERR);
  }
  while (c->Passed < num) {
    TDref d;
    memcpy(&d, B(o) + 6 + 6 * size_t(c->Passed), sizeof d);
    ++c->Passed;
    if (!IsNullDref(&d) && !ThAddDel(c->ThNum, &d, nullptr, 1)) return Fail(c, OTHER_NDX_ERR);
    int r;
    if (c->Passed < num && MaybeYield(c, &r)) return r;
  }
  c->Flista = uint16_t(c->Flista | rfTHONLY_BIT);
  SendMsg(c);
  ContFree(c);
  return 0;
}

// srThThOp. Operands are kept in Inter (u16 each); Found bit 1: the first operand is copied with
// TH_OR_TH; Maszk[0] holds the command.
enum : uint8_t { kCopyFirst = 2, kPrepared = 4 };

int ThThOpStep(PContOp c) {
  PPacket o = c->Orig;
  unsigned node = c->Client % 1000;
  if (!(c->Found & kPrepared)) {
    uint16_t th = At<uint16_t>(o, 2), comm = At<uint16_t>(o, 4);
    int16_t newTh = At<int16_t>(o, 8), num = At<int16_t>(o, 10);
    std::vector<uint16_t> ops;
    if (num > 0 && newTh == 0) {
      for (int i = 0; i < num; ++i) ops.push_back(At<uint16_t>(o, 12 + 2 * size_t(i)));
      c->ThNum = c->ThKeep = int16_t(th);
      c->ContCode = saThMod;
    } else {
      ops.push_back(th);
      for (int i = 0; i < num; ++i) ops.push_back(At<uint16_t>(o, 12 + 2 * size_t(i)));
      if (num == 0) comm = TH_OR_TH;
      if (ops.size() > 1) c->Found |= kCopyFirst;
    }
    // Every set operand passes the owner rule.
    for (uint16_t op : ops)
      if (!CheckThOwner(op, node, 0, 4)) return Fail(c, errThCheck4);
    if (c->ThNum < 0) {
      INDEXFILE first;
      if ((th & 0x7FFF) < SPECNDX_ID || prepare_ndx_ptr(th & 0x7FFF, &first) != 0)
        return Fail(c, KEY_PROC_ERR);
      c->ThNum = int16_t(NewThKind(first.ch.flista, first.ch.ktype == CSTR_FLD, uint16_t(node)));
      if (c->ThNum < 0) return Fail(c, OTHER_NDX_ERR);
    } else if (!CheckThOwner(uint16_t(c->ThNum), node, 0, 4)) {
      return Fail(c, errThCheck4);
    }
    c->Inter.assign(reinterpret_cast<uint8_t*>(ops.data()),
                    reinterpret_cast<uint8_t*>(ops.data()) + 2 * ops.size());
    c->Maszk[0] = char(comm);
    c->Found |= kPrepared;
    c->ActIndex = 0;
    ClearPos(c, 0);
    ClearPos(c, 1);
  }
  size_t nops = c->Inter.size() / 2;
  int target = c->ThNum;
  INDEXFILE tgt;
  if (prepare_ndx_ptr(target, &tgt) != 0) return Fail(c, OTHER_NDX_ERR);
  for (; size_t(uint8_t(c->ActIndex)) < nops; c->ActIndex = int8_t(c->ActIndex + 1), ClearPos(c, 0), ClearPos(c, 1)) {
    uint16_t op;
    memcpy(&op, c->Inter.data() + 2 * size_t(uint8_t(c->ActIndex)), 2);
    op &= 0x7FFF;
    uint16_t comm = uint8_t(c->Maszk[0]);
    if (c->ActIndex == 0 && (c->Found & kCopyFirst)) comm = TH_OR_TH;
    INDEXFILE opx;
    if (op < SPECNDX_ID || op == target || prepare_ndx_ptr(op, &opx) != 0 ||
        opx.ch.ktype != tgt.ch.ktype || opx.ch.dtype != tgt.ch.dtype)
      return Fail(c, OTHER_NDX_ERR);
    if (opx.ch.noofrefs == 0) {
      if (comm == TH_AND_TH) {
        if (SendDeleteindex(target, 1) != 0) return Fail(c, OTHER_NDX_ERR);
        break;
      }
      continue;
    }
    if (GetThSize(target) == 0 && (comm == TH_AND_TH || comm == TH_MIN_TH)) break;
    TDref d;
    char key[TH_KEY_BUF];
    if (comm == TH_AND_TH) {
      // Walk the target from the last kept entry.
      while (Next(c, 0, target, &d, key)) {
        if (prepare_ndx_ptr(target, &tgt) != 0 || prepare_ndx_ptr(op, &opx) != 0)
          return Fail(c, OTHER_NDX_ERR);
        if (ThHasEntry(&opx, &d, key))
          SetPos(c, 0, d, key);
        else if (!ThEntryChange(&tgt, &d, key, 0))
          return Fail(c, OTHER_NDX_ERR);
        ++c->Passed;
        c->ActNo = uint32_t(GetThSize(target));
        int r;
        if (MaybeYield(c, &r)) return r;
      }
    } else {
      while (Next(c, 1, op, &d, key)) {
        SetPos(c, 1, d, key);
        if (prepare_ndx_ptr(target, &tgt) != 0) return Fail(c, OTHER_NDX_ERR);
        int add = comm == TH_OR_TH ? 1 : comm == TH_MIN_TH ? 0 : !ThHasEntry(&tgt, &d, key);
        if (!ThEntryChange(&tgt, &d, key, add)) return Fail(c, OTHER_NDX_ERR);
        ++c->Passed;
        c->ActNo = uint32_t(GetThSize(target));
        int r;
        if (MaybeYield(c, &r)) return r;
      }
    }
  }
  return Done(c);
}

// srThLimit: LimitData {Kill u8, Num u8, DataFiles i16[Num]} at 6.
int ThLimitStep(PContOp c) {
  PPacket o = c->Orig;
  uint16_t src = At<uint16_t>(o, 2) & 0x7FFF, fl = At<uint16_t>(o, 4);
  uint8_t kill = At<uint8_t>(o, 6), num = At<uint8_t>(o, 7);
  INDEXFILE s;
  if (src < SPECNDX_ID || prepare_ndx_ptr(src, &s) != 0) return Fail(c, OTHER_NDX_ERR);
  if (c->ThNum < 0) {
    c->ThNum = int16_t(NewThSet(fl, 0, uint16_t(c->Client % 1000)));
    if (c->ThNum < 0) return Fail(c, OTHER_NDX_ERR);
    ClearPos(c, 0);
    ClearPos(c, 1);
  }
  bool reuse = NeedRecStr(s.ch.flista) == NeedRecStr(fl);
  TDref d;
  char key[TH_KEY_BUF];
  while (Next(c, 0, src, &d, key)) {
    SetPos(c, 0, d, key);
    bool listed = false;
    for (unsigned i = 0; i < num; ++i)
      if (At<int16_t>(o, 8 + 2 * size_t(i)) == int16_t(d.RecId.Dfile)) listed = true;
    if (listed != (kill != 0)) {
      INDEXFILE t;
      if (prepare_ndx_ptr(c->ThNum, &t) != 0) return Fail(c, OTHER_NDX_ERR);
      bool sameKind = (t.ch.ktype == s.ch.ktype);
      int ok = reuse && sameKind ? ThEntryChange(&t, &d, key, 1) : ThAddDel2(&t, &d, nullptr, 1);
      if (!ok) return Fail(c, OTHER_NDX_ERR);
      ++c->ActNo;
    }
    ++c->Passed;
    int r;
    if (MaybeYield(c, &r)) return r;
  }
  return Done(c);
}

int Walk(PPacket pck, int (*step)(PContOp)) {
  PContOp c = InitCont(pck, xxContOp);
  if (!c) return 0;
  ClearPos(c, 0);
  ClearPos(c, 1);
  return step(c);
}

// srThLife / srThLifeEx: ThLife 0 sets NDX_life, non-zero clears it.
void ThLife(PPacket pck) {
  uint16_t th = At<uint16_t>(pck, 2) & 0x7FFF;
  uint8_t life = At<uint8_t>(pck, 4);
  bool ex = pck->Code == srThLifeEx;
  INDEXFILE idx;
  int e = 0;
  if (th < SPECNDX_ID || !CheckThOwner(th, NodeOf(pck), 0, 12)) {
    e = errThCheck;
  } else if ((e = prepare_ndx_ptr(th, &idx)) == 0) {
    NDX_FHD h = idx.ch;
    uint8_t st = uint8_t(life ? (h.status & ~NDX_life) : (h.status | NDX_life));
    if (ex || st != h.status) {
      h.status = st;
      e = mod_super(&h);
    }
  }
  if (!ex) {
    _FreePacket(pck);
    return;
  }
  if (e) {
    Refuse(pck, e == errThCheck ? errThCheck : KEY_PROC_ERR);
    return;
  }
  pck->Code = saOkTh;
  if (!PrgSendPacketHook(pck, nullptr)) _FreePacket(pck);
}

void ThIndexFile(PPacket pck) {
  uint16_t n = At<uint16_t>(pck, 2);
  INDEXFILE idx;
  if (!CheckThOwner(n, NodeOf(pck), 0, 11)) {
    Refuse(pck, errThCheck);
    return;
  }
  if (prepare_ndx_ptr(n & 0x7FFF, &idx) != 0) {
    Refuse(pck, KEY_PROC_ERR);
    return;
  }
  SendNTh(pck, n & 0x7FFF, int32_t(idx.ch.noofrefs), saThNew);
}

}  // namespace

int ThContResume(PContOp c) {
  switch (c->OrigCode) {
    case srThNew: return ThNewStep(c);
    case srThThOp: return ThThOpStep(c);
    case srThLimit: return ThLimitStep(c);
    default: ContDrop(c); return 2;
  }
}

int X_ServPackTh(PPacket pck) {
  uint16_t code = pck->Code;
  if (code == xxContOp) return ResumeContPacket(pck);
  if (code == xxThProj && PacketOrigin(pck) != poServer) return Refuse(pck, errInvSerReq);
  if (!BodyOk(pck)) return Refuse(pck, errInvSerReq);
  switch (code) {
    case srThKill:
    case srThKillItem: ThKill(pck); return 0;
    case srThItemOp: ThItemOp(pck); return 0;
    case srThThOp: return Walk(pck, ThThOpStep);
    case srThNew: return Walk(pck, ThNewStep);
    case srThLimit:
      if (!CheckThOwner(At<uint16_t>(pck, 2), NodeOf(pck), 0, 6)) return Refuse(pck, errThCheck2);
      return Walk(pck, ThLimitStep);
    case srThIndexFile: ThIndexFile(pck); return 0;
    case srThLife:
    case srThLifeEx: ThLife(pck); return 0;
    default: return Refuse(pck, errInvSerReq);  // obsolete codes, and what this service does not serve
  }
}

void ThServiceInstall() {
  ThContResumeHook = ThContResume;
  PrgThServiceHook = X_ServPackTh;
}
