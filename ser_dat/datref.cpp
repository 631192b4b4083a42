// The storage engine's reference hooks of the server and the lock count of the status text; see
// srvtranz.h.
#include "lockmgr.h"
#include "recidx.h"
#include "srvloop.h"
#include "srvtranz.h"

int RecordWriteLockedByOther(const TDref* ref) {
  if (!ref) return 0;
  // With no current request the address is 0, so a write lock held by a node other than 0 counts
  // as another client's.
  uint32_t user = req_pck ? UserAddrOf(req_pck) : 0;
  return LockWriteLockedByOtherClient(user, ref) ? REC_WRITE_LOCKED : 0;
}

int _RecRefLockMsg(const TDref* ref, int n, const REF_FLD_CHG* chg) {
  if (!req_pck || !ref) return 0;
  unsigned node = ClientNode(GetPacketMem(req_pck)->client);
  // A node outside the user table gets no feature flags, so only the plain RECORD_CHANGED below
  // goes out.
  uint32_t flags = node < USER_NODES ? _UserInfoArr[node].ClientFeatureFlags : 0;
  // A client with both flags takes this branch alone.
  if (flags & CLIENT_REF_LOCK_MSGS)
    SendChangeMsg(req_pck, ref, RECORD_REF_CHANGED, NO_LOCK_REQ, n, chg, 1);
  else if (flags & CLIENT_RECORD_VERSIONS)
    IncrementChangeMsg(ref, RECORD_REF_CHANGED);
  SendChangeMsg(req_pck, ref, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
  return 0;
}

void InstallRefHooks() {
  __RecRefLockMsg = _RecRefLockMsg;
  __RecordHasAnyWriteLock = RecordWriteLockedByOther;
  LockGetCount = LockManagerCount;
}

void RemoveRefHooks() {
  // Resets a hook only while it still points here, so a handler installed since then stays in
  // place.
  if (__RecRefLockMsg == _RecRefLockMsg) __RecRefLockMsg = _NULLRecRefLockMsg;
  if (__RecordHasAnyWriteLock == RecordWriteLockedByOther) __RecordHasAnyWriteLock = nullptr;
}
