// The data service; see srvdat.h.
#include "srvdat.h"
#include "srvpck.h"

#include "autoid.h"
#include "dbdesc.h"
#include "dispstr.h"
#include "errans.h"
#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "keylist.h"
#include "labchk.h"
#include "labrec.h"
#include "lockmgr.h"
#include "pckcodes.h"
#include "pckqueue.h"
#include "qvfcache.h"
#include "qvuserstr.h"
#include "recidx.h"
#include "srvloop.h"
#include "srvtranz.h"
#include "srvuser.h"

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

int AdminOfNode(uint16_t node) { return node < USER_NODES ? _UserAuthArr[node].IsAdmin : 0; }
// A verified login's rights (an administrator holds every right). A node without a verified login
// reaches this service only with the server's own work (the dispatcher admits group 2 from the
// wire only after a login), which is not restricted.
uint8_t RightsOfNode(uint16_t node) {
  if (node >= USER_NODES || !_UserAuthArr[node].Verified) return 0xFF;
  const TUserAuth& a = _UserAuthArr[node];
  return a.IsAdmin ? 0xFF : a.Rights;
}
uint32_t FlagsOfNode(uint16_t node) {
  return node < USER_NODES ? _UserInfoArr[node].ClientFeatureFlags : 0;
}

}  // namespace

int (*DatIsAdminHook)(uint16_t node) = AdminOfNode;
uint8_t (*DatRightsHook)(uint16_t node) = RightsOfNode;
uint32_t (*DatClientFlagsHook)(uint16_t node) = FlagsOfNode;

namespace {

// A reuse number that the storage engine's read matches with any record of the record number.
constexpr uint16_t kAnyUniq = 0xFFFF;

// ---- Service state (one request at a time) ------------------------------------------------------
PPacket answ_pck = nullptr;
uint16_t _ErrNo = 0;
// The hit-set values of a read on behalf of the hit-set service (SendDbRec), and its record text.
uint16_t _ThNum = 0xFFFF, _ThComms = 0;
int32_t _ThSize = 0;
const char* _RecStr = nullptr;
TDref g_errDref = {};  // the reference of a 50 error answer

// The answer to a record change: saOk, the request's code and the result of its lock request.
struct __attribute__((packed)) apChange {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockRes;
};
static_assert(sizeof(apChange) == 6, "the change answer is 6 bytes");
// The plain answer: saOk and the request's code (the change answer without its lock result).
enum : size_t { OK_ANSWER_SIZE = offsetof(apChange, LockRes) };
enum : uint16_t { rfRECSTR_BIT = 0x800 };
enum : int { KEYLIST_WIDTH = 50 };  // the key texts' length limit

uint32_t Len(PPacket p) { return GetPacketMem(p)->length; }
uint16_t Node() { return ClientNode(GetPacketMem(req_pck)->client); }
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
  uint16_t head[2] = {saOk, req_pck_comm};
  memcpy(answ_pck, head, sizeof head);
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
  *fld = Dbase_RtSecretField(rt);
  return *fld != 0;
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
    int put = t == CSTR_FLD ? ModVarBuff(to, f, size, bytes.data())
                            : ModVarBuffR(to, f, i, size, bytes.data());
    if (put == 0) return errBadRecord;  // no room: never store the record without every copy
  }
  return GetFldAddr(to, f) ? 0 : errBadRecord;
}

