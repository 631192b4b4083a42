// The system service and the user table's life cycle; see srvuser.h.
#include "srvuser.h"

#include "errans.h"
#include "journal.h"
#include "ndx.h"
#include "pckqueue.h"
#include "pwhash.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvfile.h"
#include "qvuserstr.h"
#include "srvguard.h"
#include "srvlog.h"
#include "srvmain.h"
#include "srvroute.h"
#include "tcpframe.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <vector>

TUserAuth _UserAuthArr[USER_NODES];
_PUserInfo WwwUserInfo = nullptr, Z3950UserInfo = nullptr;

namespace {

uint64_t MonotonicMs() {
  timespec t{};
  MonotonicClock(&t);
  return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}
int NoIndex(int, const TDref*, const char*) { return 0; }
void NoUnlock(int, int) {}
void NoKill(int) {}
void NoUpdate(const TDref*, uint16_t) {}
void NoPurge(int) {}

const char kLoginFailed[] = "Login hiba.";
constexpr size_t kFixedLogin = offsetof(rpLogIn, AcctLen);  // the 39 bytes before AcctLen
// An ASCII text in the own character set.
std::string Own(const char* ascii) {
  char buf[64];
  AsciiToUserN(ascii, buf, sizeof buf);
  return buf;
}
const std::string& WebPrefix() {
  static const std::string p = Own("www");
  return p;
}
const std::string& Z3950Prefix() {
  static const std::string p = Own("z3950");
  return p;
}
unsigned OwnCh(char c) { return AsciiToUserCh(static_cast<unsigned char>(c)); }

uint16_t BodyLen(PPacket pck) { return GetPacketMem(pck)->length; }
uint8_t* Bytes(PPacket pck) { return reinterpret_cast<uint8_t*>(pck); }

// Own-set bytes as plain ASCII for the log: anything else becomes '?'.
std::string Ascii(const char* s, size_t n) {
  std::string own(s, strnlen(s, n));
  std::vector<char> iso(own.size() + 1);
  UserToAsciiN(own.c_str(), iso.data(), unsigned(iso.size()));
  std::string r;
  for (const char* p = iso.data(); *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    r += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  return r;
}

// The session name of a login body: up to its NUL, at most 30 bytes.
std::string SessionName(const rpLogIn* rp) {
  return std::string(rp->UserUName, strnlen(rp->UserUName, sizeof rp->UserUName));
}

// Decimal digits in the own set, at least one.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool digit = false;
    for (char d = '0'; d <= '9'; ++d) digit = digit || static_cast<unsigned char>(c) == OwnCh(d);
    if (!digit) return false;
  }
  return true;
}

// The first '>' that stands as a character of the text (never the second byte of a pair).
size_t FindGt(const std::string& s) {
  const char* p = xFindCode(s.c_str(), OwnCh('>'));
  return p ? size_t(p - s.c_str()) : std::string::npos;
}

// N or N>d.
bool NameOrNumbered(const std::string& s, const std::string& n) {
  if (n.empty() || s.compare(0, n.size(), n) != 0) return false;
  if (s.size() == n.size()) return true;
  return static_cast<unsigned char>(s[n.size()]) == OwnCh('>') &&
         FindGt(s.substr(0, n.size() + 1)) == n.size() && AllDigits(s.substr(n.size() + 1));
}

// N, N>d, P>N or P>N>d.
bool SessionNameFits(const std::string& s, const std::string& n) {
  if (NameOrNumbered(s, n)) return true;
  size_t gt = FindGt(s);
  return gt != std::string::npos && gt > 0 && NameOrNumbered(s.substr(gt + 1), n);
}

PPacket KeptLogin(const _TUserInfo* info) {
  return (info && info->UserPck && info->UserPck->Code == srLogIn) ? info->UserPck : nullptr;
}

