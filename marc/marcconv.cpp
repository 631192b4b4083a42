// The field converters of the MARC export filler.
#include <cstring>

#include "imperr.h"
#include "labrec.h"
#include "marccharset.h"
#include "marcfillhun.h"
#include "marctables.h"
#include "mintanum.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvtls.h"
#include "qvunicode.h"
#include "qvuserstr.h"

// The fields of the catalogue's records that the conversions read.
using namespace minta;

namespace {
// Turns one catalogue value into the text of a MARC subfield. Convert receives a map entry and the
// value w, switches on the entry's conversion, edits w in place and returns 0, a follow-up code or
// an error code. A conversion that yields more than one subfield leaves one part in w and queues
// the others with SetPending. Some conversions work in sequence through members: Held carries text
// from one call to a later one, and ExpectDf is set for what comes next. The texts stay in the own
// character set, so the helpers step by character rather than by byte.
typedef std::string S;
const S kRepJoin("\x20\x25\x20");
const S kPartJoin("\x23\x20");
const S kNumMark("\xCA\xF8");
const S kNumClose("\xCA\xF8\x22");
const S kVolume("\x7A\xEC\x88");
const S kMarkA("\x42\xCB\x22\x9E\x22\x43");
const S kMarkB("\x42\xCA\x22\xA8\x22\x43");
const S kPub1("\xA7\x54\x8A\x56\xA8\x9C\x8E\x54\x72");
const S kPub2("\xCB\xF8\x78\xC4\xF8\xBC");
const S kFamily("\x6A\xCA\x54\x9E\x56\x72");
const S kTurnMark{char(USER2_XCH), char(OWN_NUMBER_SIGN & 0xFF)};  // a two-byte own code
const S kScheme("\xCB\xF8\x54\x9C\x9A\x78\x9E");
const S kExtent("\x20\x72\x68");
const S kThesis("\x73\x8E\xCA\xCA\xF8\x78\xC4\xD4\x56\x6A\x8E\xB2");
const S kNotes[6] = {S("\x69\x8E\x68\x9E\x8E\xB0\x8A\xC4"), S("\x89\x8E\x9E\xA6\xB0\x8A\xC4\x20"),
                     S("\x73\x8E\xCA\xF8\x9C\xB0\x8A\xC4"), S("\xD5\x54\xC4\xD4\x24"),
                     S("\xD5\x54\xC4\xD4\x22\x24"),         S("\xD5\x54\xC4\xD4\x54\x9E\xA6\x54")};
const uint8_t kClassLetters[28] = {0x54, 0x68, 0x6A, 0x72, 0x78, 0x88, 0x8A, 0x8C, 0x8E, 0x9A,
                                   0x9C, 0x9E, 0xA6, 0xA8, 0xB0, 0xBA, 0xC0, 0xC2, 0xC4, 0xCA,
                                   0xD4, 0xDA, 0xE6, 0xEC, 0xEE, 0xF0, 0xF2, 0xF8};
const size_t npos = S::npos;

// Character-wise walking of own-set texts (a code 0x100-0x1FF is USER2_XCH and its low byte).
size_t NextCh(const S& s, size_t p) {
  // An escape as the last byte counts as one character, so a walk never steps past the end of the
  // text.
  return (uint8_t(s[p]) == USER2_XCH && p + 1 < s.size()) ? p + 2 : p + 1;
}
// A plain byte search could stop on the low byte of a two-byte code. from must be a character
// start; past the end, npos included, it gives npos.
size_t Find(const S& s, uint8_t c, size_t from = 0) {
  for (size_t p = from; p < s.size(); p = NextCh(s, p))
    if (uint8_t(s[p]) == c) return p;
  return npos;
}
size_t FindStr(const S& s, const S& w, size_t from = 0) {
  if (w.empty()) return npos;
  for (size_t p = from; p < s.size(); p = NextCh(s, p))
    if (s.compare(p, w.size(), w) == 0) return p;
  return npos;
}
// Start of the character before p (p > 0, p a character start).
size_t PrevCh(const S& s, size_t p) {
  // Walks from the front because a byte seen from behind does not tell whether it is the second
  // half of a code. With a two-byte code at 1-2, PrevCh(s, 3) is 1.
  size_t q = 0, last = 0;
  while (q < p) {
    last = q;
    q = NextCh(s, q);
  }
  return last;
}
unsigned Chars(const S& s) {
  unsigned n = 0;
  for (size_t p = 0; p < s.size(); p = NextCh(s, p)) n++;
  return n;
}
void ReplaceCh(S& s, uint8_t from, uint8_t to, size_t start = 0) {
  for (size_t p = start; p < s.size(); p = NextCh(s, p))
    if (uint8_t(s[p]) == from) s[p] = char(to);
}
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

bool Has(PMemRec mr, unsigned fld) { return mr && GetFldAddrR(mr, fld, 0) != nullptr; }
// Counts up to the first occurrence without an address, and gives 0 for a null record.
unsigned Reps(PMemRec mr, unsigned fld) {
  if (!mr) return 0;
  unsigned n = 0;
  while (GetFldAddrR(mr, fld, n)) n++;
  return n;
}
S Txt(PMemRec mr, unsigned fld, unsigned rep = 0) {
  if (!mr) return S();
  const char* a = static_cast<const char*>(GetFldAddrR(mr, fld, rep));
  if (!a) return S();
  // The text ends at the first zero byte or at the field's size, whichever comes first. An absent
  // field also gives an empty string, so callers that must tell the two apart use Has.
  return S(a, strnlen(a, GetFldSizeR(mr, fld, rep)));
}
unsigned Df(PMemRec mr) { return mr ? _memrec_file(mr) : 0; }
S Joined(PMemRec mr, unsigned fld, const S& sep, unsigned from = 0) {
  S r;
  for (unsigned i = from; i < Reps(mr, fld); i++) {
    // An empty occurrence still gets its separator: occurrences "a", "" and "b" give a, two
    // separators, b.
    if (!r.empty() || i > from) r += sep;
    r += Txt(mr, fld, i);
  }
  return r;
}
S CodedText(unsigned value, unsigned row) {
  char buf[256];
  // The buffer is both input and output: its first byte carries the coded value in, and the text
  // is read back from its start.
  buf[0] = char(value);
  CodedValueText(buf, sizeof buf, row);
  return S(buf, strnlen(buf, sizeof buf));
}
S RefTextOwn(const TDref& ref) {
  const char* a = DrefToStr(&ref);
  S asc = a ? a : "";
  // Room for two bytes per character, since an own code can take an escape and a low byte, plus
  // the closing zero.
  std::vector<char> buf(asc.size() * 2 + 2);
  AsciiToUser(asc.c_str(), buf.data());
  return S(buf.data());
}
// True for one listed letter, or its code plus one, an optional second byte after 0xCA or 0xCB, an
// optional blank and exactly two digits. 0x55, blank, 1, 2 passes with p = 2 and size 4; a third
// digit fails the size test.
bool ShortClass(const S& w) {
  size_t p = 0;
  if (w.empty()) return false;
  uint8_t c = uint8_t(w[0]);
  bool letter = false;
  for (uint8_t l : kClassLetters) letter |= (c == l || c == l + 1);
  if (!letter) return false;
  p = 1;
  if ((c == 0xCA || c == 0xCB) && p < w.size() && (uint8_t(w[p]) == 0xF8 || uint8_t(w[p]) == 0xF9))
    p++;
  if (p < w.size() && w[p] == ' ') p++;
  return w.size() == p + 2 && IsDigit(uint8_t(w[p])) && IsDigit(uint8_t(w[p + 1]));
}
uint8_t FoldAscii(uint8_t c) { return (c >= 0x41 && c <= 0x5A) ? uint8_t(c + 0x20) : c; }
bool StartsFolded(const S& w, const S& word) {
  if (w.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++)
    if (FoldAscii(uint8_t(w[i])) != FoldAscii(uint8_t(word[i]))) return false;
  return true;
}
}  // namespace

