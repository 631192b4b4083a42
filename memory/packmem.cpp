// Packet memory: every packet is one heap block, header and body together.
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

PNHEADER Header(PPacket pck) {
  return reinterpret_cast<PNHEADER>(reinterpret_cast<char*>(pck) - sizeof(_NHEADER_));
}

PPacket Body(PNHEADER h) {
  return reinterpret_cast<PPacket>(reinterpret_cast<char*>(h) + sizeof(_NHEADER_));
}

}  // namespace

PPacket R_AllocPacket(size_t length, ADDRESS from) {
  if (length > PACKET_MAX_LEN) return nullptr;
  if (length < PACKET_MIN_LEN) length = PACKET_MIN_LEN;
  if (FailNow()) return nullptr;
  auto* h = static_cast<PNHEADER>(std::calloc(1, sizeof(_NHEADER_) + length));
  if (!h) return nullptr;
  ++g_live;
  h->length = uint16_t(length);
  h->sender = from;
  return Body(h);
}

PPacket _AllocPacket(size_t length) { return R_AllocPacket(length, 0xFFFF); }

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
  auto* h = static_cast<PNHEADER>(std::realloc(old, sizeof(_NHEADER_) + newlen));
  if (!h) return nullptr;
  if (newlen > oldlen) std::memset(reinterpret_cast<char*>(Body(h)) + oldlen, 0, newlen - oldlen);
  h->length = uint16_t(newlen);
  return Body(h);
}

void __FreePacket(PPacket pck) {
  if (!pck) return;
  --g_live;
  std::free(Header(pck));
}

void _FreePacket(PPacket pck) {
  if (!pck) return;
  if (FreePacketHook && FreePacketHook(pck)) return;
  __FreePacket(pck);
}

PNHEADER GetPacketMem(PPacket pck) { return pck ? Header(pck) : nullptr; }

long PacketsAllocated() { return g_live.load(); }

void PacketMemFailAfter(long n) { g_failAfter.store(n); }

void PacketMemReset() {
  FreePacketHook = nullptr;
  g_failAfter.store(-1);
}
