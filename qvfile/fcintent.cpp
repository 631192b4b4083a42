// The intent file of the write cache. Layout, invariants and order rules: include/qvfintent.h.
#include "qvfintent.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvfcache.h"
#include "qvfile.h"

namespace {

const char kMagic[8] = {'V', 'K', 'F', 'C', 'I', 'N', 'T', '1'};
const char kEnd[8] = {'V', 'K', 'F', 'C', 'E', 'N', 'D', '1'};
enum : uint8_t { kSize = 1, kData = 2 };

std::string g_intentPath;  // the intent file of the running write-out; empty when none
std::vector<int> g_handles;  // the handles it names

// The intent file stays open from one transaction to the next: a transaction then writes it in
// place and empties it with a size change, with no open, create or close of its own. (On ext4 a
// file cut to 0 bytes and closed is written back at the close; the next transaction's cut then
// waits for that write-back, twice per transaction.) The descriptor is used only while the name
// still leads to the same file: a replay, a test or another tool may have removed or replaced it.
struct TKeptIntent {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};
TKeptIntent g_kept;

void Put32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// The absolute path of the file behind a handle; empty when unknown.
std::string PathOf(int h) {
  FILE_HANDLE fd = _get_fhandle(h);
  if (fd <= 0) return std::string();
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return std::string();
  return std::string(path, size_t(n));
}

std::string DirOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == 0 ? "/" : path.substr(0, s);
}

// Forces a directory (a created or removed name in it); 0 or an errno value.
int SyncDir(const std::string& dir) {
  int fd = zfile_os.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  int r = zfile_os.fsync(fd) == 0 ? 0 : errno;
  zfile_os.close(fd);
  return r;
}

int Fail(int err) {
  zfile_oserrno = err;
  zfile_errno = zfile_map_errno(err);
  return zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
}

void CloseKept() {
  if (g_kept.fd >= 0) zfile_os.close(g_kept.fd);
  g_kept = TKeptIntent();
}

// The kept descriptor of the intent file at path when that name still leads to it; -1 when not.
// *size: the file's size then.
int KeptFd(const std::string& path, off_t* size) {
  if (g_kept.fd < 0 || g_kept.path != path) return -1;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_dev != g_kept.dev || st.st_ino != g_kept.ino) {
    CloseKept();
    return -1;
  }
  *size = st.st_size;
  return g_kept.fd;
}

// Opens (creates) the intent file at path, cut to 0 bytes, and keeps it; -1 with errno set.
// *created: the name was not there before.
int OpenKept(const std::string& path, bool* created) {
  CloseKept();
  *created = access(path.c_str(), F_OK) != 0;
  int fd = zfile_os.open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return -1;
  struct stat st;
  if (zfile_os.fstat(fd, &st) != 0) {
    int e = errno;
    zfile_os.close(fd);
    errno = e;
    return -1;
  }
  g_kept.path = path;
  g_kept.fd = fd;
  g_kept.dev = st.st_dev;
  g_kept.ino = st.st_ino;
  return fd;
}

// Writes all of buf at position 0 of fd through the file layer's OS table; 0 or an errno value.
int PwriteAll(int fd, const uint8_t* buf, size_t n) {
  off_t pos = 0;
  while (n) {
    ssize_t w = zfile_os.pwrite(fd, buf, n, pos);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    buf += w;
    n -= size_t(w);
    pos += w;
  }
  return 0;
}

struct TRecord {
  uint8_t kind;
  std::string path;
  uint32_t a, b;  // size: smallest, final; data: position, count
  const uint8_t* data;
};

// Parses a complete intent file; false when it is incomplete.
bool Parse(const std::vector<uint8_t>& f, std::vector<TRecord>* out) {
  const size_t tail = 4 + sizeof kEnd;
  if (f.size() < sizeof kMagic + 4 + tail) return false;
  if (std::memcmp(f.data(), kMagic, sizeof kMagic) != 0) return false;
  if (std::memcmp(f.data() + f.size() - sizeof kEnd, kEnd, sizeof kEnd) != 0) return false;
  size_t body = f.size() - tail;
  if (uint32_t(crc32(0L, f.data(), uInt(body))) != Get32(f.data() + body)) return false;
  uint32_t n = Get32(f.data() + sizeof kMagic);
  size_t p = sizeof kMagic + 4;
  for (uint32_t i = 0; i < n; i++) {
    if (body - p < 3) return false;
    TRecord r;
    r.kind = f[p];
    size_t len = f[p + 1] | f[p + 2] << 8;
    p += 3;
    if (body - p < len + 8 || (r.kind != kSize && r.kind != kData) || len == 0) return false;
    r.path.assign(reinterpret_cast<const char*>(&f[p]), len);
    p += len;
    r.a = Get32(&f[p]);
    r.b = Get32(&f[p + 4]);
    p += 8;
    r.data = nullptr;
    if (r.kind == kData) {
      if (body - p < r.b) return false;
      r.data = &f[p];
      p += r.b;
    }
    out->push_back(r);
  }
  return p == body;
}

}  // namespace

