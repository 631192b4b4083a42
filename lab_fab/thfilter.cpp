// Record filter: the verdict of an rpThFilter request for one stored record (layout in
// filtpck.h, conventions in thfilter.h).
//
// The evaluation of one record keeps its state in an EvalCtx: the body and its length, the
// requesting client, the collecting result set, the conditions being evaluated (a reference
// followed into one of them is a cycle through the data), the count of linked records read and
// an error mark. Once the mark is set every step answers false and the caller returns
// -errInvSerReq.
#include <algorithm>
#include <cstring>
#include <string>

#include "dbdesc.h"
#include "fab_dbrec.h"
#include "labchk.h"
#include "ndx.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvuserstr.h"
#include "thfilt_int.h"
#include "thfilter.h"

// ---- Results ----------------------------------------------------------------------------------
int ThFilterOpPath::Compare(const ThFilterOpPath& o) const {
  // Bytes go in low byte first, so memcmp gives a stable total order but not a numeric one: record
  // type 256 (00 01) sorts before record type 1 (01 00).
  uint8_t a[6] = {uint8_t(rt),       uint8_t(rt >> 8), uint8_t(fld),
                  uint8_t(fld >> 8), uint8_t(ndx),     uint8_t(ndx >> 8)};
  uint8_t b[6] = {uint8_t(o.rt),       uint8_t(o.rt >> 8), uint8_t(o.fld),
                  uint8_t(o.fld >> 8), uint8_t(o.ndx),     uint8_t(o.ndx >> 8)};
  return memcmp(a, b, 6);
}

// Writing step Pos also cuts off everything deeper, so steps left by an earlier occurrence or
// branch never survive under a new parent. Depth stays equal to the length of Path.
void ThFilterResult::Add(size_t Pos, const ThFilterOpPath& step) {
  Path.resize(Pos + 1);
  Path[Pos] = step;
  Depth = Pos + 1;
}

// Shorter paths sort first, then step by step. DecisionIndex takes no part, so results with equal
// paths count as the same result whatever their match depth.
bool ThFilterResult::operator<(const ThFilterResult& o) const {
  if (Depth != o.Depth) return Depth < o.Depth;
  return std::lexicographical_compare(Path.begin(), Path.end(), o.Path.begin(), o.Path.end());
}

// ---- Hooks ------------------------------------------------------------------------------------
bool DefaultMatch(const char*, const char*) { return false; }
// With the default matcher, foReEq never holds, while foReNotEq holds for every present value that
// can be turned into text.
REGEXP_MATCH_USER FilterRegexpMatchFunction = DefaultMatch;
TFilterReadRecHook FilterReadRecHook = ReadDbRec;
TFilterInSetHook FilterInSetHook = FilterInSetIndex;
// Null means nothing is shared: FilterIndexAllowed then grants an index of the SPECNDX range to
// its owner only.
TThShareHook FilterThShareHook = nullptr;

void FilterResetForTests() {
  FilterRegexpMatchFunction = DefaultMatch;
  FilterReadRecHook = ReadDbRec;
  FilterInSetHook = FilterInSetIndex;
  FilterThShareHook = nullptr;
}

// Ordinary indexes, below POSTING_ID, are open to every client unless secret, and the owner is
// ignored there. Ownership and sharing matter only from SPECNDX_ID to SPECNDX_MAX.
bool FilterIndexAllowed(int id, unsigned owner, unsigned client) {
  if (id < 0) return false;
  if (id < POSTING_ID) return !SecretFedIndex(id);
  if (id < SPECNDX_ID || id > SPECNDX_MAX) return false;  // postings, super indexes
  if (owner == client) return true;
  return FilterThShareHook && FilterThShareHook(id, owner, client);
}

// Answers 1 for in the set, 0 for not in it and -1 for a damaged index. Ids outside the permitted
// ranges answer 0 before any index is opened.
int FilterInSetIndex(int id, const TDref* ref, unsigned client) {
  if (id < 0 || (id >= POSTING_ID && id < SPECNDX_ID) || id > SPECNDX_MAX) return 0;
  // An index error other than "not there" is a page its check refused: -1, never "not in it".
  auto damaged = [](int e) {
    return e && e != NDX_NUM_ERR && e != KEY_NOTEX_ERR && e != DREF_NOTEX_ERR;
  };
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(id, &idx)) return damaged(e) ? -1 : 0;
  // The owner is known only from the index header, so this test has to follow prepare_ndx_ptr. A
  // refused client gets the same 0 as for a record outside the set.
  if (!FilterIndexAllowed(id, idx.ch.user, client)) return 0;
  // The search key is the reference itself, zero-padded to the buffer size; the same bytes are
  // also passed as the data reference.
  char key[16] = {};
  memcpy(key, ref, sizeof(TDref));
  uint8_t d[16] = {};
  memcpy(d, ref, sizeof(TDref));
  int e = findkey(&idx, d, key, IGNORE_DR);
  return e == 0 ? 1 : damaged(e) ? -1 : 0;
}

