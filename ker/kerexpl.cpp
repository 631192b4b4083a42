// The explanation printer: a readable listing of a compiled query (layout in
// ker/include/kerkerd.h). The block is validated first; every number it carries that leads into
// the description is looked up through checked accessors, and nothing is read outside the
// statement or the record being printed.
#include <cstdlib>
#include <cstring>
#include <new>

#include "dbdesc.h"
#include "kerkerd.h"
#include "qvunicode.h"
#include "qvuserstr.h"

// Exact types are tested before the families, which compare the high byte alone, so the low byte
// of a family member is not shown. A type that fits neither is printed as four hex digits, highest
// first.
std::wstring GetFieldTypeString(unsigned type) {
  switch (type) {
    case CHAR_FLD: return L"char";
    case BYTE_FLD: return L"byte";
    case INT_FLD: return L"int";
    case WORD_FLD: return L"word";
    case LONG_FLD: return L"long";
    case DATE_FLD: return L"date";
    case DREF_FLD: return L"dref";
    case CSTR_FLD: return L"cstr";
    case REP_BYTE_FLD: return L"rbyte";
    case REP_INT_FLD: return L"rint";
    case REP_WORD_FLD: return L"rword";
    case REP_LONG_FLD: return L"rlong";
    case REP_DATE_FLD: return L"rdate";
    case REP_DREF_FLD: return L"rdref";
    case REP_CSTR_FLD: return L"rstr";
    case 0xFFFF: return L"halmaz";  // a set parameter
    default: break;
  }
  switch (type >> 8) {
    case ATTR_FLD >> 8: return L"attr";
    case CODED_FLD >> 8: return L"coded";
    case REP_SUB_FLD >> 8: return L"subr";
    default: break;
  }
  static const wchar_t hex[] = L"0123456789abcdef";
  std::wstring s;
  for (int sh = 12; sh >= 0; sh -= 4) s += hex[(type >> sh) & 0xF];
  return s;
}

namespace {

const wchar_t* const FilterNames[] = {L"=",     L"!=",       L"<=", L"<",     L">",  L">=",
                                      L"EMPTY", L"NOTEMPTY", L"IN", L"NOTIN", L"#=", L"#!=",
                                      L"#<=",   L"#<",       L"#>", L">=",    L"~=", L"~!="};

std::wstring Num(long v) { return std::to_wstring(v); }
// Prints the low 16 bits only, padded with zeros: 7 becomes "0007".
std::wstring Hex4(unsigned v) {
  static const wchar_t hex[] = L"0123456789abcdef";
  std::wstring s;
  for (int sh = 12; sh >= 0; sh -= 4) s += hex[(v >> sh) & 0xF];
  return s;
}

// A name of the description, or "#" and the number when there is none.
std::wstring NameOr(const std::vector<const char*>& table, int first, int count, int num) {
  // The number must lie both in the described range and in the table itself. With first 100 and
  // count 3, 101 reads entry 1 and 103 prints as "#103". A null or empty name also falls back to
  // the number.
  if (num >= first && num < first + count && size_t(num - first) < table.size()) {
    const char* n = table[size_t(num - first)];
    if (n && *n) return IsoToUnicode(n);
  }
  return L"#" + Num(num);
}
std::wstring DfName(int df) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return L"#" + Num(df);
  return NameOr(d->DfNames, d->DfOff, d->DfNum, df);
}
std::wstring IfName(int ifn) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return L"#" + Num(ifn);
  return NameOr(d->IfNames, d->IfOff, d->IfNum, ifn);
}
std::wstring RtName(int rt) {
  const TDbaseInfo* d = DbaseInfo;
  if (!d) return L"#" + Num(rt);
  return NameOr(d->RtNames, d->RtOff, d->RtNum, rt);
}
std::wstring FldName(int rt, int fld) {
  const char* n = nullptr;
  // Fields 0 to 15 are looked up in the system record type whatever `rt` is, and from 16 on in
  // `rt` itself. A negative field, or a record type out of range, is shown by number.
  if (fld >= 0 && fld < 16)
    n = Dbase_RtFldName(TDB_rt(SYS_rt), unsigned(fld));
  else if (fld >= 0 && rt >= 0 && rt <= 0x7FFF)
    n = Dbase_RtFldName(TDB_rt(rt), unsigned(fld));
  if (n && *n) return IsoToUnicode(n);
  return L"#" + Num(fld);
}

