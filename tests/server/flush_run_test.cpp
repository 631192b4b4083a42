// The server's write path end to end: the start's index transaction leaves DB_OK in the
// journal's period, in both flush modes, and a stopped server leaves a closed journal that the
// independent checker accepts.
#include "dorvik_run.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string kBin = VK_BINARY_DIR;

std::vector<std::string> Journals(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".qnf") == 0) v.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return v;
}

// Runs the journal checker with --closed --items --short; its exit code and standard output.
int CheckItems(const std::string& path, std::string* out) {
  std::string cmd = "python3 " + std::string(VK_SOURCE_DIR) +
                    "/tests/journal/check_qnf.py --closed --items --short '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) *out += buf;
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(ServerProcess, StartJournalsDbOkAndStopLeavesAClosedJournal) {
  for (const char* mode : {"-flush", "-flushdelay"}) {
    SCOPED_TRACE(mode);
    TDorvikRun r(kBin);
    bool ready = false;
    for (int tries = 0; tries < 3 && !ready; ++tries) {
      ASSERT_TRUE(r.Start({mode}));
      ready = r.WaitReady();
      if (!ready) {
        r.Wait(5);
        r.WriteConfig();
      }
    }
    ASSERT_TRUE(ready) << r.Log() << r.Stderr();
    r.Signal(SIGTERM);
    int st = r.Wait(15);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
    std::vector<std::string> j = Journals(r.Db() + "/ment");
    ASSERT_EQ(j.size(), 1u);
    std::string out;
    EXPECT_EQ(CheckItems(j[0], &out), 0) << out;
    EXPECT_NE(out.find("SHORT 1800\n"), std::string::npos) << "DB_OK after the start\n" << out;
  }
}
