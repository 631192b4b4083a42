// Statistics and the status text; see srvstat.h.
#include "srvstat.h"

#include "pcknames.h"

#include "commstat.h"
#include "meminfo.h"
#include "pckqueue.h"
#include "qvfile.h"
#include "srvlog.h"
#include "srvloop.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace server_stat_enums;

// Counts served packets and file operations and renders them, with some server-wide values, as the
// status text. StatPacket feeds a table addressed by the two bytes of the code, the file callback
// feeds ReqStat by handle, and str lays both out as tables that get_stat puts under its own header
// lines. The counts live in the one object behind instance(), whose constructor also hooks the
// file layer, so file operations are counted only from its first use on; ServerStatInit forces
// that early.
uint32_t NetErr = 0;
int __FlushDelay = 1;
// Only the pointer is kept, so the text it is set to must stay alive. get_stat shows null as
// empty.
const char* EndTime = "nincs";
int SumUserMax = 0, kirugott = 0;

namespace {
// The protocol's name of the code (its four hex digits for a code without a name).
const char* HexName(uint16_t code, char* buf, unsigned size) {
  // The result is either the name from FuncName or buf itself, so buf must live as long as the
  // result is used. An unnamed 0x01F3 comes out as "01F3".
  const char* n = FuncName(code);
  if (n && strncmp(n, "INVALID", 7) != 0) return n;
  snprintf(buf, size, "%04X", unsigned(code));
  return buf;
}
}  // namespace

// str calls this without a null check, so a replacement must be a real function.
const char* (*StatCodeNameHook)(uint16_t, char*, unsigned) = HexName;

server_stat::server_stat() {
  // A callback that is already set is kept, and then this object receives no file operations
  // through the hook.
  if (!FileStatFunction)
    FileStatFunction = [](int h, uint32_t n, int op, uint32_t ms) {
      server_stat::file_stat_callback(h, n, op, ms);
    };
}

server_stat& server_stat::instance() {
  static server_stat s;
  return s;
}

void server_stat::packet(uint16_t cmd, uint64_t elapsed) {
  auto& group = Packets[cmd >> 8];
  // A group's 256 counters are allocated on its first packet, and the trailing parentheses zero
  // them. A group without packets costs only a null pointer, which str skips.
  if (!group) group.reset(new PacketCounts[256]());
  PacketCounts& v = group[cmd & 0xFF];
  v.hits += 1;
  v.time += elapsed;
  if (elapsed > v.peak) v.peak = elapsed;
  AnyPacket = true;
}

// Operation 1 counts as a read, 0 as a write, and 2 drops the handle's row, so a later file with
// the same handle number starts from zero.
void server_stat::file_stat_callback(int hFile, uint32_t nBytes, int Operation, uint32_t Elapsed) {
  server_stat& s = instance();
  auto& files = s.ReqStat[sg_file];
  if (Operation == 2) {
    files.erase(uint64_t(hFile));
    // Without this, str would print a file table with no rows.
    if (files.empty()) s.ReqStat.erase(sg_file);
    return;
  }
  auto& v = files[uint64_t(hFile)];
  // The row is made before the zero-byte test, so a call with nBytes 0 already lists the file with
  // zero counts.
  if (v.size() < 6) v.resize(6);
  if (!nBytes) return;
  if (Operation == 1) {
    v[si_read_count] += 1;
    v[si_read_bytes] += nBytes;
    if (Elapsed > v[si_read_elapsed]) v[si_read_elapsed] = Elapsed;
  } else if (Operation == 0) {
    v[si_write_count] += 1;
    v[si_write_bytes] += nBytes;
    if (Elapsed > v[si_write_elapsed]) v[si_write_elapsed] = Elapsed;
  }
}

std::string server_stat::number(uint64_t v) { return std::to_string(v); }

// There is no step below a megabyte: 1572864 gives "1.50MB", while 1048575 is printed as it is.
std::string server_stat::number_unit(uint64_t v) {
  char b[40];
  if (v >= (uint64_t(1) << 30))
    snprintf(b, sizeof b, "%.2fGB", double(v) / double(uint64_t(1) << 30));
  else if (v >= (uint64_t(1) << 20))
    snprintf(b, sizeof b, "%.2fMB", double(v) / double(uint64_t(1) << 20));
  else
    return number(v);
  return b;
}

namespace {
// Takes five cells or seven, and fmt must have as many %s fields. The format arrives at run time,
// so keeping the two in step is up to the caller.
std::string Line(const char* fmt, const std::vector<std::string>& c) {
  char b[512];
  if (c.size() == 5)
    snprintf(b, sizeof b, fmt, c[0].c_str(), c[1].c_str(), c[2].c_str(), c[3].c_str(),
             c[4].c_str());
  else
    snprintf(b, sizeof b, fmt, c[0].c_str(), c[1].c_str(), c[2].c_str(), c[3].c_str(), c[4].c_str(),
             c[5].c_str(), c[6].c_str());
  return b;
}
}  // namespace

