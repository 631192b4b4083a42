// nettool: drives the server's packet queues, compression envelope, error answers, parameter
// file and queue statistics from files, so that they can be checked from outside.
//
//   nettool cfg FILE [ADDR ...]          parameter file reading and the address filter
//   nettool deflate CODE IN OUT          DeflatePacket of a packet file
//   nettool inflate IN OUT               InflatePacket of a packet file arrived from a connection
//   nettool error IN OUT ERRCODE [TEXT]  the error answer to a request as it goes on the wire
//   nettool avg < SCRIPT                 queue-length averages ("send T N" / "recv T N" lines)
//
// A packet file holds the 16-byte header and exactly `length` body bytes. Exit codes: 0 done,
// 1 refused (see each command), 2 bad usage or a malformed input file, 3 a packet still
// allocated at the end. Messages go to stderr.
#include "commstat.h"
#include "errans.h"
#include "packet.h"
#include "pckqueue.h"
#include "qvcprm.h"
#include "qvzlib.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: nettool cfg FILE [ADDR ...]\n"
               "       nettool deflate CODE IN OUT\n"
               "       nettool inflate IN OUT\n"
               "       nettool error IN OUT ERRCODE [TEXT]\n"
               "       nettool avg < SCRIPT\n");
  return 2;
}

