// Display strings of records (see dispstr.h).
//
// A form is written into a zeroed buffer of MaxStringLen + 3 bytes; positions are indexes into it,
// E (= MaxStringLen) the last one a text may use. A slice of width Len starting at p may use up
// to E1 = min(E, p + Len - 1); its after-text up to E2 = min(E, E1 + length of the after-text).
// Every copy is cut at its end position (never past E), on whole own-set characters, so the
// terminator always lands inside the buffer.
#include "dispstr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fab_dbrec.h"
#include "keycut.h"
#include "labchk.h"
#include "mainstr.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "qvuserstr.h"
#include "sortstr.h"

namespace {

// FormString sets it to 0 before and after its slices, so a nested form also clears it for the
// form around it. A finished FF_USER1 slice adds 1; while it is exactly 1, a slice puts its
// between-text before its first repetition too.
int User1Val = 0;  // between-text counter of the form being made
// Kept by __MakeFStringF, which stops forms that call each other without end.
int Nesting = 0;   // nested form calls in progress

const unsigned HASH_PAIR_LO = OWN_NUMBER_SIGN & 0xFF;  // the character after a field number

// Returned texts are released with free, so even fixed texts are handed out as malloc copies. Null
// when memory runs out.
char* Dup(const char* s) {
  size_t n = strlen(s) + 1;
  char* r = static_cast<char*>(malloc(n));
  if (r) memcpy(r, s, n);
  return r;
}

// Reserves two own-set bytes per character plus the terminator, then trims to the length really
// written.
std::string Own(const char* iso) {
  std::string r(strlen(iso) * 2 + 1, '\0');
  AsciiToUser(iso, &r[0]);
  r.resize(strlen(r.c_str()));
  return r;
}

// Writes into one form buffer.
struct Out {
  char* buf;
  int p;  // next position
  int E;  // last position a text may use

