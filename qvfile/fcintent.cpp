// The intent file of the write cache. Layout, invariants and order rules: include/qvfintent.h.
#include "qvfintent.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvfcache.h"
#include "qvfile.h"

namespace {

const char kMagic[8] = {'V', 'K', 'F', 'C', 'I', 'N', 'T', '2'};
const char kEnd[8] = {'V', 'K', 'F', 'C', 'E', 'N', 'D', '1'};
enum : uint8_t { kSize = 1, kData = 2 };
const size_t kHead = 24;               // magic, run, number, records
const size_t kTail = 4 + sizeof kEnd;  // CRC, end mark

std::string g_intentPath;  // the intent file of the running write-out; empty when none
std::vector<int> g_handles;  // the handles it names
off_t g_imageAt = 0;       // where its image starts
off_t g_imageEnd = 0;      // and where it ends

// The intent file stays open from one transaction to the next: a transaction then writes its image
// in place, with no open, create, close or size change of its own (a size change makes each
// forcing commit the file system's journal). The descriptor is used only while the name still
// leads to the same file: a replay, a test or another tool may have removed or replaced it.
struct TKeptIntent {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // The run in the file: `images` images ending at `end`, all of run `run`; none when 0.
  uint64_t run = 0;
  uint32_t images = 0;
  off_t end = 0;
  std::vector<int> handles;  // the handles the run names, not yet forced
  bool stuck = false;        // a file of the run could not be forced: the run stays for a replay
};
TKeptIntent g_kept;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t(Get32(p + 4)) << 32; }

// A run value not used before by this process, nor (with the clock in it) by one that had its
// number before.
uint64_t NewRun() {
  static uint64_t last = 0;
  struct timespec t;
  uint64_t now = clock_gettime(CLOCK_REALTIME, &t) == 0 ? uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec) : 0;
  last = std::max(last + 1, now);
  return last;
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

bool Forcing() { return zfile_sync < 2; }

void CloseKept() {
  if (g_kept.fd >= 0) zfile_os.close(g_kept.fd);
  g_kept = TKeptIntent();
}

// The kept descriptor of the intent file at path when that name still leads to it; -1 when not.
int KeptFd(const std::string& path) {
  if (g_kept.fd < 0 || g_kept.path != path) return -1;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_dev != g_kept.dev || st.st_ino != g_kept.ino) {
    CloseKept();
    return -1;
  }
  return g_kept.fd;
}

// Keeps fd, open on path; false (fd closed, errno set) when it cannot be examined.
bool Keep(const std::string& path, int fd) {
  struct stat st;
  if (zfile_os.fstat(fd, &st) != 0) {
    int e = errno;
    zfile_os.close(fd);
    errno = e;
    return false;
  }
  g_kept.path = path;
  g_kept.fd = fd;
  g_kept.dev = st.st_dev;
  g_kept.ino = st.st_ino;
  return true;
}

// Opens (creates) the intent file at path, cut to 0 bytes, and keeps it; -1 with errno set.
// *created: the name was not there before.
int OpenKept(const std::string& path, bool* created) {
  CloseKept();
  *created = access(path.c_str(), F_OK) != 0;
  int fd = zfile_os.open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0 || !Keep(path, fd)) return -1;
  return fd;
}

