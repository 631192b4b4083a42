// The importer's index sets and key lookup (see impdb.h).
#include "impdb.h"

#include "imprecs.h"
#include "qvpath.h"
#include "recidx.h"
#include "recidx_sets.h"

int ImpOpenIndexSets() {
  ImpIndexesOn = RecIdxSetsOpen(DbPath) == 0;
  if (ImpIndexesOn) {
    RecIdxInstall();
    RecIdxInstallTrHooks();
  }
  return 0;
}

int ImpFlushIndexSets() { return ImpIndexesOn ? RecIdxSetsFlush() : 0; }

int ImpCloseIndexSets() {
  if (!ImpIndexesOn) return 0;
  ImpIndexesOn = false;
  RecIdxUninstall();
  return RecIdxSetsClose();
}

int ImpFindIndexKey(int idx, TDref* out, const char* key) {
  if (!ImpIndexesOn || !key) return 15;
  TDref d;
  return ItFindKey(idx, &d, key) == 84 ? (out ? (*out = d, 0) : 0) : 15;
}
