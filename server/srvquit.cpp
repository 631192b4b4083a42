// The shutdown states, the daily exit, remote control and the idle-user purge; see srvquit.h.
#include "srvquit.h"

#include "errans.h"
#include "meminfo.h"
#include "pckqueue.h"
#include "qvcodepage.h"
#include "qvdefs.h"
#include "qvuserstr.h"
#include "qvwebform.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvroute.h"
#include "srvstat.h"
#include "srvuser.h"
#include "tcpframe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs the server's shutdown as a state machine held in kilepes: CheckExitTime and RemoteSrv set a
// state, and QuitStateHandler carries it one step further on each call. The countdown measures its
// stages from tick and ends early once only special users remain. Idle sessions are dropped by
// update_users, whose work the countdown also uses, and administrators get a report built by
// ServerInfoBody. InstallShutdownControl must run first, since the functions are reached through
// hooks, SetRunTick among them.
uint32_t tick = 0;
// Exactly "hh:mm" and its zero, which is why RemoteSrv accepts at most 5 characters.
char _EndTimeBuff[6] = "nincs";
uint16_t ExitOra = 0, ExitPerc = 0;
// The first day on which the exit may happen; 0 switches the daily exit off.
TDate ExitDate = 0;
uint32_t ptime2 = 0;

namespace {

uint32_t Now() { return ServerTickHook(); }

// Takes date and time from a single clock reading, so they cannot fall on different sides of
// midnight. The minutes count from midnight: 14:05 gives 845.
void NowOfDay(TDate* today, unsigned* minutes, unsigned* hour, unsigned* minute) {
  TClockReading c;
  ReadClock(&c);
  *today = DateToLong(unsigned(c.Local.tm_year + 1900), unsigned(c.Local.tm_mon + 1),
                      unsigned(c.Local.tm_mday));
  *hour = unsigned(c.Local.tm_hour);
  *minute = unsigned(c.Local.tm_min);
  *minutes = *hour * 60 + *minute;
}

const char* const kCommandNames[5] = {"leallitas", "kilepesi ido", "informacio", "debug mod",
                                      "teszt mod"};

void LogRemote(int node, const char* effect, unsigned command, unsigned param) {
  char peer[64] = "";
  X_GetPeerName(node, peer, sizeof peer);
  peer[63] = 0;
  std::string name;
  if (!KeptUserName(&_UserInfoArr[node], &name)) name = "[még senki]";
  // The command number comes from the client, so it is checked before it indexes the table.
  const char* cname = command < 5 ? kCommandNames[command] : "ismeretlen";
  PrintErrorF(1, 1, 0, "Tavvezerles (%d) [%s] %s: %s %u/%u: %s", node, peer, name.c_str(), cname,
              command, param, effect);
}

// The right is read from the server's own _UserAuthArr, not from the login packet, and only while
// a login is kept. A record for which UserNodeOf gives 0 is refused.
bool IsAdministrator(const _TUserInfo* info) {
  int node = UserNodeOf(info);
  if (!node || !info->UserPck || info->UserPck->Code != srLogIn) return false;
  const TUserAuth& a = _UserAuthArr[node];
  return a.Verified && a.IsAdmin;
}

}  // namespace

void Prompt() { PrintErrorF(0, 0, 0, "%s", "\nVarkona:"); }

bool KeptUserName(const _TUserInfo* info, std::string* name) {
  if (!info || !info->UserPck || info->UserPck->Code != srLogIn) return false;
  PNHEADER h = GetPacketMem(info->UserPck);
  // Requires the packet to reach the field after the name, so the whole name field lies inside it.
  if (h->length < offsetof(rpLogIn, UserNum)) return false;
  const char* un = reinterpret_cast<const char*>(info->UserPck) + offsetof(rpLogIn, UserUName);
  char own[31];
  size_t n = strnlen(un, 30);
  memcpy(own, un, n);
  own[n] = 0;
  char ascii[64];
  UserToAsciiN(own, ascii, sizeof ascii);
  // Limits the converted name to 30 characters too. When the function returns false the caller's
  // string is untouched, so callers put in their own placeholder.
  ascii[30] = 0;
  *name = ascii;
  return true;
}

