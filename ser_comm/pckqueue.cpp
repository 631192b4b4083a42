// The server's packet queues and answer path (rules and states: pckqueue.h).
#include "pckqueue.h"

#include "connguard.h"

#include "commstat.h"
#include "qvcprm.h"
#include "qvzlib.h"
#include "sigcomm.h"
#include "sigprint.h"
#include "srvhooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

TNetCompression _NETWORK_COMPRESSION = ncDisabled;
int packets_in_queue = 0, max_packets_in_queue = 0;
volatile int _PacketsInQueue = 0;
int send_no = 0, max_send_no = 0;
PCK* actual_packet = nullptr;
X_TStatus X_PacketFlag = 0;
uint8_t S_quit = 0;
int StopPutBack = 0;
volatile int CloseVan = 0;
uint32_t DebugOptions = 0;

namespace {

// A packet of the send queue and the number of its failed sending attempts.
struct SendEntry {
  PPacket pck;
  uint8_t retries;
};

std::deque<PPacket> g_rq[RECV_QUEUES];
std::deque<SendEntry> g_sq;
// Retry counts of the packets the transport holds between C_NextSendPacket and
// C_AttachSendPacket (only those that failed before).
std::unordered_map<PPacket, uint8_t> g_inflight;
int g_actQueue = -1;
TPacketOrigin g_actOrigin = poServer;
// Packets taken from connections in a row while the put-back queue waited (rule 6 of pckqueue.h).
int g_connInRow = 0;
bool g_nodeCompress[MAX_PCK_NODE + 1];

constexpr uint16_t kErrorAnswer = 0x8FF0, kErrorAnswer2 = 0x8FF1, kModuleChunk = 0x8110;
constexpr uint16_t kFlushA = 0x020B, kFlushB = 0x020E;
constexpr uint16_t kThKill = 0x0002, kThKillItem = 0x0013;
constexpr int kMaxRetries = 2;

PNHEADER H(PPacket p) { return GetPacketMem(p); }
PPacket B(PNHEADER h) { return reinterpret_cast<PPacket>(h + 1); }

bool SameRequest(PPacket p, uint16_t client, uint16_t pckid) {
  return H(p)->client == client && H(p)->packetid == pckid;
}

void RecvCountUp(int q) {
  ++packets_in_queue;
  if (q != PUTBACK_QUEUE) ++_PacketsInQueue;
  if (packets_in_queue > max_packets_in_queue) max_packets_in_queue = packets_in_queue;
  Stat_Recvno(packets_in_queue);
}

void SendAppend(PPacket p, uint8_t retries) {
  g_sq.push_back(SendEntry{p, retries});
  ++send_no;
  Stat_Sendno(send_no);
  if (send_no > max_send_no) max_send_no = send_no;
}

void Codes(uint16_t* act, uint16_t* last) {
  *act = *last = 0;
  ServedCodesHook(act, last);
}

// The retry count of a packet handed to the transport, forgotten on the way.
uint8_t TakeRetries(PPacket p) {
  auto it = g_inflight.find(p);
  if (it == g_inflight.end()) return 0;
  uint8_t r = it->second;
  g_inflight.erase(it);
  return r;
}

void FreeAllQueued() {
  for (auto& q : g_rq) {
    for (PPacket p : q) _FreePacket(p);
    q.clear();
  }
  for (auto& e : g_sq) _FreePacket(e.pck);
  g_sq.clear();
  g_inflight.clear();
  g_connInRow = 0;
}

int AnswerPath(PPacket pck, PPacket AnswerTo, bool divert) {
  if (!pck) return 0;
  PNHEADER h = H(pck);
  if (AnswerTo) {
    PNHEADER a = H(AnswerTo);
    h->error = a->error;
    h->sender = a->sender;
    h->packetid = a->packetid;
    h->client = a->client;
  }
  if (h->packetid == 0) {
    QueueDebugInfo("XSendPck: pckid=0");
    return 0;
  }
  if ((pck->Code == kErrorAnswer || pck->Code == kErrorAnswer2) && h->length < PACKET_MIN_LEN)
    h->length = PACKET_MIN_LEN;
  if (divert && X_ProcessRequestHook(pck)) return 1;
  PacketTraceHook(pck, "<<<");
  h->error &= 0xFF00;
  h->returnid = h->packetid;
  h->link = 0;
  if ((X_PacketFlag & 3) && actual_packet &&
      SameRequest(pck, actual_packet->HEADER.client, actual_packet->HEADER.packetid)) {
    _FreePacket(pck);
    return 1;
  }
  if (IS_NODE_REQUESTED_COMPRESSION(h->client) &&
      (_NETWORK_COMPRESSION == ncEnabled ||
       (_NETWORK_COMPRESSION == ncModule && pck->Code == kModuleChunk))) {
    PPacket env = DeflatePacket(pck, srEnvelope);
    if (env) {
      QueueDebugLine(
          "DeflatePacket pckid:%04x src:%p srclen:%u srccmd:%04x dst:%p dstlen:%u dstcmd:%04x",
          unsigned(h->packetid), static_cast<void*>(pck), unsigned(h->length), unsigned(pck->Code),
          static_cast<void*>(env), unsigned(H(env)->length), unsigned(env->Code));
      _FreePacket(pck);
      pck = env;
    }
  }
  SendAppend(pck, 0);
  return 1;
}

// A cancel order from `client` for its request `target`; `bits` is 0x04 or 0x08.
void CancelOrder(PPacket order, uint16_t client, uint16_t target, uint16_t bits) {
  ++STAT_PCK_A[S_RecvKillInfo];
  if (actual_packet && actual_packet->HEADER.client == client &&
      actual_packet->HEADER.packetid == target)
    X_PacketFlag |= X_KILL;
  for (int q = 0; q < PUTBACK_QUEUE; ++q) {
    auto& dq = g_rq[q];
    for (auto it = dq.begin(); it != dq.end();) {
      if (SameRequest(*it, client, target)) {
        _FreePacket(*it);
        it = dq.erase(it);
        --packets_in_queue;
        --_PacketsInQueue;
      } else {
        ++it;
      }
    }
  }
  Stat_Recvno(packets_in_queue);
  for (PPacket p : g_rq[PUTBACK_QUEUE])
    if (SameRequest(p, client, target)) H(p)->error |= bits;
  if (bits == PCK_ERR_KILL) {
    for (auto it = g_sq.begin(); it != g_sq.end();) {
      if (SameRequest(it->pck, client, target)) {
        _FreePacket(it->pck);
        it = g_sq.erase(it);
        --send_no;
        Stat_Sendno(send_no);
      } else {
        ++it;
      }
    }
  }
  X_KillRequestHook(order, client, target);
}

// Refuses an arrived packet: counted, reported and freed.
void RefuseArrived(PPacket body) {
  PNHEADER h = H(body);
  ++STAT_PCK_A[S_RecvPckErr];
  SignalPrintf("PckErr: errno=%d, node=%d, cmd=%02x", 2, int(h->client), unsigned(body->Code));
  _FreePacket(body);
}

}  // namespace

