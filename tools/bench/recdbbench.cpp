// recdbbench: record writes through the index upkeep against SQLite doing the same index work.
//
//   recdbbench [--records N] [--changes M] [--tx K] [--sync 0|1|2] [--runs R] [--seed S]
//              [--pages P] [--blocks B] [--dir DIR]
//
// Defaults: 100000 records, 100000 changes, 1000 operations per transaction, sync mode 1, 3 runs,
// seed 1, a new temporary directory removed at the end. Sync modes and their SQLite match (as
// dsbench gives them; SQLite in WAL mode in every case):
//   0  every transaction forced at its end (the intent file, then the changed files): FULL.
//   1  delayed flushing, as the server runs by default (write cache mode fcmNoSysFlush): each
//      transaction's intent image is forced before its write-out, the changed files are forced
//      once at the end of each phase (timed): NORMAL.
//   2  nothing forced: OFF.
// --pages: index page cache pages (0: the engine's default); --blocks: 4 KiB blocks of the
// data-set cache (default: the engine's; 0: none). SQLite's page cache gets the same memory.
//
// The project: a sample database (data sets and index sets); sample records (persons of data file
// 53, books of 48 with titles, subtitles, years and authors in field 70, copies of 63 with unique
// barcodes naming their book in field 53) are written and go through NewRecIdx; then random books
// get a new title and year and random copies a new barcode through ChangeDbRec (ModRecIdx). Each
// K operations make one write-cache transaction with the server's hooks. The project's clock runs
// over the engine's work: the data-set write and NewRecIdx of a new record, the read of the record
// and ChangeDbRec of a change, and the transaction ends; making a sample record and editing one
// are the caller's and stay outside it, as SQLite is handed the bodies they give.
// SQLite: the same record bodies in a table, and for every index of the description a table
// keyed like it (unique indexes on the key, the others on key, record and owner) receiving the
// same (index, key, record, owner) rows the project's key lists give; a change updates the body
// and deletes and inserts the rows of the key difference. The key lists for SQLite are made
// outside the measured time. Each run (its own directory, its own process) measures both sides;
// at its end every index entry of the project is compared with SQLite's rows (text keys compared
// case folded, as the indexes collate them).
// The project's phases end with its files forced (the delayed flush); SQLite's WAL modes leave
// the phase's changes in the WAL until a checkpoint. So each SQLite phase is followed by a
// checkpoint (WAL forced, copied into the database file, that file forced), timed apart: the
// ratios "add-c" and "change-c" count it in SQLite's phase, the same work at the phase's end on
// both sides; "add" and "change" leave it out (as SQLite ships, a checkpoint left for later).
// In sync mode 1 the project forces each transaction's intent image where SQLite NORMAL forces
// nothing at a commit: SQLite runs a second time, in a database of its own, with FULL (its WAL
// forced at every commit), and the ratios "add-f" and "change-f" set the project against that run:
// a forced write per transaction on both sides, the same durability. The FULL run comes second, in
// a warmer process (its rate leans a few per cent SQLite's way); the index rows compared are its.
// Output: the settings of both sides, one line per run with records per second, the ratios
// (project / SQLite) and the run's memory peak (its process's largest resident size; in sync mode 1
// a second line with the ratios against SQLite FULL), then min/median/max of each over the runs.
// Exit 0 when it ran and the indexes agree, 1 on a failure or a difference, 2 on bad options.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "keylist.h"
#include "labrec.h"
#include "ndx.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "qvpath.h"
#include "qvuserstr.h"
#include "recidx.h"
#include "recidx_sets.h"
#include "sample_desc.h"
#include "sample_ownset.h"

using namespace minta;

namespace {

typedef std::chrono::steady_clock TClock;

struct TOptions {
  long records = 100000, changes = 100000, tx = 1000;
  int sync = 1;
  long runs = 3;
  unsigned seed = 1;
  long pages = 0;    // index page cache pages; 0: the engine's default
  long blocks = -1;  // data-set cache blocks; -1: the engine's default
  std::string dir;
};

bool Num(const char* v, long* out) {
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (!end || *end || end == v || n < 0) return false;
  *out = n;
  return true;
}

bool ParseArgs(int argc, char** argv, TOptions* o) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    std::string a = argv[i];
    long n;
    if (a == "--dir") {
      o->dir = argv[i + 1];
      continue;
    }
    if (!Num(argv[i + 1], &n)) return false;
    if (a == "--records" && n > 0) o->records = n;
    else if (a == "--changes") o->changes = n;
    else if (a == "--tx" && n > 0) o->tx = n;
    else if (a == "--sync" && n <= 2) o->sync = int(n);
    else if (a == "--seed") o->seed = unsigned(n);
    else if (a == "--pages") o->pages = n;
    else if (a == "--blocks") o->blocks = n;
    else if (a == "--runs" && n > 0) o->runs = n;
    else return false;
  }
  return true;
}

