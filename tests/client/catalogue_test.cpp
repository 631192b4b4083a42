// The client message catalogue and the exception texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "clcatalog.h"
#include "packet.h"
#include "vkexcept.h"

namespace {

// A known number comes back as its name in brackets. A number past the base of a named range can
// be written as an offset, so 8200 with the base 8192 gives [cmuNull+8], while 86, 5000 and 12800
// fall back to the plain decimal number. The menu names run downwards: 3825 is cmMenu13 and 3837
// is cmMenu1.
TEST(ClientCatalogue, CommandNames) {
  struct Case {
    uint32_t cmd;
    const char* text;
  } cases[] = {
      {0, "[cmNothing]"},      {6, "[cmInit]"},           {67, "[cmRefused]"},      {68, "[cmServiced]"},
      {85, "[cmRecToScreen]"}, {3584, "[cms1Null]"},       {3663, "[cmStart]"},     {3676, "[cmmLoadModule]"},
      {3698, "[cmChangeFiok]"}, {3824, "[cmMenuX]"},       {3825, "[cmMenu13]"},    {3837, "[cmMenu1]"},
      {3838, "[cmMenu]"},      {3839, "[cmBad]"},          {6178, "[cmManagerSetLParam]"},
      {6191, "[cmNetworkStatus]"}, {6192, "[_cmSignal]"},  {6199, "[_cmNetworkTimeOut]"},
      {6202, "[cmSignal]"},    {6209, "[cmLoadPrinter]"},  {8192, "[cmuNull]"},     {8200, "[cmuNull+8]"},
      {12799, "[cmvLastComm]"}, {12800, "[12800]"},        {5000, "[5000]"},        {86, "[86]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientCommandName(c.cmd), c.text) << c.cmd;
  // Eight bytes hold seven characters and the end mark, so the closing bracket is lost with the
  // rest of the name.
  char small[8];
  ClientCommandName(6178, small, sizeof small);
  EXPECT_STREQ(small, "[cmMana");
}

TEST(ClientCatalogue, TableHas287DistinctPairs) {
  std::set<uint32_t> seen;
  std::set<std::string> names;
  size_t n = 0;
  // The table ends at the entry with a null name, which n does not count.
  for (const TCommandName* p = ClientComms; p->Name; ++p, ++n) {
    seen.insert(p->Command);
    names.insert(p->Name);
  }
  EXPECT_EQ(n, size_t(CLIENT_COMMS_COUNT));
  // A repeated number or name would leave its set smaller than n.
  EXPECT_EQ(seen.size(), n);
  EXPECT_EQ(names.size(), n);
}

TEST(ClientException, Texts) {
  EXPECT_STREQ(varkona_exception(216, 0xAB, nullptr, 0).what(), "varkona_exception [Érvénytelen pakli (0x00ab)]");
  EXPECT_STREQ(varkona_exception(217, 0x1830, "x.cpp", 12).what(),
               "varkona_exception [Nem várt üzenet (0x1830)] thrown at x.cpp:12");
  // A zero subcode is left out of the text. A nonzero one is printed in decimal for 208, but as
  // four hex digits for 216 and 217.
  EXPECT_STREQ(varkona_exception(208, 0, nullptr, 0).what(), "varkona_exception [Egyéb hiba]");
  EXPECT_STREQ(varkona_exception(208, 500, nullptr, 0, "szöveg").what(),
               "varkona_exception [Egyéb hiba: 500] [szöveg]");
  EXPECT_STREQ(signal_exception(15).what(), "signal_exception [15]");
  runtime_exception r(ENOENT);
  EXPECT_EQ(std::string(r.what()), std::string("runtime_exception [") + std::strerror(ENOENT) + "]");
  EXPECT_EQ(r.Code(), unsigned(ENOENT));
}

TEST(ClientException, FromAnswerPackets) {
  // An error answer: code, request, error code 83, no record, text.
  PPacket p = _AllocPacket(20);
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  const uint8_t body[] = {0xF0, 0x8F, 0x05, 0x02, 83, 0, 0, 0, 0, 0, 0, 0, 'h', 'i', 0};
  std::memcpy(b, body, sizeof body);
  varkona_exception e(p, nullptr, 0);
  EXPECT_EQ(e.Code(), 83u);
  EXPECT_EQ(e.Text(), "hi");
  // A text without its end stops at the packet's length.
  std::memset(b + 12, 'x', 8);
  varkona_exception cut(p, nullptr, 0);
  EXPECT_EQ(cut.Text(), std::string(8, 'x'));
  // The packet code is now 0x8FF1, which gives 201 although the 83 is still in the body at offset
  // 4.
  b[0] = 0xF1;
  EXPECT_EQ(varkona_exception(p, nullptr, 0).Code(), 201u);
  b[0] = 0x02;
  b[1] = 0x82;
  // 0x8202 is no error answer, so the exception takes the general code 208 and keeps the packet's
  // code as its subcode.
  varkona_exception other(p, nullptr, 0);
  EXPECT_EQ(other.Code(), 208u);
  EXPECT_EQ(other.SubCode(), 0x8202);
  __FreePacket(p);
}

}  // namespace

namespace {
TEST(ClientException, NetworkExceptionUsesTheClientErrorTexts) {
  EXPECT_STREQ(network_exception(130, "d.cpp", 7).what(), "network_exception [A küldés sikertelen] thrown at d.cpp:7");
}
}  // namespace
