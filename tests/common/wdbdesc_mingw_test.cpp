// The PE32 writer against a real linker: the same description emitted as C and built by the i686
// mingw-w64 cross compiler loads to the same native description, and objdump sees both modules
// alike (one export "DataBaseInformation", HIGHLOW base relocations, no uninitialized data).
#include <regex>
#include <set>
#include <sstream>

#include "desc_c_emitter.h"
#include "desc_compare.h"
#include "pe32writer.h"
#include "run_oracle.h"
#include "wdbdesc_fixture.h"

namespace {

const char* kCross = "i686-w64-mingw32-gcc";

bool Have(const std::string& tool) {
  int st = 0;
  RunOracle("command -v " + tool + " >/dev/null 2>&1", "", &st);
  return st == 0;
}

struct ObjdumpView {
  std::vector<std::string> exports;  // names of the export name table
  std::set<std::string> relocTypes;  // base relocation kinds
  size_t highlow = 0;                // HIGHLOW entries
  std::vector<std::string> sections;
};

ObjdumpView Objdump(const std::string& path) {
  ObjdumpView v;
  int st = 0;
  std::string p = RunOracle("objdump -p '" + path + "'", "", &st);
  EXPECT_EQ(st, 0) << p;
  std::istringstream in(p);
  std::string line;
  bool names = false;
  std::regex nameRow(R"(^\s*\[\s*\d+\]\s+(\S+)\s*$)");
  std::regex relocRow(R"(^\s*reloc\s+\d+\s+offset\s+\S+\s+\[\s*\S+\]\s+(\S+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      names = true;
      continue;
    }
    if (names) {
      if (std::regex_match(line, m, nameRow)) v.exports.push_back(m[1]);
      else if (line.find_first_not_of(" \t") == std::string::npos) names = v.exports.empty();
    }
    if (std::regex_search(line, m, relocRow)) {
      v.relocTypes.insert(m[1]);
      v.highlow += m[1] == "HIGHLOW";
    }
  }
  std::string h = RunOracle("objdump -h '" + path + "'", "", &st);
  std::istringstream hin(h);
  std::regex secRow(R"(^\s*\d+\s+(\S+)\s+[0-9a-f]+)");
  while (std::getline(hin, line))
    if (std::regex_search(line, m, secRow)) v.sections.push_back(m[1]);
  return v;
}

void CheckAgainstLinker(const TDbaseInfo& desc) {
  TempDir dir;
  std::string src = dir / "dbdescx.c", built = dir / "built.wqm", ours = dir / "ours.wqm";
  std::string c = EmitDescCSource(desc);
  ASSERT_TRUE(WriteFileBytes(src, std::vector<uint8_t>(c.begin(), c.end())));
  int st = 0;
  std::string out = RunOracle(DescCBuildCommand(kCross, src, built) + " 2>&1", "", &st);
  ASSERT_EQ(st, 0) << out;
  ASSERT_TRUE(WriteFileBytes(ours, WritePe32Module(desc).file));

  std::vector<size_t> highlow;
  for (const std::string& f : {built, ours}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(LoadDbdescPE32(f.c_str(), &DbdescInfo), Success);
    EXPECT_EQ(CompareDescriptions(desc, *DbdescInfo.pdbi), "");
    ObjdumpView v = Objdump(f);
    EXPECT_EQ(v.exports, std::vector<std::string>{"DataBaseInformation"});
    // HIGHLOW fixups, and ABSOLUTE entries that pad a block to a multiple of 4 bytes.
    EXPECT_EQ(v.relocTypes.count("HIGHLOW"), 1u);
    v.relocTypes.erase("ABSOLUTE");
    EXPECT_EQ(v.relocTypes, std::set<std::string>{"HIGHLOW"});
    highlow.push_back(v.highlow);
    for (const std::string& s : v.sections) EXPECT_NE(s, ".bss");
    FreeDbdescInfo(&DbdescInfo);
  }
  // One fixup per pointer of the description and one for the exported variable, in both.
  ASSERT_EQ(highlow.size(), 2u);
  EXPECT_EQ(highlow[0], highlow[1]);
  EXPECT_GT(highlow[0], 50u);
}

TEST(LinkerFidelity, MiniDescription) {
  if (!Have(kCross) || !Have("objdump")) GTEST_SKIP() << "i686-w64-mingw32-gcc or objdump missing";
  CheckAgainstLinker(*MakeMiniDesc());
}

}  // namespace
