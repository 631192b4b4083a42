// skarvel's work function (skopts.h): the query run over the client library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "clargs.h"
#include "clconsole.h"
#include "qvunicode.h"
#include "skclient.h"
#include "skdriver.h"
#include "skopts.h"

namespace {

// A text of the command line (in the console's code set, the locale's) or of a list file read
// with its own code set (then already UTF-8), as Unicode. False when its bytes are not text of
// that set.
bool TypedToUnicode(const std::string& text, bool utf8, std::wstring* out) {
  if (utf8) {
    *out = Utf8ToUnicode(text);
    return UnicodeToUtf8(*out) == text;
  }
  try {
    *out = CConsoleConverter::get().ConsoleToUnicode(text.c_str(), int(text.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool OneText(std::string& text, bool utf8, const std::string& what) {
  std::wstring w;
  std::string why;
  if (!TypedToUnicode(text, utf8, &w)) {
    std::string set = utf8 ? std::string("UTF-8") : CConsoleConverter::GetConsoleCharset();
    set = set.substr(0, set.find("//"));
    ConFPrintf(
        stderr,
        "HIBA: %s nem olvasható a(z) %s karakterkészlettel; a kérdés nem került a szerverhez\n",
        what.c_str(), set.c_str());
    return false;
  }
  if (!QuestionTextToOwn(w, what, nullptr, &why)) {
    ConFPrintf(stderr, "%s", why.c_str());
    return false;
  }
  text = UnicodeToUtf8(w);
  return true;
}

}  // namespace

int QuestionTextsToUtf8(TClientContext& ctx) {
  bool utf8 = HasParam(ctx, "@utf8");
  std::string& q = ctx.CommandLineMap[""];
  if (!OneText(q, utf8, "A kérdés")) return 7;
  for (size_t i = 0; i < ParValues.size(); ++i)
    if (!OneText(ParValues[i], false, "A(z) " + std::to_string(i + 1) + ". --par érték")) return 7;
  for (size_t i = 0; i < SetValues.size(); ++i)
    if (!OneText(SetValues[i], false, "A(z) " + std::to_string(i + 1) + ". --set érték")) return 7;
  return 0;
}

int DumpQueryMain(TManager* worker, TClientContext* ctx) {
  QueryIo io = ConsoleIo();
  std::unique_ptr<IQueryServer> server(MakeClientQueryServer(worker, io));
  // The texts are UTF-8 since DumpMain checked them (QuestionTextsToUtf8).
  QueryOptions o = QueryOptions::FromContext(*ctx);
  int rc = RunQuery(o, *server, io);
  // A listing that did not reach standard output fails the run as an output file does; a reader
  // that went away (a closed pipe) has nothing to be told.
  if (int e = StandardOutputError()) {
    if (e != EPIPE) {
      char buf[256];
      io.Err(std::string("HIBA: A szabványos kimenet nem írható: ") +
             strerror_r(e, buf, sizeof buf) + "\n");
    }
    if (rc != 7) rc = 1;
  }
  return rc == 1 || rc == 7 ? rc : 0;
}
