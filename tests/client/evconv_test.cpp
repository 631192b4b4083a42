// The record-conversion filter over hand-built record and field-query answers on the sample
// description: conversion modes, the rebuilt answer byte for byte, each malformed answer dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clcatalog.h"
#include "clevcheck.h"
#include "clfixture.h"
#include "clmanager.h"
#include "clrequest.h"
#include "labrec.h"
#include "sample_desc.h"
#include "srvpck.h"

namespace {

// Builds a message event by hand without queueing it. The packet travels in Param4, which is where
// the filter finds it and where it leaves the replacement; p1 and p2 become Param1 and Param2. The
// target is set afterwards because MakeEvent takes none, and it may be null here.
_tevent_* Ev(TClientObject* target, uint32_t cmd, Packet* p, uintptr_t p1 = 0, uintptr_t p2 = 0) {
  _tevent_* ev = MakeEvent(EVENT_KIND_MESSAGE, cmd, p1, p2, 0, reinterpret_cast<uintptr_t>(p), 0);
  ev->Target = target;
  return ev;
}

// Records of the sample's saved-set file (df 42, record type 40: field 45 a text).
class RecordConversion : public ClientRuntime {
 protected:
  // The sample description is built once and shared by the tests, so a test must not change it.
  // DbaseInfo is switched before the base set-up runs, and LabResetState follows the switch here
  // as it does in TearDown.
  void SetUp() override {
    static std::unique_ptr<TDbaseInfo> sample = MakeSampleDescription();
    saved_ = DbaseInfo;
    DbaseInfo = sample.get();
    LabResetState();
    ClientRuntime::SetUp();
    // Taken after the base set-up, so packets the runtime already holds by then do not count as
    // leaks of the test.
    live_ = PacketsAllocated();
    SetCnvRecReadHook(Hook);
    SetRecConvMode(2);
    calls_ = 0;
  }
  // Undoes SetUp. The packet count is compared before the base tear-down, in the runtime state in
  // which live_ was taken, so a packet left behind by a test or by the filter fails the test.
  // PacketMemReset ends an allocation failure that was armed but not reached.
  void TearDown() override {
    SetCnvRecReadHook(nullptr);
    SetRecConvMode(0);
    SetThreadRecConv(false);
    PacketMemReset();
    EXPECT_EQ(PacketsAllocated(), live_);
    ClientRuntime::TearDown();
    DbaseInfo = saved_;
    LabResetState();
  }
  // The conversion under test: a copy whose name gets "+cnv" appended (the old buffer is the
  // caller's); a record named "refuse" is refused.
  static int Hook(PMemRec mr) {
    // Counted before the refusal, so a refused record adds to calls_ too.
    ++calls_;
    const char* name = static_cast<const char*>(GetFldAddr(mr, 45));
    if (name && std::strcmp(name, "refuse") == 0) return 0;
    std::string now = std::string(name ? name : "") + "+cnv";
    PDbRec copy = DupDbRec(mr->DbRec);
    // The copy must be in mr before the name changes, because ModCstr edits the record that mr
    // holds; the other order would write into the caller's buffer.
    SetMemRec(mr, copy);
    ModCstr(mr, 45, now.c_str());
    return 1;
  }
  // A record of df 42 with the name, as bytes (head, body).
  static std::vector<uint8_t> Rec(unsigned recno, const char* name) {
    CAutoMr mr;
    EXPECT_EQ(NewMemRec(&mr.Mr, 42), 1);
    EXPECT_EQ(ModCstr(&mr.Mr, 45, name), 1);
    mr.Mr.DbRec->Dref.RecId.Dfile = 42;
    // RecNo is what tells these records apart, as the file and UniqNum are the same for all of
    // them. Two records built with the same recno are the same reference, which the
    // once-per-reference test relies on.
    mr.Mr.DbRec->Dref.RecId.RecNo = recno;
    mr.Mr.DbRec->Dref.UniqNum = 1;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(mr.Mr.DbRec);
    return std::vector<uint8_t>(d, d + DBREC_SIZE(mr.Mr.DbRec));
  }
  static std::vector<uint8_t> Converted(unsigned recno, const char* name) {
    return Rec(recno, (std::string(name) + "+cnv").c_str());
  }
  // Makes a packet whose first bytes are the given body, answer code included. Sender 0x0123 and
  // packet id 0x44 are marks that must survive a conversion. The length field gets 16 bits, so a
  // body has to stay below 65536 bytes.
  static Packet* Answer(const std::vector<uint8_t>& body) {
    Packet* p = R_AllocPacket(body.size(), 0x0123);
    std::memcpy(p, body.data(), body.size());
    GetPacketMem(p)->length = uint16_t(body.size());
    GetPacketMem(p)->packetid = 0x44;
    return p;
  }
  // Takes the length from the packet's own header, so a wrong length left by the filter shows up
  // as a mismatch of the bytes.
  static std::vector<uint8_t> Bytes(Packet* p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + GetPacketMem(p)->length);
  }
  PDbaseInfo saved_ = nullptr;
  long live_ = 0;
  // Static because Hook is installed as a plain function and has no fixture object to reach; SetUp
  // sets it back to 0 for each test.
  static int calls_;
};
int RecordConversion::calls_ = 0;

