// The server's packet queues: four receive queues (priorities 0, 1, 2 from connections and the
// put-back queue 3 for the server's own work) and the send queue, between the transport and the
// main loop; the answer path with its two diversions (internal requests and compression); the
// hand-over calls of the transport; cancel orders.
//
// Queue states of a packet:
//   transport --C_GetPacketMemory--> [block] --C_AttachRecvPacket--> receive queue 0/1/2
//   handler --X_PutBackPacket--> queue 3
//   ReadPacket: the next user's turn (rule 6) --> actual_packet
//   handler --X_SendPacket--> send queue --C_NextSendPacket--> transport
//   transport --C_AttachSendPacket(0 sent | 1 failed: back to the tail, at most 2 retries |
//   other: dropped)
//
// Rules that hold for every packet the queues keep:
//  1. `link` is never used: the queues live outside the 16 header bytes.
//  2. A packet handed to the transport has link 0, returnid = packetid and a low error byte of 0;
//     the retry count of a failed send is kept beside the packet, never in its header.
//  3. A packet from a connection whose error has both cancel bits (0x0C) or whose packetid is 0
//     is refused, never queued: only the put-back path sets 0x0C, and packet id 0 is the server's.
//  4. ReadPacket records where the packet came from (its origin mark and its queue); the test of
//     server-only codes goes by the origin, never by packet id 0.
//  5. Every packet is released with _FreePacket; what hangs on a body is released only for the
//     server's own packets (packet memory).
//  6. Fair turns between users. Every queued packet belongs to a user: the node it serves (the
//     header's client modulo 1000, so the server's work for a node is the node's), the node a
//     connection event tells of, or else the server itself (user 0: the delayed flushes).
//     ReadPacket gives the turn to the waiting user that has had the least service: each turn
//     counts the time it took (EndOfTurn, called by the main loop after the packet), at least
//     TURN_MIN_US, and a user that had nothing waiting starts again level with the user served last
//     (idle time is no credit). Among equals the queues' order 2, 1, 0, put-back decides. A
//     user's turn takes its first packet of queue 2, 1 or 0, but its first put-back packet when
//     its last turn took a connection packet (within one user and one queue, arrival order).
//     A delayed flush waiting for its deadline takes one turn a round: its turn puts the server
//     level with the most served of the users waiting.
//     So the turns go round the users: with equal turns every waiting user gets one before any
//     gets a second; a user who floods requests, or whose request goes on in slices, takes its
//     share of the time and no more; a user with short requests (a question and its internal
//     steps) is served before those who have used the thread for long, never behind a queue of
//     them, and a user that starts waiting is served within as many turns as users wait at its
//     level (usually the next turn).
//
// One thread: the transport's hand-over calls run at its user level, inside the main loop.
#pragma once
#include "packet.h"
#include "pckcodes.h"
#include "srvpck.h"

#include <cstdint>

typedef uint16_t X_TStatus;
enum : X_TStatus { X_KILL = 1, X_ABANDON = 2 };

enum : uint16_t {
  PCK_ERR_PRIO = 0x03,     // request: receive queue
  PCK_ERR_KILL = 0x04,     // cancel order; also drops queued answers
  PCK_ERR_ABANDON = 0x08,  // cancel order
  PCK_ERR_CANCELLED = 0x0C,
  PCK_ERR_WAITS = 0x10,
  MAX_PCK_NODE = 131,
};

enum : int { PUTBACK_QUEUE = 3, RECV_QUEUES = 4, NODE_BACKLOG = 8 };
// The least a turn counts for a user's share (rule 6), in microseconds: shorter turns count as
// equals and go round one by one (their time is mostly the transport's, which no user is charged).
enum : uint64_t { TURN_MIN_US = 1000 };

// The server's compression setting (option "compression:").
enum TNetCompression : int {
  ncDisabled = 0,
  ncEnabled = 1,  // every answer to a node that asked for compression
  ncModule = 2,   // module chunks (0x8110) only
};
extern TNetCompression _NETWORK_COMPRESSION;

