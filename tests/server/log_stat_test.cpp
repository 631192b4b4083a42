// The message printer and log, the statistics report and the status text.
#include "meminfo.h"
#include "pckqueue.h"
#include "qvcodepage.h"
#include "scratch.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvstat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps the "\r\n" that starts stamped messages byte for byte. A file that can't be
// opened gives an empty string, so a test expecting an empty log also passes when no log file was
// ever created.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every test gets its own scratch directory, with the global LOGFILE and outfile pointed into it.
// The globals are reset both before and after a test, so neither an earlier test nor a later one
// shares its log tail or mode.
class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServerLogForTests();
    ResetMainLoopForTests();
    MemInfoResetForTests();
    PrintCodePage = kkISO2;
    snprintf(LOGFILE, sizeof LOGFILE, "%s", (dir_ / "dorvik.log").c_str());
    console_ = dir_ / "console.txt";
    outfile = fopen(console_.c_str(), "w");  // not a terminal
  }
  void TearDown() override {
    if (outfile) fclose(outfile);
    ResetServerLogForTests();
    ResetMainLoopForTests();
    MemInfoResetForTests();
  }
  std::string Log() {
    fflush(outfile);
    return ReadFile(dir_ / "dorvik.log");
  }
  // outfile is buffered and still open while its file is read through a second stream; without the
  // flush the newest text could be missing.
  std::string Console() {
    fflush(outfile);
    return ReadFile(console_);
  }
  TScratchDir dir_{"srvlog"};
  std::string console_;
};

// The local date and time of an outside clock: "MM.DD HH:MM" from Python's datetime.
std::string OracleMinute() {
  // If python3 can't be run, popen still succeeds but nothing can be read, so the result is empty
  // and the caller skips its comparison.
  FILE* p = popen("python3 -c \"import datetime;print(datetime.datetime.now().strftime('%m.%d "
                  "%H:%M'))\"",
                  "r");
  char b[64] = "";
  if (p) {
    if (!fgets(b, sizeof b, p)) b[0] = 0;
    pclose(p);
  }
  std::string s = b;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// The prefix is built from ActNode and SavedActualCode: 7 and 0x0202 give [07/0202]. With ActSpec
// set to 1 the slash becomes a colon, as in [07:0002].
TEST_F(ServerLogTest, TimeStampPrefixNamesNodeAndCode) {
  ActNode = 7;
  SavedActualCode = 0x0202;
  PrintErrorF(1, 1, 0, "szoveg %d", 5);
  ActSpec = 1;
  SavedActualCode = 0x0002;
  PrintErrorF(1, 1, 0, "kill");
  std::string log = Log();
  std::regex re("\r\n(\\d\\d)\\.(\\d\\d) ([ \\d]\\d):(\\d\\d):\\d\\d \\[07/0202\\] szoveg 5"
                "\r\n\\d\\d\\.\\d\\d [ \\d]\\d:\\d\\d:\\d\\d \\[07:0002\\] kill");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, re)) << log;
  // The log may pad the hour with a blank while the outside clock pads with a zero, so " 9"
  // becomes "09" before the two are compared.
  std::string ours = m[1].str() + "." + m[2].str() + " " +
                     (m[3].str()[0] == ' ' ? "0" + m[3].str().substr(1) : m[3].str()) + ":" +
                     m[4].str();
  std::string theirs = OracleMinute();
  // On a mismatch only the first nine characters are compared, "MM.DD HH:", which leaves the
  // minutes out.
  if (!theirs.empty() && ours != theirs) {
    // A minute may turn between the two readings.
    EXPECT_EQ(ours.substr(0, 9), theirs.substr(0, 9));
  }
  EXPECT_EQ(Console(), "") << "a console that is not a terminal gets nothing of level 1";
}

