// File layer: handle table, open/create/close, transfers, positions, sizes, sync modes, flushes.
#include "qvfile.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "linwapi.h"
#include "qvfcache.h"
#include "qvfintent.h"

TFileHandleEntry FileHandles[FILE_HANDLE_NUM];
int zfile_errno = 0;
int zfile_oserrno = 0;
int zfile_sync = 2;
uint32_t DirFlushStatArr[8];
int varkona_gid = -1;
FILE_STAT_F FileStatFunction = nullptr;

namespace {
int OsOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
}  // namespace

const TZfileOs zfile_os_default = {
    OsOpen,  ::close, ::read,      ::write, ::pread,     ::pwrite, ::pwritev,
    ::lseek, ::fstat, ::ftruncate, ::fsync, ::fdatasync, ::unlink,
};
TZfileOs zfile_os = zfile_os_default;

namespace {

// The lock of the handle table (a recursive critical section; OS calls run outside it).
linwapi::auto_critical_section LockFileHandles;

class TTableGuard {
 public:
  TTableGuard() { LockFileHandles.enter(); }
  ~TTableGuard() { LockFileHandles.leave(); }
  TTableGuard(const TTableGuard&) = delete;
  TTableGuard& operator=(const TTableGuard&) = delete;
};

// Write locks held by this process. The lock is an open-file-description lock on byte 0 taken on
// a duplicate of the first writer's descriptor, so closing any other descriptor of the file does
// not drop it; further writable handles of the same file in this process share it, and it is
// released when the last of them closes. Another process sees an ordinary conflicting lock.
struct TWriteLock {
  dev_t Dev;
  ino_t Ino;
  pid_t Pid;
  int LockFd;
  int Count;
};
std::vector<TWriteLock> g_writeLocks;  // guarded by LockFileHandles

// Per handle: the write lock it takes part in.
struct THandleLock {
  bool Writer;
  dev_t Dev;
  ino_t Ino;
};
THandleLock g_handleLock[FILE_HANDLE_NUM];

// Per handle: opened for writing or created (this process may change the file).
bool g_changes[FILE_HANDLE_NUM];

// Per handle: the absolute path of a file opened for writing or created, as the OS resolved it
// at the open (the write cache's intent file names its files by it); empty for other handles.
std::string g_fullPath[FILE_HANDLE_NUM];

// The absolute path the OS resolved for descriptor fd; empty when unknown.
std::string FullPathOf(FILE_HANDLE fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return std::string();
  return std::string(path, size_t(n));
}

inline bool HandleInRange(int h) { return h >= FILE_FIRST_HANDLE && h < FILE_HANDLE_NUM; }

void SetOsError(int err) {
  zfile_oserrno = err;
  zfile_errno = zfile_map_errno(err);
}
void SetOk() {
  zfile_errno = 0;
  zfile_oserrno = 0;
}
void SetLayerError(int code) {
  zfile_errno = code;
  zfile_oserrno = 0;
}

// The descriptor of h with its flags, or 0 (zfile_errno 9) when h names no open file.
FILE_HANDLE LookUp(int h, uint32_t* pFlags = nullptr) {
  if (!HandleInRange(h)) {
    SetLayerError(QVFILE_BAD_ADDR);
    return 0;
  }
  TTableGuard g;
  FILE_HANDLE fd = FileHandles[h].Handle;
  if (fd == 0) {
    SetLayerError(QVFILE_BAD_ADDR);
    return 0;
  }
  if (pFlags) *pFlags = FileHandles[h].Flags;
  return fd;
}

// LookUp and the handle's position under one hold of the lock.
FILE_HANDLE LookUpPos(int h, uint64_t* pos, uint32_t* pFlags = nullptr, bool* append = nullptr) {
  if (!HandleInRange(h)) {
    SetLayerError(QVFILE_BAD_ADDR);
    return 0;
  }
  TTableGuard g;
  const TFileHandleEntry& e = FileHandles[h];
  if (e.Handle == 0) {
    SetLayerError(QVFILE_BAD_ADDR);
    return 0;
  }
  if (pFlags) *pFlags = e.Flags;
  if (append) *append = e.Append;
  *pos = e.Pos;
  return e.Handle;
}

// The position of an open handle h (LookUp succeeded).
uint64_t GetPos(int h) {
  TTableGuard g;
  return FileHandles[h].Pos;
}
void SetPos(int h, uint64_t pos) {
  TTableGuard g;
  FileHandles[h].Pos = pos;
}

// The clock is read only for the statistics hook: StatStart before the call, Stat after it.
inline uint32_t StatStart() { return FileStatFunction ? GetTickCount() : 0; }
void Stat(int h, uint32_t bytes, int op, uint32_t t0) {
  if (FileStatFunction) FileStatFunction(h, bytes, op, GetTickCount() - t0);
}

bool OfdLock(int fd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Takes (or joins) the write lock of the file behind fd for handle slot h. 0, or an error code.
int TakeWriteLock(int fd, dev_t dev, ino_t ino) {
  TTableGuard g;
  pid_t me = getpid();
  for (auto& l : g_writeLocks) {
    if (l.Dev == dev && l.Ino == ino && l.Pid == me) {
      ++l.Count;
      return 0;
    }
  }
  if (!OfdLock(fd, F_WRLCK)) {
    int e = errno;
    if (e == EAGAIN || e == EACCES) return -QVFILE_LOCKERR;
    return e;
  }
  int lfd = fcntl(fd, F_DUPFD_CLOEXEC, FILE_FIRST_HANDLE);
  if (lfd < 0) {
    int e = errno;
    OfdLock(fd, F_UNLCK);
    return e;
  }
  g_writeLocks.push_back(TWriteLock{dev, ino, me, lfd, 1});
  return 0;
}

// An open whose write lock was not taken (r: TakeWriteLock's result or an errno): the descriptor
// closes and the error is the lock's (QVFILE_LOCKERR: another process writes the file) or the OS's.
int LockRefused(int fd, int r) {
  zfile_os.close(fd);
  if (r == -QVFILE_LOCKERR)
    SetLayerError(QVFILE_LOCKERR);
  else
    SetOsError(r);
  return -1;
}

// Leaves the write lock of (dev, ino); the last writer of this process releases it.
void DropWriteLock(dev_t dev, ino_t ino) {
  TTableGuard g;
  pid_t me = getpid();
  for (size_t i = 0; i < g_writeLocks.size(); ++i) {
    TWriteLock& l = g_writeLocks[i];
    if (l.Dev == dev && l.Ino == ino && l.Pid == me) {
      if (--l.Count > 0) return;
      OfdLock(l.LockFd, F_UNLCK);
      close(l.LockFd);
      g_writeLocks.erase(g_writeLocks.begin() + i);
      return;
    }
  }
}

int Fsync(int fd) { return zfile_os.fsync(fd); }

// Per handle (memory only): true when nothing was written to it or cut since its last successful
// force through ForceHandle. A handle starts unforced (its file's state is unknown); a write or
// size change makes it unforced again once it is done. The flag is taken before the force, so
// that a write running beside it leaves the handle unforced, never the other way round. Forcing a
// file that nothing changed since its last force does nothing for durability: the write-out, the
// owed flushes and the flush of every file would otherwise force one data file up to three times.
std::atomic<bool> g_forced[FILE_HANDLE_NUM];

void Unforced(int h) {
  if (h >= 0 && h < FILE_HANDLE_NUM) g_forced[h].store(false, std::memory_order_release);
}

int ForceHandle(int h, int fd) {
  if (h < 0 || h >= FILE_HANDLE_NUM) return Fsync(fd);
  if (g_forced[h].exchange(true, std::memory_order_acq_rel)) return 0;
  int r = Fsync(fd);
  if (r != 0) g_forced[h].store(false, std::memory_order_release);
  return r;
}

// Per handle: the read mapping of its file (file_map_reads), a shared read-only view of the
// whole 32-bit range, however long the file is. Reads within the bytes the file is known to hold
// are copied from it instead of a `pread`; the file's pages are the same page cache `pread` reads,
// so the writes (`pwrite`, `pwritev`, which stay the only way bytes reach a file) show in it at
// once, and a file that grows needs no new mapping. A read that reaches past the known bytes goes
// to `pread`, which answers exactly as before (a short read, an error) and proves what it read.
//
// Touching a mapped page past the file's end raises SIGBUS, so the known bytes never pass the
// file's size:
// - they start at the size when the mapping is made and rise only by what a transfer through
//   the handle proves (the end of a read or write that moved at least a byte);
// - every size change made in this process goes through file_new_size_nc, which cuts the known
//   bytes of every handle of the file before the file is cut;
// - no other process can cut the file: a handle is mapped only when it may change the file itself,
//   opened for writing or created, and so holding the file's write lock, which every other
//   writer of the system must take first. A handle opened only for reading is never mapped: its
//   writer may cut the file. Replacing a file (a rename over it, an
//   unlink and a new file) leaves the handle's file, and its mapping, as they were.
// Should a mapped page fail all the same (a read error of the device itself, EIO from a failing
// disk; a cut of the file by something outside the system's locks), the copy raises SIGBUS: the
// copy runs under a guard (CopyFromMap), the read is made again with pread, which answers as it
// always did (a short read, EIO), and the handle's mapping is dropped, so its later reads are
// preads. The mapping is dropped when the handle closes; the reads of a handle end before its
// close, as with the descriptor.
struct TReadMap {
  const uint8_t* Base;  // null: reads use pread
  uint64_t Known;       // bytes the file is known to hold
  dev_t Dev;
  ino_t Ino;
};
TReadMap g_readMap[FILE_HANDLE_NUM];              // guarded by LockFileHandles
constexpr size_t kReadMapSpan = size_t(1) << 32;  // every 32-bit position

// The mapping of h and its known bytes are dropped and unmapped: its reads are preads until it
// is mapped again.
void DropReadMap(int h) {
  const uint8_t* base;
  {
    TTableGuard g;
    base = g_readMap[h].Base;
    g_readMap[h] = TReadMap{nullptr, 0, 0, 0};
  }
  if (base) munmap(const_cast<uint8_t*>(base), kReadMapSpan);
}

// The copy from a mapping in progress on this thread (CopyFromMap): where to jump back when the
// copy raises SIGBUS. Non-null only during the copy.
struct TMapCopy {
  sigjmp_buf* Back;
  const uint8_t* From;
  size_t Len;
};
thread_local const TMapCopy* t_mapCopy = nullptr;

// A SIGBUS inside a copy from a mapping ends the copy (CopyFromMap answers false); any other keeps
// the default action: the process dies by the signal, as without this handler.
void OnBusError(int sig, siginfo_t* info, void*) {
  const TMapCopy* c = t_mapCopy;
  const uint8_t* a = static_cast<const uint8_t*>(info->si_addr);
  if (c && a >= c->From && a < c->From + c->Len) siglongjmp(*c->Back, 1);
  signal(sig, SIG_DFL);
  raise(sig);  // not blocked (SA_NODEFER): delivered here, and the process ends
}

// Installed once, when the first handle is mapped (false: it could not be, and no handle is);
// no other part of the system handles SIGBUS.
// SA_NODEFER leaves SIGBUS unblocked while the handler runs, so the jump out of it (sigsetjmp
// with no saved mask, no system call per read) leaves the signal mask as it was.
// AddressSanitizer installs a SIGBUS handler of its own (handle_sigbus=1) and lets a program's
// sigaction replace it (only handle_sigbus=2 keeps it exclusive); the test build keeps ASan's
// defaults, so this handler takes SIGBUS there too, and a SIGBUS outside a copy ends the ASan
// build by the default action as well, without ASan's report.
bool InstallBusErrorHandler() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, nullptr) == 0;
  }();
  return installed;
}

