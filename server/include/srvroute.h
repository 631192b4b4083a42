// Who serves each request: the route table (srvroute.cpp), one row per code a service serves:
// the service, the code, the handler, and the code's name in the code list (pckcodes.h). A reader
// finds there every request the server answers and the function that answers it.
//
// The dispatcher (X_ServicePacket, after its checks) calls the handler installed for the code.
// A code that no installed row routes goes to its group's entry: the service that owns the group
// (SrvGroupEntries) once that service is installed, answering the group's other codes itself
// (133, or a quiet drop for an obsolete code its own switch names), and before that the stand-in
// (133; a packet the server made without a packet id is freed).
//
// Each service's install function puts its own rows (and its group's entry) in place with
// InstallRoutes, so a test installs just the services it needs; the two flush rows are in place
// from the start, whatever is installed.
#pragma once
#include "packet.h"
#include "srvloop.h"

#include <cstdint>

// The services, as their install functions put them in place.
enum TService : uint8_t {
  svHitSet,      // hit sets: prog/thservice.cpp (InstallProgServerHooks)
  svResume,      // continuation packets back to their work: prog/thcont.cpp (same)
  svSavedSet,    // saved sets: prog/thsaved.cpp (same)
  svInternal,    // the server's internal requests: intreq.cpp (same)
  svQueryRun,    // the query runner: qrunreq.cpp (QRunInstall)
  svSystem,      // registration, login, logout, program end, features: srvuser.cpp
  svModule,      // module download: srvmod.cpp (InstallModuleService)
  svPrint,       // print templates: srvmod.cpp (same)
  svMessage,     // messages, notices, chat, small files: srvmsg.cpp
  svRemote,      // the remote control: srvquit.cpp (InstallShutdownControl)
  svFieldQuery,  // field queries: srvfldq.cpp
  svData,        // records: ser_dat/srvdat.cpp (X_InitServerDat)
  svFlush,       // the delayed flushes: ser_dat/srvtranz.cpp (always in place)
  svIndex,       // indexes: prog/idxservice.cpp (X_InitServer)
};

struct TRoute {
  TService Service;
  uint16_t Code;
  TGroupFunc Handler;  // takes the packet
  const char* Name;    // the code's name in the code list
};
// The table, in code order within each group.
extern const TRoute SrvRoutes[];
extern const unsigned SrvRouteCount;

// The dispatcher's bounds: groups 0-4, function numbers below ROUTE_FUNCS (ufNUM bounds each
// group's codes tighter).
enum : unsigned { ROUTE_GROUPS = 5, ROUTE_FUNCS = 38 };

// The service that owns a group, by group: its entry answers the group's codes that no row names.
struct TGroupEntry {
  TService Service;
  TGroupFunc Entry;
};
extern const TGroupEntry SrvGroupEntries[ROUTE_GROUPS];

// Puts the service's rows, and the entry of the group it owns, in place.
void InstallRoutes(TService service);
// The handler an installed row gives the code; null when none does.
TGroupFunc RouteOf(uint16_t code);
// The dispatcher's last step (the code within its group's bounds): the installed row's handler,
// else the group's entry. Its result.
int ServeRouted(PPacket pck);

// What is installed: the handlers by group and function number, and the groups' entries.
struct TRouteState {
  TGroupFunc Rows[ROUTE_GROUPS][ROUTE_FUNCS];
  TGroupFunc Entries[ROUTE_GROUPS];
};
// Back to the start: only the flush rows, every group's entry the stand-in.
void ResetRoutes();
// Takes the installed rows of one group away (its entry stays).
void ClearGroupRoutes(unsigned group);
// For tests: every code of a group, its rows and its entry, to one handler; one service's rows
// (and the entry of the group it owns) put in place with the given handler in place of their own;
// the whole state saved and put back.
void RouteGroupForTests(unsigned group, TGroupFunc handler);
void RouteServiceForTests(TService service, TGroupFunc handler);
TRouteState SaveRoutesForTests();
void RestoreRoutesForTests(const TRouteState& state);
