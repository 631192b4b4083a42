// Client objects, the object manager and network addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "clfixture.h"
#include "clmanager.h"

namespace {

// Counts the destroy calls by serial number, which identifies an object even after its memory is
// used again. OmThread is the thread that builds the fixture, the one on which the destroy calls
// are expected.
struct DestroyLog {
  std::mutex Lock;
  std::map<uint32_t, int> Count;  // serial -> OnDestroy calls
  int OffThread = 0;
  pthread_t OmThread = pthread_self();
};
DestroyLog* g_destroys = nullptr;

// Runs once for each destroyed object if all is well. It locks, because a call from a wrong thread
// has to be counted correctly too.
void CountDestroy(TClientObject* obj) {
  std::lock_guard<std::mutex> l(g_destroys->Lock);
  ++g_destroys->Count[obj->Serial];
  if (!pthread_equal(pthread_self(), g_destroys->OmThread)) ++g_destroys->OffThread;
}

class ClientObjectTest : public ClientRuntime {
 protected:
  void SetUp() override {
    ClientRuntime::SetUp();
    g_destroys = &Destroys;
  }
  // The runtime goes down first, as objects destroyed on the way still report through g_destroys.
  void TearDown() override {
    ClientRuntime::TearDown();
    g_destroys = nullptr;
  }
  TClientObject* New() { return CreateObject(0, nullptr, nullptr, CountDestroy, sizeof(TClientObject), otObj); }
  DestroyLog Destroys;
};

// A new object starts with one reference, its creator's. GetObjectFlags gives 3 for a live object
// here, and 0 after its destruction in the tests below.
TEST_F(ClientObjectTest, SerialsStartAtOneAndGrowByTwo) {
  TClientObject* a = New();
  TClientObject* b = New();
  TClientObject* c = New();
  EXPECT_EQ(a->Serial, 1u);
  EXPECT_EQ(b->Serial, 3u);
  EXPECT_EQ(c->Serial, 5u);
  EXPECT_EQ(a->RefCount.load(), 1);
  EXPECT_EQ(GetObjectFlags(a), 3u);
  EXPECT_EQ(a->Type, otObj);
  EXPECT_TRUE(pthread_equal(a->Creator, pthread_self()));
  for (TClientObject* o : {a, b, c}) DestroyObject(o);
  EXPECT_EQ(Destroys.Count.size(), 3u);
}

// The record is filled with 0xAB first, so zeros in the tail prove that the whole given size was
// cleared and not just the object head. The head must come first, since the object is the start of
// the record. OBJF_ALLOCATED is set only where CreateObject made the memory, and decides whether
// destruction frees it.
TEST_F(ClientObjectTest, CallerRecordIsZeroedAndNotFreed) {
  struct Rec {
    TClientObject Head;
    char Tail[40];
  } rec;
  std::memset(static_cast<void*>(&rec), 0xAB, sizeof rec);
  TClientObject* o = CreateObject(7, &rec, nullptr, CountDestroy, sizeof rec, otObj);
  ASSERT_EQ(o, &rec.Head);
  for (char ch : rec.Tail) EXPECT_EQ(ch, 0);
  EXPECT_EQ(o->Flags & OBJF_ALLOCATED, 0u);
  EXPECT_EQ(o->Module, 7u);
  DestroyObject(o);
  EXPECT_EQ(Destroys.Count[1], 1);
  // The record is still ours (ASan would report a free of a stack object).
  EXPECT_EQ(GetObjectFlags(o), 0u);

  TClientObject* h = New();
  EXPECT_NE(h->Flags & OBJF_ALLOCATED, 0u);
  DestroyObject(h);  // freed: LeakSanitizer checks it
}

// LockObject adds a second reference, so DestroyObject drops just the creator's and the hook does
// not run. The last UnlockObject destroys the object; from then on locking returns 0 and unlocking
// has no effect. A null object is accepted in the same way.
TEST_F(ClientObjectTest, LockAndReleaseOfDeadObjectsDoNothing) {
  TClientObject* o = New();
  EXPECT_EQ(LockObject(o, 2), 1);
  EXPECT_EQ(o->RefCount.load(), 2);
  DestroyObject(o);
  EXPECT_EQ(Destroys.Count.size(), 0u);
  EXPECT_EQ(GetObjectFlags(o), 3u);
  UnlockObject(o);
  EXPECT_EQ(Destroys.Count[1], 1);
  EXPECT_EQ(LockObject(o, 3), 0);
  UnlockObject(o);
  DestroyObject(nullptr);
  EXPECT_EQ(LockObject(nullptr, 3), 0);
}

TEST_F(ClientObjectTest, HooksSeeCreationAndDestruction) {
  // Static, so that the lambdas need no capture and can be passed as plain function pointers.
  // Destructions are stored with 100 added to tell them from creations.
  static std::vector<std::pair<uint32_t, TClientObject*>> seen;
  seen.clear();
  InitObjects([](uint32_t, uint32_t v, uint32_t, TClientObject* o) { seen.push_back({v, o}); },
              [](uint32_t, uint32_t v, uint32_t, TClientObject* o) { seen.push_back({v + 100, o}); }, 1, 2);
  TClientObject* o = New();
  DestroyObject(o);
  TManager* m = CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  DestroyObject(m);
  // The hooks are taken out before the checks, so no later object calls them.
  InitObjects(nullptr, nullptr, 0, 0);
  // Two entries for the plain object and four for the manager, which nest: created as object then
  // manager, destroyed as manager then object.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], std::make_pair(1u, o));
  EXPECT_EQ(seen[1], std::make_pair(101u, o));
  // A manager is reported with value A as an object and with value B as a manager.
  EXPECT_EQ(seen[2].first, 1u);
  EXPECT_EQ(seen[3].first, 2u);
  EXPECT_EQ(seen[4].first, 102u);
  EXPECT_EQ(seen[5].first, 101u);
}

// The object is dead for everyone as soon as the worker lets go, but its destroy hook waits for
// the object manager's thread. The count is therefore still empty after the join and grows only
// while this thread pumps.
TEST_F(ClientObjectTest, LastReleaseOnWorkerDestroysOnObjectManagerThread) {
  TClientObject* o = New();
  std::thread([o] { DestroyObject(o); }).join();
  EXPECT_EQ(GetObjectFlags(o), 0u);
  EXPECT_TRUE(Destroys.Count.empty());
  EXPECT_TRUE(PumpUntil([&] { return Destroys.Count.size() == 1; }));
  EXPECT_EQ(Destroys.OffThread, 0);
}

// An address holds the slot in its low 7 bits and a generation above them. Slots 0 to 126 in
// generation 1 give 0x80 to 0xFE, so the 128th request fails with -1.
TEST_F(ClientObjectTest, AddressPoolRunsOutAndReusesWithNextGeneration) {
  std::vector<TClientObject*> objs;
  for (int j = 0; j < 127; ++j) {
    objs.push_back(New());
    EXPECT_EQ(CheckIntoServer(objs.back()), 0x80 | j);
  }
  TClientObject* extra = New();
  EXPECT_EQ(CheckIntoServer(extra), -1);
  EXPECT_EQ(Log.Count("Out of free network addresses."), 1);

  CheckOutServer(objs[5], 0x85);
  EXPECT_FALSE(OwnsAddress(objs[5], 0));
  // Slot 5 is the only free one and comes back in generation 2: 2 * 128 + 5 = 0x105. The old 0x85
  // then finds nobody, so a late answer to the former owner cannot reach the new one. The next use
  // of the slot gives 0x185.
  EXPECT_EQ(CheckIntoServer(extra), 0x105);
  EXPECT_EQ(FindAddressOwner(0x105), extra);
  EXPECT_EQ(FindAddressOwner(0x85), nullptr);  // stale generation
  EXPECT_TRUE(OwnsAddress(extra, 0x105));
  EXPECT_FALSE(OwnsAddress(extra, 0x85));
  CheckOutServer(extra, 0x105);
  EXPECT_EQ(CheckIntoServer(objs[5]), 0x185);

  // Slot part 127 is never handed out, and finds nobody.
  EXPECT_EQ(FindAddressOwner(0x7F), nullptr);
  EXPECT_EQ(FindAddressOwner(0xFFFF), nullptr);

  // A non-owner changes nothing.
  Log.Clear();
  CheckOutServer(extra, 0x86);
  EXPECT_EQ(FindAddressOwner(0x86), objs[6]);
  EXPECT_EQ(Log.Count("is not owning the requested address:0086"), 1);

  // Slot 5 is now held under 0x185, so 0x85 finds no owner and the later address is used; the
  // other slots still have their first address.
  for (int j = 0; j < 127; ++j) CheckOutServer(objs[j], uint16_t(FindAddressOwner(0x80 | j) ? 0x80 | j : 0x185));
  for (TClientObject* o : objs) DestroyObject(o);
  DestroyObject(extra);
}

// With one object the same slot 0 is used again each time, so only the generation moves. It has 9
// bits: the 511th address is 511 * 128 = 0xFF80, and the next starts again at generation 1.
// Generation 0 would give address 0 here, which the check for a positive value excludes.
TEST_F(ClientObjectTest, GenerationsWrapToOneNeverToZero) {
  TClientObject* o = New();
  std::vector<int> got;
  for (int i = 0; i < 512; ++i) {
    int a = CheckIntoServer(o);
    ASSERT_GT(a, 0);
    ASSERT_NE(a, 0xFFFF);
    got.push_back(a);
    CheckOutServer(o, uint16_t(a));
  }
  EXPECT_EQ(got[0], 0x80);
  EXPECT_EQ(got[1], 0x100);
  EXPECT_EQ(got[510], 0xFF80);
  EXPECT_EQ(got[511], 0x80);  // 511 generations, then generation 1 again
  DestroyObject(o);
}

// With signal 0 the abort drops the unmarked manager itself and returns 0. The manager marked
// NoAbort and the object that is not a manager stay alive.
TEST_F(ClientObjectTest, AbortWithoutSignalDropsUnmarkedManagers) {
  TManager* a = CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS, nullptr, nullptr);
  TManager* b = CreateManager(0, MGR_NO_THREAD | MGR_NO_ADDRESS, nullptr, nullptr);
  TClientObject* o = New();
  b->NoAbort.store(1);
  EXPECT_EQ(AbortManagerObjects(0), 0);
  EXPECT_EQ(GetObjectFlags(a), 0u);
  EXPECT_EQ(GetObjectFlags(b), 3u);
  EXPECT_EQ(GetObjectFlags(o), 3u);
  DestroyObject(b);
  DestroyObject(o);
}

