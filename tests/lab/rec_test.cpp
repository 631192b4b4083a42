// Record buffers: creation, unique numbers, attaching, duplicating, growing, freeing.
#include "labfix.h"

using namespace labtest;

TEST_F(LabTest, NewMemRecMakesAnEmptyRecord) {
  TMemRec mr;
  ASSERT_EQ(NewMemRec(&mr, DF_MAIN), 1);
  // An empty record still has three body bytes.
  EXPECT_EQ(Hex(BodyOf(mr)), "00 00 00");
  EXPECT_EQ(mr.MaxSize, 34);
  EXPECT_EQ(mr.DbRec->Code, 0);
  EXPECT_EQ(mr.DbRec->ThNum, 0xFFFF);
  EXPECT_EQ(mr.DbRec->Bits, 0);
  EXPECT_EQ(mr.DbRec->Dref.RecId.RecNo, 0xFFFFFFu);
  EXPECT_EQ(_memrec_file(&mr), DF_MAIN);
  EXPECT_EQ(_memrec_rt(&mr), 20);
  EXPECT_EQ(mr.RDesc, _Dbase_RtDesc(20));
  // The exact value holds only while no earlier call in this test takes a number.
  EXPECT_EQ(mr.DbRec->Dref.UniqNum, 2);  // the first number handed out
  // A new packet has 67 bytes and is not rounded to a multiple of 64; that happens only when it
  // grows.
  EXPECT_EQ(GetPacketMem(reinterpret_cast<PPacket>(mr.DbRec))->length, 34 + 33);
  // Field 0 is not stored in the body; reading it gives the data file of the record.
  EXPECT_EQ(GetInt(&mr, 0), int(DF_MAIN));
  EXPECT_EQ(GetRepNum(&mr, 0), 1u);
  FreeMemRec(&mr);
  EXPECT_EQ(mr.DbRec, nullptr);
  // This works because the first call set DbRec to null.
  FreeMemRec(&mr);  // an empty handle: nothing happens
  FreeMemRec(nullptr);
}

TEST_F(LabTest, UniqueNumbersSkipTheSubRecordMark) {
  unsigned prev = LabGetNextUniq();
  // 200000 numbers run through the low 16 bits more than three times, so the skipped value comes
  // up repeatedly. The full number keeps rising, although a record stores only 16 bits of it.
  for (unsigned i = 0; i < 200000; ++i) {
    unsigned u = LabGetNextUniq();
    ASSERT_NE(u & 0xFFFF, 0xFFFFu);
    ASSERT_GT(u, prev);
    prev = u;
  }
  TMemRec a, b;
  ASSERT_TRUE(NewMemRec(&a, DF_MAIN) && NewMemRec(&b, DF_MAIN));
  EXPECT_NE(a.DbRec->Dref.UniqNum, b.DbRec->Dref.UniqNum);
  EXPECT_FALSE(_is_sub_dref(&a.DbRec->Dref));
  FreeMemRec(&a);
  FreeMemRec(&b);
}

TEST_F(LabTest, DataFileOutOfRangeIsMisuse) {
  // 52 = DfOff + DfNum is past the last data file as well.
  for (unsigned df : {47u, unsigned(DF_END), 0xFFu}) {
    // Every pass expects its own error code, so the code left by the previous one has to go first.
    LabResetState();
    TMemRec mr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(NewMemRec(&mr, TDB_df(df)), 0);
    std::string out = testing::internal::GetCapturedStdout();
    char want[64];
    // The file number is reported with 0x1000 added: 47 is 0x2F and appears as 102f.
    std::snprintf(want, sizeof want, ": 4040:%04x\n", df + 0x1000);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(out.rfind("!break:lab/lr_new/", 0), 0u) << out;
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(CriticalLabError, int(df + 0x1000));
    EXPECT_EQ(mr.DbRec, nullptr);
  }
  EXPECT_EQ(PacketsAllocated(), 0);
}

TEST_F(LabTest, OutOfMemoryAtCreationAllocatesNothing) {
  TMemRec mr;
  PacketMemFailAfter(0);
  EXPECT_EQ(NewMemRec(&mr, DF_MAIN), 0);
  EXPECT_EQ(mr.DbRec, nullptr);
  // Lack of memory is not misuse, so no critical error is recorded.
  EXPECT_EQ(CriticalLabError, 0);
}

// A buffer with a record string after its body, made the way a record answer arrives.
static PDbRec RecWithString(const std::vector<uint8_t>& body, const char* str) {
  // The packet has no spare room, so adding a field has to move both the body and the string.
  size_t n = DBREC_HDR_SIZE + body.size() + std::strlen(str) + 1;
  PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(n));
  dr->CurrSize = uint16_t(body.size());
  dr->Dref = MkDref(DF_MAIN, 7);
  dr->Bits = CONTAINS_RECSTR;
  std::memcpy(REC_ADDR(dr), body.data(), body.size());
  std::strcpy(reinterpret_cast<char*>(REC_ADDR(dr)) + body.size(), str);
  return dr;
}

