// The packet trace; see srvtrace.h. Fields are read by name through the body table (pckbody.h),
// which the packet dump reads too; nothing here reads a body past the length its header gives.
#include "srvtrace.h"

#include "labrec.h"
#include "meminfo.h"
#include "pckbody.h"
#include "pckcodes.h"
#include "pckdump.h"
#include "pcknames.h"
#include "qvuserstr.h"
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

// Writes packets to the log as they are served and answered, either as one summary line or as a
// full dump. InstallPacketTrace sets two hooks: ServeTrace, called before and after a packet is
// served, and AnswerTrace, called for answers. With NewLog set both dump the packet; otherwise
// PrintPckInfo prints the line that PckInfoText builds, with the fields chosen by code in Summary.
// pck_printed carries over from a request to its answers, so a request that printed no line gets
// no answer lines either.
int pck_printed = 0;

namespace {

// A body and its length, with bounded reads.
struct Body {
  // Borrowed, not owned. PckInfoText points it at the packet itself, so offset 0 is the packet's
  // first byte.
  const uint8_t* p;
  size_t len;
  template <class T>
  bool Get(T* out, size_t off = 0) const {
    // The offset is tested first so that the subtraction cannot wrap. With len 10 and off 8, a
    // 2-byte read passes and a 4-byte read fails.
    if (off > len || len - off < sizeof(T)) return false;
    // Copied rather than cast, since a field may lie at an unaligned offset.
    memcpy(out, p + off, sizeof(T));
    return true;
  }
  bool U16(size_t off, uint16_t* v) const { return Get(v, off); }
};

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format.
void Add(std::string* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Add(std::string* s, const char* fmt, ...) {
  // One call adds at most 511 characters; longer text is cut. Text that may be longer is appended
  // to the string directly.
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
  // The buffer has the size of ctx.Str because _MyDrefToStr writes up to that many bytes.
  char buff[sizeof ctx.Str];
  return _MyDrefToStr(&d, &ctx, buff);
}

// An own-set text of at most max bytes (stopping at a NUL) in plain ASCII.
std::string Ascii(const uint8_t* s, size_t max) {
  // The field may lack a NUL, so the search stops at max. The caller must have made sure that max
  // bytes lie inside the body.
  size_t n = strnlen(reinterpret_cast<const char*>(s), max);
  std::string own(reinterpret_cast<const char*>(s), n);
  // Leaves room for text that grows in conversion: two bytes for each input byte and 8 to spare,
  // so 3 characters get 14. The resize below cuts it back to the real length.
  std::string out(own.size() * 2 + 8, '\0');
  UserToAsciiN(own.c_str(), &out[0], unsigned(out.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// A name field as it is (bytes below ' ' shown as '?'), at most max bytes, stopping at a NUL.
std::string Plain(const uint8_t* s, size_t max) {
  std::string out(reinterpret_cast<const char*>(s), strnlen(reinterpret_cast<const char*>(s), max));
  // The cast in the test matters: where char is signed, bytes from 0x80 up would be negative and
  // turn into '?' too.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < ' ') c = '?';
  return out;
}

// A body read through its row of the body table; a field outside the body reads as 0.
struct Rec {
  // Held by reference, so the Body must outlive the Rec. d is null for a code that has no row in
  // the table.
  const Body& b;
  const PckBody* d;
  Rec(const Body& body, uint16_t code) : b(body), d(FindPckBody(code)) {}
  // Whether the whole fixed part is there.
  bool whole() const { return d && b.len >= d->fixed; }
  const PckField* f(const char* name) const { return FindPckField(d, name); }
  // Whether the field is wholly inside the body.
  bool has(const char* name) const {
    const PckField* x = f(name);
    return x && x->off <= b.len && x->width <= b.len - x->off;
  }
  size_t fixed() const { return d ? d->fixed : 0; }
  // An unknown field gives the largest size_t, which lies beyond any body, so a plain comparison
  // with the length rejects it.
  size_t off(const char* name) const {
    const PckField* x = f(name);
    return x ? x->off : size_t(-1);
  }
  // Does no check of its own; call has() or whole() first.
  const uint8_t* at(const char* name) const { return b.p + off(name); }
  size_t width(const char* name) const {
    const PckField* x = f(name);
    return x ? x->width : 0;
  }
  // The field's bits, widened without (u) or with (s) its sign.
  uint32_t u(const char* name) const {
    const PckField* x = f(name);
    if (!has(name)) return 0;
    uint32_t v = 0;
    // Copies up to four bytes into the low end of v, which gives the value on a little-endian
    // machine: the bytes 05 02 read as 0x0205.
    memcpy(&v, b.p + x->off, x->width < 4 ? x->width : 4);
    return v;
  }
  // The width in the table decides where the sign is: a 2-byte 0xFFFF is 65535 from u and -1 from
  // s.
  int32_t s(const char* name) const {
    uint32_t v = u(name);
    size_t w = width(name);
    if (w == 1) return int8_t(v);
    if (w == 2) return int16_t(v);
    return int32_t(v);
  }
  TDref dref(const char* name) const {
    TDref d{};
    // The copy takes sizeof(TDref) bytes while has() tests the width in the table, so name must be
    // a reference field of that size.
    if (has(name)) memcpy(&d, at(name), sizeof d);
    return d;
  }
};

// The raw value is followed by names for two of its bits: 0x6000 gives " F:6000 FULLTH KILLTH".
void ThFlags(std::string* s, uint16_t forma) {
  Add(s, " F:%04X", unsigned(forma));
  if (forma & 0x4000) *s += " FULLTH";
  if (forma & 0x2000) *s += " KILLTH";
}

void LoginFields(std::string* s, const Body& b) {
  // The fixed part up to the account's length byte (the body's tail is checked below).
  Rec r(b, srLogIn);
  // This one test stands for the fields printed below as well, so they must not lie past UserNum
  // in the table.
  if (!r.has("UserNum")) {
    *s += kCut;
    return;
  }
  Add(s, "%s %s ", DrefText(r.dref("UserDref")).c_str(),
      Ascii(r.at("UserName"), r.width("UserName")).c_str());
  // The account follows the fixed part: its length, the name, the password's length and the
  // password. Shown only when the whole layout holds, so a length that lies never shows a byte
  // of the password.
  uint8_t alen, plen;
  size_t at = r.fixed();
  if (!r.has("AcctLen")) return;
  alen = uint8_t(r.u("AcctLen"));
  // With the name at offset 100 and alen 5, the password's length is at 105 and the password
  // starts at 106, so the body must hold 106 + plen bytes. Get comes before the subtraction
  // because it proves that byte 105 is inside, which keeps the result from wrapping.
  if (alen < 1 || alen > 29 || !b.Get(&plen, at + alen) || plen < 1 || plen > 128 ||
      b.len - at - alen - 1 < plen)
    return;
  std::string own(reinterpret_cast<const char*>(b.p + at), alen);
  Add(s, "acct:%s ", Ascii(reinterpret_cast<const uint8_t*>(own.c_str()), alen).c_str());
}

// The reference and lock of a record answer, and its hit set when a key search asked for it.
void RecordLine(std::string* s, const Rec& r) {
  Add(s, "%s,lock:%d", DrefText(r.dref("Dref")).c_str(), int(r.u("LockReq")));
  uint32_t req = r.u("ReqComm");
  // A ThNum of 0xFFFF suppresses the hit set. The table's kind for ThSize decides whether the size
  // is printed signed, so a code that comes here with a ReqComm field needs a ThSize field too.
  if ((req == srFindKeyRec || req == srOrFindKeyRec) && r.u("ThNum") != 0xFFFF)
    Add(s, "-TH:%u/%ld", unsigned(r.u("ThNum")),
        r.f("ThSize")->kind == PckKind::Int ? long(r.s("ThSize")) : long(r.u("ThSize")));
}

// The summary of the code's fields.
void Summary(std::string* s, uint16_t code, const Body& b) {
  // A record sent back to its sender is a record body too.
  Rec r(b, code == 0x0205 ? uint16_t(srWriteRec) : code);
  // Leaving a case by break adds the cut mark after the switch, while return ends the summary as
  // it stands. A new case must therefore break only when its body is too short. Codes without a
  // case add nothing.
  switch (code) {
    case srThItem:
      if (!r.whole()) break;
      Add(s, "%u:%d", unsigned(r.u("ThNum")), int(r.u("Comm")));
      return;
    case srThKill: {
      if (!r.whole()) break;
      *s += "-TH:";
      // Num comes from the packet and is not trusted: a count of 1000 with three numbers in the
      // body prints those three, then the cut mark, and stops.
      for (unsigned i = 0, n = r.u("Num"); i < n; ++i) {
        uint16_t x;
        if (!b.U16(r.fixed() + 2 * i, &x)) {
          *s += kCut;
          return;
        }
        Add(s, " %u", unsigned(x));
      }
      return;
    }
    case srThItemOp: {
      if (!r.whole()) break;
      unsigned n = r.u("DrefNum"), comm = r.u("Comm");
      TDref d{};
      // Only the first reference is read, however many DrefNum announces; with none announced
      // there is nothing to miss and no cut mark.
      bool has = n == 0 || b.Get(&d, r.fixed());
      Add(s, "-TH:%u:%s:%d,%s", unsigned(r.u("ThNum")),
          comm == 0   ? "INS"
          : comm == 1 ? "DEL"
                      : "X",
          int(n), n ? (has ? DrefText(d).c_str() : "") : "");
      if (!has) *s += kCut;
      return;
    }
    case srThThOp: {
      if (!r.whole()) break;
      Add(s, "-TH:%u %u%s ", unsigned(r.u("ThNum")), unsigned(r.u("Comm")),
          r.u("NewTh") ? " oldth" : "");
      // Num is read signed here, so a negative count prints no numbers.
      for (int i = 0, n = r.s("Num"); i < n; ++i) {
        uint16_t x;
        if (!b.U16(r.fixed() + 2 * size_t(i), &x)) {
          *s += kCut;
          return;
        }
        Add(s, "%u ", unsigned(x));
      }
      return;
    }
    case srThNew: {
      if (!r.whole()) break;
      ThFlags(s, uint16_t(r.u("FormaList")));
      // At most eight references are listed and the rest only counted: 11 of them give eight and
      // then " meg 3 db."
      unsigned n = r.u("DrefNum"), shown = n < 8 ? n : 8;
      for (unsigned i = 0; i < shown; ++i) {
        TDref d;
        if (!b.Get(&d, r.fixed() + sizeof d * i)) {
          *s += kCut;
          return;
        }
        Add(s, " %s", DrefText(d).c_str());
      }
      if (n > 8) Add(s, " meg %u db.", n - 8);
      return;
    }
    case srThProj:
      // Tests just the two fields it prints, so a body that ends before the rest of the fixed part
      // still gets its line.
      if (!r.has("ThNum") || !r.has("ProjNum")) break;
      Add(s, "-TH:%u/%d", unsigned(r.u("ThNum")), int(r.u("ProjNum")));
      return;
    case srThSort:
      if (!r.whole()) break;
      Add(s, "-TH:%u,%s/%04x", unsigned(r.u("ThNum")), DrefText(r.dref("Dref")).c_str(),
          unsigned(r.u("FormaList")));
      return;
    case srSetThOwner:
      if (!r.whole()) break;
      Add(s, "-TH:%u:%s/%d", unsigned(r.u("ThNum")), DrefText(r.dref("UserDref")).c_str(),
          int(r.s("SpecUser")));
      return;
    case srReadModule:
    case srAskModule:
      if (!r.has("ModName")) break;
      Add(s, "%s ", Plain(r.at("ModName"), r.width("ModName")).c_str());
      return;
    case srLogIn: LoginFields(s, b); return;
    case srLogOut: {
      // The logout line shows who is leaving, taken from the login packet kept for the active node
      // rather than from this body. ActNode is checked before it indexes the array.
      PPacket kept = ActNode < USER_NODES ? _UserInfoArr[ActNode].UserPck : nullptr;
      if (kept && kept->Code == srLogIn) {
        // The length must come from the kept packet's own header, since b describes the logout
        // packet.
        Body k{reinterpret_cast<const uint8_t*>(kept), GetPacketMem(kept)->length};
        LoginFields(s, k);
      }
      return;
    }
    case srSendMessage: {
      if (!r.whole()) break;
      Add(s, "%s-->", DrefText(r.dref("SendDref")).c_str());
      TDref d;
      // Shows the first recipient only; if there is none, the line ends at the arrow without a cut
      // mark.
      if (r.u("ToNum") && b.Get(&d, r.fixed())) Add(s, "%s", DrefText(d).c_str());
      return;
    }
    case srQCompile: {
      if (!r.whole()) break;
      unsigned run = r.u("QRun"), size = r.u("QSize");
      // Cannot wrap, because whole() has shown that the fixed part is inside.
      size_t avail = b.len - r.fixed();
      // The text is limited by the stated size and by what is there: a QSize of 300 with 200 bytes
      // left gives 200, of which 128 are shown. The parameters are looked for after the stated
      // size, not after n, with the body's length passed along as the limit.
      size_t n = size < avail ? size : avail;
      Add(s, "%s:%s:%08x:", (run & 1) ? "run" : "comp",
          Ascii(b.p + r.fixed(), n < 128 ? n : 128).c_str(), run);
      *s += QRunPrintPars(b.p, b.len, uint16_t(run), r.fixed() + size);
      return;
    }
    case srQRun: {
      if (!r.whole()) break;
      unsigned flags = r.u("QFlags");
      Add(s, "%08x:", flags);
      *s += QRunPrintPars(b.p, b.len, uint16_t(flags), r.fixed() + r.u("QSize"));
      return;
    }
    case srProgOutRequest:
      if (!r.whole()) break;
      Add(s, "clt:%d flags:%d ", int(r.u("ClientId")), int(r.s("ClientFlags")));
      return;
    case srSetChatUser:
      if (!r.has("Active") || !r.has("UserDref")) break;
      Add(s, "%s/%d", DrefText(r.dref("UserDref")).c_str(), int(r.s("Active")));
      return;
    case srWriteRec:
    case 0x0205:
    case srWriteRecAuto2:
      if (!r.whole()) break;
      Add(s, "Df:%u,size:%u", unsigned(r.dref("Dref").RecId.Dfile), unsigned(r.u("CurrSize")));
      return;
    case srChangeRec:
    case saRecord:
      if (!r.whole()) break;
      RecordLine(s, r);
      return;
    case srSendAliasRec:
      if (!r.whole()) break;
      Add(s, "%s", DrefText(r.dref("Dref")).c_str());
      return;
    case srReadRec:
      if (!r.has("Forma")) break;
      Add(s, "%s/%04x/lock:%u ", DrefText(r.dref("Dref")).c_str(), unsigned(r.u("Forma")),
          unsigned(r.u("LockReq")));
      return;
    case srChangeLocks: {
      if (!r.whole()) break;
      unsigned n = r.u("ReqNum");
      Add(s, "%u db:", n);
      for (unsigned i = 0; i < n; ++i) {
        TLockReqData l;
        // Each entry is copied out whole, so one that is only partly in the body ends the list
        // with the cut mark.
        if (!b.Get(&l, r.fixed() + sizeof l * i)) {
          *s += kCut;
          return;
        }
        Add(s, " %s/%d", DrefText(l.Dref).c_str(), int(l.LockReq));
      }
      return;
    }
    case srTranzaction:
      if (!r.whole()) break;
      // The name's last byte is its end mark.
      Add(s, "pck:%d,Name:%s", int(r.u("PcktNum")),
          Ascii(r.at("Name"), r.width("Name") - 1).c_str());
      return;
    case srFindKeyRec:
    case srOrFindKeyRec:
    case xxFindProjRec:
    case srFindKapcsRec:
    case xxFindKeyRec:
    case xxFindKapcsRec:
    case saManyRecs: {
      if (!r.whole()) break;
      ThFlags(s, uint16_t(r.u("FormaList")));
      unsigned n = r.u("Num");
      Add(s, " %u,", n);
      for (unsigned i = 0; i < n; ++i) {
        uint16_t x;
        if (!b.U16(r.fixed() + 2 * i, &x)) {
          *s += kCut;
          return;
        }
        // The low 12 bits are the number shown and the top bit adds a question mark: 0x8012 prints
        // as "18?,".
        Add(s, "%u%s,", unsigned(x & 0xFFF), (x & 0x8000) ? "?" : "");
      }
      return;
    }
    case srIdxInfo:
      if (!r.whole()) break;
      Add(s, "%u ", unsigned(r.u("IndexFile")));
      return;
    case srGetExpKeys: {
      if (!r.whole()) break;
      Add(s, "If:%d(%d,%d,%d,%04x),", int(r.s("IndexFile")), int(r.s("Before")), int(r.s("After")),
          int(r.s("Dupl")), unsigned(r.u("FormaLista")));
      Add(s, "Dref:%s,", DrefText(r.dref("Dref")).c_str());
      Add(s, "Drefk:%s,", DrefText(r.dref("Drefk")).c_str());
      size_t avail = b.len - r.fixed();
      // The search for the NUL stops at the end of the body, so n equal to avail means that there
      // was none, and the line is marked as cut. Str shows the full length even when only 256
      // bytes of text follow.
      size_t n = strnlen(reinterpret_cast<const char*>(b.p + r.fixed()), avail);
      Add(s, "Str(%d):\"%s\",", int(n), Ascii(b.p + r.fixed(), n < 256 ? n : 256).c_str());
      if (n == avail) *s += kCut;
      return;
    }
    case saThNew:
    case saThMod:
      if (!r.whole()) break;
      Add(s, "-TH:%u/%ld", unsigned(r.u("ThNum")), long(r.s("ThSize")));
      return;
    case saWinModule:
      if (!r.whole()) break;
      // The name's last two bytes are not shown.
      Add(s, "%s Num:%u/%u Size:%u/%lu", Plain(r.at("ModName"), r.width("ModName") - 2).c_str(),
          unsigned(r.u("Num")), unsigned(r.u("SumNum")), unsigned(r.u("Size")),
          (unsigned long)r.u("SumSize"));
      return;
    case saGetChatUsers: {
      size_t at = r.off("DrefNames");
      // Also catches a missing DrefNames field, whose offset is larger than any length.
      if (b.len < at) break;
      size_t avail = b.len - at;
      size_t n = strnlen(reinterpret_cast<const char*>(b.p + at), avail);
      std::string t(reinterpret_cast<const char*>(b.p + at), n < 256 ? n : 256);
      for (char& c : t)
        if (static_cast<unsigned char>(c) < ' ') c = ' ';
      *s += t;
      if (n == avail) *s += kCut;
      return;
    }
    case saLockMsg:
      if (!r.whole()) break;
      Add(s, "%s/%u", DrefText(r.dref("Dref")).c_str(), unsigned(r.u("LockEvent")));
      return;
    case saRecStr:
      if (!r.whole()) break;
      Add(s, "%s", DrefText(r.dref("Dref")).c_str());
      RecordLine(s, r);
      return;
    case saNewRec:
      if (!r.whole()) break;
      Add(s, "%s", DrefText(r.dref("Dref")).c_str());
      return;
    case saIdxInfo:
      if (!r.whole()) break;
      Add(s, "%s:%lu", Ascii(r.at("Name"), r.width("Name")).c_str(), (unsigned long)r.u("KeyNum"));
      return;
    case saExpKeys:
      if (!r.whole()) break;
      Add(s, " Idx:%u, Knum:%lu, TNum:%lu, Num:%u", unsigned(r.u("IndexFile")),
          (unsigned long)r.u("KeyNum"), (unsigned long)r.u("TotKeyNum"), unsigned(r.u("Num")));
      return;
    case saError:
      if (!r.has("ErrCode")) break;
      Add(s, "ERR:%d ", int(r.s("ErrCode")));
      return;
    default: return;
  }
  *s += kCut;
}

}  // namespace

// buff must hold at least sizeof Ctx->Str bytes and must not be Ctx->Str itself, since the text is
// copied from one to the other. A null reference still shows its Dfile, as in "Dref0:12".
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
  // An empty text tells PrintPckInfo to print nothing, so these codes leave no line and their
  // answers stay out of the line trace too.
  if (code == srFlushDbase || code == srFlushJournal || code == srProgramExists)
    return std::string();
  PNHEADER h = GetPacketMem(pck);
  Body b{reinterpret_cast<const uint8_t*>(pck), h->length};
  const char* cont = "";
  if (code == xxContOp) {
    // A hit-set continuation: the request it continues, marked; its body is not that request's.
    uint16_t c;
    // If the body is too short to name the request, the continuation's own code stays.
    if (b.U16(2, &c)) code = c;
    cont = "cont:";
  }
  std::string s;
  // The top bit marks an answer. The first character, a space here and '>' for a request, is what
  // PrintPckInfo tells them apart by.
  if (code & 0x8000)
    Add(&s, " <<<%04hx ", code);
  else
    Add(&s, ">>>%s", cont);
  Add(&s, "[%04x]:%s:", unsigned(h->packetid), FuncName(code));
  if (!*cont) Summary(&s, code, b);
  return s;
}

// Returns 1 only when a packet's line was printed; ServeTrace keeps that in pck_printed. A null
// packet, or one with code 0, prints the closing " OK" and returns 0.
int PrintPckInfo(PPacket pck) {
  if (!(MemInfo.ProgMode & pmLog)) return 0;
  if (!pck || pck->Code == 0) {
    PrintErrorF(1, 0, 0, " OK");
    return 0;
  }
  std::string s = PckInfoText(pck);
  if (s.empty()) return 0;
  // Depends on the prefixes written by PckInfoText; change them together.
  bool answer = s[0] == ' ';
  PrintErrorF(1, answer ? 0 : 1, 0, "%s", s.c_str());
  return 1;
}

void DumpPacket(PPacket pck, const char* prefix) {
  if (!(MemInfo.ProgMode & pmLog)) return;
  // The two test modes add to the base flags independently: with both on the value is 0x3B.
  uint32_t flags = 0x30;
  if (MemInfo.ProgMode & pmTest) flags |= 0x03;
  if (MemInfo.ProgMode & pmTest2) flags |= 0x08;
  char* text = VarkonaDumpPacket(pck, prefix, flags);
  if (!text) return;
  const char* p = text;
  bool first = true;
  // Logs the dump line by line, indenting all but the first. A last line without a newline is
  // printed as well, and a newline at the very end adds no empty line.
  while (*p) {
    const char* e = strchr(p, '\n');
    size_t n = e ? size_t(e - p) : strlen(p);
    std::string line(p, n);
    // Drops the carriage return of a CRLF line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    PrintErrorF(1, 1, 0, "%s%s", first ? "" : "    ", line.c_str());
    first = false;
    p += n;
    // Steps over the newline only; at the closing NUL p stays put and the loop ends.
    if (*p) ++p;
  }
  free(text);
}

namespace {

// A nonzero before marks the call made ahead of serving. The later call does not read pck, so the
// packet may be gone by then.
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
  // Cleared after each request, so an answer sent outside of serving does not inherit the flag.
  pck_printed = 0;
}

// Leaves pck_printed as it is, so several answers to one request each get a line. A dump does not
// depend on the flag.
void AnswerTrace(PPacket pck, const char*) {
  if (NewLog)
    DumpPacket(pck, "<<<");
  else if (pck_printed)
    PrintPckInfo(pck);
}

}  // namespace

// Replaces whatever the two hooks held. Output still needs pmLog in the program mode, which is
// tested at each packet and can therefore change while running.
void InstallPacketTrace() {
  ServeTraceHook = ServeTrace;
  PacketTraceHook = AnswerTrace;
}
