// The compiled-query block: validator and readers. The layout and the numbered validity rules are
// in ker/include/kerkerd.h; the checks below answer to that list, in its order.
#include <cstring>

#include "kerkerd.h"

// Two separate ranges are registers: ten words from KOP_SX and KER_MAXTMP words from KOP_TMP.
bool KerRegisterValid(uint16_t w) {
  return (w >= KOP_SX && w <= KOP_SX + 9) || (w >= KOP_TMP && w < KOP_TMP + KER_MAXTMP);
}

static bool ParamForm(uint16_t w) {
  // Both marks are removed before the range test, so a parameter may carry either, both or
  // neither.
  uint16_t base = uint16_t(w & ~(KOP_PAR_BEFORE | KOP_PAR_AFTER));
  return base >= KOP_PAR + 1 && base <= KOP_PAR + 9;
}

// Registers and parameters are tested first because their low byte is not a string index. For the
// remaining forms the low byte must be below strNum and the high byte must be exactly one of the
// listed kinds.
bool KerOperandValid(uint16_t w, unsigned strNum) {
  if (w == KOP_NONE || KerRegisterValid(w)) return true;
  if (ParamForm(w)) return true;
  if ((w & KOP_LINKREF) && ParamForm(uint16_t(w & ~KOP_LINKREF))) return true;
  if (w >= KOP_PARSET + 1 && w <= KOP_PARSET + 9) return true;
  unsigned i = w & 0xFF, high = w & 0xFF00;
  if (i >= strNum) return false;
  return high == 0 || high == KOP_NAMED || high == KOP_LINKREF || high == KOP_RECORD ||
         high == KOP_FUNC;
}

// Returns a pointer into the block, not a copy, so it lives only as long as the block. The stored
// offset is used as it is; the block must have passed QRunCheckKerd. Null means that the word
// names no table entry.
const char* QRunGetToken(const TKerKerd* Kerd, unsigned op) {
  if (!Kerd) return nullptr;
  // A word held in a signed 16-bit field arrives sign-extended; only its low 16 bits count.
  op &= 0xFFFF;
  if (op & KOP_PAR) return nullptr;  // parameters (0x500 + n included) and 0xFFFF
  if ((op & 0xFF00) && !(op & (KOP_RECORD | KOP_NAMED))) return nullptr;
  unsigned i = op & 0xFF;
  if (int(i) >= Kerd->StrNum) return nullptr;
  const char* base = reinterpret_cast<const char*>(Kerd);
  uint16_t off = KerWord(base + uint16_t(Kerd->_StrOffOff) + 2 * i);
  return base + off;
}

// Element 0 of ParIfs holds the word of the information record. The result is null when that word
// names no entry, as with 0xFFFF.
const QHalmazParInfo* QRunGetParamInfo(const TKerKerd* Kerd) {
  if (!Kerd) return nullptr;
  return reinterpret_cast<const QHalmazParInfo*>(QRunGetToken(Kerd, uint16_t(Kerd->ParIfs[0])));
}

// The values lie one after another behind the head, each closed by a zero, so value n is found by
// stepping over the n before it. With 12 and AB stored, value 1 starts three bytes after value 0.
const char* QRunGetParam(const QRunParams* p, int n, size_t avail) {
  if (!p || n < 0) return nullptr;
  size_t size = KerWord(&p->Size);
  unsigned count = KerWord(&p->Count);
  if (size < sizeof(QRunParams) || unsigned(n) >= count) return nullptr;
  // The smaller of the stated and the available size bounds the search for zeros.
  if (avail < size) size = avail;
  const char* b = reinterpret_cast<const char*>(p);
  size_t pos = sizeof(QRunParams);
  for (int k = 0;; ++k) {
    if (pos >= size) return nullptr;
    const void* z = std::memchr(b + pos, 0, size - pos);
    if (!z) return nullptr;
    // Reached only once the closing zero has been found, so the text returned ends within size.
    if (k == n) return b + pos;
    pos = size_t(static_cast<const char*>(z) - b) + 1;
  }
}

// ---- Validator -------------------------------------------------------------------------------
namespace {

// State shared by the rule checks. QRunCheckKerd fills size, strNum and tabOff as the rules that
// cover them pass; off and extent depend on these, so the order of the rules matters.
struct Checker {
  const uint8_t* b;
  size_t size;  // the block's Size
  unsigned strNum;
  unsigned tabOff;  // _StrOffOff
  std::string* rule;

