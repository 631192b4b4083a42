// The client log writer.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "clconsole.h"
#include "cllog.h"

namespace {

// The file is read in binary, so the tests compare exact bytes. A file that cannot be opened gives
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gathers what the log sends to its console, in order, as one string. The log reaches it through
// the pointer given to SetLogConsole, so a test must detach it before the object goes out of
// scope.
class Echo : public ILogConsole {
 public:
  void Print(const char* text) override { Text += text; }
  void Flush() override {}
  std::string Text;
};

// The log is shared by the whole process, so it is reset before and after each test, and each test
// writes into a temporary directory of its own.
class ClientLogTest : public ::testing::Test {
 protected:
  // The UTF-8 character set chosen here is what the conversion test relies on. mkdtemp fills in
  // the X characters in place, so the template has to be a writable array and not a pointer to a
  // literal.
  void SetUp() override {
    ResetLog();
    CConsoleConverter::get().SetConsoleCharset("C.UTF-8");
    char tmpl[] = "/tmp/cllogXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    Path = Dir + "/client.log";
  }
  // The log is closed before its file is removed. rmdir works on an empty directory only, so a new
  // file name used by a test has to be unlinked here as well; unlinking a name that does not exist
  // merely fails and is ignored.
  void TearDown() override {
    CloseLogFile();
    ResetLog();
    unlink(Path.c_str());
    unlink((Dir + "/link.log").c_str());
    unlink((Dir + "/target").c_str());
    rmdir(Dir.c_str());
  }
  std::string Dir, Path;
};

// The same level 3 message is written without its tag while the log level is 4 and with it once
// the level is 5. LOGM_NO_TAG, or-ed into the message level, leaves the tag out even then. The
// last empty line in the expected text comes from CloseLogFile.
TEST_F(ClientLogTest, TagOnlyAtTracingLevels) {
  OpenLogFile(4, Path.c_str(), 0, LOGF_NO_TIME);
  UnitLog(0x100, "CONFIG", 3, "at four\n");
  // The level changes on the open log, with no reopening.
  SetLogLevel(5);
  UnitLog(0x100, "CONFIG", 3, "at five\n");
  UnitLog(0x100, "CONFIG", 3 | LOGM_NO_TAG, "no tag\n");
  CloseLogFile();
  EXPECT_EQ(ReadFile(Path), "at four\nCONFIG: at five\nno tag\n\n");
}

// With no flags at opening a line gets a time stamp; LOGM_NO_TIME switches it off for one message.
// The stamp is 17 characters: two brackets, five for the date, eight for the time and two spaces.
TEST_F(ClientLogTest, TimeStampUnlessSwitchedOff) {
  OpenLogFile(3, Path.c_str(), 0, 0);
  UnitLog(0x100, "MAIN", 1, "stamped\n");
  UnitLog(0x100, "MAIN", 1 | LOGM_NO_TIME, "bare\n");
  CloseLogFile();
  std::string text = ReadFile(Path);
  // "[MM-DD hh:mm:ss] " in front of the first line only.
  ASSERT_EQ(text.size(), 17u + std::string("stamped\nbare\n\n").size()) << text;
  // A 'd' stands for a digit, and the other characters must match as they are. The time itself is
  // unknown to the test, so just its form is checked.
  const std::string shape = "[dd-dd dd:dd:dd] ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text;
    }
  }
  EXPECT_EQ(text.substr(17), "stamped\nbare\n\n");
}

// With LOGF_ECHO, levels 0 and 1 go to both the console and the file, while level 2 goes to the
// file alone.
TEST_F(ClientLogTest, ImportantLinesAreEchoed) {
  Echo echo;
  SetLogConsole(&echo);
  OpenLogFile(3, Path.c_str(), 0, LOGF_ECHO | LOGF_NO_TIME);
  UnitLog(0x100, "MAIN", 0, "zero\n");
  UnitLog(0x100, "MAIN", 1, "one\n");
  UnitLog(0x100, "MAIN", 2, "two\n");
  // Detached here because the fixture still uses the log in TearDown, when the local echo object
  // no longer exists.
  SetLogConsole(nullptr);
  EXPECT_EQ(echo.Text, "zero\none\n");
  CloseLogFile();
  EXPECT_EQ(ReadFile(Path), "zero\none\ntwo\n\n");
}

// Bit 0x2000000 is not in the default mask, so the unit's level 3 line is dropped, but its level 1
// line passes whatever the mask. Bit 0x100 is in the mask, so that unit's level 3 line is written.
TEST_F(ClientLogTest, ChannelsFilterTracingUnits) {
  OpenLogFile(3, Path.c_str(), 0, LOGF_NO_TIME);  // default mask 0x10100100
  UnitLog(0x2000000, "OBJMGR", 3, "dropped\n");
  UnitLog(0x2000000, "OBJMGR", 1, "important\n");
  UnitLog(0x100, "MAIN", 3, "app\n");
  // A null path keeps the current file and changes the settings. The resulting mask is the
  // requested 0x2000000 with 0x100 added, which gives 0x2000100.
  OpenLogFile(3, nullptr, 0x2000000, LOGF_NO_TIME);
  EXPECT_EQ(GetLogChannels(), 0x2000100u);
  UnitLog(0x2000000, "OBJMGR", 3, "written\n");
  CloseLogFile();
  EXPECT_EQ(ReadFile(Path), "important\napp\nwritten\n\n");
}

