// An index of up to `cap` keys (32-bit block numbers) over numbered slots, in use order: the
// bookkeeping of the data sets' block cache (vcache.cpp), which keeps a slot's bytes in its own
// arrays by slot number.
//
// Layout: slots 0..Size()-1 hold a key each and are linked by slot number in use order (most
// recently used first: head, then next[], down to tail); an open-addressed table (linear probing,
// a power of two at least twice the slots, never more than half full) maps a key to its slot. Slots
// and table grow as keys come, up to `cap`; from then on a new key takes the least recently used
// slot. No allocation per key, no node to splice: a hit costs one probe run and, unless the slot
// is already first, four link updates.
//
// Invariants (Check() verifies them; the tests call it):
//   (1) Every slot is in the use chain exactly once, and its key in the table exactly once.
//   (2) The table holds no other slot, and every key's probe run from its home bucket reaches it
//       without passing an empty bucket (deletions shift the run back instead of leaving marks).
//   (3) Size() <= cap.
//
// Errors: Insert returns -1 when memory for a growth runs out (nothing changed then).
#pragma once
#include <cstdint>
#include <new>
#include <vector>

class TLruIndex {
 public:
  static constexpr int32_t kNone = -1;

  explicit TLruIndex(uint32_t cap) : cap_(cap) {}

  uint32_t Size() const { return uint32_t(key_.size()); }
  uint32_t Cap() const { return cap_; }
  uint32_t KeyOf(int32_t slot) const { return key_[size_t(slot)]; }

  // The slot of key, made the most recently used; kNone when the key is absent.
  int32_t Find(uint32_t key) {
    if (head_ != kNone && key_[size_t(head_)] == key) return head_;
    int32_t s = Lookup(key);
    if (s != kNone) ToFront(s);
    return s;
  }

  // The slot of key without a change of the use order; kNone when absent.
  int32_t Peek(uint32_t key) const {
    if (head_ != kNone && key_[size_t(head_)] == key) return head_;
    return Lookup(key);
  }

  // Puts an absent key into a slot, most recently used: a new slot while fewer than cap are in
  // use, else the least recently used one, whose key leaves (*evicted: that key, or kNone as
  // int64 when no key left). The slot number, or kNone when memory ran out (nothing changed).
  int32_t Insert(uint32_t key, int64_t* evicted) {
    if (evicted) *evicted = kNone;
    if (cap_ == 0) return kNone;
    int32_t s;
    if (Size() < cap_) {
      if (!Reserve(Size() + 1)) return kNone;
      s = int32_t(key_.size());
      key_.push_back(key);
      next_.push_back(kNone);
      prev_.push_back(kNone);
    } else {
      s = tail_;
      if (evicted) *evicted = key_[size_t(s)];
      Erase(key_[size_t(s)]);
      Unlink(s);
      key_[size_t(s)] = key;
    }
    LinkFront(s);
    Place(key, s);
    return s;
  }

  // Forgets every key (the memory stays for the next ones).
  void Clear() {
    key_.clear();
    next_.clear();
    prev_.clear();
    for (int32_t& b : table_) b = kNone;
    head_ = tail_ = kNone;
  }

  // The keys from the most recently used to the least.
  std::vector<uint32_t> Order() const {
    std::vector<uint32_t> out;
    for (int32_t s = head_; s != kNone && out.size() <= key_.size(); s = next_[size_t(s)])
      out.push_back(key_[size_t(s)]);
    return out;
  }

  // Invariants (1)-(3) of the head comment.
  bool Check() const {
    if (Size() > cap_) return false;
    std::vector<uint8_t> seen(key_.size(), 0);
    size_t n = 0;
    int32_t before = kNone;
    for (int32_t s = head_; s != kNone; s = next_[size_t(s)]) {
      if (s < 0 || size_t(s) >= key_.size() || seen[size_t(s)] || prev_[size_t(s)] != before)
        return false;
      seen[size_t(s)] = 1;
      before = s;
      n++;
    }
    if (n != key_.size() || tail_ != before) return false;
    size_t inTable = 0;
    for (size_t b = 0; b < table_.size(); b++) {
      int32_t s = table_[b];
      if (s == kNone) continue;
      if (s < 0 || size_t(s) >= key_.size()) return false;
      inTable++;
      // The run from the key's home bucket to b has no empty bucket.
      for (size_t h = Home(key_[size_t(s)]); h != b; h = (h + 1) & Mask())
        if (table_[h] == kNone) return false;
    }
    if (inTable != key_.size()) return false;
    for (size_t s = 0; s < key_.size(); s++)
      if (Lookup(key_[s]) != int32_t(s)) return false;
    return true;
  }

