// The sample-database maker: makes a fresh database of the sample description from nothing,
// loads a catalogue file into it, lists it, and opens it (held, or rewriting records) for the
// crash and lock tests.
//
//   sampledb create DIR [--password-file F]
//   sampledb load DIR FILE
//   sampledb list DIR
//   sampledb open DIR [--mode HEX] [--hold SECONDS]
//   sampledb churn DIR --seconds N [--seed S]
//   sampledb repair DIR
//   sampledb user DIR LOGIN [--password-file F | --no-password] [--rights NAMES] [--name TEXT]
//                           [--override TEXT]
//   sampledb qvcomm FILE PORT
//
// A database directory holds qvsys.dbf, qvkat.dbf, the index sets of the description with the
// hit-set file, ment/qjNNNNNN.qnf and wqm/dbdescx.wqm. Every record write keeps the indexes (the
// index upkeep runs inside the record's file-cache transaction, as in the server).
// Every writer opens with the open mark and the state check, so a writer killed at any moment
// leaves a database the next open refuses (or one that is whole). Every record write is one
// file-cache transaction whose journal item reaches the journal before its bytes reach a data
// set.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbase.h"
#include "dbdesc.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "fab_vsalvage.h"
#include "journal.h"
#include "labrec.h"
#include "ndx.h"
#include "pe32writer.h"
#include "pwhash.h"
#include "qvcodepage.h"
#include "qvdate.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "qvfintent.h"
#include "qvpath.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "recidx.h"
#include "recidx_sets.h"
#include "sample_desc.h"
#include "sampledb_fields.h"
#include "serverdb.h"
#include "srvuser.h"
#include "wdbdesc.h"

namespace {

char g_dbpath[QV_PATH_BUF];
std::string g_module;
TPathFieldAccess g_path_fields;
TFieldAccess* g_fields = &g_path_fields;

void UsePaths(const std::string& dir) {
  snprintf(g_dbpath, sizeof g_dbpath, "%s", dir.c_str());
  DbPath = g_dbpath;
  JournalPath = g_dbpath;
  NdxDbDir = g_dbpath;
  g_module = dir + "/wqm/dbdescx.wqm";
}

TDbaseHandle MakeHandle(TDbOpenMode mode) { return serverdb::Handle(mode, g_module.c_str()); }

// Console output in the console's code page; text is UTF-8.
void Out(const std::string& utf8) {
  static unsigned cp = SetPrintCodePage();
  if (cp == kkUTF8) {
    fwrite(utf8.data(), 1, utf8.size(), stdout);
  } else {
    std::string iso = UnicodeToIso(Utf8ToUnicode(utf8));
    fwrite(iso.data(), 1, iso.size(), stdout);
  }
}

std::string Own(const wchar_t* s) { return UnicodeToVarkona(s); }

// What an error code of an open, a load or a write means, in words, for the messages that name it
// beside its code. dir: the database directory.
std::string WhatIsWrong(int err, unsigned step, const std::string& dir) {
  struct stat st;
  if (err != errJournNotClosed && DbaseJournalRefused(err, step))
    return "the journal (ment/) was refused: missing, damaged, of another database or an older "
           "copy: run sampledb repair " +
           dir;
  switch (err) {
    case errDbDescLoad:
      if (stat(dir.c_str(), &st) != 0) return dir + " does not exist";
      if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
      if (access((dir + "/wqm/dbdescx.wqm").c_str(), F_OK) != 0)
        return "no description module " + dir + "/wqm/dbdescx.wqm: " + dir +
               " is not a database (make one with sampledb create)";
      return "the description module " + dir +
             "/wqm/dbdescx.wqm cannot be loaded (damaged, or not a description module): put a "
             "whole copy back (the one in the programs' wqm/ directory, or a backup's)";
    case QVFILE_NO_FILE:
    case QVFILE_NO_PATH: return "a file of the database is missing";
    case QVFILE_ACCESS: return "permission denied on a file of the database";
    case QVFILE_LOCKERR:
      return "the database is in use: another program (dorvik, ostrana or sampledb) holds it; "
             "stop it first";
    case errBadDbase:
      if (step & domDbTypeChk) return "the identity record is of another version";
      return "the database was left open by a program that did not end cleanly, or is marked "
             "damaged: run sampledb repair " +
             dir;
    case errDbVersion:
      return "the files belong to different databases or ages (a file restored from another "
             "copy?)";
    case errJournNotClosed:
      return "the journal has no close record (a run did not end cleanly): run sampledb repair " +
             dir;
    case QVFILE_NO_MEM: return "out of memory";
    case 84: return "a key that must be unique exists already";
    case 114: return "the disk is full";
    case QVFILE_WRITE_ERR: return "a file write failed";
    case QVFILE_READ_ERR: return "a file read failed";
    default:
      if (err >= 35 && err <= 64) return "a data set is damaged: run sampledb repair " + dir;
      return "see the error codes of the storage engine";
  }
}

// "error N (step 0xS: words)" for an open that failed at a step.
std::string OpenFailure(const TDbaseHandle& h, const std::string& dir) {
  char b[64];
  snprintf(b, sizeof b, "error %d (step 0x%x): ", h.ErrNo, unsigned(h.OpenError));
  return b + WhatIsWrong(h.ErrNo, unsigned(h.OpenError), dir);
}

// Record writes keep the indexes from here on: new records take their keys in WriteNewRec, a
// change or delete through the data sets' callbacks, each inside the record's file-cache
// transaction with the index transaction around it.
// A referenced record that the upkeep rewrote (its back references) is journalled as a change,
// so that the journal holds every record's last image.
int JournalRewritten(const TDref* ref, int, const REF_FLD_CHG*) {
  TMemRec m;
  TDref id = *ref;
  if (int err = ReadDbRec(&m, &id)) return err;
  int err = JournalData(jitCHANGE_REC, &id, 0, m.DbRec, DBREC_SIZE(m.DbRec));
  FreeMemRec(&m);
  return err;
}

void UseIndexUpkeep() {
  RecIdxInstall();
  RecIdxInstallTrHooks();
  __RecRefLockMsg = JournalRewritten;
}

// ---- Writing records ----------------------------------------------------------------------------

// A write-out cut short (the write cache fatal at a transaction's end) leaves the files half
// written, its image kept for the next open's replay: a close would write over those files (data
// set tables, index pages, the open mark) and the replay would no longer match them. A command
// that wrote then leaves the database without its close, for the repair.
bool g_cutShort = false;

// A transaction is ended also when it failed: a cancelled (or refused) one left open holds every
// later write, the close's too, and the database would stay open-marked, its journal without the
// close record.
int Begin() {
  int e = fc_begin();
  if (e) fc_end();
  return e;
}

int EndTransaction(int err) {
  if (err) {
    fc_cancel();
    fc_end();
    return err;
  }
  int e = fc_end();
  if (e && (fc_state & fcs_FATAL)) g_cutShort = true;
  return e;
}

// Closes a database the command wrote into; after a write-out cut short, says so instead.
int CloseWritten(TDbaseHandle* h, const std::string& dir) {
  if (!g_cutShort) return DbaseClose(h);
  fprintf(
      stderr,
      "sampledb: a write-out was cut short: the database is not closed; run sampledb repair %s\n",
      dir.c_str());
  return errCacheErr;
}

int WriteNewRec(PMemRec mr) {
  if (int err = Begin()) return err;
  uint8_t no = 0;
  int err = it_get_file_no(_memrec_file(mr), &no);
  if (!err) {
    TDref id;
    MakeNullDref(&id);
    id.RecId.Dfile = _memrec_file(mr);
    err = it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), serverdb::RegistNew,
                           mr);
  }
  if (!err) err = NewRecIdx(mr);
  return EndTransaction(err);
}

int WriteChangedRec(PMemRec mr) {
  if (int err = Begin()) return err;
  TDref id = mr->DbRec->Dref;
  int err = JournalData(jitCHANGE_REC, &id, 0, mr->DbRec, DBREC_SIZE(mr->DbRec));
  if (!err) err = ChangeDbRec(mr);
  return EndTransaction(err);
}

// ---- Files ----------------------------------------------------------------------------------------

bool IsEmptyDir(const std::string& dir, bool* exists) {
  struct stat st;
  *exists = stat(dir.c_str(), &st) == 0;
  if (!*exists) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
  }
  closedir(d);
  return empty;
}

bool FsyncPath(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool WriteFile(const std::string& path, const void* data, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (fd < 0) return false;
  bool ok = write(fd, data, n) == ssize_t(n) && fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

// The plain files directly in dir (the data sets, index sets and hit-set file of a database).
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      std::string p = dir + "/" + e->d_name;
      if (e->d_name[0] != '.' && lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out.push_back(p);
    }
    closedir(d);
  }
  return out;
}

// Removes a directory this program made (never one it was given).
void RemoveTree(const std::string& dir) {
  for (const std::string& f : FilesIn(dir)) unlink(f.c_str());
  for (const char* sub : {"/ment", "/wqm"})
    for (const std::string& f : FilesIn(dir + sub)) unlink(f.c_str());
  rmdir((dir + "/ment").c_str());
  rmdir((dir + "/wqm").c_str());
  rmdir(dir.c_str());
}

// ---- create ---------------------------------------------------------------------------------------

std::string MakePassword() {
  static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string p;
  while (p.size() < 12) {
    unsigned char b[32];
    if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) return "";
    for (unsigned char c : b) {
      if (c < 248 && p.size() < 12) p += set[c % 62];  // 248 = 4 * 62: no bias
    }
  }
  return p;
}

