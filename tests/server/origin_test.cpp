// Every route that frees a packet, crossed with the codes whose bodies hold releases and with
// both origins: the releases run exactly for the server's own packets.
#include "../ser_comm/queue_fixture.h"

#include "errans.h"

#include <functional>

namespace {

struct Releases {
  int key = 0, th = 0, destroy = 0;
};
// The hooks are lambdas without captures, so their counters have to be global. They are cleared
// before each round.
Releases g_rel;

}  // namespace

class OriginTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    g_rel = Releases();
    // The hooks only count. The made-up bytes in a body are therefore not used as keys, threads or
    // requests to release.
    ReleaseKeyContHook = [](PPacket) { ++g_rel.key; };
    ReleaseThContHook = [](PPacket) { ++g_rel.th; };
    X_DestroyRequestHook = [](PPacket) {
      ++g_rel.destroy;
      return 0;
    };
  }
  // A packet of the given origin, code and header, its body full of non-zero bytes.
  static PPacket Make(TPacketOrigin origin, uint16_t code, uint16_t client, uint16_t pckid,
                      uint16_t error = 0) {
    // The two allocators take different sizes: the connection's counts the 16-byte header, the
    // server's takes the body alone. Both packets end up with a 64-byte body, and the allocator
    // used is what gives each its origin.
    PNHEADER h;
    if (origin == poConnection) {
      h = C_GetPacketMemory(16 + 64);
    } else {
      h = GetPacketMem(_AllocPacket(64));
    }
    h->length = 64;
    h->client = client;
    h->packetid = pckid;
    h->error = error;
    char* b = reinterpret_cast<char*>(h + 1);
    // The filling comes first, because the code then overwrites the first two bytes of the body.
    std::memset(b, 0x5A, 64);
    std::memcpy(b, &code, 2);
    return Body(h);
  }
};

TEST_F(OriginTest, ReleasesOnlyForServerPackets) {
  using Route = std::function<void(PPacket)>;
  // Each route must use up the packet it is given, since the loop below compares the number of
  // allocated packets before and after. Client 6 and packet id 50 in the routes are those the loop
  // gives to Make.
  const struct {
    const char* name;
    Route route;
  } routes[] = {
      {"plain _FreePacket", [](PPacket p) { _FreePacket(p); }},
      {"cancel order removes a queued request",
       [](PPacket p) {
         // Queue it as the transport would, then cancel it.
         C_AttachRecvPacket(GetPacketMem(p), 0);
         Cancel(6, 50, PCK_ERR_ABANDON);
       }},
      {"damaged hand-over", [](PPacket p) { C_AttachRecvPacket(GetPacketMem(p), 1); }},
      {"refused hand-over (both cancel bits)",
       [](PPacket p) {
         // 0x0C is 0x04 and 0x08 together, the two cancel bits set at once.
         GetPacketMem(p)->error = 0x0C;
         C_AttachRecvPacket(GetPacketMem(p), 0);
       }},
      {"KillUserPackets",
       [](PPacket p) {
         X_SendPacketToClient(p, nullptr);
         KillUserPackets(6);
       }},
      {"dropped send",
       [](PPacket p) {
         X_SendPacketToClient(p, nullptr);
         C_AttachSendPacket(C_NextSendPacket(AllFree), 2);
       }},
      {"send to a gone node",
       [](PPacket p) {
         X_SendPacketToClient(p, nullptr);
         EXPECT_EQ(C_NextSendPacket([](int) { return -1; }), nullptr);
       }},
      {"close of communication",
       [](PPacket p) {
         C_AttachRecvPacket(GetPacketMem(p), 0);
         EXPECT_EQ(__close_communication(), 0);
       }},
      {"answer to a cancelled request",
       [](PPacket p) {
         // Here two packets are in play. The request is read and cancelled, so the answer p is
         // dropped by the send, and the request itself is then freed by hand to bring the count
         // back to its start.
         Arrive(6, 50, 0, 0x0100);
         ASSERT_EQ(ReadPacket(), 1);
         Cancel(6, 50, PCK_ERR_ABANDON);
         EXPECT_EQ(X_SendPacketToClient(p, nullptr), 1);
         _FreePacket(Actual());
         actual_packet = nullptr;
       }},
      {"error answer refused (packet id 0)",
       [](PPacket p) {
         // With packet id 0 there is no request to answer, so the send returns 0, yet the packet
         // must still be freed.
         GetPacketMem(p)->packetid = 0;
         EXPECT_EQ(X_SendError(p, 133), 0);
       }},
  };
  for (auto& r : routes) {
    // Each code belongs to one counter: 0x0304 to key, 0x0010 to th, 0x0118 to destroy. The other
    // two must stay at 0.
    for (uint16_t code : {uint16_t(0x0304), uint16_t(0x0010), uint16_t(0x0118)}) {
      for (TPacketOrigin origin : {poServer, poConnection}) {
        SCOPED_TRACE(std::string(r.name) + " code " + std::to_string(code) + " origin " +
                     std::to_string(origin));
        long live = PacketsAllocated();
        g_rel = Releases();
        PPacket p = Make(origin, code, 6, 50);
        r.route(p);
        const bool server = origin == poServer;
        // An error answer rewrites the code first: its release never runs.
        const bool rewritten = std::string(r.name).rfind("error answer", 0) == 0;
        const bool want = server && !rewritten;
        EXPECT_EQ(g_rel.key, want && code == 0x0304 ? 1 : 0);
        EXPECT_EQ(g_rel.th, want && code == 0x0010 ? 1 : 0);
        EXPECT_EQ(g_rel.destroy, want && code == 0x0118 ? 1 : 0);
        EXPECT_EQ(PacketsAllocated(), live);
        // All rounds use client 6 and packet id 50, so whatever one leaves in the queues or their
        // state must not meet the next.
        ResetPacketQueuesForTests();
        QvcParameters.max_pending = 1000;
      }
    }
  }
}

// A request turned into the server's own continuation releases what it holds.
TEST_F(OriginTest, MarkedServerOwn) {
  // The first half changes only the code. The packet still counts as the connection's, so freeing
  // it releases nothing.
  Arrive(6, 50, 0, 0x0100);
  ASSERT_EQ(ReadPacket(), 1);
  PPacket p = Actual();
  EXPECT_EQ(ActualPacketOrigin(), poConnection);
  p->Code = 0x0010;
  _FreePacket(p);
  EXPECT_EQ(g_rel.th, 0);
  actual_packet = nullptr;
  Arrive(6, 51, 0, 0x0100);
  ASSERT_EQ(ReadPacket(), 1);
  p = Actual();
  p->Code = 0x0010;
  // The mark changes the origin, and it has to survive being put back and read again. Only then
  // does the free run the release, once.
  MarkPacketServerOwn(p);
  X_PutBackPacket(p);
  actual_packet = nullptr;
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(ActualPacketOrigin(), poServer);
  EXPECT_EQ(ActualPacketQueue(), 3);
  _FreePacket(Actual());
  actual_packet = nullptr;
  EXPECT_EQ(g_rel.th, 1);
}
