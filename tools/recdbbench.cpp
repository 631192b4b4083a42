// recdbbench: record writes through the index upkeep against SQLite doing the same index work.
//
//   recdbbench [--records N] [--changes M] [--tx K] [--sync 0|1|2] [--seed S] [--pages P] [--dir DIR]
//
// Defaults: 100000 records, 100000 changes, 1000 operations per transaction, sync mode 1, seed 1,
// a new temporary directory removed at the end. Sync modes: 0 = SQLite synchronous=FULL,
// 1 = NORMAL, 2 = OFF (SQLite in WAL mode in every case).
//
// The project: a sample database (data sets and index sets); sample records (persons of data file
// 53, books of 48 with titles, subtitles, years and authors in field 70, copies of 63 with unique
// barcodes naming their book in field 53) are written and go through NewRecIdx; then random books
// get a new title and year and random copies a new barcode through ChangeDbRec (ModRecIdx). Each
// K operations make one write-cache transaction with the server's hooks, made durable at its end.
// SQLite: the same record bodies in a table, and for every index of the description a table
// keyed like it (unique indexes on the key, the others on key, record and owner) receiving the
// same (index, key, record, owner) rows the project's key lists give; a change updates the body
// and deletes and inserts the rows of the key difference. The key lists for SQLite are made
// outside the measured time. Output: one line per phase with records per second and the ratio
// (project / SQLite), then the row counts. Exit 0 when it ran, 1 on a failure, 2 on bad options.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "recidx.h"
#include "recidx_sets.h"
#include "sample_desc.h"
#include "sample_ownset.h"

using namespace minta;

namespace {

// Builds one random workload, runs it through the project's record and index layer, then replays
// it in SQLite and compares the speeds. RunProject has to go first, because it creates the
// records: it leaves their bodies, index rows and row differences in TWork, which RunSqlite only
// reads, in the same order. main sets the global DbaseInfo before both runs, since the table setup
// reads the index descriptions through it. The clock is stopped while rows for SQLite are
// collected, so only slices of RunProject's loops count.
typedef std::chrono::steady_clock TClock;

// These values stand when an option is not given. An empty dir makes main create a temporary
// directory and remove it at the end.
struct TOptions {
  long records = 100000, changes = 100000, tx = 1000;
  int sync = 1;
  unsigned seed = 1;
  long pages = 0;  // index page cache pages; 0: the engine's default
  std::string dir;
};

// Takes a whole non-negative decimal number and leaves *out alone otherwise. "12x" fails on *end,
// "" on end == v, and "-1" on the sign.
bool Num(const char* v, long* out) {
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (!end || *end || end == v || n < 0) return false;
  *out = n;
  return true;
}

// Options come in pairs, so a last option with no value is refused. A value out of range matches
// no branch and ends in the same final else as an unknown option: "--tx 0" fails, while "--changes
// 0" is accepted.
bool ParseArgs(int argc, char** argv, TOptions* o) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    std::string a = argv[i];
    long n;
    // Handled before Num, because the value is a path and not a number.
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
    else return false;
  }
  return true;
}

// One index entry: index, key bytes, record, owner (connected keys; else empty).
typedef std::tuple<int, std::string, std::string, std::string> TRow;

// The reference's first six bytes in memory, used as the record key in SQLite and as the form of
// the owner in a row.
std::string Ref6(const TDref& d) { return std::string(reinterpret_cast<const char*>(&d), 6); }

// The record's Dref must be set before the call, as it goes into every row. The strings copy the
// bytes out of the key list, which is why the list can be deleted before returning.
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

