// Per-address guard of the TCP listener and the receive queues; see connguard.h.
#include "connguard.h"

#include <errno.h>
#include <time.h>

#include "qvcprm.h"
#include "sigprint.h"

namespace {

// Limits connections per address by rate and by number held, and reports refusals in summary
// lines. Entries live in a fixed table with linear probing, where each address has a token bucket
// and a slot count. ConnGuardAdmit takes a slot and ConnGuardRelease gives it back, so each
// admitted connection needs one release. The event functions raise running totals, and MaybeLine
// prints their growth since the last line.
struct Entry {
  uint32_t addr;    // 0: free
  uint32_t slots;   // connections held
  uint64_t tokens;  // thousandths of a connection
  uint64_t at;      // clock of the last refill
};
Entry g_tab[CONN_GUARD_ADDRS];
// Running totals; the matching Line variables hold their values at the last printed line.
uint64_t g_rate = 0, g_slots = 0, g_dropped = 0, g_node = 0, g_other = 0, g_gave = 0, g_gone = 0;
uint64_t g_lineAt = 0, g_rateLine = 0, g_slotsLine = 0, g_droppedLine = 0, g_nodeLine = 0,
         g_otherLine = 0, g_gaveLine = 0, g_goneLine = 0;

uint64_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

unsigned Slot(uint32_t addr) { return (addr * 2654435761u) % CONN_GUARD_ADDRS; }

uint64_t Cap() { return uint64_t(QvcParameters.conn_rate) * 1000u; }

// Milliseconds times connections per second gives thousandths of a connection. At conn_rate 5, 200
// ms add 1000, one connection, and the bucket stops at 5000, one second's worth.
void Refill(Entry* e, uint64_t now) {
  uint64_t cap = Cap();
  uint64_t add = (now - e->at) * uint64_t(QvcParameters.conn_rate);
  e->tokens = e->tokens + add >= cap ? cap : e->tokens + add;
  e->at = now;
}

// The entry of addr, made when missing (a free entry, or one idle: no slot and a full bucket);
// null when the table holds no room.
Entry* Find(uint32_t addr, uint64_t now, bool make) {
  unsigned h = Slot(addr);
  Entry* reuse = nullptr;
  for (unsigned i = 0; i < CONN_GUARD_ADDRS; ++i) {
    Entry* e = &g_tab[(h + i) % CONN_GUARD_ADDRS];
    if (e->addr == addr) return e;
    if (!make) {
      // Entries are replaced in place and freed only by the full reset, so no gap opens in a probe
      // chain and the first free entry ends the search.
      if (e->addr == 0) return nullptr;
      continue;
    }
    if (e->addr == 0) {
      if (!reuse) reuse = e;
      break;
    }
    // An idle entry with a full bucket equals a new one, so replacing it forgets nothing that
    // limits its address. It is refilled first because its tokens date from its last use.
    if (!reuse && e->slots == 0) {
      Refill(e, now);
      if (e->tokens >= Cap()) reuse = e;
    }
  }
  if (!make || !reuse) return nullptr;
  *reuse = Entry{addr, 0, Cap(), now};
  return reuse;
}

// Whether anything was counted since the last line (the counts only grow).
bool CountedSinceLine() {
  return g_rate != g_rateLine || g_slots != g_slotsLine || g_dropped != g_droppedLine ||
         g_node != g_nodeLine || g_other != g_otherLine || g_gave != g_gaveLine ||
         g_gone != g_goneLine;
}

void MaybeLine(uint64_t now) {
  // Lines are at least CONN_GUARD_LOG_MS apart; counts arriving sooner stay pending for a later
  // call.
  if (now - g_lineAt < CONN_GUARD_LOG_MS || !CountedSinceLine()) return;
  uint64_t r = g_rate - g_rateLine, s = g_slots - g_slotsLine, d = g_dropped - g_droppedLine;
  uint64_t n = g_node - g_nodeLine, o = g_other - g_otherLine, g = g_gave - g_gaveLine;
  uint64_t x = g_gone - g_goneLine;
  SignalPrintf(
      "TcpAccept: %u connections refused (rate %u, slots %u, no node %u, other %u), "
      "%u requests dropped, %u gave way, %u peer gone",
      unsigned(r + s + n + o), unsigned(r), unsigned(s), unsigned(n), unsigned(o), unsigned(d),
      unsigned(g), unsigned(x));
  // Moving every mark to its total makes the next line start from zero: a total of 12 with a mark
  // of 5 prints 7.
  g_goneLine = g_gone;
  g_lineAt = now;
  g_rateLine = g_rate;
  g_slotsLine = g_slots;
  g_droppedLine = g_dropped;
  g_nodeLine = g_node;
  g_otherLine = g_other;
  g_gaveLine = g_gave;
}

}  // namespace

