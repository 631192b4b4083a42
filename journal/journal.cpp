// The journal (format in journal.h).
//
// States:
//
//   off (no file) --InitJournal--> ready (file open and checked, END_MARK at FileLen, 64 KiB of
//   room) --StartJournal (OPEN)--> writing --JournalData/JournalShortData (ITEMs)--> writing
//   writing --CloseJournal (CLOSE, cut to FileLen)--> off
//   ready --_CloseJournal--> off, the file cut back to its used length (as it was before the open)
//   writing --_CloseJournal (no record)--> off; the file keeps its END_MARK and growth and
//                 the next open refuses it with errJournNotClosed until it is repaired
//   writing --any write failure--> failed (OffError kept; every later item call returns it; the
//                 file stays open) --CloseJournal (CLOSE behind the last whole record, cut)--> off
//   closed with no CLOSE (killed, or the close record itself failed) --RepairJournal--> closed
//
// Write order (what makes the file readable after a kill at any moment):
//   (1) The file grows (in whole 64 KiB steps) before a record is written into the new room, so a
//       record never lies past the length the file had when its bytes were written.
//   (2) A record, its closing term and the END_MARK behind it go out in one write at FileLen;
//       FileLen moves past the record only after the write succeeded. A record cut by a kill
//       has no matching closing term, and the reader stops there. Held items (JournalHold) go
//       out the same way, all of them and the END_MARK in one write.
//   (3) The file is opened with FILE_SYNC: in sync mode 0 every record is forced before the call
//       returns, so an item reaches the disk before the caller changes a data set.
//   (4) A record that cannot be framed (RecSize past 65,535) or that would take the file past
//       2^31 - 1 bytes is refused before anything is written.
#include "journal.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbase.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvfile.h"
#include "qvpath.h"

TJournParam JP;
int JournalOn = 1;
NAPLO_MODIFY_F NaploModifyFn = nullptr;

namespace {

const TJournRecTerm kEndTerm = {jrtEND_MARK, 0};

int FileErr(int fallback) { return zfile_errno ? zfile_errno : fallback; }

bool SeekTo(int h, int32_t pos) { return file_seek(h, pos, FILE_SETPOS) == uint32_t(pos); }

// Writes n bytes at pos; 0 or the file layer's code (a short write with no system error is
// QVFILE_WRITE_ERR, never 0).
int WriteAt(int h, int32_t pos, const void* buf, uint32_t n) {
  zfile_errno = 0;
  if (!SeekTo(h, pos)) return FileErr(QVFILE_SEEK_ERR);
  uint32_t put = file_write_nc(h, buf, n);
  if (put == n) return 0;
  return FileErr(QVFILE_WRITE_ERR);
}

// Reads exactly n bytes at the current position: 0, the file layer's code or READ_OVER_EOF.
int ReadExact(int h, void* buf, uint32_t n) {
  zfile_errno = 0;
  uint32_t got = file_read_nc(h, buf, n);
  if (got == n) return 0;
  return FileErr(READ_OVER_EOF);
}

void CloseFile() {
  if (JP.FileHandle >= 0) file_close(JP.FileHandle);
  JP.FileHandle = -1;
}

const TTimeId& CurrentAge() { return _DbIdRec.DbVersion.Age; }

// The OPEN record of this run was written: from then on the file holds a run that only a CLOSE (or
// the repair) ends.
bool g_started = false;

}  // namespace

// ---- Names --------------------------------------------------------------------------------------

const char* _JournFileName(int32_t no) {
  static char name[24];
  snprintf(name, sizeof name, "qj%06d", int(no));
  return name;
}

char* JournFileName(char* buf, int32_t no) {
  return MakePath(buf, _JournFileName(no), ftJRN, JournalPath ? JournalPath : DbPath);
}

// ---- Writing ------------------------------------------------------------------------------------

