// Main strings of records.
#include "mainstr.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "fab_dbrec.h"
#include "labchk.h"
#include "qvdefs.h"
#include "qvuserstr.h"

namespace {

// The list ends at its first zero entry, and a null list matches nothing. An entry matches when
// its masked part equals rt and it has all bits of flag: with mask 0x3FF and flag 0x400, entry
// 0x405 matches rt 5 but entry 0x005 does not.
bool ListedRt(const int16_t* list, TDB_rt rt, int16_t mask, int16_t flag) {
  if (!list) return false;
  for (; *list; list++)
    if ((*list & mask) == rt && (*list & flag) == flag) return true;
  return false;
}

// One walk over a record's main fields. Run finds the values and follows links, and Give hands
// each string to fn. A nonzero result from fn stops the whole walk and is returned unchanged.
struct Walk {
  TStringProcFn fn;
  void* par;
  TDref main;
  bool all;
  bool turned;
  TDrefList* drefs;
  TDbRecLst* recs;
  PDbRec newrec;
  unsigned count = 0;

  // MyStrProc: the string, then its turned form.
  int Give(const char* s, unsigned len) {
    if (int r = fn(s, len, &main, par)) return r;
    count++;
    if (!turned) return 0;
    // "#" may be a two-byte code of the own set: compare whole characters.
    unsigned code = AsciiToUserCh('#');
    std::string pat =
        code >= 0x100 ? std::string{char(3), char(code & 0xFF)} : std::string(1, char(code));
    const char* hash = nullptr;
    // Steps over both bytes of a two-byte character, so its second byte is never taken for the
    // hash. The q[1] test keeps the step from jumping past the terminator.
    for (const char* q = s; *q; q += (uint8_t(q[0]) == 3 && q[1]) ? 2 : 1)
      if (q[0] == pat[0] && (pat.size() == 1 || q[1] == pat[1])) {
        hash = q;
        break;
      }
    if (!hash) return 0;
    std::string a(s, size_t(hash - s));
    const char* bp = hash + pat.size();
    while (*bp == char(AsciiToUserCh(' '))) bp++;
    std::string b(bp);
    auto cut = [](std::string& t, size_t n) { t.resize(xWholePrefix(t.c_str(), n)); };
    // The part after the hash is cut first, and the part before it gets what is left of the 127
    // bytes. "Anna#Berg" becomes "Berg Anna", passed with length 10 because the terminator counts.
    cut(b, 127);
    cut(a, 127 - b.size());
    std::string out = b + char(AsciiToUserCh(' ')) + a;
    if (int r = fn(out.c_str(), unsigned(out.size() + 1), &main, par)) return r;
    count++;
    return 0;
  }

  // The packet still belongs to the list or the caller. recs is searched first, so its version of
  // a record wins over newrec.
  PDbRec FromLists(const TDref* d) {
    if (recs)
      for (unsigned i = 0; i < recs->DbRecNum; i++)
        if (recs->DbRecs[i] && DREFEQ(&recs->DbRecs[i]->Dref, d)) return recs->DbRecs[i];
    if (newrec && DREFEQ(&newrec->Dref, d)) return newrec;
    return nullptr;
  }

