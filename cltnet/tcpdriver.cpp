// The client's TCP driver (tcpdriver.h).
//
// Ownership of a sent packet: from SendPacket until it is answered, killed, given back or its
// time runs out, exactly one timer entry owns it: the kept copy (0x10) or, after a refusal for
// want of memory, the resend timer (0x08), which hands it back to a new kept copy when it frames
// the packet again. The send queue and the send-deadline entry only point at it.
#include "tcpdriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cllog.h"
#include "clmanager.h"
#include "netaddr.h"

#define NETLOG(flags, ...) UnitLog(LOGCH_APP, "NETWORK", (flags), __VA_ARGS__)

namespace {
enum : uint32_t {
  T_SEND = 0x01,
  T_REPLY = 0x02,
  T_CONNECT = 0x04,
  T_RESEND = 0x08,
  T_KEPT = 0x10,
  T_RETRY = 0x20
};

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
std::atomic<int64_t (*)()> g_clock{nullptr};
int64_t NowMs() {
  auto c = g_clock.load();
  return c ? c() : MonotonicMs();
}
uint32_t Key(uint32_t kind, uint16_t id) { return kind << 16 | id; }

void WakeHandler(int) {}

// SIGUSR2 needs a handler that does nothing (the client run installs one): without one the first
// wake-up would end the process, and an ignored signal would not end the wait.
void InstallWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGUSR2, nullptr, &old) == 0 &&
        (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN)) {
      struct sigaction sa {};
      sa.sa_handler = WakeHandler;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGUSR2, &sa, nullptr);
    }
  });
}

// Every packet the driver lets go of is zero-filled first: a login request carries a password.
void WipeAndFree(Packet* p) {
  if (!p) return;
  std::memset(p, 0, GetPacketMem(p)->length);
  __FreePacket(p);
}

// Takes the first queued packet with this id (the caller holds no queue lock).
Packet* TakeQueued(TQueue<Packet>& q, uint16_t id) {
  CKillPacket k(id);
  q.Enter();
  q.Process(k);
  q.Leave();
  return k.Found;
}
}  // namespace

void CTcpNetDriver::SetClock(int64_t (*now_ms)()) { g_clock.store(now_ms); }

CTcpNetDriver::CTcpNetDriver() {}

CTcpNetDriver::~CTcpNetDriver() {
  Terminate();
  std::lock_guard<std::recursive_mutex> l(Lock);
  for (auto& e : Timers)
    if (((e.first >> 16) == T_KEPT || (e.first >> 16) == T_RESEND) && e.second.Pck)
      WipeAndFree(e.second.Pck);
  Timers.clear();
  Packet* p;
  while (SendQueue.Get(&p, 0, nullptr, true) <= QGET_NULL) {
  }
}

bool CTcpNetDriver::Init(INetworkDriverEvents* events, const std::string& server,
                         const std::string& local) {
  Events = events;
  ServerText = server;
  LocalText = local;
  InstallWakeHandler();
  // The thread starts with SIGUSR2 blocked; it takes wake-ups only inside its wait.
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old);
  int r;
  {
    // Held across the creation: a wake-up from another thread waits until Thread is set.
    std::lock_guard<std::recursive_mutex> l(Lock);
    r = pthread_create(&Thread, nullptr, ThreadMain, this);
    ThreadRunning = r == 0;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) return false;
  ThreadStarted = true;
  return true;
}

_tevent_* CTcpNetDriver::PollEvent(TManager* manager) { return WaitEventEx(manager, 100); }

void CTcpNetDriver::Terminate() {
  if (!ThreadStarted) return;
  Stop = true;
  Wake();
  pthread_join(Thread, nullptr);
  ThreadStarted = false;
}

void CTcpNetDriver::Wake() {
  std::lock_guard<std::recursive_mutex> l(Lock);
  if (!ThreadRunning) return;
  int r = pthread_kill(Thread, SIGUSR2);
  if (r != 0) NETLOG(1, "exttcp: pthread_kill failed (%u)\n", unsigned(r));
}

int CTcpNetDriver::Connect() {
  if (Connected) return 14;
  {
    std::lock_guard<std::mutex> l(StateLock);
    AttemptDone = false;
  }
  ConnectRequest = true;
  Wake();
  std::unique_lock<std::mutex> l(StateLock);
  StateChanged.wait(l, [this] { return AttemptDone; });
  errno = LastErrno;
  return Status;
}

void CTcpNetDriver::AbortConnect() {
  ConnectAborted = true;
  Wake();
}

