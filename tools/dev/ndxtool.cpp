// ndxtool: developer tool of the index engine (create, dump, check and compare set files).
//
//   ndxtool SUBCOMMAND ARGS... [OPTIONS]
// Options (anywhere after the subcommand): --table N=FILE, --keres N, --precise N, --debug,
// --maxlep N, and the subcommands' own. Exit status: 0 done, 1 a check found problems (or a
// command said so), 2 a hard error ("ndxtool: WHAT: error CODE" on stderr), 64 usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dbdesc.h"
#include "fab_vfile.h"
#include "meminfo.h"
#include "ndx.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "sample_desc.h"

namespace {

// Also the status for a malformed input line or script command, so 64 can come after part of the
// input has already been carried out.
constexpr int kUsage = 64;

// The parsed command line. Keys in opt keep their leading dashes, and a repeated option overwrites
// its earlier value, while tables keeps each --table in the order given because LoadTable applies
// them one after another.
struct Args {
  std::string cmd;
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;  // value options
  std::vector<std::string> tables;         // --table N=FILE
  bool debug = false, back = false, raw = false, sorted = false, life = false;
  bool Has(const char* k) const { return opt.count(k) != 0; }
  // The default stands in for an absent option. An option given with an empty value returns that
  // empty text, which Num then refuses.
  std::string Get(const char* k, const std::string& d = "") const {
    auto it = opt.find(k);
    return it == opt.end() ? d : it->second;
  }
};

// Never returns, so callers go on after a failed test without an else branch. With no msg, the
// usage text alone is printed.
[[noreturn]] void Usage(const char* msg = nullptr) {
  if (msg) fprintf(stderr, "ndxtool: %s\n", msg);
  fprintf(stderr,
          "usage: ndxtool create SET [--kind TEXT] | dump SET [PAGE...] | check SET |\n"
          "       compare --ktype T [--ctbl N] [--mode M] [FILE|-] | ctbl N FILE\n"
          "options: --table N=FILE --keres N --precise N --debug --maxlep N\n");
  exit(kUsage);
}

[[noreturn]] void Hard(const std::string& what, int code) {
  fprintf(stderr, "ndxtool: %s: error %d\n", what.c_str(), code);
  exit(2);
}

// Strict parse: the whole string must be consumed and *v is written on success alone. Base 0 lets
// the prefix decide, so "0x20" gives 32 and "010" gives 8, while the default base 10 refuses
// "0x20".
bool ParseLong(const std::string& s, long long* v, int base = 10) {
  if (s.empty()) return false;
  char* end;
  // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
  // otherwise reject a good number.
  errno = 0;
  long long x = strtoll(s.c_str(), &end, base);
  if (*end || errno) return false;
  *v = x;
  return true;
}

// Checks the syntax and ends the program on a bad number. The range is the caller's business, as
// LoadTable shows with its 0 to 255 test.
long long Num(const std::string& s, const char* what, int base = 10) {
  long long v;
  if (!ParseLong(s, &v, base)) Usage((std::string("bad number for ") + what).c_str());
  return v;
}

Args Parse(int argc, char** argv) {
  Args a;
  if (argc < 2) Usage();
  a.cmd = argv[1];
  // Options that take the next argument as their value. --table is handled apart from them because
  // it may be repeated.
  static const char* kValued[] = {"--kind", "--keres", "--precise", "--maxlep", "--ktype", "--ctbl",
                                  "--mode", "--status", "--dtype", "--from", "--limit", "--slice",
                                  "--user"};
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--debug") a.debug = true;
    else if (s == "--back") a.back = true;
    else if (s == "--raw") a.raw = true;
    else if (s == "--sorted") a.sorted = true;
    else if (s == "--life") a.life = true;
    else if (s == "--table") {
      if (++i >= argc) Usage("--table needs N=FILE");
      a.tables.push_back(argv[i]);
    } else if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
      // A lone "--" or "-" and a single-dash word such as "-5" do not get here and count as
      // positional. Lines depends on this for "-" as standard input.
      bool known = false;
      for (const char* k : kValued) known = known || s == k;
      if (!known) Usage(("unknown option " + s).c_str());
      // The next argument is taken whatever it looks like, so "--ctbl -1" works, and "--from
      // --raw" makes "--raw" the start key.
      if (++i >= argc) Usage((s + " needs a value").c_str());
      a.opt[s] = argv[i];
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

// Owns the description that DbaseInfo points to. It is global so that the pointer stays good until
// the process ends.
std::unique_ptr<TDbaseInfo> g_desc;

// Puts a table file into the description under number n, replacing a table already in that slot.
// Works on g_desc directly, so Setup must have created it first.
void LoadTable(const std::string& spec) {
  size_t eq = spec.find('=');
  if (eq == std::string::npos) Usage("--table needs N=FILE");
  long long n = Num(spec.substr(0, eq), "--table");
  if (n < 0 || n > 255) Usage("table number out of range");
  std::ifstream f(spec.substr(eq + 1), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The iterators read the stream buffer directly and leave the stream state alone, so this
  // catches a file that did not open. A short file is caught by the size test.
  if (!f.good() && !f.eof()) Usage("cannot read the table file");
  // 512 words of 2 bytes, the same form the ctbl subcommand writes, so a table written there can
  // be loaded again with --table.
  if (bytes.size() != 1024) Usage("a table file holds 1024 bytes");
  TConvTable t;
  memcpy(t.w, bytes.data(), 1024);
  TDbaseInfo* d = g_desc.get();
  const TConvTable* own = d->Own(t);
  // Slot 0 of ConvTables stands for table number TblOff. Each null put in front lowers TblOff by
  // one, so the tables already there keep their numbers. With TblOff 3 and n 1, two nulls go in,
  // TblOff becomes 1, and the old table 3 sits in slot 2, still 3 - 1.
  while (n < d->TblOff) {
    d->ConvTables.insert(d->ConvTables.begin(), nullptr);
    d->TblOff--;
  }
  size_t i = size_t(n - d->TblOff);
  // A number beyond the last slot extends the vector, and the slots in between stay null.
  if (d->ConvTables.size() <= i) d->ConvTables.resize(i + 1, nullptr);
  d->ConvTables[i] = own;
  if (d->TblNum < i + 1) d->TblNum = uint8_t(i + 1);
}

// Makes the description and the engine's global settings ready before any subcommand runs. The
// description's own table numbers go in first, so that --keres and --precise can replace them.
// RENDEZ_TBL has no option and always follows SortTbl.
void Setup(const Args& a) {
  g_desc = MakeSampleDescription();
  for (auto& t : a.tables) LoadTable(t);
  DbaseInfo = g_desc.get();
  KERES_TBL = g_desc->SortTbl;
  PRECKERES_TBL = g_desc->FindTbl;
  RENDEZ_TBL = g_desc->SortTbl;
  if (a.Has("--keres")) KERES_TBL = int(Num(a.Get("--keres"), "--keres"));
  if (a.Has("--precise")) PRECKERES_TBL = int(Num(a.Get("--precise"), "--precise"));
  if (a.debug) MemInfo.ProgMode |= pmTest2;
  if (a.Has("--maxlep")) WANTED_LEP = unsigned(Num(a.Get("--maxlep"), "--maxlep"));
}

// ---- Notation ----------------------------------------------------------------------------------

std::string TextOut(const std::string& s) {
  std::string o;
  char t[8];
  // Unsigned, because a negative char would be sign-extended in the %02x below and give more than
  // two hex digits.
  for (unsigned char c : s) {
    if (c == '\\') o += "\\\\";
    else if (c >= 0x20 && c <= 0x7E) o += char(c);
    else {
      snprintf(t, sizeof t, "\\x%02x", c);
      o += t;
    }
  }
  return o;
}

// Reverse of TextOut. A backslash must be followed by another one or by x and two hex digits,
// otherwise the result is false and *out holds just the part read so far. Exactly two digits are
// taken: \x4142 is the byte 0x41 followed by the text "42".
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
    } else if (i + 3 < s.size() + 0 && s[i + 1] == 'x' && isxdigit((unsigned char)s[i + 2]) &&
               isxdigit((unsigned char)s[i + 3])) {
      *out += char(strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Layout of the six reference bytes: record number in bytes 0 to 2, low byte first, file number in
// byte 3, uniq in bytes 4 and 5, low byte first. The bytes 05 01 00 02 07 00 print as 2:261:7,
// since 5 + 256 is 261.
std::string DrefOut(const uint8_t* d) {
  uint32_t rec = d[0] | (d[1] << 8) | (uint32_t(d[2]) << 16);
  unsigned df = d[3];
  unsigned uniq = d[4] | (d[5] << 8);
  return std::to_string(df) + ":" + std::to_string(rec) + ":" + std::to_string(uniq);
}

bool DrefIn(const std::string& s, uint8_t* d) {
  unsigned long df, rec, uniq;
  char tail;
  // The extra %c matches when text follows the third number. The count is then 4 instead of 3, and
  // input such as "1:2:3x" is refused.
  if (sscanf(s.c_str(), "%lu:%lu:%lu%c", &df, &rec, &uniq, &tail) != 3) return false;
  // The limits are the widths of the stored fields: one byte, three bytes and two bytes.
  if (df > 255 || rec > 0xFFFFFF || uniq > 0xFFFF) return false;
  d[0] = uint8_t(rec);
  d[1] = uint8_t(rec >> 8);
  d[2] = uint8_t(rec >> 16);
  d[3] = uint8_t(df);
  d[4] = uint8_t(uniq);
  d[5] = uint8_t(uniq >> 8);
  return true;
}

bool IsText(uint16_t kt) { return kt == CSTR_FLD; }

// A key in notation to its stored key part (fields: one, or TEXT and OWNER for connected keys).
bool KeyIn(const NDX_FHD& h, const std::vector<std::string>& f, std::string* out) {
  uint16_t kt = h.ktype;
  out->clear();
  if (f.empty()) return false;
  if (IsText(kt)) {
    if (!TextIn(f[0], out)) return false;
    // The stored text ends at its first null byte, so an escaped \x00 inside the key would cut it
    // short and shift the owner part that follows.
    if (out->find('\0') != std::string::npos) return false;
    // A connected key is the text, a null byte and the owner's six reference bytes: "ab" takes 2 +
    // 1 + 6 = 9 bytes. KeyOut finds the owner by the same layout.
    if (ndx_is_connected(h)) {
      if (f.size() < 2) return false;
      uint8_t d[6];
      if (!DrefIn(f[1], d)) return false;
      out->push_back('\0');
      out->append(reinterpret_cast<char*>(d), 6);
    } else {
      out->push_back('\0');
    }
    return true;
  }
  int size = ndx_type_size(kt);
  if (kt == DREF_FLD || (kt & 0xFF00) == 0x0A00) {
    uint8_t d[6];
    if (!DrefIn(f[0], d)) return false;
    out->assign(reinterpret_cast<char*>(d), 6);
    return true;
  }
  if ((kt & 0xFF00) == VBUFF_FLD) {
    const std::string& x = f[0];
    // Hex digits must come in pairs and fit the field. Fewer are allowed and the rest stays zero:
    // "0102" for a 4-byte key gives 01 02 00 00.
    if (x.size() % 2 || int(x.size() / 2) > size) return false;
    out->assign(size_t(size), '\0');
    for (size_t i = 0; i < x.size() / 2; ++i) {
      if (!isxdigit((unsigned char)x[2 * i]) || !isxdigit((unsigned char)x[2 * i + 1])) return false;
      (*out)[i] = char(strtol(x.substr(2 * i, 2).c_str(), nullptr, 16));
    }
    return true;
  }
  long long v;
  if (!ParseLong(f[0], &v)) return false;
  // The value is copied out of the four bytes of u, so a wider type cannot be served here.
  if (size < 1 || size > 4) return false;
  uint32_t u = uint32_t(v);
  // Copies the first size bytes of u as they lie in memory, so -1 for a 2-byte key is stored as FF
  // FF.
  out->assign(reinterpret_cast<char*>(&u), size_t(size));
  return true;
}

// Turns a stored key back into the notation KeyIn reads. k usually points into a page or key
// buffer, so numbers are copied out with memcpy rather than read through a cast pointer that may
// be misaligned.
std::string KeyOut(const NDX_FHD& h, const char* k) {
  uint16_t kt = h.ktype;
  const uint8_t* u = reinterpret_cast<const uint8_t*>(k);
  if (IsText(kt)) {
    std::string s = TextOut(k);
    // The owner reference starts right after the null that ends the text, hence strlen plus one.
    if (ndx_is_connected(h)) s += "\t" + DrefOut(u + strlen(k) + 1);
    return s;
  }
  if (kt == DREF_FLD || (kt & 0xFF00) == 0x0A00) return DrefOut(u);
  if ((kt & 0xFF00) == VBUFF_FLD) {
    std::string s;
    char t[4];
    for (int i = 0; i < ndx_type_size(kt); ++i) {
      snprintf(t, sizeof t, "%02x", u[i]);
      s += t;
    }
    return s;
  }
  switch (kt) {
    case CHAR_FLD: return std::to_string(int(int8_t(u[0])));
    case INT_FLD: { int16_t v; memcpy(&v, k, 2); return std::to_string(v); }
    case WORD_FLD: { uint16_t v; memcpy(&v, k, 2); return std::to_string(v); }
    case LONG_FLD: { int32_t v; memcpy(&v, k, 4); return std::to_string(v); }
    case DWORD_FLD: case DATE_FLD: { uint32_t v; memcpy(&v, k, 4); return std::to_string(v); }
    default: break;
  }
  // Any other type prints as an unsigned number made of at most its first four bytes. v starts at
  // zero because a shorter key fills just part of it.
  int size = ndx_type_size(kt);
  uint32_t v = 0;
  memcpy(&v, k, size_t(size > 4 ? 4 : size));
  return std::to_string(v);
}

std::string DataOut(const NDX_FHD& h, const uint8_t* d, int len) {
  // In an index with postings, 0xFF in the file number's byte marks a posting list instead of a
  // single reference. The first three bytes are then the count and the four bytes from offset 4
  // the list's number, so 03 00 00 FF 09 00 00 00 prints as list:3:9 on a little-endian machine.
  if (ndx_has_posting(h) && d[3] == 0xFF) {
    uint32_t cnt = d[0] | (d[1] << 8) | (uint32_t(d[2]) << 16);
    int32_t num;
    memcpy(&num, d + 4, 4);
    return "list:" + std::to_string(cnt) + ":" + std::to_string(num);
  }
  // Together with the last branch below, this prints reference data of six bytes or more as a
  // reference for ids outside the super-index range. Everything else reaches the hex loop.
  if ((h.dtype & 0xFF00) == 0x0A00 && len >= 6 && len <= 8 && h.azon < SUPRNDX_ID) return DrefOut(d);
  if (h.azon >= SUPRNDX_ID && h.azon < SPECNDX_ID) {
    // Super-index items hold headers: still shown as hex.
  } else if ((h.dtype & 0xFF00) == 0x0A00 && len >= 6) {
    return DrefOut(d);
  }
  std::string s;
  char t[4];
  for (int i = 0; i < len; ++i) {
    snprintf(t, sizeof t, "%02x", d[i]);
    s += t;
  }
  return s;
}

// Empty fields are kept, so "a", tab, tab, "b" gives three fields. The result always has at least
// one field, which is why callers may read f[0] without a size test.
std::vector<std::string> SplitTab(const std::string& line) {
  std::vector<std::string> f;
  size_t p = 0;
  for (;;) {
    size_t q = line.find('\t', p);
    f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }
  return f;
}

// Reads the input lines (a file, or standard input for "-" or none).
std::vector<std::string> Lines(const Args& a, size_t at) {
  // The whole input is read before the first line is carried out. Blank lines stay in the list, so
  // the line numbers the commands report match the input.
  std::vector<std::string> v;
  std::string line;
  if (a.pos.size() > at && a.pos[at] != "-") {
    std::ifstream f(a.pos[at], std::ios::binary);
    if (!f) Hard("input " + a.pos[at], DF_OPEN_ERR);
    while (std::getline(f, line)) v.push_back(line);
  } else {
    while (std::getline(std::cin, line)) v.push_back(line);
  }
  // Input with CR LF line ends would otherwise carry the CR into the last field, where it breaks a
  // reference or becomes part of a text.
  for (auto& l : v)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  return v;
}

// ---- Sets --------------------------------------------------------------------------------------

bool IsQth(const std::string& p) { return p.size() >= 4 && p.compare(p.size() - 4, 4, ".qth") == 0; }

void CheckSetPath(const std::string& p) {
  if (IsQth(p)) return;
  // The dot must belong to the last path component: "dir.d/set" is refused because its only dot
  // comes before the slash.
  size_t slash = p.rfind('/'), dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    Usage("a set path needs an extension");
}

// True when the sets are open for reading only.
bool g_reading = false;

// mode 0 creates the set, 1 opens it for writing, 2 for reading only: the commands that only read
// take no write lock (they read a set that a program holds, its maker included) and write nothing
// (closing writes: the hit-set file drops its temporary sets).
int OpenSet(const std::string& p, int mode, const char* kind) {
  CheckSetPath(p);
  g_reading = mode == 2;
  // Set before initindexfile so that the access mode is in place when the set is opened.
  it_open_mode = g_reading ? voRd : voRdWr;
  // Mode 2 exists only in this function. initindexfile gets the plain open mode 1, and
  // it_open_mode carries the difference.
  if (g_reading) mode = 1;
  bool qth = IsQth(p);
  bool pos = p.size() > 4 && p.compare(p.size() - 4, 4, ".pos") == 0;
  // Without an explicit kind text, the .qth suffix selects the hit-set text and any other name the
  // index text. Sets named .qth or .pos also get 0 instead of 1 as the last argument.
  int set = initindexfile(p.c_str(), kind ? kind : (qth ? QTH_KIND_TEXT : NDX_KIND_TEXT), mode,
                          (qth || pos) ? 0 : 1);
  if (set < 0) Hard(mode == 0 ? "create" : "open " + p, MI_VAN);
  // Records the hit-set file's number in the global that CloseSets, PrintSets and CmdThmake use.
  if (qth) TH_FILE_ID = set;
  return set;
}

// To be called once the work on a set is done. For a writable set a close error is a hard error,
// so a command does not report success when its last writes failed.
void CloseSets() {
  if (g_reading) return;  // the descriptors go at the exit, nothing is written
  if (int e = closeindexsets(TH_FILE_ID)) Hard("close", e);
}

int CmdCreate(const Args& a) {
  if (a.pos.size() != 1) Usage();
  std::string kind = a.Get("--kind");
  OpenSet(a.pos[0], 0, a.Has("--kind") ? kind.c_str() : nullptr);
  CloseSets();
  return 0;
}

// The end of a chain, NDX_NOREC, prints as -1 instead of a large unsigned number.
long ChainHead(uint32_t f) { return f == NDX_NOREC ? -1 : long(f); }

// Prints the file head, the super index and each index head, then the pages asked for by number.
// The items of a page can be decoded only with the header of the index that owns it, so the owners
// are collected before any page is read.
int CmdDump(const Args& a) {
  if (a.pos.empty()) Usage();
  int set = OpenSet(a.pos[0], 2, nullptr);
  IDATASET* s;
  prepare_set_ptr(set, -1, &s);
  DATAFILE* df = prepare_datf_ptr(s->dat_file);
  const FIX_HEAD& fh = df->file_head;
  printf("file %s numrec %u free %ld numberfree %u\n", a.pos[0].c_str(), fh.numrec,
         ChainHead(fh.free), fh.numberfree);
  const NDX_FHD& sh = s->ndx.ch;
  printf("super %d root %u noofrefs %u\n", sh.azon, rpt_get(sh.root), sh.noofrefs);
  std::vector<int> owner;
  std::vector<NDX_FHD> heads;
  ndx_page_owners(set, &owner, &heads);
  for (auto& h : heads)
    printf("index %d status %u ktype 0x%04x dtype 0x%04x ctbl %d root %u noofrefs %u\n", h.azon,
           h.status, h.ktype, h.dtype, h.ctbl_no, rpt_get(h.root), h.noofrefs);
  for (size_t i = 1; i < a.pos.size(); ++i) {
    long long n = Num(a.pos[i], "PAGE");
    // Pages are numbered from 1, and numrec is the last one that exists.
    if (n < 1 || n > fh.numrec) Hard("page " + a.pos[i], PAGE_NUM_ERR);
    uint8_t buf[NDX_RECL];
    if (int e = dat_read(df, ndx_rec_pos(uint32_t(n)), buf, NDX_RECL)) Hard("page " + a.pos[i], e);
    // A page tagged 0xFE has no items: the four bytes after the tag are the number of the next
    // page in its chain.
    if (buf[0] == 0xFE) {
      uint32_t next;
      memcpy(&next, buf + 1, 4);
      printf("page %lld tag 0xfe next %ld\n", n, ChainHead(next));
      continue;
    }
    // The page structure starts one byte into the record, after the tag.
    const NDX_STACKREC* p = reinterpret_cast<const NDX_STACKREC*>(buf + 1);
    printf("page %lld tag 0x%02x items %u empty %u back %u\n", n, buf[0], p->items, p->empty,
           rpt_get(p->back));
    // owner is indexed by page number, and a page beyond its end counts as unowned. Unowned pages
    // and pages not tagged 0xFF get their summary line but no items.
    int id = size_t(n) < owner.size() ? owner[size_t(n)] : -1;
    if (id < 0 || buf[0] != 0xFF) continue;
    INDEXFILE idx;
    // The super index's header comes from the set itself, the others from the list of heads. Key
    // and data types in this header decide how the item bytes are read below.
    if (id == sh.azon) {
      idx.ch = sh;
    } else {
      for (auto& h : heads)
        if (h.azon == id) idx.ch = h;
    }
    ndx_reset_cursor(&idx);
    // Items are walked only on a page that passes the check, because their positions come from the
    // page's own contents.
    if (ndx_page_valid(&idx, p) != 0) continue;
    for (int it = 0; it < p->items; ++it) {
      const char* k;
      const uint8_t* d;
      if (!prepare_key_dref_ptr(&idx, p, it, &k, &d)) break;
      printf("item %d child %u key %s data %s\n", it, prepare_go_ptr(&idx, p, it),
             KeyOut(idx.ch, k).c_str(), DataOut(idx.ch, d, ndx_data_len(&idx, d)).c_str());
    }
  }
  CloseSets();
  return 0;
}

// Prints every problem found, or "ok", and answers 1 if there were any. The path's suffix decides
// which kind of rules apply.
int CmdCheck(const Args& a) {
  if (a.pos.size() != 1) Usage();
  int set = OpenSet(a.pos[0], 2, nullptr);
  IDATASET* s;
  prepare_set_ptr(set, -1, &s);
  std::vector<std::string> problems;
  std::string p = a.pos[0];
  int kind = IsQth(p) ? NDX_KIND_QTH : (p.size() > 4 && p.compare(p.size() - 4, 4, ".pos") == 0)
                                           ? NDX_KIND_POS : NDX_KIND_SET;
  ndx_check_set(set, kind, &problems);
  // An index set with a posting file has that file checked too, and its problems get a prefix that
  // tells them apart from those of the set.
  if (kind == NDX_KIND_SET && s->pos_file >= 0) {
    std::vector<std::string> pp;
    ndx_check_set(s->pos_file, NDX_KIND_POS, &pp);
    for (auto& x : pp) problems.push_back("posting file: " + x);
  }
  CloseSets();
  if (problems.empty()) {
    printf("ok\n");
    return 0;
  }
  for (auto& x : problems) printf("%s\n", x.c_str());
  return 1;
}

// Compares pairs of keys without opening a set: a cursor made by hand from --ktype and --ctbl is
// all comp_keys gets. Each line holds two keys split by a tab. A bad pair stops the run with
// status 64 after the earlier results have been printed.
int CmdCompare(const Args& a) {
  if (!a.Has("--ktype") || a.pos.size() > 1) Usage();
  INDEXFILE idx;
  idx.ch.ktype = uint16_t(Num(a.Get("--ktype"), "--ktype", 0));
  idx.ch.ctbl_no = int16_t(Num(a.Get("--ctbl", "-1"), "--ctbl"));
  idx.ch.dtype = DREF_FLD;
  ndx_reset_cursor(&idx);
  int mode = int(Num(a.Get("--mode", "32"), "--mode", 0));
  size_t lineNo = 0;
  for (auto& line : Lines(a, 0)) {
    ++lineNo;
    if (line.empty()) continue;
    auto f = SplitTab(line);
    std::string ka, kb;
    if (f.size() != 2 || !KeyIn(idx.ch, {f[0]}, &ka) || !KeyIn(idx.ch, {f[1]}, &kb)) {
      fprintf(stderr, "ndxtool: line %zu: bad key pair\n", lineNo);
      return kUsage;
    }
    // Eight zero bytes after the stored key keep a read slightly past its end inside the buffer.
    // EntryIn pads its keys in the same way.
    ka.resize(ka.size() + 8, '\0');
    kb.resize(kb.size() + 8, '\0');
    int r = comp_keys(&idx, ka.data(), kb.data(), mode);
    // The result is reduced to its sign, so the output does not depend on how large a difference
    // comp_keys returns.
    printf("%d\n", r < 0 ? -1 : r > 0 ? 1 : 0);
  }
  return 0;
}

int CmdCtbl(const Args& a) {
  if (a.pos.size() != 2) Usage();
  // A number without a table gives status 1 and leaves the output file uncreated.
  const uint16_t* w = ndx_table(int(Num(a.pos[0], "N")));
  if (!w) return 1;
  FILE* f = fopen(a.pos[1].c_str(), "wb");
  // The tests run left to right, so fwrite and fclose never see a null file. fclose is tested
  // because buffered data may be written, and fail, only there.
  if (!f || fwrite(w, 2, 512, f) != 512 || fclose(f) != 0) Hard("ctbl " + a.pos[1], DF_WR_ERR);
  return 0;
}

// The index of a command: the cursor filled for the id.
INDEXFILE Index(int set, int id) {
  INDEXFILE idx;
  // The index is opened before its cursor is filled. A failure of either step is a hard error, so
  // the callers always get a usable cursor.
  if (openindex(set, id) < 0) Hard("index " + std::to_string(id), MI_VAN);
  int e = prepare_ndx_ptr(id, &idx);
  if (e) Hard("index " + std::to_string(id), e);
  return idx;
}

// Tells errors that concern a single entry from those that concern the file. The former are
// printed with the line and the run goes on; after the latter, going on would mean working on a
// set in an unknown state, so callers stop through Hard.
bool PerLine(int e) {
  switch (e) {
    case KEY_PREP_ERR: case KEY_EXIST_ERR: case KEY_NOTEX_ERR: case DREF_EXIST_ERR:
    case DREF_NOTEX_ERR: case DREF_LAST: case POST_NUM_ERR: case ITEM_NUM_ERR:
      return true;
    default:
      return false;
  }
}

// A line of add/del/find: the key part and the dref (all zero when absent and allowed).
bool EntryIn(const NDX_FHD& h, const std::vector<std::string>& f, bool needDref, std::string* key,
             uint8_t* dref) {
  // The whole buffer is cleared, not just six bytes, since callers pass it on as index data, which
  // may be longer than a reference.
  memset(dref, 0, NDX_MAX_DATA);
  size_t keyFields = ndx_is_connected(h) ? 2 : 1;
  // When both key and data are references, one field serves as both: the line "2:261:7" enters
  // that reference under itself. CmdThmake's unsorted sets take such lines.
  if (h.ktype == DREF_FLD && (h.dtype & 0xFF00) == 0x0A00 && f.size() == 1 && needDref) {
    if (!DrefIn(f[0], dref)) return false;
    key->assign(reinterpret_cast<char*>(dref), 6);
    return true;
  }
  if (f.size() < keyFields) return false;
  std::vector<std::string> kf(f.begin(), f.begin() + long(keyFields));
  if (!KeyIn(h, kf, key)) return false;
  if (f.size() > keyFields) {
    // Nothing may follow the reference. A connected key thus takes three fields (text, owner,
    // reference), a plain one two.
    if (f.size() != keyFields + 1 || !DrefIn(f[keyFields], dref)) return false;
  } else if (needDref) {
    return false;
  }
  key->resize(key->size() + 8, '\0');
  return true;
}

// Requires a set and a second argument, so the callers may read pos[1] without testing for it.
int OpenFor(const Args& a, int mode = 1) {
  if (a.pos.size() < 2) Usage();
  return OpenSet(a.pos[0], mode, nullptr);
}

int CmdMakeindex(const Args& a) {
  if (a.pos.size() != 2 || !a.Has("--ktype")) Usage();
  int set = OpenFor(a);
  int id = int(Num(a.pos[1], "ID"));
  // Parsed with base 0, as are the status and data type, so they can be written in hex the way
  // dump prints them.
  uint16_t kt = uint16_t(Num(a.Get("--ktype"), "--ktype", 0));
  int ctbl = int(Num(a.Get("--ctbl", "-1"), "--ctbl"));
  uint8_t st = uint8_t(Num(a.Get("--status", "0"), "--status", 0));
  uint16_t dt = uint16_t(Num(a.Get("--dtype", "0x0A06"), "--dtype", 0));
  int got = makeindex(set, id, kt, dt, ctbl, 0, st, 0);
  int rc = 0;
  // A refused index is an answer, not a hard error: the code goes to standard output, the set is
  // still closed properly and the status is 1.
  if (got < 0) {
    printf("error %d\n", MI_VAN);
    rc = 1;
  } else {
    printf("%d\n", got);
  }
  CloseSets();
  return rc;
}

// Adds one entry for each line, from the file named third or from standard input. Entry errors
// print the line number and the code, and do not change the exit status; a malformed line ends the
// run with 64.
int CmdAdd(const Args& a) {
  int set = OpenFor(a);
  INDEXFILE idx = Index(set, int(Num(a.pos[1], "ID")));
  size_t n = 0;
  for (auto& line : Lines(a, 2)) {
    ++n;
    if (line.empty()) continue;
    std::string key;
    uint8_t dref[NDX_MAX_DATA];
    if (!EntryIn(idx.ch, SplitTab(line), true, &key, dref)) {
      fprintf(stderr, "ndxtool: line %zu: bad entry\n", n);
      exit(kUsage);
    }
    int e = addkey(&idx, dref, key.data());
    if (e && !PerLine(e)) Hard("add line " + std::to_string(n), e);
    if (e) printf("%zu\t%d\n", n, e);
  }
  CloseSets();
  return 0;
}

// Takes the same lines as add. The reference is required here too, because one key may stand for
// several references and deletekey is given both.
int CmdDel(const Args& a) {
  int set = OpenFor(a);
  INDEXFILE idx = Index(set, int(Num(a.pos[1], "ID")));
  size_t n = 0;
  for (auto& line : Lines(a, 2)) {
    ++n;
    if (line.empty()) continue;
    std::string key;
    uint8_t dref[NDX_MAX_DATA];
    if (!EntryIn(idx.ch, SplitTab(line), true, &key, dref)) {
      fprintf(stderr, "ndxtool: line %zu: bad entry\n", n);
      exit(kUsage);
    }
    int e = deletekey(&idx, dref, key.data());
    if (e && !PerLine(e)) Hard("del line " + std::to_string(n), e);
    if (e) printf("%zu\t%d\n", n, e);
  }
  CloseSets();
  return 0;
}

long long g_slice = 0, g_asked = 0;  // the time-slice hook: 1 at every g_slice-th question
// With g_slice 3, the third, sixth and ninth questions answer 1. With 0 the answer is always 0 and
// the questions are not counted.
int SliceHook() { return (g_slice > 0 && ++g_asked % g_slice == 0) ? 1 : 0; }

int CmdDeleteindex(const Args& a) {
  if (a.pos.size() != 2) Usage();
  int set = OpenFor(a);
  int id = int(Num(a.pos[1], "ID"));
  INDEXFILE idx = Index(set, id);
  g_slice = a.Has("--slice") ? Num(a.Get("--slice"), "--slice") : 0;
  X_PckTimeOver = SliceHook;
  int mode = id >= SPECNDX_ID ? 0 : 1;
  long calls = 0;
  int r;
  // An answer of 2 means the deletion is not finished, so the call is repeated with the same
  // cursor and mode. The printed number of calls shows how often a given --slice split the work.
  do {
    ++calls;
    r = deleteindex(&idx, mode);
  } while (r == 2);
  if (r != 0) Hard("deleteindex", PAGE_NUM_ERR);
  printf("calls %ld\n", calls);
  CloseSets();
  return 0;
}

// A global buffer, so the directory text outlives UseDir, which hands it to NdxDbDir.
char g_dir[4096];

void UseDir(const Args& a) {
  if (a.pos.empty()) Usage();
  snprintf(g_dir, sizeof g_dir, "%s", a.pos[0].c_str());
  NdxDbDir = g_dir;
}

void PrintSets() {
  // Unused slots have an empty name. The hit-set file is left out because CmdDb prints it on its
  // own "th" line.
  for (int i = 0; i < DBF_NUM; ++i)
    if (DBF_SET[i].fname[0] && i != TH_FILE_ID) printf("set %d %s\n", i, DBF_SET[i].fname);
}

// Creates or opens the index sets of a directory, then the hit-set file. The second step runs only
// if the first succeeded, so the printed code belongs to the first step that failed.
int CmdDb(const Args& a, bool create) {
  if (a.pos.size() != 1) Usage();
  UseDir(a);
  int e = create ? IdxSetCreate(1) : IdxSetOpen();
  if (!e) e = ThSetOpen();
  if (e) {
    printf("error %d\n", e);
    return 1;
  }
  PrintSets();
  printf("th %s\n", ThOpenInfo.path.c_str());
  if (int c = IdxSetClose()) Hard("close", c);
  return 0;
}

// Opens just the hit-set file of a directory and prints what ThSetOpen left in ThOpenInfo. The
// "aside" and "created" lines appear only when they apply.
int CmdThopen(const Args& a) {
  if (a.pos.size() != 1) Usage();
  UseDir(a);
  int e = ThSetOpen();
  if (e) {
    printf("error %d\n", e);
    return 1;
  }
  printf("th %s\nhitsets %d\n", ThOpenInfo.path.c_str(), ThOpenInfo.hitsets);
  if (!ThOpenInfo.aside.empty()) printf("aside %s\n", ThOpenInfo.aside.c_str());
  if (ThOpenInfo.created) printf("created\n");
  if (int c = IdxSetClose()) Hard("close", c);
  return 0;
}

int CmdThmake(const Args& a) {
  if (a.pos.empty() || a.pos.size() > 2) Usage();
  UseDir(a);
  if (int e = ThSetOpen()) {
    printf("error %d\n", e);
    return 1;
  }
  // --sorted picks both the status here and the key type below: sorted sets are keyed by text, the
  // others by the reference itself. Input lines therefore need a text and a reference in the first
  // case, a single reference in the second.
  uint8_t st = a.sorted ? uint8_t(QTH_sorted) : uint8_t(NDX_egyedi);
  if (a.life) st |= NDX_life;
  uint16_t user = uint16_t(a.Has("--user") ? Num(a.Get("--user"), "--user") : 0);
  // No id is chosen here: -1 goes in, and the id makeindex returns is used for the cursor and
  // printed at the end.
  int id = makeindex(TH_FILE_ID, -1, a.sorted ? CSTR_FLD : DREF_FLD, DREF_FLD, RENDEZ_TBL, 0, st, user);
  if (id < 0) {
    printf("error %d\n", MI_VAN);
    IdxSetClose();
    return 1;
  }
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(id, &idx)) Hard("thmake", e);
  size_t n = 0;
  for (auto& line : Lines(a, 1)) {
    ++n;
    if (line.empty()) continue;
    std::string key;
    uint8_t dref[NDX_MAX_DATA];
    if (!EntryIn(idx.ch, SplitTab(line), true, &key, dref)) {
      fprintf(stderr, "ndxtool: line %zu: bad entry\n", n);
      exit(kUsage);
    }
    int e = addkey(&idx, dref, key.data());
    if (e && !PerLine(e)) Hard("thmake line " + std::to_string(n), e);
    if (e) printf("%zu\t%d\n", n, e);
  }
  printf("id %d\n", id);
  if (int c = IdxSetClose()) Hard("close", c);
  return 0;
}

// ---- run: a script of operations and transactions ----------------------------------------------
int g_tr = 0;  // the transaction being run (from 1)
// Flushed at once, so the marks already printed are not lost if the process is ended abruptly in
// the middle of a transaction.
void Mark(const std::string& m) {
  printf("%s\n", m.c_str());
  fflush(stdout);
}
// The end-of-transaction hook. The mark is printed before NdxTrEnd starts, and "done" only after
// fc_end has returned 0, so a "commit" with no "done" shows that the end was begun but not
// reported as successful.
int RunEnd() {
  Mark("commit " + std::to_string(g_tr));
  return NdxTrEnd();
}

int CmdRun(const Args& a) {
  if (a.pos.empty() || a.pos.size() > 2) Usage();
  int set = OpenSet(a.pos[0], 1, nullptr);
  ndx_install_tr_hooks();
  // Assigned after ndx_install_tr_hooks, so that RunEnd is the end hook in force whatever that
  // call installed.
  FcEndF = RunEnd;
  // True between a begin and its commit or rollback. The end of the script uses it to find a
  // transaction left unfinished.
  bool open = false;
  size_t n = 0;
  // Reports a failed operation under the current line's number. Success prints nothing, so a
  // missing line means the operation went through.
  auto answer = [&](int e) {
    if (e) {
      printf("%zu\t%d\n", n, e);
      fflush(stdout);
    }
  };
  // The cursor of an index, opened when the set has not opened it yet.
  auto get = [&](int id, INDEXFILE* idx) {
    int e = prepare_ndx_ptr(id, idx);
    if (e && openindex(set, id) >= 0) e = prepare_ndx_ptr(id, idx);
    else if (e && MI_VAN) e = MI_VAN;
    return e;
  };
  for (auto& line : Lines(a, 1)) {
    ++n;
    if (line.empty()) continue;
    auto f = SplitTab(line);
    const std::string& c = f[0];
    if (c == "begin") {
      if (fc_begin() != 0) Hard("begin", OTHER_NDX_ERR);
      open = true;
      Mark("begin " + std::to_string(++g_tr));
    } else if (c == "commit") {
      int e = fc_end();
      open = false;
      if (e == 0) Mark("done " + std::to_string(g_tr));
      else answer(e);
    } else if (c == "rollback") {
      // fc_cancel does not close the transaction by itself here: fc_end must still follow, just as
      // at the end of the script.
      fc_cancel();
      fc_end();
      open = false;
      Mark("rollback " + std::to_string(g_tr));
    } else if (c == "flush") {
      answer(IdxSetFlush());
    } else if ((c == "add" || c == "del") && f.size() >= 3) {
      INDEXFILE idx;
      int id = int(Num(f[1], "ID"));
      if (int e = get(id, &idx)) {
        answer(e);
        continue;
      }
      // After the command and the id, the fields have the form of a line for the add subcommand,
      // so EntryIn reads them unchanged.
      std::vector<std::string> rest(f.begin() + 2, f.end());
      std::string key;
      uint8_t dref[NDX_MAX_DATA];
      if (!EntryIn(idx.ch, rest, true, &key, dref)) {
        fprintf(stderr, "ndxtool: line %zu: bad entry\n", n);
        exit(kUsage);
      }
      answer(c == "add" ? addkey(&idx, dref, key.data()) : deletekey(&idx, dref, key.data()));
    } else if ((c == "cadd" || c == "cdel") && f.size() >= 5) {
      // Fields: id, reference, owner, then one or more texts. Each text is joined with the same
      // owner into a connected key, and the whole group goes to the engine in one call.
      uint8_t dref[NDX_MAX_DATA] = {}, owner[6];
      std::string t;
      if (!DrefIn(f[2], dref) || !DrefIn(f[3], owner)) Usage("bad reference");
      std::vector<std::string> group;
      for (size_t i = 4; i < f.size(); ++i) {
        if (!TextIn(f[i], &t)) Usage("bad text");
        group.push_back(connected_key(t.c_str(), owner));
      }
      int id = int(Num(f[1], "ID"));
      // The cursor is not used afterwards. Filling it makes get open the index if needed, since
      // it_caddkey and it_cdeletekey are given just the id.
      INDEXFILE idx;
      get(id, &idx);
      answer(c == "cadd" ? it_caddkey(id, dref, group) : it_cdeletekey(id, dref, group));
    } else if (c == "connkey" && f.size() >= 5) {
      // Fields: id, owner, lead text or "-", old list, new list. A list is a count followed by
      // that many texts, or "-". With the fields 5, 1:7:0, -, 1, x, 2, a, b there is no lead, the
      // old list is x and the new one is a and b.
      int id = int(Num(f[1], "ID"));
      uint8_t owner[6];
      if (!DrefIn(f[2], owner)) Usage("bad reference");
      std::string lead;
      bool hasLead = f[3] != "-";
      if (hasLead && !TextIn(f[3], &lead)) Usage("bad text");
      size_t i = 4;
      // Reads one list and moves the shared position i past it, so the second call continues where
      // the first stopped. A "-" returns false and becomes a null pointer in it_connkey, unlike a
      // count of 0, which passes an empty list.
      auto list = [&](std::vector<std::string>* out) {
        if (i >= f.size()) Usage("connkey needs its counts");
        if (f[i] == "-") {
          ++i;
          return false;
        }
        long long cnt = Num(f[i++], "count");
        for (long long k = 0; k < cnt; ++k) {
          if (i >= f.size()) Usage("connkey: fewer texts than counted");
          std::string t;
          if (!TextIn(f[i++], &t)) Usage("bad text");
          out->push_back(t);
        }
        return true;
      };
      std::vector<std::string> oldv, newv;
      // The order matters: the old list stands before the new one in the line.
      bool hasOld = list(&oldv), hasNew = list(&newv);
      INDEXFILE idx;
      get(id, &idx);
      answer(it_connkey(id, hasLead ? lead.c_str() : nullptr, hasOld ? &oldv : nullptr,
                        hasNew ? &newv : nullptr, owner));
    } else if (c == "makeindex" && f.size() == 5) {
      // Needs exactly id, key type, table and status; the data type is fixed to references. A
      // created index prints nothing.
      int id = makeindex(set, int(Num(f[1], "ID")), uint16_t(Num(f[2], "KTYPE", 0)), DREF_FLD,
                         int(Num(f[3], "CTBL")), 0, uint8_t(Num(f[4], "STATUS", 0)), 0);
      if (id < 0) answer(MI_VAN);
    } else if (c == "deleteindex" && (f.size() == 2 || f.size() == 3)) {
      int id = int(Num(f[1], "ID"));
      g_slice = f.size() == 3 ? Num(f[2], "SLICE") : 0;
      // Restarts the count, so the slicing of each deletion in a script does not depend on the
      // ones before it.
      g_asked = 0;
      X_PckTimeOver = SliceHook;
      INDEXFILE idx;
      if (int e = get(id, &idx)) {
        answer(e);
        continue;
      }
      long calls = 0;
      int r;
      do {
        ++calls;
        r = deleteindex(&idx, id >= SPECNDX_ID ? 0 : 1);
      } while (r == 2);
      if (r) answer(PAGE_NUM_ERR);
      else Mark("deleteindex " + std::to_string(id) + " calls " + std::to_string(calls));
    } else {
      fprintf(stderr, "ndxtool: line %zu: unknown command\n", n);
      exit(kUsage);
    }
  }
  // A transaction still open at the end of the script is rolled back, so nothing is committed
  // without a commit line.
  if (open) {
    fc_cancel();
    fc_end();
    Mark("rollback " + std::to_string(g_tr));
  }
  CloseSets();
  return 0;
}

// Looks up each line's key and prints the entry found, or "-" and the error code, so every
// non-blank line gives one line of output. The set is opened for reading only.
int CmdFind(const Args& a) {
  int set = OpenFor(a, 2);
  INDEXFILE idx = Index(set, int(Num(a.pos[1], "ID")));
  int mode = int(Num(a.Get("--mode", "32"), "--mode", 0));
  size_t n = 0;
  for (auto& line : Lines(a, 2)) {
    ++n;
    if (line.empty()) continue;
    std::string key;
    uint8_t dref[NDX_MAX_DATA];
    // The reference may be left out here; it is then passed to findkey as zeros.
    if (!EntryIn(idx.ch, SplitTab(line), false, &key, dref)) {
      fprintf(stderr, "ndxtool: line %zu: bad entry\n", n);
      exit(kUsage);
    }
    // findkey gets a writable buffer with room for the longest key part, because the key printed
    // afterwards is read from it and not from the input line.
    char kb[NDX_MAX_KEYPART + 16] = {};
    memcpy(kb, key.data(), key.size() < sizeof kb ? key.size() : sizeof kb);
    int e = findkey(&idx, dref, kb, mode);
    if (e && !PerLine(e)) Hard("find line " + std::to_string(n), e);
    if (e)
      printf("-\t%d\n", e);
    else
      printf("%s\t%s\n", KeyOut(idx.ch, kb).c_str(), DrefOut(dref).c_str());
  }
  CloseSets();
  return 0;
}

int CmdWalk(const Args& a) {
  if (a.pos.size() != 2) Usage();
  int set = OpenFor(a, 2);
  INDEXFILE idx = Index(set, int(Num(a.pos[1], "ID")));
  // -1 stands for no limit, while --limit 0 prints no entries.
  long long limit = a.Has("--limit") ? Num(a.Get("--limit"), "--limit") : -1;
  int dir = a.back ? -1 : 1;
  int posting = a.raw ? 0 : 1;
  char key[NDX_MAX_KEYPART + 16] = {};
  uint8_t d[NDX_MAX_DATA] = {};
  int e;
  clearkey(&idx);
  // With a start key, searchkey sets the position and the walk then goes forward, even when --back
  // was given. Without one, the first step from the cleared cursor finds the first entry in the
  // chosen direction.
  if (a.Has("--from")) {
    std::string k;
    if (!KeyIn(idx.ch, SplitTab(a.Get("--from")), &k)) Usage("bad --from key");
    memcpy(key, k.data(), k.size() < sizeof key ? k.size() : sizeof key);
    e = searchkey(&idx, d, key);
    dir = 1;
    // For --raw the entry just found is read again with direction 0 and posting 0, so the first
    // line shows the stored data like the lines after it.
    if (e == 0 && a.raw) e = nextprev_exp(&idx, d, nullptr, key, 0, 0);
  } else {
    e = nextprev_exp(&idx, d, nullptr, key, posting, dir);
  }
  long long lines = 0;
  // The first entry has been fetched already, so the loop prints and then steps.
  while (e == 0 && (limit < 0 || lines < limit)) {
    // Only a raw walk prints a posting list as one item. Eight bytes cover its count, its marker
    // and its number.
    std::string data = (a.raw && ndx_has_posting(idx.ch) && d[3] == 0xFF) ? DataOut(idx.ch, d, 8) : DrefOut(d);
    printf("%s\t%s\n", KeyOut(idx.ch, key).c_str(), data.c_str());
    ++lines;
    e = nextprev_exp(&idx, d, nullptr, key, posting, dir);
  }
  // KEY_NOTEX_ERR is the normal end of the walk, also for an empty index. Any other code is a hard
  // error.
  if (e && e != KEY_NOTEX_ERR) Hard("walk", e);
  CloseSets();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  // Must come before the dispatch, since the subcommands depend on the description and the table
  // numbers it sets.
  Setup(a);
  if (a.cmd == "create") return CmdCreate(a);
  if (a.cmd == "dump") return CmdDump(a);
  if (a.cmd == "check") return CmdCheck(a);
  if (a.cmd == "compare") return CmdCompare(a);
  if (a.cmd == "ctbl") return CmdCtbl(a);
  if (a.cmd == "makeindex") return CmdMakeindex(a);
  if (a.cmd == "add") return CmdAdd(a);
  if (a.cmd == "find") return CmdFind(a);
  if (a.cmd == "walk") return CmdWalk(a);
  if (a.cmd == "del") return CmdDel(a);
  if (a.cmd == "deleteindex") return CmdDeleteindex(a);
  if (a.cmd == "dbcreate") return CmdDb(a, true);
  if (a.cmd == "dbopen") return CmdDb(a, false);
  if (a.cmd == "thopen") return CmdThopen(a);
  if (a.cmd == "thmake") return CmdThmake(a);
  if (a.cmd == "run") return CmdRun(a);
  if (false)
    Usage(("subcommand not available yet: " + a.cmd).c_str());
  Usage(("unknown subcommand " + a.cmd).c_str());
}
