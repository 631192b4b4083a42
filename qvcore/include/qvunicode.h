// The system's own 8-bit character set and its conversions to and from Unicode, ISO-8859-2,
// CWI and UTF-8.
//
// Own set: codes 0x00-0x1FF; a text is a NUL-terminated byte string; codes 0x01-0xFF are one
// byte, codes 0x100-0x1FF are USER2_XCH (3) followed by the low byte.  Letters from low byte 0x50
// up come in case pairs, lower case at the even code.  Which code holds which character is given
// only by the tables (qvcore/owncharset.tsv, generated into owncharset_tables.cpp).
//
// Buffer conversions: cch counts destination elements including the terminating NUL; a source
// count of -1 means "up to the NUL".  None of them depends on the C locale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Special control codes of the own set (values are part of stored data).
enum TSpecChar : unsigned {
  USER2_XCH = 3,      // escape of the codes 0x100-0x1FF
  PAGE_BREAK_CH = 4,  // page break (form feed)
  LINE_BREAK_CH = 5,  // line break
  KEY_CUT_DUMMY_CH = 6,
  __FIRST_KEYKILL_CH = 6,
  INTV_CH = 7,
  __FIRST_SPEC_CH = 7,
  KEY_CUT_INTVAL_CH = 8,
  KEY_CUT_INTVAL_STEP_CH = 9,
  KEY_CUT_SPEC_CH = 11,
  KEY_CUT_WORD1_CH = 12,
  KEY_CUT_WORD2_CH = 13,
  FIELD_REP_CH = 14,  // separates the repetitions of a repeated text
  SORT_BEGIN_CH = 15,
  SDREF_BEGIN_CH = 15,
  SORT_EQ_CH = 16,
  SORT_END_CH = 17,
  DISP_BEGIN_CH = 18,
  DISP_END_CH = 19,
  INDEX1_BEGIN_CH = 20,
  INDEX1_END_CH = 21,
  INDEX2_BEGIN_CH = 22,
  INDEX2_END_CH = 23,
  INDEX3_BEGIN_CH = 24,
  INDEX3_END_CH = 25,
  CSONK_CH = 26,
  SORT_A_CH = 27,
  SORT_D_CH = 28,
  SORT_X_CH = 29,
  NEM_CH = 30,
  NEW_LINE_CH = 31,
  __LAST_KEYKILL_CH = 31,
  HARD_SPACE_CH = 33,
  __LAST_SPEC_CH = 33,
  CSONK2_CH = 40,
  IDEZO_CH = 44,
  INTV2_CH = 59,
  SYS_HARD_SPACE_CH = 254,
};

// Punctuation of the own set that the code looks for or writes by its code (the characters are
// fixed in owncharset.tsv).  Codes from 0x100 are USER2_XCH and the low byte in a text.
enum TOwnPunct : unsigned {
  OWN_FULL_STOP = 0x22,       // .
  OWN_COMMA = 0x23,           // ,
  OWN_SEMICOLON = 0x25,       // ;
  OWN_EXCLAMATION = 0x26,     // !
  OWN_APOSTROPHE = 0x2B,      // '
  OWN_HYPHEN = 0x3B,          // -
  OWN_ASTERISK = 0x3C,        // *
  OWN_PAREN_OPEN = 0x40,      // (
  OWN_PAREN_CLOSE = 0x41,     // )
  OWN_BRACKET_OPEN = 0x42,    // [
  OWN_BRACKET_CLOSE = 0x43,   // ]
  OWN_NUMBER_SIGN = 0x133,    // #
  OWN_VERTICAL_LINE = 0x135,  // |
};

