// The data service's write path; see srvtranz.h.
#include "srvtranz.h"

#include "errans.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "ndx.h"
#include "pckqueue.h"
#include "proghooks.h"
#include "qvdate.h"
#include "qvfile.h"
#include "recidx.h"
#include "srvdat.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvroute.h"
#include "srvstat.h"

#include <cstring>

uint16_t _FlushNeed = 0;
uint32_t _FlushDelayTick = 180;
uint32_t _NaploFlushTick = 20;
uint16_t req_pck_node = 0, req_pck_comm = 0;
PPacket req_pck = nullptr;
int ModifyDisabledErr = 0;
uint32_t (*FlushTickHook)() = TickTime;

namespace {

bool g_on = false;           // between X_InitServerDat and X_CloseServDat
bool g_journalled = false;   // the current outermost bracket wrote a journal item
bool g_journalDown = false;  // a journal write failed: journalling is off for good
uint32_t g_flushDeadline = 0;
uint32_t g_naploDeadline = 0;
bool g_naploPending = false;  // a journal flush is due (a 0x020E packet is queued)
char g_title[31];

// The pending record-operation item.
struct PendingItem {
  TJournItemType type = 0;
  const TDref* dref = nullptr;  // read when the item is written (a new record's is set by then)
  uint8_t node = 0;
  const void* body = nullptr;
  uint32_t len = 0;
} g_item;

// Ticks from a to b as a signed distance (wrap-safe).
int32_t TickDist(uint32_t from, uint32_t to) { return int32_t(to - from); }

// A journal write that fails stops every later change. The journal layer has switched journalling
// off and keeps the file open, so that the clean stop puts the close record behind the last whole
// item and the next start opens the database; closing the file here would leave the journal
// without its close record and every later start refused (2011) until a repair.
int Journalled(int err) {
  if (!err) {
    if (JournalOn) g_journalled = true;
    return 0;
  }
  if (!g_journalDown) {
    g_journalDown = true;
    if (!_FatalError) _FatalError = errJournal;
    DisableModifications(errJournal);
    PrintErrorF(1, 1, 0, "Naplo iras hiba (%d): modositas tiltva\n", err);
  }
  return err;
}

int Journal(TJournItemType type, const TDref* dref, uint8_t node, const void* data, uint32_t n) {
  if (g_journalDown) return errJournal;
  return Journalled(JournalData(type, dref, node, data, n));
}

int JournalShort(TJournItemType type) {
  if (g_journalDown) return errJournal;
  return Journalled(JournalShortData(type));
}

// A journalled transaction is closed with TRANZ_END.
int EndJournalledTranz() {
  if (!(_FlushNeed & ftTranzStart)) return 0;
  _FlushNeed &= uint16_t(~ftTranzStart);
  return Journal(jitTRANZ_END, nullptr, uint8_t(req_pck_node), nullptr, 0);
}

// Forces the journal. A force that fails stops every later change as a failed journal write does:
// the items it holds may not be on disk.
void ForceJournal() {
  if (int e = FlushAllSyncableFiles()) Journalled(e);
}

PPacket FlushPacket(uint16_t code) {
  PPacket p = _AllocPacket(2);
  if (p) p->Code = code;
  return p;
}

}  // namespace

void DisableModifications(int err) {
  if (!ModifyDisabledErr) ModifyDisabledErr = err;
}

// ---- Write-cache hooks -------------------------------------------------------------------------

int BeforeTranz() {
  g_journalled = false;
  int r = _FatalError ? _FatalError : startndxtr() == 0 ? 0 : int(OTHER_NDX_ERR);
  // A refused bracket writes nothing: a hook armed for it must not journal into a later one.
  if (r) FcBeforeWrF = nullptr;
  return r;
}

int EndTranz() {
  if (_FlushNeed & ftTranzStart) {
    _FcBeforeWrF();
    if (EndJournalledTranz()) return errJournal;
  }
  if (_FlushNeed & ftDataFlush) {
    if (int e = it_flush_dbfiles()) return e;
    _FlushNeed &= uint16_t(~ftDataFlush);
  }
  // The index sets go into the bracket whatever the flush mode: a bracket reaches the files
  // whole, and only the forcing to disk is delayed.
  if (int e = ServerIdxSetFlush()) return e;
  _FlushNeed &= uint16_t(~ftIdxFlush);
  return 0;
}

