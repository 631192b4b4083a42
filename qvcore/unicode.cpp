// Conversions between the own character set, Unicode, ISO-8859-2, CWI and UTF-8.
// Table-driven only: nothing here consults the C locale.
#include "qvunicode.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

const unsigned LF = 10, CR = 13, FF = 12, TAB = 9;

// Source length for a count of -1 (up to the NUL), else the count.
template <class T>
size_t SourceLength(const T* src, int cchSrc) {
  // Any negative count means NUL-terminated, not just -1.
  if (cchSrc >= 0) return size_t(cchSrc);
  size_t n = 0;
  while (src[n]) ++n;
  return n;
}

// Linear search whose 0 means "not in the table". The callers deal with values below 0x80
// themselves, so a NUL never needs to be looked up here.
unsigned CwiByteOf(unsigned ch) {
  for (const TCwiUcs2& e : cwitable)
    if (e.ucs == ch) return e.cwi;
  return 0;
}

unsigned CwiCharOf(unsigned byte) {
  for (const TCwiUcs2& e : cwitable)
    if (e.cwi == byte) return e.ucs;
  return 0;
}

// The ISO byte of a character as the string conversions see it (U+0000-U+009F as they are).
unsigned IsoByteOf(unsigned ch) { return UnicodeToIsoCh(ch); }

// Unicode -> own set, for 32-bit and 16-bit source units.
template <class T>
int UnicodeToVarkonaImpl(char* dst, unsigned cchDst, const T* src, int cchSrc, unsigned opts) {
  if (!dst || !src || cchDst == 0) return 0;
  // One byte is held back for the terminator, which is therefore written on every path past the
  // checks above.
  const unsigned limit = cchDst - 1;
  unsigned n = 0;
  size_t i = 0;
  const bool counted = cchSrc >= 0;
  const size_t count = counted ? size_t(cchSrc) : 0;
  while (n < limit) {
    if (counted && i >= count) break;
    // Goes through uint32_t so that a negative wchar_t becomes a large value and is dropped, not
    // mistaken for a small code.
    unsigned ch = static_cast<uint32_t>(src[i]);
    // A NUL ends the text even when a count was given.
    if (ch == 0) break;
    ++i;
    if ((opts & U2Q_CRLF) && ch == CR) {
      // CR LF is one line break: the character after the CR is converted in its place.
      if (counted && i >= count) break;
      // The CR itself is never written. In "a", CR, LF, "b" the LF is handled in this same round,
      // and a CR at the very end simply disappears.
      ch = static_cast<uint32_t>(src[i]);
      if (ch == 0) break;
      ++i;
    }
    unsigned c = ch > 0xFFFF ? 0 : UnicodeToVarkonaChar(int(ch));
    // The option rules come after the table lookup so that they override whatever code the table
    // gave.
    if (opts & U2Q_TAB_LF) {
      if (ch == TAB)
        c = 9;
      else if (ch == LF)
        c = NEW_LINE_CH;
    }
    if ((opts & U2Q_FF) && ch == FF) c = PAGE_BREAK_CH;
    if ((opts & U2Q_F0A7) && ch == 0xF0A7) c = 10;
    // A character without a code is skipped without a substitute, so the result can be shorter
    // than the source.
    if (c == 0) continue;
    // Codes from 0x100 up take two bytes: the escape byte, then the low eight bits. Code 0x141 is
    // stored as USER2_XCH followed by 0x41.
    if (c < 0x100) {
      dst[n++] = char(c);
    } else {
      // A code cut after its escape byte leaves the escape byte last; readers ignore it.
      dst[n++] = char(USER2_XCH);
      if (n < limit) dst[n++] = char(c & 0xFF);
    }
  }
  dst[n] = 0;
  return int(n);
}

// U+F000 itself is kept, since the test is strictly greater. NUL would count as dropped, so the
// caller excludes 0 first.
bool DroppedAsMarkup(unsigned ch) {
  if (ch > 0xF000) return true;
  return ch < 0x20 && ch != TAB && ch != LF && ch != CR && ch != FF;
}

