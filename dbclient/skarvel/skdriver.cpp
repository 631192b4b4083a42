// skarvel's query run (skdriver.h). Order of one run: library for reading -> question -> print
// parameters -> compile -> parameters and set substitutions -> explain | profile | run -> skip
// and max checks -> head and count line -> one output -> php tail.
#include "skdriver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "clargs.h"
#include "cllog.h"
#include "clquestion.h"
#include "clrequest.h"
#include "qvcodepage.h"
#include "qvunicode.h"
#include "skfiles.h"
#include "skopts.h"
#include "vkexcept.h"

#define MAINLOG(flags, ...) UnitLog(LOGCH_APP, "MAIN", (flags), __VA_ARGS__)

namespace {

std::string Trim(const std::string& s, const char* chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string Utf8ToIso(const std::string& utf8) { return UnicodeToIso(Utf8ToUnicode(utf8)); }
std::string OwnToIso(const std::string& own) { return UnicodeToIso(VarkonaToUnicode(own)); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RefText(const TDref& d) { return Dref2Str(&d); }

}  // namespace

QueryOptions QueryOptions::FromContext(const TClientContext& ctx) {
  QueryOptions o;
  auto has = [&](const char* n) { return HasParam(ctx, n); };
  auto str = [&](const char* n) { return GetParamString(ctx, n); };
  auto num = [&](const char* n) { return GetParamInt(ctx, n); };
  o.Question = str("");
  o.HasKvt = has("kvt");
  o.Kvt = str("kvt");
  o.HasDep = has("dep");
  o.Dep = num("dep");
  o.DrefOnly = has("drefonly");
  o.SysAll = has("sysall");
  o.Megj = has("megj");
  o.Php = has("php");
  o.ShowPass = has("showpass");
  o.FilePrt = str("fileprt");
  o.NoOpt = has("noopt");
  o.Explain = has("explain");
  o.Profile = has("profile");
  o.Runtime = has("runtime");
  o.Skip = uint32_t(num("skip"));
  o.Max = uint32_t(num("max"));
  o.Count = has("count");
  o.NoCount = has("nocount");
  o.Expand = has("expand");
  o.Dref = has("dref");
  o.Append = has("append");
  o.HasHunMarc = has("hunmarc");
  o.HunMarc = str("hunmarc");
  o.HasHunFile = has("hunfile");
  o.HunFile = str("hunfile");
  o.HasSave = has("save");
  o.Save = str("save");
  o.HasHunChset = has("hunchset");
  o.HunChset = str("hunchset");
  o.Cols = uint16_t(num("cols"));
  o.Par = ParValues;
  o.Set = SetValues;
  return o;
}

bool QuestionTextToOwn(const std::wstring& text, const std::string& what, std::string* own,
                       std::string* why) {
  size_t place = 0;
  for (wchar_t ch : text) {
    place++;
    // Tab, line feed and carriage return are the question's own separators.
    if (ch == L'\t' || ch == L'\n' || ch == L'\r') continue;
    if (UnicodeToVarkonaChar(int(ch)) != 0) continue;
    if (why)
      *why = FormatText(
          "HIBA: %s %u. karaktere (U+%04X) nem írható a rendszer karakterkészletével; a kérdés "
          "nem került a szerverhez\n",
          what.c_str(), unsigned(place), unsigned(ch));
    return false;
  }
  if (own) *own = UnicodeToVarkona(text);
  return true;
}

std::string Utf8ToOwn(const std::string& utf8) {
  std::wstring w;
  for (wchar_t ch : Utf8ToUnicode(utf8))
    if (ch == L'\t' || ch == L'\n' || ch == L'\r' || UnicodeToVarkonaChar(int(ch)) != 0) w += ch;
  return UnicodeToVarkona(w);
}

std::vector<std::string> SplitPieces(const std::string& text, const char* delims) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find_first_of(delims, start);
    if (end == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string SplitQuestion(const std::string& text) {
  // Pieces end at ";", line feed and carriage return, except inside a quoted text ("..." or
  // '...'), whose characters are the search text's own: "1990;;2000" there is an interval.
  std::vector<std::string> raw(1);
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';' || c == '\n' || c == '\r') {
      raw.emplace_back();
      continue;
    }
    raw.back() += c;
  }
  std::vector<std::string> pieces;
  for (const std::string& p : raw) {
    std::string t = Trim(p, " \t");
    if (!t.empty()) pieces.push_back(t);
  }
  std::string q;
  for (size_t i = 0; i < pieces.size(); ++i) {
    q += pieces[i];
    if (i + 1 < pieces.size()) q += "\n";
  }
  return q;
}

std::string StandardPrintParams(const QueryOptions& o) {
  std::string p;
  if (o.HasDep) p += std::to_string(o.Dep);
  if (o.DrefOnly) p += " /DREFONLY";
  if (o.SysAll) p += " /SYSALL";
  if (o.Megj) p += " /MEGJ";
  if (o.Php) p += " /PHP";
  if (o.ShowPass) p += " /SHOWPASS";
  return Trim(p, " ");
}

namespace {

// The hits an output walks: the window of --skip and --max over the hit set.
uint32_t ShownCount(const QueryOptions& o, uint32_t size) {
  if (!size) return 0;
  uint32_t last = (o.Max && o.Max < size) ? o.Max : size;
  return last > o.Skip ? last - o.Skip : 0;
}

}  // namespace

std::string CountLine(const QueryOptions& o, uint32_t size, bool templ) {
  if (o.Php || templ || !(o.Count || !o.NoCount)) return std::string();
  if (o.Skip == 0 && o.Max == 0) return FormatText("Találatok: %u\n", size);
  return FormatText("Találatok: %u (%u megjelenített)\n", size, ShownCount(o, size));
}

std::vector<std::string> PlanSteps(const std::string& plan) {
  std::vector<std::string> steps;
  size_t start = 0;
  while (start <= plan.size()) {
    size_t end = plan.find('\n', start);
    std::string line =
        plan.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.compare(0, 3, "* U") == 0 || line.compare(0, 3, "* &") == 0 ||
        line.compare(0, 3, "* %") == 0)
      steps.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return steps;
}

std::string ProfileText(const std::vector<uint32_t>& times, const std::vector<std::string>& steps,
                        bool detail) {
  uint32_t total = 0;
  for (uint32_t t : times) total += t;
  std::string s = FormatText("Végrehajtási idő: %ums\n", total);
  if (detail && !times.empty()) {
    // A time without a plan line of its index is printed with an empty text.
    for (size_t i = 0; i < times.size(); ++i)
      s += FormatText("%6dms ", int(times[i])) + (i < steps.size() ? steps[i] : std::string()) +
           "\n";
    s += "\n";
  }
  return s;
}

namespace {

std::string OutputPath(const QueryOptions& o) {
  return o.HasHunMarc ? o.HunMarc : o.HasHunFile ? o.HunFile : o.Save;
}

// The refusals of the file outputs' values (also made by the command line's validators), before
// anything is printed: 0, or 7 with the reason on standard error.
int RefuseOutputValues(const QueryOptions& o, const QueryIo& io, TCodePage* cp) {
  *cp = kkISO2;
  if (!(o.HasHunMarc || o.HasSave || o.HasHunFile)) return 0;
  std::string path = OutputPath(o);
  if (!o.HasHunFile && !IsDirectory(path)) {
    io.Err(FormatText("HIBA: A megadott könyvtárnév érvénytelen: '%s'\n", path.c_str()));
    return 7;
  }
  if (o.HasHunChset) {
    std::string v = LowerStr(o.HunChset);
    if (v == "utf8")
      *cp = kkUTF8;
    else if (v == "iso2")
      *cp = kkISO2;
    else if (v == "852")
      *cp = kk852;
    else if (v == "cwi")
      *cp = kkCWI;
    else {
      io.Err(FormatText("HIBA: A megadott HunMarc karakterkészlet érvénytelen: '%s'\n", v.c_str()));
      return 7;
    }
  }
  return 0;
}

// Whether the one MARC file is the file standard output goes to (--hunfile /dev/stdout): then the
// run's own lines go to standard error, and standard output carries the records alone.
bool MarcOnStdout(const QueryOptions& o) {
  if (!o.HasHunFile || o.HasHunMarc) return false;
  struct stat a, b;
  return stat(o.HunFile.c_str(), &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int FileOutputs(const QueryOptions& o, IQueryServer& server, uint16_t th, uint32_t size,
                TCodePage cp, const QueryIo& io) {
  std::string path = OutputPath(o);
  auto announce = [&]() {
    (MarcOnStdout(o) ? io.Err : io.Out)(
        FormatText("Output %s: %s\n", o.HasHunFile ? "file" : "dir", FileNameText(path).c_str()));
  };
  std::string msg;
  if (o.HasHunMarc || o.HasHunFile) {
    bool one = !o.HasHunMarc;
    HunMarcWriter w(server.Programs(), path, one, o.Append, cp);
    // The one file is named once it is open: a file that cannot be made is not announced.
    if (w.Begin(&msg)) {
      io.Err(msg);
      return 1;
    }
    announce();
    uint32_t total = ShownCount(o, size);
    std::function<void(uint32_t)> progress;
    if (io.Progress) progress = [&](uint32_t done) { io.Progress(done, total); };
    int rc = ExportHunMarcFile(server, w, th, o.Max, o.Skip, &msg, progress);
    if (io.Progress) io.Progress(total, total);
    if (w.Skipped())
      io.Err(FormatText("Nem exportálható rekordok (nem MARC adatfájl): %u\n", w.Skipped()));
    // Every record the MARC writer refused is named; the others are written, the run fails.
    for (const std::string& line : w.Refused()) io.Err(line);
    if (rc) {
      io.Err(msg);
      return 1;
    }
    return w.Refused().empty() ? 0 : 1;
  }
  announce();
  RawRecordSaver saver(server, TrimEndStr(path, "\\/") + "/");
  int rc = 0;
  bool walked = server.EachHit(th, false, o.Skip, o.Max, [&](const TDref& ref, const std::string&) {
    rc = saver.Save(ref, &msg);
    return rc == 0;
  });
  if (rc || !walked) {
    io.Err(rc ? msg : std::string("HIBA: A találati halmaz nem olvasható\n"));
    return 1;
  }
  return 0;
}

}  // namespace

int RunQuery(const QueryOptions& o, IQueryServer& server, const QueryIo& io) {
  // Values refused before anything is printed: 7 (the output directory, the MARC character set).
  TCodePage cp = kkISO2;
  if (int r = RefuseOutputValues(o, io, &cp)) return r;
  if (o.Skip && o.Max && o.Skip >= o.Max) {
    io.Err(
        "HIBA: A --skip paraméter értéke kisebb kell, hogy legyen a --max paraméter értékénél\n");
    return 7;
  }
  // The template's name goes to the print module in the job's parameter field (127 bytes of the
  // own set and a NUL): a longer one would be cut and then looked for under its cut name.
  if (UnicodeToVarkona(IsoToUnicode(Trim(o.FilePrt, " \t\n"))).size() > 127) {
    io.Err(
        FormatText("HIBA: Érvénytelen paraméter: '--fileprt %s' (a sablon fájl neve legfeljebb 127 "
                   "bájt lehet)\n",
                   o.FilePrt.c_str()));
    return 7;
  }
  // 1. Library for reading: a library the database does not have is refused, not replaced by the
  // main library.
  if (o.HasKvt) {
    STRTODREFCTX c;
    const TDref* lib = StrToDref_r(LowerStr(o.Kvt).c_str(), &c);
    if (lib && !server.UseLibrary(*lib)) {
      io.Err(FormatText(
          "\nHIBA: Érvénytelen paraméter: '--kvt %s' (az adatbázisban nincs ilyen könyvtár)\n\n",
          o.Kvt.c_str()));
      return 7;
    }
  }
  // 2-5. Question and print parameters.
  std::string question = SplitQuestion(o.Question);
  std::string stdParams = StandardPrintParams(o);
  std::string tplParams = Trim(o.FilePrt, " \t\n");
  if (!tplParams.empty())
    MAINLOG(4, "FILEPRT params: %s\n", tplParams.c_str());
  else
    MAINLOG(4, "TH_CPRN params: %s\n", stdParams.c_str());
  MAINLOG(4, "Question: '%s'\n", Utf8ToIso(question).c_str());

  // 7. Parameters and set substitutions.
  std::vector<std::string> pars, sets;
  for (const std::string& p : o.Par) pars.push_back(Utf8ToOwn(p));
  for (const std::string& s : o.Set) {
    std::vector<std::string> two = SplitPieces(s, "=");
    if (two.size() != 2) throw varkona_exception(208, 143, kDumpMainUnit, __LINE__);
    sets.push_back(Utf8ToOwn(two[0]));
    sets.push_back(Utf8ToOwn(two[1]));
  }
  // A question or a value list longer than one request carries is refused before it is sent: it
  // would fail as a send to the network, or reach the server without its values.
  std::string own = Utf8ToOwn(question);
  if (own.size() > QuestionTextMax()) {
    io.Err(
        FormatText("HIBA: A kérdés túl hosszú: %zu bájt (legfeljebb %zu); a kérdés nem került a "
                   "szerverhez\n",
                   own.size(), QuestionTextMax()));
    return 7;
  }
  for (const std::vector<std::string>* list : {&pars, &sets}) {
    if (list->empty() || !PackQuestionParams(*list).empty()) continue;
    io.Err(
        FormatText("HIBA: A(z) %s értékek együtt túl hosszúak; a kérdés nem került a szerverhez\n",
                   list == &pars ? "--par" : "--set"));
    return 7;
  }

  // 6. Compile.
  std::string compiled = server.Compile(own, o.NoOpt ? 0x4000 : 0);

  // 8-10. Explain, profile or run.
  uint16_t th = 0xFFFF;
  uint32_t size = 0;
  if (o.Explain) {
    io.Out(FormatText("Question: '%s'\n\n", Utf8ToIso(question).c_str()));
    std::string plan = server.Explain(compiled, pars, sets);
    io.Out(OwnToIso(plan) + "\n");
    return 0;
  }
  std::vector<std::string> steps;
  std::vector<uint32_t> times;
  if (o.Profile || o.Runtime) {
    steps = PlanSteps(OwnToIso(server.Explain(compiled, pars, sets)));
    server.Run(compiled, pars, sets, &times, &th, &size);
  } else {
    server.Run(compiled, pars, sets, nullptr, &th, &size);
  }
  MAINLOG(4, "ThId:%d ThSize:%d\n", int(th), int(size));

  // 12. Skip against the hit count (against max it was refused before the run): refused before
  // any output line, the run times included.
  if (o.Skip && o.Skip >= size) {
    io.Err(
        "HIBA: A --skip paraméter értéke kisebb kell, hogy legyen a találati halmaz méreténél\n");
    return 7;
  }
  if (o.Profile || o.Runtime) io.Out(ProfileText(times, steps, o.Profile));
  // 13. Head.
  if (o.Php)
    io.Out(FormatText("<?php\n// skarvel php output\n$ThSize=%u;\n", size));
  else
    (MarcOnStdout(o) ? io.Err : io.Out)(CountLine(o, size, !tplParams.empty()));
  // 14. No hit set.
  if (th == 0xFFFF) {
    if (o.Php) io.Out("\n?>\n");
    return -1;
  }
  // 15. Output.
  int rc = 0;
  if (o.Expand || o.Dref) {
    bool keys = o.Expand;
    bool walked =
        server.EachHit(th, keys, o.Skip, o.Max, [&](const TDref& ref, const std::string& key) {
          if (keys && io.WOut)  // the key's every letter, in the console's set
            io.WOut(IsoToUnicode(RefText(ref) + ": ") + VarkonaToUnicode(key) + L"\n");
          else if (keys)
            io.Out(RefText(ref) + ": " + OwnToIso(key) + "\n");
          else
            io.Out(RefText(ref) + "\n");
          return true;
        });
    if (!walked) {
      io.Err("HIBA: A találati halmaz nem olvasható\n");
      rc = 1;
    }
  } else if (o.HasHunMarc || o.HasSave || o.HasHunFile) {
    rc = FileOutputs(o, server, th, size, cp, io);
  } else if (o.Count) {
    // the count only
  } else if (!tplParams.empty()) {
    PrintState st;
    st.MaxCount = o.Max;
    st.SkipCount = o.Skip;
    st.RawText = 1;
    std::wstring w = IsoToUnicode(tplParams);
    server.Print(true, st, th, o.Cols, &w);
    if (st.Failed) {
      io.Err("HIBA: A nyomtatás sikertelen: " + st.Error + "\n");
      rc = 1;
    }
  } else {
    io.Out("\n");
    PrintState st;
    st.MaxCount = o.Max;
    st.SkipCount = o.Skip;
    st.Framed = o.Php ? 0 : 1;
    std::wstring w = IsoToUnicode(stdParams);
    server.Print(false, st, th, o.Cols, stdParams.empty() ? nullptr : &w);
    if (o.Php) io.Out(FormatText("// skarvel php recnum\n$ThRecNum=%u;\n", st.Printed));
    if (st.Failed) {
      io.Err("HIBA: A nyomtatás sikertelen: " + st.Error + "\n");
      rc = 1;
    }
  }
  if (o.Php) io.Out("\n?>\n");
  return rc;
}
