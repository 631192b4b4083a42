// The data service (request group 2): reading records, writing new records, changing and
// deleting records under the lock manager's rules, changing locks.
//
// Every request body is checked against the packet's length before a field of it is read: 133
// for a request whose layout does not fit; for a record packet (TDbRec) 113 unless CurrSize >= 3,
// 30 + CurrSize <= the length, no record string in it and the body passes FullRecCheck; 65 for a
// data file the description lacks. A refused request changes nothing.
//
// Every modifying request is one write-cache bracket with its journal item (srvtranz.h) and a
// lock-manager transaction, so that the notifications it causes go out only when it succeeded.
// A write that names an existing record is refused with 133 (only a transaction packet may fill
// records it reserved). A change needs the requester's own write lock (76), and for a client with
// record versions (client flag 4) the version it read (81; others send 0).
//
// Credential records (a record type with a field that IsSecretField names, the user records):
//   - record answers never carry the secret field (it is removed from the answer's copy);
//   - only an administrator session writes, changes or deletes one; anyone else gets 71;
//   - a change whose body lacks the secret field keeps the stored value (the server puts it into
//     the request body before the bracket, so the journal item carries what is stored);
//   - a secret value a client sends must be a crypt(3) text, else 113.
// Rights: the user record's rights (the items of JOGOK, read at login) decide what a session may
// do here: "olvas" reads (also the records the index and hit-set services send), "ír" writes new
// records and changes records, "töröl" deletes; "admin" holds every right. Without the right the
// request (or the transaction item, and so the whole transaction) is answered 71 and changes
// nothing. Locks need no right beyond the login.
// Access otherwise: a session with the rights may read and lock any record and, holding the write
// lock, change or delete it.
//
// A read with the display bit (0x800) in its form number answers the record's display text
// (0x8203; the password shows as "<****>") and takes no lock.
//
// Records sent and not stored: srKeyList answers their key texts (0x8204: count, one offset per
// text from the start of the texts, the texts), srKeyListEx their key items (TKeyItem heads and
// keys, offsets alike), srSendAliasRec their display form under the form number in ThComms
// (0x8203, no lock).
//
// srWriteRecAuto2 (answer 140 bytes: 0x8205, the request code, the lock result, the reference,
// the number of identifiers made, three {field, identifier[40]}): each field-9 request of the
// record (at most three) raises its definition record, which is written back as this requester's
// change (78 while another client holds it write-locked; its readers are told 79); then the
// record is stored with the identifiers. One bracket holds it all, so a failure stores nothing; a
// record without a request is refused with 106.
//
// After a failed journal write or flush (ModifyDisabledErr) writes, changes, deletes and writes
// with automatic identifiers are answered with that error; reads and locks go on.
#pragma once
#include "labrec.h"
#include "packet.h"
#include "pckcodes.h"

#include <cstdint>

// The data service (group 2's entry in the route table); owns the packet.
int X_ServPackDat(PPacket pck);

// One record of a hit set for the hit-set and index services: answers req (which it takes) as a
// read of dref with the lock request, the form word, the set number th, the set size and the
// position flags copied into the answer; with recstr (not for a display form) the text and its
// NUL follow the record and the record answer has CONTAINS_RECSTR. The error of the read (also
// answered), 8 without packet memory.
int SendDbRec(PPacket req, const TDref* dref, uint16_t lock, uint16_t forma, int16_t th,
              int32_t size, uint16_t comms, const char* recstr);

// The session's administrator mark, asked for credential records (default: the login table's).
extern int (*DatIsAdminHook)(uint16_t node);
// The session's rights (RIGHT_* of srvuser.h; default: the login table's, every right for an
// administrator and for the server's own work).
extern uint8_t (*DatRightsHook)(uint16_t node);
// The requester's client flags (default: the user table's ClientFeatureFlags).
extern uint32_t (*DatClientFlagsHook)(uint16_t node);
