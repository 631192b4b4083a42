// Answers, refusals and time-outs reach the object that owns the packet's sender address.
#include <gtest/gtest.h>

#include "clcatalog.h"
#include "clfixture.h"
#include "clmanager.h"
#include "clnetdeliver.h"
#include "qvzlib.h"

namespace {

// A copy of one event's values, kept so that a test can check them after dispatch. For answers and
// refusals P4 is the address of a packet that Keep has already freed, so it must not be followed.
struct Got {
  uint32_t Command;
  uintptr_t P1, P2, P3, P4;
};
// Keep is a plain function, so it finds the running test's list through this pointer.
std::vector<Got>* g_got = nullptr;
void Keep(TClientObject*, _tevent_* ev) {
  g_got->push_back({ev->Command, ev->Param1, ev->Param2, ev->Param3, ev->Param4});
  if (ev->Command == cmServiced || ev->Command == cmRefused) __FreePacket(reinterpret_cast<Packet*>(ev->Param4));
}

class ClientFacadeDelivery : public ClientRuntime {
 protected:
  void SetUp() override {
    ClientRuntime::SetUp();
    g_got = &Got_;
  }
  void TearDown() override {
    // The runtime ends first, so that an event handled during the shutdown still finds the list.
    ClientRuntime::TearDown();
    g_got = nullptr;
  }
  std::vector<Got> Got_;
};

// Builds an answer as if the request had come from the given sender address, which is what
// delivery uses to find the owner.
Packet* AnswerFrom(uint16_t sender, uint16_t id, uint16_t code = 0x8202) {
  Packet* p = R_AllocPacket(20, sender);
  GetPacketMem(p)->packetid = id;
  p->Code = code;
  return p;
}

TEST_F(ClientFacadeDelivery, OwnerGetsAnswersRefusalsAndTimeOuts) {
  long live = PacketsAllocated();
  TClientObject* o = CreateObject(0, nullptr, Keep, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  ASSERT_GT(a, 0);
  CClientNetworkDelivery d(0, nullptr);
  // The calls come from a second thread, while the object's handler runs only when this thread
  // pumps its messages.
  std::thread([&] {
    d.OnPacketServiced(AnswerFrom(uint16_t(a), 2));
    d.OnPacketRefused(AnswerFrom(uint16_t(a), 4, 0x010B), 1);
    d.OnTimeOut(6, uint16_t(a), 1);
  }).join();
  ASSERT_TRUE(PumpUntil([&] { return Got_.size() == 3; }));
  EXPECT_EQ(Got_[0].Command, cmServiced);
  EXPECT_EQ(Got_[0].P1, 0x8202u);
  // The reported length is 16 more than the 20 bytes asked of R_AllocPacket.
  EXPECT_EQ(Got_[0].P2, 36u);
  EXPECT_EQ(Got_[0].P3, 2u);
  EXPECT_EQ(Got_[1].Command, cmRefused);
  EXPECT_EQ(Got_[1].P1, 0x010Bu);
  EXPECT_EQ(Got_[2].Command, cmTimeOut);
  // A time-out has no packet to hand over: its parameters begin with the owner's address and the
  // packet id.
  EXPECT_EQ(Got_[2].P1, uintptr_t(a));
  EXPECT_EQ(Got_[2].P2, 6u);
  CheckOutServer(o, uint16_t(a));
  DestroyObject(o);
  EXPECT_EQ(PacketsAllocated(), live);
}

TEST_F(ClientFacadeDelivery, StaleOrDeadOwnersGetNothingAndThePacketIsFreed) {
  long live = PacketsAllocated();
  TClientObject* o = CreateObject(0, nullptr, Keep, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  CheckOutServer(o, uint16_t(a));
  // The slot is used again, but the address differs, which is how an answer to the old address can
  // be told apart.
  int b = CheckIntoServer(o);  // the same slot, next generation
  ASSERT_NE(a, b);
  CClientNetworkDelivery d(0, nullptr);
  d.OnPacketServiced(AnswerFrom(uint16_t(a), 2));  // the old address
  EXPECT_EQ(Log.Count("mismatch"), 1);
  d.OnPacketServiced(AnswerFrom(0x7F, 2));  // slot part 127
  EXPECT_EQ(Log.Count("mismatch"), 2);
  // An owner that still holds its address but is already gone from the table.
  TClientObject* dead = CreateObject(0, nullptr, Keep, nullptr, sizeof(TClientObject), otObj);
  int c = CheckIntoServer(dead);
  // The extra reference keeps the object alive through DestroyObject, so that UnlockObject is the
  // call that ends it.
  LockObject(dead, 1);
  DestroyObject(dead);   // the creator lets go
  UnlockObject(dead);    // last reference: out of the table (its address was never given back)
  d.OnPacketServiced(AnswerFrom(uint16_t(c), 4));
  // The search text must match the logged line letter for letter, spelling included.
  EXPECT_EQ(Log.Count("unexceptedly destroyed"), 1);
  PumpPending();
  EXPECT_TRUE(Got_.empty());
  CheckOutServer(dead, uint16_t(c));
  CheckOutServer(o, uint16_t(b));
  DestroyObject(o);
  // Keep saw none of the three packets, so an unchanged count means that delivery freed them
  // itself.
  EXPECT_EQ(PacketsAllocated(), live);
}

TEST_F(ClientFacadeDelivery, FatalFlagTurnsCriticalErrorsIntoNetworkErrors) {
  TClientObject* o = CreateObject(0, nullptr, Keep, nullptr, sizeof(TClientObject), otObj);
  TClientObject* comm = CreateObject(0, nullptr, Keep, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  // The first argument carries the flag 0x10000 and the second is the object that is told of
  // critical errors.
  CClientNetworkDelivery d(0x10000, comm);
  Packet* err = AnswerFrom(uint16_t(a), 2, 0x8FF0);
  // The error code starts at offset 4 of an error answer.
  reinterpret_cast<uint8_t*>(err)[4] = 211;  // too many users
  d.OnPacketServiced(err);
  PumpPending();
  ASSERT_EQ(Got_.size(), 2u);
  EXPECT_EQ(Got_[0].Command, cmNetworkError);  // to the communication object first
  EXPECT_EQ(Got_[1].Command, cmServiced);      // and the answer is still delivered
  EXPECT_EQ(Log.Count("Varkona szerver kritikus hiba: Túl sok felhasználó (211)"), 1);
  CheckOutServer(o, uint16_t(a));
  DestroyObject(o);
  DestroyObject(comm);
}

// With level 4 on, requests, answers and refusals are dumped at level 5 under their tags.
TEST_F(ClientFacadeDelivery, PacketsAreDumpedWithTheirTags) {
  TClientObject* o = CreateObject(0, nullptr, Keep, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  CClientNetworkDelivery d(0, nullptr);
  int old = GetLogLevel();
  struct Case {
    int level;
    int lines;
  } cases[] = {{3, 0}, {5, 3}};
  // Level 3 gives no dump at all; level 5 gives one line each for the request, the refusal and the
  // answer.
  for (auto& c : cases) {
    SetLogLevel(c.level);
    Log.Clear();
    Packet* req = R_AllocPacket(16, uint16_t(a));
    req->Code = 0x010B;
    Packet* out = d.OnOutgoingPacket(req);
    EXPECT_EQ(out, req);
    // The request sent above goes back as a refusal, and Keep frees it when the event arrives.
    d.OnPacketRefused(out, 1);
    d.OnPacketServiced(AnswerFrom(uint16_t(a), 4));
    PumpPending();
    int dumped = Log.Count("NETCORE: SEND") + Log.Count("NETCORE: SERV") + Log.Count("NETCORE: REFU");
    EXPECT_EQ(dumped, c.lines) << "level " << c.level;
  }
  SetLogLevel(old);
  CheckOutServer(o, uint16_t(a));
  DestroyObject(o);
}

// An object handed to the communication thread arrives there as cmNetworkSendPacket; the driver
// destroys it through its virtual destructor.
struct Disposable : INetworkObject {
  explicit Disposable(int* gone) : Gone(gone) {}
  ~Disposable() override { ++*Gone; }
  int* Gone;
};

TEST_F(ClientFacadeDelivery, ObjectsPostedToTheCommunicationThreadAreDisposedThere) {
  // The manager has no thread of its own, so the posted event stays in its queue until this test
  // takes it out.
  TManager* comm = CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS, nullptr, nullptr);
  CClientNetworkDelivery d(0, comm);
  int gone = 0;
  Disposable* obj = new Disposable(&gone);
  ASSERT_TRUE(d.PostToCommThread(obj));
  PumpPending();  // posts reach a manager's queue through the message loop
  // A wait of zero is enough, because the pump has already moved the post into the queue.
  _tevent_* ev = WaitEventEx(comm, 0);
  ASSERT_NE(ev, nullptr);
  // WaitEventEx can also return marker values that are not events, so these are ruled out before
  // ev is read.
  ASSERT_NE(ev, WAIT_EVENT_TIMEOUT);
  ASSERT_NE(ev, WAIT_EVENT_EMPTY);
  EXPECT_EQ(ev->Command, uint32_t(cmNetworkSendPacket));
  EXPECT_EQ(ev->Param1, reinterpret_cast<uintptr_t>(obj));
  CTcpNetDriver driver;
  driver.DisposeObject(reinterpret_cast<INetworkObject*>(ev->Param1));
  EXPECT_EQ(gone, 1);
  driver.DisposeObject(nullptr);
  CClientNetworkDelivery none(0, nullptr);
  // A failed post leaves the object with the caller. This one lives on the stack, so handing it to
  // DisposeObject would be an error.
  Disposable kept(&gone);
  EXPECT_FALSE(none.PostToCommThread(&kept));
  DestroyObject(comm);
}

}  // namespace

namespace {
// The server wraps an answer in srEnvelope (0x0125); saEnvelope (0x811A) opens the same way.
TEST_F(ClientFacadeDelivery, EnvelopedAnswersOfEitherCodeArriveOpened) {
  long live = PacketsAllocated();
  TClientObject* o = CreateObject(0, nullptr, Keep, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  ASSERT_GT(a, 0);
  CClientNetworkDelivery d(0, nullptr, 1);
  for (uint16_t env : {uint16_t(srEnvelope), uint16_t(saEnvelope)}) {
    Packet* plain = R_AllocPacket(400, uint16_t(a));
    GetPacketMem(plain)->packetid = 8;
    plain->Code = 0x8202;
    Packet* wrapped = DeflatePacket(plain, env);
    ASSERT_NE(wrapped, nullptr);
    // The envelope is a separate packet, so the original is still the test's to free.
    __FreePacket(plain);
    d.OnPacketServiced(wrapped);
  }
  ASSERT_TRUE(PumpUntil([&] { return Got_.size() == 2; }));
  for (const Got& g : Got_) {
    EXPECT_EQ(g.Command, cmServiced);
    EXPECT_EQ(g.P1, 0x8202u);
    // The length is that of the opened packet, 400 + 16, and not that of the envelope; the packet
    // id 8 also comes through unchanged.
    EXPECT_EQ(g.P2, 416u);
    EXPECT_EQ(g.P3, 8u);
  }
  CheckOutServer(o, uint16_t(a));
  DestroyObject(o);
  EXPECT_EQ(PacketsAllocated(), live);
}
}  // namespace
