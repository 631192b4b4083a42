// The data service; see srvdat.h.
#include "srvdat.h"

#include "dbdesc.h"
#include "errans.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "labchk.h"
#include "labrec.h"
#include "lockmgr.h"
#include "pckqueue.h"
#include "qvfcache.h"
#include "qvuserstr.h"
#include "recidx.h"
#include "srvloop.h"
#include "srvtranz.h"
#include "srvuser.h"

#include <cstring>
#include <string>

namespace {

int AdminOfNode(uint16_t node) { return node < USER_NODES ? _UserAuthArr[node].IsAdmin : 0; }
uint32_t FlagsOfNode(uint16_t node) {
  return node < USER_NODES ? _UserInfoArr[node].ClientFeatureFlags : 0;
}

}  // namespace

int (*DatIsAdminHook)(uint16_t node) = AdminOfNode;
uint32_t (*DatClientFlagsHook)(uint16_t node) = FlagsOfNode;

namespace {

// ---- Service state (one request at a time) ------------------------------------------------------
PPacket answ_pck = nullptr;
uint16_t _ErrNo = 0;
TDref g_errDref = {};  // the reference of a 50 error answer

// Request layouts (offsets from the start of the body).
struct __attribute__((packed)) rpReadRec {
  uint16_t Command;
  uint16_t AccessCode;
  TDref Dref;
  uint16_t LockReq;
  uint16_t Forma;
  TDref VfldDref;
};
static_assert(sizeof(rpReadRec) == 20, "rpReadRec is 20 bytes");
struct __attribute__((packed)) rpDelRec {
  uint16_t Code;
  TDref Dref;
  uint16_t Check;
};
static_assert(sizeof(rpDelRec) == 10, "the delete request is 10 bytes");
struct __attribute__((packed)) TLockReqData {
  TDref Dref;
  uint16_t LockReq;
};
static_assert(sizeof(TLockReqData) == 8, "TLockReqData is 8 bytes");
struct __attribute__((packed)) apNewRec {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockRes;
  TDref Dref;
};
static_assert(sizeof(apNewRec) == 12, "apNewRec is 12 bytes");
struct __attribute__((packed)) apChange {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockRes;
};
static_assert(sizeof(apChange) == 6, "the change answer is 6 bytes");
enum : uint16_t { rfRECSTR_BIT = 0x800 };

uint32_t Len(PPacket p) { return GetPacketMem(p)->length; }
uint16_t Node() { return uint16_t(GetPacketMem(req_pck)->client % 1000); }
uint8_t* ReqBody() { return reinterpret_cast<uint8_t*>(req_pck); }

// A new answer of size bytes with the request's routing, code 0x8202 and ReqComm; false (and 8)
// without memory.
bool make_answ(size_t size) {
  if (answ_pck) _FreePacket(answ_pck);
  answ_pck = X_AllocPacket(size, req_pck);
  if (!answ_pck) {
    _ErrNo = NO_MEM;
    return false;
  }
  memset(answ_pck, 0, size);
  uint16_t head[2] = {saOkCode, req_pck_comm};
  memcpy(answ_pck, head, 4);
  return true;
}

// The error answer: the request itself becomes it (its bytes behind the fixed part stay, so the
// record's reference is written for 50 and cleared otherwise).
void make_err_answ() {
  if (answ_pck) {
    _FreePacket(answ_pck);
    answ_pck = nullptr;
  }
  if (!req_pck) return;
  SetErrorPck(req_pck, _ErrNo);
  apExecErr* e = reinterpret_cast<apExecErr*>(req_pck);
  TDref d = {};
  if (_ErrNo == INV_REC_NUM) d = g_errDref;
  e->Dref = d;
  answ_pck = req_pck;
  req_pck = nullptr;
}

bool RecordTypeHasSecret(TDB_rt rt, unsigned* fld) {
  for (unsigned f = 1; f < 256; ++f)
    if (IsSecretField(rt, f)) {
      *fld = f;
      return true;
    }
  return false;
}

// The secret field of the record's type, 0 when it has none.
unsigned SecretFieldOf(uint8_t dfile) {
  if (!Dbase_IsDf(DbaseInfo, dfile)) return 0;
  unsigned f = 0;
  return RecordTypeHasSecret(_Dbase_DfRt(dfile), &f) ? f : 0;
}

// A crypt(3) text: "$id$...$hash" of the crypt alphabet (the field holds it in the own set).
bool IsCryptText(const char* own, size_t n) {
  if (n >= 512) return false;
  std::string o(own, n);
  char ascii[1024];
  UserToAsciiN(o.c_str(), ascii, sizeof ascii);
  const char* s = ascii;
  n = strlen(ascii);
  if (n < 4 || s[0] != '$') return false;
  int dollars = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == '$') {
      ++dollars;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/' || c == '=' || c == ',' || c == '-';
    if (!ok) return false;
  }
  return dollars >= 3;
}