// ---- Families -----------------------------------------------------------------------------------

void CFillHun::TitleU(S& w, unsigned tag) {
  size_t a = Find(w, 0x14);
  size_t b = a == npos ? npos : Find(w, 0x15, NextCh(w, a));
  if (b != npos) {
    // With 0x14 at byte 3 and 0x15 at byte 5, byte 4 becomes $u. The cut then also removes the
    // whole character before 0x14, which may be two bytes long.
    SetPending(0, w.substr(a + 1, b - a - 1), 0, int32_t(tag), 'u', npos, 0, false);
    w.resize(a == 0 ? b : PrevCh(w, a));
  }
  // Held was filled by an earlier mcCvHoldIf129 or mcCvHold134. It goes in front of the 245 text
  // and is cleared so that it is used once.
  if (tag == 245 && !Held.empty()) {
    w = Held + "\x22\x20" + w;
    Held.clear();
  }
}

void CFillHun::PersonalName(S& w, unsigned tag) {
  // Such a name stays whole in $a, and only the indicator marks it.
  if (FindStr(w, kFamily) != npos) {
    PendInd[0] = '3';
    return;
  }
  // A stored personal name turns at "#" (family name#forenames, the form the turned-name keys
  // read): the family name with a comma goes to $a, all the forenames to $j.
  size_t turn = FindStr(w, kTurnMark);
  if (turn != npos) {
    size_t fore = turn + kTurnMark.size();
    while (fore < w.size() && w[fore] == ' ') fore++;
    S family = w.substr(0, turn);
    while (!family.empty() && family.back() == ' ') family.pop_back();
    if (family.empty()) {
      w = w.substr(fore);
      PendInd[0] = '0';
    } else if (fore < w.size()) {
      SetPending(0, w.substr(fore), 0, int32_t(tag), 'j', npos, 0, false);
      w = family + S(1, char(OWN_COMMA));
      PendInd[0] = '1';
    } else {
      w = family;
      PendInd[0] = '0';
    }
    // Tested on what is left in w, after the split, so a hyphen in forenames sent to $j does not
    // count. It overrides the 0 or 1 set above.
    if (Find(w, OWN_HYPHEN) != npos) PendInd[0] = '2';
    return;
  }
  size_t blank = npos;
  size_t h = Find(w, OWN_COMMA);
  // The blank after the comma is preferred, so a family name of two words stays together. Without
  // a comma, or without a blank behind it, the first blank divides: "Kis, Anna" leaves "Kis," in w
  // and sends "Anna" to $j.
  if (h != npos) blank = Find(w, ' ', NextCh(w, h));
  if (blank == npos) blank = Find(w, ' ');
  if (blank != npos) {
    SetPending(0, w.substr(blank + 1), 0, int32_t(tag), 'j', npos, 0, false);
    w.resize(blank);
    PendInd[0] = '1';
  } else {
    PendInd[0] = '0';
  }
  if (Find(w, OWN_HYPHEN) != npos) PendInd[0] = '2';
}

