// Sort strings and virtual fields (see sortstr.h).
//
// Texts are built in std::string and cut to the room of the fixed buffer they stand for (sort
// string, key-rule string, value text) on whole own-set characters before they are used.
#include "sortstr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dispstr.h"
#include "fab_dbrec.h"
#include "labchk.h"
#include "qvdefs.h"
#include "qvunicode.h"
#include "qvuserstr.h"

namespace {

// Builds sort strings and virtual-field texts for a record from rules held in definition records.
// MakeSortStrs collects alternative texts for the sort items, joins them with marker characters
// and hands the combinations to a callback; MakeVfield returns the first text its field rules
// give. Both first refuse a definition that names a secret field, then share a Run, whose step
// budget and secret flag span all rules applied. Field rules and key rules follow links into other
// records and may nest, so they call themselves on the linked record.
TSortTodayFn TodayFn = nullptr;

// Field numbers of the definition records.
enum : unsigned {
  // sort definition
  SD_EMPTY_OUT = 45,
  SD_ITEMS = 46,
  // sort item
  SI_ALL_RULES = 41,
  SI_KEY_RULES = 42,
  SI_FIELD_RULES = 43,
  SI_MARK_ONLY = 44,
  SI_ARTICLE = 45,
  SI_DESC = 46,
  // field rule
  FR_AGE = 25,
  FR_COUNT = 26,
  FR_KEEP = 27,
  FR_PAD = 28,
  FR_DROP = 29,
  FR_BOUND = 30,
  FR_SKIP_START = 31,
  FR_MAXLEN = 32,
  FR_NESTED = 34,
  FR_EVERY = 35,
  FR_RT = 36,
  FR_DF = 37,
  // key rule
  KR_PARTS = 43,
  KR_RT = 45,
  KR_DF = 46,
  // partial key
  PK_NESTED = 38,
  PK_MAXREP = 39,
  PK_CONST = 40,
  PK_BETWEEN = 41,
  PK_AFTER = 42,
  PK_BEFORE = 43,
  // virtual-field definition
  VD_RULES = 43,
};
// Slots are tried in this order; the first usable one decides the field.
const unsigned CANDIDATES[3] = {46, 45, 44};

std::string Own(const char* iso) {
  // Leaves two bytes for each input character plus the terminator, then shrinks to the length
  // actually written.
  std::string r(strlen(iso) * 2 + 1, '\0');
  AsciiToUser(iso, &r[0]);
  r.resize(strlen(r.c_str()));
  return r;
}
const std::string& Unreadable() {
  static const std::string s = Own("&&&");
  return s;
}

// s cut to at most n bytes on whole own-set characters.
void Cut(std::string& s, size_t n) {
  if (s.size() <= n) return;
  size_t i = 0;
  while (i < s.size()) {
    // Steps over a two-byte character as a unit. With n = 4 and one plain character followed by
    // two two-byte ones, i goes 1, 3 and stops, since 5 would pass the limit, so 3 bytes stay.
    size_t w = (uint8_t(s[i]) == USER2_XCH && i + 1 < s.size()) ? 2 : 1;
    if (i + w > n) break;
    i += w;
  }
  s.resize(i);
}

// The text of a text field of a definition record, or empty.
std::string Text(PMemRec r, unsigned f) {
  if (FLD_TYPE(r, f) != CSTR_FLD) return std::string();
  unsigned size = 0;
  const char* a = static_cast<const char*>(GetAddrSizeR(r, f, 0, &size));
  // The field size bounds the search for the terminator, so a value without one is read no further
  // than its end.
  return a ? std::string(a, strnlen(a, size)) : std::string();
}
bool Has(PMemRec r, unsigned f) { return ExistMemRecField(r, f) && GetRepNum(r, f) > 0; }
// A byte field of a definition record, 0 when absent or of another type.
unsigned Byte(PMemRec r, unsigned f) { return GetByte(r, f); }

bool IsLink(TFieldType t) { return IsRepSubType(t) || TFieldType(t & 0x7FFF) == DREF_FLD; }

std::string Num(long v) {
  char b[24];
  snprintf(b, sizeof b, "%d", int(v));
  return b;  // digits and '-' are the same bytes in the own set
}

// ---- Secret fields ------------------------------------------------------------------------------
// A rule (field rule or partial key) names its fields in the candidate slots; it applies to the
// records of its data file or of its record type (47: any). A rule that may apply to a record type
// in which a candidate is secret refuses the whole definition, whatever the records hold.

const unsigned DEF_MAX_NEST = 16;  // nested rules looked at by the check

// The record types a rule may apply to: their list, or every type.
struct Targets {
  bool any = false;
  std::vector<int> rts;
};

// Collects the types from both the data-file and the record-type field, since a rule applies if
// either matches. A rule with neither gets an empty list and applies to no record.
Targets RuleTargets(PMemRec rule, unsigned dfFld, unsigned rtFld) {
  Targets t;
  if (Has(rule, dfFld)) {
    uint8_t rt = _Dbase_DfRt(TDB_df(GetInt(rule, dfFld) & 0xFF));
    // 0xFF means that no record type is known for the data file.
    if (rt != 0xFF) t.rts.push_back(rt);
  }
  if (Has(rule, rtFld)) {
    int rt = GetInt(rule, rtFld);
    if (rt == SYS_rt)
      t.any = true;
    else
      t.rts.push_back(rt);
  }
  return t;
}

bool NamesSecret(PMemRec rule, const Targets& t) {
  for (unsigned c : CANDIDATES) {
    if (!Has(rule, c)) continue;
    int f = GetInt(rule, c);
    // Values 0 and 1 stand for the data file number and the record's own reference (see
    // Run::Value), not for stored fields.
    if (f <= 1 || f >= 256) continue;
    // A rule for any record type is checked by field number alone, with 0 in place of the type.
    if (t.any && SecretFieldNamed(0, unsigned(f))) return true;
    for (int rt : t.rts)
      if (rt > 0 && IsSecretField(TDB_rt(rt), unsigned(f))) return true;
  }
  return false;
}

// A nested rule carries its own data-file and type fields, so it is judged by those and not by its
// parent's. Rules below DEF_MAX_NEST are not looked at here; while strings are made, Run::Secret
// tests the rules that apply.
bool FieldRuleSecret(PMemRec rule, unsigned depth) {
  if (depth > DEF_MAX_NEST) return false;
  if (NamesSecret(rule, RuleTargets(rule, FR_DF, FR_RT))) return true;
  unsigned n = IsRepSubType(FLD_TYPE(rule, FR_NESTED)) ? GetRepNum(rule, FR_NESTED) : 0;
  for (unsigned k = 0; k < n; k++) {
    CAutoMr nested;
    if (GetSubR(rule, FR_NESTED, k, &nested.Mr) == 1 && FieldRuleSecret(&nested.Mr, depth + 1))
      return true;
  }
  return false;
}

bool KeyRuleSecret(PMemRec kr, unsigned depth) {
  if (depth > DEF_MAX_NEST) return false;
  // Here the key rule holds the targets and its partial keys hold the candidate slots, so one
  // target list serves all parts.
  Targets t = RuleTargets(kr, KR_DF, KR_RT);
  unsigned n = IsRepSubType(FLD_TYPE(kr, KR_PARTS)) ? GetRepNum(kr, KR_PARTS) : 0;
  for (unsigned k = 0; k < n; k++) {
    CAutoMr pk;
    if (GetSubR(kr, KR_PARTS, k, &pk.Mr) != 1) continue;
    if (NamesSecret(&pk.Mr, t)) return true;
    unsigned nn = IsRepSubType(FLD_TYPE(&pk.Mr, PK_NESTED)) ? GetRepNum(&pk.Mr, PK_NESTED) : 0;
    for (unsigned j = 0; j < nn; j++) {
      CAutoMr nested;
      if (GetSubR(&pk.Mr, PK_NESTED, j, &nested.Mr) == 1 && KeyRuleSecret(&nested.Mr, depth + 1))
        return true;
    }
  }
  return false;
}

// The rules of a definition record: its sort items (field and key rules) and its virtual-field
// rules.
bool DefinitionSecret(PMemRec d) {
  // A field of another type counts as having no items, which keeps GetSubR to real subrecord
  // fields.
  unsigned n = IsRepSubType(FLD_TYPE(d, SD_ITEMS)) ? GetRepNum(d, SD_ITEMS) : 0;
  for (unsigned k = 0; k < n; k++) {
    CAutoMr item;
    if (GetSubR(d, SD_ITEMS, k, &item.Mr) != 1) continue;
    for (unsigned fld : {SI_FIELD_RULES, SI_KEY_RULES}) {
      unsigned m = IsRepSubType(FLD_TYPE(&item.Mr, fld)) ? GetRepNum(&item.Mr, fld) : 0;
      for (unsigned j = 0; j < m; j++) {
        CAutoMr rule;
        if (GetSubR(&item.Mr, fld, j, &rule.Mr) != 1) continue;
        // The two kinds of rule keep their targets and nested rules under different field numbers,
        // so each needs its own check.
        if (fld == SI_FIELD_RULES ? FieldRuleSecret(&rule.Mr, 0) : KeyRuleSecret(&rule.Mr, 0))
          return true;
      }
    }
  }
  n = IsRepSubType(FLD_TYPE(d, VD_RULES)) ? GetRepNum(d, VD_RULES) : 0;
  for (unsigned k = 0; k < n; k++) {
    CAutoMr rule;
    if (GetSubR(d, VD_RULES, k, &rule.Mr) == 1 && FieldRuleSecret(&rule.Mr, 0)) return true;
  }
  return false;
}

// One run of making strings for a record: the work budget.
struct Run {
  unsigned steps = 0;
  bool secret = false;  // a rule that applies named a secret field of the record's type
  // FieldRule and KeyRule spend one step per call, nested calls included. This ends the recursion
  // when linked records lead back to each other; once the budget is used up, further rules simply
  // give nothing.
  bool Spend() { return ++steps <= SORT_MAX_STEPS; }

