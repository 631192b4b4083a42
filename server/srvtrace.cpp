// The packet trace; see srvtrace.h. Layouts: srvpck.h (server core) and srchpck.h (search
// engine); nothing here reads a body past the length its header gives.
#include "srvtrace.h"

#include "labrec.h"
#include "meminfo.h"
#include "pckdump.h"
#include "pcknames.h"
#include "qvuserstr.h"
#include "srchpck.h"
#include "srvcons.h"
#include "srvhooks.h"
#include "srvlog.h"
#include "srvloop.h"
#include "srvpck.h"
#include "thproj.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int pck_printed = 0;

namespace {

// A body and its length, with bounded reads.
struct Body {
  const uint8_t* p;
  size_t len;
  template <class T>
  bool Get(T* out, size_t off = 0) const {
    if (off > len || len - off < sizeof(T)) return false;
    memcpy(out, p + off, sizeof(T));
    return true;
  }
  bool U16(size_t off, uint16_t* v) const { return Get(v, off); }
};

void Add(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string* s, const char* fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  *s += b;
}

const char kCut[] = " <cut>";

std::string DrefText(const TDref& d) {
  DREFTOSTRCTX ctx{};
  char buff[sizeof ctx.Str];
  return _MyDrefToStr(&d, &ctx, buff);
}

// An own-set text of at most max bytes (stopping at a NUL) in plain ASCII.
std::string Ascii(const uint8_t* s, size_t max) {
  size_t n = strnlen(reinterpret_cast<const char*>(s), max);
  std::string own(reinterpret_cast<const char*>(s), n);
  std::string out(own.size() * 2 + 8, '\0');
  UserToAsciiN(own.c_str(), &out[0], unsigned(out.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// A name field as it is (bytes below ' ' shown as '?'), at most max bytes, stopping at a NUL.
std::string Plain(const uint8_t* s, size_t max) {
  std::string out(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), max));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < ' ') c = '?';
  return out;
}

void ThFlags(std::string* s, uint16_t forma) {
  Add(s, " F:%04X", unsigned(forma));
  if (forma & 0x4000) *s += " FULLTH";
  if (forma & 0x2000) *s += " KILLTH";
}

void LoginFields(std::string* s, const Body& b) {
  // The fixed part up to the account's length byte (the body's tail is checked below).
  rpLogIn rp{};
  if (b.len < offsetof(rpLogIn, AcctLen)) {
    *s += kCut;
    return;
  }
  memcpy(&rp, b.p, offsetof(rpLogIn, AcctLen));
  Add(s, "%s %s ", DrefText(rp.UserDref).c_str(),
      Ascii(reinterpret_cast<const uint8_t*>(rp.UserUName), sizeof rp.UserUName).c_str());
  // The account follows the fixed part: its length, the name, the password's length and the
  // password. Shown only when the whole layout holds, so a length that lies never shows a byte
  // of the password.
  uint8_t alen, plen;
  size_t at = sizeof rp;
  if (!b.Get(&alen, offsetof(rpLogIn, AcctLen)) || alen < 1 || alen > 29 ||
      !b.Get(&plen, at + alen) || plen < 1 || plen > 128 || b.len - at - alen - 1 < plen)
    return;
  std::string own(reinterpret_cast<const char*>(b.p + at), alen);
  Add(s, "acct:%s ", Ascii(reinterpret_cast<const uint8_t*>(own.c_str()), alen).c_str());
}

// The summary of the code's fields.
void Summary(std::string* s, uint16_t code, const Body& b) {
  switch (code) {
    case 0x0001: {
      rpThItem r;
      if (!b.Get(&r)) break;
      Add(s, "%u:%d", unsigned(r.ThNum), int(r.Comm));
      return;
    }
    case 0x0002: {
      rpThKill r;
      if (!b.Get(&r)) break;
      *s += "-TH:";
      for (unsigned i = 0; i < r.Num; ++i) {
        uint16_t n;
        if (!b.U16(sizeof r + 2 * i, &n)) {
          *s += kCut;
          return;
        }
        Add(s, " %u", unsigned(n));
      }
      return;
    }
    case 0x0003: {
      rpThItemOp r;
      if (!b.Get(&r)) break;
      TDref d{};
      bool has = r.DrefNum == 0 || b.Get(&d, sizeof r);
      Add(s, "-TH:%u:%s:%d,%s", unsigned(r.ThNum),
          r.Comm == 0   ? "INS"
          : r.Comm == 1 ? "DEL"
                        : "X",
          int(r.DrefNum), r.DrefNum ? (has ? DrefText(d).c_str() : "") : "");
      if (!has) *s += kCut;
      return;
    }
    case 0x0004: {
      rpThThOp r;
      if (!b.Get(&r)) break;
      Add(s, "-TH:%u %u%s ", unsigned(r.ThNum), unsigned(r.Comm), r.NewTh ? " oldth" : "");
      for (int i = 0; i < r.Num; ++i) {
        uint16_t n;
        if (!b.U16(sizeof r + 2 * size_t(i), &n)) {
          *s += kCut;
          return;
        }
        Add(s, "%u ", unsigned(n));
      }
      return;
    }
    case 0x0005: {
      rpThNew r;
      if (!b.Get(&r)) break;
      ThFlags(s, r.FormaList);
      unsigned shown = r.DrefNum < 8 ? r.DrefNum : 8;
      for (unsigned i = 0; i < shown; ++i) {
        TDref d;
        if (!b.Get(&d, sizeof r + sizeof d * i)) {
          *s += kCut;
          return;
        }
        Add(s, " %s", DrefText(d).c_str());
      }
      if (r.DrefNum > 8) Add(s, " meg %u db.", unsigned(r.DrefNum - 8));
      return;
    }
    case 0x000D: {
      uint16_t th, proj;
      if (!b.U16(offsetof(rpThProj, ThNum), &th) || !b.U16(offsetof(rpThProj, ProjNum), &proj))
        break;
      Add(s, "-TH:%u/%d", unsigned(th), int(proj));
      return;
    }
    case 0x000F: {
      rpThSort r;
      if (!b.Get(&r)) break;
      Add(s, "-TH:%u,%s/%04x", unsigned(r.ThNum), DrefText(r.Dref).c_str(), unsigned(r.FormaList));
      return;
    }
    case 0x0014: {
      rpSetThOwner r;
      if (!b.Get(&r)) break;
      Add(s, "-TH:%u:%s/%d", unsigned(r.ThNum), DrefText(r.UserDref).c_str(), int(r.SpecUser));
      return;
    }
    case 0x0101:
    case 0x010D: {
      if (b.len < 12) break;
      Add(s, "%s ", Plain(b.p + 2, 10).c_str());
      return;
    }
    case 0x0104: LoginFields(s, b); return;
    case 0x0105: {
      PPacket kept = ActNode < USER_NODES ? _UserInfoArr[ActNode].UserPck : nullptr;
      if (kept && kept->Code == 0x0104) {
        Body k{reinterpret_cast<const uint8_t*>(kept), GetPacketMem(kept)->length};
        LoginFields(s, k);
      }
      return;
    }
    case 0x0106: {
      rpSendMessage r;
      if (!b.Get(&r)) break;
      Add(s, "%s-->", DrefText(r.SendDref).c_str());
      TDref d;
      if (r.ToNum && b.Get(&d, sizeof r)) Add(s, "%s", DrefText(d).c_str());
      return;
    }
    case 0x0116: {
      rpQCompile r;
      if (!b.Get(&r)) break;
      size_t avail = b.len - sizeof r;
      size_t n = r.QSize < avail ? r.QSize : avail;
      Add(s, "%s:%s:%08x:", (r.QRun & 1) ? "run" : "comp",
          Ascii(b.p + sizeof r, n < 128 ? n : 128).c_str(), unsigned(r.QRun));
      *s += QRunPrintPars(b.p, b.len, r.QRun, sizeof r + r.QSize);
      return;
    }
    case 0x0117: {
      rpQRun r;
      if (!b.Get(&r)) break;
      Add(s, "%08x:", unsigned(r.QFlags));
      *s += QRunPrintPars(b.p, b.len, r.QFlags, sizeof r + r.QSize);
      return;
    }
    case 0x011D: {
      rpProgOutRequest r;
      if (!b.Get(&r)) break;
      Add(s, "clt:%d flags:%d ", int(r.ClientId), int(r.ClientFlags));
      return;
    }
    case 0x011E: {
      rpSetChatUser r{};
      if (b.len < offsetof(rpSetChatUser, ChatName)) break;
      memcpy(&r, b.p, offsetof(rpSetChatUser, ChatName));
      Add(s, "%s/%d", DrefText(r.UserDref).c_str(), int(r.Active));
      return;
    }
    case 0x0201:
    case 0x0205:
    case 0x020D: {
      TDbRec r;
      if (!b.Get(&r)) break;
      Add(s, "Df:%u,size:%u", unsigned(r.Dref.RecId.Dfile), unsigned(r.CurrSize));
      return;
    }
    case 0x0203:
    case 0x8200: {
      TDbRec r;
      if (!b.Get(&r)) break;
      Add(s, "%s,lock:%d", DrefText(r.Dref).c_str(), int(r.LockReq));
      if ((r.ReqComm == 0x0301 || r.ReqComm == 0x0305) && r.ThNum != 0xFFFF)
        Add(s, "-TH:%u/%ld", unsigned(r.ThNum), long(r.ThSize));
      return;
    }
    case 0x0209: {
      TDbRec r;
      if (!b.Get(&r)) break;
      Add(s, "%s", DrefText(r.Dref).c_str());
      return;
    }
    case 0x0202: {
      rpReadRec r{};
      if (b.len < offsetof(rpReadRec, VfldDref)) break;
      memcpy(&r, b.p, offsetof(rpReadRec, VfldDref));
      Add(s, "%s/%04x/lock:%u ", DrefText(r.Dref).c_str(), unsigned(r.Forma), unsigned(r.LockReq));
      return;
    }
    case 0x020A: {
      rpChangeLocks r;
      if (!b.Get(&r)) break;
      Add(s, "%u db:", unsigned(r.ReqNum));
      for (unsigned i = 0; i < r.ReqNum; ++i) {
        TLockReqData l;
        if (!b.Get(&l, sizeof r + sizeof l * i)) {
          *s += kCut;
          return;
        }
        Add(s, " %s/%d", DrefText(l.Dref).c_str(), int(l.LockReq));
      }
      return;
    }
    case 0x020C: {
      rpTranzaction r;
      if (!b.Get(&r)) break;
      Add(s, "pck:%d,Name:%s", int(r.PcktNum),
          Ascii(reinterpret_cast<const uint8_t*>(r.Name), 30).c_str());
      return;
    }
    case 0x0301:
    case 0x0305:
    case 0x0308:
    case 0x030A:
    case 0x030C:
    case 0x030D:
    case 0x8302: {
      TFindKeyRec r;
      if (!b.Get(&r)) break;
      ThFlags(s, r.FormaList);
      Add(s, " %u,", unsigned(r.Num));
      for (unsigned i = 0; i < r.Num; ++i) {
        uint16_t f;
        if (!b.U16(sizeof r + 2 * i, &f)) {
          *s += kCut;
          return;
        }
        Add(s, "%u%s,", unsigned(f & 0xFFF), (f & 0x8000) ? "?" : "");
      }
      return;
    }
    case 0x0306: {
      rpIdxInfo r;
      if (!b.Get(&r)) break;
      Add(s, "%u ", unsigned(uint16_t(r.IndexFile)));
      return;
    }
    case 0x030E: {
      PGetExpKeys r;
      if (!b.Get(&r)) break;
      Add(s, "If:%d(%d,%d,%d,%04x),", int(r.IndexFile), int(r.Before), int(r.After), int(r.Dupl),
          unsigned(r.FormaLista));
      Add(s, "Dref:%s,", DrefText(r.Dref).c_str());
      Add(s, "Drefk:%s,", DrefText(r.Drefk).c_str());
      size_t avail = b.len - sizeof r;
      size_t n = strnlen(reinterpret_cast<const char*>(b.p + sizeof r), avail);
      Add(s, "Str(%d):\"%s\",", int(n), Ascii(b.p + sizeof r, n < 256 ? n : 256).c_str());
      if (n == avail) *s += kCut;
      return;
    }
    case 0x8002:
    case 0x8003: {
      apThNew r;
      if (!b.Get(&r)) break;
      Add(s, "-TH:%u/%ld", unsigned(r.ThNum), long(r.ThSize));
      return;
    }
    case 0x8110: {
      apWinModule r;
      if (!b.Get(&r)) break;
      Add(s, "%s Num:%u/%u Size:%u/%lu",
          Plain(reinterpret_cast<const uint8_t*>(r.ModName), 8).c_str(), unsigned(r.Num),
          unsigned(r.SumNum), unsigned(r.Size), (unsigned long)r.SumSize);
      return;
    }
    case 0x8114: {
      if (b.len < 2) break;
      size_t avail = b.len - 2;
      size_t n = strnlen(reinterpret_cast<const char*>(b.p + 2), avail);
      std::string t(reinterpret_cast<const char*>(b.p + 2), n < 256 ? n : 256);
      for (char& c : t)
        if (static_cast<unsigned char>(c) < ' ') c = ' ';
      *s += t;
      if (n == avail) *s += kCut;
      return;
    }
    case 0x8201: {
      apLockMsg r;
      if (!b.Get(&r)) break;
      Add(s, "%s/%u", DrefText(r.Dref).c_str(), unsigned(r.LockEvent));
      return;
    }
    case 0x8203: {
      apReadRecStr r;
      if (!b.Get(&r)) break;
      Add(s, "%s", DrefText(r.Dref).c_str());
      Add(s, "%s,lock:%d", DrefText(r.Dref).c_str(), int(r.LockReq));
      if ((r.ReqComm == 0x0301 || r.ReqComm == 0x0305) && r.ThNum != 0xFFFF)
        Add(s, "-TH:%u/%ld", unsigned(r.ThNum), long(r.ThSize));
      return;
    }
    case 0x8205: {
      apNewRec r;
      if (!b.Get(&r)) break;
      Add(s, "%s", DrefText(r.Dref).c_str());
      return;
    }
    case 0x8305: {
      apIdxInfo r;
      if (!b.Get(&r)) break;
      Add(s, "%s:%lu", Ascii(reinterpret_cast<const uint8_t*>(r.Name), sizeof r.Name).c_str(),
          (unsigned long)uint32_t(r.KeyNum));
      return;
    }
    case 0x8307: {
      PExpKeys r;
      if (!b.Get(&r)) break;
      Add(s, " Idx:%u, Knum:%lu, TNum:%lu, Num:%u", unsigned(uint16_t(r.IndexFile)),
          (unsigned long)r.KeyNum, (unsigned long)r.TotKeyNum, unsigned(r.Num));
      return;
    }
    case 0x8FF0: {
      if (b.len < 6) break;
      int16_t e;
      memcpy(&e, b.p + 4, 2);
      Add(s, "ERR:%d ", int(e));
      return;
    }
    default: return;
  }
  *s += kCut;
}

}  // namespace

