// ndxbench: the B-tree index engine against SQLite on the same keys with matched durability.
//
//   ndxbench [--n N[,N...]] [--keys text|int|both] [--lookups M] [--seed S] [--dir DIR]
//            [--runs R] [--pages P]
//
// For each key kind and n, n distinct keys with drefs go into both engines in the same random
// order: text keys of 1-127 bytes 0x21-0x7E into a unique CSTR_FLD index without table, distinct
// int32 values into a unique LONG_FLD index; SQLite gets a WITHOUT ROWID table keyed the same.
// All inserts are one transaction made durable at its end (the write cache with the server's index
// hooks; SQLite in journal mode DELETE with synchronous FULL). Then M point lookups of inserted
// keys and a full ordered walk, answers compared; SQLite's lookups and walk run inside one read
// transaction (BEGIN..COMMIT), as the engine's do without locking. Both get the same cache memory:
// the engine P pages of 2 KiB (--pages, default the engine's default), SQLite cache_size of the
// same bytes. Every n runs R times (at least 3) with the two engines one after the other; the
// lines give the medians, min/median/max of every ratio and the machine's load, and, per key
// kind, the cost of a lookup at the largest n against the smallest on both sides. The lookup line
// gives the pages each side read from its file a lookup (the engine's page reads, SQLite's cache
// misses); the line after the walk the memory each side's page cache takes at the walk's end (the
// engine's buffers, slot records and hints; SQLite's cache_used); the last line of an n the
// engine's pages in use, the share of their item areas that items take, and each side's file
// bytes a key. Exit 0 when every run finished, 1 when the engines answered differently, 2 on an
// error.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbdesc.h"
#include "fab_vfile.h"
#include "ndx.h"
#include "qvfcache.h"
#include "qvfintent.h"
#include "qvfile.h"
#include "sample_desc.h"

namespace {

struct TOptions {
  std::vector<long> ns{10000, 100000, 1000000};
  bool text = true, ints = true;
  long lookups = 100000;
  unsigned seed = 1;
  std::string dir;
  long runs = 3;
  long pages = 0;  // 0: the engine's default
};

void Usage() {
  std::fprintf(stderr,
               "usage: ndxbench [--n N[,N...]] [--keys text|int|both] [--lookups M] [--seed S] "
               "[--dir DIR] [--runs R] [--pages P]\n");
}

bool Num(const char* v, long* out) {
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (!end || *end || end == v || n < 0) return false;
  *out = n;
  return true;
}

bool ParseArgs(int argc, char** argv, TOptions* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    long n;
    if (a == "--n") {
      o->ns.clear();
      size_t at = 0;
      while (at <= v.size()) {
        size_t c = v.find(',', at);
        std::string part = v.substr(at, c == std::string::npos ? std::string::npos : c - at);
        if (!Num(part.c_str(), &n) || n < 1) return false;
        o->ns.push_back(n);
        if (c == std::string::npos) break;
        at = c + 1;
      }
    } else if (a == "--keys") {
      if (v == "text") o->text = true, o->ints = false;
      else if (v == "int") o->text = false, o->ints = true;
      else if (v == "both") o->text = o->ints = true;
      else return false;
    } else if (a == "--lookups" && Num(v.c_str(), &n)) {
      o->lookups = n;
    } else if (a == "--seed" && Num(v.c_str(), &n)) {
      o->seed = unsigned(n);
    } else if (a == "--dir") {
      o->dir = v;
    } else if (a == "--runs" && Num(v.c_str(), &n)) {
      o->runs = n < 3 ? 3 : n;
    } else if (a == "--pages" && Num(v.c_str(), &n)) {
      o->pages = n;
    } else {
      return false;
    }
  }
  return true;
}

typedef std::chrono::steady_clock TClock;
double Seconds(TClock::time_point t0) {
  return std::chrono::duration<double>(TClock::now() - t0).count();
}