  // Whether a rule that applies to m names a secret field of m's type (the run is then refused).
  bool Secret(PMemRec m, PMemRec rule) {
    // Judged by the type of the record at hand, which may be a linked one. The flag stays set, so
    // later rules of the run are refused too, and the public functions turn it into
    // SECRET_FIELD_ERR.
    Targets t;
    t.rts.push_back(_memrec_rt(m));
    if (NamesSecret(rule, t)) secret = true;
    return secret;
  }

  // A rule applies to m by its data-file and record-type fields.
  bool Applies(PMemRec m, PMemRec rule, unsigned dfFld, unsigned rtFld) {
    if (Has(rule, dfFld) && GetInt(rule, dfFld) == int(_memrec_file(m))) return true;
    if (Has(rule, rtFld)) {
      int rt = GetInt(rule, rtFld);
      if (rt == int(_memrec_rt(m)) || rt == SYS_rt) return true;
    }
    return false;
  }

  // GetNonEmpty: the candidate field, or -1.
  int Candidate(PMemRec m, PMemRec rule) {
    for (unsigned c : CANDIDATES) {
      if (!Has(rule, c)) continue;
      int f = GetInt(rule, c);
      // Every record has a data file number and a reference, so these need no test for a value;
      // other fields are passed over when m holds nothing in them.
      if (f == 0 || f == 1) return f;
      if (f > 1 && f < 256 && Has(m, unsigned(f))) return f;
    }
    return -1;
  }

