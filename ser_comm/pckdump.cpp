// The packet dump. See pckdump.h; the layouts are in srvpck.h, srchpck.h and filtpck.h, the
// names in pcknames.h.
//
// Every field is read through Body, which answers only inside the body's length; a read outside
// marks the text as cut.
#include "pckdump.h"
#include "pckdebug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filtpck.h"
#include "fldpath.h"
#include "labchk.h"
#include "memrec.h"
#include "pcknames.h"
#include "qvtls.h"
#include "qvunicode.h"
#include "srchpck.h"
#include "srvpck.h"

namespace {

enum : uint32_t {
  F_PCK = 0x01,
  F_CLT = 0x02,
  F_CODE = 0x04,
  F_VERBOSE = 0x08,
  F_QUIET = 0x10,
  F_CWI = 0x20
};
enum : unsigned { kMaxNesting = 8 };

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string s(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(&s[0], s.size(), fmt, ap);
  va_end(ap);
  s.resize(size_t(n));
  return s;
}

// ISO-8859-2 (or ASCII) text into the wide text.
std::wstring W(const std::string& s) { return IsoToUnicode(s); }

// A body and its length; reads outside it answer 0 and mark the body as cut.
class Body {
 public:
  Body(const uint8_t* p, size_t len) : p_(p), len_(len) {}
  size_t len() const { return len_; }
  const uint8_t* ptr(size_t off) const { return p_ + off; }
  bool has(size_t off, size_t n) const { return off <= len_ && n <= len_ - off; }
  bool need(size_t off, size_t n) {
    if (has(off, n)) return true;
    cut = true;
    return false;
  }
  uint32_t u8(size_t off) { return need(off, 1) ? p_[off] : 0; }
  int32_t i8(size_t off) { return int8_t(u8(off)); }
  uint32_t u16(size_t off) {
    if (!need(off, 2)) return 0;
    return uint32_t(p_[off] | (p_[off + 1] << 8));
  }
  int32_t i16(size_t off) { return int16_t(u16(off)); }
  uint32_t u32(size_t off) {
    if (!need(off, 4)) return 0;
    uint32_t v;
    std::memcpy(&v, p_ + off, 4);
    return v;
  }
  int32_t i32(size_t off) { return int32_t(u32(off)); }
  TDref dref(size_t off) {
    TDref d;
    std::memset(&d, 0, sizeof d);
    if (need(off, sizeof d)) std::memcpy(&d, p_ + off, sizeof d);
    return d;
  }
  // A text at off: up to its NUL, at most max bytes, never past the body.
  std::string text(size_t off, size_t max = size_t(-1)) {
    if (off > len_) {
      cut = true;
      return std::string();
    }
    size_t room = len_ - off < max ? len_ - off : max;
    const char* s = reinterpret_cast<const char*>(p_ + off);
    return std::string(s, strnlen(s, room));
  }
  bool cut = false;

 private:
  const uint8_t* p_;
  size_t len_;
};

std::string Ref(const TDref& d) { return pckdump::DrefStr(&d); }

std::string Cwi(uint32_t flags, const std::string& s) {
  if (!(flags & F_CWI)) return s;
  std::vector<wchar_t> w(s.size() + 1);
  CwiToUnicodeString(w.data(), unsigned(w.size()), s.c_str());
  return UnicodeToIso(w.data());
}

std::wstring Quoted(const std::string& own) { return pckdump::UserStr(own.c_str(), own.size()); }

std::string Refs(Body& b, size_t off, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (!b.has(off + 6 * size_t(i), 6)) {
      b.cut = true;
      break;
    }
    if (i) out += ",";
    out += Ref(b.dref(off + 6 * size_t(i)));
  }
  return out;
}

std::string Sets(Body& b, size_t off, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (!b.has(off + 2 * size_t(i), 2)) {
      b.cut = true;
      break;
    }
    if (i) out += ",";
    out += pckdump::NdxName(uint16_t(b.u16(off + 2 * size_t(i))));
  }
  return out;
}

bool IsQuiet(unsigned code) {
  switch (code) {
    case 0x0010:
    case 0x0011:
    case 0x0115:
    case 0x0118:
    case 0x0119:
    case 0x020B:
    case 0x020E:
    case 0x0304:
    case 0x0307:
    case 0x0308:
    case 0x030C:
    case 0x030D:
    case 0x0310: return true;
    default: return false;
  }
}

std::wstring Dump(Body b, const _NHEADER_* h, const char* prefix, uint32_t flags, unsigned depth);
void DumpDbRec(std::wstring& t, Body& b, bool verbose);

}  // namespace

// ---- Field formatters ----------------------------------------------------------------------------

namespace pckdump {

std::string DrefStr(const TDref* Dref) {
  static const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
  if (!Dref || std::memcmp(Dref, zero, 6) == 0) return "NULL";
  if (IsNullDref(Dref)) {
    unsigned df = Dref->RecId.Dfile;
    if (df == 255) return "NULLDREF_XDF";
    if (df == 0) return "NULLDREF";
    const TDbaseInfo* d = DbaseInfo;
    if (d && df >= d->DfOff && df < unsigned(d->DfOff + d->DfNum) &&
        size_t(df - d->DfOff) < d->DfNames.size() && d->DfNames[df - d->DfOff])
      return std::string("NULLDREF_") + d->DfNames[df - d->DfOff];
    return Fmt("NULLDREF_%04X", df);
  }
  DREFTOSTRCTX ctx;
  return DrefToStr_r(Dref, &ctx);
}

std::wstring UserStr(const char* str, size_t maxlen) {
  std::wstring w = str ? VarkonaToUnicode(str, unsigned(strnlen(str, maxlen))) : std::wstring();
  std::wstring out = L"\"";
  for (wchar_t c : w) {
    unsigned u = unsigned(c) & 0xFFFF;
    if (c == L'\'')
      out += L"\\'";
    else if (c == L'"')
      out += L"\\\"";
    else if (c == L'\\')
      out += L"\\\\";
    else if (u < 0x20 || u > 0xEFFF)
      out += W(Fmt("\\x%04X", unsigned(c)));
    else
      out += c;
  }
  return out + L"\"";
}

std::string ModuleDate(uint32_t date) {
  return Fmt("%04u.%02u.%02u %02u:%02u:%02u", (date >> 25) + 1980, (date >> 21) & 0x0F,
             (date >> 16) & 0x1F, (date >> 11) & 0x1F, (date >> 5) & 0x3F, (date & 0x1F) * 2);
}

}  // namespace pckdump

using namespace pckdump;

// ---- Shared bodies -------------------------------------------------------------------------------

