// The packet dump. See pckdump.h; each code's fields come from the body table (pckbody.h), the
// names from pcknames.h, and what follows the fields (lists, nested bodies) from the tails below.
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
#include "pckbody.h"
#include "pckcodes.h"
#include "pcknames.h"
#include "qvtls.h"
#include "qvunicode.h"
#include "srchpck.h"
#include "srvpck.h"

namespace {

// Option bits that travel from the entry points through Dump and Ctx down to the tails. F_PCK,
// F_CLT and F_CODE add parts to the line's start, F_VERBOSE opens the long lists and typed
// records, F_QUIET drops the packets IsQuiet names, and F_CWI converts the texts that go through
// Cwi. A nested packet inherits them all except F_PCK and F_CLT, which need a packet header.
enum : uint32_t {
  F_PCK = 0x01,
  F_CLT = 0x02,
  F_CODE = 0x04,
  F_VERBOSE = 0x08,
  F_QUIET = 0x10,
  F_CWI = 0x20
};
// The outermost packet has depth 0, so bodies at depths 0 to 8 are decoded in full and one at
// depth 9 shows only its first words. This bounds the recursion between Dump and TranzactionTail.
enum : unsigned { kMaxNesting = 8 };

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  // Short texts are formatted on the stack. vsnprintf returns the full length without the NUL, so
  // 255 characters still fit here, while 256 take the second pass below into a string of the exact
  // size.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string s(size_t(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again before the second
  // pass.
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
  // Only borrows the bytes; they must outlive the Body. A copy shares the bytes but has its own
  // cut mark, so a cut found in a copy or in an inner Body does not reach the outer one by itself.
  Body(const uint8_t* p, size_t len) : p_(p), len_(len) {}
  size_t len() const { return len_; }
  const uint8_t* ptr(size_t off) const { return p_ + off; }
  // Compares by subtraction, so a huge n cannot wrap the sum: with len_ 10 and off 8, n 4 fails
  // because 4 > 2. An empty range right at the end is allowed.
  bool has(size_t off, size_t n) const { return off <= len_ && n <= len_ - off; }
  // The marking form of has(). Use it where missing bytes mean a cut packet, and has() where the
  // part is optional or the caller sets the mark itself.
  bool need(size_t off, size_t n) {
    if (has(off, n)) return true;
    cut = true;
    return false;
  }
  uint32_t u8(size_t off) { return need(off, 1) ? p_[off] : 0; }
  int32_t i8(size_t off) { return int8_t(u8(off)); }
  // Low byte first, put together from single bytes, so off may be odd.
  uint32_t u16(size_t off) {
    if (!need(off, 2)) return 0;
    return uint32_t(p_[off] | (p_[off + 1] << 8));
  }
  int32_t i16(size_t off) { return int16_t(u16(off)); }
  uint32_t u32(size_t off) {
    if (!need(off, 4)) return 0;
    uint32_t v;
    // Copied rather than read through a cast pointer, as a field in a packet may lie at an
    // unaligned offset.
    std::memcpy(&v, p_ + off, 4);
    return v;
  }
  int32_t i32(size_t off) { return int32_t(u32(off)); }
  // A reference that does not fit whole stays all zero, which DrefStr prints as "NULL", and the
  // body is marked as cut.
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
    // An offset equal to the length gives an empty text without a cut mark. A text with no NUL
    // simply ends at the limit, so a caller that needs the NUL has to check for it, as
    // DumpFindKeyRec does.
    size_t room = len_ - off < max ? len_ - off : max;
    const char* s = reinterpret_cast<const char*>(p_ + off);
    return std::string(s, strnlen(s, room));
  }
  // Once set it stays set; Dump looks at it after the whole body is written and adds a single
  // "<cut>" at the end.
  bool cut = false;

 private:
  const uint8_t* p_;
  size_t len_;
};

std::string Ref(const TDref& d) { return pckdump::DrefStr(&d); }

std::string Cwi(uint32_t flags, const std::string& s) {
  if (!(flags & F_CWI)) return s;
  // One wide character for each byte plus the ending NUL. The result goes back to ISO so that
  // callers can join it with other narrow text before W widens it.
  std::vector<wchar_t> w(s.size() + 1);
  CwiToUnicodeString(w.data(), unsigned(w.size()), s.c_str());
  return UnicodeToIso(w.data());
}

std::wstring Quoted(const std::string& own) { return pckdump::UserStr(own.c_str(), own.size()); }

