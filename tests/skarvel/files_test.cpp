// The output files: raw record files, MARC files (one per record, one file replaced or appended),
// the framed record listing and the packet envelope.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "hmprog.h"
#include "labrec.h"
#include "packet.h"
#include "qvunicode.h"
#include "qvzlib.h"
#include "run_oracle.h"
#include "sample_desc.h"
#include "scratch.h"
#include "skfiles.h"
#include "vkexcept.h"

namespace {

using namespace minta;

// Runs the savers and the MARC export against a query server held in memory, then looks at what
// they left in a scratch directory. Book builds a record and enters it in three stores of
// FakeFiles: the hit list that the export walks, the records that MemProg reads, and the packets
// that the raw saver receives. The fixture swaps the global DbaseInfo around every test, so
// records have to be built while a test runs. Results are compared as bytes, or handed to outside
// tools (yaz-marcdump, iconv, python3) so that the code under test is not its own judge.
std::string Own(const std::wstring& w) { return UnicodeToVarkona(w); }

TDref Ref(unsigned df, unsigned no) {
  TDref r{};
  r.RecId.RecNo = no;
  r.RecId.Dfile = df;
  r.UniqNum = 1;
  return r;
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison, not as an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Sorted, because readdir promises no order and the tests compare whole lists. A directory that
// cannot be opened gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) v.push_back(e->d_name);
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

// Program services over records in memory.
class MemProg : public CLocalHmProg {
 public:
  std::map<std::string, std::vector<uint8_t>> recs;
  int ReadRecord(PMemRec mr, const TDref* ref) override {
    FreeMemRec(mr);
    auto it = recs.find(Dref2Str(ref));
    if (it == recs.end()) return 1;
    // The record handed over is a duplicate, so the bytes kept in recs stay as Book stored them
    // and can be read again by a later export.
    SetMemRec(mr, DupDbRec(reinterpret_cast<const TDbRec*>(it->second.data())));
    return 0;
  }
};

// The query side is a stub: Run takes no notice of its query and reports the size of hits. Tests
// steer it through the public members, which Book fills.
class FakeFiles : public IQueryServer {
 public:
  MemProg prog;
  std::vector<TDref> hits;
  size_t walk_fails_after = size_t(-1);  // the hit walk fails after this many hits
  // The two lengths are kept apart so that a test can report fewer bytes than the packet holds.
  std::map<std::string, std::pair<std::vector<uint8_t>, size_t>> packets;  // bytes, length given
  bool UseLibrary(const TDref&) override { return true; }
  std::string Compile(const std::string&, unsigned) override { return ""; }
  std::string Explain(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) override {
    return "";
  }
  void Run(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
           std::vector<uint32_t>*, uint16_t* th, uint32_t* size) override {
    *th = 1;
    *size = uint32_t(hits.size());
  }
  bool EachHit(uint16_t, bool, uint32_t skip, uint32_t max,
               const std::function<bool(const TDref&, const std::string&)>& fn) override {
    // A callback that returns false ends the walk early, yet the walk still counts as a success.
    // False is returned only at the walk_fails_after limit: with 1, hit 0 is passed on and the
    // walk fails at hit 1.
    for (uint32_t i = skip; i < hits.size() && (max == 0 || i < max); ++i) {
      if (i >= walk_fails_after) return false;
      if (!fn(hits[i], "")) break;
    }
    return true;
  }
  PDbRec ReadRecord(const TDref& ref, size_t* len) override {
    auto it = packets.find(Dref2Str(&ref));
    if (it == packets.end()) return nullptr;
    // A new packet is made at each call, so the stored bytes are not given away. For an unknown
    // reference the result is null and len is left untouched.
    PDbRec p = reinterpret_cast<PDbRec>(_AllocPacket(unsigned(it->second.first.size())));
    std::memcpy(p, it->second.first.data(), it->second.first.size());
    *len = it->second.second;
    return p;
  }
  IHmProg* Programs() override { return &prog; }
  bool Print(bool, PrintState&, uint16_t, uint16_t, const std::wstring*) override { return true; }
};

class FileOutputTest : public ::testing::Test {
 protected:
  static TDbaseInfo* Desc() {
    // Built at the first call and shared by the tests after it; d keeps the ownership.
    static std::unique_ptr<TDbaseInfo> d = MakeSampleDescription();
    return d.get();
  }
  void SetUp() override {
    // DbaseInfo is global, so the earlier value is kept for TearDown. The state is reset after the
    // switch, here and in TearDown.
    saved_ = DbaseInfo;
    DbaseInfo = Desc();
    LabResetState();
  }
  void TearDown() override {
    DbaseInfo = saved_;
    LabResetState();
  }
  // A stored record of df with a title; its reference becomes a hit.
  TDref Book(unsigned df, unsigned no, const std::wstring& title) {
    CAutoMr m;
    EXPECT_EQ(1, NewMemRec(&m.Mr, TDB_df(df)));
    // The title goes into field 48 for these three files. For another file, such as DF_PELDANY, it
    // is dropped and the record has no title.
    if (df == DF_DOK || df == DF_KOTET) ModCstr(&m.Mr, 48, Own(title).c_str());
    if (df == DF_SZEMELY) ModCstr(&m.Mr, 48, Own(title).c_str());
    TDref r = Ref(df, no);
    // The reference must be in the record before its bytes are copied below, or the stored copies
    // would lack it.
    m.Mr.DbRec->Dref = r;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m.Mr.DbRec);
    std::vector<uint8_t> bytes(p, p + DBREC_SIZE(m.Mr.DbRec));
    files_.prog.recs[Dref2Str(&r)] = bytes;
    // The length given starts equal to the real one; a test that wants a short packet lowers it
    // afterwards.
    files_.packets[Dref2Str(&r)] = {bytes, bytes.size()};
    files_.hits.push_back(r);
    return r;
  }
  PDbaseInfo saved_ = nullptr;
  FakeFiles files_;
  TScratchDir dir_{"skfiles"};
};

class RawSaveTest : public FileOutputTest {};
class HunMarcTest : public FileOutputTest {};

TEST_F(RawSaveTest, WritesTheReceivedPacket) {
  TDref a = Book(DF_DOK, 1, L"Első");
  TDref b = Book(DF_PELDANY, 2, L"");
  RawRecordSaver saver(files_, dir_.path() + "/");
  std::string msg;
  for (const TDref& r : {a, b}) {
    ASSERT_EQ(0, saver.Save(r, &msg)) << msg;
    std::string got = ReadFile(dir_ / (Dref2Str(&r) + ".dat"));
    const std::vector<uint8_t>& want = files_.packets[Dref2Str(&r)].first;
    ASSERT_EQ(want.size(), got.size());
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size()));
    uint16_t cur;
    // The 16-bit number at offset 4 counts the record without 30 further bytes: a value of 70
    // means a file of 100 bytes.
    std::memcpy(&cur, got.data() + 4, 2);
    EXPECT_EQ(size_t(cur) + 30, got.size());
  }
  EXPECT_EQ((std::vector<std::string>{Dref2Str(&a) + ".dat", Dref2Str(&b) + ".dat"}), Names(dir_.path()));
}

