// TCP connection handling at level 2: accepting, the hello, reading headers and bodies, writing
// control and data frames without ever mixing them, closing (frame rules: tcpframe.h).
//
// Per connection: accepted -> hello written (NF_HELLO_WAIT) -> open. Reception cycles
// header -> memory decision (user level) -> receipt -> body -> header; when a body completes
// while its receipt still waits to be written, the next header is read only after the receipt
// (the bytes stay in the kernel meanwhile). Sending cycles idle -> frame in progress -> done.
// The stream has one writer at a time (NF_CTL_OWNS / NF_DATA_OWNS); the one that finishes hands
// the stream to the other direction at once.
#include "commstat.h"
#include "connguard.h"
#include "decdigits.h"
#include "packet.h"
#include "pckqueue.h"
#include "qvcprm.h"
#include "sigprint.h"
#include "tcpframe.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>

int opentcp = 0;
uint16_t global_packetid = 0x8001;

namespace {

// The listening socket, and whether connections wait in its backlog for a free node number.
QV_SOCK* g_listenTs = nullptr;
bool g_acceptWaits = false;

// The control header in front of every frame (tcphdr.h).
constexpr int kFrameHead = int(sizeof(TCP_CONT_HEADER));

void AddrText(const sockaddr_in& a, char* buf, size_t n) {
  // Signal-safe: digits by hand.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.sin_addr.s_addr);
  size_t k = 0;
  auto put = [&](unsigned v) {
    char t[10];
    const char* end = DecimalDigits(v, t);
    for (const char* p = t; p < end && k + 1 < n; ++p) buf[k++] = *p;
  };
  for (int i = 0; i < 4; ++i) {
    put(b[i]);
    if (i < 3 && k + 1 < n) buf[k++] = '.';
  }
  if (k + 1 < n) buf[k++] = ':';
  put(ntohs(a.sin_port));
  buf[k] = 0;
}

QV_SOCK* SockOf(NODE* n) { return n->socket >= 0 ? qv_sock_find(n->socket) : nullptr; }

void Alive(NODE* n) { n->alive = S_TimerTick; }

int recv_client_loop(COMM* cm, int reason);
int send_client_loop(COMM* cm, int reason);
int send_client_send(COMM* cm, int reason);
int recv_client_send(COMM* cm, int reason);

// What one write of tcp_send did.
enum : int {
  kSendNothingLeft = 0,  // the frame was written already
  kSendComplete = 1,     // this write ended the frame
  kSendProgress = 2,     // bytes went out (or EINTR): write again
  kSendError = 3,        // the connection failed (errno says why)
  kSendWouldBlock = 4,   // the socket is full: wait until it is writable
};

// One piece of the current frame (the header, then the packet block).
int tcp_send(COMM* cm) {
  NODE* n = cm->node;
  if (cm->arrived >= cm->window) return kSendNothingLeft;
  uint8_t hdr[kFrameHead];
  EncodeFrameHeader(TCP_CONT_HEADER{cm->cmd, n->nodeno, cm->packetid, cm->info}, hdr);
  iovec iov[2];
  int cnt = 0;
  if (cm->arrived < kFrameHead) {
    iov[cnt].iov_base = hdr + cm->arrived;
    iov[cnt].iov_len = size_t(kFrameHead - cm->arrived);
    ++cnt;
  }
  if (cm->window > kFrameHead) {
    int off = cm->arrived > kFrameHead ? cm->arrived - kFrameHead : 0;
    iov[cnt].iov_base = static_cast<char*>(cm->pck) + off;
    iov[cnt].iov_len = size_t(cm->window - kFrameHead - off);
    ++cnt;
  }
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = size_t(cnt);
  ssize_t w = sendmsg(n->socket, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (w < 0) {
    if (errno == EINTR) return kSendProgress;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kSendWouldBlock;
    ++n->raw_send_err;
    if (!ConnGuardPeerGone(errno))
      SignalPrintf("SendTcp, socket=%d, error=%d, cmd=%d", n->socket, errno, int(cm->cmd));
    return kSendError;
  }
  cm->arrived += int(w);
  ++n->raw_send_no;
  if (cm->arrived < cm->window) return kSendProgress;
  if (QvcParameters.tcp_nodelay == 0) S_FlushTcp(n->socket);
  return kSendComplete;
}

// Reads the next control header, unless a receipt still waits to be written.
void NextHeader(NODE* n, QV_SOCK* ts) {
  if (n->flags & NF_CTL_SEND) {
    n->hdr_paused = 1;
    return;
  }
  n->hdr_paused = 0;
  S_RecvTo(ts, nullptr, 0);
}

// The shared writer: `data` for the data direction, else the control direction.
int WriteFrame(COMM* cm, int reason, bool data) {
  NODE* n = cm->node;
  const uint32_t mine = data ? NF_DATA_OWNS : NF_CTL_OWNS;
  const uint32_t other = data ? NF_CTL_OWNS : NF_DATA_OWNS;
  bool owner = false;
  if (!(n->flags & other)) {
    n->flags = n->flags | mine;
    owner = true;
  }
  int r = kSendWouldBlock;
  if (owner) {
    do {
      r = tcp_send(cm);
      if (r == kSendProgress) Alive(n);
    } while (r == kSendProgress);
  }
  if (owner && (r == kSendComplete || r == kSendNothingLeft)) {
    Alive(n);
    n->flags = n->flags & ~mine;
    S_FreeFromSocket(cm);
    S_DeleteTimer(cm);
    if (data) {
      n->flags = n->flags | NF_SEND_DONE;
      S_AttachNode(n);
      // A receipt that waited behind this frame goes now.
      if (n->flags & NF_CTL_SEND) recv_client_send(&n->recv_cm, COMM_WRITABLE);
    } else {
      n->flags = n->flags & ~NF_CTL_SEND;
      if (n->hdr_paused && !(n->flags & NF_DEADMASK)) {
        if (QV_SOCK* ts = SockOf(n)) NextHeader(n, ts);
      }
      if ((n->flags & NF_SENDING) && !(n->flags & NF_SEND_DONE) &&
          n->send_cm.arrived < n->send_cm.window)
        send_client_send(&n->send_cm, COMM_WRITABLE);
    }
    return 1;
  }
  if (owner && r == kSendError) {
    int e = errno;  // a peer that went away was counted by tcp_send already
    if (!ConnGuardIsPeerGone(e))
      SignalPrintf(
          data ? "Tcp Error while sending, node=%d, errno=%d" : "Tcp Error, node=%d, errno=%d",
          int(n->nodeno), e);
    close_tcp_connection(n);
    return 0;
  }
  if (reason == COMM_START) S_LinkToSocket(cm);
  if (reason == COMM_START || reason == COMM_TIMER)
    S_SetupTimer(cm, QvcParameters.tcp_retransmit_tick);
  return 0;
}

int send_client_send(COMM* cm, int reason) { return WriteFrame(cm, reason, true); }

int recv_client_send(COMM* cm, int reason) {
  if (!(cm->node->flags & NF_CTL_SEND)) return 1;
  return WriteFrame(cm, reason, false);
}

// Starts writing a control frame of the receive direction.
void StartControl(NODE* n, uint16_t cmd, uint16_t packetid) {
  COMM* cm = &n->recv_cm;
  cm->cmd = cmd;
  cm->packetid = packetid;
  cm->info = n->nodeno;
  cm->arrived = 0;
  cm->window = kFrameHead;
  n->flags = n->flags | NF_CTL_SEND;
  recv_client_send(cm, COMM_START);
}

void ReadMessage(NODE* n, const TCP_CONT_HEADER& c) {
  SignalPrintf(
      "tcp_read: c_cmd=0x%x c_nodeno=0x%x c_packetid=0x%x c_info=0x%x n_flags=0x%x n_nodeno=%d\n",
      unsigned(c.cmd), unsigned(c.nodeno), unsigned(c.packetid), unsigned(c.info),
      unsigned(n->flags), int(n->nodeno));
}

void tcp_read(QV_SOCK* ts) {
  NODE* n = ts->node;
  if (!n || (n->flags & NF_DEADMASK)) return;
  if (ts->recvlen <= 0 || ts->recvfrom != ts->recvlen) return;
  ++n->raw_recv_no;
  COMM* cm = &n->recv_cm;
  if (n->flags & NF_RECV_BODY) {
    Alive(n);
    if (CommRealPck(cm->pck)) {
      auto* h = static_cast<PNHEADER>(cm->pck);
      if (!DataBodyValid(cm->packetid, uint16_t(cm->size), h->packetid, h->length, h->error)) {
        SignalPrintf(
            "tcp_read: damaged packet node=%d frame=0x%x packetid=0x%x length=%u "
            "info=%u error=0x%x",
            int(n->nodeno), unsigned(cm->packetid), unsigned(h->packetid), unsigned(h->length),
            unsigned(cm->size), unsigned(h->error & PCK_ERR_CANCELLED));
        ++n->raw_recv_err;
        close_tcp_connection(n);  // the body in progress is handed back as damaged
        return;
      }
      h->client = n->nodeno;  // the sender is the connection, whatever the packet says
      h->link = 0;
      n->flags = n->flags | NF_RECV_DONE;
    } else {
      cm->pck = nullptr;
    }
    n->flags = n->flags & ~NF_RECV_BODY;
    S_AttachNode(n);
    NextHeader(n, ts);
    return;
  }
  TCP_CONT_HEADER c = ts->c;
  switch (c.cmd) {
    case TCP_CMD_DATA:
      if ((n->flags & (NF_HELLO_WAIT | NF_CTL_SEND | NF_NEED_MEM)) ||
          !DataHeaderValid(c, n->nodeno)) {
        ReadMessage(n, c);
        ++n->raw_recv_err;
        close_tcp_connection(n);
        return;
      }
      ++n->raw_recv_no;
      n->flags = n->flags | NF_RECV_BODY | NF_NEED_MEM;
      cm->packetid = c.packetid;
      cm->size = c.info;  // cm->pck may still hold the previous packet until it is handed back
      S_AttachNode(n);
      return;
    case TCP_CMD_CLOSE: close_tcp_connection(n); return;
    case TCP_CMD_HELLO_REPLY:
      if (!(n->flags & NF_HELLO_WAIT) || !HelloReplyValid(c, n->nodeno)) {
        ReadMessage(n, c);
        close_tcp_connection(n);
        return;
      }
      n->skiparrived = QvcParameters.tcp_skiparrived && c.packetid == TCP_MAGIC_NOARRIVED;
      n->flags = n->flags & ~NF_HELLO_WAIT;
      NextHeader(n, ts);
      return;
    default:
      SignalPrintf("Tcp Read unknown command received, command=0x%04x", unsigned(c.cmd));
      close_tcp_connection(n);
      return;
  }
}

int recv_client_loop(COMM* cm, int reason) {
  NODE* n = cm->node;
  QV_SOCK* ts = SockOf(n);
  switch (reason) {
    case COMM_ACCEPTED: {  // the hello
      n->flags = n->flags | NF_HELLO_WAIT | NF_OPENED;
      Alive(n);
      S_AttachNode(n);
      StartControl(n, TCP_CMD_HELLO,
                   QvcParameters.tcp_skiparrived ? TCP_MAGIC_NOARRIVED : TCP_MAGIC);
      if (ts && !(n->flags & NF_DEADMASK)) S_RecvTo(ts, nullptr, 0);
      return 0;
    }
    case COMM_START: {  // memory decided
      n->flags = n->flags & ~NF_NEED_MEM;
      void* p = cm->pck;
      uint16_t receipt = 0;
      if (!p) {
        receipt = TCP_CMD_NOMEM;
      } else if (p == COMM_PCK_DUPLICATE) {
        if (!n->skiparrived) receipt = TCP_CMD_ARRIVED;
        cm->pck = nullptr;
      } else if (!n->skiparrived) {
        receipt = TCP_CMD_ARRIVED;
      }
      int size = cm->size;
      if (receipt) StartControl(n, receipt, cm->packetid);
      if ((n->flags & NF_DEADMASK) || !ts) return 0;
      if (CommRealPck(cm->pck))
        S_RecvTo(ts, static_cast<char*>(cm->pck), size);
      else
        S_RecvTo(ts, nullptr, size);
      return 0;
    }
    case COMM_TIMER:
    case COMM_WRITABLE: return recv_client_send(cm, reason);
    case COMM_CLOSE: close_tcp_connection(n); return 0;
    default: return 0;
  }
}

int send_client_loop(COMM* cm, int reason) {
  NODE* n = cm->node;
  if (reason == COMM_START) {
    cm->cmd = TCP_CMD_SERVER_DATA;
    cm->info = uint16_t(cm->size);
    cm->arrived = 0;
    cm->window = cm->size + kFrameHead;
    cm->packetid = __atomic_fetch_add(&global_packetid, 2, __ATOMIC_RELAXED);
  } else if (reason != COMM_TIMER && reason != COMM_WRITABLE) {
    close_tcp_connection(n);
    return 0;
  }
  if ((n->flags & NF_DEADMASK) || cm->arrived >= cm->window) return 0;
  return send_client_send(cm, reason);
}

void AbortDirection(COMM* cm) {
  cm->arrived = 0;
  cm->window = 0;
  S_DeleteTimer(cm);
  S_FreeFromSocket(cm);
}

// accept_connection: 0 stop, 1 try the next one.
int accept_connection(int sock, int port) {
  // A full table: when a connection waits to be accepted, one that has not logged in gives way,
  // and the new one waits in the backlog until its number is free.
  if (freelist_getsize() == 0) {
    pollfd pf{sock, POLLIN, 0};
    if (poll(&pf, 1, 0) <= 0 || !(pf.revents & POLLIN)) return 0;
    if (L_MakeRoom()) {
      g_acceptWaits = true;
      return 0;
    }
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept(sock, reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SignalPrintf("TcpAccept: error %d on socket %d", errno, sock);
    return (errno == EMFILE || errno == ENFILE) ? 0 : 1;
  }
  char text[40];
  AddrText(peer, text, sizeof text);
  // Refusals are counted into the guard's summary line, never a line each (connguard.h).
  if (QvcParameters.tcp_maxconn > 0 && opentcp >= QvcParameters.tcp_maxconn) {
    close(fd);
    ConnGuardRefused(CONN_REFUSED_OTHER);
    return 1;
  }
  // The per-address caps: refused at once, counted, logged as counts (connguard.h).
  const uint32_t from = peer.sin_addr.s_addr;
  if (ConnGuardAdmit(from)) {
    close(fd);
    return 1;
  }
  if (!S_EstablishConnection(fd)) {
    ConnGuardRelease(from);
    ConnGuardRefused(CONN_REFUSED_OTHER);
    return 1;
  }
  QV_SOCK* ts = qv_sock_find(fd);
  int no = L_LookupNode(&peer, NF_TCP);
  if (no < 0 || !ts) {
    ConnGuardRelease(from);
    ConnGuardRefused(CONN_REFUSED_NODE);
    if (ts) {
      ts->socket = -1;
      ts->sflags = 0;
    }
    close(fd);
    return 1;
  }
  ++opentcp;
  NODE* n = &Nodes[no];
  if (QvcParameters.stat_InfoPck)
    SignalPrintf("TcpAccept: %s connected, node=%d, sock=%d opentcp=%d", text, no, fd, opentcp);
  n->socket = fd;
  n->send_cm.handle = send_client_loop;
  n->recv_cm.handle = recv_client_loop;
  n->send_cm.socket = n->recv_cm.socket = int16_t(fd);
  ts->node = n;
  ts->port = port;
  ts->sender = peer;
  ts->ehandle = Tcp_event_h;
  {
    S_Level1Section hold;
    ts->sflags = SF_TCP;  // level 1 acts on it from here
  }
  recv_client_loop(&n->recv_cm, COMM_ACCEPTED);
  return 1;
}

uint32_t TakeEvents(QV_SOCK* ts) {
  S_Level1Section hold;
  uint32_t ev = ts->sflags & SF_EVENTS;
  ts->sflags = ts->sflags & ~SF_EVENTS;
  return ev;
}

}  // namespace

void TcpAcceptWaiting() {
  if (!g_acceptWaits || !g_listenTs) return;
  g_acceptWaits = false;
  QV_SOCK* ts = g_listenTs;
  while (ts->socket >= 0 && (ts->sflags & SF_LISTEN) && accept_connection(ts->socket, ts->port)) {
  }
}

int Tcp_listen_h(QV_SOCK* ts, EVENT*) {
  g_listenTs = ts;
  uint32_t ev = TakeEvents(ts);
  if ((ev & SF_MSG) && QvcParameters.stat_InfoPck)
    SignalPrintf("Tcp Message for socket %d", ts->socket);
  if ((ev & SF_HUP) && QvcParameters.stat_InfoPck)
    SignalPrintf("S_POLL_HUP for socket %d", ts->socket);
  if (ev & SF_READ)
    while (ts->socket >= 0 && accept_connection(ts->socket, ts->port)) {
    }
  return 1;
}

int Tcp_event_h(QV_SOCK* ts, EVENT*) {
  uint32_t ev = TakeEvents(ts);
  if (ev & SF_MSG) SignalPrintf("Tcp Message for socket %d", ts->socket);
  if (ev & SF_WRITE)
    while (ts->cq && ts->cq->handle && ts->cq->handle(ts->cq, COMM_WRITABLE)) {
    }
  if ((ev & SF_READ) && ts->socket >= 0) tcp_read(ts);
  if (ev & SF_HUP) {
    NODE* n = ts->node;
    if (n && ts->socket >= 0 && n->socket == ts->socket) close_tcp_connection(n);
    ts->node = nullptr;
  }
  return 1;
}

void close_tcp_connection(NODE* n) {
  QV_SOCK* ts = SockOf(n);
  if (ts) S_RecvTo(ts, S_RECV_STOP, 0);
  COMM* r = &n->recv_cm;
  AbortDirection(r);
  n->flags = n->flags & ~(NF_CTL_OWNS | NF_CTL_SEND);
  n->hdr_paused = 0;
  if (n->flags & NF_RECV_BODY) {
    if (CommRealPck(r->pck))
      n->flags = n->flags | NF_RECV_DONE | NF_RECV_ERR;
    else
      r->pck = nullptr;
    n->flags = n->flags & ~NF_RECV_BODY;
  }
  COMM* s = &n->send_cm;
  AbortDirection(s);
  n->flags = n->flags & ~NF_DATA_OWNS;
  if ((n->flags & NF_SENDING) && !(n->flags & NF_SEND_DONE))
    n->flags = n->flags | NF_SEND_DONE | NF_SEND_ERR;
  if (n->socket >= 0) {
    int fd = n->socket;
    if (ts) S_ShutDown(ts);
    --opentcp;
    ConnGuardRelease(n->addr.sin_addr.s_addr);
    if (QvcParameters.stat_InfoPck)
      SignalPrintf("TcpShutdown: node=%d sock=%d flags=0x%08x opentcp:%u", int(n->nodeno), fd,
                   unsigned(n->flags), unsigned(opentcp));
    n->socket = -1;
    r->socket = s->socket = -1;
  }
  n->flags = n->flags | NF_DEAD;
  S_AttachNode(n);
}
