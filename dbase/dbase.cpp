// Database open and close (dbase.h).
//
// States of a database handle:
//
//   closed --DbaseOpen--> open (DbOpenMode = the steps done) --DbaseClose--> closed
//   closed --DbaseOpen fails at a step--> half open (the steps before it done)
//          --DbaseClose--> closed        (undoes exactly the steps done; no DbaseClose is needed
//                                         after a failed open, but it is allowed)
//
// The steps of an open, each only when asked: description -> data files -> identity record ->
// type check -> state check -> journal open -> new age -> index sets -> stamp check/sync ->
// hit-set file -> journal start -> open mark. The close undoes them in reverse: closing stamp
// sync -> mark cleared -> data files closed -> journal closed -> index sets -> description ->
// identity record.
//
// Write order that makes a writer's death visible to the next open:
//   (1) The open mark (dsDbOpen in DbState) is written to data set 5 and forced (WriteDbIdRec)
//       as the last step of the open, before the caller can change a record.
//   (2) Data set 5's stamp gets the new age (domVerInc) before any other file is stamped with it;
//       a file stamped with an age is never older than the identity record's idea of it.
//   (3) At close every data set (and index set) is flushed and forced before the mark is cleared;
//       a failed flush keeps the mark, so the next open with the state check refuses the
//       database instead of reading half-saved tables.
//   (4) The journal's close record is written only after the data sets were closed; a failure of
//       the closing sync or of the mark closes the journal without it (the next open of that
//       journal then reports the missing close record).
#include "dbase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dbdesc.h"
#include "fab_logdat.h"
#include "ndx.h"
#include "qvfile.h"
#include "qvfintent.h"
#include "wdbdesc.h"

TDbIdRec _DbIdRec;
const TDref DbIdDref = {{0, 0}, 1};

static_assert(sizeof(TDbVersion) == 32, "a stamp is 32 bytes");

// ---- Version stamps -------------------------------------------------------------------------------

int RdWrDbVersion(int handle, PDbVersion v, bool write) {
  zfile_errno = 0;
  if (file_seek(handle, int32_t(VF_VERSION_POS), FILE_SETPOS) != VF_VERSION_POS)
    return zfile_errno ? zfile_errno : QVFILE_SEEK_ERR;
  uint32_t n = write ? file_write(handle, v, sizeof *v) : file_read(handle, v, sizeof *v);
  if (n == sizeof *v) return 0;
  if (zfile_errno) return zfile_errno;
  return write ? QVFILE_WRITE_ERR : READ_OVER_EOF;
}

int ResetFileDbVer(int handle, PDbVersion f, TDbVerSetMode mode) {
  int err;
  if ((mode & dvsmReadVer) && (err = RdWrDbVersion(handle, f, false))) return err;
  const FDbIdRec* I = _DbIdRec.FDbIdRec;
  const TDbVersion& V = _DbIdRec.DbVersion;
  bool write = (mode & dvsmWriteVer) != 0;
  if (mode & (dvsmSaveCheck | dvsmCheckVer | dvsmSyncVer)) {
    if (!I) return errBadDbase;  // nothing to compare with
    if ((mode & dvsmSaveCheck) && CompTimeId(&f->Rebuild, &I->DbAge) != 0) return errDbVersion;
  }
  if (mode & (dvsmCheckVer | dvsmSyncVer)) {
    bool same_db = CompTimeId(&f->Id, &I->DbId) == 0;
    if (same_db && CompTimeId(&f->Age, &V.Age) == 0) {
      if (mode & dvsmReadVer) return 0;  // current
    } else if (same_db && CompTimeId(&f->Age, &I->DbAge) == 0) {
      if (mode & dvsmSyncVer) {  // one age behind
        f->Age = V.Age;
        write = true;
      }
    } else {  // foreign
      if (mode & dvsmCheckVer) return errDbVersion;
      *f = V;
      write = true;
    }
  }
  return write ? RdWrDbVersion(handle, f, true) : 0;
}

int DsVerSet(uint8_t dset, PDbVersion f, TDbVerSetMode mode) {
  uint8_t no;
  int err = it_open_dset(dset, &no);
  if (err) return err;
  int h = it_get_vhandle(no);
  if (h < 0) return INV_FILE_NO;
  return ResetFileDbVer(h, f, mode);
}