TEST_F(RawSaveTest, RefusesAShortPacketAndAnUnreadableRecord) {
  TDref a = Book(DF_DOK, 1, L"Csonka");
  // The bytes stay whole and just the reported length drops, so the refusal has to come from
  // comparing the two.
  files_.packets[Dref2Str(&a)].second -= 1;  // one byte less arrived than CurrSize says
  RawRecordSaver saver(files_, dir_.path() + "/");
  std::string msg;
  EXPECT_EQ(1, saver.Save(a, &msg));
  // The search is case-sensitive and the title has a capital C, so the title alone would not
  // satisfy it.
  EXPECT_NE(std::string::npos, msg.find("csonka")) << msg;
  EXPECT_TRUE(Names(dir_.path()).empty());
  // This reference was never stored, so ReadRecord gives null. That ends in an exception, unlike
  // the short packet, which returns 1 with a message.
  TDref missing = Ref(DF_DOK, 99);
  try {
    saver.Save(missing, &msg);
    ADD_FAILURE() << "no exception";
  } catch (const varkona_exception& e) {
    EXPECT_EQ(208u, e.Code());
    EXPECT_EQ(201u, e.SubCode());
  }
  RawRecordSaver nowhere(files_, dir_.path() + "/nodir/");
  // The length is made right again, which leaves the missing directory as the one reason to fail.
  files_.packets[Dref2Str(&a)].second += 1;
  EXPECT_EQ(1, nowhere.Save(a, &msg));
  EXPECT_NE(std::string::npos, msg.find("nodir")) << msg;
}

