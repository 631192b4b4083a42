// qblock: looks into compiled-query blocks as they travel in run requests: validates them, prints
// their listings, reads their string entries, run-parameter strings and function calls, and
// checks function-call and record-reference texts, against the sample description.
//
//   qblock check BLOCK [--params PFILE] [--sets SFILE]
//   qblock explain BLOCK [--params PFILE] [--sets SFILE]
//   qblock explain-all BLOCK...
//   qblock token BLOCK WORD
//   qblock param PFILE N
//   qblock func BLOCK WORD [--params PFILE] [--today YYYYMMDD]
//   qblock parsefunc TEXT
//   qblock dref single|list|sort TEXT
//
// Texts on the command line are UTF-8; output is UTF-8. Exit status: 0 when the result line
// reports success, 1 for "bad" or "error", 2 for a usage or I/O error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "dref.h"
#include "kerkerd.h"
#include "qvdate.h"
#include "qvunicode.h"
#include "sample_desc.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qblock check|explain BLOCK [--params PFILE] [--sets SFILE]\n"
               "       qblock explain-all BLOCK...\n"
               "       qblock token BLOCK WORD\n"
               "       qblock param PFILE N\n"
               "       qblock func BLOCK WORD [--params PFILE] [--today YYYYMMDD]\n"
               "       qblock parsefunc TEXT\n"
               "       qblock dref single|list|sort TEXT\n");
  return 2;
}

// Replaces whatever the vector held. False means the file could not be opened or the stream broke
// while reading; an empty file is a success with zero bytes.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// Takes decimal, or hex after 0x, up to 0xFFFF. A leading zero does not mean octal, so "010" is
// 10, and a bare "0x" fails because the decimal parse stops at the x. The minus sign is tested
// separately since strtoul accepts it and wraps the value around.
bool ParseWord(const std::string& s, unsigned* w) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') ? 16 : 10);
  if (*end || v > 0xFFFF || s[0] == '-') return false;
  *w = unsigned(v);
  return true;
}

// Both directions pass through the wide string form, the common ground between UTF-8 and the
// block's own character set.
std::string Utf8OfOwn(const char* own) { return UnicodeToUtf8(VarkonaToUnicode(own)); }
std::string OwnOfUtf8(const std::string& s) { return UnicodeToVarkona(Utf8ToUnicode(s)); }

// The clock callback receives only the place to fill, so the fixed reading travels through this
// global. Fill it before a function that may ask for the date is executed.
TClockReading g_today;
void FixedToday(TClockReading* now) { *now = g_today; }

// The flags decide whether a pointer or null is handed on; without the option the vector stays
// empty, so null goes together with size 0.
struct Blocks {
  std::vector<uint8_t> block, params, sets;
  bool hasParams = false, hasSets = false;
  // Returns 0 for an accepted block; otherwise the number and the rule text are what the "bad"
  // line prints.
  int check(std::string* rule) const {
    return QRunCheckKerd(block.data(), block.size(), hasParams ? params.data() : nullptr,
                         params.size(), hasSets ? sets.data() : nullptr, sets.size(), rule);
  }
};

