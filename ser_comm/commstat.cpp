// Communication counters and moving averages.
//
// Each queue channel keeps averages over periods of 10 ticks with the decay factors e^(-1/10),
// e^(-1/60) and e^(-1/300) scaled by 2048 (1853, 2014, 2041), in fixed point with 11 fraction
// bits and truncating arithmetic. The products are formed in 64 bits: the 32-bit form wraps once
// a queue holds about a thousand packets; below that the results are the same.
#include "commstat.h"

#include "sigprint.h"
#include "transport.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Gathers traffic counters and queue-length averages in globals and prints them as a report.
// Samples enter through Stat_Sendno and Stat_Recvno, and Feed folds them into a channel's maximum
// and its three decaying averages, with S_TimerTick as the clock. Stat_PrintStatistics reads this
// state without changing it and ends with the node list hook. The open and close lines of a
// connection are separate and depend on StatPrintOk.
volatile uint32_t STAT_PCK_A[S_STAT_PCK_N];
volatile uint32_t STAT_COMM_A[S_STAT_COMM_N];
int StatPrintOk = 0;
volatile uint32_t S_TimerTick = 0;
volatile int Mem_small = 0, Mem_big = 0, max_Mem_small = 0, max_Mem_big = 0;
// A last of -1 marks a channel without samples; Feed then starts the channel instead of averaging.
STAT_AVG max_send = {0, {0, 0, 0}, 0, -1};
STAT_AVG max_recv = {0, {0, 0, 0}, 0, -1};
STAT_AVG serviced = {0, {0, 0, 0}, 0, -1};

namespace {

void NoNodes(int) { std::printf(">> No connection (available:%d)\n", 0); }

// Each factor and weight pair adds up to 2048, so a steady input settles near its own value. From
// avg 0, v 4 and weight 195 give 780, which PrintChannel shows as 0.38.
uint32_t Decay(uint32_t avg, uint32_t factor, uint32_t weight, uint32_t v) {
  uint64_t r = (uint64_t(avg) * factor + uint64_t(v) * weight * 2048u) >> 11;
  return uint32_t(r);
}

void Feed(STAT_AVG& s, int n) {
  uint32_t now = S_TimerTick;
  uint32_t v = n < 0 ? 0 : uint32_t(n);
  if (s.last < 0) {
    s.period = now;
    s.last = v;
    s.max = v;
    return;
  }
  if (v > s.max) s.max = v;
  bool passed = false;
  // Runs once per full 10 ticks, so a late call catches up: period 100 and now 125 give two rounds
  // and leave period at 120. The unsigned difference stays right when the tick counter wraps.
  while (uint32_t(now - s.period) >= 10) {
    uint32_t last = uint32_t(s.last);
    s.avg[0] = Decay(s.avg[0], 1853, 195, last);
    s.avg[1] = Decay(s.avg[1], 2014, 34, last);
    s.avg[2] = Decay(s.avg[2], 2041, 7, last);
    s.period += 10;
    passed = true;
  }
  // Within a period last keeps the peak; once a period has passed, the new sample replaces it even
  // when lower.
  if (passed || int64_t(v) > s.last) s.last = v;
}

void PrintChannel(const char* title, const STAT_AVG& s) {
  std::printf("%s: %d (max)  %d.%02d, %d.%02d, %d.%02d (avg)\n", title, int(s.max),
              int(s.avg[0] >> 11), int(((s.avg[0] & 0x7FF) * 100) >> 11), int(s.avg[1] >> 11),
              int(((s.avg[1] & 0x7FF) * 100) >> 11), int(s.avg[2] >> 11),
              int(((s.avg[2] & 0x7FF) * 100) >> 11));
}

// Zero counters are skipped, and rows break after four printed entries, not by index. The returned
// number lets the caller end the heading line when nothing was printed.
int PrintCounters(char tag, volatile uint32_t* a, int from, int to) {
  int printed = 0;
  for (int i = from; i < to; ++i) {
    if (!a[i]) continue;
    if (printed % 4 == 0) std::printf("\n");
    std::printf("[%c%2d] = %-9d  ", tag, i, int(a[i]));
    ++printed;
  }
  if (printed) std::printf("\n");
  return printed;
}

}  // namespace

void (*StatNodeListHook)(int full) = NoNodes;

void Stat_Sendno(int n) { Feed(max_send, n); }
void Stat_Recvno(int n) { Feed(max_recv, n); }

void Stat_PrintStatistics(int full) {
  if (full) {
    std::printf("\nVarkona Server CommStat:");
    int n = PrintCounters('P', STAT_PCK_A, 1, S_STAT_PCK_N);
    n += PrintCounters('S', STAT_COMM_A, 0, S_STAT_COMM_N);
    if (!n) std::printf("\n");
    PrintChannel("Send queue length", max_send);
    PrintChannel("Recv queue length", max_recv);
    PrintChannel("Service time (1/100sec)", serviced);
    std::printf("\n");
    std::printf("Event memory: small=%d, big=%d; MAX: small=%d, big=%d\n", int(Mem_small),
                int(Mem_big), int(max_Mem_small), int(max_Mem_big));
  }
  (StatNodeListHook ? StatNodeListHook : NoNodes)(full);
  std::fflush(stdout);
}

void Stat_ResetForTests() {
  for (auto& c : STAT_PCK_A) c = 0;
  for (auto& c : STAT_COMM_A) c = 0;
  // Setting last back to -1 makes the next sample start the channel afresh at the reset tick.
  for (STAT_AVG* s : {&max_send, &max_recv, &serviced}) *s = STAT_AVG{0, {0, 0, 0}, 0, -1};
  S_TimerTick = 0;
  Mem_small = Mem_big = max_Mem_small = max_Mem_big = 0;
  StatNodeListHook = NoNodes;
}

void Stat_OpenStat(const NODE_INFO* info) {
  if (!StatPrintOk || !info) return;
  SignalWritef(1, "Open: node=%d, addr=%s\n", info->nodeno, info->address);
}

void Stat_CloseStat(const NODE_INFO* info) {
  if (!StatPrintOk || !info) return;
  SignalWritef(1, "Close: node=%d, idle=%d, addr=%s\n", info->nodeno, int(info->idle),
               info->address);
  SignalWritef(1, "    packets: recv=%u, send=%u; err: recv=%u, send=%u\n", info->recv_no,
               info->send_no, info->recv_err, info->send_err);
  SignalWritef(1, "    raw: recv=%u, send=%u; err: recv=%u, send=%u\n", info->raw_recv_no,
               info->raw_send_no, info->raw_recv_err, info->raw_send_err);
}