  // Notes the rule's name, when the caller wants it, and gives the code to return. The code is not
  // negated here, unlike the errors in kerfunc.cpp.
  int fail(const char* r) {
    if (rule) *rule = r;
    return errBadPacket;
  }
  uint16_t off(unsigned i) const { return KerWord(b + tabOff + 2 * i); }
  // Extent of entry i: [start, end).
  void extent(unsigned i, size_t* start, size_t* end) const {
    *start = off(i);
    *end = i + 1 < strNum ? off(i + 1) : size - KER_TAIL;
  }
  // Rule 9 [record]/[funccall] for one operand word (rule 7 already passed for it).
  int record(uint16_t w) {
    // Parameters and registers can share bits with KOP_RECORD but name no table entry, so they are
    // let through before the low byte is used as an index.
    if (w == KOP_NONE || !(w & KOP_RECORD) || (w & KOP_PAR) || KerRegisterValid(w)) return 0;
    size_t s, e;
    extent(w & 0xFF, &s, &e);
    if (s + 2 > e) return fail("record");
    size_t n = KerWord(b + s);
    // The first word counts the words after it: with n = 3 the record takes 8 bytes.
    if (s + 2 * (n + 1) > e) return fail("record");
    if ((w & 0xF000) != KOP_FUNC) return 0;
    if (s + sizeof(QFunctionCallHead) > e) return fail("funccall");
    unsigned id = KerWord(b + s + 2), pc = KerWord(b + s + 4);
    if (n != pc + 2 || id < 1 || id > 3 || pc > KER_MAXEXECPAR) return fail("funccall");
    // Because n equals pc + 2, the size test above already covers the argument words, which end at
    // 6 + 2 * pc bytes.
    for (unsigned j = 0; j < pc; ++j) {
      uint16_t a = KerWord(b + s + 6 + 2 * j);
      // An argument is a plain string index or an unmarked parameter. A function call as an
      // argument is refused.
      if (a < strNum) continue;
      if (a >= KOP_PAR + 1 && a <= KOP_PAR + 9) continue;
      return fail("funccall");
    }
    return 0;
  }
  // Rules 7 and 9 for an operand word inside the block.
  int operand(uint16_t w) {
    // Must come before record, which uses the low byte as an index without testing it.
    if (!KerOperandValid(w, strNum)) return fail("operand");
    return record(w);
  }
  // The record that a 0x1000 + i word (exactly) names; false when the word is of another form.
  bool plainRecord(uint16_t w, size_t* s, size_t* e) const {
    if ((w & 0xFF00) != KOP_RECORD || (w & 0xFF) >= strNum) return false;
    extent(w & 0xFF, s, e);
    return true;
  }
  // The key list holds three words per key: the kind and two operands. A count of 6 means two keys
  // in 14 bytes, the count word included, and the statement must then list at least two indexes.
  int searchList(const PRETER* u) {
    size_t s, e;
    uint16_t w = uint16_t(u->op1);
    if (!plainRecord(w, &s, &e) || s + 2 > e) return fail("searchlist");
    unsigned count = KerWord(b + s);
    if (count < 3 || count > 60 || count % 3 || s + 2 * (count + 1) > e) return fail("searchlist");
    if (u->IfNum < int(count / 3)) return fail("searchlist");
    for (unsigned k = 0; k < count / 3; ++k) {
      const uint8_t* key = b + s + 2 + 6 * k;
      uint16_t kind = KerWord(key);
      if (kind != INTV_CODE && kind != SZOVEG_CODE) return fail("searchlist");
      if (int r = operand(KerWord(key + 2))) return r;
      if (int r = operand(KerWord(key + 4))) return r;
    }
    return 0;
  }
  // The record holds a head, count node offsets, then the nodes. Evaluation starts at the last
  // node, hence start must be count - 1.
  int valogat(const PRETER* u) {
    size_t s, e;
    if (!plainRecord(uint16_t(u->op2), &s, &e) || s + sizeof(TValogatArgsHead) > e)
      return fail("valogat");
    unsigned words = KerWord(b + s), start = KerWord(b + s + 2), count = KerWord(b + s + 4);
    size_t recEnd = s + 2 * (size_t(words) + 1);
    if (recEnd > e || count < 1 || count > KER_MAXVNODE || start != count - 1)
      return fail("valogat");
    size_t nodes = s + sizeof(TValogatArgsHead) + 2 * count;
    if (nodes > recEnd) return fail("valogat");
    for (unsigned i = 0; i < count; ++i) {
      // Node offsets are relative to the end of the offset table, not to the record.
      size_t at = nodes + KerWord(b + s + sizeof(TValogatArgsHead) + 2 * i);
      if (at + 4 > recEnd) return fail("valogat");
      uint32_t code = KerDword(b + at);
      if ((code & VNODE_KIND) == VNODE_OPER) {
        // Both operands must be nodes with a lower number, so the tree can have no cycle and node
        // 0 must be a leaf.
        unsigned op = (code >> VOP_SHIFT) & 0xF, left = (code >> 8) & 0xFF, right = code & 0xFF;
        if ((op != VOP_AND && op != VOP_OR && op != VOP_ANDNOT) || left >= i || right >= i)
          return fail("valogat");
      } else if ((code & VNODE_KIND) == VNODE_LEAF) {
        // The fixed part of the leaf is tested before depth is read; depth then decides how many
        // path slices must also fit.
        if (at + 4 + sizeof(TValogatLeaf) > recEnd) return fail("valogat");
        unsigned depth = KerWord(b + at + 4), filter = KerWord(b + at + 6);
        if (depth < 1 || depth > KER_MAXVDEPTH || filter < _VALOGASS_FIRST_CODE ||
            filter > _VALOGASS_LAST_CODE)
          return fail("valogat");
        if (at + 4 + sizeof(TValogatLeaf) + sizeof(TValogatPathSlice) * depth > recEnd)
          return fail("valogat");
        if (int r = operand(KerWord(b + at + 8))) return r;
      } else {
        return fail("valogat");
      }
    }
    return 0;
  }
  // The size word is fixed, while count tells how many of the argument words are in use. Words
  // beyond count are not looked at.
  int execPars(const PRETER* u) {
    size_t s, e;
    if (!plainRecord(uint16_t(u->op2), &s, &e) || s + sizeof(QExecutePars) > e)
      return fail("execpars");
    unsigned sz = KerWord(b + s), count = KerWord(b + s + 2);
    if (sz != 10 || count > KER_MAXEXECPAR) return fail("execpars");
    for (unsigned j = 0; j < count; ++j)
      if (int r = operand(KerWord(b + s + 4 + 2 * j))) return r;
    return 0;
  }
};

// Rule 10.
bool RunParamsValid(const void* p, size_t avail) {
  // The head must be there before Size and Count are read from it. Each of the Count texts must
  // then end with a zero within Size; bytes after the last one are allowed.
  if (avail < sizeof(QRunParams)) return false;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  size_t size = KerWord(b);
  unsigned count = KerWord(b + 2);
  if (size < sizeof(QRunParams) || size > avail) return false;
  size_t pos = sizeof(QRunParams);
  for (unsigned k = 0; k < count; ++k) {
    if (pos >= size) return false;
    const void* z = std::memchr(b + pos, 0, size - pos);
    if (!z) return false;
    pos = size_t(static_cast<const uint8_t*>(z) - b) + 1;
  }
  return true;
}

}  // namespace

