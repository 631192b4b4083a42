// The main loop, the dispatcher and the yield test; see srvloop.h.
#include "srvloop.h"

#include "commstat.h"
#include "errans.h"
#include "labrec.h"
#include "lockmgr.h"
#include "meminfo.h"
#include "pckcodes.h"
#include "pckqueue.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "sigcomm.h"
#include "srvguard.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvroute.h"
#include "srvstat.h"
#include "srvtranz.h"
#include "srvuser.h"
#include "tcpframe.h"
#include "transport.h"

#include <cstring>
#include <ctime>
#include <vector>

_TUserInfo _UserInfoArr[USER_NODES];
_PUserInfo pUserInfo = nullptr;
uint32_t X_SumUserNo = 0;

uint16_t ActNode = 0, ActSpec = 0;
uint32_t PckStartClock = 0;
uint16_t SavedActualCode = 0, LastCode = 0;
uint32_t SumPck = 1, MaxClock = 0, LassuNum = 0;
uint16_t LassuCode = 0, BadPckNum = 0;
int ProgExitCode = 0;
int kilepes = qFUT;
int X_LoginDisabled = 0;
int _FatalError = 0;

const char* const qtxt[16] = {"fut",       "fut2",           "userdel",   "kilépés?",
                              "ujrakilep", "Auto.kilépés",   "ujraindit", "10 perces",
                              "10 perc",   "belépés tiltva", "5 perc",    "kritikus-ki",
                              "kilépés",   "vége",           "+1",        "+2"};

// The function numbers each group serves (codes group << 8 | 0 .. ufNUM[group] - 1; groups: hit
// sets, system, records, indexes, print templates); a code beyond them is answered errInvSerReq
// before any other check.
const uint8_t ufNUM[5] = {23, 38, 16, 21, 5};

namespace {

int StandInKey() {
  int k = CheckLinuxSignalStatus();
  if (k == 'n') M_Hup(0);
  return k ? 1 : 0;
}

void StandInQuitStateHand() {
  switch (kilepes) {
    case qKRITIKUSKILEPES:
    case qKILEP: EndServing(); break;
    default: break;
  }
}
void Nothing() {}
int NotFull() { return 0; }
int Always() { return 1; }

// The yield test reads the clock after every item of a long handler, so its clock is the cheap
// one: hundredths of the monotonic clock (never 0, which stands for "no packet"). Only its
// differences are used.
uint32_t LoopClock(uint32_t start) {
  timespec ts;
  MonotonicClock(&ts);
  uint32_t now = uint32_t(ts.tv_sec) * 100u + uint32_t(ts.tv_nsec / 10000000) + 1u;
  return start ? now - start : now;
}
void NoTrace(PPacket, int) {}
void NothingText(const char*) {}

// The codes that are the server's own work: honoured only when the server made the packet
// (and, for continuations, put it back itself).
bool ServerOnly(uint16_t code, bool* putbackOnly) {
  switch (code) {
    case xxInternalRequest:
    case xxDestroyRequest:
    case srProgOutRequest:
    case xxThProj:
    case srFlushDbase:
    case srFlushJournal: *putbackOnly = false; return true;
    case xxContOp:
    case xxContSearch:
    case xxGetProjKeys:
    case xxFindProjRec:
    case xxFindKeyRec:
    case xxFindKapcsRec:
    case xxContExp: *putbackOnly = true; return true;
    default: return false;
  }
}

bool DownloadOnlyAllows(uint16_t code) {
  switch (code) {
    case srReadModule:
    case srDelProgramObj:
    case srProgramExists:
    case srAskModule:
    case 0x0111:  // an obsolete code without a name in the code list
    case xxGetWinModule:
    case srFeatureOp: return true;
    default: return false;
  }
}

int QueueOf(PPacket pck) {
  return (actual_packet && &actual_packet->BODY == pck) ? ActualPacketQueue() : -1;
}

// A delayed-flush packet alone in the put-back queue is no reason to stay awake: the timer tick
// brings the loop back to it (see PacketsToServe). A stop the console step has just taken from
// the signal flag is: the state handler after the sleep starts it, and the next signal may be the
// tick, a second away.
int Ready() {
  return (PacketsToServe() || X_quit || X_hup || kilepes == qKILEP || kilepes == qKRITIKUSKILEPES)
             ? 1
             : 0;
}

}  // namespace

