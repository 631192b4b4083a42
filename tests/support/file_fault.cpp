// Fault injection over the file layer's OS table.
#include "file_fault.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

struct TPlan {
  TFileOp op;
  int k;  // 1-based call that fails; 0 never
  int err;
  bool sticky;
  bool cut;  // the k-th write is cut to half its bytes, then the process ends
  int calls;
};
TPlan g_plan;
TZfileOs g_saved;

// True when this call of kind op fails (errno set).
bool Hit(TFileOp op) {
  if (op != g_plan.op) return false;
  int n = ++g_plan.calls;
  if (g_plan.k <= 0) return false;
  if (n == g_plan.k || (g_plan.sticky && n > g_plan.k)) {
    errno = g_plan.err;
    return true;
  }
  return false;
}

int Open(const char* p, int f, mode_t m) { return Hit(TFileOp::Open) ? -1 : g_saved.open(p, f, m); }
int Close(int fd) {
  if (Hit(TFileOp::Close)) {
    g_saved.close(fd);  // as on Linux: the descriptor is gone even when close reports an error
    errno = g_plan.err;
    return -1;
  }
  return g_saved.close(fd);
}
ssize_t Read(int fd, void* b, size_t n) { return Hit(TFileOp::Read) ? -1 : g_saved.read(fd, b, n); }
// Where a write cut short by a kill ends: the kernel copies a large write page by page, so at
// the last 4 KiB boundary of the file inside the write's second half; half the bytes when there
// is none (or the position is not known).
size_t CutAt(size_t n, off_t p) {
  if (p >= 0) {
    off_t end = (p + off_t(n)) & ~off_t(4095);
    if (end > p + off_t(n / 2) && end < p + off_t(n)) return size_t(end - p);
  }
  return n / 2;
}

// A write call: failed, passed on, or (kCutThenExit) cut inside its bytes with the process ended.
template <class F>
ssize_t WriteCall(size_t n, off_t p, F pass) {
  if (g_plan.cut && g_plan.op == TFileOp::Write) {
    if (++g_plan.calls == g_plan.k) {
      pass(CutAt(n, p));
      _exit(3);
    }
    return pass(n);
  }
  return Hit(TFileOp::Write) ? -1 : pass(n);
}
ssize_t Write(int fd, const void* b, size_t n) {
  return WriteCall(n, -1, [&](size_t m) { return g_saved.write(fd, b, m); });
}
ssize_t Pread(int fd, void* b, size_t n, off_t p) {
  return Hit(TFileOp::Read) ? -1 : g_saved.pread(fd, b, n, p);
}
ssize_t Pwrite(int fd, const void* b, size_t n, off_t p) {
  return WriteCall(n, p, [&](size_t m) { return g_saved.pwrite(fd, b, m, p); });
}
// A gathered write is one write call: it fails, passes, or is cut as one write of its pieces
// joined would be (the first m bytes of the pieces reach the file).
ssize_t Pwritev(int fd, const struct iovec* iov, int n, off_t p) {
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  return WriteCall(total, p, [&](size_t m) -> ssize_t {
    if (m == total) return g_saved.pwritev(fd, iov, n, p);
    std::vector<struct iovec> head;
    for (int i = 0; i < n && m > 0; i++) {
      size_t k = std::min(m, iov[i].iov_len);
      head.push_back({iov[i].iov_base, k});
      m -= k;
    }
    return head.empty() ? 0 : g_saved.pwritev(fd, head.data(), int(head.size()), p);
  });
}
int Ftruncate(int fd, off_t s) { return Hit(TFileOp::Size) ? -1 : g_saved.ftruncate(fd, s); }
int Fsync(int fd) { return Hit(TFileOp::Sync) ? -1 : g_saved.fsync(fd); }
int Fdatasync(int fd) { return Hit(TFileOp::Sync) ? -1 : g_saved.fdatasync(fd); }

void Install(TFileOp op, int k, int err, bool sticky, bool cut = false) {
  g_saved = zfile_os;
  g_plan = TPlan{op, k, err, sticky, cut, 0};
  zfile_os.open = Open;
  zfile_os.close = Close;
  zfile_os.read = Read;
  zfile_os.write = Write;
  zfile_os.pread = Pread;
  zfile_os.pwrite = Pwrite;
  zfile_os.pwritev = Pwritev;
  zfile_os.ftruncate = Ftruncate;
  zfile_os.fsync = Fsync;
  zfile_os.fdatasync = Fdatasync;
}

}  // namespace

TFileFault::TFileFault(TFileOp op, int k, int err, TSpan span) {
  Install(op, k, err, span == kFromThenOn, span == kCutThenExit);
}
TFileFault::~TFileFault() { zfile_os = g_saved; }
int TFileFault::Calls() const { return g_plan.calls; }
bool TFileFault::Fired() const { return g_plan.k > 0 && g_plan.calls >= g_plan.k; }

TFileOpCounter::TFileOpCounter(TFileOp op) { Install(op, 0, 0, false); }
TFileOpCounter::~TFileOpCounter() { zfile_os = g_saved; }
int TFileOpCounter::Calls() const { return g_plan.calls; }