TEST_F(LabTest, AttachedRecordGrowsInStepsOf64AndKeepsItsString) {
  TMemRec mr;
  SetMemRec(&mr, RecWithString({0, 0, 0}, "kulcs"));
  // MaxSize covers body and string together: 3 bytes, plus "kulcs" with its terminator.
  EXPECT_EQ(mr.MaxSize, 3 + 6);
  EXPECT_EQ(mr.RDesc, _Dbase_RtDesc(20));
  ASSERT_EQ(ModWord(&mr, F_WORD, 0xBEEF), 1);
  // need = 5 + 2 (number and data) ... 3 + 3 + 6 + 30 = 42 -> 64
  EXPECT_EQ(GetPacketMem(reinterpret_cast<PPacket>(mr.DbRec))->length, 64);
  EXPECT_EQ(mr.MaxSize, 64 - 30);
  EXPECT_STREQ(reinterpret_cast<char*>(REC_ADDR(mr.DbRec)) + mr.DbRec->CurrSize, "kulcs");
  // The added bytes end with the field number 0x13 (F_WORD is 19) and the value, low byte first.
  EXPECT_EQ(Hex(BodyOf(mr)), "00 01 01 13 EF BE");
  // The text takes 41 bytes with its terminator. Header 30, old body 6, text 41 and string 6
  // already make 83, more than the 64 at hand, so the buffer grows a second time.
  ASSERT_EQ(ModCstr(&mr, F_CSTR, std::string(40, 'x').c_str()), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(REC_ADDR(mr.DbRec)) + mr.DbRec->CurrSize, "kulcs");
  ASSERT_EQ(DelFld(&mr, F_WORD), 1);
  // Deleting shortens the body, so the string must have moved down to the new end.
  EXPECT_STREQ(reinterpret_cast<char*>(REC_ADDR(mr.DbRec)) + mr.DbRec->CurrSize, "kulcs");
  EXPECT_EQ(GetWord(&mr, F_WORD), 0u);
  FreeMemRec(&mr);
}

TEST_F(LabTest, ResizeGrowsToTheNextMultipleOf64) {
  TMemRec mr;
  ASSERT_EQ(NewMemRec(&mr, DF_MAIN), 1);
  // Fill the room exactly: 34 bytes, then one more byte grows the buffer.
  ASSERT_EQ(__ResizeMemRec(&mr, 31), 1);
  // 3 + 31 bytes equal MaxSize, so the packet keeps its length.
  EXPECT_EQ(mr.DbRec->CurrSize, 34);
  EXPECT_EQ(GetPacketMem(reinterpret_cast<PPacket>(mr.DbRec))->length, 67);
  ASSERT_EQ(__ResizeMemRec(&mr, 1), 1);
  EXPECT_EQ(mr.DbRec->CurrSize, 35);
  EXPECT_EQ(GetPacketMem(reinterpret_cast<PPacket>(mr.DbRec))->length, 128);  // 65 -> 128
  // After growth, all of the packet behind the 30-byte header is usable: 128 - 30.
  EXPECT_EQ(mr.MaxSize, 98);
  // Refused growth leaves everything as it was.
  auto before = ImageOf(mr);
  // Refused because of the packet limit, with memory still available.
  EXPECT_EQ(__ResizeMemRec(&mr, 65000), 0);
  PacketMemFailAfter(0);
  // 35 + 100 is more than the 98 bytes of room, so an allocation is needed, and that one fails.
  EXPECT_EQ(__ResizeMemRec(&mr, 100), 0);
  EXPECT_EQ(ImageOf(mr), before);
  PacketMemFailAfter(-1);
  // Up to the packet limit exactly.
  ASSERT_EQ(__ResizeMemRec(&mr, 65000 - 30 - 35), 1);
  // The limit itself is still allowed: 30 of header and 64970 of body. One more byte is refused.
  EXPECT_EQ(DBREC_SIZE(mr.DbRec), 65000u);
  EXPECT_EQ(__ResizeMemRec(&mr, 1), 0);
  FreeMemRec(&mr);
}

