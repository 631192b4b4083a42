// The text of a stored field value, in the own character set.
#include <cstdio>
#include <cstring>
#include <string>

#include "labchk.h"
#include "labint.h"
#include "qvdate.h"
#include "qvtls.h"
#include "qvunicode.h"
#include "qvuserstr.h"

using namespace lab;

namespace {

// Turns one stored value, or the repetitions of a repeated field, into text cut to the caller's
// buffer. FieldToStr sends repeated types to RepFieldToStr, which calls it back for each element
// with the repeat bit cleared, so the recursion ends there. ValueText picks the conversion by
// type, and ISO text is widened through a buffer with two bytes for each character. The value's
// size is not passed in, so the bytes at the address must be well formed for their type.
std::string ToUser(const std::string& iso) {
  std::string out(iso.size() * 2 + 1, '\0');
  AsciiToUser(iso.c_str(), &out[0]);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The format must take exactly one unsigned long long; 32 bytes hold its longest decimal form, 20
// digits.
std::string Fmt(const char* fmt, unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// The thousandths of a FLOAT_FLD as unsigned, two decimals rounded; a remainder of 995-999 gives
// the three digits "100" after the comma and leaves the integer part as it is.
std::string FloatText(uint32_t v) {
  // For 12345 the integer part is 12 and (345 + 5) / 10 is 35, so the text is "12,35". 12003
  // rounds to h = 0 and gives "12" without a comma.
  unsigned i = v / 1000, h = (v % 1000 + 5) / 10;
  char buf[32];
  if (h == 0)
    std::snprintf(buf, sizeof buf, "%u", i);
  else
    std::snprintf(buf, sizeof buf, "%u,%02u", i, h);
  return buf;
}

std::string CodedText(TFieldType t, uint8_t v) {
  const TDbaseInfo* d = DbaseInfo;
  unsigned n = FldTypeParam(t);
  // The first comparison keeps the unsigned subtraction from wrapping. With CodOff 10, parameter
  // 12 picks list 2.
  if (d && n >= d->CodOff && n - d->CodOff < d->CodStrs.size()) {
    const auto& list = d->CodStrs[n - d->CodOff];
    if (v < list.size() && list[v]) return ToUser(list[v]);
  }
  // A value without a text in its list is shown as its number.
  return ToUser(Fmt("%llu", v));
}

std::string ValueText(const uint8_t* p, TFieldType t) {
  // Coded and attribute types are whole groups of type values, so they are tested before the
  // switch on single types.
  if (IsCodedType(t)) return CodedText(t, p[0]);
  if (IsAttrType(t)) return ToUser(Fmt("%04llX", rd16(p)));
  switch (t) {
    case CHAR_FLD: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%d", int(int8_t(p[0])));
      return buf;
    }
    case BYTE_FLD: return ToUser(Fmt("%llu", p[0]));
    case INT_FLD: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%d", int(int16_t(rd16(p))));
      return ToUser(buf);
    }
    case WORD_FLD: return ToUser(Fmt("%llu", rd16(p)));
    case LONG_FLD: {
      int32_t v;
      // Fields lie back to back in a body and may start at an odd address, hence the copy instead
      // of a direct read.
      std::memcpy(&v, p, 4);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%d", v);
      return ToUser(buf);
    }
    case DWORD_FLD: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return ToUser(Fmt("%llu", v));
    }
    case FLOAT_FLD: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return ToUser(FloatText(v));
    }
    case DATE_FLD: {
      TDate v;
      std::memcpy(&v, p, 4);
      return DateToStr(v);
    }
    case DREF_FLD: {
      TDref d;
      std::memcpy(&d, p, sizeof d);
      DREFTOSTRCTX ctx;
      return ToUser(DrefToStr_r(&d, &ctx));
    }
    // The stored string is taken as it is, without ToUser, and is read up to its NUL.
    case CSTR_FLD: return reinterpret_cast<const char*>(p);
    case VBUFF_FLD: return ToUser("<kód>");
    default: return ToUser("HIBA");
  }
}

}  // namespace

unsigned FieldToStr(const void* Addr, TFieldType FieldType, const char* Picture, char* Dest,
                    unsigned MaxLen) {
  if (IsRepeatedType(FieldType)) return RepFieldToStr(Addr, FieldType, Picture, Dest, MaxLen);
  if (!Dest || MaxLen == 0) return 0;
  std::string text = Addr ? ValueText(static_cast<const uint8_t*>(Addr), FieldType) : "";
  // A null address still reaches the picture, with an empty text.
  if (Picture) return xAddPicture(text.c_str(), Picture, Dest, 0, MaxLen);
  // Whole characters only: a two-byte code is kept whole or left out, a lone escape byte dropped.
  unsigned n = 0, last = 0;
  while (n < text.size()) {
    unsigned w = uint8_t(text[n]) == USER2_XCH && n + 1 < text.size() ? 2 : 1;
    // One byte is kept for the NUL. With MaxLen 3, a text of "A" and a two-byte code stops after
    // "A", since 1 + 2 is more than 2.
    if (n + w > MaxLen - 1) break;
    n += w;
    last = w;
  }
  if (last == 1 && uint8_t(text[n - 1]) == USER2_XCH) --n;
  std::memcpy(Dest, text.data(), n);
  Dest[n] = 0;
  return n;
}

unsigned RepFieldToStr(const void* Addr, TFieldType FieldType, const char* Picture, char* Dest,
                       unsigned MaxLen) {
  if (!Dest || MaxLen == 0) return 0;
  Dest[0] = 0;
  if (!Addr) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(Addr);
  unsigned count, clen;
  // The count takes at most 3 bytes: one byte, or a 0 and a 16-bit number.
  ReadCount(p, 3, &count, &clen);
  TFieldType et = TFieldType(FieldType & 0x7FFF);
  bool var = IsVarLenType(FieldType);
  // Variable elements follow count - 1 offsets of two bytes: with 3 elements and a one-byte count,
  // the first starts at 1 + 4 = 5. A count of 0 must not wrap here.
  const uint8_t* e = p + clen + (var ? 2 * (count ? count - 1 : 0) : 0);
  unsigned pos = 0, total = 0;
  for (unsigned k = 0; k < count && pos + 1 < MaxLen; ++k) {
    unsigned n = FieldToStr(e, et, Picture, Dest + pos, MaxLen - pos);
    pos += n;
    // Each repetition adds one to its text length, the last one too: "ab" and "c" return 5, while
    // Dest holds 4 characters.
    total += n + 1;
    if (k + 1 == count) break;
    if (var && FieldType != REP_CSTR_FLD) break;  // no way to step: the first one only
    // The separator and a NUL must both fit, or the text ends after this repetition.
    if (pos + 2 > MaxLen) break;
    Dest[pos++] = char(FIELD_REP_CH);
    Dest[pos] = 0;
    e += var ? std::strlen(reinterpret_cast<const char*>(e)) + 1 : FldElemSize(FieldType);
  }
  return total;
}
