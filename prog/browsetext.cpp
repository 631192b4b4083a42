// Text conversions of the browse answer (browsetext.h).
#include "browsetext.h"

#include <cstring>

#include "qvunicode.h"
#include "qvuserstr.h"

namespace browsetext {

std::string OwnIso(const char* iso) {
  // Room for two output bytes per input byte and a NUL: 10 characters get 21 bytes.
  std::string own(std::strlen(iso) * 2 + 1, '\0');
  AsciiToUser(iso, &own[0]);
  own.resize(std::strlen(own.c_str()));
  return own;
}

std::string IsoOfOwn(const std::string& own) {
  return VarkonaToIso(own.c_str(), unsigned(own.size()));
}

void CwiName(const char* iso, char* out, size_t n) {
  if (!n) return;
  std::memset(out, 0, n);
  std::wstring w = IsoToUnicode(iso);
  UnicodeToCwiStringEx(out, unsigned(n), w.c_str(), int(w.size()), 0);
  // Terminates the name even if the conversion filled all n bytes; the return on zero n keeps this
  // index valid.
  out[n - 1] = 0;
}

}  // namespace browsetext