// A line logged before any file is open waits in the pending text and moves to the file at
// opening, which empties the pending text. The level 4 line does not reach a log opened at level
// 3.
TEST_F(ClientLogTest, LinesBeforeSetUpAreKeptThenWritten) {
  UnitLog(0x100, "MAIN", 3, "early\n");
  UnitLog(0x100, "MAIN", 4, "too detailed\n");
  EXPECT_NE(PendingLogText().find("early"), std::string::npos);
  OpenLogFile(3, Path.c_str(), 0, LOGF_NO_TIME);
  EXPECT_EQ(PendingLogText(), "");
  CloseLogFile();
  std::string text = ReadFile(Path);
  EXPECT_NE(text.find("early\n"), std::string::npos);
  EXPECT_EQ(text.find("too detailed"), std::string::npos);
}

// Opening appends, so two runs give two blocks, each closed by an empty line.
TEST_F(ClientLogTest, RunsAppendAndEndWithAnEmptyLine) {
  for (const char* run : {"first\n", "second\n"}) {
    OpenLogFile(3, Path.c_str(), 0, LOGF_NO_TIME);
    UnitLog(0x100, "MAIN", 1, "%s", run);
    CloseLogFile();
  }
  EXPECT_EQ(ReadFile(Path), "first\n\nsecond\n\n");
  struct stat st;
  ASSERT_EQ(stat(Path.c_str(), &st), 0);
  // The mask 0777 removes the file type bits and leaves the permissions, which must be exactly
  // 0660 on a file the log created.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  if (struct group* g = getgrnam("varkona")) {
    EXPECT_EQ(st.st_gid, g->gr_gid) << "the group, where the host has it";
  }
}

// A mode its owner gave the log file later is kept: a run appends, it neither widens nor narrows.
TEST_F(ClientLogTest, LaterRunsKeepTheModeTheOwnerGave) {
  // 0640 and 0600 are narrower than the 0660 of a new file and 0664 is wider, so a reopening that
  // set the mode again would show in either direction.
  for (mode_t mode : {mode_t(0640), mode_t(0600), mode_t(0664)}) {
    // The trace prints the mode in decimal: 0640 appears as 416, 0600 as 384 and 0664 as 436.
    SCOPED_TRACE(mode);
    unlink(Path.c_str());
    OpenLogFile(3, Path.c_str(), 0, LOGF_NO_TIME);
    CloseLogFile();
    ASSERT_EQ(chmod(Path.c_str(), mode), 0);
    OpenLogFile(3, Path.c_str(), 0, LOGF_NO_TIME);
    UnitLog(0x100, "MAIN", 1, "appended\n");
    CloseLogFile();
    struct stat st;
    ASSERT_EQ(stat(Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_NE(ReadFile(Path).find("appended\n"), std::string::npos);
  }
}

TEST_F(ClientLogTest, SymbolicLinkIsNotFollowed) {
  // The stream that writes the target lives in a block of its own, so the text is flushed and the
  // file closed before the log is opened.
  std::string target = Dir + "/target", link = Dir + "/link.log";
  { std::ofstream(target) << "keep\n"; }
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  OpenLogFile(3, link.c_str(), 0, LOGF_NO_TIME);
  UnitLog(0x100, "MAIN", 1, "somewhere else\n");
  CloseLogFile();
  EXPECT_EQ(ReadFile(target), "keep\n");
}

// The nine input bytes are ISO-8859-2. Each of the four accented letters becomes two bytes in
// UTF-8, so the written word is 13 bytes long.
TEST_F(ClientLogTest, LinesAreInTheConsoleCodeSet) {
  OpenLogFile(3, Path.c_str(), 0, LOGF_NO_TIME);
  UnitLog(0x100, "MAIN", 1, "%s\n", "\xe1rv\xedzt\xfbr\xf5");  // ISO-8859-2
  CloseLogFile();
  EXPECT_EQ(ReadFile(Path), u8"árvíztűrő\n\n");
}

// Four threads with 300 lines each must leave 1200 lines that parse completely. Two lines mixed
// together would fail the pattern or the length check.
TEST_F(ClientLogTest, ThreadsWriteWholeLines) {
  OpenLogFile(3, Path.c_str(), 0, LOGF_NO_TIME);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 300; ++i)
        UnitLog(0x100, "MAIN", 1, "thread %d line %d of many words\n", t, i);
    });
  for (auto& t : ts) t.join();
  CloseLogFile();
  std::istringstream in(ReadFile(Path));
  std::string line;
  int n = 0;
  // sscanf does not count %n in its result, so a good line gives 2. If the fixed words at the end
  // do not match, the result is still 2 but used stays 0, and the length comparison catches it.
  // The empty line added at closing is skipped.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    int t = -1, i = -1, used = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "thread %d line %d of many words%n", &t, &i, &used), 2)
        << line;
    EXPECT_EQ(size_t(used), line.size()) << line;
    ++n;
  }
  EXPECT_EQ(n, 1200);
}

}  // namespace