namespace {

// Records gathered while held (JournalHold): framed as they would be written, in their order.
std::vector<uint8_t> g_held;
bool g_holding = false;
int32_t g_heldFromCount = 0;  // JP.RecCount before the first gathered record

// Appends the record (term, h head bytes, n data bytes) and its closing term.
void Frame(PJournRecTerm term, uint32_t h, uint32_t n, const void* data,
           std::vector<uint8_t>* out) {
  term->RecSize = uint16_t(h + n);
  const uint8_t* t = reinterpret_cast<const uint8_t*>(term);
  out->insert(out->end(), t, t + JOURN_TERM_SIZE + h);
  if (n)
    out->insert(out->end(), static_cast<const uint8_t*>(data),
                static_cast<const uint8_t*>(data) + n);
  out->insert(out->end(), t, t + JOURN_TERM_SIZE);
}

// Writes the framed records in out at FileLen with the END_MARK behind them, in one write, the
// file grown first; FileLen moves past them only after the write succeeded. out gets the END_MARK
// appended. A failure switches journalling off.
int WriteFramed(std::vector<uint8_t>* out) {
  const int64_t need = int64_t(out->size());
  int err = 0;
  do {
    if (JP.FileHandle < 0) {
      err = QVFILE_BAD_HANDLE;
      break;
    }
    if (int64_t(JP.FileLen) + need + JOURN_END_MARK_SIZE > JOURN_MAX_LEN) {
      err = errActJrnBig;
      break;
    }
    if (int64_t(JP.FileLen) + need + JOURN_ROOM_RESERVE >= JP.FileSize) {
      // As many whole steps as the records need.
      int64_t want = int64_t(JP.FileLen) + need + JOURN_ROOM_RESERVE;
      int64_t steps = (want - JP.FileSize) / JOURN_GROW_STEP + 1;
      int64_t size = int64_t(JP.FileSize) + steps * JOURN_GROW_STEP;
      if (size > JOURN_MAX_LEN) size = JOURN_MAX_LEN;  // the records themselves fit (checked above)
      zfile_errno = 0;
      if (!file_new_size_nc(JP.FileHandle, uint32_t(size))) {
        err = FileErr(QVFILE_WRITE_ERR);
        break;
      }
      JP.FileSize = int32_t(size);
    }
    const uint8_t* e = reinterpret_cast<const uint8_t*>(&kEndTerm);
    out->insert(out->end(), e, e + JOURN_TERM_SIZE);
    out->insert(out->end(), e, e + JOURN_TERM_SIZE);
    if ((err = WriteAt(JP.FileHandle, JP.FileLen, out->data(), uint32_t(out->size())))) break;
    JP.FileLen += int32_t(need);
    SeekTo(JP.FileHandle, JP.FileLen);
  } while (false);
  if (err) {
    // Journalling is off for the rest of the run; the file stays open, so that the close can
    // still put its close record behind the last whole record (when there is room again).
    JP.OffError = int16_t(err);
    JournalOn = 0;
    return err;
  }
  if (NaploModifyFn) NaploModifyFn();
  return 0;
}

}  // namespace

int JournItemWrite(PJournRecTerm term, uint32_t h, uint32_t n, const void* data) {
  if (uint64_t(h) + n > 0xFFFF) return errInvalidParameter;  // cannot be framed; nothing written
  if (g_holding && term->RecType == jrtITEM) {
    if (g_held.empty()) g_heldFromCount = JP.RecCount;
    Frame(term, h, n, data, &g_held);
    return 0;
  }
  // A record never passes the items held before it. When they fail, a close record still goes
  // behind the last whole record, as after any failure.
  if (!g_held.empty()) JournalWriteHeld();
  std::vector<uint8_t> out;
  out.reserve(size_t(h) + n + 2 * JOURN_TERM_SIZE + JOURN_END_MARK_SIZE);
  Frame(term, h, n, data, &out);
  return WriteFramed(&out);
}

void JournalHold() { g_holding = JournalOn != 0; }

int JournalWriteHeld() {
  g_holding = false;
  if (g_held.empty()) return 0;
  int err = JournalOn ? WriteFramed(&g_held) : JP.OffError;
  // The items that failed were never written: the count goes back to the last whole one.
  if (err) JP.RecCount = g_heldFromCount;
  g_held.clear();
  return err;
}

int JournalData(TJournItemType type, const TDref* dref, uint8_t sender, const void* data,
                uint32_t n) {
  if (!JournalOn) return JP.OffError;
  if (uint64_t(JOURN_ITEM_HEAD) + n > 0xFFFF) return errInvalidParameter;
  TJournItemRec r = {};
  r.Term.RecType = jrtITEM;
  r.ItemType = type;
  r.Time = int32_t(TickTime());
  r.RecCount = JP.RecCount + 1;
  r.SenderNo = sender;
  if (dref) {
    r.Dref = *dref;
  } else {
    r.Dref.RecId.RecNo = NULL_RECNO;
    r.Dref.RecId.Dfile = 0;
    r.Dref.UniqNum = 0;
  }
  int err = JournItemWrite(&r.Term, JOURN_ITEM_HEAD, n, data);
  if (!err) JP.RecCount = r.RecCount;
  return err;
}

