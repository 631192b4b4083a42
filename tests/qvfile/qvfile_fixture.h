// Shared fixture of the file-layer tests: a fresh temporary directory and clean layer state.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qvfcache.h"
#include "qvfile.h"
#include "run_oracle.h"
#include "scratch.h"

class FileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir("vkfile");
    zfile_reset_for_tests();
    FcResetForTests();
  }
  void TearDown() override {
    FcResetForTests();
    zfile_reset_for_tests();
    if (!RemoveTree(dir_)) ADD_FAILURE() << "cleanup failed";
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // n bytes read at pos through the file layer (the write cache's view inside a transaction).
  std::vector<uint8_t> ReadAt(int h, uint32_t pos, uint32_t n) {
    std::vector<uint8_t> b(n);
    file_seek(h, (int32_t)pos, FILE_SETPOS);
    uint32_t got = file_read(h, b.data(), n);
    EXPECT_NE(got, FILE_ERR32);
    b.resize(got == FILE_ERR32 ? 0 : got);
    return b;
  }
  // Runs a shell command; returns its exit status and its standard output.
  static int Run(const std::string& cmd, std::string* out = nullptr) {
    int status = -1;
    std::string o = RunCommand(cmd, &status);
    if (out) *out = o;
    return status;
  }
  std::string dir_;
};
