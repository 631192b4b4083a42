// Helpers of the database open, journal and sample-database tests: a scratch database made from
// nothing in this process, the handle with the journal operations, the independent checkers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbase.h"
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "journal.h"
#include "pe32writer.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "qvpath.h"
#include "sample_desc.h"
#include "wdbdesc.h"

namespace dbfix {

inline std::string MakeScratchDir(const char* tag) {
  std::string t = std::string(VK_BINARY_DIR) + "/tmp_" + tag + "_XXXXXX";
  std::vector<char> b(t.begin(), t.end());
  b.push_back(0);
  if (!mkdtemp(b.data())) return "";
  return b.data();
}

inline void RemoveTree(const std::string& dir) {
  if (dir.size() > 8) std::system(("rm -rf '" + dir + "'").c_str());
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f) << path;
  if (n) {
    ASSERT_EQ(fwrite(data, 1, n, f), n);
  }
  fclose(f);
}

inline void Patch(const std::string& path, long pos, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_TRUE(f) << path;
  fseek(f, pos, SEEK_SET);
  ASSERT_EQ(fwrite(data, 1, n, f), n);
  fclose(f);
}

inline long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Every process-wide state the open touches, back to its start.
inline void ResetAll() {
  JournalResetForTests();
  FreeDBDESCQVM();
  zfile_reset_for_tests();
  FcResetForTests();
  it_log_dat_reset_for_tests();
  it_vfile_reset_globals();
  DbaseResetForTests();
  ResetProgPathForTests();
}

inline int RunPython(const std::string& script, const std::string& args, std::string* out,
                     std::string* err) {
  std::string o = std::string(VK_BINARY_DIR) + "/py_out_" + std::to_string(getpid());
  std::string e = o + ".err";
  std::string cmd = "python3 " + std::string(VK_SOURCE_DIR) + "/" + script + " " + args + " >'" +
                    o + "' 2>'" + e + "'";
  int rc = std::system(cmd.c_str());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  if (out) *out = slurp(o);
  if (err) *err = slurp(e);
  unlink(o.c_str());
  unlink(e.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The journal checker on one file; a finding fails the test. opts: "--closed", "--items".
inline int CheckJournal(const std::string& path, const std::string& opts = "",
                        std::string* out = nullptr) {
  std::string err;
  int rc = RunPython("tests/journal/check_qnf.py", opts + " '" + path + "'", out, &err);
  if (rc != 0) ADD_FAILURE() << "journal checker on " << path << ":\n" << err;
  return rc;
}

// The data-set checker on the data sets of a database directory.
inline int CheckDataSets(const std::string& dir) {
  std::string err;
  int rc = RunPython("tests/fab_var/check_dbf.py", "--each '" + dir + "/qvsys.dbf' '" + dir + "/qvkat.dbf'",
                     nullptr, &err);
  if (rc != 0) ADD_FAILURE() << "data-set checker on " << dir << ":\n" << err;
  return rc;
}

inline TTimeId Tid(int32_t date, int32_t time) { return TTimeId{date, time}; }

// A scratch database: the directory, its module and its first journal.
struct ScratchDb {
  std::string dir, module, journal;
  TTimeId t0 = {};
  char pathbuf[QV_PATH_BUF] = {};

  std::string DataSet(const char* name) const { return dir + "/" + name + ".dbf"; }

  // Points DbPath and JournalPath at the directory.
  void UsePaths() {
    snprintf(pathbuf, sizeof pathbuf, "%s", dir.c_str());
    DbPath = pathbuf;
    JournalPath = pathbuf;
  }
};

struct MakeOptions {
  TTimeId t0 = {739600, 500000};
  uint16_t type_version = DB_TYPE_VERSION;
  uint16_t id_size = sizeof(FDbIdRec);  // bytes of the identity record stored
  uint32_t state = 0;
  bool journal = true;                  // write journal 1 (CREATE only)
  int32_t journ_no = 1;
};

// Makes a fresh database in dir from nothing: module, data sets, identity record, stamps
// {T0, T0, T0}, journal 1 holding its CREATE record. Leaves nothing open.
inline void MakeDb(ScratchDb* db, const MakeOptions& o = {}) {
  db->t0 = o.t0;
  db->module = db->dir + "/wqm/dbdescx.wqm";
  mkdir((db->dir + "/wqm").c_str(), 0755);
  mkdir((db->dir + "/ment").c_str(), 0755);
  auto desc = MakeSampleDescription();
  TPe32Module m = WritePe32Module(*desc);
  WriteAll(db->module, m.file.data(), m.file.size());
  db->UsePaths();
  DbaseInfo = LoadDBDESCQVM(db->module.c_str());
  ASSERT_TRUE(DbaseInfo);
  ASSERT_EQ(DbDatCreate(), 0);
  TTimeId j1 = {o.t0.Date, o.t0.Time + 1};
  FDbIdRec rec = {};
  rec.DbTypeVersion = o.type_version;
  rec.DbId = rec.DbAge = o.t0;
  rec.GenJournId = j1;
  rec.GenJournNo = o.journ_no;
  rec.DbState = o.state;
  uint8_t no;
  ASSERT_EQ(it_open_dset(DB_ID_DSET, &no), 0);
  TDref id = DbIdDref;
  ASSERT_EQ(it_put_vrec(no, &id, o.id_size, &rec), 0);
  TDbVersion v = {o.t0, o.t0, o.t0, {}};
  for (uint8_t ds : {uint8_t(5), uint8_t(6)}) {
    ASSERT_EQ(it_open_dset(ds, &no), 0);
    ASSERT_EQ(RdWrDbVersion(it_get_vhandle(no), &v, true), 0);
  }
  ASSERT_EQ(it_close_log_dat(), 0);
  FreeDBDESCQVM();
  char jp[QV_PATH_BUF];
  db->journal = JournFileName(jp, o.journ_no);
  if (o.journal) {
    TJournCreateRec c = {};
    c.Term = {jrtCREATE, uint16_t(JOURN_CREATE_HEAD)};
    c.JournVersion = JOURN_VERSION;
    c.DbId = o.t0;
    c.JournId = j1;
    c.DbAge = o.t0;
    c.JournNo = o.journ_no;
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&c), reinterpret_cast<uint8_t*>(&c) + sizeof c);
    b.insert(b.end(), reinterpret_cast<uint8_t*>(&c.Term), reinterpret_cast<uint8_t*>(&c.Term) + 4);
    WriteAll(db->journal, b.data(), b.size());
  }
}

