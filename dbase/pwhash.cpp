// Password hashes (pwhash.h).
#include "pwhash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "qvdefs.h"
#include "qvunicode.h"

namespace {

// Own-set text <-> the crypt text (ASCII).
std::string OwnToAscii(const char* s) { return UnicodeToUtf8(VarkonaToUnicode(s)); }
std::string AsciiToOwn(const char* s) { return UnicodeToVarkona(Utf8ToUnicode(s)); }

}  // namespace

int MakePasswordHash(const char* password, std::string* stored) {
  if (!password || !stored) return errInvalidParameter;
  // A null source makes the library draw random bytes from the system; count 0 takes its default
  // cost. The string is allocated, hence the free.
  char* salt = crypt_gensalt_ra("$y$", 0, nullptr, 0);
  if (!salt) return QVFILE_OTHER_ERR;
  auto data = std::make_unique<crypt_data>();
  memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(password, salt, data.get());
  free(salt);
  // crypt_r can report failure by a text starting with * instead of null.
  if (!h || h[0] != '$') {
    explicit_bzero(data.get(), sizeof(crypt_data));
    return QVFILE_OTHER_ERR;
  }
  *stored = AsciiToOwn(h);
  // h points into data, so the wipe must follow the copy into *stored.
  explicit_bzero(data.get(), sizeof(crypt_data));
  return 0;
}

bool CheckPasswordHash(const char* password, const char* stored) {
  if (!password || !stored || !*stored) return false;
  // The stored hash doubles as the setting: crypt_r takes method, cost and salt from it, so the
  // right password reproduces it.
  std::string setting = OwnToAscii(stored);
  if (setting.size() < 4 || setting[0] != '$') return false;
  auto data = std::make_unique<crypt_data>();
  memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(password, setting.c_str(), data.get());
  bool ok = false;
  if (h && h[0] == '$') {
    size_t n = strlen(h);
    // Unequal lengths set a bit here, so equal leading bytes alone cannot match.
    unsigned diff = unsigned(n ^ setting.size());
    for (size_t i = 0; i < setting.size(); i++)
      diff |= unsigned(uint8_t(setting[i]) ^ uint8_t(i < n ? h[i] : 0));
    ok = diff == 0;
  }
  explicit_bzero(data.get(), sizeof(crypt_data));
  return ok;
}