char* _MyDrefToStr(const TDref* dref, PDREFTOSTRCTX Ctx, char* buff) {
  if (IsNullDref(dref)) {
    snprintf(buff, sizeof Ctx->Str, "Dref0:%u", unsigned(dref->RecId.Dfile));
    return buff;
  }
  DrefToStr_r(dref, Ctx);
  snprintf(buff, sizeof Ctx->Str, "%s", Ctx->Str);
  return buff;
}

std::string PckInfoText(PPacket pck) {
  uint16_t code = pck->Code;
  if (code == 0x020B || code == 0x020E || code == 0x0107) return std::string();
  PNHEADER h = GetPacketMem(pck);
  Body b{reinterpret_cast<const uint8_t*>(pck), h->length};
  const char* cont = "";
  if (code == 0x0010) {
    // A hit-set continuation: the request it continues, marked; its body is not that request's.
    uint16_t c;
    if (b.U16(2, &c)) code = c;
    cont = "cont:";
  }
  std::string s;
  if (code & 0x8000)
    Add(&s, " <<<%04hx ", code);
  else
    Add(&s, ">>>%s", cont);
  Add(&s, "[%04x]:%s:", unsigned(h->packetid), FuncName(code));
  if (!*cont) Summary(&s, code, b);
  return s;
}

