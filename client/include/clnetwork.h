// The network facade of a client program: the communication thread and the Network_* calls
// (Network_Init and Network_Done are declared in clrun.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "packet.h"

// Posts cmNetworkStatus (status, code, errno) to the core object; a failed post while the run is
// not ending stops the process with -31.
void NotifyCore(int status, int code, int err);
// True while connected (and while a test send hook is installed).
bool Network_IsConnected();
// The packet id, or 0 (the packet is then freed when it was not queued).
uint16_t Network_SendPacket(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply);
uint16_t Network_SendTr(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply,
                        uint16_t trid);
void Network_KillPacket(uint16_t id);
bool Network_IsKilled(uint16_t id);
// Asks the communication thread to drop the connection and connect again (in reconnect mode);
// false when the facade is not running.
bool Network_Reconnect();
// The compression mode of the connection (0 off, 1 open envelope answers, 2 also wrap requests).
// Every connection starts with 0; the session sets the wanted mode once the server agreed.
void Network_SetCompression(int mode);
// "local/tcp@server" of the driver's socket addresses, cut to the buffer and terminated.
char* Network_AddressText(char* buffer, size_t size);
// Closes the connection (close frame last) and waits until it is down; no reconnect follows
// until the next Network_Reconnect or error (developer tool).
void Network_Disconnect();
// Test seam: when set, Network_SendPacket and Network_SendTr hand every packet to the hook (which
// takes it over and returns the packet id) instead of the driver; trid is 0 from SendPacket.
typedef uint16_t (*TNetworkSendHook)(Packet* pck, uint16_t flags, uint16_t address, bool wait_reply,
                                     uint16_t trid);
void SetNetworkSendHook(TNetworkSendHook hook);