  // _hatar_max: a value cleaned by the rule.
  void Clean(PMemRec rule, std::string& v) {
    // The presence of FR_KEEP matters, not just its text: when the field exists, characters
    // outside its set are dropped.
    bool keep = Has(rule, FR_KEEP);
    if (keep || Has(rule, FR_DROP) || Has(rule, FR_BOUND) || Has(rule, FR_SKIP_START)) {
      std::string k = Text(rule, FR_KEEP), d = Text(rule, FR_DROP), b = Text(rule, FR_BOUND),
                  s = Text(rule, FR_SKIP_START), out;
      auto in = [](const std::string& set, char c) { return set.find(c) != std::string::npos; };
      for (char c : v) {
        // Skipped only until the first character is kept; later occurrences stay unless another
        // set removes them.
        if (out.empty() && in(s, c)) continue;
        if (in(b, c)) {
          // A bounding character ends the text once something is kept and is ignored before that:
          // with "/" as bound, "/12/34" gives "12".
          if (!out.empty()) break;
          continue;
        }
        if (in(d, c) || (keep && !in(k, c))) continue;
        out += c;
      }
      v = out;
    }
    unsigned maxLen = Byte(rule, FR_MAXLEN);
    // The cut comes before the padding, so added zeros can make the value longer than FR_MAXLEN.
    if (maxLen) Cut(v, maxLen);
    int width = 0;
    unsigned size = 0;
    if (const void* a = GetAddrSizeR(rule, FR_PAD, 0, &size))
      if (size == 1 && FldElemSize(FLD_TYPE(rule, FR_PAD)) == 1)
        width = int8_t(*static_cast<const uint8_t*>(a));
    // Only the first run of digits is padded: with width 3, "A7B" has its run at index 1, gets two
    // zeros there and becomes "A007B". Width is read as a signed byte, and zero or a negative
    // number means no padding.
    if (width > 0) {
      size_t i = 0;
      while (i < v.size() && !(v[i] >= '0' && v[i] <= '9'))
        i += (uint8_t(v[i]) == USER2_XCH && i + 1 < v.size()) ? 2 : 1;
      if (i < v.size()) {
        size_t j = i;
        while (j < v.size() && v[j] >= '0' && v[j] <= '9') j++;
        if (int(j - i) < width) v.insert(i, size_t(width) - (j - i), '0');
      }
    }
  }

