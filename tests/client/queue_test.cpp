// The queue template, the packet priority queue and the kill visitor.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "clfixture.h"
#include "clqueue.h"

namespace {

// Puts the priority in the header's error field, which is what the expected orders in these tests
// are built on. The packet belongs to the caller until it is queued, and whoever takes it out
// again has to free it.
PPacket Pck(uint16_t id, unsigned prio) {
  PPacket p = _AllocPacket(16);
  GetPacketMem(p)->packetid = id;
  GetPacketMem(p)->error = uint16_t(prio);
  return p;
}

// Reads each id before freeing its packet. The loop stops at the first result other than QGET_OK,
// so a null entry would end it just as an empty queue does.
std::vector<uint16_t> Drain(TQueue<Packet>& q) {
  std::vector<uint16_t> ids;
  Packet* p;
  while (q.Get(&p, 0, nullptr, true) == QGET_OK) {
    ids.push_back(GetPacketMem(p)->packetid);
    __FreePacket(p);
  }
  return ids;
}

TEST(ClientQueue, PriorityOrderKeepsArrivalWithinAPriority) {
  TPriorityQueue<Packet> q(true, false);
  uint16_t id = 2;
  // The id is raised before the packet is made, so the ids run 4, 6, 8, 10. Two packets share
  // priority 2 to show that 6 stays ahead of the later 10.
  for (unsigned prio : {0u, 2u, 1u, 2u}) q.Put(Pck(id += 2, prio));
  // ids 4 (0), 6 (2), 8 (1), 10 (2)
  EXPECT_EQ(Drain(q), (std::vector<uint16_t>{6, 10, 8, 4}));
}

TEST(ClientQueue, GetOnEmptyQueueResetsTheEvent) {
  TQueue<Packet> q;
  // Starts from a non-null value, so the null check below proves that Get writes the output even
  // when it finds nothing.
  Packet* out = reinterpret_cast<Packet*>(1);
  EXPECT_EQ(q.Get(&out, 0, nullptr, true), QGET_EMPTY);
  EXPECT_EQ(out, nullptr);
  // Signals the event with no entry behind it. The next Get finds the queue empty and resets the
  // event, hence the time-out on the handle.
  q.Set();
  EXPECT_EQ(q.Get(&out, 0, nullptr, true), QGET_EMPTY);
  EXPECT_EQ(WaitForSingleObject(q.Handle(), 0), WAIT_TIMEOUT);
  // The keep-signalled form leaves it set.
  TQueue<Packet> k(false, true);
  k.Set();
  EXPECT_EQ(k.Get(&out, 0, nullptr, true), QGET_EMPTY);
  EXPECT_EQ(WaitForSingleObject(k.Handle(), 0), WAIT_OBJECT_0);
}

TEST(ClientQueue, EventFollowsTheContents) {
  TQueue<Packet> q;
  PPacket a = Pck(2, 0), b = Pck(4, 0);
  q.Put(a);
  q.Put(b);
  Packet* out;
  // With false as the last argument the entry stays queued: the next Get takes a, and the one
  // after it returns b.
  EXPECT_EQ(q.Get(&out, 100, nullptr, false), QGET_OK);  // peek
  EXPECT_EQ(out, a);
  EXPECT_EQ(q.Get(&out, 100, nullptr, true), QGET_OK);
  EXPECT_EQ(WaitForSingleObject(q.Handle(), 0), WAIT_OBJECT_0);  // one left
  EXPECT_EQ(q.Get(&out, 100, nullptr, true), QGET_OK);
  EXPECT_EQ(out, b);
  EXPECT_EQ(WaitForSingleObject(q.Handle(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(q.Get(&out, 20, nullptr, true), QGET_TIMEOUT);
  // Created already signalled, so on the empty queue this handle ends the 1000 ms wait with its
  // own result code.
  HANDLE extra = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(q.Get(&out, 1000, extra, true), QGET_EXTRA);
  CloseHandle(extra);
  // A null pointer is a real entry here: it is stored and reported as QGET_NULL, not as an empty
  // queue.
  q.Put(nullptr);
  EXPECT_EQ(q.Get(&out, 100, nullptr, true), QGET_NULL);
  __FreePacket(a);
  __FreePacket(b);
}

TEST(ClientQueue, KillVisitorTakesOnlyTheFirstMatch) {
  TPriorityQueue<Packet> q(true, false);
  // p1 and p3 share id and priority, so the queue holds p2, p1, p3, p4 and the visitor meets p1
  // first.
  PPacket p1 = Pck(6, 1), p2 = Pck(8, 3), p3 = Pck(6, 1), p4 = Pck(10, 0);
  for (PPacket p : {p1, p2, p3, p4}) q.Put(p);
  q.Put(nullptr);
  CKillPacket kill(6);
  q.Enter();
  q.Process(kill);
  q.Leave();
  EXPECT_EQ(kill.Found, p1);
  // The visitor has taken p1 out of the queue, so the test has to free it separately from the
  // three drained later.
  __FreePacket(p1);
  // 8 (3), 6 (1), 10 (0), then the null entry once at the end.
  Packet* out;
  std::vector<Packet*> rest;
  int code;
  while ((code = q.Get(&out, 0, nullptr, true)) == QGET_OK || code == QGET_NULL) rest.push_back(out);
  EXPECT_EQ(rest, (std::vector<Packet*>{p2, p3, p4, nullptr}));
  for (Packet* p : {p2, p3, p4}) __FreePacket(p);
  CKillPacket none(40);
  q.Enter();
  q.Process(none);
  q.Leave();
  EXPECT_EQ(none.Found, nullptr);
  EXPECT_EQ(WaitForSingleObject(q.Handle(), 0), WAIT_TIMEOUT);
}

// A queue whose push fails: with the rethrow flag the exception reaches the caller, without it
// the result is the failure code.
class FailingQueue : public TQueue<Packet> {
 public:
  using TQueue<Packet>::TQueue;
  void Push(Packet*) override { throw std::runtime_error("push failed"); }
};

TEST(ClientQueue, RethrowFlag) {
  FailingQueue plain(false, false);
  EXPECT_EQ(plain.Put(nullptr), 0);
  FailingQueue rethrow(true, false);
  EXPECT_THROW(rethrow.Put(nullptr), std::runtime_error);
}

TEST(ClientQueue, CEventOperations) {
  CEvent e;
  EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
  e.Set();
  EXPECT_EQ(e.Wait(-1), WAIT_OBJECT_0);
  e.Reset();
  EXPECT_EQ(e.Wait(10), WAIT_TIMEOUT);
}

TEST(ClientQueue, ConsumerSeesEveryItemFromSeveralProducers) {
  Watchdog dog(60, "ConsumerSeesEveryItemFromSeveralProducers");
  TPriorityQueue<Packet> q(true, false);
  const int producers = 3, per = 2000;
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p)
    ts.emplace_back([&, p] {
      // Ids repeat within a producer and priorities cycle through 0 to 3; the consumer checks the
      // number of packets, not their order.
      for (int i = 0; i < per; ++i) q.Put(Pck(uint16_t(p), unsigned(i & 3)));
    });
  int got = 0;
  while (got < producers * per) {
    Packet* out;
    // The 5000 ms limit turns a lost wake-up into a failed check instead of an endless wait.
    int code = q.Get(&out, 5000, nullptr, true);
    ASSERT_EQ(code, QGET_OK);
    __FreePacket(out);
    ++got;
  }
  for (auto& t : ts) t.join();
  Packet* out;
  EXPECT_EQ(q.Get(&out, 0, nullptr, true), QGET_EMPTY);
}

}  // namespace
