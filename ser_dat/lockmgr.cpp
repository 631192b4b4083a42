// The record lock manager; see lockmgr.h.
#include "lockmgr.h"

#include "labrec.h"
#include "pcknames.h"
#include "pckqueue.h"
#include "qvfile.h"
#include "recidx.h"
#include "srvlog.h"

#include <cstdio>
#include <cstring>
#include <new>

// Keeps, in memory, which addresses hold which locks on which records, counts record versions, and
// tells lock holders when a record changes. A manager maps each record reference to an entry, and
// the entry maps a user (node in the low 16 bits, sender in the high 16) to one lock item. The
// free functions at the end build that user from a packet header, call the global Locks and turn
// exceptions into result codes. Outside a transaction a change notifies at once; between
// StartTransaction and FinishTransaction changes and version raises are collected, then applied on
// success or discarded on error. Entries that become empty are dropped.
uint32_t (*LockClockHook)() = GetTickCount;

namespace {

uint16_t NodeOf(uint32_t user) { return uint16_t(user & 0xFFFF); }
uint16_t SenderOf(uint32_t user) { return uint16_t(user >> 16); }
bool SameClient(uint32_t a, uint32_t b) { return NodeOf(a) == NodeOf(b); }
// The signed difference keeps the comparison right when the 32-bit tick counter wraps. With
// expiration 0x10 and now 0xFFFFFFF0 the difference is -32, so the lock still runs, where a plain
// now >= expiration would end it. This holds while the two times lie less than 2^31 ticks apart.
bool Expired(uint32_t now, uint32_t expiration) { return int32_t(now - expiration) >= 0; }

// apLockMsg: the 12-byte head of a notification; with event 160 a u16 count at 12 and the
// 10-byte change entries from 14.
struct __attribute__((packed)) NoteHead {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockEvent;
  TDref Dref;
};
static_assert(sizeof(NoteHead) == 12, "apLockMsg is 12 bytes");
struct __attribute__((packed)) NoteChange {
  uint16_t Fld;
  TDref Dref;
  uint16_t Reason;
};
static_assert(sizeof(NoteChange) == 10, "a change entry is 10 bytes");
// With event 160 the count (u16: the changes and the closing version entry) follows the head.
enum : size_t { NOTE_CHANGES_AT = sizeof(NoteHead) + sizeof(uint16_t) };
static_assert(NOTE_CHANGES_AT == 14, "the change entries start at 14");

// The packet of one notification to user about the item's request; throws std::bad_alloc.
PPacket MakeNote(uint32_t user, const CLockManager::CLockInfo::CLockItem& item, const CDref& dref,
                 int message, const std::vector<TFieldChangeItem>& changes, uint32_t version) {
  // Two changes with event 160 give 14 + 10 * 4 = 54 bytes: the count field holds 3, the changes
  // stand at 14 and 24, the version entry at 34 and the zero entry at 44. Other events send the
  // bare 12-byte head.
  size_t len = sizeof(NoteHead);
  // The changes, the version entry and one spare entry left zero (34 + 10 * changes bytes).
  if (message == RECORD_REF_CHANGED)
    len = NOTE_CHANGES_AT + sizeof(NoteChange) * (changes.size() + 2);
  PPacket p = _AllocPacket(len);
  if (!p) throw std::bad_alloc();
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  memset(b, 0, len);
  NoteHead m = {};
  m.Answer = saLockMsg;
  m.ReqComm = item.ReqComm;
  m.LockEvent = uint16_t(message);
  m.Dref = static_cast<const TDref&>(dref);
  memcpy(b, &m, sizeof m);
  if (message == RECORD_REF_CHANGED) {
    // Counts the version entry but not the spare one behind it.
    uint16_t count = uint16_t(changes.size() + 1);
    memcpy(b + sizeof m, &count, sizeof count);
    size_t at = NOTE_CHANGES_AT;
    for (const TFieldChangeItem& c : changes) {
      NoteChange e = {};
      e.Fld = c.Fld;
      e.Dref = static_cast<const TDref&>(c.Dref);
      e.Reason = c.Reason;
      memcpy(b + at, &e, sizeof e);
      at += sizeof e;
    }
    // The closing entry is told from a real change by field 0xFFFF. It carries the low 16 bits of
    // the record version in UniqNum, so a receiver sees version 65537 as 1.
    NoteChange last = {};
    last.Fld = 0xFFFF;
    last.Dref.UniqNum = uint16_t(version);
    last.Reason = 3;
    memcpy(b + at, &last, sizeof last);
  }
  PNHEADER h = GetPacketMem(p);
  h->client = NodeOf(user);
  h->sender = SenderOf(user);
  // The notification bears the packet id of the request that took the lock, as ReqComm bears its
  // code, so the receiver can match it to that request.
  h->packetid = item.PckId;
  return p;
}

// Sends the notes; false when one could not be queued (it is freed).
bool SendNotes(std::vector<CLockManager::CLockInfo::Note>& notes) {
  // A failed send does not stop the loop: the remaining holders are still told. Each pointer is
  // cleared once its packet is queued or freed, so nothing here frees it twice.
  bool all = true;
  for (auto& n : notes) {
    if (!X_SendPacket(n.Pck, nullptr)) {
      _FreePacket(n.Pck);
      all = false;
    }
    n.Pck = nullptr;
  }
  return all;
}

// A null Pck is legal here: GetNotifyList appends the note before it allocates the packet, so a
// failed allocation leaves one such note at the end.
void FreeNotes(std::vector<CLockManager::CLockInfo::Note>& notes) {
  for (auto& n : notes)
    if (n.Pck) _FreePacket(n.Pck);
  notes.clear();
}

bool ValidLock(TLockType lock) {
  // TEMP_LOCK is missing on purpose of the rule that a request cannot ask for one; it arises when
  // a notified reader's lock is turned into it.
  return lock == NO_LOCK || lock == READ_LOCK || lock == WRITE_LOCK || lock == NO_LOCK_REQ ||
         lock == READ_LOCK_PERM;
}

// A record reference that names no record (the null record number, or record 0 of data file 0).
bool NamesNoRecord(const CDref& d) {
  return d.recno() == NULL_RECNO || (d.recno() == 0 && d.GetDfile() == 0);
}

}  // namespace

