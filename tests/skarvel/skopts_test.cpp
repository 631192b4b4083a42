// skarvel's command line: refused values and options (the program as a child), accepted forms
// (DumpMain in this process with the run replaced), the option helpers and the exception texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "run_oracle.h"
#include "skopts.h"
#include "vkexcept.h"

namespace {

std::string Skarvel() { return std::string(VK_BINARY_DIR) + "/skarvel"; }

// Standard error of skarvel (UTF-8 console) and its exit status.
std::string RunSkarvel(const std::string& args, int* status) {
  // The order of the redirections matters: standard error is first joined to the pipe, then
  // standard output is dropped. The other way round both would be lost. The arguments go through
  // the shell as they are, so '' in a case reaches the program as an empty argument.
  return RunCommand("cd /tmp && LANG=C.UTF-8 HOME=/nonexistent " + Skarvel() + " " + args + " 2>&1 >/dev/null",
                    status);
}

TEST(SkarvelOptRefused, EachRefusalPrintsTheParserLineAndExits7) {
  // Nine values are allowed, so the tenth is the one refused. Eleven are given to show that the
  // parser stops at v10 and does not go on to name v11.
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += " --par v" + std::to_string(i);
  struct Case {
    std::string args, line;
  };
  // The rows fix which reason wins. A number too big for 32 bits counts as above the range and not
  // as malformed, while -1 counts as no number at all. The two spaces before "mint" in the
  // upper-limit text are part of what is compared.
  const Case cases[] = {
      {"--max 0 q", u8"HIBA: Érvénytelen paraméter: '--max 0' (Az argumentum értéke kisebb mint 1)"},
      {"--max 99999999999 q",
       u8"HIBA: Érvénytelen paraméter: '--max 99999999999' (Az argumentum értéke nagyobb  mint 2147483647)"},
      {"--dep 4 q", u8"HIBA: Érvénytelen paraméter: '--dep 4' (Az argumentum értéke nagyobb  mint 3)"},
      {"--cols 8 q", u8"HIBA: Érvénytelen paraméter: '--cols 8' (Az argumentum értéke kisebb mint 16)"},
      {"--skip -1 q", u8"HIBA: Érvénytelen paraméter: '--skip -1' (Az argumentum nem szám)"},
      {"--skip 5x q", u8"HIBA: Érvénytelen paraméter: '--skip 5x' (Az argumentum nem szám)"},
      {"--compression 3 q",
       u8"HIBA: Érvénytelen paraméter: '--compression 3' (Az argumentum értéke nagyobb  mint 2)"},
      {"--kvt c012 q", u8"HIBA: Érvénytelen paraméter: '--kvt c012' (Hibás dataref formátum)"},
      {eleven + " q", u8"HIBA: Érvénytelen paraméter: '--par v10' (Túl sok argumentum)"},
      {"--hunfile '' q", u8"HIBA: Érvénytelen paraméter: '--hunfile ' (Az argumentum nem lehet üres)"},
      {"--nosuch q", u8"HIBA: Érvénytelen kapcsoló: '--nosuch'"},
      // Names are looked up whole: a prefix, ambiguous or not, is no option.
      {"--coun q", u8"HIBA: Érvénytelen kapcsoló: '--coun'"},
      {"--co q", u8"HIBA: Érvénytelen kapcsoló: '--co'"},
      // The option is named as the user typed it: one dash stays one, the case stays.
      {"-h", u8"HIBA: Érvénytelen kapcsoló: '-h'"},
      {"-nosuch q", u8"HIBA: Érvénytelen kapcsoló: '-nosuch'"},
      {"--NoSuch q", u8"HIBA: Érvénytelen kapcsoló: '--NoSuch'"},
      {"-- q", u8"HIBA: Érvénytelen kapcsoló: '--'"},
      {"--count", u8"HIBA: Kötelező argumentum érvénytelen (Az argumentum nem lehet üres)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int status = 0;
    std::string err = RunSkarvel(c.args, &status);
    EXPECT_EQ(7, status);
    // The line breaks on both sides make this a whole-line match: extra text before or after the
    // message on its line would fail.
    EXPECT_NE(std::string::npos, err.find("\n" + c.line + "\n")) << err;
    EXPECT_EQ(std::string::npos, err.find(u8"Használat:")) << "no usage text after an error";
  }
}

TEST(SkarvelOptHelp, PrintsTheUsageWithTheBannerAndExits8) {
  int status = 0;
  std::string err = RunSkarvel("--help", &status);
  EXPECT_EQ(8, status);
  // Position 0 means that the banner, with its empty line in front, comes before anything else on
  // standard error.
  EXPECT_EQ(0u, err.find("\nVarkona Skarvel V2.01.01.16\n\n")) << err;
  EXPECT_NE(std::string::npos,
            err.find(u8"\nHasználat: skarvel [paraméterek] <keresőkérdés|@listafájl[:karakterkészlet]>\n\n"));
  EXPECT_NE(std::string::npos, err.find(u8"    --config X       skarvel.X.cfg es qvgw3.X.cfg hasznaláta\n"));
  EXPECT_NE(std::string::npos, err.find(u8"(%1 %2 stb.)\n"));
  EXPECT_NE(std::string::npos, err.find(u8"    --help           Ez a képernyő\n\n"));
  // The text holds 36 lines in all; "save" and "drefonly" are not listed.
  EXPECT_EQ(std::string::npos, err.find("--save"));
  EXPECT_EQ(std::string::npos, err.find("--drefonly"));
  // The lines are counted on the text built in this process, since the child's output also has the
  // banner in front.
  std::string usage = DumpUsageText("skarvel", "qvgw3");
  EXPECT_EQ(36, std::count(usage.begin(), usage.end(), '\n'));
}

// DumpMain in this process; the run is replaced by one that calls the work function.
struct Seen {
  bool ran = false;
  uint32_t flags = 0;
  // Starts at -1 so that a run that was not reached differs from compression mode 0.
  int compression = -1;
  // The options by name, without their dashes; the free text, that is the question, is under the
  // empty name.
  std::map<std::string, std::string> params;
  std::vector<std::string> par, set;
};
// Global because the runner is a plain function that has no other way to hand its findings to the
// test. CallDumpMain clears it before each run.
Seen g_seen;

// Stands in for the query run. It copies the parsed state, because the next CallDumpMain resets
// the context, and it compares the address of the work function without calling it, so no server
// is needed.
int FakeRun(TClientContext& ctx) {
  g_seen.ran = true;
  g_seen.flags = ctx.Flags;
  g_seen.compression = ctx.CompressionMode;
  g_seen.params = ctx.CommandLineMap;
  g_seen.par = ParValues;
  g_seen.set = SetValues;
  EXPECT_EQ(reinterpret_cast<void*>(&DumpQueryMain), ctx.WorkFunction);  // what the worker runs
  return 0;
}

int CallDumpMain(std::vector<std::string> args) {
  // The context and the option table are globals that keep the values of the call before. Both are
  // set up again first, so that one command line cannot influence the next.
  ResetClientContext();
  InitDumpOptions();
  g_seen = Seen();
  // The program name has to go in before the pointers are taken: an insertion can move the strings
  // and leave argv pointing at freed memory.
  args.insert(args.begin(), "skarvel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  // The closing null follows the convention of main's argv. It is not counted in the length
  // passed, which comes from args.
  argv.push_back(nullptr);
  SetDumpRunner(FakeRun);
  // Keeps what DumpMain writes to standard error out of the test output; the captured text is
  // dropped.
  testing::internal::CaptureStderr();
  int r = DumpMain(int(args.size()), argv.data());
  testing::internal::GetCapturedStderr();
  SetDumpRunner(nullptr);
  return r;
}

// The question as the query run receives it: quotes round the whole question go, a quoted term
// keeps both its quotes, spaces and tabs at the end go.
TEST(SkarvelOptAccepted, FreeTextKeepsQuotedTermsWhole) {
  // Several arguments are joined with one space. Quotes are judged by what they pair with: in
  // SZAVAK="opera" the last quote closes the term and stays, in the third row the outer pair goes
  // and the inner one stays, and the lone quote after q is dropped.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"SZAVAK=\"opera\""}, "SZAVAK=\"opera\""},
      {{"\"SZAVAK=opera\""}, "SZAVAK=opera"},
      {{"\"SZAVAK=\"opera\"\""}, "SZAVAK=\"opera\""},
      {{"cim=\"a b\"", "and", "EV=1990"}, "cim=\"a b\" and EV=1990"},
      {{"  q \t"}, "q"},
      {{"q\""}, "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    EXPECT_EQ(0, CallDumpMain(c.first));
    // If no question arrived, the lookup inserts an empty text, so the test fails on the
    // comparison.
    EXPECT_EQ(c.second, g_seen.params[""]);
  }
}

TEST(SkarvelOptAccepted, AcceptedFormsReachTheQueryRun) {
  struct Case {
    std::vector<std::string> args;
    bool kvt;
    int compression;
  };
  // Forms that could be taken for mistakes: names and the reference letter in capitals, a single
  // dash, a quoted empty value for --skip, and the limits themselves (--cols 16, --dep 3, --max
  // 2147483647).
  const Case cases[] = {
      {{"--kvt", "c12", "cim=alma"}, true, 0},
      {{"--KVT", "C12", "cim=alma"}, true, 0},
      {{"--max", "5", "--skip", "2", "--cols", "16", "--dep", "3", "q"}, false, 0},
      {{"--skip", "\"\"", "--max", "2147483647", "q"}, false, 0},
      {{"--compression", "2", "q"}, false, 2},
      {{"--compression", "0", "q"}, false, 0},
      {{"--save", "/tmp", "--drefonly", "q"}, false, 0},  // an existing directory
      {{"-count", "q"}, false, 0},
  };
  for (const Case& c : cases) {
    // Reads the first two arguments, so every row needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(0, CallDumpMain(c.args));
    EXPECT_TRUE(g_seen.ran);
    // --kvt adds bit 0 to the fixed client flags; the other options in these rows leave the flags
    // alone.
    EXPECT_EQ(DUMP_CLIENT_FLAGS | (c.kvt ? 1u : 0u), g_seen.flags);
    EXPECT_EQ(c.compression, g_seen.compression);
    EXPECT_EQ(nullptr, ClientContext().PacketProcessor);
  }
  // Looks at what the last row left in g_seen, so the -count row has to stay last. The option is
  // stored under its name without the dash.
  EXPECT_EQ(1u, g_seen.params.count("count"));
  EXPECT_EQ("q", g_seen.params[""]);
}

TEST(SkarvelOptAccepted, ParAndSetCollectUpToNineValuesInOrder) {
  std::vector<std::string> args;
  for (int i = 1; i <= 9; ++i) args.insert(args.end(), {"--par", "p" + std::to_string(i)});
  // The second value comes with quotes and inner spaces; both are stripped, which leaves H6=7.
  args.insert(args.end(), {"--set", "H5=1152", "--set", "\" H6=7 \"", "q"});
  EXPECT_EQ(0, CallDumpMain(args));
  // An ASSERT, as the element at index 8 is read below.
  ASSERT_EQ(9u, g_seen.par.size());
  EXPECT_EQ("p1", g_seen.par[0]);
  EXPECT_EQ("p9", g_seen.par[8]);
  EXPECT_EQ((std::vector<std::string>{"H5=1152", "H6=7"}), g_seen.set);
  // The validators are gone once the parse ended; a second free changes nothing.
  for (const OptionDesc& d : DumpOptions) EXPECT_EQ(nullptr, d.Validator) << d.Name;
  FreeOptionValidators(DumpOptions, DUMP_OPTION_COUNT);
  // A null table is accepted even with a count above zero.
  FreeOptionValidators(nullptr, 3);
  // Makes the validators anew, so that the call with count 0 has something it could wrongly free.
  // They have to be released again afterwards.
  InitDumpOptions();
  FreeOptionValidators(DumpOptions, 0);
  EXPECT_NE(nullptr, DumpOptions[0].Validator);
  FreeOptionValidators(DumpOptions, DUMP_OPTION_COUNT);
  for (const OptionDesc& d : DumpOptions) EXPECT_EQ(nullptr, d.Validator) << d.Name;
  // Pins the end of the table: the last named option is at 26, and the entry without a name, under
  // which the question is filed, is at 27.
  EXPECT_STREQ("compression", DumpOptions[26].Name);
  EXPECT_STREQ("", DumpOptions[27].Name);
}

TEST(SkarvelOptHelpers, OptionPrefixLength) {
  // At most two dashes count, and at least one character must be left after them. So "-" gives 0,
  // "--" gives 1 with the second dash as the name, and "---x" gives 2.
  const std::pair<const char*, int> cases[] = {
      {"", 0}, {"-", 0}, {"x", 0}, {"x--y", 0}, {"--", 1}, {"-m", 1}, {"-max", 1},
      {"--m", 2}, {"--max", 2}, {"---x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, OptionPrefixLength(c.first)) << '"' << c.first << '"';
}

TEST(SkarvelOptHelpers, StringHelpers) {
  EXPECT_EQ("0000", HexWordStr(0));
  EXPECT_EQ("00ab", HexWordStr(0xAB));
  // Only the low 16 bits are shown, as four lower-case digits: 0x1234F becomes 234f.
  EXPECT_EQ("234f", HexWordStr(0x1234F));
  EXPECT_EQ("ffff", HexWordStr(0xFFFFFFFFu));
  EXPECT_EQ("abc", LowerStr("AbC"));
  // The second argument is a set of characters, not a suffix: the mixed tail /\/ goes as a whole,
  // while the slashes at the front and in the middle stay.
  EXPECT_EQ("/a/b", TrimEndStr("/a/b/\\/", "/\\"));
  EXPECT_EQ("", TrimEndStr("///", "/"));
}

TEST(ExceptionText, TheTextOfEachCode) {
  struct Case {
    unsigned code, sub;
    const char* file;
    int line;
    std::string text;
  };
  // The sub-code is used differently by code. 216 and 217 show its low 16 bits in hex, even when
  // 0; 208 treats it as another error code and adds that text unless it is 0; 201 and 83 ignore
  // it. The place is added when a file name is given.
  const Case cases[] = {
      {216, 0x1A2B, nullptr, 0, "varkona_exception [Érvénytelen pakli (0x1a2b)]"},
      {216, 0x12345, "f.cpp", 9, "varkona_exception [Érvénytelen pakli (0x2345)] thrown at f.cpp:9"},
      {217, 5, "g.cpp", 12, "varkona_exception [Nem várt üzenet (0x0005)] thrown at g.cpp:12"},
      {217, 0, nullptr, 0, "varkona_exception [Nem várt üzenet (0x0000)]"},
      {208, 0, "h.cpp", 3, "varkona_exception [Egyéb hiba] thrown at h.cpp:3"},
      {208, 0, nullptr, 0, "varkona_exception [Egyéb hiba]"},
      {208, 143, nullptr, 0, "varkona_exception [Egyéb hiba: " + VarkonaErrorText(143) + "]"},
      {208, 201, "i.cpp", 1, "varkona_exception [Egyéb hiba: " + VarkonaErrorText(201) + "] thrown at i.cpp:1"},
      {201, 0, nullptr, 0, "varkona_exception [" + VarkonaErrorText(201) + "]"},
      {83, 7, "j.cpp", 40, "varkona_exception [" + VarkonaErrorText(83) + "] thrown at j.cpp:40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.text, FormatExceptionText(c.code, c.sub, c.file, c.line));
    // The exception builds the same text (no record reference, no message).
    varkona_exception e(c.code, uint16_t(c.sub), c.file, c.line);
    // The constructor gets the sub-code already cut to 16 bits, 0x12345 as 0x2345, and still has
    // to give the same text as the formatter, which was passed the full value.
    EXPECT_EQ(c.text, e.what());
  }
}

TEST(ExceptionText, RuntimeExceptionOfTheMainUnit) {
  // 9999 is there as a number without a system message of its own; strerror returns a text for it
  // too, and the exception has to carry that text unchanged.
  for (int err : {EACCES, ENOSPC, 9999}) {
    runtime_exception e(err, kDumpMainUnit, 42);
    EXPECT_EQ("runtime_exception [" + std::string(std::strerror(err)) + "] thrown at dbclient/skarvel/skarvel:42",
              e.what());
    // The errno value is kept as it was given, so callers can test the code without reading the
    // text.
    EXPECT_EQ(unsigned(err), e.Code());
  }
}

}  // namespace
