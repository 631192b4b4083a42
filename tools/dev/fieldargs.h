// The FIELDS syntax of the developer tools (keycut, recdb): blank-separated NUM=VALUE, read across
// all arguments as one list. A text value is bare (no blank, quote or brace) or double-quoted with
// \" \\ and \xHH (one raw own-set byte); other characters are UTF-8, converted to the own set.
// Numbers, coded and attribute values in decimal; dates YYYYMMDD; references in their text form
// ("a12"); a sub-record {FIELDS}; a repeated field repeats NUM=.
#pragma once
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "dref.h"
#include "labrec.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvunicode.h"

namespace fieldargs {

inline int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One value at s[*i]: its own-set bytes (texts) or its raw text (other types). False on a
// syntax error. *quoted tells a quoted text.
inline bool Value(const std::string& s, size_t* i, std::string* own, std::string* raw) {
  own->clear();
  raw->clear();
  if (*i < s.size() && s[*i] == '"') {
    std::string utf;
    auto flush = [&] {
      if (!utf.empty()) *own += UnicodeToVarkona(Utf8ToUnicode(utf));
      utf.clear();
    };
    for (size_t k = *i + 1; k < s.size(); k++) {
      char c = s[k];
      if (c == '"') {
        flush();
        *i = k + 1;
        *raw = *own;
        return true;
      }
      if (c == '\\') {
        if (k + 1 >= s.size()) return false;
        char n = s[k + 1];
        if (n == '"' || n == '\\') {
          utf += n;
          k++;
        } else if (n == 'x' && k + 3 < s.size() && Hex(s[k + 2]) >= 0 && Hex(s[k + 3]) >= 0) {
          flush();
          *own += char(Hex(s[k + 2]) * 16 + Hex(s[k + 3]));
          k += 3;
        } else {
          return false;
        }
        continue;
      }
      utf += c;
    }
    return false;
  }
  size_t k = *i;
  while (k < s.size() && s[k] != ' ' && s[k] != '"' && s[k] != '{' && s[k] != '}') k++;
  *raw = s.substr(*i, k - *i);
  *own = UnicodeToVarkona(Utf8ToUnicode(*raw));
  *i = k;
  return true;
}

inline bool Number(const std::string& v, long lo, long hi, long* out) {
  if (v.empty() || v.size() > 11) return false;
  char* end = nullptr;
  long x = strtol(v.c_str(), &end, 10);
  if (*end || x < lo || x > hi) return false;
  *out = x;
  return true;
}

// Parses FIELDS from s[*i] into mr (a new record of its data file); stops at '}' or the end.
// resolve (when given) turns a reference text that is not a plain reference ("$N", "null") into
// a reference. The error text in *err.
template <class R>
bool Fields(const std::string& s, size_t* i, PMemRec mr, std::string* err, R resolve) {
  std::map<unsigned, unsigned> reps;
  for (;;) {
    while (*i < s.size() && s[*i] == ' ') ++*i;
    if (*i >= s.size() || s[*i] == '}') return true;
    size_t eq = s.find('=', *i);
    if (eq == std::string::npos) {
      *err = "missing '=' in " + s.substr(*i);
      return false;
    }
    long f;
    if (!Number(s.substr(*i, eq - *i), 1, 254, &f)) {
      *err = "bad field number '" + s.substr(*i, eq - *i) + "'";
      return false;
    }
    *i = eq + 1;
    TFieldType t = FLD_TYPE(mr, unsigned(f));
    if (t == 0xFFFF || t == 0) {
      *err = "unknown field " + std::to_string(f);
      return false;
    }
    unsigned n = reps[unsigned(f)]++;
    bool rep = IsRepeatedType(t) && !IsRepSubType(t);
    if (!rep && !IsRepSubType(t) && n > 0) {
      *err = "field " + std::to_string(f) + " is not repeated";
      return false;
    }
    int rc = 0;
    if (IsRepSubType(t)) {
      if (*i >= s.size() || s[*i] != '{') {
        *err = "a sub-record value needs braces";
        return false;
      }
      ++*i;
      TMemRec sub;
      if (!NewMemRec(&sub, TDB_df(FldTypeParam(t)))) {
        *err = "cannot make a sub-record of field " + std::to_string(f);
        return false;
      }
      bool ok = Fields(s, i, &sub, err, resolve);
      if (ok && (*i >= s.size() || s[*i] != '}')) {
        *err = "missing '}'";
        ok = false;
      }
      if (ok) {
        ++*i;
        rc = ModSubR(mr, unsigned(f), n, &sub);
      }
      FreeMemRec(&sub);
      if (!ok) return false;
    } else {
      std::string own, raw;
      if (!Value(s, i, &own, &raw)) {
        *err = "bad value of field " + std::to_string(f);
        return false;
      }
      TFieldType base = FldTypeBase(t);
      long x = 0;
      bool ok = true;
      if (IsCodedType(base)) {
        ok = Number(raw, 0, 255, &x);
        if (ok) rc = rep ? ModByteR(mr, f, n, char(x)) : ModByte(mr, f, char(x));
      } else if (IsAttrType(base)) {
        ok = Number(raw, 0, 0xFFFF, &x);
        if (ok) rc = rep ? ModWordR(mr, f, n, unsigned(x)) : ModWord(mr, f, unsigned(x));
      } else {
        switch (base) {
          case CHAR_FLD:
          case BYTE_FLD:
            ok = Number(raw, base == CHAR_FLD ? -128 : 0, base == CHAR_FLD ? 127 : 255, &x);
            if (ok) rc = rep ? ModByteR(mr, f, n, char(x)) : ModByte(mr, f, char(x));
            break;
          case INT_FLD:
          case WORD_FLD:
            ok = Number(raw, base == INT_FLD ? -32768 : 0, base == INT_FLD ? 32767 : 65535, &x);
            if (ok) rc = rep ? ModIntR(mr, f, n, int(x)) : ModInt(mr, f, int(x));
            break;
          case LONG_FLD:
          case DWORD_FLD:
            ok = Number(raw, base == LONG_FLD ? INT32_MIN : 0, base == LONG_FLD ? INT32_MAX : 0xFFFFFFFFL, &x);
            if (ok) rc = rep ? ModLongR(mr, f, n, int32_t(x)) : ModLong(mr, f, int32_t(x));
            break;
          case DATE_FLD: {
            TDate d = raw.size() == 8 ? StrToDate(raw.c_str()) : 0;
            DATETOSTRCTX c;
            ok = d && raw == DateToStr_r(d, &c);
            if (ok) rc = rep ? ModLongR(mr, f, n, d) : ModLong(mr, f, d);
            break;
          }
          case DREF_FLD: {
            TDref d;
            ok = resolve(raw, &d);
            if (ok) rc = rep ? ModDrefR(mr, f, n, &d) : ModDref(mr, f, &d);
            break;
          }
          case CSTR_FLD:
            rc = rep ? ModCstrR(mr, f, n, own.c_str()) : ModCstr(mr, f, own.c_str());
            break;
          default:
            *err = "field " + std::to_string(f) + " has a type this syntax does not set";
            return false;
        }
      }
      if (!ok) {
        *err = "bad value '" + raw + "' of field " + std::to_string(f);
        return false;
      }
    }
    if (rc != 1 && rc != -1) {
      *err = "cannot set field " + std::to_string(f);
      return false;
    }
  }
}

// A plain reference text ("a12"); data file 0 is refused.
inline bool PlainRef(const std::string& raw, TDref* d) {
  STRTODREFCTX c;
  const TDref* p = StrToDref_r(raw.c_str(), &c);
  if (!p || p->RecId.Dfile == 0) return false;
  *d = *p;
  return true;
}

// Own-set text as UTF-8; codes without a printable character as \xHH.
inline std::string Readable(const char* s, size_t len) {
  std::string out;
  char buf[8];
  for (size_t i = 0; i < len;) {
    uint8_t b = uint8_t(s[i]);
    size_t n = (b == 3 && i + 1 < len) ? 2 : 1;
    unsigned code = n == 2 ? 0x100u + uint8_t(s[i + 1]) : b;
    unsigned u = VarkonaToUnicodeChar(code);
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0xFFFD || u == 0) {
      for (size_t k = 0; k < n; k++) {
        snprintf(buf, sizeof buf, "\\x%02X", uint8_t(s[i + k]));
        out += buf;
      }
    } else {
      wchar_t w[2] = {wchar_t(u), 0};
      out += UnicodeToUtf8(w);
    }
    i += n;
  }
  return out;
}

inline std::string HexOf(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

}  // namespace fieldargs
