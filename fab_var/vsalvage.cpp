// Checking a closed data set and salvaging a damaged one (fab_vsalvage.h).
#include "fab_vsalvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "fab_vfile.h"
#include "qvdefs.h"
#include "qvfile.h"

namespace {

// A record of the layout (fab_vfile.h) read from the file's bytes at pos, or written there.
template <class T>
T At(const uint8_t* buf, uint64_t pos) {
  T v;
  memcpy(&v, buf + pos, sizeof v);
  return v;
}
template <class T>
void PutAt(uint8_t* buf, uint64_t pos, const T& v) {
  memcpy(buf + pos, &v, sizeof v);
}

// The record a block head names.
TDref HeadRef(const data_rec& h) {
  TDref id;
  memcpy(&id, h.long_id, sizeof id);
  return id;
}

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return b;
}

struct TEntry {
  uint8_t file_id;
  uint16_t uniq;
  uint16_t size;
  uint32_t pos;
};

TEntry EntryAt(const uint8_t* buf, uint32_t i) {
  const xref_rec x = At<xref_rec>(buf, VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * i);
  return {x.file_id, x.uniq_num, x.size, x.file_pos};
}

struct TTag {
  uint8_t type;
  uint16_t room;
  bool operator==(const TTag& o) const { return type == o.type && room == o.room; }
  bool operator!=(const TTag& o) const { return !(*this == o); }
};
TTag TagAt(const uint8_t* buf, uint64_t pos) {
  const rec_end t = At<rec_end>(buf, pos);
  return {t.rec_type, t.rec_size};
}

}  // namespace