std::string Refs(Body& b, size_t off, unsigned n) {
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // Tested before the comma is added, so a cut list has no trailing comma. It also ends the loop
    // at the first missing reference, however large a count the packet claims.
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

// Codes that F_QUIET silences. Dump then returns an empty text, which the entry points report as
// nothing to show.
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
  // All six bytes zero is tested first and gives plain "NULL"; other null references go on to the
  // tests below, which tell them apart by their data file.
  if (!Dref || std::memcmp(Dref, zero, 6) == 0) return "NULL";
  if (IsNullDref(Dref)) {
    unsigned df = Dref->RecId.Dfile;
    if (df == 255) return "NULLDREF_XDF";
    if (df == 0) return "NULLDREF";
    const TDbaseInfo* d = DbaseInfo;
    // The file's name is used only if the number lies in the loaded database's range and the name
    // table has an entry for it. With DfOff 10, file 12 takes DfNames[2]; otherwise the number is
    // printed in hexadecimal.
    if (d && df >= d->DfOff && df < unsigned(d->DfOff + d->DfNum) &&
        size_t(df - d->DfOff) < d->DfNames.size() && d->DfNames[df - d->DfOff])
      return std::string("NULLDREF_") + d->DfNames[df - d->DfOff];
    return Fmt("NULLDREF_%04X", df);
  }
  DREFTOSTRCTX ctx;
  return DrefToStr_r(Dref, &ctx);
}

// Builds a quoted text in which quotes and backslashes are escaped and characters outside 0x20 to
// 0xEFFF become \x with at least four hex digits, so a tab shows as \x0009 and cannot break the
// line. Reading stops at a NUL or after maxlen bytes; a null str gives an empty pair of quotes.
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
  // Unpacks the DOS date and time layout: years count from 1980 and seconds are stored halved.
  // 0x2A4320A3 gives year 21, month 2, day 3, hour 4, minute 5 and seconds 3 * 2, so "2001.02.03
  // 04:05:06".
  return Fmt("%04u.%02u.%02u %02u:%02u:%02u", (date >> 25) + 1980, (date >> 21) & 0x0F,
             (date >> 16) & 0x1F, (date >> 11) & 0x1F, (date >> 5) & 0x3F, (date & 0x1F) * 2);
}

}  // namespace pckdump

using namespace pckdump;

// ---- Shared bodies -------------------------------------------------------------------------------

