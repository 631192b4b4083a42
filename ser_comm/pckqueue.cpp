// The server's packet queues and answer path (rules and states: pckqueue.h).
#include "pckqueue.h"

#include "connguard.h"

#include "commstat.h"
#include "qvcprm.h"
#include "qvfile.h"
#include "qvzlib.h"
#include "sigcomm.h"
#include "sigprint.h"
#include "srvhooks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
bool g_nodeCompress[MAX_PCK_NODE + 1];

// Fair turns (rule 6 of pckqueue.h). A user is a node (1..MAX_PCK_NODE) or the server (0).
constexpr int kUsers = MAX_PCK_NODE + 1;
// Packets of each user waiting in each receive queue.
int g_waiting[RECV_QUEUES][kUsers];
// The users with a packet in any receive queue, a bit each (kept with g_waiting by Enqueue and
// Dequeued): a turn's choice walks the users waiting, not every user of the table.
constexpr int kMaskWords = (kUsers + 63) / 64;
uint64_t g_waitMask[kMaskWords];
// The service each user has had, in microseconds: every turn counts the time the loop reports
// for it (EndOfTurn), at least TURN_MIN_US. A user that starts waiting again is brought up to
// g_served, the service of the user last given the turn, so that time it spent without work is no
// credit.
uint64_t g_used[kUsers];
uint64_t g_served = 0;
uint64_t g_turnStart = 0;
// Whether the user's last turn took a packet from a connection queue.
bool g_lastFromConn[kUsers];
// The user of actual_packet (-1 when none).
int g_actUser = -1;
// Answers waiting in the send queue for each node (0: for no node of the table).
int g_answersFor[kUsers];

int NodeIndex(uint16_t client) { return client <= MAX_PCK_NODE ? client : 0; }

constexpr int kMaxRetries = 2;

PNHEADER H(PPacket p) { return GetPacketMem(p); }
PPacket B(PNHEADER h) { return reinterpret_cast<PPacket>(h + 1); }

// A delayed flush of the database or of the journal.
bool IsFlush(PPacket p) { return p->Code == srFlushDbase || p->Code == srFlushJournal; }

bool SameRequest(PPacket p, uint16_t client, uint16_t pckid) {
  return H(p)->client == client && H(p)->packetid == pckid;
}

// The user a queued packet belongs to: the node it serves (the server's work for a node
// included: header client modulo 1000), the node a connection event tells of, else the server.
// Only what the queues keep is read, and it does not change while the packet waits.
int UserOf(PPacket p) {
  PNHEADER h = H(p);
  int n = ClientNode(h->client);
  if (n >= 1 && n <= MAX_PCK_NODE) return n;
  if (h->packetid == 0 && p->Code == srProgOutRequest && h->length >= sizeof(rpProgOutRequest)) {
    rpProgOutRequest r;
    std::memcpy(&r, p, sizeof r);
    if (r.ClientId >= 1 && r.ClientId <= MAX_PCK_NODE) return r.ClientId;
  }
  return 0;
}

void RecvCountUp(int q) {
  ++packets_in_queue;
  if (q != PUTBACK_QUEUE) ++_PacketsInQueue;
  if (packets_in_queue > max_packets_in_queue) max_packets_in_queue = packets_in_queue;
  Stat_Recvno(packets_in_queue);
}

bool Waits(int u) { return (g_waitMask[u >> 6] >> (u & 63)) & 1u; }

// f(u) for every waiting user, in ascending order.
template <class F>
void ForEachWaiting(F f) {
  for (int w = 0; w < kMaskWords; ++w)
    for (uint64_t m = g_waitMask[w]; m; m &= m - 1) f(w * 64 + __builtin_ctzll(m));
}

// Every receive queue is filled through Enqueue and emptied through Dequeued (the counts by
// user). A user that starts waiting is brought up to the level of the user served last.
void Enqueue(int q, PPacket p) {
  const int u = UserOf(p);
  if (!Waits(u) && g_used[u] < g_served) g_used[u] = g_served;
  g_rq[q].push_back(p);
  ++g_waiting[q][u];
  g_waitMask[u >> 6] |= uint64_t(1) << (u & 63);
  RecvCountUp(q);
}
void Dequeued(int q, PPacket p) {
  const int u = UserOf(p);
  --g_waiting[q][u];
  for (int k = 0; k < RECV_QUEUES; ++k)
    if (g_waiting[k][u]) return;
  g_waitMask[u >> 6] &= ~(uint64_t(1) << (u & 63));
}

