// The packet codes of the protocol, each declared once: requests (group << 8 | function, high bit
// clear), answers (high bit set) and the server's own internal codes (xx..., never on the wire
// from a client). The client, the server, the packet dump and the trace all take their codes from
// here; the display names are in the name tables (pcknames.h).
//
// VK_PACKET_CODES lists every code as X(name, value); the enum below is made from it, and a
// table that needs one row per code can be made from it the same way.
#pragma once
#include <cstdint>

// One row per group of codes, kept as written:
// clang-format off
#define VK_PACKET_CODES(X)                                                                       \
  /* hit sets (group 0x00) */                                                                    \
  X(srThItem, 0x0001) X(srThKill, 0x0002) X(srThItemOp, 0x0003) X(srThThOp, 0x0004)              \
  X(srThNew, 0x0005) X(srThLimit, 0x0006) X(srThGetInfo, 0x0007) X(srThIndexFile, 0x000B)        \
  X(srThLife, 0x000C) X(srThProj, 0x000D) X(srThSort, 0x000F) X(xxContOp, 0x0010)                \
  X(xxThProj, 0x0011) X(srThFilter_v2, 0x0012) X(srThKillItem, 0x0013) X(srSetThOwner, 0x0014)   \
  X(srThFilterEx, 0x0015) X(srThLifeEx, 0x0016)                                                  \
  /* system (group 0x01) */                                                                      \
  X(srReadModule, 0x0101) X(srSetProgramObj, 0x0102) X(srDelProgramObj, 0x0103)                  \
  X(srLogIn, 0x0104) X(srLogOut, 0x0105) X(srSendMessage, 0x0106) X(srProgramExists, 0x0107)    \
  X(srTrBegin, 0x0109) X(srTrEnd, 0x010A) X(srTest, 0x010B) X(srTrAbort, 0x010C)                 \
  X(srAskModule, 0x010D) X(srRemoteSrv, 0x010E) X(srKillPacket, 0x0110) X(xxGetWinModule, 0x0115) \
  X(srQCompile, 0x0116) X(srQRun, 0x0117) X(xxInternalRequest, 0x0118)                           \
  X(xxDestroyRequest, 0x0119) X(srQNop, 0x011A) X(srFeatureOp, 0x011B) X(srNotice, 0x011C)      \
  X(srProgOutRequest, 0x011D) X(srSetChatUser, 0x011E) X(srGetChatUsers, 0x011F)                 \
  X(srStoreSet, 0x0120) X(srLoadSet, 0x0121) X(srQueryFields, 0x0122) X(srPostMessage, 0x0123)  \
  X(srReadFile, 0x0124) X(srEnvelope, 0x0125)                                                    \
  /* records (group 0x02) */                                                                     \
  X(srWriteRec, 0x0201) X(srReadRec, 0x0202) X(srChangeRec, 0x0203) X(srDelRec, 0x0204)          \
  X(srSenderUnlock, 0x0206) X(srKeyList, 0x0207) X(srSendAliasRec, 0x0209)                       \
  X(srChangeLocks, 0x020A) X(srFlushDbase, 0x020B) X(srTranzaction, 0x020C)                      \
  X(srWriteRecAuto2, 0x020D) X(srFlushJournal, 0x020E) X(srKeyListEx, 0x020F)                    \
  /* indexes (group 0x03) */                                                                     \
  X(srFindKeyRec, 0x0301) X(xxContSearch, 0x0304) X(srOrFindKeyRec, 0x0305)                      \
  X(srIdxInfo, 0x0306) X(xxGetProjKeys, 0x0307) X(xxFindProjRec, 0x0308)                         \
  X(srFindKapcsRec, 0x030A) X(srOrFindKapcsRec, 0x030B) X(xxFindKeyRec, 0x030C)                  \
  X(xxFindKapcsRec, 0x030D) X(srGetExpKeys, 0x030E) X(srGetExpPerc, 0x030F)                      \
  X(xxContExp, 0x0310) X(srGetExpConnKeys, 0x0311) X(srGetExpConnPerc, 0x0312)                   \
  X(srCountKeys, 0x0313) X(srOrCountKeys, 0x0314)                                                \
  /* print templates (group 0x04) */                                                             \
  X(srPttFiles, 0x0401) X(srPttPacket, 0x0402)                                                   \
  /* answers */                                                                                  \
  X(saThNew, 0x8002) X(saThMod, 0x8003) X(saThInfo, 0x8004)                                      \
  X(apCancel, 0x8101) X(saModBody, 0x8102) X(saModTable, 0x8103) X(saSendMessage, 0x8107)       \
  X(saModOk, 0x8108) X(saSrvInfo, 0x810A) X(saSetProgramObj, 0x810C) X(saWinModule, 0x8110)     \
  X(saQCode, 0x8111) X(saQNop, 0x8112) X(saFeatureOp, 0x8113) X(saGetChatUsers, 0x8114)         \
  X(saQProfile, 0x8115) X(saQCompileError, 0x8116) X(saQueryFields, 0x8117)                      \
  X(saMailNotification, 0x8118) X(saReadFile, 0x8119) X(saEnvelope, 0x811A)                      \
  X(saRecord, 0x8200) X(saLockMsg, 0x8201) X(saOk, 0x8202) X(saRecStr, 0x8203)                   \
  X(saKeyList, 0x8204) X(saNewRec, 0x8205)                                                       \
  X(saManyRecs, 0x8302) X(saWorkSt, 0x8304) X(saIdxInfo, 0x8305) X(saExpKeys, 0x8307)            \
  X(saCountKeys, 0x8308)                                                                         \
  X(apPttFile, 0x8401) X(apPttPck, 0x8402) X(apPttCancel, 0x8403)                                \
  X(saError, 0x8FF0) X(saNoMem, 0x8FF1)
// clang-format on

#define VK_PACKET_CODE_ENUM(name, value) name = value,
enum : uint16_t { VK_PACKET_CODES(VK_PACKET_CODE_ENUM) };
#undef VK_PACKET_CODE_ENUM
