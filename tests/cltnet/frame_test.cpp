// The client's frame codec against golden bytes and hostile frames.
#include <gtest/gtest.h>

#include <cstring>

#include "cltframe.h"

namespace {

// Compares frames built by PutControl and PutDataFrame with exact bytes, then gives ClassifyFrame
// whole, cut and malformed server frames. A frame starts with four 16-bit little-endian fields
// (command, node, id, info), 8 bytes together. A data frame adds a 16-byte packet header and the
// body, and its info counts both. ServerData sets each of these fields on its own, so a test can
// make them disagree.
typedef std::vector<uint8_t> Bytes;

TEST(ClientDriverFrame, ControlFramesGolden) {
  Bytes out;
  PutControl(out, TCP_CMD_HELLO_REPLY, 5, TCP_MAGIC, 5);
  EXPECT_EQ(out, (Bytes{0x0C, 0x00, 0x05, 0x00, 0xBA, 0xAB, 0x05, 0x00}));
  out.clear();
  PutControl(out, TCP_CMD_CLOSE, 0x12, TCP_MAGIC_NOARRIVED, 0x12);
  EXPECT_EQ(out, (Bytes{0x0F, 0x00, 0x12, 0x00, 0xAB, 0xBA, 0x12, 0x00}));
  const uint8_t hello[] = {0x8C, 0x00, 0x07, 0x00, 0xAB, 0xBA, 0x07, 0x00};
  TCP_CONT_HEADER h = GetControl(hello);
  EXPECT_EQ(h.cmd, TCP_CMD_HELLO);
  EXPECT_EQ(h.nodeno, 7);
  EXPECT_EQ(h.packetid, TCP_MAGIC_NOARRIVED);
  EXPECT_EQ(h.info, 7);
}

TEST(ClientDriverFrame, DataFrameGoldenWithLinkZero) {
  // The zeros expected below for returnid and for the last 14 body bytes are not written by the
  // test; it counts on R_AllocPacket to clear them.
  PPacket p = R_AllocPacket(16, 0x0081);
  PNHEADER h = GetPacketMem(p);
  h->link = 0xDEADBEEF;  // whatever it held, the wire gets 0
  h->packetid = 2;
  h->error = 0x1E11;
  h->client = 5;
  reinterpret_cast<uint8_t*>(p)[0] = 0x0B;
  reinterpret_cast<uint8_t*>(p)[1] = 0x01;
  Bytes out;
  PutDataFrame(out, 5, p);
  Bytes want = {0x0D, 0x00, 0x05, 0x00, 0x02, 0x00, 0x20, 0x00,   // control: data, node 5, id 2, 32 bytes
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x1E,   // link 0, returnid 0, error 0x1E11
                0x05, 0x00, 0x81, 0x00, 0x02, 0x00, 0x10, 0x00,   // client 5, sender 0x81, id 2, length 16
                0x0B, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(out, want);
  __FreePacket(p);
}

Bytes ServerData(uint16_t frame_id, uint16_t info, uint16_t hdr_id, uint16_t hdr_len, size_t body) {
  Bytes b;
  PutControl(b, TCP_CMD_SERVER_DATA, 5, frame_id, info);
  _NHEADER_ h{};
  h.packetid = hdr_id;
  h.length = hdr_len;
  const uint8_t* hb = reinterpret_cast<const uint8_t*>(&h);
  b.insert(b.end(), hb, hb + sizeof h);
  b.insert(b.end(), body, 0x41);
  return b;
}

TEST(ClientDriverFrame, ClassifiesServerFrames) {
  size_t size = 0;
  Bytes ok = ServerData(4, 32, 4, 16, 16);
  EXPECT_EQ(ClassifyFrame(ok.data(), ok.size(), &size), FRAME_DATA);
  EXPECT_EQ(size, 40u);
  // From 8 bytes on the control part is whole, and from 24 the packet header too, yet every prefix
  // up to 39 bytes must still read as incomplete.
  for (size_t cut = 0; cut < ok.size(); ++cut)
    EXPECT_EQ(ClassifyFrame(ok.data(), cut, &size), FRAME_INCOMPLETE) << cut;
  struct Bad {
    uint16_t info, hdr_id, hdr_len;
    const char* why;
  } bad[] = {{0, 4, 0, "info 0"},           {31, 4, 15, "info 31"},        {65017, 4, 65001, "info 65017"},
             {65281, 4, 65265, "info 65281"}, {32, 4, 17, "length != info-16"}};
  for (const Bad& b : bad) {
    // From info 31 to 65281 the header length equals info - 16, so info alone makes those frames
    // bad. The two huge ones get no body: their 24 bytes must be refused at once, not reported as
    // incomplete.
    Bytes f = ServerData(4, b.info, b.hdr_id, b.hdr_len, b.info >= 16 && b.info < 200 ? b.info - 16 : 0);
    EXPECT_EQ(ClassifyFrame(f.data(), f.size(), &size), FRAME_BAD) << b.why;
  }
  // The server numbers its data frames on its own (0x8001, 0x8003, ...): the frame id is not the
  // packet's id.
  Bytes own = ServerData(0x8001, 32, 4, 16, 16);
  EXPECT_EQ(ClassifyFrame(own.data(), own.size(), &size), FRAME_DATA);
  Bytes control;
  PutControl(control, TCP_CMD_NOMEM, 5, 2, 5);
  EXPECT_EQ(ClassifyFrame(control.data(), control.size(), &size), FRAME_CONTROL);
  EXPECT_EQ(size, 8u);
  Bytes unknown;
  PutControl(unknown, 0x0D, 5, 2, 32);  // a client command coming from the server
  EXPECT_EQ(ClassifyFrame(unknown.data(), unknown.size(), &size), FRAME_BAD);
}

TEST(ClientDriverFrame, PacketIdsAreEvenAndSkipZero) {
  uint16_t id = 0;
  id = NextPacketId(id);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(NextPacketId(4), 6);
  // 65534 + 2 wraps to 0 in 16 bits, and 0 is not used as an id, so 2 comes next.
  EXPECT_EQ(NextPacketId(65534), 2);
}

}  // namespace