// Copies len bytes from the mapping at `at` to buf; false when a mapped page raised SIGBUS
// (part of buf may then be written).
bool CopyFromMap(void* buf, const uint8_t* at, uint32_t len) {
  sigjmp_buf back;
  TMapCopy copy{&back, at, len};
  if (sigsetjmp(back, 0) != 0) {
    t_mapCopy = nullptr;
    return false;
  }
  t_mapCopy = &copy;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // t_mapCopy is set around the copy
  std::memcpy(buf, at, len);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_mapCopy = nullptr;
  return true;
}

// Where the len bytes at pos of h lie in its mapping, or null when they are not all known to be
// in the file, h has no mapping, or a test replaced the table's pread (it then sees every read).
const uint8_t* Mapped(int h, uint64_t pos, uint32_t len) {
  if (zfile_os.pread != zfile_os_default.pread) return nullptr;
  TTableGuard g;
  const TReadMap& m = g_readMap[h];
  if (!m.Base || pos + len > m.Known) return nullptr;
  return m.Base + pos;
}

// A positioned transfer of n bytes at pos through h answered: the position follows it, and bytes
// moved prove the file holds them.
void Moved(int h, uint64_t pos, ssize_t n) {
  TTableGuard g;
  FileHandles[h].Pos = pos + uint64_t(n);
  TReadMap& m = g_readMap[h];
  if (n > 0 && m.Base && pos + uint64_t(n) > m.Known) m.Known = pos + uint64_t(n);
}

