// Field paths on the sample description (or a description module): parse path texts, check value
// texts, and set, delete and read fields of a record by path.
//
//   fldpath parse [--opts HEX] TEXT|-          fldpath parse-rel [--opts HEX] REF TEXT
//   fldpath check TYPE TEXT|- [--own]          fldpath edit DF [--iso]
//   (every subcommand also takes --module FILE)
//
// Options may stand anywhere after the subcommand; every other argument is positional, and a lone
// "-" reads one input per line from standard input. Exit 0 (also when a result is an error), 2 for
// usage errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fldget.h"
#include "fldpath.h"
#include "labrec.h"
#include "packet.h"
#include "qvunicode.h"
#include "sample_desc.h"
#include "wdbdesc.h"

namespace {

// Returns the usage exit code, so a caller can report and leave with a single return statement.
int Usage() {
  std::fprintf(stderr,
               "usage: fldpath parse [--opts HEX] TEXT|-\n"
               "       fldpath parse-rel [--opts HEX] REF TEXT\n"
               "       fldpath check TYPE TEXT|- [--own]\n"
               "       fldpath edit DF [--iso]\n"
               "       (each also takes --module FILE)\n");
  return 2;
}

// Accepts the whole text as hexadecimal or nothing: "1F" gives 31, while an empty text, trailing
// characters, a leading minus or a value above 32 bits is refused. On failure *v keeps its old
// value, so a default set by the caller survives.
bool ParseHex(const std::string& s, unsigned long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so a stale value would make a
  // good number look bad.
  errno = 0;
  unsigned long x = std::strtoul(s.c_str(), &end, 16);
  if (errno || !end || *end || s[0] == '-' || x > 0xFFFFFFFFul) return false;
  *v = x;
  return true;
}

std::string Utf8ToIso(const std::string& s) { return UnicodeToIso(Utf8ToUnicode(s)); }
std::string Utf8ToOwn(const std::string& s) { return UnicodeToVarkona(Utf8ToUnicode(s)); }

std::string Joined(const std::vector<long>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  return out;
}

// A non-zero result prints only its code, because the path is not meaningful then. Otherwise the
// first Depth entries of the parallel arrays are listed: depth 2 with fields 5 and 7 prints
// "depth=2 flds=5,7".
std::string PathAnswer(int res, const FIELD_PATH& p, const TDB_rt* casts, bool withCasts) {
  if (res != 0) return "err " + std::to_string(res);
  std::vector<long> flds, rnos, cs;
  // A depth beyond the array size lists no levels, which keeps the loop inside FLDS, RNOS and
  // casts; the depth printed below is still the raw one.
  unsigned depth = p.Depth <= FIELD_PATH_MAX_DEPTH ? p.Depth : 0;
  for (unsigned i = 0; i < depth; ++i) {
    flds.push_back(p.FLDS[i]);
    rnos.push_back(p.RNOS[i]);
    cs.push_back(casts[i]);
  }
  TDref d = p.Dref;
  DREFTOSTRCTX ctx;
  std::string out = "ok ref=" + std::string(DrefToStr_r(&d, &ctx)) +
                    " depth=" + std::to_string(p.Depth) + " flds=" + Joined(flds) +
                    " rnos=" + Joined(rnos);
  if (withCasts) out += " casts=" + Joined(cs);
  out += " text=" + UnicodeToUtf8(GetFieldPath(&p));
  return out;
}

// Calls f for the one input, or for every line of standard input when it is "-".
template <class F>
void ForInputs(const std::string& arg, F f) {
  if (arg != "-") {
    f(arg);
    return;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Input with CRLF line ends would otherwise carry the '\r' into the text being parsed. Empty
    // lines are still passed on and get an answer.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    f(line);
  }
}

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

// Runs commands from standard input against one record in memory, so each command sees what
// earlier ones changed. A failing command prints its code and the loop goes on; only a record that
// cannot be made ends with 2.
int Edit(unsigned df, bool iso) {
  CAutoMr rec;
  // The order matters: the data file number and its record description are checked before a record
  // is made from them.
  if (!Dbase_IsDf(DbaseInfo, int(df)) || !_Dbase_RtDesc(_Dbase_DfRt(TDB_df(df))) ||
      !NewMemRec(&rec.Mr, TDB_df(df))) {
    std::fprintf(stderr, "fldpath: no record can be made in data file %u\n", df);
    return 2;
  }
  TDref base;
  std::memset(&base, 0, sizeof base);
  MakeNullDref(&base);
  // Paths are parsed relative to this reference, which is null except for the data file, so they
  // resolve against the description of the record being edited.
  base.RecId.Dfile = uint8_t(df);
  int ucode = iso ? 0 : 1;
  auto conv = [&](const std::string& s) { return iso ? Utf8ToIso(s) : Utf8ToOwn(s); };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first blank separates, here and again after the path, so a value keeps its own
    // blanks: "set 5 a b" gives path "5" and value "a b".
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (cmd == "critical") {
      Print("critical " + std::to_string(CriticalLabError));
      continue;
    }
    if (cmd != "set" && cmd != "setn" && cmd != "del" && cmd != "get") {
      Print(cmd + " " + std::to_string(-int(errInvalidParameter)));
      continue;
    }
    size_t ps = rest.find(' ');
    // The path is converted to ISO whatever the mode; the iso flag affects only the values.
    std::string pathText = Utf8ToIso(rest.substr(0, ps));
    std::string value = ps == std::string::npos ? std::string() : rest.substr(ps + 1);
    FIELD_PATH path;
    int res = ParseFieldPathDrefEx(&base, pathText.c_str(), &path, nullptr, 0x0B);
    if (res != 0) {
      Print(cmd + " " + std::to_string(res));
      continue;
    }
    if (cmd == "get") {
      TStringArrayW texts;
      TFields mains;
      res = GetSubFieldString(&rec.Mr, &path, texts, &mains);
      Print(cmd + " " + std::to_string(res));
      for (size_t i = 0; i < texts.size(); ++i) {
        // A text without a matching entry in mains, or whose entry is marked as own, is printed
        // with -1 -1.
        long rt = -1, fld = -1;
        if (i < mains.size() && !mains[i].IsOwn()) {
          rt = mains[i].Rt;
          fld = mains[i].Fld;
        }
        Print("value " + std::to_string(rt) + " " + std::to_string(fld) + " " +
              UnicodeToUtf8(texts[i]));
      }
      continue;
    }
    if (cmd == "del") {
      res = ModifySubFieldEx(&rec.Mr, &path, 1, nullptr, ucode);
    } else {
      std::vector<std::string> vals;
      if (cmd == "set") {
        vals.push_back(conv(value));
      } else {
        // Splits at tabs and keeps empty pieces: "a<tab><tab>b" gives "a", "" and "b", and an
        // empty value gives one empty string.
        size_t start = 0;
        for (;;) {
          size_t tab = value.find('\t', start);
          vals.push_back(conv(value.substr(start, tab == std::string::npos ? tab : tab - start)));
          if (tab == std::string::npos) break;
          start = tab + 1;
        }
      }
      // The list borrows pointers from vals, so it is built only after vals is complete; adding a
      // string later could move the others. The null entry ends the list.
      std::vector<const char*> list;
      for (const std::string& v : vals) list.push_back(v.c_str());
      list.push_back(nullptr);
      res = ModifySubFieldEx(&rec.Mr, &path, 0, list.data(), ucode);
    }
    Print(cmd + " " + std::to_string(res));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string sub = argv[1];
  std::string module;
  unsigned long opts = PFP_DEFAULT;
  bool own = false, iso = false;
  std::vector<std::string> pos;
  // An option is recognised only with its own subcommand. Elsewhere it counts as positional, so
  // the count check below normally rejects it.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--module") {
      if (++i >= argc) return Usage();
      module = argv[i];
    } else if (a == "--opts" && (sub == "parse" || sub == "parse-rel")) {
      if (++i >= argc || !ParseHex(argv[i], &opts)) return Usage();
    } else if (a == "--own" && sub == "check") {
      own = true;
    } else if (a == "--iso" && sub == "edit") {
      iso = true;
    } else {
      pos.push_back(a);
    }
  }
  size_t want = sub == "parse" ? 1 : sub == "parse-rel" ? 2 : sub == "check" ? 2 : sub == "edit" ? 1 : 0;
  if (want == 0 || pos.size() != want) return Usage();

  // Owns the sample description while the global DbaseInfo points to it, so it has to live until
  // main returns.
  std::unique_ptr<TDbaseInfo> sample;
  if (!module.empty()) {
    DbaseInfo = LoadDBDESCQVM(module.c_str());
    if (!DbaseInfo) {
      std::fprintf(stderr, "fldpath: the description module '%s' cannot be loaded\n",
                   module.c_str());
      return 2;
    }
  } else {
    sample = MakeSampleDescription();
    DbaseInfo = sample.get();
  }

  if (sub == "parse" || sub == "parse-rel") {
    TDref ref{};
    bool refOk = true;
    if (sub == "parse-rel") {
      STRTODREFCTX ctx;
      refOk = StrToDref_r(pos[0].c_str(), &ctx) != nullptr;  // refused: every answer is -143
      if (refOk) ref = ctx.Dref;
    }
    // TEXT is the last positional argument in both forms.
    const std::string& input = pos.back();
    ForInputs(input, [&](const std::string& text) {
      FIELD_PATH p;
      // Path and casts start afresh for each input, so nothing carries over from the line before.
      std::memset(&p, 0, sizeof p);
      TDB_rt casts[FIELD_PATH_MAX_DEPTH] = {-1, -1, -1, -1, -1};
      int res = sub == "parse"   ? ParseFieldPathEx(text.c_str(), &p, casts, unsigned(opts))
                : !refOk           ? -int(errBadInputFormat)
                                   : ParseFieldPathDrefEx(&ref, text.c_str(), &p, casts, unsigned(opts));
      Print(PathAnswer(res, p, casts, (opts & PFP_CAST) != 0));
    });
  } else if (sub == "check") {
    unsigned long type = 0;
    // TYPE needs the 0x prefix and at least one more character, and must fit 16 bits: "0x12" gives
    // 18, plain "12" is a usage error.
    if (pos[0].size() < 3 || pos[0].compare(0, 2, "0x") != 0 ||
        !ParseHex(pos[0].substr(2), &type) || type > 0xFFFF)
      return Usage();
    ForInputs(pos[1], [&](const std::string& text) {
      std::string conv = own ? Utf8ToOwn(text) : Utf8ToIso(text);
      Print("result " + std::to_string(fld_check_field(TFieldType(type), conv.c_str(), own)));
    });
  } else {
    char* end = nullptr;
    unsigned long df = std::strtoul(pos[0].c_str(), &end, 10);
    if (pos[0].empty() || *end || df > 0xFE) return Usage();
    int rc = Edit(unsigned(df), iso);
    if (rc) return rc;
  }
  std::fflush(stdout);
  // Only a loaded module is released here; the sample goes with its unique_ptr.
  if (!module.empty()) FreeDBDESCQVM();
  return 0;
}
