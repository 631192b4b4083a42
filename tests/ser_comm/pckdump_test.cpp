// The packet dump: header and code forms, body texts, bounds, and the password field.
#include <clocale>

#include "dbbuilder.h"
#include "filtpck.h"
#include "pckdebug.h"
#include "pckdump_fixture.h"
#include "srchpck.h"
#include "srvpck.h"

namespace {

using namespace pdtest;
using namespace minta;

class PacketDump : public DumpTest {};

// Flag bits add parts to the text before the name: 0x01 the packet id and length, 0x02 client and
// sender, 0x04 the hex code. With no bits set, only the command name and a blank remain.
TEST_F(PacketDump, HeaderAndCodeForms) {
  Bytes logout;
  // The two-byte code and 14 zero bytes make a body of 16, which the header shows as len:0010.
  logout.u16(0x0105).zeros(14);
  EXPECT_EQ("RECV pck:XXXXXXXX:0012 len:0010 clt:0003.0003 [0105] srLogOut ",
            Dump(logout, 0x07, "RECV", 3, 3, 0x12));
  EXPECT_EQ("srLogOut ", Dump(logout, 0x00));
  // An empty prefix must not leave a leading blank, while a non-empty one is followed by a blank.
  EXPECT_EQ("[0105] srLogOut ", Dump(logout, 0x04, ""));
  Bytes cont;
  cont.u16(0x0304).zeros(14);
  // Bit 0x10 drops the whole text of a 0x0304 packet, so a log can leave these out. The two entry
  // points below report the same refusal as a null pointer and as false.
  EXPECT_EQ("", Dump(cont, 0x10));
  EXPECT_EQ("xxContSrch ", Dump(cont, 0x00));
  PPacket p = _AllocPacket(16);
  p->Code = 0x0304;
  EXPECT_EQ(nullptr, VarkonaDumpPacket(p, "X", 0x10));
  // The string starts non-empty to prove that a refused dump clears it instead of leaving the old
  // text for the caller to print.
  std::wstring w = L"old";
  EXPECT_FALSE(VarkonaDumpPacketEx(w, p, "X", 0x10));
  EXPECT_EQ(L"", w);
  char* s = VarkonaDumpPacket(p, "X", 0);
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("X xxContSrch ", s);
  // The caller owns the returned text and releases it with free, separately from the packet.
  std::free(s);
  _FreePacket(p);
}

TEST_F(PacketDump, DefaultBody) {
  Bytes b;
  b.u16(0x0013).u16(4).u16(0).u16(0xFFFF).u16(1).u16(2).zeros(4);
  // A code without its own body text falls back to 16-bit hex words. The 16-byte body holds eight
  // words, of which the first six are printed.
  EXPECT_EQ("srThKillItem 0013 0004 0000 FFFF 0001 0002", Dump(b, 0));
  // The last argument sets the body length. Six bytes give three words, and the third shows
  // although it is zero, so trailing zeros are not trimmed.
  EXPECT_EQ("srThKillItem 0013 0004 0000", Dump(b, 0, nullptr, 0, 0, 0, 6));
  Bytes prt;
  prt.u16(0x0401).u16(0xABCD);
  EXPECT_EQ("srPttFiles 0401 ABCD", Dump(prt, 0, nullptr, 0, 0, 0, 4));
}

// One case of the table: the raw body, the dump flags and the exact text expected for them.
struct Golden {
  Bytes body;
  uint32_t flags;
  const char* text;
};

TEST_F(PacketDump, GoldenBodies) {
  std::vector<Golden> g;
  auto add = [&](Bytes b, uint32_t f, const char* t) { g.push_back({b, f, t}); };
  // The text does not follow the order of the body: the command word 0x0C comes fifth in the
  // packet but is printed first. 0x0C is 12, the sum of the bits for TH_NEXT and TH_PREV. The
  // quote inside the string is escaped.
  add(Bytes().u16(0x0001).u16(0x8000).u16(1).u16(1200).u16(0x0C).ref(48, 5).str(Own("a'b")), 0,
      "srThItem Comm:TH_NEXT|TH_PREV FormaList:rfDEFAULT LockReq:READ_LOCK ThNum:TH1200 "
      "ThCurr:a5 RecStr:\"a\\'b\"");
  // The count 2 governs how many set numbers are read, and a number of 0 prints as INVTH.
  add(Bytes().u16(0x0002).u16(2).u16(1200).u16(0), 0, "srThKill Num:2 ThNums:TH1200,INVTH");
  // The data file picks the letters of a reference, 48 giving a and 49 giving b. A unique number
  // is appended only when it is not the usual 1, so the second reference reads b2.3.
  add(Bytes().u16(0x0003).u16(1200).u16(7).u16(2).ref(48, 1).ref(49, 2, 3), 0,
      "srThItemOp Comm:7 ThNum:TH1200 DrefNum:2 Drefs:a1,b2.3");
  // NewTh is a signed 16-bit field printed as unsigned 32 bits: 0xFFFF is extended to 0xFFFFFFFF
  // and shows as 4294967295. The byte 0xFF in srThLife below goes the same way.
  add(Bytes().u16(0x0004).u16(1200).u16(1).u16(3).u16(0xFFFF).u16(1).u16(1201), 0,
      "srThThOp Comm:1 FormaList:FORMA_0003 NewTh:4294967295 ThNum:TH1200 Num:1 ThNum2:TH1201");
  add(Bytes().u16(0x0007).u16(1300), 0, "srThGetInfo ThNum:TH1300");
  add(Bytes().u16(0x000C).u16(1200).u8(0xFF), 0, "srThLife ThLife:4294967295 ThNum:TH1200");
  add(Bytes().u16(0x0016).u16(1200).u8(2), 0, "srThLifeEx ThNum:TH1200 ThLife:2");
  add(Bytes().u16(0x000D).u16(0).ref(48, 9), 0, "srThProj a9");
  add(Bytes().u16(0x0014).u16(1200).u16(0).ref(44, 1).u32(7), 0,
      "srSetThOwner ThNum:TH1200 UserDref:ad1 SpecUser:7");
  add(Bytes().u16(0x0101).fixed("dbdescx", 10).u32(0x5A616C8F).u32(1234), 0,
      "srReadMod ModName:dbdescx ModDate:2025.03.01 13:36:30 ModSize:1234");
  add(Bytes().u16(0x0102).u16(5).u16(6).u32(7).u16(8).u16(1).zeros(8), 0,
      "srSetProg QvVer:5 SerNum:6 Date:7 Hour:8 WinClient:1");
  add(Bytes().u16(0x0104).ref(44, 3).fixed(Own("Kovács"), 30).u8(2), 0,
      u8"srLogIn UserDref:ad3 UserName:\"Kovács\" UserNum:2");
  // The account of a whole login body shows; the password after it never does, nor any byte
  // when a length lies.
  add(Bytes().u16(0x0104).ref(44, 3).fixed(Own("anna"), 30).u8(1).u8(4).fixed(Own("anna"), 4).u8(6)
          .fixed("Tit0k!", 6),
      0, u8"srLogIn UserDref:ad3 UserName:\"anna\" UserNum:1 Account:\"anna\"");
  // The account length 11 covers exactly the rest of the body: 4 bytes of account, 1 length byte
  // and 6 of password. A check against the body's end alone would pass and print the password, so
  // the account is left out altogether.
  add(Bytes().u16(0x0104).ref(44, 3).fixed(Own("anna"), 30).u8(1).u8(11).fixed(Own("anna"), 4).u8(6)
          .fixed("Tit0k!", 6),
      0, u8"srLogIn UserDref:ad3 UserName:\"anna\" UserNum:1");
  // Here the account length is right, but the password claims 7 bytes where 6 remain. The lengths
  // must add up as a whole, so even the correct account is dropped.
  add(Bytes().u16(0x0104).ref(44, 3).fixed(Own("anna"), 30).u8(1).u8(4).fixed(Own("anna"), 4).u8(7)
          .fixed("Tit0k!", 6),
      0, u8"srLogIn UserDref:ad3 UserName:\"anna\" UserNum:1");
  add(Bytes().u16(0x0110).u16(77), 0, "srKillPck packetid:77");
  add(Bytes().u16(0x011A).u32(0xDEADBEEF), 0, "srQNop Ptr:DEADBEEF");
  add(Bytes().u16(0x0120).u16(1).ref(48, 2).u16(70).u16(1200), 0,
      "srStoreSet Record:a2 Fld:70 ThNum:TH1200 Flags:1");
  // 0x0C05 is printed as form number 5 plus a named flag. A reference with record number 0xFFFFFF
  // in data file 0 is the null reference.
  add(Bytes().u16(0x0202).u16(0x10).ref(48, 2).u16(2).u16(0x0C05).ref(0, 0xFFFFFF), 0,
      "srReadRec Dref:a2 Forma:FORMA_0005|rfVFIELD_BIT LockReq:WRITE_LOCK AccessCode:0010 "
      "VfldDref:NULLDREF");
  add(Bytes().u16(0x0204).ref(48, 2).u16(0xFFFF), 0, "srDelRec Dref:a2 Check:4294967295");
  // This request prints the bare index number, unlike apIdxInfo, which resolves the same number to
  // CIM.
  add(Bytes().u16(0x0306).u16(IF_CIM), 0, "srIdxInfo IndexFile:48");
  add(Bytes().u16(0x8002).u16(1200).u32(15), 0, "apThNew ThNum:TH1200 ThSize:15");
  add(Bytes().u16(0x8205).u16(0x0201).u16(0).ref(48, 8), 0,
      "apNewRec Dref:a8 LockRes:errNothing ReqComm:srWriteRec");
  add(Bytes().u16(0x8201).u16(0x0202).u16(79).ref(48, 8), 0x08,
      "apLockMsg Dref:a8 ReqComm:srReadRec LockEvent:RECORD_CHANGED");
  // The key count is printed signed, so 0xFFFFFFFF shows as -1, in contrast to the unsigned fields
  // above.
  add(Bytes().u16(0x8308).u32(0xFFFFFFFF), 0, "apCountKeys KeyNum:-1");
  add(Bytes().u16(0x8FF0).u16(0x0202).u16(96).ref(48, 1).str("hiba"), 0,
      "saError ErrCode:errBadDfile Dref:a1 ReqComm:srReadRec 'hiba'");
  // An empty error text, a lone zero byte, leaves out both the quotes and the blank before them.
  add(Bytes().u16(0x8FF0).u16(0x0202).u16(96).ref(48, 1).u8(0), 0,
      "saError ErrCode:errBadDfile Dref:a1 ReqComm:srReadRec");
  // Flag bits without a name are kept as a hex remainder: 0x1101 gives two names and 00001000. The
  // two bytes after QSize are the query, and the 9 equals the size of the parameter block: two
  // 16-bit words, then "ab" and "c" with their zero bytes, 4+3+2.
  add(Bytes().u16(0x0117).u16(0x1101).u16(2).u8(1).u8(2).u16(9).u16(2).str(Own("ab")).str(Own("c")), 0,
      "srQRun QFlags:QRUN_EXECUTE|QRUN_HAS_PARS|00001000 QSize:2 %1=ab %2=c");
  // The profile answer prints its flags as one hex number, with no names even for the low bit that
  // srQRun can name.
  add(Bytes().u16(0x8115).u16(0x2001).u16(2).u32(5).u32(7), 0x08,
      "apQProfile QFlags:00002001 QSize:2 U0:5ms,U1:7ms");
  for (const Golden& x : g) {
    // The trace names the failing case, and EXPECT lets the remaining cases run after a mismatch.
    SCOPED_TRACE(x.text);
    EXPECT_EQ(x.text, Dump(x.body, x.flags));
  }
}

TEST_F(PacketDump, LocksTransactionsFeatures) {
  Bytes locks;
  locks.u16(0x020A).u16(8);
  for (unsigned i = 1; i <= 8; ++i) locks.ref(48, i).u16(1);
  // Without bit 0x08 the list stops after five locks and ends in dots, while ReqNum still tells
  // the true count of 8.
  EXPECT_EQ("srChgLocks ReqNum:8 a1:READ_LOCK,a2:READ_LOCK,a3:READ_LOCK,a4:READ_LOCK,"
            "a5:READ_LOCK,...",
            Dump(locks, 0));
  std::string all = Dump(locks, 0x08);
  EXPECT_NE(std::string::npos, all.find("a8:READ_LOCK"));
  EXPECT_EQ(std::string::npos, all.find("..."));

  Bytes tr;
  tr.u16(0x020C).u8(2).fixed("tr", 31);
  // Each inner packet starts with its body length, id and sender. The length counts only the body:
  // 10 is a 2-byte code, a 6-byte reference and a 2-byte check.
  tr.u16(10).u16(0x21).u16(0x22).u16(0x0204).ref(48, 2).u16(1);
  tr.u16(16).u16(0x23).u16(0x24).u16(0x0304).zeros(14);
  // Bit 0x10 also applies to inner packets, so the second one disappears from the text. PcktNum
  // stays 2, because it is read from the packet and does not count printed lines.
  EXPECT_EQ("srTranz Name:tr PcktNum:2\nTR1 pckid:0021 sender:0022 srDelRec Dref:a2 Check:1",
            Dump(tr, 0x10));
  EXPECT_EQ("srTranz Name:tr PcktNum:2\nTR1 pckid:0021 sender:0022 srDelRec Dref:a2 Check:1"
            "\nTR2 pckid:0023 sender:0024 xxContSrch ",
            Dump(tr, 0x00));

  Bytes req;
  req.u16(0x011B).u32(1).u16(2).u16(0).u16(1).u16(0);
  // The item size includes its own head: two 16-bit words, a 4-byte identifier and one data byte
  // make 9.
  req.u16(9).u16(0).fixed("ABCD", 4).u8(0xFF);
  // The request lists no items even with bit 0x08, whereas the answer below does.
  EXPECT_EQ("srFeatureOp Request:2 Flags:00000001 Count:1", Dump(req, 0x08));
  Bytes ans;
  ans.u16(0x8113).u32(1).u16(2).u16(0).u16(2).u16(0);
  ans.u16(9).u16(0).fixed("ABCD", 4).u8(0xFF);
  ans.u16(3).u16(0).u32(0);  // a size below the item's head ends the chain
  // Count still says 2 although one item is printed, and the early end of the chain adds no cut
  // mark. The data byte 0xFF is sign-extended as in the bodies above.
  EXPECT_EQ("apFeatureOp Request:2 Flags:00000001 Count:2\n[Identifier:ABCD Data:4294967295 Size:9]",
            Dump(ans, 0x08));
}

TEST_F(PacketDump, Formatters) {
  TDref d;
  std::memset(&d, 0, sizeof d);
  // Only a reference whose bytes are all zero prints as NULL. With just the unique number set, as
  // further down, the result is NULLDREF.
  EXPECT_EQ("NULL", pckdump::DrefStr(&d));
  MakeNullDref(&d);
  d.RecId.Dfile = 255;
  // A null reference can still carry a data file, which is added as a suffix. File 255 has its own
  // suffix and file 0 adds none.
  EXPECT_EQ("NULLDREF_XDF", pckdump::DrefStr(&d));
  d.RecId.Dfile = 0;
  EXPECT_EQ("NULLDREF", pckdump::DrefStr(&d));
  d.RecId.Dfile = 48;
  EXPECT_EQ("NULLDREF_DOK", pckdump::DrefStr(&d));
  PDbaseInfo s = DbaseInfo;
  // Without the database description the file's name cannot be looked up, so the suffix falls back
  // to four hex digits, 48 being 0030. The global pointer is put back before the other formatters
  // run.
  DbaseInfo = nullptr;
  EXPECT_EQ("NULLDREF_0030", pckdump::DrefStr(&d));
  DbaseInfo = s;
  std::memset(&d, 0, sizeof d);
  d.UniqNum = 7;
  EXPECT_EQ("NULLDREF", pckdump::DrefStr(&d));
  EXPECT_EQ(L"\"a\\'b\"", pckdump::UserStr(Own("a'b").c_str()));
  // A control character becomes a four-digit hex escape, so the tab is written as \x0009, while a
  // backslash or a quote gets a backslash in front.
  EXPECT_EQ(L"\"a\\x0009b\\\\\\\"\"", pckdump::UserStr(Own("a\tb\\\"").c_str()));
  // The value is a DOS date and time. The high half 0x5A61 holds year 45 after 1980, month 3 and
  // day 1; the low half 0x6C8F holds hour 13, minute 36 and 15 two-second units, thus 30 seconds.
  EXPECT_EQ("2025.03.01 13:36:30", pckdump::ModuleDate(0x5A616C8F));
  // Zero is not treated as a missing date: month and day print as 00, which no real date has.
  EXPECT_EQ("1980.00.00 00:00:00", pckdump::ModuleDate(0));
}

TEST_F(PacketDump, FindKeysAndFilters) {
  Bytes one;
  one.u16(0x0301).u16(0).u16(0x8000).u16(0).u16(10).u8(1).u8(0).u16(0xFFFF).u32(0).u32(0);
  // The data file list is a fixed 38-byte array ended by 255, here after two files. A single key
  // is printed on the same line as the header.
  one.u8(48).u8(49).u8(255).zeros(35).u16(1).u16(IF_CIM).str(Own("egri"));
  EXPECT_EQ("srFindKeyRec FormaList:rfDEFAULT LockReq:NO_LOCK NeedTh:0 MaxNum:10 KeyNum:1 "
            "Dfile:DOK,KOTET CIM=\"egri\"",
            Dump(one, 0));
  Bytes two;
  two.u16(0x0301).u16(0).u16(0x8000).u16(0).u16(10).u8(2).u8(0).u16(0xFFFF).u32(0).u32(0);
  // With 255 in the first place the list is empty and Dfile is left out. All index numbers come
  // before the key strings, so the second string belongs to the second number. With two keys, each
  // starts on a new line.
  two.u8(255).zeros(37).u16(2).u16(IF_CIM).u16(IF_EV).str(Own("a")).str(Own("1999"));
  EXPECT_EQ("srFindKeyRec FormaList:rfDEFAULT LockReq:NO_LOCK NeedTh:0 MaxNum:10 KeyNum:2 "
            "\nCIM=\"a\"\nEV=\"1999\"",
            Dump(two, 0));
  // A count past the body.
  Bytes bad = two;
  // Byte 10, just after five 16-bit fields, is the key count. 200 keys do not fit the body, so the
  // dump must stop and mark the cut.
  bad.b[10] = 200;
  EXPECT_NE(std::string::npos, Dump(bad, 0).find(" <cut>"));

  Bytes f;
  f.u16(0x0012).u16(1200).u16(1).u16(0).u16(1).u16(1).u16(2);
  // The record type 0xFFFF gives no field description, so field 48 prints as F48 and its value as
  // a placeholder. In the next filter the same number resolves to CIM.
  f.u16(0xFFFF).u8(0xFF).zeros(15).u16(48).u16(0).u16(0).u16(1).u16(2).u16(5).u32(0).u16(0);
  // A string value is held as an offset from the start of the packet: the 14-byte head plus two
  // filters of 36 bytes each puts the text at 86.
  f.u16(RT_DOKUMENTUM).u8(48).u8(0xFF).zeros(14).u16(48).u16(0).u16(0).u16(1).u16(2)
      .u16(14 + 72).u32(0).u16(0);
  f.str(Own("Egri"));
  EXPECT_EQ("srThFilter And:1 Reverse:0 Num:1 Sum:2 NewTh:1 ThNum:TH1200\n"
            "    F0. Rt:X_RT Dfs:X_df Fld:F48 AndRep:0 AndRule:0 FldRules:1 Op:foEq <ft:FFFF?> "
            "ContRule:0\n"
            "    F1. Rt:DOKUMENTUM Dfs:DOK Fld:CIM AndRep:0 AndRule:0 FldRules:1 Op:foEq <Egri> "
            "ContRule:0\n",
            Dump(f, 0x08));
  // Without bit 0x08 the single filters are left out, and the line break after the head remains.
  EXPECT_EQ("srThFilter And:1 Reverse:0 Num:1 Sum:2 NewTh:1 ThNum:TH1200\n", Dump(f, 0));
  Bytes cut = f;
  cut.b[12] = 50;  // Sum past the body
  EXPECT_NE(std::string::npos, Dump(cut, 0x08).find(" <cut>"));
}

// ---- Records and the password field --------------------------------------------------------------

Bytes RecordPacket(PMemRec mr, unsigned code = 0x8200) {
  // The packet is the record's own memory image with its first two bytes replaced by the code, low
  // byte first, so 0x8200 is stored as 00 82.
  Bytes b;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(mr->DbRec);
  b.b.assign(p, p + DBREC_SIZE(mr->DbRec));
  b.b[0] = uint8_t(code);
  b.b[1] = uint8_t(code >> 8);
  return b;
}

// Stored as the password and then searched for in the dump, so it has to be a text that cannot
// turn up there for another reason.
const char* const kMarker = "TITOK-MARKER-42";

TEST_F(PacketDump, RecordTextMasksPassword) {
  CAutoMr u;
  ASSERT_EQ(1, NewMemRec(&u.Mr, DF_DOLG));
  u.Mr.DbRec->Dref.RecId.RecNo = 3;
  u.Mr.DbRec->Dref.UniqNum = 1;
  ASSERT_EQ(1, ModCstr(&u.Mr, 16, Own("Kovács").c_str()));
  ASSERT_EQ(1, ModCstr(&u.Mr, 27, kMarker));
  std::string t = Dump(RecordPacket(&u.Mr), 0x08);
  // CurrSize is taken from the record instead of being written out, so the test does not depend on
  // how the memory record is sized.
  EXPECT_EQ("apRecord Dref:ad3 LockReq:NO_LOCK LockRes:errNothing ReqComm:rp0Th CurrSize:" +
                std::to_string(u.Mr.DbRec->CurrSize) +
                " Bits:0000 ThNum:INVTH ThSize:0 ThComms:TH_NONE FldNum:2 FixNum:0 Version:0\n"
                u8"ad3\n  NEV: Kovács\n  JELSZO: <****>\n",
            t);
  EXPECT_EQ(std::string::npos, t.find(kMarker));
  // A record that fails its check gets no typed text.
  Bytes bad = RecordPacket(&u.Mr);
  // The record holds two fields but now claims nine. This must be caught before the fields are
  // walked.
  bad.b[30 + 1] = 9;  // FldNum
  EXPECT_NE(std::string::npos, Dump(bad, 0x08).find(" bad record:"));
}

TEST_F(PacketDump, PasswordOtherSpelling) {
  DbBuilder b;
  b.DataSet(1, "t");
  // This small description uses another file, record type, field number and letter case for the
  // password than the usual one. Masking therefore cannot rest on field 27 or on the exact
  // spelling JELSZO.
  b.DataFile(48, "U", "U", 20, 1);
  b.RecType(47, "SYS").Field(3, "M", CSTR_FLD);
  b.RecType(20, "USER").Field(16, "Nev", CSTR_FLD).Field(17, "Jelszo", CSTR_FLD);
  std::unique_ptr<TDbaseInfo> d = b.Build();
  // The description is owned by d, which is declared before the record and so outlives it.
  DbaseInfo = d.get();
  CAutoMr u;
  ASSERT_EQ(1, NewMemRec(&u.Mr, 48));
  ASSERT_EQ(1, ModCstr(&u.Mr, 16, "x"));
  ASSERT_EQ(1, ModCstr(&u.Mr, 17, kMarker));
  std::string t = Dump(RecordPacket(&u.Mr), 0x08);
  EXPECT_NE(std::string::npos, t.find("Jelszo: <****>"));
  EXPECT_EQ(std::string::npos, t.find(kMarker));
}

TEST_F(PacketDump, FieldQueryMasksPassword) {
  CAutoMr u1, u2;
  for (TMemRec* u : {&u1.Mr, &u2.Mr}) {
    ASSERT_EQ(1, NewMemRec(u, DF_DOLG));
    ASSERT_EQ(1, ModCstr(u, 27, kMarker));
    ASSERT_EQ(1, ModCstr(u, 26, "azon"));
  }
  FIELD_PATH path;
  ASSERT_EQ(0, ParseFieldPath("ad1.JELSZO", &path));
  // Appends one answer item: the path, the flags, fixed fields, then the size of the chunks and
  // the chunks themselves. The flags start at byte 23 and the size at byte 60, as checked by the
  // layout test.
  auto item = [&](Bytes& b, uint32_t flags, const Bytes& chunks) {
    b.raw(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&path),
                               reinterpret_cast<uint8_t*>(&path) + sizeof path));
    b.u32(flags).u16(0).u16(0).u16(0).zeros(23).u16(0).u16(0).u16(uint16_t(chunks.size()));
    b.raw(chunks.b);
  };
  Bytes ans;
  ans.u16(0x8117).u32(0x80000000).u16(4);
  Bytes str;
  // A chunk's size counts its own two bytes: 2 plus the 15 characters of the marker and the zero
  // byte.
  str.u16(2 + 16).str(kMarker);
  // The same bytes go in as a string and as raw data, since either form would reveal the password.
  item(ans, FI_ITEM_STR, str);
  item(ans, FI_ITEM_RAW, str);
  Bytes rec1, rec2;
  Bytes r1 = RecordPacket(&u1.Mr), r2 = RecordPacket(&u2.Mr);
  rec1.u16(uint16_t(2 + r1.size())).raw(r1.b);
  rec2.u16(uint16_t(2 + r2.size())).raw(r2.b);
  item(ans, FI_ITEM_DBREC, rec1);
  item(ans, FI_ITEM_DBREC, rec2);
  std::string t = Dump(ans, 0x08);
  EXPECT_EQ(std::string::npos, t.find(kMarker)) << t;
  EXPECT_NE(std::string::npos, t.find("value:<****>"));
  // Both whole-record items must show the masked field, so one match is not enough.
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t p = t.find("JELSZO: <****>"); p != std::string::npos; p = t.find("JELSZO: <****>", p + 1)) ++n;
    return n;
  }());
  EXPECT_EQ("apQueryFields ItemCount:4 QueryFlags:QF_LAST_DATA", Dump(ans, 0));
  // A chunk size past the item, and an item count past the body.
  Bytes cut = ans;
  // Byte 6, after the 2-byte code and the 4-byte flags, starts the item count. Nine items are
  // claimed where four exist.
  cut.b[6] = 9;
  EXPECT_NE(std::string::npos, Dump(cut, 0x08).find(" <cut>"));
}