void LogAttempt(int node, const TUserAuth& a, const char* acct, size_t len, const char* reason) {
  char peer[64] = "";
  X_GetPeerName(node, peer, sizeof peer);
  peer[63] = 0;
  std::string name = Ascii(acct, len);
  if (reason)
    PrintErrorF(1, 1, 0, "Login (%d) %s '%s' hiba: %s", node, peer, name.c_str(), reason);
  else
    PrintErrorF(1, 1, 0, "Login (%d) %s '%s' ok%s", node, peer, name.c_str(),
                a.IsAdmin ? " (admin)" : "");
}

int NodeOf(const _TUserInfo* info) { return UserNodeOf(info); }

// ---- Registration -------------------------------------------------------------------------------
void Register(PPacket pck) {
  _PUserInfo info = pUserInfo;
  if (!info || BodyLen(pck) < sizeof(rpSetProgObj)) {
    X_SendError(pck, errInvSerReq);
    return;
  }
  rpSetProgObj rp;
  memcpy(&rp, pck, sizeof rp);
  uint16_t download = 0;
  if (!CheckProgVer(rp.QvVer)) {
    if (rp.WinClient != 0x2222) {
      char text[64];
      snprintf(text, sizeof text, "Srv:%d.%d Kliens:%d.%d", 2, 1, rp.QvVer / 100, rp.QvVer % 100);
      PrintErrorF(1, 1, 0, "Login hiba: %d / %.50s ", int(errProgVer), text);
      X_SendErrorString(pck, errProgVer, text);
      return;
    }
    download = 1;
  }
  // A session held by the node ends properly before the registration replaces it.
  if (KeptLogin(info)) _LogOut(info);
  info->RegReserved = rp.SerNum;
  info->ClientType = rp.WinClient;
  if (info->UserPck && info->UserPck != pck) _FreePacket(info->UserPck);
  info->UserPck = pck;
  info->DownloadOnly = download;
  info->ClientFeatureFlags = 0;
  int node = NodeOf(info);
  if (node) SetNodeRequestedCompression(node, 0);
  PPacket ans = X_AllocPacket(sizeof(apProgObj), pck);
  if (ans) {
    apProgObj a{};
    a.Code = saSetProgramObj;
    a.SrvDate = CurrDate();
    a.QvVer = 201;
    a.QvSubVer = 1;
    memcpy(ans, &a, sizeof a);
    if (!X_SendPacket(ans, nullptr)) _FreePacket(ans);
  }
  PurgeIdleUsersHook(1);
}

// ---- Login --------------------------------------------------------------------------------------
struct LoginBody {
  const char* acct = nullptr;
  uint8_t acctLen = 0;
  uint8_t* pw = nullptr;
  uint8_t pwLen = 0;
};

bool ParseLogin(PPacket pck, LoginBody* b) {
  size_t len = BodyLen(pck);
  if (len < sizeof(rpLogIn)) return false;
  uint8_t* p = Bytes(pck);
  b->acctLen = p[kFixedLogin];
  if (b->acctLen < 1 || b->acctLen > LOGIN_ACCT_MAX) return false;
  size_t pwl = sizeof(rpLogIn) + b->acctLen;
  if (len < pwl + 1) return false;
  b->pwLen = p[pwl];
  if (b->pwLen < 1 || b->pwLen > LOGIN_PW_MAX || len < pwl + 1 + b->pwLen) return false;
  b->acct = reinterpret_cast<const char*>(p + sizeof(rpLogIn));
  b->pw = p + pwl + 1;
  if (memchr(b->acct, 0, b->acctLen) || memchr(b->pw, 0, b->pwLen)) return false;
  return true;
}

// The reason Verify gives for a login refused unexamined (rules 4 and 5 of srvguard.h).
const char kEarly[] = "korai";

