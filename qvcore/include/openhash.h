// A small open-addressing hash table of integer keys for memory-only lookaside tables on hot
// paths (no allocation per entry; linear probing; at most half full). A table that cannot grow
// leaves the new entry out and says so: its users keep such tables as shortcuts beside the real
// structure, so a missing entry only costs the slow way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

template <class K, class V, size_t KeepSlots>
class TOpenHash {
 public:
  // Inserts or replaces; false when the key was new and the table could not grow.
  bool Put(K key, const V& value) {
    if (V* v = Find(key)) {
      *v = value;
      return true;
    }
    if ((count_ + 1) * 2 > slots_.size() && !Grow()) return false;
    Place(key, value);
    ++count_;
    return true;
  }
  V* Find(K key) {
    if (count_ == 0) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t k = Hash(key) & mask; slots_[k].used; k = (k + 1) & mask)
      if (slots_[k].key == key) return &slots_[k].value;
    return nullptr;
  }
  const V* Find(K key) const { return const_cast<TOpenHash*>(this)->Find(key); }
  // Empty; a table larger than KeepSlots is given back so that small uses do not pay for
  // clearing it.
  void Clear() {
    if (count_ == 0) return;
    if (slots_.size() > KeepSlots) {
      std::vector<TSlot>().swap(slots_);
    } else {
      for (TSlot& s : slots_) s.used = false;
    }
    count_ = 0;
  }

 private:
  struct TSlot {
    K key{};
    V value{};
    bool used = false;
  };
  static size_t Hash(K key) { return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32); }
  void Place(K key, const V& value) {
    size_t mask = slots_.size() - 1;
    size_t k = Hash(key) & mask;
    while (slots_[k].used) k = (k + 1) & mask;
    slots_[k].key = key;
    slots_[k].value = value;
    slots_[k].used = true;
  }
  bool Grow() {
    std::vector<TSlot> old;
    try {
      old.resize(slots_.empty() ? 16 : slots_.size() * 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    old.swap(slots_);
    for (const TSlot& s : old)
      if (s.used) Place(s.key, s.value);
    return true;
  }
  std::vector<TSlot> slots_;
  size_t count_ = 0;
};
