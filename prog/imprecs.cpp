// The importer's local record procedures (see imprecs.h for the write order).
#include "imprecs.h"

#include <cstring>
#include <new>
#include <vector>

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
unsigned ImpGroupSize = 1;
unsigned ImpCancelCount = 0;

namespace {

bool g_noJournal = false;  // changes made again after a journal failure: their items are written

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
  if (!JournalOn || g_noJournal) return 0;
  int e = JournalData(TJournItemType(type), ref, 0, data, size);
  return e ? JournalFailed(e) : 0;
}

int JournalShort(uint16_t type) {
  if (!JournalOn || ImpJournalError || g_noJournal) return 0;
  int e = JournalShortData(TJournItemType(type));
  return e ? JournalFailed(e) : 0;
}

// Writes the items an open group held (TRANZ_START, its changes' items, TRANZ_END) in one write.
int WriteHeldItems() {
  int e = JournalWriteHeld();
  return e ? JournalFailed(e) : 0;
}

// Begins a transaction; a refused begin is ended again (it holds nothing).
int Begin() {
  int e = fc_begin();
  if (e) fc_end();
  return e;
}

// Ends the transaction and writes the short item that closes the operation.
int EndOperation(int err) {
  if (err) {
    ImpCancelCount++;
    fc_cancel();
    fc_end();
  } else {
    // The files could not take the change (a full disk, a failed write): every later change would
    // fail the same way, and a write-out cut short waits for the next open's replay.
    if ((err = fc_end())) {
      ImpCancelCount++;
      if (fc_state & fcs_FATAL) ImpWriteCutShort = true;
      WriteFailed(err);
    }
  }
  int e = JournalShort(err ? jitUNSUCC_NOSAVE : jitDB_OK);
  return err ? err : e;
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

enum TOpKind { opAdd, opChange, opDelete };

// The change itself, inside an open transaction: journal item, then the bytes and keys.
int DoChange(TOpKind kind, PMemRec mr, int check) {
  switch (kind) {
    case opAdd: {
      uint8_t no = 0;
      if (int e = it_get_file_no(_memrec_file(mr), &no)) return e;
      TDref id;
      MakeNullDref(&id);
      id.RecId.Dfile = _memrec_file(mr);
      NewCtx c = {mr};
      int err = it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), RegistNew, &c);
      if (!err && ImpIndexesOn) err = NewRecIdx(mr);
      return err;
    }
    case opChange: {
      TDref id = mr->DbRec->Dref;
      int err = Journal(jitCHANGE_REC, &id, mr->DbRec, DBREC_SIZE(mr->DbRec));
      return err ? err : ChangeDbRec(mr);
    }
    case opDelete: {
      TDref id = mr->DbRec->Dref;
      uint8_t packet[10] = {uint8_t(516 & 0xFF), uint8_t(516 >> 8)};
      memcpy(packet + 2, &id, sizeof id);
      packet[8] = uint8_t(check & 0xFF);
      packet[9] = uint8_t((check >> 8) & 0xFF);
      int err = Journal(jitDEL_REC, &id, packet, sizeof packet);
      return err ? err : DelDbRec(mr);
    }
  }
  return INV_REC_NUM;
}

// One change in a transaction of its own.
int SingleChange(TOpKind kind, PMemRec mr, int check) {
  if (int e = Begin()) return e;
  return EndOperation(DoChange(kind, mr, check));
}

// A change of the open group, kept so that it can be made again: the record as it was given (a
// new record with the reference it got).
struct TGroupOp {
  TOpKind kind;
  PDbRec rec;
  int check;
};
std::vector<TGroupOp> g_ops;
bool g_groupOpen = false;

void FreeOps(std::vector<TGroupOp>* ops) {
  for (TGroupOp& o : *ops) FreeDbRec(o.rec);
  ops->clear();
}

// A group that cannot be stored: every later change is refused, and the run stops.
int GroupLost(int err) { return WriteFailed(err ? err : int(errCritical)); }

