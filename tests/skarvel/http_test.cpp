// The HTTP/1.0 client against a one-connection server on the loopback interface, run by the test:
// the request it sends, and what it makes of the answers (status, Content-length, a closing peer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "prtutil.h"

namespace {

// Accepts one connection, reads the request (head and Content-Length body), writes the answer in
// the pieces given and closes. Every wait is bounded (10 s).
class OneShotServer {
 public:
  explicit OneShotServer(std::vector<std::string> pieces) : Pieces(std::move(pieces)) {
    Listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(Listen, reinterpret_cast<sockaddr*>(&a), &n);
    Port = ntohs(a.sin_port);
    listen(Listen, 1);
    Thread = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    if (Thread.joinable()) Thread.join();
    close(Listen);
  }
  // The request as received (after the client's call returned).
  std::string Request() {
    if (Thread.joinable()) Thread.join();
    return Received;
  }
  int Port = 0;
  bool Accepted = false;

 private:
  void Serve() {
    pollfd p{Listen, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    int fd = accept(Listen, nullptr, nullptr);
    if (fd < 0) return;
    Accepted = true;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    size_t want = std::string::npos;
    while (want == std::string::npos || Received.size() < want) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      Received.append(buf, size_t(n));
      size_t end = Received.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = Received.find("Content-Length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::strtoul(Received.c_str() + cl + 16, nullptr, 10) : 0);
      }
    }
    for (const std::string& piece : Pieces) {
      send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::yield();
    }
    close(fd);
  }
  std::vector<std::string> Pieces;
  int Listen = -1;
  std::string Received;
  std::thread Thread;
};

std::string Url(int port, const std::string& rest = "", bool scheme = true) {
  return (scheme ? "http://" : "") + std::string("127.0.0.1:") + std::to_string(port) + rest;
}

struct Answer {
  char* Text = nullptr;
  unsigned Length = 99;
  ~Answer() { std::free(Text); }
};

}  // namespace

// The request line, the header lines and the encoded path, with and without the scheme; the port
// after ":" and the Host line naming the host alone.
TEST(HttpClient, RequestLinesForGetAndPost) {
  struct Case {
    std::string rest;
    bool scheme;
    const char* body;
    std::string expected;
  } cases[] = {
      {"", true, nullptr, "GET / HTTP/1.0\r\nUser-Agent: Varkona/2.01\r\nHost: 127.0.0.1\r\n\r\n"},
      {"", false, nullptr, "GET / HTTP/1.0\r\nUser-Agent: Varkona/2.01\r\nHost: 127.0.0.1\r\n\r\n"},
      {"/a b/\xe1?x=1&y=%", true, nullptr,
       "GET /a%20b/%e1?x=1&y=% HTTP/1.0\r\nUser-Agent: Varkona/2.01\r\nHost: 127.0.0.1\r\n\r\n"},
      {"/form", true, "q=1&r=2",
       "POST /form HTTP/1.0\r\nUser-Agent: Varkona/2.01\r\nHost: 127.0.0.1\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\nq=1&r=2"},
  };
  for (const Case& c : cases) {
    OneShotServer srv({"HTTP/1.0 200 OK\r\nContent-length: 2\r\n\r\nok"});
    Answer a;
    std::string url = "  \t" + Url(srv.Port, c.rest, c.scheme) + " \t";
    a.Text = HttpRequest(url.c_str(), &a.Length, c.body);
    ASSERT_NE(a.Text, nullptr) << c.rest;
    EXPECT_STREQ(a.Text, "ok");
    EXPECT_EQ(a.Length, 3u);
    EXPECT_EQ(srv.Request(), c.expected);
  }
  // Slashes after the scheme are dropped.
  OneShotServer srv({"HTTP/1.0 200 OK\r\n\r\nx"});
  Answer a;
  a.Text = HttpGet(("http:///" + Url(srv.Port, "/p", false)).c_str());
  ASSERT_NE(a.Text, nullptr);
  EXPECT_EQ(srv.Request().substr(0, 14), "GET /p HTTP/1.");
}

