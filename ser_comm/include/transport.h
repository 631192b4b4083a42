// The server's transport: signal levels, socket table, nodes and their two directions.
//
// One thread, three levels that interrupt one another through signals:
//   level 1  SIGRTMIN (socket readiness, F_SETSIG), SIGALRM (tick), SIGIO (real-time queue
//            overflow): short work only: read bytes that arrived into the current receive target,
//            count ticks, queue sockets and expired timers for level 2.
//   level 2  SIGRTMIN+1, raised by software: the protocol (socket handlers, timer owners, the one
//            user request). Runs only when it interrupts the user level.
//   user     the main loop: C_SocketLoop between packets, the node queue, the sleep primitive.
// __level__ holds the running level (1, 2 or 4). Data shared with level 1 (socket queue, event
// queue, timer lists, receive targets) is touched elsewhere only inside a level-1 hold
// (S_Level1Hold); the node queue, node flags and the user request only inside a level-2 hold
// (S_Level2Hold).
//
// Holds defer, they do not mask: a hold is a counter in memory that the handlers read. A level-1
// handler that finds the level-1 hold taken records what it would have done (the socket's
// readiness codes, a tick, a SIGIO poll) and returns; the code that lets go of the outermost hold
// then does that work itself, at level 1, before it goes on. A level-2 signal that finds either
// hold taken only marks level 2 wanted; the release runs it. So what may run when is exactly what
// blocking the signals gave, without a system call per critical section.
//
// Rules that make it sound on x86-64 Linux:
//  1. One thread (S_InitSignals refuses a process with more, SIG_ERR_THREADS).
//  2. S_EnableSignals unblocks the level signals explicitly, whatever the inherited mask held.
//  3. A socket signal the kernel cannot queue arrives as SIGIO; level 1 then polls every socket
//     of the table and feeds the same paths ("^SIGIO" printed at most once per tick).
//  4. The user level runs level 2 directly (S_RunLevel2: level-2 hold taken, __level__ 2): the
//     effect of raising SIGRTMIN+1. Level 1 raises the signal only when it interrupted the user
//     level outside every hold and outside S_Sleep; otherwise it marks level 2 wanted, and the
//     running level 2, the release of the hold or S_Sleep runs it.
//  5. The socket signal stays blocked; what came is taken through its signal descriptor by
//     S_TakeSocketSignals, in the loop (C_SocketLoop: every turn while only the server's own work
//     waits, every few milliseconds while requests from connections wait, not at all while nothing
//     waits and the loop sleeps next) and when S_Sleep's wait ends. S_Sleep never
//     loses a wake-up: it marks itself sleeping before its last look for work, waits until the
//     signal descriptor or a wake counter is readable, and every handler that runs after the
//     mark writes that counter. (Without the descriptor it looks with the level signals blocked
//     and waits in sigsuspend, and the socket signal is delivered there.)
//  6. Handlers save and restore errno; levels 1 and 2 use neither stdio nor the heap.
//  7. Level 1 works until communication is closed (X_quit only stops the main loop).
//  8. Sockets are set up F_SETOWN, F_SETSIG, then O_NONBLOCK|O_ASYNC.
//  9. Hold counters and the deferred work are touched by handlers only as whole words (exchange
//     for the per-socket codes); every take and release of a hold is a compiler fence.
#pragma once
#include <netinet/in.h>

#include <csignal>
#include <cstdint>

#include "tcphdr.h"

struct COMM;
struct NODE;
struct QV_SOCK;
struct EVENT;

// Socket flags (QV_SOCK::sflags).
enum : uint32_t {
  SF_READ = 0x1,
  SF_WRITE = 0x2,
  SF_HUP = 0x4,
  SF_MSG = 0x8,
  SF_EVENTS = 0xF,
  SF_BUSY_SEND = 0x10,
  SF_BUSY_RECV = 0x20,
  SF_QUEUED = 0x100,
  SF_LISTEN = 0x08000000,
  SF_TCP = 0x40000000,
  SF_KINDS = 0x70000000 | SF_LISTEN,
};

typedef int (*TEHandle)(QV_SOCK* ts, EVENT* ev);
typedef int (*TCommHandle)(COMM* cm, int reason);
// Why a direction's handle is called (the `reason`).
enum : int {
  COMM_START = 0,     // send: a packet to write; receive: the memory decision came back
  COMM_TIMER = 1,     // the retransmit timer ran out (level 2's timer-notify list)
  COMM_WRITABLE = 2,  // the socket can take bytes again (or the other direction let go of it)
  COMM_CLOSE = 3,     // the node is shut down
  COMM_ACCEPTED = 6,  // receive only: the connection was just accepted (the hello goes out)
};

// Event block header (datagram path; idle in a TCP-only server). Sized with sizeof.
struct EVENT {
  EVENT* next;
  QV_SOCK* ts;
  int type;  // E_RECV 0, E_MEM 1
  int msglen;
  sockaddr_in sender;
};
enum { E_RECV = 0, E_MEM = 1 };

