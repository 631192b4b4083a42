// The batch program frame: the numbered error line, the error level, the stop prompt and the
// break requests, the log and the run's order of steps.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "batchrt.h"
#include "qvpath.h"
#include "scratch.h"

namespace {

// Console output of the frame into a memory buffer, standard input from a text.
class BatchRuntimeTest : public ::testing::Test {
 protected:
  // Frame state is global to the process. ReportErrorLines counts its lines from 1, so it has to
  // be cleared before each case, not just after the one that changed it.
  void SetUp() override {
    BatchResetForTests();
    // The console follows the locale without /c:; these cases read its ISO-8859-2 form.
    setenv("LC_ALL", "C", 1);
    // buf_ and len_ are brought up to date only by a flush or a close of the stream, which is why
    // Console() flushes before it reads them. The buffer belongs to the test.
    console_ = open_memstream(&buf_, &len_);
    BatchConsole = console_;
  }
  void TearDown() override {
    BatchResetForTests();
    unsetenv("LC_ALL");
    // Closing comes before freeing: fclose() may still write to the buffer and move it, so an
    // earlier free() could release memory the stream goes on using.
    fclose(console_);
    free(buf_);
    if (input_) fclose(input_);
    // Signal handlers last for the whole process, so the default actions are put back for the
    // tests that run later.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
  }
  std::string Console() {
    fflush(console_);
    return std::string(buf_, len_);
  }
  void Input(const std::string& text) {
    if (input_) fclose(input_);
    // The extra byte keeps the size above zero for an empty text. With "w+" the stream's end is
    // where the writing stopped, so a reader meets end of input right after the text.
    input_ = fmemopen(nullptr, text.size() + 1, "w+");
    fwrite(text.data(), 1, text.size(), input_);
    // Flushes the text and goes back to the start; a stream open for both needs such a step
    // between writing and reading.
    rewind(input_);
    BatchInput = input_;
  }
  FILE* console_ = nullptr;
  FILE* input_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// One counter runs through all the calls, so the rows depend on their order. A positive line
// prints as "(12.sor)", a negative one as a count, -3 giving "(3 hiba)", and zero prints nothing.
// A null or empty text drops the " / " part, and 50 letters are cut to 40.
TEST_F(BatchRuntimeTest, ReportErrorLines) {
  const std::string longText(50, 'y');
  struct Case {
    int code;
    const char* text;
    int32_t line;
    std::string expect;
  } cases[] = {
      {327, "ABC", 12, "\n!!   1.HIBA(327): Rossz kódolt-mező érték / ABC (12.sor)  !!  "},
      {320, "x", -3, "\n!!   2.HIBA(320): Rossz mező / x (3 hiba)  !!  "},
      {999, nullptr, 0, "\n!!   3.HIBA(999): Hiba:999  !!  "},
      {0, "", 0, "\n!!   4.HIBA(0): Rendben  !!  "},
      {322, longText.c_str(), 1,
       "\n!!   5.HIBA(322): Nincs Adatbázis Azonosító / " + std::string(40, 'y') + " (1.sor)  !!  "},
  };
  std::string all;
  for (Case& c : cases) {
    std::string text = c.text ? c.text : "";
    EXPECT_FALSE(BatchReportError(c.code, c.text ? text.c_str() : nullptr, c.line));
    all += c.expect;
  }
  EXPECT_EQ(Console(), all);
  EXPECT_EQ(LastError, 322);
  // The five rows above and these 995 calls make 1000 errors, so the next call is past the limit
  // and returns true.
  for (int i = 0; i < 995; i++) BatchReportError(300, "", 0);
  EXPECT_TRUE(BatchReportError(300, "", 0));  // the 1001st
}

// A process status keeps eight bits: 256 passed on unchanged would arrive as 0, a success, so it
// becomes 1. The wide values fit a cut to 16 bits first: 0x10000 gives 0, and -1 gives 0xFFFF,
// hence 255.
TEST_F(BatchRuntimeTest, ErrorLevelFolding) {
  const std::pair<int, int> cases[] = {{0, 0}, {208, 208}, {304, 1}, {98, 0}, {341, 1},
                                       {0xFFFF, 255}, {255, 255}, {256, 1}, {-1, 255}, {0x10000, 0}};
  for (const auto& c : cases) EXPECT_EQ(BatchErrorLevel(c.first), c.second) << c.first;
  EXPECT_STREQ(BatchErrorText(313), "Rossz leíró file");
  EXPECT_STREQ(BatchErrorText(357), ".");
  // Past the end of the table the result is null, so a caller has to test it before printing.
  EXPECT_EQ(BatchErrorText(358), nullptr);
}

// The answer has to begin with the whole word, in either case: "igenis" passes, "ige" is too
// short.
TEST_F(BatchRuntimeTest, StopPromptAnswers) {
  const std::pair<std::string, int> cases[] = {
      {"igen\n", 1}, {"IGEN\n", 1}, {"igenis\n", 1}, {"nem\n", 0}, {"ige\n", 0}, {"", 0}};
  for (const auto& c : cases) {
    Input(c.first);
    EXPECT_EQ(BatchAskWord("? %s ", "igen"), c.second) << c.first;
  }
  // An input that has ended answers "no" every time it is asked again.
  Input("");
  EXPECT_EQ(BatchAskWord("? %s ", "igen"), 0);
  EXPECT_EQ(BatchAskWord("? %s ", "igen"), 0);
}

TEST_F(BatchRuntimeTest, BreakRequests) {
  InstallBatchSignals();
  Input("igen\n");
  // raise() returns only after the handler has run, so the flag can be read on the next line
  // without waiting.
  raise(SIGINT);  // before the start confirmation: nothing
  EXPECT_EQ(BreakFlag, 0);
  EXPECT_EQ(BatchCheckBreak(), 0);
  BreakArmed = 1;
  raise(SIGINT);
  EXPECT_EQ(BreakFlag, 1);
  EXPECT_EQ(BatchCheckBreak(), 1);  // asked once; the request is cleared
  EXPECT_EQ(BreakFlag, 0);
  EXPECT_NE(Console().find("Leállítja a programot (írja be az \"igen\" szót) ? "), std::string::npos);
  Input("nem\n");
  raise(SIGINT);
  EXPECT_EQ(BatchCheckBreak(), 0);
  // SIGTERM stops without asking, and stays.
  Input("");
  // Two interrupts are pending when SIGTERM arrives, and it has to win over them. The empty input
  // would count as "no", so the two results of 1 below cannot come from an answer.
  raise(SIGINT);
  raise(SIGINT);
  raise(SIGTERM);
  EXPECT_GE(BreakFlag, 100);
  std::string before = Console();
  EXPECT_EQ(BatchCheckBreak(), 1);
  EXPECT_EQ(BatchCheckBreak(), 1);
  EXPECT_EQ(Console(), before);
}

TEST_F(BatchRuntimeTest, LogNamesAndFailure) {
  TScratchDir dir("batchlog");
  ResetProgPathForTests();
  SetProgPath();
  // Written after SetProgPath() so that the scratch directory is the one in force, whatever that
  // call put there.
  snprintf(LogPath, QV_PATH_BUF, "%s", dir.path().c_str());
  // An ending that merely starts like ".log" still gets ".log" added, while ".txt" is kept as it
  // is.
  const std::pair<const char*, const char*> names[] = {
      {"import.logfile", "import.logfile.log"}, {"x.txt", "x.txt"}, {"ostrana", "ostrana.log"}};
  for (const auto& n : names) {
    ASSERT_EQ(OpenProgramLog(n.first, "fej %s\n"), 0);
    EXPECT_EQ(ProgramLogPath(), dir / n.second);
    BatchLogPrintf("sor\n");
    EXPECT_EQ(CloseProgramLog("vége %s\n"), 0);
    std::ifstream f(dir / n.second);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("\n***** "), std::string::npos);
    EXPECT_NE(ss.str().find("fej "), std::string::npos);
    EXPECT_NE(ss.str().find("sor\nvége "), std::string::npos);
  }
  // This directory was never created, so the open fails.
  snprintf(LogPath, QV_PATH_BUF, "%s", (dir / "nincs").c_str());
  EXPECT_EQ(OpenProgramLog("ostrana", nullptr), 1);
  EXPECT_NE(Console().find("  LOG file megnyitási hiba : " + (dir / "nincs/ostrana.log")), std::string::npos);
  ResetProgPathForTests();
}

TEST_F(BatchRuntimeTest, RunOrderAndLevels) {
  TScratchDir dir("batchrun");
  // The variables must be set before the reset and the run, since the paths are worked out again
  // from them.
  setenv("VARKONA_LOGPATH", dir.path().c_str(), 1);
  setenv("VARKONA_PIDPATH", dir.path().c_str(), 1);
  ResetProgPathForTests();
  std::string steps;
  std::string logName = "futas";
  BatchRunSpec spec;
  spec.Banner = "Ostrana teszt\n";
  spec.LogName = &logName;
  spec.PreCheck = [&] { steps += "pre "; return 0; };
  spec.OpenDb = [&] { steps += "open "; return 0; };
  spec.CloseDb = [&] { steps += "close "; return 0; };
  spec.Job = [&] {
    steps += "job ";
    // The pid file exists while the job runs.
    EXPECT_EQ(access((dir / "ostrana.pid").c_str(), F_OK), 0);
    return 208;
  };
  // The job's 208 (0xd0) comes back as the level, yet the database is still closed after the
  // failed job.
  EXPECT_EQ(RunBatchProgram(spec), 208);
  EXPECT_EQ(steps, "pre open job close ");
  EXPECT_NE(Console().find("\n  ErrorLevel: 208 (00d0)\n"), std::string::npos);
  EXPECT_NE(access((dir / "ostrana.pid").c_str(), F_OK), 0);
  EXPECT_EQ(access((dir / "futas.log").c_str(), F_OK), 0);

  // A pre-check error: no database.
  steps.clear();
  spec.PreCheck = [&] { steps += "pre "; return 313; };
  // 313 folds to 1. Neither open nor close is called, as the run ends before the database is
  // touched.
  EXPECT_EQ(RunBatchProgram(spec), 1);
  EXPECT_EQ(steps, "pre ");

  // A log that cannot be opened: nothing else runs; level 1.
  steps.clear();
  setenv("VARKONA_LOGPATH", (dir / "nincs").c_str(), 1);
  ResetProgPathForTests();
  // The pre-check still in place would give level 1 too, so it is the empty step list that shows
  // the log failed first.
  EXPECT_EQ(RunBatchProgram(spec), 1);
  EXPECT_EQ(steps, "");

  // Argument errors: the usage text and level 255, before the pid file.
  BatchArgDesc args;
  TArgTypeDesc none[] = {{atEndArgs, nullptr, nullptr, 0, 0}};
  args.Options = none;
  // -1 is the value that folds to 255 in ErrorLevelFolding.
  args.Handler = [](int) { return -1; };
  args.Usage = [] { fprintf(BatchConsole, "usage\n"); };
  spec.Args = &args;
  const char* argv[] = {"ostrana"};
  InitProgArgsFrom(1, argv);
  // The log path still names the missing directory. Level 255 instead of 1 therefore shows that
  // arguments are handled before the log is opened.
  EXPECT_EQ(RunBatchProgram(spec), 255);
  EXPECT_EQ(steps, "");
  EXPECT_NE(Console().find("usage\n\n  ErrorLevel: 255 (00ff)\n"), std::string::npos);
  unsetenv("VARKONA_LOGPATH");
  unsetenv("VARKONA_PIDPATH");
  ResetProgPathForTests();
}

TEST_F(BatchRuntimeTest, ProgressAndPercentTexts) {
  EXPECT_EQ(PercentText(0, 10), "");
  EXPECT_EQ(PercentText(1, 4), "  25 %");
  // 50000000 times 100 does not fit in 32 bits, so this row fails if the product is formed in a
  // plain int.
  EXPECT_EQ(PercentText(50000000, 100000000), "  50 %");
  RecordCount = 10;
  // Without the limit the difference would be 10 - 20, a negative number of records; taken as 10,
  // it gives a rate of 0.
  RecordBaseline = 20;  // above the count: taken as the count
  EXPECT_EQ(BatchProgressText(), "(0:00,   0 rek/mp) ");
  EXPECT_EQ(BatchDateText(false).size(), 10u);
  EXPECT_EQ(BatchDateText(true).size(), 16u);
}

}  // namespace
