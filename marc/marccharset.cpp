// Exchange code-page converters (see marccharset.h; tables in marctables.h).
//
// Writing, per own code c (one byte, or 0x03 and the low byte for 0x100-0x1FF):
//   ISO-8859-2 / 852: controls 1-30 dropped; the special list (ISO: not for the own comma,
//   apostrophe and asterisk; 852: not for codes up to 0x20); the own set's ISO byte (852: only
//   when ASCII); for a letter without a byte, in either plane, its base letter
//   (g_marcBaseLetter: è -> e, ø -> o, ō -> o); else nothing.  The own set places accented forms
//   after their base letter, but not in order of likeness, so the nearest code below is no
//   fallback (è would become é).
//   ANSEL: controls 1-0x21 (not 0x1F) as one blank (none after a blank); a MARC-8 single byte; a
//   combining mark and the base letter; the ISO byte when ASCII; the same fallback; else nothing.
//   UTF-8: controls 1-30 dropped; the ten groups; else the character's own UTF-8 sequence; "*"
//   for a code without a character (private-use images included).
#include "marccharset.h"

#include <cstring>
#include <vector>

#include "marctables.h"
#include "qvunicode.h"
#include "qvuserstr.h"

namespace {

// Steps through an own-set text: the next code, 0 at the end.
struct OwnReader {
  const unsigned char* p;
  const unsigned char* end;
  explicit OwnReader(const std::string& s)
      : p(reinterpret_cast<const unsigned char*>(s.data())), end(p + s.size()) {}
  unsigned Next() {
    if (p >= end || *p == 0) return 0;
    unsigned b = *p++;
    if (b != USER2_XCH) return b;
    if (p >= end || *p == 0) return 0;  // a lone escape ends the text
    return 0x100u + *p++;
  }
};

void PutOwn(std::string& out, unsigned code) {
  if (code == 0) return;
  if (code >= 0x100) {
    out += char(USER2_XCH);
    out += char(code & 0xFF);
  } else {
    out += char(code);
  }
}

struct SpecialPage {
  const TMarcSpecialChar* list;
  unsigned count;
  bool is852;
};

const SpecialPage kIso = {g_marcIsoSpecial, g_marcIsoSpecialCount, false};
const SpecialPage k852 = {g_marc852Special, g_marc852SpecialCount, true};

// The byte of c in the page without the fallback; 0 when none.  *listed is set when the special
// list decided (a listed code with byte 0 is dropped, not fallen back).
unsigned PlainByte(const SpecialPage& pg, unsigned c, bool* listed) {
  *listed = false;
  bool useList = pg.is852 ? c > 0x20 : (c != OWN_COMMA && c != OWN_APOSTROPHE && c != OWN_ASTERISK);
  if (useList) {
    for (unsigned i = 0; i < pg.count; ++i) {
      if (pg.list[i].code == c) {
        *listed = true;
        return pg.list[i].byte;
      }
    }
  }
  unsigned a = UserToAsciiCh(c);
  if (pg.is852 && a >= 0x80) a = 0;  // an ISO byte is another character in 852
  return a;
}

std::string InternalToSpecial(const std::string& text, const SpecialPage& pg) {
  std::string out;
  OwnReader r(text);
  while (unsigned c = r.Next()) {
    if (c >= 1 && c <= 30) continue;  // controls (the escape never reaches here)
    bool listed = false;
    unsigned b = PlainByte(pg, c, &listed);
    if (b == 0 && !listed && g_marcBaseLetter[c] != 0) {
      bool l2 = false;
      b = PlainByte(pg, g_marcBaseLetter[c], &l2);
    }
    if (b) out += char(b);
  }
  return out;
}

// ANSEL bytes of one code without the fallback (empty: none).
std::string AnselPlain(unsigned c) {
  for (unsigned i = 0; i < g_anselSinglesCount; ++i)
    if (g_anselSingles[i].code == c) return std::string(1, char(g_anselSingles[i].byte));
  for (unsigned i = 0; i < g_anselMarkedCount; ++i) {
    const TAnselMarked& m = g_anselMarked[i];
    if (m.code == c) return std::string{char(m.mark), char(m.base)};
    if (m.code + 1u == c) return std::string{char(m.mark), char(m.base - 0x20)};
  }
  unsigned a = UserToAsciiCh(c);
  if (a >= 0x20 && a < 0x7F) return std::string(1, char(a));  // MARC-8 basic Latin is ASCII
  if (a == 0x0A) return std::string(1, char(a));
  return std::string();
}

}  // namespace