// Checks a MARC file with yaz-marcdump: the number of records and no error.
size_t YazRecords(const std::string& path) {
  int status = -1;
  // Error output is merged into the text so that it can be searched; "rror" matches both "Error"
  // and "error".
  std::string out = RunCommand("yaz-marcdump -i marc -o line '" + path + "' 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::string::npos, out.find("rror")) << out;
  // Each record ends with an empty line.
  size_t n = 0;
  for (size_t p = out.find("\n\n"); p != std::string::npos; p = out.find("\n\n", p + 1)) n++;
  return n;
}

TEST_F(HunMarcTest, OneFileReplacedThenAppended) {
  Book(DF_DOK, 1, L"János vitéz");
  Book(DF_SZEMELY, 2, L"Petőfi Sándor");  // not a MARC data file: skipped, counted
  Book(DF_KOTET, 3, L"Őszi ének");
  std::string file = dir_ / "out.mrc";
  {
    std::ofstream old(file);
    old << "old content";
  }
  std::string msg;
  // The first flag asks for one file instead of one per record, the second for appending instead
  // of replacing.
  HunMarcWriter w(&files_.prog, file, true, false, kkUTF8);
  ASSERT_EQ(0, ExportHunMarcFile(files_, w, 1, 0, 0, &msg)) << msg;
  EXPECT_EQ(1u, w.Skipped());
  EXPECT_EQ(2u, w.Written());
  std::string once = ReadFile(file);
  EXPECT_EQ(std::string::npos, once.find("old content"));
  EXPECT_NE(std::string::npos, once.find(u8"János vitéz"));
  int status = -1;
  // A conversion from UTF-8 to itself changes nothing but fails on a malformed sequence, so the
  // exit status tells whether the whole file is valid.
  RunCommand("iconv -f UTF-8 -t UTF-8 '" + file + "' >/dev/null 2>&1", &status);
  EXPECT_EQ(0, status);
  // Despite its name this is a count of records, as YazRecords returns it.
  size_t lines_once = YazRecords(file);
  EXPECT_GT(lines_once, 0u);
  EXPECT_EQ((std::vector<std::string>{"out.mrc"}), Names(dir_.path()));  // no temporary left
  // Appending gives the records twice.
  HunMarcWriter a(&files_.prog, file, true, true, kkUTF8);
  ASSERT_EQ(0, ExportHunMarcFile(files_, a, 1, 0, 0, &msg)) << msg;
  // Comparing with the doubled text shows that appending keeps the first export byte for byte and
  // puts nothing between the two.
  EXPECT_EQ(once + once, ReadFile(file));
  EXPECT_EQ(2 * lines_once, YazRecords(file));
}

TEST_F(HunMarcTest, AFailureLeavesTheOldFile) {
  Book(DF_DOK, 1, L"Megvan");
  Book(DF_DOK, 2, L"Masodik");
  files_.walk_fails_after = 1;  // the hit walk breaks after the first record
  std::string file = dir_ / "keep.mrc";
  {
    std::ofstream old(file);
    old << "old content";
  }
  std::string msg;
  {
    // The writer lives in its own block, so its destructor has run before the directory is listed
    // and a leftover temporary file would be seen.
    HunMarcWriter w(&files_.prog, file, true, false, kkISO2);
    EXPECT_EQ(1, ExportHunMarcFile(files_, w, 1, 0, 0, &msg));
  }
  EXPECT_NE(std::string::npos, msg.find("HIBA")) << msg;
  EXPECT_EQ("old content", ReadFile(file));
  EXPECT_EQ((std::vector<std::string>{"keep.mrc"}), Names(dir_.path()));
  // A device that takes nothing: the write error is reported.
  HunMarcWriter full(&files_.prog, "/dev/full", true, true, kkISO2);
  // The walk works again, so the failure below can come only from the device.
  files_.walk_fails_after = size_t(-1);
  EXPECT_EQ(1, ExportHunMarcFile(files_, full, 1, 0, 0, &msg));
  EXPECT_NE(std::string::npos, msg.find("/dev/full")) << msg;
}

// SIGKILL at random moments of a one-file export: the file is the old one or the whole new one.
// VK_SOAK=N runs N kills (default 6).
TEST_F(HunMarcTest, AKilledExportLeavesTheOldFileOrTheWholeNewOne) {
  for (unsigned i = 1; i <= 300; ++i) Book(DF_DOK, i, L"Cím " + std::to_wstring(i));
  std::string file = dir_ / "out.mrc", msg;
  const std::string old = "old content";
  auto reset = [&] {
    std::ofstream f(file, std::ios::trunc);
    f << old;
  };
  reset();
  auto t0 = std::chrono::steady_clock::now();
  {
    HunMarcWriter w(&files_.prog, file, true, false, kkUTF8);
    ASSERT_EQ(0, ExportHunMarcFile(files_, w, 1, 0, 0, &msg)) << msg;
  }
  long run_us = long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
  const std::string whole = ReadFile(file);
  // The two contents must differ, or the check after each kill could not tell an untouched file
  // from a finished one.
  ASSERT_GT(whole.size(), old.size());
  const char* soak = std::getenv("VK_SOAK");
  // Text that is not a number gives 0 rounds, and the loop is then skipped.
  unsigned rounds = soak ? unsigned(std::strtoul(soak, nullptr, 10)) : 6;
  std::mt19937 rng(4242);
  unsigned saw_old = 0, saw_new = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    reset();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HunMarcWriter w(&files_.prog, file, true, false, kkUTF8);
      std::string m;
      // _exit leaves without running destructors or exit handlers, so the child cannot remove the
      // scratch directory that the parent still uses.
      _exit(ExportHunMarcFile(files_, w, 1, 0, 0, &m));
    }
    // The delay runs from 0 to a quarter beyond the measured time: with run_us at 8000 it is 0 to
    // 10000 microseconds. Some kills can therefore come after the export has ended.
    usleep(useconds_t(rng() % uint32_t(run_us + run_us / 4 + 1)));
    // A child that has already exited remains a zombie until waitpid, so its pid cannot have
    // passed to another process.
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    std::string now = ReadFile(file);
    EXPECT_TRUE(now == old || now == whole) << "round " << r << ": " << now.size() << " bytes";
    (now == old ? saw_old : saw_new)++;
    for (const std::string& n : Names(dir_.path()))  // a killed run may leave its temporary file
      if (n != "out.mrc") unlink((dir_ / n).c_str());
  }
  EXPECT_EQ(rounds, saw_old + saw_new);
}

