// Hit sets: result lists of record references kept in the hit-set file (index ids 1152-32752 of
// the set TH_FILE_ID), each owned by the node that made it (header field `user`).
//
// Two kinds (both with data type DREF_FLD, the entry's reference):
//   reference set  key DREF_FLD (the 6-byte reference), status NDX_egyedi | NDX_life
//   sorted set     key CSTR_FLD (a collated text of at most 127 characters: the record's display
//                  string under the set's format word, or a sort string), status QTH_sorted |
//                  NDX_life; keys collate by RENDEZ_TBL
// Invariant: no entry's reference is a null reference (no record can have one): every add below
// takes a null reference as done and stores nothing, whatever set or key it names. Entries that an
// older server stored can still be walked and deleted.
//
// NDX_life: the set dies when its owner's session ends. `flista` keeps the format word the set was
// made with; `noofrefs` is its size.
//
// Format words (TRecFelold): low 9 bits a form number, 0x8000 a format list; special forms 511 (no
// record string), 510 (main field), 509, 508; flags below. The form part is word & 0x81FF.
//
// Results: 1/0 (done / failed) or a set number / -1, as each function says. Nothing here answers a
// client; kills go through the server's put-back queue (proghooks.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"
#include "ndx.h"
#include "pckcodes.h"
#include "thproj.h"  // rfNO_NEED and the projection codes

enum : uint16_t {
  rfMAIN_FIELD = 510,
  rfDEF_STR = 509,
  rfDREF_STR = 508,
  rfRECSTR_BIT = 0x800,
  rfTHONLY_BIT = 0x1000,
  rfKILLTH_BIT = 0x2000,
  rfFULLTH_BIT = 0x4000,
  rfLISTA_BIT = 0x8000,
  rfFLMASK = 0x81FF,
  rfDEFAULT = 0x8000,
};

enum : int { TH_KILL_ALL = 999, TH_NONE = 0x7FFF, TH_KEY_MAX = 127, TH_KEY_BUF = 128 };

// fl when it asks for record strings, else 0: 0 for the word 0 and when fl & 0x81FF is 0x1FF
// (form 511; a format list numbered 511, 0x81FF, does ask).
uint16_t NeedRecStr(uint16_t fl);
// A new empty hit set owned by node user: sorted when NeedRecStr(FormaLista) or Sort, else a
// reference set. The set number, or -1. The index engine's hook NewTh is set to it by
// HitSetInstall.
int NewThSet(uint16_t FormaLista, int Sort, uint16_t User);
// The same with the kind given (sorted true/false) whatever the format word says.
int NewThKind(uint16_t FormaLista, bool sorted, uint16_t User);
// The answer for a set that NewThSet or NewThKind has just failed to make: errBadDbase when a page
// of the hit-set file was refused (the index engine's MI_VAN), else OTHER_NDX_ERR.
int ThMakeError();
// it_deleteindex(ThNum, mode) (mode 0 removes the set, 1 empties it): its answer (0 done,
// NDX_SLICE_OVER the slice is over, else the index engine's error). A set that is there and is not
// done for damage (ThIndexDamaged), or whose header's page is refused, met damage:
// PrgDamageMetHook is called (the answer stays the engine's).
int ThDeleteIndex(int ThNum, int mode);
// Deletes the set at once through ThDeleteIndex; 0 done (or handed on), else the index engine's
// error. When the time
// slice ends the walk (it_deleteindex answers 2), the rest is queued as a kill request of the
// set's owner node (_SendNodeThKill), never retried in place; a set that no node owns is
// finished in place.
int KillTh(int ThNum);
// The key of dref in the open set ndx into out (TH_KEY_BUF bytes, zeroed first): the reference's 6
// bytes in a reference set (1); an empty text in a sorted set whose format word asks no record
// string (0); else the record's display string cut to at most 127 bytes on a whole character (a
// two-byte own code 0x03 and its byte is never split) (1; an unreadable record leaves it empty).
int ThKeyStr(INDEXFILE* ndx, const TDref* dref, char* out);
// Whether e, an index call's error on a hit set, is its index refusing a page (its layout check,
// a read, a chain cut short): the database is damaged. No such set (NDX_NUM_ERR), no such entry
// (KEY_NOTEX_ERR, DREF_NOTEX_ERR), a write that failed (DF_WR_ERR: a full disk) and no memory
// (NO_MEM_ERR) are not.
bool ThIndexDamaged(int e);
// The entry changes below answer 1 done, 0 failed; err, when given, receives errBadDbase when the
// failure was the set's index refusing a page (ThIndexDamaged), else 0.
//
// Adds or deletes one entry of the open set ndx. key null: made by ThKeyStr (a 0 from it fails);
// a key whose first six bytes are a null reference counts as done. In a reference set the key is
// always the reference itself. Adding an entry that is there and deleting one that is not succeed.
int ThAddDel2(INDEXFILE* ndx, const TDref* dref, const char* key, int add, int* err = nullptr);
// Adds n references to set ThNum as ThAddDel(ThNum, ref, nullptr, 1) would for each (null
// references count as done), the set opened once. A reference set takes them in its own key
// order, so that each insert lands after the one before; a sorted set in the order given. 1, or 0
// when the set cannot be opened or an insert fails (the inserts before it stay). size, when given
// and 1 is answered: the set's size after the adds (GetThSize's answer), without opening it again.
// err as for the entry changes (errBadDbase when a page of the set was refused).
int ThAddRefs(int ThNum, const TDref* refs, size_t n, int32_t* size = nullptr, int* err = nullptr);
// NewThSet, then ThAddRefs into the new set (opened by its making, not looked up again): the set
// number, or -1 when none could be made; *ok: every add succeeded (the set stays either way); err
// as ThAddRefs's, or ThMakeError() when no set was made.
int NewThFilled(uint16_t FormaLista, int Sort, uint16_t User, const TDref* refs, size_t n,
                int32_t* size, bool* ok, int* err = nullptr);
