// The transport's parameter file and the client address filter.
//
// The file ("qvcomm" + database extension + ".cfg" in the program's directory) holds, in order:
//   1. the numbers: parameters 1-34 (udp_MTU .. deadtick) must all be present, 35-41 (the TCP ones)
//      are read while they are present. A number starts with a digit; "0x"/"0X" makes it
//      hexadecimal. Characters up to the space character (blanks, tabs, controls, NUL) are skipped,
//      also between digits; the number ends at the line end or at '#'. Anything else is an error,
//      as is a hexadecimal prefix without a digit, a value above 2147483647, a `tcp_socket` above
//      65535 and a `ticks` of 0. A number that is the last thing in the file must be followed by a
//      line end or a comment.
//   2. up to 10 address lines: "allow" or "deny" (either case), blanks or tabs, then "all", an
//      address, or address/mask (inet_aton notation). "all" is 0/0; no mask means
//      255.255.255.255.
//   3. among the address lines, limit lines of the per-address guard (connguard.h): "limit"
//      (either case), blanks or tabs, a name and a decimal number (0 switches the limit off):
//      "connrate" (connections an address may open per second, default QVC_DEF_CONN_RATE),
//      "connslots" (connections it may hold at once, default QVC_DEF_CONN_SLOTS), "nodequeue"
//      (requests of one connection waiting to be served, default QVC_DEF_NODE_QUEUE).
// Blank lines and '#' comments may stand anywhere. Only the first 499 characters of a line count;
// the rest of that line is skipped. Control characters other than tab are dropped in address
// lines.
//
// Example (the 34 mandatory numbers shortened):
//   # qvcomm.cfg
//   0        # stat_ServicePck
//   1        # stat_InfoPck
//   ...
//   0x1F 40  # tcp_socket = 0x1F40 = 8000 (blanks between digits are skipped)
//   allow 10.0.0.0/255.0.0.0
//   deny all
//   limit connslots 32
#pragma once
#include <cstddef>
#include <cstdint>

struct sockaddr;

enum : int {
  QVC_PRM_INTS = 41,  // the numbers of the file
  QVC_PRM_MANDATORY = 34,
  QVC_MAX_IP_HOSTS = 10,
  QVC_MAX_LINE = 499,  // characters of a line that count
  QVC_FORCED_DEADTICK = 1800,
  QVC_FORCED_RETRANSMIT = 10,
  QVC_DEF_CONN_RATE = 100,
  QVC_DEF_CONN_SLOTS = 64,
  QVC_DEF_NODE_QUEUE = 256,
};

struct IP_HOSTS {
  uint32_t ip;    // network byte order
  uint32_t mask;  // network byte order
  int allow;      // 1 allow, 0 deny
};

// The parameter record: the 41 numbers in file order, then the address lines.
struct QVC_PRM {
  int stat_ServicePck, stat_InfoPck, udp_ssocket, udp_asocketno, udp_MTU;
  int udp_msleep, udp_retransmit_tick, udp_recvcont1_tick, udp_recvcont2_tick, udp_recvack_tick,
      udp_recvack_win, udp_sendretryno, udp_send_p1, udp_send_p2, udp_send_p3, udp_send_p4,
      udp_send_t1, udp_send_t2, udp_send_t3, udp_send_t4, udp_send_t5;
  int ipx_ssocket, ipx_asocketno, ipx_MTU;
  int ipx_msleep, ipx_retransmit_tick, ipx_chunks_tick, ipx_sendwait_tick;
  int membin_big, membin_small, connectno, max_pending, ticks, deadtick;
  int tcp_socket, tcp_asocketno, tcp_maxconn, tcp_retransmit_tick, tcp_deadtick, tcp_skiparrived,
      tcp_nodelay;
  int ip_n;
  IP_HOSTS ip_hosts[QVC_MAX_IP_HOSTS];
  int conn_rate, conn_slots, node_queue;  // the limit lines (connguard.h)
};
static_assert(offsetof(QVC_PRM, deadtick) == 33 * sizeof(int), "34 mandatory numbers");
static_assert(offsetof(QVC_PRM, tcp_nodelay) == 40 * sizeof(int), "41 numbers in file order");
static_assert(offsetof(QVC_PRM, ip_n) == QVC_PRM_INTS * sizeof(int), "ip_n after the numbers");

// The live parameters.
extern QVC_PRM QvcParameters;

// The names of the 41 numbers in file order ("stat_ServicePck" .. "tcp_nodelay").
extern const char* const QvcParamNames[QVC_PRM_INTS];
// The i-th number of a record (0..40).
int QvcParamValue(const QVC_PRM& prm, int i);

// Reads `name` (taken as it is when it contains '/'), or the default file when `name` is null.
// 1: read and copied into QvcParameters ("Parameterek beolvasasa: <path>"); 0: QvcParameters
// unchanged ("Too long filename: ...", "Parameter file-t nem talalom: <path> (<reason>)" or
// "Hiba a parameter file-ban: <name or qvcomm>#<line>: <what is wrong>"). Messages go through
// SignalPrintf, in plain ASCII and ending with a line end; the last one stays readable through
// QvcParamFileError until the next call.
int read_param_file(const char* name);

// The failure text of the last read_param_file (empty after a success), without the leading
// "\n=" of SignalPrintf and without a line end. For the server's start-up report.
const char* QvcParamFileError();

// Why a parse stopped: the line (from 1), what was expected there and the offending text (the
// line's first characters, control characters shown as '?'; empty at the end of the file).
struct QvcParseError {
  int line = 0;
  char what[80] = "";
  char text[64] = "";
};

// Parses file bytes into *out (cleared first, forced values applied). 0 on success; else the
// line number (from 1) where reading stopped, with the reason in *why when given. For tests and
// tools.
int ParseQvcParams(const char* data, size_t size, QVC_PRM* out, QvcParseError* why = nullptr);

// 1 when a client from this socket address may connect (IPv4 only; other families are refused):
// the first address line with (address AND mask) = ip decides; no match allows.
int valid_address(const struct sockaddr* addr);
// The same decision against a given record for an IPv4 address in network byte order.
int QvcAddressAllowed(const QVC_PRM& prm, uint32_t addr_be);