int JournalShortData(TJournItemType type) {
  if (!JournalOn) return JP.OffError;
  TJournShortItem r = {};
  r.Term.RecType = jrtITEM;
  r.ItemType = type;
  return JournItemWrite(&r.Term, JOURN_SHORT_HEAD, 0, nullptr);
}

// ---- Reading ------------------------------------------------------------------------------------

int JournItemRead(PJournRecTerm term, uint32_t h, void** data) {
  const uint16_t wanted = term->RecType;
  if (data) *data = nullptr;
  void* buf = nullptr;
  int err = 0;
  do {
    if ((err = ReadExact(JP.FileHandle, term, JOURN_TERM_SIZE + h))) break;
    if (term->RecType < _jrtFIRST || term->RecType >= _jrtMAX) {
      err = errBadJournType;
      break;
    }
    if (term->RecSize < h) {  // the body is shorter than the head asked for
      err = errBadJournRec;
      break;
    }
    uint32_t rest = term->RecSize - h;
    if (rest && data) {
      if (!(buf = malloc(term->RecSize))) {
        err = NO_MEM;
        break;
      }
      if ((err = ReadExact(JP.FileHandle, buf, rest))) break;
    } else if (rest) {
      zfile_errno = 0;
      uint32_t here = file_tell(JP.FileHandle);
      if (here == FILE_ERR32 || uint64_t(here) + rest > FILE_MAXPOS ||
          file_seek(JP.FileHandle, int32_t(here + rest), FILE_SETPOS) != here + rest) {
        err = FileErr(READ_OVER_EOF);
        break;
      }
    }
    TJournRecTerm close;
    if ((err = ReadExact(JP.FileHandle, &close, sizeof close))) break;
    if (close.RecType != term->RecType || close.RecSize != term->RecSize) {
      err = errBadJournRec;
      break;
    }
    if (wanted != _jrtANY && term->RecType != wanted) err = errDiffJournType;
  } while (false);
  if (err) {
    free(buf);
    term->RecSize = 0;
    return err;
  }
  if (data)
    *data = buf;
  else
    free(buf);
  return 0;
}

// ---- Opening ------------------------------------------------------------------------------------

int JournalCloseCheck() {
  zfile_errno = 0;
  uint32_t size = file_size(JP.FileHandle);
  if (size == FILE_ERR32) return FileErr(QVFILE_READ_ERR);
  if (size > JOURN_MAX_LEN) {
    JP.BadClose = 1;
    return errJournNotClosed;
  }
  JP.FileLen = JP.FileSize = int32_t(size);
  if (size == JOURN_CREATE_SIZE) return 0;
  TJournCloseRec c;
  TJournRecTerm tail;
  bool ok = size >= JOURN_CREATE_SIZE + JOURN_CLOSE_SIZE &&
            SeekTo(JP.FileHandle, int32_t(size - JOURN_CLOSE_SIZE)) &&
            ReadExact(JP.FileHandle, &c, sizeof c) == 0 &&
            ReadExact(JP.FileHandle, &tail, sizeof tail) == 0 && c.Term.RecType == jrtCLOSE &&
            c.Term.RecSize == JOURN_CLOSE_HEAD && tail.RecType == jrtCLOSE &&
            tail.RecSize == JOURN_CLOSE_HEAD;
  if (!ok) {
    JP.BadClose = 1;
    return errJournNotClosed;
  }
  JP.DbAge = c.DbAge;
  return 0;
}

int CurrJournOpen() {
  const FDbIdRec* I = _DbIdRec.FDbIdRec;
  if (!I) return errBadDbase;
  if (IsEmptyTimeId(&I->GenJournId)) return errJournNotExist;
  if (I->DbState & dsNewJournal) return errNewJrnNeed;
  CloseFile();
  JP.BadClose = 0;
  char path[QV_PATH_BUF];
  JournFileName(path, I->GenJournNo);
  if (!*path) return QVFILE_NO_PATH;
  zfile_errno = 0;
  int h = file_open(path, FILE_RDWR_EX | FILE_SYNC);
  if (h < 0) return FileErr(QVFILE_NO_FILE);
  JP.FileHandle = int16_t(h);
  TJournCreateRec c = {};
  c.Term.RecType = jrtCREATE;
  if (!SeekTo(h, 0)) return FileErr(QVFILE_SEEK_ERR);
  if (int err = JournItemRead(&c.Term, JOURN_CREATE_HEAD, nullptr)) return err;
  if (c.JournVersion != JOURN_VERSION) return errBadJournVersion;
  if (CompTimeId(&c.DbId, &I->DbId) != 0) return errDiffDbJournId;
  if (CompTimeId(&c.JournId, &I->GenJournId) != 0) return errBadJournId;
  JP.DbAge = c.DbAge;
  int check = JournalCloseCheck();
  if (!check && CompTimeId(&JP.DbAge, &I->DbAge) != 0) return errDiffDbAge;
  if (CompTimeId(&c.JournId, &I->FillJournId) == 0) return errJournLoaded;
  return check;
}

