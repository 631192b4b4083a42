// Program services: the library identity, the local services and the client's hit-set page walk.
// See hmprog.h for the interface and the apExpKeys page layout.
#include "hmprog.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "fab_dbrec.h"
#include "labrec.h"
#include "qvdate.h"
#include "qvunicode.h"

std::string IsoToInternalString(const std::string& iso) {
  return UnicodeToVarkona(IsoToUnicode(iso));
}

namespace {

// One text field of a record, own set -> ISO-8859-2; empty when absent.
std::string FieldIso(PMemRec mr, unsigned fld) {
  if (!mr || !mr->DbRec) return "";
  const char* p = static_cast<const char*>(GetFldAddr(mr, fld));
  unsigned n = GetFldSize(mr, fld);
  if (!p || !n) return "";
  // The stored size may include a closing NUL, so the text ends at the first NUL or, if there is
  // none, at the field size.
  std::string own(p, strnlen(p, n));
  return UnicodeToIso(VarkonaToUnicode(own));
}

}  // namespace

void LoadLibraryTexts(PMemRec lib, std::string& id, std::string& altId) {
  id.clear();
  altId.clear();
  id = FieldIso(lib, LIB_FLD_ID);
  // Leading zeros and blanks are removed from the identifier only: "00 120" becomes "120", and an
  // identifier of nothing but zeros becomes empty. The alternative identifier keeps its text
  // unchanged.
  size_t k = id.find_first_not_of("0 ");
  id = k == std::string::npos ? std::string() : id.substr(k);
  altId = FieldIso(lib, LIB_FLD_ALTID);
}

// ---- Progress clock -------------------------------------------------------------------------

void TProgressClock::Tick() {
  // The first call only starts the clock; each later one adds the time since the call before it.
  if (LastClock) Elapsed += int32_t(ClockDiff(LastClock));
  LastClock = ClockDiff(0);
}

std::string TProgressClock::Text() {
  // Keeps the difference used for the rate from going below zero when the counter is behind the
  // starting point.
  if (StartCount > RecordCounter) StartCount = RecordCounter;
  unsigned minutes = 0, seconds = 0;
  if (Elapsed == 0) {
    // Elapsed is the divisor of the rate below, so it must not stay zero.
    Elapsed = 1;
  } else {
    // Elapsed counts hundredths of a second: 12345 gives 123 seconds, shown as 2:03. With 2500
    // elapsed and 500 records the rate is 500 * 100 / 2500 = 20.
    unsigned total = uint32_t(Elapsed) / 100;
    minutes = total / 60;
    seconds = total % 60;
  }
  // The product is formed in 64 bits, since a difference above some 42.9 million records times 100
  // no longer fits in 32.
  uint32_t rate = uint32_t(uint64_t(RecordCounter - StartCount) * 100 / uint32_t(Elapsed));
  char buf[64];
  std::snprintf(buf, sizeof buf, "(%u:%02u, %3u rek/mp) ", minutes, seconds, rate);
  return buf;
}

// ---- Local services -------------------------------------------------------------------------

CLocalHmProg::CLocalHmProg(const TDref* lib) {
  // With no library reference, or with a record that cannot be read, the object is still usable
  // but its identity members keep their initial values.
  if (!lib || IsNullDref(lib)) return;
  TMemRec mr;
  TDref ref = *lib;
  if (ReadDbRec(&mr, &ref) != 0 || !mr.DbRec) {
    FreeMemRec(&mr);
    return;
  }
  LibDref = ref;
  const void* g = GetFldAddr(&mr, LIB_FLD_GLOBDATA);
  // The size is checked before copying, so a field too short for a reference counts as missing.
  // Copying the bytes also avoids relying on their alignment in the record.
  if (g && GetFldSize(&mr, LIB_FLD_GLOBDATA) >= sizeof(TDref)) {
    TDref gd;
    std::memcpy(&gd, g, sizeof gd);
    GlobDataDref = gd;
  } else {
    GlobDataDref.MakeNull();
  }
  LoadLibraryTexts(&mr, LibId, LibAltId);
  FreeMemRec(&mr);
}

CLocalHmProg::~CLocalHmProg() = default;

int CLocalHmProg::ReadRecord(PMemRec mr, const TDref* ref) {
  if (!mr || !ref) return 1;
  FreeMemRec(mr);  // a record already bound to the handle is released first
  TDref r = *ref;
  // A read that reports success but leaves no record is also a failure, and the handle is then
  // released again.
  if (ReadDbRec(mr, &r) != 0 || !mr->DbRec) {
    FreeMemRec(mr);
    return 1;
  }
  return 0;
}

