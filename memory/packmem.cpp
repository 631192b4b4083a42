// Packet memory: every packet is one heap block, origin prefix, header and body together (see
// packet.h for the block layout).
#include "packet.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

TFreePacketHook FreePacketHook = nullptr;

namespace {

std::atomic<long> g_live{0};
std::atomic<long> g_failAfter{-1};

// Honours the test setting PacketMemFailAfter: true when this allocation is to fail.
bool FailNow() {
  long n = g_failAfter.load();
  if (n < 0) return false;
  if (n == 0) return true;
  g_failAfter.store(n - 1);
  return false;
}

// The private prefix in front of the header; 16 bytes keep the body 16-byte aligned.
struct BlockPrefix {
  uint8_t origin;
  uint8_t pad[15];
};
static_assert(sizeof(BlockPrefix) == 16, "prefix keeps the alignment of calloc");

BlockPrefix* Prefix(PNHEADER h) {
  return reinterpret_cast<BlockPrefix*>(reinterpret_cast<char*>(h) - sizeof(BlockPrefix));
}

PNHEADER HeaderOf(BlockPrefix* b) {
  return reinterpret_cast<PNHEADER>(reinterpret_cast<char*>(b) + sizeof(BlockPrefix));
}

PNHEADER Header(PPacket pck) { return GetPacketMem(pck); }

PPacket Body(PNHEADER h) {
  return reinterpret_cast<PPacket>(reinterpret_cast<char*>(h) + sizeof(_NHEADER_));
}

// A zero-filled block of `bytes` (header and body) with the given origin; null without memory.
// malloc and a clear, not calloc: the C library's calloc never takes a block from its per-thread
// cache of freed blocks, so a request's packets (two or three made and freed each time) went
// through its slow path every time. (The compiler would make the pair a calloc again.)
__attribute__((optimize("no-optimize-strlen"))) PNHEADER NewBlock(size_t bytes,
                                                                  TPacketOrigin origin) {
  if (FailNow()) return nullptr;
  auto* b = static_cast<BlockPrefix*>(std::malloc(sizeof(BlockPrefix) + bytes));
  if (!b) return nullptr;
  std::memset(b, 0, sizeof(BlockPrefix) + bytes);
  ++g_live;
  b->origin = origin;
  return HeaderOf(b);
}

// As NewBlock, but the first `keep` body bytes (keep <= bytes - header) are left as malloc gave
// them: the caller writes them itself. The prefix, the header and the rest are zero.
PNHEADER NewBlockToFill(size_t bytes, size_t keep, TPacketOrigin origin) {
  if (FailNow()) return nullptr;
  auto* b = static_cast<BlockPrefix*>(std::malloc(sizeof(BlockPrefix) + bytes));
  if (!b) return nullptr;
  ++g_live;
  std::memset(b, 0, sizeof(BlockPrefix) + sizeof(_NHEADER_));
  const size_t cleared = sizeof(BlockPrefix) + sizeof(_NHEADER_) + keep;
  std::memset(reinterpret_cast<char*>(b) + cleared, 0, sizeof(BlockPrefix) + bytes - cleared);
  b->origin = origin;
  return HeaderOf(b);
}

PPacket AllocWithOrigin(size_t length, ADDRESS from, TPacketOrigin origin) {
  if (length > PACKET_MAX_LEN) return nullptr;
  if (length < PACKET_MIN_LEN) length = PACKET_MIN_LEN;
  PNHEADER h = NewBlock(sizeof(_NHEADER_) + length, origin);
  if (!h) return nullptr;
  h->length = uint16_t(length);
  h->sender = from;
  return Body(h);
}

}  // namespace

PPacket R_AllocPacket(size_t length, ADDRESS from) {
  return AllocWithOrigin(length, from, poServer);
}

PPacket AllocPacketOriginOf(size_t length, PPacket model) {
  return AllocWithOrigin(length, 0xFFFF, PacketOrigin(model));
}

PNHEADER AllocConnectionBlock(size_t size) {
  if (size > sizeof(_NHEADER_) + PACKET_MAX_LEN) return nullptr;
  if (size < 2 * sizeof(_NHEADER_)) size = 2 * sizeof(_NHEADER_);
  return NewBlock(size, poConnection);
}

TPacketOrigin PacketOrigin(PPacket pck) {
  if (!pck) return poServer;
  return TPacketOrigin(Prefix(Header(pck))->origin);
}

void MarkPacketServerOwn(PPacket pck) {
  if (pck) Prefix(Header(pck))->origin = poServer;
}

PPacket _AllocPacket(size_t length) { return R_AllocPacket(length, 0xFFFF); }

PPacket AllocPacketToFill(size_t length) {
  if (length > PACKET_MAX_LEN) return nullptr;
  const size_t filled = length;
  if (length < PACKET_MIN_LEN) length = PACKET_MIN_LEN;
  PNHEADER h = NewBlockToFill(sizeof(_NHEADER_) + length, filled, poServer);
  if (!h) return nullptr;
  h->length = uint16_t(length);
  h->sender = 0xFFFF;
  return Body(h);
}

PPacket X_AllocPacket(size_t size, PPacket answer) {
  PPacket p = _AllocPacket(size);
  if (p && answer) {
    PNHEADER h = Header(p), a = Header(answer);
    h->error = a->error;
    h->sender = a->sender;
    h->packetid = a->packetid;
    h->client = a->client;
  }
  return p;
}

PPacket _ReallocPacket(PPacket pck, size_t newlen) {
  if (!pck) return _AllocPacket(newlen);
  if (newlen > PACKET_MAX_LEN) return nullptr;
  if (newlen < PACKET_MIN_LEN) newlen = PACKET_MIN_LEN;
  if (FailNow()) return nullptr;
  PNHEADER old = Header(pck);
  size_t oldlen = old->length;
  auto* b = static_cast<BlockPrefix*>(
      std::realloc(Prefix(old), sizeof(BlockPrefix) + sizeof(_NHEADER_) + newlen));
  if (!b) return nullptr;
  PNHEADER h = HeaderOf(b);
  if (newlen > oldlen) std::memset(reinterpret_cast<char*>(Body(h)) + oldlen, 0, newlen - oldlen);
  h->length = uint16_t(newlen);
  return Body(h);
}

void __FreePacket(PPacket pck) {
  if (!pck) return;
  --g_live;
  std::free(Prefix(Header(pck)));
}

void _FreePacket(PPacket pck) {
  if (!pck) return;
  if (FreePacketHook && PacketOrigin(pck) == poServer && FreePacketHook(pck)) return;
  __FreePacket(pck);
}

long PacketsAllocated() { return g_live.load(); }

void PacketMemFailAfter(long n) { g_failAfter.store(n); }

void PacketMemReset() {
  FreePacketHook = nullptr;
  g_failAfter.store(-1);
}
