// The transport's parameter file and address filter (format: qvcprm.h).
#include "qvcprm.h"

#include "qvdefs.h"
#include "qvpath.h"
#include "sigprint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Reads the transport's settings from a text file and answers whether an IPv4 address may connect.
// A file holds a run of numbers in fixed order, then address and limit lines in free mix; the
// parser works on a memory buffer and fills a structure its caller passes in. The file reader
// parses into a local copy and replaces the shared settings only when the whole file was good, so
// a failed load leaves the former ones in force. The address check walks the stored rules in file
// order, so a load must come before its answers reflect the file.
QVC_PRM QvcParameters;

// The order here is the file's order and must also match the order of the int fields that start at
// stat_ServicePck, since one index serves both. Inserting a name shifts every later number, and
// kIdxTicks and kIdxTcpSocket with it.
const char* const QvcParamNames[QVC_PRM_INTS] = {
    "stat_ServicePck",
    "stat_InfoPck",
    "udp_ssocket",
    "udp_asocketno",
    "udp_MTU",
    "udp_msleep",
    "udp_retransmit_tick",
    "udp_recvcont1_tick",
    "udp_recvcont2_tick",
    "udp_recvack_tick",
    "udp_recvack_win",
    "udp_sendretryno",
    "udp_send_p1",
    "udp_send_p2",
    "udp_send_p3",
    "udp_send_p4",
    "udp_send_t1",
    "udp_send_t2",
    "udp_send_t3",
    "udp_send_t4",
    "udp_send_t5",
    "ipx_ssocket",
    "ipx_asocketno",
    "ipx_MTU",
    "ipx_msleep",
    "ipx_retransmit_tick",
    "ipx_chunks_tick",
    "ipx_sendwait_tick",
    "membin_big",
    "membin_small",
    "connectno",
    "max_pending",
    "ticks",
    "deadtick",
    "tcp_socket",
    "tcp_asocketno",
    "tcp_maxconn",
    "tcp_retransmit_tick",
    "tcp_deadtick",
    "tcp_skiparrived",
    "tcp_nodelay",
};

// Treats the int fields from stat_ServicePck on as one array. The index is not checked, so the
// caller must keep it within 0 to QVC_PRM_INTS - 1.
int QvcParamValue(const QVC_PRM& prm, int i) {
  const int* v = &prm.stat_ServicePck;
  return v[i];
}

namespace {

int* ParamSlot(QVC_PRM* prm, int i) { return &prm->stat_ServicePck + i; }

// Zero-based places of "ticks" and "tcp_socket" in QvcParamNames. Error messages count from one,
// so they name these as numbers 33 and 35.
constexpr int kIdxTicks = 32, kIdxTcpSocket = 34;

// One line of the file: its first QVC_MAX_LINE characters, and whether a line end followed.
struct Line {
  std::string text;
  // Stays false only for a last line cut off by the end of the data; ParseNumber uses it to refuse
  // a number that may be incomplete.
  bool ended = false;
};

// Keeps a pointer to the caller's buffer without copying it, so the buffer must outlive the
// reader.
class LineReader {
 public:
  LineReader(const char* d, size_t n) : d_(d), n_(n) {}
  // A line end closes a line and does not open another: "5\n" gives one line, and empty data gives
  // none.
  bool Next(Line* l) {
    if (pos_ >= n_) return false;
    ++lineno_;
    l->text.clear();
    l->ended = false;
    while (pos_ < n_) {
      char c = d_[pos_++];
      if (c == '\n') {
        l->ended = true;
        break;
      }
      if (l->text.size() < QVC_MAX_LINE) l->text += c;  // the rest of a long line is skipped
    }
    return true;
  }
  int lineno() const { return lineno_; }

