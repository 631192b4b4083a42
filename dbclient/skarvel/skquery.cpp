// skarvel's work function (skopts.h): the query run over the client library.
#include <cstdio>
#include <memory>

#include "clconsole.h"
#include "skclient.h"
#include "skdriver.h"
#include "skopts.h"

namespace {

// The command line comes in the console's code set (the locale's); the run takes ISO-8859-2.
std::string ConsoleToIso(const std::string& text) {
  CConsoleConverter& conv = CConsoleConverter::get();
  std::wstring w = conv.ConsoleToUnicode(text.c_str(), int(text.size()));
  return conv.UnicodeToIso(w.c_str(), int(w.size()));
}

}  // namespace

int DumpQueryMain(TManager* worker, TClientContext* ctx) {
  QueryIo io = ConsoleIo();
  std::unique_ptr<IQueryServer> server(MakeClientQueryServer(worker, io));
  QueryOptions o = QueryOptions::FromContext(*ctx);
  o.Question = ConsoleToIso(o.Question);
  for (std::string& p : o.Par) p = ConsoleToIso(p);
  for (std::string& s : o.Set) s = ConsoleToIso(s);
  int rc = RunQuery(o, *server, io);
  std::fflush(stdout);
  return rc == 1 || rc == 7 ? rc : 0;
}