// Own set -> Unicode, for 32-bit and 16-bit destination units.
template <class T>
int VarkonaToUnicodeImpl(T* dst, unsigned cchDst, const char* src, int cchSrc, unsigned opts) {
  if (!dst || !src || cchDst == 0) return 0;
  // The order of these two lines matters: PRINTABLE switches on NEWLINE, which in turn switches on
  // KEEP5 and LINEBREAK.
  if (opts & Q2U_PRINTABLE) opts |= Q2U_NEWLINE;
  if (opts & Q2U_NEWLINE) opts |= Q2U_KEEP5 | Q2U_LINEBREAK;
  const unsigned limit = cchDst - 1;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  const bool counted = cchSrc >= 0;
  const size_t count = counted ? size_t(cchSrc) : 0;
  unsigned n = 0;
  unsigned last = 0;  // the last character written
  size_t i = 0;
  while (n < limit) {
    if (counted && i >= count) break;
    unsigned code = s[i];
    if (code == 0) break;
    ++i;
    if (code == USER2_XCH) {
      // Tested before the second byte is read, so a count that ends on the escape byte or a NUL
      // after it is never stepped over.
      if ((counted && i >= count) || s[i] == 0) break;  // a lone escape byte ends the text
      code = 0x100 + s[i++];
    }
    unsigned ch;
    // Tells a character chosen by an option from one still to be looked up. The CONTROLS switch
    // runs after the NEWLINE test and wins where both apply.
    bool set = false;
    if ((opts & Q2U_NEWLINE) && code == NEW_LINE_CH) ch = LF, set = true;
    if (opts & Q2U_CONTROLS) {
      switch (code) {
        case PAGE_BREAK_CH: ch = FF, set = true; break;
        case 9: ch = TAB, set = true; break;
        case NEW_LINE_CH: ch = LF, set = true; break;
        case HARD_SPACE_CH: ch = ' ', set = true; break;
        default: break;
      }
    }
    if (code == LINE_BREAK_CH) {
      if (opts & Q2U_LINEBREAK) {
        // Without KEEP5 a line break directly after a written LF is swallowed, so the pair gives
        // one line end. At the start last is 0, so a leading break is kept.
        if (!(opts & Q2U_KEEP5) && last == LF) continue;
        ch = LF, set = true;
      } else if (opts & (Q2U_NEWLINE | Q2U_CONTROLS)) {
        // NEWLINE has already switched on LINEBREAK above, so in practice this branch serves
        // CONTROLS without LINEBREAK.
        ch = LINE_BREAK_CH, set = true;
      }
    }
    if (!set) ch = g_qvmapping[code];
    if ((opts & Q2U_F0A7) && ch == 0xF0A7) ch = LF;
    // A 0 from the table is let through on purpose: it means "no character" and becomes a blank on
    // the next line instead of vanishing.
    if ((opts & Q2U_PRINTABLE) && ch != 0 && DroppedAsMarkup(ch)) continue;
    if (ch == 0) ch = ' ';  // a code without a character
    // The CR is written only if the LF fits as well; with one place left the LF goes in alone.
    // last records the LF in both cases.
    if ((opts & Q2U_CRLF) && ch == LF && limit - n >= 2) dst[n++] = T(CR);
    dst[n++] = T(ch);
    last = ch;
  }
  dst[n] = 0;
  return int(n);
}

