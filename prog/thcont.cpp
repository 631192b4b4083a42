// Continuations and the answers that end them (thcont.h).
#include "thcont.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "hitset.h"
#include "labrec.h"
#include "proghooks.h"
#include "qvdefs.h"
#include "thproj.h"

namespace {

// Dropping frees the continuation, so the caller must not use it afterwards; 2 is also what
// SendBack returns for a cancelled one.
int DefResume(PContOp cont) {
  ContDrop(cont);
  return 2;
}
int DefBackExp(PContOp cont, const char*, const void*, int, int) {
  ContDrop(cont);
  return 2;
}

TRegKind KindOf(uint16_t ccode) {
  switch (ccode) {
    case xxContSearch: return rkKeyCont;
    case xxContExp: return rkBrowseCont;
    case xxContOp: return rkThCont;
    default: return rkNone;  // names nothing
  }
}
// The reverse of KindOf, except that a continuation with some other ContCode, such as saThMod, is
// registered as rkThCont and therefore queued as xxContOp.
uint16_t QueueCodeOf(TRegKind k) {
  switch (k) {
    case rkKeyCont: return xxContSearch;
    case rkBrowseCont: return xxContExp;
    default: return xxContOp;
  }
}

bool IsCount(uint16_t code) { return code == srCountKeys || code == srOrCountKeys; }

// Reads a field at a byte offset without needing alignment. A null or short packet gives zero: a
// 2-byte field at offset 4 needs a length of at least 6.
template <typename T>
T Get(PPacket p, size_t off) {
  T v{};
  if (p && GetPacketMem(p)->length >= off + sizeof(T))
    memcpy(&v, reinterpret_cast<uint8_t*>(p) + off, sizeof(T));
  return v;
}
bool Has(PPacket p, size_t n) { return p && GetPacketMem(p)->length >= n; }

void NullDref40(char* d) {
  memset(d, 0, 40);
  TDref n;
  MakeNullDref(&n);
  n.RecId.Dfile = 0;
  memcpy(d, &n, sizeof n);
}

// Kills a hit set only if it has a special index number and is not ThKeep, the set the request
// itself brought in, which must outlive the continuation.
void KillIfMade(PContOp c, int16_t th) {
  if (th >= SPECNDX_ID && th != c->ThKeep) _SendNodeThKill(th, 0, ClientNode(c->Client));
}

// The packet a find request's Ptr names (a parked packet), else null.
PPacket Parked(PPacket find) {
  if (!Has(find, sizeof(TFindKeyRec))) return nullptr;
  return static_cast<PPacket>(
      RegHandleGet(Get<uint32_t>(find, offsetof(TFindKeyRec, Ptr)), rkParked));
}
PContOp ProjCont(PPacket find) {
  if (!Has(find, sizeof(TFindKeyRec))) return nullptr;
  return static_cast<PContOp>(
      RegHandleGet(Get<uint32_t>(find, offsetof(TFindKeyRec, Ptr2)), rkThCont));
}

// Releases what a find request holds on a cancel: for xxFindProjRec the parked projection request
// (the search owns it), for the projection's searches the projection's continuation when it waits
// for the search (ActLev set); a lent request stays with its continuation.
void ReleaseFindRefs(PPacket find) {
  if (!find || !IsFindCode(find->Code) || !Has(find, sizeof(TFindKeyRec))) return;
  if (find->Code == xxFindProjRec) {
    uint32_t h = Get<uint32_t>(find, offsetof(TFindKeyRec, Ptr));
    if (PPacket p = Parked(find)) {
      // The handle goes first, so no lookup can reach the packet once it is freed.
      RegHandleRelease(h);
      _FreePacket(p);
    }
  } else if (PContOp pc = ProjCont(find)) {
    // This cannot come back here: ProjCont finds only rkThCont entries, and ContDrop calls this
    // function for rkKeyCont alone.
    if (pc->ActLev) ContDrop(pc);
  }
  ClearFindPtrs(find);
}

void Stamp(PPacket p, PPacket model) {
  PNHEADER h = GetPacketMem(p), m = GetPacketMem(model);
  h->client = m->client;
  h->packetid = m->packetid;
  h->sender = m->sender;
  h->error = m->error;
}

}  // namespace

