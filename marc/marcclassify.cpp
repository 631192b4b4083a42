// Classification of a MARC record read from outside: MARC-side record type, own-record test,
// flavour, and the record's analysis entry (see marcrecord.h and marcanalyser.h).
#include <cstring>

#include "dref.h"
#include "marcrecord.h"

namespace {
// Derives a record type number from a MARC record's leader and fields, then settles flavour, code
// page and record kind. Analyse runs the steps in a fixed order: DetermineRecordType reads the
// fields, MarkOwnRecord compares field 1 with that type, and SelectMarcFlavour reads the resulting
// ownRecord and may change the type again. The outcome is kept in marcType, where 255 means no
// type was found, so a later Analyse call returns at once unless the value is still 255.
bool Present(const CHunMarcRecord& r, unsigned tag) { return r.Has(tag); }
}  // namespace

uint16_t CHunMarcRecord::DetermineRecordType() const {
  const char l5 = leader[LDR_STATUS], l6 = leader[LDR_TYPE], l7 = leader[LDR_BIB_LEVEL];
  if (l5 == 'd') return 255;
  if (l6 == '0') return 54;
  if (l6 == 'z') {
    // Tags 100 and 111 are not tested here, so a record headed by one of them alone never becomes
    // 100 and is left to the table below.
    bool head = Present(*this, 110) || Present(*this, 130) || Present(*this, 148) ||
                Present(*this, 150) || Present(*this, 151) || Present(*this, 155);
    bool refs = Present(*this, 450) || Present(*this, 550) || Present(*this, 750);
    if (head && refs) return 100;
    // Table order decides when several headings are present: without a reference field, 110 and
    // 151 together give 52.
    const struct {
      unsigned tag;
      uint16_t type;
    } first[] = {{100, 53}, {110, 52}, {111, 94}, {130, 50}, {150, 55}, {151, 67}};
    for (auto& f : first)
      if (Present(*this, f.tag)) return f.type;
    return 255;
  }
  if (l7 == 'b') return Has(787, 0, 'w') && !Has(787, 0, 'v') ? 130 : 129;
  int a;
  if (l7 == 'a' && Present(*this, 773))
    a = 3;
  else if (Present(*this, 787) && l7 != 'd')
    a = 1;
  else
    a = 2;
  // Coming after the 773 test, this overrides the 3 set there. In the test that follows, a zero l7
  // is looked up as 'x' because strchr would also find the string's closing zero.
  if (Has(787, 1, 'w'))
    a = 1;
  else if (!std::strchr("abcdms", l7 ? l7 : 'x') && Has(787, 0, 'v'))
    a = 2;
  // "first / second": a = 3 gives the first, otherwise the second (+1 when a = 2).
  auto pick = [a](uint16_t host, uint16_t other) -> uint16_t {
    // For pick(127, 48), a = 3 gives 127, a = 1 gives 48 and a = 2 gives 49.
    if (a == 3) return host;
    return uint16_t(other + (a == 2 ? 1 : 0));
  };
  if (Present(*this, 222) && Present(*this, 761) && l7 == 's') return 51;
  // The serial tests stand before the switch on l6, so a record with 310 and no 787 is 51 or 61
  // whatever l6 says.
  if ((Present(*this, 310) || Present(*this, 321) || Present(*this, 362)) && !Present(*this, 787))
    return Present(*this, 761) ? 51 : 61;
  if (Has(761, 1, 'w') && !Has(440, 0, 'a')) return 51;
  if (Present(*this, 254)) return pick(132, 106);
  if (Present(*this, 34) || Present(*this, 255)) return pick(131, 96);
  // One of these four fields is enough to skip l6, 7 and 8 and reach the last return.
  if (!Present(*this, 256) && !Present(*this, 516) && !Present(*this, 565) &&
      !Present(*this, 753)) {
    switch (l6) {
      case 'b': return pick(255, 122);
      case 'c':
      case 'd': return pick(132, 106);
      case 'e':
      case 'f': return pick(131, 96);
      case 'g':
      case 'i':
      case 'j': return pick(128, 57);
      case 'l':
      case 'm': return pick(136, 119);
      default: break;
    }
    // Reached only when l6 decided nothing; the first character of field 7 is then the next clue.
    const std::vector<TMarcField>* f7 = Find(7);
    if (f7 && !f7->empty() && !(*f7)[0].text.empty()) {
      char c = (*f7)[0].text[0];
      if (c && std::strchr("ghmqv", c)) return pick(128, 57);
      if (c == 'a' || c == 'd') return pick(131, 96);
      if (c == 'c') return pick(136, 119);
    }
    if (!Present(*this, 28) && !Present(*this, 518)) {
      if (Present(*this, 502)) return pick(255, 102);
      if (Present(*this, 513)) return pick(255, 108);
      if (l7 != 's') return pick(127, 48);
      const std::vector<TMarcField>* f8 = Find(8);
      if (!f8 || f8->empty()) return 255;
      const std::string& t = (*f8)[0].text;
      // A text shorter than 22 bytes gives 0, which matches no case and ends as 255.
      char c21 = t.size() > 21 ? t[21] : 0;
      if (c21 == ' ' || c21 == 'd' || c21 == 'm') return 51;
      if (c21 == 'n' || c21 == 'p') return 61;
      return 255;
    }
    return pick(128, 57);
  }
  return pick(136, 119);
}

