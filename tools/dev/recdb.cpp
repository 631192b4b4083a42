// recdb: a developer tool on a sample database in a directory: records written through the index
// upkeep, the indexes dumped and recomputed from the stored records.
//
//   recdb [--desc FILE.wqm] init DIR
//   recdb [--desc FILE.wqm] run [--keep] [--mode N] [--locked REF[,REF...]] DIR SCRIPT
//   recdb [--desc FILE.wqm] dump DIR [INDEX...]
//   recdb [--desc FILE.wqm] expect DIR
//   recdb [--desc FILE.wqm] records DIR [DF...]
//
// Exit status: 0 when the command ran; 1 when the database cannot be created, opened or closed;
// 2 for a usage or script error; 3 when the record layer reported a misuse (CriticalLabError).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tooldesc.h"
#include "recdisp.h"
#include "recfilt.h"
#include "recdbproj.h"
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "fieldargs.h"
#include "keylist.h"
#include "labrec.h"
#include "qvfcache.h"
#include "qvpath.h"
#include "recidx.h"
#include "sample_desc.h"
#include "wdbdesc.h"

using namespace fieldargs;

namespace {

// An empty reason prints the usage text alone. Returns 2, the exit status for usage and script
// errors.
int Usage(const std::string& why) {
  if (!why.empty()) fprintf(stderr, "recdb: %s\n", why.c_str());
  fprintf(stderr,
          "usage: recdb [--desc FILE.wqm] init DIR\n"
          "       recdb [--desc FILE.wqm] run [--keep] [--mode N] [--locked REF[,REF...]] DIR SCRIPT\n"
          "       recdb [--desc FILE.wqm] dump DIR [INDEX...]\n"
          "       recdb [--desc FILE.wqm] expect DIR\n"
          "       recdb [--desc FILE.wqm] records DIR [DF...]\n"
          "       recdb [--desc FILE.wqm] show DIR REF FORM\n"
          "       recdb [--desc FILE.wqm] packet DIR REF FORM [VDEF]\n"
          "       recdb [--desc FILE.wqm] sort DIR REF DEF\n"
          "       recdb [--desc FILE.wqm] vfield DIR REF DEF\n"
          "       recdb [--desc FILE.wqm] autoid DIR REF\n"
          "       recdb [--desc FILE.wqm] filter DIR [--client N] [--set ID:OWNER:REF[,REF...]]..."
          " [--collect] BODYFILE REF...\n"
          "       recdb [--desc FILE.wqm] filterex DIR [--client N] [--set ID:OWNER:REF[,REF...]]..."
          " BODYFILE REF...\n"
          "       recdb [--desc FILE.wqm] project DIR [--client N] [--set ID:OWNER:REF[,REF...]]..."
          " [--suspend K] [--cancel K] BODYFILE SRC...\n");
  return 2;
}

// DbPath points into this string's buffer, so it must not change while the database is open. Open
// and Init assign it first and set DbPath straight after.
std::string g_dir;

// The conversion works in the context on this stack frame, so its result is copied into a string
// before the frame ends. A null result is shown as "?".
std::string RefText(const TDref& d) {
  DREFTOSTRCTX c;
  const char* s = DrefToStr_r(&d, &c);
  return s ? s : "?";
}

// A directory that can't be opened counts as empty and not existing. If the path is in fact a
// plain file, the mkdir in Init then fails and reports it.
bool IsEmptyDir(const std::string& dir, bool* exists) {
  DIR* d = opendir(dir.c_str());
  *exists = d != nullptr;
  if (!d) return true;
  bool empty = true;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
  closedir(d);
  return empty;
}

// Returns 0 or the first error, with -1 when DIR is not a directory. The data sets are opened
// first, then the index sets, then the cache.
int Open(const std::string& dir) {
  g_dir = dir;
  DbPath = const_cast<char*>(g_dir.c_str());
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (int e = DbDatOpen()) return e;
  if (int e = RecIdxSetsOpen(g_dir.c_str())) return e;
  if (int e = InitFileCache()) return e;
  return 0;
}

// A write-out cut short (the write cache fatal at a transaction's end) left the files half written
// and its image kept for the next open's replay: the close would write over those files (data-set
// tables, index pages, the open mark), and the replay would no longer match them. The database is
// then left without its close, for `sampledb repair`.
int Close() {
  if (fc_state & fcs_FATAL) {
    fprintf(stderr, "recdb: a write-out was cut short: the database is not closed; run sampledb repair %s\n",
            g_dir.c_str());
    return errCacheErr;
  }
  // The indexes are flushed and closed before the data files and the log. The later steps run even
  // when an earlier one failed, and the first failure in this order is returned: codes 0, 5, 7, 0
  // give 5.
  int e = RecIdxSetsFlush();
  int c = RecIdxSetsClose();
  int f = it_flush_dbfiles();
  int l = it_close_log_dat();
  return e ? e : c ? c : f ? f : l;
}

// Returns 1, so a command can report and leave in one statement.
int Fail(const char* what, int e) {
  fprintf(stderr, "recdb: %s: error %d\n", what, e);
  return 1;
}

int Init(const std::vector<std::string>& a) {
  if (a.size() != 1) return Usage("init needs DIR");
  bool exists;
  // Refusing a directory with content keeps init from writing over an existing database.
  if (!IsEmptyDir(a[0], &exists)) return Fail("DIR is not empty", 0);
  if (!exists && mkdir(a[0].c_str(), 0777) != 0) return Fail("cannot make DIR", errno);
  g_dir = a[0];
  DbPath = const_cast<char*>(g_dir.c_str());
  // The data sets must exist and be open before the index sets are made. Close then flushes both,
  // so the new database is left closed for the next command.
  if (int e = DbDatCreate()) return Fail("data sets", e);
  if (int e = DbDatOpen()) return Fail("data sets", e);
  if (int e = RecIdxSetsCreate(g_dir.c_str())) return Fail("index sets", e);
  if (int e = Close()) return Fail("close", e);
  return 0;
}

// ---- Records ------------------------------------------------------------------------------------

uint8_t FileNo(uint8_t df) {
  // Stays 0xFF when the data file has no file number, as the lookup's result is not tested here.
  uint8_t no = 0xFF;
  it_get_file_no(df, &no);
  return no;
}

// Every live record of data file df.
std::vector<TDref> LiveRecords(int df) {
  std::vector<TDref> v;
  uint8_t no;
  if (it_get_file_no(uint8_t(df), &no)) return v;
  pvar_file_param vf = it_get_vfile(no);
  if (!vf) return v;
  uint32_t n = vf->xref_info.xref_num;
  // Record numbers start at 1 and xref_num is an exclusive bound: with 5, records 1 to 4 are
  // tried.
  for (uint32_t r = 1; r < n; r++) {
    TDref d;
    d.RecId.RecNo = r;
    d.RecId.Dfile = uint8_t(df);
    // The record's own UniqNum isn't known yet. The reference collected is therefore the one found
    // in the record read, not this probe, and later comparisons get the stored UniqNum.
    d.UniqNum = 0xFFFF;
    TMemRec m;
    // A record whose size is no more than EMPTY_BODY_SIZE has no content and is passed over. The
    // memory record is released after a failed read too.
    if (ReadDbRec(&m, &d) == 0 && m.DbRec && m.DbRec->CurrSize > EMPTY_BODY_SIZE) v.push_back(m.DbRec->Dref);
    FreeMemRec(&m);
  }
  return v;
}

// Lists the data files of the description that have a file number, in ascending order. It needs an
// open database, so callers run it after Open.
std::vector<int> RecordDataFiles() {
  std::vector<int> v;
  const TDbaseInfo* d = DbaseInfo;
  for (int df = d->DfOff; df < d->DfOff + d->DfNum; df++) {
    uint8_t no;
    if (it_get_file_no(uint8_t(df), &no) == 0) v.push_back(df);
  }
  return v;
}

// Readable is applied first, then quotes and backslashes get a backslash, so a quote inside the
// value doesn't end the quoted text.
std::string Quote(const char* s, size_t n) {
  std::string r = Readable(s, n), out = "\"";
  for (char c : r) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes the record as NUM=VALUE words in field order. A repeated field gives one word for each
// occurrence, so field 3 holding 5 and 7 becomes "3=5 3=7".
std::string FieldsText(PMemRec m) {
  std::string out;
  for (unsigned f = 1; f < 255; f++) {
    TFieldType t = FLD_TYPE(m, f);
    if (t == 0xFFFF || t == 0) continue;
    unsigned size;
    // Occurrences are asked for from 0 upwards until a null address comes back. A field of a
    // non-repeated type leaves the loop after its first value.
    for (unsigned n = 0; const void* p = GetAddrSizeR(m, f, n, &size); n++) {
      const char* c = static_cast<const char*>(p);
      std::string v;
      switch (t) {
        case CSTR_FLD:
        // strnlen stops at the field's size, so text that fills the field without a terminator
        // isn't read past its end.
        case REP_CSTR_FLD: v = Quote(c, strnlen(c, size)); break;
        case DREF_FLD:
        case REP_DREF_FLD: {
          TDref d;
          // Copied, not cast, because the field's data need not be aligned for TDref; a stored
          // reference takes six bytes.
          memcpy(&d, c, 6);
          v = RefText(d);
          break;
        }
        case LONG_FLD:
        case REP_LONG_FLD: {
          int32_t x;
          memcpy(&x, c, 4);
          v = std::to_string(x);
          break;
        }
        default: {
          std::string h;
          // A field of another type is written byte by byte as hex escapes, so 0x0A becomes \x0A.
          for (unsigned k = 0; k < size; k++) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02X", uint8_t(c[k]));
            h += b;
          }
          v = "\"" + h + "\"";
        }
      }
      out += (out.empty() ? "" : " ") + std::to_string(f) + "=" + v;
      if (!IsRepeatedType(t)) break;
    }
  }
  return out;
}

// ---- Indexes ------------------------------------------------------------------------------------

std::vector<int> SetIndexes() {
  // Keeps the indexes whose set lies from IsOff up to, but not including, IsOff + IsNum. With
  // IsOff 2 and IsNum 3 those are sets 2, 3 and 4. The number returned is the position in IfDescs
  // plus IfOff.
  std::vector<int> v;
  const TDbaseInfo* d = DbaseInfo;
  for (int j = 0; j < d->IfNum && size_t(j) < d->IfDescs.size(); ++j) {
    const TNdxDesc& nd = d->IfDescs[size_t(j)];
    if (nd.NdxSet < d->IsOff || nd.NdxSet >= d->IsOff + d->IsNum) continue;
    v.push_back(d->IfOff + j);
  }
  return v;
}

// One line of dump and expect from a key as the index stores it.
std::string EntryLine(int id, const char* key, unsigned len, const TDref& d) {
  // dump and expect both format through here, so equal entries give equal lines and their outputs
  // can be compared. The columns are index, key in hex, record and owner, with "-" where there is
  // no owner.
  PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, id);
  std::string hex, owner = "-";
  if (nd && (nd->Status & NDX_kapcsolodo)) {
    size_t n = strnlen(key, len);
    hex = HexOf(key, n);
    // A linked key is its text, a NUL and the owner's six-byte reference. For a three-character
    // key that takes 10 bytes, with the reference at offset 4; a shorter entry is shown without an
    // owner.
    if (n + 7 <= len) {
      TDref o;
      memcpy(&o, key + n + 1, 6);
      owner = RefText(o);
    }
  } else if (nd && nd->KeyType == CSTR_FLD) {
    hex = HexOf(key, strnlen(key, len));
  } else {
    // Other keys have a fixed width: 4 bytes for a long, 6 for a reference, 8 otherwise or when
    // the index isn't described. b starts zeroed, so a 2-byte key of a long index is printed as 4
    // bytes, the last two being 00.
    unsigned w = nd && nd->KeyType == LONG_FLD ? 4 : nd && nd->KeyType == DREF_FLD ? 6 : 8;
    char b[16] = {};
    memcpy(b, key, len < w ? len : w);
    hex = HexOf(b, w);
  }
  return std::to_string(id) + "\t" + hex + "\t" + RefText(d) + "\t" + owner;
}