int (*ThContResumeHook)(PContOp) = DefResume;
int (*KeyContResumeHook)(PContOp) = DefResume;
int (*BrowseContResumeHook)(PContOp) = DefResume;
int (*SendBackExpHook)(PContOp, const char*, const void*, int, int) = DefBackExp;

void ContHooksReset() {
  ThContResumeHook = KeyContResumeHook = BrowseContResumeHook = DefResume;
  SendBackExpHook = DefBackExp;
}

bool IsFindCode(uint16_t c) {
  return c == srFindKeyRec || c == srOrFindKeyRec || c == xxFindProjRec || c == srFindKapcsRec ||
         c == srOrFindKapcsRec || c == xxFindKeyRec || c == xxFindKapcsRec || IsCount(c);
}

// Wipes both handles, Ptr and Ptr2, in one go. It recognises the packet by its Code, so call it
// before the Code is overwritten.
void ClearFindPtrs(PPacket find) {
  if (find && IsFindCode(find->Code) && Has(find, offsetof(TFindKeyRec, Ptr2) + 4))
    memset(reinterpret_cast<uint8_t*>(find) + offsetof(TFindKeyRec, Ptr), 0, 8);
}

// On success the continuation owns orig. On failure orig has already been handed to the error hook
// and null is returned, so the caller must not touch it in either case without going through the
// continuation.
PContOp InitCont(PPacket orig, uint16_t ccode, std::vector<uint8_t> iv) {
  TRegKind kind = KindOf(ccode) == rkNone ? rkThCont : KindOf(ccode);
  PContOp c = new (std::nothrow) TContRec;
  uint32_t h = c ? RegHandleNew(kind, c) : 0;
  if (!h) {
    delete c;
    if (orig) PrgSendErrorHook(orig, errNoMem);
    return nullptr;
  }
  c->Handle = h;
  c->Kind = kind;
  c->ContCode = ccode;
  c->Orig = orig;
  c->Inter = std::move(iv);
  NullDref40(c->ThDr);
  NullDref40(c->SortDref);
  c->LastSaWork = PrgClockHook(0) - (PROGRESS_GAP + 1);  // as if the last answer were long ago
  if (!orig) return c;
  PNHEADER oh = GetPacketMem(orig);
  c->Client = oh->client;
  c->PacketId = oh->packetid;
  uint16_t code = orig->Code;
  c->OrigCode = code;
  // Each request code keeps these fields at its own offsets; a field beyond the end of a short
  // request reads as 0.
  if (IsFindCode(code) && !IsCount(code)) {
    c->Lock = Get<uint16_t>(orig, offsetof(TFindKeyRec, LockReq));
    c->Flista = Get<uint16_t>(orig, offsetof(TFindKeyRec, FormaList));
    c->MaxNum = Get<uint16_t>(orig, offsetof(TFindKeyRec, MaxNum));
    c->KeyNum = Get<uint16_t>(orig, offsetof(TFindKeyRec, KeyNum));
    // These searches write into a set given by the request, so it is marked as kept and a cancel
    // leaves it alive.
    if (code == xxFindKeyRec || code == xxFindKapcsRec)
      c->ThNum = c->ThKeep = Get<int16_t>(orig, offsetof(TFindKeyRec, ResTh));
  } else if (IsCount(code)) {
    c->MaxNum = Get<uint16_t>(orig, offsetof(TFindKeyRec, MaxNum));
    c->Flista = 511;
  } else if (code == srThNew || code == srThLimit) {
    c->Flista = Get<uint16_t>(orig, code == srThNew ? 2 : 4);
  } else if (code == srThProj || code == xxThProj) {
    c->MaxNum = Get<uint16_t>(orig, offsetof(rpThProj, MaxNum));
    c->KeyNum = Get<uint16_t>(orig, offsetof(rpThProj, KeyNum));
    c->Lock = Get<uint16_t>(orig, offsetof(rpThProj, Lock));
    c->Flista = Get<uint16_t>(orig, offsetof(rpThProj, FormaList));
  } else if (code == srThSort) {
    c->ThNum = c->ThKeep = int16_t(Get<uint16_t>(orig, offsetof(rpThSort, ThNum)));
    c->Flista = Get<uint16_t>(orig, offsetof(rpThSort, FormaList));
    c->MaxNum = 0xFFFF;
    c->KeyNum = 25;
    if (Has(orig, sizeof(rpThSort))) memcpy(c->SortDref, reinterpret_cast<uint8_t*>(orig) + 4, 6);
  } else if ((code == srThFilter_v2 || code == srThFilterEx) && Get<int16_t>(orig, 4) == 0) {
    c->ThNum = c->ThKeep = int16_t(Get<uint16_t>(orig, 2));
  }
  return c;
}

