// Stored bodies after scripted sequences, byte for byte.
#include "labfix.h"

using namespace labtest;

// Follows one body through additions and deletions. Its parts are: a 0 byte, the number of fields,
// the number of fixed fields, the offset slots, the field numbers, then the data.
TEST_F(LabTest, FixedFieldAddedBeforeVariableOnes) {
  CAutoMr h;
  ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
  ASSERT_EQ(ModCstr(&h, F_CSTR, "ab"), 1);
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 01 00 1C 61 62 00");
  const uint8_t raw[2] = {0xAA, 0xBB};
  ASSERT_EQ(ModVarBuff(&h, F_VBUFF, 2, raw), 1);
  // The first variable field needs no slot. 0A 00 is the start of field 1D: 3 + 2 for the slot + 2
  // numbers + 3 bytes of text = 10.
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 02 00 0A 00 1C 1D 61 62 00 AA BB");
  ASSERT_EQ(ModInt(&h, F_INT, 0x1234), 1);
  // The new field stands first; the slot of field 29 grew by 3 (data 2 + its number).
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 03 01 0D 00 12 1C 1D 34 12 61 62 00 AA BB");
  ASSERT_EQ(ModByte(&h, F_BYTE, 9), 1);
  // One byte of data and one number move field 1D from 13 to 15. The byte field stands before the
  // int, though it was added later.
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 04 02 0F 00 11 12 1C 1D 09 34 12 61 62 00 AA BB");
  EXPECT_EQ(GetInt(&h, F_INT), 0x1234);
  EXPECT_EQ(GetByte(&h, F_BYTE), 9u);
  EXPECT_STREQ(static_cast<char*>(GetFldAddr(&h, F_CSTR)), "ab");
  EXPECT_EQ(GetFldSize(&h, F_CSTR), 3u);
  EXPECT_EQ(GetFldSize(&h, F_VBUFF), 2u);
  // Same value again: -1 and not a byte changes.
  auto before = BodyOf(h.Mr);
  EXPECT_EQ(ModInt(&h, F_INT, 0x1234), -1);
  EXPECT_EQ(ModCstr(&h, F_CSTR, "ab"), -1);
  EXPECT_EQ(BodyOf(h.Mr), before);
  // Deleting the fixed fields gives the two-field body back.
  ASSERT_EQ(DelFld(&h, F_INT), 1);
  ASSERT_EQ(DelFld(&h, F_BYTE), 1);
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 02 00 0A 00 1C 1D 61 62 00 AA BB");
  ASSERT_EQ(DelFld(&h, F_CSTR), 1);  // the first variable field takes slot 0 with it
  // The field left is now the first variable one, so it starts right after the numbers and needs
  // no slot.
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 01 00 1D AA BB");
  EXPECT_EQ(DelFld(&h, F_CSTR), -1);
  ASSERT_EQ(DelFld(&h, F_VBUFF), 1);
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 00 00");
}

TEST_F(LabTest, The256thRepetitionTakesTheLongCount) {
  CAutoMr h;
  ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
  // 999 is beyond the end in each turn, so each call appends.
  for (unsigned i = 0; i < 255; ++i) ASSERT_EQ(ModByteR(&h, F_RBYTE, 999, char(i)), 1);
  std::vector<uint8_t> want = {0, 1, 0, F_RBYTE, 255};
  for (unsigned i = 0; i < 255; ++i) want.push_back(uint8_t(i));
  EXPECT_EQ(BodyOf(h.Mr), want);
  // One more no longer fits a one-byte count. The whole list moves up by two bytes to make room
  // for the u16.
  ASSERT_EQ(ModByteR(&h, F_RBYTE, 255, char(0x77)), 1);
  want = {0, 1, 0, F_RBYTE, 0, 0x00, 0x01};  // 0, then u16 256
  for (unsigned i = 0; i < 255; ++i) want.push_back(uint8_t(i));
  want.push_back(0x77);
  EXPECT_EQ(BodyOf(h.Mr), want);
  EXPECT_EQ(GetRepNum(&h, F_RBYTE), 256u);
  EXPECT_EQ(GetByteR(&h, F_RBYTE, 255), 0x77u);
  // Deleting back to 255 keeps the long form; appending again counts in the u16.
  ASSERT_EQ(DelFldR(&h, F_RBYTE, 0), 1);
  // Index 7 is the first element: three leading bytes, the field number, the 0 and the two count
  // bytes come before it.
  want.erase(want.begin() + 7);
  want[5] = 0xFF;
  want[6] = 0x00;
  EXPECT_EQ(BodyOf(h.Mr), want);
  // Element 0 went, so the old element 1 with value 1 stands first; setting 1 again changes
  // nothing.
  ASSERT_EQ(ModByteR(&h, F_RBYTE, 0, char(1)), -1);
  ASSERT_EQ(ModByteR(&h, F_RBYTE, 0, char(5)), 1);
  ASSERT_EQ(ModByteR(&h, F_RBYTE, 1000, char(6)), 1);
  EXPECT_EQ(GetRepNum(&h, F_RBYTE), 256u);
  EXPECT_EQ(BodyOf(h.Mr)[5], 0x00);
  EXPECT_EQ(BodyOf(h.Mr)[6], 0x01);
  EXPECT_EQ(GetByteR(&h, F_RBYTE, 0), 5u);
}

