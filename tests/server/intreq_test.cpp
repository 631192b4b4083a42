// Internal requests: registration, answers taken by callbacks, nesting, cancels and the destroy
// packet, over the real packet queues.
#include "../ser_comm/queue_fixture.h"

#include "errans.h"
#include "intreq.h"
#include "pktreg.h"
#include "srvloop.h"
#include "srvprog.h"
#include "srvuser.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

struct Calls {
  std::vector<std::pair<int, uint16_t>> answers;  // (context id, answer code)
  std::vector<int> destroyed;
};
Calls g_calls;

void Callback(PINTERNAL_REQUEST r, PPacket answer) {
  g_calls.answers.emplace_back(*static_cast<int*>(r->Context), uint16_t(answer->Code));
  _FreePacket(answer);
}
void Destroy(PINTERNAL_REQUEST r) { g_calls.destroyed.push_back(*static_cast<int*>(r->Context)); }

}  // namespace

class InternalRequest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    RegHandleReset();
    ResetMainLoopForTests();
    g_calls = Calls();
    FreePacketHook = ServerFreePacketHook;
    InstallSystemService();
    InstallProgServerHooks();
  }
  // Serves the destroy packets waiting in the queues; the sub-requests are dropped unserved.
  int ServeDestroys() {
    int served = 0;
    while (ReadPacket()) {
      PPacket p = Actual();
      actual_packet = nullptr;
      if (p->Code != xxDestroyRequest) {
        _FreePacket(p);
        continue;
      }
      ActNode = ClientNode(GetPacketMem(p)->client);
      ++served;
      X_ServicePacket(p);
    }
    return served;
  }
  void TearDown() override {
    X_DestroyAllRequests();
    while (TakeAndFree()) {
    }
    ResetMainLoopForTests();
    ResetSystemServiceForTests();
    RegHandleReset();
    QueueTest::TearDown();
  }
  // A client request of node 6 with packet id 50, as served (taken from the queue).
  PPacket ClientRequest(uint16_t pckid = 50) {
    PPacket p = _AllocPacket(16);
    p->Code = 0x0116;
    GetPacketMem(p)->client = 6;
    GetPacketMem(p)->packetid = pckid;
    return p;
  }
  PPacket Sub(uint16_t code = 0x0004) {
    PPacket p = _AllocPacket(16);
    p->Code = code;
    return p;
  }
  int ids_[4] = {1, 2, 3, 4};
};

