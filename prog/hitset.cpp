// Hit-set primitives and the owner rule (hitset.h). The set layouts are the index engine's
// (ndx/include/ndx.h); a hit set is an index of the hit-set file.
#include "hitset.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dispstr.h"
#include "proghooks.h"
#include "qvuserstr.h"
#include "thfilter.h"
#include "thowner.h"

namespace {

bool IsSorted(const INDEXFILE* ndx) { return (ndx->ch.status & QTH_sorted) != 0; }

// Copies a key of the set into a TH_KEY_BUF buffer: a text key up to its zero (at most 127
// bytes), a reference key as its 6 bytes.
void CopyKey(const INDEXFILE* ndx, const char* from, char* to) {
  memset(to, 0, TH_KEY_BUF);
  if (ndx->ch.ktype == CSTR_FLD) {
    size_t n = strnlen(from, TH_KEY_MAX);
    memcpy(to, from, n);
  } else {
    memcpy(to, from, sizeof(TDref));
  }
}

bool AddOk(int e) { return e == 0 || e == KEY_EXIST_ERR || e == DREF_EXIST_ERR; }
bool DelOk(int e) { return e == 0 || e == KEY_NOTEX_ERR; }

int OpenTh(int ThNum, INDEXFILE* idx) { return prepare_ndx_ptr(ThNum, idx); }

// The err of the entry changes (hitset.h) for an index call's error e.
void NoteErr(int* err, int e) {
  if (err) *err = ThIndexDamaged(e) ? errBadDbase : 0;
}

int KeyBufferedChange(INDEXFILE* ndx, const TDref* dref, const char* key, int add, int* err) {
  NoteErr(err, 0);
  if (add && IsNullDref(dref)) return 1;  // a set never holds a reference no record can have
  char kb[NDX_MAX_KEYPART + 8] = {};
  if (ndx->ch.ktype == CSTR_FLD)
    memcpy(kb, key, strnlen(key, TH_KEY_MAX));
  else
    memcpy(kb, dref, sizeof(TDref));
  uint8_t d[NDX_MAX_DATA] = {};
  memcpy(d, dref, sizeof(TDref));
  int e = add ? addkey(ndx, d, kb) : deletekey(ndx, d, kb);
  if (add ? AddOk(e) : DelOk(e)) return 1;
  NoteErr(err, e);
  return 0;
}

int InSetOwned(int id, const TDref* ref, unsigned client) {
  if (id >= POSTING_ID)
    if (int e = ThOwnerError(unsigned(id), client, 0, 90, errThCheck))
      return e == errBadDbase ? -1 : 0;
  return FilterInSetIndex(id, ref, ClientNode(client));
}

int ProjAddDel(int th, const TDref* ref, const char* key, int add, int* err) {
  return ThAddDel(th, ref, key, add, err);
}

}  // namespace

uint16_t NeedRecStr(uint16_t fl) {
  if (fl == 0 || (fl & rfFLMASK) == rfNO_NEED) return 0;
  return fl;
}

namespace {

// NewThKind; idx, when given, receives the new set opened as OpenTh would open it (its header as
// its super item holds it), so that a set filled at once is not looked up again.
int MakeTh(uint16_t FormaLista, bool sorted, uint16_t User, INDEXFILE* idx) {
  if (TH_FILE_ID < 0) {
    MI_VAN = NDX_NUM_ERR;
    return -1;
  }
  uint8_t st = uint8_t((sorted ? unsigned(QTH_sorted) : unsigned(NDX_egyedi)) | NDX_life);
  NDX_FHD h;
  int th = makeindex(TH_FILE_ID, -1, sorted ? uint16_t(CSTR_FLD) : uint16_t(DREF_FLD), DREF_FLD,
                     RENDEZ_TBL, FormaLista, st, User, &h);
  if (th < 0) return th;
  ThOwnerMade(th, User);
  if (idx) {
    idx->ch = h;
    idx->ch.wr_flag = ALIVE;
    clearkey(idx);
  }
  return th;
}

}  // namespace

int NewThKind(uint16_t FormaLista, bool sorted, uint16_t User) {
  return MakeTh(FormaLista, sorted, User, nullptr);
}

int ThMakeError() { return ThIndexDamaged(MI_VAN) ? errBadDbase : OTHER_NDX_ERR; }

int NewThSet(uint16_t FormaLista, int Sort, uint16_t User) {
  return NewThKind(FormaLista, NeedRecStr(FormaLista) != 0 || Sort, User);
}

