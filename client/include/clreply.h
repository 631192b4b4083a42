// Waiting for answers and the request functions of a client object (a manager: its own queue
// and network address).
//
// A client object has one request outstanding at a time, and an answer is taken only for the
// packet id awaited: an answer, refusal or time-out for another id (a request that timed out or
// was killed before) is freed with a level-5 line and the wait goes on. An answer is returned only
// when its body holds the fixed part of its code (shorter ones are unexpected answers, 216).
//
// Errors: with the thread's throw flag the functions throw (network_exception 130 for refusals
// and time-outs; varkona_exception from an error answer, 216 for an unexpected answer, 217 for
// an event that is not an answer, 203 for the request's time limit); without it they log under
// "LINERR" at level 1 and return 0 / null. cmAbort ends a wait with null on any thread.
#pragma once
#include <cstdint>

#include "clmanager.h"
#include "clrequest.h"
#include "thproj.h"  // rfNO_NEED

// The awaited event (its packet in Param4 now belongs to the caller), or null. intermediate
// (when not 0) and saWorkSt answers are skipped; an saError whose ErrCode is ignorable (when not 0)
// gives null silently.
_tevent_* WaitReply(TManager* obj, uint16_t id, uint16_t expected, uint16_t intermediate,
                    int16_t ignorable);
// The next event of the awaited id (any command), or an event that is no packet event; events of
// packet ids other than id are freed on the way. Null when the wait failed.
_tevent_* WaitEventForId(TManager* obj, uint16_t id);
// As WaitReply (no intermediate code), telling an ignored error answer (*ignored true) from a
// failure.
_tevent_* WaitReplyEx(TManager* obj, uint16_t id, uint16_t expected, int16_t ignorable,
                      bool* ignored);
// saThNew with error 83 ignored: the hit-set number and its size in *count (0 and 0 when none).
uint16_t WaitHitSetAnswer(TManager* obj, int32_t* count, uint16_t id);
// The handling of an unexpected event (frees its packet); 0.
int DefaultEventError(_tevent_* ev);

// Request functions: 0 / null when the send or the wait failed.
int Man_ChangeRec(TManager* obj, TDbRec* rec, uint16_t lock);
int Man_WriteRec(TManager* obj, TDbRec* rec, uint16_t lock);
int Man_DelRec(TManager* obj, const TDref* dref, int16_t check);
int Man_ChgLock(TManager* obj, const TDref* dref, uint16_t lock);
// The record answer (a TDbRec packet), the caller's.
TDbRec* Man_ReadRec(TManager* obj, const TDref* dref, uint16_t lock);
// As Man_ReadRec, bound to the handle (SetMemRec): 0, or 1 on failure.
int Man_ReadRecInto(TManager* obj, const TDref* dref, PMemRec mr, uint16_t lock);
// The page request of the key lists (filled by the index and hit-set iterators).
struct TExpKeysPage {
  uint16_t Index = 0;  // index or hit-set number
  uint16_t Before = 0, After = 0;
  TDref Dref{};  // last reference; null when none
  bool HasDref = false;
  TDref Drefk{};  // reference key; zero when none
  bool HasDrefk = false;
  const char* Key = nullptr;
  uint16_t Forma = rfNO_NEED;  // display form of the entries' texts (rfNO_NEED: references only)
  bool Dupl = false;
};
// The saExpKeys event (its packet the caller's), or null. Before and after both 0 ask for 0 and 32.
_tevent_* Man_GetExpKeys(TManager* obj, const TExpKeysPage& page);
_tevent_* Man_GetExpKeysAt(TManager* obj, uint16_t index, const TDref* dref, const TDref* drefk,
                           const char* key);
// A heap copy of the record string (delete[]), or null.
char* Man_ReadRecStr(TManager* obj, const TDref* dref, uint16_t forma);
// The answer packets, the caller's.
Packet* Man_KeyListEx(TManager* obj, const TDbRec* rec);
Packet* Man_IdxInfo(TManager* obj, uint16_t index);
bool Man_ThKill(TManager* obj, uint16_t th);
// A new hit set of the references: its number, 0 on failure.
uint16_t Man_ThNew(TManager* obj, int count, const TDref* drefs, uint16_t forma);
// Hit set of a key search with key texts (Send_FindKeyRecText, NeedTh 1); *found its size.
uint16_t Man_FindKeyRec(TManager* obj, int count, const int* indexes, const char* const* keys,
                        uint16_t max_num, uint16_t key_num, uint16_t forma, int and_mode,
                        int df_count, const uint8_t* dfiles, int32_t* found);
// The record found first under one key text (cut to 128 bytes), or null (also silently when not
// found).
TDbRec* Man_FindRecByKey(TManager* obj, uint16_t index, const char* key, uint8_t dfile,
                         uint16_t lock);
// The record found first under one reference key, or null (also silently when not found).
TDbRec* Man_FindRecByDref(TManager* obj, uint16_t index, const TDref* key, uint8_t dfile,
                          uint16_t lock);
// Hit set of a key search over reference keys; *count its size.
uint16_t Man_FindKeyRecDref(TManager* obj, unsigned n, const uint16_t* indexes, const TDref* keys,
                            int32_t max_num, uint16_t key_num, uint16_t forma, unsigned mode,
                            uint8_t dfile, int32_t* count);
