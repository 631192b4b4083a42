// The intent file of the write cache. Layout, invariants and order rules: include/qvfintent.h.
#include "qvfintent.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvfcache.h"
#include "qvfile.h"

namespace {

const char kMagic[8] = {'V', 'K', 'F', 'C', 'I', 'N', 'T', '3'};
const char kEnd[8] = {'V', 'K', 'F', 'C', 'E', 'N', 'D', '1'};
enum : uint8_t { kSize = 1, kData = 2 };

// The writer of an image (bytes 24..55 of its head): the boot it ran in, its start time and pid.
struct TWriter {
  uint8_t boot[16];  // /proc/sys/kernel/random/boot_id as 16 bytes; zero when unknown
  uint8_t start[8];  // u64 start time in clock ticks after boot (/proc/<pid>/stat); 0: unknown
  uint8_t pid[4];    // u32
  uint8_t zero[4];
};
static_assert(sizeof(TWriter) == 32, "the writer fields of the image head");

const size_t kWriterPos = 24;
const size_t kHead = kWriterPos + sizeof(TWriter);  // magic, run, number, records, writer
static_assert(kHead == 56, "image head as described in qvfintent.h");
const size_t kRecordHead = 11;         // kind, file number, two numbers
const size_t kTail = 4 + sizeof kEnd;  // CRC, end mark
const uint32_t kStampPos = 128;        // the version stamp of a database file
const size_t kStampLen = 32;

std::string g_intentPath;    // the intent file of the running write-out; empty when none
std::vector<int> g_handles;  // the handles it names
off_t g_imageAt = 0;         // where its image starts
off_t g_imageEnd = 0;        // and where it ends

// The intent file stays open from one transaction to the next: a transaction then writes its image
// in place, with no open, create, close or size change of its own (a size change makes each
// forcing commit the file system's journal). The descriptor is used only while the name still
// leads to the same file: a replay, a test or another tool may have removed or replaced it.
struct TKeptIntent {
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  // The run in the file: its images, all of run `run`, each ending where `ends` says (the
  // run's end last); none when empty.
  uint64_t run = 0;
  std::vector<off_t> ends;
  std::vector<int> handles;  // the handles the run names, not yet forced
  bool stuck =
      false;  // a file of the run could not be forced or the run not cleared: it stays for a replay
};
TKeptIntent g_kept;
std::vector<std::string> g_made;  // the intent files this process opened (removed at its close)

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t(Get32(p + 4)) << 32; }
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v));
  Put32(p + 4, uint32_t(v >> 32));
}

// The boot this system runs in (the kernel's boot id as 16 bytes); false when unknown.
bool BootId(uint8_t out[16]) {
  static uint8_t id[16];
  static int known = -1;
  if (known < 0) {
    known = 0;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, f)) {
        int n = 0;
        for (const char* c = text; *c && n < 32; c++) {
          int v = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
          if (v < 0) continue;
          id[n / 2] = uint8_t(id[n / 2] << 4 | v);
          n++;
        }
        known = n == 32;
      }
      std::fclose(f);
    }
  }
  if (known) std::memcpy(out, id, sizeof id);
  return known == 1;
}

// The start time of process pid in clock ticks after boot (field 22 of /proc/<pid>/stat); 0 when
// it cannot be read (no such process, no /proc). *ended: the process has ended and waits to be
// reaped (it has closed its files).
uint64_t StartTimeOf(long pid, bool* ended) {
  *ended = false;
  char name[40];
  std::snprintf(name, sizeof name, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(name, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* c = std::strrchr(buf, ')');  // the fields follow the name in parentheses
  if (!c || c[1] != ' ') return 0;
  *ended = c[2] == 'Z' || c[2] == 'X';
  // Field 3 (the state) stands at c + 2; the start time is field 22.
  c += 2;
  for (int field = 3; field < 22 && *c; c++)
    if (*c == ' ') field++;
  return std::strtoull(c, nullptr, 10);
}

// This process as the writer of its images.
const TWriter& ThisWriter() {
  static TWriter w;
  static long of = 0;
  long pid = long(getpid());
  if (of != pid) {  // computed again in a child after fork
    std::memset(&w, 0, sizeof w);
    BootId(w.boot);
    bool ended;
    Put64(w.start, StartTimeOf(pid, &ended));
    Put32(w.pid, uint32_t(pid));
    of = pid;
  }
  return w;
}

// A run value not used before by this process, nor (with the clock in it) by one that had its
// number before.
uint64_t NewRun() {
  static uint64_t last = 0;
  struct timespec t;
  uint64_t now = clock_gettime(CLOCK_REALTIME, &t) == 0
                     ? uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec)
                     : 0;
  last = std::max(last + 1, now);
  return last;
}

// The path of file `path` (absolute) relative to directory `dir` (absolute): its name when it
// stands in dir, else with "../" for each step up.
std::string RelativePath(const std::string& dir, const std::string& path) {
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t e = p.find('/', i);
      if (e == std::string::npos) e = p.size();
      if (e > i) parts.push_back(p.substr(i, e - i));
      i = e + 1;
    }
    return parts;
  };
  std::vector<std::string> d = split(dir), f = split(path);
  size_t common = 0;
  while (common < d.size() && common + 1 < f.size() && d[common] == f[common]) common++;
  std::string rel;
  for (size_t i = common; i < d.size(); i++) rel += "../";
  for (size_t i = common; i < f.size(); i++) rel += (i > common ? "/" : "") + f[i];
  return rel;
}