// One index entry: index, key bytes, record, owner (connected keys; else empty).
typedef std::tuple<int, std::string, std::string, std::string> TRow;

std::string Ref6(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

bool KeyRows(PMemRec m, std::vector<TRow>* rows) {
  rows->clear();
  TKeyList l;
  if (CreateKeyList(m, &l)) return false;
  std::string r = Ref6(m->DbRec->Dref);
  for (unsigned i = 0; i < l.KeyNum; i++) {
    const TKeyItem* it = KeyListItem(&l, i);
    std::string owner = it->DrefLen ? std::string(reinterpret_cast<const char*>(KeyItemExtra(it)), 6) : "";
    rows->emplace_back(int(it->IdxFile), std::string(KeyItemKey(it), it->KeyLen), r, owner);
  }
  _DelKeyList(&l);
  return true;
}

const char* kWords[] = {"kert", "ut", "nyar", "tel", "hajnal", "ko", "viz", "hegy", "varos", "folyo",
                        "ablak", "kapu", "csillag", "tenger", "erdo", "mezo"};
const char* kNames[] = {"Kovacs", "Nagy", "Szabo", "Toth", "Kiss", "Varga", "Molnar", "Farkas"};
const char* kFirst[] = {"Janos", "Eva", "Anna", "Bela", "Peter", "Ede", "Zsofia", "Laszlo"};

struct TRun {
  explicit TRun(unsigned seed) : rng(seed) {}
  std::mt19937 rng;
  std::vector<TDref> persons, books, copies;
  long barcode = 0;
  unsigned R(unsigned n) { return unsigned(rng() % n); }
  std::string Title() {
    std::string t;
    for (unsigned i = 0, n = 1 + R(4); i < n; i++) t += std::string(i ? " " : "") + kWords[R(16)];
    return t + " " + std::to_string(R(100000));
  }
  // A new record of the mix: 2 persons, 5 books, 3 copies in 10.
  int Fill(PMemRec m, long i) {
    unsigned k = unsigned(i % 10);
    if (k < 2 || persons.empty()) {
      if (!NewMemRec(m, TDB_df(DF_SZEMELY))) return -1;
      std::string n = std::string(kNames[R(8)]) + " " + kFirst[R(8)] + " " + std::to_string(i);
      ModCstr(m, 48, OwnText(n).c_str());
      return DF_SZEMELY;
    }
    if (k < 7 || books.empty()) {
      if (!NewMemRec(m, TDB_df(DF_DOK))) return -1;
      ModCstr(m, 48, OwnText(Title()).c_str());
      for (unsigned s = 0, n = R(3); s < n; s++) ModCstrR(m, 49, s, OwnText(kWords[R(16)]).c_str());
      ModCstrR(m, 59, 0, std::to_string(1900 + R(120)).c_str());
      for (unsigned a = 0, n = 1 + R(2); a < n; a++) {
        TDref d = persons[R(unsigned(persons.size()))];
        ModDrefR(m, 70, GetRepNum(m, 70), &d);
      }
      return DF_DOK;
    }
    if (!NewMemRec(m, TDB_df(DF_PELDANY))) return -1;
    ModCstr(m, 48, ("L-" + std::to_string(++barcode)).c_str());
    TDref d = books[R(unsigned(books.size()))];
    ModDref(m, 53, &d);
    return DF_PELDANY;
  }
};

double Secs(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TWork {
  std::vector<std::pair<std::string, std::string>> bodies;  // ref, body (add phase)
  std::vector<std::vector<TRow>> addRows;
  struct TChange {
    std::string ref, body;
    std::vector<TRow> del, add;
  };
  std::vector<TChange> changes;
  double addSecs = 0, changeSecs = 0;
  long entries = 0;
};

// Says which step of a run failed: with the engine's error number, or (FailedOs) errno's text.
// False, for `return Failed(...)`.
bool Failed(const char* step, int code) {
  std::fprintf(stderr, "recdbbench: %s: error %d\n", step, code);
  return false;
}
bool FailedOs(const char* step) {
  std::fprintf(stderr, "recdbbench: %s: %s\n", step, std::strerror(errno));
  return false;
}

bool RunProject(const TOptions& o, TWork* w) {
  std::string dir = o.dir + "/db";
  if (mkdir(dir.c_str(), 0777) != 0) return FailedOs(dir.c_str());
  static std::string path;
  path = dir;
  DbPath = const_cast<char*>(path.c_str());
  zfile_sync = o.sync;
  if (o.sync == 1) fc_mode = TFCMode(fc_mode | fcmNoSysFlush);
  WANTED_PGS = unsigned(o.pages);
  if (o.blocks >= 0) it_vfile_cache_blocks = uint32_t(o.blocks);
  if (int e = DbDatCreate()) return Failed("the data sets' creation", e);
  if (int e = DbDatOpen()) return Failed("the data sets' open", e);
  if (int e = RecIdxSetsCreate(dir.c_str())) return Failed("the index sets' creation", e);
  if (int e = RecIdxSetsFlush()) return Failed("the index sets' flush", e);
  if (int e = it_flush_dbfiles()) return Failed("the data sets' flush", e);
  if (int e = InitFileCache()) return Failed("the write cache's start", e);
  RecIdxInstall();
  RecIdxInstallTrHooks();
  TRun run(o.seed);
  auto fileNo = [](int df) {
    uint8_t no = 0xFF;
    it_get_file_no(uint8_t(df), &no);
    return no;
  };
  TClock::duration spent{};
  auto t0 = TClock::now();
  if (int e = fc_begin()) return Failed("transaction begin", e);
  for (long i = 0; i < o.records; i++) {
    // The sample record is made outside the clock, as SQLite is handed its body.
    spent += TClock::now() - t0;
    TMemRec m;
    int df = run.Fill(&m, i);
    if (df < 0) return Failed("making a sample record", df);
    t0 = TClock::now();
    TDref id;
    std::memset(&id, 0, sizeof id);
    id.RecId.Dfile = uint8_t(df);
    if (int e = it_write_vrec_id(fileNo(df), &id, m.DbRec->CurrSize, REC_ADDR(m.DbRec), nullptr, nullptr)) {
      std::fprintf(stderr, "recdbbench: write: error %d\n", e);
      return false;
    }
    m.DbRec->Dref = id;
    if (int e = NewRecIdx(&m)) {
      std::fprintf(stderr, "recdbbench: NewRecIdx: error %d\n", e);
      return false;
    }
    spent += TClock::now() - t0;
    (df == DF_SZEMELY ? run.persons : df == DF_DOK ? run.books : run.copies).push_back(id);
    w->bodies.emplace_back(Ref6(id), std::string(reinterpret_cast<const char*>(REC_ADDR(m.DbRec)), m.DbRec->CurrSize));
    w->addRows.emplace_back();
    if (!KeyRows(&m, &w->addRows.back())) return Failed("a new record's key list", -1);
    w->entries += long(w->addRows.back().size());
    FreeMemRec(&m);
    t0 = TClock::now();
    if ((i + 1) % o.tx == 0 || i + 1 == o.records) {
      if (int e = fc_end()) {
        std::fprintf(stderr, "recdbbench: transaction end: error %d\n", e);
        return false;
      }
      if (i + 1 < o.records)
        if (int e = fc_begin()) return Failed("transaction begin", e);
    }
  }
  // The delayed flush: the files owed a flush are forced (nothing is owed in modes 0 and 2).
  if (int e = ExecAllSuspendFlush()) return Failed("the add phase's flush", e);
  spent += TClock::now() - t0;
  w->addSecs = Secs(spent);

  spent = {};
  t0 = TClock::now();
  if (o.changes)
    if (int e = fc_begin()) return Failed("transaction begin", e);
  for (long j = 0; j < o.changes; j++) {
    bool book = run.R(5) < 3 || run.copies.empty();
    TDref d = book ? run.books[run.R(unsigned(run.books.size()))] : run.copies[run.R(unsigned(run.copies.size()))];
    std::string title = run.Title(), year = std::to_string(1900 + run.R(120));
    std::string code = "L-" + std::to_string(++run.barcode);
    spent += TClock::now() - t0;
    TWork::TChange c;
    {
      TMemRec before;
      if (int e = ReadDbRec(&before, &d)) return Failed("reading a record to change", e);
      if (!KeyRows(&before, &c.del)) return Failed("a record's key list", -1);
      FreeMemRec(&before);
    }
    t0 = TClock::now();
    TMemRec m;
    if (int e = ReadDbRec(&m, &d)) return Failed("reading a record to change", e);
    spent += TClock::now() - t0;  // the edit is the caller's, outside the clock as in the add phase
    if (book) {
      ModCstr(&m, 48, OwnText(title).c_str());
      ModCstrR(&m, 59, 0, year.c_str());
    } else {
      ModCstr(&m, 48, code.c_str());
    }
    t0 = TClock::now();
    if (int e = ChangeDbRec(&m)) {
      std::fprintf(stderr, "recdbbench: ChangeDbRec: error %d\n", e);
      return false;
    }
    spent += TClock::now() - t0;
    std::vector<TRow> after;
    if (!KeyRows(&m, &after)) return Failed("a changed record's key list", -1);
    std::set<TRow> a(after.begin(), after.end()), b(c.del.begin(), c.del.end());
    std::vector<TRow> del, add;
    for (auto& r : b)
      if (!a.count(r)) del.push_back(r);
    for (auto& r : a)
      if (!b.count(r)) add.push_back(r);
    c.del = del;
    c.add = add;
    c.ref = Ref6(d);
    c.body.assign(reinterpret_cast<const char*>(REC_ADDR(m.DbRec)), m.DbRec->CurrSize);
    w->changes.push_back(std::move(c));
    FreeMemRec(&m);
    t0 = TClock::now();
    if ((j + 1) % o.tx == 0 || j + 1 == o.changes) {
      if (int e = fc_end()) {
        std::fprintf(stderr, "recdbbench: transaction end: error %d\n", e);
        return false;
      }
      if (j + 1 < o.changes)
        if (int e = fc_begin()) return Failed("transaction begin", e);
    }
  }
  if (int e = ExecAllSuspendFlush()) return Failed("the change phase's flush", e);
  spent += TClock::now() - t0;
  w->changeSecs = Secs(spent);
  return true;
}

bool CloseProject() {
  RecIdxUninstall();
  int e = RecIdxSetsFlush();
  if (!e) e = RecIdxSetsClose();
  if (!e) e = it_flush_dbfiles();
  if (!e) e = it_close_log_dat();
  return e == 0;
}

// An index entry in the form both sides are compared in: (index, key, record); a text key up to
// its 0 and case folded (keys equal by the collation are one entry), a connected key's text, its
// 0 and its owner, other keys as the bytes of the key the index keeps (a reference key keeps the
// 3 bytes of its record number: the data file is the index's own), zero-padded to 8.
typedef std::tuple<int, std::string, std::string> TEntry;

std::map<int, int> g_keySize;  // index: the size of its fixed-size keys (read by the walk)

std::string Canon(int id, const char* key, size_t len, const std::string& owner) {
  PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, id);
  char b[NDX_MAX_KEYPART + 16] = {};
  std::memcpy(b, key, std::min(len, sizeof b - 1));
  bool connected = nd && (nd->Status & NDX_kapcsolodo);
  if (!connected && !(nd && nd->KeyType == CSTR_FLD)) {
    int ks = g_keySize.count(id) ? g_keySize[id] : 8;
    if (nd && (nd->KeyType == DREF_FLD || nd->KeyType == REP_DREF_FLD)) ks = 3;  // the record number
    if (ks > 0 && ks < 8) std::memset(b + ks, 0, size_t(8 - ks));
    return std::string(b, 8);
  }
  if (nd && nd->KeyType == CSTR_FLD) UserToLowerString(b);
  std::string k(b, strnlen(b, sizeof b));
  if (connected) k += '\0' + owner;
  return k;
}

// Every entry of the project's indexes (posting lists expanded).
bool WalkIndexes(std::vector<TEntry>* out) {
  const TDbaseInfo* d = DbaseInfo;
  for (int j = 0; j < d->IfNum && size_t(j) < d->IfDescs.size(); ++j) {
    const TNdxDesc& nd = d->IfDescs[size_t(j)];
    if (nd.NdxSet < d->IsOff || nd.NdxSet >= d->IsOff + d->IsNum) continue;
    int id = d->IfOff + j;
    INDEXFILE idx;
    if (int e = prepare_ndx_ptr(id, &idx)) return Failed("opening an index for the walk", e);
    g_keySize[id] = ndx_type_size(idx.ch.ktype);
    char key[NDX_MAX_KEYPART + 16] = {};
    uint8_t dr[NDX_MAX_DATA] = {};
    clearkey(&idx);
    int e;
    while ((e = nextprev_exp(&idx, dr, nullptr, key, 1, 1)) == 0) {
      std::string owner;
      size_t n = strnlen(key, NDX_MAX_KEYPART);
      if (nd.Status & NDX_kapcsolodo) owner.assign(key + n + 1, 6);
      out->emplace_back(id, Canon(id, key, owner.empty() && idx.ch.ktype != CSTR_FLD ? 8 : n, owner),
                        std::string(reinterpret_cast<char*>(dr), 6));
    }
    if (e != KEY_NOTEX_ERR) {
      std::fprintf(stderr, "recdbbench: walk of index %d: error %d\n", id, e);
      return false;
    }
  }
  return true;
}

// The project's cache memory: index pages of 2 KiB and data-set blocks of 4 KiB; SQLite's page
// cache gets as much.
long CacheKiB(const TOptions& o) {
  long pages = o.pages ? o.pages : long(kNdxDefaultPages);
  long blocks = o.blocks >= 0 ? o.blocks : long(it_vfile_cache_blocks);
  return pages * 2 + blocks * 4;
}

bool Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "recdbbench: sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
  sqlite3_free(err);
  return false;
}

