// Whole files as bytes.
#include "filebytes.h"

#include <cstdio>

// Moves whole files between disk and memory through C stdio, in binary mode so that no line-end
// translation alters a byte.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs before ok is looked at, so the file is closed even after a short write, and an
  // error in the final flush counts too.
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> v;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  std::fclose(f);
  return v;
}

std::string ReadFileText(const std::string& path) {
  std::vector<uint8_t> v = ReadFileBytes(path);
  return std::string(v.begin(), v.end());
}