// The files of a fresh database in dir: module, data sets, identity record, stamps, journal 1.
int MakeFiles(const std::string& dir, TTimeId t0) {
  if (mkdir((dir + "/wqm").c_str(), 0750) || mkdir((dir + "/ment").c_str(), 0750))
    return QVFILE_NO_PATH;
  auto desc = MakeSampleDescription();
  TPe32Module m = WritePe32Module(*desc);
  if (!WriteFile(g_module, m.file.data(), m.file.size())) return QVFILE_WRITE_ERR;
  DbaseInfo = LoadDBDESCQVM(g_module.c_str());
  if (!DbaseInfo) return errDbDescLoad;
  int err = DbDatCreate();
  TTimeId j1 = {t0.Date, t0.Time + 1};
  if (!err) {
    FDbIdRec rec = {};
    rec.DbTypeVersion = DB_TYPE_VERSION;
    rec.DbId = rec.DbAge = t0;
    rec.GenJournId = j1;
    rec.GenJournNo = 1;
    uint8_t no;
    TDref id = DbIdDref;
    err = it_open_dset(DB_ID_DSET, &no);
    if (!err) err = it_put_vrec(no, &id, sizeof rec, &rec);
    TDbVersion v = {t0, t0, t0, {}};
    for (unsigned i = 0; !err && i < DbaseInfo->DsNum; i++) {
      if (i >= DbaseInfo->DsNames.size() || !DbaseInfo->DsNames[i] || !*DbaseInfo->DsNames[i])
        continue;
      err = it_open_dset(uint8_t(DbaseInfo->DsOff + i), &no);
      if (!err) err = RdWrDbVersion(it_get_vhandle(no), &v, true);
    }
  }
  // The index sets and the hit-set file, empty, stamped as the data sets are.
  static_assert(sizeof(TDbVersion) == sizeof NdxNewFileStamp, "a stamp is 32 bytes");
  TDbVersion stamp = {t0, t0, t0, {}};
  memcpy(NdxNewFileStamp, &stamp, sizeof stamp);
  if (!err) err = IdxSetCreate(1);
  if (!err) err = ThSetOpen();
  int ierr = IdxSetClose();
  if (!err) err = ierr;
  int cerr = it_close_log_dat();
  if (!err) err = cerr;
  FreeDBDESCQVM();
  if (err) return err;
  TJournCreateRec c = {};
  c.Term = {jrtCREATE, uint16_t(JOURN_CREATE_HEAD)};
  c.JournVersion = JOURN_VERSION;
  c.DbId = t0;
  c.JournId = j1;
  c.DbAge = t0;
  c.JournNo = 1;
  std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(&c), reinterpret_cast<uint8_t*>(&c) + sizeof c);
  b.insert(b.end(), reinterpret_cast<uint8_t*>(&c.Term),
           reinterpret_cast<uint8_t*>(&c.Term) + sizeof c.Term);
  char jp[QV_PATH_BUF];
  if (!WriteFile(JournFileName(jp, 1), b.data(), b.size())) return QVFILE_WRITE_ERR;
  return 0;
}

// The fields of a user record, in one order for every user record written here: display name,
// login name, password hash (empty: none, a locked account), login-name override (null: none),
// rights (RIGHT_* bits, the items of JOGOK), library (null: none) and the day it was made. Texts
// in the own set.
void SetUserFields(PMemRec user, const std::string& name, const std::string& login,
                   const std::string& hash, const std::string* override_name, unsigned rights,
                   const TDref& library, TDate made) {
  using namespace minta;
  ModCstr(user, DOLGOZO_NEV, name.c_str());
  ModCstr(user, DOLGOZO_AZON, login.c_str());
  if (!hash.empty()) ModCstr(user, DOLGOZO_JELSZO, hash.c_str());
  if (override_name) ModCstr(user, DOLGOZO_BELEPONEV, override_name->c_str());
  ModInt(user, DOLGOZO_JOGOK, int(rights));
  if (!IsNullDref(&library)) ModDref(user, DOLGOZO_KONYVTAR, &library);
  ModLong(user, ::SYS_BEVITEL, made);
}

// The minimum content: library, global data, their link, the administrator.
int WriteMinimum(const std::string& password) {
  using namespace minta;
  TDate today = CurrDate();
  CAutoMr lib, glob, user;
  if (!NewMemRec(&lib, DF_KONYVTAR) || !NewMemRec(&glob, DF_GLOBDATA) || !NewMemRec(&user, DF_DOLG))
    return NO_MEM;
  ModCstr(&lib, 16, Own(L"Minta Könyvtár").c_str());  // NEV
  ModCstr(&lib, 32, Own(L"TDB").c_str());             // AZON
  ModCstr(&lib, 87, Own(L"TDB2").c_str());            // ALTAZON
  ModLong(&lib, 7, today);                            // BEVITEL
  if (int err = WriteNewRec(&lib)) return err;
  ModCstr(&glob, 16, Own(L"Minta globális adatok").c_str());
  ModLong(&glob, 7, today);
  if (int err = WriteNewRec(&glob)) return err;
  ModDref(&lib, 18, &glob.Mr.DbRec->Dref);  // GLOBDATA
  if (int err = WriteChangedRec(&lib)) return err;
  std::string hash;
  if (int err = MakePasswordHash(password.c_str(), &hash)) return err;
  SetUserFields(&user, Own(L"Rendszergazda"), Own(L"admin"), hash, nullptr,
                RIGHT_READ | RIGHT_WRITE | RIGHT_DELETE | RIGHT_ADMIN, lib.Mr.DbRec->Dref, today);
  return WriteNewRec(&user);
}

int Create(const std::string& dir_arg, const char* pwfile) {
  std::string dir = dir_arg;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  bool exists = false;
  if (!IsEmptyDir(dir, &exists)) {
    fprintf(stderr, "sampledb: %s exists and is not an empty directory\n", dir.c_str());
    return 2;
  }
  std::string password;
  bool made = false;
  if (pwfile) {
    // "-" is standard input, as for user: its first line.
    const bool piped = strcmp(pwfile, "-") == 0;
    const std::string from =
        piped ? std::string("standard input") : std::string("the password file ") + pwfile;
    std::ifstream f;
    if (!piped) f.open(pwfile);
    if ((!piped && !f) || !std::getline(piped ? std::cin : f, password)) {
      fprintf(stderr, "sampledb: cannot read %s\n", from.c_str());
      return 2;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
      fprintf(stderr, "sampledb: %s holds no password\n", from.c_str());
      return 2;
    }
  } else {
    password = MakePassword();
    made = true;
    if (password.empty()) {
      fprintf(stderr, "sampledb: no random password could be made\n");
      return 1;
    }
  }
  // Built beside the target and renamed into place after the clean close.
  size_t slash = dir.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
  std::string tmpl = parent + "/." + base + ".new-XXXXXX";
  std::vector<char> t(tmpl.begin(), tmpl.end());
  t.push_back(0);
  if (!mkdtemp(t.data())) {
    fprintf(stderr, "sampledb: cannot make a directory beside %s: %s\n", dir.c_str(),
            strerror(errno));
    return 1;
  }
  std::string tmp = t.data();
  chmod(tmp.c_str(), 0750);
  UsePaths(tmp);
  TTimeId t0;
  CreateTimeId(&t0);
  int err = MakeFiles(tmp, t0);
  int open_err = 0, close_err = 0;
  if (!err) {
    JournalOn = 1;
    TDbaseHandle h = MakeHandle(domServerDbOpen);
    open_err = DbaseOpen(&h);
    if (!open_err) {
      UseIndexUpkeep();
      err = WriteMinimum(password);
    }
    close_err = DbaseClose(&h);
    if (!err) err = open_err ? open_err : close_err;
  }
  if (!err) {
    for (const std::string& f : FilesIn(tmp)) FsyncPath(f);
    for (const char* f : {"/ment/qj000001.qnf", "/wqm/dbdescx.wqm", "/ment", "/wqm", ""})
      FsyncPath(tmp + f);
    if (exists) rmdir(dir.c_str());
    if (rename(tmp.c_str(), dir.c_str()) != 0) {
      fprintf(stderr, "sampledb: cannot rename %s to %s: %s\n", tmp.c_str(), dir.c_str(),
              strerror(errno));
      RemoveTree(tmp);
      return 1;
    }
    FsyncPath(parent);
  } else {
    fprintf(stderr, "sampledb: the database cannot be made: error %d: %s\n", err,
            WhatIsWrong(err, 0, dir).c_str());
    RemoveTree(tmp);
    return 1;
  }
  if (made) printf("administrator admin, password: %s\n", password.c_str());
  return 0;
}

// ---- Opening for writes ---------------------------------------------------------------------------

bool OpenForWrites(const std::string& dir, TDbOpenMode mode, TDbaseHandle* h) {
  UsePaths(dir);
  FcBackF = it_reset_dbfiles;
  JournalOn = 1;
  *h = MakeHandle(mode);
  if (DbaseOpen(h) != 0) return false;
  if (h->DbOpenMode & domIdxOpen) UseIndexUpkeep();
  return true;
}

// ---- list -----------------------------------------------------------------------------------------

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// printf into a text of whatever length the values make (never cut).
std::string Printf(const char* fmt, ...) {
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  va_end(ap);
  return text;
}

std::string FieldName(TDB_rt rt, unsigned fld) {
  const char* n = Dbase_RtFldName(rt, fld);
  return n && *n ? UnicodeToUtf8(IsoToUnicode(n)) : std::to_string(fld);
}

void ListFields(PMemRec mr, const std::string& prefix, int depth) {
  if (!mr || !mr->DbRec || depth > 16) return;
  TDB_rt rt = _memrec_rt(mr);
  const uint8_t* body = REC_ADDR(mr->DbRec);
  unsigned n = body[1];
  std::vector<uint8_t> flds(__GetFldNoArr(mr), __GetFldNoArr(mr) + n);
  for (unsigned fld : flds) {
    TFieldType t = FLD_TYPE(mr, fld);
    std::string name = prefix + FieldName(rt, fld);
    if (IsRepSubType(t)) {
      unsigned c = GetRepNum(mr, fld);
      for (unsigned r = 0; r < c; r++) {
        TMemRec sub;
        if (GetSubR(mr, fld, r, &sub) == 1 && sub.DbRec)
          ListFields(&sub, name + "[" + std::to_string(r) + "].", depth + 1);
        FreeMemRec(&sub);
      }
      continue;
    }
    bool rep = IsRepeatedType(t);
    unsigned c = rep ? GetRepNum(mr, fld) : 1;
    for (unsigned r = 0; r < c; r++) {
      std::string text;
      if (g_fields->Secret(rt, fld)) {
        text = "<****>";
      } else if (g_fields->Text(mr, fld, int(r), &text) != 0) {
        continue;
      }
      Out("  " + name + (rep ? "[" + std::to_string(r) + "]" : "") + " = " + text + "\n");
    }
  }
}

// Calls fn(file_no, ref) for every stored record of data set ds in number order (entry 0 left out).
template <class F>
int ForEachRecord(uint8_t ds, F fn) {
  uint8_t no;
  if (int err = it_open_dset(ds, &no)) return err;
  pvar_file_param vf = it_get_vfile(no);
  if (!vf) return INV_FILE_NO;
  for (uint32_t r = 1; r < vf->xref_info.xref_num; r++) {
    xref_rec e;
    zfile_errno = 0;
    if (file_seek(vf->data_hnd, int32_t(vf->first_xref + 9 * r), FILE_SETPOS) !=
            vf->first_xref + 9 * r ||
        file_read(vf->data_hnd, &e, sizeof e) != sizeof e)
      return zfile_errno ? zfile_errno : READ_OVER_EOF;
    if (e.file_id == 0xFF || e.file_pos == 0) continue;  // free or empty
    TDref ref;
    ref.RecId.RecNo = r;
    ref.RecId.Dfile = e.file_id;
    ref.UniqNum = e.uniq_num;
    if (int err = fn(no, ref)) return err;
  }
  return 0;
}

