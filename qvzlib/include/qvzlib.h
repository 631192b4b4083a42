// The packet compression envelope: a plain packet's whole body packed with zlib (gzip wrapper)
// into the body of an envelope packet, which crosses the wire like any other packet.
//
// rpEnvelope, little endian, byte-packed:
//   off size field
//    0   2   Code      0x0125 (srEnvelope) or 0x811A (saEnvelope)
//    2   4   Flags     bit 0: the blob is compressed (always written 1)
//    6   4   Crc32     written 0, never checked
//   10   2   Size      length of the plain packet's body, code included
//   12   2   BlobSize  bytes of Blob
//   14   4   Reserved  written 0
//   18   ..  Blob      the plain body as a gzip stream
// The envelope's header is a copy of the plain packet's with length = BlobSize + 19 (one byte
// more than the fields occupy; receivers go by BlobSize).
//
// Example: the 16-byte body 02 82 00 .. 00 as an envelope to 0x0125 starts
//   25 01 | 01 00 00 00 | 00 00 00 00 | 10 00 | nn 00 | 00 00 00 00 | 1f 8b 08 ...
//
// An envelope that arrives is checked before it is opened: 18 + BlobSize <= its length and
// 16 <= Size <= 65000; the stream must end within Size bytes of output. Fewer bytes than Size
// are accepted (the rest of the rebuilt body is zero).
#pragma once
#include "packet.h"
#include "pckcodes.h"
#include "srvpck.h"

#include <cstddef>
#include <cstdint>

// A new envelope (code srEnvelope or saEnvelope, else null) for pck, or null on any failure or
// when BlobSize + 19 would exceed 64999. The caller keeps pck. The envelope has pck's origin.
PPacket DeflatePacket(PPacket pck, uint16_t Code);
// A new packet rebuilt from the envelope pck, or null (pck null, not an envelope, malformed, or
// not inflating). The caller keeps pck. The rebuilt packet has pck's origin.
PPacket InflatePacket(PPacket pck);

// Block functions over zlib (level 2, gzip wrapper, memory level 8, default strategy).
// Compresses into a new malloc'd buffer of DeflateBlockBound(size) bytes; *cb = compressed size.
// Null on failure; the caller frees the buffer.
void* DeflateBlockMalloc(const void* src, size_t size, size_t* cb);
// Into a caller buffer of cb bytes: the bytes produced, or -3 on any failure (including a stream
// that does not end within cb bytes).
long InflateBlock(const void* src, size_t size, void* dst, size_t cb);
long DeflateBlock(const void* src, size_t size, void* dst, size_t cb);
// deflateBound for size bytes with the parameters above (0 on failure).
size_t DeflateBlockBound(size_t size);