// Several threads create, lock, unlock and destroy objects and take and give back addresses,
// checked against a model; the main thread runs the final destructions meanwhile.
TEST_F(ClientObjectTest, RandomModelAcrossThreads) {
  Watchdog dog(60, "RandomModelAcrossThreads");
  std::mutex reg_lock;
  // An object in this list has its creator's reference, because the creator removes it under
  // reg_lock before letting go. That is what makes it legal for another thread to pick one and
  // lock it.
  std::vector<TClientObject*> registry;  // live objects whose creator still holds them
  std::atomic<int> created{0}, failures{0}, running{4};
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<TClientObject*> mine;
    std::map<TClientObject*, std::vector<uint16_t>> addrs;
    for (int step = 0; step < 3000; ++step) {
      unsigned op = rng() % 6;
      if (op == 0 || mine.empty()) {
        TClientObject* o = New();
        if (!o) {
          ++failures;
          continue;
        }
        ++created;
        mine.push_back(o);
        std::lock_guard<std::mutex> l(reg_lock);
        registry.push_back(o);
      } else if (op == 1) {
        TClientObject* o = nullptr;
        {
          std::lock_guard<std::mutex> l(reg_lock);
          if (!registry.empty()) {
            o = registry[rng() % registry.size()];
            // Done while reg_lock is held; outside it the creator could destroy the object between
            // the choice and the lock.
            if (!LockObject(o, 2)) ++failures;  // its creator still holds it: must succeed
          }
        }
        if (o) {
          // The extra reference keeps the object alive even if its creator lets go right now, so
          // the flags must still be 3.
          if (GetObjectFlags(o) != 3) ++failures;
          UnlockObject(o);
        }
      } else if (op == 2) {
        // The order matters: first out of the registry so no other thread can pick the object,
        // then the addresses back, and last the creator's reference. Another thread may still hold
        // a lock, in which case the final release happens there.
        size_t i = rng() % mine.size();
        TClientObject* o = mine[i];
        {
          std::lock_guard<std::mutex> l(reg_lock);
          registry.erase(std::find(registry.begin(), registry.end(), o));
        }
        for (uint16_t a : addrs[o]) CheckOutServer(o, a);
        addrs.erase(o);
        mine.erase(mine.begin() + long(i));
        DestroyObject(o);
      } else if (op == 3) {
        TClientObject* o = mine[rng() % mine.size()];
        size_t held = 0;
        for (auto& e : addrs) held += e.second.size();
        // At most 10 addresses per worker, so four workers hold no more than 40 of the 127. The
        // pool cannot run out, and a failed request is a real error.
        if (held >= 10) continue;
        int a = CheckIntoServer(o);
        if (a <= 0 || FindAddressOwner(uint16_t(a)) != o || !OwnsAddress(o, uint16_t(a))) ++failures;
        if (a > 0) addrs[o].push_back(uint16_t(a));
      } else if (op == 4) {
        TClientObject* o = mine[rng() % mine.size()];
        auto& v = addrs[o];
        if (v.empty()) continue;
        uint16_t a = v.back();
        v.pop_back();
        CheckOutServer(o, a);
        // Another thread may already have the slot, but under a new generation, so the old address
        // must not lead back to this object.
        if (FindAddressOwner(a) == o) ++failures;
      } else {
        // Every address held is still ours.
        for (auto& e : addrs)
          for (uint16_t a : e.second)
            if (FindAddressOwner(a) != e.first) ++failures;
      }
    }
    // What the worker still owns goes the same way as in the random steps, so that the counts can
    // match at the end.
    for (TClientObject* o : mine) {
      {
        std::lock_guard<std::mutex> l(reg_lock);
        registry.erase(std::find(registry.begin(), registry.end(), o));
      }
      for (uint16_t a : addrs[o]) CheckOutServer(o, a);
      DestroyObject(o);
    }
    --running;
  };
  std::vector<std::thread> ts;
  // Fixed, different seeds give each thread its own repeatable sequence of operations; how the
  // threads interleave still varies.
  for (unsigned s = 1; s <= 4; ++s) ts.emplace_back(worker, s * 7919u);
  // This thread has to pump while the workers run, because the final destructions happen here.
  bool done = PumpUntil([&] { return running.load() == 0; }, 50000);
  // Joined before the assertion: leaving the test with threads that are still joinable would
  // terminate the whole program.
  for (auto& t : ts) t.join();
  ASSERT_TRUE(done);
  // The last destructions may still be queued when the workers have finished, so the test pumps
  // until each created object has been counted.
  EXPECT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(Destroys.Lock);
    return int(Destroys.Count.size()) == created.load();
  }));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ObjectCount(), 0u);
  // Exactly one call per serial: two threads releasing the same object at once must not both
  // destroy it.
  for (auto& e : Destroys.Count) EXPECT_EQ(e.second, 1) << "serial " << e.first;
  EXPECT_EQ(Destroys.OffThread, 0);
  for (int j = 0; j < 127; ++j) EXPECT_EQ(FindAddressOwner(uint16_t(0x80 | j)), nullptr);
}

}  // namespace
