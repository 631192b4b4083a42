// The description listing and the dbdump tool.
#include "desc_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "pe32writer.h"
#include "run_oracle.h"
#include "scratch.h"
#include "sample_desc.h"

namespace {

TEST(DescDump, SampleListing) {
  std::string s = DumpDescription(*MakeSampleDescription());
  // ISO-8859-2 texts come out as they are.
  EXPECT_NE(s.find("\"K\xF6nyvt\xE1rak\""), std::string::npos);
  EXPECT_NE(s.find("0=f\xFBz\xF6tt"), std::string::npos);
  EXPECT_EQ(s.find("\xC3"), std::string::npos);  // no UTF-8
  // Record types with typed fields, placeholders folded into ranges.
  EXPECT_NE(s.find("rt 47 SYS: fields 3..15"), std::string::npos);
  EXPECT_NE(s.find("  54  DOKTIPUS       CODED 2 DOKTIPUS\n"), std::string::npos);
  EXPECT_NE(s.find("  47  JOGOK          ATTR 1 JOGOK\n"), std::string::npos);
  EXPECT_NE(s.find("  143  CIMRESZEK      SUB df 70 S_CIMRESZ (rt 93 CIMRESZ)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("  17  (placeholder)\n"), std::string::npos);
  EXPECT_NE(s.find("  19..31  (placeholders)\n"), std::string::npos);
  // Indexes with the fields that feed them.
  EXPECT_NE(s.find("<- rt 41 DOLGOZO.26 AZON, mode 0 TELJES"), std::string::npos);
  EXPECT_NE(s.find("<- main keys of data file 53 SZEMELY"), std::string::npos);
  // Own-set texts converted back; the field-number mark shows as its character.
  EXPECT_NE(s.find("kill \"- \""), std::string::npos);
  EXPECT_NE(s.find("before \"  #\", linked by main field"), std::string::npos);
  EXPECT_NE(s.find("    1  STOP        a az das der die egy es the\n"), std::string::npos);
  EXPECT_NE(s.find("2  TELJES      53->17 54->19"), std::string::npos);
}

TEST(DescDump, UnusualDescriptionsDoNotTrip) {
  TDbaseInfo empty;
  std::string s = DumpDescription(empty);
  EXPECT_NE(s.find("Description , version 0"), std::string::npos) << s;
  EXPECT_NE(s.find("all main fields: none"), std::string::npos);
  // Tables shorter than their counts and null entries are shown as unknown, never read past.
  auto d = MakeSampleDescription();
  d->DfNames.resize(3);
  d->FldNames[53 - d->RtOff] = nullptr;
  d->RtNames.clear();
  d->IndexModes[1] = nullptr;
  d->pFormak[3] = nullptr;
  d->CodStrs.pop_back();
  s = DumpDescription(*d);
  EXPECT_NE(s.find("rt 53 ?: fields 48..194"), std::string::npos);
}

// A text of any length comes out whole, and so does the rest of its line: a data file's long
// name of 600 characters.
TEST(DescDump, LongTextsAreNeverCut) {
  auto d = MakeSampleDescription();
  const std::string longName(600, 'n');
  d->DfLNames[minta::DF_KONYVTAR - d->DfOff] = d->Str(longName);
  std::string s = DumpDescription(*d);
  EXPECT_NE(s.find("\"" + longName + "\" rt  33 KONYVTAR"), std::string::npos) << s;
}

TEST(DbDumpTool, PrintsTheSampleAndAModule) {
  // The listing is ISO-8859-2; the console code page comes from LANG/LC_CTYPE.
  const std::string tool = "LANG=C LC_CTYPE=C " + std::string(VK_BINARY_DIR) + "/dbdump";
  int status = -1;
  std::string sample = RunCommand(tool, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(sample, DumpDescription(*MakeSampleDescription()));

  TScratchDir dir("dbdump");
  std::string path = dir / "dbdescx.wqm";
  ASSERT_TRUE(WriteFileBytes(path, WritePe32Module(*MakeSampleDescription()).file));
  std::string loaded = RunCommand(tool + " " + path, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(loaded, sample);

  // A UTF-8 console gets the same listing in UTF-8.
  std::string utf8 = RunCommand("LANG=C.UTF-8 LC_CTYPE=C.UTF-8 " + std::string(VK_BINARY_DIR) + "/dbdump", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(utf8.find(u8"\"Fi\u00f3k glob\u00e1lis adatai\""), std::string::npos);
  EXPECT_EQ(sample.find(u8"\u00f3"), std::string::npos);

  RunCommand(tool + " " + (dir / "missing.wqm") + " 2>/dev/null", &status);
  EXPECT_EQ(status, 1);
  RunCommand(tool + " -x 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
