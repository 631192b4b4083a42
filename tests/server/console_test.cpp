// Console keys from the test's terminal, and the control socket with a peer of the test's own.
#include "control_harness.h"

#include "qvcodepage.h"
#include "scratch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using ConsoleKeysTest = ControlHarness;

// Gives the console commands in two ways, as characters on the fake terminal and as bytes written
// to a Unix socket, and checks the shutdown state kilepes, the logged-in nodes and the texts that
// come back. The server side moves only inside Turn, so a socket test has to run turns between the
// peer's write and its Drain. The first Turn makes the socket and must come before Connect. Typed
// keys get one turn each, while a socket command gets several turns for accepting, reading,
// answering and closing.
TEST_F(ConsoleKeysTest, DropANodeByNumberThenPurge) {
  Open(12, "anna", "Titok-123");
  Open(5, "bela", "masik jelszo");
  // The first U starts the order, the digits give node 12 and the second U confirms it.
  Type("U12U");
  EXPECT_EQ(kilepes, 0);
  EXPECT_TRUE(Has(LogText(), "User kirug: 12:1")) << LogText();
  EXPECT_TRUE(LoggedIn(12)) << "dropped only by the next purge";
  Touch({5});
  Type("3");
  EXPECT_FALSE(LoggedIn(12));
  EXPECT_TRUE(LoggedIn(5));
  EXPECT_TRUE(Has(LogText(), "1. megszunt: [12] (14 perc): anna")) << LogText();
}

TEST_F(ConsoleKeysTest, DropCancelledByAnotherKey) {
  Open(12, "anna", "Titok-123");
  Type("U12Q");
  EXPECT_EQ(kilepes, 0);
  EXPECT_EQ(KillUser, 0u);
  EXPECT_TRUE(Has(LogText(), "\n Megszüntet mégsem"));
  // A fresh last use rules out a purge for idleness, so only a drop order left over from U12 could
  // remove the node.
  Touch({12});
  Type("3");
  EXPECT_TRUE(LoggedIn(12));
}

TEST_F(ConsoleKeysTest, KeysOfTheWindow) {
  Open(5, "anna", "Titok-123");
  Take();
  // The rows run in order on the same state: 6, 1 and 9 each show 1 and then 0, which brings
  // ProgMode back to its starting value. The key w has no command here and gets the help text.
  struct Case {
    const char* keys;
    const char* shows;
  } cases[] = {
      {"6", "\n Üzenetek kiírása: 1"},
      {"6", "\n Üzenetek kiírása: 0"},
      {"1", "\n Teszt mód: 1"},
      {"1", "\n Teszt mód: 0"},
      {"9", "\n Debug mód: 1"},
      {"9", "\n Debug mód: 0"},
      {"?", "\n ?: Segítség  [F]elhasználók  [S]tatisztika"},
      {"h", "\n X: kilépés   1: teszt mód váltás"},
      {"D", "Pakli kiiras:uj"},
      {"d", "Pakli kiiras:regi"},
      {"F", "\n *** Felhasználók ***\n"},
      {"s", " *** Statisztika: "},
      {"O", "\n*** Aktualis lOck:\n"},
      {"o", "\n*** Aktualis lock:\n"},
      {"w", "\n ?: Segítség"},
  };
  uint32_t mode = MemInfo.ProgMode;
  for (const Case& c : cases) {
    // Cleared for each row, so that a text printed by an earlier key cannot satisfy this one.
    LogText().clear();
    Type(c.keys);
    EXPECT_TRUE(Has(LogText(), c.shows)) << c.keys << ": " << LogText();
    EXPECT_TRUE(Has(LogText(), "\nVarkona:")) << c.keys;
  }
  EXPECT_EQ(MemInfo.ProgMode, mode) << "every toggle pressed twice";
  LogText().clear();
  Type("f");
  EXPECT_TRUE(Has(LogText(), "  5.anna [")) << LogText();
  LogText().clear();
  Type("S");
  EXPECT_TRUE(Has(LogText(), "Statisztika")) << LogText();
  EXPECT_TRUE(Has(LogText(), "nincs")) << "the status text: " << LogText();
}