int FcWriteIntent() {
  g_intentPath.clear();
  g_handles.clear();
  int n = FcItemCount();
  // The image is built in a buffer kept from one transaction to the next (a large one is let go).
  static std::vector<uint8_t> b;
  struct TTrim {
    ~TTrim() {
      if (b.capacity() > (size_t(8) << 20)) std::vector<uint8_t>().swap(b);
    }
  } trim;
  b.assign(kMagic, kMagic + sizeof kMagic);
  Put32(&b, 0);
  uint32_t records = 0;
  int lastHandle = -1;
  std::string path;
  // Size items first, then data, as the write-out goes (rule 4 of the header).
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < n; i++) {
      const TCacheItem* it = FcItem(i);
      bool size = it->Type == citSetFileSize;
      bool data = it->Type == citInConvMem && it->Len > 0;
      if ((pass == 0 && !size) || (pass == 1 && !data)) continue;
      if (it->Handle != lastHandle) {
        path = PathOf(it->Handle);
        if (path.empty() || path.size() > 0xFFFF) return Fail(EBADF);
        lastHandle = it->Handle;
        if (g_intentPath.empty()) g_intentPath = DirOf(path) + "/" + FcIntentFileName();
        bool known = false;
        for (int h : g_handles) known |= h == it->Handle;
        if (!known) g_handles.push_back(it->Handle);
      }
      // kind, path length, path, two numbers, data: appended as copies (the buffer is never
      // zero-filled first).
      uint32_t a = size ? it->MinSize : it->Pos, c = size ? it->Pos : it->Len;
      size_t dataLen = data ? it->Len : 0;
      uint8_t head[3] = {uint8_t(size ? kSize : kData), uint8_t(path.size()), uint8_t(path.size() >> 8)};
      uint8_t nums[8];
      for (int k = 0; k < 4; k++) nums[k] = uint8_t(a >> (8 * k));
      for (int k = 0; k < 4; k++) nums[4 + k] = uint8_t(c >> (8 * k));
      b.insert(b.end(), head, head + 3);
      b.insert(b.end(), path.begin(), path.end());
      b.insert(b.end(), nums, nums + 8);
      if (dataLen) {
        const uint8_t* d = static_cast<const uint8_t*>(it->MemPtr);
        b.insert(b.end(), d, d + dataLen);
      }
      records++;
    }
    lastHandle = -1;
  }
  if (!records) return 0;
  for (int i = 0; i < 4; i++) b[sizeof kMagic + i] = uint8_t(records >> (8 * i));
  Put32(&b, uint32_t(crc32(0L, b.data(), uInt(b.size()))));
  b.insert(b.end(), kEnd, kEnd + sizeof kEnd);

  // The intent file left empty by the last transaction is reused: its name is already on disk,
  // and while it stays open it is written in place.
  off_t oldSize = 0;
  bool created = false;
  int fd = KeptFd(g_intentPath, &oldSize);
  if (fd < 0) {
    fd = OpenKept(g_intentPath, &created);
    if (fd < 0) {
      int e = errno;
      g_intentPath.clear();
      return Fail(e);
    }
  }
  int e = 0;
  // Left over from a failed emptying: cut first, so that no old byte stays behind the new ones.
  if (oldSize != 0 && zfile_os.ftruncate(fd, 0) != 0) e = errno;
  if (!e) e = PwriteAll(fd, b.data(), b.size());
  if (!e && zfile_sync < 2 && zfile_os.fsync(fd) != 0) e = errno;
  if (!e && zfile_sync < 2 && created) e = SyncDir(DirOf(g_intentPath));
  if (e) {
    FcDropIntent();
    return Fail(e);
  }
  return 0;
}

namespace {

// Empties the intent file (an empty one is incomplete: nothing to replay), forced in sync modes
// 0 and 1; 0 or an errno value. The kept descriptor when it still is the file under that name,
// else the name is opened (and the file kept).
int EmptyIntent(const std::string& path) {
  off_t size = 0;
  int fd = KeptFd(path, &size);
  if (fd < 0) {
    CloseKept();
    fd = zfile_os.open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    struct stat st;
    if (zfile_os.fstat(fd, &st) == 0) {
      g_kept.path = path;
      g_kept.fd = fd;
      g_kept.dev = st.st_dev;
      g_kept.ino = st.st_ino;
      size = st.st_size;
    } else {
      size = 1;  // unknown: cut
    }
  }
  int e = 0;
  if (size != 0 && zfile_os.ftruncate(fd, 0) != 0) e = errno;
  if (!e && zfile_sync < 2 && !(fc_mode & fcmNoSysFlush) && zfile_os.fdatasync(fd) != 0) e = errno;
  if (fd != g_kept.fd && zfile_os.close(fd) != 0 && !e) e = errno;
  return e;
}

}  // namespace

