// Program arguments: tokenising, matching, the console code page and a real process's arguments.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "qvargs.h"
#include "qvcodepage.h"
#include "qvpath.h"
#include "run_oracle.h"

namespace {

std::string Shell(const std::string& cmd) { return RunCommand(cmd); }

class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override {
    Clean();
    unsetenv("QVPARAM");
  }
  static void Clean() {
    FreeProgArgs();
    ResetPrintCodePage();
    ResetDbName();
    ResetProgPathForTests();
  }
  // A fresh start with the given program arguments and QVPARAM (null: not set).
  void Start(std::vector<std::string> argv, const char* qvparam = nullptr) {
    Clean();
    if (qvparam)
      setenv("QVPARAM", qvparam, 1);
    else
      unsetenv("QVPARAM");
    argv_ = std::move(argv);
    std::vector<const char*> v;
    for (auto& a : argv_) v.push_back(a.c_str());
    ASSERT_EQ(InitProgArgsFrom((int)v.size(), v.data()), 1);
  }
  // The command-line arguments still left after matching (program name excluded).
  std::vector<std::string> Left() const {
    std::vector<std::string> r;
    for (int i = 1; i < _dos_argc; ++i)
      if (_dos_argv[i][0]) r.push_back(_dos_argv[i]);
    return r;
  }
  std::vector<std::string> argv_;
};

}  // namespace

// The driver: prints what a table makes of the process's own arguments. Run by the test below.
TEST(ArgsDriver, Show) {
  if (!getenv("VK_ARGS_DRIVER")) GTEST_SKIP() << "driver for the process-argument test";
  char* d = nullptr;
  uint16_t flags = 0;
  TArgTypeDesc table[] = {
    {atPath, "D:", &d, 0, 0},
    {atLog, "V", &flags, 0, 1},
    {atEndArgs, nullptr, nullptr, 0, 0},
  };
  InitProgArgs();
  int n = GetArgs(table);
  SetProgPath();
  std::printf("@D=%s\n@N=%d\n@V=%d\n@EXT=%s\n@DB=%s\n@LOG=%s\n", d ? d : "(null)", n, flags, DbExt,
              DbPath, LogPath);
  for (int i = 1; i < _dos_argc; ++i)
    if (_dos_argv[i][0]) std::printf("@ARG=%s\n", _dos_argv[i]);
}

TEST_F(ArgsTest, ARealProcessGetsItsOptionsFromQvparamThenItsCommandLine) {
  std::string exe = "/proc/" + std::to_string(getpid()) + "/exe";
  std::string out = Shell("VK_ARGS_DRIVER=1 GTEST_FILTER=ArgsDriver.Show QVPARAM='/d:/x' " + exe +
                          " -D:/y a,b \"x y\" /v 2>&1 | grep '^@'");
  EXPECT_EQ(out,
            "@D=/y\n@N=3\n@V=1\n@EXT=\n@DB=/var/lib/varkona\n@LOG=/var/log/varkona\n"
            "@ARG=a\n@ARG=b\n@ARG=x y\n");
  // An instance "[b2]" selects the ".b2" directories.
  out = Shell("VK_ARGS_DRIVER=1 GTEST_FILTER=ArgsDriver.Show " + exe + " [b2] p1 2>&1 | grep '^@'");
  EXPECT_EQ(out,
            "@D=(null)\n@N=1\n@V=0\n@EXT=.b2\n@DB=/var/lib/varkona.b2\n@LOG=/var/log/varkona.b2\n"
            "@ARG=p1\n");
  // A name longer than the suffix holds selects nothing: it stays an argument the program
  // refuses, and no cut name picks another instance's directories.
  const std::string over = "[" + std::string(39, 'b') + "]";
  out = Shell("VK_ARGS_DRIVER=1 GTEST_FILTER=ArgsDriver.Show " + exe + " " + over + " p1 2>&1 | grep '^@'");
  EXPECT_EQ(out,
            "@D=(null)\n@N=2\n@V=0\n@EXT=\n@DB=/var/lib/varkona\n@LOG=/var/log/varkona\n@ARG=" + over +
                "\n@ARG=p1\n");
}

