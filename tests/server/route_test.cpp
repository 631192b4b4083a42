// The route table against the code list (pckcodes.h, read here through its own list macro, not
// through the table): every request code the server serves has exactly one row, named by the
// code's own name; no row names an unknown code, an answer code or a code the dispatcher refuses
// before it looks at the table; and each install function puts just its own services' rows, and
// the entries of the groups those services own, in place.
#include "srvroute.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "pckcodes.h"
#include "proghooks.h"
#include "qrun.h"
#include "qrunroute.h"
#include "srvfldq.h"
#include "srvloop.h"
#include "srvmod.h"
#include "srvmsg.h"
#include "srvprog.h"
#include "srvquit.h"
#include "srvuser.h"
#include "thcont.h"

namespace {

struct ListedCode {
  uint16_t value;
  const char* name;
};
const ListedCode kList[] = {
#define VK_CODE_ROW(name, value) {value, #name},
    VK_PACKET_CODES(VK_CODE_ROW)
#undef VK_CODE_ROW
};

// The request codes of the list that no service serves: the client runtime's transaction
// brackets, which never reach the server, the test request, which the dispatcher answers itself,
// and the envelope, which the transport opens before a packet is dispatched.
const std::set<uint16_t> kNotServed = {srTrBegin, srTrEnd, srTest, srTrAbort, srEnvelope};

TEST(RouteTable, EveryServedCodeHasOneRowUnderItsOwnName) {
  std::map<uint16_t, std::string> listed;
  for (const ListedCode& c : kList) listed[c.value] = c.name;
  std::map<uint16_t, int> rows;
  for (unsigned i = 0; i < SrvRouteCount; ++i) {
    const TRoute& r = SrvRoutes[i];
    SCOPED_TRACE(testing::Message() << "row " << i << " " << r.Name);
    auto it = listed.find(r.Code);
    ASSERT_NE(it, listed.end()) << "not a code of the list: " << std::hex << r.Code;
    EXPECT_EQ(it->second, r.Name);
    EXPECT_EQ(r.Code & 0x8000, 0) << "an answer code";
    ASSERT_LT(unsigned(r.Code >> 8), unsigned(ROUTE_GROUPS));
    EXPECT_LT(unsigned(r.Code & 0xFF), unsigned(ufNUM[r.Code >> 8]))
        << "the dispatcher refuses the code before it reads the table";
    EXPECT_NE(r.Handler, nullptr);
    ++rows[r.Code];
  }
  for (const ListedCode& c : kList) {
    if (c.value & 0x8000) continue;
    EXPECT_EQ(rows[c.value], kNotServed.count(c.value) ? 0 : 1) << c.name;
  }
  for (unsigned g = 0; g < ROUTE_GROUPS; ++g) {
    EXPECT_NE(SrvGroupEntries[g].Entry, nullptr) << g;
    EXPECT_LE(unsigned(ufNUM[g]), unsigned(ROUTE_FUNCS)) << "the table's slots hold group " << g;
  }
}

class RouteInstall : public testing::Test {
 protected:
  void SetUp() override {
    ResetMainLoopForTests();
    ResetSystemServiceForTests();
  }
  void TearDown() override {
    ContHooksReset();
    PrgHooksReset();
    QRunStartHook = nullptr;
    ResetSystemServiceForTests();
    ResetMainLoopForTests();
  }
};

TEST_F(RouteInstall, EachInstallPutsJustItsOwnServicesInPlace) {
  ResetRoutes();
  const TRouteState start = SaveRoutesForTests();
  const struct {
    const char* what;
    void (*install)();
    std::set<TService> services;
  } cases[] = {
      {"InstallSystemService", InstallSystemService, {svSystem}},
      {"InstallFieldQuery", InstallFieldQuery, {svFieldQuery}},
      {"InstallMessageService", InstallMessageService, {svMessage}},
      {"InstallModuleService", InstallModuleService, {svModule, svPrint}},
      {"InstallShutdownControl", InstallShutdownControl, {svRemote}},
      {"QRunInstall", QRunInstall, {svQueryRun}},
      {"InstallProgServerHooks",
       InstallProgServerHooks,
       {svHitSet, svResume, svSavedSet, svInternal, svQueryRun}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRoutes();
    c.install();
    const TRouteState now = SaveRoutesForTests();
    for (unsigned i = 0; i < SrvRouteCount; ++i) {
      const TRoute& r = SrvRoutes[i];
      bool in = c.services.count(r.Service) || r.Service == svFlush;
      EXPECT_EQ(RouteOf(r.Code), in ? r.Handler : nullptr) << r.Name;
    }
    for (unsigned g = 0; g < ROUTE_GROUPS; ++g) {
      const TGroupEntry& e = SrvGroupEntries[g];
      EXPECT_EQ(now.Entries[g], c.services.count(e.Service) ? e.Entry : start.Entries[g])
          << "group " << g;
    }
  }
  // A reset leaves the flush rows alone in place.
  ResetRoutes();
  for (unsigned i = 0; i < SrvRouteCount; ++i)
    EXPECT_EQ(RouteOf(SrvRoutes[i].Code),
              SrvRoutes[i].Service == svFlush ? SrvRoutes[i].Handler : nullptr)
        << SrvRoutes[i].Name;
}

}  // namespace
