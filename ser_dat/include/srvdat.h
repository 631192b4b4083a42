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
// Access otherwise: any logged-in session may read and lock any record and, holding the write
// lock, change or delete it; the rights of the user record are not enforced here.
//
// After a failed journal write or flush (ModifyDisabledErr) writes, changes, deletes and writes
// with automatic identifiers are answered with that error; reads and locks go on.
#pragma once
#include "labrec.h"
#include "packet.h"

#include <cstdint>

enum : uint16_t {
  srWriteRec = 0x0201, srReadRec = 0x0202, srChangeRec = 0x0203, srDelRec = 0x0204,
  srSenderUnlock = 0x0206, srKeyList = 0x0207, srSendAliasRec = 0x0209, srChangeLocks = 0x020A,
  srTranzaction = 0x020C, srWriteRecAuto2 = 0x020D, srKeyListEx = 0x020F,
  saNewRec = 0x8205,
};

// The group-2 handler (GroupFuncs[2]); owns the packet.
int X_ServPackDat(PPacket pck);

// The session's administrator mark, asked for credential records (default: the login table's).
extern int (*DatIsAdminHook)(uint16_t node);
// The requester's client flags (default: the user table's ClientFeatureFlags).
extern uint32_t (*DatClientFlagsHook)(uint16_t node);
