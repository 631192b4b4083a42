// Prints a database description: the sample description, or the description module named on the
// command line ("dbdump [module]"; a bare name is looked up in the module directory).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desc_dump.h"
#include "qvcodepage.h"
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
  // The listing is ISO-8859-2; the console may want another code page (LANG, LC_CTYPE).
  unsigned cp = SetPrintCodePage();
  if (cp != kkISO2 && !text.empty()) {
    if (char* conv = ConvertStringMalloc(text.c_str(), kkISO2, cp, 0)) {
      text = conv;
      std::free(conv);
    }
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
