// Key cutting: one field value (a text in the own character set) becomes the keys an index
// receives for it, by an index mode of the description (KC_T). Every key goes, one by one and in a
// fixed order, to the caller's per-key callback. The same value and mode always give the same keys
// in the same order: that is what makes a record's keys reproducible at add, change and delete.
//
// A character of the own set is one byte, or two when the first is USER2_XCH (3); every scan here
// steps over such a pair as one character, and no cut ever splits one.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "dbdesc.h"

#include "qvunicode.h"  // the special codes of the own set (TSpecChar)

// Conversion flags of a value (key lists).
typedef uint8_t TKeyConvMode;
enum : TKeyConvMode {
  kcmKeyProc = 1,
  kcmCoded = 2,
  kcmDate = 4,
  kcmPseInd = 64,
  kcmIndirect = 128,
  kcmInvalid = 129,
};

// The base mode that no other mode names: the years of a date text (KeyYears), each a key of the
// interval mode's kind.
enum : CUT_T { CUT_YEAR = 3 };

// Kind of the keys the interval mode makes.
enum : uint8_t { kckIndex = 0, kckText = 1, kckNumber = 2 };

struct TKeyCutPar;
typedef int (*TKeyProcFn)(TKeyCutPar* kp);

// The state of cutting one value; owned by the caller, reused from value to value.
struct TKeyCutPar {
  int32_t IdxFile = 0;         // index the keys are for
  uint32_t ProcKeyLen = 0;     // length of ProcKey; a text key counts its terminating 0
  char* ProcKey = nullptr;     // the value, later the current key
  PIndInfo CutMode = nullptr;  // index mode; none: the value whole
  uint8_t ExtDrefSize = 0;     // extra bytes stored after each key (key lists)
  const void* ExtDref = nullptr;
  void* PPar = nullptr;  // the callback's own parameters
  void* PPar2 = nullptr;
  TKeyProcFn KeyProcFn = nullptr;
  TKeyConvMode ConvMode = 0;
  uint8_t CodeConv = 0;  // code-list number of a coded value
  int16_t IsIndex = 0;
  // Interval mode: text or number keys. kckIndex (the default) follows the key type of the
  // index IdxFile of the description (CSTR_FLD: text keys, any other type: number keys).
  uint8_t KeyKind = kckIndex;
};

// Test seam: false makes the cutting take its general character walk everywhere, so that a test
// can compare it with the byte-wise paths for texts of plain bytes (true, the default).
extern bool g_KeyCutFastPaths;

// Cuts ProcKey/ProcKeyLen (the value's bytes, not necessarily terminated) by CutMode and calls
// KeyProcFn once per key. 0, 8 (erMEM_ALLOC) when a working copy cannot be made, or the first
// non-zero result of the callback. The caller's text is not changed; ProcKey/ProcKeyLen are.
int it_key_cut_field(TKeyCutPar* kp);

// The shown form of substitution markup, then every code 6-31 removed, in place; the new length.
int StrFilter(char* Str);

// 1 when the text ProcKey is in the stop-word list of CutMode, else 0 (also without a list).
int is_stopword(TKeyCutPar* kp);

// The stop-word / excluded-string list of a KC_T member: null for none (low byte 0xFF, or a list
// number the description does not have).
PWordInfo KeyCutWordList(int16_t words);

// The years a cataloguer reads in a date text (ASCII), as runs (first, last) in the order of the
// text: every year of four digits ("1845", "[1952]", "c1995", "44(1969)": 1969); after "i.e." only
// the corrected date ("[49 i.e. 1974]": 1974); a decade written as three digits and a hyphen
// ("[197-?]": 1970-1979); two years joined by a hyphen, or by "and" after "between", the years
// from one to the other ("p2000-<p2001>", "between 1973 and 1991"), when that is at most 20 years
// (else the two years). A run of digits of another length is no year ("[19--]", a volume number),
// so such a text gives none. The year mode (CUT_YEAR) keys every year of the runs.
void KeyYears(const char* text, std::vector<std::pair<uint32_t, uint32_t>>* runs);
