// Index transactions and the index part of the write cache's transaction hooks.
//
// Write order (with the rules of the cache and of the header copies):
//  1. Inside a transaction nothing of it reaches a set file except through the write cache.
//  2. Anything changed before the transaction is written straight to its file before the
//     transaction changes it, so the files hold the state at startndxtr.
//  3. The end hook flushes the index sets into the write cache before the write-out, so a commit
//     writes the transaction's pages and headers together with the rest of it.
//  4. Index headers changed in the transaction may wait in memory for their super items (see
//     mod_super); the end hook's flush puts them in before any page is written, endndxtr before
//     it commits, and a rollback drops them.
// A rollback together with the cancel of the write-cache transaction therefore leaves the files
// and the engine exactly as they were at startndxtr.
#include "ndx.h"
#include "qvfcache.h"

int startndxtr() {
  __TR_NDX_WRITE = _TR;
  return 0;
}

void endndxtr() {
  // Headers still waiting (a commit without the end hook's flush) go in as part of the
  // transaction, as if they had been written when changed.
  ndx_put_pending_heads();
  __TR_NDX_WRITE = 0;
  ndx_state_commit();
}

void resetndxtr() {
  ndx_state_rollback();
  // Header copies outside the tables (the posting cursor) may hold the transaction's changes.
  ACTPOS_NDX = INDEXFILE();
  ACTPOS_NDX.ch.azon = -1;
  __TR_NDX_WRITE = 0;
}

int IdxSetFlush() { return flushindexsets(TH_FILE_ID); }
int IdxSetClose() { return closeindexsets(TH_FILE_ID); }

int NdxTrBegin() { return startndxtr() == 0 ? 0 : OTHER_NDX_ERR; }

int NdxTrEnd() {
  if (IdxSetFlush() != 0) fc_cancel();
  return 0;
}

int NdxTrBack() {
  resetndxtr();
  return 0;
}

void NdxTrAfter() { endndxtr(); }

void ndx_install_tr_hooks() {
  FcBeginF = NdxTrBegin;
  FcEndF = NdxTrEnd;
  FcBackF = NdxTrBack;
  FcAfter = NdxTrAfter;
}
