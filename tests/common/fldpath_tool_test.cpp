// The fldpath tool's command line: answers, options anywhere, standard input, exit codes.
#include <gtest/gtest.h>

#include <string>

#include "run_oracle.h"

namespace {

// Runs the built fldpath program through a shell and compares what it prints, and in places its
// exit status, with literal text. The tests call Fp, which puts the path from Tool in front of the
// arguments and passes RunOracle the optional standard input. The fixture looks for the executable
// before each test, so a build without the tool skips these tests instead of failing them.
std::string Tool() { return std::string(VK_BINARY_DIR) + "/fldpath"; }

std::string Fp(const std::string& args, const std::string& input = std::string(),
                int* status = nullptr) {
  // Starts at -1 on each call, so an earlier 2 cannot carry over in Usage, where one variable
  // serves all the calls.
  int st = -1;
  std::string out = RunOracle(Tool() + " " + args, input, &st);
  if (status) *status = st;
  return out;
}

class FldPathTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunOracle("test -x " + Tool() + " && echo yes") != "yes\n")
      GTEST_SKIP() << "the fldpath tool is not built";
  }
};

TEST_F(FldPathTool, Parse) {
  int st = -1;
  EXPECT_EQ("ok ref=a1 depth=1 flds=65 rnos=-3 text=a1.ISBN[all]\n", Fp("parse a1.ISBN", "", &st));
  EXPECT_EQ(0, st);
  EXPECT_EQ("err -143\n", Fp("parse a1.IMPRESSZUM.HELY"));
  // The shell would interpret the bare parentheses, hence the single quotes.
  EXPECT_EQ("ok ref=a1 depth=2 flds=70,16 rnos=0,-3 casts=33,-1 text=a1.SZERZOK[0].\n",
            Fp("parse 'a1.SZERZOK.(KONYVTAR)NEV' --opts 7"));
  // Each input line gets its own answer line, and a refused path does not stop the ones after it.
  EXPECT_EQ("ok ref=a1 depth=1 flds=48 rnos=-3 text=a1.CIM\nerr -96\nerr -120\n",
            Fp("parse -", "a1.CIM\nbv5.CIM\na1.\n"));
  EXPECT_EQ("ok ref=b3 depth=2 flds=52,48 rnos=2,-3 text=b3.MUVEK[2].CIM\n",
            Fp("parse-rel --opts 0x03 b3 MUVEK[2].CIM"));
  EXPECT_EQ("err -120\n", Fp("parse-rel b3 -CIM"));  // "-CIM" is a text, not an option
  EXPECT_EQ("err -143\n", Fp("parse-rel nincs CIM"));
  EXPECT_EQ("err -96\n", Fp("parse-rel c3 CIM"));  // data file 50 has no record type
  // The path text in UTF-8.
  EXPECT_EQ("ok ref=a1 depth=1 flds=48 rnos=-3 text=a1.CIM\n", Fp("parse a1.cim"));
}

TEST_F(FldPathTool, Check) {
  EXPECT_EQ("result 0\n", Fp("check 0x0604 4294967295"));
  // 4294967295 is the largest unsigned 32-bit value; one more is refused.
  EXPECT_EQ("result -143\n", Fp("check 0x0604 4294967296"));
  EXPECT_EQ("result 1\n", Fp(u8"check 0x2101 kötött"));
  EXPECT_EQ("result 1\n", Fp(u8"check --own 0x2101 KÖTÖTT"));
  EXPECT_EQ("result 9\nresult -143\n", Fp("check 0x2201 -", "olvas:admin\nolvasx\n"));
}

TEST_F(FldPathTool, Edit) {
  // Tabs separate the values of setn, so ISBN comes back as three value lines. Failing commands
  // answer with a negative code and the session goes on to the final critical.
  std::string in =
      u8"set CIM Árvíztűrő\nget CIM\nsetn ISBN 1\t2\t3\nget ISBN\nset IMPRESSZUM[new].KIADO K\n"
      "get IMPRESSZUM\ndel CIM\nget CIM\nset CIM[0] x\nset FODOK bv1\ncritical\n";
  EXPECT_EQ(u8"set 0\nget 0\nvalue -1 -1 Árvíztűrő\nsetn 0\nget 0\nvalue -1 -1 1\nvalue -1 -1 2\n"
            "value -1 -1 3\nset 0\nget 0\nvalue 43 50 K\ndel 0\nget -149\nset -151\nset -143\n"
            "critical 0\n",
            Fp("edit 48", in));
  EXPECT_EQ("set 0\nget 0\nvalue -1 -1 <****>\n", Fp("edit --iso 44", "set JELSZO titok\nget JELSZO\n"));
}

TEST_F(FldPathTool, Usage) {
  int st = -1;
  Fp("", "", &st);
  EXPECT_EQ(2, st);
  Fp("nincs x", "", &st);
  EXPECT_EQ(2, st);
  Fp("parse", "", &st);
  EXPECT_EQ(2, st);
  Fp("check 1234 5", "", &st);
  EXPECT_EQ(2, st);
  Fp("parse --opts zz a1.CIM", "", &st);
  EXPECT_EQ(2, st);
  Fp("parse a1.CIM --module /nincs/ilyen.wqm", "", &st);
  EXPECT_EQ(2, st);
  EXPECT_EQ("", Fp("edit 2", "critical\n", &st));  // no such data file: no misuse report either
  EXPECT_EQ(2, st);
}

}  // namespace
