// The database handle of the tools that open a database as the server does: journal, index sets,
// hit sets and packet records. Shared by sampledb, searchbench and thtool.
#pragma once
#include "dbase.h"
#include "fab_dbrec.h"
#include "journal.h"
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
  h.IdxsVerChk = nullptr;
  h.RecMemAlloc = PacketVrecAlloc;
  h.RecMemFree = PacketVrecFree;
  return h;
}

}  // namespace serverdb