bool Prepare(sqlite3* db, const std::string& sql, sqlite3_stmt** s) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, s, nullptr) == SQLITE_OK) return true;
  std::fprintf(stderr, "recdbbench: sqlite: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
  return false;
}

struct TSqlite {
  sqlite3* db = nullptr;
  std::map<int, sqlite3_stmt*> ins, del;
  sqlite3_stmt *recIns = nullptr, *recUpd = nullptr;
  ~TSqlite() {
    for (auto& [i, s] : ins) sqlite3_finalize(s);
    for (auto& [i, s] : del) sqlite3_finalize(s);
    sqlite3_finalize(recIns);
    sqlite3_finalize(recUpd);
    if (db) sqlite3_close(db);
  }
  bool Step(sqlite3_stmt* s) {
    int r = sqlite3_step(s);
    sqlite3_reset(s);
    if (r != SQLITE_DONE) std::fprintf(stderr, "recdbbench: sqlite: %s\n", sqlite3_errmsg(db));
    return r == SQLITE_DONE;
  }
  bool Row(const TRow& r, bool add) {
    sqlite3_stmt* s = (add ? ins : del)[std::get<0>(r)];
    if (!s) return false;
    sqlite3_bind_blob(s, 1, std::get<1>(r).data(), int(std::get<1>(r).size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, std::get<2>(r).data(), 6, SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, std::get<3>(r).data(), int(std::get<3>(r).size()), SQLITE_STATIC);
    return Step(s);
  }
};

// SQLite's synchronous setting: the one the sync mode matches, or FULL whatever the mode.
const char* SqliteSync(const TOptions& o, bool forcedCommits) {
  if (forcedCommits || o.sync == 0) return "FULL";
  return o.sync == 1 ? "NORMAL" : "OFF";
}

// Runs SQLite's side in the database file `name` of the run's directory. With `row` it hands every
// index row it ends with to `row`, and the work is released once the timed phases are over (the
// rows are read with the least memory held); without, the work is left as it was.
bool RunSqlite(const TOptions& o, const char* name, const char* sync, TWork* work, double* addSecs,
               double* addCkptSecs, double* changeSecs, double* changeCkptSecs,
               const std::function<void(TEntry&&)>& row) {
  const TWork& w = *work;
  std::string path = o.dir + "/" + name;
  TSqlite q;
  if (sqlite3_open(path.c_str(), &q.db) != SQLITE_OK) {
    std::fprintf(stderr, "recdbbench: sqlite: %s: %s\n", path.c_str(),
                 q.db ? sqlite3_errmsg(q.db) : "no memory");
    return false;
  }
  if (!Exec(q.db, "PRAGMA journal_mode=WAL") ||
      !Exec(q.db, std::string("PRAGMA synchronous=") + sync) ||
      !Exec(q.db, "PRAGMA cache_size=-" + std::to_string(CacheKiB(o))) ||
      !Exec(q.db, "CREATE TABLE rec(r BLOB PRIMARY KEY, body BLOB NOT NULL) WITHOUT ROWID"))
    return false;
  for (int id = DbaseInfo->IfOff; id < DbaseInfo->IfOff + DbaseInfo->IfNum; id++) {
    PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, id);
    if (!nd) continue;
    std::string t = "x" + std::to_string(id);
    bool unique = nd->Status & NDX_egyedi;
    if (!Exec(q.db, "CREATE TABLE " + t + "(k BLOB NOT NULL, r BLOB NOT NULL, o BLOB NOT NULL, PRIMARY KEY(" +
                        (unique ? "k" : "k, r, o") + ")) WITHOUT ROWID"))
      return false;
    if (!Prepare(q.db, "INSERT OR IGNORE INTO " + t + " VALUES(?, ?, ?)", &q.ins[id]) ||
        !Prepare(q.db, "DELETE FROM " + t + " WHERE k=? AND r=? AND o=?", &q.del[id]))
      return false;
  }
  if (!Prepare(q.db, "INSERT INTO rec VALUES(?, ?)", &q.recIns) ||
      !Prepare(q.db, "UPDATE rec SET body=? WHERE r=?", &q.recUpd))
    return false;