// Returns 0 or an error code, with the name of the first broken rule in rule. Later rules use
// values that earlier ones have bounded, so a new check belongs after those it depends on. Null
// params or sets are simply not checked.
int QRunCheckKerd(const void* block, size_t len, const void* params, size_t plen, const void* sets,
                  size_t slen, std::string* rule) {
  if (rule) rule->clear();
  Checker c{static_cast<const uint8_t*>(block), 0, 0, 0, rule};
  if (!block) return c.fail("size");
  const TKerKerd* k = static_cast<const TKerKerd*>(block);
  // 1.
  if (len < KER_HEADSIZE + KER_TAIL) return c.fail("size");
  int size = k->Size;
  // Compared as a signed number first, since a negative Size would become huge once converted to
  // size_t.
  if (size < int(KER_HEADSIZE + KER_TAIL) || size_t(size) > len) return c.fail("size");
  c.size = size_t(size);
  // 2.
  if (k->Verzio != KERD_VERSION) {
    // Set by hand because fail would return errBadPacket, and a wrong version has its own code.
    if (rule) *rule = "version";
    return errBadKerdVersion;
  }
  // 3.
  if (k->UtNum < 0 || k->UtNum > int(KER_MAXUT) || k->StrNum < 1 || k->StrNum > int(KER_MAXSTR) ||
      k->ParNum > KER_MAXPAR || k->ParHNum > k->ParNum)
    return c.fail("counts");
  c.strNum = unsigned(k->StrNum);
  // 4.
  int tab = k->_StrOffOff;
  if (tab < int(KER_HEADSIZE)) return c.fail("statements");
  c.tabOff = unsigned(tab);
  unsigned pos = KER_HEADSIZE;
  for (int i = 0; i < k->UtNum; ++i) {
    if (pos + KER_UTHEAD > unsigned(tab)) return c.fail("statements");
    const PRETER* u = KerUt(k, pos);
    if (u->Size < 0 || pos + KerUtBytes(u) > unsigned(tab)) return c.fail("statements");
    pos += KerUtBytes(u);
  }
  // The statements must end exactly where the offset table begins, with no gap and no overlap.
  if (pos != unsigned(tab)) return c.fail("statements");
  // 5.
  pos = KER_HEADSIZE;
  for (int i = 0; i < k->UtNum; ++i) {
    const PRETER* u = KerUt(k, pos);
    int n = u->Size;
    // A count of -1 means the list is not given, so its offset is ignored. Otherwise the list must
    // end within the statement's Size: three fields of width 2 at offset 4 need a Size of at least
    // 10.
    auto inside = [n](int count, int offset, int width) {
      return count == -1 || (offset >= 0 && offset + count * width <= n);
    };
    if (u->DfNum < -1 || u->DfNum > int(KER_MAXDF) || u->IfNum < -1 || u->IfNum > int(KER_MAXIF) ||
        u->FldNum < 0 || u->FldNum > int(KER_MAXFLD))
      return c.fail("lists");
    if (!inside(u->DfNum, u->DfOff, 1) || !inside(u->IfNum, u->IfOff, 1) ||
        !inside(u->FldNum, u->FldOff, 2))
      return c.fail("lists");
    pos += KerUtBytes(u);
  }
  // 6.
  size_t dataEnd = c.size - KER_TAIL;
  size_t tabEnd = size_t(tab) + 2 * c.strNum;
  // The whole table must fit before any entry's offset is read from it.
  if (tabEnd > dataEnd) return c.fail("strings");
  if (c.off(0) < tabEnd) return c.fail("strings");
  for (unsigned i = 0; i < c.strNum; ++i) {
    size_t s, e;
    c.extent(i, &s, &e);
    // Refusing s >= e makes the offsets strictly ascending, so entries cannot be empty or overlap.
    if (s >= dataEnd || e > dataEnd || s >= e) return c.fail("strings");
    // A closing zero in each entry stops a reader of its text before the next entry.
    if (c.b[e - 1] != 0) return c.fail("strings");
  }
  // 7.
  pos = KER_HEADSIZE;
  for (int i = 0; i < k->UtNum; ++i) {
    const PRETER* u = KerUt(k, pos);
    pos += KerUtBytes(u);
    // The result must go to a register, while the operands may take any of the valid forms.
    if (!KerRegisterValid(uint16_t(u->hnum)) || !KerOperandValid(uint16_t(u->op1), c.strNum) ||
        !KerOperandValid(uint16_t(u->op2), c.strNum))
      return c.fail("operand");
  }
  // 8.
  for (int n = 1; n <= 9; ++n) {
    uint16_t w = uint16_t(k->ParNames[n]);
    // 0xFFFF marks a parameter without a name; any other value must be a plain string index.
    if (w != 0xFFFF && w >= c.strNum) return c.fail("parnames");
  }
  // The information record is optional, and its absence is no error.
  if (QRunGetToken(k, uint16_t(k->ParIfs[0]))) {
    size_t s, e;
    c.extent(uint16_t(k->ParIfs[0]) & 0xFF, &s, &e);
    if (s + sizeof(QHalmazParInfo) > e) return c.fail("parinfo");
    unsigned count = KerWord(c.b + s);
    if (count > KER_MAXHALMAZ || s + 2 * (size_t(count) + 10) > e) return c.fail("parinfo");
    for (unsigned j = 0; j < count; ++j) {
      uint16_t w = KerWord(c.b + s + sizeof(QHalmazParInfo) + 2 * j);
      if ((w & 0xFF00) != KOP_NAMED || (w & 0xFF) >= c.strNum) return c.fail("parinfo");
    }
  }
  // 9.
  pos = KER_HEADSIZE;
  for (int i = 0; i < k->UtNum; ++i) {
    const PRETER* u = KerUt(k, pos);
    pos += KerUtBytes(u);
    if (int r = c.record(uint16_t(u->op1))) return r;
    if (int r = c.record(uint16_t(u->op2))) return r;
    // The general record test covers both operands of each statement; these codes also prescribe
    // what their record contains.
    switch (u->code) {
      case SZOVEG_ES_OPCODE:
      case SZOVEG_VAGY_OPCODE:
        if (int r = c.searchList(u)) return r;
        break;
      case VALOGASSEX_OPCODE:
        if (int r = c.valogat(u)) return r;
        break;
      case EXECUTE_KERKERD_OPCODE:
        if (int r = c.execPars(u)) return r;
        break;
      default: break;
    }
  }
  // 10.
  if (params && !RunParamsValid(params, plen)) return c.fail("params");
  if (sets && !RunParamsValid(sets, slen)) return c.fail("sets");
  return 0;
}
