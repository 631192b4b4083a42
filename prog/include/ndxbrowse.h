// Index key browsing: the keys of an index or of a hit set around a key or around a point given
// as a percentage of the index, each with its posting count, its first reference and its display
// text (requests 782, 783, 785, 786 and the internal 775; answer saExpKeys).
//
// Request and answer bodies are the packed layouts of srchpck.h (PGetExpKeys, PGetExpConnKeys,
// PGetExpPerc, PGetExpConnPerc, PExpKeys with its TKeyInPakli records).
//
// Errors (the answer's error code): errInvSerReq 133 a malformed request (checked before any field
// beyond the code is used: the fixed part inside the body, the key text zero-terminated inside the
// body, of which at most 127 characters are used); KEY_NOT_FOUND 83 an index number 512-1151 or an
// empty listing; errThCheck 152 a hit set of another owner; errNoMem 201 an index that does not
// open (numbers below 512 that are no index of the description take this path) or a search key
// that cannot be made; errTooManyRecs 112 an answer that would pass 60000 bytes; errBadDbase 110
// an index page (of the browsed index or of the restricting hit set) its check refused: never an
// empty, shorter or shifted listing over a damaged index.
//
// The place of the listed range (FromPerc, ToPerc, hundredths of a percent) is a display value:
// P - (keys listed before the position) x 100 / E and P + (keys listed after it) x 100 / E, E the
// estimated key count taken as at least 1, both kept within 0..10000.
//
// A browse that filters its keys (a pattern, a hit set restricting a connected index) runs in
// slices: it asks its time test after every key read and, when told to stop, keeps the keys
// listed so far and the last key read; a resumed browse places its cursor on that key again (or
// where it would stand, when it is gone) and reads on. Postings are listed one by one (Dupl)
// only when no filter applies. Other browses run to their end within one call. The hit-set owner
// check and the set membership test of a connected browse are hooks that the hit-set service
// replaces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dref.h"
#include "pckcodes.h"
#include "srchpck.h"  // IDX_TOP, IDX_BTM

enum : uint16_t { IDX_POS_NONE = 1000 };
enum : unsigned { EXP_MAX_OFFS = 60000, EXP_MAX_KEYTEXT = 127, EXP_MAX_BUDGET = 1024 };
enum : uint16_t { rfNO_NEED_FORM = 511 };

// 0, or errInvSerReq for a body that does not hold its request.
int ExpCheckRequest(const uint8_t* body, size_t len);

// The operand rule of the index service for an index or hit-set number used by `node`:
// 0 usable; errNoMem below 512 when it is no index of the description (or does not open);
// KEY_NOT_FOUND for 512-1151; errThCheck for a hit set the owner hook refuses (errBadDbase when
// it cannot read the set's header, -1); SECRET_ACCESS_ERR
// for an index that a secret field feeds (SecretFedIndex): no search, browse or information.
int IdxCheckOperand(int id, unsigned node);

// Owner test of a hit set (1 pass, 0 refused, -1 the set's header cannot be read for a page its
// check refused). The default is ThOwnerError (hitset.h) without bad_ok.
typedef int (*TIdxThOwnerHook)(int th, unsigned node);
extern TIdxThOwnerHook IdxThOwnerHook;
// Membership of a reference in a hit set (1 in it, 0 not, -1 the set's index is damaged). The
// default looks the reference up as a key of the set.
typedef int (*TIdxInSetHook)(int th, const TDref* dref);
extern TIdxInSetHook IdxInSetHook;
// Kills a hit set after its keys were listed (rfKILLTH_BIT). The default is KillTh.
typedef void (*TIdxKillThHook)(int th);
extern TIdxKillThHook IdxKillThHook;
// The hooks back to their defaults.
void IdxBrowseReset();

// A browse between its slices.
class TExpRun;
struct TExpRunDeleter {
  void operator()(TExpRun* r) const;
};
typedef std::unique_ptr<TExpRun, TExpRunDeleter> TExpRunPtr;
enum : int { EXP_DONE = 0, EXP_YIELD = 1 };
// The checks and the position of a browse of `node`: 0 with *run set, or an error code.
int ExpBrowseStart(const uint8_t* body, size_t len, unsigned node, TExpRunPtr* run);
// Reads until the browse is done (EXP_DONE: the saExpKeys body in *answer, or *err an error code)
// or over() answers non-zero after a key of a filtered browse (EXP_YIELD: call again later).
int ExpBrowseStep(TExpRun* run, const std::function<int()>& over, std::vector<uint8_t>* answer,
                  int* err);
// Serves a browse request of `node` in one call: 0 with the saExpKeys body in *answer, or an
// error code.
int ExpBrowse(const uint8_t* body, size_t len, unsigned node, std::vector<uint8_t>* answer);