namespace {

bool IsIndexed(unsigned x) {
  // The top bit is not part of the index number and is masked off. The two functions below
  // subscript IfDescs without a check of their own, so they must call this one first; it also
  // covers a database that is not loaded.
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
  // A path with no record of its own takes the data file the caller knows, so that it is written
  // as a path and not as a null reference. df 255 means no file is known. p is a copy, so the
  // caller's path keeps its values.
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
  // The depth is tested before FLDS is indexed with Depth - 1.
  if (!FieldPathDepthOk(&p)) return false;
  if (p.Dref.RecId.Dfile == 0 && df != 255) p.Dref.RecId.Dfile = uint8_t(df);
  uint8_t rt = PathLeafRecType(&p);
  // First answer: the record type that PathLeafRecType finds for the last component. 0xFF means no
  // type was found, and the walk below still gets its turn.
  if (rt != 0xFF && IsSecretField(rt, p.FLDS[p.Depth - 1])) return true;
  // The server follows reference components itself: the value may come from the record type the
  // reference field points into.
  rt = _Dbase_DfRt(TDB_df(p.Dref.RecId.Dfile));
  // Walks all components but the last, keeping in rt the record type in which the next one is
  // looked up. A repeated subtype names its data file in the type parameter, a reference field
  // goes through Dbase_FindDrefRefDf, and any other field leaves rt as it is.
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

// ---- Fields from the body table ------------------------------------------------------------------

// A body being dumped with its row of the body table.
struct Ctx {
  // The text and the body are references, so what Head and a tail append goes into one text, and a
  // cut either of them meets is seen by Dump.
  std::wstring& t;
  Body& b;
  const PckBody* d;
  unsigned code;
  uint32_t flags;
  unsigned depth;
  bool verbose() const { return (flags & F_VERBOSE) != 0; }
  void S(const std::string& s) { t += W(s); }
  // A field of the row; one the row lacks reads as outside the body.
  const PckField& F(const char* name) const {
    static const PckField none = {"", 0xFFFF, 0, PckKind::Num};
    const PckField* f = FindPckField(d, name);
    return f ? *f : none;
  }
  size_t fixed() const { return d->fixed; }
  uint32_t U(const PckField& f) {
    // Widths 1 and 2 are read as such; any other width is read as four bytes.
    return f.width == 1 ? b.u8(f.off) : f.width == 2 ? b.u16(f.off) : b.u32(f.off);
  }
  int32_t I(const PckField& f) {
    return f.width == 1 ? b.i8(f.off) : f.width == 2 ? b.i16(f.off) : b.i32(f.off);
  }
  uint32_t U(const char* name) { return U(F(name)); }
  int32_t I(const char* name) { return I(F(name)); }
  // Width 0 means the text has no fixed room and may run to the end of the body.
  std::string Text(const PckField& f) { return b.text(f.off, f.width ? f.width : size_t(-1)); }
};

std::wstring Value(Ctx& c, const PckField& f) {
  switch (f.kind) {
    case PckKind::Num: return W(Fmt("%u", c.U(f)));
    // Sign-extended first and then printed as unsigned: a one-byte 0xFF shows as 4294967295 here,
    // as 255 under Num and as -1 under Int.
    case PckKind::SNum: return W(Fmt("%u", unsigned(c.I(f))));
    case PckKind::Int: return W(Fmt("%d", c.I(f)));
    case PckKind::Hex4: return W(Fmt("%04X", c.U(f)));
    case PckKind::Hex8: return W(Fmt("%08X", c.U(f)));
    case PckKind::Dref: return W(Ref(c.b.dref(f.off)));
    case PckKind::Text: return W(c.Text(f));
    case PckKind::CwiText: return W(Cwi(c.flags, c.Text(f)));
    case PckKind::OwnText: return Quoted(c.Text(f));
    case PckKind::Forma: return W(FormaName(uint16_t(c.U(f))));
    case PckKind::Lock: return W(LockFlag(c.U(f)));
    case PckKind::HitSet: return W(NdxName(uint16_t(c.U(f))));
    case PckKind::ThComm: return W(ThCommName(c.U(f)));
    case PckKind::Error: return W(ErrorName(uint16_t(c.U(f))));
    case PckKind::Code: return W(FuncName(uint16_t(c.U(f))));
    case PckKind::Date: return W(ModuleDate(c.U(f)));
    case PckKind::DataFiles: break;  // shown by the key search's own text
  }
  return std::wstring();
}

// The fields the dump lists, "Name:value" apart by blanks.
void Head(Ctx& c) {
  // Only the first "shown" fields of the row are listed; the rest stay reachable by name through
  // Ctx::F for the tails.
  for (unsigned i = 0; i < c.d->shown; ++i) {
    const PckField& f = c.d->fields[i];
    if (i) c.t += L" ";
    c.t += W(std::string(f.name) + ":") + Value(c, f);
  }
}

void DumpDbRec(std::wstring& t, Body& b, bool verbose) {
  if (!b.has(0, DBREC_HDR_SIZE)) {
    b.cut = true;
    return;
  }
  TDbRec h;
  // The header is copied into a local before its members are used, since the body may start at any
  // address.
  std::memcpy(&h, b.ptr(0), sizeof h);
  // The two counts are read from the second and third byte after the header, and only if CurrSize
  // says that the record reaches them; a shorter record reports 0.
  unsigned fldNum = h.CurrSize >= 2 ? b.u8(DBREC_HDR_SIZE + 1) : 0;
  unsigned fixNum = h.CurrSize >= 3 ? b.u8(DBREC_HDR_SIZE + 2) : 0;
  t +=
      W(Fmt("Dref:%s LockReq:%s LockRes:%s ReqComm:%s CurrSize:%u Bits:%04X ThNum:%s ThSize:%u "
            "ThComms:%s FldNum:%u FixNum:%u Version:%u",
            Ref(h.Dref).c_str(), LockFlag(h.LockReq).c_str(), ErrorName(h.LockRes),
            FuncName(h.ReqComm), unsigned(h.CurrSize), unsigned(h.Bits), NdxName(h.ThNum).c_str(),
            unsigned(h.ThSize), ThCommName(h.ThComms).c_str(), fldNum, fixNum, unsigned(h.Empty)));
  // The record string follows the CurrSize bytes of record data, so its place depends on the size
  // stored in the header.
  if (h.Bits & CONTAINS_RECSTR) t += L"\nRecStr:" + Quoted(b.text(DBREC_HDR_SIZE + h.CurrSize));
  if (!verbose) return;
  // The record is checked in a packet of its own length before its typed text is built.
  size_t len = b.len();
  PDbRec copy = reinterpret_cast<PDbRec>(_AllocPacket(len));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, b.ptr(0), len);
  // The copy sits in a packet of its own, whose header must carry the record's length before the
  // check below runs.
  GetPacketMem(reinterpret_cast<PPacket>(copy))->length = uint16_t(len);
  CAutoMr mr(copy);
  // MemRec is built only from a record that passes this check. On failure the text gets checkX and
  // ends there, with the header line already written.
  if (FullRecCheck(&mr.Mr) != 0) {
    t += W(Fmt(" bad record:%u", unsigned(checkX)));
    return;
  }
  // A record that cannot be turned into text leaves its reason in the dump and the rest of the
  // packet still prints. Lack of memory is passed on to the entry point; its handler must stand
  // before the one for std::exception, its base class, which would otherwise take it.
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

// The rest of a key search after its listed fields: the data files, then each index and its key.
void DumpFindKeyRec(Ctx& c) {
  std::wstring& t = c.t;
  Body& b = c.b;
  t += L" ";
  std::string dfs;
  const PckField& dfile = c.F("Dfile");
  // The field is an array with one data file per byte, ended by 255 or by the field's width.
  for (unsigned i = 0; i < dfile.width; ++i) {
    unsigned df = b.u8(dfile.off + i);
    if (df == 255) break;
    if (!dfs.empty()) dfs += ",";
    dfs += GetDfName(TDB_df(df));
  }
  if (!dfs.empty()) t += W("Dfile:" + dfs + " ");
  unsigned num = c.U("Num");
  // The index numbers stand right after the fixed part, two bytes each, and the keys follow them
  // packed together. With two indexes the keys start at fixed + 4; if the first is a reference key
  // of 6 bytes, the second starts at fixed + 10.
  size_t key = c.fixed() + 2 * size_t(num);
  if (!b.has(0, key)) {
    b.cut = true;
    return;
  }
  for (unsigned i = 0; i < num; ++i) {
    unsigned x = b.u16(c.fixed() + 2 * size_t(i));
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
    // For such an index a leading 0x0F byte is a marker and not part of the text: it is dropped
    // and the rest is shown between angle brackets instead of quotes.
    if (IsKapcsIndex(x) && !k.empty() && uint8_t(k[0]) == 0x0F)
      t += W(NdxName(uint16_t(x)) + "=<") + W(k.substr(1)) + L">";
    else
      t += W(NdxName(uint16_t(x)) + "=") + Quoted(k);
    // The place of the next key is known only from the end of this one, so a cut text ends the
    // list.
    if (b.cut) return;
    key += k.size() + 1;
  }
}

void DumpQuestion(std::wstring& t, Body& b) {
  unsigned f = b.u16(offsetof(rpQRun, QFlags)), size = b.u16(offsetof(rpQRun, QSize));
  static const char* const modes[] = {"QRUN_COMPILE", "QRUN_EXECUTE", "QRUN_EXPLAIN"};
  // The low byte of QFlags is the mode and the high byte holds option bits. Options without a name
  // here are gathered in "unnamed" and printed in hexadecimal, so none is lost.
  unsigned mode = f & 0xFF;
  std::string s =
      "QFlags:" + (mode < 3 ? std::string(modes[mode]) : Fmt("QRUN_UNKNOWN_%04X", mode));
  if (f & QRUN_PARAMS) s += "|QRUN_HAS_PARS";
  if (f & QRUN_SETS) s += "|QRUN_HAS_SET_LOOKUP";
  if (f & QRUN_LOCAL) s += "|QRUN_EXECUTE_LOCALLY";
  if (f & QRUN_NOOPT) s += "|QRUN_NO_OPTIMIZE";
  if (f & QRUN_PROFILE) s += "|QRUN_PROFILE";
  const unsigned unnamed =
      0xFF00 & ~unsigned(QRUN_PARAMS | QRUN_SETS | QRUN_LOCAL | QRUN_NOOPT | QRUN_PROFILE);
  if (f & unnamed) s += Fmt("|%08X", f & unnamed);
  s += Fmt(" QSize:%u", size);
  t += W(s);
  if (!(f & QRUN_PARAMS)) return;
  // The parameter block follows the QSize bytes after the fixed part. It opens with its own length
  // and the number of texts, and the texts come one after the other, each ended by a NUL.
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
    // A count larger than the block holds ends here. A block length of 0 puts end before the first
    // text, so a nonzero count is marked as cut at once.
    if (p >= end) {
      b.cut = true;
      return;
    }
    // This Body starts where b does but stops at the block's end, so p stays an offset from the
    // start of the body while a text without a NUL cannot run on past the block.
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
    // The data file in which the item's path is read: from the record type filter, else from the
    // filter's reference, else 255 for unknown.
    TDB_df df = (it.Flags & FI_FILTER_RT)   ? LookupDfForRt(it.ReferencedRecType)
                : (it.Flags & FI_FILTER_DF) ? TDB_df(it.ReferencedDref.Dref.RecId.Dfile)
                                            : TDB_df(255);
    t += W(Fmt("\n%u. %s <", i, GetQueryFieldsFlags(it.Flags).c_str())) + FldPathText(it.Path, df) +
         W("> " + NdxName(it.ThNum) + " ") + FldPathText(it.ReferencedDref, df) +
         W(Fmt(" %s %s %s %s size:%u", ErrorName(it.ErrorCode), FormaName(it.FormaLista).c_str(),
               GetRecTypeName(it.ReferencedRecType).c_str(), LockFlag(it.DbrecLock).c_str(),
               unsigned(it.DataSizeInBytes)));
    size_t data = off + sizeof(FIELD_ITEM);
    // The item's data follows its FIELD_ITEM. The end is clipped to the body, so the chunks that
    // did arrive are still shown.
    size_t end = data + it.DataSizeInBytes;
    if (end > b.len()) {
      end = b.len();
      b.cut = true;
    }
    bool secret = PathIsSecret(it.Path, df);
    // Stays 0 when the path's depth is refused; a raw value then prints as an empty quoted text.
    TFieldType leaf = 0;
    if (FieldPathDepthOk(&it.Path)) {
      FIELD_PATH p = it.Path;
      if (p.Dref.RecId.Dfile == 0 && df != 255) p.Dref.RecId.Dfile = uint8_t(df);
      leaf = PathLeafFieldType(&p);
    }
    for (size_t c = data; c + 2 <= end;) {
      // Each chunk begins with a two-byte size that counts itself, so 7 means 5 bytes of value. A
      // size below 2 ends the item, since c could not move on properly with it.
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
          // A fixed-size type is formatted only if the chunk holds a whole element, and of the
          // variable-length types only CSTR_FLD is. For anything else out stays empty.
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
        // The chunk is a Body of its own, so its cut mark is written here, next to the record it
        // belongs to.
        if (chunk.cut) t += L" <cut>";
      }
      c += size;
    }
    // Moves by the size the item declares, not by where its chunks ended. If that size passes the
    // body, the need() at the top of the loop ends the list.
    off += sizeof(FIELD_ITEM) + it.DataSizeInBytes;
  }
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
    // The conditions follow the fixed part as an array of Sum elements.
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
    // A record type of -1 stands for the type of the first data file listed, or 0xFF if the list
    // is empty. The field's type and name are looked up with this type, while the printed Rt shows
    // the value as it came.
    TDB_rt rt =
        f.Rt == -1 ? TDB_rt(f._Dfs[0] == 0xFF ? 0xFF : _Dbase_DfRt(TDB_df(f._Dfs[0]))) : f.Rt;
    TFieldType ft = Dbase_RtFldType(rt, f.Fld);
    std::string val;
    TFieldType base = TFieldType(ft & 0x7FFF);
    // Val is read by the field's type, but a link condition holds the number of another one
    // whatever its field is, so it must be tested first.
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
      // The offset counts from the start of this request's body. That is why DumpFilterProgram
      // hands over a Body that begins at the embedded request and not at the packet.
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
    // After the fixed part stands a table of OpCount two-byte offsets, counted from the start of
    // the body, one for each operation word. The position in this table is the V number that
    // operands refer to.
    size_t at = sizeof(rpThFilterEx) + 2 * size_t(i);
    if (!b.need(at, 2)) return;
    size_t op = b.u16(at);
    if (!b.need(op, 4)) return;
    uint32_t code = b.u32(op);
    t += W(Fmt("V%u: ", i));
    // Operands are the two low bytes: a word whose low half is 0x0203 works on V2 and V3. A leaf
    // uses the same 16 bits as its size instead.
    unsigned a = (code >> 8) & 0xFF, c = code & 0xFF;
    // The negated form also has FOP_AND set, so it must be tested before plain AND.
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
      // The leaf is a separate Body, so its cut has to be carried over to the outer one by hand.
      if (leaf.cut) b.cut = true;
    }
  }
}

