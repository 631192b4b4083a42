// skprint: a developer tool of the print engine.
//
//   skprint tpl FILE        parses a print template (sample description) and lists its items
//   skprint run DIR MODULE [--par P]... [--cols N] [--lines N] [--dep N] [--blocks] REF...
//                           runs a print job in this process over the records REF of the local
//                           database DIR, read only, through the in-process record service;
//                           MODULE is "std" or a template file
//   skprint md5 FILE        the file's MD5 digest, as md5sum writes it
//
// run prints the text the program side receives (blocks and record texts joined, UTF-8); with
// --blocks a line "BLOCK n LEN" before each block and "TEXT kind LEN" before each record text, and
// "DONE|CANCEL|ERROR code" at the end. Exit status: 0; 1 on a refused template or a job that did
// not end done; 2 for usage errors.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clevent.h"
#include "cllog.h"
#include "clobject.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "labrec.h"
#include "prtengine.h"
#include "prtlocal.h"
#include "prttemplate.h"
#include "prtutil.h"
#include "qvpath.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "sample_desc.h"
#include "stdprtmod.h"
#include "vkexcept.h"

namespace {

int Usage(const char* why) {
  if (why) std::fprintf(stderr, "skprint: %s\n", why);
  std::fprintf(stderr,
               "usage: skprint tpl FILE\n"
               "       skprint run DIR MODULE [--par P]... [--cols N] [--lines N] [--dep N] [--blocks] REF...\n"
               "       skprint md5 FILE\n");
  return 2;
}

std::string Utf8OfIso(const char* iso) { return UnicodeToUtf8(IsoToUnicode(iso)); }

std::string Quoted(const std::string& own) {
  std::string s = UnicodeToUtf8(VarkonaToUnicode(own)), out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

int Tpl(const char* file) {
  unsigned len = 0;
  char* bytes = ReadWholeFileByName(file, &len);
  if (!bytes) {
    std::fprintf(stderr, "skprint: cannot read %s\n", file);
    return 1;
  }
  FileTemplate::Template t;
  try {
    ParseTemplate(t, bytes, int(len));
  } catch (const FileTemplate::TemplateError& e) {
    std::printf("ERROR %d %s\n", e.Line, Utf8OfIso(e.what()).c_str());
    std::free(bytes);
    return 1;
  } catch (const varkona_exception& e) {
    std::printf("ERROR 0 %s\n", Utf8OfIso(e.what()).c_str());
    std::free(bytes);
    return 1;
  } catch (const std::exception& e) {
    std::printf("%s\n", Utf8OfIso(e.what()).c_str());
    std::free(bytes);
    return 1;
  }
  std::free(bytes);
  std::set<FileTemplate::ItemList*> done;
  for (auto& kv : t.Sections) {
    if (!done.insert(kv.second).second) continue;
    std::string names;
    for (auto& other : t.Sections) {
      if (other.second != kv.second) continue;
      const char* n = DbaseInfo->DfNames[other.first - DbaseInfo->DfOff];
      if (!names.empty()) names += ",";
      names += n ? n : "?";
    }
    std::printf("DATAFILE %s\n", names.c_str());
    for (const FileTemplate::Base* b : *kv.second) std::printf("%s\n", b->Describe().c_str());
  }
  if (!t.Header.empty()) std::printf("FEJLEC %s\n", Quoted(t.Header).c_str());
  if (!t.Footer.empty()) std::printf("LABLEC %s\n", Quoted(t.Footer).c_str());
  return 0;
}

int Md5(const char* file) {
  unsigned len = 0;
  char* bytes = ReadWholeFileByName(file, &len);
  if (!bytes) {
    std::fprintf(stderr, "skprint: cannot read %s\n", file);
    return 1;
  }
  std::printf("%s  %s\n", Md5Hex(bytes, len).c_str(), file);
  std::free(bytes);
  return 0;
}

// Records come from the data sets of the database, read on first use.
class CDbPrintService : public CLocalPrintService {
 public:
  uint16_t ReadRec(TManager* mgr, const TDref& ref, uint16_t forma, uint16_t lock) override {
    bool have;
    {
      std::lock_guard<std::mutex> l(Lock);
      have = Records.count(ref) != 0;
    }
    if (!have) {
      TMemRec m;
      TDref r = ref;
      if (ReadDbRec(&m, &r) == 0 && m.DbRec && m.DbRec->CurrSize > EMPTY_BODY_SIZE) AddRecord(m.DbRec);
      FreeMemRec(&m);
    }
    return CLocalPrintService::ReadRec(mgr, ref, forma, lock);
  }
};

int Run(const std::vector<std::string>& a) {
  if (a.size() < 2) return Usage("run needs DIR and MODULE");
  std::string dir = a[0], module = a[1];
  std::vector<std::string> pars;
  long cols = -1, lines = -1, dep = -1;
  bool blocks = false;
  std::vector<TDref> refs;
  for (size_t k = 2; k < a.size(); ++k) {
    const std::string& s = a[k];
    auto num = [&](long* out) {
      if (k + 1 >= a.size()) return false;
      char* end = nullptr;
      *out = std::strtol(a[++k].c_str(), &end, 10);
      return end && !*end && *out >= 0;
    };
    if (s == "--par") {
      if (k + 1 >= a.size()) return Usage("--par needs a value");
      pars.push_back(a[++k]);
    } else if (s == "--cols") {
      if (!num(&cols)) return Usage("--cols needs a number");
    } else if (s == "--lines") {
      if (!num(&lines)) return Usage("--lines needs a number");
    } else if (s == "--dep") {
      if (!num(&dep)) return Usage("--dep needs a number");
    } else if (s == "--blocks") {
      blocks = true;
    } else {
      STRTODREFCTX c;
      TDref* d = StrToDref_r(s.c_str(), &c);
      if (!d) return Usage("a reference does not parse");
      refs.push_back(*d);
    }
  }
  if (refs.empty()) return Usage("no reference given");
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Usage("DIR is not a directory");
  DbPath = const_cast<char*>(dir.c_str());
  if (int e = DbDatOpen()) {
    std::fprintf(stderr, "skprint: the data sets do not open: error %d\n", e);
    return 1;
  }
  SetLogLevel(0);
  InitObjects(nullptr, nullptr, 0, 0);
  InitEvents(nullptr, nullptr, nullptr, nullptr);
  InstallPrintEngine();
  CDbPrintService service;
  TPrintJob* job = new TPrintJob;
  job->Service = &service;
  job->RefList = &refs;
  if (cols > 0) job->PageWidth = job->ColumnWidth = uint32_t(cols);
  if (lines > 0) job->PageLength = uint32_t(lines);
  std::string params;
  TPrintModuleStart start;
  if (module == "std") {
    start = StdModuleStart;
    if (dep >= 0) params = std::to_string(dep);
    for (auto& p : pars) params += " " + p;
  } else {
    start = FilePrtEntry;
    params = module;
  }
  std::string own(params.size() * 2 + 1, '\0');
  AsciiToUserN(params.c_str(), &own[0], unsigned(own.size()));
  std::snprintf(job->Params, sizeof job->Params, "%s", own.c_str());
  TPrintRun run = DrivePrintJob(job, start);
  if (blocks) {
    for (const TPrintEvent& e : run.Events) {
      if (e.Command == cmPrintBlock || e.Command == cmPrintWindow) {
        std::printf("BLOCK %u %zu\n", unsigned(e.Param1), e.Text.size());
        std::fputs(PrintTextUtf8(e.Text).c_str(), stdout);
        if (!e.Text.empty()) std::putchar('\n');
      } else if (e.Command == cmAsyncCallback && !e.Text.empty()) {
        std::printf("TEXT %u %zu\n", unsigned(e.Param2), e.Text.size());
        std::fputs(PrintTextUtf8(e.Text).c_str(), stdout);
      }
    }
    const char* word = run.Final == cmPrintDone ? "DONE" : run.Final == cmPrintCancel ? "CANCEL" : "ERROR";
    std::printf("%s %u\n", word, run.Final);
  } else {
    std::fputs(PrintTextUtf8(run.Text).c_str(), stdout);
  }
  std::fflush(stdout);
  ShutdownEvents();
  it_flush_dbfiles();
  return run.Final == cmPrintDone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return Usage(nullptr);
  std::unique_ptr<TDbaseInfo> sample = MakeSampleDescription();
  DbaseInfo = sample.get();
  std::string cmd = a[0];
  a.erase(a.begin());
  if (cmd == "tpl") return a.size() == 1 ? Tpl(a[0].c_str()) : Usage("tpl needs FILE");
  if (cmd == "md5") return a.size() == 1 ? Md5(a[0].c_str()) : Usage("md5 needs FILE");
  if (cmd == "run") return Run(a);
  return Usage("unknown command");
}
