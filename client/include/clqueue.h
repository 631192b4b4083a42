// Thread-safe queues of the client runtime, and the event object they signal.
//
// TQueue<T> keeps pointers (it owns the list, not the items) in arrival order and a manual-reset
// event that is signalled while items remain, so a consumer never sleeps on a non-empty queue.
// TPriorityQueue<Packet> orders packets by the priority in bits 0-1 of their header's `error`
// word: higher first, equal priorities in arrival order. Get codes:
//   0 an item was taken   1 the item taken was null   2 time-out   3 the extra handle was signalled
//   4 the wait failed or an error occurred            5 the queue was empty
// With the rethrow flag an exception inside Get or Put reaches the caller instead of becoming a
// code; with the keep-signalled flag the event is not reset when the queue runs empty.
#pragma once
#include <cerrno>
#include <cstdint>
#include <exception>
#include <list>

#include "clhandles.h"
#include "linwhandle.h"
#include "packet.h"
#include "vkexcept.h"

enum : int {
  QGET_OK = 0,
  QGET_NULL = 1,
  QGET_TIMEOUT = 2,
  QGET_EXTRA = 3,
  QGET_ERROR = 4,
  QGET_EMPTY = 5
};
// Visit results of Process.
enum : unsigned { QVISIT_TAKE = 1, QVISIT_STOP = 2 };

template <class T>
class TQueue : public CEvent {
 public:
  class process_item {
   public:
    virtual ~process_item() = default;
    virtual unsigned visit(T* item) = 0;
  };

  explicit TQueue(bool rethrow = false, bool keep_signalled = false)
      : Rethrow(rethrow), KeepSignalled(keep_signalled) {}
  // The items still listed are not released.
  ~TQueue() override = default;

  // Appends, without lock or signal: the caller holds the lock.
  virtual void Push(T* item) { Items.push_back(item); }

  // timeout_ms 0: no wait; -1: no limit.
  virtual int Get(T** out, int32_t timeout_ms, HANDLE extra, bool remove) {
    *out = nullptr;
    try {
      if (timeout_ms != 0) {
        HANDLE hs[2] = {Handle(), extra};
        DWORD r = WaitForMultipleObjects(extra ? 2 : 1, hs, FALSE,
                                         timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
        if (r == 1) return QGET_EXTRA;
        if (r == WAIT_TIMEOUT) return QGET_TIMEOUT;
        if (r != 0) return QGET_ERROR;
      }
      linwapi::lock_critical_section l(Lock);
      if (Items.empty()) {
        if (!KeepSignalled) Reset();
        return QGET_EMPTY;
      }
      *out = Items.front();
      if (remove) Items.pop_front();
      int code = *out ? QGET_OK : QGET_NULL;
      if (!Items.empty())
        Set();
      else if (!KeepSignalled)
        Reset();
      return code;
    } catch (const std::exception&) {
      if (Rethrow) throw;
      return QGET_ERROR;
    }
  }

  virtual int Put(T* item) {
    try {
      linwapi::lock_critical_section l(Lock);
      Push(item);
      Set();
      return 1;
    } catch (const std::exception&) {
      if (Rethrow) throw;
      return 0;
    }
  }

  // Visits the items in queue order (the caller holds the lock). The list is rebuilt through Push,
  // so the order rule holds afterwards; a null entry is kept, once, at the end.
  void Process(process_item& v) {
    std::list<T*> old;
    old.swap(Items);
    bool had_null = false, stopped = false;
    for (T* item : old) {
      if (!item) {
        had_null = true;
        continue;
      }
      if (!stopped) {
        unsigned r = v.visit(item);
        if (r & QVISIT_STOP) stopped = true;
        if (r & QVISIT_TAKE) continue;
      }
      Push(item);
    }
    if (had_null) Items.push_back(nullptr);
    if (!Items.empty())
      Set();
    else if (!KeepSignalled)
      Reset();
  }

  void Enter() { Lock.enter(); }
  void Leave() { Lock.leave(); }
  size_t Size() {
    linwapi::lock_critical_section l(Lock);
    return Items.size();
  }

 protected:
  std::list<T*> Items;
  linwapi::auto_critical_section Lock;
  bool Rethrow;
  bool KeepSignalled;
};

// Priority of a queued packet: bits 0-1 of its header's error word.
inline unsigned PacketPriority(Packet* p) { return GetPacketMem(p)->error & 3u; }

template <class T>
class TPriorityQueue : public TQueue<T> {
 public:
  using TQueue<T>::TQueue;
  // In front of the first entry that is null or of lower priority; else at the end.
  void Push(T* item) override {
    if (!item) {
      this->Items.push_back(item);
      return;
    }
    unsigned pr = PacketPriority(item);
    for (auto it = this->Items.begin(); it != this->Items.end(); ++it)
      if (!*it || PacketPriority(*it) < pr) {
        this->Items.insert(it, item);
        return;
      }
    this->Items.push_back(item);
  }
};

// Takes out the first packet whose header carries the packet id looked for.
class CKillPacket : public TQueue<Packet>::process_item {
 public:
  explicit CKillPacket(uint16_t id) : Id(id) {}
  unsigned visit(Packet* p) override {
    if (GetPacketMem(p)->packetid != Id) return 0;
    Found = p;
    return QVISIT_TAKE | QVISIT_STOP;
  }
  uint16_t Id;
  Packet* Found = nullptr;
};
