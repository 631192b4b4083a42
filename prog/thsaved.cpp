// Saved hit sets in records (thsaved.h).
#include "thsaved.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fab_dbrec.h"
#include "hitset.h"
#include "journal.h"
#include "ndx.h"
#include "proghooks.h"
#include "qvdefs.h"
#include "qvfcache.h"
#include "thcont.h"
#include "thnames.h"
#include "thowner.h"

namespace {

// Zero lets StoreSet go on; any other value is returned as its error.
int NoRight(PPacket, const TDref*) { return 0; }
bool NotLocked(const TDref*) { return false; }

size_t LenOf(PPacket p) { return GetPacketMem(p)->length; }
// 0 and 0xFFFF both mark an entry without a set. FixRecord writes -1 for an invalid set, which the
// uint16_t casts read back as 0xFFFF.
bool IsSetNum(unsigned v) { return v != 0 && v != 0xFFFF; }
// The raw bytes serve as the set element, so one user listed twice counts once;
// UpdateOthRecordsAtStart copies them back into a TDref.
std::string Key6(const TDref& d) {
  return std::string(reinterpret_cast<const char*>(&d), sizeof d);
}

// The record's bytes, to tell whether anything changed.
std::string Image(PMemRec mr) {
  return std::string(reinterpret_cast<const char*>(mr->DbRec), DBREC_SIZE(mr->DbRec));
}

unsigned Num(PMemRec mr, unsigned f, unsigned i) { return uint16_t(GetIntR(mr, f, i)); }
std::string Text(PMemRec mr, unsigned f, unsigned i) {
  unsigned sz = 0;
  const char* p = static_cast<const char*>(GetAddrSizeR(mr, f, i, &sz));
  // The field's size bounds the text when it holds no zero byte.
  return p ? std::string(p, strnlen(p, sz)) : std::string();
}

// A hit set that exists (1152 and above).
bool SetExists(unsigned th, INDEXFILE* idx) {
  // The range is tested first, so only hit-set numbers are opened. On success idx holds the set's
  // header, which FixRecord reads for the owner.
  return th >= SPECNDX_ID && th != TH_NONE && prepare_ndx_ptr(int(th), idx) == 0;
}

// Listings of sets by users, gathered at start-up.
typedef std::map<unsigned, std::set<std::string>> TListing;

// Repairs the record in memory and returns the number of changes; storing it is left to the
// caller. Moving a set to another session alters the set's header, not the record, so it is not
// counted.
int FixRecord(PMemRec mr, uint16_t client, const TDref* user, TListing* listing) {
  int changes = 0;
  const unsigned rep[3] = {OTH_NUMS, OTH_NAMES, OTH_COMMENTS};
  // 1. Fields 42, 41 and 40 cut to the length of the shortest.
  unsigned m =
      std::min({GetRepNum(mr, OTH_NUMS), GetRepNum(mr, OTH_NAMES), GetRepNum(mr, OTH_COMMENTS)});
  for (unsigned f : rep)
    while (GetRepNum(mr, f) > m) {
      // Cutting from the end keeps the remaining numbers, names and comments paired by index:
      // lengths 5, 4 and 4 all become 4.
      DelFldR(mr, f, GetRepNum(mr, f) - 1);
      ++changes;
    }
  // One index describes one set across the three fields, so an entry leaves all of them together.
  auto delEntry = [&](unsigned i) {
    for (unsigned f : rep) DelFldR(mr, f, i);
    ++changes;
  };
  // 2. Duplicates of the single number and of each listed number, and empty entries beside them.
  if (GetRepNum(mr, OTH_NUM)) {
    unsigned v = uint16_t(GetInt(mr, OTH_NUM));
    if (IsSetNum(v))
      for (unsigned j = GetRepNum(mr, OTH_NUMS); j-- > 0;) {
        // Counting j down means a deletion shifts only entries that were already checked.
        unsigned w = Num(mr, OTH_NUMS, j);
        if (w == v || !IsSetNum(w)) delEntry(j);
      }
  }
  for (unsigned i = 0; i < GetRepNum(mr, OTH_NUMS); ++i) {
    unsigned v = Num(mr, OTH_NUMS, i);
    if (!IsSetNum(v)) continue;
    for (unsigned j = GetRepNum(mr, OTH_NUMS); j-- > 0;) {
      if (j == i) continue;
      unsigned w = Num(mr, OTH_NUMS, j);
      if (w == v || !IsSetNum(w)) {
        delEntry(j);
        // A deletion below i moves the kept entry down one place. With 0xFFFF, 1200 and i = 1,
        // deleting entry 0 leaves 1200 at index 0, and i must follow it.
        if (j < i) --i;
      }
    }
  }
  // 3-4. Placeholder names become the next automatic names.
  unsigned high = 0;
  // The highest number in use is found before any placeholder is replaced, so new names continue
  // after it: with 3 and 7 present, the placeholders become 8, 9 and so on.
  if (GetRepNum(mr, OTH_NAME))
    high = std::max(high, ThAutoNameNumber(Text(mr, OTH_NAME, 0).c_str()));
  for (unsigned i = 0; i < GetRepNum(mr, OTH_NAMES); ++i)
    high = std::max(high, ThAutoNameNumber(Text(mr, OTH_NAMES, i).c_str()));
  const std::string ph = ThPlaceholderName();
  if (GetRepNum(mr, OTH_NAME) && Text(mr, OTH_NAME, 0) == ph) {
    ModCstr(mr, OTH_NAME, ThAutoName(++high).c_str());
    ++changes;
  }
  for (unsigned i = 0; i < GetRepNum(mr, OTH_NAMES); ++i)
    if (Text(mr, OTH_NAMES, i) == ph) {
      ModCstrR(mr, OTH_NAMES, i, ThAutoName(++high).c_str());
      ++changes;
    }
  // 5. Every number: an invalid set becomes 0xFFFF; a valid one moves to the new session when it
  // is this user's.
  auto check = [&](unsigned f, unsigned i, bool single) {
    unsigned v = single ? uint16_t(GetInt(mr, f)) : Num(mr, f, i);
    if (!IsSetNum(v)) return;
    INDEXFILE idx;
    if (!SetExists(v, &idx)) {
      // A set whose header page its check refused is not known to be gone: its number stays.
      if (v >= SPECNDX_ID && v != TH_NONE && ThIndexDamaged(prepare_ndx_ptr(int(v), &idx))) {
        PrgTestLine("OthFixRecord: %d halmaz serult", int(v));
        return;
      }
      PrgTestLine("OthFixRecord: %d halmaz ervenytelen", int(v));
      if (single)
        ModInt(mr, f, -1);
      else
        ModIntR(mr, f, i, -1);
      ++changes;
      return;
    }
    // Recorded before the ownership tests, so the start-up pass, which runs with client 0xFFFF,
    // gathers its listing although it moves nothing.
    if (listing && user) (*listing)[v].insert(Key6(*user));
    if (client == 0xFFFF || !user) return;
    unsigned old = idx.ch.user;
    if (old == client) return;
    TDref u;
    // A parked set (header user 0) is matched against its remembered owner; otherwise the user of
    // the node in the header decides. An unknown user counts as someone else.
    bool mine = old == 0 ? ThOwnerUser(int(v), &u) && DREFEQ(&u, user)
                         : PrgNodeUserHook(old, &u) && DREFEQ(&u, user);
    if (!mine) {
      PrgTestLine("OthFixRecord: %d tulaj mas", int(v));
      return;
    }
    if (ThMoveToNode(int(v), client, *user) == 0)
      PrgTestLine("OthFixRecord: %d/%d->%d", int(v), int(old), int(client));
  };
  if (GetRepNum(mr, OTH_NUM)) check(OTH_NUM, 0, true);
  for (unsigned i = 0; i < GetRepNum(mr, OTH_NUMS); ++i) check(OTH_NUMS, i, false);
  // 6. One of the three fields empty: all three go.
  if (!GetRepNum(mr, OTH_NUMS) || !GetRepNum(mr, OTH_NAMES) || !GetRepNum(mr, OTH_COMMENTS))
    for (unsigned f : rep)
      if (GetRepNum(mr, f)) {
        DelFld(mr, f);
        ++changes;
      }
  return changes;
}

// The saved-set records of index 31: (user, record), in key order.
int OthRecords(std::vector<std::pair<TDref, TDref>>* out) {
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(OTH_INDEX, &idx)) return e;
  clearkey(&idx);
  char key[NDX_MAX_KEYPART + 8];
  uint8_t d[NDX_MAX_DATA];
  int e;
  while ((e = nextprev_exp(&idx, d, nullptr, key, 0, 1)) == 0) {
    TDref user, rec;
    // The key begins with the user's reference, and the data holds the record's.
    memcpy(&user, key, sizeof user);
    memcpy(&rec, d, sizeof rec);
    if (rec.RecId.Dfile == OTH_DFILE) out->push_back({user, rec});
  }
  // The index's end; any other error is a page its check refused: not a shorter list.
  return e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR ? 0 : errBadDbase;
}

