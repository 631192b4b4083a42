// Key lists of records, their differences, reference lists, main-field keys and key listings.
#include "keylist.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fab_dbrec.h"
#include "fldlist.h"
#include "labchk.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "qvuserstr.h"

// Turns the field values of a database record into sorted lists of counted keys, and compares two
// versions of a record by those lists. A list keeps packed items in Keys and their sorted order in
// KeyBegOffs, so an insertion moves offsets and not key bytes. Values pass from a field list
// through conversion and optional cutting into KeyAdd, which finds the place with Search and
// appends the item. Search leaves its result in ItemIdx, and the insertion or deletion that
// follows depends on it. The comparison functions must agree on one order, because both the binary
// search and the merge of two lists rely on it.
const TDref NullDref{};
// A negative value means no limit. Zero makes each Grow call fail, and a positive value counts
// down: with 2, two calls go through and the third returns null.
int g_KeyListGrowLimit = -1;

namespace {

void* Grow(void* p, uint32_t len) {
  if (g_KeyListGrowLimit == 0) return nullptr;
  if (g_KeyListGrowLimit > 0) g_KeyListGrowLimit--;
  return ExpDinMem(static_cast<void**>(p), len);
}
template <class T>
void* GrowT(T** p, uint32_t len) {
  // The block may move when it grows, so the pointer is passed through a local void* and written
  // back to the typed field. The return value is the start of the new space, or null.
  void* v = *p;
  void* r = Grow(&v, len);
  *p = static_cast<T*>(v);
  return r;
}

inline int Sign(int x) { return x < 0 ? -1 : x > 0; }

// The key of kp as it is stored: at most 255 bytes; a longer text key is cut on a whole
// character and keeps its terminator.
void StoredKey(const TKeyCutPar* kp, const char** key, unsigned* len, std::string* tmp) {
  *key = kp->ProcKey;
  *len = kp->ProcKeyLen;
  if (*len <= 255) return;
  // A zero last byte marks the key as text. Its limit is 254 and not 255, since the terminator is
  // added back after the cut and KeyLen is stored in one byte.
  bool text = kp->ProcKey[kp->ProcKeyLen - 1] == 0;
  unsigned lim = text ? 254 : 255, i = 0;
  if (text) {
    while (i < lim) {
      // Byte 3 opens a two-byte character. The test against ProcKeyLen - 1 keeps the terminator
      // from being taken as its second half. With such a pair at 253 and 254 the loop stops at i =
      // 253, and the stored key is 254 bytes with its terminator.
      unsigned l = (uint8_t(kp->ProcKey[i]) == 3 && i + 1 < kp->ProcKeyLen - 1) ? 2 : 1;
      if (i + l > lim) break;
      i += l;
    }
  } else {
    i = lim;
  }
  // The cut key lives in the caller's tmp, so *key is valid only while tmp is alive and unchanged.
  tmp->assign(kp->ProcKey, i);
  if (text) tmp->push_back('\0');
  *key = tmp->data();
  *len = unsigned(tmp->size());
}

int CmpKeys(int idx, bool coll, const char* a, unsigned al, const char* b, unsigned bl) {
  // The same bytes are the same key by any collation.
  if (coll) return al == bl && memcmp(a, b, al) == 0 ? 0 : Sign(KeyListKeyCmp(idx, a, al, b, bl));
  // Without collation the common prefix decides by bytes, and on a tie the shorter key comes
  // first: "ab" sorts before "abc".
  unsigned n = al < bl ? al : bl;
  if (int c = memcmp(a, b, n)) return Sign(c);
  return al < bl ? -1 : al > bl;
}

// The order is index, then extra bytes, then key, the same as in ItemCmp. Changing one without the
// other would break DiffKeyList, which merges lists that were sorted by this function.
int CmpSearch(const TKeyCutPar* kp, const char* key, unsigned len, const TKeyItem* it) {
  // The searched index is narrowed to int16_t because KeyAdd stores it that way.
  if (int c = Sign(int(int16_t(kp->IdxFile)) - int(it->IdxFile))) return c;
  if (kp->ExtDrefSize) {
    unsigned n = kp->ExtDrefSize < it->DrefLen ? kp->ExtDrefSize : it->DrefLen;
    if (int c = memcmp(kp->ExtDref, KeyItemExtra(it), n)) return Sign(c);
  }
  return CmpKeys(kp->IdxFile, kp->IsIndex != 0, key, len, KeyItemKey(it), it->KeyLen);
}

// SearchItem: 0 when found (ItemIdx at it), else ItemIdx is the insertion position.
int Search(PKeyList l, const TKeyCutPar* kp, const char* key, unsigned len) {
  int lo = 0, up = l->KeyNum;
  // The search starts at the position of the last one, so runs of nearby keys are found quickly.
  // That position may lie past the end or the list may be empty, hence the two clamps.
  int probe = l->ItemIdx;
  if (probe >= up) probe = up - 1;
  if (probe < 0) probe = 0;
  int c = 1;
  while (lo < up) {
    c = CmpSearch(kp, key, len, KeyListItem(l, unsigned(probe)));
    if (c == 0) break;
    if (c < 0)
      up = probe;
    else
      lo = probe + 1;
    // When the loop ends without a match, lo equals up and probe is the insertion position. With
    // three items, ItemIdx 2 and a key above them all, lo becomes 3 and so does probe. An empty
    // list gives 0.
    probe = (lo + up) / 2;
  }
  l->ItemIdx = int16_t(probe);
  return c;
}

// Takes one occurrence off the item at ItemIdx, so a Search that returned 0 must come directly
// before it. The item itself goes only when its Count reaches zero.
void DelItem(PKeyList l) {
  TKeyItem* it = KeyListItem(l, unsigned(l->ItemIdx));
  if (--it->Count > 0) return;
  uint32_t off = l->KeyBegOffs[l->ItemIdx];
  // This sum must match the size that KeyAdd reserves for an item: header, key and extra bytes.
  uint32_t size = uint32_t(sizeof(TKeyItem)) + it->KeyLen + it->DrefLen;
  memmove(&l->KeyBegOffs[l->ItemIdx], &l->KeyBegOffs[l->ItemIdx + 1],
          size_t(l->KeyNum - l->ItemIdx - 1) * 4);
  ShrinkDinMem(l->KeyBegOffs, 4);
  l->KeyNum--;
  // Key bytes can be given back only when the item is the last one in Keys. Otherwise they stay as
  // an unreferenced gap, since closing it would mean correcting the offsets of the later items.
  if (off + size == uint32_t(DinMemUsed(l->Keys))) ShrinkDinMem(l->Keys, size);
  if (l->ItemIdx >= l->KeyNum && l->KeyNum) l->ItemIdx = int16_t(l->KeyNum - 1);
}

int ItemCmp(const TKeyItem* a, const TKeyItem* b) {
  if (int c = Sign(int(a->IdxFile) - int(b->IdxFile))) return c;
  unsigned n = a->DrefLen < b->DrefLen ? a->DrefLen : b->DrefLen;
  if (n)
    if (int c = memcmp(KeyItemExtra(a), KeyItemExtra(b), n)) return Sign(c);
  // Collation is used only if both items came from an index; otherwise the bytes decide.
  return CmpKeys(a->IdxFile, a->IsIndex && b->IsIndex, KeyItemKey(a), a->KeyLen, KeyItemKey(b),
                 b->KeyLen);
}

// Drops the marked items by packing the remaining offsets in place, which works because k never
// passes i. The order is kept, and the key bytes of dropped items stay in Keys until the list is
// freed. The sum is held at zero if more would be subtracted than it contains.
void Normalize(PKeyList l, const std::vector<uint8_t>& marked, int sum) {
  unsigned k = 0;
  for (unsigned i = 0; i < l->KeyNum; i++)
    if (!marked[i]) l->KeyBegOffs[k++] = l->KeyBegOffs[i];
  if (l->KeyBegOffs) ShrinkDinMem(l->KeyBegOffs, (l->KeyNum - k) * 4);
  l->KeyNum = uint16_t(k);
  l->SumKey = uint16_t(sum >= l->SumKey ? 0 : l->SumKey - sum);
  if (l->ItemIdx >= l->KeyNum) l->ItemIdx = int16_t(l->KeyNum ? l->KeyNum - 1 : 0);
}

// Merges two sorted lists and removes the items they share. With old A, B and new B, C, A is
// passed over, B is marked in both, and A and C remain. Counts don't have to match: a key held
// twice in the old list and once in the new one leaves both.
void DiffKeyList(PKeyList o, PKeyList n) {
  // The marks of both lists, kept per thread from change to change: no allocation per change.
  thread_local std::vector<uint8_t> mo, mn;
  mo.assign(o->KeyNum, 0);
  mn.assign(n->KeyNum, 0);
  int so = 0, sn = 0;
  unsigned i = 0, j = 0;
  while (i < o->KeyNum && j < n->KeyNum) {
    TKeyItem* a = KeyListItem(o, i);
    TKeyItem* b = KeyListItem(n, j);
    int c = ItemCmp(a, b);
    if (c < 0) {
      i++;
    } else if (c > 0) {
      j++;
    } else {
      mo[i] = mn[j] = 1;
      so += a->Count;
      sn += b->Count;
      i++;
      j++;
    }
  }
  Normalize(o, mo, so);
  Normalize(n, mn, sn);
}

// State shared between ConvFieldToKey and its callback AddDrefStr. The callback sets called, and
// copies the reference into ref so that ExtDref points at memory that outlasts the callback.
struct ConvCtx {
  TKeyCutPar* kp;
  TFieldType type;
  bool called;
  TDref ref;
};

int AddKeyToLst(TKeyCutPar* kp) {
  // With a cutting mode the value goes to the cutter; without one it is handed whole to KeyProcFn.
  if (kp->CutMode) return it_key_cut_field(kp);
  return kp->KeyProcFn(kp);
}

int AddDrefStr(const char* text, unsigned len, const TDref* ref, void* par) {
  ConvCtx* c = static_cast<ConvCtx*>(par);
  c->called = true;
  memcpy(&c->ref, ref, sizeof(TDref));
  c->kp->ExtDref = &c->ref;
  // A null text still records the reference and the call. ConvFieldToKey then sees that no key was
  // added and stores the empty key under this reference.
  if (!text) return 0;
  c->kp->ProcKey = const_cast<char*>(text);
  c->kp->ProcKeyLen = len;
  return AddKeyToLst(c->kp);
}

// ConvFieldToKey: the value at ProcKey/ProcKeyLen, converted by ConvMode, into the list.
int ConvFieldToKey(TKeyCutPar* kp, TFieldType type) {
  if (kp->ConvMode & kcmIndirect) {
    // A value too short to hold a reference gives no key and is not an error.
    if (kp->ProcKeyLen < sizeof(TDref)) return 0;
    TDref d;
    memcpy(&d, kp->ProcKey, sizeof d);
    ConvCtx c{kp, type, false, d};
    PKeyList l = static_cast<PKeyList>(kp->PPar);
    // KeyAdd raises SumKey for a new key and for a repeated one alike, so an unchanged sum after
    // the call shows that no key was made.
    uint16_t before = l->SumKey;
    int r = MakeDrefMainString(&d, AddDrefStr, &c);
    if (r || !c.called || l->SumKey != before) return r;
    // EMPTY_KEY_LEN includes the terminator. The empty key goes straight to KeyProcFn and so is
    // never cut.
    std::string e(EmptyKey(), EMPTY_KEY_LEN);
    kp->ExtDref = &c.ref;
    kp->ProcKey = &e[0];
    kp->ProcKeyLen = EMPTY_KEY_LEN;
    return kp->KeyProcFn(kp);
  }
  char buf[80];
  if (kp->ConvMode & kcmCoded) {
    // An empty value is treated as code 0.
    uint8_t code = kp->ProcKeyLen ? uint8_t(kp->ProcKey[0]) : 0;
    const std::vector<const char*>* l = Dbase_CodeList(DbaseInfo, kp->CodeConv);
    std::string own;
    if (l && code < l->size() && (*l)[code]) {
      // The text is built in own first, because buf is refilled below with the shortened form.
      own = UnicodeToVarkona(IsoToUnicode((*l)[code]));
    } else {
      FieldToStr(&code, FldTypeBase(type), nullptr, buf, sizeof buf);
      own = buf;
    }
    // 79 bytes and the terminator, on a whole character.
    const size_t i = xWholePrefix(own.c_str(), sizeof buf - 1);
    memcpy(buf, own.data(), i);
    buf[i] = 0;
    kp->ProcKey = buf;
    kp->ProcKeyLen = uint32_t(i + 1);
  }
  // A value stored directly in an index of this kind has no reference of its own, so a null
  // reference fills the extra bytes that the indirect keys use.
  if (kp->ConvMode & kcmPseInd) kp->ExtDref = &NullDref;
  return AddKeyToLst(kp);
}

// The index mode of a number; null (no cutting) for a number that names none.
PIndInfo ModeOf(int mode) { return mode >= -1 ? Dbase_IndexMode(DbaseInfo, mode) : nullptr; }

// Makes the keys of the listed fields into l. It frees the field list on success and on failure,
// and on failure it also deletes l, so a caller has nothing of this list left to clean up.
int _CreateKeyList(PMemRec mr, TFldLstProc* fp, PKeyList l) {
  const TFldLstItem* items = FldLstItems(fp->FldList);
  uint8_t* packet = reinterpret_cast<uint8_t*>(mr->DbRec);
  int r = 0;
  // The list is sorted by index: its description is looked up once per run of items.
  int ndFor = -1;
  PNdxDesc nd = nullptr;
  for (int i = 0; i < fp->FldList.ItemNum && !r; i++) {
    const TFldLstItem& it = items[i];
    if (it.IdxFile == -1) continue;
    // A new parameter block for each item keeps conversion flags and the extra size from leaking
    // into the next one.
    TKeyCutPar kp;
    kp.PPar = l;
    kp.KeyProcFn = KeyAdd;
    kp.IdxFile = it.IdxFile;
    kp.IsIndex = 1;
    // The key points directly into the record, so mr must stay unchanged while the keys are made.
    kp.ProcKey = reinterpret_cast<char*>(packet + it.FldOffs);
    kp.ProcKeyLen = it.FldLen;
    if (it.IdxFile != ndFor) {
      nd = Dbase_NdxDesc(DbaseInfo, it.IdxFile);
      ndFor = it.IdxFile;
    }
    TFieldType t = TFieldType(it.FieldType);
    int mode = it.Mode;
    bool indirect = false;
    if (nd && (nd->Status & NDX_kapcsolodo)) {
      kp.ExtDrefSize = 6;
      if (TFieldType(t & 0x7FFF) == DREF_FLD) {
        // The text comes from the referenced record, so the index's default mode decides the
        // cutting and not the mode of the reference field.
        mode = int8_t(nd->DefIdxMode);
        kp.ConvMode = kcmIndirect;
        indirect = true;
      } else {
        kp.ConvMode = kcmPseInd;
      }
    }
    // A code is replaced by its text only when the item names no cutting mode and the index has
    // text keys. Otherwise the stored value itself becomes the key.
    if (!indirect && mode < -1 && IsCodedType(FldTypeBase(t)) && nd &&
        TFieldType(nd->KeyType & 0x7FFF) == CSTR_FLD) {
      kp.CodeConv = uint8_t(t & 0xFF);
      kp.ConvMode |= kcmCoded;
    }
    kp.CutMode = ModeOf(mode);
    if (kp.CutMode) kp.ConvMode |= kcmKeyProc;
    r = ConvFieldToKey(&kp, t);
  }
  FreeLst(&fp->FldList);
  if (r) _DelKeyList(l);
  return r;
}

// Drops (IdxFile -1) the items of every index whose items are the same in the field lists of both
// versions: as many, and pairwise equal (FldComp: mode, type and value bytes). The lists are sorted
// by index first, so each index is one run in each.
void SkipEqualIndexes(PMemRec oldmr, TLstHnd* o, PMemRec newmr, TLstHnd* n) {
  TFldLstItem* oi = static_cast<TFldLstItem*>(o->Lst);
  TFldLstItem* ni = static_cast<TFldLstItem*>(n->Lst);
  // Items hold offsets and not values, so these shared bases must be set before the first FldComp
  // call. The left argument is always from the old list and the right one from the new.
  _DbRec1Base = reinterpret_cast<const uint8_t*>(oldmr->DbRec);
  _DbRec2Base = reinterpret_cast<const uint8_t*>(newmr->DbRec);
  // Returns the position just past the run that starts at k. It reads it[k] first, so k must be
  // below num.
  auto runEnd = [](const TFldLstItem* it, int k, int num) {
    int idx = it[k].IdxFile;
    while (k < num && it[k].IdxFile == idx) k++;
    return k;
  };
  int i = 0, j = 0;
  while (i < o->ItemNum && j < n->ItemNum) {
    // The difference wraps to 16 bits: for indexes 1 and 3 it is 65534, which becomes -2, so the
    // old run is passed over.
    int c = int(int16_t(uint16_t(oi[i].IdxFile) - uint16_t(ni[j].IdxFile)));  // FldComp's order
    if (c < 0) {
      i = runEnd(oi, i, o->ItemNum);
      continue;
    }
    if (c > 0) {
      j = runEnd(ni, j, n->ItemNum);
      continue;
    }
    int ie = runEnd(oi, i, o->ItemNum), je = runEnd(ni, j, n->ItemNum);
    bool same = ie - i == je - j;
    for (int k = 0; same && k < ie - i; k++) same = FldComp(&oi[i + k], &ni[j + k]) == 0;
    if (same) {
      // Items are marked and not removed, so the positions and ItemNum stay valid; _CreateKeyList
      // skips the marked ones.
      for (int k = i; k < ie; k++) oi[k].IdxFile = -1;
      for (int k = j; k < je; k++) ni[k].IdxFile = -1;
    }
    i = ie;
    j = je;
  }
}

// Collects whole texts into the plain list given as par. A text that comes twice is one item with
// a higher Count, so MainFieldKeys cuts it once for each index. A null text adds nothing.
int AddDrefExistStr(const char* text, unsigned len, const TDref*, void* par) {
  if (!text) return 0;
  TKeyCutPar kp;
  kp.PPar = par;
  kp.KeyProcFn = KeyAdd;
  kp.ProcKey = const_cast<char*>(text);
  kp.ProcKeyLen = len;
  return KeyAdd(&kp);
}

// Adds one line (with its terminator) to a strings list; false when memory runs out.
bool AddLine(PKeyList s, const std::string& line, unsigned reserve) {
  // The offset is taken before growing. It stays right even if the block moves, which a pointer
  // would not.
  uint32_t off = uint32_t(DinMemUsed(s->Keys));
  char* at = static_cast<char*>(GrowT(&s->Keys, reserve));
  if (!at) return false;
  // The whole reserve is taken first and the unused end given back. With a reserve of 17, a 6-byte
  // line keeps 7 bytes and returns 10, while a 20-byte line is cut to 16 and its terminator.
  size_t n = line.size() + 1 < reserve ? line.size() + 1 : reserve;
  memcpy(at, line.c_str(), n);
  at[n - 1] = 0;
  ShrinkDinMem(s->Keys, uint32_t(reserve - n));
  uint32_t* o = static_cast<uint32_t*>(GrowT(&s->KeyBegOffs, 4));
  if (!o) {
    // Takes the text back if its offset can't be stored, so Keys and KeyBegOffs still describe the
    // same lines.
    ShrinkDinMem(s->Keys, uint32_t(n));
    return false;
  }
  *o = off;
  s->KeyNum++;
  return true;
}

// The first bytes of an own-set text that fit n bytes, on a whole character.
std::string OwnPrefix(const char* s, size_t len, size_t n) {
  size_t i = 0;
  while (i < len && s[i]) {
    size_t l = (uint8_t(s[i]) == 3 && i + 1 < len && s[i + 1]) ? 2 : 1;
    // A two-byte character that would cross the limit is left out whole: with n = 5 and a pair
    // starting at 4, the result has 4 bytes.
    if (i + l > n) break;
    i += l;
  }
  return std::string(s, i);
}

}  // namespace

