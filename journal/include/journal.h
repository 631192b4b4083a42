// The journal: an append-only file per database period of records, in which the server and the
// importer write every change they make. See journal.cpp for the state diagram and the write
// order; journal/README.md for what survives a kill.
//
// File "qj" + number ("%06d") + ".qnf" in the journal directory (JournalPath, sub-directory
// "ment" unless a journal directory of its own is set); the number is the identity record's
// GenJournNo. Every record is framed by a term before and after its body:
//   0        2  RecType (TJournRecTypes)
//   2        2  RecSize: length of the body
//   4        RecSize  body
//   4+RecSize 4 RecType and RecSize again
// A file holds CREATE, then for every period the database was open: OPEN, ITEMs, CLOSE. While it
// is open for writing the file is longer than its used length (it grows by 64 KiB steps) and an
// END_MARK ({0xBA59, 0} twice) follows the last record; the next record overwrites it.
//
// Invariants an independent checker verifies (tests/journal/check_qnf.py):
//   1. Records follow each other from offset 0 with no gap; each closing term equals its opening
//      term; every type lies in 0xBA55-0xBA59.
//   2. The first record is CREATE (RecSize 54, JournVersion 2) and no other record is CREATE.
//   3. After CREATE come periods: OPEN, then ITEMs, then CLOSE. A closed journal ends with CLOSE
//      (or is CREATE alone) and nothing follows; an open one ends with the END_MARK, followed
//      only by zero bytes (its growth).
//   4. Within a period the RecCount of the full items runs 1, 2, 3, ...; the CLOSE record's
//      RecCount is the last of them. Short items (RecSize 2) do not count.
//   5. Every OPEN's age is not older than the age of the CLOSE before it (or of CREATE), and
//      every CLOSE's age equals the OPEN's age of its period.
//
// Example: the CREATE record of journal 1 of a database {Date 739600, Time 500000}, made at the
// same tick (journal identity one tick later), 62 bytes:
//   55 ba 36 00  02 00  10 49 0b 00 20 a1 07 00  10 49 0b 00 21 a1 07 00  (0 x 16)
//   10 49 0b 00 20 a1 07 00  00 00 00 00  01 00 00 00  00 00 00 00  55 ba 36 00
//
// Functions return 0 or an error: the journal codes below (from 2000), the file layer's codes,
// errInvalidParameter (221) for an item too long to frame.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbtime.h"
#include "dref.h"

// ---- Records ------------------------------------------------------------------------------------
typedef uint16_t TJournRecTypes;
enum : uint16_t {
  jrtCREATE = 0xBA55,
  jrtOPEN = 0xBA56,
  jrtITEM = 0xBA57,
  jrtCLOSE = 0xBA58,
  jrtEND_MARK = 0xBA59,
  _jrtFIRST = 0xBA55,
  _jrtMAX = 0xBA5A,
  _jrtANY = 0xBA5B,
};

#pragma pack(push, 1)
struct TJournRecTerm {
  uint16_t RecType;
  uint16_t RecSize;
};
struct TJournCreateRec {
  TJournRecTerm Term;
  uint16_t JournVersion;
  TTimeId DbId;
  TTimeId JournId;
  TTimeId PrevJournId;
  TTimeId NextJournId;
  TTimeId DbAge;
  int32_t PrevJournNo;
  int32_t JournNo;
  int32_t NextJournNo;
};
struct TJournOpenRec {
  TJournRecTerm Term;
  TTimeId DbAge;
  int16_t DBFlushMode;
};
struct TJournItemRec {
  TJournRecTerm Term;
  uint16_t ItemType;
  int32_t Time;
  int32_t RecCount;
  uint8_t SenderNo;
  TDref Dref;
};
struct TJournShortItem {
  TJournRecTerm Term;
  uint16_t ItemType;
};
struct TJournCloseRec {
  TJournRecTerm Term;
  TTimeId DbAge;
  TTimeId CloseDate;
  int32_t RecCount;
};
#pragma pack(pop)
typedef TJournRecTerm* PJournRecTerm;

