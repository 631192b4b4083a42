// Client objects, the object manager and the network-address pool (clobject.h).
#include "clobject.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "clcatalog.h"
#include "clevent.h"
#include "cllog.h"
#include "clmanager.h"
#include "cltimer.h"
#include "linwapi.h"

namespace {

#define OBJLOG(flags, ...) UnitLog(LOGCH_OBJMGR, "OBJMGR", (flags), __VA_ARGS__)
#define ADDRLOG(flags, ...) UnitLog(LOGCH_ALLOWED, "ALLOWED", (flags), __VA_ARGS__)

// Table is the authority on which objects are alive. GetObjectFlags, LockObject and ReleaseObject
// look a pointer up by value under Lock before they read through it, so a pointer whose entry is
// gone is refused without being dereferenced.
struct ObjectManager {
  linwapi::auto_critical_section Lock;
  std::map<TClientObject*, uint32_t> Table;
  // Starts as the thread that makes the first om() call; InitObjects and SetObjectManagerThread
  // move it to their caller.
  std::atomic<pthread_t> Thread{pthread_self()};
  std::atomic<TObjectHook> OnCreate{nullptr};
  std::atomic<TObjectHook> OnDestroy{nullptr};
  std::atomic<uint32_t> ValueA{0};
  std::atomic<uint32_t> ValueB{0};
  // Advances by 2 for each object, so the serials run 1, 3, 5 and so on.
  std::atomic<uint32_t> NextSerial{1};
};

// Never destroyed: objects may be released by static destructors of other units.
ObjectManager& om() {
  static ObjectManager* p = new ObjectManager;
  return *p;
}

// A slot number fills the low 7 bits of an address and runs from 0 to 126. The remaining value
// 0x7F is no slot, which is why lookups compare against this bound before they index Slots.
enum { ADDRESS_SLOTS = 127 };

// An address is a 9-bit generation above a 7-bit slot number. Slots leads from an address to its
// owner and Owners from an object to its addresses; both change under the same Lock so that they
// agree.
struct AddressPool {
  linwapi::auto_critical_section Lock;
  struct Slot {
    TClientObject* Owner = nullptr;
    uint16_t Address = 0;  // last address handed out from this slot; 0 before the first
  } Slots[ADDRESS_SLOTS];
  // CheckOutServer removes an object's entry along with its last address, which lets OwnsAddress
  // answer its address 0 query from the presence of an entry.
  std::map<TClientObject*, std::set<uint16_t>> Owners;
};

AddressPool& pool() {
  static AddressPool* p = new AddressPool;
  return *p;
}

}  // namespace

// The calling thread becomes the object-manager thread. Each value is stored separately, so a
// thread creating objects meanwhile can see a mixture of old and new settings; existing objects
// and serials are untouched.
int InitObjects(TObjectHook on_create, TObjectHook on_destroy, uint32_t value_a, uint32_t value_b) {
  ObjectManager& m = om();
  m.OnCreate.store(on_create);
  m.OnDestroy.store(on_destroy);
  m.ValueA.store(value_a);
  m.ValueB.store(value_b);
  m.Thread.store(pthread_self());
  return 1;
}

void SetObjectManagerThread() { om().Thread.store(pthread_self()); }

bool IsObjectManagerThread() { return pthread_equal(om().Thread.load(), pthread_self()) != 0; }

// The hook is loaded once into a local, so replacing it with null from another thread cannot take
// effect between the test and the call.
void CallObjectCreateHook(TClientObject* obj, bool manager) {
  ObjectManager& m = om();
  if (TObjectHook h = m.OnCreate.load())
    h(obj->Module, manager ? m.ValueB.load() : m.ValueA.load(), 1, obj);
}

void CallObjectDestroyHook(TClientObject* obj, bool manager) {
  ObjectManager& m = om();
  if (TObjectHook h = m.OnDestroy.load())
    h(obj->Module, manager ? m.ValueB.load() : m.ValueA.load(), 1, obj);
}