// Passed to the walk's callback through its void pointer, since the callback captures nothing.
struct WalkPar {
  int id;
  std::set<std::string>* lines;
};

int Dump(const std::vector<std::string>& a) {
  if (a.empty()) return Usage("dump needs DIR");
  if (int e = Open(a[0])) return Fail("open", e);
  std::vector<int> ids;
  for (size_t i = 1; i < a.size(); i++) {
    long x;
    if (!Number(a[i], -32768, 32767, &x)) return Usage("bad index " + a[i]);
    ids.push_back(int(x));
  }
  if (ids.empty()) ids = SetIndexes();
  // The set sorts the lines as text and drops duplicates, so the output doesn't depend on the
  // order in which the index is walked.
  std::set<std::string> lines;
  for (int id : ids) {
    WalkPar p{id, &lines};
    int e = RecIdxWalk(id, [](const char* k, unsigned len, const TDref* d, void* v) {
      auto* w = static_cast<WalkPar*>(v);
      w->lines->insert(EntryLine(w->id, k, len, *d));
    }, &p);
    if (e) return Fail("index walk", e);
  }
  for (auto& l : lines) printf("%s\n", l.c_str());
  if (int e = Close()) return Fail("close", e);
  return 0;
}

int Expect(const std::vector<std::string>& a) {
  if (a.size() != 1) return Usage("expect needs DIR");
  if (int e = Open(a[0])) return Fail("open", e);
  // The same kind of set as in Dump, filled with keys computed from the records and not read from
  // the indexes. A difference between the two outputs therefore shows an index out of step with
  // its records.
  std::set<std::string> lines;
  for (int df : RecordDataFiles())
    for (TDref d : LiveRecords(df)) {
      TMemRec m;
      if (ReadDbRec(&m, &d)) continue;
      TKeyList l;
      if (CreateKeyList(&m, &l) == 0)
        for (unsigned i = 0; i < l.KeyNum; i++) {
          const TKeyItem* it = KeyListItem(&l, i);
          std::string k(KeyItemKey(it), it->KeyLen);
          if (it->DrefLen) {
            // Rebuilds the stored form of a linked key: the text up to its first NUL, a NUL, and
            // six bytes of reference. EntryLine looks for the owner in just that layout, so the
            // two must change together.
            k = std::string(k.c_str()) + '\0' + std::string(reinterpret_cast<const char*>(KeyItemExtra(it)), 6);
          }
          lines.insert(EntryLine(int(it->IdxFile), k.data(), unsigned(k.size()), d));
        }
      _DelKeyList(&l);
      FreeMemRec(&m);
    }
  for (auto& l : lines) printf("%s\n", l.c_str());
  if (int e = Close()) return Fail("close", e);
  return 0;
}