// Writes all of buf at pos of fd through the file layer's OS table; 0 or an errno value.
int PwriteAll(int fd, const uint8_t* buf, size_t n, off_t pos) {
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

// Clears the magic at pos of the intent file at path (the run ends before it; at 0 the run is
// empty), forced when `force`; 0 or an errno value. The kept descriptor when it still is the file
// under that name, else the name is opened (and the file kept); no file: nothing to clear.
int ClearMagic(const std::string& path, off_t pos, bool force) {
  int fd = KeptFd(path);
  if (fd < 0) {
    CloseKept();
    fd = zfile_os.open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    if (!Keep(path, fd)) return errno;
  }
  static const uint8_t zero[sizeof kMagic] = {};
  int e = PwriteAll(fd, zero, sizeof zero, pos);
  if (!e && force && zfile_os.fdatasync(fd) != 0) e = errno;
  return e;
}

// Forces the files the run names (those not forced since their last change) and empties it; 0 or
// the error of a forcing (then the run stays). A run of which a file could not be forced at its
// close stays until a replay, and settling it fails (EIO).
int SettleRun() {
  int err = g_kept.stuck ? EIO : 0;
  if (Forcing())
    for (int h : g_kept.handles)
      if (_get_fhandle(h) > 0)
        if (int e = file_force(h)) err = e;
  if (err) return Fail(err);
  g_kept.handles.clear();
  if (g_kept.images == 0 || g_kept.fd < 0) return 0;
  if (int e = ClearMagic(g_kept.path, 0, Forcing())) return Fail(e);
  g_kept.images = 0;
  g_kept.end = 0;
  return 0;
}

struct TRecord {
  uint8_t kind;
  std::string path;
  uint32_t a, b;  // size: smallest, final; data: position, count
  const uint8_t* data;
};

// Parses the image at *p of a run (run value *run, number `number`; the first sets *run); false
// when it is not one (then *out may hold some of its records: the caller drops them).
bool ParseImage(const std::vector<uint8_t>& f, size_t* p0, uint64_t* run, uint32_t number,
                std::vector<TRecord>* out) {
  size_t p = *p0;
  if (f.size() - p < kHead + kTail) return false;
  const uint8_t* h = &f[p];
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
  if (Get32(h + 16) != number || (number > 1 && Get64(h + 8) != *run)) return false;
  uint32_t n = Get32(h + 20);
  size_t start = p;
  p += kHead;
  const size_t limit = f.size() - kTail;  // the records end before the tail
  for (uint32_t i = 0; i < n; i++) {
    if (p > limit || limit - p < 3) return false;
    TRecord r;
    r.kind = f[p];
    size_t len = f[p + 1] | f[p + 2] << 8;
    p += 3;
    if (limit - p < len + 8 || (r.kind != kSize && r.kind != kData)) return false;
    if (len)
      r.path.assign(reinterpret_cast<const char*>(&f[p]), len);
    else if (i > 0)
      r.path = out->back().path;  // the file of the record before
    else
      return false;
    p += len;
    r.a = Get32(&f[p]);
    r.b = Get32(&f[p + 4]);
    p += 8;
    r.data = nullptr;
    if (r.kind == kData) {
      if (limit - p < r.b) return false;
      r.data = &f[p];
      p += r.b;
    }
    out->push_back(r);
  }
  if (p > limit) return false;
  if (FcCrc32c(&f[start], p - start) != Get32(&f[p])) return false;
  if (std::memcmp(&f[p + 4], kEnd, sizeof kEnd) != 0) return false;
  *run = Get64(h + 8);
  *p0 = p + kTail;
  return true;
}

// Parses the run of an intent file: the records of its images in order; false when it is empty.
bool Parse(const std::vector<uint8_t>& f, std::vector<TRecord>* out) {
  size_t p = 0;
  uint64_t run = 0;
  for (uint32_t number = 1;; number++) {
    size_t kept = out->size();
    if (!ParseImage(f, &p, &run, number, out)) {
      out->resize(kept);
      return number > 1;
    }
  }
}

}  // namespace

namespace {

// The image being built: appended to without zero-filling, in a buffer kept from one transaction
// to the next (one above 8 MB is let go at the end).
class TImage {
 public:
  // False when memory ran out (the image is then incomplete).
  bool Append(const void* src, size_t n) {
    if (n > cap_ - size_ && !Grow(n)) return false;
    std::memcpy(p_.get() + size_, src, n);
    size_ += n;
    return true;
  }
  uint8_t* Data() { return p_.get(); }
  size_t Size() const { return size_; }
  void Clear() { size_ = 0; }
  // True when the buffer was let go.
  bool Trim() {
    if (cap_ <= (size_t(8) << 20)) return false;
    p_.reset();
    cap_ = size_ = 0;
    return true;
  }

 private:
  bool Grow(size_t n) {
    size_t want = std::max(size_ + n, std::max<size_t>(cap_ * 2, 64 * 1024));
    std::unique_ptr<uint8_t[]> q(new (std::nothrow) uint8_t[want]);
    if (!q) return false;
    if (size_) std::memcpy(q.get(), p_.get(), size_);
    p_ = std::move(q);
    cap_ = want;
    return true;
  }
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0, size_ = 0;
};

TImage g_image;

// The data records of the image last built: their file, the bytes they cover and where those
// stand in the image (the write-out takes its runs of items from there instead of copying them).
struct TDataRecord {
  int h;
  uint32_t pos, len;
  size_t at;
};
std::vector<TDataRecord> g_dataRecords;
size_t g_dataCursor = 0;

}  // namespace

