// Writers killed (SIGKILL) at random moments while they run file-cache transactions over a data
// set: every file reopens, the checker accepts it, and it holds the state before or after the
// transaction that was in flight, record count included. A short run by default; the
// environment variable VK_KILL_ROUNDS sets the number of rounds (200 for the long run).
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <sstream>

#include "qvfintent.h"
#include "vftest.h"

using namespace vft;

namespace {

// Byte i is the low 8 bits of seed * 31 + i * 7, so seed 1 gives 31, 38, 45. A log line therefore
// carries only size and seed, and Models rebuilds the same content from them.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed * 31 + i * 7);
  return v;
}

struct TRec {
  // The unique number is part of equality: a record number reused for a new record with the same
  // bytes still counts as a different record.
  uint16_t uniq;
  std::vector<uint8_t> data;
  bool operator==(const TRec& o) const { return uniq == o.uniq && data == o.data; }
};
typedef std::map<uint32_t, TRec> TModel;

// The writer: transactions of 1-4 operations, each described on the pipe ("N recno uniq size
// seed", "C recno size seed", "D recno") and closed by "E" before fc_end and "K" after it.
[[noreturn]] void Writer(const std::string& path, uint32_t seed, int sync, int out) {
  zfile_sync = sync;
  it_open_mode = voRdWr;
  uint8_t no;
  // Each failing step exits with its own code, 2 to 9. The parent prints the raw wait status, so
  // code 5 shows up as 1280 (5 * 256).
  if (it_open_vfile(path.c_str(), &no)) _exit(2);
  std::mt19937 rng(seed);
  TModel m;
  auto say = [&](const std::string& s) {
    // Bytes already in the pipe outlive the killed process, so the parent can read them
    // afterwards. A message is at most four short lines plus E, far below PIPE_BUF, so it arrives
    // whole or not at all.
    if (write(out, s.data(), s.size()) != ssize_t(s.size())) _exit(4);
  };
  for (uint32_t t = 1;; t++) {
    if (fc_begin()) _exit(3);
    std::ostringstream msg;
    int ops = 1 + int(rng() % 4);
    for (int i = 0; i < ops; i++) {
      unsigned kind = rng() % 10;
      uint32_t s = rng();
      // With no records there is nothing to change or delete, so an insert is forced. Otherwise
      // kinds 0-4 insert, 5-7 change and 8-9 delete.
      if (m.empty() || kind < 5) {
        size_t size = rng() % 20 == 0 ? 20000 : 1 + rng() % 3000;
        std::vector<uint8_t> b = Bytes(size, s);
        TDref id = Ref(0, 50, 0);
        if (it_write_vrec_id(no, &id, uint16_t(size), b.data(), nullptr, nullptr)) _exit(5);
        m[id.RecId.RecNo] = TRec{id.UniqNum, b};
        msg << "N " << id.RecId.RecNo << " " << id.UniqNum << " " << size << " " << s << "\n";
      } else {
        auto it = m.begin();
        std::advance(it, rng() % m.size());
        TDref id = Ref(it->first, 50, it->second.uniq);
        if (kind < 8) {
          size_t size = 1 + rng() % 5000;
          std::vector<uint8_t> b = Bytes(size, s);
          if (it_change_vrec(no, &id, 0, uint16_t(size), b.data(), nullptr)) _exit(6);
          it->second.data = b;
          msg << "C " << it->first << " " << size << " " << s << "\n";
        } else {
          if (it_del_vrec(no, &id, false)) _exit(7);
          msg << "D " << it->first << "\n";
          m.erase(it);
        }
      }
    }
    // Transactions 7, 14 and so on flush before they end, so a kill can also land around a flush
    // inside an open transaction.
    if (t % 7 == 0 && it_flush_vfile(no)) _exit(8);
    // E has to be in the pipe before fc_end starts: from then on the new state may be on disk, and
    // the parent must know it. K has to wait until fc_end succeeds, or the log would claim a state
    // that was never reached.
    say(msg.str() + "E\n");
    if (fc_end()) _exit(9);
    say("K\n");
  }
}