  auto t0 = TClock::now();
  size_t n = w.bodies.size();
  for (size_t i = 0; i < n; i++) {
    if (i % size_t(o.tx) == 0 && !Exec(q.db, "BEGIN")) return false;
    sqlite3_bind_blob(q.recIns, 1, w.bodies[i].first.data(), 6, SQLITE_STATIC);
    sqlite3_bind_blob(q.recIns, 2, w.bodies[i].second.data(), int(w.bodies[i].second.size()), SQLITE_STATIC);
    if (!q.Step(q.recIns)) return false;
    for (const TRow& r : w.addRows[i])
      if (!q.Row(r, true)) return false;
    if ((i + 1) % size_t(o.tx) == 0 || i + 1 == n)
      if (!Exec(q.db, "COMMIT")) return false;
  }
  *addSecs = Secs(TClock::now() - t0);
  t0 = TClock::now();
  if (!Exec(q.db, "PRAGMA wal_checkpoint(TRUNCATE)")) return false;
  *addCkptSecs = Secs(TClock::now() - t0);

  t0 = TClock::now();
  n = w.changes.size();
  for (size_t j = 0; j < n; j++) {
    if (j % size_t(o.tx) == 0 && !Exec(q.db, "BEGIN")) return false;
    const TWork::TChange& c = w.changes[j];
    sqlite3_bind_blob(q.recUpd, 1, c.body.data(), int(c.body.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q.recUpd, 2, c.ref.data(), 6, SQLITE_STATIC);
    if (!q.Step(q.recUpd)) return false;
    for (const TRow& r : c.del)
      if (!q.Row(r, false)) return false;
    for (const TRow& r : c.add)
      if (!q.Row(r, true)) return false;
    if ((j + 1) % size_t(o.tx) == 0 || j + 1 == n)
      if (!Exec(q.db, "COMMIT")) return false;
  }
  *changeSecs = Secs(TClock::now() - t0);
  t0 = TClock::now();
  if (!Exec(q.db, "PRAGMA wal_checkpoint(TRUNCATE)")) return false;
  *changeCkptSecs = Secs(TClock::now() - t0);
  if (!row) return true;
  *work = TWork();
  for (int id = DbaseInfo->IfOff; id < DbaseInfo->IfOff + DbaseInfo->IfNum; id++) {
    if (!q.ins.count(id)) continue;
    sqlite3_stmt* s;
    if (sqlite3_prepare_v2(q.db, ("SELECT k, r, o FROM x" + std::to_string(id)).c_str(), -1, &s, nullptr) !=
        SQLITE_OK)
      return false;
    while (sqlite3_step(s) == SQLITE_ROW) {
      auto col = [s](int c) {
        const char* p = static_cast<const char*>(sqlite3_column_blob(s, c));
        return p ? std::string(p, size_t(sqlite3_column_bytes(s, c))) : std::string();
      };
      std::string k = col(0);
      row(TEntry(id, Canon(id, k.data(), k.size(), col(2)), col(1)));
    }
    sqlite3_finalize(s);
  }
  return true;
}

void RemoveDir(const std::string& d) {
  std::string cmd = "rm -rf '" + d + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "recdbbench: could not remove %s\n", d.c_str());
}