// The data file numbers are checked before Open, so a bad one is refused with no database opened.
int Records(const std::vector<std::string>& a) {
  if (a.empty()) return Usage("records needs DIR");
  std::vector<int> dfs;
  for (size_t i = 1; i < a.size(); i++) {
    long x;
    if (!Number(a[i], 1, 254, &x)) return Usage("bad data file " + a[i]);
    dfs.push_back(int(x));
  }
  if (int e = Open(a[0])) return Fail("open", e);
  if (dfs.empty()) dfs = RecordDataFiles();
  for (int df : dfs)
    for (TDref d : LiveRecords(df)) {
      TMemRec m;
      if (ReadDbRec(&m, &d)) continue;
      printf("%s\t%s\n", RefText(d).c_str(), FieldsText(&m).c_str());
      FreeMemRec(&m);
    }
  if (int e = Close()) return Fail("close", e);
  return 0;
}

// ---- run ----------------------------------------------------------------------------------------

struct Op {
  int line = 0;
  // The fields are kept as text and parsed again when the operation runs, because a `$N` in them
  // has no record until its line has run.
  std::string op, ref, fields;
  int df = 0;
  long mask = 0;
  std::vector<unsigned> removed;  // set: NUM!
};

std::map<int, TDref> g_added;  // script line -> record added
// Set by ResolveRef when `$N` has no record, and left set until someone clears it. RunOne
// therefore clears it at the start and tests it after each resolving step.
bool g_unresolved = false;
bool g_parsing = false;  // while the script is checked: $N stands for a placeholder reference
std::vector<TDref> g_locked;

