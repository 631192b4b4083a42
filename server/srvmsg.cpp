// User messages, posted mail, notices, the chat list and file reading of the system service.
#include "srvmsg.h"
#include "srvpck.h"

#include "errans.h"
#include "pckqueue.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvpath.h"
#include "qvunicode.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvmain.h"
#include "srvroute.h"
#include "srvuser.h"
#include "tcpframe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

// Answers client requests by packet code: MsgRoute passes a request to one handler, which then
// owns the packet and must answer or free it once. Messages are delivered by walking the logins
// kept in _UserInfoArr, and the sender's identity comes from UserRefOf, not from the request. The
// chat flag and name stored by SetChatUser are read later by get_chatusers and SendToQvwww. File
// requests are looked up under ReadFileDataPath, so InitReadFileDataPath has to run first if the
// environment is to choose the directory.
std::string ReadFileDataPath = "/usr/share/varkona/data";

// An unset and an empty variable both give the default. Trailing slashes go because OpenServedFile
// adds its own: "/srv/data//" becomes "/srv/data", while a lone "/" is kept by the size test.
void InitReadFileDataPath() {
  const char* e = getenv("VARKONA_DATAPATH");
  ReadFileDataPath = (e && *e) ? e : "/usr/share/varkona/data";
  while (ReadFileDataPath.size() > 1 && ReadFileDataPath.back() == '/') ReadFileDataPath.pop_back();
}

// Works byte for byte, so the length stays the same. Blanking line breaks keeps client text on one
// log line; ISO-8859-2 letters start at 0xA0 and pass unchanged.
void BlankControls(std::string* s) {
  for (char& c : *s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) c = ' ';
  }
}

