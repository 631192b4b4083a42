#include "queue_fixture.h"

#include "qvzlib.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include <unistd.h>

// Users not served before are taken in the order 2, 1, 0, then put-back; the counts and
// high-water marks after each step.
TEST_F(QueueTest, TakeOrderAndCounts) {
  Arrive(1, 10, 0, 0x0100);           // queue 0
  Arrive(2, 11, 2, 0x0102);           // queue 2
  Arrive(3, 12, 3, 0x0103);           // 3 from a connection: queue 0
  Arrive(4, 13, 1 | 0x1000, 0x0101);  // queue 1; the high byte is the client's
  PPacket pb = _AllocPacket(16);
  pb->Code = 0x0301;
  X_PutBackPacket(pb);
  EXPECT_EQ(packets_in_queue, 5);
  EXPECT_EQ(_PacketsInQueue, 4);
  EXPECT_EQ(max_packets_in_queue, 5);
  EXPECT_EQ(QueueLength(0), 2);
  EXPECT_EQ(QueueLength(3), 1);

  const struct {
    uint16_t code;
    int queue;
    TPacketOrigin origin;
    int pq, cq;
  } takes[] = {
      {0x0102, 2, poConnection, 4, 3}, {0x0101, 1, poConnection, 3, 2},
      {0x0100, 0, poConnection, 2, 1}, {0x0103, 0, poConnection, 1, 0},
      {0x0301, 3, poServer, 0, 0},
  };
  for (auto& t : takes) {
    ASSERT_EQ(ReadPacket(), 1);
    EXPECT_EQ(actual_packet->BODY.Code, t.code);
    EXPECT_EQ(ActualPacketQueue(), t.queue) << std::hex << t.code;
    EXPECT_EQ(ActualPacketOrigin(), t.origin) << std::hex << t.code;
    EXPECT_EQ(actual_packet->HEADER.link, 0u) << "queues never keep anything in link";
    EXPECT_EQ(packets_in_queue, t.pq);
    EXPECT_EQ(_PacketsInQueue, t.cq);
    EXPECT_EQ(max_packets_in_queue, 5);
    _FreePacket(Actual());
  }
  actual_packet = nullptr;
  EXPECT_EQ(ReadPacket(), 0);
  EXPECT_EQ(STAT_PCK_A[S_RecvL2Info], 4u);
}

TEST_F(QueueTest, ThreeInQueueZero) {
  for (uint16_t i = 1; i <= 3; ++i) Arrive(5, i, 0, 0x0100 + i);
  for (uint16_t i = 1; i <= 3; ++i) EXPECT_EQ(TakeAndFree(), 0x0100 + i);
  EXPECT_EQ(_PacketsInQueue, 0);
  EXPECT_EQ(packets_in_queue, 0);
}

// PacketsInQueue counts the server's own work as 20000 unless it is one delayed flush.
TEST_F(QueueTest, PacketsInQueueWithPutBack) {
  int loops = 0;
  static int* s_loops = &loops;
  C_SocketLoopHook = [] { ++*s_loops; };
  const struct {
    std::vector<uint16_t> putback;
    int want;
  } cases[] = {
      {{}, 2},
      {{0x020B}, 2},
      {{0x020E}, 2},
      {{0x0301}, 20002},
      {{0x020B, 0x020E}, 20002},
      {{0x020E, 0x0301}, 20002},
  };
  for (auto& c : cases) {
    Arrive(1, 1, 0, 0x0100);
    Arrive(2, 1, 2, 0x0100);
    for (uint16_t code : c.putback) {
      PPacket p = _AllocPacket(16);
      p->Code = code;
      X_PutBackPacket(p);
    }
    EXPECT_EQ(PacketsInQueue(), c.want) << c.putback.size();
    while (TakeAndFree()) {
    }
  }
  EXPECT_EQ(loops, 6) << "the transport works once per call";
}

