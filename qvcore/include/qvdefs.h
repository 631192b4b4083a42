// Shared codes of the whole system: field types, error codes, file types, lock flags, break codes.
// Their numeric values are part of the file and wire formats.
#pragma once
#include <cstdint>

typedef uint16_t TFieldType;
typedef uint16_t TErrorCode;
typedef uint16_t TFileType;
typedef uint16_t TLockType;
typedef uint32_t TBreakCode;

// ---- Field types ------------------------------------------------------------------------------
enum : TFieldType {
  CHAR_FLD = 0x0101,
  BYTE_FLD = 0x0201,
  INT_FLD = 0x0302,
  WORD_FLD = 0x0402,
  LONG_FLD = 0x0504,
  DWORD_FLD = 0x0604,
  FLOAT_FLD = 0x0704,
  DOUBLE_FLD = 0x0808,
  DATE_FLD = 0x0904,
  DREF_FLD = 0x0A06,
  FDREF_FLD = 0x0A00,
  CODED_FLD = 0x2100,
  ATTR_FLD = 0x2200,
  CSTR_FLD = 0x4100,
  VBUFF_FLD = 0x4200,
  VDREF_FLD = 0x4A00,
  REP_CHAR_FLD = 0x8101,
  REP_BYTE_FLD = 0x8201,
  REP_INT_FLD = 0x8302,
  REP_WORD_FLD = 0x8402,
  REP_LONG_FLD = 0x8504,
  REP_DWORD_FLD = 0x8604,
  REP_FLOAT_FLD = 0x8704,
  REP_DOUBLE_FLD = 0x8808,
  REP_DATE_FLD = 0x8904,
  REP_DREF_FLD = 0x8A06,
  REP_CSTR_FLD = 0xC100,
  REP_VBUFF_FLD = 0xC200,
  REP_SUB_FLD = 0xD000,
};

enum : uint16_t {
  FLDT_SUBREC = 0x1000,    // sub-record
  FLDT_CODED = 0x2000,     // coded (0x21nn) or attribute (0x22nn) value
  FLDT_VARLEN = 0x4000,    // variable length
  FLDT_REPEATED = 0x8000,  // repeated
};

// Maps every 0x21nn to CODED_FLD, 0x22nn to ATTR_FLD and 0xD0nn to REP_SUB_FLD; others unchanged.
inline TFieldType FldTypeClass(TFieldType t) {
  switch (t & 0xFF00) {
    case 0x2100: return CODED_FLD;
    case 0x2200: return ATTR_FLD;
    case 0xD000: return REP_SUB_FLD;
    default: return t;
  }
}
inline bool IsCodedType(TFieldType t) { return (t & 0xFF00) == 0x2100; }
inline bool IsAttrType(TFieldType t) { return (t & 0xFF00) == 0x2200; }
inline bool IsRepSubType(TFieldType t) { return (t & 0xFF00) == 0xD000; }
inline bool IsRepeatedType(TFieldType t) { return (t & FLDT_REPEATED) != 0; }
inline bool IsVarLenType(TFieldType t) { return (t & FLDT_VARLEN) != 0; }
// The parameter byte of a coded, attribute or sub-record type (list number or data-file number).
inline unsigned FldTypeParam(TFieldType t) { return t & 0xFF; }
// The non-repeated type of a repeated one (REP_SUB_FLD has none and is returned as is).
inline TFieldType FldTypeBase(TFieldType t) { return IsRepSubType(t) ? t : TFieldType(t & 0x7FFF); }
// Element size in a stored body: coded 1, attribute 2, otherwise the low byte (0 for variable
// kinds).
inline unsigned FldElemSize(TFieldType t) {
  if (IsCodedType(t) || ((t & 0xFF00) == (0x2100 | FLDT_REPEATED))) return 1;
  if (IsAttrType(t) || ((t & 0xFF00) == (0x2200 | FLDT_REPEATED))) return 2;
  if (t & (FLDT_VARLEN | FLDT_SUBREC)) return 0;
  return t & 0xFF;
}