uint64_t (*ConnGuardClockHook)() = MonotonicMs;

// Returns 0 to admit, otherwise the reason for refusal. With both limits off nothing is tracked.
int ConnGuardAdmit(uint32_t addr) {
  if (QvcParameters.conn_rate <= 0 && QvcParameters.conn_slots <= 0) return 0;
  uint64_t now = ConnGuardClockHook();
  Entry* e = Find(addr, now, false);
  if (!e) e = Find(addr, now, true);
  if (!e) return 0;  // no room to track it
  int why = 0;
  // Slots are checked before the rate, so a refusal for slots costs no token.
  if (QvcParameters.conn_slots > 0 && e->slots >= uint32_t(QvcParameters.conn_slots)) {
    why = CONN_REFUSED_SLOTS;
    ++g_slots;
  } else if (QvcParameters.conn_rate > 0) {
    Refill(e, now);
    if (e->tokens < 1000) {
      why = CONN_REFUSED_RATE;
      ++g_rate;
    } else {
      e->tokens -= 1000;
    }
  }
  // The slot is counted even when only the rate limit is on, which also keeps Find from reusing
  // the entry while connections are held.
  if (!why) ++e->slots;
  MaybeLine(now);
  return why;
}

void ConnGuardRelease(uint32_t addr) {
  // A lookup without make never uses the time, so 0 will do. An untracked address or a zero count
  // is left alone, which keeps the unsigned count from wrapping.
  Entry* e = Find(addr, 0, false);
  if (e && e->slots) --e->slots;
}

// A node_queue of 0 or less means no limit; with 8, a queue of 7 has room and one of 8 has none.
int ConnGuardQueueRoom(int queued) {
  return QvcParameters.node_queue <= 0 || queued < QvcParameters.node_queue ? 1 : 0;
}

void ConnGuardDropped(int) {
  ++g_dropped;
  MaybeLine(ConnGuardClockHook());
}

void ConnGuardRefused(int why) {
  // Every reason except CONN_REFUSED_NODE counts as other.
  ++(why == CONN_REFUSED_NODE ? g_node : g_other);
  MaybeLine(ConnGuardClockHook());
}

void ConnGuardGaveWay() {
  ++g_gave;
  MaybeLine(ConnGuardClockHook());
}

bool ConnGuardIsPeerGone(int err) {
  return err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ETIMEDOUT ||
         err == ENOTCONN;
}

// Counts the error only when it means a lost peer; ConnGuardIsPeerGone makes the same test without
// counting.
bool ConnGuardPeerGone(int err) {
  if (!ConnGuardIsPeerGone(err)) return false;
  ++g_gone;
  MaybeLine(ConnGuardClockHook());
  return true;
}

// The main loop calls this every turn: the clock is read only when a line may have something to
// tell.
void ConnGuardTick() {
  if (CountedSinceLine()) MaybeLine(ConnGuardClockHook());
}

unsigned ConnGuardSlots(uint32_t addr) {
  Entry* e = Find(addr, 0, false);
  return e ? e->slots : 0;
}

// Gives totals since start or reset, not since the last line; null pointers are skipped.
void ConnGuardCounts(uint64_t* rate, uint64_t* slots, uint64_t* dropped) {
  if (rate) *rate = g_rate;
  if (slots) *slots = g_slots;
  if (dropped) *dropped = g_dropped;
}

// Also forgets the slots held and restores the real clock, so a test must set its clock hook after
// this call.
void ConnGuardReset() {
  for (Entry& e : g_tab) e = Entry{};
  g_rate = g_slots = g_dropped = g_node = g_other = g_gave = g_gone = 0;
  g_lineAt = g_rateLine = g_slotsLine = g_droppedLine = g_nodeLine = g_otherLine = g_gaveLine = 0;
  g_goneLine = 0;
  ConnGuardClockHook = MonotonicMs;
}
