// Packet bodies of the server core: the layouts the server answers and the packet dump reads.
//
// Every layout is a packet body: byte-packed, little-endian, offsets from the start of the body
// (the u16 code at offset 0). Only fixed parts are declared; the tails (lists, texts, chunks) are
// read through bounds-checked accessors against the body's length, never by casting past the fixed
// part. A 4-byte pointer slot holds a 32-bit handle, never an address.
//
// Example (apExecErr, 15 bytes): f0 8f 02 02 60 00 | 01 00 00 30 01 00 | 00
//   code 0x8FF0, ReqComm 0x0202, ErrCode 96, Dref a1, Str "" (an empty CWI text).
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"
#include "fldpath.h"

#define VK_LAYOUT(T, size) static_assert(sizeof(T) == (size), #T " size")
#define VK_AT(T, m, off) static_assert(offsetof(T, m) == (off), #T "." #m " offset")

struct __attribute__((packed)) apExecErr {
  uint16_t Answer;
  uint16_t ReqComm;
  int16_t ErrCode;
  TDref Dref;
  char Str[1];  // CWI, NUL-terminated (may be empty)
};
VK_LAYOUT(apExecErr, 13);
VK_AT(apExecErr, ErrCode, 4);
VK_AT(apExecErr, Dref, 6);
VK_AT(apExecErr, Str, 12);

struct __attribute__((packed)) rpAskModule {
  uint16_t Code;
  char ModName[10];
  uint32_t ModDate;  // MS-DOS date (high 16 bits) and time (low 16 bits)
  uint32_t ModSize;
};
VK_LAYOUT(rpAskModule, 20);
VK_AT(rpAskModule, ModDate, 12);
VK_AT(rpAskModule, ModSize, 16);

struct __attribute__((packed)) rpSetProgObj {
  uint16_t Code;
  uint16_t QvVer;
  uint16_t SerNum;
  int32_t Date;
  uint16_t Hour;
  uint16_t WinClient;
  char _empty[8];
};
VK_LAYOUT(rpSetProgObj, 22);
VK_AT(rpSetProgObj, Date, 6);
VK_AT(rpSetProgObj, WinClient, 12);

struct __attribute__((packed)) rpDelProgramObj {
  uint16_t Code;
  uint32_t Check;
  uint16_t UpsExit;
  uint16_t _empty[4];
};
VK_LAYOUT(rpDelProgramObj, 16);
VK_AT(rpDelProgramObj, UpsExit, 6);

struct __attribute__((packed)) rpLogIn {
  uint16_t Code;
  TDref UserDref;
  char UserUName[30];  // own set
  uint8_t UserNum;
  uint8_t AcctLen;
  // Account[AcctLen] (own set), PwLen u8, Password[PwLen] at 40
};
VK_LAYOUT(rpLogIn, 40);
VK_AT(rpLogIn, UserUName, 8);
VK_AT(rpLogIn, UserNum, 38);
VK_AT(rpLogIn, AcctLen, 39);

struct __attribute__((packed)) apLogInOk {  // saOk of a good login
  uint16_t Code;
  uint8_t Reserved[4];
  TDref UserDref;  // the verified user record
};
VK_LAYOUT(apLogInOk, 12);
VK_AT(apLogInOk, UserDref, 6);

struct __attribute__((packed)) rpSendMessage {
  uint16_t Code;
  TDref MsgDref;
  TDref SendDref;
  char Text[120];  // own set
  uint16_t ToNum;
  // TDref ToDrefs[ToNum] at 136
};
VK_LAYOUT(rpSendMessage, 136);
VK_AT(rpSendMessage, Text, 14);
VK_AT(rpSendMessage, ToNum, 134);
typedef rpSendMessage apSendMessage;

struct __attribute__((packed)) rpTest {  // srTest, rpGetChatUsers
  uint16_t Code;
  uint16_t Size;
  int32_t Sum;
  // Body at 8
};
VK_LAYOUT(rpTest, 8);

struct __attribute__((packed)) rpRemoteSrv {
  uint16_t Code;
  uint16_t Command;
  uint16_t Param;
  // Str at 6 (own set)
};
VK_LAYOUT(rpRemoteSrv, 6);

struct __attribute__((packed)) rpKillPacket {
  uint16_t Code;
  uint16_t packetid;
};
VK_LAYOUT(rpKillPacket, 4);

struct __attribute__((packed)) rpFeatureOperation {
  uint16_t Code;
  uint32_t Flags;
  uint16_t Request;
  uint16_t _Padding1;
  uint16_t Count;
  uint16_t _Padding2;
  // FEATUREITEM chain at 14
};
VK_LAYOUT(rpFeatureOperation, 14);
VK_AT(rpFeatureOperation, Request, 6);
VK_AT(rpFeatureOperation, Count, 10);
typedef rpFeatureOperation apFeatureOperation;