// What one run sends back to the parent.
struct TResult {
  int ok = 0;  // 1: ran; the indexes agree when diffs is 0
  double add = 0, change = 0, sqAdd = 0, sqChange = 0;  // records per second
  double sqAddC = 0, sqChangeC = 0;                     // SQLite's, its checkpoint counted
  double sqAddF = 0, sqChangeF = 0;                     // SQLite FULL's (sync mode 1 only)
  long records = 0, changes = 0, entries = 0, changeRows = 0, ours = 0, theirs = 0, diffs = 0;
};

std::string Show(const std::string& b) {
  std::string t;
  for (unsigned char c : b) {
    char x[8];
    if (c >= 0x20 && c < 0x7F && c != '\\') t += char(c);
    else std::snprintf(x, sizeof x, "\\x%02x", c), t += x;
  }
  return t;
}

// One run in the directory o.dir: both sides, then the comparison of the indexes.
TResult RunOnce(const TOptions& o) {
  TResult r;
  TWork w;
  if (!RunProject(o, &w)) {
    std::fprintf(stderr, "recdbbench: the project's run failed\n");
    return r;
  }
  // The project's entries in a sorted vector, SQLite's rows matched against it as they are read:
  // at 10^6 records the entries are many millions, and one copy of them is what memory holds.
  std::vector<TEntry> ours;
  bool walked = WalkIndexes(&ours);
  if (!CloseProject() || !walked) {
    std::fprintf(stderr, "recdbbench: the project's indexes could not be read or closed\n");
    return r;
  }
  std::sort(ours.begin(), ours.end());
  ours.erase(std::unique(ours.begin(), ours.end()), ours.end());
  std::vector<bool> matched(ours.size());
  std::vector<TEntry> onlyTheirs;
  r.records = long(w.bodies.size());
  r.changes = long(w.changes.size());
  r.add = w.addSecs > 0 ? double(r.records) / w.addSecs : 0;
  r.change = w.changeSecs > 0 ? double(r.changes) / w.changeSecs : 0;
  r.entries = w.entries;
  for (auto& c : w.changes) r.changeRows += long(c.del.size() + c.add.size());
  double sqAdd = 0, sqAddCkpt = 0, sqChange = 0, sqChangeCkpt = 0;
  auto match = [&](TEntry&& e) {
    auto it = std::lower_bound(ours.begin(), ours.end(), e);
    if (it != ours.end() && *it == e)
      matched[size_t(it - ours.begin())] = true;
    else
      onlyTheirs.push_back(std::move(e));
  };
  // SQLite as the mode matches it runs first, right after the project, as it always did; in sync
  // mode 1 the run with a forced write per commit follows, and the rows compared are its rows.
  bool full = o.sync == 1;
  bool ran = RunSqlite(o, "bench.sqlite", SqliteSync(o, false), &w, &sqAdd, &sqAddCkpt, &sqChange,
                       &sqChangeCkpt, full ? nullptr : std::function<void(TEntry&&)>(match));
  if (ran && full) {
    double fullAdd = 0, fullChange = 0, ckpt = 0;
    ran = RunSqlite(o, "bench-full.sqlite", SqliteSync(o, true), &w, &fullAdd, &ckpt, &fullChange,
                    &ckpt, match);
    r.sqAddF = fullAdd > 0 ? double(r.records) / fullAdd : 0;
    r.sqChangeF = fullChange > 0 ? double(r.changes) / fullChange : 0;
  }
  if (!ran) {
    std::fprintf(stderr, "recdbbench: the SQLite run failed\n");
    return r;
  }
  r.ok = 1;
  r.sqAdd = sqAdd > 0 ? double(r.records) / sqAdd : 0;
  r.sqChange = sqChange > 0 ? double(r.changes) / sqChange : 0;
  r.sqAddC = double(r.records) / (sqAdd + sqAddCkpt);
  r.sqChangeC = double(r.changes) / (sqChange + sqChangeCkpt);
  std::sort(onlyTheirs.begin(), onlyTheirs.end());
  onlyTheirs.erase(std::unique(onlyTheirs.begin(), onlyTheirs.end()), onlyTheirs.end());
  std::vector<TEntry> onlyOurs;
  long both = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    if (matched[i])
      ++both;
    else if (onlyOurs.size() < 3)
      onlyOurs.push_back(ours[i]);
  }
  r.ours = long(ours.size());
  r.theirs = both + long(onlyTheirs.size());
  r.diffs = (r.ours - both) + long(onlyTheirs.size());
  auto tell = [](const std::vector<TEntry>& v, const char* side) {
    for (size_t i = 0; i < v.size() && i < 3; i++)
      std::fprintf(stderr, "recdbbench: index %d key \"%s\" record %s: only in %s\n", std::get<0>(v[i]),
                   Show(std::get<1>(v[i])).c_str(), Show(std::get<2>(v[i])).c_str(), side);
  };
  tell(onlyOurs, "the project");
  tell(onlyTheirs, "SQLite");
  return r;
}

