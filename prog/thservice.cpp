// The hit-set service (thservice.h). Walks yield through SendBack after an entry when the server's
// time slice is over; a resumed walk repositions at its saved entry.
#include "thservice.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "dbdesc.h"
#include "hitset.h"
#include "keysearch.h"
#include "labrec.h"
#include "ndx.h"
#include "pktreg.h"
#include "proghooks.h"
#include "qvdefs.h"
#include "sortstr.h"
#include "srchpck.h"
#include "thfilter.h"
#include "thnames.h"
#include "thowner.h"

namespace {

enum : int { kSelf = 0 };

unsigned NodeOf(PPacket p) { return ClientNode(GetPacketMem(p)->client); }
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

// Opens set th: 0, errBadDbase when the page that holds its header was refused (the database is
// damaged), else `other`.
int OpenSet(int th, INDEXFILE* idx, int other) {
  int e = prepare_ndx_ptr(th, idx);
  return e == 0 ? 0 : ThIndexDamaged(e) ? errBadDbase : other;
}
// The answer of an entry change that failed with err (hitset.h): 110 over a refused page.
int ChangeErr(int err) { return err ? err : OTHER_NDX_ERR; }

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
    case srThThOp:
      return n >= 12 && At<int16_t>(p, 10) >= 0 && n >= 12 + 2 * size_t(At<int16_t>(p, 10));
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
  if (h->client <= CLIENT_ON_BEHALF || PacketOrigin(pck) != poServer) {
    PrgTestLine("KillUth ActNode<1000");
    return;
  }
  unsigned node = ClientNode(h->client);
  IDATASET* s = nullptr;
  if (TH_FILE_ID < 0 || prepare_set_ptr(TH_FILE_ID, -1, &s) != 0 || !s) return;
  std::vector<uint16_t> ids;
  INDEXFILE super = s->ndx;
  clearkey(&super);
  char key[NDX_MAX_KEYPART + 8];
  uint8_t d[NDX_MAX_DATA];
  int e;
  while ((e = nextprev_exp(&super, d, nullptr, key, 0, 1)) == 0) {
    NDX_FHD hd;
    ndx_super_data_get(d, &hd);
    if (hd.azon >= SPECNDX_ID && hd.user == node && (hd.status & NDX_life))
      ids.push_back(uint16_t(hd.azon));
  }
  // A page of the super index refused ends the walk short: the sets listed so far are killed, the
  // others stay for the repair.
  if (ThIndexDamaged(e)) PrgDamageMetHook();
  if (ids.empty()) return;
  PPacket k = _AllocPacket(4 + 2 * ids.size());
  if (!k) return;
  uint16_t head[2] = {srThKill, uint16_t(ids.size())};
  memcpy(k, head, 4);
  memcpy(B(k) + 4, ids.data(), 2 * ids.size());
  GetPacketMem(k)->client = uint16_t(node + CLIENT_ON_BEHALF);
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
    if (th == 0 || (th & 0x7FFF) < SPECNDX_ID) continue;
    if (int e = ThOwnerError(th, node, 1, 2, errThCheck)) {
      if (e == errBadDbase) PrgDamageMetHook();  // its header's page refused: the set stays
      continue;
    }
    th &= 0x7FFF;
    int r = ThDeleteIndex(th, mod);
    if (r == NDX_SLICE_OVER) {
      PrgTestLine("ThKill folytat:%u,%u", unsigned(th), unsigned(i));
      uint16_t left = uint16_t(i + 1);
      memcpy(B(pck) + 2, &left, 2);
      PrgPutBackHook(pck);
      return;
    }
    if (r != 0) {  // the set stays, in part (damage met was reported by ThDeleteIndex)
      PrgTestLine("ThKill hiba:%u/tulaj:%u/mod:%d/%d", unsigned(th), node, mod, r);
      continue;
    }
    if (!mod) ThOwnerForget(th);
    PrgTestLine("ThKill:%u/tulaj:%u/mod:%d", unsigned(th), node, mod);
  }
  _FreePacket(pck);
}

// ---- Item changes -------------------------------------------------------------------------------

// Whether one of the num references of an item change is a null reference (none may enter a set).
bool HasNullRef(PPacket pck, size_t num) {
  for (size_t i = 0; i < num; ++i) {
    TDref d;
    memcpy(&d, B(pck) + 8 + 6 * i, sizeof d);
    if (IsNullDref(&d)) return true;
  }
  return false;
}

void ThItemOp(PPacket pck) {
  uint16_t th = At<uint16_t>(pck, 2), comm = At<uint16_t>(pck, 4), num = At<uint16_t>(pck, 6);
  if (int e = ThOwnerError(th, NodeOf(pck), 0, 6, errThCheck6)) {
    PrgTestLine("ThItemOp:Err6:%u/%d comm/%d db", unsigned(th), int(comm), int(num));
    Refuse(pck, e);
    return;
  }
  INDEXFILE idx;
  if (int e = th < SPECNDX_ID ? OTHER_NDX_ERR : OpenSet(th, &idx, OTHER_NDX_ERR)) {
    Refuse(pck, e);
    return;
  }
  if ((comm == TH_INS_ITEM || comm == TH_INS_STR) && HasNullRef(pck, num)) {
    PrgTestLine("ThItemOp: null dref");
    Refuse(pck, OTHER_NDX_ERR);
    return;
  }
  size_t text = 8 + 6 * size_t(num);
  for (size_t i = 0; i < num; ++i) {
    TDref d;
    memcpy(&d, B(pck) + 8 + 6 * i, sizeof d);
    int ok, err = 0;
    if (comm == TH_INS_ITEM || comm == TH_DEL_ITEM) {
      ok = ThAddDel2(&idx, &d, nullptr, comm == TH_INS_ITEM, &err);
    } else if (comm == TH_INS_STR || comm == TH_DEL_STR) {
      const char* t = reinterpret_cast<const char*>(B(pck) + text);
      char kb[TH_KEY_BUF] = {};
      size_t len = strlen(t);
      memcpy(kb, t, len < size_t(TH_KEY_MAX) ? len : size_t(TH_KEY_MAX));
      ok = ThAddDel3(&idx, &d, kb, comm == TH_INS_STR, &err);
      if (len) text += len + 1;
    } else {
      PrgTestLine("Rossz ThItemOp: %04x", unsigned(comm));
      ok = 0;
    }
    if (!ok) {
      Refuse(pck, ChangeErr(err));
      return;
    }
  }
  int err;
  int32_t size = GetThSize(th, &err);
  if (err) {
    Refuse(pck, err);
    return;
  }
  SendNTh(pck, th, size, saThMod);
}

