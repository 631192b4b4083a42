// Writes the sample description as a description module.
//   mkdbdesc [file]            compiled module (default "dbdescx.wqm")
//   mkdbdesc -c [file]         the same as C source for a 32-bit Windows compiler
//   mkdbdesc -l [directory]    legacy parts dbdescr.qvm, dbdescf.qvm, dbdesca.qvm (default ".")
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "desc_c_emitter.h"
#include "legacywriter.h"
#include "pe32writer.h"
#include "sample_desc.h"

static int Usage() {
  std::fprintf(stderr, "usage: mkdbdesc [-c | -l] [file or directory]\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string mode;
  int a = 1;
  if (a < argc && (std::strcmp(argv[a], "-c") == 0 || std::strcmp(argv[a], "-l") == 0)) mode = argv[a++];
  if (argc - a > 1 || (a < argc && argv[a][0] == '-')) return Usage();
  std::string out = a < argc ? argv[a] : mode == "-l" ? "." : mode == "-c" ? "dbdescx.c" : "dbdescx.wqm";
  try {
    auto desc = MakeSampleDescription();
    bool ok = true;
    if (mode == "-c") {
      std::string c = EmitDescCSource(*desc);
      ok = WriteFileBytes(out, std::vector<uint8_t>(c.begin(), c.end()));
    } else if (mode == "-l") {
      std::snprintf(desc->ConfigId, sizeof desc->ConfigId, "%s", "QvDbDesc");
      desc->DbVer = 134;
      auto parts = WriteLegacyParts(*desc);
      for (int i = 0; i < 3 && ok; ++i)
        ok = WriteFileBytes(out + "/dbdesc" + "rfa"[i] + ".qvm", parts[i].file);
    } else {
      ok = WriteFileBytes(out, WritePe32Module(*desc).file);
    }
    if (!ok) {
      std::fprintf(stderr, "mkdbdesc: cannot write '%s'\n", out.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkdbdesc: %s\n", e.what());
    return 1;
  }
  return 0;
}