// The password against the account (rules 3-5 of srvguard.h): 1 match, 0 no match, -1 not
// examined now (the account's wait or the hash budget).
int CheckPassword(const char* pw, int found, const TUserAccount& acct, const std::string& name,
                  uint32_t addr) {
  bool usable = found == acctFound && !acct.Hash.empty();
  // A password proven before from this address is checked against its fast digest at once.
  if (usable && GuardPasswordProven(acct.Hash, pw, addr)) return 1;
  // The account's waits go by its record, whatever spelling of the name found it.
  const std::string key =
      found == acctFound ? std::string(reinterpret_cast<const char*>(&acct.Ref), sizeof acct.Ref)
                         : "?" + name;
  uint64_t now = UserClockHook();
  if (GuardAccountWait(key, now) || !GuardHashAllowed(now)) return -1;
  bool match = UserPasswordCheckHook(pw, usable ? acct.Hash.c_str() : DummyPasswordHash().c_str());
  uint64_t end = UserClockHook();
  GuardHashSpent(end, end - now);
  if (usable && match) {
    GuardPasswordProved(acct.Hash, pw, addr);
    GuardAccountOk(key);
    return 1;
  }
  GuardAccountFailed(key, now);
  return 0;
}

// Checks the account and the body's claims; a reason for the log on failure (kEarly: not
// examined), null when good. *proven: the password matched the account.
const char* Verify(PPacket pck, const LoginBody& b, int node, uint32_t addr, TUserAuth* out,
                   bool* proven) {
  TUserAccount acct;
  int found = UserAccountHook(b.acct, b.acctLen, &acct);
  char pw[LOGIN_PW_MAX + 1];
  memcpy(pw, b.pw, b.pwLen);
  pw[b.pwLen] = 0;
  int checked = CheckPassword(pw, found, acct, std::string(b.acct, b.acctLen), addr);
  explicit_bzero(pw, sizeof pw);
  if (checked < 0) return kEarly;
  bool match = checked > 0;
  *proven = found == acctFound && !acct.Hash.empty() && match;
  if (found == acctDamaged) {
    NoteRunTimeDamage();
    return "serult index (110)";
  }
  if (found != acctFound) return found == acctAmbiguous ? "tobb rekord" : "ismeretlen nev";
  if (acct.Hash.empty()) return "zarolt nev";
  if (!match) return "rossz jelszo";
  rpLogIn rp;
  memcpy(&rp, pck, sizeof rp);
  if (!IsNullDref(&rp.UserDref) && !DREFEQ(&rp.UserDref, &acct.Ref)) return "rekord";
  std::string account(b.acct, b.acctLen);
  std::string s = SessionName(&rp);
  if (!SessionNameFits(s, account) && !(acct.Override.size() && SessionNameFits(s, acct.Override)))
    return "nev";
  int gw = IsSpecUser(b.acct, b.acctLen);
  if (rp.UserNum > (gw ? MAX_USER_NUM : 1u)) return "usernum";
  TUserAuth a = _UserAuthArr[node];
  a.Verified = 1;
  a.IsAdmin = acct.Admin ? 1 : 0;
  a.Rights = acct.Rights;
  a.Gateway = uint8_t(gw);
  a.Ref = acct.Ref;
  a.AcctLen = b.acctLen;
  memset(a.Account, 0, sizeof a.Account);
  memcpy(a.Account, b.acct, b.acctLen);
  *out = a;
  return nullptr;
}

// counted: a failure of the connection; byAddr: also of its address (a password that did not
// prove the account: guessing, which the address pays for across its connections).
void RefuseLogin(PPacket pck, _PUserInfo info, int node, bool counted, bool byAddr = false,
                 const std::string& acct = std::string()) {
  TUserAuth& a = _UserAuthArr[node];
  bool drop = false;
  if (counted) {
    uint64_t now = UserClockHook();
    if (a.Failures < 255) ++a.Failures;
    if (a.Failures < LOGIN_MAX_FAILURES) a.NextTry = now + (uint64_t(1000) << (a.Failures - 1));
    unsigned addrFailures = byAddr ? GuardLoginFailed(GuardNodeAddressHook(node), acct, now) : 0;
    drop = a.Failures >= LOGIN_MAX_FAILURES || addrFailures >= LOGIN_MAX_FAILURES;
  }
  if (drop) {
    // The program ends first (it drops what is queued for the node); the refusal is queued after
    // it, and the connection is dropped only once the refusal went out.
    PrintErrorF(1, 1, 0, "Login (%d): %d hibas belepes, kapcsolat bontva", node, int(a.Failures));
    _ProgOut(info);
    X_SendErrorString(pck, errInvSerReq, kLoginFailed);
    GuardDropAfterSend(node, UserClockHook());
    return;
  }
  X_SendErrorString(pck, errInvSerReq, kLoginFailed);
}

