// ResolvePath against coreutils' realpath -m, and its failures.
#include <cerrno>
#include <climits>

#include "qvfile_fixture.h"

namespace {
// On failure the text is empty and *err holds the error code. Each call overwrites *err, so one
// variable serves a run of calls.
std::string Resolved(const std::string& p, int* err) {
  char buf[RESOLVE_PATH_MAX];
  *err = ResolvePath(p.c_str(), buf);
  return *err ? std::string() : std::string(buf);
}
}  // namespace

class ResolveTest : public FileDirTest {
 protected:
  void SetUp() override {
    FileDirTest::SetUp();
    ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("d/sub").c_str(), 0755), 0);
    WriteFileBytes(Path("d/f"), {1});
    ASSERT_EQ(symlink(Path("d").c_str(), Path("l_abs").c_str()), 0);
    ASSERT_EQ(symlink("d/sub", Path("l_rel").c_str()), 0);
    // Resolves to d, the parent of the real directory, so l_rel/up/f ends at d/f.
    ASSERT_EQ(symlink("..", Path("d/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("c2", Path("c1").c_str()), 0);
    ASSERT_EQ(symlink("./d/./sub/", Path("c2").c_str()), 0);
    ASSERT_EQ(symlink("nothere", Path("dang").c_str()), 0);
    ASSERT_EQ(symlink("/", Path("root").c_str()), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    // Relative inputs such as d/sub resolve against the scratch directory from here on.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leave the scratch directory before the base class removes it, or later tests would start in
    // a deleted working directory.
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE();
    FileDirTest::TearDown();
  }
  // A chain of n links ending at d/f; returns the first link.
  std::string Chain(int n) {
    std::string target = Path("d/f");
    // Built from the last link back, since each link needs the name of the next: for n = 2, ch2_2
    // points at d/f, then ch2_1 at ch2_2.
    for (int i = n; i >= 1; --i) {
      std::string l = Path("ch" + std::to_string(n) + "_" + std::to_string(i));
      EXPECT_EQ(symlink(target.c_str(), l.c_str()), 0);
      target = l;
    }
    return target;
  }
  std::string oldCwd_;
};

TEST_F(ResolveTest, EqualsRealpathMinusM) {
  // Links are followed before a dot-dot applies: l_rel/../f is d/sub/../f, so d/f, not f beside
  // l_rel. Only a last component may be missing here; realpath -m accepts gaps earlier in the
  // path, where ResolvePath gives ENOENT.
  std::vector<std::string> paths = {
    dir_, Path("d"), Path("d/f"), Path("d/../d/sub/"), Path("l_abs/f"), Path("l_rel"),
    Path("l_rel/.."), Path("l_rel/up/f"), Path("c1"), Path("c1/up/sub/./"), Path("d/missing"),
    Path("l_abs/missing"), Path("dang"), Path("l_rel/dang2"), dir_ + "//d///sub/.", "/", "/..",
    "/../..", Path("root/tmp"), Path("root/.."), "d/sub", "l_rel/../f", ".", "..", "c1/up",
    "./d/missing/", "l_abs", Chain(21),
  };
  // One process prints one line per path in argument order, and it inherits the working directory,
  // so relative paths match too.
  std::string cmd = "realpath -m --";
  for (const auto& p : paths) cmd += " '" + p + "'";
  std::string out;
  ASSERT_EQ(Run(cmd, &out), 0);
  size_t at = 0;
  for (const auto& p : paths) {
    size_t nl = out.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string want = out.substr(at, nl - at);
    at = nl + 1;
    int err = 0;
    EXPECT_EQ(Resolved(p, &err), want) << p;
    EXPECT_EQ(err, 0) << p;
  }
}

TEST_F(ResolveTest, Failures) {
  int err = 0;
  // One link more than the chain of 21 that still resolves in the test above.
  Resolved(Chain(22), &err);
  EXPECT_EQ(err, ELOOP);
  ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
  Resolved(Path("loop"), &err);
  EXPECT_EQ(err, ELOOP);
  Resolved(Path("nope/x"), &err);
  EXPECT_EQ(err, ENOENT);
  Resolved(Path("dang/x"), &err);
  EXPECT_EQ(err, ENOENT);
  Resolved(Path("d/f/x"), &err);
  EXPECT_EQ(err, ENOTDIR);
  // A link whose text with the rest of the path passes 4095 characters.
  std::string longTarget;
  while (longTarget.size() < 3000) longTarget += "aaaaaaaaa/";
  ASSERT_EQ(symlink(longTarget.c_str(), Path("long").c_str()), 0);
  std::string rest;
  while (rest.size() < 1200) rest += "/bbbbbbbbb";
  // The input itself is short; only putting the 3000-character target before the 1200 characters
  // of rest passes the limit.
  Resolved(Path("long") + rest, &err);
  EXPECT_EQ(err, ENAMETOOLONG);
  // An input text longer than 4095 characters is refused, never cut to another name; 4095
  // characters still resolve.
  std::string huge = "/";
  while (huge.size() < 5000) huge += "./";
  Resolved(huge + "tmp", &err);
  EXPECT_EQ(err, ENAMETOOLONG);
  // 4091 characters of slashes and dots plus the four of /tmp make exactly 4095.
  std::string fits = huge.substr(0, 4095 - 4) + "/tmp";
  ASSERT_EQ(fits.size(), 4095u);
  EXPECT_EQ(Resolved(fits, &err), "/tmp");
  EXPECT_EQ(err, 0);
  Resolved(fits + "x", &err);
  EXPECT_EQ(err, ENAMETOOLONG);
}
