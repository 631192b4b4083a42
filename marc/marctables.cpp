// Lookups in the MARC format tables (tables: marc_tables.cpp, generated; see marctables.h).
#include "marctables.h"

#include <cstring>

#include "qvunicode.h"
#include "qvuserstr.h"

// Answers questions about tags, subfields, languages and coded values by linear search through
// constant tables. A tag lookup returns an index that is valid only in the table it was searched
// in; the definition found there is what the subfield checks take. A table selector outside the
// listed cases falls back to the Hungarian table. Language and coded-value texts are compared in
// the program's own character code, so ASCII callers get converted strings.
const TMarcTagDef* MarcTagTable(TMarcTagTable which, unsigned* count) {
  const TMarcTagDef* t = g_marcTagsHun;
  unsigned n = g_marcTagsHunCount;
  switch (which) {
    case MARC_TABLE_HUN: break;
    case MARC_TABLE_21:
      t = g_marcTags21;
      n = g_marcTags21Count;
      break;
    case MARC_TABLE_AUTH:
      t = g_marcTagsAuth;
      n = g_marcTagsAuthCount;
      break;
    case MARC_TABLE_UDC:
      t = g_marcTagsUdc;
      n = g_marcTagsUdcCount;
      break;
  }
  if (count) *count = n;
  return t;
}

int FindMarcTagDefIn(TMarcTagTable which, unsigned tag, bool allowNonStandard) {
  unsigned n = 0;
  const TMarcTagDef* t = MarcTagTable(which, &n);
  for (unsigned i = 0; i < n; ++i) {
    if (unsigned(t[i].tag) != tag) continue;
    // The first row with the tag decides; a refused one ends the search.
    if ((t[i].flags & MARC_TAG_NONSTANDARD) && !allowNonStandard) return -1;
    return int(i);
  }
  return -1;
}

int FindMarcTagDef(unsigned tag, unsigned flavour, bool authority, bool allowNonStandard) {
  return FindMarcTagDefIn(MarcTagTableFor(flavour, authority), tag, allowNonStandard);
}

// The index also addresses the repeat and obsolete strings: with codes "abc" and repeat "010", 'b'
// has index 1 and is repeatable. Code 0 is refused because strchr would find the terminator.
int MarcSubfieldIndex(const TMarcTagDef& def, char code) {
  if (!def.codes || code == 0) return -1;
  const char* p = std::strchr(def.codes, code);
  return p ? int(p - def.codes) : -1;
}

bool MarcSubfieldRepeatable(const TMarcTagDef& def, char code) {
  int i = MarcSubfieldIndex(def, code);
  return i >= 0 && def.repeat && def.repeat[i] == '1';
}

bool MarcSubfieldObsolete(const TMarcTagDef& def, char code) {
  int i = MarcSubfieldIndex(def, code);
  return i >= 0 && def.obsolete && def.obsolete[i] == '1';
}

// ---- Languages ----------------------------------------------------------------------------------
namespace {
// Index of the first language whose name begins at p (compared over the name's length), -1.
int LanguageAt(const char* p, size_t avail) {
  for (unsigned i = 0; i < g_marcLanguageCount; ++i) {
    size_t n = std::strlen(g_marcLanguages[i].name);
    // The length test keeps memcmp inside the text. Since only the name's length is compared, a
    // longer word that begins with a name matches too.
    if (n <= avail && std::memcmp(p, g_marcLanguages[i].name, n) == 0) return int(i);
  }
  return -1;
}
}  // namespace

long FindLanguageName(const char* text, const char* pos) {
  if (!text || !pos || pos < text) return 0;
  return LanguageAt(pos, std::strlen(pos)) >= 0 ? long(pos - text) : 0;
}

// An unknown word makes the result -1, but the codes of the other words are still appended.
int LanguageNamesToCodes(const char* text, std::string& out, char* firstCode) {
  if (!text) return 0;
  int result = 0;
  bool first = true;
  const char* p = text;
  while (*p) {
    while (*p == 0x20) ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != 0x20) ++end;
    int i = LanguageAt(p, size_t(end - p));
    if (i < 0) {
      result = -1;
    } else {
      char own[8];
      AsciiToUserN(g_marcLanguages[i].code, own, sizeof own);
      out += own;
      // Only the first word may fill firstCode, and only if it is still empty; it needs room for 4
      // bytes.
      if (first && firstCode && firstCode[0] == 0)
        std::memcpy(firstCode, g_marcLanguages[i].code, 4);
    }
    first = false;
    p = end;
  }
  return result;
}

int LanguageNameOfCode(const char* code, const char** name) {
  // Shared by all calls: a returned name holds only until the next one.
  static char buffer[64];
  if (name) *name = nullptr;
  if (!code) return -1;
  for (unsigned i = 0; i < g_marcLanguageCount; ++i) {
    if (std::strncmp(code, g_marcLanguages[i].code, 3) != 0) continue;
    if (name) {
      UserToAsciiN(g_marcLanguages[i].name, buffer, sizeof buffer);
      *name = buffer;
    }
    return int(i);
  }
  return -1;
}

// ---- Coded values -------------------------------------------------------------------------------
void CodedValueText(char* buf, unsigned cb, unsigned row) {
  if (!buf || cb == 0) return;
  // Read before buf is overwritten, as it serves as input and output. Byte 0xFF becomes -1 and
  // gets the fixed text.
  const int value = int8_t(uint8_t(buf[0]));  // the stored byte is a signed number
  const char* text = g_codedValueFixedText;
  if (row < MARC_CODED_ROWS && g_codedValueRows[row] && value >= 0 &&
      unsigned(value) < g_codedValueCounts[row])
    text = g_codedValueRows[row][value].text;
  size_t n = std::strlen(text);
  if (n >= cb) n = cb - 1;
  // Never cut a two-byte own code in half.
  if (n > 0 && uint8_t(text[n - 1]) == USER2_XCH) {
    // Walks from the start, since the last byte alone could be the second half of a pair.
    // Overshooting n means that the pair was cut.
    size_t k = 0;
    while (k < n) k += uint8_t(text[k]) == USER2_XCH ? 2 : 1;
    if (k > n) --n;
  }
  std::memmove(buf, text, n);
  buf[n] = 0;
}

int CodedValueOfText(char* text, unsigned row) {
  if (!text || row >= MARC_CODED_ROWS || !g_codedValueRowsRev[row]) return -1;
  if (uint8_t(*text) == 0x40) ++text;
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == 0x20 || text[n - 1] == 0x41)) text[--n] = 0;
  for (unsigned i = 0; i < g_codedValueCountsRev[row]; ++i) {
    const char* e = g_codedValueRowsRev[row][i].text;
    if (std::strlen(e) != n) continue;
    size_t k = 0;
    for (; k < n; ++k) {
      uint8_t a = uint8_t(text[k]), b = uint8_t(e[k]);
      // A byte matches the table's byte or the one just above it: 0x50 accepts 0x50 and 0x51.
      if (a != b && a != uint8_t(b + 1)) break;
    }
    // The mask keeps negative values apart from the -1 for "not found": a stored -1 comes back as
    // 255.
    if (k == n) return int(g_codedValueRowsRev[row][i].value & 0xFF);
  }
  return -1;
}