// Removes every repetition of the field from the record in mr.
void StripField(PMemRec mr, unsigned fld) {
  for (int guard = 0; guard < 256 && GetFldAddr(mr, fld); ++guard) DelFld(mr, fld);
}

// Copies every repetition of the secret field from the stored record into the new one.
int CopySecret(PMemRec from, PMemRec to, unsigned f) {
  TFieldType t = FLD_TYPE(from, f);
  if (t != FLD_TYPE(to, f)) return errBadRecord;
  unsigned n = t == CSTR_FLD ? 1 : GetRepNum(from, f);
  for (unsigned i = 0; i < n; ++i) {
    unsigned size = 0;
    void* v = t == CSTR_FLD ? GetFldAddr(from, f) : GetAddrSizeR(from, f, i, &size);
    if (t == CSTR_FLD) size = GetFldSize(from, f);
    if (!v) return errBadRecord;
    std::string bytes(static_cast<const char*>(v), size);
    if (t == CSTR_FLD)
      ModVarBuff(to, f, size, bytes.data());
    else
      ModVarBuffR(to, f, i, size, bytes.data());
  }
  return GetFldAddr(to, f) ? 0 : errBadRecord;
}

// Checks the record packet at the start of the request body: 113 for a malformed record, 65 for
// a data file the description lacks. *mr receives a copy (owned by the caller) when it is good.
int CheckRecordPacket(PMemRec mr) {
  uint32_t len = Len(req_pck);
  if (len < DBREC_HDR_SIZE) return errInvSerReq;
  const TDbRec* dr = reinterpret_cast<const TDbRec*>(req_pck);
  if (dr->CurrSize < EMPTY_BODY_SIZE || DBREC_HDR_SIZE + uint32_t(dr->CurrSize) > len)
    return errBadRecord;
  if (dr->Bits & CONTAINS_RECSTR) return errBadRecord;
  TDref d = dr->Dref;
  if (!Dbase_IsDf(DbaseInfo, d.RecId.Dfile)) return INV_FILE_NO;
  uint8_t no;
  if (it_get_file_no(d.RecId.Dfile, &no)) return INV_FILE_NO;
  PDbRec copy = static_cast<PDbRec>(static_cast<void*>(_AllocPacket(DBREC_HDR_SIZE + dr->CurrSize)));
  if (!copy) return NO_MEM;
  memcpy(copy, dr, DBREC_HDR_SIZE + dr->CurrSize);
  copy->Bits = 0;
  *mr = TMemRec();
  SetMemRec(mr, copy);
  int e = FullRecCheck(mr);
  if (e) {
    FreeMemRec(mr);
    return errBadRecord;
  }
  return 0;
}

