// The server's side of the TCP frame protocol (the frame header and its commands: tcphdr.h).
//
// What the server accepts from a client (the transport's checks):
//  1. A data header needs the hello exchange done, no receipt of the server being written, its
//     own node, a frame id other than 0 and info in 32..65016 (16 header bytes and a body of
//     16..65000).
//  2. A complete body is handed over only when the packet's packetid equals the frame id, its
//     length equals info - 16 and its error does not hold both cancel bits (0x0C); otherwise it
//     is discarded as damaged and the connection closed.
//  3. At hand-over the packet's client is the connection's node and its link 0; nothing in a
//     body is read by the transport.
#pragma once
#include "tcphdr.h"
#include "transport.h"

#include <cstdint>

// The 8 wire bytes of a control header, and back.
void EncodeFrameHeader(const TCP_CONT_HEADER& h, uint8_t out[8]);
TCP_CONT_HEADER DecodeFrameHeader(const uint8_t in[8]);
// Whether a hello reply answers the hello to `node`.
bool HelloReplyValid(const TCP_CONT_HEADER& h, uint16_t node);
// Whether a data header may start a body on a connection of `node` (rule 1, without the
// connection's state).
bool DataHeaderValid(const TCP_CONT_HEADER& h, uint16_t node);
// Rule 2 for a complete body (hdr = the packet's header, info = the frame's info).
bool DataBodyValid(uint16_t frame_id, uint16_t info, uint16_t pck_packetid, uint16_t pck_length,
                   uint16_t pck_error);

// ---- Node table and TCP layer ----------------------------------------------------------------
enum : int { NODE_MAX = 130 };
extern NODE* Nodes;
extern int NodeNo;
extern int opentcp;
extern uint16_t global_packetid;

int C_InitSockets(int MaxUserNo);
void C_CloseSockets(int test_mode);
// One turn of the transport: the socket signals taken (when due), then C_ServeNodes. sleepsNext:
// the caller goes to S_Sleep when this turn leaves nothing to serve (a main loop's turn); the
// look at the socket signals is then left to the sleep while nothing waits to be served.
int C_SocketLoop(bool sleepsNext);
// The nodes' pending work at user level: received packets handed to the queues, memory for
// bodies, answers from the send queue written, closed nodes shut down. Answers whether it did
// anything.
int C_ServeNodes();
int L_LookupNode(const sockaddr_in* addr, uint32_t kind);
void L_ShutdownNode(NODE* n);
int X_GetPeerName(int nodeno, char* buf, int cch);
int X_DropClient(int node);
// The IPv4 address (network byte order) of a live TCP node's peer; 0 for no such node.
uint32_t X_NodeAddress(int node);
// 1 while a packet for the node is queued or being written to its connection.
int X_NodeSendPending(int node);
int L_NodeInfo(int nodeno, NODE_INFO* info);
// The server tells whether a node holds a logged-in session (on 1) or not (0); called at the
// user level, read by the listener.
void X_SetNodeLoggedIn(int node, int on);
// A full node table (no free number) makes room for a new connection (level 2): the connection
// that has not logged in and was accepted first is marked dead and queued, so that its number is
// free once the user level has shut it down; a logged-in connection never gives way. 1 when a
// number is on its way back (that one, or a node already dying), 0 when every node holds a
// login. The listener then leaves new connections in the kernel's backlog until a number is
// free (TcpAcceptWaiting).
int L_MakeRoom();
// A number came free: connections left waiting in the backlog are accepted now (level 2).
void TcpAcceptWaiting();
int freelist_getsize();
// Installs this transport behind the server queues' socket hooks.
void InstallTcpTransport();

int Tcp_listen_h(QV_SOCK* ts, EVENT* ev);
int Tcp_event_h(QV_SOCK* ts, EVENT* ev);
void close_tcp_connection(NODE* n);
