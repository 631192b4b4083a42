// Parts shared by the B-tree units and the page cache (not part of the engine's interface).
#pragma once
#include <cstdint>

#include "ndx.h"

// Searches a page for (key, dref) in the given mode, in the order of tacompkeys. On return *found
// tells whether item *pos (0-based) equals the key; otherwise the key lies left of item *pos
// (child position *pos, 0..items). An item that cannot be read answers its error.
int ndx_page_search(const INDEXFILE* idx, const NDX_STACKREC* page, const char* key,
                    const uint8_t* dref, int mode, int* pos, bool* found);

// The first 8 bytes of the data part of item `item` (0-based) of page `page`: a key's dref or
// its posting-list reference in an index with postings.
int ndx_item_data8(INDEXFILE* idx, uint32_t page, int item, uint8_t out[8]);

// Advanced whenever the items of a super index may have moved (an insert or delete in a super
// index, a rollback, a set dropped from the cache): remembered places of super items taken under
// an older value are looked up again.
extern uint32_t NdxSuperGen;

// The header an index keeps in its super index (the item of id), found through the place last
// remembered for the id when it still holds; KEY_NOTEX_ERR when the super index has no such item.
int ndx_super_header(INDEXFILE* super, int id, NDX_FHD* h);

// The set of id (prepare_set_ptr's answer): the set whose super index held the item of id when it
// was last found there, while NdxSuperGen holds (the id map has not changed since), else through
// the id map.
int ndx_set_of(int id, IDATASET** s);
