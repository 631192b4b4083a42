// Node table, free list and the user-level transport loop (see tcpframe.h and transport.h).
//
// A node: free (in the free list, flags 0) -> open (NF_TCP, accept to shutdown) -> dead
// (NF_DEAD, maybe NF_IDLE) until the user level has handed back its packets, told the server
// (C_ProgOutRequest(node, 2)) and shut it down -> free again.
//
// The user level touches node flags, the sending count and the one user request only with
// the level-2 hold taken: level 2 sets NF_SEND_DONE, NF_RECV_DONE and NF_DEAD at any moment.
#include "commstat.h"
#include "connguard.h"
#include "packet.h"
#include "pckqueue.h"
#include "qvcprm.h"
#include "sigprint.h"
#include "srvhooks.h"
#include "tcpframe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

NODE* Nodes = nullptr;
int NodeNo = 0;

namespace {

enum { L1_NOOP = 0, L1_SEND = 1, L1_RECV_MEM = 2, L1_SHUTDOWN = 3 };

struct FREE_LIST {
  int* Buffer;
  int Head, Tail, Size;
};
FREE_LIST FreeList{nullptr, 0, 0, 0};

volatile int L1_request_cmd = L1_NOOP;
NODE* volatile L1_request_node = nullptr;
int tcp_send_count = 0;  // TCP nodes sending now
uint32_t g_openSeq = 0;  // accepts so far (NODE::opened)
uint32_t g_lastIdleTick = 0;
bool g_idleChecked = false;
// Nodes whose next request is left unread while NodeReadHeld says so; each call of the loop looks
// at them again (their answers may also go without a send completing: a cancel, a logout).
bool g_held[MAX_PCK_NODE + 1];
int g_heldNo = 0;

int Sending(const NODE* n) { return (n->flags & NF_SENDING) ? 1 : 0; }

void Unhold(NODE* n) {
  if (n->nodeno <= MAX_PCK_NODE && g_held[n->nodeno]) {
    g_held[n->nodeno] = false;
    --g_heldNo;
  }
}

// The held nodes that may be read again (or have died) go back to the node queue.
void LookAtHeld() {
  if (!g_heldNo) return;
  for (int i = 1; i < NodeNo && i <= MAX_PCK_NODE; ++i) {
    if (!g_held[i]) continue;
    NODE* n = &Nodes[i];
    if (!(n->flags & NF_DEADMASK) && NodeReadHeld(i, Sending(n))) continue;
    Unhold(n);
    S_AttachNodeLevUser(n);
  }
}

int freelist_pop_first() {
  if (!FreeList.Size) return -1;
  int v = FreeList.Buffer[FreeList.Head];
  if (v <= 0) return -1;
  FreeList.Buffer[FreeList.Head] = -1;
  FreeList.Head = (FreeList.Head + 1) % FreeList.Size;
  return v;
}

void freelist_push_back(int v) {
  FreeList.Buffer[FreeList.Tail] = v;
  FreeList.Tail = (FreeList.Tail + 1) % FreeList.Size;
}

bool InFreeList(int v) {
  for (int i = 0; i < FreeList.Size; ++i)
    if (FreeList.Buffer[i] == v) return true;
  return false;
}

using L2Block = S_Level2Section;

void Post(int cmd, NODE* n) {
  {
    L2Block b;
    if (L1_request_cmd != L1_NOOP)
      SignalPrintf("Assert failed, file=%s, line=%d\n", "ser_comm/tcpnode", __LINE__);
    L1_request_node = n;
    L1_request_cmd = cmd;
  }
  S_RunLevel2();
}

void AddrText(const sockaddr_in& a, char* buf, size_t n) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.sin_addr.s_addr);
  std::snprintf(buf, n, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], unsigned(ntohs(a.sin_port)));
}

void NodeAddr(const NODE* n, char* buf, size_t cap) {
  if (!(n->flags & NF_TCP)) return;
  char tmp[40];
  AddrText(n->addr, tmp, sizeof tmp);
  std::snprintf(buf, cap, "%s TCP", tmp);
}

