// The query runner: the two search-language requests of the system group.
//
//   srQCompile (0x0116)  Code u16, QRun u16, QSize u16 (text length + 1), QStr (own set, NUL),
//                        then a parameter block (QRun & 0x100) and a set-lookup block (& 0x200).
//                        QRun low byte 0 compile only, 1 compile and run; 0x4000 no optimiser.
//   srQRun (0x0117)      Code u16, QFlags u16, QSize u16, QCode (the compiled block), then the
//                        same optional blocks. QFlags low byte 1 run, 2 explain; 0x2000 profile.
//   saQCode (0x8111)     in the srQRun layout: the compiled block and the request's blocks; for
//                        explain the text (QSize = its length + 1).
//   apQCompileError (0x8116)  Code, ErrNo, ErrLine, ErrCol, ErrPos u16, text (CWI code page).
//
// Every request is checked whole before anything runs or is printed: the header fields against
// the packet, the blocks (Size 4.. and within the packet, Count strings inside), and the compiled
// block against every rule of QRunCheckKerd. A request that fails is answered errBadPacket (216)
// (a wrong block version errBadKerdVersion 145, a wrong mode byte errInvSerReq 133); an answer
// that would pass the packet maximum is errNoMem (201).
//
// The run context keeps the registers of a run: SX0..SX9 (SX0 the result) and TMP0..TMP24, each
// a hit-set number, -1 for an empty result, 0 when never written. Two registers may name the same
// set (a copy, an OR with an empty side): a set is killed only when no register of the run holds
// it any more, and at the end of the run each distinct number is killed once, the kept result
// never.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "intreq.h"
#include "kerkerd.h"
#include "packet.h"
#include "pckcodes.h"
#include "qrunroute.h"
#include "srchpck.h"

// The flags QRUN_... are declared with rpQRun (srchpck.h).
enum : unsigned { QRUN_HEAD = sizeof(rpQRun), QRUN_MAXNEST = 10 };

// A request body taken apart. Pointers point into the body; lengths are the bytes each part may
// use (a block's length is its own Size).
struct QRunRequestParts {
  uint16_t Flags = 0;                      // QFlags (srQRun) or QRun (srQCompile), blocks settled
  const uint8_t* Code = nullptr;           // the compiled block (srQRun) or the text (srQCompile)
  size_t CodeLen = 0;                      // QSize
  const QRunParams* Parameters = nullptr;  // null when not announced
  size_t ParLen = 0;
  const QRunParams* SetLookup = nullptr;
  size_t SetLen = 0;
};

// Checks a QRunParams block at p with avail bytes up to the end of the packet: Size at least 4
// and not above avail, Count strings each terminated inside Size. 0 or errBadPacket.
int QRunCheckParamsBlock(const uint8_t* p, size_t avail);

// Takes an srQRun body apart and checks it whole (header, blocks, the compiled block). 0,
// errBadPacket or errBadKerdVersion; errInvSerReq for a mode byte other than 1 or 2. `rule`, when
// given, receives the word of the failed rule.
int QRunCheckRequest(const uint8_t* body, size_t len, QRunRequestParts* out, std::string* rule);

// Takes an srQCompile body apart: the mode byte (0: the block bits are cleared; 1: kept; other:
// errInvSerReq), the text (QSize its length + 1, its NUL inside the body), then the announced
// blocks. 0, errInvSerReq or errBadPacket.
int QCompileCheckRequest(const uint8_t* body, size_t len, QRunRequestParts* out);

// The name of an opcode ("UNKNOWN" for any other).
const char* GetOpcodeText(unsigned code);