const char* EmptyKey() {
  static const std::string k = [] {
    std::string s = UnicodeToVarkona(std::wstring(VK_EMPTY_KEY_TEXT));
    // The text is padded with zero bytes or cut to this size, so with the terminator exactly
    // EMPTY_KEY_LEN bytes can be read. The string is built once and the pointer stays valid
    // afterwards.
    s.resize(EMPTY_KEY_LEN - 1);
    return s;
  }();
  return k.c_str();
}

// Only clears the fields and frees nothing. A list that still owns its blocks must go through
// _DelKeyList, or they are lost.
void ResetKeyList(PKeyList l) { *l = TKeyList(); }

void _DelKeyList(PKeyList l) {
  FreeDinMem(&l->KeyBegOffs);
  FreeDinMem(&l->Keys);
  ResetKeyList(l);
}

// Adds the key in kp to the list in PPar. A key already there only raises Count and SumKey; a new
// one is appended to Keys and its offset inserted at ItemIdx. When memory runs out, the items and
// counts stay as they were.
int KeyAdd(TKeyCutPar* kp) {
  PKeyList l = static_cast<PKeyList>(kp->PPar);
  const char* key;
  unsigned len;
  std::string tmp;
  StoredKey(kp, &key, &len, &tmp);
  if (Search(l, kp, key, len) == 0) {
    l->SumKey++;
    KeyListItem(l, unsigned(l->ItemIdx))->Count++;
    return 0;
  }
  // ItemIdx is an i16: a list never grows past its range.
  if (l->KeyNum >= 0x7FFF) return erMEM_ALLOC;
  uint32_t off = uint32_t(DinMemUsed(l->Keys));
  uint32_t size = uint32_t(sizeof(TKeyItem)) + len + kp->ExtDrefSize;
  char* at = static_cast<char*>(GrowT(&l->Keys, size));
  if (!at) return erMEM_ALLOC;
  if (!GrowT(&l->KeyBegOffs, 4)) {
    // The first growth is undone when the second fails, so no item bytes remain without an offset.
    ShrinkDinMem(l->Keys, size);
    return erMEM_ALLOC;
  }
  TKeyItem h;
  h.IdxFile = int16_t(kp->IdxFile);
  // The length fits one byte because StoredKey limits it to 255.
  h.KeyLen = uint8_t(len);
  h.DrefLen = kp->ExtDrefSize;
  h.Count = 1;
  h.IsIndex = kp->IsIndex;
  memcpy(at, &h, sizeof h);
  memcpy(at + sizeof h, key, len);
  if (kp->ExtDrefSize) memcpy(at + sizeof h + len, kp->ExtDref, kp->ExtDrefSize);
  // Opens a gap for the new offset. This shift alone keeps the sorted order, as the items in Keys
  // stand in order of arrival.
  memmove(&l->KeyBegOffs[l->ItemIdx + 1], &l->KeyBegOffs[l->ItemIdx],
          size_t(l->KeyNum - l->ItemIdx) * 4);
  l->KeyBegOffs[l->ItemIdx] = off;
  l->KeyNum++;
  l->SumKey++;
  return 0;
}

