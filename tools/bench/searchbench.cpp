// searchbench: the key search of the index service against SQLite on the same keys.
//
//   searchbench DIR [--books N] [--queries M] [--seed S] [--runs R] [--kinds K,K...]
//                                                   (defaults 20000, 1000, 1, 3, every kind)
//
// DIR is a database made by `sampledb create` (the catalogue loaded or not); the books stay in
// it, so a run on a DIR that an earlier run used searches among both runs' books. The run:
//   1. adds N generated books (data file 48: CIM of 1-6 words drawn with a Zipf-like frequency
//      from a fixed vocabulary of 3000 lowercase words, EVSZAM a year 1800-2020, a unique
//      13-digit ISBN), each with one copy (data file 63: LELTARI "BX-" and 7 digits, DOKUMENTUM
//      the book), through the storage engine with key upkeep, 1000 records to a file-cache
//      transaction;
//   2. writes DIR/searchbench.sqlite: table k(ndx, ck, fk, dref) from a walk of the indexes 36,
//      49, 50 and 62, where ck and fk are the key's weights under the search table and under the
//      precise table (ndx_key_weights: SQLite's byte order is the engine's order), with an index
//      on (ndx, ck);
//   3. runs M queries of each kind, drawn from the generated books with the seed, in both
//      engines: exact (a word, index 50), and2 (two words of one title), or2 (two words),
//      prefix (the first three letters of a word, truncated), interval (years Y to Y+K, index
//      49), countand (two words of one title, a count), isbn (index 62). The engine gets each
//      as a find request through X_ServPackIdx (the put-back queue served until the answer, the
//      time slice never over), its result set is read back and killed; SQLite runs the same
//      selection into a temporary table and reads it back, twice: as a plain program runs it
//      (autocommit, the default 2 MB cache: "ratio_as_shipped") and fairly (the kind's queries in
//      one transaction, the engine's index cache size: "ratio"). The answers are compared: reference
//      lists, and for a count the engine's count rule (AND: the smallest per-key count, at most
//      MaxNum). Each kind's queries are timed R times (at least 3) on both sides, one side after
//      the other; the rates are medians, the ratios min/median/max over the runs.
// Output, one line each: "searchbench books=N copies=N queries=M seed=S"; per kind
// "searchbench kind=K n=M engine_per_s=R sqlite_per_s=R ratio=X ratio_runs=MIN/MED/MAX
// sqlite_autocommit_per_s=R ratio_as_shipped=X hits=H load=L..L"; last "searchbench answers=equal
// ratio_min=X.XXX ratio_median=X.XXX ratio_max=X.XXX (over the kinds' medians)". Exit 0 when every answer was
// equal, 1 at the first one that differed (that query on stderr), 2 on an error.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbase.h"
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "findkeyrec.h"
#include "hitset.h"
#include "idxservice.h"
#include "journal.h"
#include "keysearch.h"
#include "labrec.h"
#include "ndx.h"
#include "packet.h"
#include "proghooks.h"
#include "qvdate.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "qvpath.h"
#include "qvunicode.h"
#include "recidx.h"
#include "sample_desc.h"
#include "sampledb_fields.h"
#include "serverdb.h"
#include "srchpck.h"
#include "thcont.h"

namespace {

using find_key_rec::find_key_rec_builder;
using find_key_rec::key_entry;
namespace fk = find_key_rec;

enum { IX_LELTARI = 36, IX_EV = 49, IX_SZAVAK = 50, IX_ISBN = 62 };
enum { BRACKET = 1000, VOCABULARY = 3000, NODE = 1 };

struct TOptions {
  std::string dir;
  long books = 20000, queries = 1000, runs = 3;
  unsigned long seed = 1;
  std::set<std::string> kinds;  // empty: every kind
};

int Usage() {
  std::fprintf(stderr,
               "usage: searchbench DIR [--books N] [--queries M] [--seed S] [--runs R] [--kinds K,K...]\n");
  return 2;
}

bool Num(const char* v, unsigned long max, unsigned long* out) {
  if (!v || !*v || *v == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(v, &end, 10);
  if (errno || *end || n > max) return false;
  *out = n;
  return true;
}

typedef std::chrono::steady_clock TClock;
double Seconds(TClock::time_point t0) {
  return std::chrono::duration<double>(TClock::now() - t0).count();
}

std::string Own(const std::string& ascii) { return UnicodeToVarkona(Utf8ToUnicode(ascii)); }

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// ---- The database -------------------------------------------------------------------------------

char g_dbpath[QV_PATH_BUF];
std::string g_module;

TDbaseHandle MakeHandle(TDbOpenMode mode) { return serverdb::Handle(mode, g_module.c_str()); }

// A referenced record that the key upkeep rewrote (the book's back references to its copy) is
// journalled as a change, so that the journal holds every record's last image.
int JournalRewritten(const TDref* ref, int, const REF_FLD_CHG*) {
  TMemRec m;
  TDref id = *ref;
  if (int err = ReadDbRec(&m, &id)) return err;
  int err = JournalData(jitCHANGE_REC, &id, 0, m.DbRec, DBREC_SIZE(m.DbRec));
  FreeMemRec(&m);
  return err;
}

bool OpenDatabase(const std::string& dir, TDbaseHandle* h) {
  std::snprintf(g_dbpath, sizeof g_dbpath, "%s", dir.c_str());
  DbPath = g_dbpath;
  JournalPath = g_dbpath;
  NdxDbDir = g_dbpath;
  g_module = dir + "/wqm/dbdescx.wqm";
  FcBackF = it_reset_dbfiles;
  JournalOn = 1;
  *h = MakeHandle(domServerDbOpen);
  if (DbaseOpen(h) != 0) return false;
  RecIdxInstall();
  RecIdxInstallTrHooks();
  __RecRefLockMsg = JournalRewritten;
  return true;
}

// One new record with its keys, inside the caller's file-cache transaction.
int WriteNewRec(PMemRec mr) {
  if (int err = fc_begin()) {
    fc_end();
    return err;
  }
  uint8_t no = 0;
  int err = it_get_file_no(_memrec_file(mr), &no);
  if (!err) {
    TDref id;
    MakeNullDref(&id);
    id.RecId.Dfile = _memrec_file(mr);
    err = it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), serverdb::RegistNew, mr);
  }
  if (!err) err = NewRecIdx(mr);
  if (err) {
    fc_cancel();
    fc_end();
    return err;
  }
  return fc_end();
}

