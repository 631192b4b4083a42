// Strings: printf into std::string / std::wstring and into caller buffers with the Win32 runtime's
// %s and %S, number texts, trimming, splitting, replacing, indentation, a buffer with inline
// storage and a growable byte stream.
//
// printf formats follow the Win32 runtime: in a narrow format %S takes a wide string; in a wide
// format %s takes a wide string and %S a narrow one. Only the plain shapes are read that way (%s,
// %10s, %.5s, % 3S: at most one blank or '.', then digits); other conversions keep their C
// meaning (%-10s, %ls). Narrow texts are ISO-8859-2: a narrow string in a wide text, or a wide
// string in a narrow text, is converted through the system's own ISO-8859-2 tables, never through
// the C locale (characters without an ISO-8859-2 byte are left out). The formatting is done here,
// value by value; numbers go through the C library one conversion at a time. Positional
// arguments (%1$d) and %n are refused.
#pragma once
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "linwapi.h"

using linwapi::noncopiable;

// Format errors (a refused conversion) give an empty string; std::bad_alloc when memory runs out.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
std::wstring strprintf(const wchar_t* fmt, ...);
std::wstring vstrprintf(const wchar_t* fmt, va_list ap);

// Formats into dst (at most size elements, dst[size - 1] always NUL). Narrow: the full length of
// the text, even when it was cut. Wide: the length when it fitted, else -1. -1 on a format error
// or an exception.
int _snprintf(char* dst, unsigned size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int _vsnprintf(char* dst, unsigned size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int _snwprintf(wchar_t* dst, unsigned size, const wchar_t* fmt, ...);
int _vsnwprintf(wchar_t* dst, unsigned size, const wchar_t* fmt, va_list ap);

// num right-aligned in at least width characters, zero-padded when lead_zero; at most 15
// characters.
std::string tostring(int num, int width = 0, bool lead_zero = false);
std::wstring towstring(int num, int width = 0, bool lead_zero = false);
// width blanks.
std::wstring spaces(int width);
// Every line of text (cut at line feeds) as depth blanks, the line and a line feed; depth 0
// returns text unchanged.
std::wstring indent(std::wstring text, int depth);

namespace varkona {

template <class C>
struct printf_format_traits;

template <>
struct printf_format_traits<char> {
  static const char* get_format1() { return "s"; }
  static const char* get_format2() { return "ls"; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // The formatter: the full length of the text (dst gets at most size - 1 of it and a NUL), -1 on
  // a format error.
  static int _vsnprintf(char* dst, size_t size, const char* fmt, va_list ap);
};

template <>
struct printf_format_traits<wchar_t> {
  static const wchar_t* get_format1() { return L"ls"; }
  static const wchar_t* get_format2() { return L"s"; }
  static bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }
  static int _vsnprintf(wchar_t* dst, size_t size, const wchar_t* fmt, va_list ap);
};

// Rewrites %s and %S of the plain shapes into their C-library meaning (see the top of the file).
template <class C>
std::basic_string<C> replace_printf_format(const C* fmt) {
  typedef printf_format_traits<C> T;
  std::basic_string<C> out;
  if (!fmt) return out;
  const C* p = fmt;
  while (*p) {
    C c = *p++;
    out += c;
    if (c != C('%')) continue;
    if (*p == C(' ') || *p == C('.')) out += *p++;
    while (T::is_digit(*p)) out += *p++;
    if (!*p) break;
    C k = *p++;
    if (k == C('s'))
      out += T::get_format1();
    else if (k == C('S'))
      out += T::get_format2();
    else
      out += k;
  }
  return out;
}

// The whole text as a string (empty on a format error); the caller's va_list is not consumed.
template <class C>
std::basic_string<C> vstrprintf(const C* fmt, va_list ap);

// As the global _vsnprintf / _vsnwprintf.
template <class C>
int _vsnprintf(C* dst, unsigned size, const C* fmt, va_list ap);

}  // namespace varkona

// ---- Trimming, replacing, splitting -------------------------------------------------------------

template <class C>
struct trim_init {
  static const C* Default();
};
template <>
inline const char* trim_init<char>::Default() {
  return " \t\n";
}
template <>
inline const wchar_t* trim_init<wchar_t>::Default() {
  return L" \t\n";
}

template <class C>
std::basic_string<C> trimleft(std::basic_string<C>& str, const C* tokens = nullptr) {
  if (!tokens) tokens = trim_init<C>::Default();
  str.erase(0, std::min(str.find_first_not_of(tokens), str.size()));
  return str;
}

template <class C>
std::basic_string<C> trimright(std::basic_string<C>& str, const C* tokens = nullptr) {
  if (!tokens) tokens = trim_init<C>::Default();
  size_t last = str.find_last_not_of(tokens);
  str.erase(last == std::basic_string<C>::npos ? 0 : last + 1);
  return str;
}

// Removes the characters of tokens (default " \t\n") from both ends in place; returns a copy.
template <class C>
std::basic_string<C> trim(std::basic_string<C>& str, const C* tokens = nullptr) {
  trimright(str, tokens);
  return trimleft(str, tokens);
}

// Replaces every From by To, searching on after each inserted To; true when anything was replaced.
template <class C>
bool replace(std::basic_string<C>& String, const C* From, const C* To) {
  if (!From || !*From) return false;
  const std::basic_string<C> from(From), to(To ? To : std::basic_string<C>());
  bool any = false;
  size_t pos = 0;
  while ((pos = String.find(from, pos)) != std::basic_string<C>::npos) {
    String.replace(pos, from.size(), to);
    pos += to.size();
    any = true;
  }
  return any;
}

// Clears tokens, then cuts str at every character of delims; an empty piece is kept only when
// empty is true; a delimiter at the very end adds no empty piece.
template <class C>
void split(std::vector<std::basic_string<C>>& tokens, const std::basic_string<C>& str,
           const C* delims, bool empty = false) {
  tokens.clear();
  size_t pos = 0;
  if (!delims) delims = trim_init<C>::Default();
  for (;;) {
    size_t next = str.find_first_of(delims, pos);
    if (next == std::basic_string<C>::npos) break;
    if (next > pos || empty) tokens.push_back(str.substr(pos, next - pos));
    pos = next + 1;
  }
  if (pos < str.size()) tokens.push_back(str.substr(pos));
}

// ---- TSmallBuffer -----------------------------------------------------------------------------

// A buffer of N elements inline that moves to the heap when it must hold more; the heap capacity
// grows as N times a power of Mul. Buffer is zero-filled at construction when ZeroFill.
template <class T, size_t N, size_t Mul = 4, bool ZeroFill = true>
class TSmallBuffer : noncopiable {
 public:
  explicit TSmallBuffer(size_t cch = 0) : Data(Buffer), Allocated(N), Size(0) {
    if (ZeroFill) std::memset(Buffer, 0, sizeof Buffer);
    resize(cch);
  }
  ~TSmallBuffer() {
    if (is_dynamic()) std::free(Data);
  }

  void resize(size_t cch) {
    if (cch <= N) {
      if (is_dynamic()) {
        std::memcpy(Buffer, Data, cch * sizeof(T));
        std::free(Data);
        Data = Buffer;
      }
      Allocated = N;
    } else if (cch > Allocated) {
      size_t cap = N;
      while (cap < cch) {
        if (cap > size_t(-1) / Mul / sizeof(T)) throw std::bad_alloc();
        cap *= Mul;
      }
      if (is_dynamic()) {
        T* p = static_cast<T*>(std::realloc(Data, cap * sizeof(T)));
        if (!p) throw std::bad_alloc();
        Data = p;
      } else {
        T* p = static_cast<T*>(std::malloc(cap * sizeof(T)));
        if (!p) throw std::bad_alloc();
        std::memcpy(p, Buffer, std::min(Size, N) * sizeof(T));
        Data = p;
      }
      Allocated = cap;
    }
    Size = cch;
  }

  bool is_dynamic() const { return Data != Buffer; }
  size_t capacity() const { return Allocated; }
  size_t size() const { return Size; }
  operator T*() { return Data; }
  T* get() { return Data; }
  T& operator[](size_t i) { return Data[i]; }

 private:
  T Buffer[N];
  T* Data;
  size_t Allocated;
  size_t Size;
};

// ---- CMemoryStream ----------------------------------------------------------------------------

// A growable byte stream. Extend throws std::bad_alloc when the buffer cannot grow (also when the
// stream would pass 4 GiB).
class CMemoryStream : noncopiable {
 public:
  CMemoryStream() = default;
  ~CMemoryStream() { std::free(Buffer); }

  UINT Size() const { return cbData; }
  void* Data() const { return Buffer; }
  void Reset() {
    cbData = 0;
    Closed = FALSE;
  }
  void Close() { Closed = TRUE; }
  UINT Capacity() const { return cbSize; }

  void Extend(const void* Ptr, unsigned cb);
  template <class SIZE_TYPE>
  void Extend(SIZE_TYPE* p) {
    Extend(p, sizeof(SIZE_TYPE));
  }

 private:
  void* Buffer = nullptr;
  UINT cbSize = 0;
  UINT cbData = 0;
  BOOL Closed = FALSE;
};
