// The query runner's stored queries: found by reference or by the stored-query name index, their
// text read from the record (qrun.h).
#include <cstring>

#include "fab_dbrec.h"
#include "labrec.h"
#include "qrun.h"
#include "recidx.h"

namespace {

enum : int { kStoredIndex = 41, kStoredTextFld = 43 };

int FindStored(const char* own, const char* ascii, TDref* d) {
  if (std::strncmp(ascii, "&&", 2) == 0)
    return check_dref(ascii + 2, 0, d) == 0 ? 0 : KEY_NOT_FOUND;
  // ItFindKey reads the key with its end mark and a reference's room behind it: pad the text.
  std::string key(own);
  key.append(8, '\0');
  return ItFindKey(kStoredIndex, d, key.data()) == KEY_EXIST ? 0 : KEY_NOT_FOUND;
}

int ReadStored(const TDref& d, std::string* text) {
  CAutoMr mr;
  TDref ref = d;
  if (int e = ReadDbRec(&mr, &ref)) return e > 0 ? e : -e;
  unsigned size = 0;
  const char* p = static_cast<const char*>(GetAddrSizeR(&mr, kStoredTextFld, 0, &size));
  if (!p || !size) return -1;
  *text = std::string(p, strnlen(p, size));
  return text->empty() ? -1 : 0;
}

}  // namespace

TQRunFindStored QRunFindStoredHook = FindStored;
TQRunReadStored QRunReadStoredHook = ReadStored;
