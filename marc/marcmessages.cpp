// Analyser messages: the message table and the formatter (see marcanalyser.h).
//
// The formatter walks the conversion specifications of a message text and substitutes typed
// parameters one by one; it never hands a parameter list to a varargs call whose types it does
// not know.  Texts are ISO-8859-2 (narrow literals of this code base).
#include <cstdio>
#include <cstring>

#include "marcanalyser.h"

// Turns numeric message codes with typed parameters into printable lines. FormatMarcMessages looks
// a code up in this table, drops messages below the requested level, and joins the level name, the
// code in hex and the text, which FormatMarcText fills in. An entry holds level, code and text.
// Parameters are matched to the conversions of a text by position alone, so a reworded text must
// keep its conversions in the same order and of the same kind as the code raising the message
// supplies them. The functions keep no state between calls.
const TMarcMessageDef g_marcMessages[] = {
    {1, 1, "kötelező mező lenne (%03d hívójel)"},
    {1, 2, "nem ismételhető mező (%03d hívójel)"},
    {0, 3, "ismeretlen mező (%03d hívójel)"},
    {0, 4, "ismeretlen 1. indikátor: '%c' (%03d hívójel %d. ism.)"},
    {0, 5, "ismeretlen 2. indikátor: '%c' (%03d hívójel %d. ism.)"},
    {0, 6, "nem ismételhető almezőazonosító: $%c (%03d hívójel %d. ism.)"},
    {0, 7, "ismeretlen almezőazonosító: $%c (%03d hívójel %d. ism.)"},
    {0, 8, "elavult almezőazonosító: $%c (%03d hívójel %d. ism.)"},
    {0, 9, "rossz jel: '%c' (%03d hívójel %d. pozíció)"},
    {2, 16, "közös rekordnak nem lehet példánya"},
    {3, 17, "Varkonaből származó rekord"},
    {3, 18, "Marc típus: %s"},
    {3, 10, "Ansel: %d, Utf8: %d, ISO2: %d, 852: %d"},
    {3, 11, "Kódkészlet: bizonytalan (852 == Iso2 == %d)"},
    {3, 12, "Kódkészlet: %s (előző rekord alapján)"},
    {3, 13, "Kódkészlet: %s (%d betű alapján)"},
    {3, 14, "%s rekord"},
    {3, 15, "Dokjelleg: %s %s rekord %s"},
    {1, 21, "hiányzik ez a mező: %d"},
    {0, 22, "az első előfordulás nem %stétel (%03d hívójel)"},
    {0, 23, "kellene %stétel is (%03d hívójel)"},
    {0, 24, "csak %stétel lehet (%03d hívójel)"},
    {1, 25, "csak az egyik lehet: %d, %d, %d, %d"},
    {1, 42, "csak az egyik lehet: %d, %d, %d"},
    {1, 43, "csak az egyik lehet: %d, %d"},
    {3, 27, "Szerzőség: %s%s%s"},
    {0, 32, "egynél több %stétel kellene (%03d hívójel)"},
    {1, 33, "ismeretlen típusú rekord"},
    {1, 34, "kapcsolat nélküli kötetjelzés (%03d hívójel %d. ism.)"},
    {1, 35, "%03d mező $w és $%c nélkül (%03d hívójel %d. ism.)"},
    {0, 36, "kapcsolatjelölő nem lehet %d (%03d hívójel %d. ism.)"},
    {1, 37, "csak egy ismétlődése lehet (%03d hívójel)"},
    {1, 38, "hiányzó kötetjelzés (%03d hívójel $v almező)"},
    {1, 39, "nincs kötete (%03d hívójel $w almező)"},
    {1, 40, "fölösleges kötetjelzés (787 hívójel $v almező)"},
    {0, 41, "főtételnek nem lehet 1-nél nagyobb kapcsolatjelölője (%03d hívójel %d. ism.)"},
    {0, 48, "csak közreműködői %stétel lehet (%03d hívójel)"},
    {0, 49, "vezetéknévben nem lehet szóköz és kötőjel (%d hívójel %d. ism.)"},
    {0, 50, "összetett név szóköz és kötőjel nélkül (%d hívójel %d. ism.)"},
    {0, 51, "több a rendezésből kihagyandó karakterek száma, mint %d (%d hívójel %d. ism.)"},
    {0, 52, "a rendezésből kihagyandó karakterek száma nem %d (%d hívójel %d. ism.)"},
    {1, 53, "második szerzőségi közlés első nélkül (%d hívójel %d. ism.)"},
    {1, 54, "alárendelt testület fölérendelt nélkül (%d hívójel %d. ism.)"},
    {1, 55, "egységesített cím (730 hívójel) cím nélkül (740)"},
    {1, 56, "a kapcsolatjelölő értéke (%d) nem lehet nagyobb a 740-esek számánál (%d)"},
    {0, 57, "igazi egy mű több szerzőtől (%03d hívójel %d. ism.)"},
    {1, 64, "vegyes gyűjteménynél kötelező a kapcsolatjelölő (%03d hívójel %d. ism.)"},
    {1, 65, "gyűjteménynél kötelező a kapcsolatjelölő (%03d hívójel %d. ism.)"},
    {0, 66, "társszerzős, de nincs 100-as (%03d hívójel %d. ism.)"},
    {1, 67, "az egységesített cím miatt kötelező a kapcsolatjelölő (%03d hívójel %d. ism.)"},
    {1, 68, "minden mezőbe kötelező a kapcsolatjelölő (740 hívójel)"},
    {1, 69, "feltételesen kötelező a $a almező (%03d hívójel %d. ism.)"},
    {0, 70, "243-as mező 100-as nélkül (243 hívójel)"},
    {0, 71, "CFG-ben: %s, rekordban: %s"},
    {1, 72, "több kötetjelzés (%03d hívójel $v almező)"},
    {1, 73, "rekordfej hiba, hibás a mutató térképe: '4500' helyett '%.4s'"},
    {1, 80, "ismeretlen kódolt mező: '%s' (%03d hívójel $%c almező)"},
    {1, 81, "ismeretlen nyelvkód: '%.*s' (%03d hívójel $%c almező)"},
    {1, 82, "ismeretlen tárgycsoport kód: '%c' (%03d hívójel %d pozíció)"},
    {1, 83, "rekordfej hiba, rossz rekordállapot kód: '%c'"},
    {1, 84, "rekordfej hiba, rossz rekordtípus kód: '%c'"},
    {1, 85, "rekordfej hiba, rossz bibliográfiai szint: '%c'"},
    {1, 86, "rekordfej hiba, 'z ' helyett '%.4s'"},
    {1, 87, "rekordfej hiba, hibás hosszleíró: '22' helyett '%.2s'"},
    {0, 88, "rossz jel: '%c' (%03d hívójel %d. ism. $%c almező %d. ism.)"},
    {0, 89, "hibás ellenőrzőszám: '%c' (%03d hívójel %d. ism. $%c almező %d. ism.) helyes: '%c'"},
    {0, 90, "ismeretlen nyelvkód: '%.*s' (%03d hívójel %d. pozíció)"},
    {0, 96, "hibás az ISBN hossza: %d (%03d hívójel %d. ism. $%c almező %d. ism.)"},
    {0, 97, "rossz helyen van az 'X' (%03d hívójel %d. ism. $%c almező %d. ism.)"},
    {0, 98, "elavult mezô (%03d hívójel)"},
    {1, 99, "ha nincs 740, 730 sem lehet (730 hívójel)"},
    {1, 100, "sorozat rekord, de a bibliográfiai szintje nem 's'"},
    {0, 101, "ismeretlen könyvtárkód: '%s' (%03d hívójel %d. ism.)"},
    {1, 102, "%03d-es mező a rekordfeji rekordkapcsolat jelzése nélkül"},
    {0, 103, "nem sorozat rekord, nem lehet benne %03d hívójel"},
    {0, 104, "nem tartalmaz számot (%03d hívójel %d. ism. $%c almező %d. ism.)"},
    {0, 105, "nincs megadva a rendezésből kihagyandó karakterek száma (%03d hívójel %d. ism.)"},
    {0, 112, "van $2 almező, pedig a 2. indikátor nem '7' (%03d hívójel %d. ism.)"},
    {0, 113, "nincs $2 almező, pedig a 2. indikátor '7' (%03d hívójel %d. ism.)"},
    {0, 114, "ismeretlen forrásjegyzék-kód: '%s' (%03d hívójel %d. ism.)"},
    {0, 115, "a mező hossza %d helyett %d (%03d hívójel)"},
    {0, 153, "alkotó foglalkozás"},
    {1, 176, "dupla almezőjel (%03d. hívójel)"},
    {1, 177, "dupla mezőjel (%03d. hívójel)"},
    {1, 178, "Indikátorhossz: %d helyett '%c', almezőazonosító hossz: %d helyett '%c'"},
    {1, 179,
     "Mezőhossz rész: %d helyett '%c', kezdőkarakter: %d helyett '%c', AlkLen: 0 helyett '%c', "
     "fenntartott: 0 helyett '%c'"},
    {2, 180, "sikertelen a Hunmarc állomány olvasása"},
    {2, 181, "csonka rekord az állomány végén"},
    {0, 182, "üres mező (%03d. hívójel)"},
    {1, 183, "nagy mező (%03d. hívójel, %u hossz)"},
    {1, 184, "ProcFields() hiba %d"},
    {1, 185, "túl sok mezőismétlődés (%d hívójel)"},
    {1, 186, "mező elcsúszás (%d)"},
    {1, 187, "a tényleges rekordhossz (%d) eltér a névlegestől (%d)"},
    {1, 188, "soremelés az előző rekord végén"},
    {1, 189, "a %s csak szám lehet (%03d hívójel)"},
    {1, 190, "a rekordhossz által kijelölt helyen nincs rekordhatárjel"},
    {1, 191, "egyáltalán nincs rekordhatárjel"},
    {1, 192, "soremelés a rekord végén"},
    {2, 193, "túl nagy vagy túl kicsi rekord (%lu byte)"},
    {0, 194, "nagy rekord (%lu byte) - TALMERI kihagyná"},
    {0, 195, "a %s nem lehet 0 (%03d hívójel)"},
    {0, 196, "rossz tételhosszak"},
    {0, 197, "nincs MEZOJEL a tételleírók után"},
    {1, 161, "üres mező (%03d. hívójel)"},
    {1, 162, "hiányzó indikátor (%03d. hívójel)"},
    {1, 163, "üres almező (%03d. hívójel)"},
    {1, 164, "Ismeretlen a rekord állapota"},
    {1, 165, "Ismeretlen a dokumentum jellege"},
    {1, 166, "Ismeretlen a bibliográfiai szint"},
    {0, 167, "nagy mező (%u byte, %3.3s hívójel)"},
    {0, 168, "üres mező (%3.3s hívójel)"},
};
// sizeof needs the complete array, so the count is taken here beside the definition. The assertion
// after it stops the build until its number is changed along with the table.
const unsigned g_marcMessageCount = sizeof g_marcMessages / sizeof g_marcMessages[0];
static_assert(sizeof g_marcMessages / sizeof g_marcMessages[0] == 112, "112 message definitions");

