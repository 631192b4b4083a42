// The client's side of the TCP frame format: control headers and data frames.
//
// Every frame starts with the 8-byte control header of tcphdr.h; data frames carry `info` bytes
// behind it: the 16-byte packet header and the body.
//
//   server hello:  8C 00 05 00 BA AB 05 00     node 5, magic 0xABBA
//   hello reply:   0C 00 05 00 BA AB 05 00
//   client data:   0D 00 05 00 02 00 20 00 + 32 bytes (header with packetid 2, length 16, body)
//   close:         0F 00 05 00 BA AB 05 00
//
// Client packet ids are even and never 0: 2, 4, ... 65534, 2, ...
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet.h"
#include "tcphdr.h"

// Appends an 8-byte control header.
void PutControl(std::vector<uint8_t>& out, uint16_t cmd, uint16_t node, uint16_t packetid,
                uint16_t info);
// Appends a data frame for the packet: its header with `link` written 0, then the body.
void PutDataFrame(std::vector<uint8_t>& out, uint16_t node, Packet* pck);
// Reads a control header from 8 bytes.
TCP_CONT_HEADER GetControl(const uint8_t* p);

// What the client makes of the frame at the start of a receive buffer.
enum TFrameResult {
  FRAME_INCOMPLETE,  // more bytes needed
  FRAME_CONTROL,     // a hello, receipt or refusal: 8 bytes
  FRAME_DATA,        // a complete, consistent server data frame: 8 + info bytes
  FRAME_BAD,         // a protocol error: the connection ends (result 22)
};
// Classifies the bytes; a data frame's header must agree with its frame (length = info - 16,
// info within TCP_MIN_INFO..TCP_MAX_INFO). The frame id of a server data frame is the
// server's own counter and is not compared with the packet's id. *size gets the frame's
// length for FRAME_CONTROL and FRAME_DATA.
TFrameResult ClassifyFrame(const uint8_t* p, size_t n, size_t* size);

// The next client packet id after `last` (2, 4, ... 65534, then 2 again).
uint16_t NextPacketId(uint16_t last);
