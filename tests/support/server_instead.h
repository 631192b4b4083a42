// A test program that runs the real server in its own place: started again by a test with an
// environment switch set, it becomes dorvik with the command line it was given (before the first
// test, when every static object of the libraries is constructed), after the caller has put its
// fault seams in.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "srvmain.h"

namespace vktest {

// Runs DorvikMain with this process's own arguments and exits with its code; never returns.
[[noreturn]] inline void RunServerInstead() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < all.size();) {
    size_t z = all.find('\0', at);
    args.push_back(all.substr(at, z - at));
    at = z + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  std::exit(DorvikMain(int(args.size()), argv.data()));
}

}  // namespace vktest
