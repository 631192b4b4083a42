// Freeing record buffers.
#include "labint.h"
#include "packet.h"

// Returns record buffers to the packet allocator; a freed handle drops its pointer, so freeing it
// again does nothing.
void FreeMemRec(PMemRec mr) {
  if (!mr) return;
  if (mr->DbRec) _FreePacket(reinterpret_cast<PPacket>(mr->DbRec));
  mr->DbRec = nullptr;
  mr->Modified = 0;
}

void FreeDbRec(PDbRec dr) {
  if (dr) _FreePacket(reinterpret_cast<PPacket>(dr));
}