long FileBytes(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// One run's work: keys (text bytes, or 4 little-endian bytes of an int32), their drefs in the same
// order (the insert order), and the lookup sequence (indexes into keys).
struct TWork {
  bool text = true;
  std::vector<std::string> keys;
  std::vector<std::string> drefs;
  std::vector<size_t> lookups;
};

TWork MakeWork(bool text, long n, long lookups, unsigned seed) {
  TWork w;
  w.text = text;
  std::mt19937_64 rng(seed * 1000003ull + (text ? 1 : 2) * 7919ull + uint64_t(n));
  std::unordered_set<std::string> seen;
  seen.reserve(size_t(n) * 2);
  while (long(w.keys.size()) < n) {
    std::string k;
    if (text) {
      size_t len = 1 + rng() % NDX_MAX_TEXTKEY;
      k.resize(len);
      for (auto& c : k) c = char(0x21 + rng() % (0x7E - 0x21 + 1));
    } else {
      uint32_t v = uint32_t(rng());
      k.assign(reinterpret_cast<const char*>(&v), 4);
    }
    if (seen.insert(k).second) w.keys.push_back(k);
  }
  for (long i = 0; i < n; i++) {
    uint32_t rec = uint32_t(i + 1);
    uint8_t d[6] = {uint8_t(rec), uint8_t(rec >> 8), uint8_t(rec >> 16), 48, 1, 0};
    w.drefs.emplace_back(reinterpret_cast<const char*>(d), 6);
  }
  for (long i = 0; i < lookups; i++) w.lookups.push_back(size_t(rng() % uint64_t(n)));
  return w;
}

int32_t IntKey(const std::string& k) {
  int32_t v;
  std::memcpy(&v, k.data(), 4);
  return v;
}

struct TResult {
  double insert = 0, lookup = 0, walk = 0;  // seconds
  double pagesPerLookup = 0;
  double readsPerLookup = 0;  // pages read from the file (SQLite: its cache's misses)
  long cacheBytes = 0;        // the page cache's memory at the walk's end
  int depth = 0;
  long bytes = 0;
  long pages = 0;                             // the engine's pages in use
  double fill = 0;                            // the share of their item areas that items take
  std::vector<std::string> found;             // dref per lookup ("" when absent)
  std::vector<std::pair<std::string, std::string>> walked;
};

// The key part of the index engine for a key: its bytes, then eight 0 bytes (a text's terminator;
// the engine reads a key part no further). The rest of the buffer is left as it is: clearing all
// of it for every lookup cost the engine's side a string store that SQLite's side, which binds
// the key's bytes where they lie, does not pay.
void KeyPart(const TWork&, const std::string& k, char* buf) {
  static_assert(NDX_MAX_TEXTKEY + 8 <= NDX_MAX_KEYPART + 16, "a key and its 0 bytes fit");
  std::memcpy(buf, k.data(), k.size());
  std::memset(buf + k.size(), 0, 8);
}

std::string KeyBack(const TWork& w, const char* key) {
  return w.text ? std::string(key) : std::string(key, 4);
}

// The pages in use of a closed set file and the share of their item areas that items take (the
// record layout of ndx.h: a tag byte, 0xFF for a page, then the page).
void PageFill(const std::string& path, long* pages, double* fill) {
  *pages = 0;
  *fill = 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::vector<uint8_t> rec(NDX_RECL);
  double used = 0;
  if (std::fseek(f, NDX_HEAD_SIZE, SEEK_SET) == 0) {
    while (std::fread(rec.data(), 1, rec.size(), f) == rec.size()) {
      if (rec[0] != 0xFF) continue;
      NDX_STACKREC page;
      std::memcpy(&page, rec.data() + 1, sizeof page);
      ++*pages;
      used += NDX_PAGEBUF - page.empty;
    }
  }
  std::fclose(f);
  if (*pages) *fill = used / (double(*pages) * NDX_PAGEBUF);
}

// The index engine; false on an error (message on stderr).
bool RunNdx(const TOptions& o, const TWork& w, TResult* r) {
  std::string path = o.dir + "/bench.ndx";
  unlink(path.c_str());
  unlink((o.dir + "/bench.pos").c_str());
  int set = initindexfile(path.c_str(), NDX_KIND_TEXT, 0, 1);
  if (set < 0) {
    std::fprintf(stderr, "ndxbench: cannot create %s: error %d\n", path.c_str(), MI_VAN);
    return false;
  }
  int id = makeindex(set, 3, w.text ? uint16_t(CSTR_FLD) : uint16_t(LONG_FLD), DREF_FLD, -1, 0,
                     NDX_egyedi, 0);
  if (id < 0 || flushindexsets(-1) != 0) {
    std::fprintf(stderr, "ndxbench: makeindex: error %d\n", MI_VAN);
    closeindexsets(TH_FILE_ID);
    return false;
  }
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(id, &idx)) {
    std::fprintf(stderr, "ndxbench: index: error %d\n", e);
    closeindexsets(TH_FILE_ID);
    return false;
  }
  ndx_install_tr_hooks();
  char key[NDX_MAX_KEYPART + 16];
  uint8_t d[NDX_MAX_DATA];

  auto t0 = TClock::now();
  if (fc_begin() != 0) {
    std::fprintf(stderr, "ndxbench: begin failed\n");
    return false;
  }
  for (size_t i = 0; i < w.keys.size(); i++) {
    KeyPart(w, w.keys[i], key);
    std::memset(d, 0, sizeof d);
    std::memcpy(d, w.drefs[i].data(), 6);
    if (int e = addkey(&idx, d, key)) {
      std::fprintf(stderr, "ndxbench: addkey of key %zu: error %d\n", i, e);
      fc_cancel();
      fc_end();
      closeindexsets(TH_FILE_ID);
      return false;
    }
  }
  if (int e = fc_end()) {
    std::fprintf(stderr, "ndxbench: transaction end: error %d\n", e);
    closeindexsets(TH_FILE_ID);
    return false;
  }
  r->insert = Seconds(t0);

  unsigned long reads0 = NdxReadpageCalls, fileReads0 = NdxFileReads;
  t0 = TClock::now();
  r->found.reserve(w.lookups.size());
  for (size_t i : w.lookups) {
    KeyPart(w, w.keys[i], key);
    std::memset(d, 0, sizeof d);
    int e = findkey(&idx, d, key, PONTOS);
    if (e == 0) r->found.emplace_back(reinterpret_cast<const char*>(d), 6);
    else if (e == KEY_NOTEX_ERR) r->found.emplace_back();
    else {
      std::fprintf(stderr, "ndxbench: findkey: error %d\n", e);
      closeindexsets(TH_FILE_ID);
      return false;
    }
  }
  r->lookup = Seconds(t0);
  r->pagesPerLookup =
      w.lookups.empty() ? 0 : double(NdxReadpageCalls - reads0) / double(w.lookups.size());
  r->readsPerLookup =
      w.lookups.empty() ? 0 : double(NdxFileReads - fileReads0) / double(w.lookups.size());

  t0 = TClock::now();
  clearkey(&idx);
  std::memset(key, 0, sizeof key);
  int e = nextprev_exp(&idx, d, nullptr, key, 1, 1);
  r->depth = idx.pp;  // the smallest key lies on a leaf
  r->walked.reserve(w.keys.size());
  while (e == 0) {
    r->walked.emplace_back(KeyBack(w, key), std::string(reinterpret_cast<const char*>(d), 6));
    e = nextprev_exp(&idx, d, nullptr, key, 1, 1);
  }
  r->walk = Seconds(t0);
  if (e != KEY_NOTEX_ERR) {
    std::fprintf(stderr, "ndxbench: walk: error %d\n", e);
    closeindexsets(TH_FILE_ID);
    return false;
  }
  r->cacheBytes = long(ndx_cache_bytes());
  if (int c = closeindexsets(TH_FILE_ID)) {
    std::fprintf(stderr, "ndxbench: close: error %d\n", c);
    return false;
  }
  r->bytes = FileBytes(path) + FileBytes(o.dir + "/bench.pos");
  PageFill(path, &r->pages, &r->fill);
  unlink(path.c_str());
  unlink((o.dir + "/bench.pos").c_str());
  return true;
}

