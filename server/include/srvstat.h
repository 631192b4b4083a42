// The server's statistics: per request code how often and how long it was served, per open file
// how many reads and writes of how many bytes and the slowest of each; the status text.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace server_stat_enums {
enum server_stat_group { sg_packet = 0, sg_file = 1 };
enum server_stat_index {
  si_hits = 0,
  si_time = 1,
  si_peak = 2,
  si_read_count = 0,
  si_read_bytes = 1,
  si_write_count = 2,
  si_write_bytes = 3,
  si_read_elapsed = 4,
  si_write_elapsed = 5,
};
}  // namespace server_stat_enums

class server_stat {
 public:
  static server_stat& instance();
  void packet(uint16_t cmd, uint64_t elapsed);
  static void file_stat_callback(int hFile, uint32_t nBytes, int Operation, uint32_t Elapsed);
  std::string str();
  static std::string number(uint64_t v);
  static std::string number_unit(uint64_t v);
  void clear();

 private:
  server_stat();
  // The server's one thread keeps the statistics (no lock). Per request code: how often, the
  // milliseconds in all, the longest; a table of 256 codes per group (code >> 8), made at the
  // group's first request, so that a request's count is no search.
  struct PacketCounts {
    uint64_t hits, time, peak;
  };
  std::unique_ptr<PacketCounts[]> Packets[256];
  bool AnyPacket = false;
  // The file group (sg_file) by file handle.
  std::map<int, std::map<uint64_t, std::vector<uint64_t>>> ReqStat;
};

extern uint32_t NetErr;
extern int __FlushDelay;
extern const char* EndTime;
extern int SumUserMax, kirugott;

void ServerStatInit();
void StatPacket(uint16_t cmd, uint32_t elapsed);
char* ServerGetTimeStat();  // malloc'd
char* get_stat();           // malloc'd; null without memory
void _NetworkInternalError(uint16_t code);
void M_Hup(int full);

// For tests: counters emptied.
void ResetServerStatForTests();

// The display name of a request code in the report (default: the protocol's name of the code,
// its four hex digits when it has none): a test seam.
extern const char* (*StatCodeNameHook)(uint16_t code, char* buf, unsigned size);