template <class T>
int CwiToUnicodeImpl(T* dst, unsigned cchDest, const char* src, int cchSrc, unsigned flags) {
  if (!src) return 0;
  // A null dst with size 0 asks for the space needed, in bytes and with the terminator: "abc"
  // gives 16 for a 4-byte wchar_t and 8 for char16_t.
  if (!dst) return cchDest == 0 ? int((SourceLength(src, cchSrc) + 1) * sizeof(T)) : 0;
  if (cchDest == 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  const bool counted = cchSrc >= 0;
  size_t i = 0;
  unsigned n = 0, skipped = 0;
  // The limit is applied to the source position, not to n. As n never runs ahead of i the output
  // fits, but skipped bytes use up room too.
  while (i < size_t(cchDest - 1)) {
    if (counted && i >= size_t(cchSrc)) break;
    unsigned b = s[i];
    if (b == 0) break;
    if (b < 0x80) {
      dst[n++] = T(b);
    } else if (unsigned ch = CwiCharOf(b)) {
      dst[n++] = T(ch);
    } else if (flags & CWI_COPY_UNKNOWN) {
      dst[n++] = T(b);
    } else if (flags & CWI_SKIP_UNKNOWN) {
      ++skipped;
    } else {
      break;
    }
    ++i;
  }
  dst[n] = 0;
  // The meaning of the result depends on the flag: with SKIP_UNKNOWN it is the number of bytes
  // left out, so 0 is full success, otherwise the number of source bytes converted.
  return (flags & CWI_SKIP_UNKNOWN) ? int(skipped) : int(i);
}

template <class T>
int UnicodeToCwiImpl(char* dst, unsigned cchDest, const T* src, int cchSrc, unsigned) {
  if (!src) return 0;
  // For a terminated source the NUL counts as an element and is copied like ASCII, so "abc"
  // returns 4. With an explicit count no terminator is added.
  size_t n = cchSrc >= 0 ? size_t(cchSrc) : SourceLength(src, -1) + 1;
  // The size query answers in elements here, whereas CwiToUnicodeImpl answers in bytes.
  if (!dst) return cchDest == 0 ? int(n) : 0;
  if (n > cchDest) n = cchDest;
  for (size_t i = 0; i < n; ++i) {
    unsigned ch = static_cast<uint32_t>(src[i]);
    if (ch < 0x80) {
      dst[i] = char(ch);
    } else {
      unsigned b = CwiByteOf(ch);
      // Unlike the ISO conversion, an unmapped character keeps its place as a dot, so source and
      // result positions match.
      dst[i] = b ? char(b) : '.';
    }
  }
  if (cchSrc < 0 && n < cchDest) dst[n] = 0;
  return int(n);
}

}  // namespace

// ---- One character ----------------------------------------------------------------------------

unsigned VarkonaToUnicodeChar(unsigned ch) { return ch < 512 ? g_qvmapping[ch] : 0; }

unsigned UnicodeToVarkonaChar(int ch) {
  if (ch <= 0 || ch > 0xFFFF) return 0;
  // The table starts with 4096 slots, one per group of 16 characters: U+0151 uses slot 0x15. A
  // slot holds the offset of its list, or 0 if the group has no codes.
  uint32_t off = g_unicodehash[(unsigned(ch) >> 4) & 0xFFF];
  if (off == 0) return 0;
  for (; off < g_unicodehash_words && g_unicodehash[off] != 0; ++off) {
    // An entry packs the character in the low 16 bits and its code in the high 16. A zero word
    // ends the list, which is unambiguous because character 0 was refused above.
    uint32_t e = g_unicodehash[off];
    if ((e & 0xFFFF) == unsigned(ch)) return e >> 16;
  }
  return 0;
}

unsigned IsoToUnicodeCh(unsigned ch) {
  if (ch < 0xA0) return ch;
  // The table starts at byte 0xA0, so 0xA1 reads entry 1. It must stay in byte order without gaps,
  // since the position alone selects the entry.
  if (ch <= 0xFF) return Iso2Ucs2Mapping[ch - 0xA0].ucs;
  return 0;
}

unsigned UnicodeToIsoCh(unsigned ucs2) {
  // C1 controls pass unchanged like the rest of U+0000-U+009F (the string form does the same).
  if (ucs2 < 0xA0) return ucs2;
  for (const TIsoUcs2& e : Iso2Ucs2Mapping)
    if (e.ucs == ucs2) return e.iso;
  return 0;
}

