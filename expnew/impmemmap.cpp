// Whole-file mappings, the line reader and the record helpers (see impmemmap.h).
#include "impmemmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "impconfig.h"
#include "qvuserstr.h"
#include "qvwebform.h"

// Maps a file read-only, cuts text into usable lines, and searches and compares fields of records
// in memory. Opening first drops the previous mapping, so pointers into it die; the members are
// set only on success, and an empty file keeps its descriptor but yields a null pointer. The line
// reader needs only a cursor over a text and moves it forward with each call. The record helpers
// work through field numbers and repetition indexes, with -1 for a value not found.
const char* CMemMap::Open(const char* path) {
  Close();
  if (!path) return nullptr;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  size_t len = size_t(st.st_size);
  if (len == 0) {  // nothing to map: an open, empty range
    fd_ = fd;
    return nullptr;
  }
  void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  fd_ = fd;
  map_ = static_cast<const char*>(m);
  len_ = len;
  return map_;
}

void CMemMap::Close() {
  // Unmapping needs the mapped length, so it comes before the reset. The reset makes a repeated
  // call do nothing.
  if (map_) munmap(const_cast<char*>(map_), len_);
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
  map_ = nullptr;
  len_ = 0;
}

// Returns the next line that is neither empty nor a '#' comment, or false at the end of the text.
// The text needs no closing zero, since every search is bounded by the cursor's length.
bool ReadTextLine(MapCursor& cur, bool cwi, std::string* line, uint32_t* lineNo, bool* tooLong,
                  bool* hadNul) {
  *tooLong = false;
  if (hadNul) *hadNul = false;
  if (!cur.Start || !cur.Pos) return false;
  const char* end = cur.Start + cur.Len;
  while (cur.Pos < end) {
    const char* b = cur.Pos;
    // The line ends at its first LF or CR (each found by a word-wide search).
    const char* e = static_cast<const char*>(memchr(b, '\n', size_t(end - b)));
    // A last line without LF runs to the end of the text and is still returned.
    if (!e) e = end;
    if (const char* cr = static_cast<const char*>(memchr(b, '\r', size_t(e - b)))) e = cr;
    // Step over the line end: LF, CR, or CR LF.
    const char* next = e;
    if (next < end) {
      if (*next == '\r' && next + 1 < end && next[1] == '\n')
        next += 2;
      else
        next++;
    }
    // The cursor moves before the line is shortened or skipped, so the loop always advances and
    // the excess of an overlong line is not read as a new line.
    cur.Pos = next;
    size_t n = size_t(e - b);
    if (n > IMP_LINE_USED) n = IMP_LINE_USED;
    while (n > 0 && (b[n - 1] == '\n' || b[n - 1] == '\r' || b[n - 1] == '\t' || b[n - 1] == '\\'))
      n--;
    if (n == 0 || b[0] == '#') continue;
    line->assign(b, n);
    // A NUL inside a line would cut every later text operation short: it ends the line here.
    size_t nul = line->find('\0');
    if (nul != std::string::npos) {
      line->resize(nul);
      if (hadNul) *hadNul = true;
    }
    if (cwi) convertinplaceC2I(&(*line)[0]);
    (*lineNo)++;
    *tooLong = n > IMP_LINE_MAX;
    return true;
  }
  return false;
}

// ---- Record helpers ---------------------------------------------------------------------------

std::vector<uint8_t> PresentFields(PMemRec mr) {
  const uint8_t* list = __GetFldNoArr(mr);
  return std::vector<uint8_t>(
      list, list + reinterpret_cast<const TRawDbRec*>(REC_ADDR(mr->DbRec))->FldNum);
}

// Returns the first repetition whose bytes equal the value, which must supply as many bytes as the
// field's type prescribes: one if coded, two for an attribute, otherwise the type's low byte.
int FindFixedValue(PMemRec mr, unsigned fld, const void* value) {
  TFieldType t = FLD_TYPE(mr, fld);
  unsigned size = IsCodedType(t) ? 1 : IsAttrType(t) ? 2 : (t & 0xFF);
  unsigned reps = GetRepNum(mr, fld);
  if (reps == 0) return -1;
  if (size != 1 && size != 2 && size != 4 && size != 6) {
    for (unsigned i = 0; i < reps; i++)
      printf("!break:%s/%u: %04x:%04x\n", "lab/li_fix", 46u, 0u, 0u);
    return -1;
  }
  for (unsigned i = 0; i < reps; i++) {
    const void* a = GetFldAddrR(mr, fld, i);
    if (!a) continue;
    if (memcmp(a, value, size) == 0) return int(i);
  }
  return -1;
}

