// Connected-key indexes: key groups of one owner, sharing one posting list in an index with
// postings (the leading key owns the list, the others hold copies of its reference). While a
// group operation runs, the posting bit is taken out of the cursor's status, so the keys other
// than the leader are stored and found as plain 8-byte data; it is put back before the header is
// written.
#include <cstring>

#include "ndx.h"

namespace {
// Looks a key up exactly and answers its stored data (not expanded).
int Raw(INDEXFILE* idx, const std::string& key, uint8_t* data) {
  INDEXFILE c = *idx;
  c.ch.status &= uint8_t(~NDX_posting);
  char k[NDX_MAX_KEYPART + 8] = {};
  memcpy(k, key.data(), key.size() < NDX_MAX_KEYPART ? key.size() : NDX_MAX_KEYPART);
  uint8_t d[NDX_MAX_DATA] = {};
  int e = tafindkey(&c, d, k, PONTOS | OWN_DREF);
  if (e) return e;
  memcpy(data, d, 8);
  return 0;
}

uint32_t Count(const uint8_t* d) { return d[0] | (d[1] << 8) | (uint32_t(d[2]) << 16); }

// The group operations' answer for an index error e: errBadDbase for a page the index could not
// use (ndx_page_refused: the database is damaged), KEY_PROC_ERR for the rest.
int Fault(int e) { return ndx_page_refused(e) ? errBadDbase : KEY_PROC_ERR; }
// A later failure keeps the answer of an earlier damage.
void Keep(int* ans, int e) {
  if (*ans != errBadDbase) *ans = Fault(e);
}

struct PlainScope {  // the posting bit out of the cursor while the group is handled
  INDEXFILE* idx;
  uint8_t saved;
  explicit PlainScope(INDEXFILE* i) : idx(i), saved(i->ch.status) {
    i->ch.status &= uint8_t(~NDX_posting);
  }
  ~PlainScope() { idx->ch.status = saved; }
};

// Adds (add) or deletes the connected keys of texts with the given data; noofrefs moves by the
// count each key stands for. Answers how many texts were done; err (when given) receives the error
// that stopped it.
size_t OldNew(INDEXFILE* idx, const std::vector<std::string>& texts, const uint8_t* owner,
              const uint8_t* data, uint32_t count, bool add, int* err = nullptr) {
  PlainScope plain(idx);
  size_t done = 0;
  for (auto& t : texts) {
    std::string k = connected_key(t.c_str(), owner);
    int e = add ? addkey(idx, data, k.c_str()) : deletekey(idx, data, k.c_str());
    if (e && e != DREF_EXIST_ERR) {
      if (err) *err = e;
      break;
    }
    if (!e && count > 1) idx->ch.noofrefs += add ? (count - 1) : uint32_t(-(int64_t(count) - 1));
    ++done;
  }
  return done;
}
}  // namespace

std::string connected_key(const char* text, const uint8_t* owner) {
  size_t n = strnlen(text, NDX_MAX_CONNKEY);
  std::string k(text, n);
  k += '\0';
  k.append(reinterpret_cast<const char*>(owner), 6);
  k.append(8, '\0');
  return k;
}

int set_postlen(INDEXFILE* idx, const char* key, const uint8_t* head, int change) {
  INDEXFILE c = *idx;
  c.ch.status &= uint8_t(~NDX_posting);
  char k[NDX_MAX_KEYPART + 8] = {};
  memcpy(k, key, size_t(ndx_keypart_len(&c, key)));
  uint8_t d[NDX_MAX_DATA] = {};
  if (int e = tafindkey(&c, d, k, PONTOS | OWN_DREF)) return e;
  uint32_t p = c.path[c.pp].pptr;
  int item = c.path[c.pp].item_no - 1;
  ACT_PAGE ap;
  if (int e = readpage(idx, &p, &ap, nullptr, nullptr, 0)) return e;
  const uint8_t* data;
  if (!prepare_key_dref_ptr(idx, ap.page, item, nullptr, &data)) return KEY_PREP_ERR;
  memcpy(const_cast<uint8_t*>(data), head, 4);
  updatepage_assert(ap.st_no, idx, ap.page);
  idx->ch.noofrefs = uint32_t(int64_t(idx->ch.noofrefs) + change);
  return 0;
}

int it_caddkey(int id, const uint8_t* dref, const std::vector<std::string>& group) {
  INDEXFILE idx;
  if (group.empty()) return KEY_PROC_ERR;
  if (int e = prepare_ndx_ptr(id, &idx)) return Fault(e);
  int e = addkey(&idx, dref, group[0].c_str());
  int ans = 0;
  if (!ndx_has_posting(idx.ch)) {
    if (e && e != KEY_EXIST_ERR && e != DREF_EXIST_ERR) return Fault(e);
    for (size_t i = 1; i < group.size(); ++i) {
      int r = addkey(&idx, dref, group[i].c_str());
      if (r && r != KEY_EXIST_ERR && r != DREF_EXIST_ERR) Keep(&ans, r);
    }
    return ans;
  }
  if (e == DREF_EXIST_ERR) return 0;
  if (e) return Fault(e);
  // The leader's list reference (as its add left it) is only needed for the other keys of the
  // group.
  if (group.size() == 1) {
    int u = update_super(&idx.ch);
    return u ? Fault(u) : 0;
  }
  uint8_t ref[8];
  if (!ndx_list_ref_left(ref) || ref[3] != 0xFF) return KEY_PROC_ERR;
  {
    PlainScope plain(&idx);
    for (size_t i = 1; i < group.size(); ++i) {
      int r = Count(ref) == 1 ? addkey(&idx, ref, group[i].c_str())
                              : set_postlen(&idx, group[i].c_str(), ref, 1);
      if (r && r != DREF_EXIST_ERR) Keep(&ans, r);
    }
  }
  if (int u = update_super(&idx.ch)) Keep(&ans, u);
  return ans;
}