// ---- The books ----------------------------------------------------------------------------------

struct TBook {
  std::vector<int> words;  // vocabulary numbers of the title's words
  int year = 0;
  std::string isbn;
  TDref ref{};
};

// The vocabulary: 3000 distinct lowercase words of 3-9 letters, the same in every run, none of
// them a stop word of the title-word index.
std::vector<std::string> Vocabulary() {
  std::mt19937 rng(20170);
  std::set<std::string> seen = {"egy", "the", "der", "die", "das"};
  std::vector<std::string> v;
  while (v.size() < VOCABULARY) {
    std::string w(3 + rng() % 7, 'a');
    for (char& c : w) c = char('a' + rng() % 26);
    if (seen.insert(w).second) v.push_back(w);
  }
  return v;
}

std::vector<TBook> MakeBooks(long n, unsigned long seed, unsigned long first_isbn) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
  // Zipf-like: the word of rank r is drawn with weight 1 / (r + 1).
  std::vector<double> cum(VOCABULARY);
  double total = 0;
  for (int r = 0; r < VOCABULARY; r++) cum[size_t(r)] = total += 1.0 / (r + 1);
  std::uniform_real_distribution<double> u(0, total);
  std::vector<TBook> books(static_cast<size_t>(n));
  for (long i = 0; i < n; i++) {
    TBook& b = books[size_t(i)];
    int words = 1 + int(rng() % 6);
    for (int w = 0; w < words; w++)
      b.words.push_back(int(std::lower_bound(cum.begin(), cum.end(), u(rng)) - cum.begin()));
    for (int& w : b.words) w = std::min(w, VOCABULARY - 1);
    b.year = 1800 + int(rng() % 221);
    // Unique over the run: an odd multiplier not divisible by 5 permutes the 10-digit numbers.
    unsigned long long x = (first_isbn + uint64_t(i)) * 2654435761ull % 10000000000ull;
    char isbn[16];
    std::snprintf(isbn, sizeof isbn, "979%010llu", x);
    b.isbn = isbn;
  }
  return books;
}

std::string Title(const TBook& b, const std::vector<std::string>& voc) {
  std::string t;
  for (int w : b.words) t += (t.empty() ? "" : " ") + voc[size_t(w)];
  return t;
}

// The entries of an index now (its noofrefs), 0 when it does not open.
uint32_t IndexEntries(int id) {
  INDEXFILE idx;
  return prepare_ndx_ptr(id, &idx) == 0 ? idx.ch.noofrefs : 0;
}

