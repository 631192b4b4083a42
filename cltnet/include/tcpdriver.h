// The client's TCP driver: one connection to the server, a network thread that owns the socket,
// a priority send queue, kept copies of sent requests and their timers.
//
// Connection states: down -> connecting (socket, 4 s connect timer; AbortConnect ends it at once)
// -> up (hello answered) ->
// closing (close frame queued) -> down. The output holds at most one data frame at a time.
// Timers (key kind << 16 | packet id) run on the monotonic clock in milliseconds:
//   0x01 send deadline (count x 550): the packet goes back to its owner as refused
//   0x02 reply deadline (count x 1100 + 550): kept copy freed, owner told of the time-out
//   0x04 connect (4000): the attempt fails with -30 / ETIMEDOUT
//   0x08 resend (500 after a refusal for want of memory)
//   0x10 kept copy (34 100): freed
//   0x20 receive retry (500 after no memory for a received frame)
//
// Waking the network thread: SIGUSR2 sent to it (pthread_kill). The thread keeps SIGUSR2 blocked
// except inside its ppoll, so a wake-up sent while it is busy stays pending and ends the next
// wait at once; the signal has an empty handler (installed here when the process has none).
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "clqueue.h"
#include "sendflags.h"
#include "tcpproto.h"

struct _tevent_;
struct TManager;

// An object handed to the communication thread to be destroyed there (PostToCommThread,
// DisposeObject).
class INetworkObject {
 public:
  virtual ~INetworkObject() = default;
};

class INetworkDriverEvents {
 public:
  virtual ~INetworkDriverEvents() = default;
  // An answer; the owner takes the packet.
  virtual void OnPacketServiced(Packet* pck) = 0;
  // A request given back unsent (send deadline): the owner takes it.
  virtual void OnPacketRefused(Packet* pck, int reason) = 0;
  virtual void OnTimeOut(uint16_t id, uint16_t sender, int reason) = 0;
  // The connection ended with this error (0: closed by the server).
  virtual void OnNetworkError(int err) = 0;
  // Every packet before it is queued, its header stamped: the packet to send instead (it may be a
  // wrapped copy; the owner then frees the original), or null when it cannot be sent (the owner
  // has freed it and the send fails).
  virtual Packet* OnOutgoingPacket(Packet* pck) { return pck; }
  // The connection is going away (disconnect asked for, or the server closed the stream): waits
  // for answers should end.
  virtual void OnAbortWaits() {}
  // A connection attempt starts (addresses resolved).
  virtual void OnConnecting() {}
  // Hands an object to the communication thread, which destroys it through DisposeObject; true
  // when it was posted.
  virtual bool PostToCommThread(INetworkObject*) { return false; }
};

class CTcpNetDriver : private ITcpProtocolEvents {
 public:
  CTcpNetDriver();
  ~CTcpNetDriver() override;

  // Starts the network thread. False when it cannot start.
  bool Init(INetworkDriverEvents* events, const std::string& server, const std::string& local);
  // Connects and waits for the attempt to end: 0 connected, 3 local set-up error or bad address,
  // 14 already connected, -30 (errno set) refused, failed or timed out.
  int Connect();
  // Queues the close frame and waits until the connection is down.
  int Disconnect();
  // Shut-down: a connect attempt in progress ends at once (-30, EINTR) instead of running out its
  // 4-second timer, and every later Connect fails the same way. Any thread.
  void AbortConnect();
  // Ends the network thread (connection closed first).
  void Terminate();
  // The packet id, or 0 (packet null, no valid sender, queue failure); the driver takes the packet
  // either way (freed on failure).
  uint16_t SendPacket(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply);
  void KillPacket(uint16_t id);
  bool IsKilled(uint16_t id);
  // A new packet id (2, 4, ... 65534, 2, ...).
  uint16_t NewPacketId();
  bool IsConnected() const { return Connected.load(); }
  // The next event of the manager, waiting at most 100 ms (the communication thread's wait).
  _tevent_* PollEvent(TManager* manager);
  // Destroys the object (null: nothing).
  void DisposeObject(INetworkObject* obj) { delete obj; }
  // The local and the server's socket address of the last attempt (the local one as bound once the
  // connection is up); all zero before the first.
  void GetAddresses(sockaddr_in& local, sockaddr_in& remote);
  // For tests: replaces the millisecond clock.
  static void SetClock(int64_t (*now_ms)());

 private:
  struct Timer {
    int64_t Due;
    uint16_t Value;
    Packet* Pck;
  };
  static void* ThreadMain(void* self);
  void Loop();
  void ConnectSocket();
  void CloseSocket();
  void HandleRead();
  void HandleWrite();
  void RunTimers();
  void Wake();
  void SetTimerLocked(uint32_t kind, uint16_t id, uint32_t ms, uint16_t value, Packet* pck);
  Packet* TakeTimerLocked(uint32_t kind, uint16_t id);
  void RemoveIdLocked(uint16_t id, uint32_t kinds);
  void EndConnection(int err, bool report);
  void FailAttempt(int err);

  // ITcpProtocolEvents
  void OnHello(uint16_t node, uint16_t magic) override;
  void OnNoMemory(uint16_t id) override;
  void OnPacket(Packet* pck) override;
  Packet* AllocReceive(size_t n) override;

  INetworkDriverEvents* Events = nullptr;
  std::string ServerText, LocalText;
  std::recursive_mutex Lock;  // timers, ids, kill ring
  std::map<uint32_t, Timer> Timers;
  CPacketIds Ids;
  TPriorityQueue<Packet> SendQueue{true, false};
  CTcpProtocol Proto{*this};
  int Sock = -1;
  pthread_t Thread{};
  bool ThreadStarted = false;
  bool ThreadRunning = false;  // under Lock: wake-ups may be sent
  std::atomic<bool> Connected{false};
  std::atomic<bool> Stop{false};
  std::atomic<bool> ConnectRequest{false}, DisconnectRequest{false}, ConnectAborted{false};
  std::atomic<uint16_t> Node{0xFFFF};
  bool Connecting = false;
  bool TcpUp = false;  // the TCP connect completed (the hello may still be due)
  bool Retry = false;
  std::mutex StateLock;
  std::condition_variable StateChanged;
  bool AttemptDone = false;
  int Status = 0, LastErrno = 0;
  sockaddr_in LocalAddr{}, RemoteAddr{};
};