void CFillHun::Qualifier(S& w, unsigned tag) {
  // Everything from the first full stop on is dropped here; QuotedParts is the conversion that
  // turns those pieces into $b.
  size_t q = Find(w, OWN_FULL_STOP);
  if (q != npos) w.resize(q);
  size_t a = Find(w, OWN_PAREN_OPEN), b = Find(w, OWN_PAREN_CLOSE);
  if (a == npos || b == npos) return;
  // For "Name (X)" $c gets "X" and w is cut to "Name", losing the character before the parenthesis
  // too. When the closing one comes first, $c takes all the text after the opening one.
  if (a < b) {
    SetPending(0, w.substr(a + 1, b - a - 1), 0, int32_t(tag), 'c', npos, 0, false);
    w.resize(a == 0 ? 0 : PrevCh(w, a));
  } else {
    SetPending(0, w.substr(a + 1), 0, int32_t(tag), 'c', npos, 0, false);
    w.resize(b);
  }
}

void CFillHun::QuotedParts(S& w, unsigned tag) {
  size_t q = Find(w, OWN_FULL_STOP);
  while (q != npos) {
    size_t next = Find(w, OWN_FULL_STOP, NextCh(w, q));
    S piece = w.substr(q + 1, (next == npos ? w.size() : next) - q - 1);
    // The first character after a full stop is skipped, so a piece needs at least two. "Name.
    // Dept. Unit" adds $b "Dept" and $b "Unit" at once, in text order, and w ends empty.
    if (Chars(piece) >= 2) {
      S out = ExportCharset(piece.substr(NextCh(piece, 0)));
      if (!out.empty()) AddSubfield(tag, 'b', out);
    }
    q = next;
  }
  w.clear();
}

// One stored value serves four conversions, each keeping its own part. Taking [ for
// OWN_BRACKET_OPEN, "111-1 [abcdef222-2]" gives "222 2" for a, where the mark and six characters
// are skipped, and "111 1" for z, where the character before the mark goes as well. h keeps only
// an asterisk and i the text in parentheses.
void CFillHun::Isbn(S& w, char which) {
  size_t b = Find(w, OWN_BRACKET_OPEN);
  switch (which) {
    case 'a':
      if (b != npos) {
        ReplaceCh(w, OWN_HYPHEN, ' ', b);
        size_t p = b;
        for (int k = 0; k < 7 && p < w.size(); k++) p = NextCh(w, p);
        // p is 7 characters after the mark only when six follow it.
        if (Chars(w.substr(b)) < 7) {
          w.clear();
          return;
        }
        w = w.substr(p);
        size_t e = Find(w, OWN_BRACKET_CLOSE);
        if (e != npos) w.resize(e);
      } else {
        ReplaceCh(w, OWN_HYPHEN, ' ');
        size_t e = Find(w, OWN_ASTERISK);
        if (e != npos) w.resize(e);
        e = Find(w, OWN_PAREN_OPEN);
        if (e != npos) w.resize(e);
      }
      break;
    case 'z':
      if (b == npos) {
        w.clear();
        return;
      }
      w.resize(b == 0 ? 0 : PrevCh(w, b));
      ReplaceCh(w, OWN_HYPHEN, ' ');
      break;
    case 'h': w = Find(w, OWN_ASTERISK) != npos ? S(1, char(OWN_ASTERISK)) : S(); break;
    case 'i': {
      size_t a = Find(w, OWN_PAREN_OPEN);
      if (a == npos) {
        w.clear();
        return;
      }
      w = w.substr(a + 1);
      size_t e = Find(w, OWN_PAREN_CLOSE);
      if (e != npos) w.resize(e);
      ReplaceCh(w, OWN_HYPHEN, ' ');
      break;
    }
  }
}

void CFillHun::Note5xx(S& w, int which) {
  int hit = -1;
  for (int i = 0; i < 6 && hit < 0; i++)
    if (StartsFolded(w, kNotes[i])) hit = i;
  // The three tests exclude each other, so a note survives in exactly one of 500, 504 and 505: no
  // known opening, openings 0 to 2, and openings 3 to 5.
  bool keep = which == 500 ? hit < 0 : which == 504 ? (hit >= 0 && hit <= 2) : hit >= 3;
  if (!keep) w.clear();
}