// Answers: the body after the header, its length counted with the zero; read until the peer
// closes without Content-length; the header split over pieces; failures give null and 0.
TEST(HttpClient, AnswersAndFailures) {
  std::string big(3000, 'b');
  struct Case {
    std::vector<std::string> pieces;
    const char* body;  // null: a failure
  } cases[] = {
      {{"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"}, "0123456789"},
      {{"HTTP/1.1 204 No\r\n\r\n"}, ""},
      {{"HTTP/1.0 200 OK\r\nServer: x\r\n\r\n", big}, big.c_str()},
      {{"HTT", "P/1.0 20", "0 OK\r\nContent-len", "gth: 5\r", "\n\r", "\nab", "cde"}, "abcde"},
      {{"HTTP/1.0 200 OK\r\nContent-length: 3\r\n\r\nabcdef"}, "abcdef"},
      {{"HTTP/1.0 404 Not Found\r\nContent-length: 3\r\n\r\nno!"}, nullptr},
      {{"HTTP/1.0 302 Found\r\n\r\n"}, nullptr},
      {{"HTTP/1.0 abc\r\n\r\nx"}, nullptr},                            // status 0
      {{"HTTP/1.0 200 OK\r\nContent-length: 10\r\n\r\n01234"}, nullptr},  // cut short
      {{"HTTP/1.0 200 OK\r\nContent-length: 10\r\n"}, nullptr},        // header never ends
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    OneShotServer srv(c.pieces);
    Answer a;
    a.Text = HttpGetSized(Url(srv.Port, "/x").c_str(), &a.Length);
    srv.Request();
    if (!c.body) {
      EXPECT_EQ(a.Text, nullptr) << (c.pieces.empty() ? "" : c.pieces[0]);
      EXPECT_EQ(a.Length, 0u);
      continue;
    }
    ASSERT_NE(a.Text, nullptr) << c.pieces[0];
    EXPECT_EQ(std::string(a.Text), c.body);
    EXPECT_EQ(a.Length, std::strlen(c.body) + 1);
  }
}

// No connection at all: a refused port, an unresolvable host, a disabled post, and a host or port
// that would break the header lines.
TEST(HttpClient, RefusedWithoutAnswer) {
  int port;
  {
    OneShotServer srv({});
    port = srv.Port;
    int s = socket(AF_INET, SOCK_STREAM, 0);  // let the server's one accept end
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(s);
  }
  Answer a;
  a.Text = HttpGetSized(Url(port).c_str(), &a.Length);
  EXPECT_EQ(a.Text, nullptr);
  EXPECT_EQ(a.Length, 0u);
  EXPECT_EQ(HttpGet("http://no-such-host.invalid/"), nullptr);
  EXPECT_EQ(HttpGet(""), nullptr);

  OneShotServer srv({"HTTP/1.0 200 OK\r\n\r\nx"});
  unsigned len = 7;
  EXPECT_EQ(HttpPost(Url(srv.Port).c_str(), &len, nullptr, "a=1", 1), nullptr);
  EXPECT_EQ(len, 0u);
  for (std::string bad : {"127.0.0.1\r\nX-Evil: 1:" + std::to_string(srv.Port) + "/",
                          "127.0.0.1:" + std::to_string(srv.Port) + "\r\nX: y/p"}) {
    EXPECT_EQ(HttpGet(bad.c_str()), nullptr);
  }
  // The server saw no connection from any of them; a good request still reaches it.
  Answer ok;
  ok.Text = HttpPost(Url(srv.Port).c_str(), &ok.Length, nullptr, "a=1", 0);
  ASSERT_NE(ok.Text, nullptr);
  EXPECT_STREQ(ok.Text, "x");
  EXPECT_EQ(srv.Request().substr(0, 7), "POST / ");
}
