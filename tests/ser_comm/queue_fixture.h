// Fixture of the packet-queue tests: clean queues, hooks and statistics, captured diagnostics,
// and a check that every packet is freed.
#pragma once
#include "commstat.h"
#include "packet.h"
#include "pckqueue.h"
#include "qvcprm.h"
#include "srvhooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

class QueueTest : public ::testing::Test {
 protected:
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void Capture(const char* text) { Lines().push_back(text); }

  void SetUp() override {
    PacketMemReset();
    ResetServerHooksForTests();
    ResetPacketQueuesForTests();
    Stat_ResetForTests();
    std::memset(&QvcParameters, 0, sizeof QvcParameters);
    QvcParameters.max_pending = 1000;
    PrintDebugInfoHook = Capture;
    PrintDebugLineHook = Capture;
    Lines().clear();
    live_ = PacketsAllocated();
  }
  void TearDown() override {
    ResetPacketQueuesForTests();
    ResetServerHooksForTests();
    PacketMemReset();
    EXPECT_EQ(PacketsAllocated(), live_) << "packets leaked";
  }

  // A block from the transport with the given header fields and a body of `len` bytes, the code
  // first and every other byte `fill`.
  static PNHEADER Block(uint16_t client, uint16_t pckid, uint16_t error, uint16_t code,
                        uint16_t len = 20, uint8_t fill = 0xA5) {
    PNHEADER h = C_GetPacketMemory(sizeof(_NHEADER_) + len);
    if (!h) return nullptr;
    h->client = client;
    h->packetid = pckid;
    h->error = error;
    h->length = len;
    h->link = 0xDEADBEEF;
    char* b = reinterpret_cast<char*>(h + 1);
    std::memset(b, fill, len);
    std::memcpy(b, &code, 2);
    return h;
  }
  // A request arriving from a connection.
  static void Arrive(uint16_t client, uint16_t pckid, uint16_t error, uint16_t code,
                     uint16_t len = 20) {
    PNHEADER h = Block(client, pckid, error, code, len);
    ASSERT_NE(h, nullptr);
    C_AttachRecvPacket(h, 0);
  }
  // A cancel order from `client` for its request `target`.
  static void Cancel(uint16_t client, uint16_t target, uint16_t bits, uint16_t pckid = 900) {
    PNHEADER h = Block(client, pckid, bits, 0x0001);
    ASSERT_NE(h, nullptr);
    std::memcpy(reinterpret_cast<char*>(h + 1) + 2, &target, 2);
    C_AttachRecvPacket(h, 0);
  }
  static PPacket Body(PNHEADER h) { return reinterpret_cast<PPacket>(h + 1); }
  static PPacket Actual() { return actual_packet ? &actual_packet->BODY : nullptr; }
  // Takes the next packet and frees it; its code (0 when none).
  static uint16_t TakeAndFree() {
    if (!ReadPacket()) return 0;
    uint16_t c = actual_packet->BODY.Code;
    _FreePacket(Actual());
    actual_packet = nullptr;
    return c;
  }
  // An answer of the server to (client, pckid).
  static PPacket Answer(uint16_t client, uint16_t pckid, uint16_t code = 0x8202,
                        uint16_t len = 16) {
    PPacket p = _AllocPacket(len);
    GetPacketMem(p)->client = client;
    GetPacketMem(p)->packetid = pckid;
    p->Code = code;
    return p;
  }
  static int AllFree(int) { return 1; }
  // Hands every sendable packet to a transport that sends it; their (client, packetid, code).
  struct Sent {
    uint16_t client, pckid, code;
  };
  static std::vector<Sent> Drain(TNodeFree nf = AllFree) {
    std::vector<Sent> out;
    while (PNHEADER h = C_NextSendPacket(nf)) {
      out.push_back({h->client, h->packetid, Body(h)->Code});
      C_AttachSendPacket(h, 0);
    }
    return out;
  }

  long live_ = 0;
};
