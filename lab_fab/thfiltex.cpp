// Filter expressions: the verdict of an rpThFilterEx program for one record (layout in
// filtpck.h, conventions in thfilter.h).
//
// A program is a tree of operations reached from Start: leaves are complete rpThFilter requests
// evaluated in collecting mode, nodes join the match sets of their operands with AND, OR or AND
// NOT. The validator walks the tree once before any record is read: offsets inside the body,
// operand indexes, cycles, depth, and the number of operations one evaluation runs (an operand
// shared by several nodes is counted each time it is evaluated).
//
// Matches: a match of a leaf is a path of (record type, field, occurrence) steps with the leaf's
// match depth m; two matches agree when their first m steps are equal and the steps below them
// (but the last common one) name the same record type and field.
//   AND      every agreeing pair contributes both matches;
//   AND NOT  every left match that agrees with no right match (all of them when the right side
//            has none);
//   OR       the union.
// A leaf whose request is reversed (a "not in" condition) contributes one match on the record
// itself (empty path, depth 0) when its reversed verdict holds, none otherwise.
#include <cstring>
#include <exception>
#include <vector>

#include "dbdesc.h"
#include "qvdefs.h"
#include "thfilt_int.h"
#include "thfilter.h"

namespace {

enum : uint32_t {
  FOP_NODE = 0x00010000,
  FOP_OPMASK = 0x0F000000,
  FOP_ANDNOT = FOP_AND | FOP_NOT,
};

struct Program {
  const uint8_t* body;
  size_t len;
  rpThFilterEx h;
  uint16_t Off(unsigned n) const {
    uint16_t o;
    memcpy(&o, body + sizeof(rpThFilterEx) + 2 * size_t(n), 2);
    return o;
  }
  uint32_t Word(unsigned n) const {
    uint32_t w;
    memcpy(&w, body + Off(n), 4);
    return w;
  }
  const uint8_t* Leaf(unsigned n) const { return body + Off(n) + 4; }
  size_t LeafLen(unsigned n) const { return len - Off(n) - 4; }
};

struct Walk {
  const Program& p;
  std::vector<uint8_t> colour;  // 0 new, 1 on the stack, 2 done
  std::vector<uint32_t> cost;
  int Visit(unsigned n, unsigned depth) {
    if (depth > FILTEREX_MAX_DEPTH) return -errInvSerReq;
    if (colour[n] == 1) return -errInternalMem;
    if (colour[n] == 2) return 0;
    colour[n] = 1;
    uint32_t w = p.Word(n);
    if (w & FOP_LEAF) {
      if (int e = thfilt::Validate(p.Leaf(n), p.LeafLen(n)))
        return e == -SECRET_FIELD_ERR ? e : -errInvSerReq;
      cost[n] = 1;
    } else if (w & FOP_NODE) {
      uint32_t op = w & FOP_OPMASK;
      if (op != FOP_AND && op != FOP_OR && op != FOP_ANDNOT) return -errInvSerReq;
      unsigned l = (w >> 8) & 0xFF, r = w & 0xFF;
      for (unsigned k : {l, r}) {
        if (k >= p.h.OpCount || k == n) return -errInternalMem;
        if (int e = Visit(k, depth + 1)) return e;
      }
      uint64_t c = 1 + uint64_t(cost[l]) + cost[r];
      if (c > FILTEREX_MAX_OPS) return -errInvSerReq;
      cost[n] = uint32_t(c);
    } else {
      return -errInvSerReq;
    }
    colour[n] = 2;
    return 0;
  }
};

int ValidateProgram(Program* p) {
  if (!p->body || p->len < sizeof(rpThFilterEx)) return -errInvSerReq;
  memcpy(&p->h, p->body, sizeof p->h);
  if (sizeof(rpThFilterEx) + 2 * size_t(p->h.OpCount) > p->len) return -errInvSerReq;
  for (unsigned n = 0; n < p->h.OpCount; ++n) {
    if (size_t(p->Off(n)) + 4 > p->len) return -errInvSerReq;
  }
  if (p->h.Start >= p->h.OpCount) return -errInvSerReq;
  Walk w{*p, std::vector<uint8_t>(p->h.OpCount, 0), std::vector<uint32_t>(p->h.OpCount, 0)};
  return w.Visit(p->h.Start, 1);
}

bool Agree(const ThFilterResult& a, const ThFilterResult& b) {
  size_t s = std::min(a.DecisionIndex, b.DecisionIndex);
  size_t T = std::min(a.Depth, b.Depth);
  if (s > T) return false;
  for (size_t k = 0; k < s; ++k) {
    if (!(a.Path[k] == b.Path[k])) return false;
  }
  for (size_t k = s; k + 1 < T; ++k) {
    if (a.Path[k].rt != b.Path[k].rt || a.Path[k].fld != b.Path[k].fld) return false;
  }
  return true;
}

struct Eval {
  const Program& p;
  const TDref* dref;
  unsigned client;

