// A repeated text field from one text split at the character 14 (cltexts.h).
#include <cstring>
#include <vector>

#include "cltexts.h"
#include "labrec.h"
#include "qvdefs.h"

namespace {
const int kSeparator = 14;
const unsigned kMaxTexts = 255;  // the one-byte count
}  // namespace

// The field is a count byte, a two-byte offset for each text after the first, then the texts. For
// "a", character 14, "b" that is 7 bytes: 2, 2, 0, 'a', 0, 'b', 0.
int ModCstrA(PMemRec mr, unsigned fld, const char* text) {
  if (FLD_TYPE(mr, fld) != REP_CSTR_FLD) {
    CriticalLabError = 4;
    linux_break_point(0x4040, 0x0004, "lab/lm_cstra", 11);
    return 0;
  }
  if (!text) return 0;
  if (!*text) {
    // An empty text removes the field and counts as success, unlike a null text, which changes
    // nothing and returns 0.
    DelFld(mr, fld);
    return 1;
  }
  const size_t len = std::strlen(text);
  const unsigned seps = CountCwiChar(text, kSeparator);
  if (seps + 1 > kMaxTexts) return 0;
  // count byte, offsets, texts with their zeros
  std::vector<uint8_t> field(1 + 2 * size_t(seps) + len + 1, 0);
  field[0] = uint8_t(seps + 1);
  uint8_t* offs = field.data() + 1;
  uint8_t* area = offs + 2 * size_t(seps);
  unsigned k = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = uint8_t(text[i]);
    if (c == 3 && i + 1 < len) {  // an escaped character: two bytes, never a separator
      area[i] = c;
      area[i + 1] = uint8_t(text[i + 1]);
      ++i;
      continue;
    }
    if (c == kSeparator) {
      area[i] = 0;
      // Offsets count from the start of the text area, low byte first; the first text starts at 0
      // and needs no entry.
      offs[2 * k] = uint8_t(i + 1);
      offs[2 * k + 1] = uint8_t((i + 1) >> 8);
      ++k;
    } else {
      area[i] = c;
    }
  }
  if (field.size() > 0xFFFF) return 0;
  const unsigned size = unsigned(field.size());
  unsigned off = _GetOffs(mr, fld);
  if (off == 0xFFFF) {
    off = __GetNewOffs(mr, fld, size, 0);
    if (off == 0xFFFF) return 0;
  } else {
    unsigned old = GetFldSize(mr, fld);
    if (size > old && !__MakeRoomAt(mr, fld, off + old, int(size - old))) return 0;
    // Shrinking passes a negative count at the new end: from 10 bytes to 7 it is -3 at off + 7.
    if (size < old && !__MakeRoomAt(mr, fld, off + size, int(size) - int(old))) return 0;
    // The offset is fetched again after the resizing, before anything is copied to it.
    off = _GetOffs(mr, fld);
    if (off == 0xFFFF) return 0;
  }
  std::memcpy(REC_ADDR(mr->DbRec) + off, field.data(), size);
  return 1;
}