// The user whose turn it is: the waiting user that has had the least service; among equals the
// first in the queues' order 2, 1, 0, put-back. -1 when no packet waits.
int NextUser() {
  static const int kOrder[RECV_QUEUES] = {2, 1, 0, PUTBACK_QUEUE};
  int best = -1, equal = 0;
  ForEachWaiting([&](int u) {
    if (best < 0 || g_used[u] < g_used[best]) {
      best = u;
      equal = 1;
    } else if (g_used[u] == g_used[best]) {
      ++equal;
    }
  });
  if (equal <= 1) return best;
  for (int q : kOrder)
    for (PPacket p : g_rq[q])
      if (g_used[UserOf(p)] == g_used[best]) return UserOf(p);
  return best;
}

uint64_t MonotonicMicros() {
  timespec t{};
  MonotonicClock(&t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}

// The queue the user's turn takes from: 2, 1, 0 in that order, but the put-back queue first when
// the user's last turn took a connection packet (so neither its new requests nor its earlier
// request's own steps hold up the other).
int QueueOfTurn(int u) {
  const bool putback = g_waiting[PUTBACK_QUEUE][u] > 0;
  if (putback && g_lastFromConn[u]) return PUTBACK_QUEUE;
  for (int q : {2, 1, 0})
    if (g_waiting[q][u]) return q;
  return putback ? PUTBACK_QUEUE : -1;
}

void SendAppend(PPacket p, uint8_t retries) {
  g_sq.push_back(SendEntry{p, retries});
  ++g_answersFor[NodeIndex(H(p)->client)];
  ++send_no;
  Stat_Sendno(send_no);
  if (send_no > max_send_no) max_send_no = send_no;
}

// SendAppend's counterpart: takes the entry out of the send queue and its counts (the caller
// frees the packet or hands it on); the entry behind it.
std::deque<SendEntry>::iterator SendTake(std::deque<SendEntry>::iterator it) {
  --g_answersFor[NodeIndex(H(it->pck)->client)];
  --send_no;
  Stat_Sendno(send_no);
  return g_sq.erase(it);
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
  std::memset(g_answersFor, 0, sizeof g_answersFor);
  g_inflight.clear();
  std::memset(g_waiting, 0, sizeof g_waiting);
  std::memset(g_waitMask, 0, sizeof g_waitMask);
  std::memset(g_used, 0, sizeof g_used);
  std::memset(g_lastFromConn, 0, sizeof g_lastFromConn);
  g_served = g_turnStart = 0;
  g_actUser = -1;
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
  if ((pck->Code == saError || pck->Code == saNoMem) && h->length < PACKET_MIN_LEN)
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
       (_NETWORK_COMPRESSION == ncModule && pck->Code == saWinModule))) {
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
        Dequeued(q, *it);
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
        PPacket p = it->pck;
        it = SendTake(it);
        _FreePacket(p);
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

uint64_t (*QueueClockHook)() = MonotonicMicros;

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
  Enqueue(PUTBACK_QUEUE, pck);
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

int NodeReadHeld(int node, int sending) {
  if (node < 1 || node > MAX_PCK_NODE) return 0;
  int requests = 0;
  for (int q = 0; q < PUTBACK_QUEUE; ++q) requests += g_waiting[q][node];
  if (requests && !ConnGuardQueueRoom(requests)) return 1;  // a node-queue bound below the backlog
  return requests + g_answersFor[node] + sending >= NODE_BACKLOG ? 1 : 0;
}

void KillUserPackets(int node) {
  for (auto it = g_sq.begin(); it != g_sq.end();) {
    if (H(it->pck)->client == node) {
      ++STAT_PCK_A[S_KillUsrPktInfo];
      PPacket p = it->pck;
      it = SendTake(it);
      _FreePacket(p);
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
  const int u = NextUser();
  const int q = u < 0 ? -1 : QueueOfTurn(u);
  auto it = q < 0 ? g_rq[0].end() : g_rq[q].begin();
  if (q >= 0)
    while (it != g_rq[q].end() && UserOf(*it) != u) ++it;
  if (q < 0 || it == g_rq[q].end()) {
    QueueDebugInfo("packets_in_queue: %d/%d", packets_in_queue, int(_PacketsInQueue));
    --packets_in_queue;
    Stat_Recvno(packets_in_queue);
    ++STAT_PCK_A[S_DequeuePckErr];
    SignalPrintf("PckErr: errno=%d, node=%d, cmd=%02x", 3, -1, -1);
    NetworkErrorHook(0xF001);
    return 0;
  }
  auto& dq = g_rq[q];
  PPacket p = *it;
  dq.erase(it);
  Dequeued(q, p);
  --packets_in_queue;
  Stat_Recvno(packets_in_queue);
  if (q != PUTBACK_QUEUE) --_PacketsInQueue;
  if (g_served < g_used[u]) g_served = g_used[u];
  g_used[u] += TURN_MIN_US;
  // A delayed flush is looked at once a round: it goes after every user waiting now.
  if (IsFlush(p))
    ForEachWaiting([&](int v) {
      if (g_used[u] < g_used[v]) g_used[u] = g_used[v];
    });
  g_turnStart = QueueClockHook();
  g_lastFromConn[u] = q != PUTBACK_QUEUE;
  g_actUser = u;
  actual_packet = reinterpret_cast<PCK*>(H(p));
  g_actQueue = q;
  g_actOrigin = PacketOrigin(p);
  X_PacketFlag = (H(p)->error & PCK_ERR_CANCELLED) ? (X_KILL | X_ABANDON) : 0;
  return 1;
}

int PacketsInQueue() {
  int all = packets_in_queue, client = _PacketsInQueue;
  C_SocketLoopHook();
  if (all == client) return _PacketsInQueue;
  const auto& pb = g_rq[PUTBACK_QUEUE];
  if (pb.size() > 1 || (!pb.empty() && !IsFlush(pb.front())))
    return _PacketsInQueue + PUTBACK_WORK_MARK;
  return _PacketsInQueue;
}

void EndOfTurn() {
  if (g_actUser < 0 || !g_turnStart) return;
  uint64_t now = QueueClockHook();
  if (now > g_turnStart + TURN_MIN_US) g_used[g_actUser] += now - g_turnStart - TURN_MIN_US;
  g_turnStart = 0;
}

int OtherUsersWaiting() {
  const int me = actual_packet ? g_actUser : -1;
  int n = 0;
  ForEachWaiting([&](int u) {
    if (u >= 1 && u != me) ++n;
  });
  if (me != 0) {
    bool server = g_waiting[0][0] || g_waiting[1][0] || g_waiting[2][0];
    for (PPacket p : g_rq[PUTBACK_QUEUE])
      if (!server && UserOf(p) == 0 && !IsFlush(p)) server = true;
    if (server) ++n;
  }
  return n;
}

int PacketsToServe() {
  for (int q = 0; q < PUTBACK_QUEUE; ++q)
    if (!g_rq[q].empty()) return 1;
  for (PPacket p : g_rq[PUTBACK_QUEUE])
    if (!IsFlush(p)) return 1;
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
  Enqueue(q, body);
}

PNHEADER C_NextSendPacket(TNodeFree NodeFree) {
  for (auto it = g_sq.begin(); send_no > 0 && it != g_sq.end();) {
    int st = NodeFree(H(it->pck)->client);
    if (st == 0) {
      ++it;
      continue;
    }
    SendEntry e = *it;
    it = SendTake(it);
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
    if (h->client != node || h->packetid == 0 || p->Code == srThKill || p->Code == srThKillItem)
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
  Enqueue((reason & 1) ? 2 : 0, p);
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
  QueueClockHook = MonotonicMicros;
}

int QueueLength(int q) {
  if (q >= 0 && q < RECV_QUEUES) return int(g_rq[q].size());
  if (q == RECV_QUEUES) return int(g_sq.size());
  return -1;
}