void CFillHun::Class(S& w, bool to930, bool scheme) {
  unsigned df = Df(CurRec);
  if (df != DF_DOK && df != DF_KOTET) {
    w.clear();
    return;
  }
  bool shortCode = ShortClass(w);
  // A number that ShortClass accepts survives only with to930 set, and other numbers only without
  // it, so the 930 and 084 conversions never both keep the same one.
  if (to930 != shortCode) w.clear();
  // The scheme is queued only when the number survived, so that no $2 stands without its class
  // number.
  if (scheme && !w.empty()) SetPending(0, kScheme, 0, 84, '2', npos, 0, false);
}

int CFillHun::TitleParts21(S& w) {
  w.clear();
  PMemRec r = CurRec;
  // A record with its own title is left to the other title conversions; this one serves records
  // whose title is made of parts.
  if (Has(r, DOK_CIM)) return 0;
  S b, c;
  bool f = false, lastOther = false;
  S partAuthors;
  unsigned n = GetRepNum(r, DOK_CIMRESZEK);
  for (unsigned i = 0; i < n; i++) {
    TMemRec sub;
    if (!GetSubR(r, DOK_CIMRESZEK, i, &sub)) {
      // The subrecord is released on the failed path as well as after use, so each turn of the
      // loop frees what it declared.
      FreeMemRec(&sub);
      continue;
    }
    if (Has(&sub, CIMRESZ_FELELOS)) f = true;
    for (unsigned k = 0; k < Reps(&sub, CIMRESZ_FELELOS); k++)
      partAuthors += (partAuthors.empty() ? "" : kRepJoin) + Txt(&sub, CIMRESZ_FELELOS, k);
    if (Has(&sub, CIMRESZ_CIM)) {
      // Part 0's title is left out of $b. Without subtitles, titles T0, T1 and T2 give T1,
      // separator, T2; with a subtitle S0 on part 0 they give S0, separator, T1, separator, T2,
      // because lastOther asks for the separator before T1.
      if (i >= 1) {
        if (i >= 2 || lastOther) b += "\x20\x3F\x20";
        b += Txt(&sub, CIMRESZ_CIM);
      }
      if (Has(&sub, CIMRESZ_ALCIM)) {
        if (i >= 1) b += "\x20\x24\x20";
        b += Joined(&sub, CIMRESZ_ALCIM, kRepJoin);
        lastOther = true;
      } else {
        lastOther = false;
      }
    }
    FreeMemRec(&sub);
  }
  if (Has(r, DOK_ALCIM)) b += "\x20\x24\x20" + Joined(r, DOK_ALCIM, kRepJoin);
  // The closing mark is added when the record or a part names someone responsible, which is also
  // when $c below can have content.
  if (f || Has(r, DOK_FELELOS)) b += "\x20\x3E";
  c = Joined(r, DOK_FELELOS, kRepJoin);
  // The record's own names come first in $c, and those gathered from the parts follow.
  if (!partAuthors.empty()) c += (c.empty() ? "" : kRepJoin) + partAuthors;
  if (!b.empty()) SetPending(0, b, 0, 245, 'b', npos, 0, false);
  if (!c.empty()) SetPending(1, c, 0, 245, 'c', npos, 0, false);
  return 91;
}

int CFillHun::TitleStatement21(S& w) {
  w.clear();
  PMemRec r = CurRec;
  if (Has(r, DOK_CIM)) return 0;
  S b, authors;
  bool f = false;
  unsigned n = 0;
  for (unsigned j = 0; j < GetRepNum(r, DOK_MUVEK); j++) {
    TMemRec sub;
    if (!GetSubR(r, DOK_MUVEK, j, &sub)) {
      FreeMemRec(&sub);
      continue;
    }
    if (Has(&sub, MURESZ_FELELOS)) f = true;
    for (unsigned k = 0; k < Reps(&sub, MURESZ_FELELOS); k++)
      authors += (authors.empty() ? "" : kRepJoin) + Txt(&sub, MURESZ_FELELOS, k);
    if (Has(&sub, MURESZ_CIM)) {
      if (!b.empty()) b += kRepJoin;
      b += Txt(&sub, MURESZ_CIM);
    } else {
      // n ends as the number of part titles in the last statement that has no title of its own,
      // and it chooses $b or $a below.
      n = 0;
      unsigned m = GetRepNum(&sub, MURESZ_RESZCIMEK);
      unsigned appended = 0;
      // Only the first statement skips its first part title. With parts P0, P1 and P2 there, b
      // becomes P1, separator, P2 and n is 3, so the text goes to $b.
      for (unsigned k = (j == 0 ? 1 : 0); k < m; k++) {
        TMemRec t;
        if (GetSubR(&sub, MURESZ_RESZCIMEK, k, &t) && Has(&t, CIMRESZ_CIM)) {
          // Every title after the first of this statement is separated as the later
          // statements separate theirs; the first joins what is already there.
          if (appended == 0) {
            if (!b.empty()) b += kRepJoin;
          } else {
            b += "\x20\x3F\x20";
          }
          b += Txt(&t, CIMRESZ_CIM);
          appended++;
        }
        FreeMemRec(&t);
      }
      n = m;
    }
    FreeMemRec(&sub);
  }
  if (f || Has(r, DOK_FELELOS)) b += "\x20\x3E";
  if (Has(r, DOK_ALCIM)) b += "\x20\x24";
  S c = Joined(r, DOK_FELELOS, kRepJoin);
  if (!authors.empty()) c += (c.empty() ? "" : kRepJoin) + authors;
  if (n != 0)
    SetPending(0, b, 0, 245, 'b', npos, 0, false);
  else if (!b.empty())
    SetPending(0, b, 0, 245, 'a', npos, 0, false);
  if (!c.empty()) SetPending(1, c, 0, 245, 'c', npos, 0, false);
  return 1008;
}

