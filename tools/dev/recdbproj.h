// The projection command of the recdb tool, on a database whose data and index sets the caller
// has opened:
//
//   project [--client N] [--set ID:OWNER:REF[,REF...]]... [--suspend K] [--cancel K] BODYFILE SRC...
//       -> the result set's references, one per line, then "# levels L searches S suspended U";
//          a refused request prints only "error<TAB>CODE"
//
// The projection runs as the hit-set service's loop does: level 0 is the SRC records (each REF or
// REF:KEYHEX with its source key in hex), the next levels the records the steps linked to, up to
// MaxStep levels. Sets live in the in-memory hit-set store (--set makes one before the run, as for
// filter). The projection's index searches (780 by key or reference, 781 the connected entries of
// a record) are checked against the form the projection step builds, their request and
// continuation handles must resolve to the running projection, and they run against the real
// index through the key search. --suspend K makes every K-th search suspend: it completes later
// and the record is dispatched again, as the search engine will. --cancel K makes the K-th search
// answer 2 (cancelled): the projection ends at once and prints what it has.
#pragma once
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fieldargs.h"
#include "keysearch.h"
#include "packet.h"
#include "pktreg.h"
#include "recfilt.h"
#include "thproj.h"
#include "thstandin.h"

namespace recproj {

inline bool IsCommand(const std::string& c) { return c == "project"; }

struct State {
  unsigned long client = 1, suspend = 0, cancel = 0;
  unsigned searches = 0, suspended = 0;
  TContOp* cont = nullptr;
  bool pending = false;
  std::vector<TDref> pendingHits;
};
inline State*& Cur() {
  static State* s = nullptr;
  return s;
}

// The search engine's side of one find request of the projection.
inline int Search(PPacket p) {
  State* st = Cur();
  size_t len = GetPacketMem(p)->length;
  if (!st || len < FINDKEY_KEY_OFFS + 1) return 0;
  TFindKeyRec f;
  memcpy(&f, p, sizeof f);
  if ((f.Code != xxFindKeyRec && f.Code != xxFindKapcsRec) || f.Num != 1 || f.NeedTh != 1 ||
      f.MaxNum != 0xFFFF || f.KeyNum != 25 || f.FormaList != rfNO_NEED || f.LockReq != 4 ||
      f.Dfile[0] != 0xFF)
    return 0;
  TContOp* pc = static_cast<TContOp*>(RegHandleGet(f.Ptr2, rkContinuation));
  if (!pc || pc != st->cont || RegHandleGet(f.Ptr, rkRequest) != pc->Orig) return 0;
  ++st->searches;
  if (st->cancel && st->searches == st->cancel) return 2;
  std::vector<uint8_t> body(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + len);
  uint16_t code = f.Code == xxFindKeyRec ? srOrFindKeyRec : srOrFindKapcsRec;
  memcpy(body.data(), &code, 2);
  memset(body.data() + offsetof(TFindKeyRec, Ptr), 0, 8);
  TFindResult res;
  std::vector<TDref> hits;
  if (FindKeySearch(body.data(), body.size(), unsigned(st->client), &res) == 0 &&
      res.kind == TFindResult::Hits)
    hits = res.hits;
  if (st->suspend && st->searches % st->suspend == 0) {
    st->pending = true;
    st->pendingHits = hits;
    pc->ActLev = 1;
    ++st->suspended;
    return 0;
  }
  for (const TDref& d : hits) {
    if (pc->ThSrt < 0) {
      int th = ProjNewThHook(rfNO_NEED, 0, uint16_t(st->client));
      if (th < 0) return 0;
      pc->ThSrt = int16_t(th);
    }
    ProjThAddDelHook(pc->ThSrt, &d, nullptr, 1, nullptr);
  }
  return 0;
}

// A suspended search completes into the next level's set.
inline void Finish(State* st) {
  TContOp* pc = st->cont;
  for (const TDref& d : st->pendingHits) {
    if (pc->ThSrt < 0) {
      int th = ProjNewThHook(rfNO_NEED, 0, uint16_t(st->client));
      if (th < 0) break;
      pc->ThSrt = int16_t(th);
    }
    ProjThAddDelHook(pc->ThSrt, &d, nullptr, 1, nullptr);
  }
  st->pendingHits.clear();
  st->pending = false;
  pc->ActLev = 0;
}

inline bool Source(const std::string& s, TDref* d, std::string* key) {
  size_t c = s.find(':');
  if (!fieldargs::PlainRef(s.substr(0, c), d)) return false;
  key->clear();
  if (c == std::string::npos) return true;
  std::string h = s.substr(c + 1);
  if (h.empty() || h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = fieldargs::Hex(h[i]), b = fieldargs::Hex(h[i + 1]);
    if (a < 0 || b < 0) return false;
    key->push_back(char(a << 4 | b));
  }
  return true;
}

inline int Run(const std::vector<std::string>& a, std::string* out, std::string* err,
               std::string (*refText)(const TDref&)) {
  out->clear();
  auto usage = [&](const std::string& m) {
    *err = m;
    return 2;
  };
  State st;
  std::vector<std::string> sets, pos;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!pos.empty()) {
      pos.push_back(a[i]);
    } else if (a[i] == "--client") {
      if (i + 1 >= a.size() || !recfilt::Num(a[++i], 0, 0xFFFF, &st.client)) return usage("bad --client");
    } else if (a[i] == "--suspend") {
      if (i + 1 >= a.size() || !recfilt::Num(a[++i], 1, 1000000, &st.suspend)) return usage("bad --suspend");
    } else if (a[i] == "--cancel") {
      if (i + 1 >= a.size() || !recfilt::Num(a[++i], 1, 1000000, &st.cancel)) return usage("bad --cancel");
    } else if (a[i] == "--set") {
      if (i + 1 >= a.size()) return usage("bad --set");
      sets.push_back(a[++i]);
    } else if (a[i].size() > 1 && a[i][0] == '-' && a[i][1] == '-') {
      return usage("unknown option " + a[i]);
    } else {
      pos.push_back(a[i]);
    }
  }
  if (pos.size() < 2) return usage("project needs BODYFILE and SRC");
  std::vector<std::pair<TDref, std::string>> src(pos.size() - 1);
  for (size_t i = 1; i < pos.size(); ++i)
    if (!Source(pos[i], &src[i - 1].first, &src[i - 1].second)) return usage("bad SRC " + pos[i]);
  std::ifstream f(pos[0], std::ios::binary);
  if (!f) return usage("cannot read " + pos[0]);
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (body.size() > 65000) return usage(pos[0] + " is longer than a packet");
  ThStoreReset();
  ThStandInInstall();
  InitRegExp();
  for (const std::string& s : sets)
    if (!recfilt::MakeSet(s, err)) return 2;
  // The packet is large enough for the request's layout; the body is judged with its own length.
  PPacket p = _AllocPacket(body.size() < sizeof(rpThProj) + 1 ? sizeof(rpThProj) + 1 : body.size());
  if (!p) return usage("no memory for the packet");
  if (!body.empty()) memcpy(p, body.data(), body.size());
  GetPacketMem(p)->client = uint16_t(st.client);
  if (int v = ValidateThProj(p, body.size())) {
    *out = "error\t" + std::to_string(-v) + "\n";
    _FreePacket(p);
    return 0;
  }
  const rpThProj* rp = reinterpret_cast<const rpThProj*>(p);
  TContOp cont;
  cont.ContCode = xxThProj;
  ContOpBegin(&cont, rp, unsigned(st.client));
  st.cont = &cont;
  Cur() = &st;
  TProjServPackIdxHook savedHook = ProjServPackIdxHook;
  ProjServPackIdxHook = Search;
  cont.ThNum = int16_t(ProjNewThHook(rp->FormaList, 0, uint16_t(st.client)));
  unsigned max = rp->MaxStep == 0 || rp->MaxStep > PROJ_MAX_LEVELS ? unsigned(PROJ_MAX_LEVELS) : unsigned(rp->MaxStep);
  unsigned levels = 0;
  bool cancelled = false;
  while (!cancelled) {
    for (auto& s : src) {
      for (;;) {
        int r = _DrefProject(&cont, &s.first, s.second.empty() ? nullptr : &s.second);
        if (r == 2) cancelled = true;
        if (r != 0 || !st.pending) break;
        Finish(&st);  // the search completes and the record is dispatched again
      }
      if (cancelled) break;
    }
    if (cancelled) break;
    ++levels;
    if (unsigned(uint8_t(cont.Found)) >= max || cont.ThSrt == -1) break;
    unsigned owner;
    std::vector<TDref> next;
    ThStoreInfo(cont.ThSrt, &owner, &next);
    src.clear();
    for (const TDref& d : next) src.push_back({d, std::string()});
    cont.ThSrt = -1;
    cont.Found = int8_t(cont.Found + 1);
  }
  ProjServPackIdxHook = savedHook;
  Cur() = nullptr;
  ContOpEnd(&cont);
  unsigned owner;
  std::vector<TDref> res;
  if (cont.ThNum >= 0) ThStoreInfo(cont.ThNum, &owner, &res);
  for (const TDref& d : res) *out += refText(d) + "\n";
  *out += "# levels " + std::to_string(levels) + " searches " + std::to_string(st.searches) +
          " suspended " + std::to_string(st.suspended) + "\n";
  _FreePacket(p);
  return 0;
}

}  // namespace recproj
