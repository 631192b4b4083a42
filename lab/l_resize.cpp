// Growing a record buffer, and the byte moves inside a body.
#include <cstring>

#include "labint.h"
#include "packet.h"

// Bytes the packet really holds after the header.
static unsigned PacketRoom(const TMemRec* mr) {
  const _NHEADER_* h = GetPacketMem(reinterpret_cast<PPacket>(mr->DbRec));
  return h->length > DBREC_HDR_SIZE ? h->length - DBREC_HDR_SIZE : 0;
}

// The string starts right behind the body, and its NUL is counted. Without a NUL the packet's end
// limits it: with 10 bytes left, strnlen gives 10, n becomes 11 and 10 is returned.
unsigned DbRecStrSize(const TDbRec* dr) {
  if (!dr || !(dr->Bits & CONTAINS_RECSTR)) return 0;
  const _NHEADER_* h = GetPacketMem(reinterpret_cast<PPacket>(const_cast<TDbRec*>(dr)));
  unsigned end = DBREC_SIZE(dr);
  if (h->length <= end) return 0;
  unsigned avail = h->length - end;
  const char* s = reinterpret_cast<const char*>(REC_ADDR(dr) + dr->CurrSize);
  unsigned n = unsigned(strnlen(s, avail)) + 1;
  return n > avail ? avail : n;
}

namespace lab {

void Misuse(const char* unit, unsigned line, unsigned code, bool critical) {
  linux_break_point(brkLABERROR, code, unit, line);
  if (critical) CriticalLabError = int(code);
}

bool InBuffer(const TMemRec* mr, const void* p, unsigned n) {
  if (!mr || !mr->DbRec || !p) return false;
  uintptr_t lo = reinterpret_cast<uintptr_t>(mr->DbRec);
  // The end is that of the packet, not of CurrSize, so spare bytes count as inside too.
  uintptr_t hi = lo + DBREC_HDR_SIZE + PacketRoom(mr);
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a < hi && a + (n ? n : 1) > lo;
}

int Reserve(PMemRec mr, unsigned plus) {
  unsigned used = CurSize(mr) + DbRecStrSize(mr->DbRec);
  unsigned room = mr->MaxSize;
  unsigned real = PacketRoom(mr);
  // The smaller of the handle's limit and the packet's real room decides.
  if (room > real) room = real;
  if (used + plus <= room) return 1;
  unsigned need = DBREC_HDR_SIZE + used + plus;
  if (need > DBREC_MAX_LEN) return 0;
  unsigned len = (need / 64 + 1) * 64;  // always 1 to 64 bytes to spare
  // The cap can use up the spare bytes: a need of exactly DBREC_MAX_LEN leaves none.
  if (len > DBREC_MAX_LEN) len = DBREC_MAX_LEN;
  PPacket p = _ReallocPacket(reinterpret_cast<PPacket>(mr->DbRec), len);
  if (!p) return 0;
  // The record may now lie elsewhere, so body pointers taken before a Reserve must be fetched
  // again.
  mr->DbRec = reinterpret_cast<PDbRec>(p);
  mr->MaxSize = uint16_t(len - DBREC_HDR_SIZE);
  return 1;
}

void Insert(PMemRec mr, unsigned off, unsigned n) {
  if (!n) return;
  uint8_t* b = Body(mr);
  // The string is found through CurrSize, so its length must be read before CurrSize changes.
  // Offset slots are not adjusted here.
  unsigned end = CurSize(mr) + DbRecStrSize(mr->DbRec);
  std::memmove(b + off + n, b + off, end - off);
  std::memset(b + off, 0, n);
  mr->DbRec->CurrSize = uint16_t(CurSize(mr) + n);
}

void Remove(PMemRec mr, unsigned off, unsigned n) {
  if (!n) return;
  uint8_t* b = Body(mr);
  unsigned end = CurSize(mr) + DbRecStrSize(mr->DbRec);
  std::memmove(b + off, b + off + n, end - off - n);
  std::memset(b + end - n, 0, n);
  mr->DbRec->CurrSize = uint16_t(CurSize(mr) - n);
}

}  // namespace lab

// The size is an increment, not a new total: that many zero bytes are added at the end of the
// body, before the record string.
int __ResizeMemRec(PMemRec mr, unsigned size) {
  if (!mr || !mr->DbRec) return 0;
  if (!lab::Reserve(mr, size)) return 0;
  lab::Insert(mr, lab::CurSize(mr), size);
  return 1;
}
