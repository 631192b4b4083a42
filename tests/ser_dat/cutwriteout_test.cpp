// A data-file write-out cut short inside the real server: this test program, started as RUN/dorvik
// with VK_DORVIK_CUT_WRITEOUT set, runs the server in place of its tests, with the file layer's
// write calls wrapped. A journal or intent-file write that carries the marker text arms the
// wrapper; the next data-file write (.dbf, .ndx, .pos, .qth) of two bytes or more then writes only
// its first half, as a disk that fills in the middle of a write does: part of the write-out's data
// reached a file, so the write cache calls its fatal hook (AbortServer). Later writes go through.
#include "datsrv_tcp.h"

#include <climits>
#include <fstream>

#include "qvfile.h"
#include "server_instead.h"
#include "srvmain.h"

namespace {

const char kMarker[] = "VKQCUTWRITEOUTHERE";

TZfileOs g_os;
bool g_armed = false;

enum TKind { kOther, kData, kCarrier };

TKind KindOf(int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return kOther;
  std::string p(path, size_t(n));
  auto ends = [&](const char* x) {
    size_t k = strlen(x);
    return p.size() >= k && p.compare(p.size() - k, k, x) == 0;
  };
  if (ends(".dbf") || ends(".ndx") || ends(".pos") || ends(".qth")) return kData;
  if (ends(".qnf") || ends(".fci")) return kCarrier;
  return kOther;
}

// The bytes of this write to pass on: n, or half of them for the write that is cut.
size_t Cut(int fd, const void* b, size_t n) {
  TKind k = KindOf(fd);
  if (k == kCarrier && std::string(static_cast<const char*>(b), n).find(kMarker) != std::string::npos)
    g_armed = true;
  if (k != kData || !g_armed || n < 2) return n;
  g_armed = false;
  fprintf(stderr, "cut: data write of %zu bytes cut to %zu\n", n, n / 2);
  return n / 2;
}

ssize_t Write(int fd, const void* b, size_t n) { return g_os.write(fd, b, Cut(fd, b, n)); }
ssize_t Pwrite(int fd, const void* b, size_t n, off_t p) { return g_os.pwrite(fd, b, Cut(fd, b, n), p); }
// A gathered write is taken as one write of its pieces joined.
ssize_t Pwritev(int fd, const struct iovec* iov, int k, off_t p) {
  std::string joined;
  for (int i = 0; i < k; i++)
    joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return g_os.pwrite(fd, joined.data(), Cut(fd, joined.data(), joined.size()), p);
}

// Runs the server in place of the tests when asked to (before the first test).
struct ServerInstead : ::testing::Environment {
  void SetUp() override {
    if (!getenv("VK_DORVIK_CUT_WRITEOUT")) return;
    g_os = zfile_os;
    zfile_os.write = Write;
    zfile_os.pwrite = Pwrite;
    zfile_os.pwritev = Pwritev;
    vktest::RunServerInstead();
  }
};
::testing::Environment* const g_serverInstead = ::testing::AddGlobalTestEnvironment(new ServerInstead);

}  // namespace