// A login refused unexamined: its line only when the count rule asks for one (srvguard.h rule 6).
void RefuseEarly(PPacket pck, _PUserInfo info, int node, const std::string& acct) {
  if (GuardEarlyLogWanted(UserClockHook()))
    LogAttempt(node, _UserAuthArr[node], acct.c_str(), acct.size(), kEarly);
  RefuseLogin(pck, info, node, false);
}

// The old gateway session learns that a new one took its place.
PPacket DropSrv(_PUserInfo old, int newnode) {
  PPacket kept = KeptLogin(old);
  if (!kept) return nullptr;
  int oldnode = NodeOf(old);
  if (!oldnode || !_UserAuthArr[oldnode].Gateway) return nullptr;
  rpLogIn rp;
  memcpy(&rp, kept, sizeof rp);
  std::string oldname = Ascii(rp.UserUName, sizeof rp.UserUName).substr(0, 32);
  PrintErrorF(1, 1, 0, "Régi '%s' kidobva (regi:%02x erkezo:%02x)", oldname.c_str(), oldnode,
              newnode);
  char text[32];
  snprintf(text, sizeof text, "erkezo srv: %02x", newnode);
  PPacket p = X_AllocPacket(16, kept);
  if (!p) return nullptr;
  p->Code = kept->Code;
  // An error answer with the text to the old login's routing (the copy is freed by the call).
  X_SendErrorString(p, errOtherServerStarted, text);
  return nullptr;
}

