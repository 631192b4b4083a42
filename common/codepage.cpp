// Code pages of consoles and files.
#include "qvcodepage.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Converts text between three single-byte pages and UTF-8, and prints formatted ISO-8859-2 text in
// the console's page. Both ways go through one character index: a code is looked up in the source
// page's table and the same index gives the code in the target's. The console page is shared
// state, chosen by SetPrintCodePage on first use and kept until ResetPrintCodePage.
unsigned CodePagePar = 0;
unsigned PrintCodePage = 0;
bool PrintCodePageSet = false;

namespace {

// The 22 characters the pages translate, in this order: '-', Á, á, É, é, Í, í, Ó, ó, Ö, ö, Ő, ő,
// Ú, ú, Ü, ü, Ű, ű, ä, â, î.  One string of codes per page, indexed by TCodePage.
const int kChars = 22;
// Row 0 is a filler, so that the page number itself is the row index; UTF-8 has no row.
const unsigned char fns[4][kChars] = {
    {},
    {0xC4, 0x8F, 0xA0, 0x90, 0x82, 0x8D, 0xA1, 0x95, 0xA2, 0x99, 0x94,
     0xA7, 0x93, 0x97, 0xA3, 0x9A, 0x81, 0x98, 0x96, 0x84, 0x83, 0x8C},  // CWI
    {0x2D, 0xC1, 0xE1, 0xC9, 0xE9, 0xCD, 0xED, 0xD3, 0xF3, 0xD6, 0xF6,
     0xD5, 0xF5, 0xDA, 0xFA, 0xDC, 0xFC, 0xDB, 0xFB, 0xE4, 0xE2, 0xEE},  // ISO-8859-2
    {0x2D, 0xB5, 0xA0, 0x90, 0x82, 0xD6, 0xA1, 0xE0, 0xA2, 0x99, 0x94,
     0x8A, 0x8B, 0xE9, 0xA3, 0x9A, 0x81, 0xEB, 0xFB, 0x84, 0x83, 0x8C},  // 852
};
// UTF-8: each sequence as one 16-bit value, first byte in the low half; ended by 0.
const uint16_t utf_table[kChars + 1] = {
    0x002D, 0x81C3, 0xA1C3, 0x89C3, 0xA9C3, 0x8DC3, 0xADC3, 0x93C3, 0xB3C3, 0x96C3, 0xB6C3, 0x90C5,
    0x91C5, 0x9AC3, 0xBAC3, 0x9CC3, 0xBCC3, 0xB0C5, 0xB1C5, 0xA4C3, 0xA2C3, 0xAEC3, 0,
};
const char plain[kChars + 1] = "-AaEeIiOoOoOoUuUuUuaai";

bool SinglePage(unsigned cp) { return cp >= kkCWI && cp <= kk852; }

int FindByte(unsigned cp, unsigned char b) {
  for (int i = 0; i < kChars; ++i)
    if (fns[cp][i] == b) return i;
  return -1;
}

int FindUtf8(uint16_t packed) {
  for (int i = 0; utf_table[i]; ++i)
    if (utf_table[i] == packed) return i;
  return -1;
}

// Just these two spellings count, and they may stand anywhere in the value, as in "en_US.UTF-8".
bool EnvHasUtf8(const char* name) {
  const char* v = getenv(name);
  return v && (strstr(v, ".UTF-8") || strstr(v, ".utf8"));
}

}  // namespace

// CodePagePar, when set, wins over the environment; without a UTF-8 locale the page is kkISO2.
unsigned SetPrintCodePage() {
  if (CodePagePar)
    PrintCodePage = CodePagePar;
  else if (EnvHasUtf8("LC_CTYPE") || EnvHasUtf8("LANG"))
    PrintCodePage = kkUTF8;
  else
    PrintCodePage = kkISO2;
  PrintCodePageSet = true;
  return PrintCodePage;
}

void ResetPrintCodePage() {
  CodePagePar = 0;
  PrintCodePage = 0;
  PrintCodePageSet = false;
}

// Cuts the text to cbDst - 1 characters and ends it with NUL: "abcdef" into 4 bytes gives "abc"
// and returns 3. A null src gives an empty string.
unsigned SafeStringCopy(char* dst, unsigned cbDst, const char* src) {
  if (!dst || cbDst == 0) return 0;
  unsigned n = 0;
  if (src)
    while (n + 1 < cbDst && src[n]) dst[n] = src[n], ++n;
  dst[n] = 0;
  return n;
}