// A record supplied by the caller must hold size bytes; it is cleared here and never freed by
// FreeObject, since it lacks OBJF_ALLOCATED. The returned object carries one reference, which a
// later DestroyObject gives up.
TClientObject* CreateObject(uint32_t module, void* record, TObjectProc proc,
                            TObjectCallback on_destroy, uint32_t size, uint32_t type) {
  if (size < sizeof(TClientObject)) return nullptr;
  uint32_t flags = 0;
  if (record) {
    std::memset(record, 0, size);
  } else {
    record = std::calloc(1, size);
    if (!record) return nullptr;
    flags = OBJF_ALLOCATED;
  }
  TClientObject* obj = static_cast<TClientObject*>(record);
  obj->Flags = flags;
  obj->Size = size;
  obj->Module = module;
  obj->Type = type;
  obj->Serial = om().NextSerial.fetch_add(2);
  obj->Proc = proc;
  obj->OnDestroy = on_destroy;
  obj->RefCount.store(1);
  obj->Creator = pthread_self();

  ObjectManager& m = om();
  try {
    linwapi::lock_critical_section l(m.Lock);
    // With both low bits set, LockObject accepts a mask of 1 or of 2.
    m.Table[obj] = 3;
    // This second reference covers the create hook: the count goes from 1 to 2 here and back to 1
    // in the DestroyObject below. A release made by the hook therefore cannot free the object
    // while the hook still runs.
    obj->RefCount.fetch_add(1);
  } catch (const std::bad_alloc&) {
    if (flags & OBJF_ALLOCATED) std::free(record);
    return nullptr;
  }
  CallObjectCreateHook(obj, false);
  DestroyObject(obj);
  return obj;
}

uint32_t GetObjectFlags(TClientObject* obj) {
  if (!obj) return 0;
  ObjectManager& m = om();
  linwapi::lock_critical_section l(m.Lock);
  auto it = m.Table.find(obj);
  return it == m.Table.end() ? 0 : it->second;
}

// The count is raised under the same lock that ReleaseObject holds while lowering it, so an object
// whose count has reached zero cannot be revived. A result of 1 must be paired with UnlockObject;
// a mask of 0 always fails.
int LockObject(TClientObject* obj, uint32_t mask) {
  if (!obj) return 0;
  ObjectManager& m = om();
  linwapi::lock_critical_section l(m.Lock);
  auto it = m.Table.find(obj);
  if (it == m.Table.end() || !(it->second & mask)) return 0;
  obj->RefCount.fetch_add(1);
  return 1;
}

// The release step of UnlockObject and DestroyObject.
static void ReleaseObject(TClientObject* obj) {
  if (!obj) return;
  ObjectManager& m = om();
  {
    linwapi::lock_critical_section l(m.Lock);
    auto it = m.Table.find(obj);
    // Once the last reference is gone the entry is too, so a further release ends here without
    // touching the record.
    if (it == m.Table.end()) return;
    if (obj->RefCount.fetch_sub(1) - 1 != 0) return;
    m.Table.erase(it);
  }
  // Runs on the releasing thread, after the lock is dropped, whereas OnDestroy waits for
  // FreeObject.
  if (obj->OnCleanup) obj->OnCleanup(obj);
  // The final destruction belongs to the object-manager thread. When the destroy message cannot be
  // posted (no message window), this thread destroys the object itself rather than leaking it.
  if (IsObjectManagerThread() || !PostDestroyMessage(obj, 1)) FreeObject(obj, 1);
}

void UnlockObject(TClientObject* obj) { ReleaseObject(obj); }

void DestroyObject(TClientObject* obj) { ReleaseObject(obj); }

// Takes the object as already out of Table and does not check. The record is freed last because
// the callbacks and the hook still read it.
void FreeObject(TClientObject* obj, uint32_t flags) {
  if (!obj) return;
  KillObjectTimers(obj);
  if ((flags & 1) && obj->OnDestroy) obj->OnDestroy(obj);
  CallObjectDestroyHook(obj, false);
  if (obj->Flags & OBJF_ALLOCATED) std::free(obj);
}

// The copied pointers hold no references and may go stale as soon as the lock is released, so
// users pass them on to functions that check Table again.
static std::vector<TClientObject*> CopyTable() {
  ObjectManager& m = om();
  linwapi::lock_critical_section l(m.Lock);
  std::vector<TClientObject*> v;
  v.reserve(m.Table.size());
  for (auto& e : m.Table) v.push_back(e.first);
  return v;
}

// Returns 1 when at least one manager accepted the signal; with signal 0 the managers are released
// and the result stays 0. The communication thread sets its NoAbort to 1 and is therefore passed
// over.
int AbortManagerObjects(int signal, uintptr_t p2, uintptr_t p3) {
  OBJLOG(5, "AbortManagerObjects(%d)\n", signal);
  int result = 0;
  for (TClientObject* obj : CopyTable()) {
    // Each object is held while it is looked at, so that a concurrent release cannot free it.
    if (!LockObject(obj, 1)) continue;
    if (obj->Type == otManager && reinterpret_cast<TManager*>(obj)->NoAbort.load() == 0) {
      if (signal) {
        if (PostMessage(obj, cmSignal, uintptr_t(intptr_t(signal)), p2, p3, 0, 0) == 1)
          result = 1;
        else
          DestroyObject(obj);
      } else {
        // Gives up the creation reference while the one from LockObject is still held, so obj
        // stays readable until UnlockObject below.
        DestroyObject(obj);
      }
    }
    UnlockObject(obj);
  }
  return result;
}