// Scans from the start because the entries are not in code order (18 stands before 10, 197 before
// 161), so a binary search would miss some. If a code were entered twice the first entry would
// win. An unknown code gives nullptr, which the caller has to test.
const TMarcMessageDef* FindMarcMessage(int32_t code) {
  for (unsigned i = 0; i < g_marcMessageCount; ++i)
    if (g_marcMessages[i].code == code) return &g_marcMessages[i];
  return nullptr;
}

// A level outside 0 to 3 gives an empty string, so the result can be appended without a test. The
// names end in a space because the hex code follows directly.
const char* GetMessageLevelName(int32_t level) {
  static const char* const names[4] = {"#HM0-Info ", "#HM1-Hiba ", "#HM2-Hiba ", "#HM3-Info "};
  return level >= 0 && level < 4 ? names[level] : "";
}

namespace {
// One conversion with one typed value, at its full length.
template <typename T>
std::string One(const std::string& spec, T value) {
  // The first call only measures: with a null buffer snprintf returns the length without the
  // terminating NUL. The spec must hold exactly one conversion and T must be the type it reads,
  // since the compiler cannot check a format built at run time.
  int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  // Covers both a failed conversion (negative) and an empty result, such as %s with an empty text.
  if (n <= 0) return std::string();
  std::string s(size_t(n) + 1, '\0');
  std::snprintf(&s[0], s.size(), spec.c_str(), value);
  // The extra byte was room for the NUL that snprintf writes; it must not stay in the string, or
  // it would end up inside the message line.
  s.resize(size_t(n));
  return s;
}
}  // namespace