int FcWriteIntent() {
  g_intentPath.clear();
  g_handles.clear();
  int n = FcItemCount();
  TImage& b = g_image;
  struct TTrim {
    ~TTrim() {
      if (g_image.Trim()) g_dataRecords.clear();
    }
  } trim;
  b.Clear();
  g_dataRecords.clear();
  g_dataCursor = 0;
  uint8_t head0[kHead] = {};
  std::memcpy(head0, kMagic, sizeof kMagic);
  bool ok = b.Append(head0, kHead);
  uint32_t records = 0;
  int lastHandle = -1;  // the handle whose path is in `path`
  std::string path;
  // The record before: its file, whether it holds data, where its count is, the count, its end.
  int recHandle = -1;
  bool lastData = false;
  size_t lastCountAt = 0;
  uint32_t lastCount = 0;
  uint64_t lastEnd = 0;
  // Size items first, then data, as the write-out goes (rule 4 of the header).
  for (int pass = 0; pass < 2; pass++) {
    // The size items are found by handle; the data items in one walk of the table.
    const int count = pass == 0 ? FILE_HANDLE_NUM : n;
    for (int i = 0; i < count; i++) {
      const TCacheItem* it = pass == 0 ? FcSizeItem(i) : FcItem(i);
      if (!it) continue;
      bool size = it->Type == citSetFileSize;
      bool data = it->Type == citInConvMem && it->Len > 0;
      if ((pass == 0 && !size) || (pass == 1 && !data)) continue;
      if (it->Handle != lastHandle) {
        path = PathOf(it->Handle);
        if (path.empty() || path.size() > 0xFFFF) return Fail(EBADF);
        lastHandle = it->Handle;
        if (g_intentPath.empty()) g_intentPath = DirOf(path) + "/" + FcIntentFileName();
        if (std::find(g_handles.begin(), g_handles.end(), it->Handle) == g_handles.end())
          g_handles.push_back(it->Handle);
      }
      // kind, path length, path, two numbers, data: appended as copies (the buffer is never
      // zero-filled first). The path is left out (length 0) when the record before names the same
      // file; data that continue the record before are added to it.
      uint32_t a = size ? it->MinSize : it->Pos, c = size ? it->Pos : it->Len;
      const uint8_t* d = static_cast<const uint8_t*>(it->MemPtr);
      if (data && lastData && recHandle == it->Handle && it->Pos == lastEnd &&
          it->Len <= UINT32_MAX - lastCount) {
        lastCount += it->Len;
        lastEnd += it->Len;
        Put32(b.Data() + lastCountAt, lastCount);
        ok = ok && b.Append(d, it->Len);
        if (!g_dataRecords.empty()) g_dataRecords.back().len += it->Len;
        continue;
      }
      size_t len = recHandle == it->Handle ? 0 : path.size();
      uint8_t head[3 + 8] = {uint8_t(size ? kSize : kData), uint8_t(len), uint8_t(len >> 8)};
      Put32(head + 3, a);
      Put32(head + 7, c);
      ok = ok && b.Append(head, 3) && b.Append(path.data(), len);
      lastCountAt = b.Size() + 4;
      ok = ok && b.Append(head + 3, 8);
      if (data) {
        try {
          g_dataRecords.push_back({it->Handle, it->Pos, it->Len, b.Size()});
        } catch (const std::bad_alloc&) {
          ok = false;
        }
        ok = ok && b.Append(d, it->Len);
      }
      recHandle = it->Handle;
      lastData = data;
      lastCount = c;
      lastEnd = it->Pos + it->Len;
      records++;
    }
    lastHandle = -1;
  }
  if (!ok) {
    g_intentPath.clear();
    return Fail(ENOMEM);
  }
  if (!records) return 0;
  // A run that must wait for a replay takes no more images: nothing of this transaction goes out.
  if (g_kept.stuck) {
    g_intentPath.clear();
    return Fail(EIO);
  }

  // A run left in another directory's intent file is settled first: a file holds one run.
  if (g_kept.images && g_kept.path != g_intentPath)
    if (int e = SettleRun()) {
      g_intentPath.clear();
      return e;
    }
  // The kept intent file is written in place: its name is already on disk.
  bool created = false;
  int fd = KeptFd(g_intentPath);
  if (fd < 0) {
    fd = OpenKept(g_intentPath, &created);
    if (fd < 0) {
      int e = errno;
      g_intentPath.clear();
      return Fail(e);
    }
  }
  if (!g_kept.images) {
    g_kept.run = NewRun();
    g_kept.end = 0;
  }
  g_imageAt = g_kept.end;
  uint8_t* h = b.Data();
  Put32(h + 8, uint32_t(g_kept.run));
  Put32(h + 12, uint32_t(g_kept.run >> 32));
  Put32(h + 16, g_kept.images + 1);
  Put32(h + 20, records);
  uint8_t tail[kTail];
  Put32(tail, FcCrc32c(b.Data(), b.Size()));
  std::memcpy(tail + 4, kEnd, sizeof kEnd);
  if (!b.Append(tail, sizeof tail)) {
    g_intentPath.clear();
    return Fail(ENOMEM);
  }

  g_imageEnd = g_imageAt + off_t(b.Size());
  int e = PwriteAll(fd, b.Data(), b.Size(), g_imageAt);
  if (!e && Forcing() && zfile_os.fdatasync(fd) != 0) e = errno;
  if (!e && Forcing() && created) e = SyncDir(DirOf(g_intentPath));
  if (e) {
    FcDropIntent();
    return Fail(e);
  }
  return 0;
}