// A handle with the journal operations and stand-ins for the index engine and the hit-set file.
inline int StandIn() { return 0; }
inline TDbaseHandle Handle(const ScratchDb& db, TDbOpenMode mode) {
  TDbaseHandle h;
  h.DbOpenMode = mode;
  h.DbDescName = db.module.c_str();
  h.InitJournal = InitJournal;
  h.StartJournal = StartJournal;
  h.CloseJournal = CloseJournal;
  h.AbortJournal = _CloseJournal;
  h.IdxSetOpen = StandIn;
  h.IdxSetClose = StandIn;
  h.IdxSetFlush = StandIn;
  h.QthOpen = StandIn;
  h.RecMemAlloc = PacketVrecAlloc;
  h.RecMemFree = PacketVrecFree;
  return h;
}

// The version stamp at 128 of a file.
inline TDbVersion StampOf(const std::string& path) {
  TDbVersion v = {};
  std::vector<uint8_t> b = ReadAll(path);
  if (b.size() >= 160) memcpy(&v, b.data() + 128, sizeof v);
  return v;
}

inline bool SameTid(const TTimeId& a, const TTimeId& b) { return a.Date == b.Date && a.Time == b.Time; }

// Base fixture: a fresh scratch database per test, every global reset before and after.
class DbTest : public ::testing::Test {
 protected:
  ScratchDb db;
  void SetUp() override {
    ResetAll();
    db.dir = MakeScratchDir("dbase");
    ASSERT_FALSE(db.dir.empty());
  }
  void TearDown() override {
    ResetAll();
    if (!HasFailure()) RemoveTree(db.dir);
  }
  void Make(const MakeOptions& o = {}) {
    MakeDb(&db, o);
    ResetAll();
    db.UsePaths();
  }
};

}  // namespace dbfix