// Low byte first: 0x8117 is stored as 17 81.
void Put16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// A field-query answer: items of (flags, data).
std::vector<uint8_t> QueryFields(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& items) {
  std::vector<uint8_t> b;
  Put16(b, 0x8117);
  Put16(b, 0), Put16(b, 0x8000);  // QueryFlags 0x80000000: the last answer
  // The count lands at offset 6, after the 2-byte code and the 4-byte flags, so the first item
  // head starts at offset 8.
  Put16(b, unsigned(items.size()));
  for (auto& it : items) {
    // Zeroed so that members not set below have known values, since rebuilt answers are compared
    // byte for byte.
    FIELD_ITEM head{};
    head.Flags = it.first;
    head.ThNum = 7;
    head.DataSizeInBytes = uint16_t(it.second.size());
    const uint8_t* h = reinterpret_cast<const uint8_t*>(&head);
    b.insert(b.end(), h, h + sizeof head);
    b.insert(b.end(), it.second.begin(), it.second.end());
  }
  return b;
}

// Record elements: u16 size (itself included), then the record.
std::vector<uint8_t> Elements(const std::vector<std::vector<uint8_t>>& recs) {
  std::vector<uint8_t> d;
  for (auto& r : recs) {
    // A record of 30 bytes gets the size 32, stored as 20 00.
    Put16(d, unsigned(r.size() + 2));
    d.insert(d.end(), r.begin(), r.end());
  }
  return d;
}

// An answer event with the code in Param1 and the body length plus 16 in Param2; a body of 8 bytes
// gives 24. The filter has to keep Param2 in step when a conversion changes the length.
_tevent_* Serviced(TClientObject* o, Packet* p) {
  return Ev(o, cmServiced, p, p->Code, uintptr_t(GetPacketMem(p)->length) + 16);
}