  // MyCopy: text up to position end (never past E).
  void Copy(const char* s, int end) {
    if (!s) return;
    if (end > E) end = E;
    // With p = 4 and end = 9 up to 6 bytes fit; a character that would be split at the end is left
    // out. p never passes E + 1, where the terminator still has its place.
    if (end < p) return;
    size_t n = xWholePrefix(s, size_t(end - p + 1));
    memcpy(buf + p, s, n);
    p += int(n);
  }
  void Fill(char c, int end) {
    if (end > E) end = E;
    while (p <= end) buf[p++] = c;
  }
};

// Masking the top bit lets single and repeated references match alike.
bool IsLinkType(TFieldType t) { return IsRepSubType(t) || TFieldType(t & 0x7FFF) == DREF_FLD; }

bool IsNumberType(TFieldType t) {
  switch (t) {
    case INT_FLD:
    case WORD_FLD:
    case LONG_FLD:
    case DWORD_FLD:
    case FLOAT_FLD: return true;
    default: return false;
  }
}

// AppendStrFromSzelet: one field description at o.p.
int AppendField(PMemRec r, const TFieldDesc& fd, Out& o) {
  // With p = 10 and Len 5 the slice may use positions 10 to 14, and a 2-byte after-text may go on
  // to 16, unless E comes first.
  const int E1 = std::min(o.E, o.p + int(fd.Len) - 1);
  const int E2 = std::min(o.E, E1 + int(fd.pUtana ? strlen(fd.pUtana) : 0));
  const unsigned f = fd.iField;
  // A slice of a secret field refuses the whole string, before its value, its occurrences or
  // its presence are looked at.
  if (IsSecretField(TDB_rt(_memrec_rt(r)), f)) return SECRET_ACCESS_ERR;
  const TFieldType t = FLD_TYPE(r, f);
  const unsigned n = ExistMemRecField(r, f) ? GetRepNum(r, f) : 0;
  // FF_RIGHT and FF_PONTOSAN are compared by equality below, so they work only when no other flag
  // is set besides FF_URES_ELMARAD, which is taken out here.
  const TFieldFlag flags = TFieldFlag(fd.Flag & ~FF_URES_ELMARAD);
  // Becomes true once the before-text has had its turn; the after-text is written only then, so a
  // replacement text gets none.
  bool before = false;

  // Shows the number of repetitions instead of their values. An absent field shows 0, unless
  // FF_URES_ELMARAD makes the slice count as empty.
  if ((fd.Flag & FF_NREP) && (n > 0 || !(fd.Flag & FF_URES_ELMARAD))) {
    o.Copy(fd.pElotte, E1);
    char num[12];
    snprintf(num, sizeof num, "%u", n & 0xFFFFu);
    o.Copy(Own(num).c_str(), E1);
    before = true;
  } else if (n == 0) {
    if (fd.Flag & FF_URES_ELMARAD) return erEMPTY_SZELET;
    o.Copy(fd.pHelyette, E1);
  } else {
    // nRep 0 means one repetition. i counts from 1 while the accessors count from 0, and the loop
    // also ends once the slice is full.
    unsigned t_reps = fd.nRep ? fd.nRep : 1;
    if (t_reps > n) t_reps = n;
    for (unsigned i = 1; i <= t_reps && o.p <= E1; i++) {
      if (i > 1 || User1Val == 1) o.Copy(fd.pKozotte, E1);
      if (IsLinkType(t)) {
        char* text = nullptr;
        std::string own;
        const char* show = nullptr;
        if (TFieldType(t & 0x7FFF) == DREF_FLD &&
            (fd.iFormaLista & FORM_OUTSIDE_MASK) == FORM_DREF_TEXT) {
          unsigned size = 0;
          const void* a = GetAddrSizeR(r, f, i - 1, &size);
          TDref ref;
          if (a && size >= sizeof ref) {
            memcpy(&ref, a, sizeof ref);
            DREFTOSTRCTX ctx;
            own = Own(DrefToStr_r(&ref, &ctx));
          }
          // show points into own, so own has to outlive this block.
          show = own.c_str();
        } else {
          TMemRec linked;
          // A link that cannot be followed shows a fixed text; it does not fail the form.
          if (GetLinkedRec(r, f, i - 1, &linked) != 0) {
            show = DispFixedText(DISP_T1);
          } else {
            int rc = __MakeFStringF(&linked, &text, fd.iFormaLista);
            // The text is a separate allocation, so the linked record can go before the text is
            // copied.
            FreeMemRec(&linked);
            if (rc == erEMPTY_SZELET) {
              // A single linked record with nothing to show makes the whole slice empty; among
              // several it is shown as DISP_EMPTY to keep its place.
              if (t_reps == 1) {
                free(text);
                return erEMPTY_SZELET;
              }
              show = DispFixedText(DISP_EMPTY);
            } else if (rc) {
              free(text);
              return rc;
            } else {
              show = text ? text : "";
            }
          }
        }
        // The before-text waits until the linked text is made, because an empty single link leaves
        // the slice without it.
        if (!before) {
          const char* b = fd.pElotte;
          // A before-text starting with two blanks and the number sign pair is replaced by the
          // field's number and that pair: field 24 gives 24 and the sign. The tests stop at the
          // first mismatch, so a shorter text is not read past its end.
          if (b && b[0] == ' ' && b[1] == ' ' && uint8_t(b[2]) == USER2_XCH &&
              uint8_t(b[3]) == HASH_PAIR_LO) {
            char num[8];
            snprintf(num, sizeof num, "%u", f);
            std::string s = Own(num);
            s += char(USER2_XCH);
            s += char(HASH_PAIR_LO);
            o.Copy(s.c_str(), E1);
          } else {
            o.Copy(b, E1);
          }
          before = true;
        }
        o.Copy(show, E1);
        free(text);
      } else {
        if (!before) {
          o.Copy(fd.pElotte, E1);
          before = true;
        }
        // The before-text alone may have filled the slice.
        if (o.p > E1) break;
        unsigned size = 0;
        const void* a = GetAddrSizeR(r, f, i - 1, &size);
        TFieldType base = FldTypeBase(t);
        unsigned room = unsigned(E1 - o.p + 2);  // the value and its NUL end at E1 + 1
        unsigned len = a ? FieldToStr(a, base, nullptr, o.buf + o.p, room) : 0;
        o.buf[o.p + int(len)] = 0;
        if (fd.pPicture) {
          // The picture's literals go in; the text ends where the picture ends (at E1 at most).
          __AddPicture(o.buf + o.p, fd.pPicture, o.buf + E1 + 1);
          o.p += int(strlen(o.buf + o.p));
        } else if (i == 1 && t_reps == 1 && flags == FF_RIGHT && len < fd.Len) {
          // Right-aligned within the room the slice still has (the string end may cut it).
          unsigned width = std::min(unsigned(fd.Len), unsigned(E1 - o.p + 1));
          if (len < width) {
            unsigned gap = width - len;
            memmove(o.buf + o.p + gap, o.buf + o.p, len);
            char fill = IsNumberType(base) ? ' ' : char(HARD_SPACE_CH);
            memset(o.buf + o.p, fill, gap);
            len = width;
          }
          o.p += int(len);
        } else {
          o.p += int(len);
        }
      }
    }
  }
  // FF_PONTOSAN pads the slice to its full width, and below also the place of an after-text that
  // is not written, so that what follows keeps its column.
  if (flags == FF_PONTOSAN) o.Fill(' ', E1);
  if (before) {
    o.Copy(fd.pUtana, E2);
  } else if (flags == FF_PONTOSAN) {
    o.Fill(' ', E2);
  }
  // Slices that returned early as empty are not counted.
  if (fd.Flag & FF_USER1) User1Val++;
  return 0;
}

// Applies one description to each link field of the record type that has a value. An empty field
// does not stop the walk, any other error does; the answer is that of the last field tried, or 0
// if there was none.
int AppendAllDref(PMemRec r, const TFieldDesc& fd, Out& o) {
  TDB_rt rt = TDB_rt(_memrec_rt(r));
  unsigned first = Dbase_RtFldOff(rt), num = Dbase_RtFldNum(rt);
  int res = 0;
  for (unsigned f = first; f < first + num && f < 256; f++) {
    TFieldType t = FLD_TYPE(r, f);
    if (!IsLinkType(t) || !ExistMemRecField(r, f) || GetRepNum(r, f) == 0) continue;
    // Only the field number differs, so a copy is changed and the form's own description stays as
    // it is.
    TFieldDesc one = fd;
    one.iField = uint8_t(f);
    res = AppendField(r, one, o);
    if (res && res != erEMPTY_SZELET) return res;
  }
  return res;
}

// Runs the slices in order until nNotEmptySzelet of them have succeeded; constants count too. With
// erEMPTY_SZELET the text is still handed over through out and must be freed by the caller; on
// other errors the buffer is freed here.
int FormString(PMemRec r, char** out, PForma form) {
  char* buf = static_cast<char*>(calloc(size_t(form->MaxStringLen) + 3, 1));
  if (!buf) return erMEM_ALLOC;
  Out o{buf, 0, int(form->MaxStringLen)};
  User1Val = 0;
  unsigned nonEmpty = 0;
  int res = 0;
  for (unsigned s = 0; s < form->Szeletek.size() && nonEmpty < form->nNotEmptySzelet; s++) {
    PSzelet sz = form->Szeletek[s];
    if (!sz) continue;
    int rc = 0;
    switch (sz->DescType) {
      case DT_CONST: o.Copy(sz->pConst, o.E); break;
      case DT_FIELD_DESC: rc = AppendField(r, sz->FD, o); break;
      case DT_ALL_DREF: rc = AppendAllDref(r, sz->FD, o); break;
      // Another form of the same record. Its text is used even when it counts as empty, since it
      // can hold constants or replacement texts.
      case DT_SAME_REC: {
        char* text = nullptr;
        rc = __MakeFStringF(r, &text, sz->FormaLista);
        if (text && (rc == 0 || rc == erEMPTY_SZELET)) o.Copy(text, o.E);
        free(text);
        break;
      }
      default: break;
    }
    if (rc == 0) {
      nonEmpty++;
    } else if (rc != erEMPTY_SZELET) {
      res = rc;
      break;
    }
  }
  User1Val = 0;
  if (res) {
    free(buf);
    return res;
  }
  // A cut can leave the first byte of a USER2_XCH pair alone at the end, so it is dropped. If the
  // byte before is USER2_XCH as well, the last one is taken as the second half and stays.
  if (o.p > 0 && uint8_t(buf[o.p - 1]) == USER2_XCH &&
      (o.p < 2 || uint8_t(buf[o.p - 2]) != USER2_XCH))
    o.p--;
  buf[o.p] = 0;
  *out = buf;
  return nonEmpty ? 0 : erEMPTY_SZELET;
}

}  // namespace

