// Console text conversion and the console printf family (clconsole.h).
#include "clconsole.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "qvunicode.h"
#include "stdstr.h"
#include "vkexcept.h"

namespace {

// Converts between the console's character set, wide characters and ISO-8859-2, and prints through
// these conversions. The print functions format their text, turn it into wide characters where
// needed and let the single CConsoleConverter produce the console's bytes. Its four iconv
// descriptors carry state between calls, so its conversions and SetConsoleCharset hold this one
// lock. The mutex is not recursive: code holding it must not call another function that takes it.
// IconvConvert itself does not lock, so its caller must own the descriptor or hold the lock.
std::mutex& IconvLock() {
  static std::mutex* m = new std::mutex;  // outlives the instance
  return *m;
}

const iconv_t kBad = reinterpret_cast<iconv_t>(-1);

}  // namespace

std::string IconvConvert(iconv_t cd, const char* in, size_t length) {
  // A first guess in bytes: 10 bytes of input get 56 of room. When that is too little, the whole
  // text is converted again from the start into a buffer twice as large.
  size_t cap = length * 4 + 16;
  for (;;) {
    std::vector<char> out(cap);
    char* src = const_cast<char*>(in);
    size_t left = length;
    char* dst = out.data();
    size_t room = cap;
    // Puts the descriptor back into its initial state, which an earlier failure or a round cut
    // short may have changed.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &src, &left, &dst, &room);
    if (r != size_t(-1)) {
      // Flush the shift state.
      if (iconv(cd, nullptr, nullptr, &dst, &room) != size_t(-1))
        return std::string(out.data(), cap - room);
    }
    // Invalid or incomplete input ends here as an exception; only lack of room is tried again.
    if (errno != E2BIG) throw runtime_exception(errno, "client/clconsole", __LINE__);
    cap *= 2;  // a transliteration may expand one character into several
  }
}

std::string CConsoleConverter::NormalizeCharset(const std::string& name) {
  // A plain "hu_HU" names no set, so it gets one. For example, "hu_HU.UTF-8" ends up as "utf8" and
  // "ISO-8859-2" as "iso88592".
  std::string n = name == "hu_HU" ? "hu_HU.ISO-8859-2" : name;
  std::string s;
  for (char c : n)
    if (c != '-') s += char(std::tolower(static_cast<unsigned char>(c)));
  size_t dot = s.find('.');
  if (dot != std::string::npos) s = s.substr(dot + 1);
  while (!s.empty() && s.front() == '.') s.erase(s.begin());
  while (!s.empty() && s.back() == '.') s.pop_back();
  // iconv has no set "c": the C and POSIX locales are ASCII.
  if (s.empty() || s == "c" || s == "posix") s = "ANSI_X3.4-1968";
  return s;
}

CConsoleConverter::CConsoleConverter() : m_cd1(kBad), m_cd2(kBad), m_cd3(kBad), m_cd4(kBad) {
  const char* lang = std::getenv("LANG");
  // LC_ALL is asked only when LANG is not set at all; an empty LANG counts as set and leads to
  // ASCII.
  if (!lang) lang = std::getenv("LC_ALL");
  SetConsoleCharset(lang ? lang : "");
  m_cd3 = iconv_open("WCHAR_T", "ISO-8859-2");
  m_cd4 = iconv_open("ISO-8859-2//TRANSLIT", "WCHAR_T");
  // A character set that iconv does not know leaves m_cd1 and m_cd2 bad, and the construction
  // fails here.
  if (m_cd1 == kBad || m_cd2 == kBad || m_cd3 == kBad || m_cd4 == kBad)
    throw runtime_exception(errno ? errno : EINVAL, "qvcore/ustr", 167);
}

CConsoleConverter::~CConsoleConverter() {
  for (iconv_t cd : {m_cd1, m_cd2, m_cd3, m_cd4})
    if (cd != kBad) iconv_close(cd);
}

CConsoleConverter& CConsoleConverter::get() {
  static CConsoleConverter instance;
  // The C locale is set for the whole process, so hu_HU.ISO-8859-2 must be installed. Until
  // setting it succeeds, each call tries again and throws.
  if (!instance.DefaultLocaleSet) {
    instance.DefaultLocaleSet = std::setlocale(LC_ALL, "hu_HU.ISO-8859-2") != nullptr;
    if (!instance.DefaultLocaleSet) throw std::logic_error("cannot_set_default_iso2_locale");
  }
  return instance;
}

