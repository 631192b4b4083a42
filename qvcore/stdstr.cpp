// printf into strings and buffers, number texts, indentation, the byte stream.
#include "stdstr.h"

#include <sys/types.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <exception>

#include "qvunicode.h"

namespace {

// The longest text a formatter produces (its length must fit the int result).
const size_t MaxText = size_t(INT_MAX);

// Thrown by the append helpers when the text would pass MaxText and by number() when snprintf
// fails. format_all turns it into -1, while other exceptions such as std::bad_alloc pass through
// format_all to its caller.
struct TextTooLong {};

// One character of an ISO-8859-2 text, widened; one wide character as ISO-8859-2 (0: none).
inline wchar_t IsoWide(unsigned char b) { return wchar_t(IsoToUnicodeCh(b)); }
// The sign test matters where wchar_t is signed. A result of 0 means "no such character", so a
// caller that must keep a real NUL has to test for it first, as wchar_piece does.
inline unsigned WideIso(wchar_t w) {
  if (w < 0 || uint32_t(w) > 0xFFFF) return 0;
  return UnicodeToIsoCh(unsigned(w));
}

template <class C>
void append(std::basic_string<C>& out, size_t n, C c) {
  if (n > MaxText - out.size()) throw TextTooLong();
  out.append(n, c);
}

template <class C>
void append(std::basic_string<C>& out, const C* s, size_t n) {
  if (n > MaxText - out.size()) throw TextTooLong();
  out.append(s, n);
}

// Pads a converted piece to its field width with blanks (on the right for '-').
template <class C>
void emit_field(std::basic_string<C>& out, const std::basic_string<C>& piece, size_t width,
                bool left) {
  // A width smaller than the piece never cuts it; only the precision shortens text. Width 5 with
  // "abc" gives a pad of 2.
  size_t pad = width > piece.size() ? width - piece.size() : 0;
  if (!left) append(out, pad, C(' '));
  append(out, piece.data(), piece.size());
  if (left) append(out, pad, C(' '));
}

// A piece of narrow text in the output unit.
inline void put_narrow(std::string& out, const char* s, size_t n) { append(out, s, n); }
inline void put_narrow(std::wstring& out, const char* s, size_t n) {
  // Checked once for the whole run, which works because one narrow byte becomes exactly one wide
  // element.
  if (n > MaxText - out.size()) throw TextTooLong();
  for (size_t i = 0; i < n; ++i) out += IsoWide((unsigned char)s[i]);
}

// A narrow string argument (ISO-8859-2) with precision prec (-1: none) in the output unit.
void string_piece(std::string& piece, const char* s, long prec) {
  // strnlen looks at no more than prec bytes, so an unterminated array of that size can be passed.
  size_t n = prec < 0 ? std::strlen(s) : strnlen(s, size_t(prec));
  piece.assign(s, n);
}
// With a precision no more than that many elements are read: the argument may be an array of
// exactly that size without a NUL.
void string_piece(std::wstring& piece, const char* s, long prec) {
  for (size_t i = 0; (prec < 0 || i < size_t(prec)) && s[i]; ++i)
    piece += IsoWide((unsigned char)s[i]);
}
// A wide string argument.
void string_piece(std::string& piece, const wchar_t* s, long prec) {
  // The precision counts source elements, not bytes produced. Characters without an ISO-8859-2
  // byte are left out, so the piece can be shorter than the precision.
  for (size_t i = 0; (prec < 0 || i < size_t(prec)) && s[i]; ++i)
    if (unsigned b = WideIso(s[i])) piece += char(b);
}
void string_piece(std::wstring& piece, const wchar_t* s, long prec) {
  size_t n = prec < 0 ? std::wcslen(s) : wcsnlen(s, size_t(prec));
  piece.assign(s, n);
}
// A character argument: narrow (int, an ISO-8859-2 byte) or wide (wint_t).
void char_piece(std::string& piece, int c) { piece.assign(1, char(c)); }
void char_piece(std::wstring& piece, int c) { piece.assign(1, IsoWide((unsigned char)c)); }
// A NUL character is a real one-byte piece and is handled before WideIso, whose 0 means "none". A
// character without an ISO byte leaves the piece empty, and emit_field then writes just the
// padding.
void wchar_piece(std::string& piece, wint_t c) {
  if (c == 0)
    piece.assign(1, '\0');
  else if (unsigned b = WideIso(wchar_t(c)))
    piece.assign(1, char(b));
}
void wchar_piece(std::wstring& piece, wint_t c) { piece.assign(1, wchar_t(c)); }

// One numeric conversion through the C library (its text is ASCII, bar a locale's grouping).
template <class V>
void number(std::string& tmp, const std::string& spec, V v) {
  // snprintf reports the full length without the NUL even when it cuts the text. So 63 characters
  // still fit here, while 64 or more take a second pass into a string of the exact size. The spec
  // must match the type V, which format_walk ensures by building both in the same branch.
  char small[64];
  int n = std::snprintf(small, sizeof small, spec.c_str(), v);
  if (n < 0) throw TextTooLong();
  if (size_t(n) < sizeof small) {
    tmp.assign(small, size_t(n));
    return;
  }
  tmp.assign(size_t(n) + 1, '\0');
  std::snprintf(&tmp[0], tmp.size(), spec.c_str(), v);
  tmp.resize(size_t(n));
}

// The formatter: walks the (rewritten) format and substitutes each value by its type. False on a
// format error; TextTooLong when the text would pass MaxText.
template <class C>
bool format_walk(std::basic_string<C>& out, const C* fmt, va_list ap) {
  // Taken before anything else runs, because the allocations and library calls below may change
  // errno before a %m is reached.
  const int saved_errno = errno;
  const std::basic_string<C> rewritten = varkona::replace_printf_format(fmt);
  // Points into rewritten, which therefore has to stay alive and unchanged for the whole walk.
  const C* p = rewritten.c_str();
  std::string tmp;
  std::basic_string<C> piece;
  while (*p) {
    if (*p != C('%')) {
      const C* q = p;
      while (*q && *q != C('%')) ++q;
      append(out, p, size_t(q - p));
      p = q;
      continue;
    }
    ++p;
    if (*p == C('%')) {
      out += C('%');
      ++p;
      continue;
    }
    // Positional arguments are not supported.
    {
      // Looks ahead without moving p: "%1$s" is refused, whereas the digits of "%05d" are read
      // again below as a flag and a width.
      const C* q = p;
      while (*q >= C('0') && *q <= C('9')) ++q;
      if (q != p && *q == C('$')) return false;
    }
    std::string flags;
    // Used by emit_field for characters and strings. Numbers get their alignment from the '-' in
    // flags, which goes to the C library, so both must be kept in step.
    bool left = false;
    for (;; ++p) {
      C f = *p;
      if (f == C('-'))
        left = true;
      else if (f != C('+') && f != C(' ') && f != C('#') && f != C('0') && f != C('\''))
        break;
      flags += char(f);
    }
    long width = 0;
    if (*p == C('*')) {
      ++p;
      // A negative width argument means left alignment with the absolute value: -8 acts like
      // "%-8". It is converted to long before the negation because -INT_MIN does not fit an int.
      int w = va_arg(ap, int);
      if (w < 0) {
        left = true;
        flags += '-';
        width = -long(w);
      } else {
        width = w;
      }
    } else {
      while (*p >= C('0') && *p <= C('9')) {
        width = width * 10 + long(*p++ - C('0'));
        if (width > long(INT_MAX)) return false;
      }
    }
    // -1 stands for "no precision". A dot without digits means 0, and a negative '*' argument
    // counts as if no precision had been given.
    long prec = -1;
    if (*p == C('.')) {
      ++p;
      if (*p == C('*')) {
        ++p;
        int pr = va_arg(ap, int);
        prec = pr < 0 ? -1 : pr;
      } else {
        prec = 0;
        while (*p >= C('0') && *p <= C('9')) {
          prec = prec * 10 + long(*p++ - C('0'));
          if (prec > long(INT_MAX)) return false;
        }
      }
    }
    std::string len;
    for (;;) {
      C l = *p;
      if (l == C('h') || l == C('l') || l == C('L') || l == C('q') || l == C('j') || l == C('z') ||
          l == C('Z') || l == C('t')) {
        len += char(l);
        ++p;
      } else {
        break;
      }
    }
    // The loop above collects any run of length letters, so combinations such as "hl" or "lll" are
    // weeded out here, before an argument of the wrong size is fetched.
    if (len.size() > 2 || (len.size() == 2 && len != "hh" && len != "ll")) return false;
    C conv = *p;
    if (!conv) return false;
    ++p;

    // The specification is rebuilt from resolved values, so no '*' reaches snprintf and one value
    // argument is enough: "%-*.*ld" with 8 and 3 becomes "%-8.3ld".
    std::string spec = "%" + flags;
    if (width) spec += std::to_string(width);
    if (prec >= 0) spec += "." + std::to_string(prec);
    // For integers "L" and "q" are taken as "ll". The floating-point branch tests len itself,
    // where "L" means long double.
    const bool ll = len == "ll" || len == "L" || len == "q";
    const std::string clen = ll ? "ll" : (len == "Z" ? "z" : len);
    switch (conv) {
      case C('d'):
      case C('i'):
        // The type fetched with va_arg must have the size the length letters name, or all later
        // arguments are misread. "h" and "hh" arrive promoted to int and are narrowed by the C
        // library from the spec: "%hhd" with 300 prints 44.
        spec += clen;
        spec += 'd';
        if (ll)
          number(tmp, spec, va_arg(ap, long long));
        else if (len == "l")
          number(tmp, spec, va_arg(ap, long));
        else if (len == "j")
          number(tmp, spec, va_arg(ap, intmax_t));
        else if (len == "z" || len == "Z")
          number(tmp, spec, va_arg(ap, ssize_t));
        else if (len == "t")
          number(tmp, spec, va_arg(ap, ptrdiff_t));
        else
          number(tmp, spec, va_arg(ap, int));
        put_narrow(out, tmp.data(), tmp.size());
        break;
      case C('o'):
      case C('u'):
      case C('x'):
      case C('X'):
        spec += clen;
        spec += char(conv);
        if (ll)
          number(tmp, spec, va_arg(ap, unsigned long long));
        else if (len == "l")
          number(tmp, spec, va_arg(ap, unsigned long));
        else if (len == "j")
          number(tmp, spec, va_arg(ap, uintmax_t));
        else if (len == "z" || len == "Z")
          number(tmp, spec, va_arg(ap, size_t));
        else if (len == "t")
          number(tmp, spec, va_arg(ap, ptrdiff_t));
        else
          number(tmp, spec, va_arg(ap, unsigned));
        put_narrow(out, tmp.data(), tmp.size());
        break;
      case C('e'):
      case C('E'):
      case C('f'):
      case C('F'):
      case C('g'):
      case C('G'):
      case C('a'):
      case C('A'):
        // A float argument arrives as double, so "L" is the one length that changes the fetched
        // type; other length letters are left out of the spec.
        if (len == "L") {
          spec += 'L';
          spec += char(conv);
          number(tmp, spec, va_arg(ap, long double));
        } else {
          spec += char(conv);
          number(tmp, spec, va_arg(ap, double));
        }
        put_narrow(out, tmp.data(), tmp.size());
        break;
      case C('p'):
        spec += 'p';
        number(tmp, spec, va_arg(ap, void*));
        put_narrow(out, tmp.data(), tmp.size());
        break;
      case C('c'):
      case C('C'):
        piece.clear();
        if (conv == C('C') || len == "l")
          wchar_piece(piece, va_arg(ap, wint_t));
        else
          char_piece(piece, va_arg(ap, int));
        emit_field(out, piece, size_t(width), left);
        break;
      case C('s'):
      case C('S'):
      case C('m'): {
        // The piece is reused between conversions and some string_piece overloads append to it, so
        // without this the previous text would be printed again.
        piece.clear();
        // %m consumes no argument; it takes the errno value saved on entry.
        if (conv == C('m')) {
          string_piece(piece, std::strerror(saved_errno), prec);
        } else if (conv == C('S') || len == "l") {
          const wchar_t* s = va_arg(ap, const wchar_t*);
          // A null pointer prints "(null)" only if all six characters fit the precision, otherwise
          // nothing. The text is then already final, hence the -1.
          if (s)
            string_piece(piece, s, prec);
          else
            string_piece(piece, prec < 0 || prec >= 6 ? "(null)" : "", -1);
        } else {
          const char* s = va_arg(ap, const char*);
          string_piece(piece, s ? s : (prec < 0 || prec >= 6 ? "(null)" : ""), s ? prec : -1);
        }
        emit_field(out, piece, size_t(width), left);
        break;
      }
      // Reached by forms such as "%5%"; the width is ignored and one percent sign is written.
      case C('%'): out += C('%'); break;
      default:  // %n and unknown conversions
        return false;
    }
  }
  return true;
}

// The whole text, or -1 (format error, too long, out of memory).
template <class C>
int format_all(std::basic_string<C>& out, const C* fmt, va_list ap) {
  if (!fmt) return -1;
  // The walk consumes a copy, so the caller's ap keeps its position. The copy is released on each
  // way out, including the rethrow.
  va_list aq;
  va_copy(aq, ap);
  int r;
  try {
    r = format_walk(out, fmt, aq) ? int(out.size()) : -1;
  } catch (const TextTooLong&) {
    r = -1;
  } catch (...) {
    va_end(aq);
    throw;
  }
  va_end(aq);
  return r;
}

// Copies a text into a caller buffer of size elements, cut to size - 1 and NUL-terminated.
template <class C>
void copy_out(C* dst, size_t size, const std::basic_string<C>& s) {
  // With no room for even the terminator nothing is written. Size 4 and "abcdef" leave "abc" and a
  // NUL.
  if (!dst || size == 0) return;
  size_t n = std::min(s.size(), size - 1);
  std::char_traits<C>::copy(dst, s.data(), n);
  dst[n] = C(0);
  dst[size - 1] = C(0);
}

}  // namespace