// One object prints one block, appending to Buffer. Dfs and Ifs carry over from statement to
// statement, because a count of -1 means the earlier list still holds; the statements must
// therefore be printed in block order.
struct CExplainKerKerd {
  const TKerKerd* k;
  const uint8_t* b;
  const QRunParams* params;
  const QRunParams* sets;
  std::wstring Buffer;
  unsigned TokenCount;
  std::vector<int> Dfs;  // remembered data files
  int Ifs = -1;          // remembered index; -1 none
  bool haveIfs = false;

  const char* token(unsigned w) const { return QRunGetToken(k, w); }

  // Expects a non-null string. The first byte is compared as unsigned because plain char may be
  // signed. A string with the marker loses it, gets "@" and goes through a different character
  // conversion from quoted text.
  std::wstring text(const char* s) const {
    if (static_cast<uint8_t>(s[0]) == SDREF_BEGIN_CH) return L"@" + IsoToUnicode(s + 1);
    return L"'" + VarkonaToUnicode(s) + L"'";
  }

  // Turns an operand word into text. The order of the tests matters: a word is read as a token
  // index only after the parameter, function, record and numbered forms have been ruled out.
  std::wstring op(unsigned w) const {
    w &= 0xFFFF;
    std::wstring out;
    // 1.
    if (w & KOP_LINKREF) {
      out = L"@";
      w &= ~unsigned(KOP_LINKREF);
    } else if (w & KOP_NAMED) {
      out = L"&";
    }
    // 2.
    if (w & KOP_PAR) {
      if (w & KOP_PAR_BEFORE) out += L"?";
      // The low four bits are the parameter's number. Number 2 with the before flag prints "?%2",
      // with the after flag "%2?".
      out += L"%" + Num(w & 0xF);
      if (w & KOP_PAR_AFTER) out += L"?";
      return out;
    }
    // 3.
    if ((w & KOP_FUNC) == KOP_FUNC) {
      // Every bit of KOP_FUNC must be set here, unlike the neighbouring tests, which accept any
      // bit of their mask. The record holds the function's number at byte 2, the argument count at
      // byte 4 and the argument words from byte 6, so the third argument is at byte 10. Arguments
      // are operand words themselves, hence the recursion.
      const char* rec = token(w);
      if (!rec) return out + L"<hiba>";
      out += QRunGetFuncName(KerWord(rec + 2)) + L"(";
      unsigned count = KerWord(rec + 4);
      for (unsigned j = 0; j < count; ++j) {
        if (j) out += L", ";
        out += op(KerWord(rec + 6 + 2 * j));
      }
      return out + L")";
    }
    // 4.
    if (w & KOP_RECORD) {
      // The first word counts the words that follow. Two words 0x000a and 0x0100 print as "[ 000a
      // 0100 ]".
      const char* rec = token(w);
      if (!rec) return out + L"<hiba>";
      out += L"[ ";
      unsigned n = KerWord(rec);
      for (unsigned j = 0; j < n; ++j) out += Hex4(KerWord(rec + 2 + 2 * j)) + L" ";
      return out + L"]";
    }
    // 5.
    if (w & KOP_SX) return out + L"S" + Num(w & 0xFF);
    if (w & KOP_TMP) return out + L"TMP" + Num(w & 0xFF);
    // 6.
    bool named = w & KOP_NAMED;
    // The flag has to go before the range test and the lookup, since what remains is used as a
    // token number. It was noted first because a named token is printed bare after its "&",
    // without quotes.
    w &= ~unsigned(KOP_NAMED);
    if (w >= TokenCount) return out + L"<hiba>";
    const char* s = token(w);
    if (!s) return out + L"<hiba>";
    if (!*s) return out + L"<semmi>";
    if (named) return out + VarkonaToUnicode(s);
    return out + text(s);
  }

