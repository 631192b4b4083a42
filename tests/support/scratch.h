// Scratch directories and file bytes: the one way for every test folder. File bytes are the
// product's own helpers (filebytes.h).
#pragma once
#include <string>

#include "filebytes.h"

// Makes a fresh directory "<under>/<tag>_XXXXXX" (under: $TMPDIR or /tmp when empty); aborts the
// test program when it cannot. The caller removes it with RemoveTree.
std::string MakeScratchDir(const std::string& tag, const std::string& under = std::string());

// Removes a directory with everything in it (symbolic links are removed, never followed). True
// when it is gone.
bool RemoveTree(const std::string& dir);

// A scratch directory that is removed with its contents when the object goes.
class TScratchDir {
 public:
  explicit TScratchDir(const std::string& tag = "vk", const std::string& under = std::string())
      : path_(MakeScratchDir(tag, under)) {}
  ~TScratchDir() { RemoveTree(path_); }
  TScratchDir(const TScratchDir&) = delete;
  TScratchDir& operator=(const TScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