// ---- Run context ----------------------------------------------------------------------------
struct KERDES_CONTEXT {
  PINTERNAL_REQUEST Request = nullptr;
  PPacket pRequest = nullptr;  // the srQRun packet (owned; freed with the context)
  unsigned _CurrentUt = 0;     // byte offset of the statement being run (0 before the first)
  int _KeepTh = 0;             // the result: never killed by the run
  int _Current = 0;            // statements started
  const TKerKerd* _Kerd = nullptr;
  int _Sx[KER_MAXSX] = {};
  int _Tmp[KER_MAXTMP] = {};
  int32_t _ThSiz = 0;
  int _DfNum = 0;
  uint16_t _Dfs[KER_MAXDF] = {};
  int _Index = 0;
  const QRunParams* Parameters = nullptr;
  size_t ParLen = 0;
  const QRunParams* SetLookup = nullptr;
  size_t SetLen = 0;
  bool Profile = false;
  uint32_t ProfileStart = 0;
  std::vector<uint32_t> ProfileData;
  int CurrOp = 0;
  std::string ErrorText;
  int _KerdErrNo = 0;
  int CurrDrefPar = -1;
  uint32_t LastPckId = 0;
  uint16_t Node = 0;                     // the client's node: owner of the run's sets
  std::vector<std::string> FunctionRes;  // texts made during the run (owned)
  int Level = 1;                         // runs nested under the request's key, this one included
  std::vector<int> Foreign;  // sets named from outside (by number): never killed by the run
  int PendingSet = 0;        // a set the step made itself, not yet stored in a register
  // Reference parameters: references of parameter i at DrefData[DrefFirst[i]..+DrefCount[i]),
  // the set made of them in DrefSerNum[i] (killed at the end unless it is the result).
  std::vector<TDref> DrefData;
  int DrefCount[KER_MAXPAR] = {};
  int DrefFirst[KER_MAXPAR] = {};
  int DrefSerNum[KER_MAXPAR] = {};
};

// Whether the run must not kill the set during the run: a set named from outside, or the set of
// a reference parameter (killed only at the end).
bool QRunSetProtected(const KERDES_CONTEXT* ctx, int ThNum);

// Kills one set of a run for the client's node (default: the kill request queued to the server
// itself for that node). Tests install their own.
typedef void (*TQRunKillSet)(int ThNum, int node);
extern TQRunKillSet QRunKillSetHook;

// Whether a register of the run holds the set.
bool QRunSetHeld(const KERDES_CONTEXT* ctx, int ThNum);

// Stores a statement's result: an empty result with a set kills that set (unless a register or
// the kept result holds it) and becomes -1; _ThSiz = ThSize; the statement's destination hnum
// (SXn, TMPn) takes the number, and the set it held before is killed when no other register holds
// it. -1 when the destination is out of range (the run's error is recorded), else 0.
int ProcThNew(KERDES_CONTEXT* ctx, int32_t ThSize, int SerNum, uint16_t hnum);

// Kills at the end of a run every distinct set the run made: held in SX0..SX9 and TMP0..TMP24,
// the reference parameters' sets and a set made but not yet stored; once each, never _KeepTh nor
// a set named from outside. The registers are cleared.
void QRunKillRegisters(KERDES_CONTEXT* ctx);

