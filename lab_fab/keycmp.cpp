// The collation order of index keys, through the index engine's key comparison on a header built
// from the description (no open index is needed).
#include <cstring>

#include "dbdesc.h"
#include "ndx.h"

namespace {

// Whether one of the first (at most 256) bytes of a key is 0. A list's text key ends in its
// terminator, so its last byte answers at once; the search of the bytes is for the rest.
inline bool HasZero(const char* k, unsigned len) {
  if (len && len <= 256 && k[len - 1] == 0) return true;
  return memchr(k, 0, len < 256 ? len : 256) != nullptr;
}

}  // namespace

int KeyListKeyCmp(int idx, const char* a, unsigned alen, const char* b, unsigned blen) {
  PNdxDesc d = Dbase_NdxDesc(DbaseInfo, idx);
  // A cursor made once per thread: the comparison reads only the header fields set here (the
  // rest stays zero, as a new cursor has it).
  thread_local INDEXFILE f;
  f.ch.azon = int16_t(idx);
  f.ch.ktype = d ? uint16_t(d->KeyType & 0x7FFF) : uint16_t(CSTR_FLD);
  f.ch.ctbl_no = d ? int16_t(d->Table) : int16_t(-1);
  f.ch.status = d ? d->Status : 0;
  // Text keys are read up to their 0 (an escape byte before it ends the text there): two keys
  // that hold their 0 within the first 256 bytes are compared where they lie.
  if (f.ch.ktype == CSTR_FLD && HasZero(a, alen) && HasZero(b, blen))
    return comp_keys(&f, a, b, PONTOS);
  // Zero-padded copies: the comparison reads a number key's full width and a text to its 0.
  char x[264] = {}, y[264] = {};
  memcpy(x, a, alen < 256 ? alen : 256);
  memcpy(y, b, blen < 256 ? blen : 256);
  return comp_keys(&f, x, y, PONTOS);
}
