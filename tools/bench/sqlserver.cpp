// sqlserver: the peer of the data service's read benchmark (bench_dataservice.py --sqlserver): a
// single-threaded epoll server that speaks the frame protocol and answers each record read by
// reference with the record body stored in SQLite.
//   sqlserver DB PORT    (PORT 0 = a free port) prints "READY <port>"; SIGTERM ends it with 0.
// DB holds the table rec(ref BLOB PRIMARY KEY, body BLOB). Each connection gets the server's hello
// {0x8C, node, 0xABBA, 0}; frames other than data frames (0x0D) are skipped; a data frame's packet
// (16-byte header, then the read request: code, a word, the 6-byte reference, ...) is answered by
// a 0x8D frame whose packet keeps the request header's first 12 bytes, then the packet id and the
// answer's length, then the record answer: {0x8200, 0x0202, body length}, the reference, 18 zero
// bytes and the body (an empty body when the reference is not stored), as the benchmark's
// Python peer answers. One read transaction is held from the start to the end.
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "peerlisten.h"

namespace {

#pragma pack(push, 1)
struct Frame {  // the frame header: command, node, packet id, length of what follows
  uint16_t cmd, node, pid, info;
};
struct PacketHead {  // the packet header
  uint32_t link;
  uint16_t returnid, error, client, sender, packetid, length;
};
struct ReadReq {  // the start of a read request
  uint16_t code, word;
  uint8_t ref[6];
};
struct RecAnswer {  // the 30-byte head of a record answer
  uint16_t code, req, size;
  uint8_t ref[6];
  uint8_t rest[18];
};
#pragma pack(pop)
static_assert(sizeof(Frame) == 8, "frame header");
static_assert(sizeof(PacketHead) == 16, "packet header");
static_assert(sizeof(RecAnswer) == 30, "record answer head");

enum : uint16_t { HELLO = 0x8C, DATA = 0x0D, SDATA = 0x8D, SA_RECORD = 0x8200, SR_READ = 0x0202 };

struct Conn {
  std::string in, out;
  size_t out_at = 0;
  bool want_out = false;
};

sqlite3_stmt* g_get = nullptr;

// The answer to one data frame's packet p (len bytes) appended to out.
void Answer(const Frame& f, const uint8_t* p, size_t len, std::string* out) {
  ReadReq q{};
  if (len >= sizeof(PacketHead) + sizeof q) std::memcpy(&q, p + sizeof(PacketHead), sizeof q);
  const void* body = nullptr;
  int blen = 0;
  sqlite3_reset(g_get);
  sqlite3_bind_blob(g_get, 1, q.ref, sizeof q.ref, SQLITE_STATIC);
  if (sqlite3_step(g_get) == SQLITE_ROW) {
    body = sqlite3_column_blob(g_get, 0);
    blen = sqlite3_column_bytes(g_get, 0);
  }
  RecAnswer a{};
  a.code = SA_RECORD;
  a.req = SR_READ;
  a.size = uint16_t(blen);
  std::memcpy(a.ref, q.ref, sizeof a.ref);
  PacketHead h{};
  std::memcpy(&h, p, std::min(len, size_t(12)));
  h.packetid = f.pid;
  h.length = uint16_t(sizeof a + size_t(blen));
  Frame af{SDATA, f.node, f.pid, uint16_t(sizeof h + h.length)};
  out->append(reinterpret_cast<const char*>(&af), sizeof af);
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
  out->append(reinterpret_cast<const char*>(&a), sizeof a);
  if (blen) out->append(static_cast<const char*>(body), size_t(blen));
}

// Every whole frame of c.in answered into c.out.
void Serve(Conn& c) {
  size_t at = 0;
  while (c.in.size() - at >= sizeof(Frame)) {
    Frame f;
    std::memcpy(&f, c.in.data() + at, sizeof f);
    if (f.cmd != DATA) {
      at += sizeof f;
      continue;
    }
    if (c.in.size() - at - sizeof f < f.info) break;
    Answer(f, reinterpret_cast<const uint8_t*>(c.in.data() + at + sizeof f), f.info, &c.out);
    at += sizeof f + f.info;
  }
  c.in.erase(0, at);
}

// Writes what c.out holds; false when the connection is gone.
bool Flush(int fd, Conn& c) {
  while (c.out_at < c.out.size()) {
    ssize_t w = send(fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.out_at += size_t(w);
  }
  c.out.clear();
  c.out_at = 0;
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: sqlserver DB PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  long port = peer::ParsePort(argv[2]);
  if (port < 0) return Usage();
  // The bodies do not change while it serves: one read transaction, taken once and kept, as a
  // compiled server of a read-only table would hold it (no lock and no change check per read).
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN; SELECT count(*) FROM rec;", nullptr,
                   nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT body FROM rec WHERE ref = ?", -1, &g_get, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "sqlserver: %s: %s\n", argv[1], db ? sqlite3_errmsg(db) : "no memory");
    return 3;
  }
  int l = peer::Listen(port, "sqlserver");
  if (l < 0) return 3;
  std::unordered_map<int, Conn> conns;
  uint16_t node = 0;
  char buf[65536];
  int rc = peer::Serve(
      l,
      [&](int ep, int c) {
        Conn& k = conns[c];
        Frame hello{HELLO, ++node, 0xABBA, 0};
        k.out.assign(reinterpret_cast<const char*>(&hello), sizeof hello);
        if (!Flush(c, k)) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c, nullptr);
          conns.erase(c);
          close(c);
        } else if (k.out_at < k.out.size()) {
          peer::Watch(ep, EPOLL_CTL_MOD, c, EPOLLIN | EPOLLOUT);
          k.want_out = true;
        }
      },
      [&](int ep, int fd, uint32_t events) {
        auto it = conns.find(fd);
        if (it == conns.end()) return;
        Conn& k = it->second;
        bool closed = false;
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          for (;;) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
              k.in.append(buf, size_t(r));
              if (size_t(r) < sizeof buf) break;
              continue;
            }
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
              closed = true;
            break;
          }
          Serve(k);
        }
        if (!closed && !Flush(fd, k)) closed = true;
        if (closed) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          conns.erase(it);
          close(fd);
          return;
        }
        bool want = k.out_at < k.out.size();
        if (want == k.want_out) return;
        peer::Watch(ep, EPOLL_CTL_MOD, fd, EPOLLIN | (want ? EPOLLOUT : 0u));
        k.want_out = want;
      });
  for (auto& c : conns) close(c.first);
  close(l);
  sqlite3_finalize(g_get);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}
