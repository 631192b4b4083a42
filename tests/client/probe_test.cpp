// The process contract of a client program, through the probe program run as a child process:
// exit statuses, configuration files, log, pid file, signals and the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "dbdesc.h"
#include "qvargs.h"
#include "run_oracle.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds hu_HU.ISO-8859-2 with localedef into dir/hu_HU.ISO-8859-2 (for LOCPATH); false when
// localedef cannot make it.
bool BuildHungarianLocale(const std::string& dir) {
  int st = -1;
  RunOracle("mkdir -p '" + dir + "' && localedef -c -i hu_HU -f ISO-8859-2 '" + dir + "/hu_HU.ISO-8859-2' 2>&1", "", &st);
  return st == 0;
}

// The locale every probe run needs: the system's, else one built by localedef for this test
// process and its children (LOCPATH).
bool EnsureHungarianLocale() {
  static int state = -1;
  if (state >= 0) return state == 1;
  state = std::setlocale(LC_CTYPE, "hu_HU.ISO-8859-2") ? 1 : 0;
  if (!state) {
    std::string dir = "/tmp/vk_locale_" + std::to_string(getpid());
    if (BuildHungarianLocale(dir)) {
      setenv("LOCPATH", dir.c_str(), 1);
      state = std::setlocale(LC_CTYPE, "hu_HU.ISO-8859-2") ? 1 : 0;
    }
  }
  std::setlocale(LC_CTYPE, "C");
  return state == 1;
}

class ClientProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnsureHungarianLocale()) GTEST_SKIP() << "locale hu_HU.ISO-8859-2 missing and localedef failed";
    std::setlocale(LC_CTYPE, "C");
    char tmpl[] = "/tmp/clprobeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Dir = tmpl;
    int st = -1;
    RunOracle("cp '" VK_BINARY_DIR "/clientprobe' '" + Dir + "/'", "", &st);
    ASSERT_EQ(st, 0) << "probe program not built";
  }
  void TearDown() override {
    if (!Dir.empty()) RunOracle("rm -rf '" + Dir + "'");
  }
  // Runs the probe to its end; stdout and stderr together.
  std::string Run(const std::string& args, int* status, const std::string& env = "") {
    return RunOracle("cd '" + Dir + "' && env LANG=C.UTF-8 " + env + " timeout 30 ./clientprobe " + args + " 2>&1",
                     "", status);
  }
  void Config(const std::string& text, const std::string& name = "clientprobe.cfg") {
    std::ofstream(Dir + "/" + name, std::ios::binary) << text;
    chmod((Dir + "/" + name).c_str(), 0600);
  }
  // Starts the probe in the background; its output goes to out.txt.
  pid_t Start(const std::vector<std::string>& args, const std::string& flags) {
    std::vector<std::string> env = {"LANG=C.UTF-8", "CLIENTPROBE_FLAGS=" + flags, "HOME=" + Dir};
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string prog = Dir + "/clientprobe";
    std::vector<std::string> a = {prog};
    a.insert(a.end(), args.begin(), args.end());
    for (auto& s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = Dir + "/out.txt";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // The exit status, or -1 when the child did not end in time (it is then killed).
  static int WaitEnd(pid_t pid, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
  static bool WaitFor(const std::function<bool()>& cond, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Dir;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Without the locale the program ends at once with 249 (-7) and its one message; with the locale
// built by localedef into a directory of its own (LOCPATH) it runs.
TEST_F(ClientProbe, LocaleMissingOrBuiltByLocaledef) {
  int st;
  RunOracle("mkdir -p '" + Dir + "/noloc'");
  std::string out = Run("--exit 0", &st, "LOCPATH=" + Dir + "/noloc");
  EXPECT_EQ(st, 249);
  EXPECT_TRUE(Has(out, "A 'hu_HU.ISO-8859-2' locale nem beallithato, a program most kilep.")) << out;
  ASSERT_TRUE(BuildHungarianLocale(Dir + "/loc"));
  Config("servertcp = 127.0.0.1:1\n");
  out = Run("--exit 0", &st, "LOCPATH=" + Dir + "/loc");
  EXPECT_EQ(st, 0) << out;
  EXPECT_TRUE(Has(out, "clientprobe: init")) << out;
}

TEST_F(ClientProbe, ExitStatuses) {
  int st;
  std::string out = Run("--exit 5", &st);
  EXPECT_EQ(st, 3);
  EXPECT_TRUE(Has(out, u8"cfg nem található (clientprobe)")) << out;
  Config("network = UDP\n");
  out = Run("", &st);
  EXPECT_EQ(st, 3);
  EXPECT_TRUE(Has(out, u8"az UDP/IPX hálózati protokoll már nem támogatott")) << out;
  Config("network=xyz\n");
  Run("", &st);
  EXPECT_EQ(st, 3);
  Config("servertcp = 127.0.0.1:1\n");
  out = Run("--exit 0", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Has(out, "clientprobe: init")) << out;
  EXPECT_TRUE(Has(out, u8"A program kilépett.")) << out;
  out = Run("--exit 2", &st);
  EXPECT_EQ(st, 2);
  EXPECT_TRUE(Has(out, u8"A program kilépett: Leállítva (2).")) << out;
  out = Run("--exit 14", &st);
  EXPECT_EQ(st, 14);
  EXPECT_TRUE(Has(out, u8"Hiba: Egyéb hiba lépett fel (14).")) << out;
  out = Run("--exit -9", &st);
  EXPECT_EQ(st, 247);
  EXPECT_TRUE(Has(out, u8"Hiba: hibakód:4294967287 (-9).")) << out;
  out = Run("--exit 10", &st);
  EXPECT_EQ(st, 10);
  EXPECT_FALSE(Has(out, "(10)")) << out;
  Run("--exit 300", &st);
  EXPECT_EQ(st, 300 % 256);
  Run("--init 12", &st);
  EXPECT_EQ(st, 12);
  Run("--bogus", &st);
  EXPECT_EQ(st, 7);
  Run("--loglevel 7", &st);
  EXPECT_EQ(st, 7);
  Run("--help", &st);
  EXPECT_EQ(st, 8);
}

TEST_F(ClientProbe, EscapingExceptions) {
  Config("servertcp = 127.0.0.1:1\n");
  struct Case {
    const char* kind;
    int status;
  } cases[] = {{"network", 255}, {"runtime", 254}, {"varkona", 253}, {"badalloc", 252}, {"logic", 251},
               {"other", 251},   {"unknown", 250}, {"signal", 248},  {"break", 0}};
  for (const Case& c : cases) {
    int st;
    std::string out = Run(std::string("--throw ") + c.kind, &st);
    EXPECT_EQ(st, c.status) << c.kind << "\n" << out;
  }
}

TEST_F(ClientProbe, PasswordNeverShown) {
  Config("password = \"top secret\"\nUSER = Someone\nlogpath = " + Dir + "/logs\n");
  mkdir((Dir + "/logs").c_str(), 0700);
  int st;
  std::string out = Run("--exit 0 --loglevel 5", &st);
  EXPECT_EQ(st, 0);
  std::string log = ReadFile(Dir + "/logs/clientprobe.log");
  EXPECT_TRUE(Has(out + log, "CONFIG: 'password' = '****'")) << out << log;
  EXPECT_TRUE(Has(out + log, "'user' = 'Someone'")) << out << log;
  EXPECT_FALSE(Has(out + log, "top secret"));
  // Two runs append; each ends with an empty line; the file is not world-readable.
  Run("--exit 0", &st);
  log = ReadFile(Dir + "/logs/clientprobe.log");
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
  size_t first = log.find("clientprobe: init"), second = log.rfind("clientprobe: init");
  EXPECT_NE(first, second);
  struct stat sb;
  ASSERT_EQ(stat((Dir + "/logs/clientprobe.log").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0660u);
}

TEST_F(ClientProbe, UnreadableConfigurationIsNotLoaded) {
  Config("servertcp = 127.0.0.1:1\n");
  chmod((Dir + "/clientprobe.cfg").c_str(), 0);
  if (access((Dir + "/clientprobe.cfg").c_str(), R_OK) == 0) GTEST_SKIP() << "running with read access to all";
  int st;
  std::string out = Run("--exit 0", &st);
  EXPECT_EQ(st, 3);
  EXPECT_TRUE(Has(out, u8"nem olvasható")) << out;
}

TEST_F(ClientProbe, LogPathWithConfigSet) {
  Config("logpath = " + Dir + "/lg\n", "clientprobe.x1.cfg");
  mkdir((Dir + "/lg.x1").c_str(), 0700);
  int st;
  Run("--config x1 --exit 0", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Has(ReadFile(Dir + "/lg.x1/clientprobe.log"), "clientprobe: init"));
  // A set name that is a path is refused.
  Run("--config ../x1 --exit 0", &st);
  EXPECT_EQ(st, 7);
  Run("[..] --exit 0", &st);
  EXPECT_EQ(st, 7);
  // An instance name longer than the directories' suffix holds is refused, not cut; the longest
  // one is the set's whole name.
  std::string out = Run("[" + std::string(39, 'k') + "] --exit 0", &st);
  EXPECT_EQ(st, 7);
  EXPECT_TRUE(Has(out, u8"(legfeljebb 38 bájt lehet)")) << out;
  Config("logpath = " + Dir + "/lg\n", "clientprobe." + std::string(38, 'k') + ".cfg");
  mkdir((Dir + "/lg." + std::string(38, 'k')).c_str(), 0700);
  Run("[" + std::string(38, 'k') + "] --exit 0", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Has(ReadFile(Dir + "/lg." + std::string(38, 'k') + "/clientprobe.log"), "clientprobe: init"));
}

// One rule for an instance name: the client's "[name]" and --config take exactly the names that
// the other programs' instance pick (GetDbName) takes, and both follow the rule written here: 1 to
// 38 ASCII letters, digits, '_' and '-'.
TEST_F(ClientProbe, InstanceNamesFollowTheCommonRule) {
  const std::regex rule("[A-Za-z0-9_-]{1,38}");
  const std::string names[] = {"abcd", "a_b-9Z", "-x", std::string(38, 'k'), std::string(39, 'k'),
                               "a.b", "x1.cfg", "a b", u8"név", "a\\b", "a:b", "a*", "..", ".",
                               "a/b", "a%b"};
  for (const std::string& name : names) {
    bool want = std::regex_match(name, rule);
    ResetDbName();
    std::string arg = "[" + name + "]";
    std::vector<char> buf(arg.begin(), arg.end());
    buf.push_back(0);
    char prog[] = "dorvik";
    char* argv[] = {prog, buf.data(), nullptr};
    GetDbName(2, argv);
    EXPECT_EQ(want, DbExt == "." + name) << name;
    int st;
    std::string out = Run("'" + arg + "' --dumpargs", &st);
    EXPECT_EQ(st, want ? 0 : 7) << name << ": " << out;
    out = Run("--config '" + name + "' --dumpargs", &st);
    EXPECT_EQ(st, want ? 0 : 7) << name << ": " << out;
  }
  ResetDbName();
}

TEST_F(ClientProbe, HomeFileOnlyWhenAllowed) {
  Config("servertcp = 127.0.0.1:1\nloglevel = 1\n");
  std::string home = Dir + "/home";
  mkdir(home.c_str(), 0700);
  std::ofstream(home + "/clientprobe.cfg") << "network = xyz\n";
  int st;
  Run("--exit 0", &st, "HOME=" + home);
  EXPECT_EQ(st, 0);  // flag 0x2000000 clear: the home file is not read
  Run("--exit 0", &st, "HOME=" + home + " CLIENTPROBE_FLAGS=0x2000000");
  EXPECT_EQ(st, 3);  // its network key replaces the default
  Run("--exit 0 --nohome", &st, "HOME=" + home + " CLIENTPROBE_FLAGS=0x2000000");
  EXPECT_EQ(st, 0);
}

TEST_F(ClientProbe, CommandLineMap) {
  int st;
  std::string a = Run("[abc] --dumpargs one \"two words\"", &st);
  EXPECT_EQ(st, 0);
  std::string b = Run("--config abc --dumpargs one \"two words\"", &st);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(Has(a, "config\t616263\n")) << a;
  EXPECT_TRUE(Has(a, "\t6f6e652074776f20776f726473\n")) << a;  // "one two words"
  std::string c = Run("--DUMPARGS -LogLevel 3", &st);
  EXPECT_TRUE(Has(c, "loglevel\t33\n")) << c;
}

TEST_F(ClientProbe, ListFileInCodePage852) {
  std::string text = u8"árvíztűrő tükörfúrógép\nmásodik sor\n";
  int st = -1;
  RunOracle("python3 -c \"import sys; open(sys.argv[1],'wb').write(sys.stdin.buffer.read().decode('utf-8')"
            ".encode('cp852'))\" '" + Dir + "/list852.txt'",
            text, &st);
  ASSERT_EQ(st, 0);
  std::ofstream(Dir + "/listutf8.txt", std::ios::binary) << text;
  std::string a = Run("--dumpargs @list852.txt:852", &st);
  EXPECT_EQ(st, 0);
  std::string b = Run("--dumpargs @listutf8.txt", &st);
  // A list file read in its named code set is handed on as UTF-8 and marked so; the texts agree.
  const std::string mark = "@utf8\t31\n";
  size_t at = a.find(mark);
  ASSERT_NE(at, std::string::npos) << a;
  EXPECT_EQ(a.erase(at, mark.size()), b);
  std::ofstream(Dir + "/empty.txt");
  Run("--dumpargs @empty.txt:852", &st);
  EXPECT_EQ(st, 7);
  Run("--dumpargs @missing.txt", &st);
  EXPECT_EQ(st, 7);
}

TEST_F(ClientProbe, CharsetCompletesTheLanguage) {
  int st;
  std::string out = RunOracle("cd '" + Dir + "' && env LANG=hu_HU.ISO-8859-2 ./clientprobe --dumpargs --charset UTF-8",
                              "", &st);
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(Has(out, "locale\t68755f48552e5554462d38\n")) << out;  // "hu_HU.UTF-8"
}

TEST_F(ClientProbe, PidFileAndSignals) {
  Config("servertcp = 127.0.0.1:1\n");
  std::string pidfile = Dir + "/clientprobe.pid";
  pid_t first = Start({"--piddir", Dir}, "0x200080");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(pidfile) == std::to_string(first); })) << ReadFile(Dir + "/out.txt");
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(Dir + "/out.txt"), "clientprobe: init"); }));
  // A second instance finds the file locked and leaves it alone.
  pid_t second = Start({"--piddir", Dir}, "0x200080");
  EXPECT_EQ(WaitEnd(second), 10);
  EXPECT_EQ(ReadFile(pidfile), std::to_string(first));
  kill(first, SIGINT);
  EXPECT_EQ(WaitEnd(first), 1);
  EXPECT_TRUE(Has(ReadFile(Dir + "/out.txt"), "clientprobe: signal 2"));
  struct stat sb;
  EXPECT_NE(stat(pidfile.c_str(), &sb), 0);  // removed at the end
}

TEST_F(ClientProbe, SigintLeftAloneWithFlag) {
  Config("servertcp = 127.0.0.1:1\n");
  pid_t p = Start({}, "0x800");
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(Dir + "/out.txt"), "clientprobe: init"); }));
  kill(p, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int st;
  EXPECT_EQ(waitpid(p, &st, WNOHANG), 0);  // still running
  kill(p, SIGTERM);
  EXPECT_EQ(WaitEnd(p), 1);
  EXPECT_TRUE(Has(ReadFile(Dir + "/out.txt"), "clientprobe: signal 15"));
}

TEST_F(ClientProbe, PidFileThroughASymbolicLinkIsRefused) {
  Config("servertcp = 127.0.0.1:1\n");
  std::ofstream(Dir + "/target") << "keep";
  ASSERT_EQ(symlink((Dir + "/target").c_str(), (Dir + "/clientprobe.pid").c_str()), 0);
  pid_t p = Start({"--piddir", Dir, "--exit", "0"}, "0x80");
  EXPECT_EQ(WaitEnd(p), 10);
  EXPECT_EQ(ReadFile(Dir + "/target"), "keep");
}

}  // namespace
