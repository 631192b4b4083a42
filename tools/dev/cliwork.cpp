// cliwork: an ordinary client program (the client run and its configuration, cliwork.cfg with
// servertcp, user and password) whose work function reads commands from standard input, one a
// line, and writes one result line per command on standard output, flushed. A command that
// raises prints "ERR code subcode" and the next command runs. At end of input the work function
// returns 0 and the program exits with the run's exit code.
//
//   whoami                  -> USER dref name      (the reference from the login answer)
//   read DREF               -> REC dref len HEX
//   readstr DREF FORM       -> STR text            (UTF-8)
//   find INDEX KEY [DFILE]  -> REC dref len HEX, or NONE
//   findkeys INDEX KEY...   -> TH num count
//   write HEX | change HEX  -> OK dref
//   delete DREF [CHECK] | lock DREF LOCK | thkill N -> OK
//   idxinfo N               -> IDX len HEX
//   features                -> FEAT id size        (one line per item of the server's list)
//   compile TEXT            -> QCODE size, or NULL (a refused compile)
//   ask TEXT [profile]      -> [PROFILE v1,v2,...] TH num count   (0xFFFF as 65535)
//   askq TEXT               -> TH num count        (compiled first, then the compiled form run)
//   explain TEXT            -> the plan text lines, then END
//   sendq TEXT              -> TH num count
//   each SET SKIP MAX FORM [DUPL] -> HIT n dref (form 511) or HIT n dref: text, then END 1|0
//   eachidx INDEX SKIP MAX FORM   -> the same over an index
//   firstrec INDEX DFILE    -> DREF dref     linkread DREF -> LINK 0|1     hunmark TYPE -> 0|1
//   abort CODE              -> ERR 208 code
// DREF is a reference text; HEX a record buffer or answer body in lower-case hex; KEY is UTF-8.
//
// Test hooks: CLIWORK_ALIVE_MS shortens the keep-alive interval; CLIWORK_RECONNECT set runs in
// reconnect mode (client flag 0x40).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "clargs.h"
#include "cmdlines.h"
#include "clcatalog.h"
#include "clcontext.h"
#include "clhits.h"
#include "clhost.h"
#include "clquestion.h"
#include "clreply.h"
#include "clrun.h"
#include "clsession.h"
#include "qvcdref.h"
#include "labrec.h"
#include "qvdefs.h"
#include "srchpck.h"
#include "qvunicode.h"
#include "srvpck.h"
#include "vkexcept.h"

namespace {

std::atomic<bool> g_stop{false};

int StopHook(TClientObject*, _tevent_* ev) {
  if (ev->Command == cmExit) g_stop.store(true);
  return 0;
}

std::string Hex(const void* data, size_t n) {
  static const char d[] = "0123456789abcdef";
  const uint8_t* b = static_cast<const uint8_t*>(data);
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) s += {d[b[i] >> 4], d[b[i] & 15]};
  return s;
}