// Copies plain characters and rebuilds each conversion as a small spec of its own, which One
// prints with a single value of a known type. A missing parameter or one of the wrong kind makes
// that conversion print nothing, while the rest of the text still comes out. For example "(%03d)"
// with 45 gives the spec "%03d" and the output "(045)".
std::string FormatMarcText(const char* format, const std::vector<TMarcMsgParam>& params) {
  std::string out;
  size_t next = 0;
  auto take = [&](const TMarcMsgParam** p) {
    *p = next < params.size() ? &params[next] : nullptr;
    // Advances even when the list has run out, so later requests get null as well.
    ++next;
  };
  for (const char* f = format; *f;) {
    if (*f != '%') {
      out += *f++;
      continue;
    }
    if (f[1] == '%') {
      out += '%';
      f += 2;
      continue;
    }
    // %[flags][width|*][.precision|*][length]conversion
    const char* start = f++;
    std::string spec = "%";
    while (*f && std::strchr("-+ 0#", *f)) spec += *f++;
    // Cleared when a star finds no usable number. Parsing still runs to the end of the conversion,
    // so that f lands behind it and the value parameter is consumed; only the output is dropped.
    bool ok = true;
    auto number = [&](std::string& s) {
      if (*f == '*') {
        const TMarcMsgParam* p;
        take(&p);
        if (!p || p->kind == MARC_PARAM_TEXT) {
          ok = false;
        } else {
          int v = p->value;
          if (v < -4096) v = -4096;  // bound what a stored number can ask for
          if (v > 4096) v = 4096;
          // The number is written into the spec as digits in place of the star, so One never needs
          // a second argument. A negative width becomes the minus flag, as in printf: "%*d" with
          // -5 turns into "%-5d", left-aligned.
          s += std::to_string(v);
        }
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') s += *f++;
      }
    };
    number(spec);
    if (*f == '.') {
      spec += *f++;
      number(spec);
    }
    // Length letters are read but not copied to the spec. An l is added back later, together with
    // a value widened to match; an h is dropped, so the number prints at its full int size.
    bool isLong = false;
    while (*f == 'l' || *f == 'h') isLong |= (*f++ == 'l');
    char conv = *f;
    // The text ended inside a conversion, as in "50%": the unfinished piece is kept as written.
    // This test must come before the strchr calls below, because strchr also finds the terminating
    // NUL and would treat the end of the text as a known conversion.
    if (!conv) {
      out.append(start);
      break;
    }
    ++f;
    const TMarcMsgParam* p = nullptr;
    // Stars have taken their parameters by now, so a width or precision precedes its value in the
    // list: "%.*s" with 3 and "english" becomes "%.3s" and prints "eng". The parameter is taken
    // even if ok is false, which keeps the following conversions aligned with theirs.
    if (std::strchr("diuxXcs", conv)) take(&p);
    if (std::strchr("diuxX", conv)) {
      if (ok && p && p->kind != MARC_PARAM_TEXT) {
        if (isLong) spec += 'l';
        spec += conv;
        const bool sign = conv == 'd' || conv == 'i';
        // The argument must have exactly the type the spec reads, and long may be wider than the
        // stored 32 bits. For %lu the value passes through uint32_t first, so that a negative
        // number is not sign-extended: -1 prints as 4294967295.
        if (isLong)
          out += sign ? One(spec, long(p->value))
                      : One(spec, static_cast<unsigned long>(uint32_t(p->value)));
        else
          out += sign ? One(spec, int(p->value)) : One(spec, unsigned(p->value));
      }
    } else if (conv == 'c') {
      // A NUL character would end the line for every reader of it: it is left out.
      if (ok && p && p->kind != MARC_PARAM_TEXT && uint8_t(p->value) != 0)
        out += One(spec + 'c', int(static_cast<unsigned char>(p->value)));
    } else if (conv == 's') {
      // A number is never handed to %s, which would read it as a pointer. Precision counts bytes,
      // which equal characters in the single-byte encoding of these texts.
      if (ok && p && p->kind == MARC_PARAM_TEXT) out += One(spec + 's', p->text.c_str());
    } else {
      out.append(start, size_t(f - start));  // not a conversion of ours: kept as written
    }
  }
  return out;
}