TEST_F(InternalRequest, AnswersGoToTheCallbackOnlyWhileRegistered) {
  PPacket client = ClientRequest();
  PINTERNAL_REQUEST r = X_CreateRequest(client, Callback, Destroy, &ids_[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, InternalDepth(6, 50));  // created, not yet registered
  ASSERT_EQ(1, X_SubmitRequest(r, Sub()));
  EXPECT_EQ(1, QueueLength(PUTBACK_QUEUE));
  EXPECT_EQ(1, InternalDepth(6, 50));
  // The sub-request carries the client's routing.
  ASSERT_EQ(1, ReadPacket());
  EXPECT_EQ(6, actual_packet->HEADER.client);
  EXPECT_EQ(50, actual_packet->HEADER.packetid);
  _FreePacket(Actual());
  actual_packet = nullptr;
  // A progress answer, re-registration, then the final answer: both reach the callback.
  EXPECT_EQ(1, X_SendPacket(Answer(6, 50, 0x8304), nullptr));
  EXPECT_EQ(0, InternalDepth(6, 50));
  ASSERT_EQ(1, X_ContinueRequest(r));
  EXPECT_EQ(1, X_SendPacket(Answer(6, 50, 0x8002), nullptr));
  ASSERT_EQ(2u, g_calls.answers.size());
  EXPECT_EQ(0x8304, g_calls.answers[0].second);
  EXPECT_EQ(0x8002, g_calls.answers[1].second);
  EXPECT_EQ(0, QueueLength(4));
  // No longer registered: the next answer under the key takes the connection path.
  EXPECT_EQ(1, X_SendPacket(Answer(6, 50, 0x8002), nullptr));
  EXPECT_EQ(1, QueueLength(4));
  EXPECT_EQ(2u, g_calls.answers.size());
  EXPECT_EQ(0, X_SubmitRequest(r, nullptr));
  EXPECT_EQ(1, X_DestroyRequest(r));
  EXPECT_EQ(std::vector<int>{1}, g_calls.destroyed);
  EXPECT_EQ(0, X_DestroyRequest(nullptr));
  _FreePacket(client);
}

TEST_F(InternalRequest, NestedRequestsAnswerInnermostFirst) {
  PPacket client = ClientRequest();
  PINTERNAL_REQUEST outer = X_CreateRequest(client, Callback, Destroy, &ids_[0]);
  PPacket inner_pck = _AllocPacket(16);
  X_CloneSender(inner_pck, client);
  PINTERNAL_REQUEST inner = X_CreateRequest(inner_pck, Callback, Destroy, &ids_[1]);
  X_SubmitRequest(outer, Sub());
  X_SubmitRequest(inner, Sub());
  EXPECT_EQ(2, InternalDepth(6, 50));
  EXPECT_EQ(inner, X_GetAssociatedRequest(client));
  X_SendPacket(Answer(6, 50), nullptr);
  X_SendPacket(Answer(6, 50), nullptr);
  ASSERT_EQ(2u, g_calls.answers.size());
  EXPECT_EQ(2, g_calls.answers[0].first);
  EXPECT_EQ(1, g_calls.answers[1].first);
  EXPECT_EQ(0, InternalKeys());
  X_DestroyRequest(inner);
  X_DestroyRequest(outer);
  _FreePacket(inner_pck);
  _FreePacket(client);
}

// A cancel while two nested requests wait under one key: one destroy packet destroys both, each
// Destroy handler once; the map is empty and the next answer goes to the connection.
TEST_F(InternalRequest, ACancelDestroysEveryRequestOfTheKey) {
  PPacket client = ClientRequest();
  PINTERNAL_REQUEST outer = X_CreateRequest(client, Callback, Destroy, &ids_[0]);
  PINTERNAL_REQUEST inner = X_CreateRequest(client, Callback, Destroy, &ids_[1]);
  X_SubmitRequest(outer, Sub());
  X_SubmitRequest(inner, Sub());
  long handles = RegHandleCount();
  Cancel(6, 50, PCK_ERR_ABANDON);
  // The cancel order is taken by the transport side; the destroy packet waits in the queue.
  EXPECT_TRUE(g_calls.destroyed.empty());
  EXPECT_EQ(1, ServeDestroys());
  EXPECT_EQ((std::vector<int>{2, 1}), g_calls.destroyed);
  EXPECT_EQ(0, InternalKeys());
  EXPECT_EQ(handles - 2, long(RegHandleCount()));
  X_SendPacket(Answer(6, 50), nullptr);
  EXPECT_EQ(1, QueueLength(4));
  EXPECT_TRUE(g_calls.answers.empty());
  // Another node's cancel of the same packet id ends nothing of node 6.
  PINTERNAL_REQUEST again = X_CreateRequest(client, Callback, Destroy, &ids_[2]);
  X_SubmitRequest(again, Sub());
  Cancel(7, 50, PCK_ERR_KILL);
  EXPECT_EQ(0, ServeDestroys());
  EXPECT_EQ(2u, g_calls.destroyed.size());
  EXPECT_EQ(1, InternalDepth(6, 50));
  _FreePacket(client);
}

// 0x0118 gets 133 from anywhere; 0x0119 is honoured only when the server queued it.
TEST_F(InternalRequest, CodesOfInternalRequestsFromOutside) {
  InstallSystemService();
  InstallProgServerHooks();
  PPacket client = ClientRequest();
  PINTERNAL_REQUEST r = X_CreateRequest(client, Callback, Destroy, &ids_[0]);
  X_SubmitRequest(r, Sub());
  while (TakeAndFree()) {
  }
  struct {
    uint16_t code;
    TPacketOrigin origin;
    bool destroys;
  } cases[] = {{0x0118, poServer, false}, {0x0118, poConnection, false},
               {0x0119, poConnection, false}, {0x0119, poServer, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.origin));
    PPacket p;
    if (c.origin == poConnection) {
      PNHEADER h = C_GetPacketMemory(16 + 16);
      h->length = 16;
      p = Body(h);
    } else {
      p = _AllocPacket(16);
    }
    _delete_request_t d = {c.code, 6, 50};
    memcpy(p, &d, sizeof d);
    GetPacketMem(p)->client = 6;
    GetPacketMem(p)->packetid = c.origin == poConnection ? 9 : 0;
    ActNode = 6;
    if (c.origin == poServer && c.code == 0x0118) {
      // Straight to the system service, as the server's own packet with an id.
      GetPacketMem(p)->packetid = 9;
      X_ServPackSys(p);
    } else {
      X_ServicePacket(p);
    }
    EXPECT_EQ(c.destroys ? 1u : 0u, g_calls.destroyed.size());
    while (TakeAndFree()) {
    }
  }
  _FreePacket(client);
}