int ResetDbase() {
  resetndxtr();
  int r = it_reset_dbfiles();
  _FcBeforeWrF();
  _FlushNeed &= uint16_t(~(ftDataFlush | ftIdxFlush));
  if (_FlushNeed & ftTranzStart) EndJournalledTranz();
  if (g_journalled) JournalShort(jitUNSUCC_NOSAVE);
  g_journalled = false;
  if (__FlushDelay)
    MakeFlushPacket();
  else
    _FlushNeed &= uint16_t(~ftIsFlushReq);
  return r ? errCritical : 0;
}

void AfterTranz() {
  endndxtr();
  // A hook armed in this bracket that found no write has nothing to journal.
  FcBeforeWrF = nullptr;
  g_journalled = false;
  if (__FlushDelay) {
    MakeFlushPacket();
    return;
  }
  // DB_OK says the files are forced: when the write cache did not force them, force them here.
  if ((fc_mode & fcmNoSysFlush) && ExecAllSuspendFlush() != 0) return;
  JournalShort(jitDB_OK);  // a short item: the type alone
}

// ---- Journal hooks -----------------------------------------------------------------------------

int _FcBeforeWrF() {
  TBeforeFcWr f = FcBeforeWrF;
  FcBeforeWrF = nullptr;
  return f ? f() : 0;
}

int NewFcBeforeWrF(TBeforeFcWr f) {
  int r = _FcBeforeWrF();
  FcBeforeWrF = f;
  return r;
}

int _JournalNdxTranz() { return Journal(_jitNDX_TRANZ, nullptr, 0, nullptr, 0); }

int _Journal() {
  if (_FlushNeed & ftTranzOn) {
    _FlushNeed = uint16_t((_FlushNeed & ~ftTranzOn) | ftTranzStart);
    if (int e =
            Journal(jitTRANZ_START, nullptr, g_item.node, g_title, uint32_t(strlen(g_title) + 1)))
      return e;
  }
  return Journal(g_item.type, g_item.dref, g_item.node, g_item.body, g_item.len);
}

int ArmRecJournal(TJournItemType type, const TDref* dref, uint8_t node, const void* body,
                  uint32_t len) {
  int r = _FcBeforeWrF();
  g_item.type = type;
  g_item.dref = dref;
  g_item.node = node;
  g_item.body = body;
  g_item.len = len;
  FcBeforeWrF = _Journal;
  return r;
}

void TranzJournalBegin(const char* title) {
  size_t n = title ? strnlen(title, 30) : 0;
  if (n) memcpy(g_title, title, n);
  g_title[n] = 0;
  _FlushNeed = uint16_t((_FlushNeed & ~ftTranzStart) | ftTranzOn);
}

void TranzJournalDone() { _FlushNeed &= uint16_t(~(ftTranzOn | ftTranzStart | ftTranzEnd)); }

// ---- Delayed flushing --------------------------------------------------------------------------

void MakeFlushPacket() {
  if (!_FlushDelayTick || zfile_sync == 2) return;
  g_flushDeadline = FlushTickHook() + _FlushDelayTick;
  if (_FlushNeed & ftIsFlushReq) return;  // the queued packet waits for the new deadline
  PPacket p = FlushPacket(srFlushDbase);
  if (!p) {
    FlushDbaseFiles();
    return;
  }
  _FlushNeed |= ftIsFlushReq;
  X_PutBackPacket(p);
}

int FlushDbaseFiles() {
  int r = 0;
  // The journal is forced before the data it describes.
  if (g_naploPending) {
    g_naploPending = false;
    ForceJournal();
  }
  if (_FlushNeed & ftIdxFlush) {
    r = ServerIdxSetFlush();
    if (!r) _FlushNeed &= uint16_t(~ftIdxFlush);
  }
  if (!r) r = ExecAllSuspendFlush();
  if (r) {
    DisableModifications(r);
    PrintErrorF(1, 1, 0, "Adatbazis flush hiba (%d): modositas tiltva\n", r);
    return r;
  }
  _FlushNeed &= uint16_t(~ftIsFlushReq);
  JournalShort(jitDB_OK);  // a short item: the type alone
  return 0;
}

void OnFlushNaplo() {
  if (!__FlushDelay) {
    ForceJournal();
    return;
  }
  if (g_naploPending) return;
  PPacket p = FlushPacket(srFlushJournal);
  if (!p) {
    ForceJournal();
    return;
  }
  g_naploPending = true;
  g_naploDeadline = FlushTickHook() + _NaploFlushTick;
  X_PutBackPacket(p);
}