 private:
  size_t Mask() const { return table_.size() - 1; }
  size_t Home(uint32_t key) const {
    // Fibonacci hashing: neighbouring block numbers land far apart.
    return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift_) & Mask();
  }

  int32_t Lookup(uint32_t key) const {
    if (table_.empty()) return kNone;
    for (size_t b = Home(key);; b = (b + 1) & Mask()) {
      int32_t s = table_[b];
      if (s == kNone) return kNone;
      if (key_[size_t(s)] == key) return s;
    }
  }

  // Room for n slots: the slot arrays at least n, the table at least 2n buckets (rebuilt when it
  // grows). False, with nothing changed that a lookup sees, when memory runs out.
  bool Reserve(size_t n) {
    try {
      if (key_.capacity() < n) {
        size_t c = key_.capacity() < 8 ? 16 : 2 * key_.capacity();
        if (c > cap_) c = cap_;
        if (c < n) c = n;
        key_.reserve(c);
        next_.reserve(c);
        prev_.reserve(c);
      }
      if (table_.size() >= 2 * n) return true;
      size_t size = table_.empty() ? 16 : table_.size();
      while (size < 2 * n) size *= 2;
      std::vector<int32_t> t(size, kNone);
      table_.swap(t);
    } catch (const std::bad_alloc&) {
      return false;
    }
    shift_ = 64;
    for (size_t s = table_.size(); s > 1; s >>= 1) shift_--;
    for (size_t s = 0; s < key_.size(); s++) Place(key_[s], int32_t(s));
    return true;
  }

  void Place(uint32_t key, int32_t s) {
    size_t b = Home(key);
    while (table_[b] != kNone) b = (b + 1) & Mask();
    table_[b] = s;
  }

  // Takes key's bucket out and shifts the rest of its run back (no tombstones).
  void Erase(uint32_t key) {
    size_t b = Home(key);
    while (key_[size_t(table_[b])] != key) b = (b + 1) & Mask();
    size_t hole = b;
    for (size_t c = (hole + 1) & Mask(); table_[c] != kNone; c = (c + 1) & Mask()) {
      size_t home = Home(key_[size_t(table_[c])]);
      // c's entry may move to the hole when its home is not in (hole, c] (cyclically).
      bool inRun = hole < c ? (home > hole && home <= c) : (home > hole || home <= c);
      if (inRun) continue;
      table_[hole] = table_[c];
      hole = c;
    }
    table_[hole] = kNone;
  }

  void Unlink(int32_t s) {
    int32_t p = prev_[size_t(s)], n = next_[size_t(s)];
    if (p != kNone)
      next_[size_t(p)] = n;
    else
      head_ = n;
    if (n != kNone)
      prev_[size_t(n)] = p;
    else
      tail_ = p;
  }

  void LinkFront(int32_t s) {
    prev_[size_t(s)] = kNone;
    next_[size_t(s)] = head_;
    if (head_ != kNone) prev_[size_t(head_)] = s;
    head_ = s;
    if (tail_ == kNone) tail_ = s;
  }

  void ToFront(int32_t s) {
    if (s == head_) return;
    Unlink(s);
    LinkFront(s);
  }

  uint32_t cap_;
  std::vector<uint32_t> key_;
  std::vector<int32_t> next_, prev_;
  std::vector<int32_t> table_;  // slot per bucket, kNone when empty
  unsigned shift_ = 64;
  int32_t head_ = kNone, tail_ = kNone;
};