bool ReadFile(const char* path, std::string* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "nettool: cannot read %s: %s\n", path, std::strerror(errno));
    return false;
  }
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFile(const char* path, const void* data, size_t n) {
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::fprintf(stderr, "nettool: cannot write %s: %s\n", path, std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(data, 1, n, f) == n;
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

// A packet file: a header and exactly `length` body bytes, length at most 65000.
bool ReadPacketFile(const char* path, std::string* bytes) {
  if (!ReadFile(path, bytes)) return false;
  if (bytes->size() < sizeof(_NHEADER_)) {
    std::fprintf(stderr, "nettool: %s: shorter than a header\n", path);
    return false;
  }
  _NHEADER_ h;
  std::memcpy(&h, bytes->data(), sizeof h);
  if (h.length > PACKET_MAX_LEN || bytes->size() != sizeof h + h.length) {
    std::fprintf(stderr, "nettool: %s: length %u does not match the file\n", path,
                 unsigned(h.length));
    return false;
  }
  return true;
}

bool WritePacket(const char* path, PPacket p) {
  PNHEADER h = GetPacketMem(p);
  return WriteFile(path, h, sizeof(_NHEADER_) + h->length);
}

bool ParseLong(const char* s, long long lo, long long hi, long long* out) {
  if (!s || !*s) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 0);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string Dotted(uint32_t be) {
  in_addr a;
  a.s_addr = be;
  return inet_ntoa(a);
}

bool DottedIPv4(const char* s, uint32_t* be) {
  in_addr a;
  if (inet_pton(AF_INET, s, &a) != 1) return false;
  *be = a.s_addr;
  return true;
}

int Cfg(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::vector<uint32_t> addrs;
  for (int i = 3; i < argc; ++i) {
    uint32_t be;
    if (!DottedIPv4(argv[i], &be)) {
      std::fprintf(stderr, "nettool: not an IPv4 address: %s\n", argv[i]);
      return 2;
    }
    addrs.push_back(be);
  }
  if (!read_param_file(argv[2])) {
    std::fprintf(stderr, "\n");
    return 1;
  }
  const QVC_PRM& p = QvcParameters;
  for (int i = 0; i < QVC_PRM_INTS; ++i)
    std::printf("%s=%d\n", QvcParamNames[i], QvcParamValue(p, i));
  for (int i = 0; i < p.ip_n; ++i)
    std::printf("%s %s/%s\n", p.ip_hosts[i].allow ? "allow" : "deny",
                Dotted(p.ip_hosts[i].ip).c_str(), Dotted(p.ip_hosts[i].mask).c_str());
  for (size_t i = 0; i < addrs.size(); ++i) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addrs[i];
    std::printf("%s %s\n", argv[3 + i],
                valid_address(reinterpret_cast<sockaddr*>(&sa)) ? "allow" : "deny");
  }
  return 0;
}

// The packet of a file as a server packet.
PPacket ServerPacket(const std::string& bytes) {
  _NHEADER_ h;
  std::memcpy(&h, bytes.data(), sizeof h);
  PPacket p = _AllocPacket(h.length);
  if (!p) return nullptr;
  std::memcpy(GetPacketMem(p), bytes.data(), bytes.size());
  return p;
}

// The packet of a file in a block from C_GetPacketMemory (arrived from a connection).
PPacket ConnectionPacket(const std::string& bytes) {
  PNHEADER blk = C_GetPacketMemory(bytes.size());
  if (!blk) return nullptr;
  std::memcpy(blk, bytes.data(), bytes.size());
  return reinterpret_cast<PPacket>(blk + 1);
}

int Deflate(int argc, char** argv) {
  long long code;
  if (argc != 5 || !ParseLong(argv[2], 0, 0xFFFF, &code)) return Usage();
  std::string bytes;
  if (!ReadPacketFile(argv[3], &bytes)) return 2;
  PPacket p = ServerPacket(bytes);
  if (!p) return 1;
  PPacket env = DeflatePacket(p, uint16_t(code));
  int rc = 1;
  if (env) rc = WritePacket(argv[4], env) ? 0 : 1;
  __FreePacket(env);
  __FreePacket(p);
  return rc;
}

int Inflate(int argc, char** argv) {
  if (argc != 4) return Usage();
  std::string bytes;
  if (!ReadPacketFile(argv[2], &bytes)) return 2;
  PPacket p = ConnectionPacket(bytes);
  if (!p) return 1;
  PPacket out = InflatePacket(p);
  int rc = 1;
  if (out) {
    rc = WritePacket(argv[3], out) ? 0 : 1;
    if (rc == 0)
      std::printf("origin=%s\n", PacketOrigin(out) == poConnection ? "connection" : "server");
  }
  __FreePacket(out);
  __FreePacket(p);
  return rc;
}

int AnyNodeFree(int) { return 1; }

int Error(int argc, char** argv) {
  long long code;
  if ((argc != 5 && argc != 6) || !ParseLong(argv[4], -32768, 32767, &code)) return Usage();
  std::string bytes;
  if (!ReadPacketFile(argv[2], &bytes)) return 2;
  _NETWORK_COMPRESSION = ncDisabled;
  PPacket p = ConnectionPacket(bytes);
  if (!p) return 1;
  if (argc == 6)
    X_SendErrorString(p, int(code), argv[5]);
  else
    X_SendError(p, int(code));
  PNHEADER out = C_NextSendPacket(AnyNodeFree);
  if (!out) return 1;
  bool ok = WriteFile(argv[3], out, sizeof(_NHEADER_) + out->length);
  C_AttachSendPacket(out, 0);
  return ok ? 0 : 1;
}

int Avg(int argc, char**) {
  if (argc != 2) return Usage();
  std::string line;
  int lineno = 0;
  while (std::getline(std::cin, line)) {
    ++lineno;
    std::istringstream in(line);
    std::string what, extra;
    long long t, n;
    if (!(in >> what)) continue;  // a blank line
    std::string ts, ns;
    if (!(in >> ts >> ns) || (in >> extra) || (what != "send" && what != "recv") ||
        !ParseLong(ts.c_str(), 0, 0xFFFFFFFFll, &t) ||
        !ParseLong(ns.c_str(), -2147483648ll, 2147483647ll, &n)) {
      std::fprintf(stderr, "nettool: line %d: expected \"send T N\" or \"recv T N\"\n", lineno);
      return 2;
    }
    S_TimerTick = uint32_t(t);
    if (what == "send")
      Stat_Sendno(int(n));
    else
      Stat_Recvno(int(n));
  }
  Stat_PrintStatistics(1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  long start = PacketsAllocated();
  std::string cmd = argv[1];
  int rc;
  if (cmd == "cfg")
    rc = Cfg(argc, argv);
  else if (cmd == "deflate")
    rc = Deflate(argc, argv);
  else if (cmd == "inflate")
    rc = Inflate(argc, argv);
  else if (cmd == "error")
    rc = Error(argc, argv);
  else if (cmd == "avg")
    rc = Avg(argc, argv);
  else
    return Usage();
  std::fflush(stdout);
  if (PacketsAllocated() != start) {
    std::fprintf(stderr, "nettool: %ld packets still allocated\n", PacketsAllocated() - start);
    return 3;
  }
  return rc;
}