void CFillHun::Thesis21(S& w) {
  w.clear();
  // Nothing is written when the output record already has a 502, so a thesis note is not doubled.
  if (Df(CurRec) != 103 || Rec.Find(502)) return;
  if (!Has(CurRec, DOK_DISSZFOKOZAT) && !Has(CurRec, DOK_DISSZTIPUS) &&
      !GetLong(CurRec, DOK_DISSZDATUM) && !Has(CurRec, DOK_DISSZEV))
    return;
  w = kThesis;
  if (Has(CurRec, DOK_DISSZFOKOZAT)) w += kRepJoin + Txt(CurRec, DOK_DISSZFOKOZAT);
  if (Has(CurRec, DOK_DISSZTIPUS)) w += kRepJoin + Txt(CurRec, DOK_DISSZTIPUS);
  if (int32_t d = Has(CurRec, DOK_DISSZDATUM) ? GetLong(CurRec, DOK_DISSZDATUM) : 0) {
    // A zero date never gets here, and a date that yields no text adds no joiner either.
    const char* t = DateToStr(d);
    if (t && *t) w += kRepJoin + S(t);
  }
  if (Has(CurRec, DOK_DISSZEV)) w += kRepJoin + Txt(CurRec, DOK_DISSZEV);
}

void CFillHun::Build773g(S& w, int fld) {
  PMemRec r = CurRec;
  // Field 60 ranks before 50 and 50 before 52. The call for a lower field clears w when a higher
  // one is present, so the numbering is written once, by the highest. Held is not touched on this
  // path and waits for that call.
  if ((fld == 52 && (Has(r, 60) || Has(r, 50))) || (fld == 50 && Has(r, 60))) {
    w.clear();
    return;
  }
  S s[2];
  bool present[2] = {false, false}, close[2] = {false, false};
  // Only the first two occurrences of 51 are used, each through its field 48. One that does not
  // already contain kNumMark is marked to get kNumClose when it is appended.
  for (unsigned i = 0; i < 2; i++) {
    TMemRec sub;
    if (GetRepNum(r, 51) > i && GetSubR(r, 51, i, &sub) && Has(&sub, 48)) {
      s[i] = Txt(&sub, 48);
      present[i] = true;
      close[i] = FindStr(s[i], kNumMark) == npos;
    }
    FreeMemRec(&sub);
  }
  // Field 52 alone: the value is written once, between the qualifier marks of step 5.
  if (fld == 52) w.clear();
  if (fld == 60 && Has(r, 50)) {
    S t = Txt(r, 50);
    // Field 50 follows the value of 60 in the same subfield, because its own call gives way to 60
    // above.
    w += " " + t;
    if (FindStr(t, kNumMark) == npos) w += kNumClose;
  }
  if (fld == 50 && FindStr(w, kNumMark) == npos) w += kNumClose;
  for (unsigned i = 0; i < 2; i++) {
    if (!present[i]) continue;
    if (w.empty())
      w = s[i];
    else
      w += " " + s[i];
    if (close[i]) w += kNumClose;
  }
  if (Has(r, 52)) w += S(" \x40") + Txt(r, 52) + "\x41";
  // The blank is written even when Held is empty. Clearing Held afterwards keeps it out of the
  // next value.
  w += " " + Held;
  Held.clear();
}

int CFillHun::Copies() {
  if (!PeldanytIs) return 0;
  // Specpeldany is tested before MokkaExport and wins when both are set.
  if (Specpeldany) return 1061;
  if (!MokkaExport) return HarskPeldany ? 1057 : 0;
  if (!AltLibIdText.empty()) {
    SetPending(0, AltLibIdText, 0, 852, 'a', npos, 0, false);
    SetPending(1, AltLibIdText, 0, 852, 'b', npos, 0, false);
  }
  return 63;
}

