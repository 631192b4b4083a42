// The memrec tool's command line: record files in, typed texts and record files out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "labrec.h"
#include "packet.h"
#include "qvunicode.h"
#include "run_oracle.h"
#include "sample_desc.h"

namespace {

using namespace minta;

// Runs the memrec command-line program on record packets built in-process and checks its printed
// text and exit status. The fixture installs a sample description in the global DbaseInfo, which
// stays in place while a test builds its records. Each packet is written to a scratch directory,
// and its path goes into the tool's arguments. Successful commands are expected to exit with 0,
// wrong usage with 2, exceptions with 3 and a truncated record with 4.
std::string Tool() { return std::string(VK_BINARY_DIR) + "/memrec"; }

class TypedRecordTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunOracle("test -x " + Tool() + " && echo yes") != "yes\n")
      GTEST_SKIP() << "the memrec tool is not built";
    desc_ = MakeSampleDescription();
    saved_ = DbaseInfo;
    // desc_ keeps ownership; TearDown puts the old pointer back before the fixture's members are
    // destroyed, so the global doesn't outlive its target.
    DbaseInfo = desc_.get();
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char dir[] = "/tmp/memrecXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    DbaseInfo = saved_;
    // dir_ is still empty if SetUp skipped or failed before making the directory.
    if (!dir_.empty()) RunOracle("rm -rf '" + dir_ + "'");
  }
  // Writes the record packet of mr (header, body) to a file of the scratch directory.
  std::string Write(PMemRec mr, const std::string& name, size_t cut = 0) {
    std::string path = dir_ + "/" + name;
    std::ofstream o(path, std::ios::binary);
    // A nonzero cut drops that many bytes from the end, leaving the packet shorter than its own
    // size says.
    o.write(reinterpret_cast<const char*>(mr->DbRec), DBREC_SIZE(mr->DbRec) - cut);
    return path;
  }
  std::string Run(const std::string& args, int* st) {
    return RunOracle("LANG=C.UTF-8 LC_CTYPE=C.UTF-8 " + Tool() + " " + args, "", st);
  }
  std::unique_ptr<TDbaseInfo> desc_;
  PDbaseInfo saved_ = nullptr;
  std::string dir_;
};

std::string Own(const char* iso) { return UnicodeToVarkona(IsoToUnicode(iso)); }

TEST_F(TypedRecordTool, ShowStoreRefill) {
  CAutoMr a, b, sub;
  ASSERT_EQ(1, NewMemRec(&a.Mr, DF_DOK));
  a.Mr.DbRec->Dref.RecId.RecNo = 7;
  a.Mr.DbRec->Dref.UniqNum = 1;
  ASSERT_EQ(1, ModCstr(&a.Mr, 48, Own("Egri csillagok").c_str()));
  ASSERT_EQ(1, ModCstrR(&a.Mr, 49, 0, Own("első").c_str()));
  ASSERT_EQ(1, ModCstrR(&a.Mr, 49, 1, Own("második").c_str()));
  ASSERT_EQ(1, ModLong(&a.Mr, 161, 0));
  ASSERT_EQ(1, NewMemRec(&sub.Mr, DF_S_IMPR));
  ASSERT_EQ(1, ModCstr(&sub.Mr, 48, Own("Pécs").c_str()));
  ASSERT_EQ(1, ModSubR(&a.Mr, 57, 0, &sub.Mr));
  std::string fa = Write(&a.Mr, "a.rec");
  int st = -1;
  // UniqNum 1 isn't printed: 7 with 1 gives "a7", while 8 with 2 below gives "a8.2". The zero date
  // shows as an empty value.
  EXPECT_EQ(u8"a7\n  CIM: Egri csillagok\n  ALCIM: első ; második\n  IMPRESSZUM: \n"
            u8"    1.HELY: Pécs\n  DISSZDATUM: \n",
            Run("show " + fa, &st));
  EXPECT_EQ(0, st);
  std::string out = dir_ + "/out.rec";
  EXPECT_EQ("stored 1\n", Run("store " + fa + " " + out, &st));
  EXPECT_EQ(0, st);
  EXPECT_EQ(Run("show " + fa, &st), Run("show " + out, &st));

  ASSERT_EQ(1, NewMemRec(&b.Mr, DF_DOK));
  b.Mr.DbRec->Dref.RecId.RecNo = 8;
  b.Mr.DbRec->Dref.UniqNum = 2;
  ASSERT_EQ(1, ModCstr(&b.Mr, 48, Own("Más").c_str()));
  std::string fb = Write(&b.Mr, "b.rec");
  // Only the second record's data may remain: the first one's ALCIM, IMPRESSZUM and DISSZDATUM
  // must be gone.
  EXPECT_EQ(u8"a8.2\n  CIM: Más\n", Run("refill " + fa + " " + fb, &st));
  EXPECT_EQ(0, st);
}

TEST_F(TypedRecordTool, RefusedRecordsAndExceptions) {
  CAutoMr a, d, u;
  ASSERT_EQ(1, NewMemRec(&a.Mr, DF_DOK));
  ASSERT_EQ(1, ModCstr(&a.Mr, 48, Own("cím").c_str()));
  int st = -1;
  std::string out = Run("show " + Write(&a.Mr, "cut.rec", 2), &st);
  // Position 0 means the output starts with this text; what follows is left open.
  EXPECT_EQ(0u, out.find("bad record "));
  EXPECT_EQ(4, st);
  ASSERT_EQ(1, ModLong(&a.Mr, 161, 5));  // a day before 0999-01-01
  EXPECT_EQ("exception bad_date_value\n", Run("show " + Write(&a.Mr, "date.rec"), &st));
  EXPECT_EQ(3, st);
  // The password never shows.
  ASSERT_EQ(1, NewMemRec(&u.Mr, DF_DOLG));
  ASSERT_EQ(1, ModCstr(&u.Mr, 27, "JELSZO-TITOK"));
  out = Run("show " + Write(&u.Mr, "user.rec"), &st);
  // No record number was set, so no heading line such as "a7" is expected.
  EXPECT_EQ("  JELSZO: <****>\n", out);
  // Another record type for refill.
  ASSERT_EQ(1, NewMemRec(&d.Mr, DF_SZEMELY));
  ASSERT_EQ(1, ModCstr(&d.Mr, 48, "nev"));
  std::string fa = Write(&u.Mr, "u2.rec"), fd = Write(&d.Mr, "d.rec");
  EXPECT_EQ("exception bad_memrec_rectype\n", Run("refill " + fa + " " + fd, &st));
  EXPECT_EQ(3, st);
  // Missing file, unknown command and missing output path must all give status 2.
  Run("show", &st);
  EXPECT_EQ(2, st);
  Run("nincs x", &st);
  EXPECT_EQ(2, st);
  Run("store " + fa, &st);
  EXPECT_EQ(2, st);
}

}  // namespace
