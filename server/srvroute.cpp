// The route table and what the dispatcher has installed of it; see srvroute.h.
#include "srvroute.h"

#include "errans.h"
#include "idxservice.h"
#include "intreq.h"
#include "pckcodes.h"
#include "pckqueue.h"
#include "qrunroute.h"
#include "srvdat.h"
#include "srvfldq.h"
#include "srvmod.h"
#include "srvmsg.h"
#include "srvprog.h"
#include "srvquit.h"
#include "srvtranz.h"
#include "srvuser.h"
#include "thcont.h"
#include "thsaved.h"
#include "thservice.h"

// A row names its code once: the name column is the code's own name.
#define VK_ROUTE(service, code, handler) \
  { service, code, handler, #code }

const TRoute SrvRoutes[] = {
    // ---- hit sets (group 0x00) ----
    VK_ROUTE(svHitSet, srThItem, X_ServPackTh),
    VK_ROUTE(svHitSet, srThKill, X_ServPackTh),
    VK_ROUTE(svHitSet, srThItemOp, X_ServPackTh),
    VK_ROUTE(svHitSet, srThThOp, HitSetRoute),
    VK_ROUTE(svHitSet, srThNew, HitSetRoute),
    VK_ROUTE(svHitSet, srThLimit, HitSetRoute),
    VK_ROUTE(svHitSet, srThGetInfo, X_ServPackTh),
    VK_ROUTE(svHitSet, srThIndexFile, X_ServPackTh),
    VK_ROUTE(svHitSet, srThLife, X_ServPackTh),
    VK_ROUTE(svHitSet, srThProj, HitSetRoute),
    VK_ROUTE(svHitSet, srThSort, HitSetRoute),
    VK_ROUTE(svResume, xxContOp, ResumeContPacket),
    VK_ROUTE(svHitSet, xxThProj, X_ServPackTh),
    VK_ROUTE(svHitSet, srThFilter_v2, X_ServPackTh),
    VK_ROUTE(svHitSet, srThKillItem, X_ServPackTh),
    VK_ROUTE(svHitSet, srSetThOwner, X_ServPackTh),
    VK_ROUTE(svHitSet, srThFilterEx, X_ServPackTh),
    VK_ROUTE(svHitSet, srThLifeEx, X_ServPackTh),
    // ---- system (group 0x01) ----
    VK_ROUTE(svModule, srReadModule, ReadModuleRoute),
    VK_ROUTE(svSystem, srSetProgramObj, X_ServPackSys),
    VK_ROUTE(svSystem, srDelProgramObj, X_ServPackSys),
    VK_ROUTE(svSystem, srLogIn, X_ServPackSys),
    VK_ROUTE(svSystem, srLogOut, X_ServPackSys),
    VK_ROUTE(svMessage, srSendMessage, MsgRoute),
    VK_ROUTE(svSystem, srProgramExists, X_ServPackSys),
    VK_ROUTE(svModule, srAskModule, AskModuleRoute),
    VK_ROUTE(svRemote, srRemoteSrv, RemoteSrv),
    VK_ROUTE(svSystem, srKillPacket, X_ServPackSys),
    VK_ROUTE(svModule, xxGetWinModule, ReadModuleRoute),
    VK_ROUTE(svQueryRun, srQCompile, QRunRoute),
    VK_ROUTE(svQueryRun, srQRun, QRunRoute),
    VK_ROUTE(svInternal, xxInternalRequest, X_RefuseInternalRequest),
    VK_ROUTE(svInternal, xxDestroyRequest, X_InternalDispatch),
    VK_ROUTE(svSystem, srQNop, X_ServPackSys),
    VK_ROUTE(svSystem, srFeatureOp, X_ServPackSys),
    VK_ROUTE(svMessage, srNotice, MsgRoute),
    VK_ROUTE(svSystem, srProgOutRequest, X_ServPackSys),
    VK_ROUTE(svMessage, srSetChatUser, MsgRoute),
    VK_ROUTE(svMessage, srGetChatUsers, MsgRoute),
    VK_ROUTE(svSavedSet, srStoreSet, SavedSetRoute),
    VK_ROUTE(svSavedSet, srLoadSet, SavedSetRoute),
    VK_ROUTE(svFieldQuery, srQueryFields, QueryRoute),
    VK_ROUTE(svMessage, srPostMessage, MsgRoute),
    VK_ROUTE(svMessage, srReadFile, MsgRoute),
    // ---- records (group 0x02) ----
    VK_ROUTE(svData, srWriteRec, X_ServPackDat),
    VK_ROUTE(svData, srReadRec, X_ServPackDat),
    VK_ROUTE(svData, srChangeRec, X_ServPackDat),
    VK_ROUTE(svData, srDelRec, X_ServPackDat),
    VK_ROUTE(svData, srSenderUnlock, X_ServPackDat),
    VK_ROUTE(svData, srKeyList, X_ServPackDat),
    VK_ROUTE(svData, srSendAliasRec, X_ServPackDat),
    VK_ROUTE(svData, srChangeLocks, X_ServPackDat),
    VK_ROUTE(svFlush, srFlushDbase, ServeFlushPacket),
    VK_ROUTE(svData, srTranzaction, X_ServPackDat),
    VK_ROUTE(svData, srWriteRecAuto2, X_ServPackDat),
    VK_ROUTE(svFlush, srFlushJournal, ServeFlushPacket),
    VK_ROUTE(svData, srKeyListEx, X_ServPackDat),
    // ---- indexes (group 0x03) ----
    VK_ROUTE(svIndex, srFindKeyRec, IndexRoute),
    VK_ROUTE(svResume, xxContSearch, ResumeContPacket),
    VK_ROUTE(svIndex, srOrFindKeyRec, IndexRoute),
    VK_ROUTE(svIndex, srIdxInfo, X_ServPackIdx),
    VK_ROUTE(svIndex, xxGetProjKeys, X_ServPackIdx),
    VK_ROUTE(svIndex, xxFindProjRec, X_ServPackIdx),
    VK_ROUTE(svIndex, srFindKapcsRec, IndexRoute),
    VK_ROUTE(svIndex, srOrFindKapcsRec, IndexRoute),
    VK_ROUTE(svIndex, xxFindKeyRec, X_ServPackIdx),
    VK_ROUTE(svIndex, xxFindKapcsRec, X_ServPackIdx),
    VK_ROUTE(svIndex, srGetExpKeys, IndexRoute),
    VK_ROUTE(svIndex, srGetExpPerc, IndexRoute),
    VK_ROUTE(svResume, xxContExp, ResumeContPacket),
    VK_ROUTE(svIndex, srGetExpConnKeys, IndexRoute),
    VK_ROUTE(svIndex, srGetExpConnPerc, IndexRoute),
    VK_ROUTE(svIndex, srCountKeys, X_ServPackIdx),
    VK_ROUTE(svIndex, srOrCountKeys, X_ServPackIdx),
    // ---- print templates (group 0x04) ----
    VK_ROUTE(svPrint, srPttFiles, X_ServPackPrt),
    VK_ROUTE(svPrint, srPttPacket, X_ServPackPrt),
};
// Not served (no row; their group's entry refuses them with 133): srTrBegin, srTrEnd and
// srTrAbort, and srEnvelope, which the transport opens before any packet is dispatched.
#undef VK_ROUTE

// Taken from the array itself, so a new row is counted without a second edit.
const unsigned SrvRouteCount = sizeof SrvRoutes / sizeof SrvRoutes[0];

// The index is the group number, so the order of these lines matters. Each names the one service
// that owns the group; services missing here, such as svMessage, contribute rows only.
const TGroupEntry SrvGroupEntries[ROUTE_GROUPS] = {
    {svHitSet, X_ServPackTh},   // group 0x00
    {svSystem, X_ServPackSys},  // group 0x01 (drops 0x010F unanswered)
    {svData, X_ServPackDat},    // group 0x02
    {svIndex, X_ServPackIdx},   // group 0x03
    {svPrint, X_ServPackPrt},   // group 0x04
};

namespace {

// The stand-in of a group whose service is not installed: every request gets 133; the server's
// own packets without a packet id (the connection events among them) are freed.
int StandInGroup(PPacket pck) {
  // Both conditions are needed: a server packet that has an id, or a client's packet without one,
  // still goes to the error answer below. Nothing is sent on this path, so the packet is freed
  // here.
  if (PacketOrigin(pck) == poServer && !GetPacketMem(pck)->packetid) {
    _FreePacket(pck);
    return 0;
  }
  return X_SendError(pck, errInvSerReq);
}

// Splits a code into its high and low byte: 0x0205 gives group 2, function 5. Both outputs are
// written even when the result is false, and ServeRouted relies on that.
bool Slot(uint16_t code, unsigned* group, unsigned* func) {
  *group = code >> 8;
  *func = code & 0xFF;
  return *group < ROUTE_GROUPS && *func < ROUTE_FUNCS;
}

// The service's rows and the entry of the group it owns, each with its own handler or, given
// one, with that.
void Install(TRouteState* s, TService service, TGroupFunc instead = nullptr) {
  // The whole table is scanned because a service's rows can lie in several groups: svResume has
  // some among the hit sets and some among the indexes.
  for (const TRoute& r : SrvRoutes) {
    unsigned g, f;
    if (r.Service == service && Slot(r.Code, &g, &f)) s->Rows[g][f] = instead ? instead : r.Handler;
  }
  for (unsigned g = 0; g < ROUTE_GROUPS; ++g)
    if (SrvGroupEntries[g].Service == service)
      s->Entries[g] = instead ? instead : SrvGroupEntries[g].Entry;
}

// Rows start as null, which means "use the group's entry". The entries are called without a null
// check, so each one must be filled. The flush codes are served from the start, before any
// InstallRoutes call.
TRouteState StartState() {
  TRouteState s = {};
  for (auto& e : s.Entries) e = StandInGroup;
  Install(&s, svFlush);  // owns no group
  return s;
}

// Built on first use, so a caller that runs early still finds a complete state.
TRouteState& State() {
  static TRouteState s = StartState();
  return s;
}

}  // namespace

// Adds to what is installed already. Repeating it is harmless, but it overwrites a test handler
// set for the same service.
void InstallRoutes(TService service) { Install(&State(), service); }

// Looks at the rows only. Null does not mean the code is refused: ServeRouted may still serve it
// through its group's entry.
TGroupFunc RouteOf(uint16_t code) {
  unsigned g, f;
  return Slot(code, &g, &f) ? State().Rows[g][f] : nullptr;
}

// With svSystem installed but not svModule, srReadModule has no row and goes to X_ServPackSys;
// once svModule is installed it goes to ReadModuleRoute.
int ServeRouted(PPacket pck) {
  unsigned g, f;
  Slot(pck->Code, &g, &f);
  // The group comes from the packet and can be as high as 0xFF, so it is checked before it indexes
  // the entries.
  if (g >= ROUTE_GROUPS) return X_SendError(pck, errInvSerReq);
  TRouteState& s = State();
  // A function number past the row width has no row, but its group's entry still gets the packet.
  TGroupFunc h = f < ROUTE_FUNCS ? s.Rows[g][f] : nullptr;
  return (h ? h : s.Entries[g])(pck);
}

// Drops all services but svFlush; the others must be installed again.
void ResetRoutes() { State() = StartState(); }

// The entry stays, so the group's codes all fall through to it.
void ClearGroupRoutes(unsigned group) {
  if (group >= ROUTE_GROUPS) return;
  for (auto& h : State().Rows[group]) h = nullptr;
}

// The rows are set too, since a row left in place would win over the entry.
void RouteGroupForTests(unsigned group, TGroupFunc handler) {
  if (group >= ROUTE_GROUPS) return;
  TRouteState& s = State();
  for (auto& h : s.Rows[group]) h = handler;
  s.Entries[group] = handler;
}

// A null handler installs the service's own handlers, as InstallRoutes does.
void RouteServiceForTests(TService service, TGroupFunc handler) {
  Install(&State(), service, handler);
}

// Returns a copy, so later installs do not alter what was saved.
TRouteState SaveRoutesForTests() { return State(); }
void RestoreRoutesForTests(const TRouteState& state) { State() = state; }