// Queue state.
extern int packets_in_queue, max_packets_in_queue;
extern volatile int _PacketsInQueue;
extern int send_no, max_send_no;
extern PCK* actual_packet;
extern X_TStatus X_PacketFlag;
extern uint8_t S_quit;
extern int StopPutBack;
extern volatile int CloseVan;
extern uint32_t DebugOptions;

// Where actual_packet came from: its origin mark and its queue (0..3; -1 when none).
TPacketOrigin ActualPacketOrigin();
int ActualPacketQueue();

// Answer side.
int X_SendPacket(PPacket pck, PPacket AnswerTo);
int X_SendPacketToClient(PPacket pck, PPacket AnswerTo);
void X_PutBackPacket(PPacket pck);
void KillUserPackets(int node);
// Packets for the node waiting in the send queue.
int SendQueuedFor(int node);
// Back-pressure: 1 while the transport should leave the node's next request unread (in the
// kernel, so the client's sends wait) instead of taking it in: the node's requests waiting to be
// served and its answers waiting to be sent (in the send queue, or `sending`: 1 when the
// transport holds one it is writing) reach NODE_BACKLOG, or its requests alone reach the
// node-queue bound when that is lower. A client that sends faster than it is served, or does not
// read its answers, would otherwise have every request it sends read and its answer kept,
// without bound, or dropped past the node-queue bound (still checked at the queue, as a net). A
// request behind NODE_BACKLOG of its own client's work waits in the kernel, a cancel among
// them. O(1).
int NodeReadHeld(int node, int sending);
int IS_NODE_REQUESTED_COMPRESSION(int node);
// The per-node flag behind IS_NODE_REQUESTED_COMPRESSION (set by the feature exchange).
void SetNodeRequestedCompression(int node, int on);

// Main-loop side. name: the parameter file (null = the default "qvcomm" file).
int _init_communication(const char* name);
int ReadPacket();
// The requests waiting in the receive queues (_PacketsInQueue), plus PUTBACK_WORK_MARK when the
// put-back queue holds the server's own work (anything but one delayed-flush packet); the yield
// test (ServerPckTimeOver) takes the mark off again.
enum : int { PUTBACK_WORK_MARK = 20000 };
int PacketsInQueue();
int PacketWaiting(int send);
// Whether the main loop has work now: a packet in a receive queue, or a put-back packet other
// than a delayed-flush packet. A flush packet waits in the put-back queue for its deadline and is
// looked at again after the next signal or timer tick, so it must not keep the loop from sleeping
// (counted as work, the loop spins at full CPU for the whole flush delay after every change).
int PacketsToServe();
// The users other than the one being served with a packet waiting (rule 6; the delayed flushes
// waiting for their deadline are not counted): the yield test cuts a long request's slice for
// them as for waiting connection packets.
int OtherUsersWaiting();
// The main loop's report that the packet taken by ReadPacket has been served (with any work after
// it): its time counts to its user's share (rule 6).
void EndOfTurn();
// The clock of the shares (microseconds, monotonic; a test seam).
extern uint64_t (*QueueClockHook)();
void StopReceiving();
int __close_communication();

// Transport side.
PNHEADER C_GetPacketMemory(size_t size);
void C_AttachRecvPacket(PNHEADER pck, int flag);
// NodeFree(client): 0 busy, > 0 free, < 0 gone.
typedef int (*TNodeFree)(int client);
PNHEADER C_NextSendPacket(TNodeFree NodeFree);
void C_AttachSendPacket(PNHEADER pck, int flag);
// A connection opened (reason 1), closed (2) or reopened (3): queued for the system service.
// A close also cancels the server's own work queued for the node's requests (continuations,
// internal steps; kill requests go on), so that nothing a gone client started runs on.
void C_ProgOutRequest(int node, int reason);

// The connection event the transport queues for the system service.

// The server's free routine for the bodies it made (installed as FreePacketHook by
// _init_communication; packet memory calls it only for server packets).
int ServerFreePacketHook(PPacket pck);

// For tests: frees everything queued and clears the state, hooks and flags.
void ResetPacketQueuesForTests();
// Queue lengths (0..3 receive queues, 4 the send queue).
int QueueLength(int q);