int it_cdeletekey(int id, const uint8_t* dref, const std::vector<std::string>& group) {
  INDEXFILE idx;
  if (group.empty()) return KEY_PROC_ERR;
  if (int e = prepare_ndx_ptr(id, &idx)) return Fault(e);
  int ans = 0;
  if (!ndx_has_posting(idx.ch)) {
    for (auto& k : group) {
      int r = deletekey(&idx, dref, k.c_str());
      if (r && r != KEY_NOTEX_ERR) Keep(&ans, r);
    }
    return ans;
  }
  if (group.size() == 1) {
    // A lone leader: its delete says whether it was there; no list reference to carry over.
    int e = deletekey(&idx, dref, group[0].c_str());
    if (e == KEY_NOTEX_ERR) return 0;
    if (e) return Fault(e);
    int u = update_super(&idx.ch);
    return u ? Fault(u) : 0;
  }
  uint8_t ref[8];
  int e = Raw(&idx, group[0], ref);
  if (e == KEY_NOTEX_ERR) return 0;
  if (e) return Fault(e);
  e = deletekey(&idx, dref, group[0].c_str());
  if (e && e != KEY_NOTEX_ERR) return Fault(e);
  if (e) return 0;
  uint8_t now[8];
  int g = Raw(&idx, group[0], now);
  if (g && g != KEY_NOTEX_ERR) return Fault(g);  // the list's state is unknown
  bool gone = g == KEY_NOTEX_ERR;
  {
    PlainScope plain(&idx);
    for (size_t i = 1; i < group.size(); ++i) {
      int r = gone ? deletekey(&idx, ref, group[i].c_str())
                   : set_postlen(&idx, group[i].c_str(), now, -1);
      if (r) Keep(&ans, r);
    }
  }
  if (int u = update_super(&idx.ch)) Keep(&ans, u);
  return ans;
}

int it_connkey(int id, const char* lead, const std::vector<std::string>* old,
               const std::vector<std::string>* neu, const uint8_t* owner) {
  INDEXFILE idx;
  if (int e = prepare_ndx_ptr(id, &idx)) return Fault(e);
  const char* first = lead ? lead : (old && !old->empty() ? (*old)[0].c_str() : nullptr);
  if (!first) return KEY_PROC_ERR;
  std::string lk = connected_key(first, owner);
  uint8_t data[8];
  int e = Raw(&idx, lk, data);
  if (e == KEY_NOTEX_ERR) return 0;
  if (e) return Fault(e);
  uint32_t c = chain_len(&idx, data);
  bool ok = true;
  int stop = 0;  // the error that stopped a move
  if (old && neu) {
    size_t d = OldNew(&idx, *old, owner, data, c, false, &stop);
    if (d != old->size()) {
      OldNew(&idx, std::vector<std::string>(old->begin(), old->begin() + long(d)), owner, data, c,
             true);
      ok = false;
    } else {
      size_t a = OldNew(&idx, *neu, owner, data, c, true, &stop);
      if (a != neu->size()) {
        OldNew(&idx, std::vector<std::string>(neu->begin(), neu->begin() + long(a)), owner, data, c,
               false);
        OldNew(&idx, *old, owner, data, c, true);
        ok = false;
      }
    }
  } else if (old) {
    if (!neu && ndx_has_posting(idx.ch) && data[3] == 0xFF) {
      // No new list at all: the posting list goes first.
      INDEXFILE pos;
      if (prepare_ndx_ptr(id + POSTING_ID, &pos) == 0) {
        int32_t num;
        memcpy(&num, data + 4, 4);
        for (;;) {
          char k[NDX_MAX_KEYPART + 8] = {};
          memcpy(k, &num, 4);
          uint8_t d[NDX_MAX_DATA] = {};
          if (searchkey(&pos, d, k) != 0) break;
          int32_t got;
          memcpy(&got, k, 4);
          if (got != num || deletekey(&pos, d, k) != 0) break;
        }
        mod_super(&pos.ch);
        // The posting cursor takes over the header after the removal: the main index's header
        // write at the end writes the posting header from it.
        ACTPOS_NDX = pos;
        clearkey(&ACTPOS_NDX);
      }
    }
    size_t d = OldNew(&idx, *old, owner, data, c, false, &stop);
    if (d != old->size()) {
      OldNew(&idx, std::vector<std::string>(old->begin(), old->begin() + long(d)), owner, data, c,
             true);
      ok = false;
    }
  } else if (neu) {
    size_t a = OldNew(&idx, *neu, owner, data, c, true, &stop);
    if (a != neu->size()) {
      OldNew(&idx, std::vector<std::string>(neu->begin(), neu->begin() + long(a)), owner, data, c,
             false);
      ok = false;
    }
  }
  if (int u = update_super(&idx.ch)) return Fault(u);
  return ok ? 0 : Fault(stop);
}
