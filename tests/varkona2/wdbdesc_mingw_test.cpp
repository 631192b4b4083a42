// The PE32 writer against a real linker: the same description emitted as C and built by the i686
// mingw-w64 cross compiler loads to the same native description, and objdump sees both modules
// alike (one export "DataBaseInformation", HIGHLOW base relocations, no uninitialized data).
#include <set>
#include <sstream>

#include "desc_c_emitter.h"
#include "desc_compare.h"
#include "pe32writer.h"
#include "run_oracle.h"
#include "sample_desc.h"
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

std::vector<std::string> Tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  return t;
}

ObjdumpView Objdump(const std::string& path) {
  ObjdumpView v;
  int st = 0;
  std::string p = RunOracle("objdump -p '" + path + "'", "", &st);
  EXPECT_EQ(st, 0) << p;
  std::istringstream in(p);
  std::string line;
  bool names = false;
  while (std::getline(in, line)) {
    std::vector<std::string> t = Tokens(line);
    if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      names = true;
      continue;
    }
    if (names) {
      // "[   0] DataBaseInformation"
      size_t close = line.find(']');
      if (!t.empty() && t[0][0] == '[' && close != std::string::npos)
        v.exports.push_back(Tokens(line.substr(close + 1)).at(0));
      else if (t.empty()) names = v.exports.empty();
    }
    // "reloc    0 offset    4 [2004] HIGHLOW"
    if (t.size() >= 6 && t[0] == "reloc" && t[2] == "offset") {
      v.relocTypes.insert(t.back());
      v.highlow += t.back() == "HIGHLOW";
    }
  }
  std::string h = RunOracle("objdump -h '" + path + "'", "", &st);
  std::istringstream hin(h);
  while (std::getline(hin, line)) {
    std::vector<std::string> t = Tokens(line);
    if (t.size() >= 3 && t[0].find_first_not_of("0123456789") == std::string::npos)
      v.sections.push_back(t[1]);
  }
  return v;
}

void CheckAgainstLinker(const TDbaseInfo& desc) {
  TScratchDir dir{"vkdesc"};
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
    EXPECT_GE(v.sections.size(), 3u);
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

TEST(LinkerFidelity, SampleDescription) {
  if (!Have(kCross) || !Have("objdump")) GTEST_SKIP() << "i686-w64-mingw32-gcc or objdump missing";
  CheckAgainstLinker(*MakeSampleDescription());
}

}  // namespace
