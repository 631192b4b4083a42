// Path resolution: like realpath(3), but a missing last component is accepted.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qvfile.h"

namespace {

// One byte of the buffer stays free for the terminating zero that ResolvePath copies along.
constexpr size_t kMaxText = RESOLVE_PATH_MAX - 1;  // 4095 characters
constexpr int kMaxLinks = 21;

// True when the rest of the text holds no further component.
bool OnlySlashes(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] != '/') return false;
  return true;
}

// "/a/b" becomes "/a" and "/a" becomes "", the root; an empty res stays empty, so ".." at the root
// stays there.
void DropLastComponent(std::string& res) {
  size_t p = res.rfind('/');
  res.erase(p == std::string::npos ? 0 : p);
}

int Resolve(const std::string& path, std::string& res) {
  res.clear();  // "" stands for "/"
  if (path.empty() || path[0] != '/') {
    std::vector<char> cwd(RESOLVE_PATH_MAX);
    if (!getcwd(cwd.data(), cwd.size())) return errno ? errno : ENAMETOOLONG;
    res = cwd.data();
    if (res == "/") res.clear();
  }
  std::string todo = path;
  size_t i = 0;
  int links = 0;
  while (i < todo.size()) {
    while (i < todo.size() && todo[i] == '/') ++i;
    if (i >= todo.size()) break;
    size_t e = todo.find('/', i);
    if (e == std::string::npos) e = todo.size();
    std::string comp = todo.substr(i, e - i);
    i = e;
    if (comp == ".") continue;
    if (comp == "..") {
      DropLastComponent(res);
      continue;
    }
    std::string cand = res + "/" + comp;
    if (cand.size() > kMaxText) return ENAMETOOLONG;
    struct stat st;
    if (lstat(cand.c_str(), &st) != 0) {
      int err = errno;
      // "/a/new/" is accepted when new is missing, "/a/new/x" is not. A dangling last link gives
      // its missing target's path.
      if (err == ENOENT && OnlySlashes(todo, i)) {
        res = cand;
        break;
      }
      return err;
    }
    if (!S_ISLNK(st.st_mode)) {
      res = cand;
      continue;
    }
    if (++links > kMaxLinks) return ELOOP;
    std::vector<char> target(RESOLVE_PATH_MAX);
    ssize_t n = readlink(cand.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    // readlink cuts a long target without an error, so a full buffer may hold only part of it.
    if ((size_t)n >= target.size()) return ENAMETOOLONG;
    std::string t(target.data(), (size_t)n);
    // A relative target continues from res, which still names the link's directory because cand
    // was not stored.
    if (!t.empty() && t[0] == '/') res.clear();
    std::string rest = t + todo.substr(i);
    if (rest.size() > kMaxText) return ENAMETOOLONG;
    todo = rest;
    i = 0;
  }
  if (res.empty()) res = "/";
  return 0;
}

}  // namespace

int ResolvePath(const char* path, char* resolved) {
  if (!path || !resolved) return EFAULT;
  // A longer text is refused: a cut one would name another file.
  size_t n = strnlen(path, RESOLVE_PATH_MAX);
  if (n > kMaxText) return ENAMETOOLONG;
  std::string p(path, n);
  std::string res;
  // The caller's buffer is written only after success.
  int err = Resolve(p, res);
  if (err) return err;
  if (res.size() > kMaxText) return ENAMETOOLONG;
  std::memcpy(resolved, res.c_str(), res.size() + 1);
  return 0;
}
