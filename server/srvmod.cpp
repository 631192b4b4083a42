// Module download and print templates; see srvmod.h.
#include "srvmod.h"

#include "errans.h"
#include "pckqueue.h"
#include "qvdate.h"
#include "qvdefs.h"
#include "qvfile.h"
#include "qvpath.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvroute.h"
#include "srvuser.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr char kSignature[] = "Varkona Module V2.00";
constexpr uint16_t kWinClient = 0x1111, kWinClient2 = 0x2222;

// Opens a module or template file read-only; -1 with zfile_errno when it cannot be opened.
int OpenIn(const char* name, unsigned type, char* dir) {
  char full[QV_PATH_BUF];
  if (!MakeOutsidePath(full, name, type, dir) || !full[0]) {
    zfile_errno = QVFILE_NO_FILE;
    return -1;
  }
  return file_open(full, FILE_RD);
}

// Reads exactly len bytes at pos; false on a short read or a failed seek.
bool ReadAt(int h, uint32_t pos, void* buf, uint32_t len) {
  // The seek result is compared with pos, so a seek that lands elsewhere fails before anything is
  // read. A zero len succeeds after the seek alone, which still leaves the file positioned at pos
  // for a following sequential read.
  if (file_seek(h, int32_t(pos), FILE_SETPOS) != pos) return false;
  return len == 0 || file_read(h, buf, len) == len;
}

// A short read need not set zfile_errno, so a zero there becomes the general read error and a
// failed read never reports 0.
int ReadError() { return zfile_errno ? zfile_errno : QVFILE_READ_ERR; }

// Takes over ans whatever the result: a packet the send call does not accept is freed here, so
// callers must not touch ans afterwards.
void Send(PPacket ans, PPacket to) {
  if (!X_SendPacket(ans, to)) _FreePacket(ans);
}

// The request must hold `size` bytes (a shorter one is grown); null without memory (pck intact).
PPacket Grown(PPacket pck, size_t size) {
  // Once this succeeds only the returned pointer may be used, since reallocation can move the
  // packet.
  if (GetPacketMem(pck)->length >= size) return pck;
  PPacket p = _ReallocPacket(pck, size);
  if (p) GetPacketMem(p)->length = uint16_t(size);
  return p;
}

}  // namespace

// Accepts 1 to 8 letters, digits or underscores and writes them in lower case, so "MAIN_01" gives
// "main_01". name needs 9 bytes and may be partly written on failure. Dots and slashes are
// refused, so an accepted name cannot carry a path.
bool ModuleNameOk(const char* field, char* name) {
  size_t n = 0;
  for (; n < 10 && field[n]; ++n) {
    char c = field[n];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // Tested before the store, so a ninth character fails and name[8] can only ever hold the
    // terminator.
    if (!ok || n >= 8) return false;
    name[n] = c;
  }
  if (n == 0 || n >= 10) return false;
  name[n] = 0;
  return true;
}

// Uses up pck. With saError the reply carries err; with another code the request itself goes back
// under that code and err is not passed on.
void WrongModule(PPacket pck, uint16_t code, int err) {
  if (code == saError) {
    X_SendError(pck, err);
    return;
  }
  pck->Code = code;
  Send(pck, nullptr);
}

