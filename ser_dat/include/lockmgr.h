// The record lock manager: which client session holds which lock on which record, the change
// notifications to the lock holders, and record versions. Nothing of it is in the files.
//
// A user address is the packet header's client word (the node) in the low 16 bits and its sender
// word in the high 16 bits; two addresses belong to one client when their nodes are equal.
//
// Per record and user: none -> read -> temporary (after a change notification; back to none when
// read again or expired, 60000 ms) or write; a permanent read lock survives notifications and the
// logout, and goes only with the program's end or an explicit unlock. Read locks are never
// refused; write locks exclude each other and are refused while another client's temporary lock
// is alive (a reader has been told of a change it has not read yet).
//
// Lock events: 79 the record changed, 80 it was deleted (to the read-lock holders of the record
// and of its data-file key), 160 the references to it changed (to its write-lock holder, with
// the changes and the record's version). A notification goes as a further answer (0x8201) to the
// request that set the lock. Changes inside a transaction are held back and go out only when it
// ends without error; then the participants are not told of the transaction's own records, and
// each addressee gets one notification per record: the last.
//
// Versions: a record's version is raised only for event 160 and only while the record is locked;
// a client with record versions gets it with each read and must send it back with a change.
//
// CLockManager throws on allocation failure (std::bad_alloc); the C interface catches: 201
// (78 in CheckRecWriteRight, 0 in GetLock).
#pragma once
#include "packet.h"
#include "pckcodes.h"
#include "qvcdref.h"
#include "qvdefs.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct REF_FLD_CHG;  // one reference change as the storage engine reports it (recidx.h)
struct TDbRec;

enum FIELD_CHANGE_REASON : uint16_t { ValueAdded = 1, ValueRemoved = 2 };
struct TFieldChangeItem {
  uint16_t Fld;
  CDref Dref;  // the referring record
  FIELD_CHANGE_REASON Reason;
};

enum : uint32_t { TEMP_LOCK_MS = 60000 };

class CLockManager {
 public:
  class CLockInfo {
   public:
    class CLockItem {
     public:
      CLockItem() = default;
      CLockItem(uint16_t reqComm, uint16_t pckId, TLockType lock)
          : ReqComm(reqComm), PckId(pckId), Lock(lock) {}
      void SetTempLock(uint32_t now);
      bool IsWriteLock() const { return (Lock & ~LOCK_PERMANENT) == WRITE_LOCK; }
      bool IsTempLock() const { return Lock == TEMP_LOCK; }
      bool IsPermanent() const { return (Lock & LOCK_PERMANENT) != 0; }
      uint16_t GetReqComm() const { return ReqComm; }
      uint16_t GetPckId() const { return PckId; }
      TLockType GetLock() const { return Lock; }
      uint32_t GetExpiration() const { return Expiration; }

      uint16_t ReqComm = 0;
      uint16_t PckId = 0;
      TLockType Lock = NO_LOCK;
      uint32_t Expiration = 0;
    };
    // One notification of a list: the addressee and its packet.
    struct Note {
      uint32_t User;
      CDref Record;
      PPacket Pck;
    };

    explicit CLockInfo(CLockManager* parent) : Parent(parent) {}
    void AddLock(uint32_t user, uint16_t reqComm, uint16_t pckId, TLockType lock);
    void RemoveLock(uint32_t user);
    TLockType GetUserLock(uint32_t user) const;
    bool HasWriteLock() const { return hasWriteLock; }
    bool HasTempLock() const;
    void RemoveTempLock(uint32_t user);
    void RemoveExpiredTempLocks(uint32_t now);
    // Removes the items of node (and sender addr, 0xFFFF any); permanent ones only with all.
    void RemoveAllUserLock(uint16_t node, uint16_t addr, bool all);
    bool IsWriteLockForSameClient(uint32_t user) const;
    bool IsTempLockForSameClient(uint32_t user) const;
    // Builds the notification list and sends it; false when a packet could not be queued.
    bool Notify(const CDref& dref, int message, const std::vector<TFieldChangeItem>& changes);
    // Builds the packets of the notification list (and applies the item changes it implies). On
    // a failed allocation nothing is kept or changed: std::bad_alloc.
    void GetNotifyList(const CDref& dref, int message, const std::vector<TFieldChangeItem>& changes,
                       std::vector<Note>* list);
    bool Empty() const { return Items.empty(); }