// The file behind fd is about to be cut to size: no handle's known bytes of it pass size.
void CuttingTo(FILE_HANDLE fd, uint64_t size) {
  bool any = false;
  {
    TTableGuard g;
    for (const TReadMap& m : g_readMap) any = any || m.Base;
  }
  if (!any) return;
  struct stat st;
  bool known = zfile_os.fstat(fd, &st) == 0;
  TTableGuard g;
  for (TReadMap& m : g_readMap) {
    if (!m.Base || m.Known <= size) continue;
    if (!known || (m.Dev == st.st_dev && m.Ino == st.st_ino)) m.Known = size;
  }
}

const char* BaseName(const char* name) {
  const char* s = std::strrchr(name, '/');
  return s ? s + 1 : name;
}

// Registers fd; on refusal closes nothing and leaves the code in zfile_errno.
int Register(FILE_HANDLE fd, uint32_t flags, const char* name, bool writer, dev_t dev, ino_t ino,
             bool changes) {
  std::string full = changes ? FullPathOf(fd) : std::string();  // the OS call outside the lock
  TTableGuard g;
  int h = _set_fhandle_ex(fd, flags, name);
  if (h >= 0) {
    g_handleLock[h] = THandleLock{writer, dev, ino};
    g_changes[h] = changes;
    g_fullPath[h].swap(full);
  }
  return h;
}

}  // namespace

// ---- Error mapping and names -------------------------------------------------------------------

int zfile_map_errno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return QVFILE_NO_FILE;
    case ENOTDIR:
    case ENAMETOOLONG: return QVFILE_NO_PATH;
    case EMFILE:
    case ENFILE: return QVFILE_NO_HANDLE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case ELOOP: return QVFILE_ACCESS;
    case EBADF: return QVFILE_BAD_ADDR;
    case ENOMEM: return QVFILE_NO_MEM;
    case EEXIST: return QVFILE_EXIST;
    case ESPIPE:
    case EOVERFLOW:
    case EFBIG: return QVFILE_SEEK_ERR;
    case ENOSPC:
    case EDQUOT: return errDiskFull;
    default: return QVFILE_OTHER_ERR;
  }
}

bool IsBareFileName(const char* name) {
  if (!name || !*name) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
    if (*p == '/' || *p < 0x20 || *p == 0x7F) return false;
  }
  return std::strlen(name) < 250;
}

// ---- Handle table ------------------------------------------------------------------------------

int _get_file_count() { return FILE_HANDLE_NUM; }

FILE_HANDLE _get_fhandle_ex(int h, uint32_t* pFlags) { return LookUp(h, pFlags); }
FILE_HANDLE _get_fhandle(int h) { return LookUp(h); }

int _set_fhandle_ex(FILE_HANDLE fd, uint32_t flags, const char* name) {
  if (fd < FILE_FIRST_HANDLE) {
    SetLayerError(QVFILE_BAD_ADDR);
    return -1;
  }
  TTableGuard g;
  for (int h = FILE_FIRST_HANDLE; h < FILE_HANDLE_NUM; ++h) {
    TFileHandleEntry& e = FileHandles[h];
    if (e.Handle != 0) continue;
    e.Handle = fd;
    e.Flags = flags;
    Unforced(h);
    off_t at = zfile_os.lseek(fd, 0, SEEK_CUR);  // a descriptor may come positioned
    e.Pos = at > 0 ? uint64_t(at) : 0;
    e.Append = false;
    std::memset(e.FileName, 0, sizeof e.FileName);
    if (name) std::strncpy(e.FileName, BaseName(name), sizeof e.FileName - 1);
    g_handleLock[h] = THandleLock{false, 0, 0};
    g_changes[h] = false;
    g_fullPath[h].clear();
    return h;
  }
  SetLayerError(QVFILE_ACCESS_MODE);  // 12: the table is full
  return -1;
}