TEST_F(ConsoleKeysTest, LowerAInTheCountdownIsNoAnswer) {
  Open(5, "anna", "Titok-123");
  Type("XT");
  ASSERT_EQ(kilepes, 8);
  LogText().clear();
  Touch({5});
  // Only the capital A is an answer during the countdown; this key falls through to the help text
  // and state 8 stays.
  Type("a");
  EXPECT_EQ(kilepes, 8);
  EXPECT_TRUE(Has(LogText(), "\n ?: Segítség")) << LogText();
}

TEST_F(ConsoleKeysTest, ConsoleInputOffReadsNothing) {
  DebugOptions = 2;
  Keys().push_back('X');
  Turn();
  EXPECT_EQ(kilepes, 0);
  EXPECT_EQ(Keys().size(), 1u) << "the terminal is not read";
  EXPECT_EQ(sock, -1) << "the socket is not made";
}

TEST_F(ConsoleKeysTest, UserListingHoldsEveryLine) {
  // 131 nodes with long names: far more than 8000 bytes.
  Accounts().push_back({"abcdefghijklmnopqrstuvwxyz01", "pw-long", "", false, false, 30});
  for (int n = 1; n <= 131; ++n) {
    SendOwn(ProgOut(uint16_t(n), 1));
    Send(n, Reg());
    Send(n, LoginBody("P>abcdefghijklmnopqrstuvwxyz01", "abcdefghijklmnopqrstuvwxyz01",
                      "pw-long", 0));
  }
  Take();
  MemInfo.ProgMode |= pmTest;
  std::string l = get_users();
  MemInfo.ProgMode &= ~pmTest;
  size_t lines = 0;
  for (char c : l) lines += c == '\n';
  EXPECT_EQ(lines, 131u);
  // 131 lines in more than 8000 bytes means over 61 bytes a line on average; the last node's line
  // must still be there in full.
  EXPECT_GT(l.size(), 8000u);
  EXPECT_TRUE(Has(l, "131.P>abcdefghijklmnopqrstuvwxyz01")) << l.substr(l.size() - 200);
}

// ---- Control socket ---------------------------------------------------------------------------

class ControlSocketTest : public ControlHarness {
 protected:
  void SetUp() override {
    ControlHarness::SetUp();
    // The server may write its reply to a peer that has already closed, and the default action of
    // this signal would end the test process.
    signal(SIGPIPE, SIG_IGN);
    // Has to be set before the first Turn, which makes the socket under this name.
    snprintf(SOCK_NAME, sizeof SOCK_NAME, "%s", (dir_ / ".qv_vezer.sock").c_str());
    // The real printer, so that replies reach the connection; the log in the scratch directory.
    snprintf(LOGFILE, sizeof LOGFILE, "%s", (dir_ / "dorvik.log").c_str());
    PrintErrorF = MyPrintErrorF;
    savedPage_ = PrintCodePage;
    savedSet_ = PrintCodePageSet;
    PrintCodePage = kkISO2;
    PrintCodePageSet = true;  // the peer reads the texts as they are written here
  }
  void TearDown() override {
    PrintCodePage = savedPage_;
    PrintCodePageSet = savedSet_;
    ResetConsoleForTests();
    ResetServerLogForTests();
    ControlHarness::TearDown();
  }
  int Connect() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t n = strlen(SOCK_NAME);
    if (n >= sizeof a.sun_path) return -1;  // a name the socket address cannot hold
    memcpy(a.sun_path, SOCK_NAME, n + 1);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    // Succeeds as soon as the connection is queued on the listening socket, so no Turn is needed
    // between Connect and the peer's first write. The caller closes the returned descriptor.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // What the peer can read now (non-blocking); eof set when the server closed.
  static std::string Drain(int s, bool* eof) {
    std::string out;
    *eof = false;
    for (;;) {
      pollfd p{s, POLLIN, 0};
      // A zero timeout returns at once when nothing has arrived, which leaves eof false: the
      // connection is open but quiet.
      if (poll(&p, 1, 0) <= 0) break;
      char b[4096];
      ssize_t n = read(s, b, sizeof b);
      // A read error counts as closed too, not only the zero that marks the end of the stream.
      if (n <= 0) {
        *eof = true;
        break;
      }
      out.append(b, size_t(n));
    }
    return out;
  }
  TScratchDir dir_{"srvcons"};
  unsigned savedPage_ = 0;
  bool savedSet_ = false;
};