  static long Age(TDate date) {
    TDate today = TodayFn ? TodayFn() : CurrDate();
    // Dates count days, so the difference loses one day for each leap year from the first year to
    // the last, both included, and is divided by 365. From 1 January 2001 to 1 January 2011 there
    // are 3652 days; 2004 and 2008 take off two, and 3650 / 365 gives 10.
    long d = long(today) - long(date);
    if (d > 0) {
      unsigned y0, y1, mo, da;
      LongToDate(date, &y0, &mo, &da);
      LongToDate(today, &y1, &mo, &da);
      for (unsigned y = y0; y <= y1; y++)
        if ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) d--;
    }
    return d / 365;
  }

  // The value text of repetition i of field f (not a link, or a link counted).
  std::string Value(PMemRec m, PMemRec rule, int f, unsigned i, size_t maxLen) {
    if (f == 0) return Num(_memrec_file(m));
    if (f == 1) {
      DREFTOSTRCTX ctx;
      return Own(DrefToStr_r(&m->DbRec->Dref, &ctx));
    }
    // Comes before the value is read, so a counted link is not followed and i plays no part.
    if (Byte(rule, FR_COUNT)) return Num(GetRepNum(m, unsigned(f)));
    TFieldType t = FLD_TYPE(m, unsigned(f));
    unsigned size = 0;
    const void* a = GetAddrSizeR(m, unsigned(f), i, &size);
    if (!a) return std::string();
    TFieldType base = FldTypeBase(t);
    // FR_AGE has an effect on date fields alone; other types fall through to their normal text.
    if (Byte(rule, FR_AGE) && base == DATE_FLD && size >= sizeof(TDate)) {
      TDate dt;
      memcpy(&dt, a, sizeof dt);
      return Num(Age(dt));
    }
    std::vector<char> buf(maxLen + 1);
    unsigned len = FieldToStr(a, base, nullptr, buf.data(), unsigned(buf.size()));
    return std::string(buf.data(), std::min<size_t>(len, maxLen));
  }