void _close_fhandle(int h) {
  if (FileStatFunction) FileStatFunction(h, 0, 2, 0);
  if (!HandleInRange(h)) return;
  DropReadMap(h);
  TTableGuard g;
  FileHandles[h].Handle = 0;
  FileHandles[h].Flags = 0;
  Unforced(h);
  FileHandles[h].Pos = 0;
  FileHandles[h].Append = false;
  std::memset(FileHandles[h].FileName, 0, sizeof FileHandles[h].FileName);
  g_handleLock[h] = THandleLock{false, 0, 0};
  g_changes[h] = false;
  g_fullPath[h].clear();
}

std::string _get_fhandle_path(int h) {
  if (!HandleInRange(h)) return std::string();
  std::string path;
  FILE_HANDLE fd;
  {
    TTableGuard g;
    fd = FileHandles[h].Handle;
    path = g_fullPath[h];
  }
  if (path.empty() && fd > 0) path = FullPathOf(fd);  // a handle registered from outside
  return path;
}

void _get_fhandle_name(int h, char* buf, size_t size) {
  if (!buf || size == 0) return;
  buf[0] = 0;
  if (!HandleInRange(h)) return;
  std::strncpy(buf, FileHandles[h].FileName, size - 1);
  buf[size - 1] = 0;
}

// ---- Open, create, close -----------------------------------------------------------------------

int file_open(const char* name, TFileOpenMode mode) {
  if (!name) {
    SetOsError(EFAULT);
    return -1;
  }
  int oflags = O_CLOEXEC | O_LARGEFILE;
  switch (mode & _FILE_RDWR_MASK) {
    case FILE_WR: oflags |= O_WRONLY; break;
    case FILE_RDWR: oflags |= O_RDWR; break;
    case FILE_RD: oflags |= O_RDONLY; break;
    default: oflags |= O_RDWR; break;  // 3: read and write
  }
  if (mode & FILE_APP) oflags |= O_APPEND;
  int fd = zfile_os.open(name, oflags, 0);
  if (fd < 0) {
    SetOsError(errno);
    return -1;
  }
  if (fd < FILE_FIRST_HANDLE) {
    zfile_os.close(fd);
    SetLayerError(QVFILE_BAD_ADDR);
    return -1;
  }
  bool writer = (mode & _FILE_RDWR_MASK) != 0;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (writer) {
    if (zfile_os.fstat(fd, &st) != 0) {
      int e = errno;
      zfile_os.close(fd);
      SetOsError(e);
      return -1;
    }
    if (int r = TakeWriteLock(fd, st.st_dev, st.st_ino); r != 0) return LockRefused(fd, r);
  }
  int h = Register(fd, mode & FILE_SYNC, name, writer, st.st_dev, st.st_ino, writer);
  if (h >= 0 && (mode & FILE_APP)) {
    TTableGuard g;
    FileHandles[h].Append = true;
  }
  if (h < 0) {
    int code = zfile_errno;
    if (writer) DropWriteLock(st.st_dev, st.st_ino);
    zfile_os.close(fd);
    SetLayerError(code);
    return -1;
  }
  SetOk();
  return h;
}

int file_create2(const char* name, TCreateType type) {
  if (!name) {
    SetOsError(EFAULT);
    return -1;
  }
  // Never through a symbolic link, never onto a name someone else made after the unlink.
  int oflags = O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC | O_LARGEFILE;
  if (type & CR_NEW)
    oflags |= O_TRUNC;
  else
    zfile_os.unlink(name);
  int fd = zfile_os.open(name, oflags, 0660);
  if (fd < 0) {
    SetOsError(errno);
    return -1;
  }
  if (fd < FILE_FIRST_HANDLE) {
    zfile_os.close(fd);
    zfile_os.unlink(name);
    SetLayerError(QVFILE_BAD_ADDR);
    return -1;
  }
  // The system group, then the mode again on the descriptor so that the umask cannot narrow it.
  set_file_group(nullptr, VARKONA_GROUP);
  if (varkona_gid > 0) {
    if (fchown(fd, (uid_t)-1, (gid_t)varkona_gid) != 0) { /* not a member: keep the group */
    }
  }
  fchmod(fd, 0660);
  // The write lock of an open for writing: no other process writes the file while it is made, nor
  // after it took its name (a set made under a temporary name is renamed with the lock held).
  struct stat st;
  std::memset(&st, 0, sizeof st);
  int lock = zfile_os.fstat(fd, &st) != 0 ? errno : TakeWriteLock(fd, st.st_dev, st.st_ino);
  if (lock != 0) return LockRefused(fd, lock);
  int h = Register(fd, 0, name, true, st.st_dev, st.st_ino, true);
  if (h < 0) {
    int code = zfile_errno;
    DropWriteLock(st.st_dev, st.st_ino);
    zfile_os.close(fd);
    SetLayerError(code);
    return -1;
  }
  SetOk();
  return h;
}

int file_close(int h) {
  FILE_HANDLE fd = LookUp(h);
  if (fd == 0) return 0;
  THandleLock hl;
  {
    TTableGuard g;
    hl = g_handleLock[h];
  }
  FcHandleClosed(h);
  FcIntentFileClosing(h);
  int r = zfile_os.close(fd);
  int e = errno;
  if (hl.Writer) DropWriteLock(hl.Dev, hl.Ino);
  if (r != 0)
    SetOsError(e);
  else
    SetOk();
  int saved = zfile_errno, savedOs = zfile_oserrno;
  _close_fhandle(h);
  zfile_errno = saved;
  zfile_oserrno = savedOs;
  return r == 0 ? 1 : 0;
}