enum : uint32_t {
  JOURN_TERM_SIZE = sizeof(TJournRecTerm),
  JOURN_CREATE_HEAD = sizeof(TJournCreateRec) - sizeof(TJournRecTerm),  // 54
  JOURN_OPEN_HEAD = sizeof(TJournOpenRec) - sizeof(TJournRecTerm),      // 10
  JOURN_ITEM_HEAD = sizeof(TJournItemRec) - sizeof(TJournRecTerm),      // 17
  JOURN_SHORT_HEAD = sizeof(TJournShortItem) - sizeof(TJournRecTerm),   // 2
  JOURN_CLOSE_HEAD = sizeof(TJournCloseRec) - sizeof(TJournRecTerm),    // 20
  JOURN_CREATE_SIZE = JOURN_CREATE_HEAD + 2 * JOURN_TERM_SIZE,          // 62 on disk
  JOURN_CLOSE_SIZE = JOURN_CLOSE_HEAD + 2 * JOURN_TERM_SIZE,            // 28 on disk
  JOURN_END_MARK_SIZE = 2 * JOURN_TERM_SIZE,                            // 8
  JOURN_GROW_STEP = 65536,
  JOURN_ROOM_RESERVE = 30,     // room kept free behind a record before the file grows
  JOURN_MAX_LEN = 0x7FFFFFFF,  // no journal grows past this
  JOURN_VERSION = 2,
};
static_assert(sizeof(TJournRecTerm) == 4, "term");
static_assert(JOURN_CREATE_HEAD == 54 && offsetof(TJournCreateRec, DbId) == 6 &&
                  offsetof(TJournCreateRec, DbAge) == 38 &&
                  offsetof(TJournCreateRec, JournNo) == 50,
              "CREATE");
static_assert(JOURN_OPEN_HEAD == 10, "OPEN");
static_assert(JOURN_ITEM_HEAD == 17 && offsetof(TJournItemRec, SenderNo) == 14 &&
                  offsetof(TJournItemRec, Dref) == 15,
              "ITEM");
static_assert(JOURN_SHORT_HEAD == 2, "short ITEM");
static_assert(JOURN_CLOSE_HEAD == 20 && offsetof(TJournCloseRec, RecCount) == 20, "CLOSE");

// ---- Item types ---------------------------------------------------------------------------------
typedef uint16_t TJournItemType;
enum : uint16_t {
  jitEMPTY_REC = 0,
  jitNEW_REC = 1,
  jitCHANGE_REC = 2,
  jitDEL_REC = 3,
  _jitFIRST_REC_OP = 0,
  _jitLAST_REC_OP = 4,
  _jitLOGIN = 4,
  _jitLOGOUT = 5,
  _jitTRANZ_START = 6,
  _jitTRANZ_END = 7,
  _jitDB_OK = 8,
  _jitUNSUCC_REC_OP = 9,
  _jitNDX_TRANZ = 10,
  _jitTYPE_NUM = 11,
  _jitTYPE_MASK = 15,
  _jtfINFO = 0x100,
  _jtfSHORT = 0x200,
  _jtfNO_DB_SAVE = 0x400,
  _jtfFLAG_MASK = 0x700,
  _jitUNSUCC_OP = 0x4000,
  _jitDB_SAVED = 0x8000,
  _jitPROC_MASK = 0xC000,
  _jitVALID_MASK = 0x70F,
  jitLOGIN = 1284,
  jitLOGOUT = 1285,
  jitTRANZ_START = 1286,
  jitTRANZ_END = 263,
  jitDB_OK = 1800,
  jitUNSUCC_REC_OP = 1801,
  jitUNSUCC_NOSAVE = 777,
  jitNDX_TRANZ = 10,
};