int UpdateRecords(const TDref* UserDref, uint16_t client, TListing* listing) {
  std::vector<std::pair<TDref, TDref>> recs;
  // The whole list is gathered first, so an index walk that fails changes no record.
  if (int e = OthRecords(&recs)) return e;
  for (auto& [user, rec] : recs) {
    if (UserDref && !DREFEQ(&user, UserDref)) continue;
    TMemRec mr;
    TDref r = rec;
    if (ReadDbRec(&mr, &r) == 0 && mr.DbRec) {
      // FixRecord runs even for a locked record, so its ownership moves and listing still happen;
      // only the store is held back.
      if (FixRecord(&mr, client, &user, listing) && !PrgRecWriteLockedHook(&rec))
        PrgStoreRecHook(&mr, 0);
      FreeMemRec(&mr);
    }
    // With a user given, only that user's first record is handled, even when reading it failed.
    if (UserDref) break;
  }
  return 0;
}

}  // namespace

int (*PrgRecWriteRightHook)(PPacket, const TDref*) = NoRight;
bool (*PrgRecWriteLockedHook)(const TDref*) = NotLocked;
int (*PrgStoreRecHook)(PMemRec, unsigned) = DefaultStoreRec;

// The journal entry is written before the record changes, both between fc_begin and fc_end. If
// either fails, fc_cancel comes before the closing fc_end and the first error is returned.
int DefaultStoreRec(PMemRec mr, unsigned node) {
  if (int e = fc_begin()) {
    fc_end();
    return e;
  }
  TDref id = mr->DbRec->Dref;
  int e = JournalOn && JP.FileHandle >= 0
              ? JournalData(jitCHANGE_REC, &id, uint8_t(node), mr->DbRec, DBREC_SIZE(mr->DbRec))
              : 0;
  if (!e) e = ChangeDbRec(mr);
  if (e) {
    fc_cancel();
    fc_end();
    return e;
  }
  return fc_end();
}