bool Unhex(const std::string& t, std::vector<uint8_t>* out) {
  if (t.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < t.size(); i += 2) {
    char* end = nullptr;
    std::string two = t.substr(i, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    if (*end) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

bool ParseDref(const std::string& t, TDref* d) {
  STRTODREFCTX c;
  if (!StrToDref_r(t.c_str(), &c)) return false;
  *d = c.Dref;
  return true;
}

std::string Own(const std::string& utf8) { return UnicodeToVarkona(Utf8ToUnicode(utf8)); }

// A line of standard input; false at its end or when the run is stopping.
bool ReadLine(std::string* line) { return ReadCommandLine(line, g_stop); }

void Print(const std::string& s) { PrintLine(s); }

std::string RecLine(TDbRec* rec) {
  std::string s = "REC " + Dref2Str(&rec->Dref) + " " + std::to_string(DBREC_SIZE(rec)) + " " +
                  Hex(rec, DBREC_SIZE(rec));
  __FreePacket(reinterpret_cast<Packet*>(rec));
  return s;
}

struct Failure {};  // a malformed command line

std::string RunCommand(TManager* w, TClientContext* ctx, const std::vector<std::string>& a, const std::string& rest) {
  const std::string& cmd = a[0];
  auto need = [&](size_t n) {
    if (a.size() < n) throw Failure();
  };
  auto dref = [&](size_t i) {
    TDref d;
    need(i + 1);
    if (!ParseDref(a[i], &d)) throw Failure();
    return d;
  };
  auto num = [&](size_t i) {
    need(i + 1);
    char* end = nullptr;
    long v = std::strtol(a[i].c_str(), &end, 0);
    if (*end) throw Failure();
    return v;
  };
  if (cmd == "whoami") {
    TDref d = ctx->UserDref;
    return "USER " + Dref2Str(&d) + " " + UnicodeToUtf8(VarkonaToUnicode(BuildSessionName(*ctx)));
  }
  if (cmd == "read") {
    TDref d = dref(1);
    TDbRec* r = Man_ReadRec(w, &d, NO_LOCK_REQ);
    return r ? RecLine(r) : "NONE";
  }
  if (cmd == "readstr") {
    TDref d = dref(1);
    char* s = Man_ReadRecStr(w, &d, uint16_t(num(2)));
    if (!s) return "NONE";
    std::string t = UnicodeToUtf8(VarkonaToUnicode(s));
    delete[] s;
    return "STR " + t;
  }
  if (cmd == "find") {
    need(3);
    uint8_t df = a.size() > 3 ? uint8_t(num(3)) : 0xFF;
    TDbRec* r = Man_FindRecByKey(w, uint16_t(num(1)), Own(a[2]).c_str(), df, NO_LOCK_REQ);
    return r ? RecLine(r) : "NONE";
  }
  if (cmd == "write" || cmd == "change") {
    need(2);
    std::vector<uint8_t> b;
    if (!Unhex(a[1], &b) || b.size() < sizeof(TDbRec) || b.size() > 65000) throw Failure();
    Packet* p = R_AllocPacket(b.size(), w->Address);
    if (!p) throw varkona_exception(201, 0, __FILE__, __LINE__);
    std::memcpy(p, b.data(), b.size());
    TDbRec* rec = reinterpret_cast<TDbRec*>(p);
    int ok = cmd == "write" ? Man_WriteRec(w, rec, NO_LOCK_REQ) : Man_ChangeRec(w, rec, NO_LOCK_REQ);
    std::string s = ok ? "OK " + Dref2Str(&rec->Dref) : "ERR 0 0";
    __FreePacket(p);
    return s;
  }
  if (cmd == "delete") {
    TDref d = dref(1);
    int16_t check = a.size() > 2 ? int16_t(num(2)) : int16_t(-1);
    return Man_DelRec(w, &d, check) ? "OK" : "ERR 0 0";
  }
  if (cmd == "lock") {
    TDref d = dref(1);
    return Man_ChgLock(w, &d, uint16_t(num(2))) ? "OK" : "ERR 0 0";
  }
  if (cmd == "thkill") return Man_ThKill(w, uint16_t(num(1))) ? "OK" : "ERR 0 0";
  if (cmd == "idxinfo") {
    Packet* p = Man_IdxInfo(w, uint16_t(num(1)));
    if (!p) return "NONE";
    size_t n = GetPacketMem(p)->length;
    std::string s = "IDX " + std::to_string(n) + " " + Hex(p, n);
    __FreePacket(p);
    return s;
  }
  if (cmd == "features") {
    const Packet* f = static_cast<const Packet*>(ctx->ServerFeatures);
    if (!f) return "NONE";
    size_t len = GetPacketMem(const_cast<Packet*>(f))->length;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(f);
    apFeatureOperation h;
    std::memcpy(&h, b, sizeof h);
    std::string out;
    size_t off = sizeof h;
    for (unsigned i = 0; i < h.Count && off + sizeof(FEATUREITEM) <= len; ++i) {
      FEATUREITEM it;
      std::memcpy(&it, b + off, sizeof it);
      if (it.Size < 9 || off + it.Size > len) break;
      char id[16];
      std::snprintf(id, sizeof id, "%08x", unsigned(it.Identifier));
      if (!out.empty()) out += "\n";
      out += std::string("FEAT ") + id + " " + std::to_string(it.Size);
      off += it.Size;
    }
    return out.empty() ? "NONE" : out;
  }
  if (cmd == "findkeys") {
    need(3);
    int index = int(num(1));
    std::vector<std::string> own;
    for (size_t i = 2; i < a.size(); ++i) own.push_back(Own(a[i]));
    std::vector<int> indexes(own.size(), index);
    std::vector<const char*> keys;
    for (const std::string& k : own) keys.push_back(k.c_str());
    int32_t count = 0;
    uint16_t th = Man_FindKeyRec(w, int(keys.size()), indexes.data(), keys.data(), 0xFFFF, 25, 511, 1, 0, nullptr,
                                 &count);
    return "TH " + std::to_string(th ? th : 0xFFFF) + " " + std::to_string(count);
  }
  if (cmd == "compile") {
    need(2);
    Packet* q = CompileQuestion(w, Own(rest).c_str(), 0);
    if (!q) return "NULL";
    rpQRun h;
    std::memcpy(&h, q, sizeof h);
    __FreePacket(q);
    return "QCODE " + std::to_string(h.QSize);
  }
  if (cmd == "ask" || cmd == "sendq") {
    need(2);
    std::string text = rest;
    bool profile = false;
    const std::string tail = " profile";
    if (cmd == "ask" && text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
      profile = true;
      text.resize(text.size() - tail.size());
    }
    std::vector<uint32_t> values;
    TQuestionResult r = cmd == "sendq" ? Send_Question(w, Own(text).c_str())
                                       : Man_Question(w, Own(text).c_str(), nullptr, TQuestionArgs(),
                                                      profile ? &values : nullptr);
    std::string out;
    if (profile) {
      out = "PROFILE ";
      for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
      out += "\n";
    }
    return out + "TH " + std::to_string(r.Num) + " " + std::to_string(r.Count);
  }
  if (cmd == "askq" || cmd == "explain") {
    need(2);
    Packet* q = CompileQuestion(w, Own(rest).c_str(), 0);
    if (!q) return "NULL";
    std::string out;
    try {
      if (cmd == "askq") {
        TQuestionResult r = Man_Question(w, nullptr, q, TQuestionArgs(), nullptr);
        out = "TH " + std::to_string(r.Num) + " " + std::to_string(r.Count);
      } else {
        std::string plan = UnicodeToUtf8(VarkonaToUnicode(Man_ExplainQuestion(w, q, TQuestionArgs())));
        while (!plan.empty() && plan.back() == '\n') plan.pop_back();
        out = plan.empty() ? "END" : plan + "\nEND";
      }
    } catch (...) {
      __FreePacket(q);
      throw;
    }
    __FreePacket(q);
    return out;
  }
  if (cmd == "each" || cmd == "eachidx") {
    ThIterator it;
    it.Set = uint16_t(num(1));
    it.Skip = uint32_t(num(2));
    it.Max = uint32_t(num(3));
    it.Forma = uint16_t(num(4));
    it.Dupl = cmd == "each" && a.size() > 5 && num(5) != 0;
    const bool text = it.Forma != 511;
    int end = ForEachHit(w, [&](const THitEntry& e) {
      std::string line = "HIT " + std::to_string(e.Number) + " " + Dref2Str(&e.Dref);
      if (text) line += ": " + UnicodeToUtf8(VarkonaToUnicode(e.Key));
      Print(line);
    }, it);
    return "END " + std::to_string(end);
  }
  if (cmd == "firstrec") {
    TDref d;
    int r = clhost::GetFirstRecDref(uint16_t(num(1)), &d, uint8_t(num(2)));
    return r ? "ERR " + std::to_string(r) + " 0" : "DREF " + Dref2Str(&d);
  }
  if (cmd == "linkread") {
    TDref d = dref(1);
    CAutoMr mr;
    return "LINK " + std::to_string(clhost::ReadLinkedRecord(&mr.Mr, &d));
  }
  if (cmd == "hunmark") return clhost::IS_HUNMARK(int(num(1))) ? "1" : "0";
  if (cmd == "abort") {
    clhost::AbortErrorMessage(int(num(1)));
    return "OK";
  }
  throw Failure();
}

int CliworkMain(TManager* w, TClientContext* ctx) {
  std::string line;
  while (ReadLine(&line)) {
    std::istringstream in(line);
    std::vector<std::string> a;
    for (std::string t; in >> t;) a.push_back(t);
    if (a.empty()) continue;
    try {
      // The text after the command word (question texts keep their blanks).
      std::string rest;
      size_t word = line.find_first_of(" \t", line.find_first_not_of(" \t"));
      size_t from = word == std::string::npos ? word : line.find_first_not_of(" \t", word);
      if (from != std::string::npos) rest = line.substr(from);
      Print(RunCommand(w, ctx, a, rest));
    } catch (const Failure&) {
      Print("ERR 2 0");
    } catch (const varkona_exception& e) {
      Print("ERR " + std::to_string(e.Code()) + " " + std::to_string(e.SubCode()));
    }
  }
  return 0;
}

int Entry(int, char**) {
  TClientContext& ctx = ClientContext();
  ctx.ConfigBaseName = "cliwork";
  ctx.ShortName = "cliwork";
  ctx.DisplayName = "cliwork";
  ctx.Flags = CF_QUIET;
  ctx.LogFlags = 3;
  ctx.ProgramVersion = CLIENT_QVVER;
  ctx.CoreObjectProc = CoreObjectHandler;
  ctx.WorkFunction = reinterpret_cast<void*>(CliworkMain);
  ctx.MessagePreHook = reinterpret_cast<void*>(StopHook);
  if (const char* ms = std::getenv("CLIWORK_ALIVE_MS")) SetKeepAliveInterval(uint32_t(std::strtoul(ms, nullptr, 10)));
  if (std::getenv("CLIWORK_RECONNECT")) ctx.Flags |= CF_RECONNECT;
  ApplyCommonOptions(ctx, nullptr, 0);
  return RunGuarded(ctx);
}

}  // namespace

int main(int argc, char** argv) { return ClientMain(argc, argv, Entry); }