// ---- Daily exit ---------------------------------------------------------------------------------
void SetRunTickTime(const char* endtime) {
  unsigned h = 0, m = 0;
  // Cleared before parsing, so a null, malformed or out-of-range time, such as the text "nincs",
  // turns the daily exit off.
  ExitOra = ExitPerc = 0;
  ExitDate = 0;
  if (!endtime || sscanf(endtime, "%u:%u", &h, &m) != 2 || h > 23 || m >= 60) return;
  TDate today;
  unsigned cur, ch, cm;
  NowOfDay(&today, &cur, &ch, &cm);
  ExitOra = uint16_t(h);
  ExitPerc = uint16_t(m);
  // A time already reached today means tomorrow: 18:30 is minute 1110, so setting it at 18:30 or
  // later gives today + 1 and the server does not exit at once.
  ExitDate = cur >= h * 60 + m ? today + 1 : today;
  PrintErrorF(1, 1, 1, "EndTimeSet: %ld (%ld), %02d:%02d\n", long(ExitDate), long(today), int(h),
              int(m));
}

void CheckExitTime() {
  uint32_t now = Now();
  // Lets the clock be read only once more than EXIT_CHECK_TICKS have passed, however often the
  // hook is called.
  if (TickDiff(ptime2, now) <= EXIT_CHECK_TICKS) return;
  ptime2 = now;
  // States above qUJRAINDIT are left alone, so the daily exit does not restart a countdown that is
  // under way.
  if (kilepes > qUJRAINDIT || ExitDate == 0) return;
  TDate today;
  unsigned cur, ch, cm;
  NowOfDay(&today, &cur, &ch, &cm);
  unsigned exitAt = unsigned(ExitOra) * 60 + ExitPerc;
  if (today >= ExitDate && cur >= exitAt) {
    kilepes = qAUTOKILEPES;
    PrintErrorF(1, 1, 1, "End: %ld/%ld, %d:%d/%d:%d - kilepes", long(today), long(ExitDate),
                int(ch), int(cm), int(ExitOra), int(ExitPerc));
  } else if (today >= ExitDate && exitAt <= cur + 1) {
    // Announces the exit a minute ahead: for 18:30 (1110) this branch is taken at 18:29 (1109).
    PrintErrorF(1, 1, 1, "End: %ld/%ld, %d:%d/%d:%d - kilepes lesz", long(today), long(ExitDate),
                int(ch), int(cm), int(ExitOra), int(ExitPerc));
  }
}

// ---- States -------------------------------------------------------------------------------------
void Bennmarad() {
  // Undoes the login ban that the countdown sets at its five-minute stage.
  X_LoginDisabled = 0;
  // When the exit came from the daily time, that time is cleared as well; otherwise CheckExitTime
  // could start the same exit again.
  if (ProgExitCode == pecEndTime) {
    ProgExitCode = pecOk;
    snprintf(_EndTimeBuff, sizeof _EndTimeBuff, "%s", "nincs");
    EndTime = _EndTimeBuff;
    SetRunTick(EndTime);
  }
  // The message is printed only if some other state was really being withdrawn.
  if (kilepes != qFUT) PrintErrorF(0, 0, 0, "%s", "\n Kilépés visszavonva ...");
  kilepes = qFUT;
}