void Login(PPacket pck) {
  _PUserInfo info = pUserInfo;
  int node = NodeOf(info);
  if (!info || !node || !info->UserPck || info->UserPck->Code != srSetProgramObj) {
    X_SendErrorString(pck, errInvSerReq, "Login setprog nelkul.");
    return;
  }
  TUserAuth& auth = _UserAuthArr[node];
  LoginBody b;
  bool parsed = ParseLogin(pck, &b);
  // The account and the password leave the packet at once: whatever answer reuses or keeps the
  // packet, no password byte stays in it.
  struct Secret {
    char acct[LOGIN_ACCT_MAX + 1] = {};
    uint8_t pw[LOGIN_PW_MAX + 1] = {};
    ~Secret() { explicit_bzero(pw, sizeof pw); }
  } copy;
  if (parsed) {
    memcpy(copy.acct, b.acct, b.acctLen);
    memcpy(copy.pw, b.pw, b.pwLen);
    b.acct = copy.acct;
    b.pw = copy.pw;
  }
  if (BodyLen(pck) > kFixedLogin) memset(Bytes(pck) + kFixedLogin, 0, BodyLen(pck) - kFixedLogin);
  const char* acct = parsed ? b.acct : "";
  size_t acctLen = parsed ? b.acctLen : 0;
  // Early for the connection or for the pair of its address and the account: refused before any
  // hash is computed, and logged as a count.
  uint64_t now = UserClockHook();
  uint32_t addr = GuardNodeAddressHook(node);
  std::string name(acct, acctLen);
  if ((auth.Failures && now < auth.NextTry) || (parsed && GuardLoginWait(addr, name, now))) {
    RefuseEarly(pck, info, node, name);
    return;
  }
  if (!parsed) {
    LogAttempt(node, auth, "", 0, "csomag");
    RefuseLogin(pck, info, node, true);
    return;
  }
  TUserAuth verified;
  bool proven = false;
  const char* why = Verify(pck, b, node, addr, &verified, &proven);
  if (why == kEarly) {
    RefuseEarly(pck, info, node, name);
    return;
  }
  _PUserInfo* slot = nullptr;
  if (!why && verified.Gateway) {
    slot = verified.Gateway == 1 ? &WwwUserInfo : &Z3950UserInfo;
    if (*slot && *slot != info) {
      // The takeover is judged with the identity just proven.
      TUserAuth keep = auth;
      auth = verified;
      bool may = UserMayActOn(info, NodeOf(*slot));
      auth = keep;
      if (!may) why = "gateway foglalt";
    }
  }
  if (why) {
    LogAttempt(node, auth, acct, acctLen, why);
    RefuseLogin(pck, info, node, true, !proven, name);
    return;
  }
  rpLogIn rp;
  memcpy(&rp, pck, sizeof rp);
  unsigned unum = rp.UserNum;
  if (slot && *slot && *slot != info) DropSrv(*slot, node);
  info->logintick = TickTime();
  PurgeIdleUsersHook(1);
  bool full = X_SumUserNo + unum > MAX_USER_NUM;
  PrintErrorF(1, 1, 0, "Login: spec:%d unum:%u sum:%u max:%u%s", int(verified.Gateway), unum,
              unsigned(X_SumUserNo), unsigned(MAX_USER_NUM), full ? " tiltva" : "");
  if (full) {
    PrintErrorF(1, 1, 0, "TulSok!");
    X_SendError(pck, errMaxUser);
    return;
  }
  LogAttempt(node, verified, acct, acctLen, nullptr);
  GuardLoginOk(addr, name);
  verified.Failures = 0;
  verified.NextTry = 0;
  auth = verified;
  // Everything from here on goes by the verified record.
  memcpy(Bytes(pck) + offsetof(rpLogIn, UserDref), &verified.Ref, sizeof(TDref));
  rp.UserDref = verified.Ref;
  if (verified.Gateway == 1)
    UpdateOthRecordsHook(nullptr, 0xFFFF);
  else if (!verified.Gateway)
    UpdateOthRecordsHook(&verified.Ref, uint16_t(node));
  PPacket ans = X_AllocPacket(sizeof(apLogInOk), pck);
  if (ans) {
    apLogInOk ok{};
    ok.Code = saOk;
    ok.UserDref = verified.Ref;
    memcpy(ans, &ok, sizeof ok);
    if (!X_SendPacket(ans, nullptr)) _FreePacket(ans);
  }
  JournalData(jitLOGIN, &verified.Ref, uint8_t(node), rp.UserUName, sizeof rp.UserUName);
  X_SumUserNo += unum;
  X_SetNodeLoggedIn(node, 1);  // a full node table never makes it give way
  _FreePacket(info->UserPck);
  info->UserPck = pck;
  info->SpecUserNum = 0;
  if (slot) {
    info->SpecUserNum = int16_t(unum);
    *slot = info;
  }
  // The answer does not wait for the key's transaction and its forced write: the index is
  // emptied at every start, so nothing a client is told depends on the key reaching the disk.
  AfterAnswers([key = UserString(rp.UserUName, node), ref = verified.Ref] {
    SetUserNdxArg arg{1, ref, key.c_str()};
    NdxTranz(SetUserNdx, &arg);
  });
}

// ---- Attach and detach ----------------------------------------------------------------------------
void ProgOutRequest(PPacket pck) {
  if (PacketOrigin(pck) != poServer || BodyLen(pck) < sizeof(rpProgOutRequest)) {
    _FreePacket(pck);
    return;
  }
  rpProgOutRequest rq;
  memcpy(&rq, pck, sizeof rq);
  if (rq.ClientId >= 1 && rq.ClientId <= MAX_PCK_NODE) {
    _PUserInfo info = &_UserInfoArr[rq.ClientId];
    if (rq.ClientFlags & 2) {
      PrintErrorF(1, 1, -1, "DETACHED: node:%d flags:%u", int(rq.ClientId),
                  unsigned(info->NodeFlags));
      _ProgOut(info);
    }
    if (rq.ClientFlags & 1) {
      PrintErrorF(1, 1, -1, "ATTACHED: node:%d %u", int(rq.ClientId), unsigned(info->NodeFlags));
      info->NodeFlags |= 1;
    }
  }
  _FreePacket(pck);
}

int Unrouted(PPacket pck) { return X_SendError(pck, errInvSerReq); }

}  // namespace

