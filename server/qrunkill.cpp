// The query runner's default set kill. Kept apart from qrun.cpp: the hit-set headers bring the
// packet layouts of the search requests, which the compiled-block header declares on its own.
#include "hitset.h"
#include "qrun.h"

void QRunKillViaServer(int ThNum, int node) { _SendNodeThKill(ThNum, 0, node); }

int QRunNewDrefSet(int node) { return NewThSet(rfNO_NEED, 0, uint16_t(node)); }
bool QRunAddDref(int ThNum, const TDref& dref) { return ThAddDel(ThNum, &dref, nullptr, 1) == 1; }
bool QRunSetExists(int ThNum) {
  INDEXFILE s;
  return ThNum >= SPECNDX_ID && ThNum <= 0x7FFF && prepare_ndx_ptr(ThNum, &s) == 0;
}