// ---- Validation -------------------------------------------------------------------------------
namespace thfilt {

bool TextAt(const uint8_t* body, size_t len, size_t off, const char** out) {
  // Without this test len - off would wrap around for an offset past the end and memchr would run
  // outside the body. On failure *out is left untouched.
  if (off >= len) return false;
  const void* z = memchr(body + off, 0, len - off);
  if (!z) return false;
  *out = reinterpret_cast<const char*>(body + off);
  return true;
}

// Copies the condition out because the body carries no alignment guarantee. The caller must have
// checked that i is below Sum and that Sum conditions fit in the body.
TOneFilter Cond(const uint8_t* body, unsigned i) {
  TOneFilter f;
  memcpy(&f, body + sizeof(rpThFilter) + size_t(i) * sizeof(TOneFilter), sizeof f);
  return f;
}

// Whether a condition reads a secret field: its field in its record type, or, for a condition on
// any record type, in the record types of its data files (any record type when it names none).
// foTrue and foFalse never look at their field.
bool NamesSecret(const TOneFilter& f) {
  if (f.Op == foTrue || f.Op == foFalse) return false;
  // A positive record type decides alone, even when data files are listed too; the list is
  // consulted only for a condition on any record type.
  if (f.Rt > 0 || f._Dfs[0] == 0xFF) return SecretFieldNamed(f.Rt, f.Fld);
  for (unsigned k = 0; k < sizeof f._Dfs && f._Dfs[k] != 0xFF; ++k)
    if (SecretFieldNamed(_Dbase_DfRt(TDB_df(f._Dfs[k])), f.Fld)) return true;
  return false;
}

int Validate(const uint8_t* body, size_t len) {
  if (!body || len < sizeof(rpThFilter)) return -errInvSerReq;
  rpThFilter h;
  memcpy(&h, body, sizeof h);
  // The size is computed in size_t, so a large Sum cannot wrap. Every later Cond call for an index
  // below Sum relies on this test.
  if (sizeof(rpThFilter) + size_t(h.Sum) * sizeof(TOneFilter) > len) return -errInvSerReq;
  // The first Num conditions are the ones Evaluate starts from; the others are reached only
  // through ContRule or Link.
  if (h.Num > h.Sum) return -errInvSerReq;
  // Chains: each condition has at most one successor; walk each chain with colours.
  std::vector<uint8_t> colour(h.Sum, 0);  // 0 new, 1 on the current walk, 2 done
  for (unsigned i = 0; i < h.Sum; ++i) {
    TOneFilter f = Cond(body, i);
    if (NamesSecret(f)) return -SECRET_FIELD_ERR;
    // ContRule is meaningful only when FldRules is above 1; otherwise the condition ends its chain
    // and the value is not checked.
    if (f.FldRules > 1 && (f.ContRule < 0 || f.ContRule >= int(h.Sum))) return -errInvSerReq;
    if (f.Op == foLink && (f.Val.Link < 0 || f.Val.Link >= int(h.Sum))) return -errInvSerReq;
    // These operators use a text whatever the field type, so it can be checked here. For foEq and
    // its like the use of Val depends on the field's type in the actual record, so EvalCtx::Text
    // checks that offset during evaluation.
    if (f.Op == foDateEq || f.Op == foReEq || f.Op == foReNotEq) {
      const char* s;
      if (!TextAt(body, len, f.Val._StrOffs, &s)) return -errInvSerReq;
      if (f.Op != foDateEq && !FilterPatternValid(s)) return -errInvSerReq;
    }
  }
  for (unsigned i = 0; i < h.Sum; ++i) {
    if (colour[i]) continue;
    std::vector<unsigned> walk;
    unsigned c = i;
    for (;;) {
      // For 0 -> 1 -> 2 -> 1 the walk meets 1 while it still has colour 1, a cycle. For 0 -> 2 and
      // 1 -> 2 the second walk meets 2 with colour 2 and stops: a shared tail is allowed.
      if (colour[c] == 1) return -errInvSerReq;
      if (colour[c] == 2) break;
      colour[c] = 1;
      walk.push_back(c);
      TOneFilter f = Cond(body, c);
      if (f.FldRules <= 1) break;
      c = unsigned(f.ContRule);
    }
    for (unsigned w : walk) colour[w] = 2;
  }
  return 0;
}

// ---- Evaluation -------------------------------------------------------------------------------
struct EvalCtx {
  const uint8_t* body;
  size_t len;
  unsigned client;
  uint16_t sum;
  ThFilterResultSet* all;
  // The path being built for the current match; written only when results are collected.
  ThFilterResult work;
  // One flag per condition, set by HandleFilter while that condition's chain runs and tested by
  // Enter before following a link.
  std::vector<uint8_t> active;
  // Never reset during an evaluation, so the budget covers all conditions and all nesting
  // together, sub-records included.
  unsigned reads = 0;
  bool bad = false;
  bool damaged = false;  // with bad: a set's index refused a page (the database is damaged)