// Accepts "null", `$N` or a plain reference. False means bad syntax; a `$N` without a record still
// returns true and is reported through g_unresolved, so a caller that needs the record must test
// both.
bool ResolveRef(const std::string& raw, TDref* d) {
  if (raw == "null") {
    MakeNullDref(d);
    return true;
  }
  if (raw.size() > 1 && raw[0] == '$') {
    long n;
    if (!Number(raw.substr(1), 1, 10000000, &n)) return false;
    auto it = g_added.find(int(n));
    if (it == g_added.end()) {
      g_unresolved = true;
      MakeNullDref(d);
      // While the script is checked no record has been added, so a non-null placeholder lets the
      // fields be parsed as they would be with a real reference.
      if (g_parsing) {
        d->RecId.RecNo = 1;
        d->RecId.Dfile = 1;
        d->UniqNum = 1;
      }
      return true;
    }
    *d = it->second;
    return true;
  }
  return PlainRef(raw, d);
}

// Fields stops at a '}' it doesn't own, so text left over at the top level means an unmatched
// brace. References in the fields are resolved by ResolveRef, which may set g_unresolved though
// this returns true.
bool BuildFields(PMemRec m, const std::string& s, std::string* err) {
  size_t i = 0;
  if (!Fields(s, &i, m, err, ResolveRef)) return false;
  if (i < s.size()) {
    *err = "unexpected '}'";
    return false;
  }
  return true;
}

