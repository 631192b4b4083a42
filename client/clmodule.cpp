// The description module download (clmodule.h).
#include "clmodule.h"

#include <cstring>
#include <new>

#include "srvpck.h"

// Must run before another download with the same object: it clears the failure mark and the
// expected chunk number, and gives back the buffer's memory too.
void CModuleDownload::Reset() {
  Data.clear();
  Data.shrink_to_fit();
  Next = Fill = SumSize = SumNum = 0;
  Failed = false;
}

int CModuleDownload::Add(const Packet* chunk, std::string* failure) {
  auto fail = [&](const char* text) {
    Failed = true;
    if (failure) *failure = text;
    return int(FAILED);
  };
  // A failure sticks: once a chunk was refused, later ones are refused as well until Reset.
  if (Failed) return fail("bad module data");
  if (!chunk) return fail("bad module data");
  size_t len = GetPacketMem(const_cast<PPacket>(chunk))->length;
  if (len < sizeof(apWinModule)) return fail("bad module data");
  apWinModule h;
  std::memcpy(&h, chunk, sizeof h);
  if (h.Num != Next) return fail("DbDescWaiting != ap->Num");
  if (sizeof(apWinModule) + size_t(h.Size) > len) return fail("bad module data");
  if (h.Num == 0) {
    if (h.SumSize == 0 || h.SumSize > kMaxModule || h.SumNum == 0) return fail("bad module data");
    try {
      // Chunk 0 sets the whole size and the chunk count; later chunks must repeat both.
      Data.assign(h.SumSize, 0);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
    SumSize = h.SumSize;
    SumNum = h.SumNum;
  } else if (h.SumSize != SumSize || h.SumNum != SumNum) {
    return fail("bad module data");
  }
  // The sum is made in 64 bits so that it can't wrap. With 80 of 100 bytes filled, a chunk of 30
  // is refused before the copy.
  if (h.Num >= SumNum || uint64_t(Fill) + h.Size > SumSize) return fail("bad module data");
  std::memcpy(Data.data() + Fill, reinterpret_cast<const uint8_t*>(chunk) + sizeof(apWinModule),
              h.Size);
  Fill += h.Size;
  ++Next;
  if (uint32_t(h.Num) + 1 < SumNum) return MORE;
  if (Fill != SumSize) return fail("bad module data");
  return DONE;
}
