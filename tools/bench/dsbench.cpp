// dsbench: the data sets against SQLite on the same records with matched durability.
//
//   dsbench [--records N] [--sync 0|1|2] [--tx K] [--seed S] [--runs R] [--dir D]
//
// Workload: N records of 50-2000 bytes (mean about 200) written, read back by reference in a
// random order, 10% changed (new sizes), 10% deleted; one file-cache transaction per K operations
// (K = 0: none). SQLite runs the same records in a table (INTEGER PRIMARY KEY, BLOB) in WAL mode,
// one transaction per K operations (K = 0: each statement on its own), with a page cache of the
// data sets' block cache's size. Sync modes and their SQLite match:
//   0  every transaction forced at its end (the intent file, then the changed files): FULL.
//   1  the server's default, delayed flushing (write cache mode fcmNoSysFlush): each transaction's
//      intent image is forced before its write-out and stays in the intent file until the files
//      are forced, so a committed transaction survives a power loss whole (through the replay);
//      the changed files are forced once at the end of each changing phase (timed), as the
//      server's delayed flush forces them after a series of changes: NORMAL (WAL forced at
//      checkpoints; its last commits may be lost to a power loss, so this mode keeps more). The
//      writing phases are measured against SQLite FULL as well (rows "write-f", "change-f",
//      "delete-f"): a forced write at every commit on both sides, the same durability; and against
//      SQLite NORMAL that ends each writing phase with a checkpoint (rows "write-c", "change-c",
//      "delete-c"): at the end of the phase both sides have their changes forced into their own
//      files, as the timed delayed flush leaves the data sets.
//   2  nothing forced: OFF.
// The forced writes (fsync and fdatasync calls) of each side are counted and timed, and printed,
// so that the durability each side paid for (and the part of the phase it took) stands beside its
// rate.
// Reads: the fair figure reads inside one transaction on both sides (SQLite with the same cache);
// "read-ac" is SQLite as a plain program would run it: each read its own transaction, SQLite's
// default 2 MB cache.
// After the last phase both sides are read whole and must hold the same records (the changed ones
// new, the deleted ones gone).
//
// Output: the settings, one line per run and phase ("write  <data-set ops/s>  <sqlite ops/s>
// <ratio>  forced <ours>/<sqlite> (<ms ours>/<ms sqlite>)" for the phases that write) with the
// load average, then per phase min/median/max of the ratio over the runs (the sides alternate
// which runs first). Exit 0 when it ran and both sides agree, 2 on bad options, 1 when an
// operation failed or the sides differ.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fab_vfile.h"
#include "qvfcache.h"
#include "qvfile.h"

// Forced writes of the running side: every fsync and fdatasync of the process (the file layer's
// and SQLite's) passes through these, which count them and the time spent in them.
static long g_forced = 0;
static double g_forcedSec = 0;
static double MonotonicSec() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
static int Forced(long call, int fd) {
  ++g_forced;
  double t0 = MonotonicSec();
  int r = int(syscall(call, fd));
  g_forcedSec += MonotonicSec() - t0;
  return r;
}
extern "C" int fsync(int fd) { return Forced(SYS_fsync, fd); }
extern "C" int fdatasync(int fd) { return Forced(SYS_fdatasync, fd); }

namespace {

struct TOptions {
  long records = 100000;
  int sync = 1;
  long tx = 1000;
  unsigned seed = 1;
  long runs = 3;
  std::string dir;
};

void Usage() {
  std::fprintf(stderr,
               "usage: dsbench [--records N] [--sync 0|1|2] [--tx K] [--seed S] [--runs R] [--dir D]\n"
               "  --sync 0|1|2  sync mode of the data sets; SQLite runs with synchronous\n"
               "                FULL (0), NORMAL (1) or OFF (2)\n"
               "                0: each transaction forced at its end\n"
               "                1: delayed flushing, as the server runs by default: the intent\n"
               "                   file forced before each write-out, the changed files forced\n"
               "                   at the end of each phase\n"
               "                2: nothing forced\n"
               "  --tx K        operations per transaction (0: none)\n"
               "  --runs R      runs of both sides (at least 1; default 3)\n");
}

bool ParseArgs(int argc, char** argv, TOptions* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    bool num = end && *end == 0 && end != v;
    if (a == "--records" && num && n > 0) o->records = n;
    else if (a == "--sync" && num && n >= 0 && n <= 2) o->sync = int(n);
    else if (a == "--tx" && num && n >= 0) o->tx = n;
    else if (a == "--seed" && num && n >= 0) o->seed = unsigned(n);
    else if (a == "--runs" && num && n > 0) o->runs = n;
    else if (a == "--dir") o->dir = v;
    else return false;
  }
  return true;
}

