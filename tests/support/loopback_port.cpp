// A loopback port below the ephemeral range; see loopback_port.h.
#include "loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace {
constexpr int kLowest = 10000;  // below: well-known and registered services
// The clients' default server port: a client run that leaves the address out must find nothing
// there but what its test started.
constexpr int kClientDefault = 11345;

// The lowest port of the kernel's ephemeral range (the usual 32768 when it cannot be read).
int EphemeralLow() {
  int lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
    std::fclose(f);
  }
  return lo;
}

// Binds a stream socket to 127.0.0.1:port (0: any); the port bound, 0 on failure.
int Probe(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int got = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    got = ntohs(a.sin_port);
  close(s);
  return got;
}
}  // namespace

int FreeLoopbackPort() {
  int top = EphemeralLow();
  if (top - kLowest < 1000) return Probe(0);  // an unusual range: fall back to the kernel's pick
  std::random_device rd;
  int span = top - kLowest;
  int start = int(rd() % unsigned(span));
  for (int i = 0; i < span; ++i) {
    int p = kLowest + (start + i) % span;
    if (p != kClientDefault && Probe(p) == p) return p;
  }
  return 0;
}