  int DoOp(ThFilterResultSet* results, unsigned n) {
    uint32_t w = p.Word(n);
    if (w & FOP_LEAF) {
      const uint8_t* leaf = p.Leaf(n);
      rpThFilter lh;
      memcpy(&lh, leaf, sizeof lh);
      if (lh.Reverse) {
        int v = thfilt::Evaluate(dref, leaf, p.LeafLen(n), client, nullptr);
        if (v < 0) return v;
        if (v == 0) return 0;
        results->insert(ThFilterResult());
        return 1;
      }
      ThFilterResultSet got;
      int v = thfilt::Evaluate(dref, leaf, p.LeafLen(n), client, &got);
      if (v < 0) return v;
      for (ThFilterResult r : got) {
        r.SetMatchDepth(w >> 28);
        results->insert(r);
      }
      return int(got.size());
    }
    ThFilterResultSet L, R;
    int v1 = DoOp(&L, (w >> 8) & 0xFF);
    if (v1 < 0) return v1;
    int v2 = DoOp(&R, w & 0xFF);
    if (v2 < 0) return v2;
    ThFilterResultSet M;
    switch (w & FOP_OPMASK) {
      case FOP_AND:
        if (!v1 || !v2) return 0;
        for (const ThFilterResult& a : L) {
          for (const ThFilterResult& b : R) {
            if (Agree(a, b)) {
              M.insert(a);
              M.insert(b);
            }
          }
        }
        break;
      case FOP_ANDNOT:
        if (!v1) return 0;
        for (const ThFilterResult& a : L) {
          bool any = false;
          for (const ThFilterResult& b : R) {
            if (Agree(a, b)) {
              any = true;
              break;
            }
          }
          if (!any) M.insert(a);
        }
        break;
      case FOP_OR:
        if (!v1 && !v2) return 0;
        M = L;
        M.insert(R.begin(), R.end());
        break;
      default: return -errInvSerReq;
    }
    results->insert(M.begin(), M.end());
    return int(M.size());
  }
};

}  // namespace

int ValidateThFilterEx(const void* rp, size_t len) {
  Program p{static_cast<const uint8_t*>(rp), len, {}};
  return ValidateProgram(&p);
}

int DrefFilterExBody(const TDref* Dref, const void* rp, size_t len, unsigned client) {
  if (!Dref || !rp) return -errOther;
  Program p{static_cast<const uint8_t*>(rp), len, {}};
  if (int e = ValidateProgram(&p)) return e;
  if (p.h.DfFilter != 0 && p.h.DfFilter != Dref->RecId.Dfile) return 0;
  try {
    ThFilterResultSet root;
    Eval e{p, Dref, client};
    return e.DoOp(&root, p.h.Start);
  } catch (const std::exception&) {
    return -errNoMem;
  }
}

extern "C" int DrefFilterEx(TDref* Dref, void* rp) {
  if (!Dref || !rp) return -errOther;
  PNHEADER h = GetPacketMem(static_cast<PPacket>(rp));
  return DrefFilterExBody(Dref, rp, h->length, h->client);
}