TEST_F(RecordConversion, RecordAnswersAreConvertedWhenConversionApplies) {
  std::vector<uint8_t> rec = Rec(5, "abc");
  // The first two bytes of an answer are its code, so a record sent as an answer of its own
  // carries saRecord there instead of what Rec left. The expected bytes get the same change.
  rec[0] = uint8_t(saRecord), rec[1] = uint8_t(saRecord >> 8);
  std::vector<uint8_t> want = Converted(5, "abc");
  want[0] = uint8_t(saRecord), want[1] = uint8_t(saRecord >> 8);
  struct Case {
    const char* what;
    int mode;
    bool thread_flag;
    bool hook;
    bool converted;
  } cases[] = {
      {"mode 2", 2, false, true, true},
      {"mode 0 with the thread's flag", 0, true, true, true},
      {"mode 0 without it", 0, false, true, false},
      {"mode 1 whatever the flag", 1, true, true, false},
      {"no read hook", 2, true, false, false},
  };
  for (auto& c : cases) {
    SetRecConvMode(c.mode);
    SetThreadRecConv(c.thread_flag);
    SetCnvRecReadHook(c.hook ? Hook : nullptr);
    // Each case needs a fresh packet, as the filter may replace the one it is given.
    Packet* p = Answer(rec);
    _tevent_* ev = Serviced(nullptr, p);
    EXPECT_EQ(RecordConvertHook(nullptr, ev), 1) << c.what;
    // Read back from the event, because p may no longer exist once the filter has replaced it.
    Packet* now = reinterpret_cast<Packet*>(ev->Param4);
    ASSERT_NE(now, nullptr) << c.what;
    EXPECT_EQ(Bytes(now), c.converted ? want : rec) << c.what;
    // The received routing stays with the packet; parameter 2 follows its length.
    EXPECT_EQ(GetPacketMem(now)->packetid, 0x44) << c.what;
    EXPECT_EQ(GetPacketMem(now)->sender, 0x0123) << c.what;
    EXPECT_EQ(ev->Param2, uintptr_t(GetPacketMem(now)->length) + 16) << c.what;
    __FreePacket(now);
    ReleaseEvent(ev);
  }
  // Refused by the hook: the event is dropped and its packet freed.
  SetCnvRecReadHook(Hook);
  SetRecConvMode(2);
  std::vector<uint8_t> bad = Rec(6, "refuse");
  bad[0] = uint8_t(saRecord), bad[1] = uint8_t(saRecord >> 8);
  _tevent_* ev = Serviced(nullptr, Answer(bad));
  // The result 0 means the event is not to be delivered. Param4 is cleared with it, so the event
  // no longer points at the freed packet; the count in TearDown shows that it was freed.
  EXPECT_EQ(RecordConvertHook(nullptr, ev), 0);
  EXPECT_EQ(ev->Param4, 0u);
  ReleaseEvent(ev);
  // Refusals, other answers and other messages pass untouched.
  Packet* r = Answer(rec);
  _tevent_* refused = Ev(nullptr, cmRefused, r);
  // Mode 2 and the hook are still in force and the body is the one converted above, so it is the
  // command alone that makes the filter pass the event on.
  EXPECT_EQ(RecordConvertHook(nullptr, refused), 1);
  EXPECT_EQ(refused->Param4, reinterpret_cast<uintptr_t>(r));
  ReleaseEvent(refused);
  __FreePacket(r);
}

TEST_F(RecordConversion, FieldQueryWithoutRecordsIsRebuiltUnchanged) {
  std::vector<uint8_t> text;
  // The size counts its own two bytes: 2 + 4 characters = 6.
  Put16(text, 6);
  for (char c : {'a', 'b', 'c', '\0'}) text.push_back(uint8_t(c));
  // The second item has the record flag 0x80 but no data, so it holds no element to convert. The
  // other two have data without that flag, which must be copied as it is.
  std::vector<uint8_t> body = QueryFields({{0x01, text}, {0x80 | 0x8000, {}}, {0x02, {3, 0, 9}}});
  Packet* p = Answer(body);
  _tevent_* ev = Serviced(nullptr, p);
  EXPECT_EQ(RecordConvertHook(nullptr, ev), 1);
  Packet* now = reinterpret_cast<Packet*>(ev->Param4);
  EXPECT_NE(now, p);  // a new packet with the same bytes
  EXPECT_EQ(Bytes(now), body);
  EXPECT_EQ(calls_, 0);
  __FreePacket(now);
  ReleaseEvent(ev);
}

TEST_F(RecordConversion, FieldQueryRecordsAreConvertedOncePerReference) {
  std::vector<uint8_t> a = Rec(1, "a"), b = Rec(2, "bb");
  std::vector<uint8_t> text;
  Put16(text, 4);
  text.push_back('x'), text.push_back(0);
  // The same record twice (the first conversion holds for both), another one, a text item.
  std::vector<uint8_t> body = QueryFields({{0x80, Elements({a, b})}, {0x01, text}, {0x80, Elements({a})}});
  std::vector<uint8_t> want =
      QueryFields({{0x80, Elements({Converted(1, "a"), Converted(2, "bb")})}, {0x01, text},
                   {0x80, Elements({Converted(1, "a")})}});
  _tevent_* ev = Serviced(nullptr, Answer(body));
  EXPECT_EQ(RecordConvertHook(nullptr, ev), 1);
  Packet* now = reinterpret_cast<Packet*>(ev->Param4);
  EXPECT_EQ(Bytes(now), want);
  // Three elements but two references: record 1 stands in both record items, and its first
  // conversion is used again for the second place.
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(ev->Param2, want.size() + 16);
  __FreePacket(now);
  ReleaseEvent(ev);
}

