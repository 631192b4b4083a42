// The bytes of the index files after a fixed mix of inserts and deletes (splits, merges, borrows
// from either neighbour, inner deletes, root changes, posting lists made and shrunk back, freed
// pages taken again, pages evicted from a small cache): each batch's files hash to the value the
// engine's page layout gives (since full leaves of text keys share their items with a neighbour
// before they split). A change to how the B-tree or the cache does its work must leave every page
// as it was; the walks and checkers of the other tests see only the order.
#include <dirent.h>

#include <algorithm>
#include <random>

#include "ndxtest.h"

namespace {
using namespace ndxt;

// FNV-1a over the files of a directory in name order (name and bytes).
uint64_t HashDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (const std::string& n : names) {
    for (char c : n) mix(uint8_t(c));
    for (uint8_t b : ReadAll(dir + "/" + n)) mix(b);
  }
  return h;
}

class FileBytesTest : public NdxFixture {};

TEST_F(FileBytesTest, AFixedWorkloadLeavesTheSameBytesInEveryBatch) {
  int set = initindexfile(P("b.ndx").c_str(), NDX_KIND_TEXT, 0, 1);
  ASSERT_GE(set, 0);
  struct Kind {
    int id;
    uint16_t kt;
    uint8_t st;
  } kinds[] = {
      {1, CSTR_FLD, NDX_egyedi}, {2, CSTR_FLD, 0}, {3, LONG_FLD, 0}, {7, CSTR_FLD, NDX_posting}};
  for (auto& s : kinds) ASSERT_EQ(s.id, makeindex(set, s.id, s.kt, DREF_FLD, -1, 0, s.st, 0));
  std::mt19937 rng(4242);
  auto dref = [&] { return Dref48(1 + rng() % 900); };
  auto key = [&](uint16_t kt) {
    if (kt == LONG_FLD) {
      int32_t v = int32_t(rng() % 3000) - 1500;
      return std::string(reinterpret_cast<char*>(&v), 4) + std::string(8, '\0');
    }
    // Few distinct short keys (posting lists grow and shrink) and as many long ones: inner pages
    // of items of very different sizes, so that a separator put back can overflow its page.
    int len = rng() % 2 == 0 ? 100 + int(rng() % 27) : 1 + int(rng() % 4);
    std::string k;
    for (int i = 0; i < len; ++i) k += char('a' + rng() % 4);
    return k + std::string(9, '\0');
  };
  // What each index holds: (key, dref), so that deletes name present entries.
  std::vector<std::vector<std::pair<std::string, std::string>>> held(std::size(kinds));
  // Batches: growth, heavy deletes, regrowth, deletes down to a few entries.
  const int kAddPct[] = {100, 80, 25, 70, 10, 60, 0};
  const uint64_t kWant[] = {
      12129384866936975922ull, 15804317861488100107ull, 9923834643355021709ull,
      4704791694968611579ull,  8962890880929049986ull,  9578120513993286140ull,
      6786368099057528709ull,
  };
  for (size_t b = 0; b < std::size(kAddPct); ++b) {
    for (size_t i = 0; i < std::size(kinds); ++i) {
      INDEXFILE idx;
      ASSERT_EQ(0, prepare_ndx_ptr(kinds[i].id, &idx));
      auto& h = held[i];
      for (int op = 0; op < 700; ++op) {
        bool add = h.empty() || int(rng() % 100) < kAddPct[b];
        if (add) {
          std::string k = key(kinds[i].kt), d = dref();
          if (addkey(&idx, reinterpret_cast<const uint8_t*>(d.data()), k.data()) == 0)
            h.push_back({k, d});
        } else {
          size_t at = rng() % h.size();
          ASSERT_EQ(0, deletekey(&idx, reinterpret_cast<const uint8_t*>(h[at].second.data()),
                                 h[at].first.data()))
              << "index " << kinds[i].id << " batch " << b;
          h[at] = h.back();
          h.pop_back();
        }
      }
      ASSERT_EQ(h.size(), size_t(idx.ch.noofrefs)) << "index " << kinds[i].id;
    }
    ASSERT_EQ(0, flushindexsets(-1));
    EXPECT_EQ(kWant[b], HashDir(dir_)) << "batch " << b;
  }
  std::vector<std::string> problems;
  ASSERT_EQ(0, ndx_check_set(set, NDX_KIND_SET, &problems)) << problems[0];
}

}  // namespace