void Info(const NODE* n, NODE_INFO* info) {
  std::memset(info, 0, sizeof *info);
  info->nodeno = n->nodeno;
  info->flags = n->flags;
  info->idle = S_TimerTick - n->alive;
  info->send_no = n->send_no;
  info->send_err = n->send_err;
  info->raw_send_no = n->raw_send_no;
  info->raw_send_err = n->raw_send_err;
  info->recv_no = n->recv_no;
  info->recv_err = n->recv_err;
  info->raw_recv_no = n->raw_recv_no;
  info->raw_recv_err = n->raw_recv_err;
  NodeAddr(n, info->address, sizeof info->address);
}

// Answers the send queue: -1 drop, 0 keep, 1 send now.
int is_node_sending(int client) {
  if (client < 1 || client >= NodeNo) return -1;
  NODE* n = &Nodes[client];
  uint32_t f = n->flags;
  if ((f & NF_DEADMASK) || (f & NF_HELLO_WAIT) || !(f & NF_TCP)) return -1;
  if (f & NF_SENDING) return 0;
  int limit = QvcParameters.tcp_asocketno;
  if (limit > 0 && tcp_send_count >= limit) return 0;
  return 1;
}

void HandBackRecv(NODE* n) {
  void* p = n->recv_cm.pck;
  n->recv_cm.pck = nullptr;
  bool err = n->flags & NF_RECV_ERR;
  n->flags = n->flags & ~(NF_RECV_DONE | NF_RECV_ERR);
  if (!CommRealPck(p)) return;
  auto* h = static_cast<PNHEADER>(p);
  if (err) {
    ++n->recv_err;
  } else {
    ++n->recv_no;
    n->LastPackets[n->LPNo] = h->packetid;
    n->LPNo = (n->LPNo + 1) & 7;
  }
  C_AttachRecvPacket(h, err ? 4 : 0);
}

void HandBackSend(NODE* n, int failedFlag) {
  void* p = n->send_cm.pck;
  n->send_cm.pck = nullptr;
  bool err = n->flags & NF_SEND_ERR;
  n->flags = n->flags & ~(NF_SENDING | NF_SEND_ERR | NF_SEND_DONE);
  --tcp_send_count;
  if (!p) return;
  if (err)
    ++n->send_err;
  else
    ++n->send_no;
  C_AttachSendPacket(static_cast<PNHEADER>(p), err ? failedFlag : 0);
}

int L_handle_usr_request() {
  int cmd = L1_request_cmd;
  NODE* n = L1_request_node;
  if (cmd == L1_NOOP) return 0;
  L1_request_cmd = L1_NOOP;
  L1_request_node = nullptr;
  switch (cmd) {
    case L1_SEND:
      n->flags = n->flags | NF_SENDING;
      n->send_cm.handle(&n->send_cm, COMM_START);
      break;
    case L1_RECV_MEM:
      if ((n->flags & NF_TCP) && !(n->flags & NF_DEADMASK)) {
        n->recv_cm.handle(&n->recv_cm, COMM_START);
      } else if (CommRealPck(n->recv_cm.pck)) {
        // The connection ended before the memory decision came back: discard it as damaged.
        n->flags = n->flags | NF_RECV_DONE | NF_RECV_ERR;
        S_AttachNode(n);
      } else {
        n->recv_cm.pck = nullptr;
      }
      break;
    case L1_SHUTDOWN: L_ShutdownNode(n); break;
  }
  return 1;
}

void ClearNode(NODE* n) {
  Unhold(n);
  uint16_t no = n->nodeno;
  std::memset(n, 0, sizeof *n);
  n->nodeno = no;
  n->socket = -1;
  n->recv_cm.node = n;
  n->send_cm.node = n;
  n->recv_cm.ssock = n->send_cm.ssock = -1;
  n->recv_cm.socket = n->send_cm.socket = -1;
  n->recv_cm.flags = CF_RECV;
  n->send_cm.flags = CF_SEND;
}

void CheckIdle() {
  uint32_t now = S_TimerTick;
  if (g_idleChecked && now == g_lastIdleTick) return;
  g_idleChecked = true;
  g_lastIdleTick = now;
  uint32_t dead = uint32_t(QvcParameters.deadtick);
  for (int i = 1; i < NodeNo; ++i) {
    NODE* n = &Nodes[i];
    L2Block b;
    if (!(n->flags & NF_TCP) || (n->flags & NF_DEADMASK)) continue;
    if (uint32_t(now - n->alive) <= dead) continue;
    if (QvcParameters.stat_InfoPck)
      SignalPrintf("check_idle_timeouts: node=%d alive=%d timertick=%d deadtick=%d\n", i,
                   int(n->alive), int(now), int(dead));
    n->flags = n->flags | NF_IDLE | NF_DEAD;
    S_AttachNode(n);
  }
}