std::string DefaultBody(Body& b) {
  // At most six 16-bit words: 12 bytes or more show six, 11 bytes show five, and an odd last byte
  // is left out.
  size_t n = b.len() > 11 ? 6 : b.len() / 2;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += " ";
    out += Fmt("%04X", b.u16(2 * i));
  }
  return out;
}

// ---- What follows the listed fields --------------------------------------------------------------

void ThKillTail(Ctx& c) { c.S(" ThNums:" + Sets(c.b, c.fixed(), c.U("Num"))); }

void DrefsTail(Ctx& c) { c.S(" Drefs:" + Refs(c.b, c.fixed(), c.U("DrefNum"))); }

void ThThOpTail(Ctx& c) {
  int n = c.I("Num");
  // Num is signed here. A negative count lists nothing instead of turning into a huge unsigned
  // one.
  c.S(" ThNum2:" + Sets(c.b, c.fixed(), n > 0 ? unsigned(n) : 0));
}

void ThProjTail(Ctx& c) { c.S(Ref(c.b.dref(c.F("Dref").off))); }

void ThFilterTail(Ctx& c) { DumpThFilter(c.t, c.b, c.verbose()); }

void FilterProgramTail(Ctx& c) { DumpFilterProgram(c.t, c.b, c.verbose()); }

