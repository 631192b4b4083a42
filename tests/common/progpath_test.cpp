// Directories and file paths: MakePath, GetPath, PathConcat and SetProgPath over a directory tree;
// the standard descriptors every program opens first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "qvargs.h"
#include "qvcodepage.h"
#include "qvdefs.h"
#include "qvpath.h"
#include "scratch.h"

namespace {

class PathTest : public ::testing::Test {
 protected:
  void SetUp() override { Clean(); }
  void TearDown() override {
    Clean();
    if (!dir_.empty()) {
      if (!RemoveTree(dir_)) ADD_FAILURE();
    }
  }
  static void Clean() {
    FreeProgArgs();
    ResetPrintCodePage();
    ResetDbName();
    ResetProgPathForTests();
    unsetenv("QVPARAM");
  }
  static void Instance(const char* name) {
    ResetDbName();
    char prog[] = "prog";
    std::string a = name;
    char* argv[] = {prog, &a[0], nullptr};
    GetDbName(2, argv);
  }
  // Starts the argument and path modules as a program started as argv0.
  void Program(const std::vector<std::string>& args) {
    std::vector<const char*> v;
    for (auto& a : args) v.push_back(a.c_str());
    InitProgArgsFrom((int)v.size(), v.data());
    TArgTypeDesc none[] = {{atEndArgs, nullptr, nullptr, 0, 0}};
    GetArgs(none);
  }
  std::string Tree(const std::vector<std::string>& dirs) {
    dir_ = MakeScratchDir("vkpath");
    for (const auto& d : dirs) {
      std::string cmd = "mkdir -p '" + dir_ + "/" + d + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    return dir_;
  }
  std::string dir_;
};

// The path functions take writable texts; these copy the test's constants.
struct Txt {
  explicit Txt(const char* s) : null(!s), v(s ? s : "") {}
  char* p() { return null ? nullptr : &v[0]; }
  bool null;
  std::string v;
};
std::string MP(const char* name, unsigned type, const char* spath) {
  char full[QV_PATH_BUF];
  Txt sp(spath);
  return MakePath(full, name, type, sp.p());
}
std::string GP(const char* name, unsigned type, const char* spath) {
  char full[QV_PATH_BUF];
  Txt n(name), sp(spath);
  return GetPath(full, n.p(), type, sp.p());
}
const char* MOP(char* full, const char* name, unsigned type, const char* spath) {
  Txt sp(spath);
  return MakeOutsidePath(full, name, type, sp.p());
}

}  // namespace

TEST_F(PathTest, MakePathExamples) {
  struct Case { const char* ext; const char* name; unsigned type; const char* spath; const char* want; };
  const Case cases[] = {
    {"[b2]", "qj000012", ftJRN, "/var/lib/varkona.b2", "/var/lib/varkona.b2/ment/qj000012.qnf"},
    {"[b2]", "qvcomm", ftCFG, "/etc", "/etc/qvcomm.b2.cfg"},
    {"[b2]", "qvcomm.cfg", ftCFG, "/etc", "/etc/qvcomm.cfg"},
    {"[b2]", "dorvik", ftPID, nullptr, "/home/varkona/.varkona/dorvik.b2.pid"},
    {"[b2]", "x.dbf", ftDATASET, "/d", "/d/x.dbf"},
    {"[b2]", "x", ftDATASET, "/d", "/d/x.dbf"},
    {"", "qvcomm", ftCFG, "/etc", "/etc/qvcomm.cfg"},
    {"", "dorvik", ftPID, nullptr, "/home/varkona/.varkona/dorvik.pid"},
    {"", "a.ndx", ftINDEXSET, "/d", "/d/a.ndx"},
    {"", "A.NDX", ftINDEXSET, "/d", "/d/A.NDX.ndx"},
    {"", ".ndx", ftINDEXSET, "/d", "/d/.ndx.ndx"},  // not longer than the extension
    {"", "x", ftDATASET | _ftNO_EXT, "/d", "/d/x"},
    {"", "qj000001", ftJRN, nullptr, "ment/qj000001.qnf"},
    {"", "x", ftDATASET, nullptr, "x.dbf"},
    {"", "x", ftDATASET, "/d/", "/d/x.dbf"},
    {"", "x", ftJRN, "c:", "c:ment/x.qnf"},
    {"", "m", ftWQM, "/usr/share/varkona/wqm", "/usr/share/varkona/wqm/m.wqm"},
  };
  for (const Case& c : cases) {
    Instance(c.ext);
    EXPECT_EQ(MP(c.name, c.type, c.spath), c.want) << c.name;
  }
}

TEST_F(PathTest, GetPathConcatAndLimits) {
  char full[QV_PATH_BUF];
  EXPECT_EQ(GP("sub/x", ftDATASET, "/d"), "sub/x");
  EXPECT_EQ(GP("x", ftDATASET, "/d"), "/d/x.dbf");

  struct C { const char* path; const char* part; const char* want; };
  const C cases[] = {{"", "a", "a"},     {"/d", "", "/d"},   {"/d", "a", "/d/a"}, {"/d/", "a", "/d/a"},
                     {"/d", "/a", "/d/a"}, {"/", "a", "/a"}, {"/d//", "//a", "/d//a"}};
  for (const C& c : cases) {
    char buf[QV_PATH_BUF];
    std::snprintf(buf, sizeof buf, "%s", c.path);
    EXPECT_STREQ(PathConcat(buf, c.part), c.want) << c.path << " + " << c.part;
  }
  // Texts are cut at 249 characters; a file name that does not fit is not made at all.
  char buf[QV_PATH_BUF] = "/d";
  std::string longPart(300, 'p');
  EXPECT_EQ(std::string(PathConcat(buf, longPart.c_str())).size(), QV_PATH_BUF - 1);
  std::string longName(246, 'n');
  EXPECT_EQ(MP(longName.c_str(), ftDATASET, "/d"), "");
  EXPECT_EQ(MP(longName.c_str(), ftDATASET | _ftNO_EXT, "/d").size(), 249u);

  // Names from outside the program must be bare.
  EXPECT_STREQ(MOP(full, "x", ftDATASET, "/d"), "/d/x.dbf");
  for (const char* bad : {"../x", "a/b", "/etc/passwd", "..", ""}) {
    EXPECT_EQ(MOP(full, bad, ftDATASET, "/d"), nullptr) << bad;
    EXPECT_STREQ(full, "");
  }
}

TEST_F(PathTest, DefaultsWithoutAnInstance) {
  Program({"/nonexistent/bin/prog"});
  SetProgPath();
  EXPECT_STREQ(DbPath, "/var/lib/varkona");
  EXPECT_STREQ(LogPath, "/var/log/varkona");
  EXPECT_STREQ(PidPath, "/home/varkona/.varkona");
  EXPECT_EQ(JournalPath, DbPath);
  EXPECT_STREQ(ExePath, "");  // a program path that cannot be resolved leaves it empty
  EXPECT_STREQ(FileSubDir(ftJRN), "ment");
}

TEST_F(PathTest, ProgramInExeDirectoryFindsModulesInItsBase) {
  std::string d = Tree({"opt/a/exe", "opt/a/qvm", "opt/a/qvm.b2", "opt/a/wqm", "opt/a/printer", "conf/qvm",
                        "opt/a/EXE.200"});
  Program({d + "/opt/a/exe/dorvik", "[b2]", "x"});
  EXPECT_STREQ(DbExt, ".b2");
  SetProgPath();
  EXPECT_EQ(std::string(ExePath), d + "/opt/a/exe");
  EXPECT_EQ(std::string(QvmFPath), d + "/opt/a/qvm.b2");  // the instance's directory first
  EXPECT_EQ(std::string(WqmFPath), d + "/opt/a/wqm");
  EXPECT_EQ(std::string(PrintFPath), d + "/opt/a/printer");
  EXPECT_STREQ(DbPath, "/var/lib/varkona.b2");
  EXPECT_EQ(JournalPath, DbPath);
  EXPECT_STREQ(LogPath, "/var/log/varkona.b2");
  EXPECT_EQ(MP("qj000012", ftJRN, JournalPath), "/var/lib/varkona.b2/ment/qj000012.qnf");
  SetProgPath();  // once per process
  EXPECT_STREQ(DbPath, "/var/lib/varkona.b2");

  // Without the instance the plain directory; a configured module directory is tried first.
  Clean();
  std::string conf = d + "/conf";
  std::snprintf(QvmFPath, QV_PATH_BUF, "%s", conf.c_str());
  Program({d + "/opt/a/EXE.200/dorvik"});
  SetProgPath();
  EXPECT_EQ(std::string(QvmFPath), d + "/conf/qvm");
  EXPECT_EQ(std::string(WqmFPath), d + "/opt/a/wqm");
}

TEST_F(PathTest, ConfiguredDirectoriesAndBase) {
  std::string d = Tree({"base/wqm", "base/exe"});
  char db[] = "/srv/db.b2";
  char jrn[] = "/srv/journal";
  DbPath = db;
  JournalPath = jrn;
  std::string base = d + "/base";
  BaseFPath = &base[0];
  Program({d + "/base/exe/prog", "[b2]"});
  SetProgPath();
  EXPECT_STREQ(DbPath, "/srv/db.b2");  // already carries the extension
  EXPECT_STREQ(JournalPath, "/srv/journal");
  EXPECT_EQ(MP("qj000001", ftJRN, JournalPath), "/srv/journal/qj000001.qnf");
  EXPECT_EQ(std::string(WqmFPath), d + "/base/wqm");
  EXPECT_STREQ(QvmFPath, "");  // not found: left as it was
}

// A directory text longer than a path buffer holds is never cut (cut, "/srv/<249 bytes>/x" would
// name "/srv/<249 bytes>"): the variable keeps its value and PathTooLong names the text; one
// that fits exactly is taken whole.
TEST_F(PathTest, ADirectoryTooLongForItsBufferIsRefusedNotCut) {
  const std::string fits = "/srv/" + std::string(QV_PATH_BUF - 1 - 5, 'd');
  const std::string over = fits + "/x";
  struct Case {
    const char* what;
    std::string db, logEnv;
    const char* tooLong;  // "db", "log" or null
  };
  const Case cases[] = {
      {"a database directory that fits", fits, "", nullptr},
      {"a database directory one component too long", over, "", "db"},
      {"a log directory from the environment too long", "/srv/db", over, "log"},
  };
  for (const Case& c : cases) {
    Clean();
    std::string db = c.db;
    DbPath = &db[0];
    if (!c.logEnv.empty()) setenv("VARKONA_LOGPATH", c.logEnv.c_str(), 1);
    Program({"/nonexistent/bin/prog"});
    SetProgPath();
    SetPathsFromEnvironment();
    unsetenv("VARKONA_LOGPATH");
    const std::string want = c.tooLong ? (std::string(c.tooLong) == "db" ? c.db : c.logEnv) : "";
    EXPECT_EQ(PathTooLong() ? std::string(PathTooLong()) : std::string(), want) << c.what;
    if (c.tooLong && std::string(c.tooLong) == "db") {
      EXPECT_STREQ(DbPath, "/var/lib/varkona") << c.what;  // kept, not a cut of the text
    } else {
      EXPECT_EQ(std::string(DbPath), c.db) << c.what;
    }
    if (c.tooLong && std::string(c.tooLong) == "log") {
      EXPECT_STREQ(LogPath, "/var/log/varkona") << c.what;
    }
  }
  Clean();
  EXPECT_EQ(PathTooLong(), nullptr);
}

namespace {

// Every combination of closed standard descriptors (in a child): after OpenStandardDescriptors
// each of 0, 1 and 2 is open, the closed ones on /dev/null, the open ones untouched, and the next
// file opened takes a descriptor above them.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNull) {
  struct stat null_st;
  ASSERT_EQ(0, stat("/dev/null", &null_st));
  for (int closed = 0; closed < 8; ++closed) {
    SCOPED_TRACE(closed);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int keep = dup(2);  // the child's own report channel, above 2
      struct stat was[3];
      for (int fd = 0; fd <= 2; ++fd) fstat(fd, &was[fd]);
      for (int fd = 0; fd <= 2; ++fd)
        if (closed & (1 << fd)) close(fd);
      OpenStandardDescriptors();
      int bad = 0;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
          bad |= 1;
          continue;
        }
        const struct stat& want = (closed & (1 << fd)) ? null_st : was[fd];
        if (st.st_ino != want.st_ino || st.st_dev != want.st_dev) bad |= 2;
      }
      int next = open("/dev/null", O_RDONLY);
      if (next <= 2) bad |= 4;
      if (bad) dprintf(keep, "closed %d: fault %d\n", closed, bad);
      _exit(bad);
    }
    int st = -1;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
  }
}

}  // namespace
