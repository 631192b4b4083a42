// Helpers of the MARC tests: own-set texts from Unicode, scratch files, outside readers.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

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
  // One directory per process: ctest runs the tests of one suite side by side.
  std::string d = BinaryDir() + "/scratch_marc/" + name + "." + std::to_string(getpid());
  std::string cmd = "rm -rf '" + d + "' && mkdir -p '" + d + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make " << d;
  return d;
}

}  // namespace marctest

#include "marcrecord.h"

namespace marctest {
// A record from lines "TAG DATA" (tag below 10) or "TAG IJ$aText$bText" ("_" a blank indicator;
// subfield codes kept exactly); leader: 24 characters or empty for the new-record leader.
inline CHunMarcRecord MakeRecord(const std::string& leader, std::initializer_list<std::string> lines) {
  CHunMarcRecord r;
  if (!leader.empty()) {
    std::string l = leader;
    l.resize(24, ' ');
    std::copy(l.begin(), l.end(), r.leader);
  }
  for (const std::string& line : lines) {
    unsigned tag = unsigned(std::stoul(line.substr(0, 3)));
    TMarcField f;
    if (tag < 10) {
      f.text = line.size() > 4 ? line.substr(4) : "";
    } else {
      f.text = line.substr(4, 2);
      for (char& c : f.text)
        if (c == '_') c = ' ';
      size_t p = line.find('$', 6);
      while (p != std::string::npos && p + 1 < line.size()) {
        size_t q = line.find('$', p + 2);
        f.subfields.push_back({line[p + 1], line.substr(p + 2, q == std::string::npos ? std::string::npos : q - p - 2)});
        p = q;
      }
    }
    r.FieldList(tag).push_back(f);
  }
  return r;
}

// The codes of the analyser's messages, in order.
inline std::vector<int> Codes(const CHunMarcRecord& r) {
  std::vector<int> c;
  for (const auto& m : r.analyser.messages) c.push_back(m.code);
  return c;
}
inline bool HasCode(const CHunMarcRecord& r, int code) {
  for (const auto& m : r.analyser.messages)
    if (m.code == code) return true;
  return false;
}
// The formatted lines of the analyser's messages (ISO-8859-2).
inline std::vector<std::string> Lines(const CHunMarcRecord& r, int minLevel = 0) {
  std::vector<std::string> out;
  FormatMarcMessages(r.analyser.messages, out, minLevel);
  return out;
}
}  // namespace marctest
