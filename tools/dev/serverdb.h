// The database handle of the tools that open a database as the server does: journal, index sets,
// hit sets and packet records, and the registration of its new records. Shared by sampledb,
// searchbench and thtool.
#pragma once
#include "dbase.h"
#include "fab_dbrec.h"
#include "journal.h"
#include "labrec.h"
#include "ndx.h"

namespace serverdb {

// A handle for DbaseOpen in the given mode over the description module at module (which must
// outlive the open).
inline TDbaseHandle Handle(TDbOpenMode mode, const char* module) {
  TDbaseHandle h;
  h.DbOpenMode = mode;
  h.DbDescName = module;
  h.InitJournal = InitJournal;
  h.StartJournal = StartJournal;
  h.CloseJournal = CloseJournal;
  h.AbortJournal = _CloseJournal;
  h.IdxSetOpen = IdxSetOpen;
  h.IdxSetClose = IdxSetClose;
  h.IdxSetFlush = IdxSetFlush;
  h.QthOpen = ThSetOpen;
  h.IdxsVerChk = IdxsVerChk;
  h.RecMemAlloc = PacketVrecAlloc;
  h.RecMemFree = PacketVrecFree;
  return h;
}

// Registration of a new record (the hook of it_write_vrec_id; par: the record, a PMemRec): the
// record gets its reference, and the journal its item, before any byte of the record is written.
inline int RegistNew(TDref* id, void* par) {
  PMemRec mr = static_cast<PMemRec>(par);
  mr->DbRec->Dref = *id;
  return JournalData(jitNEW_REC, id, 0, mr->DbRec, DBREC_SIZE(mr->DbRec));
}

}  // namespace serverdb
