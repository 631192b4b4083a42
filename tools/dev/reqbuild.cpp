// reqbuild: prints the request body a request builder makes (findkeyrec.h), from its code word
// on, as one line of lowercase hex.
//
//   reqbuild --wqm FILE COMMAND ARGS...
//     find TYPE [--maxnum N] [--keynum N] [--needth 0|1] [--flist N] [--lock N] [--df N]... KEY...
//          TYPE and|or|countand|countor; KEY INDEX:TEXT or INDEX@REF
//     find2 AND MAXNUM KEYNUM NEEDTH FLIST LOCK DFS INDEX:TEXT...   (DFS "1,2,3" or "-")
//     idxinfo INDEX | thop TH1 TH2 OP FLIST | dupth TH | thlimit TH MODE FLIST DF...
//     thsort TH FLIST [REF] | thnew FLIST REF... | thproj TH TEXT | qparams TEXT...
//     entry INDEX TEXT    -> "index I trunc T isdref D key HEX"
// The index kinds come from the description module FILE. TEXT is UTF-8, converted to the own
// character set; "\xHH" is one raw own-set byte and "\\" a backslash. REF is a reference text.
// Numbers are decimal or 0x hex. Exit 0; 1 when the builder refuses (its message on stderr);
// 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "findkeyrec.h"
#include "qvunicode.h"
#include "thproj.h"
#include "wdbdesc.h"

namespace {

struct Usage {};
struct Refused {
  std::string msg;
};

void PrintUsage() {
  fprintf(stderr,
          "usage: reqbuild --wqm FILE COMMAND ARGS...\n"
          "  find and|or|countand|countor [--maxnum N] [--keynum N] [--needth 0|1] [--flist N]\n"
          "       [--lock N] [--df N]... INDEX:TEXT|INDEX@REF...\n"
          "  find2 AND MAXNUM KEYNUM NEEDTH FLIST LOCK DFS INDEX:TEXT...\n"
          "  idxinfo INDEX | thop TH1 TH2 OP FLIST | dupth TH | thlimit TH MODE FLIST DF...\n"
          "  thsort TH FLIST [REF] | thnew FLIST REF... | thproj TH TEXT | qparams TEXT...\n"
          "  entry INDEX TEXT\n");
}

long Num(const std::string& s, long lo, long hi) {
  if (s.empty()) throw Usage{};
  char* end = nullptr;
  long v;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    v = strtol(s.c_str() + 2, &end, 16);
  else
    v = strtol(s.c_str(), &end, 10);
  if (*end || v < lo || v > hi || (s[0] == '-' && lo >= 0)) throw Usage{};
  return v;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 with \xHH and \\ to own-set bytes.
std::string OwnText(const std::string& s) {
  std::string out, utf;
  auto flush = [&] {
    if (!utf.empty()) out += UnicodeToVarkona(Utf8ToUnicode(utf));
    utf.clear();
  };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      utf += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      utf += '\\';
      i++;
    } else if (i + 3 < s.size() && s[i + 1] == 'x' && Hex(s[i + 2]) >= 0 &&
               Hex(s[i + 3]) >= 0) {
      flush();
      out += char(Hex(s[i + 2]) * 16 + Hex(s[i + 3]));
      i += 3;
    } else {
      throw Usage{};
    }
  }
  flush();
  return out;
}

CDref Ref(const std::string& s) {
  CDref d;
  if (s.empty()) {
    d.MakeNull();
    return d;
  }
  if (!d.StrToDref(s)) throw Usage{};
  return d;
}

std::string HexLine(const std::vector<uint8_t>& v) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += x[b >> 4];
    s += x[b & 15];
  }
  return s;
}

std::string HexText(const std::string& t) {
  return HexLine(std::vector<uint8_t>(t.begin(), t.end()));
}

// A key text: OwnText, except a reference key ("\x0f" and the reference), whose reference text
// stays plain ASCII as it travels.
std::string KeyText(const std::string& s) {
  if (s.size() > 4 && (s.compare(0, 4, "\\x0f") == 0 || s.compare(0, 4, "\\x0F") == 0))
    return std::string(1, '\x0f') + s.substr(4);
  return OwnText(s);
}

