// Key lists: the index keys of one record (or the difference of two versions), sorted the way the
// indexes sort them, with a count per key. Built from the field list (fldlist.h) by converting each
// value (coded values to their text, references to the main strings of the record they name) and
// cutting it by the index mode (keycut.h). The same list type carries the reference lists of the
// back-reference upkeep, the main-field keys of connected indexes and the key listing for clients.
#pragma once
#include <cstdint>

#include "dbdesc.h"
#include "dref.h"
#include "keycut.h"
#include "labrec.h"
#include "mainstr.h"

// One item in Keys, packed little-endian (sent to clients as it is): the head, KeyLen key bytes,
// DrefLen extra bytes.
#pragma pack(push, 1)
struct TKeyItem {
  int16_t IdxFile;  // index; reference lists: the data file of the entry; main strings: 0
  uint8_t KeyLen;   // a text key counts its terminator; at most 255
  uint8_t DrefLen;  // 0, 4 (reference lists) or 6 (connected indexes)
  int16_t Count;    // how many times the key was added
  int16_t IsIndex;  // non-zero: compared by the index's collation
};
#pragma pack(pop)
static_assert(sizeof(TKeyItem) == 8, "key-list item head");
static_assert(offsetof(TKeyItem, KeyLen) == 2 && offsetof(TKeyItem, DrefLen) == 3 &&
                  offsetof(TKeyItem, Count) == 4 && offsetof(TKeyItem, IsIndex) == 6,
              "key-list item offsets");

struct TKeyList {
  uint16_t KeyNum = 0;
  uint32_t* KeyBegOffs = nullptr;  // growable buffer: KeyNum offsets into Keys, in item order
  char* Keys = nullptr;            // growable buffer: the items, in the order first added
  uint16_t SumKey = 0;             // keys added in total, repeats counted
  int16_t ItemIdx = 0;             // last item found, or where a missing one would go
};
typedef TKeyList* PKeyList;

inline TKeyItem* KeyListItem(const TKeyList* l, unsigned i) {
  return reinterpret_cast<TKeyItem*>(l->Keys + l->KeyBegOffs[i]);
}
inline const char* KeyItemKey(const TKeyItem* it) { return reinterpret_cast<const char*>(it + 1); }
inline const uint8_t* KeyItemExtra(const TKeyItem* it) {
  return reinterpret_cast<const uint8_t*>(it + 1) + it->KeyLen;
}

// The key of a missing main string in connected indexes: 13 characters and the terminator. It is
// stored in index files: its wording never changes.
#define VK_EMPTY_KEY_TEXT L"(nincs kulcs)"
// The single line of an empty key listing: 12 characters and the terminator.
#define VK_EMPTY_LIST_TEXT L"(\u00fcres lista)"
const char* EmptyKey();  // own-set bytes of VK_EMPTY_KEY_TEXT
enum : unsigned { EMPTY_KEY_LEN = 14 };
extern const TDref NullDref;  // six zero bytes

void ResetKeyList(PKeyList l);
void _DelKeyList(PKeyList l);

int KeyAdd(TKeyCutPar* kp);      // adds ProcKey to the list in PPar
int DiffKeyAdd(TKeyCutPar* kp);  // cancels against the list in PPar2, else adds to PPar

int CreateKeyList(PMemRec mr, PKeyList l);
int CreateDiffKeyList(PMemRec oldmr, PKeyList oldl, PMemRec newmr, PKeyList newl);
int MakeDiffRefList(PMemRec oldmr, PKeyList oldl, PMemRec newmr, PKeyList newl);
int MainFieldKeys(PKeyList l, PMemRec mr, const TInvRefList* inv, TDrefList* drefs, TDbRecLst* recs,
                  PDbRec newrec);
int CreateKeyStrs(PKeyList keys, PKeyList strs, uint8_t width);
int MakeKeyStrs(PMemRec mr, PKeyList strs, uint32_t* size, int width);
PRecBackDesc GetBackRefDesc(TDB_rt rt);

// The order of two keys of index idx by its collation (as the index engine compares them).
int KeyListKeyCmp(int idx, const char* a, unsigned alen, const char* b, unsigned blen);

// Test seam: the key lists' buffers refuse to grow after this many more growths (-1: never).
extern int g_KeyListGrowLimit;
