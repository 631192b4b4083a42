// The test clients against a peer that is gone (a server killed by the test, a child that ended):
// every write gets an error the test sees and the test process lives on; SIGPIPE, which ends a
// process by default, is never raised, and its disposition is left at the default for the
// programs the tests start.
#include "run_fixture.h"
#include "pipe_write.h"

#include <fcntl.h>

namespace {

// A loopback connection whose far end has been accepted and closed.
int ClosedPeer() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    return -1;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int s = accept(l, nullptr, nullptr);
  close(s);
  close(l);
  return c;
}

bool SigpipePending() {
  sigset_t p;
  sigpending(&p);
  return sigismember(&p, SIGPIPE) == 1;
}

bool SigpipeDefault() {
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

}  // namespace

// The frame client's requests to a closed server: no answer, the next request the same, the
// process alive (the first write draws the reset, the later ones the broken pipe).
TEST(ClientGonePeer, RequestsToAClosedServerAnswerNothing) {
  ASSERT_TRUE(SigpipeDefault());
  Conn c;
  c.fd = ClosedPeer();
  ASSERT_GE(c.fd, 0);
  for (uint16_t pid = 1; pid <= 6; ++pid) {
    std::vector<uint8_t> a = c.Ask(pid % 2 ? Reg() : Login("anna", "Pw-1"), pid);
    EXPECT_TRUE(a.empty()) << pid;
    EXPECT_EQ(Err(a), 0) << pid;
  }
  close(c.fd);
  EXPECT_FALSE(SigpipePending());
  EXPECT_TRUE(SigpipeDefault());
}

// A pipe whose reader ended: EPIPE, no signal left pending, the disposition unchanged; a pipe
// with a reader takes the bytes.
TEST(ClientGonePeer, PipeWriteToAnEndedReader) {
  ASSERT_TRUE(SigpipeDefault());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(PipeWrite(p[1], "ab", 2), 2);
  char b[2];
  EXPECT_EQ(read(p[0], b, 2), 2);
  close(p[0]);
  for (int i = 0; i < 3; ++i) {
    errno = 0;
    EXPECT_EQ(PipeWrite(p[1], "cd", 2), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  close(p[1]);
  EXPECT_FALSE(SigpipePending());
  EXPECT_TRUE(SigpipeDefault());
}
