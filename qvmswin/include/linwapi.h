// Win32-style primitives over POSIX threads: critical sections, thread-local slots, Sleep, and the
// event object on which handle waits and the message queue are built.
//
// The functions keep the Win32 names and argument lists; failures are reported the POSIX way: a
// Win32-style failure value with errno set.
#pragma once
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <vector>

typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int BOOL;
typedef void* LPVOID;
typedef uint16_t ATOM;
typedef intptr_t LONG_PTR;  // a pointer-wide "long" (window-procedure slot)

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef pthread_mutex_t CRITICAL_SECTION;
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

namespace linwapi {
class Handle;
}
// A handle is a reference-counted object over an event (linwhandle.h).
typedef linwapi::Handle* HANDLE;

enum : DWORD {
  INFINITE = 0xFFFFFFFFu,
  WAIT_OBJECT_0 = 0,
  WAIT_TIMEOUT = 258,
  WAIT_FAILED = 0xFFFFFFFFu,
  TLS_OUT_OF_INDEXES = 0xFFFFFFFFu,
};

extern "C" {
void InitializeCriticalSection(LPCRITICAL_SECTION lpcs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpcs);
void EnterCriticalSection(LPCRITICAL_SECTION lpcs);
void LeaveCriticalSection(LPCRITICAL_SECTION lpcs);
void DeleteCriticalSection(LPCRITICAL_SECTION lpcs);

DWORD TlsAlloc(void);
void TlsFree(DWORD dwTlsIndex);
BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);
LPVOID TlsGetValue(DWORD dwTlsIndex);

void Sleep(DWORD Milliseconds);
}

namespace linwapi {

// TlsAlloc with a function called with the thread's non-null value when a thread other than the
// main thread ends (the pthread key destructor); nullptr for none.
DWORD TlsAllocEx(void (*destructor)(void*));

// A finite time-out this large (2^31 ms or more) is taken as no time limit.
inline DWORD normalize_timeout(DWORD ms) { return ms >= 0x80000000u ? INFINITE : ms; }

class noncopiable {
 protected:
  noncopiable() = default;
  ~noncopiable() = default;

 public:
  noncopiable(const noncopiable&) = delete;
  noncopiable& operator=(const noncopiable&) = delete;
};

// One recursive mutex.
class auto_critical_section : noncopiable {
 public:
  auto_critical_section();
  ~auto_critical_section();
  void enter() { pthread_mutex_lock(&m_cs); }
  void leave() { pthread_mutex_unlock(&m_cs); }

 private:
  pthread_mutex_t m_cs;
};

class lock_critical_section : noncopiable {
 public:
  explicit lock_critical_section(auto_critical_section& cs) : m_cs(cs) { m_cs.enter(); }
  ~lock_critical_section() { m_cs.leave(); }

 private:
  auto_critical_section& m_cs;
};

// A point on the monotonic clock (or a duration) as seconds and microseconds.
class timeval_time {
 public:
  timeval Time;

  timeval_time() {
    Time.tv_sec = 0;
    Time.tv_usec = 0;
  }
  timeval_time(const timeval& tv) : Time(tv) {}
  timeval_time& operator=(const timeval& tv) {
    Time = tv;
    return *this;
  }

  // The current time on the monotonic clock.
  timeval_time& now();
  // A millisecond count as seconds and microseconds.
  timeval_time& fill_ms(DWORD ms);
  // Adds milliseconds; microseconds above 999999 carry into the seconds.
  timeval_time& add(DWORD ms);
  timeval_time& operator+=(DWORD ms) { return add(ms); }
  // The difference, normalized so that the microseconds lie in 0 .. 999999.
  timeval_time operator-(const timeval_time& other) const;
  // The value in milliseconds (signed, also for a negative normalized difference).
  int64_t duration() const { return int64_t(Time.tv_sec) * 1000 + Time.tv_usec / 1000; }
  void fill_timespec(timespec& ts) const {
    ts.tv_sec = Time.tv_sec;
    ts.tv_nsec = long(Time.tv_usec) * 1000;
  }
  operator timeval() const { return Time; }
};

enum EVENT_IMPL_TYPE { AutoResetEvent = 0, ManualResetEvent = 1, SpecialEvent = 2 };

typedef std::atomic<int32_t> ATOMIC_TYPE;

// An event: a signal flag with a condition variable, and the subscribed events that are signalled
// together with it (the private waiter events of the multi-object waits: 8 in fixed slots, any
// more in an overflow list).
class TEventHandleImpl : noncopiable {
 public:
  enum { MaxSubscribers = 8 };

