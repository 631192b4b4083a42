// Per-address guard of the TCP listener and of the receive queues, so that one source cannot
// starve the others:
//   - connection rate: an address may open QvcParameters.conn_rate connections per second (a
//     bucket of that many tokens, refilled at that rate; a new connection takes one);
//   - connection slots: an address may hold QvcParameters.conn_slots connections at once;
//   - node queue: a node may have QvcParameters.node_queue requests waiting in the receive queues;
//     a request past it is dropped (the client sees no answer, as for a lost packet).
// A limit of 0 is off. Defaults (qvcprm.h) are far above what a library's clients use.
//
// The listener runs in the transport's signal levels, so the table is fixed (CONN_GUARD_ADDRS
// entries, open addressing, no allocation) and the clock is clock_gettime. An address that finds
// the table full of addresses still holding connections is admitted unguarded.
//
// Refusals of every kind (the caps above, a full node table, the connection limit, a socket that
// cannot be set up) and the connections that gave way to new ones in a full node table are
// counted, never logged one by one; CONN_GUARD_LOG_MS apart at most, one line tells how many
// since the last line (at the next refusal or turn of the main loop): "TcpAccept: %u connections
// refused (rate %u, slots %u, no node %u, other %u), %u requests dropped, %u gave way, %u peer
// gone".
//
// Error convention: ConnGuardAdmit answers 0 (admitted) or the reason of a refusal.
#pragma once
#include <cstdint>

enum : unsigned { CONN_GUARD_ADDRS = 1024 };
enum : uint64_t { CONN_GUARD_LOG_MS = 1000 };
enum : int {
  CONN_REFUSED_RATE = 1,
  CONN_REFUSED_SLOTS = 2,
  CONN_REFUSED_NODE = 3,
  CONN_REFUSED_OTHER = 4
};

// A connection from addr (IPv4, network byte order) asks to be accepted: 0 admitted (it holds a
// slot until ConnGuardRelease), else CONN_REFUSED_RATE or CONN_REFUSED_SLOTS.
int ConnGuardAdmit(uint32_t addr);
// A connection admitted from addr has closed.
void ConnGuardRelease(uint32_t addr);
// 1 when a request of node may still be queued (below the node-queue limit with `queued` waiting).
int ConnGuardQueueRoom(int queued);
// The connections addr holds now (tests, listings).
unsigned ConnGuardSlots(uint32_t addr);
// Refused since start: connections for rate, for slots; requests dropped for a full node queue.
void ConnGuardCounts(uint64_t* rate, uint64_t* slots, uint64_t* dropped);
// Notes a dropped request (counted, logged like the refusals).
void ConnGuardDropped(int node);
// Notes a connection refused by the transport itself (CONN_REFUSED_NODE or CONN_REFUSED_OTHER).
void ConnGuardRefused(int why);
// Notes a connection that was not logged in and gave way to a new one in a full node table.
void ConnGuardGaveWay();
// A socket error of a connection: true when it only says that the peer went away (reset, broken
// pipe, aborted, timed out), which is counted into the summary line ("peer gone") instead of a
// line each; false for any other error, which the caller reports itself.
bool ConnGuardPeerGone(int err);
// Whether err only says that the peer went away (not counted).
bool ConnGuardIsPeerGone(int err);
// The count line of refusals and drops not yet told, once CONN_GUARD_LOG_MS passed since the last
// (the main loop calls it each turn, so a burst's tail is told even when nothing follows it).
void ConnGuardTick();
// Clock seam (milliseconds, monotonic) and a clean table.
extern uint64_t (*ConnGuardClockHook)();
void ConnGuardReset();