TEST_F(PacketDump, SameTextUnderEveryLocale) {
  CAutoMr u;
  ASSERT_EQ(1, NewMemRec(&u.Mr, DF_DOLG));
  ASSERT_EQ(1, ModCstr(&u.Mr, 16, Own("Őrző Árvíztűrő").c_str()));
  Bytes b = RecordPacket(&u.Mr);
  Bytes login;
  login.u16(0x0104).ref(44, 3).fixed(Own("Kőszegi"), 30).u8(2);
  // The name is copied because later setlocale calls may overwrite the buffer it points to.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  std::string first, firstLogin;
  for (const char* loc : {"C", "C.UTF-8", "hu_HU.ISO-8859-2"}) {
    // For a locale that is not installed the call fails and leaves the current one in force, so
    // that round merely repeats the comparison.
    std::setlocale(LC_ALL, loc);
    std::string t = Dump(b, 0x08), l = Dump(login, 0, "Ő");
    // The first round, under the C locale, supplies the text the others are compared with.
    if (first.empty()) {
      first = t;
      firstLogin = l;
    }
    EXPECT_EQ(first, t) << loc;
    EXPECT_EQ(firstLogin, l) << loc;
  }
  std::setlocale(LC_ALL, saved.c_str());
  // Equal texts could still be equally wrong, so the accented letters are also checked against
  // literals.
  EXPECT_NE(std::string::npos, first.find(u8"NEV: Őrző Árvíztűrő"));
  EXPECT_EQ(u8"Ő srLogIn UserDref:ad3 UserName:\"Kőszegi\" UserNum:2", firstLogin);
}