int DfsVerChk(TDbVerSetMode mode) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return INV_LOG_FILE_NO;
  TDbVersion work;
  for (unsigned i = 0; i < d->DsNum; i++) {
    unsigned ds = d->DsOff + i;
    if (ds == DB_ID_DSET) continue;
    if (i >= d->DsNames.size() || !d->DsNames[i] || !*d->DsNames[i]) continue;  // unused number
    if (int err = DsVerSet(uint8_t(ds), &work, mode)) return err;
  }
  return DsVerSet(DB_ID_DSET, &work, mode);
}

int IdxsVerChk(TDbVerSetMode mode) {
  static const TDbVersion none = {};
  for (int n = 0;; n++) {
    int h = it_ndxhandle(n);
    if (h < 0) return 0;
    TDbVersion work = {};
    if (mode & dvsmReadVer) {
      if (int err = RdWrDbVersion(h, &work, false)) return err;
      // A file that was never stamped (made before index files were) belongs to no other
      // database: it takes this one's stamp.
      if (memcmp(&work, &none, sizeof work) == 0 && (mode & (dvsmCheckVer | dvsmSyncVer))) {
        if (int err = ResetFileDbVer(h, &work, dvsmSyncVer)) return err;
        continue;
      }
    }
    if (int err = ResetFileDbVer(h, &work, TDbVerSetMode(mode & ~dvsmReadVer))) return err;
  }
}

int SyncChkDbFiles(TDbVerSetMode mode, TDbVerOperation check) {
  int err = DfsVerChk(mode);
  if (!err && check) err = check(mode);
  fbuff_flush();
  return err;
}

// ---- The identity record --------------------------------------------------------------------------

void FreeDbIdRec() {
  if (_DbIdRec.FDbIdRec) (it_vrec_free ? it_vrec_free : def_vrec_free)(_DbIdRec.FDbIdRec);
  _DbIdRec.FDbIdRec = nullptr;
  _DbIdRec.RecSize = 0;
  _DbIdRec.InfoFile = 255;
}

int GetDbIdRec(TDbOpenMode mode) {
  FreeDbIdRec();
  TVfileOpenMode saved = it_open_mode;
  if (it_open_mode != voRd) it_open_mode = voPseRd;  // the end correction waits for DbState
  uint8_t no;
  int err = it_open_dset(DB_ID_DSET, &no);
  it_open_mode = saved;
  if (err) return err;
  TDref id = DbIdDref;
  uint16_t size = 0;
  void* buf = nullptr;
  if ((err = it_read_vrec(no, &id, &size, &buf))) return err;
  _DbIdRec.InfoFile = no;
  if (size < sizeof(FDbIdRec)) {
    void* full = it_vrec_alloc(sizeof(FDbIdRec));
    if (!full) {
      if (buf) it_vrec_free(buf);
      return NO_MEM;
    }
    memset(full, 0, sizeof(FDbIdRec));
    if (buf) {
      memcpy(full, buf, size);
      it_vrec_free(buf);
    }
    buf = full;
    size = sizeof(FDbIdRec);
  }
  _DbIdRec.FDbIdRec = static_cast<FDbIdRec*>(buf);
  _DbIdRec.RecSize = size;
  bool left_open = (_DbIdRec.FDbIdRec->DbState & dsDatOpen) != 0;
  // A database the state check will refuse keeps its end of area as it is.
  if (!(mode & domDfRdOnly) && !((mode & domDbStateChk) && left_open)) {
    if ((err = it_vsize_corr(no, !left_open))) return err;
  }
  return DsVerSet(DB_ID_DSET, &_DbIdRec.DbVersion, dvsmReadVer);
}

int WriteDbIdRec() {
  if (!_DbIdRec.FDbIdRec || _DbIdRec.InfoFile == 255) return errBadDbase;
  TDref id = DbIdDref;
  int err = it_put_vrec(_DbIdRec.InfoFile, &id, _DbIdRec.RecSize, _DbIdRec.FDbIdRec);
  if (!err) err = it_flush_vfile(_DbIdRec.InfoFile);
  fbuff_flush();
  return err;
}

// ---- Open and close -----------------------------------------------------------------------------

bool DbaseJournalRefused(int err, unsigned step) {
  if (!(step & domJrnOpen) || err == 0) return false;
  return err != QVFILE_LOCKERR && err != QVFILE_NO_MEM && err != errDiskFull && err != ENOSPC &&
         err != EROFS;
}