int List(const std::string& dir) {
  UsePaths(dir);
  TDbaseHandle h = MakeHandle(domGetDbInfo);
  if (DbaseOpen(&h)) {
    fprintf(stderr, "sampledb: %s cannot be opened: %s\n", dir.c_str(),
            OpenFailure(h, dir).c_str());
    DbaseClose(&h);
    return 1;
  }
  const FDbIdRec I = *_DbIdRec.FDbIdRec;
  Out("database " + dir + "\n");
  Out(Printf("identity version=%u dbid=%d.%d age=%d.%d journal=%d journid=%d.%d state=0x%04x\n",
             unsigned(I.DbTypeVersion), I.DbId.Date, I.DbId.Time, I.DbAge.Date, I.DbAge.Time,
             I.GenJournNo, I.GenJournId.Date, I.GenJournId.Time, unsigned(I.DbState)));
  const TDbaseInfo* d = DbaseInfo;
  int err = 0;
  std::vector<uint8_t> sets;
  for (unsigned i = 0; i < d->DsNum; i++) {
    if (i >= d->DsNames.size() || !d->DsNames[i] || !*d->DsNames[i]) continue;
    uint8_t ds = uint8_t(d->DsOff + i), no;
    if ((err = it_open_dset(ds, &no))) break;
    sets.push_back(ds);
    Out(Printf("dataset %u %s records=%u\n", unsigned(ds), d->DsNames[i],
               unsigned(it_get_vfile(no)->xref_info.rec_num)));
  }
  for (size_t k = 0; !err && k < sets.size(); k++) {
    err = ForEachRecord(sets[k], [&](uint8_t no, TDref ref) {
      CAutoMr mr;
      if (int e = _ReadDbRec(no, &mr, &ref)) return e;
      unsigned df = ref.RecId.Dfile;
      TDB_rt rt = _memrec_rt(&mr);
      const char* dfn =
          df >= d->DfOff && df - d->DfOff < d->DfNames.size() ? d->DfNames[df - d->DfOff] : "?";
      const char* rtn = rt >= d->RtOff && size_t(rt - d->RtOff) < d->RtNames.size()
                            ? d->RtNames[rt - d->RtOff]
                            : "?";
      Out("record " + Dref2Str(&ref) + " " + (dfn ? dfn : "?") + " " + (rtn ? rtn : "?") + "\n");
      ListFields(&mr, "", 0);
      return 0;
    });
  }
  fflush(stdout);
  int cerr = DbaseClose(&h);
  if (err || cerr) {
    fprintf(stderr, "sampledb: listing failed: error %d: %s\n", err ? err : cerr,
            WhatIsWrong(err ? err : cerr, 0, dir).c_str());
    return 1;
  }
  return 0;
}

// ---- open -----------------------------------------------------------------------------------------

int CloseAndReport(TDbaseHandle* h, bool open_ok) {
  int cerr = DbaseClose(h);
  printf("close err=%d closeerror=0x%x\n", cerr, unsigned(h->CloseError));
  fflush(stdout);
  if (!open_ok) return 3;
  return cerr ? 4 : 0;
}

int Open(const std::string& dir, TDbOpenMode mode, int hold) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  TDbaseHandle h;
  bool ok = OpenForWrites(dir, mode, &h);
  printf("open err=%d step=0x%x done=0x%x\n", h.ErrNo, unsigned(h.OpenError),
         unsigned(h.DbOpenMode));
  fflush(stdout);
  if (!ok)
    fprintf(stderr, "sampledb: %s cannot be opened: %s\n", dir.c_str(),
            OpenFailure(h, dir).c_str());
  if (ok && hold >= 0) {
    printf("held\n");
    fflush(stdout);
    timespec ts = {hold, 0};
    sigtimedwait(&set, nullptr, &ts);
  }
  return CloseAndReport(&h, ok);
}

// ---- repair ---------------------------------------------------------------------------------------

// Index entries as "index<TAB>record" with their counts: what the indexes hold, or what the stored
// records' keys make.
typedef std::map<std::string, int> TEntries;

std::string EntryName(int idx, const TDref& d) {
  return std::to_string(idx) + "\t" + std::to_string(d.RecId.RecNo) + "/" +
         std::to_string(d.RecId.Dfile) + "/" + std::to_string(d.UniqNum);
}

int IndexEntries(TEntries* out) {
  const TDbaseInfo* d = DbaseInfo;
  for (int j = 0; j < d->IfNum && size_t(j) < d->IfDescs.size(); ++j) {
    const TNdxDesc& nd = d->IfDescs[size_t(j)];
    if (nd.NdxSet < d->IsOff || nd.NdxSet >= d->IsOff + d->IsNum) continue;
    struct TPar {
      int id;
      TEntries* out;
    } p = {d->IfOff + j, out};
    int e = RecIdxWalk(
        p.id,
        [](const char*, unsigned, const TDref* r, void* v) {
          auto* w = static_cast<TPar*>(v);
          (*w->out)[EntryName(w->id, *r)]++;
        },
        &p);
    if (e) return e;
  }
  return 0;
}

// The stored records of the record data files: each readable one to fn; *damaged counts those an
// entry names whose reads are refused.
template <class F>
int StoredRecords(F fn, unsigned* records, unsigned* damaged) {
  const TDbaseInfo* d = DbaseInfo;
  for (int df = d->DfOff; df < d->DfOff + d->DfNum; df++) {
    uint8_t no;
    if (it_get_file_no(uint8_t(df), &no)) continue;
    pvar_file_param vf = it_get_vfile(no);
    if (!vf) continue;
    for (uint32_t r = 1; r < vf->xref_info.xref_num; r++) {
      xref_rec e;
      if (file_read_at(vf->data_hnd, vf->first_xref + 9 * r, &e, sizeof e) != sizeof e)
        return QVFILE_READ_ERR;
      if (e.file_id != df || e.size == 0) continue;  // free, another data file's, or empty
      TDref id;
      id.RecId.RecNo = r;
      id.RecId.Dfile = uint8_t(df);
      id.UniqNum = 0xFFFF;
      TMemRec m;
      if (ReadDbRec(&m, &id) != 0 || !m.DbRec) {
        FreeMemRec(&m);
        ++*damaged;
        continue;
      }
      ++*records;
      int err = fn(&m);
      FreeMemRec(&m);
      if (err) return err;
    }
  }
  return 0;
}

// What the stored records' own keys make.
int RecordEntries(TEntries* out, unsigned* records, unsigned* damaged) {
  return StoredRecords(
      [&](PMemRec m) {
        TKeyList l;
        if (int e = CreateKeyList(m, &l)) return e;
        for (unsigned i = 0; i < l.KeyNum; i++)
          (*out)[EntryName(int(KeyListItem(&l, i)->IdxFile), m->DbRec->Dref)]++;
        _DelKeyList(&l);
        return 0;
      },
      records, damaged);
}

// The problems ndx_check_set finds in every index set and posting file open now (the hit-set file
// is checked by itself).
std::vector<std::string> CheckIndexSets() {
  std::vector<std::string> problems;
  std::vector<int> posting;
  for (int n = 0; it_ndxhandle(n) >= 0; n++) {
    IDATASET* s = nullptr;
    if (prepare_set_ptr(n, -1, &s) == 0 && s && s->dat_file >= 0 && s->pos_file >= 0)
      posting.push_back(s->pos_file);
  }
  for (int n = 0; it_ndxhandle(n) >= 0; n++) {
    IDATASET* s = nullptr;
    if (n == TH_FILE_ID || prepare_set_ptr(n, -1, &s) != 0 || !s || s->dat_file < 0) continue;
    bool pos = std::find(posting.begin(), posting.end(), n) != posting.end();
    std::vector<std::string> p;
    ndx_check_set(n, pos ? NDX_KIND_POS : NDX_KIND_SET, &p);
    DATAFILE* df = prepare_datf_ptr(s->dat_file);
    std::string name = df ? df->fname : std::to_string(n);
    name = name.substr(name.rfind('/') + 1);
    for (auto& x : p) problems.push_back(name + ": " + x);
  }
  return problems;
}

// The first free name path + suffix + N (N below 100000); empty when every one is taken.
std::string AsideName(const std::string& path, const char* suffix) {
  for (int n = 1; n < 100000; ++n) {
    std::string a = path + suffix + std::to_string(n);
    struct stat st;
    if (stat(a.c_str(), &st) != 0) return a;
  }
  return std::string();
}

// ---- the identity record from what survives --------------------------------------------------------

// The 32 bytes at 128 of a file (every data set, index set, posting file and the hit-set file keeps
// its stamp there); false when they cannot be read or are all zero.
bool ReadStamp(const std::string& path, TDbVersion* v) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = pread(fd, v, sizeof *v, 128) == ssize_t(sizeof *v);
  close(fd);
  static const TDbVersion none = {};
  return ok && memcmp(v, &none, sizeof none) != 0;
}

// What a journal file says of its database: its CREATE record and the latest age an OPEN or CLOSE
// record of it names (whole records from the start only).
struct TJournSeen {
  TJournCreateRec create = {};
  TTimeId age = {};
};

bool ReadJournalHead(const std::string& path, TJournSeen* j) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  uint64_t size = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
  bool ok = false;
  for (uint64_t pos = 0; pos + 2 * JOURN_TERM_SIZE <= size;) {
    TJournRecTerm t, c;
    if (pread(fd, &t, sizeof t, off_t(pos)) != ssize_t(sizeof t)) break;
    if (t.RecType < _jrtFIRST || t.RecType >= jrtEND_MARK) break;
    uint64_t next = pos + 2 * JOURN_TERM_SIZE + t.RecSize;
    if (next > size ||
        pread(fd, &c, sizeof c, off_t(next - JOURN_TERM_SIZE)) != ssize_t(sizeof c) ||
        c.RecType != t.RecType || c.RecSize != t.RecSize)
      break;
    if ((pos == 0) != (t.RecType == jrtCREATE)) break;
    if (pos == 0) {
      if (t.RecSize != JOURN_CREATE_HEAD ||
          pread(fd, &j->create, sizeof j->create, 0) != ssize_t(sizeof j->create) ||
          j->create.JournVersion != JOURN_VERSION)
        break;
      j->age = j->create.DbAge;
      ok = true;
    } else if ((t.RecType == jrtOPEN || t.RecType == jrtCLOSE) && t.RecSize >= sizeof(TTimeId)) {
      TTimeId a;
      if (pread(fd, &a, sizeof a, off_t(pos + JOURN_TERM_SIZE)) == ssize_t(sizeof a) &&
          CompTimeId(&a, &j->age) > 0)
        j->age = a;
    }
    pos = next;
  }
  close(fd);
  return ok;
}

std::string TimeIdText(const TTimeId& t) { return Printf("%d:%d", int(t.Date), int(t.Time)); }