namespace {

bool IsIndexed(unsigned x) {
  unsigned n = x & 0x7FFF;
  const TDbaseInfo* d = DbaseInfo;
  return n < 1152 && d && n >= d->IfOff && n < unsigned(d->IfOff + d->IfNum) &&
         n - d->IfOff < d->IfDescs.size();
}
bool IsDrefIndex(unsigned x) {
  return IsIndexed(x) && DbaseInfo->IfDescs[(x & 0x7FFF) - DbaseInfo->IfOff].KeyType == DREF_FLD;
}
bool IsKapcsIndex(unsigned x) {
  return IsIndexed(x) && (DbaseInfo->IfDescs[(x & 0x7FFF) - DbaseInfo->IfOff].Status & 0x04);
}

// A path as text; a path from a client with a depth above five is never walked.
std::wstring FldPathText(FIELD_PATH p, TDB_df df) {
  if (p.Dref.RecId.RecNo == NULL_RECNO && p.Dref.RecId.Dfile == 0 && df != 255) {
    p.Dref.RecId.Dfile = uint8_t(df);
    p.Dref.UniqNum = 1;
    return GetFieldPath(&p);
  }
  if (IsNullDref(&p.Dref)) return W(DrefStr(&p.Dref));
  return GetFieldPath(&p);
}

// Whether a path ends at the password field.
bool PathIsSecret(FIELD_PATH p, TDB_df df) {
  if (!FieldPathDepthOk(&p)) return false;
  if (p.Dref.RecId.Dfile == 0 && df != 255) p.Dref.RecId.Dfile = uint8_t(df);
  uint8_t rt = PathLeafRecType(&p);
  if (rt != 0xFF && IsSecretField(rt, p.FLDS[p.Depth - 1])) return true;
  // The server follows reference components itself: the value may come from the record type the
  // reference field points into.
  rt = _Dbase_DfRt(TDB_df(p.Dref.RecId.Dfile));
  for (unsigned i = 0; i + 1 < p.Depth; ++i) {
    TFieldType t = Dbase_RtFldType(rt, p.FLDS[i]);
    if (IsRepSubType(t)) {
      rt = _Dbase_DfRt(TDB_df(FldTypeParam(t)));
    } else if (t != 0xFFFF && TFieldType(t & 0x7FFF) == DREF_FLD) {
      uint8_t to = Dbase_FindDrefRefDf(rt, p.FLDS[i]);
      if (to != 255) rt = _Dbase_DfRt(TDB_df(to));
    }
  }
  return rt != 0xFF && IsSecretField(rt, p.FLDS[p.Depth - 1]);
}

void DumpDbRec(std::wstring& t, Body& b, bool verbose) {
  if (!b.has(0, DBREC_HDR_SIZE)) {
    b.cut = true;
    return;
  }
  TDbRec h;
  std::memcpy(&h, b.ptr(0), sizeof h);
  unsigned fldNum = h.CurrSize >= 2 ? b.u8(DBREC_HDR_SIZE + 1) : 0;
  unsigned fixNum = h.CurrSize >= 3 ? b.u8(DBREC_HDR_SIZE + 2) : 0;
  t +=
      W(Fmt("Dref:%s LockReq:%s LockRes:%s ReqComm:%s CurrSize:%u Bits:%04X ThNum:%s ThSize:%u "
            "ThComms:%s FldNum:%u FixNum:%u Version:%u",
            Ref(h.Dref).c_str(), LockFlag(h.LockReq).c_str(), ErrorName(h.LockRes),
            FuncName(h.ReqComm), unsigned(h.CurrSize), unsigned(h.Bits), NdxName(h.ThNum).c_str(),
            unsigned(h.ThSize), ThCommName(h.ThComms).c_str(), fldNum, fixNum, unsigned(h.Empty)));
  if (h.Bits & CONTAINS_RECSTR) t += L"\nRecStr:" + Quoted(b.text(DBREC_HDR_SIZE + h.CurrSize));
  if (!verbose) return;
  // The record is checked in a packet of its own length before its typed text is built.
  size_t len = b.len();
  PDbRec copy = reinterpret_cast<PDbRec>(_AllocPacket(len));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, b.ptr(0), len);
  GetPacketMem(reinterpret_cast<PPacket>(copy))->length = uint16_t(len);
  CAutoMr mr(copy);
  if (FullRecCheck(&mr.Mr) != 0) {
    t += W(Fmt(" bad record:%u", unsigned(checkX)));
    return;
  }
  try {
    MemRec m(&mr.Mr);
    t += L"\n" + m.tostring(0);
  } catch (const memrec_exception&) {
    t += W(Fmt("memrec_exception (%s)", Ref(h.Dref).c_str()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    t += W(Fmt("std::exception [%s] (%s)", e.what(), Ref(h.Dref).c_str()));
  }
}

void DumpSendMessage(std::wstring& t, Body& b) {
  unsigned n = b.u16(offsetof(rpSendMessage, ToNum));
  t += W(Fmt("MsgDref:%s SendDref:%s ToNum:%u ToDref:%s Text:",
             Ref(b.dref(offsetof(rpSendMessage, MsgDref))).c_str(),
             Ref(b.dref(offsetof(rpSendMessage, SendDref))).c_str(), n,
             Refs(b, sizeof(rpSendMessage), n).c_str()));
  t += Quoted(b.text(offsetof(rpSendMessage, Text), 120));
}

void DumpFindKeyRec(std::wstring& t, Body& b) {
  if (!b.need(0, sizeof(TFindKeyRec))) return;
  t += W(Fmt("FormaList:%s LockReq:%s NeedTh:%u MaxNum:%u KeyNum:%u ",
             FormaName(uint16_t(b.u16(offsetof(TFindKeyRec, FormaList)))).c_str(),
             LockFlag(b.u16(offsetof(TFindKeyRec, LockReq))).c_str(),
             b.u8(offsetof(TFindKeyRec, NeedTh)), b.u16(offsetof(TFindKeyRec, MaxNum)),
             b.u16(offsetof(TFindKeyRec, KeyNum))));
  std::string dfs;
  for (unsigned i = 0; i < 38; ++i) {
    unsigned df = b.u8(offsetof(TFindKeyRec, Dfile) + i);
    if (df == 255) break;
    if (!dfs.empty()) dfs += ",";
    dfs += GetDfName(TDB_df(df));
  }
  if (!dfs.empty()) t += W("Dfile:" + dfs + " ");
  unsigned num = b.u8(offsetof(TFindKeyRec, Num));
  size_t key = sizeof(TFindKeyRec) + 2 * size_t(num);
  if (!b.has(0, key)) {
    b.cut = true;
    return;
  }
  for (unsigned i = 0; i < num; ++i) {
    unsigned x = b.u16(sizeof(TFindKeyRec) + 2 * size_t(i));
    if (num > 1) t += L"\n";
    if (IsDrefIndex(x)) {
      if (!b.need(key, 6)) return;
      t += W(NdxName(uint16_t(x)) + "=" + Ref(b.dref(key)));
      key += 6;
      continue;
    }
    if (!b.has(key, 1)) {
      b.cut = true;
      return;
    }
    std::string k = b.text(key);
    if (key + k.size() >= b.len()) b.cut = true;  // no NUL inside the body
    if (IsKapcsIndex(x) && !k.empty() && uint8_t(k[0]) == 0x0F)
      t += W(NdxName(uint16_t(x)) + "=<") + W(k.substr(1)) + L">";
    else
      t += W(NdxName(uint16_t(x)) + "=") + Quoted(k);
    if (b.cut) return;
    key += k.size() + 1;
  }
}

void DumpQuestion(std::wstring& t, Body& b) {
  unsigned f = b.u16(offsetof(rpQRun, QFlags)), size = b.u16(offsetof(rpQRun, QSize));
  static const char* const modes[] = {"QRUN_COMPILE", "QRUN_EXECUTE", "QRUN_EXPLAIN"};
  unsigned mode = f & 0xFF;
  std::string s =
      "QFlags:" + (mode < 3 ? std::string(modes[mode]) : Fmt("QRUN_UNKNOWN_%04X", mode));
  if (f & 0x0100) s += "|QRUN_HAS_PARS";
  if (f & 0x0200) s += "|QRUN_HAS_SET_LOOKUP";
  if (f & 0x8000) s += "|QRUN_EXECUTE_LOCALLY";
  if (f & 0x4000) s += "|QRUN_NO_OPTIMIZE";
  if (f & 0x2000) s += "|QRUN_PROFILE";
  if (f & 0x1C00) s += Fmt("|%08X", f & 0x1C00);
  s += Fmt(" QSize:%u", size);
  t += W(s);
  if (!(f & 0x0100)) return;
  size_t off = sizeof(rpQRun) + size;
  if (!b.need(off, sizeof(QRunParams))) return;
  size_t end = off + b.u16(off);  // the block's own length bounds its texts
  if (end > b.len()) {
    end = b.len();
    b.cut = true;
  }
  unsigned count = b.u16(off + 2);
  size_t p = off + sizeof(QRunParams);
  for (unsigned i = 1; i <= count; ++i) {
    if (p >= end) {
      b.cut = true;
      return;
    }
    Body blk(b.ptr(0), end);
    std::string v = blk.text(p);
    t += W(Fmt(" %%%u=", i)) + VarkonaToUnicode(v.c_str());
    p += v.size() + 1;
  }
}

void DumpQueryFields(std::wstring& t, Body& b, bool verbose) {
  unsigned count = b.u16(offsetof(rpQueryFields, ItemCount));
  t += W(Fmt("ItemCount:%u QueryFlags:%s", count,
             GetQueryFieldsFlags(b.u32(offsetof(rpQueryFields, QueryFlags))).c_str()));
  if (!verbose) return;
  size_t off = sizeof(rpQueryFields);
  for (unsigned i = 1; i <= count; ++i) {
    if (!b.need(off, sizeof(FIELD_ITEM))) return;
    FIELD_ITEM it;
    std::memcpy(&it, b.ptr(off), sizeof it);
    TDB_df df = (it.Flags & FI_FILTER_RT)   ? LookupDfForRt(it.ReferencedRecType)
                : (it.Flags & FI_FILTER_DF) ? TDB_df(it.ReferencedDref.Dref.RecId.Dfile)
                                            : TDB_df(255);
    t += W(Fmt("\n%u. %s <", i, GetQueryFieldsFlags(it.Flags).c_str())) + FldPathText(it.Path, df) +
         W("> " + NdxName(it.ThNum) + " ") + FldPathText(it.ReferencedDref, df) +
         W(Fmt(" %s %s %s %s size:%u", ErrorName(it.ErrorCode), FormaName(it.FormaLista).c_str(),
               GetRecTypeName(it.ReferencedRecType).c_str(), LockFlag(it.DbrecLock).c_str(),
               unsigned(it.DataSizeInBytes)));
    size_t data = off + sizeof(FIELD_ITEM);
    size_t end = data + it.DataSizeInBytes;
    if (end > b.len()) {
      end = b.len();
      b.cut = true;
    }
    bool secret = PathIsSecret(it.Path, df);
    TFieldType leaf = 0;
    if (FieldPathDepthOk(&it.Path)) {
      FIELD_PATH p = it.Path;
      if (p.Dref.RecId.Dfile == 0 && df != 255) p.Dref.RecId.Dfile = uint8_t(df);
      leaf = PathLeafFieldType(&p);
    }
    for (size_t c = data; c + 2 <= end;) {
      unsigned size = unsigned(b.ptr(c)[0] | (b.ptr(c)[1] << 8));
      if (size < 2) break;
      if (c + size > end) {
        b.cut = true;
        break;
      }
      unsigned csize = size - 2;
      Body chunk(b.ptr(c + 2), csize);
      std::string raw = chunk.text(0);
      if (it.Flags & FI_ITEM_STR)
        t += W(Fmt(" csize:%u value:", csize)) + (secret ? L"<****>" : Quoted(raw));
      if (it.Flags & FI_ITEM_RECSTR) t += W(Fmt(" csize:%u recstr:", csize)) + Quoted(raw);
      if (it.Flags & FI_ITEM_RAW) {
        std::wstring v = L"<****>";
        if (!secret) {
          // The value is copied into a zero-padded buffer, so no type reads past the chunk.
          TFieldType et = IsRepSubType(leaf) ? TFieldType(0) : FldTypeBase(leaf);
          std::vector<char> pad(csize + 16, 0);
          std::memcpy(pad.data(), b.ptr(c + 2), csize);
          char out[256];
          out[0] = 0;
          if (et && (IsVarLenType(et) ? et == CSTR_FLD : FldElemSize(et) <= csize))
            FieldToStr(pad.data(), et, nullptr, out, sizeof out);
          v = Quoted(out);
        }
        t += W(Fmt(" csize:%u value:", csize)) + v;
      }
      if (it.Flags & FI_ITEM_DBREC) {
        t += W(Fmt(" csize:%u dref:%s\n", csize,
                   chunk.has(6, 6) ? Ref(chunk.dref(6)).c_str() : "NULL"));
        DumpDbRec(t, chunk, verbose);
        if (chunk.cut) t += L" <cut>";
      }
      c += size;
    }
    off += sizeof(FIELD_ITEM) + it.DataSizeInBytes;
  }
}

void DumpReadFile(std::wstring& t, Body& b) {
  t += W(Fmt("Name:%s Size:%u Flags:%08X Date:%s ErrNo:%s Current:%u Total:%u",
             b.text(sizeof(rpReadFile)).c_str(), b.u32(offsetof(rpReadFile, Size)),
             b.u32(offsetof(rpReadFile, Flags)),
             ModuleDate(b.u32(offsetof(rpReadFile, Date))).c_str(),
             ErrorName(uint16_t(b.u16(offsetof(rpReadFile, ErrNo)))),
             b.u16(offsetof(rpReadFile, Current)), b.u16(offsetof(rpReadFile, Total))));
}

void DumpThFilter(std::wstring& t, Body& b, bool verbose) {
  unsigned sum = b.u16(offsetof(rpThFilter, Sum));
  t += W(Fmt("And:%u Reverse:%u Num:%u Sum:%u NewTh:%u ThNum:%s\n",
             unsigned(b.i16(offsetof(rpThFilter, And))),
             unsigned(b.i16(offsetof(rpThFilter, Reverse))), b.u16(offsetof(rpThFilter, Num)), sum,
             unsigned(b.i16(offsetof(rpThFilter, NewTh))),
             NdxName(uint16_t(b.u16(offsetof(rpThFilter, ThNum)))).c_str()));
  if (!verbose) return;
  for (unsigned i = 0; i < sum; ++i) {
    size_t off = sizeof(rpThFilter) + sizeof(TOneFilter) * size_t(i);
    if (!b.need(off, sizeof(TOneFilter))) return;
    TOneFilter f;
    std::memcpy(&f, b.ptr(off), sizeof f);
    std::string dfs;
    for (unsigned k = 0; k < 16 && f._Dfs[k] != 0xFF; ++k) {
      if (!dfs.empty()) dfs += ",";
      dfs += GetDfName(TDB_df(f._Dfs[k]));
    }
    if (dfs.empty()) dfs = "X_df";
    TDB_rt rt =
        f.Rt == -1 ? TDB_rt(f._Dfs[0] == 0xFF ? 0xFF : _Dbase_DfRt(TDB_df(f._Dfs[0]))) : f.Rt;
    TFieldType ft = Dbase_RtFldType(rt, f.Fld);
    std::string val;
    TFieldType base = TFieldType(ft & 0x7FFF);
    if (f.Op == foLink) {
      val = Fmt("link:%u", unsigned(f.Val.Link));
    } else if (base == CHAR_FLD || base == BYTE_FLD || base == INT_FLD || base == WORD_FLD) {
      val = Fmt("%d", int(f.Val.IntFelt));
    } else if (base == LONG_FLD || base == DWORD_FLD || base == DATE_FLD) {
      val = Fmt("%d", int(f.Val.LongFelt));
    } else if (base == DREF_FLD) {
      TDref d = f.Val.DrefFelt;
      val = Ref(d);
    } else if (base == CSTR_FLD) {
      std::string own = b.text(f.Val._StrOffs);
      val = VarkonaToIso(own.c_str());
    } else {
      val = Fmt("ft:%04X?", unsigned(ft));
    }
    const char* name = Dbase_RtFldName(rt, f.Fld);
    t += W(Fmt("    F%u. Rt:%s Dfs:%s Fld:%s AndRep:%u AndRule:%u FldRules:%u Op:%s <", i,
               GetRecTypeName(f.Rt).c_str(), dfs.c_str(),
               name ? name : Fmt("F%u", unsigned(f.Fld)).c_str(), unsigned(int(f.AndRep)),
               unsigned(int(f.AndRule)), unsigned(int(f.FldRules)), GetFilterOpName(f.Op))) +
         W(val) + W(Fmt("> ContRule:%u\n", unsigned(int(f.ContRule))));
  }
}

void DumpFilterProgram(std::wstring& t, Body& b, bool verbose) {
  t += W(Fmt("ThNum:%s NewTh:%u Start:V%u",
             NdxName(uint16_t(b.u16(offsetof(rpThFilterEx, ThNum)))).c_str(),
             unsigned(b.i16(offsetof(rpThFilterEx, NewTh))), b.u16(offsetof(rpThFilterEx, Start))));
  if (!verbose) return;
  t += L"\n";
  unsigned n = b.u16(offsetof(rpThFilterEx, OpCount));
  for (unsigned i = 0; i < n; ++i) {
    size_t at = sizeof(rpThFilterEx) + 2 * size_t(i);
    if (!b.need(at, 2)) return;
    size_t op = b.u16(at);
    if (!b.need(op, 4)) return;
    uint32_t code = b.u32(op);
    t += W(Fmt("V%u: ", i));
    unsigned a = (code >> 8) & 0xFF, c = code & 0xFF;
    if ((code & FOP_AND) && (code & FOP_NOT))
      t += W(Fmt("NOTAND(V%u,V%u)\n", a, c));
    else if (code & FOP_AND)
      t += W(Fmt("AND(V%u,V%u)\n", a, c));
    else if (code & FOP_OR)
      t += W(Fmt("OR(V%u,V%u)\n", a, c));
    else if (code & FOP_LEAF) {
      unsigned size = code & 0xFFFF;
      t += W(Fmt("DEPTH(%u) size:%u ", code >> 28, size));
      // The embedded request ends at the leaf's size or at the body, whichever comes first.
      size_t start = op + 4, end = size >= 4 ? op + size : start;
      if (end > b.len()) {
        end = b.len();
        b.cut = true;
      }
      Body leaf(b.ptr(start), end - start);
      DumpThFilter(t, leaf, verbose);
      if (leaf.cut) b.cut = true;
    }
  }
}

std::string DefaultBody(Body& b) {
  size_t n = b.len() > 11 ? 6 : b.len() / 2;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += " ";
    out += Fmt("%04X", b.u16(2 * i));
  }
  return out;
}

void BodyText(std::wstring& t, Body& b, unsigned code, uint32_t flags, unsigned depth) {
  bool v = (flags & F_VERBOSE) != 0;
  auto S = [&](const std::string& s) { t += W(s); };
  switch (code) {
    case 0x0001:
      S(Fmt("Comm:%s FormaList:%s LockReq:%s ThNum:%s ThCurr:%s RecStr:",
            ThCommName(b.u16(offsetof(rpThItem, Comm))).c_str(),
            FormaName(uint16_t(b.u16(offsetof(rpThItem, FormaList)))).c_str(),
            LockFlag(b.u16(offsetof(rpThItem, LockReq))).c_str(),
            NdxName(uint16_t(b.u16(offsetof(rpThItem, ThNum)))).c_str(),
            Ref(b.dref(offsetof(rpThItem, ThCurr))).c_str()));
      t += Quoted(b.text(sizeof(rpThItem)));
      return;
    case 0x0002: {
      unsigned n = b.u16(offsetof(rpThKill, Num));
      S(Fmt("Num:%u ThNums:", n) + Sets(b, sizeof(rpThKill), n));
      return;
    }
    case 0x0003: {
      unsigned n = b.u16(offsetof(rpThItemOp, DrefNum));
      S(Fmt("Comm:%u ThNum:%s DrefNum:%u Drefs:", b.u16(offsetof(rpThItemOp, Comm)),
            NdxName(uint16_t(b.u16(offsetof(rpThItemOp, ThNum)))).c_str(), n) +
        Refs(b, sizeof(rpThItemOp), n));
      return;
    }
    case 0x0004: {
      int n = b.i16(offsetof(rpThThOp, Num));
      S(Fmt("Comm:%u FormaList:%s NewTh:%u ThNum:%s Num:%u ThNum2:",
            b.u16(offsetof(rpThThOp, Comm)),
            FormaName(uint16_t(b.u16(offsetof(rpThThOp, FormaList)))).c_str(),
            unsigned(b.i16(offsetof(rpThThOp, NewTh))),
            NdxName(uint16_t(b.u16(offsetof(rpThThOp, ThNum)))).c_str(), unsigned(n)) +
        Sets(b, sizeof(rpThThOp), n > 0 ? unsigned(n) : 0));
      return;
    }
    case 0x0005: {
      unsigned n = b.u16(offsetof(rpThNew, DrefNum));
      S(Fmt("FormaList:%s DrefNum:%u Drefs:",
            FormaName(uint16_t(b.u16(offsetof(rpThNew, FormaList)))).c_str(), n) +
        Refs(b, sizeof(rpThNew), n));
      return;
    }
    case 0x0006:
      S(Fmt("FormaList:%s ThNum:%s",
            FormaName(uint16_t(b.u16(offsetof(rpThLimit, FormaList)))).c_str(),
            NdxName(uint16_t(b.u16(offsetof(rpThLimit, ThNum)))).c_str()));
      return;
    case 0x0007:
    case 0x000B: S("ThNum:" + NdxName(uint16_t(b.u16(2)))); return;
    case 0x000C:
      S(Fmt("ThLife:%u ThNum:%s", unsigned(b.i8(offsetof(rpThLife, ThLife))),
            NdxName(uint16_t(b.u16(offsetof(rpThLife, ThNum)))).c_str()));
      return;
    case 0x0016:
      S(Fmt("ThNum:%s ThLife:%u", NdxName(uint16_t(b.u16(offsetof(rpThLife, ThNum)))).c_str(),
            unsigned(b.i8(offsetof(rpThLife, ThLife)))));
      return;
    case 0x000D: S(Ref(b.dref(offsetof(rpThProjHead, Dref)))); return;
    case 0x000F:
      S(Fmt("FormaList:%s Dref:%s ThNum:%s",
            FormaName(uint16_t(b.u16(offsetof(rpThSort, FormaList)))).c_str(),
            Ref(b.dref(offsetof(rpThSort, Dref))).c_str(),
            NdxName(uint16_t(b.u16(offsetof(rpThSort, ThNum)))).c_str()));
      return;
    case 0x0012: DumpThFilter(t, b, v); return;
    case 0x0014:
      S(Fmt("ThNum:%s UserDref:%s SpecUser:%u",
            NdxName(uint16_t(b.u16(offsetof(rpSetThOwner, ThNum)))).c_str(),
            Ref(b.dref(offsetof(rpSetThOwner, UserDref))).c_str(),
            b.u32(offsetof(rpSetThOwner, SpecUser))));
      return;
    case 0x0015: DumpFilterProgram(t, b, v); return;
    case 0x0101:
    case 0x010D:
      S(Fmt("ModName:%s ModDate:%s ModSize:%u", b.text(offsetof(rpAskModule, ModName), 10).c_str(),
            ModuleDate(b.u32(offsetof(rpAskModule, ModDate))).c_str(),
            b.u32(offsetof(rpAskModule, ModSize))));
      return;
    case 0x0102:
      S(Fmt("QvVer:%u SerNum:%u Date:%u Hour:%u WinClient:%u", b.u16(offsetof(rpSetProgObj, QvVer)),
            b.u16(offsetof(rpSetProgObj, SerNum)), b.u32(offsetof(rpSetProgObj, Date)),
            b.u16(offsetof(rpSetProgObj, Hour)), b.u16(offsetof(rpSetProgObj, WinClient))));
      return;
    case 0x0103:
      S(Fmt("Check:%u UpsExit:%u", b.u32(offsetof(rpDelProgramObj, Check)),
            b.u16(offsetof(rpDelProgramObj, UpsExit))));
      return;
    case 0x0104:
      S(Fmt("UserDref:%s UserName:", Ref(b.dref(offsetof(rpLogIn, UserDref))).c_str()));
      t += Quoted(b.text(offsetof(rpLogIn, UserUName), 30));
      S(Fmt(" UserNum:%u", b.u8(offsetof(rpLogIn, UserNum))));
      // The account (after the fixed part: its length, the name, then the password's length and
      // the password). Shown only when the whole layout holds, so that a length that lies never
      // shows a byte of the password.
      if (b.has(offsetof(rpLogIn, AcctLen), 1)) {
        size_t at = sizeof(rpLogIn), alen = b.u8(offsetof(rpLogIn, AcctLen));
        if (alen >= 1 && alen <= 29 && b.has(at + alen, 1)) {
          size_t plen = b.ptr(at + alen)[0];
          if (plen >= 1 && plen <= 128 && b.has(at + alen + 1, plen)) {
            t += L" Account:";
            t += Quoted(std::string(reinterpret_cast<const char*>(b.ptr(at)), alen));
          }
        }
      }
      return;
    case 0x0106:
    case 0x0123:
    case 0x8107: DumpSendMessage(t, b); return;
    case 0x010B:
      S(Fmt("Size:%u Sum:%u", b.u16(offsetof(rpTest, Size)), b.u32(offsetof(rpTest, Sum))));
      return;
    case 0x010E:
      S(Fmt("Command:%u Param:%u Str:", b.u16(offsetof(rpRemoteSrv, Command)),
            b.u16(offsetof(rpRemoteSrv, Param))));
      t += Quoted(b.text(sizeof(rpRemoteSrv)));
      return;
    case 0x0110: S(Fmt("packetid:%u", b.u16(offsetof(rpKillPacket, packetid)))); return;
    case 0x0116:
      S(Fmt("QRun:%u QSize:%u QStr:", b.u16(offsetof(rpQCompile, QRun)),
            b.u16(offsetof(rpQCompile, QSize))));
      t += Quoted(b.text(sizeof(rpQCompile)));
      return;
    case 0x0117:
    case 0x8111: DumpQuestion(t, b); return;
    case 0x011A:
    case 0x8112: S(Fmt("Ptr:%08X", b.u32(offsetof(rpQNop, Ptr)))); return;
    case 0x011B:
    case 0x8113: {
      unsigned req = b.u16(offsetof(rpFeatureOperation, Request));
      S(Fmt("Request:%u Flags:%08X Count:%u", req, b.u32(offsetof(rpFeatureOperation, Flags)),
            b.u16(offsetof(rpFeatureOperation, Count))));
      if (!v || (code == 0x011B && req != 3)) return;
      for (size_t off = sizeof(rpFeatureOperation); b.has(off, sizeof(FEATUREITEM));) {
        unsigned size = b.u16(off);
        if (size < sizeof(FEATUREITEM)) break;  // 0 ends the chain; a smaller one cannot advance
        if (!b.has(off, size)) {
          b.cut = true;
          break;
        }
        uint32_t id = b.u32(off + offsetof(FEATUREITEM, Identifier));
        unsigned data = size > sizeof(FEATUREITEM) ? unsigned(b.i8(off + sizeof(FEATUREITEM))) : 0;
        if (code == 0x011B) {
          S(Fmt("\n[Identifier:%08X Data:%u Size:%u]", id, data, size));
        } else {
          std::string four(reinterpret_cast<const char*>(b.ptr(off + 4)), 4);
          four = std::string(four.c_str());
          S("\n[Identifier:" + four + Fmt(" Data:%u Size:%u]", data, size));
        }
        off += size;
      }
      return;
    }
    case 0x011C:
      S(Fmt("Type:%u Flags:%u Size:%u Text:%s", b.u32(offsetof(rpNotice, Type)),
            b.u32(offsetof(rpNotice, Flags)), b.u16(offsetof(rpNotice, Size)),
            Cwi(flags, b.text(sizeof(rpNotice))).c_str()));
      return;
    case 0x011D:
      S(Fmt("ClientId:%u ClientFlags:%u", b.u16(offsetof(rpProgOutRequest, ClientId)),
            b.u32(offsetof(rpProgOutRequest, ClientFlags))));
      return;
    case 0x011E:
      S(Fmt("Active:%u UserDref:%s UserName:", unsigned(b.i16(offsetof(rpSetChatUser, Active))),
            Ref(b.dref(offsetof(rpSetChatUser, UserDref))).c_str()));
      t += Quoted(b.text(offsetof(rpSetChatUser, ChatName), 80));
      return;
    case 0x0120:
    case 0x0121:
      S(Fmt("Record:%s Fld:%u ThNum:%s Flags:%u", Ref(b.dref(offsetof(rpStoreSet, Record))).c_str(),
            b.u16(offsetof(rpStoreSet, Fld)),
            NdxName(uint16_t(b.u16(offsetof(rpStoreSet, ThNum)))).c_str(),
            b.u16(offsetof(rpStoreSet, Flags))));
      return;
    case 0x0122:
    case 0x8117: DumpQueryFields(t, b, v); return;
    case 0x0124:
    case 0x8119: DumpReadFile(t, b); return;
    case 0x0125:
    case 0x811A:
      S(Fmt("Flags:%08X Crc32:%08X Size=%u BlobSize=%u Reserved=%u",
            b.u32(offsetof(rpEnvelope, Flags)), b.u32(offsetof(rpEnvelope, Crc32)),
            b.u16(offsetof(rpEnvelope, Size)), b.u16(offsetof(rpEnvelope, BlobSize)),
            b.u32(offsetof(rpEnvelope, Reserved))));
      return;
    case 0x0201:
    case 0x0203:
    case 0x0207:
    case 0x0209:
    case 0x020D:
    case 0x020F:
    case 0x8200: DumpDbRec(t, b, v); return;
    case 0x0202:
      S(Fmt("Dref:%s Forma:%s LockReq:%s AccessCode:%04X VfldDref:%s",
            Ref(b.dref(offsetof(rpReadRec, Dref))).c_str(),
            FormaName(uint16_t(b.u16(offsetof(rpReadRec, Forma)))).c_str(),
            LockFlag(b.u16(offsetof(rpReadRec, LockReq))).c_str(),
            b.u16(offsetof(rpReadRec, AccessCode)),
            Ref(b.dref(offsetof(rpReadRec, VfldDref))).c_str()));
      return;
    case 0x0204:
      S(Fmt("Dref:%s Check:%u", Ref(b.dref(offsetof(rpDelRec, Dref))).c_str(),
            unsigned(b.i16(offsetof(rpDelRec, Check)))));
      return;
    case 0x020A: {
      unsigned n = b.u16(offsetof(rpChangeLocks, ReqNum));
      S(Fmt("ReqNum:%u ", n));
      for (unsigned i = 0; i < n; ++i) {
        if (i) S(",");
        if (!v && i == 5) {
          S("...");
          break;
        }
        size_t off = sizeof(rpChangeLocks) + sizeof(TLockReqData) * size_t(i);
        if (!b.need(off, sizeof(TLockReqData))) break;
        S(Ref(b.dref(off)) + ":" + LockFlag(b.u16(off + offsetof(TLockReqData, LockReq))));
      }
      return;
    }
    case 0x020C: {
      unsigned n = b.u8(offsetof(rpTranzaction, PcktNum));
      S(Fmt("Name:%s PcktNum:%u", Cwi(flags, b.text(offsetof(rpTranzaction, Name), 31)).c_str(),
            n));
      size_t off = sizeof(rpTranzaction);
      for (unsigned i = 1; i <= n; ++i) {
        if (!b.need(off, sizeof(TTrnItem))) return;
        unsigned size = b.u16(off);
        if (!b.need(off + sizeof(TTrnItem), size)) return;
        std::string prefix =
            Fmt("\nTR%u pckid:%04x sender:%04x", i, b.u16(off + 2), b.u16(off + 4));
        Body inner(b.ptr(off + sizeof(TTrnItem)), size);
        t += Dump(inner, nullptr, prefix.c_str(), flags & ~(F_PCK | F_CLT), depth + 1);
        off += sizeof(TTrnItem) + size;
      }
      return;
    }
    case 0x0306: S(Fmt("IndexFile:%u", unsigned(b.i16(offsetof(rpIdxInfo, IndexFile))))); return;
    case 0x030E:
    case 0x0311: {
      bool conn = code == 0x0311;
      size_t base = conn ? 2 : 0;  // the connected form carries ConnTh in front of Before
      std::string s;
      if (conn) s = "ConnTh:" + NdxName(uint16_t(b.u16(offsetof(PGetExpConnKeys, ConnTh)))) + " ";
      s += Fmt("IndexFile:%s FormaLista:%s Dref:%s Drefk:%s Before:%u After:%u Dupl:%u",
               NdxName(uint16_t(b.u16(2))).c_str(),
               FormaName(uint16_t(b.u16(offsetof(PGetExpKeys, FormaLista) + base))).c_str(),
               Ref(b.dref(offsetof(PGetExpKeys, Dref) + base)).c_str(),
               Ref(b.dref(offsetof(PGetExpKeys, Drefk) + base)).c_str(),
               unsigned(b.i16(offsetof(PGetExpKeys, Before) + base)),
               unsigned(b.i16(offsetof(PGetExpKeys, After) + base)),
               unsigned(b.i8(offsetof(PGetExpKeys, Dupl) + base)));
      S(s);
      std::string key =
          b.has(sizeof(PGetExpKeys) + base, 1) ? b.text(sizeof(PGetExpKeys) + base) : "";
      if (!key.empty()) t += L" Key:" + Quoted(key);
      return;
    }
    case 0x030F:
    case 0x0312: {
      bool conn = code == 0x0312;
      size_t base = conn ? 2 : 0;
      std::string s;
      if (conn) s = "ConnTh:" + NdxName(uint16_t(b.u16(offsetof(PGetExpConnPerc, ConnTh)))) + " ";
      s += Fmt("IndexFile:%s FormaLista:%s Percent:%u Before:%u After:%u Dupl:%u",
               NdxName(uint16_t(b.u16(2))).c_str(),
               FormaName(uint16_t(b.u16(offsetof(PGetExpPerc, FormaLista) + base))).c_str(),
               unsigned(b.i16(offsetof(PGetExpPerc, Percent) + base)),
               unsigned(b.i16(offsetof(PGetExpPerc, Before) + base)),
               unsigned(b.i16(offsetof(PGetExpPerc, After) + base)),
               unsigned(b.i8(offsetof(PGetExpPerc, Dupl) + base)));
      S(s);
      return;
    }
    case 0x0301:
    case 0x0305:
    case 0x030A:
    case 0x030B:
    case 0x0313:
    case 0x0314:
    case 0x8302: DumpFindKeyRec(t, b); return;
    case 0x8002:
    case 0x8003:
      S(Fmt("ThNum:%s ThSize:%u", NdxName(uint16_t(b.u16(offsetof(apThNew, ThNum)))).c_str(),
            b.u32(offsetof(apThNew, ThSize))));
      return;
    case 0x8004:
      S(Fmt("ThNum:%s Num:%u", NdxName(uint16_t(b.u16(offsetof(PapThInfo, ThNum)))).c_str(),
            b.u16(offsetof(PapThInfo, Num))));
      return;
    case 0x8102:
    case 0x8103: S(Fmt("Size:%u", b.u16(offsetof(saModuleBody, Size)))); return;
    case 0x810A:
      S(Fmt("UserNo:%u AskTime:%s CompTime:%s EndTime:%s", b.u16(offsetof(apSrvInfo, UserNo)),
            b.text(offsetof(apSrvInfo, AskTime), 14).c_str(),
            b.text(offsetof(apSrvInfo, CompTime), 14).c_str(),
            b.text(offsetof(apSrvInfo, EndTime), 14).c_str()));
      return;
    case 0x810C:
      S(Fmt("QvVer:%u QvSubVer:%u SerNum:%u ProgJog:%08X SrvDate:%u",
            b.u16(offsetof(apProgObj, QvVer)), b.u16(offsetof(apProgObj, QvSubVer)),
            b.u16(offsetof(apProgObj, SerNum)), b.u32(offsetof(apProgObj, ProgJog)),
            b.u32(offsetof(apProgObj, SrvDate))));
      return;
    case 0x8110:
      S(Fmt("ModName:%s ModDate:%s Size:%u SumSize:%u Num:%u SumNum:%u",
            b.text(offsetof(apWinModule, ModName), 10).c_str(),
            ModuleDate(b.u32(offsetof(apWinModule, ModDate))).c_str(),
            b.u16(offsetof(apWinModule, Size)), b.u32(offsetof(apWinModule, SumSize)),
            b.u16(offsetof(apWinModule, Num)), b.u16(offsetof(apWinModule, SumNum))));
      return;
    case 0x8114: S(Cwi(flags, b.text(offsetof(apGetChatUsers, DrefNames), 1024))); return;
    case 0x8115: {
      unsigned n = b.u16(offsetof(rpQRun, QSize));
      S(Fmt("QFlags:%08X QSize:%u ", b.u16(offsetof(rpQRun, QFlags)), n));
      if (!v) return;
      for (unsigned i = 0; i < n; ++i) {
        if (!b.need(sizeof(rpQRun) + 4 * size_t(i), 4)) return;
        S(Fmt("%sU%u:%ums", i ? "," : "", i, b.u32(sizeof(rpQRun) + 4 * size_t(i))));
      }
      return;
    }
    case 0x8116:
      S(Fmt("ErrNo:%s ErrPos:%u ErrLine:%u ErrCol:%u ErrorText:%s",
            ErrorName(uint16_t(b.u16(offsetof(apQCompileError, ErrNo)))),
            b.u16(offsetof(apQCompileError, ErrPos)), b.u16(offsetof(apQCompileError, ErrLine)),
            b.u16(offsetof(apQCompileError, ErrCol)),
            Cwi(flags, b.text(sizeof(apQCompileError))).c_str()));
      return;
    case 0x8118:
      S(Fmt("MailFlags:%08X MailCount:%u MessageDref:%s Originator:%s Tema:",
            b.u32(offsetof(apMailNotification, MailFlags)),
            b.u32(offsetof(apMailNotification, MailCount)),
            Ref(b.dref(offsetof(apMailNotification, MessageDref))).c_str(),
            Ref(b.dref(offsetof(apMailNotification, Originator))).c_str()));
      t += Quoted(b.text(sizeof(apMailNotification)));
      return;
    case 0x8201: {
      TDref d = b.dref(offsetof(apLockMsg, Dref));
      unsigned ev = b.u16(offsetof(apLockMsg, LockEvent));
      S(Fmt("Dref:%s ReqComm:%s LockEvent:%s", Ref(d).c_str(),
            FuncName(uint16_t(b.u16(offsetof(apLockMsg, ReqComm)))), ErrorName(uint16_t(ev))));
      if (ev != RECORD_REF_CHANGED || !v) return;
      unsigned n = b.u16(sizeof(apLockMsg));
      uint8_t rt = _Dbase_DfRt(TDB_df(d.RecId.Dfile));
      for (unsigned i = 1; i <= n; ++i) {
        size_t off = sizeof(apLockMsg) + 2 + sizeof(REF_FLD_CHG) * size_t(i - 1);
        if (!b.need(off, sizeof(REF_FLD_CHG))) return;
        unsigned fld = b.u16(off), reason = b.u16(off + offsetof(REF_FLD_CHG, Reason));
        if (reason == 3) {
          S(Fmt("\n%u. Version:%u", i, b.u16(off + 2 + 4)));
        } else {
          const char* name = Dbase_RtFldName(rt, fld);
          S(Fmt("\n%u. Fld:%s Dref:%s Reason:%s", i, name ? name : Fmt("F%u", fld).c_str(),
                Ref(b.dref(off + 2)).c_str(), reason == 1 ? "ADDED" : "REMOVED"));
        }
      }
      return;
    }
    case 0x8203:
      S(Fmt("LockRes:%s LockReq:%s ThNum:%s ThSize:%d ThComms:%s Dref:%s Str:",
            ErrorName(uint16_t(b.u16(offsetof(apReadRecStr, LockRes)))),
            LockFlag(b.u16(offsetof(apReadRecStr, LockReq))).c_str(),
            NdxName(uint16_t(b.u16(offsetof(apReadRecStr, ThNum)))).c_str(),
            b.i32(offsetof(apReadRecStr, ThSize)),
            ThCommName(b.u16(offsetof(apReadRecStr, ThComms))).c_str(),
            Ref(b.dref(offsetof(apReadRecStr, Dref))).c_str()));
      t += Quoted(b.text(sizeof(apReadRecStr)));
      return;
    case 0x8204: {
      unsigned n = b.u16(offsetof(apKeyList, StrNum));
      S(Fmt("ReqComm:%s StrNum:%u", FuncName(uint16_t(b.u16(offsetof(apKeyList, ReqComm)))), n));
      if (!v) return;
      size_t texts = sizeof(apKeyList) + 4 * size_t(n);
      if (!b.need(0, texts)) return;
      for (unsigned i = 0; i < n; ++i) {
        uint64_t at = uint64_t(texts) + b.u32(sizeof(apKeyList) + 4 * size_t(i));
        if (at >= b.len()) {
          b.cut = true;
          return;
        }
        t += L"\n" + Quoted(b.text(size_t(at)));
      }
      return;
    }
    case 0x8205:
      S(Fmt("Dref:%s LockRes:%s ReqComm:%s", Ref(b.dref(offsetof(apNewRec, Dref))).c_str(),
            ErrorName(uint16_t(b.u16(offsetof(apNewRec, LockRes)))),
            FuncName(uint16_t(b.u16(offsetof(apNewRec, ReqComm))))));
      return;
    case 0x8304:
      S(Fmt("Done:%u Good:%u", b.u32(offsetof(PapWorkSt, Done)), b.u32(offsetof(PapWorkSt, Good))));
      return;
    case 0x8305:
      S(Fmt("IndexFile:%s IdxType:%04X KeyNum:%u Name:%s",
            NdxName(uint16_t(b.u16(offsetof(apIdxInfo, IndexFile)))).c_str(),
            b.u16(offsetof(apIdxInfo, IdxType)), b.u32(offsetof(apIdxInfo, KeyNum)),
            Cwi(flags, b.text(offsetof(apIdxInfo, Name), 33)).c_str()));
      return;
    case 0x8307: {
      unsigned n = b.u16(offsetof(PExpKeys, Num));
      S(
          Fmt("IndexFile:%s Num:%u KeyNum:%u TotKeyNum:%u Pos:%u FromPerc:%u ToPerc:%u Index:%u "
              "Dupl:%u",
              NdxName(uint16_t(b.u16(offsetof(PExpKeys, IndexFile)))).c_str(), n,
              b.u32(offsetof(PExpKeys, KeyNum)), b.u32(offsetof(PExpKeys, TotKeyNum)),
              b.u16(offsetof(PExpKeys, Pos)), b.u16(offsetof(PExpKeys, FromPerc)),
              b.u16(offsetof(PExpKeys, ToPerc)), b.u16(offsetof(PExpKeys, Index)),
              unsigned(b.i8(offsetof(PExpKeys, Dupl)))));
      if (!v) return;
      for (unsigned c = 0; c < n; ++c) {
        if (!b.need(sizeof(PExpKeys) + 2 * size_t(c), 2)) return;
        size_t e = b.u16(sizeof(PExpKeys) + 2 * size_t(c));
        if (!b.need(e, sizeof(TKeyInPakli))) return;
        S(Fmt("\n%u. keynr:%u dref:%s drefk:%s key:", c, b.u32(e), Ref(b.dref(e + 4)).c_str(),
              Ref(b.dref(e + 10)).c_str()));
        t += Quoted(b.text(e + sizeof(TKeyInPakli)));
      }
      return;
    }
    case 0x8308: S(Fmt("KeyNum:%d", b.i32(offsetof(PapCountKeys, KeyNum)))); return;
    case 0x8FF0: {
      S(Fmt("ErrCode:%s Dref:%s ReqComm:%s",
            ErrorName(uint16_t(b.u16(offsetof(apExecErr, ErrCode)))),
            Ref(b.dref(offsetof(apExecErr, Dref))).c_str(),
            FuncName(uint16_t(b.u16(offsetof(apExecErr, ReqComm))))));
      std::string s = b.has(offsetof(apExecErr, Str), 1) ? b.text(offsetof(apExecErr, Str)) : "";
      if (!s.empty()) S(" '" + Cwi(flags, s) + "'");
      return;
    }
    case 0x0010:
    case 0x0011:
    case 0x0105:
    case 0x0107:
    case 0x0115:
    case 0x0118:
    case 0x0119:
    case 0x011F:
    case 0x0206:
    case 0x020B:
    case 0x020E:
    case 0x0304:
    case 0x0307:
    case 0x0308:
    case 0x030C:
    case 0x030D:
    case 0x0310:
    case 0x8108:
    case 0x8202: return;  // nothing
    default: S(DefaultBody(b)); return;
  }
}

std::wstring Dump(Body b, const _NHEADER_* h, const char* prefix, uint32_t flags, unsigned depth) {
  unsigned code = b.has(0, 2) ? b.u16(0) : 0;
  if ((flags & F_QUIET) && IsQuiet(code)) return std::wstring();
  std::wstring t = prefix ? W(prefix) : std::wstring();
  if (!t.empty()) t += L" ";
  if ((flags & F_PCK) && h)
    t += W(Fmt("pck:%08x:%04x len:%04x ", unsigned(uint32_t(reinterpret_cast<uintptr_t>(h))),
               unsigned(h->packetid), unsigned(h->length)));
  if ((flags & F_CLT) && h) t += W(Fmt("clt:%04x.%04x ", unsigned(h->client), unsigned(h->sender)));
  const char* name = FuncName(uint16_t(code));
  t += W((flags & F_CODE) ? Fmt("[%04x] %s ", code, name) : Fmt("%s ", name));
  if (!b.has(0, 2)) {
    t += L"<cut>";
    return t;
  }
  if (depth > kMaxNesting) {
    t += W(DefaultBody(b));  // nested transactions beyond the limit print their default body
    return t;
  }
  BodyText(t, b, code, flags, depth);
  if (b.cut) t += L" <cut>";
  return t;
}

std::wstring DumpPacket(PPacket pck, const char* prefix, uint32_t flags) {
  if (!pck) return std::wstring();
  const _NHEADER_* h = GetPacketMem(pck);
  return Dump(Body(reinterpret_cast<const uint8_t*>(pck), h->length), h, prefix, flags, 0);
}

}  // namespace

