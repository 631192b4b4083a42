// The hit-set service (group 0): reading, killing, keeping and changing hit sets, combining them,
// making them from reference lists, limiting them to data files, sorting, filtering and
// projecting them. Long operations run in slices
// through continuations (thcont.h).
//
// Every body is checked against the packet's length before any field is used (133):
//   srThKill/srThKillItem  4 + 2 x Num          srThItemOp  8 + 6 x DrefNum, and for the text
//   srThThOp  12 + 2 x Num, 0 <= Num            commands every key text used zero-terminated
//   srThNew   6 + 6 x DrefNum                   srThLimit   8 + 2 x LimitData.Num
//   srThGetInfo, srThIndexFile  4               srThLife, srThLifeEx  5
//   srThSort 12    srSetThOwner 16    srThItem 16 with RecStr zero-terminated inside the body
//   srThFilter_v2, srThFilterEx  the record filter's validators (thfilter.h), their code
// The owner rule (CheckThOwner, hitset.h) holds for every set operand of every request; the
// requester is the node of the packet (a packet the server queues for node n carries
// n + CLIENT_ON_BEHALF and acts as node n). Failures without a code of their own answer errThCheck
// (152).
#pragma once
#include <cstdint>

#include "packet.h"
#include "pckcodes.h"
#include "thcont.h"

enum : uint16_t { TH_AND_TH = 0, TH_OR_TH = 1, TH_MIN_TH = 2, TH_XOR_TH = 3 };
enum : uint16_t { TH_INS_ITEM = 0, TH_DEL_ITEM = 1, TH_INS_STR = 3, TH_DEL_STR = 4 };

// The service: 0, or 2 when the operation was dropped because its client cancelled it. Owns pck.
int X_ServPackTh(PPacket pck);
// The resume path of a hit-set continuation (installed as ThContResumeHook).
int ThContResume(PContOp cont);
// Installs the service's hooks (resume hook, PrgThServiceHook).
void ThServiceInstall();
