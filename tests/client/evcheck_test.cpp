// The event check over hand-built events, and the conversion switch.
#include <gtest/gtest.h>

#include "clcatalog.h"
#include "clevcheck.h"
#include "clfixture.h"
#include "clmanager.h"

namespace {

class EventCheck : public ClientRuntime {};

_tevent_* Ev(TClientObject* target, uint32_t cmd, Packet* p, uintptr_t p1 = 0, uintptr_t p2 = 0) {
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, cmd, p1, p2, 0, reinterpret_cast<uintptr_t>(p), 0);
  ev->Target = target;
  return ev;
}

Packet* From(uint16_t sender, uint16_t code = 0x8202) {
  Packet* p = R_AllocPacket(16, sender);
  p->Code = code;
  GetPacketMem(p)->packetid = 2;
  return p;
}

TEST_F(EventCheck, AnswersGoOnlyToTheOwnerOfTheirAddress) {
  long live = PacketsAllocated();
  TClientObject* o = CreateObject(0, nullptr, nullptr, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  int killed = -1;
  Packet* p = From(uint16_t(a));
  _tevent_* ev = Ev(o, cmServiced, p);
  EXPECT_EQ(PacketEventCheck(ev, &killed, nullptr), 1);
  EXPECT_EQ(killed, 1);  // set: the runtime frees the packet if the event is then not dispatched
  // A new address after a reconnection: answers to the old one are dropped.
  CheckOutServer(o, uint16_t(a));
  int b = CheckIntoServer(o);
  EXPECT_EQ(PacketEventCheck(ev, &killed, nullptr), 0);
  ReleaseEvent(ev);
  // Time-outs are checked from their parameters and carry no packet.
  _tevent_* t = Ev(o, cmTimeOut, nullptr, uintptr_t(b), 2);
  EXPECT_EQ(PacketEventCheck(t, &killed, nullptr), 1);
  EXPECT_EQ(killed, 0);
  ReleaseEvent(t);
  // Only a packet: it is freed.
  EXPECT_EQ(PacketEventCheck(nullptr, nullptr, p), 1);
  // Other messages pass.
  _tevent_* other = Ev(o, cmInit, nullptr);
  EXPECT_EQ(PacketEventCheck(other, &killed, nullptr), 1);
  ReleaseEvent(other);
  CheckOutServer(o, uint16_t(b));
  DestroyObject(o);
  EXPECT_EQ(PacketsAllocated(), live);
}

TEST_F(EventCheck, ReferenceChangeNoticeToAManagerIsDropped) {
  TManager* m = CreateManager(0, MGR_NO_THREAD, nullptr, nullptr);
  Packet* p = From(m->Address, 0x8201);
  reinterpret_cast<uint8_t*>(p)[4] = 160;
  _tevent_* ev = Ev(m, cmServiced, p);
  int killed = 0;
  EXPECT_EQ(PacketEventCheck(ev, &killed, nullptr), 0);
  EXPECT_EQ(killed, 1);
  reinterpret_cast<uint8_t*>(p)[4] = 79;  // record changed: delivered
  EXPECT_EQ(PacketEventCheck(ev, &killed, nullptr), 1);
  ReleaseEvent(ev);
  __FreePacket(p);
  DestroyObject(m);
}

// Posted through the runtime: an answer for an object that gave its address back is freed by the
// check, exactly once, and never reaches the procedure.
int g_calls = 0;
void Count(TClientObject*, _tevent_* ev) {
  ++g_calls;
  if (ev->Command == cmServiced) __FreePacket(reinterpret_cast<Packet*>(ev->Param4));
}

TEST_F(EventCheck, UndeliveredAnswersAreFreedByTheRuntime) {
  ShutdownEvents();
  ASSERT_EQ(InitEvents(nullptr, nullptr, RecordConvertHook, PacketEventCheck), 1);
  long live = PacketsAllocated();
  g_calls = 0;
  TClientObject* o = CreateObject(0, nullptr, Count, nullptr, sizeof(TClientObject), otObj);
  int a = CheckIntoServer(o);
  ASSERT_EQ(PostMessage(o, cmServiced, 0x8202, 32, 2, reinterpret_cast<uintptr_t>(From(uint16_t(a))), 0), 1);
  ASSERT_EQ(PostMessage(o, cmServiced, 0x8202, 32, 2, reinterpret_cast<uintptr_t>(From(uint16_t(a))), 0), 1);
  PumpPending();
  EXPECT_EQ(g_calls, 2);
  ASSERT_EQ(PostMessage(o, cmServiced, 0x8202, 32, 2, reinterpret_cast<uintptr_t>(From(uint16_t(a))), 0), 1);
  CheckOutServer(o, uint16_t(a));
  PumpPending();
  EXPECT_EQ(g_calls, 2);
  EXPECT_EQ(PacketsAllocated(), live);
  DestroyObject(o);
}

TEST_F(EventCheck, ConversionMode) {
  SetRecConvMode(0);
  EXPECT_TRUE(RecConvApplies(true));
  EXPECT_FALSE(RecConvApplies(false));
  SetRecConvMode(2);
  EXPECT_TRUE(RecConvApplies(false));
  SetRecConvMode(1);
  EXPECT_FALSE(RecConvApplies(true));
  SetRecConvMode(0);
}

}  // namespace