// Builds both reply packets from one file, and the caller owns them on 1; on 0 both are null. On
// failure command selects the reply: apCancel while the file cannot be opened or its header read,
// saError from then on.
int GetQVModule(const char* modname, PPacket* table, PPacket* body, uint16_t* command,
                int* errcode) {
  *command = apCancel;
  *table = *body = nullptr;
  int h = OpenIn(modname, ftQVM, QvmFPath);
  if (h < 0) {
    *errcode = QVFILE_NO_FILE;
    return 0;
  }
  QVM_HEADER hd;
  int ok = 0;
  do {
    if (!ReadAt(h, 0, &hd, sizeof hd)) {
      *errcode = QVFILE_READ_ERR;
      break;
    }
    *command = saError;
    char hname[sizeof hd.modname + 1];
    // The header's name field may fill all its bytes without a terminator, so it is copied and
    // terminated before the comparison.
    memcpy(hname, hd.modname, sizeof hd.modname);
    hname[sizeof hd.modname] = 0;
    // These checks must precede the allocations: stored <= length keeps the later read inside the
    // body packet, and the last two tests keep both packets within PACKET_MAX_LEN.
    if (strncasecmp(reinterpret_cast<const char*>(&hd), kSignature, sizeof kSignature - 1) != 0 ||
        strcasecmp(hname, modname) != 0 || hd.stored > hd.length ||
        2u * hd.re_items + 4 + sizeof(rpModTblEnd) > PACKET_MAX_LEN ||
        4u + hd.length + 17 > PACKET_MAX_LEN) {
      *errcode = errBadModuleBody;
      break;
    }
    size_t tsize = 4u + 2u * hd.re_items + sizeof(rpModTblEnd);
    size_t bsize = 4u + hd.length + 17;
    *table = _AllocPacket(tsize);
    *body = *table ? _AllocPacket(bsize) : nullptr;
    if (!*table || !*body) {
      *errcode = errNoMem;
      break;
    }
    char* t = reinterpret_cast<char*>(*table);
    char* b = reinterpret_cast<char*>(*body);
    // The seek to the end of the header happens even with no items, because the body read that
    // follows has no seek of its own and relies on the file standing just past the table.
    if (!ReadAt(h, sizeof hd, t + 4, 2u * hd.re_items) ||
        (hd.stored && file_read(h, b + 4, hd.stored) != hd.stored)) {
      *errcode = QVFILE_READ_ERR;
      break;
    }
    (*table)->Code = saModTable;
    memcpy(t + 2, &hd.re_items, 2);
    rpModTblEnd end{int32_t(0xFEFEFEFE), hd.stored, dos_getfdate_utc(h)};
    // The trailer's offset depends on the item count and may not be aligned for its 32-bit fields,
    // hence memcpy.
    memcpy(t + 4 + 2u * hd.re_items, &end, sizeof end);
    (*body)->Code = saModBody;
    memcpy(b + 2, &hd.length, 2);
    ok = 1;
  } while (false);
  file_close(h);
  if (!ok) {
    _FreePacket(*table);
    _FreePacket(*body);
    *table = *body = nullptr;
  }
  return ok;
}

// Returns 1 when more chunks follow, 0 for the last one and -1 on error. The caller owns *body
// only when the result is not negative; chunk_size must not be zero.
int GetWinModPart(const char* modname, PPacket* body, unsigned cnt, unsigned chunk_size,
                  int* errcode) {
  *body = nullptr;
  int h = OpenIn(modname, ftWQM, WqmFPath);
  if (h < 0) {
    *errcode = zfile_errno ? zfile_errno : QVFILE_NO_FILE;
    return -1;
  }
  int r = -1;
  do {
    uint32_t size = file_size(h);
    // Rounds up: 2500 bytes in chunks of 1000 give (2500 + 999) / 1000 = 3. An empty file counts
    // as one chunk, so the client still gets a reply with the size and date.
    uint32_t chunks = size ? (size + chunk_size - 1) / chunk_size : 1;
    // The request numbers chunks in one byte and the answer counts them in a word.
    if (chunks > WINMOD_MAX_CHUNKS) {
      *errcode = errBadModuleBody;
      break;
    }
    if (cnt >= chunks) {
      *errcode = QVFILE_BAD_ADDR;
      break;
    }
    uint32_t pos = cnt * chunk_size;
    // Only the last chunk may be shorter: with 2500 bytes and chunks of 1000, cnt 2 starts at 2000
    // and carries 500.
    uint32_t n = cnt + 1 < chunks ? chunk_size : size - pos;
    PPacket a = _AllocPacket(sizeof(apWinModule) + n);
    if (!a) {
      *errcode = errNoMem;
      break;
    }
    apWinModule w{};
    w.Code = saWinModule;
    w.Num = uint16_t(cnt);
    w.SumNum = uint16_t(chunks);
    w.Size = uint16_t(n);
    w.SumSize = size;
    w.ModDate = dos_getfdate_utc(h);
    snprintf(w.ModName, sizeof w.ModName, "%.8s", modname);
    memcpy(a, &w, sizeof w);
    // Cleared so that ReadError cannot report a code left over from an earlier file call.
    zfile_errno = 0;
    if (!ReadAt(h, pos, reinterpret_cast<char*>(a) + sizeof w, n)) {
      *errcode = ReadError();
      _FreePacket(a);
      break;
    }
    *body = a;
    r = cnt + 1 < chunks ? 1 : 0;
  } while (false);
  file_close(h);
  return r;
}

