// Saved hit sets in records: a set's members stored into a repeated reference field of a record
// (srStoreSet 0x0120) and a set made from such a field (srLoadSet 0x0121), both served from the
// system service; and the saved-set records of users (data file 42, found through index 31 whose
// key is the user's record), repaired at each login, when their listed sets move to the user's new
// session, and at start-up, when they tell who owns the parked sets.
//
// Request body (14 bytes, both codes): Code u16 0, Flags u16 2, Record TDref 4, Fld u16 10,
// ThNum u16 12 (0 or 0xFFFF: none). Shorter bodies answer 133 before any field is used.
//
// Saved-set record: field 46 a single set number, 45 its name; fields 42 (numbers), 41 (names) and
// 40 (comments) repeated in step. Numbers 0 and 0xFFFF mean none.
//
// Departures from the plain design:
//   - Only hit sets (1152 and above) are stored or loaded into; an index is never read into a
//     record nor written from one (152).
//   - A record changed here is stored as the data service stores a change: the journal item
//     jitCHANGE_REC with the record, inside one write-cache bracket with its index transaction
//     (PrgStoreRecHook). No change notification is sent.
//   - At login a listed set moves to the new session only when it is this user's: parked with
//     this user as its owner user, or held by a session of this same user. Others stay as they
//     are, entry unchanged ("OthFixRecord: %d tulaj mas").
//   - At start-up a set listed by exactly one user becomes that user's; a set listed by several
//     users or by none stays parked without owner and is never handed out.
//     Limit: the saved-set records are the only record of ownership that survives a restart, so
//     a kept set that its owner never listed can, after a restart, be claimed by another user who
//     lists its number alone.
#pragma once
#include <cstdint>

#include "dref.h"
#include "labrec.h"
#include "packet.h"
#include "pckcodes.h"
#include "srvpck.h"

enum : unsigned {
  OTH_DFILE = 42,
  OTH_INDEX = 31,
  OTH_NUM = 46,
  OTH_NAME = 45,
  OTH_NUMS = 42,
  OTH_NAMES = 41,
  OTH_COMMENTS = 40,
  OTH_USER_FLD = 48
};

// The server's services these need (defaults stand alone for tools and tests):
// the write right of the requester to a record (0 or the lock manager's error; default 0);
extern int (*PrgRecWriteRightHook)(PPacket pck, const TDref* dref);
// whether any session holds a write lock on a record (default none);
extern bool (*PrgRecWriteLockedHook)(const TDref* dref);
// stores a changed record with its index keys, the journal item and the write-cache bracket
// (node: the requester, 0 for the server's own work). 0 or the error. The default brackets
// ChangeDbRec with fc_begin/fc_end and journals the item when a journal file is open.
extern int (*PrgStoreRecHook)(PMemRec mr, unsigned node);
int DefaultStoreRec(PMemRec mr, unsigned node);

// The two requests: 0 when answered, else the error (the caller answers it). The request stays the
// caller's on an error and is freed on success.
int StoreSet(PPacket rp);
int LoadSet(PPacket rp);
// System-service handlers of 0x0120 and 0x0121: an error is answered through PrgSendErrorHook.
int ServeSavedSet(PPacket rp);

// Repairs one saved-set record (see the head of this file); client 0xFFFF leaves the owners
// unchanged; user is the record's owner user (for the owner rule of a move). The number of changes.
int OthFixRecord(PMemRec OthRec, uint16_t client, const TDref* user);
// Repairs the saved-set records of one user (user given; the first such record) and moves their
// sets to node client, or of all users (user null). 0 or the index error.
int _UpdateOthRecords(const TDref* UserDref, uint16_t client);
// Start-up: every record repaired, owners unchanged, and the owner users of the parked sets
// rebuilt from the records. The number of listed sets left without owner.
int UpdateOthRecordsAtStart();
