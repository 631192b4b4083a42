// Whole-file reader, MD5 (RFC 1321) and URL percent-encoding (prtutil.h).
#include "prtutil.h"

#include <cstdlib>
#include <cstring>

// Turns files into heap buffers, data into MD5 digests and text into percent-encoded form.
// ReadWholeFileByName hands its stream to ReadWholeFile, which closes it whether or not the read
// succeeds, so the caller must not close it again but does release the returned buffer with
// free(). The digest helpers run Md5Init, Md5Update and Md5Final in that order on one TMd5, which
// holds all the running state.
char* ReadWholeFile(FILE* f, unsigned* length) {
  if (!f) return nullptr;
  char* buf = nullptr;
  long len = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) len = std::ftell(f);
  if (len >= 0 && len < 0x7FFFFFFF && std::fseek(f, 0, SEEK_SET) == 0) {
    // The extra byte, zeroed by calloc, ends the text with a NUL even when the file is empty.
    buf = static_cast<char*>(std::calloc(size_t(len) + 1, 1));
    if (buf) {
      // A read error is no file (never a buffer of zeros in its place); a file that shrank
      // since its length was taken is what could be read.
      size_t got = std::fread(buf, 1, size_t(len), f);
      if (got != size_t(len) && std::ferror(f)) {
        std::free(buf);
        buf = nullptr;
      } else if (length) {
        *length = unsigned(got);
      }
    }
  }
  std::fclose(f);
  return buf;
}

char* ReadWholeFileByName(const char* name, unsigned* length) {
  if (!name) return nullptr;
  FILE* f = std::fopen(name, "rb");
  if (!f) return nullptr;
  return ReadWholeFile(f, length);
}

namespace {
// The count must stay within 1 to 31, since a shift by 32 is undefined; the table R holds 4 to 23.
inline uint32_t Rol(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void Block(TMd5* m, const uint8_t* p) {
  uint32_t w[16];
  // Words are built low byte first, so the result doesn't depend on the host's byte order or on
  // the alignment of p.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
  uint32_t a = m->State[0], b = m->State[1], c = m->State[2], d = m->State[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old d waits in t, because a is still read by the sum for b and may be replaced only
    // after it.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rol(a + f + K[i] + w[g], R[i]);
    a = t;
  }
  m->State[0] += a;
  m->State[1] += b;
  m->State[2] += c;
  m->State[3] += d;
}
}  // namespace

void Md5Init(TMd5* m) {
  m->State[0] = 0x67452301;
  m->State[1] = 0xefcdab89;
  m->State[2] = 0x98badcfe;
  m->State[3] = 0x10325476;
  m->Bits = 0;
}

void Md5Update(TMd5* m, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The fill level comes from Bits before it is raised. With 60 bytes already held, 10 new ones
  // are split: 4 complete the block, 6 start the next.
  size_t have = size_t((m->Bits / 8) % 64);
  m->Bits += uint64_t(len) * 8;
  while (len > 0) {
    size_t n = 64 - have < len ? 64 - have : len;
    std::memcpy(m->Buffer + have, p, n);
    have += n;
    p += n;
    len -= n;
    if (have == 64) {
      Block(m, m->Buffer);
      have = 0;
    }
  }
}

void Md5Final(TMd5* m, uint8_t digest[16]) {
  // The message length is saved first, since the padding below also goes through Md5Update and
  // raises Bits.
  uint64_t bits = m->Bits;
  static const uint8_t pad[64] = {0x80};
  size_t have = size_t((bits / 8) % 64);
  // Padding leaves exactly 8 bytes of a block for the length: 3 bytes held take 53, while 60 held
  // take 60 and run into a second block. At 56 held it takes 64, the whole of pad.
  size_t padlen = have < 56 ? 56 - have : 120 - have;
  Md5Update(m, pad, padlen);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
  Md5Update(m, len, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = uint8_t(m->State[i] >> (8 * j));
}

void Md5Digest(const char* text, uint8_t digest[16]) {
  TMd5 m;
  Md5Init(&m);
  Md5Update(&m, text, std::strlen(text));
  Md5Final(&m, digest);
}

std::string Md5Hex(const void* data, size_t len) {
  TMd5 m;
  Md5Init(&m);
  Md5Update(&m, data, len);
  uint8_t d[16];
  Md5Final(&m, d);
  std::string out;
  char b[3];
  for (uint8_t x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

char* Md5HexString(const char* text, char* out) {
  std::string h = Md5Hex(text, std::strlen(text));
  // Copies 32 digits and the NUL, so out needs room for 33 bytes.
  std::memcpy(out, h.c_str(), 33);
  return out;
}

std::string UrlEncode(const char* text) {
  std::string out;
  char b[4];
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // Bytes outside this range become a percent sign and two lower-case hex digits, so a space
    // gives %20; b holds those three characters and the NUL.
    if (*p >= 0x21 && *p <= 0x7E) {
      out += char(*p);
    } else {
      std::snprintf(b, sizeof b, "%%%02x", *p);
      out += b;
    }
  }
  return out;
}