// What a file holds before a write-out, as an image records it: its length (u32, little-endian,
// at len) and the kStampLen bytes at kStampPos (zero past its end, at stamp). 0 or an errno value.
int FileIdentityOfFd(int fd, uint8_t* len, uint8_t* stamp) {
  struct stat st;
  if (zfile_os.fstat(fd, &st) != 0) return errno;
  Put32(len, st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size));
  std::memset(stamp, 0, kStampLen);
  size_t got = 0;
  while (got < kStampLen) {
    ssize_t r = zfile_os.pread(fd, stamp + got, kStampLen - got, off_t(kStampPos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) break;
    got += size_t(r);
  }
  return 0;
}

int FileIdentity(int h, uint8_t* len, uint8_t* stamp) {
  FILE_HANDLE fd = _get_fhandle(h);
  if (fd <= 0) return EBADF;
  return FileIdentityOfFd(fd, len, stamp);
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
  if (std::find(g_made.begin(), g_made.end(), path) == g_made.end()) g_made.push_back(path);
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
// empty) and the tails (check sum and end mark) of the images that end at `ends`, forced when
// `force`; 0 or an errno value. So the file keeps no tail but those of its run's images (rule 1 of
// the header): a later image written over these bytes and cut short meets no end mark in them. A
// tail past the file's end is left alone (a write cut short did not reach it). The kept descriptor
// when it still is the file under that name, else the name is opened (and the file kept: its
// magic is cleared, the tails are none of its own); no file: nothing to clear. path and ends are
// copies: the kept file's own (g_kept) are reset when it is let go here.
int ClearImages(std::string path, off_t pos, std::vector<off_t> ends, bool force) {
  int fd = KeptFd(path);
  const bool kept = fd >= 0;
  if (!kept) {
    CloseKept();
    fd = zfile_os.open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    if (!Keep(path, fd)) return errno;
  }
  static const uint8_t zero[std::max(sizeof kMagic, kTail)] = {};
  int e = PwriteAll(fd, zero, sizeof kMagic, pos);
  struct stat st = {};
  if (!e && kept && !ends.empty() && zfile_os.fstat(fd, &st) != 0) e = errno;
  for (size_t i = 0; !e && kept && i < ends.size(); i++)
    if (ends[i] <= st.st_size) e = PwriteAll(fd, zero, kTail, ends[i] - off_t(kTail));
  if (!e && force && zfile_os.fdatasync(fd) != 0) e = errno;
  return e;
}

// Forces the files the run names (those not forced since their last change) and empties it; 0 or
// the error of a forcing (then the run stays). A run of which a file could not be forced at its
// close, or whose clearing failed, stays until a replay, and settling it fails (EIO).
int SettleRun() {
  int err = g_kept.stuck ? EIO : 0;
  if (Forcing())
    for (int h : g_kept.handles)
      if (_get_fhandle(h) > 0)
        if (int e = file_force(h)) err = e;
  if (err) return Fail(err);
  g_kept.handles.clear();
  if (g_kept.ends.empty() || g_kept.fd < 0) return 0;
  if (int e = ClearImages(g_kept.path, 0, g_kept.ends, Forcing())) {
    // The magic at 0 may be cleared already: an image appended behind it would never be replayed.
    g_kept.stuck = true;
    return Fail(e);
  }
  g_kept.ends.clear();
  return 0;
}

// One file of an image: its path relative to the intent file's directory and what it held when
// the image was made (its length and the 32 bytes at kStampPos, the version stamp of a database
// file).
struct TFileId {
  std::string path;
  uint32_t length = 0;
  uint8_t stamp[kStampLen] = {};
};

struct TRecord {
  uint8_t kind;
  size_t file;    // index into the run's files
  uint32_t a, b;  // size: smallest, final; data: position, count
  const uint8_t* data;
  uint32_t image;  // the image's number in its run
};

// A parsed run: its files (each once, by path) with what each image found in them, its records.
struct TRun {
  struct TFile {
    std::string path;
    std::vector<TFileId> seen;  // one per image that names the file
  };
  std::vector<TFile> files;
  std::vector<TRecord> records;
  TWriter writer;
};

// What stands at a position of an intent file.
enum TImageState {
  kNoImage,       // none: the run ends before it (no magic or a cleared one, another run's image,
                  // one out of turn, the part of an image a write cut short left)
  kWholeImage,    // a complete image
  kDamagedImage,  // written whole, changed since (rule 1 of qvfintent.h)
};

// The records and files of the image at `start` (whole head inside f) as its lengths lay them out,
// in `recs` and `ids` (records of image `number`, file numbers the image's own), and where its
// tail starts in *tail. False when the lengths cannot be followed to a whole tail inside the file.
bool ReadLayout(const std::vector<uint8_t>& f, size_t start, uint32_t number, size_t* tail,
                std::vector<TRecord>* recs, std::vector<TFileId>* ids) {
  const size_t limit = f.size() - kTail;  // the image ends before the tail
  const uint32_t n = Get32(&f[start + 20]);
  size_t p = start + kHead;
  for (uint32_t i = 0; i < n; i++) {
    if (p > limit || limit - p < kRecordHead) return false;
    TRecord r;
    r.kind = f[p];
    r.file = f[p + 1] | f[p + 2] << 8;
    r.a = Get32(&f[p + 3]);
    r.b = Get32(&f[p + 7]);
    p += kRecordHead;
    if (r.kind != kSize && r.kind != kData) return false;
    r.data = nullptr;
    r.image = number;
    if (r.kind == kData) {
      if (limit - p < r.b) return false;
      r.data = &f[p];
      p += r.b;
    }
    recs->push_back(r);
  }
  if (p > limit || limit - p < 2) return false;
  size_t nfiles = f[p] | f[p + 1] << 8;
  p += 2;
  for (size_t i = 0; i < nfiles; i++) {
    if (p > limit || limit - p < 2) return false;
    size_t len = f[p] | f[p + 1] << 8;
    p += 2;
    if (len == 0 || limit - p < len + 4 + kStampLen) return false;
    TFileId id;
    id.path.assign(reinterpret_cast<const char*>(&f[p]), len);
    p += len;
    id.length = Get32(&f[p]);
    std::memcpy(id.stamp, &f[p + 4], kStampLen);
    p += 4 + kStampLen;
    ids->push_back(id);
  }
  if (p > limit) return false;
  *tail = p;
  return true;
}

// Whether the end mark's bytes at e are what a write cut inside them leaves over a cleared tail:
// the end mark's first bytes, then zeros.
bool EndMarkCut(const uint8_t* e) {
  size_t i = 0;
  while (i < sizeof kEnd && e[i] == kEnd[i]) i++;
  while (i < sizeof kEnd && e[i] == 0) i++;
  return i == sizeof kEnd;
}

// Whether an end mark stands anywhere in f from position p on.
bool EndMarkFrom(const std::vector<uint8_t>& f, size_t p) {
  return p < f.size() &&
         std::search(f.begin() + long(p), f.end(), kEnd, kEnd + sizeof kEnd) != f.end();
}

// Parses the image at *p0 of a run (run value *run, number `number`; the first sets *run) into
// `out`; anything but kWholeImage when it is not one (then `out` is left as it was). Rule 1 of
// qvfintent.h tells a write cut short from damage.
TImageState ParseImage(const std::vector<uint8_t>& f, size_t* p0, uint64_t* run, uint32_t number,
                       TRun* out) {
  size_t p = *p0;
  // Shorter than any image's head and tail: the file ends inside one cut short.
  if (f.size() < p || f.size() - p < kHead + kTail) return kNoImage;
  const uint8_t* h = &f[p];
  // A cleared magic (the run was emptied, or the image dropped before its write-out began), also
  // one whose clearing was cut short: zeros, then the rest of the magic (a write cut inside it
  // leaves its first bytes). A zero after a byte of the magic is a change: below, with its tail
  // where its lengths lead, it is damage.
  size_t zeros = 0;
  while (zeros < sizeof kMagic && h[zeros] == 0) zeros++;
  if (zeros > 0 && std::memcmp(h + zeros, kMagic + zeros, sizeof kMagic - zeros) == 0)
    return kNoImage;
  // Another run's image, or one out of turn, ends the run; written whole with a failing check it
  // is this run's image damaged in its head.
  const bool inTurn = std::memcmp(h, kMagic, sizeof kMagic) == 0 && Get32(h + 16) == number &&
                      (number == 1 || Get64(h + 8) == *run);
  size_t tail = 0;
  std::vector<TRecord> recs;
  std::vector<TFileId> ids;
  const bool led = ReadLayout(f, p, number, &tail, &recs, &ids);
  const bool checks = led && FcCrc32c(h, tail - p) == Get32(&f[tail]);
  if (!led || std::memcmp(&f[tail + 4], kEnd, sizeof kEnd) != 0) {
    // No end mark where its lengths lead. This run's next image is one written whole and changed
    // since when every byte before its end mark checks and the end mark is not what a write cut
    // inside it leaves, or when an end mark stands after its start (its lengths were changed);
    // else it is the part of an image that a write cut short left.
    if (!inTurn) return kNoImage;
    if (checks && !EndMarkCut(&f[tail + 4])) return kDamagedImage;
    return EndMarkFrom(f, p + kHead) ? kDamagedImage : kNoImage;
  }
  if (!checks) return kDamagedImage;
  if (!inTurn) return kNoImage;
  for (const TRecord& r : recs)
    if (r.file >= ids.size()) return kDamagedImage;
  std::vector<size_t> index;  // the image's file number -> the run's
  for (const TFileId& id : ids) {
    size_t k = 0;
    while (k < out->files.size() && out->files[k].path != id.path) k++;
    if (k == out->files.size()) out->files.push_back({id.path, {}});
    out->files[k].seen.push_back(id);
    index.push_back(k);
  }
  for (TRecord& r : recs) r.file = index[r.file];
  if (number == 1) std::memcpy(&out->writer, h + kWriterPos, sizeof out->writer);
  out->records.insert(out->records.end(), recs.begin(), recs.end());
  *run = Get64(h + 8);
  *p0 = tail + kTail;
  return kWholeImage;
}

// Parses the run of an intent file; false when it is empty. *damaged: the image that ends the run
// was written whole and changed since.
bool Parse(const std::vector<uint8_t>& f, TRun* out, bool* damaged) {
  size_t p = 0;
  uint64_t run = 0;
  for (uint32_t number = 1;; number++) {
    TImageState st = ParseImage(f, &p, &run, number, out);
    if (st != kWholeImage) {
      *damaged = st == kDamagedImage;
      return number > 1;
    }
  }
}

}  // namespace