// The wire header of every packet handed to the transport; three failures drop it.
TEST_F(QueueTest, SendRetriesThenDrop) {
  Arrive(4, 77, 0x2310, 0x0100);
  ASSERT_EQ(ReadPacket(), 1);
  PPacket req = Actual();
  req->Code = 0x8100;
  ASSERT_EQ(X_SendPacket(req, nullptr), 1);
  actual_packet = nullptr;
  EXPECT_EQ(send_no, 1);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    PNHEADER h = C_NextSendPacket(AllFree);
    ASSERT_NE(h, nullptr) << attempt;
    EXPECT_EQ(h->link, 0u);
    EXPECT_EQ(h->returnid, 77);
    EXPECT_EQ(h->packetid, 77);
    EXPECT_EQ(h->error, 0x2300) << "the retry count never shows on the wire";
    EXPECT_EQ(send_no, 0);
    C_AttachSendPacket(h, 1);
    EXPECT_EQ(send_no, attempt < 3 ? 1 : 0) << attempt;
  }
  EXPECT_EQ(STAT_PCK_A[S_SendTimeoutErr], 2u);
  EXPECT_EQ(STAT_PCK_A[S_SendHupInfo], 1u);
  EXPECT_EQ(C_NextSendPacket(AllFree), nullptr);
}

// One node's packets keep their order; another node's overtake a busy one's; a gone node's drop.
TEST_F(QueueTest, NextSendPacketOrder) {
  for (uint16_t id = 1; id <= 3; ++id) {
    X_SendPacket(Answer(1, id), nullptr);
    X_SendPacket(Answer(2, id), nullptr);
    X_SendPacket(Answer(3, id), nullptr);
  }
  static std::map<int, int> state;
  state = {{1, 0}, {2, 1}, {3, -1}};
  auto nf = [](int c) { return state[c]; };
  auto sent = Drain(nf);
  ASSERT_EQ(sent.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].client, 2);
    EXPECT_EQ(sent[i].pckid, i + 1);
  }
  EXPECT_EQ(send_no, 3) << "node 1's packets wait, node 3's were dropped";
  EXPECT_EQ(STAT_PCK_A[S_SendHupInfo], 3u);
  state[1] = 1;
  sent = Drain(nf);
  ASSERT_EQ(sent.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].pckid, i + 1);
}

// Cancel orders over the receive, put-back and send queues and the request being served.
TEST_F(QueueTest, CancelOrders) {
  for (uint16_t bits : {uint16_t(PCK_ERR_KILL), uint16_t(PCK_ERR_ABANDON)}) {
    SCOPED_TRACE(bits);
    // Node 7's request 5 queued; node 8's request 5 queued (never touched).
    Arrive(7, 5, 1, 0x0100);
    Arrive(8, 5, 1, 0x0100);
    // A put-back continuation of node 7's request 5, and an answer to it already queued.
    PPacket cont = _AllocPacket(16);
    cont->Code = 0x0301;
    GetPacketMem(cont)->client = 7;
    GetPacketMem(cont)->packetid = 5;
    X_PutBackPacket(cont);
    X_SendPacket(Answer(7, 5), nullptr);
    X_SendPacket(Answer(8, 5), nullptr);

    Cancel(7, 5, bits);
    EXPECT_EQ(packets_in_queue, 2);
    EXPECT_EQ(_PacketsInQueue, 1);
    EXPECT_EQ(QueueLength(1), 1);
    EXPECT_EQ(send_no, bits == PCK_ERR_KILL ? 1 : 2);
    // The put-back packet is marked and taking it sets X_PacketFlag.
    ASSERT_EQ(ReadPacket(), 1);
    EXPECT_EQ(actual_packet->HEADER.client, 8);
    _FreePacket(Actual());
    ASSERT_EQ(ReadPacket(), 1);
    EXPECT_EQ(ActualPacketQueue(), 3);
    EXPECT_EQ(actual_packet->HEADER.error & 0x0C, bits);
    EXPECT_EQ(X_PacketFlag, 3);
    // Its answers vanish.
    PPacket ans = Answer(7, 5);
    EXPECT_EQ(X_SendPacket(ans, nullptr), 1);
    EXPECT_EQ(send_no, bits == PCK_ERR_KILL ? 1 : 2);
    _FreePacket(Actual());
    actual_packet = nullptr;
    auto sent = Drain();
    for (auto& s : sent) EXPECT_TRUE(s.client == 8 || bits == PCK_ERR_ABANDON);
    EXPECT_EQ(STAT_PCK_A[S_RecvKillInfo], bits == PCK_ERR_KILL ? 1u : 2u);
  }
}