TEST_F(ControlSocketTest, SocketIsMadeWithItsModeAndServesAPeer) {
  Turn();  // the socket is made on the first need
  ASSERT_GE(sock, 0);
  struct stat st;
  ASSERT_EQ(stat(SOCK_NAME, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  Open(5, "anna", "Titok-123");
  Take();
  int s = Connect();
  ASSERT_GE(s, 0);
  ASSERT_EQ(write(s, "XT\n", 3), 3);
  for (int i = 0; i < 8; ++i) {
    Touch({5});
    Turn();
  }
  EXPECT_EQ(kilepes, 8);
  bool eof;
  std::string got = Drain(s, &eof);
  EXPECT_TRUE(Has(got, "\n Kilépés 10 perc múlva ... (A: Azonnal  M: Mégsem)")) << got;
  EXPECT_TRUE(eof) << "closed four turns after the text";
  EXPECT_EQ(outfile, stdout);
  close(s);
  std::vector<Ans> a = Take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), errDownTime10);

  // M through a second connection calls it off and the line reaches that peer.
  s = Connect();
  ASSERT_EQ(write(s, "M", 1), 1);
  // This command has no newline after it; closing the writing half ends the input, while the
  // reading half stays open for the reply.
  shutdown(s, SHUT_WR);
  for (int i = 0; i < 8; ++i) {
    Touch({5});
    Turn();
  }
  EXPECT_EQ(kilepes, 0);
  got = Drain(s, &eof);
  EXPECT_TRUE(Has(got, "\n Kilépés visszavonva ...")) << got;
  EXPECT_TRUE(eof);
  close(s);
}

TEST_F(ControlSocketTest, SilentPeerIsClosedAfterTheCollectionLimit) {
  Turn();
  int s = Connect();
  ASSERT_GE(s, 0);
  Turn();  // accepted; nothing to read: the turn does not wait
  EXPECT_GE(msg, 0);
  // Turns do not move the test's clock, so these six take no time and the limit cannot run out
  // until Tick is raised.
  for (int i = 0; i < 6; ++i) Turn();
  bool eof;
  Drain(s, &eof);
  EXPECT_FALSE(eof) << "still collecting within 18 ticks";
  Tick() += CONTROL_COLLECT_TICKS;
  for (int i = 0; i < 6; ++i) Turn();
  Drain(s, &eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(msg, -1);
  close(s);
  // The next command works.
  s = Connect();
  ASSERT_EQ(write(s, "1\n", 2), 2);
  for (int i = 0; i < 8; ++i) Turn();
  std::string got = Drain(s, &eof);
  EXPECT_TRUE(Has(got, "\n Teszt mód: 1")) << got;
  EXPECT_TRUE(eof);
  close(s);
}

TEST_F(ControlSocketTest, PeerThatClosesAtOnceDisturbsNothing) {
  Turn();
  int s = Connect();
  ASSERT_EQ(write(s, "XA", 2), 2);
  close(s);
  Open(5, "anna", "Titok-123");
  Take();
  // The bytes written before the close can still be read after the accept, so the order is carried
  // out without its peer. The loop stops at state 13 to run no step beyond it.
  for (int i = 0; i < 6 && kilepes < 13; ++i) Turn();
  EXPECT_EQ(kilepes, 13);
  EXPECT_EQ(ProgExitCode, 2) << "an exit ordered through the socket";
  auto a = Take();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].err(), errServerDown);
}

TEST_F(ControlSocketTest, StatusTextReachesThePeer) {
  Turn();
  int s = Connect();
  ASSERT_EQ(write(s, "S\n", 2), 2);
  for (int i = 0; i < 8; ++i) Turn();
  bool eof;
  std::string got = Drain(s, &eof);
  EXPECT_TRUE(Has(got, " *** Statisztika: ")) << got;
  EXPECT_TRUE(Has(got, "nincs")) << got;
  close(s);
}

TEST_F(ControlSocketTest, TooLongPathGivesNoSocket) {
  std::string name = dir_.path() + "/" + std::string(200, 'a');
  // Fills the buffer to its last character before the terminator, the longest name SOCK_NAME can
  // hold.
  name.resize(sizeof SOCK_NAME - 1);
  memcpy(SOCK_NAME, name.c_str(), name.size() + 1);
  Turn();
  // -2 marks a failure that is final, unlike the -1 of a socket not made yet.
  EXPECT_EQ(sock, -2);
  Turn();
  EXPECT_EQ(sock, -2) << "never retried";
}

}  // namespace
