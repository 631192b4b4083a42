// Text functions in the own character set: length, search, copy, removal, case-insensitive
// comparison, lower-casing, ISO-8859-2 conversion through the tables, edit masks, itoa.
#include "qvuserstr.h"

#include "qvunicode.h"

#include <cstring>

namespace {

inline Byte B(const char* p) { return static_cast<Byte>(*p); }

// Bytes of the character at p for the searching functions: 2 for a USER2_XCH pair, 0 for a lone
// escape byte at the end (treated as the end of the text), else 1.
inline unsigned CharBytes(const Byte* p) {
  if (*p == USER2_XCH) return p[1] ? 2 : 0;
  return 1;
}

inline unsigned PackedAt(const Byte* p) {
  return *p == USER2_XCH ? unsigned(USER2_XCH) + (unsigned(p[1]) << 8) : *p;
}

inline bool IsTwoByte(int packed) { return (packed & 0xFF) == USER2_XCH && (packed >> 8) != 0; }

// Does the character at p match the packed character ch (one-byte ch: low byte only)?
inline bool Matches(const Byte* p, unsigned n, int ch) {
  if (IsTwoByte(ch)) return n == 2 && PackedAt(p) == unsigned(ch);
  return *p == Byte(ch & 0xFF);
}

inline bool InRange(const Byte* p, int lo, int hi) {
  unsigned v = PackedAt(p);
  if (!IsTwoByte(lo) && !IsTwoByte(hi)) v &= 0xFF;
  return int(v) >= lo && int(v) <= hi;
}

bool InSet(const Byte* p, unsigned n, const char* chs) {
  if (!chs) return false;
  const Byte* s = reinterpret_cast<const Byte*>(chs);
  while (*s) {
    unsigned k = CharBytes(s);
    if (k == 0) break;
    if (k == n && memcmp(s, p, n) == 0) return true;
    s += k;
  }
  return false;
}

// Appends the own-set bytes of a code; false when they do not fit before `limit`.
bool PutCode(char*& o, const char* limit, unsigned code) {
  if (code == 0) return true;
  if (code < 0x100) {
    if (o >= limit) return false;
    *o++ = char(code);
    return true;
  }
  if (o + 1 >= limit) return false;
  *o++ = char(USER2_XCH);
  *o++ = char(code & 0xFF);
  return true;
}

bool IsPlaceholder(char c) { return c == 'A' || c == 'B' || c == 'X' || c == '9' || c == '0'; }

// Letters from low byte 0x50 up come in case pairs, lower case at the even code: lowering clears
// bit 0. The comparisons fold case only from 84 ("a"): the pairs at 80-83 (ae, oe ligatures)
// are lowered but compare by case.
constexpr unsigned kFirstCasePair = 0x50;
constexpr Byte kFirstFoldedByte = 84;

}  // namespace

unsigned xStrLen(char* str) {
  if (!str) return 0;
  unsigned n = 0;
  char* p = str;
  while (*p) {
    Byte b = B(p);
    if (b == USER2_XCH) {
      if (!p[1]) {
        *p = 0;  // a lone escape byte at the end is removed
        break;
      }
      ++n;
      p += 2;
    } else if (b == 1 || b == 2) {
      if (!p[1]) break;
      p += 2;
    } else {
      ++n;
      ++p;
    }
  }
  return n;
}

size_t xWholePrefix(const char* s, size_t max) {
  size_t i = 0;
  while (s[i]) {
    size_t w = (B(s + i) == USER2_XCH && s[i + 1]) ? 2 : 1;
    if (i + w > max) break;
    i += w;
  }
  return i;
}

char* xStrNCpy(char* dest, const char* str, unsigned len) {
  char* o = dest;
  if (str) {
    const char* p = str;
    for (unsigned k = 0; k < len && *p; ++k) {
      Byte b = B(p);
      if (b >= 1 && b <= 3) {
        if (!p[1]) break;  // a pair cut by the end of the text
        *o++ = *p++;
      }
      *o++ = *p++;
    }
  }
  *o = 0;
  return o;
}