// ---- CLockItem / CLockInfo ---------------------------------------------------------------------

void CLockManager::CLockInfo::CLockItem::SetTempLock(uint32_t now) {
  // The item keeps its request code and packet id; just the kind and the deadline change. The sum
  // may wrap, which Expired allows for.
  Lock = TEMP_LOCK;
  Expiration = now + TEMP_LOCK_MS;
}

// hasWriteLock caches whether some item is a write lock, so it must be rebuilt after an erase that
// may have removed one. Erasing temporary locks needs no recount, since they never count as write
// locks.
void CLockManager::CLockInfo::Recount() {
  hasWriteLock = false;
  for (auto& i : Items)
    if (i.second.IsWriteLock()) hasWriteLock = true;
}

void CLockManager::CLockInfo::AddLock(uint32_t user, uint16_t reqComm, uint16_t pckId,
                                      TLockType lock) {
  auto it = Items.find(user);
  // Replacing the user's own write lock, for example by a read lock, must lower the flag. No
  // recount is needed, because LockRecord refuses a second write lock on a record, so no other
  // item can hold one.
  if (it != Items.end() && it->second.IsWriteLock()) hasWriteLock = false;
  Items[user] = CLockItem(reqComm, pckId, lock);
  if (lock == WRITE_LOCK) hasWriteLock = true;
}

void CLockManager::CLockInfo::RemoveLock(uint32_t user) {
  Items.erase(user);
  Recount();
}

TLockType CLockManager::CLockInfo::GetUserLock(uint32_t user) const {
  auto it = Items.find(user);
  return it == Items.end() ? TLockType(NO_LOCK) : it->second.Lock;
}

