// The keycut tool: its commands, output columns and exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

const std::string kTool = std::string(VK_BINARY_DIR) + "/keycut";

// Runs the tool with args (shell words), stdin from input; output and exit status.
int Tool(const std::string& args, std::string* out, const std::string& input = "") {
  std::string in = std::string(VK_BINARY_DIR) + "/keycut_in_" + std::to_string(getpid());
  FILE* f = fopen(in.c_str(), "w");
  fputs(input.c_str(), f);
  fclose(f);
  std::string cmd = kTool + " " + args + " <" + in + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  unlink(in.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(KeycutTool, ModeRecordDiffMains) {
  std::string o;
  // Full mode with the article list: the whole title, then without its article.
  ASSERT_EQ(0, Tool("mode 3 '\"The Hobbit\"'", &o));
  EXPECT_NE(o.find("\tThe Hobbit\n"), std::string::npos) << o;
  EXPECT_NE(o.find("\tHobbit\n"), std::string::npos) << o;
  EXPECT_LT(o.find("The Hobbit"), o.find("\tHobbit\n"));
  // Number keys of the interval mode, and an override of the key length.
  ASSERT_EQ(0, Tool("mode 2 --keytype L 1995", &o));
  EXPECT_EQ(o, "4\tcb070000\t1995\n");
  ASSERT_EQ(0, Tool("mode 0 --keylen 3 abcdef", &o));
  EXPECT_EQ(o.substr(0, 2), "4\t");
  EXPECT_NE(o.find("\tabc\n"), std::string::npos) << o;
  // No cutting, and a batch with an empty line after each value.
  ASSERT_EQ(0, Tool("mode -2 --batch", &o, "3139\n\n"));
  EXPECT_EQ(o, "3\t313900\t19\n\n\n");
  // A record's key list and its listing lines.
  ASSERT_EQ(0, Tool("record 63 48=LT-1", &o));
  EXPECT_NE(o.find("36\t1\t"), std::string::npos) << o;
  EXPECT_NE(o.find("# items 1 keys 1\n"), std::string::npos) << o;
  ASSERT_EQ(0, Tool("record 63 48=LT-1 --lines 50", &o));
  EXPECT_EQ(o, u8"<Leltári szám egyedi index>\n1 LT-1\n");  // UTF-8 out
  ASSERT_EQ(0, Tool("diff 48 --old 49=One --new 49=Two", &o));
  EXPECT_NE(o.find("old\t50\t1\t"), std::string::npos) << o;
  EXPECT_NE(o.find("new\t50\t1\t"), std::string::npos) << o;
  EXPECT_NE(o.find("# old 1 1 new 1 1\n"), std::string::npos) << o;
  // Keys equal by the index's collation (case folded) are one item with a count, as in the index.
  ASSERT_EQ(0, Tool("record 48 '48=\"The Hobbit\"' '49=\"hobbit\"'", &o));
  EXPECT_NE(o.find("50\t2\t"), std::string::npos) << o;
  EXPECT_NE(o.find("# items 3 keys 4\n"), std::string::npos) << o;
  // A word that a changed value shares with an unchanged one is no difference.
  ASSERT_EQ(0, Tool("diff 48 --old '48=\"stone delta\"' '49=\"hobbit stone\"' --new '48=\"beta gamma\"' "
                    "'49=\"hobbit stone\"'", &o));
  EXPECT_EQ(o.find("\tstone\n"), std::string::npos) << o;
  EXPECT_NE(o.find("\tdelta\n"), std::string::npos) << o;
  ASSERT_EQ(0, Tool("mains 53 '48=\"Petofi#Sandor\"'", &o));
  EXPECT_NE(o.find("\tSandor Petofi\n"), std::string::npos) << o;
  ASSERT_EQ(0, Tool("mains 78 49=x", &o));
  EXPECT_EQ(o, "none\n");
}

TEST(KeycutTool, UsageErrors) {
  std::string o;
  for (const char* a : {"", "mode", "mode 99 x", "mode 0", "record 250", "record 48 999=x",
                        "record 48 '48=\"open'", "record 48 7=notadate", "diff 48 49=x",
                        "mode 0 --keytype X x", "bogus"})
    EXPECT_EQ(2, Tool(a, &o)) << a;
}