bool CConsoleConverter::SetConsoleCharset(const std::string& name) {
  std::string set = NormalizeCharset(name);
  std::lock_guard<std::mutex> l(IconvLock());
  // Both new descriptors are opened before the old ones are closed, so a refused name leaves the
  // previous set working.
  iconv_t in = iconv_open("WCHAR_T", set.c_str());
  if (in == kBad) return false;
  iconv_t out = iconv_open((set + "//TRANSLIT").c_str(), "WCHAR_T");
  if (out == kBad) {
    iconv_close(in);
    return false;
  }
  m_charset = set + "//TRANSLIT" + "//TRANSLIT";
  if (m_cd1 != kBad) iconv_close(m_cd1);
  if (m_cd2 != kBad) iconv_close(m_cd2);
  m_cd1 = in;
  m_cd2 = out;
  return true;
}

const std::string& CConsoleConverter::GetConsoleCharset() { return get().m_charset; }

namespace {
std::wstring ToWide(const std::string& bytes) {
  // The bytes are copied because a char buffer need not be aligned for wchar_t. The text ends at
  // the first zero character, if there is one.
  std::wstring w(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(&w[0], bytes.data(), w.size() * sizeof(wchar_t));
  size_t z = w.find(L'\0');
  if (z != std::wstring::npos) w.resize(z);
  return w;
}
std::string UpToZero(std::string s) {
  size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}
}  // namespace

std::wstring CConsoleConverter::ConsoleToUnicode(const char* text, int length) {
  // A negative length means a NUL-terminated text. Here length counts bytes; in the functions that
  // take wide text it counts wchar_t and is multiplied by the character size for iconv.
  size_t n = length < 0 ? std::strlen(text) : size_t(length);
  std::lock_guard<std::mutex> l(IconvLock());
  return ToWide(IconvConvert(m_cd1, text, n));
}

std::wstring CConsoleConverter::IsoToUnicode(const char* text, int length) {
  size_t n = length < 0 ? std::strlen(text) : size_t(length);
  std::lock_guard<std::mutex> l(IconvLock());
  return ToWide(IconvConvert(m_cd3, text, n));
}

std::string CConsoleConverter::UnicodeToConsole(const wchar_t* text, int length) {
  size_t n = length < 0 ? std::wcslen(text) : size_t(length);
  std::lock_guard<std::mutex> l(IconvLock());
  return UpToZero(IconvConvert(m_cd2, reinterpret_cast<const char*>(text), n * sizeof(wchar_t)));
}

std::string CConsoleConverter::UnicodeToIso(const wchar_t* text, int length) {
  size_t n = length < 0 ? std::wcslen(text) : size_t(length);
  std::lock_guard<std::mutex> l(IconvLock());
  return UpToZero(IconvConvert(m_cd4, reinterpret_cast<const char*>(text), n * sizeof(wchar_t)));
}

int ClientVPrintf(FILE* file, const char* format, va_list ap) {
  // Errors are caught and reported with plain fprintf, since ConFPrintf would lead back here. A
  // failed conversion thus loses the message but does not throw a standard exception at the
  // caller.
  try {
    std::string iso = vstrprintf(format, ap);
    std::wstring w = ::IsoToUnicode(iso);
    std::string out = CConsoleConverter::get().UnicodeToConsole(w.c_str(), int(w.size()));
    std::fputs(out.c_str(), file ? file : stdout);
  } catch (const runtime_exception& e) {
    std::fprintf(stderr, "*** %s in __xprintf()\n", e.what());
  } catch (const std::exception&) {
    std::fprintf(stderr, "*** Exception occured in __xprintf()\n");
  }
  return 0;
}

int ClientVWPrintf(FILE* file, const wchar_t* format, va_list ap) {
  try {
    // The text is wide from the start and skips the ISO step, so it may hold characters which that
    // set lacks.
    std::wstring w = vstrprintf(format, ap);
    std::string out = CConsoleConverter::get().UnicodeToConsole(w.c_str(), int(w.size()));
    std::fputs(out.c_str(), file ? file : stdout);
  } catch (const runtime_exception& e) {
    std::fprintf(stderr, "*** %s in __xcprintf()\n", e.what());
  } catch (const std::exception&) {
    std::fprintf(stderr, "*** Exception occured in __xcprintf()\n");
  }
  return 0;
}

int ConPrintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ClientVPrintf(stdout, format, ap);
  va_end(ap);
  // The result is always 0, not the number of characters written as with printf; the same holds
  // for the three functions below.
  return 0;
}

int ConFPrintf(FILE* file, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ClientVPrintf(file, format, ap);
  va_end(ap);
  return 0;
}

int ConWPrintf(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  ClientVWPrintf(stdout, format, ap);
  va_end(ap);
  return 0;
}

int ConWFPrintf(FILE* file, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  ClientVWPrintf(file, format, ap);
  va_end(ap);
  return 0;
}
