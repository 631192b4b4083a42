// The index service (idxservice.h).
#include "idxservice.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "browsetext.h"
#include "dbdesc.h"
#include "hitset.h"
#include "keysearch.h"
#include "ndx.h"
#include "ndxbrowse.h"
#include "pktreg.h"
#include "proghooks.h"
#include "srchpck.h"
#include "thcont.h"
#include "thproj.h"

namespace {

uint16_t BodyLen(PPacket pck) { return GetPacketMem(pck)->length; }
const uint8_t* Body(PPacket pck) { return reinterpret_cast<const uint8_t*>(pck); }

// Answers req with the n bytes at b (a new packet addressed as the answer); req is freed.
int Answer(PPacket req, const void* b, size_t n) {
  PPacket a = X_AllocPacket(n, req);
  if (!a) return PrgSendErrorHook(req, errNoMem);
  std::memcpy(a, b, n);
  PrgSendPacketHook(a, req);
  _FreePacket(req);
  return 0;
}

int Answer(PPacket req, const std::vector<uint8_t>& v) { return Answer(req, v.data(), v.size()); }

int Count(PPacket req, uint32_t n) {
  PapCountKeys c{saCountKeys, n};
  return Answer(req, &c, sizeof c);
}

// An error at the end of a search: a count answers 0, anything else the error.
int SearchError(PPacket req, uint16_t code, int err) {
  // A count answers 0 where its keys have no match; an index found damaged is not such a count.
  if (SzamolosMuvelet(code) && err != errBadDbase) return Count(req, 0);
  return PrgSendErrorHook(req, err);
}

// A browse between its slices (the continuation's Ext).
struct TBrowseState {
  TExpRunPtr run;
};

int ResumeBrowse(PContOp c);

// One slice of a browse: to its end (answered, the continuation freed) or to a yield.
int BrowseSlice(PContOp c) {
  auto* st = static_cast<TBrowseState*>(c->Ext.get());
  int over = 0, err = 0;
  std::vector<uint8_t> v;
  int s = ExpBrowseStep(
      st->run.get(),
      [&over]() {
        over = X_PckTimeOver ? X_PckTimeOver() : 0;
        return over;
      },
      &v, &err);
  if (s == EXP_YIELD) {
    BrowseContResumeHook = ResumeBrowse;
    c->LastSaWork = PrgClockHook(0);  // a browse sends no progress answers
    return SendBack(c, 1, nullptr, nullptr, nullptr, nullptr, 0, over == 2 ? 2 : 0);
  }
  PPacket req = c->Orig;
  c->Orig = nullptr;
  ContFree(c);
  if (!req) return 0;
  if (err) return PrgSendErrorHook(req, err);
  return Answer(req, v);
}

int ResumeBrowse(PContOp c) {
  if (!c->Ext) {
    ContDrop(c);
    return 2;
  }
  return BrowseSlice(c);
}

int Browse(PPacket req, const uint8_t* body, size_t len, unsigned node) {
  TExpRunPtr run;
  if (int e = ExpBrowseStart(body, len, node, &run)) return PrgSendErrorHook(req, e);
  auto st = std::make_shared<TBrowseState>();
  st->run = std::move(run);
  PContOp c = InitCont(req, xxContExp);
  if (!c) return 0;  // answered errNoMem
  c->Ext = st;
  return BrowseSlice(c);
}

int IdxInfo(PPacket req, unsigned node) {
  if (BodyLen(req) < sizeof(rpIdxInfo)) return PrgSendErrorHook(req, errInvSerReq);
  rpIdxInfo q;
  std::memcpy(&q, Body(req), sizeof q);
  int id = q.IndexFile;
  INDEXFILE idx;
  // A hit set that does not open (killed, never made) is not found: no owner to refuse it for;
  // one whose header page its check refused is damage.
  if (int o = id >= SPECNDX_ID ? prepare_ndx_ptr(id, &idx) : 0)
    return PrgSendErrorHook(req, ThIndexDamaged(o) ? errBadDbase : KEY_NOT_FOUND);
  int e = IdxCheckOperand(id, node);
  if (e == errThCheck || e == SECRET_ACCESS_ERR || e == errBadDbase)
    return PrgSendErrorHook(req, e);
  if (e || prepare_ndx_ptr(id, &idx) != 0) return PrgSendErrorHook(req, KEY_NOT_FOUND);
  apIdxInfo a;
  std::memset(&a, 0, sizeof a);
  a.Code = saIdxInfo;
  a.IndexFile = int16_t(id);
  a.IdxType = idx.ch.ktype;
  a.KeyNum = int32_t(idx.ch.noofrefs > 0x7FFFFFFF ? 0x7FFFFFFF : idx.ch.noofrefs);
  const TDbaseInfo* d = DbaseInfo;
  if (id < POSTING_ID && d && size_t(id - d->IfOff) < d->IfLNames.size() &&
      d->IfLNames[size_t(id - d->IfOff)])
    browsetext::CwiName(d->IfLNames[size_t(id - d->IfOff)], a.Name, sizeof a.Name);
  return Answer(req, &a, sizeof a);
}

// The end of a search with hits.
int SendHits(PPacket req, const TFindKeyRec& h, const TFindResult& r, unsigned node) {
  uint16_t fl = h.FormaList;
  if (!h.NeedTh && r.hits.size() == 1)
    return PrgSendDbRecHook(req, &r.hits[0], h.LockReq, fl, -1, 1, TH_SINGLE_FLAG, nullptr);
  int32_t size = 0;
  bool ok = false;
  int err = 0;
  int th = NewThFilled(fl, 0, uint16_t(node), r.hits.data(), r.hits.size(), &size, &ok, &err);
  // A result set not made, or made short, is a failure: never answered as no hits.
  if (!ok) {
    if (th >= 0) KillTh(th);
    return PrgSendErrorHook(req, err ? err : OTHER_NDX_ERR);
  }
  if (size <= 0) {
    KillTh(th);
    return PrgSendErrorHook(req, KEY_NOT_FOUND);
  }
  if (fl & rfFULLTH_BIT) {
    PGetExpKeys q;
    std::memset(&q, 0, sizeof q);
    q.Code = xxGetProjKeys;
    q.IndexFile = int16_t(th);
    q.Before = 0;
    q.After = int16_t(size > h.MaxNum ? h.KeyNum : size);
    q.Dupl = 0;
    q.FormaLista = fl;
    MakeNullDref(&q.Dref);
    q.Dref.RecId.Dfile = 0;
    q.Drefk = q.Dref;
    std::vector<uint8_t> b(sizeof q + 1, 0);
    std::memcpy(b.data(), &q, sizeof q);
    return Browse(req, b.data(), b.size(), node);
  }
  if (fl & rfTHONLY_BIT) {
    apThNew a{saThNew, uint16_t(th), size};
    return Answer(req, &a, sizeof a);
  }
  TDref first;
  char key[TH_KEY_BUF] = {};
  if (!GetThFirst(th, &first, key, &err)) return PrgSendErrorHook(req, err ? err : KEY_NOT_FOUND);
  bool sorted = NeedRecStr(fl) != 0;
  return PrgSendDbRecHook(req, &first, h.LockReq, fl, int16_t(th), size,
                          size > 1 ? TH_NEXT_FLAG : TH_SINGLE_FLAG, sorted ? key : nullptr);
}

// The end of a search: its result or error answered to req (req is taken).
int EndSearch(PPacket req, const TFindKeyRec& h, const TFindResult& r, int err, unsigned node) {
  if (err) return SearchError(req, h.Code, err);
  switch (r.kind) {
    case TFindResult::Many: {
      uint8_t* body = reinterpret_cast<uint8_t*>(req);
      size_t len = BodyLen(req);
      TFindKeyRec m = h;
      m.Code = saManyRecs;
      m._skip = h.Code;  // OrigCode
      m.MaxNum = uint16_t(r.estimate);
      m.Ptr = m.Ptr2 = 0;
      std::vector<uint8_t> v(body, body + len);
      std::memcpy(v.data(), &m, sizeof m);
      return Answer(req, v);
    }
    case TFindResult::Count: return Count(req, r.count);
    default: return SendHits(req, h, r, node);
  }
}

// A search between its slices (the continuation's Ext).
struct TKeyState {
  TFindRunPtr run;
  TFindKeyRec h;  // as it arrived (776: the projection's start search)
  unsigned node = 0;
};

// The end of a projection's start search (776): its result set, or -1, goes back to the parked
// projection request (IsProj); "many" is answered for that request. As where the projection runs
// its start search itself (ThProj): damage met and a result set that cannot be made answer the
// projection request with their own code, any other failure passes -1.
int EndProjStart(PPacket req, const TFindResult& r, int err, unsigned node) {
  if (!err && r.kind == TFindResult::Many) {
    SendMany(req, r.estimate);
    return 0;
  }
  if (err == errBadDbase) {
    SendProjStartError(req, err);
    return 0;
  }
  if (err || r.kind != TFindResult::Hits || r.hits.empty()) {
    SendError(req, err ? err : KEY_NOT_FOUND);
    return 0;
  }
  int th = NewThSet(rfNO_NEED, 0, uint16_t(node));
  int e = th < 0 ? ThMakeError() : 0;
  bool ok = th >= 0 && ThAddRefs(th, r.hits.data(), r.hits.size(), nullptr, &e) != 0;
  if (!ok) {
    if (th >= 0) KillTh(th);
    SendProjStartError(req, e ? e : OTHER_NDX_ERR);
    return 0;
  }
  if (IsProj(req, th)) return 0;
  KillTh(th);  // the projection request is gone
  ClearFindPtrs(req);
  return PrgSendErrorHook(req, KEY_NOT_FOUND);
}

int ResumeSearch(PContOp c);

// A search that yielded: its progress noted, its continuation queued (over: 2 when a stop is
// pending).
int SearchYielded(PContOp c, int over) {
  auto* st = static_cast<TKeyState*>(c->Ext.get());
  c->Passed = int32_t(FindKeyPassed(st->run.get()));
  c->ActNo = FindKeyFound(st->run.get());
  KeyContResumeHook = ResumeSearch;
  return SendBack(c, 1, nullptr, nullptr, nullptr, nullptr, 0, over == 2 ? 2 : 0);
}

// One slice of a search: to its end (answered, the continuation freed) or to a yield (queued
// through SendBack; 2 when dropped because its client cancelled it).
int SearchSlice(PContOp c) {
  auto* st = static_cast<TKeyState*>(c->Ext.get());
  int over = 0;
  TFindResult r;
  int err = 0;
  int s = FindKeyStep(
      st->run.get(),
      [&over]() {
        over = X_PckTimeOver ? X_PckTimeOver() : 0;
        return over;
      },
      &r, &err);
  if (s == FIND_YIELD) return SearchYielded(c, over);
  PPacket req = c->Orig;
  c->Orig = nullptr;
  TFindKeyRec h = st->h;
  unsigned node = st->node;
  ContFree(c);
  if (!req) return 0;
  if (h.Code == xxFindProjRec) return EndProjStart(req, r, err, node);
  EndSearch(req, h, r, err, node);
  return 0;
}

int ResumeSearch(PContOp c) {
  if (!c->Ext) {  // not a search of this service
    ContDrop(c);
    return 2;
  }
  return SearchSlice(c);
}

// Runs the search q for req: at once to its end or in slices.
int RunFind(PPacket req, const TFindKeyRec& h, const TFindRequest& q, unsigned node) {
  TFindResult r;
  TFindRunPtr run;
  if (int e = FindKeyStart(q, node, &run, &r)) {
    if (h.Code == xxFindProjRec) return EndProjStart(req, r, e, node);
    return SearchError(req, h.Code, e);
  }
  if (!run) {
    if (h.Code == xxFindProjRec) return EndProjStart(req, r, 0, node);
    return EndSearch(req, h, r, 0, node);
  }
  // The first slice runs before a continuation is made: most searches end within it.
  int over = 0, err = 0;
  int s = FindKeyStep(
      run.get(),
      [&over]() {
        over = X_PckTimeOver ? X_PckTimeOver() : 0;
        return over;
      },
      &r, &err);
  if (s != FIND_YIELD) {
    if (h.Code == xxFindProjRec) return EndProjStart(req, r, err, node);
    return EndSearch(req, h, r, err, node);
  }
  auto st = std::make_shared<TKeyState>();
  st->run = std::move(run);
  st->h = h;
  st->node = node;
  PContOp c = InitCont(req, xxContSearch);
  if (!c) return 0;  // answered errNoMem
  c->Ext = st;
  return SearchYielded(c, over);
}

int Find(PPacket req, unsigned node) {
  uint8_t* body = reinterpret_cast<uint8_t*>(req);
  TFindRequest q;
  if (int e = FindParseRequest(body, BodyLen(req), &q)) return PrgSendErrorHook(req, e);
  // Ptr and Ptr2 of a client's request are never used: cleared on arrival.
  std::memset(body + offsetof(TFindKeyRec, Ptr), 0, 8);
  TFindKeyRec h;
  std::memcpy(&h, body, sizeof h);
  return RunFind(req, h, q, node);
}

// 776: the start search of a projection in an ordinary index. Ptr2 is cleared; Ptr must name the
// parked projection request, whose node the search is made for. The body is read as an AND.
int ProjStartFind(PPacket req) {
  size_t len = BodyLen(req);
  if (len < sizeof(TFindKeyRec)) return PrgSendErrorHook(req, errInvSerReq);
  uint8_t* body = reinterpret_cast<uint8_t*>(req);
  std::memset(body + offsetof(TFindKeyRec, Ptr2), 0, 4);
  TFindKeyRec h;
  std::memcpy(&h, body, sizeof h);
  PPacket proj = static_cast<PPacket>(RegHandleGet(h.Ptr, rkParked));
  if (!proj) {
    ClearFindPtrs(req);
    return PrgSendErrorHook(req, errInvSerReq);
  }
  unsigned node = ClientNode(GetPacketMem(proj)->client);
  TFindRequest q;
  if (int e = FindParseRequestAs(body, len, srFindKeyRec, &q))
    return EndProjStart(req, TFindResult(), e, node);
  return RunFind(req, h, q, node);
}

// 780, 781: a projection's search by key or reference (781: connected entries), OR over one key.
// Ptr2 must name a live projection and Ptr its request, ResTh be none or the projection's
// next-level set; the search runs at once for the projection's node and what it finds is added to
// that set (made when there is none, its number written into ResTh). The projection consumes the
// result: no answer. A request that fails these checks is answered 133.
int ProjLevelFind(PPacket req) {
  size_t len = BodyLen(req);
  if (len < sizeof(TFindKeyRec)) return PrgSendErrorHook(req, errInvSerReq);
  TFindKeyRec h;
  std::memcpy(&h, req, sizeof h);
  TContOp* pc = static_cast<TContOp*>(RegHandleGet(h.Ptr2, rkContinuation));
  bool ok = pc && pc->Orig && RegHandleGet(h.Ptr, rkRequest) == pc->Orig && h.Num == 1 &&
            (h.ResTh == 0xFFFF || int16_t(h.ResTh) == pc->ThSrt);
  if (!ok) {
    ClearFindPtrs(req);
    return PrgSendErrorHook(req, errInvSerReq);
  }
  unsigned node = ClientNode(pc->Client);
  TFindRequest q;
  TFindResult r;
  int e = FindParseRequestAs(Body(req), len,
                             h.Code == xxFindKeyRec ? srOrFindKeyRec : srOrFindKapcsRec, &q);
  if (e == 0) e = FindKeySearch(q, node, &r);
  // What keeps the next-level set short fails the projection (its AddErr).
  if (e == errBadDbase) ProjAddFailed(pc, e);
  if (e == 0 && r.kind == TFindResult::Hits) {
    if (!r.hits.empty() && pc->ThSrt < 0) {
      int th = NewThSet(rfNO_NEED, 0, uint16_t(node));
      if (th >= 0) {
        pc->ThSrt = int16_t(th);
        uint16_t t = uint16_t(th);
        std::memcpy(reinterpret_cast<uint8_t*>(req) + offsetof(TFindKeyRec, ResTh), &t, 2);
      } else {
        ProjAddFailed(pc, ThMakeError());
      }
    }
    int err = 0;
    if (pc->ThSrt >= 0 && !ThAddRefs(pc->ThSrt, r.hits.data(), r.hits.size(), nullptr, &err))
      ProjAddFailed(pc, err);
  }
  ClearFindPtrs(req);
  _FreePacket(req);
  return 0;
}

}  // namespace

