// The pckdump tool's command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>

#include "run_oracle.h"

namespace {

std::string Tool() { return std::string(VK_BINARY_DIR) + "/pckdump"; }

class PacketDumpTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves dir_ empty, and TearDown, which still runs, relies on that to remove
    // nothing.
    if (RunOracle("test -x " + Tool() + " && echo yes") != "yes\n")
      GTEST_SKIP() << "the pckdump tool is not built";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/pckdumpXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    if (!dir_.empty()) RunOracle("rm -rf '" + dir_ + "'");
  }
  std::string Run(const std::string& args, const std::string& in = "", int* st = nullptr) {
    int s = -1;
    // The UTF-8 locale lets accented arguments be read correctly. The arguments reach the shell
    // unquoted, which lets a test chain a second command.
    std::string out = RunOracle("LANG=C.UTF-8 LC_CTYPE=C.UTF-8 " + Tool() + " " + args, in, &s);
    if (st) *st = s;
    return out;
  }
  std::string File(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the tool is started.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string dir_;
};

std::string Packet(const std::string& body, unsigned client, unsigned sender, unsigned id) {
  // The 16-byte header holds client, sender and packet id at bytes 8, 10 and 12, low byte first.
  // The rest stays zero.
  std::string h(16, '\0');
  h[8] = char(client), h[9] = char(client >> 8);
  h[10] = char(sender), h[11] = char(sender >> 8);
  h[12] = char(id), h[13] = char(id >> 8);
  return h + body;
}

TEST_F(PacketDumpTool, Dump) {
  std::string logout = Packet(std::string("\x05\x01", 2) + std::string(14, '\0'), 3, 3, 0x12);
  int st = -1;
  std::string out = Run("dump --flags 6 --prefix RECV " + File("a.pck", logout), "", &st);
  EXPECT_EQ("RECV clt:0003.0003 [0105] srLogOut \n\x1e\n", out);
  EXPECT_EQ(0, st);
  std::string cont = Packet(std::string("\x04\x03", 2) + std::string(14, '\0'), 0, 0, 0);
  // The flags are read as hex, so 10 is the bit that drops code 0x0304. They also apply to the
  // file named before them, and an empty text still gets its separator.
  EXPECT_EQ("\n\x1e\nsrLogOut \n\x1e\n",
            Run("dump " + File("b.pck", cont) + " --flags 10 " + File("c.pck", logout)));
  std::string shortPck = Packet(std::string("\x13\x00\x04\x00\x00\x00", 6), 0, 0, 0);
  EXPECT_EQ("srThKillItem 0013 0004 0000\n\x1e\n", Run("dump " + File("d.pck", shortPck)));
  EXPECT_EQ(u8"Ő srLogOut \n\x1e\n", Run(u8"dump --prefix Ő " + File("e.pck", logout)));
}

TEST_F(PacketDumpTool, Stream) {
  std::string logout = Packet(std::string("\x05\x01", 2) + std::string(14, '\0'), 0, 0, 0);
  auto rec = [](const std::string& b) {
    uint32_t n = uint32_t(b.size());
    // Each record starts with a 32-bit length, low byte first, that counts the packet header as
    // well as the body.
    return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)} + b;
  };
  // The 17-byte record leaves one byte after the header, too little for a code, so its text is
  // empty and reading goes on.
  std::string in = rec(logout) + rec(std::string(17, '\0')) + rec(logout);
  EXPECT_EQ("srLogOut \n\x1e\n\n\x1e\nsrLogOut \n\x1e\n", Run("stream", in));
  // A record longer than any packet prints an empty text; a cut stream ends the run.
  std::string big = rec(std::string(65017, '\0'));
  // The bytes of the long record are skipped, so the next one is still found. The tail is shorter
  // than a length field and prints nothing.
  EXPECT_EQ("\n\x1e\nsrLogOut \n\x1e\n", Run("stream", big + rec(logout) + "\x10\x00"));
}

TEST_F(PacketDumpTool, Names) {
  EXPECT_EQ("0x0102 srSetProg\n-1 INVALID AnswerPacket\n", Run("names func 0x0102 -1"));
  std::string all = Run("names func");
  EXPECT_NE(std::string::npos, all.find("\n0111 __srUnionSearch\n"));
  EXPECT_NE(std::string::npos, all.find("\nFFFF INVALID AnswerPacket\n"));
  EXPECT_EQ(65536u * 1, size_t(std::count(all.begin(), all.end(), '\n')));
  std::string errs = Run("names error");
  EXPECT_EQ(256, std::count(errs.begin(), errs.end(), '\n'));
  EXPECT_NE(std::string::npos, errs.find("\n141 _errNoUnionCat\n"));
  // A buffer of 4 holds three characters and the closing zero, hence the cut name.
  EXPECT_EQ("2 [cm\n0x0E33 [cmSendDref]\n", Run("names command --buf 4 2 && " + Tool() +
                                                 " names command 0x0E33"));
  // A name that is not found gives 0.
  EXPECT_EQ("OTBUTTON 4102\nx 0\n", Run("names objstr OTBUTTON x"));
  EXPECT_EQ("0x1006 otButton\n", Run("names obj 0x1006"));
  EXPECT_EQ("8 foLink\n", Run("names filterop 8"));
  EXPECT_EQ("0x401 READ_LOCK_PERM\n", Run("names lock 0x401"));
  EXPECT_EQ("0x0C05 FORMA_0005|rfVFIELD_BIT\n", Run("names forma 0x0C05"));
  EXPECT_EQ("12 TH_NEXT|TH_PREV\n", Run("names thcomm 12"));
  EXPECT_EQ("0x80000081 FI_ITEM_STR|FI_ITEM_DBREC|QF_LAST_DATA\n", Run("names qflags 0x80000081"));
  EXPECT_EQ("48 CIM\n", Run("names ndx 48"));
  // Without the database description the index number is printed in place of its name.
  EXPECT_EQ("48 NDX48\n", Run("names ndx 48 --nodesc"));
  EXPECT_EQ("48 DOK\n", Run("names df 48"));
  EXPECT_EQ("53 DOKUMENTUM\n", Run("names rt 53"));
  // Usage errors end with status 2: an unknown table, a code that is not a number, no input file
  // or an unknown command.
  int st = -1;
  Run("names nincs 1", "", &st);
  EXPECT_EQ(2, st);
  Run("names func x", "", &st);
  EXPECT_EQ(2, st);
  Run("dump", "", &st);
  EXPECT_EQ(2, st);
  Run("bogus", "", &st);
  EXPECT_EQ(2, st);
}

}  // namespace
