// The run parameters of a query request in the packet trace; see srvtrace.h.
//
// QRunParams block: Size u16 (bytes, head included), Count u16, then Count NUL-terminated
// own-set texts. Read within min(Size, the body's rest); the walk stops at the first text that
// does not end inside it, so a block is read once from start to end.
#include "srvtrace.h"

#include "qvuserstr.h"

#include <cstdio>
#include <cstring>

std::string QRunPrintPars(const uint8_t* body, size_t len, uint16_t flags, size_t block) {
  std::string out;
  if (!(flags & 0x100) || block >= len || len - block < 4) return out;
  uint16_t size, count;
  memcpy(&size, body + block, 2);
  memcpy(&count, body + block + 2, 2);
  if (size < 4) return out;
  size_t end = block + (size < len - block ? size : len - block);
  size_t pos = block + 4;
  for (unsigned i = 0; i < count && pos < end; ++i) {
    const char* t = reinterpret_cast<const char*>(body + pos);
    size_t n = strnlen(t, end - pos);
    if (n == end - pos) break;
    char own[129];
    size_t m = n < 128 ? n : 128;
    memcpy(own, t, m);
    own[m] = 0;
    char ascii[300];
    UserToAsciiN(own, ascii, sizeof ascii);
    ascii[128] = 0;
    char piece[320];
    snprintf(piece, sizeof piece, " %%%u=%s", i + 1, ascii);
    out += piece;
    pos += n + 1;
  }
  return out;
}