TEST_F(LabTest, The256thTextRepetitionTakesTheLongCount) {
  CAutoMr h;
  ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
  ASSERT_EQ(ModCstr(&h, F_CSTR, "x"), 1);
  // At i = 255 the count takes its long form while 254 offsets are already in place, so they have
  // to move along with the texts.
  for (unsigned i = 0; i < 256; ++i) ASSERT_EQ(ModCstrR(&h, F_RCSTR, i, "ab"), 1);
  ASSERT_EQ(ModCstr(&h, F_CSTR + 0, "y"), 1);
  EXPECT_EQ(GetRepNum(&h, F_RCSTR), 256u);
  const uint8_t* f = static_cast<const uint8_t*>(GetFldAddr(&h, F_RCSTR));
  EXPECT_EQ(f[0], 0);
  EXPECT_EQ(f[1] | f[2] << 8, 256);
  // Count 3 bytes, an offset for each element but the first, 2 * 255, and 256 texts of 3 bytes:
  // 1281.
  EXPECT_EQ(GetFldSize(&h, F_RCSTR), 3u + 2 * 255 + 3 * 256);
  for (unsigned i = 0; i < 256; ++i) ASSERT_STREQ((char*)GetFldAddrR(&h, F_RCSTR, i), "ab");
}

TEST_F(LabTest, DeletingRepetition0OfThreeTexts) {
  CAutoMr h;
  ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
  ASSERT_EQ(ModCstrR(&h, F_RCSTR, 0, "a"), 1);
  ASSERT_EQ(ModCstrR(&h, F_RCSTR, 1, "bc"), 1);
  ASSERT_EQ(ModCstrR(&h, F_RCSTR, 2, "def"), 1);
  // Offsets count from the start of the first element: "a" takes 2 bytes, so "bc" is at 2, and 3
  // more put "def" at 5.
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 01 00 27 03 02 00 05 00 61 00 62 63 00 64 65 66 00");
  ASSERT_EQ(ModCstr(&h, F_CSTR, "z"), 1);
  EXPECT_EQ(Hex(BodyOf(h.Mr)),
            "00 02 00 15 00 27 1C 03 02 00 05 00 61 00 62 63 00 64 65 66 00 7A 00");
  // Three things must change together: the count, the offsets, which now start from "bc", and the
  // slot of F_CSTR. The field loses 2 bytes of text and 2 of offset, so 15 hex becomes 11.
  ASSERT_EQ(DelFldR(&h, F_RCSTR, 0), 1);
  // Two elements: the second starts 3 bytes after the first, right after the one offset left.
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 02 00 11 00 27 1C 02 03 00 62 63 00 64 65 66 00 7A 00");
  EXPECT_STREQ(static_cast<char*>(GetFldAddrR(&h, F_RCSTR, 0)), "bc");
  EXPECT_STREQ(static_cast<char*>(GetFldAddrR(&h, F_RCSTR, 1)), "def");
  EXPECT_STREQ(static_cast<char*>(GetFldAddr(&h, F_CSTR)), "z");
  ASSERT_EQ(DelFldR(&h, F_RCSTR, 1), 1);
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 02 00 0B 00 27 1C 01 62 63 00 7A 00");
  // The last repetition takes the field with it: its number goes, and so does the slot, since
  // F_CSTR becomes the first variable field.
  ASSERT_EQ(DelFldR(&h, F_RCSTR, 0), 1);
  EXPECT_EQ(GetRepNum(&h, F_RCSTR), 0u);
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 01 00 1C 7A 00");
}

TEST_F(LabTest, DirectoryRoutines) {
  CAutoMr h;
  ASSERT_EQ(NewMemRec(&h, DF_MAIN), 1);
  ASSERT_EQ(ModCstr(&h, F_CSTR, "ab"), 1);
  const uint8_t raw[2] = {0xAA, 0xBB};
  ASSERT_EQ(ModVarBuff(&h, F_VBUFF, 2, raw), 1);
  ASSERT_EQ(ModInt(&h, F_INT, 0x1234), 1);
  // 00 03 01 | 0D 00 | 12 1C 1D | 34 12 | 61 62 00 | AA BB
  EXPECT_EQ(__GetIndex(&h, F_CSTR), 1);
  EXPECT_EQ(__GetIndex(&h, F_WORD), -1);
  // The fixed value starts at 8, after 3 + 2 + 3 bytes; the text follows at 10 and the buffer at
  // 13, which is also the slot's value.
  EXPECT_EQ(__GetIndexOffs(&h, 0), 8u);
  EXPECT_EQ(__GetIndexOffs(&h, 1), 10u);
  EXPECT_EQ(__GetIndexOffs(&h, 2), 13u);
  EXPECT_EQ(__GetIndexOffs(&h, 3), 0xFFFFu);
  // The numbers begin after the three leading bytes and the one slot.
  EXPECT_EQ(__GetFldNoArr(&h) - REC_ADDR(h.Mr.DbRec), 5);
  // Two bytes into the text field: the slot of the field after it follows.
  ASSERT_EQ(__MakeRoomAt(&h, F_CSTR, 11, 2), 1);
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 03 01 0F 00 12 1C 1D 34 12 61 00 00 62 00 AA BB");
  // A negative size takes the bytes out again and must give back the same body.
  ASSERT_EQ(__MakeRoomAt(&h, F_CSTR, 11, -2), 1);
  EXPECT_EQ(Hex(BodyOf(h.Mr)), "00 03 01 0D 00 12 1C 1D 34 12 61 62 00 AA BB");
  uint8_t ptrs[6] = {10, 0, 20, 0, 30, 0};
  // The first pointer gains 1 and the two after it 1 + 5: 10, 20, 30 become 11, 26, 36.
  __CorrPtrs(ptrs, 3, 1, 1, 5);
  EXPECT_EQ(Hex(std::vector<uint8_t>(ptrs, ptrs + 6)), "0B 00 1A 00 24 00");
}