typedef std::chrono::steady_clock TClock;
double Seconds(TClock::time_point t0) {
  return std::chrono::duration<double>(TClock::now() - t0).count();
}

// The workload, the same for both engines.
struct TWork {
  std::vector<std::vector<uint8_t>> records;  // written
  std::vector<size_t> readOrder;
  std::vector<size_t> changed;                // indexes, with their new contents
  std::vector<std::vector<uint8_t>> changes;
  std::vector<size_t> deleted;
  std::vector<size_t> finalOf;  // per record: kFirst, kDeleted or the index of its change
};
constexpr size_t kFirst = size_t(-1), kDeleted = size_t(-2);

size_t RecordSize(std::mt19937& rng) {
  // 50 bytes and an exponential tail of mean 150: mean about 200, cut at 2000.
  std::exponential_distribution<double> tail(1.0 / 150);
  return std::min<size_t>(2000, 50 + size_t(tail(rng)));
}

TWork MakeWork(const TOptions& o) {
  TWork w;
  std::mt19937 rng(o.seed);
  w.records.resize(size_t(o.records));
  for (auto& r : w.records) {
    r.resize(RecordSize(rng));
    for (auto& b : r) b = uint8_t(rng());
  }
  w.readOrder.resize(w.records.size());
  for (size_t i = 0; i < w.readOrder.size(); i++) w.readOrder[i] = i;
  std::shuffle(w.readOrder.begin(), w.readOrder.end(), rng);
  std::vector<size_t> pick = w.readOrder;
  std::shuffle(pick.begin(), pick.end(), rng);
  size_t tenth = w.records.size() / 10;
  w.changed.assign(pick.begin(), pick.begin() + long(tenth));
  w.deleted.assign(pick.begin() + long(tenth), pick.begin() + long(2 * tenth));
  for (size_t i = 0; i < w.changed.size(); i++) {
    std::vector<uint8_t> c(RecordSize(rng));
    for (auto& b : c) b = uint8_t(rng());
    w.changes.push_back(c);
  }
  w.finalOf.assign(w.records.size(), kFirst);
  for (size_t k = 0; k < w.changed.size(); k++) w.finalOf[w.changed[k]] = k;
  for (size_t i : w.deleted) w.finalOf[i] = kDeleted;
  return w;
}

struct TRates {
  double write = 0, read = 0, readAc = 0, change = 0, del = 0;
  long forcedWrite = 0, forcedChange = 0, forcedDel = 0;
  double forcedWriteSec = 0, forcedChangeSec = 0, forcedDelSec = 0;  // time in the forced writes
  double bytesPerRecord = 0;
};

// What record i holds after the last phase: its change, its first contents, or null (deleted).
const std::vector<uint8_t>* Expected(const TWork& w, size_t i) {
  if (w.finalOf[i] == kDeleted) return nullptr;
  return w.finalOf[i] == kFirst ? &w.records[i] : &w.changes[w.finalOf[i]];
}