void QuitStateHandler() {
  switch (kilepes) {
    case qBENNMARAD:
      Bennmarad();
      Prompt();
      break;
    case qAUTOKILEPES:
      PrintErrorF(1, 1, 0, "!!! Automatikus kilépés indul... ");
      kilepes = qTIZPERCINDUL;
      ProgExitCode = pecEndTime;
      Prompt();
      break;
    case qUJRAINDIT:
      PrintErrorF(1, 1, 0, "!!! Szerver újraindítás... ");
      kilepes = qKILEP;
      ProgExitCode = pecEndTime;
      Prompt();
      break;
    case qTIZPERCINDUL: {
      int n = StateMessages(errDownTime10, "\n Kilépés 10 perc múlva ... (A: Azonnal  M: Mégsem)");
      // With a result of 0 or less from StateMessages the countdown is skipped and the next call
      // ends serving. The same rule holds for the five-minute message.
      kilepes = n > 0 ? qTIZPERC : qKILEP;
      tick = Now();
      Prompt();
      break;
    }
    case qTIZPERC:
      // Purging first keeps long-idle sessions from holding up the exit. If the special users then
      // make up the whole count, say 3 of 3, nobody is left to wait for.
      update_users(2);
      if (uint32_t(SpecUserNum()) >= X_SumUserNo) {
        kilepes = qKILEP;
        break;
      }
      if (TickDiff(tick, Now()) > TICKS_5MIN) {
        int n = StateMessages(errDownTime5, "\n Kilépés  5 perc múlva ... (A: Azonnal  M: Mégsem)");
        kilepes = n > 0 ? qOTPERC : qKILEP;
        // Restarts the clock for the second five minutes; from here new logins are disabled, while
        // those already in may finish.
        tick = Now();
        X_LoginDisabled = 1;
        Prompt();
      }
      break;
    case qOTPERC:
      update_users(2);
      // Keeps waiting only while an ordinary user remains and the five minutes are not over;
      // either condition failing moves on to qKILEP.
      if (uint32_t(SpecUserNum()) < X_SumUserNo && TickDiff(tick, Now()) < TICKS_5MIN) break;
      kilepes = qKILEP;
      break;
    case qKRITIKUSKILEPES:
    case qKILEP: EndServing(); break;
    default: break;
  }
}

// ---- Remote control -----------------------------------------------------------------------------
int RemoteSrv(PPacket rp) {
  int node = UserNodeOf(pUserInfo);
  PNHEADER h = GetPacketMem(rp);
  rpRemoteSrv r{};
  // A short packet fills only part of r; the rest stays zero from the initialiser, so no bytes
  // beyond the packet are used.
  memcpy(&r, rp, h->length < sizeof r ? h->length : sizeof r);
  if (!node || !IsAdministrator(pUserInfo)) {
    LogRemote(node, "elutasitva (nem rendszergazda)", r.Command, r.Param);
    return X_SendError(rp, errInvalidOperation);
  }
  char effect[64];
  snprintf(effect, sizeof effect, "%s", "rendben");
  switch (r.Command) {
    case rcSrvDown:
      // Only the state is set here; QuitStateHandler acts on it at its next call. Param 10, 99 and
      // 1 choose countdown, restart and immediate exit, and any other value, 0 included, withdraws
      // a shutdown.
      if (r.Param == 10) {
        kilepes = qTIZPERCINDUL;
        snprintf(effect, sizeof effect, "%s", "10 perces leallitas");
      } else if (r.Param == 99) {
        kilepes = qUJRAINDIT;
        snprintf(effect, sizeof effect, "%s", "ujrainditas");
      } else if (r.Param == 1) {
        kilepes = qKILEP;
        snprintf(effect, sizeof effect, "%s", "azonnali kilepes");
      } else {
        Bennmarad();
        snprintf(effect, sizeof effect, "%s", "leallitas visszavonva");
      }
      break;
    case rcSetEndTime: {
      const char* s = reinterpret_cast<const char*>(rp) + sizeof r;
      size_t room = h->length > sizeof r ? h->length - sizeof r : 0;
      size_t len = strnlen(s, room);
      // The text must end inside the packet and fit _EndTimeBuff with its zero. An empty rest of
      // the packet fails too, as both lengths are 0.
      if (len >= room || len > 5) {
        LogRemote(node, "hibas ido", r.Command, r.Param);
        return X_SendError(rp, errInvalidParameter);
      }
      memcpy(_EndTimeBuff, s, len + 1);
      EndTime = _EndTimeBuff;
      // The content is not checked here: SetRunTickTime treats an unreadable time as no daily
      // exit, so sending "nincs" switches it off.
      SetRunTick(EndTime);
      PrintErrorF(0, 0, 0, "Automatikus kilépés: %s\n", _EndTimeBuff);
      snprintf(effect, sizeof effect, "ido: %s", _EndTimeBuff);
      break;
    }
    case rcDebugMode:
      // Toggles the mode, so sending the command twice restores it; Param is only logged.
      MemInfo.ProgMode ^= pmTest2;
      snprintf(effect, sizeof effect, "debug mod: %d", (MemInfo.ProgMode & pmTest2) ? 1 : 0);
      break;
    case rcTestMode:
      MemInfo.ProgMode ^= pmTest;
      snprintf(effect, sizeof effect, "teszt mod: %d", (MemInfo.ProgMode & pmTest) ? 1 : 0);
      break;
    default: break;
  }
  LogRemote(node, effect, r.Command, r.Param);
  // Reuses the request packet for the report, so rp must not be used after this call. An unknown
  // command also ends here.
  SendServerInfo(rp);
  return 0;
}