// Adds a key to the PPar list unless the PPar2 list holds it, in which case one occurrence there
// is cancelled instead. The cancelled key still counts in SumKey of its own list. A null or empty
// PPar2 makes this a plain KeyAdd.
int DiffKeyAdd(TKeyCutPar* kp) {
  PKeyList other = static_cast<PKeyList>(kp->PPar2);
  const char* key;
  unsigned len;
  std::string tmp;
  StoredKey(kp, &key, &len, &tmp);
  if (other && other->KeyNum && Search(other, kp, key, len) == 0) {
    DelItem(other);
    static_cast<PKeyList>(kp->PPar)->SumKey++;
    return 0;
  }
  return KeyAdd(kp);
}

int CreateKeyList(PMemRec mr, PKeyList l) {
  ResetKeyList(l);
  // No record is not an error: the list stays empty.
  if (!mr || !mr->DbRec) return 0;
  TFldLstProc fp;
  fp.MemRec = mr;
  if (int r = MakeFldLst(&fp)) return r;
  return _CreateKeyList(mr, &fp, l);
}

// The difference is taken between whole key lists: a key leaves only when no value of the new
// version gives it any more, whichever field, repetition or spelling gave it before. Removing the
// unchanged values first would lose the keys that a changed value shared with an unchanged one.
// An index whose values are the same in both versions gives both the same keys, which the
// difference cancels whole (keys, counts and key sum alike): its keys are not made at all
// (SkipEqualIndexes). So only the indexes whose values changed are cut, each with all its values.
int CreateDiffKeyList(PMemRec oldmr, PKeyList oldl, PMemRec newmr, PKeyList newl) {
  ResetKeyList(oldl);
  ResetKeyList(newl);
  TFldLstProc fo, fn;
  fo.MemRec = oldmr;
  fn.MemRec = newmr;
  if (int r = _MakeFldLst(&fo, nullptr)) return r;
  if (int r = _MakeFldLst(&fn, nullptr)) {
    FreeLst(&fo.FldList);
    return r;
  }
  // SkipEqualIndexes reads through both records, so it runs only when both versions have items.
  if (fo.FldList.ItemNum && fn.FldList.ItemNum)
    SkipEqualIndexes(oldmr, &fo.FldList, newmr, &fn.FldList);
  int r = fo.FldList.ItemNum ? _CreateKeyList(oldmr, &fo, oldl) : 0;
  // _CreateKeyList has already freed the list if it ran; this call covers the case where the list
  // had no items and it was not called.
  FreeLst(&fo.FldList);
  if (r) {
    FreeLst(&fn.FldList);
    return r;
  }
  r = fn.FldList.ItemNum ? _CreateKeyList(newmr, &fn, newl) : 0;
  FreeLst(&fn.FldList);
  if (r) {
    // The failed call has deleted newl itself, but the finished old list must be dropped here.
    _DelKeyList(oldl);
    return r;
  }
  DiffKeyList(oldl, newl);
  return 0;
}

