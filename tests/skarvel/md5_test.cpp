// MD5 against the RFC 1321 test suite and md5sum; the whole-file reader; URL encoding; a bounded
// mutation run over hit-set page answers (PRINT_FUZZ_ITERATIONS for a longer one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "packet.h"
#include "prtengine.h"
#include "prtlocal.h"
#include "prtutil.h"
#include "run_oracle.h"
#include "scratch.h"
#include "srchpck.h"

namespace {

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[33];
    EXPECT_STREQ(Md5HexString(c.text, out), c.digest);
  }
}

TEST(Md5, FilesAgreeWithMd5sum) {
  std::string dir = MakeScratchDir("md5");
  std::mt19937 rng(7);
  for (size_t size : {size_t(0), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = char(rng());
    std::string path = dir + "/f" + std::to_string(size);
    std::ofstream(path, std::ios::binary) << bytes;
    int status = -1;
    std::string expected = RunOracle("md5sum " + path, "", &status);
    ASSERT_EQ(status, 0);
    std::string ours = RunCommand(std::string(VK_BINARY_DIR) + "/skprint md5 " + path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(Md5Hex(bytes.data(), bytes.size()), expected.substr(0, 32));
    unsigned len = 99;
    char* read = ReadWholeFileByName(path.c_str(), &len);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(len, size);
    EXPECT_EQ(read[size], 0);
    EXPECT_EQ(std::memcmp(read, bytes.data(), size), 0);
    std::free(read);
  }
  EXPECT_EQ(ReadWholeFileByName((dir + "/none").c_str(), nullptr), nullptr);
  // A read that fails (a directory opens, its read does not) is no file, not a buffer of zeros.
  EXPECT_EQ(ReadWholeFileByName(dir.c_str(), nullptr), nullptr);
  // A file shorter than its length said (a kernel file says 4096 and holds a few bytes, as a file
  // cut while it is read would): the length is what was read, not the length padded with zeros.
  const char* kernelFile = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (std::ifstream probe(kernelFile); probe) {
    std::string text((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    unsigned kernelLen = 0;
    char* kernelRead = ReadWholeFileByName(kernelFile, &kernelLen);
    ASSERT_NE(kernelRead, nullptr);
    EXPECT_EQ(std::string(kernelRead, kernelLen), text);
    std::free(kernelRead);
  }
  RemoveTree(dir);
}

TEST(Md5, UrlEncoding) {
  EXPECT_EQ(UrlEncode("a b/c?d=%"), "a%20b/c?d=%");
  EXPECT_EQ(UrlEncode("\xE1\x7F\x01"), "%e1%7f%01");
}

// Pages built by the record service, then mutated: a page is either refused or every entry it
// gives lies inside it (ASan checks the reads).
TEST(PrintRecordFuzz, MutatedHitSetPages) {
  const char* env = std::getenv("PRINT_FUZZ_ITERATIONS");
  long iterations = env ? std::atol(env) : 3000;
  std::vector<TDref> refs;
  std::vector<std::string> keys;
  for (unsigned k = 0; k < 40; ++k) {
    TDref d{};
    d.RecId.RecNo = k + 1;
    d.RecId.Dfile = 48;
    d.UniqNum = 1;
    refs.push_back(d);
    keys.push_back(std::string(k % 7, 'k'));
  }
  std::string seed = CLocalPrintService::PageBody(refs, keys, 0, 40, 40);
  std::mt19937 rng(99);
  for (long n = 0; n < iterations; ++n) {
    std::string s = seed;
    int edits = 1 + int(rng() % 5);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: s[rng() % s.size()] = char(rng()); break;
        case 1: s.resize(rng() % (s.size() + 1)); break;
        case 2: {
          uint16_t v = uint16_t(rng());
          size_t at = sizeof(PExpKeys) + 2 * (rng() % 40);
          if (at + 2 <= s.size()) std::memcpy(&s[at], &v, 2);
          break;
        }
        default: {
          uint16_t v = uint16_t(rng() % 300);
          if (s.size() >= sizeof(PExpKeys)) std::memcpy(&s[offsetof(PExpKeys, Num)], &v, 2);
          break;
        }
      }
      if (s.empty()) break;
    }
    Packet* p = _AllocPacket(s.size() < 2 ? 2 : s.size());
    ASSERT_NE(p, nullptr);
    std::memcpy(p, s.data(), s.size());
    // The body as long as the mutated text (the allocator rounds short bodies up: cut it back).
    GetPacketMem(p)->length = uint16_t(s.size());
    std::vector<TPageEntry> entries;
    uint32_t total = 0;
    bool last = false;
    if (ParseHitSetPage(p, &entries, &total, &last)) {
      for (auto& e : entries) {
        const char* body = reinterpret_cast<const char*>(p);
        ASSERT_GE(e.Key, body);
        ASSERT_LT(e.Key + std::strlen(e.Key), body + s.size());
      }
    }
    GetPacketMem(p)->length = uint16_t(s.size() < 16 ? 16 : s.size());
    _FreePacket(p);
  }
}

}  // namespace

namespace {

// tools/dev/skprint over the sample database: the standard module and a template, end to end.
TEST(PrintJobTool, SkprintRunsOverTheSampleDatabase) {
  std::string dir = MakeScratchDir("skprint");
  std::string bin = std::string(VK_BINARY_DIR) + "/";
  std::string db = dir + "/db";
  int status = -1;
  { std::ofstream(dir + "/pw") << "jelszo12\n"; }
  RunCommand(bin + "sampledb create " + db + " --password-file " + dir + "/pw >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
  RunCommand(bin + "sampledb load " + db + " " + VK_SOURCE_DIR + "/tools/sample/catalogue.txt >/dev/null 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  std::string out = RunCommand(bin + "skprint run " + db + " std --blocks --dep 1 ad3", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("AZON: admin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("JELSZO: {titkos}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDONE 3599\n"), std::string::npos) << out;
  { std::ofstream(dir + "/t.tpl") << "${RECTYPE:DOLGOZO}\n{AZON}={JELSZO}\n"; }
  out = RunCommand(bin + "skprint run " + db + " " + dir + "/t.tpl ad3", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "admin={titkos}\n");
  RunCommand(bin + "skprint run " + db + " std", &status);
  EXPECT_EQ(status, 2);
  RemoveTree(dir);
}

}  // namespace
