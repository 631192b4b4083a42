// Fault injection over the file layer's OS table (zfile_os): "the 3rd write fails with ENOSPC",
// "the fsync fails with EIO", "the size change fails". While a TFileFault lives, the calls of its
// kind are counted from 1 over every file; the k-th fails with the given errno (and, with
// kFromThenOn, every later one too, as a full disk would). With kCutThenExit (writes only) the
// k-th write passes on part of its bytes (up to the last 4 KiB boundary of the file in its second
// half, else half) and the process ends there at once (_exit 3), as a kill that lands inside a
// large write leaves the file. Other calls go to the OS unchanged.
// One fault at a time; the destructor (or zfile_reset_for_tests) puts the OS calls back.
#pragma once
#include <cstdint>

#include "qvfile.h"

enum class TFileOp {
  Write,  // write, pwrite and pwritev (one call, its pieces taken as one buffer)
  Read,   // read and pread
  Sync,   // fsync and fdatasync
  Size,   // ftruncate
  Open,   // open (and create)
  Close,  // close
};

class TFileFault {
 public:
  enum TSpan { kOnce, kFromThenOn, kCutThenExit };
  TFileFault(TFileOp op, int k, int err, TSpan span = kOnce);
  ~TFileFault();
  TFileFault(const TFileFault&) = delete;
  TFileFault& operator=(const TFileFault&) = delete;

  int Calls() const;   // calls of the kind so far (failed ones included)
  bool Fired() const;  // the k-th call came
};

// Counts the calls of one kind without failing any (to learn how many a step makes).
class TFileOpCounter {
 public:
  explicit TFileOpCounter(TFileOp op);
  ~TFileOpCounter();
  TFileOpCounter(const TFileOpCounter&) = delete;
  TFileOpCounter& operator=(const TFileOpCounter&) = delete;
  int Calls() const;
};