// Adds the books and their copies; false on an error (message on stderr).
bool AddBooks(std::vector<TBook>* books, const std::vector<std::string>& voc, uint32_t first_copy) {
  using namespace minta;
  TPathFieldAccess fields;
  TDate today = CurrDate();
  int err = 0;
  size_t in_bracket = 0;
  auto begin = [&] { return in_bracket == 0 ? fc_begin() : 0; };
  auto end = [&](bool last) {
    if (++in_bracket < BRACKET && !last) return 0;
    in_bracket = 0;
    return fc_end();
  };
  for (size_t i = 0; !err && i < books->size(); i++) {
    TBook& b = (*books)[i];
    bool last = i + 1 == books->size();
    if ((err = begin())) break;
    CAutoMr book, copy;
    if (!NewMemRec(&book, DF_DOK) || !NewMemRec(&copy, DF_PELDANY)) {
      err = NO_MEM;
      break;
    }
    ModLong(&book, 7, today);  // BEVITEL
    ModCstr(&book, 48, Own(Title(b, voc)).c_str());  // CIM
    int rc = fields.Set(&book, "EVSZAM[new]", std::to_string(b.year));
    if (rc >= 0) rc = fields.Set(&book, "ISBN[new]", b.isbn);
    if (rc < 0) {
      err = -rc;
      break;
    }
    if ((err = WriteNewRec(&book))) break;
    b.ref = book.Mr.DbRec->Dref;
    if ((err = end(false))) break;  // a record of the bracket
    char inv[16];
    std::snprintf(inv, sizeof inv, "BX-%07u", unsigned((first_copy + i) % 10000000u));
    ModLong(&copy, 7, today);
    ModCstr(&copy, 48, Own(inv).c_str());  // LELTARI
    ModDref(&copy, 53, &b.ref);            // DOKUMENTUM
    if ((err = begin())) break;
    if ((err = WriteNewRec(&copy))) break;
    if ((err = end(last))) break;
  }
  if (err) {
    if (fc_deep) fc_cancel();
    std::fprintf(stderr, "searchbench: the books cannot be written: error %d\n", err);
    return false;
  }
  return true;
}

// ---- The SQLite side ----------------------------------------------------------------------------

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "searchbench: sqlite: %s: %s\n", sql, err ? err : "?");
  sqlite3_free(err);
  return false;
}

struct TWeights {
  std::string ck, fk;
};

// The weights of a text as an index with collation table ctbl compares it (none: the bytes).
TWeights Weigh(const std::string& text, int ctbl) {
  TWeights w;
  w.ck = ndx_key_weights(text.c_str(), ctbl == -1 ? -1 : KERES_TBL, ctbl);
  w.fk = ndx_key_weights(text.c_str(), ctbl == -1 ? -1 : PRECKERES_TBL, ctbl);
  return w;
}

int IndexTable(int id) {
  INDEXFILE idx;
  return prepare_ndx_ptr(id, &idx) == 0 ? idx.ch.ctbl_no : -1;
}

std::string Load() {
  char b[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%63s", b) != 1) std::strcpy(b, "?");
    std::fclose(f);
  }
  return b;
}