bool CLockManager::CLockInfo::HasTempLock() const {
  for (auto& i : Items)
    if (i.second.IsTempLock()) return true;
  return false;
}

void CLockManager::CLockInfo::RemoveTempLock(uint32_t user) {
  auto it = Items.find(user);
  if (it != Items.end() && it->second.IsTempLock()) Items.erase(it);
}

void CLockManager::CLockInfo::RemoveExpiredTempLocks(uint32_t now) {
  for (auto it = Items.begin(); it != Items.end();) {
    if (it->second.IsTempLock() && Expired(now, it->second.Expiration))
      it = Items.erase(it);
    else
      ++it;
  }
}

void CLockManager::CLockInfo::RemoveAllUserLock(uint16_t node, uint16_t addr, bool all) {
  for (auto it = Items.begin(); it != Items.end();) {
    // Sender 0xFFFF stands for every sender of the node. Without all, permanent locks survive.
    bool mine = NodeOf(it->first) == node && (addr == 0xFFFF || SenderOf(it->first) == addr);
    if (mine && (all || !it->second.IsPermanent()))
      it = Items.erase(it);
    else
      ++it;
  }
  Recount();
}

bool CLockManager::CLockInfo::IsWriteLockForSameClient(uint32_t user) const {
  for (auto& i : Items)
    if (i.second.IsWriteLock() && SameClient(i.first, user)) return true;
  return false;
}

bool CLockManager::CLockInfo::IsTempLockForSameClient(uint32_t user) const {
  for (auto& i : Items)
    if (i.second.IsTempLock() && SameClient(i.first, user)) return true;
  return false;
}

void CLockManager::CLockInfo::GetNotifyList(const CDref& dref, int message,
                                            const std::vector<TFieldChangeItem>& changes,
                                            std::vector<Note>* list) {
  // Works in two phases so that running out of memory changes no lock: first every packet is built
  // and the lock changes are noted in after, then the changes are made. The version is read once
  // here, so a raise must come before this call to show up in the notes.
  uint32_t now = LockClockHook();
  uint32_t version = Parent->GetVersion(dref);
  std::vector<Note> notes;
  std::vector<std::pair<uint32_t, int>> after;  // 0 keep, 1 temporary, 2 remove
  try {
    for (auto& i : Items) {
      const CLockItem& item = i.second;
      // A temporary lock belongs to a reader who has already been told, so further changes do not
      // reach it again.
      if (item.IsTempLock()) continue;
      bool write = item.IsWriteLock();
      // Reference changes (160) go to the write-lock holder alone, all other events to the
      // readers. A writer is therefore not told of an ordinary change to the record it holds.
      if ((message == RECORD_REF_CHANGED) != write) continue;
      notes.push_back({i.first, dref, nullptr});
      notes.back().Pck = MakeNote(i.first, item, dref, message, changes, version);
      // Write locks told of a reference change and permanent read locks stay as they are; an
      // ordinary read lock is used up by its notification.
      if (message == RECORD_REF_CHANGED || item.IsPermanent()) continue;
      // A user who asked for a read lock on this record inside the transaction keeps it.
      // FinishTransaction clears TranzLocks after the notes are built, so the request is still
      // found here.
      auto tl = Parent->TranzLocks.find({i.first, dref});
      if (tl != Parent->TranzLocks.end() && tl->second == READ_LOCK) continue;
      after.push_back({i.first, (item.Lock & ~LOCK_PERMANENT) == READ_LOCK ? 1 : 2});
    }
    // Reserving now means the appends at the end cannot throw, after locks have been altered and
    // while the packets have no other owner.
    list->reserve(list->size() + notes.size());
  } catch (...) {
    FreeNotes(notes);
    throw;
  }
  for (auto& a : after) {
    if (a.second == 1)
      Items[a.first].SetTempLock(now);
    else
      Items.erase(a.first);
  }
  Recount();
  for (auto& n : notes) list->push_back(n);
}