int CTcpNetDriver::Disconnect() {
  if (!Connected || !ThreadStarted) return 0;
  DisconnectRequest = true;
  Wake();
  std::unique_lock<std::mutex> l(StateLock);
  StateChanged.wait(l, [this] { return !Connected.load(); });
  return 0;
}

void* CTcpNetDriver::ThreadMain(void* self) {
  CTcpNetDriver* d = static_cast<CTcpNetDriver*>(self);
  d->Loop();
  // No wake-up is sent from here on (the thread may end before it is joined).
  std::lock_guard<std::recursive_mutex> l(d->Lock);
  d->ThreadRunning = false;
  return nullptr;
}

void CTcpNetDriver::SetTimerLocked(uint32_t kind, uint16_t id, uint32_t ms, uint16_t value,
                                   Packet* pck) {
  Timers[Key(kind, id)] = Timer{NowMs() + int64_t(ms), value, pck};
}

Packet* CTcpNetDriver::TakeTimerLocked(uint32_t kind, uint16_t id) {
  auto it = Timers.find(Key(kind, id));
  if (it == Timers.end()) return nullptr;
  Packet* p = it->second.Pck;
  Timers.erase(it);
  return p;
}

void CTcpNetDriver::RemoveIdLocked(uint16_t id, uint32_t kinds) {
  for (uint32_t k = 1; k <= T_RETRY; k <<= 1)
    if (kinds & k) Timers.erase(Key(k, id));
}

void CTcpNetDriver::GetAddresses(sockaddr_in& local, sockaddr_in& remote) {
  std::lock_guard<std::mutex> l(StateLock);
  local = LocalAddr;
  remote = RemoteAddr;
}

uint16_t CTcpNetDriver::SendPacket(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply) {
  if (!pck) return 0;
  flags = NormalizeSendFlags(flags, wait_reply);
  PNHEADER h = GetPacketMem(pck);
  if (address != 0 && address != 0xFFFF)
    h->sender = address;
  else if (h->sender == 0 || h->sender == 0xFFFF) {
    WipeAndFree(pck);
    return 0;
  }
  std::lock_guard<std::recursive_mutex> l(Lock);
  uint16_t id = Ids.Next();
  h->packetid = id;
  h->returnid = id;
  h->link = 0;
  h->error = flags;
  h->client = Node.load();
  if (Events) {
    // A replacement carries the same header (id, sender, flags); nothing is queued yet.
    pck = Events->OnOutgoingPacket(pck);
    if (!pck) return 0;
    h = GetPacketMem(pck);
  }
  if (flags & SEND_REPLY_BIT) SetTimerLocked(T_SEND, id, SendDeadlineMs(flags), 0xFFFF, pck);
  if (wait_reply) SetTimerLocked(T_REPLY, id, ReplyDeadlineMs(flags), h->sender, nullptr);
  try {
    if (!SendQueue.Put(pck)) throw std::bad_alloc();
  } catch (const std::exception&) {
    RemoveIdLocked(id, 0x3F);
    WipeAndFree(pck);
    return 0;
  }
  SetTimerLocked(T_KEPT, id, KEPT_COPY_MS, 0xFFFF, pck);
  Wake();
  return id;
}

void CTcpNetDriver::KillPacket(uint16_t id) {
  if (id == 0) return;
  std::lock_guard<std::recursive_mutex> l(Lock);
  Ids.Kill(id);
  Packet* queued = TakeQueued(SendQueue, id);
  Packet* kept = TakeTimerLocked(T_KEPT, id);
  if (!kept) kept = TakeTimerLocked(T_RESEND, id);
  RemoveIdLocked(id, 0x3F);
  if (kept) {
    WipeAndFree(kept);
    return;
  }
  (void)queued;  // a queued packet always has a kept copy
  Packet* k = _AllocPacket(4);
  if (!k) return;
  uint8_t* b = reinterpret_cast<uint8_t*>(k);
  b[0] = 0x10;
  b[1] = 0x01;
  b[2] = uint8_t(id);
  b[3] = uint8_t(id >> 8);
  PNHEADER h = GetPacketMem(k);
  uint16_t kid = Ids.Next();
  h->packetid = h->returnid = kid;
  h->error = KILL_PACKET_FLAGS;
  h->sender = 0xFFFF;
  h->client = Node.load();
  h->link = 0;
  if (!SendQueue.Put(k)) {
    WipeAndFree(k);
    return;
  }
  SetTimerLocked(T_KEPT, kid, KEPT_COPY_MS, 0xFFFF, k);
  Wake();
}

uint16_t CTcpNetDriver::NewPacketId() {
  std::lock_guard<std::recursive_mutex> l(Lock);
  return Ids.Next();
}

