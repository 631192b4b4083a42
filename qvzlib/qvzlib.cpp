// Packet compression envelope (format: qvzlib.h).
#include "qvzlib.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {

// In zlib's convention 31 is 15 + 16: the largest window, 32 KB, with a gzip header and trailer.
// Inflating uses the same value, so a stream with the plain zlib wrapper is refused.
constexpr int kLevel = 2, kWindowBits = 31, kMemLevel = 8;

// An envelope's header length: its fields, its blob and one byte more (qvzlib.h).
constexpr size_t kEnvelopeOverhead = sizeof(rpEnvelope) + 1;
// The longest envelope made.
constexpr size_t kEnvelopeMaxLen = 64999;

int DeflateInit2(z_stream* s) {
  // Zeroing leaves the allocator hooks null, which selects zlib's own allocation.
  std::memset(s, 0, sizeof *s);
  return deflateInit2(s, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

PNHEADER Hdr(PPacket p) { return GetPacketMem(p); }

}  // namespace

size_t DeflateBlockBound(size_t size) {
  z_stream s;
  if (DeflateInit2(&s) != Z_OK) return 0;
  size_t b = deflateBound(&s, uLong(size));
  deflateEnd(&s);
  return b;
}

long DeflateBlock(const void* src, size_t size, void* dst, size_t cb) {
  // zlib's counters are 32 bits wide; a size of 4294967296 would be cut to 0.
  if (size > 0xFFFFFFFFu || cb > 0xFFFFFFFFu) return -3;
  z_stream s;
  if (DeflateInit2(&s) != Z_OK) return -3;
  s.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  s.avail_in = uInt(size);
  s.next_out = static_cast<Bytef*>(dst);
  s.avail_out = uInt(cb);
  int rc = deflate(&s, Z_FINISH);
  long out = long(s.total_out);
  deflateEnd(&s);
  // A single Z_FINISH call reaches Z_STREAM_END only when the whole stream fitted into cb bytes;
  // partial output counts as failure.
  return rc == Z_STREAM_END ? out : -3;
}

long InflateBlock(const void* src, size_t size, void* dst, size_t cb) {
  if (size > 0xFFFFFFFFu || cb > 0xFFFFFFFFu) return -3;
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit2(&s, kWindowBits) != Z_OK) return -3;
  s.next_in = static_cast<Bytef*>(const_cast<void*>(src));
  s.avail_in = uInt(size);
  s.next_out = static_cast<Bytef*>(dst);
  s.avail_out = uInt(cb);
  int rc = inflate(&s, Z_FINISH);
  long out = long(s.total_out);
  inflateEnd(&s);
  // The end is reached only after the gzip trailer's checksum and length have matched, so a
  // truncated or damaged stream gives -3 too.
  return rc == Z_STREAM_END ? out : -3;
}

void* DeflateBlockMalloc(const void* src, size_t size, size_t* cb) {
  // A buffer of this bound lets DeflateBlock finish in its one call.
  size_t bound = DeflateBlockBound(size);
  if (!bound) return nullptr;
  void* buf = std::malloc(bound);
  if (!buf) return nullptr;
  long n = DeflateBlock(src, size, buf, bound);
  if (n < 0) {
    std::free(buf);
    return nullptr;
  }
  if (cb) *cb = size_t(n);
  return buf;
}

PPacket DeflatePacket(PPacket pck, uint16_t Code) {
  if (!pck || (Code != srEnvelope && Code != saEnvelope)) return nullptr;
  PNHEADER h = Hdr(pck);
  size_t cb = 0;
  void* blob = DeflateBlockMalloc(pck, h->length, &cb);
  if (!blob) return nullptr;
  // The largest blob accepted is 64980 bytes, as 64980 + 19 = 64999. This also keeps the uint16_t
  // casts below lossless.
  if (cb == 0 || cb + kEnvelopeOverhead > kEnvelopeMaxLen) {
    std::free(blob);
    return nullptr;
  }
  PPacket env = AllocPacketOriginOf(cb + kEnvelopeOverhead, pck);
  if (!env) {
    std::free(blob);
    return nullptr;
  }
  rpEnvelope e{};
  e.Code = Code;
  e.Flags = 1;
  e.Crc32 = 0;
  e.Size = h->length;
  e.BlobSize = uint16_t(cb);
  e.Reserved = 0;
  std::memcpy(env, &e, sizeof e);
  std::memcpy(reinterpret_cast<char*>(env) + sizeof e, blob, cb);
  std::free(blob);
  PNHEADER eh = Hdr(env);
  // The copied header still carries the plain packet's length, so the envelope's own must be set
  // after the copy.
  std::memcpy(eh, h, sizeof(_NHEADER_));
  eh->length = uint16_t(cb + kEnvelopeOverhead);
  return env;
}

PPacket InflatePacket(PPacket pck) {
  if (!pck) return nullptr;
  PNHEADER h = Hdr(pck);
  // Checked before the copy below, which reads all 18 bytes of the fields.
  if (h->length < sizeof(rpEnvelope)) return nullptr;
  rpEnvelope e;
  std::memcpy(&e, pck, sizeof e);
  if (e.Code != srEnvelope && e.Code != saEnvelope) return nullptr;
  if (!(e.Flags & 1)) return nullptr;
  // The envelope comes from outside: its blob must lie inside it, and the body it announces
  // within the bounds of a packet.
  if (sizeof(rpEnvelope) + size_t(e.BlobSize) > h->length) return nullptr;
  if (e.Size < PACKET_MIN_LEN || e.Size > PACKET_MAX_LEN) return nullptr;
  PPacket out = AllocPacketOriginOf(e.Size, pck);
  if (!out) return nullptr;
  // The output limit is the announced Size, exactly what was allocated: a stream of 120 bytes
  // announced as 100 fails instead of overrunning the packet.
  long n = InflateBlock(reinterpret_cast<const char*>(pck) + sizeof(rpEnvelope), e.BlobSize, out,
                        e.Size);
  if (n < 0) {
    __FreePacket(out);
    return nullptr;
  }
  PNHEADER oh = Hdr(out);
  std::memcpy(oh, h, sizeof(_NHEADER_));
  // The length is the announced Size, not n, even when the stream produced fewer bytes.
  oh->length = e.Size;
  return out;
}
