// Code pages of consoles and files: the console code page of the process, conversions of texts
// between CWI, ISO-8859-2, code page 852 and UTF-8 (the Hungarian letters; everything below 0x80
// passes through), and the printf family through which every console message passes.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

typedef unsigned TCodePage;
enum : TCodePage {
  kkINVALID = 0,
  kkCWI = 1,
  kkISO2 = 2,
  kk852 = 3,
  kkUTF8 = 4,
  kkANSEL = 5,
  kkAUTO = 6
};

// ConvertString flags.
enum : unsigned {
  CONV_PLAIN_LETTERS = 0x01,  // towards UTF-8: the accent-free letter instead of the sequence
  CONV_MARK_UNKNOWN = 0x02,   // an unmappable character becomes '?' (else it is left out)
};

extern unsigned CodePagePar;    // asked for with "/c:", 0 when none
extern unsigned PrintCodePage;  // the console code page, fixed by SetPrintCodePage
extern bool PrintCodePageSet;

unsigned SetPrintCodePage();
// Forgets the console code page and the "/c:" choice (for tests).
void ResetPrintCodePage();

// Converts str into dst (at most cbDst bytes with the NUL); returns the bytes written.  With dst
// NULL: the buffer size needed; from UTF-8 that is the characters + 1, one byte short for each
// two-byte sequence that is none of the page's letters and is written through (size such a
// buffer by the source's length, as ConvertStringMalloc does).  Code pages 1-4 only.
unsigned ConvertString(const char* str, char* dst, unsigned cbDst, unsigned FromCodePage,
                       unsigned ToCodePage, unsigned Flags);
// A malloc'd converted copy (free it); NULL when empty, for a bad code page or without memory.
char* ConvertStringMalloc(const char* src, unsigned FromCodePage, unsigned ToCodePage,
                          unsigned Flags);
char* ConsoleToCwiMalloc(const char* src);
char* CwiToConsoleMalloc(const char* src);
unsigned SafeStringCopy(char* dst, unsigned cbDst, const char* src);
// A file or directory name as the command line or the file system gives it (in the console's code
// set) as ISO-8859-2 text, for the messages and logs that take text; a letter the text cannot hold
// is '?'.
std::string FileNameText(const char* name);
inline std::string FileNameText(const std::string& name) { return FileNameText(name.c_str()); }

// UTF-8 helpers.  utf8_get_char_bytes: 0 at the NUL or for a byte that cannot start a sequence;
// 1 below 0x80; 2-4 for a complete sequence; -(bytes to skip) for a cut one.
int utf8_get_char_bytes(const unsigned char* str);
const unsigned char* utf8_skip_char(const unsigned char* str);
// The sequence's bytes packed into 32 bits, first byte lowest; 0 at the end, -1 for a bad one.
int32_t utf8_next_char(const unsigned char** str);
unsigned utf8_len(const char* str);

// Console output: ISO-8859-2 format and arguments, converted to PrintCodePage on the way out.
// The result is the number of bytes written (0 on failure, 7 when memory ran out).
int Cwiprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int Cwicprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int Cwivprintf(const char* fmt, va_list args);
int Cwifprintf(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int Cwivfprintf(FILE* f, const char* fmt, va_list args);
int __xprintf(FILE* f, const char* fmt, va_list args);