std::string ServerInfoBody() {
  std::string users = get_users();
  char* st = get_stat();
  std::string stat = st ? st : "";
  // The text was copied into stat first; the buffer belongs to this function, as does the log text
  // below.
  free(st);
  char* lt = GetSrvLogText();
  std::string tail = lt ? lt : "";
  free(lt);
  // The listing and the status text go out in CWI (one byte for one); the log tail as kept.
  convertinplaceI2C(&users[0]);
  users.resize(strlen(users.c_str()));
  convertinplaceI2C(&stat[0]);
  stat.resize(strlen(stat.c_str()));
  if (tail.size() > LOG_TAIL) tail.resize(LOG_TAIL);
  // The 3 bytes are the zeros that close the three texts.
  size_t room = PACKET_MAX_LEN - sizeof(apSrvInfo) - 3;
  if (users.size() + stat.size() + tail.size() > room) {
    size_t over = users.size() + stat.size() + tail.size() - room;
    // The status text gives way first, then the user list; the log tail keeps its LOG_TAIL limit.
    // Example: 500 bytes over with a 300-byte status empties the status and takes 200 from the
    // list.
    size_t cut = over < stat.size() ? over : stat.size();
    stat.resize(stat.size() - cut);
    over -= cut;
    users.resize(users.size() - over);
  }
  apSrvInfo head{};
  head.Code = saSrvInfo;
  head.UserNo = uint16_t(X_SumUserNo);
  snprintf(head.AskTime, sizeof head.AskTime, "%.13s", HanyOra(0));
  snprintf(head.EndTime, sizeof head.EndTime, "%.13s", EndTime ? EndTime : "");
  std::string body(reinterpret_cast<const char*>(&head), sizeof head);
  body += users;
  body += '\0';
  body += stat;
  body += '\0';
  body += tail;
  body += '\0';
  return body;
}

void SendServerInfo(PPacket pck) {
  std::string body = ServerInfoBody();
  PPacket p = _ReallocPacket(pck, body.size());
  // On failure the old packet is still there and carries the error; on success only p may be used.
  if (!p) {
    X_SendError(pck, errNoMem);
    return;
  }
  memcpy(p, body.data(), body.size());
  // The length field has 16 bits, so the body must stay within the limit that ServerInfoBody
  // enforces.
  GetPacketMem(p)->length = uint16_t(body.size());
  if (!X_SendPacket(p, nullptr)) _FreePacket(p);
}

// ---- Idle users ---------------------------------------------------------------------------------
int KillKliens(const _TUserInfo* info) {
  // A result of 1 makes update_users apply the short idle limit. The WwwUserInfo and Z3950UserInfo
  // records count only while they have special users.
  if (!info) return 0;
  if (info->ClientType == 0x2222) return 1;
  if ((info == WwwUserInfo || info == Z3950UserInfo) && info->SpecUserNum > 0) return 1;
  return 0;
}

int SpecUserNum() {
  int n = 0;
  if (WwwUserInfo) n += WwwUserInfo->SpecUserNum;
  if (Z3950UserInfo) n += Z3950UserInfo->SpecUserNum;
  return n;
}

