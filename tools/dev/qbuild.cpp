// qbuild: drives the statement builder of the search-language compiler directly, against the
// sample description: name resolution requests, and KERESS expression trees built with the calls
// the parser's actions make.
//
//   qbuild names                                   (requests on standard input)
//   qbuild tree [--no-opt] [--df NAME[,NAME...]] EXPR
//   qbuild tree-all [--no-opt] FILE
//
// Names and keys are UTF-8. Exit status 0 when the command ran, 2 for a usage or I/O error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "kerbuild.h"
#include "kerkerd.h"
#include "qvunicode.h"
#include "sample_desc.h"

namespace {

// Goes to stderr and returns 2, so a caller can end with `return Usage()` while standard output
// carries results alone.
int Usage() {
  std::fprintf(stderr,
               "usage: qbuild names\n"
               "       qbuild tree [--no-opt] [--df NAME[,NAME...]] EXPR\n"
               "       qbuild tree-all [--no-opt] FILE\n");
  return 2;
}

// Goes by way of wide characters to the character set the resolver and builder are given here. The
// result is a temporary: `Own(x).c_str()` is valid until the end of the full expression, so don't
// keep the pointer.
std::string Own(const std::string& utf8) { return UnicodeToVarkona(Utf8ToUnicode(utf8)); }

// An empty piece between two separators is kept, but one after the last separator is not: "a,,b"
// gives "a", "", "b", while "a," gives just "a". An empty string gives no pieces, which is why
// Names tests for an empty list.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Splits on runs of white space, so parentheses in EXPR must stand apart: "( es a b )" is five
// tokens, whereas "(es" would be read as a term.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// EXPR in postfix order through the builder; the node word, or the negated error. A malformed
// expression gives -1000.
struct TreeReader {
  // A reference, so the token list must outlive the reader.
  const std::vector<std::string>& t;
  size_t i = 0;
  // Reads one subexpression at i and leaves i just past it, which lets the caller read the next
  // operand or the closing parenthesis. Errors pass straight up through the recursion, so after
  // one i may stand anywhere.
  int expr() {
    if (i >= t.size()) return -1000;
    if (t[i] == "(") {
      ++i;
      if (i >= t.size()) return -1000;
      std::string op = t[i++];
      // An unknown operator word leaves 0, which the next line turns into the malformed-expression
      // result.
      unsigned code = op == "es" ? ES_OPCODE : op == "vagy" ? VAGY_OPCODE : op == "denem" ? DENEM_OPCODE : 0;
      if (!code) return -1000;
      // Both operands are built before either is set. The nested calls use set_op1 and set_op2
      // themselves, so an operand set before the second one is built could be replaced by the
      // inner node's.
      int a = expr();
      if (a < 0) return a;
      int b = expr();
      if (b < 0) return b;
      if (i >= t.size() || t[i] != ")") return -1000;
      ++i;
      if (int r = set_op1(unsigned(a))) return r;
      if (int r = set_op2(unsigned(b))) return r;
      return ptree_add(code);
    }
    std::string term = t[i++];
    // An optional NAME= in front picks the index. The call is made for the current index it leaves
    // in the resolver, so its number is tested for an error and then dropped.
    size_t eq = term.find('=');
    if (eq != std::string::npos) {
      int r = IndexFileNum(Own(term.substr(0, eq)).c_str(), 0);
      if (r < 0) return r;
      term = term.substr(eq + 1);
    }
    // "abc--abd" is an interval: the dashes are found at 3, the lower key is "abc" and the upper
    // one, from position 5, is "abd". A term without "--" becomes a one-operand node instead.
    size_t dash = term.find("--");
    if (dash == std::string::npos) {
      int e = _set_puff(Own(term).c_str(), 1, -1);
      if (e < 0) return e;
      if (int r = set_op1(unsigned(e))) return r;
      return ptree_add(SZOVEG_CODE);
    }
    int lo = _set_puff(Own(term.substr(0, dash)).c_str(), 1, -1);
    if (lo < 0) return lo;
    int hi = _set_puff(Own(term.substr(dash + 2)).c_str(), 1, -1);
    if (hi < 0) return hi;
    if (int r = set_op1(unsigned(lo))) return r;
    if (int r = set_op2(unsigned(hi))) return r;
    return ptree_add(INTV_CODE);
  }
};

// Builds one tree; 0 with the block, or the error code (positive); -1 for a malformed EXPR.
int BuildTree(bool opt, const std::vector<std::string>& dfs, const std::string& expr,
              TKerKerd** out) {
  *out = nullptr;
  // The builder and the resolver work on shared state, so each build starts by resetting them;
  // otherwise names or nodes of the previous tree could leak into this one. The data files are
  // named next, ahead of the expression.
  init_comp(opt);
  init_ut();
  ptree_reset();
  for (const std::string& d : dfs) {
    int r = DataFileNum(Own(d).c_str(), 1);
    if (r < 0) return -r;
  }
  std::vector<std::string> toks = Words(expr);
  TreeReader rd{toks};
  int r = rd.expr();
  // The malformed case is tested before the general negative one, or it would come out as error
  // 1000. Left-over tokens count as malformed too: "a b" reads a, stops at token 1 of 2, and gives
  // -1.
  if (r == -1000 || (r >= 0 && rd.i != toks.size())) return -1;
  if (r < 0) return -r;
  // The finished tree goes through these steps in order, and the first negative result ends the
  // build. The block made at the end belongs to the caller, who releases it with std::free.
  r = ptree_parse();
  if (r < 0) return -r;
  r = set_halmaz(KOP_SX);
  if (r < 0) return -r;
  r = check_all();
  if (r < 0) return -r;
  *out = MakeKerd();
  return *out ? 0 : errNoMem;
}

// Two digits a byte, high half first: the bytes 0x3A 0x01 give "3a01".
std::string Hex(const void* p, size_t n) {
  static const char* h = "0123456789abcdef";
  std::string s;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += h[b[i] >> 4];
    s += h[b[i] & 15];
  }
  return s;
}