TPacketOrigin ActualPacketOrigin() { return g_actOrigin; }
int ActualPacketQueue() { return actual_packet ? g_actQueue : -1; }

int X_SendPacket(PPacket pck, PPacket AnswerTo) { return AnswerPath(pck, AnswerTo, true); }
int X_SendPacketToClient(PPacket pck, PPacket AnswerTo) { return AnswerPath(pck, AnswerTo, false); }

void X_PutBackPacket(PPacket pck) {
  if (StopPutBack || (S_quit & 1)) {
    _FreePacket(pck);
    QueueDebugInfo("PutBack: leallas miatt eldobva");
    return;
  }
  if (!pck) {
    uint16_t act, last;
    Codes(&act, &last);
    QueueDebugInfo("PutBack: NULL, ActCode:%04x", unsigned(act));
    return;
  }
  if ((X_PacketFlag & 3) && actual_packet &&
      SameRequest(pck, actual_packet->HEADER.client, actual_packet->HEADER.packetid))
    H(pck)->error |= PCK_ERR_CANCELLED;
  g_rq[PUTBACK_QUEUE].push_back(pck);
  RecvCountUp(PUTBACK_QUEUE);
}

namespace {

// Requests of a connection waiting in the receive queues (the put-back queue holds the server's
// own work and is not counted); the count stops at the node-queue limit.
int QueuedFrom(uint16_t client) {
  int k = 0;
  for (int q = 0; q < RECV_QUEUES; ++q) {
    if (q == PUTBACK_QUEUE) continue;
    for (PPacket p : g_rq[q])
      if (H(p)->client == client && !ConnGuardQueueRoom(++k)) return k;
  }
  return k;
}

}  // namespace

