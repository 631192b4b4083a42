// The query runner's default set kill. Kept apart from qrun.cpp: the hit-set headers bring the
// packet layouts of the search requests, which the compiled-block header declares on its own.
#include "hitset.h"

void QRunKillViaServer(int ThNum, int node) { _SendNodeThKill(ThNum, 0, node); }