  void dataFiles(const PRETER* u) {
    // A count of -1 leaves the remembered files in place, while 0 empties them. If one statement
    // lists two files and the next has -1, both print the same two names.
    if (u->DfNum != -1) {
      Dfs.clear();
      for (int i = 0; i < u->DfNum; ++i) Dfs.push_back(int16_t(KerUtData(u, u->DfOff + i)));
    }
    for (int df : Dfs) Buffer += DfName(df) + L" ";
  }
  std::wstring indexOf45(const PRETER* u) {
    // Inherits like dataFiles, but keeps just the first index of the list. A count of 0 forgets
    // the index, so a later statement that inherits prints "<hiba>" too.
    if (u->IfNum != -1) {
      haveIfs = u->IfNum > 0;
      if (haveIfs) Ifs = int16_t(KerUtData(u, u->IfOff));
    }
    return haveIfs ? IfName(Ifs) : std::wstring(L"<hiba>");
  }

  void valogat(const PRETER* u, const std::wstring& P0) {
    // Relies on the block having passed QRunCheckKerd, as the record is read without a null test.
    // After the head come `count` offset words and then the nodes; with 3 nodes, they begin 6
    // bytes past the head.
    const char* rec = token(uint16_t(u->op2));
    unsigned start = KerWord(rec + 2), count = KerWord(rec + 4);
    Buffer += L"VALOGASS " + op(uint16_t(u->op1)) + L" ";
    // A DataFile of 0 or -1 means the search is given by record type instead.
    if (u->DataFile != 0 && u->DataFile != -1)
      Buffer += DfName(u->DataFile) + L" DFILE ";
    else
      Buffer += RtName(u->RecType) + L" RECTYPE ";
    Buffer += L"EXECUTE(V" + Num(start) + L")\n";
    const char* nodes = rec + sizeof(TValogatArgsHead) + 2 * count;
    for (unsigned i = 0; i < count; ++i) {
      // Offsets count from the first node, not from the record. Nodes are listed in table order;
      // the tree is followed through the V numbers, beginning with the one in EXECUTE.
      const char* node = nodes + KerWord(rec + sizeof(TValogatArgsHead) + 2 * i);
      uint32_t code = KerDword(node);
      Buffer += P0 + L"V" + Num(i) + L" = ";
      if ((code & VNODE_KIND) == VNODE_LEAF) {
        unsigned depth = KerWord(node + 4), filter = KerWord(node + 6), arg = KerWord(node + 8);
        for (unsigned j = 0; j < depth; ++j) {
          // The path slices lie behind the 4-byte code and the fixed leaf part. Each holds a
          // record type and a field, and a path of two prints as "(A)x.(B)y".
          const char* sl = node + 4 + sizeof(TValogatLeaf) + sizeof(TValogatPathSlice) * j;
          if (j) Buffer += L".";
          int rt = KerWord(sl), fld = KerWord(sl + 2);
          Buffer += L"(" + RtName(rt) + L")" + FldName(rt, fld);
        }
        Buffer += L" ";
        if (filter >= _VALOGASS_FIRST_CODE && filter <= _VALOGASS_LAST_CODE)
          Buffer += FilterNames[filter - _VALOGASS_FIRST_CODE];
        else
          Buffer += Hex4(filter);
        // The two emptiness filters take no operand, so their argument word is not shown.
        if (filter != VALOGASS_EMPTY_OPCODE && filter != VALOGASS_NOTEMPTY_OPCODE)
          Buffer += L" " + op(arg);
        Buffer += L" DEPTH(" + Num(code >> VLEAF_TYPE_SHIFT) + L")\n";
      } else {
        unsigned o = (code >> VOP_SHIFT) & 0xF;
        Buffer += o == VOP_AND      ? L"AND"
                  : o == VOP_OR     ? L"OR"
                  : o == VOP_ANDNOT ? L"NOTAND"
                                    : Hex4(o);
        // The operands are node numbers held in the two low bytes of the code: low bits 0x0102
        // give "(V1, V2)".
        Buffer += L"(V" + Num((code >> 8) & 0xFF) + L", V" + Num(code & 0xFF) + L")\n";
      }
    }
  }