namespace {

// The image being built. Its own bytes (the head, the record heads, short data, the file table,
// the tail) are appended without zero-filling to a buffer kept from one transaction to the next
// (one above 32 MiB is let go at the end); the longer data of held items stay where they are and
// the image is written from its pieces in one gathered write: the buffer's stretches with the
// items' bytes between them, the same bytes in the same order as the image laid out in one piece.
class TImage {
 public:
  // False when memory ran out (the image is then incomplete).
  bool Append(const void* src, size_t n) {
    if (n > cap_ - size_ && !Grow(n)) return false;
    std::memcpy(p_.get() + size_, src, n);
    size_ += n;
    return true;
  }
  // Room for n bytes in all before an image is built (no copy of a half-built image on the way);
  // a buffer that must grow at least doubles, as the images of a growing file do.
  bool Reserve(size_t n) { return n <= cap_ || Grow(n - size_); }
  uint8_t* Data() { return p_.get(); }
  size_t Size() const { return size_; }
  void Clear() { size_ = 0; }
  // True when the buffer was let go (kept up to 32 MiB: the next image is likely as large).
  bool Trim() {
    if (cap_ <= (size_t(32) << 20)) return false;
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

// The pieces of the image: a stretch of the buffer (at: its start there) or held bytes (p).
struct TPiece {
  const uint8_t* p;
  size_t at, len;
};
// Data shorter than this are copied into the buffer: a piece of its own would cost more than
// the copy.
constexpr size_t kPieceMin = 256;
// At most this many pieces: the image goes out in one write (later data are copied).
constexpr size_t kPiecesMax = FILE_IOV_MAX;

class TPieces {
 public:
  void Clear() {
    v_.clear();
    from_ = 0;
  }
  // Appends n bytes at d to the image: as a piece of their own, else copied. False when memory
  // ran out.
  bool Data(TImage& b, const uint8_t* d, size_t n) {
    if (n < kPieceMin || v_.size() + 3 > kPiecesMax) return b.Append(d, n);
    if (b.Size() == from_ && !v_.empty() && v_.back().p && v_.back().p + v_.back().len == d) {
      v_.back().len += n;  // held bytes that lie right after the piece before
      return true;
    }
    try {
      if (b.Size() > from_) v_.push_back({nullptr, from_, b.Size() - from_});
      v_.push_back({d, 0, n});
    } catch (const std::bad_alloc&) {
      return false;
    }
    from_ = b.Size();
    return true;
  }
  // The CRC of the image so far.
  uint32_t Crc(TImage& b) const {
    uint32_t c = 0;
    for (const TPiece& q : v_) c = FcCrc32c(q.p ? q.p : b.Data() + q.at, q.len, false, c);
    return FcCrc32c(b.Data() + from_, b.Size() - from_, false, c);
  }
  // The pieces of the whole image for one write (at most kPiecesMax); false when memory ran out.
  bool Vector(TImage& b, std::vector<struct iovec>* out) const {
    try {
      out->clear();
      for (const TPiece& q : v_)
        out->push_back({const_cast<uint8_t*>(q.p ? q.p : b.Data() + q.at), q.len});
      if (b.Size() > from_) out->push_back({b.Data() + from_, b.Size() - from_});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  std::vector<TPiece> v_;
  size_t from_ = 0;  // where the buffer's stretch not yet in v_ starts
};
TPieces g_pieces;
std::vector<struct iovec> g_iov;

// Writes all the bytes of iov[0..n) at pos of fd through the file layer's OS table (one gathered
// write unless the system takes less); 0 or an errno value.
int PwritevAll(int fd, struct iovec* iov, int n, off_t pos) {
  while (n > 0) {
    ssize_t w = zfile_os.pwritev(fd, iov, n, pos);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    pos += w;
    for (size_t left = size_t(w); left > 0;) {
      size_t k = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + k;
      iov->iov_len -= k;
      left -= k;
      if (iov->iov_len == 0) {
        iov++;
        n--;
      }
    }
    while (n > 0 && iov->iov_len == 0) {
      iov++;
      n--;
    }
  }
  return 0;
}

}  // namespace

int FcWriteIntent() {
  // A write-out of this process that was cut short (its image neither retired nor dropped) leaves
  // its run for the replay (rule 7 of the header): a later image would take its place in the file.
  // (While the name still leads to the kept file: a file replayed or moved away by another
  // process is no longer this process's to keep.)
  if (!g_intentPath.empty() && KeptFd(g_intentPath) >= 0) g_kept.stuck = true;
  g_intentPath.clear();
  g_handles.clear();
  int n = FcItemCount();
  TImage& b = g_image;
  TPieces& pieces = g_pieces;
  struct TTrim {
    ~TTrim() {
      g_image.Trim();
      g_pieces.Clear();
    }
  } trim;
  b.Clear();
  pieces.Clear();
  // Every record's head, the head, the tail, room for a file table of usual paths and for the
  // data that are copied: a failure here only leaves the growing to Append.
  b.Reserve(kHead + size_t(n) * (kRecordHead + kPieceMin) + 4096 + kTail);
  uint8_t head0[kHead] = {};
  std::memcpy(head0, kMagic, sizeof kMagic);
  std::memcpy(head0 + kWriterPos, &ThisWriter(), sizeof(TWriter));
  bool ok = b.Append(head0, kHead);
  uint32_t records = 0;
  // The files of the image in the order met (g_handles) and their absolute paths.
  std::vector<std::string> paths;
  size_t file = 0;  // the file number of the record's handle
  int lastHandle = -1;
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
        auto at = std::find(g_handles.begin(), g_handles.end(), it->Handle);
        file = size_t(at - g_handles.begin());
        if (at == g_handles.end()) {
          std::string path = _get_fhandle_path(it->Handle);
          if (path.empty() || g_handles.size() >= 0xFFFF) {
            g_intentPath.clear();
            return Fail(EBADF);
          }
          if (g_intentPath.empty()) g_intentPath = DirOf(path) + "/" + FcIntentFileName();
          try {
            g_handles.push_back(it->Handle);
            paths.push_back(path);
          } catch (const std::bad_alloc&) {
            g_intentPath.clear();
            return Fail(ENOMEM);
          }
        }
        lastHandle = it->Handle;
      }
      // kind, file number, two numbers, data: appended as copies (the buffer is never
      // zero-filled first). Data that continue the record before are added to it.
      uint32_t a = size ? it->MinSize : it->Pos, c = size ? it->Pos : it->Len;
      const uint8_t* d = static_cast<const uint8_t*>(it->MemPtr);
      if (data && lastData && recHandle == it->Handle && it->Pos == lastEnd &&
          it->Len <= UINT32_MAX - lastCount) {
        lastCount += it->Len;
        lastEnd += it->Len;
        Put32(b.Data() + lastCountAt, lastCount);
        ok = ok && pieces.Data(b, d, it->Len);
        continue;
      }
      uint8_t head[kRecordHead] = {uint8_t(size ? kSize : kData), uint8_t(file),
                                   uint8_t(file >> 8)};
      Put32(head + 3, a);
      Put32(head + 7, c);
      lastCountAt = b.Size() + 7;
      ok = ok && b.Append(head, kRecordHead);
      if (data) ok = ok && pieces.Data(b, d, it->Len);
      recHandle = it->Handle;
      lastData = data;
      lastCount = c;
      lastEnd = it->Pos + it->Len;
      records++;
    }
    lastHandle = -1;
  }
  // The file table: each file by its path relative to the intent file's directory, with the
  // length and the stamp it has before the write-out (what a replay must find there).
  if (records) {
    const std::string dir = DirOf(g_intentPath);
    uint8_t count[2] = {uint8_t(g_handles.size()), uint8_t(g_handles.size() >> 8)};
    ok = ok && b.Append(count, 2);
    for (size_t k = 0; ok && k < g_handles.size(); k++) {
      std::string rel = RelativePath(dir, paths[k]);
      uint8_t id[2 + 4 + kStampLen] = {};
      if (rel.empty() || rel.size() > 0xFFFF) {
        g_intentPath.clear();
        return Fail(EBADF);
      }
      id[0] = uint8_t(rel.size());
      id[1] = uint8_t(rel.size() >> 8);
      if (int e = FileIdentity(g_handles[k], id + 2, id + 6)) {
        g_intentPath.clear();
        return Fail(e);
      }
      ok = b.Append(id, 2) && b.Append(rel.data(), rel.size()) && b.Append(id + 2, 4 + kStampLen);
    }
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
  if (!g_kept.ends.empty() && g_kept.path != g_intentPath)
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
  if (g_kept.ends.empty()) g_kept.run = NewRun();
  g_imageAt = g_kept.ends.empty() ? 0 : g_kept.ends.back();
  uint8_t* h = b.Data();
  Put32(h + 8, uint32_t(g_kept.run));
  Put32(h + 12, uint32_t(g_kept.run >> 32));
  Put32(h + 16, uint32_t(g_kept.ends.size() + 1));
  Put32(h + 20, records);
  uint8_t tail[kTail];
  Put32(tail, pieces.Crc(b));
  std::memcpy(tail + 4, kEnd, sizeof kEnd);
  if (!b.Append(tail, sizeof tail) || !pieces.Vector(b, &g_iov)) {
    g_intentPath.clear();
    return Fail(ENOMEM);
  }

  size_t size = 0;
  for (const struct iovec& v : g_iov) size += v.iov_len;
  g_imageEnd = g_imageAt + off_t(size);
  int e = PwritevAll(fd, g_iov.data(), int(g_iov.size()), g_imageAt);
  if (!e && Forcing() && zfile_os.fdatasync(fd) != 0) e = errno;
  if (!e && Forcing() && created) e = SyncDir(DirOf(g_intentPath));
  if (e) {
    FcDropIntent();
    return Fail(e);
  }
  return 0;
}

int FcRetireIntent() {
  if (g_intentPath.empty()) return 0;
  // The image joins the run.
  g_kept.ends.push_back(g_imageEnd);
  for (int h : g_handles)
    if (std::find(g_kept.handles.begin(), g_kept.handles.end(), h) == g_kept.handles.end())
      g_kept.handles.push_back(h);
  // With fcmNoSysFlush the files stay owed to the owner's flush, and the run with them.
  bool owed = Forcing() && (fc_mode & fcmNoSysFlush) && g_imageEnd < off_t(kIntentRunLimit);
  if (!owed)
    if (int e = SettleRun()) return e;  // the write-out stays this process's to replay
  g_intentPath.clear();
  g_handles.clear();
  return 0;
}

void FcDropIntent() {
  if (g_intentPath.empty()) return;
  ClearImages(g_intentPath, g_imageAt, {g_imageEnd}, Forcing());  // the run ends before it
  g_intentPath.clear();
  g_handles.clear();
}

int FcSettleIntent() {
  if (g_kept.ends.empty() || !g_intentPath.empty()) return 0;  // none, or a write-out to replay
  return SettleRun();
}

void FcIntentFileClosing(int h) {
  auto it = std::find(g_kept.handles.begin(), g_kept.handles.end(), h);
  if (it == g_kept.handles.end()) return;
  g_kept.handles.erase(it);
  if (Forcing() && file_force(h) != 0) g_kept.stuck = true;
  // The last file of the run closed and forced: nothing of the run is owed any more (a close
  // writes the file's own state, which a later replay of the run would take back).
  if (g_kept.handles.empty() && !g_kept.ends.empty() && g_intentPath.empty() && !g_kept.stuck)
    SettleRun();
}

void FcIntentRemoveIdle() {
  std::vector<std::string> keep;
  for (const std::string& path : g_made) {
    // A write-out running or cut short, or a run still owed to the owner's flush: the file stays.
    bool held =
        path == g_intentPath || (path == g_kept.path && (!g_kept.ends.empty() || g_kept.stuck));
    if (held) {
      keep.push_back(path);
      continue;
    }
    if (path == g_kept.path) CloseKept();
    ::unlink(path.c_str());
  }
  g_made.swap(keep);
}

void FcIntentResetForTests() {
  g_made.clear();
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
__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(uint32_t c, const uint8_t* p,
                                                             size_t n) {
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

uint32_t FcCrc32c(const void* data, size_t n, bool portable, uint32_t prior) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction && !portable) return ~Crc32cInstruction(~prior, p, n);
#endif
  return ~Crc32cPortable(~prior, p, n);
}

const char* FcIntentFileName() {
  static thread_local char name[40];
  std::snprintf(name, sizeof name, "fcintent-%ld.fci", long(getpid()));
  return name;
}

namespace {

// Whether path is the kept intent file with a run of completed write-outs (not one cut short).
bool OwnRunPending(const std::string& path) {
  if (g_kept.ends.empty() || !g_intentPath.empty() || g_kept.stuck || g_kept.fd < 0) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == g_kept.dev && st.st_ino == g_kept.ino;
}

// Reads the whole file at path into f; 0, or an errno value (ENOENT: gone meanwhile).
int ReadAll(const std::string& path, std::vector<uint8_t>* f, size_t limit = SIZE_MAX) {
  int fd = zfile_os.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  uint8_t buf[65536];
  while (f->size() < limit) {
    ssize_t n = zfile_os.read(fd, buf, std::min(sizeof buf, limit - f->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      zfile_os.close(fd);
      return e;
    }
    if (n == 0) break;
    f->insert(f->end(), buf, buf + n);
  }
  zfile_os.close(fd);
  return 0;
}

// The stamps a file named by a run may hold after any part of the run's write-outs: the stamp each
// image found, and that stamp with the image's data over it.
std::vector<std::array<uint8_t, kStampLen>> StampsOf(const TRun& run, size_t file) {
  std::vector<std::array<uint8_t, kStampLen>> out;
  const TRun::TFile& f = run.files[file];
  uint32_t image = 0;
  size_t seen = 0;
  std::array<uint8_t, kStampLen> after{};
  for (const TRecord& r : run.records) {
    if (r.file != file) continue;
    if (r.image != image) {  // the first record of this file in the next image
      if (image) out.push_back(after);
      if (seen >= f.seen.size()) break;
      std::memcpy(after.data(), f.seen[seen].stamp, kStampLen);
      out.push_back(after);
      seen++;
      image = r.image;
    }
    if (r.kind != kData) continue;
    uint64_t lo = std::max<uint64_t>(r.a, kStampPos),
             hi = std::min<uint64_t>(uint64_t(r.a) + r.b, kStampPos + kStampLen);
    if (lo < hi) std::memcpy(after.data() + (lo - kStampPos), r.data + (lo - r.a), size_t(hi - lo));
  }
  if (image) out.push_back(after);
  return out;
}

// Why file `file` of the run does not match what stands at its path now (open as h): the file
// of another database, a restored copy, one changed since; empty when it matches.
std::string Mismatch(const TRun& run, size_t file, int h) {
  uint8_t lenb[4], stamp[kStampLen];
  FILE_HANDLE fd = _get_fhandle(h);
  if (fd <= 0 || FileIdentityOfFd(fd, lenb, stamp) != 0) return "cannot be examined";
  const uint32_t len = Get32(lenb);
  const TRun::TFile& f = run.files[file];
  bool lenOk = false;
  for (const TFileId& id : f.seen) lenOk = lenOk || id.length == len;
  // Sizes set, and any length a data write past the old end could leave: a write cut short (a
  // kill lands inside a large write, a disk fills) ends the file anywhere inside the bytes it
  // added. The old end of an image's data is the size its size record set (sizes go out first),
  // else the length the image found. A length inside bytes that were rewritten within the old
  // end is none a write-out leaves (a copy restored from before the run may have it).
  uint32_t image = 0;
  size_t seen = 0;
  uint64_t oldEnd = 0;
  for (const TRecord& r : run.records) {
    if (r.file != file) continue;
    if (r.image != image) {  // the first record of this file in the next image
      image = r.image;
      oldEnd = seen < f.seen.size() ? f.seen[seen].length : 0;
      seen++;
    }
    if (r.kind == kSize) {
      lenOk = lenOk || r.a == len || r.b == len;
      oldEnd = r.b;
    } else {
      lenOk = lenOk || (std::max<uint64_t>(r.a, oldEnd) < len && len <= uint64_t(r.a) + r.b);
    }
  }
  if (!lenOk)
    return "its length " + std::to_string(len) + " is none the write-out started from or set";
  for (const auto& s : StampsOf(run, file))
    if (std::memcmp(s.data(), stamp, kStampLen) == 0) return std::string();
  return "its version stamp is not the one the write-out found";
}

// Sets the intent file at path aside under a name that says its files did not match; the name
// used, or empty when it could not be moved (then it is removed: it must never be replayed).
std::string SetAside(const char* dir, const std::string& path) {
  for (int k = 1; k < 100; k++) {
    std::string to = path + ".unmatched" + (k > 1 ? "." + std::to_string(k) : std::string());
    if (access(to.c_str(), F_OK) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) == 0) {
      SyncDir(dir);
      return to;
    }
    break;
  }
  zfile_os.unlink(path.c_str());
  SyncDir(dir);
  return std::string();
}

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Sets a damaged intent file aside as "<name>.unreadableN" for a person to look at; the name used,
// or empty when it could not be moved (then it stays where it is: it is never removed).
std::string SetAsideDamaged(const char* dir, const std::string& path) {
  for (int k = 1; k < 100; k++) {
    std::string to = path + ".unreadable" + std::to_string(k);
    if (access(to.c_str(), F_OK) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) != 0) return std::string();
    SyncDir(dir);
    return to;
  }
  errno = EEXIST;  // every name taken
  return std::string();
}

// Replays one intent file (see FcReplayIntent).
int ReplayOne(const char* dir, const std::string& path, bool setAsideDamaged) {
  std::vector<uint8_t> f;
  if (int e = ReadAll(path, &f)) return e == ENOENT ? 0 : Fail(e);
  TRun run;
  bool damaged = false;
  const bool any = Parse(f, &run, &damaged);
  if (damaged && !setAsideDamaged) {
    // Written whole, so its write-out may have begun: dropping it could lose the changes it
    // carries. Nothing is replayed and the file stays for the repair.
    RecoveryNote(
        "%s/%s: an intent file of the write cache is damaged (written whole, its check fails); it "
        "is kept, nothing of it was replayed",
        dir, BaseOf(path).c_str());
    return BAD_VFILE;
  }
  if (!any && !damaged) {
    // Incomplete: nothing of it reached a file (rule 2).
    zfile_os.unlink(path.c_str());
    return 0;
  }
  // Every file is opened (and write-locked) before any is changed, and must be the file the run
  // was written for (rule 6).
  std::vector<int> open;
  int err = 0;
  std::string why;
  for (size_t k = 0; k < run.files.size(); k++) {
    std::string p = std::string(dir) + "/" + run.files[k].path;
    int h = file_open(p.c_str(), FILE_RDWR_EX);
    if (h < 0) {
      int code = zfile_errno ? zfile_errno : QVFILE_NO_FILE;
      if (code == QVFILE_NO_FILE || code == QVFILE_NO_PATH) {
        why = run.files[k].path + ": missing";
      } else {
        err = code;
      }
      break;
    }
    open.push_back(h);
    std::string m = Mismatch(run, k, h);
    if (!m.empty()) {
      why = run.files[k].path + ": " + m;
      break;
    }
  }
  if (!err && why.empty()) {
    for (size_t i = 0; !err && i < run.records.size(); i++) {
      const TRecord& r = run.records[i];
      int h = open[r.file];
      if (r.kind == kSize) {
        if ((r.a < r.b && !file_new_size_nc(h, r.a)) || !file_new_size_nc(h, r.b))
          err = zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
        continue;
      }
      if (file_seek(h, int32_t(r.a), FILE_SETPOS) != r.a || file_write_nc(h, r.data, r.b) != r.b)
        err = zfile_errno ? zfile_errno : QVFILE_WRITE_ERR;
    }
  }
  for (int h : open) {
    if (!err && why.empty()) {
      FILE_HANDLE ofd = _get_fhandle(h);
      if (ofd > 0 && zfile_os.fsync(ofd) != 0) err = Fail(errno);
    }
    file_close(h);
  }
  if (err) return err;
  if (!why.empty()) {
    std::string to = SetAside(dir, path);
    RecoveryNote(
        "%s/%s: a write-out cut short was not replayed (%s); %s; the database is "
        "recovered as after an unclean close",
        dir, BaseOf(path).c_str(), why.c_str(),
        to.empty() ? "removed" : ("set aside as " + BaseOf(to)).c_str());
    return 0;
  }
  if (damaged) {
    // The images before the damaged one were replayed; its own changes cannot be.
    std::string to = SetAsideDamaged(dir, path);
    if (to.empty()) return Fail(errno ? errno : EIO);
    RecoveryNote(
        "%s/%s: an intent file of the write cache is damaged (written whole, its check fails); set "
        "aside as %s; %zu changes to %zu files before the damaged image were replayed, the "
        "changes it carried are not",
        dir, BaseOf(path).c_str(), BaseOf(to).c_str(), run.records.size(), run.files.size());
    return 0;
  }
  if (zfile_os.unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errno);
  if (int e = SyncDir(dir)) return Fail(e);
  RecoveryNote("%s/%s: a write-out cut short was finished (%zu changes to %zu files)", dir,
               BaseOf(path).c_str(), run.records.size(), run.files.size());
  return 0;
}

// Whether the writer of an intent file (pid from its name; head: its first bytes) may still be
// writing: the process exists, has not ended, and is the one that wrote the file (same boot, same
// start time), not another that got its pid later. A process that has ended but is not yet
// reaped (a zombie) has closed its files: its write-out is over.
bool Alive(long pid, const std::vector<uint8_t>& head) {
  TWriter w;
  bool known = head.size() >= kHead;
  if (known) {
    std::memcpy(&w, &head[kWriterPos], sizeof w);
    static const uint8_t zero[4] = {};
    known = Get32(w.pid) == uint32_t(pid) && std::memcmp(w.zero, zero, sizeof zero) == 0;
  }
  uint8_t boot[16];
  static const uint8_t noBoot[16] = {};
  if (known && std::memcmp(w.boot, noBoot, sizeof boot) != 0 && BootId(boot) &&
      std::memcmp(w.boot, boot, sizeof boot) != 0)
    return false;  // written before this boot
  if (kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  bool ended = false;
  uint64_t start = StartTimeOf(pid, &ended);
  if (ended) return false;
  if (known && start && Get64(w.start) && start != Get64(w.start)) return false;  // pid reused
  return true;  // running, or no way to tell: taken as running
}

}  // namespace

int FcReplayIntent(const char* dir, bool setAsideDamaged) {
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
  std::sort(names.begin(), names.end());
  int result = 0;
  for (const std::string& n : names) {
    char* end = nullptr;
    long pid = std::strtol(n.c_str() + 9, &end, 10);
    if (!end || std::strcmp(end, ".fci") != 0 || pid <= 0) continue;
    std::string path = std::string(dir) + "/" + n;
    bool mine = false;
    if (pid == long(getpid())) {
      // This process's own run, waiting for the owner to force its files, is no failed write-out.
      if (OwnRunPending(path)) continue;
      struct stat st;
      mine = g_kept.fd >= 0 && ::stat(path.c_str(), &st) == 0 && st.st_dev == g_kept.dev &&
             st.st_ino == g_kept.ino;
    } else {
      // A live process's intent file belongs to a write-out that may be running.
      std::vector<uint8_t> head;
      if (int e = ReadAll(path, &head, kHead)) {
        if (e != ENOENT && !result) result = Fail(e);
        continue;
      }
      if (Alive(pid, head)) continue;
    }
    int err = ReplayOne(dir, path, setAsideDamaged);
    if (err && !result) result = err;
    // This process's run that waited for the replay is in the files: its transactions write out
    // again.
    if (!err && mine) {
      CloseKept();
      g_intentPath.clear();
      g_handles.clear();
    }
  }
  return result;
}

namespace {
std::vector<std::string> g_notes;
}  // namespace

void RecoveryNote(const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (g_notes.size() < 1000) g_notes.push_back(text);
}

std::vector<std::string> TakeRecoveryNotes() {
  std::vector<std::string> out;
  out.swap(g_notes);
  return out;
}