// The record a reference or sub-record repetition names, into linked. 0 when made.
int GetLinkedRec(PMemRec r, unsigned f, unsigned i, PMemRec linked) {
  // On success the caller frees linked. A sub-record is taken out of r, a reference is read as a
  // record of its own; if that read fails, linked is freed here.
  TFieldType t = FLD_TYPE(r, f);
  if (IsRepSubType(t)) {
    if (GetSubR(r, f, i, linked) != 1) return errOther;
    // The owner's reference, with the sub-record's own data file: the record type that forms
    // and form lists are chosen by is the sub-record's (an imprint is shown by the imprint form).
    linked->DbRec->Dref = r->DbRec->Dref;
    _set_dbrec_file(linked->DbRec, FldTypeParam(t));
    return 0;
  }
  unsigned size = 0;
  const void* a = GetAddrSizeR(r, f, i, &size);
  if (!a || size < sizeof(TDref)) return errOther;
  TDref ref;
  memcpy(&ref, a, sizeof ref);
  int rc = ReadDbRec(linked, &ref);
  if (rc) FreeMemRec(linked);
  return rc;
}

// The texts are converted once, on the first call, and belong to this function: callers must not
// free them.
const char* DispFixedText(int which) {
  static const std::string t1 = Own(DISP_TEXT_T1), t2 = Own(DISP_TEXT_T2), t3 = Own(DISP_TEXT_T3),
                           t4 = Own(DISP_TEXT_T4), empty = Own(DISP_TEXT_EMPTY);
  switch (which) {
    case DISP_T1: return t1.c_str();
    case DISP_T2: return t2.c_str();
    case DISP_T3: return t3.c_str();
    case DISP_T4: return t4.c_str();
    default: return empty.c_str();
  }
}