int file_map_reads(int h) {
  FILE_HANDLE fd = LookUp(h);
  if (fd == 0) return 0;
  {
    TTableGuard g;
    if (g_readMap[h].Base) return 1;
    if (!g_changes[h]) return 0;  // opened only for reading: its writer may cut the file
  }
  struct stat st;
  if (zfile_os.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (!InstallBusErrorHandler()) return 0;
  void* base = mmap(nullptr, kReadMapSpan, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return 0;
  TTableGuard g;
  g_readMap[h] =
      TReadMap{static_cast<const uint8_t*>(base), uint64_t(st.st_size), st.st_dev, st.st_ino};
  return 1;
}

// ---- Transfers ---------------------------------------------------------------------------------

// The transfers past the write cache from position pos of h (open on fd).
static uint32_t ReadNcAt(int h, FILE_HANDLE fd, uint64_t pos, void* buf, uint32_t len);
// What follows a write of `len` bytes that answered `n` (errno `e`): the force flag, the
// statistics, the new position, the forcing of a FILE_SYNC file when every write is forced.
static uint32_t AfterWrite(int h, FILE_HANDLE fd, uint64_t pos, uint32_t flags, bool append,
                           uint32_t len, ssize_t n, int e, uint32_t t0) {
  Unforced(h);  // after the write: a force that took the flag before it does not cover it
  Stat(h, len, 0, t0);
  if (n < 0) {
    SetOsError(e);
    return FILE_ERR32;
  }
  if (append) {
    off_t end = zfile_os.lseek(fd, 0, SEEK_CUR);
    SetPos(h, end > 0 ? (uint64_t)end : 0);
  } else {
    Moved(h, pos, n);
  }
  if ((flags & FILE_SYNC) && zfile_sync == 0) {
    if (zfile_os.fdatasync(fd) != 0) {
      SetOsError(errno);
      return FILE_ERR32;
    }
  }
  SetOk();
  return (uint32_t)n;
}

static uint32_t WriteNcAt(int h, FILE_HANDLE fd, uint64_t pos, uint32_t flags, bool append,
                          const void* buf, uint32_t len);

uint32_t file_read_nc(int h, void* buf, uint32_t len) {
  uint64_t pos;
  FILE_HANDLE fd = LookUpPos(h, &pos);
  if (fd == 0) return FILE_ERR32;
  return ReadNcAt(h, fd, pos, buf, len);
}

uint32_t file_write_nc(int h, const void* buf, uint32_t len) {
  uint32_t flags = 0;
  uint64_t pos;
  bool append;
  FILE_HANDLE fd = LookUpPos(h, &pos, &flags, &append);
  if (fd == 0) return FILE_ERR32;
  return WriteNcAt(h, fd, pos, flags, append, buf, len);
}

static uint32_t ReadNcAt(int h, FILE_HANDLE fd, uint64_t pos, void* buf, uint32_t len) {
  if (pos >= FILE_MAXPOS)
    len = 0;
  else if (pos + len > FILE_MAXPOS)
    len = (uint32_t)(FILE_MAXPOS - pos);
  uint32_t t0 = StatStart();
  ssize_t n;
  const uint8_t* at = Mapped(h, pos, len);
  if (at && CopyFromMap(buf, at, len)) {
    n = ssize_t(len);
  } else {
    if (at) DropReadMap(h);  // a mapped page failed (SIGBUS): this read and the later are preads
    n = zfile_os.pread(fd, buf, len, (off_t)pos);
    if (n < 0 && errno == ESPIPE) n = zfile_os.read(fd, buf, len);  // not seekable
  }
  int e = errno;
  Stat(h, len, 1, t0);
  if (n < 0) {
    SetOsError(e);
    return FILE_ERR32;
  }
  Moved(h, pos, n);
  SetOk();
  return (uint32_t)n;
}

static uint32_t WriteNcAt(int h, FILE_HANDLE fd, uint64_t pos, uint32_t flags, bool append,
                          const void* buf, uint32_t len) {
  if (!append && pos + len > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return FILE_ERR32;
  }
  uint32_t t0 = StatStart();
  ssize_t n;
  if (append) {
    n = zfile_os.write(fd, buf, len);
  } else {
    n = zfile_os.pwrite(fd, buf, len, (off_t)pos);
    if (n < 0 && errno == ESPIPE) n = zfile_os.write(fd, buf, len);  // not seekable
  }
  return AfterWrite(h, fd, pos, flags, append, len, n, errno, t0);
}

// A transfer inside a transaction: the write cache, from the handle's position (looked up with the
// handle under one hold of the lock).
static uint32_t CachedTransfer(int h, void* buf, uint32_t len, TReadWrite rw) {
  uint64_t pos;
  if (LookUpPos(h, &pos) == 0) return FILE_ERR32;
  if (pos > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return 0;
  }
  return IoCacheProcAt(h, (uint32_t)pos, buf, len, rw);
}

// Checks pos as file_seek with FILE_SETPOS would, looks h up and sets its position to setTo, under
// one hold of the lock; the descriptor, or 0 with the error set and the position unchanged.
static FILE_HANDLE SeekSet(int h, uint32_t pos, uint64_t setTo, uint32_t* flags, bool* append) {
  if (!HandleInRange(h)) {
    SetLayerError(QVFILE_BAD_ADDR);
    return 0;
  }
  TTableGuard g;
  TFileHandleEntry& e = FileHandles[h];
  if (e.Handle == 0) {
    SetLayerError(QVFILE_BAD_ADDR);
    return 0;
  }
  if (pos > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return 0;
  }
  e.Pos = setTo;
  *flags = e.Flags;
  *append = e.Append;
  return e.Handle;
}

// A transfer at pos. Through the write cache the position is set to where a whole transfer ends,
// and corrected only when less was moved; past it, the transfer sets the position itself.
static uint32_t TransferAt(int h, uint32_t pos, void* buf, uint32_t len, TReadWrite rw) {
  uint32_t flags;
  bool append;
  const bool direct = (fc_state & fcsFILEIO) != 0;
  FILE_HANDLE fd = SeekSet(h, pos, direct ? pos : (uint64_t)pos + len, &flags, &append);
  if (fd == 0) return FILE_ERR32;
  SetOk();
  if (!direct) return IoCacheProcAt(h, pos, buf, len, rw, true);
  return rw == rwRead ? ReadNcAt(h, fd, pos, buf, len)
                      : WriteNcAt(h, fd, pos, flags, append, buf, len);
}

uint32_t file_read_at(int h, uint32_t pos, void* buf, uint32_t len) {
  return TransferAt(h, pos, buf, len, rwRead);
}

uint32_t file_write_at(int h, uint32_t pos, const void* buf, uint32_t len) {
  return TransferAt(h, pos, const_cast<void*>(buf), len, rwWrite);
}

uint32_t file_read(int h, void* buf, uint32_t len) {
  if (fc_state & fcsFILEIO) return file_read_nc(h, buf, len);
  return CachedTransfer(h, buf, len, rwRead);
}

uint32_t file_write(int h, const void* buf, uint32_t len) {
  if (fc_state & fcsFILEIO) return file_write_nc(h, buf, len);
  return CachedTransfer(h, const_cast<void*>(buf), len, rwWrite);
}

uint32_t file_write_gather_nc(int h, uint32_t pos, const struct iovec* iov, int n) {
  static_assert(FILE_IOV_MAX <= IOV_MAX, "one pwritev takes every piece");
  uint32_t flags;
  bool append;
  size_t len = 0;
  for (int i = 0; i < n; i++) len += iov[i].iov_len;
  if (n < 1 || n > FILE_IOV_MAX || len > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return FILE_ERR32;
  }
  FILE_HANDLE fd = SeekSet(h, pos, pos, &flags, &append);
  if (fd == 0) return FILE_ERR32;
  if (n == 1 || append) {
    // One piece, or a file that is only appended to: the pieces joined, through the one write.
    std::vector<uint8_t> joined;
    try {
      if (n > 1)
        for (int i = 0; i < n; i++)
          joined.insert(joined.end(), static_cast<const uint8_t*>(iov[i].iov_base),
                        static_cast<const uint8_t*>(iov[i].iov_base) + iov[i].iov_len);
    } catch (const std::bad_alloc&) {
      SetLayerError(QVFILE_NO_MEM);
      return FILE_ERR32;
    }
    return WriteNcAt(h, fd, pos, flags, append, n == 1 ? iov[0].iov_base : joined.data(),
                     (uint32_t)len);
  }
  if ((uint64_t)pos + len > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return FILE_ERR32;
  }
  uint32_t t0 = StatStart();
  ssize_t w = zfile_os.pwritev(fd, iov, n, (off_t)pos);
  return AfterWrite(h, fd, pos, flags, false, (uint32_t)len, w, errno, t0);
}

// ---- Positions and sizes -----------------------------------------------------------------------

uint32_t file_seek(int h, int32_t offset, int origin) {
  if (origin == FILE_SETPOS || origin == FILE_CURPOS) {
    // The common case, taken on every record transfer: the lookup, the bound check and the new
    // position under one hold of the lock.
    if (!HandleInRange(h)) {
      SetLayerError(QVFILE_BAD_ADDR);
      return FILE_ERR32;
    }
    int64_t target;
    {
      TTableGuard g;
      TFileHandleEntry& e = FileHandles[h];
      if (e.Handle == 0) {
        SetLayerError(QVFILE_BAD_ADDR);
        return FILE_ERR32;
      }
      target = origin == FILE_SETPOS
                   ? (int64_t)(uint32_t)offset  // absolute positions are unsigned 32-bit
                   : (int64_t)e.Pos + offset;
      if (target < 0 || target > (int64_t)FILE_MAXPOS) {
        SetLayerError(QVFILE_SEEK_ERR);
        return FILE_ERR32;
      }
      e.Pos = (uint64_t)target;
    }
    SetOk();
    return (uint32_t)target;
  }
  FILE_HANDLE fd = LookUp(h);
  if (fd == 0) return FILE_ERR32;
  int64_t base;
  int64_t off;
  switch (origin) {
    case FILE_SETPOS:
      base = 0;
      off = (int64_t)(uint32_t)offset;  // absolute positions are unsigned 32-bit
      break;
    case FILE_CURPOS:
      base = (int64_t)GetPos(h);
      off = offset;
      break;
    case FILE_ENDPOS: {
      struct stat st;
      if (zfile_os.fstat(fd, &st) != 0) {
        SetOsError(errno);
        return FILE_ERR32;
      }
      base = st.st_size;
      off = offset;
      break;
    }
    default: SetOsError(EINVAL); return FILE_ERR32;
  }
  int64_t target = base + off;
  if (target < 0 || target > (int64_t)FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return FILE_ERR32;
  }
  SetPos(h, (uint64_t)target);
  SetOk();
  return (uint32_t)target;
}

uint32_t file_tell(int h) {
  uint64_t r;
  FILE_HANDLE fd = LookUpPos(h, &r);
  if (fd == 0) return FILE_ERR32;
  if (r > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return FILE_ERR32;
  }
  SetOk();
  return (uint32_t)r;
}

uint32_t file_size(int h) {
  FILE_HANDLE fd = LookUp(h);
  if (fd == 0) return FILE_ERR32;
  struct stat st;
  if (zfile_os.fstat(fd, &st) != 0) return FILE_ERR32;
  if ((uint64_t)st.st_size > FILE_MAXPOS) return FILE_ERR32;
  return (uint32_t)st.st_size;
}

int file_new_size_nc(int h, uint32_t size) {
  uint32_t flags = 0;
  FILE_HANDLE fd = LookUp(h, &flags);
  if (fd == 0) return 0;
  if (size > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return 0;
  }
  CuttingTo(fd, size);
  int cut = zfile_os.ftruncate(fd, (off_t)size);
  int ce = errno;
  Unforced(h);  // after the size change, as after a write
  if (cut != 0) {
    SetOsError(ce);
    return 0;
  }
  if ((flags & FILE_SYNC) && zfile_sync < 2) {
    if (ForceHandle(h, fd) != 0) {
      SetOsError(errno);
      return 0;
    }
  }
  SetOk();
  return 1;
}

int file_new_size(int h, uint32_t size) {
  if (fc_state & fcsFILEIO) return file_new_size_nc(h, size);
  if (LookUp(h) == 0) return 0;
  if (size > FILE_MAXPOS) {
    SetLayerError(QVFILE_SEEK_ERR);
    return 0;
  }
  return FCSetFileSize(h, size);
}

// ---- Flushing ----------------------------------------------------------------------------------

int file_flush_nc(int h) {
  uint32_t flags = 0;
  FILE_HANDLE fd = LookUp(h, &flags);
  if (fd == 0) {
    SetLayerError(QVFILE_BAD_HANDLE);
    return 0;
  }
  SetOk();
  if (flags & FILE_SYNC) return 1;
  if (zfile_sync == 1 && ForceHandle(h, fd) != 0) {
    SetOsError(errno);
    return 0;
  }
  return 1;
}

int file_force(int h) {
  FILE_HANDLE fd = LookUp(h);
  if (fd == 0) return EBADF;
  return ForceHandle(h, fd) == 0 ? 0 : errno;
}

int file_flush2_nc(int h, TFlushMode mode) {
  if (mode & fmFlushNotif) {
    ResetFFlushState(h, true);
    return 1;
  }
  int r = 1;
  if (mode & fmFlushDir) r = file_flush_nc(h);
  if (mode & fmFlushDisk) fbuff_flush();
  return r;
}

int file_flush2(int h, TFlushMode mode) {
  mode &= 0xFFFF;
  if (fc_state & fcsOFF) return file_flush2_nc(h, mode);
  return FCFileFlush(h, mode);
}

int file_flush(int h) { return file_flush2(h, fmFullFlush); }

// Forces every open file with (syncable) or without FILE_SYNC to disk. The result is the code of
// the last failure among the handles whose bit is set in watch (0 when none or no watch).
static int FsyncAll(bool syncable, const uint32_t* watch = nullptr) {
  if (zfile_sync >= 2) return 0;
  int last = 0;
  for (int h = FILE_FIRST_HANDLE; h < FILE_HANDLE_NUM; ++h) {
    FILE_HANDLE fd;
    uint32_t flags;
    {
      TTableGuard g;
      fd = FileHandles[h].Handle;
      flags = FileHandles[h].Flags;
    }
    if (fd == 0) continue;
    if (((flags & FILE_SYNC) != 0) != syncable) continue;
    if (ForceHandle(h, fd) != 0 && watch && (watch[h >> 5] >> (h & 31) & 1)) {
      SetOsError(errno);
      last = zfile_errno;
    }
  }
  return last;
}

void fbuff_flush() { FsyncAll(false); }
int FlushAllSyncableFiles() {
  uint32_t every[FILE_HANDLE_NUM / 32];
  std::memset(every, 0xFF, sizeof every);
  return FsyncAll(true, every);
}

int ResetFFlushState(int h, bool set) {
  unsigned bit = (unsigned)h & 0xFF;
  uint32_t mask = 1u << (bit & 31);
  uint32_t& w = DirFlushStatArr[bit >> 5];
  int was = (w & mask) != 0;
  if (set)
    w |= mask;
  else
    w &= ~mask;
  return was;
}

int ExecAllSuspendFlush() {
  int last = 0;
  uint32_t owed[FILE_HANDLE_NUM / 32] = {};
  for (int h = 0; h < FILE_HANDLE_NUM; ++h) {
    if (!ResetFFlushState(h, false)) continue;
    owed[h >> 5] |= 1u << (h & 31);
    if (!file_flush2_nc(h, fmFlushDir) && zfile_errno != QVFILE_BAD_HANDLE) last = zfile_errno;
  }
  // In mode 0 this pass is the only one that forces the owed files: their failures count.
  if (int e = FsyncAll(false, owed)) last = e;
  // The files are forced: the write cache's intent run can go.
  if (int e = FcSettleIntent()) last = e;
  return last;
}

// ---- Names, attributes, groups -----------------------------------------------------------------

int file_delete(const char* path) {
  if (!path) return 0;
  return zfile_os.unlink(path) == 0 ? 1 : 0;
}

int file_rename_open(int h, const char* path) {
  FILE_HANDLE fd = LookUp(h);
  if (fd == 0 || !path) {
    SetLayerError(QVFILE_BAD_HANDLE);
    return 0;
  }
  std::string old = _get_fhandle_path(h);
  if (old.empty() || ::rename(old.c_str(), path) != 0) {
    SetOsError(old.empty() ? ENOENT : errno);
    return 0;
  }
  std::string full = FullPathOf(fd);
  TTableGuard g;
  g_fullPath[h].swap(full);
  std::memset(FileHandles[h].FileName, 0, sizeof FileHandles[h].FileName);
  std::strncpy(FileHandles[h].FileName, BaseName(path), sizeof FileHandles[h].FileName - 1);
  SetOk();
  return 1;
}

int file_attr(const char* path, TFileAttr attr) {
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    int e = path ? errno : EFAULT;
    return zfile_map_errno(e);
  }
  bool isDir = S_ISDIR(st.st_mode);
  bool wantDir = (attr & faDir) != 0;
  return isDir == wantDir ? 0 : QVFILE_NO_FILE;
}

int set_file_group(const char* path, const char* group) {
  if (varkona_gid <= 0 && group) {
    std::vector<char> buf(16384);
    struct group gr, *res = nullptr;
    if (getgrnam_r(group, &gr, buf.data(), buf.size(), &res) == 0 && res)
      varkona_gid = (int)res->gr_gid;
  }
  // Never through a symbolic link: one planted at the name would hand its target to the group.
  if (varkona_gid > 0 && path) return lchown(path, (uid_t)-1, (gid_t)varkona_gid);
  return -1;
}

// ---- Sync modes --------------------------------------------------------------------------------

const char* zfile_syncmode() {
  switch (zfile_sync) {
    case 0: return "Azonnali";
    case 1: return "Késleltetett";
    case 2: return "Nincs";
    default: return "Ismeretlen";
  }
}

int zfile_parse_syncmode(const char* text) {
  if (!text) return -1;
  int mode = -1;
  if (!strcasecmp(text, "mindig") || !std::strcmp(text, "0"))
    mode = 0;
  else if (!strcasecmp(text, "normal") || !std::strcmp(text, "1"))
    mode = 1;
  else if (!strcasecmp(text, "sose") || !strcasecmp(text, "sosem") || !strcasecmp(text, "nincs") ||
           !std::strcmp(text, "2"))
    mode = 2;
  if (mode >= 0) zfile_sync = mode;
  return mode;
}

// ---- Clock and file dates ----------------------------------------------------------------------

namespace {
// The readings kept while this thread holds its clocks (see HoldClockReadings).
struct TClockHold {
  bool held = false, monoKept = false, wallKept = false;
  struct timespec mono {};
  struct timeval wall {};
};
thread_local TClockHold t_clockHold;
}  // namespace

void MonotonicClock(struct timespec* now) {
  TClockHold& h = t_clockHold;
  if (!h.held) {
    if (clock_gettime(CLOCK_MONOTONIC, now) != 0) *now = timespec{};
    return;
  }
  if (!h.monoKept) {
    if (clock_gettime(CLOCK_MONOTONIC, &h.mono) != 0) h.mono = timespec{};
    h.monoKept = true;
  }
  *now = h.mono;
}

void WallClock(struct timeval* now) {
  TClockHold& h = t_clockHold;
  if (!h.held) {
    gettimeofday(now, nullptr);
    return;
  }
  if (!h.wallKept) {
    gettimeofday(&h.wall, nullptr);
    h.wallKept = true;
  }
  *now = h.wall;
}

void HoldClockReadings() { t_clockHold = TClockHold{true, false, false, {}, {}}; }

void FreeClockReadings() { t_clockHold.held = false; }

uint32_t GetTickCount() {
  struct timespec ts;
  MonotonicClock(&ts);
  return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

static bool FileMTime(int h, time_t* t) {
  FILE_HANDLE fd = LookUp(h);
  if (fd == 0) return false;
  struct stat st;
  if (zfile_os.fstat(fd, &st) != 0) return false;
  *t = st.st_mtime;
  return true;
}

static uint32_t DosDate(const struct tm& tm) {
  if (tm.tm_year < 80) return 0;
  uint32_t date =
      (uint32_t)tm.tm_mday + (uint32_t)(tm.tm_mon + 1) * 32 + (uint32_t)(tm.tm_year - 80) * 512;
  uint32_t tod = (uint32_t)tm.tm_hour * 2048 + (uint32_t)tm.tm_min * 32 + (uint32_t)tm.tm_sec / 2;
  return (date & 0xFFFF) << 16 | (tod & 0xFFFF);
}

uint32_t dos_getfdate(int h) {
  time_t t;
  struct tm tm;
  if (!FileMTime(h, &t) || !localtime_r(&t, &tm)) return 0;
  return DosDate(tm);
}

uint32_t dos_getfdate_utc(int h) {
  time_t t;
  struct tm tm;
  if (!FileMTime(h, &t) || !gmtime_r(&t, &tm)) return 0;
  return DosDate(tm);
}

int64_t linux_getfdate(int h) {
  time_t t;
  if (!FileMTime(h, &t)) return 0;
  return (int64_t)t;
}

// ---- Tests -------------------------------------------------------------------------------------

void zfile_reset_for_tests() {
  zfile_os = zfile_os_default;
  for (int h = FILE_FIRST_HANDLE; h < FILE_HANDLE_NUM; ++h)
    if (FileHandles[h].Handle) file_close(h);
  {
    TTableGuard g;
    for (auto& l : g_writeLocks) close(l.LockFd);
    g_writeLocks.clear();
  }
  std::memset(DirFlushStatArr, 0, sizeof DirFlushStatArr);
  zfile_errno = 0;
  zfile_oserrno = 0;
  zfile_sync = 2;
  FileStatFunction = nullptr;
}