TEST_F(LabTest, DupDbRecCopiesAndDropsAnEmptyString) {
  PDbRec a = RecWithString({0, 0, 0}, "abc");
  PDbRec c = DupDbRec(a);
  ASSERT_NE(c, nullptr);
  // Header 30, body 3 and "abc" with its terminator 4: the copy is identical, unique number
  // included.
  EXPECT_EQ(std::memcmp(a, c, 30 + 3 + 4), 0);
  PDbRec e = RecWithString({0, 0, 0}, "");
  PDbRec ce = DupDbRec(e);
  // An empty string is dropped by clearing the flag in the copy only; the source keeps its own.
  EXPECT_EQ(ce->Bits & CONTAINS_RECSTR, 0);
  EXPECT_EQ(e->Bits & CONTAINS_RECSTR, CONTAINS_RECSTR);
  for (PDbRec p : {a, c, e, ce}) FreeDbRec(p);
  FreeDbRec(nullptr);
  PacketMemFailAfter(0);
  TMemRec mr;
  PacketMemFailAfter(-1);
  ASSERT_EQ(NewMemRec(&mr, DF_MAIN), 1);
  // Armed after the record exists, so that only the duplication fails.
  PacketMemFailAfter(0);
  EXPECT_EQ(DupDbRec(mr.DbRec), nullptr);
  PacketMemFailAfter(-1);
  FreeMemRec(&mr);
}

TEST_F(LabTest, AutoMrOwnsOrBorrows) {
  long live = PacketsAllocated();
  TMemRec mr;
  ASSERT_EQ(NewMemRec(&mr, DF_MAIN), 1);
  {
    // With false the handle leaves the packet alone when it goes out of scope, so the count below
    // is still one up.
    CAutoMr borrow(mr.DbRec, false);
    EXPECT_EQ((&borrow)->DbRec, mr.DbRec);
  }
  EXPECT_EQ(PacketsAllocated(), live + 1);
  {
    // With true the packet is freed at the end of the block. mr still holds the old pointer
    // afterwards and must not be freed or used again.
    CAutoMr own(mr.DbRec, true);
    EXPECT_EQ(GetRepNum(&own, 0), 1u);
  }
  EXPECT_EQ(PacketsAllocated(), live);
  { CAutoMr empty; }
}

TEST_F(LabTest, Accessors) {
  TDref d = MkDref(DF_SUB, 5);
  EXPECT_EQ(_dref_file(&d), DF_SUB);
  // The record type is not stored in the reference but found through its data file, so setting
  // another file below changes the type too.
  EXPECT_EQ(_dref_rt(&d), 21);
  _set_dref_file(&d, DF_MAIN);
  EXPECT_EQ(_dref_rt(&d), 20);
  // The number accessors answer 0xFF for a null argument, and those returning a reference answer
  // null.
  EXPECT_EQ(_dref_file(nullptr), 0xFF);
  EXPECT_EQ(_dbrec_file(nullptr), 0xFF);
  EXPECT_EQ(_memrec_file(nullptr), 0xFF);
  EXPECT_EQ(_dbrec_rt(nullptr), 0xFF);
  EXPECT_EQ(_dbrec_dref(nullptr), nullptr);
  EXPECT_EQ(_memrec_dref(nullptr), nullptr);
  TMemRec empty;
  EXPECT_EQ(_memrec_file(&empty), 0xFF);
  EXPECT_EQ(_memrec_dref(&empty), nullptr);
  d.UniqNum = 0xFFFF;
  EXPECT_TRUE(_is_sub_dref(&d));
  EXPECT_EQ(FLD_TYPE(nullptr, 16), 0xFFFF);
  TMemRec mr;
  ASSERT_EQ(NewMemRec(&mr, DF_MAIN), 1);
  EXPECT_EQ(FLD_TYPE(&mr, 0), INT_FLD);
  EXPECT_EQ(FLD_TYPE(&mr, 8), DREF_FLD);   // from record type 47
  EXPECT_EQ(FLD_TYPE(&mr, F_RSUB), TFieldType(REP_SUB_FLD | DF_SUB));
  EXPECT_EQ(FLD_TYPE(&mr, 44), 0xFFFF);
  // Both files have record type 20, so the handle's record description still fits after the
  // change.
  _set_dbrec_file(mr.DbRec, DF_OTHER);
  EXPECT_EQ(_memrec_file(&mr), DF_OTHER);
  EXPECT_EQ(_memrec_dref(&mr), &mr.DbRec->Dref);
  EXPECT_NE(__GetFldNoArr(&mr), nullptr);
  FreeMemRec(&mr);
}

TEST_F(LabTest, FieldExistence) {
  EXPECT_TRUE(ExistDbaseField(20, 17));
  EXPECT_TRUE(ExistDbaseField(21, 17));   // the shared range 3-17
  EXPECT_FALSE(ExistDbaseField(21, 19));  // own fields of 21 are 16-18
  // Type 22 defines only fields 16 and 17 itself; field 3 comes from type 47.
  EXPECT_TRUE(ExistDbaseField(22, 3));
  // Field 2 lies within the range given for type 47, but no field was added under that number.
  EXPECT_FALSE(ExistDbaseField(20, 2));
  EXPECT_FALSE(ExistDbaseField(20, 44));
  EXPECT_FALSE(ExistDbaseField(23, 16));  // unknown record type
  EXPECT_FALSE(ExistMemRecField(nullptr, 16));
}