void NodeList(int full) {
  int any = 0;
  for (int i = 1; Nodes && i < NodeNo; ++i) {
    NODE* n = &Nodes[i];
    if (!(n->flags & NF_TCP)) continue;
    if (!any++) std::printf(">> Connections (available:%d):\n", freelist_getsize());
    NODE_INFO info;
    Info(n, &info);
    std::printf("Node=%d, idle=%d ticks, address=%s flags=0x%08x\n", i, int(info.idle),
                info.address, unsigned(info.flags));
    if (full) {
      std::printf("    packets: recv=%u, send=%u; err: recv=%u, send=%u\n", info.recv_no,
                  info.send_no, info.recv_err, info.send_err);
      std::printf("    raw: recv=%u, send=%u; err: recv=%u, send=%u\n", info.raw_recv_no,
                  info.raw_send_no, info.raw_recv_err, info.raw_send_err);
    }
  }
  if (!any) std::printf(">> No connection (available:%d)\n", Nodes ? freelist_getsize() : 0);
}

int KernelOk() {
  FILE* f = std::fopen("/proc/version", "r");
  if (!f) return 0;
  char buf[33] = {0};
  size_t n = std::fread(buf, 1, 32, f);
  std::fclose(f);
  buf[n] = 0;
  int major = 0, minor = 0;
  if (std::sscanf(buf, "Linux version %d.%d", &major, &minor) != 2) return 0;
  return major > 2 || (major == 2 && minor >= 4);
}

}  // namespace

int freelist_getsize() {
  int c = 0;
  for (int i = 0; i < FreeList.Size; ++i)
    if (FreeList.Buffer[i] > 0) ++c;
  return c;
}

int C_InitSockets(int MaxUserNo) {
  if (!KernelOk()) return -6;
  if (MaxUserNo <= 0) MaxUserNo = 1;
  std::free(Nodes);
  std::free(FreeList.Buffer);
  NodeNo = MaxUserNo + 1;
  Nodes = static_cast<NODE*>(std::calloc(size_t(NodeNo), sizeof(NODE)));
  FreeList.Buffer = static_cast<int*>(std::calloc(size_t(MaxUserNo), sizeof(int)));
  if (!Nodes || !FreeList.Buffer) return SIG_ERR_MEM;
  FreeList.Size = MaxUserNo;
  FreeList.Head = FreeList.Tail = 0;
  for (int i = 0; i < NodeNo; ++i) {
    Nodes[i].nodeno = uint16_t(i);
    ClearNode(&Nodes[i]);
  }
  for (int i = 1; i <= MaxUserNo; ++i) freelist_push_back(i);
  tcp_send_count = 0;
  std::memset(g_held, 0, sizeof g_held);
  g_heldNo = 0;
  opentcp = 0;
  L1_request_cmd = L1_NOOP;
  g_idleChecked = false;
  L_handle_usr_request_hook = L_handle_usr_request;
  Tcp_listen_hook = Tcp_listen_h;
  StatNodeListHook = NodeList;
  int rc = S_InitSignals();
  if (rc) return rc;
  rc = open_sockets();
  if (rc) return rc;
  S_EnableSignals();
  return 0;
}

// Whether this turn takes the socket signals: always when no request from a connection waits to
// be served; while requests wait, once the coarse clock has moved on (a few milliseconds). Each
// look then finds the signals of many connections at once, and the requests already read are
// served first, where a look at every turn would mostly find nothing; a long queue still lets in
// a cancel or a close within milliseconds. Never when nothing waits to be served and the caller
// sleeps next (sleepsNext): the sleep's wait looks at the signal descriptor first and returns at
// once when signals wait, so a look here would mostly find nothing (after an answer, the client
// has not sent its next request yet): a system call per request for nothing.
namespace {
timespec g_lastLook{}, g_lastLater{};
bool SocketLookDue(bool sleepsNext) {
  if (sleepsNext && !PacketsToServe()) return false;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (_PacketsInQueue > 0 && now.tv_sec == g_lastLook.tv_sec && now.tv_nsec == g_lastLook.tv_nsec)
    return false;
  g_lastLook = now;
  return true;
}
// The reads left for later are polled once the coarse clock has moved; a sleep watches them.
bool LaterReadsDue() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (now.tv_sec == g_lastLater.tv_sec && now.tv_nsec == g_lastLater.tv_nsec) return false;
  g_lastLater = now;
  return true;
}
}  // namespace

