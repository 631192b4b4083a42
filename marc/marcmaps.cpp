// Lookups over the generated mapping tables (marc_maps.cpp). See marcmaps.h.
#include "marcmaps.h"

#include <algorithm>

// Looks a code up by binary search in the array picked by marc21, so both arrays must stay sorted
// by ascending Code. An unknown code gives nullptr and sets count, when given, to 0.
const TMapEntry* FindMapTable(bool marc21, int code, unsigned* count) {
  const TMapTable* t = marc21 ? MapTables21 : MapTablesHun;
  unsigned n = marc21 ? MapTables21Count : MapTablesHunCount;
  const TMapTable* e =
      std::lower_bound(t, t + n, code, [](const TMapTable& a, int c) { return a.Code < c; });
  if (e == t + n || e->Code != code) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = e->Count;
  return e->Entries;
}

bool MapCodeAuthorityOnly(int code) {
  return code == 1020 || code == 1021 || code == 1051 || code == 1052 || code == 1053;
}