// The write-out of a record write is cut after part of its data reached the files. The server
// stops (exit 2) without its writing close: the write-out's image stays as it was, for the next
// start. That start finishes the write-out (nothing set aside as unmatched) and refuses the
// database naming the repair; after `sampledb repair` every acknowledged change is stored, the
// record of the cut write-out too (its write-out finished), and the checkers accept the files.
TEST_F(DataServiceTcp, AWriteOutCutShortStopsTheServerAndIsFinishedAtTheNextStart) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  fs::remove(exe / "dorvik");
  std::error_code ec;
  fs::create_hard_link(self, exe / "dorvik", ec);
  if (ec) fs::copy_file(self, exe / "dorvik");
  env = {{"VK_DORVIK_CUT_WRITEOUT", "1"}};

  Conn c;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &c)) << Texts();  // delayed flushing: a run of images
  ASSERT_TRUE(Login(&c, "bela", pw)) << Texts();
  std::vector<Bytes> acked;
  TDref first{};
  for (int i = 0; i < 3; ++i) {
    Bytes w = Rec(srWriteRec, KK, {{43, "nyugtazott-" + std::to_string(i)}}, nullptr, i == 0 ? WRITE_LOCK : 0);
    Bytes r = Ask(c, w);
    ASSERT_EQ(W(r, 0), saNewRec) << Err(r);
    if (i == 0) first = RefAt(r, 6);
    acked.push_back(BodyOf(w));
  }
  Bytes chg = Rec(srChangeRec, KK, {{43, "nyugtazott-valtozas"}}, &first, WRITE_LOCK);
  Bytes r = Ask(c, chg);
  ASSERT_EQ(W(r, 0), saOk) << Err(r);
  acked[0] = BodyOf(chg);

  Bytes cut = Rec(srWriteRec, KK, {{43, kMarker}});
  r = Ask(c, cut);
  EXPECT_NE(W(r, 0), saNewRec) << "the cut write-out was acknowledged";
  EXPECT_EQ(ExitCode(60), 2) << Texts();
  close(c.fd);
  std::string log = Texts();
  EXPECT_NE(log.find("cut: data write of"), std::string::npos) << "the fault did not fire: " << log;
  EXPECT_NE(log.find("AbortServer hivas"), std::string::npos) << log;
  EXPECT_NE(log.find(u8"Adatbázis lezárás ... Kihagyva: félbemaradt írás"), std::string::npos) << log;
  EXPECT_NE(log.find(u8"Javítás: sampledb repair " + db.string()), std::string::npos) << log;
  EXPECT_EQ(log.find("OK("), std::string::npos) << "the database was closed: " << log;

  // The image is there, its run not emptied (the magic of its first image intact).
  bool image = false;
  for (auto& e : fs::directory_iterator(db)) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".unmatched"), std::string::npos) << name;
    if (name.rfind("fcintent-", 0) == 0 && e.path().extension() == ".fci")
      image = image || ReadAllText(e.path()).compare(0, 8, "VKFCINT3") == 0;
  }
  EXPECT_TRUE(image) << "no intent image was kept";

  // The next start (the ordinary program) finishes the write-out and refuses the database.
  env.clear();
  fs::remove(exe / "dorvik");
  fs::copy_file(bin + "/dorvik", exe / "dorvik");
  Conn x;
  Start({"-teszt", "-logon"}, &x);  // it listens before it opens the database
  EXPECT_EQ(ExitCode(60), 4) << Texts();
  if (x.fd >= 0) close(x.fd);
  log = Texts();
  EXPECT_NE(log.find("a write-out cut short was finished"), std::string::npos) << log;
  for (auto& e : fs::directory_iterator(db))
    EXPECT_EQ(e.path().filename().string().find(".unmatched"), std::string::npos) << e.path();

  fs::path out = dir / "repair.txt";
  EXPECT_EQ(Sh(bin + "/sampledb repair " + db.string() + " >" + out.string() + " 2>&1"), 0) << ReadAllText(out);
  EXPECT_EQ(Checkers(false), "");
  std::multiset<std::string> bodies;
  for (auto& kv : StoredRecords(db, dir, false)) bodies.insert(kv.second);
  for (size_t i = 0; i < acked.size(); ++i)
    EXPECT_EQ(bodies.count(std::string(acked[i].begin(), acked[i].end())), 1u) << "acknowledged change " << i;
  Bytes cutBody = BodyOf(cut);
  EXPECT_EQ(bodies.count(std::string(cutBody.begin(), cutBody.end())), 1u) << "the cut write-out was not finished";

  // And the server opens the repaired database.
  Conn y;
  ASSERT_TRUE(Start({"-teszt", "-logon"}, &y)) << Texts();
  ASSERT_TRUE(Login(&y, "bela", pw));
  r = Ask(y, Read(first));
  EXPECT_EQ(ReadBody(r), acked[0]);
}