// ---- Layouts ---------------------------------------------------------------------------------------

class PacketLayouts : public DumpTest {};

TEST_F(PacketLayouts, StructsMatchByteImages) {
  apExecErr e;
  // Clearing the whole struct first gives the fields not set below a known value, so all bytes can
  // be compared.
  std::memset(&e, 0, sizeof e);
  e.Answer = 0x8FF0;
  e.ReqComm = 0x0202;
  e.ErrCode = 96;
  e.Dref.RecId.RecNo = 1;
  e.Dref.RecId.Dfile = 48;
  e.Dref.UniqNum = 1;
  Bytes want;
  // Other tests write packets byte by byte, so a change in packing or field order must show up
  // here. The final zero byte is the empty error text.
  want.u16(0x8FF0).u16(0x0202).u16(96).ref(48, 1).u8(0);
  EXPECT_EQ(want.b, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&e),
                                         reinterpret_cast<uint8_t*>(&e) + sizeof e));
  TOneFilter f;
  std::memset(&f, 0, sizeof f);
  f.Rt = -1;
  std::memset(f._Dfs, 0xFF, sizeof f._Dfs);
  f.Fld = 48;
  f.Op = foLink;
  f.Val.Link = 3;
  f.ContRule = 2;
  Bytes wf;
  wf.u16(0xFFFF);
  for (int i = 0; i < 16; ++i) wf.u8(0xFF);
  // The operator foLink is stored as 8. The link number takes the first two bytes of the value,
  // and the four after it stay zero.
  wf.u16(48).u16(0).u16(0).u16(0).u16(8).u16(3).u32(0).u16(2);
  EXPECT_EQ(wf.b, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&f),
                                       reinterpret_cast<uint8_t*>(&f) + sizeof f));
  TFindKeyRec k;
  std::memset(&k, 0, sizeof k);
  k.Code = 0x0301;
  k.Num = 1;
  k.ResTh = 0xFFFF;
  // Four different bytes reveal a wrong offset or byte order that a uniform value would hide.
  k.Ptr2 = 0x11223344;
  k.KeyNum = 1;
  Bytes wk;
  wk.u16(0x0301).u16(0).u16(0).u16(0).u16(0).u8(1).u8(0).u16(0xFFFF).u32(0).u32(0x11223344)
      .zeros(38).u16(1);
  EXPECT_EQ(wk.b, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&k),
                                       reinterpret_cast<uint8_t*>(&k) + sizeof k));
  FIELD_ITEM it;
  std::memset(&it, 0, sizeof it);
  it.Flags = 0x80;
  it.DataSizeInBytes = 0x1234;
  EXPECT_EQ(0x80, reinterpret_cast<uint8_t*>(&it)[23]);
  // The low byte of 0x1234 comes first, so finding 0x34 here fixes where the size field starts.
  EXPECT_EQ(0x34, reinterpret_cast<uint8_t*>(&it)[60]);
}

}  // namespace