struct QV_SOCK {
  COMM* cq;       // writers waiting for this socket (through COMM::poll)
  QV_SOCK* req;   // link in the level-2 socket queue
  QV_SOCK* next;  // datagram protocols only
  volatile uint32_t sflags;
  int socket;  // descriptor; -1 = entry free
  int port;
  TEHandle ehandle;
  sockaddr_in sender;
  volatile int recvlen;
  volatile int recvfrom;
  char* volatile recvto;  // null: read and discard
  NODE* node;
  TCP_CONT_HEADER c;
  // The last read found the socket empty and no readiness came since: a new receive target
  // need not read before the next socket signal (which reads into it).
  volatile uint8_t drained;
  // The last read through the stage returned less than it asked for: the socket held no more
  // then, and bytes that came since bring their own signal. The next read is left to one poll of
  // every such socket (S_ReadEmptiedLater, or S_Sleep's wait), which also finds an end of the
  // stream whose signal was taken with the bytes before it. `verify`: listed for that poll.
  uint8_t emptied, verify;
  // Bytes read ahead of the receive target: a read takes what the socket holds (a header with
  // its body, or several frames) in one call; stage[stage_at, stage_end) goes to the next
  // targets before the socket is read again. A target larger than the stage is read straight.
  uint16_t stage_at, stage_end;
  char stage[4096];
};

enum : uint16_t { CF_SEND = 1, CF_RECV = 2, CF_LINKED = 0x1000, CF_NOTIFY = 0x4000 };

struct COMM {
  COMM* poll;   // socket writer list
  COMM* timer;  // timer list
  COMM* req;    // timer-notify list
  NODE* node;
  TCommHandle handle;
  void* pck;  // packet block; on the receive side also COMM_PCK_DUPLICATE
  EVENT* e;
  volatile int timeout;  // timer ticks left; 0 = not armed
  int16_t ssock;
  int16_t socket;
  volatile uint16_t flags;
  int MTU, try_, try2, port;
  uint16_t cmd, packetid, info;
  int size;  // packet bytes: 16 + length
  int cnt;
  int arrived;  // bytes of the current frame written
  int window;   // bytes of the current frame
};

// The receive side's memory decision for a packet id already served (a retransmission): no block
// holds the body, which is read and discarded, with an arrival receipt unless the connection
// skips those.
inline void* const COMM_PCK_DUPLICATE = reinterpret_cast<void*>(-1);
// Whether `pck` is a packet block (not null and not the mark above).
inline bool CommRealPck(const void* p) { return p && p != COMM_PCK_DUPLICATE; }

// Node flags.
enum : uint32_t {
  NF_IDLE = 0x4,
  NF_DEAD = 0x8,
  NF_DEADMASK = 0xC,
  NF_RECV_BODY = 0x10,
  NF_NEED_MEM = 0x20,
  NF_RECV_ERR = 0x200,
  NF_CTL_SEND = 0x400,
  NF_RECV_DONE = 0x800,
  NF_SENDING = 0x1000,
  NF_SEND_ERR = 0x2000,
  NF_SEND_DONE = 0x80000,
  NF_HELLO_WAIT = 0x100000,
  NF_TCP = 0x400000,
  NF_CTL_OWNS = 0x1000000,
  NF_DATA_OWNS = 0x2000000,
  NF_QUEUED = 0x10000000,
  NF_OPENED = 0x20000000,
};

struct NODE {
  NODE* next;
  volatile uint32_t flags;
  uint16_t nodeno;
  uint32_t alive;  // S_TimerTick of the last sign of life (only a time; NF_TCP marks a connection)
  int socket;
  uint16_t skiparrived;
  EVENT* event;
  COMM recv_cm;
  uint32_t recv_no, recv_err, raw_recv_no, raw_recv_err;
  int LPNo;
  uint16_t LastPackets[8];
  COMM send_cm;
  uint32_t send_no, send_err, raw_send_no, raw_send_err;
  sockaddr_in addr;
  uint8_t hdr_paused;  // a body completed while a receipt waited: the next header is read later
  uint32_t opened;     // order of the accept (1, 2, ...): the oldest connection has the lowest
  volatile uint8_t logged_in;  // the server holds a login on it (X_SetNodeLoggedIn)
};

// A snapshot of a node (statistics and listings).
struct NODE_INFO {
  int nodeno;
  uint32_t flags;
  uint32_t idle;  // ticks since alive
  uint32_t send_no, send_err, raw_send_no, raw_send_err;
  uint32_t recv_no, recv_err, raw_recv_no, raw_recv_err;
  char address[100];
};

// Connection opened / closed lines on standard output when StatPrintOk is set. Formatted without
// stdio (they are printed at level 2).
void Stat_OpenStat(const NODE_INFO* info);
void Stat_CloseStat(const NODE_INFO* info);

// ---- Signal levels (siglevel.cpp) ------------------------------------------------------------
extern volatile sig_atomic_t __level__;
extern sigset_t Level1_signals, Level2_signals, HSS;
extern volatile sig_atomic_t CloseCommVan;