int (*process_key)() = StandInKey;
int (*ConsoleLookBeforeSleep)() = Always;
void (*QuitStateHand)() = StandInQuitStateHand;
void (*CheckExit)() = Nothing;
void (*SetRunTick)(const char*) = NothingText;
int (*LockGetCount)() = LockManagerCount;
void (*UpdateOthRecords)() = Nothing;
uint32_t (*LoopClockHook)(uint32_t) = LoopClock;
int (*LoopQueueCountHook)() = PacketsInQueue;
int (*LoopOthersWaitingHook)() = OtherUsersWaiting;
void (*ServeTraceHook)(PPacket, int) = NoTrace;
void (*AfterPacketHook)() = Nothing;
int (*SliceFullHook)() = NotFull;

namespace {
std::vector<std::function<void()>> g_afterAnswers;
}  // namespace

void AfterAnswers(std::function<void()> work) { g_afterAnswers.push_back(std::move(work)); }

void RunAfterAnswers() {
  std::vector<std::function<void()>> work;
  work.swap(g_afterAnswers);
  for (auto& w : work) w();
}

void ClearUserTable() {
  for (auto& u : _UserInfoArr) {
    if (u.UserPck) _FreePacket(u.UserPck);
    memset(&u, 0, sizeof u);
  }
  X_SumUserNo = 0;
}

int UserAdmits(const _TUserInfo* info, uint16_t code) {
  if (code == srSetProgramObj || code == srDelProgramObj) return 1;
  if (!info || !info->UserPck) return 0;
  if (info->DownloadOnly && DownloadOnlyAllows(code)) return 1;
  uint16_t kept = info->UserPck->Code;
  if (kept == srLogIn) return 1;
  if (kept != srSetProgramObj) return 0;
  switch (code) {
    case srReadModule:
    case srLogIn:
    case srLogOut:
    case srProgramExists:
    case srAskModule:
    case srKillPacket:
    case xxGetWinModule:
    case srFeatureOp: return 1;
    default: return 0;
  }
}

int StateMessages(int MsgCode, const char* StateLine) {
  int n = X_broadcast(MsgCode, nullptr);
  if (n > 0 && StateLine) PrintErrorF(0, 0, 0, "%s", StateLine);
  return n;
}

void EndServing() {
  StateMessages(kilepes == qKILEP ? errServerDown : errCritical, "\n Kilépés folyamatban ...");
  kilepes = qVEGE;
  if (outfile && outfile != stdout) ProgExitCode = pecExtExit;
}

int CheckLinuxSignalStatus() {
  if (X_quit) {
    X_quit = 0;
    kilepes = qKILEP;
    ProgExitCode = pecExtExit;
    return -1;
  }
  if (X_hup) {
    X_hup = 0;
    return 'n';
  }
  return 0;
}

void TimeRelease() { S_Sleep(Ready); }

bool SrvWriteCutShort = false;

void AbortServer() {
  PrintErrorF(1, 1, 0, "AbortServer hivas");
  if (fc_state & fcs_FATAL) SrvWriteCutShort = true;
  ProgExitCode = pecExtExit;
  kilepes = qKRITIKUSKILEPES;
  _FatalError = errCritical;
}