char* xNthStr(char* str, unsigned n) {
  Byte* p = reinterpret_cast<Byte*>(str);
  for (; n && *p; --n) {
    if (*p == USER2_XCH && p[1])
      p += 2;
    else
      ++p;
  }
  return reinterpret_cast<char*>(p);
}

void* xStrChr(void* Str, int Ch) {
  if (!Str || (Ch & 0xFF) == 0) return nullptr;
  Byte* p = static_cast<Byte*>(Str);
  while (*p) {
    unsigned n = CharBytes(p);
    if (n == 0) break;
    if (Matches(p, n, Ch)) return p;
    p += n;
  }
  return nullptr;
}

Byte* xStrChrInt(Byte* Str, int ChMin, int ChMax) {
  if (!Str) return nullptr;
  for (Byte* p = Str; *p;) {
    unsigned n = CharBytes(p);
    if (n == 0) break;
    if (InRange(p, ChMin, ChMax)) return p;
    p += n;
  }
  return nullptr;
}

Byte* xStrChrs(Byte* Str, const char* Chs, unsigned Ex) {
  if (!Str) return nullptr;
  for (Byte* p = Str; *p;) {
    unsigned n = CharBytes(p);
    if (n == 0) break;
    if (InSet(p, n, Chs) != (Ex == EXCL_SRCH)) return p;
    p += n;
  }
  return nullptr;
}

unsigned xKillChrInt(char* Str, int ChMin, int ChMax) {
  if (!Str) return 0;
  Byte* p = reinterpret_cast<Byte*>(Str);
  Byte* o = p;
  while (*p) {
    unsigned n = CharBytes(p);
    if (n == 0) break;
    if (!InRange(p, ChMin, ChMax)) {
      memmove(o, p, n);
      o += n;
    }
    p += n;
  }
  *o = 0;
  return unsigned(o - reinterpret_cast<Byte*>(Str));
}

unsigned xKillChrs(char* Str, const char* Chs) {
  if (!Str) return 0;
  Byte* p = reinterpret_cast<Byte*>(Str);
  Byte* o = p;
  while (*p) {
    unsigned n = CharBytes(p);
    if (n == 0) break;  // a lone escape byte at the end ends the text
    if (!InSet(p, n, Chs)) {
      memmove(o, p, n);
      o += n;
    }
    p += n;
  }
  *o = 0;
  return unsigned(o - reinterpret_cast<Byte*>(Str));
}

char* xRemChrs(char* Str, const char* Chs) {
  if (!Str) return nullptr;
  Byte* p = reinterpret_cast<Byte*>(Str);
  if (!*p) return Str;
  unsigned n = CharBytes(p);
  if (n == 0) return Str;
  p += n;  // the first character never belongs to the run
  Byte* run = p;
  while (*p) {
    n = CharBytes(p);
    if (n == 0) break;
    if (!InSet(p, n, Chs)) run = p + n;
    p += n;
  }
  return reinterpret_cast<char*>(run);
}

int xStrNICmp(const char* Str1, const char* Str2, unsigned len) {
  const Byte* a = reinterpret_cast<const Byte*>(Str1);
  const Byte* b = reinterpret_cast<const Byte*>(Str2);
  for (unsigned i = 0; i < len; ++i) {
    Byte x = a[i], y = b[i];
    if (x != y && !(x >= kFirstFoldedByte && (x ^ y) == 1)) return int(x) - int(y);
    if (x == 0) break;
  }
  return 0;
}

int xStrICmp(const char* Str1, const char* Str2) { return xStrNICmp(Str1, Str2, 0xFFFE); }

unsigned UserToLowerCh(unsigned ch) { return (ch & 0xFF) >= kFirstCasePair ? ch & ~1u : ch; }

int UserToLowerString(char* str) {
  if (!str) return 0;
  Byte* p = reinterpret_cast<Byte*>(str);
  while (*p) {
    if (*p == USER2_XCH || *p == 1 || *p == 2) {
      if (!p[1]) break;
      if (*p == USER2_XCH) p[1] = Byte(UserToLowerCh(p[1]));  // a control pair's parameter stays
      p += 2;
    } else {
      *p = Byte(UserToLowerCh(*p));
      ++p;
    }
  }
  return 0;
}