// A file name that names no regular file is written through, never replaced by a file: a pipe
// (the reader gets the records), a device (its write error is reported), a symbolic link (the
// file it names is replaced) and a directory (refused before any record). A new file gets the mode
// 0666 less the umask, whichever way it is written.
TEST_F(HunMarcTest, ADeviceOrPipeIsWrittenThroughAndNewFilesFollowTheUmask) {
  Book(DF_DOK, 1, L"Első");
  Book(DF_DOK, 2, L"Második");
  std::string msg;
  auto kind = [](const std::string& path) {
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report the file behind it. A
    // missing name gives 0.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
  };

  std::string fifo = dir_ / "pipe", got = dir_ / "got.mrc";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Opening a pipe for writing waits for a reader, so the reader has to be a process of its own,
  // started before the export.
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) _exit(std::system(("cat '" + fifo + "' > '" + got + "'").c_str()) == 0 ? 0 : 1);
  {
    HunMarcWriter w(&files_.prog, fifo, true, false, kkUTF8);
    EXPECT_EQ(0, ExportHunMarcFile(files_, w, 1, 0, 0, &msg)) << msg;
  }
  int st = -1;
  // cat ends when the write end is closed, so the return of this wait also shows that the exporter
  // has let go of the pipe.
  waitpid(reader, &st, 0);
  EXPECT_EQ(0, st);
  EXPECT_EQ(unsigned(S_IFIFO), kind(fifo));
  EXPECT_EQ(2u, YazRecords(got));

  std::string dev = dir_ / "full";
  // Making a device node needs privileges; where mknod fails, this part is passed over.
  if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {  // /dev/full, where allowed
    HunMarcWriter w(&files_.prog, dev, true, false, kkUTF8);
    EXPECT_EQ(1, ExportHunMarcFile(files_, w, 1, 0, 0, &msg));
    EXPECT_NE(std::string::npos, msg.find(dev)) << msg;
    EXPECT_EQ(unsigned(S_IFCHR), kind(dev));
    unlink(dev.c_str());
  }

  // Links are written through: one to a file, and one like /dev/stdout (into /proc/self/fd) on a
  // file standard output might go to. The links stay links; the files hold the records.
  for (bool viaFd : {false, true}) {
    std::string real = dir_ / "real.mrc", link = dir_ / "link";
    {
      std::ofstream old(real);
      old << "old content";
    }
    // Opened without O_TRUNC, so the old content is still there when the export begins. The
    // descriptor must stay open until the checks are done, because the second link leads through
    // it: descriptor 5 gives /proc/self/fd/5.
    int held = open(real.c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    std::string to = viaFd ? "/proc/self/fd/" + std::to_string(held) : real;
    ASSERT_EQ(0, symlink(to.c_str(), link.c_str()));
    {
      HunMarcWriter w(&files_.prog, link, true, false, kkUTF8);
      EXPECT_EQ(0, ExportHunMarcFile(files_, w, 1, 0, 0, &msg)) << msg;
    }
    EXPECT_EQ(unsigned(S_IFLNK), kind(link)) << to;
    EXPECT_EQ(2u, YazRecords(real)) << to;
    close(held);
    // Both names are used again in the second pass, and symlink fails on a name that exists.
    unlink(link.c_str());
    unlink(real.c_str());
  }

  std::string sub = dir_ / "sub";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
  {
    HunMarcWriter w(&files_.prog, sub, true, false, kkUTF8);
    EXPECT_EQ(1, ExportHunMarcFile(files_, w, 1, 0, 0, &msg));
    EXPECT_NE(std::string::npos, msg.find(sub)) << msg;
  }
  EXPECT_EQ(unsigned(S_IFDIR), kind(sub));
  EXPECT_TRUE(Names(sub).empty());
  // The full list also proves that none of the exports above left a temporary file.
  EXPECT_EQ((std::vector<std::string>{"got.mrc", "pipe", "sub"}), Names(dir_.path()));

  // 0666 less 027 is 0640, the mode expected below. The umask belongs to the whole process, so it
  // is put back once the files are made.
  mode_t old = umask(027);
  for (bool append : {false, true}) {
    std::string file = dir_ / (append ? "a.mrc" : "r.mrc");
    HunMarcWriter w(&files_.prog, file, true, append, kkUTF8);
    EXPECT_EQ(0, ExportHunMarcFile(files_, w, 1, 0, 0, &msg)) << msg;
    struct stat fs;
    ASSERT_EQ(0, stat(file.c_str(), &fs));
    EXPECT_EQ(0640u, fs.st_mode & 07777) << file;
  }
  HunMarcWriter each(&files_.prog, sub + "/", false, false, kkUTF8);
  EXPECT_EQ(0, ExportHunMarcFile(files_, each, 1, 0, 0, &msg)) << msg;
  RawRecordSaver saver(files_, sub + "/");
  EXPECT_EQ(0, saver.Save(files_.hits[0], &msg)) << msg;
  umask(old);
  std::vector<std::string> made = Names(sub);
  // Two records exported one per file, plus one raw record file.
  EXPECT_EQ(3u, made.size());
  for (const std::string& n : made) {
    struct stat fs;
    ASSERT_EQ(0, stat((sub + "/" + n).c_str(), &fs));
    EXPECT_EQ(0640u, fs.st_mode & 07777) << n;
  }
}

