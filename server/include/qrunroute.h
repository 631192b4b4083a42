// The query runner's requests (srQCompile 0x0116, srQRun 0x0117) and their place in the route
// table. Kept apart from qrun.h, whose compiled-block layouts clash with the packet layouts that
// the other services include.
#pragma once
#include "packet.h"

// The handler of both requests (its row in the route table).
int QRunRoute(PPacket pck);
// Puts the two rows in the route table and the runner in QRunStartHook.
void QRunInstall();