// "INDEX:TEXT" or (when refs) "INDEX@REF" as a key entry.
find_key_rec::key_entry KeyArg(const std::string& a, bool refs) {
  size_t p = a.find_first_of(refs ? ":@" : ":");
  if (p == std::string::npos) throw Usage{};
  int index = int(Num(a.substr(0, p), 0, 0xFFFF));
  if (a[p] == ':') return find_key_rec::key_entry(index, KeyText(a.substr(p + 1)));
  find_key_rec::key_entry e;
  e.set_index(index);
  e.set_dref(Ref(a.substr(p + 1)));
  return e;
}

std::vector<uint8_t> Refuse(const std::vector<uint8_t>& v, const char* msg) {
  if (v.empty()) throw Refused{msg};
  return v;
}

// The runner's default projection request: through one index step, into any data file.
void DefaultProjection(rpThProj* r) {
  std::memset(r, 0, sizeof *r);
  r->Code = srThProj;
  r->ThNum = 0xFFFF;
  std::memset(&r->Dref, 0xFF, sizeof r->Dref);
  for (int i = 0; i < 8; i++) r->ResDfiles[i] = -1;
  for (int i = 0; i < 4; i++) r->ResRtypes[i] = -1;
  r->MaxStep = 1;
  r->ProjNum = 1;
  for (TProj& p : r->Proj) {
    p.Dfile = -1;
    p.Rtype = -1;
    p.Ifile = 0;
    std::memset(p.Fld, 0, sizeof p.Fld);
    std::memset(p.Fld, 0xFF, 4);
  }
  r->FormaList = 0x11FF;
  r->MaxNum = 0xFFFF;
  r->KeyNum = 0xFFFF;
  r->Lock = NO_LOCK_REQ;
}