namespace {

class PacketDumpDebugger : public pdtest::DumpTest {};

TEST_F(PacketDumpDebugger, Helpers) {
  CAutoMr u;
  ASSERT_EQ(1, NewMemRec(&u.Mr, minta::DF_DOLG));
  u.Mr.DbRec->Dref.RecId.RecNo = 4;
  u.Mr.DbRec->Dref.UniqNum = 1;
  // The password is set before the name, yet it is expected on the last line: fields are listed by
  // number, not in the order they were set.
  ASSERT_EQ(1, ModCstr(&u.Mr, 27, "TITOK"));
  ASSERT_EQ(1, ModCstr(&u.Mr, 16, "nev"));
  gdb_result r = print(u.Mr.DbRec);
  // Both sides are character pointers, so this compares addresses: value has to point into the
  // result's own text.
  EXPECT_EQ(r.text.c_str(), r.value);
  EXPECT_EQ(std::string::npos, r.text.find("TITOK"));
  std::vector<std::string> lines = dbrec(u.Mr.DbRec);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("ad4", lines[1]);
  EXPECT_EQ("  JELSZO: <****>", lines[3]);
  EXPECT_EQ("ad4", print(u.Mr.DbRec->Dref).text);
  EXPECT_EQ("", print(static_cast<const TDref*>(nullptr)).text);
  // The day number counts from 1 January of year 1 as day 1: 2023 full years make 738885 days, and
  // 29 February is day 60 of 2024.
  EXPECT_EQ("20240229", print(TDate(738945)).text);
  // A copy must point to its own text, or its pointer would dangle once the source is gone.
  gdb_result copy = r;
  EXPECT_EQ(copy.text.c_str(), copy.value);
}

}  // namespace

