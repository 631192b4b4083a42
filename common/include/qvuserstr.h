// Text functions on NUL-terminated texts in the own character set (see qvunicode.h).
//
// One character as a number ("packed" form) is the character as it lies in memory, read as a
// little-endian 16-bit value: a one-byte code c is c; a two-byte code 0x100 + b is 3 + 256 * b.
// Searching functions compare a one-byte character on the low byte only and a two-byte character
// on both bytes, so the low byte of an escaped code never matches a one-byte code.
// Bytes 1 and 2 open a control pair (the byte after them is its parameter).
#pragma once
#include <cstddef>
#include <cstdint>

typedef unsigned char Byte;

enum CH_SRC_MODE : unsigned { INCL_SRCH = 0, EXCL_SRCH = 1 };

// The packed form of an own-set code (0x100 + b -> 3 + 256 * b).
inline unsigned PackUserCh(unsigned code) {
  return code < 0x100 ? code : 3u + ((code & 0xFFu) << 8);
}

unsigned xStrLen(char* str);
// The length of the longest prefix of s (at most max bytes) that ends on a whole character: an
// escape pair (USER2_XCH and the byte after it) is never cut; a lone escape byte at the end of the
// text counts as one byte.
size_t xWholePrefix(const char* s, size_t max);
char* xStrNCpy(char* dest, const char* str, unsigned len);
char* xNthStr(char* str, unsigned n);
void* xStrChr(void* Str, int Ch);
Byte* xStrChrInt(Byte* Str, int ChMin, int ChMax);
Byte* xStrChrs(Byte* Str, const char* Chs, unsigned Ex);
unsigned xKillChrInt(char* Str, int ChMin, int ChMax);
unsigned xKillChrs(char* Str, const char* Chs);
char* xRemChrs(char* Str, const char* Chs);
int xStrNICmp(const char* Str1, const char* Str2, unsigned len);
int xStrICmp(const char* Str1, const char* Str2);
unsigned UserToLowerCh(unsigned ch);
int UserToLowerString(char* str);

// ISO-8859-2 <-> own set through the program's tables.  AsciiToUser writes up to twice the
// source length plus the NUL; AsciiToUserN bounds it to cb bytes with the NUL (a two-byte code
// that does not fit whole is left out and ends the text).
char* AsciiToUser(const char* ascii, char* user);
char* AsciiToUserN(const char* ascii, char* user, unsigned cb);
unsigned AsciiToUserCh(unsigned ascii);
char* UserToAscii(const char* str, char* ascii);
char* UserToAsciiN(const char* str, char* ascii, unsigned cb);
unsigned UserToAsciiCh(unsigned user);
unsigned UserToCwiCh(unsigned user);

// The first byte `code` (a one-byte code) that stands as a character of the text: escape pairs and
// control pairs are stepped over whole, so their second byte never matches; NULL when none.
const char* xFindCode(const char* str, unsigned code);

unsigned KillNonPrintableUserChars(char* buf, unsigned cb, const char* str);
unsigned __AddPicture(char* str, const char* picture, char* maxend);
unsigned xAddPicture(const char* str, const char* picture, char* buff, unsigned from, unsigned len);

char* itoa(int i, char* to, int x);
