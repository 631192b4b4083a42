// A small open-addressing hash table of integer keys for memory-only lookaside tables on hot
// paths (no allocation per entry; linear probing; at most half full). A table that cannot grow
// leaves the new entry out and says so: its users keep such tables as shortcuts beside the real
// structure, so a missing entry only costs the slow way.
//
// A slot is in use when its stamp equals the table's current stamp, so emptying the table is one
// increment, whatever its size: a table up to KeepSlots slots is kept from one use to the next
// (no regrowth per transaction), a larger one is given back.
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
    if ((count_ + 1) * 2 > slots_.size() && !Grow()) {
      if (V* v = Find(key)) {
        *v = value;
        return true;
      }
      return false;
    }
    size_t mask = slots_.size() - 1;
    size_t k = Hash(key) & mask;
    for (; slots_[k].stamp == stamp_; k = (k + 1) & mask) {
      if (slots_[k].key == key) {
        slots_[k].value = value;
        return true;
      }
    }
    slots_[k].key = key;
    slots_[k].value = value;
    slots_[k].stamp = stamp_;
    ++count_;
    return true;
  }
  V* Find(K key) {
    if (count_ == 0) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t k = Hash(key) & mask; slots_[k].stamp == stamp_; k = (k + 1) & mask)
      if (slots_[k].key == key) return &slots_[k].value;
    return nullptr;
  }
  const V* Find(K key) const { return const_cast<TOpenHash*>(this)->Find(key); }
  // Empty; a table larger than KeepSlots is given back.
  void Clear() {
    if (count_ == 0) return;
    count_ = 0;
    if (slots_.size() > KeepSlots) {
      std::vector<TSlot>().swap(slots_);
    } else if (++stamp_ == 0) {  // the stamps wrapped: every slot is marked free again
      for (TSlot& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct TSlot {
    K key{};
    uint32_t stamp = 0;  // in use when equal to stamp_ (beside a 32-bit key: a 16-byte slot)
    V value{};
  };
  static size_t Hash(K key) { return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32); }
  bool Grow() {
    std::vector<TSlot> old;
    try {
      old.resize(slots_.empty() ? 16 : slots_.size() * 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    old.swap(slots_);
    const uint32_t was = stamp_;
    stamp_ = 1;
    size_t mask = slots_.size() - 1;
    for (const TSlot& s : old) {
      if (s.stamp != was) continue;
      size_t k = Hash(s.key) & mask;
      while (slots_[k].stamp == stamp_) k = (k + 1) & mask;
      slots_[k] = s;
      slots_[k].stamp = stamp_;
    }
    return true;
  }
  std::vector<TSlot> slots_;
  size_t count_ = 0;
  uint32_t stamp_ = 1;
};
