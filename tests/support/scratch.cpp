// Scratch directories for tests.
#include "scratch.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

std::string MakeScratchDir(const std::string& tag, const std::string& under) {
  std::string base = under;
  if (base.empty()) {
    const char* t = getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    base = t && *t ? t : "/tmp";
  }
  std::string t = base + "/" + tag + "_XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy ending in a zero
  // byte.
  std::vector<char> b(t.begin(), t.end());
  b.push_back(0);
  if (!mkdtemp(b.data())) {
    std::perror(("scratch directory " + t).c_str());
    std::abort();
  }
  return b.data();
}

namespace {
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

bool RemoveTree(const std::string& dir) {
  if (dir.empty() || dir == "/") return false;
  // FTW_DEPTH visits the contents before their directory, which remove() can delete only when
  // empty.
  nftw(dir.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  return access(dir.c_str(), F_OK) != 0;
}
