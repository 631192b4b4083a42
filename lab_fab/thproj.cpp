// Hit-set projection of one record (thproj.h).
//
// Per record the state is in the continuation: ActIndex (the step to resume at), NewQuest
// (something found so far), ActLev (a search is pending). States of a record:
//   fresh (ActIndex 0) -> steps run -> done            [__DrefProj returns 0/1; ActIndex = 0]
//   fresh -> index search suspended -> waiting         [ActIndex = step + 1, Code = ContCode]
//   waiting -> re-read, resumed at ActIndex -> done
//   any -> cancelled                                   [2 passed up at once]
// A search suspended while projecting a sub-record suspends the record itself: ActIndex stays at
// the field step that holds the sub-record field, so the resumed record runs that step again,
// and SubSearchDone says how many of the step's sub-record searches have already been handed
// over (the search engine completes them into ThSrt); those are not started again, so every
// resumption makes progress. The step's references go to sets that keep one copy of each, so
// running the step again adds nothing twice, and the record's outcome is decided only when its
// steps have all run.
#include <cstdlib>
#include <cstring>

#include "dbdesc.h"
#include "dispstr.h"
#include "fab_dbrec.h"
#include "ndx.h"
#include "pktreg.h"
#include "qvdefs.h"
#include "thfilter.h"
#include "thproj.h"

namespace {
int NoNewTh(uint16_t, int, uint16_t) { return -1; }
int NoAddDel(int, const TDref*, const char*, int, int* err) {
  if (err) *err = 0;
  return 0;
}
int NoSearch(PPacket) { return 0; }
// The main-field text of the stored record: the key of its own entries in a connected index.
bool DrefMainString(const TDref* d, std::string* out) {
  char* text = MakeDrefFString(d, FORM_MAIN_FIELD);
  if (!text) return false;
  out->assign(text);
  free(text);
  return true;
}
}  // namespace

TProjNewThHook ProjNewThHook = NoNewTh;
TProjThAddDelHook ProjThAddDelHook = NoAddDel;
TProjServPackIdxHook ProjServPackIdxHook = NoSearch;
TProjMainStringHook ProjMainStringHook = DrefMainString;
TProjProbeHook ProjProbeHook = ProjProbeIndex;
TProjReadRecHook ProjReadRecHook = ReadDbRec;

void ProjResetForTests() {
  ProjNewThHook = NoNewTh;
  ProjThAddDelHook = NoAddDel;
  ProjServPackIdxHook = NoSearch;
  ProjMainStringHook = DrefMainString;
  ProjProbeHook = ProjProbeIndex;
  ProjReadRecHook = ReadDbRec;
}

bool ProjProbeIndex(int id, const char* key, const TDref* ref, int mode, unsigned client,
                    bool* connected, bool* textkey) {
  INDEXFILE idx;
  if (id <= 0 || id >= POSTING_ID) {
    if (!FilterIndexAllowed(id, client, client)) return false;  // only own hit sets
  }
  if (prepare_ndx_ptr(id, &idx) != 0) return false;
  if (!FilterIndexAllowed(id, idx.ch.user, client)) return false;
  *connected = ndx_is_connected(idx.ch);
  *textkey = idx.ch.ktype == CSTR_FLD;
  if (!key) return true;
  char k[NDX_MAX_KEYPART + 16] = {};
  size_t n = strnlen(key, sizeof k - 8);
  memcpy(k, key, n);
  if (*connected)
    memcpy(k + n + 1, ref, sizeof(TDref));
  else if (!*textkey)
    memcpy(k, ref, sizeof(TDref));
  uint8_t d[16] = {};
  memcpy(d, ref, sizeof(TDref));
  return findkey(&idx, d, k, mode) == 0;
}

void ProjAddFailed(TContOp* cont, int err) {
  if (!cont->AddErr) cont->AddErr = err ? err : OTHER_NDX_ERR;
}

void ContOpBegin(TContOp* cont, const rpThProj* rp, unsigned client) {
  cont->Orig = rp;
  cont->Client = client;
  cont->OrigHandle = RegHandleNew(rkRequest, const_cast<rpThProj*>(rp));
  cont->SelfHandle = RegHandleNew(rkContinuation, cont);
}