  TOneFilter F(unsigned i) const { return Cond(body, i); }
  const char* Text(uint16_t off) {
    const char* s = nullptr;
    // The null result must make the caller answer false at once; the mark keeps that false from
    // being taken for a real verdict.
    if (!TextAt(body, len, off, &s)) {
      bad = true;
      return nullptr;
    }
    return s;
  }
  // May the evaluation go one level deeper into condition `link`?
  bool Enter(int link, unsigned level) {
    // The range test must precede the active lookup. The counter moves only when the other tests
    // pass, and exactly FILTER_READ_BUDGET entries are granted.
    if (link < 0 || link >= int(sum) || active[unsigned(link)] || level > FILTER_MAX_NEST ||
        ++reads > FILTER_READ_BUDGET) {
      bad = true;
      return false;
    }
    return true;
  }
};

static bool HandleFilter(EvalCtx& cx, PMemRec mr, unsigned i, unsigned L);

static bool CmpNum(TFiltOp op, int32_t v, int32_t x) {
  switch (op) {
    case foEq: return v == x;
    case foNotEq: return v != x;
    case foLess: return v < x;
    case foLessEq: return v <= x;
    case foGt: return v > x;
    case foGtEq: return v >= x;
    default: return false;
  }
}

static bool CmpCnt(TFiltOp op, int32_t n, int32_t x) {
  switch (op) {
    case foCntEq: return n == x;
    case foCntNeq: return n != x;
    case foCntLess: return n < x;
    case foCntLessEq: return n <= x;
    case foCntGt: return n > x;
    case foCntGtEq: return n >= x;
    default: return false;
  }
}

static bool IsSemi2(const char* s) { return s[0] == OWN_SEMICOLON && s[1] == OWN_SEMICOLON; }

// Three forms besides a plain date: two separators then a date mean up to that day; an 8-character
// date then two separators means from that day on; 18 characters (8 + 2 + 8) give a range with
// both ends included.
static bool DateEq(int32_t v, const char* s) {
  size_t n = strlen(s);
  if (n >= 2 && IsSemi2(s)) return v <= StrToDate(s + 2);
  if (n >= 10 && IsSemi2(s + 8)) {
    if (n == 18) return StrToDate(s) <= v && v <= StrToDate(s + 10);
    return v >= StrToDate(s);
  }
  return v == StrToDate(s);
}

static bool SubType(TFieldType t) { return t != 0xFFFF && (t & 0x7F00) == 0x5000; }

// The bytes of occurrence a (null when absent).
static const uint8_t* Occ(PMemRec mr, unsigned fld, unsigned a, unsigned* size) {
  *size = 0;
  return static_cast<const uint8_t*>(GetAddrSizeR(mr, fld, a, size));
}

static bool ProcRepFld(EvalCtx& cx, PMemRec mr, const TOneFilter& f, unsigned a, unsigned cnt,
                       unsigned n) {
  TFieldType t0 = FLD_TYPE(mr, f.Fld);
  TFieldType t = t0;
  // Folds each of these families to one code by dropping the low byte, for example 0x2105 to
  // 0x2100. t0 keeps the full type for FieldToStr and SubType.
  if ((t & 0x7F00) == 0x2100) t = TFieldType((t & 0x8000) | 0x2100);
  if ((t & 0x7F00) == 0x2200) t = TFieldType((t & 0x8000) | 0x2200);
  TFieldType tt = TFieldType(t & 0x7FFF);
  bool present = a < cnt;
  TFiltOp op = f.Op;
  // Count tests look at the whole field, so they come before anything that needs an occurrence;
  // foCntEq with 0 holds for an absent field. The range test relies on the foCnt operators being
  // consecutive in the enum.
  if (op >= foCntEq && op <= foCntGtEq) return CmpCnt(op, int32_t(cnt), f.Val.IntFelt);
  unsigned sz = 0;
  const uint8_t* p = present ? Occ(mr, f.Fld, a, &sz) : nullptr;
  if (present && !p) present = false;
  if (op == foDateEq) {
    const char* s = cx.Text(f.Val._StrOffs);
    if (!s || !present || sz < 4) return false;
    int32_t v;
    memcpy(&v, p, 4);
    return DateEq(v, s);
  }
  if (op == foReEq || op == foReNotEq) {
    const char* s = cx.Text(f.Val._StrOffs);
    // An absent value fails both operators, so foReNotEq is not the plain negation of foReEq.
    if (!s || !present) return false;
    std::string text;
    if (tt == CSTR_FLD) {
      // Stored text may fill its bytes without a terminator, so the length is bounded by sz.
      text.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), sz));
    } else if (tt == BYTE_FLD || tt == INT_FLD || tt == LONG_FLD || tt == DWORD_FLD ||
               tt == DATE_FLD || tt == DREF_FLD || tt == 0x2100 || tt == 0x2200) {
      // For the fixed types the low byte of the type code serves as the least size, which keeps
      // FieldToStr from reading past a short value.
      unsigned need = tt == 0x2100 || tt == 0x2200 ? 1 : unsigned(tt & 0xFF);
      if (sz < need) return false;
      char buf[256] = {};
      FieldToStr(p, TFieldType(t0 & 0x7FFF), nullptr, buf, sizeof buf);
      text = buf;
    } else {
      return false;
    }
    bool m = FilterRegexpMatchFunction(text.c_str(), s);
    return op == foReEq ? m : !m;
  }
  switch (tt) {
    case BYTE_FLD:
    case INT_FLD:
    case WORD_FLD:
    case 0x2100:
    case 0x2200:
    case LONG_FLD:
    case DWORD_FLD:
    case DATE_FLD: {
      // Empty means that the occurrence is missing; a stored zero is not empty.
      if (op == foEmpty) return !present;
      if (op == foNotEmpty) return present;
      if (!present) return false;
      int32_t v = 0, x = f.Val.IntFelt;
      if (tt == BYTE_FLD && sz >= 1) {
        // Bytes compare as signed: 0xFF counts as -1.
        v = int8_t(p[0]);
      } else if ((tt == INT_FLD || tt == WORD_FLD) && sz >= 2) {
        int16_t w;
        memcpy(&w, p, 2);
        v = w;
      } else if (tt == 0x2100) {
        v = int8_t(GetByte(mr, f.Fld));
      } else if (tt == 0x2200) {
        v = int16_t(GetInt(mr, f.Fld));
      } else if (sz >= 4) {
        memcpy(&v, p, 4);
        // Four-byte values compare with the long operand, the shorter ones with IntFelt.
        x = f.Val.LongFelt;
      } else {
        return false;
      }
      return CmpNum(op, v, x);
    }
    case DREF_FLD: {
      TDref fr;
      bool has = present && sz >= sizeof(TDref);
      if (has) memcpy(&fr, p, sizeof fr);
      TDref opnd = f.Val.DrefFelt;
      switch (op) {
        // A missing reference is treated as a null one: it equals a null operand and differs from
        // any other.
        case foEq: return has ? DREFEQ(&fr, &opnd) != 0 : IsNullDref(&opnd) != 0;
        case foNotEq: return has ? DREFEQ(&fr, &opnd) == 0 : IsNullDref(&opnd) == 0;
        case foEmpty: return !present;
        case foNotEmpty: return present;
        case foInSet:
          if (f.Val.IntFelt == -1 || !has) return false;
          if (int in = FilterInSetHook(f.Val.IntFelt, &fr, cx.client); in >= 0) return in != 0;
          // Marks the evaluation as failed through database damage, so that Evaluate returns
          // -errBadDbase and not -errInvSerReq.
          cx.bad = cx.damaged = true;
          return false;
        case foLink: {
          if (!has) return false;
          // Entered before the read, so the budget bounds the reads themselves. A linked record
          // that cannot be read then makes the condition false, not an error.
          if (!cx.Enter(f.Val.Link, n)) return false;
          CAutoMr linked;
          if (FilterReadRecHook(&linked.Mr, &fr) != 0 || !linked.Mr.DbRec) return false;
          return HandleFilter(cx, &linked.Mr, unsigned(f.Val.Link), n);
        }
        default: return false;
      }
    }
    case CSTR_FLD: {
      if (op == foEmpty) return !present || sz == 0 || p[0] == 0;
      if (op == foNotEmpty) return present;
      if (op < foEq || op > foGtEq) return false;
      const char* s = cx.Text(f.Val._StrOffs);
      if (!s) return false;
      std::string txt;
      if (present)
        txt.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), sz));
      size_t sl = strlen(s);
      int c;
      // A final truncation mark asks for a prefix comparison: an operand of two letters and the
      // mark has sl 3 and compares 2 characters. After USER2_XCH the last byte belongs to a
      // two-byte character and is no mark.
      bool trunc = sl > 0 && (uint8_t(s[sl - 1]) == CSONK_CH || uint8_t(s[sl - 1]) == OWN_CSONK2) &&
                   !(sl >= 2 && uint8_t(s[sl - 2]) == USER2_XCH);
      // A missing text ranks lowest: equal to an empty operand, below any other.
      if (sl == 0 && !present)
        c = 0;
      else if (sl == 0)
        c = 1;
      else if (!present)
        c = -1;
      else if (trunc)
        c = xStrNICmp(txt.c_str(), s, unsigned(sl - 1));
      else
        c = xStrICmp(txt.c_str(), s);
      // The three-way result is compared with 0, so foLess becomes c < 0 and foGtEq becomes c >=
      // 0.
      return CmpNum(op, c, 0);
    }
    default: break;
  }
  if (SubType(t0)) {
    if (op == foEmpty) return cnt == 0;
    if (op == foNotEmpty) return cnt != 0;
    // With no sub-record, Val is read as a text offset and only an empty text equals the field.
    // With sub-records present, the same Val is read below as the index of the condition to run on
    // each.
    if ((op == foEq || op == foNotEq) && cnt == 0) {
      const char* s = cx.Text(f.Val._StrOffs);
      if (!s) return false;
      return op == foEq ? s[0] == 0 : s[0] != 0;
    }
    if (!present) return false;
    if (!cx.Enter(f.Val.Link, n)) return false;
    CAutoMr sub;
    if (!GetSubR(mr, f.Fld, a, &sub.Mr)) return false;
    return HandleFilter(cx, &sub.Mr, unsigned(f.Val.Link), n);
  }
  return false;
}