// All random choices come from the one generator, so changing the number or order of draws changes
// the data a seed gives. The three lists hold references of records already written, from which
// later records and changes pick.
struct TRun {
  explicit TRun(unsigned seed) : rng(seed) {}
  std::mt19937 rng;
  std::vector<TDref> persons, books, copies;
  // Shared by the add and the change phase, so that a barcode is not given out twice.
  long barcode = 0;
  // Gives 0 to n - 1. n must not be 0, because it is the divisor.
  unsigned R(unsigned n) { return unsigned(rng() % n); }
  // One to four words and then a number below 100000, such as "kert viz 4711".
  std::string Title() {
    std::string t;
    for (unsigned i = 0, n = 1 + R(4); i < n; i++) t += std::string(i ? " " : "") + kWords[R(16)];
    return t + " " + std::to_string(R(100000));
  }
  // A new record of the mix: 2 persons, 5 books, 3 copies in 10.
  int Fill(PMemRec m, long i) {
    // The last digit of i picks the kind: 0 and 1 a person, 2 to 6 a book, 7 to 9 a copy. Books
    // need a person for their author and copies need a book, so an empty list sends the record to
    // the earlier kind.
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
      // Zero to two subtitles. s counts from 0, so each call fills the next repetition.
      for (unsigned s = 0, n = R(3); s < n; s++) ModCstrR(m, 49, s, OwnText(kWords[R(16)]).c_str());
      ModCstrR(m, 59, 0, std::to_string(1900 + R(120)).c_str());
      // One or two authors. Using the present repetition count as the index puts each one behind
      // the last stored.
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

// Carries the work from RunProject to RunSqlite. bodies[i] and addRows[i] belong to the same
// record. The changes must be replayed in order, because a later change to a record starts from
// the state an earlier one left.
struct TWork {
  std::vector<std::pair<std::string, std::string>> bodies;  // ref, body (add phase)
  std::vector<std::vector<TRow>> addRows;
  // body is the whole changed record, while del and add hold only the index rows that differ.
  struct TChange {
    std::string ref, body;
    std::vector<TRow> del, add;
  };
  std::vector<TChange> changes;
  double addSecs = 0, changeSecs = 0;
  long entries = 0;
};

// Stops at the first failure and leaves w partly filled, so its contents count only when the
// result is true.
bool RunProject(const TOptions& o, TWork* w) {
  std::string dir = o.dir + "/db";
  // Fails when "db" is already there, so a run does not start on top of an older database. The
  // parent directory must exist.
  if (mkdir(dir.c_str(), 0777) != 0) return false;
  // Static because DbPath keeps pointing into this string's buffer after the function returns.
  static std::string path;
  path = dir;
  DbPath = const_cast<char*>(path.c_str());
  zfile_sync = o.sync;
  WANTED_PGS = unsigned(o.pages);
  // A nonzero result stops the chain, so each step runs only after the ones before it succeeded.
  if (DbDatCreate() || DbDatOpen() || RecIdxSetsCreate(dir.c_str()) || RecIdxSetsFlush() ||
      it_flush_dbfiles() || InitFileCache())
    return false;
  RecIdxInstall();
  RecIdxInstallTrHooks();
  TRun run(o.seed);
  auto fileNo = [](int df) {
    uint8_t no = 0xFF;
    it_get_file_no(uint8_t(df), &no);
    return no;
  };
  // Sums the measured slices. t0 marks the start of the current slice and is set anew after each
  // stretch of bookkeeping.
  TClock::duration spent{};
  auto t0 = TClock::now();
  if (fc_begin()) return false;
  for (long i = 0; i < o.records; i++) {
    TMemRec m;
    int df = run.Fill(&m, i);
    if (df < 0) return false;
    // The write gets the reference by pointer, and what it leaves there becomes the record's Dref.
    // That has to happen before KeyRows, which copies the Dref into the rows.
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
    // The clock stops here. Remembering the reference, copying the body and making the key rows
    // are not measured; t0 restarts after FreeMemRec.
    spent += TClock::now() - t0;
    (df == DF_SZEMELY ? run.persons : df == DF_DOK ? run.books : run.copies).push_back(id);
    w->bodies.emplace_back(Ref6(id), std::string(reinterpret_cast<const char*>(REC_ADDR(m.DbRec)), m.DbRec->CurrSize));
    w->addRows.emplace_back();
    if (!KeyRows(&m, &w->addRows.back())) return false;
    w->entries += long(w->addRows.back().size());
    FreeMemRec(&m);
    t0 = TClock::now();
    // Closes a transaction after every tx records and after the last one. With 2500 records and tx
    // 1000, fc_end runs after 1000, 2000 and 2500, and a new transaction begins after the first
    // two only. This time is measured.
    if ((i + 1) % o.tx == 0 || i + 1 == o.records) {
      if (int e = fc_end()) {
        std::fprintf(stderr, "recdbbench: transaction end: error %d\n", e);
        return false;
      }
      if (i + 1 < o.records && fc_begin()) return false;
    }
  }
  spent += TClock::now() - t0;
  w->addSecs = Secs(spent);

  spent = {};
  t0 = TClock::now();
  // With no changes the loop never reaches fc_end, so no transaction may be opened.
  if (o.changes && fc_begin()) return false;
  for (long j = 0; j < o.changes; j++) {
    // R(5) gives 0 to 4, so about three changes in five go to a book, and all of them when there
    // are no copies.
    bool book = run.R(5) < 3 || run.copies.empty();
    TDref d = book ? run.books[run.R(unsigned(run.books.size()))] : run.copies[run.R(unsigned(run.copies.size()))];
    // Title, year and barcode are made for either kind of change. A book change therefore uses up
    // a barcode number too, which leaves gaps but no repeats.
    std::string title = run.Title(), year = std::to_string(1900 + run.R(120));
    std::string code = "L-" + std::to_string(++run.barcode);
    spent += TClock::now() - t0;
    TWork::TChange c;
    {
      // The old rows have to be taken before ChangeDbRec alters the record, and this extra read is
      // not measured. c.del holds all the old rows for now and is cut down to the difference
      // below.
      TMemRec before;
      if (ReadDbRec(&before, &d) || !KeyRows(&before, &c.del)) return false;
      FreeMemRec(&before);
    }
    // The measured part of a change is its own read, the edit and ChangeDbRec.
    t0 = TClock::now();
    TMemRec m;
    if (ReadDbRec(&m, &d)) return false;
    if (book) {
      ModCstr(&m, 48, OwnText(title).c_str());
      ModCstrR(&m, 59, 0, year.c_str());
    } else {
      ModCstr(&m, 48, code.c_str());
    }
    if (int e = ChangeDbRec(&m)) {
      std::fprintf(stderr, "recdbbench: ChangeDbRec: error %d\n", e);
      return false;
    }
    spent += TClock::now() - t0;
    std::vector<TRow> after;
    if (!KeyRows(&m, &after)) return false;
    // Rows found on both sides cancel out: old rows {A, B} and new rows {B, C} give del {A} and
    // add {C}. The sets also drop repeated rows.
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
      if (j + 1 < o.changes && fc_begin()) return false;
    }
  }
  spent += TClock::now() - t0;
  w->changeSecs = Secs(spent);
  // This shutdown comes after changeSecs is fixed, so it is not measured. Each later step runs
  // only while e is still 0.
  RecIdxUninstall();
  int e = RecIdxSetsFlush();
  if (!e) e = RecIdxSetsClose();
  if (!e) e = it_flush_dbfiles();
  if (!e) e = it_close_log_dat();
  return e == 0;
}

// For statements whose result rows are not needed. SQLite allocates the message, so it must be
// released with sqlite3_free.
bool Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "recdbbench: sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
  sqlite3_free(err);
  return false;
}