 private:
  const char* d_;
  size_t n_;
  size_t pos_ = 0;
  int lineno_ = 0;
};

// Counts every control character as blank, so the carriage return of a CRLF file does no harm. The
// unsigned parameter keeps bytes from 0x80 up from counting as negative and so as blank.
bool Blank(unsigned char c) { return c <= ' '; }

// Blank or comment line of the number section.
bool EmptyLine(const std::string& s) {
  for (unsigned char c : s) {
    if (Blank(c)) continue;
    return c == '#';
  }
  return true;
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number on a line that starts (after blanks) with a digit. False on a syntax error or a
// value above INT32_MAX.
bool ParseNumber(const Line& l, int* out) {
  const std::string& s = l.text;
  size_t i = 0;
  while (i < s.size() && Blank(s[i])) ++i;
  // Blanks may stand between the 0 and the x, so "0 x1F" is read as hexadecimal 31. A leading 0
  // without x stays decimal: "010" is 10.
  bool hex = false;
  if (i < s.size() && s[i] == '0') {
    size_t j = i + 1;
    while (j < s.size() && Blank(s[j])) ++j;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
      hex = true;
      i = j + 1;
    }
  }
  const unsigned base = hex ? 16 : 10;
  uint64_t v = 0;
  bool digits = false, atEnd = true;
  for (; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '#') {
      atEnd = false;
      break;
    }
    // Blanks inside a number are skipped and do not end it: "1 000" is 1000, and two numbers on
    // one line would run together.
    if (Blank(c)) continue;
    int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return false;
    v = v * base + unsigned(d);
    // Tested after each digit, so v is at most 2147483647 before the next multiplication and the
    // 64-bit value cannot wrap.
    if (v > 2147483647u) return false;
    digits = true;
  }
  // Catches "0x" with nothing after it.
  if (!digits) return false;
  // The last number of the file needs a line end or a comment after it.
  if (atEnd && !l.ended) return false;
  *out = int(v);
  return true;
}

bool StartsWithDigit(const std::string& s) {
  for (unsigned char c : s) {
    if (Blank(c)) continue;
    return c >= '0' && c <= '9';
  }
  return false;
}

// Only the first argument is folded, so b must be given in lower case.
bool EqualNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// One address line (after control characters other than tab were dropped). 1 ok, 0 blank or
// comment, -1 error.
int ParseAddressLine(const std::string& raw, IP_HOSTS* h) {
  std::string s;
  for (unsigned char c : raw)
    if (c >= ' ' || c == '\t') s += char(c);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size() || s[i] == '#') return 0;
  size_t k = i;
  while (k < s.size() && s[k] != ' ' && s[k] != '\t') ++k;
  std::string kw = s.substr(i, k - i);
  if (EqualNoCase(kw, "allow"))
    h->allow = 1;
  else if (EqualNoCase(kw, "deny"))
    h->allow = 0;
  else
    return -1;
  if (k == s.size()) return -1;  // no blank and no address
  while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
  size_t e = k;
  while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
  std::string what = s.substr(k, e - k);
  // Nothing but blanks may follow the address, not even a comment: "deny all # x" is an error,
  // while a limit line may end in one.
  for (size_t t = e; t < s.size(); ++t)
    if (s[t] != ' ' && s[t] != '\t') return -1;
  if (what.empty()) return -1;
  // With mask 0 and address 0 the comparison in QvcAddressAllowed holds for any address.
  if (EqualNoCase(what, "all")) {
    h->ip = 0;
    h->mask = 0;
    return 1;
  }
  std::string addr = what, mask;
  size_t slash = what.find('/');
  if (slash != std::string::npos) {
    addr = what.substr(0, slash);
    mask = what.substr(slash + 1);
  }
  in_addr a{}, m{};
  if (addr.empty() || !inet_aton(addr.c_str(), &a)) return -1;
  if (slash != std::string::npos) {
    if (mask.empty() || !inet_aton(mask.c_str(), &m)) return -1;
  } else {
    // Without a mask every bit counts and the rule covers a single host.
    m.s_addr = 0xFFFFFFFFu;
  }
  h->ip = a.s_addr;
  h->mask = m.s_addr;
  return 1;
}