// ---- Error codes ------------------------------------------------------------------------------
enum : TErrorCode {
  errNothing = 0,
  QVFILE_NOERROR = 0,
  // File layer
  QVFILE_BAD_FUNC = 1,
  QVFILE_NO_FILE = 2,
  QVFILE_NO_PATH = 3,
  QVFILE_NO_HANDLE = 4,
  QVFILE_ACCESS = 5,
  QVFILE_BAD_HANDLE = 6,
  QVFILE_MEM_ERR = 7,
  QVFILE_NO_MEM = 8,
  NO_MEM = 8,
  erMEM_ALLOC = 8,
  QVFILE_BAD_ADDR = 9,
  QVFILE_BAD_ENV = 10,
  QVFILE_BAD_FORMAT = 11,
  QVFILE_ACCESS_MODE = 12,
  QVFILE_BAD_DATA = 13,
  QVFILE_LOCKERR = 14,
  QVFILE_BAD_DRIVE = 15,
  QVFILE_CURR_DIR = 16,
  QVFILE_SAME_DEV = 17,
  QVFILE_NO_MORE = 18,
  QVFILE_PROTECTED = 19,
  QVFILE_BAD_UNIT = 20,
  QVFILE_NOT_READY = 21,
  QVFILE_COMMAND = 22,
  QVFILE_DATA_ERR = 23,
  QVFILE_REQUEST = 24,
  QVFILE_SEEK_ERR = 25,
  QVFILE_MEDIA = 26,
  QVFILE_SECTOR = 27,
  QVFILE_PAPER_OUT = 28,
  QVFILE_WRITE_ERR = 29,
  QVFILE_READ_ERR = 30,
  QVFILE_GENERAL = 31,
  QVFILE_EXIST = 32,
  QVFILE_OTHER_ERR = 33,
  QVFILE_MAX_ERRNO = 34,
  // Data-set file
  ERR_WRITE_PROT = 35,
  BAD_HOLE_TBL = 36,
  BAD_HOLE_CHAIN = 37,
  BAD_RECORD_HDR = 38,
  BAD_RECORD_END = 39,
  BAD_RECORD_ID = 40,
  BAD_HOLE_SIZE = 41,
  XREF_NOT_FOUND = 42,
  XREF_EXP_ERR = 43,
  XREF_FREE_ERR = 44,
  XREF_READ_ERR = 45,
  XREF_WRITE_ERR = 46,
  XREF_IDX_BIG = 47,
  XREF_DIFF_HDR = 48,
  XREF_TBL_BIG = 49,
  INV_REC_NUM = 50,
  BAD_REC_SEGM = 51,
  NO_MORE_REC = 52,
  BAD_NEXT_CHAIN = 53,
  BAD_PREV_CHAIN = 54,
  BAD_NEXT_HOLE = 55,
  BAD_PREV_HOLE = 56,
  LOST_HOLE_CHAIN = 57,
  LOST_RECORD = 58,
  BAD_PREV_END = 59,
  BAD_DATA_POS = 60,
  BAD_DATA_SIZE = 61,
  READ_OVER_EOF = 62,
  FAB_EOF = 63,
  BAD_VFILE = 64,
  MAX_VAR_REC_ERRNO = 64,
  // Data-file numbers
  INV_FILE_NO = 65,
  TOO_MANY_FILES = 66,
  INV_FILE_TYPE = 67,
  MAX_FILE_NO_ERRNO = 68,
  INV_LOG_FILE_NO = 69,
  LOG_FILE_EXIST = 70,
  BAD_ACCESS_CODE = 71,
  FILE_CLOSED = 72,
  MAX_LOG_ERRNO = 73,
  // Record locks and versions
  NO_LOCK_MEM = 74,
  TOO_MANY_LOCK = 75,
  WRITE_LOCK_NEED = 76,
  INV_LOCK_REQ = 77,
  REC_WRITE_LOCKED = 78,
  RECORD_CHANGED = 79,
  RECORD_DELETED = 80,
  REC_BAD_VERSION = 81,
  LOCK_DELETED = 82,
  MAX_LOCK_ERRNO = 82,
  // Index
  KEY_NOT_FOUND = 83,
  KEY_EXIST = 84,
  KEY_PROC_ERR = 85,
  OTHER_NDX_ERR = 86,
  MAX_NDX_ERRNO = 86,
  // Record store
  erDEPTH_LIMIT_EXCEED = 87,
  erREAD_MR = 88,
  erREC_TYPE = 89,
  erMAIN_FIELD = 90,
  erEMPTY_SZELET = 91,
  MAX_ALIAS_ERRNO = 92,
  MAX_FAB_ERRNO = 93,
  // Application and server
  errBadModuleBody = 94,
  errNoUser = 95,
  errBadDfile = 96,
  errQuitPrinting = 97,
  errPrinterNotWorking = 98,
  errSerialNotWorking = 99,
  errNoPrinterDef = 100,
  errManyRecs = 101,
  errFloatingPoint = 102,
  errNoModuleName = 103,
  errCriticalError = 104,
  errFileError = 105,
  errSameRec = 106,
  errReferencedRecord = 107,
  errJournal = 108,
  errDbDescLoad = 109,
  errBadDbase = 110,
  errDbVersion = 111,
  errTooManyRecs = 112,
  errBadRecord = 113,
  errDiskFull = 114,
  errSameFile = 115,
  errSyntax = 116,
  errDfName = 117,
  errIfName = 118,
  errRtName = 119,
  errFldName = 120,
  errNoNames = 121,
  errFldNum = 122,
  errSxNoDef = 123,
  errSxNoUse = 124,
  errSxKill = 125,
  errTooMany = 126,
  errParUse = 127,
  errNoHx = 128,
  errFldType = 129,
  errDbFlush = 130,
  errInvTrItem = 131,
  errParNum = 132,
  errInvSerReq = 133,
  errXMemErr = 134,
  errCacheRunning = 135,
  errCacheErr = 136,
  errCacheCanceled = 137,
  errTranzRaceCritErr = 138,
  errErrInTranz = 139,
  errChatError = 140,
  _errNoUnionCat = 141,
  errFieldRequired = 142,
  errBadInputFormat = 143,
  errInvalidOperation = 144,
  errBadKerdVersion = 145,
  errModRecord = 146,
  errRepRequired = 147,
  errOutOfRange = 148,
  errFldEmpty = 149,
  errQueryRecord = 150,
  errNotRepeatable = 151,
  errThCheck = 152,
  errThCheck2 = 153,
  errThCheck3 = 154,
  errThCheck4 = 155,
  errThCheck5 = 156,
  errThCheck6 = 157,
  errThCheck7 = 158,
  errThCheck8 = 159,
  RECORD_REF_CHANGED = 160,
  // Client and server protocol
  errINTERNAL_ERROR_STRING = 200,
  errNoMem = 201,
  errNoServer = 202,
  errTimeOut = 203,
  errBadModuleName = 204,
  errDownTime10 = 205,
  errDownTime5 = 206,
  errServerDown = 207,
  errOther = 208,
  errInternalMem = 209,
  errNewServer = 210,
  errMaxUser = 211,
  errCritical = 212,
  errBadDate = 213,
  errProgVer = 214,
  errOtherServer = 215,
  errBadPacket = 216,
  errUnwanted = 217,
  errOtherServerStarted = 218,
  errAborted = 219,
  errDrefIsNull = 220,
  errInvalidParameter = 221,
  MAX_ERRORCODE = 222,
};