static bool RepFldFilter(EvalCtx& cx, PMemRec mr, const TOneFilter& f, unsigned n) {
  unsigned cnt = GetRepNum(mr, f.Fld);
  // An absent field still gets one pass, with a == cnt, so that foEmpty and the count operators
  // can hold on it.
  unsigned iters = std::max(cnt, 1u);
  bool collected = false;
  for (unsigned a = 0; a < iters; ++a) {
    // The step is placed before the test, because conditions nested in a linked record or
    // sub-record add theirs behind it, at positions n and up.
    if (cx.all) cx.work.Add(n - 1, ThFilterOpPath(_memrec_rt(mr), f.Fld, uint16_t(a)));
    bool ok = ProcRepFld(cx, mr, f, a, cnt, n);
    if (cx.bad) return false;
    if (ok) {
      // When collecting, the outermost level goes on after a hit so that each matching occurrence
      // yields its own path: three matching sub-records give three results. Deeper levels stop at
      // their first hit unless AndRep is set.
      if (cx.all && n == 1) {
        cx.all->insert(cx.work);
        cx.work.Clear();
        collected = true;
        continue;
      }
      if (!f.AndRep) return true;
    } else if (f.AndRep) {
      return false;
    }
  }
  // Reaching the end with AndRep means no occurrence failed; without it, only hits collected at
  // the outermost level can make the answer true.
  return f.AndRep || collected;
}

