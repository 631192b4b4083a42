// The record filter builder: the filter program (`TValogatArgs`, ker/include/kerkerd.h) of a
// VALOGASS statement, built while its conditions are read (ker/include/kerbuild.h).
//
// Path of the condition being read: `depth` slices; lookupRt[d] is the record type in which the
// field of slice d is looked up (lookupRt[depth] the next lookup). A bracket remembers a depth
// (`PushPath`); `FilterType` is the depth written into the leaves.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dbdesc.h"
#include "kerbuild.h"
#include "kerbuild_int.h"
#include "qvunicode.h"

namespace {

// Collects filter nodes and packs them into one kernel argument entry. The push and path calls set
// the state of the innermost context; a leaf copies the path, filter and flags of that moment into
// node bytes, and an operator node is added with two operand numbers. valogat_setut then joins a
// head, the node offsets and the node bytes and sets the opcode. A context must be entered first:
// without one, calls fail, do nothing or, for pop_rt, give 0. Contexts form a stack, so leaving an
// inner one brings the outer one back unchanged.
constexpr unsigned KER_MAXVCTX = 7, KER_VBUF = 256;

struct TValogatUt {
  std::vector<uint16_t> ops;  // node offsets in buf
  std::vector<uint8_t> buf;   // node bytes
  unsigned depth = 0;
  uint16_t filter = 0, filterarg = KOP_NONE;
  TValogatPathSlice path[KER_MAXVDEPTH] = {};
  int lookupRt[KER_MAXVDEPTH + 1] = {};
  int defaultRt = 0, defaultDf = 0;
  int PushPath = -1, FilterType = -1;
  uint16_t Op1 = KOP_NONE;
};

std::vector<std::unique_ptr<TValogatUt>> g_ctx;

TValogatUt* Cur() { return g_ctx.empty() ? nullptr : g_ctx.back().get(); }

// Writes the low byte first whatever the host's byte order; PutDword builds on it, so 0x01020304
// is stored as 04 03 02 01.
void PutWord(std::vector<uint8_t>& b, uint16_t w) {
  b.push_back(uint8_t(w));
  b.push_back(uint8_t(w >> 8));
}
void PutDword(std::vector<uint8_t>& b, uint32_t w) {
  PutWord(b, uint16_t(w));
  PutWord(b, uint16_t(w >> 16));
}

// Appends field `fld` of record type rt as the next slice.
int AppendSlice(TValogatUt* v, int rt, int fld) {
  // lookupRt has one element more than path, so the write at the new depth below still fits when
  // the last slice is taken.
  if (v->depth >= KER_MAXVDEPTH) return -errTooMany;
  if (!_Dbase_RtDesc(TDB_rt(rt))) return -errRtName;
  TFieldType t = Dbase_RtFldType(TDB_rt(rt), unsigned(fld));
  if (t == 0xFFFF) return -errFldName;
  if (IsSecretField(TDB_rt(rt), unsigned(fld))) return -SECRET_FIELD_ERR;  // no condition on it
  v->path[v->depth] = TValogatPathSlice{uint16_t(rt), uint16_t(fld), 0xFFFF};
  int next = rt;
  // A sub-record field carries its data file in the low byte of the type, and the next field is
  // looked up in that file's record type. After another kind of field the lookup stays in rt.
  if (IsRepSubType(t)) {
    uint8_t srt = _Dbase_DfRt(TDB_df(t & 0xFF));
    if (srt == 0xFF) return -errFldName;
    next = srt;
  }
  // The depth grows only after the checks have passed, so a failed call leaves the path at its
  // former length.
  ++v->depth;
  v->lookupRt[v->depth] = next;
  return fld;
}

int AddFieldNamed(TValogatUt* v, int rt, const char* name) {
  int fld = KerFieldNamed(rt, UnicodeToIso(VarkonaToUnicode(name ? name : "")));
  // Each failed name lookup becomes errFldName here, while AppendSlice's own codes reach the
  // caller as they are.
  if (fld < 0) return -errFldName;
  return AppendSlice(v, rt, fld);
}

}  // namespace