// The message is converted from ISO, not from the set Own produces; a null text becomes an empty
// string.
std::string ErrText() {
  const char* t = ker_errtext();
  return t ? UnicodeToUtf8(IsoToUnicode(t)) : std::string();
}

// Answers one request, given as its tab-separated words, with one line of text. The resolver is
// reset at the start, so names from an earlier request don't carry over, while init_comp is run
// once by main.
std::string Names(const std::vector<std::string>& f) {
  auto err = [](int r) { return "error " + std::to_string(-r); };
  init_ut();
  if (f.empty()) return "error usage";
  const std::string& cmd = f[0];
  if (cmd == "df" || cmd == "dfonly") {
    if (f.size() < 2 || (cmd == "dfonly" && f.size() != 2)) return "error usage";
    for (size_t i = 1; i < f.size(); ++i) {
      // df and dfonly differ in this flag and in the number of names they take. The reply is read
      // back from the resolver's state after the last name, so it shows the whole resulting list.
      int r = DataFileNum(Own(f[i]).c_str(), cmd == "df");
      if (r < 0) return err(r);
    }
    TKerCurrView c = KerCurr();
    std::string s = "ok";
    for (int i = 0; i < c.DfNum; ++i) s += " " + std::to_string(c.Dfs[i]);
    return s;
  }
  if (cmd == "if") {
    if (f.size() != 2) return "error usage";
    int r = IndexFileNum(Own(f[1]).c_str(), 0);
    if (r < 0) return err(r);
    // With 32-bit integers the longest reply is 72 characters and the terminator, so 80 bytes are
    // enough.
    char buf[80];
    std::snprintf(buf, sizeof buf, "ok %d keytype 0x%04x refkeys %d linked %d", r, KerFieldType(),
                  int(KerRefKeys()), int(KerLinked()));
    return buf;
  }
  if (cmd == "iflist") {
    if (f.size() < 2) return "error usage";
    for (size_t i = 1; i < f.size(); ++i) {
      int r = IndexFileNum(Own(f[i]).c_str(), 1);
      if (r < 0) return err(r);
    }
    TKerCurrView c = KerCurr();
    std::string s = "ok";
    for (int i = 0; i < c.IfNum; ++i) s += " " + std::to_string(c.Ifs[i]);
    return s;
  }
  if (cmd == "rt") {
    if (f.size() != 2) return "error usage";
    int r = RecTypeNum(Own(f[1]).c_str(), 1);
    return r < 0 ? err(r) : "ok " + std::to_string(r);
  }
  if (cmd == "fld" || cmd == "fldno") {
    if (f.size() != 3 && f.size() != 4) return "error usage";
    int r = RecTypeNum(Own(f[1]).c_str(), 1);
    if (r < 0) return err(r);
    // fldno takes numbers through atoi, so a word that doesn't begin with a number is passed on as
    // 0 and the resolver decides what to do with it.
    r = cmd == "fld" ? FieldNum(Own(f[2]).c_str(), 0) : FieldHes(std::atoi(f[2].c_str()), 0);
    if (r < 0) return err(r);
    if (f.size() == 4) {
      r = cmd == "fld" ? FieldNum(Own(f[3]).c_str(), 1) : FieldHes(std::atoi(f[3].c_str()), 1);
      if (r < 0) return err(r);
    }
    // Flds holds two numbers for each entry and the last entry is reported: with FldNum 3 these
    // are elements 4 and 5. The index needs FldNum to be at least 1, hence the error returns
    // above.
    TKerCurrView c = KerCurr();
    return "ok " + std::to_string(c.Flds[2 * c.FldNum - 2]) + " " +
           std::to_string(c.Flds[2 * c.FldNum - 1]);
  }
  if (cmd == "eq") {
    if (f.size() != 3) return "error usage";
    return StringEq(UnicodeToIso(Utf8ToUnicode(f[1])).c_str(),
                    UnicodeToIso(Utf8ToUnicode(f[2])).c_str())
               ? "1"
               : "0";
  }
  return "error usage";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // DbaseInfo is a plain global pointer to this object, so desc must stay alive until main
  // returns.
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  DbaseInfo = desc.get();
  std::string cmd = argv[1];
  bool opt = true;
  std::vector<std::string> dfs, pos;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-opt") {
      // With another command --df is taken as a positional argument, so `tree-all --df A FILE` has
      // three of them and ends in the usage text.
      opt = false;
    } else if (a == "--df" && i + 1 < argc && cmd == "tree") {
      for (const std::string& d : Split(argv[++i], ','))
        if (!d.empty()) dfs.push_back(d);
    } else {
      pos.push_back(a);
    }
  }
  if (cmd == "names") {
    if (!pos.empty() || !opt) return Usage();
    init_comp(true);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::printf("%s\n", Names(Split(line, '\t')).c_str());
    }
    return 0;
  }
  if (cmd == "tree") {
    if (pos.size() != 1) return Usage();
    TKerKerd* k = nullptr;
    int r = BuildTree(opt, dfs, pos[0], &k);
    // -1 must be tested first, since the next test takes a non-zero value as a builder error. A
    // refused tree is still a result: it is printed and the exit status is 0.
    if (r == -1) return Usage();
    if (r) {
      std::printf("error %d\ntext %s\n", r, ErrText().c_str());
      return 0;
    }
    // Going through uint16_t keeps the size positive when its top bit is set: 0x9000 stays 36864
    // and is not sign-extended to a huge size_t.
    size_t size = size_t(uint16_t(k->Size));
    std::printf("ok %zu\nhex %s\n", size, Hex(k, size).c_str());
    std::wstring w = QRunExplainString(k, nullptr, nullptr);
    std::string s = UnicodeToUtf8(w);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::free(k);
    return 0;
  }
  if (cmd == "tree-all") {
    if (pos.size() != 1) return Usage();
    std::ifstream in(pos[0]);
    if (!in) return 2;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      // Each line is counted, even a malformed one, so the number printed is the line number in
      // FILE and a failure doesn't stop the run.
      ++n;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line is "DF,DF<tab>EXPR"; without a tab the whole line is the expression and no data
      // file is named.
      size_t tab = line.find('\t');
      std::vector<std::string> d;
      if (tab != std::string::npos)
        for (const std::string& x : Split(line.substr(0, tab), ','))
          if (!x.empty()) d.push_back(x);
      std::string expr = tab == std::string::npos ? line : line.substr(tab + 1);
      TKerKerd* k = nullptr;
      int r = BuildTree(opt, d, expr, &k);
      if (r == -1) {
        std::printf("%d\terror usage\n", n);
      } else if (r) {
        std::printf("%d\terror %d\n", n, r);
      } else {
        size_t size = size_t(uint16_t(k->Size));
        std::printf("%d\tok %zu %s\n", n, size, Hex(k, size).c_str());
        std::free(k);
      }
    }
    std::printf("done %d\n", n);
    return 0;
  }
  return Usage();
}