    std::map<uint32_t, CLockItem> Items;
    bool hasWriteLock = false;
    CLockManager* Parent;

   private:
    void Recount();
  };

  struct CChangeItem {
    CDref Search;  // the record or data-file key whose lock holders are told
    CDref Dref;    // the changed record
    int Message;
    std::vector<TFieldChangeItem> Changes;
  };

  CLockManager() = default;
  // Deep copies: every CLockInfo's Parent points into its own manager.
  CLockManager(const CLockManager& o);
  CLockManager& operator=(const CLockManager& o);

  int LockRecord(uint32_t user, const CDref& dref, uint16_t reqComm, uint16_t pckId,
                 TLockType lock);
  bool HasAnyWriteLock(const CDref& dref) const;
  TLockType GetLock(uint32_t user, const CDref& dref) const;
  int AccessCheck(uint32_t user, const CDref& dref, TLockType lockType, bool backRefCheck) const;
  void RecordRead(uint32_t user, const CDref& dref);
  void RemoveUserLocks(uint16_t node, uint16_t addr, bool all);
  // 1 done or held back; 0 when a notification could not be queued.
  int SendChange(const CDref& search, const CDref& dref, int message,
                 const std::vector<TFieldChangeItem>& changes);
  void StartTransaction();
  void FinishTransaction(int errNo, const std::set<uint32_t>& addrs,
                         const std::set<CDref>& ignoreDrefs);
  bool IsInTransaction() const { return InTransaction; }
  uint32_t GetVersion(const CDref& dref) const;
  void IncrementVersion(const CDref& dref);
  void ClearVersion(const CDref& dref);
  int Count() const;
  std::string Dump(bool perm) const;
  void Clear(bool Delete);
  static const char* GetLockName(TLockType lock);

  std::map<CDref, std::unique_ptr<CLockInfo>> Locks;
  std::map<CDref, uint32_t> LockVersion;
  bool InTransaction = false;
  std::list<CChangeItem> ChangeList;
  std::map<std::pair<uint32_t, CDref>, TLockType> TranzLocks;
  // Records whose version the running transaction raises: raised when it ends without error,
  // before its notifications go out (so they carry the new version); dropped on an error.
  std::set<CDref> TranzVersions;

 private:
  void Drop(std::map<CDref, std::unique_ptr<CLockInfo>>::iterator it, bool clearVersion);
};

// The millisecond clock of temporary locks (default GetTickCount): a test seam.
extern uint32_t (*LockClockHook)();

// The data-file key of a record: null record number, the record's data file, UniqNum 0.
CDref DataFileKey(const CDref& dref);
// The user address of a request packet: client word low, sender word high.
uint32_t UserAddrOf(PPacket pck);

// Involved list of a transaction packet: the records and the user addresses it touched.
struct TInvolved {
  std::vector<TDref> Drefs;
  std::vector<uint32_t> Users;
};

// ---- C interface ----------------------------------------------------------------------------
extern CLockManager Locks;
extern CLockManager SavedLocks;
extern bool LocksSaved;
extern std::set<CDref> VersionIncremented;

int LockRecord(PPacket pck, const TDref* dref, TLockType lock);
TLockType GetLock(PPacket pck, const TDref* dref);
int CheckRecWriteRight(PPacket pck, const TDref* dref, TLockType lockType, int backRefCheck);
void UnlockUser(uint16_t node, int all);
void UnlockSender(PPacket pck, int all);
int SendChangeMsg(PPacket pck, const TDref* dref, int message, TLockType lockType, int nChanges,
                  const REF_FLD_CHG* changes, int recVersion);
void IncrementChangeMsg(const TDref* dref, int message);
void ResetChangeMsg();
void LockRecordRead(uint32_t user, TDbRec* rec);
uint32_t LockGetRecordVersion(const TDref* dref);
int LockHasAnyWriteLockRegistered(const TDref* dref);
// Whether a client other than user's (another node) holds the record's write lock.
int LockWriteLockedByOtherClient(uint32_t user, const TDref* dref);
void LockStartTransaction();
void LockFinishTransaction(int errNo, const TInvolved* involved);
int LockSaveAllLocks();
int LockRestoreSavedLocks(int errNo);
void DumpAllLocks(int perm);
int LockManagerCount();

// For tests: both tables emptied, the flags and the clock back to their start values.
void ResetLockManagerForTests();
