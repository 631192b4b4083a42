// Every route that frees a packet, crossed with the codes of continuations and internal requests
// and with both origins, with the real release hooks: a connection packet full of addresses and
// live handles is freed plainly (nothing called, nothing released), a server continuation packet
// releases its continuation exactly once.
#include "../ser_comm/queue_fixture.h"

#include "errans.h"
#include "intreq.h"
#include "pktreg.h"
#include "proghooks.h"
#include "srvloop.h"
#include "srvprog.h"
#include "thcont.h"

#include <functional>

namespace {

// Runs a table of freeing routes against each packet code, both origins and two body fillings: 6 x
// 5 x 2 x 2 = 120 passes. Each pass builds live memory blocks and continuations, makes one packet,
// notes the counts of packets and handles, sends the packet down the route and empties the queues.
// The counts and the surviving objects then show what was released. The hooks and queues are
// shared by all passes, so each pass puts them back at its end.
int g_canary = 0;
// Its address is planted in packet bodies; a release path that took a body field for a function
// and called it would raise the counter.
void Canary(PPacket) { ++g_canary; }
int g_drops = 0;

}  // namespace

class ContinuationFreePath : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    RegHandleReset();
    ResetMainLoopForTests();
    FreePacketHook = ServerFreePacketHook;
    InstallProgServerHooks();
    g_canary = g_drops = 0;
  }
  // Requests still queued are destroyed while the release hooks are in place; the hooks are reset
  // only after that.
  void TearDown() override {
    X_DestroyAllRequests();
    ContHooksReset();
    PrgHooksReset();
    ResetMainLoopForTests();
    RegHandleReset();
    QueueTest::TearDown();
  }
  // The origin is decided by the allocator used, not by a field set here. Client 6 and packet id
  // 50 are what the routes pass to Cancel and KillUserPackets.
  static PPacket Make(TPacketOrigin origin, uint16_t code, size_t len) {
    PNHEADER h;
    if (origin == poConnection) {
      h = C_GetPacketMemory(16 + len);
    } else {
      h = GetPacketMem(_AllocPacket(len));
    }
    h->length = uint16_t(len);
    h->client = 6;
    h->packetid = 50;
    PPacket p = Body(h);
    p->Code = code;
    return p;
  }
};

