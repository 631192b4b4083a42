// The server's side of the search engine (srvprog.h).
#include "srvprog.h"

#include <cstdio>

#include "errans.h"
#include "hitset.h"
#include "intreq.h"
#include "pckqueue.h"
#include "proghooks.h"
#include "srvhooks.h"
#include "srvloop.h"
#include "srvuser.h"
#include "thcont.h"
#include "thservice.h"

namespace {

TGroupFunc g_group0 = nullptr, g_group3 = nullptr;

// Continuation packets go to their resume path before the group's own service sees them (the
// dispatcher has already refused them unless the server put them back itself).
int Group0(PPacket pck) {
  if (pck->Code == xxContOp) return ResumeContPacket(pck);
  return g_group0(pck);
}
int Group3(PPacket pck) {
  if (pck->Code == xxContSearch || pck->Code == xxContExp) return ResumeContPacket(pck);
  return g_group3(pck);
}

int SendPacket(PPacket pck, PPacket answerTo) { return X_SendPacket(pck, answerTo); }
int SendError(PPacket pck, int err) { return X_SendError(pck, err); }
uint16_t Node() { return ActNode; }
int Flag() { return X_PacketFlag; }
uint32_t Clock(uint32_t start) { return LoopClockHook(start); }
int TestMode() { return TestModeHook(); }
void TestLine(const char* text) { PrintDebugInfoHook(text); }

}  // namespace

void InstallProgServerHooks() {
  PrgPutBackHook = X_PutBackPacket;
  PrgSendPacketHook = SendPacket;
  PrgSendErrorHook = SendError;
  PrgActNodeHook = Node;
  PrgPacketFlagHook = Flag;
  PrgClockHook = Clock;
  PrgTestModeHook = TestMode;
  PrgTestLineHook = TestLine;
  ReleaseThContHook = ReleaseContPacket;
  ReleaseKeyContHook = ReleaseContPacket;
  X_ProcessRequestHook = X_ProcessRequest;
  X_KillRequestHook = X_KillRequest;
  SysRoute[xxInternalRequest & 0xFF] = X_RefuseInternalRequest;
  SysRoute[xxDestroyRequest & 0xFF] = X_InternalDispatch;
  // The hit-set service takes group 0.
  g_group0 = X_ServPackTh;
  GroupFuncs[0] = Group0;
  if (GroupFuncs[3] != Group3) {
    g_group3 = GroupFuncs[3];
    GroupFuncs[3] = Group3;
  }
  HitSetInstall();
  ThServiceInstall();
}