int PrintPckInfo(PPacket pck) {
  if (!(MemInfo.ProgMode & pmLog)) return 0;
  if (!pck || pck->Code == 0) {
    PrintErrorF(1, 0, 0, " OK");
    return 0;
  }
  std::string s = PckInfoText(pck);
  if (s.empty()) return 0;
  bool answer = s[0] == ' ';
  PrintErrorF(1, answer ? 0 : 1, 0, "%s", s.c_str());
  return 1;
}

void DumpPacket(PPacket pck, const char* prefix) {
  if (!(MemInfo.ProgMode & pmLog)) return;
  uint32_t flags = 0x30;
  if (MemInfo.ProgMode & pmTest) flags |= 0x03;
  if (MemInfo.ProgMode & pmTest2) flags |= 0x08;
  char* text = VarkonaDumpPacket(pck, prefix, flags);
  if (!text) return;
  const char* p = text;
  bool first = true;
  while (*p) {
    const char* e = strchr(p, '\n');
    size_t n = e ? size_t(e - p) : strlen(p);
    std::string line(p, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    PrintErrorF(1, 1, 0, "%s%s", first ? "" : "    ", line.c_str());
    first = false;
    p += n;
    if (*p) ++p;
  }
  free(text);
}

namespace {

void ServeTrace(PPacket pck, int before) {
  if (before) {
    if (NewLog)
      DumpPacket(pck, ">>>");
    else
      pck_printed = PrintPckInfo(pck);
    return;
  }
  if (!NewLog && pck_printed) {
    PrintPckInfo(nullptr);
  }
  pck_printed = 0;
}

void AnswerTrace(PPacket pck, const char*) {
  if (NewLog)
    DumpPacket(pck, "<<<");
  else if (pck_printed)
    PrintPckInfo(pck);
}

}  // namespace

void InstallPacketTrace() {
  ServeTraceHook = ServeTrace;
  PacketTraceHook = AnswerTrace;
}
