// Hit-set projection: for one record of a source set, which references are followed, which
// index searches run and which records enter the result set; a search that must be continued
// later suspends the record and resumes it at the step after the search.
//
// The request rpThProj is a packet body (byte-packed, little-endian, offsets from the body's
// start). Its continuation TContOp lives in memory only; find requests refer to the request and
// the continuation through registry handles (pktreg.h), which are released when the
// continuation ends.
//
// The search engine's operations are reached through hooks (ProjNewThHook, ProjThAddDelHook,
// ProjServPackIdxHook); their defaults are "no set" (-1), "not stored" (0) and "nothing found".
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "dref.h"
#include "labrec.h"
#include "packet.h"
#include "pckcodes.h"
#include "srchpck.h"

enum : unsigned {
  PROJ_MAX_STEPS = 16,
  PROJ_MAX_LEVELS = 4,
  PROJ_MAIN_KEY_LEN = 121,
  PROJ_TEXT_KEY_LEN = 127,
  rfNO_NEED = 511
};

struct __attribute__((packed)) TProj {
  int16_t Dfile;   // field step: records of this data file ...
  int16_t Rtype;   // ... or of this record type
  int16_t Ifile;   // bits 0-14 index (0: field step); bit 15 prefix search
  uint8_t Fld[8];  // field numbers, a 0 ends the list
};
static_assert(sizeof(TProj) == 14, "TProj size");

struct __attribute__((packed)) rpThProj {
  uint16_t Code;
  uint16_t ThNum;
  TDref Dref;
  int16_t ResDfiles[40];
  int16_t ResRtypes[4];
  int16_t ProcStartDref;
  int16_t ProcAllDref;
  uint16_t MaxStep;
  uint16_t ProjNum;
  TProj Proj[16];
  uint16_t FormaList;
  uint16_t MaxNum;
  uint16_t KeyNum;
  uint16_t Lock;
  // char Key[] at 338
};
static_assert(sizeof(rpThProj) == 338, "rpThProj size");
static_assert(offsetof(rpThProj, ResDfiles) == 10 && offsetof(rpThProj, ResRtypes) == 90 &&
                  offsetof(rpThProj, ProcStartDref) == 98 && offsetof(rpThProj, MaxStep) == 102 &&
                  offsetof(rpThProj, Proj) == 106 && offsetof(rpThProj, FormaList) == 330 &&
                  offsetof(rpThProj, Lock) == 336,
              "rpThProj offsets");

// The find request's key starts at 64 when Num is 1.
enum : unsigned { FINDKEY_KEY_OFFS = 64 };
static_assert(offsetof(TFindKeyRec, Dfile) == 22 && offsetof(TFindKeyRec, KeyNum) == 60,
              "find request offsets");

// The continuation of a projection (memory only).
struct TContOp {
  uint16_t Code = 0, ContCode = 0;
  const rpThProj* Orig = nullptr;  // the request being served (validated)
  unsigned Client = 0;             // requesting client
  int16_t ThNum = -1;              // result set
  int16_t ThSrt = -1;              // next level's source set
  int8_t ActIndex = 0, NewQuest = 0, Found = 0;
  int16_t ActLev = 0;
  // Searches started inside sub-records by the field step at ActIndex: how many of them have
  // completed before a suspension (skipped when the step runs again), and the running count.
  int16_t SubSearchDone = 0, SubSearchSeen = 0;
  uint32_t OrigHandle = 0, SelfHandle = 0;  // registry handles, released by ContOpEnd
  // The first failure to put a reference into a set of the projection (an add, a set not made, a
  // search over a refused page): errBadDbase over a refused page, else OTHER_NDX_ERR; 0 none. A
  // set missing a reference is no result: the projection's server fails it with this answer.
  int AddErr = 0;
};
// Keeps err (0: OTHER_NDX_ERR) as cont->AddErr unless a failure is kept already.
void ProjAddFailed(TContOp* cont, int err);
// Registers the request and the continuation; ContOpEnd releases both handles.
void ContOpBegin(TContOp* cont, const rpThProj* rp, unsigned client);
void ContOpEnd(TContOp* cont);

// 0 or -errInvSerReq: at least 338 bytes with the key NUL-terminated inside, ProjNum <= 16;
// -SECRET_FIELD_ERR: a field step names a secret field of the records it applies to (its data
// file's or record type's record type; any record type when it names neither).
int ValidateThProj(const void* rp, size_t len);

// 1 added, -1 not added or unreadable, 0 suspended (resume the same record later), 2 cancelled.
// Key: the source set's current key (null: none).
int _DrefProject(TContOp* cont, const TDref* Dref, const std::string* Key);
int _DrefProj(TContOp* cont, PMemRec mr, const std::string* Key);

// ---- Hooks ------------------------------------------------------------------------------------
typedef int (*TProjNewThHook)(uint16_t forma, int sort, uint16_t owner);
// Adds (add 1) or deletes ref in set th: 1 done, 0 failed; err, when given, receives errBadDbase
// when the failure was a page of the set refused, else 0.
typedef int (*TProjThAddDelHook)(int th, const TDref* ref, const char* key, int add, int* err);
// The index service for a find request (a packet body); 2 = cancelled.
typedef int (*TProjServPackIdxHook)(PPacket req);
// The main-field text of a record (own set) for connected-key steps; false when none. By default
// the stored record's main field through the display strings.
typedef bool (*TProjMainStringHook)(const TDref* ref, std::string* out);
// Probe of an index: does the key (or the reference) occur? mode as findkey's.
typedef bool (*TProjProbeHook)(int id, const char* key, const TDref* ref, int mode, unsigned client,
                               bool* connected, bool* textkey);
extern TProjNewThHook ProjNewThHook;
extern TProjThAddDelHook ProjThAddDelHook;
extern TProjServPackIdxHook ProjServPackIdxHook;
extern TProjMainStringHook ProjMainStringHook;
extern TProjProbeHook ProjProbeHook;
// The index kind of id (connected, text key) and whether the key occurs, through the index engine.
bool ProjProbeIndex(int id, const char* key, const TDref* ref, int mode, unsigned client,
                    bool* connected, bool* textkey);
// Reads a key image: connected/text kinds of an index without searching (key null).
void ProjResetForTests();
// Reads records for the projection (ReadDbRec by default).
typedef int (*TProjReadRecHook)(PMemRec mr, PDref ref);
extern TProjReadRecHook ProjReadRecHook;