// The account after the fixed part: its length, the name, then the password's length and the
// password. Shown only when the whole layout holds, so that a length that lies never shows a byte
// of the password.
void LogInTail(Ctx& c) {
  Body& b = c.b;
  const PckField& acct = c.F("AcctLen");
  if (!b.has(acct.off, 1)) return;
  size_t at = c.fixed(), alen = b.u8(acct.off);
  // With a name of 5 bytes the password's length is at fixed + 5 and the password from fixed + 6;
  // both are used only to check the layout. A layout that does not hold leaves the account out
  // without a cut mark, because has() is used.
  if (alen >= 1 && alen <= 29 && b.has(at + alen, 1)) {
    size_t plen = b.ptr(at + alen)[0];
    if (plen >= 1 && plen <= 128 && b.has(at + alen + 1, plen)) {
      c.t += L" Account:";
      c.t += Quoted(std::string(reinterpret_cast<const char*>(b.ptr(at)), alen));
    }
  }
}

void SendMessageTail(Ctx& c) {
  c.S(" ToDref:" + Refs(c.b, c.fixed(), c.U("ToNum")) + " Text:");
  c.t += Value(c, c.F("Text"));
}

void QuestionTail(Ctx& c) { DumpQuestion(c.t, c.b); }

void FeatureTail(Ctx& c) {
  Body& b = c.b;
  unsigned req = c.U("Request");
  // Items are listed only in a verbose dump, and for srFeatureOp only when Request is 3; for
  // saFeatureOp the request number does not matter.
  if (!c.verbose() || (c.code == srFeatureOp && req != 3)) return;
  for (size_t off = c.fixed(); b.has(off, sizeof(FEATUREITEM));) {
    unsigned size = b.u16(off);
    if (size < sizeof(FEATUREITEM)) break;  // 0 ends the chain; a smaller one cannot advance
    if (!b.has(off, size)) {
      b.cut = true;
      break;
    }
    uint32_t id = b.u32(off + offsetof(FEATUREITEM, Identifier));
    // The first byte after the item's header, sign-extended and printed as unsigned, or 0 if the
    // item is only a header.
    unsigned data = size > sizeof(FEATUREITEM) ? unsigned(b.i8(off + sizeof(FEATUREITEM))) : 0;
    if (c.code == srFeatureOp) {
      c.S(Fmt("\n[Identifier:%08X Data:%u Size:%u]", id, data, size));
    } else {
      std::string four(reinterpret_cast<const char*>(b.ptr(off + 4)), 4);
      // Going through c_str() drops everything from the first NUL on, so an identifier shorter
      // than four characters prints without padding.
      four = std::string(four.c_str());
      c.S("\n[Identifier:" + four + Fmt(" Data:%u Size:%u]", data, size));
    }
    off += size;
  }
}