int SendQueuedFor(int node) {
  int k = 0;
  for (const SendEntry& e : g_sq)
    if (H(e.pck)->client == node) ++k;
  return k;
}

void KillUserPackets(int node) {
  for (auto it = g_sq.begin(); it != g_sq.end();) {
    if (H(it->pck)->client == node) {
      ++STAT_PCK_A[S_KillUsrPktInfo];
      _FreePacket(it->pck);
      it = g_sq.erase(it);
      --send_no;
      Stat_Sendno(send_no);
    } else {
      ++it;
    }
  }
}

int IS_NODE_REQUESTED_COMPRESSION(int node) {
  return node >= 1 && node <= MAX_PCK_NODE && g_nodeCompress[node] ? 1 : 0;
}

void SetNodeRequestedCompression(int node, int on) {
  if (node >= 1 && node <= MAX_PCK_NODE) g_nodeCompress[node] = on != 0;
}

int ServerFreePacketHook(PPacket pck) {
  switch (pck->Code) {
    case 0x0304:
    case 0x0310: ReleaseKeyContHook(pck); return 0;
    case 0x0010: ReleaseThContHook(pck); return 0;
    case 0x0118: return X_DestroyRequestHook(pck);
    default: return 0;
  }
}

int _init_communication(const char* name) {
  const char* env = std::getenv("VARKONA_DEBUG_FLAG");
  uint32_t dbg = env ? uint32_t(std::strtoul(env, nullptr, 0)) : 0;
  if (!read_param_file(name)) return -3;
  DebugOptions = dbg;
  StatPrintOk = (DebugOptions & 1) ? 1 : 0;
  FreeAllQueued();
  packets_in_queue = max_packets_in_queue = 0;
  _PacketsInQueue = 0;
  g_connInRow = 0;
  send_no = max_send_no = 0;
  actual_packet = nullptr;
  g_actQueue = -1;
  X_PacketFlag = 0;
  S_quit = 0;
  StopPutBack = 0;
  CloseVan = 0;
  X_quit = 0;
  FreePacketHook = ServerFreePacketHook;
  return C_InitSocketsHook(130);
}

int ReadPacket() {
  if (packets_in_queue <= 0) return 0;
  int before = packets_in_queue;
  --packets_in_queue;
  Stat_Recvno(packets_in_queue);
  static const int kOrder[RECV_QUEUES] = {2, 1, 0, PUTBACK_QUEUE};
  static const int kServerFirst[RECV_QUEUES] = {PUTBACK_QUEUE, 2, 1, 0};
  const bool turn = g_connInRow >= PUTBACK_TURN && !g_rq[PUTBACK_QUEUE].empty();
  for (int q : turn ? kServerFirst : kOrder) {
    if (g_rq[q].empty()) continue;
    PPacket p = g_rq[q].front();
    g_rq[q].pop_front();
    if (q != PUTBACK_QUEUE) --_PacketsInQueue;
    g_connInRow = (q == PUTBACK_QUEUE || g_rq[PUTBACK_QUEUE].empty()) ? 0 : g_connInRow + 1;
    actual_packet = reinterpret_cast<PCK*>(H(p));
    g_actQueue = q;
    g_actOrigin = PacketOrigin(p);
    X_PacketFlag = (H(p)->error & PCK_ERR_CANCELLED) ? (X_KILL | X_ABANDON) : 0;
    return 1;
  }
  QueueDebugInfo("packets_in_queue: %d/%d", before, int(_PacketsInQueue));
  ++STAT_PCK_A[S_DequeuePckErr];
  SignalPrintf("PckErr: errno=%d, node=%d, cmd=%02x", 3, -1, -1);
  NetworkErrorHook(0xF001);
  return 0;
}