int utf8_to_ucs2(const unsigned char* input, const unsigned char** end_ptr) {
  const unsigned char* p = input;
  // Set to the start first, so after any failure the caller sees that nothing was consumed.
  if (end_ptr) *end_ptr = input;
  if (!p || p[0] == 0) return -1;
  unsigned lead = p[0];
  if (lead < 0x80) {
    if (end_ptr) *end_ptr = p + 1;
    return int(lead);
  }
  // min is the smallest value that needs this length. It exposes overlong forms: E0 80 80 decodes
  // to 0, which is below 0x800, and is refused.
  unsigned len, min, ch;
  if (lead >= 0xC2 && lead <= 0xDF)
    len = 2, min = 0x80, ch = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF)
    len = 3, min = 0x800, ch = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4)
    len = 4, min = 0x10000, ch = lead & 0x07;
  else
    return -1;  // continuation byte as lead, overlong two-byte lead C0/C1, or beyond U+10FFFF
  for (unsigned k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return -1;  // also stops at the NUL
    // Each continuation byte adds six bits: C5 91 starts with 5 and ends as 0x151.
    ch = (ch << 6) | (p[k] & 0x3F);
  }
  if (ch < min || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return -1;
  if (end_ptr) *end_ptr = p + len;
  return int(ch);
}

int ucs2_to_utf8(unsigned ucs2, char* utf8) {
  // A surrogate is half of a pair, not a character: UTF-8 has no form for it.
  if (ucs2 >= 0xFFFF || (ucs2 >= 0xD800 && ucs2 <= 0xDFFF)) return -1;
  // The caller's buffer needs four bytes, for up to three of text and the terminator. U+20AC
  // becomes E2 82 AC.
  unsigned char* o = reinterpret_cast<unsigned char*>(utf8);
  int n;
  if (ucs2 < 0x80) {
    o[0] = uint8_t(ucs2);
    n = 1;
  } else if (ucs2 < 0x800) {
    o[0] = uint8_t(0xC0 | (ucs2 >> 6));
    o[1] = uint8_t(0x80 | (ucs2 & 0x3F));
    n = 2;
  } else {
    o[0] = uint8_t(0xE0 | (ucs2 >> 12));
    o[1] = uint8_t(0x80 | ((ucs2 >> 6) & 0x3F));
    o[2] = uint8_t(0x80 | (ucs2 & 0x3F));
    n = 3;
  }
  o[n] = 0;
  return n;
}

// ---- Caller buffers ---------------------------------------------------------------------------

int UnicodeToVarkonaStringEx(char* d, unsigned cch, const wchar_t* s, int cchSrc, unsigned opts) {
  return UnicodeToVarkonaImpl(d, cch, s, cchSrc, opts);
}
int ShortUnicodeToVarkonaStringEx(char* d, unsigned cch, const char16_t* s, int cchSrc,
                                  unsigned opts) {
  return UnicodeToVarkonaImpl(d, cch, s, cchSrc, opts);
}
int VarkonaToUnicodeStringEx(wchar_t* d, unsigned cch, const char* s, int cchSrc, unsigned opts) {
  return VarkonaToUnicodeImpl(d, cch, s, cchSrc, opts);
}
int VarkonaToShortUnicodeStringEx(char16_t* d, unsigned cch, const char* s, int cchSrc,
                                  unsigned opts) {
  return VarkonaToUnicodeImpl(d, cch, s, cchSrc, opts);
}
int CwiToUnicodeStringEx(wchar_t* d, unsigned cch, const char* s, int cchSrc, unsigned flags) {
  return CwiToUnicodeImpl(d, cch, s, cchSrc, flags);
}
int CwiToShortUnicodeStringEx(char16_t* d, unsigned cch, const char* s, int cchSrc,
                              unsigned flags) {
  return CwiToUnicodeImpl(d, cch, s, cchSrc, flags);
}
int UnicodeToCwiStringEx(char* d, unsigned cch, const wchar_t* s, int cchSrc, unsigned flags) {
  return UnicodeToCwiImpl(d, cch, s, cchSrc, flags);
}
int ShortUnicodeToCwiStringEx(char* d, unsigned cch, const char16_t* s, int cchSrc,
                              unsigned flags) {
  return UnicodeToCwiImpl(d, cch, s, cchSrc, flags);
}