// Prints what it is told as one tab-separated line, each change being field, reference and reason:
// field 5 with reason 1 ends as "5:REF:1". It returns 0 whatever the changes are.
int LockMsg(const TDref* ref, int n, const REF_FLD_CHG* chg) {
  printf("msg\t%s\t%d", RefText(*ref).c_str(), n);
  for (int i = 0; i < n; i++) printf("\t%u:%s:%u", chg[i].Fld, RefText(chg[i].Dref).c_str(), chg[i].Reason);
  printf("\n");
  return 0;
}

// Simulates records locked by someone else: those named with --locked answer as write-locked,
// others as free. Run installs it when the list isn't empty.
int LockedHook(const TDref* d) {
  for (const TDref& x : g_locked)
    if (DREFEQ(&x, d)) return REC_WRITE_LOCKED;
  return 0;
}

// Checks the whole script before Run opens the database, so a bad line near the end can't leave
// the earlier operations already carried out.
bool ParseScript(std::istream& in, std::vector<Op>* ops, std::string* err) {
  std::string line;
  int no = 0;
  // Clears g_parsing on each way out, including the early error returns. If it stayed set, an
  // unresolved `$N` would get the placeholder at run time.
  struct Parsing {
    Parsing() { g_parsing = true; }
    ~Parsing() { g_parsing = false; }
  } parsing;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, since `$N` goes by the line number in the file.
    no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos || line[b] == '#') continue;
    std::istringstream ls(line.substr(b));
    Op o;
    o.line = no;
    ls >> o.op;
    std::string rest;
    std::getline(ls, rest);
    size_t rb = rest.find_first_not_of(' ');
    rest = rb == std::string::npos ? "" : rest.substr(rb);
    // Moves the next word from rest into *w and leaves rest at the word after it, or empty. False
    // means there was no word, so "12  3=5" gives "12" and leaves "3=5".
    auto word = [&](std::string* w) {
      size_t e = rest.find(' ');
      *w = rest.substr(0, e);
      rest = e == std::string::npos ? "" : rest.substr(rest.find_first_not_of(' ', e) == std::string::npos ? rest.size() : rest.find_first_not_of(' ', e));
      return !w->empty();
    };
    auto bad = [&](const std::string& why) {
      *err = "line " + std::to_string(no) + ": " + why;
      return false;
    };
    TDref dummy;
    if (o.op == "add") {
      std::string dfs;
      long df;
      if (!word(&dfs) || !Number(dfs, 1, 254, &df) || !Dbase_IsDf(DbaseInfo, int(df)) ||
          !_Dbase_RtDesc(_Dbase_DfRt(TDB_df(df))))
        return bad("bad data file");
      o.df = int(df);
      o.fields = rest;
    } else if (o.op == "change" || o.op == "set" || o.op == "put") {
      if (!word(&o.ref) || !ResolveRef(o.ref, &dummy)) return bad("bad reference");
      o.fields = rest;
      if (o.op == "set") {
        // NUM! removes a field.
        std::istringstream fs(rest);
        // Splits `set` words into removals and values: "7! 3=5" puts 7 in removed and keeps "3=5".
        // The values are rejoined with single blanks and replace the fields only if something is
        // to be removed, so a line without removals keeps its exact spacing.
        std::string t, kept;
        bool inq = false;
        for (size_t k = 0; k < rest.size(); k++)
          if (rest[k] == '"' && (k == 0 || rest[k - 1] != '\\')) inq = !inq;
        (void)inq;
        while (fs >> t) {
          long f;
          if (t.size() > 1 && t.back() == '!' && Number(t.substr(0, t.size() - 1), 1, 254, &f))
            o.removed.push_back(unsigned(f));
          else
            kept += (kept.empty() ? "" : " ") + t;
        }
        if (!o.removed.empty()) o.fields = kept;
      }
    } else if (o.op == "del" || o.op == "rawdel") {
      if (!word(&o.ref) || !ResolveRef(o.ref, &dummy) || !rest.empty()) return bad("bad reference");
    } else if (o.op == "conn") {
      std::string m;
      if (!word(&o.ref) || !ResolveRef(o.ref, &dummy) || !word(&m) || !Number(m, 0, 0xFFFF, &o.mask) ||
          !rest.empty())
        return bad("bad conn");
    } else {
      return bad("unknown operation " + o.op);
    }
    // The fields parse (references of later lines resolve later).
    if (o.op == "add" || o.op == "change" || o.op == "set" || o.op == "put") {
      int df = o.df;
      if (!df) {
        ResolveRef(o.ref, &dummy);
        // The data file of a `$N` record isn't known until its line runs, so 0 skips the trial
        // parse and leaves that check to RunOne.
        df = o.ref[0] == '$' ? 0 : dummy.RecId.Dfile;
      }
      if (df) {
        // Built just to try the field syntax against this data file, then thrown away.
        TMemRec m;
        if (!NewMemRec(&m, TDB_df(df))) return bad("cannot make a record");
        std::string e;
        bool ok = BuildFields(&m, o.fields, &e);
        FreeMemRec(&m);
        if (!ok) return bad(e);
      }
    }
    ops->push_back(o);
  }
  // The check sets the flag for each `$N`, since no record exists yet; that mustn't be taken for a
  // failure later.
  g_unresolved = false;
  return true;
}