static bool OneFilter(EvalCtx& cx, PMemRec mr, const TOneFilter& f, unsigned n) {
  if (f.Rt > 0 && f.Rt != _memrec_rt(mr)) return false;
  if (f._Dfs[0] != 0xFF) {
    uint8_t df = _memrec_file(mr);
    bool in = false;
    for (unsigned k = 0; k < sizeof f._Dfs && f._Dfs[k] != 0xFF; ++k) {
      if (f._Dfs[k] == df) {
        in = true;
        break;
      }
    }
    if (!in) return false;
  }
  // Tested after record type and data file, so foTrue works as a pure test of those two.
  if (f.Op == foFalse) return false;
  if (f.Op == foTrue) return true;
  if (f.FldRules) return RepFldFilter(cx, mr, f, n);
  // With FldRules 0 the ordinary operators compare the number of occurrences, so foEq with 2 holds
  // for exactly two.
  return CmpNum(f.Op, int32_t(GetRepNum(mr, f.Fld)), f.Val.IntFelt);
}

// Condition i with its chain, on one record at level L. The chain is acyclic (validated), and
// every condition of it is marked active while it runs.
static bool HandleFilter(EvalCtx& cx, PMemRec mr, unsigned i, unsigned L) {
  std::vector<unsigned> marked;
  bool result = false;
  unsigned c = i;
  for (;;) {
    // The chain itself has no cycle, so an active condition here was reached again through a link.
    if (cx.active[c]) {
      cx.bad = true;
      break;
    }
    cx.active[c] = 1;
    marked.push_back(c);
    TOneFilter f = cx.F(c);
    bool r = OneFilter(cx, mr, f, L + 1);
    if (cx.bad) break;
    if (f.FldRules <= 1) {
      result = r;
      break;
    }
    // Stops as soon as the result is decided, which groups the chain to the right: A with or, B
    // with and, then C reads as A or (B and C).
    if (f.AndRule ? !r : r) {
      result = r;
      break;
    }
    c = unsigned(f.ContRule);
  }
  // Cleared on every way out, so the same conditions can run again for the next occurrence or from
  // another starting condition.
  for (unsigned m : marked) cx.active[m] = 0;
  return cx.bad ? false : result;
}