int PacketsInQueue() {
  int all = packets_in_queue, client = _PacketsInQueue;
  C_SocketLoopHook();
  if (all == client) return _PacketsInQueue;
  const auto& pb = g_rq[PUTBACK_QUEUE];
  if (pb.size() > 1 || (!pb.empty() && pb.front()->Code != kFlushA && pb.front()->Code != kFlushB))
    return _PacketsInQueue + 20000;
  return _PacketsInQueue;
}

int PacketsToServe() {
  for (int q = 0; q < PUTBACK_QUEUE; ++q)
    if (!g_rq[q].empty()) return 1;
  for (PPacket p : g_rq[PUTBACK_QUEUE])
    if (p->Code != kFlushA && p->Code != kFlushB) return 1;
  return 0;
}

int PacketWaiting(int send) {
  if (send) return g_sq.empty() ? 0 : 1;
  for (auto& q : g_rq)
    if (!q.empty()) return 1;
  return 0;
}

void StopReceiving() {
  StopPutBack = 1;
  S_quit |= 1;
}

int __close_communication() {
  if (send_no != 0) {
    ++STAT_PCK_A[S_ClosePckErr];
    SignalPrintf("PckErr: errno=%d, node=%d, cmd=%02x", 4, -1, -1);
    std::printf("_close_comm: send_no: %d\n", send_no);
    std::fflush(stdout);
    return 1;
  }
  CloseVan = 1;
  X_quit = 1;
  C_CloseSocketsHook(TestModeHook());
  FreeAllQueued();
  packets_in_queue = 0;
  _PacketsInQueue = 0;
  send_no = 0;
  return 0;
}

PNHEADER C_GetPacketMemory(size_t size) {
  if (packets_in_queue > QvcParameters.max_pending) {
    uint16_t act, last;
    Codes(&act, &last);
    QueueDebugInfo("Sok varakozo pakli (%u) ActCode: %04x, LastCode: %04x\n",
                   unsigned(packets_in_queue), unsigned(act), unsigned(last));
    return nullptr;
  }
  if (S_quit & 1) return nullptr;
  return AllocConnectionBlock(size);
}

void C_AttachRecvPacket(PNHEADER h, int flag) {
  if (!h) return;
  PPacket body = B(h);
  if (flag) {
    ++STAT_PCK_A[S_RecvTimeoutErr];
    SignalPrintf("PckErr: errno=%d, node=%d, cmd=%02x", 5, int(h->client), 0);
    _FreePacket(body);
    return;
  }
  // Only the put-back path marks a request cancelled, and packet id 0 is the server's own.
  if ((h->error & PCK_ERR_CANCELLED) == PCK_ERR_CANCELLED || h->packetid == 0) {
    RefuseArrived(body);
    return;
  }
  if (_NETWORK_COMPRESSION != ncDisabled) {
    PPacket plain = InflatePacket(body);
    if (plain) {
      QueueDebugLine(
          "InflatePacket pckid:%04x src:%p srclen:%u srccmd:%04x dst:%p dstlen:%u dstcmd:%04x",
          unsigned(h->packetid), static_cast<void*>(body), unsigned(h->length),
          unsigned(body->Code), static_cast<void*>(plain), unsigned(H(plain)->length),
          unsigned(plain->Code));
      _FreePacket(body);
      body = plain;
      h = H(body);
    }
  }
  uint16_t cancel = h->error & PCK_ERR_CANCELLED;
  if (cancel == PCK_ERR_KILL || cancel == PCK_ERR_ABANDON) {
    uint16_t target;
    std::memcpy(&target, reinterpret_cast<char*>(body) + 2, sizeof target);
    CancelOrder(body, h->client, target, cancel);
    return;
  }
  if (h->client < 1 || h->client > MAX_PCK_NODE) {
    QueueDebugInfo("[%02u] PacketNode nagy (max:%u)!", unsigned(h->client), unsigned(MAX_PCK_NODE));
    RefuseArrived(body);
    return;
  }
  if (!ConnGuardQueueRoom(QueuedFrom(h->client))) {  // one connection may not fill the queues
    ConnGuardDropped(h->client);
    _FreePacket(body);
    return;
  }
  ++STAT_PCK_A[S_RecvL2Info];
  int q = h->error & PCK_ERR_PRIO;
  if (q == PUTBACK_QUEUE) q = 0;
  h->link = 0;
  g_rq[q].push_back(body);
  RecvCountUp(q);
}