// Records the run's error: code (a negative code made positive) and the text formatted into at
// most 255 characters; unless the error is KEY_NOT_FOUND (83) the step suffix
// "<sep>U<n>:<opcode> végrehajtása közben" follows (" - " as separator when the message is not
// empty). The text.
const std::string& KerErrStr(KERDES_CONTEXT* ctx, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Handlers -------------------------------------------------------------------------------
// srQCompile: checks the request, compiles the text (own set; the optimiser unless 0x4000) and
// answers saQCode with the request's blocks behind the block, or apQCompileError. Compile and
// run hands the answer, addressed as the request, to ProcKerdes. The answer path's result.
int CompKerdes(PPacket pck);
// srQRun: checks the request whole (216, 145 with the text "found/136", 133), then explains
// (saQCode with the text) or runs it.
int ProcKerdes(PPacket pck);
// The run of a checked request (the packet, now owned by the run, and its parts). While no run
// is installed, a run request is answered errInvSerReq and nothing runs.
typedef int (*TQRunStart)(PPacket pck, const QRunRequestParts& parts);
extern TQRunStart QRunStartHook;

// The checks at the start of a run (the request already passed QRunCheckRequest): the query's
// set-parameter information exists (else Q201, errInternalMem); a parameter block holds as many
// strings as the query has leading typed parameters (else Q101, errParUse); every named set maps
// to a positive number, the name itself read as a decimal number or its value in the lookup pairs
// (else Q102, errNoHx, with the name in ASCII, at most 31 characters). 0, or the error with its
// text in *text (no step suffix).
int QRunCheckRunStart(const QRunRequestParts& parts, std::string* text);
// A positive decimal number that fills the whole text (at most 0x7FFFFFFF); 0 otherwise.
int PositiveNumber(const char* s);
// The number a named set stands for: its name read as a decimal number, else the value of the
// first lookup pair (name, number) with that name; 0 when none is positive.
int QRunNamedSetNumber(const char* name, const QRunParams* SetLookup, size_t SetLen);

// ---- The run (qrunexec.cpp, qrunstep.cpp) ----------------------------------------------------
// The runner installed as QRunStartHook: the start checks (Q201, Q101, Q102 and the reference
// parameters' Q112 answered at once without the step suffix), the context and internal request,
// the first statement. Owns pck. 0.
int QRunStart(PPacket pck, const QRunRequestParts& parts);
// Reads the reference parameters (type 0xFFFF, value behind the 5-byte marker, references
// separated by '#' or ' ') into the context. 0, or errParUse with the Q112 text.
int QRunCheckDrefSetParameters(KERDES_CONTEXT* ctx, const QRunRequestParts& parts,
                               std::string* text);
// The run's internal-request handlers.
void KerdesContHandler(PINTERNAL_REQUEST Command, PPacket pck);
void KerdesContDestroy(PINTERNAL_REQUEST Command);
// -1 error recorded, 0 all statements done, 1 a request is out.
int NextKerdes(KERDES_CONTEXT* ctx);
// Sends the profile, the result or the error to the run request and destroys the run.
void SendResults(KERDES_CONTEXT* ctx);
// The step of the current statement: the submit result (0: nothing sent; the error recorded, or
// none for a failure without a message).
int SendUt(KERDES_CONTEXT* ctx);

// Operand decoding. A string operand: 0 with its text, or -1 after a message (Q103, Q109, Q113,
// Q207, Q208, Q209). A set operand: the set number (0 for a register never written), -1 for an
// empty result, -2 after a message (Q104-Q106, Q210-Q213). Sets named by number are remembered
// as foreign: the run never kills them.
int QRunGetStr(KERDES_CONTEXT* ctx, uint16_t op, std::string* out);
int GetSerNum(KERDES_CONTEXT* ctx, uint16_t op);

// Steps that touch the hit-set file directly (qrunkill.cpp): a new reference set of the node
// (-1 when none can be made) and one reference added to it (true when done).
int QRunNewDrefSet(int node);
bool QRunAddDref(int ThNum, const TDref& dref);

// The sort-definition record of a sort name (the sort-name index, 18): 0 with the reference,
// KEY_NOT_FOUND, or another error when the index cannot be searched. Tests install their own.
typedef int (*TQRunFindSort)(const char* name, TDref* d);
extern TQRunFindSort QRunFindSortHook;
// Whether a hit set of that number exists (qrunkill.cpp).
bool QRunSetExists(int ThNum);

// The stored query of a name (own set; `ascii` the same in ISO-8859-2, at most 127 characters):
// "&&" and a record reference, or a key of the stored-query name index (41). 0 with the record's
// reference, else KEY_NOT_FOUND. The text of a stored query (field 43 of its record): 0 with the
// text (own set), a read error (> 0), or -1 when the record holds none. Tests install their own.
typedef int (*TQRunFindStored)(const char* own, const char* ascii, TDref* d);
typedef int (*TQRunReadStored)(const TDref& d, std::string* text);
extern TQRunFindStored QRunFindStoredHook;
extern TQRunReadStored QRunReadStoredHook;