int valogat_enter_context() {
  if (g_ctx.size() >= KER_MAXVCTX) return -errNoMem;
  try {
    // The vector holds pointers, so its growth does not move the contexts themselves, and the
    // pointer from Cur() stays good until its context is left.
    g_ctx.push_back(std::unique_ptr<TValogatUt>(new TValogatUt()));
  } catch (const std::bad_alloc&) {
    return -errNoMem;
  }
  return 0;
}

void valogat_leave_context() {
  if (!g_ctx.empty()) g_ctx.pop_back();
}

void valogat_free_context() { g_ctx.clear(); }

int push_set(unsigned set) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  int r = check_op(set);
  // Here -1 from check_op means that the set is accepted; another value goes back to the caller
  // and Op1 keeps its old value.
  if (r != -1) return r;
  v->Op1 = uint16_t(set);
  return 0;
}

int push_rt(int rt) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  v->defaultRt = rt;
  return 0;
}

int push_df(int df) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  uint8_t rt = _Dbase_DfRt(TDB_df(df));
  // A data file without a record type (0xFF) gives the default record type 0. push_rt, in
  // contrast, leaves defaultDf alone.
  v->defaultRt = rt == 0xFF ? 0 : rt;
  v->defaultDf = df;
  return 0;
}

int pop_rt() {
  TValogatUt* v = Cur();
  return v ? v->defaultRt : 0;
}

void valogat_resetpath(int rt) {
  TValogatUt* v = Cur();
  if (!v) return;
  v->depth = 0;
  v->lookupRt[0] = rt;
  // A depth remembered on the old path means nothing on the new one, so pop_path fails until
  // push_path is called again. FilterType is not reset here.
  v->PushPath = -1;
}

void valogat_setfiltertype(int t) {
  TValogatUt* v = Cur();
  // Only -1 is read from t; with another value the current depth is stored, so t = 5 at depth 2
  // stores 2.
  if (v) v->FilterType = t == -1 ? -1 : int(v->depth);
}

void push_path() {
  TValogatUt* v = Cur();
  if (v) v->PushPath = int(v->depth);
}

int pop_path() {
  TValogatUt* v = Cur();
  if (!v || v->PushPath == -1) return -errFldType;
  // PushPath is kept, so several conditions in one bracket can each return to the same depth.
  // lookupRt needs no repair, because slices added after the bracket wrote only to deeper
  // elements.
  v->depth = unsigned(v->PushPath);
  return 0;
}

int valogat_addfld(const char* name) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  return AddFieldNamed(v, v->lookupRt[v->depth], name);
}

int valogat_addfldno(int fld) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  int rt = v->lookupRt[v->depth];
  // A secret field by its number answers as a number that names no field.
  if (!KerFieldInRange(rt, fld) || IsSecretField(TDB_rt(rt), unsigned(fld))) return -errFldNum;
  int r = AppendSlice(v, rt, fld);
  if (r < 0) return r;
  // The type is read with rt, the record type before the slice was added, since the lookup may now
  // be in a sub-record. Clearing the top bit leaves the element type of a repeated field.
  g_ker.fieldType = uint16_t(Dbase_RtFldType(TDB_rt(rt), unsigned(fld)) & 0x7FFF);
  return r;
}

int valogat_addpathslice(const char* text) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  std::wstring w = VarkonaToUnicode(text ? text : "");
  if (w.empty()) return -errBadInputFormat;
  // The opening bracket is optional, the closing one is required. For "(AB)cd", start is 1 and
  // close is 3, which gives the record type "AB" and the field "cd"; this record type replaces the
  // one the path would look in.
  size_t start = w[0] == L'(' ? 1 : 0;
  size_t close = w.find(L')', start);
  if (close == std::wstring::npos) return -errBadInputFormat;
  std::string rtName = UnicodeToVarkona(w.substr(start, close - start));
  int rt = KerRecTypeLookup(rtName.c_str());
  if (rt < 0) return rt;
  std::string fld = UnicodeToVarkona(w.substr(close + 1));
  return AddFieldNamed(v, rt, fld.c_str());
}