  // _MakeMezo: the strings of one field rule, at most room of them.
  unsigned FieldRule(PMemRec m, PMemRec rule, unsigned room, std::vector<std::string>& out) {
    // Applies must come before Secret: a rule for other records must not set the run's secret
    // flag.
    if (room == 0 || !Spend() || !Applies(m, rule, FR_DF, FR_RT) || Secret(m, rule)) return 0;
    int f = Candidate(m, rule);
    if (f < 0) return 0;
    bool count = Byte(rule, FR_COUNT) != 0;
    unsigned reps = 1;
    if (!(f == 0 || f == 1 || count)) {
      unsigned n = GetRepNum(m, unsigned(f));
      // Without FR_EVERY a repeated field gives its first repetition only.
      reps = (n > 1 && Byte(rule, FR_EVERY) == 0) ? 1 : n;
    }
    unsigned made = 0;
    TFieldType t = f > 1 ? FLD_TYPE(m, unsigned(f)) : 0;
    for (unsigned i = 0; i < reps && made < room; i++) {
      if (f > 1 && IsLink(t) && !count) {
        TMemRec linked;
        if (GetLinkedRec(m, unsigned(f), i, &linked) != 0) {
          // A link that cannot be read still yields a string, so the record keeps a visible place
          // in the order.
          out.push_back(Unreadable());
          made++;
          continue;
        }
        if (GetRepNum(rule, FR_NESTED) > 0 && IsRepSubType(FLD_TYPE(rule, FR_NESTED))) {
          unsigned nn = GetRepNum(rule, FR_NESTED);
          for (unsigned k = 0; k < nn; k++) {
            TMemRec nested;
            if (GetSubR(rule, FR_NESTED, k, &nested) != 1) continue;
            // out may already hold strings of earlier rules or repetitions, so the position of the
            // first new one is noted for cleaning by the outer rule.
            size_t first = out.size();
            unsigned got = FieldRule(&linked, &nested, room - made, out);
            FreeMemRec(&nested);
            if (got) {
              Clean(rule, out[first]);
              made += got;
              // The first nested rule that gives strings wins. If none does, this link adds
              // nothing; the main field is used only when the rule has no nested rules.
              break;
            }
          }
        } else {
          char* text = nullptr;
          std::string s;
          if (MakeMainField(&linked, &text, 0) == 0 && text) {
            s = text;
            Clean(rule, s);
          } else {
            s = Unreadable();
          }
          free(text);
          out.push_back(s);
          made++;
        }
        FreeMemRec(&linked);
      } else {
        std::string s = Value(m, rule, f, i, SORT_VALUE_LEN);
        Clean(rule, s);
        out.push_back(s);
        made++;
      }
    }
    return made;
  }

  // _MakeReszKulcs: one partial key appended to s within room bytes; whether a value counted.
  bool PartialKey(PMemRec m, PMemRec pk, size_t room, std::string& s) {
    auto put = [&](const std::string& t) {
      std::string c = t;
      // Each piece is cut to the room left, so s does not grow past room; the inner min keeps the
      // unsigned subtraction from wrapping.
      Cut(c, room - std::min(room, s.size()));
      s += c;
    };
    if (Secret(m, pk)) return false;
    int f = Candidate(m, pk);
    if (f < 0) {
      // A constant stands in when no candidate has a value, and it counts as one, so a key made of
      // constants alone is valid.
      if (Has(pk, PK_CONST)) {
        put(Text(pk, PK_CONST));
        return true;
      }
      return false;
    }
    unsigned reps = (f == 0 || f == 1) ? 1 : GetRepNum(m, unsigned(f));
    unsigned maxRep = Byte(pk, PK_MAXREP);
    // A missing or zero PK_MAXREP sets no limit.
    if (maxRep && reps > maxRep) reps = maxRep;
    // Written before it is known whether a value follows; KeyRule discards the whole string if no
    // part counts.
    put(Text(pk, PK_BEFORE));
    std::string between = Text(pk, PK_BETWEEN);
    bool counted = false;
    TFieldType t = f > 1 ? FLD_TYPE(m, unsigned(f)) : 0;
    for (unsigned i = 0; i < reps && s.size() < room; i++) {
      if (f > 1 && IsLink(t)) {
        TMemRec linked;
        if (GetLinkedRec(m, unsigned(f), i, &linked) != 0) {
          if (counted) put(between);
          put(Unreadable());
          counted = true;
          continue;
        }
        std::string text;
        unsigned nn = IsRepSubType(FLD_TYPE(pk, PK_NESTED)) ? GetRepNum(pk, PK_NESTED) : 0;
        if (nn) {
          for (unsigned k = 0; k < nn; k++) {
            TMemRec kr;
            if (GetSubR(pk, PK_NESTED, k, &kr) != 1) continue;
            // Each nested rule starts by clearing text, so a failed attempt leaves nothing behind
            // for the next.
            bool got = KeyRule(&linked, &kr, text);
            FreeMemRec(&kr);
            if (got) break;
            text.clear();
          }
        } else {
          char* mt = nullptr;
          if (MakeMainField(&linked, &mt, 0) == 0 && mt) text = mt;
          free(mt);
        }
        FreeMemRec(&linked);
        // An empty linked text gets no separator: "A", "" and "B" joined by "/" give "A/B". For
        // plain fields the separator precedes every repetition but the first, so the same values
        // give "A//B".
        if (!text.empty()) {
          if (counted) put(between);
          put(text);
          counted = true;
        }
      } else {
        if (i > 0) put(between);
        if (f == 0 || f == 1) {
          // The file number and the reference are written but do not count, so they cannot make a
          // key by themselves.
          put(Value(m, pk, f, i, SORT_KEY_VALUE_LEN));
        } else {
          put(Value(m, pk, f, i, SORT_KEY_VALUE_LEN));
          counted = true;
        }
      }
    }
    if (counted) put(Text(pk, PK_AFTER));
    return counted;
  }

