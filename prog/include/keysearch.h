// Key search: the find request (srchpck.h TFindKeyRec: up to 255 keys, each searched in its own
// index, joined by AND or OR, optionally limited to data files) evaluated over the index engine.
//
// Keys in the request, after the index list, each as long as its kind says:
//   - a key of a reference-typed index (key type 0x0Axx) or any key of a connected-index command
//     (778, 779): 6 bytes, a TDref;
//   - any other: a zero-terminated text; 0x07 splits an interval "lower", "upper" (an empty upper
//     bound leaves it open); 0x1A before the end (or before the interval mark) makes a pattern;
//     bit 15 of the key's index number, or a final 0x1A, makes a prefix search. A connected
//     index's key "0x0F reference-text" names the linked record.
//
// Kinds of requests: AND 769 and 778 (connected, by reference), OR 773 and 779, counts 787 (AND)
// and 788 (OR). The server-internal codes are not served here.
//
// Order of work (FindKeySearch):
//   1. the request is checked against its length (errInvSerReq 133 before any field beyond the
//      code is used): 62 + 2 x Num <= length, Num >= 1, every key inside the body;
//   2. operands: 512-1151 answer KEY_NOT_FOUND, a hit set of another owner errThCheck (152),
//      a number below 512 that is no index of the description cannot be opened (an AND is then
//      empty, an OR key contributes nothing);
//   3. estimates per key (the B-tree walk of the index; summed in 64 bits), where they matter: an
//      AND of several keys orders its keys by ascending estimate and lifts MaxNum; a search below
//      MaxNum 0xFFFF whose estimate (AND: the smallest, OR: the largest) reaches MaxNum answers
//      "many" with the estimate (at most 65000) unless it counts;
//   4. the walk: each key's matching postings, kept when their data file passes the filter; AND
//      keeps the references every key found, OR those any key found. A count answers, for AND,
//      the smallest per-key count (an upper bound of the intersection, not its size) at most
//      MaxNum, for OR the largest per-key count, or 0xFFFFFFFF above MaxNum. Without a data-file
//      filter a count in an index with postings (not connected) reads each matching key's list
//      count instead of its postings.
// A search runs in slices (FindKeyStart, then FindKeyStep until it is done): the walk asks its
// time test after every index entry and, when told to stop, keeps its position (the key part of
// the last entry and how many entries of that key part it passed) and the references found so
// far. A resumed walk places its cursor on that key part again and passes over the entries the
// earlier slices took; entries added or removed in between under that key part may shift it by
// as many entries (a reference list never holds one twice).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dref.h"
#include "pckcodes.h"

enum : unsigned { FIND_MANY_MAX = 65000, FIND_HEAD = 62, FIND_DFILES = 38 };

bool SzamolosMuvelet(uint16_t code);  // counting: 787, 788
bool EseltMuvelet(uint16_t code);     // AND kinds: 769, 776, 778, 787
bool VagyoltMuvelet(uint16_t code);   // OR kinds: 773, 779, 780, 781, 788

// One key of a find request.
struct TFindReqKey {
  uint16_t index = 0;   // the index number; bit 15 asks a prefix search
  bool is_ref = false;  // a 6-byte reference key (which keys are is fixed by the index and code)
  TDref ref{};          // is_ref: the reference
  std::string text;     // otherwise: the key text, without the zero that ends it on the wire
};

// A find request as the key search reads it (the fields of TFindKeyRec it uses, and its keys).
struct TFindRequest {
  uint16_t code = 0;              // a client code: 769, 773, 778, 779, 787, 788
  uint16_t maxnum = 0xFFFF;       // the limit ("many" at or above it)
  uint8_t dfile[FIND_DFILES];     // the data-file filter: the bytes before the first 0xFF
  std::vector<TFindReqKey> keys;  // 1-255
  TFindRequest() {
    for (uint8_t& b : dfile) b = 0xFF;
  }
};

// The request in body (a find request of a client code): 0, or errInvSerReq when the body does not
// hold one. The ...As form reads a body whose code slot holds another code as a request of `code`.
int FindParseRequest(const uint8_t* body, size_t len, TFindRequest* out);
int FindParseRequestAs(const uint8_t* body, size_t len, uint16_t code, TFindRequest* out);

// Whether key `index` (bit 15 allowed) of a request of client code `code` is a reference key.
bool FindKeyIsRef(uint16_t code, uint16_t index);

// One key of a request, prepared.
struct TFindKey {
  int index = 0;           // without bit 15
  bool trunc = false;      // prefix search
  int mode = 0;            // 0 exact, 1 interval, 2 pattern
  bool refkey = false;     // 6-byte reference key
  bool connected = false;  // a connected index's key (text, 0, reference)
  std::string lo, hi;      // texts (or the 6 bytes of a reference key; connected: text 0 dref)
  bool has_hi = false;
};

// The outcome of a search.
struct TFindResult {
  enum Kind { Many, Count, Hits } kind = Hits;
  uint32_t estimate = 0;    // Many: the estimate, at most 65000
  uint32_t count = 0;       // Count
  std::vector<TDref> hits;  // Hits: the references found, in a reference set's key order
};

// Serves a find request of `node`: 0 with *out filled, or an error code (errInvSerReq,
// KEY_NOT_FOUND, errThCheck, errNoMem). An AND without hits is KEY_NOT_FOUND; a count never
// fails for want of hits.
// A typed request is checked as the wire form is read: errInvSerReq for another code, no keys or
// more than 255, a key whose kind (reference or text) is not the one its index and code take, or a
// text holding a zero; the answers are those of its wire form.
int FindKeySearch(const TFindRequest& q, unsigned node, TFindResult* out);
int FindKeySearch(const uint8_t* body, size_t len, unsigned node, TFindResult* out);

// FindKeySearch for a caller that has itself found the request's index numbers (below
// POSTING_ID) passing IdxCheckOperand against the description in use (checked), which is then not
// asked again (the importer's lookups).
int FindKeyHits(const TFindRequest& q, unsigned node, bool checked, TFindResult* out);
int FindKeyHits(const uint8_t* body, size_t len, unsigned node, bool checked, TFindResult* out);

// A running search (its state between slices).
struct TFindRun;
struct TFindRunDeleter {
  void operator()(TFindRun* r) const;
};
typedef std::unique_ptr<TFindRun, TFindRunDeleter> TFindRunPtr;
enum : int { FIND_DONE = 0, FIND_YIELD = 1 };

// Starts a search of `node`: the checks, the operands and the estimates. An error code, or 0 with
// either *run set (the walk is still to run) or *out final ("many").
int FindKeyStart(const TFindRequest& q, unsigned node, TFindRunPtr* run, TFindResult* out);
int FindKeyStart(const uint8_t* body, size_t len, unsigned node, TFindRunPtr* run,
                 TFindResult* out);
// Runs the walk until it ends (FIND_DONE: *out filled, or *err an error code as FindKeySearch
// answers) or over() answers non-zero after an entry (FIND_YIELD: call again later). A null
// over never stops.
int FindKeyStep(TFindRun* run, const std::function<int()>& over, TFindResult* out, int* err);
// Progress: index entries matched so far, references (or the count) found so far.
uint32_t FindKeyPassed(const TFindRun* run);
uint32_t FindKeyFound(const TFindRun* run);
// The estimates of a started search's keys in the order it walks them (0 where none was walked).
std::vector<uint64_t> FindKeyEstimates(const TFindRun* run);

// The estimate of a prepared key's postings (0 when its index does not open).
uint64_t SimilarTo(const TFindKey& k);
