// Request stubs: each builds one request body, sends it through the network facade and returns
// the packet id (0 when nothing was sent); none waits for the answer.
//
// The first argument is the sender's network address, which receives the answer; the body is
// allocated with that address in its header and sent with address 0xFFFF (the header's). Unless
// said otherwise the send flags word is SF_REQUEST and a reply is expected. Transaction-aware
// stubs send through Network_SendTr with their transaction id (0: none). Every request record is
// byte-packed little-endian; its size is pinned below or in srvpck.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dref.h"
#include "labrec.h"
#include "packet.h"
#include "pckcodes.h"
#include "srchpck.h"
#include "srvpck.h"

// Send flags words: bits 0-1 the server-side priority, 0x10 a reply is expected (set by the
// driver), the high byte a time-out count.
enum : uint16_t {
  SF_QUESTION = 0x1E10,  // srQCompile, srQRun
  SF_REQUEST = 0x1E11,   // every other request that awaits an answer
  SF_SESSION = 0x1E12,   // registration, login, module requests, srThLifeEx
  SF_THLIFE = 0x1E00,
  SF_THKILL = 0x1E01,
  SF_LOGOUT = 0x1E02,  // logout and unregistration
};

// srReadRec as sent: rpReadRec and six zero bytes.
enum : size_t { READREC_BODY = 26 };
// srThLifeEx: Code, ThNum, Keep.
struct __attribute__((packed)) rpThLifeEx {
  uint16_t Code;
  uint16_t ThNum;
  uint8_t Keep;
};
static_assert(sizeof(rpThLifeEx) == 5, "rpThLifeEx is 5 bytes");
// srGetExpKeys goes out as PGetExpKeys (srchpck.h), the key and its NUL, at least 24 bytes;
// srFindKeyRec and its kin as TFindKeyRec, Num index numbers and Num references (62 + 8 x Num).
enum : unsigned { FINDKEY_MAX_KEYS = 30 };

uint16_t Send_ReadRec(uint16_t address, const TDref* dref, uint16_t forma, uint16_t lock);
uint16_t Send_DelRec(uint16_t address, const TDref* dref, int16_t check, uint16_t trid);
uint16_t Send_ChgLock(uint16_t address, const TDref* dref, uint16_t lock, uint16_t trid);
uint16_t Send_ChangeRec(uint16_t address, const TDbRec* rec, uint16_t lock, uint16_t trid);
uint16_t Send_WriteRec(uint16_t address, const TDbRec* rec, uint16_t lock, uint16_t trid);
uint16_t Send_SendAlRec(uint16_t address, const TDbRec* rec, uint16_t code);
uint16_t Send_KeyListEx(uint16_t address, const TDbRec* rec);
uint16_t Send_IdxInfo(uint16_t address, uint16_t index);
uint16_t Send_FeatureOp(uint16_t address);
uint16_t Send_ThKill(uint16_t address, uint16_t th);
uint16_t Send_ThLifeEx(uint16_t address, uint16_t th, bool keep);
uint16_t Send_GetExpKeys(uint16_t address, uint16_t index, uint16_t before, uint16_t after,
                         const TDref* dref, const TDref* drefk, const char* key, uint16_t forma,
                         bool dupl = false);
// Flags without QREQ_RUN: srQCompile of a text (length includes its NUL); with it: srQRun of a
// compiled query. The low 16 bits go into QFlags, plus QRUN_PARAMS / QRUN_SETS when block 1 /
// block 2 follow (each block starts with its own u16 size). QREQ_ISO_TEXT: the text is ISO-8859-2
// and is converted into the system's set first. Flags word SF_QUESTION.
enum : uint32_t { QREQ_RUN = 0x80000000u, QREQ_ISO_TEXT = 0x40000000u };
uint16_t Send_QuestionRequest(uint16_t address, const void* query, size_t length, uint32_t flags,
                              const uint8_t* block1, const uint8_t* block2);
uint16_t Send_QText(uint16_t address, const char* text, uint32_t flags);
// The longest question text (system's set, its NUL not counted) one srQCompile request carries.
size_t QuestionTextMax();
// srThItemOp on one reference with one text (null: empty).
uint16_t Send_ThItemOpOne(uint16_t address, uint16_t th, uint16_t command, const TDref* dref,
                          const char* text);
// mode bit 0x10: count only; other mode bits: AND, none: OR. At most 30 keys go out.
uint16_t Send_FindKeyRec(uint16_t address, unsigned count, const uint16_t* indexes,
                         const TDref* keys, int32_t max_num, uint16_t key_num, uint16_t need_th,
                         uint16_t forma, unsigned mode, uint8_t dfile, uint16_t lock);

// An AND search with one key text in one index, limited to one data file (MaxNum -1, KeyNum 1,
// NeedTh 0, form list 511), made by the find-request builder. The text is cut to at most 128
// bytes first, never inside a 0x03-escaped pair of the system's set.
uint16_t Send_FindKeyText(uint16_t address, uint16_t index, const char* key, uint8_t dfile,
                          uint16_t lock);
// Key searches with key texts, built by the find-request builder (findkeyrec.h): and_mode 0 OR,
// other AND, plus 0x10 for a count; dfiles lists df_count data files. The builder's key rules
// apply (references for reference indexes, truncation marks).
uint16_t Send_FindKeyRecText(uint16_t address, int count, const int* indexes,
                             const char* const* keys, uint16_t max_num, uint16_t key_num,
                             int need_th, uint16_t forma, int and_mode, int df_count,
                             const uint8_t* dfiles, uint16_t lock);
uint16_t Send_FindKeyRecTextDf(uint16_t address, int count, const int* indexes,
                               const char* const* keys, uint16_t max_num, uint16_t key_num,
                               int need_th, uint16_t forma, int and_mode, uint8_t dfile,
                               uint16_t lock);
// A new hit set of the references (srThNew), and the sort of a hit set (srThSort).
uint16_t Send_ThNew(uint16_t address, int count, const TDref* drefs, uint16_t forma);
uint16_t Send_ThSort(uint16_t address, uint16_t th, uint16_t forma, const TDref* dref);
// srQRun of a compiled query with the names and the values (count each) packed as parameter
// blocks; nothing is sent when a block cannot be made.
uint16_t Send_QRun(uint16_t address, const void* query, size_t length, uint32_t flags, int count,
                   const char* const* names, const char* const* values);
// The length of text cut to at most max bytes at a character boundary of the system's set.
size_t CutOwnText(const char* text, size_t max);

// The first item of a kept saFeatureOp answer with that identifier, or null. Walks at most Count
// items, each at least 9 bytes and inside the body; stops at a bad one.
const FEATUREITEM* FindFeatureItem(const Packet* answer, uint32_t identifier);

// Whether a record buffer passes the record check (FullRecCheck) inside its packet: records that
// fail it are neither sent nor taken from an answer.
bool RecordPasses(const TDbRec* rec);
// The outgoing record conversion: when a hook is installed and conversion applies (conversion
// mode 2, or mode 0 with the calling thread's flag set), Send_WriteRec and Send_ChangeRec hand the
// record to hook(record, 0) first: null sends nothing (0), another record is sent in its place
// and freed after the send (FreeDbRec). The library loader installs it.
typedef TDbRec* (*TCnvRecWriteHook)(TDbRec* rec, int reserved);
void SetCnvRecWriteHook(TCnvRecWriteHook hook);
// The calling thread's conversion flag.
void SetThreadRecConv(bool on);
bool GetThreadRecConv();

// Whether a sub-record reference (UniqNum 0xFFFF).
bool IsSubDref(const TDref* dref);