namespace {

// The layouts of these requests and answers are in srvpck.h; the login kept for a session is
// rpLogIn.

uint32_t Len(PPacket p) { return GetPacketMem(p)->length; }
uint16_t NodeOf(PPacket p) { return ClientNode(GetPacketMem(p)->client); }

// Null means "not logged in" to the callers. There is no range check here, so n must already be a
// valid index of _UserInfoArr.
PPacket LoginOf(int n) {
  PPacket k = _UserInfoArr[n].UserPck;
  return k && k->Code == srLogIn ? k : nullptr;
}

// The user record of a logged-in node: the verified one (the kept packet's as a fallback).
TDref UserRefOf(int n) {
  TDref d{};
  MakeNullDref(&d);
  d.RecId.Dfile = 0;
  if (n < 1 || n > MAX_PCK_NODE) return d;
  if (_UserAuthArr[n].Verified) return _UserAuthArr[n].Ref;
  if (PPacket k = LoginOf(n))
    memcpy(&d, reinterpret_cast<const uint8_t*>(k) + offsetof(rpLogIn, UserDref), sizeof d);
  return d;
}

// The session name of a kept login (own set, at most 30 bytes), as ISO-8859-2.
std::string LoginName(int n) {
  PPacket k = LoginOf(n);
  if (!k) return std::string();
  const char* u = reinterpret_cast<const char*>(k) + offsetof(rpLogIn, UserUName);
  // The field may be filled to its last byte with no terminating zero, hence strnlen with the
  // field size.
  return VarkonaToIso(u, unsigned(strnlen(u, sizeof(rpLogIn::UserUName))));
}

// Turns the request itself into the answer: only Code changes, so body and length go back as they
// are. The packet is freed here only when sending fails; either way the caller must not touch it
// again.
bool SendBack(PPacket pck, uint16_t code) {
  pck->Code = code;
  if (!X_SendPacket(pck, nullptr)) _FreePacket(pck);
  return true;
}

// ---- Messages ----------------------------------------------------------------------------------

int SendToQvwww(PPacket rp, unsigned entries, const TDref* sender) {
  int node = NodeOf(rp);
  // Only a sender who has switched chat on is forwarded, and only after ProcSendMessage found no
  // direct recipient. A 0 from here leads to errNoUser there.
  if (node < 1 || node > MAX_PCK_NODE || !_UserInfoArr[node].ChatUser || !WwwUserInfo) return 0;
  PPacket gw = WwwUserInfo->UserPck;
  if (!gw || gw->Code != srLogIn) return 0;
  return X_SendMsg(rp, entries, sender, gw);
}

// ---- Chat ----------------------------------------------------------------------------------

void SetChatUser(PPacket rp) {
  if (Len(rp) < sizeof(rpSetChatUser)) {
    X_SendError(rp, errInvSerReq);
    return;
  }
  int node = NodeOf(rp);
  if (node < 1 || node > MAX_PCK_NODE || !LoginOf(node)) {
    X_SendError(rp, errChatError);
    return;
  }
  rpSetChatUser rq;
  memcpy(&rq, rp, sizeof rq);
  _TUserInfo& u = _UserInfoArr[node];
  u.ChatUser = rq.Active;
  memset(u.ChatName, 0, sizeof u.ChatName);
  // The old name is cleared first, so an empty name in the request leaves ChatName empty and
  // get_chatusers falls back to the login name. Copying one byte less than the field keeps its
  // final zero.
  if (rq.ChatName[0]) memcpy(u.ChatName, rq.ChatName, strnlen(rq.ChatName, sizeof u.ChatName - 1));
  SendBack(rp, saOk);
}

// The list is built in ISO-8859-2 and converted into a new packet of fixed size. Since the answer
// is a separate packet, the request must be freed at the end; on an allocation failure it serves
// for the error instead.
void GetChatUsers(PPacket rp) {
  PPacket a = X_AllocPacket(sizeof(apGetChatUsers), rp);
  if (!a) {
    X_SendError(rp, errNoMem);
    return;
  }
  char iso[sizeof(apGetChatUsers::DrefNames)];
  get_chatusers(iso, sizeof iso);
  apGetChatUsers* g = reinterpret_cast<apGetChatUsers*>(a);
  g->Code = saGetChatUsers;
  std::wstring w = IsoToUnicode(iso);
  UnicodeToCwiStringEx(g->DrefNames, sizeof g->DrefNames, w.c_str(), -1, 0);
  g->DrefNames[sizeof g->DrefNames - 1] = 0;
  if (!X_SendPacket(a, nullptr)) _FreePacket(a);
  _FreePacket(rp);
}

// ---- File reading ----------------------------------------------------------------------------

// A bare file name of at most READ_FILE_NAME_MAX bytes.
bool BareName(const std::string& n) {
  // Refusing "/" and the two dot names keeps the lookup inside the directory that the caller joins
  // the name to.
  if (n.empty() || n.size() > READ_FILE_NAME_MAX || n == "." || n == "..") return false;
  return n.find_first_of("/*?") == std::string::npos;
}

// Packs UTC time in the DOS layout, date in the high half and time in the low half; 0 stands for a
// failed conversion or a year before 1980. Example: 2024-03-05 10:20:30 gives date 5 + 96 + 22528
// = 22629 and time 20480 + 640 + 15 = 21135. Seconds are halved, so 30 and 31 look the same.
uint32_t DosDateUtc(time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm) || tm.tm_year < 80) return 0;
  uint32_t date =
      uint32_t(tm.tm_mday) + uint32_t(tm.tm_mon + 1) * 32 + uint32_t(tm.tm_year - 80) * 512;
  uint32_t tod = uint32_t(tm.tm_hour) * 2048 + uint32_t(tm.tm_min) * 32 + uint32_t(tm.tm_sec) / 2;
  return (date & 0xFFFF) << 16 | (tod & 0xFFFF);
}

std::string LogSafe(std::string s) {
  BlankControls(&s);
  return s;
}

// Opens name in dir: a regular file reached without a link. The descriptor, or -1 with the
// refusal logged.
int OpenServedFile(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  // The lookups below go through this descriptor, so the type check and the open refer to the same
  // directory even if its path is renamed meanwhile.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    PrintErrorF(1, 1, 0, "Nem letezik a fajl: %s", LogSafe(path).c_str());
    return -1;
  }
  struct stat st;
  int fd = -1;
  // A link is refused wherever it points; realpath is called only to show the target in the log.
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) snprintf(resolved, sizeof resolved, "?");
    PrintErrorF(1, 1, 0, "A hivatkozas kimutat a data konyvtarbol: %s (%s)\n",
                LogSafe(resolved).c_str(), LogSafe(path).c_str());
  } else if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // The entry may change after the check: O_NOFOLLOW refuses a link put there since, O_NONBLOCK
    // keeps the open from waiting on a pipe, and the fstat after it tests the type of what was
    // really opened.
    fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) PrintErrorF(1, 1, 0, "Nem letezik a fajl: %s", LogSafe(path).c_str());
  } else {
    PrintErrorF(1, 1, 0, "Nem letezik a fajl: %s", LogSafe(path).c_str());
  }
  close(dfd);
  return fd;
}

}  // namespace

