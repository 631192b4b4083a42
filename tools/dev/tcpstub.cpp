// tcpstub: the real transport and packet queues under a main loop shaped like the server's, with
// a stub dispatcher in place of the services. Used by the transport's end-to-end tests.
//
//   tcpstub -c FILE [-z 0|1|2] [-deadtick N]
//
// stdout (flushed per line): "READY <port>", "EVENT <node> opened|closed|reopened" for each
// connection event, at exit the statistics and "EXIT live=<n>". Exit 0 when no packet is left
// allocated, 4 otherwise; 2 bad usage; 3 communication did not start. With VK_STUB_LOGGED_IN
// set, every connection counts as logged in from its opened event on (a full node table then
// refuses new connections instead of closing the oldest).
// Answers: 0x010B the packet itself as 0x8202; 0x01F0 a probe of the header as received;
// 0x01F1 {code, u32 ms} answered at once, then nothing taken for ms milliseconds; 0x01F2
// {code, u16 size} an answer of size bytes; anything else error 133.
#include "commstat.h"
#include "errans.h"
#include "packet.h"
#include "pckqueue.h"
#include "qvcprm.h"
#include "sigcomm.h"
#include "srvhooks.h"
#include "tcpframe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool g_holding = false;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double g_holdEnd = 0;

bool Holding() {
  if (g_holding && Now() >= g_holdEnd) g_holding = false;
  return g_holding;
}

int Ready() { return (!Holding() && packets_in_queue > 0) ? 1 : 0; }

PNHEADER Hdr(PPacket p) { return GetPacketMem(p); }

template <typename T>
void Put(PPacket p, size_t off, T v) {
  std::memcpy(reinterpret_cast<char*>(p) + off, &v, sizeof v);
}
template <typename T>
T Get(PPacket p, size_t off) {
  T v;
  std::memcpy(&v, reinterpret_cast<char*>(p) + off, sizeof v);
  return v;
}

void Answer(PPacket ans) {
  if (!X_SendPacket(ans, nullptr)) _FreePacket(ans);
}

void Serve() {
  PPacket p = &actual_packet->BODY;
  TPacketOrigin origin = ActualPacketOrigin();
  int queue = ActualPacketQueue();
  PNHEADER h = Hdr(p);
  if (X_PacketFlag & 3) {
    _FreePacket(p);
    return;
  }
  if (origin == poServer) {
    if (p->Code == srProgOutRequest) {
      rpProgOutRequest r;
      std::memcpy(&r, p, sizeof r);
      const char* what = (r.ClientFlags & 3) == 3 ? "reopened"
                         : (r.ClientFlags & 1)    ? "opened"
                                                  : "closed";
      if ((r.ClientFlags & 1) && std::getenv("VK_STUB_LOGGED_IN")) X_SetNodeLoggedIn(r.ClientId, 1);
      std::printf("EVENT %u %s\n", unsigned(r.ClientId), what);
      std::fflush(stdout);
    }
    _FreePacket(p);
    return;
  }
  switch (p->Code) {
    case 0x010B:
      p->Code = 0x8202;
      Answer(p);
      return;
    case 0x01F0: {
      PPacket a = X_AllocPacket(16, p);
      if (!a) break;
      Put<uint16_t>(a, 0, 0x81F0);
      Put<uint16_t>(a, 2, h->client);
      Put<uint16_t>(a, 4, h->packetid);
      Put<uint16_t>(a, 6, h->error);
      Put<uint16_t>(a, 8, h->length);
      Put<uint32_t>(a, 10, h->link);
      Put<uint8_t>(a, 14, origin == poConnection ? 1 : 0);
      Put<uint8_t>(a, 15, uint8_t(queue));
      Answer(a);
      _FreePacket(p);
      return;
    }
    case 0x01F1: {
      uint32_t ms = Get<uint32_t>(p, 2);
      if (ms > 60000) break;
      p->Code = 0x8202;
      Answer(p);
      g_holding = true;
      g_holdEnd = Now() + ms / 1000.0;
      return;
    }
    case 0x01F2: {
      uint16_t size = Get<uint16_t>(p, 2);
      if (size < 16 || size > 65000) break;
      PPacket a = X_AllocPacket(size, p);
      if (!a) break;
      unsigned char* b = reinterpret_cast<unsigned char*>(a);
      for (unsigned i = 4; i < size; ++i) b[i] = uint8_t(i % 251);
      Put<uint16_t>(a, 0, 0x81F2);
      Put<uint16_t>(a, 2, size);
      Answer(a);
      _FreePacket(p);
      return;
    }
    default: break;
  }
  X_SendError(p, 133);
}