TEST_F(QueueTest, CancelOfTheRequestBeingServed) {
  Arrive(3, 40, 0, 0x0100);
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(X_PacketFlag, 0);
  Cancel(3, 41, PCK_ERR_ABANDON);  // another request of the node: no effect
  EXPECT_EQ(X_PacketFlag, 0);
  Cancel(4, 40, PCK_ERR_ABANDON);  // another node's: no effect
  EXPECT_EQ(X_PacketFlag, 0);
  Cancel(3, 40, PCK_ERR_ABANDON);
  EXPECT_EQ(X_PacketFlag, X_KILL);
  // A put-back of its continuation is marked cancelled.
  PPacket cont = _AllocPacket(16);
  GetPacketMem(cont)->client = 3;
  GetPacketMem(cont)->packetid = 40;
  X_PutBackPacket(cont);
  EXPECT_EQ(GetPacketMem(cont)->error & 0x0C, 0x0C);
  EXPECT_EQ(X_SendPacket(Actual(), nullptr), 1);
  EXPECT_EQ(send_no, 0) << "the answer vanished";
  actual_packet = nullptr;
  EXPECT_EQ(TakeAndFree(), 0);
}

// Packets a connection may not send are refused before they are queued.
TEST_F(QueueTest, RefusedArrivals) {
  const struct {
    uint16_t client, pckid, error;
  } bad[] = {
      {1, 7, 0x0C}, {1, 7, 0x1C}, {1, 0, 0}, {1, 0, 2}, {0, 7, 0}, {132, 7, 0}, {1000, 7, 0},
  };
  for (auto& b : bad) {
    Arrive(b.client, b.pckid, b.error, 0x0100);
    EXPECT_EQ(packets_in_queue, 0) << b.client << " " << b.pckid << " " << b.error;
  }
  EXPECT_EQ(STAT_PCK_A[S_RecvPckErr], 7u);
  Arrive(131, 7, 0, 0x0100);
  EXPECT_EQ(packets_in_queue, 1);
  // A damaged hand-over.
  C_AttachRecvPacket(Block(1, 8, 0, 0x0100), 1);
  EXPECT_EQ(STAT_PCK_A[S_RecvTimeoutErr], 1u);
  EXPECT_EQ(packets_in_queue, 1);
}

TEST_F(QueueTest, PacketMemoryForArrivals) {
  PNHEADER h = C_GetPacketMemory(14);
  ASSERT_NE(h, nullptr);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(h);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(PacketOrigin(Body(h)), poConnection);
  __FreePacket(Body(h));

  QvcParameters.max_pending = 1;
  Arrive(1, 1, 0, 0x0100);
  EXPECT_NE(h = C_GetPacketMemory(40), nullptr) << "1 waiting is not more than 1";
  __FreePacket(Body(h));
  Arrive(1, 2, 0, 0x0100);
  EXPECT_EQ(C_GetPacketMemory(40), nullptr);
  ASSERT_FALSE(Lines().empty());
  EXPECT_NE(Lines().back().find("Sok varakozo pakli (2)"), std::string::npos);
  QvcParameters.max_pending = 1000;
  StopReceiving();
  EXPECT_EQ(C_GetPacketMemory(40), nullptr);
  // Put-back after StopReceiving frees the packet.
  X_PutBackPacket(_AllocPacket(16));
  EXPECT_EQ(packets_in_queue, 2);
}