namespace varkona {

// Returns the full length even if the copy was cut, and leaves dst untouched on -1. Unlike the
// _vsnprintf template below, it lets an out-of-memory exception through.
int printf_format_traits<char>::_vsnprintf(char* dst, size_t size, const char* fmt, va_list ap) {
  std::string s;
  int r = format_all(s, fmt, ap);
  if (r >= 0) copy_out(dst, size, s);
  return r;
}

int printf_format_traits<wchar_t>::_vsnprintf(wchar_t* dst, size_t size, const wchar_t* fmt,
                                              va_list ap) {
  std::wstring s;
  int r = format_all(s, fmt, ap);
  if (r >= 0) copy_out(dst, size, s);
  return r;
}

// A failed format gives an empty string, never the part already built, so the caller can't tell it
// from a text that is really empty.
template <class C>
std::basic_string<C> vstrprintf(const C* fmt, va_list ap) {
  std::basic_string<C> s;
  if (format_all(s, fmt, ap) < 0) s.clear();
  return s;
}

// The narrow and wide forms differ when the text does not fit. With size 4 and "abcd" both store
// "abc", but the narrow form returns 4 and the wide form -1. Exceptions also become -1, so C-style
// callers never see one.
template <class C>
int _vsnprintf(C* dst, unsigned size, const C* fmt, va_list ap) {
  try {
    std::basic_string<C> s;
    int r = format_all(s, fmt, ap);
    // Done before the result is checked, so the last element is a NUL even after a format error;
    // the elements before it are then left as they were.
    if (dst && size) dst[size - 1] = C(0);
    if (r < 0) return -1;
    copy_out(dst, size, s);
    // The wide C formatter reports a text that did not fit as -1.
    if (sizeof(C) != 1 && size_t(r) >= size) return -1;
    return r;
  } catch (...) {
    return -1;
  }
}

// The template bodies live here, so these instantiations provide the code other source files link
// to.
template std::string vstrprintf<char>(const char*, va_list);
template std::wstring vstrprintf<wchar_t>(const wchar_t*, va_list);
template int _vsnprintf<char>(char*, unsigned, const char*, va_list);
template int _vsnprintf<wchar_t>(wchar_t*, unsigned, const wchar_t*, va_list);

}  // namespace varkona

