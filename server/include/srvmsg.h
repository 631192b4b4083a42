// Small services of the system group that pass text between users or from the server's files:
// user messages (srSendMessage 0x0106), posted mail with a notification (srPostMessage 0x0123),
// notices into the server log (srNotice 0x011C), the chat list (srSetChatUser 0x011E,
// srGetChatUsers 0x011F) and reading a small file (srReadFile 0x0124). Layouts in srvpck.h.
//
// Messages: rpSendMessage is 136 bytes and ToNum recipient references from byte 136; only the
// entries the body holds are used, and the copy a recipient gets holds just those (ToNum set to
// their number). The sender a recipient sees (SendDref of the copy, Originator of a mail
// notification) is the requester's verified user record, whatever the body says. A null first
// entry is a broadcast to every logged-in user. Deliveries go with the routing of the recipient's
// kept login packet. A post is delivered only when the requesting node has set client flag 1.
// Answer: saOk when something was delivered, it is a broadcast or it went to the web gateway;
// else 95.
//
// Notices: no answer. The text (CWI, bounded by Size, the body's end and 1000 characters) is
// converted to ISO-8859-2 and every character below 0x20 and 0x7F-0x9F becomes a blank, so a
// notice is always one log line: "(sender-reg/peer) text", to the console, with Type & 2 also to
// the log file. Nothing while notices are disabled, for Type & 3 == 0 or an empty text.
//
// File reading: "tav-ker.cfg" (also spelt "tav_ker.cfg") and "cutter.txt" come from the program
// directory, every other name from the data directory (VARKONA_DATAPATH, read once at start-up;
// unset or empty: /usr/share/varkona/data). A name must be a bare file name: not empty, no '/',
// not "." or "..", no '*' or '?', at most 249 bytes; it is opened with openat on the directory
// without following a link and without blocking, and must be a regular file. A link, a directory,
// a FIFO, a device or a missing file is refused with 2 and a log line. At most 64000 bytes (a
// longer file: 201). When the request's Size and Date (packed DOS date and time of the
// modification, UTC) both match, only the head goes back with ErrNo 0x8202.
//
// Bodies shorter than their fixed part (136, 12, 90, 20 and a name that ends inside the body) are
// answered 133.
#pragma once
#include "dref.h"
#include "packet.h"
#include "pckcodes.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t {
  CHAT_IDLE_TICKS = 3275,
  READ_FILE_MAX = 64000,
  READ_FILE_NAME_MAX = 249,
  NOTICE_TEXT_MAX = 1000,
  SEND_MESSAGE_HEAD = 136,
};

// The data directory of file reading (without a trailing '/').
extern std::string ReadFileDataPath;
// Reads VARKONA_DATAPATH into it (start-up).
void InitReadFileDataPath();

void ProcSendMessage(PPacket rp);
// One delivery of the message rp (entries recipient entries used) to the session of a kept login
// packet, with sender as the sending user. 1 sent, 0 not.
int X_SendMsg(PPacket rp, unsigned entries, const TDref* sender, PPacket login);
// A mail notification with the routing of PacketToReply (a null subject is sent empty). 1 sent,
// 0 without memory.
int X_SendMailNotification(PPacket PacketToReply, uint32_t MailCount, const TDref* RecordDref,
                           const TDref* Originator, const char* Tema);
// The chat list text ("%s=%.80s;" per active chat user, ISO-8859-2) into buf, always NUL-ended.
void get_chatusers(char* buf, size_t maxlen);
void X_NoticeRequest(PPacket rp);
void X_HandleReadFileCommand(PPacket rp);
// Replaces every character below 0x20 and 0x7F-0x9F of an ISO-8859-2 text by a blank.
void BlankControls(std::string* s);

// The handler of the six requests above (their rows in the route table).
int MsgRoute(PPacket pck);
// Puts their rows in the route table.
void InstallMessageService();