// A limit line: 1 read into *out, 0 not a limit line, -1 a limit line in error.
int ParseLimitLine(const std::string& raw, QVC_PRM* out) {
  std::vector<std::string> w;
  std::string cur;
  for (unsigned char c : raw) {
    if (c == '#') break;
    if (c == ' ' || c == '\t' || c < ' ') {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
    } else {
      cur += char(c);
    }
  }
  if (!cur.empty()) w.push_back(cur);
  // Returning 0 hands the line on to ParseAddressLine, which also deals with blank and comment
  // lines.
  if (w.empty() || !EqualNoCase(w[0], "limit")) return 0;
  // Nine digits reach at most 999999999, which fits an int, so atoi cannot overflow.
  if (w.size() != 3 || w[2].size() > 9) return -1;
  for (char c : w[2])
    if (c < '0' || c > '9') return -1;
  int v = std::atoi(w[2].c_str());
  if (EqualNoCase(w[1], "connrate"))
    out->conn_rate = v;
  else if (EqualNoCase(w[1], "connslots"))
    out->conn_slots = v;
  else if (EqualNoCase(w[1], "nodequeue"))
    out->node_queue = v;
  else
    return -1;
  return 1;
}

}  // namespace

namespace {

// Fills *why (when given) and gives the line number back.
int Stop(QvcParseError* why, int line, const std::string& text, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Returns the line number so that the parser can report and leave in one statement; lines count
// from one, so the result is never the 0 of success. The quoted text is cut to fit, and bytes
// outside printable ASCII become '?'.
int Stop(QvcParseError* why, int line, const std::string& text, const char* fmt, ...) {
  if (!why) return line;
  why->line = line;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(why->what, sizeof why->what, fmt, ap);
  va_end(ap);
  size_t n = 0;
  for (unsigned char c : text) {
    if (n + 1 >= sizeof why->text) break;
    why->text[n++] = (c < ' ' || c >= 0x7F) && c != '\t' ? '?' : char(c);
  }
  while (n && (why->text[n - 1] == ' ' || why->text[n - 1] == '\t')) --n;
  why->text[n] = 0;
  return line;
}

// Text of the last failed load, emptied when the next one starts. The pointer QvcParamFileError
// gives out should not be kept across a load.
std::string g_lastError;

}  // namespace

// Returns 0, or the number of the faulty line. On an error *out is left partly filled and must not
// be used.
int ParseQvcParams(const char* data, size_t size, QVC_PRM* out, QvcParseError* why) {
  // Optional numbers the file leaves out keep this 0.
  std::memset(out, 0, sizeof *out);
  LineReader r(data, size);
  Line l;
  int idx = 0;
  bool pending = false;  // a line read but not consumed by the number section
  while (idx < QVC_PRM_INTS) {
    if (!r.Next(&l)) {
      if (idx < QVC_PRM_MANDATORY)
        return Stop(why, r.lineno() + 1, "",
                    "a file vege: a(z) %d. szam (%s) hianyzik, %d kotelezo", idx + 1,
                    QvcParamNames[idx], int(QVC_PRM_MANDATORY));
      break;
    }
    if (EmptyLine(l.text)) continue;
    if (!StartsWithDigit(l.text)) {
      if (idx < QVC_PRM_MANDATORY)
        return Stop(why, r.lineno(), l.text, "a(z) %d. szam (%s) helyett nem szam", idx + 1,
                    QvcParamNames[idx]);
      pending = true;  // the optional numbers end here; this line is an address line
      break;
    }
    int v = 0;
    if (!ParseNumber(l, &v))
      return Stop(why, r.lineno(), l.text, "a(z) %d. szam (%s) rossz", idx + 1, QvcParamNames[idx]);
    if (idx == kIdxTcpSocket && v > 65535)
      return Stop(why, r.lineno(), l.text, "a(z) %d. szam (%s): a port legfeljebb 65535", idx + 1,
                  QvcParamNames[idx]);
    if (idx == kIdxTicks && v == 0)
      return Stop(why, r.lineno(), l.text, "a(z) %d. szam (%s) nem lehet 0", idx + 1,
                  QvcParamNames[idx]);
    *ParamSlot(out, idx++) = v;
  }
  // Set before the remaining lines are read, so that limit lines can override the three defaults.
  // The tick values below replace whatever the number section gave.
  out->conn_rate = QVC_DEF_CONN_RATE;
  out->conn_slots = QVC_DEF_CONN_SLOTS;
  out->node_queue = QVC_DEF_NODE_QUEUE;
  out->deadtick = QVC_FORCED_DEADTICK;
  out->tcp_deadtick = QVC_FORCED_DEADTICK;
  out->tcp_retransmit_tick = QVC_FORCED_RETRANSMIT;
  // A pending line is handled before another is read; otherwise the first address line after a
  // short number section would be lost.
  while (pending || r.Next(&l)) {
    pending = false;
    int lim = ParseLimitLine(l.text, out);
    if (lim < 0)
      return Stop(why, r.lineno(), l.text,
                  "rossz limit sor (limit connrate|connslots|nodequeue SZAM)");
    if (lim > 0) continue;
    IP_HOSTS h{};
    int rc = ParseAddressLine(l.text, &h);
    if (rc < 0)
      return Stop(why, r.lineno(), l.text,
                  "rossz cim sor (allow|deny all|CIM|CIM/MASZK), vagy tobb szam mint %d",
                  int(QVC_PRM_INTS));
    if (rc == 0) continue;
    if (out->ip_n >= QVC_MAX_IP_HOSTS)
      return Stop(why, r.lineno(), l.text, "tul sok cim sor (legfeljebb %d)",
                  int(QVC_MAX_IP_HOSTS));
    out->ip_hosts[out->ip_n++] = h;
  }
  return 0;
}

const char* QvcParamFileError() { return g_lastError.c_str(); }

// Returns 1 on success and 0 on failure, which _init_communication turns into -3. A name with a
// slash is used as a path; any other, or "qvcomm" for null, goes through MakePath.
int read_param_file(const char* name) {
  g_lastError.clear();
  char msg[QV_PATH_BUF + 200];
  if (name && std::strlen(name) > 1000) {
    g_lastError = "Too long filename";
    SignalPrintf("Too long filename: %s\n", name);
    return 0;
  }
  char path[QV_PATH_BUF];
  std::string full;
  if (name && std::strchr(name, '/')) {
    full = name;
  } else {
    MakePath(path, name ? name : "qvcomm", ftCFG, ExePath);
    full = path;
  }
  FILE* f = full.empty() ? nullptr : std::fopen(full.c_str(), "rb");
  std::string data;
  bool readErr = !f;
  // errno is saved at once, because later library calls may change it.
  int err = f ? 0 : errno;
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    // A zero from fread means end of file or failure; only ferror tells them apart, and it must be
    // asked before fclose.
    readErr = std::ferror(f);
    if (readErr) err = errno;
    std::fclose(f);
  }
  if (readErr) {
    // The C library's text would follow the locale's code page: the errno name stays ASCII.
    const char* en = strerrorname_np(err);
    std::snprintf(msg, sizeof msg, "Parameter file-t nem talalom: %s (%s)", full.c_str(),
                  en ? en : "?");
    g_lastError = msg;
    SignalPrintf("%s\n", msg);
    return 0;
  }
  QVC_PRM prm;
  QvcParseError why;
  if (ParseQvcParams(data.data(), data.size(), &prm, &why)) {
    std::snprintf(msg, sizeof msg, "Hiba a parameter file-ban: %s#%d: %s%s%s%s (%s)",
                  name ? name : "qvcomm", why.line, why.what, why.text[0] ? ": '" : "", why.text,
                  why.text[0] ? "'" : "", full.c_str());
    g_lastError = msg;
    SignalPrintf("%s\n", msg);
    return 0;
  }
  QvcParameters = prm;
  SignalPrintf("Parameterek %solvasasa: %s\n", "be", full.c_str());
  return 1;
}

int QvcAddressAllowed(const QVC_PRM& prm, uint32_t addr_be) {
  for (int i = 0; i < prm.ip_n && i < QVC_MAX_IP_HOSTS; ++i) {
    const IP_HOSTS& h = prm.ip_hosts[i];
    // Both sides are in network byte order, so no conversion is needed. Only the incoming address
    // is masked, so a rule's own address must have zeros outside its mask.
    if ((addr_be & h.mask) == h.ip) return h.allow ? 1 : 0;
  }
  return 1;
}

int valid_address(const struct sockaddr* addr) {
  // Families other than IPv4 are refused before the rules are consulted, even when the file has
  // none.
  if (!addr || addr->sa_family != AF_INET) return 0;
  sockaddr_in in;
  // Copied out because a generic sockaddr pointer need not be aligned for sockaddr_in; the caller
  // must supply a full sockaddr_in behind it.
  std::memcpy(&in, addr, sizeof in);
  return QvcAddressAllowed(QvcParameters, in.sin_addr.s_addr);
}