void DispStrReset() {
  User1Val = 0;
  Nesting = 0;
}
int DispStrNesting() { return Nesting; }

// Uses the first main field that has a value and follows it if it is a link. References raise
// depth, sub-records do not, so at most two references are followed and records naming each other
// cannot loop.
int MakeMainField(PMemRec mr, char** out, int depth) {
  *out = nullptr;
  if (depth > 2 || !mr || !mr->DbRec) return erEMPTY_SZELET;
  uint8_t flds[3];
  unsigned nf = RtMainFields(TDB_rt(_memrec_rt(mr)), flds);
  for (unsigned k = 0; k < nf; k++) {
    unsigned f = flds[k], size = 0;
    const void* a = GetAddrSizeR(mr, f, 0, &size);
    if (!a) continue;
    TFieldType t = FLD_TYPE(mr, f);
    if (IsLinkType(t)) {
      TMemRec linked;
      if (GetLinkedRec(mr, f, 0, &linked) != 0) {
        *out = Dup(DispFixedText(DISP_T1));
        return *out ? 0 : erMEM_ALLOC;
      }
      int rc = MakeMainField(&linked, out, IsRepSubType(t) ? depth : depth + 1);
      FreeMemRec(&linked);
      return rc;
    }
    TFieldType base = FldTypeBase(t);
    // Text needs its own length plus the terminator; every other type gets 30 bytes.
    unsigned cap = base == CSTR_FLD ? unsigned(strnlen(static_cast<const char*>(a), size)) + 1 : 30;
    char* buf = static_cast<char*>(malloc(cap));
    if (!buf) return erMEM_ALLOC;
    unsigned len = FieldToStr(a, base, nullptr, buf, cap);
    buf[std::min(len, cap - 1)] = 0;
    *out = buf;
    return 0;
  }
  return erEMPTY_SZELET;
}

// A form number out of range or made for another record type gives a fixed text, not an error; a
// negative RecType fits every record. The caller frees *out, also when the answer is
// erEMPTY_SZELET.
int MakeFString(PMemRec mr, char** out, TFormaNum k) {
  *out = nullptr;
  int res;
  if ((k & FORM_OUTSIDE_MASK) == FORM_MAIN_FIELD) {
    res = MakeMainField(mr, out, 0);
  } else {
    PForma form = Dbase_Forma(DbaseInfo, uint16_t(k));
    if (!form || uint16_t(k) >= DbaseInfo->FormaNum ||
        (form->RecType >= 0 && form->RecType != _memrec_rt(mr))) {
      *out = Dup(DispFixedText(DISP_T2));
      return *out ? 0 : erMEM_ALLOC;
    }
    res = FormString(mr, out, form);
  }
  if (*out) StrFilter(*out);
  return res;
}