enum : int {
  SIG_ERR_MEM = -10,
  SIG_ERR_THREADS = -30,  // more than one thread in the process
};

int S_InitSignals();
void S_EnableSignals();
void S_DisableSignals();
void S_CloseSignals(int test_mode);
int S_SetupTimer(COMM* comm, int ticks);
int S_DeleteTimer(COMM* comm);
void purge_timer();
void signal_sock(QV_SOCK* ts, uint32_t bits);
void S_DetachTs(QV_SOCK* ts);
// The socket's next receive target: (nullptr, 0) the next control header (into ts->c);
// (S_RECV_STOP, 0) no target any more, the staged bytes dropped (the connection closes);
// (nullptr, len) len bytes read and discarded; else len bytes into `to`.
inline char* const S_RECV_STOP = reinterpret_cast<char*>(-1);
void S_RecvTo(QV_SOCK* ts, char* to, int len);
void S_LinkToSocket(COMM* comm);
void S_FreeFromSocket(COMM* comm);
int S_AttachNode(NODE* n);
int S_AttachNodeLevUser(NODE* n);
NODE* S_DetachNode();
// Takes a node out of the node queue wherever it stands (level 2).
void S_UnlinkNode(NODE* n);
// Runs level 2 from the user level, directly, inside a level-2 hold.
void S_RunLevel2();
// Critical sections (see the head comment). Nest freely; the release of the outermost one does
// the deferred work. Level1 holds keep out level 1 and level 2, Level2 holds keep out level 2.
void S_Level1Hold();
void S_Level1Release();
void S_Level2Hold();
void S_Level2Release();
struct S_Level1Section {
  S_Level1Section() { S_Level1Hold(); }
  ~S_Level1Section() { S_Level1Release(); }
  S_Level1Section(const S_Level1Section&) = delete;
  S_Level1Section& operator=(const S_Level1Section&) = delete;
};
struct S_Level2Section {
  S_Level2Section() { S_Level2Hold(); }
  ~S_Level2Section() { S_Level2Release(); }
  S_Level2Section(const S_Level2Section&) = delete;
  S_Level2Section& operator=(const S_Level2Section&) = delete;
};
// The user-level sleep: returns at once when the node queue holds work or `ready` (may be null)
// answers non-zero; runs level 2 itself while sockets, events or timer notifications wait;
// otherwise waits until a socket signal or another signal arrives, takes the socket signals and
// runs level 2 for what they queued. No wake-up is lost (rule 5).
void S_Sleep(int (*ready)());
// True once after S_Sleep took the socket signals at the end of its wait: the loop's next look
// may be left out.
bool S_SocketSignalsFresh();
// The reads left for later (QV_SOCK::emptied): one poll of those sockets, then level 1's read
// for each that has an end or an error waiting; bytes wait for their own signal. User
// level, outside every hold (else nothing is done). C_SocketLoop calls it once the coarse clock
// has moved (a busy server sees such an end within milliseconds), and S_Sleep's wait watches
// the same sockets. Answers whether it polled.
bool S_ReadEmptiedLater();
// The socket signal stays blocked (rule 5). The signals that came are taken here, all at once
// (signalfd), and each socket they name
// gets level 1's work once, at level 1 inside a level-1 hold; level 2 then runs for what that
// queued. So a busy server reads every ready socket in one pass per loop turn instead of being
// interrupted once per arriving frame. Nothing is taken inside a hold or outside the user level.
// Answers the signals taken.
int S_TakeSocketSignals();
// The level-2 hook for the one user request (set by the node table; default: none, 0).
extern int (*L_handle_usr_request_hook)();
// Interval of the tick in microseconds for `ticks` twentieths of a second.
long TickMicros(int ticks);

// Event block pools.
void* QvcAlloc(int big);
void QvcFree(void* block);
int QvcIsBigMem(void* block);

// ---- Socket table (socktab.cpp) --------------------------------------------------------------
enum : int { QV_MAX_SOCKS = 256 };
extern QV_SOCK qvsocks[QV_MAX_SOCKS];
extern QV_SOCK failsafe;
extern char* S_BUFFER;
// The entry of a descriptor, else the first free one, else failsafe (with messages).
QV_SOCK* qv_sock(int handle);
// The entry of a descriptor, or null; never hands out a free entry (level 1 uses it).
QV_SOCK* qv_sock_find(int handle);
void ClearSocketTable();
int allocate_socket(int sock, int recvsize, int sendsize, const sockaddr* addr, socklen_t addrlen);
int allocate_tcp_socket(int port);
int S_EstablishConnection(int fd);
void S_FlushTcp(int sock);
int open_sockets();
void S_ShutDown(QV_SOCK* ts);
void close_sockets();
// The listening socket's level-2 handler (set by the TCP layer; default: accepts nothing).
extern TEHandle Tcp_listen_hook;
// Where the two warnings and the banner go (default: stderr).
extern void (*CommLogHook)(const char* text);