// The page cache's memory, which SQLite gets as well.
long CacheKiB() { return long(ndx_cache_pages()) * NDX_RECL / 1024; }

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "ndxbench: sqlite: %s: %s\n", sql, err ? err : "?");
  sqlite3_free(err);
  return false;
}

void Bind(sqlite3_stmt* s, const TWork& w, const std::string& k) {
  if (w.text) sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_STATIC);
  else sqlite3_bind_int64(s, 1, IntKey(k));
}

bool RunSqlite(const TOptions& o, const TWork& w, TResult* r) {
  std::string path = o.dir + "/bench.sqlite";
  unlink(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "ndxbench: sqlite: cannot open %s\n", path.c_str());
    sqlite3_close(db);
    return false;
  }
  std::string create = std::string("CREATE TABLE t(k ") + (w.text ? "BLOB" : "INTEGER") +
                       " PRIMARY KEY, d BLOB NOT NULL) WITHOUT ROWID";
  std::string cache = "PRAGMA cache_size=-" + std::to_string(CacheKiB());
  bool ok = Exec(db, "PRAGMA journal_mode=DELETE") && Exec(db, "PRAGMA synchronous=FULL") &&
            Exec(db, cache.c_str()) && Exec(db, create.c_str());
  sqlite3_stmt *ins = nullptr, *sel = nullptr, *all = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t(k, d) VALUES(?, ?)", -1, &ins, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "SELECT d FROM t WHERE k=?", -1, &sel, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "SELECT k, d FROM t ORDER BY k", -1, &all, nullptr) == SQLITE_OK;

  auto t0 = TClock::now();
  ok = ok && Exec(db, "BEGIN");
  for (size_t i = 0; ok && i < w.keys.size(); i++) {
    Bind(ins, w, w.keys[i]);
    sqlite3_bind_blob(ins, 2, w.drefs[i].data(), 6, SQLITE_STATIC);
    ok = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
  }
  ok = ok && Exec(db, "COMMIT");
  r->insert = Seconds(t0);

  // Lookups and walk in one read transaction: autocommit statements would each take and drop
  // the file lock (fcntl and fstat calls), which the index engine does not do per lookup.
  t0 = TClock::now();
  ok = ok && Exec(db, "BEGIN");
  int cur = 0, high = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &cur, &high, 1);
  r->found.reserve(w.lookups.size());
  for (size_t k = 0; ok && k < w.lookups.size(); k++) {
    Bind(sel, w, w.keys[w.lookups[k]]);
    int s = sqlite3_step(sel);
    if (s == SQLITE_ROW) {
      r->found.emplace_back(static_cast<const char*>(sqlite3_column_blob(sel, 0)),
                            size_t(sqlite3_column_bytes(sel, 0)));
    } else if (s == SQLITE_DONE) {
      r->found.emplace_back();
    } else {
      ok = false;
    }
    sqlite3_reset(sel);
  }
  r->lookup = Seconds(t0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &cur, &high, 0);
  r->readsPerLookup = w.lookups.empty() ? 0 : double(cur) / double(w.lookups.size());

  t0 = TClock::now();
  r->walked.reserve(w.keys.size());
  int s = SQLITE_DONE;
  while (ok && (s = sqlite3_step(all)) == SQLITE_ROW) {
    std::string k;
    if (w.text) {
      k.assign(static_cast<const char*>(sqlite3_column_blob(all, 0)), size_t(sqlite3_column_bytes(all, 0)));
    } else {
      int32_t v = int32_t(sqlite3_column_int64(all, 0));
      k.assign(reinterpret_cast<const char*>(&v), 4);
    }
    r->walked.emplace_back(std::move(k), std::string(static_cast<const char*>(sqlite3_column_blob(all, 1)),
                                          size_t(sqlite3_column_bytes(all, 1))));
  }
  ok = ok && s == SQLITE_DONE && Exec(db, "COMMIT");
  r->walk = Seconds(t0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0);
  r->cacheBytes = cur;
  if (!ok) std::fprintf(stderr, "ndxbench: sqlite: %s\n", sqlite3_errmsg(db));
  for (sqlite3_stmt* st : {ins, sel, all}) sqlite3_finalize(st);
  sqlite3_close(db);
  r->bytes = FileBytes(path);
  unlink(path.c_str());
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char b[64];
  if (v.empty()) return "-";
  std::snprintf(b, sizeof b, "%.2f/%.2f/%.2f", v.front(), v[v.size() / 2], v.back());
  return b;
}

