// The importer's fixed texts (see imptexts.h).
#include "imptexts.h"

#include <cstring>

#include "qvuserstr.h"

const char IMP_PLACEHOLDER_NOTE_ISO[] = "HELYKITOLTOREKORD";
const char IMP_BACK_MARK_ISO[] = "IMPORTHIVATKO";
const char IMP_IMPORT_MARK_ISO[] = "IMPORTALTREKOR";
const char IMP_NEW_RECORD_MARK_ISO[] = "UJREKORD";
const char IMP_DELETE_NOTE_SERIES_ISO[] = "SOROZATTORL";
const char IMP_DELETE_NOTE_FILE_ISO[] = "TORLENDOREK";

std::string ImpOwnText(const std::string& iso) {
  // A letter takes at most two bytes; the converter's closing zero goes into the string's own.
  std::string own(iso.size() * 2, '\0');
  own.resize(std::strlen(AsciiToUser(iso.c_str(), own.data())));
  return own;
}

std::string ImpPlaceholderNote() { return ImpOwnText(IMP_PLACEHOLDER_NOTE_ISO); }

std::string ImpBackMarkText() { return ImpOwnText(IMP_BACK_MARK_ISO); }

std::string ImpBackMark(const std::string& srcDbIdIso, const std::string& refOwn) {
  std::string m(1, char(IMP_BACK_MARK_LEAD));
  m += ImpBackMarkText() + ImpOwnText(srcDbIdIso) + refOwn;
  m += char(IMP_BACK_MARK_END);
  if (m.size() <= IMP_BACK_MARK_MAX) return m;
  // Cut on a character boundary: a two-byte code (0x01-0x03 and its second byte) stays whole.
  size_t i = 0;
  while (i < m.size()) {
    size_t w = (static_cast<unsigned char>(m[i]) <= 3 && m[i] != 0 && i + 1 < m.size()) ? 2 : 1;
    if (i + w > IMP_BACK_MARK_MAX) break;
    i += w;
  }
  return m.substr(0, i);
}