int (*UserAccountHook)(const char*, unsigned, TUserAccount*) = IndexUserAccounts;
bool (*UserPasswordCheckHook)(const char*, const char*) = CheckPasswordHash;
uint64_t (*UserClockHook)() = MonotonicMs;
int (*LoginIndexHook)(int, const TDref*, const char*) = NoIndex;
void (*UnlockUserHook)(int, int) = NoUnlock;
void (*KillNodeHitSetsHook)(int) = NoKill;
void (*UpdateOthRecordsHook)(const TDref*, uint16_t) = NoUpdate;
void (*PurgeIdleUsersHook)(int) = NoPurge;

const std::string& DummyPasswordHash() {
  static const std::string h = [] {
    std::string s;
    if (MakePasswordHash("-", &s)) s.clear();
    return s;
  }();
  return h;
}

int UserNodeOf(const _TUserInfo* info) {
  if (!info || info < &_UserInfoArr[1] || info >= &_UserInfoArr[USER_NODES]) return 0;
  return int(info - _UserInfoArr);
}

std::string UserString(const char* uname, int node) {
  std::string s(uname, strnlen(uname, 30));
  return s + Own(("B" + std::to_string(node + 1) + "C").c_str());
}

int SetUserNdx(void* p) {
  auto* arg = static_cast<SetUserNdxArg*>(p);
  int r = LoginIndexHook(arg->add, &arg->UserDref, arg->key);
  // The login or logout goes on; the damage keeps the open mark so the next start asks for the
  // repair (a key left behind or never added).
  if (ndx_page_refused(r)) NoteRunTimeDamage();
  if (!arg->add) return 0;
  if (r == 0 || r == DREF_EXIST_ERR) return 0;
  return r == KEY_EXIST_ERR ? KEY_EXIST : KEY_PROC_ERR;
}

int IsSpecUser(const char* name, unsigned len) {
  const std::string& w = WebPrefix();
  const std::string& z = Z3950Prefix();
  if (len >= w.size() && !memcmp(name, w.data(), w.size())) return 1;
  if (len >= z.size() && !memcmp(name, z.data(), z.size())) return 3;
  return 0;
}

PPacket FindUserPacket(const TDref* UserDref, int SpecUser) {
  for (int n = 1; n <= MAX_PCK_NODE; ++n) {
    PPacket kept = KeptLogin(&_UserInfoArr[n]);
    if (kept && _UserAuthArr[n].Verified && DREFEQ(&_UserAuthArr[n].Ref, UserDref)) return kept;
  }
  if (SpecUser == 1 && WwwUserInfo) return KeptLogin(WwwUserInfo);
  return nullptr;
}

bool UserMayActOn(const _TUserInfo* requester, int node) {
  if (!requester) return true;
  int rn = UserNodeOf(requester);
  if (!rn || node < 1 || node > MAX_PCK_NODE) return false;
  const TUserAuth& r = _UserAuthArr[rn];
  if (!r.Verified) return false;
  if (r.IsAdmin) return true;
  const TUserAuth& t = _UserAuthArr[node];
  return t.Verified && DREFEQ(&r.Ref, &t.Ref);
}

