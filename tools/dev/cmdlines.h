// Standard input and output of the line-command tools (cliwork, marcclient): one command per
// input line, one answer per output line, flushed at once for the driving test.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

// A line of standard input (without its '\n'); false at its end or once stop is set.
inline bool ReadCommandLine(std::string* line, const std::atomic<bool>& stop) {
  line->clear();
  for (;;) {
    if (stop.load()) return false;
    pollfd p{0, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r == 0) continue;
    if (r < 0) return false;
    char c;
    ssize_t n = read(0, &c, 1);
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
}

// One answer line on standard output.
inline void PrintLine(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
