// Client transactions: several record requests sent to the server as one transaction packet.
//
// srTrBegin (0x0109) opens a transaction (at most 16 at a time): its packet becomes the
// transaction packet, code srTranzaction (0x020C), body Code u16, PcktNum u8, Name char[31] (34
// bytes), and its new packet id is the transaction id. Requests sent with that id are appended as
// items {Size u16, PckId u16, Sender u16, body[Size]} and not sent; srTrEnd (0x010A) sends the
// transaction packet when it holds at least one item; srTrAbort (0x010C) or an empty transaction
// sends nothing. At most 255 items and 65000 body bytes: a request beyond either discards the
// transaction ("nincs elég memória"). Errors give 0, or network_exception 132 on a thread with
// the throw flag (the packets are freed either way).
#pragma once
#include <cstdint>
#include <mutex>

#include "packet.h"
#include "pckcodes.h"

class ITrSender {
 public:
  virtual ~ITrSender() = default;
  virtual bool Ready() = 0;
  virtual uint16_t NewPacketId() = 0;
  // The driver's send: the packet id, or 0.
  virtual uint16_t Send(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply) = 0;
};

enum : size_t { TR_HEAD_SIZE = 34, TR_ITEM_HEAD = 6, TR_SLOTS = 16, TR_MAX_ITEMS = 255 };

class CClientTransactions {
 public:
  explicit CClientTransactions(ITrSender& sender) : Sender(sender) {}
  ~CClientTransactions();
  uint16_t SendTr(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply, uint16_t trid);

 private:
  uint16_t Fail(const char* why, Packet* a, Packet* b);
  ITrSender& Sender;
  std::mutex Lock;
  Packet* Slots[TR_SLOTS] = {};
};