// The credential rules for a record about to be stored (mr: the request's record). stored: the
// stored version for a change (null for a new record). 0 or the error.
int CredentialCheck(PMemRec mr, PMemRec stored) {
  TDref d = mr->DbRec->Dref;
  unsigned f = SecretFieldOf(d.RecId.Dfile);
  if (!f) return 0;
  if (!DatIsAdminHook(Node())) return BAD_ACCESS_CODE;
  if (void* v = GetFldAddr(mr, f)) {
    const char* s = static_cast<const char*>(v);
    if (!IsCryptText(s, strnlen(s, GetFldSize(mr, f)))) return errBadRecord;
  } else if (stored && GetFldAddr(stored, f)) {
    return 1;  // the caller puts the stored value in
  }
  return 0;
}

// ---- Handlers -----------------------------------------------------------------------------------

void Refuse() { _ErrNo = errInvSerReq; }
void NoAnswer() {}

void ReadRec() {
  if (Len(req_pck) < sizeof(rpReadRec)) return Refuse();
  rpReadRec rq;
  memcpy(&rq, req_pck, sizeof rq);
  if (rq.Forma & rfRECSTR_BIT) return Refuse();  // display forms are not served yet
  if (!Dbase_IsDf(DbaseInfo, rq.Dref.RecId.Dfile)) {
    _ErrNo = INV_FILE_NO;
    return;
  }
  TMemRec mr;
  TDref d = rq.Dref;
  int e = ReadDbRec(&mr, &d);
  if (e) {
    _ErrNo = uint16_t(e);
    g_errDref = rq.Dref;
    return;
  }
  if (unsigned f = SecretFieldOf(rq.Dref.RecId.Dfile)) StripField(&mr, f);
  size_t size = DBREC_HDR_SIZE + mr.DbRec->CurrSize;
  if (!make_answ(size)) {
    FreeMemRec(&mr);
    return;
  }
  memcpy(answ_pck, mr.DbRec, size);
  FreeMemRec(&mr);
  PDbRec a = reinterpret_cast<PDbRec>(answ_pck);
  a->Code = saRecord;
  a->ReqComm = req_pck_comm;
  a->Dref = rq.Dref;
  a->Bits &= uint16_t(~CONTAINS_RECSTR);
  a->Empty = 0;
  a->ThNum = 0xFFFF;
  a->ThSize = 0;
  a->ThComms = 0;
  if (DatClientFlagsHook(Node()) & 4) LockRecordRead(UserAddrOf(req_pck), a);
  a->LockReq = rq.LockReq;
  a->LockRes = uint16_t(LockRecord(req_pck, &rq.Dref, rq.LockReq));
}

// The modifying frame: a lock-manager transaction and one write-cache bracket with the journal
// item of the request body; op runs inside. The bracket's error becomes _ErrNo when op had none.
template <class Op>
void RecTranz(TJournItemType type, TDref* dref, Op op) {
  LockStartTransaction();
  int b = fc_begin();
  if (!b) {
    _FlushNeed |= ftDataFlush | ftIdxFlush;
    ArmRecJournal(type, dref, uint8_t(Node()), req_pck, Len(req_pck));
    int e = op();
    if (e) {
      _ErrNo = uint16_t(e);
      fc_cancel();
    }
  }
  int r = fc_end();
  if (b && !_ErrNo) _ErrNo = uint16_t(b);
  if (r && !_ErrNo) _ErrNo = uint16_t(r);
  LockFinishTransaction(_ErrNo, nullptr);
}

bool Disabled() {
  if (!ModifyDisabledErr) return false;
  _ErrNo = uint16_t(ModifyDisabledErr);
  return true;
}

void WriteNew(TMemRec* mr) {
  PDbRec req = reinterpret_cast<PDbRec>(req_pck);
  TDref* rd = &req->Dref;
  uint8_t df = mr->DbRec->Dref.RecId.Dfile;
  if (int e = CredentialCheck(mr, nullptr)) {
    _ErrNo = uint16_t(e);
    return;
  }
  RecTranz(jitNEW_REC, rd, [&] {
    uint8_t no;
    if (int e = it_get_file_no(df, &no)) return e;
    TDref id = {};
    id.RecId.RecNo = 0;
    id.RecId.Dfile = df;
    if (int e = it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), nullptr, nullptr))
      return e;
    mr->DbRec->Dref = id;
    memcpy(rd, &id, sizeof id);  // the journal item carries the new reference
    return NewRecIdx(mr);
  });
  if (_ErrNo) return;
  if (!make_answ(sizeof(apNewRec))) return;
  apNewRec a = {};
  a.Answer = saNewRec;
  a.ReqComm = req_pck_comm;
  TDref nd = mr->DbRec->Dref;
  uint16_t lockReq = req->LockReq;
  a.LockRes = lockReq ? uint16_t(LockRecord(req_pck, &nd, lockReq)) : 0;
  a.Dref = nd;
  memcpy(answ_pck, &a, sizeof a);
}