// Every operand word of the statements and of the records they name (validated block).
std::vector<uint16_t> AllWords(const TKerKerd* k) {
  std::vector<uint16_t> out;
  auto record = [&](uint16_t w) {
    // The top four bits of a word tell its kind, and only function words lead to a record with
    // more words. The record's arguments are added but not followed in turn, so a function nested
    // in an argument is listed without its own arguments.
    if ((w & 0xF000) != KOP_FUNC) return;
    const char* r = QRunGetToken(k, w);
    // The argument count is at byte 4 and the words start at byte 6: two arguments are read from
    // offsets 6 and 8.
    for (unsigned j = 0, n = KerWord(r + 4); j < n; ++j) out.push_back(KerWord(r + 6 + 2 * j));
  };
  // Statements vary in size, so they can only be reached by walking from the first one after the
  // head, adding the size of each.
  unsigned pos = KER_HEADSIZE;
  for (int i = 0; i < k->UtNum; ++i) {
    const PRETER* u = KerUt(k, pos);
    pos += KerUtBytes(u);
    for (uint16_t w : {uint16_t(u->hnum), uint16_t(u->op1), uint16_t(u->op2)}) {
      out.push_back(w);
      record(w);
    }
    // These records begin with a count of words, three to each 6-byte element, whose second and
    // third words are operands. A count of 6 means two elements, with operands at offsets 4, 6, 10
    // and 12.
    if (u->code == SZOVEG_ES_OPCODE || u->code == SZOVEG_VAGY_OPCODE) {
      const char* r = QRunGetToken(k, uint16_t(u->op1));
      for (unsigned j = 0, n = KerWord(r) / 3; j < n; ++j)
        for (int x : {2, 4}) {
          out.push_back(KerWord(r + 2 + 6 * j + x));
          record(out.back());
        }
    } else if (u->code == EXECUTE_KERKERD_OPCODE) {
      // Here the count is at byte 2 and the argument words follow from byte 4.
      const char* r = QRunGetToken(k, uint16_t(u->op2));
      for (unsigned j = 0, n = KerWord(r + 2); j < n; ++j) {
        out.push_back(KerWord(r + 4 + 2 * j));
        record(out.back());
      }
    } else if (u->code == VALOGASSEX_OPCODE) {
      // After the head come `count` 2-byte offsets, then the nodes, and each offset is relative to
      // the start of the node area. With three nodes that area begins 6 bytes past the head. Only
      // leaves contribute an operand word, at byte 8.
      const char* r = QRunGetToken(k, uint16_t(u->op2));
      unsigned count = KerWord(r + 4);
      const char* nodes = r + sizeof(TValogatArgsHead) + 2 * count;
      for (unsigned j = 0; j < count; ++j) {
        const char* node = nodes + KerWord(r + sizeof(TValogatArgsHead) + 2 * j);
        if ((KerDword(node) & VNODE_KIND) == VNODE_LEAF) {
          out.push_back(KerWord(node + 8));
          record(out.back());
        }
      }
    }
  }
  // Words stay in walking order and repeats are kept.
  return out;
}