TEST_F(ArgsTest, TokenisingSplitsOnBlanksNewlinesAndCommasOutsideQuotes) {
  struct Case { const char* qvparam; std::vector<std::string> tokens; };
  const Case cases[] = {
    {"a,b c", {"a", "b", "c"}},
    {"a, ,b,,c", {"a", "b", "c"}},
    {"x\ty", {"xy"}},
    {"\"a, b\nc\" d", {"a, b\nc", "d"}},
    {"\"  lead\" x", {"lead", "x"}},
    {"pre\"mid dle\"post", {"premid dlepost"}},
    {"\"\" a", {"a"}},
    {"\"open end", {"open end"}},  // a text that ends inside quotes keeps its last token
    {"\x01\x1f", {}},
  };
  for (const Case& c : cases) {
    Start({"prog"}, c.qvparam);
    TArgTypeDesc none[] = {{atEndArgs, nullptr, nullptr, 0, 0}};
    EXPECT_EQ(GetArgs(none), 0) << c.qvparam;  // QVPARAM tokens are never counted
    std::vector<std::string> got;
    for (int i = 0; i < ProgArgCount() - 1; ++i) got.push_back(ProgArg(i));
    EXPECT_EQ(got, c.tokens) << c.qvparam;
    EXPECT_STREQ(ProgArg(ProgArgCount() - 1), "prog");
  }
}

