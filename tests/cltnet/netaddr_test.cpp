// Addresses of the client's connection as text and from text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include "netaddr.h"

namespace {

TEST(ClientFacadeAddress, ParseAndPrint) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;  // AddressToText without protocol
  } cases[] = {
      {"127.0.0.1:11345", true, "127.0.0.1:11345"},
      {"127.0.0.1", true, "127.0.0.1:11345"},  // default port
      {"any", true, "any:11345"},
      {"ANY:0x", false, nullptr},
      {"", true, "any:11345"},
      {"localhost:80", true, "127.0.0.1:80"},
      {"127.0.0.1:0", false, nullptr},
      {"127.0.0.1:65536", false, nullptr},
      {"127.0.0.1:12ab", false, nullptr},
      {"127.0.0.1:", false, nullptr},
      {"no-such-host.invalid:1", false, nullptr},
      // A long name is looked up whole, never cut to a shorter (different) host.
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid:7", false, nullptr},
  };
  for (const Case& c : cases) {
    sockaddr_in a;
    std::string err;
    EXPECT_EQ(ParseAddress(c.text, a, 11345, &err), c.ok) << c.text << " " << err;
    if (c.ok && c.shown) {
      EXPECT_EQ(AddressToText(a, -1), c.shown) << c.text;
    }
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST(ClientFacadeAddress, TextForms) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  EXPECT_EQ(AddressToText(a, -1), "any");
  EXPECT_EQ(AddressToText(a, 3), "any/tcp");
  a.sin_port = htons(4000);
  EXPECT_EQ(AddressToText(a, 3), "any:4000/tcp");
  inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
  EXPECT_EQ(AddressToText(a, 2), "10.1.2.3:4000/udp");
  EXPECT_EQ(AddressToText(a, 1), "10.1.2.3:4000/ipx");
  EXPECT_EQ(AddressToText(a, 9), "10.1.2.3:4000/unknown");
  char small[6];
  EXPECT_STREQ(AddressToText(a, small, sizeof small, -1), "10.1.");
}

// An address that has no numeric form (the driver's addresses before a connection: no family)
// says so, with the reason, in place of ":" or the bytes of another address.
TEST(ClientFacadeAddress, AddressWithoutNumericForm) {
  sockaddr_in a{};
  a.sin_port = htons(4000);
  inet_pton(AF_INET, "10.1.2.3", &a.sin_addr);
  const std::string reason = gai_strerror(EAI_FAMILY);
  EXPECT_EQ(AddressToText(a, -1), "(ismeretlen cím: " + reason + ")");
  EXPECT_EQ(AddressToText(a, 3), "(ismeretlen cím: " + reason + ")/tcp");
  a.sin_family = AF_INET;
  EXPECT_EQ(AddressToText(a, 3), "10.1.2.3:4000/tcp");
}

}  // namespace