int ThDeleteIndex(int ThNum, int mode) {
  INDEXFILE idx;
  int o = OpenTh(ThNum, &idx);
  int r = it_deleteindex(ThNum, mode);
  // A set there whose walk met a page it could not use, or one whose header's page was refused,
  // stays in the file, in part, for the repair. A write or memory failure is no damage.
  if (ThIndexDamaged(o) || (o == 0 && r != NDX_SLICE_OVER && ThIndexDamaged(r))) PrgDamageMetHook();
  return r;
}

int KillTh(int ThNum) {
  int r = ThDeleteIndex(ThNum, 0);
  if (r == NDX_SLICE_OVER) {
    // The slice is over (or a stop is pending), and inside one packet it stays over: the rest of
    // the walk becomes a kill request of the set's owner, which the hit-set service serves and
    // puts back until it ends (freed subtrees are not visited again).
    INDEXFILE idx;
    if (OpenTh(ThNum, &idx) == 0 && idx.ch.user != 0 && _SendNodeThKill(ThNum, 0, idx.ch.user))
      return 0;
    // No owner to serve it (a parked set) or no packet memory: the walk ends here.
    TPckTimeOver saved = X_PckTimeOver;
    X_PckTimeOver = [] { return 0; };
    r = ThDeleteIndex(ThNum, 0);
    X_PckTimeOver = saved;
  }
  if (r == 0) ThOwnerForget(ThNum);
  return r;
}

int ThKeyStr(INDEXFILE* ndx, const TDref* dref, char* out) {
  memset(out, 0, TH_KEY_BUF);
  if (!IsSorted(ndx)) {
    memcpy(out, dref, sizeof(TDref));
    return 1;
  }
  if (!NeedRecStr(ndx->ch.flista)) return 0;
  char* s = MakeDrefFString(dref, TFormaNum(ndx->ch.flista));
  if (s) {
    memcpy(out, s, xWholePrefix(s, TH_KEY_MAX));
    free(s);
  }
  return 1;
}

bool ThIndexDamaged(int e) {
  return e && e != NDX_NUM_ERR && e != KEY_NOTEX_ERR && e != DREF_NOTEX_ERR && e != DF_WR_ERR &&
         e != NO_MEM_ERR;
}

int ThAddDel2(INDEXFILE* ndx, const TDref* dref, const char* key, int add, int* err) {
  NoteErr(err, 0);
  char made[TH_KEY_BUF];
  if (key) {
    TDref head;
    memcpy(&head, key, sizeof head);
    if (IsNullDref(&head)) return 1;
  } else {
    if (!ThKeyStr(ndx, dref, made)) return 0;
    key = made;
  }
  return KeyBufferedChange(ndx, dref, key, add, err);
}

int AddDrefToTh2(int ThNum, const TDref* Dref, const TDref* Drefdref) {
  if (IsNullDref(Dref) || IsNullDref(Drefdref)) return 1;
  INDEXFILE idx;
  if (OpenTh(ThNum, &idx) != 0) return 0;
  char kb[NDX_MAX_KEYPART + 8] = {};
  memcpy(kb, Dref, sizeof(TDref));
  uint8_t d[NDX_MAX_DATA] = {};
  memcpy(d, Drefdref, sizeof(TDref));
  return AddOk(addkey(&idx, d, kb)) ? 1 : 0;
}

int ThAddDel(int ThNum, const TDref* dref, const char* key, int add, int* err) {
  NoteErr(err, 0);
  INDEXFILE idx;
  if (int e = OpenTh(ThNum, &idx)) {
    NoteErr(err, e);
    return 0;
  }
  if (IsNullDref(dref)) return 1;
  return ThAddDel2(&idx, dref, key, add, err);
}

namespace {

// ThAddRefs into the open set idx.
int AddRefsTo(INDEXFILE* idx, const TDref* refs, size_t n, int32_t* size, int* err) {
  NoteErr(err, 0);
  // The adds keep the cursor's header as they put it into the set's super item.
  auto done = [idx, size] {
    if (size) *size = int32_t(idx->ch.noofrefs);
    return 1;
  };
  if (IsSorted(idx)) {
    for (size_t i = 0; i < n; i++)
      if (!IsNullDref(&refs[i]) && !ThAddDel2(idx, &refs[i], nullptr, 1, err)) return 0;
    return done();
  }
  // A reference set orders its keys by the first four bytes read as a little-endian number,
  // then by the last two bytes (the engine's reference order).
  // The packed form holds all six bytes, so the reference is read back from it.
  auto packed = [](const TDref& r) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&r);
    uint32_t head;
    memcpy(&head, b, 4);
    return (uint64_t(head) << 16) | (uint64_t(b[4]) << 8) | b[5];
  };
  auto before = [&packed](const TDref& a, const TDref& b) { return packed(a) < packed(b); };
  // One run of adds, the set's header put into its super item once at the end.
  auto added = [&done, err](int e) {
    if (e == 0) return done();
    NoteErr(err, e);
    return 0;
  };
  if (std::is_sorted(refs, refs + n, before)) {
    // A key search's hits come in this order already: added as they are.
    auto given = [refs](size_t i, uint8_t* data, char* key) {
      if (IsNullDref(&refs[i])) return false;
      memcpy(data, &refs[i], sizeof(TDref));
      memcpy(key, &refs[i], sizeof(TDref));
      return true;
    };
    return added(addkeys(idx, n, given));
  }
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; i++) keys[i] = packed(refs[i]);
  std::sort(keys.begin(), keys.end());
  auto item = [&keys](size_t i, uint8_t* data, char* key) {
    uint64_t k = keys[i];
    uint32_t head = uint32_t(k >> 16);
    uint8_t b[sizeof(TDref)];
    memcpy(b, &head, 4);
    b[4] = uint8_t(k >> 8);
    b[5] = uint8_t(k);
    TDref d;
    memcpy(&d, b, sizeof d);
    if (IsNullDref(&d)) return false;
    memcpy(data, b, sizeof b);
    memcpy(key, b, sizeof b);
    return true;
  };
  return added(addkeys(idx, keys.size(), item));
}

}  // namespace

