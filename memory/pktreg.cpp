// Handle registry (pktreg.h): a table of slots, each with a generation counter that moves on at
// every release, so that a released handle never resolves again while its slot is reused.
#include "pktreg.h"

#include <cstddef>
#include <vector>

namespace {

struct Slot {
  void* obj = nullptr;
  TRegKind kind = rkNone;
  uint16_t gen = 1;
  bool retired = false;  // its generations are used up: never handed out again
};
enum : unsigned { REG_MAX_SLOTS = 0xFFFF };

std::vector<Slot>& Table() {
  static std::vector<Slot> t(1);  // slot 0 is never used: handle 0 means none
  return t;
}

}  // namespace

uint32_t RegHandleNew(TRegKind kind, void* obj) {
  if (!obj || kind == rkNone) return 0;
  auto& t = Table();
  size_t i = 1;
  while (i < t.size() && (t[i].obj || t[i].retired)) ++i;
  if (i == t.size()) {
    if (t.size() > REG_MAX_SLOTS) return 0;
    t.emplace_back();
  }
  t[i].obj = obj;
  t[i].kind = kind;
  return uint32_t(i) << 16 | t[i].gen;
}

void* RegHandleGet(uint32_t h, TRegKind kind) {
  auto& t = Table();
  size_t i = h >> 16;
  if (h == 0 || i == 0 || i >= t.size()) return nullptr;
  const Slot& s = t[i];
  if (!s.obj || s.gen != (h & 0xFFFF) || s.kind != kind) return nullptr;
  return s.obj;
}

void RegHandleRelease(uint32_t h) {
  auto& t = Table();
  size_t i = h >> 16;
  if (h == 0 || i == 0 || i >= t.size() || !t[i].obj || t[i].gen != (h & 0xFFFF)) return;
  t[i].obj = nullptr;
  t[i].kind = rkNone;
  if (t[i].gen == 0xFFFF)
    t[i].retired = true;
  else
    ++t[i].gen;
}

unsigned RegHandleCount() {
  unsigned n = 0;
  for (const Slot& s : Table()) n += s.obj ? 1 : 0;
  return n;
}

void RegHandleReset() { Table().assign(1, Slot()); }
