// The sample description through every module form: compiled module, legacy single file and the
// three legacy parts load to the description the builder made.
#include <stdexcept>

#include "desc_c_emitter.h"
#include "legacywriter.h"
#include "pe32writer.h"
#include "sample_desc.h"
#include "wdbdesc_fixture.h"

namespace {

// googletest builds a new fixture for each test, so the ConfigId and DbVer edits in the legacy
// test cannot reach the other one.
class SampleModule : public ::testing::Test {
 protected:
  void SetUp() override { desc = MakeSampleDescription(); }
  // Runs after a failed ASSERT or a skip too, so a loaded description does not outlive its test.
  void TearDown() override { FreeDBDESCQVM(); }
  TScratchDir dir{"vkdesc"};
  std::unique_ptr<TDbaseInfo> desc;
};

TEST_F(SampleModule, CompiledModuleRoundTrip) {
  std::string p = dir / "dbdescx.wqm";
  ASSERT_TRUE(WriteFileBytes(p, WritePe32Module(*desc).file));
  PDbaseInfo d = LoadDBDESCQVM(p.c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(CompareDescriptions(*desc, *d), "");
}

TEST_F(SampleModule, LegacyFormsRoundTrip) {
  // Legacy modules identify themselves as such and carry version 134.
  std::snprintf(desc->ConfigId, sizeof desc->ConfigId, "%s", "QvDbDesc");
  // Set before either writer runs, as desc is also the expected side of both comparisons.
  desc->DbVer = 134;
  std::array<TLegacyModule, 3> parts;
  try {
    parts = WriteLegacyParts(*desc);
  } catch (const std::length_error&) {
    // Leaves the whole test, so the single-file form is not tried either.
    GTEST_SKIP() << "the sample does not fit the 64 KB of legacy parts";
  }
  // The letter order must match the order of parts: parts[0] goes to dbdescr.qvm, parts[1] to
  // dbdescf.qvm, parts[2] to dbdesca.qvm.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(WriteFileBytes(dir / (std::string("dbdesc") + "rfa"[i] + ".qvm"), parts[i].file));
  char err[250] = "";
  ASSERT_EQ(LoadQvmDbdesc(dir.path().c_str(), "dbdescx", "qvm", err), Success) << err;
  EXPECT_EQ(CompareDescriptions(*desc, *LegacyDbdescInfo[0].pdbi), "");
  // Both loads are read through LegacyDbdescInfo[0], so the first is released before the second.
  FreeDBDESCQVM();

  TLegacyModule single;
  try {
    single = WriteLegacyModule(*desc);
  } catch (const std::length_error&) {
    GTEST_SKIP() << "the sample does not fit one 64 KB legacy module";
  }
  ASSERT_TRUE(WriteFileBytes(dir / "dbdescw.qvm", single.file));
  ASSERT_EQ(LoadQvmDbdesc(dir.path().c_str(), "dbdescw", "qvm", err), Success) << err;
  EXPECT_EQ(CompareDescriptions(*desc, *LegacyDbdescInfo[0].pdbi), "");
}

}  // namespace
