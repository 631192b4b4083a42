// Bounded mutation runs over valid modules: the loader must answer every damaged module with a
// status, never read or write outside its buffers (the sanitizers watch), and leave a description
// that can be walked completely when it says Success. VK_FUZZ_SECONDS sets the time per kind
// (default 1).
#include <chrono>
#include <cstdlib>
#include <random>

#include "filebytes.h"
#include "legacywriter.h"
#include "pe32writer.h"
#include "wdbdesc_fixture.h"

namespace {

double FuzzSeconds() {
  const char* s = std::getenv("VK_FUZZ_SECONDS");
  double v = s ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

// Damages a copy of the module: byte flips, interesting 16/32-bit values, truncation.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& in, std::mt19937& rng, size_t hotEnd) {
  std::vector<uint8_t> f = in;
  static const uint32_t interesting[] = {0, 1, 2, 3, 4, 7, 8, 0x7F, 0x80, 0xFF, 0x100, 0xFFF,
                                         0x1000, 0x3000, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                         0x10001000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0,
                                         0xFFFFFFFE, 0xFFFFFFFF};
  int n = 1 + int(rng() % 8);
  for (int i = 0; i < n && !f.empty(); ++i) {
    // Half of the changes go to the structural start of the file (headers, tables, record).
    size_t pos = (rng() & 1) ? rng() % std::min(hotEnd, f.size()) : rng() % f.size();
    switch (rng() % 6) {
      case 0: f[pos] ^= uint8_t(1u << (rng() % 8)); break;
      case 1: f[pos] = uint8_t(rng()); break;
      case 2:
      case 3: {
        uint32_t v = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
        if (rng() & 1) v += uint32_t(rng() % 64) - 32;
        size_t w = (rng() & 1) ? 4 : 2;
        for (size_t k = 0; k < w && pos + k < f.size(); ++k) f[pos + k] = uint8_t(v >> (8 * k));
        break;
      }
      case 4:
        if (rng() % 4 == 0) f.resize(rng() % f.size());
        break;
      default: {  // copy a 4-byte value from elsewhere (pointers into pointers)
        size_t from = rng() % f.size();
        for (size_t k = 0; k < 4 && pos + k < f.size() && from + k < f.size(); ++k)
          f[pos + k] = f[from + k];
      }
    }
  }
  return f;
}

// Walks every table of a loaded description (the serializer reads all of it).
size_t Walk(const TDbaseInfo& d) { return BuildDescImage(d).bytes.size(); }

template <class Load>
void FuzzRun(const std::vector<uint8_t>& seed, size_t hotEnd, const std::string& path, Load load,
         unsigned rngSeed) {
  std::mt19937 rng(rngSeed);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(FuzzSeconds());
  unsigned runs = 0, ok = 0;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(WriteFileBytes(path, Mutate(seed, rng, hotEnd)));
    PDbaseInfo d = nullptr;
    unsigned r = load(path, &d);
    ASSERT_LT(r, unsigned(_DbdescLoadResultNum));
    ASSERT_EQ(r == Success, d != nullptr);
    if (d) {
      ++ok;
      EXPECT_GT(Walk(*d), 0u);
    }
    ++runs;
  }
  FreeDBDESCQVM();
  EXPECT_GT(runs, 20u);
  std::printf("%u mutated modules, %u loaded\n", runs, ok);
}

TEST(DbdescFuzz, CompiledModules) {
  TScratchDir dir{"vkdesc"};
  TPe32Module m = WritePe32Module(*MakeMiniDesc());
  FuzzRun(m.file, 0x400 + 0x400, dir / "dbdescx.wqm",
      [](const std::string& p, PDbaseInfo* d) {
        DBDESC_LOAD_RESULT r = LoadDbdescPE32(p.c_str(), &DbdescInfo);
        *d = DbdescInfo.pdbi;
        // The same bytes from memory, as a client loads the module the server sent.
        std::vector<uint8_t> bytes = ReadFileBytes(p);
        DBDESC_INFO held;
        EXPECT_EQ(LoadDbdescPE32Bytes("dbdescx", bytes.data(), bytes.size(), &held), r);
        FreeDbdescInfo(&held);
        return unsigned(r);
      },
      12345);
}

TEST(DbdescFuzz, LegacyModules) {
  TScratchDir dir{"vkdesc"};
  auto desc = MakeMiniDesc();
  TLegacyModule m = WriteLegacyModule(*desc);
  FuzzRun(m.file, m.bodyPos + 0x200, dir / "dbdescw.qvm",
      [](const std::string& p, PDbaseInfo* d) {
        DBDESC_LOAD_RESULT r = LoadDbdescMZ16(p.c_str(), &LegacyDbdescInfo[0]);
        *d = LegacyDbdescInfo[0].pdbi;
        return unsigned(r);
      },
      54321);
}

TEST(DbdescFuzz, LegacyParts) {
  // One damaged part among good ones: the merge and the inverse references across parts.
  TScratchDir dir{"vkdesc"};
  auto desc = MakeMiniDesc();
  auto parts = WriteLegacyParts(*desc);
  ASSERT_TRUE(WriteFileBytes(dir / "dbdescr.qvm", parts[0].file));
  ASSERT_TRUE(WriteFileBytes(dir / "dbdescf.qvm", parts[1].file));
  ASSERT_TRUE(WriteFileBytes(dir / "dbdesca.qvm", parts[2].file));
  std::string d0 = dir.path();
  for (int k : {1, 2}) {
    const char* name = k == 1 ? "dbdescf.qvm" : "dbdesca.qvm";
    FuzzRun(parts[k].file, parts[k].bodyPos + 0x100, dir / name,
        [d0](const std::string&, PDbaseInfo* d) {
          char err[250];
          DBDESC_LOAD_RESULT r = LoadQvmDbdesc(d0.c_str(), "dbdescx", "qvm", err);
          *d = LegacyDbdescInfo[0].pdbi;
          return unsigned(r);
        },
        777u + k);
    ASSERT_TRUE(WriteFileBytes(dir / name, parts[k].file));
  }
}

}  // namespace