std::vector<std::string> it_check_vfile_bytes(const uint8_t* buf, size_t n) {
  std::vector<std::string> bad;
  auto say = [&](const std::string& s) {
    if (bad.size() < 50) bad.push_back(s);
  };
  if (n < VF_FIRST_XREF + VF_TAG) {
    say(Fmt("file of %zu bytes is shorter than the fixed tables", n));
    return bad;
  }
  if (n > VF_MAX_FILE_SIZE) {
    say("file larger than a data set may be");
    return bad;
  }
  static const uint8_t kHoleHead[6] = {0, 0, 0, HOLE_TBL, 0xE0, 0x01};
  if (memcmp(buf + VF_HOLE_HDR_POS, kHoleHead, sizeof kHoleHead))
    say("hole table head at 256 damaged");
  if (memcmp(buf + VF_HOLE_END_POS, kHoleHead + 3, 3)) say("hole table end tag at 742 damaged");
  static const uint8_t kXrefTag[3] = {XREF_TBL, 0, 0};
  if (memcmp(buf + VF_XREF_HDR_POS, kXrefTag, 3)) say("cross-reference head at 745 damaged");
  const uint8_t* text_end = static_cast<const uint8_t*>(memchr(buf, 0, 128));
  if (buf[127])
    say("header text has no terminating zero");
  else if (std::any_of(text_end, buf + 128, [](uint8_t b) { return b != 0; }))
    say("header text is not zero behind its end");
  for (size_t i = VF_STAMP_RESERVED_POS; i < VF_HEADER_SIZE; i++)
    if (buf[i]) {
      say(Fmt("byte %zu of the header (reserved) is not zero", i));
      break;
    }
  const xref_info_rec xi = At<xref_info_rec>(buf, VF_XREF_INFO_POS);
  const uint32_t xref_num = xi.xref_num, free_xref = xi.free_xref, file_len = xi.file_len,
                 rec_num = xi.rec_num, reserved = xi.reserved;
  const uint8_t file_chg = xi.file_chg, file_check = xi.file_check;
  if (file_check) say(Fmt("damage bits 0x%02x are recorded", file_check));
  if (file_chg & (FILE_OPEN | FILE_CHG)) say(Fmt("left open (change bits 0x%02x)", file_chg));
  if (reserved) say("reserved word of the information record is not zero");
  if (xref_num == 0 || xref_num % VF_XREF_STEP || xref_num > VF_XREF_MAX + VF_XREF_STEP) {
    say(Fmt("xref_num %u is not a positive multiple of 100", xref_num));
    return bad;
  }
  const uint64_t xref_end = VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * xref_num;
  if (xref_end + VF_TAG > n) {
    say(Fmt("cross-reference table of %u entries runs past the end of the file", xref_num));
    return bad;
  }
  if (memcmp(buf + xref_end, kXrefTag, 3))
    say(Fmt("cross-reference end tag at %llu damaged", (unsigned long long)xref_end));
  if (file_len < xref_end || uint64_t(file_len) + VF_TAG > n) {
    say(Fmt("file_len %u lies outside %llu..%zu", file_len, (unsigned long long)xref_end,
            n - VF_TAG));
    return bad;
  }
  if (n != uint64_t(file_len) + VF_TAG)
    say(Fmt("file is %zu bytes, its used area ends at %u", n, file_len + VF_TAG));

  // Forward walk, then backward.
  struct B {
    uint32_t pos;
    TTag t;
  };
  std::vector<B> blocks;
  uint64_t pos = xref_end;
  TTag prev = {XREF_TBL, 0};
  while (pos < file_len) {
    if (pos + VF_BLOCK_HEAD + VF_TAG > uint64_t(file_len) + VF_TAG) {
      say(Fmt("block at %llu runs past file_len", (unsigned long long)pos));
      return bad;
    }
    if (TagAt(buf, pos) != prev)
      say(Fmt("block at %llu: its prev tag differs from the block before",
              (unsigned long long)pos));
    TTag t = TagAt(buf, pos + VF_TAG);
    if (t.type != HOLE_REC && t.type != DATA_REC) {
      say(Fmt("block at %llu has type 0x%02x", (unsigned long long)pos, t.type));
      return bad;
    }
    if (t.room < 2) say(Fmt("block at %llu has room %u", (unsigned long long)pos, t.room));
    uint64_t end = pos + VF_BLOCK_HEAD + t.room;
    if (end > file_len) {
      say(Fmt("block at %llu runs past file_len %u", (unsigned long long)pos, file_len));
      return bad;
    }
    if (TagAt(buf, end) != t)
      say(Fmt("block at %llu: its end tag differs from its head", (unsigned long long)pos));
    blocks.push_back({uint32_t(pos), t});
    prev = t;
    pos = end;
  }
  {
    size_t k = blocks.size();
    uint64_t p = file_len;
    while (p > xref_end) {
      TTag t = TagAt(buf, p);
      if ((t.type != HOLE_REC && t.type != DATA_REC) || p < xref_end + VF_BLOCK_HEAD + t.room) {
        say(Fmt("backward walk: the end tag at %llu leads nowhere", (unsigned long long)p));
        break;
      }
      uint64_t start = p - VF_BLOCK_HEAD - t.room;
      if (k == 0 || blocks[k - 1].pos != start) {
        say(Fmt("backward walk: block at %llu is not one of the forward walk",
                (unsigned long long)start));
        break;
      }
      k--;
      p = start;
    }
  }
  if (!blocks.empty() && blocks.back().t.type == HOLE_REC) say("the last block is a hole");

  // Holes on their chains.
  std::map<uint32_t, uint16_t> holes;
  for (const B& b : blocks)
    if (b.t.type == HOLE_REC) holes[b.pos] = b.t.room;
  std::set<uint32_t> seen;
  for (unsigned k = 0; k < VF_HOLE_CLASSES; k++) {
    uint32_t p = At<uint32_t>(buf, VF_HOLE_TBL_POS + sizeof(uint32_t) * k), before = 0;
    if (k >= 104 && k <= 118 && p) say(Fmt("hole class %u should stay empty", k));
    while (p) {
      auto h = holes.find(p);
      if (h == holes.end()) {
        say(Fmt("hole chain %u: %u is not a hole", k, p));
        break;
      }
      if (!seen.insert(p).second) {
        say(Fmt("hole chain %u: hole %u met twice", k, p));
        break;
      }
      if (hole_class(h->second) != k) say(Fmt("hole at %u is on chain %u, not its class's", p, k));
      const hole_rec hole = At<hole_rec>(buf, p);
      if (hole.prev_hole != before) say(Fmt("hole at %u: prev_hole is wrong", p));
      before = p;
      p = hole.next_hole;
    }
  }
  if (seen.size() != holes.size())
    say(Fmt("%zu holes are on no chain", holes.size() - seen.size()));

  // Record blocks against their entries, entries against their blocks.
  std::map<uint32_t, uint32_t> named;  // block position -> record number
  for (const B& b : blocks) {
    if (b.t.type != DATA_REC) continue;
    const data_rec h = At<data_rec>(buf, b.pos);
    const TDref id = HeadRef(h);
    const uint32_t recno = id.RecId.RecNo;
    const uint16_t cur = h.cur_size;
    if (cur > b.t.room) say(Fmt("record block at %u stores more than its room", b.pos));
    if (recno >= xref_num) {
      say(Fmt("record block at %u names record %u beyond the table", b.pos, recno));
      continue;
    }
    TEntry e = EntryAt(buf, recno);
    if (e.file_id != id.RecId.Dfile || e.uniq != id.UniqNum || e.size != cur || e.pos != b.pos)
      say(Fmt("record block at %u (record %u) is not the one its entry names", b.pos, recno));
    named[b.pos] = recno;
  }
  uint32_t used = 0;
  std::set<uint32_t> free_entries;
  for (uint32_t i = 0; i < xref_num; i++) {
    TEntry e = EntryAt(buf, i);
    if (e.file_id == 0xFF && i) {
      free_entries.insert(i);
      if (e.size) say(Fmt("free entry %u has a size", i));
      if (!(e.pos >= 1 && e.pos <= xref_num) && e.pos != XREF_CHAIN_END)
        say(Fmt("free entry %u links outside the table", i));
      continue;
    }
    if (i) used++;
    if (e.uniq == 0xFFFF) say(Fmt("entry %u has unique number 0xFFFF", i));
    if (e.size == 0) {
      if (e.pos) say(Fmt("empty entry %u names a block", i));
    } else {
      auto b = named.find(e.pos);
      if (b == named.end() || b->second != i)
        say(Fmt("entry %u names no record block of its own", i));
    }
  }
  if (EntryAt(buf, 0).file_id != 0 || EntryAt(buf, 0).uniq != 1)
    say("entry 0 does not hold the system record (data file 0, unique number 1)");
  if (used != rec_num) say(Fmt("rec_num is %u, %u records are stored", rec_num, used));
  std::set<uint32_t> chain;
  for (uint32_t f = free_xref; f >= 1 && f < xref_num;) {
    if (!free_entries.count(f)) {
      say(Fmt("free chain reaches entry %u, which is in use", f));
      break;
    }
    if (!chain.insert(f).second) {
      say(Fmt("free chain loops at %u", f));
      break;
    }
    f = EntryAt(buf, f).pos;
  }
  if (chain.size() != free_entries.size())
    say(Fmt("free chain holds %zu entries, %zu are free", chain.size(), free_entries.size()));
  return bad;
}