namespace {

using namespace pdtest;
using namespace minta;

class PacketDumpGolden : public DumpTest {};

TEST_F(PacketDumpGolden, MoreCodes) {
  struct G {
    Bytes body;
    uint32_t flags;
    std::string text;
  };
  std::vector<G> g;
  auto add = [&](Bytes b, uint32_t f, std::string t) { g.push_back({b, f, t}); };
  add(Bytes().u16(0x0005).u16(0x8003).u16(1).ref(48, 1), 0,
      "srThNew FormaList:FLIST_8003 DrefNum:1 Drefs:a1");
  add(Bytes().u16(0x0006).u16(1200).u16(0x01FE), 0, "srThLimit FormaList:rfMAIN_FIELD ThNum:TH1200");
  add(Bytes().u16(0x000B).u16(IF_CIM), 0, "srThIndexFile ThNum:CIM");
  add(Bytes().u16(0x000F).u16(0x01FD).ref(48, 3).u16(1201), 0,
      "srThSort FormaList:rfDEF_STR Dref:a3 ThNum:TH1201");
  add(Bytes().u16(0x0103).u32(0xFFFFFFFF).u16(2).zeros(8), 0,
      "srDelProg Check:4294967295 UpsExit:2");
  // The message text has a fixed 120 bytes in the middle of the body and the recipients follow it,
  // but the text is printed last.
  add(Bytes().u16(0x0106).ref(48, 1).ref(44, 2).fixed(Own("szia"), 120).u16(2).ref(44, 3)
          .ref(44, 4),
      0, "srSendMsg MsgDref:a1 SendDref:ad2 ToNum:2 ToDref:ad3,ad4 Text:\"szia\"");
  add(Bytes().u16(0x010B).u16(4).u32(0xFFFFFFFE), 0, "srTest Size:4 Sum:4294967294");
  add(Bytes().u16(0x010E).u16(3).u16(4).str(Own("x")), 0, "srSrvInfo Command:3 Param:4 Str:\"x\"");
  add(Bytes().u16(0x0116).u16(1).u16(3).str(Own("CIM")), 0, "srQCompile QRun:1 QSize:3 QStr:\"CIM\"");
  add(Bytes().u16(0x011C).u32(1).u32(2).u16(3).str("hi"), 0, "srNotice Type:1 Flags:2 Size:3 Text:hi");
  add(Bytes().u16(0x011D).u16(9).u32(0x80000000), 0,
      "srProgOutRequest ClientId:9 ClientFlags:2147483648");
  add(Bytes().u16(0x011E).u16(0xFFFF).ref(44, 1).fixed(Own("Chat"), 80), 0,
      "srSetChatUser Active:4294967295 UserDref:ad1 UserName:\"Chat\"");
  add(Bytes().u16(0x0124).u16(0).u32(10).u32(0xF).u32(0).u16(1).u16(2).str("f.txt"), 0,
      "srReadFile Name:f.txt Size:10 Flags:0000000F Date:1980.00.00 00:00:00 ErrNo:errNothing "
      "Current:1 Total:2");
  // The last three values are written with an equals sign instead of a colon, and the expected
  // text keeps that form.
  add(Bytes().u16(0x0125).u32(1).u32(0xABCDEF01).u16(3).u16(4).u32(5), 0,
      "srEnvelope Flags:00000001 Crc32:ABCDEF01 Size=3 BlobSize=4 Reserved=5");
  add(Bytes().u16(0x030E).u16(IF_CIM).u16(0xFFFF).u16(2).u8(1).u16(0x8000).ref(48, 1)
          .ref(0, 0xFFFFFF).str(Own("kulcs")),
      0,
      "srGetExpKeys IndexFile:CIM FormaLista:rfDEFAULT Dref:a1 Drefk:NULLDREF Before:4294967295 "
      "After:2 Dupl:1 Key:\"kulcs\"");
  // An empty key drops the Key part altogether instead of printing empty quotes.
  add(Bytes().u16(0x030E).u16(IF_CIM).u16(1).u16(2).u8(0).u16(0).ref(48, 1).ref(48, 2).u8(0), 0,
      "srGetExpKeys IndexFile:CIM FormaLista:FORMA_NONE Dref:a1 Drefk:a2 Before:1 After:2 Dupl:0");
  add(Bytes().u16(0x030F).u16(IF_CIM).u16(1).u16(2).u8(0xFF).u16(50).u16(0x8000), 0,
      "srGetExpPerc IndexFile:CIM FormaLista:rfDEFAULT Percent:50 Before:1 After:2 "
      "Dupl:4294967295");
  add(Bytes().u16(0x0311).u16(IF_CIM).u16(1200).u16(1).u16(2).u8(0).u16(0).ref(48, 1).ref(48, 2)
          .str(Own("k")),
      0,
      "srGetExpConnKeys ConnTh:TH1200 IndexFile:CIM FormaLista:FORMA_NONE Dref:a1 Drefk:a2 "
      "Before:1 After:2 Dupl:0 Key:\"k\"");
  add(Bytes().u16(0x0312).u16(IF_CIM).u16(1200).u16(1).u16(2).u8(0).u16(7).u16(0), 0,
      "srGetExpConnPerc ConnTh:TH1200 IndexFile:CIM FormaLista:FORMA_NONE Percent:7 Before:1 "
      "After:2 Dupl:0");
  add(Bytes().u16(0x8003).u16(1200).u32(3), 0, "apThMod ThNum:TH1200 ThSize:3");
  add(Bytes().u16(0x8004).u16(1200).u16(9), 0, "apThInfo ThNum:TH1200 Num:9");
  add(Bytes().u16(0x8102).u16(77), 0, "apModBody Size:77");
  // The second time in the body is EndTime and the third CompTime, so the text shows them in
  // swapped order.
  add(Bytes().u16(0x810A).u16(2).fixed("20240101", 14).fixed("20240102", 14).fixed("c", 14), 0,
      "apSrvInfo UserNo:2 AskTime:20240101 CompTime:c EndTime:20240102");
  add(Bytes().u16(0x810C).u32(0xA5).u16(3).u32(4).u16(5).u16(6).zeros(10), 0,
      "apSetProg QvVer:5 QvSubVer:6 SerNum:3 ProgJog:000000A5 SrvDate:4");
  add(Bytes().u16(0x8110).u16(1).u16(2).u16(3).u32(4).u32(0).fixed("mod", 10), 0,
      "apWinModule ModName:mod ModDate:1980.00.00 00:00:00 Size:3 SumSize:4 Num:1 SumNum:2");
  add(Bytes().u16(0x8112).u32(1), 0, "apQNop Ptr:00000001");
  add(Bytes().u16(0x8114).fixed("a1,b2", 1024), 0, "apChatUsers a1,b2");
  add(Bytes().u16(0x8116).u16(143).u16(2).u16(3).u16(4).str("rossz"), 0,
      "apQCompileError ErrNo:errBadInputFormat ErrPos:4 ErrLine:2 ErrCol:3 ErrorText:rossz");
  add(Bytes().u16(0x8118).u32(1).u32(2).ref(48, 1).ref(44, 2).str(Own("téma")), 0,
      u8"apMailNotification MailFlags:00000001 MailCount:2 MessageDref:a1 Originator:ad2 "
      u8"Tema:\"téma\"");
  add(Bytes().u16(0x8203).u16(0x0202).u16(0).u16(1).u16(1200).u32(0xFFFFFFFF).u16(1).ref(48, 1)
          .str(Own("disp")),
      0,
      "apRecStr LockRes:errNothing LockReq:READ_LOCK ThNum:TH1200 ThSize:-1 ThComms:TH_FIRST "
      "Dref:a1 Str:\"disp\"");
  // The two 32-bit numbers are offsets counted from the first string: "a" with its zero byte takes
  // 2 bytes, so "b" begins at 2. An offset of 100, as in the next case, leads past the body and
  // gives the cut mark.
  add(Bytes().u16(0x8204).u16(0x0207).u16(2).u32(0).u32(2).str(Own("a")).str(Own("b")), 0x08,
      "apKeyList ReqComm:srKeyList StrNum:2\n\"a\"\n\"b\"");
  add(Bytes().u16(0x8204).u16(0x0207).u16(1).u32(100).str("a"), 0x08,
      "apKeyList ReqComm:srKeyList StrNum:1 <cut>");
  add(Bytes().u16(0x8304).u32(1).u32(2), 0, "apWorkSt Done:1 Good:2");
  add(Bytes().u16(0x8305).u16(IF_CIM).u16(0x4100).u32(12).fixed("Cim", 33), 0,
      "apIdxInfo IndexFile:CIM IdxType:4100 KeyNum:12 Name:Cim");
  // Each change is a field, a 6-byte reference and a reason. In the third entry, with reason 3,
  // the unique-number part of the reference carries the version, hence Version:5.
  add(Bytes().u16(0x8201).u16(0x0203).u16(160).ref(48, 8).u16(3).u16(70).ref(53, 1).u16(1)
          .u16(70).ref(53, 2).u16(2).u16(0).u32(0).u16(5).u16(3),
      0x08,
      "apLockMsg Dref:a8 ReqComm:srChangeRec LockEvent:RECORD_REF_CHANGED\n"
      "1. Fld:SZERZOK Dref:f1 Reason:ADDED\n2. Fld:SZERZOK Dref:f2 Reason:REMOVED\n3. Version:5");
  // The body ends inside the reference. Fields that cannot be read print as zero or empty,
  // followed by the cut mark.
  add(Bytes().u16(0x0104).u16(1), 0, "srLogIn UserDref:NULL UserName:\"\" UserNum:0 <cut>");
  for (const G& x : g) {
    SCOPED_TRACE(x.text);
    EXPECT_EQ(x.text, Dump(x.body, x.flags));
  }
}

TEST_F(PacketDumpGolden, FilterProgram) {
  Bytes filt;
  filt.u16(0x0012).u16(1200).u16(1).u16(0).u16(1).u16(1).u16(1);
  filt.u16(RT_DOKUMENTUM).u8(48).u8(0xFF).zeros(14).u16(66).u16(0).u16(0).u16(1).u16(2).u16(1)
      .u32(0).u16(0);
  Bytes prog;
  // The 26-byte head ends in a table of three command offsets. The first command follows at once,
  // so its offset is 26; the other two are filled in below.
  prog.u16(0x0015).u16(1200).u16(1).zeros(8).u16(2).u16(0).u16(3).u16(26).u16(0).u16(0);
  // The low 16 bits hold the command's size with its own 4 bytes, 4+50, printed as size:54.
  prog.u32(0x00020000u | uint32_t(4 + filt.size())).raw(filt.b);
  size_t second = prog.size();
  // The top byte selects the operation and the two low bytes are its operands, so this one reads
  // NOTAND(V1,V0).
  prog.u32(0x05000000u | (1u << 8) | 0);
  size_t third = prog.size();
  prog.u32(0x02000000u | (0u << 8) | 1);
  // The offsets are 80 and 84, so writing the low byte of each table entry is enough.
  prog.b[22] = uint8_t(second);
  prog.b[24] = uint8_t(third);
  EXPECT_EQ("srThFilterEx ThNum:TH1200 NewTh:1 Start:V2", Dump(prog, 0));
  EXPECT_EQ("srThFilterEx ThNum:TH1200 NewTh:1 Start:V2\n"
            "V0: DEPTH(0) size:54 And:1 Reverse:0 Num:1 Sum:1 NewTh:1 ThNum:TH1200\n"
            "    F0. Rt:DOKUMENTUM Dfs:DOK Fld:KOTES AndRep:0 AndRule:0 FldRules:1 Op:foEq "
            "<ft:2101?> ContRule:0\n"
            "V1: NOTAND(V1,V0)\n"
            "V2: OR(V0,V1)\n",
            Dump(prog, 0x08));
}

}  // namespace