// Options of UnicodeToVarkonaStringEx.
enum : unsigned {
  U2Q_TAB_LF = 0x02,  // tab -> 9, line feed -> NEW_LINE_CH
  U2Q_CRLF = 0x08,    // CR LF (or a lone CR before any character) counts as the character after it
  U2Q_F0A7 = 0x10,    // U+F0A7 -> 10
  U2Q_FF = 0x20,      // form feed -> 4
};
// Options of VarkonaToUnicodeStringEx.
enum : unsigned {
  Q2U_LINEBREAK = 0x01,   // code 5 -> line feed (dropped after a line feed unless Q2U_KEEP5)
  Q2U_CONTROLS = 0x04,    // 4 -> form feed, 9 -> tab, 31 -> line feed, 33 -> blank
  Q2U_CRLF = 0x08,        // line feed preceded by CR
  Q2U_F0A7 = 0x10,        // U+F0A7 -> line feed
  Q2U_KEEP5 = 0x20,       // code 5 gives a line feed even after a line feed
  Q2U_NEWLINE = 0x40,     // NEW_LINE_CH -> line feed (implies 0x21)
  Q2U_PRINTABLE = 0x200,  // drop markup: characters above U+F000 and C0 controls except
                          // tab, line feed, CR and form feed (implies 0x40)
};
// Flags of CwiToUnicodeStringEx.
enum : unsigned {
  CWI_COPY_UNKNOWN = 0x80,   // a byte not in the table is copied as its own value
  CWI_SKIP_UNKNOWN = 0x100,  // a byte not in the table is skipped and counted
};

struct TIsoUcs2 {
  uint8_t iso;
  uint16_t ucs;
};
struct TCwiUcs2 {
  uint8_t cwi;
  uint16_t ucs;
};

// The tables (generated from qvcore/owncharset.tsv).
extern const uint16_t g_qvmapping[512];     // own code -> Unicode (0: no character)
extern const uint32_t g_unicodehash[];      // Unicode -> own code, see UnicodeToVarkonaChar
extern const unsigned g_unicodehash_words;  // its size in 32-bit words
extern const uint16_t __i2u[256];           // ISO-8859-2 byte -> own code
extern const uint8_t __u2i1[256];           // own code 0x00-0xFF -> ISO-8859-2 byte
extern const uint8_t __u2i2[226];           // own code 0x100-0x1E1 -> ISO-8859-2 byte
extern const uint8_t __u2a1[256];           // the same towards CWI
extern const uint8_t __u2a2[226];
extern const TIsoUcs2 Iso2Ucs2Mapping[96];  // ISO bytes 0xA0-0xFF (0xA0 is U+00B7 here)
extern const TCwiUcs2 cwitable[21];         // CWI bytes above 0x7F

// ---- One character ----------------------------------------------------------------------------
unsigned VarkonaToUnicodeChar(unsigned ch);
unsigned UnicodeToVarkonaChar(int ch);
unsigned IsoToUnicodeCh(unsigned ch);
unsigned UnicodeToIsoCh(unsigned ucs2);
// One UTF-8 sequence -> character; *end_ptr past it.  -1 (and *end_ptr = input) at the NUL, for
// a bad lead or continuation byte, a cut sequence, an overlong form or a surrogate.
int utf8_to_ucs2(const unsigned char* input, const unsigned char** end_ptr);
inline int utf8_to_ucs2(unsigned char* input, unsigned char** end_ptr) {
  const unsigned char* e = input;
  int r = utf8_to_ucs2(input, &e);
  if (end_ptr) *end_ptr = const_cast<unsigned char*>(e);
  return r;
}
// Writes 1-3 bytes and a NUL (utf8 needs 4 bytes); the byte count, -1 for U+FFFF and above and
// for a surrogate (nothing written).
int ucs2_to_utf8(unsigned ucs2, char* utf8);

// ---- Caller buffers ---------------------------------------------------------------------------
int UnicodeToVarkonaStringEx(char* pszDst, unsigned cchDst, const wchar_t* pszcSrc, int cchSrc,
                             unsigned dwOptions);
int ShortUnicodeToVarkonaStringEx(char* pszDst, unsigned cchDst, const char16_t* pszcSrc,
                                  int cchSrc, unsigned dwOptions);
int VarkonaToUnicodeStringEx(wchar_t* pszDst, unsigned cchDst, const char* pszcSrc, int cchSrc,
                             unsigned dwOptions);
int VarkonaToShortUnicodeStringEx(char16_t* pszDst, unsigned cchDst, const char* pszcSrc,
                                  int cchSrc, unsigned dwOptions);
