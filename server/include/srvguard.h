// Guards of the server's one thread against guessing and floods: failed logins counted per
// source address and account and per account across addresses (checked before any password hash
// is computed), a bounded share of the thread for the slow hash, connections closed only after
// their last answer went out, and counted log lines for refused requests.
//
// A login (account X from address A) is examined in this order; "refused early" means refused
// unexamined, without a hash, and logged as a count (rule 6):
//   1. The connection's own failures (srvuser.h) make it wait 1, 2, 4, 8 s; the fifth drops it.
//   2. Failures of the pair (A, X): failure k (1..LOGIN_MAX_FAILURES - 1) makes logins to X from
//      A wait 1000 << (k - 1) ms; failure LOGIN_MAX_FAILURES locks the pair for GUARD_LOCK_MS and
//      drops the connection that made it. Other accounts at A are not held: the desks of a
//      library share one address, and one reader's typing errors never shut the others out.
//   3. A password proven before for X from A (rule 7) is checked against its fast digest at once:
//      a match logs in whatever rules 4 and 5 say, so a user who logged in before gets in during
//      an attack on the account; a mismatch goes on to rule 4.
//   4. Failures of X from any address: failure k makes the slow hash of X wait
//      min(1000 << (k - 1), GUARD_ACCOUNT_WAIT_MAX_MS) ms. Guesses at one account from rotating
//      addresses are so examined about once per GUARD_ACCOUNT_WAIT_MAX_MS at most.
//   5. The slow hash takes at most GUARD_HASH_SHARE_PCT % of the thread: a budget of hash time
//      (at most GUARD_HASH_BURST_MS, refilled at that share of the clock) pays for each hash; an
//      empty budget refuses early. Guesses at many accounts cost the other sessions no more.
//   6. Early refusals are logged as the first line in full and then one count line per
//      GUARD_LOG_EVERY_MS; a flood grows the log by that line, not by a line per login.
//   7. Proven passwords (memory only): once the slow hash proved a password for a stored hash,
//      a fast salted digest of it (SHA-256 crypt, GUARD_PROVEN_ROUNDS rounds, under a salt made
//      once per process, about a millisecond) is kept under that stored hash with the last
//      GUARD_PROVEN_ADDRS addresses it was proven from. A changed password is a new stored hash:
//      the old entry no longer answers. At most GUARD_PROVEN_MAX entries; when full, all are
//      forgotten. The digests never leave the process and are wiped when forgotten.
// A good login clears its pair's record (and the account's, after a slow hash); a record without
// a failure for GUARD_FORGET_MS is forgotten; at most GUARD_ADDR_MAX records of each kind (the
// oldest goes first). Address 0 (no TCP peer: the server's own packets, tests) is never held by
// rule 2.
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

// Milliseconds a login to account acct from addr must still wait at time now (0: examine it).
uint64_t GuardLoginWait(uint32_t addr, const std::string& acct, uint64_t now);
// A failed login to acct from addr at now; the pair's failures in a row after it.
unsigned GuardLoginFailed(uint32_t addr, const std::string& acct, uint64_t now);
// A good login to acct from addr: the pair's record goes.
void GuardLoginOk(uint32_t addr, const std::string& acct);

enum : uint64_t { GUARD_ACCOUNT_WAIT_MAX_MS = 8000 };
// Milliseconds the slow hash of account acct must still wait (rule 4); acct names the account
// as the caller keys it (its record, so that another spelling of the name is the same account).
uint64_t GuardAccountWait(const std::string& acct, uint64_t now);
// A password that did not prove acct was examined at now.
void GuardAccountFailed(const std::string& acct, uint64_t now);
// The slow hash proved acct: its record goes.
void GuardAccountOk(const std::string& acct);

enum : unsigned { GUARD_HASH_SHARE_PCT = 25 };
enum : uint64_t { GUARD_HASH_BURST_MS = 2000 };
// Whether the hash budget allows a slow hash at now (rule 5).
bool GuardHashAllowed(uint64_t now);
// A slow hash took ms milliseconds, ending at now.
void GuardHashSpent(uint64_t now, uint64_t ms);

enum : unsigned { GUARD_PROVEN_MAX = 1024, GUARD_PROVEN_ROUNDS = 1000, GUARD_PROVEN_ADDRS = 8 };
// True when password is the one the slow hash last proved for stored from addr.
bool GuardPasswordProven(const std::string& stored, const char* password, uint32_t addr);
// The slow hash proved password for stored, from addr.
void GuardPasswordProved(const std::string& stored, const char* password, uint32_t addr);

// A login refused early (rule 6): true when the caller is to print its line in full; otherwise it
// was counted into the next count line (GuardTick).
bool GuardEarlyLogWanted(uint64_t now);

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
// Whether GuardTick has anything to look at (a drop waits, a count waits for its line): the main
// loop reads the clock for it only then.
bool GuardTickWanted();

// Everything forgotten; hooks to their defaults.
void GuardResetForTests();