char* AsciiToUser(const char* ascii, char* user) {
  if (!user) return nullptr;
  char* o = user;
  if (ascii) {
    for (const Byte* p = reinterpret_cast<const Byte*>(ascii); *p; ++p) {
      unsigned c = __i2u[*p];
      if (c >= 0x100) {
        *o++ = char(USER2_XCH);
        *o++ = char(c & 0xFF);
      } else if (c) {
        *o++ = char(c);
      }
    }
  }
  *o = 0;
  return user;
}

char* AsciiToUserN(const char* ascii, char* user, unsigned cb) {
  if (!user || cb == 0) return nullptr;
  char* o = user;
  const char* limit = user + cb - 1;
  if (ascii) {
    for (const Byte* p = reinterpret_cast<const Byte*>(ascii); *p; ++p)
      if (!PutCode(o, limit, __i2u[*p])) break;
  }
  *o = 0;
  return user;
}

unsigned AsciiToUserCh(unsigned ascii) { return ascii < 256 ? __i2u[ascii] : 0; }

unsigned UserToAsciiCh(unsigned user) {
  if (user < 0x100) return __u2i1[user];
  if (user < 0x1E2) return __u2i2[user - 0x100];
  return 0;
}

unsigned UserToCwiCh(unsigned user) {
  if (user < 0x100) return __u2a1[user];
  if (user < 0x1E2) return __u2a2[user - 0x100];
  return 0;
}

namespace {
// Own set -> ISO-8859-2 into at most `room` bytes (no NUL); returns the bytes written.
unsigned UserToAsciiBody(const char* str, char* ascii, size_t room) {
  size_t n = 0;
  for (const Byte* p = reinterpret_cast<const Byte*>(str); *p && n < room;) {
    unsigned code = *p++;
    if (code == USER2_XCH) {
      if (!*p) break;  // a lone escape byte at the end is ignored
      code = 0x100 + *p++;
    }
    if (unsigned b = UserToAsciiCh(code)) ascii[n++] = char(b);
  }
  return unsigned(n);
}
}  // namespace

char* UserToAscii(const char* str, char* ascii) {
  if (!ascii) return nullptr;
  ascii[str ? UserToAsciiBody(str, ascii, size_t(-1)) : 0] = 0;
  return ascii;
}

char* UserToAsciiN(const char* str, char* ascii, unsigned cb) {
  if (!ascii) return nullptr;
  if (!str || cb < 2) {
    if (cb == 0) return nullptr;
    ascii[0] = 0;
    return ascii;
  }
  ascii[UserToAsciiBody(str, ascii, cb - 1)] = 0;
  return ascii;
}

const char* xFindCode(const char* str, unsigned code) {
  if (!str) return nullptr;
  for (const Byte* p = reinterpret_cast<const Byte*>(str); *p;) {
    if (*p == code) return reinterpret_cast<const char*>(p);
    if (*p <= USER2_XCH) {  // an escape pair or a control pair
      if (!p[1]) break;
      p += 2;
    } else {
      ++p;
    }
  }
  return nullptr;
}

unsigned KillNonPrintableUserChars(char* buf, unsigned cb, const char* str) {
  if (!buf || cb < 2) {
    if (buf && cb) buf[0] = 0;
    return 0;
  }
  unsigned n = 0;
  if (str) {
    const Byte* p = reinterpret_cast<const Byte*>(str);
    const Byte* skipFrom = nullptr;  // inside a sort section: where its hidden part begins
    const Byte* resume = nullptr;    // and where the text goes on after it
    while (*p) {
      if (p == skipFrom) {
        p = resume;
        skipFrom = resume = nullptr;
        continue;
      }
      Byte b = *p;
      if (b == SORT_BEGIN_CH && !skipFrom) {
        const char* from = reinterpret_cast<const char*>(p + 1);
        const Byte* end = reinterpret_cast<const Byte*>(xFindCode(from, SORT_END_CH));
        if (!end) break;  // a section without its end ends the text
        const Byte* eq = reinterpret_cast<const Byte*>(xFindCode(from, SORT_EQ_CH));
        skipFrom = eq && eq < end ? eq : end;
        resume = end + 1;
        ++p;
        continue;
      }
      if (b == USER2_XCH) {
        Byte c = p[1];
        if (!c) break;
        bool markup = (c >= '(' && c <= '0') || c == ';' || c == '<';
        if (!markup) {
          if (n + 3 > cb) break;
          buf[n++] = char(b);
          buf[n++] = char(c);
        }
        p += 2;
        continue;
      }
      if (b == 1 || b == 2) {  // a control pair is not a character: dropped whole
        if (!p[1]) break;
        p += 2;
        continue;
      }
      if (b >= 32) {
        if (n + 2 > cb) break;
        buf[n++] = char(b);
      }
      ++p;
    }
  }
  buf[n] = 0;
  return n;
}