PRecBackDesc GetBackRefDesc(TDB_rt rt) { return Dbase_RtBackDesc(DbaseInfo, rt); }

// Lists the references that left the record in oldl and those that arrived in newl. Either version
// may be missing. On an error both lists come back empty, and a list that ends with no items has
// its blocks freed.
int MakeDiffRefList(PMemRec oldmr, PKeyList oldl, PMemRec newmr, PKeyList newl) {
  ResetKeyList(oldl);
  ResetKeyList(newl);
  // File and record type are taken from whichever version has data, the old one first.
  PMemRec any = oldmr && oldmr->DbRec ? oldmr : newmr;
  if (!any || !any->DbRec) return 0;
  if (oldmr && !oldmr->DbRec) oldmr = nullptr;
  if (newmr && !newmr->DbRec) newmr = nullptr;
  uint8_t df = _memrec_file(any);
  TKeyCutPar kp;
  kp.KeyProcFn = DiffKeyAdd;
  kp.ExtDrefSize = 4;
  TDB_rt rts[2] = {TDB_rt(SYS_rt), TDB_rt(_memrec_rt(any))};
  int r = 0;
  for (int pass = 0; pass < 2 && !r; pass++) {
    // A record of the system type has been handled in the first pass; a second one would enter its
    // references twice.
    if (pass == 1 && rts[1] == SYS_rt) break;
    PRecBackDesc bd = GetBackRefDesc(rts[pass]);
    if (!bd) continue;
    for (const TBackRefDesc& e : bd->Desc) {
      if (r) break;
      // 0xFF in UseDfile accepts a record of any file.
      if (e.UseDfile != 0xFF && e.UseDfile != df) continue;
      // These four bytes become the extra part of the key, so the same target reached through
      // different fields stays two separate items.
      uint8_t entry[4] = {e.UseDfile, e.FldNo, e.Dfile, e.BackFldNo};
      kp.IdxFile = e.Dfile;
      kp.ExtDref = entry;
      TRepWalk wa, wb;
      StartRepWalk(oldmr, e.FldNo, &wa);
      StartRepWalk(newmr, e.FldNo, &wb);
      while (!r) {
        unsigned sa = 0, sb = 0;
        char* pa = static_cast<char*>(NextRep(&wa, &sa));
        char* pb = static_cast<char*>(NextRep(&wb, &sb));
        if (!pa && !pb) break;
        // Repetitions are compared by position, and equal ones are skipped. Moved ones cancel in
        // DiffKeyAdd: with old A, B and new B, C, the first step stores A and B, the second finds
        // old B in newl and removes it, then adds C.
        if (pa && pb && sa == sb && memcmp(pa, pb, sa) == 0) continue;
        auto take = [&](char* v, unsigned s) {
          // Byte 3 of the value is compared with the target file, and 0xFF in Dfile accepts any.
          return v && s >= sizeof(TDref) && (e.Dfile == 0xFF || uint8_t(v[3]) == e.Dfile);
        };
        if (take(pa, sa)) {
          kp.PPar = oldl;
          kp.PPar2 = newl;
          kp.ProcKey = pa;
          kp.ProcKeyLen = sizeof(TDref);
          r = DiffKeyAdd(&kp);
        }
        if (!r && take(pb, sb)) {
          kp.PPar = newl;
          kp.PPar2 = oldl;
          kp.ProcKey = pb;
          kp.ProcKeyLen = sizeof(TDref);
          r = DiffKeyAdd(&kp);
        }
      }
    }
  }
  if (r) {
    _DelKeyList(oldl);
    _DelKeyList(newl);
    return r;
  }
  if (!oldl->KeyNum) _DelKeyList(oldl);
  if (!newl->KeyNum) _DelKeyList(newl);
  return 0;
}

