// Internal requests: multi-step work inside the server sends ordinary requests to the server itself
// (through the put-back queue, under the routing of the client request it serves) and takes their
// answers as callbacks just before they would be queued to the connection.
//
// A request is an object in memory (never a packet body), named by a handle of the registry
// (pktreg.h, kind rkInternalReq). InternalMap maps the key client << 16 | packetid to a stack of
// handles: the top is the innermost request waiting for an answer under that key.
//
// States: created (unregistered) --X_SubmitRequest / X_ContinueRequest--> on its key's stack
//   --an answer under the key (X_ProcessRequest: popped, then its callback)--> created again
//   --X_DestroyRequest--> gone (Destroy handler once, handle released)
// A destroy packet {281, client, packetid} (6 bytes, no addresses), which the server queues itself
// when a client cancels its request, destroys every request registered under that key, innermost
// first, each once. Packets with code 280 do not exist: the system service answers 0x0118 from any
// origin with 133. 281 is honoured only when the server queued it.
//
// Owner: the user of a request (the query runner) destroys it when its work ends; a destroy packet
// destroys the ones still registered after a cancel; X_DestroyAllRequests at close and in tests.
#pragma once
#include <cstdint>

#include "packet.h"
#include "pckcodes.h"

struct _internal_request_t;
typedef _internal_request_t* PINTERNAL_REQUEST;
// Called with the request and an answer; it owns and frees the answer.
typedef void (*INTERNAL_HANDLER)(PINTERNAL_REQUEST req, PPacket answer);
// Called once when the request is destroyed; releases Context.
typedef void (*DESTROY_HANDLER)(PINTERNAL_REQUEST req);

struct _internal_request_t {
  uint16_t Code = 280;  // 280 while the request lives, 0 once destroyed
  uint16_t ReqClient = 0;
  uint16_t ReqPckId = 0;
  INTERNAL_HANDLER Callback = nullptr;
  DESTROY_HANDLER Destroy = nullptr;
  void* Context = nullptr;
  PPacket Pck = nullptr;  // freed with the request
  uint32_t Handle = 0;    // this request in the registry
};

// The destroy packet.
struct __attribute__((packed)) _delete_request_t {
  uint16_t Code;  // 281
  uint16_t ReqClient;
  uint16_t ReqPckId;
};
static_assert(sizeof(_delete_request_t) == 6, "_delete_request_t is 6 bytes");
typedef _delete_request_t* PDELETE_REQUEST;

PINTERNAL_REQUEST X_CreateRequest(PPacket Request, INTERNAL_HANDLER Handler,
                                  DESTROY_HANDLER Destroy, void* Context);
int X_SubmitRequest(PINTERNAL_REQUEST Command, PPacket pck);
int X_ContinueRequest(PINTERNAL_REQUEST Command);
int X_DoneRequest(PINTERNAL_REQUEST Command);
PINTERNAL_REQUEST X_GetAssociatedRequest(PPacket pck);
int X_ProcessRequest(PPacket pck);
// The system service's handler of 0x0119 (server origin only); anything else is freed.
int X_InternalDispatch(PPacket pck);
int X_KillRequest(PPacket pck, uint16_t client, uint16_t pckid);
int X_DestroyRequest(PINTERNAL_REQUEST request);
void X_CloneSender(PPacket dst, PPacket src);
int X_PutbackRequest(PINTERNAL_REQUEST Command);
// The system service's answer to 0x0118: 133, whatever the origin.
int X_RefuseInternalRequest(PPacket pck);

// Requests registered under a key, and keys in the map (tests).
int InternalDepth(uint16_t client, uint16_t pckid);
int InternalKeys();
// Destroys every registered request (innermost first) and empties the map.
void X_DestroyAllRequests();
