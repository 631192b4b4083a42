// Time stamps: see dbtime.h.
#include "dbtime.h"

#include "qvdate.h"

void CreateTimeId(TTimeId* t) {
  if (!t) return;
  t->Date = CurrDate();
  t->Time = int32_t(TickTime());
}

void CopyTimeId(TTimeId* dst, const TTimeId* src) {
  if (dst && src) *dst = *src;
}

// Neither pointer may be null here; {5, 900} against {6, 10} gives -1, as Time decides only
// between equal dates.
int CompTimeId(const TTimeId* a, const TTimeId* b) {
  if (a->Date != b->Date) return a->Date < b->Date ? -1 : 1;
  if (a->Time != b->Time) return a->Time < b->Time ? -1 : 1;
  return 0;
}

void EmptyTimeId(TTimeId* t) {
  if (t) t->Date = t->Time = 0;
}

// A null pointer counts as not empty.
bool IsEmptyTimeId(const TTimeId* t) { return t && t->Date == 0 && t->Time == 0; }