// Runs one operation and returns its error code. *out receives the record concerned, and *mask the
// connections found by conn.
int RunOne(const Op& o, bool keep, TDref* out, long* mask) {
  g_unresolved = false;
  TDref ref;
  MakeNullDref(&ref);
  if (!o.ref.empty()) ResolveRef(o.ref, &ref);
  // A `$N` whose add failed and was rolled back ends here, before a transaction is begun.
  if (g_unresolved) return INV_REC_NUM;
  std::string err;
  // Wraps fn in a transaction. fc_end is called on each path, after a failed begin and after a
  // cancel too. With --keep a failed operation isn't cancelled, so what it wrote up to the error
  // stays. The operation's own error is returned ahead of the one from fc_end.
  auto tr = [&](auto fn) {
    int e = fc_begin();
    if (e) {
      fc_end();
      return e;
    }
    e = fn();
    if (e && !keep) {
      fc_cancel();
      fc_end();
      return e;
    }
    int x = fc_end();
    return e ? e : x;
  };
  if (o.op == "add") {
    TMemRec m;
    if (!NewMemRec(&m, TDB_df(o.df))) return NO_MEM;
    if (!BuildFields(&m, o.fields, &err) || g_unresolved) {
      FreeMemRec(&m);
      return INV_REC_NUM;
    }
    int e = tr([&] {
      TDref id;
      // Record number 0 asks for a new record, and the write puts the assigned reference into id.
      // It must be copied into the memory record before NewRecIdx, because the index entries point
      // to the record by it.
      id.RecId.RecNo = 0;
      id.RecId.Dfile = uint8_t(o.df);
      id.UniqNum = 0;
      int r = it_write_vrec_id(FileNo(uint8_t(o.df)), &id, m.DbRec->CurrSize, REC_ADDR(m.DbRec), nullptr, nullptr);
      if (r) return r;
      m.DbRec->Dref = id;
      *out = id;
      return NewRecIdx(&m);
    });
    FreeMemRec(&m);
    // The cancelled record no longer exists, so its reference is withdrawn and Run doesn't
    // register it for `$N`. With --keep it stays.
    if (e && !keep) MakeNullDref(out);
    return e;
  }
  *out = ref;
  if (o.op == "conn") {
    TMemRec m;
    int e = ReadDbRec(&m, &ref);
    if (!e) {
      // q goes in as the connections to look for and comes back as those found. The operation only
      // reads, so it runs without a transaction.
      TRecConn q = TRecConn(o.mask);
      e = RecConnSearch(&m, &q);
      *mask = q;
    }
    FreeMemRec(&m);
    return e;
  }
  // Deletes the stored record directly, whereas `del` goes through DelDbRec on the record read.
  if (o.op == "rawdel") {
    return tr([&] {
      uint8_t no = FileNo(ref.RecId.Dfile);
      TDref id = ref;
      return it_del_vrec(no, &id, false);
    });
  }
  return tr([&] {
    TMemRec m;
    int e = ReadDbRec(&m, &ref);
    if (!e) {
      if (o.op == "del") {
        e = DelDbRec(&m);
      } else {
        if (o.op == "change" || o.op == "put") {
          // change and put build a whole new record from the text, so fields not named are absent
          // from it. It takes the stored record's reference, which makes it stand for the same
          // record.
          TMemRec n;
          if (!NewMemRec(&n, TDB_df(ref.RecId.Dfile))) {
            e = NO_MEM;
          } else if (!BuildFields(&n, o.fields, &err) || g_unresolved) {
            e = INV_REC_NUM;
          } else {
            n.DbRec->Dref = m.DbRec->Dref;
            e = o.op == "put" ? PutDbRec(&n) : ChangeDbRec(&n);
          }
          FreeMemRec(&n);
        } else {  // set
          // set alters the record read. The text is first built into t to learn which fields it
          // names; those are deleted from m and the text is then built into m. Without the
          // deletion, repeated fields would keep their old occurrences. A record with 3=5 4=7 and
          // the text "3=9" ends as 4=7 and 3=9.
          TMemRec t;
          if (!NewMemRec(&t, TDB_df(ref.RecId.Dfile)) || !BuildFields(&t, o.fields, &err) || g_unresolved) {
            e = INV_REC_NUM;
          } else {
            // Fields marked NUM! go first, so a field that is both removed and given ends with the
            // given value.
            for (unsigned f : o.removed) DelFld(&m, f);
            unsigned size;
            for (unsigned f = 1; f < 255; f++)
              if (GetAddrSizeR(&t, f, 0, &size)) DelFld(&m, f);
            if (!BuildFields(&m, o.fields, &err)) e = INV_REC_NUM;
            if (!e) e = ChangeDbRec(&m);
          }
          FreeMemRec(&t);
        }
      }
    }
    FreeMemRec(&m);
    return e;
  });
}