PNHEADER C_NextSendPacket(TNodeFree NodeFree) {
  for (auto it = g_sq.begin(); send_no > 0 && it != g_sq.end();) {
    int st = NodeFree(H(it->pck)->client);
    if (st == 0) {
      ++it;
      continue;
    }
    SendEntry e = *it;
    it = g_sq.erase(it);
    --send_no;
    Stat_Sendno(send_no);
    if (st > 0) {
      if (e.retries) g_inflight[e.pck] = e.retries;
      return H(e.pck);
    }
    ++STAT_PCK_A[S_SendHupInfo];
    _FreePacket(e.pck);
  }
  return nullptr;
}

void C_AttachSendPacket(PNHEADER h, int flag) {
  if (!h) return;
  PPacket p = B(h);
  uint8_t retries = TakeRetries(p);
  if (flag == 0) {
    ++STAT_PCK_A[S_SendL2Info];
    _FreePacket(p);
    return;
  }
  if (flag == 1 && retries + 1 <= kMaxRetries) {
    ++STAT_PCK_A[S_SendTimeoutErr];
    SendAppend(p, uint8_t(retries + 1));
    return;
  }
  ++STAT_PCK_A[S_SendHupInfo];
  _FreePacket(p);
}

namespace {

// A connection has closed: the server's own work queued for its requests (continuations of walks
// and searches, a question's internal steps) ends with it, as if the client had cancelled each
// request: marked cancelled it is dropped unserved when its turn comes, and a request being
// served now stops at its next yield test. Kill requests are cleanup and go on. This runs when
// the transport reports the close, before the node's number can serve another connection.
void CancelWorkOf(int node) {
  if (node < 1 || node > MAX_PCK_NODE) return;
  std::vector<uint16_t> ids;
  for (PPacket p : g_rq[PUTBACK_QUEUE]) {
    PNHEADER h = H(p);
    if (h->client != node || h->packetid == 0 || p->Code == kThKill || p->Code == kThKillItem)
      continue;
    if ((h->error & PCK_ERR_CANCELLED) != PCK_ERR_CANCELLED) ids.push_back(h->packetid);
    h->error |= PCK_ERR_CANCELLED;
  }
  if (actual_packet && actual_packet->HEADER.client == node && actual_packet->HEADER.packetid) {
    X_PacketFlag |= X_KILL;
    ids.push_back(actual_packet->HEADER.packetid);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint16_t id : ids) X_KillRequestHook(nullptr, uint16_t(node), id);
}

}  // namespace

void C_ProgOutRequest(int node, int reason) {
  if ((reason & 3) == 2) CancelWorkOf(node);
  const char* what = (reason & 3) == 3 ? "reopened" : (reason & 1) ? "opened" : "closed";
  QueueDebugLine("Client node %02x has %s (%d)\n", unsigned(node), what, reason);
  PPacket p = _AllocPacket(sizeof(rpProgOutRequest));
  if (!p) return;
  rpProgOutRequest r{srProgOutRequest, uint16_t(node), uint32_t(reason & 3)};
  std::memcpy(p, &r, sizeof r);
  H(p)->packetid = 0;
  H(p)->client = 0;
  int q = (reason & 1) ? 2 : 0;
  g_rq[q].push_back(p);
  RecvCountUp(q);
}

void ResetPacketQueuesForTests() {
  FreeAllQueued();
  packets_in_queue = max_packets_in_queue = 0;
  _PacketsInQueue = 0;
  send_no = max_send_no = 0;
  actual_packet = nullptr;
  g_actQueue = -1;
  g_actOrigin = poServer;
  X_PacketFlag = 0;
  S_quit = 0;
  StopPutBack = 0;
  CloseVan = 0;
  X_quit = 0;
  DebugOptions = 0;
  _NETWORK_COMPRESSION = ncDisabled;
  for (bool& b : g_nodeCompress) b = false;
  FreePacketHook = ServerFreePacketHook;
}

int QueueLength(int q) {
  if (q >= 0 && q < RECV_QUEUES) return int(g_rq[q].size());
  if (q == RECV_QUEUES) return int(g_sq.size());
  return -1;
}