// ---- Walks --------------------------------------------------------------------------------------

// The saved walk position i of a continuation.
bool HasPos(PContOp c, int i) { return c->WalkAt[i]; }
void ClearPos(PContOp c, int i) {
  c->WalkAt[i] = false;
  memset(c->ActDref[i], 0, sizeof c->ActDref[i]);
  TDref n;
  MakeNullDref(&n);
  n.RecId.Dfile = 0xFF;
  memcpy(c->ActDref[i], &n, sizeof n);
  memset(c->ActKey[i], 0, sizeof c->ActKey[i]);
}
void SetPos(PContOp c, int i, const TDref& d, const char* key) {
  c->WalkAt[i] = true;
  memset(c->ActDref[i], 0, sizeof c->ActDref[i]);
  memcpy(c->ActDref[i], &d, sizeof d);
  memcpy(c->ActKey[i], key, TH_KEY_BUF);
}
// The entry after the saved position i, or the first entry when none is saved; null at the end,
// or with *err errBadDbase when the set's index refused a page (no end: the walk fails).
const char* Next(PContOp c, int i, int th, TDref* d, char* key, int* err) {
  if (!HasPos(c, i)) return GetThFirst(th, d, key, err);
  TDref cur;
  memcpy(&cur, c->ActDref[i], sizeof cur);
  return GetThNext(th, &cur, c->ActKey[i], d, key, err);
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
// The progress count of a walk: the size of set th into c->ActNo; 0, or the error of reading the
// size (its header's page refused: no count to answer).
int CountHits(PContOp c, int th) {
  int err = 0;
  int32_t size = GetThSize(th, &err);
  if (!err) c->ActNo = uint32_t(size);
  return err;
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
    c->ThNum = int16_t(NewThSet(At<uint16_t>(o, 2), 0, ClientNode(c->Client)));
    if (c->ThNum < 0) return Fail(c, ThMakeError());
  }
  while (c->Passed < num) {
    TDref d;
    memcpy(&d, B(o) + 6 + 6 * size_t(c->Passed), sizeof d);
    ++c->Passed;
    if (!IsNullDref(&d)) {
      INDEXFILE t;
      if (int e = OpenSet(c->ThNum, &t, OTHER_NDX_ERR)) return Fail(c, e);
      int err;
      if (!ThAddDel2(&t, &d, nullptr, 1, &err)) return Fail(c, ChangeErr(err));
    }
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
  unsigned node = ClientNode(c->Client);
  if (!(c->Found & kPrepared)) {
    uint16_t th = At<uint16_t>(o, 2), comm = At<uint16_t>(o, 4);
    int16_t newTh = At<int16_t>(o, 8), num = At<int16_t>(o, 10);
    std::vector<uint16_t> ops;
    if (num > 0 && newTh == 0) {
      for (int i = 0; i < num; ++i) ops.push_back(At<uint16_t>(o, 12 + 2 * size_t(i)));
      c->ThNum = c->ThKeep = int16_t(th & 0x7FFF);
      c->ContCode = saThMod;
    } else {
      ops.push_back(th);
      for (int i = 0; i < num; ++i) ops.push_back(At<uint16_t>(o, 12 + 2 * size_t(i)));
      if (num == 0) comm = TH_OR_TH;
      if (ops.size() > 1) c->Found |= kCopyFirst;
    }
    // Every set operand passes the owner rule.
    for (uint16_t op : ops)
      if (int e = ThOwnerError(op, node, 0, 4, errThCheck4)) return Fail(c, e);
    if (c->ThNum < 0) {
      INDEXFILE first;
      if ((th & 0x7FFF) < SPECNDX_ID) return Fail(c, KEY_PROC_ERR);
      if (int e = OpenSet(th & 0x7FFF, &first, KEY_PROC_ERR)) return Fail(c, e);
      c->ThNum = int16_t(NewThKind(first.ch.flista, first.ch.ktype == CSTR_FLD, uint16_t(node)));
      if (c->ThNum < 0) return Fail(c, ThMakeError());
    } else if (int e = ThOwnerError(uint16_t(c->ThNum), node, 0, 4, errThCheck4)) {
      return Fail(c, e);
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
  if (int e = OpenSet(target, &tgt, OTHER_NDX_ERR)) return Fail(c, e);
  for (; size_t(uint8_t(c->ActIndex)) < nops;
       c->ActIndex = int8_t(c->ActIndex + 1), ClearPos(c, 0), ClearPos(c, 1)) {
    uint16_t op;
    memcpy(&op, c->Inter.data() + 2 * size_t(uint8_t(c->ActIndex)), 2);
    op &= 0x7FFF;
    uint16_t comm = uint8_t(c->Maszk[0]);
    if (c->ActIndex == 0 && (c->Found & kCopyFirst)) comm = TH_OR_TH;
    INDEXFILE opx;
    if (op < SPECNDX_ID || op == target) return Fail(c, OTHER_NDX_ERR);
    if (int e = OpenSet(op, &opx, OTHER_NDX_ERR)) return Fail(c, e);
    if (opx.ch.ktype != tgt.ch.ktype || opx.ch.dtype != tgt.ch.dtype) return Fail(c, OTHER_NDX_ERR);
    if (opx.ch.noofrefs == 0) {
      if (comm == TH_AND_TH) {
        if (SendDeleteindex(target, 1) != 0) return Fail(c, OTHER_NDX_ERR);
        break;
      }
      continue;
    }
    int err = 0;
    int32_t now = GetThSize(target, &err);
    if (err) return Fail(c, err);
    if (now == 0 && (comm == TH_AND_TH || comm == TH_MIN_TH)) break;
    TDref d;
    char key[TH_KEY_BUF];
    if (comm == TH_AND_TH) {
      // Walk the target from the last kept entry.
      while (Next(c, 0, target, &d, key, &err)) {
        if (int e = OpenSet(target, &tgt, OTHER_NDX_ERR)) return Fail(c, e);
        if (int e = OpenSet(op, &opx, OTHER_NDX_ERR)) return Fail(c, e);
        int in = ThHasEntry(&opx, &d, key);
        if (in < 0) return Fail(c, errBadDbase);
        if (in)
          SetPos(c, 0, d, key);
        else if (!ThEntryChange(&tgt, &d, key, 0, &err))
          return Fail(c, ChangeErr(err));
        ++c->Passed;
        if (int e = CountHits(c, target)) return Fail(c, e);
        int r;
        if (MaybeYield(c, &r)) return r;
      }
    } else {
      while (Next(c, 1, op, &d, key, &err)) {
        SetPos(c, 1, d, key);
        if (int e = OpenSet(target, &tgt, OTHER_NDX_ERR)) return Fail(c, e);
        int add = comm == TH_OR_TH ? 1 : comm == TH_MIN_TH ? 0 : -1;
        if (add < 0) {  // exclusive or: in the target, the entry leaves it
          int in = ThHasEntry(&tgt, &d, key);
          if (in < 0) return Fail(c, errBadDbase);
          add = !in;
        }
        if (!ThEntryChange(&tgt, &d, key, add, &err)) return Fail(c, ChangeErr(err));
        ++c->Passed;
        if (int e = CountHits(c, target)) return Fail(c, e);
        int r;
        if (MaybeYield(c, &r)) return r;
      }
    }
    if (err) return Fail(c, err);
  }
  return Done(c);
}

// srThLimit: LimitData {Kill u8, Num u8, DataFiles i16[Num]} at 6.
int ThLimitStep(PContOp c) {
  PPacket o = c->Orig;
  uint16_t src = At<uint16_t>(o, 2) & 0x7FFF, fl = At<uint16_t>(o, 4);
  uint8_t kill = At<uint8_t>(o, 6), num = At<uint8_t>(o, 7);
  INDEXFILE s;
  if (src < SPECNDX_ID) return Fail(c, OTHER_NDX_ERR);
  if (int e = OpenSet(src, &s, OTHER_NDX_ERR)) return Fail(c, e);
  if (c->ThNum < 0) {
    c->ThNum = int16_t(NewThSet(fl, 0, ClientNode(c->Client)));
    if (c->ThNum < 0) return Fail(c, ThMakeError());
    ClearPos(c, 0);
    ClearPos(c, 1);
  }
  bool reuse = NeedRecStr(s.ch.flista) == NeedRecStr(fl);
  TDref d;
  char key[TH_KEY_BUF];
  int err = 0;
  while (Next(c, 0, src, &d, key, &err)) {
    SetPos(c, 0, d, key);
    bool listed = false;
    for (unsigned i = 0; i < num; ++i)
      if (At<int16_t>(o, 8 + 2 * size_t(i)) == int16_t(d.RecId.Dfile)) listed = true;
    if (listed != (kill != 0)) {
      INDEXFILE t;
      if (int e = OpenSet(c->ThNum, &t, OTHER_NDX_ERR)) return Fail(c, e);
      bool sameKind = (t.ch.ktype == s.ch.ktype);
      int ok = reuse && sameKind ? ThEntryChange(&t, &d, key, 1, &err)
                                 : ThAddDel2(&t, &d, nullptr, 1, &err);
      if (!ok) return Fail(c, ChangeErr(err));
      ++c->ActNo;
    }
    ++c->Passed;
    int r;
    if (MaybeYield(c, &r)) return r;
  }
  if (err) return Fail(c, err);
  return Done(c);
}

// srThGetInfo: hits per data file. Inter holds 256 counts (i32) and the data files in the order
// they were met.
int ThGetInfoStep(PContOp c) {
  PPacket o = c->Orig;
  uint16_t th = At<uint16_t>(o, 2) & 0x7FFF;
  INDEXFILE idx;
  if (int e = OpenSet(th, &idx, KEY_PROC_ERR)) return Fail(c, e);
  if (c->Inter.size() < 1024) c->Inter.assign(1024, 0);
  TDref d;
  char key[TH_KEY_BUF];
  int err = 0;
  while (Next(c, 0, th, &d, key, &err)) {
    SetPos(c, 0, d, key);
    uint8_t df = d.RecId.Dfile;
    int32_t n;
    memcpy(&n, c->Inter.data() + 4 * df, 4);
    if (n == 0) c->Inter.push_back(df);
    ++n;
    memcpy(c->Inter.data() + 4 * df, &n, 4);
    ++c->Passed;
    int r;
    if (MaybeYield(c, &r)) return r;
  }
  if (err) return Fail(c, err);
  std::vector<uint8_t> files(c->Inter.begin() + 1024, c->Inter.end());
  std::vector<uint8_t> entries;
  std::vector<uint16_t> offs;
  for (uint8_t df : files) {
    offs.push_back(uint16_t(entries.size()));
    int32_t n;
    memcpy(&n, c->Inter.data() + 4 * df, 4);
    int16_t dfile = df;
    const uint8_t* pn = reinterpret_cast<const uint8_t*>(&n);
    entries.insert(entries.end(), pn, pn + 4);
    const uint8_t* pd = reinterpret_cast<const uint8_t*>(&dfile);
    entries.insert(entries.end(), pd, pd + 2);
    std::string cwi = DfLongNameCwi(df);
    entries.insert(entries.end(), cwi.begin(), cwi.end());
    entries.push_back(0);
  }
  size_t len = sizeof(PapThInfo) + 2 * offs.size() + entries.size();
  PPacket a = len <= PACKET_MAX_LEN ? _AllocPacket(len) : nullptr;
  if (!a) return Fail(c, errNoMem);
  PNHEADER ah = GetPacketMem(a), oh = GetPacketMem(o);
  ah->client = oh->client;
  ah->packetid = oh->packetid;
  ah->sender = oh->sender;
  ah->error = oh->error;
  PapThInfo head = {saThInfo, th, uint16_t(offs.size())};
  memcpy(a, &head, sizeof head);
  if (!offs.empty()) memcpy(B(a) + sizeof head, offs.data(), 2 * offs.size());
  if (!entries.empty())
    memcpy(B(a) + sizeof head + 2 * offs.size(), entries.data(), entries.size());
  if (!PrgSendPacketHook(a, o)) _FreePacket(a);
  ContFree(c);
  return 0;
}

// srThSort: the sorted copy of a set (the source is ThNum, never killed with the continuation;
// the sorted set ThSrt).
struct SortCtx {
  INDEXFILE* t;
  bool ok = true;
  int err = 0;  // with !ok: errBadDbase over a refused page
};
int AddSortStr(const TDref* ref, const char* str, void* par) {
  SortCtx* x = static_cast<SortCtx*>(par);
  char key[TH_KEY_BUF] = {};
  size_t n = strlen(str);
  memcpy(key, str, n < size_t(TH_KEY_MAX) ? n : size_t(TH_KEY_MAX));
  // A later string ("...0") of a reference is left out when its first form ("...1") is there.
  if (n && str[n - 1] == '0') {
    std::string first(str);
    first.back() = '1';
    char k1[TH_KEY_BUF] = {};
    memcpy(k1, first.data(), n < size_t(TH_KEY_MAX) ? n : size_t(TH_KEY_MAX));
    int in = ThHasEntry(x->t, ref, k1);
    if (in < 0) {
      x->ok = false;
      x->err = errBadDbase;
      return 0;
    }
    if (in) return 1;
  }
  if (!ThAddDel3(x->t, ref, key, 1, &x->err)) {
    x->ok = false;
    return 0;
  }
  return 1;
}

int ThSortStep(PContOp c) {
  PPacket o = c->Orig;
  rpThSort rq;
  memcpy(&rq, o, sizeof rq);
  unsigned src = rq.ThNum & 0x7FFF;
  TDref def;
  memcpy(&def, c->SortDref, sizeof def);
  bool bydef = !IsNullDref(&def);
  INDEXFILE s;
  if (src < SPECNDX_ID || src == TH_NONE) return Fail(c, OTHER_NDX_ERR);
  if (int e = OpenSet(int(src), &s, OTHER_NDX_ERR)) return Fail(c, e);
  if (s.ch.noofrefs == 0) return Fail(c, OTHER_NDX_ERR);
  if (c->ThSrt < 0) {
    if (bydef)
      if (int e = SortDefCheck(&def)) return Fail(c, e);  // before any record of the set is read
    c->ThSrt = int16_t(NewThSet(rq.FormaList, bydef, ClientNode(c->Client)));
    if (c->ThSrt < 0) return Fail(c, ThMakeError());
  }
  TDref d;
  char key[TH_KEY_BUF];
  int err = 0;
  while (Next(c, 0, int(src), &d, key, &err)) {
    SetPos(c, 0, d, key);
    INDEXFILE t;
    if (int e = OpenSet(c->ThSrt, &t, OTHER_NDX_ERR)) return Fail(c, e);
    if (bydef) {
      SortCtx x{&t};
      int made = MakeSortStrs(&d, &def, AddSortStr, &x);
      if (!x.ok && x.err) return Fail(c, x.err);
      if (made < 0) return Fail(c, -made);
      if (!x.ok) return Fail(c, OTHER_NDX_ERR);
    } else if (!ThAddDel2(&t, &d, nullptr, 1, &err)) {
      return Fail(c, ChangeErr(err));
    }
    ++c->Passed;
    if (int e = CountHits(c, c->ThSrt)) return Fail(c, e);
    int r;
    if (MaybeYield(c, &r)) return r;
  }
  if (err) return Fail(c, err);
  return Done(c);
}

// srThFilter_v2 / srThFilterEx: in place (NewTh 0; ThNum is the source, kept) or into a new set
// (ThNum, made with the source's format word). Each entry's record is judged by the request.
int ThFilterStep(PContOp c) {
  PPacket o = c->Orig;
  unsigned src = At<uint16_t>(o, 2) & 0x7FFF;
  bool inPlace = At<int16_t>(o, 4) == 0, ex = o->Code == srThFilterEx;
  unsigned node = ClientNode(c->Client);
  INDEXFILE s;
  if (int e = OpenSet(int(src), &s, OTHER_NDX_ERR)) return Fail(c, e);
  if (inPlace) {
    c->ContCode = saThMod;
  } else if (c->ThNum < 0) {
    c->ThNum = int16_t(NewThKind(s.ch.flista, s.ch.ktype == CSTR_FLD, uint16_t(node)));
    if (c->ThNum < 0) return Fail(c, ThMakeError());
  }
  TDref d;
  char key[TH_KEY_BUF];
  int err = 0;
  while (Next(c, inPlace ? 0 : 1, int(src), &d, key, &err)) {
    int v = ex ? DrefFilterExBody(&d, o, LenOf(o), node)
               : DrefFilterBody(&d, o, LenOf(o), node, nullptr);
    if (v < 0) return Fail(c, -v);
    if (inPlace) {
      if (v) {
        SetPos(c, 0, d, key);
      } else {
        INDEXFILE t;
        if (int e = OpenSet(int(src), &t, OTHER_NDX_ERR)) return Fail(c, e);
        if (!ThEntryChange(&t, &d, key, 0, &err)) return Fail(c, ChangeErr(err));
      }
    } else {
      SetPos(c, 1, d, key);
      INDEXFILE t;
      if (v) {
        if (int e = OpenSet(c->ThNum, &t, OTHER_NDX_ERR)) return Fail(c, e);
        if (!ThEntryChange(&t, &d, key, 1, &err)) return Fail(c, ChangeErr(err));
      }
    }
    ++c->Passed;
    if (int e = CountHits(c, c->ThNum)) return Fail(c, e);
    int r;
    if (MaybeYield(c, &r)) return r;
  }
  if (err) return Fail(c, err);
  return Done(c);
}

// ---- Projection ---------------------------------------------------------------------------------

// The projection's index searches (780 by key or reference, 781 connected entries): the find
// request is checked against the form the projection step builds, its handles must name a live
// projection, and the search runs at once through the key search; what it finds is added to the
// projection's next-level set (made when there is none yet). A search over a refused page, a set
// not made or an add that fails is kept in the projection's AddErr. Never suspends.
int ProjSearch(PPacket find) {
  size_t len = LenOf(find);
  if (len < FINDKEY_KEY_OFFS + 1) return 0;
  TFindKeyRec f;
  memcpy(&f, find, sizeof f);
  if ((f.Code != xxFindKeyRec && f.Code != xxFindKapcsRec) || f.Num != 1 || f.NeedTh != 1 ||
      f.Dfile[0] != 0xFF)
    return 0;
  TContOp* pc = static_cast<TContOp*>(RegHandleGet(f.Ptr2, rkContinuation));
  if (!pc || !pc->Orig || RegHandleGet(f.Ptr, rkRequest) != pc->Orig) return 0;
  uint16_t code = f.Code == xxFindKeyRec ? srOrFindKeyRec : srOrFindKapcsRec;
  TFindRequest q;
  TFindResult res;
  if (FindParseRequestAs(B(find), len, code, &q) != 0) return 0;
  if (int e = FindKeySearch(q, pc->Client, &res)) {
    if (e == errBadDbase) ProjAddFailed(pc, e);
    return 0;
  }
  if (res.kind != TFindResult::Hits) return 0;
  for (const TDref& d : res.hits) {
    if (pc->ThSrt < 0) {
      int th = NewThSet(rfNO_NEED, 0, uint16_t(pc->Client));
      if (th < 0) {
        ProjAddFailed(pc, ThMakeError());
        return 0;
      }
      pc->ThSrt = int16_t(th);
    }
    int err = 0;
    if (!ThAddDel(pc->ThSrt, &d, nullptr, 1, &err)) {
      ProjAddFailed(pc, err);
      return 0;
    }
  }
  return 0;
}

unsigned ProjMaxLevel(const rpThProj& rq) {
  return rq.MaxStep == 0 || rq.MaxStep > PROJ_MAX_LEVELS ? unsigned(PROJ_MAX_LEVELS) : rq.MaxStep;
}

// The level loop: the source set (or the one record) walked record by record; at a level's end
// the next-level set becomes the source and a source this request made is killed.
int ThProjStep(PContOp c) {
  PPacket o = c->Orig;
  rpThProj rq;
  memcpy(&rq, o, sizeof rq);
  unsigned node = ClientNode(c->Client), max = ProjMaxLevel(rq);
  for (;;) {
    if (c->ProjOne) {
      if (!c->Passed) {
        ++c->Passed;
        TDref d = rq.Dref;
        if (_DrefProject(&c->Proj, &d, nullptr) == 2) {
          ContDrop(c);
          return 2;
        }
        if (c->Proj.AddErr) return Fail(c, c->Proj.AddErr);
      }
    } else {
      INDEXFILE s;
      bool sorted = prepare_ndx_ptr(c->ProjSrc, &s) == 0 && s.ch.ktype == CSTR_FLD;
      TDref d;
      char key[TH_KEY_BUF];
      int err = 0;
      while (Next(c, 0, c->ProjSrc, &d, key, &err)) {
        SetPos(c, 0, d, key);
        std::string k(key, strnlen(key, TH_KEY_MAX));
        if (_DrefProject(&c->Proj, &d, sorted ? &k : nullptr) == 2) {
          ContDrop(c);
          return 2;
        }
        if (c->Proj.AddErr) return Fail(c, c->Proj.AddErr);  // a set short of a reference
        ++c->Passed;
        if (int e = CountHits(c, c->ThNum)) return Fail(c, e);
        int r;
        if (MaybeYield(c, &r)) return r;
      }
      if (err) return Fail(c, err);
    }
    // The level is over.
    if (c->ProjSrcTemp && c->ProjSrc >= SPECNDX_ID) _SendNodeThKill(c->ProjSrc, 0, node);
    c->ProjSrc = -1;
    c->ProjSrcTemp = c->ProjOne = false;
    if (unsigned(uint8_t(c->Proj.Found)) >= max || c->Proj.ThSrt < 0) break;
    c->ProjSrc = c->Proj.ThSrt;
    c->ProjSrcTemp = true;
    c->Proj.ThSrt = -1;
    c->Proj.Found = int8_t(c->Proj.Found + 1);
    ClearPos(c, 0);
  }
  if (c->Proj.ThSrt >= SPECNDX_ID) _SendNodeThKill(c->Proj.ThSrt, 0, node);
  c->Proj.ThSrt = -1;
  c->ThSrt = -1;
  int err = 0;
  int32_t size = GetThSize(c->ThNum, &err);
  if (err) return Fail(c, err);
  if (size == 0) c->Flista = uint16_t(c->Flista | rfTHONLY_BIT);
  SendMsg(c);
  ContFree(c);
  return 0;
}

// The answer of a projection that ends before any record: saThNew {set or -1, 0}.
int ProjAnswerEmpty(PContOp c) {
  PPacket o = c->Orig;
  c->Orig = nullptr;
  SendNTh(o, c->ThNum, 0, saThNew);
  if (c->ThNum >= 0) c->ThKeep = c->ThNum;  // answered: the client has it now
  ContFree(c);
  return 0;
}

// srThProj (13) and xxThProj (17, a projection whose start set the server made): the start check,
// the start search of an ordinary index, the result set, then the level loop.
int ThProj(PPacket pck) {
  if (int v = ValidateThProj(pck, LenOf(pck)))
    return Refuse(pck, v == -SECRET_FIELD_ERR ? -v : errInvSerReq);
  rpThProj rq;
  memcpy(&rq, pck, sizeof rq);
  unsigned node = NodeOf(pck);
  int16_t src = -1;
  bool temp = false, one = false;
  if (pck->Code == xxThProj) {
    if (rq.ThNum == 0xFFFF) return Refuse(pck, KEY_NOT_FOUND);  // the start search failed
    src = int16_t(rq.ThNum & 0x7FFF);
    temp = true;
  } else if (rq.ThNum == 0xFFFF) {
    if (IsNullDref(&rq.Dref)) return Refuse(pck, KEY_NOT_FOUND);
    one = true;
  } else if ((rq.ThNum & 0x7FFF) >= SPECNDX_ID) {
    src = int16_t(rq.ThNum & 0x7FFF);
  } else if ((rq.ThNum & 0x7FFF) >= POSTING_ID) {
    return Refuse(pck, KEY_PROC_ERR);
  } else {
    // The start search in an ordinary index: one key, no data-file filter.
    const char* key = reinterpret_cast<const char*>(B(pck) + sizeof(rpThProj));
    size_t kl = strlen(key) + 1;
    std::vector<uint8_t> f(FIND_HEAD + 2 + (kl < sizeof(TDref) ? sizeof(TDref) : kl), 0);
    TFindKeyRec h;
    memset(&h, 0, sizeof h);
    h.Code = srFindKeyRec;
    h.FormaList = rfNO_NEED;
    h.LockReq = NO_LOCK_REQ;
    h.MaxNum = rq.MaxNum;
    h.Num = 1;
    h.NeedTh = 1;
    h.ResTh = 0xFFFF;
    memset(h.Dfile, 0xFF, sizeof h.Dfile);
    h.KeyNum = rq.KeyNum;
    memcpy(f.data(), &h, sizeof h);
    uint16_t ix = rq.ThNum;
    memcpy(f.data() + FIND_HEAD, &ix, 2);
    memcpy(f.data() + FIND_HEAD + 2, key, kl);
    // The same search, typed: the key as the wire form above reads it.
    TFindRequest q;
    q.code = srFindKeyRec;
    q.maxnum = rq.MaxNum;
    q.keys.resize(1);
    q.keys[0].index = ix;
    q.keys[0].is_ref = FindKeyIsRef(srFindKeyRec, ix);
    if (q.keys[0].is_ref)
      memcpy(&q.keys[0].ref, f.data() + FIND_HEAD + 2, sizeof(TDref));
    else
      q.keys[0].text.assign(key, kl - 1);
    TFindResult res;
    int e = FindKeySearch(q, node, &res);
    if (!e && res.kind == TFindResult::Many) {
      // Too many to project: the request is answered as the search's "many".
      PPacket m = _AllocPacket(f.size());
      uint32_t parked = m ? RegHandleNew(rkParked, pck) : 0;
      if (!parked) {
        if (m) _FreePacket(m);
        return Refuse(pck, errNoMem);
      }
      uint16_t c776 = xxFindProjRec;
      memcpy(f.data(), &c776, 2);
      memcpy(f.data() + offsetof(TFindKeyRec, Ptr), &parked, 4);
      memcpy(m, f.data(), f.size());
      SendMany(m, res.estimate);
      return 0;
    }
    if (e == errBadDbase) return Refuse(pck, e);  // damage met, not "no hits"
    if (e || res.kind != TFindResult::Hits || res.hits.empty()) return Refuse(pck, KEY_NOT_FOUND);
    int th = NewThSet(rfNO_NEED, 0, uint16_t(node));
    if (th < 0) return Refuse(pck, ThMakeError());
    if (int err = 0; !ThAddRefs(th, res.hits.data(), res.hits.size(), nullptr, &err)) {
      _SendNodeThKill(th, 0, node);
      return Refuse(pck, err ? err : OTHER_NDX_ERR);
    }
    src = int16_t(th);
    temp = true;
  }
  if (src >= 0 && !temp)
    if (int e = ThOwnerError(unsigned(src), node, 0, 13, errThCheck5)) return Refuse(pck, e);
  if (src >= 0 && temp)
    if (int e = ThOwnerError(unsigned(src), node, 0, 17, errThCheck5)) {
      if (pck->Code != xxThProj) _SendNodeThKill(src, 0, node);
      return Refuse(pck, e);
    }
  INDEXFILE s;
  if (int e = src >= 0 ? OpenSet(src, &s, KEY_NOT_FOUND) : 0) {
    if (temp) _SendNodeThKill(src, 0, node);
    return Refuse(pck, e);
  }
  PContOp c = InitCont(pck, xxContOp);
  if (!c) {
    if (temp) _SendNodeThKill(src, 0, node);
    return 0;
  }
  ClearPos(c, 0);
  ClearPos(c, 1);
  c->ProjSrc = src;
  c->ProjSrcTemp = temp;
  c->ProjOne = one;
  if (!temp) c->ThKeep = src;
  ContOpBegin(&c->Proj, reinterpret_cast<const rpThProj*>(c->Orig), node);
  c->Proj.ContCode = xxThProj;
  c->ThNum = int16_t(NewThSet(rq.FormaList, 0, uint16_t(node)));
  c->Proj.ThNum = c->ThNum;
  if (c->ThNum < 0 || (src >= 0 && s.ch.noofrefs == 0)) {
    if (temp) {
      _SendNodeThKill(src, 0, node);
      c->ProjSrc = -1;
    }
    return ProjAnswerEmpty(c);
  }
  return ThProjStep(c);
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
  int e = th < SPECNDX_ID ? errThCheck : ThOwnerError(th, NodeOf(pck), 0, 12, errThCheck);
  if (!e) e = OpenSet(th, &idx, KEY_PROC_ERR);
  if (!e) {
    NDX_FHD h = idx.ch;
    uint8_t st = uint8_t(life ? (h.status & ~NDX_life) : (h.status | NDX_life));
    if (ex || st != h.status) {
      h.status = st;
      if (int m = mod_super(&h)) e = ThIndexDamaged(m) ? errBadDbase : KEY_PROC_ERR;
    }
  }
  if (!ex) {
    _FreePacket(pck);
    return;
  }
  if (e) {
    Refuse(pck, e);
    return;
  }
  pck->Code = saOk;
  if (!PrgSendPacketHook(pck, nullptr)) _FreePacket(pck);
}

// srThItem: one entry of a set (or of an ordinary index, by key text) answered with its record.
void ThItem(PPacket pck) {
  rpThItem rq;
  memcpy(&rq, pck, sizeof rq);
  unsigned th = rq.ThNum & 0x7FFF;
  if (th >= POSTING_ID && th < SPECNDX_ID) {  // postings and super indexes are not readable
    Refuse(pck, KEY_NOT_FOUND);
    return;
  }
  if (int e = th >= SPECNDX_ID ? ThOwnerError(th, NodeOf(pck), 1, 1, errThCheck) : 0) {
    Refuse(pck, e);
    return;
  }
  if (th < POSTING_ID && SecretFedIndex(int(th))) {  // its keys are made of a secret field
    Refuse(pck, SECRET_ACCESS_ERR);
    return;
  }
  INDEXFILE idx;
  if (int e = OpenSet(int(th), &idx, KEY_NOT_FOUND)) {
    Refuse(pck, e);
    return;
  }
  bool sorted = (idx.ch.status & QTH_sorted) != 0;
  const char* recstr = reinterpret_cast<const char*>(B(pck) + sizeof(rpThItem));
  char key[NDX_MAX_KEYPART + 8] = {};
  if (th >= POSTING_ID && !sorted) {
    memcpy(key, &rq.ThCurr, sizeof(TDref));
  } else if (sorted && !recstr[0]) {
    char k[TH_KEY_BUF];
    ThKeyStr(&idx, &rq.ThCurr, k);
    memcpy(key, k, strnlen(k, TH_KEY_MAX));
  } else {
    memcpy(key, recstr, strnlen(recstr, TH_KEY_MAX));
  }
  uint8_t d[NDX_MAX_DATA] = {};
  memcpy(d, &rq.ThCurr, sizeof(TDref));
  int e = 0;
  switch (rq.Comm) {
    case TH_CURR:
    case TH_NEXT:
    case TH_PREV:
      e = findkey(&idx, d, key, PONTOS | REC_DREF);
      if (!e && rq.Comm != TH_CURR)
        e = nextprev_exp(&idx, d, nullptr, key, 1, rq.Comm == TH_NEXT ? 1 : -1);
      break;
    case TH_FIRST:
    case TH_LAST:
      clearkey(&idx);
      e = nextprev_exp(&idx, d, nullptr, key, 1, rq.Comm == TH_FIRST ? 1 : -1);
      break;
    default: e = KEY_NOT_FOUND;
  }
  // The set's index refusing a page is no end of the set: the database is damaged (KEY_NOT_FOUND:
  // no such command).
  auto damaged = [](int e) {
    return e && e != KEY_NOTEX_ERR && e != DREF_NOTEX_ERR && e != KEY_NOT_FOUND;
  };
  if (e) {
    Refuse(pck, damaged(e) ? errBadDbase : KEY_NOT_FOUND);
    return;
  }
  // Position flags: is there an entry before, after?
  uint16_t flags = 0;
  {
    INDEXFILE a = idx, b = idx;
    uint8_t dd[NDX_MAX_DATA];
    char kk[NDX_MAX_KEYPART + 8];
    memcpy(kk, key, sizeof kk);
    int en = nextprev_exp(&a, dd, nullptr, kk, 1, 1);
    memcpy(kk, key, sizeof kk);
    int ep = nextprev_exp(&b, dd, nullptr, kk, 1, -1);
    if (damaged(en) || damaged(ep)) {
      Refuse(pck, errBadDbase);
      return;
    }
    bool next = en == 0, prev = ep == 0;
    flags = uint16_t((next ? TH_NEXT : 0) | (prev ? TH_PREV : 0));
    if (!next && !prev) flags = TH_SINGLE;
  }
  TDref found;
  memcpy(&found, d, sizeof found);
  int32_t size = int32_t(idx.ch.noofrefs);
  bool text = idx.ch.ktype == CSTR_FLD;
  PrgSendDbRecHook(pck, &found, rq.LockReq, rq.FormaList, int16_t(th), size, flags,
                   text ? key : nullptr);
}

// srSetThOwner: the sender's set handed to the node of another logged-in user.
void ThSetOwner(PPacket pck) {
  uint16_t th = At<uint16_t>(pck, 2);
  TDref user;
  memcpy(&user, B(pck) + offsetof(rpSetThOwner, UserDref), sizeof user);
  int32_t spec = At<int32_t>(pck, offsetof(rpSetThOwner, SpecUser));
  unsigned node = NodeOf(pck);
  if (int e =
          (th & 0x7FFF) < SPECNDX_ID ? errThCheck7 : ThOwnerError(th, node, 0, 20, errThCheck7)) {
    PrgTestLine("SetThOwner/ChkOwner:%u/tulaj:%u", unsigned(th), node);
    Refuse(pck, e);
    return;
  }
  th &= 0x7FFF;
  unsigned to = PrgFindUserNodeHook(&user, spec);
  if (!to) {
    PrgTestLine("SetThOwner hiba:%u/tulaj:%d %s %s", unsigned(th), int(spec),
                Dref2Str(&user).c_str(), "NoUser");
    Refuse(pck, errThCheck7);
    return;
  }
  int e = ThSetNodeOwner(th, to);
  PrgTestLine("SetThOwner:%u/tulaj:%u/%u %s", unsigned(th), node, to, e ? "err" : "OK");
  if (e) {
    Refuse(pck, errThCheck7);
    return;
  }
  pck->Code = saOk;
  if (!PrgSendPacketHook(pck, nullptr)) _FreePacket(pck);
}

void ThIndexFile(PPacket pck) {
  uint16_t n = At<uint16_t>(pck, 2);
  INDEXFILE idx;
  if ((n & 0x7FFF) < POSTING_ID && SecretFedIndex(n & 0x7FFF)) {
    Refuse(pck, SECRET_ACCESS_ERR);
    return;
  }
  if (int e = ThOwnerError(n, NodeOf(pck), 1, 11, errThCheck)) {
    Refuse(pck, e);
    return;
  }
  if (int e = OpenSet(n & 0x7FFF, &idx, KEY_PROC_ERR)) {
    Refuse(pck, e);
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
    case srThGetInfo: return ThGetInfoStep(c);
    case srThSort: return ThSortStep(c);
    case srThFilter_v2:
    case srThFilterEx: return ThFilterStep(c);
    case srThProj:
    case xxThProj: return ThProjStep(c);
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
      if (int e = ThOwnerError(At<uint16_t>(pck, 2), NodeOf(pck), 0, 6, errThCheck2))
        return Refuse(pck, e);
      return Walk(pck, ThLimitStep);
    case srThItem: ThItem(pck); return 0;
    case srThIndexFile: ThIndexFile(pck); return 0;
    case srSetThOwner: ThSetOwner(pck); return 0;
    case srThGetInfo:
      if ((At<uint16_t>(pck, 2) & 0x7FFF) < SPECNDX_ID) return Refuse(pck, errThCheck);
      if (int e = ThOwnerError(At<uint16_t>(pck, 2), NodeOf(pck), 1, 7, errThCheck))
        return Refuse(pck, e);
      return Walk(pck, ThGetInfoStep);
    case srThLife:
    case srThLifeEx: ThLife(pck); return 0;
    case srThProj:
    case xxThProj: return ThProj(pck);
    case srThSort: {
      unsigned th = At<uint16_t>(pck, offsetof(rpThSort, ThNum));
      if ((th & 0x7FFF) < SPECNDX_ID) return Refuse(pck, OTHER_NDX_ERR);
      if (int e = ThOwnerError(th, NodeOf(pck), 0, 15, errThCheck)) return Refuse(pck, e);
      return Walk(pck, ThSortStep);
    }
    case srThFilter_v2:
    case srThFilterEx: {
      int v = code == srThFilterEx ? ValidateThFilterEx(pck, LenOf(pck))
                                   : ValidateThFilter(pck, LenOf(pck));
      if (v < 0) return Refuse(pck, -v);
      unsigned th = At<uint16_t>(pck, 2);
      if ((th & 0x7FFF) < SPECNDX_ID || (th & 0x7FFF) == TH_NONE) return Refuse(pck, OTHER_NDX_ERR);
      if (int e = ThOwnerError(th, NodeOf(pck), 0, 18, errThCheck3)) return Refuse(pck, e);
      return Walk(pck, ThFilterStep);
    }
    default:
      return Refuse(pck, errInvSerReq);  // obsolete codes, and what this service does not serve
  }
}

void ThServiceInstall() {
  ThContResumeHook = ThContResume;
  ProjServPackIdxHook = ProjSearch;
  PrgThServiceHook = X_ServPackTh;
}