// The identity record of data set 5 against what the other files say: their stamps and the
// journals' CREATE records name the database's identity, their ages its age, the journal files
// the current journal. A record that is lost, or names no database while the others agree on
// one, is written anew from them; the fields kept nowhere else start empty (and are named). A
// record that names another database with its own data set's stamp is a data set of another
// database: refused. A stamp of data set 5 that alone disagrees is stamped anew.
void MendIdentityRecord(const std::function<void(const std::string&)>& say,
                        std::vector<std::string>* reasons, unsigned* lost, bool counted) {
  TDbaseHandle h = MakeHandle(domDbDescOpen | domDfOpen);
  uint8_t no = 0;
  int o = DbaseOpen(&h);
  if (!o) {
    TVfileOpenMode mode = it_open_mode;
    it_open_mode = voPseRd;  // its end of area as it is, as the identity record's read does
    o = it_open_dset(DB_ID_DSET, &no);
    it_open_mode = mode;
  }
  if (o) {
    DbaseClose(&h);  // the open that follows names the failure
    return;
  }
  FDbIdRec rec = {};
  {
    TDref id = DbIdDref;
    uint16_t size = 0;
    void* buf = nullptr;
    if (it_read_vrec(no, &id, &size, &buf) == 0 && buf)
      memcpy(&rec, buf, std::min<size_t>(size, sizeof rec));
    if (buf) it_vrec_free(buf);
  }
  const int hd = it_get_vhandle(no);
  TDbVersion own = {};
  if (RdWrDbVersion(hd, &own, false) != 0) own = TDbVersion();
  // The votes: one for each other file's stamp and each journal of the database.
  char sys_path[QV_PATH_BUF];
  const TDbaseInfo* d = DbaseInfo;
  MakePath(sys_path, d->DsNames[DB_ID_DSET - d->DsOff], ftDATASET, DbPath);
  const std::string sys_file = std::string(sys_path).substr(std::string(sys_path).rfind('/') + 1);
  struct TVote {
    unsigned n = 0;
    TTimeId age = {};
    std::map<std::pair<int32_t, int32_t>, unsigned> rebuild;
  };
  auto key = [](const TTimeId& t) {
    return std::pair<int32_t, int32_t>(int32_t(t.Date), int32_t(t.Time));
  };
  std::map<std::pair<int32_t, int32_t>, TVote> votes;
  unsigned files = 0, journals = 0;
  for (const std::string& f : FilesIn(DbPath)) {
    static const char* const kinds[] = {".dbf", ".ndx", ".pos", ".qth"};
    bool ours = false;
    for (const char* k : kinds) ours = ours || (f.size() > 4 && f.compare(f.size() - 4, 4, k) == 0);
    TDbVersion v;
    if (!ours || f.substr(f.rfind('/') + 1) == sys_file || !ReadStamp(f, &v)) continue;
    TVote& x = votes[key(v.Id)];
    x.n++;
    if (CompTimeId(&v.Age, &x.age) > 0) x.age = v.Age;
    x.rebuild[key(v.Rebuild)]++;
    files++;
  }
  char jp[QV_PATH_BUF];
  std::string jdir = JournFileName(jp, 1);
  jdir = jdir.substr(0, jdir.rfind('/'));
  int32_t last_no = 0, best_no = 0;
  TJournSeen best;
  std::map<std::pair<int32_t, int32_t>, std::vector<TJournSeen>> by_db;
  for (const std::string& f : FilesIn(jdir)) {
    std::string base = f.substr(f.rfind('/') + 1);
    if (base.size() != 12 || base.compare(0, 2, "qj") != 0 || base.compare(8, 4, ".qnf") != 0 ||
        base.find_first_not_of("0123456789", 2) != 8)
      continue;
    int32_t n = int32_t(atol(base.substr(2, 6).c_str()));
    last_no = std::max(last_no, n);
    TJournSeen j;
    if (!ReadJournalHead(f, &j) || j.create.JournNo != n) continue;
    TVote& x = votes[key(j.create.DbId)];
    x.n++;
    if (CompTimeId(&j.age, &x.age) > 0) x.age = j.age;
    by_db[key(j.create.DbId)].push_back(j);
    journals++;
  }
  votes.erase(std::pair<int32_t, int32_t>(0, 0));
  // The identity most files name, when at least two name it and no other as many.
  const TVote* won = nullptr;
  TTimeId db_id = {};
  for (auto& [k, v] : votes) {
    if (!won || v.n > won->n) {
      won = &v;
      db_id = {k.first, k.second};
    }
  }
  for (auto& [k, v] : votes)
    if (won && &v != won && v.n == won->n) won = nullptr;
  if (won && won->n < 2) won = nullptr;
  const bool record_ok = rec.DbTypeVersion == DB_TYPE_VERSION && !IsEmptyTimeId(&rec.DbId);
  const std::string sys_name = d->DsNames[DB_ID_DSET - d->DsOff];
  int err = 0;
  if (record_ok && (!won || CompTimeId(&rec.DbId, &db_id) == 0)) {
    // The record stands. A stamp of its data set that names another identity than both the
    // record and the other files is damaged.
    if (won && CompTimeId(&own.Id, &rec.DbId) != 0) {
      TDbVersion v = own;
      v.Id = rec.DbId;
      v.Age = rec.DbAge;
      memset(v.Reserved, 0, sizeof v.Reserved);
      if (!(err = RdWrDbVersion(hd, &v, true)))
        say(Printf("data set %s: its version stamp was damaged; stamped anew", sys_name.c_str()));
    }
  } else if (record_ok && CompTimeId(&own.Id, &rec.DbId) == 0) {
    reasons->push_back(
        Printf("data set %s belongs to another database (its identity record and stamp name "
               "another identity than %u other files): put this database's own file back",
               sys_name.c_str(), won->n));
  } else if (!won) {
    reasons->push_back(
        "the identity record is lost and the other files do not agree on the database's "
        "identity (" +
        std::to_string(files) + " stamps, " + std::to_string(journals) +
        " journals read): restore the database from a backup");
  } else {
    FDbIdRec n = {};
    n.DbTypeVersion = DB_TYPE_VERSION;
    n.DbId = db_id;
    n.DbAge = won->age;
    if (CompTimeId(&own.Id, &db_id) == 0 && CompTimeId(&own.Age, &n.DbAge) > 0) n.DbAge = own.Age;
    // The current journal: the latest of this database's; a later file that is not one of its
    // journals is passed over (the repair starts the next number after it).
    for (const TJournSeen& j : by_db[key(db_id)])
      if (j.create.JournNo > best_no) best_no = j.create.JournNo, best = j;
    n.GenJournNo = std::max(last_no, best_no);
    if (best_no && best_no == n.GenJournNo) n.GenJournId = best.create.JournId;
    n.DbState = dsDbOpen;  // as after a crash: the repair goes on from there
    TDbVersion v = {db_id, n.DbAge, {}, {}};
    unsigned most = 0;
    for (auto& [k, c] : won->rebuild)
      if (c > most) most = c, v.Rebuild = {k.first, k.second};
    TDref id = DbIdDref;
    err = it_vsize_corr(no, true);  // writable now (the salvage left its end exact)
    if (!err) err = it_put_vrec(no, &id, sizeof n, &n);
    if (!err) err = RdWrDbVersion(hd, &v, true);
    if (!err) err = it_flush_vfile(no);
    if (!err) {
      if (!counted) {
        ++*lost;
        say("record " + Dref2Str(&id) + " lost (the identity record: it names no database)");
      }
      say(Printf(
          "the identity record is written anew from what the other files say (the stamps of %u "
          "files, journal files read: %u): identity %s, age %s, current journal %s%s",
          won->n, journals, TimeIdText(n.DbId).c_str(), TimeIdText(n.DbAge).c_str(),
          n.GenJournNo ? _JournFileName(n.GenJournNo) : "none",
          IsEmptyTimeId(&n.GenJournId) ? " (not one of this database's: a new one follows it)"
                                       : ""));
      say("the identity record's fields no other file keeps start empty: the last journal "
          "loaded, the next journal, the save marks and the item count");
    }
  }
  if (err) reasons->push_back(Printf("the identity record cannot be written (error %d)", err));
  DbaseClose(&h);
}