void ContOpEnd(TContOp* cont) {
  RegHandleRelease(cont->OrigHandle);
  RegHandleRelease(cont->SelfHandle);
  cont->OrigHandle = cont->SelfHandle = 0;
}

int ValidateThProj(const void* rp, size_t len) {
  if (!rp || len < sizeof(rpThProj) + 1) return -errInvSerReq;
  const uint8_t* b = static_cast<const uint8_t*>(rp);
  if (!memchr(b + sizeof(rpThProj), 0, len - sizeof(rpThProj))) return -errInvSerReq;
  rpThProj h;
  memcpy(&h, b, sizeof h);
  if (h.ProjNum > PROJ_MAX_STEPS) return -errInvSerReq;
  // A field step that names a secret field of the records it applies to (its data file's or its
  // record type's; any record type when it names neither) is refused.
  for (unsigned k = 0; k < h.ProjNum; ++k) {
    const TProj& pr = h.Proj[k];
    if (pr.Ifile & 0x7FFF) continue;
    uint8_t dfRt = pr.Dfile >= 0 && pr.Dfile < 256 ? _Dbase_DfRt(TDB_df(pr.Dfile)) : 0xFF;
    for (unsigned i = 0; i < 8 && pr.Fld[i]; ++i) {
      bool secret = dfRt == 0xFF && pr.Rtype <= 0
                        ? SecretFieldNamed(0, pr.Fld[i])
                        : (dfRt != 0xFF && IsSecretField(TDB_rt(dfRt), pr.Fld[i])) ||
                              (pr.Rtype > 0 && SecretFieldNamed(pr.Rtype, pr.Fld[i]));
      if (secret) return -SECRET_FIELD_ERR;
    }
  }
  return 0;
}

