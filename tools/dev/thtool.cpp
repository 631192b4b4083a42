// thtool: drives the hit-set primitives on a database.
//
//   thtool run DIR [SCRIPT|-] [--node N]
//
// Opens the database DIR as the server does (module, data sets, index sets, hit-set file; the open
// mark set and cleared), runs the script's lines in order with owner node N (default 1), prints
// one result line per line and closes. Fields are separated by one blank; REF is a record
// reference in its text form or `null`; TEXT (always last, to the end of the line) a key in the
// own character set written as ndxtool writes keys (0x20-0x7E as themselves, `\\`, other bytes
// `\xHH`); FLIST a format word in hex; ID a hit-set number.
//   new FLIST SORT        -> new ID            add|del ID REF [TEXT]   -> add|del R
//   add3|del3 ID REF TEXT -> add3|del3 R       key ID REF              -> key R TEXT
//   first ID              -> first REF TEXT | first -
//   next ID REF TEXT      -> next REF TEXT | next -
//   list ID               -> entry REF TEXT ..., listed N
//   size ID -> size N     empty ID -> empty R      kill ID -> kill R      keep ID -> keep R
//   info ID -> info ID status S ktype 0xKKKK dtype 0xDDDD owner N flista 0xFFFF size N | info ID -
// Sets still holding NDX_life are removed at close; kept ones stay in the hit-set file.
// Exit 0 when every line ran; 2 when DIR cannot be opened or closed ("thtool: open: error CODE");
// 64 for usage or a line that does not parse (nothing after it runs).
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dbase.h"
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "hitset.h"
#include "journal.h"
#include "ndx.h"
#include "proghooks.h"
#include "qvfcache.h"
#include "qvpath.h"
#include "serverdb.h"

namespace {

constexpr int kUsage = 64, kOpen = 2;

char g_dbpath[QV_PATH_BUF];
char g_ndxdir[QV_PATH_BUF];
std::string g_module;
uint16_t g_node = 1;

int Usage(const char* why = nullptr) {
  if (why) fprintf(stderr, "thtool: %s\n", why);
  fprintf(stderr, "usage: thtool run DIR [SCRIPT|-] [--node N]\n");
  return kUsage;
}

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// The index sets: opened when their files are there, made otherwise (a database made without
// index sets gets them on its first open, as the server's start-up does).
int OpenIdx() {
  NdxDbDir = g_ndxdir;
  const TDbaseInfo* d = DbaseInfo;
  bool all = true;
  for (int i = 0; d && i < d->IsNum && i < int(d->IsNames.size()); ++i) {
    const char* n = d->IsNames[size_t(i)];
    if (!n || !*n) continue;
    char path[QV_PATH_BUF];
    MakePath(path, n, ftINDEXSET, g_ndxdir);
    if (!Exists(path)) all = false;
  }
  return all ? IdxSetOpen() : IdxSetInit(0);
}

// The server would queue a kill request; the tool kills at once.
void KillNow(PPacket p) {
  struct __attribute__((packed)) {
    uint16_t Code, Num, Th;
  } k;
  if (GetPacketMem(p)->length >= sizeof k) {
    memcpy(&k, p, sizeof k);
    if (k.Num == 1 && k.Th >= SPECNDX_ID) KillTh(k.Th);
  }
  _FreePacket(p);
}

std::string TextOut(const std::string& s) {
  std::string o;
  char t[8];
  for (unsigned char c : s) {
    if (c == '\\')
      o += "\\\\";
    else if (c >= 0x20 && c <= 0x7E)
      o += char(c);
    else {
      snprintf(t, sizeof t, "\\x%02x", c);
      o += t;
    }
  }
  return o;
}

bool TextIn(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      *out += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      *out += '\\';
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] == 'x' && isxdigit((unsigned char)s[i + 2]) &&
               isxdigit((unsigned char)s[i + 3])) {
      *out += char(strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      return false;
    }
  }
  return out->find('\0') == std::string::npos;
}

bool RefIn(const std::string& s, TDref* d) {
  if (s == "null") {
    MakeNullDref(d);
    d->RecId.Dfile = 0;
    return true;
  }
  STRTODREFCTX ctx;
  TDref* r = StrToDref_r(s.c_str(), &ctx);
  if (!r) return false;
  *d = *r;
  return true;
}
std::string RefOut(const TDref& d) { return IsNullDref(&d) ? "null" : Dref2Str(&d); }

