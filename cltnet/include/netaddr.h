// Socket addresses of the client's connection as text, and from text.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <string>

// "host:port" (numeric), with "/tcp", "/udp", "/ipx" or "/unknown" for a protocol index other
// than -1; "0.0.0.0:0" is "any" and a leading "0.0.0.0" becomes "any"; an address that has no
// numeric form (not an IPv4 address: one never set) is "(ismeretlen cím: " and the reason ")". Cut
// to the buffer, always terminated.
char* AddressToText(const sockaddr_in& addr, char* buffer, size_t size, int protocol);
std::string AddressToText(const sockaddr_in& addr, int protocol);

// An IPv4 address from "host[:port]": "any" (any case) or an empty host is the wildcard address;
// the port is decimal (1..65535), else the default. A bad port, trailing text after it or a host
// that cannot be resolved: false, with the reason in *error (when given).
bool ParseAddress(const std::string& text, sockaddr_in& addr, uint16_t default_port,
                  std::string* error = nullptr);
