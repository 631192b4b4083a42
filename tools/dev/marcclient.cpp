// marcclient: a client program (configuration marcclient.cfg with servertcp, user and password,
// as every client program) whose work function runs the program services over its connection
// (CClientHmProg) on commands from standard input, one a line, one result line each (flushed):
//
//   ident                   -> LIB id|altid|libref|globref   (texts in ISO-8859-2)
//   read DREF               -> READ rc size hex        (read twice into one handle)
//   text DREF FORM          -> TEXT text | NONE        (UTF-8)
//   findkey INDEX KEY       -> KEY rc dref             (KEY in UTF-8)
//   search INDEX KEY [DF]   -> TH n                    (0: no hit set)
//   walk TH|-               -> HIT dref key ... then END count tail   (tail: whether one more
//                                                      GetThNext also gives nothing, 1 or 0)
//   keys DREF               -> KEYS rc count
//   idxcount INDEX          -> COUNT n
//   thlife TH|-             -> LIFE rc   ("-": the hit set of the last search)
//   export DREF [HEXOPTIONS]-> MARC rc hex             (the ISO 2709 texts, ISO-8859-2, joined)
// A command that raises prints "ERR code subcode"; a malformed line "ERR 2 0".
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "clargs.h"
#include "cmdlines.h"
#include "clcatalog.h"
#include "clcontext.h"
#include "clhost.h"
#include "clrun.h"
#include "clsession.h"
#include "hmprogcl.h"
#include "labrec.h"
#include "marcfillhun.h"
#include "qvunicode.h"
#include "vkexcept.h"