// Runs RunOnce in a child process (the engine's state is global), in a directory of its own.
// *peakMiB: the child's largest resident size (both sides and the rows kept for the comparison).
bool RunChild(const TOptions& o, long run, TResult* r, long* peakMiB) {
  TOptions c = o;
  c.dir = o.dir + "/run" + std::to_string(run);
  if (mkdir(c.dir.c_str(), 0777) != 0) {
    std::fprintf(stderr, "recdbbench: %s: %s\n", c.dir.c_str(), std::strerror(errno));
    return false;
  }
  int fds[2];
  if (pipe(fds) != 0) return FailedOs("pipe");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    FailedOs("fork");
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    TResult x = RunOnce(c);
    ssize_t n = write(fds[1], &x, sizeof x);
    _exit(n == ssize_t(sizeof x) ? 0 : 1);
  }
  close(fds[1]);
  ssize_t got = 0, n;
  while (got < ssize_t(sizeof *r) && (n = read(fds[0], reinterpret_cast<char*>(r) + got, sizeof *r - size_t(got))) > 0)
    got += n;
  close(fds[0]);
  int st = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  *peakMiB = ru.ru_maxrss / 1024;
  RemoveDir(c.dir);
  if (WIFSIGNALED(st))
    std::fprintf(stderr, "recdbbench: run %ld ended by signal %d%s\n", run, WTERMSIG(st),
                 WTERMSIG(st) == SIGKILL ? " (the kernel's out-of-memory killer sends it)" : "");
  else if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
    std::fprintf(stderr, "recdbbench: run %ld exited with %d\n", run, WEXITSTATUS(st));
  return got == ssize_t(sizeof *r) && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string Load() {
  char b[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%63s", b) != 1) std::strcpy(b, "?");
    std::fclose(f);
  }
  return b;
}