// Owns the connection and its prepared statements: one insert and one delete for each index
// number, and two for the record table.
struct TSqlite {
  sqlite3* db = nullptr;
  std::map<int, sqlite3_stmt*> ins, del;
  sqlite3_stmt *recIns = nullptr, *recUpd = nullptr;
  // Statements go before the connection, because sqlite3_close refuses to close while any are
  // left. Finalizing a null statement does nothing, so a half-finished setup can be cleaned up
  // too.
  ~TSqlite() {
    for (auto& [i, s] : ins) sqlite3_finalize(s);
    for (auto& [i, s] : del) sqlite3_finalize(s);
    sqlite3_finalize(recIns);
    sqlite3_finalize(recUpd);
    if (db) sqlite3_close(db);
  }
  // The reset comes right after the step, since a statement must be reset before new values can be
  // bound. Only SQLITE_DONE counts as success, so this suits statements that return no rows.
  bool Step(sqlite3_stmt* s) {
    int r = sqlite3_step(s);
    sqlite3_reset(s);
    if (r != SQLITE_DONE) std::fprintf(stderr, "recdbbench: sqlite: %s\n", sqlite3_errmsg(db));
    return r == SQLITE_DONE;
  }
  bool Row(const TRow& r, bool add) {
    // An index number without a table gives a null statement here, and the row fails.
    sqlite3_stmt* s = (add ? ins : del)[std::get<0>(r)];
    if (!s) return false;
    // SQLITE_STATIC means SQLite does not copy the bytes, so the row must stay alive until Step
    // has run.
    sqlite3_bind_blob(s, 1, std::get<1>(r).data(), int(std::get<1>(r).size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, std::get<2>(r).data(), 6, SQLITE_STATIC);
    // An empty owner is bound as a blob of length zero and not as NULL, which the NOT NULL column
    // and the o=? of the delete both need.
    sqlite3_bind_blob(s, 3, std::get<3>(r).data(), int(std::get<3>(r).size()), SQLITE_STATIC);
    return Step(s);
  }
};

bool RunSqlite(const TOptions& o, const TWork& w, double* addSecs, double* changeSecs, long* rows) {
  std::string path = o.dir + "/bench.sqlite";
  TSqlite q;
  if (sqlite3_open(path.c_str(), &q.db) != SQLITE_OK) return false;
  const char* sync = o.sync == 0 ? "PRAGMA synchronous=FULL" : o.sync == 1 ? "PRAGMA synchronous=NORMAL"
                                                                          : "PRAGMA synchronous=OFF";
  if (!Exec(q.db, "PRAGMA journal_mode=WAL") || !Exec(q.db, sync) ||
      !Exec(q.db, "CREATE TABLE rec(r BLOB PRIMARY KEY, body BLOB NOT NULL) WITHOUT ROWID"))
    return false;
  for (int id = DbaseInfo->IfOff; id < DbaseInfo->IfOff + DbaseInfo->IfNum; id++) {
    PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, id);
    if (!nd) continue;
    std::string t = "x" + std::to_string(id);
    // A unique index is keyed on k alone, so INSERT OR IGNORE keeps the first row of a key and
    // drops later ones. Other indexes are keyed on all three columns and can hold one key for many
    // records.
    bool unique = nd->Status & NDX_egyedi;
    if (!Exec(q.db, "CREATE TABLE " + t + "(k BLOB NOT NULL, r BLOB NOT NULL, o BLOB NOT NULL, PRIMARY KEY(" +
                        (unique ? "k" : "k, r, o") + ")) WITHOUT ROWID"))
      return false;
    sqlite3_prepare_v2(q.db, ("INSERT OR IGNORE INTO " + t + " VALUES(?, ?, ?)").c_str(), -1, &q.ins[id], nullptr);
    sqlite3_prepare_v2(q.db, ("DELETE FROM " + t + " WHERE k=? AND r=? AND o=?").c_str(), -1, &q.del[id], nullptr);
  }
  sqlite3_prepare_v2(q.db, "INSERT INTO rec VALUES(?, ?)", -1, &q.recIns, nullptr);
  sqlite3_prepare_v2(q.db, "UPDATE rec SET body=? WHERE r=?", -1, &q.recUpd, nullptr);