// The first argument 2 sends text to the log only and 0 to the console only. The third selects the
// mode: -1 appears under pmTest2, 1 under pmTest, and neither right after a reset. Lower-case
// "tst" is therefore dropped in both places and the log ends as "dbgTST".
TEST_F(ServerLogTest, LevelsTestAndDebugMode) {
  PrintErrorF(2, 0, -1, "dbg");
  PrintErrorF(2, 0, 1, "tst");
  EXPECT_EQ(Log(), "");
  MemInfo.ProgMode = pmTest2;
  PrintErrorF(2, 0, -1, "dbg");
  PrintErrorF(2, 0, 1, "tst");
  MemInfo.ProgMode = pmTest;
  PrintErrorF(2, 0, 1, "TST");
  PrintErrorF(0, 0, 0, "console");
  EXPECT_EQ(Log(), "dbgTST");
  EXPECT_EQ(Console(), "console");
}

// The expanded text itself holds "%s", so it must not pass through a format step a second time.
TEST_F(ServerLogTest, DebugInfoPrintsPercentTextAsIs) {
  PrintDebugInfo("%s", "a%sb");
  EXPECT_NE(Log().find("] a%sb"), std::string::npos) << Log();
}

TEST_F(ServerLogTest, TailKeepsWholeLastLines) {
  std::string line(99, 'x');
  for (int i = 0; i < 50; ++i) {
    char b[8];
    snprintf(b, sizeof b, "%02d", i);
    std::string l = std::string(b) + line.substr(2) + "\n";
    LogPrintf("%s", l.c_str());
  }
  EXPECT_EQ(LogOffset, 4000);
  EXPECT_EQ(std::string(LogBuffer).substr(0, 2), "10");
  // The text is returned in allocated memory that the caller frees, also when it is the "UresLog"
  // given for an empty tail.
  char* t = GetSrvLogText();
  EXPECT_EQ(strlen(t), 4000u);
  free(t);
  ResetServerLogForTests();
  t = GetSrvLogText();
  EXPECT_STREQ(t, "UresLog");
  free(t);
}

// The return value is the full length, 3000, although file and tail both get only 1023 bytes. The
// console notice carries the full length and the first 60 characters.
TEST_F(ServerLogTest, LongTextIsCutAndReported) {
  std::string big(3000, 'y');
  EXPECT_EQ(LogPrintf("%s", big.c_str()), 3000);
  EXPECT_EQ(Log(), std::string(1023, 'y'));
  EXPECT_EQ(LogOffset, 1023);
  EXPECT_EQ(Console().rfind("Log hosszu: 3000, " + std::string(60, 'y') + "...\n", 0), 0u);
}

TEST_F(ServerLogTest, FileModeAndCodePage) {
  PrintCodePage = kkUTF8;
  LogPrintf("m\xfb k\xf6");  // ISO-8859-2 "mű kö"
  EXPECT_EQ(Log(), u8"mű kö");
  EXPECT_EQ(std::string(LogBuffer), "m\xfb k\xf6") << "the tail keeps ISO-8859-2";
  struct stat st;
  ASSERT_EQ(stat(LOGFILE, &st), 0);
  // The mode must be exactly 0664; a file created with that mode under a umask of 022 would show
  // 0644.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

// The parent directory doesn't exist, so opening fails with error 2, ENOENT. Both calls return 0
// and add nothing to the tail, but only the first leaves a notice.
TEST_F(ServerLogTest, UnopenableLogIsReportedOnce) {
  snprintf(LOGFILE, sizeof LOGFILE, "%s", (dir_ / "nodir/dorvik.log").c_str());
  EXPECT_EQ(LogPrintf("a"), 0);
  EXPECT_EQ(LogPrintf("b"), 0);
  std::string c = Console();
  EXPECT_EQ(c.find("Logfile nyitas hiba 2: "), 0u) << c;
  EXPECT_EQ(c.find("Logfile", 5), std::string::npos);
  EXPECT_EQ(LogOffset, 0);
}

// ---- Statistics ----------------------------------------------------------------------------------

namespace {
class ServerStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServerStatForTests();
    ResetMainLoopForTests();
  }
  void TearDown() override {
    ResetServerStatForTests();
    ResetMainLoopForTests();
  }
};