TEST_F(InternalRequest, PutbackRequestAndKillWithoutRequest) {
  PPacket client = ClientRequest();
  PINTERNAL_REQUEST r = X_CreateRequest(client, Callback, Destroy, &ids_[0]);
  ASSERT_EQ(1, X_PutbackRequest(r));
  ASSERT_EQ(1, ReadPacket());
  EXPECT_EQ(0x011A, Actual()->Code);
  _FreePacket(Actual());
  actual_packet = nullptr;
  EXPECT_EQ(0, X_KillRequest(nullptr, 6, 51));  // nothing registered under that key
  EXPECT_EQ(1, X_KillRequest(nullptr, 6, 50));
  EXPECT_EQ(1, QueueLength(PUTBACK_QUEUE));
  PacketMemFailAfter(0);
  EXPECT_EQ(0, X_PutbackRequest(r));
  PacketMemFailAfter(-1);
  X_DestroyAllRequests();
  EXPECT_EQ(std::vector<int>{1}, g_calls.destroyed);
  _FreePacket(client);
}

// Destroy packets with random keys and bodies, of both origins: only the server's own packet for a
// registered key destroys anything, each request once, and nothing leaks.
TEST_F(InternalRequest, MutatedDestroyPackets) {
  const char* env = getenv("VK_SOAK_SECONDS");
  int rounds = env ? atoi(env) * 5000 : 800;
  srand(77);
  std::vector<PPacket> clients;
  static std::vector<PINTERNAL_REQUEST> live;
  live.clear();
  static int ctx = 0;
  for (int i = 0; i < rounds; ++i) {
    if (rand() % 3 == 0) {
      PPacket c = ClientRequest(uint16_t(1 + rand() % 4));
      GetPacketMem(c)->client = uint16_t(1 + rand() % 3);
      clients.push_back(c);
      PINTERNAL_REQUEST r = X_CreateRequest(c, Callback, [](PINTERNAL_REQUEST q) {
        auto it = std::find(live.begin(), live.end(), q);
        ASSERT_NE(it, live.end());  // destroyed once
        live.erase(it);
      }, &ctx);
      live.push_back(r);
      X_SubmitRequest(r, Sub());
      continue;
    }
    bool server = rand() % 2;
    size_t len = 2 + rand() % 12;
    PPacket p;
    if (server) {
      p = _AllocPacket(len);
    } else {
      PNHEADER h = C_GetPacketMemory(16 + (len < 16 ? 16 : len));
      h->length = uint16_t(len < 16 ? 16 : len);
      p = Body(h);
    }
    uint8_t* b = reinterpret_cast<uint8_t*>(p);
    for (size_t k = 0; k < GetPacketMem(p)->length; ++k) b[k] = uint8_t(rand());
    p->Code = rand() % 4 ? xxDestroyRequest : xxInternalRequest;
    uint16_t cl = uint16_t(1 + rand() % 3), id = uint16_t(1 + rand() % 4);
    if (GetPacketMem(p)->length >= 6 && rand() % 2) {
      memcpy(b + 2, &cl, 2);
      memcpy(b + 4, &id, 2);
    }
    size_t alive = live.size();
    X_InternalDispatch(p);
    if (!server) {
      EXPECT_EQ(alive, live.size());
    }
    while (TakeAndFree()) {
    }
    while (PNHEADER s = C_NextSendPacket(AllFree)) C_AttachSendPacket(s, 0);
  }
  X_DestroyAllRequests();
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(0, InternalKeys());
  for (PPacket c : clients) _FreePacket(c);
}