std::string InternalToIso(const std::string& text) { return InternalToSpecial(text, kIso); }
std::string InternalTo852(const std::string& text) { return InternalToSpecial(text, k852); }

std::string InternalToAnsel(const std::string& text) {
  std::string out;
  OwnReader r(text);
  unsigned prev = 0;
  while (unsigned c = r.Next()) {
    if (c >= 1 && c <= 0x21 && c != 0x1F) {
      if (prev != 0x20) out += ' ';
    } else {
      std::string s = AnselPlain(c);
      if (s.empty() && g_marcBaseLetter[c] != 0) s = AnselPlain(g_marcBaseLetter[c]);
      out += s;
    }
    prev = c;
  }
  return out;
}

std::string InternalToUtf8(const std::string& text) {
  std::string out;
  OwnReader r(text);
  while (unsigned c = r.Next()) {
    if (c >= 1 && c <= 30) continue;
    bool hit = false;
    for (unsigned g = 0; g < g_utf8GroupCount && !hit; ++g) {
      const TUtf8Group& gr = g_utf8Groups[g];
      for (unsigned p = 0; p < gr.count; ++p) {
        bool match = c < 0x100 ? (gr.plane1[p] == c && gr.plane2[p] == 0)
                               : (gr.plane1[p] == USER2_XCH && gr.plane2[p] == (c & 0xFF));
        if (!match) continue;
        out += char(gr.lead);
        out += char(gr.second[p]);
        if (gr.third) out += char(gr.third[p]);
        hit = true;
        break;
      }
    }
    if (hit) continue;
    unsigned u = VarkonaToUnicodeChar(c);
    char buf[8];
    int n = (u && !(u >= 0xE000 && u <= 0xF8FF)) ? ucs2_to_utf8(u, buf) : -1;
    if (n > 0)
      out.append(buf, size_t(n));
    else
      out += '*';
  }
  return out;
}

// ---- Into the own set ---------------------------------------------------------------------------
namespace {
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.c_str());
}

// The read side of a special list: the own code of byte b, 0 when b is not listed.
unsigned SpecialRead(const SpecialPage& pg, unsigned b) {
  for (unsigned i = 0; i < pg.count; ++i)
    if (pg.list[i].byte == b) return pg.list[i].readCode;
  return 0;
}
}  // namespace

int IsoToInternal(const std::string& text, std::string& out) {
  out.clear();
  int count = 0;
  for (const unsigned char* p = Bytes(text); *p; ++p) {
    unsigned b = *p;
    if (unsigned c = SpecialRead(kIso, b)) {
      PutOwn(out, c);
      ++count;
    } else if (b == 0xF2 || b == 0xF3) {
      PutOwn(out, b + 0x62);  // 0x154, 0x155
    } else if (b <= 0x80) {
      PutOwn(out, AsciiToUserCh(b));
    } else {
      out += char(b);
      count = -1;
    }
  }
  return count;
}

int Cp852ToInternal(const std::string& text, std::string& out) {
  out.clear();
  int count = 0;
  for (const unsigned char* p = Bytes(text); *p; ++p) {
    unsigned b = *p;
    if (unsigned c = SpecialRead(k852, b)) {
      PutOwn(out, c);
      ++count;
    } else if (b <= 0x80) {
      PutOwn(out, AsciiToUserCh(b));
    }
    // Any other 852 byte is a character the own set lacks (box drawing, spacing accents): it is
    // dropped; its ISO-8859-2 reading would be another character.
  }
  return count;
}

