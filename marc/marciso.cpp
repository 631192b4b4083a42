// ISO 2709 reader (record layout: marcrecord.h; contract: marciso.h).
#include "marciso.h"

#include <cstring>

namespace {
// The decimal number in s[0, n), or -1 when a byte is not a digit.
long Digits(const char* s, size_t n) {
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

size_t SkipToTerminator(const char* data, size_t size) {
  const void* t = std::memchr(data, MARC_RECORD_TERMINATOR, size);
  return t ? size_t(static_cast<const char*>(t) - data) + 1 : size;
}

// The shortest record: the leader, the directory's terminator and the record terminator.
const size_t kMinRecordLen = MARC_LEADER_LEN + 2;
}  // namespace

int ReadIso2709(const char* data, size_t size, size_t* used, CHunMarcRecord& rec,
                std::vector<TMarcMessage>* refusal) {
  rec.Clear();
  auto refuse = [&](int32_t code, std::vector<TMarcMsgParam> params) {
    if (refusal) refusal->push_back(TMarcMessage{code, std::move(params)});
    rec.Clear();
    return int(code);
  };
  *used = size ? SkipToTerminator(data, size) : 0;
  if (size < kMinRecordLen) {
    return refuse(181, {});  // too short to be a record: cut at the end of the file
  }
  const long declared = Digits(data + LDR_RECORD_LENGTH, MARC_LEADER_DIGITS);
  if (declared < long(kMinRecordLen) || declared > long(MARC_MAX_RECORD_LEN))
    return refuse(193, {MNum(int32_t(declared < 0 ? long(*used) : declared))});
  if (size_t(declared) > size) return refuse(181, {});
  if (data[declared - 1] != MARC_RECORD_TERMINATOR) {
    if (!std::memchr(data, MARC_RECORD_TERMINATOR, size)) return refuse(191, {});
    return refuse(190, {});
  }
  *used = size_t(declared);
  const char* r = data;
  const size_t len = size_t(declared);
  // Two indicators, and subfield codes of two bytes (the delimiter and the code).
  const char ind = r[LDR_INDICATOR_COUNT], code = r[LDR_SUBFIELD_CODE_LEN];
  if (ind != '2' || code != '2') return refuse(178, {MNum(2), MChar(ind), MNum(2), MChar(code)});
  const char* map = r + LDR_ENTRY_MAP;
  if (map[0] != char('0' + MARC_ENTRY_LENGTH_WIDTH) ||
      map[1] != char('0' + MARC_ENTRY_OFFSET_WIDTH))
    return refuse(179, {MNum(MARC_ENTRY_LENGTH_WIDTH), MChar(map[0]), MNum(MARC_ENTRY_OFFSET_WIDTH),
                        MChar(map[1]), MChar(map[2]), MChar(map[3])});
  // The directory (whole entries) and its terminator lie between the leader and the base address.
  const long base = Digits(r + LDR_BASE_ADDRESS, MARC_LEADER_DIGITS);
  if (base < long(MARC_LEADER_LEN + 1) || size_t(base) > len - 1 ||
      (size_t(base) - MARC_LEADER_LEN - 1) % MARC_ENTRY_LEN != 0 ||
      r[base - 1] != MARC_FIELD_TERMINATOR)
    return refuse(197, {});
  std::memcpy(rec.leader, r, MARC_LEADER_LEN);
  std::vector<TMarcMessage> warnings;
  const size_t entries = (size_t(base) - MARC_LEADER_LEN - 1) / MARC_ENTRY_LEN;
  for (size_t e = 0; e < entries; ++e) {
    const char* d = r + MARC_LEADER_LEN + e * MARC_ENTRY_LEN;
    const char* dlen = d + MARC_ENTRY_TAG_WIDTH;
    const char* doff = dlen + MARC_ENTRY_LENGTH_WIDTH;
    long tag = Digits(d, MARC_ENTRY_TAG_WIDTH), flen = Digits(dlen, MARC_ENTRY_LENGTH_WIDTH),
         off = Digits(doff, MARC_ENTRY_OFFSET_WIDTH);
    if (tag < 0 || flen < 0 || off < 0) return refuse(196, {});
    // The field with its terminator lies inside the record, before the record terminator.
    size_t from = size_t(base) + size_t(off);
    if (flen < 1 || from + size_t(flen) > len - 1 ||
        r[from + size_t(flen) - 1] != MARC_FIELD_TERMINATOR)
      return refuse(186, {MNum(int32_t(e + 1))});
    std::string body(r + from, size_t(flen) - 1);
    if (body.find(MARC_FIELD_TERMINATOR) != std::string::npos)
      return refuse(177, {MNum(int32_t(tag))});
    TMarcField f;
    if (body.empty()) warnings.push_back(TMarcMessage{182, {MNum(int32_t(tag))}});
    if (tag < long(MARC_FIRST_DATA_TAG)) {
      f.text = body;
    } else {
      size_t first = body.find(MARC_SUBFIELD_DELIMITER);
      f.text = body.substr(0, std::min<size_t>(first, MARC_INDICATOR_COUNT));
      if (f.text.size() < MARC_INDICATOR_COUNT && !body.empty())
        warnings.push_back(TMarcMessage{162, {MNum(int32_t(tag))}});
      // Bytes between the indicators and the first delimiter (all of them when there is none)
      // belong to no subfield: they are left out, and the first of them is named with its
      // position (counted from 1), where the delimiter should stand.
      if (first > MARC_INDICATOR_COUNT && body.size() > MARC_INDICATOR_COUNT)
        warnings.push_back(TMarcMessage{9,
                                        {MChar(body[MARC_INDICATOR_COUNT]), MNum(int32_t(tag)),
                                         MNum(int32_t(MARC_INDICATOR_COUNT + 1))}});
      while (f.text.size() < MARC_INDICATOR_COUNT) f.text += ' ';
      size_t p = first;
      while (p != std::string::npos && p < body.size()) {
        size_t q = body.find(MARC_SUBFIELD_DELIMITER, p + 1);
        std::string sub =
            body.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
        if (sub.empty()) {
          warnings.push_back(TMarcMessage{176, {MNum(int32_t(tag))}});
        } else {
          if (sub.size() == 1) warnings.push_back(TMarcMessage{163, {MNum(int32_t(tag))}});
          f.subfields.push_back(TMarcSubfield{sub[0], sub.substr(1)});
        }
        p = q;
      }
    }
    rec.FieldList(unsigned(tag)).push_back(std::move(f));
  }
  for (TMarcMessage& m : warnings) rec.analyser.messages.push_back(std::move(m));
  return 0;
}
