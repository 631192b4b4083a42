// Index upkeep: keys, main keys and the entry points around record writes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fab_dbrec.h"
#include "fab_logdat.h"
#include "fab_vfile.h"
#include "qvdefs.h"
#include "qvfcache.h"
#include "recidx.h"
#include "recidx_int.h"

using namespace recidx_ndx;

int _NULLNewKeyErrHndFn(int err, int, const TDref*, const char*) { return err; }
int _NULLConKeyErrHndFn(int err, int, const TDref*, const std::vector<std::string>&, int adding) {
  return adding || err == errBadDbase ? err : 0;
}
TNewKeyErrHndFn __NewKeyErrHndFn = _NULLNewKeyErrHndFn;
TConKeyErrHndFn __ConKeyErrHndFn = _NULLConKeyErrHndFn;
TRecIdxKeyTouchFn RecIdxKeyTouched = nullptr;

namespace {

void Touch(int idx, const char* key) {
  if (RecIdxKeyTouched) RecIdxKeyTouched(idx, key);
}

// A key as the index engine takes it: the item's bytes in a zeroed buffer.
struct KeyBuf {
  char b[300] = {};
  explicit KeyBuf(const TKeyItem* it) {
    unsigned n = it->KeyLen < sizeof b - 8 ? it->KeyLen : unsigned(sizeof b - 8);
    memcpy(b, KeyItemKey(it), n);
  }
};

std::string KeyText(const TKeyItem* it) {
  const char* k = KeyItemKey(it);
  return std::string(k, strnlen(k, it->KeyLen));
}

bool AllZero(const uint8_t* p, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Record handle over a packet it does not own.
struct Borrowed {
  TMemRec m;
  explicit Borrowed(PDbRec dr) { SetMemRec(&m, dr); }
  ~Borrowed() { m.DbRec = nullptr; }
};

// The run [b, e) of items of index idx starting at b.
unsigned RunEnd(const TKeyList* l, unsigned b, int idx) {
  while (b < l->KeyNum && KeyListItem(l, b)->IdxFile == idx) b++;
  return b;
}

// ProcDiffMainKeyList over at most `limit` groups (-1: all); *done receives the groups made.
int DiffMainKeys(const TDref* d, PKeyList o, PKeyList n, int* changed, int limit, int* done) {
  unsigned i = 0, j = 0;
  int groups = 0;
  int err = 0;
  while ((i < o->KeyNum || j < n->KeyNum) && (limit < 0 || groups < limit)) {
    int idx;
    if (i < o->KeyNum && j < n->KeyNum)
      idx = std::min(int(KeyListItem(o, i)->IdxFile), int(KeyListItem(n, j)->IdxFile));
    else
      idx = i < o->KeyNum ? KeyListItem(o, i)->IdxFile : KeyListItem(n, j)->IdxFile;
    unsigned ie = RunEnd(o, i, idx), je = RunEnd(n, j, idx);
    std::vector<bool> ocut(ie - i), ncut(je - j);
    for (unsigned a = i; a < ie; a++)
      for (unsigned b = j; b < je; b++) {
        if (ncut[b - j]) continue;
        const TKeyItem* x = KeyListItem(o, a);
        const TKeyItem* y = KeyListItem(n, b);
        if (!KeyListKeyCmp(idx, KeyItemKey(x), x->KeyLen, KeyItemKey(y), y->KeyLen)) {
          ocut[a - i] = ncut[b - j] = true;
          break;
        }
      }
    std::vector<std::string> ov, nv;
    for (unsigned a = i; a < ie; a++)
      if (!ocut[a - i]) ov.push_back(KeyText(KeyListItem(o, a)));
    for (unsigned b = j; b < je; b++)
      if (!ncut[b - j]) nv.push_back(KeyText(KeyListItem(n, b)));
    if (!ov.empty() || !nv.empty()) {
      std::string lead = ie > i ? KeyText(KeyListItem(o, i)) : std::string(EmptyKey());
      if (ie == i) ov.push_back(EmptyKey());
      if (je == j) nv.push_back(EmptyKey());
      Touch(idx, nullptr);
      err = ConnKey(idx, lead.c_str(), &ov, &nv, reinterpret_cast<const uint8_t*>(d));
      if (err) break;
      if (changed) *changed = 1;
    }
    groups++;
    i = ie;
    j = je;
  }
  if (done) *done = groups;
  return err;
}

const TInvRefList* InvOf(PMemRec mr) {
  return mr && mr->DbRec ? Dbase_DfInvRefs(DbaseInfo, _memrec_file(mr)) : nullptr;
}

// Main keys of the records in refs (those in `done` excepted): each stored record's old version
// from recs (else itself).
int ModMainKeysOf(const TDrefList* refs, TDrefList* out, TDbRecLst* recs, PDbRec newrec,
                  const TDrefList* done = nullptr) {
  for (unsigned k = 0; refs && k < refs->DrefNum; k++) {
    TDref d = refs->Drefs[k];
    if (done && MemberOfDrefList(&d, done)) continue;
    TMemRec cur;
    if (int e = ReadDbRec(&cur, &d)) return e;
    PDbRec old = nullptr;
    for (unsigned i = 0; recs && i < recs->DbRecNum; i++)
      if (recs->DbRecs[i] && DREFEQ(&recs->DbRecs[i]->Dref, &d)) old = recs->DbRecs[i];
    int e;
    if (old) {
      Borrowed o(old);
      e = ModMainKeys(&o.m, &cur, nullptr, out, recs, newrec);
    } else {
      e = ModMainKeys(&cur, &cur, nullptr, out, recs, newrec);
    }
    FreeMemRec(&cur);
    if (e) return e;
  }
  return 0;
}

// The implicit records, then the records reached through main fields. Run whether or not the
// operation's own main keys changed: a record's main strings reach other records' fields up to
// three links away, so a dependent record's keys can change while the operation's own key set
// stays the same (a name that another linked record already has), and a back reference written
// into a linked record changes that record's main strings by itself. Both passes see the
// operation's new version (it is not stored yet when a change runs), and a record of both lists
// is moved once: a second move would start from keys it no longer has. With no reference main
// field (the lists empty) this does nothing.
int DependentMainKeys(TDrefList* implicit, TDrefList* mainrefs, TDbRecLst* recs, PDbRec newrec) {
  if (int e = ModMainKeysOf(implicit, mainrefs, recs, newrec)) return e;
  return ModMainKeysOf(mainrefs, nullptr, recs, newrec, implicit);
}

// The data sets' tables go into the transaction with the index sets, so that a later rollback,
// which reads them back from the files, finds every committed change there.
int FlushAll() {
  if (it_flush_dbfiles()) {
    fc_cancel();
    return 0;
  }
  return EndTr();
}

int ResetAndReread() {
  ResetTr();
  return it_reset_dbfiles();
}

}  // namespace

int ProcKeyList(const TDref* d, PKeyList l, int add) {
  const uint8_t* dref = reinterpret_cast<const uint8_t*>(d);
  unsigned i = 0;
  int err = 0;
  while (i < l->KeyNum) {
    const TKeyItem* it = KeyListItem(l, i);
    if (!it->DrefLen) {
      KeyBuf k(it);
      Touch(it->IdxFile, k.b);
      int r = AddOrDel(it->IdxFile, dref, k.b, add);
      if (IndexDamaged(r)) {
        // A page its check refused: the key was neither added nor removed (a delete that went
        // on would leave the old key beside the new ones).
        err = errBadDbase;
        break;
      }
      if (add) {
        if (r == DREF_EXIST_ERR)
          r = 0;
        else if (r == KEY_EXIST_ERR)
          r = KEY_EXIST;
        else if (r)
          r = KEY_PROC_ERR;
        if (r) r = __NewKeyErrHndFn(r, it->IdxFile, d, k.b);
        if (r) {
          err = r;
          break;
        }
      }
      i++;
      continue;
    }
    const uint8_t* x = KeyItemExtra(it);
    unsigned n = it->DrefLen;
    unsigned e = i + 1;
    if (!AllZero(x, n))
      while (e < l->KeyNum) {
        const TKeyItem* y = KeyListItem(l, e);
        if (y->IdxFile != it->IdxFile || y->DrefLen != n || memcmp(KeyItemExtra(y), x, n)) break;
        e++;
      }
    std::vector<std::string> group;
    uint8_t owner[6] = {};
    memcpy(owner, x, n < 6 ? n : 6);
    for (unsigned g = i; g < e; g++)
      group.push_back(ConnectedKey(KeyText(KeyListItem(l, g)).c_str(), owner));
    Touch(it->IdxFile, nullptr);
    int r = add ? CAdd(it->IdxFile, dref, group) : CDel(it->IdxFile, dref, group);
    if (r) r = __ConKeyErrHndFn(r, it->IdxFile, d, group, add);
    if (r) {
      err = r;
      break;
    }
    i = e;
  }
  if (err) {
    l->KeyNum = uint16_t(i);
    if (!i) _DelKeyList(l);
  }
  return err;
}

int KeyListIdx(const TDref* d, PKeyList l, int add) {
  int err = ProcKeyList(d, l, add);
  if (err && l->KeyNum) ProcKeyList(d, l, !add);
  return err;
}

int ProcIdx(PMemRec mr, int add) {
  TKeyList l;
  int err = CreateKeyList(mr, &l);
  if (!err && l.KeyNum) err = KeyListIdx(&mr->DbRec->Dref, &l, add);
  _DelKeyList(&l);
  return err;
}

int ChangeRecIdx(PMemRec oldmr, PMemRec newmr) {
  TKeyList lo, ln;
  int err = CreateDiffKeyList(oldmr, &lo, newmr, &ln);
  // A failed delete puts back the keys it removed (KeyListIdx) and ends the change.
  if (!err && lo.KeyNum) err = KeyListIdx(&oldmr->DbRec->Dref, &lo, DEL_IDX);
  if (!err && ln.KeyNum) {
    err = KeyListIdx(&newmr->DbRec->Dref, &ln, ADD_IDX);
    if (err && lo.KeyNum) {
      // The failed add left the list cut; the old-only keys are whole.
      KeyListIdx(&oldmr->DbRec->Dref, &lo, ADD_IDX);
    }
  }
  _DelKeyList(&lo);
  _DelKeyList(&ln);
  return err;
}

int ProcDiffMainKeyList(const TDref* d, PKeyList oldl, PKeyList newl, int* changed) {
  int done = 0;
  int err = DiffMainKeys(d, oldl, newl, changed, -1, &done);
  if (err) DiffMainKeys(d, newl, oldl, nullptr, done, nullptr);
  return err;
}

int ModMainKeys(PMemRec oldmr, PMemRec newmr, int* changed, TDrefList* drefs, TDbRecLst* recs,
                PDbRec newrec) {
  const TInvRefList* inv = InvOf(oldmr);
  if (!inv || !inv->Num) return 0;
  TKeyList lo, ln;
  int err = MainFieldKeys(&lo, oldmr, inv, drefs, recs, nullptr);
  if (!err) err = MainFieldKeys(&ln, newmr, inv, drefs, nullptr, newrec);
  if (!err) err = ProcDiffMainKeyList(&oldmr->DbRec->Dref, &lo, &ln, changed);
  _DelKeyList(&lo);
  _DelKeyList(&ln);
  return err;
}

int DelMainKeys(PMemRec mr) {
  const TInvRefList* inv = InvOf(mr);
  if (!inv || !inv->Num) return 0;
  TKeyList l;
  if (MainFieldKeys(&l, mr, inv, nullptr, nullptr, nullptr)) return 0;
  const uint8_t* owner = reinterpret_cast<const uint8_t*>(&mr->DbRec->Dref);
  int err = 0;
  for (TDB_if idx : inv->If) {
    std::vector<std::string> keys;
    for (unsigned i = 0; i < l.KeyNum; i++)
      if (KeyListItem(&l, i)->IdxFile == idx) keys.push_back(KeyText(KeyListItem(&l, i)));
    if (keys.empty()) keys.push_back(EmptyKey());
    Touch(idx, nullptr);
    if (ConnKey(idx, keys[0].c_str(), &keys, nullptr, owner) == errBadDbase) {
      err = errBadDbase;
      break;
    }
  }
  _DelKeyList(&l);
  return err;
}

int NewRecIdx(PMemRec mr) {
  if (!mr || !mr->DbRec) return INV_REC_NUM;
  int err = 0;
  bool keys = false;
  if (__RecProcMode & rpmMakeIdx) {
    if ((err = ProcIdx(mr, ADD_IDX))) return err;
    keys = true;
  }
  TDbRecLst recs;
  TDrefList implicit, mainrefs;
  int changed = 0;
  if (__RecProcMode & rpmMakeRef) {
    TMemRec empty;
    if (!NewEmptyRec(&empty, _memrec_file(mr))) {
      err = NO_MEM;
    } else {
      if (AddToDbRecLst(&recs, empty.DbRec)) err = NO_MEM;
      if (!err) err = SetRecRef(mr, MOD_BACK_REF, &recs, &implicit);
      if (!err) {
        err = ModMainKeys(&empty, mr, &changed, &mainrefs, &recs, mr->DbRec);
        if (err && keys) ProcIdx(mr, DEL_IDX);
      }
      FreeMemRec(&empty);
    }
  }
  if (!err) err = DependentMainKeys(&implicit, &mainrefs, &recs, mr->DbRec);
  FreeDbRecLst(&recs);
  FreeDrefList(&implicit);
  FreeDrefList(&mainrefs);
  return err;
}

int ModRecIdx(TDref* id, uint16_t old_size, void* old_data, uint16_t, void* new_data) {
  PDbRec od = static_cast<PDbRec>(old_data);
  PDbRec nd = static_cast<PDbRec>(new_data);
  od->CurrSize = old_size;
  od->Dref = *id;
  Borrowed o(od), n(nd);
  TDbRecLst recs;
  TDrefList implicit, mainrefs;
  int changed = 0;
  int err = 0;
  if (__RecProcMode & rpmMakeRef) {
    if (AddToDbRecLst(&recs, od)) err = NO_MEM;
    if (!err) err = ModRecRef(&o.m, &n.m, &recs, &implicit);
  }
  if (!err && (__RecProcMode & rpmMakeIdx)) {
    err = ChangeRecIdx(&o.m, &n.m);
    if (!err) {
      err = ModMainKeys(&o.m, &n.m, &changed, &mainrefs, &recs, nd);
      if (err) ChangeRecIdx(&n.m, &o.m);
    }
  }
  if (!err) err = DependentMainKeys(&implicit, &mainrefs, &recs, nd);
  FreeDbRecLst(&recs);
  FreeDrefList(&implicit);
  FreeDrefList(&mainrefs);
  return err;
}

int DelRecIdx(PMemRec mr) {
  if (!mr || !mr->DbRec) return INV_REC_NUM;
  if (__RecProcMode & rpmMakeIdx) {
    if (int e = ProcIdx(mr, DEL_IDX)) return e;
    if (int e = DelMainKeys(mr)) return e;
  }
  if (__RecProcMode & rpmMakeRef) return SetRecRef(mr, DEL_BACK_REF, nullptr, nullptr);
  return 0;
}

int PutDbRec(PMemRec mr) {
  if (!mr || !mr->DbRec) return INV_REC_NUM;
  uint8_t no;
  if (int e = it_get_file_no(_memrec_file(mr), &no)) return e;
  TDref id = mr->DbRec->Dref;
  uint16_t size = DBREC_HDR_SIZE;
  void* buf = nullptr;
  if (int e = it_read_vrec(no, &id, &size, &buf)) return e;
  bool body = buf && size > DBREC_HDR_SIZE;
  if (buf) it_vrec_free(buf);
  if (body)
    return it_change_vrec(no, &id, DBREC_HDR_SIZE, mr->DbRec->CurrSize, mr->DbRec, ModRecIdx);
  if (int e = it_put_vrec(no, &id, mr->DbRec->CurrSize, REC_ADDR(mr->DbRec))) return e;
  return NewRecIdx(mr);
}

int ItFindKey(int idx, TDref* d, const char* key) {
  unsigned n = unsigned(strnlen(key, MAX_CONNKEY)) + 1 + 6;
  uint8_t dr[6] = {};
  int r = FindKey(idx, dr, key, n);
  if (d) memcpy(d, dr, sizeof *d);
  if (r == 0) return KEY_EXIST;
  if (r == KEY_NOTEX_ERR) return 0;
  return KEY_PROC_ERR;
}

int IsConnIdxRef(PMemRec mr) {
  const TInvRefList* inv = InvOf(mr);
  if (!inv || !inv->Num) return 0;
  TKeyList l;
  if (int e = MainFieldKeys(&l, mr, inv, nullptr, nullptr, nullptr)) return e;
  int r = 0;
  for (TDB_if idx : inv->If) {
    std::string text = EmptyKey();
    for (unsigned i = 0; i < l.KeyNum; i++)
      if (KeyListItem(&l, i)->IdxFile == idx) {
        text = KeyText(KeyListItem(&l, i));
        break;
      }
    std::string k = ConnectedKey(text.c_str(), reinterpret_cast<const uint8_t*>(&mr->DbRec->Dref));
    uint8_t dr[6];
    int f = FindKey(idx, dr, k.data(), unsigned(k.size()));
    r = f == 0 ? KEY_EXIST : f == KEY_NOTEX_ERR ? 0 : KEY_PROC_ERR;
    if (r) break;
  }
  _DelKeyList(&l);
  return r;
}

int IsIdxRef(PMemRec mr) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d || !mr || !mr->DbRec) return 0;
  for (int j = 0; j < d->IfNum && size_t(j) < d->IfDescs.size(); j++) {
    if (!(d->IfDescs[size_t(j)].Status & NDX_nodel)) continue;
    uint8_t dr[6] = {};
    int r = FindKey(d->IfOff + j, dr, reinterpret_cast<const char*>(&mr->DbRec->Dref), 6);
    r = r == 0 ? KEY_EXIST : r == KEY_NOTEX_ERR ? 0 : KEY_PROC_ERR;
    if (r) return r;
  }
  return 0;
}

int RecConnSearch(PMemRec mr, TRecConn* q) {
  TRecConn want = *q, found = 0;
  int r = 0;
  for (TRecConn b = 1; b <= 4; b = TRecConn(b << 1)) {
    if (!(want & b) && !(want & rcAnyConn)) continue;
    r = b == rcBackDrefConn ? IsBackRefConn(mr) : b == rcRefConn ? IsConnIdxRef(mr) : IsIdxRef(mr);
    if (r) {
      found = TRecConn(found | b);
      if ((want & rcAnyConn) || (r != KEY_EXIST && r != errReferencedRecord)) break;
    }
  }
  *q = found;
  return r;
}

void RecIdxInstall() {
  ModRecIdxHook = ModRecIdx;
  DelRecIdxHook = DelRecIdx;
}

void RecIdxUninstall() {
  ModRecIdxHook = NoModRecIdx;
  DelRecIdxHook = NoDelRecIdx;
}

void RecIdxInstallTrHooks() {
  InstallTrHooks();
  FcEndF = FlushAll;
  FcBackF = ResetAndReread;
}
