// File layer: small integer handles over POSIX descriptors, a one-byte write lock on every file
// opened for writing or created, timing for the statistics, sync modes, deferred flushes and path
// resolution. Inside a file-cache transaction reads, writes, size changes and flushes go to the
// write cache (qvfcache.h).
//
// Every function returns a count, a handle, a flag or -1 and leaves its error in zfile_errno.
// A handle's position is kept in the handle table: a seek makes no system call, a read or write
// is one positioned transfer.
// Positions and sizes are 32-bit unsigned values; 0xFFFFFFFF is the error value, so usable
// positions run from 0 to 0xFFFFFFFE. A position or size that would pass 0xFFFFFFFE is refused
// (QVFILE_SEEK_ERR), never wrapped.
#pragma once
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "qvdefs.h"

typedef int FILE_HANDLE;  // an OS file descriptor

// ---- Open modes, create types, attributes, seek origins, flush modes ---------------------------
enum : unsigned {
  FILE_RD = 0,
  FILE_WR = 1,
  FILE_RDWR = 2,
  _FILE_RDWR_MASK = 3,
  FILE_SYNC = 4,
  FILE_APP = 0x800,
  DENY_RDWR = 0x100,
  DENY_WR = 0x200,
  DENY_RD = 0x300,
  DENY_NONE = 0x400,
  _DENY_RDWR_MASK = 0x700,
  FILE_RD_EX = 0x200,    // FILE_RD | DENY_WR
  FILE_RDWR_EX = 0x102,  // FILE_RDWR | DENY_RDWR
};
typedef unsigned TFileOpenMode;

enum : unsigned { CR_NORMAL = 0, CR_RDONLY = 1, CR_NEW = 0x8000 };
typedef unsigned TCreateType;

enum : unsigned { faNormal = 0, faReadonly = 1, faDir = 16, faArchiv = 32 };
typedef unsigned TFileAttr;

enum : int { FILE_SETPOS = 0, FILE_CURPOS = 1, FILE_ENDPOS = 2 };

enum : unsigned {
  fmNoFlush = 0,
  fmFlushBuff = 1,
  fmFlushDir = 2,
  fmFullFlush = 3,
  fmFlushDisk = 4,
  fmFullFlushBuff = 5,
  fmTotalFlush = 7,
  fmFlushNotif = 0x100,
  fmFlushDirNotif = 0x100,
};
typedef unsigned TFlushMode;

constexpr uint32_t FILE_ERR32 = 0xFFFFFFFFu;   // error value of positions, sizes and counts
constexpr uint32_t FILE_MAXPOS = 0xFFFFFFFEu;  // the highest usable position or size
constexpr int FILE_HANDLE_NUM = 128;           // slots of the handle table (0..2 never used)
constexpr int FILE_FIRST_HANDLE = 3;

// ---- Handle table ------------------------------------------------------------------------------
struct TFileHandleEntry {
  FILE_HANDLE Handle;  // OS descriptor; 0 marks a free slot
  uint32_t Flags;      // FILE_SYNC bit of the open mode; 0 for created files
  char FileName[16];   // base name, cut to 15 characters (statistics only)
  uint64_t Pos;        // the handle's position: kept here, transfers are positioned (pread/pwrite)
  bool Append;         // opened with FILE_APP: writes go to the end
};
extern TFileHandleEntry FileHandles[FILE_HANDLE_NUM];

// ---- Process-wide state ------------------------------------------------------------------------
// The last error of the layer: 0, one of the layer's codes (6, 9, 12, 14, 136) or an OS error
// mapped into the file-layer range of TErrorCode (see zfile_map_errno).
extern int zfile_errno;
// The raw errno of the last OS failure behind zfile_errno (for logs); 0 when none.
extern int zfile_oserrno;
// Sync mode 0 ("Azonnali"), 1 ("Késleltetett") or 2 ("Nincs"); initially 2.
extern int zfile_sync;
// Owed (deferred) flushes: bit (handle & 0xFF).
extern uint32_t DirFlushStatArr[8];
// The id of the system group, looked up once; -1 until found.
extern int varkona_gid;

// Statistics hook: (handle, bytes, operation 0 write / 1 read / 2 close, elapsed milliseconds).
typedef void (*FILE_STAT_F)(int handle, uint32_t bytes, int op, uint32_t ms);
extern FILE_STAT_F FileStatFunction;

// The name of the group new database files get.
#define VARKONA_GROUP "varkona"

// ---- Operations --------------------------------------------------------------------------------
int file_open(const char* name, TFileOpenMode mode);   // handle 3..127, or -1
int file_create2(const char* name, TCreateType type);  // handle 3..127, or negative
int file_close(int h);                                 // 1 when the OS close succeeded, else 0
// Serves the reads of h past the write cache from a read-only shared mapping of its file instead
// of a pread each (the same bytes and answers; writes are unchanged), for a handle opened for
// writing or created, until it closes. 1 when its reads are mapped, 0 when they stay preads (a
// handle opened only for reading, a file that cannot be mapped).
int file_map_reads(int h);