int _FlushDbase(PPacket pck) {
  if (!g_on || !(_FlushNeed & ftIsFlushReq)) {
    _FreePacket(pck);
    return 0;
  }
  if (TickDist(FlushTickHook(), g_flushDeadline) > 0 || FlushDbaseFiles() != 0) {
    X_PutBackPacket(pck);
    return 0;
  }
  _FreePacket(pck);
  return 0;
}

int _FlushJournal(PPacket pck) {
  if (!g_on || !g_naploPending) {
    _FreePacket(pck);
    return 0;
  }
  if (TickDist(FlushTickHook(), g_naploDeadline) > 0) {
    X_PutBackPacket(pck);
    return 0;
  }
  g_naploPending = false;
  g_naploDeadline = 0;
  ForceJournal();
  _FreePacket(pck);
  return 0;
}

int ServeFlushPacket(PPacket pck) {
  if (PacketOrigin(pck) != poServer) return X_SendError(pck, errInvSerReq);
  return pck->Code == srFlushDbase ? _FlushDbase(pck) : _FlushJournal(pck);
}

uint32_t FlushDeadline() { return g_flushDeadline; }
uint32_t NaploFlushDeadline() { return g_naploDeadline; }
int NaploFlushPending() { return g_naploPending ? 1 : 0; }

// ---- Start, stop and the index transaction -----------------------------------------------------

int X_InitServerDat() {
  if (__FlushDelay)
    fc_mode |= fcmNoSysFlush;
  else
    fc_mode &= ~TFCMode(fcmNoSysFlush);
  if (int e = InitFileCache()) return e;
  FcBeginF = BeforeTranz;
  FcEndF = EndTranz;
  FcBackF = ResetDbase;
  FcAbortF = AbortServer;
  FcAfter = AfterTranz;
  FcBeforeWrF = nullptr;
  if (zfile_sync == 1) NaploModifyFn = OnFlushNaplo;
  InstallRefHooks();
  // Changes and deletes keep the indexes and the back references (writes call the upkeep
  // themselves).
  RecIdxInstall();
  InstallRoutes(svData);
  PrgSendDbRecHook = SendDbRec;  // the hit-set and index services send records through it
  _FlushNeed = 0;
  g_flushDeadline = g_naploDeadline = 0;
  g_naploPending = false;
  g_journalDown = false;
  g_on = true;
  return 0;
}

void X_CloseServDat() {
  if (!g_on) return;
  g_on = false;
  // What the delayed flushing still owes: the journal first, then the data and index files.
  ForceJournal();
  if (_FlushNeed & ftIdxFlush) ServerIdxSetFlush();
  ExecAllSuspendFlush();
  _FlushNeed = 0;
  g_naploPending = false;
  CloseFileCache();
  if (NaploModifyFn == OnFlushNaplo) NaploModifyFn = nullptr;
  if (FcBeginF == BeforeTranz) FcBeginF = nullptr;
  if (FcEndF == EndTranz) FcEndF = nullptr;
  if (FcBackF == ResetDbase) FcBackF = nullptr;
  if (FcAbortF == AbortServer) FcAbortF = nullptr;
  if (FcAfter == AfterTranz) FcAfter = nullptr;
  RemoveRefHooks();
  if (ModRecIdxHook == ModRecIdx && DelRecIdxHook == DelRecIdx) RecIdxUninstall();
  FcBeforeWrF = nullptr;
  fc_mode &= ~TFCMode(fcmNoSysFlush);
}

int NdxTranz(TNdxTranzFn fn, void* arg) {
  uint16_t node = req_pck_node, code = req_pck_comm;
  req_pck_node = req_pck_comm = 0;
  int b = fc_begin();
  int r = 0;
  if (!b) {
    NewFcBeforeWrF(_JournalNdxTranz);
    _FlushNeed |= ftIdxFlush;
    r = fn(arg);
    if (r) fc_cancel();
  }
  int e = fc_end();
  if (FcBeforeWrF == _JournalNdxTranz) FcBeforeWrF = nullptr;
  req_pck_node = node;
  req_pck_comm = code;
  return b ? b : r ? r : e;
}

void ResetServerTranzForTests() {
  _FlushNeed = 0;
  _FlushDelayTick = 180;
  _NaploFlushTick = 20;
  req_pck_node = req_pck_comm = 0;
  req_pck = nullptr;
  ModifyDisabledErr = 0;
  FlushTickHook = TickTime;
  g_on = g_journalled = g_journalDown = false;
  g_flushDeadline = g_naploDeadline = 0;
  g_naploPending = false;
  g_title[0] = 0;
  g_item = PendingItem();
}