int Run(std::vector<std::string> a) {
  bool keep = false;
  std::vector<std::string> pos;
  // -1 means that no mode was given, and __RecProcMode is then left as it was.
  long mode = -1;
  std::string locked;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == "--keep") {
      keep = true;
    } else if (a[i] == "--mode") {
      if (i + 1 >= a.size() || !Number(a[++i], 0, 3, &mode)) return Usage("bad --mode");
    } else if (a[i] == "--locked") {
      if (i + 1 >= a.size()) return Usage("bad --locked");
      locked = a[++i];
    } else {
      pos.push_back(a[i]);
    }
  }
  if (pos.size() != 2) return Usage("run needs DIR and SCRIPT");
  if (!locked.empty()) {
    std::istringstream ls(locked);
    std::string r;
    while (std::getline(ls, r, ',')) {
      TDref d;
      // Plain references only: the list is read before the script, so `$N` has nothing to refer
      // to.
      if (!PlainRef(r, &d)) return Usage("bad --locked reference " + r);
      g_locked.push_back(d);
    }
  }
  std::vector<Op> ops;
  std::string err;
  if (pos[1] == "-") {
    if (!ParseScript(std::cin, &ops, &err)) return Usage(err);
  } else {
    std::ifstream f(pos[1]);
    if (!f) return Usage("cannot read " + pos[1]);
    if (!ParseScript(f, &ops, &err)) return Usage(err);
  }
  if (int e = Open(pos[0])) return Fail("open", e);
  // The hooks are installed once the database is open and before the first operation, so each of
  // them runs with the index upkeep.
  RecIdxInstall();
  RecIdxInstallTrHooks();
  if (mode >= 0) __RecProcMode = TRecProcMode(mode);
  __RecRefLockMsg = LockMsg;
  if (!g_locked.empty()) __RecordHasAnyWriteLock = LockedHook;
  for (const Op& o : ops) {
    TDref out;
    MakeNullDref(&out);
    long mask = 0;
    int e = RunOne(o, keep, &out, &mask);
    // Registers an added record under its script line for later `$N` references. After a failed
    // add without --keep, out is null and nothing is registered.
    if (o.op == "add" && !IsNullDref(&out)) g_added[o.line] = out;
    if (o.op == "conn")
      printf("%d\tconn\t%d\t%ld\n", o.line, e, mask);
    else
      printf("%d\t%s\t%d\t%s\n", o.line, o.op.c_str(), e, IsNullDref(&out) ? "-" : RefText(out).c_str());
    // The loop ends here and Close then refuses to write and returns errCacheErr, so the command
    // exits with 1.
    if (fc_state & fcs_FATAL) break;  // nothing more is written after a cut write-out
    // A misuse reported by the record layer stops the script after the current operation. The
    // database is still closed, but the exit status is 3 whatever Close returns.
    if (CriticalLabError) {
      printf("critical\t%d\n", CriticalLabError);
      fflush(stdout);
      Close();
      return 3;
    }
  }
  fflush(stdout);
  if (int e = Close()) return Fail("close", e);
  return 0;
}

}  // namespace