// Returns the length of a complete sequence, 0 for NUL or a byte that cannot lead, and a negative
// count for a broken one: E2 82 41 gives -2. A NUL is no continuation byte, so the loop does not
// read past the end of the string.
int utf8_get_char_bytes(const unsigned char* str) {
  unsigned b = str[0];
  if (b == 0) return 0;
  if (b < 0x80) return 1;
  int len;
  if ((b & 0xE0) == 0xC0)
    len = 2;
  else if ((b & 0xF0) == 0xE0)
    len = 3;
  else if ((b & 0xF8) == 0xF0)
    len = 4;
  else
    return 0;
  for (int k = 1; k < len; ++k)
    if ((str[k] & 0xC0) != 0x80)
      return -k;  // the lead and the k - 1 continuation bytes that followed
  return len;
}

// Steps over a broken sequence as one character and over a bad lead byte alone, but stays on the
// NUL, so a loop over the text ends.
const unsigned char* utf8_skip_char(const unsigned char* str) {
  int n = utf8_get_char_bytes(str);
  if (n > 0) return str + n;
  if (n < 0) return str - n;
  return *str ? str + 1 : str;
}

// The value is the raw bytes packed as in utf_table, first byte lowest, not the code point.
// Four-byte sequences come out negative, so test for -1 exactly. On an error or at the end *str
// does not move.
int32_t utf8_next_char(const unsigned char** str) {
  const unsigned char* p = *str;
  int n = utf8_get_char_bytes(p);
  if (n == 0) return *p ? -1 : 0;
  if (n < 0) return -1;
  uint32_t v = 0;
  for (int k = 0; k < n; ++k) v |= uint32_t(p[k]) << (8 * k);
  *str = p + n;
  return int32_t(v);
}

unsigned utf8_len(const char* str) {
  if (!str) return 0;
  unsigned n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(str); *p;) {
    ++n;
    if (*p++ >= 0x80)
      while ((*p & 0xC0) == 0x80) ++p;
  }
  return n;
}

// With a null dst it returns a buffer size that counts the NUL; otherwise it returns the length
// written without the NUL. A full buffer cuts the text without an error.
unsigned ConvertString(const char* str, char* dst, unsigned cbDst, unsigned From, unsigned To,
                       unsigned Flags) {
  if (From < kkCWI || From > kkUTF8 || To < kkCWI || To > kkUTF8) {
    if (dst && cbDst) dst[0] = 0;
    return 0;
  }
  if (!str) str = "";
  if (!dst) {
    size_t len = strlen(str);
    if (From == To || (SinglePage(From) && SinglePage(To))) return unsigned(len + 1);
    if (From == kkUTF8) return utf8_len(str) + 1;
    return unsigned(2 * len + 1);
  }
  if (cbDst == 0) return 0;
  if (From == To) return SafeStringCopy(dst, cbDst, str);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(str);
  unsigned n = 0;
  // Writes 1 or 2 bytes; false when they and the NUL do not fit.
  auto put = [&](const unsigned char* bytes, unsigned k) {
    // The 1 keeps room for the NUL, and a two-byte sequence is written whole or not at all: with n
    // 2 and cbDst 4 one more byte fits, two do not.
    if (n + k + 1 > cbDst) return false;
    memcpy(dst + n, bytes, k);
    n += k;
    return true;
  };
  auto unmappable = [&]() {
    static const unsigned char q = '?';
    // Without the flag the character is dropped, and true lets the conversion go on.
    return (Flags & CONV_MARK_UNKNOWN) ? put(&q, 1) : true;
  };
  while (*p) {
    if (*p < 0x80) {
      if (!put(p, 1)) break;
      ++p;
      continue;
    }
    if (From == kkUTF8) {
      int len = utf8_get_char_bytes(p);
      if (len == 0) break;  // a byte that cannot start a sequence ends the conversion
      // The tables hold no sequence longer than two bytes. A broken one is skipped up to the byte
      // that broke it, which is then read as a character of its own.
      if (len < 0 || len >= 3) {
        p += len < 0 ? -len : len;
        if (!unmappable()) break;
        continue;
      }
      // Packed the way utf_table stores it: C3 A1 becomes 0xA1C3, index 2, which is 0xE1 in
      // ISO-8859-2.
      int i = FindUtf8(uint16_t(p[0] | (p[1] << 8)));
      bool ok = i >= 0 ? put(&fns[To][i], 1) : put(p, 2);  // unknown: written through
      if (!ok) break;
      p += 2;
      continue;
    }
    int i = FindByte(From, *p);
    ++p;
    bool ok;
    if (i < 0) {
      ok = unmappable();
    } else if (To == kkUTF8) {
      if (Flags & CONV_PLAIN_LETTERS) {
        ok = put(reinterpret_cast<const unsigned char*>(&plain[i]), 1);
      } else {
        const unsigned char seq[2] = {uint8_t(utf_table[i] & 0xFF), uint8_t(utf_table[i] >> 8)};
        // Index 0, the '-', has a zero high byte and is a single byte in UTF-8.
        ok = seq[1] ? put(seq, 2) : put(seq, 1);
      }
    } else {
      ok = put(&fns[To][i], 1);
    }
    if (!ok) break;
  }
  dst[n] = 0;
  return n;
}