  void statement(int n, const PRETER* u) {
    // P0 is the statement's tag alone, and P adds the operand that receives the result. The node
    // lines of a record search and the unknown statements use P0.
    std::wstring P0 = L"* U" + Num(n) + L": ";
    std::wstring P = P0 + op(uint16_t(u->hnum));
    uint16_t op1 = uint16_t(u->op1), op2 = uint16_t(u->op2);
    switch (u->code) {
      case COPY_OPCODE: Buffer += P + L" = " + op(op1) + L"\n"; break;
      case ES_OPCODE:
      case VAGY_OPCODE:
      case DENEM_OPCODE:
        Buffer += P + L" = " + op(op1) +
                  (u->code == ES_OPCODE     ? L" ES "
                   : u->code == VAGY_OPCODE ? L" VAGY "
                                            : L" DE NEM ") +
                  op(op2) + L"\n";
        break;
      case INTV_CODE:
        Buffer += P + L" = KERESS_INTV ";
        dataFiles(u);
        Buffer += indexOf45(u) + L" = " + op(op1) + L"--" + op(op2) + L"\n";
        break;
      case SZOVEG_CODE:
        Buffer += P + L" = KERESS ";
        dataFiles(u);
        Buffer += indexOf45(u) + L" = " + op(op1) + L"\n";
        break;
      case SZUKITS_CODE:
        Buffer += P + L" = SZUKITS ";
        dataFiles(u);
        Buffer += op(op1) + L"\n";
        break;
      case DREF_OPCODE: Buffer += P + L" = DREF " + op(op1) + L"\n"; break;
      case RENDEZZ_OPCODE: Buffer += P + L" = RENDEZZ " + op(op1) + L" " + op(op2) + L"\n"; break;
      case RENDEZZ_SZOVEG_OPCODE:
        Buffer += P + L" = RENDEZZ_SZOVEG " + op(op1) + L" " + op(op2) + L" \n";
        break;
      case SZOVEG_ES_OPCODE:
      case SZOVEG_VAGY_OPCODE: {
        Buffer += P + (u->code == SZOVEG_ES_OPCODE ? L" = KERESS_ES " : L" = KERESS_VAGY ");
        dataFiles(u);
        // The first word counts words, not keys, and a key takes three: its code and two operands.
        // A count of 6 means two keys, at bytes 2 and 8.
        const char* rec = token(op1);
        unsigned keys = KerWord(rec) / 3;
        for (unsigned i = 0; i < keys; ++i) {
          const char* key = rec + 2 + 6 * i;
          // Key i belongs to index i of this statement's own list; the remembered index is neither
          // used nor changed. A key beyond the list gets "<hiba>".
          Buffer += int(i) < u->IfNum ? IfName(int16_t(KerUtData(u, u->IfOff + int(i))))
                                      : std::wstring(L"<hiba>");
          Buffer += L" = " + op(KerWord(key + 2));
          // The third word of a key is shown for intervals only.
          if (KerWord(key) == INTV_CODE) Buffer += L"--" + op(KerWord(key + 4));
          Buffer += L" ";
        }
        Buffer += L"\n";
        break;
      }
      case VETITS_CODE:
        Buffer += P + L" = VETITS ";
        dataFiles(u);
        Buffer += op(op1) + L" ";
        // Prints the statement's own list without touching the remembered index. With a count of 0
        // or -1 the loop does not run.
        for (int i = 0; i < u->IfNum; ++i)
          Buffer += IfName(int16_t(KerUtData(u, u->IfOff + i))) + L" ";
        Buffer += L"\n";
        break;
      case UTALJ_CODE:
        Buffer += P + L" = UTALJ ";
        dataFiles(u);
        Buffer += op(op1) + L" " + RtName(u->RecType);
        // A field takes two words in the list and the first is its number, so FldNum counts pairs:
        // field 1 is at FldOff + 2.
        for (int i = 0; i < u->FldNum; ++i)
          Buffer += L" " + FldName(u->RecType, int16_t(KerUtData(u, u->FldOff + 2 * i)));
        Buffer += L" \n";
        break;
      case DUPLICATE_OPCODE: Buffer += P + L" = DUP " + op(op1) + L"\n"; break;
      case VALOGASSEX_OPCODE:
        Buffer += P + L" = ";
        valogat(u, P0);
        break;
      case EXECUTE_KERKERD_OPCODE: {
        Buffer += P + L" = EXECUTE " + op(op1);
        const char* rec = token(op2);
        // The argument count is at byte 2 of the record and the argument words start at byte 4.
        unsigned count = KerWord(rec + 2);
        for (unsigned j = 0; j < count; ++j) Buffer += L"," + op(KerWord(rec + 4 + 2 * j));
        Buffer += L"\n";
        break;
      }
      // An unknown code shows just its number. The remembered lists stay as they were for the
      // statements after it.
      default: Buffer += P0 + L"OTHER [" + Hex4(u->code) + L"]\n"; break;
    }
  }

