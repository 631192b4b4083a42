// qcomp: compiles search-language texts against the sample description and prints the compiled
// block, its listing, the tokens the parser read, or the failure.
//
//   qcomp [--no-opt] [--cwi] [--tokens] FILE          (FILE "-": standard input)
//   qcomp --batch [--no-opt] [--cwi] [--tokens] LISTFILE
//
// Texts are read as UTF-8 and converted to the own character set (to CWI with --cwi); output is
// UTF-8. Exit status: 0 compiled, 1 refused, 2 a usage or I/O error (--batch: 0 when it ran).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "kercomp.h"
#include "kerkerd.h"
#include "qvunicode.h"
#include "sample_desc.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qcomp [--no-opt] [--cwi] [--tokens] FILE\n"
               "       qcomp --batch [--no-opt] [--cwi] [--tokens] LISTFILE\n");
  return 2;
}

// Replaces what *out held. The file is opened in binary mode, so carriage returns reach the caller
// unchanged; batch mode strips them from the paths itself.
bool ReadAll(const std::string& path, std::string* out) {
  if (path == "-") {
    out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// Keeps a text on one output line. Backslashes are doubled so that a real "\n" in the text can be
// told from an escaped line feed. Tabs are escaped on request, for output whose fields are
// separated by tabs.
std::string Escape(const std::string& s, bool tab) {
  std::string o;
  for (char c : s) {
    if (c == '\n')
      o += "\\n";
    else if (c == '\\')
      o += "\\\\";
    else if (tab && c == '\t')
      o += "\\t";
    else
      o += c;
  }
  return o;
}

// High half of the byte first, so 0x3A is written "3a".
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

struct Options {
  bool opt = true, cwi = false, tokens = false;
};

// The text in the compiler's input character set.
std::string Input(const std::string& utf8, bool cwi) {
  std::wstring w = Utf8ToUnicode(utf8);
  // The options given to Compile must match this choice: text converted here is flagged
  // KERC_OWNSET there, and CWI text is not.
  if (!cwi) return UnicodeToVarkona(w, U2Q_TAB_LF);
  // Two bytes for each wide character and one for the terminator, so ten characters get 21 bytes.
  // The result is taken up to its first NUL.
  std::vector<char> buf(w.size() * 2 + 1);
  UnicodeToCwiStringEx(buf.data(), unsigned(buf.size()), w.c_str(), int(w.size()), 0);
  return std::string(buf.data());
}

// A null kerd means the text was refused and res says why. There is no destructor, so whoever
// receives the outcome must free kerd.
struct Outcome {
  TKerKerd* kerd = nullptr;
  COMP_KERD_RESULT res{};
  std::vector<std::pair<std::string, std::string>> toks;
};

Outcome Compile(const std::string& utf8, const Options& o) {
  Outcome out;
  std::string text = Input(utf8, o.cwi);
  // Recording is switched before the compilation, and off as well as on, so each run follows its
  // own options. The tokens are fetched right after it, before another text is compiled.
  KerCompRecordTokens(o.tokens);
  int flags = (o.cwi ? 0 : KERC_OWNSET) | (o.opt ? KERC_OPTIMISE : 0);
  out.kerd = CompKerdEx(text.c_str(), flags, &out.res);
  if (o.tokens) out.toks = KerCompTokens();
  return out;
}

// The compiler's message is ISO text whichever input set was chosen, so --cwi makes no difference
// here.
std::string Message(const COMP_KERD_RESULT& r) { return UnicodeToUtf8(IsoToUnicode(r.ErrorText)); }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool batch = false;
  std::vector<std::string> pos;
  // A lone "-" is a FILE, meaning standard input; other words starting with a dash are refused
  // when they match no option.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-opt")
      o.opt = false;
    else if (a == "--cwi")
      o.cwi = true;
    else if (a == "--tokens")
      o.tokens = true;
    else if (a == "--batch")
      batch = true;
    else if (a.size() > 1 && a[0] == '-' && a != "-")
      return Usage();
    else
      pos.push_back(a);
  }
  if (pos.size() != 1) return Usage();
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  DbaseInfo = desc.get();

  if (!batch) {
    std::string text;
    if (!ReadAll(pos[0], &text)) return 2;
    Outcome r = Compile(text, o);
    // Printed before the result is looked at, so the tokens recorded for a refused text are shown
    // as well.
    for (const auto& t : r.toks)
      std::printf("tok\t%s\t%s\n", t.first.c_str(), Escape(t.second, false).c_str());
    if (!r.kerd) {
      std::printf("error %d %d %d %d\ntext %s\n", r.res.ErrorCode, r.res.Line, r.res.Column,
                  r.res.ErrPos, Escape(Message(r.res), false).c_str());
      return 1;
    }
    // The cast keeps a size with its top bit set positive: 0x9000 is 36864 bytes.
    size_t size = size_t(uint16_t(r.kerd->Size));
    std::printf("ok %zu\nhex %s\n", size, Hex(r.kerd, size).c_str());
    std::string listing = UnicodeToUtf8(QRunExplainString(r.kerd, nullptr, nullptr));
    std::fwrite(listing.data(), 1, listing.size(), stdout);
    std::free(r.kerd);
    return 0;
  }

  std::string list;
  // The list goes through ReadAll too, so LISTFILE may be "-".
  if (!ReadAll(pos[0], &list)) return 2;
  std::istringstream in(list);
  std::string path;
  int n = 0;
  while (std::getline(in, path)) {
    if (!path.empty() && path.back() == '\r') path.pop_back();
    // Blank lines are skipped and not counted in the final total.
    if (path.empty()) continue;
    std::string text;
    // An unreadable text ends the whole batch without the "done" line, whereas a refused one gets
    // its own error line and the run goes on.
    if (!ReadAll(path, &text)) return 2;
    Outcome r = Compile(text, o);
    if (o.tokens) {
      std::string names;
      for (const auto& t : r.toks) names += (names.empty() ? "" : " ") + t.first;
      std::printf("%s\ttokens\t%s\n", path.c_str(), names.c_str());
    }
    if (r.kerd) {
      size_t size = size_t(uint16_t(r.kerd->Size));
      std::string rule;
      // The compiled block is checked and then listed, as a test of the compiler's output. A
      // non-zero check result puts the broken rule's text after "bad:".
      int c = QRunCheckKerd(r.kerd, size, nullptr, 0, nullptr, 0, &rule);
      char* ex = QRunExplain(r.kerd, nullptr, nullptr);
      std::printf("%s\tok %zu check=%s explain=%s\n", path.c_str(), size,
                  c ? ("bad:" + rule).c_str() : "ok", ex ? "ok" : "null");
      // Freed without a test because free accepts the null that "explain=null" reports.
      std::free(ex);
      std::free(r.kerd);
    } else {
      std::printf("%s\terror %d %d %d %d\t%s\n", path.c_str(), r.res.ErrorCode, r.res.Line,
                  r.res.Column, r.res.ErrPos, Escape(Message(r.res), true).c_str());
    }
    ++n;
  }
  std::printf("done %d\n", n);
  return 0;
}
