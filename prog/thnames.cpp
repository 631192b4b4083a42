// Names the hit-set service answers with (thnames.h).
#include "thnames.h"

#include "dbdesc.h"
#include "qvunicode.h"

std::string DfLongNameCwi(int df) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !Dbase_IsDf(d, df)) return std::string();
  size_t i = size_t(df - d->DfOff);
  if (i >= d->DfLNames.size() || !d->DfLNames[i]) return std::string();
  wchar_t w[256] = {};
  IsoToUnicodeString(w, 256, d->DfLNames[i]);
  char cwi[256] = {};
  UnicodeToCwiString(cwi, sizeof cwi, w);
  return std::string(cwi);
}