// A change of the group failed: the group is cancelled, its earlier changes made again one by
// one, then the failing one on its own.
int RedoGroup(TOpKind kind, PMemRec mr, int check) {
  ImpCancelCount++;
  fc_cancel();
  fc_end();
  g_groupOpen = false;
  Journal(jitTRANZ_END, nullptr, nullptr, 0);
  // The earlier changes are made again only when their items are in the journal.
  if (int e = WriteHeldItems()) {
    FreeOps(&g_ops);
    return GroupLost(e);
  }
  JournalShort(jitUNSUCC_NOSAVE);
  std::vector<TGroupOp> ops;
  ops.swap(g_ops);
  // After a journal failure the items of these changes are in the journal already.
  g_noJournal = ImpJournalError != 0;
  int lost = 0;
  for (const TGroupOp& o : ops) {
    CAutoMr again(DupDbRec(o.rec));
    if (!again.Mr.DbRec) {
      lost = errInternalMem;
      break;
    }
    if (o.kind == opAdd) MakeNullDref(&again.Mr.DbRec->Dref);
    if (int e = SingleChange(o.kind, &again.Mr, o.check)) {
      lost = e;
      break;
    }
    if (o.kind == opAdd && memcmp(&again.Mr.DbRec->Dref, &o.rec->Dref, sizeof(TDref)) != 0) {
      lost = errCritical;
      break;
    }
  }
  g_noJournal = false;
  FreeOps(&ops);
  if (lost) return GroupLost(lost);
  if (ImpJournalError) return ImpJournalError;
  return SingleChange(kind, mr, check);
}

int GroupedChange(TOpKind kind, PMemRec mr, int check) {
  if (!g_groupOpen) {
    if (int e = Begin()) return e;
    g_groupOpen = true;
    JournalHold();  // the group's items go out in one write before its changes (ImpEndGroup)
    static const char kTitle[] = "ostrana";
    if (int e = Journal(jitTRANZ_START, nullptr, kTitle, sizeof kTitle)) {
      g_groupOpen = false;
      return EndOperation(e);
    }
  }
  if (DoChange(kind, mr, check) != 0) return RedoGroup(kind, mr, check);
  PDbRec copy = DupDbRec(mr->DbRec);
  if (!copy) return RedoGroup(kind, mr, check);
  try {
    g_ops.push_back({kind, copy, check});
  } catch (const std::bad_alloc&) {
    FreeDbRec(copy);
    return RedoGroup(kind, mr, check);
  }
  if (g_ops.size() >= ImpGroupSize || FcHeldBytes() > kImpGroupHeldLimit) return ImpEndGroup();
  return 0;
}

int Change(TOpKind kind, PMemRec mr, int check) {
  if (int e = Stopped()) return e;
  if (ImpGroupSize <= 1 && !g_groupOpen) return SingleChange(kind, mr, check);
  return GroupedChange(kind, mr, check);
}

}  // namespace

int ImpEndGroup() {
  if (!g_groupOpen) return 0;
  int err = Journal(jitTRANZ_END, nullptr, nullptr, 0);
  int held = WriteHeldItems();
  if (!err) err = held;
  if (err) fc_cancel();
  int e = fc_end();
  if (err || e) ImpCancelCount++;
  if (e && !err && (fc_state & fcs_FATAL)) ImpWriteCutShort = true;
  if (!err) err = e;
  g_groupOpen = false;
  int j = JournalShort(err ? jitUNSUCC_NOSAVE : jitDB_OK);
  FreeOps(&g_ops);
  if (err) return GroupLost(err);
  return j;
}

unsigned ImpGroupPending() { return unsigned(g_ops.size()); }

int ImpAddRecordToFiles(PMemRec mr) {
  if (!mr || !mr->DbRec) return INV_REC_NUM;
  return Change(opAdd, mr, 0);
}

int ImpChangeRecordInFiles(PMemRec mr) {
  if (!mr || !mr->DbRec || IsNullDref(&mr->DbRec->Dref)) return INV_REC_NUM;
  return Change(opChange, mr, 0);
}

int ImpDeleteRecordFromFiles(PMemRec mr, int check) {
  if (!mr || !mr->DbRec) return INV_REC_NUM;
  if (int e = Stopped()) return e;
  if (check && ImpIndexesOn) {
    TRecConn q = TRecConn(0);
    if (int e = RecConnSearch(mr, &q)) return e;
  }
  return Change(opDelete, mr, check);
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
      if (file_seek(vf->data_hnd, int32_t(vf->first_xref + 9 * r), FILE_SETPOS) !=
              vf->first_xref + 9 * r ||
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
  FreeOps(&g_ops);
  g_groupOpen = false;
  g_noJournal = false;
  ImpGroupSize = 1;
  ImpJournalError = 0;
  ImpWriteError = 0;
  ImpWriteCutShort = false;
  ImpIndexesOn = false;
  ImpAbortJournal = nullptr;
  ImpAbortWrites = nullptr;
}