namespace {

using namespace pdtest;

class PacketDumpSecret : public DumpTest {};

// A path through a reference field ends at the password field of the record it points to.
TEST_F(PacketDumpSecret, ValueThroughReference) {
  // Field 27 has to be looked up in the record type that the reference leads to, not in that of
  // the starting file; otherwise the value would not be recognised as a password.
  FIELD_PATH p;
  std::memset(&p, 0, sizeof p);
  p.Dref.RecId.RecNo = 1;
  p.Dref.RecId.Dfile = minta::DF_HALMAZOK;
  p.Dref.UniqNum = 1;
  p.Depth = 2;
  p.FLDS[0] = 48;  // TULAJ, a reference into the staff data file
  p.FLDS[1] = 27;  // JELSZO there
  p.RNOS[1] = -3;
  Bytes ans;
  ans.u16(0x8117).u32(0).u16(1);
  ans.raw(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&p), reinterpret_cast<uint8_t*>(&p) + sizeof p));
  Bytes chunk;
  chunk.u16(2 + 6).str("HASH1");
  // The item is written with the same byte layout as in the field query test above, here with one
  // string chunk of 2+6 bytes.
  ans.u32(0x03).u16(0).u16(0).u16(0).zeros(23).u16(0).u16(0).u16(uint16_t(chunk.size())).raw(chunk.b);
  std::string t = Dump(ans, 0x08);
  EXPECT_EQ(std::string::npos, t.find("HASH1")) << t;
  EXPECT_NE(std::string::npos, t.find("value:<****>"));
}

}  // namespace
