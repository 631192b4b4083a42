// The network facade under the client runtime: the communication thread connects to a scripted
// loopback server, reports to the core object, and answers reach the sending object.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "clcatalog.h"
#include "clcontext.h"
#include "clevcheck.h"
#include "clmanager.h"
#include "clfixture.h"
#include "clnetwork.h"
#include "clrun.h"
#include "cltframe.h"

namespace {

// Events as the objects received them. Record fills the list and the test reads it, both under M.
struct Seen {
  std::mutex M;
  std::vector<std::array<intptr_t, 4>> Events;  // command, p1, p2, p3
};
// Points to the running test's list, as the event procedure is a plain function and cannot carry
// it.
Seen* g_seen = nullptr;

// The event procedure of both test objects. A cmServiced event hands over its packet in Param4, so
// it is freed here; without that the packet count at the end of the test would not match.
void Record(TClientObject*, _tevent_* ev) {
  std::lock_guard<std::mutex> l(g_seen->M);
  g_seen->Events.push_back({intptr_t(ev->Command), intptr_t(ev->Param1), intptr_t(ev->Param2), intptr_t(ev->Param3)});
  if (ev->Command == cmServiced) __FreePacket(reinterpret_cast<Packet*>(ev->Param4));
}

class ClientFacadeNetwork : public ClientRuntime {
 protected:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket listens before the client starts, so an early connection is queued and not refused.
  void SetUp() override {
    ClientRuntime::SetUp();
    g_seen = &Rx;
    L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(L, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(L, 4);
    socklen_t len = sizeof a;
    getsockname(L, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
  }
  // C stays -1 unless the server thread accepted a connection. g_seen is cleared after the runtime
  // is down, since events delivered until then still go through Record.
  void TearDown() override {
    if (C >= 0) close(C);
    close(L);
    ClientRuntime::TearDown();
    g_seen = nullptr;
  }
  // Looks for a command with a given first parameter anywhere in the list, so it does not tell
  // about order or repetition.
  bool Has(intptr_t cmd, intptr_t p1) {
    std::lock_guard<std::mutex> l(Rx.M);
    for (auto& e : Rx.Events)
      if (e[0] == cmd && e[1] == p1) return true;
    return false;
  }
  Seen Rx;
  int L = -1, C = -1;
  uint16_t Port = 0;
};

TEST_F(ClientFacadeNetwork, ConnectReportAndDeliver) {
  Watchdog dog(60, "ConnectReportAndDeliver");
  // Taken before any traffic and compared at the end, so a packet lost on the way in either
  // direction fails the test.
  long live = PacketsAllocated();
  TClientContext& ctx = ClientContext();
  ctx.Flags = 0;
  TClientObject* core = CreateObject(0, nullptr, Record, nullptr, sizeof(TClientObject), otObj);
  SetCoreObject(core);
  TClientObject* sender = CreateObject(0, nullptr, Record, nullptr, sizeof(TClientObject), otObj);
  int addr = CheckIntoServer(sender);
  ASSERT_EQ(Network_Init(ctx, "127.0.0.1:" + std::to_string(Port), "any"), 0);
  // The server side: accept, hello, read the reply.
  std::thread server([&] {
    // The limit lets the server thread finish, and the join below return, even if the client never
    // connects.
    pollfd p{L, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    C = accept(L, nullptr, nullptr);
    std::vector<uint8_t> hello;
    PutControl(hello, TCP_CMD_HELLO, 3, TCP_MAGIC_NOARRIVED, 3);
    send(C, hello.data(), hello.size(), MSG_NOSIGNAL);
  });
  ASSERT_TRUE(PumpUntil([&] { return Has(cmNetworkStatus, 2); }, 20000));  // connected
  // C is written by the server thread; after the join it can be used here without a lock.
  server.join();
  EXPECT_TRUE(Has(cmNetworkStatus, 0));  // the driver started first
  {
    // The attempt was announced (status 6) before the connection was reported.
    std::lock_guard<std::mutex> l(Rx.M);
    // The first position of each status. A missing 6 leaves -1 and fails the first check below; a
    // 2 is known to be there, because the test waited for it.
    int six = -1, two = -1;
    for (size_t i = 0; i < Rx.Events.size(); ++i) {
      if (Rx.Events[i][0] != cmNetworkStatus) continue;
      if (Rx.Events[i][1] == 6 && six < 0) six = int(i);
      if (Rx.Events[i][1] == 2 && two < 0) two = int(i);
    }
    EXPECT_GE(six, 0);
    EXPECT_LT(six, two);
  }
  ASSERT_TRUE(PumpUntil([&] { return Network_IsConnected(); }, 5000));
  Packet* req = R_AllocPacket(16, uint16_t(addr));
  req->Code = 0x010B;
  uint16_t id = Network_SendPacket(req, 0x1E11, 0, true);
  EXPECT_EQ(id, 2);
  // Read hello reply + data frame, answer it.
  uint8_t buf[64];
  size_t got = 0;
  // 48 bytes are due: 8 for the hello reply, 8 for the frame's control part and 32 for the packet.
  // TCP may deliver them in pieces, so they are collected in a loop.
  while (got < 8 + 8 + 32) {
    pollfd p{C, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ssize_t r = recv(C, buf + got, sizeof buf - got, 0);
    ASSERT_GT(r, 0);
    got += size_t(r);
  }
  std::vector<uint8_t> answer;
  // The 32 announced here cover the packet header and a body of 16 bytes, which is built below
  // from two code bytes and 14 zeros.
  PutControl(answer, TCP_CMD_SERVER_DATA, 3, 0x8001, 32);
  _NHEADER_ h{};
  // The request's id goes back in returnid, and the sender's own address is filled in below, which
  // is how the answer finds its object.
  h.packetid = h.returnid = id;
  h.sender = uint16_t(addr);
  h.length = 16;
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  answer.insert(answer.end(), hb, hb + sizeof h);
  // The code goes out low byte first, so 02 82 arrives as 0x8202.
  answer.push_back(0x02);
  answer.push_back(0x82);
  answer.resize(answer.size() + 14, 0);
  send(C, answer.data(), answer.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(PumpUntil([&] { return Has(cmServiced, 0x8202); }, 10000));
  // An answer to a cancelled request reaches a manager but no other object.
  Network_KillPacket(42);
  // Only the id that was killed is reported, not another one that was never used.
  EXPECT_TRUE(Network_IsKilled(42));
  EXPECT_FALSE(Network_IsKilled(44));
  TManager* m = CreateManager(0, MGR_NO_THREAD, nullptr, nullptr);
  // The same late answer is offered to a plain object and to a manager. The check reports it as
  // killed both times, but returns 0 for the object and 1 for the manager.
  for (TClientObject* target : {sender, static_cast<TClientObject*>(m)}) {
    uint16_t address = target == sender ? uint16_t(addr) : m->Address;
    Packet* late = R_AllocPacket(16, address);
    late->Code = 0x8202;
    GetPacketMem(late)->packetid = 42;
    _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, cmServiced, 0x8202, 32, 42, reinterpret_cast<uintptr_t>(late), 0);
    ev->Target = target;
    int killed = 0;
    EXPECT_EQ(PacketEventCheck(ev, &killed, nullptr), target == sender ? 0 : 1);
    EXPECT_EQ(killed, 1);
    ReleaseEvent(ev);
    // The event does not free its packet when it is released, so the test does.
    __FreePacket(late);
  }
  DestroyObject(m);
  // The network stops while the core object and the sender still exist, so nothing it reports can
  // reach a destroyed object. The sender then gives its address back before it goes, and the core
  // object is unset before its own destruction.
  Network_Done();
  CheckOutServer(sender, uint16_t(addr));
  DestroyObject(sender);
  SetCoreObject(nullptr);
  DestroyObject(core);
  // Runs what is still queued, so packets held by waiting messages are freed before the count.
  PumpPending();
  EXPECT_EQ(PacketsAllocated(), live);
}

}  // namespace