// The states after the last finished transaction and after the one in flight (when it was
// described in full).
void Models(const std::string& log, TModel* done, TModel* next) {
  std::istringstream in(log);
  std::string line;
  // The replay runs ahead of both results: E copies it to next, K to both. For the log N, E, K, C,
  // E, done holds the new record and next holds the changed one.
  TModel cur = *done;
  bool described = false;
  *next = *done;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    char c;
    l >> c;
    if (c == 'N') {
      uint32_t recno, size, seed;
      unsigned uniq;
      l >> recno >> uniq >> size >> seed;
      cur[recno] = TRec{uint16_t(uniq), Bytes(size, seed)};
    } else if (c == 'C') {
      uint32_t recno, size, seed;
      l >> recno >> size >> seed;
      cur[recno].data = Bytes(size, seed);
    } else if (c == 'D') {
      uint32_t recno;
      l >> recno;
      cur.erase(recno);
    } else if (c == 'E') {
      *next = cur;
      described = true;
    } else if (c == 'K') {
      *done = cur;
      *next = cur;
      described = false;
    }
  }
  // Operations after the last K that lack their E are dropped, because the writer had not reached
  // fc_end with them.
  if (!described) *next = *done;
}

TEST(KillTest, KilledTransactionsLeaveTheStateBeforeOrAfter) {
  int rounds = 12;
  // atoi gives 0 for text that is not a number, so the lower bound keeps at least one round
  // running.
  if (const char* r = getenv("VK_KILL_ROUNDS")) rounds = std::max(1, atoi(r));
  const std::string dir = MakeScratchDir("tmp_fab_var", VK_BINARY_DIR);
  const std::string path = dir + "/kill.dbf";
  std::mt19937 rng(4242);
  int before = 0, after = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    ResetAll();
    FcResetForTests();
    unlink((dir + "/" + FcIntentFileName()).c_str());
    uint8_t no;
    ASSERT_EQ(0, it_create_vfile(path.c_str(), &no, "Varkona adat", 13));
    ASSERT_EQ(0, it_close_vfile(no));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Rounds 4, 9, 14 and so on run with zfile_sync 1, the others with 2.
    const int sync = round % 5 == 4 ? 1 : 2;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(path, 9000 + uint32_t(round), sync, fds[1]);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe after the writer dies.
    close(fds[1]);
    // The delay is 3000 to 62999 microseconds. A kill before the first E leaves both models empty.
    usleep(useconds_t(3000 + rng() % 60000));
    kill(pid, SIGKILL);
    std::string log;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) log.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    TModel done, next;
    Models(log, &done, &next);
    ResetAll();
    FcResetForTests();
    it_open_mode = voRdWr;
    ASSERT_EQ(0, it_open_vfile(path.c_str(), &no)) << "the file reopens";
    EXPECT_EQ(0u, uint32_t(it_get_vfile(no)->xref_info.file_check));
    ASSERT_EQ(0, it_close_vfile(no));
    std::string dump;
    ASSERT_EQ(0, RunChecker(path, "--dump", &dump)) << "the checker accepts the file";
    it_open_mode = voRd;
    ASSERT_EQ(0, it_open_vfile(path.c_str(), &no));
    TModel now;
    std::istringstream in(dump);
    unsigned recno, dfile, uniq;
    std::string hex;
    // The hex text is read only to step over it; the contents compared come from ReadRec.
    while (in >> recno >> dfile >> uniq >> hex) {
      if (recno == 0) continue;  // the system entry
      TDref id = Ref(recno, uint8_t(dfile), uint16_t(uniq));
      std::vector<uint8_t> got;
      ASSERT_EQ(0, ReadRec(no, &id, &got)) << recno;
      now[recno] = TRec{uint16_t(uniq), got};
    }
    EXPECT_EQ(now.size(), size_t(uint32_t(it_get_vfile(no)->xref_info.rec_num)))
        << "the record count is the live records";
    ASSERT_EQ(0, it_close_vfile(no));
    // Both are true when nothing was in flight or the transaction had no net effect. Such a round
    // counts as before, so a round that matches is counted once.
    bool isDone = now == done, isNext = now == next;
    EXPECT_TRUE(isDone || isNext) << "neither the state before nor after the transaction in flight ("
                                  << now.size() << " records, " << done.size() << " before, "
                                  << next.size() << " after)";
    before += isDone;
    after += isNext && !isDone;
  }
  std::printf("killed transaction runs: %d, state before the one in flight %d, after it %d\n",
              rounds, before, after);
  RemoveTree(dir);
}

}  // namespace