// Brings a database back after a crash or damage: finishes or sets aside cut-short write-outs;
// checks every data set by the format's rules and writes a damaged one anew from the records that
// survive (each lost record reported by its reference, the old file kept as NAME.dbf.damagedN);
// stamps data sets whose stamp age is damaged; closes the crashed run's journal, or sets a lost or
// unreadable one aside and starts a new one; checks the index sets (open, stamps, pages, and every
// entry against the stored records' keys) and makes them anew from the records when any of it
// fails; checks the hit-set file (one damaged or of another database is set aside, an empty one
// made); clears the open mark when every file passes. Exit 0: whole, nothing lost; 1: not whole,
// or made whole with records lost (the reasons printed); 3: it could not be opened.
int Repair(const std::string& dir) {
  auto say = [](const std::string& s) {
    printf("repair: %s\n", s.c_str());
    fflush(stdout);
  };
  UsePaths(dir);
  std::vector<std::string> reasons;
  TakeRecoveryNotes();
  // A damaged intent file (written whole, changed since) is set aside as NAME.unreadableN.
  if (int e = FcReplayIntent(dir.c_str(), true)) {
    say(
        Printf("a write-out cut short could not be finished (error %d): is another program using "
               "the database?",
               e));
    return 3;
  }
  for (auto& n : TakeRecoveryNotes()) say(n);
  FcBackF = it_reset_dbfiles;
  JournalOn = 0;
  // Every data set by the format's rules, before anything reads it.
  unsigned lost = 0;
  bool unknown = false, identity_lost = false;
  std::string rewritten;  // the data sets written anew, for a repair that stops
  {
    DbaseInfo = LoadDBDESCQVM(g_module.c_str());
    if (!DbaseInfo) {
      say(WhatIsWrong(errDbDescLoad, 0, dir));
      return 3;
    }
    const TDbaseInfo* d = DbaseInfo;
    for (unsigned i = 0; i < d->DsNum; i++) {
      if (i >= d->DsNames.size() || !d->DsNames[i] || !*d->DsNames[i]) continue;
      const unsigned ds = d->DsOff + i;
      bool ok[256] = {};
      for (unsigned f = 0; f < d->DfNum; f++)
        if (Dbase_DfDataSet(d, int(d->DfOff + f)) == ds) ok[d->DfOff + f] = true;
      char path[QV_PATH_BUF];
      MakePath(path, d->DsNames[i], ftDATASET, DbPath);
      TVfSalvage s;
      int e = it_salvage_vfile(path, ok, &s);
      if (e == QVFILE_LOCKERR && rewritten.empty()) {
        // A running server (or an import) holds it: it was not left open, it is in use.
        say(Printf("data set %s cannot be checked (error %d): ", d->DsNames[i], e) +
            WhatIsWrong(e, 0, dir) + "; nothing was changed");
        return 3;
      }
      if (e) {
        reasons.push_back(Printf("data set %s cannot be checked (error %d): ", d->DsNames[i], e) +
                          WhatIsWrong(e, 0, dir));
        continue;
      }
      if (s.problems.empty()) continue;
      // A data set that a run left open (killed, or the machine stopped) is the case the repair
      // is for, not damage: it is named apart from any damage the check found.
      std::string left_open;
      std::vector<std::string> damage;
      for (const std::string& p : s.problems) {
        if (p.rfind("left open", 0) == 0)
          left_open = p;
        else
          damage.push_back(p);
      }
      if (!left_open.empty())
        say(Printf("data set %s was %s by a run that did not end cleanly%s", d->DsNames[i],
                   left_open.c_str(),
                   damage.empty() ? ": no damage found, its bookkeeping is rebuilt" : ""));
      if (!damage.empty())
        say(Printf("data set %s is damaged: %s%s", d->DsNames[i], damage.front().c_str(),
                   damage.size() > 1 ? Printf(" (and %zu more)", damage.size() - 1).c_str() : ""));
      for (auto& r : s.mended)
        say(Printf("data set %s: record %s kept, %s", d->DsNames[i], Dref2Str(&r.ref).c_str(),
                   r.why.c_str()));
      for (auto& r : s.lost) {
        if (ds == DB_ID_DSET && r.ref.RecId.RecNo == 0) identity_lost = true;
        say(Printf("data set %s: record %s lost (%u bytes at %u, %s)", d->DsNames[i],
                   Dref2Str(&r.ref).c_str(), unsigned(r.size), r.pos, r.why.c_str()));
      }
      if (s.unknown_entries) {
        say(Printf(
            "data set %s: %u entries of its record table are damaged or gone: the records they "
            "named are lost unless a block of theirs was found (the index sets name the missing "
            "ones)",
            d->DsNames[i], s.unknown_entries));
        unknown = true;
      }
      say(Printf("data set %s written anew: %u records kept, %zu lost%s", d->DsNames[i], s.kept,
                 s.lost.size(),
                 s.aside.empty() ? "" : ("; the old file kept as " + s.aside).c_str()));
      lost += unsigned(s.lost.size());
      rewritten += (rewritten.empty() ? "" : ", ") + std::string(d->DsNames[i]);
    }
    FreeDBDESCQVM();
    DbaseInfo = nullptr;
  }
  MendIdentityRecord(say, &reasons, &lost, identity_lost);
  // A refusal (a data set of another database, files that do not agree) stops the repair before
  // it changes anything: no journal is started and no index set is made from another database's
  // records. Once the operator has put the right file back, the repair is run again.
  auto refuse = [&]() {
    for (auto& n : TakeRecoveryNotes()) say(n);
    for (auto& r : reasons) say("not whole: " + r);
    say(rewritten.empty() ? "the repair stopped here; nothing was changed"
                          : "the repair stopped here; nothing else was changed (data sets " +
                                rewritten + " were written anew above)");
    return 1;
  };
  if (!reasons.empty()) return refuse();
  TDbaseHandle h = MakeHandle(domDbDescOpen | domDfOpen | domDbInfoRead | domDbTypeChk);
  if (DbaseOpen(&h) != 0) {
    for (auto& n : TakeRecoveryNotes()) say(n);
    for (auto& r : reasons) say("not whole: " + r);
    say(Printf("the database could not be opened (error %d, step 0x%x)", h.ErrNo,
               unsigned(h.OpenError)));
    DbaseClose(&h);
    return 3;
  }
  FDbIdRec* I = _DbIdRec.FDbIdRec;
  say(Printf("database state 0x%x (%s)", unsigned(I->DbState),
             (I->DbState & dsDbBad) ? "left open or with damage recorded" : "closed cleanly"));
  // Stamps: a data set of another database is refused (before any is stamped); a data set of
  // this database whose age is damaged takes the current one.
  const TDbaseInfo* d = DbaseInfo;
  static const TDbVersion none = {};
  for (unsigned i = 0; i < d->DsNum; i++) {
    if (i >= d->DsNames.size() || !d->DsNames[i] || !*d->DsNames[i]) continue;
    uint8_t no;
    TDbVersion f;
    if (it_open_dset(uint8_t(d->DsOff + i), &no) == 0 &&
        RdWrDbVersion(it_get_vhandle(no), &f, false) == 0 && CompTimeId(&f.Id, &I->DbId) != 0 &&
        memcmp(&f, &none, sizeof f) != 0)
      reasons.push_back(
          Printf("data set %s belongs to another database (its stamp names another "
                 "identity): put this database's own file back",
                 d->DsNames[i]));
  }
  if (!reasons.empty()) {
    DbaseClose(&h);
    return refuse();
  }
  for (unsigned i = 0; i < d->DsNum; i++) {
    if (i >= d->DsNames.size() || !d->DsNames[i] || !*d->DsNames[i]) continue;
    uint8_t no;
    if (int e = it_open_dset(uint8_t(d->DsOff + i), &no)) {
      reasons.push_back(Printf("data set %s cannot be opened (error %d)", d->DsNames[i], e));
      continue;
    }
    TDbVersion f;
    int hd = it_get_vhandle(no);
    if (RdWrDbVersion(hd, &f, false) != 0) continue;
    if (ResetFileDbVer(hd, &f, dvsmReadVer | dvsmCheckVer) != 0 ||
        memcmp(f.Reserved, none.Reserved, sizeof f.Reserved) != 0) {
      TDbVersion v = _DbIdRec.DbVersion;
      if (d->DsOff + i == DB_ID_DSET) v.Age = I->DbAge;
      if (RdWrDbVersion(hd, &v, true) == 0) {
        if (d->DsOff + i == DB_ID_DSET) _DbIdRec.DbVersion = v;
        say(Printf("data set %s: its version stamp was damaged; stamped anew", d->DsNames[i]));
      }
    }
  }
  memcpy(NdxNewFileStamp, &_DbIdRec.DbVersion, sizeof NdxNewFileStamp);
  for (auto& n : TakeRecoveryNotes()) say(n);
  // The journal of the crashed run gets its close record; a lost or unreadable one is set aside.
  {
    std::string what;
    int e = RepairJournal(&what);
    if (!e) {
      // Closed: it must now open as the current journal of this database (a journal cut short
      // lacks the last run's items and ends in an earlier age: it is kept as it is, closed, and a
      // new one follows it).
      say(what);
      int c = CurrJournOpen();
      JournalCloseFile();
      if (c == errDiffDbAge) {
        say("the journal lacks the items of the last run (cut short); it stays as it is");
        e = c;
      } else if (c) {
        say(Printf("the closed journal does not open (error %d)", c));
        e = c;
      }
      what.clear();
    } else {
      say(Printf("the journal cannot be closed (error %d)", e));
    }
    if (e) {
      if (int s = StartNewJournal(&what, e != errDiffDbAge)) {
        reasons.push_back(Printf("no new journal could be started (error %d)", s));
      } else if (int w = WriteDbIdRec()) {
        reasons.push_back(Printf("the identity record cannot be written (error %d)", w));
      } else {
        say(what);
      }
    }
  }
  // The indexes: open, stamps, pages, then every entry against the stored records' keys. Index
  // sets are derived data: any failure makes them anew from the records.
  // (The records' keys are taken with the index sets open: some keys are found through them.)
  TEntries want, have;
  unsigned records = 0, damaged = 0;
  int o = IdxSetOpen();
  bool idx_open = o == 0;
  if (o) say(Printf("the index sets cannot be opened (error %d)", o));
  int e = idx_open ? RecordEntries(&want, &records, &damaged)
                   : StoredRecords([](PMemRec) { return 0; }, &records, &damaged);
  if (e) reasons.push_back(Printf("the stored records cannot be read (error %d)", e));
  say(Printf("%u records read, %u damaged", records, damaged));
  if (damaged) reasons.push_back(Printf("%u records cannot be read", damaged));
  bool rebuild = false;
  if (!e) {
    int v = o;
    if (!v) {
      v = IdxsVerChk(dvsmReadVer | dvsmCheckVer);
      if (v == errDbVersion)
        say("an index file belongs to another database");
      else if (v)
        say(Printf("the index files' stamps cannot be read (error %d)", v));
    }
    if (!v) {
      std::vector<std::string> p = CheckIndexSets();
      if (!p.empty()) {
        say("an index file is damaged: " + p.front() +
            (p.size() > 1 ? Printf(" (and %zu more)", p.size() - 1) : std::string()));
        v = PAGE_NUM_ERR;
      }
    }
    int w = v ? v : IndexEntries(&have);
    if (!v && w) say(Printf("an index cannot be read (error %d)", w));
    if (!v && !w && have != want) {
      // Counted without operator[]: an entry it made (count 0) would make the rebuilt indexes
      // differ from what the records want.
      auto count = [](const TEntries& m, const std::string& k) {
        auto i = m.find(k);
        return i == m.end() ? 0 : i->second;
      };
      unsigned missing = 0, extra = 0;
      for (auto& [k, n] : want) missing += n > count(have, k) ? unsigned(n - count(have, k)) : 0;
      for (auto& [k, n] : have) extra += n > count(want, k) ? unsigned(n - count(want, k)) : 0;
      say(Printf("the indexes disagree with the stored records: %u entries missing, %u extra",
                 missing, extra));
    }
    rebuild = v || w || have != want;
    // Records the indexes name that are not stored: lost (by damage, or an index of a later state).
    if (!v && !w) {
      std::set<std::string> stored, gone;
      for (auto& [k, n] : want) stored.insert(k.substr(k.find('\t') + 1));
      for (auto& [k, n] : have) {
        std::string ref = k.substr(k.find('\t') + 1);
        if (!stored.count(ref)) gone.insert(ref);
      }
      for (const std::string& ref : gone)
        say("record " + ref + " lost: the indexes name it, it is not stored");
      if (!gone.empty() && (lost || unknown)) lost += unsigned(gone.size());
    }
  }
  if (rebuild) {
    int r = idx_open ? IdxSetClose() : 0;
    idx_open = false;
    if (!r) r = IdxSetCreate(0);
    idx_open = r == 0;
    unsigned again = 0, bad = 0;
    if (!r) r = StoredRecords([](PMemRec m) { return ProcIdx(m, ADD_IDX); }, &again, &bad);
    if (!r) r = IdxSetFlush();
    TEntries now;
    want.clear();
    again = bad = 0;
    if (!r) r = RecordEntries(&want, &again, &bad);
    if (!r) r = IndexEntries(&now);
    std::vector<std::string> p;
    if (!r) p = CheckIndexSets();
    if (r || now != want || !p.empty())
      reasons.push_back(Printf("the index sets could not be made anew (error %d)%s", r,
                               p.empty() ? "" : (": " + p.front()).c_str()));
    else
      say(Printf("index sets made anew from %u records (%zu entries)", again, want.size()));
  } else if (!e) {
    say(Printf("indexes agree with the stored records (%zu entries)", want.size()));
  }
  // The hit-set file: its hit sets belong to the sessions of the crashed run, except the users'
  // saved ones. A file the open, the stamp check or the checker refuses is set aside whole (never
  // overwritten) and an empty one made; what it held is gone, the saved-set lists of the users
  // are mended at their next login. Temporary hit sets of the crashed run go at the close.
  if (idx_open) {
    int t = ThSetOpen();
    std::string aside = ThOpenInfo.aside, why = aside.empty() ? "" : "its open refused it";
    if (!t && TH_FILE_ID >= 0) {
      std::vector<std::string> problems;
      TDbVersion f;
      int hd = it_ndxhandle(TH_FILE_ID);
      const char* suffix = nullptr;
      if (hd >= 0 && ResetFileDbVer(hd, &f, dvsmReadVer | dvsmCheckVer) == errDbVersion) {
        static const TDbVersion none = {};
        if (memcmp(&f, &none, sizeof f) != 0) {
          suffix = ".foreign";
          why = "it belongs to another database";
        }
      }
      if (!suffix && ndx_check_set(TH_FILE_ID, NDX_KIND_QTH, &problems) > 0) {
        suffix = ".bad";
        why = "it is damaged: " + problems.front();
      }
      if (suffix) {
        std::string path = ThOpenInfo.path;
        t = closeqth(TH_FILE_ID);
        aside = AsideName(path, suffix);
        if (!t && (aside.empty() || rename(path.c_str(), aside.c_str()) != 0)) t = DF_OPEN_ERR;
        if (!t) t = ThSetOpen();
      }
    }
    if (t)
      reasons.push_back(Printf("the hit-set file cannot be opened (error %d)", t));
    else if (!aside.empty())
      say(Printf(
          "hit-set file set aside as %s (%s; its hit sets, saved ones among them, are lost); "
          "an empty one was made",
          aside.c_str(), why.c_str()));
    else
      say(Printf("hit-set file whole (%d hit sets)", ThOpenInfo.hitsets));
  }
  // The open mark goes only from a database every check passes.
  if (reasons.empty()) {
    I->DbState &= ~uint32_t(dsDbBad);
    int f = it_flush_dbfiles();
    if (!f && idx_open) f = IdxSetFlush();
    if (!f) f = WriteDbIdRec();
    if (f) reasons.push_back(Printf("the open mark cannot be cleared (error %d)", f));
  }
  int c = DbaseClose(&h);
  if (idx_open) {
    int x = IdxSetClose();
    if (!c) c = x;
  }
  if (c && reasons.empty()) reasons.push_back(Printf("the database did not close (error %d)", c));
  for (auto& n : TakeRecoveryNotes()) say(n);
  // What the close left: every data set by the format's rules again.
  if (reasons.empty()) {
    if (PDbaseInfo dd = LoadDBDESCQVM(g_module.c_str())) {
      for (unsigned i = 0; i < dd->DsNum; i++) {
        if (i >= dd->DsNames.size() || !dd->DsNames[i] || !*dd->DsNames[i]) continue;
        char path[QV_PATH_BUF];
        MakePath(path, dd->DsNames[i], ftDATASET, DbPath);
        std::vector<uint8_t> b;
        std::ifstream in(path, std::ios::binary);
        b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::vector<std::string> p = it_check_vfile_bytes(b.data(), b.size());
        if (!p.empty())
          reasons.push_back(
              Printf("data set %s is still damaged: %s", dd->DsNames[i], p.front().c_str()));
      }
      FreeDBDESCQVM();
    }
  }
  if (!reasons.empty()) {
    for (auto& r : reasons) say("not whole: " + r);
    return 1;
  }
  if (lost || unknown) {
    say(
        Printf("the database is whole again and the open mark is cleared, but %u records were lost "
               "(listed above; their bytes are in the files kept aside)",
               lost));
    return 1;
  }
  say("the database is whole; the open mark is cleared");
  return 0;
}