int GetQvmData(const char* modname, uint32_t* fdate, uint32_t* fsize, int client) {
  *fdate = 0;
  *fsize = 0;
  unsigned type;
  char* dir;
  if (client == 0) {
    type = ftQVM;
    dir = QvmFPath;
  } else if (client == kWinClient || client == kWinClient2) {
    type = ftWQM;
    dir = WqmFPath;
  } else {
    return 0;
  }
  char name[9];
  if (!ModuleNameOk(modname, name)) return 0;
  int h = OpenIn(name, type, dir);
  if (h < 0) return 0;
  *fdate = dos_getfdate_utc(h);
  *fsize = file_size(h);
  file_close(h);
  // A zero date counts as failure, and the size is zeroed with it so both outputs agree.
  if (!*fdate) *fsize = 0;
  return *fdate ? 1 : 0;
}

// Every path hands pck on, by sending, freeing or requeueing it. Client 0 gets table and body at
// once; the other two types get one chunk per call, with the progress kept in the requeued request
// itself.
void ReadQVModule(PPacket pck, int client, uint32_t* pWinModPakli) {
  if (client != 0 && client != kWinClient && client != kWinClient2) {
    WrongModule(pck, saError, errNewServer);
    return;
  }
  char name[9];
  // Twelve bytes cover the code and the ten-byte name field that ModuleNameOk may look at.
  if (GetPacketMem(pck)->length < 12 ||
      !ModuleNameOk(reinterpret_cast<const char*>(pck) + 2, name)) {
    WrongModule(pck, saError, errBadModuleName);
    return;
  }
  if (client == 0) {
    PPacket table, body;
    uint16_t command;
    int err;
    if (!GetQVModule(name, &table, &body, &command, &err)) {
      WrongModule(pck, command, err);
      return;
    }
    // pck addresses both replies, so it is freed only after the second one.
    Send(table, pck);
    Send(body, pck);
    _FreePacket(pck);
    return;
  }
  uint16_t code = pck->Code;
  if (code == srReadModule || code == srAskModule || code == xxGetWinModule) {
    PPacket p = Grown(pck, sizeof(rpGetWinModule));
    if (!p) {
      X_SendError(pck, errNoMem);
      return;
    }
    pck = p;
  }
  auto* rq = reinterpret_cast<rpGetWinModule*>(pck);
  if (code == srReadModule || code == srAskModule) {
    // The first request becomes the internal chunk request, starting at chunk 0. StartTick is set
    // here once and not renewed per chunk.
    rq->Code = xxGetWinModule;
    rq->Num = 0;
    rq->StartTick = ServerTickHook();
    X_PutBackPacket(pck);
    return;
  }
  if (code != xxGetWinModule) {
    WrongModule(pck, saError, QVFILE_OTHER_ERR);
    return;
  }
  PPacket chunk;
  int err = 0;
  int r = GetWinModPart(name, &chunk, rq->Num, WINMOD_CHUNK, &err);
  if (r >= 0) {
    if (pWinModPakli) ++*pWinModPakli;
    Send(chunk, pck);
    if (r == 0) {
      _FreePacket(pck);
    } else {
      // A three-chunk module passes here with Num 0 and 1; for Num 2 the result is 0 and the
      // request is freed instead.
      ++rq->Num;
      X_PutBackPacket(pck);
    }
    return;
  }
  // Only lack of memory is retried: the request goes back with Num unchanged, so the same chunk is
  // tried again until WINMOD_GIVEUP_TICKS have passed since StartTick.
  if (err == errNoMem) {
    uint32_t now = ServerTickHook();
    if (TickDiff(rq->StartTick, now) > WINMOD_GIVEUP_TICKS) {
      PrintErrorF(0, 0, 0, "WinMod putback lejart, %lu...%lu tick\n", (unsigned long)rq->StartTick,
                  (unsigned long)now);
      X_SendError(pck, errNoMem);
    } else {
      X_PutBackPacket(pck);
    }
    return;
  }
  if (err > 3) PrintErrorF(0, 0, 0, " WinModhiba:%d, %s\n", err, name);
  WrongModule(pck, saError, err);
}

void AskModule(PPacket pck) {
  char name[9];
  if (GetPacketMem(pck)->length < 12 ||
      !ModuleNameOk(reinterpret_cast<const char*>(pck) + 2, name)) {
    WrongModule(pck, saError, errBadModuleName);
    return;
  }
  rpAskModule rq{};
  size_t len = GetPacketMem(pck)->length;
  // A short request leaves the remaining fields zero; the length test below then keeps it from
  // counting as current, and the module is sent.
  memcpy(&rq, pck, len < sizeof rq ? len : sizeof rq);
  // Without a user the type is -1, which GetQvmData refuses and ReadQVModule answers with
  // errNewServer.
  int client = pUserInfo ? pUserInfo->ClientType : -1;
  uint32_t fdate, fsize;
  // The client's copy is current when the sizes match and the dates differ by at most 2 either
  // way: 1000 against 1002 passes, 1003 does not. The larger date is the minuend because the
  // values are unsigned. DownloadOnly users always get the module.
  bool current = GetQvmData(rq.ModName, &fdate, &fsize, client) && len >= sizeof rq &&
                 rq.ModSize == fsize &&
                 (rq.ModDate > fdate ? rq.ModDate - fdate : fdate - rq.ModDate) <= 2 &&
                 !(pUserInfo && pUserInfo->DownloadOnly);
  PurgeIdleUsersHook(1);
  if (current) {
    pck->Code = saModOk;
    Send(pck, nullptr);
    return;
  }
  ReadQVModule(pck, client, nullptr);
}

