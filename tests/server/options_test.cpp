// The server's options: each row read back in a child process (the argument reader and the
// directory variables are process-wide and read once).
#include "../ser_comm/child.h"
#include "dbase.h"
#include "journal.h"
#include "meminfo.h"
#include "qvpath.h"
#include "srvmain.h"
#include "srvstat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the option reader and then the given checks in the same child, so that the globals it
// changes do not reach the next case. A null qvparam means that QVPARAM is absent, not that it is
// empty.
void WithOptions(const std::vector<std::string>& args, const char* qvparam,
                 const std::function<void()>& check) {
  RunInChild([&] {
    if (qvparam)
      setenv("QVPARAM", qvparam, 1);
    else
      unsetenv("QVPARAM");
    // The option variables as a fresh process has them (other tests of this program change
    // some of them in the parent).
    Tout = "1";
    EndTime = "nincs";
    MaxPgsStr = "0";
    MaxLepStr = "0";
    SyncStr = "normal";
    CompressionArg = nullptr;
    NoSync = 0;
    DisableNotice = 0;
    MemInfoResetForTests();
    ResetProgPathForTests();
    JournalOn = 1;
    DbHnd.DbOpenMode = domServerDbOpen;
    // The strings in this vector own the option texts and argv only points into them. The vector
    // must not grow once the pointers are taken, and it has to outlive the checks, since an option
    // variable may point into an argument.
    std::vector<std::string> a = {"dorvik"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
    // The closing null entry follows the convention of main's argv; the count passed on leaves it
    // out.
    argv.push_back(nullptr);
    ReadServerOptions(int(a.size()), argv.data());
    check();
  });
}

}  // namespace

// Most of these values were put in place by WithOptions, so the test shows that the reader leaves
// them alone when it gets no options. The flush delay is not assigned there, so its 1 is a default
// in its own right.
TEST(ServerOptions, DefaultsWithoutOptions) {
  WithOptions({}, nullptr, [] {
    EXPECT_STREQ(Tout, "1");
    EXPECT_STREQ(EndTime, "nincs");
    EXPECT_STREQ(MaxPgsStr, "0");
    EXPECT_STREQ(SyncStr, "normal");
    EXPECT_EQ(CompressionArg, nullptr);
    EXPECT_EQ(NoSync, 0);
    EXPECT_EQ(MemInfo.ProgMode, 0);
    EXPECT_EQ(__FlushDelay, 1);
    EXPECT_EQ(JournalOn, 1);
    EXPECT_EQ(DbHnd.DbOpenMode, domServerDbOpen);
    EXPECT_EQ(DisableNotice, 0);
  });
}

TEST(ServerOptions, RowsAndOrderRules) {
  // This option starts with the same letter as the -D directory option. If that row matched first,
  // the database path would become "isableNotice".
  WithOptions({"-DisableNotice"}, nullptr, [] {
    EXPECT_EQ(DisableNotice, 1);
    EXPECT_STRNE(DbPath, "isableNotice");
  });
  // Both '/' and '-' introduce an option, and a directory follows its letter with no separator.
  WithOptions({"/D/tmp/somedb", "-J/tmp/j", "-P/tmp/q"}, nullptr, [] {
    EXPECT_STREQ(DbPath, "/tmp/somedb");
    EXPECT_STREQ(JournalPath, "/tmp/j");
    EXPECT_STREQ(QvmFPath, "/tmp/q");
    EXPECT_EQ(DisableNotice, 0);
  });
  WithOptions({"-teszt"}, nullptr, [] {
    EXPECT_EQ(MemInfo.ProgMode, pmTest);
    EXPECT_EQ(MemInfo.InitProgMode, pmTest);
  });
  // The name is matched without regard to case. It also begins with the whole of -teszt, so the
  // longer name has to win; unlike -teszt it leaves InitProgMode at 0.
  WithOptions({"-TESZT2"}, nullptr, [] {
    EXPECT_EQ(MemInfo.ProgMode, pmTest2);
    EXPECT_EQ(MemInfo.InitProgMode, 0);
  });
  WithOptions({"-flush"}, nullptr, [] { EXPECT_EQ(__FlushDelay, 0); });
  // -flush is a prefix of this name, so the value 1 shows that the shorter option did not take it.
  WithOptions({"-flushdelay"}, nullptr, [] { EXPECT_EQ(__FlushDelay, 1); });
  WithOptions({"-nodbcheck"}, nullptr, [] {
    // 0x28C0 has four bits set. The exact comparison proves that the other bits of the open mode
    // survive, and the next line names the four flags that must be off.
    EXPECT_EQ(DbHnd.DbOpenMode, domServerDbOpen & ~0x28C0);
    EXPECT_FALSE(DbHnd.DbOpenMode & (domDbStateChk | domVerChk | domMarkDbOpen | domDbTypeChk));
  });
  WithOptions({"-nojournal", "-nosync", "-logon"}, nullptr, [] {
    EXPECT_EQ(JournalOn, 0);
    EXPECT_EQ(NoSync, 1);
    EXPECT_EQ(MemInfo.ProgMode, pmLog);
  });
  // The value is what follows the first colon, so the end time keeps its own: "-End:22:30" gives
  // "22:30".
  WithOptions({"-End:22:30", "-maxpgs:12", "-maxlep:7", "-sync:sose", "-compression:MODULE",
               "-Tout:5"},
              nullptr, [] {
                EXPECT_STREQ(EndTime, "22:30");
                EXPECT_STREQ(MaxPgsStr, "12");
                EXPECT_STREQ(MaxLepStr, "7");
                EXPECT_STREQ(SyncStr, "sose");
                EXPECT_STREQ(CompressionArg, "MODULE");
                EXPECT_STREQ(Tout, "5");
              });
  WithOptions({"-sync:mindig"}, "-teszt -sync:sose", [] {
    EXPECT_EQ(MemInfo.ProgMode, pmTest) << "QVPARAM's options are read";
    EXPECT_STREQ(SyncStr, "mindig") << "the command line comes after QVPARAM";
  });
}