void QueryFieldsTail(Ctx& c) { DumpQueryFields(c.t, c.b, c.verbose()); }

// The first two fields as "Name:value", the others as "Name=value".
void EnvelopeTail(Ctx& c) {
  for (unsigned i = 0; i < c.d->count; ++i) {
    const PckField& f = c.d->fields[i];
    c.t += W(std::string(i ? " " : "") + f.name + (i < 2 ? ":" : "=")) + Value(c, f);
  }
}

void DbRecTail(Ctx& c) { DumpDbRec(c.t, c.b, c.verbose()); }

void ChangeLocksTail(Ctx& c) {
  unsigned n = c.U("ReqNum");
  c.S(" ");
  for (unsigned i = 0; i < n; ++i) {
    if (i) c.S(",");
    // Without F_VERBOSE five entries are shown and then "...", however many follow.
    if (!c.verbose() && i == 5) {
      c.S("...");
      break;
    }
    size_t off = c.fixed() + sizeof(TLockReqData) * size_t(i);
    if (!c.b.need(off, sizeof(TLockReqData))) break;
    c.S(Ref(c.b.dref(off)) + ":" + LockFlag(c.b.u16(off + offsetof(TLockReqData, LockReq))));
  }
}

void TranzactionTail(Ctx& c) {
  Body& b = c.b;
  unsigned n = c.U("PcktNum");
  size_t off = c.fixed();
  for (unsigned i = 1; i <= n; ++i) {
    if (!b.need(off, sizeof(TTrnItem))) return;
    // Unlike the size in a feature item, this one counts only the nested packet and not the
    // TTrnItem before it, so the next item starts at off + sizeof(TTrnItem) + size.
    unsigned size = b.u16(off);
    if (!b.need(off + sizeof(TTrnItem), size)) return;
    std::string prefix = Fmt("\nTR%u pckid:%04x sender:%04x", i, b.u16(off + 2), b.u16(off + 4));
    Body inner(b.ptr(off + sizeof(TTrnItem)), size);
    // The nested packet is dumped like an outer one but has no header to show, so the two header
    // flags are cleared. It writes its own "<cut>". If F_QUIET silences it, its prefix line
    // disappears too, so the TR numbers may have gaps.
    c.t += Dump(inner, nullptr, prefix.c_str(), c.flags & ~(F_PCK | F_CLT), c.depth + 1);
    off += sizeof(TTrnItem) + size;
  }
}

void ExpKeysTail(Ctx& c) {
  // The key is optional: a body that ends at the fixed part is complete and gets no cut mark.
  std::string key = c.b.has(c.fixed(), 1) ? c.b.text(c.fixed()) : "";
  if (!key.empty()) c.t += L" Key:" + Quoted(key);
}

void QProfileTail(Ctx& c) {
  unsigned n = c.U("QSize");
  c.S(" ");
  if (!c.verbose()) return;
  for (unsigned i = 0; i < n; ++i) {
    if (!c.b.need(c.fixed() + 4 * size_t(i), 4)) return;
    c.S(Fmt("%sU%u:%ums", i ? "," : "", i, c.b.u32(c.fixed() + 4 * size_t(i))));
  }
}

void ChatUsersTail(Ctx& c) { c.t += Value(c, c.F("DrefNames")); }

