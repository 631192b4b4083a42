// The client's side of the TCP frame format (cltframe.h; the frame commands in tcphdr.h).
#include "cltframe.h"

#include <cstring>

namespace {
// Low byte first whatever the host's byte order: 0xABBA goes out as BA AB.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v & 0xFF));
  out.push_back(uint8_t(v >> 8));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
}  // namespace

void PutControl(std::vector<uint8_t>& out, uint16_t cmd, uint16_t node, uint16_t packetid,
                uint16_t info) {
  Put16(out, cmd);
  Put16(out, node);
  Put16(out, packetid);
  Put16(out, info);
}

void PutDataFrame(std::vector<uint8_t>& out, uint16_t node, Packet* pck) {
  // A copy of the header, so clearing link leaves the packet itself unchanged.
  _NHEADER_ h = *GetPacketMem(pck);
  h.link = 0;  // never an address on the wire
  PutControl(out, TCP_CMD_DATA, node, h.packetid, uint16_t(sizeof h + h.length));
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  out.insert(out.end(), hb, hb + sizeof h);
  const uint8_t* body = reinterpret_cast<const uint8_t*>(pck);
  out.insert(out.end(), body, body + h.length);
}

TCP_CONT_HEADER GetControl(const uint8_t* p) {
  TCP_CONT_HEADER h;
  h.cmd = Get16(p);
  h.nodeno = Get16(p + 2);
  h.packetid = Get16(p + 4);
  h.info = Get16(p + 6);
  return h;
}

TFrameResult ClassifyFrame(const uint8_t* p, size_t n, size_t* size) {
  if (n < sizeof(TCP_CONT_HEADER)) return FRAME_INCOMPLETE;
  TCP_CONT_HEADER c = GetControl(p);
  switch (c.cmd) {
    case TCP_CMD_HELLO:
    case TCP_CMD_ARRIVED:
    case TCP_CMD_NOMEM: *size = sizeof c; return FRAME_CONTROL;
    case TCP_CMD_SERVER_DATA: {
      // The range is checked before waiting for the body, so a length that can never be accepted
      // ends the connection at once.
      if (c.info < TCP_MIN_INFO || c.info > TCP_MAX_INFO) return FRAME_BAD;
      size_t total = sizeof c + c.info;
      // *size is not written here or for FRAME_BAD, so it may be read only after FRAME_CONTROL or
      // FRAME_DATA.
      if (n < total) return FRAME_INCOMPLETE;
      _NHEADER_ h;
      std::memcpy(&h, p + sizeof c, sizeof h);
      // The server's frame id is its own counter (odd values): only the length must agree.
      if (h.length != c.info - sizeof h) return FRAME_BAD;
      *size = total;
      return FRAME_DATA;
    }
    // The length of a frame with an unknown command cannot be known, so the stream cannot be
    // followed past it.
    default: return FRAME_BAD;
  }
}

uint16_t NextPacketId(uint16_t last) {
  // 65534 + 2 wraps to 0 in 16 bits and becomes 2; an even last gives an even id.
  uint16_t next = uint16_t(last + 2);
  return next == 0 ? 2 : next;
}
