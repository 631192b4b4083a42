/*
 * Runs shell commands for tests and captures what they print. RunOracle puts the input into a
 * temporary file, redirects it into the command and passes that to RunCommand, which reads a popen
 * pipe to its end. IconvBytes goes through RunOracle in turn.
 */
#include "run_oracle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

std::string RunOracle(const std::string& cmd, const std::string& input, int* status) {
  char path[] = "/tmp/vk_oracle_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    if (status) *status = -1;
    return std::string();
  }
  // A short write counts as a failure, so the command never runs on cut input.
  if (!input.empty() && write(fd, input.data(), input.size()) != ssize_t(input.size())) {
    close(fd);
    unlink(path);
    if (status) *status = -1;
    return std::string();
  }
  close(fd);
  std::string out = RunCommand("LC_ALL=C " + cmd + " < " + path, status);
  unlink(path);
  return out;
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // Only a normal exit gives its code; a shell ended by a signal gives -1.
  if (status) *status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string IconvBytes(const std::string& from, const std::string& to, const std::string& bytes, bool* ok) {
  int st = 0;
  std::string out = RunOracle("iconv -f " + from + " -t " + to + " 2>/dev/null", bytes, &st);
  if (ok) *ok = st == 0;
  return out;
}

std::wstring FromUtf32le(const std::string& b) {
  std::wstring w;
  // One to three bytes left at the end are dropped: 10 bytes give two characters.
  for (size_t i = 0; i + 3 < b.size(); i += 4) {
    uint32_t c = uint32_t(uint8_t(b[i])) | uint32_t(uint8_t(b[i + 1])) << 8 |
                 uint32_t(uint8_t(b[i + 2])) << 16 | uint32_t(uint8_t(b[i + 3])) << 24;
    w += wchar_t(c);
  }
  return w;
}