  // _MakeKulcs: the string of one key rule, when it gives one.
  bool KeyRule(PMemRec m, PMemRec kr, std::string& out) {
    out.clear();
    // The record tests sit on the key rule; its parts are tested for secret fields in PartialKey.
    if (!Spend() || !Applies(m, kr, KR_DF, KR_RT)) return false;
    unsigned n = IsRepSubType(FLD_TYPE(kr, KR_PARTS)) ? GetRepNum(kr, KR_PARTS) : 0;
    bool any = false;
    for (unsigned k = 0; k < n && out.size() < SORT_KEY_ROOM; k++) {
      TMemRec pk;
      if (GetSubR(kr, KR_PARTS, k, &pk) != 1) continue;
      if (PartialKey(m, &pk, SORT_KEY_ROOM, out)) any = true;
      FreeMemRec(&pk);
    }
    // Drops prefixes and uncounted values, so a false answer comes with an empty string.
    if (!any) out.clear();
    return any;
  }

  // _MakeStrs: the alternatives of one sort item.
  unsigned Item(PMemRec m, PMemRec item, unsigned room, std::vector<std::string>& out) {
    unsigned made = 0;
    bool all = Byte(item, SI_ALL_RULES) != 0;
    unsigned n = IsRepSubType(FLD_TYPE(item, SI_FIELD_RULES)) ? GetRepNum(item, SI_FIELD_RULES) : 0;
    // The first field rule that gives strings is enough unless SI_ALL_RULES is set, in which case
    // the strings of all rules are collected up to room.
    for (unsigned k = 0; k < n && made < room; k++) {
      TMemRec rule;
      if (GetSubR(item, SI_FIELD_RULES, k, &rule) != 1) continue;
      unsigned got = FieldRule(m, &rule, room - made, out);
      FreeMemRec(&rule);
      made += got;
      if (got && !all) break;
    }
    // Key rules are a fallback for an item whose field rules gave nothing, and they add at most
    // one string.
    if (made) return made;
    n = IsRepSubType(FLD_TYPE(item, SI_KEY_RULES)) ? GetRepNum(item, SI_KEY_RULES) : 0;
    for (unsigned k = 0; k < n && room; k++) {
      TMemRec kr;
      if (GetSubR(item, SI_KEY_RULES, k, &kr) != 1) continue;
      std::string s;
      bool got = KeyRule(m, &kr, s);
      FreeMemRec(&kr);
      if (got) {
        out.push_back(s);
        return 1;
      }
    }
    return 0;
  }
};

