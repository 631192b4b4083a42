// File layer: handles, locks between processes, creation, positions, sync modes, flushes.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>

#include <random>

#include "file_fault.h"
#include "qvfile_fixture.h"

namespace {

int CountOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

std::string PyLock(const std::string& path) {
  return "python3 -c \"import fcntl,os,sys\n"
         "fd=os.open(sys.argv[1],os.O_RDWR)\n"
         "try:\n  fcntl.lockf(fd,fcntl.LOCK_EX|fcntl.LOCK_NB,1,0); print('got')\n"
         "except OSError: print('refused')\" '" + path + "'";
}

// The result of the layer's own writable open in a child process: 0 when it got the file, else
// zfile_errno.
int OpenInChild(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int h = file_open(path.c_str(), FILE_RDWR_EX);
    _exit(h >= 0 ? 0 : (zfile_errno & 0xFF));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

class ZFileTest : public FileDirTest {};

TEST_F(ZFileTest, HandlesThatNameNoFileFailEveryOperation) {
  int closed = file_create2(Path("c").c_str(), CR_NORMAL);
  ASSERT_GE(closed, 3);
  ASSERT_EQ(file_close(closed), 1);
  char buf[4] = {};
  for (int h : {0, 1, 2, 128, -1, 1000, closed}) {
    SCOPED_TRACE(h);
    zfile_errno = 0;
    EXPECT_EQ(file_read(h, buf, 4), FILE_ERR32);
    EXPECT_EQ(zfile_errno, 9);
    EXPECT_EQ(file_write(h, buf, 4), FILE_ERR32);
    EXPECT_EQ(zfile_errno, 9);
    EXPECT_EQ(file_read_nc(h, buf, 4), FILE_ERR32);
    EXPECT_EQ(file_write_nc(h, buf, 4), FILE_ERR32);
    EXPECT_EQ(file_seek(h, 0, FILE_SETPOS), FILE_ERR32);
    EXPECT_EQ(file_tell(h), FILE_ERR32);
    EXPECT_EQ(file_size(h), FILE_ERR32);
    EXPECT_EQ(file_new_size(h, 0), 0);
    EXPECT_EQ(zfile_errno, 9);
    EXPECT_EQ(file_close(h), 0);
    EXPECT_EQ(zfile_errno, 9);
    EXPECT_EQ(_get_fhandle(h), 0);
    EXPECT_EQ(file_flush_nc(h), 0);
    EXPECT_EQ(zfile_errno, 6);
  }
  EXPECT_EQ(_set_fhandle_ex(2, 0, "x"), -1);
  EXPECT_EQ(zfile_errno, 9);
}

TEST_F(ZFileTest, TableHolds125FilesThenRefusesWith12WithoutLeakingTheDescriptor) {
  WriteFileBytes(Path("f"), {1, 2, 3});
  std::vector<int> hs;
  for (int i = 0; i < 125; ++i) {
    int h = file_open(Path("f").c_str(), FILE_RD);
    ASSERT_EQ(h, 3 + i);
    hs.push_back(h);
  }
  int fds = CountOpenFds();
  EXPECT_EQ(file_open(Path("f").c_str(), FILE_RD), -1);
  EXPECT_EQ(zfile_errno, 12);
  EXPECT_EQ(CountOpenFds(), fds);
  ASSERT_EQ(file_close(40), 1);
  EXPECT_EQ(file_open(Path("f").c_str(), FILE_RD), 40);  // the freed slot is reused first
}

TEST_F(ZFileTest, RecordsTheBaseNameCutTo15Characters) {
  int h = file_create2(Path("abcdefghijklmnopqrst.dbf").c_str(), CR_NORMAL);
  ASSERT_GE(h, 3);
  char name[32];
  _get_fhandle_name(h, name, sizeof name);
  EXPECT_STREQ(name, "abcdefghijklmno");
  _get_fhandle_name(200, name, sizeof name);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(_get_file_count(), 128);
}

TEST_F(ZFileTest, WriteLockKeepsOtherProcessesOutAndSurvivesClosingAnotherDescriptor) {
  std::string p = Path("data.dbf");
  WriteFileBytes(p, std::vector<uint8_t>(64, 7));
  int w = file_open(p.c_str(), FILE_RDWR_EX);
  ASSERT_GE(w, 3);
  int r = file_open(p.c_str(), FILE_RD);  // a reader beside the writer
  ASSERT_GE(r, 3);

  // lslocks lists the lock on byte 0 of this file.
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  std::string out;
  if (Run("command -v lslocks >/dev/null") == 0) {
    ASSERT_EQ(Run("lslocks -n -r -o TYPE,MODE,START,END,INODE", &out), 0);
    EXPECT_NE(out.find("WRITE 0 0 " + std::to_string(st.st_ino) + "\n"), std::string::npos) << out;
  }

  ASSERT_EQ(Run(PyLock(p), &out), 0);
  EXPECT_EQ(out, "refused\n");
  EXPECT_EQ(OpenInChild(p), 14);

  // Closing the reader, and any other descriptor of the same file, keeps the lock.
  ASSERT_EQ(file_close(r), 1);
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(Run(PyLock(p), &out), 0);
  EXPECT_EQ(out, "refused\n");
  EXPECT_EQ(OpenInChild(p), 14);

  // A second writer in this process shares the lock; the lock goes with the last writer.
  int w2 = file_open(p.c_str(), FILE_RDWR);
  ASSERT_GE(w2, 3);
  ASSERT_EQ(file_close(w), 1);
  EXPECT_EQ(OpenInChild(p), 14);
  ASSERT_EQ(file_close(w2), 1);
  ASSERT_EQ(Run(PyLock(p), &out), 0);
  EXPECT_EQ(out, "got\n");
  EXPECT_EQ(OpenInChild(p), 0);
}

// A created file is held as an opened one is: from its making (a new data set, a journal, a set
// made under a temporary name) through its rename to its own name, until the last writer closes.
TEST_F(ZFileTest, CreatedFileTakesTheWriteLock) {
  std::string made = Path("s.ndx.new"), named = Path("s.ndx");
  int h = file_create2(made.c_str(), CR_NORMAL);
  ASSERT_GE(h, 3);
  std::string out;
  ASSERT_EQ(Run(PyLock(made), &out), 0);
  EXPECT_EQ(out, "refused\n");
  EXPECT_EQ(OpenInChild(made), 14);
  ASSERT_EQ(file_rename_open(h, named.c_str()), 1);
  ASSERT_EQ(Run(PyLock(named), &out), 0);
  EXPECT_EQ(out, "refused\n");
  EXPECT_EQ(OpenInChild(named), 14);
  // A second writer of this process shares the lock; it goes with the last one.
  int w = file_open(named.c_str(), FILE_RDWR);
  ASSERT_GE(w, 3);
  ASSERT_EQ(file_close(h), 1);
  EXPECT_EQ(OpenInChild(named), 14);
  ASSERT_EQ(file_close(w), 1);
  ASSERT_EQ(Run(PyLock(named), &out), 0);
  EXPECT_EQ(out, "got\n");
  EXPECT_EQ(OpenInChild(named), 0);
}

TEST_F(ZFileTest, RefusedLockLeavesNoHandleAndNoDescriptor) {
  std::string p = Path("x");
  WriteFileBytes(p, {1});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int h = file_open(p.c_str(), FILE_WR);
    char c = h >= 0 ? 'y' : 'n';
    if (write(fds[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  int before = CountOpenFds();
  EXPECT_EQ(file_open(p.c_str(), FILE_RDWR), -1);
  EXPECT_EQ(zfile_errno, QVFILE_LOCKERR);
  EXPECT_EQ(CountOpenFds(), before);
  EXPECT_GE(file_open(p.c_str(), FILE_RD), 3);  // reading beside a writer works
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
}

TEST_F(ZFileTest, CreateMakesGroupWritableFilesAndNeverFollowsLinks) {
  mode_t old = umask(077);
  int h = file_create2(Path("n.dbf").c_str(), CR_NORMAL);
  umask(old);
  ASSERT_GE(h, 3);
  struct stat st;
  ASSERT_EQ(stat(Path("n.dbf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (struct group* g = getgrnam(VARKONA_GROUP)) {
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
  ASSERT_EQ(file_write(h, "abc", 3), 3u);
  ASSERT_EQ(file_close(h), 1);

  // CR_NEW refuses an existing name; without it the old file is replaced by an empty one.
  EXPECT_LT(file_create2(Path("n.dbf").c_str(), CR_NEW), 0);
  EXPECT_EQ(zfile_errno, QVFILE_EXIST);
  EXPECT_EQ(zfile_oserrno, EEXIST);
  h = file_create2(Path("n.dbf").c_str(), CR_NORMAL);
  ASSERT_GE(h, 3);
  EXPECT_EQ(file_size(h), 0u);

  // A symbolic link planted at the name never redirects the new file.
  WriteFileBytes(Path("victim"), {9, 9, 9});
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("l.dbf").c_str()), 0);
  EXPECT_LT(file_create2(Path("l.dbf").c_str(), CR_NEW), 0);
  int h2 = file_create2(Path("l.dbf").c_str(), CR_NORMAL);
  ASSERT_GE(h2, 3);
  EXPECT_EQ(ReadFileBytes(Path("victim")), (std::vector<uint8_t>{9, 9, 9}));
  ASSERT_EQ(lstat(Path("l.dbf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ZFileTest, PositionsUpTo0xFFFFFFFEWorkAndNothingWraps) {
  int h = file_create2(Path("big").c_str(), CR_NORMAL);
  ASSERT_GE(h, 3);
  EXPECT_EQ(file_seek(h, (int32_t)0xFFFFFFF0u, FILE_SETPOS), 0xFFFFFFF0u);  // zero-extended
  EXPECT_EQ(file_tell(h), 0xFFFFFFF0u);
  EXPECT_EQ(file_write(h, "0123456789abcdef", 15), FILE_ERR32);  // would end past 0xFFFFFFFE
  EXPECT_EQ(zfile_errno, QVFILE_SEEK_ERR);
  EXPECT_EQ(file_write(h, "0123456789abcdef", 14), 14u);
  EXPECT_EQ(file_size(h), 0xFFFFFFFEu);
  EXPECT_EQ(file_tell(h), 0xFFFFFFFEu);

  struct Case { int32_t off; int origin; uint32_t want; };
  const Case cases[] = {
    {(int32_t)0xFFFFFFFFu, FILE_SETPOS, FILE_ERR32},  // the error value itself
    {(int32_t)0xFFFFFFFEu, FILE_SETPOS, 0xFFFFFFFEu},
    {1, FILE_CURPOS, FILE_ERR32},                     // from 0xFFFFFFFE
    {-2, FILE_CURPOS, 0xFFFFFFFCu},                   // relative moves are signed
    {-4, FILE_ENDPOS, 0xFFFFFFFAu},
    {1, FILE_ENDPOS, FILE_ERR32},
    {0x7FFFFFFF, FILE_SETPOS, 0x7FFFFFFFu},
    {-0x7FFFFFFF, FILE_CURPOS, 0u},
    {-1, FILE_CURPOS, FILE_ERR32},                    // before the start
    {5, 7, FILE_ERR32},                               // no such origin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    EXPECT_EQ(file_seek(h, c.off, c.origin), c.want);
  }
  EXPECT_EQ(file_tell(h), 0u);  // a refused move leaves the position
  char buf[4];
  ASSERT_EQ(file_seek(h, (int32_t)0xFFFFFFFCu, FILE_SETPOS), 0xFFFFFFFCu);
  EXPECT_EQ(file_read(h, buf, 4), 2u);
  EXPECT_EQ(std::memcmp(buf, "cd", 2), 0);
  EXPECT_EQ(file_new_size(h, 0xFFFFFFFFu), 0);
  EXPECT_EQ(file_new_size(h, 10), 1);
  EXPECT_EQ(file_size(h), 10u);
  EXPECT_EQ(file_tell(h), 0xFFFFFFFEu);  // file_size leaves the position
}

// A positioned transfer is a seek and a transfer in one: the same results, errors and final
// position, outside a transaction and through the write cache inside one.
TEST_F(ZFileTest, PositionedTransfersAreASeekAndATransfer) {
  WriteFileBytes(Path("f"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  int h = file_open(Path("f").c_str(), FILE_RDWR_EX);
  ASSERT_GE(h, 3);
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    if (cached) { ASSERT_EQ(fc_begin(), 0); }
    uint8_t b[4] = {};
    EXPECT_EQ(file_write_at(h, 8, "xyz", 3), 3u);  // grows the file (or the held view)
    EXPECT_EQ(file_tell(h), 11u);
    EXPECT_EQ(file_read_at(h, 7, b, 4), 4u);
    EXPECT_EQ(std::memcmp(b, "\x07xyz", 4), 0);
    EXPECT_EQ(file_tell(h), 11u);
    EXPECT_EQ(file_read_at(h, 10, b, 4), 1u);  // a short read at the end
    EXPECT_EQ(file_tell(h), 11u);
    // Refused: no such handle; a position past 0xFFFFFFFE (the position stays).
    EXPECT_EQ(file_read_at(99, 0, b, 1), FILE_ERR32);
    EXPECT_EQ(zfile_errno, QVFILE_BAD_ADDR);
    EXPECT_EQ(file_write_at(h, 0xFFFFFFFFu, b, 1), FILE_ERR32);
    EXPECT_EQ(zfile_errno, QVFILE_SEEK_ERR);
    EXPECT_EQ(file_tell(h), 11u);
    EXPECT_EQ(file_write_at(h, 0xFFFFFFFEu, b, 1), FILE_ERR32);  // would end past the bound
    EXPECT_EQ(zfile_errno, QVFILE_SEEK_ERR);
    if (cached) { ASSERT_EQ(fc_end(), 0); }
  }
  file_close(h);
  std::vector<uint8_t> f = ReadFileBytes(Path("f"));
  EXPECT_EQ(f, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 'x', 'y', 'z'}));
}

TEST_F(ZFileTest, OsErrorsAreMappedAndTheRawErrnoKept) {
  EXPECT_EQ(file_open(Path("missing").c_str(), FILE_RD), -1);
  EXPECT_EQ(zfile_errno, QVFILE_NO_FILE);
  EXPECT_EQ(zfile_oserrno, ENOENT);
  EXPECT_EQ(file_open(dir_.c_str(), FILE_RDWR), -1);
  EXPECT_EQ(zfile_errno, QVFILE_ACCESS);
  EXPECT_EQ(zfile_oserrno, EISDIR);

  // A full disk: /dev/full refuses every write with ENOSPC.
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  int h = _set_fhandle_ex(fd, 0, "/dev/full");
  ASSERT_GE(h, 3);
  EXPECT_EQ(file_write(h, "x", 1), FILE_ERR32);
  EXPECT_EQ(zfile_errno, errDiskFull);
  EXPECT_EQ(zfile_oserrno, ENOSPC);
  EXPECT_EQ(file_close(h), 1);

  struct M { int e; int code; };
  for (M m : {M{EDQUOT, errDiskFull}, M{EACCES, QVFILE_ACCESS}, M{EEXIST, QVFILE_EXIST},
              M{ENOMEM, QVFILE_NO_MEM}, M{EIO, QVFILE_OTHER_ERR}, M{EINVAL, QVFILE_OTHER_ERR},
              M{EBADF, 9}, M{EXDEV, QVFILE_OTHER_ERR}, M{0, 0}})
    EXPECT_EQ(zfile_map_errno(m.e), m.code) << m.e;
}

TEST_F(ZFileTest, AttributesDeleteAndBareNames) {
  WriteFileBytes(Path("f"), {1});
  EXPECT_EQ(file_attr(Path("f").c_str(), faNormal), 0);
  EXPECT_EQ(file_attr(Path("f").c_str(), faDir), QVFILE_NO_FILE);
  EXPECT_EQ(file_attr(dir_.c_str(), faDir), 0);
  EXPECT_EQ(file_attr(dir_.c_str(), faNormal), QVFILE_NO_FILE);
  EXPECT_EQ(file_attr(Path("nope").c_str(), faNormal), ENOENT);
  EXPECT_EQ(file_delete(Path("f").c_str()), 1);
  zfile_errno = 77;
  EXPECT_EQ(file_delete(Path("f").c_str()), 0);
  EXPECT_EQ(zfile_errno, 77);

  for (const char* ok : {"a", "x.dbf", "qj000012.qnf", "...", "a b"}) EXPECT_TRUE(IsBareFileName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd", "../x", "a\nb"})
    EXPECT_FALSE(IsBareFileName(bad)) << bad;
  EXPECT_FALSE(IsBareFileName(nullptr));
}

TEST_F(ZFileTest, SyncModeNamesAndWords) {
  struct C { const char* text; int mode; };
  const C cases[] = {{"MINDIG", 0}, {"0", 0}, {"Normal", 1}, {"1", 1}, {"SOSEM", 2},
                     {"nincs", 2},  {"sose", 2}, {"2", 2}, {"3", -1}, {"", -1}, {"normalx", -1}};
  for (const C& c : cases) {
    zfile_sync = 1;
    EXPECT_EQ(zfile_parse_syncmode(c.text), c.mode) << c.text;
    EXPECT_EQ(zfile_sync, c.mode < 0 ? 1 : c.mode) << c.text;
  }
  zfile_sync = 0;
  EXPECT_STREQ(zfile_syncmode(), "Azonnali");
  zfile_sync = 1;
  EXPECT_STREQ(zfile_syncmode(), "Késleltetett");
  zfile_sync = 2;
  EXPECT_STREQ(zfile_syncmode(), "Nincs");
  zfile_sync = 5;
  EXPECT_STREQ(zfile_syncmode(), "Ismeretlen");
}

TEST_F(ZFileTest, OwedFlushesAreDoneOnceAndDroppedForClosedHandles) {
  WriteFileBytes(Path("f"), {1});
  int h = file_open(Path("f").c_str(), FILE_RDWR);
  ASSERT_GE(h, 3);
  EXPECT_EQ(file_flush2(h, fmFlushNotif), 1);
  EXPECT_EQ(file_flush2(127, fmFlushNotif), 1);  // 127 is not open: dropped without an error
  EXPECT_EQ(ResetFFlushState(h, true), 1);
  EXPECT_EQ(ExecAllSuspendFlush(), 0);
  EXPECT_EQ(ResetFFlushState(h, false), 0);
  EXPECT_EQ(ResetFFlushState(127, false), 0);
  EXPECT_EQ(DirFlushStatArr[3], 0u);
}

namespace {
struct StatCall { int h; uint32_t bytes; int op; };
std::vector<StatCall> g_stats;
void StatHook(int h, uint32_t bytes, int op, uint32_t) { g_stats.push_back({h, bytes, op}); }
}  // namespace

TEST_F(ZFileTest, StatisticsHookSeesEveryTransferAndTheClose) {
  g_stats.clear();
  FileStatFunction = StatHook;
  int h = file_create2(Path("s").c_str(), CR_NORMAL);
  ASSERT_GE(h, 3);
  ASSERT_EQ(file_write(h, "hello", 5), 5u);
  file_seek(h, 0, FILE_SETPOS);
  char b[10];
  ASSERT_EQ(file_read(h, b, 10), 5u);
  file_close(h);
  ASSERT_EQ(g_stats.size(), 3u);
  EXPECT_EQ(g_stats[0].op, 0);
  EXPECT_EQ(g_stats[0].bytes, 5u);
  EXPECT_EQ(g_stats[1].op, 1);
  EXPECT_EQ(g_stats[1].bytes, 10u);  // the length asked
  EXPECT_EQ(g_stats[2].op, 2);
  EXPECT_EQ(g_stats[2].h, h);
}

TEST_F(ZFileTest, FileDatesAndClock) {
  int h = file_create2(Path("d").c_str(), CR_NORMAL);
  ASSERT_GE(h, 3);
  // 2021-03-04 05:06:08 UTC
  struct timeval tv[2] = {{1614834368, 0}, {1614834368, 0}};
  ASSERT_EQ(utimes(Path("d").c_str(), tv), 0);
  EXPECT_EQ(linux_getfdate(h), 1614834368);
  uint32_t want = (uint32_t)(4 + 3 * 32 + (2021 - 1980) * 512) << 16 | (5 * 2048 + 6 * 32 + 4);
  EXPECT_EQ(dos_getfdate_utc(h), want);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(dos_getfdate(h), want);
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(dos_getfdate(99), 0u);
  uint32_t t0 = GetTickCount();
  usleep(20000);
  uint32_t d = GetTickCount() - t0;
  EXPECT_GE(d, 19u);
  EXPECT_LT(d, 5000u);
}

// Held clocks answer the reading each took first after the hold, whatever time passes (the
// millisecond clock included); let go, they read afresh, and the next hold takes a new reading.
TEST(ClockReadings, HeldReadingsStayUntilLetGo) {
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  auto us = [](const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
  timespec m0, m1, m2;
  timeval w0, w1, w2;
  for (int round = 0; round < 2; ++round) {
    HoldClockReadings();
    MonotonicClock(&m0);
    WallClock(&w0);
    usleep(3000);
    MonotonicClock(&m1);
    WallClock(&w1);
    uint32_t ms = GetTickCount();
    FreeClockReadings();
    EXPECT_EQ(ns(m1), ns(m0)) << round;
    EXPECT_EQ(us(w1), us(w0)) << round;
    EXPECT_EQ(ms, uint32_t(uint64_t(m0.tv_sec) * 1000u + uint64_t(m0.tv_nsec) / 1000000u));
    MonotonicClock(&m2);
    WallClock(&w2);
    EXPECT_GT(ns(m2), ns(m0)) << "read afresh once let go";
    EXPECT_GT(us(w2), us(w0));
    EXPECT_GT(GetTickCount() - ms, 1u);
  }
  // A hold whose monotonic clock was read first still takes the wall clock when it is first read.
  HoldClockReadings();
  MonotonicClock(&m0);
  usleep(3000);
  WallClock(&w0);
  FreeClockReadings();
  EXPECT_GT(us(w0), us(w2)) << "the wall reading was taken after the wait, not with the hold";
}

// A file whose forcing to disk fails (fsync on a FIFO gives EINVAL): when a flush of it was owed,
// ExecAllSuspendFlush reports the failure in mode 0, where only its final pass forces the file,
// as well as in mode 1; a file that owed nothing does not fail it.
TEST_F(ZFileTest, FailedForcingOfAnOwedFileIsReported) {
  ASSERT_EQ(mkfifo(Path("p").c_str(), 0600), 0);
  int h = file_open(Path("p").c_str(), FILE_RDWR);
  ASSERT_GE(h, 3);
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    zfile_sync = mode;
    EXPECT_EQ(ExecAllSuspendFlush(), 0);
    EXPECT_EQ(file_flush2(h, fmFlushNotif), 1);
    EXPECT_EQ(ExecAllSuspendFlush(), QVFILE_OTHER_ERR);
    EXPECT_EQ(zfile_oserrno, EINVAL);
    EXPECT_EQ(ExecAllSuspendFlush(), 0);  // the owed flush was taken
  }
  zfile_sync = 2;  // nothing is forced
  EXPECT_EQ(file_flush2(h, fmFlushNotif), 1);
  EXPECT_EQ(ExecAllSuspendFlush(), 0);
  file_close(h);
}

// The system group is given to the named file itself; a symbolic link planted at the name keeps
// its target out of the group.
TEST_F(ZFileTest, FileGroupIsNeverChangedThroughALink) {
  WriteFileBytes(Path("f"), {1});
  WriteFileBytes(Path("victim"), {2});
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("l").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(Path("victim").c_str(), &st), 0);
  gid_t mine = st.st_gid, other = mine;
  if (geteuid() == 0) {
    other = mine == 4242 ? 4243 : 4242;
  } else {
    gid_t gs[256];
    int n = getgroups(256, gs);
    for (int i = 0; i < n; ++i)
      if (gs[i] != mine && gs[i] > 0) other = gs[i];
  }
  if (other == mine) GTEST_SKIP() << "no second group to change to";
  varkona_gid = (int)other;
  EXPECT_EQ(set_file_group(Path("f").c_str(), VARKONA_GROUP), 0);
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(set_file_group(Path("l").c_str(), VARKONA_GROUP), 0);
  ASSERT_EQ(stat(Path("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, mine);
  varkona_gid = -1;
}

// A gathered write is the write of its pieces joined: for random pieces (empty ones, one piece,
// up to the most one call takes) at random places over a file with contents, the file, the count
// and the position equal those of file_write_at with the joined bytes on a twin file; the bounds
// are refused alike. The fault seam takes it as one write: it fails as one, and a cut (a kill
// inside the write) leaves the same bytes as a cut of the joined write.
TEST_F(ZFileTest, GatheredWritesEqualOneWriteOfThePiecesJoined) {
  std::mt19937 rng(6161);
  std::vector<uint8_t> start(20000);
  for (uint8_t& b : start) b = uint8_t(rng());
  WriteFileBytes(Path("g"), start);
  WriteFileBytes(Path("j"), start);
  int hg = file_open(Path("g").c_str(), FILE_RDWR_EX),
      hj = file_open(Path("j").c_str(), FILE_RDWR_EX);
  ASSERT_GE(hg, 3);
  ASSERT_GE(hj, 3);
  // Pieces cut from one random buffer; joined, they are its first bytes.
  auto make = [&](int n, size_t most, std::vector<uint8_t>* all, std::vector<struct iovec>* iov) {
    std::vector<size_t> lens(static_cast<size_t>(n));
    size_t total = 0;
    for (size_t& l : lens) total += (l = rng() % 5 == 0 ? 0 : 1 + rng() % most);
    all->resize(total);
    for (uint8_t& b : *all) b = uint8_t(rng());
    iov->clear();
    size_t at = 0;
    for (size_t l : lens) {
      iov->push_back({all->data() + at, l});
      at += l;
    }
  };
  std::vector<uint8_t> all;
  std::vector<struct iovec> iov;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    int n = round == 0 ? 1 : round == 1 ? FILE_IOV_MAX : 1 + int(rng() % 40);
    make(n, round == 1 ? 20 : 700, &all, &iov);
    uint32_t pos = rng() % 25000;  // past the end too: the gap reads as zeros
    uint32_t w = file_write_gather_nc(hg, pos, iov.data(), n);
    EXPECT_EQ(w, file_write_at(hj, pos, all.data(), uint32_t(all.size())));
    EXPECT_EQ(w, all.size());
    EXPECT_EQ(file_tell(hg), file_tell(hj));
  }
  EXPECT_EQ(ReadFileBytes(Path("g")), ReadFileBytes(Path("j")));
  // A file opened for appending: the pieces go to its end, as the joined write does.
  {
    int ag = file_open(Path("g").c_str(), TFileOpenMode(FILE_RDWR_EX | FILE_APP));
    int aj = file_open(Path("j").c_str(), TFileOpenMode(FILE_RDWR_EX | FILE_APP));
    ASSERT_GE(ag, 3);
    ASSERT_GE(aj, 3);
    make(7, 300, &all, &iov);
    EXPECT_EQ(file_write_gather_nc(ag, 5, iov.data(), 7),
              file_write_at(aj, 5, all.data(), uint32_t(all.size())));
    EXPECT_EQ(file_tell(ag), file_tell(aj));
    file_close(ag);
    file_close(aj);
    EXPECT_EQ(ReadFileBytes(Path("g")), ReadFileBytes(Path("j")));
  }
  // Refused as a plain write is: no such handle, past the bound; no pieces or too many.
  uint8_t b[2] = {1, 2};
  struct iovec one[2] = {{b, 1}, {b + 1, 1}};
  EXPECT_EQ(file_write_gather_nc(99, 0, one, 2), FILE_ERR32);
  EXPECT_EQ(zfile_errno, QVFILE_BAD_ADDR);
  EXPECT_EQ(file_write_gather_nc(hg, 0xFFFFFFFEu, one, 2), FILE_ERR32);
  EXPECT_EQ(zfile_errno, QVFILE_SEEK_ERR);
  EXPECT_EQ(file_write_gather_nc(hg, 0, one, 0), FILE_ERR32);
  make(FILE_IOV_MAX + 1, 3, &all, &iov);
  EXPECT_EQ(file_write_gather_nc(hg, 0, iov.data(), FILE_IOV_MAX + 1), FILE_ERR32);
  {
    TFileFault full(TFileOp::Write, 2, ENOSPC);
    EXPECT_EQ(file_write_gather_nc(hg, 0, one, 2), 2u);
    EXPECT_EQ(file_write_gather_nc(hg, 0, one, 2), FILE_ERR32);
    EXPECT_EQ(zfile_errno, errDiskFull);
    EXPECT_EQ(full.Calls(), 2);
  }
  file_close(hg);
  file_close(hj);
  // Cut inside the write: a child writes 9000 bytes at 1000 (gathered from 40 pieces, or joined)
  // and is ended inside the write; the two files are left alike, with part of the bytes.
  for (int cut = 0; cut < 2; ++cut) {
    make(40, 450, &all, &iov);
    std::vector<std::vector<uint8_t>> left;
    for (bool gathered : {true, false}) {
      WriteFileBytes(Path("c"), start);
      pid_t pid = fork();
      if (pid == 0) {
        int h = file_open(Path("c").c_str(), FILE_RDWR_EX);
        TFileFault kill(TFileOp::Write, 1, 0, TFileFault::kCutThenExit);
        if (gathered)
          file_write_gather_nc(h, 1000, iov.data(), int(iov.size()));
        else
          file_write_at(h, 1000, all.data(), uint32_t(all.size()));
        _exit(0);
      }
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 3) << "the cut did not come";
      left.push_back(ReadFileBytes(Path("c")));
    }
    EXPECT_EQ(left[0], left[1]);
    EXPECT_NE(left[0], start);
    std::vector<uint8_t> whole = start;
    std::copy(all.begin(), all.end(), whole.begin() + 1000);
    EXPECT_NE(left[0], whole);
  }
}

// Reads of mapped handles answer as preads do. Two files get the same writes, size changes and
// reads, each through a created handle and a second writable one; the handles of one file are
// mapped, those of the other are not. Every read is compared with the other file's (count,
// bytes, position, error) and, outside a transaction, with the system's pread of the mapped file.
// A cut through either handle below what the other has read or written ends the test with SIGBUS
// when the other's mapping would still reach past the file's end.
TEST_F(ZFileTest, MappedReadsAnswerAsPreadsDoThroughWritesCutsAndTransactions) {
  std::mt19937 rng(9017);
  int m[2] = {file_create2(Path("m").c_str(), CR_NORMAL), -1};
  int p[2] = {file_create2(Path("p").c_str(), CR_NORMAL), -1};
  m[1] = file_open(Path("m").c_str(), FILE_RDWR_EX);
  p[1] = file_open(Path("p").c_str(), FILE_RDWR_EX);
  for (int h : {m[0], m[1], p[0], p[1]}) ASSERT_GE(h, 3);
  EXPECT_EQ(file_map_reads(m[0]), 1);
  EXPECT_EQ(file_map_reads(m[1]), 1);
  int os = open(Path("m").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(os, 0);
  const uint32_t kEnd = 15 * 4096;  // positions and sizes range over 15 pages of the system
  std::vector<uint8_t> data(9000), fromM(9000), fromP(9000), fromOs(9000);
  bool inTransaction = false;
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE(round);
    if (round % 40 == 0) {
      if (inTransaction) ASSERT_EQ(fc_end(), 0);
      inTransaction = rng() % 3 == 0;
      if (inTransaction) ASSERT_EQ(fc_begin(), 0);
    }
    const int side = int(rng() % 2), op = int(rng() % 10);
    if (op < 3) {
      uint32_t pos = rng() % kEnd, len = 1 + rng() % 9000;
      for (uint32_t i = 0; i < len; ++i) data[i] = uint8_t(rng());
      EXPECT_EQ(file_write_at(m[side], pos, data.data(), len),
                file_write_at(p[side], pos, data.data(), len));
    } else if (op == 3) {
      uint32_t size = rng() % kEnd;
      EXPECT_EQ(file_new_size(m[side], size), file_new_size(p[side], size));
    } else {
      uint32_t pos = round % 500 == 7 ? 0xFFFFFFF0u : rng() % (kEnd + 9000);
      uint32_t len = rng() % 9000;
      zfile_errno = -1;
      uint32_t nm = file_read_at(m[side], pos, fromM.data(), len);
      int em = zfile_errno;
      zfile_errno = -1;
      uint32_t np = file_read_at(p[side], pos, fromP.data(), len);
      ASSERT_EQ(nm, np) << pos << " " << len;
      EXPECT_EQ(em, zfile_errno);
      EXPECT_EQ(file_tell(m[side]), file_tell(p[side]));
      if (nm == FILE_ERR32) continue;
      EXPECT_EQ(0, std::memcmp(fromM.data(), fromP.data(), nm)) << pos << " " << len;
      if (inTransaction) continue;
      ASSERT_EQ(ssize_t(nm), pread(os, fromOs.data(), len, off_t(pos)));
      EXPECT_EQ(0, std::memcmp(fromM.data(), fromOs.data(), nm)) << pos << " " << len;
    }
  }
  if (inTransaction) ASSERT_EQ(fc_end(), 0);
  close(os);
  for (int h : {m[0], m[1], p[0], p[1]}) EXPECT_EQ(file_close(h), 1);
  EXPECT_EQ(ReadFileBytes(Path("m")), ReadFileBytes(Path("p")));
}

// A mapped handle's reads still meet the fault seam (a test that replaces the table's pread sees
// every read), and only a handle that may change its file is mapped: one opened for reading may
// see its file cut by its writer in another process, which a read from a mapping would answer
// with SIGBUS.
TEST_F(ZFileTest, MappedReadsMeetTheFaultSeamAndReadersAreNotMapped) {
  WriteFileBytes(Path("f"), std::vector<uint8_t>(10000, 7));
  int w = file_open(Path("f").c_str(), FILE_RDWR_EX);
  int r = file_open(Path("f").c_str(), FILE_RD);
  ASSERT_GE(w, 3);
  ASSERT_GE(r, 3);
  EXPECT_EQ(file_map_reads(w), 1);
  EXPECT_EQ(file_map_reads(w), 1);  // once is enough
  EXPECT_EQ(file_map_reads(r), 0);
  EXPECT_EQ(file_map_reads(99), 0);
  uint8_t b[100];
  {
    TFileFault fail(TFileOp::Read, 2, EIO);
    EXPECT_EQ(file_read_at(w, 0, b, 100), 100u);
    EXPECT_EQ(file_read_at(w, 100, b, 100), FILE_ERR32);
    EXPECT_EQ(zfile_errno, QVFILE_OTHER_ERR);
    EXPECT_EQ(zfile_oserrno, EIO);
    EXPECT_EQ(fail.Calls(), 2);
  }
  EXPECT_EQ(file_read_at(w, 100, b, 100), 100u);
  EXPECT_EQ(b[99], 7);

  pid_t pid = fork();
  if (pid == 0) _exit(truncate(Path("f").c_str(), 1000) == 0 ? 0 : 1);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(file_read_at(r, 950, b, 100), 50u);
  EXPECT_EQ(file_read_at(r, 5000, b, 100), 0u);
  file_close(r);
  file_close(w);
}

// The read system calls this process makes while `read` runs: the kernel's count (syscr of
// /proc/self/io) less what taking the count costs itself.
template <class F>
long ReadCallsOf(F read) {
  auto count = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    long n = -1;
    while (io >> key >> n)
      if (key == "syscr:") return n;
    return -1L;
  };
  long a = count(), b = count();
  read();
  long c = count();
  return (c - b) - (b - a);
}

// A mapped page that fails raises SIGBUS inside the copy from the mapping. Here the file is cut
// under the mapping by a plain ftruncate on another descriptor, unseen by the layer (as another
// program, or a device's read error, would leave it): a read of a page past the new end answers
// as pread does (no crash), and the handle's later reads are preads, also where the mapping held
// the bytes.
TEST_F(ZFileTest, AMappedPageCutUnderTheMappingIsReadAsPreadReadsIt) {
  const uint32_t kPage = 4096;
  std::vector<uint8_t> bytes(10 * kPage);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 4096 + 1);
  WriteFileBytes(Path("f"), bytes);
  int h = file_open(Path("f").c_str(), FILE_RDWR_EX);
  ASSERT_GE(h, 3);
  ASSERT_EQ(file_map_reads(h), 1);
  std::vector<uint8_t> b(kPage), os(kPage);
  uint32_t n = 0;
  EXPECT_EQ(0, ReadCallsOf([&] { n = file_read_at(h, 6 * kPage, b.data(), kPage); }));
  EXPECT_EQ(n, kPage);  // from the mapping
  EXPECT_EQ(0, std::memcmp(b.data(), &bytes[6 * kPage], kPage));

  int fd = open(Path("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 2 * kPage + 100));
  ASSERT_EQ(0, pread(fd, os.data(), kPage, 5 * kPage));  // what pread answers: end of file
  zfile_errno = -1;
  EXPECT_EQ(file_read_at(h, 5 * kPage, b.data(), kPage), 0u);
  EXPECT_EQ(zfile_errno, 0);
  EXPECT_EQ(file_tell(h), 5 * kPage);

  EXPECT_EQ(1, ReadCallsOf([&] { n = file_read_at(h, 2 * kPage, b.data(), kPage); }));
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(0, std::memcmp(b.data(), &bytes[2 * kPage], 100));
  EXPECT_EQ(1, ReadCallsOf([&] { n = file_read_at(h, kPage, b.data(), kPage); }));
  EXPECT_EQ(n, kPage);
  EXPECT_EQ(0, std::memcmp(b.data(), &bytes[kPage], kPage));
  EXPECT_EQ(file_read_at(h, 7 * kPage, b.data(), kPage), 0u);
  EXPECT_EQ(file_map_reads(h), 1);  // mapped again, knowing the file as it is now
  EXPECT_EQ(0, ReadCallsOf([&] { n = file_read_at(h, kPage, b.data(), kPage); }));
  EXPECT_EQ(n, kPage);
  close(fd);
  EXPECT_EQ(file_close(h), 1);
}

// A SIGBUS outside a copy from a read mapping keeps its default action once the layer handles
// SIGBUS: a process that touches a page past the end of its own mapping of a file dies by it.
TEST_F(ZFileTest, ABusErrorOutsideTheLayersCopyEndsTheProcess) {
  WriteFileBytes(Path("f"), std::vector<uint8_t>(100, 7));
  pid_t pid = fork();
  if (pid == 0) {
    int h = file_open(Path("f").c_str(), FILE_RDWR_EX);
    if (h < 0 || file_map_reads(h) != 1) _exit(2);
    int fd = open(Path("f").c_str(), O_RDONLY | O_CLOEXEC);
    void* p = mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) _exit(3);
    volatile const uint8_t* past = static_cast<const uint8_t*>(p) + 4096;
    _exit(*past == 0 ? 4 : 5);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << "exit " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  EXPECT_EQ(WTERMSIG(st), SIGBUS);
}