struct __attribute__((packed)) FEATUREITEM {
  uint16_t Size;  // from the item's start to the next item; 0 ends the chain
  uint16_t _SizeHigh;
  uint32_t Identifier;
  // Data at 8
};
VK_LAYOUT(FEATUREITEM, 8);

struct __attribute__((packed)) rpNotice {
  uint16_t Code;
  uint32_t Type;
  uint32_t Flags;
  uint16_t Size;
  // Text at 12 (CWI)
};
VK_LAYOUT(rpNotice, 12);

struct __attribute__((packed)) rpProgOutRequest {
  uint16_t Code;
  uint16_t ClientId;
  uint32_t ClientFlags;
};
VK_LAYOUT(rpProgOutRequest, 8);

struct __attribute__((packed)) rpSetChatUser {
  uint16_t Code;
  int16_t Active;
  TDref UserDref;
  char ChatName[80];  // own set
};
VK_LAYOUT(rpSetChatUser, 90);
VK_AT(rpSetChatUser, ChatName, 10);

struct __attribute__((packed)) rpStoreSet {  // also rpLoadSet
  uint16_t Code;
  uint16_t Flags;
  TDref Record;
  uint16_t Fld;
  uint16_t ThNum;
};
VK_LAYOUT(rpStoreSet, 14);
VK_AT(rpStoreSet, Fld, 10);
VK_AT(rpStoreSet, ThNum, 12);
typedef rpStoreSet rpLoadSet;

struct __attribute__((packed)) rpQueryFields {
  uint16_t Code;
  uint32_t QueryFlags;
  uint16_t ItemCount;
  // FIELD_ITEM items at 8, each followed by DataSizeInBytes bytes of chunks
};
VK_LAYOUT(rpQueryFields, 8);
typedef rpQueryFields apQueryFields;

struct __attribute__((packed)) FIELD_ITEM {
  FIELD_PATH Path;
  uint32_t Flags;
  uint16_t ErrorCode;
  uint16_t FormaLista;
  uint16_t ThNum;
  FIELD_PATH ReferencedDref;
  int16_t ReferencedRecType;
  uint16_t DbrecLock;
  uint16_t DataSizeInBytes;
};
VK_LAYOUT(FIELD_ITEM, 62);
VK_AT(FIELD_ITEM, Flags, 23);
VK_AT(FIELD_ITEM, ErrorCode, 27);
VK_AT(FIELD_ITEM, FormaLista, 29);
VK_AT(FIELD_ITEM, ThNum, 31);
VK_AT(FIELD_ITEM, ReferencedDref, 33);
VK_AT(FIELD_ITEM, ReferencedRecType, 56);
VK_AT(FIELD_ITEM, DbrecLock, 58);
VK_AT(FIELD_ITEM, DataSizeInBytes, 60);

// Field-query flags.
enum : uint32_t {
  FI_ITEM_STR = 0x00000001,
  FI_ITEM_RAW = 0x00000002,
  FI_ITEM_RECSTR = 0x00000004,
  FI_SOURCE_DREF_FIELD = 0x00000008,
  FI_FILTER_RT = 0x00000010,
  FI_FILTER_DF = 0x00000020,
  FI_SOURCE_TH = 0x00000040,
  FI_ITEM_DBREC = 0x00000080,
  FI_ITEM_ERROR = 0x00008000,
  FI_SECOND_PASS_BIT = 0x00010000,
  QF_ALLOW_INTERRUPT = 0x20000000,
  QF_ALLOW_MORE_DATA = 0x40000000,
  QF_LAST_DATA = 0x80000000,
};

struct __attribute__((packed)) rpReadFile {
  uint16_t Code;
  uint16_t ErrNo;
  uint32_t Size;
  uint32_t Flags;
  uint32_t Date;  // MS-DOS date and time
  uint16_t Current;
  uint16_t Total;
  // Name at 20
};
VK_LAYOUT(rpReadFile, 20);
VK_AT(rpReadFile, Date, 12);
VK_AT(rpReadFile, Current, 16);
typedef rpReadFile apReadFile;

struct __attribute__((packed)) rpEnvelope {
  uint16_t Code;
  uint32_t Flags;
  uint32_t Crc32;
  uint16_t Size;
  uint16_t BlobSize;
  uint32_t Reserved;
  // Blob at 18
};
VK_LAYOUT(rpEnvelope, 18);
VK_AT(rpEnvelope, Size, 10);
VK_AT(rpEnvelope, Reserved, 14);
typedef rpEnvelope apEnvelope;

struct __attribute__((packed)) saModuleBody {  // also saModuleTable
  uint16_t Code;
  uint16_t Size;
  // Body at 4
};
VK_LAYOUT(saModuleBody, 4);