int X_ServicePacket(PPacket pck) {
  PckStartClock = LoopClockHook(0);
  PNHEADER h = GetPacketMem(pck);
  if (X_PacketFlag & 3) {
    _FreePacket(pck);
    return 2;
  }
  uint16_t code = pck->Code;
  unsigned group = code >> 8, func = code & 0xFF;
  if (group > 4 || func >= ufNUM[group]) {
    ++BadPckNum;
    PrintErrorF(1, 1, 0, "[%02u/%d] %u. Rossz uzenet: %04X", unsigned(ActNode), int(h->packetid),
                unsigned(BadPckNum), unsigned(code));
    X_SendError(pck, errInvSerReq);
    return 2;
  }
  bool fromServer = PacketOrigin(pck) == poServer;
  bool putbackOnly = false;
  if (ServerOnly(code, &putbackOnly)) {
    if (!fromServer || (putbackOnly && QueueOf(pck) != PUTBACK_QUEUE)) {
      // The server's own body becomes the error answer: what hangs on it is released first.
      if (fromServer && FreePacketHook && FreePacketHook(pck)) return 2;
      X_SendError(pck, errInvSerReq);
      return 2;
    }
  }
  if (fromServer) {
    pUserInfo =
        (h->packetid && ActNode >= 1 && ActNode <= MAX_PCK_NODE) ? &_UserInfoArr[ActNode] : nullptr;
  } else {
    if (ActNode == 0 || ActNode > MAX_PCK_NODE) {
      PrintErrorF(1, 1, 0, "%d. Node[%u] > %u (%04X)\n", int(BadPckNum), unsigned(ActNode),
                  unsigned(MAX_PCK_NODE), unsigned(code));
      X_SendError(pck, errOther);
      return 2;
    }
    pUserInfo = &_UserInfoArr[ActNode];
    if (!ActSpec) pUserInfo->lastused = ServerTickHook();
    if (code == srTest) {
      pck->Code = saOk;
      if (!X_SendPacket(pck, nullptr)) _FreePacket(pck);
      return 2;
    }
    bool off = X_LoginDisabled && code == srSetProgramObj;
    if (off || (!ActSpec && !UserAdmits(pUserInfo, code))) {
      char peer[64] = "";
      X_GetPeerName(ActNode, peer, sizeof peer);
      peer[63] = 0;
      // The first of a node is logged, later ones are counted (a line per GUARD_LOG_EVERY_MS).
      if (GuardRefusedLogWanted(ActNode, UserClockHook()))
        PrintErrorF(1, 1, 0, "(%d) Nem bejelentkezett: %s [%04x]\n", int(ActNode), peer,
                    unsigned(code));
      X_SendError(pck, off ? errServerDown : errNewServer);
      return 2;
    }
  }
  if (pUserInfo && pUserInfo->DownloadOnly && !DownloadOnlyAllows(code)) {
    X_SendError(pck, errInvSerReq);
    return 2;
  }
  // The request's own work reads the clocks afresh (the yield test above all).
  FreeClockReadings();
  return ServeRouted(pck);
}

int ServerPckTimeOver() {
  if (X_PacketFlag & 3) return 2;
  if (!PckStartClock) return 0;
  // Work that has changed as many pages as one write-out should take ends its slice at once,
  // whoever waits: the pages are written out before it goes on.
  if (SliceFullHook()) return 4;
  uint32_t d = LoopClockHook(PckStartClock);
  if (d <= 14) return 0;
  // A stop (SIGINT, SIGTERM, or the shutdown state machine at its end) is noticed by every long
  // handler within its first slice: it yields, and the loop turns to the stop.
  if (X_quit || kilepes >= qKRITIKUSKILEPES) return 1;
  int p = LoopQueueCountHook();
  int internal = p >= PUTBACK_WORK_MARK ? 1 : 0;
  if (internal) p -= PUTBACK_WORK_MARK;
  int r = 0;
  // Another user's work waiting in the put-back queue (a question's next step) is a user waiting
  // as much as a request from a connection: the slice ends for it as for them (the turns go round
  // the users, see pckqueue.h).
  if (d >= 400 || (internal && d >= 100))
    r = 1;
  else if (p > 0 || LoopOthersWaitingHook() > 0)
    r = 4;
  if (r && (MemInfo.ProgMode & (pmLog | pmTest)))
    PrintErrorF(1, 1, 0, "Time%d,d:%lu,p:%d,b:%d", r, (unsigned long)d, p, internal);
  return r;
}