int Usage() {
  std::fprintf(stderr, "usage: tcpstub -c FILE [-z 0|1|2] [-deadtick N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cfg = nullptr;
  int z = 0;
  long deadtick = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-c" && i + 1 < argc) {
      cfg = argv[++i];
    } else if (a == "-z" && i + 1 < argc) {
      std::string v = argv[++i];
      if (v != "0" && v != "1" && v != "2") return Usage();
      z = v[0] - '0';
    } else if (a == "-deadtick" && i + 1 < argc) {
      char* end = nullptr;
      deadtick = std::strtol(argv[++i], &end, 10);
      if (*end || deadtick < 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (!cfg) return Usage();
  long start = PacketsAllocated();
  _NETWORK_COMPRESSION = TNetCompression(z);
  if (z)
    for (int n = 1; n <= MAX_PCK_NODE; ++n) SetNodeRequestedCompression(n, 1);
  InstallTcpTransport();
  // A name with a '/' is taken as it is.
  std::string name = std::strchr(cfg, '/') ? cfg : std::string("./") + cfg;
  if (_init_communication(name.c_str()) != 0) {
    std::fprintf(stderr, "tcpstub: communication did not start\n");
    return 3;
  }
  if (deadtick >= 0) QvcParameters.deadtick = int(deadtick);
  std::printf("READY %d\n", QvcParameters.tcp_socket);
  std::fflush(stdout);

  while (!X_quit) {
    C_SocketLoop(true);
    if (X_hup) {
      X_hup = 0;
      Stat_PrintStatistics(1);
    }
    if (!Holding() && ReadPacket()) {
      Serve();
      actual_packet = nullptr;
      continue;
    }
    S_Sleep(Ready);
  }
  // Stop: deliver what is queued (at most 5 s), then close.
  StopReceiving();
  double end = Now() + 5;
  auto sending = [] {
    for (int n = 1; n < NodeNo; ++n)
      if (Nodes[n].flags & (NF_SENDING | NF_SEND_DONE)) return true;
    return false;
  };
  while (Now() < end) {
    C_SocketLoop(false);  // the sleep returns at once from now on (X_quit)
    if (!PacketWaiting(1) && !sending()) break;
    S_Sleep(nullptr);
  }
  // Connections still open are dropped, so that each gets its closed event.
  for (int n = 1; n < NodeNo; ++n)
    if (Nodes[n].flags & NF_TCP) X_DropClient(n);
  C_SocketLoop(false);
  while (ReadPacket()) {  // connection events are reported; requests are not served any more
    PPacket p = &actual_packet->BODY;
    if (ActualPacketOrigin() == poServer && p->Code == srProgOutRequest) {
      Serve();
    } else {
      _FreePacket(p);
    }
    actual_packet = nullptr;
  }
  if (__close_communication()) {
    for (int n = 0; n <= MAX_PCK_NODE + 1000; ++n) KillUserPackets(n);
    __close_communication();
  }
  Stat_PrintStatistics(1);
  long live = PacketsAllocated() - start;
  std::printf("EXIT live=%ld\n", live);
  std::fflush(stdout);
  return live == 0 ? 0 : 4;
}