void WriteRec() {
  if (Disabled()) return;
  TMemRec mr;
  if (int e = CheckRecordPacket(&mr)) {
    _ErrNo = uint16_t(e);
    return;
  }
  TDref d = mr.DbRec->Dref;
  if (!IsNullDref(&d)) {
    _ErrNo = errInvSerReq;  // only a transaction packet fills a record it reserved
  } else {
    WriteNew(&mr);
  }
  FreeMemRec(&mr);
}

void ChangeRec() {
  if (Disabled()) return;
  TMemRec mr;
  if (int e = CheckRecordPacket(&mr)) {
    _ErrNo = uint16_t(e);
    return;
  }
  PDbRec req = reinterpret_cast<PDbRec>(req_pck);
  TDref d = mr.DbRec->Dref;
  if (IsNullDref(&d)) {
    WriteNew(&mr);
    FreeMemRec(&mr);
    return;
  }
  int e = CheckRecWriteRight(req_pck, &d, WRITE_LOCK, 0);
  uint32_t version = (DatClientFlagsHook(Node()) & 4) ? LockGetRecordVersion(&d) : 0;
  if (!e && req->Empty != version) e = REC_BAD_VERSION;
  TMemRec stored;
  bool haveStored = false;
  if (!e) {
    e = ReadDbRec(&stored, &d);
    if (e) g_errDref = d;
    haveStored = !e;
  }
  if (!e) {
    e = CredentialCheck(&mr, &stored);
    if (e == 1) {
      // A change without the secret field keeps the stored value: it goes into the record and
      // into the request body (the journal item carries what is stored).
      unsigned f = SecretFieldOf(d.RecId.Dfile);
      e = CopySecret(&stored, &mr, f);
      if (!e) {
        size_t need = DBREC_HDR_SIZE + mr.DbRec->CurrSize;
        PPacket grown = _ReallocPacket(req_pck, need);
        if (!grown) {
          e = NO_MEM;
        } else {
          req_pck = grown;
          memcpy(req_pck, mr.DbRec, need);
          reinterpret_cast<PDbRec>(req_pck)->Bits = 0;
        }
      }
    }
  }
  if (haveStored) FreeMemRec(&stored);
  if (e) {
    _ErrNo = uint16_t(e);
    FreeMemRec(&mr);
    return;
  }
  req = reinterpret_cast<PDbRec>(req_pck);
  uint16_t lockReq = req->LockReq;
  uint16_t lockRes = 0;
  RecTranz(jitCHANGE_REC, &req->Dref, [&] {
    int r = ChangeDbRec(&mr);
    if (r) {
      g_errDref = d;
      return r;
    }
    lockRes = uint16_t(SendChangeMsg(req_pck, &d, RECORD_CHANGED, lockReq, 0, nullptr, 0));
    return 0;
  });
  FreeMemRec(&mr);
  if (_ErrNo || !make_answ(sizeof(apChange))) return;
  apChange a = {saOkCode, req_pck_comm, lockRes};
  memcpy(answ_pck, &a, sizeof a);
}

