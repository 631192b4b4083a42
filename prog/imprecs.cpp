// The importer's local record procedures (see imprecs.h for the write order).
#include "imprecs.h"

#include <cstring>

#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "journal.h"
#include "labrec.h"
#include "qvfcache.h"
#include "qvfile.h"
#include "recidx.h"

int ImpJournalError = 0;
int ImpWriteError = 0;
bool ImpWriteCutShort = false;
bool ImpIndexesOn = false;
int (*ImpAbortJournal)() = nullptr;
int (*ImpAbortWrites)() = nullptr;

namespace {

int JournalFailed(int err) {
  if (!ImpJournalError) {
    ImpJournalError = err;
    if (ImpAbortJournal) ImpAbortJournal();
  }
  return err;
}

int WriteFailed(int err) {
  if (!ImpWriteError) {
    ImpWriteError = err;
    if (ImpAbortWrites) ImpAbortWrites();
  }
  return err;
}

// The error that stopped the run's changes (a journal or a file write failure), 0 when none.
int Stopped() { return ImpJournalError ? ImpJournalError : ImpWriteError; }

int Journal(uint16_t type, const TDref* ref, const void* data, uint32_t size) {
  if (!JournalOn) return 0;
  int e = JournalData(TJournItemType(type), ref, 0, data, size);
  return e ? JournalFailed(e) : 0;
}

// Ends the transaction and writes the short item that closes the operation.
int EndOperation(int err) {
  if (err) {
    fc_cancel();
    fc_end();
  } else {
    // The files could not take the change (a full disk, a failed write): every later change would
    // fail the same way, and a write-out cut short waits for the next open's replay.
    if ((err = fc_end())) {
      if (fc_state & fcs_FATAL) ImpWriteCutShort = true;
      WriteFailed(err);
    }
  }
  if (JournalOn && !ImpJournalError) {
    int e = JournalShortData(TJournItemType(err ? jitUNSUCC_NOSAVE : jitDB_OK));
    if (e) {
      JournalFailed(e);
      if (!err) err = e;
    }
  }
  return err;
}

struct NewCtx {
  PMemRec mr;
};

// The new reference is known: the journal item goes first, then the bytes.
int RegistNew(TDref* id, void* par) {
  PMemRec mr = static_cast<NewCtx*>(par)->mr;
  mr->DbRec->Dref = *id;
  return Journal(jitNEW_REC, id, mr->DbRec, DBREC_SIZE(mr->DbRec));
}

}  // namespace

int ImpAddRecordToFiles(PMemRec mr) {
  if (!mr || !mr->DbRec) return INV_REC_NUM;
  if (int e = Stopped()) return e;
  uint8_t no = 0;
  if (int e = it_get_file_no(_memrec_file(mr), &no)) return e;
  if (int e = fc_begin()) return e;
  TDref id;
  MakeNullDref(&id);
  id.RecId.Dfile = _memrec_file(mr);
  NewCtx c = {mr};
  int err = it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), RegistNew, &c);
  if (!err && ImpIndexesOn) err = NewRecIdx(mr);
  return EndOperation(err);
}

int ImpChangeRecordInFiles(PMemRec mr) {
  if (!mr || !mr->DbRec || IsNullDref(&mr->DbRec->Dref)) return INV_REC_NUM;
  if (int e = Stopped()) return e;
  if (int e = fc_begin()) return e;
  TDref id = mr->DbRec->Dref;
  int err = Journal(jitCHANGE_REC, &id, mr->DbRec, DBREC_SIZE(mr->DbRec));
  if (!err) err = ChangeDbRec(mr);
  return EndOperation(err);
}

int ImpDeleteRecordFromFiles(PMemRec mr, int check) {
  if (!mr || !mr->DbRec) return INV_REC_NUM;
  if (int e = Stopped()) return e;
  if (check && ImpIndexesOn) {
    TRecConn q = TRecConn(0);
    if (int e = RecConnSearch(mr, &q)) return e;
  }
  if (int e = fc_begin()) return e;
  TDref id = mr->DbRec->Dref;
  uint8_t packet[10] = {uint8_t(516 & 0xFF), uint8_t(516 >> 8)};
  memcpy(packet + 2, &id, sizeof id);
  packet[8] = uint8_t(check & 0xFF);
  packet[9] = uint8_t((check >> 8) & 0xFF);
  int err = Journal(jitDEL_REC, &id, packet, sizeof packet);
  if (!err) err = DelDbRec(mr);
  return EndOperation(err);
}

int ImpReadRecordChecked(PMemRec mr, const TDref* ref) {
  if (!mr || !ref) return INV_REC_NUM;
  FreeMemRec(mr);
  TDref r = *ref;
  int e = ReadDbRec(mr, &r);
  if (e) FreeMemRec(mr);
  return e;
}

int ImpForEachStoredRecord(const std::function<int(const TDref&)>& fn) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return INV_LOG_FILE_NO;
  for (unsigned i = 0; i < d->DsNum && i < d->DsNames.size(); i++) {
    if (!d->DsNames[i] || !*d->DsNames[i]) continue;
    uint8_t ds = uint8_t(d->DsOff + i), no;
    if (int err = it_open_dset(ds, &no)) return err;
    pvar_file_param vf = it_get_vfile(no);
    if (!vf) return INV_FILE_NO;
    for (uint32_t r = 1; r < vf->xref_info.xref_num; r++) {
      xref_rec e;
      zfile_errno = 0;
      if (file_seek(vf->data_hnd, int32_t(vf->first_xref + 9 * r), FILE_SETPOS) != vf->first_xref + 9 * r ||
          file_read(vf->data_hnd, &e, sizeof e) != sizeof e)
        return zfile_errno ? zfile_errno : READ_OVER_EOF;
      if (e.file_id == 0xFF || e.file_pos == 0) continue;
      TDref ref;
      ref.RecId.RecNo = r;
      ref.RecId.Dfile = e.file_id;
      ref.UniqNum = e.uniq_num;
      if (int err = fn(ref)) return err;
    }
  }
  return 0;
}

void ImpRecordsResetForTests() {
  ImpJournalError = 0;
  ImpWriteError = 0;
  ImpWriteCutShort = false;
  ImpIndexesOn = false;
  ImpAbortJournal = nullptr;
  ImpAbortWrites = nullptr;
}
