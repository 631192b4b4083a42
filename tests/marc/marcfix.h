// Helpers of the MARC tests: own-set texts from Unicode, scratch files, outside readers.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qvunicode.h"
#include "run_oracle.h"

namespace marctest {

inline std::string SourceDir() {
  const char* s = getenv("VK_SOURCE_DIR");
  return s ? s : VK_SOURCE_DIR;
}
inline std::string BinaryDir() {
  const char* s = getenv("VK_BINARY_DIR");
  return s ? s : VK_BINARY_DIR;
}
inline std::string Tool() { return BinaryDir() + "/marcexport"; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// The own-set bytes of one code.
inline std::string OwnCode(unsigned c) {
  if (c < 0x100) return std::string(1, char(c));
  return std::string{char(USER2_XCH), char(c & 0xFF)};
}
// Own-set text of a wide text (every character must have a code).
inline std::string Own(const std::u32string& w) {
  std::string s;
  for (char32_t ch : w) {
    unsigned c = UnicodeToVarkonaChar(int(ch));
    EXPECT_NE(c, 0u) << "no own code for U+" << std::hex << unsigned(ch);
    s += OwnCode(c);
  }
  return s;
}

inline bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}
inline bool HavePerlMarc() { return std::system("perl -MMARC::Record -e1 >/dev/null 2>&1") == 0; }

// A fresh scratch directory under the build tree.
inline std::string ScratchDir(const std::string& name) {
  std::string d = BinaryDir() + "/scratch_marc/" + name;
  std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make " << d;
  return d;
}

}  // namespace marctest