void CFillHun::Split910(S& w) {
  // A value that begins with a blank is passed on unchanged.
  if (!w.empty() && w[0] == ' ') return;
  std::vector<S> items;
  size_t start = 0;
  while (items.size() < 6) {
    size_t blank = Find(w, ' ', start);
    if (blank == npos) {
      // The last item has no closing blank: it is kept whole (nothing of the text is lost).
      if (start < w.size()) items.push_back(w.substr(start));
      break;
    }
    S item = w.substr(start, blank - start);
    // The character before the blank is the separator and is dropped: "ab, cd, ef" gives "ab",
    // "cd" and "ef". PrevCh removes it whole when it is a two-byte code.
    if (!item.empty()) item.resize(PrevCh(item, item.size()));
    items.push_back(item);
    start = blank + 1;
  }
  if (items.empty()) return;
  // Items 1 to 5 take pending numbers 0 to 4, since item 0 stays in w.
  for (size_t k = 1; k < items.size(); k++)
    SetPending(unsigned(k - 1), items[k], 0, 910, 'a', npos, 0, true);
  w = items[0];
}

// ---- Dispatch -----------------------------------------------------------------------------------

int CFillHun::Convert(const TMapEntry& e, S& w) {
  PMemRec r = CurRec;
  const unsigned p0 = unsigned(e.Param[0]);
  switch (e.Conv) {
    case mcNone: return 0;
    case mcCode: {
      if (e.Effect == 'A' && !AuthRec) return 0;
      // A negative Df in the entry leaves ExpectDf as an earlier step set it.
      if (e.Df >= 0) ExpectDf = e.Df;
      if (e.Effect == 'B' && !w.empty() && w[0] != 0) BracketNext = true;
      if (e.Effect == 'S') SwitchRec = true;
      return e.Code;
    }
    case mcCvClear: w.clear(); return 0;
    case mcCv773gNumbering:
      // When one of these fields exists, the value is built by Build773g instead.
      if (Has(r, 60) || Has(r, 50) || Has(r, 52)) w.clear();
      return 0;
    case mcCvDropIf53:
      if (Df(r) == DF_SZEMELY && Has(r, SZEMELY_CIM)) w.clear();
      return 0;
    case mcCvHoldIf129:
      // Cleared for every record, so text held for an earlier one cannot reach this one's title.
      Held.clear();
      if (Df(r) == 129) {
        Held = w;
        w.clear();
      }
      return 0;
    case mcCvHold134:
      Held = Txt(r, DOK_CIMELOTAG);
      w.clear();
      return 91;
    case mcCvTitleU: TitleU(w, p0); return 0;
    case mcCvUniformTitle:
    case mcCvUniformQualifier: {
      size_t a = Find(w, OWN_PAREN_OPEN), b = Find(w, OWN_PAREN_CLOSE);
      // The parentheses must close the value and hold a language name. Both conversions use the
      // same test: the title keeps what stands before them and the qualifier what stands inside.
      // If it fails, the title stays whole and the qualifier is empty.
      bool ok = a != npos && b != npos && b > a && NextCh(w, b) == w.size() &&
                FindLanguageName(w.c_str(), w.c_str() + a + 1) != 0;
      if (e.Conv == mcCvUniformTitle) {
        if (ok) {
          w.resize(a);
          // The last byte is removed only when it is a character of its own; the low byte of a
          // two-byte code may also be 0x20.
          if (!w.empty() && w.back() == ' ' && PrevCh(w, w.size()) == w.size() - 1) w.pop_back();
        }
      } else {
        w = ok ? w.substr(a + 1, b - a - 1) : S();
      }
      return 0;
    }
    // The closing mark depends on what follows $a: 0x24 when the record has DOK_ALCIM, otherwise
    // 0x3F.
    case mcCvTitleA21: w += Has(r, DOK_ALCIM) ? "\x20\x24" : "\x20\x3F"; return 0;
    case mcCvTitleA21Linked:
      if (Has(r, DOK_ALCIM))
        w += "\x20\x24";
      else if (Has(r, DOK_FELELOS))
        w += "\x20\x3E";
      return 0;
    case mcCvTitleB21:
      // With title parts, TitleParts21 puts $b together, so this value must not appear as well.
      if (Has(r, DOK_CIMRESZEK)) {
        w.clear();
        return 0;
      }
      for (unsigned i = 1; i < Reps(r, DOK_ALCIM); i++) w += kRepJoin + Txt(r, DOK_ALCIM, i);
      if (Has(r, DOK_FELELOS)) w += "\x20\x3E";
      return 0;
    case mcCvTitleC21:
      // In these cases the names are gathered by TitleStatement21 or TitleParts21, which queue $c
      // themselves.
      if ((Has(r, DOK_MUVEK) && !Has(r, DOK_CIM)) || Has(r, DOK_CIMRESZEK)) {
        w.clear();
        return 0;
      }
      for (unsigned i = 1; i < Reps(r, DOK_FELELOS); i++) w += kRepJoin + Txt(r, DOK_FELELOS, i);
      return 0;
    case mcCvTitleParts21: return TitleParts21(w);
    case mcCvTitleStatement21: return TitleStatement21(w);
    case mcCvPersonalName: PersonalName(w, p0); return 0;
    case mcCvPersonalName400:
      PersonalName(w, 400);
      SetPending(1, "\xF2", 0, 400, 'w', npos, 0, false);
      return 0;
    case mcCvQualifier: Qualifier(w, p0); return 0;
    case mcCvQuotedParts: QuotedParts(w, p0); return 0;
    case mcCvRelators: {
      int code = p0 == 711 ? 1070 : p0 == 710 ? 1082 : 1002;
      int df = p0 == 711 ? 94 : p0 == 710 ? 52 : 53;
      if (HeldRec.DbRec) {
        w = Joined(&HeldRec, 49, kPartJoin);
        // Counted before the record is freed, because Reps reads from it. With at least one field
        // 48 the joined text is queued as $4 and w is emptied; with none it stays in w.
        unsigned b = Reps(&HeldRec, 48);
        FreeMemRec(&HeldRec);
        if (b) {
          SetPending(1, w, 0, int32_t(p0), '4', npos, int32_t(b), false);
          w.clear();
        }
      }
      ExpectDf = int16_t(df);
      return code;
    }
    case mcCvOpenYear: {
      // Only one to four digits get the mark: "1998" gains 0x3B, while an empty value, "1998-99"
      // or a longer number stays as it is.
      bool digits = !w.empty() && w.size() <= 4;
      for (char c : w) digits = digits && IsDigit(uint8_t(c));
      if (digits) w += "\x3B";
      return 0;
    }
    case mcCvSeeAlso:
      // The entry carries all three values: Param[0] is the tag, Param[1] the code returned and
      // Param[2] the character for $w.
      SetPending(0, S(1, char(e.Param[2])), 0, e.Param[0], 'w', npos, 0, false);
      return e.Param[1];
    case mcCvIsbnA: Isbn(w, 'a'); return 0;
    case mcCvIsbnZ: Isbn(w, 'z'); return 0;
    case mcCvIsbnH: Isbn(w, 'h'); return 0;
    case mcCvIsbnI: Isbn(w, 'i'); return 0;
    case mcCvIsbn21:
      Isbn(w, 'a');
      w += "\x20\x40" + CodedText(Has(r, DOK_KOTES) ? GetByte(r, DOK_KOTES) : 0, 0) + "\x41";
      return 0;
    case mcCvAfterAmp: {
      // Keeps the text behind the first OWN_EXCLAMATION; a value without one is unchanged.
      size_t a = Find(w, OWN_EXCLAMATION);
      if (a != npos) w = w.substr(a + 1);
      return 0;
    }
    case mcCv260Mark1: w = FindStr(w, kMarkB) != npos ? kMarkB : S(); return 0;
    case mcCv260Mark2: w = FindStr(w, kMarkA) != npos ? kMarkA : S(); return 0;
    case mcCv260Mark3: {
      size_t p = FindStr(w, kPub1);
      if (p == npos) p = FindStr(w, kPub2);
      if (p == npos) {
        w.clear();
        return 0;
      }
      // The opening bracket must be a whole character directly before the match, which PrevCh
      // confirms. The result always carries kPub1, even when kPub2 was the text found.
      bool br = p > 0 && uint8_t(w[p - 1]) == OWN_BRACKET_OPEN && PrevCh(w, p) == p - 1;
      w = br ? "\x42" + kPub1 + "\x22\x43" : kPub1 + "\x22";
      return 0;
    }
    case mcCvExtent:
      w += kExtent;
      for (unsigned i = 0; i < Reps(r, DOK_TERJEDELEM); i++) w += " " + Txt(r, DOK_TERJEDELEM, i);
      return 0;
    case mcCvExtentMore:
      // Gives way when DOK_TERJEDELEM2 is present; otherwise it adds the occurrences from 1 on.
      if (Has(r, DOK_TERJEDELEM2)) {
        w.clear();
        return 0;
      }
      for (unsigned i = 1; i < Reps(r, DOK_TERJEDELEM); i++) w += " " + Txt(r, DOK_TERJEDELEM, i);
      return 0;
    case mcCvMaterial:
      w = w.empty() ? S() : CodedText(uint8_t(w[0]), 1);
      if (Has(r, DOK_TIPUSKIEG)) w += kPartJoin + Txt(r, DOK_TIPUSKIEG);
      return 0;
    case mcCvCodeText: w = w.empty() ? S() : CodedText(uint8_t(w[0]), p0); return 0;
    case mcCvNote500: Note5xx(w, 500); return 0;
    case mcCvNote504: Note5xx(w, 504); return 0;
    case mcCvNote505: Note5xx(w, 505); return 0;
    case mcCvClass930: Class(w, true, false); return 0;
    case mcCvClass930Scheme: Class(w, true, true); return 0;
    case mcCvClass084: Class(w, false, false); return 0;
    case mcCvClass084Scheme: Class(w, false, true); return 0;
    case mcCvLanguages: {
      S codes;
      char first[4] = {0, 0, 0, 0};
      int rc = LanguageNamesToCodes(w.c_str(), codes, first);
      // The first language found is kept for the record and later values do not replace it.
      if (Lang.empty() && first[0]) Lang = S(first, strnlen(first, 3));
      w = codes;
      if (rc < 0) return IMP_ERR_FIELD;
      return 0;
    }
    case mcCvThesisStart:
      if (Df(r) != 103) return 0;
      // Held becomes a template with ";;;" as the insertion point for the calls that follow. Type
      // T and year 1999 give "T ;;; 1999".
      if (Has(r, DOK_DISSZTIPUS)) Held = Txt(r, DOK_DISSZTIPUS) + " ;;;";
      if (Has(r, DOK_DISSZEV)) Held += " " + Txt(r, DOK_DISSZEV);
      return 1012;
    case mcCvThesisAdd: {
      size_t p = Held.find(";;;");
      // New text goes directly behind the marker, ahead of what was added before: adding X gives
      // "T ;;; X 1999".
      if (p != npos) Held.insert(p + 3, " " + w);
      w.clear();
      return 0;
    }
    case mcCvThesisJoin: {
      size_t p = Held.find(";;;");
      if (p == npos) return 0;
      S rest = Held.substr(p + 3);
      // The marker is replaced by ";" and this value, and the collected rest follows 0x23. With w
      // = P the example ends as "T ; P", 0x23, " X 1999". Without a marker w is returned
      // unchanged.
      S mid = S(";") + " " + w;
      if (!rest.empty()) mid += "\x23" + rest;
      w = Held.substr(0, p) + mid;
      Held.clear();
      return 0;
    }
    case mcCvThesis21: Thesis21(w); return 0;
    case mcCvHostLink:
      // These two types hand over to code 62 instead of writing LinkRef's text.
      if (Df(r) == 129 || Df(r) == 130) {
        ExpectDf = 62;
        return 62;
      }
      ExpectDf = -2;
      w = RefTextOwn(LinkRef);
      return 0;
    case mcCvPartLink:
      switch (Df(r)) {
        case 127:
        case 128:
        case 129:
        case 131:
        case 132:
        case 136:
          // For these six types the link is left empty; the others write LinkRef's text.
          w.clear();
          ExpectDf = -2;
          return 0;
      }
      ExpectDf = -2;
      w = RefTextOwn(LinkRef);
      return 0;
    case mcCvRefText:
      ExpectDf = -2;
      w = RefTextOwn(LinkRef);
      return 0;
    case mcCvDates008:
      if (r && _memrec_rt(r) == 92) SetDates008(w, Out008);
      return 0;
    case mcCv773g: Build773g(w, int(p0)); return 0;
    case mcCv773gFrom60:
      // Build773g expects a finished 60 value, so 0x22 closes it first and kVolume is added if
      // missing. A value of "5" becomes "5", 0x22, kVolume, 0x22.
      if (w.empty() || w.back() != '\x22') w += "\x22";
      if (FindStr(w, kVolume) == npos) w += kVolume + "\x22";
      Build773g(w, 60);
      return 0;
    case mcCvCopies: return Copies();
    case mcCvCopyFlags: {
      unsigned v = w.empty() ? 0 : uint8_t(w[0]);
      w = Specpeldany ? CodedText(v, 4) : S(v ? "000000001" : "111001110");
      return 0;
    }
    case mcCvShelfMark:
      if (Has(r, 90)) w += " " + Txt(r, 79);
      return 0;
    case mcCvLocationText:
      w += kPartJoin + Txt(r, 45) + " " + Txt(r, 44) + kPartJoin + Txt(r, 43);
      return 0;
    case mcCvAltLibPrefix:
      if (MokkaExport && !AltLibIdText.empty()) w = AltLibIdText + "\x3E" + w;
      return 0;
    case mcCvSeriesVolume:
      // The volume moves to $v of the series field that fits the flavour, and w is emptied so that
      // it is not written twice.
      SetPending(0, w, 0, Marc21 ? 490 : 440, 'v', npos, 0, false);
      w.clear();
      return 0;
    case mcCvSplit910: Split910(w); return 0;
    default: return 0;
  }
}

void CFillHun::LinkedRecordId(const TDref& ref, unsigned tag) {
  unsigned rt = _dref_rt(&ref);
  const char* t = DrefToStr(&ref);
  S text = t ? t : "";
  // With RecAzon set this branch always ends the call: five record types get $0 under the caller's
  // tag and others get nothing, so the copy identifiers below are not queued.
  if (RecAzon) {
    if (rt == 57 || rt == 62 || rt == 63 || rt == 65 || rt == 92)
      SetPending(2, text, 0, int32_t(tag), '0', npos, 0, false);
    return;
  }
  if (MokkaExport && rt == RT_PELDANY) {
    // Numbers 2 to 4 leave 0 and 1 free for the 852 $a and $b that Copies queues.
    SetPending(2, text, 0, 852, 't', npos, 0, false);
    SetPending(3, text, 0, 876, 'a', npos, 0, false);
    SetPending(4, text, 0, 876, 't', npos, 0, false);
  }
}