// Fills table k from a walk of each index; false on an error.
bool FillSqlite(sqlite3* db) {
  bool ok = Exec(db, "PRAGMA journal_mode=OFF") && Exec(db, "PRAGMA synchronous=OFF") &&
            Exec(db, "CREATE TABLE k(ndx INTEGER, ck BLOB, fk BLOB, dref BLOB)") && Exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO k(ndx, ck, fk, dref) VALUES(?, ?, ?, ?)", -1, &ins,
                                nullptr) == SQLITE_OK;
  for (int id : {IX_LELTARI, IX_EV, IX_SZAVAK, IX_ISBN}) {
    if (!ok) break;
    INDEXFILE idx;
    if (int e = prepare_ndx_ptr(id, &idx)) {
      std::fprintf(stderr, "searchbench: index %d cannot be opened: error %d\n", id, e);
      ok = false;
      break;
    }
    if (idx.ch.ktype != CSTR_FLD) {
      std::fprintf(stderr, "searchbench: index %d does not hold text keys\n", id);
      ok = false;
      break;
    }
    clearkey(&idx);
    int e;
    for (;;) {
      char key[NDX_MAX_KEYPART + 8] = {};
      uint8_t d[NDX_MAX_DATA] = {};
      e = nextprev_exp(&idx, d, nullptr, key, 1, 1);
      if (e) break;
      TWeights w = Weigh(key, idx.ch.ctbl_no);
      sqlite3_bind_int(ins, 1, id);
      sqlite3_bind_blob(ins, 2, w.ck.data(), int(w.ck.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 3, w.fk.data(), int(w.fk.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 4, d, int(sizeof(TDref)), SQLITE_TRANSIENT);
      ok = sqlite3_step(ins) == SQLITE_DONE;
      sqlite3_reset(ins);
      if (!ok) break;
    }
    if (ok && e != KEY_NOTEX_ERR) {
      std::fprintf(stderr, "searchbench: walk of index %d: error %d\n", id, e);
      ok = false;
    }
  }
  sqlite3_finalize(ins);
  ok = ok && Exec(db, "COMMIT") && Exec(db, "CREATE INDEX k_ndx_ck ON k(ndx, ck)") &&
       Exec(db, "ANALYZE") &&
       Exec(db, "CREATE TEMP TABLE r(dref BLOB PRIMARY KEY) WITHOUT ROWID");
  if (!ok && sqlite3_errcode(db) != SQLITE_OK) std::fprintf(stderr, "searchbench: sqlite: %s\n", sqlite3_errmsg(db));
  return ok;
}

// ---- Queries --------------------------------------------------------------------------------------

// One key of a query as both engines see it.
struct TQKey {
  int index = 0;
  bool trunc = false;
  std::string text;       // own set
  std::string hi;         // interval: the upper bound (own set)
  bool interval = false;
};

struct TQuery {
  fk::flags::SearchType type = fk::flags::And;
  std::vector<TQKey> keys;
  std::vector<uint8_t> request;
  std::string what;  // for the difference report
};

static_assert(sizeof(TDref) == 6, "a reference is 6 bytes");

// A reference's 6 bytes as one number whose order is their bytewise order.
uint64_t Packed(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (size_t i = 0; i < 6; i++) v = v << 8 | (i < n ? b[i] : 0);
  return v;
}

struct TAnswer {
  bool count = false;
  uint32_t n = 0;                  // a count
  std::vector<uint64_t> refs;      // references (Packed; ascending to compare)
  bool operator==(const TAnswer& o) const { return count == o.count && n == o.n && refs == o.refs; }
};

std::string Describe(const TAnswer& a) {
  if (a.count) return "count " + std::to_string(a.n);
  std::string s = std::to_string(a.refs.size()) + " references";
  for (size_t i = 0; i < a.refs.size() && i < 8; i++) {
    uint8_t b[6];
    for (int k = 0; k < 6; k++) b[k] = uint8_t(a.refs[i] >> (8 * (5 - k)));
    TDref d;
    std::memcpy(&d, b, sizeof d);
    s += (i ? " " : ": ") + Dref2Str(&d);
  }
  if (a.refs.size() > 8) s += " ...";
  return s;
}

std::vector<uint8_t> BuildRequest(const TQuery& q) {
  find_key_rec_builder b(0, q.type);
  b.set_flist(rfTHONLY_BIT | rfNO_NEED).set_maxnum(0xFFFF).set_needth(1);
  for (const TQKey& k : q.keys) {
    key_entry e;
    e.set_index(k.index | (k.trunc ? 0x8000 : 0));
    e.set_string_raw(k.interval ? k.text + char(fk::FK_INTV_CH) + k.hi : k.text);
    b.push_back(e);
  }
  return b.bytes();
}

// ---- The engine's harness ---------------------------------------------------------------------------

struct TSent {
  int kind = 0;  // 1 packet, 2 error, 3 first record
  std::vector<uint8_t> body;
  int err = 0;
  TDref dref{};
};
std::vector<TSent> g_sent;
std::vector<PPacket> g_queue;

int CapSend(PPacket p, PPacket) {
  TSent s;
  s.kind = 1;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  s.body.assign(b, b + GetPacketMem(p)->length);
  g_sent.push_back(s);
  _FreePacket(p);
  return 1;
}
int CapError(PPacket p, int err) {
  TSent s;
  s.kind = 2;
  s.err = err;
  g_sent.push_back(s);
  _FreePacket(p);
  return 1;
}
int CapDbRec(PPacket req, const TDref* d, uint16_t, uint16_t, int16_t, int32_t, uint16_t, const char*) {
  TSent s;
  s.kind = 3;
  s.dref = *d;
  g_sent.push_back(s);
  _FreePacket(req);
  return 0;
}
void CapPutBack(PPacket p) { g_queue.push_back(p); }
uint16_t ActNode() { return NODE; }
int NoFlag() { return 0; }
int NeverOver() { return 0; }

void InstallHarness() {
  PrgHooksReset();
  HitSetInstall();
  PrgSendPacketHook = CapSend;
  PrgSendErrorHook = CapError;
  PrgSendDbRecHook = CapDbRec;
  PrgActNodeHook = ActNode;
  PrgPutBackHook = CapPutBack;
  PrgPacketFlagHook = NoFlag;
  X_PckTimeOver = NeverOver;
}

uint16_t U16(const std::vector<uint8_t>& v, size_t o) { return uint16_t(v[o] | v[o + 1] << 8); }

// The references of hit set th, in the set's order.
bool ReadSet(int th, std::vector<uint64_t>* refs) {
  INDEXFILE idx;
  if (prepare_ndx_ptr(th, &idx) != 0) return false;
  clearkey(&idx);
  int e;
  for (;;) {
    char key[NDX_MAX_KEYPART + 8] = {};
    uint8_t d[NDX_MAX_DATA] = {};
    if ((e = nextprev_exp(&idx, d, nullptr, key, 1, 1))) break;
    refs->push_back(Packed(d, sizeof(TDref)));
  }
  return e == KEY_NOTEX_ERR;
}

// One find request through the service, its answer read back; false on an error. Kept out of line
// so that a profile can collect the engine's side alone (callgrind --toggle-collect=RunEngine*).
__attribute__((noinline)) bool RunEngine(const TQuery& q, TAnswer* a, std::string* msg) {
  g_sent.clear();
  PNHEADER h = AllocConnectionBlock(sizeof(_NHEADER_) + std::max<size_t>(q.request.size(), 16));
  if (!h) {
    *msg = "no packet memory";
    return false;
  }
  h->length = uint16_t(q.request.size());
  PPacket p = reinterpret_cast<PPacket>(h + 1);
  std::memcpy(p, q.request.data(), q.request.size());
  X_ServPackIdx(p);
  // The put-back queue until the answer: a search that yielded goes on from its continuation.
  while (!g_queue.empty()) {
    PPacket c = g_queue.front();
    g_queue.erase(g_queue.begin());
    if (c->Code == xxContSearch) X_ServPackIdx(c);
    else _FreePacket(c);
  }
  const TSent* ans = nullptr;
  for (const TSent& s : g_sent)
    if (!(s.kind == 1 && s.body.size() >= 2 && U16(s.body, 0) == saWorkSt)) ans = &s;
  if (!ans) {
    *msg = "no answer";
    return false;
  }
  *a = TAnswer();
  a->count = SzamolosMuvelet(U16(q.request, 0));
  if (ans->kind == 2) {
    if (ans->err != KEY_NOT_FOUND || a->count) {
      *msg = "answered error " + std::to_string(ans->err);
      return false;
    }
    return true;
  }
  if (ans->kind == 3) {
    a->refs.push_back(Packed(&ans->dref, sizeof(TDref)));
    return true;
  }
  uint16_t code = ans->body.size() >= 2 ? U16(ans->body, 0) : 0;
  if (code == saCountKeys && ans->body.size() >= sizeof(PapCountKeys)) {
    PapCountKeys c;
    std::memcpy(&c, ans->body.data(), sizeof c);
    a->n = c.KeyNum;
    return true;
  }
  if (code == saThNew && ans->body.size() >= sizeof(apThNew)) {
    apThNew t;
    std::memcpy(&t, ans->body.data(), sizeof t);
    bool ok = ReadSet(t.ThNum, &a->refs);
    KillTh(t.ThNum);
    if (!ok) *msg = "the result set cannot be read";
    return ok;
  }
  char b[64];
  std::snprintf(b, sizeof b, "answered code 0x%04x", unsigned(code));
  *msg = b;
  return false;
}

// ---- The SQLite queries -----------------------------------------------------------------------------

// The least byte string above every string that begins with p (empty: none).
std::string PrefixEnd(std::string p) {
  while (!p.empty() && uint8_t(p.back()) == 0xFF) p.pop_back();
  if (!p.empty()) p.back() = char(uint8_t(p.back()) + 1);
  return p;
}

// A parameter of a statement: an integer or a blob.
struct TParam {
  bool blob = true;
  long long n = 0;
  std::string b;
};
TParam Int(long long n) {
  TParam p;
  p.blob = false;
  p.n = n;
  return p;
}
TParam Blob(const std::string& b) {
  TParam p;
  p.b = b;
  return p;
}

// The condition on table k of one key, with its parameters (the index number first).
struct TCond {
  std::string sql;
  std::vector<TParam> params;
};

TCond KeyCond(const TQKey& k, int ctbl) {
  TCond c;
  TWeights w = Weigh(k.text, ctbl);
  c.params.push_back(Int(k.index));
  if (k.interval) {
    TWeights h = Weigh(k.hi, ctbl);
    c.sql = "ndx=? AND ck>=? AND ck<=? AND fk>=? AND fk<=?";
    for (const std::string* b : {&w.ck, &h.ck, &w.fk, &h.fk}) c.params.push_back(Blob(*b));
  } else if (k.trunc) {
    // The search text's weights begin the key's, under both tables.
    std::string end = PrefixEnd(w.ck);
    c.sql = end.empty() ? "ndx=? AND ck>=?" : "ndx=? AND ck>=? AND ck<?";
    c.sql += " AND substr(fk,1,?)=?";
    c.params.push_back(Blob(w.ck));
    if (!end.empty()) c.params.push_back(Blob(end));
    c.params.push_back(Int((long long)w.fk.size()));
    c.params.push_back(Blob(w.fk));
  } else {
    c.sql = "ndx=? AND ck=? AND fk=?";
    c.params.push_back(Blob(w.ck));
    c.params.push_back(Blob(w.fk));
  }
  return c;
}

// A query's selection as one statement with its parameters.
struct TSqlQuery {
  std::string sql;
  std::vector<TParam> params;
};

TSqlQuery SqlOf(const TQuery& q, const std::function<int(int)>& table) {
  TSqlQuery s;
  std::vector<TCond> conds;
  for (const TQKey& k : q.keys) conds.push_back(KeyCond(k, table(k.index)));
  for (const TCond& c : conds) s.params.insert(s.params.end(), c.params.begin(), c.params.end());
  if (q.type == fk::flags::CountAnd) {
    // The smallest per-key count, at most MaxNum.
    s.sql = "SELECT min(";
    for (size_t i = 0; i < conds.size(); i++)
      s.sql += "(SELECT count(*) FROM k WHERE " + conds[i].sql + "), ";
    s.sql += "65535)";
    return s;
  }
  s.sql = "INSERT OR IGNORE INTO r ";
  const char* join = q.type == fk::flags::And ? " INTERSECT " : " UNION ";
  for (size_t i = 0; i < conds.size(); i++)
    s.sql += (i ? join : "") + std::string("SELECT dref FROM k WHERE ") + conds[i].sql;
  return s;
}

struct TSqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt *clear = nullptr, *read = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;  // by text
  ~TSqlite() {
    for (auto& s : stmts) sqlite3_finalize(s.second);
    sqlite3_finalize(clear);
    sqlite3_finalize(read);
    sqlite3_close(db);
  }
  sqlite3_stmt* Stmt(const std::string& sql) {
    for (auto& s : stmts)
      if (s.first == sql) return s.second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return nullptr;
    stmts.push_back({sql, st});
    return st;
  }
};