  void run() {
    const QHalmazParInfo* info = QRunGetParamInfo(k);
    if (!info) {
      Buffer = L"Nincs ParamInfo\n";
      return;
    }
    const uint8_t* ib = reinterpret_cast<const uint8_t*>(info);
    // The version is held as hundreds and remainder: 305 prints as "3.5".
    Buffer += L"* Version:" + Num(k->Verzio / 100) + L"." + Num(k->Verzio % 100) + L" Size:" +
              Num(k->Size) + L" Count:" + Num(k->UtNum) + L"\n";
    // Statements vary in length and have no table of positions, so each one is found by adding the
    // size of the one before it.
    unsigned pos = KER_HEADSIZE;
    for (int n = 0; n < k->UtNum; ++n) {
      const PRETER* u = KerUt(k, pos);
      statement(n, u);
      pos += KerUtBytes(u);
    }
    unsigned hcount = KerWord(ib);
    Buffer += L"* ParNum/HParNum/Hnum: " + Num(k->ParNum) + L"/" + Num(k->ParHNum) + L"/" +
              Num(hcount) + L"\n";
    for (int n = 1; n <= k->ParNum; ++n) {
      Buffer += L"* %" + Num(n);
      // The first word of the parameter info counts the sets; the type of parameter n is at word
      // n, with n starting at 1.
      std::wstring type = GetFieldTypeString(KerWord(ib + 2 * n));
      if (k->ParNames[n] == -1) {
        Buffer += L" = <unnamed> [" + type + L"]";
      } else {
        Buffer += L" = " + op(uint16_t(k->ParNames[n]));
        if (k->ParIfs[n] != -1) Buffer += L" " + IfName(k->ParIfs[n]);
        Buffer += L" [" + type + L"]";
      }
      // The listing numbers parameters from 1, the parameter block from 0: %1 is entry 0. A
      // parameter without a value simply has none printed.
      if (const char* v = QRunGetParam(params, n - 1)) Buffer += L" '" + VarkonaToUnicode(v) + L"'";
      Buffer += L"\n";
    }
    for (unsigned i = 1; i <= hcount; ++i) {
      // The set names follow the fixed part of the info as token numbers, one word for each set.
      const char* name = token(KerWord(ib + sizeof(QHalmazParInfo) + 2 * (i - 1)));
      Buffer += L"* &" + Num(i) + L" = " + VarkonaToUnicode(name);
      if (sets) {
        unsigned count = KerWord(&sets->Count);
        // The set block alternates names and values. Testing j + 1 leaves out a last name without
        // a value: a count of 5 gives the pairs at 0 and 2. If a name occurs more than once, each
        // matching value is printed.
        for (unsigned j = 0; j + 1 < count; j += 2) {
          const char* sn = QRunGetParam(sets, int(j));
          const char* sv = QRunGetParam(sets, int(j + 1));
          if (sn && sv && xStrICmp(sn, name) == 0) Buffer += L" '" + VarkonaToUnicode(sv) + L"'";
        }
      }
      Buffer += L"\n";
    }
  }
};

}  // namespace

