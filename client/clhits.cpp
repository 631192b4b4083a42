// Hit-set and index page walks (clhits.h): the walk and the page rules are there.
#include "clhits.h"

#include <cstring>
#include <vector>

#include "clconsole.h"
#include "clevent.h"
#include "clreply.h"
#include "clrequest.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "vkexcept.h"

namespace {

// Walks a server-side hit set page by page and calls a handler for each entry. ForEachHit asks for
// a page through RequestPage, which waits for the answer and has ParsePage check it before an
// entry is used. The last entry visited becomes the starting point of the next request. The
// caller's ThIterator holds position and limits and is changed during the walk.
const char kSource[] = "stdmod/thiter";

struct Entry {
  uint32_t KeyNr;
  TDref Dref, Drefk;
  // Points into the page's packet, so it is valid only while that Page lives.
  const char* Key;
};

// The checked entries of a page.
struct Page {
  Packet* Pck = nullptr;
  PExpKeys Head{};
  std::vector<Entry> Entries;
  ~Page() {
    if (Pck) __FreePacket(Pck);
  }
};

// Checks that the offset table fits, that each offset leaves room for its entry, and that each key
// ends with a NUL inside the page. With Num 3, the table needs 6 bytes after the head.
bool ParsePage(const uint8_t* b, size_t len, PExpKeys* head, std::vector<Entry>* out) {
  if (len < sizeof(PExpKeys)) return false;
  std::memcpy(head, b, sizeof *head);
  if (head->Index > head->Num) return false;
  if (sizeof(PExpKeys) + 2 * size_t(head->Num) > len) return false;
  out->clear();
  for (uint16_t i = 0; i < head->Num; ++i) {
    uint16_t off;
    std::memcpy(&off, b + sizeof(PExpKeys) + 2 * size_t(i), 2);
    if (size_t(off) + sizeof(TKeyInPakli) >= len) return false;  // the key needs at least its NUL
    const char* key = reinterpret_cast<const char*>(b + off + sizeof(TKeyInPakli));
    if (!std::memchr(key, 0, len - off - sizeof(TKeyInPakli))) return false;
    TKeyInPakli k;
    std::memcpy(&k, b + off, sizeof k);
    out->push_back(Entry{k.keynr, k.dref, k.drefk, key});
  }
  return true;
}

int Fail() {
  if (GetThrowFlag()) throw varkona_exception(201, 0, kSource, __LINE__);
  return 0;
}

// Asks for a page: 1 with the page, 2 for an empty set (error 83), 0 for a failure.
int RequestPage(TManager* obj, const ThIterator& it, Page* page) {
  uint16_t before = it.Before, after = it.After;
  // With no counts given, 32 entries after the position are requested.
  if (before == 0 && after == 0) after = 32;
  uint16_t id = Send_GetExpKeys(obj->Address, it.Set, before, after,
                                it.HasDref ? &it.Dref : nullptr, it.HasDref ? &it.Drefk : nullptr,
                                it.HasDref ? it.Key.c_str() : nullptr, it.Forma, it.Dupl);
  bool empty = false;
  _tevent_* ev = WaitReplyEx(obj, id, saExpKeys, KEY_NOT_FOUND, &empty);
  if (empty) return 2;
  if (!ev || !ev->Param4) return 0;
  page->Pck = reinterpret_cast<Packet*>(ev->Param4);
  // The packet now belongs to the Page, whose destructor frees it, even when parsing fails.
  ev->Param4 = 0;
  size_t len = GetPacketMem(page->Pck)->length;
  return ParsePage(reinterpret_cast<const uint8_t*>(page->Pck), len, &page->Head, &page->Entries)
             ? 1
             : 0;
}

}  // namespace

bool ExpKeysPageFits(const uint8_t* body, size_t length) {
  PExpKeys head;
  std::vector<Entry> entries;
  return body && ParsePage(body, length, &head, &entries);
}

// Returns 1 at the end of the set or for an empty one, and 0 when Max is reached or on failure,
// unless the thread's throw flag turns that into an exception.
int ForEachHit(TManager* obj, const THitHandler& handler, ThIterator& it) {
  if (!obj) return Fail();
  it.HasDref = false;
  std::unique_ptr<Page> page(new Page);
  int r = RequestPage(obj, it, page.get());
  if (r == 2) return 1;
  if (r == 0) return Fail();
  if (it.Max == 0) it.Max = 0xFFFFFFFFu;
  uint32_t visited = 0;
  size_t start = 0;
  for (;;) {
    const Entry* last = nullptr;
    for (size_t i = start; i < page->Entries.size() && visited < it.Max; ++i) {
      const Entry& e = page->Entries[i];
      if (it.Skip > 0) {
        --it.Skip;
      } else if (handler) {
        THitEntry h;
        h.Number = visited + 1;
        h.KeyNr = e.KeyNr;
        h.Dref = e.Dref;
        h.Drefk = e.Drefk;
        h.Key = e.Key;
        handler(h);
      }
      // Skipped entries count towards Max: with Skip 2 and Max 5 the handler gets numbers 3, 4 and
      // 5.
      ++visited;
      last = &e;
    }
    if (visited >= it.Max) return 0;
    if ((page->Head.Pos & IDX_BTM) || page->Entries.empty()) return 1;
    if (!last) return Fail();  // nothing new and not at the end: the same page again
    it.HasDref = true;
    // Copied before the page is replaced, since last points into it.
    it.Dref = last->Dref;
    it.Drefk = last->Drefk;
    it.Key = last->Key;
    std::unique_ptr<Page> next(new Page);
    r = RequestPage(obj, it, next.get());
    page = std::move(next);
    if (r == 2) return 1;
    if (r == 0) return Fail();
    start = page->Head.Index;
    if (start < page->Entries.size()) {
      const Entry& c = page->Entries[start];
      // The new page may begin with the entry already visited; stepping over it avoids reporting
      // it twice.
      if (std::memcmp(&c.Dref, &it.Dref, sizeof c.Dref) == 0 && it.Key == c.Key) ++start;
    }
  }
}

void PrintHitDref(const THitEntry& e) { ConPrintf("%s\n", Dref2Str(&e.Dref).c_str()); }

void PrintHitDrefText(const THitEntry& e) {
  ConPrintf("%s: %s\n", Dref2Str(&e.Dref).c_str(), UnicodeToIso(VarkonaToUnicode(e.Key)).c_str());
}