void LockMsgTail(Ctx& c) {
  Body& b = c.b;
  TDref d = b.dref(c.F("Dref").off);
  // The list of changed fields is read only for this event; for the others the bytes after the
  // fixed part are not touched.
  if (c.U("LockEvent") != RECORD_REF_CHANGED || !c.verbose()) return;
  unsigned n = b.u16(c.fixed());
  // Field numbers mean something only within a record type, which comes from the data file of the
  // record the message is about.
  uint8_t rt = _Dbase_DfRt(TDB_df(d.RecId.Dfile));
  for (unsigned i = 1; i <= n; ++i) {
    size_t off = c.fixed() + 2 + sizeof(REF_FLD_CHG) * size_t(i - 1);
    if (!b.need(off, sizeof(REF_FLD_CHG))) return;
    unsigned fld = b.u16(off), reason = b.u16(off + offsetof(REF_FLD_CHG, Reason));
    // For reason 3 the entry has a version in place of a reference: the two bytes at offset 4
    // within the reference's room. In the other entries reason 1 is an addition and the rest print
    // as REMOVED.
    if (reason == 3) {
      c.S(Fmt("\n%u. Version:%u", i, b.u16(off + 2 + 4)));
    } else {
      const char* name = Dbase_RtFldName(rt, fld);
      c.S(Fmt("\n%u. Fld:%s Dref:%s Reason:%s", i, name ? name : Fmt("F%u", fld).c_str(),
              Ref(b.dref(off + 2)).c_str(), reason == 1 ? "ADDED" : "REMOVED"));
    }
  }
}

void KeyListTail(Ctx& c) {
  Body& b = c.b;
  unsigned n = c.U("StrNum");
  if (!c.verbose()) return;
  size_t texts = c.fixed() + 4 * size_t(n);
  if (!b.need(0, texts)) return;
  for (unsigned i = 0; i < n; ++i) {
    // Offsets count from the end of the offset table, not from the start of the body: with three
    // strings an offset of 5 means fixed + 12 + 5. The sum is made in 64 bits so that a large
    // offset cannot wrap back into the body.
    uint64_t at = uint64_t(texts) + b.u32(c.fixed() + 4 * size_t(i));
    if (at >= b.len()) {
      b.cut = true;
      return;
    }
    c.t += L"\n" + Quoted(b.text(size_t(at)));
  }
}

void ExpKeysAnswerTail(Ctx& c) {
  Body& b = c.b;
  unsigned n = c.U("Num");
  if (!c.verbose()) return;
  for (unsigned i = 0; i < n; ++i) {
    if (!b.need(c.fixed() + 2 * size_t(i), 2)) return;
    // These offsets count from the start of the body, unlike those in KeyListTail. At each stands
    // a TKeyInPakli, with the key number at 0 and the references at 4 and 10, and the key's text
    // right behind it.
    size_t e = b.u16(c.fixed() + 2 * size_t(i));
    if (!b.need(e, sizeof(TKeyInPakli))) return;
    c.S(Fmt("\n%u. keynr:%u dref:%s drefk:%s key:", i, b.u32(e), Ref(b.dref(e + 4)).c_str(),
            Ref(b.dref(e + 10)).c_str()));
    c.t += Quoted(b.text(e + sizeof(TKeyInPakli)));
  }
}

void ExecErrTail(Ctx& c) {
  const PckField& str = c.F("Str");
  // The text is optional; has() keeps an error without one from being marked as cut.
  std::string s = c.b.has(str.off, 1) ? c.b.text(str.off) : "";
  if (!s.empty()) c.S(" '" + Cwi(c.flags, s) + "'");
}

// The codes whose dump goes on after the listed fields (with their own lists, texts and nested
// bodies).
const struct {
  uint16_t code;
  // Called after Head with the same Ctx, so it continues the line and begins with its own
  // separator.
  void (*tail)(Ctx&);
  bool whole;  // nothing is shown unless the fixed part is whole
} kTails[] = {
    {srThKill, ThKillTail, false},
    {srThItemOp, DrefsTail, false},
    {srThThOp, ThThOpTail, false},
    {srThNew, DrefsTail, false},
    {srThProj, ThProjTail, false},
    {srThFilter_v2, ThFilterTail, false},
    {srThFilterEx, FilterProgramTail, false},
    {srLogIn, LogInTail, false},
    {srSendMessage, SendMessageTail, false},
    {srPostMessage, SendMessageTail, false},
    {saSendMessage, SendMessageTail, false},
    {srQRun, QuestionTail, false},
    {saQCode, QuestionTail, false},
    {srFeatureOp, FeatureTail, false},
    {saFeatureOp, FeatureTail, false},
    {srQueryFields, QueryFieldsTail, false},
    {saQueryFields, QueryFieldsTail, false},
    {srEnvelope, EnvelopeTail, false},
    {saEnvelope, EnvelopeTail, false},
    {srWriteRec, DbRecTail, false},
    {srChangeRec, DbRecTail, false},
    {srKeyList, DbRecTail, false},
    {srSendAliasRec, DbRecTail, false},
    {srWriteRecAuto2, DbRecTail, false},
    {srKeyListEx, DbRecTail, false},
    {saRecord, DbRecTail, false},
    {srChangeLocks, ChangeLocksTail, false},
    {srTranzaction, TranzactionTail, false},
    {srGetExpKeys, ExpKeysTail, false},
    {srGetExpConnKeys, ExpKeysTail, false},
    {srFindKeyRec, DumpFindKeyRec, true},
    {srOrFindKeyRec, DumpFindKeyRec, true},
    {srFindKapcsRec, DumpFindKeyRec, true},
    {srOrFindKapcsRec, DumpFindKeyRec, true},
    {srCountKeys, DumpFindKeyRec, true},
    {srOrCountKeys, DumpFindKeyRec, true},
    {saManyRecs, DumpFindKeyRec, true},
    {saQProfile, QProfileTail, false},
    {saGetChatUsers, ChatUsersTail, false},
    {saLockMsg, LockMsgTail, false},
    {saKeyList, KeyListTail, false},
    {saExpKeys, ExpKeysAnswerTail, false},
    {saError, ExecErrTail, false},
};

