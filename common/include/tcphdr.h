// The TCP frame header both ends speak: every frame starts with this 8-byte control header (all
// fields u16, little endian); data frames carry a whole packet (16-byte header and body) behind it.
//
//   cmd   name                 direction  nodeno        packetid              info
//   0x8C  TCP_CMD_HELLO        s -> c     offered node  0xABBA or 0xBAAB      offered node
//   0x0C  TCP_CMD_HELLO_REPLY  c -> s     offered node  the magic received    offered node
//   0x0D  TCP_CMD_DATA         c -> s     node          packet id (= header)  16 + length
//   0x8D  TCP_CMD_SERVER_DATA  s -> c     node          server frame id (odd) 16 + length
//   0x8B  TCP_CMD_ARRIVED      s -> c     node          the data frame's id   node
//   0x8A  TCP_CMD_NOMEM        s -> c     node          the data frame's id   node
//   0x0F  TCP_CMD_CLOSE        c -> s     node          0xABBA                node
//
// Example: the hello to node 3 with receipts: 8c 00 03 00 ba ab 03 00.
#pragma once
#include <cstddef>
#include <cstdint>

#include "packet.h"

struct __attribute__((packed)) TCP_CONT_HEADER {
  uint16_t cmd;
  uint16_t nodeno;
  uint16_t packetid;
  uint16_t info;
};
static_assert(sizeof(TCP_CONT_HEADER) == 8, "TCP_CONT_HEADER is 8 bytes");
static_assert(offsetof(TCP_CONT_HEADER, packetid) == 4 && offsetof(TCP_CONT_HEADER, info) == 6,
              "TCP_CONT_HEADER field offsets");

enum : uint16_t {
  TCP_CMD_HELLO = 0x8C,
  TCP_CMD_HELLO_REPLY = 0x0C,
  TCP_CMD_DATA = 0x0D,
  TCP_CMD_SERVER_DATA = 0x8D,
  TCP_CMD_ARRIVED = 0x8B,
  TCP_CMD_NOMEM = 0x8A,
  TCP_CMD_CLOSE = 0x0F,
};
enum : uint16_t { TCP_MAGIC = 0xABBA, TCP_MAGIC_NOARRIVED = 0xBAAB };

// The info a data frame may announce: the 16-byte packet header and a body of
// PACKET_MIN_LEN..PACKET_MAX_LEN bytes.
enum : unsigned {
  TCP_MIN_INFO = sizeof(_NHEADER_) + PACKET_MIN_LEN,
  TCP_MAX_INFO = sizeof(_NHEADER_) + PACKET_MAX_LEN,
};