// A record counts as own when field 1 parses as a reference into file dfile and prints back to
// exactly the same text. The early returns leave ownRecord untouched.
void CHunMarcRecord::MarkOwnRecord(unsigned dfile) {
  const std::vector<TMarcField>* f = Find(1);
  if (!f || f->empty()) return;
  const std::string& data = (*f)[0].text;
  if (data.find('\0') != std::string::npos) return;
  STRTODREFCTX sctx;
  const TDref* d = StrToDref_r(data.c_str(), &sctx);
  if (!d || d->RecId.Dfile != dfile) return;
  DREFTOSTRCTX dctx;
  if (data == DrefToStr_r(d, &dctx)) {
    ownRecord = 1;
    analyser.AddMessage(17, {MText("")});
  } else {
    ownRecord = 0;
  }
}

unsigned CHunMarcRecord::SelectMarcFlavour(unsigned type, unsigned flag, unsigned arg) {
  auto host = [](unsigned t) -> unsigned {
    switch (t) {
      case 127: return 49;
      case 128: return 58;
      case 129: return 61;
      case 131: return 97;
      case 132: return 107;
      case 136: return 120;
      default: return t;
    }
  };
  auto part = [](unsigned t) -> unsigned {
    switch (t) {
      case 49: return 48;
      case 58: return 57;
      case 97: return 96;
      case 103: return 102;
      case 107: return 106;
      case 109: return 108;
      case 120: return 119;
      case 123: return 122;
      case 125: return 116;
      default: return t;
    }
  };
  unsigned fl = 0;
  if (arg >= 1 && arg <= 4) {
    fl = 1;
  } else if (arg == MARC_FLAVOUR_FORCE_21 || leader[LDR_CATALOGUING_FORM] == 'c') {
    fl = 2;
  } else {
    bool hostType =
        type == 127 || type == 128 || type == 129 || type == 131 || type == 132 || type == 136;
    // Tried only when neither arg nor the leader has fixed the flavour. A record failing this
    // test, or having neither 773 nor 774, is decided by field 949 below.
    if (flag == 0 && !ownRecord && !Has(787) && !Has(774, 5) && (!Has(773) || !hostType)) {
      if (Has(773)) {
        fl = 2;
        type = host(type);
        if (Has(774)) type = part(type);
      } else if (Has(774)) {
        fl = 2;
        type = part(type);
      }
    }
    if (!fl) {
      if (!Has(949)) {
        fl = 1;
      } else {
        fl = 2;
        // Both mappings can apply in turn: type 127 with 773 and 774 becomes 49, then 48.
        if (Has(773)) type = host(type);
        if (Has(774)) type = part(type);
      }
    }
  }
  flavour = fl;
  analyser.AddMessage(18, {MText(fl == 1 ? "Hunmarc" : "MARC21")});
  return type;
}

uint16_t CHunMarcRecord::Analyse(TMarcAnalyseOptions& opts) {
  if (marcType != 255) return marcType;
  if (opts.analyse) {
    marcType = DetermineRecordType();
    MarkOwnRecord(marcType);
    marcType = uint16_t(SelectMarcFlavour(marcType, opts.flavourFlag, opts.flavourArg));
    analyser.AnalyseWithOptions(marcType, opts);
  } else if (opts.codePage != 0) {
    codePage = TCodePage(opts.codePage);
  }
  if (opts.targetCodePage != 0) {
    Recode(TCodePage(opts.targetCodePage));
    // Written back to the caller before opts is copied, so both name the page the record is now
    // in.
    opts.codePage = opts.targetCodePage;
  }
  options = opts;
  if (opts.analyse) analyser.CheckHostItem(marcType, nullptr, nullptr);
  const unsigned t = marcType;
  switch (t) {
    case 48:
    case 57:
    case 96:
    case 102:
    case 106:
    case 108:
    case 116:
    case 119:
    case 122: recordKind = 1; break;
    // 62 (a volume of a serial) is a volume as the record-kind description has it.
    case 49:
    case 58:
    case 61:
    case 62:
    case 97:
    case 103:
    case 107:
    case 109:
    case 110:
    case 117:
    case 120:
    case 123:
    case 125: recordKind = 2; break;
    default: recordKind = (t >= 127 && t <= 136) ? 3 : 0;
  }
  return marcType;
}