// ProcNevelo: a leading article of the text at s[from..] enclosed in SORT_BEGIN_CH .. SORT_END_CH.
void MarkArticle(std::string& s, size_t from) {
  size_t blank = s.find(' ', from);
  // Without a blank there is no separate first word, and a blank right at from means an empty one.
  if (blank == std::string::npos || blank == from) return;
  std::string word = s.substr(from, blank - from);
  PWordInfo wl = Dbase_WordList(DbaseInfo, DbaseInfo ? DbaseInfo->SortWords : 255);
  if (!wl) return;
  for (const char* w : wl->words)
    if (w && xStrICmp(w, word.c_str()) == 0) {
      // The later position is filled first so that from stays valid. The end mark goes after the
      // blank, so the blank is enclosed with the article.
      s.insert(blank + 1, 1, char(SORT_END_CH));
      s.insert(from, 1, char(SORT_BEGIN_CH));
      return;
    }
}

// One sort item as prepared for joining; alts must hold at least one string, because the joining
// loop indexes it without a test.
struct Item {
  bool desc, markOnly, article;
  std::vector<std::string> alts;
};

}  // namespace

// A null function brings back the current date as the day used for ages.
void SetSortToday(TSortTodayFn fn) { TodayFn = fn; }

// Lets a definition be tested without making strings. A null or unreadable definition gives 0, as
// does one that names no secret field.
int SortDefCheck(const TDref* def) {
  if (!def) return 0;
  TDref dr;
  memcpy(&dr, def, sizeof dr);
  CAutoMr d;
  if (ReadDbRec(&d.Mr, &dr) != 0 || !d.Mr.DbRec) return 0;
  return DefinitionSecret(&d.Mr) ? SECRET_FIELD_ERR : 0;
}

// Returns how many strings fn accepted, or the negated SECRET_FIELD_ERR when the definition or an
// applied rule names a secret field. Null arguments and unreadable records give 0. No string is
// handed out before all items are collected, so a refusal comes before the first callback.
int MakeSortStrs(const TDref* rec, const TDref* def, TSortStrFn fn, void* par) {
  if (!rec || !def || !fn) return 0;
  TDref dr, rr;
  memcpy(&dr, def, sizeof dr);
  memcpy(&rr, rec, sizeof rr);
  CAutoMr d, r;
  if (ReadDbRec(&d.Mr, &dr) != 0) return 0;
  if (DefinitionSecret(&d.Mr)) return -SECRET_FIELD_ERR;
  if (ReadDbRec(&r.Mr, &rr) != 0) return 0;
  PMemRec m = &r.Mr;
  std::vector<Item> items;
  Run run;
  unsigned slots = SORT_MAX_STRINGS;
  unsigned n = IsRepSubType(FLD_TYPE(&d.Mr, SD_ITEMS)) ? GetRepNum(&d.Mr, SD_ITEMS) : 0;
  for (unsigned k = 0; k < n && items.size() < SORT_MAX_ITEMS && slots > 0; k++) {
    // An item that cannot be read keeps its place with default settings, so the items after it do
    // not move up.
    Item it{false, false, false, {}};
    TMemRec sub;
    if (GetSubR(&d.Mr, SD_ITEMS, k, &sub) == 1) {
      it.desc = GetByte(&sub, SI_DESC) != 0;
      it.markOnly = GetByte(&sub, SI_MARK_ONLY) != 0;
      it.article = GetByte(&sub, SI_ARTICLE) != 0;
      run.Item(m, &sub, slots, it.alts);
      FreeMemRec(&sub);
    }
    if (run.secret) return -SECRET_FIELD_ERR;
    // One empty alternative keeps the item in each combination without multiplying their number.
    if (it.alts.empty()) it.alts.push_back(std::string());
    slots -= std::min<unsigned>(slots, unsigned(it.alts.size()));
    items.push_back(std::move(it));
  }
  if (items.empty()) return 0;
  const bool dropEmpty = GetByte(&d.Mr, SD_EMPTY_OUT) != 0;
  std::vector<size_t> pos(items.size(), 0);
  int handed = 0;
  // Counts combinations tried, including those skipped as empty, so the loop is bounded even if
  // nothing is handed out.
  for (unsigned made = 0; made < SORT_MAX_STRINGS; made++) {
    std::string s;
    bool lastWrote = false;
    for (size_t j = 0; j < items.size(); j++) {
      const Item& it = items[j];
      size_t before = s.size();
      s += char(it.desc ? SORT_D_CH : SORT_A_CH);
      lastWrote = false;
      // The room is shared by all items: once the string has reached SORT_ITEM_ROOM, later items
      // add just their direction mark.
      if (before < SORT_ITEM_ROOM) {
        const std::string& alt = it.alts[pos[j]];
        if (!alt.empty()) {
          size_t room = SORT_ITEM_ROOM - before;
          std::string t = alt;
          Cut(t, room);
          size_t from = s.size();
          s += t;
          // The two article marks must still fit. With room 20 a text of 17 bytes passes (20 - 17
          // - 1 = 2), one of 18 does not; the first test keeps the subtraction from wrapping.
          if (it.article && room > t.size() + 1 && room - t.size() - 1 > 1) MarkArticle(s, from);
          s += char(SORT_X_CH);
          lastWrote = true;
        } else if (!it.markOnly) {
          s += char(SORT_X_CH);
          lastWrote = true;
        }
      }
    }
    if (!lastWrote) s += char(SORT_X_CH);
    s += char(SORT_A_CH);
    // Depends on strings handed out, not on combinations tried, so the first accepted string gets
    // '1' even if earlier ones were skipped.
    s += handed == 0 ? '1' : '0';
    if (s.size() >= SORT_BUF_LEN) s.resize(SORT_BUF_LEN - 1);  // never reached: items stop at 120
    bool skip = false;
    if (dropEmpty) {
      size_t i = 0;
      while (i < s.size() && (s[i] == SORT_A_CH || s[i] == SORT_D_CH || s[i] == SORT_X_CH)) i++;
      // Leading marks are passed over; if just the final digit is left, no item had text. A single
      // empty item gives A, X, A, '1': i stops at 3 of 4 and the string is skipped.
      skip = s.size() - i < 2;
    }
    if (!skip) {
      // A zero answer stops the run, and that string is not counted.
      if (fn(&rr, s.c_str(), par) == 0) break;
      handed++;
    }
    // Odometer: the last item fastest.
    size_t j = items.size();
    while (j > 0) {
      j--;
      // With 2 and 3 alternatives the positions run 0-0, 0-1, 0-2, 1-0, 1-1, 1-2; the wrap of the
      // first item then ends the run.
      if (++pos[j] < items[j].alts.size()) break;
      pos[j] = 0;
      if (j == 0) return handed;
    }
  }
  return handed;
}