int MsgRoute(PPacket pck) {
  switch (pck->Code) {
    case srSendMessage:
    case srPostMessage: ProcSendMessage(pck); break;
    case srNotice: X_NoticeRequest(pck); break;
    case srSetChatUser: SetChatUser(pck); break;
    case srGetChatUsers: GetChatUsers(pck); break;
    case srReadFile: X_HandleReadFileCommand(pck); break;
    default: X_SendError(pck, errInvSerReq);
  }
  return 0;
}

// Null pointers are allowed: the head is zeroed first, and a missing Tema simply adds no text. The
// result is 0 only when no packet could be allocated; a failed send frees the packet and still
// returns 1.
int X_SendMailNotification(PPacket PacketToReply, uint32_t MailCount, const TDref* RecordDref,
                           const TDref* Originator, const char* Tema) {
  size_t n = Tema ? strlen(Tema) : 0;
  PPacket p = X_AllocPacket(24 + n, PacketToReply);
  if (!p) return 0;
  apMailNotification m;
  memset(&m, 0, sizeof m);
  m.Code = saMailNotification;
  m.MailFlags = 0;
  m.MailCount = MailCount;
  if (RecordDref) m.MessageDref = *RecordDref;
  if (Originator) m.Originator = *Originator;
  uint8_t* b = reinterpret_cast<uint8_t*>(p);
  memcpy(b, &m, sizeof m);
  if (n) memcpy(b + sizeof m, Tema, n);
  if (!X_SendPacket(p, nullptr)) _FreePacket(p);
  return 1;
}

int X_SendMsg(PPacket rp, unsigned entries, const TDref* sender, PPacket login) {
  if (rp->Code == srSendMessage) {
    // Copies the head and the whole recipient list, 6 bytes an entry, so 3 entries add 18 bytes.
    // The entries count must already be limited to what rp holds, as ProcSendMessage does, or the
    // copy would read past the packet.
    size_t size = SEND_MESSAGE_HEAD + 6 * size_t(entries);
    PPacket p = X_AllocPacket(size, login);
    if (!p) return 0;
    memcpy(p, rp, size);
    apSendMessage* a = reinterpret_cast<apSendMessage*>(p);
    a->Code = saSendMessage;
    // Overwrites whatever sender the client wrote with the reference the server keeps for that
    // node.
    a->SendDref = *sender;
    a->ToNum = uint16_t(entries);
    if (!X_SendPacket(p, nullptr)) _FreePacket(p);
    return 1;
  }
  int node = NodeOf(rp);
  if (node < 1 || node > MAX_PCK_NODE ||
      !(_UserInfoArr[node].ClientFeatureFlags & CLIENT_MAIL_NOTICES))
    return 0;
  rpSendMessage rq;
  memcpy(&rq, rp, sizeof rq);
  // One byte longer than the field, because a text that fills the field has no terminating zero of
  // its own.
  char tema[sizeof rq.Text + 1];
  size_t n = strnlen(rq.Text, sizeof rq.Text);
  memcpy(tema, rq.Text, n);
  tema[n] = 0;
  return X_SendMailNotification(login, 1, &rq.MsgDref, sender, tema);
}