// The packet code must agree with the kind the handle was registered under. A continuation that is
// already dropped has released its handle and is no longer found.
PContOp ContOf(uint32_t handle, uint16_t ccode) {
  return static_cast<PContOp>(RegHandleGet(handle, KindOf(ccode)));
}

// Registers the request once and returns the same handle on later calls. Ownership does not move:
// ContFree still releases the handle and frees the packet. The result is 0 without a request.
uint32_t ContParkOrig(PContOp c) {
  if (!c->OrigHandle && c->Orig) c->OrigHandle = RegHandleNew(rkParked, c->Orig);
  return c->OrigHandle;
}

// Frees memory and handles but leaves the hit sets alone, which suits a finished operation;
// ContDrop is the cancelling form. Whoever passes Orig on must null it first, or it is freed
// twice.
void ContFree(PContOp c) {
  if (!c) return;
  ContOpEnd(&c->Proj);
  RegHandleRelease(c->Handle);
  RegHandleRelease(c->OrigHandle);
  c->Handle = c->OrigHandle = 0;
  if (c->Orig) _FreePacket(c->Orig);
  if (c->Info) _FreePacket(c->Info);
  delete c;
}

void ContDrop(PContOp c) {
  if (!c || !RegHandleGet(c->Handle, c->Kind)) return;  // already on its way out
  // Released before anything else, so a second drop of the same continuation during the cleanup
  // stops at the test above.
  RegHandleRelease(c->Handle);
  KillIfMade(c, c->ThSrt);
  KillIfMade(c, c->ThNum);
  // The projection's sorted set may be one of the two just handled, and must not be killed again.
  if (c->Proj.ThSrt != c->ThNum && c->Proj.ThSrt != c->ThSrt) KillIfMade(c, c->Proj.ThSrt);
  if (c->ProjSrcTemp) KillIfMade(c, c->ProjSrc);
  // Must precede ContFree, which frees the request holding these handles.
  if (c->Kind == rkKeyCont) ReleaseFindRefs(c->Orig);
  ContFree(c);
}

