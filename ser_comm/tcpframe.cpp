// Frame header codec and the acceptance rules of tcpframe.h.
#include "tcpframe.h"

#include "packet.h"
#include "pckqueue.h"

namespace {
// Stores the low byte first whatever the host's byte order: 0x8201 becomes 01 82, which Get16
// turns back.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
}  // namespace

void EncodeFrameHeader(const TCP_CONT_HEADER& h, uint8_t out[8]) {
  Put16(out, h.cmd);
  Put16(out + 2, h.nodeno);
  Put16(out + 4, h.packetid);
  Put16(out + 6, h.info);
}

TCP_CONT_HEADER DecodeFrameHeader(const uint8_t in[8]) {
  return TCP_CONT_HEADER{Get16(in), Get16(in + 2), Get16(in + 4), Get16(in + 6)};
}

bool HelloReplyValid(const TCP_CONT_HEADER& h, uint16_t node) {
  // The reply must carry the node number twice, in nodeno and in info; packetid then tells which
  // of the two magic values came.
  return h.cmd == TCP_CMD_HELLO_REPLY && h.nodeno == node && h.info == node &&
         (h.packetid == TCP_MAGIC || h.packetid == TCP_MAGIC_NOARRIVED);
}

bool DataHeaderValid(const TCP_CONT_HEADER& h, uint16_t node) {
  return h.cmd == TCP_CMD_DATA && h.nodeno == node && h.packetid != 0 && h.info >= TCP_MIN_INFO &&
         h.info <= TCP_MAX_INFO;
}

bool DataBodyValid(uint16_t frame_id, uint16_t info, uint16_t pck_packetid, uint16_t pck_length,
                   uint16_t pck_error) {
  // The sum is wider than 16 bits, so a pck_length near 65535 cannot wrap round to match a small
  // info. Other error bits pass; only the full PCK_ERR_CANCELLED pattern refuses the body.
  return pck_packetid == frame_id && uint32_t(pck_length) + sizeof(_NHEADER_) == info &&
         (pck_error & PCK_ERR_CANCELLED) != PCK_ERR_CANCELLED;
}
