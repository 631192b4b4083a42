// Socket addresses as text and from text (netaddr.h).
#include "netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string AddressToText(const sockaddr_in& addr, int protocol) {
  char host[NI_MAXHOST] = "", port[NI_MAXSERV] = "";
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host,
                       port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  std::string text = std::string(host) + ":" + port;
  if (rc != 0)  // no numeric form: an address never set (no family), for one
    text = std::string("(ismeretlen cím: ") + gai_strerror(rc) + ")";
  else if (text == "0.0.0.0:0")
    text = "any";
  else if (text.compare(0, 7, "0.0.0.0") == 0)
    text = "any" + text.substr(7);
  // The suffix also follows any and the error text: the wildcard address with port 0 and index 3
  // gives any/tcp.
  if (protocol != -1) {
    const char* name = protocol == 1   ? "ipx"
                       : protocol == 2 ? "udp"
                       : protocol == 3 ? "tcp"
                                       : "unknown";
    text += "/";
    text += name;
  }
  return text;
}

char* AddressToText(const sockaddr_in& addr, char* buffer, size_t size, int protocol) {
  // With size 0 there is no room even for the terminator.
  if (!buffer || size == 0) return buffer;
  std::snprintf(buffer, size, "%s", AddressToText(addr, protocol).c_str());
  return buffer;
}

bool ParseAddress(const std::string& text, sockaddr_in& addr, uint16_t default_port,
                  std::string* error) {
  // Overwritten before any check, so after a false return the caller's old address is lost.
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  std::string host = text;
  unsigned long port = default_port;
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    // strtoul would skip blanks and accept a sign, so the first character must be a digit;
    // otherwise end stays null and the test below fails. Overflow shows only in errno, hence the
    // reset.
    port = p.empty() || p[0] < '0' || p[0] > '9' ? 0 : std::strtoul(p.c_str(), &end, 10);
    if (p.empty() || !end || *end || errno || port < 1 || port > 65535) {
      if (error) *error = "invalid port in '" + text + "'";
      return false;
    }
  }
  addr.sin_port = htons(uint16_t(port));
  if (host.empty() || strncasecmp(host.c_str(), "any", 3) == 0) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // IPv4 only, which makes the cast of the result to sockaddr_in valid; the first address found is
  // used. The lookup can block the caller.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (error) *error = "cannot resolve '" + text + "': " + gai_strerror(rc);
    return false;
  }
  addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}