// Saves the position and queues the continuation for another slice. It returns 0 when queued and 2
// when the continuation was dropped; after 2 the pointer is dead.
int SendBack(PContOp c, int KeyDrNum, const char* key1, const void* dr1, const char* key2,
             const void* dr2, int act, int over) {
  c->Code = c->ContCode;
  if (over == 2 || (PrgPacketFlagHook() & 3)) {
    ContDrop(c);
    return 2;
  }
  c->ActIndex = int8_t(act);
  c->NewQuest = 0;
  // The whole ActKey buffer is copied, not a string, so the caller's key buffer must be at least
  // that large.
  if (key1) memcpy(c->ActKey[0], key1, sizeof c->ActKey[0]);
  if (dr1) memcpy(c->ActDref[0], dr1, sizeof c->ActDref[0]);
  if (KeyDrNum == 2) {
    if (key2) memcpy(c->ActKey[1], key2, sizeof c->ActKey[1]);
    if (dr2) memcpy(c->ActDref[1], dr2, sizeof c->ActDref[1]);
  }
  PPacket q = _AllocPacket(sizeof(TContPacket));
  if (!q) {
    PPacket o = c->Orig;
    // Detached first because ContDrop would free the request, which is still needed for the error
    // answer.
    c->Orig = nullptr;
    ContDrop(c);
    if (o) PrgSendErrorHook(o, errNoMem);
    return 2;
  }
  // The packet carries the handle, not a pointer, so ResumeContPacket can detect a continuation
  // that has gone meanwhile.
  TContPacket body = {QueueCodeOf(c->Kind), c->OrigCode, c->Handle, {}};
  memcpy(q, &body, sizeof body);
  PNHEADER qh = GetPacketMem(q);
  qh->client = c->Client;
  qh->packetid = c->PacketId;
  // The progress answer: to the request's sender, or for a projection's search to the
  // projection's request, whose continuation then waits for this search.
  PPacket target = c->Orig;
  if (c->Kind == rkKeyCont && c->Orig && Parked(c->Orig)) {
    target = Parked(c->Orig);
    // IsProj reads this mark to decide whether the projection must be woken, and ReleaseFindRefs
    // to decide whether it must be dropped.
    if (PContOp pc = ProjCont(c->Orig)) pc->ActLev = 1;
  }
  uint32_t now = PrgClockHook(0);
  // The unsigned subtraction survives a clock wrap: InitCont's starting value gives a difference
  // of PROGRESS_GAP + 1 even at clock 0, so the first yield can report at once. Counts send no
  // progress.
  bool due = !IsCount(c->OrigCode) && int32_t(now - c->LastSaWork) > int32_t(PROGRESS_GAP);
  PrgPutBackHook(q);  // from here the continuation belongs to its queued packet
  if (due && target) {
    if (PPacket w = _AllocPacket(sizeof(PapWorkSt))) {
      Stamp(w, target);
      PapWorkSt ws = {saWorkSt, c->Passed < 0 ? 0 : c->Passed, int32_t(c->ActNo)};
      memcpy(w, &ws, sizeof ws);
      if (!PrgSendPacketHook(w, nullptr)) _FreePacket(w);
      c->LastSaWork = now;
    }
  }
  return 0;
}

// The type behind ptr depends on cmd: a packet for SEND_ERROR and SEND_MANY, a continuation for
// the others. Likewise par is an error code, a limit or the active index. Only the two SEND_BACK
// commands can return nonzero.
int SendResult(void* ptr, const char* key, const void* dref, int par, int cmd, int over) {
  switch (cmd) {
    case SEND_ERROR: SendError(static_cast<PPacket>(ptr), par); return 0;
    case SEND_MANY: SendMany(static_cast<PPacket>(ptr), uint32_t(par)); return 0;
    case SEND_MSG: SendMsg(static_cast<PContOp>(ptr)); return 0;
    case SEND_BACK:
      return SendBack(static_cast<PContOp>(ptr), 1, key, dref, nullptr, nullptr, par, over);
    case SEND_BACK_EXP: return SendBackExpHook(static_cast<PContOp>(ptr), key, dref, par, over);
    case SEND_COUNT: SendCount(static_cast<PContOp>(ptr)); return 0;
    default: return 0;
  }
}

void SendError(PPacket pck, int err) {
  if (!pck) return;
  // A search made for a projection reports to it instead, with -1 as the set number; the packet is
  // then already consumed.
  if (IsProj(pck, -1)) return;
  if (IsCount(pck->Code) && Has(pck, sizeof(PapCountKeys))) {
    // Must come before the copy, which replaces the Code that ClearFindPtrs tests. A failed count
    // is answered as a count of 0 in the same packet.
    ClearFindPtrs(pck);
    PapCountKeys a = {saCountKeys, 0};
    memcpy(pck, &a, sizeof a);
    if (!PrgSendPacketHook(pck, nullptr)) _FreePacket(pck);
    return;
  }
  ClearFindPtrs(pck);
  PrgSendErrorHook(pck, err);
}