bool NumIn(const std::string& s, long min, long max, long* v, int base = 10) {
  if (s.empty()) return false;
  char* end;
  errno = 0;
  long x = strtol(s.c_str(), &end, base);
  if (*end || errno || x < min || x > max) return false;
  *v = x;
  return true;
}

// The key of an entry as printed: a text key up to its zero, a reference key's 6 bytes.
std::string KeyText(int id, const char* key) {
  INDEXFILE idx;
  if (prepare_ndx_ptr(id, &idx) == 0 && idx.ch.ktype != CSTR_FLD) return TextOut(std::string(key, 6));
  return TextOut(std::string(key, strnlen(key, TH_KEY_MAX)));
}

// Splits "a b c rest of line": n fields, then the remainder (after the n-th blank) in *rest.
bool Split(const std::string& line, size_t n, std::vector<std::string>* f, std::string* rest,
           bool* hasRest) {
  f->clear();
  size_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t q = line.find(' ', p);
    f->push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) {
      *hasRest = false;
      rest->clear();
      return i + 1 == n;
    }
    p = q + 1;
  }
  *hasRest = true;
  *rest = line.substr(p);
  return true;
}

// Runs one line; false when it does not parse.
bool RunLine(const std::string& line) {
  std::vector<std::string> f;
  std::string rest;
  bool hasRest = false;
  size_t sp = line.find(' ');
  std::string cmd = line.substr(0, sp);
  long id = 0;
  auto idArg = [&](size_t i) { return f.size() > i && NumIn(f[i], -32768, 65535, &id); };
  if (cmd == "new") {
    long fl, sort;
    if (!Split(line, 3, &f, &rest, &hasRest) || hasRest) return false;
    if (f[1].compare(0, 2, "0x") != 0 || !NumIn(f[1].substr(2), 0, 0xFFFF, &fl, 16) ||
        !NumIn(f[2], 0, 1, &sort))
      return false;
    printf("new %d\n", NewThSet(uint16_t(fl), int(sort), g_node));
    return true;
  }
  if (cmd == "add" || cmd == "del" || cmd == "add3" || cmd == "del3") {
    if (!Split(line, 3, &f, &rest, &hasRest) || !idArg(1)) return false;
    TDref d;
    std::string key;
    if (!RefIn(f[2], &d)) return false;
    if (hasRest && !TextIn(rest, &key)) return false;
    bool three = cmd.size() == 4;
    if (three && !hasRest) return false;
    int add = cmd[0] == 'a';
    char kb[NDX_MAX_KEYPART + 8] = {};
    memcpy(kb, key.data(), key.size() < size_t(TH_KEY_MAX) ? key.size() : size_t(TH_KEY_MAX));
    int r;
    if (three) {
      INDEXFILE idx;
      r = prepare_ndx_ptr(int(id), &idx) == 0 ? ThAddDel3(&idx, &d, kb, add) : 0;
    } else {
      r = ThAddDel(int(id), &d, hasRest ? kb : nullptr, add);
    }
    printf("%s %d\n", cmd.c_str(), r);
    return true;
  }
  if (cmd == "key") {
    TDref d;
    if (!Split(line, 3, &f, &rest, &hasRest) || hasRest || !idArg(1) || !RefIn(f[2], &d)) return false;
    INDEXFILE idx;
    char key[TH_KEY_BUF] = {};
    int r = prepare_ndx_ptr(int(id), &idx) == 0 ? ThKeyStr(&idx, &d, key) : 0;
    printf("key %d %s\n", r, KeyText(int(id), key).c_str());
    return true;
  }
  if (cmd == "first") {
    if (!Split(line, 2, &f, &rest, &hasRest) || hasRest || !idArg(1)) return false;
    TDref d;
    char key[TH_KEY_BUF];
    if (GetThFirst(int(id), &d, key))
      printf("first %s %s\n", RefOut(d).c_str(), KeyText(int(id), key).c_str());
    else
      printf("first -\n");
    return true;
  }
  if (cmd == "next") {
    if (!Split(line, 3, &f, &rest, &hasRest) || !idArg(1)) return false;
    TDref d, nd;
    std::string key;
    if (!RefIn(f[2], &d) || (hasRest && !TextIn(rest, &key))) return false;
    char kb[TH_KEY_BUF] = {}, nk[TH_KEY_BUF];
    memcpy(kb, key.data(), key.size() < size_t(TH_KEY_MAX) ? key.size() : size_t(TH_KEY_MAX));
    if (GetThNext(int(id), &d, kb, &nd, nk))
      printf("next %s %s\n", RefOut(nd).c_str(), KeyText(int(id), nk).c_str());
    else
      printf("next -\n");
    return true;
  }
  if (cmd == "list") {
    if (!Split(line, 2, &f, &rest, &hasRest) || hasRest || !idArg(1)) return false;
    TDref d;
    char key[TH_KEY_BUF];
    long n = 0;
    const char* k = GetThFirst(int(id), &d, key);
    while (k) {
      printf("entry %s %s\n", RefOut(d).c_str(), KeyText(int(id), key).c_str());
      ++n;
      TDref nd;
      char nk[TH_KEY_BUF];
      k = GetThNext(int(id), &d, key, &nd, nk);
      d = nd;
      memcpy(key, nk, sizeof key);
    }
    printf("listed %ld\n", n);
    return true;
  }
  if (cmd == "size" || cmd == "empty" || cmd == "kill" || cmd == "keep" || cmd == "info") {
    if (!Split(line, 2, &f, &rest, &hasRest) || hasRest || !idArg(1)) return false;
    if (cmd == "size") {
      printf("size %d\n", GetThSize(int(id)));
    } else if (cmd == "empty") {
      printf("empty %d\n", SendDeleteindex(int(id), 1));
    } else if (cmd == "kill") {
      printf("kill %d\n", KillTh(int(id)));
    } else if (cmd == "keep") {
      INDEXFILE idx;
      int r = 0;
      if (id >= SPECNDX_ID && prepare_ndx_ptr(int(id), &idx) == 0) {
        NDX_FHD h = idx.ch;
        h.status = uint8_t(h.status & ~NDX_life);
        r = mod_super(&h) == 0 ? 1 : 0;
      }
      printf("keep %d\n", r);
    } else {
      INDEXFILE idx;
      if (prepare_ndx_ptr(int(id), &idx) != 0) {
        printf("info %ld -\n", id);
      } else {
        NDX_FHD h = idx.ch;
        printf("info %ld status %u ktype 0x%04x dtype 0x%04x owner %u flista 0x%04x size %u\n", id,
               unsigned(h.status), unsigned(h.ktype), unsigned(h.dtype), unsigned(h.user),
               unsigned(h.flista), unsigned(h.noofrefs));
      }
    }
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--node") {
      long n;
      if (i + 1 >= argc || !NumIn(argv[++i], 1, 999, &n)) return Usage("--node needs a node number");
      g_node = uint16_t(n);
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 2 || pos.size() > 3 || pos[0] != "run") return Usage();
  std::string dir = pos[1];
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::vector<std::string> lines;
  {
    std::string line;
    if (pos.size() == 3 && pos[2] != "-") {
      std::ifstream in(pos[2], std::ios::binary);
      if (!in) return Usage("cannot read the script");
      while (std::getline(in, line)) lines.push_back(line);
    } else {
      while (std::getline(std::cin, line)) lines.push_back(line);
    }
    for (auto& l : lines)
      if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  snprintf(g_dbpath, sizeof g_dbpath, "%s", dir.c_str());
  snprintf(g_ndxdir, sizeof g_ndxdir, "%s", dir.c_str());
  DbPath = g_dbpath;
  JournalPath = g_dbpath;
  g_module = dir + "/wqm/dbdescx.wqm";
  FcBackF = it_reset_dbfiles;
  JournalOn = 1;
  TDbaseHandle h = serverdb::Handle(domServerDbOpen, g_module.c_str());
  h.IdxSetOpen = OpenIdx;
  if (int e = DbaseOpen(&h)) {
    fprintf(stderr, "thtool: open: error %d\n", e);
    return kOpen;
  }
  HitSetInstall();
  PrgPutBackHook = KillNow;
  PrgActNodeHook = [] { return g_node; };
  int rc = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (!RunLine(lines[i])) {
      fprintf(stderr, "thtool: line %zu does not parse\n", i + 1);
      rc = kUsage;
      break;
    }
    fflush(stdout);
  }
  if (int e = DbaseClose(&h)) {
    fprintf(stderr, "thtool: open: error %d\n", e);
    return rc ? rc : kOpen;
  }
  return rc;
}