int process_packet(int closeing) {
  // The main loop's turn sleeps when it leaves nothing to serve; the stop's drain does not.
  int did = C_SocketLoop(!closeing);
  if (closeing) return did;
  // The request's start reads each clock once: its turn in the queues, its time, its statistics,
  // the yield test's start and its user's last use (X_ServicePacket lets the readings go before
  // the request's own work).
  HoldClockReadings();
  if (!ReadPacket()) {
    FreeClockReadings();
    return did;
  }
  PPacket pck = &actual_packet->BODY;
  PNHEADER h = &actual_packet->HEADER;
  uint16_t code = pck->Code;
  ActNode = ClientNode(h->client);
  ActSpec = h->client > CLIENT_ON_BEHALF ? 1 : 0;
  SavedActualCode = code;
  if (code == xxContOp && h->length >= 4) {
    uint16_t cont;
    memcpy(&cont, reinterpret_cast<char*>(pck) + 2, sizeof cont);
    SavedActualCode = cont;
  }
  if (h->packetid) ++SumPck;
  uint32_t start = ClockDiff(0);
  uint32_t ms0 = GetTickCount();
  ServeTraceHook(pck, 1);
  X_ServicePacket(pck);
  FreeClockReadings();
  ServeTraceHook(nullptr, 0);
  StatPacket(code, GetTickCount() - ms0);
  LastCode = SavedActualCode;
  SavedActualCode = 0;
  uint32_t el = ClockDiff(start);
  actual_packet = nullptr;
  if (el > MaxClock + 1) {
    MaxClock = el;
    LassuCode = code;
  }
  if (el > 750) {
    ++LassuNum;
    PrintDebugInfo("%d.lassú (%u.%02u sec > %u.%02u) (%lu,%lu): %04x", int(LassuNum), el / 100,
                   el % 100, 7u, 50u, (unsigned long)start, (unsigned long)ClockDiff(0),
                   unsigned(code));
  }
  ActNode = ActSpec = 0;
  AfterPacketHook();
  EndOfTurn();
  // The answer leaves in the turn that served its request (outside the request's time and its
  // user's turn). Left to the next turn, it waited behind that turn's look at the socket signals,
  // which then mostly found nothing: a system call per request for no bytes.
  C_ServeNodes();
  RunAfterAnswers();
  return (code == srFlushDbase || code == srFlushJournal) ? 0 : 1;
}

// The console (a read of standard input and an accept on the control socket) is looked at once
// per tick, at every turn while a signal flag is set, and before the loop sleeps while the console
// asks for it (a control connection is open): a busy server makes no system call per request for
// it, nor one per sleep. The daily exit (which reads the clock and acts at most every
// EXIT_CHECK_TICKS) is looked at once per tick too.
int process_all() {
  kilepes = qFUT;
  uint32_t lastLook = S_TimerTick - 1, lastExitLook = S_TimerTick - 1;
  while (kilepes < qVEGE) {
    int key = 0;
    bool looked = false;
    if (S_TimerTick != lastLook || X_quit || X_hup) {
      lastLook = S_TimerTick;
      looked = true;
      key = process_key();
    }
    if (!key && !process_packet(0)) {
      if (!looked && ConsoleLookBeforeSleep()) key = process_key();
      if (!key) TimeRelease();
    }
    if (CriticalLabError) {
      PrintDebugInfo("!!! Kritikus hiba (lab:%04x)", unsigned(CriticalLabError));
      CriticalLabError = 0;
      kilepes = qKRITIKUSKILEPES;
      ProgExitCode = pecCritDBErr;
      _FatalError = errCritical;
    }
    QuitStateHand();
    if (GuardTickWanted()) GuardTick(UserClockHook());
    if (kilepes == qFUT && S_TimerTick != lastExitLook) {
      lastExitLook = S_TimerTick;
      CheckExit();
    }
  }
  return ProgExitCode;
}

void ResetMainLoopForTests() {
  ClearUserTable();
  pUserInfo = nullptr;
  ActNode = ActSpec = 0;
  PckStartClock = 0;
  SavedActualCode = LastCode = 0;
  SrvWriteCutShort = false;
  SumPck = 1;
  MaxClock = LassuNum = 0;
  LassuCode = BadPckNum = 0;
  ProgExitCode = 0;
  kilepes = qFUT;
  X_LoginDisabled = 0;
  _FatalError = 0;
  ResetRoutes();
  process_key = StandInKey;
  ConsoleLookBeforeSleep = Always;
  QuitStateHand = StandInQuitStateHand;
  CheckExit = Nothing;
  SetRunTick = NothingText;
  LockGetCount = LockManagerCount;
  UpdateOthRecords = Nothing;
  LoopClockHook = LoopClock;
  LoopQueueCountHook = PacketsInQueue;
  LoopOthersWaitingHook = OtherUsersWaiting;
  ServeTraceHook = NoTrace;
  AfterPacketHook = Nothing;
  SliceFullHook = NotFull;
  g_afterAnswers.clear();
}
