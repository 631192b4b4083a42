// Helpers of the data-set tests: a scratch directory, the independent checker, file patching.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fab_logdat.h"
#include "fab_vfile.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "run_oracle.h"
#include "scratch.h"

namespace vft {

inline void ResetAll() {
  zfile_reset_for_tests();
  it_log_dat_reset_for_tests();
  it_vfile_reset_globals();
}

// Runs the checker; its standard output goes to *out, the result is its exit status.
inline int RunChecker(const std::string& path, const std::string& opts, std::string* out = nullptr,
                      std::string* err = nullptr) {
  std::string e = path + ".chk.err";
  // The system's interpreter when there is one: a version manager's wrapper costs more than
  // the check.
  static const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::string cmd = python + " " + std::string(VK_SOURCE_DIR) + "/tests/fab_var/check_dbf.py " +
                    opts + " '" + path + "' 2>'" + e + "'";
  int rc = -1;
  std::string o = RunCommand(cmd, &rc);
  if (out) *out = o;
  std::string errs = ReadFileText(e);
  if (err) *err = errs;
  unlink(e.c_str());
  if (rc != 0 && !err) ADD_FAILURE() << "checker on " << path << ":\n" << errs;
  return rc;
}

inline void Patch(const std::string& path, long pos, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_TRUE(f);
  fseek(f, pos, SEEK_SET);
  fwrite(data, 1, n, f);
  fclose(f);
}

inline long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

inline TDref Ref(uint32_t recno, uint8_t dfile, uint16_t uniq) {
  TDref d;
  d.RecId.RecNo = recno;
  d.RecId.Dfile = dfile;
  d.UniqNum = uniq;
  return d;
}

inline uint32_t U32(const std::vector<uint8_t>& b, size_t pos) {
  return b[pos] | b[pos + 1] << 8 | b[pos + 2] << 16 | uint32_t(b[pos + 3]) << 24;
}

// Reads a record with prefix 0 into a vector; the error code is returned.
inline int ReadRec(uint8_t fno, TDref* id, std::vector<uint8_t>* out) {
  uint16_t size = 0;
  void* data = nullptr;
  int err = it_read_vrec(fno, id, &size, &data);
  out->clear();
  if (!err && data) {
    out->assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    it_vrec_free(data);
  }
  return err;
}

}  // namespace vft
