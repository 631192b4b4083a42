// The database instance: "[name]" as the first program argument.
#include <cstring>
#include <string>

#include "dbdesc.h"
#include "qvargs.h"

static bool g_dbNameDone = false;

void ResetDbName() {
  g_dbNameDone = false;
  _DbExt[0] = 0;
  DbExt = _DbExt;
}

bool ValidDbName(const std::string& name) {
  if (name.empty() || name.size() > DB_NAME_MAX) return false;
  for (unsigned char c : name) {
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
  // A name refused stays an argument, which the program refuses.
  if (!ValidDbName(std::string(a + 1, n))) return;
  _DbExt[0] = '.';
  std::memcpy(_DbExt + 1, a + 1, n);
  _DbExt[n + 1] = 0;
  a[0] = 0;
}