int InitJournal() {
  int err = CurrJournOpen();
  if (!JournalOn) {
    if (!err) {
      CloseFile();
      return errJournExist;  // a database with a current journal is not opened without it
    }
    CloseFile();
    if (err == QVFILE_NO_FILE || err == QVFILE_NO_PATH || err == errJournNotExist ||
        err == errNewJrnNeed) {
      if (_DbIdRec.FDbIdRec) _DbIdRec.FDbIdRec->DbState |= dsNewJournal;
      return 0;
    }
    return err;
  }
  if (err) {
    CloseFile();  // the open fails at this step: nothing will close the file later
    return err;
  }
  JP.OffError = 0;
  JP.RecCount = 0;
  g_started = false;
  g_held.clear();
  g_holding = false;
  if (int64_t(JP.FileLen) + JOURN_GROW_STEP > JOURN_MAX_LEN) {
    CloseFile();
    return errActJrnBig;
  }
  TJournRecTerm mark[2] = {kEndTerm, kEndTerm};
  // A failure of either step reports the file layer's code and leaves the file as it was found
  // (the end mark written past the used length is cut off again).
  if ((err = WriteAt(JP.FileHandle, JP.FileLen, mark, sizeof mark))) {
    CloseJournalCut();
    return err;
  }
  zfile_errno = 0;
  if (!file_new_size_nc(JP.FileHandle, uint32_t(JP.FileLen + JOURN_GROW_STEP))) {
    err = FileErr(QVFILE_WRITE_ERR);
    CloseJournalCut();
    return err;
  }
  JP.FileSize = JP.FileLen + int32_t(JOURN_GROW_STEP);
  SeekTo(JP.FileHandle, JP.FileLen);
  return 0;
}

int StartJournal() {
  if (!JournalOn) return 0;
  TJournOpenRec r = {};
  r.Term.RecType = jrtOPEN;
  r.DbAge = CurrentAge();
  r.DBFlushMode = 0;
  int err = JournItemWrite(&r.Term, JOURN_OPEN_HEAD, 0, nullptr);
  if (err && JP.FileHandle >= 0) CloseJournalCut();
  g_started = !err;
  return err;
}

// ---- Closing ------------------------------------------------------------------------------------

int CloseJournalCut() {
  if (JP.FileHandle < 0) return 0;
  zfile_errno = 0;
  int err = file_new_size_nc(JP.FileHandle, uint32_t(JP.FileLen)) ? 0 : FileErr(QVFILE_WRITE_ERR);
  CloseFile();  // closed whether the cut went through or not
  return err;
}

int CloseJournal() {
  if (!JournalOn && (!JP.OffError || JP.FileHandle < 0)) return 0;  // no journal in this run
  JournalWriteHeld();  // a failure leaves the count at the last whole item
  TJournCloseRec r = {};
  r.Term.RecType = jrtCLOSE;
  r.DbAge = CurrentAge();
  CreateTimeId(&r.CloseDate);
  r.RecCount = JP.RecCount;
  // After a write failure the close record goes behind the last whole record: the items that
  // failed were never written, and their operations were refused (or ran unjournalled in a run
  // that went on: that is what the failure's report said).
  int err = JournItemWrite(&r.Term, JOURN_CLOSE_HEAD, 0, nullptr);
  if (err) {
    CloseFile();
    return err;  // journalling is off; the file keeps its last whole record
  }
  err = CloseJournalCut();
  JournalOn = 0;
  return err;
}

int _CloseJournal() {
  JournalOn = 0;
  g_held.clear();  // an aborted run's held items are not written
  g_holding = false;
  // An open that failed before the OPEN record (a later step refused the database) leaves the
  // journal as it found it: closed, without the end mark and growth.
  if (!g_started) CloseJournalCut();
  CloseFile();
  return 0;
}

