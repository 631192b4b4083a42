// The packet dump and the name tables from the command line.
//
//   pckdump dump [--flags HEX] [--prefix TEXT] FILE...   one packet file each: the 16-byte header
//                                                        (client at 8, sender at 10, packet id at
//                                                        12) and the body
//   pckdump stream [--flags HEX] [--prefix TEXT]         packets from standard input, each a u32
//                                                        little-endian size and that many bytes
//   pckdump names KIND [--buf N] [ARG...]                one line "ARG RESULT" per argument
//   (each also takes --nodesc or --module FILE; the sample description otherwise)
//
// Every dump is printed in the console's code page, followed by a line end and a line holding the
// single character 0x1E. Exit 0; 2 for usage errors or an unknown kind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "packet.h"
#include "pckdump.h"
#include "pcknames.h"
#include "qvcodepage.h"
#include "qvunicode.h"
#include "sample_desc.h"
#include "wdbdesc.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: pckdump dump [--flags HEX] [--prefix TEXT] FILE...\n"
               "       pckdump stream [--flags HEX] [--prefix TEXT]\n"
               "       pckdump names KIND [--buf N] [ARG...]\n"
               "       (each also takes --nodesc or --module FILE)\n");
  return 2;
}

void Out(const std::string& iso) {
  unsigned cp = SetPrintCodePage();
  std::string s = iso;
  if (cp != kkISO2 && !s.empty()) {
    if (char* conv = ConvertStringMalloc(s.c_str(), kkISO2, cp, 0)) {
      s = conv;
      std::free(conv);
    }
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
}

// Dumps one packet record (header and body) of the files or the stream.
void DumpRecord(const std::string& bytes, const char* prefix, uint32_t flags) {
  std::string text;
  if (bytes.size() >= 18 && bytes.size() <= 65016) {
    size_t len = bytes.size() - sizeof(_NHEADER_);
    PPacket p = _AllocPacket(len);
    if (p) {
      _NHEADER_* h = GetPacketMem(p);
      std::memcpy(&h->client, bytes.data() + 8, 2);
      std::memcpy(&h->sender, bytes.data() + 10, 2);
      std::memcpy(&h->packetid, bytes.data() + 12, 2);
      h->length = uint16_t(len);
      std::memcpy(p, bytes.data() + sizeof(_NHEADER_), len);
      if (char* s = VarkonaDumpPacket(p, prefix, flags)) {
        text = s;
        std::free(s);
      }
      _FreePacket(p);
    }
  }
  Out(text);
  std::fputs("\n\x1e\n", stdout);
}

bool ParseNum(const std::string& s, long long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 0);
  if (errno || !end || *end) return false;
  *v = x;
  return true;
}

