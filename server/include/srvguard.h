// Guards of the server's one thread against a single source address: failed logins counted per
// address across connections (checked before any password hash is computed), connections closed
// only after their last answer went out, and counted log lines for refused pre-login requests.
//
// Login failures of an address (state per IPv4 address, memory only); a failure here is a
// password that did not prove the account (an unknown or locked account included):
//   1. Failure k (1..LOGIN_MAX_FAILURES - 1) makes every login from the address wait
//      1000 << (k - 1) ms (1, 2, 4, 8 s): a login before then is refused unexamined (no hash).
//   2. Failure LOGIN_MAX_FAILURES locks the address for GUARD_LOCK_MS; the connection that made
//      it is dropped once its refusal went out. After the lock one more failure locks it again.
//   3. A good login from the address clears its record; a record without a failure for
//      GUARD_FORGET_MS is forgotten. At most GUARD_ADDR_MAX records: the oldest goes first.
// So each address costs the main loop at most one hash check per wait, whatever the number of
// connections it opens. Address 0 (no TCP peer: the server's own packets, tests) is never guarded.
//
// Error convention: the functions do not fail.
#pragma once
#include <cstdint>
#include <string>

enum : uint64_t {
  GUARD_LOCK_MS = 60000,
  GUARD_FORGET_MS = 15 * 60000,
  GUARD_DROP_WAIT_MS = 2000,  // the longest a dropped connection waits for its last answer
};
enum : unsigned { GUARD_ADDR_MAX = 4096 };

// The IPv4 address (network byte order) of a node's peer, 0 when none. Default: the transport's
// X_NodeAddress. A test seam.
extern uint32_t (*GuardNodeAddressHook)(int node);
// Drops a node's connection. Default: the transport's X_DropClient. A test seam.
extern int (*GuardDropClientHook)(int node);

// Milliseconds a login from addr must still wait at time now (0: it may be examined).
uint64_t GuardLoginWait(uint32_t addr, uint64_t now);
// A failed login from addr at now; the address's failures in a row after it.
unsigned GuardLoginFailed(uint32_t addr, uint64_t now);
// A good login from addr: its record goes.
void GuardLoginOk(uint32_t addr);

// Passwords proven recently (memory only). The slow hash of a stored password costs the main loop
// about 0.1 s, so a client that logs in again and again with a good password would hold every other
// session that long each time. Once the slow hash has proven a password for a stored hash, a fast
// salted digest of it (SHA-256 crypt, GUARD_PROVEN_ROUNDS rounds, under a salt made once per
// process, about a millisecond) is kept under that stored hash:
//   1. Only a match is answered from the kept digest. A password that differs from it goes through
//      the slow hash as before, and the failure rules above count it.
//   2. A changed password is a new stored hash: the old entry no longer answers.
//   3. At most GUARD_PROVEN_MAX entries; when full, all are forgotten. The digests never leave the
//      process and are wiped when forgotten.
enum : unsigned { GUARD_PROVEN_MAX = 1024, GUARD_PROVEN_ROUNDS = 1000 };
// True when password is the one the slow hash last proved for stored.
bool GuardPasswordProven(const std::string& stored, const char* password);
// The slow hash proved password for stored.
void GuardPasswordProved(const std::string& stored, const char* password);

// Drops the node's connection once nothing is queued or being sent to it any more (or after
// GUARD_DROP_WAIT_MS), so that its last answer reaches the client first.
void GuardDropAfterSend(int node, uint64_t now);

// A request refused because its node is not logged in: the first of a node is logged in full
// (the caller prints it when this answers true); later ones are counted, and one line per node
// and GUARD_LOG_EVERY_MS tells how many were refused since.
bool GuardRefusedLogWanted(int node, uint64_t now);
enum : uint64_t { GUARD_LOG_EVERY_MS = 10000 };

// One turn of the main loop: pending drops, count lines. now: the millisecond clock.
void GuardTick(uint64_t now);

// Everything forgotten; hooks to their defaults.
void GuardResetForTests();