TEST(ServerOptions, VersionCheckAndCompressionSetting) {
  // The accepted values are 9999 and samples of 200 to 299 with both ends; 199 and 300 hold the
  // edges from outside.
  for (int v : {9999, 200, 250, 299}) EXPECT_EQ(CheckProgVer(v), 1) << v;
  for (int v : {0, 199, 300, 9998, -1}) EXPECT_EQ(CheckProgVer(v), 0) << v;
  // This test runs in the parent process, so the setting is saved here and put back at the end for
  // the tests that follow.
  TNetCompression keep = GetNetworkCompression();
  SetNetworkCompression(ncDisabled);
  EXPECT_EQ(GetNetworkCompression(), ncDisabled);
  EXPECT_EQ(_NETWORK_COMPRESSION, ncDisabled);
  SetNetworkCompression(keep);
}

TEST(ServerOptions, TavKerConfigSizes) {
  RunInChild([] {
    char tmpl[] = "/tmp/tavkerXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    snprintf(ExePath, QV_PATH_BUF, "%s", dir.c_str());
    std::string path = dir + "/tav-ker.cfg";
    // 4096 bytes is the largest size accepted, while an empty file and one of 4097 bytes are
    // refused. The order matters: 4097 comes after a good load, so the old text must be dropped
    // and the pointer be null, and 10 shows that a load works again after a refusal.
    for (size_t n : {size_t(0), size_t(4096), size_t(4097), size_t(10)}) {
      FILE* f = fopen(path.c_str(), "wb");
      std::string body(n, 'k');
      fwrite(body.data(), 1, n, f);
      fclose(f);
      int ok = LoadTavKerConfig();
      EXPECT_EQ(ok, (n == 4096 || n == 10) ? 1 : 0) << n;
      if (ok) {
        EXPECT_EQ(std::string(TavKerConfig), body);
      } else {
        EXPECT_EQ(TavKerConfig, nullptr);
      }
    }
    unlink(path.c_str());
    EXPECT_EQ(LoadTavKerConfig(), 0) << "missing file";
    rmdir(dir.c_str());
  });
}

// The pid file: written whole, or not left behind (a start that cannot write it leaves no empty
// file that a later start or an operator would read as a dead server's).
TEST(ServerOptions, PidFileIsWrittenWholeOrNotLeft) {
  struct Case {
    const char* what;
    bool full;           // every write fails (the file size limit is 0)
    const char* before;  // a stale file's content, or null
  } cases[] = {
      {"plain start", false, nullptr},
      {"a dead process's file replaced", false, "999999999\n"},
      {"no room: no file", true, nullptr},
      {"no room over a dead process's file: no file", true, "999999999\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunInChild([&] {
      char tmpl[] = "/tmp/vk_pidXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      std::string dir = tmpl;
      snprintf(PidPath, QV_PATH_BUF, "%s", dir.c_str());
      snprintf(LogPath, QV_PATH_BUF, "%s", dir.c_str());
      std::string file = dir + "/szerver.pid";
      // 999999999 is above the largest process id Linux can give out (4194304), so a file with
      // that number cannot belong to a live process.
      if (c.before) {
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.before, f);
        fclose(f);
      }
      struct rlimit keep;
      ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &keep), 0);
      if (c.full) {
        // A write past the file size limit raises SIGXFSZ, which kills the process by default.
        // With the signal ignored the write fails with an error instead, which is the case wanted
        // here.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = keep;
        // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
        // without privileges.
        none.rlim_cur = 0;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
      }
      InitPidFile();
      setrlimit(RLIMIT_FSIZE, &keep);
      struct stat st;
      if (c.full) {
        EXPECT_NE(stat(file.c_str(), &st), 0) << "a pid file was left";
        EXPECT_EQ(PID_NAME[0], 0) << "the end of the run must not remove what is not its own";
      } else {
        std::string text;
        if (FILE* f = fopen(file.c_str(), "r")) {
          char buf[32] = "";
          if (fgets(buf, sizeof buf, f)) text = buf;
          fclose(f);
        }
        EXPECT_EQ(text, std::to_string(getpid()) + "\n");
        EXPECT_EQ(std::string(PID_NAME), file);
      }
      unlink(file.c_str());
      rmdir(dir.c_str());
    });
  }
}