// Writes a set's references into a record field and answers with the record. On 0 the request has
// been freed; on an error it is still allocated, because ServeSavedSet needs it for the error
// answer.
int StoreSet(PPacket p) {
  if (LenOf(p) < sizeof(rpStoreSet)) return errInvSerReq;
  rpStoreSet rq;
  memcpy(&rq, p, sizeof rq);
  unsigned node = ClientNode(GetPacketMem(p)->client);
  // Tested before the mask below, which would turn 0xFFFF into 0x7FFF.
  bool hasSet = IsSetNum(rq.ThNum);
  unsigned th = rq.ThNum & 0x7FFF;
  if (hasSet && (th < SPECNDX_ID || th == TH_NONE)) return errThCheck;
  if (hasSet)
    if (int e = ThOwnerError(rq.ThNum, node, 0, 0x120, errThCheck)) return e;
  TMemRec mr;
  TDref rec = rq.Record;
  if (int e = ReadDbRec(&mr, &rec)) return e;
  struct Free {
    PMemRec m;
    ~Free() { FreeMemRec(m); }
  } guard{&mr};
  if (FLD_TYPE(&mr, rq.Fld) != REP_DREF_FLD) return errModRecord;
  INDEXFILE idx;
  if (hasSet)
    if (int e = prepare_ndx_ptr(int(th), &idx)) return ThIndexDamaged(e) ? errBadDbase : e;
  std::string before = Image(&mr);
  // Without a set the field is simply emptied. With one, flag bit 0 replaces the old contents;
  // otherwise the references are appended after them.
  if ((!hasSet || (rq.Flags & 1)) && GetRepNum(&mr, rq.Fld)) DelFld(&mr, rq.Fld);
  if (hasSet) {
    TDref d;
    char key[TH_KEY_BUF];
    int err;
    for (const char* k = GetThFirst(int(th), &d, key, &err); k;) {
      if (ModDrefR(&mr, rq.Fld, GetRepNum(&mr, rq.Fld), &d) != 1) return errModRecord;
      // The next entry goes to separate buffers because d and key are the position GetThNext
      // continues from.
      TDref nd;
      char nk[TH_KEY_BUF];
      k = GetThNext(int(th), &d, key, &nd, nk, &err);
      d = nd;
      memcpy(key, nk, sizeof key);
    }
    if (err) return err;  // not the set's end: nothing is stored from a set read short
  }
  // An unchanged record needs neither the write right nor a store, but is still sent back.
  if (Image(&mr) != before) {
    if (int e = PrgRecWriteRightHook(p, &rec)) return e;
    if (int e = PrgStoreRecHook(&mr, node)) return e;
  }
  size_t n = DBREC_SIZE(mr.DbRec);
  PPacket a = X_AllocPacket(n, p);
  if (!a) return errNoMem;
  memcpy(a, mr.DbRec, n);
  TDbRec* h = reinterpret_cast<TDbRec*>(a);
  h->Code = saRecord;
  h->ReqComm = srStoreSet;
  h->LockRes = 0;
  h->LockReq = WRITE_LOCK;
  h->ThComms = 0;
  if (!PrgSendPacketHook(a, p)) _FreePacket(a);
  _FreePacket(p);
  return 0;
}