TEST_F(QueueTest, AnswerPathRefusesPacketIdZero) {
  PPacket p = Answer(3, 0);
  EXPECT_EQ(X_SendPacket(p, nullptr), 0);
  EXPECT_EQ(send_no, 0);
  EXPECT_EQ(X_SendPacket(nullptr, nullptr), 0);
  // AnswerTo addresses it.
  PPacket req = Answer(9, 33);
  GetPacketMem(req)->error = 0x4512;
  GetPacketMem(req)->sender = 0x1234;
  EXPECT_EQ(X_SendPacket(p, req), 1);
  PNHEADER h = C_NextSendPacket(AllFree);
  ASSERT_EQ(h, GetPacketMem(p));
  EXPECT_EQ(h->client, 9);
  EXPECT_EQ(h->packetid, 33);
  EXPECT_EQ(h->returnid, 33);
  EXPECT_EQ(h->sender, 0x1234);
  EXPECT_EQ(h->error, 0x4500);
  C_AttachSendPacket(h, 0);
  _FreePacket(req);
}

TEST_F(QueueTest, InternalRequestDiversion) {
  static int taken = 0;
  taken = 0;
  X_ProcessRequestHook = [](PPacket p) {
    ++taken;
    _FreePacket(p);
    return 1;
  };
  EXPECT_EQ(X_SendPacket(Answer(2, 3), nullptr), 1);
  EXPECT_EQ(send_no, 0);
  EXPECT_EQ(X_SendPacketToClient(Answer(2, 3), nullptr), 1);
  EXPECT_EQ(send_no, 1);
  EXPECT_EQ(taken, 1);
}

// Compression by mode x code x node flag.
TEST_F(QueueTest, CompressionTable) {
  const struct {
    TNetCompression mode;
    uint16_t code;
    bool flag, wrapped;
  } cases[] = {
      {ncDisabled, 0x8202, true, false}, {ncDisabled, 0x8110, true, false},
      {ncEnabled, 0x8202, true, true},   {ncEnabled, 0x8110, true, true},
      {ncEnabled, 0x8202, false, false}, {ncModule, 0x8202, true, false},
      {ncModule, 0x8110, true, true},    {ncModule, 0x8110, false, false},
  };
  for (auto& c : cases) {
    _NETWORK_COMPRESSION = c.mode;
    SetNodeRequestedCompression(5, c.flag);
    PPacket p = Answer(5, 9, c.code, 2000);
    ASSERT_EQ(X_SendPacket(p, nullptr), 1);
    PNHEADER h = C_NextSendPacket(AllFree);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Body(h)->Code, c.wrapped ? uint16_t(srEnvelope) : c.code) << c.mode << " " << c.code;
    EXPECT_EQ(h->packetid, 9);
    EXPECT_EQ(h->returnid, 9);
    if (c.wrapped) {
      PPacket plain = InflatePacket(Body(h));
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(plain->Code, c.code);
      EXPECT_EQ(GetPacketMem(plain)->length, 2000);
      __FreePacket(plain);
    }
    C_AttachSendPacket(h, 0);
  }
  EXPECT_EQ(IS_NODE_REQUESTED_COMPRESSION(0), 0);
  EXPECT_EQ(IS_NODE_REQUESTED_COMPRESSION(132), 0);
}

// With compression on, an envelope from a connection is opened before it is queued.
TEST_F(QueueTest, ArrivingEnvelope) {
  PPacket plain = _AllocPacket(300);
  plain->Code = 0x0100;
  GetPacketMem(plain)->client = 4;
  GetPacketMem(plain)->packetid = 12;
  GetPacketMem(plain)->error = 2;
  PPacket env = DeflatePacket(plain, srEnvelope);
  ASSERT_NE(env, nullptr);
  for (TNetCompression mode : {ncDisabled, ncEnabled}) {
    _NETWORK_COMPRESSION = mode;
    PNHEADER blk = C_GetPacketMemory(16 + GetPacketMem(env)->length);
    std::memcpy(blk, GetPacketMem(env), 16 + GetPacketMem(env)->length);
    C_AttachRecvPacket(blk, 0);
    ASSERT_EQ(ReadPacket(), 1);
    EXPECT_EQ(actual_packet->BODY.Code, mode == ncDisabled ? srEnvelope : 0x0100);
    EXPECT_EQ(ActualPacketQueue(), 2);
    EXPECT_EQ(ActualPacketOrigin(), poConnection);
    _FreePacket(Actual());
    actual_packet = nullptr;
  }
  __FreePacket(env);
  __FreePacket(plain);
}

