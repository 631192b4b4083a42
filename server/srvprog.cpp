// The server's side of the search engine (srvprog.h).
#include "srvprog.h"

#include <cstdio>
#include <cstring>

#include "dbdesc.h"
#include "errans.h"
#include "fab_dbrec.h"
#include "hitset.h"
#include "idxservice.h"
#include "intreq.h"
#include "lockmgr.h"
#include "ndx.h"
#include "pckqueue.h"
#include "proghooks.h"
#include "qrunroute.h"
#include "qvfcache.h"
#include "srvdat.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvpck.h"
#include "srvroute.h"
#include "srvtranz.h"
#include "srvuser.h"
#include "thcont.h"
#include "thowner.h"
#include "thsaved.h"
#include "thservice.h"

namespace {

int SendPacket(PPacket pck, PPacket answerTo) { return X_SendPacket(pck, answerTo); }
int SendError(PPacket pck, int err) { return X_SendError(pck, err); }
uint16_t Node() { return ActNode; }
int Flag() { return X_PacketFlag; }
uint32_t Clock(uint32_t start) { return LoopClockHook(start); }
int TestMode() { return TestModeHook(); }
void TestLine(const char* text) { PrintDebugInfoHook(text); }

// The session user of a node: the verified user record of its login.
bool NodeUser(unsigned node, TDref* user) {
  if (node < 1 || node > MAX_PCK_NODE || !_UserAuthArr[node].Verified) return false;
  *user = _UserAuthArr[node].Ref;
  return true;
}
unsigned FindUserNode(const TDref* user, int spec) {
  PPacket kept = FindUserPacket(user, spec);
  if (!kept) return 0;
  for (int n = 1; n <= MAX_PCK_NODE; ++n)
    if (_UserInfoArr[n].UserPck == kept) return unsigned(n);
  return 0;
}
void SessionEnd(int node) { ThSessionEnd(unsigned(node)); }
// Start-up: every set that names a node is parked, the saved-set records are repaired and give
// the parked sets their owners; a set listed by no user or by several stays without owner and is
// never handed out. Limit: the saved-set records are the only record of ownership that survives
// a restart.
void ParkAtStart() {
  ThParkAll();
  int n = UpdateOthRecordsAtStart();
  if (n) PrintErrorF(1, 1, 0, "Halmazok tulaj nelkul: %d", n);
}
// A login repairs the user's saved-set records and moves the user's listed sets to the node.
void UpdateOth(const TDref* user, uint16_t node) { _UpdateOthRecords(user, node); }
int WriteRight(PPacket pck, const TDref* d) { return CheckRecWriteRight(pck, d, WRITE_LOCK, 0); }
bool WriteLocked(const TDref* d) { return LockHasAnyWriteLockRegistered(d) != 0; }
// A saved-set record stored as the data service stores a change: one write-cache bracket (with
// the index transaction), the journal item jitCHANGE_REC with the record written before its first
// byte reaches a file.
int StoreRec(PMemRec mr, unsigned node) {
  if (ModifyDisabledErr) return ModifyDisabledErr;
  LockStartTransaction();
  int e = fc_begin();
  if (!e) {
    _FlushNeed |= ftDataFlush | ftIdxFlush;
    ArmRecJournal(jitCHANGE_REC, &mr->DbRec->Dref, uint8_t(node), mr->DbRec, DBREC_SIZE(mr->DbRec));
    e = ChangeDbRec(mr);
    if (e) fc_cancel();
  }
  int r = fc_end();
  if (!e) e = r;
  LockFinishTransaction(e, nullptr);
  return e;
}

// The last count of the waiting pages, and the cache's count of changed pages when it was made.
unsigned g_counted = 0;
unsigned long g_dirtiedAtCount = 0;

void CountWaiting() {
  g_counted = WaitingIndexPages();
  g_dirtiedAtCount = NdxPagesDirtied;
}
int NoChange(void*) { return 0; }
void AfterPacket() { WriteOutWaitingPages(); }

}  // namespace

unsigned WaitingIndexPages() {
  unsigned n = 0;
  if (MAIN_SET.mrec)
    for (unsigned s = 0; s < MAIN_SET.psize; ++s)
      if (MAIN_SET.mrec[s].status & UPDATE) ++n;
  return n;
}

int WaitingPagesFull() {
  if (fc_deep || ModifyDisabledErr || _FatalError) return 0;
  if (g_counted >= HITSET_PAGES_BOUND) return 1;
  unsigned long since = NdxPagesDirtied - g_dirtiedAtCount;
  if (g_counted + since < HITSET_PAGES_BOUND || since < PAGES_COUNT_EVERY) return 0;
  CountWaiting();
  return g_counted >= HITSET_PAGES_BOUND ? 1 : 0;
}

int WriteOutWaitingPages() {
  if (!WaitingPagesFull()) return 0;
  // Another bracket or the cache's own evictions may have written some since the count.
  if (g_dirtiedAtCount != NdxPagesDirtied) CountWaiting();
  if (g_counted < HITSET_PAGES_BOUND) return 0;
  NdxTranz(NoChange, nullptr);
  CountWaiting();
  // A write-out that failed leaves them: the next count waits for the reads again, so that work
  // is not cut into single items meanwhile.
  if (g_counted >= HITSET_PAGES_BOUND) g_counted = 0;
  return 1;
}

