// Structural check of record bodies.
#include "labchk.h"
#include "labint.h"
#include "packet.h"

using namespace lab;

// Reason number of the last failed check. A passing check leaves it as it was, so read it only
// right after errBadRecord.
int checkX = 0;

namespace {

// The bytes the record buffer's packet really holds.
unsigned PacketLength(const TDbRec* dr) {
  // The length comes from the packet's own bookkeeping, not from the record header, so the two can
  // be compared.
  return GetPacketMem(reinterpret_cast<PPacket>(const_cast<TDbRec*>(dr)))->length;
}

// The walk over one body; answers the reason number, 0 when the body is well formed.
struct Checker {
  bool full;  // also check every sub-record

  // Checks the directory first, then the fields in stored order, and stops at the first reason
  // found. The end of each field is the start of the next, so fields can neither overlap nor leave
  // gaps. Field calls back here for sub-records, one level deeper.
  unsigned Body(const uint8_t* b, unsigned size, PRecTypeDesc desc, unsigned df,
                unsigned depth) const {
    if (!Dbase_IsDf(DbaseInfo, int(df))) return 1;
    if (size < EMPTY_BODY_SIZE) return 11;
    unsigned fldNum = b[1], fixNum = b[2];
    if (fixNum > fldNum) return 2;
    unsigned ptrNum = fldNum > fixNum ? fldNum - fixNum - 1 : 0;
    unsigned listAt = 3 + 2 * ptrNum, dataAt = listAt + fldNum;
    if (dataAt > size) return 11;
    if (fldNum == 0 && dataAt != size) return 14;  // bytes no field owns
    const uint8_t* list = b + listAt;
    bool seen[256] = {};
    for (unsigned i = 0; i < fldNum; ++i) {
      // Field numbers start at 1 and may occur once; 256 flags cover every value a list byte can
      // hold.
      if (list[i] == 0 || seen[list[i]]) return 13;
      seen[list[i]] = true;
    }
    PRecTypeDesc sys = _Dbase_RtDesc(SYS_rt);
    unsigned off = dataAt;
    for (unsigned i = 0; i < fldNum; ++i) {
      if (i > fixNum) off = rd16(b + 3 + 2 * (i - fixNum - 1));
      if (off >= size) return 3;
      unsigned f = list[i];
      // Numbers up to SYS_fldmax are described by the system record type. The range is checked
      // before DESC_FLD_TYPE looks the type up.
      PRecTypeDesc fd = f <= SYS_fldmax ? sys : desc;
      if (!desc || !fd || f < fd->FldOff || f - fd->FldOff >= fd->FldNum) return 4;
      TFieldType t = DESC_FLD_TYPE(desc, f);
      if (t == 0xFFFF) return 4;
      Kind k = TypeKind(t);
      if (k == kBad) return 17;
      if (k == kFix && i >= fixNum) return 5;
      if (k != kFix && i < fixNum) return 6;
      unsigned end;
      if (k == kFix) {
        end = off + FldElemSize(t);
        if (end > size) return 14;
        // A fixed field in last place must end exactly with the body: 4 bytes from offset 16 need
        // size 20.
        if (i + 1 == fldNum && end != size) return 14;
      } else {
        // The stored offset of the following field closes this one; for i == fixNum that is the
        // first offset, at byte 3.
        end = i + 1 < fldNum ? rd16(b + 3 + 2 * (i - fixNum)) : size;
        if (end < off || end > size) return 12;
      }
      if (unsigned r = Field(b, size, off, end, t, k, depth)) return r;
      off = end;
    }
    return 0;
  }

  unsigned Field(const uint8_t* b, unsigned size, unsigned off, unsigned end, TFieldType t, Kind k,
                 unsigned depth) const {
    const uint8_t* f = b + off;
    unsigned fsize = end - off;
    bool text = IsTextType(t);
    if (k == kVar) {
      if (fsize == 0) return 15;  // the record layer never stores an empty value
      if (text && f[fsize - 1] != 0) return 10;
      return 0;
    }
    if (k == kFix) return 0;
    unsigned count, clen;
    if (!ReadCount(f, size - off, &count, &clen)) return 14;
    if (count == 0) return 7;
    if (clen > fsize) return 14;
    if (k == kRepFix) {
      // 64 bits keep the product from wrapping. Three 4-byte elements with clen 1 need a field of
      // exactly 13 bytes; running past the body gives 8, any other mismatch 16.
      uint64_t need = uint64_t(count) * FldElemSize(t);
      if (off + clen + need > size) return 8;
      if (clen + need != fsize) return 16;
      return 0;
    }
    // Variable elements: count - 1 relative offsets, then the data.
    unsigned base = clen + 2 * (count - 1);
    if (off + base > size) return 9;
    if (base > fsize) return 16;
    unsigned prev = 0;
    for (unsigned e = 0; e < count; ++e) {
      unsigned rel = e ? rd16(f + clen + 2 * (e - 1)) : 0;
      if (off + base + rel > size) return 9;
      // Offsets may not go backwards or leave the field; the sub-record loop below relies on this
      // when it takes n - s.
      if (rel < prev || base + rel > fsize) return 16;
      if (text && e > 0) {
        // An equal offset means the text before has no bytes, not even a terminator; otherwise the
        // byte just before this element must be that terminator.
        if (rel == prev) return 15;
        if (f[base + rel - 1] != 0) return 9;
      }
      prev = rel;
    }
    if (text) {
      if (base + prev == fsize) return 15;
      if (f[fsize - 1] != 0) return 10;
    }
    if (!full || !IsRepSubType(t)) return 0;
    unsigned df = FldTypeParam(t);
    // The record itself is depth 0. The limit also bounds the recursion between Field and Body.
    if (depth + 1 > MAX_SUBREC_DEPTH) return 18;
    PRecTypeDesc sd = _Dbase_RtDesc(_Dbase_DfRt(TDB_df(df)));
    for (unsigned e = 0; e < count; ++e) {
      unsigned s = base + (e ? rd16(f + clen + 2 * (e - 1)) : 0);
      unsigned n = e + 1 < count ? base + rd16(f + clen + 2 * e) : fsize;
      if (unsigned r = Body(f + s, n - s, sd, df, depth + 1)) return r;
    }
    return 0;
  }
};

TErrorCode Check(PMemRec mr, bool full) {
  // CurrSize is compared with the handle's room and the real packet before the walk, because the
  // walk takes it as its bound.
  unsigned r;
  if (!mr || !mr->DbRec)
    r = 11;
  else if (!Dbase_IsDf(DbaseInfo, _memrec_file(mr)))
    r = 1;
  else if (mr->DbRec->CurrSize > mr->MaxSize || DBREC_SIZE(mr->DbRec) > PacketLength(mr->DbRec))
    r = 11;
  else
    r = Checker{full}.Body(REC_ADDR(mr->DbRec), mr->DbRec->CurrSize, mr->RDesc, _memrec_file(mr),
                           0);
  if (!r) return 0;
  checkX = int(r);
  return errBadRecord;
}

}  // namespace

TErrorCode CheckRecord2(PMemRec MemRec) { return Check(MemRec, false); }

TErrorCode FullRecCheck(PMemRec MemRec) { return Check(MemRec, true); }
