// Index id maps and the engine's assertion printer (ndx.h).
//
// Four maps, one per id class (0 ordinary below 512, 1 posting 512-1023, 2 super 1024-1151,
// 3 hit sets from 1152), give the set number of every registered id. They survive a close of the
// index sets; the next open registers every id again.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <vector>

#include "it_inner.h"
#include "meminfo.h"
#include "ndx.h"

int __ASSERT_VAL = 0;
TNdxFaultHook NdxFaultHook = nullptr;

namespace {
// The map of one id class. An id of the class's own range, which is every id the engine
// registers, has a slot in a table by id (no node made or freed when a hit set comes and goes, no
// tree walked to find a set); any other id (a class given that is not the id's own) is kept in a
// map beside it.
struct TIdMap {
  int first = 0, end = 0;  // the class's range of ids
  std::vector<int> sets;   // by id - first, up to the highest id registered: its set, -1 for none
  std::map<int, int> others;
  bool Slotted(int id) const { return id >= first && id < end; }
};
std::vector<TIdMap> g_maps;
int g_assert_count = 0;
constexpr int kMaxAssertMessages = 21;

TIdMap ClassMap(int cls) {
  static const int kFirst[] = {0, POSTING_ID, SUPRNDX_ID, SPECNDX_ID, 32768};
  TIdMap m;
  if (cls < 4) {
    m.first = kFirst[cls];
    m.end = kFirst[cls + 1];
  }
  return m;
}
}  // namespace

int ndx_id_class(int id) {
  if (id > SPECNDX_ID - 1) return 3;
  if (id > SUPRNDX_ID - 1) return 2;
  if (id > POSTING_ID - 1) return 1;
  return 0;
}

int _fls_init(int n) {
  try {
    while (n > (int)g_maps.size()) g_maps.push_back(ClassMap(int(g_maps.size())));
  } catch (const std::bad_alloc&) {
    return NO_MEM_ERR;
  }
  return 0;
}

int _fls_add_entry(int cls, int id, int set) {
  if (cls < 0 || cls >= (int)g_maps.size()) return DF_NOTEX_ERR;
  TIdMap& m = g_maps[size_t(cls)];
  try {
    if (!m.Slotted(id)) {
      m.others[id] = set;
      return 0;
    }
    size_t i = size_t(id - m.first);
    if (i >= m.sets.size()) m.sets.resize(i + 1, -1);
    m.sets[i] = set;
  } catch (const std::bad_alloc&) {
    return NO_MEM_ERR;
  }
  return 0;
}

int _fls_remove_entry(int cls, int id) {
  if (cls < 0 || cls >= (int)g_maps.size()) return DF_NOTEX_ERR;
  TIdMap& m = g_maps[size_t(cls)];
  if (!m.Slotted(id))
    m.others.erase(id);
  else if (size_t(id - m.first) < m.sets.size())
    m.sets[size_t(id - m.first)] = -1;
  return 0;
}

int _fls_find_conv(int cls, int id, int* set) {
  *set = -1;
  if (cls < 0 || cls >= (int)g_maps.size()) return DF_NOTEX_ERR;
  const TIdMap& m = g_maps[size_t(cls)];
  if (m.Slotted(id)) {
    if (size_t(id - m.first) < m.sets.size()) *set = m.sets[size_t(id - m.first)];
    return 0;
  }
  auto it = m.others.find(id);
  if (it != m.others.end()) *set = it->second;
  return 0;
}

int _fls_free() { return 0; }

// A changed map moves the places remembered in super indexes out of date (NdxSuperGen): a place
// and a header's set number then say again which super index holds an id. Index headers waiting
// for their super items go in first, into the sets the map named when they were written. A hit
// set's id changes only the hit sets' places (NdxThSuperGen): no other id's set changed.
namespace {
void MapChanged(int id) {
  if (ndx_id_class(id) == 3)
    ++NdxThSuperGen;
  else
    ++NdxSuperGen;
}
}  // namespace

int inc_id_arr(int id, int set) {
  if (int e = ndx_put_pending_heads()) return e;
  MapChanged(id);
  return _fls_add_entry(ndx_id_class(id), id, set);
}

int del_id_arr(int id) {
  if (id == -1) return 1;
  int e = ndx_put_pending_heads();
  MapChanged(id);
  int r = _fls_remove_entry(ndx_id_class(id), id);
  return e ? e : r;
}

int prepare_set_ptr(int set, int id, IDATASET** out) {
  *out = nullptr;
  int given = set;
  if (set == -1) _fls_find_conv(ndx_id_class(id), id, &set);
  if (set >= 0 && set < MAIN_SET.ndx_num && MAIN_SET.sets && MAIN_SET.sets[set].dat_file >= 0) {
    IDATASET* s = &MAIN_SET.sets[set];
    if (!(s->ndx.ch.wr_flag & ALIVE)) {
      // Dropped by a rollback: read the super header again from its file.
      DATAFILE* df = prepare_datf_ptr(s->dat_file);
      if (!df || get_head(df, &s->ndx.ch) != 0) return NDX_NUM_ERR;
      s->ndx.ch.dset_no = int16_t(set);
      ndx_reset_cursor(&s->ndx);
    }
    *out = s;
    return 0;
  }
  if (given != -1) {
    ASSERT_SET(id);
    __ASSERT("ndx/it_bas", __LINE__, given);
  }
  return NDX_NUM_ERR;
}

DATAFILE* prepare_datf2_ptr(int set, int id) {
  IDATASET* s = nullptr;
  if (prepare_set_ptr(set, id, &s) != 0 || !s) return nullptr;
  return prepare_datf_ptr(s->dat_file);
}

int ASSERT_SET(int value) {
  __ASSERT_VAL = value;
  return value;
}

void __ASSERT(const char* path, int line, int value) {
  if (!(MemInfo.ProgMode & pmTest2)) return;
  if (g_assert_count >= kMaxAssertMessages) return;
  ++g_assert_count;
  fprintf(stderr, "\nAssert:%s:%d (%d) [%d]", path, line, value, __ASSERT_VAL);
  fflush(stderr);
  if (MemInfo.ProgMode & pmTest) {
    if (NdxFaultHook)
      NdxFaultHook(path, line);
    else
      abort();
  }
}

int ndx_assert_count() { return g_assert_count; }

void ndx_maps_reset_for_tests() {
  ++NdxSuperGen;
  g_maps.clear();
  g_assert_count = 0;
  __ASSERT_VAL = 0;
  NdxFaultHook = nullptr;
}
