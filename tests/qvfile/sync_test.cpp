// The sync modes as the system call trace shows them: strace of this test binary running one step.
#include <cstdlib>
#include <cstring>

#include "qvfile_fixture.h"

// The traced step: ZF_SYNC_STEP="<mode> <op>" in ZF_SYNC_DIR. Skipped in an ordinary run.
TEST(SyncDriver, Step) {
  const char* step = getenv("ZF_SYNC_STEP");
  const char* dir = getenv("ZF_SYNC_DIR");
  if (!step || !dir) GTEST_SKIP() << "driver step for the sync-mode trace";
  int mode = step[0] - '0';
  std::string op = step + 2;
  std::string j = std::string(dir) + "/qj000001.qnf", d = std::string(dir) + "/x.dbf";
  int hj = file_open(j.c_str(), 0x106);  // the journal's mode: FILE_RDWR_EX | FILE_SYNC
  int hd = file_open(d.c_str(), FILE_RDWR_EX);
  ASSERT_GE(hj, 3);
  ASSERT_GE(hd, 3);
  zfile_sync = mode;
  if (op == "write") {
    file_write(hj, "abc", 3);
    file_write(hd, "abc", 3);
  } else if (op == "size") {
    file_new_size(hj, 10);
    file_new_size(hd, 10);
  } else if (op == "flush") {
    file_flush_nc(hj);
    file_flush_nc(hd);
  } else if (op == "syncable") {
    FlushAllSyncableFiles();
  } else if (op == "fbuff") {
    fbuff_flush();
  }
  zfile_sync = 2;  // closing syncs nothing
}

class SyncTraceTest : public FileDirTest {};

TEST_F(SyncTraceTest, EachModeForcesWhatItShould) {
  if (Run("strace -f -qq -e trace=none true 2>/dev/null") != 0) GTEST_SKIP() << "strace is not usable";
  WriteFileBytes(Path("qj000001.qnf"), {});
  WriteFileBytes(Path("x.dbf"), {});
  struct Want { const char* op; const char* call; int count[3]; };
  // Calls per mode 0, 1, 2: the journal (FILE_SYNC) and one data file take part in each step.
  const Want table[] = {
    {"write", "fdatasync", {1, 0, 0}},  // after every write to a FILE_SYNC file in mode 0
    {"write", "fsync", {0, 0, 0}},
    {"size", "fsync", {1, 1, 0}},       // a size change of the FILE_SYNC file
    {"size", "fdatasync", {0, 0, 0}},
    {"flush", "fsync", {0, 1, 0}},      // file_flush_nc of the data file in mode 1 only
    {"syncable", "fsync", {1, 1, 0}},   // the FILE_SYNC file
    {"fbuff", "fsync", {1, 1, 0}},      // the data file
  };
  for (const Want& w : table) {
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(std::string(w.op) + " " + w.call + " mode " + std::to_string(mode));
      std::string trace = Path("trace");
      std::string cmd = "ASAN_OPTIONS=detect_leaks=0 ZF_SYNC_STEP='" + std::to_string(mode) + " " + w.op + "' ZF_SYNC_DIR='" + dir_ +
                        "' strace -f -qq -e trace=fsync,fdatasync -o '" + trace +
                        "' /proc/" + std::to_string(getpid()) +
                        "/exe --gtest_filter=SyncDriver.Step >/dev/null 2>&1";
      ASSERT_EQ(Run(cmd), 0);
      auto bytes = ReadFileBytes(trace);
      std::string text(bytes.begin(), bytes.end());
      int n = 0;
      std::string needle = std::string(" ") + w.call + "(";
      for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
      EXPECT_EQ(n, w.count[mode]) << text;
    }
  }
}
