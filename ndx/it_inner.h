// Parts shared by the B-tree units and the page cache (not part of the engine's interface).
#pragma once
#include <cstdint>

#include "ndx.h"

// Searches a page for (key, dref) in the given mode, in the order of tacompkeys. On return *found
// tells whether item *pos (0-based) equals the key; otherwise the key lies left of item *pos
// (child position *pos, 0..items). An item that cannot be read answers its error.
int ndx_page_search(const INDEXFILE* idx, const NDX_STACKREC* page, const char* key,
                    const uint8_t* dref, int mode, int* pos, bool* found);

// The tables one pass of the text collation weighs with (w null: byte order), and what the
// comparison of a text key needs to know of its head: where its plain characters (codes from 30)
// end and the first of them that counts (weight neither 0 nor an article's).
struct NdxCollation {
  const uint16_t* w = nullptr;
  const uint16_t* mark = nullptr;
};
struct NdxTextHead {
  size_t plain = 0;
  size_t clears = 0;
};

// A search key made ready once for the page searches of one descent of one index: what its
// comparisons work out of the key alone (the collation tables, the key's heads under both passes).
// It holds while the key's bytes, the index's key type and table and the description's tables stay
// as they were: within one insert, delete or look-up.
struct NdxSearchKey {
  const char* key = nullptr;
  const uint8_t* dref = nullptr;
  int mode = 0;
  bool text = false;  // a text key: the fields below hold
  NdxCollation first, second;
  NdxTextHead firstHead, secondHead;
  bool haveSecond = false;  // second and secondHead worked out (when a first pass first ties)
  size_t keyLen = 0;        // byte order: the key's bytes with its terminator
  // Under a collation table the key's plain head, in byte order the whole key with its terminator
  // (keyLen bytes), then eight 0 bytes: read eight bytes at a time anywhere before them.
  bool padded = false;
  // bytes: a padded text without a collation table, not a prefix search (the byte-order page
  // search); bytesDecide: equal bytes answer its comparison (neither the drefs nor a connected
  // key's owner must order equal texts).
  bool bytes = false, bytesDecide = false;
  alignas(8) char pad[NDX_MAX_KEYPART + 8];
};
void ndx_search_key(NdxSearchKey* sk, const INDEXFILE* idx, const char* key, const uint8_t* dref,
                    int mode);
// ndx_page_search for a key made ready by ndx_search_key for the same index.
int ndx_page_search(NdxSearchKey* sk, const INDEXFILE* idx, const NDX_STACKREC* page, int* pos,
                    bool* found);
// The order of a key made ready by ndx_search_key against an item's key part k and data part d
// held apart from any page (a copy of them): the sign the page search takes for that item.
int ndx_key_order(NdxSearchKey* sk, const INDEXFILE* idx, const char* k, const uint8_t* d);

// addkey and deletekey for a cursor that is already cleared (prepare_ndx_ptr's answer, not
// moved since): the same change, without clearing the cursor again first.
int ndx_addkey_cleared(INDEXFILE* idx, const uint8_t* dref, const char* key);
int ndx_deletekey_cleared(INDEXFILE* idx, const uint8_t* dref, const char* key);

// The first 8 bytes of the data part of item `item` (0-based) of page `page`: a key's dref or
// its posting-list reference in an index with postings.
int ndx_item_data8(INDEXFILE* idx, uint32_t page, int item, uint8_t out[8]);

// Advanced whenever the items of a super index may have moved (an insert or delete in a super
// index, a rollback, a set dropped from the cache): remembered places of super items taken under
// an older value are looked up again.
extern uint32_t NdxSuperGen;
// Advanced instead of NdxSuperGen by the changes that touch hit sets alone: an insert or delete in
// the super index of the hit-set file (TH_FILE_ID), an id of a hit set (from SPECNDX_ID) entered
// into or removed from the id map. A hit set is made and killed for most searches; the places of
// ordinary indexes (other files' super indexes, other ids) stay valid through them. A place of a
// hit set, or one in the hit-set file, holds while both generations hold.
extern uint32_t NdxThSuperGen;
// Whether a place of id in the super index of set depends on NdxThSuperGen too.
inline bool ndx_th_side(int id, int set) {
  return id >= SPECNDX_ID || (set >= 0 && set == TH_FILE_ID);
}
// An insert or delete in the super index of set: the generation its places depend on advances.
inline void ndx_super_changed(int set) {
  if (set >= 0 && set == TH_FILE_ID)
    ++NdxThSuperGen;
  else
    ++NdxSuperGen;
}

// Advanced whenever keys may have left a leaf other than by a split, or a page may hold other
// bytes than this process last left in it (a delete, a page freed, a rollback, a set dropped from
// the cache, the cache released): the leaves that inserts remembered (it_add.cpp) are found again
// by a descent.
extern uint32_t NdxTreeGen;

// The header an index keeps in its super index (the item of id), found through the place last
// remembered for the id when it still holds; KEY_NOTEX_ERR when the super index has no such item.
int ndx_super_header(INDEXFILE* super, int id, NDX_FHD* h);

// The set of id (prepare_set_ptr's answer): the set whose super index held the item of id when it
// was last found there, while NdxSuperGen holds (the id map has not changed since), else through
// the id map.
int ndx_set_of(int id, IDATASET** s);