int C_ServeNodes() {
  if (!Nodes) return 0;
  int did = 0;
  // At most two passes per node a call: clients that never stop sending keep queueing their nodes
  // again while this loop runs, and an unbounded loop would never give the main loop back (a
  // stop waited as long as they sent). What is left goes on at the next call; the main loop does
  // not sleep after a call that did something.
  for (int passes = 0; passes < 2 * NodeNo; ++passes) {
    bool pass = false;
    CheckIdle();
    if (NODE* n = S_DetachNode()) {
      pass = true;
      int post = L1_NOOP;
      {
        L2Block b;
        uint32_t f = n->flags;
        if (f & NF_OPENED) {
          n->flags = n->flags & ~NF_OPENED;
          C_ProgOutRequest(n->nodeno, 1);
        }
        if (f & NF_RECV_DONE) HandBackRecv(n);
        if (f & NF_SEND_DONE) HandBackSend(n, 1);
        const bool want =
            (f & NF_NEED_MEM) && !(n->flags & NF_DEADMASK) && n->recv_cm.pck == nullptr;
        if (want && NodeReadHeld(n->nodeno, Sending(n))) {
          // Back-pressure: the body stays in the kernel until the client reads its answers.
          if (!g_held[n->nodeno]) {
            g_held[n->nodeno] = true;
            ++g_heldNo;
          }
        } else if (want) {
          Unhold(n);
          bool dup = false;
          for (uint16_t id : n->LastPackets)
            if (id == n->recv_cm.packetid) dup = true;
          if (dup) {
            ++STAT_COMM_A[S_Lv2_DbleArrived];
            n->recv_cm.pck = COMM_PCK_DUPLICATE;
          } else {
            n->recv_cm.pck = C_GetPacketMemory(size_t(n->recv_cm.size));
          }
          post = L1_RECV_MEM;
        } else if ((n->flags & NF_DEADMASK) && (n->flags & NF_TCP)) {
          C_ProgOutRequest(n->nodeno, 2);
          post = L1_SHUTDOWN;
        }
      }
      if (post != L1_NOOP) Post(post, n);
    }
    PNHEADER pk;
    NODE* sn = nullptr;
    {
      L2Block b;
      pk = C_NextSendPacket(is_node_sending);
      if (pk) {
        sn = &Nodes[pk->client];
        sn->send_cm.pck = pk;
        sn->send_cm.size = pk->length + int(sizeof(_NHEADER_));
        ++tcp_send_count;
      }
    }
    if (sn) {
      pass = true;
      Post(L1_SEND, sn);
    }
    if (!pass) break;
    did = 1;
  }
  return did;
}

int C_SocketLoop(bool sleepsNext) {
  if (!Nodes) return 0;
  if (!S_SocketSignalsFresh() && SocketLookDue(sleepsNext)) S_TakeSocketSignals();
  {
    S_Level1Section hold;  // the listener counts at level 1
    ConnGuardTick();
  }
  LookAtHeld();
  int did = C_ServeNodes();
  if (LaterReadsDue()) S_ReadEmptiedLater();
  return did;
}

int L_LookupNode(const sockaddr_in* addr, uint32_t kind) {
  if (!valid_address(reinterpret_cast<const sockaddr*>(addr))) {
    ++STAT_COMM_A[S_Lv2_Refused];
    return -1;
  }
  int no = freelist_pop_first();
  if (no <= 0) {
    ++STAT_COMM_A[S_Lv2_NoNodenoErr];
    return -1;
  }
  NODE* n = &Nodes[no];
  ClearNode(n);
  n->flags = kind;
  n->addr = *addr;
  n->alive = S_TimerTick;
  n->opened = ++g_openSeq;
  NODE_INFO info;
  Info(n, &info);
  Stat_OpenStat(&info);
  return no;
}