namespace {

struct TFound {
  uint32_t pos;
  uint16_t room, cur;
  uint32_t recno;
  uint8_t dfile;
  uint16_t uniq;
  bool exact;            // its entry names it in every field
  bool mended;           // kept with a torn end tag
  bool room_bad;         // mended, and it was the room in its head that was damaged
  bool orphan;           // its entry is damaged or beyond what can be read
  const char* head_bad;  // a field of its head that was damaged and taken from its entry
};

// Reads the whole file at h.
int ReadWhole(int h, std::vector<uint8_t>* out) {
  zfile_errno = 0;
  uint32_t size = file_size(h);
  if (size == FILE_ERR32) return zfile_errno ? zfile_errno : QVFILE_READ_ERR;
  out->resize(size);
  uint32_t at = 0;
  while (at < size) {
    uint32_t part = std::min<uint32_t>(size - at, 1u << 24);
    if (file_read_at(h, at, out->data() + at, part) != part)
      return zfile_errno ? zfile_errno : READ_OVER_EOF;
    at += part;
  }
  return 0;
}

int WriteNew(const std::string& path, const std::vector<uint8_t>& b, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return QVFILE_NO_HANDLE;
  size_t at = 0;
  while (at < b.size()) {
    ssize_t w = write(fd, b.data() + at, b.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      unlink(path.c_str());
      return errno == ENOSPC ? errDiskFull : QVFILE_WRITE_ERR;
    }
    at += size_t(w);
  }
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    return QVFILE_WRITE_ERR;
  }
  return 0;
}

void SyncDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

int it_salvage_vfile(const char* path, const bool dfile_ok[256], TVfSalvage* out) {
  *out = TVfSalvage();
  zfile_errno = 0;
  int h = file_open(path, FILE_RDWR_EX);
  if (h < 0) return zfile_errno ? zfile_errno : QVFILE_NO_FILE;
  std::vector<uint8_t> old;
  int err = ReadWhole(h, &old);
  if (err) {
    file_close(h);
    return err;
  }
  out->problems = it_check_vfile_bytes(old.data(), old.size());
  if (out->problems.empty()) {
    file_close(h);
    return 0;
  }
  const uint8_t* buf = old.data();
  const uint64_t n = old.size();

  // The table: its length from the information record when that fits, else where a table's end
  // tag stands with a block (or the file's end) behind it.
  uint32_t xref_num = 0;
  if (n >= VF_FIRST_XREF) {
    uint32_t said = At<xref_info_rec>(buf, VF_XREF_INFO_POS).xref_num;
    auto ends_at = [&](uint32_t k) {
      uint64_t e = VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * k;
      if (e + VF_TAG > n || buf[e] != XREF_TBL || buf[e + 1] || buf[e + 2]) return false;
      return e + VF_TAG == n ||
             (e + VF_BLOCK_HEAD <= n && (buf[e + 3] == DATA_REC || buf[e + 3] == HOLE_REC));
    };
    bool said_ok = said && said % VF_XREF_STEP == 0 && said <= VF_XREF_MAX + VF_XREF_STEP;
    if (said_ok && ends_at(said)) {
      xref_num = said;
    } else {
      for (uint32_t k = VF_XREF_STEP; VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * k + VF_TAG <= n;
           k += VF_XREF_STEP)
        if (ends_at(k)) {
          xref_num = k;
          break;
        }
      // No end tag found: the length said, when it is all there is to go by (the table's end tag
      // damaged, or the file cut inside the table: what is left of it).
      if (!xref_num && said_ok) xref_num = said;
    }
  }
  // Entries that can be read, and those that are plausible.
  const uint32_t readable =
      n < VF_FIRST_XREF ? 0 : std::min<uint64_t>(xref_num, (n - VF_FIRST_XREF) / VF_XREF_SIZE);
  const uint64_t blocks_at = VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * xref_num;
  std::vector<TEntry> e(readable);
  std::vector<bool> plausible(readable, false);
  for (uint32_t i = 0; i < readable; i++) {
    e[i] = EntryAt(buf, i);
    const TEntry& x = e[i];
    if (x.file_id == 0xFF && i) {
      plausible[i] = x.size == 0 && ((x.pos >= 1 && x.pos <= xref_num) || x.pos == XREF_CHAIN_END);
    } else if (i == 0 ? x.file_id == 0 && x.uniq == 1 : dfile_ok[x.file_id]) {
      plausible[i] = x.size == 0 ? x.pos == 0 : x.pos >= blocks_at && x.uniq != 0xFFFF;
    }
  }
  // Record blocks by the entries that name their positions. A block belongs to the entry that
  // names its exact position and agrees with its head on data file, unique number and stored size;
  // the record number in the head is then not needed (a damaged one is mended from the entry).
  std::multimap<uint32_t, uint32_t> by_pos;
  for (uint32_t i = 0; i < readable; i++)
    if (plausible[i] && (e[i].file_id != 0xFF || i == 0) && e[i].size) by_pos.emplace(e[i].pos, i);
  // A record number a block found without its entry may bear: one its table can hold. The table
  // lies before every block, so with its length unknown the block's own position bounds it.
  auto number_fits = [&](uint32_t recno, uint64_t pos) {
    if (xref_num) return recno < xref_num;
    return VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * (uint64_t(recno) + 1) + VF_TAG <= pos;
  };
  // Entries whose position holds a whole block that disagrees with them: which of the two is
  // damaged is not known, so the record is lost (its bytes stay in the old file).
  std::set<uint32_t> disputed;
  // Entries that cannot be read or make no sense: the records they named are not known (the
  // system entry names its record by the format: its block is found or reported by itself).
  for (uint32_t i = 1; i < xref_num; i++)
    if (i >= readable || !plausible[i]) out->unknown_entries++;
  if (!xref_num) out->unknown_entries = 1;  // no table was found: what it named is not known
  // The block at pos, when its head and end tag agree (or, for a record block that its entry names
  // in every field, when only its end tag is torn).
  auto block_at = [&](uint64_t pos, TFound* f) -> int {  // 0 none, 1 record, 2 hole
    if (pos + VF_BLOCK_HEAD + VF_TAG > n) return 0;
    TTag t = TagAt(buf, pos + VF_TAG);
    if ((t.type != DATA_REC && t.type != HOLE_REC) || t.room < 2) return 0;
    uint64_t end = pos + VF_BLOCK_HEAD + t.room;
    if (end + VF_TAG > n) return 0;
    bool tail = TagAt(buf, end) == t;
    if (t.type == HOLE_REC) return tail ? 2 : 0;
    const data_rec head = At<data_rec>(buf, pos);
    const TDref id = HeadRef(head);
    *f = {uint32_t(pos), t.room, head.cur_size, id.RecId.RecNo, uint8_t(id.RecId.Dfile),
          id.UniqNum,    false,  false,         false,          false,
          nullptr};
    const auto named = by_pos.equal_range(uint32_t(pos));
    for (auto it = named.first; it != named.second && !f->exact; ++it) {
      const TEntry& x = e[it->second];
      // One field of the head may differ from the entry: the record number, or a field whose value
      // cannot be (a stored size past the room, a data file not of this data set). The entry's is
      // taken for it. A unique number, or a possible data file or size, that differs is not
      // mended: the entry may as well be the one that was damaged.
      const bool same_file = x.file_id == f->dfile, same_size = x.size == f->cur;
      const bool file_bad = !same_file && !dfile_ok[f->dfile];
      const bool size_bad = !same_size && f->cur > t.room && x.size <= t.room;
      const int off = (it->second != f->recno) + file_bad + size_bad;
      if (x.uniq != f->uniq || off > 1 || (!same_file && !file_bad) || (!same_size && !size_bad))
        continue;
      f->head_bad = it->second != f->recno ? "the record number in its head was damaged"
                    : file_bad             ? "the data file in its head was damaged"
                    : size_bad             ? "the stored size in its head was damaged"
                                           : nullptr;
      f->recno = it->second;
      f->dfile = x.file_id;
      f->cur = x.size;
      f->exact = true;
    }
    if (f->cur > t.room) return 0;
    if (!f->exact && named.first != named.second && tail)
      for (auto it = named.first; it != named.second; ++it) disputed.insert(it->second);
    if (f->recno >= 0xFFFFFF || (f->recno ? !dfile_ok[f->dfile] : f->dfile || f->uniq != 1))
      return 0;
    // A block whose entry is damaged or beyond the table: one that may be kept only when its
    // number is one the table can hold (a damaged number must not grow the table).
    f->orphan =
        !f->exact && (f->recno >= readable || !plausible[f->recno]) && number_fits(f->recno, pos);
    if (!tail) {
      if (!f->exact) return 0;
      f->mended = true;
    }
    return 1;
  };
  // Walk the blocks; over damage, go on at the next block found (a record block only when its
  // entry names it exactly: one found by a search may be an old copy inside a hole).
  std::map<uint32_t, TFound> chosen;  // record number -> its block
  // Blocks found by a search whose entry is damaged: kept when they are the only block that names
  // their record (an old copy inside a hole may name it too: then neither is kept).
  std::map<uint32_t, std::vector<TFound>> orphans;
  // A block a search may go on at: a hole, or a record block its entry names exactly or whose
  // entry is damaged.
  auto starts_block = [&](uint64_t q) {
    TFound g;
    int k = block_at(q, &g);
    return k == 2 || (k == 1 && (g.exact || g.orphan));
  };
  // The first such block at or after q (n: none).
  auto next_block = [&](uint64_t q) -> uint64_t {
    for (; q + VF_BLOCK_HEAD + VF_TAG <= n; q++)
      if (starts_block(q)) return q;
    return n;
  };
  {
    uint64_t pos = xref_num ? blocks_at : uint64_t(VF_FIRST_XREF);
    bool trusted = true;
    TTag prev = {XREF_TBL, 0};
    bool have_prev = true;
    if (!xref_num) trusted = false, have_prev = false;
    while (pos + VF_BLOCK_HEAD + VF_TAG <= n) {
      TFound f;
      int kind = block_at(pos, &f);
      if (kind && have_prev && TagAt(buf, pos) != prev && !(kind == 1 && f.exact)) kind = 0;
      if (!kind) {
        trusted = false;
        pos = next_block(pos + 1);
        have_prev = false;
        continue;
      }
      if (kind == 1) {
        bool take = f.exact;
        if (!take && trusted) {
          if (f.orphan) {
            take = true;
          } else if (f.recno < readable && plausible[f.recno]) {
            // Its entry names another position: kept when the entry agrees on everything else
            // (the entry's position is what was damaged) and no entry names this block's own
            // position. A block whose entry names it there and disagrees is not kept.
            const TEntry& x = e[f.recno];
            take = x.file_id == f.dfile && x.uniq == f.uniq && x.size == f.cur && x.pos != f.pos &&
                   !by_pos.count(f.pos);
          }
        }
        if (!take && !trusted && f.orphan) orphans[f.recno].push_back(f);
        if (take) {
          auto it = chosen.find(f.recno);
          if (it == chosen.end() || (f.exact && !it->second.exact)) chosen[f.recno] = f;
        }
        if (f.exact) trusted = true;
      }
      TTag own = TagAt(buf, pos + VF_TAG);
      prev = own;
      have_prev = !(kind == 1 && f.mended);
      uint64_t next = pos + VF_BLOCK_HEAD + own.room;
      if (kind == 1 && f.mended) {
        // Head and end tag disagree: either may be the damaged one. The record's bytes end at its
        // stored size, and the walk goes on at the first block found from there. With the room
        // in the head right, that is where the room leads; a block found before it (or none at
        // all) means the room is what was damaged. Going by a damaged room would pass over the
        // blocks behind it, also when it happens to lead to a block further on.
        const uint64_t found = next_block(pos + VF_BLOCK_HEAD + std::max<uint16_t>(f.cur, 2));
        if (found != next) {
          auto c = chosen.find(f.recno);
          if (c != chosen.end() && c->second.pos == f.pos) c->second.room_bad = true;
        }
        next = found;
      }
      pos = next;
    }
  }
  for (auto& [r, list] : orphans) {
    if (chosen.count(r)) continue;
    if (list.size() == 1) {
      chosen[r] = list[0];
      continue;
    }
    for (const TFound& f : list) {
      TDref ref;
      ref.RecId.RecNo = r;
      ref.RecId.Dfile = f.dfile;
      ref.UniqNum = f.uniq;
      out->lost.push_back(
          {ref, f.pos, f.cur, "its entry is damaged and more than one block names it"});
    }
  }
  // The new table.
  uint32_t top = readable;
  if (!chosen.empty()) top = std::max(top, chosen.rbegin()->first + 1);
  uint32_t new_num =
      std::max<uint32_t>(VF_XREF_STEP, (top + VF_XREF_STEP - 1) / VF_XREF_STEP * VF_XREF_STEP);
  std::vector<TEntry> ne(new_num);
  std::vector<const TFound*> placed;
  for (uint32_t i = 0; i < new_num; i++) {
    auto c = chosen.find(i);
    const TEntry x = i < readable ? e[i] : TEntry{0xFF, 0, 0, 0};
    const bool ok = i < readable && plausible[i];
    if (c != chosen.end()) {
      const TFound& f = c->second;
      ne[i] = {f.dfile, f.uniq, f.cur, 0};
      placed.push_back(&f);
      if (f.mended) {
        TDref r;
        r.RecId.RecNo = i;
        r.RecId.Dfile = f.dfile;
        r.UniqNum = f.uniq;
        out->mended.push_back(
            {r, f.pos, f.cur,
             f.room_bad ? "the room in its head was damaged" : "its end tag was torn"});
      }
      if (f.head_bad) {
        TDref r;
        r.RecId.RecNo = i;
        r.RecId.Dfile = f.dfile;
        r.UniqNum = f.uniq;
        out->mended.push_back({r, f.pos, f.cur, f.head_bad});
      }
    } else if (ok && (x.file_id != 0xFF || i == 0) && x.size) {
      TDref r;
      r.RecId.RecNo = i;
      r.RecId.Dfile = x.file_id;
      r.UniqNum = x.uniq;
      bool beyond = uint64_t(x.pos) + VF_BLOCK_HEAD + x.size + VF_TAG > n;
      out->lost.push_back({r, x.pos, x.size,
                           beyond              ? "its block lay past the end of the file"
                           : disputed.count(i) ? "the head of its block disagrees with its entry"
                                               : "its block is damaged"});
      ne[i] = i == 0 ? TEntry{0, 1, 0, 0} : TEntry{0xFF, x.uniq, 0, 0};
    } else if (ok && (x.file_id != 0xFF || i == 0)) {
      ne[i] = {x.file_id, x.uniq, 0, 0};  // an empty record: no block
    } else if (i == 0) {
      ne[i] = {0, 1, 0, 0};
    } else if (ok) {
      ne[i] = {0xFF, x.uniq, 0, 0};
    } else {
      // What the entry held is not known, so neither is the unique number its last record had
      // (records elsewhere may still name it): the entry is freed with 0xFFFE, and the next record
      // placed there gets 0, a number an entry reaches only after 65,535 records.
      ne[i] = {0xFF, 0xFFFE, 0, 0};
    }
    if (i && ne[i].file_id != 0xFF && ne[i].uniq == 0xFFFF) ne[i].uniq = 0;
  }
  // The new file.
  uint64_t total = VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * new_num;
  for (const TFound* f : placed) total += VF_BLOCK_HEAD + std::max<uint16_t>(f->cur, 2);
  if (total + VF_TAG > VF_MAX_FILE_SIZE) {
    file_close(h);
    return errDiskFull;
  }
  std::vector<uint8_t> b(size_t(total + VF_TAG), 0);
  if (n) memcpy(b.data(), buf, size_t(std::min<uint64_t>(n, VF_STAMP_RESERVED_POS)));
  // A header text damaged (no zero byte ending it, or not zeros behind it) is written anew.
  uint8_t* text_end = static_cast<uint8_t*>(memchr(b.data(), 0, 128));
  if (n < 128 || !text_end ||
      std::any_of(text_end, b.data() + 128, [](uint8_t c) { return c != 0; })) {
    memset(b.data(), 0, 128);
    memcpy(b.data(), VF_HEADER_TEXT, sizeof VF_HEADER_TEXT);
  }
  static const uint8_t kHoleHead[6] = {0, 0, 0, HOLE_TBL, 0xE0, 0x01};
  memcpy(&b[VF_HOLE_HDR_POS], kHoleHead, sizeof kHoleHead);
  memcpy(&b[VF_HOLE_END_POS], kHoleHead + 3, 3);
  b[VF_XREF_HDR_POS] = XREF_TBL;
  uint32_t pos = uint32_t(VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * new_num);
  b[pos] = XREF_TBL;
  for (const TFound* f : placed) {
    const uint16_t room = std::max<uint16_t>(f->cur, 2);
    uint8_t* p = &b[pos];
    // The head from its own tag on (the prev tag is the end tag written before it), the body and
    // the end tag.
    const rec_end tag = {DATA_REC, room};
    TDref id = {};
    id.RecId.RecNo = f->recno;
    id.RecId.Dfile = f->dfile;
    id.UniqNum = f->uniq;
    data_rec head = {};
    head.hdr.param = tag;
    memcpy(head.long_id, &id, sizeof head.long_id);
    head.cur_size = f->cur;
    memcpy(p + VF_OWN_HEAD_POS, reinterpret_cast<const uint8_t*>(&head) + VF_OWN_HEAD_POS,
           VF_BLOCK_HEAD - VF_OWN_HEAD_POS);
    memcpy(p + VF_BLOCK_HEAD, buf + f->pos + VF_BLOCK_HEAD, f->cur);
    PutAt(p, VF_BLOCK_HEAD + room, tag);
    ne[f->recno].pos = pos;
    pos += VF_BLOCK_HEAD + room;
  }
  // Free entries chained in ascending order.
  uint32_t free_head = XREF_CHAIN_END, used = 0;
  TEntry* last = nullptr;
  for (uint32_t i = 0; i < new_num; i++) {
    if (ne[i].file_id == 0xFF && i) {
      ne[i].pos = XREF_CHAIN_END;
      if (last)
        last->pos = i;
      else
        free_head = i;
      last = &ne[i];
    } else if (i) {
      used++;
    }
  }
  for (uint32_t i = 0; i < new_num; i++) {
    const xref_rec x = {ne[i].file_id, ne[i].uniq, ne[i].size, ne[i].pos};
    PutAt(b.data(), VF_FIRST_XREF + uint64_t(VF_XREF_SIZE) * i, x);
  }
  xref_info_rec xi = {};  // no change bits, no damage
  xi.xref_num = new_num;
  xi.free_xref = free_head;
  xi.file_len = pos;
  xi.rec_num = used;
  PutAt(b.data(), VF_XREF_INFO_POS, xi);
  out->kept = used;

  // Written beside the old file, which stays (under a name that says it is damaged) when records
  // were lost; the new one then takes its name.
  struct stat st;
  mode_t mode = stat(path, &st) == 0 ? (st.st_mode & 07777) : 0660;
  std::string p(path), tmp = p + ".salvage";
  if ((err = WriteNew(tmp, b, mode))) {
    file_close(h);
    return err;
  }
  if (!out->lost.empty() || !out->mended.empty() || out->unknown_entries) {
    for (int k = 1; k < kSalvageAsideMax && out->aside.empty(); k++) {
      std::string a = p + ".damaged" + std::to_string(k);
      if (access(a.c_str(), F_OK) == 0) continue;
      if (link(path, a.c_str()) != 0) break;
      out->aside = a;
    }
    // The old file is never written over without its copy: with every name taken (or the link
    // refused) the data set stays as it was.
    if (out->aside.empty()) {
      unlink(tmp.c_str());
      file_close(h);
      return QVFILE_WRITE_ERR;
    }
  }
  file_close(h);
  if (rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return QVFILE_WRITE_ERR;
  }
  SyncDirOf(p);
  return 0;
}