int CwiToUnicodeStringEx(wchar_t* lpwszDest, unsigned cchDest, const char* lpszSrc, int cchSrc,
                         unsigned dwFlags);
int CwiToShortUnicodeStringEx(char16_t* lpwszDest, unsigned cchDest, const char* lpszSrc,
                              int cchSrc, unsigned dwFlags);
int UnicodeToCwiStringEx(char* lpszDest, unsigned cchDest, const wchar_t* lpszSrc, int cchSrc,
                         unsigned dwFlags);
int ShortUnicodeToCwiStringEx(char* lpszDest, unsigned cchDest, const char16_t* lpszSrc, int cchSrc,
                              unsigned dwFlags);
int IsoToUnicodeStringEx(wchar_t* lpwszDest, unsigned cchDest, const char* lpszSrc, int cchSrc,
                         unsigned dwFlags);
int UnicodeToIsoStringEx(char* lpszDest, unsigned cchDest, const wchar_t* lpwszSrc, int cchSrc,
                         unsigned dwFlags);

// Shorthands: source up to its NUL, options 0.
int VarkonaToUnicodeString(wchar_t* pszDst, unsigned cchDst, const char* pszcSrc);
int UnicodeToVarkonaString(char* pszDst, unsigned cchDst, const wchar_t* pszcSrc);
int CwiToUnicodeString(wchar_t* pszDst, unsigned cchDst, const char* pszcSrc);
int UnicodeToCwiString(char* pszDst, unsigned cchDst, const wchar_t* pszcSrc);
int IsoToUnicodeString(wchar_t* pszDst, unsigned cchDst, const char* pszcSrc);
int UnicodeToIsoString(char* pszDst, unsigned cchDst, const wchar_t* pszcSrc);
// The same, returning the destination, or NULL when nothing was converted.
wchar_t* QV2UHelper(wchar_t* pszDst, unsigned cchDst, const char* pszcSrc);
char* U2QVHelper(char* pszDst, unsigned cchDst, const wchar_t* pszcSrc);
wchar_t* CWI2UHelper(wchar_t* pszDst, unsigned cchDst, const char* pszcSrc);
// Own set -> CWI through a temporary of cchDest wide characters; 0 when it cannot be had.  Like
// the other converters over a whole source string (cchSrc -1), the count includes the NUL.
int UserToCwiString(char* pszDest, unsigned cchDest, const char* lpszSrc);

// ---- String results (std::bad_alloc when memory runs out; len -1 = up to the NUL) -------------
std::wstring VarkonaToUnicode(const char* str, unsigned len = unsigned(-1), unsigned dwFlags = 0);
std::wstring VarkonaToUnicode(const std::string& str, unsigned dwFlags = 0);
std::string UnicodeToVarkona(const wchar_t* str, unsigned len = unsigned(-1), unsigned dwFlags = 0);
std::string UnicodeToVarkona(const std::wstring& str, unsigned dwFlags = 0);
std::string VarkonaToIso(const char* str, unsigned len = unsigned(-1));
std::wstring IsoToUnicode(const char* str, unsigned len = unsigned(-1));
std::wstring IsoToUnicode(const std::string& str);
std::string UnicodeToIso(const wchar_t* str, unsigned len = unsigned(-1));
std::string UnicodeToIso(const std::wstring& str);
// ISO-8859-2 text; characters without an ISO byte become "&#%d;" when ncr is set, else are left
// out.
std::string UnicodeToIsoNcr(const wchar_t* src, unsigned len, bool ncr);
std::string UnicodeToIsoNcr(const std::wstring& src);
std::wstring IsoNcrToUnicode(const char* str, unsigned len = unsigned(-1));
std::wstring Utf8ToUnicode(const char* src, unsigned len = unsigned(-1));
std::wstring Utf8ToUnicode(const std::string& src);
std::string UnicodeToUtf8(const wchar_t* src, unsigned len = unsigned(-1));
std::string UnicodeToUtf8(const std::wstring& src);
// Keeps tab, line feed and U+0020-U+EFFF.
std::wstring TrimNonPrintableUnicode(const std::wstring& str);