bool QRunExplainStringChecked(const void* block, size_t len, const void* params, size_t plen,
                              const void* sets, size_t slen, std::wstring* out) {
  // Nothing of the block may be read before this test, since the printer follows its offsets and
  // counts directly. On false, here or when memory runs out, `*out` is left unchanged.
  if (QRunCheckKerd(block, len, params, plen, sets, slen, nullptr) != 0) return false;
  try {
    // The values follow the order of the members, so a new member has to be matched here. Ifs and
    // haveIfs are not listed and start from their own initialisers, with no index remembered.
    CExplainKerKerd e{static_cast<const TKerKerd*>(block),
                      static_cast<const uint8_t*>(block),
                      static_cast<const QRunParams*>(params),
                      static_cast<const QRunParams*>(sets),
                      std::wstring(),
                      0,
                      {}};
    e.TokenCount = unsigned(e.k->StrNum);
    e.run();
    *out = std::move(e.Buffer);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

char* QRunExplainChecked(const void* block, size_t len, const void* params, size_t plen,
                         const void* sets, size_t slen) {
  // The conversion and the string can run out of memory outside the inner function's own handler,
  // hence a second one.
  try {
    std::wstring w;
    if (!QRunExplainStringChecked(block, len, params, plen, sets, slen, &w)) return nullptr;
    std::string own = UnicodeToVarkona(w);
    // The caller owns the result and releases it with free(). Null means a failed check or no
    // memory.
    char* p = static_cast<char*>(std::malloc(own.size() + 1));
    if (p) std::memcpy(p, own.c_str(), own.size() + 1);
    return p;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Reads the length from the parameter block's own header; a null block counts as length 0.
static size_t OwnSize(const void* p) {
  return p ? KerWord(&static_cast<const QRunParams*>(p)->Size) : 0;
}

char* QRunExplain(const TKerKerd* Kerd, const QRunParams* Parameters, const QRunParams* SetLookup) {
  if (!Kerd) return nullptr;
  // The length is what the block says about itself, so that many bytes must really be there; a
  // caller that knows the true length can use QRunExplainChecked. The cast through uint16_t
  // prevents a negative Size from widening into a huge size_t.
  return QRunExplainChecked(Kerd, size_t(uint16_t(Kerd->Size)), Parameters, OwnSize(Parameters),
                            SetLookup, OwnSize(SetLookup));
}

std::wstring QRunExplainString(const TKerKerd* Kerd, const QRunParams* Parameters,
                               const QRunParams* SetLookup) {
  // The result of the check is not needed, because `w` stays empty on failure. An empty string
  // thus stands for a null or rejected block as well as for lack of memory.
  std::wstring w;
  if (Kerd)
    QRunExplainStringChecked(Kerd, size_t(uint16_t(Kerd->Size)), Parameters, OwnSize(Parameters),
                             SetLookup, OwnSize(SetLookup), &w);
  return w;
}