void SendMany(PPacket find, uint32_t max) {
  if (!find) return;
  PPacket to = Parked(find);
  uint16_t code = find->Code;
  if (Has(find, sizeof(TFindKeyRec))) {
    // The field has 16 bits, so the limit is capped: 70000 is reported as 65000.
    uint16_t m = uint16_t(max > 65000 ? 65000 : max);
    memcpy(reinterpret_cast<uint8_t*>(find) + 2, &code, 2);
    memcpy(reinterpret_cast<uint8_t*>(find) + offsetof(TFindKeyRec, MaxNum), &m, 2);
  }
  // The order matters here: the header is copied before ReleaseFindRefs may free the parked
  // request, and the Code changes last because ReleaseFindRefs tests it.
  if (to) Stamp(find, to);
  ReleaseFindRefs(find);  // the projection gets this answer instead of a result
  find->Code = saManyRecs;
  if (!PrgSendPacketHook(find, nullptr)) _FreePacket(find);
}

// Answers with MaxNum as the count and consumes only the request; the continuation stays with the
// caller, its Orig nulled so that ContFree does not free it again.
void SendCount(PContOp c) {
  PPacket o = c->Orig;
  if (!o) return;
  PPacket a = _AllocPacket(sizeof(PapCountKeys));
  if (!a) {
    c->Orig = nullptr;
    ClearFindPtrs(o);
    PrgSendErrorHook(o, errNoMem);
    return;
  }
  Stamp(a, o);
  PapCountKeys k = {saCountKeys, c->MaxNum};
  memcpy(a, &k, sizeof k);
  if (!PrgSendPacketHook(a, o)) _FreePacket(a);
  c->Orig = nullptr;
  _FreePacket(o);
}

// Consumes pck on every path. A set number of -1 goes out as 65535.
void SendNTh(PPacket pck, int th, int32_t size, uint16_t cmd) {
  if (!pck) return;
  PPacket a = _AllocPacket(sizeof(apThNew));
  if (!a) {
    PrgSendErrorHook(pck, errNoMem);
    return;
  }
  Stamp(a, pck);
  apThNew t = {cmd, uint16_t(th), size};
  memcpy(a, &t, sizeof t);
  if (!PrgSendPacketHook(a, pck)) _FreePacket(a);
  _FreePacket(pck);
}

void SendNewTh(PContOp c) {
  // A sorted set takes precedence over the unsorted one. With neither, th stays negative and the
  // size sent is 0.
  int th = c->ThSrt >= 0 ? c->ThSrt : c->ThNum;
  PPacket o = c->Orig;
  c->Orig = nullptr;
  int err = 0;
  int32_t size = th >= 0 ? GetThSize(th, &err) : 0;
  if (err) {
    ClearFindPtrs(o);
    PrgSendErrorHook(o, err);
    return;
  }
  SendNTh(o, th, size, c->ContCode == saThMod ? saThMod : saThNew);
}

