// The feature exchange: the listing byte for byte and the setting form.
#include "user_harness.h"

using FeatureTest = UserHarness;

namespace {

// The size is passed apart from the data so that a test can send a wrong one. A true size is 8
// plus the data: Item(9, 1, {1}) gives 09 00 00 00, 01 00 00 00, 01.
std::vector<uint8_t> Item(uint16_t size, uint32_t id, std::vector<uint8_t> data) {
  std::vector<uint8_t> b = {uint8_t(size), uint8_t(size >> 8), 0, 0};
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id >> (8 * i)));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The head is 14 bytes, with the request at offset 6 and the count at offset 10; both are cut to
// one byte, so keep them below 256. The count is not derived from the items, which lets a test
// announce fewer than it sends.
std::vector<uint8_t> Request(uint16_t request, uint16_t count,
                             const std::vector<std::vector<uint8_t>>& items) {
  std::vector<uint8_t> b = {0x1B, 0x01, 0, 0, 0, 0, uint8_t(request), 0, 0, 0,
                            uint8_t(count), 0, 0, 0};
  for (const auto& i : items) b.insert(b.end(), i.begin(), i.end());
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}

// The listing as the server must give it.
std::vector<uint8_t> Expected(bool notice, bool gzip, const std::string& text, uint32_t maxpgs) {
  std::vector<uint8_t> items;
  auto add = [&](std::vector<uint8_t> v) { items.insert(items.end(), v.begin(), v.end()); };
  add(Item(25, 0x56455253,
           {0, 201, 0, 1, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, uint8_t(maxpgs), uint8_t(maxpgs >> 8),
            uint8_t(maxpgs >> 16), uint8_t(maxpgs >> 24)}));
  add(Item(11, 0x5152554E, {0, 136, 0}));
  if (notice) add(Item(17, 0x6E6F7465, {0, 0, 0, 0, 0, 3, 0, 0, 0}));
  for (uint32_t id : {0x58454854u, 0x4C4F434Bu, 0x4C494645u, 0x55544354u, 0x50534554u,
                      0x4B4C5354u, 0x464C4451u, 0x46534554u, 0x4D41494Cu, 0x524C434Bu,
                      0x444F5743u, 0x52565253u})
    add(Item(9, id, {0}));
  if (gzip) add(Item(9, 0x475A4950, {0}));
  if (!text.empty()) {
    std::vector<uint8_t> d(text.begin(), text.end());
    d.push_back(0);
    add(Item(uint16_t(text.size() + 9), 0x4D4F4B4B, d));
  }
  // 14 is the two items added first plus the twelve in the loop. The three conditions must stay in
  // step with those that add the optional items above.
  unsigned count = 14 + (notice ? 1 : 0) + (gzip ? 1 : 0) + (text.empty() ? 0 : 1);
  // The count byte is one higher than the number of items added, so a listing with no optional
  // items carries 15. Its length is 14 + 25 + 11 + 12 * 9 + 4 + 18 = 180.
  std::vector<uint8_t> b = {0x13, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(count + 1), 0, 0, 0};
  b.insert(b.end(), items.begin(), items.end());
  b.insert(b.end(), {0, 0, 0, 0});
  b.resize(b.size() + 18, 0);
  return b;
}

}  // namespace

TEST_F(FeatureTest, ListingByteForByte) {
  Open(6, "anna", "Titok-123");
  auto r = Send(6, Request(2, 0, {}));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].body.size(), 180u);
  EXPECT_EQ(r[0].body, Expected(false, false, "", 0));
  EXPECT_EQ(r[0].body[10], 15);

  // These settings bring in the optional items, and the page limit 77 must appear as a number in
  // the first item.
  DisableNotice = 0;
  SetNetworkCompression(ncEnabled);
  std::string text(100, 'k');
  TavKerConfig = strdup(text.c_str());
  MaxPgsStr = "77";
  r = Send(6, Request(2, 0, {}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, Expected(true, true, text, 77));
  // The last item: Size 109.
  size_t last = r[0].body.size() - 18 - 4 - 109;
  // 8 bytes of item head, 100 of text and the closing zero.
  EXPECT_EQ(r[0].body[last], 109);
  MaxPgsStr = nullptr;
}

TEST_F(FeatureTest, SettingForm) {
  Open(6, "anna", "Titok-123");
  SetNetworkCompression(ncEnabled);
  // Flags 1 and 4 on; identifier 16 changes nothing.
  auto r = Send(6, Request(3, 3, {Item(9, 1, {1}), Item(9, 4, {7}), Item(9, 16, {1})}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code(), 0x8202);
  // 1 + 4: any nonzero data byte, here 7, switches a flag on.
  EXPECT_EQ(_UserInfoArr[6].ClientFeatureFlags, 5u);
  // Count 1 with two items: only the first counts.
  r = Send(6, Request(3, 1, {Item(9, 1, {0}), Item(9, 2, {1})}));
  // Flag 1 is cleared from 5, leaving 4; had the second item counted, the result would be 6.
  EXPECT_EQ(_UserInfoArr[6].ClientFeatureFlags, 4u);
  // Flag 8: its own answer is queued before the flag is set.
  EXPECT_EQ(IS_NODE_REQUESTED_COMPRESSION(6), 0);
  r = Send(6, Request(3, 1, {Item(10, 8, {1, 0})}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code(), 0x8202);  // not wrapped in an envelope
  EXPECT_EQ(_UserInfoArr[6].ClientFeatureFlags, 12u);
  EXPECT_EQ(IS_NODE_REQUESTED_COMPRESSION(6), 1);
  // Logout keeps the flags; a new registration clears them.
  Send(6, Reg());
  EXPECT_EQ(_UserInfoArr[6].ClientFeatureFlags, 0u);
  EXPECT_EQ(IS_NODE_REQUESTED_COMPRESSION(6), 0);
}

TEST_F(FeatureTest, BadChainsChangeNothing) {
  Open(6, "anna", "Titok-123");
  // A starting value that no case sets, so both a cleared and an added flag would be noticed.
  _UserInfoArr[6].ClientFeatureFlags = 2;
  // The second item claims 40 bytes but only 13 remain from its start, the final zeros included.
  std::vector<uint8_t> past = Request(3, 2, {Item(9, 1, {1}), Item(40, 4, {1})});
  const struct {
    const char* what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"size 1", Request(3, 1, {Item(1, 1, {1})})},
      {"size 8", Request(3, 2, {Item(9, 1, {1}), Item(8, 4, {})})},
      {"past the body", past},
      {"request 4", Request(4, 0, {})},
      {"request 0", Request(0, 0, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Send(6, c.body);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].err(), 133);
    // Where a valid item for flag 1 comes first, a server that applied items while still checking
    // the chain would leave 3 here.
    EXPECT_EQ(_UserInfoArr[6].ClientFeatureFlags, 2u);
  }
}

TEST_F(FeatureTest, ListingWithoutMemory) {
  Open(6, "anna", "Titok-123");
  // One packet allocation succeeds and the next fails; the client must still get a single answer,
  // error 201.
  PacketMemFailAfter(1);
  auto r = Send(6, Request(2, 0, {}));
  PacketMemFailAfter(-1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].err(), 201);
}