bool VarkonaDumpPacketEx(std::wstring& text, PPacket pck, const char* prefix, uint32_t Flags) {
  try {
    text = DumpPacket(pck, prefix, Flags);
  } catch (const std::exception&) {
    text = L"std::exception in VarkonaDumpPacketEx";
  }
  return !text.empty();
}

extern "C" char* VarkonaDumpPacket(PPacket pck, const char* prefix, uint32_t Flags) {
  std::wstring text;
  if (!VarkonaDumpPacketEx(text, pck, prefix, Flags)) return nullptr;
  std::string iso = UnicodeToIso(text);
  char* out = static_cast<char*>(std::malloc(iso.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, iso.c_str(), iso.size() + 1);
  return out;
}

gdb_result print(const TDbRec& DbRec) {
  size_t len = DBREC_SIZE(&DbRec) + DbRecStrSize(&DbRec);
  Body b(reinterpret_cast<const uint8_t*>(&DbRec), len);
  std::wstring t;
  try {
    DumpDbRec(t, b, true);
  } catch (const std::exception&) {
    t = L"std::exception in VarkonaDumpPacketEx";
  }
  return gdb_result(UnicodeToIso(t));
}

gdb_result print(PDbRec DbRec) { return DbRec ? print(*DbRec) : gdb_result(std::string()); }

gdb_result print(const TDref& Dref) { return gdb_result(Dref2Str(&Dref)); }

gdb_result print(const TDref* Dref) { return Dref ? print(*Dref) : gdb_result(std::string()); }

gdb_result print(TDate date) {
  DATETOSTRCTX ctx;
  return gdb_result(DateToStr_r(date, &ctx));
}

std::vector<std::string> dbrec(PDbRec DbRec) {
  std::vector<std::string> out;
  if (!DbRec) return out;
  std::string t = print(*DbRec).text;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}
