// Password hashes of the user records.
#include <gtest/gtest.h>

#include <string>

#include "pwhash.h"
#include "qvunicode.h"

namespace {

std::string Ascii(const std::string& own) { return UnicodeToUtf8(VarkonaToUnicode(own.c_str())); }

TEST(DbaseOpenPasswordHash, SaltedSlowHashInTheOwnSetChecksOnlyItsPassword) {
  std::string a, b;
  ASSERT_EQ(MakePasswordHash("titok", &a), 0);
  ASSERT_EQ(MakePasswordHash("titok", &b), 0);
  EXPECT_NE(a, b);  // a fresh salt each time
  EXPECT_EQ(Ascii(a).rfind("$y$", 0), 0u) << Ascii(a);
  EXPECT_EQ(Ascii(a).find("titok"), std::string::npos);
  EXPECT_NE(a, Ascii(a));  // stored in the own set, not as ASCII bytes
  EXPECT_TRUE(CheckPasswordHash("titok", a.c_str()));
  EXPECT_TRUE(CheckPasswordHash("titok", b.c_str()));
  EXPECT_FALSE(CheckPasswordHash("Titok", a.c_str()));
  EXPECT_FALSE(CheckPasswordHash("", a.c_str()));
  // Malformed or foreign stored values never match.
  std::string cut = a.substr(0, a.size() - 3);
  for (const std::string& bad : {std::string(), std::string("titok"), Ascii(a), cut}) {
    EXPECT_FALSE(CheckPasswordHash("titok", bad.c_str())) << bad;
  }
  EXPECT_FALSE(CheckPasswordHash(nullptr, a.c_str()));
  EXPECT_FALSE(CheckPasswordHash("titok", nullptr));
}

}  // namespace