// ---- churn ----------------------------------------------------------------------------------------

int Churn(const std::string& dir, TDbOpenMode mode, int seconds, unsigned seed) {
  TDbaseHandle h;
  bool ok = OpenForWrites(dir, mode, &h);
  printf("open err=%d step=0x%x done=0x%x\n", h.ErrNo, unsigned(h.OpenError),
         unsigned(h.DbOpenMode));
  if (!ok) return CloseAndReport(&h, false);
  printf("marked\n");
  fflush(stdout);
  std::mt19937 rng(seed);
  std::vector<TDref> refs;
  int err = ForEachRecord(minta::DS_KAT, [&](uint8_t, TDref ref) {
    refs.push_back(ref);
    return 0;
  });
  const std::string digits = Own(L"0123456789");
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  unsigned changes = 0;
  while (!err) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= seconds) break;
    if (refs.empty() || changes % 16 == 15) {
      CAutoMr mr;
      if (!NewMemRec(&mr, minta::DF_SZEMELY)) {
        err = NO_MEM;
        break;
      }
      char name[32];
      snprintf(name, sizeof name, "%06u", unsigned(rng() % 1000000));
      ModCstr(&mr, 48, (Own(L"Churn#") + UnicodeToVarkona(Utf8ToUnicode(name))).c_str());  // NEV
      if ((err = WriteNewRec(&mr))) break;
      refs.push_back(mr.Mr.DbRec->Dref);
      if (refs.size() == 1) continue;
    }
    TDref ref = refs[rng() % refs.size()];
    CAutoMr mr;
    if ((err = ReadDbRec(&mr, &ref))) break;
    // The first text field present gets a new text of the same length: a same-size change.
    const uint8_t* body = REC_ADDR(mr.Mr.DbRec);
    std::vector<uint8_t> flds(__GetFldNoArr(&mr), __GetFldNoArr(&mr) + body[1]);
    bool changed = false;
    for (unsigned fld : flds) {
      if (FLD_TYPE(&mr, fld) != CSTR_FLD) continue;
      const char* old = static_cast<const char*>(GetFldAddr(&mr, fld));
      if (!old || !*old) continue;
      std::string s(strlen(old), ' ');
      for (char& c : s) c = digits[rng() % digits.size()];
      ModCstr(&mr, fld, s.c_str());
      changed = true;
      break;
    }
    if (changed && (err = WriteChangedRec(&mr))) break;
    changes++;
  }
  if (err) fprintf(stderr, "sampledb: churn stopped: error %d\n", err);
  if (g_cutShort) {
    CloseWritten(&h, dir);
    return 1;
  }
  int rc = CloseAndReport(&h, true);
  return err ? 1 : rc;
}

// ---- load -----------------------------------------------------------------------------------------

struct CatLine {
  int line;
  std::string path, value;  // value UTF-8; "@LABEL" a reference
};
struct CatRecord {
  int line;
  TDB_df df;
  std::string label;
  std::vector<CatLine> sets;
};

bool OwnSetHasAll(const std::wstring& w, unsigned* bad) {
  for (wchar_t c : w) {
    if (c < 0x20 || !UnicodeToVarkonaChar(int(c))) {
      *bad = unsigned(c);
      return false;
    }
  }
  return true;
}

// Builds the record of r in mr; refs maps labels to references. True, or false with a message in
// *msg and the line in *line.
bool BuildRecord(const CatRecord& r, const std::map<std::string, TDref>& refs, PMemRec mr,
                 std::string* msg, int* line) {
  if (!NewMemRec(mr, r.df)) {
    *msg = "out of memory";
    *line = r.line;
    return false;
  }
  ModLong(mr, SYS_BEVITEL, CurrDate());
  for (const CatLine& l : r.sets) {
    *line = l.line;
    std::string value = l.value;
    if (!value.empty() && value[0] == '@') {
      auto it = refs.find(value.substr(1));
      if (it == refs.end()) {
        *msg = "unknown label '" + value.substr(1) + "'";
        return false;
      }
      value = Dref2Str(&it->second);
    }
    int rc = g_fields->Set(mr, l.path, value);
    if (rc < 0) {
      *msg = "cannot set " + l.path + ": error " + std::to_string(-rc);
      return false;
    }
  }
  return true;
}

int Load(const std::string& dir, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    fprintf(stderr, "sampledb: cannot read %s\n", file.c_str());
    return 2;
  }
  UsePaths(dir);
  // The description, for names and types, before anything is opened for writing.
  PDbaseInfo d = LoadDBDESCQVM(g_module.c_str());
  if (!d) {
    fprintf(stderr, "sampledb: %s holds no loadable description module\n", dir.c_str());
    return 1;
  }
  DbaseInfo = d;
  auto bad = [&](int line, const std::string& msg) {
    fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, msg.c_str());
    FreeDBDESCQVM();
    return 2;
  };
  std::vector<CatRecord> recs;
  std::map<std::string, TDref> fake;  // label -> a stand-in reference of its data file
  std::string text;
  int lineno = 0;
  bool in_rec = false;
  while (std::getline(in, text)) {
    lineno++;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::wstring w = Utf8ToUnicode(text);
    if (UnicodeToUtf8(w) != text) return bad(lineno, "not valid UTF-8");
    if (text.empty()) {
      in_rec = false;
      continue;
    }
    if (text[0] == '#') continue;
    if (text[0] == '@') {
      size_t sp = text.find(' ');
      std::string name = text.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
      std::string label = sp == std::string::npos ? "" : text.substr(sp + 1);
      if (label.empty() || label.find_first_of(" \t@") != std::string::npos)
        return bad(lineno, "a record needs one label after its data-file name");
      if (fake.count(label)) return bad(lineno, "label '" + label + "' used twice");
      int df = -1;
      for (size_t i = 0; i < d->DfNames.size(); i++)
        if (d->DfNames[i] && name == d->DfNames[i]) df = int(d->DfOff + i);
      if (df < 0 || Dbase_DfDataSet(d, df) == 255)
        return bad(lineno, "unknown data file '" + name + "'");
      recs.push_back(CatRecord{lineno, TDB_df(df), label, {}});
      TDref f;
      f.RecId.RecNo = unsigned(recs.size());
      f.RecId.Dfile = unsigned(df);
      f.UniqNum = 1;
      fake[label] = f;
      in_rec = true;
      continue;
    }
    if (!in_rec) return bad(lineno, "a value outside a record");
    size_t sp = text.find(' ');
    if (sp == std::string::npos || sp == 0 || sp + 1 >= text.size())
      return bad(lineno, "expected a field path, one blank and a value");
    unsigned badch = 0;
    std::string value = text.substr(sp + 1);
    if (!OwnSetHasAll(Utf8ToUnicode(value), &badch))
      return bad(lineno, Printf("character U+%04X is not in the own character set", badch));
    recs.back().sets.push_back(CatLine{lineno, text.substr(0, sp), value});
  }
  // A read that failed (a directory, an I/O error) ends the lines as the file's end would.
  if (in.bad()) {
    fprintf(stderr, "sampledb: cannot read %s\n", file.c_str());
    FreeDBDESCQVM();
    return 2;
  }
  // Every record is built once before anything is written: a bad line writes nothing.
  {
    std::map<std::string, TDref> seen;
    for (const CatRecord& r : recs) {
      CAutoMr mr;
      std::string msg;
      int line = r.line;
      if (!BuildRecord(r, seen, &mr, &msg, &line)) return bad(line, msg);
      if (mr.Mr.DbRec->CurrSize + DBREC_HDR_SIZE > DBREC_MAX_LEN)
        return bad(r.line, "record too long");
      seen[r.label] = fake[r.label];
    }
  }
  FreeDBDESCQVM();
  TDbaseHandle h;
  if (!OpenForWrites(dir, domServerDbOpen, &h)) {
    fprintf(stderr, "sampledb: %s cannot be opened: %s\n", dir.c_str(),
            OpenFailure(h, dir).c_str());
    DbaseClose(&h);
    return 1;
  }
  // Writes every record, each in a transaction of its own; 0, or the error of the first the
  // files refused (named on standard error).
  auto writeAll = [&]() {
    std::map<std::string, TDref> real;
    for (const CatRecord& r : recs) {
      CAutoMr mr;
      std::string msg;
      int line = r.line;
      if (!BuildRecord(r, real, &mr, &msg, &line)) {
        fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, msg.c_str());
        return int(errBadRecord);
      }
      if (int e = WriteNewRec(&mr)) {
        fprintf(stderr, "%s:%d: record '%s' refused: %s\n", file.c_str(), r.line, r.label.c_str(),
                WhatIsWrong(e, 0, dir).c_str());
        return e;
      }
      real[r.label] = mr.Mr.DbRec->Dref;
    }
    return 0;
  };
  // A trial first, inside one transaction that is then cancelled, the journal off: a record the
  // files refuse (a key that must be unique, there already or twice in the file) stops the load
  // before any record is stored, so that a failed load leaves the records as they were.
  const auto journal = JournalOn;
  JournalOn = 0;
  int err = Begin();
  if (!err) {
    err = writeAll();
    fc_cancel();
    fc_end();
  }
  JournalOn = journal;
  if (!err) err = writeAll();
  int cerr = CloseWritten(&h, dir);
  if (err || cerr) {
    fprintf(stderr, "sampledb: loading failed: error %d: %s\n", err ? err : cerr,
            WhatIsWrong(err ? err : cerr, 0, dir).c_str());
    return 1;
  }
  return 0;
}