  // Each link adds one to depth. Starting from 0, strings come from the record itself and from
  // records one or two links away; at depth 3 nothing is given.
  int Run(PMemRec r, int depth) {
    if (depth >= 3 || !r || !r->DbRec) return 0;
    uint8_t flds[3];
    unsigned nf = RtMainFields(TDB_rt(_memrec_rt(r)), flds);
    for (unsigned k = 0; k < nf; k++) {
      unsigned f = flds[k];
      unsigned size = 0;
      TRepWalk reps;
      StartRepWalk(r, f, &reps);
      // NextRep advances the walk, so the test for an empty field runs on a copy. An empty field
      // is skipped before the break below, which lets the next main field take its place.
      TRepWalk probe = reps;
      if (!NextRep(&probe, nullptr)) continue;
      TFieldType t = reps.type;
      if (IsRepSubType(t)) {
        for (unsigned n = 0;; n++) {
          TMemRec sub;
          if (GetSubR(r, f, n, &sub) != 1) break;
          // The subrecord carries its parent's reference and keeps the same depth, since entering
          // it follows no link.
          sub.DbRec->Dref = r->DbRec->Dref;
          int rc = Run(&sub, depth);
          FreeMemRec(&sub);
          if (rc) return rc;
        }
      } else if (TFieldType(t & 0x7FFF) == DREF_FLD) {
        for (;;) {
          const TDref* d = static_cast<const TDref*>(NextRep(&reps, &size));
          if (!d) break;
          if (size < sizeof(TDref)) break;
          TDref ref;
          memcpy(&ref, d, sizeof ref);
          if (DREFEQ(&ref, &main)) continue;
          // The reference is noted before the record is read, so the list also holds links whose
          // record can't be read.
          if (drefs && !MemberOfDrefList(&ref, drefs))
            if (int rc = InsertDrefToList(&ref, drefs)) return rc;
          TMemRec linked;
          if (PDbRec p = FromLists(&ref)) {
            // FreeMemRec below releases this copy, leaving the shared packet intact.
            PDbRec copy = DupDbRec(p);
            if (!copy) return erMEM_ALLOC;
            SetMemRec(&linked, copy);
          } else if (ReadDbRec(&linked, &ref) != 0) {
            FreeMemRec(&linked);
            break;
          }
          int rc = Run(&linked, depth + 1);
          FreeMemRec(&linked);
          if (rc) return rc;
        }
      } else {
        TFieldType base = FldTypeBase(t);
        for (;;) {
          const char* v = static_cast<const char*>(NextRep(&reps, &size));
          if (!v) break;
          int rc;
          if (base == CSTR_FLD) {
            rc = Give(v, size);
          } else {
            char buf[30];
            unsigned len = FieldToStr(v, base, nullptr, buf, sizeof buf);
            rc = Give(buf, len + 1);
          }
          if (rc) return rc;
        }
      }
      if (!all) break;
    }
    return 0;
  }
};

}  // namespace

// Kept fields are packed together: {5, 0, 7} gives 5, 7 and returns 2 if neither is secret, while
// 0xFF ends the list early.
unsigned RtMainFields(TDB_rt rt, uint8_t out[3]) {
  const uint8_t* m = Dbase_RtMainFlds(rt);
  unsigned n = 0;
  if (!m) return 0;
  for (int i = 0; i < 3; i++) {
    if (m[i] == 0xFF) break;
    if (m[i] == 0 || IsSecretField(rt, m[i])) continue;  // a secret field is no main field
    out[n++] = m[i];
  }
  return n;
}

int MemberOfDrefList(const TDref* d, const TDrefList* l) {
  if (!l || !d) return 0;
  for (unsigned i = 0; i < l->DrefNum; i++)
    if (DREFEQ(&l->Drefs[i], d)) return 1;
  return 0;
}

// Does not look for duplicates; the caller does. If realloc fails, the old array stays valid and
// owned by the list.
int InsertDrefToList(const TDref* d, TDrefList* l) {
  if (l->DrefNum == 0xFFFF) return erMEM_ALLOC;
  TDref* n = static_cast<TDref*>(realloc(l->Drefs, (l->DrefNum + 1u) * sizeof(TDref)));
  if (!n) return erMEM_ALLOC;
  l->Drefs = n;
  memcpy(&l->Drefs[l->DrefNum++], d, sizeof(TDref));
  return 0;
}

void FreeDrefList(TDrefList* l) {
  free(l->Drefs);
  l->Drefs = nullptr;
  l->DrefNum = 0;
}

int MakeMainFields(PMemRec mr, TStringProcFn fn, void* par, int depth, TDrefList* drefs,
                   TDbRecLst* recs, PDbRec newrec) {
  if (!mr || !mr->DbRec) return 0;
  Walk w;
  w.fn = fn;
  w.par = par;
  memcpy(&w.main, &mr->DbRec->Dref, sizeof(TDref));
  TDB_rt rt = TDB_rt(_memrec_rt(mr));
  w.all = ListedRt(Dbase_AllMainsRts(DbaseInfo), rt, int16_t(-1), 0);
  w.turned = ListedRt(Dbase_SpecNdxRts(DbaseInfo), rt, 0x3FF, 0x400);
  w.drefs = drefs;
  w.recs = recs;
  w.newrec = newrec;
  int r = w.Run(mr, depth);
  if (r) return r;
  // A record without any main string still gets one call, with a null string and length 0, so fn
  // must accept null.
  if (w.count == 0) return fn(nullptr, 0, &w.main, par);
  return 0;
}

// An unreadable record returns 0 without calling fn, unlike a readable one that has no strings.
int MakeDrefMainString(const TDref* d, TStringProcFn fn, void* par) {
  TMemRec mr;
  TDref ref;
  memcpy(&ref, d, sizeof ref);
  if (ReadDbRec(&mr, &ref) != 0) {
    FreeMemRec(&mr);
    return 0;
  }
  int r = MakeMainFields(&mr, fn, par, 0, nullptr, nullptr, nullptr);
  FreeMemRec(&mr);
  return r;
}
