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

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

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
    std::vector<std::string> a = {"dorvik"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    ReadServerOptions(int(a.size()), argv.data());
    check();
  });
}

}  // namespace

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
  WithOptions({"-DisableNotice"}, nullptr, [] {
    EXPECT_EQ(DisableNotice, 1);
    EXPECT_STRNE(DbPath, "isableNotice");
  });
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
  WithOptions({"-TESZT2"}, nullptr, [] {
    EXPECT_EQ(MemInfo.ProgMode, pmTest2);
    EXPECT_EQ(MemInfo.InitProgMode, 0);
  });
  WithOptions({"-flush"}, nullptr, [] { EXPECT_EQ(__FlushDelay, 0); });
  WithOptions({"-flushdelay"}, nullptr, [] { EXPECT_EQ(__FlushDelay, 1); });
  WithOptions({"-nodbcheck"}, nullptr, [] {
    EXPECT_EQ(DbHnd.DbOpenMode, domServerDbOpen & ~0x28C0);
    EXPECT_FALSE(DbHnd.DbOpenMode & (domDbStateChk | domVerChk | domMarkDbOpen | domDbTypeChk));
  });
  WithOptions({"-nojournal", "-nosync", "-logon"}, nullptr, [] {
    EXPECT_EQ(JournalOn, 0);
    EXPECT_EQ(NoSync, 1);
    EXPECT_EQ(MemInfo.ProgMode, pmLog);
  });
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
  for (int v : {9999, 200, 250, 299}) EXPECT_EQ(CheckProgVer(v), 1) << v;
  for (int v : {0, 199, 300, 9998, -1}) EXPECT_EQ(CheckProgVer(v), 0) << v;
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