long FileBytes(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// Runs ops calls of op in transactions of o.tx through begin/end; false when one failed.
template <class F, class B, class E>
bool Batched(const TOptions& o, size_t ops, F op, B begin, E end) {
  for (size_t i = 0; i < ops;) {
    size_t n = o.tx ? std::min(ops - i, size_t(o.tx)) : 1;
    if (o.tx && !begin()) return false;
    for (size_t k = 0; k < n; k++, i++)
      if (!op(i)) return false;
    if (o.tx && !end()) return false;
  }
  return true;
}

bool RunDataSet(const TOptions& o, const TWork& w, TRates* r) {
  std::string path = o.dir + "/bench.dbf";
  unlink(path.c_str());
  zfile_sync = o.sync;
  if (o.sync == 1) fc_mode = TFCMode(fc_mode | fcmNoSysFlush);
  // The delayed flush: the files owed a flush are forced (nothing is owed in modes 0 and 2).
  auto settle = [] { return ExecAllSuspendFlush() == 0; };
  it_open_mode = voRdWr;
  uint8_t no;
  if (it_create_vfile(path.c_str(), &no, "Varkona adat", 13)) return false;
  auto begin = [] { return fc_begin() == 0; };
  auto end = [] { return fc_end() == 0; };
  std::vector<TDref> ids(w.records.size());

  g_forced = 0;
  g_forcedSec = 0;
  auto t0 = TClock::now();
  bool ok = Batched(o, w.records.size(), [&](size_t i) {
    TDref& id = ids[i];
    std::memset(&id, 0, sizeof id);
    id.RecId.Dfile = 50;
    return it_write_vrec_id(no, &id, uint16_t(w.records[i].size()), w.records[i].data(), nullptr,
                            nullptr) == 0;
  }, begin, end);
  if (!ok || it_flush_vfile(no) || !settle()) return false;
  r->write = double(w.records.size()) / Seconds(t0);
  r->forcedWrite = g_forced;
  r->forcedWriteSec = g_forcedSec;

  t0 = TClock::now();
  for (size_t i : w.readOrder) {
    uint16_t size = 0;
    void* data = nullptr;
    if (it_read_vrec(no, &ids[i], &size, &data)) return false;
    if (size != w.records[i].size() || std::memcmp(data, w.records[i].data(), size) != 0) {
      std::fprintf(stderr, "dsbench: record %zu reads back wrong\n", i);
      return false;
    }
    it_vrec_free(data);
  }
  r->read = double(w.readOrder.size()) / Seconds(t0);

  g_forced = 0;
  g_forcedSec = 0;
  t0 = TClock::now();
  ok = Batched(o, w.changed.size(), [&](size_t k) {
    const std::vector<uint8_t>& c = w.changes[k];
    return it_change_vrec(no, &ids[w.changed[k]], 0, uint16_t(c.size()),
                          const_cast<uint8_t*>(c.data()), nullptr) == 0;
  }, begin, end);
  if (!ok || !settle()) return false;
  r->change = double(w.changed.size()) / Seconds(t0);
  r->forcedChange = g_forced;
  r->forcedChangeSec = g_forcedSec;

  g_forced = 0;
  g_forcedSec = 0;
  t0 = TClock::now();
  ok = Batched(o, w.deleted.size(), [&](size_t k) {
    return it_del_vrec(no, &ids[w.deleted[k]], false) == 0;
  }, begin, end);
  if (!ok || !settle()) return false;
  r->del = double(w.deleted.size()) / Seconds(t0);
  r->forcedDel = g_forced;
  r->forcedDelSec = g_forcedSec;

  // The whole set against what it should hold.
  for (size_t i = 0; i < w.records.size(); i++) {
    const std::vector<uint8_t>* want = Expected(w, i);
    if (!want) continue;  // deleted: its reference may be given again, nothing to read
    uint16_t size = 0;
    void* data = nullptr;
    if (it_read_vrec(no, &ids[i], &size, &data) || size != want->size() ||
        std::memcmp(data, want->data(), size) != 0) {
      std::fprintf(stderr, "dsbench: record %zu holds the wrong contents after the last phase\n", i);
      return false;
    }
    it_vrec_free(data);
  }
  if (it_close_vfile(no)) return false;
  r->bytesPerRecord = double(FileBytes(path)) / double(w.records.size() - w.deleted.size());
  unlink(path.c_str());
  return true;
}

// The data sets' block cache in KiB, which SQLite's page cache gets as well.
long CacheKiB() { return long(it_vfile_cache_blocks) * 4; }

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  std::fprintf(stderr, "dsbench: sqlite: %s: %s\n", sql, err ? err : "?");
  sqlite3_free(err);
  return false;
}