int IsoToUnicodeStringEx(wchar_t* dst, unsigned cchDest, const char* src, int cchSrc, unsigned) {
  if (!dst || !src || cchDest == 0) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  unsigned n = 0;
  for (size_t i = 0; n < cchDest - 1; ++i) {
    if (cchSrc >= 0 && i >= size_t(cchSrc)) break;
    if (s[i] == 0) break;
    dst[n++] = wchar_t(IsoToUnicodeCh(s[i]));
  }
  dst[n] = 0;
  return int(n);
}

int UnicodeToIsoStringEx(char* dst, unsigned cchDest, const wchar_t* src, int cchSrc, unsigned) {
  if (!dst || !src || cchDest == 0) return 0;
  unsigned n = 0;
  for (size_t i = 0; n < cchDest - 1; ++i) {
    if (cchSrc >= 0 && i >= size_t(cchSrc)) break;
    unsigned ch = static_cast<uint32_t>(src[i]);
    if (ch == 0) break;
    // Characters without an ISO byte are dropped and take no room, so the loop's limit on n counts
    // written bytes only.
    if (unsigned b = IsoByteOf(ch)) dst[n++] = char(b);
  }
  dst[n] = 0;
  return int(n);
}

int VarkonaToUnicodeString(wchar_t* d, unsigned cch, const char* s) {
  return VarkonaToUnicodeStringEx(d, cch, s, -1, 0);
}
int UnicodeToVarkonaString(char* d, unsigned cch, const wchar_t* s) {
  return UnicodeToVarkonaStringEx(d, cch, s, -1, 0);
}
int CwiToUnicodeString(wchar_t* d, unsigned cch, const char* s) {
  return CwiToUnicodeStringEx(d, cch, s, -1, 0);
}
int UnicodeToCwiString(char* d, unsigned cch, const wchar_t* s) {
  return UnicodeToCwiStringEx(d, cch, s, -1, 0);
}
int IsoToUnicodeString(wchar_t* d, unsigned cch, const char* s) {
  return IsoToUnicodeStringEx(d, cch, s, -1, 0);
}
int UnicodeToIsoString(char* d, unsigned cch, const wchar_t* s) {
  return UnicodeToIsoStringEx(d, cch, s, -1, 0);
}
// Returns null when no character was written, so an empty source gives null just like bad
// arguments; callers can't tell them apart.
wchar_t* QV2UHelper(wchar_t* d, unsigned cch, const char* s) {
  return VarkonaToUnicodeString(d, cch, s) > 0 ? d : nullptr;
}
char* U2QVHelper(char* d, unsigned cch, const wchar_t* s) {
  return UnicodeToVarkonaString(d, cch, s) > 0 ? d : nullptr;
}
wchar_t* CWI2UHelper(wchar_t* d, unsigned cch, const char* s) {
  return CwiToUnicodeString(d, cch, s) > 0 ? d : nullptr;
}

int UserToCwiString(char* pszDest, unsigned cchDest, const char* lpszSrc) {
  if (!pszDest || !lpszSrc || cchDest == 0) return 0;
  // The detour through Unicode uses cchDest elements including the NUL, so the text is cut in the
  // first step and the second step always has room for its terminator. The returned count includes
  // that terminator.
  std::unique_ptr<wchar_t[]> tmp(new (std::nothrow) wchar_t[cchDest]);
  if (!tmp) return 0;
  VarkonaToUnicodeString(tmp.get(), cchDest, lpszSrc);
  return UnicodeToCwiString(pszDest, cchDest, tmp.get());
}

