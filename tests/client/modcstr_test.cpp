// ModCstrA over a record of the sample description.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cltexts.h"
#include "labchk.h"
#include "labrec.h"
#include "sample_desc.h"

// ModCstrA on the sample's saved-set record (df 42): field 40 is a repeated text, 45 a text.
TEST(ClientTexts, ModCstrAStoresOneTextAsARepeatedField) {
  static std::unique_ptr<TDbaseInfo> sample = MakeSampleDescription();
  PDbaseInfo saved = DbaseInfo;
  DbaseInfo = sample.get();
  LabResetState();
  auto field = [](PMemRec mr) {
    unsigned off = _GetOffs(mr, 40);
    if (off == 0xFFFF) return std::vector<uint8_t>();
    const uint8_t* p = REC_ADDR(mr->DbRec) + off;
    return std::vector<uint8_t>(p, p + GetFldSize(mr, 40));
  };
  struct Case {
    const char* what;
    const char* text;
    std::vector<uint8_t> bytes;
    std::vector<std::string> parts;
  } cases[] = {
      {"two texts", "a\x0e" "bc", {2, 2, 0, 'a', 0, 'b', 'c', 0}, {"a", "bc"}},
      {"one text", "abc", {1, 'a', 'b', 'c', 0}, {"abc"}},
      {"an empty text between two", "a\x0e\x0e" "b", {3, 2, 0, 3, 0, 'a', 0, 0, 'b', 0}, {"a", "", "b"}},
      {"an escaped 14 is no separator", "\x03\x0e" "x", {1, 3, 0x0e, 'x', 0}, {"\x03\x0e" "x"}},
      {"longer again", "first\x0e" "second\x0e" "third", {3, 6, 0, 13, 0, 'f', 'i', 'r', 's', 't', 0, 's', 'e', 'c', 'o', 'n', 'd', 0, 't', 'h', 'i', 'r', 'd', 0}, {"first", "second", "third"}},
  };
  CAutoMr mr;
  ASSERT_EQ(NewMemRec(&mr.Mr, 42), 1);
  ASSERT_EQ(ModCstr(&mr.Mr, 45, "name"), 1);
  // Each case replaces the field the previous one left (growing and shrinking it in place).
  for (auto& c : cases) {
    ASSERT_EQ(ModCstrA(&mr.Mr, 40, c.text), 1) << c.what;
    EXPECT_EQ(field(&mr.Mr), c.bytes) << c.what;
    ASSERT_EQ(GetRepNum(&mr.Mr, 40), c.parts.size()) << c.what;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const char* got = static_cast<const char*>(GetFldAddrR(&mr.Mr, 40, unsigned(i)));
      EXPECT_EQ(std::string(got ? got : ""), c.parts[i]) << c.what << " part " << i;
    }
    EXPECT_STREQ(static_cast<const char*>(GetFldAddr(&mr.Mr, 45)), "name") << c.what;
    EXPECT_EQ(FullRecCheck(&mr.Mr), 0) << c.what;
  }
  EXPECT_EQ(ModCstrA(&mr.Mr, 40, nullptr), 0);
  EXPECT_EQ(ModCstrA(&mr.Mr, 40, ""), 1);  // deletes the field
  EXPECT_TRUE(field(&mr.Mr).empty());
  std::string many(255, '\x0e');  // 256 texts do not fit the count byte
  EXPECT_EQ(ModCstrA(&mr.Mr, 40, many.c_str()), 0);
  many.pop_back();
  EXPECT_EQ(ModCstrA(&mr.Mr, 40, many.c_str()), 1);
  LabResetState();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ModCstrA(&mr.Mr, 45, "a"), 0);  // not a repeated text
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "!break:lab/lm_cstra/11: 4040:0004\n");
  EXPECT_EQ(CriticalLabError, 4);
  LabResetState();
  DbaseInfo = saved;
}