void UserKirug(int cnt, uint32_t difftime) {
  ++kirugott;
  _PUserInfo info = &_UserInfoArr[cnt];
  std::string name;
  // Name and peer are collected before _ProgOut and X_DropClient end the session they describe.
  // The caller must pass a valid node, as cnt is not checked.
  if (!KeptUserName(info, &name)) name = "[még senki]";
  char peer[64] = "";
  X_GetPeerName(cnt, peer, sizeof peer);
  peer[63] = 0;
  PrintDebugInfo("%d. megszunt: [%02u] (%lu perc): %s [%s]", kirugott, unsigned(cnt),
                 (unsigned long)(difftime / TICKS_PER_MIN), name.c_str(), peer);
  _ProgOut(info);
  X_DropClient(cnt);
}

void update_users(int purge) {
  // Keeps the highest user count seen; it is taken before the loop can drop anyone.
  if (X_SumUserNo > uint32_t(SumUserMax)) SumUserMax = int(X_SumUserNo);
  uint32_t now = Now();
  for (int n = 1; n <= MAX_PCK_NODE && n < USER_NODES; ++n) {
    _PUserInfo info = &_UserInfoArr[n];
    if (!info->UserPck) continue;
    uint32_t idle = TickDiff(info->lastused, now);
    bool drop = KillKliens(info) ? idle > IDLE_SHORT : idle > IDLE_LONG;
    // Level 2 adds a further limit for each session and can only cause more drops, not prevent
    // one.
    if (purge == 2 && idle > IDLE_PURGE2) drop = true;
    if (drop) UserKirug(n, idle);
  }
}

int SetOldUser(int cnt) {
  if (cnt < 1 || cnt > MAX_PCK_NODE || cnt >= USER_NODES || !_UserInfoArr[cnt].UserPck) return 0;
  // Drops nobody itself: the last use is moved back by OLD_USER_TICKS, and the next update_users
  // judges the session by that idle time.
  _UserInfoArr[cnt].lastused = Now() - OLD_USER_TICKS;
  return 1;
}

std::string get_users() {
  std::string out;
  uint32_t now = Now();
  bool test = MemInfo.ProgMode & pmTest;
  for (int n = 1; n <= MAX_PCK_NODE && n < USER_NODES; ++n) {
    const _TUserInfo* info = &_UserInfoArr[n];
    if (!info->UserPck) continue;
    std::string name;
    if (!KeptUserName(info, &name)) name = "[még senki]";
    uint32_t idle = TickDiff(info->lastused, now);
    char idletext[96] = "";
    // Test mode shows the idle time for each listed session and appends the raw tick values after
    // it, at offset k.
    if (idle > 2456 || test) {
      int k =
          snprintf(idletext, sizeof idletext, " (%lu perc)", (unsigned long)(idle / TICKS_PER_MIN));
      if (test)
        snprintf(idletext + k, sizeof idletext - k, "(last:%lu)(login:%lu)",
                 (unsigned long)info->lastused, (unsigned long)info->logintick);
    }
    char peer[64] = "";
    X_GetPeerName(n, peer, sizeof peer);
    peer[63] = 0;
    char line[256];
    snprintf(line, sizeof line, "%3d.%s%s%s [%.60s]\n", int(GetPacketMem(info->UserPck)->client),
             name.c_str(), idletext, info->ChatUser ? " [chat]" : "", peer);
    out += line;
  }
  // The result is never empty, so the report always has a first text.
  if (out.empty()) out = " - nincs senki bejelentkezve";
  return out;
}

// ---- Installation -------------------------------------------------------------------------------
namespace {
void Purge(int level) { update_users(level); }
}  // namespace

void InstallShutdownControl() {
  QuitStateHand = QuitStateHandler;
  CheckExit = CheckExitTime;
  SetRunTick = SetRunTickTime;
  PurgeIdleUsersHook = Purge;
  InstallRoutes(svRemote);
}

// Restores the starting values of the exit time and the counters. It leaves kilepes, ProgExitCode,
// X_LoginDisabled and the installed hooks as they are.
void ResetShutdownControlForTests() {
  tick = 0;
  snprintf(_EndTimeBuff, sizeof _EndTimeBuff, "%s", "nincs");
  ExitOra = ExitPerc = 0;
  ExitDate = 0;
  ptime2 = 0;
  EndTime = "nincs";
  SumUserMax = kirugott = 0;
}
