// Block cache of data sets open with the write lock: copies of the file's 4 KiB blocks, so that
// entries, block heads, hole heads and record bodies read again and again (the keys of a record
// name other records, and a change reads the record it replaces) cost no system call.
//
// Coherence, the rules the data-set units build on:
//   (1) Only data sets opened with the write lock (for writing, or for reading first and made
//       writable later) have a cache. Such a file is written by this process alone, and all its
//       writes go through vfint::wr, which updates the cached copies after the file layer took
//       the bytes: a copy always equals what a read of the file (through the write cache,
//       inside a transaction) would give.
//   (2) Handles of one file in this process share one cache (found by device and inode).
//   (3) A block holds the bytes that were there when it was loaded (short at the end of the
//       file) plus what writes added in a row behind them; a read past a block's bytes goes to
//       the file uncached.
//   (4) The cache is emptied when it cannot know the file: a failed read or write, a cut of the
//       file, a reset of the data set (a dropped transaction took back writes the cache saw),
//       and every open (a leftover write-out may just have been replayed into the file).
//       Growth needs nothing: the new bytes lie behind every block's bytes.
//   (5) Eviction takes the least recently used block. The use order and the block-number lookup
//       are kept by TLruIndex (fab_lruidx.h): slot numbers, no node per block.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "fab_lruidx.h"
#include "qvfile.h"
#include "vfint.h"

uint32_t it_vfile_cache_blocks = 8192;

// The blocks of one file: slot s of the use-order index holds bytes[s], of which len[s] are known.
// bytes and len have one entry per slot in use.
struct vf_block_cache {
  std::pair<dev_t, ino_t> key;
  int users = 0;
  TLruIndex idx;
  std::vector<std::unique_ptr<uint8_t[]>> bytes;
  std::vector<uint32_t> len;

  explicit vf_block_cache(uint32_t cap) : idx(cap) {}

  void Clear() {
    idx.Clear();
    bytes.clear();
    len.clear();
  }

  // The slot of block no (now the most recently used), or -1.
  int32_t Find(uint32_t no) { return idx.Find(no); }

  // Loads block no from the file into a new slot or the least recently used one's; -1 when the
  // read failed (the cache is then emptied) or memory ran out.
  int32_t Load(int h, uint32_t no) {
    std::unique_ptr<uint8_t[]> fresh;
    if (idx.Size() < idx.Cap()) {
      fresh.reset(new (std::nothrow) uint8_t[vfint::kCacheBlock]);
      if (!fresh) return -1;
      try {
        bytes.reserve(idx.Size() + 1);
        len.reserve(idx.Size() + 1);
      } catch (const std::bad_alloc&) {
        return -1;
      }
    }
    int32_t s = idx.Insert(no, nullptr);
    if (s < 0) return -1;
    if (size_t(s) == bytes.size()) {  // a new slot: room was reserved above
      bytes.push_back(std::move(fresh));
      len.push_back(0);
    }
    uint8_t* buf = bytes[size_t(s)].get();
    zfile_errno = 0;
    uint32_t got = file_read_at(h, no * vfint::kCacheBlock, buf, vfint::kCacheBlock);
    if (got == FILE_ERR32 || got > vfint::kCacheBlock || zfile_errno) {
      Clear();
      return -1;
    }
    len[size_t(s)] = got;
    return s;
  }
};

namespace vfint {

namespace {
std::map<std::pair<dev_t, ino_t>, vf_block_cache*> g_caches;
}  // namespace

void cache_attach(var_file_param* vf) {
  if (vf->cache || it_vfile_cache_blocks == 0) return;
  struct stat st;
  FILE_HANDLE fd = _get_fhandle(vf->data_hnd);
  if (fd == 0 || fstat(fd, &st) != 0) return;  // no cache: every read goes to the file
  std::pair<dev_t, ino_t> key(st.st_dev, st.st_ino);
  vf_block_cache*& c = g_caches[key];
  if (!c) {
    c = new (std::nothrow) vf_block_cache(it_vfile_cache_blocks);
    if (!c) {
      g_caches.erase(key);
      return;
    }
    c->key = key;
  }
  c->users++;
  vf->cache = c;
}

void cache_detach(var_file_param* vf) {
  vf_block_cache* c = vf->cache;
  if (!c) return;
  vf->cache = nullptr;
  if (--c->users > 0) return;
  g_caches.erase(c->key);
  delete c;
}

void cache_clear(const var_file_param* vf) {
  if (vf->cache) vf->cache->Clear();
}

void cache_clear_all() {
  for (auto& [key, c] : g_caches) c->Clear();
}

bool cache_read(const var_file_param* vf, uint32_t pos, void* buf, uint32_t n) {
  vf_block_cache* c = vf->cache;
  if (!c || n == 0) return false;
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint64_t p = pos, end = uint64_t(pos) + n;
  while (p < end) {
    uint32_t no = uint32_t(p / kCacheBlock), off = uint32_t(p % kCacheBlock);
    int32_t s = c->Find(no);
    if (s < 0 && (s = c->Load(vf->data_hnd, no)) < 0) return false;
    uint32_t take = uint32_t(std::min<uint64_t>(end - p, kCacheBlock - off));
    if (off + take > c->len[size_t(s)]) return false;  // past the bytes the block knows
    std::memcpy(out, c->bytes[size_t(s)].get() + off, take);
    out += take;
    p += take;
  }
  return true;
}

void cache_written(const var_file_param* vf, uint32_t pos, const void* buf, uint32_t n) {
  vf_block_cache* c = vf->cache;
  if (!c) return;
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  uint64_t p = pos, end = uint64_t(pos) + n;
  while (p < end) {
    uint32_t no = uint32_t(p / kCacheBlock), off = uint32_t(p % kCacheBlock);
    uint32_t take = uint32_t(std::min<uint64_t>(end - p, kCacheBlock - off));
    int32_t s = c->idx.Peek(no);
    if (s >= 0) {
      uint32_t& len = c->len[size_t(s)];
      if (off <= len) {
        std::memcpy(c->bytes[size_t(s)].get() + off, in, take);
        if (off + take > len) len = off + take;
      }
      // A write behind a gap leaves the block as it is: the gap's bytes are unknown.
    }
    in += take;
    p += take;
  }
}

}  // namespace vfint