std::string vstrprintf(const char* fmt, va_list ap) { return varkona::vstrprintf<char>(fmt, ap); }
std::wstring vstrprintf(const wchar_t* fmt, va_list ap) {
  return varkona::vstrprintf<wchar_t>(fmt, ap);
}

std::string strprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s;
  // va_end must also run when building the string throws, hence the catch and rethrow.
  try {
    s = varkona::vstrprintf<char>(fmt, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
  return s;
}

std::wstring strprintf(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring s;
  try {
    s = varkona::vstrprintf<wchar_t>(fmt, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
  return s;
}

int _vsnprintf(char* dst, unsigned size, const char* fmt, va_list ap) {
  return varkona::_vsnprintf<char>(dst, size, fmt, ap);
}
int _vsnwprintf(wchar_t* dst, unsigned size, const wchar_t* fmt, va_list ap) {
  return varkona::_vsnprintf<wchar_t>(dst, size, fmt, ap);
}

int _snprintf(char* dst, unsigned size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // No try block is needed around this call, because the template turns exceptions into -1 and
  // va_end is always reached.
  int r = varkona::_vsnprintf<char>(dst, size, fmt, ap);
  va_end(ap);
  return r;
}

int _snwprintf(wchar_t* dst, unsigned size, const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = varkona::_vsnprintf<wchar_t>(dst, size, fmt, ap);
  va_end(ap);
  return r;
}

// ---- Number texts, blanks, indentation ----------------------------------------------------------

std::string tostring(int num, int width, bool lead_zero) {
  char buf[16];
  std::snprintf(buf, sizeof buf, lead_zero ? "%0*d" : "%*d", width, num);
  return buf;
}

std::wstring towstring(int num, int width, bool lead_zero) {
  // Digits, sign and blanks are ASCII, so widening byte by byte gives the right characters.
  std::string s = tostring(num, width, lead_zero);
  return std::wstring(s.begin(), s.end());
}

std::wstring spaces(int width) {
  // A negative width must not reach the size_t conversion, where it would become a huge count.
  return width > 0 ? std::wstring(size_t(width), L' ') : std::wstring();
}

std::wstring indent(std::wstring text, int depth) {
  // Depth 0 hands the text back as it is. Any other depth rebuilds it with a newline after each
  // line, the last one included.
  if (depth == 0) return text;
  std::vector<std::wstring> lines;
  split(lines, text, L"\n", true);
  const std::wstring pad = spaces(depth);
  std::wstring out;
  for (const std::wstring& l : lines) {
    out += pad;
    out += l;
    out += L'\n';
  }
  return out;
}

// ---- CMemoryStream ----------------------------------------------------------------------------

void CMemoryStream::Extend(const void* Ptr, unsigned cb) {
  // A closed stream ignores further data without reporting it.
  if (Closed) return;
  // Asks for twice the resulting size so that repeated small writes seldom reallocate. With 100
  // bytes stored and 50 to add, need is 300 and the capacity goes 128, 256, 512.
  uint64_t need = 2 * (uint64_t(cbData) + cb);
  if (uint64_t(cbData) + cb > UINT32_MAX) throw std::bad_alloc();
  uint64_t cap = std::max<uint64_t>(cbSize, 128);
  while (cap < need) cap *= 2;
  // Doubling may pass 32 bits although the data itself fits, as checked above; the clamped
  // capacity still holds it.
  if (cap > UINT32_MAX) cap = UINT32_MAX;
  if (cap != cbSize) {
    // Kept in a separate pointer so that the old buffer stays owned by the stream if realloc
    // fails. The block may move, so Ptr must not point into the stream's own buffer.
    void* p = std::realloc(Buffer, size_t(cap));
    if (!p) throw std::bad_alloc();
    Buffer = p;
    cbSize = UINT(cap);
  }
  // A null Ptr just reserves room: the capacity grows and cbData stays.
  if (cb && Ptr) {
    std::memcpy(static_cast<char*>(Buffer) + cbData, Ptr, cb);
    cbData += cb;
  }
}