TEST_F(QueueTest, ConnectionEvents) {
  const struct {
    int reason, queue;
    uint32_t flags;
  } cases[] = {{1, 2, 1}, {2, 0, 2}, {3, 2, 3}};
  for (auto& c : cases) {
    C_ProgOutRequest(17, c.reason);
    EXPECT_EQ(QueueLength(c.queue), 1);
    ASSERT_EQ(ReadPacket(), 1);
    rpProgOutRequest r;
    std::memcpy(&r, Actual(), sizeof r);
    EXPECT_EQ(r.Code, srProgOutRequest);
    EXPECT_EQ(r.ClientId, 17);
    EXPECT_EQ(r.ClientFlags, c.flags);
    EXPECT_EQ(actual_packet->HEADER.packetid, 0);
    EXPECT_EQ(actual_packet->HEADER.client, 0);
    EXPECT_EQ(ActualPacketOrigin(), poServer);
    _FreePacket(Actual());
    actual_packet = nullptr;
  }
  PacketMemFailAfter(0);
  C_ProgOutRequest(17, 1);
  EXPECT_EQ(packets_in_queue, 0);
}

TEST_F(QueueTest, KillUserPacketsAndClose) {
  X_SendPacket(Answer(1, 1), nullptr);
  X_SendPacket(Answer(2, 1), nullptr);
  X_SendPacket(Answer(1, 2), nullptr);
  KillUserPackets(1);
  EXPECT_EQ(send_no, 1);
  EXPECT_EQ(STAT_PCK_A[S_KillUsrPktInfo], 2u);
  static int closed = 0;
  closed = 0;
  C_CloseSocketsHook = [](int) { ++closed; };
  Arrive(1, 1, 0, 0x0100);
  EXPECT_EQ(__close_communication(), 1);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(STAT_PCK_A[S_ClosePckErr], 1u);
  Drain();
  EXPECT_EQ(__close_communication(), 0);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(CloseVan, 1);
  EXPECT_EQ(packets_in_queue, 0);
}

TEST_F(QueueTest, InitCommunication) {
  char dir[] = "/tmp/qvcinitXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cfg = std::string(dir) + "/qvcomm.cfg";
  std::string text;
  for (int i = 1; i <= 34; ++i) text += std::to_string(i) + "\n";
  FILE* f = std::fopen(cfg.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  static int socketsFor = 0;
  C_InitSocketsHook = [](int n) {
    socketsFor = n;
    return -7;
  };
  Arrive(1, 1, 0, 0x0100);
  setenv("VARKONA_DEBUG_FLAG", "3", 1);
  EXPECT_EQ(_init_communication((std::string(dir) + "/missing.cfg").c_str()), -3);
  EXPECT_EQ(packets_in_queue, 1) << "a refused file changes nothing";
  EXPECT_EQ(_init_communication(cfg.c_str()), -7) << "the sockets' result";
  unsetenv("VARKONA_DEBUG_FLAG");
  EXPECT_EQ(socketsFor, 130);
  EXPECT_EQ(DebugOptions, 3u);
  EXPECT_EQ(StatPrintOk, 1);
  EXPECT_EQ(packets_in_queue, 0);
  EXPECT_EQ(QvcParameters.ticks, 33);
  EXPECT_EQ(FreePacketHook, ServerFreePacketHook);
  StatPrintOk = 0;
  unlink(cfg.c_str());
  rmdir(dir);
}

namespace {

// The user (node, or 0 for the server) of the next packet taken; the packet is freed.
int TakeUser() {
  if (!ReadPacket()) return -1;
  int u = ClientNode(actual_packet->HEADER.client);
  _FreePacket(&actual_packet->BODY);
  actual_packet = nullptr;
  return u;
}

void PutBack(uint16_t client, uint16_t pckid, uint16_t code) {
  PPacket p = _AllocPacket(16);
  GetPacketMem(p)->client = client;
  GetPacketMem(p)->packetid = pckid;
  p->Code = code;
  X_PutBackPacket(p);
}

}  // namespace

// One user's flood of requests, in its highest queue, delays another user's request in the lowest
// queue by one turn at most; within one user the arrival order holds.
TEST_F(QueueTest, AFloodDelaysAnotherUserByOneTurn) {
  for (int i = 0; i < 40; ++i) Arrive(1, uint16_t(10 + 2 * i), 2, uint16_t(0x0100 + i));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(ReadPacket(), 1);
    EXPECT_EQ(actual_packet->BODY.Code, 0x0100 + i);
    _FreePacket(Actual());
    actual_packet = nullptr;
  }
  Arrive(2, 10, 0, 0x0200);
  EXPECT_EQ(TakeUser(), 2) << "user 1 had the last turn";
  for (int i = 5; i < 40; ++i) EXPECT_EQ(TakeAndFree(), 0x0100 + i);
  // A user who comes back after others were served goes before the one who had the last turn.
  Arrive(1, 200, 0, 0x0100);
  Arrive(3, 10, 0, 0x0100);
  Arrive(1, 202, 0, 0x0100);
  Arrive(2, 12, 0, 0x0100);
  const int want[] = {3, 2, 1, 1};
  for (int w : want) EXPECT_EQ(TakeUser(), w);
  EXPECT_EQ(packets_in_queue, 0);
}

