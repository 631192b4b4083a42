// What keeps the server's main loop awake: delayed-flush packets waiting in the put-back queue
// for their deadline are not work (the loop would spin at full CPU through the whole flush delay
// after every change); any other queued or put-back packet is.
#include "queue_fixture.h"

namespace {

PPacket PutBack(uint16_t code) {
  PPacket p = _AllocPacket(16);
  p->Code = code;
  X_PutBackPacket(p);
  return p;
}

TEST_F(QueueTest, FlushPacketsWaitingForTheirDeadlineAreNoWork) {
  EXPECT_EQ(PacketsToServe(), 0);
  PutBack(0x020B);  // the data files' flush
  EXPECT_EQ(packets_in_queue, 1);
  EXPECT_EQ(PacketsToServe(), 0);
  PutBack(0x020E);  // the journal's flush
  EXPECT_EQ(PacketsToServe(), 0);

  // A put-back continuation behind them is work; once it is taken, the flushes alone are not.
  PutBack(0x0301);
  EXPECT_EQ(PacketsToServe(), 1);
  EXPECT_EQ(TakeAndFree(), 0x020B);
  PutBack(0x020B);  // handled before its deadline: back in the queue
  EXPECT_EQ(PacketsToServe(), 1);
  EXPECT_EQ(TakeAndFree(), 0x020E);
  EXPECT_EQ(TakeAndFree(), 0x0301);
  EXPECT_EQ(PacketsToServe(), 0);

  // A request arriving from a connection, in any receive queue, is work. (The flush may have its
  // turn first; handled before its deadline, it goes back.)
  for (uint16_t queue : {0, 1, 2}) {
    Arrive(7, uint16_t(20 + queue), queue, 0x0100);
    EXPECT_EQ(PacketsToServe(), 1) << queue;
    uint16_t code = TakeAndFree();
    if (code == 0x020B) {
      PutBack(0x020B);
      code = TakeAndFree();
    }
    EXPECT_EQ(code, 0x0100);
    EXPECT_EQ(PacketsToServe(), 0) << queue;
  }
  EXPECT_EQ(TakeAndFree(), 0x020B);
  EXPECT_EQ(PacketsToServe(), 0);
  EXPECT_EQ(packets_in_queue, 0);
}

}  // namespace