struct __attribute__((packed)) apSrvInfo {
  uint16_t Code;
  uint16_t UserNo;
  char AskTime[14];
  char EndTime[14];
  char CompTime[14];
  // Users at 46
};
VK_LAYOUT(apSrvInfo, 46);
VK_AT(apSrvInfo, EndTime, 18);
VK_AT(apSrvInfo, CompTime, 32);

struct __attribute__((packed)) apProgObj {
  uint16_t Code;
  uint32_t ProgJog;
  uint16_t SerNum;
  int32_t SrvDate;
  uint16_t QvVer;
  uint16_t QvSubVer;
  char empty[10];
};
VK_LAYOUT(apProgObj, 26);
VK_AT(apProgObj, SrvDate, 8);
VK_AT(apProgObj, QvSubVer, 14);

struct __attribute__((packed)) apWinModule {
  uint16_t Code;
  uint16_t Num;
  uint16_t SumNum;
  uint16_t Size;
  uint32_t SumSize;
  uint32_t ModDate;
  char ModName[10];
  // Body at 26
};
VK_LAYOUT(apWinModule, 26);
VK_AT(apWinModule, SumSize, 8);
VK_AT(apWinModule, ModName, 16);

struct __attribute__((packed)) apGetChatUsers {
  uint16_t Code;
  char DrefNames[1024];  // CWI
};
VK_LAYOUT(apGetChatUsers, 1026);

struct __attribute__((packed)) apMailNotification {
  uint16_t Code;
  uint32_t MailFlags;
  uint32_t MailCount;
  TDref MessageDref;
  TDref Originator;
  // Tema at 22 (own set)
};
VK_LAYOUT(apMailNotification, 22);
VK_AT(apMailNotification, MessageDref, 10);
VK_AT(apMailNotification, Originator, 16);

struct __attribute__((packed)) rpReadRec {
  uint16_t Command;
  uint16_t AccessCode;
  TDref Dref;
  uint16_t LockReq;
  uint16_t Forma;
  TDref VfldDref;
};
VK_LAYOUT(rpReadRec, 20);
VK_AT(rpReadRec, LockReq, 10);
VK_AT(rpReadRec, Forma, 12);
VK_AT(rpReadRec, VfldDref, 14);

struct __attribute__((packed)) rpDelRec {
  uint16_t Command;
  TDref Dref;
  int16_t Check;
};
VK_LAYOUT(rpDelRec, 10);

struct __attribute__((packed)) TLockReqData {
  TDref Dref;
  uint16_t LockReq;
};
VK_LAYOUT(TLockReqData, 8);

struct __attribute__((packed)) rpChangeLocks {
  uint16_t Command;
  uint16_t ReqNum;
  // TLockReqData LockReqData[ReqNum] at 4
};
VK_LAYOUT(rpChangeLocks, 4);

struct __attribute__((packed)) rpTranzaction {
  uint16_t Code;
  uint8_t PcktNum;
  char Name[31];  // CWI
  // TTrnItem items at 34
};
VK_LAYOUT(rpTranzaction, 34);
VK_AT(rpTranzaction, Name, 3);

struct __attribute__((packed)) TTrnItem {
  uint16_t Size;
  uint16_t PckId;
  uint16_t Sender;
  // Pckt: a packet body of Size bytes at 6
};
VK_LAYOUT(TTrnItem, 6);

struct __attribute__((packed)) apLockMsg {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockEvent;
  TDref Dref;
  // With LockEvent 160: Count u16 at 12, REF_FLD_CHG Changes[Count] at 14
};
VK_LAYOUT(apLockMsg, 12);

struct __attribute__((packed)) REF_FLD_CHG {
  uint16_t Fld;
  TDref Dref;
  uint16_t
      Reason;  // 1 added, 3 version change (number in the last two bytes of Dref), else removed
};
VK_LAYOUT(REF_FLD_CHG, 10);

struct __attribute__((packed)) apReadRecStr {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockRes;
  uint16_t LockReq;
  uint16_t ThNum;
  int32_t ThSize;
  uint16_t ThComms;
  TDref Dref;
  // Str at 22 (own set)
};
VK_LAYOUT(apReadRecStr, 22);
VK_AT(apReadRecStr, ThSize, 10);
VK_AT(apReadRecStr, ThComms, 14);
VK_AT(apReadRecStr, Dref, 16);

struct __attribute__((packed)) apKeyList {  // saKeyList
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t StrNum;
  // uint32_t Offs[StrNum] at 6, then the texts (own set)
};
VK_LAYOUT(apKeyList, 6);

struct __attribute__((packed)) apNewRec {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockRes;
  TDref Dref;
};
VK_LAYOUT(apNewRec, 12);