namespace {
uint64_t g_fakeMicros = 0;
uint64_t FakeMicros() { return g_fakeMicros; }
}  // namespace

// The server loop as the queues see it: four users whose requests go on in slices for ever (each
// turn puts its continuation back) and one that floods requests, the server's delayed flush
// waiting for its deadline (put back at every turn), and a question whose internal steps follow
// each other through the put-back queue. Counted in turns, not in time (the turns' lengths come
// from a fake clock). With turns of equal length the turns go round: each of the question's turns
// waits for at most one turn of each other waiting user. With long slices beside short steps, the
// question's steps go before the slices and wait for a few turns in all.
TEST_F(QueueTest, QuestionStepsBesideWorkInSlicesAndFloods) {
  const uint16_t kSlices = 0x0005, kCont = 0x0010, kFlood = 0x0101, kFlush = 0x020B;
  const uint16_t kQuestion = 0x0116, kStep = 0x0118;
  const int kSteps = 3, kBusy = 6;  // users 1-4 in slices, 5 floods, the server's flush
  const struct {
    uint64_t slice, step, flood;  // microseconds a turn of each takes
    int bound;                    // turns from the question to its answer
  } rows[] = {
      {0, 0, 0, (kSteps + 1) * (kBusy + 1)},            // equal turns
      {150000, 300, 150000, 2 * (kSteps + 1) + kBusy},  // long slices and long requests
      {20000, 300, 300, 2 * (kSteps + 1) + kBusy},      // a flood of short requests
  };
  QueueClockHook = FakeMicros;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slice);
    g_fakeMicros = 1;
    for (uint16_t u = 1; u <= 4; ++u) Arrive(u, 2, 0, kSlices);
    for (int i = 0; i < 30; ++i) Arrive(5, uint16_t(2 + 2 * i), 2, kFlood);
    PutBack(0, 0, kFlush);
    std::map<int, int> turns;
    int steps = 0, asked = -1, answered = -1, turn = 0;
    for (; turn < 400 && answered < 0; ++turn) {
      if (turn == 37) {
        Arrive(9, 4, 0, kQuestion);
        asked = turn;
      }
      ASSERT_EQ(ReadPacket(), 1) << turn;
      PNHEADER h = &actual_packet->HEADER;
      const uint16_t code = actual_packet->BODY.Code, client = h->client, pckid = h->packetid;
      ++turns[ClientNode(client)];
      _FreePacket(Actual());
      actual_packet = nullptr;
      if (code == kSlices || code == kCont) {
        PutBack(client, pckid, kCont);
        g_fakeMicros += row.slice;
      }
      if (code == kFlood) {
        Arrive(5, uint16_t(pckid + 60), 2, kFlood);
        g_fakeMicros += row.flood;
      }
      if (code == kFlush) PutBack(0, 0, kFlush);
      if (code == kQuestion || code == kStep) {
        g_fakeMicros += row.step;
        if (steps++ < kSteps)
          PutBack(uint16_t(CLIENT_ON_BEHALF + ClientNode(client)), pckid, kStep);
        else
          answered = turn;
      }
      EndOfTurn();
    }
    ASSERT_GE(answered, 0) << "the question's steps never ran";
    EXPECT_LE(answered - asked, row.bound) << "turns from the question to its answer";
    // The users in slices, all waiting all the time, had as many turns as each other (one apart).
    int least = turn, most = 0;
    for (int u : {1, 2, 3, 4}) {
      least = std::min(least, turns[u]);
      most = std::max(most, turns[u]);
    }
    EXPECT_LE(most - least, 1);
    EXPECT_GE(least, 1) << "none starved";
    if (!row.slice) {
      EXPECT_LE(std::abs(turns[5] - turns[1]), 1) << "the flood had one turn a round";
    }
    EXPECT_LE(turns[0], most + 1) << "the waiting flush takes one turn a round, no more";
    while (TakeAndFree()) {
    }
  }
}