namespace {

// The error that refuses a saved-set request of the session, 0 when it may be served.
int SavedSetRefusal(PPacket p) {
  const uint16_t node = ClientNode(GetPacketMem(p)->client);
  const uint8_t need = uint8_t(p->Code == srStoreSet ? RIGHT_READ | RIGHT_WRITE : RIGHT_READ);
  if ((DatRightsHook(node) & need) != need) return BAD_ACCESS_CODE;
  if (p->Code != srStoreSet || GetPacketMem(p)->length < sizeof(rpStoreSet)) return 0;
  rpStoreSet rq;
  memcpy(&rq, p, sizeof rq);
  const uint8_t df = rq.Record.RecId.Dfile;
  if (Dbase_IsDf(DbaseInfo, df) && Dbase_RtSecretField(TDB_rt(_Dbase_DfRt(df))))
    return BAD_ACCESS_CODE;
  return 0;
}

// The format word at off of the body (false when the body is shorter: the service refuses it).
bool FormatWord(PPacket p, size_t off, uint16_t* fl) {
  if (GetPacketMem(p)->length < off + 2) return false;
  memcpy(fl, reinterpret_cast<const uint8_t*>(p) + off, 2);
  return true;
}

// Whether the index or set that a key listing names (its number at byte 2) has references for
// keys, whose texts in the listing are the records' display strings.
bool ListsReferences(PPacket p) {
  int16_t id;
  if (GetPacketMem(p)->length < 4) return false;
  memcpy(&id, reinterpret_cast<const uint8_t*>(p) + 2, sizeof id);
  INDEXFILE idx;
  return id >= 0 && prepare_ndx_ptr(id, &idx) == 0 && idx.ch.ktype == DREF_FLD;
}

// Whether a request of the hit-set or the index service would put texts made from records (display
// strings, sort strings) into a set's keys or into a listing: sets made under a format word that
// asks record strings (NeedRecStr), a sort by a sort-definition record, and a key listing of
// references under a display form (every form but 511 shows them as the records' display
// strings).
bool AsksRecordTexts(PPacket p) {
  uint16_t fl = 0;
  switch (p->Code) {
    case srThNew:
    case srFindKeyRec:
    case srOrFindKeyRec:
    case srFindKapcsRec:
    case srOrFindKapcsRec: return FormatWord(p, p->Code == srThNew ? 2 : 4, &fl) && NeedRecStr(fl);
    case srThLimit: return FormatWord(p, 4, &fl) && NeedRecStr(fl);
    case srThThOp: return FormatWord(p, 6, &fl) && NeedRecStr(fl);
    case srThProj: return FormatWord(p, 330, &fl) && NeedRecStr(fl);
    case srThSort: {
      if (!FormatWord(p, 2, &fl) || GetPacketMem(p)->length < sizeof(rpThSort)) return false;
      TDref def;
      memcpy(&def, reinterpret_cast<const uint8_t*>(p) + 4, sizeof def);
      return NeedRecStr(fl) || !IsNullDref(&def);
    }
    case srGetExpKeys:
    case srGetExpPerc:
    case srGetExpConnKeys:
    case srGetExpConnPerc: {
      const size_t off = p->Code == srGetExpKeys ? 9 : p->Code == srGetExpConnPerc ? 13 : 11;
      return FormatWord(p, off, &fl) && (fl & rfFLMASK) != rfNO_NEED && ListsReferences(p);
    }
    default: return false;
  }
}

// A session without the read right gets no texts made from records through these services.
bool ReadRightRefuses(PPacket p) {
  const uint16_t node = ClientNode(GetPacketMem(p)->client);
  return !(DatRightsHook(node) & RIGHT_READ) && AsksRecordTexts(p);
}

}  // namespace

int HitSetRoute(PPacket p) {
  if (ReadRightRefuses(p)) {
    X_SendError(p, BAD_ACCESS_CODE);
    return 0;
  }
  return X_ServPackTh(p);
}

int IndexRoute(PPacket p) {
  if (ReadRightRefuses(p)) {
    X_SendError(p, BAD_ACCESS_CODE);
    return 0;
  }
  return X_ServPackIdx(p);
}

int SavedSetRoute(PPacket p) {
  if (int e = SavedSetRefusal(p)) {
    X_SendError(p, e);
    return 0;
  }
  return ServeSavedSet(p);
}

void InstallProgServerHooks() {
  PrgPutBackHook = X_PutBackPacket;
  PrgSendPacketHook = SendPacket;
  PrgSendErrorHook = SendError;
  PrgDamageMetHook = NoteRunTimeDamage;
  PrgActNodeHook = Node;
  PrgPacketFlagHook = Flag;
  PrgClockHook = Clock;
  PrgTestModeHook = TestMode;
  PrgTestLineHook = TestLine;
  ReleaseThContHook = ReleaseContPacket;
  ReleaseKeyContHook = ReleaseContPacket;
  X_ProcessRequestHook = X_ProcessRequest;
  X_KillRequestHook = X_KillRequest;
  InstallRoutes(svInternal);
  QRunInstall();
  // The hit-set service takes group 0. Continuation packets (xxContOp, and xxContSearch and
  // xxContExp of group 3) go to their resume path, not to their group's service (the dispatcher
  // has already refused them unless the server put them back itself).
  InstallRoutes(svHitSet);
  InstallRoutes(svResume);
  PrgNodeUserHook = NodeUser;
  PrgFindUserNodeHook = FindUserNode;
  KillNodeHitSetsHook = SessionEnd;
  UpdateOthRecords = ParkAtStart;
  UpdateOthRecordsHook = UpdateOth;
  PrgRecWriteRightHook = WriteRight;
  PrgRecWriteLockedHook = WriteLocked;
  PrgStoreRecHook = StoreRec;
  InstallRoutes(svSavedSet);
  HitSetInstall();
  ThServiceInstall();
  g_counted = 0;
  g_dirtiedAtCount = NdxPagesDirtied;
  AfterPacketHook = AfterPacket;
  SliceFullHook = WaitingPagesFull;
}