int ThAddRefs(int ThNum, const TDref* refs, size_t n, int32_t* size, int* err) {
  if (n == 0) {
    int32_t now = GetThSize(ThNum, err);
    if (size) *size = now;
    return err && *err ? 0 : 1;
  }
  INDEXFILE idx;
  if (int e = OpenTh(ThNum, &idx)) {
    NoteErr(err, e);
    return 0;
  }
  return AddRefsTo(&idx, refs, n, size, err);
}

int NewThFilled(uint16_t FormaLista, int Sort, uint16_t User, const TDref* refs, size_t n,
                int32_t* size, bool* ok, int* err) {
  NoteErr(err, 0);
  INDEXFILE idx;
  int th = MakeTh(FormaLista, NeedRecStr(FormaLista) != 0 || Sort, User, &idx);
  if (th < 0) {
    *ok = false;
    if (err) *err = ThMakeError();
    return th;
  }
  *ok = AddRefsTo(&idx, refs, n, size, err) != 0;
  return th;
}

int ThAddDel3(INDEXFILE* ndx, const TDref* dref, const char* key, int add, int* err) {
  NoteErr(err, 0);
  if (!IsSorted(ndx)) return ThAddDel2(ndx, dref, reinterpret_cast<const char*>(dref), add, err);
  if (!key || !key[0]) return 0;
  if (add || !IsNullDref(dref)) return KeyBufferedChange(ndx, dref, key, add, err);
  for (;;) {
    char kb[NDX_MAX_KEYPART + 8] = {};
    memcpy(kb, key, strnlen(key, TH_KEY_MAX));
    uint8_t d[NDX_MAX_DATA] = {};
    int e = findkey(ndx, d, kb, PONTOS);
    if (e == KEY_NOTEX_ERR || e == DREF_NOTEX_ERR) return 1;
    if (!e) e = deletekey(ndx, d, kb);
    if (e) {
      NoteErr(err, e);
      return 0;
    }
  }
}

int ThEntryChange(INDEXFILE* ndx, const TDref* dref, const char* key, int add, int* err) {
  return KeyBufferedChange(ndx, dref, key ? key : "", add, err);
}

int ThHasEntry(INDEXFILE* ndx, const TDref* dref, const char* key) {
  char kb[NDX_MAX_KEYPART + 8] = {};
  if (ndx->ch.ktype == CSTR_FLD) {
    if (!key || !key[0]) return 0;
    memcpy(kb, key, strnlen(key, TH_KEY_MAX));
  } else {
    memcpy(kb, dref, sizeof(TDref));
  }
  uint8_t d[NDX_MAX_DATA] = {};
  memcpy(d, dref, sizeof(TDref));
  int mode = (ndx->ch.status & NDX_egyedi) ? PONTOS : (PONTOS | REC_DREF);
  int e = findkey(ndx, d, kb, mode);
  return e == 0 ? 1 : ThIndexDamaged(e) ? -1 : 0;
}

namespace {
char g_keybuf[TH_KEY_BUF];

const char* Hand(const INDEXFILE* idx, const uint8_t* d, const char* k, TDref* dref, char* key) {
  CopyKey(idx, k, g_keybuf);
  if (dref) memcpy(dref, d, sizeof(TDref));
  if (key) memcpy(key, g_keybuf, TH_KEY_BUF);
  return g_keybuf;
}
}  // namespace

