// Hit-set and index page walks: ForEachHit lists a hit set (or an index) page by page through
// srGetExpKeys / saExpKeys (PExpKeys, srchpck.h) and calls a handler for each entry, with a skip
// count and a maximum.
//
// Walk:
//   first page (no continuation) --> entries from 0 --> [max reached: stop, 0]
//     --> [IDX_BTM or no entry: stop, 1] --> continuation = last entry visited on the page
//     --> next page: entries from Index, the entry at Index passed over only when it is the
//         continuation itself (same dref and key), so a continuation deleted between pages loses
//         no neighbour --> ...
// A page is checked whole before its first handler call: the 71-byte head, Offs[Num] inside the
// body, each entry (16-byte head and its key ended) inside the body, Index <= Num. A bad page, a
// failed page request, and a page that hands over nothing new without IDX_BTM (the same page
// again) are failed page requests: varkona_exception 201 on a throwing thread, else the walk
// stops with 0 (what was handled stays handled). The server's error 83 (an empty set or index)
// is an empty page: no handler, 1.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "clmanager.h"
#include "dref.h"
#include "srchpck.h"  // PExpKeys, IDX_BTM
#include "thproj.h"   // rfNO_NEED

// The iterator block the caller fills.
struct ThIterator {
  uint32_t Size = sizeof(ThIterator);
  uint16_t Set = 0;                // hit-set or index number (an index walk: index + 0x8000)
  uint16_t Before = 0, After = 0;  // both 0: 0 and 32 (the page size)
  // Continuation point (kept here by the walk; none at the start).
  bool HasDref = false;
  TDref Dref{};
  TDref Drefk{};
  std::string Key;             // system's set
  uint16_t Forma = rfNO_NEED;  // display form of each entry's text (rfNO_NEED: references only)
  bool Dupl = false;
  uint32_t Skip = 0;  // entries passed over first; counted down
  uint32_t Max = 0;   // entries visited in all, skipped ones included; 0: no limit
};

// One entry handed to a handler: its number in the walk (1 for the first entry of the set), the
// reference, the key reference and the text (system's set).
struct THitEntry {
  uint32_t Number = 0;
  uint32_t KeyNr = 0;
  TDref Dref{};
  TDref Drefk{};
  const char* Key = "";
};
typedef std::function<void(const THitEntry&)> THitHandler;

// 1 when the end of the set was reached, 0 when the walk stopped otherwise.
int ForEachHit(TManager* obj, const THitHandler& handler, ThIterator& it);

// The two handlers built here: "%s\n" with the reference, and "%s: %s\n" with the reference and
// the text (ISO-8859-2), both through ConPrintf.
void PrintHitDref(const THitEntry& e);
void PrintHitDrefText(const THitEntry& e);

// Checks a saExpKeys page (the rules above); false for a bad one.
bool ExpKeysPageFits(const uint8_t* body, size_t length);