// Appends to out without clearing it, so lines from several calls can be gathered. Message 181,
// for example, becomes "#HM2-Hiba B5 " followed by its text.
void FormatMarcMessages(const std::vector<TMarcMessage>& messages, std::vector<std::string>& out,
                        int32_t minLevel) {
  for (const TMarcMessage& m : messages) {
    const TMarcMessageDef* def = FindMarcMessage(m.code);
    // A code without a table entry counts as level 0, so any minLevel above 0 hides it.
    int32_t level = def ? def->level : 0;
    if (level < minLevel) continue;
    char head[32];
    // At least two hex digits: 9 gives "09" and 181 gives "B5". A 32-bit code needs at most eight,
    // so the buffer cannot be outgrown.
    std::snprintf(head, sizeof head, "%02X ", unsigned(m.code));
    std::string line = GetMessageLevelName(level);
    line += head;
    if (def) {
      // Works on a copy, because the list is padded with zeros to six, the most that any text in
      // the table takes (89 and 179). A parameter left out then shows as 0 for %d and as nothing
      // for %c or %s.
      std::vector<TMarcMsgParam> params = m.params;
      while (params.size() < 6) params.push_back(MNum(0));
      line += FormatMarcText(def->text, params);
    } else {
      // The code printed in the head is the only trace of such a message, since its parameters are
      // not shown.
      line += "Nincs meg a hibaszöveg!";
    }
    out.push_back(line);
  }
}
