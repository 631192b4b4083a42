// Web, mail and CWI text forms.
#include "qvwebform.h"

#include "qvunicode.h"
#include "qvuserstr.h"
#include "stdstr.h"

#include <cstring>

namespace {

// In-place CWI <-> ISO-8859-2 partners, at the same position; a byte is looked up at its first
// occurrence, so ISO E1, E9 and EE go back to CWI A0, 82 and 8C.
const unsigned char cwi1[30] = {0xC4, 0x8F, 0xA0, 0x90, 0x82, 0x8D, 0xA1, 0x95, 0xA2, 0x99,
                                0x94, 0xA7, 0x93, 0x97, 0xA3, 0x9A, 0x81, 0x98, 0x96, 0x84,
                                0xFE, 0x83, 0x85, 0x8E, 0x86, 0x8A, 0x88, 0x89, 0x8C, 0x8B};
const unsigned char iso1[30] = {0x97, 0xC1, 0xE1, 0xC9, 0xE9, 0xCD, 0xED, 0xD3, 0xF3, 0xD6,
                                0xF6, 0xD5, 0xF5, 0xDA, 0xFA, 0xDC, 0xFC, 0xDB, 0xFB, 0xE4,
                                0xA0, 0xE2, 0xE1, 0xC4, 0xE3, 0xE9, 0xEC, 0xEB, 0xEE, 0xEE};

// The partners as a byte map: every byte to its partner, or to itself. The importer converts
// every line of a CWI exchange file through it.
struct InPlaceMap {
  unsigned char to[256];
  InPlaceMap(const unsigned char* from, const unsigned char* partner) {
    bool seen[256] = {};
    for (unsigned b = 0; b < 256; ++b) to[b] = static_cast<unsigned char>(b);
    for (size_t i = 0; i < sizeof cwi1; ++i)
      if (!seen[from[i]]) {
        seen[from[i]] = true;
        to[from[i]] = partner[i];
      }
  }
};

void ConvertInPlace(char* s, const InPlaceMap& map) {
  if (!s) return;
  for (unsigned char* p = reinterpret_cast<unsigned char*>(s); *p; ++p) *p = map.to[*p];
}

const char rfc822_specials[] = "()<>@,;:\\\"[]";

inline bool IsCtlOrSpace(signed char c) { return c <= ' ' || c == 127; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int convertinplaceC2I(char* s) {
  static const InPlaceMap map(cwi1, iso1);
  ConvertInPlace(s, map);
  return 0;
}

int convertinplaceI2C(char* s) {
  static const InPlaceMap map(iso1, cwi1);
  ConvertInPlace(s, map);
  return 0;
}

std::string _QvToIso(const char* str, bool html) {
  if (!str || !*str) return std::string();
  // The text without display sections and without the hidden part of sort sections.
  std::string own;
  for (const char* p = str; *p;) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b <= USER2_XCH) {  // an escape pair or a control pair: copied whole
      if (!p[1]) break;
      own.append(p, 2);
      p += 2;
      continue;
    }
    // Section ends are looked for character by character: the second byte of a pair never ends one.
    if (b == DISP_BEGIN_CH) {
      const char* e = xFindCode(p + 1, DISP_END_CH);
      if (!e) break;  // a section that is not closed ends the text
      p = e + 1;
      continue;
    }
    if (b == SORT_BEGIN_CH) {
      const char* e = xFindCode(p + 1, SORT_END_CH);
      if (!e) break;
      const char* eq = xFindCode(p + 1, SORT_EQ_CH);
      own.append(p + 1, size_t((eq && eq < e ? eq : e) - (p + 1)));
      p = e + 1;
      continue;
    }
    own += *p++;
  }
  std::string iso = UnicodeToIsoNcr(VarkonaToUnicode(own.c_str(), unsigned(own.size()), 0));
  if (html) {
    replace<char>(iso, "&", "&amp;");
    replace<char>(iso, "\"", "&#34;");
    replace<char>(iso, "'", "&#39;");
  }
  replace<char>(iso, "<", "&lt;");
  replace<char>(iso, ">", "&gt;");
  return iso;
}