std::string server_stat::str() {
  try {
    std::string out;
    if (AnyPacket) {
      const char* dash = "-----------------------------------------------------\n";
      out += "*** Packet statistics serviced so far\n";
      out += "         command:    count  sum(ms)  avg(ms)  max(ms)\n";
      out += dash;
      uint64_t n = 0, sum = 0, mx = 0;
      for (unsigned g = 0; g < 256; ++g) {
        if (!Packets[g]) continue;
        for (unsigned f = 0; f < 256; ++f) {
          const PacketCounts& v = Packets[g][f];
          if (!v.hits) continue;
          char nb[64];
          // The shift binds before the |, so this rebuilds the full code from group and function.
          const char* name = StatCodeNameHook(uint16_t(g << 8 | f), nb, sizeof nb);
          // Rows without hits were skipped above, so the division holds; it drops the fraction, so
          // 10 ms over 4 packets shows 2.
          out += Line("%16s: %8s %8s %8s %8s\n", {name, number(v.hits), number(v.time),
                                                  number(v.time / v.hits), number(v.peak)});
          n += v.hits;
          sum += v.time;
          if (v.peak > mx) mx = v.peak;
        }
      }
      out += dash;
      // The average is weighted by packets: one packet of 100 ms and three of 0 ms give 25, not
      // 50.
      out += Line("%16s: %8s %8s %8s %8s\n",
                  {"Summary", number(n), number(sum), number(n ? sum / n : 0), number(mx)});
    }
    for (auto& grp : ReqStat) {
      if (grp.first == sg_file) {
        const char* dash =
            "-----------------------------------------------------------------------\n";
        out += "*** File statistics for opened files\n";
        out += "            file:     read    bytes    write    bytes  rd_peak  wr_peak\n";
        out += dash;
        uint64_t t[6] = {};
        for (auto& e : grp.second) {
          const auto& v = e.second;
          char nm[256] = "";
          _get_fhandle_name(int(e.first), nm, sizeof nm);
          // Cuts the name to 15 characters so it fits the 16-wide column.
          nm[15] = 0;
          out += Line("%16s: %8s %8s %8s %8s %8s %8s\n",
                      {nm, number(v[si_read_count]), number_unit(v[si_read_bytes]),
                       number(v[si_write_count]), number_unit(v[si_write_bytes]),
                       number(v[si_read_elapsed]), number(v[si_write_elapsed])});
          // The Summary line reads t by position, so the si_ values must follow the column order
          // used there.
          for (int i = 0; i < 6; ++i) t[i] += v[size_t(i)];
        }
        out += dash;
        out += Line("%16s: %8s %8s %8s %8s %8s %8s\n",
                    {"Summary", number(t[0]), number_unit(t[1]), number(t[2]), number_unit(t[3]),
                     number(t[4]), number(t[5])});
      }
    }
    return out;
  } catch (...) {
    return std::string();
  }
}

// The file hook stays in place, so an open file reappears with fresh counts at its next operation.
void server_stat::clear() {
  for (auto& group : Packets) group.reset();
  AnyPacket = false;
  ReqStat.clear();
}

void ServerStatInit() { server_stat::instance(); }

void StatPacket(uint16_t cmd, uint32_t elapsed) { server_stat::instance().packet(cmd, elapsed); }

// The caller owns the copy and releases it with free().
char* ServerGetTimeStat() { return strdup(server_stat::instance().str().c_str()); }

// The caller frees the result, which is null when memory runs out.
char* get_stat() {
  try {
    std::string s;
    char b[512];
    s += " Automatikus kilépés: ";
    s += EndTime ? EndTime : "";
    s += " Most: ";
    // Values outside 0 to 15 show as empty text instead of indexing past the names.
    s += (kilepes >= 0 && kilepes < 16) ? qtxt[kilepes] : "";
    snprintf(b, sizeof b, "; user: %d ", int(X_SumUserNo));
    s += b;
    snprintf(b, sizeof b, "\n Össz: %lu üzenet, %d fh. %s", (unsigned long)SumPck, SumUserMax,
             __FlushDelay ? "fdelay" : "");
    s += b;
    snprintf(b, sizeof b, "\n Lock:%d %s%s", LockGetCount(),
             (MemInfo.ProgMode & pmTest) ? " tst" : "", (MemInfo.ProgMode & pmTest2) ? " dbg" : "");
    s += b;
    // MaxClock is split as hundredths of a second: 1205 prints as 12.05, where %02u keeps the
    // zero.
    snprintf(
        b, sizeof b, "\n Lassú:%u,  Max: %u.%02u sec (%04X)\n NetErr: %u  Megszűnt:%d  Pck:%u/%u ",
        unsigned(LassuNum), unsigned(MaxClock / 100), unsigned(MaxClock % 100), unsigned(LassuCode),
        unsigned(NetErr), kirugott, unsigned(max_packets_in_queue), unsigned(max_send_no));
    s += b;
    s += "\n";
    s += server_stat::instance().str();
    return strdup(s.c_str());
  } catch (...) {
    return nullptr;
  }
}

void _NetworkInternalError(uint16_t code) {
  // Raised before printing, so the first error is logged as number 1.
  ++NetErr;
  PrintDebugInfo(" %u. Network error: %04X", unsigned(NetErr), unsigned(code));
}

void M_Hup(int full) { Stat_PrintStatistics(full); }

void ResetServerStatForTests() {
  server_stat::instance().clear();
  NetErr = 0;
  __FlushDelay = 1;
  EndTime = "nincs";
  SumUserMax = kirugott = 0;
  StatCodeNameHook = HexName;
}