// ---- String results ---------------------------------------------------------------------------

namespace {
// The default length unsigned(-1) means "up to the NUL"; any other value is taken as given,
// without looking at the text.
size_t CountOrLength(const char* s, unsigned len) { return len == unsigned(-1) ? strlen(s) : len; }
size_t CountOrLength(const wchar_t* s, unsigned len) {
  return len == unsigned(-1) ? wcslen(s) : len;
}
}  // namespace

std::wstring VarkonaToUnicode(const char* str, unsigned len, unsigned dwFlags) {
  if (!str) return std::wstring();
  dwFlags |= Q2U_NEWLINE;
  size_t n = CountOrLength(str, len);
  // A source byte yields at most one character, or two when LF grows into CR LF; the extra element
  // leaves room for the terminator.
  size_t cap = (n + 1) * ((dwFlags & Q2U_CRLF) ? 2 : 1);
  std::vector<wchar_t> buf(cap);
  int r = VarkonaToUnicodeStringEx(buf.data(), unsigned(cap), str, int(n), dwFlags);
  return std::wstring(buf.data(), size_t(r));
}

std::wstring VarkonaToUnicode(const std::string& str, unsigned dwFlags) {
  return VarkonaToUnicode(str.c_str(), unsigned(str.size()), dwFlags);
}

std::string UnicodeToVarkona(const wchar_t* str, unsigned len, unsigned dwFlags) {
  if (!str) return std::string();
  // These two options are always on here, unlike in the buffer forms, so tabs and line ends
  // survive whatever flags the caller passes.
  dwFlags |= U2Q_TAB_LF | U2Q_CRLF;
  size_t n = CountOrLength(str, len);
  // Twice the count, as a character may need an escape byte and a code byte.
  size_t cap = 2 * (n + 1);
  std::vector<char> buf(cap);
  int r = UnicodeToVarkonaStringEx(buf.data(), unsigned(cap), str, int(n), dwFlags);
  return std::string(buf.data(), size_t(r));
}

std::string UnicodeToVarkona(const std::wstring& str, unsigned dwFlags) {
  return UnicodeToVarkona(str.c_str(), unsigned(str.size()), dwFlags);
}

std::string VarkonaToIso(const char* str, unsigned len) {
  // Characters that exist in the own set but not in ISO-8859-2 are lost in the second step.
  return UnicodeToIso(VarkonaToUnicode(str, len, 0));
}

std::wstring IsoToUnicode(const char* str, unsigned len) {
  if (!str) return std::wstring();
  size_t n = CountOrLength(str, len);
  std::vector<wchar_t> buf(n + 1);
  int r = IsoToUnicodeStringEx(buf.data(), unsigned(n + 1), str, int(n), 0);
  return std::wstring(buf.data(), size_t(r));
}

std::wstring IsoToUnicode(const std::string& str) {
  return IsoToUnicode(str.c_str(), unsigned(str.size()));
}

std::string UnicodeToIso(const wchar_t* str, unsigned len) {
  if (!str) return std::string();
  size_t n = CountOrLength(str, len);
  std::vector<char> buf(n + 1);
  int r = UnicodeToIsoStringEx(buf.data(), unsigned(n + 1), str, int(n), 0);
  return std::string(buf.data(), size_t(r));
}

std::string UnicodeToIso(const std::wstring& str) {
  return UnicodeToIso(str.c_str(), unsigned(str.size()));
}

std::string UnicodeToIsoNcr(const wchar_t* src, unsigned len, bool ncr) {
  std::string out;
  if (!src) return out;
  size_t n = CountOrLength(src, len);
  for (size_t i = 0; i < n && src[i]; ++i) {
    unsigned ch = static_cast<uint32_t>(src[i]);
    if (unsigned b = IsoByteOf(ch)) {
      out += char(b);
    } else if (ncr) {
      // The reference is decimal: U+0151 becomes "&#337;". An ampersand already in the text is not
      // escaped, so "&#337;" typed literally is also decoded by IsoNcrToUnicode.
      out += "&#";
      out += std::to_string(ch);
      out += ';';
    }
  }
  return out;
}

