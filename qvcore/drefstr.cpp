// Record references: null tests, byte-wise equality and copy, and the text form both ways.
#include "decdigits.h"
#include "dref.h"
#include "drefkey.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

void MakeNullDref(PDref Dref) {
  if (!Dref) return;
  Dref->RecId.RecNo = NULL_RECNO;
  Dref->UniqNum = 0;
}

int IsNullDref(const TDref* dref) {
  if (!dref) return 1;
  if (dref->RecId.RecNo == NULL_RECNO) return 1;
  return dref->RecId.RecNo == 0 && dref->RecId.Dfile == 0;
}

int DREFEQ(const void* D1, const void* D2) {
  return D1 && D2 && std::memcmp(D1, D2, sizeof(TDref)) == 0;
}

void DREFCOPY(const void* from, void* to) {
  if (from && to) std::memmove(to, from, sizeof(TDref));
}

namespace {

// Data files 48-73 are one letter "a".."z"; 74-255 are "ca".."iz"; 0-47 are "bv".."aa".
int DfileLetters(unsigned d, char* out) {
  if (d >= 48 && d <= 73) {
    out[0] = char(d + 49);
    return 1;
  }
  if (d >= 74) {
    out[0] = char('c' + (d - 74) / 26);
    out[1] = char('a' + (d - 74) % 26);
  } else {
    out[0] = char('a' + (47 - d) / 26);
    out[1] = char('a' + (47 - d) % 26);
  }
  return 2;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

char* DrefToStr_r(const TDref* Dref, PDREFTOSTRCTX pctx) {
  if (!Dref) {
    pctx->Str[0] = 0;
    return pctx->Str;
  }
  // At most 2 letters, 8 digits, ".", 5 digits and the end: 17 of the 26 bytes. Written by hand:
  // the importer and the hit lists print a reference per record, and snprintf was most of that.
  char* p = pctx->Str;
  p += DfileLetters(Dref->RecId.Dfile, p);
  p = DecimalDigits(Dref->RecId.RecNo, p);
  if (Dref->UniqNum != 1) {
    *p++ = '.';
    p = DecimalDigits(Dref->UniqNum, p);
  }
  *p = 0;
  return pctx->Str;
}

TDref* StrToDref_r(const char* str, PSTRTODREFCTX pctx) {
  if (!str || !str[0] || !str[1]) return nullptr;

  TDref d{};
  const char* num;
  // The letters are compared as signed chars: digits, capitals and bytes from 0x80 all end
  // a one-letter form.
  const int a = static_cast<signed char>(str[0]);
  const int b = static_cast<signed char>(str[1]);
  if (b <= 0x60) {
    d.RecId.Dfile = uint8_t(a - 49);
    num = str + 1;
  } else {
    d.RecId.Dfile = uint8_t(a > 'b' ? 26 * a + b - 37 : 106 - 26 * a - b);
    num = str + 2;
  }
  // A number beyond its field is refused before it is stored: cut to 24 or 16 bits it could
  // print back as a prefix of the text typed ("c16777217" as "c1").
  const long recno = std::strtol(num, nullptr, 10);
  const char* dot = std::strchr(str, '.');
  const long uniq = dot ? std::strtol(dot + 1, nullptr, 10) : 1;
  if (recno < 0 || recno > long(NULL_RECNO) || uniq < 0 || uniq > 0xFFFF) return nullptr;
  d.RecId.RecNo = uint32_t(recno);
  d.UniqNum = uint16_t(uniq);
  if (IsNullDref(&d)) return nullptr;

  // Accept only what prints back as typed, up to the shorter of the two texts: this refuses
  // leading zeros and anything that is not a reference at all, and lets text behind a whole form
  // through. The letters are compared without case, yet a capital is refused all the same: it
  // decodes (above) to another data file, whose letters differ.
  DREFTOSTRCTX back;
  DrefToStr_r(&d, &back);
  size_t n = std::min(std::strlen(str), std::strlen(back.Str));
  if (n == 0) return nullptr;
  for (size_t i = 0; i < n; i++)
    if (AsciiLower(str[i]) != AsciiLower(back.Str[i])) return nullptr;

  pctx->Dref = d;
  return &pctx->Dref;
}

std::string Dref2Str(const TDref* dref) {
  DREFTOSTRCTX ctx;
  return DrefToStr_r(dref, &ctx);
}

bool DrefOfKeyText(const std::string& ascii, TDref* out) {
  if (ascii.empty()) return false;
  for (char ch : ascii)
    if (uint8_t(ch) == 0 || uint8_t(ch) >= 0x80) return false;
  STRTODREFCTX ctx;
  if (!StrToDref_r(ascii.c_str(), &ctx)) return false;
  if (Dref2Str(&ctx.Dref) != ascii) return false;
  *out = ctx.Dref;
  return true;
}

std::wstring Dref2Wstr(const TDref* dref) {
  DREFTOSTRCTX ctx;
  DrefToStr_r(dref, &ctx);
  std::wstring w;
  for (const char* p = ctx.Str; *p; p++) w += wchar_t(static_cast<unsigned char>(*p));
  return w;
}