std::vector<uint8_t> Run(const std::string& cmd, std::vector<std::string> a) {
  using namespace find_key_rec;
  if (cmd == "find") {
    if (a.empty()) throw Usage{};
    flags::SearchType t;
    if (a[0] == "and") t = flags::And;
    else if (a[0] == "or") t = flags::Or;
    else if (a[0] == "countand") t = flags::CountAnd;
    else if (a[0] == "countor") t = flags::CountOr;
    else throw Usage{};
    find_key_rec_builder b(0, t);
    size_t keys = 0;
    for (size_t i = 1; i < a.size(); i++) {
      const std::string& s = a[i];
      if (s.compare(0, 2, "--") == 0) {
        if (i + 1 >= a.size()) throw Usage{};
        const std::string& v = a[++i];
        if (s == "--maxnum") b.set_maxnum(uint16_t(Num(v, 0, 0xFFFF)));
        else if (s == "--keynum") b.set_keynum(uint16_t(Num(v, 0, 0xFFFF)));
        else if (s == "--needth") b.set_needth(int(Num(v, 0, 1)));
        else if (s == "--flist") b.set_flist(uint16_t(Num(v, 0, 0xFFFF)));
        else if (s == "--lock") b.set_lock(uint16_t(Num(v, 0, 0xFFFF)));
        else if (s == "--df") b.filter(unsigned(Num(v, 0, 255)));
        else throw Usage{};
        continue;
      }
      b.push_back(KeyArg(s, true));
      keys++;
    }
    if (!keys) throw Usage{};
    return b.bytes();
  }
  if (cmd == "find2") {
    if (a.size() < 7) throw Usage{};
    int And = int(Num(a[0], 0, 0xFF));
    uint16_t maxnum = uint16_t(Num(a[1], 0, 0xFFFF)), keynum = uint16_t(Num(a[2], 0, 0xFFFF));
    int needth = int(Num(a[3], 0, 1));
    uint16_t flist = uint16_t(Num(a[4], 0, 0xFFFF)), lock = uint16_t(Num(a[5], 0, 0xFFFF));
    std::vector<uint8_t> dfs;
    if (a[6] != "-") {
      size_t p = 0;
      while (p <= a[6].size()) {
        size_t q = a[6].find(',', p);
        if (q == std::string::npos) q = a[6].size();
        dfs.push_back(uint8_t(Num(a[6].substr(p, q - p), 0, 255)));
        p = q + 1;
      }
    }
    std::vector<int> idx;
    std::vector<std::string> texts;
    for (size_t i = 7; i < a.size(); i++) {
      size_t p = a[i].find(':');
      if (p == std::string::npos) throw Usage{};
      idx.push_back(int(Num(a[i].substr(0, p), 0, 0xFFFF)));
      texts.push_back(OwnText(a[i].substr(p + 1)));
    }
    std::vector<const char*> keys;
    for (const std::string& s : texts) keys.push_back(s.c_str());
    return FindKeyRec2Builder(int(idx.size()), idx.data(), keys.data(), maxnum, keynum, needth,
                              flist, And, int(dfs.size()), dfs.data(), lock)
        .bytes();
  }
  if (cmd == "idxinfo") {
    if (a.size() != 1) throw Usage{};
    return Layout_IdxGetInfo(int16_t(Num(a[0], -32768, 0xFFFF)));
  }
  if (cmd == "thop") {
    if (a.size() != 4) throw Usage{};
    return Layout_ThThOp(uint16_t(Num(a[0], 0, 0xFFFF)), uint16_t(Num(a[1], 0, 0xFFFF)),
                         uint16_t(Num(a[2], 0, 0xFFFF)), uint16_t(Num(a[3], 0, 0xFFFF)));
  }
  if (cmd == "dupth") {
    if (a.size() != 1) throw Usage{};
    return Layout_DupTh(uint16_t(Num(a[0], 0, 0xFFFF)));
  }
  if (cmd == "thlimit") {
    if (a.size() < 3) throw Usage{};
    std::vector<int16_t> dfs;
    for (size_t i = 3; i < a.size(); i++) dfs.push_back(int16_t(Num(a[i], -32768, 0xFFFF)));
    return Refuse(Layout_ThLimit(uint16_t(Num(a[0], 0, 0xFFFF)), uint8_t(Num(a[1], 0, 255)),
                                 int(dfs.size()), dfs.data(), uint16_t(Num(a[2], 0, 0xFFFF))),
                  "too large");
  }
  if (cmd == "thsort") {
    if (a.size() != 2 && a.size() != 3) throw Usage{};
    CDref d;
    d.MakeNull();
    if (a.size() == 3) d = Ref(a[2]);
    TDref* p = d;
    return Layout_ThSort(uint16_t(Num(a[0], 0, 0xFFFF)), uint16_t(Num(a[1], 0, 0xFFFF)), p);
  }
  if (cmd == "thnew") {
    if (a.empty()) throw Usage{};
    std::vector<TDref> refs;
    for (size_t i = 1; i < a.size(); i++) {
      CDref d = Ref(a[i]);
      TDref t;
      std::memset(&t, 0, sizeof t);
      if (TDref* p = d) t = *p;
      refs.push_back(t);
    }
    return Refuse(Layout_ThNew(int(refs.size()), refs.data(), uint16_t(Num(a[0], 0, 0xFFFF))),
                  "too large");
  }
  if (cmd == "thproj") {
    if (a.size() != 2) throw Usage{};
    rpThProj r;
    DefaultProjection(&r);
    r.ThNum = uint16_t(Num(a[0], 0, 0xFFFF));
    std::string key = OwnText(a[1]);
    return Refuse(Layout_ThProj(&r, key.c_str()), "too large");
  }
  if (cmd == "qparams") {
    std::vector<std::string> own;
    for (const std::string& s : a) own.push_back(OwnText(s));
    std::vector<const char*> p;
    for (const std::string& s : own) p.push_back(s.c_str());
    return Refuse(Layout_QRunParams(int(p.size()), p.data()),
                  p.empty() ? "no parameters" : "too large");
  }
  throw Usage{};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 3 || a[0] != "--wqm") {
    PrintUsage();
    return 2;
  }
  DbaseInfo = LoadDBDESCQVM(a[1].c_str());
  if (!DbaseInfo) {
    fprintf(stderr, "reqbuild: %s holds no loadable description module\n", a[1].c_str());
    return 2;
  }
  find_key_rec::UseDescription(DbaseInfo);
  std::string cmd = a[2];
  a.erase(a.begin(), a.begin() + 3);
  try {
    if (cmd == "entry") {
      if (a.size() != 2) throw Usage{};
      find_key_rec::key_entry e(int(Num(a[0], -1, 0xFFFF)), KeyText(a[1]));
      printf("index %d trunc %d isdref %d key %s\n", int(e.Index), e.Trunc ? 1 : 0,
             e.IsDref ? 1 : 0, e.IsDref ? "" : HexText(e.Key).c_str());
      return 0;
    }
    std::vector<uint8_t> v = Run(cmd, a);
    printf("%s\n", HexLine(v).c_str());
    return 0;
  } catch (const Usage&) {
    PrintUsage();
    return 2;
  } catch (const Refused& r) {
    fprintf(stderr, "%s\n", r.msg.c_str());
    return 1;
  } catch (const std::logic_error& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