// The canonical name of an error code (the first name of its value), or nullptr for a gap.
const char* ErrorCodeName(unsigned code);

// ---- File types -------------------------------------------------------------------------------
enum : TFileType {
  ftDATASET = 0,
  ftINDEXSET = 1,
  ftPOSTING = 2,
  ftQVM = 3,
  ftJRN = 4,
  ftPTT = 5,
  ftTH = 6,
  ftTEMP = 7,
  ftEXE = 8,
  ftCFG = 9,
  ftWQM = 10,
  ftLOG = 11,
  ftPID = 12,
  ftDAT = 13,
  _ftTYPE_NUM = 14,
  _ftNO_EXT = 0x100,
};
extern const char* const FileTypeExt[_ftTYPE_NUM];     // ".dbf", ...
extern const char* const FileTypeSubDir[_ftTYPE_NUM];  // "ment" for journals, else ""

// ---- Lock request and result flags ------------------------------------------------------------
enum : TLockType {
  NO_LOCK = 0,
  READ_LOCK = 1,
  WRITE_LOCK = 2,
  __EXCL_LOCK = 3,
  NO_LOCK_REQ = 4,
  TEMP_LOCK = 8,
  __CONT_LOCK = 0x100,
  __SEND_REC_LOCK = 0x200,
  LOCK_PERMANENT = 0x400,
  READ_LOCK_PERM = READ_LOCK | LOCK_PERMANENT,
};

// ---- Break codes ------------------------------------------------------------------------------
enum : TBreakCode {
  brkINT0 = 0x0101,
  brkBADBLOCK = 0x0202,
  brkHEAP1 = 0x0303,
  brkHEAP2 = 0x0404,
  brkHEAP3 = 0x0505,
  brkSTACK1 = 0x0606,
  brkFREE1 = 0x0707,
  brkSTACK2 = 0x0808,
  brkSTACK3 = 0x0909,
  brkBIGMALLOC = 0x0A0A,
  brkBADMALLOC = 0x0B0B,
  brkNULLMALLOC = 0x0C0C,
  brkREALLOC = 0x0D0D,
  brkNULLREALLOC = 0x0E0E,
  brkMEMCHECK = 0x0F0F,
  brkNEMVART = 0x0111,
  brkLOCKOWNCHN = 0x1010,
  brkLOCKOVR = 0x2020,
  brkBADVFILE = 0x3030,
  brkLABERROR = 0x4040,
  brkLABERR2 = 0x4141,
  brkCONVREC = 0x4242,
  brkBADDATE = 0x5050,
  brkNULLDBREC = 0x5151,
  brkNULLDREF = 0x5252,
  brkNULLSET = 0x5353,
  brkWRITEDUMP = 0x5454,
  brkDONTSTOP = 0x5555,
  brkILLEGAL = 0x7F7F,
};

// Internal consistency report: "!break:%s/%u: %04x:%04x\n" on standard output; execution goes on.
// Returns the printed length.
int linux_break_point(unsigned ax, unsigned bx, const char* fname, unsigned line);
