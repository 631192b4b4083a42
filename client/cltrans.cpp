// Client transactions (cltrans.h).
#include "cltrans.h"

#include <cstring>

#include "clevent.h"
#include "cllog.h"
#include "vkexcept.h"

// Collects the requests of a transaction into one packet and sends it as a whole. SendTr turns a
// begin request into a container held in a slot, appends later requests that carry its id, and on
// end sends the container or on abort frees it. Requests outside a transaction go straight to
// Sender. The slots are guarded by Lock, and failures inside a transaction end in Fail.
#define TRLOG(flags, ...) UnitLog(LOGCH_APP, "NETCORE", (flags), __VA_ARGS__)

CClientTransactions::~CClientTransactions() {
  for (Packet*& p : Slots) {
    __FreePacket(p);
    p = nullptr;
  }
}

// Frees both packets before it may throw, so callers must not touch them afterwards and must
// already have cleared a slot that held one.
uint16_t CClientTransactions::Fail(const char* why, Packet* a, Packet* b) {
  TRLOG(0x81, "A tranzakció meghiúsult: %s.\n", why);
  __FreePacket(a);
  __FreePacket(b);
  if (GetThrowFlag()) throw network_exception(132, "client/cltrans", __LINE__);
  return 0;
}

uint16_t CClientTransactions::SendTr(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply,
                                     uint16_t trid) {
  if (!pck) return 0;
  if (!Sender.Ready()) {
    __FreePacket(pck);
    return 0;
  }
  PNHEADER h = GetPacketMem(pck);
  if (address != 0xFFFF) h->sender = address;
  uint16_t id = Sender.NewPacketId();
  h->packetid = id;
  // A body shorter than 2 bytes has no code to read and counts as 0.
  uint16_t code = h->length >= 2 ? pck->Code : 0;

  std::unique_lock<std::mutex> l(Lock);
  if (code == srTrBegin) {
    int slot = -1;
    for (size_t i = 0; i < TR_SLOTS; ++i)
      if (!Slots[i]) {
        slot = int(i);
        break;
      }
    if (slot < 0) return Fail("túl sok tranzakció van folyamatban", pck, nullptr);
    // The head is exactly Code, PcktNum and the 31-byte name, whatever the request's size.
    Packet* t = _ReallocPacket(pck, TR_HEAD_SIZE);
    if (!t) return Fail("nincs elég memória", pck, nullptr);
    GetPacketMem(t)->length = TR_HEAD_SIZE;
    t->Code = srTranzaction;
    // Byte 2 is the number of collected requests, raised with each append.
    reinterpret_cast<uint8_t*>(t)[2] = 0;
    Slots[slot] = t;
    TRLOG(5, "TRANSACTION: trBegin\n");
    // This id stays in the container's header; later calls pass it as trid to find the slot.
    return id;
  }
  int slot = -1;
  if (trid)
    for (size_t i = 0; i < TR_SLOTS; ++i)
      if (Slots[i] && GetPacketMem(Slots[i])->packetid == trid) slot = int(i);
  if (code == srTrEnd || code == srTrAbort) {
    if (slot < 0) return Fail("rossz tranzakció azonosító", pck, nullptr);
    Packet* t = Slots[slot];
    Slots[slot] = nullptr;
    __FreePacket(pck);
    uint8_t items = reinterpret_cast<uint8_t*>(t)[2];
    // An end without collected requests sends nothing and returns 0, just as an abort does.
    if (code == srTrEnd && items > 0) {
      GetPacketMem(t)->packetid = id;
      TRLOG(5, "trEnd\n");
      uint16_t sent = Sender.Send(t, flags, address, wait_reply);
      if (!sent) __FreePacket(t);
      return sent;
    }
    __FreePacket(t);
    return 0;
  }
  if (slot < 0) {
    // Unlocked first, so that a plain send does not hold up transactions on other threads.
    l.unlock();
    return Sender.Send(pck, flags, address, wait_reply);
  }
  if (id == 0) return Fail("érvénytelen azonosító", pck, nullptr);
  Packet* t = Slots[slot];
  size_t old_size = GetPacketMem(t)->length;
  size_t size = h->length;
  uint8_t items = reinterpret_cast<uint8_t*>(t)[2];
  size_t new_size = old_size + TR_ITEM_HEAD + size;
  // Growing may move the container, so its slot and all pointers into it are set again below. Too
  // many items or too long a packet takes the same path as failed memory.
  Packet* grown =
      (items >= TR_MAX_ITEMS || new_size > PACKET_MAX_LEN) ? nullptr : _ReallocPacket(t, new_size);
  if (!grown) {
    Slots[slot] = nullptr;  // the transaction is discarded
    return Fail("nincs elég memória", pck, t);
  }
  t = grown;
  Slots[slot] = t;
  uint8_t* b = reinterpret_cast<uint8_t*>(t);
  uint8_t* item = b + old_size;
  // Size, id and sender are stored low byte first: size 300 (0x012C) becomes 2C 01.
  item[0] = uint8_t(size);
  item[1] = uint8_t(size >> 8);
  item[2] = uint8_t(id);
  item[3] = uint8_t(id >> 8);
  item[4] = uint8_t(h->sender);
  item[5] = uint8_t(h->sender >> 8);
  std::memcpy(item + TR_ITEM_HEAD, pck, size);
  GetPacketMem(t)->length = uint16_t(new_size);
  b[2] = uint8_t(items + 1);
  TRLOG(5, "OldSize: %d NewSize: %d Size: %d Code:0x%04x\n", int(old_size), int(new_size),
        int(size), unsigned(code));
  __FreePacket(pck);
  return id;
}