// Chooses the final answer in a fixed order: a waiting projection, an empty result, the key list,
// the set number alone, then the first record. The request is consumed, the continuation is not.
void SendMsg(PContOp c) {
  PPacket o = c->Orig;
  if (!o) return;
  if (IsProj(o, c->ThNum)) {
    c->Orig = nullptr;
    return;
  }
  int res = c->ThSrt >= 0 ? c->ThSrt : c->ThNum;
  int err = 0;
  // Without a set, ActNo of 1 means a single hit whose reference is in ThDr.
  int32_t size = res >= 0 ? GetThSize(res, &err) : (c->ActNo == 1 ? 1 : 0);
  if (err) {  // the result's header page refused: its size is unknown, not 0
    c->Orig = nullptr;
    ClearFindPtrs(o);
    PrgSendErrorHook(o, err);
    return;
  }
  uint16_t code = o->Code;
  // An empty set is a valid result for these requests if they ask for the list or the set number;
  // otherwise they too end in KEY_NOT_FOUND at the bottom.
  bool goOn = code == srThNew || code == srThProj || code == xxThProj;
  if (size == 0 && !goOn) {
    c->Orig = nullptr;
    ClearFindPtrs(o);
    PrgSendErrorHook(o, KEY_NOT_FOUND);
    return;
  }
  if (c->Flista & rfFULLTH_BIT) {
    // The extra byte is the place of the key text, where ExpCheckRequest demands a terminator.
    PPacket b = _AllocPacket(sizeof(PGetExpKeys) + 1);
    c->Orig = nullptr;
    if (!b) {
      ClearFindPtrs(o);
      PrgSendErrorHook(o, errNoMem);
      return;
    }
    Stamp(b, o);
    PGetExpKeys g = {};
    g.Code = xxGetProjKeys;
    g.IndexFile = int16_t(res);
    g.Before = 0;
    // All keys are asked for unless they exceed MaxNum. With MaxNum 200 and KeyNum 25, a set of
    // 150 asks for 150 and a set of 500 for 25.
    g.After = int16_t(uint32_t(size) > c->MaxNum ? c->KeyNum : size);
    g.Dupl = 0;
    g.FormaLista = c->Flista;
    TDref n;
    MakeNullDref(&n);
    n.RecId.Dfile = 0;
    // Null references and no key text give the browse no start key; with Before at 0 it then
    // stands on the set's first key.
    g.Dref = g.Drefk = n;
    memcpy(b, &g, sizeof g);
    _FreePacket(o);
    PrgBrowseServiceHook(b);
    return;
  }
  if (c->Flista & rfTHONLY_BIT) {
    SendNewTh(c);
    return;
  }
  if (size != 0) {
    char key[TH_KEY_BUF] = {};
    bool sorted = false;
    if (res >= 0) {
      TDref d;
      int err;
      if (!GetThFirst(res, &d, key, &err)) {
        c->Orig = nullptr;
        ClearFindPtrs(o);
        PrgSendErrorHook(o, err ? err : KEY_NOT_FOUND);
        return;
      }
      memcpy(c->ThDr, &d, sizeof d);
      INDEXFILE idx;
      // The key text is passed on only for a sorted set. If the index cannot be prepared the
      // record is still sent, without the key.
      sorted = prepare_ndx_ptr(res, &idx) == 0 && (idx.ch.status & QTH_sorted);
    }
    TDref dr;
    memcpy(&dr, c->ThDr, sizeof dr);
    uint16_t flags = size > 1 ? TH_NEXT : TH_SINGLE;
    c->Orig = nullptr;
    ClearFindPtrs(o);
    PrgSendDbRecHook(o, &dr, c->Lock, c->Flista, int16_t(res), size, flags, sorted ? key : nullptr);
    return;
  }
  c->Orig = nullptr;
  ClearFindPtrs(o);
  PrgSendErrorHook(o, KEY_NOT_FOUND);
}

