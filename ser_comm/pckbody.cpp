// The body table of pckbody.h: one row per code, its fields from the layouts.
#include "pckbody.h"

#include <cstring>

#include "filtpck.h"
#include "labrec.h"
#include "pckcodes.h"
#include "srchpck.h"
#include "srvpck.h"
#include "thproj.h"

namespace {

// Each entry is name, offset, size, kind in that order. The name is the member's own spelling, so
// renaming a member also changes the string that FindPckField matches. The sizeof operand is never
// evaluated, so no null pointer is read. Offset and size are cast to 16 bits without a check, so a
// layout has to stay below 65536 bytes.
#define VK_F(T, m, kind) \
  { #m, uint16_t(offsetof(T, m)), uint16_t(sizeof(static_cast <T*>(nullptr)->m)), PckKind::kind }
// A field shown under another name than its member's.
#define VK_FN(T, m, name, kind) \
  { name, uint16_t(offsetof(T, m)), uint16_t(sizeof(static_cast<T*>(nullptr)->m)), PckKind::kind }
// The text after the fixed part.
#define VK_TAIL(T, name, kind) \
  { name, uint16_t(sizeof(T)), 0, PckKind::kind }

// The list order need not follow the offsets: RecStr starts at sizeof(rpThItem), behind the fixed
// part. A tail's size of 0 means that the table doesn't know its length; a reader has to get it
// from elsewhere.
const PckField kThItem[] = {VK_F(rpThItem, Comm, ThComm),  VK_F(rpThItem, FormaList, Forma),
                            VK_F(rpThItem, LockReq, Lock), VK_F(rpThItem, ThNum, HitSet),
                            VK_F(rpThItem, ThCurr, Dref),  VK_TAIL(rpThItem, "RecStr", OwnText)};
const PckField kThKill[] = {VK_F(rpThKill, Num, Num)};
// Comm is a plain Num here and in kThThOp but ThComm in kThItem: the kind belongs to the entry, so
// the same member name may be shown differently from one code to the next.
const PckField kThItemOp[] = {VK_F(rpThItemOp, Comm, Num), VK_F(rpThItemOp, ThNum, HitSet),
                              VK_F(rpThItemOp, DrefNum, Num)};
const PckField kThThOp[] = {VK_F(rpThThOp, Comm, Num), VK_F(rpThThOp, FormaList, Forma),
                            VK_F(rpThThOp, NewTh, SNum), VK_F(rpThThOp, ThNum, HitSet),
                            VK_F(rpThThOp, Num, SNum)};
const PckField kThNew[] = {VK_F(rpThNew, FormaList, Forma), VK_F(rpThNew, DrefNum, Num)};
const PckField kThLimit[] = {VK_F(rpThLimit, FormaList, Forma), VK_F(rpThLimit, ThNum, HitSet)};
// Two rows, srThGetInfo and srThIndexFile, share this list and its layout, so a field added here
// appears for both codes.
const PckField kThGetInfo[] = {VK_F(rpThGetInfo, ThNum, HitSet)};
const PckField kThLife[] = {VK_F(rpThLife, ThLife, SNum), VK_F(rpThLife, ThNum, HitSet)};
// Same layout as kThLife with the two entries swapped. Both read the same bytes; only the order in
// which the fields are listed differs between srThLife and srThLifeEx.
const PckField kThLifeEx[] = {VK_F(rpThLife, ThNum, HitSet), VK_F(rpThLife, ThLife, SNum)};
const PckField kThProj[] = {VK_F(rpThProj, Dref, Dref), VK_F(rpThProj, ThNum, HitSet),
                            VK_F(rpThProj, ProjNum, SNum)};
const PckField kThSort[] = {VK_F(rpThSort, FormaList, Forma), VK_F(rpThSort, Dref, Dref),
                            VK_F(rpThSort, ThNum, HitSet)};
// The row for srThFilter_v2 shows 0 of these fields by name, yet all six can still be found
// through FindPckField.
const PckField kThFilter[] = {VK_F(rpThFilter, And, SNum),   VK_F(rpThFilter, Reverse, SNum),
                              VK_F(rpThFilter, Num, Num),    VK_F(rpThFilter, Sum, Num),
                              VK_F(rpThFilter, NewTh, SNum), VK_F(rpThFilter, ThNum, HitSet)};
const PckField kSetThOwner[] = {VK_F(rpSetThOwner, ThNum, HitSet),
                                VK_F(rpSetThOwner, UserDref, Dref),
                                VK_F(rpSetThOwner, SpecUser, Num)};
const PckField kThFilterEx[] = {VK_F(rpThFilterEx, ThNum, HitSet), VK_F(rpThFilterEx, NewTh, SNum),
                                VK_F(rpThFilterEx, Start, Num), VK_F(rpThFilterEx, OpCount, Num)};
// Serves both srReadModule and srAskModule.
const PckField kAskModule[] = {VK_F(rpAskModule, ModName, Text), VK_F(rpAskModule, ModDate, Date),
                               VK_F(rpAskModule, ModSize, Num)};
const PckField kSetProgObj[] = {VK_F(rpSetProgObj, QvVer, Num), VK_F(rpSetProgObj, SerNum, Num),
                                VK_F(rpSetProgObj, Date, Num), VK_F(rpSetProgObj, Hour, Num),
                                VK_F(rpSetProgObj, WinClient, Num)};
const PckField kDelProgramObj[] = {VK_F(rpDelProgramObj, Check, Num),
                                   VK_F(rpDelProgramObj, UpsExit, Num)};
// Order matters: the srLogIn row shows the first 3 entries, UserDref, UserName and UserNum, and
// leaves AcctLen to lookups by name. An entry inserted before UserNum would push UserNum out of
// the shown part. The member UserUName answers only to "UserName".
const PckField kLogIn[] = {VK_F(rpLogIn, UserDref, Dref),
                           VK_FN(rpLogIn, UserUName, "UserName", OwnText),
                           VK_F(rpLogIn, UserNum, Num), VK_F(rpLogIn, AcctLen, Num)};
// Text stands last because the three rows using this list (srSendMessage, srPostMessage,
// saSendMessage) show only the first 3 entries. Moving it forward would put the message text among
// the fields shown by name.
const PckField kSendMessage[] = {
    VK_F(rpSendMessage, MsgDref, Dref), VK_F(rpSendMessage, SendDref, Dref),
    VK_F(rpSendMessage, ToNum, Num), VK_F(rpSendMessage, Text, OwnText)};
const PckField kTest[] = {VK_F(rpTest, Size, Num), VK_F(rpTest, Sum, Num)};
// Str is a tail, so its offset is sizeof(rpRemoteSrv): a member added to the struct moves the
// place where the text is looked for.
const PckField kRemoteSrv[] = {VK_F(rpRemoteSrv, Command, Num), VK_F(rpRemoteSrv, Param, Num),
                               VK_TAIL(rpRemoteSrv, "Str", OwnText)};
const PckField kKillPacket[] = {VK_F(rpKillPacket, packetid, Num)};
const PckField kQCompile[] = {VK_F(rpQCompile, QRun, Num), VK_F(rpQCompile, QSize, Num),
                              VK_TAIL(rpQCompile, "QStr", OwnText)};
const PckField kQRun[] = {VK_F(rpQRun, QFlags, Num), VK_F(rpQRun, QSize, Num)};
// Reads the rpQRun layout like kQRun, but with QFlags as Hex8 instead of Num. It needs a list of
// its own because the kind is stored per entry; saQProfile uses it, while srQRun and saQCode use
// kQRun.
const PckField kQProfile[] = {VK_F(rpQRun, QFlags, Hex8), VK_F(rpQRun, QSize, Num)};
const PckField kQNop[] = {VK_F(rpQNop, Ptr, Hex8)};
// Request and answer, srFeatureOp and saFeatureOp, use this one list, so a change to it has to
// hold for both directions.
const PckField kFeatureOp[] = {VK_F(rpFeatureOperation, Request, Num),
                               VK_F(rpFeatureOperation, Flags, Hex8),
                               VK_F(rpFeatureOperation, Count, Num)};
const PckField kNotice[] = {VK_F(rpNotice, Type, Num), VK_F(rpNotice, Flags, Num),
                            VK_F(rpNotice, Size, Num), VK_TAIL(rpNotice, "Text", CwiText)};
const PckField kProgOut[] = {VK_F(rpProgOutRequest, ClientId, Num),
                             VK_F(rpProgOutRequest, ClientFlags, Num)};
// ChatName is listed as "UserName", the name kLogIn also gives its text, so one lookup name works
// on both bodies.
const PckField kSetChatUser[] = {VK_F(rpSetChatUser, Active, SNum),
                                 VK_F(rpSetChatUser, UserDref, Dref),
                                 VK_FN(rpSetChatUser, ChatName, "UserName", OwnText)};
// Storing and loading a set (srStoreSet, srLoadSet) carry the same body and share this list.
const PckField kStoreSet[] = {VK_F(rpStoreSet, Record, Dref), VK_F(rpStoreSet, Fld, Num),
                              VK_F(rpStoreSet, ThNum, HitSet), VK_F(rpStoreSet, Flags, Num)};
const PckField kQueryFields[] = {VK_F(rpQueryFields, ItemCount, Num),
                                 VK_F(rpQueryFields, QueryFlags, Num)};
// Name comes first in the list although its bytes follow the fixed part: list order is display
// order, and the offsets alone say where the bytes are.
const PckField kReadFile[] = {VK_TAIL(rpReadFile, "Name", Text), VK_F(rpReadFile, Size, Num),
                              VK_F(rpReadFile, Flags, Hex8),     VK_F(rpReadFile, Date, Date),
                              VK_F(rpReadFile, ErrNo, Error),    VK_F(rpReadFile, Current, Num),
                              VK_F(rpReadFile, Total, Num)};
const PckField kEnvelope[] = {VK_F(rpEnvelope, Flags, Hex8), VK_F(rpEnvelope, Crc32, Hex8),
                              VK_F(rpEnvelope, Size, Num), VK_F(rpEnvelope, BlobSize, Num),
                              VK_F(rpEnvelope, Reserved, Num)};
// Seven rows use this list, from srWriteRec to saRecord, each with 0 fields shown by name. The
// entries therefore serve lookups, and a changed name here affects all seven codes at once.
const PckField kDbRec[] = {VK_F(TDbRec, Dref, Dref),    VK_F(TDbRec, CurrSize, Num),
                           VK_F(TDbRec, LockReq, Lock), VK_F(TDbRec, ReqComm, Code),
                           VK_F(TDbRec, ThNum, HitSet), VK_F(TDbRec, ThSize, Num)};
const PckField kReadRec[] = {VK_F(rpReadRec, Dref, Dref), VK_F(rpReadRec, Forma, Forma),
                             VK_F(rpReadRec, LockReq, Lock), VK_F(rpReadRec, AccessCode, Hex4),
                             VK_F(rpReadRec, VfldDref, Dref)};
const PckField kDelRec[] = {VK_F(rpDelRec, Dref, Dref), VK_F(rpDelRec, Check, SNum)};
const PckField kChangeLocks[] = {VK_F(rpChangeLocks, ReqNum, Num)};
const PckField kTranzaction[] = {VK_F(rpTranzaction, Name, CwiText),
                                 VK_F(rpTranzaction, PcktNum, Num)};
// The ten rows with this list show the first 5 entries, FormaList to KeyNum. Num and Dfile come
// after that limit and are reached only by name, so a new entry belongs at the end unless the 5 in
// those rows changes too.
const PckField kFindKeyRec[] = {
    VK_F(TFindKeyRec, FormaList, Forma), VK_F(TFindKeyRec, LockReq, Lock),
    VK_F(TFindKeyRec, NeedTh, Num),      VK_F(TFindKeyRec, MaxNum, Num),
    VK_F(TFindKeyRec, KeyNum, Num),      VK_F(TFindKeyRec, Num, Num),
    VK_F(TFindKeyRec, Dfile, DataFiles)};
// The request lists IndexFile as SNum, while the answer's kIdxInfoAns lists it as HitSet.
const PckField kIdxInfo[] = {VK_F(rpIdxInfo, IndexFile, SNum)};
// The member is spelled FormaLista here and in the three lists below, so a lookup of "FormaList",
// which works on the find requests, returns null for these bodies.
const PckField kExpKeys[] = {
    VK_F(PGetExpKeys, IndexFile, HitSet), VK_F(PGetExpKeys, FormaLista, Forma),
    VK_F(PGetExpKeys, Dref, Dref),        VK_F(PGetExpKeys, Drefk, Dref),
    VK_F(PGetExpKeys, Before, SNum),      VK_F(PGetExpKeys, After, SNum),
    VK_F(PGetExpKeys, Dupl, SNum)};
const PckField kExpConnKeys[] = {
    VK_F(PGetExpConnKeys, ConnTh, HitSet),    VK_F(PGetExpConnKeys, IndexFile, HitSet),
    VK_F(PGetExpConnKeys, FormaLista, Forma), VK_F(PGetExpConnKeys, Dref, Dref),
    VK_F(PGetExpConnKeys, Drefk, Dref),       VK_F(PGetExpConnKeys, Before, SNum),
    VK_F(PGetExpConnKeys, After, SNum),       VK_F(PGetExpConnKeys, Dupl, SNum)};
// Percent takes the place of the Dref and Drefk pair of kExpKeys; a lookup of either name in this
// body returns null.
const PckField kExpPerc[] = {
    VK_F(PGetExpPerc, IndexFile, HitSet), VK_F(PGetExpPerc, FormaLista, Forma),
    VK_F(PGetExpPerc, Percent, SNum),     VK_F(PGetExpPerc, Before, SNum),
    VK_F(PGetExpPerc, After, SNum),       VK_F(PGetExpPerc, Dupl, SNum)};
const PckField kExpConnPerc[] = {
    VK_F(PGetExpConnPerc, ConnTh, HitSet),    VK_F(PGetExpConnPerc, IndexFile, HitSet),
    VK_F(PGetExpConnPerc, FormaLista, Forma), VK_F(PGetExpConnPerc, Percent, SNum),
    VK_F(PGetExpConnPerc, Before, SNum),      VK_F(PGetExpConnPerc, After, SNum),
    VK_F(PGetExpConnPerc, Dupl, SNum)};
// Used for saThNew and saThMod, which answer with the same layout.
const PckField kThNewAns[] = {VK_F(apThNew, ThNum, HitSet), VK_F(apThNew, ThSize, Num)};
const PckField kThInfo[] = {VK_F(PapThInfo, ThNum, HitSet), VK_F(PapThInfo, Num, Num)};
const PckField kModBody[] = {VK_F(saModuleBody, Size, Num)};
const PckField kSrvInfo[] = {VK_F(apSrvInfo, UserNo, Num), VK_F(apSrvInfo, AskTime, Text),
                             VK_F(apSrvInfo, CompTime, Text), VK_F(apSrvInfo, EndTime, Text)};
const PckField kProgObj[] = {VK_F(apProgObj, QvVer, Num), VK_F(apProgObj, QvSubVer, Num),
                             VK_F(apProgObj, SerNum, Num), VK_F(apProgObj, ProgJog, Hex8),
                             VK_F(apProgObj, SrvDate, Num)};
const PckField kWinModule[] = {VK_F(apWinModule, ModName, Text), VK_F(apWinModule, ModDate, Date),
                               VK_F(apWinModule, Size, Num),     VK_F(apWinModule, SumSize, Num),
                               VK_F(apWinModule, Num, Num),      VK_F(apWinModule, SumNum, Num)};
const PckField kChatUsers[] = {VK_F(apGetChatUsers, DrefNames, CwiText)};
const PckField kQCompileError[] = {
    VK_F(apQCompileError, ErrNo, Error), VK_F(apQCompileError, ErrPos, Num),
    VK_F(apQCompileError, ErrLine, Num), VK_F(apQCompileError, ErrCol, Num),
    VK_TAIL(apQCompileError, "ErrorText", CwiText)};
const PckField kMail[] = {
    VK_F(apMailNotification, MailFlags, Hex8), VK_F(apMailNotification, MailCount, Num),
    VK_F(apMailNotification, MessageDref, Dref), VK_F(apMailNotification, Originator, Dref),
    VK_TAIL(apMailNotification, "Tema", OwnText)};
const PckField kLockMsg[] = {VK_F(apLockMsg, Dref, Dref), VK_F(apLockMsg, ReqComm, Code),
                             VK_F(apLockMsg, LockEvent, Error)};
// ReqComm stands after the tail on purpose of the count: saRecStr shows 7 of the 8 entries, so Str
// is the last one shown and ReqComm is found only by name.
const PckField kReadRecStr[] = {
    VK_F(apReadRecStr, LockRes, Error),    VK_F(apReadRecStr, LockReq, Lock),
    VK_F(apReadRecStr, ThNum, HitSet),     VK_F(apReadRecStr, ThSize, Int),
    VK_F(apReadRecStr, ThComms, ThComm),   VK_F(apReadRecStr, Dref, Dref),
    VK_TAIL(apReadRecStr, "Str", OwnText), VK_F(apReadRecStr, ReqComm, Code)};
const PckField kKeyList[] = {VK_F(apKeyList, ReqComm, Code), VK_F(apKeyList, StrNum, Num)};
const PckField kNewRec[] = {VK_F(apNewRec, Dref, Dref), VK_F(apNewRec, LockRes, Error),
                            VK_F(apNewRec, ReqComm, Code)};
const PckField kWorkSt[] = {VK_F(PapWorkSt, Done, Num), VK_F(PapWorkSt, Good, Num)};
const PckField kIdxInfoAns[] = {VK_F(apIdxInfo, IndexFile, HitSet), VK_F(apIdxInfo, IdxType, Hex4),
                                VK_F(apIdxInfo, KeyNum, Num), VK_F(apIdxInfo, Name, CwiText)};
const PckField kExpKeysAns[] = {
    VK_F(PExpKeys, IndexFile, HitSet), VK_F(PExpKeys, Num, Num),   VK_F(PExpKeys, KeyNum, Num),
    VK_F(PExpKeys, TotKeyNum, Num),    VK_F(PExpKeys, Pos, Num),   VK_F(PExpKeys, FromPerc, Num),
    VK_F(PExpKeys, ToPerc, Num),       VK_F(PExpKeys, Index, Num), VK_F(PExpKeys, Dupl, SNum)};
const PckField kCountKeys[] = {VK_F(PapCountKeys, KeyNum, Int)};
// The saError row shows ErrCode, Dref and ReqComm; Str is the fourth entry and stays outside the 3
// shown.
const PckField kExecErr[] = {VK_F(apExecErr, ErrCode, Error), VK_F(apExecErr, Dref, Dref),
                             VK_F(apExecErr, ReqComm, Code), VK_F(apExecErr, Str, CwiText)};

// Needs the array itself: given a pointer, sizeof would measure the pointer and yield a wrong
// count. The result is cast to 8 bits, so a list may hold at most 255 entries. For kLogIn it gives
// 4.
#define VK_COUNT(fields) uint8_t(sizeof fields / sizeof *fields)
// The count goes in twice, as the number of fields and as the number shown, so such a row shows
// its whole list. T has to be the struct the list's offsets were taken from; the macro doesn't
// compare them.
#define VK_ROW(code, T, fields) \
  { code, uint16_t(sizeof(T)), fields, VK_COUNT(fields), VK_COUNT(fields) }
// A row whose dump lists only the first `shown` fields by name.
#define VK_ROWS(code, T, fields, shown) \
  { code, uint16_t(sizeof(T)), fields, VK_COUNT(fields), shown }

// Row order has no meaning for the lookup, except that of two rows with the same code the first
// would win. The rows point at the lists above, which live as long as the program, so pointers
// handed out from here stay valid.
const PckBody kBodies[] = {
    VK_ROW(srThItem, rpThItem, kThItem),
    VK_ROW(srThKill, rpThKill, kThKill),
    VK_ROW(srThItemOp, rpThItemOp, kThItemOp),
    VK_ROW(srThThOp, rpThThOp, kThThOp),
    VK_ROW(srThNew, rpThNew, kThNew),
    VK_ROW(srThLimit, rpThLimit, kThLimit),
    VK_ROW(srThGetInfo, rpThGetInfo, kThGetInfo),
    VK_ROW(srThIndexFile, rpThGetInfo, kThGetInfo),
    VK_ROW(srThLife, rpThLife, kThLife),
    VK_ROWS(srThProj, rpThProj, kThProj, 0),
    VK_ROW(srThSort, rpThSort, kThSort),
    VK_ROWS(srThFilter_v2, rpThFilter, kThFilter, 0),
    VK_ROW(srSetThOwner, rpSetThOwner, kSetThOwner),
    VK_ROWS(srThFilterEx, rpThFilterEx, kThFilterEx, 0),
    VK_ROW(srThLifeEx, rpThLife, kThLifeEx),
    VK_ROW(srReadModule, rpAskModule, kAskModule),
    VK_ROW(srSetProgramObj, rpSetProgObj, kSetProgObj),
    VK_ROW(srDelProgramObj, rpDelProgramObj, kDelProgramObj),
    VK_ROWS(srLogIn, rpLogIn, kLogIn, 3),
    VK_ROWS(srSendMessage, rpSendMessage, kSendMessage, 3),
    VK_ROW(0x010B, rpTest, kTest),
    VK_ROW(srAskModule, rpAskModule, kAskModule),
    VK_ROW(srRemoteSrv, rpRemoteSrv, kRemoteSrv),
    VK_ROW(srKillPacket, rpKillPacket, kKillPacket),
    VK_ROW(srQCompile, rpQCompile, kQCompile),
    VK_ROWS(srQRun, rpQRun, kQRun, 0),
    VK_ROW(srQNop, rpQNop, kQNop),
    VK_ROW(srFeatureOp, rpFeatureOperation, kFeatureOp),
    VK_ROW(srNotice, rpNotice, kNotice),
    VK_ROW(srProgOutRequest, rpProgOutRequest, kProgOut),
    VK_ROW(srSetChatUser, rpSetChatUser, kSetChatUser),
    VK_ROW(srStoreSet, rpStoreSet, kStoreSet),
    VK_ROW(srLoadSet, rpStoreSet, kStoreSet),
    VK_ROWS(srQueryFields, rpQueryFields, kQueryFields, 0),
    VK_ROWS(srPostMessage, rpSendMessage, kSendMessage, 3),
    VK_ROW(srReadFile, rpReadFile, kReadFile),
    VK_ROWS(srEnvelope, rpEnvelope, kEnvelope, 0),
    VK_ROWS(srWriteRec, TDbRec, kDbRec, 0),
    VK_ROW(srReadRec, rpReadRec, kReadRec),
    VK_ROWS(srChangeRec, TDbRec, kDbRec, 0),
    VK_ROW(srDelRec, rpDelRec, kDelRec),
    VK_ROWS(srKeyList, TDbRec, kDbRec, 0),
    VK_ROWS(srSendAliasRec, TDbRec, kDbRec, 0),
    VK_ROW(srChangeLocks, rpChangeLocks, kChangeLocks),
    VK_ROW(srTranzaction, rpTranzaction, kTranzaction),
    VK_ROWS(srWriteRecAuto2, TDbRec, kDbRec, 0),
    VK_ROWS(srKeyListEx, TDbRec, kDbRec, 0),
    VK_ROWS(srFindKeyRec, TFindKeyRec, kFindKeyRec, 5),
    VK_ROWS(srOrFindKeyRec, TFindKeyRec, kFindKeyRec, 5),
    VK_ROW(srIdxInfo, rpIdxInfo, kIdxInfo),
    VK_ROWS(xxFindProjRec, TFindKeyRec, kFindKeyRec, 5),
    VK_ROWS(srFindKapcsRec, TFindKeyRec, kFindKeyRec, 5),
    VK_ROWS(srOrFindKapcsRec, TFindKeyRec, kFindKeyRec, 5),
    VK_ROWS(xxFindKeyRec, TFindKeyRec, kFindKeyRec, 5),
    VK_ROWS(xxFindKapcsRec, TFindKeyRec, kFindKeyRec, 5),
    VK_ROW(srGetExpKeys, PGetExpKeys, kExpKeys),
    VK_ROW(srGetExpPerc, PGetExpPerc, kExpPerc),
    VK_ROW(srGetExpConnKeys, PGetExpConnKeys, kExpConnKeys),
    VK_ROW(srGetExpConnPerc, PGetExpConnPerc, kExpConnPerc),
    VK_ROWS(srCountKeys, TFindKeyRec, kFindKeyRec, 5),
    VK_ROWS(srOrCountKeys, TFindKeyRec, kFindKeyRec, 5),
    VK_ROW(saThNew, apThNew, kThNewAns),
    VK_ROW(saThMod, apThNew, kThNewAns),
    VK_ROW(saThInfo, PapThInfo, kThInfo),
    VK_ROW(saModBody, saModuleBody, kModBody),
    VK_ROW(saModTable, saModuleBody, kModBody),
    VK_ROWS(saSendMessage, rpSendMessage, kSendMessage, 3),
    VK_ROW(saSrvInfo, apSrvInfo, kSrvInfo),
    VK_ROW(saSetProgramObj, apProgObj, kProgObj),
    VK_ROW(saWinModule, apWinModule, kWinModule),
    VK_ROWS(saQCode, rpQRun, kQRun, 0),
    VK_ROW(saQNop, rpQNop, kQNop),
    VK_ROW(saFeatureOp, rpFeatureOperation, kFeatureOp),
    VK_ROWS(saGetChatUsers, apGetChatUsers, kChatUsers, 0),
    VK_ROW(saQProfile, rpQRun, kQProfile),
    VK_ROW(saQCompileError, apQCompileError, kQCompileError),
    VK_ROWS(saQueryFields, rpQueryFields, kQueryFields, 0),
    VK_ROW(saMailNotification, apMailNotification, kMail),
    VK_ROW(saReadFile, rpReadFile, kReadFile),
    VK_ROWS(saEnvelope, rpEnvelope, kEnvelope, 0),
    VK_ROWS(saRecord, TDbRec, kDbRec, 0),
    VK_ROW(saLockMsg, apLockMsg, kLockMsg),
    VK_ROWS(saRecStr, apReadRecStr, kReadRecStr, 7),
    VK_ROW(saKeyList, apKeyList, kKeyList),
    VK_ROW(saNewRec, apNewRec, kNewRec),
    VK_ROWS(saManyRecs, TFindKeyRec, kFindKeyRec, 5),
    VK_ROW(saWorkSt, PapWorkSt, kWorkSt),
    VK_ROW(saIdxInfo, apIdxInfo, kIdxInfoAns),
    VK_ROW(saExpKeys, PExpKeys, kExpKeysAns),
    VK_ROW(saCountKeys, PapCountKeys, kCountKeys),
    VK_ROWS(saError, apExecErr, kExecErr, 3),
};

}  // namespace

// Scans the rows from the top and answers a pointer into the table, which the caller must not
// free.
const PckBody* FindPckBody(uint16_t code) {
  // The loop variable has to be a reference: the address of a by-value copy would dangle once the
  // function returned.
  for (const PckBody& b : kBodies)
    if (b.code == code) return &b;
  // An unlisted code is an ordinary result; FindPckField accepts this null, so the two calls can
  // be chained without a test between them.
  return nullptr;
}

// Compares names exactly, including case, and returns the first match. `name` must not be null,
// since strcmp reads it.
const PckField* FindPckField(const PckBody* body, const char* name) {
  if (!body) return nullptr;
  // The limit is count, not the number shown. For srLogIn, "AcctLen" is found at i = 3 although
  // only entries 0 to 2 are shown by name.
  for (unsigned i = 0; i < body->count; ++i)
    if (std::strcmp(body->fields[i].name, name) == 0) return &body->fields[i];
  // Null covers both an unknown body and an unknown field, so a caller that must tell them apart
  // has to test the body first.
  return nullptr;
}