TEST_F(HunMarcTest, OneFilePerRecordInIso88592) {
  TDref a = Book(DF_DOK, 1, L"Árvíztűrő tükörfúrógép");
  Book(DF_SZEMELY, 2, L"Nem MARC");
  std::string msg;
  // The directory is given with two slashes at its end; the file must still land directly in it
  // under its plain name.
  HunMarcWriter w(&files_.prog, dir_.path() + "//", false, false, kkISO2);
  ASSERT_EQ(0, ExportHunMarcFile(files_, w, 1, 0, 0, &msg)) << msg;
  EXPECT_EQ((std::vector<std::string>{Dref2Str(&a) + ".hm"}), Names(dir_.path()));
  std::string bytes = ReadFile(dir_ / (Dref2Str(&a) + ".hm"));
  bool ok = false;
  // Converting back to UTF-8 lets the title be compared with its literal, and ok tells whether
  // every byte was valid.
  std::string utf8 = IconvBytes("ISO-8859-2", "UTF-8", bytes, &ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(std::string::npos, utf8.find(u8"Árvíztűrő tükörfúrógép"));
  EXPECT_EQ(1u, YazRecords(dir_ / (Dref2Str(&a) + ".hm")));
}

TEST_F(FileOutputTest, FramedRecordHoldsTheWholeReferenceAndNoNul) {
  struct Case {
    unsigned width;
    std::string ref, line;
  };
  // The frame up to the bracket takes 10 characters plus the reference, so "c12" takes 13 and
  // width 77 leaves 64 dashes. Widths 200 and 0 both end at 78. With width 16 the 26 characters of
  // the long reference's frame are kept whole and no dashes follow.
  const Case cases[] = {
      {77, "c12", "------[ c12 ]" + std::string(77 - 13, '-')},
      {200, "c12", "------[ c12 ]" + std::string(78 - 13, '-')},
      {16, "ca16777215.65535", "------[ ca16777215.65535 ]"},
      {0, "c1", "------[ c1 ]" + std::string(78 - 12, '-')},
  };
  for (const Case& c : cases) {
    std::string s = PrintFramedRecord(c.ref, "szoveg", c.width);
    EXPECT_EQ(c.line + "\nszoveg\n", s) << c.width;
    EXPECT_EQ(std::string::npos, s.find('\0'));
  }
}

TEST_F(FileOutputTest, EnvelopeDecompressesWithZlib) {
  CZlibEnvelope& env = ProgramEnvelope();
  EXPECT_EQ(0u, env.SetCompression(2));
  EXPECT_EQ(2u, env.GetCompression());
  // The level is put to 0 after the check, so the packing below runs with that setting.
  env.SetCompression(0);
  std::string body(300, '\0');
  // The text has 17 characters, so the index never reaches its closing zero. 300 bytes make 17
  // full repeats and 11 characters more.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char("ismetlodo szoveg "[i % 17]);
  PPacket p = _AllocPacket(unsigned(body.size()));
  std::memcpy(p, body.data(), body.size());
  PPacket e = env.DeflatePacket(p, srEnvelope);
  ASSERT_NE(nullptr, e);
  rpEnvelope head;
  std::memcpy(&head, e, sizeof head);
  // The length is taken from the head, since compressed data may contain zero bytes.
  std::string blob(reinterpret_cast<const char*>(e) + sizeof head, head.BlobSize);
  // An independent inflate of the blob (gzip wrapper) gives the body back.
  int status = -1;
  std::string hex;
  // Bytes pass to the other program as hex text. They must be unsigned here: a signed 0x8b would
  // widen to ffffff8b and be cut to "ff".
  for (unsigned char c : blob) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // The 31 tells zlib to expect a gzip header and trailer, so a bare zlib stream would fail. print
  // adds the newline compared below.
  std::string out = RunOracle("python3 -c \"import sys,zlib; print(zlib.decompress(bytes.fromhex(sys.stdin.read()), 31).hex())\"",
                              hex, &status);
  EXPECT_EQ(0, status);
  std::string want;
  for (unsigned char c : body) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    want += b;
  }
  EXPECT_EQ(want + "\n", out);
  PPacket back = env.InflatePacket(e);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(0, std::memcmp(back, body.data(), body.size()));
  // A declared size beyond the limit is refused without allocating it.
  uint16_t huge = 65535;
  // Only the two bytes at offset 10 change; the blob is the one that was just inflated, so the
  // refusal is due to the declared size.
  std::memcpy(reinterpret_cast<char*>(e) + 10, &huge, 2);
  EXPECT_EQ(nullptr, env.InflatePacket(e));
  // The packed, the unpacked and the source packet are separate allocations, and e is needed until
  // the second InflatePacket has returned.
  _FreePacket(back);
  _FreePacket(e);
  _FreePacket(p);
}

}  // namespace