bool CTcpNetDriver::IsKilled(uint16_t id) {
  std::lock_guard<std::recursive_mutex> l(Lock);
  return Ids.IsKilled(id);
}

// ---- Network thread -------------------------------------------------------------------------

void CTcpNetDriver::ConnectSocket() {
  auto fail = [this](int status, int err) {
    if (Sock >= 0) close(Sock);
    Sock = -1;
    std::lock_guard<std::mutex> l(StateLock);
    Status = status;
    LastErrno = err;
    AttemptDone = true;
    StateChanged.notify_all();
  };
  if (Sock >= 0) return fail(14, 0);
  sockaddr_in server, local;
  std::string why;
  if (!ParseAddress(ServerText, server, 11345, &why) || !ParseAddress(LocalText, local, 0, &why)) {
    NETLOG(1, "%s\n", why.c_str());
    return fail(3, EINVAL);
  }
  {
    std::lock_guard<std::mutex> l(StateLock);
    LocalAddr = local;
    RemoteAddr = server;
  }
  if (Events) Events->OnConnecting();
  Sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Sock < 0) return fail(3, errno);
  int one = 1;
  if (setsockopt(Sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      fcntl(Sock, F_SETFL, fcntl(Sock, F_GETFL) | O_NONBLOCK) != 0 ||
      bind(Sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return fail(3, errno);
  Proto.Reset();
  {
    std::lock_guard<std::recursive_mutex> l(Lock);
    SetTimerLocked(T_CONNECT, 0, CONNECT_TIMEOUT_MS, 0xFFFF, nullptr);
  }
  if (connect(Sock, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
      errno != EINPROGRESS) {
    int e = errno;
    std::lock_guard<std::recursive_mutex> l(Lock);
    Timers.erase(Key(T_CONNECT, 0));
    return fail(-30, e);
  }
  Connecting = true;
}

void CTcpNetDriver::CloseSocket() {
  if (Sock >= 0) close(Sock);
  Sock = -1;
  TcpUp = false;
  Proto.Reset();
  Node = 0xFFFF;
  std::lock_guard<std::mutex> l(StateLock);
  Connected = false;
  StateChanged.notify_all();
}

void CTcpNetDriver::EndConnection(int err, bool report) {
  bool was_up = Connected.load();
  bool was_connecting = Connecting;
  Connecting = false;
  CloseSocket();
  if (was_connecting) {
    std::lock_guard<std::recursive_mutex> tl(Lock);
    Timers.erase(Key(T_CONNECT, 0));
    std::lock_guard<std::mutex> l(StateLock);
    Status = -30;
    LastErrno = err ? err : ECONNRESET;
    AttemptDone = true;
    StateChanged.notify_all();
  }
  if (report && was_up && Events) Events->OnNetworkError(err);
}

// Ends the attempt in progress: -30 with err to the waiting Connect.
void CTcpNetDriver::FailAttempt(int err) {
  Connecting = false;
  CloseSocket();
  {
    std::lock_guard<std::recursive_mutex> tl(Lock);
    Timers.erase(Key(T_CONNECT, 0));
  }
  std::lock_guard<std::mutex> l(StateLock);
  Status = -30;
  LastErrno = err;
  AttemptDone = true;
  StateChanged.notify_all();
}

void CTcpNetDriver::OnHello(uint16_t node, uint16_t magic) {
  NETLOG(5, "tcp: offered:%u magic:%04x\n", unsigned(node), unsigned(magic));
  {
    std::lock_guard<std::recursive_mutex> l(Lock);
    Timers.erase(Key(T_CONNECT, 0));
  }
  Node = node;
  Connecting = false;
  std::lock_guard<std::mutex> l(StateLock);
  Connected = true;
  Status = 0;
  LastErrno = 0;
  AttemptDone = true;
  StateChanged.notify_all();
}

void CTcpNetDriver::OnNoMemory(uint16_t id) {
  std::lock_guard<std::recursive_mutex> l(Lock);
  // A request still in the send queue was never framed: a refusal of it is not believed.
  if (Packet* queued = TakeQueued(SendQueue, id)) {
    if (!SendQueue.Put(queued)) {
      RemoveIdLocked(id, 0x3F);
      WipeAndFree(queued);
    }
    return;
  }
  Packet* p = TakeTimerLocked(T_KEPT, id);
  if (p) {
    SetTimerLocked(T_RESEND, id, RESEND_MS, 0xFFFF, p);
    Retry = true;
  }
}

void CTcpNetDriver::OnPacket(Packet* pck) {
  uint16_t id = GetPacketMem(pck)->packetid;
  {
    std::lock_guard<std::recursive_mutex> l(Lock);
    Packet* kept = TakeTimerLocked(T_KEPT, id);
    if (!kept) kept = TakeTimerLocked(T_RESEND, id);
    RemoveIdLocked(id, 0x3F);
    // An answer may name a request that is still queued (a server may answer any id): it leaves
    // the queue before it is freed.
    if (kept) TakeQueued(SendQueue, id);
    if (kept) WipeAndFree(kept);
  }
  if (Events)
    Events->OnPacketServiced(pck);
  else
    WipeAndFree(pck);
}

Packet* CTcpNetDriver::AllocReceive(size_t n) { return _AllocPacket(n); }

void CTcpNetDriver::HandleRead() {
  // Whatever the socket holds in a few calls: the description module (about 30 KB) at the start
  // takes two reads, not thirty.
  uint8_t buf[16384];
  // The input holds less than the largest frame between reads, so at most that and one read:
  // once a whole frame's worth is in, the complete frames are taken before reading on. What is
  // still held then is more than a frame (a peer that streams bytes without end while frames wait
  // for packet memory): the stream is taken for broken.
  const size_t largest_frame = sizeof(TCP_CONT_HEADER) + TCP_MAX_INFO;
  for (;;) {
    ssize_t n = recv(Sock, buf, sizeof buf, 0);
    if (n > 0) {
      Proto.Feed(buf, size_t(n));
      if (Proto.InputLength() < largest_frame) continue;
      if (Proto.Parse() == CTcpProtocol::PARSE_ERROR || Proto.InputLength() >= largest_frame) {
        NETLOG(1, "Invalid TCP frame\n");
        EndConnection(22, true);
        return;
      }
      continue;
    }
    if (n == 0) {
      int r = Proto.Parse();
      if (r != CTcpProtocol::PARSE_ERROR && Connected && Events) Events->OnAbortWaits();
      EndConnection(r == CTcpProtocol::PARSE_ERROR ? 22 : 0, true);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    EndConnection(errno, true);
    return;
  }
  int r = Proto.Parse();
  if (r == CTcpProtocol::PARSE_ERROR) {
    NETLOG(1, "Invalid TCP frame\n");
    EndConnection(22, true);
  } else if (r == CTcpProtocol::PARSE_RETRY) {
    std::lock_guard<std::recursive_mutex> l(Lock);
    SetTimerLocked(T_RETRY, 0, RECEIVE_RETRY_MS, 0xFFFF, nullptr);
  }
}

void CTcpNetDriver::HandleWrite() {
  std::vector<uint8_t>& out = Proto.Output();
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        send(Sock, out.data() + done, std::min<size_t>(1024, out.size() - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    out.erase(out.begin(), out.begin() + long(done));
    EndConnection(errno, true);
    return;
  }
  out.erase(out.begin(), out.begin() + long(done));
}

void CTcpNetDriver::RunTimers() {
  std::vector<std::pair<uint32_t, Timer>> due;
  {
    std::lock_guard<std::recursive_mutex> l(Lock);
    int64_t now = NowMs();
    for (auto it = Timers.begin(); it != Timers.end();) {
      if (it->second.Due <= now) {
        due.push_back(*it);
        it = Timers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : due) {
    uint32_t kind = e.first >> 16;
    uint16_t id = uint16_t(e.first);
    switch (kind) {
      case T_SEND: {
        Packet* p = nullptr;
        {
          std::lock_guard<std::recursive_mutex> l(Lock);
          p = TakeTimerLocked(T_KEPT, id);
          if (!p) p = TakeTimerLocked(T_RESEND, id);
          RemoveIdLocked(id, T_REPLY | T_RESEND | T_KEPT);
          TakeQueued(SendQueue, id);
        }
        if (p && Events)
          Events->OnPacketRefused(p, 1);
        else if (p)
          WipeAndFree(p);
        break;
      }
      case T_REPLY: {
        {
          std::lock_guard<std::recursive_mutex> l(Lock);
          Packet* p = TakeTimerLocked(T_KEPT, id);
          if (!p) p = TakeTimerLocked(T_RESEND, id);
          RemoveIdLocked(id, T_SEND | T_RESEND);
          TakeQueued(SendQueue, id);
          if (p) WipeAndFree(p);
        }
        if (Events) Events->OnTimeOut(id, e.second.Value, 1);
        break;
      }
      case T_CONNECT:
        if (Connecting) {
          NETLOG(5, "Connection timed out\n");
          FailAttempt(ETIMEDOUT);
        }
        break;
      case T_RESEND:
        if (e.second.Pck) {
          std::lock_guard<std::recursive_mutex> l(Lock);
          if (Connected && Proto.QueueFrame(e.second.Pck)) Timers.erase(Key(T_SEND, id));
          SetTimerLocked(T_KEPT, id, KEPT_COPY_MS, 0xFFFF, e.second.Pck);
        }
        Retry = true;
        break;
      case T_KEPT: {
        std::lock_guard<std::recursive_mutex> l(Lock);
        // The packet's other entries point at it: they go with it. A reply still awaited keeps
        // its deadline (it holds no packet).
        RemoveIdLocked(id, T_SEND | T_RESEND);
        TakeQueued(SendQueue, id);
        if (e.second.Pck) WipeAndFree(e.second.Pck);
        break;
      }
      case T_RETRY: Retry = true; break;
      default: break;
    }
  }
}

void CTcpNetDriver::Loop() {
  bool closing = false;
  // SIGUSR2 stays blocked outside the wait; the wait's mask lets it through.
  sigset_t waitmask;
  pthread_sigmask(SIG_BLOCK, nullptr, &waitmask);
  sigdelset(&waitmask, SIGUSR2);
  while (!Stop) {
    if (ConnectRequest.exchange(false)) {
      closing = false;
      if (ConnectAborted) {
        std::lock_guard<std::mutex> l(StateLock);
        Status = -30;
        LastErrno = EINTR;
        AttemptDone = true;
        StateChanged.notify_all();
      } else {
        ConnectSocket();
      }
    }
    if (ConnectAborted && Connecting) {
      NETLOG(5, "Connection attempt aborted\n");
      FailAttempt(EINTR);
    }
    if (DisconnectRequest.exchange(false) && Sock >= 0) {
      if (Events) Events->OnAbortWaits();
      // What was queued before the disconnect (a program's last requests: logout, unregistration)
      // goes out before the close frame.
      // The queue is taken under the lock: a kill frees the packet under it.
      Packet* p = nullptr;
      std::lock_guard<std::recursive_mutex> l(Lock);
      while (Connected && SendQueue.Get(&p, 0, nullptr, true) == QGET_OK && p) {
        Proto.QueueFrame(p);
        RemoveIdLocked(GetPacketMem(p)->packetid, T_SEND | T_RESEND);
        p = nullptr;
      }
      Proto.QueueClose();
      closing = true;
    }
    RunTimers();
    if (Retry && Sock >= 0) {
      Retry = false;
      int r = Proto.Parse();
      if (r == CTcpProtocol::PARSE_ERROR) EndConnection(22, true);
    }
    // At most one data frame in the output: the next one only when it has gone out.
    if (Connected && !closing && Proto.Output().empty()) {
      Packet* p = nullptr;
      std::lock_guard<std::recursive_mutex> l(Lock);  // a kill frees the packet under it
      if (SendQueue.Get(&p, 0, nullptr, true) == QGET_OK && p) {
        Proto.QueueFrame(p);
        RemoveIdLocked(GetPacketMem(p)->packetid, T_SEND | T_RESEND);
      }
    }
    pollfd fds[1] = {{Sock, 0, 0}};
    nfds_t nfds = 0;
    if (Sock >= 0) {
      fds[0].events = POLLIN;
      if (!Proto.Output().empty() || (Connecting && !TcpUp)) fds[0].events |= POLLOUT;
      nfds = 1;
    }
    timespec timeout{0, 100 * 1000000L};
    if (Connected && !closing && Proto.Output().empty() && SendQueue.Size() > 0)
      timeout.tv_nsec = 0;
    // A wake-up (SIGUSR2) ends the wait with EINTR, also one sent before the wait began.
    if (ppoll(nfds ? fds : nullptr, nfds, &timeout, &waitmask) < 0) fds[0].revents = 0;
    if (nfds == 1 && Sock >= 0) {
      if (Connecting && !TcpUp && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(Sock, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
          EndConnection(err, false);
          continue;
        }
        TcpUp = true;
        sockaddr_in bound{};
        socklen_t blen = sizeof bound;
        if (getsockname(Sock, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
          std::lock_guard<std::mutex> l(StateLock);
          LocalAddr = bound;
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) HandleRead();
      if (Sock >= 0 && !Proto.Output().empty()) HandleWrite();
      if (Sock >= 0 && closing && Proto.Output().empty()) {
        closing = false;
        shutdown(Sock, SHUT_WR);
        CloseSocket();
      }
    }
  }
  if (Sock >= 0) {
    Proto.QueueClose();
    HandleWrite();
    CloseSocket();
  }
}