// Within one user, its new requests and its earlier request's steps take turns: neither holds
// up the other.
TEST_F(QueueTest, AUsersStepsAndNewRequestsTakeTurns) {
  PutBack(1001, 2, 0x0010);
  for (int i = 0; i < 4; ++i) Arrive(1, uint16_t(4 + 2 * i), 2, uint16_t(0x0100 + i));
  std::vector<int> queues;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(ReadPacket(), 1);
    queues.push_back(ActualPacketQueue());
    bool step = actual_packet->BODY.Code == 0x0010;
    _FreePacket(Actual());
    actual_packet = nullptr;
    if (step) PutBack(1001, 2, 0x0010);  // the step goes on in slices
  }
  const std::vector<int> want = {2, 3, 2, 3, 2, 3, 2, 3};
  EXPECT_EQ(queues, want);
  while (TakeAndFree()) {
  }
}

// A connection event belongs to the node it tells of: a node's open comes before its requests,
// and an event of one node does not wait for another node's flood.
TEST_F(QueueTest, ConnectionEventsTakeTheirNodesTurn) {
  for (int i = 0; i < 10; ++i) Arrive(1, uint16_t(2 + 2 * i), 2, 0x0100);
  EXPECT_EQ(TakeUser(), 1);
  C_ProgOutRequest(7, 1);
  Arrive(7, 2, 2, 0x0102);
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(actual_packet->BODY.Code, srProgOutRequest) << "the open of node 7 first";
  _FreePacket(Actual());
  actual_packet = nullptr;
  EXPECT_EQ(TakeUser(), 1);
  EXPECT_EQ(TakeUser(), 7);
  while (TakeAndFree()) {
  }
}

// The yield test's count: users other than the one served with work waiting, whatever the queue;
// a delayed flush waiting for its deadline is no user's work.
TEST_F(QueueTest, OtherUsersWaitingCountsUsersNotPackets) {
  Arrive(1, 2, 0, 0x0100);
  PutBack(1001, 2, 0x0010);
  PutBack(0, 0, 0x020B);
  ASSERT_EQ(ReadPacket(), 1);
  EXPECT_EQ(actual_packet->HEADER.client, 1);
  EXPECT_EQ(OtherUsersWaiting(), 0) << "its own step and the flush";
  PutBack(1002, 4, 0x0010);
  Arrive(3, 2, 0, 0x0100);
  Arrive(3, 4, 0, 0x0100);
  EXPECT_EQ(OtherUsersWaiting(), 2);
  PutBack(0, 0, 0x0119);
  EXPECT_EQ(OtherUsersWaiting(), 3) << "the server's own work";
  _FreePacket(Actual());
  actual_packet = nullptr;
  EXPECT_EQ(OtherUsersWaiting(), 4) << "between packets every waiting user counts";
  while (TakeAndFree()) {
  }
}

