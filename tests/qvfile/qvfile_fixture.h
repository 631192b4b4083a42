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
  // Runs a shell command; returns its exit status and its standard output.
  static int Run(const std::string& cmd, std::string* out = nullptr) {
    int status = -1;
    std::string o = RunCommand(cmd, &status);
    if (out) *out = o;
    return status;
  }
  std::string dir_;
};