int L_MakeRoom() {
  if (!Nodes) return 0;
  NODE* victim = nullptr;
  for (int i = 1; i < NodeNo; ++i) {
    NODE* n = &Nodes[i];
    if (!(n->flags & NF_TCP)) continue;
    if (n->flags & NF_DEADMASK) return 1;  // one is going already
    if (!n->logged_in && (!victim || int32_t(n->opened - victim->opened) < 0)) victim = n;
  }
  if (!victim) return 0;
  victim->flags = victim->flags | NF_DEAD;
  S_AttachNode(victim);
  ConnGuardGaveWay();
  return 1;
}

void X_SetNodeLoggedIn(int node, int on) {
  if (node >= 1 && node < NodeNo && Nodes) Nodes[node].logged_in = on ? 1 : 0;
}

void L_ShutdownNode(NODE* n) {
  if (n->recv_cm.handle)
    n->recv_cm.handle(&n->recv_cm, COMM_CLOSE);
  else
    close_tcp_connection(n);
  if (n->flags & NF_RECV_DONE) HandBackRecv(n);
  if (CommRealPck(n->recv_cm.pck)) {  // a packet whose body never began
    n->flags = n->flags | NF_RECV_ERR;
    HandBackRecv(n);
  }
  if (n->flags & NF_SEND_DONE) HandBackSend(n, 1);
  NODE_INFO info;
  Info(n, &info);
  Stat_CloseStat(&info);
  S_UnlinkNode(n);
  if (!InFreeList(n->nodeno)) freelist_push_back(n->nodeno);
  ClearNode(n);
  TcpAcceptWaiting();
}

int X_GetPeerName(int nodeno, char* buf, int cch) {
  if (nodeno < 1 || nodeno >= NodeNo || !Nodes || cch <= 0) return -1;
  NODE* n = &Nodes[nodeno];
  if (n->flags & NF_DEADMASK) return -1;
  char tmp[100] = "";
  NodeAddr(n, tmp, sizeof tmp);
  std::snprintf(buf, size_t(cch), "%s", tmp);
  return 1;
}

uint32_t X_NodeAddress(int node) {
  if (node < 1 || node >= NodeNo || !Nodes) return 0;
  const NODE* n = &Nodes[node];
  if (!(n->flags & NF_TCP) || (n->flags & NF_DEADMASK)) return 0;
  return n->addr.sin_addr.s_addr;
}

int X_NodeSendPending(int node) {
  L2Block b;
  if (SendQueuedFor(node)) return 1;
  return (node >= 1 && node < NodeNo && Nodes && Nodes[node].send_cm.pck) ? 1 : 0;
}

int X_DropClient(int node) {
  if (node < 1 || node >= NodeNo || !Nodes) return 0;
  NODE* n = &Nodes[node];
  {
    L2Block b;
    n->flags = n->flags | NF_DEAD;
  }
  S_AttachNodeLevUser(n);
  return 1;
}

int L_NodeInfo(int nodeno, NODE_INFO* info) {
  if (nodeno < 1 || nodeno >= NodeNo || !Nodes) return -1;
  Info(&Nodes[nodeno], info);
  return 1;
}

void C_CloseSockets(int test_mode) {
  S_DisableSignals();
  close_sockets();
  S_CloseSignals(test_mode);
  while (S_DetachNode()) {
  }
  // Every packet a node still holds goes back: received ones as damaged, sends dropped.
  for (int i = 1; Nodes && i < NodeNo; ++i) {
    NODE* n = &Nodes[i];
    if (CommRealPck(n->recv_cm.pck)) C_AttachRecvPacket(static_cast<PNHEADER>(n->recv_cm.pck), 4);
    n->recv_cm.pck = nullptr;
    if (n->send_cm.pck) C_AttachSendPacket(static_cast<PNHEADER>(n->send_cm.pck), 2);
    n->send_cm.pck = nullptr;
  }
  std::free(Nodes);
  Nodes = nullptr;
  NodeNo = 0;
  std::free(FreeList.Buffer);
  FreeList = FREE_LIST{nullptr, 0, 0, 0};
  tcp_send_count = 0;
  L_handle_usr_request_hook = nullptr;
  S_EnableSignals();
}

void InstallTcpTransport() {
  C_InitSocketsHook = C_InitSockets;
  C_SocketLoopHook = [] { C_SocketLoop(false); };
  C_CloseSocketsHook = C_CloseSockets;
}