// The transport leaves a node's next request unread while its requests waiting to be served and
// its answers waiting to be sent reach the backlog bound. The counts follow the packets on every
// path that adds or takes one: the arrival, the take, the send, a retry, a kill order, a node's
// end.
TEST_F(QueueTest, ReadingIsHeldWhileANodesWorkFillsItsShare) {
  const int bound = QvcParameters.node_queue;
  QvcParameters.node_queue = 0;  // no node-queue bound: the backlog alone
  for (int i = 0; i < NODE_BACKLOG - 1; ++i) Arrive(3, uint16_t(2 + 2 * i), 0, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "requests one below the bound";
  Arrive(3, 40, 2, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 1) << "requests alone, of any queue";
  EXPECT_EQ(NodeReadHeld(4, 0), 0) << "another node";
  while (TakeAndFree()) {
  }
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "its requests served";
  X_SendPacket(Answer(3, 2), nullptr);
  for (int i = 0; i < NODE_BACKLOG - 2; ++i) Arrive(3, uint16_t(100 + 2 * i), 0, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "one below the bound";
  Arrive(3, 200, 1, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 1) << "an answer and requests of any queue";
  EXPECT_EQ(NodeReadHeld(4, 0), 0) << "another node";
  while (TakeAndFree()) {
  }
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "its requests served";
  Drain();
  for (int i = 0; i < NODE_BACKLOG - 1; ++i) Arrive(3, uint16_t(300 + 2 * i), 0, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "requests alone";
  EXPECT_EQ(NodeReadHeld(3, 1), 1) << "with the answer the transport is writing";
  while (TakeAndFree()) {
  }

  for (int i = 0; i < NODE_BACKLOG; ++i) X_SendPacket(Answer(3, uint16_t(10 + 2 * i)), nullptr);
  X_SendPacket(Answer(5, 2), nullptr);
  EXPECT_EQ(NodeReadHeld(3, 0), 1) << "answers alone";
  PNHEADER h = C_NextSendPacket(AllFree);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "one handed to the transport";
  C_AttachSendPacket(h, 1);
  EXPECT_EQ(NodeReadHeld(3, 0), 1) << "a failed send queued again";
  Cancel(3, 10, PCK_ERR_KILL);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "a kill order took its answer";
  X_SendPacket(Answer(3, 10), nullptr);
  EXPECT_EQ(NodeReadHeld(3, 0), 1);
  KillUserPackets(3);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "the node's end took them all";
  for (int i = 0; i < NODE_BACKLOG; ++i) X_SendPacket(Answer(3, uint16_t(10 + 2 * i)), nullptr);
  EXPECT_EQ(NodeReadHeld(3, 0), 1);
  ResetPacketQueuesForTests();
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "a reset forgets them";
  EXPECT_EQ(NodeReadHeld(5, 0), 0);
  QvcParameters.node_queue = bound;
}

// A node-queue bound below the backlog holds the reading at the bound, before the queue would
// drop a request; answers waiting do not count against it (they hold at the backlog).
TEST_F(QueueTest, TheHoldKeepsAConnectionBelowItsNodeQueueBound) {
  const int bound = QvcParameters.node_queue;
  QvcParameters.node_queue = 4;
  for (int i = 0; i < 3; ++i) Arrive(3, uint16_t(2 + 2 * i), 0, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "one below the node-queue bound";
  Arrive(3, 8, 1, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 1) << "at the node-queue bound";
  while (TakeAndFree()) {
  }
  for (int i = 0; i < 3; ++i) X_SendPacket(Answer(3, uint16_t(10 + 2 * i)), nullptr);
  Arrive(3, 20, 0, 0x0100);
  EXPECT_EQ(NodeReadHeld(3, 0), 0) << "three answers and a request: below both bounds";
  while (TakeAndFree()) {
  }
  ResetPacketQueuesForTests();
  QvcParameters.node_queue = bound;
}
