// The typed view of record packets on the sample description (or a description module).
//
//   memrec show FILE              the record's typed text
//   memrec store FILE OUT         the record stored again into a fresh packet (OUT)
//   memrec refill FILE1 FILE2     FILE1's typed record filled again from FILE2, then its text
//   (each also takes --module FILE)
//
// A record file holds a record packet: the 30-byte header (CurrSize at 4, Dref at 6, Bits at 16),
// the body, and a record string when its bit says so; the file's size is the packet's length.
// Every record is checked (FullRecCheck) first: "bad record N" (the reason), exit 4. A
// memrec_exception prints "exception NAME", another std::exception "exception std::exception:
// WHAT", exit 3. Exit 2 for usage errors, else 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "labchk.h"
#include "memrec.h"
#include "packet.h"
#include "qvcodepage.h"
#include "sample_desc.h"
#include "wdbdesc.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: memrec show FILE\n"
               "       memrec store FILE OUT\n"
               "       memrec refill FILE1 FILE2\n"
               "       (each also takes --module FILE)\n");
  return 2;
}

struct BadRecord {
  unsigned reason;
};
struct BadFile {
  std::string path;
};

// A record packet read from a file and attached to a handle.
struct RecordFile {
  CAutoMr h;
  explicit RecordFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadFile{path};
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < DBREC_HDR_SIZE || bytes.size() > DBREC_MAX_LEN) throw BadRecord{11};
    PDbRec dr = reinterpret_cast<PDbRec>(_AllocPacket(bytes.size()));
    if (!dr) throw std::bad_alloc();
    std::memcpy(dr, bytes.data(), bytes.size());
    SetMemRec(&h.Mr, dr);
    if (FullRecCheck(&h.Mr) != 0) throw BadRecord{unsigned(checkX)};
  }
};

void PrintText(const std::wstring& w) {
  unsigned cp = SetPrintCodePage();
  std::string out = cp == kkUTF8 ? UnicodeToUtf8(w) : UnicodeToIso(w);
  if (cp != kkUTF8 && cp != kkISO2 && !out.empty()) {
    if (char* conv = ConvertStringMalloc(out.c_str(), kkISO2, cp, 0)) {
      out = conv;
      std::free(conv);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int Run(const std::string& sub, const std::vector<std::string>& pos) {
  if (sub == "show") {
    RecordFile f(pos[0]);
    MemRec m(&f.h.Mr);
    PrintText(m.tostring(0));
  } else if (sub == "store") {
    RecordFile f(pos[0]);
    MemRec m(&f.h.Mr);
    CAutoMr out;
    bool wrote = m.Store(&out.Mr);
    std::ofstream o(pos[1], std::ios::binary | std::ios::trunc);
    if (!o) throw BadFile{pos[1]};
    if (out.Mr.DbRec)
      o.write(reinterpret_cast<const char*>(out.Mr.DbRec), DBREC_SIZE(out.Mr.DbRec));
    if (!o.flush()) throw BadFile{pos[1]};
    std::printf("stored %d\n", wrote ? 1 : 0);
  } else {
    RecordFile f1(pos[0]);
    RecordFile f2(pos[1]);
    MemRec m(&f1.h.Mr);
    m.Fill(&f2.h.Mr);
    PrintText(m.tostring(0));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string sub = argv[1];
  std::string module;
  std::vector<std::string> pos;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--module") {
      if (++i >= argc) return Usage();
      module = argv[i];
    } else {
      pos.push_back(a);
    }
  }
  size_t want = sub == "show" ? 1 : (sub == "store" || sub == "refill") ? 2 : 0;
  if (want == 0 || pos.size() != want) return Usage();

  std::unique_ptr<TDbaseInfo> sample;
  if (!module.empty()) {
    DbaseInfo = LoadDBDESCQVM(module.c_str());
    if (!DbaseInfo) {
      std::fprintf(stderr, "memrec: the description module '%s' cannot be loaded\n",
                   module.c_str());
      return 2;
    }
  } else {
    sample = MakeSampleDescription();
    DbaseInfo = sample.get();
  }
  int rc = 0;
  try {
    rc = Run(sub, pos);
  } catch (const BadRecord& b) {
    std::printf("bad record %u\n", b.reason);
    rc = 4;
  } catch (const BadFile& b) {
    std::fprintf(stderr, "memrec: cannot read or write '%s'\n", b.path.c_str());
    rc = 2;
  } catch (const memrec_exception& e) {
    std::printf("exception %s\n", _demangle(typeid(e).name()).c_str());
    rc = 3;
  } catch (const std::exception& e) {
    std::printf("exception std::exception: %s\n", e.what());
    rc = 3;
  }
  std::fflush(stdout);
  if (!module.empty()) FreeDBDESCQVM();
  return rc;
}