// ---- Repair ---------------------------------------------------------------------------------------

namespace {

// True when a whole framed record (CREATE to CLOSE, its closing term matching) starts anywhere
// behind `from` in f.
bool WholeRecordAfter(const std::vector<uint8_t>& f, uint32_t from) {
  for (size_t q = size_t(from) + 1; q + 2 * JOURN_TERM_SIZE <= f.size(); q++) {
    TJournRecTerm t, c;
    memcpy(&t, &f[q], sizeof t);
    if (t.RecType < _jrtFIRST || t.RecType >= jrtEND_MARK) continue;
    size_t next = q + 2 * JOURN_TERM_SIZE + t.RecSize;
    if (next > f.size()) continue;
    memcpy(&c, &f[next - JOURN_TERM_SIZE], sizeof c);
    if (c.RecType == t.RecType && c.RecSize == t.RecSize) return true;
  }
  return false;
}

}  // namespace

int RepairJournal(std::string* what) {
  const FDbIdRec* I = _DbIdRec.FDbIdRec;
  if (!I) return errBadDbase;
  if (IsEmptyTimeId(&I->GenJournId)) return errJournNotExist;
  CloseFile();
  char path[QV_PATH_BUF];
  JournFileName(path, I->GenJournNo);
  if (!*path) return QVFILE_NO_PATH;
  zfile_errno = 0;
  int h = file_open(path, FILE_RDWR_EX | FILE_SYNC);
  if (h < 0) return FileErr(QVFILE_NO_FILE);
  uint32_t size = file_size(h);
  if (size == FILE_ERR32 || size > JOURN_MAX_LEN) {
    file_close(h);
    return FileErr(errBadJournFile);
  }
  std::vector<uint8_t> f(size);
  if (size && file_read_at(h, 0, f.data(), size) != size) {
    file_close(h);
    return FileErr(READ_OVER_EOF);
  }
  // The whole records from the start.
  uint32_t pos = 0, end = 0;
  uint16_t last = 0;
  TTimeId age = {};
  int32_t count = 0;
  unsigned records = 0;
  while (pos + 2 * JOURN_TERM_SIZE <= size) {
    TJournRecTerm t, c;
    memcpy(&t, &f[pos], sizeof t);
    if (t.RecType < _jrtFIRST || t.RecType >= jrtEND_MARK) break;
    uint64_t next = uint64_t(pos) + 2 * JOURN_TERM_SIZE + t.RecSize;
    if (next > size) break;
    memcpy(&c, &f[size_t(next) - JOURN_TERM_SIZE], sizeof c);
    if (c.RecType != t.RecType || c.RecSize != t.RecSize) break;
    if ((records == 0) != (t.RecType == jrtCREATE)) break;  // CREATE first, and only there
    if (records == 0) {  // this database's current journal, or none the repair may close
      TJournCreateRec c = {};
      if (t.RecSize != JOURN_CREATE_HEAD) break;
      memcpy(&c, &f[pos], sizeof c);
      int why = c.JournVersion != JOURN_VERSION               ? errBadJournVersion
                : CompTimeId(&c.DbId, &I->DbId) != 0          ? errDiffDbJournId
                : CompTimeId(&c.JournId, &I->GenJournId) != 0 ? errBadJournId
                                                              : 0;
      if (why) {
        file_close(h);
        return why;
      }
    }
    if (t.RecType == jrtOPEN && t.RecSize >= sizeof age) {
      memcpy(&age, &f[pos + JOURN_TERM_SIZE], sizeof age);
      count = 0;
    }
    if (t.RecType == jrtITEM && t.RecSize != JOURN_SHORT_HEAD) count++;
    last = t.RecType;
    records++;
    pos = uint32_t(next);
    end = pos;
  }
  // A walk that stops before a whole record further on met damage inside the journal, not the
  // torn or unwritten tail of a killed run: closing or cutting it there would drop the whole
  // records behind the damage. It is left as it is (the caller sets it aside).
  if (records && end < size && WholeRecordAfter(f, end)) {
    file_close(h);
    return errBadJournFile;
  }
  int err = 0;
  char line[200];
  if (records == 0) {
    err = errBadJournFile;
  } else if (last == jrtCLOSE || last == jrtCREATE) {
    snprintf(line, sizeof line, "journal %s: closed (%u records); %u bytes after them cut",
             _JournFileName(I->GenJournNo), records, unsigned(size - end));
    zfile_errno = 0;
    if (end != size && !file_new_size_nc(h, end)) err = FileErr(QVFILE_WRITE_ERR);
  } else {
    TJournCloseRec r = {};
    r.Term = {jrtCLOSE, uint16_t(JOURN_CLOSE_HEAD)};
    r.DbAge = age;
    CreateTimeId(&r.CloseDate);
    r.RecCount = count;
    uint8_t out[JOURN_CLOSE_SIZE];
    memcpy(out, &r, sizeof r);
    memcpy(out + sizeof r, &r.Term, sizeof r.Term);
    snprintf(line, sizeof line,
             "journal %s: its run ended without a close record; %d items of the run kept whole, "
             "close record written behind them",
             _JournFileName(I->GenJournNo), int(count));
    if (!(err = WriteAt(h, int32_t(end), out, sizeof out))) {
      zfile_errno = 0;
      if (!file_new_size_nc(h, end + JOURN_CLOSE_SIZE)) err = FileErr(QVFILE_WRITE_ERR);
    }
  }
  if (!err && !file_flush(h)) err = FileErr(QVFILE_WRITE_ERR);
  file_close(h);
  if (!err && what) *what = line;
  return err;
}