TEST_F(RecordConversion, MalformedFieldQueryAnswersAreDropped) {
  std::vector<uint8_t> a = Rec(1, "a");
  // Replaces the size of the only element and leaves the rest valid. The right value is a.size() +
  // 2, so a.size() + 3 reaches one byte past the item's data and a.size() + 1 ends one byte before
  // the record does.
  auto with_elem_size = [&](unsigned size) {
    std::vector<uint8_t> d = Elements({a});
    d[0] = uint8_t(size), d[1] = uint8_t(size >> 8);
    return QueryFields({{0x80, d}});
  };
  std::vector<uint8_t> short_head = QueryFields({{0x01, {}}});
  // The item has no data, so the byte removed is the last one of its head.
  short_head.resize(short_head.size() - 1);
  std::vector<uint8_t> past_body = QueryFields({{0x01, {1, 2, 3}}});
  // The head still announces 3 data bytes while 2 are left.
  past_body.resize(past_body.size() - 1);
  std::vector<uint8_t> extra_count = QueryFields({{0x01, {}}});
  // Low byte of the item count: two items claimed, one present.
  extra_count[6] = 2;
  std::vector<uint8_t> lone_byte = QueryFields({{0x80, [&] {
                                                   std::vector<uint8_t> d = Elements({a});
                                                   d.push_back(0);
                                                   return d;
                                                 }()}});
  std::vector<uint8_t> bad_record = a;
  bad_record[DBREC_HDR_SIZE + 1] = 9;  // nine fields claimed
  std::vector<uint8_t> short_record = a;
  short_record[4] = uint8_t(short_record[4] + 4);  // CurrSize past the element
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"item head cut", short_head},
      {"item data past the body", past_body},
      {"more items than the body holds", extra_count},
      {"element size 0", with_elem_size(0)},
      {"element size 1", with_elem_size(1)},
      {"element size 2", with_elem_size(2)},
      {"element size below a record head", with_elem_size(2 + DBREC_HDR_SIZE)},
      {"element size past the item's data", with_elem_size(unsigned(a.size() + 3))},
      {"element shorter than its record", with_elem_size(unsigned(a.size() + 1))},
      {"a lone byte after the last element", lone_byte},
      {"a record that fails the record check", QueryFields({{0x80, Elements({bad_record})}})},
      {"a record longer than its element", QueryFields({{0x80, Elements({short_record})}})},
      {"an answer shorter than its head", {0x17, 0x81, 0, 0}},
  };
  for (auto& c : cases) {
    Packet* p = Answer(c.body);
    if (c.body.size() < 8) {  // the body length is what the header says
      GetPacketMem(p)->length = uint16_t(c.body.size());
      reinterpret_cast<uint8_t*>(p)[0] = 0x17, reinterpret_cast<uint8_t*>(p)[1] = 0x81;
    }
    _tevent_* ev = Serviced(nullptr, p);
    EXPECT_EQ(RecordConvertHook(nullptr, ev), 0) << c.what;
    EXPECT_EQ(ev->Param4, 0u) << c.what;
    ReleaseEvent(ev);
  }
  // No record of a malformed answer may reach the hook. In the lone-byte case the first element is
  // valid, so the item's data has to be checked to its end before anything is converted.
  EXPECT_EQ(calls_, 0);
}

TEST_F(RecordConversion, FailedRebuildDropsTheAnswer) {
  // Element check copy, conversion copy, then the new answer: the third allocation fails.
  std::vector<uint8_t> body = QueryFields({{0x80, Elements({Rec(1, "a")})}});
  Packet* p = Answer(body);
  _tevent_* ev = Serviced(nullptr, p);
  // Armed after the packet and the event exist, so their allocations are not counted.
  PacketMemFailAfter(3);  // the hook's copy is the third
  EXPECT_EQ(RecordConvertHook(nullptr, ev), 0);
  // Ended before the second half, whose packet must be allocated normally and whose drop must come
  // from the hook's refusal.
  PacketMemReset();
  EXPECT_EQ(ev->Param4, 0u);
  ReleaseEvent(ev);
  // A hook that refuses a record inside the answer also drops it.
  ev = Serviced(nullptr, Answer(QueryFields({{0x80, Elements({Rec(1, "refuse")})}})));
  // One refused record costs the whole answer, not just its own element.
  EXPECT_EQ(RecordConvertHook(nullptr, ev), 0);
  EXPECT_EQ(ev->Param4, 0u);
  ReleaseEvent(ev);
}

}  // namespace