void DestroyAllObjects() {
  for (TClientObject* obj : CopyTable()) DestroyObject(obj);
  ObjectManager& m = om();
  linwapi::lock_critical_section l(m.Lock);
  // From here on, a release of an object that was still locked finds no entry and does nothing.
  m.Table.clear();
}

void ResetObjectSerials() { om().NextSerial.store(1); }

size_t ObjectCount() {
  ObjectManager& m = om();
  linwapi::lock_critical_section l(m.Lock);
  return m.Table.size();
}

// ---- Network addresses ----------------------------------------------------------------------

int CheckIntoServer(TClientObject* obj) {
  AddressPool& p = pool();
  int free_count = 0;
  int address;
  try {
    linwapi::lock_critical_section l(p.Lock);
    int slot = -1;
    // The scan goes on after the first free slot because free_count needs the total, which
    // includes the slot about to be taken: 127 for an untouched pool.
    for (int j = 0; j < ADDRESS_SLOTS; ++j)
      if (!p.Slots[j].Owner) {
        if (slot < 0) slot = j;
        ++free_count;
      }
    if (slot < 0) {
      ADDRLOG(1, "Out of free network addresses.\n");
      return -1;
    }
    // The next generation; after generation 511 the slot starts again at generation 1.
    uint32_t gen = ((p.Slots[slot].Address & 0xFF80u) + 0x80u) & 0xFFFFu;
    // Generation 0 is skipped because slot 0 would then yield address 0, the value that marks a
    // slot never used and that OwnsAddress reads as a wildcard.
    if (gen == 0) gen = 0x80;
    // Slot 5 first gives 0x80 | 5 = 0x0085, the next time 0x0105, and after 0xFF85 it gives 0x0085
    // again.
    uint16_t a = uint16_t(gen | uint32_t(slot));
    // The insertion can throw, so it precedes the slot changes; on failure the slot is still free.
    p.Owners[obj].insert(a);
    p.Slots[slot].Owner = obj;
    p.Slots[slot].Address = a;
    address = a;
  } catch (const std::bad_alloc&) {
    ADDRLOG(1, "Out of free network addresses.\n");
    return -1;
  }
  ADDRLOG(5, "CheckIntoServer: object:%p address:0x%04x free:%d\n", static_cast<void*>(obj),
          unsigned(address), free_count);
  return address;
}

void CheckOutServer(TClientObject* obj, uint16_t address) {
  if (address == NO_ADDRESS || !obj) return;
  ADDRLOG(5, "CheckOutServer: object:%p address:0x%04x\n", static_cast<void*>(obj),
          unsigned(address));
  AddressPool& p = pool();
  bool owner;
  {
    linwapi::lock_critical_section l(p.Lock);
    unsigned slot = address & 0x7Fu;
    // The whole address must match, not just the slot: a late return of 0x0085 must not free slot
    // 5 once it holds 0x0105.
    owner = slot < ADDRESS_SLOTS && p.Slots[slot].Owner == obj && p.Slots[slot].Address == address;
    if (owner) {
      // Address stays in the slot so that the next CheckIntoServer can derive the following
      // generation from it.
      p.Slots[slot].Owner = nullptr;
      auto it = p.Owners.find(obj);
      if (it != p.Owners.end()) {
        it->second.erase(address);
        if (it->second.empty()) p.Owners.erase(it);
      }
    }
  }
  if (!owner)
    ADDRLOG(1, "CheckOutServer: object:%p is not owning the requested address:%04x\n",
            static_cast<void*>(obj), unsigned(address));
}

// An address from an earlier generation gives null even if its slot is in use again. The returned
// pointer carries no reference.
TClientObject* FindAddressOwner(uint16_t address) {
  unsigned slot = address & 0x7Fu;
  if (slot >= ADDRESS_SLOTS) return nullptr;
  AddressPool& p = pool();
  linwapi::lock_critical_section l(p.Lock);
  return p.Slots[slot].Address == address ? p.Slots[slot].Owner : nullptr;
}

bool OwnsAddress(TClientObject* obj, uint16_t address) {
  AddressPool& p = pool();
  linwapi::lock_critical_section l(p.Lock);
  auto it = p.Owners.find(obj);
  if (it == p.Owners.end()) return false;
  return address == 0 || it->second.count(address) != 0;
}

// Generations restart as well, so addresses handed out before the reset can be issued again.
void ResetAddressPool() {
  AddressPool& p = pool();
  linwapi::lock_critical_section l(p.Lock);
  for (auto& s : p.Slots) s = AddressPool::Slot();
  p.Owners.clear();
}
