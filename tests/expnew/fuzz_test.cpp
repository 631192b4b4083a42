// Bounded mutation runs over exchange files and descriptors (under the sanitizers of the test
// build): every mutant is read to its end with errors, never a crash or an access out of bounds.
// IMP_FUZZ_ITERS sets the number of mutants (default: a few hundred, a few seconds).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "impfix.h"
#include "scratch.h"

using namespace imptest;

namespace {

int Iterations(int dflt) {
  const char* e = getenv("IMP_FUZZ_ITERS");
  return e && atoi(e) > 0 ? atoi(e) : dflt;
}

std::string Mutate(std::string s, std::mt19937& rng) {
  static const char pieces[] = "$ \t\\\r\n#0123456789abcF<>\"/&:";
  int n = 1 + int(rng() % 6);
  for (int i = 0; i < n; i++) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0: if (!s.empty() && at < s.size()) s[at] = char(rng() & 0xFF); break;
      case 1: s.insert(at, 1, pieces[rng() % (sizeof pieces - 1)]); break;
      case 2: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
      case 3: s.insert(at, std::string(rng() % 300, char(' ' + rng() % 90))); break;
      default: if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), rng() % 40)); break;
    }
  }
  return s;
}

class ImportFuzz : public ImpDescTest {};

TEST_F(ImportFuzz, ExchangeFilesAndDescriptors) {
  const std::string desc =
      DescText("&d a\nAtvesz: /MIND\nElotte: F27 \"<\"\nUtana: F27 \">\"\nAzonosito: F27\n"
               "&d c\nAtvesz: /MIND\n&d b\nCel:T\nKizaro: F35 F24\n");
  const std::string file = Cwi(std::string(Signature()) +
                               "AbAzon:K\nRekord:1+1+1\n$c1\nNEV al\nSZAM 3\n$a1\nF27 szöveg\\300\n folyt\n"
                               "F28 0a0b\n 0c\nF36 x\nF36 y\nF35 $a2\nF37 $c1\nF23 20240131\nF25 egy\n$b1\nF27 z\n");
  std::mt19937 rng(777);
  int iters = Iterations(400);
  for (int i = 0; i < iters; i++) {
    std::string f = Mutate(file, rng);
    TReadResult r = ReadExchange(desc, f);
    (void)r;
    std::string d = Mutate(desc, rng);
    TReadResult q = ReadExchange(d, file);
    (void)q;
  }
}

// The mapped-file road and the tool: mutants written to a file and read by `impread qcs`.
TEST(ImportFuzzTool, MutantsThroughImpread) {
  TScratchDir dir("impfuzz");
  const std::string desc = DescText("&d DOK\nAtvesz: /MIND\n&d SZEMELY\nAtvesz: /MIND\n");
  {
    std::ofstream f(dir / "d.txt", std::ios::binary);
    f << desc;
  }
  const std::string file = Cwi(std::string(Signature()) +
                               "AbAzon:K\n$f1\nNEV Petőfi#Sándor\nEVEK 1823-1849\n$a2\nCIM János vitéz\n"
                               "EVSZAM 1845\nSZERZOK $f1\nDOKTIPUS nyomtatott\n");
  std::mt19937 rng(99);
  int iters = Iterations(400) / 20;
  for (int i = 0; i < iters; i++) {
    {
      std::ofstream f(dir / "x.qcs", std::ios::binary);
      f << Mutate(file, rng);
    }
    int status = -1;
    std::string out = RunCommand(Tool("impread") + " qcs " + (dir / "d.txt") + " " + (dir / "x.qcs") + " 2>&1", &status);
    EXPECT_TRUE(status == 0 || status == 1) << out;
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  }
}

}  // namespace
