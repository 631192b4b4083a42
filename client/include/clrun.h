// The client run: signal thread, pid file, start-up, shut-down and exit codes.
//
// RunGuarded(ctx) runs RunClient and turns an escaping exception into a negative exit code.
// RunClient: throw flag on -> log kept in memory -> banner -> signal thread (4) -> command-line
// error (7) / help (8) -> pid file (10) -> configuration and log (3) -> object and event runtime
// (3) -> core object (-32) and init hook -> cmInit, network (3 for an unknown type) -> message
// loop on the main thread -> shut-down in reverse order. The process status is the code mod 256.
#pragma once
#include <string>

#include "clcontext.h"

int RunGuarded(TClientContext& ctx);
int RunClient(TClientContext& ctx);
// install: empty handlers for the eight client signals; otherwise the default actions again (the
// two user signals keep the empty handler). Both block the eight signals in the calling thread.
void SetupSignals(bool install);
int SignalArrived();
// The exception-printing switch is SetPrintExceptions/GetPrintExceptions (clexcept.h).

// The network facade (clnetwork.cpp): starts the communication thread, which connects the TCP
// driver and reports to the core object; 0 or 3.
int Network_Init(TClientContext& ctx, const std::string& server, const std::string& client);
void Network_Done();
