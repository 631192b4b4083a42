// Client transactions: the transaction packet byte for byte, limits and errors.
#include <gtest/gtest.h>

#include <cstring>

#include "clevent.h"
#include "clfixture.h"
#include "cltrans.h"
#include "vkexcept.h"

namespace {

// Stands in for the network: it hands out the ids 2, 4, 6 and so on, and keeps what it is sent. It
// owns those packets and frees them when it goes out of scope, which is before the fixture's
// TearDown counts them.
struct FakeSender : ITrSender {
  bool Ready() override { return true; }
  uint16_t NewPacketId() override { return Next += 2; }
  uint16_t Send(Packet* p, uint16_t, uint16_t, bool) override {
    Sent.push_back(p);
    return GetPacketMem(p)->packetid;
  }
  ~FakeSender() override {
    for (Packet* p : Sent) __FreePacket(p);
  }
  uint16_t Next = 0;
  std::vector<Packet*> Sent;
};

// The two extra bytes are the code, which rest follows directly. The recorded length is at least
// 16, so a request built from {} or {1} still counts as 16 bytes.
Packet* Req(uint16_t code, std::vector<uint8_t> rest, uint16_t sender = 0x81) {
  Packet* p = R_AllocPacket(2 + rest.size(), sender);
  GetPacketMem(p)->length = uint16_t(std::max<size_t>(16, 2 + rest.size()));
  p->Code = code;
  if (!rest.empty()) std::memcpy(reinterpret_cast<uint8_t*>(p) + 2, rest.data(), rest.size());
  return p;
}

std::vector<uint8_t> Body(Packet* p) {
  auto* b = reinterpret_cast<uint8_t*>(p);
  return std::vector<uint8_t>(b, b + GetPacketMem(p)->length);
}

// Every test has to end with as many packets allocated as it began with, so a request that is
// refused or discarded must be freed by the code that took it.
class ClientFacadeTransaction : public ::testing::Test {
 protected:
  void SetUp() override { Live = PacketsAllocated(); }
  void TearDown() override { EXPECT_EQ(PacketsAllocated(), Live); }
  long Live = 0;
  LogCapture Log;
};

TEST_F(ClientFacadeTransaction, OneTransactionPacketByteForByte) {
  FakeSender s;
  {
    CClientTransactions t(s);
    std::vector<uint8_t> name = {0, 'T', 'r', '1'};  // PcktNum placeholder, then the name
    // The id returned for the begin request names the transaction and is passed as the last
    // argument of each later call.
    uint16_t tr = t.SendTr(Req(srTrBegin, name), 0x1E11, 0x81, true, 0);
    EXPECT_EQ(tr, 2);
    EXPECT_EQ(t.SendTr(Req(0x0204, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), 0x1E11, 0x81, true, tr), 4);
    EXPECT_EQ(t.SendTr(Req(0x020A, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 0x82), 0x1E11, 0xFFFF, true, tr), 6);
    EXPECT_TRUE(s.Sent.empty());
    EXPECT_EQ(t.SendTr(Req(srTrEnd, {}), 0x1E11, 0x81, true, tr), 8);
    ASSERT_EQ(s.Sent.size(), 1u);
    // The code comes low byte first, then the number of requests, 2, in place of the placeholder,
    // then the name. Zeros fill up to offset 34, where the first request starts.
    std::vector<uint8_t> want = {0x0C, 0x02, 2, 'T', 'r', '1'};
    want.resize(34, 0);
    std::vector<uint8_t> item1 = {16, 0, 4, 0, 0x81, 0, 0x04, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    // Length 16, id 6 and sender 0x82 as little-endian words, then the 16 body bytes. The sender
    // is the packet's own 0x82, not the 0xFFFF given to SendTr.
    std::vector<uint8_t> item2 = {16, 0, 6, 0, 0x82, 0, 0x0A, 0x02, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    want.insert(want.end(), item1.begin(), item1.end());
    want.insert(want.end(), item2.begin(), item2.end());
    EXPECT_EQ(Body(s.Sent[0]), want);
  }
}

TEST_F(ClientFacadeTransaction, LimitsAndErrors) {
  FakeSender s;
  CClientTransactions t(s);
  std::vector<uint16_t> open;
  // Sixteen transactions may be open at once, and a begin request beyond that gets 0 instead of an
  // id.
  for (int i = 0; i < 16; ++i) open.push_back(t.SendTr(Req(srTrBegin, {0}), 0, 0x81, false, 0));
  EXPECT_EQ(t.SendTr(Req(srTrBegin, {0}), 0, 0x81, false, 0), 0);  // seventeenth
  EXPECT_EQ(Log.Count("túl sok tranzakció"), 1);
  EXPECT_EQ(t.SendTr(Req(srTrEnd, {}), 0, 0x81, false, open[0]), 0);  // empty: nothing sent
  EXPECT_TRUE(s.Sent.empty());
  EXPECT_EQ(t.SendTr(Req(srTrEnd, {}), 0, 0x81, false, 999), 0);
  EXPECT_EQ(Log.Count("rossz tranzakció azonosító"), 1);
  // 255 requests fit; the 256th discards the transaction.
  uint16_t tr = open[1];
  // The packet holds the request count in a single byte, just before the name, so 255 is the
  // largest count it can carry.
  for (int i = 0; i < 255; ++i) ASSERT_NE(t.SendTr(Req(0x0204, {1}), 0, 0x81, false, tr), 0) << i;
  EXPECT_EQ(t.SendTr(Req(0x0204, {1}), 0, 0x81, false, tr), 0);
  EXPECT_EQ(Log.Count("nincs elég memória"), 1);
  EXPECT_EQ(t.SendTr(Req(srTrEnd, {}), 0, 0x81, false, tr), 0);  // gone
  // 65000 body bytes at most.
  tr = open[2];
  std::vector<uint8_t> big(20000, 7);
  // Each body is 20002 bytes with its code: three make 60006 and fit, a fourth would make 80006 or
  // more and go over the limit.
  for (int i = 0; i < 3; ++i) ASSERT_NE(t.SendTr(Req(0x0201, big), 0, 0x81, false, tr), 0);
  EXPECT_EQ(t.SendTr(Req(0x0201, big), 0, 0x81, false, tr), 0);
  EXPECT_EQ(Log.Count("nincs elég memória"), 2);
  // A request without a transaction goes out as it is.
  EXPECT_NE(t.SendTr(Req(0x010B, {}), 0, 0x81, false, 0), 0);
  // The one packet sent is the request outside a transaction; none of the failed or empty
  // transactions put anything out.
  EXPECT_EQ(s.Sent.size(), 1u);
}

TEST_F(ClientFacadeTransaction, ThrowingThreadsGetTheClientError) {
  FakeSender s;
  CClientTransactions t(s);
  std::thread([&] {
    SetThrowFlag(true);
    try {
      // No transaction 42 was begun. With the throw flag set, this comes out as a
      // network_exception with code 132 rather than the return value 0 seen in LimitsAndErrors.
      t.SendTr(Req(srTrEnd, {}), 0, 0x81, false, 42);
      ADD_FAILURE() << "no exception";
    } catch (const network_exception& e) {
      EXPECT_EQ(e.Code(), 132u);
    }
  }).join();
}

}  // namespace