// For a field that is not repeated, n is ignored.
bool CstrRepEqual(PMemRec mr, unsigned fld, unsigned n, const char* text, bool prefix) {
  if (!text) return false;
  TFieldType t = FLD_TYPE(mr, fld);
  const char* stored =
      static_cast<const char*>(IsRepeatedType(t) ? GetFldAddrR(mr, fld, n) : GetFldAddr(mr, fld));
  if (!stored) return false;
  size_t ls = strlen(stored), lt = strlen(text);
  size_t len;
  // A closing '<' marks a shortened text: "abc<" loses its mark and is compared with "abcdef" over
  // three characters. Without prefix, the lengths must be equal.
  if (prefix && ((lt > 0 && text[lt - 1] == '<') || (ls > 0 && stored[ls - 1] == '<'))) {
    if (lt > 0 && text[lt - 1] == '<')
      lt--;
    else
      ls--;
    len = ls < lt ? ls : lt;
  } else {
    if (ls != lt) return false;
    len = ls;
  }
  return xStrNICmp(stored, text, unsigned(len)) == 0;
}

int FindCstrRep(PMemRec mr, unsigned fld, const char* text, bool prefix) {
  TFieldType t = FLD_TYPE(mr, fld);
  // A field that is not repeated counts as one repetition if present, so a match there returns 0.
  unsigned reps = IsRepeatedType(t) ? GetRepNum(mr, fld) : (GetFldAddr(mr, fld) ? 1 : 0);
  for (unsigned i = 0; i < reps; i++)
    if (CstrRepEqual(mr, fld, i, text, prefix)) return int(i);
  return -1;
}

// Returns 1 for equal contents. Missing records are never equal, and both handles must share the
// same description object, not merely a similar one.
int RecordsEqual(PMemRec a, PMemRec b) {
  if (!a || !b || !a->DbRec || !b->DbRec || !a->RDesc || a->RDesc != b->RDesc) return 0;
  if (a->DbRec->CurrSize != b->DbRec->CurrSize) return 0;
  const TRecTypeDesc* d = a->RDesc;
  for (unsigned f = d->FldOff; f < unsigned(d->FldOff) + d->FldNum; f++) {
    unsigned sa = GetFldSize(a, f), sb = GetFldSize(b, f);
    if (sa != sb) return 0;
    if (sa == 0) continue;
    const void* pa = GetFldAddr(a, f);
    const void* pb = GetFldAddr(b, f);
    if (pa && pb && memcmp(pa, pb, sa) == 0) continue;
    TFieldType t = FLD_TYPE(a, f);
    // Differing bytes settle a single field, but a repeated one is compared again by repetition,
    // with sub-records compared recursively.
    if (!IsRepeatedType(t)) return 0;
    unsigned reps = GetRepNum(a, f);
    if (reps != GetRepNum(b, f)) return 0;
    for (unsigned i = 0; i < reps; i++) {
      if (IsRepSubType(t)) {
        CAutoMr x, y;
        if (GetSubR(a, f, i, &x) != 1 || GetSubR(b, f, i, &y) != 1) return 0;
        if (!RecordsEqual(&x, &y)) return 0;
      } else {
        unsigned ra = GetFldSizeR(a, f, i);
        if (ra != GetFldSizeR(b, f, i)) return 0;
        const void* x = GetFldAddrR(a, f, i);
        const void* y = GetFldAddrR(b, f, i);
        // Repetitions of size zero are equal without looking at their addresses.
        if (ra && (!x || !y || memcmp(x, y, ra) != 0)) return 0;
      }
    }
  }
  return 1;
}

// Orders two key texts by their first differing byte, taken as unsigned; null counts as empty.
// Quotes and '#' are passed over, so a"b equals ab.
int KeyTextCompare(const char* t1, const char* t2) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(t1 ? t1 : "");
  const unsigned char* q = reinterpret_cast<const unsigned char*>(t2 ? t2 : "");
  auto skip = [](const unsigned char*& s) {
    for (;;) {
      if (*s == '"' || *s == '#') {
        s++;
      } else if (*s == ' ' && s[1] && s[2] == ' ') {
        s++;
      } else {
        return;
      }
    }
  };
  for (unsigned steps = 0; steps < 32000; steps++) {
    skip(p);
    skip(q);
    unsigned c1 = *p, c2 = *q;
    // From 0x54 upwards, codes that differ only in the lowest bit are equal: 0x54 matches 0x55,
    // but 0x52 does not match 0x53.
    bool same = c1 >= 0x54 ? (c1 | 1) == (c2 | 1) && c2 >= 0x54 : c1 == c2;
    if (!same) return int(c1) - int(c2);
    if (c1 == 0) return 0;
    p++;
    q++;
  }
  return 0;
}