// Adds the entry key Dref, data Drefdref to set ThNum (a null Dref or Drefdref counts as done).
int AddDrefToTh2(int ThNum, const TDref* Dref, const TDref* Drefdref);
// ThAddDel2 on the set by number: 0 when it cannot be opened; a null dref counts as done. err as
// for the entry changes (also when the set's header page was refused).
int ThAddDel(int ThNum, const TDref* dref, const char* key, int add, int* err = nullptr);
// Adds or deletes the entry (key, dref) of the open set ndx as it is (a reference set keys by the
// reference). 1 done (an entry already there, or absent on a delete, counts as done), 0 failed.
int ThEntryChange(INDEXFILE* ndx, const TDref* dref, const char* key, int add, int* err = nullptr);
// 1 when the set holds the entry (key, dref) (a reference set: the reference), 0 when it does not,
// -1 when the set's index refused a page on the way (the database is damaged: not an answer).
int ThHasEntry(INDEXFILE* ndx, const TDref* dref, const char* key);
// Entry change with an explicit text key (reference sets: the reference). An empty key in a sorted
// set fails. Deleting with a null reference removes every entry of the key (1 also when none).
int ThAddDel3(INDEXFILE* ndx, const TDref* dref, const char* key, int add, int* err = nullptr);
// The first entry of the set: its reference into dref (6 bytes), its key (TH_KEY_BUF bytes) into
// key when given; the result points to a static buffer of TH_KEY_BUF bytes that the next call
// overwrites (the server is single-threaded). Null for an empty set or one that cannot be opened.
// err, when given, receives errBadDbase when null was answered because the set's index refused a
// page (the set's end is then unknown: never to be read as an empty set), else 0.
const char* GetThFirst(int ThNum, TDref* dref, char* key, int* err = nullptr);
// The entry after (CurrKey, CurrDref), positioned exactly; NextKey (TH_KEY_BUF bytes) only when
// given. Null when the current entry is gone or at the end. The same static buffer; err as for
// GetThFirst (a refused page is neither the end nor a current entry gone).
const char* GetThNext(int ThNum, const TDref* CurrDref, const char* CurrKey, TDref* NextDref,
                      char* NextKey, int* err = nullptr);
// The set's size; 0 when it cannot be opened. err, when given, receives errBadDbase when 0 was
// answered because the page that holds the set's header was refused (no size: never to be read as
// an empty set), else 0.
int32_t GetThSize(int ThNum, int* err = nullptr);
// Queues to the server itself a kill request {srThKill or srThKillItem when mod, 1, ThNum} from
// node + CLIENT_ON_BEHALF. Numbers below 1152 other than 999 and no packet memory: nothing (0).
int _SendNodeThKill(int ThNum, int mod, int node);
// The same for the node being served.
int _SendThKill(int ThNum, int mod);
// mod and a hit set: the set is emptied at once (a fresh empty set takes over its number; the
// number that now holds the old contents is killed through _SendThKill); -1 when the swap fails.
// Without mod: _SendThKill(Ndx, 0). -1 and numbers below 1152 without mod: nothing. 0 or -1.
int SendDeleteindex(int Ndx, int mod);

// The owner rule for a set number from a request: bit 15 and the thousands of user dropped;
// 0x7FFF and numbers below 512 pass; 512-1151 (postings, super indexes) never pass; a set that
// does not exist passes only with bad_ok; otherwise the set's owner node must be user, and never
// 0 (a parked set belongs to no node). hely numbers the calling place in the test-mode lines.
// 0 pass; errBadDbase when the set's header cannot be read for a page of the hit-set file its
// check refused (the set is then nobody else's: the database is damaged); else `refused`, the
// caller's answer for a set that is not the node's.
int ThOwnerError(unsigned ThNum, unsigned user, int bad_ok, unsigned hely, int refused);
// ThOwnerError as 1 pass, 0 refused, for callers with no answer to give (damage refuses too).
int CheckThOwner(unsigned ThNum, unsigned user, int bad_ok, unsigned hely);

// Points the index engine's NewTh, the projection's set hooks and the record filter's set
// membership (under CheckThOwner) at these functions.
void HitSetInstall();
