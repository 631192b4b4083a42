// Error answers and the broadcast to every active user.
//
// apExecErr, the error answer body (code saError 0x8FF0; the fixed part is 12 bytes):
//   off size field
//    0   2   Answer   0x8FF0
//    2   2   ReqComm  the code of the request answered
//    4   2   ErrCode  the error code (signed)
//    6   6   Dref     the record concerned; zero when none
//   12   ..  Str      NUL-terminated text in the CWI code page; empty when none
// Example: errInvSerReq (133) to a request 0x011D with no text:
//   f0 8f 1d 01 85 00 00 00 00 00 00 00 00 00 00 00
#pragma once
#include "dref.h"
#include "packet.h"
#include "pckcodes.h"
#include "srvpck.h"

#include <cstdint>

enum : uint32_t { BROADCAST_IDLE_TICKS = 3275 };

// Turns the request pck into an error answer to itself: the fixed part is written, the bytes
// behind it and the length stay.
void SetErrorPck(PPacket pck, int errcode);
// SetErrorPck and X_SendPacket; a refused answer (packet id 0) is freed. The answer path's result.
int X_SendError(PPacket pck, int errcode);
// A new error answer with the text Str (ISO-8859-2, copied and converted to CWI in the new
// packet; the caller's text is never written) to the request pck, which is freed. Without memory
// for it, or when it is refused, X_SendError(pck, errcode) instead. The answer path's result.
int X_SendErrorString(PPacket pck, int errcode, const char* Str);
// Sends the error answer with the text (null = empty) to every user that keeps a packet and was
// active within the last 3275 ticks; the number of users it meant to reach.
int X_broadcast(int ErrCode, const char* Str);