unsigned __AddPicture(char* str, const char* picture, char* maxend) {
  if (!str || !picture || !maxend || maxend < str) return 0;
  char* pos = str;
  unsigned used = 0;
  for (const char* m = picture; *m && *pos && pos < maxend; ++m, ++used) {
    if (IsPlaceholder(*m)) {
      if (B(pos) == USER2_XCH && pos[1]) {
        if (pos + 2 > maxend) break;  // the pair and the NUL do not fit: the text ends before it
        pos += 2;
      } else {
        ++pos;
      }
      continue;
    }
    unsigned code = AsciiToUserCh(Byte(*m));
    if (code == 0) continue;
    unsigned k = code < 0x100 ? 1 : 2;
    if (pos + k > maxend) break;
    // The text moves right; the bytes pushed past maxend are lost.
    memmove(pos + k, pos, size_t(maxend - pos) - k + 1);
    if (k == 1) {
      *pos++ = char(code);
    } else {
      *pos++ = char(USER2_XCH);
      *pos++ = char(code & 0xFF);
    }
  }
  *pos = 0;
  return used;
}

unsigned xAddPicture(const char* str, const char* picture, char* buff, unsigned from,
                     unsigned len) {
  if (!buff || len == 0) return 0;
  const char* s = str ? str : "";
  char* o = buff;
  unsigned written = 0;
  auto nextChar = [&s](char* out) -> unsigned {  // the next character of the value, 0 at its end
    if (!*s) return 0;
    unsigned n = 1;
    if (B(s) >= 1 && B(s) <= 3) {
      if (!s[1]) return 0;  // a pair cut by the end of the text
      n = 2;
    }
    memcpy(out, s, n);
    s += n;
    return n;
  };
  if (picture) {
    for (const char* m = picture; *m && len > 1; ++m) {
      char tmp[2];
      unsigned n;
      if (IsPlaceholder(*m)) {
        n = nextChar(tmp);
        if (n == 0) tmp[0] = ' ', n = 1;
      } else {
        unsigned code = AsciiToUserCh(Byte(*m));
        if (code == 0)
          n = 0;
        else if (code < 0x100)
          tmp[0] = char(code), n = 1;
        else
          tmp[0] = char(USER2_XCH), tmp[1] = char(code & 0xFF), n = 2;
      }
      if (from) {
        --from;
        continue;
      }
      if (n > len - 1) break;
      memcpy(o, tmp, n);
      o += n;
      len -= n;
      written += n;
    }
  }
  // The rest of the value (after the characters still owed to `from`), bounded by len.
  char tmp[2];
  while (from && nextChar(tmp)) --from;
  for (unsigned n; len > 1 && (n = nextChar(tmp)) != 0;) {
    if (n > len - 1) break;
    memcpy(o, tmp, n);
    o += n;
    len -= n;
  }
  *o = 0;
  return written;
}

char* itoa(int i, char* to, int) {
  char digits[12];
  unsigned mag = i < 0 ? 0u - unsigned(i) : unsigned(i);  // also right for the most negative int
  int k = 0;
  do {
    digits[k++] = char('0' + mag % 10);
    mag /= 10;
  } while (mag);
  char* o = to;
  if (i < 0) *o++ = '-';
  while (k) *o++ = digits[--k];
  *o = 0;
  return to;
}