int set_fldtype_valogass(int fld) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  // The record type the field was looked up in: that of the last slice.
  int rt = v->depth ? int(v->path[v->depth - 1].rt) : v->lookupRt[v->depth];
  if (!_Dbase_RtDesc(TDB_rt(rt)) || !Dbase_CheckRtFld(TDB_rt(rt), unsigned(fld)))
    return -errFldType;
  TFieldType t = Dbase_RtFldType(TDB_rt(rt), unsigned(fld));
  if (t == 0xFFFF) return -errFldType;
  g_ker.fieldType = uint16_t(t & 0x7FFF);
  return 0;
}

void valogat_setop(unsigned filter, unsigned filterarg) {
  TValogatUt* v = Cur();
  if (!v) return;
  // Both values stay in force for each later leaf until the next call, as adding a leaf does not
  // clear them.
  v->filter = uint16_t(filter);
  v->filterarg = uint16_t(filterarg);
}

int valogat_addleaf(uint32_t flags) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  // The full size is worked out and checked before the first byte is written, so a refused leaf
  // leaves no partial node.
  size_t bytes = 4 + sizeof(TValogatLeaf) + sizeof(TValogatPathSlice) * v->depth;
  if (v->ops.size() >= KER_MAXVNODE || v->buf.size() + bytes > KER_VBUF) return -errTooMany;
  uint32_t code =
      flags | VNODE_LEAF | (uint32_t(v->FilterType < 0 ? 0 : v->FilterType) << VLEAF_TYPE_SHIFT);
  v->ops.push_back(uint16_t(v->buf.size()));
  PutDword(v->buf, code);
  PutWord(v->buf, uint16_t(v->depth));
  PutWord(v->buf, v->filter);
  PutWord(v->buf, v->filterarg);
  for (unsigned i = 0; i < v->depth; ++i) {
    PutWord(v->buf, v->path[i].rt);
    PutWord(v->buf, v->path[i].fld);
    PutWord(v->buf, v->path[i].ndx);
  }
  g_ker.curr.DataFile = int16_t(v->defaultDf);
  // The result is the node's number, counted from 0 over leaves and operators together.
  return int(v->ops.size() - 1);
}

int valogat_addop(uint32_t op, int left, int right) {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  if (v->ops.size() >= KER_MAXVNODE || v->buf.size() + 4 > KER_VBUF) return -errTooMany;
  v->ops.push_back(uint16_t(v->buf.size()));
  // The operands share the low 16 bits, one byte each: left 3 and right 4 give 0x0304.
  PutDword(v->buf, op | VNODE_OPER | (uint32_t(left & 0xFF) << 8) | uint32_t(right & 0xFF));
  return int(v->ops.size() - 1);
}

int valogat_setut() {
  TValogatUt* v = Cur();
  if (!v) return -errOther;
  if (v->ops.empty()) return -errOther;
  try {
    std::vector<uint8_t> rec;
    size_t total = sizeof(TValogatArgsHead) + 2 * v->ops.size() + v->buf.size();
    // This is the number of the last 16-bit word, counted from 0: totals of 41 and 42 bytes both
    // give 20.
    PutWord(rec, uint16_t((total - 1) / 2));
    PutWord(rec, uint16_t(v->ops.size() - 1));
    PutWord(rec, uint16_t(v->ops.size()));
    // The offsets count from the start of the node bytes, so they are copied unchanged although
    // the head and this table come first.
    for (uint16_t o : v->ops) PutWord(rec, o);
    rec.insert(rec.end(), v->buf.begin(), v->buf.end());
    int e = KerAddEntry(std::string(rec.begin(), rec.end()), true);
    // The current instruction is filled in only after the entry was accepted, so a failure here
    // leaves it untouched.
    if (e < 0) return e;
    g_ker.curr.RecType = int16_t(v->defaultRt);
    g_ker.curr.op1 = v->Op1;
    g_ker.curr.op2 = uint16_t(e);
    return set_utcode(VALOGASSEX_OPCODE);
  } catch (const std::bad_alloc&) {
    return -errNoMem;
  }
}
