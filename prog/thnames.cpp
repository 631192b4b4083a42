// Names the hit-set service answers with (thnames.h).
#include "thnames.h"

#include "dbdesc.h"
#include "qvunicode.h"
#include "qvuserstr.h"

#include <cstdint>

// Supplies display names: a data file's long name, converted through Unicode to CWI, and the
// automatic names of hit sets, built in ASCII, passed through one conversion and read back into
// numbers.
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

namespace {
// The buffer starts zero-filled, and the result ends at its first zero byte.
std::string Own(const std::string& ascii) {
  std::string buf(2 * ascii.size() + 2, '\0');
  AsciiToUserN(ascii.c_str(), &buf[0], unsigned(buf.size()));
  return std::string(buf.c_str());
}
}  // namespace

std::string ThAutoNameWord() { return Own("Halm"); }
std::string ThPlaceholderName() { return Own("Halm_uj_"); }
std::string ThAutoName(unsigned n) { return Own("Halm;" + std::to_string(n)); }

unsigned ThAutoNameNumber(const char* own) {
  if (!own) return 0;
  static const std::string prefix = Own("Halm;"), digits = Own("0123456789");
  std::string s(own);
  // A position in digits equals the digit's value only if the conversion kept one byte per digit.
  if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0 || digits.size() != 10)
    return 0;
  uint64_t n = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    size_t d = digits.find(s[i]);
    // Tested before the multiply, so n reaches at most 1000000009.
    if (d == std::string::npos || n > 100000000) return 0;
    n = n * 10 + d;
  }
  return unsigned(n);
}