int FcRetireIntent() {
  if (g_intentPath.empty()) return 0;
  // Without the operating-system flush at each transaction end (fcmNoSysFlush) the changed files
  // stay owed (the write-out noted them) until the owner forces them (ExecAllSuspendFlush).
  const bool force = zfile_sync < 2 && !(fc_mode & fcmNoSysFlush);
  if (force) {
    for (int h : g_handles) {
      FILE_HANDLE fd = _get_fhandle(h);
      if (fd > 0) {
        int e = file_force(h);
        if (e) return Fail(e);
      }
    }
  }
  if (int e = EmptyIntent(g_intentPath)) return Fail(e);
  g_intentPath.clear();
  g_handles.clear();
  return 0;
}

void FcDropIntent() {
  if (!g_intentPath.empty()) EmptyIntent(g_intentPath);
  g_intentPath.clear();
  g_handles.clear();
}

const char* FcIntentFileName() {
  static thread_local char name[40];
  std::snprintf(name, sizeof name, "fcintent-%ld.fci", long(getpid()));
  return name;
}

namespace {

// Replays one intent file (see FcReplayIntent).
int ReplayOne(const char* dir, const std::string& path) {
  int fd = zfile_os.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? 0 : Fail(errno);
  std::vector<uint8_t> f;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = zfile_os.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      zfile_os.close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    f.insert(f.end(), buf, buf + n);
  }
  zfile_os.close(fd);

  std::vector<TRecord> recs;
  if (!Parse(f, &recs)) {
    // Incomplete: nothing of it reached a file (rule 2).
    zfile_os.unlink(path.c_str());
    return 0;
  }
  // Every file is opened (and write-locked) before any is changed.
  std::vector<std::pair<std::string, int>> open;
  auto handle = [&](const std::string& p) {
    for (auto& o : open)
      if (o.first == p) return o.second;
    return -1;
  };
  int err = 0;
  for (const TRecord& r : recs) {
    if (handle(r.path) >= 0) continue;
    int h = file_open(r.path.c_str(), FILE_RDWR_EX);
    if (h < 0) {
      err = zfile_errno ? zfile_errno : QVFILE_NO_FILE;
      break;
    }
    open.push_back({r.path, h});
  }
  for (size_t i = 0; !err && i < recs.size(); i++) {
    const TRecord& r = recs[i];
    int h = handle(r.path);
    if (r.kind == kSize) {
      if ((r.a < r.b && !file_new_size_nc(h, r.a)) || !file_new_size_nc(h, r.b))
        err = zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
      continue;
    }
    if (file_seek(h, int32_t(r.a), FILE_SETPOS) != r.a ||
        file_write_nc(h, r.data, r.b) != r.b)
      err = zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
  }
  for (auto& o : open) {
    if (!err) {
      FILE_HANDLE ofd = _get_fhandle(o.second);
      if (ofd > 0 && zfile_os.fsync(ofd) != 0) err = Fail(errno);
    }
    file_close(o.second);
  }
  if (err) return err;
  if (zfile_os.unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errno);
  if (int e = SyncDir(dir)) return Fail(e);
  return 0;
}

// Whether process pid may still be writing: it exists and has not ended. A process that has ended
// but is not yet reaped (a zombie) has closed its files: its write-out is over.
bool Alive(long pid) {
  if (kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  char name[40];
  std::snprintf(name, sizeof name, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(name, "r");
  if (!f) return true;  // no way to tell: taken as running
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* paren = std::strrchr(buf, ')');  // the state follows the name in parentheses
  return !(paren && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X'));
}

}  // namespace

int FcReplayIntent(const char* dir) {
  if (!dir || !*dir) return 0;
  DIR* d = opendir(dir);
  if (!d) return 0;  // no directory: no intent file
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    size_t len = std::strlen(n);
    if (len > 13 && std::strncmp(n, "fcintent-", 9) == 0 && std::strcmp(n + len - 4, ".fci") == 0)
      names.push_back(n);
  }
  closedir(d);
  int result = 0;
  for (const std::string& n : names) {
    char* end = nullptr;
    long pid = std::strtol(n.c_str() + 9, &end, 10);
    if (!end || std::strcmp(end, ".fci") != 0 || pid <= 0) continue;
    // A live process's intent file belongs to a write-out that may be running.
    if (pid != long(getpid()) && Alive(pid)) continue;
    int err = ReplayOne(dir, std::string(dir) + "/" + n);
    if (err && !result) result = err;
  }
  return result;
}