// ---- user -----------------------------------------------------------------------------------------

// The rights a user record may name (the items of JOGOK), and what each allows in the server.
const wchar_t* const kRightsHelp =
    L"rights (--rights, comma-separated; default olvas,ír,töröl):\n"
    L"  olvas   read records\n"
    L"  ír      write new records and change records\n"
    L"  töröl   delete records\n"
    L"  admin   everything, user records and the server's remote control included\n";

// Text (UTF-8) on standard error in the console's code page.
void Err(const std::string& utf8) {
  static unsigned cp = SetPrintCodePage();
  std::string t = cp == kkUTF8 ? utf8 : UnicodeToIso(Utf8ToUnicode(utf8));
  fwrite(t.data(), 1, t.size(), stderr);
}

// The first line of a file, of standard input ("-") or typed at the terminal (asked twice, not
// echoed). False with the reason printed.
bool ReadPassword(const char* pwfile, const std::string& login, std::string* password) {
  password->clear();
  if (pwfile && strcmp(pwfile, "-") != 0) {
    std::ifstream f(pwfile);
    if (!f || !std::getline(f, *password)) {
      fprintf(stderr, "sampledb: cannot read the password file %s\n", pwfile);
      return false;
    }
  } else if (!pwfile && isatty(0)) {
    termios old;
    bool quiet = tcgetattr(0, &old) == 0;
    std::string again;
    for (std::string* p : {password, &again}) {
      fprintf(stderr, p == password ? "password for %s: " : "again: ", login.c_str());
      fflush(stderr);
      if (quiet) {
        termios t = old;
        t.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(0, TCSAFLUSH, &t);
      }
      bool got = static_cast<bool>(std::getline(std::cin, *p));
      if (quiet) tcsetattr(0, TCSAFLUSH, &old);
      fprintf(stderr, "\n");
      if (!got) break;
    }
    if (*password != again) {
      fprintf(stderr, "sampledb: the two passwords differ\n");
      return false;
    }
  } else {
    std::getline(std::cin, *password);  // piped in: its first line
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (password->empty()) {
    fprintf(stderr,
            "sampledb: no password given for %s: type it at the prompt, pipe it in, give "
            "--password-file F, or --no-password for an account nobody can log in to\n",
            login.c_str());
    return false;
  }
  return true;
}

// One user record: login name, password hash (none with --no-password: a locked account), rights,
// display name, login-name override, the library and today. Exit 0 (prints "user REF"), 2 for a
// bad argument or a login name already taken (nothing written), 1 on failure.
int User(const std::string& dir, const std::string& login, const char* pwfile, bool no_password,
         const char* rights, const char* name, const char* override_name) {
  unsigned badch = 0;
  auto own = [&](const std::string& utf8, std::string* out) {
    std::wstring w = Utf8ToUnicode(utf8);
    if (UnicodeToUtf8(w) != utf8 || !OwnSetHasAll(w, &badch)) {
      fprintf(stderr, "sampledb: '%s' cannot be held by the own character set\n", utf8.c_str());
      return false;
    }
    *out = UnicodeToVarkona(w);
    return true;
  };
  std::string ownLogin, ownName, ownOverride;
  if (!own(login, &ownLogin) || !own(name ? name : login, &ownName) ||
      (override_name && !own(override_name, &ownOverride)))
    return 2;
  // '>' as a character of the own-set text (its own code, never the second byte of a pair), as
  // the server reads session names.
  if (ownLogin.empty() || ownLogin.size() > LOGIN_ACCT_MAX ||
      xFindCode(ownLogin.c_str(), AsciiToUserCh('>')) != nullptr) {
    fprintf(stderr, "sampledb: a login name is 1 to 29 characters without '>'\n");
    return 2;
  }
  // Item i is the right 1 << i: RIGHT_READ, RIGHT_WRITE, RIGHT_DELETE, RIGHT_ADMIN (srvuser.h).
  static const wchar_t* const kRights[] = {L"olvas", L"ír", L"töröl", L"admin"};
  unsigned bits = 0;
  std::string list = rights ? rights : UnicodeToUtf8(L"olvas,ír,töröl");
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int found = -1;
    for (int i = 0; i < 4; i++)
      if (item == UnicodeToUtf8(kRights[i])) found = i;
    if (found < 0) {
      Err("sampledb: unknown right '" + item + "'\n" + UnicodeToUtf8(kRightsHelp));
      return 2;
    }
    bits |= 1u << found;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::string hash;
  if (!no_password) {
    std::string password;
    if (!ReadPassword(pwfile, login, &password)) return 2;
    if (MakePasswordHash(password.c_str(), &hash)) {
      fprintf(stderr, "sampledb: no password hash could be made\n");
      return 1;
    }
  }
  TDbaseHandle h;
  if (!OpenForWrites(dir, domServerDbOpen, &h)) {
    fprintf(stderr, "sampledb: %s cannot be opened: %s\n", dir.c_str(),
            OpenFailure(h, dir).c_str());
    DbaseClose(&h);
    return 1;
  }
  using namespace minta;
  TDref library;
  MakeNullDref(&library);
  int err = 0;
  uint8_t libds = Dbase_DfDataSet(DbaseInfo, DF_KONYVTAR);
  if (libds != 255)
    err = ForEachRecord(libds, [&](uint8_t, TDref ref) {
      if (ref.RecId.Dfile == unsigned(DF_KONYVTAR) && IsNullDref(&library)) library = ref;
      return 0;
    });
  // A login name is taken when the index of login names already holds it (as the server finds it).
  TDref holder;
  const int found = FindUserLoginRecord(ownLogin.data(), unsigned(ownLogin.size()), &holder);
  if (!err && found == acctDamaged) {
    // A page of the index its check refused: whether the name is taken is not known. The close
    // keeps the open mark, as the server's does after meeting damage.
    h.DamageMet = true;
    DbaseClose(&h);
    fprintf(stderr, "sampledb: the index of login names is damaged: run sampledb repair %s\n",
            dir.c_str());
    return 1;
  }
  bool taken = found == acctFound;
  if (!err && taken) {
    DbaseClose(&h);
    fprintf(stderr, "sampledb: the login name %s is taken\n", login.c_str());
    return 2;
  }
  CAutoMr user;
  if (!err && !NewMemRec(&user, DF_DOLG)) err = NO_MEM;
  if (!err) {
    SetUserFields(&user, ownName, ownLogin, hash, override_name ? &ownOverride : nullptr, bits,
                  library, CurrDate());
    err = WriteNewRec(&user);
  }
  int cerr = CloseWritten(&h, dir);
  if (!err && cerr == BAD_VFILE) {
    // Stored and saved, but a data set recorded damage on the way (the database stays marked).
    fprintf(stderr, "sampledb: user %s stored, but the close found damage: error %d: %s\n",
            Dref2Str(&user.Mr.DbRec->Dref).c_str(), cerr, WhatIsWrong(cerr, 0, dir).c_str());
    return 1;
  }
  if (err || cerr) {
    fprintf(stderr, "sampledb: the user record cannot be written: error %d: %s\n", err ? err : cerr,
            WhatIsWrong(err ? err : cerr, 0, dir).c_str());
    return 1;
  }
  printf("user %s\n", Dref2Str(&user.Mr.DbRec->Dref).c_str());
  return 0;
}

// ---- qvcomm ---------------------------------------------------------------------------------------

// The server's communication parameter file for a port: the 41 numbers in their order, one a
// line, each with its name and what it does in a comment, then the address lines (none: every
// client may connect).
std::string QvcommText(unsigned port) {
  struct Row {
    int value;
    const char* name;
    const char* what;
  };
  const Row rows[] = {
      {0, "stat_ServicePck", "no effect"},
      {0, "stat_InfoPck", "1: log connections, shutdowns and idle drops"},
      {0, "udp_ssocket", "legacy UDP socket: keep 0"},
      {0, "udp_asocketno", "no effect"},
      {1400, "udp_MTU", "event block and output buffer size (bytes)"},
      {0, "udp_msleep", "no effect (6-21: legacy UDP settings)"},
      {0, "udp_retransmit_tick", "no effect"},
      {0, "udp_recvcont1_tick", "no effect"},
      {0, "udp_recvcont2_tick", "no effect"},
      {0, "udp_recvack_tick", "no effect"},
      {0, "udp_recvack_win", "no effect"},
      {0, "udp_sendretryno", "no effect"},
      {0, "udp_send_p1", "no effect"},
      {0, "udp_send_p2", "no effect"},
      {0, "udp_send_p3", "no effect"},
      {0, "udp_send_p4", "no effect"},
      {0, "udp_send_t1", "no effect"},
      {0, "udp_send_t2", "no effect"},
      {0, "udp_send_t3", "no effect"},
      {0, "udp_send_t4", "no effect"},
      {0, "udp_send_t5", "no effect"},
      {0, "ipx_ssocket", "legacy IPX socket: keep 0"},
      {0, "ipx_asocketno", "no effect"},
      {0, "ipx_MTU", "like udp_MTU"},
      {0, "ipx_msleep", "no effect (25-28: legacy IPX settings)"},
      {0, "ipx_retransmit_tick", "no effect"},
      {0, "ipx_chunks_tick", "no effect"},
      {0, "ipx_sendwait_tick", "no effect"},
      {0, "membin_big", "big event blocks (0: no big pool)"},
      {4, "membin_small", "small event blocks"},
      {0, "connectno", "no effect"},
      {1000, "max_pending", "waiting requests above which new ones are refused"},
      {2, "ticks", "transport tick in 1/20 s (not 0)"},
      {0, "deadtick", "read, then always 1800 (last mandatory number)"},
      {int(port), "tcp_socket", "THE TCP PORT the server listens on"},
      {0, "tcp_asocketno", "clients receiving data at one time (0: no limit)"},
      {0, "tcp_maxconn", "open TCP connections at most (0: no limit)"},
      {0, "tcp_retransmit_tick", "read, then always 10"},
      {0, "tcp_deadtick", "read, then always 1800"},
      {0, "tcp_skiparrived", "1: allow connections without arrival receipts"},
      {1, "tcp_nodelay", "0: flush after every frame, 1: TCP_NODELAY on, other: off"},
  };
  static_assert(sizeof rows / sizeof rows[0] == 41, "the file's 41 numbers");
  std::string t =
      "# qvcomm.cfg: the communication parameters of dorvik (beside the program, in its "
      "directory).\n"
      "# 41 numbers, one a line, in this order; the server reads them by position, not by name.\n"
      "# Numbers 1-34 are mandatory, 35-41 optional. '#' starts a comment.\n"
      "# Line 35 is the TCP port: " +
      std::to_string(port) +
      ".\n"
      "# Made by: sampledb qvcomm FILE PORT\n";
  for (size_t i = 0; i < 41; ++i) {
    char line[160];
    snprintf(line, sizeof line, "%-6d # %2zu %-19s %s\n", rows[i].value, i + 1, rows[i].name,
             rows[i].what);
    t += line;
  }
  t += "# Address lines may follow (at most 10; the first that matches decides, none: allowed):\n"
       "#   allow 10.0.0.0/255.0.0.0\n"
       "#   deny all\n"
       "# and limits of the connection guard: limit connrate|connslots|nodequeue N\n";
  return t;
}

int WriteQvcomm(const std::string& file, unsigned port) {
  std::string text = QvcommText(port);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "sampledb: cannot make %s: %s\n", file.c_str(),
            errno == EEXIST ? "it exists (remove it first)" : strerror(errno));
    return 2;
  }
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok) {
    fprintf(stderr, "sampledb: cannot write %s: %s\n", file.c_str(), strerror(errno));
    unlink(file.c_str());
    return 1;
  }
  return 0;
}