TEST_F(ArgsTest, ArgumentsAreJoinedQuotedWhenTheyHoldABlank) {
  Start({"/bin/prog", "a b", "c,d", "e"});
  EXPECT_STREQ(ProgArgs, "/bin/prog \"a b\" c,d e ");
  TArgTypeDesc none[] = {{atEndArgs, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(GetArgs(none), 4);
  EXPECT_EQ(Left(), (std::vector<std::string>{"a b", "c", "d", "e"}));
  EXPECT_EQ(_dos_argc, 5);
  EXPECT_STREQ(_dos_argv[0], "/bin/prog");
}

TEST_F(ArgsTest, MatchingByPrefixFlagsPositionsAndLaterCalls) {
  Start({"prog", "/TESZT2", "-teszt", "/v:on", "first", "second", "-unknown", "third"}, "-teszt2 envpos");
  uint16_t flags = 0xF0;
  char* v = nullptr;
  char* pos2 = nullptr;
  char* any = nullptr;
  TArgTypeDesc table[] = {
    {atLog, "teszt2", &flags, 0x30, 0x01},
    {atLog, "teszt", &flags, 0x00, 0x02},
    {atPath, "V:", &v, 0, 0},
    {atNamePos(2), "", &pos2, 0, 0},
    {atEndArgs, nullptr, nullptr, 0, 0},
  };
  // Positional count: "envpos" 0, "first" 1, "second" 2, "-unknown" 3, "third" 4.
  EXPECT_EQ(GetArgs(table), 3);  // "first", "-unknown" and "third" matched nothing
  EXPECT_EQ(flags, (0xF0 & ~0x30) | 0x01 | 0x02);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "on");
  ASSERT_NE(pos2, nullptr);
  EXPECT_STREQ(pos2, "second");
  EXPECT_EQ(Left(), (std::vector<std::string>{"first", "second", "-unknown", "third"}));

  // A later call sees only what is left; the stored pointers stay valid.
  TArgTypeDesc table2[] = {
    {atPath, "unk", &v, 0, 0},
    {atName, "", &any, 0, 0},
    {atEndArgs, nullptr, nullptr, 0, 0},
  };
  EXPECT_EQ(GetArgs(table2), 0);
  EXPECT_STREQ(any, "third");  // an any-position name takes each one in turn
  EXPECT_STREQ(v, "nown");
  EXPECT_STREQ(pos2, "second");
  EXPECT_EQ(Left(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(ArgsTest, MultiArgTriesTheOtherDescriptorsToo) {
  Start({"prog", "/xy"});
  uint16_t f1 = 0, f2 = 0;
  TArgTypeDesc table[] = {
    {atLog | atMultiArg, "x", &f1, 0, 1},
    {atLog, "xy", &f2, 0, 4},
    {atEndArgs, nullptr, nullptr, 0, 0},
  };
  EXPECT_EQ(GetArgs(table), 0);
  EXPECT_EQ(f1, 1);
  EXPECT_EQ(f2, 4);
  EXPECT_TRUE(Left().empty());
}

TEST_F(ArgsTest, LimitsOfEntriesAndCharacters) {
  std::string many;
  for (int i = 0; i < 1100; ++i) many += "a ";
  Start({"prog"}, many.c_str());
  TArgTypeDesc none[] = {{atEndArgs, nullptr, nullptr, 0, 0}};
  GetArgs(none);
  EXPECT_EQ(ProgArgCount(), 1025);  // the program's own arguments no longer fit

  std::string longText(20000, 'x');
  Start({"prog"}, (longText + " y").c_str());
  GetArgs(none);
  ASSERT_EQ(ProgArgCount(), 1);
  EXPECT_EQ(std::strlen(ProgArg(0)), 16385u);  // the rest of the text is not read
}

TEST_F(ArgsTest, ParseCommandLineAppendsAndCanSkipTheFirstToken) {
  Start({"prog"});
  TArgTypeDesc none[] = {{atEndArgs, nullptr, nullptr, 0, 0}};
  GetArgs(none);
  ParseCommandLine("skip keep,this", 1);
  ASSERT_EQ(ProgArgCount(), 3);
  EXPECT_STREQ(ProgArg(1), "keep");
  EXPECT_STREQ(ProgArg(2), "this");
}

// Left-over arguments are converted from the console code page; iconv is the oracle.
TEST_F(ArgsTest, ConsoleCodePageOptionConvertsTheLeftOverArguments) {
  if (Shell("command -v iconv") .empty()) GTEST_SKIP() << "iconv missing";
  const std::string text = u8"Árvíztűrő tükörfúrógép-ÉÍÓÖŐÚÜŰäâî";
  std::string iso = Shell("printf '%s' '" + text + "' | iconv -f UTF-8 -t ISO-8859-2");
  std::string cp852 = Shell("printf '%s' '" + text + "' | iconv -f UTF-8 -t CP852");
  std::string utf8 = Shell("printf '%s' '" + text + "'");
  ASSERT_EQ(iso.size(), 34u);
  char* cp = nullptr;
  TArgTypeDesc table[] = {{atPath, "c:", &cp, 0, 0}, {atEndArgs, nullptr, nullptr, 0, 0}};

  unsetenv("LC_CTYPE");
  setenv("LANG", "C", 1);
  struct Case { const char* opt; std::string in; std::string want; };
  const Case cases[] = {
    {"/c:UTF8", utf8, iso},
    {"-C:utf8x", utf8, iso},
    {"/c:852", cp852, iso},
    {"/c:iso2", iso, iso},
    {"/c:koi", iso, iso},  // an unknown page leaves the locale's choice (ISO-8859-2 here)
  };
  for (const Case& c : cases) {
    Start({"prog", c.opt, c.in});
    EXPECT_EQ(GetArgs(table), 1) << c.opt;
    EXPECT_EQ(Left(), std::vector<std::string>{c.want}) << c.opt;
  }
  // Without the option the locale decides.
  setenv("LC_CTYPE", "hu_HU.UTF-8", 1);
  Start({"prog", utf8});
  EXPECT_EQ(GetArgs(table), 1);
  EXPECT_EQ(Left(), std::vector<std::string>{iso});
  unsetenv("LC_CTYPE");
  unsetenv("LANG");
}