namespace {

unsigned MaxLevel(const rpThProj* rp) {
  unsigned m = rp->MaxStep;
  return m == 0 || m > PROJ_MAX_LEVELS ? PROJ_MAX_LEVELS : m;
}

uint8_t DfRt(uint8_t df) {
  if (!DbaseInfo || !Dbase_IsDf(DbaseInfo, df)) return 0xFF;
  return _Dbase_DfRt(TDB_df(df));
}

// false when the record is not one the request keeps, or its add failed (kept in cont->AddErr).
bool AddToTh_IfGood(TContOp* cont, int th, const TDref* d, const rpThProj* rp) {
  if (rp->ResDfiles[0] > 0 || rp->ResRtypes[0] > 0) {
    bool ok = false;
    uint8_t df = d->RecId.Dfile;
    for (int16_t x : rp->ResDfiles) ok = ok || x == int16_t(df);
    uint8_t rt = DfRt(df);
    for (int16_t x : rp->ResRtypes) ok = ok || (rt != 0xFF && x == int16_t(rt));
    if (!ok) return false;
  }
  int err = 0;
  if (ProjThAddDelHook(th, d, nullptr, 1, &err)) return true;
  ProjAddFailed(cont, err);
  return false;
}

// Which search an index step needs, and its key; 0 when it can find nothing.
unsigned DrefFound(const TContOp* cont, const TDref* d, const TProj& pr, const std::string* Key,
                   std::string* key, bool* drefSearch) {
  int id = pr.Ifile & 0x7FFF;
  bool connected = false, textkey = false;
  if (!ProjProbeHook(id, nullptr, d, 0, cont->Client, &connected, &textkey)) return 0;
  int mode;
  if (connected) {
    std::string main;
    if (!ProjMainStringHook(d, &main) || main.empty()) return 0;
    *key = main.substr(0, PROJ_MAIN_KEY_LEN);
    mode = OWN_DREF;
    *drefSearch = true;
  } else if (Key && textkey &&
             !(Key->size() >= sizeof(TDref) && memcmp(Key->data(), d, sizeof(TDref)) == 0)) {
    std::string k = Key->c_str();
    if (!k.empty() && (uint8_t(k[0]) == SORT_A_CH || uint8_t(k[0]) == SORT_D_CH)) {
      k.erase(0, 1);
      size_t x = k.find(char(SORT_X_CH));
      if (x != std::string::npos) k.resize(x);
    }
    if (k.size() > PROJ_TEXT_KEY_LEN) k.resize(PROJ_TEXT_KEY_LEN);
    *key = k;
    mode = IGNORE_DR | ((pr.Ifile & 0x8000) ? CSONKA : 0);
    *drefSearch = false;
  } else {
    key->clear();
    mode = OWN_DREF;
    *drefSearch = true;
  }
  if (!ProjProbeHook(id, key->c_str(), d, mode, cont->Client, &connected, &textkey)) return 0;
  return connected ? xxFindKapcsRec : xxFindKeyRec;
}

// 1 done, -1 suspended, 2 cancelled, 0 no packet memory.
int IndProj(TContOp* cont, const TDref* d, int16_t Ifile, unsigned code, const std::string& key,
            bool drefSearch) {
  size_t keylen = drefSearch ? sizeof(TDref) + 1 : key.size() + 1;
  size_t total = FINDKEY_KEY_OFFS + keylen;
  PPacket p = _AllocPacket(total);
  if (!p) return 0;
  GetPacketMem(p)->client = uint16_t(cont->Client);
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  TFindKeyRec f;
  memset(&f, 0, sizeof f);
  f.Code = uint16_t(code);
  f.FormaList = rfNO_NEED;
  f.LockReq = 4;
  f.MaxNum = 0xFFFF;
  f.Num = 1;
  f.NeedTh = 1;
  f.ResTh = uint16_t(cont->ThSrt);
  f.Ptr = cont->OrigHandle;
  f.Ptr2 = cont->SelfHandle;
  memset(f.Dfile, 0, sizeof f.Dfile);
  f.Dfile[0] = 0xFF;
  f.KeyNum = 25;
  memcpy(b, &f, sizeof f);
  uint16_t ifile = uint16_t(Ifile);
  memcpy(b + sizeof f, &ifile, 2);
  if (drefSearch) {
    memcpy(b + FINDKEY_KEY_OFFS, d, sizeof(TDref));
  } else {
    memcpy(b + FINDKEY_KEY_OFFS, key.c_str(), key.size() + 1);
  }
  cont->NewQuest = 1;
  cont->ActLev = 0;
  int r = ProjServPackIdxHook(p);
  // The slots never leave with a handle in them.
  memset(b + offsetof(TFindKeyRec, Ptr), 0, 8);
  __FreePacket(p);
  if (r == 2) return 2;
  if (cont->ActLev) {
    cont->Code = cont->ContCode;
    return -1;
  }
  return 1;
}

int DrefProjSteps(TContOp* cont, PMemRec mr, int8_t* actIndex, bool top, const std::string* Key);

// One field step: the number of references found. *status: 0, 2 cancelled inside a sub-record,
// -1 a search inside a sub-record was suspended. (The status travels apart from the count: a
// count of two references is no cancellation.)
int ProjDref(TContOp* cont, PMemRec mr, const TProj& pr, int* status) {
  *status = 0;
  int count = 0;
  for (unsigned k = 0; k < 8 && pr.Fld[k]; ++k) {
    unsigned f = pr.Fld[k];
    unsigned n = GetRepNum(mr, f);
    if (!n) continue;
    TFieldType t = FLD_TYPE(mr, f);
    if (t == DREF_FLD || t == REP_DREF_FLD) {
      for (unsigned a = 0; a < n; ++a) {
        unsigned sz = 0;
        const void* p = GetAddrSizeR(mr, f, a, &sz);
        if (cont->ThSrt == -1) {
          int th = ProjNewThHook(rfNO_NEED, 0, uint16_t(cont->Client));
          if (th < 0) {
            ProjAddFailed(cont, 0);
            continue;
          }
          cont->ThSrt = int16_t(th);
        }
        if (p && sz >= sizeof(TDref)) {
          TDref d;
          memcpy(&d, p, sizeof d);
          int err = 0;
          if (!IsNullDref(&d) && !ProjThAddDelHook(cont->ThSrt, &d, nullptr, 1, &err))
            ProjAddFailed(cont, err);
        }
        ++count;
      }
    } else if (t != 0xFFFF && (t & 0x7F00) == 0x5000) {
      for (unsigned a = 0; a < n; ++a) {
        CAutoMr sub;
        if (!GetSubR(mr, f, a, &sub.Mr)) continue;
        int8_t local = 0;
        int r = DrefProjSteps(cont, &sub.Mr, &local, false, nullptr);
        if (r == 2 || r == -1) {
          *status = r;
          return count;
        }
        count += r;
      }
    }
  }
  return count;
}

// The steps from *actIndex on. top: the record itself (its resume point is the continuation's).
int DrefProjSteps(TContOp* cont, PMemRec mr, int8_t* actIndex, bool top, const std::string* Key) {
  const rpThProj* rp = cont->Orig;
  int r;
  // A record resumed after a search inside a sub-record of step 0 has ActIndex 0 too: its
  // SubSearchDone tells it apart from a fresh one.
  if (*actIndex == 0 && (!top || cont->SubSearchDone == 0)) {
    if (top) cont->NewQuest = 0;
    r = 0;
  } else {
    r = cont->NewQuest;
  }
  TDref self = *_memrec_dref(mr);
  uint8_t df = _memrec_file(mr);
  for (int i = *actIndex; i < int(rp->ProjNum); ++i) {
    const TProj& pr = rp->Proj[i];
    if (pr.Ifile & 0x7FFF) {
      int ord = 0;
      if (!top) {
        ord = cont->SubSearchSeen++;
        if (ord < cont->SubSearchDone) {
          r = 1;
          continue;
        }
      }
      std::string key;
      bool drefSearch = true;
      unsigned code = DrefFound(cont, &self, pr, top ? Key : nullptr, &key, &drefSearch);
      if (!code) continue;
      int v = IndProj(cont, &self, pr.Ifile, code, key, drefSearch);
      if (v == -1) {
        if (!top) cont->SubSearchDone = int16_t(ord + 1);
        *actIndex = int8_t(i + 1);
        return -1;
      }
      if (v == 2) return 2;
      r = v;
    } else if (pr.Dfile == int16_t(df) || (DfRt(df) != 0xFF && pr.Rtype == int16_t(DfRt(df)))) {
      int st = 0;
      if (top) cont->SubSearchSeen = 0;
      int a = ProjDref(cont, mr, pr, &st);
      if (top && st != -1) cont->SubSearchDone = 0;
      if (st == 2) return 2;
      if (st == -1) {
        // Suspended inside a sub-record: the record resumes at this field step.
        if (top) *actIndex = int8_t(i);
        cont->NewQuest = 1;
        return -1;
      }
      r += a;
      if (a) cont->NewQuest = 1;
    }
  }
  return r > 1 ? 1 : r;
}

}  // namespace

int _DrefProj(TContOp* cont, PMemRec mr, const std::string* Key) {
  const rpThProj* rp = cont->Orig;
  unsigned depth = unsigned(cont->Found), max = MaxLevel(rp);
  int hits = 0;
  if (depth != max) hits = DrefProjSteps(cont, mr, &cont->ActIndex, true, Key);
  if (hits == -1 || hits == 2) {
    FreeMemRec(mr);
    return hits == -1 ? 0 : 2;
  }
  bool cand = (rp->ProcStartDref && depth == 0) || (depth >= 1 && (rp->ProcAllDref || hits == 0));
  bool added = false;
  if (cand) added = AddToTh_IfGood(cont, cont->ThNum, _memrec_dref(mr), rp);
  cont->ActIndex = 0;
  cont->SubSearchDone = cont->SubSearchSeen = 0;
  FreeMemRec(mr);
  return added ? 1 : -1;
}

int _DrefProject(TContOp* cont, const TDref* Dref, const std::string* Key) {
  if (!cont || !cont->Orig || !Dref) return -1;
  TMemRec mr;
  TDref d = *Dref;
  if (ProjReadRecHook(&mr, &d) != 0 || !mr.DbRec) return -1;
  return _DrefProj(cont, &mr, Key);
}