int Evaluate(const TDref* Dref, const uint8_t* body, size_t len, unsigned client,
             ThFilterResultSet* all) {
  rpThFilter h;
  memcpy(&h, body, sizeof h);
  CAutoMr rec;
  TDref ref = *Dref;
  // Returns before Reverse is applied: a record that cannot be read satisfies neither a request
  // nor its reversed form.
  if (FilterReadRecHook(&rec.Mr, &ref) != 0 || !rec.Mr.DbRec) return 0;
  EvalCtx cx{body, len, client, h.Sum, all, ThFilterResult(), std::vector<uint8_t>(h.Sum, 0)};
  // A negative And would read as an error code: the verdict of a full loop is 1 or 0.
  int verdict = h.And ? 1 : 0;
  for (unsigned c = 0; c < h.Num; ++c) {
    cx.work.Clear();
    bool ok = HandleFilter(cx, &rec.Mr, c, 0);
    // Errors leave before Reverse, which would otherwise turn a failed evaluation into a verdict.
    if (cx.bad) return cx.damaged ? -errBadDbase : -errInvSerReq;
    if (h.And && !ok) {
      verdict = 0;
      break;
    }
    // An or request stops at the first condition that holds, so paths of later conditions are not
    // collected. With Num 0 an and request yields 1 and an or request 0, before Reverse.
    if (!h.And && ok) {
      verdict = 1;
      break;
    }
  }
  if (h.Reverse) verdict = verdict == 0 ? 1 : 0;
  return verdict;
}

}  // namespace thfilt

int ValidateThFilter(const void* rp, size_t len) {
  return thfilt::Validate(static_cast<const uint8_t*>(rp), len);
}

int DrefFilterBody(const TDref* Dref, const void* rp, size_t len, unsigned client,
                   ThFilterResultSet* AllResults) {
  if (!Dref || !rp) return -errOther;
  const uint8_t* body = static_cast<const uint8_t*>(rp);
  // Evaluate indexes conditions without repeating these checks, so no body may reach it
  // unvalidated.
  if (int e = thfilt::Validate(body, len)) return e;
  return thfilt::Evaluate(Dref, body, len, client, AllResults);
}

int _DrefFilter(TDref* Dref, void* rp, ThFilterResultSet* AllResults) {
  if (!Dref || !rp) return -errOther;
  // Length and client are taken from the packet's own header, so rp must point to a packet and not
  // to a bare body.
  PNHEADER h = GetPacketMem(static_cast<PPacket>(rp));
  return DrefFilterBody(Dref, rp, h->length, h->client, AllResults);
}

// Without a result set no paths are built, and an occurrence loop without AndRep ends at its first
// hit.
extern "C" int DrefFilter(TDref* Dref, void* rp) { return _DrefFilter(Dref, rp, nullptr); }
