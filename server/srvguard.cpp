// Guards against a single source address; see srvguard.h.
#include "srvguard.h"

#include <arpa/inet.h>
#include <crypt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "srvlog.h"
#include "srvuser.h"
#include "tcpframe.h"

namespace {

// Used by the pair table and the account table alike: nextTry gives the waiting time, last decides
// what Forget removes.
struct AddrRecord {
  unsigned failures = 0;
  uint64_t nextTry = 0;  // examined again from here
  uint64_t last = 0;     // the last failure
};
// Stored hash -> the fast digest of the password the slow hash proved for it, and the addresses
// it was proven from (the latest last).
struct ProvenEntry {
  std::string digest;
  std::vector<uint32_t> addrs;
};
std::unordered_map<std::string, ProvenEntry>& Proven() {
  static std::unordered_map<std::string, ProvenEntry> m;
  return m;
}

void ForgetProven() {
  // clear() alone would leave the digests readable in freed memory, so their bytes are overwritten
  // first.
  for (auto& e : Proven()) explicit_bzero(&e.second.digest[0], e.second.digest.size());
  Proven().clear();
}

// The fast digest of a password under this process's salt; empty when crypt fails.
std::string FastDigest(const char* password) {
  // Kept for the life of the process, since digests can be compared only under the same salt. If
  // generating it fails it stays empty and the next call tries again.
  static std::string salt;
  if (salt.empty()) {
    char* s = crypt_gensalt_ra("$5$", GUARD_PROVEN_ROUNDS, nullptr, 0);
    if (!s) return std::string();
    salt = s;
    free(s);
  }
  auto data = std::make_unique<crypt_data>();
  memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_r(password, salt.c_str(), data.get());
  // crypt_r can report failure with a string that does not start with '$'; that counts as no
  // digest.
  std::string out = h && h[0] == '$' ? std::string(h) : std::string();
  explicit_bzero(data.get(), sizeof(crypt_data));
  return out;
}

// Failures of (address, account) pairs and of accounts.
typedef std::pair<uint32_t, std::string> PairKey;
std::map<PairKey, AddrRecord>& Addrs() {
  static std::map<PairKey, AddrRecord> m;
  return m;
}
std::map<std::string, AddrRecord>& Accounts() {
  static std::map<std::string, AddrRecord> m;
  return m;
}

// The slow hash's budget, in hundredths of a millisecond (rule 5).
struct HashBudget {
  int64_t credit = int64_t(GUARD_HASH_BURST_MS) * 100;
  uint64_t at = 0;
  bool started = false;
};
HashBudget& Budget() {
  static HashBudget b;
  return b;
}
void Refill(uint64_t now) {
  HashBudget& b = Budget();
  // The first call, or a clock that went back, only sets the time. Otherwise the unsigned
  // difference would wrap to a huge value.
  if (!b.started || now < b.at) {
    b.started = true;
    b.at = now;
    return;
  }
  int64_t cap = int64_t(GUARD_HASH_BURST_MS) * 100;
  // Milliseconds times percent give hundredths of a millisecond: at a share of 20, 50 ms passed
  // add 1000, which is 10 ms of hashing.
  int64_t add = int64_t(now - b.at) * int64_t(GUARD_HASH_SHARE_PCT);
  b.credit = b.credit + add > cap ? cap : b.credit + add;
  b.at = now;
}

// Early refusals not yet told (rule 6).
struct EarlyLog {
  uint64_t lineAt = 0;
  bool printed = false;
  unsigned counted = 0;
};
EarlyLog& Early() {
  static EarlyLog e;
  return e;
}

struct Drop {
  uint32_t addr;
  uint64_t deadline;
};
std::map<int, Drop>& Drops() {
  static std::map<int, Drop> m;
  return m;
}

struct RefusedLog {
  uint32_t addr = 0;
  uint64_t lineAt = 0;   // the last line printed for the node
  unsigned counted = 0;  // refused since, not printed
};
std::map<int, RefusedLog>& Refused() {
  static std::map<int, RefusedLog> m;
  return m;
}

uint32_t DefaultAddress(int node) { return X_NodeAddress(node); }

template <class M>
void Forget(M& m, uint64_t now) {
  // Expired entries go first. If the table is still full, the one with the oldest failure is
  // removed until there is room for the entry the caller adds next.
  for (auto it = m.begin(); it != m.end();)
    it = now - it->second.last >= GUARD_FORGET_MS ? m.erase(it) : std::next(it);
  while (m.size() >= GUARD_ADDR_MAX) {
    auto oldest = m.begin();
    for (auto it = m.begin(); it != m.end(); ++it)
      if (it->second.last < oldest->second.last) oldest = it;
    m.erase(oldest);
  }
}

std::string AddrText(uint32_t addr) {
  char t[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

void EarlyCountLine(unsigned n) {
  PrintErrorF(1, 1, 0, "Login: további %u belépés elutasítva vizsgálat nélkül (korai)", n);
}

void CountLine(int node, const RefusedLog& r) {
  PrintErrorF(1, 1, 0, "(%d) Nem bejelentkezett: %s, további %u kérés elutasítva", node,
              AddrText(r.addr).c_str(), r.counted);
}

}  // namespace

uint32_t (*GuardNodeAddressHook)(int node) = DefaultAddress;
int (*GuardDropClientHook)(int node) = X_DropClient;

uint64_t GuardLoginWait(uint32_t addr, const std::string& acct, uint64_t now) {
  if (!addr) return 0;
  auto it = Addrs().find(PairKey(addr, acct));
  if (it == Addrs().end() || now >= it->second.nextTry) return 0;
  return it->second.nextTry - now;
}

unsigned GuardLoginFailed(uint32_t addr, const std::string& acct, uint64_t now) {
  if (!addr) return 0;
  PairKey k(addr, acct);
  // Room is made only for a new key, so a known pair keeps its count through its own failure.
  if (!Addrs().count(k)) Forget(Addrs(), now);
  AddrRecord& r = Addrs()[k];
  if (r.failures < 255) ++r.failures;
  r.last = now;
  if (r.failures < LOGIN_MAX_FAILURES) {
    // The wait doubles with each failure: 1000 ms after the first, 2000 after the second, 4000
    // after the third.
    r.nextTry = now + (uint64_t(1000) << (r.failures - 1));
  } else {
    r.nextTry = now + GUARD_LOCK_MS;
    r.failures = LOGIN_MAX_FAILURES - 1;  // after the lock, one more failure locks again
    // The stored count is already one lower; the caller still learns that the limit was reached.
    return LOGIN_MAX_FAILURES;
  }
  return r.failures;
}

void GuardLoginOk(uint32_t addr, const std::string& acct) { Addrs().erase(PairKey(addr, acct)); }

uint64_t GuardAccountWait(const std::string& acct, uint64_t now) {
  auto it = Accounts().find(acct);
  if (it == Accounts().end() || now >= it->second.nextTry) return 0;
  return it->second.nextTry - now;
}

void GuardAccountFailed(const std::string& acct, uint64_t now) {
  if (!Accounts().count(acct)) Forget(Accounts(), now);
  AddrRecord& r = Accounts()[acct];
  if (r.failures < 32) ++r.failures;
  r.last = now;
  // Doubles from 1000 ms up to 128000 ms at the eighth failure; beyond that the maximum is taken
  // directly, which also keeps the shift small. The next line caps the shorter waits too.
  uint64_t wait = r.failures > 8 ? GUARD_ACCOUNT_WAIT_MAX_MS : uint64_t(1000) << (r.failures - 1);
  r.nextTry = now + (wait < GUARD_ACCOUNT_WAIT_MAX_MS ? wait : GUARD_ACCOUNT_WAIT_MAX_MS);
}

void GuardAccountOk(const std::string& acct) { Accounts().erase(acct); }

// Any positive credit lets a hash start, because its cost is known only afterwards. GuardHashSpent
// then charges it and may push the credit below zero, which refuses further hashes until Refill
// has made up the debt.
bool GuardHashAllowed(uint64_t now) {
  Refill(now);
  return Budget().credit > 0;
}

void GuardHashSpent(uint64_t now, uint64_t ms) {
  Refill(now);
  // With a credit of 1000, a hash of 50 ms leaves 1000 - 5000 = -4000.
  Budget().credit -= int64_t(ms) * 100;
}

bool GuardPasswordProven(const std::string& stored, const char* password, uint32_t addr) {
  auto it = Proven().find(stored);
  if (it == Proven().end()) return false;
  const auto& from = it->second.addrs;
  // An address the password was not proven from goes no further, before any digest is computed.
  if (std::find(from.begin(), from.end(), addr) == from.end()) return false;
  std::string d = FastDigest(password);
  if (d.empty()) return false;
  const std::string& kept = it->second.digest;
  // The length difference is folded in and the loop runs over every kept byte without stopping
  // early, so the time taken does not show how many leading characters agree.
  unsigned diff = unsigned(d.size() ^ kept.size());
  for (size_t i = 0; i < kept.size(); i++)
    diff |= unsigned(uint8_t(kept[i]) ^ uint8_t(i < d.size() ? d[i] : 0));
  explicit_bzero(&d[0], d.size());
  return diff == 0;
}

void GuardPasswordProved(const std::string& stored, const char* password, uint32_t addr) {
  std::string d = FastDigest(password);
  if (d.empty()) return;
  // A full table is emptied as a whole when a new hash arrives; the forgotten passwords then have
  // to pass the slow hash again.
  if (Proven().size() >= GUARD_PROVEN_MAX && !Proven().count(stored)) ForgetProven();
  ProvenEntry& e = Proven()[stored];
  if (e.digest != d) e.addrs.clear();  // another password: the addresses of the old one go
  if (!e.digest.empty()) explicit_bzero(&e.digest[0], e.digest.size());
  e.digest = d;
  explicit_bzero(&d[0], d.size());
  // Removing and appending again keeps the addresses ordered by their latest proof, so the front
  // one is the right one to drop.
  e.addrs.erase(std::remove(e.addrs.begin(), e.addrs.end(), addr), e.addrs.end());
  e.addrs.push_back(addr);
  if (e.addrs.size() > GUARD_PROVEN_ADDRS) e.addrs.erase(e.addrs.begin());
}

bool GuardEarlyLogWanted(uint64_t now) {
  EarlyLog& e = Early();
  // True tells the caller to print its own line. Refusals within GUARD_LOG_EVERY_MS of the last
  // line are only counted, and the next one after that prints the count first.
  if (!e.printed || now - e.lineAt >= GUARD_LOG_EVERY_MS) {
    if (e.counted) EarlyCountLine(e.counted);
    e = EarlyLog{now, true, 0};
    return true;
  }
  ++e.counted;
  return false;
}

void GuardDropAfterSend(int node, uint64_t now) {
  // The address is kept beside the node number so that GuardTick can tell when the number no
  // longer belongs to this client. The deadline covers an answer that never finishes sending.
  Drops()[node] = Drop{GuardNodeAddressHook(node), now + GUARD_DROP_WAIT_MS};
}

bool GuardRefusedLogWanted(int node, uint64_t now) {
  uint32_t addr = GuardNodeAddressHook(node);
  RefusedLog& r = Refused()[node];
  // A record the map has just created has lineAt 0, so a node's first refusal is told at once.
  if (r.addr != addr || r.lineAt == 0 || now - r.lineAt >= GUARD_LOG_EVERY_MS) {
    if (r.counted && r.addr == addr) CountLine(node, r);
    r = RefusedLog{addr, now, 0};
    return true;
  }
  ++r.counted;
  return false;
}

// Entries in Refused count even with nothing to print, because GuardTick also removes them.
bool GuardTickWanted() { return !Drops().empty() || Early().counted || !Refused().empty(); }

void GuardTick(uint64_t now) {
  auto& d = Drops();
  for (auto it = d.begin(); it != d.end();) {
    int node = it->first;
    if (GuardNodeAddressHook(node) != it->second.addr) {  // gone already
      it = d.erase(it);
    } else if (!X_NodeSendPending(node) || now >= it->second.deadline) {
      GuardDropClientHook(node);
      it = d.erase(it);
    } else {
      ++it;
    }
  }
  EarlyLog& e = Early();
  // Tells the count of a burst that has ended; otherwise it would wait for the next early refusal.
  if (e.counted && now - e.lineAt >= GUARD_LOG_EVERY_MS) {
    EarlyCountLine(e.counted);
    e = EarlyLog{now, true, 0};
  }
  auto& r = Refused();
  for (auto it = r.begin(); it != r.end();) {
    const RefusedLog& l = it->second;
    bool same = GuardNodeAddressHook(it->first) == l.addr;
    // An entry stays while the address is unchanged and the interval is running. After that its
    // count is printed, if there is one, and it is removed, so nodes that have left do not pile
    // up.
    if (same && now - l.lineAt < GUARD_LOG_EVERY_MS) {
      ++it;
      continue;
    }
    if (l.counted) CountLine(it->first, l);
    it = r.erase(it);
  }
}

// Puts the hooks and the hash budget back along with the tables, so one test does not influence
// the next. The salt in FastDigest stays.
void GuardResetForTests() {
  Addrs().clear();
  Accounts().clear();
  Budget() = HashBudget{};
  Early() = EarlyLog{};
  ForgetProven();
  Drops().clear();
  Refused().clear();
  GuardNodeAddressHook = DefaultAddress;
  GuardDropClientHook = X_DropClient;
}