// Adds the references of a record field to the given set, or to a new one. After a failure a set
// made here is killed, while a given set keeps the entries already added.
int LoadSet(PPacket p) {
  if (LenOf(p) < sizeof(rpStoreSet)) return errInvSerReq;
  rpStoreSet rq;
  memcpy(&rq, p, sizeof rq);
  unsigned node = ClientNode(GetPacketMem(p)->client);
  bool hasSet = IsSetNum(rq.ThNum);
  unsigned th = rq.ThNum & 0x7FFF;
  if (hasSet && (th < SPECNDX_ID || th == TH_NONE)) return errThCheck;
  if (hasSet)
    if (int e = ThOwnerError(rq.ThNum, node, 0, 0x121, errThCheck)) return e;
  TMemRec mr;
  TDref rec = rq.Record;
  if (int e = ReadDbRec(&mr, &rec)) return e;
  struct Free {
    PMemRec m;
    ~Free() { FreeMemRec(m); }
  } guard{&mr};
  unsigned n = GetRepNum(&mr, rq.Fld);
  TFieldType t = FLD_TYPE(&mr, rq.Fld);
  if (!n) return errFldEmpty;
  // Both the repeated and the single reference field are accepted.
  if (t != REP_DREF_FLD && t != DREF_FLD) return OTHER_NDX_ERR;
  int made = -1;
  if (!hasSet) {
    made = NewThKind(rfDEFAULT, false, uint16_t(node));
    if (made < 0) return ThMakeError();
    th = unsigned(made);
  }
  for (unsigned i = 0; i < n; ++i) {
    unsigned sz = 0;
    const void* a = GetAddrSizeR(&mr, rq.Fld, i, &sz);
    TDref d;
    if (a && sz >= sizeof d) memcpy(&d, a, sizeof d);
    INDEXFILE t;
    int err = 0, o = prepare_ndx_ptr(int(th), &t);
    // The order of the tests matters: d is used only once its size is known to suffice, and t only
    // after it was opened. Null references are skipped without an error.
    if (!a || sz < sizeof d || o || (!IsNullDref(&d) && !ThAddDel2(&t, &d, nullptr, 1, &err))) {
      if (made >= 0) _SendNodeThKill(made, 0, node);
      return err ? err : ThIndexDamaged(o) ? errBadDbase : OTHER_NDX_ERR;
    }
  }
  int err;
  int32_t size = GetThSize(int(th), &err);
  if (err) {
    if (made >= 0) _SendNodeThKill(made, 0, node);
    return err;
  }
  SendNTh(p, int(th), size, saThNew);
  return 0;
}

// Errors become the answer here, so the caller gets 0 in either case.
int ServeSavedSet(PPacket p) {
  int e = p->Code == srStoreSet ? StoreSet(p) : p->Code == srLoadSet ? LoadSet(p) : errInvSerReq;
  if (e) PrgSendErrorHook(p, e);
  return 0;
}

int OthFixRecord(PMemRec OthRec, uint16_t client, const TDref* user) {
  return FixRecord(OthRec, client, user, nullptr);
}

// A null UserDref handles the records of all users.
int _UpdateOthRecords(const TDref* UserDref, uint16_t client) {
  return UpdateRecords(UserDref, client, nullptr);
}

int UpdateOthRecordsAtStart() {
  TListing listing;
  UpdateRecords(nullptr, 0xFFFF, &listing);
  for (auto& [th, users] : listing) {
    // Only a set listed by exactly one user gets an owner: if two users list set 1200, nothing
    // tells whose it is.
    if (users.size() != 1) continue;
    TDref u;
    memcpy(&u, users.begin()->data(), sizeof u);
    ThOwnerSetUser(int(th), u);
  }
  // Counted after the loop, so sets that have just been given an owner are left out.
  return ThUnownedParked();
}
