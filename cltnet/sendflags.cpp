// Send flags, deadlines, packet ids and the kill ring (sendflags.h).
#include "sendflags.h"

uint16_t NormalizeSendFlags(uint16_t flags, bool wait_reply) {
  if (wait_reply) flags |= SEND_REPLY_BIT;
  flags &= uint16_t(~0x0Cu);
  // Runs after the reply bit is set, so priority 3 drops it even with wait_reply: 0x0503 becomes
  // 0x0500.
  if ((flags & 3) == 3) flags &= uint16_t(~(3u | SEND_REPLY_BIT));
  unsigned count = flags >> 8;
  if (count <= 2 || count >= 128) count = 3;
  return uint16_t((count << 8) | (flags & 0xFF));
}

uint16_t CPacketIds::Next() {
  uint32_t v = Counter;
  Counter += 2;
  // Id 0 is skipped, at the start and after 65534.
  if ((v & 0xFFFF) == 0) {
    v = Counter;
    Counter += 2;
  }
  uint16_t id = uint16_t(v);
  // A reused id must not still count as killed.
  for (uint16_t& k : KillRing)
    if (k == id) k = 0;
  return id;
}

void CPacketIds::Kill(uint16_t id) {
  if (id == 0 || IsKilled(id)) return;
  KillRing[KillPos] = id;
  KillPos = (KillPos + 1) & 7;
}

bool CPacketIds::IsKilled(uint16_t id) const {
  // 0 marks an empty slot and would otherwise match.
  if (id == 0) return false;
  for (uint16_t k : KillRing)
    if (k == id) return true;
  return false;
}