uint32_t file_read(int h, void* buf, uint32_t len);
uint32_t file_write(int h, const void* buf, uint32_t len);
// file_seek(h, pos, FILE_SETPOS), then file_read or file_write, with one lookup of the handle:
// the same results, errors and final position.
uint32_t file_read_at(int h, uint32_t pos, void* buf, uint32_t len);
uint32_t file_write_at(int h, uint32_t pos, const void* buf, uint32_t len);
uint32_t file_read_nc(int h, void* buf, uint32_t len);
uint32_t file_write_nc(int h, const void* buf, uint32_t len);
// Past the write cache: writes the n pieces of iov one after another from pos in one transfer
// (pwritev), with the results, errors and final position of file_seek(h, pos, FILE_SETPOS) and
// file_write_nc of the pieces joined into one buffer. n is 1 to FILE_IOV_MAX.
constexpr int FILE_IOV_MAX = 1024;
uint32_t file_write_gather_nc(int h, uint32_t pos, const struct iovec* iov, int n);

uint32_t file_seek(int h, int32_t offset, int origin);  // new position, or 0xFFFFFFFF
uint32_t file_tell(int h);
uint32_t file_size(int h);                // size on disk; position unchanged
int file_new_size(int h, uint32_t size);  // 1 or 0
int file_new_size_nc(int h, uint32_t size);

int file_flush(int h);                    // file_flush2(h, fmFullFlush)
int file_flush2(int h, TFlushMode mode);  // 1 or 0
int file_flush2_nc(int h, TFlushMode mode);
int file_flush_nc(int h);
// Forces the file of h to disk (fsync) unless nothing was written to it or cut through this
// layer since its last force; 0 or the errno of the failure (EBADF for a bad handle).
int file_force(int h);
void fbuff_flush();
// Forces every open FILE_SYNC file (the journal) to disk; 0 or the code of the last failure.
int FlushAllSyncableFiles();
int ExecAllSuspendFlush();
int ResetFFlushState(int h, bool set);

int file_delete(const char* path);  // 1 when unlinked
// Renames the file open as h to path (rename(2): an older file there is replaced at once) and
// keeps the layer's names of h current. 1 when done, 0 with zfile_errno.
int file_rename_open(int h, const char* path);
int file_attr(const char* path, TFileAttr attr);  // 0, QVFILE_NO_FILE or an error code
int set_file_group(const char* path, const char* group);

const char* zfile_syncmode();
int zfile_parse_syncmode(const char* text);  // new mode 0..2, or -1

// Canonical absolute form of path (symbolic links followed, "." and ".." removed); the last
// component need not exist. resolved must hold RESOLVE_PATH_MAX bytes. 0 or an errno value
// (ENOENT, ELOOP after 21 links, ENAMETOOLONG, ...).
constexpr size_t RESOLVE_PATH_MAX = 4096;
int ResolvePath(const char* path, char* resolved);

uint32_t GetTickCount();  // monotonic milliseconds, wraps

// The system's clocks (CLOCK_MONOTONIC and the wall clock's gettimeofday) as this thread reads
// them. A request reads them at its start in several places (its turn in the queues, its
// statistics, its time, the yield test's start, its user's last use); between
// HoldClockReadings() and FreeClockReadings() each clock answers the first reading it gave after
// the hold, as readings a few instructions apart would, so such a span costs one reading of each.
void MonotonicClock(struct timespec* now);
void WallClock(struct timeval* now);
void HoldClockReadings();
void FreeClockReadings();

uint32_t dos_getfdate(int h);      // DOS packed date and time, local
uint32_t dos_getfdate_utc(int h);  // the same in UTC
int64_t linux_getfdate(int h);     // seconds since 1970

// Handle table access.
int _get_file_count();            // 128
FILE_HANDLE _get_fhandle(int h);  // 0 with zfile_errno 9 when not open
FILE_HANDLE _get_fhandle_ex(int h, uint32_t* pFlags);
int _set_fhandle_ex(FILE_HANDLE fd, uint32_t flags, const char* name);  // handle, or -1
void _close_fhandle(int h);
void _get_fhandle_name(int h, char* buf, size_t size);
// The absolute path of the file of h (kept from the open for files opened for writing or
// created, else asked of the OS); empty when unknown.
std::string _get_fhandle_path(int h);

// Maps an OS errno to the file layer's code: ENOSPC/EDQUOT give errDiskFull, errnos with a
// file-layer meaning give that code, anything else QVFILE_OTHER_ERR.
int zfile_map_errno(int err);

// True when name is a bare file name that may be joined to a directory: not empty, no '/',
// not "." or "..", no control characters. Names that come from outside the program (clients,
// files) must pass this before they reach MakePath/GetPath or a file operation.
bool IsBareFileName(const char* name);

// ---- OS calls ----------------------------------------------------------------------------------
// Every OS call of the layer on a file's bytes, size and existence goes through this table (the
// write locks and the read mappings excepted), so that a test can replace an entry and make the
// k-th write, forcing or size change fail (tests/support/file_fault.h does). The defaults are the
// POSIX calls; the entries keep their POSIX contract (-1 with errno on failure). Not for use
// outside tests. The reads of a mapped handle (file_map_reads) come from its mapping only while
// pread is the POSIX one, so a replaced pread sees every read.
struct TZfileOs {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t pos);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t pos);
  ssize_t (*pwritev)(int fd, const struct iovec* iov, int n, off_t pos);  // a write too
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t size);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*unlink)(const char* path);
};
extern TZfileOs zfile_os;
// The POSIX calls (what zfile_os holds at start).
extern const TZfileOs zfile_os_default;

// For tests: closes every open handle and sets the layer's globals (zfile_os too) back to their
// start values.
void zfile_reset_for_tests();