// Returns 1 when the search belonged to a projection; user is then freed and must not be touched.
// On 0 it is unchanged and the caller answers it.
int IsProj(PPacket user, int thnum) {
  if (!user || !Has(user, sizeof(TFindKeyRec))) return 0;
  uint16_t code = user->Code;
  if (code == xxFindProjRec) {
    uint32_t h = Get<uint32_t>(user, offsetof(TFindKeyRec, Ptr));
    PPacket proj = Parked(user);
    if (!proj) return 0;
    // The parked request leaves the registry because the service hook takes it over below.
    RegHandleRelease(h);
    if (Has(proj, sizeof(rpThProj))) {
      uint16_t t = uint16_t(thnum), c17 = xxThProj;
      memcpy(reinterpret_cast<uint8_t*>(proj) + offsetof(rpThProj, ThNum), &t, 2);
      memcpy(proj, &c17, 2);
    }
    ClearFindPtrs(user);
    _FreePacket(user);
    PrgThServiceHook(proj);
    return 1;
  }
  if (code == xxFindKeyRec || code == xxFindKapcsRec) {
    PContOp pc = ProjCont(user);
    if (!pc) return 0;
    // The set number comes from the search request, not from thnum, and must be read before user
    // is freed.
    pc->ThSrt = Get<int16_t>(user, offsetof(TFindKeyRec, ResTh));
    // Without the mark the search never yielded, so storing ThSrt is enough and nothing is queued
    // or served.
    bool wait = pc->ActLev != 0;
    pc->ActLev = 0;
    ClearFindPtrs(user);
    _FreePacket(user);
    if (wait) {
      // The projection yielded for this search: it is served now through its queue form.
      PPacket q = _AllocPacket(sizeof(TContPacket));
      if (!q) {
        ContDrop(pc);
        return 1;
      }
      TContPacket body = {xxContOp, pc->OrigCode, pc->Handle, {}};
      memcpy(q, &body, sizeof body);
      GetPacketMem(q)->client = pc->Client;
      GetPacketMem(q)->packetid = pc->PacketId;
      PrgThServiceHook(q);
    }
    return 1;
  }
  return 0;
}

// Refuses the projection request itself. SendError would not do: through IsProj it would start the
// projection with set -1.
void SendProjStartError(PPacket find, int err) {
  PPacket proj = find && find->Code == xxFindProjRec ? Parked(find) : nullptr;
  if (!proj) {
    SendError(find, err);
    return;
  }
  RegHandleRelease(Get<uint32_t>(find, offsetof(TFindKeyRec, Ptr)));
  ClearFindPtrs(find);
  _FreePacket(find);
  PrgSendErrorHook(proj, err);
}

// Consumes the packet on every path. The result is 0 for a null packet or an unknown handle, 2 for
// a cancelled continuation, otherwise the resume hook's own.
int ResumeContPacket(PPacket pck) {
  if (!pck) return 0;
  TContPacket body = {};
  if (Has(pck, sizeof body)) memcpy(&body, pck, sizeof body);
  PContOp c = Has(pck, sizeof body) ? ContOf(body.Handle, pck->Code) : nullptr;
  if (!c) {
    PrgTestLine("ContOp: %04x/%08x nem el", unsigned(pck->Code), unsigned(body.Handle));
    memset(reinterpret_cast<uint8_t*>(pck) + offsetof(TContPacket, Handle), 0,
           Has(pck, sizeof body) ? 4 : 0);
    _FreePacket(pck);
    return 0;
  }
  // The continuation leaves its packet: the packet is freed without touching it.
  memset(reinterpret_cast<uint8_t*>(pck) + offsetof(TContPacket, Handle), 0, 4);
  _FreePacket(pck);
  if (c->Kill || (PrgPacketFlagHook() & 3)) {
    ContDrop(c);
    return 2;
  }
  // Code equals ContCode while the continuation is queued and is 0 while it runs; SendBack sets it
  // again.
  c->Code = 0;
  switch (c->Kind) {
    case rkKeyCont: return KeyContResumeHook(c);
    case rkBrowseCont: return BrowseContResumeHook(c);
    default: return ThContResumeHook(c);
  }
}

// For a queued packet that will not be served: cancels its continuation but leaves freeing pck to
// the caller. The handle is copied out before it is wiped.
void ReleaseContPacket(PPacket pck) {
  if (!pck || !Has(pck, sizeof(TContPacket))) return;
  TContPacket body;
  memcpy(&body, pck, sizeof body);
  PContOp c = ContOf(body.Handle, pck->Code);
  memset(reinterpret_cast<uint8_t*>(pck) + offsetof(TContPacket, Handle), 0, 4);
  if (c) ContDrop(c);
}