std::string UnicodeToIsoNcr(const std::wstring& src) {
  return UnicodeToIsoNcr(src.c_str(), unsigned(src.size()), true);
}

std::wstring IsoNcrToUnicode(const char* str, unsigned len) {
  std::wstring w = IsoToUnicode(str, len);
  size_t pos = 0;
  for (;;) {
    size_t amp = w.find(L"&#", pos);
    if (amp == std::wstring::npos) break;
    size_t semi = w.find(L';', amp + 2);
    // Without a semicolon further on, no later reference can be complete either, so the search
    // ends.
    if (semi == std::wstring::npos) break;
    // Digits only, at least one, and a value that is a character (not 0, not a surrogate, not
    // above U+10FFFF); otherwise the text stays.
    bool ok = semi > amp + 2;
    uint32_t value = 0;
    for (size_t k = amp + 2; ok && k < semi; ++k) {
      if (w[k] < L'0' || w[k] > L'9')
        ok = false;
      else if ((value = value * 10 + uint32_t(w[k] - L'0')) > 0x10FFFF)
        ok = false;
    }
    if (!ok || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
      // Continues right after the "&#" and not after the semicolon, so that in "&#&#337;" the
      // inner reference is still found.
      pos = amp + 2;
      continue;
    }
    w.replace(amp, semi - amp + 1, 1, wchar_t(value));
    // Steps over the decoded character, so "&#38;#65;" gives "&#65;" and is not decoded a second
    // time.
    pos = amp + 1;
  }
  return w;
}

std::wstring Utf8ToUnicode(const char* src, unsigned len) {
  std::wstring out;
  if (!src || len == 0) return out;
  // A length bounds the reading: the text is decoded from a NUL-terminated copy.
  std::string text = len == unsigned(-1) ? std::string(src) : std::string(src, strnlen(src, len));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  for (;;) {
    const unsigned char* next = p;
    int ch = utf8_to_ucs2(p, &next);
    // Ends at the NUL and equally at the first malformed sequence; what was decoded up to there is
    // returned and the rest is ignored.
    if (ch < 0) break;
    out += wchar_t(ch);
    p = next;
  }
  return out;
}

std::wstring Utf8ToUnicode(const std::string& src) {
  return src.empty() ? std::wstring() : Utf8ToUnicode(src.c_str(), unsigned(src.size()));
}

std::string UnicodeToUtf8(const std::wstring& src) {
  return UnicodeToUtf8(src.c_str(), unsigned(src.size()));
}

std::string UnicodeToUtf8(const wchar_t* src, unsigned len) {
  std::string out;
  if (!src) return out;
  size_t n = CountOrLength(src, len);
  // Holds the longest result of ucs2_to_utf8, three bytes and the NUL.
  char buf[4];
  for (size_t i = 0; i < n && src[i]; ++i) {
    unsigned ch = static_cast<uint32_t>(src[i]);
    if (ch > 0xEFFF) continue;  // private-use markup and everything above it
    int k = ucs2_to_utf8(ch, buf);
    // Surrogates come back as -1 and are left out without a substitute.
    if (k > 0) out.append(buf, size_t(k));
  }
  return out;
}

std::wstring TrimNonPrintableUnicode(const std::wstring& str) {
  std::wstring out;
  out.reserve(str.size());
  for (wchar_t c : str) {
    uint32_t ch = static_cast<uint32_t>(c);
    // CR and FF are removed here, although DroppedAsMarkup keeps them. The upper bound matches the
    // one in UnicodeToUtf8.
    if (ch == TAB || ch == LF || (ch >= 0x20 && ch <= 0xEFFF)) out += c;
  }
  return out;
}