std::string Spread(std::vector<double> v, const char* fmt) {
  std::sort(v.begin(), v.end());
  char b[96];
  std::string t;
  for (double x : {v.front(), v[v.size() / 2], v.back()}) {
    std::snprintf(b, sizeof b, fmt, x);
    t += (t.empty() ? "" : "/") + std::string(b);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: recdbbench [--records N] [--changes M] [--tx K] [--sync 0|1|2] [--runs R] [--seed S]\n"
                 "                  [--pages P] [--blocks B] [--dir DIR]\n"
                 "  --sync 0|1|2  0: each transaction forced at its end; SQLite synchronous=FULL\n"
                 "                1: delayed flushing, as the server runs by default: the intent image\n"
                 "                   forced before each write-out, the changed files at the end of each\n"
                 "                   phase; SQLite synchronous=NORMAL\n"
                 "                2: nothing forced; SQLite synchronous=OFF (WAL in every case)\n"
                 "  --pages P     index page cache pages (0: the engine's default)\n"
                 "  --blocks B    4 KiB blocks of the data-set cache (0: none)\n");
    return 2;
  }
  bool own = o.dir.empty();
  if (own) {
    char t[] = "/tmp/recdbbench_XXXXXX";
    if (!mkdtemp(t)) {
      std::perror("recdbbench: scratch directory");
      return 1;
    }
    o.dir = t;
  }
  auto desc = MakeSampleDescription();
  DbaseInfo = desc.get();
  static const char* const kProject[] = {
      "each transaction forced at its end (intent file, then the changed files)",
      "delayed flush: each transaction's intent image forced before its write-out, the changed files "
      "forced at the end of each phase (timed)",
      "nothing forced"};
  std::printf("recdbbench: %ld records, %ld changes, %ld per transaction, %ld runs\n", o.records, o.changes,
              o.tx, o.runs);
  std::printf("  project: sync mode %d, %s; index cache %ld pages of 2 KiB, data-set cache %ld blocks of 4 KiB "
              "(%ld KiB)\n",
              o.sync, kProject[o.sync], o.pages ? o.pages : long(kNdxDefaultPages),
              o.blocks >= 0 ? o.blocks : long(it_vfile_cache_blocks), CacheKiB(o));
  std::printf("  SQLite:  WAL, synchronous=%s, page cache %ld KiB\n", o.sync == 0 ? "FULL" : o.sync == 1 ? "NORMAL" : "OFF",
              CacheKiB(o));
  std::vector<double> addP, chP, addS, chS, addR, chR, addRC, chRC, addRF, chRF;
  bool ok = true, same = true;
  for (long run = 1; run <= o.runs && ok; run++) {
    TResult r;
    long peak = 0;
    std::string l0 = Load();
    if (!RunChild(o, run, &r, &peak) || !r.ok) {
      std::fprintf(stderr, "recdbbench: run %ld failed (memory peak %ld MiB)\n", run, peak);
      ok = false;
      break;
    }
    double ra = r.sqAdd > 0 ? r.add / r.sqAdd : 0, rc = r.sqChange > 0 ? r.change / r.sqChange : 0;
    double raC = r.sqAddC > 0 ? r.add / r.sqAddC : 0,
           rcC = r.sqChangeC > 0 ? r.change / r.sqChangeC : 0;
    std::printf(
        "run %ld: add %.0f/s sqlite %.0f/s ratio %.2f (with its checkpoint %.0f/s, %.2f); change "
        "%.0f/s "
        "sqlite %.0f/s ratio %.2f (with its checkpoint %.0f/s, %.2f); "
        "index entries %ld, sqlite %ld: %s; memory peak %ld MiB; load %s..%s\n",
        run, r.add, r.sqAdd, ra, r.sqAddC, raC, r.change, r.sqChange, rc, r.sqChangeC, rcC, r.ours,
        r.theirs, r.diffs ? "DIFFERENT" : "the same", peak, l0.c_str(), Load().c_str());
    if (o.sync == 1) {
      double raF = r.sqAddF > 0 ? r.add / r.sqAddF : 0;
      double rcF = r.sqChangeF > 0 ? r.change / r.sqChangeF : 0;
      std::printf("run %ld against SQLite FULL (a forced write per commit): add sqlite %.0f/s "
                  "ratio %.2f; change sqlite %.0f/s ratio %.2f\n",
                  run, r.sqAddF, raF, r.sqChangeF, rcF);
      addRF.push_back(raF), chRF.push_back(rcF);
    }
    if (r.diffs) same = false;
    addP.push_back(r.add), addS.push_back(r.sqAdd), addR.push_back(ra);
    chP.push_back(r.change), chS.push_back(r.sqChange), chR.push_back(rc);
    addRC.push_back(raC), chRC.push_back(rcC);
  }
  if (own) RemoveDir(o.dir);
  if (!ok) return 1;
  std::printf("add     ratio min/median/max %s (project %s/s, sqlite %s/s)\n", Spread(addR, "%.2f").c_str(),
              Spread(addP, "%.0f").c_str(), Spread(addS, "%.0f").c_str());
  std::printf("change  ratio min/median/max %s (project %s/s, sqlite %s/s)\n", Spread(chR, "%.2f").c_str(),
              Spread(chP, "%.0f").c_str(), Spread(chS, "%.0f").c_str());
  std::printf("add-c   ratio min/median/max %s (SQLite's checkpoint at the phase's end counted)\n",
              Spread(addRC, "%.2f").c_str());
  std::printf("change-c ratio min/median/max %s (SQLite's checkpoint at the phase's end counted)\n",
              Spread(chRC, "%.2f").c_str());
  if (o.sync == 1) {
    const char* both = "SQLite FULL: a forced write per transaction on both sides";
    std::printf("add-f   ratio min/median/max %s (%s)\n", Spread(addRF, "%.2f").c_str(), both);
    std::printf("change-f ratio min/median/max %s (%s)\n", Spread(chRF, "%.2f").c_str(), both);
  }
  if (!same) {
    std::printf("the final index contents differ\n");
    return 1;
  }
  std::printf("the final index contents agree\n");
  return 0;
}