// Works in two steps: the main-field texts are gathered in work, then each is cut for each index
// in inv with that index's default mode. If inv is null or there are no texts, l stays empty. The
// work list is freed on each path that reaches the end.
int MainFieldKeys(PKeyList l, PMemRec mr, const TInvRefList* inv, TDrefList* drefs, TDbRecLst* recs,
                  PDbRec newrec) {
  ResetKeyList(l);
  TKeyList work;
  int r = MakeMainFields(mr, AddDrefExistStr, &work, 0, drefs, recs, newrec);
  if (!r && work.KeyNum && inv) {
    for (TDB_if idx : inv->If) {
      PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, idx);
      // For an index without a description, -2 makes ModeOf return null, so the text is stored
      // uncut.
      int mode = nd ? int8_t(nd->DefIdxMode) : -2;
      for (unsigned i = 0; i < work.KeyNum && !r; i++) {
        TKeyItem* it = KeyListItem(&work, i);
        std::string v(KeyItemKey(it), it->KeyLen);
        TKeyCutPar kp;
        kp.PPar = l;
        kp.KeyProcFn = KeyAdd;
        kp.IdxFile = idx;
        kp.IsIndex = 1;
        kp.CutMode = ModeOf(mode);
        kp.ProcKey = &v[0];
        kp.ProcKeyLen = uint32_t(v.size());
        r = AddKeyToLst(&kp);
      }
      if (r) break;
    }
  }
  _DelKeyList(&work);
  if (r) _DelKeyList(l);
  return r;
}

