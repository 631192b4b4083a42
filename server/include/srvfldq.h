// The field query (srQueryFields 0x0122, system service): selected parts of many records in one
// request (field values as text, raw field data, display strings, whole records with a lock) for
// records named directly, the members of a hit set, or the records a reference field names; the
// results go back in one or more saQueryFields (0x8117) answers.
//
// Request and answer body (one layout):
//   off  field       width
//    0   Code        u16   0x0122 / 0x8117
//    2   QueryFlags  u32   request: 0 or 0x40000000 (several answers allowed); answer:
//                          0x80000000 on the last answer, else 0
//    6   ItemCount   u16   items in the body (the answer: result items in this answer)
//    8   Items       FIELD_ITEM (62 bytes, srvpck.h), each followed by DataSizeInBytes bytes
//
// A session without the read right (the item "olvas" of its user record) is refused with 71 before
// anything else. Checks before any record is read: the body is at least 8 bytes, every item head
// and its data lie inside the body, the depth of every Path and ReferencedDref is at most 5,
// QueryFlags is 0 or 0x40000000 (all 133); an item flag outside 0xFF and 0x10000 is 144. A hit set
// an item names (flag 0x40) must belong to the requesting node (152).
//
// Credential records (a record type with a field that IsSecretField names): a text or raw item
// whose path ends at the secret field (or at a sub-record field whose record type holds one) is
// answered with an error item 71 and no data; a whole record comes without the secret field; a
// display string whose form names it is an error item 71 (dispstr.h), and the record a display
// string is made from holds "<****>" in its place. The same for every session, administrators
// too.
//
// Whole-record items lock through CLockGuard: the first one saves the whole lock table (one copy
// of the table per guarded query) and starts a lock-manager transaction; when the query fails, the
// saved table is put back, so a refused query leaves every lock as it was.
//
// Errors are one apExecErr (0x8FF0) with the record being worked on (before any record: a null
// reference of data file 255): 133, 144, 149 (no records), 152, 129 (a reference item on a field
// that holds no references), 201 (no memory, or an answer above the packet maximum), lock errors
// of whole-record items, errors of reading a record whose reference field is walked, 139 for an
// exception.
#pragma once
#include "dref.h"
#include "fldpath.h"
#include "packet.h"
#include "pckcodes.h"
#include "qvdefs.h"

#include <cstdint>
#include <vector>

enum : uint32_t { FQ_ANSWER_LIMIT = 63999, FQ_HEAD = 8, FQ_ITEM = 62 };

// Where a record of the query's list came from.
struct CDrefSource {
  FIELD_PATH Path;  // the reference field (repetition = the reference's position); null otherwise
  uint16_t ThNum;   // the hit set; 0xFFFF none
  bool HasSource() const;
  static CDrefSource None();
};

// A growing answer: the items' bytes and their count.
struct CPacketBuffer {
  std::vector<uint8_t> Data;
  uint32_t ItemCount = 0;
  void Merge(CPacketBuffer& other);
  void Reset();
};

// The locks of one query: all-or-nothing.
class CLockGuard {
 public:
  int ErrNo = 0;
  bool LocksSaved = false;
  // The first call saves the lock table and starts a lock-manager transaction; then the lock for
  // the user address of pck. 0, 76 and 78 as they are; any other error is also kept in ErrNo.
  int Lock(PPacket pck, const TDref* dref, TLockType LockReq);
  // When locks were saved: the saved table back when err is not 0, the transaction ended.
  void Finish(int err);
  ~CLockGuard() { Finish(ErrNo); }
};

// Serves one request (it takes the packet).
void X_HandleQueryCommand(PPacket pck);
// The route table's handler of srQueryFields: X_HandleQueryCommand, 0.
int QueryRoute(PPacket pck);
// Puts its row in the route table.
void InstallFieldQuery();
