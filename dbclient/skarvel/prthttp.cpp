// The minimal HTTP/1.0 client of the print modules' utilities (prtutil.h).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "prtutil.h"

namespace {

// Sends one GET or POST over a new IPv4 connection and returns the body of the answer in a calloc
// buffer that the caller must free, or null on failure. HttpRequest splits the address, checks
// host and port, connects and builds the request; Exchange sends it and reads the answer. The
// public functions wrap HttpRequest and turn standard exceptions into the same null result with
// length 0.
bool StartsNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The decimal number at pos (0 when there is none).
long NumberAt(const std::string& s, size_t pos) {
  if (pos >= s.size()) return 0;
  return std::strtol(s.c_str() + pos, nullptr, 10);
}

// Refuses empty text, blanks and control characters. The host is copied unchanged into the Host
// line, where a line break would start a header line of its own.
bool HeaderSafe(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

struct Url {
  std::string Host, Port = "80", Path = "/";
};

// After the scheme is removed, host:8080/a/b gives Host host, Port 8080 and Path /a/b. Null or
// blank text gives an empty Host, which HttpRequest refuses.
Url SplitUrl(const char* text) {
  std::string u = text ? text : "";
  size_t b = u.find_first_not_of(" \t");
  size_t e = u.find_last_not_of(" \t");
  u = b == std::string::npos ? std::string() : u.substr(b, e - b + 1);
  if (StartsNoCase(u, "http://")) {
    u.erase(0, 7);
    u.erase(0, u.find_first_not_of('/') == std::string::npos ? u.size() : u.find_first_not_of('/'));
  }
  Url r;
  size_t slash = u.find('/');
  r.Host = u.substr(0, slash);
  if (slash != std::string::npos) r.Path = u.substr(slash);
  size_t colon = r.Host.find(':');
  if (colon != std::string::npos) {
    r.Port = r.Host.substr(colon + 1);
    r.Host.erase(colon);
  }
  return r;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process. A partial send goes on from done.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The answer's body, or false for a failure.
bool Exchange(int fd, const std::string& request, std::string* body) {
  if (!SendAll(fd, request)) return false;
  std::string answer;
  bool header_done = false;
  long expected = 0;
  size_t received = 0;
  char piece[256];
  for (;;) {
    // With a known length the loop need not wait for the peer to close. Without one, expected
    // stays 0 and the body runs to the close.
    if (header_done && expected > 0 && received >= size_t(expected)) break;
    ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    answer.append(piece, size_t(n));
    if (header_done) {
      received += size_t(n);
      continue;
    }
    size_t first_end = answer.find('\n');
    if (first_end != std::string::npos) {
      std::string first = answer.substr(0, first_end);
      if (StartsNoCase(first, "HTTP/")) {
        // In "HTTP/1.0 200 OK" the status starts at index 9. Redirects fall outside 200 to 299 and
        // count as failures.
        long status = NumberAt(first, 9);
        if (status < 200 || status > 299) return false;
      }
      size_t head_end = answer.find("\r\n\r\n");
      // The header is scanned again with each piece until its blank line arrives, so a length cut
      // in the middle of its digits is read anew once the rest is there.
      std::string head =
          answer.substr(0, head_end == std::string::npos ? answer.size() : head_end + 2);
      for (size_t pos = 0; pos < head.size();) {
        size_t nl = head.find('\n', pos);
        std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (StartsNoCase(line, "Content-length:")) expected = NumberAt(line, 16);
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (head_end != std::string::npos) {
        answer.erase(0, head_end + 4);
        header_done = true;
        // Bytes that came after the blank line in the same piece are already body and must count
        // towards expected.
        received = answer.size();
      }
    }
  }
  if (!header_done) return false;  // the peer closed inside the header
  if (expected > 0 && received < size_t(expected)) return false;  // cut short
  *body = answer;
  return true;
}

}  // namespace

char* HttpRequest(const char* url, unsigned* length, const char* body) {
  if (length) *length = 0;
  Url u = SplitUrl(url);
  if (!HeaderSafe(u.Host) || !HeaderSafe(u.Port)) return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(u.Host.c_str(), u.Port.c_str(), &hints, &list) != 0 || !list) return nullptr;
  std::string answer;
  bool ok = false;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    int c;
    do {
      c = connect(fd, list->ai_addr, list->ai_addrlen);
    } while (c != 0 && errno == EINTR);
    if (c == 0) {
      std::string req = body ? "POST " : "GET ";
      req += UrlEncode(u.Path.c_str()) + " HTTP/1.0\r\n";
      req += "User-Agent: Varkona/2.01\r\n";
      req += "Host: " + u.Host + "\r\n";
      if (body) {
        req += "Content-Type: application/x-www-form-urlencoded\r\n";
        req += "Content-Length: " + std::to_string(std::strlen(body)) + "\r\n";
      }
      req += "\r\n";
      if (body) req += body;
      ok = Exchange(fd, req, &answer);
    }
    close(fd);
  }
  freeaddrinfo(list);
  if (!ok) return nullptr;
  // The extra zero byte lets the body be used as a C string, and *length counts it: a body of 5
  // bytes gives 6.
  char* out = static_cast<char*>(std::calloc(answer.size() + 1, 1));
  if (!out) return nullptr;
  std::memcpy(out, answer.data(), answer.size());
  if (length) *length = unsigned(answer.size() + 1);
  return out;
}

char* HttpGetSized(const char* url, unsigned* length) {
  try {
    return HttpRequest(url, length, nullptr);
  } catch (const std::exception&) {
    if (length) *length = 0;
    return nullptr;
  }
}

char* HttpGet(const char* url) { return HttpGetSized(url, nullptr); }

// A nonzero disabled returns null before any network call; a null body makes the request a GET.
char* HttpPost(const char* url, unsigned* length, const void*, const char* body, int disabled) {
  if (length) *length = 0;
  if (disabled) return nullptr;
  try {
    return HttpRequest(url, length, body);
  } catch (const std::exception&) {
    if (length) *length = 0;
    return nullptr;
  }
}