// ---- Error codes --------------------------------------------------------------------------------
enum : int {
  _errFirstJrn = 2000,
  errBadJournRec = 2000,
  errBadJournType = 2001,
  errDiffJournType = 2002,
  errBadJournFile = 2003,
  errDiffDbJournId = 2004,
  errDiffDbAge = 2005,
  errBadJournId = 2006,
  errJournOpen = 2007,
  errJournLoaded = 2008,
  errJournNotExist = 2009,
  errJournExist = 2010,
  errJournNotClosed = 2011,
  errBadJournVersion = 2012,
  errNewJrnNeed = 2013,
  errActJrnBig = 2014,
};

// ---- State --------------------------------------------------------------------------------------
struct TJournParam {
  int16_t BadClose = 0;     // the last close record is missing
  int16_t OffError = 0;     // the error that switched journalling off
  int16_t FileHandle = -1;  // file-layer handle
  int32_t FileLen = 0;      // used length
  int32_t FileSize = 0;     // allocated length
  TTimeId DbAge = {};       // age of the last close record (or of the create record)
  int32_t RecCount = 0;     // full items written by this process
};
extern TJournParam JP;
extern int JournalOn;  // 1 while journalling; "nojournal" and any write failure clear it
typedef void (*NAPLO_MODIFY_F)();
extern NAPLO_MODIFY_F NaploModifyFn;  // called after every successful write (may be null)

// ---- Operations ---------------------------------------------------------------------------------
int InitJournal();
int StartJournal();
int CloseJournal();
int _CloseJournal();
int CloseJournalCut();
// Closes the current journal (the identity record's GenJournNo) of a database whose run ended
// without its close record (killed, or the close record failed): the records are read from the
// start; behind the last whole one a CLOSE of its period is written (the age of the period's OPEN,
// the count of its full items) and the file is cut there, forced. A journal that ends with its
// CLOSE is only cut to it. Nothing before the last whole record changes. *what: what was found and
// done (one line). 0 or an error (the journal codes, the file layer's codes).
int RepairJournal(std::string* what);
// Starts a new current journal for a database whose journal is lost or cannot be closed: the old
// file, when there is one and set_aside is asked, is set aside as "<name>.unreadableN" (without it
// the old file stays: a closed journal that lacks items); journal GenJournNo + 1 is made
// with its CREATE record (this database's identity and age, the old journal as its predecessor)
// and forced; GenJournId and GenJournNo of the identity record in memory name it (the caller
// writes the record). *what: what was done (one line). 0 or an error.
int StartNewJournal(std::string* what, bool set_aside = true);
// Closes the journal file this process holds open (after CurrJournOpen).
void JournalCloseFile();
int JournalData(TJournItemType type, const TDref* dref, uint8_t sender, const void* data,
                uint32_t n);
int JournalShortData(TJournItemType type);
// term points at a record whose head (h bytes) follows the term; n data bytes follow the head.
int JournItemWrite(PJournRecTerm term, uint32_t h, uint32_t n, const void* data);
// Holding: the items written from JournalHold on are framed, counted and kept in memory, and
// JournalWriteHeld writes them in one write at the used length (with the END_MARK behind them, as
// one item's write), so that a group of changes costs one write. The file's bytes are those of the
// items written one by one. Until then nothing of them is in the file: the caller holds only items
// whose changes reach no file before JournalWriteHeld. Its failure is that of an item write
// (journalling off, the error kept) and none of the held items is written: RecCount goes back to
// the last whole item. Any other record (the close) writes the held items first; an abort
// (_CloseJournal) drops them. JournalWriteHeld ends the holding; 0 when nothing was held.
void JournalHold();
int JournalWriteHeld();
// Reads the next record into term (h head bytes after it); with data, the bytes after the head
// go to a new buffer (malloc, owned by the caller; null when there are none).
int JournItemRead(PJournRecTerm term, uint32_t h, void** data);
int CurrJournOpen();
int JournalCloseCheck();
const char* _JournFileName(int32_t no);
// The full path of journal no; buf holds QV_PATH_BUF bytes. Returns buf.
char* JournFileName(char* buf, int32_t no);

// For tests: closes the journal file and sets every global back to its start value.
void JournalResetForTests();