namespace {
int Serve(PPacket pck) {
  uint16_t len = BodyLen(pck);
  uint16_t code = len >= 2 ? pck->Code : 0;
  bool from_client = PacketOrigin(pck) == poConnection;
  unsigned node = PrgActNodeHook();
  switch (code) {
    case srFindKeyRec:
    case srOrFindKeyRec:
    case srFindKapcsRec:
    case srOrFindKapcsRec:
    case srCountKeys:
    case srOrCountKeys: return Find(pck, node);
    case srIdxInfo: return IdxInfo(pck, node);
    case srGetExpKeys:
    case srGetExpPerc:
    case srGetExpConnKeys:
    case srGetExpConnPerc: return Browse(pck, Body(pck), len, node);
    case xxGetProjKeys:
      if (from_client) return PrgSendErrorHook(pck, errInvSerReq);
      return Browse(pck, Body(pck), len, node);
    case xxContSearch:
    case xxContExp:
      // The server's own continuation packets (the server routes them before this service too).
      if (from_client) return PrgSendErrorHook(pck, errInvSerReq);
      return ResumeContPacket(pck);
    case xxFindProjRec:
      if (from_client) return PrgSendErrorHook(pck, errInvSerReq);
      return ProjStartFind(pck);
    case xxFindKeyRec:
    case xxFindKapcsRec:
      if (from_client) return PrgSendErrorHook(pck, errInvSerReq);
      return ProjLevelFind(pck);
    default:
      fprintf(stderr, "Rossz pakli kod:%04x!\n", unsigned(code));
      return PrgSendErrorHook(pck, errInvSerReq);
  }
}
}  // namespace

int X_ServPackIdx(PPacket pck) { return pck && Serve(pck) == 2 ? 2 : 0; }