bool CLockManager::CLockInfo::Notify(const CDref& dref, int message,
                                     const std::vector<TFieldChangeItem>& changes) {
  std::vector<Note> notes;
  try {
    GetNotifyList(dref, message, changes, &notes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return SendNotes(notes);
}

// ---- CLockManager ------------------------------------------------------------------------------

CLockManager::CLockManager(const CLockManager& o) { *this = o; }

CLockManager& CLockManager::operator=(const CLockManager& o) {
  if (this == &o) return *this;
  // The entries are rebuilt, not shared, because each one points to its manager and GetNotifyList
  // reads versions and transaction locks through that pointer. Building aside and swapping leaves
  // Locks untouched if an allocation fails during the copying.
  std::map<CDref, std::unique_ptr<CLockInfo>> copy;
  for (auto& r : o.Locks) {
    std::unique_ptr<CLockInfo> info(new CLockInfo(this));
    info->Items = r.second->Items;
    info->hasWriteLock = r.second->hasWriteLock;
    copy.emplace(r.first, std::move(info));
  }
  Locks.swap(copy);
  LockVersion = o.LockVersion;
  InTransaction = o.InTransaction;
  ChangeList = o.ChangeList;
  TranzLocks = o.TranzLocks;
  TranzVersions = o.TranzVersions;
  return *this;
}

void CLockManager::Drop(std::map<CDref, std::unique_ptr<CLockInfo>>::iterator it,
                        bool clearVersion) {
  // The version must go first, since erasing the entry destroys the key that the iterator refers
  // to. Callers pass true when the last lock was given up, and false when the count has to outlast
  // the entry, as after a notification or a read.
  if (clearVersion) LockVersion.erase(it->first);
  Locks.erase(it);
}

int CLockManager::LockRecord(uint32_t user, const CDref& dref, uint16_t reqComm, uint16_t pckId,
                             TLockType lock) {
  if (dref.IsNull()) return INV_LOCK_REQ;
  // Noted before the checks below, so even NO_LOCK_REQ is recorded; the last request per user and
  // record counts. GetNotifyList looks here for READ_LOCK.
  if (InTransaction) TranzLocks[{user, dref}] = lock;
  if (lock == NO_LOCK_REQ) return 0;
  if (!ValidLock(lock)) return INV_LOCK_REQ;
  if (lock == WRITE_LOCK && NamesNoRecord(dref)) return INV_LOCK_REQ;
  TLockType kind = TLockType(lock & ~LOCK_PERMANENT);
  auto it = Locks.find(dref);
  // Temporary locks hold back writers from other clients until the notified readers have reread
  // the record or their time is up. Expired ones are removed at this point, when a writer asks. A
  // requester whose own node has a running temporary lock passes.
  if (it != Locks.end() && kind == WRITE_LOCK && it->second->HasTempLock()) {
    if (it->second->GetUserLock(user) == lock) return 0;
    it->second->RemoveExpiredTempLocks(LockClockHook());
    if (it->second->HasTempLock() && !it->second->IsTempLockForSameClient(user))
      return REC_WRITE_LOCKED;
    if (it->second->Empty()) {
      // The version is kept, because the entry is created again just below for the new write lock.
      Drop(it, false);
      it = Locks.end();
    }
  }
  if (it == Locks.end()) {
    // Releasing a lock on a record without an entry succeeds and creates nothing.
    if (kind == NO_LOCK) return 0;
    it = Locks.emplace(dref, std::unique_ptr<CLockInfo>(new CLockInfo(this))).first;
  }
  CLockInfo& info = *it->second;
  if (info.GetUserLock(user) == lock) return 0;
  // A read lock is granted even while another user holds the write lock; AccessCheck is what
  // refuses the read. For the holder of the write lock this is a downgrade, as the one item per
  // user is replaced.
  if (kind == READ_LOCK) {
    info.AddLock(user, reqComm, pckId, lock);
  } else if (kind == WRITE_LOCK) {
    // The requester's own write lock has already returned 0 above, so this one belongs to another
    // address, possibly another sender of the same node.
    if (info.HasWriteLock()) {
      if (info.Empty()) Drop(it, false);
      return REC_WRITE_LOCKED;
    }
    info.AddLock(user, reqComm, pckId, lock);
  } else {
    info.RemoveLock(user);
    // When the last lock is released the version goes too, and counting starts again from 0 for
    // the next holder.
    if (info.Empty()) Drop(it, true);
  }
  return 0;
}

bool CLockManager::HasAnyWriteLock(const CDref& dref) const {
  auto it = Locks.find(dref);
  return it != Locks.end() && it->second->HasWriteLock();
}

TLockType CLockManager::GetLock(uint32_t user, const CDref& dref) const {
  auto it = Locks.find(dref);
  return it == Locks.end() ? TLockType(NO_LOCK) : it->second->GetUserLock(user);
}

int CLockManager::AccessCheck(uint32_t user, const CDref& dref, TLockType lockType,
                              bool backRefCheck) const {
  auto it = Locks.find(dref);
  // w means that somebody holds the write lock, o that this exact address does. A read is refused
  // for w without o, even if the writer is another sender of the same node. A write needs o, but
  // backRefCheck also accepts a write lock held by any sender of the node.
  bool w = it != Locks.end() && it->second->HasWriteLock();
  bool o = it != Locks.end() && it->second->GetUserLock(user) == WRITE_LOCK;
  switch (lockType) {
    case NO_LOCK: return 0;
    case READ_LOCK: return (w && !o) ? REC_WRITE_LOCKED : 0;
    case WRITE_LOCK:
      if (w && o) return 0;
      if (backRefCheck && w && it->second->IsWriteLockForSameClient(user)) return 0;
      return WRITE_LOCK_NEED;
    default: return INV_LOCK_REQ;
  }
}

void CLockManager::RecordRead(uint32_t user, const CDref& dref) {
  auto it = Locks.find(dref);
  if (it == Locks.end()) return;
  // Rereading the record ends the user's temporary lock, which may let a waiting writer through.
  // Ordinary and permanent locks stay.
  it->second->RemoveTempLock(user);
  if (it->second->Empty()) Drop(it, false);
}

void CLockManager::RemoveUserLocks(uint16_t node, uint16_t addr, bool all) {
  for (auto it = Locks.begin(); it != Locks.end();) {
    // Runs over every record, and drops the version together with an entry that this empties.
    it->second->RemoveAllUserLock(node, addr, all);
    if (it->second->Empty()) {
      LockVersion.erase(it->first);
      it = Locks.erase(it);
    } else {
      ++it;
    }
  }
}

int CLockManager::SendChange(const CDref& search, const CDref& dref, int message,
                             const std::vector<TFieldChangeItem>& changes) {
  // search is the key whose holders are told, dref the record named in the note; they differ for
  // data file keys. In a transaction the change is queued and reported as 1, whoever may be
  // listening. Outside one, 0 means that a note could not be built or queued.
  if (InTransaction) {
    ChangeList.push_back({search, dref, message, changes});
    return 1;
  }
  auto it = Locks.find(search);
  if (it == Locks.end()) return 1;
  bool ok = it->second->Notify(dref, message, changes);
  // Notify can empty the entry, so it is looked at afterwards; the version survives for the next
  // lock.
  if (it->second->Empty()) Drop(it, false);
  return ok ? 1 : 0;
}

void CLockManager::StartTransaction() {
  InTransaction = true;
  ChangeList.clear();
  TranzLocks.clear();
  TranzVersions.clear();
}

void CLockManager::FinishTransaction(int errNo, const std::set<uint32_t>& addrs,
                                     const std::set<CDref>& ignoreDrefs) {
  // Cleared first, so the work below acts directly instead of being collected again.
  InTransaction = false;
  std::vector<CLockInfo::Note> notes;
  try {
    if (!errNo) {
      // Versions rise before the notes are built, so that each note carries the new number. With
      // an error neither versions nor notes come about, but locks taken meanwhile stay unless
      // LockRestoreSavedLocks puts the old ones back.
      for (const CDref& d : TranzVersions) IncrementVersion(d);
      for (const CChangeItem& c : ChangeList) {
        auto it = Locks.find(c.Search);
        if (it == Locks.end()) continue;
        it->second->GetNotifyList(c.Dref, c.Message, c.Changes, &notes);
        if (it->second->Empty()) Drop(it, false);
      }
    }
  } catch (...) {
    FreeNotes(notes);
    ChangeList.clear();
    TranzLocks.clear();
    TranzVersions.clear();
    throw;
  }
  ChangeList.clear();
  TranzLocks.clear();
  TranzVersions.clear();
  // Participants are not told of the transaction's own records; of the rest each addressee gets
  // the last notification per record.
  std::vector<CLockInfo::Note> out;
  for (size_t i = 0; i < notes.size(); ++i) {
    CLockInfo::Note& n = notes[i];
    // A note is dropped when its user took part and its record was involved, or when a later note
    // has the same user and record. For notes A/r1, A/r2, A/r1 the first goes and the other two
    // are sent in order.
    bool drop = addrs.count(n.User) && ignoreDrefs.count(n.Record);
    for (size_t j = i + 1; !drop && j < notes.size(); ++j)
      if (notes[j].User == n.User && notes[j].Record == n.Record) drop = true;
    if (drop) {
      _FreePacket(n.Pck);
      n.Pck = nullptr;
    } else {
      out.push_back(n);
    }
  }
  SendNotes(out);
}

uint32_t CLockManager::GetVersion(const CDref& dref) const {
  auto it = LockVersion.find(dref);
  return it == LockVersion.end() ? 0 : it->second;
}

void CLockManager::IncrementVersion(const CDref& dref) {
  // A record that nobody has locked gets no version, so the map grows just with records that have
  // an entry.
  if (Locks.count(dref)) ++LockVersion[dref];
}

void CLockManager::ClearVersion(const CDref& dref) { LockVersion.erase(dref); }

int CLockManager::Count() const {
  int n = 0;
  // Counts lock items, not records: two readers of one record give 2, and temporary locks count
  // until they are removed.
  for (auto& r : Locks) n += int(r.second->Items.size());
  return n;
}

const char* CLockManager::GetLockName(TLockType lock) {
  switch (lock) {
    case NO_LOCK: return "NO_LOCK";
    case READ_LOCK: return "READ_LOCK";
    case WRITE_LOCK: return "WRITE_LOCK";
    case NO_LOCK_REQ: return "NO_LOCK_REQ";
    case TEMP_LOCK: return "TEMP_LOCK";
    case READ_LOCK_PERM: return "READ_LOCK_PERM";
    default: return "???";
  }
}

std::string CLockManager::Dump(bool perm) const {
  std::string s;
  uint32_t now = LockClockHook();
  char line[256];
  for (auto& r : Locks) {
    const CDref& d = r.first;
    // This is the form DataFileKey builds. Such entries are listed only with perm, and without a
    // version.
    bool dfkey = d.recno() == NULL_RECNO && d.uniqnum() == 0;
    if (dfkey && !perm) continue;
    std::string ref = d.DrefToStr();
    if (dfkey)
      snprintf(line, sizeof line, "[df:%u %s#%d]\n", d.GetDfile(), ref.c_str(),
               r.second->HasWriteLock() ? 1 : 0);
    else
      snprintf(line, sizeof line, "[%s#%d ver:%u]\n", ref.c_str(), r.second->HasWriteLock() ? 1 : 0,
               GetVersion(d));
    s += line;
    for (auto& i : r.second->Items) {
      const CLockInfo::CLockItem& it = i.second;
      // Milliseconds left of a temporary lock; one that has expired but is not yet removed shows
      // 0.
      int32_t left = it.IsTempLock() ? int32_t(it.Expiration - now) : 0;
      if (left < 0) left = 0;
      snprintf(line, sizeof line, "  %04x.%04x:%04x:%s:%s:%d\n", unsigned(NodeOf(i.first)),
               unsigned(SenderOf(i.first)), unsigned(it.PckId), FuncName(it.ReqComm),
               GetLockName(it.Lock), int(left));
      s += line;
    }
  }
  return s;
}

void CLockManager::Clear(bool) {
  Locks.clear();
  LockVersion.clear();
  InTransaction = false;
  ChangeList.clear();
  TranzLocks.clear();
  TranzVersions.clear();
}

// ---- Helpers and the C interface ---------------------------------------------------------------

CDref DataFileKey(const CDref& dref) {
  // Starts from all zeros and sets the null record number, so every record of a data file yields
  // the same key. A lock held on that key receives the changes of the whole file through
  // SendChangeMsg.
  TDref k = {};
  k.RecId.RecNo = NULL_RECNO;
  k.RecId.Dfile = uint8_t(dref.GetDfile());
  k.UniqNum = 0;
  return CDref(k);
}

uint32_t UserAddrOf(PPacket pck) {
  PNHEADER h = GetPacketMem(pck);
  // Client 0x0012 with sender 0x0003 gives 0x00030012. NodeOf and SenderOf take it apart again, so
  // the layouts must agree.
  return uint32_t(h->client) | uint32_t(h->sender) << 16;
}

CLockManager Locks;
// Copy of Locks between LockSaveAllLocks and LockRestoreSavedLocks, valid while LocksSaved is
// true.
CLockManager SavedLocks;
bool LocksSaved = false;
// Records whose version has already been raised, or is due to be raised, since the last
// ResetChangeMsg.
std::set<CDref> VersionIncremented;

namespace {
CDref Ref(const TDref* d) {
  CDref c;
  if (d)
    c = *d;
  else
    c.MakeNull();
  return c;
}
}  // namespace

int LockRecord(PPacket pck, const TDref* dref, TLockType lock) {
  try {
    return Locks.LockRecord(UserAddrOf(pck), Ref(dref), pck->Code, GetPacketMem(pck)->packetid,
                            lock);
  } catch (...) {
    return errNoMem;
  }
}

TLockType GetLock(PPacket pck, const TDref* dref) {
  try {
    return Locks.GetLock(UserAddrOf(pck), Ref(dref));
  } catch (...) {
    return NO_LOCK;
  }
}

int CheckRecWriteRight(PPacket pck, const TDref* dref, TLockType lockType, int backRefCheck) {
  try {
    return Locks.AccessCheck(UserAddrOf(pck), Ref(dref), lockType, backRefCheck != 0);
  } catch (...) {
    // A failure answers as locked, so an error never grants access.
    return REC_WRITE_LOCKED;
  }
}

void UnlockUser(uint16_t node, int all) { Locks.RemoveUserLocks(node, 0xFFFF, all != 0); }

void UnlockSender(PPacket pck, int all) {
  PNHEADER h = GetPacketMem(pck);
  Locks.RemoveUserLocks(h->client, h->sender, all != 0);
}

int SendChangeMsg(PPacket pck, const TDref* dref, int message, TLockType lockType, int nChanges,
                  const REF_FLD_CHG* changes, int recVersion) {
  try {
    CDref d = Ref(dref);
    // The order matters: the version is raised first so that the notes show it, then the record's
    // holders and the data file's are told, and the sender's own lock changes last. While it still
    // holds the write lock, an immediate ordinary change is not reported back to it. The result is
    // that of the lock change; a note that could not be sent does not show in it.
    if (recVersion) IncrementChangeMsg(dref, message);
    std::vector<TFieldChangeItem> ch;
    for (int i = 0; i < nChanges && changes; ++i) {
      TDref r = changes[i].Dref;
      ch.push_back(
          {changes[i].Fld, CDref(r), changes[i].Reason == ValueAdded ? ValueAdded : ValueRemoved});
    }
    if (!d.IsNull()) {
      Locks.SendChange(d, d, message, ch);
      Locks.SendChange(DataFileKey(d), d, message, ch);
    }
    return Locks.LockRecord(UserAddrOf(pck), d, pck->Code, GetPacketMem(pck)->packetid, lockType);
  } catch (...) {
    return errNoMem;
  }
}

void IncrementChangeMsg(const TDref* dref, int message) {
  if (message != RECORD_REF_CHANGED || !dref) return;
  try {
    CDref d(*dref);
    // Several reference changes to one record raise its version once: three calls take version 4
    // to 5, not 7. In a transaction the raise waits in TranzVersions until the transaction
    // succeeds.
    if (VersionIncremented.count(d)) return;
    if (Locks.IsInTransaction())
      Locks.TranzVersions.insert(d);
    else
      Locks.IncrementVersion(d);
    VersionIncremented.insert(d);
  } catch (...) {
  }
}

void ResetChangeMsg() { VersionIncremented.clear(); }

void LockRecordRead(uint32_t user, TDbRec* rec) {
  if (!rec) return;
  try {
    TDref r = rec->Dref;
    CDref d(r);
    // The answer carries the version in the record's Empty field, 0 if none is counted.
    rec->Empty = Locks.GetVersion(d);
    Locks.RecordRead(user, d);
  } catch (...) {
  }
}

uint32_t LockGetRecordVersion(const TDref* dref) {
  return dref ? Locks.GetVersion(CDref(*dref)) : 0;
}

int LockHasAnyWriteLockRegistered(const TDref* dref) {
  return dref && Locks.HasAnyWriteLock(CDref(*dref)) ? 1 : 0;
}

int LockWriteLockedByOtherClient(uint32_t user, const TDref* dref) {
  if (!dref) return 0;
  // Compares nodes, not full addresses: a write lock held by another sender of the same client
  // does not block.
  auto it = Locks.Locks.find(CDref(*dref));
  if (it == Locks.Locks.end()) return 0;
  for (auto& i : it->second->Items)
    if (i.second.IsWriteLock() && NodeOf(i.first) != NodeOf(user)) return 1;
  return 0;
}

void LockStartTransaction() { Locks.StartTransaction(); }

void LockFinishTransaction(int errNo, const TInvolved* involved) {
  try {
    std::set<uint32_t> addrs;
    std::set<CDref> drefs;
    if (involved) {
      // Without an involved list both sets stay empty, and just the duplicate rule thins out the
      // notes.
      addrs.insert(involved->Users.begin(), involved->Users.end());
      for (const TDref& d : involved->Drefs) drefs.insert(CDref(d));
    }
    Locks.FinishTransaction(errNo, addrs, drefs);
  } catch (...) {
  }
}

int LockSaveAllLocks() {
  try {
    SavedLocks = Locks;
    LocksSaved = true;
    return 0;
  } catch (...) {
    // A half-made copy is cleared, so a later restore reports errNoMem instead of using it.
    SavedLocks.Clear(true);
    LocksSaved = false;
    return errNoMem;
  }
}

int LockRestoreSavedLocks(int errNo) {
  if (!LocksSaved) return errNoMem;
  int r = 0;
  try {
    // With an error the whole manager returns to the saved state, versions included; without one
    // the copy is simply discarded. Either way the copy is used up, so each restore needs a save
    // of its own.
    if (errNo) Locks = SavedLocks;
  } catch (...) {
    r = errNoMem;
  }
  SavedLocks.Clear(true);
  LocksSaved = false;
  return r;
}

void DumpAllLocks(int perm) {
  std::string s = Locks.Dump(perm != 0);
  if (!s.empty()) PrintErrorF(0, 0, 0, "%s", s.c_str());
}

int LockManagerCount() { return Locks.Count(); }

void ResetLockManagerForTests() {
  Locks.Clear(true);
  SavedLocks.Clear(true);
  LocksSaved = false;
  VersionIncremented.clear();
  LockClockHook = GetTickCount;
}