// The report's line for a name, split into its columns.
std::vector<std::string> Columns(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  std::string l;
  while (std::getline(in, l)) {
    // Splitting at the first colon skips the title and the dashed rules. The first matching line
    // wins, and an absent name gives an empty vector, which fails the comparison.
    size_t c = l.find(':');
    if (c == std::string::npos) continue;
    std::string n = l.substr(0, c);
    n.erase(0, n.find_first_not_of(' '));
    if (n != name) continue;
    std::istringstream cols(l.substr(c + 1));
    std::vector<std::string> v;
    std::string x;
    while (cols >> x) v.push_back(x);
    return v;
  }
  return {};
}
}  // namespace

// Averages are whole-number divisions: 7/2 gives 3 and 52/5 gives 10. The request of 0 ms still
// counts as a hit.
TEST_F(ServerStatTest, PacketLinesAndSummaryRecomputed) {
  for (uint32_t ms : {5u, 10u, 30u}) StatPacket(0x0202, ms);
  StatPacket(0x010B, 0);
  StatPacket(0x010B, 7);
  char* r = ServerGetTimeStat();
  std::string rep = r;
  free(r);
  EXPECT_EQ(Columns(rep, "srReadRec"), (std::vector<std::string>{"3", "45", "15", "30"}));
  EXPECT_EQ(Columns(rep, "srTest"), (std::vector<std::string>{"2", "7", "3", "7"}));
  EXPECT_EQ(Columns(rep, "Summary"), (std::vector<std::string>{"5", "52", "10", "30"}));
  EXPECT_LT(rep.find("srTest"), rep.find("srReadRec")) << "ascending codes";
  EXPECT_EQ(rep.rfind("*** Packet statistics serviced so far\n", 0), 0u);
}

// Requests of codes across the whole code range (the ends of groups, codes without a name, the same
// code many times among others) against a model of what was sent: one line per code in ascending
// order with its count, sum, average and peak, then the summary; after a clear nothing is left,
// and counting starts again from zero.
TEST_F(ServerStatTest, PacketReportMatchesModelOfRequests) {
  // The hook gives every code a predictable name, such as c0202, including codes that have none of
  // their own.
  StatCodeNameHook = [](uint16_t code, char* buf, unsigned size) -> const char* {
    snprintf(buf, size, "c%04X", unsigned(code));
    return buf;
  };
  struct Sent {
    uint64_t hits = 0, sum = 0, peak = 0;
  };
  const uint16_t codes[] = {0x0202, 0x0000, 0xFFFF, 0x00FF, 0x0100, 0x01FF,
                            0x0400, 0x8D02, 0x0201, 0xFF00, 0x0203};
  for (int round = 0; round < 2; ++round) {
    // std::map iterates in ascending key order, which supplies the line order expected of the
    // report.
    std::map<uint16_t, Sent> model;
    uint32_t x = 12345u + uint32_t(round);
    for (int i = 0; i < 3000; ++i) {
      // Unsigned arithmetic wraps by definition, so each round's sequence is repeatable. The code
      // is taken from the upper bits because the low bits of such a generator repeat quickly.
      x = x * 1103515245u + 12345u;
      uint16_t code = codes[(x >> 16) % (sizeof codes / sizeof codes[0])];
      if (i % 3 == 0) code = 0x0202;  // the read, among everything else
      uint32_t ms = (x >> 8) % 5000;
      StatPacket(code, ms);
      Sent& s = model[code];
      s.hits += 1;
      s.sum += ms;
      if (ms > s.peak) s.peak = ms;
    }
    char* r = ServerGetTimeStat();
    std::string rep = r;
    free(r);
    std::ostringstream want;
    want << "*** Packet statistics serviced so far\n"
         << "         command:    count  sum(ms)  avg(ms)  max(ms)\n"
         << "-----------------------------------------------------\n";
    uint64_t n = 0, sum = 0, peak = 0;
    char line[128];
    for (const auto& e : model) {
      char name[16];
      snprintf(name, sizeof name, "c%04X", unsigned(e.first));
      snprintf(line, sizeof line, "%16s: %8llu %8llu %8llu %8llu\n", name,
               (unsigned long long)e.second.hits, (unsigned long long)e.second.sum,
               (unsigned long long)(e.second.sum / e.second.hits),
               (unsigned long long)e.second.peak);
      want << line;
      n += e.second.hits;
      sum += e.second.sum;
      peak = std::max(peak, e.second.peak);
    }
    // The summary average is the total time over the total hits, not a mean of the per-code
    // averages.
    snprintf(line, sizeof line, "%16s: %8llu %8llu %8llu %8llu\n", "Summary", (unsigned long long)n,
             (unsigned long long)sum, (unsigned long long)(sum / n), (unsigned long long)peak);
    want << "-----------------------------------------------------\n" << line;
    EXPECT_EQ(rep, want.str()) << "round " << round;
    // Counts left over from the first round would break the second round's comparison, which
    // starts from an empty model.
    server_stat::instance().clear();
    r = ServerGetTimeStat();
    EXPECT_STREQ(r, "") << "cleared";
    free(r);
  }
}