  TEventHandleImpl(EVENT_IMPL_TYPE type, bool initial_state);
  virtual ~TEventHandleImpl();

  void lock() { pthread_mutex_lock(&m_lock); }
  void unlock() { pthread_mutex_unlock(&m_lock); }

  // Signals the event (and its subscribers) through the registry.
  void Set();
  // Clears the signal.
  void Reset();
  // 0 when the event is (or becomes) signalled, 258 when the time ran out, 0xFFFFFFFF on failure.
  // Only a SpecialEvent is reset by a successful wait.
  DWORD Wait(DWORD TimeOut);
  // Tests the event; consumes the signal of an auto-reset event.
  bool signalled();

  // Subscriptions: the caller holds the registry's SubscriberLock. The first 8 subscribers sit in
  // fixed slots, further ones in an overflow list, so no wait ever goes unwoken. subscribe may
  // throw std::bad_alloc when the overflow list cannot grow.
  void subscribe(TEventHandleImpl* other);
  void unsubscribe(TEventHandleImpl* other);
  // Signals every subscriber (the overflow list from its end, then slot 7 down to 0), then the
  // event itself; under the event's lock.
  void signal();

  EVENT_IMPL_TYPE type() const { return m_type; }
  bool is_set() const { return m_signal.load() != 0; }

  static void calc_timeout(timespec& spec, DWORD ms);

  int32_t addref() { return ++m_refcnt; }
  // Drops one reference; the event deletes itself at 0. Returns the new count.
  int32_t release();

 protected:
  void _signal();
  void _reset();

 private:
  pthread_mutex_t m_lock;
  pthread_cond_t m_event;
  ATOMIC_TYPE m_signal;
  EVENT_IMPL_TYPE m_type;
  TEventHandleImpl* m_Subscribers[MaxSubscribers];
  ATOMIC_TYPE m_refcnt;
  std::vector<TEventHandleImpl*> m_MoreSubscribers;
};

// The process-wide event registry. SubscriberLock serializes every change of subscriptions and
// every Set, so a signal never falls between a wait's test of an object and its subscription.
class WaitForMultipleEvents : noncopiable {
 public:
  enum { MaxObjects = 8 };
  enum : DWORD { OBJ_NOTHING = 0, OBJ_SIGNALLED = 1, OBJ_SUBSCRIBED = 2 };

  static WaitForMultipleEvents& Instance();

  void setevent(TEventHandleImpl* p);
  void resetevent(TEventHandleImpl* p);
  void release_event(TEventHandleImpl* p);

  // Fills objects with the handles' events; EINVAL for a null handle, EPERM for a handle without
  // the synchronize right. 0 or 0xFFFFFFFF.
  DWORD check(DWORD count, const HANDLE* handles, TEventHandleImpl** objects);
  DWORD wait(DWORD count, const HANDLE* handles, BOOL WaitAll, DWORD TimeOut);
  // Waits on up to 8 events: for any, the index of the one that ended the wait (only that
  // object's auto-reset signal is consumed); for all, 0 once every object is signalled at the same
  // time (only then are auto-reset signals consumed); 258 on time-out; 0xFFFFFFFF with errno on
  // failure (EINVAL: more than 8 objects or a null one).
  DWORD wait(DWORD count, TEventHandleImpl* const* events, BOOL WaitAll, DWORD TimeOut);

  auto_critical_section SubscriberLock;

 private:
  WaitForMultipleEvents() = default;
};

}  // namespace linwapi