const char* GetThFirst(int ThNum, TDref* dref, char* key, int* err) {
  NoteErr(err, 0);
  INDEXFILE idx;
  char kb[NDX_MAX_KEYPART + 8] = {};
  uint8_t d[NDX_MAX_DATA] = {};
  int e = OpenTh(ThNum, &idx);
  if (!e) {
    clearkey(&idx);
    e = nextprev_exp(&idx, d, nullptr, kb, 1, 1);
  }
  if (e) {
    NoteErr(err, e);
    return nullptr;
  }
  return Hand(&idx, d, kb, dref, key);
}

const char* GetThNext(int ThNum, const TDref* CurrDref, const char* CurrKey, TDref* NextDref,
                      char* NextKey, int* err) {
  NoteErr(err, 0);
  INDEXFILE idx;
  if (int e = OpenTh(ThNum, &idx)) {
    NoteErr(err, e);
    return nullptr;
  }
  if (!CurrDref) return nullptr;
  char kb[NDX_MAX_KEYPART + 8] = {};
  if (idx.ch.ktype == CSTR_FLD) {
    if (!CurrKey) return nullptr;
    memcpy(kb, CurrKey, strnlen(CurrKey, TH_KEY_MAX));
  } else {
    memcpy(kb, CurrDref, sizeof(TDref));
  }
  uint8_t d[NDX_MAX_DATA] = {};
  memcpy(d, CurrDref, sizeof(TDref));
  int e = findkey(&idx, d, kb, PONTOS | REC_DREF);
  if (!e) e = nextprev_exp(&idx, d, nullptr, kb, 1, 1);
  if (e) {
    NoteErr(err, e);
    return nullptr;
  }
  return Hand(&idx, d, kb, NextDref, NextKey);
}

int32_t GetThSize(int ThNum, int* err) {
  NoteErr(err, 0);
  INDEXFILE idx;
  if (int e = OpenTh(ThNum, &idx)) {
    NoteErr(err, e);
    return 0;
  }
  return int32_t(idx.ch.noofrefs);
}

int _SendNodeThKill(int ThNum, int mod, int node) {
  if (ThNum < SPECNDX_ID && ThNum != TH_KILL_ALL) return 0;
  struct __attribute__((packed)) {
    uint16_t Code, Num, Th;
  } body = {uint16_t(mod ? srThKillItem : srThKill), 1, uint16_t(ThNum)};
  static_assert(sizeof body == 6, "kill request");
  PPacket p = _AllocPacket(sizeof body);
  if (!p) return 0;
  memcpy(p, &body, sizeof body);
  GetPacketMem(p)->client = uint16_t(node + CLIENT_ON_BEHALF);
  PrgPutBackHook(p);
  return 1;
}

int _SendThKill(int ThNum, int mod) { return _SendNodeThKill(ThNum, mod, PrgActNodeHook()); }

int SendDeleteindex(int Ndx, int mod) {
  if (Ndx == -1) return 0;
  if (!mod) {
    if (Ndx >= SPECNDX_ID) _SendThKill(Ndx, 0);
    return 0;
  }
  if (Ndx < SPECNDX_ID) return 0;
  int old = UresCsere(Ndx);
  if (old < 0) return -1;
  _SendThKill(old, 0);
  return 0;
}

int ThOwnerError(unsigned ThNum, unsigned user, int bad_ok, unsigned hely, int refused) {
  ThNum &= 0x7FFF;
  user = ClientNode(user);
  if (ThNum == TH_NONE || ThNum < POSTING_ID) return 0;
  if (ThNum < SPECNDX_ID) {
    PrgTestLine("Halmaz hiba:%u/%d@%u", ThNum, NDX_NUM_ERR, hely);
    return refused;
  }
  INDEXFILE idx;
  int e = OpenTh(int(ThNum), &idx);
  if (e == NDX_NUM_ERR) {
    if (bad_ok) return 0;
    PrgTestLine("Halmaz torolt:%u:tulaj:%u@%u", ThNum, user, hely);
    return refused;
  }
  if (e) {
    PrgTestLine("Halmaz hiba:%u/%d@%u", ThNum, e, hely);
    return ThIndexDamaged(e) ? errBadDbase : refused;
  }
  if (user == 0 || idx.ch.user != user) {  // 0: a parked set, which no node owns
    PrgTestLine("Halmaz:%u:tulaj:%u/%u@%u", ThNum, unsigned(idx.ch.user), user, hely);
    return refused;
  }
  return 0;
}

int CheckThOwner(unsigned ThNum, unsigned user, int bad_ok, unsigned hely) {
  return ThOwnerError(ThNum, user, bad_ok, hely, 1) == 0 ? 1 : 0;
}

void HitSetInstall() {
  NewTh = NewThSet;
  ProjNewThHook = NewThSet;
  ProjThAddDelHook = ProjAddDel;
  FilterInSetHook = InSetOwned;
}