const char* CLocalHmProg::DateText(bool withTime) {
  time_t t = time(nullptr);
  struct tm tmv;
  localtime_r(&t, &tmv);
  if (withTime)
    std::snprintf(date_, sizeof date_, "%04d-%02d-%02d %02d:%02d", tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
  else
    std::snprintf(date_, sizeof date_, "%04d-%02d-%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday);
  // The text lives in the object and is overwritten by the next call, so a caller that needs it
  // longer must copy it.
  return date_;
}

int CLocalHmProg::FindKey(int16_t, TDref* out, const char*) {
  if (out) std::memset(out, 0, sizeof *out);
  return HM_KEY_NOT_FOUND;  // the export reads no index: no key is found
}

int CLocalHmProg::CreateKeyList(PMemRec, TKeyList* kl) {
  if (kl) *kl = TKeyList();
  return KEY_NOT_FOUND;
}

void CLocalHmProg::DelKeyList(TKeyList* kl) {
  if (kl) *kl = TKeyList();
}

// ---- Client page walk -----------------------------------------------------------------------

namespace {
unsigned U16(const uint8_t* p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
}  // namespace

// Copies as much of the key as fits, always NUL-terminated; buf must have room for HM_KEYBUF_SIZE
// bytes. USER2_XCH and the byte after it count as one character, so if only one byte is left for
// such a pair, both are dropped rather than cut apart.
char* CopyKeyText(char* buf, const char* key) {
  std::memset(buf, 0, HM_KEYBUF_SIZE);
  size_t i = 0;
  while (key[i]) {
    size_t w = (uint8_t(key[i]) == USER2_XCH && key[i + 1]) ? 2 : 1;
    if (i + w > HM_KEYBUF_SIZE - 1) break;
    i += w;
  }
  std::memcpy(buf, key, i);
  buf[i] = 0;
  return buf;
}

// Checks a page in the order it is read: the head, the offset table, then each entry and its text.
// Num and Entry do no range checks of their own, so a page must pass here before it is put into
// page_.
bool CClientHmPages::Valid(const std::vector<uint8_t>& p) const {
  if (p.size() < EXPKEYS_OFFS) return false;
  unsigned num = U16(&p[EXPKEYS_NUM]);
  if (EXPKEYS_OFFS + 2ull * num > p.size()) return false;
  for (unsigned i = 0; i < num; i++) {
    unsigned off = U16(&p[EXPKEYS_OFFS + 2 * i]);
    if (size_t(off) + EXPKEY_TEXT >= p.size()) return false;
    // The key text must end inside the page.
    if (!std::memchr(&p[off + EXPKEY_TEXT], 0, p.size() - off - EXPKEY_TEXT)) return false;
  }
  return true;
}

unsigned CClientHmPages::Num() const { return U16(&page_[EXPKEYS_NUM]); }

const uint8_t* CClientHmPages::Entry(unsigned i) const {
  return &page_[U16(&page_[EXPKEYS_OFFS + 2 * i])];
}

// Starts a new walk and drops the old page. The reference is both input and output: it goes into
// the request as the starting point and receives that of the first entry. The key is input only.
// The returned text points into page_ and is lost when the page is replaced or cleared.
const char* CClientHmPages::GetThFirst(uint16_t th, TDref* ref, char* key) {
  page_.clear();
  pos_ = -1;
  req_ = TExpKeysRequest();
  req_.Th = th;
  if (ref) req_.LastRef = *ref;
  if (key) req_.KeyText.assign(key, strnlen(key, HM_KEYBUF_SIZE));
  std::vector<uint8_t> p = seam_(req_);
  if (p.empty() || !Valid(p)) return nullptr;
  page_ = std::move(p);
  // With pos_ at -1 and no entries, a following GetThNext clears this page and returns null.
  if (Num() == 0) return nullptr;  // the page stays held
  const uint8_t* e = Entry(0);
  if (ref) std::memcpy(ref, e + EXPKEY_REF, sizeof *ref);
  pos_ = 0;
  return reinterpret_cast<const char*>(e + EXPKEY_TEXT);
}

const char* CClientHmPages::GetThNext(uint16_t th, TDref* ref, char* key) {
  for (;;) {
    if (page_.empty()) return nullptr;
    if (uint32_t(pos_ + 1) < Num()) {
      pos_++;
      const uint8_t* e = Entry(unsigned(pos_));
      if (ref) std::memcpy(ref, e + EXPKEY_REF, sizeof *ref);
      // Without a key buffer the result is null although the walk has moved on and ref is filled.
      if (!key) return nullptr;
      return CopyKeyText(key, reinterpret_cast<const char*>(e + EXPKEY_TEXT));
    }
    // The server marked this page as the last one, so nothing more is requested.
    if (U16(&page_[EXPKEYS_POS]) & IDX_BTM) {
      page_.clear();
      return nullptr;
    }
    if (Num() == 0) {
      page_.clear();
      return nullptr;
    }
    // The next request continues from the last entry. Its references and key are copied into req_
    // first, because the page they lie in is dropped below.
    const uint8_t* last = Entry(Num() - 1);
    req_.Th = th;
    std::memcpy(&req_.LastRef, last + EXPKEY_REF, sizeof(TDref));
    std::memcpy(&req_.RefKey, last + EXPKEY_REF2, sizeof(TDref));
    req_.KeyText = reinterpret_cast<const char*>(last + EXPKEY_TEXT);
    std::vector<uint8_t> p = seam_(req_);
    page_.clear();
    if (p.empty() || !Valid(p)) return nullptr;
    page_ = std::move(p);
    // The loop then goes on with the entry after this one: an Index of 0 makes entry 1 the next
    // result.
    pos_ = int32_t(U16(&page_[EXPKEYS_INDEX]));
    // The named entry is the one already returned; an Index past the page ends the walk.
    if (uint32_t(pos_) >= Num()) {
      page_.clear();
      return nullptr;
    }
  }
}