void JournalCloseFile() { CloseFile(); }

int StartNewJournal(std::string* what, bool set_aside) {
  FDbIdRec* I = _DbIdRec.FDbIdRec;
  if (!I) return errBadDbase;
  CloseFile();
  char path[QV_PATH_BUF];
  std::string aside;
  if (!IsEmptyTimeId(&I->GenJournId)) {
    JournFileName(path, I->GenJournNo);
    if (!*path) return QVFILE_NO_PATH;
    if (set_aside && access(path, F_OK) == 0) {
      for (int k = 1; k < 100000 && aside.empty(); k++) {
        std::string a = std::string(path) + ".unreadable" + std::to_string(k);
        if (access(a.c_str(), F_OK) == 0) continue;
        if (rename(path, a.c_str()) != 0) return QVFILE_WRITE_ERR;
        aside = a;
      }
      if (aside.empty()) return QVFILE_WRITE_ERR;  // every name taken: the journal stays
    }
  }
  if (I->GenJournNo >= INT32_MAX) return errActJrnBig;
  TJournCreateRec c = {};
  c.Term = {jrtCREATE, uint16_t(JOURN_CREATE_HEAD)};
  c.JournVersion = JOURN_VERSION;
  c.DbId = I->DbId;
  CreateTimeId(&c.JournId);
  if (CompTimeId(&c.JournId, &I->GenJournId) <= 0) {  // later than the one it follows
    c.JournId = I->GenJournId;
    c.JournId.Time++;
  }
  c.PrevJournId = I->GenJournId;
  c.PrevJournNo = I->GenJournNo;
  c.DbAge = I->DbAge;
  c.JournNo = I->GenJournNo + 1;
  // Never over a file that is there (a number in the identity record that is damaged or behind
  // the files): the next free number.
  for (;;) {
    JournFileName(path, c.JournNo);
    if (!*path) return QVFILE_NO_PATH;
    if (access(path, F_OK) != 0) break;
    if (c.JournNo >= INT32_MAX - 1) return errActJrnBig;
    c.JournNo++;
  }
  uint8_t out[JOURN_CREATE_SIZE];
  memcpy(out, &c, sizeof c);
  memcpy(out + sizeof c, &c.Term, sizeof c.Term);
  zfile_errno = 0;
  int h = file_create2(path, CR_NORMAL);
  if (h < 0) return FileErr(QVFILE_NO_HANDLE);
  int err = WriteAt(h, 0, out, sizeof out);
  if (!err && !file_flush(h)) err = FileErr(QVFILE_WRITE_ERR);
  file_close(h);
  if (err) {
    file_delete(path);
    return err;
  }
  I->GenJournId = c.JournId;
  I->GenJournNo = c.JournNo;
  I->DbState &= ~uint32_t(dsNewJournal);
  if (what) {
    *what = !aside.empty() ? "journal set aside as " + aside + " (its items cannot be replayed); "
            : set_aside
                ? "journal: none was found; "
                : std::string("journal ") + _JournFileName(c.PrevJournNo) + " kept, closed; ";
    *what += std::string("journal ") + _JournFileName(c.JournNo) + " started";
  }
  return 0;
}

void JournalResetForTests() {
  CloseFile();
  g_held.clear();
  g_holding = false;
  JP = TJournParam();
  JournalOn = 1;
  g_started = false;
  NaploModifyFn = nullptr;
}
