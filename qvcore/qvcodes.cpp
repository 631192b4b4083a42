// Tables of the shared codes and the internal consistency report.
#include "qvdefs.h"

#include <cstdio>

// Holds constant lookup tables: two parallel arrays give a file type its extension and its
// subdirectory, and a private array gives an error code its name. ErrorCodeName is the way into
// the private array and turns a code outside it into a null pointer. Apart from the tables,
// linux_break_point writes a one-line diagnostic to standard output and lets the program go on.
// Entries are found by position alone, so a new file type must go in at the same index in both
// file type arrays.
const char* const FileTypeExt[_ftTYPE_NUM] = {
  ".dbf", ".ndx", ".pos", ".qvm", ".qnf", ".ptt", ".qth", ".q$p", ".exe", ".cfg", ".wqm", ".log",
  ".pid", ".dat",
};

// Same order as FileTypeExt: the one non-empty entry, at index 4, belongs to ".qnf". Too short a
// list would still compile and leave null pointers at the end instead of empty strings.
const char* const FileTypeSubDir[_ftTYPE_NUM] = {
  "", "", "", "", "ment", "", "", "", "", "", "", "", "", "",
};

namespace {
// One canonical name per value; values without a code are nullptr.
const char* const kErrorNames[MAX_ERRORCODE] = {
  "errNothing", "QVFILE_BAD_FUNC", "QVFILE_NO_FILE", "QVFILE_NO_PATH", "QVFILE_NO_HANDLE",
  "QVFILE_ACCESS", "QVFILE_BAD_HANDLE", "QVFILE_MEM_ERR", "QVFILE_NO_MEM", "QVFILE_BAD_ADDR",
  "QVFILE_BAD_ENV", "QVFILE_BAD_FORMAT", "QVFILE_ACCESS_MODE", "QVFILE_BAD_DATA",
  "QVFILE_LOCKERR", "QVFILE_BAD_DRIVE", "QVFILE_CURR_DIR", "QVFILE_SAME_DEV", "QVFILE_NO_MORE",
  "QVFILE_PROTECTED", "QVFILE_BAD_UNIT", "QVFILE_NOT_READY", "QVFILE_COMMAND",
  "QVFILE_DATA_ERR", "QVFILE_REQUEST", "QVFILE_SEEK_ERR", "QVFILE_MEDIA", "QVFILE_SECTOR",
  "QVFILE_PAPER_OUT", "QVFILE_WRITE_ERR", "QVFILE_READ_ERR", "QVFILE_GENERAL", "QVFILE_EXIST",
  "QVFILE_OTHER_ERR", "QVFILE_MAX_ERRNO",
  "ERR_WRITE_PROT", "BAD_HOLE_TBL", "BAD_HOLE_CHAIN", "BAD_RECORD_HDR", "BAD_RECORD_END",
  "BAD_RECORD_ID", "BAD_HOLE_SIZE", "XREF_NOT_FOUND", "XREF_EXP_ERR", "XREF_FREE_ERR",
  "XREF_READ_ERR", "XREF_WRITE_ERR", "XREF_IDX_BIG", "XREF_DIFF_HDR", "XREF_TBL_BIG",
  "INV_REC_NUM", "BAD_REC_SEGM", "NO_MORE_REC", "BAD_NEXT_CHAIN", "BAD_PREV_CHAIN",
  "BAD_NEXT_HOLE", "BAD_PREV_HOLE", "LOST_HOLE_CHAIN", "LOST_RECORD", "BAD_PREV_END",
  "BAD_DATA_POS", "BAD_DATA_SIZE", "READ_OVER_EOF", "FAB_EOF", "BAD_VFILE",
  "INV_FILE_NO", "TOO_MANY_FILES", "INV_FILE_TYPE", "MAX_FILE_NO_ERRNO", "INV_LOG_FILE_NO",
  "LOG_FILE_EXIST", "BAD_ACCESS_CODE", "FILE_CLOSED", "MAX_LOG_ERRNO",
  "NO_LOCK_MEM", "TOO_MANY_LOCK", "WRITE_LOCK_NEED", "INV_LOCK_REQ", "REC_WRITE_LOCKED",
  "RECORD_CHANGED", "RECORD_DELETED", "REC_BAD_VERSION", "LOCK_DELETED",
  "KEY_NOT_FOUND", "KEY_EXIST", "KEY_PROC_ERR", "OTHER_NDX_ERR",
  "erDEPTH_LIMIT_EXCEED", "erREAD_MR", "erREC_TYPE", "erMAIN_FIELD", "erEMPTY_SZELET",
  "MAX_ALIAS_ERRNO", "MAX_FAB_ERRNO",
  "errBadModuleBody", "errNoUser", "errBadDfile", "errQuitPrinting", "errPrinterNotWorking",
  "errSerialNotWorking", "errNoPrinterDef", "errManyRecs", "errFloatingPoint",
  "errNoModuleName", "errCriticalError", "errFileError", "errSameRec", "errReferencedRecord",
  "errJournal", "errDbDescLoad", "errBadDbase", "errDbVersion", "errTooManyRecs",
  "errBadRecord", "errDiskFull", "errSameFile", "errSyntax", "errDfName", "errIfName",
  "errRtName", "errFldName", "errNoNames", "errFldNum", "errSxNoDef", "errSxNoUse", "errSxKill",
  "errTooMany", "errParUse", "errNoHx", "errFldType", "errDbFlush", "errInvTrItem", "errParNum",
  "errInvSerReq", "errXMemErr", "errCacheRunning", "errCacheErr", "errCacheCanceled",
  "errTranzRaceCritErr", "errErrInTranz", "errChatError", "_errNoUnionCat", "errFieldRequired",
  "errBadInputFormat", "errInvalidOperation", "errBadKerdVersion", "errModRecord",
  "errRepRequired", "errOutOfRange", "errFldEmpty", "errQueryRecord", "errNotRepeatable",
  "errThCheck", "errThCheck2", "errThCheck3", "errThCheck4", "errThCheck5", "errThCheck6",
  "errThCheck7", "errThCheck8", "RECORD_REF_CHANGED",
  // 161-199 have no code
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  "errINTERNAL_ERROR_STRING", "errNoMem", "errNoServer", "errTimeOut", "errBadModuleName",
  "errDownTime10", "errDownTime5", "errServerDown", "errOther", "errInternalMem", "errNewServer",
  "errMaxUser", "errCritical", "errBadDate", "errProgVer", "errOtherServer", "errBadPacket",
  "errUnwanted", "errOtherServerStarted", "errAborted", "errDrefIsNull", "errInvalidParameter",
};
}  // namespace

// The result is null for a code past the table and also for a gap inside it such as 161-199, so
// callers must test it before printing. The text is static and must not be freed.
const char* ErrorCodeName(unsigned code) {
  // A negative code becomes a huge unsigned number, so this one comparison covers it too.
  return code < MAX_ERRORCODE ? kErrorNames[code] : nullptr;
}

int linux_break_point(unsigned ax, unsigned bx, const char* fname, unsigned line) {
  // Four hexadecimal digits are the minimum and wider values are not cut: 0x12 and 0xABCDE print
  // as 0012:abcde.
  int n = std::printf("!break:%s/%u: %04x:%04x\n", fname ? fname : "", line, ax, bx);
  // Flushed at once so that the line is not left in the buffer if the program ends abnormally
  // afterwards.
  std::fflush(stdout);
  return n;
}