void ProcSendMessage(PPacket rp) {
  uint32_t len = Len(rp);
  if (len < SEND_MESSAGE_HEAD) {
    X_SendError(rp, errInvSerReq);
    return;
  }
  rpSendMessage rq;
  memcpy(&rq, rp, sizeof rq);
  unsigned entries = rq.ToNum;
  // ToNum comes from the client and is cut to the entries really present: with 20 bytes after the
  // head, a count of 10 becomes 3.
  if (entries > (len - SEND_MESSAGE_HEAD) / 6) entries = (len - SEND_MESSAGE_HEAD) / 6;
  std::vector<TDref> to(entries);
  if (entries)
    memcpy(to.data(), reinterpret_cast<const uint8_t*>(rp) + SEND_MESSAGE_HEAD, 6 * entries);
  TDref sender = UserRefOf(NodeOf(rp));
  // A null reference in the first entry addresses the message to everyone logged in.
  bool broadcast = entries > 0 && IsNullDref(&to[0]);
  int delivered = 0;
  for (unsigned i = 0; i < entries; ++i) {
    // The search does not stop at a match, so a user logged in on several nodes gets the message
    // on each. Deliveries only copy from rp, which stays owned here until the single answer below.
    for (int n = 1; n <= MAX_PCK_NODE; ++n) {
      PPacket login = LoginOf(n);
      if (!login) continue;
      TDref user = UserRefOf(n);
      if (broadcast || DREFEQ(&user, &to[i])) delivered += X_SendMsg(rp, entries, &sender, login);
    }
  }
  bool forwarded = false;
  if (!delivered && !broadcast) forwarded = SendToQvwww(rp, entries, &sender) != 0;
  // A broadcast is acknowledged even if nobody was logged in to get it; a message to named users
  // needs at least one delivery or the forwarding.
  if (delivered || broadcast || forwarded)
    SendBack(rp, saOk);
  else
    X_SendError(rp, errNoUser);
}

void get_chatusers(char* buf, size_t maxlen) {
  if (!buf || !maxlen) return;
  buf[0] = 0;
  std::string out;
  uint32_t now = ServerTickHook();
  for (int n = 1; n <= MAX_PCK_NODE; ++n) {
    const _TUserInfo& u = _UserInfoArr[n];
    // Lists a node only while it is logged in, has chat on and was used within CHAT_IDLE_TICKS.
    if (!LoginOf(n) || !u.ChatUser || TickDiff(u.lastused, now) > CHAT_IDLE_TICKS) continue;
    std::string name;
    if (u.ChatName[0])
      name = VarkonaToIso(u.ChatName, unsigned(strnlen(u.ChatName, sizeof u.ChatName)));
    else
      name = LoginName(n);
    if (name.size() > 80) name.resize(80);
    TDref d = UserRefOf(n);
    std::string e = Dref2Str(&d) + "=" + name + ";";
    // Leaves room for the terminating zero. With maxlen 100 and 90 bytes used, an entry of 9 fits
    // and one of 10 is skipped whole; a shorter later entry may still get in.
    if (out.size() + e.size() + 1 > maxlen) continue;
    out += e;
  }
  memcpy(buf, out.c_str(), out.size() + 1);
}

// Writes the notice to the log and sends no answer, except an error for a packet shorter than its
// head. Dropped notices are freed silently.
void X_NoticeRequest(PPacket rp) {
  uint32_t len = Len(rp);
  if (len < sizeof(rpNotice)) {
    X_SendError(rp, errInvSerReq);
    return;
  }
  rpNotice rq;
  memcpy(&rq, rp, sizeof rq);
  // The readable text is the smallest of three limits: the bytes after the head, the client's Size
  // and NOTICE_TEXT_MAX. Trusting Size alone could read past the packet.
  size_t room = len - sizeof rq;
  if (room > rq.Size) room = rq.Size;
  if (room > NOTICE_TEXT_MAX) room = NOTICE_TEXT_MAX;
  const char* text = reinterpret_cast<const char*>(rp) + sizeof rq;
  size_t n = strnlen(text, room);
  if (DisableNotice || !(rq.Type & 3) || !rq.Size || !n) {
    _FreePacket(rp);
    return;
  }
  std::wstring w(n + 1, L'\0');
  CwiToUnicodeStringEx(&w[0], unsigned(n + 1), text, int(n), 0);
  std::string iso = UnicodeToIso(w.c_str());
  BlankControls(&iso);
  int node = NodeOf(rp);
  std::string sender;
  // Stays -1 in the log line when the node has no login.
  int reg = -1;
  if (node >= 1 && node <= MAX_PCK_NODE && LoginOf(node)) {
    sender = LoginName(node);
    reg = _UserInfoArr[node].RegReserved;
  } else {
    char b[32];
    snprintf(b, sizeof b, "client#%u", unsigned(node));
    sender = b;
  }
  BlankControls(&sender);
  char peer[65] = "";
  if (X_GetPeerName(node, peer, sizeof peer) < 0) peer[0] = 0;
  std::string ps = LogSafe(peer);
  PrintErrorF((rq.Type & 2) ? 1 : 0, 1, 0, "(%s-%03d/%s) %s", sender.c_str(), reg, ps.c_str(),
              iso.c_str());
  _FreePacket(rp);
}

