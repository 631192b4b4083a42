// tools/dev/thtool on a sample database: the script language, its results and exit codes, and what
// the hit-set file keeps after the tool ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "run_oracle.h"
#include "scratch.h"

namespace {

// Runs the built thtool binary as a child process on a freshly created sample database and
// compares its standard output and exit code with exact expected values. The fixture makes a
// scratch directory per test, holding the database, a password file and the current script; Run
// rewrites the script and starts the tool on it. The database stays in place for the whole test,
// so a later Run sees what an earlier one left on disk, and ScriptResults depends on that order.
const std::string kThtool = std::string(VK_BINARY_DIR) + "/thtool";
const std::string kSampledb = std::string(VK_BINARY_DIR) + "/sampledb";

class ThTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchDir("tmp_thtool", VK_BINARY_DIR);
    db_ = dir_ + "/db";
    std::ofstream(dir_ + "/pw") << "titok123\n";
    // Starting from -1 keeps a code that was not filled in from passing as success.
    int rc = -1;
    RunCommand(kSampledb + " create '" + db_ + "' --password-file '" + dir_ + "/pw' >/dev/null 2>&1",
               &rc);
    ASSERT_EQ(0, rc);
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string Run(const std::string& script, int* rc, const std::string& extra = "") {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before the tool opens it.
    std::ofstream(dir_ + "/script") << script;
    return RunCommand(kThtool + " run '" + db_ + "' '" + dir_ + "/script'" + extra + " 2>/dev/null",
                      rc);
  }
  std::string dir_, db_;
};

TEST_F(ThTool, ScriptResults) {
  // Records of the fresh sample database: ah1 (library), an2 (global data), ad3 (user).
  int rc = -1;
  // In set 1152 the repeated ah1 and the null reference print 1 but add nothing to the size, and
  // deleting ad3, which was not added, prints 1 too: the size is 2. In the keyed set 1153 an empty
  // key is refused with 0, and del3 with null removes what is stored under that key whatever its
  // reference, leaving an2.
  std::string out = Run(
      "new 0x1ff 0\n"
      "add 1152 ah1\n"
      "add 1152 ah1\n"
      "add 1152 an2\n"
      "add 1152 null\n"
      "del 1152 ad3\n"
      "size 1152\n"
      "del 1152 ah1\n"
      "list 1152\n"
      "new 0x1ff 1\n"
      "add3 1153 ah1 b\\x03\\x33 key\n"
      "add3 1153 an2 a\n"
      "add3 1153 ad3 b\\x03\\x33 key\n"
      "add3 1153 ad3 \n"
      "first 1153\n"
      "next 1153 an2 a\n"
      "next 1153 ad3 b\\x03\\x33 key\n"
      "del3 1153 null b\\x03\\x33 key\n"
      "list 1153\n"
      "info 1153\n"
      "keep 1153\n"
      "empty 1152\n"
      "size 1152\n"
      "kill 1152\n"
      "info 1152\n"
      "first 1152\n",
      &rc, " --node 7");
  EXPECT_EQ(0, rc);
  // Keys come back in key order: an2 under "a" comes before ah1 under "b", although ah1 was added
  // first. The byte written as \x33 returns as the printable 3, while \x03 stays escaped.
  EXPECT_EQ(
      "new 1152\n"
      "add 1\nadd 1\nadd 1\nadd 1\ndel 1\n"
      "size 2\n"
      "del 1\n"
      "entry an2 \\x02\\x00\\x00\"\\x01\\x00\n"
      "listed 1\n"
      "new 1153\n"
      "add3 1\nadd3 1\nadd3 1\nadd3 0\n"
      "first an2 a\n"
      "next ah1 b\\x033 key\n"
      "next -\n"
      "del3 1\n"
      "entry an2 a\n"
      "listed 1\n"
      "info 1153 status 24 ktype 0x4100 dtype 0x0a06 owner 7 flista 0x01ff size 1\n"
      "keep 1\n"
      "empty 0\n"
      "size 0\n"
      "kill 0\n"
      "info 1152 -\n"
      "first -\n",
      out);
  // The kept set is there after the close; a set still marked to die is not.
  out = Run("new 0x1ff 0\ninfo 1153\nlist 1153\n", &rc);
  EXPECT_EQ(0, rc);
  // The number 1152 is given out again, and the status that read 24 before keep is 16 in this run.
  EXPECT_EQ("new 1152\ninfo 1153 status 16 ktype 0x4100 dtype 0x0a06 owner 7 flista 0x01ff size 1\n"
            "entry an2 a\nlisted 1\n",
            out);
  out = Run("info 1152\n", &rc);
  EXPECT_EQ("info 1152 -\n", out);
}

TEST_F(ThTool, ExitCodes) {
  int rc = -1;
  struct {
    const char* script;
    int rc;
    const char* out;
  } cases[] = {
      {"new 0x1ff 0\nbogus\nnew 0x1ff 0\n", 64, "new 1152\n"},  // nothing after the bad line
      {"new 1ff 0\n", 64, ""},
      {"new 0x1ff 2\n", 64, ""},
      {"add 1152 not-a-ref\n", 64, ""},
      {"add3 1152 null\n", 64, ""},
      {"size\n", 64, ""},
      {"size 1152 extra\n", 64, ""},
      {"add 1152 ah1 bad\\escape\n", 64, ""},
      {"\nsize 1152\n", 0, "size 0\n"},
  };
  // The cases share one database, and none of them succeeds in adding a reference, so the last one
  // prints size 0. Output written before a bad line is still there.
  for (auto& c : cases) {
    EXPECT_EQ(c.out, Run(c.script, &rc)) << c.script;
    EXPECT_EQ(c.rc, rc) << c.script;
  }
  // The script is an empty standard input, so the 2 comes from the database path that does not
  // exist.
  RunCommand(kThtool + " run '" + dir_ + "/nothing' - </dev/null >/dev/null 2>&1", &rc);
  EXPECT_EQ(2, rc);
  // A script command is no command of the tool itself: list in this place is a usage error.
  RunCommand(kThtool + " list '" + db_ + "' </dev/null >/dev/null 2>&1", &rc);
  EXPECT_EQ(64, rc);
  RunCommand(kThtool + " run '" + db_ + "' - --node x </dev/null >/dev/null 2>&1", &rc);
  EXPECT_EQ(64, rc);
}

}  // namespace