// The third argument selects the kind: 0 and 1 are counted in separate columns and 2 closes the
// file. One byte under a megabyte prints as 1048575, while two full megabytes print as 2.00MB. The
// zero-byte call for 41 adds nothing to the count, and 9 is the larger of the times 3 and 9.
TEST_F(ServerStatTest, FileColumnsUnitsAndClose) {
  server_stat::file_stat_callback(40, 1 << 20, 0, 3);
  server_stat::file_stat_callback(40, 1 << 20, 0, 9);
  server_stat::file_stat_callback(40, 1048575, 1, 2);
  server_stat::file_stat_callback(41, 0, 1, 0);
  char* r = ServerGetTimeStat();
  std::string rep = r;
  free(r);
  EXPECT_NE(rep.find("*** File statistics for opened files"), std::string::npos);
  EXPECT_EQ(Columns(rep, "Summary"),
            (std::vector<std::string>{"1", "1048575", "2", "2.00MB", "2", "9"}));
  server_stat::file_stat_callback(40, 0, 2, 0);
  server_stat::file_stat_callback(41, 0, 2, 0);
  r = ServerGetTimeStat();
  EXPECT_STREQ(r, "") << "closed files are gone";
  free(r);
  // The cast comes before the shift because 3 << 30 doesn't fit in a 32-bit int.
  EXPECT_EQ(server_stat::number_unit(uint64_t(3) << 30), "3.00GB");
}

// The 5000-character end time must come through uncut. MaxClock is in hundredths of a second, so
// 705 has to print as 7.05; without the padding it would read 7.5.
TEST_F(ServerStatTest, StatusTextWholeWithLongEndTimeAndPaddedHundredths) {
  std::string end(5000, 'E');
  EndTime = end.c_str();
  MaxClock = 705;
  LassuCode = 0x0303;
  char* s = get_stat();
  ASSERT_NE(s, nullptr);
  std::string t = s;
  free(s);
  EXPECT_NE(t.find(end + " Most: fut; user: 0 "), std::string::npos);
  EXPECT_NE(t.find("Max: 7.05 sec (0303)"), std::string::npos) << t;
  MaxClock = 1234;
  s = get_stat();
  EXPECT_NE(std::string(s).find("Max: 12.34 sec"), std::string::npos);
  free(s);
  // Replaces the long text before the local string behind it goes out of scope.
  EndTime = "nincs";
}