void X_HandleReadFileCommand(PPacket rp) {
  uint32_t len = Len(rp);
  if (len < sizeof(rpReadFile)) {
    X_SendError(rp, errInvSerReq);
    return;
  }
  const char* nm = reinterpret_cast<const char*>(rp) + sizeof(rpReadFile);
  size_t room = len - sizeof(rpReadFile);
  size_t nl = strnlen(nm, room);
  // No zero was found within the packet, so the name is unterminated. This also catches a packet
  // with nothing after the head, where both values are 0.
  if (nl == room) {
    X_SendError(rp, errInvSerReq);
    return;
  }
  std::string name(nm, nl);
  rpReadFile rq;
  memcpy(&rq, rp, sizeof rq);
  std::string dir = ReadFileDataPath, file = name;
  // These names are served from the program's directory instead. The underscore spelling opens the
  // hyphenated file, but the answer still carries the name as the client asked for it.
  if (name == "tav_ker.cfg" || name == "tav-ker.cfg" || name == "cutter.txt") {
    dir = ExePath ? ExePath : ".";
    if (name == "tav_ker.cfg") file = "tav-ker.cfg";
  }
  if (!BareName(name)) {
    PrintErrorF(1, 1, 0, "Nem letezik a fajl: %s", LogSafe(dir + "/" + name).c_str());
    X_SendError(rp, QVFILE_NO_FILE);
    return;
  }
  int fd = OpenServedFile(dir, file);
  if (fd < 0) {
    X_SendError(rp, QVFILE_NO_FILE);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    X_SendError(rp, QVFILE_NO_FILE);
    return;
  }
  uint32_t date = DosDateUtc(st.st_mtime);
  // The client's copy is current when both date and size match, so the request goes back without
  // file data. A zero date or size never matches, which lets a client force a full read.
  if (rq.Date && rq.Size && rq.Date == date && rq.Size == uint32_t(st.st_size)) {
    close(fd);
    apReadFile* a = reinterpret_cast<apReadFile*>(rp);
    a->ErrNo = saOk;
    a->Flags = 0;
    a->Current = 0;
    a->Total = 1;
    SendBack(rp, saReadFile);
    return;
  }
  if (st.st_size > off_t(READ_FILE_MAX)) {
    close(fd);
    X_SendError(rp, errNoMem);
    return;
  }
  // One byte more than the limit, so a file that grew after fstat is noticed below by got reaching
  // READ_FILE_MAX + 1.
  std::vector<uint8_t> data(READ_FILE_MAX + 1);
  size_t got = 0;
  bool bad = false;
  while (got < data.size()) {
    ssize_t r = read(fd, data.data() + got, data.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) bad = true;
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  if (bad) {
    X_SendError(rp, QVFILE_NO_FILE);
    return;
  }
  if (got > READ_FILE_MAX) {
    X_SendError(rp, errNoMem);
    return;
  }
  // Head, name, zero, data and one closing byte: a 5-byte name with 100 bytes of data needs the
  // head plus 107.
  size_t size = sizeof(rpReadFile) + nl + 1 + got + 1;
  PPacket a = X_AllocPacket(size, rp);
  if (!a) {
    X_SendError(rp, errNoMem);
    return;
  }
  apReadFile h;
  memset(&h, 0, sizeof h);
  h.Code = saReadFile;
  h.ErrNo = 0;
  // The count really read, not st_size, so it agrees with the data sent even if the file changed
  // in between.
  h.Size = uint32_t(got);
  h.Date = date;
  h.Flags = 0;
  h.Current = 0;
  h.Total = 1;
  uint8_t* b = reinterpret_cast<uint8_t*>(a);
  memcpy(b, &h, sizeof h);
  memcpy(b + sizeof h, nm, nl);
  if (got) memcpy(b + sizeof h + nl + 1, data.data(), got);
  if (!X_SendPacket(a, nullptr)) _FreePacket(a);
  _FreePacket(rp);
}

void InstallMessageService() { InstallRoutes(svMessage); }
