// Record filter and filter expressions: the verdict of a hit-set filter request (rpThFilter,
// filtpck.h) or of a filter program (rpThFilterEx) for one stored record.
//
// Requests arrive from clients, so every body is validated before any record is read
// (ValidateThFilter, ValidateThFilterEx): counts, offsets and texts inside the body, condition
// chains and operand trees free of cycles, patterns that compile, and no condition on a secret
// field (SecretFieldNamed, dbdesc.h: for every operator, every user, whatever the record holds;
// -SECRET_FIELD_ERR, also from a leaf of a filter program). Operands whose meaning depends
// on the field's type are checked where they are read. While a record is evaluated, following a
// reference into a condition already being evaluated, nesting deeper than FILTER_MAX_NEST and
// reading more than FILTER_READ_BUDGET linked records or sub-records make the request invalid.
//
// Error convention: negated TErrorCode. DrefFilter: non-zero passes, 0 fails (also when the
// record cannot be read), -errOther for a null argument, -errInvSerReq for a malformed body,
// -SECRET_FIELD_ERR for a condition on a secret field, -errBadDbase when a set a condition asks
// about refused a page of its index. DrefFilterEx: the number of matches of
// the root (> 0 passes), -errInvSerReq, -errInternalMem (operand index missing, the node itself,
// or a cycle of operands), -errNoMem, -SECRET_FIELD_ERR, -errBadDbase.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "dref.h"
#include "filtpck.h"
#include "labrec.h"

enum : unsigned {
  FILTER_MAX_NEST = 16,          // levels of linked records and sub-records below the record
  FILTER_READ_BUDGET = 10000,    // linked records and sub-records read for one record
  FILTER_MAX_PATTERN = 255,      // bytes of a pattern
  FILTEREX_MAX_DEPTH = 64,       // levels of a filter program's tree
  FILTEREX_MAX_OPS = 4096,       // operations evaluated for one record (shared operands counted)
  FILTER_QUERY_TEXT_OFFS = 302,  // where the query compiler puts the text of a leaf
};

// One step of the route along which a condition held.
struct ThFilterOpPath {
  uint16_t rt = 0, fld = 0, ndx = 0;
  ThFilterOpPath() = default;
  ThFilterOpPath(uint16_t r, uint16_t f, uint16_t n) : rt(r), fld(f), ndx(n) {}
  // Byte-by-byte comparison of the little-endian image rt, fld, ndx.
  int Compare(const ThFilterOpPath& o) const;
  bool operator<(const ThFilterOpPath& o) const { return Compare(o) < 0; }
  bool operator==(const ThFilterOpPath& o) const { return Compare(o) == 0; }
};

// One place where a top-level condition held; DecisionIndex is the match depth.
class ThFilterResult {
 public:
  size_t Depth = 0;
  size_t DecisionIndex = 0;
  std::vector<ThFilterOpPath> Path;
  void Clear() {
    Depth = 0;
    DecisionIndex = 0;
    Path.clear();
  }
  void Add(size_t Pos, const ThFilterOpPath& step);
  size_t GetMatchDepth() const { return DecisionIndex; }
  void SetMatchDepth(size_t d) { DecisionIndex = d; }
  bool operator<(const ThFilterResult& o) const;
};
typedef std::set<ThFilterResult> ThFilterResultSet;

// ---- Hooks ------------------------------------------------------------------------------------
typedef bool (*REGEXP_MATCH_USER)(const char* Str, const char* Pattern);
extern REGEXP_MATCH_USER FilterRegexpMatchFunction;       // initially DefaultMatch
bool DefaultMatch(const char* Str, const char* Pattern);  // never matches
// The pattern matcher of the server and the tools (filtregexp.cpp): extended expressions,
// case-insensitive, on the texts converted from the own set to UTF-8, in time linear in the text
// and bounded memory; false for a pattern that does not compile.
bool regexp_match(const char* Str, const char* Pattern);
void InitRegExp();  // FilterRegexpMatchFunction = regexp_match
// True when the pattern (own set) is one the matcher accepts: at most FILTER_MAX_PATTERN bytes,
// no back reference, compiles within the matcher's memory and repetition bounds.
bool FilterPatternValid(const char* Pattern);

// Record reader of the evaluator (ReadDbRec by default); 0 = read.
typedef int (*TFilterReadRecHook)(PMemRec mr, PDref ref);
extern TFilterReadRecHook FilterReadRecHook;
// Membership of a reference in the index or hit set `id`, after the owner rule: 1 in, 0 not in
// or the set cannot be opened, -1 the index refused a page (the evaluation then answers
// -errBadDbase). The default opens the index and searches the reference.
typedef int (*TFilterInSetHook)(int id, const TDref* ref, unsigned client);
extern TFilterInSetHook FilterInSetHook;
int FilterInSetIndex(int id, const TDref* ref, unsigned client);
// The sharing rule of the hit-set service: may `client` read the hit set `id` owned by `owner`?
// Null (the default): only the owner.
typedef bool (*TThShareHook)(int id, unsigned owner, unsigned client);
extern TThShareHook FilterThShareHook;
// The owner rule: ordinary indexes are open to all (but an index a secret field feeds,
// SecretFedIndex), postings and super indexes to none, a hit set to its owner (or by the sharing
// rule).
bool FilterIndexAllowed(int id, unsigned owner, unsigned client);

void FilterResetForTests();  // hooks back to their defaults

// ---- Validation -------------------------------------------------------------------------------
// 0, -errInvSerReq or -SECRET_FIELD_ERR.
int ValidateThFilter(const void* rp, size_t len);
// 0, -errInvSerReq, -errInternalMem or -SECRET_FIELD_ERR.
int ValidateThFilterEx(const void* rp, size_t len);

// ---- Evaluation -------------------------------------------------------------------------------
// rp is a packet body: its length and client come from the packet header in front of it.
extern "C" int DrefFilter(TDref* Dref, void* rp);
int _DrefFilter(TDref* Dref, void* rp, ThFilterResultSet* AllResults);
extern "C" int DrefFilterEx(TDref* Dref, void* rp);
// The same with the body's length and the requesting client given.
int DrefFilterBody(const TDref* Dref, const void* rp, size_t len, unsigned client,
                   ThFilterResultSet* AllResults);
int DrefFilterExBody(const TDref* Dref, const void* rp, size_t len, unsigned client);
