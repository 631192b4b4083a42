// Internals shared by the data-set units (file level, record level, logical data files).
// The format and its invariants: fab_vfile.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "fab_vfile.h"
#include "fab_vfreg.h"

namespace vfint {

// Reads or writes n bytes at pos of the data set's file. 0, or the file layer's code
// (READ_OVER_EOF for a short read, QVFILE_WRITE_ERR for a short write without a code).
int rd(const var_file_param* vf, uint32_t pos, void* buf, uint32_t n);
int wr(const var_file_param* vf, uint32_t pos, const void* buf, uint32_t n);

// Records damage in the in-memory information record; it reaches the file at the next save.
void set_file_error(var_file_param* vf, uint8_t bit);

// Saves the changed hole table and information record.
int flush_vfile(var_file_param* vf);

// Makes the physical file at least `need` bytes long (growth in 1 MB steps, page rounded).
// A size beyond VF_MAX_FILE_SIZE is refused with errDiskFull before anything changes.
int grow(var_file_param* vf, uint64_t need);

// Writes 100 free entries from index `first` on, with the table's end tag behind them.
int write_new_xrefs(var_file_param* vf, uint32_t first);

// After an unclean close: finds the used area's end, mends the entries and makes the hole chains,
// the free chain and the record count anew from one walk of the blocks, and saves them (vrec.cpp).
int rebuild_bookkeeping(var_file_param* vf);
// Sets hole_bits from hole_tbl (after the table was read or cleared as a whole).
void hole_bits_from_table(var_file_param* vf);

// The block cache (vcache.cpp; its coherence rules are there). Blocks of kCacheBlock bytes.
constexpr uint32_t kCacheBlock = 4096;
// Gives a data set whose handle holds the write lock its cache (shared with other handles of the
// same file).
void cache_attach(var_file_param* vf);
void cache_detach(var_file_param* vf);
// Forgets the cached blocks of vf's file, or of every file.
void cache_clear(const var_file_param* vf);
void cache_clear_all();
// Copies n bytes at pos from the cache (loading missing blocks); false when the cache cannot
// give them (no cache, a failed load, bytes past what a block knows): the caller reads the file.
bool cache_read(const var_file_param* vf, uint32_t pos, void* buf, uint32_t n);
// Brings the cached copies in line with n bytes just written at pos.
void cache_written(const var_file_param* vf, uint32_t pos, const void* buf, uint32_t n);

// True when the file may be written.
inline bool writable(const var_file_param* vf) { return (vf->write_enable & voRdWr) != 0; }

// Position of the first block (the table's end tag).
inline uint64_t blocks_start(const var_file_param* vf) {
  return vf->first_xref + uint64_t(VF_XREF_SIZE) * vf->xref_info.xref_num;
}

}  // namespace vfint