int __MakeFStringF(PMemRec mr, char** out, TFormaNum k) {
  *out = nullptr;
  // The destructor lowers the count on every return path. The current call is already included, so
  // FORM_MAX_NEST levels do their work and the next one gets the fixed text.
  struct Level {
    Level() { Nesting++; }
    ~Level() { Nesting--; }
  } level;
  if (Nesting > FORM_MAX_NEST) {
    *out = Dup(DispFixedText(DISP_T3));
    return *out ? 0 : erMEM_ALLOC;
  }
  // The top bit selects a form list: 0x8003 is list 3. The first tag for the record's type wins;
  // without one the main field is shown.
  if (k & 0x8000) {
    PFormaLista list = Dbase_FormaLista(DbaseInfo, k & 0x7FFF);
    TFormaNum form = FORM_MAIN_FIELD;
    if (list && unsigned(k & 0x7FFF) < DbaseInfo->FormaListNum)
      for (const TFormaListaTag& tag : list->Tags)
        if (tag.RecType == _memrec_rt(mr)) {
          form = tag.iForma;
          break;
        }
    return MakeFString(mr, out, form);
  }
  if (k == FORM_FIXED_TEXT) {
    *out = Dup(DispFixedText(DISP_T4));
    return *out ? 0 : erMEM_ALLOC;
  }
  return MakeFString(mr, out, k);
}

// The fixed text is answered without reading the record. The caller frees the result; null means
// an error or no memory, while an unreadable or empty record still gives a text.
char* MakeDrefFString(const TDref* d, TFormaNum k) {
  k = TFormaNum(k & FORM_OUTSIDE_MASK);
  if (k == FORM_FIXED_TEXT) return Dup(DispFixedText(DISP_T4));
  TMemRec mr;
  TDref ref;
  memcpy(&ref, d, sizeof ref);
  if (ReadDbRec(&mr, &ref) != 0) {
    FreeMemRec(&mr);
    return Dup(DispFixedText(DISP_T1));
  }
  char* s = nullptr;
  int rc = __MakeFStringF(&mr, &s, k);
  FreeMemRec(&mr);
  if (rc == erEMPTY_SZELET) {
    free(s);
    return Dup(DispFixedText(DISP_EMPTY));
  }
  if (rc) {
    free(s);
    return nullptr;
  }
  return s;
}

int MakeFStringPacket(PMemRec mr, PPacket* out, TFormaNum k, const TDref* vdef) {
  *out = nullptr;
  char* s = nullptr;
  int rc;
  if (uint16_t(k) == FORM_VFIELD)
    rc = vdef ? MakeVfield(mr, vdef, &s) : erEMPTY_SZELET;
  else
    rc = __MakeFStringF(mr, &s, TFormaNum(k & FORM_OUTSIDE_MASK));
  // An empty form is no error here: the packet then carries the DISP_EMPTY text or whatever text
  // the form left.
  if (rc && rc != erEMPTY_SZELET) {
    free(s);
    return rc;
  }
  const char* text = (s && *s) ? s : DispFixedText(DISP_EMPTY);
  size_t len = strlen(text) + 1;
  size_t body = size_t(FSTRING_PACKET_HEAD) + len;  // never wraps: PACKET_MAX_LEN refuses it
  PPacket p = body <= PACKET_MAX_LEN ? X_AllocPacket(body, nullptr) : nullptr;
  if (!p) {
    free(s);
    return erMEM_ALLOC;
  }
  TFStringPacket* fp = reinterpret_cast<TFStringPacket*>(p);
  // The packet carries the reference of mr itself, even when the text was made for vdef. The
  // caller owns the packet.
  memcpy(&fp->Dref, &mr->DbRec->Dref, sizeof(TDref));
  memcpy(fp->Text, text, len);
  free(s);
  *out = p;
  return 0;
}
