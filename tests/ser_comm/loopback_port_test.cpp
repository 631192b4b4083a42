// The test listener's port: never in the range outgoing connections draw from, and bindable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "loopback_port.h"

// Draws twenty ports and really binds and listens on each, since a port is proved usable only by
// taking it.
TEST(LoopbackPort, BelowTheEphemeralRangeAndFreeToListenOn) {
  int lo = 32768, hi = 60999;
  // If the file can't be opened, the extraction leaves lo and hi at their preset values.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    int p = FreeLoopbackPort();
    ASSERT_GT(p, 0);
    // With lo at 32768 the bound is checked; with lo at 1024 it is skipped, for too little room
    // lies below.
    if (lo - 10000 >= 1000) {
      EXPECT_LT(p, lo) << "a port of the ephemeral range can be taken by any client";
    }
    seen.insert(p);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
    EXPECT_EQ(listen(s, 1), 0);
    close(s);
  }
  // The set drops repeats, so the twenty draws must give at least eleven different ports.
  EXPECT_GT(seen.size(), 10u) << "neighbouring runs would keep probing the same ports";
}