// The display commands (show, packet, sort, vfield, autoid) on DIR; autoid stores the definition
// record and the record in one transaction, with the index upkeep.
int Display(const std::string& cmd, std::vector<std::string> a) {
  if (a.empty()) return Usage(cmd + " needs DIR");
  std::string dir = a[0];
  a.erase(a.begin());
  if (int e = Open(dir)) return Fail("open", e);
  RecIdxInstall();
  RecIdxInstallTrHooks();
  // The definition record is written first, then the record itself. If either fails both are
  // cancelled, so a stored definition can't be left without its record.
  recdisp::TWriteBoth write = [](PMemRec def, PMemRec rec) {
    int e = fc_begin();
    if (e) {
      fc_end();
      return e;
    }
    e = ChangeDbRec(def);
    if (!e) e = ChangeDbRec(rec);
    if (e) fc_cancel();
    int x = fc_end();
    return e ? e : x;
  };
  std::string out, err;
  int rc = recdisp::Run(cmd, a, &out, &err, write);
  // Printed before the result is examined, so output made ahead of an error isn't lost.
  fputs(out.c_str(), stdout);
  if (rc == 2) {
    Close();
    return Usage(err);
  }
  if (rc) fprintf(stderr, "recdb: %s\n", err.c_str());
  int c = Close();
  // The command's own error takes precedence; a failure to close is reported when the command
  // itself succeeded.
  if (!rc && c) return Fail("close", c);
  return rc;
}

// The record-filter commands (filter, filterex) on DIR.
int Filter(const std::string& cmd, std::vector<std::string> a) {
  // Follows the same course as Display but installs no index hooks and passes no write function.
  if (a.empty()) return Usage(cmd + " needs DIR");
  std::string dir = a[0];
  a.erase(a.begin());
  if (int e = Open(dir)) return Fail("open", e);
  std::string out, err;
  int rc = recfilt::Run(cmd, a, &out, &err);
  fputs(out.c_str(), stdout);
  // Result 2 is a usage error found after the database was opened, so it is closed before the
  // usage text is printed.
  if (rc == 2) {
    Close();
    return Usage(err);
  }
  if (rc) fprintf(stderr, "recdb: %s\n", err.c_str());
  int c = Close();
  if (!rc && c) return Fail("close", c);
  return rc;
}

// The projection command on DIR.
int Project(std::vector<std::string> a) {
  if (a.empty()) return Usage("project needs DIR");
  std::string dir = a[0];
  a.erase(a.begin());
  if (int e = Open(dir)) return Fail("open", e);
  std::string out, err;
  // RefText is handed over so that references in the projection are written in the same form as in
  // the other commands.
  int rc = recproj::Run(a, &out, &err, RefText);
  fputs(out.c_str(), stdout);
  if (rc == 2) {
    Close();
    return Usage(err);
  }
  int c = Close();
  // A close error counts only when the projection succeeded; otherwise its own result becomes the
  // exit status.
  if (!rc && c) return Fail("close", c);
  return rc;
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Declared here because it owns the sample description, which must outlast the command that runs
  // below.
  std::unique_ptr<TDbaseInfo> sample;
  // Works on the argument list before the command word is taken from it, so --desc comes ahead of
  // the command.
  if (!tooldesc::UseDescription("recdb", &a, &sample)) return 2;
  if (a.empty()) return Usage("");
  std::string cmd = a[0];
  a.erase(a.begin());
  if (cmd == "init") return Init(a);
  if (cmd == "run") return Run(a);
  if (cmd == "dump") return Dump(a);
  if (cmd == "expect") return Expect(a);
  if (cmd == "records") return Records(a);
  if (recdisp::IsCommand(cmd)) return Display(cmd, a);
  if (recfilt::IsCommand(cmd)) return Filter(cmd, a);
  if (recproj::IsCommand(cmd)) return Project(a);
  return Usage("unknown command " + cmd);
}