// ---- Print templates ----------------------------------------------------------------------------
void WrongFile(PPacket pck) {
  // The answer is a bare code. If even two bytes cannot be allocated, the request itself is turned
  // into the answer.
  PPacket a = X_AllocPacket(2, pck);
  if (!a) {
    pck->Code = apPttCancel;
    Send(pck, nullptr);
    return;
  }
  a->Code = apPttCancel;
  Send(a, pck);
  _FreePacket(pck);
}

// Opens the template directory first, since both requests need it, then sends either its listing
// or one template. Cases leave ok false on failure, and the shared end closes the directory and
// answers with WrongFile.
int X_ServPackPrt(PPacket pck) {
  char dirname[] = "##ptts##";
  int h = OpenIn(dirname, ftPTT, PrintFPath);
  FILES_HEADER fh;
  if (h < 0) {
    WrongFile(pck);
    return 0;
  }
  if (!ReadAt(h, 0, &fh, sizeof fh)) {
    file_close(h);
    WrongFile(pck);
    return 0;
  }
  PPacket ans = nullptr;
  bool ok = false;
  switch (pck->Code) {
    case srPttFiles:
      if (fh.length + 2u > PACKET_MAX_LEN) break;
      ans = X_AllocPacket(fh.length + 2u, pck);
      if (!ans || !ReadAt(h, fh.start, reinterpret_cast<char*>(ans) + 2, fh.length)) break;
      ans->Code = apPttFile;
      ok = true;
      break;
    case srPttPacket: {
      uint16_t n;  // the template's number in "##ptts##" (inside every body's 16 bytes)
      memcpy(&n, reinterpret_cast<const char*>(pck) + 2, 2);
      char name[9] = {};
      // Names are 8-byte records after the header, so n = 3 is read at sizeof fh + 24. The zeroed
      // ninth byte terminates a full-length name, and the name must be a bare one before it is
      // used to open a file.
      if (n >= fh.items || !ReadAt(h, sizeof fh + 8u * n, name, 8) || !IsBareFileName(name)) break;
      int t = OpenIn(name, ftPTT, PrintFPath);
      if (t < 0) break;
      PTT_HEADER th;
      if (ReadAt(t, 0, &th, sizeof th) && th.length + 2u <= PACKET_MAX_LEN) {
        // At least 4 bytes, because the template number is stored at offsets 2 and 3 even when the
        // template holds 0 or 1 byte.
        size_t size = th.length + 2u < 4 ? 4 : th.length + 2u;
        ans = X_AllocPacket(size, pck);
        if (ans && (th.length == 0 ||
                    file_read(t, reinterpret_cast<char*>(ans) + 2, th.length) == th.length)) {
          ans->Code = apPttPck;
          // Must follow the read, as the number replaces the first two bytes just loaded from the
          // template.
          memcpy(reinterpret_cast<char*>(ans) + 2, &n, 2);
          ok = true;
        }
      }
      file_close(t);
      break;
    }
    default:
      // This case returns by itself, so it has to close the directory here; the reply is an error
      // packet and not apPttCancel.
      file_close(h);
      X_SendError(pck, errInvSerReq);
      return 0;
  }
  file_close(h);
  if (!ok) {
    // ans may already be allocated when a later read failed, so it is released before the refusal
    // is sent.
    _FreePacket(ans);
    WrongFile(pck);
    return 0;
  }
  Send(ans, pck);
  _FreePacket(pck);
  return 0;
}

int ReadModuleRoute(PPacket pck) {
  ReadQVModule(pck, pUserInfo ? pUserInfo->ClientType : -1, nullptr);
  return 0;
}
int AskModuleRoute(PPacket pck) {
  AskModule(pck);
  return 0;
}

void InstallModuleService() {
  InstallRoutes(svModule);
  InstallRoutes(svPrint);
}