// Codes whose body the dump leaves out: the continuations and internal requests, and bodies
// without fields worth a word.
bool ShowsNoBody(unsigned code) {
  // BodyText asks this list before it looks for a row, so a code named here shows only its name
  // even if the body table has a row for it.
  static const uint16_t kNone[] = {xxContOp,
                                   xxThProj,
                                   srLogOut,
                                   srProgramExists,
                                   xxGetWinModule,
                                   xxInternalRequest,
                                   xxDestroyRequest,
                                   srGetChatUsers,
                                   srSenderUnlock,
                                   srFlushDbase,
                                   srFlushJournal,
                                   xxContSearch,
                                   xxGetProjKeys,
                                   xxFindProjRec,
                                   xxFindKeyRec,
                                   xxFindKapcsRec,
                                   xxContExp,
                                   saModOk,
                                   saOk};
  for (uint16_t c : kNone)
    if (c == code) return true;
  return false;
}

// A body: its listed fields from the body table, then what follows them; a code without a row
// shows its first words in hexadecimal.
void BodyText(std::wstring& t, Body& b, unsigned code, uint32_t flags, unsigned depth) {
  if (ShowsNoBody(code)) return;
  const PckBody* d = FindPckBody(uint16_t(code));
  if (!d) {
    t += W(DefaultBody(b));
    return;
  }
  Ctx c{t, b, d, code, flags, depth};
  void (*tail)(Ctx&) = nullptr;
  bool whole = false;
  for (const auto& r : kTails)
    if (r.code == code) tail = r.tail, whole = r.whole;
  // Nothing is listed for a short body, but need() has set the cut mark, so Dump still ends the
  // line with "<cut>".
  if (whole && !b.need(0, d->fixed)) return;
  Head(c);
  if (tail) tail(c);
}

std::wstring Dump(Body b, const _NHEADER_* h, const char* prefix, uint32_t flags, unsigned depth) {
  // A body under two bytes has no code; 0 stands in for it, and the line ends with "<cut>" right
  // after the name, before any field is read.
  unsigned code = b.has(0, 2) ? b.u16(0) : 0;
  // Checked before the prefix is written, since the result must be entirely empty for the callers
  // to see that there is nothing to show.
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
  // pck must point to the body of a packet that has its header, as the body's length is taken from
  // there and bounds every read that follows.
  const _NHEADER_* h = GetPacketMem(pck);
  return Dump(Body(reinterpret_cast<const uint8_t*>(pck), h->length), h, prefix, flags, 0);
}

}  // namespace

// Returns whether there is text to show: false for a null packet or one silenced by F_QUIET. An
// exception does not leave the dump; its message replaces the text, so the result is then true.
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
  // Allocated with malloc because the result goes out through a C interface; the caller owns it
  // and releases it with free. A null result means either nothing to show or no memory.
  char* out = static_cast<char*>(std::malloc(iso.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, iso.c_str(), iso.size() + 1);
  return out;
}

gdb_result print(const TDbRec& DbRec) {
  // No packet header is at hand here, so the length comes from the record's own sizes: the record
  // and its string must be whole in memory.
  size_t len = DBREC_SIZE(&DbRec) + DbRecStrSize(&DbRec);
  Body b(reinterpret_cast<const uint8_t*>(&DbRec), len);
  std::wstring t;
  try {
    DumpDbRec(t, b, true);
  } catch (const std::exception&) {
    // Replaces whatever part of the text had been written before the exception.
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
  // Splits the record's text at newlines and leaves out empty lines: "a\n\nb" gives "a" and "b".
  // The <= lets pos stand at the very end after a final newline, where the empty rest is dropped
  // as well.
  while (pos <= t.size()) {
    size_t nl = t.find('\n', pos);
    std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}