char* ConvertStringMalloc(const char* src, unsigned From, unsigned To, unsigned Flags) {
  if (!src || From < kkCWI || From > kkUTF8 || To < kkCWI || To > kkUTF8) return nullptr;
  // Room for the worst case: towards UTF-8 every byte may become two; from UTF-8 an unknown
  // two-byte sequence is written through, so the source length bounds the result.
  size_t len = strlen(src);
  size_t size = (To == kkUTF8 && From != kkUTF8) ? 2 * len + 1 : len + 1;
  // ConvertString takes the size as unsigned, so a larger one would be cut.
  if (size > 0xFFFFFFFFu) return nullptr;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;
  // A result of length 0 counts as failure, so an empty src gives null too. Otherwise the caller
  // frees the result.
  if (ConvertString(src, out, unsigned(size), From, To, Flags) == 0) {
    free(out);
    return nullptr;
  }
  return out;
}

// The target is kkISO2, the same page __xprintf takes its text to be in.
char* ConsoleToCwiMalloc(const char* src) {
  if (!PrintCodePageSet) SetPrintCodePage();
  return ConvertStringMalloc(src, PrintCodePage, kkISO2, 0);
}

// Falls back to the name as it stands when it cannot be converted, so a name that is not empty
// does not come back empty.
std::string FileNameText(const char* name) {
  if (!name || !*name) return std::string();
  if (!PrintCodePageSet) SetPrintCodePage();
  if (PrintCodePage == kkISO2) return name;
  char* t = ConvertStringMalloc(name, PrintCodePage, kkISO2, CONV_MARK_UNKNOWN);
  if (!t) return name;
  std::string r = t;
  free(t);
  return r;
}

char* CwiToConsoleMalloc(const char* src) {
  if (!PrintCodePageSet) SetPrintCodePage();
  return ConvertStringMalloc(src, kkISO2, PrintCodePage, 0);
}

// Formats into a growing buffer, converts the whole text, then prints it. Returns the bytes after
// conversion, not the characters formatted.
int __xprintf(FILE* f, const char* fmt, va_list pArgs) {
  if (!PrintCodePageSet) SetPrintCodePage();
  if (!fmt) return 0;
  size_t cap = 16 * 1024;
  char* buf = nullptr;
  int len;
  for (;;) {
    char* nb = static_cast<char*>(realloc(buf, cap));
    if (!nb) {
      free(buf);
      return 7;  // "!NOMEM!" stands for the output; nothing is printed
    }
    buf = nb;
    va_list ap;
    // vsnprintf uses up the list it is given, and a larger buffer needs another pass.
    va_copy(ap, pArgs);
    len = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    if (len < 0) {
      free(buf);
      return 0;
    }
    if (size_t(len) < cap) break;
    cap *= 2;
  }
  unsigned need = ConvertString(buf, nullptr, 0, kkISO2, PrintCodePage, 0);
  // The converted text goes behind the formatted one if it fits. With cap 16384 and len 10000,
  // rest is 6383; UTF-8 may need 20001, so a separate block is taken.
  size_t rest = cap - size_t(len) - 1;
  char* conv;
  char* extra = nullptr;
  if (size_t(need) + 1 <= rest) {
    conv = buf + len + 1;
  } else {
    extra = static_cast<char*>(malloc(need));
    if (!extra) {
      free(buf);
      return 7;
    }
    conv = extra;
  }
  unsigned n =
      ConvertString(buf, conv, conv == extra ? need : unsigned(rest), kkISO2, PrintCodePage, 0);
  if (n) fputs(conv, f ? f : stdout);
  free(extra);
  free(buf);
  return int(n);
}

// __xprintf reads just copies of args, so va_end stays with the caller.
int Cwivfprintf(FILE* f, const char* fmt, va_list args) { return __xprintf(f, fmt, args); }
int Cwivprintf(const char* fmt, va_list args) { return __xprintf(nullptr, fmt, args); }

int Cwiprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __xprintf(nullptr, fmt, ap);
  va_end(ap);
  return r;
}

int Cwicprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __xprintf(nullptr, fmt, ap);
  va_end(ap);
  return r;
}

int Cwifprintf(FILE* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __xprintf(f, fmt, ap);
  va_end(ap);
  return r;
}
