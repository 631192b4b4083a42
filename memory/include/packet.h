// Packets and the packet memory.
//
// A packet is one heap block: the 16-byte header _NHEADER_ followed by the body, whose first word
// is the request or answer code. Packets are handled by their body pointer; the header lies 16
// bytes before it (GetPacketMem). Record buffers of the storage engine are packets too, so that a
// record read lands directly in an answer.
//
// Every block also carries its origin, kept in a private prefix in front of the header and never
// part of the 16 bytes that cross the wire:
//   [ prefix (16 bytes: origin, padding) | _NHEADER_ (16) | body (length) ]
// The origin says who made the packet: poServer for R_AllocPacket, _AllocPacket and
// X_AllocPacket; poConnection for blocks handed to the transport (AllocConnectionBlock).
// _ReallocPacket keeps it; AllocPacketOriginOf copies it from a model (a packet rebuilt from
// another, such as an opened envelope, keeps its source's origin); MarkPacketServerOwn is the one
// call that turns a packet into the server's own. The release by code of _FreePacket runs only
// for packets of the server.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint16_t ADDRESS;

struct __attribute__((packed)) _NHEADER_ {
  uint32_t link;      // 0: queue slot; never an address, zero outside the server's queues
  uint16_t returnid;  // 4: the packetid answered (set on the way out)
  uint16_t error;     // 6: queue priority, cancel marks, retry count
  uint16_t client;    // 8: node number of the connection
  ADDRESS sender;     // 10: sender's address word; 0xFFFF on the server's own packets
  uint16_t packetid;  // 12: the client's number of the request
  uint16_t length;    // 14: body length in bytes, 16..65000
};
static_assert(sizeof(_NHEADER_) == 16, "_NHEADER_ is 16 bytes");
static_assert(offsetof(_NHEADER_, link) == 0 && offsetof(_NHEADER_, returnid) == 4 &&
                  offsetof(_NHEADER_, error) == 6 && offsetof(_NHEADER_, client) == 8 &&
                  offsetof(_NHEADER_, sender) == 10 && offsetof(_NHEADER_, packetid) == 12 &&
                  offsetof(_NHEADER_, length) == 14,
              "_NHEADER_ field offsets");
typedef _NHEADER_* PNHEADER;

// The body: the code (group << 8 | function, bit 15 on answers), then the code's layout.
struct __attribute__((packed)) Packet {
  uint16_t Code;
};
typedef Packet* PPacket;

// The whole block.
struct __attribute__((packed)) _PCK_ {
  _NHEADER_ HEADER;
  Packet BODY;
};
typedef _PCK_ PCK;
static_assert(offsetof(_PCK_, BODY) == sizeof(_NHEADER_), "body follows the header");

enum : unsigned {
  PACKET_MIN_LEN = 16,     // shorter requests are rounded up to this
  PACKET_MAX_LEN = 65000,  // longer requests fail
};

// A new zero-filled packet of `length` body bytes (below 16: 16), header `length` set, `sender` =
// from, `packetid`, `error`, `client`, `returnid` and `link` 0. Null above 65000 or without memory.
PPacket R_AllocPacket(size_t length, ADDRESS from);
// R_AllocPacket(length, 0xFFFF).
PPacket _AllocPacket(size_t length);
// As _AllocPacket(length) for a caller that writes the first `length` body bytes itself at once
// (a record read into its buffer): those are not cleared first; the header and the body bytes
// past them (up to the 16 of a short packet) are zero as with _AllocPacket.
PPacket AllocPacketToFill(size_t length);
// _AllocPacket(size); with a model packet, the new header takes its error, sender, packetid and
// client, so that it is addressed as the answer to it.
PPacket X_AllocPacket(size_t size, PPacket answer);
// Resizes a packet (it may move); a null pck allocates. Bytes beyond the old length are zeroed.
// Null above 65000 or without memory, and then pck is untouched and still valid.
PPacket _ReallocPacket(PPacket pck, size_t newlen);
// Frees the block; null is ignored.
void __FreePacket(PPacket pck);
// The server's free routine: for a packet of the server (origin poServer) it calls FreePacketHook
// first (when set), which releases what hangs on the packet's body and may take the packet over;
// then frees it. A packet from a connection is freed plainly, whatever its body holds. Null is
// ignored.
void _FreePacket(PPacket pck);
// The header in front of a body (null for null): it lies right before the body. In line: the
// queues look at headers many times a request.
inline PNHEADER GetPacketMem(PPacket pck) {
  // Through an address, not a pointer step back: the compiler would take the body for an array's
  // start and the header for a place before it.
  return pck ? reinterpret_cast<PNHEADER>(reinterpret_cast<uintptr_t>(pck) - sizeof(_NHEADER_))
             : nullptr;
}

// A packet the server makes on behalf of node n carries client n + CLIENT_ON_BEHALF (node numbers
// stay below it); ClientNode gives the node a packet serves either way.
enum : uint16_t { CLIENT_ON_BEHALF = 1000 };
inline uint16_t ClientNode(unsigned client) { return uint16_t(client % CLIENT_ON_BEHALF); }

// Who made a packet.
enum TPacketOrigin : uint8_t {
  poServer = 0,      // allocated by the server itself
  poConnection = 1,  // arrived from a connection (or rebuilt from such a packet)
};

// The origin of a packet (poServer for null).
TPacketOrigin PacketOrigin(PPacket pck);
// Marks a packet as the server's own (a handler that turns a request into its continuation owns
// what the continuation holds). Null is ignored.
void MarkPacketServerOwn(PPacket pck);
// As _AllocPacket(length), but the new packet has the origin of `model` (poServer for null).
PPacket AllocPacketOriginOf(size_t length, PPacket model);
// A zero-filled block of max(size, 32) bytes, header included, for a packet that arrives from a
// connection (origin poConnection). The header is the caller's to fill; the body is
// (PPacket)(block + 1). Null when size exceeds 16 + 65000 or without memory. Freed with
// __FreePacket / _FreePacket of its body.
PNHEADER AllocConnectionBlock(size_t size);

// Called by _FreePacket before the free. Answers non-zero when it took the packet over (it is
// then not freed). Default none.
typedef int (*TFreePacketHook)(PPacket pck);
extern TFreePacketHook FreePacketHook;

// ---- For tests ------------------------------------------------------------------------------
// Packets allocated and not yet freed.
long PacketsAllocated();
// Makes the allocation after the next `n` ones fail (each later one too); n < 0 switches it off.
void PacketMemFailAfter(long n);
// Clears the hook and the failure setting (the live count is left alone).
void PacketMemReset();
