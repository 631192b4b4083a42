// Console text conversion and the console printf family.
//
// The program keeps its own texts in ISO-8859-2; the console speaks the code set of the locale
// (LANG, else LC_ALL). CConsoleConverter moves text between the console code set, ISO-8859-2 and
// Unicode with iconv; every iconv call is serialised by one process-wide mutex. The locale
// "hu_HU.ISO-8859-2" is set on first use (std::logic_error "cannot_set_default_iso2_locale" when
// it does not exist). Conversions that cannot be made throw runtime_exception with errno.
#pragma once
#include <iconv.h>

#include <cstdarg>
#include <cstdio>
#include <string>

class CConsoleConverter {
 public:
  // The instance, made on first use.
  static CConsoleConverter& get();

  // Locale or code-set name: "hu_HU" means "hu_HU.ISO-8859-2"; lower-cased, '-' removed, the part
  // after the first '.' kept, outer dots stripped; "c", "posix" and an empty name mean ASCII.
  // False when iconv cannot open the set (the old one stays).
  bool SetConsoleCharset(const std::string& name);
  static const std::string& GetConsoleCharset();
  // The code-set name that a locale or code-set name stands for (the rules above).
  static std::string NormalizeCharset(const std::string& name);

  std::wstring ConsoleToUnicode(const char* text, int length = -1);
  std::wstring IsoToUnicode(const char* text, int length = -1);
  std::string UnicodeToConsole(const wchar_t* text, int length = -1);
  std::string UnicodeToIso(const wchar_t* text, int length = -1);

  ~CConsoleConverter();
  CConsoleConverter(const CConsoleConverter&) = delete;
  CConsoleConverter& operator=(const CConsoleConverter&) = delete;

 private:
  CConsoleConverter();
  bool DefaultLocaleSet = false;
  std::string m_charset;
  iconv_t m_cd1, m_cd2, m_cd3, m_cd4;
};

// Converts length bytes of in (or the wide characters, as bytes) through cd; the output grows
// until it fits. runtime_exception with errno on a conversion error.
std::string IconvConvert(iconv_t cd, const char* in, size_t length);

// The console printf family (the core library has its own __xprintf for the console code page):
// narrow ISO-8859-2 format -> console code set; the file is stdout when null. 0.
int ClientVPrintf(FILE* file, const char* format, va_list ap);
int ClientVWPrintf(FILE* file, const wchar_t* format, va_list ap);
int ConPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ConFPrintf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ConWPrintf(const wchar_t* format, ...);
int ConWFPrintf(FILE* file, const wchar_t* format, ...);
