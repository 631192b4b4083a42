// Conversion of server texts inside answers (clanswer.h).
#include "clanswer.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "packet.h"
#include "pckcodes.h"
#include "qvwebform.h"

namespace {

// Converts the texts inside a server answer in place, finding them by the answer's code.
// ConvertAnswerPacketText first collects the offsets through Text, which checks each one against
// the packet length, and converts only afterwards. An answer that fails a check therefore returns
// 0 with its body untouched.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Adds the text at off when it ends (NUL) inside the body; false when it does not.
bool Text(const uint8_t* body, size_t len, size_t off, std::vector<size_t>& texts,
          size_t* end = nullptr) {
  if (off >= len) return false;
  const void* nul = std::memchr(body + off, 0, len - off);
  if (!nul) return false;
  texts.push_back(off);
  if (end) *end = size_t(static_cast<const uint8_t*>(nul) - body) + 1;
  return true;
}

}  // namespace

int ConvertAnswerPacketText(Packet* answer) {
  if (!answer) return 0;
  uint8_t* body = reinterpret_cast<uint8_t*>(answer);
  size_t len = GetPacketMem(answer)->length;
  if (len < 2) return 0;
  uint16_t code = U16(body);
  std::vector<size_t> texts;
  switch (code) {
    case saThInfo: {
      if (len < 6) return 0;
      size_t num = U16(body + 4);
      size_t table_end = 6 + 2 * num;
      if (table_end > len) return 0;
      for (size_t i = 0; i < num; ++i) {
        // Table offsets count from the end of the table: with num = 2 the table ends at 10, so an
        // offset of 4 puts the entry at 14 and its text at 20.
        size_t entry = table_end + U16(body + 6 + 2 * i);
        if (!Text(body, len, entry + 6, texts)) return 0;
      }
      break;
    }
    case saSrvInfo: {
      size_t off = 46;
      // The texts follow one another, so each call moves off just past the NUL it found.
      for (int i = 0; i < 3; ++i)
        if (!Text(body, len, off, texts, &off)) return 0;
      break;
    }
    case saGetChatUsers:
      if (!Text(body, len, 2, texts)) return 0;
      break;
    case saQCompileError:
    case saIdxInfo:
      if (!Text(body, len, 10, texts)) return 0;
      break;
    case saExpKeys:
      if (!Text(body, len, 4, texts)) return 0;
      break;
    case saError:
      if (!Text(body, len, 12, texts)) return 0;
      break;
    case saNoMem:
      // The answer is rewritten as saError with 201 at byte 4. The zero at byte 12, where saError
      // has its text, makes that text empty, hence 13 bytes.
      if (len < 13) return 0;
      std::memset(body, 0, 13);
      body[0] = uint8_t(saError & 0xFF);
      body[1] = uint8_t(saError >> 8);
      body[4] = 201;
      return 1;
    default: return 0;
  }
  for (size_t off : texts) convertinplaceC2I(reinterpret_cast<char*>(body + off));
  return 1;
}