// How the SQLite side runs: as the sync mode matches it; FULL whatever the mode (a forced write at
// every commit, as the data sets force the intent image at every transaction's end); or as the
// mode matches it with a checkpoint (its WAL forced, copied into the database file, that file
// forced) timed at the end of every writing phase, as the data sets' phases end with the flush.
enum class TSqliteForm { kShipped, kForcedCommits, kCheckpointed };

const char* SqliteSync(const TOptions& o, TSqliteForm form) {
  if (form == TSqliteForm::kForcedCommits || o.sync == 0) return "FULL";
  return o.sync == 1 ? "NORMAL" : "OFF";
}

bool RunSqlite(const TOptions& o, const TWork& w, TRates* r,
               TSqliteForm form = TSqliteForm::kShipped) {
  std::string path = o.dir + "/bench.sqlite";
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sync = std::string("PRAGMA synchronous=") + SqliteSync(o, form);
  std::string cache = "PRAGMA cache_size=-" + std::to_string(CacheKiB());
  if (!Exec(db, "PRAGMA journal_mode=WAL") || !Exec(db, sync.c_str()) || !Exec(db, cache.c_str()) ||
      !Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)"))
    return false;
  sqlite3_stmt *ins, *sel, *upd, *del;
  sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES(?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT b FROM t WHERE id=?", -1, &sel, nullptr);
  sqlite3_prepare_v2(db, "UPDATE t SET b=? WHERE id=?", -1, &upd, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE id=?", -1, &del, nullptr);
  auto begin = [&] { return Exec(db, "BEGIN"); };
  auto end = [&] { return Exec(db, "COMMIT"); };
  auto phaseEnd = [&] {
    return form != TSqliteForm::kCheckpointed || Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  };
  std::vector<sqlite3_int64> ids(w.records.size());

  g_forced = 0;
  g_forcedSec = 0;
  auto t0 = TClock::now();
  bool ok = Batched(o, w.records.size(), [&](size_t i) {
    sqlite3_bind_blob(ins, 1, w.records[i].data(), int(w.records[i].size()), SQLITE_STATIC);
    bool good = sqlite3_step(ins) == SQLITE_DONE;
    sqlite3_reset(ins);
    ids[i] = sqlite3_last_insert_rowid(db);
    return good;
  }, begin, end) && phaseEnd();
  if (!ok) return false;
  r->write = double(w.records.size()) / Seconds(t0);
  r->forcedWrite = g_forced;
  r->forcedWriteSec = g_forcedSec;

  auto readAll = [&] {
    for (size_t i : w.readOrder) {
      sqlite3_bind_int64(sel, 1, ids[i]);
      if (sqlite3_step(sel) != SQLITE_ROW) return false;
      const void* b = sqlite3_column_blob(sel, 0);
      int n = sqlite3_column_bytes(sel, 0);
      if (size_t(n) != w.records[i].size() || std::memcmp(b, w.records[i].data(), size_t(n)) != 0)
        return false;
      sqlite3_reset(sel);
    }
    return true;
  };
  // Fair: one transaction, the same cache as the data sets.
  t0 = TClock::now();
  if (!Exec(db, "BEGIN") || !readAll() || !Exec(db, "COMMIT")) return false;
  r->read = double(w.readOrder.size()) / Seconds(t0);
  // As a plain program runs it: each read its own transaction, the default 2 MB cache.
  if (!Exec(db, "PRAGMA cache_size=-2000")) return false;
  t0 = TClock::now();
  if (!readAll()) return false;
  r->readAc = double(w.readOrder.size()) / Seconds(t0);
  if (!Exec(db, cache.c_str())) return false;

  g_forced = 0;
  g_forcedSec = 0;
  t0 = TClock::now();
  ok = Batched(o, w.changed.size(), [&](size_t k) {
    const std::vector<uint8_t>& c = w.changes[k];
    sqlite3_bind_blob(upd, 1, c.data(), int(c.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upd, 2, ids[w.changed[k]]);
    bool good = sqlite3_step(upd) == SQLITE_DONE;
    sqlite3_reset(upd);
    return good;
  }, begin, end) && phaseEnd();
  if (!ok) return false;
  r->change = double(w.changed.size()) / Seconds(t0);
  r->forcedChange = g_forced;
  r->forcedChangeSec = g_forcedSec;

  g_forced = 0;
  g_forcedSec = 0;
  t0 = TClock::now();
  ok = Batched(o, w.deleted.size(), [&](size_t k) {
    sqlite3_bind_int64(del, 1, ids[w.deleted[k]]);
    bool good = sqlite3_step(del) == SQLITE_DONE;
    sqlite3_reset(del);
    return good;
  }, begin, end) && phaseEnd();
  if (!ok) return false;
  r->del = double(w.deleted.size()) / Seconds(t0);
  r->forcedDel = g_forced;
  r->forcedDelSec = g_forcedSec;

  // The whole table against what it should hold.
  for (size_t i = 0; i < w.records.size(); i++) {
    const std::vector<uint8_t>* want = Expected(w, i);
    sqlite3_bind_int64(sel, 1, ids[i]);
    int rc = sqlite3_step(sel);
    bool good = want ? rc == SQLITE_ROW && size_t(sqlite3_column_bytes(sel, 0)) == want->size() &&
                           std::memcmp(sqlite3_column_blob(sel, 0), want->data(), want->size()) == 0
                     : rc == SQLITE_DONE;
    sqlite3_reset(sel);
    if (!good) {
      std::fprintf(stderr, "dsbench: SQLite's row %zu holds the wrong contents after the last phase\n", i);
      return false;
    }
  }

  for (sqlite3_stmt* s : {ins, sel, upd, del}) sqlite3_finalize(s);
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  r->bytesPerRecord = double(FileBytes(path) + FileBytes(path + "-wal")) /
                      double(w.records.size() - w.deleted.size());
  for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
  return true;
}

std::string Load() {
  char b[64] = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%63s", b) != 1) std::strcpy(b, "?");
    std::fclose(f);
  }
  return b;
}

std::string Spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char b[64];
  std::snprintf(b, sizeof b, "%.2f/%.2f/%.2f", v.front(), v[v.size() / 2], v.back());
  return b;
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
    char t[] = "/tmp/dsbench_XXXXXX";
    if (!mkdtemp(t)) {
      std::perror("dsbench: scratch directory");
      return 1;
    }
    o.dir = t;
  }
  static const char* const kSync[] = {"FULL", "NORMAL", "OFF"};
  std::printf("dsbench: %ld records, %ld per transaction, sync mode %d (SQLite WAL, synchronous=%s), "
              "cache %ld KiB on both sides, %ld runs\n",
              o.records, o.tx, o.sync, kSync[o.sync], CacheKiB(), o.runs);
  std::printf("%-8s %12s %12s %8s  %s\n", "phase", "data set/s", "sqlite/s", "ratio",
              "forced writes ours/sqlite (ms in them)");
  TWork w = MakeWork(o);
  // With sync mode 1 the writing phases are also measured against SQLite forcing every commit
  // (FULL): the same number of forced writes on both sides ("-f" rows); and against SQLite NORMAL
  // with a checkpoint at each phase's end: both sides' files forced at the end ("-c" rows).
  bool fair = o.sync == 1;
  if (fair)
    std::printf(
        "rows ending in -f: against SQLite WAL synchronous=FULL (a forced write per commit on "
        "both sides); in -c: against SQLite NORMAL with a checkpoint timed at the phase's end\n");
  const char* names[] = {"write",    "read",     "read-ac", "change",   "delete",  "write-f",
                         "change-f", "delete-f", "write-c", "change-c", "delete-c"};
  const int phases = fair ? 11 : 5;
  std::vector<double> ratios[11];
  bool ok = true;
  for (long run = 1; run <= o.runs && ok; run++) {
    TRates ds, sq, sqFull, sqCkpt;
    std::string l0 = Load();
    // The sides alternate which goes first, so that a drift of the machine falls on both.
    bool first = run % 2 == 1;
    for (int side = 0; side < 2 && ok; side++) {
      if ((side == 0) == first) {
        if (!(ok = RunDataSet(o, w, &ds)))
          std::fprintf(stderr, "dsbench: the data-set run failed\n");
      } else if (!(ok = RunSqlite(o, w, &sq))) {
        std::fprintf(stderr, "dsbench: the SQLite run failed\n");
      } else if (fair && !(ok = RunSqlite(o, w, &sqFull, TSqliteForm::kForcedCommits))) {
        std::fprintf(stderr, "dsbench: the SQLite run (FULL) failed\n");
      } else if (fair && !(ok = RunSqlite(o, w, &sqCkpt, TSqliteForm::kCheckpointed))) {
        std::fprintf(stderr, "dsbench: the SQLite run (checkpointed) failed\n");
      }
    }
    if (!ok) break;
    // Row k: the data sets' phase against which SQLite run's phase.
    enum { kWrite, kRead, kReadAc, kChange, kDelete };
    const int phaseOf[11] = {kWrite,  kRead,   kReadAc, kChange, kDelete, kWrite,
                             kChange, kDelete, kWrite,  kChange, kDelete};
    const TRates* peerOf[11] = {&sq,     &sq,     &sq,     &sq,     &sq,    &sqFull,
                                &sqFull, &sqFull, &sqCkpt, &sqCkpt, &sqCkpt};
    auto rate = [](const TRates& t, int ph) {
      const double v[5] = {t.write, t.read, t.readAc, t.change, t.del};
      return v[ph];
    };
    auto forced = [](const TRates& t, int ph, double* sec) {
      const long n[5] = {t.forcedWrite, 0, 0, t.forcedChange, t.forcedDel};
      const double s[5] = {t.forcedWriteSec, 0, 0, t.forcedChangeSec, t.forcedDelSec};
      *sec = s[ph];
      return n[ph];
    };
    std::printf("run %ld (load %s..%s)\n", run, l0.c_str(), Load().c_str());
    for (int k = 0; k < phases; k++) {
      int ph = phaseOf[k];
      // The data sets read once; "read-ac" sets that against SQLite's plain reads.
      double a = rate(ds, ph == kReadAc ? kRead : ph), b = rate(*peerOf[k], ph);
      double r = b > 0 ? a / b : 0.0;
      ratios[k].push_back(r);
      if (ph == kRead || ph == kReadAc) {
        std::printf("%-8s %12.0f %12.0f %8.2f\n", names[k], a, b, r);
        continue;
      }
      double sa, sb;
      long fa = forced(ds, ph, &sa), fb = forced(*peerOf[k], ph, &sb);
      std::printf("%-8s %12.0f %12.0f %8.2f  %ld/%ld (%.1f/%.1f ms)\n", names[k], a, b, r, fa, fb,
                  1e3 * sa, 1e3 * sb);
    }
    std::printf("bytes/record %8.1f %8.1f\n", ds.bytesPerRecord, sq.bytesPerRecord);
  }
  std::string intent = o.dir + "/fcintent-" + std::to_string(getpid()) + ".fci";
  unlink(intent.c_str());
  if (own) rmdir(o.dir.c_str());
  if (!ok) return 1;
  for (int k = 0; k < phases; k++)
    std::printf("%-8s ratio min/median/max %s\n", names[k], Spread(ratios[k]).c_str());
  std::printf("load at the end %s\n", Load().c_str());
  std::printf("both sides hold the same records after every run\n");
  return 0;
}