std::string Load() {
  char b[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(b, sizeof b, f)) std::strcpy(b, "?");
    std::fclose(f);
  }
  std::string s(b);
  size_t sp = s.find(' ');
  return sp == std::string::npos ? s : s.substr(0, sp);
}

// One operation over the runs: median seconds of both and min/median/max of the rate ratio
// (index engine / SQLite; above 1 the engine is faster).
void Line(const char* kind, long n, const char* op, const std::vector<double>& ns,
          const std::vector<double>& ss, long count, const std::string& extra) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ns.size() && i < ss.size(); i++)
    ratios.push_back(ns[i] > 0 ? ss[i] / ns[i] : 0);
  double nm = Median(ns), sm = Median(ss);
  std::printf("ndxbench keys=%s n=%ld op=%s ndx_s=%.3f sqlite_s=%.3f ndx_per_s=%.0f sqlite_per_s=%.0f "
              "ratio=%s%s\n",
              kind, n, op, nm, sm, nm > 0 ? double(count) / nm : 0, sm > 0 ? double(count) / sm : 0,
              Spread(ratios).c_str(), extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage();
    return 2;
  }
  bool own = o.dir.empty();
  if (own) {
    char t[] = "/tmp/ndxbench_XXXXXX";
    if (!mkdtemp(t)) {
      std::perror("ndxbench: scratch directory");
      return 2;
    }
    o.dir = t;
  }
  std::unique_ptr<TDbaseInfo> desc = MakeSampleDescription();
  DbaseInfo = desc.get();
  KERES_TBL = desc->SortTbl;
  PRECKERES_TBL = desc->FindTbl;
  RENDEZ_TBL = desc->SortTbl;
  zfile_sync = 1;
  it_open_mode = voRdWr;
  WANTED_PGS = unsigned(o.pages);
  std::printf("ndxbench durability: one transaction around all inserts, durable at its end; "
              "index: write cache with the server's index hooks, intent file, synced set files; "
              "sqlite: journal_mode=DELETE synchronous=FULL BEGIN..COMMIT; lookups and walk in one "
              "read transaction on both sides\n");
  std::printf("ndxbench cache: index %u pages of %d bytes = %ld KiB; sqlite cache_size=-%ld (KiB)\n",
              ndx_cache_pages(), int(NDX_RECL), CacheKiB(), CacheKiB());
  std::printf("ndxbench runs=%ld; ratio = index engine rate / SQLite rate, min/median/max over the "
              "runs\n", o.runs);
  std::fflush(stdout);
  int rc = 0;
  for (int kind = 0; kind < 2 && rc != 2; kind++) {
    bool text = kind == 0;
    if ((text && !o.text) || (!text && !o.ints)) continue;
    const char* kname = text ? "text" : "int";
    std::vector<std::vector<double>> perLookup, sqlPerLookup;  // per n: seconds per lookup, run by run
    for (long n : o.ns) {
      TWork w = MakeWork(text, n, o.lookups, o.seed);
      std::vector<double> ni, si, nl, sl, nw, sw, per, sper;
      TResult a, b;
      std::string load0 = Load();
      for (long run = 0; run < o.runs && rc != 2; run++) {
        a = TResult();
        b = TResult();
        if (!RunNdx(o, w, &a) || !RunSqlite(o, w, &b)) {
          rc = 2;
          break;
        }
        ni.push_back(a.insert), si.push_back(b.insert);
        nl.push_back(a.lookup), sl.push_back(b.lookup);
        nw.push_back(a.walk), sw.push_back(b.walk);
        per.push_back(w.lookups.empty() ? 0 : a.lookup / double(w.lookups.size()));
        sper.push_back(w.lookups.empty() ? 0 : b.lookup / double(w.lookups.size()));
        if (a.found != b.found || a.walked != b.walked || long(a.walked.size()) != n) rc = 1;
      }
      if (rc == 2) break;
      perLookup.push_back(per);
      sqlPerLookup.push_back(sper);
      bool lookEq = a.found == b.found;
      bool walkEq = a.walked == b.walked && long(a.walked.size()) == n;
      char extra[160];
      std::snprintf(
          extra, sizeof extra,
          " ndx_pages_per_lookup=%.2f ndx_reads_per_lookup=%.3f sqlite_reads_per_lookup=%.3f",
          a.pagesPerLookup, a.readsPerLookup, b.readsPerLookup);
      Line(kname, n, "insert", ni, si, n, "");
      Line(kname, n, "lookup", nl, sl, long(w.lookups.size()), extra);
      Line(kname, n, "walk", nw, sw, n, "");
      std::printf(
          "ndxbench keys=%s n=%ld depth=%d ndx_bytes=%ld sqlite_bytes=%ld "
          "ndx_cache_bytes=%ld sqlite_cache_bytes=%ld walk_equal=%s lookup_equal=%s "
          "load=%s..%s\n",
          kname, n, a.depth, a.bytes, b.bytes, a.cacheBytes, b.cacheBytes, walkEq ? "yes" : "no",
          lookEq ? "yes" : "no", load0.c_str(), Load().c_str());
      std::printf(
          "ndxbench keys=%s n=%ld ndx_pages=%ld ndx_page_fill=%.3f ndx_bytes_per_key=%.1f "
          "sqlite_bytes_per_key=%.1f\n",
          kname, n, a.pages, a.fill, double(a.bytes) / double(n), double(b.bytes) / double(n));
      std::fflush(stdout);
    }
    if (perLookup.size() >= 2) {
      // The cost of one lookup among the most keys against one among the fewest, run by run.
      auto growth = [](const std::vector<std::vector<double>>& per) {
        std::vector<double> g;
        const auto &lo = per.front(), &hi = per.back();
        for (size_t i = 0; i < lo.size() && i < hi.size(); i++) g.push_back(lo[i] > 0 ? hi[i] / lo[i] : 0);
        return g;
      };
      std::printf("ndxbench keys=%s lookup cost n=%ld / n=%ld: %s (min/median/max); sqlite %s\n", kname,
                  o.ns.back(), o.ns.front(), Spread(growth(perLookup)).c_str(),
                  Spread(growth(sqlPerLookup)).c_str());
      std::fflush(stdout);
    }
  }
  std::string intent = o.dir + "/" + FcIntentFileName();
  unlink(intent.c_str());
  if (own) rmdir(o.dir.c_str());
  return rc;
}