bool RunSqlite(TSqlite* s, sqlite3_stmt* st, const TSqlQuery& q, bool count, TAnswer* a) {
  *a = TAnswer();
  a->count = count;
  int i = 1;
  for (const TParam& p : q.params) {
    if (p.blob) sqlite3_bind_blob(st, i++, p.b.data(), int(p.b.size()), SQLITE_STATIC);
    else sqlite3_bind_int64(st, i++, p.n);
  }
  bool ok;
  if (count) {
    ok = sqlite3_step(st) == SQLITE_ROW;
    if (ok) a->n = uint32_t(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    return ok;
  }
  ok = sqlite3_step(s->clear) == SQLITE_DONE;
  sqlite3_reset(s->clear);
  ok = ok && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  int r = SQLITE_DONE;
  while (ok && (r = sqlite3_step(s->read)) == SQLITE_ROW)
    a->refs.push_back(Packed(sqlite3_column_blob(s->read, 0), size_t(sqlite3_column_bytes(s->read, 0))));
  sqlite3_reset(s->read);
  return ok && r == SQLITE_DONE;
}

// ---- The kinds ----------------------------------------------------------------------------------------

struct TKind {
  const char* name;
  std::function<TQuery(std::mt19937_64&)> make;
};

std::string What(const TQuery& q) {
  static const char* const types[] = {"AND", "OR", "COUNT AND", "COUNT OR"};
  std::string s = types[q.type];
  for (const TQKey& k : q.keys) {
    auto utf8 = [](const std::string& own) { return UnicodeToUtf8(VarkonaToUnicode(own)); };
    s += " " + std::to_string(k.index) + (k.trunc ? "(truncated)" : "") + ":'" + utf8(k.text) +
         (k.interval ? "'..'" + utf8(k.hi) : "") + "'";
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  TOptions o;
  o.dir = argv[1];
  if (o.dir.empty() || o.dir[0] == '-') return Usage();
  for (int i = 2; i < argc; i += 2) {
    std::string a = argv[i];
    unsigned long v = 0;
    if (a == "--kinds" && i + 1 < argc) {
      std::string l = argv[i + 1];
      for (size_t b = 0; b <= l.size();) {
        size_t e = l.find(',', b);
        if (e == std::string::npos) e = l.size();
        if (e > b) o.kinds.insert(l.substr(b, e - b));
        b = e + 1;
      }
      continue;
    }
    if (i + 1 >= argc || !Num(argv[i + 1], a == "--seed" ? 0xFFFFFFFFul : 10000000ul, &v)) return Usage();
    if (a == "--books" && v >= 1) o.books = long(v);
    else if (a == "--queries" && v >= 1) o.queries = long(v);
    else if (a == "--seed") o.seed = v;
    else if (a == "--runs" && v >= 1) o.runs = long(std::max(3ul, v));
    else return Usage();
  }
  while (o.dir.size() > 1 && o.dir.back() == '/') o.dir.pop_back();
  if (access((o.dir + "/wqm/dbdescx.wqm").c_str(), R_OK) != 0) {
    std::fprintf(stderr, "searchbench: %s is no database made by sampledb create\n", o.dir.c_str());
    return 2;
  }

  TDbaseHandle h;
  if (!OpenDatabase(o.dir, &h)) {
    std::fprintf(stderr, "searchbench: %s cannot be opened: error %d (step 0x%x)\n", o.dir.c_str(),
                 h.ErrNo, unsigned(h.OpenError));
    DbaseClose(&h);
    return 2;
  }
  fk::UseDescription(DbaseInfo);
  int rc = 0;
  std::vector<std::string> voc = Vocabulary();
  std::vector<std::string> ownVoc;
  for (const std::string& w : voc) ownVoc.push_back(Own(w));
  uint32_t copies0 = IndexEntries(IX_LELTARI);
  std::vector<TBook> books = MakeBooks(o.books, o.seed, copies0);
  std::printf("searchbench books=%ld copies=%ld queries=%ld seed=%lu\n", o.books, o.books, o.queries, o.seed);
  std::fflush(stdout);
  if (!AddBooks(&books, voc, copies0 + 1)) rc = 2;

  TSqlite sq;
  std::string sqpath = o.dir + "/searchbench.sqlite";
  if (rc == 0) {
    unlink(sqpath.c_str());
    if (sqlite3_open(sqpath.c_str(), &sq.db) != SQLITE_OK || !FillSqlite(sq.db) ||
        sqlite3_prepare_v2(sq.db, "DELETE FROM r", -1, &sq.clear, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(sq.db, "SELECT dref FROM r", -1, &sq.read, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "searchbench: %s cannot be made\n", sqpath.c_str());
      rc = 2;
    }
  }

  // The query kinds, each drawn from the generated books.
  auto book = [&](std::mt19937_64& r) -> const TBook& { return books[r() % books.size()]; };
  auto word = [&](std::mt19937_64& r) { const TBook& b = book(r); return ownVoc[size_t(b.words[r() % b.words.size()])]; };
  auto key = [](int index, const std::string& text) {
    TQKey k;
    k.index = index;
    k.text = text;
    return k;
  };
  auto twoOfOne = [&](std::mt19937_64& r, fk::flags::SearchType t) {
    TQuery q;
    q.type = t;
    for (int tries = 0; tries < 1000; tries++) {
      const TBook& b = book(r);
      if (b.words.size() < 2) continue;
      size_t i = r() % b.words.size(), j = r() % (b.words.size() - 1);
      if (j >= i) j++;
      q.keys = {key(IX_SZAVAK, ownVoc[size_t(b.words[i])]), key(IX_SZAVAK, ownVoc[size_t(b.words[j])])};
      return q;
    }
    q.keys = {key(IX_SZAVAK, word(r)), key(IX_SZAVAK, word(r))};
    return q;
  };
  std::vector<TKind> kinds = {
      {"exact", [&](std::mt19937_64& r) { TQuery q; q.keys = {key(IX_SZAVAK, word(r))}; return q; }},
      {"and2", [&](std::mt19937_64& r) { return twoOfOne(r, fk::flags::And); }},
      {"or2",
       [&](std::mt19937_64& r) {
         TQuery q;
         q.type = fk::flags::Or;
         q.keys = {key(IX_SZAVAK, word(r)), key(IX_SZAVAK, word(r))};
         return q;
       }},
      {"prefix",
       [&](std::mt19937_64& r) {
         TQuery q;
         q.keys = {key(IX_SZAVAK, word(r).substr(0, 3))};
         q.keys[0].trunc = true;
         return q;
       }},
      {"interval",
       [&](std::mt19937_64& r) {
         TQuery q;
         int y = book(r).year, k = int(r() % 6);
         q.keys = {key(IX_EV, Own(std::to_string(y)))};
         q.keys[0].interval = true;
         q.keys[0].hi = Own(std::to_string(y + k));
         return q;
       }},
      {"countand", [&](std::mt19937_64& r) { return twoOfOne(r, fk::flags::CountAnd); }},
      {"isbn", [&](std::mt19937_64& r) { TQuery q; q.keys = {key(IX_ISBN, Own(book(r).isbn))}; return q; }},
  };

  InstallHarness();
  std::mt19937_64 qrng(o.seed * 1000003ull + 17);
  double rmin = 0, rmax = 0;
  std::vector<double> ratios;
  bool first = true;
  for (size_t ki = 0; rc == 0 && ki < kinds.size(); ki++) {
    const TKind& kind = kinds[ki];
    std::vector<TQuery> qs;
    std::vector<TSqlQuery> sqls;
    std::vector<sqlite3_stmt*> stmts;
    for (long i = 0; i < o.queries; i++) {
      TQuery q = kind.make(qrng);
      try {
        q.request = BuildRequest(q);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "searchbench: %s: %s\n", What(q).c_str(), e.what());
        rc = 2;
        break;
      }
      q.what = What(q);
      sqls.push_back(SqlOf(q, IndexTable));
      stmts.push_back(sq.Stmt(sqls.back().sql));
      if (!stmts.back()) {
        std::fprintf(stderr, "searchbench: sqlite: %s: %s\n", sqls.back().sql.c_str(), sqlite3_errmsg(sq.db));
        rc = 2;
        break;
      }
      qs.push_back(std::move(q));
    }
    if (rc) break;
    if (!o.kinds.empty() && !o.kinds.count(kind.name)) continue;
    bool count = qs.empty() ? false : SzamolosMuvelet(U16(qs[0].request, 0));
    // SQLite twice: as a plain program runs it (each query its own transaction, the default 2 MB
    // cache), then fairly (one transaction for the kind, the engine's index cache size).
    auto runSqlite = [&](std::vector<TAnswer>* out) {
      for (size_t i = 0; i < qs.size(); i++) {
        if (!RunSqlite(&sq, stmts[i], sqls[i], count, &(*out)[i])) {
          std::fprintf(stderr, "searchbench: %s: sqlite: %s\n", qs[i].what.c_str(), sqlite3_errmsg(sq.db));
          return false;
        }
      }
      return true;
    };
    std::string load0 = Load();
    std::vector<double> eRates, sRates, sacRates, kindRatios;
    uint64_t hits = 0;
    for (long run = 0; rc == 0 && run < o.runs; run++) {
      std::vector<TAnswer> ea(qs.size()), sa(qs.size()), sac(qs.size());
      std::string msg;
      auto t0 = TClock::now();
      for (size_t i = 0; i < qs.size(); i++) {
        if (!RunEngine(qs[i], &ea[i], &msg)) {
          std::fprintf(stderr, "searchbench: %s: the engine %s\n", qs[i].what.c_str(), msg.c_str());
          rc = 2;
          break;
        }
      }
      double es = Seconds(t0);
      if (rc) break;
      if (!Exec(sq.db, "PRAGMA cache_size=-2000")) rc = 2;
      t0 = TClock::now();
      if (rc == 0 && !runSqlite(&sac)) rc = 2;
      double sacs = Seconds(t0);
      if (rc == 0 &&
          !Exec(sq.db, ("PRAGMA cache_size=-" + std::to_string(long(ndx_cache_pages()) * NDX_RECL / 1024)).c_str()))
        rc = 2;
      t0 = TClock::now();
      if (rc == 0 && !(Exec(sq.db, "BEGIN") && runSqlite(&sa) && Exec(sq.db, "COMMIT"))) rc = 2;
      double ss = Seconds(t0);
      if (rc) break;
      for (size_t i = 0; i < qs.size() && rc == 0; i++)
        if (!(sac[i] == sa[i])) {
          std::fprintf(stderr,
                       "searchbench: kind=%s query %zu: SQLite answers differently in and out of a transaction\n",
                       kind.name, i + 1);
          rc = 1;
        }
      if (rc) break;
      hits = 0;
      for (size_t i = 0; i < qs.size(); i++) {
        // A hit set keeps the engine's reference order; SQLite's temporary table the bytewise one.
        std::sort(ea[i].refs.begin(), ea[i].refs.end());
        if (!(ea[i] == sa[i])) {
          std::fprintf(stderr, "searchbench: kind=%s query %zu differs: %s (request %s)\n  engine: %s\n  sqlite: %s\n",
                       kind.name, i + 1, qs[i].what.c_str(),
                       Hex(std::string(qs[i].request.begin(), qs[i].request.end())).c_str(),
                       Describe(ea[i]).c_str(), Describe(sa[i]).c_str());
          rc = 1;
          break;
        }
        hits += ea[i].count ? ea[i].n : ea[i].refs.size();
      }
      if (rc) break;
      double n = double(qs.size());
      eRates.push_back(es > 0 ? n / es : 0);
      sRates.push_back(ss > 0 ? n / ss : 0);
      sacRates.push_back(sacs > 0 ? n / sacs : 0);
      kindRatios.push_back(sRates.back() > 0 ? eRates.back() / sRates.back() : 0);
    }
    if (rc) break;
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    double er = median(eRates), sr = median(sRates), sacr = median(sacRates), ratio = median(kindRatios);
    double kmin = *std::min_element(kindRatios.begin(), kindRatios.end());
    double kmax = *std::max_element(kindRatios.begin(), kindRatios.end());
    ratios.push_back(ratio);
    if (first || ratio < rmin) rmin = ratio;
    if (first || ratio > rmax) rmax = ratio;
    first = false;
    std::printf("searchbench kind=%s n=%zu engine_per_s=%.0f sqlite_per_s=%.0f ratio=%.3f ratio_runs=%.3f/%.3f/%.3f "
                "sqlite_autocommit_per_s=%.0f ratio_as_shipped=%.3f hits=%llu load=%s..%s\n",
                kind.name, qs.size(), er, sr, ratio, kmin, ratio, kmax, sacr, sacr > 0 ? er / sacr : 0.0,
                (unsigned long long)hits, load0.c_str(), Load().c_str());
    std::fflush(stdout);
  }
  PrgHooksReset();
  int cerr = DbaseClose(&h);
  if (cerr && rc == 0) {
    std::fprintf(stderr, "searchbench: closing the database: error %d\n", cerr);
    rc = 2;
  }
  if (rc == 0) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("searchbench answers=equal ratio_min=%.3f ratio_median=%.3f ratio_max=%.3f (over the kinds' medians)\n",
                rmin, ratios.empty() ? 0.0 : ratios[ratios.size() / 2], rmax);
  }
  return rc;
}
