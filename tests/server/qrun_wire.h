// Request bytes and answer fields for the loopback tests that send compiled questions to the real
// dorvik: little-endian words, and the compile-and-run request srQCompile (code, mode, text length,
// the text in the system's own character set with its zero).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "run_fixture.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Not every test that includes this header reads every field kind.
[[maybe_unused]] void Add16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
[[maybe_unused]] uint16_t W(const Bytes& b, size_t at) {
  return b.size() >= at + 2 ? uint16_t(b[at] | b[at + 1] << 8) : 0;
}
[[maybe_unused]] int32_t L(const Bytes& b, size_t at) {
  int32_t v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, &b[at], 4);
  return v;
}

[[maybe_unused]] Bytes CompileRun(const std::string& ascii, uint16_t qrun = 1) {
  std::string t = Own(ascii);
  Bytes b;
  Add16(b, 0x0116);
  Add16(b, qrun);
  Add16(b, uint16_t(t.size() + 1));
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(0);
  return b;
}

}  // namespace