// ---- Arguments ------------------------------------------------------------------------------------

const char* const kUsage =
    "usage: sampledb create DIR [--password-file F]\n"
    "       sampledb load DIR FILE\n"
    "       sampledb list DIR\n"
    "       sampledb open DIR [--mode HEX] [--hold SECONDS]\n"
    "       sampledb churn DIR --seconds N [--seed S]\n"
    "       sampledb repair DIR\n"
    "       sampledb user DIR LOGIN [--password-file F | --no-password] [--rights NAMES]\n"
    "                               [--name TEXT] [--override TEXT]\n"
    "       sampledb qvcomm FILE PORT\n"
    "create: without --password-file a password is made and printed; --password-file - reads\n"
    "it from standard input.\n"
    "user: without --password-file the password is asked for (or read from standard input\n"
    "when it is not a terminal; --password-file - reads it from there too); ";

// A command line the tool does not take: what is wrong with it (when known), then the usage, on
// standard error; exit 2.
int Usage(const std::string& why = std::string()) {
  if (!why.empty()) Err("sampledb: " + why + "\n");
  fputs(kUsage, stderr);
  Err(UnicodeToUtf8(kRightsHelp));
  return 2;
}

// The usage asked for (-h, --help): on standard output, exit 0.
int Help() {
  fputs(kUsage, stdout);
  Out(UnicodeToUtf8(kRightsHelp));
  return 0;
}

bool ParseUnsigned(const char* s, int base, unsigned long max, unsigned long* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, base);
  if (errno || *end || v > max || s[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  auto help = [](const char* a) { return !strcmp(a, "-h") || !strcmp(a, "--help"); };
  if ((argc > 1 && help(argv[1])) || (argc > 2 && help(argv[2]))) return Help();
  if (argc < 2) return Usage();
  static const char* const kCommands[] = {"create", "load",   "list", "open",
                                          "churn",  "repair", "user", "qvcomm"};
  std::string cmd = argv[1];
  bool known = false;
  for (const char* c : kCommands) known = known || cmd == c;
  if (!known) return Usage("unknown command '" + cmd + "'");
  if (argc < 3) return Usage(cmd + " needs " + (cmd == "qvcomm" ? "a FILE" : "a DIR"));
  std::string dir = argv[2];
  if (dir.empty()) return Usage(cmd + " needs " + (cmd == "qvcomm" ? "a FILE" : "a DIR"));
  // An option in the place of the directory would be taken for its name: write ./-x for a name
  // that starts with '-'.
  if (dir[0] == '-')
    return Usage("'" + dir + "' is an option, not " + (cmd == "qvcomm" ? "a FILE" : "a DIR") +
                 " (a name that starts with '-': write ./" + dir + ")");
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--no-password") {
      opt[a] = "";
    } else if (a.rfind("--", 0) == 0) {
      static const char* const kOptions[] = {"--password-file", "--rights", "--name",
                                             "--override",      "--mode",   "--hold",
                                             "--seconds",       "--seed"};
      bool known_option = false;
      for (const char* o : kOptions) known_option = known_option || a == o;
      if (!known_option) return Usage(cmd + " takes no option " + a);
      if (i + 1 >= argc) return Usage(a + " needs a value");
      opt[a] = argv[++i];
    } else {
      pos.push_back(a);
    }
  }
  // What is wrong with the options and further arguments of cmd: the options it takes, and the
  // number of further arguments with what they are (empty: it takes none).
  auto wrong = [&](std::initializer_list<const char*> allowed, size_t npos,
                   const char* what) -> std::string {
    for (auto& o : opt) {
      bool ok = false;
      for (const char* a : allowed) ok = ok || o.first == a;
      if (!ok) return cmd + " takes no option " + o.first;
    }
    if (pos.size() < npos) return cmd + " needs " + what;
    if (pos.size() > npos) return cmd + " takes no further argument '" + pos[npos] + "'";
    return std::string();
  };
  std::string why;
  unsigned long v = 0;
  if (cmd == "create") {
    if (!(why = wrong({"--password-file"}, 0, "")).empty()) return Usage(why);
    return Create(dir, opt.count("--password-file") ? opt["--password-file"].c_str() : nullptr);
  }
  if (cmd == "load") {
    if (!(why = wrong({}, 1, "a catalogue FILE")).empty()) return Usage(why);
    return Load(dir, pos[0]);
  }
  if (cmd == "user") {
    bool no_password = opt.count("--no-password") != 0;
    why = wrong({"--password-file", "--no-password", "--rights", "--name", "--override"}, 1,
                "a LOGIN name");
    if (why.empty() && no_password && opt.count("--password-file"))
      why = "--no-password and --password-file exclude each other";
    if (!why.empty()) return Usage(why);
    auto get = [&](const char* k) { return opt.count(k) ? opt[k].c_str() : nullptr; };
    return User(dir, pos[0], get("--password-file"), no_password, get("--rights"), get("--name"),
                get("--override"));
  }
  if (cmd == "qvcomm") {
    if (!(why = wrong({}, 1, "a PORT")).empty()) return Usage(why);
    if (!ParseUnsigned(pos[0].c_str(), 10, 65535, &v) || !v)
      return Usage("the PORT is a number from 1 to 65535, not '" + pos[0] + "'");
    return WriteQvcomm(dir, unsigned(v));
  }
  if (cmd == "repair") {
    if (!(why = wrong({}, 0, "")).empty()) return Usage(why);
    return Repair(dir);
  }
  if (cmd == "list") {
    if (!(why = wrong({}, 0, "")).empty()) return Usage(why);
    int rc = List(dir);
    // A listing that standard output could not take (a full disk) is no listing: exit 1.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "sampledb: the listing could not be written: %s\n",
                   errno ? std::strerror(errno) : "write error");
      return rc ? rc : 1;
    }
    return rc;
  }
  // open and churn
  TDbOpenMode mode = domServerDbOpen;
  if (opt.count("--mode")) {
    if (!ParseUnsigned(opt["--mode"].c_str(), 16, 0xFFFF, &v))
      return Usage("--mode takes a hexadecimal number up to FFFF, not '" + opt["--mode"] + "'");
    mode = TDbOpenMode(v);
  }
  if (cmd == "open") {
    if (!(why = wrong({"--mode", "--hold"}, 0, "")).empty()) return Usage(why);
    int hold = -1;
    if (opt.count("--hold")) {
      if (!ParseUnsigned(opt["--hold"].c_str(), 10, 1000000, &v))
        return Usage("--hold takes seconds from 0 to 1000000, not '" + opt["--hold"] + "'");
      hold = int(v);
    }
    return Open(dir, mode, hold);
  }
  if (!(why = wrong({"--mode", "--seconds", "--seed"}, 0, "")).empty()) return Usage(why);
  if (!opt.count("--seconds")) return Usage("churn needs --seconds N");
  if (!ParseUnsigned(opt["--seconds"].c_str(), 10, 1000000, &v))
    return Usage("--seconds takes a number from 0 to 1000000, not '" + opt["--seconds"] + "'");
  int seconds = int(v);
  unsigned seed = 1;
  if (opt.count("--seed")) {
    if (!ParseUnsigned(opt["--seed"].c_str(), 10, 0xFFFFFFFFul, &v))
      return Usage("--seed takes a number from 0 to 4294967295, not '" + opt["--seed"] + "'");
    seed = unsigned(v);
  }
  return Churn(dir, mode, seconds, seed);
}