namespace {

std::atomic<bool> g_stop{false};
int g_last_th = 0;  // the hit set of the last search ("-" names it in walk and thlife)

int StopHook(TClientObject*, _tevent_* ev) {
  if (ev->Command == cmExit) g_stop.store(true);
  return 0;
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
  return h;
}

std::string Own(const std::string& utf8) { return UnicodeToVarkona(Utf8ToUnicode(utf8)); }
std::string Utf8(const char* own) { return UnicodeToUtf8(VarkonaToUnicode(own)); }

bool ReadLine(std::string* line) { return ReadCommandLine(line, g_stop); }

void Print(const std::string& s) { PrintLine(s); }

struct Failure {};

TDref ParseDref(const std::string& t) {
  STRTODREFCTX c;
  if (!StrToDref_r(t.c_str(), &c)) throw Failure();
  return c.Dref;
}

std::string RefText(const CDref& d) {
  TDref t = d;
  return Dref2Str(&t) + (d.IsNullDref() ? "(null)" : "");
}

bool AllHunMark(int df) { return IsHunMarkDf(df); }

std::string Run(CClientHmProg& prog, const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  auto need = [&](size_t n) {
    if (a.size() < n) throw Failure();
  };
  auto num = [&](size_t i) { return std::strtol(a.at(i).c_str(), nullptr, 0); };
  if (cmd == "ident")
    return "LIB " + prog.GetLibraryId() + "|" + prog.GetLibraryAltId() + "|" +
           RefText(prog.GetLibraryDref()) + "|" + RefText(prog.GetGlobDataDref());
  if (cmd == "read") {
    need(2);
    TDref d = ParseDref(a[1]);
    TMemRec mr;
    int rc = prog.ReadRecord(&mr, &d);
    if (rc == 0) rc = prog.ReadRecord(&mr, &d);
    std::string s = "READ " + std::to_string(rc) + " " +
                    std::to_string(mr.DbRec ? DBREC_SIZE(mr.DbRec) : 0);
    if (mr.DbRec) s += " " + Hex(std::string(reinterpret_cast<const char*>(mr.DbRec), DBREC_SIZE(mr.DbRec)));
    FreeMemRec(&mr);
    return s;
  }
  if (cmd == "text") {
    need(3);
    TDref d = ParseDref(a[1]);
    char* t = prog.RecordText(&d, int16_t(num(2)));
    if (!t) return "NONE";
    std::string s = "TEXT " + Utf8(t);
    std::free(t);
    return s;
  }
  if (cmd == "findkey") {
    need(3);
    TDref d;
    int rc = prog.FindKey(int16_t(num(1)), &d, Own(a[2]).c_str());
    return "KEY " + std::to_string(rc) + " " + (rc == 0 ? Dref2Str(&d) : std::string("-"));
  }
  if (cmd == "search") {
    need(3);
    uint16_t idx = uint16_t(num(1));
    std::string key = Own(a[2]);
    const void* keys[] = {key.c_str()};
    int16_t df = a.size() > 3 ? int16_t(num(3)) : 0;
    g_last_th = prog.FindByKeys(1, &idx, keys, a.size() > 3 ? 1 : 0, &df);
    return "TH " + std::to_string(g_last_th);
  }
  if (cmd == "walk") {
    need(2);
    uint16_t th = a[1] == "-" ? uint16_t(g_last_th) : uint16_t(num(1));
    TDref ref;
    std::memset(&ref, 0, sizeof ref);
    char key[HM_KEYBUF_SIZE] = {};
    unsigned n = 0;
    std::string out;
    for (const char* k = prog.GetThFirst(th, &ref, key); k;
         k = prog.GetThNext(th, &ref, key, &ref, key)) {
      out += "HIT " + Dref2Str(&ref) + " " + Utf8(k) + "\n";
      n++;
    }
    bool tail = prog.GetThNext(th, &ref, key, &ref, key) == nullptr;
    return out + "END " + std::to_string(n) + " " + (tail ? "1" : "0");
  }
  if (cmd == "keys") {
    need(2);
    TDref d = ParseDref(a[1]);
    TMemRec mr;
    int rc = prog.ReadRecord(&mr, &d);
    TKeyList kl;
    try {
      if (rc == 0) rc = prog.CreateKeyList(&mr, &kl);
    } catch (...) {
      FreeMemRec(&mr);  // a refused key list leaves the record read before it
      throw;
    }
    std::string s = "KEYS " + std::to_string(rc) + " " + std::to_string(rc == 0 ? kl.KeyNum : 0);
    prog.DelKeyList(&kl);
    FreeMemRec(&mr);
    return s;
  }
  if (cmd == "idxcount") {
    need(2);
    return "COUNT " + std::to_string(prog.GetIndexRefCount(uint16_t(num(1))));
  }
  if (cmd == "thlife") {
    need(2);
    uint16_t th = a[1] == "-" ? uint16_t(g_last_th) : uint16_t(num(1));
    return "LIFE " + std::to_string(prog.SetThLife(th, false));
  }
  if (cmd == "export") {
    need(2);
    TDref d = ParseDref(a[1]);
    uint32_t options = a.size() > 2 ? uint32_t(std::strtoul(a[2].c_str(), nullptr, 16)) : 0;
    std::vector<std::string> texts;
    int rc = ExportRecordHunMarc(texts, &prog, &d, kkISO2, options, AllHunMark);
    std::string all;
    for (const std::string& t : texts) all += t;
    return "MARC " + std::to_string(rc) + " " + Hex(all);
  }
  throw Failure();
}

int MarcClientMain(TManager* w, TClientContext*) {
  CClientHmProg prog(w);
  std::string line;
  while (ReadLine(&line)) {
    std::istringstream in(line);
    std::vector<std::string> a;
    for (std::string t; in >> t;) a.push_back(t);
    if (a.empty()) continue;
    try {
      Print(Run(prog, a));
    } catch (const Failure&) {
      Print("ERR 2 0");
    } catch (const std::out_of_range&) {
      Print("ERR 2 0");
    } catch (const varkona_exception& e) {
      Print("ERR " + std::to_string(e.Code()) + " " + std::to_string(e.SubCode()));
    }
  }
  return 0;
}

int Entry(int, char**) {
  TClientContext& ctx = ClientContext();
  ctx.ConfigBaseName = "marcclient";
  ctx.ShortName = "marcclient";
  ctx.DisplayName = "marcclient";
  ctx.Flags = CF_QUIET;
  ctx.LogFlags = 3;
  ctx.ProgramVersion = CLIENT_QVVER;
  ctx.CoreObjectProc = CoreObjectHandler;
  ctx.WorkFunction = reinterpret_cast<void*>(MarcClientMain);
  ctx.MessagePreHook = reinterpret_cast<void*>(StopHook);
  ApplyCommonOptions(ctx, nullptr, 0);
  return RunGuarded(ctx);
}

}  // namespace

int main(int argc, char** argv) { return ClientMain(argc, argv, Entry); }