// On success *out is a malloc'd string the caller must free; on every error it stays null. A
// record for which no rule gives a string answers erEMPTY_SZELET.
int MakeVfield(PMemRec mr, const TDref* vdef, char** out) {
  *out = nullptr;
  if (!mr || !mr->DbRec || !vdef) return erEMPTY_SZELET;
  TDref dr;
  memcpy(&dr, vdef, sizeof dr);
  CAutoMr d;
  if (ReadDbRec(&d.Mr, &dr) != 0) return erEMPTY_SZELET;
  if (DefinitionSecret(&d.Mr)) return SECRET_FIELD_ERR;
  Run run;
  unsigned n = IsRepSubType(FLD_TYPE(&d.Mr, VD_RULES)) ? GetRepNum(&d.Mr, VD_RULES) : 0;
  for (unsigned k = 0; k < n; k++) {
    TMemRec rule;
    if (GetSubR(&d.Mr, VD_RULES, k, &rule) != 1) continue;
    std::vector<std::string> strs;
    // A room of 1 stops the rule after its first string, the only one used.
    unsigned got = run.FieldRule(mr, &rule, 1, strs);
    FreeMemRec(&rule);
    // Must precede the test for a result, since a refused rule returns no strings and would
    // otherwise look like one that did not apply.
    if (run.secret) return SECRET_FIELD_ERR;
    if (got && !strs.empty()) {
      *out = static_cast<char*>(malloc(strs[0].size() + 1));
      if (!*out) return erMEM_ALLOC;
      memcpy(*out, strs[0].c_str(), strs[0].size() + 1);
      return 0;
    }
  }
  return erEMPTY_SZELET;
}