std::string IsoToQv(const char* iso) {
  if (!iso) return std::string();
  return UnicodeToVarkona(IsoNcrToUnicode(iso));
}

std::string HtmlQuote(const char* s, bool br) {
  if (!s || !*s) return std::string();
  std::string out;
  for (const char* p = s; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': break;
      case '\n': out += br ? "<br>" : "&#10;"; break;
      default: out += *p; break;
    }
  }
  return out;
}

std::string HtmlQuote(const std::string& s, bool br) { return HtmlQuote(s.c_str(), br); }

std::string MakeIsoSpec(const char* s) {
  if (!s) return std::string();
  std::string t(s);
  replace<char>(t, "&lt;", "<");
  replace<char>(t, "&gt;", ">");
  replace<char>(t, "&amp;", "&");
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : t) {
    // Kept as they are: ( ) * , - . / and the digits; the percent sign is encoded, so that
    // ProcIsoSpec gives the text back.
    bool keep = c == '(' || c == ')' || c == '*' || c == ',' || c == '-' || c == '.' || c == '/' ||
                (c >= '0' && c <= '9');
    if ((c >= 0x21 && c <= 0x40 && !keep) || (c >= 0x80 && c <= 0xFE)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == ' ') {
      out += '+';
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string ProcIsoSpec(const char* s) {
  std::string out;
  if (!s) return out;
  bool started = false;
  for (const char* p = s; *p;) {
    if (*p == ' ' || *p == '+') {
      if (started) out += ' ';
      ++p;
      continue;
    }
    started = true;
    if (*p == '%' && p[1] && p[2]) {
      int hi = HexValue(p[1]), lo = HexValue(p[2]);
      if (hi >= 0 && lo >= 0) {
        if (int v = hi * 16 + lo) out += char(v);
        p += 3;
        continue;
      }
    }
    if (!strncmp(p, "&amp;", 5)) {
      out += '&';
      p += 5;
      continue;
    }
    out += *p++;  // also a '%' without two hexadecimal digits
  }
  size_t end = out.find_last_not_of(' ');
  out.erase(end == std::string::npos ? 0 : end + 1);
  return out;
}

int IsValidEmailAddress(const char* address) {
  if (!address) return 0;
  const signed char* a = reinterpret_cast<const signed char*>(address);
  const signed char* c = a;
  // Local part.
  for (; *c; ++c) {
    if (*c == '"' && (c == a || c[-1] == '.' || c[-1] == '"')) {
      while (*++c) {
        if (*c == '"') break;
        if (*c == '\\' && *++c == ' ') continue;
        if (*c < ' ' || *c == 127) return 0;  // a blank is allowed inside quotes
      }
      if (!*c++) return 0;  // not closed
      if (*c == '@') break;
      if (*c != '.') return 0;
      continue;
    }
    if (*c == '@') break;
    if (IsCtlOrSpace(*c) || strchr(rfc822_specials, *c)) return 0;
  }
  if (c == a || c[-1] == '.') return 0;
  if (!*c++) return 0;  // no at sign
  // Domain.
  const signed char* domain = c;
  if (!*c) return 0;
  int dots = 0;
  for (; *c; ++c) {
    if (*c == '.') {
      if (c == domain || c[-1] == '.') return 0;
      ++dots;
    }
    if (IsCtlOrSpace(*c) || strchr(rfc822_specials, *c)) return 0;
  }
  return dots > 0 ? 1 : 0;
}

int IsValidEmailAddressUser(const char* str) {
  if (!str || !*str) return 0;
  const char* p = str;
  for (;;) {
    const char* e = xFindCode(p, FIELD_REP_CH);
    size_t n = e ? size_t(e - p) : strlen(p);
    if (n == 0) return 0;
    std::string iso = VarkonaToIso(p, unsigned(n));
    if (!IsValidEmailAddress(iso.c_str())) return 0;
    if (!e) return 1;
    p = e + 1;
  }
}
