// Helpers of the index-engine tests: scratch directories, a clean engine, file bytes, the tool
// and the independent checker.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "meminfo.h"
#include "ndx.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "run_oracle.h"
#include "sample_desc.h"

namespace ndxt {

inline std::string MakeScratchDir() {
  std::string t = std::string(VK_BINARY_DIR) + "/tmp_ndx_XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back(0);
  if (!mkdtemp(b.data())) return "/tmp";
  return b.data();
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& d) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

inline void Patch(const std::string& path, long pos, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_TRUE(f);
  fseek(f, pos, SEEK_SET);
  fwrite(data, 1, n, f);
  fclose(f);
}

inline std::string Tool() { return std::string(VK_BINARY_DIR) + "/ndxtool"; }
inline std::string Checker() { return "python3 " + std::string(VK_SOURCE_DIR) + "/tools/check/ndxcheck.py"; }

// Runs a shell command; its exit status in *rc, its standard output returned.
inline std::string Sh(const std::string& cmd, int* rc = nullptr, const std::string& input = "") {
  int st = 0;
  std::string out = RunOracle(cmd, input, &st);
  if (rc) *rc = st;
  return out;
}

// The engine with the sample description and nothing open.
class NdxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zfile_reset_for_tests();
    FcResetForTests();
    ndx_reset_for_tests();
    // The engine's tests run with a small cache (128 pages), so that eviction, write-back and the
    // transaction write rule are exercised by trees of a few hundred keys.
    WANTED_PGS = 128;
    MemInfoResetForTests();
    desc_ = MakeSampleDescription();
    DbaseInfo = desc_.get();
    KERES_TBL = desc_->SortTbl;
    PRECKERES_TBL = desc_->FindTbl;
    RENDEZ_TBL = desc_->SortTbl;
    dir_ = MakeScratchDir();
  }
  void TearDown() override {
    ndx_reset_for_tests();
    FcResetForTests();
    zfile_reset_for_tests();
    MemInfoResetForTests();
    DbaseInfo = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (!HasFailure()) (void)!system(cmd.c_str());
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::unique_ptr<TDbaseInfo> desc_;
  std::string dir_;
};

// The 6-byte reference of record `rec` of data file 48, as the indexes' tests store it.
inline std::string Dref48(uint32_t rec) {
  std::string d(6, '\0');
  d[0] = char(rec);
  d[1] = char(rec >> 8);
  d[2] = char(rec >> 16);
  d[3] = 48;
  d[4] = 1;
  return d;
}

// Puts one root page with the given index headers (ascending ids) into a set's super index,
// without the B-tree: enough for files with a tree to check and damage.
inline void BuildSuper(int set, const std::vector<int>& ids, uint16_t ktype = LONG_FLD) {
  IDATASET* s = nullptr;
  ASSERT_EQ(0, prepare_set_ptr(set, -1, &s));
  uint32_t n = 0;
  ACT_PAGE ap;
  ASSERT_EQ(0, readpage(&s->ndx, &n, &ap, nullptr, nullptr, 1));
  for (size_t i = 0; i < ids.size(); ++i) {
    uint8_t* it = ap.page->pagebuf + i * NDX_SUPER_ITEMLEN;
    int16_t id = int16_t(ids[i]);
    memcpy(it + 3, &id, 2);
    NDX_FHD h{};
    h.azon = id;
    h.ktype = ktype;
    h.dtype = DREF_FLD;
    h.ctbl_no = -1;
    h.dset_no = int16_t(set);
    h.wr_flag = ALIVE;
    ndx_super_data_put(it + 5, h);
  }
  ap.page->items = uint16_t(ids.size());
  ap.page->empty = uint16_t(NDX_PAGEBUF - ids.size() * NDX_SUPER_ITEMLEN);
  updatepage_assert(ap.st_no, &s->ndx, ap.page);
  rpt_set(s->ndx.ch.root, n);
  DATAFILE* df = prepare_datf_ptr(s->dat_file);
  ASSERT_EQ(0, update_superhead(df, &s->ndx.ch));
  ASSERT_EQ(0, flushindexsets(-1));
}

}  // namespace ndxt