  // Starts only when the tables and statements are ready, so the setup is not measured.
  auto t0 = TClock::now();
  size_t n = w.bodies.size();
  for (size_t i = 0; i < n; i++) {
    // Transactions are cut at the same record counts as in RunProject.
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
  n = w.changes.size();
  for (size_t j = 0; j < n; j++) {
    if (j % size_t(o.tx) == 0 && !Exec(q.db, "BEGIN")) return false;
    const TWork::TChange& c = w.changes[j];
    sqlite3_bind_blob(q.recUpd, 1, c.body.data(), int(c.body.size()), SQLITE_STATIC);
    sqlite3_bind_blob(q.recUpd, 2, c.ref.data(), 6, SQLITE_STATIC);
    if (!q.Step(q.recUpd)) return false;
    // Deletes go first: in a unique table, a new row with the same key but another owner would be
    // ignored while the old row was still there.
    for (const TRow& r : c.del)
      if (!q.Row(r, false)) return false;
    for (const TRow& r : c.add)
      if (!q.Row(r, true)) return false;
    if ((j + 1) % size_t(o.tx) == 0 || j + 1 == n)
      if (!Exec(q.db, "COMMIT")) return false;
  }
  *changeSecs = Secs(TClock::now() - t0);
  *rows = 0;
  // Counted after both times are taken. Indexes that got no table are skipped.
  for (int id = DbaseInfo->IfOff; id < DbaseInfo->IfOff + DbaseInfo->IfNum; id++) {
    if (!q.ins.count(id)) continue;
    sqlite3_stmt* s;
    sqlite3_prepare_v2(q.db, ("SELECT count(*) FROM x" + std::to_string(id)).c_str(), -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) *rows += sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  return true;
}

// The quotes hold only for a path without a single quote in it. main passes just the path that
// mkdtemp made.
void RemoveDir(const std::string& d) {
  std::string cmd = "rm -rf '" + d + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "recdbbench: could not remove %s\n", d.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: recdbbench [--records N] [--changes M] [--tx K] [--sync 0|1|2] [--seed S] [--pages P] [--dir DIR]\n"
                 "  sync 0 = SQLite synchronous=FULL, 1 = NORMAL, 2 = OFF (WAL in every case)\n");
    return 2;
  }
  bool own = o.dir.empty();
  if (own) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/recdbbench_XXXXXX";
    if (!mkdtemp(t)) {
      std::perror("recdbbench: scratch directory");
      return 1;
    }
    o.dir = t;
  }
  // desc owns what DbaseInfo points to and must live until both runs are over.
  auto desc = MakeSampleDescription();
  DbaseInfo = desc.get();
  std::printf("recdbbench: %ld records, %ld changes, %ld per transaction, sync mode %d "
              "(SQLite WAL, synchronous=%s)\n",
              o.records, o.changes, o.tx, o.sync, o.sync == 0 ? "FULL" : o.sync == 1 ? "NORMAL" : "OFF");
  TWork w;
  bool ok = RunProject(o, &w);
  if (!ok) std::fprintf(stderr, "recdbbench: the project's run failed\n");
  double sqAdd = 0, sqChange = 0;
  long rows = 0;
  // SQLite runs only after a successful project run, and its result replaces ok.
  if (ok && !(ok = RunSqlite(o, w, &sqAdd, &sqChange, &rows)))
    std::fprintf(stderr, "recdbbench: the SQLite run failed\n");
  // Done before the exit on failure, so the temporary directory goes in either case. A directory
  // given with --dir is kept.
  if (own) RemoveDir(o.dir);
  if (!ok) return 1;
  long changeRows = 0;
  // A key that changed counts twice, once as deleted and once as added.
  for (auto& c : w.changes) changeRows += long(c.del.size() + c.add.size());
  // 100000 records in 2 s against 4 s give 50000 and 25000 per second, a ratio of 2.00; above 1
  // the project is faster. A time of zero prints 0 and avoids the division.
  auto line = [](const char* name, double n, double a, double b) {
    double pa = a > 0 ? n / a : 0, pb = b > 0 ? n / b : 0;
    std::printf("%-7s records_per_s %10.0f sqlite_per_s %10.0f ratio %5.2f\n", name, pa, pb, pb > 0 ? pa / pb : 0.0);
  };
  line("add", double(w.bodies.size()), w.addSecs, sqAdd);
  line("change", double(w.changes.size()), w.changeSecs, sqChange);
  std::printf("rows: %ld index entries added, %ld rows moved by the changes, %ld rows in SQLite at the end\n",
              w.entries, changeRows, rows);
  return 0;
}