void _LogOut(_PUserInfo info) {
  if (!info) return;
  info->ChatUser = 0;
  if (WwwUserInfo == info) WwwUserInfo = nullptr;
  if (Z3950UserInfo == info) Z3950UserInfo = nullptr;
  int node = UserNodeOf(info);
  PPacket kept = KeptLogin(info);
  if (kept) {
    rpLogIn rp;
    memcpy(&rp, kept, sizeof rp);
    unsigned unum = rp.UserNum;
    UnlockUserHook(node, 0);
    JournalData(jitLOGOUT, nullptr, uint8_t(node), nullptr, 0);
    if (!IsNullDref(&rp.UserDref)) {
      std::string key = UserString(rp.UserUName, node);
      SetUserNdxArg arg{0, rp.UserDref, key.c_str()};
      NdxTranz(SetUserNdx, &arg);
    }
    PrintErrorF(1, 1, 0, "Logout: unum:%u sum:%u max:%u", unum, unsigned(X_SumUserNo),
                unsigned(MAX_USER_NUM));
    KillNodeHitSetsHook(node);
    kept->Code = srSetProgramObj;
    if (X_SumUserNo < unum) {
      PrintErrorF(1, 1, 0, "SumUserNo: %d / %d", int(X_SumUserNo), int(unum));
      X_SumUserNo = 0;
    } else {
      X_SumUserNo -= unum;
    }
    if (node) {
      X_SetNodeLoggedIn(node, 0);
      _UserAuthArr[node].Verified = 0;
      _UserAuthArr[node].IsAdmin = 0;
      _UserAuthArr[node].Rights = 0;
      _UserAuthArr[node].Gateway = 0;
    }
  } else if (info->UserPck) {
    // Debug lines only: every connection that closes before a login comes here, and a flood of
    // connections must not grow the log by a line each.
    PrintErrorF(1, 1, -1, "Logout:code:%04x", unsigned(info->UserPck->Code));
  } else {
    PrintErrorF(1, 1, -1, "Logout:rp=NULL");
  }
}

void _ProgOut(_PUserInfo info) {
  if (!info) return;
  int node = UserNodeOf(info);
  if (info->NodeFlags & 1) {
    _LogOut(info);
    info->DownloadOnly = 0;
    info->ClientFeatureFlags = 0;
    if (node) SetNodeRequestedCompression(node, 0);
    if (info->UserPck) {
      PPacket kept = info->UserPck;
      info->UserPck = nullptr;
      if (node) {
        KillUserPackets(node);
        UnlockUserHook(node, 1);
      }
      _FreePacket(kept);
    }
    info->NodeFlags &= ~1u;
    if (node) _UserAuthArr[node] = TUserAuth{};
  } else if (info->UserPck) {
    PrintErrorF(1, 1, 0, "ProgOut NodeValid NoNull");
  }
}

int X_ServPackSys(PPacket pck) {
  uint16_t code = pck->Code;
  switch (code) {
    case srSetProgramObj: Register(pck); return 0;
    case srDelProgramObj: {
      int node = UserNodeOf(pUserInfo);
      _ProgOut(pUserInfo);
      if (node) X_DropClient(node);
      _FreePacket(pck);
      return 0;
    }
    case srLogIn: Login(pck); return 0;
    case srLogOut:
      _LogOut(pUserInfo);
      _FreePacket(pck);
      return 0;
    case srProgramExists:
      pck->Code = saOk;
      if (!X_SendPacket(pck, nullptr)) _FreePacket(pck);
      return 0;
    case 0x010F:
    case srKillPacket: _FreePacket(pck); return 0;
    case srQNop:
      pck->Code = saQNop;
      if (!X_SendPacket(pck, nullptr)) _FreePacket(pck);
      return 0;
    case srFeatureOp: X_FeatureRequest(pck); return 0;
    case srProgOutRequest: ProgOutRequest(pck); return 0;
    default: break;
  }
  // A caller that hands the service a code of another service's row (the dispatcher never does).
  TGroupFunc route = (code >> 8) == 1 ? RouteOf(code) : nullptr;
  if (route && route != X_ServPackSys) return route(pck), 0;
  Unrouted(pck);
  return 0;
}

void InstallSystemService() { InstallRoutes(svSystem); }

void ResetSystemServiceForTests() {
  ClearUserTable();
  for (auto& a : _UserAuthArr) a = TUserAuth{};
  GuardResetForTests();
  WwwUserInfo = Z3950UserInfo = nullptr;
  UserAccountHook = IndexUserAccounts;
  UserPasswordCheckHook = CheckPasswordHash;
  UserClockHook = MonotonicMs;
  LoginIndexHook = NoIndex;
  UnlockUserHook = NoUnlock;
  KillNodeHitSetsHook = NoKill;
  UpdateOthRecordsHook = NoUpdate;
  PurgeIdleUsersHook = NoPurge;
  ClearGroupRoutes(1);
}