void DelRec() {
  if (Disabled()) return;
  if (Len(req_pck) < sizeof(rpDelRec)) return Refuse();
  rpDelRec rq;
  memcpy(&rq, req_pck, sizeof rq);
  TDref d = rq.Dref;
  if (!Dbase_IsDf(DbaseInfo, d.RecId.Dfile)) {
    _ErrNo = INV_FILE_NO;
    return;
  }
  if (int e = CheckRecWriteRight(req_pck, &d, READ_LOCK, 0)) {
    _ErrNo = uint16_t(e);
    return;
  }
  if (SecretFieldOf(d.RecId.Dfile) && !DatIsAdminHook(Node())) {
    _ErrNo = BAD_ACCESS_CODE;
    return;
  }
  TMemRec mr;
  if (int e = ReadDbRec(&mr, &d)) {
    _ErrNo = uint16_t(e);
    g_errDref = d;
    return;
  }
  if (rq.Check) {
    TRecConn q = rcAnyConn;
    int r = RecConnSearch(&mr, &q);
    if (r || q) {
      _ErrNo = BAD_ACCESS_CODE;
      FreeMemRec(&mr);
      return;
    }
  }
  TDref* rd = reinterpret_cast<TDref*>(ReqBody() + 2);
  RecTranz(jitDEL_REC, rd, [&] {
    if (int r = DelDbRec(&mr)) {
      g_errDref = d;
      return r;
    }
    SendChangeMsg(req_pck, &d, RECORD_DELETED, NO_LOCK, 0, nullptr, 0);
    return 0;
  });
  FreeMemRec(&mr);
  if (_ErrNo || !make_answ(4)) return;
}

void ChangeLocks() {
  uint32_t len = Len(req_pck);
  if (len < 4) return Refuse();
  uint16_t n;
  memcpy(&n, ReqBody() + 2, 2);
  if (4u + 8u * n > len) return Refuse();
  if (!make_answ(4)) return;
  TLockReqData* items = reinterpret_cast<TLockReqData*>(ReqBody() + 4);
  int err = 0;
  unsigned done = 0;
  for (; done < n && !err; ++done) {
    TDref d = items[done].Dref;
    TLockType prev = GetLock(req_pck, &d);
    err = LockRecord(req_pck, &d, items[done].LockReq);
    items[done].LockReq = err ? TLockType(NO_LOCK_REQ) : prev;
  }
  if (!err) return;
  for (unsigned i = done; i-- > 0;) {
    TDref d = items[i].Dref;
    LockRecord(req_pck, &d, items[i].LockReq);
  }
  _ErrNo = uint16_t(err);
}

void SenderUnlock() { UnlockSender(req_pck, 1); }

typedef void (*THandler)();
const THandler serv_dat_fns[16] = {
    Refuse,      WriteRec,     ReadRec, ChangeRec, DelRec,  NoAnswer, SenderUnlock, Refuse,
    NoAnswer,    Refuse,       ChangeLocks, nullptr, Refuse, Refuse, nullptr,      Refuse,
};

void ExecComm(THandler h) {
  _ErrNo = 0;
  answ_pck = nullptr;
  g_errDref = TDref{};
  h();
  if (_ErrNo && !(answ_pck && answ_pck->Code == saError)) make_err_answ();
}

void ExecSend(THandler h) {
  ResetChangeMsg();
  ExecComm(h);
  if (answ_pck) {
    if (!X_SendPacket(answ_pck, req_pck)) _FreePacket(answ_pck);
    answ_pck = nullptr;
  }
  if (req_pck) _FreePacket(req_pck);
  req_pck = nullptr;
}

}  // namespace

int X_ServPackDat(PPacket pck) {
  uint16_t code = pck->Code;
  unsigned f = code & 0xFF;
  if ((code >> 8) != 2 || f >= 16) return X_SendError(pck, errInvSerReq);
  if (code == srFlushDbase || code == srFlushJournal) return ServeFlushPacket(pck);
  req_pck = pck;
  req_pck_node = uint16_t(GetPacketMem(pck)->client % 1000);
  req_pck_comm = code;
  ExecSend(serv_dat_fns[f]);
  req_pck = nullptr;
  req_pck_node = req_pck_comm = 0;
  return 0;
}