int AnselToInternal(const std::string& text, std::string& out) {
  out.clear();
  int count = 0;
  bool bad = false;
  const unsigned char* p = Bytes(text);
  while (*p) {
    unsigned b = *p;
    if (b >= 0xE0 && b <= 0xFB) {
      unsigned n = p[1];
      if (n == 0) break;  // a mark at the end of the text
      unsigned lower = (n >= 'A' && n <= 'Z') ? n + 0x20 : n;
      unsigned code = 0;
      for (unsigned i = 0; i < g_anselMarkedCount && !code; ++i)
        if (g_anselMarked[i].mark == b && g_anselMarked[i].base == lower)
          code = g_anselMarked[i].code + (lower != n ? 1u : 0u);
      if (code) {
        PutOwn(out, code);
        ++count;
        p += 2;
      } else {
        ++p;  // the mark is dropped; n is read next
      }
      continue;
    }
    if (b == 0x1B) {  // escape sequence: ESC, intermediates, final byte
      ++p;
      if (*p == '$') ++p;
      if (*p == '(' || *p == ')' || *p == ',' || *p == '-') ++p;
      if (*p) ++p;
      ++count;
      continue;
    }
    ++p;
    unsigned code = 0;
    for (unsigned i = 0; i < g_anselSinglesCount && !code; ++i)
      if (g_anselSingles[i].byte == b) code = g_anselSingles[i].code;
    if (code) {
      PutOwn(out, code);
      ++count;
    } else if (b == 0xAD || b == 0x97 || b == 0xA0) {
      PutOwn(out, AsciiToUserCh(b));
      ++count;
    } else if (b > 0x80) {
      bad = true;
    } else {
      PutOwn(out, AsciiToUserCh(b));
    }
  }
  return bad ? -1 : count;
}

int Utf8ToInternal(const std::string& text, std::string& out) {
  out.clear();
  int count = 0;
  const TUtf8Group* group = nullptr;
  const unsigned char* p = Bytes(text);
  while (*p) {
    unsigned b = *p++;
    if (!group) {
      if (b < 0x80) {
        PutOwn(out, AsciiToUserCh(b));
        continue;
      }
      for (unsigned g = 0; g < g_utf8GroupCount; ++g)
        if (g_utf8Groups[g].lead == b) group = &g_utf8Groups[g];
      if (!group) PutOwn(out, AsciiToUserCh('<'));
      continue;
    }
    const TUtf8Group& gr = *group;
    group = nullptr;
    int at = -1;
    if (!gr.third) {
      for (unsigned i = 0; i < gr.count && at < 0; ++i)
        if (gr.second[i] == b) at = int(i);
    } else {
      unsigned t = *p;
      if (t == 0) break;  // the text ends inside the sequence
      ++p;
      for (unsigned i = 0; i < gr.count && at < 0; ++i)
        if (gr.third[i] == t) at = gr.second[i] == b ? int(i) : gr.count;
      if (at >= int(gr.count)) at = -1;
    }
    if (at < 0) continue;
    bool wrote = false;
    if (gr.plane1[at]) {
      out += char(gr.plane1[at]);
      wrote = true;
    }
    if (gr.plane2[at]) out += char(gr.plane2[at]);
    if (wrote) ++count;
  }
  return count;
}

int ConvertMarcCharset(TCodePage from, TCodePage to, std::string& text) {
  if (from == to) return 0;
  std::string own;
  switch (from) {
    case kkISO2:
    case kkAUTO: IsoToInternal(text, own); break;
    case kk852: Cp852ToInternal(text, own); break;
    case kkUTF8: Utf8ToInternal(text, own); break;
    case kkANSEL: AnselToInternal(text, own); break;
    default: {
      std::string src(text.c_str());
      std::vector<wchar_t> w(src.size() + 1);
      CwiToUnicodeStringEx(w.data(), unsigned(w.size()), src.c_str(), -1, 0);
      std::vector<char> back(src.size() * 2 + 1);
      UnicodeToCwiStringEx(back.data(), unsigned(back.size()), w.data(), -1, 0);
      own = back.data();
      break;
    }
  }
  switch (to) {
    case kkISO2:
    case kkAUTO: text = InternalToIso(own); break;
    case kk852: text = InternalTo852(own); break;
    case kkUTF8: text = InternalToUtf8(own); break;
    case kkANSEL: text = InternalToAnsel(own); break;
    default: text = own; break;
  }
  return 1;
}