int DbaseOpen(PDbaseHandle h) {
  const TDbOpenMode A = h->DbOpenMode;
  TDbOpenMode D = (A & (domPostVerSync | domAbortJrn)) | domDbOpen;
  int err = 0;
  TDbOpenMode fail = 0;
  auto asked = [&](TDbOpenMode bit) { return (A & bit) != 0; };
  auto failed = [&](int e, TDbOpenMode step) {
    if (!e) return false;
    err = e;
    fail = step;
    return true;
  };
  FDbIdRec* I = nullptr;
  TDbVersion& V = _DbIdRec.DbVersion;
  bool differ = false;

  do {
    if (asked(domDbDescOpen)) {
      DbaseInfo = LoadDBDESCQVM(h->DbDescName);
      if (failed(DbaseInfo ? 0 : errDbDescLoad, domDbDescOpen)) break;
      D |= domDbDescOpen;
    }
    if (asked(domDfOpen)) {
      it_open_mode =
          TVfileOpenMode((asked(domDfRdOnly) ? voRd : voRdWr) | (it_open_mode & voPseRd));
      it_vrec_alloc = h->RecMemAlloc ? h->RecMemAlloc : def_vrec_alloc;
      it_vrec_free = h->RecMemFree ? h->RecMemFree : def_vrec_free;
      if (failed(it_init_log_dat(), domDfOpen)) break;
      D |= domDfOpen | (A & domDfRdOnly);
      if (asked(domDbInfoRead)) {
        int e = GetDbIdRec(A);
        if (e) FreeDbIdRec();
        if (failed(e, domDbInfoRead)) break;
        D |= domDbInfoRead;
        I = _DbIdRec.FDbIdRec;
      }
    }
    if (asked(domDbTypeChk)) {
      if (failed(I && I->DbTypeVersion == DB_TYPE_VERSION ? 0 : errBadDbase, domDbTypeChk)) break;
      D |= domDbTypeChk;
    }
    if (asked(domDbStateChk)) {
      uint32_t bad = asked(domIdxOpen) ? dsDbBad : dsDbfBad;
      if (failed(I && !(I->DbState & bad) ? 0 : errBadDbase, domDbStateChk)) break;
      D |= domDbStateChk;
    }
    if (asked(domJrnOpen)) {
      if (failed(h->InitJournal ? h->InitJournal() : 0, domJrnOpen)) break;
      D |= domJrnOpen | domAbortJrn;
    }
    if (asked(domVerChk | domVerSync | domVerInc)) {
      if (failed(I ? 0 : errBadDbase, A & (domVerChk | domVerSync | domVerInc))) break;
      differ = CompTimeId(&V.Age, &I->DbAge) != 0;
    }
    if (asked(domVerInc)) {
      if (!differ) {
        CreateTimeId(&V.Age);
        TDbVersion f = V;
        if (failed(DsVerSet(DB_ID_DSET, &f, dvsmWriteVer), domVerInc)) break;
      }
      D |= domVerInc;
    }
    if (asked(domVerChk | domVerSync | domVerInc)) {
      // Index files made from here on carry the stamp the files are checked against (the age
      // after the swap of step 10 when that happens).
      TDbVersion s = V;
      if (differ && !asked(domVerInc)) s.Age = I->DbAge;
      static_assert(sizeof s == sizeof NdxNewFileStamp, "a stamp is 32 bytes");
      memcpy(NdxNewFileStamp, &s, sizeof s);
    }
    if (asked(domIdxOpen)) {
      if (failed(h->IdxSetOpen ? h->IdxSetOpen() : 0, domIdxOpen)) break;
      D |= domIdxOpen;
    }
    if (asked(domVerChk | domVerSync)) {
      if (differ && !asked(domVerInc)) {
        TTimeId t = V.Age;
        V.Age = I->DbAge;
        I->DbAge = t;
      }
      TDbVerSetMode m = dvsmReadVer | (asked(domVerChk) ? dvsmCheckVer : 0) |
                        (asked(domVerSync) ? dvsmSyncVer : 0);
      int e = SyncChkDbFiles(m, asked(domIdxOpen) ? h->IdxsVerChk : nullptr);
      if (e == BAD_VFILE) {
        I->DbState |= dsDatErrRegist;
        WriteDbIdRec();  // recorded for the next open's state check; its own result does not matter
      }
      if (failed(e, domVerChk | domVerSync)) break;
      D |= A & (domVerChk | domVerSync);
    }
    if (asked(domQthOpen)) {
      if (failed(h->QthOpen ? h->QthOpen() : 0, domQthOpen)) break;
      D |= domQthOpen;
      // The hit-set file is checked as the index files were: one of another database is refused
      // (its hit sets are not this catalogue's), never stamped with this database's identity.
      if (asked(domVerChk | domVerSync) && asked(domIdxOpen) && h->IdxsVerChk) {
        TDbVerSetMode m = dvsmReadVer | (asked(domVerChk) ? dvsmCheckVer : 0) |
                          (asked(domVerSync) ? dvsmSyncVer : 0);
        if (failed(h->IdxsVerChk(m), domVerChk | domVerSync)) break;
      }
    }
    if (asked(domJrnOpen)) {
      if (failed(h->StartJournal ? h->StartJournal() : 0, domJrnOpen)) break;
      D &= ~domAbortJrn;
    }
    if (asked(domMarkDbOpen | domVerInc)) {
      if (failed(I ? 0 : errBadDbase, domMarkDbOpen)) break;
      I->DbAge = V.Age;
      I->DbState |= dsDbOpen;
      if (failed(WriteDbIdRec(), domMarkDbOpen)) break;
      D |= domMarkDbOpen;
    } else if (asked(domVerSync) && differ) {
      I->DbAge = V.Age;
      if (failed(WriteDbIdRec(), domVerSync)) break;
      D |= domVerSync;
    }
  } while (false);

  h->DbOpenMode = D;
  h->ErrNo = err;
  h->OpenError = fail;
  return err;
}

