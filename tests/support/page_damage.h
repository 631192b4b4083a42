// Index pages damaged on disk, one at a time: the set files (.ndx, .pos) of a database folder, and
// a walk that zeroes each page of a file in turn (a zeroed page fails its layout check), runs the
// caller's check and puts the file back.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "filebytes.h"
#include "ndx.h"

// The index set files of a folder (.ndx and .pos), by name.
inline std::vector<std::string> IndexSetFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string x = e.path().extension().string();
    if (x == ".ndx" || x == ".pos") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Writes bytes over the whole file in place (it may be open in the code under test) and cuts it
// to their length.
inline bool PutFileBytes(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (w <= 0) return false;
    done += size_t(w);
  }
  return ftruncate(fd, off_t(bytes.size())) == 0;
}

// The same by the file's name, opened for this write (a check may have set the file aside and
// made a new one in its place).
inline bool PutFileBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
  const int fd = open(file.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = PutFileBytes(fd, bytes);
  return close(fd) == 0 && ok;
}

// For each whole page of each file (the records behind its header), in order: the file as it was
// with that page zeroed, check(file, at, good) called with the page's offset and the file's bytes
// as they were, then the file as it was again, also when the check failed an assertion (a fatal
// failure ends the walk there: the caller stops with ASSERT_NO_FATAL_FAILURE). What a check wrote
// to a file is not seen by the next one. Each file is read as it is when its walk begins.
inline void ZeroEachPage(const std::vector<std::string>& files,
                         const std::function<void(const std::string& file, uint64_t at,
                                                  const std::vector<uint8_t>& good)>& check) {
  for (const std::string& f : files) {
    const std::vector<uint8_t> good = ReadFileBytes(f);
    ASSERT_FALSE(good.empty()) << f;
    bool io = true;
    for (uint64_t at = ndx_rec_pos(1); io && at + NDX_RECL <= good.size(); at += NDX_RECL) {
      std::vector<uint8_t> bad = good;
      std::fill(bad.begin() + long(at), bad.begin() + long(at + NDX_RECL), 0);
      io = PutFileBytes(f, bad);
      if (io) check(f, at, good);
      io = PutFileBytes(f, good) && io;
      EXPECT_TRUE(io) << f << ": the page at " << at << " was not zeroed and put back";
      if (::testing::Test::HasFatalFailure()) break;
    }
    if (!io || ::testing::Test::HasFatalFailure()) return;
  }
}

// The same for a check that needs no more than the file and the page's offset.
inline void ZeroEachPage(const std::vector<std::string>& files,
                         const std::function<void(const std::string& file, uint64_t at)>& check) {
  ZeroEachPage(
      files, [&](const std::string& f, uint64_t at, const std::vector<uint8_t>&) { check(f, at); });
}

// ZeroEachPage with the index layer opened over each damaged file: its cached pages dropped, the
// index sets opened, ask(file, at) called, the sets closed. A page the open reads itself is
// refused there: nothing is asked.
inline void ZeroEachPageOpen(const std::vector<std::string>& files,
                             const std::function<void(const std::string& file, uint64_t at)>& ask) {
  ZeroEachPage(files, [&](const std::string& f, uint64_t at) {
    ndx_reset_for_tests();
    if (IdxSetOpen() == 0) ask(f, at);
    IdxSetClose();
  });
}