TEST_F(ContinuationFreePath, EveryRouteEveryCodeBothOrigins) {
  using Route = std::function<void(PPacket)>;
  // A route takes over the packet: it frees it or leaves it in a queue that is emptied after the
  // call.
  const struct {
    const char* name;
    Route route;
  } routes[] = {
      {"plain _FreePacket", [](PPacket p) { _FreePacket(p); }},
      {"cancel order removes a queued request",
       [](PPacket p) {
         C_AttachRecvPacket(GetPacketMem(p), 0);
         Cancel(6, 50, PCK_ERR_ABANDON);
       }},
      {"put-back cancel mark, then the dispatcher's drop",
       [](PPacket p) {
         X_PutBackPacket(p);
         Cancel(6, 50, PCK_ERR_KILL);
         while (ReadPacket()) {
           PPacket a = Actual();
           // The global is cleared before the packet is handed on, so it does not refer to a
           // packet the service may free.
           actual_packet = nullptr;
           ActNode = 6;
           X_ServicePacket(a);
         }
         X_PacketFlag = 0;
       }},
      {"the dispatcher (refusal with 133 or service)",
       [](PPacket p) {
         C_AttachRecvPacket(GetPacketMem(p), 0);
         while (ReadPacket()) {
           PPacket a = Actual();
           actual_packet = nullptr;
           ActNode = 6;
           X_ServicePacket(a);
         }
         while (TakeAndFree()) {
         }
       }},
      {"KillUserPackets",
       [](PPacket p) {
         X_SendPacketToClient(p, nullptr);
         KillUserPackets(6);
       }},
      {"close of communication",
       [](PPacket p) {
         C_AttachRecvPacket(GetPacketMem(p), 0);
         EXPECT_EQ(__close_communication(), 0);
       }},
  };
  const uint16_t codes[] = {0x0010, 0x0304, 0x0310, 0x0118, 0x0119};
  for (auto& r : routes) {
    for (uint16_t code : codes) {
      for (TPacketOrigin origin : {poServer, poConnection}) {
        for (int variant = 0; variant < 2; ++variant) {
          SCOPED_TRACE(std::string(r.name) + " code " + std::to_string(code) + " origin " +
                       std::to_string(origin) + " variant " + std::to_string(variant));
          static std::vector<PContOp> conts;
          conts.clear();
          g_canary = g_drops = 0;
          // A continuation that gets resumed is simply released, so the dispatcher's route ends in
          // the same state as the plain frees.
          ThContResumeHook = KeyContResumeHook = BrowseContResumeHook = [](PContOp c) {
            ContFree(c);
            return 0;
          };
          // Live objects whose addresses and handles fill the body.
          std::vector<uint8_t*> blocks;
          for (int i = 0; i < 4; ++i) blocks.push_back(new uint8_t[32]());
          for (uint16_t cc : {uint16_t(0x0010), uint16_t(0x0304), uint16_t(0x0310)}) {
            PPacket o = _AllocPacket(16);
            conts.push_back(InitCont(o, cc));
          }
          long live = PacketsAllocated();
          unsigned handles = RegHandleCount();
          PPacket p;
          PContOp own = nullptr;
          if (origin == poServer && code != 0x0118 && code != 0x0119) {
            // The server's own continuation packet of a continuation of the code's kind.
            PPacket o = _AllocPacket(16);
            GetPacketMem(o)->client = 6;
            GetPacketMem(o)->packetid = 50;
            own = InitCont(o, code);
            // Counted before the packet is made but with its continuation and request present, so
            // the drop by one checked below is the request. In the other branch the count follows
            // Make, and the drop is the packet itself.
            live = PacketsAllocated();
            handles = RegHandleCount();
            p = Make(origin, code, 16);
            TContPacket b = {code, 5, own->Handle, {}};
            memcpy(p, &b, sizeof b);
          } else {
            p = Make(origin, code, 200);
            uint8_t* body = reinterpret_cast<uint8_t*>(p);
            // Starts at 2 to leave the code intact. Handles go in every 4 bytes, addresses every
            // 8: offset 2 gets blocks[0], 10 the canary, 18 blocks[2], 26 the canary again.
            for (size_t off = 2; off + 8 <= 200; off += (variant ? 4 : 8)) {
              if (variant) {
                uint32_t h = conts[(off / 4) % conts.size()]->Handle;
                memcpy(body + off, &h, 4);
              } else {
                uintptr_t a = (off / 8) % 2 ? reinterpret_cast<uintptr_t>(&Canary)
                                            : reinterpret_cast<uintptr_t>(blocks[(off / 8) % 4]);
                memcpy(body + off, &a, 8);
              }
            }
            live = PacketsAllocated();
            handles = RegHandleCount();
          }
          r.route(p);
          // Answers and packets waiting to be sent still count as allocated, so they are taken out
          // before the counts are compared.
          while (TakeAndFree()) {
          }
          while (PNHEADER sent = C_NextSendPacket(AllFree)) C_AttachSendPacket(sent, 0);
          EXPECT_EQ(0, g_canary);
          // Each bystander must still be found by its handle and the code of its kind, even when
          // that handle filled the freed body.
          for (PContOp c : conts) EXPECT_EQ(c, ContOf(c->Handle, c->Kind == rkThCont ? 0x0010 : c->Kind == rkKeyCont ? 0x0304 : 0x0310));
          if (own) {
            // Released exactly once: its handle and its request are gone.
            EXPECT_EQ(handles - 1, RegHandleCount());
            EXPECT_EQ(live - 1, PacketsAllocated());  // its request
          } else {
            EXPECT_EQ(handles, RegHandleCount());
            EXPECT_EQ(live - 1, PacketsAllocated());
          }
          for (PContOp c : conts) ContFree(c);
          // Freed here by their owner; a route that had released an address from the body would
          // make this a double delete.
          for (uint8_t* b : blocks) delete[] b;
          ResetPacketQueuesForTests();
          FreePacketHook = ServerFreePacketHook;
          QvcParameters.max_pending = 1000;
          X_PacketFlag = 0;
        }
      }
    }
  }
}
