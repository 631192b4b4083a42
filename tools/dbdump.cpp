// Prints a database description: the sample description, or the description module named on the
// command line ("dbdump [module]"; a bare name is looked up in the module directory).
#include <cstdio>
#include <string>

#include "desc_dump.h"
#include "sample_desc.h"
#include "wdbdesc.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == 0))) {
    std::fprintf(stderr, "usage: dbdump [module]\n");
    return 2;
  }
  std::string text;
  if (argc == 2) {
    PDbaseInfo d = LoadDBDESCQVM(argv[1]);
    if (!d) {
      std::fprintf(stderr, "dbdump: the description module '%s' cannot be loaded\n", argv[1]);
      return 1;
    }
    text = DumpDescription(*d);
    FreeDBDESCQVM();
  } else {
    text = DumpDescription(*MakeSampleDescription());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
