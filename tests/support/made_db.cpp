// Sample databases made once per build; see made_db.h.
#include "made_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "scratch.h"

namespace {

int Sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// FNV-1a (64 bits) of the bytes and an end mark, so that the parts of a name cannot run together.
void Mix(uint64_t* h, const std::string& bytes) {
  for (unsigned char c : bytes) *h = (*h ^ c) * 0x100000001b3ULL;
  *h = (*h ^ 0x100) * 0x100000001b3ULL;
}

bool Slurp(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

void ReplaceAll(std::string* s, const std::string& what, const std::string& with) {
  for (size_t at = s->find(what); at != std::string::npos; at = s->find(what, at + with.size()))
    s->replace(at, what.size(), with);
}

}  // namespace

bool CopyOfMadeDatabase(const std::string& db, const std::vector<std::string>& steps,
                        const std::vector<std::string>& inputs) {
  const std::string bin = VK_BINARY_DIR, tool = bin + "/sampledb";
  struct stat st;
  if (stat(tool.c_str(), &st) != 0) return false;
  uint64_t h = 0xcbf29ce484222325ULL;
  Mix(&h, std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec));
  for (const std::string& s : steps) Mix(&h, s);
  for (const std::string& in : inputs) {
    std::string bytes;
    if (!Slurp(in, &bytes)) return false;
    Mix(&h, bytes);
  }
  char name[24];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  const std::string root = bin + "/tmp_made_db", made = root + "/" + name;
  mkdir(root.c_str(), 0700);
  // One lock per database: a test that needs another one does not wait for this one.
  int fd = open((made + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return false;
    }
  }
  // Made within the hour: a database is never older than the runs of one suite expect.
  struct stat done;
  bool ok = stat((made + "/done").c_str(), &done) == 0 && std::time(nullptr) - done.st_mtime < 3600;
  if (!ok) {
    RemoveTree(made);
    ok = mkdir(made.c_str(), 0700) == 0;
    for (const std::string& s : steps) {
      if (!ok) break;
      std::string cmd = s;
      ReplaceAll(&cmd, "{db}", Quote(made + "/db"));
      for (size_t i = 0; i < inputs.size(); ++i) ReplaceAll(&cmd, "{" + std::to_string(i) + "}", Quote(inputs[i]));
      ok = Sh(Quote(tool) + " " + cmd + " >/dev/null 2>&1") == 0;
    }
    if (ok) ok = bool(std::ofstream(made + "/done") << "made\n");
  }
  // A plain copy: its files are as new as a database made now.
  ok = ok && Sh("cp -R " + Quote(made + "/db") + " " + Quote(db)) == 0;
  flock(fd, LOCK_UN);
  close(fd);
  return ok;
}