const uint8_t* FcIntentData(int h, uint32_t pos, uint32_t len) {
  const size_t n = g_dataRecords.size();
  for (size_t k = 0; k < n; k++) {
    size_t i = (g_dataCursor + k) % n;  // the write-out asks in the records' order
    const TDataRecord& r = g_dataRecords[i];
    if (r.h == h && pos >= r.pos && uint64_t(pos) + len <= uint64_t(r.pos) + r.len) {
      g_dataCursor = i;
      return g_image.Data() + r.at + (pos - r.pos);
    }
  }
  return nullptr;
}

int FcRetireIntent() {
  if (g_intentPath.empty()) return 0;
  // The image joins the run.
  g_kept.images++;
  g_kept.end = g_imageEnd;
  for (int h : g_handles)
    if (std::find(g_kept.handles.begin(), g_kept.handles.end(), h) == g_kept.handles.end())
      g_kept.handles.push_back(h);
  // With fcmNoSysFlush the files stay owed to the owner's flush, and the run with them.
  bool owed = Forcing() && (fc_mode & fcmNoSysFlush) && g_kept.end < off_t(kIntentRunLimit);
  if (!owed)
    if (int e = SettleRun()) return e;  // the write-out stays this process's to replay
  g_intentPath.clear();
  g_handles.clear();
  return 0;
}

void FcDropIntent() {
  if (g_intentPath.empty()) return;
  ClearMagic(g_intentPath, g_imageAt, Forcing());  // the run ends before the image
  g_intentPath.clear();
  g_handles.clear();
}

int FcSettleIntent() {
  if (!g_kept.images || !g_intentPath.empty()) return 0;  // none, or a write-out to replay
  return SettleRun();
}

void FcIntentFileClosing(int h) {
  auto it = std::find(g_kept.handles.begin(), g_kept.handles.end(), h);
  if (it == g_kept.handles.end()) return;
  g_kept.handles.erase(it);
  if (Forcing() && file_force(h) != 0) g_kept.stuck = true;
  // The last file of the run closed and forced: nothing of the run is owed any more (a close
  // writes the file's own state, which a later replay of the run would take back).
  if (g_kept.handles.empty() && g_kept.images && g_intentPath.empty() && !g_kept.stuck) SettleRun();
}

void FcIntentResetForTests() {
  CloseKept();
  g_intentPath.clear();
  g_handles.clear();
}

namespace {

uint32_t Crc32cPortable(uint32_t c, const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  while (n--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
  }
  c = uint32_t(c64);
  while (n--) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}
#endif

}  // namespace

uint32_t FcCrc32c(const void* data, size_t n, bool portable) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction && !portable) return ~Crc32cInstruction(0xFFFFFFFFu, p, n);
#endif
  return ~Crc32cPortable(0xFFFFFFFFu, p, n);
}

const char* FcIntentFileName() {
  static thread_local char name[40];
  std::snprintf(name, sizeof name, "fcintent-%ld.fci", long(getpid()));
  return name;
}

namespace {

// Whether path is the kept intent file with a run of completed write-outs (not one cut short).
bool OwnRunPending(const std::string& path) {
  if (!g_kept.images || !g_intentPath.empty() || g_kept.stuck || g_kept.fd < 0) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == g_kept.dev && st.st_ino == g_kept.ino;
}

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
    std::string path = std::string(dir) + "/" + n;
    // This process's own run, waiting for the owner to force its files, is no failed write-out.
    if (pid == long(getpid()) && OwnRunPending(path)) continue;
    int err = ReplayOne(dir, path);
    if (err && !result) result = err;
  }
  return result;
}