int PrintListing(const Blocks& b) {
  std::wstring w;
  if (!QRunExplainStringChecked(b.block.data(), b.block.size(),
                                b.hasParams ? b.params.data() : nullptr, b.params.size(),
                                b.hasSets ? b.sets.data() : nullptr, b.sets.size(), &w)) {
    std::printf("error 201\n");
    return 1;
  }
  std::string s = UnicodeToUtf8(w);
  std::fwrite(s.data(), 1, s.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  // DbaseInfo only borrows the description; `desc` owns it and has to live until main returns.
  DbaseInfo = desc.get();
  std::string cmd = argv[1];
  std::vector<std::string> pos;
  std::string pfile, sfile, today;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last, without a value, fails this test and ends in the usage branch below.
    // Single-dash arguments stay positional, which lets "param PFILE -1" through.
    if ((a == "--params" || a == "--sets" || a == "--today") && i + 1 < argc) {
      (a == "--params" ? pfile : a == "--sets" ? sfile : today) = argv[++i];
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      return Usage();
    } else {
      pos.push_back(a);
    }
  }
  bool blockOpts = cmd == "check" || cmd == "explain" || cmd == "func";
  if (!blockOpts && (!pfile.empty() || !sfile.empty())) return Usage();
  if (cmd != "func" && !today.empty()) return Usage();

  if (cmd == "parsefunc") {
    if (pos.size() != 1) return Usage();
    const TKerFunction* row = nullptr;
    TFunctionParams args;
    int r = ParseFuncCall(OwnOfUtf8(pos[0]).c_str(), &row, &args);
    if (r) {
      std::printf("error %d\n", -r);
      return 1;
    }
    std::string s = "call " + std::to_string(row->QrunId);
    // A nonzero `param` marks a run parameter, printed by its low four bits, so 3 gives "%3";
    // otherwise the argument is a literal string.
    for (const FunctionArg& a : args)
      s += a.param ? " %" + std::to_string(a.param & 0xF) : " '" + UnicodeToUtf8(a.string) + "'";
    std::printf("%s\n", s.c_str());
    return 0;
  }
  if (cmd == "dref") {
    if (pos.size() != 2) return Usage();
    std::string own = OwnOfUtf8(pos[1]);
    TDref d{};
    int r;
    if (pos[0] == "single")
      r = check_dref(own.c_str(), 1, &d);
    else if (pos[0] == "list")
      r = check_drefstr(own.c_str());
    else if (pos[0] == "sort")
      r = check_rendezdf(own.c_str(), &d);
    else
      return Usage();
    if (r) {
      std::printf("error %d\n", -r);
      return 1;
    }
    // check_drefstr fills no TDref, so a list has nothing to print back.
    if (pos[0] == "list") {
      std::printf("ok\n");
    } else {
      DREFTOSTRCTX ctx;
      std::printf("ok %s\n", DrefToStr_r(&d, &ctx));
    }
    return 0;
  }
  if (cmd == "param") {
    if (pos.size() != 2) return Usage();
    std::vector<uint8_t> p;
    if (!ReadFile(pos[0], &p)) return Usage();
    char* end = nullptr;
    long n = std::strtol(pos[1].c_str(), &end, 10);
    if (pos[1].empty() || *end) return Usage();
    // Taken before the padding, so that the length passed on is the file's real one. A file under
    // 4 bytes prints "null" without a call.
    size_t have = p.size();
    p.resize(std::max<size_t>(p.size(), 4), 0);
    // Numbers outside the int range become -1 instead of being cut: where long has 64 bits,
    // 4294967296 would otherwise turn into parameter 0.
    const char* s = have < 4 ? nullptr
                              : QRunGetParam(reinterpret_cast<const QRunParams*>(p.data()),
                                             n < -1 || n > 0x7FFFFFFF ? -1 : int(n), have);
    if (!s) {
      std::printf("null\n");
      return 0;
    }
    std::string hex;
    for (const char* c = s; *c; ++c) {
      char buf[3];
      // Without the uint8_t step a byte such as 0xE1 could be sign-extended and come out as "ff"
      // in the three-byte buffer.
      std::snprintf(buf, sizeof buf, "%02x", unsigned(uint8_t(*c)));
      hex += buf;
    }
    // The dash keeps an empty string apart from the "null" of a missing one.
    std::printf("string %s\n", hex.empty() ? "-" : hex.c_str());
    return 0;
  }
  if (cmd == "explain-all") {
    if (pos.empty()) return Usage();
    int done = 0;
    for (const std::string& f : pos) {
      std::vector<uint8_t> b;
      if (!ReadFile(f, &b)) return 2;
      std::string rule;
      // A rejected block gets its own line and the run goes on, still ending with status 0; only
      // an unreadable file stops it.
      int r = QRunCheckKerd(b.data(), b.size(), nullptr, 0, nullptr, 0, &rule);
      if (r) {
        std::printf("%s\tbad %d %s\n", f.c_str(), r, rule.c_str());
      } else {
        std::wstring w;
        bool ok = QRunExplainStringChecked(b.data(), b.size(), nullptr, 0, nullptr, 0, &w);
        size_t lines = 0;
        for (wchar_t c : w) lines += c == L'\n';
        const TKerKerd* k = reinterpret_cast<const TKerKerd*>(b.data());
        // The results of this and the calls below are dropped: they run the readers and functions
        // over each accepted block without affecting its output line.
        QRunGetParamInfo(k);
        SetClockSource(FixedToday);
        std::memset(&g_today, 0, sizeof g_today);
        // tm_year counts from 1900 and tm_mon from 0, so this is 29 February 2024.
        g_today.Local.tm_year = 124, g_today.Local.tm_mon = 1, g_today.Local.tm_mday = 29;
        for (uint16_t op : AllWords(k)) {
          QRunGetToken(k, op);
          if ((op & 0xF000) == KOP_FUNC) {
            char* res = nullptr;
            QRunExecuteFunc(k, &res, op, nullptr);
            std::free(res);
          }
        }
        SetClockSource(nullptr);
        if (ok)
          std::printf("%s\tok %zu\n", f.c_str(), lines);
        else
          std::printf("%s\terror 201\n", f.c_str());
      }
      ++done;
    }
    std::printf("done %d\n", done);
    return 0;
  }

  // The commands on one block.
  if (cmd != "check" && cmd != "explain" && cmd != "token" && cmd != "func") return Usage();
  if (pos.size() != ((cmd == "token" || cmd == "func") ? 2u : 1u)) return Usage();
  Blocks b;
  if (!ReadFile(pos[0], &b.block)) return 2;
  if (!pfile.empty()) {
    if (!ReadFile(pfile, &b.params)) return 2;
    b.hasParams = true;
  }
  if (!sfile.empty()) {
    if (!ReadFile(sfile, &b.sets)) return 2;
    b.hasSets = true;
  }
  unsigned word = 0;
  if ((cmd == "token" || cmd == "func") && !ParseWord(pos[1], &word)) return Usage();
  if (!today.empty()) {
    // Digits are checked first because atoi reports no errors.
    if (today.size() != 8 || today.find_first_not_of("0123456789") != std::string::npos)
      return Usage();
    int y = std::atoi(today.substr(0, 4).c_str()), m = std::atoi(today.substr(4, 2).c_str()),
        d = std::atoi(today.substr(6, 2).c_str());
    if (!DateToLong(unsigned(y), unsigned(m), unsigned(d))) return Usage();
    // The same shifts apply here: 20240229 is stored as 124, 1, 29, with the time set to noon.
    std::memset(&g_today, 0, sizeof g_today);
    g_today.Local.tm_year = y - 1900, g_today.Local.tm_mon = m - 1, g_today.Local.tm_mday = d;
    g_today.Local.tm_hour = 12;
    SetClockSource(FixedToday);
  }
  std::string rule;
  // Has to precede everything below: the block is then read in place through a cast, and AllWords
  // relies on its counts and offsets being valid.
  int r = b.check(&rule);
  if (r) {
    std::printf("bad %d %s\n", r, rule.c_str());
    return 1;
  }
  const TKerKerd* k = reinterpret_cast<const TKerKerd*>(b.block.data());
  if (cmd == "check") {
    std::printf("ok\n");
    return 0;
  }
  if (cmd == "explain") return PrintListing(b);
  if (cmd == "token") {
    // The token points into the block itself, so the printed offset counts from the block's first
    // byte, head included.
    const char* t = QRunGetToken(k, word);
    if (t)
      std::printf("offset %ld\n", long(t - reinterpret_cast<const char*>(k)));
    else
      std::printf("null\n");
    return 0;
  }
  // func
  std::vector<uint16_t> words = AllWords(k);
  // Only a function word that AllWords found in this block may run; an arbitrary number need not
  // name a function record.
  if ((word & 0xF000) != KOP_FUNC ||
      std::find(words.begin(), words.end(), uint16_t(word)) == words.end())
    return Usage();
  char* res = nullptr;
  // A negative result is an error, printed with its sign removed. Otherwise `res` holds text in
  // the block's own character set, which the caller frees.
  r = QRunExecuteFunc(k, &res, word,
                      b.hasParams ? reinterpret_cast<const QRunParams*>(b.params.data()) : nullptr);
  if (r < 0) {
    std::printf("error %d\n", -r);
    return 1;
  }
  std::printf("result %d %s\n", r, Utf8OfOwn(res).c_str());
  std::free(res);
  return 0;
}
