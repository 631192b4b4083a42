// Own-set texts and collation tables of the sample description (sample_ownset.h).
#include "sample_ownset.h"

#include <map>
#include <vector>

#include "qvunicode.h"
#include "qvuserstr.h"

namespace {

// The character of an own code (0: none).
unsigned CodeChar(unsigned code) { return VarkonaToUnicodeChar(code); }

// Base letter ('a'-'z') of a Latin letter, or 0.
char LatinBase(unsigned u) {
  static const char* const k00C0 =
      "aaaaaaaceeeeiiiidnooooo.ouuuuytsaaaaaaaceeeeiiiidnooooo.ouuuuyty"
      "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii..jjkkklllllll"
      "lllnnnnnnnnnoooooooorrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzz."
      "................................oo.............uu..............."
      ".............aaiioouuuuuuuuuu.aaaa....ggkkoooo..j...gg..nnaa...."
      "aaaaeeeeiiiioooorrrruuuusstt..hh......aaeeooooooooyy............"
      "................";
  static const char* const k1E00 =
      "aabbbbbbccddddddddddeeeeeeeeeeffgghhhhhhhhhhiiiikkkkkkllllllllmm"
      "mmmmnnnnnnnnoooooooopppprrrrrrrrssssssssssttttttttuuuuuuuuuuvvvv"
      "wwwwwwwwwwxxxxyyzzzzzzhtwy....s.aaaaaaaaaaaaaaaaaaaaaaaaeeeeeeee"
      "eeeeeeeeiiiioooooooooooooooooooooooouuuuuuuuuuuuuuyyyyyyyy......";
  char c = 0;
  if (u >= 'a' && u <= 'z') return char(u);
  if (u >= 'A' && u <= 'Z') return char(u - 'A' + 'a');
  if (u >= 0xC0 && u < 0x250) c = k00C0[u - 0xC0];
  if (u >= 0x1E00 && u < 0x1F00) c = k1E00[u - 0x1E00];
  return c == '.' ? 0 : c;
}

bool IsOtherLetter(unsigned u) {
  return (u >= 0x370 && u < 0x400) || (u >= 0x400 && u < 0x530);  // Greek, Cyrillic
}

// Codes that weigh nothing: controls and markup (own codes below 0x20 whatever their image), the
// soft hyphen, private-use images and codes without a character.
bool Ignored(unsigned code, unsigned u) {
  return code < 0x20 || u == 0 || u < 0x20 || u == 0xAD || (u >= 0xE000 && u < 0xF900);
}

// The lower-case code of a letter code (own set: case pairs differ in bit 0 from low byte 0x50).
unsigned LowerCode(unsigned code) { return (code & 0xFF) >= 0x50 ? code & ~1u : code; }

}  // namespace

std::string OwnText(const std::string& iso) {
  std::vector<char> buf(2 * iso.size() + 1);
  AsciiToUserN(iso.c_str(), buf.data(), unsigned(buf.size()));
  return buf.data();
}

TConvTable MakeSampleCollation(SampleCollation kind) {
  TConvTable t;
  // Ranks in own-code order: symbols, accented forms per base letter, other letters.
  std::map<unsigned, uint16_t> symRank, accRank, otherRank;
  std::map<char, uint16_t> perBase;
  uint16_t nSym = 0, nOther = 0;
  for (unsigned code = 1; code < 512; ++code) {
    unsigned u = CodeChar(code);
    if (Ignored(code, u) || u == 0x20 || u == 0xA0) continue;
    if (u >= '0' && u <= '9') continue;
    char base = LatinBase(u);
    unsigned low = LowerCode(code);
    if (base) {
      if (!accRank.count(low)) accRank[low] = perBase[base]++;
    } else if (IsOtherLetter(u)) {
      if (!otherRank.count(low)) otherRank[low] = nOther++;
    } else {
      symRank[code] = nSym++;
    }
  }
  for (unsigned code = 0; code < 512; ++code) {
    unsigned u = CodeChar(code);
    uint16_t w = 0;
    if (Ignored(code, u)) {
      w = 0;
    } else if (u == 0x20 || u == 0xA0) {
      w = 0x10;
    } else if (u >= '0' && u <= '9') {
      w = uint16_t(0x100 + 0x10 * (u - '0'));
    } else if (char base = LatinBase(u)) {
      w = uint16_t(0x200 + 0x20 * (base - 'a'));
      if (kind == SampleCollation::Pontos) w = uint16_t(w + (accRank[LowerCode(code)] & 0x1F));
    } else if (IsOtherLetter(u)) {
      w = uint16_t(0x600 + otherRank[LowerCode(code)]);
    } else {
      bool weighed =
          kind == SampleCollation::Pontos || (kind == SampleCollation::Jeles && code <= 83);
      w = weighed ? uint16_t(0x20 + symRank[code]) : 0;
    }
    t.w[code] = w;
  }
  return t;
}
