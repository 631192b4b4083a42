// Communication counters, moving averages of the queue lengths and their printing.
#pragma once
#include <csignal>
#include <cstdint>

// Packet counters (STAT_PCK_A), counted by the server's packet queues.
enum : int {
  S_SendPckErr = 1,
  S_RecvPckErr = 2,      // a received packet refused (bad node, bad header)
  S_DequeuePckErr = 3,   // every queue empty although a packet was counted
  S_ClosePckErr = 4,     // communication closed with packets still to send
  S_RecvTimeoutErr = 5,  // a damaged received packet discarded
  S_SendTimeoutErr = 6,  // a failed send put back for another try
  S_SendHupInfo = 7,     // a send given up or dropped
  S_KillUsrPktInfo = 8,  // a queued answer removed because its user left
  S_SendL2Info = 9,      // a packet sent
  S_RecvKillInfo = 10,   // a packet carrying a cancel mark
  S_RecvL2Info = 11,     // a packet queued for service
  S_STAT_PCK_N = 12,
};

// Transport counters (STAT_COMM_A).
enum : int {
  S_Mem_OutofmemErr = 0,
  S_Sig_GetsockErr = 1,
  S_Sig_RecvErr = 2,
  S_Sig_PollErr = 3,
  S_Lv2_NoEcbErr = 4,
  S_Lv2_NoNodenoErr = 5,
  S_Lv2_NetaddrErr = 6,
  S_Lv2_HelloErr = 7,
  S_Lv2_DbleArrived = 8,
  S_Ipx_SendSleepInfo = 45,
  S_Sig_MsgInfo = 46,
  S_Lv2_Refused = 47,
  S_STAT_COMM_N = 48,
};

extern volatile uint32_t STAT_PCK_A[S_STAT_PCK_N];
extern volatile uint32_t STAT_COMM_A[S_STAT_COMM_N];

// 1 when VARKONA_DEBUG_FLAG has bit 0 (connection open/close lines).
extern int StatPrintOk;

// The transport's tick counter (grows once per timer signal).
extern volatile uint32_t S_TimerTick;

// Event block usage of the transport (current and highest).
extern volatile int Mem_small, Mem_big, max_Mem_small, max_Mem_big;

// The send or receive queue now holds n packets.
void Stat_Sendno(int n);
void Stat_Recvno(int n);

// Prints the statistics on standard output (see the transport notes for the layout).
void Stat_PrintStatistics(int full);

// Prints the connection part of the statistics; set by the transport (default: no connection).
extern void (*StatNodeListHook)(int full);

// For tests: every counter and average back to the start.
void Stat_ResetForTests();

// One moving-average channel: maximum and three averages in fixed point (value * 2048).
struct STAT_AVG {
  uint32_t max;
  uint32_t avg[3];
  uint32_t period;  // tick of the current period's start
  int64_t last;     // last value; -1 before the first call
};
extern STAT_AVG max_send, max_recv, serviced;
