// The database instance: "[name]" as the first program argument.
#include <cstring>

#include "dbdesc.h"

static bool g_dbNameDone = false;

void ResetDbName() {
  g_dbNameDone = false;
  _DbExt[0] = 0;
  DbExt = _DbExt;
}

// The instance name goes into file and directory names: letters, digits, '_' and '-' only, at
// most DB_NAME_MAX of them. A name refused stays an argument, which the program refuses.
static bool ValidInstanceName(const char* s, size_t n) {
  if (n == 0 || n > DB_NAME_MAX) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void GetDbName(int argc, char** argv) {
  if (g_dbNameDone) return;
  g_dbNameDone = true;
  if (argc < 2 || !argv || !argv[1]) return;
  char* a = argv[1];
  size_t len = std::strlen(a);
  if (len < 2 || a[0] != '[' || a[len - 1] != ']') return;
  size_t n = len - 2;
  if (!ValidInstanceName(a + 1, n)) return;
  _DbExt[0] = '.';
  std::memcpy(_DbExt + 1, a + 1, n);
  _DbExt[n + 1] = 0;
  a[0] = 0;
}
