// Delivery of what the TCP driver receives to the client objects that sent the requests.
//
// An answer, a request given back (refused) and a reply time-out reach the object that holds the
// network address in the packet's `sender` field (the generation is part of the address, so a
// released and reused address finds nobody). Delivery posts an event; it never runs the owner's
// code on the driver's thread. A packet that cannot be delivered is freed here (one log line).
//   cmServiced / cmRefused: p1 code, p2 body length + 16, p3 packet id, p4 the packet
//   cmTimeOut: p1 the address, p2 the packet id
//
// Compression (mode 0 off, 1 open envelope answers, 2 also wrap every request): an envelope that
// does not open (bad sizes, bad stream) is logged and freed, never delivered as it stands; with
// flag 0x10000 it counts as a network error.
//
// With log level 4 every request (tag SEND), answer (SERV) and refused request (REFU) is dumped at
// level 5 (pckdump.h; detail 11 at level 6, 3 at level 5, else 2). A connection attempt is
// reported to the core object as status 6; the end of a connection breaks every manager's wait
// (cmSignal 2 to managers not marked NoAbort).
//
// The packet dump reads the process's description (names of codes, fields and record types) on
// whatever thread sends or receives; the session replaces and frees the description on the main
// thread. Both sides take DescriptionLock: the dump shared, a change of the description exclusive
// (never while sending, so that a send's own dump cannot meet its own lock).
#pragma once
#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "clobject.h"
#include "tcpdriver.h"

std::shared_mutex& DescriptionLock();

class CClientNetworkDelivery : public INetworkDriverEvents {
 public:
  // flags: the client flags word (0x10000: refusals, time-outs and critical server errors count
  // as network errors). comm: the object told of network errors (cmNetworkError), may be null.
  CClientNetworkDelivery(uint32_t flags, TClientObject* comm, int compress = 0)
      : Flags(flags), Comm(comm), Compress(compress) {}
  // The mode from now on (any thread; the session sets it after the negotiation).
  void SetCompression(int mode) { Compress.store(mode); }
  int Compression() const { return Compress.load(); }

  void OnPacketServiced(Packet* pck) override;
  void OnPacketRefused(Packet* pck, int reason) override;
  void OnTimeOut(uint16_t id, uint16_t sender, int reason) override;
  void OnNetworkError(int err) override;
  Packet* OnOutgoingPacket(Packet* pck) override;
  void OnAbortWaits() override;
  void OnConnecting() override;
  // Posts cmNetworkSendPacket with the object to the communication thread (it destroys it).
  bool PostToCommThread(INetworkObject* obj) override;

 private:
  void Deliver(Packet* pck, uint32_t command);
  // The packet to deliver (pck itself or its opened envelope), or null when it was dropped.
  Packet* Unwrap(Packet* pck);
  uint32_t Flags;
  TClientObject* Comm;
  std::atomic<int> Compress;
};
