// Automatic identifiers (see autoid.h).
#include "autoid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fab_dbrec.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "qvuserstr.h"

namespace {

// The field number and reference text of one repetition (own-set text after the two NEM_CH),
// parsed by hand; false when it is no request.
bool ParseRequest(const char* v, size_t size, unsigned* fld, TDref* ref) {
  // A request reads as two NEM_CH, a field number, blanks and a reference; anything after the
  // reference is ignored. The outputs are written only when all of it parses.
  if (size < 2 || uint8_t(v[0]) != NEM_CH || uint8_t(v[1]) != NEM_CH) return false;
  std::string iso = VarkonaToIso(v + 2, unsigned(strnlen(v + 2, size - 2)));
  size_t i = 0;
  unsigned n = 0, digits = 0;
  while (i < iso.size() && iso[i] >= '0' && iso[i] <= '9') {
    n = n * 10 + unsigned(iso[i] - '0');
    // Three digits at most keep n below 1000, so it cannot overflow; the range check then leaves 1
    // to 255.
    if (++digits > 3) return false;
    i++;
  }
  if (digits == 0 || n < 1 || n > 255) return false;
  while (i < iso.size() && (iso[i] == ' ' || iso[i] == '\t')) i++;
  size_t start = i;
  while (i < iso.size() && iso[i] != ' ' && iso[i] != '\t') i++;
  size_t len = i - start;
  if (len == 0 || len > AUTOID_MAX_REF_LEN) return false;
  std::string text = iso.substr(start, len);
  STRTODREFCTX ctx;
  if (!StrToDref_r(text.c_str(), &ctx)) return false;
  *fld = n;
  memcpy(ref, &ctx.Dref, sizeof(TDref));
  return true;
}

// A definition record is recognised by the types of its four fields, not by a record type number.
bool IsDefinitionType(TDB_rt rt) {
  return Dbase_RtFldType(rt, AUTOID_PREFIX) == CSTR_FLD &&
         Dbase_RtFldType(rt, AUTOID_SUFFIX) == CSTR_FLD &&
         Dbase_RtFldType(rt, AUTOID_WIDTH) == INT_FLD &&
         Dbase_RtFldType(rt, AUTOID_LAST) == LONG_FLD;
}

}  // namespace

unsigned SearchSpecStr(PMemRec mr, TDref* ref) {
  if (!mr || !mr->DbRec || FLD_TYPE(mr, SYS_SPEC) != REP_CSTR_FLD) return AUTOID_NO_FIELD;
  unsigned n = GetRepNum(mr, SYS_SPEC);
  for (unsigned i = 0; i < n; i++) {
    unsigned size = 0;
    const char* v = static_cast<const char*>(GetAddrSizeR(mr, SYS_SPEC, i, &size));
    unsigned fld;
    if (!v || !ParseRequest(v, size, &fld, ref)) continue;
    // The request is removed as soon as it is understood, so it is served once. Returning right
    // away also means the shifted repetitions are never visited with a stale index.
    if (DelFldR(mr, SYS_SPEC, i) != 1) return AUTOID_NO_FIELD;
    return fld;
  }
  return AUTOID_NO_FIELD;
}

// Takes the request out of mr, reads the definition it names into defh, and builds prefix, number
// and suffix. Both records are changed only in memory; storing and freeing them is left to the
// caller. id needs AUTOID_MAX_LEN + 1 bytes. After a later error mr no longer holds the request.
int AutoIdGen(PMemRec mr, PMemRec defh, uint16_t* field, char* id) {
  id[0] = 0;
  *field = AUTOID_NO_FIELD;
  TDref ref;
  unsigned f = SearchSpecStr(mr, &ref);
  if (f == AUTOID_NO_FIELD) return errSameRec;
  if (FLD_TYPE(mr, f) != CSTR_FLD) return errInvSerReq;
  if (int rc = ReadDbRec(defh, &ref)) return rc;
  if (!IsDefinitionType(TDB_rt(_memrec_rt(defh)))) return errInvSerReq;

  // Room left for the number: a 3-byte prefix and a 2-byte suffix leave AUTOID_MAX_LEN - 5.
  int room = AUTOID_MAX_LEN;
  std::string out;
  if (const char* pre = static_cast<const char*>(GetFldAddr(defh, AUTOID_PREFIX))) {
    out.assign(pre, xWholePrefix(pre, AUTOID_MAX_LEN));
    room -= int(out.size());
  }
  const char* suf = static_cast<const char*>(GetFldAddr(defh, AUTOID_SUFFIX));
  if (suf) room -= int(strlen(suf));
  // Unsigned arithmetic lets the count go on past 2147483647, stored as a negative long; a stored
  // -1 is the last number and wraps to 0 here.
  uint32_t n = uint32_t(GetLong(defh, AUTOID_LAST)) + 1u;
  if (n == 0) return errOther;  // every number was issued
  int w = GetInt(defh, AUTOID_WIDTH);
  if (w < 0) w = 0;
  char num[AUTOID_MAX_LEN + 1];  // the zero-padded number: at most `room` digits
  int digits = snprintf(num, sizeof num, "%u", n);
  // Width and digits are both checked before the padded print, so that it fits into num.
  if (room < w || room < digits) return errOther;
  // The width is a minimum: width 5 turns 42 into 00042, while width 2 leaves 1234 whole.
  snprintf(num, sizeof num, "%.*u", w, n);
  out += num;
  if (suf) out += suf;
  if (out.size() > AUTOID_MAX_LEN) return errOther;
  if (ModLong(defh, AUTOID_LAST, int32_t(n)) == 0) return errOther;
  if (ModCstr(mr, f, out.c_str()) == 0) return errOther;
  memcpy(id, out.c_str(), out.size() + 1);
  *field = uint16_t(f);
  return 0;
}
