// The send flags word of an outgoing request, its deadlines, packet ids and the kill ring.
//
// Flags word (the header's `error`): bits 0-1 the server queue priority (0-2; a requested 3
// becomes 0 and clears 0x10), 0x10 a reply is awaited, high byte the count that scales the
// deadlines (0-2 and 128-255 become 3); 0x04 and 0x08 are never set on a request.
// Deadlines are whole 32-bit millisecond counts: send deadline count x 550, reply deadline
// count x 1100 + 550, the kept copy 34 100.
#pragma once
#include <cstdint>

enum : uint32_t {
  KEPT_COPY_MS = 34100,
  RESEND_MS = 500,
  RECEIVE_RETRY_MS = 500,
  CONNECT_TIMEOUT_MS = 4000
};
enum : uint16_t { KILL_PACKET_FLAGS = 0x1F07, SEND_REPLY_BIT = 0x10 };

uint16_t NormalizeSendFlags(uint16_t flags, bool wait_reply);
inline unsigned SendFlagsCount(uint16_t flags) { return flags >> 8; }
inline uint32_t SendDeadlineMs(uint16_t flags) { return SendFlagsCount(flags) * 550u; }
inline uint32_t ReplyDeadlineMs(uint16_t flags) { return SendFlagsCount(flags) * 1100u + 550u; }

// Packet ids 2, 4, ... 65534, 2, ...; the 8 most recently killed ids. Not locked: the driver
// holds its lock around both.
class CPacketIds {
 public:
  uint16_t Next();
  // Records a killed id (once); the ring keeps the 8 most recent.
  void Kill(uint16_t id);
  bool IsKilled(uint16_t id) const;

 private:
  uint32_t Counter = 0;
  int KillPos = 0;
  uint16_t KillRing[8] = {};
};