int Names(const std::string& kind, const std::vector<std::string>& args, long long buf) {
  static const char* const kinds[] = {"func", "error", "command", "obj", "objstr", "filterop",
                                      "lock", "forma", "thcomm", "qflags", "ndx", "df", "rt"};
  bool known = false;
  for (const char* k : kinds) known = known || kind == k;
  if (!known) return Usage();
  if (args.empty() && kind == "func") {
    for (unsigned c = 0; c <= 0xFFFF; ++c) std::printf("%04X %s\n", c, FuncName(uint16_t(c)));
    return 0;
  }
  if (args.empty() && kind == "error") {
    for (unsigned c = 0; c < 256; ++c) std::printf("%u %s\n", c, ShortErrorName(uint16_t(c)));
    return 0;
  }
  for (const std::string& a : args) {
    std::string r;
    if (kind == "objstr") {
      r = std::to_string(GetObjTypeFromString(a.c_str()));
    } else {
      long long v = 0;
      if (!ParseNum(a, &v)) return Usage();
      if (kind == "func") r = FuncName(uint16_t(v));
      else if (kind == "error") r = ShortErrorName(uint16_t(v));
      else if (kind == "command") {
        std::vector<char> b(size_t(buf) + 1, '\0');
        GetCommandName(uint32_t(v), b.data(), uint32_t(buf));
        r = std::string(b.data(), strnlen(b.data(), size_t(buf)));
      } else if (kind == "obj") r = GetObjType(uint32_t(v));
      else if (kind == "filterop") r = pckdump::GetFilterOpName(uint16_t(v));
      else if (kind == "lock") r = pckdump::LockFlag(uint32_t(v));
      else if (kind == "forma") r = pckdump::FormaName(uint16_t(v));
      else if (kind == "thcomm") r = pckdump::ThCommName(uint32_t(v));
      else if (kind == "qflags") r = pckdump::GetQueryFieldsFlags(uint32_t(v));
      else if (kind == "ndx") r = pckdump::NdxName(uint16_t(v));
      else if (kind == "df") r = pckdump::GetDfName(TDB_df(v));
      else r = pckdump::GetRecTypeName(TDB_rt(v));
    }
    Out(a + " " + r + "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string sub = argv[1];
  std::string module, prefix;
  bool nodesc = false, hasPrefix = false;
  long long flags = 0, buf = 64;
  std::vector<std::string> pos;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--nodesc") {
      nodesc = true;
    } else if (a == "--module") {
      if (++i >= argc) return Usage();
      module = argv[i];
    } else if (a == "--flags" && (sub == "dump" || sub == "stream")) {
      if (++i >= argc) return Usage();
      char* end = nullptr;
      flags = std::strtoll(argv[i], &end, 16);
      if (!*argv[i] || *end || flags < 0 || flags > 0xFFFFFFFFll) return Usage();
    } else if (a == "--prefix" && (sub == "dump" || sub == "stream")) {
      if (++i >= argc) return Usage();
      prefix = UnicodeToIso(Utf8ToUnicode(argv[i]));
      hasPrefix = true;
    } else if (a == "--buf" && sub == "names") {
      if (++i >= argc || !ParseNum(argv[i], &buf) || buf < 0 || buf > 65536) return Usage();
    } else {
      pos.push_back(a);
    }
  }
  if (nodesc && !module.empty()) return Usage();
  if (sub == "dump" ? pos.empty() : sub == "stream" ? !pos.empty() : sub == "names" ? pos.empty() : true)
    return Usage();

  std::unique_ptr<TDbaseInfo> sample;
  if (!module.empty()) {
    DbaseInfo = LoadDBDESCQVM(module.c_str());
    if (!DbaseInfo) {
      std::fprintf(stderr, "pckdump: the description module '%s' cannot be loaded\n", module.c_str());
      return 2;
    }
  } else if (!nodesc) {
    sample = MakeSampleDescription();
    DbaseInfo = sample.get();
  }
  const char* pre = hasPrefix ? prefix.c_str() : nullptr;
  int rc = 0;
  if (sub == "dump") {
    for (const std::string& f : pos) {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "pckdump: cannot read '%s'\n", f.c_str());
        rc = 2;
        break;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      DumpRecord(bytes, pre, uint32_t(flags));
    }
  } else if (sub == "stream") {
    for (;;) {
      unsigned char sz[4];
      if (std::fread(sz, 1, 4, stdin) != 4) break;
      uint32_t n = uint32_t(sz[0] | (sz[1] << 8) | (sz[2] << 16) | (uint32_t(sz[3]) << 24));
      std::string bytes;
      bool ok = true;
      // Read in pieces: a huge size is refused after what the stream holds, not allocated.
      while (bytes.size() < n) {
        char piece[4096];
        size_t want = std::min<size_t>(sizeof piece, n - bytes.size());
        size_t got = std::fread(piece, 1, want, stdin);
        bytes.append(piece, got);
        if (got < want) {
          ok = false;
          break;
        }
        if (bytes.size() > 65016) {  // past the longest packet: skip the rest of this record
          std::string skip;
          for (size_t left = n - bytes.size(); left > 0;) {
            size_t g = std::fread(piece, 1, std::min<size_t>(sizeof piece, left), stdin);
            if (g == 0) break;
            left -= g;
          }
          break;
        }
      }
      if (!ok) break;
      DumpRecord(bytes, pre, uint32_t(flags));
    }
  } else {
    std::vector<std::string> args(pos.begin() + 1, pos.end());
    rc = Names(pos[0], args, buf);
  }
  std::fflush(stdout);
  if (!module.empty()) FreeDBDESCQVM();
  return rc;
}