// Checks the record packet at the start of the request body: 113 for a malformed record, 65 for
// a data file the description lacks or, when stored is set, that has no data set (a record that
// is only displayed may belong to a sub-record data file, which has none). *mr receives a copy
// (owned by the caller) when it is good.
int CheckRecordPacket(PMemRec mr, bool stored = true) {
  uint32_t len = Len(req_pck);
  if (len < DBREC_HDR_SIZE) return errInvSerReq;
  const TDbRec* dr = reinterpret_cast<const TDbRec*>(req_pck);
  if (dr->CurrSize < EMPTY_BODY_SIZE || DBREC_HDR_SIZE + uint32_t(dr->CurrSize) > len)
    return errBadRecord;
  if (dr->Bits & CONTAINS_RECSTR) return errBadRecord;
  TDref d = dr->Dref;
  if (!Dbase_IsDf(DbaseInfo, d.RecId.Dfile)) return INV_FILE_NO;
  uint8_t no;
  if (stored && it_get_file_no(d.RecId.Dfile, &no)) return INV_FILE_NO;
  PDbRec copy =
      static_cast<PDbRec>(static_cast<void*>(_AllocPacket(DBREC_HDR_SIZE + dr->CurrSize)));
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

// The requester's right for the operation (RIGHT_*); false with 71 without it.
bool HasRight(uint8_t right) {
  if (DatRightsHook(Node()) & right) return true;
  _ErrNo = BAD_ACCESS_CODE;
  return false;
}
void NoAnswer() {}

void ReadRec() {
  if (!HasRight(RIGHT_READ)) return;
  if (Len(req_pck) < sizeof(rpReadRec)) return Refuse();
  rpReadRec rq;
  memcpy(&rq, req_pck, sizeof rq);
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
  if (rq.Forma & rfRECSTR_BIT) {
    // The display form (a form naming the secret field is refused, dispstr.h); no lock is taken.
    if (DatClientFlagsHook(Node()) & CLIENT_RECORD_VERSIONS)
      LockRecordRead(UserAddrOf(req_pck), mr.DbRec);
    PPacket p = nullptr;
    TDref vdef = rq.VfldDref;
    int fe = MakeFStringPacket(&mr, &p, TFormaNum(rq.Forma), &vdef);
    FreeMemRec(&mr);
    if (!p) {
      _ErrNo = uint16_t(fe ? fe : NO_MEM);
      return;
    }
    uint8_t* b = reinterpret_cast<uint8_t*>(p);
    const apReadRecStr head = {saRecStr, req_pck_comm, 0,        rq.LockReq,
                               _ThNum,   _ThSize,      _ThComms, rq.Dref};
    memcpy(b, &head, sizeof head);
    answ_pck = p;
    return;
  }
  if (unsigned f = SecretFieldOf(rq.Dref.RecId.Dfile)) StripField(&mr, f);
  size_t size = DBREC_HDR_SIZE + mr.DbRec->CurrSize;
  size_t strSize = _RecStr ? strlen(_RecStr) + 1 : 0;
  if (size + strSize > DBREC_MAX_LEN) strSize = 0;
  if (!make_answ(size + strSize)) {
    FreeMemRec(&mr);
    return;
  }
  memcpy(answ_pck, mr.DbRec, size);
  if (strSize) memcpy(reinterpret_cast<uint8_t*>(answ_pck) + size, _RecStr, strSize);
  FreeMemRec(&mr);
  PDbRec a = reinterpret_cast<PDbRec>(answ_pck);
  a->Code = saRecord;
  a->ReqComm = req_pck_comm;
  a->Dref = rq.Dref;
  a->Bits &= uint16_t(~CONTAINS_RECSTR);
  if (strSize) a->Bits |= CONTAINS_RECSTR;
  a->Empty = 0;
  a->ThNum = _ThNum;
  a->ThSize = _ThSize;
  a->ThComms = _ThComms;
  if (DatClientFlagsHook(Node()) & CLIENT_RECORD_VERSIONS) LockRecordRead(UserAddrOf(req_pck), a);
  a->LockReq = rq.LockReq;
  a->LockRes = uint16_t(LockRecord(req_pck, &rq.Dref, rq.LockReq));
}

// The modifying frame: a lock-manager transaction and one write-cache bracket with the journal
// item of the request body; op runs inside. The bracket's error becomes _ErrNo when op had none.
bool g_inTrPacket = false;   // a transaction packet runs its items
std::set<CDref> g_reserved;  // the records the running packet reserved

template <class Op>
void RecTranz(TJournItemType type, TDref* dref, Op op) {
  if (!g_inTrPacket) LockStartTransaction();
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
  if (!g_inTrPacket) LockFinishTransaction(_ErrNo, nullptr);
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
  TDref given = mr->DbRec->Dref;
  bool reserved = !IsNullDref(&given);
  RecTranz(jitNEW_REC, rd, [&] {
    if (reserved) return PutDbRec(mr);
    uint8_t no;
    if (int e = it_get_file_no(df, &no)) return e;
    TDref id = {};
    id.RecId.RecNo = 0;
    id.RecId.Dfile = df;
    if (int e =
            it_write_vrec_id(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec), nullptr, nullptr))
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
  if (!HasRight(RIGHT_WRITE) || Disabled()) return;
  TMemRec mr;
  if (int e = CheckRecordPacket(&mr)) {
    _ErrNo = uint16_t(e);
    return;
  }
  TDref d = mr.DbRec->Dref;
  if (!IsNullDref(&d) && !(g_inTrPacket && g_reserved.count(CDref(d)))) {
    _ErrNo = errInvSerReq;  // only a transaction packet fills a record it reserved
  } else {
    WriteNew(&mr);
  }
  FreeMemRec(&mr);
}

void ChangeRec() {
  if (!HasRight(RIGHT_WRITE) || Disabled()) return;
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
  if (d.UniqNum == kAnyUniq) {
    _ErrNo = INV_REC_NUM;  // matches any record of the number: the lock check would miss it
    FreeMemRec(&mr);
    return;
  }
  int e = CheckRecWriteRight(req_pck, &d, WRITE_LOCK, 0);
  uint32_t version =
      (DatClientFlagsHook(Node()) & CLIENT_RECORD_VERSIONS) ? LockGetRecordVersion(&d) : 0;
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
  apChange a = {saOk, req_pck_comm, lockRes};
  memcpy(answ_pck, &a, sizeof a);
}

void DelRec() {
  if (!HasRight(RIGHT_DELETE) || Disabled()) return;
  if (Len(req_pck) < sizeof(rpDelRec)) return Refuse();
  rpDelRec rq;
  memcpy(&rq, req_pck, sizeof rq);
  TDref d = rq.Dref;
  if (!Dbase_IsDf(DbaseInfo, d.RecId.Dfile)) {
    _ErrNo = INV_FILE_NO;
    return;
  }
  if (d.UniqNum == kAnyUniq) {
    _ErrNo = INV_REC_NUM;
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
  TDref* rd = reinterpret_cast<TDref*>(ReqBody() + offsetof(rpDelRec, Dref));
  RecTranz(jitDEL_REC, rd, [&] {
    if (int r = DelDbRec(&mr)) {
      g_errDref = d;
      return r;
    }
    SendChangeMsg(req_pck, &d, RECORD_DELETED, NO_LOCK, 0, nullptr, 0);
    return 0;
  });
  FreeMemRec(&mr);
  if (_ErrNo || !make_answ(OK_ANSWER_SIZE)) return;
}

void ChangeLocks() {
  uint32_t len = Len(req_pck);
  if (len < sizeof(rpChangeLocks)) return Refuse();
  uint16_t n;
  memcpy(&n, ReqBody() + offsetof(rpChangeLocks, ReqNum), sizeof n);
  if (sizeof(rpChangeLocks) + sizeof(TLockReqData) * n > len) return Refuse();
  if (!make_answ(OK_ANSWER_SIZE)) return;
  TLockReqData* items = reinterpret_cast<TLockReqData*>(ReqBody() + sizeof(rpChangeLocks));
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

// The key-list answer: code, request code, the number of keys, one offset per key (from the start
// of the key data), then the key data. False with _ErrNo set when it does not fit a packet.
bool KeyListAnswer(const TKeyList& l, uint32_t size) {
  const size_t offs = sizeof *l.KeyBegOffs * size_t(l.KeyNum);  // apKeyList's offsets
  size_t total = sizeof(apKeyList) + offs + size;
  if (total > PACKET_MAX_LEN) {
    _ErrNo = NO_MEM;
    return false;
  }
  if (!make_answ(total)) return false;
  uint8_t* a = reinterpret_cast<uint8_t*>(answ_pck);
  const apKeyList head = {saKeyList, req_pck_comm, l.KeyNum};
  memcpy(a, &head, sizeof head);
  if (l.KeyNum) memcpy(a + sizeof head, l.KeyBegOffs, offs);
  if (size) memcpy(a + sizeof head + offs, l.Keys, size);
  return true;
}

// ---- Automatic identifiers ----------------------------------------------------------------------

struct __attribute__((packed)) TAutoIdAns {
  uint16_t Fld;
  char Azon[40];
};
struct __attribute__((packed)) apWriteRecAuto2 {
  uint16_t Answer;
  uint16_t ReqComm;
  uint16_t LockRes;
  TDref Dref;
  uint16_t FldNum;
  TAutoIdAns AutoId[3];
};
static_assert(sizeof(apWriteRecAuto2) == 140, "apWriteRecAuto2 is 140 bytes");

// A record as the body of a record request of code `code` (its journal item).
std::vector<uint8_t> RecordBody(const TMemRec& mr, uint16_t code) {
  size_t n = DBREC_HDR_SIZE + mr.DbRec->CurrSize;
  std::vector<uint8_t> v(n);
  memcpy(v.data(), mr.DbRec, n);
  PDbRec r = reinterpret_cast<PDbRec>(v.data());
  r->Code = code;
  r->Bits = 0;
  return v;
}

// Writes a counter record back as this requester's change: refused (78) while another client
// holds its write lock; the body is stored without key changes (the counter fields are not
// indexed), journalled as a change, and its readers are told. The journal body lives in *keep
// until the bracket ends.
int PutAutoRec(const TMemRec& defh, std::vector<std::vector<uint8_t>>* keep) {
  TDref cd = defh.DbRec->Dref;
  if (int e = RecordWriteLockedByOther(&cd)) return e;
  uint8_t no;
  if (int e = it_get_file_no(cd.RecId.Dfile, &no)) return e;
  keep->push_back(RecordBody(defh, srChangeRec));
  std::vector<uint8_t>& jb = keep->back();
  const TDref* jd = reinterpret_cast<const TDref*>(jb.data() + offsetof(TDbRec, Dref));
  if (int e = ArmRecJournal(jitCHANGE_REC, jd, uint8_t(Node()), jb.data(), uint32_t(jb.size())))
    return e;
  if (int e = it_put_vrec(no, &cd, defh.DbRec->CurrSize, REC_ADDR(defh.DbRec))) return e;
  SendChangeMsg(req_pck, &cd, RECORD_CHANGED, NO_LOCK_REQ, 0, nullptr, 0);
  return 0;
}

// srWriteRecAuto2: a new record whose field-9 requests ask for automatic identifiers (at most
// three). Each identifier's counter record is raised and written back, then the record is
// written with the identifiers in place; all in one bracket, so that a failure stores none of
// it. Outside a transaction packet the counters and the record form a journalled transaction
// "Automata azonosito".
void WriteRecAuto2() {
  if (!HasRight(RIGHT_WRITE) || Disabled()) return;
  TMemRec mr;
  if (int e = CheckRecordPacket(&mr)) {
    _ErrNo = uint16_t(e);
    return;
  }
  TDref given = mr.DbRec->Dref;
  bool reserved = !IsNullDref(&given);
  int err = 0;
  if (reserved && !(g_inTrPacket && g_reserved.count(CDref(given))))
    err = errInvSerReq;  // only a transaction packet fills a record it reserved
  if (!err) err = CredentialCheck(&mr, nullptr);
  if (err) {
    _ErrNo = uint16_t(err);
    FreeMemRec(&mr);
    return;
  }
  apWriteRecAuto2 a = {};
  a.Answer = saNewRec;
  a.ReqComm = req_pck_comm;
  std::vector<std::vector<uint8_t>> keep;
  bool ownTr = !g_inTrPacket;
  if (ownTr) {
    LockStartTransaction();
    TranzJournalBegin("Automata azonosito");
  }
  int b = fc_begin();
  err = b;
  if (!b) {
    _FlushNeed |= ftDataFlush | ftIdxFlush;
    for (unsigned pass = 0; pass < 3 && !err; ++pass) {
      TMemRec defh;
      uint16_t fld = AUTOID_NO_FIELD;
      char id[AUTOID_MAX_LEN + 1] = {};
      int e = AutoIdGen(&mr, &defh, &fld, id);
      if (e == errSameRec) {
        if (pass == 0) err = e;
        FreeMemRec(&defh);
        break;
      }
      if (!e) {
        a.AutoId[pass].Fld = fld;
        memcpy(a.AutoId[pass].Azon, id, strnlen(id, sizeof a.AutoId[pass].Azon));
        a.FldNum = uint16_t(pass + 1);
        e = PutAutoRec(defh, &keep);
      }
      FreeMemRec(&defh);
      err = e;
    }
    if (!err) {
      // The record as stored (identifiers in, requests out) is its journal item.
      keep.push_back(RecordBody(mr, srWriteRec));
      std::vector<uint8_t>& jb = keep.back();
      TDref* jd = reinterpret_cast<TDref*>(jb.data() + offsetof(TDbRec, Dref));
      err = ArmRecJournal(jitNEW_REC, jd, uint8_t(Node()), jb.data(), uint32_t(jb.size()));
      if (!err && reserved) {
        err = PutDbRec(&mr);
      } else if (!err) {
        uint8_t df = mr.DbRec->Dref.RecId.Dfile, no;
        TDref nid = {};
        nid.RecId.Dfile = df;
        err = it_get_file_no(df, &no);
        if (!err)
          err =
              it_write_vrec_id(no, &nid, mr.DbRec->CurrSize, REC_ADDR(mr.DbRec), nullptr, nullptr);
        if (!err) {
          mr.DbRec->Dref = nid;
          memcpy(jd, &nid, sizeof nid);
          err = NewRecIdx(&mr);
        }
      }
    }
    if (err) fc_cancel();
  }
  int r = fc_end();
  if (!err && r) err = r;
  if (ownTr) {
    LockFinishTransaction(err, nullptr);
    TranzJournalDone();
  }
  if (err) {
    _ErrNo = uint16_t(err);
    FreeMemRec(&mr);
    return;
  }
  TDref nd = mr.DbRec->Dref;
  FreeMemRec(&mr);
  const TDbRec* rq = reinterpret_cast<const TDbRec*>(req_pck);
  uint16_t lockReq = rq->LockReq;
  a.LockRes = lockReq ? uint16_t(LockRecord(req_pck, &nd, lockReq)) : 0;
  a.Dref = nd;
  if (!make_answ(sizeof a)) return;
  memcpy(answ_pck, &a, sizeof a);
}

// srKeyList: the key texts of the record in the request (nothing is stored).
void KeyList() {
  TMemRec mr;
  if (int e = CheckRecordPacket(&mr)) {
    _ErrNo = uint16_t(e);
    return;
  }
  TKeyList strs;
  uint32_t size = 0;
  int e = MakeKeyStrs(&mr, &strs, &size, KEYLIST_WIDTH);
  FreeMemRec(&mr);
  if (e) {
    _DelKeyList(&strs);
    _ErrNo = uint16_t(e == erMEM_ALLOC ? NO_MEM : e);
    return;
  }
  KeyListAnswer(strs, size);
  _DelKeyList(&strs);
}

// srKeyListEx: the key items of the record in the request (index, lengths, count, key bytes).
void KeyListEx() {
  TMemRec mr;
  if (int e = CheckRecordPacket(&mr)) {
    _ErrNo = uint16_t(e);
    return;
  }
  TKeyList keys;
  int e = CreateKeyList(&mr, &keys);
  FreeMemRec(&mr);
  if (e) {
    _DelKeyList(&keys);
    _ErrNo = uint16_t(e == erMEM_ALLOC ? NO_MEM : e);
    return;
  }
  KeyListAnswer(keys, uint32_t(keys.Keys ? DinMemUsed(keys.Keys) : 0));
  _DelKeyList(&keys);
}

// srSendAliasRec: the display form of the record in the request under the form number in its
// ThComms (nothing is stored, no lock is taken).
void SendAliasRec() {
  TMemRec mr;
  if (int e = CheckRecordPacket(&mr, false)) {
    _ErrNo = uint16_t(e);
    return;
  }
  const TDbRec* rq = reinterpret_cast<const TDbRec*>(req_pck);
  uint16_t form = rq->ThComms, lockReq = rq->LockReq;
  TDref rd = rq->Dref;
  PPacket p = nullptr;
  TDref vdef = {};
  MakeNullDref(&vdef);
  int fe = MakeFStringPacket(&mr, &p, TFormaNum(form), &vdef);
  FreeMemRec(&mr);
  if (!p) {
    _ErrNo = uint16_t(fe ? fe : NO_MEM);
    return;
  }
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  const apReadRecStr head = {saRecStr, req_pck_comm, 0, lockReq, 0xFFFF, 0, form, rd};
  memcpy(b, &head, sizeof head);
  answ_pck = p;
}

typedef void (*THandler)();
void Tranzaction();
// The handlers of group 2 by function (the low byte of the code). The two empty places are the
// server's own flush packets (srFlushDbase 0x020B, srFlushJournal 0x020E): X_ServPackDat gives
// them to ServeFlushPacket, and a transaction item may not carry them.
const THandler serv_dat_fns[16] = {
    Refuse,       WriteRec,      ReadRec,  ChangeRec,    DelRec,      NoAnswer,
    SenderUnlock, KeyList,       NoAnswer, SendAliasRec, ChangeLocks, nullptr,
    Tranzaction,  WriteRecAuto2, nullptr,  KeyListEx,
};

void ExecComm(THandler h) {
  _ErrNo = 0;
  answ_pck = nullptr;
  g_errDref = TDref{};
  h();
  if (_ErrNo && !(answ_pck && answ_pck->Code == saError)) make_err_answ();
}

// ---- Transaction packets ------------------------------------------------------------------------
//
// A transaction packet carries up to 255 record and lock requests that succeed or fail together.
// A write item names its new record by a symbol (its reference's UniqNum, a null record number);
// a null reference field of another record item whose UniqNum equals a symbol is replaced by the
// real reference of the record that item creates (the first write item with that symbol). A
// client must not reuse a symbol's number in unrelated null references. Reference fields are
// replaced wherever the record holds them: single and repeated, system fields included, and inside
// sub-records at every depth a checked body can have. A replacement overwrites the reference in
// place; no size in the record changes.

// The packet is rpTranzaction (srvpck.h); each item that follows it a TTrnItem head (its body's
// size, its packet id and sender) and the body.
//
// The transaction's own answer is TR_ANSWER_SIZE bytes: saOk {srTranzaction} and zeros or, after
// a failure, the failing item's error answer without its text (ReqComm srTranzaction).
enum : uint32_t { TR_ANSWER_SIZE = offsetof(apExecErr, Str) };
static_assert(TR_ANSWER_SIZE == 12, "a transaction's answer is 12 bytes");
enum : uint8_t { tptSymDref = 1, tptRecord = 2, tptRecRece = 4, tptLocks = 16 };

struct TrItem {
  uint8_t Char = 0;
  uint16_t Code = 0;
  PPacket Packet = nullptr;  // the item's request, after success its answer (a lock item keeps
                             // its request)
  uint16_t SymDref = 0;
  TLockType StartLock = NO_LOCK;
  TDref Dref = {};
  uint32_t User = 0;         // the item's user address (the transaction's node, the item's sender)
  PPacket Answer = nullptr;  // the failing item's error answer
};

void FreeItems(std::vector<TrItem>& items) {
  for (TrItem& it : items) {
    if (it.Packet) _FreePacket(it.Packet);
    if (it.Answer) _FreePacket(it.Answer);
    it.Packet = it.Answer = nullptr;
  }
}

typedef std::vector<std::pair<uint16_t, TDref>> TSymbols;

// Replaces the symbolic references in one checked record body and, through copies of its
// sub-records written back over them, in those of its sub-records. Answers NO_MEM when a
// sub-record cannot be copied.
int ReplaceSymbolsIn(PMemRec m, const TSymbols& syms, unsigned depth) {
  auto fix = [&](void* at, unsigned size) {
    if (!at || size != sizeof(TDref)) return;
    TDref v;
    memcpy(&v, at, sizeof v);
    if (v.RecId.RecNo != NULL_RECNO) return;
    for (auto& sd : syms)
      if (sd.first == v.UniqNum) {
        memcpy(at, &sd.second, sizeof sd.second);
        return;
      }
  };
  TDB_rt rt = _memrec_rt(m);
  unsigned off = Dbase_RtFldOff(rt), num = Dbase_RtFldNum(rt);
  auto walk = [&](unsigned f) -> int {
    TFieldType t = FLD_TYPE(m, f);
    if (t == DREF_FLD) {
      unsigned size = 0;
      void* at = GetAddrSizeR(m, f, 0, &size);
      fix(at, size);
    } else if (t == REP_DREF_FLD) {
      for (unsigned i = 0, n = GetRepNum(m, f); i < n; ++i) {
        unsigned size = 0;
        void* at = GetAddrSizeR(m, f, i, &size);
        fix(at, size);
      }
    } else if (IsRepSubType(t) && depth < MAX_SUBREC_DEPTH) {
      for (unsigned i = 0, n = GetRepNum(m, f); i < n; ++i) {
        unsigned size = 0;
        uint8_t* at = static_cast<uint8_t*>(GetAddrSizeR(m, f, i, &size));
        if (!at) continue;
        CAutoMr sub;
        if (GetSubR(m, f, i, &sub.Mr) != 1) return NO_MEM;
        if (int err = ReplaceSymbolsIn(&sub.Mr, syms, depth + 1)) return err;
        if (sub.Mr.DbRec->CurrSize == size) memcpy(at, REC_ADDR(sub.Mr.DbRec), size);
      }
    }
    return 0;
  };
  for (unsigned f = SYS_fldmin; f <= SYS_fldmax; ++f)
    if (int err = walk(f)) return err;
  for (unsigned f = off; f < off + num; ++f)
    if (f > SYS_fldmax)
      if (int err = walk(f)) return err;
  return 0;
}

// Replaces the symbolic references of one record item. A body that fails the record check is
// left as it is: its item fails when it runs.
int ReplaceSymbols(PPacket item, const TSymbols& syms) {
  TMemRec m;
  SetMemRec(&m, reinterpret_cast<PDbRec>(item));
  if (FullRecCheck(&m)) return 0;
  return ReplaceSymbolsIn(&m, syms, 0);
}

void Tranzaction() {
  uint32_t len = Len(req_pck);
  if (len < sizeof(rpTranzaction)) return Refuse();
  rpTranzaction head;
  memcpy(&head, req_pck, sizeof head);
  // 1. The items, each checked for its frame, code and symbol before anything runs.
  std::vector<TrItem> items;
  uint32_t at = sizeof head;
  PNHEADER rh = GetPacketMem(req_pck);
  for (unsigned i = 0; i < head.PcktNum; ++i) {
    TTrnItem hdr;
    if (at + sizeof hdr > len) break;
    memcpy(&hdr, ReqBody() + at, sizeof hdr);
    uint16_t size = hdr.Size;
    if (size < 2 || at + sizeof hdr + size > len) break;
    const uint8_t* body = ReqBody() + at + sizeof hdr;
    uint16_t code = uint16_t(body[0] | body[1] << 8);
    TrItem it;
    it.Code = code;
    bool ok = true;
    switch (code) {
      case srWriteRec:
      case srWriteRecAuto2:
        it.Char = tptSymDref | tptRecord | tptRecRece;
        ok = size >= DBREC_HDR_SIZE;
        break;
      case srChangeRec:
        it.Char = tptRecord | tptRecRece;
        ok = size >= DBREC_HDR_SIZE;
        break;
      case srDelRec:
        it.Char = tptRecord;
        ok = size >= sizeof(rpDelRec);
        break;
      case srChangeLocks:
        it.Char = tptLocks;
        ok = size >= sizeof(rpChangeLocks);
        break;
      default: ok = false;
    }
    if (ok && (it.Char & tptRecord)) {
      memcpy(&it.Dref,
             body + (code == srDelRec ? offsetof(rpDelRec, Dref) : offsetof(TDbRec, Dref)),
             sizeof it.Dref);
      if (it.Char & tptSymDref) {
        it.SymDref = it.Dref.UniqNum;
        ok = it.SymDref != 0xFFFF;
      }
    }
    if (!ok) break;
    it.Packet = X_AllocPacket(size, req_pck);
    if (!it.Packet) {
      FreeItems(items);
      _ErrNo = NO_MEM;
      return;
    }
    memcpy(it.Packet, body, size);
    PNHEADER ih = GetPacketMem(it.Packet);
    ih->client = rh->client;
    ih->packetid = hdr.PckId;
    ih->sender = hdr.Sender;
    it.User = UserAddrOf(it.Packet);
    if (it.Char & tptRecord) it.StartLock = GetLock(it.Packet, &it.Dref);
    items.push_back(it);
    at += uint32_t(sizeof hdr) + size;
  }
  if (items.size() != head.PcktNum) {
    FreeItems(items);
    _ErrNo = errInvTrItem;
    return;
  }
  // 2. The transaction's own answer; the title.
  PPacket trAnsw = X_AllocPacket(TR_ANSWER_SIZE, req_pck);
  if (!trAnsw) {
    FreeItems(items);
    _ErrNo = NO_MEM;
    return;
  }
  memset(trAnsw, 0, TR_ANSWER_SIZE);
  uint16_t ok2[2] = {saOk, srTranzaction};
  memcpy(trAnsw, ok2, sizeof ok2);
  char title[sizeof head.Name];
  memcpy(title, head.Name, sizeof title - 1);
  title[sizeof title - 1] = 0;
  PPacket trReq = req_pck;
  uint32_t trUser = UserAddrOf(trReq);
  // 3. One lock-manager transaction and one bracket for the whole packet.
  LockStartTransaction();
  g_inTrPacket = true;
  g_reserved.clear();
  TranzJournalBegin(title);
  int err = fc_begin();
  // 4. Reserved records for the write items, then the symbols replaced.
  TSymbols syms;
  for (size_t i = 0; !err && i < items.size(); ++i) {
    TrItem& it = items[i];
    if (!(it.Char & tptSymDref)) continue;
    uint8_t no;
    TDref id = {};
    id.RecId.Dfile = it.Dref.RecId.Dfile;
    if (!Dbase_IsDf(DbaseInfo, id.RecId.Dfile) || it_get_file_no(id.RecId.Dfile, &no)) {
      err = INV_FILE_NO;
      break;
    }
    if ((err = it_write_vrec_id(no, &id, 0, nullptr, nullptr, nullptr))) break;
    memcpy(reinterpret_cast<uint8_t*>(it.Packet) + offsetof(TDbRec, Dref), &id, sizeof id);
    g_reserved.insert(CDref(id));
    syms.push_back({it.SymDref, id});
  }
  for (size_t i = 0; !err && i < items.size(); ++i) {
    TrItem& it = items[i];
    if (!(it.Char & tptRecRece) || Len(it.Packet) < DBREC_HDR_SIZE) continue;
    PDbRec dr = reinterpret_cast<PDbRec>(it.Packet);
    if (dr->CurrSize >= EMPTY_BODY_SIZE &&
        DBREC_HDR_SIZE + uint32_t(dr->CurrSize) <= Len(it.Packet) &&
        !(dr->Bits & CONTAINS_RECSTR) && Dbase_IsDf(DbaseInfo, dr->Dref.RecId.Dfile))
      err = ReplaceSymbols(it.Packet, syms);
  }
  // 5. The items in order, each as a single request.
  size_t done = 0;
  int itemErr = 0;
  for (; !err && done < items.size(); ++done) {
    TrItem& it = items[done];
    req_pck = it.Packet;
    req_pck_comm = it.Code;
    it.Packet = nullptr;
    ExecComm(serv_dat_fns[it.Code & 0xFF]);
    if (answ_pck)  // ReqComm srTranzaction
      memcpy(reinterpret_cast<uint8_t*>(answ_pck) + offsetof(apExecErr, ReqComm), &ok2[1],
             sizeof ok2[1]);
    if (_ErrNo) {
      itemErr = _ErrNo;
      // The failing item's change is dropped with the bracket; its request (already turned into
      // its error answer) is not journalled.
      FcBeforeWrF = nullptr;
      if (req_pck) _FreePacket(req_pck);
      it.Answer = answ_pck;
      answ_pck = nullptr;
      req_pck = nullptr;
      break;
    }
    _FcBeforeWrF();  // the item's journal item now, while its request lives
    if (it.Char & tptLocks) {
      it.Packet = req_pck;
      if (answ_pck) _FreePacket(answ_pck);
    } else {
      it.Packet = answ_pck;
      if (req_pck) _FreePacket(req_pck);
    }
    answ_pck = nullptr;
    req_pck = nullptr;
  }
  req_pck = trReq;
  req_pck_comm = srTranzaction;
  // 6. A failure cancels the bracket; closing it gives the packet's error when no item failed.
  if (err || itemErr) fc_cancel();
  int closeErr = fc_end();
  if (!err) err = itemErr;
  if (!err) err = closeErr;
  g_inTrPacket = false;
  g_reserved.clear();
  TInvolved inv;
  if (!err) {
    // 7. Every item answer that is not saOk (a write's saNewRec) goes to its own packet id.
    for (TrItem& it : items) {
      if (!(it.Char & tptRecord) || !it.Packet) continue;
      inv.Drefs.push_back(it.Dref);
      if (it.Packet->Code == saNewRec) {
        TDref nd;
        memcpy(&nd, reinterpret_cast<uint8_t*>(it.Packet) + offsetof(apNewRec, Dref), sizeof nd);
        inv.Drefs.back() = nd;
      }
      inv.Users.push_back(UserAddrOf(it.Packet));
      if (it.Packet->Code != saOk) {
        if (!X_SendPacket(it.Packet, nullptr)) _FreePacket(it.Packet);
        it.Packet = nullptr;
      }
    }
    inv.Users.push_back(trUser);
  } else {
    // 8. The failing item's answer to its own packet id and over the transaction's answer; the
    // sender's locks as they were.
    for (size_t i = done; i-- > 0;) {
      TrItem& it = items[i];
      if (it.Char & tptRecord) {
        Locks.LockRecord(it.User, CDref(it.Dref), it.Code, 0, it.StartLock);
      } else if ((it.Char & tptLocks) && it.Packet) {
        uint16_t n;
        memcpy(&n, reinterpret_cast<uint8_t*>(it.Packet) + offsetof(rpChangeLocks, ReqNum),
               sizeof n);
        TLockReqData* e = reinterpret_cast<TLockReqData*>(reinterpret_cast<uint8_t*>(it.Packet) +
                                                          sizeof(rpChangeLocks));
        for (unsigned k = n; k-- > 0;) {
          TDref d = e[k].Dref;
          LockRecord(it.Packet, &d, e[k].LockReq);
        }
      }
    }
    for (TrItem& it : items)
      if (it.Answer) {
        memcpy(trAnsw, it.Answer, TR_ANSWER_SIZE);
        if (!X_SendPacket(it.Answer, nullptr)) _FreePacket(it.Answer);
        it.Answer = nullptr;
      }
    if (trAnsw->Code != saError) {
      SetErrorPck(trAnsw, err);
    }
    memcpy(reinterpret_cast<uint8_t*>(trAnsw) + offsetof(apExecErr, ReqComm), &ok2[1],
           sizeof ok2[1]);
  }
  FreeItems(items);
  // 9. The lock manager's transaction ends with the packet's error.
  LockFinishTransaction(err, &inv);
  TranzJournalDone();
  answ_pck = trAnsw;
  _ErrNo = 0;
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

int SendDbRec(PPacket req, const TDref* dref, uint16_t lock, uint16_t forma, int16_t th,
              int32_t size, uint16_t comms, const char* recstr) {
  if (!req) return NO_MEM;
  PPacket rd = X_AllocPacket(sizeof(rpReadRec), req);
  if (!rd) {
    X_SendError(req, NO_MEM);
    return NO_MEM;
  }
  rpReadRec body = {};
  body.Command = req->Code;
  if (dref) body.Dref = *dref;
  body.LockReq = lock;
  body.Forma = forma;
  memcpy(rd, &body, sizeof body);
  _FreePacket(req);
  // The data service's state is kept around the read (a caller may be inside a request).
  PPacket keepReq = req_pck, keepAnsw = answ_pck;
  uint16_t keepNode = req_pck_node, keepComm = req_pck_comm, keepErr = _ErrNo;
  TDref keepErrDref = g_errDref;
  req_pck = rd;
  req_pck_node = ClientNode(GetPacketMem(rd)->client);
  req_pck_comm = body.Command;
  _ThNum = uint16_t(th);
  _ThSize = size;
  _ThComms = comms;
  _RecStr = recstr;
  ExecSend(ReadRec);
  int err = _ErrNo;
  _ThNum = 0xFFFF;
  _ThSize = 0;
  _ThComms = 0;
  _RecStr = nullptr;
  req_pck = keepReq;
  answ_pck = keepAnsw;
  req_pck_node = keepNode;
  req_pck_comm = keepComm;
  _ErrNo = keepErr;
  g_errDref = keepErrDref;
  return err;
}

int X_ServPackDat(PPacket pck) {
  uint16_t code = pck->Code;
  unsigned f = code & 0xFF;
  if ((code >> 8) != 2 || f >= sizeof serv_dat_fns / sizeof *serv_dat_fns)
    return X_SendError(pck, errInvSerReq);
  if (code == srFlushDbase || code == srFlushJournal) return ServeFlushPacket(pck);
  req_pck = pck;
  req_pck_node = ClientNode(GetPacketMem(pck)->client);
  req_pck_comm = code;
  ExecSend(serv_dat_fns[f]);
  req_pck = nullptr;
  req_pck_node = req_pck_comm = 0;
  return 0;
}