int DbaseClose(PDbaseHandle h) {
  const TDbOpenMode D = h->DbOpenMode & ~domNoCloseOp;
  FDbIdRec* I = _DbIdRec.FDbIdRec;
  int result = 0;
  h->CloseError = 0;
  bool abort_jrn = false;
  auto undo = [&](TDbOpenMode bits, int e) {
    h->DbOpenMode &= ~bits;
    if (e) {
      h->CloseError |= bits;
      result = e;
    }
    return e;
  };

  if (D & domPostVerSync) {
    int e = 0;
    if (I && (D & domMarkDbOpen)) I->DbAge = _DbIdRec.DbVersion.Age;
    e = SyncChkDbFiles(dvsmReadVer | dvsmSyncVer, (D & domIdxOpen) ? h->IdxsVerChk : nullptr);
    if (undo(domPostVerSync, e)) abort_jrn = true;
  }
  if (D & domMarkDbOpen) {
    // Every data set (and index set) reaches the disk before the mark is cleared.
    int e = it_flush_dbfiles();
    fbuff_flush();
    if (!e && (D & domIdxOpen) && h->IdxSetFlush) e = h->IdxSetFlush();
    // A data set that recorded damage while open keeps the mark as well, and so does damage the
    // program met elsewhere (DamageMet): the next open refuses the database and asks for the
    // repair, where a cleared mark would hide the damage.
    const bool damaged = it_dbfiles_damaged() || h->DamageMet;
    if (I) {
      if (!e && !damaged)
        I->DbState &= ~((D & domIdxOpen) ? uint32_t(dsDatOpen | dsIdxOpen) : uint32_t(dsDatOpen));
      int w = WriteDbIdRec();
      if (!e) e = w;
    }
    if (undo(domMarkDbOpen, e)) abort_jrn = true;
    if (damaged && !result) result = BAD_VFILE;
  }
  if (D & domDfOpen) undo(domDfOpen | domDfRdOnly, it_close_log_dat());
  if (D & (domJrnOpen | domAbortJrn)) {
    int e = 0;
    if (D & domJrnOpen) {
      TDbOperation op = (abort_jrn || (D & domAbortJrn)) ? h->AbortJournal : h->CloseJournal;
      e = op ? op() : 0;
    }
    undo(domJrnOpen | domAbortJrn, e);
  }
  if (D & domIdxOpen) undo(domIdxOpen, h->IdxSetClose ? h->IdxSetClose() : 0);
  if (D & domDbDescOpen) {
    FreeDBDESCQVM();
    undo(domDbDescOpen, 0);
  }
  if (D & domDbInfoRead) {
    FreeDbIdRec();
    undo(domDbInfoRead, 0);
  }
  // The write cache's intent file describes nothing once the files are closed and forced.
  FcIntentRemoveIdle();
  h->DamageMet = false;
  if (h->ErrNo == 0) h->ErrNo = result;
  return result;
}

void DbaseResetForTests() { _DbIdRec = TDbIdRec(); }