int CreateKeyStrs(PKeyList keys, PKeyList strs, uint8_t width) {
  ResetKeyList(strs);
  // Lines are at least 16 bytes wide; w + 1 below leaves room for the terminator.
  unsigned w = width < 16 ? 16 : width;
  bool full = false;
  if (!keys || keys->KeyNum == 0) {
    std::string e = UnicodeToVarkona(std::wstring(VK_EMPTY_LIST_TEXT));
    if (!AddLine(strs, e, w + 1)) {
      _DelKeyList(strs);
      return erMEM_ALLOC;
    }
    return 0;
  }
  // This start value is outside the 16-bit range of stored indexes, so the first item always gets
  // a heading.
  int prev = 0x7FFFFFFF;
  for (unsigned i = 0; i < keys->KeyNum && !full; i++) {
    const TKeyItem* it = KeyListItem(keys, i);
    PNdxDesc nd = Dbase_NdxDesc(DbaseInfo, it->IdxFile);
    if (it->IdxFile != prev) {
      prev = it->IdxFile;
      const char* name = "";
      if (DbaseInfo) {
        long k = long(it->IdxFile) - DbaseInfo->IfOff;
        if (k >= 0 && size_t(k) < DbaseInfo->IfLNames.size() && DbaseInfo->IfLNames[size_t(k)])
          name = DbaseInfo->IfLNames[size_t(k)];
      }
      const char* suffix = nd && (nd->Status & NDX_egyedi) ? " egyedi index>" : " index>";
      int nl = int(strlen(name));
      if (nl > int(w) - 1) nl = int(w) - 1;
      int sl = int(strlen(suffix));
      // The longer suffix is 14 bytes, and with the opening bracket that makes 15. If the name
      // doesn't leave that much, the suffix is cut: with w = 16 and a 10-byte name, 5 bytes of it
      // remain and the heading is exactly 16.
      if (nl + 15 > int(w)) sl = std::min(sl, int(w) - nl - 1);
      char iso[300];
      snprintf(iso, sizeof iso, "%c%.*s%.*s", '<', nl, name, sl, suffix);
      if (!AddLine(strs, UnicodeToVarkona(IsoToUnicode(iso)), w + 1)) {
        full = true;
        break;
      }
    }
    char head[16];
    snprintf(head, sizeof head, "%d ", int(it->Count));
    std::string line = head;
    // The count takes its part of the width first: "3 " in a line of 16 leaves 14 bytes for the
    // key.
    size_t rest = w > line.size() ? w - line.size() : 0;
    TFieldType kt = nd ? TFieldType(nd->KeyType & 0x7FFF) : TFieldType(CSTR_FLD);
    if (kt == CSTR_FLD) {
      line += OwnPrefix(KeyItemKey(it), it->KeyLen, rest);
    } else {
      std::vector<char> buf(rest + 1);
      // The key is copied into a zeroed buffer, so FieldToStr finds zeros after a key shorter than
      // its type needs.
      char pad[264] = {};
      memcpy(pad, KeyItemKey(it), it->KeyLen);
      FieldToStr(pad, kt, nullptr, buf.data(), unsigned(rest + 1));
      line += buf.data();
    }
    if (!AddLine(strs, line, w + 1)) full = true;
  }
  // Running out of memory still succeeds if at least one line was stored. The list is then ended
  // by a line of three quote marks, written over the last line whose start has 4 bytes of capacity
  // after it, so no new memory is needed.
  if (full) {
    if (strs->KeyNum == 0) {
      _DelKeyList(strs);
      return erMEM_ALLOC;
    }
    int32_t cap = DinMemCapacity(strs->Keys);
    int k = strs->KeyNum - 1;
    while (k >= 0 && int64_t(strs->KeyBegOffs[k]) + 4 > cap) k--;
    if (k < 0) k = 0;
    uint32_t off = strs->KeyBegOffs[k];
    memcpy(strs->Keys + off, "\"\"\"", 4);
    ShrinkDinMem(strs->KeyBegOffs, uint32_t(strs->KeyNum - k - 1) * 4);
    strs->KeyNum = uint16_t(k + 1);
    ShrinkDinMem(strs->Keys, uint32_t(DinMemUsed(strs->Keys)) - (off + 4));
  }
  return 0;
}

// Builds a temporary key list, lists it as text and frees it. The width is clamped to 0..255 to
// fit a byte, so 300 becomes 255, and CreateKeyStrs raises small values to 16. If the keys can't
// be made, strs and *size are left untouched.
int MakeKeyStrs(PMemRec mr, PKeyList strs, uint32_t* size, int width) {
  TKeyList keys;
  if (int r = CreateKeyList(mr, &keys)) return r;
  int r = CreateKeyStrs(&keys, strs, uint8_t(width < 0 ? 0 : width > 255 ? 255 : width));
  _DelKeyList(&keys);
  if (size) *size = uint32_t(DinMemUsed(strs->Keys));
  return r;
}
