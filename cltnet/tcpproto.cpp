// The client's frame protocol without the socket (tcpproto.h).
#include "tcpproto.h"

#include <cstring>

// Turns received bytes into events and queues outgoing frames. Feed appends to In, Parse takes
// whole frames from its front and reports them through Events, and the HELLO reply and the Queue
// methods append to Out. InClosed stops further input and OutClosed further output until Reset
// clears both.
void CTcpProtocol::Feed(const uint8_t* p, size_t n) {
  if (!InClosed) In.insert(In.end(), p, p + n);
}

void CTcpProtocol::Reset() {
  In.clear();
  Out.clear();
  NodeNo = 0xFFFF;
  Connected = InClosed = OutClosed = false;
}

int CTcpProtocol::Parse() {
  size_t pos = 0;
  int result = PARSE_OK;
  while (In.size() - pos >= sizeof(TCP_CONT_HEADER)) {
    size_t size = 0;
    TFrameResult kind = ClassifyFrame(In.data() + pos, In.size() - pos, &size);
    if (kind == FRAME_INCOMPLETE) break;
    if (kind == FRAME_BAD) {
      result = PARSE_ERROR;
      break;
    }
    TCP_CONT_HEADER c = GetControl(In.data() + pos);
    if (kind == FRAME_CONTROL) {
      if (c.cmd == TCP_CMD_HELLO) {
        // One HELLO per connection; 0 and 0xFFFF, the value Reset gives NodeNo, are refused as
        // node numbers.
        if (Connected || c.nodeno == 0 || c.nodeno == 0xFFFF) {
          result = PARSE_ERROR;
          break;
        }
        NodeNo = c.nodeno;
        if (!OutClosed) PutControl(Out, TCP_CMD_HELLO_REPLY, NodeNo, c.packetid, NodeNo);
        Connected = true;
        pos += size;
        Events.OnHello(NodeNo, c.packetid);
        continue;
      }
      pos += size;
      if (c.cmd == TCP_CMD_NOMEM) Events.OnNoMemory(c.packetid);
      continue;
    }
    // A complete, consistent data frame.
    size_t body = c.info - sizeof(_NHEADER_);
    Packet* p = Events.AllocReceive(body);
    // pos has not moved, so the frame stays in In and a later Parse tries it again.
    if (!p) {
      result = PARSE_RETRY;
      break;
    }
    _NHEADER_ h;
    std::memcpy(&h, In.data() + pos + sizeof c, sizeof h);
    h.link = 0;  // nothing from the wire is an address
    *GetPacketMem(p) = h;
    std::memcpy(p, In.data() + pos + sizeof c + sizeof h, body);
    pos += size;
    Events.OnPacket(p);
  }
  // Drops just the handled frames; a partial or bad one stays in front and the next Parse meets it
  // again.
  In.erase(In.begin(), In.begin() + long(pos));
  return result;
}

bool CTcpProtocol::QueueFrame(Packet* pck) {
  if (OutClosed || !pck) return false;
  PutDataFrame(Out, NodeNo, pck);
  return true;
}

void CTcpProtocol::QueueClose() {
  if (OutClosed) return;
  PutControl(Out, TCP_CMD_CLOSE, NodeNo, TCP_MAGIC, NodeNo);
  OutClosed = true;
}
