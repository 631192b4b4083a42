// skarvel's output files and the packet envelope.
//
// RawRecordSaver (--save DIR): one file DIR/REF.dat per hit holding the record packet as it came,
// its 30-byte header and CurrSize body bytes. A packet shorter than that is an error of that
// record (no file). Write order: (1) the bytes go to a temporary file in DIR, (2) it is flushed
// and closed, (3) it is renamed to REF.dat; a killed run leaves no partial REF.dat.
//
// HunMarcWriter (--hunmarc DIR, --hunfile F): MARC records in ISO 2709 form, exported with the
// option word 0xC23 in the chosen code page. One file per record (DIR/REF.hm, written like the raw
// files) or all in one file F:
//   - without append: (1) the records go to a temporary file beside F, (2) at the end it is
//     flushed, closed and (3) renamed over F; a failed or killed export leaves the old F intact;
//   - with append: F is opened for appending; a record that fails is cut off again (F is
//     truncated to its length before that record);
//   - F that names no regular file (a device, a pipe, /dev/stdout at a pipe) is written as it
//     is, without a temporary file: it is never replaced by a file;
//   - F that is a symbolic link to a file: that file is replaced, the link stays.
// New files get the mode of any new file, 0666 less the umask.
// Records of data files that the MARC export does not take are skipped and counted (Skipped()),
// a record whose export yields no text adds nothing; any other refusal of the export, and every
// write error, is a failure of the run (a line in *msg).
//
// PrintFramedRecord: the separator line with the reference, then the text; the line is built as
// a string and grows to hold a long reference; no NUL byte is ever written.
//
// CZlibEnvelope: packet compression for the transport through the bounded envelope functions of
// qvzlib; its mode (0 off, 1 receive, 2 send) is read and exchanged atomically.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dref.h"
#include "hmprog.h"
#include "packet.h"
#include "qvcodepage.h"
#include "skdriver.h"

class RawRecordSaver {
 public:
  RawRecordSaver(IQueryServer& server, std::string dir) : Server(server), Dir(std::move(dir)) {}
  // 0 saved; 1 with the reason in *msg.
  int Save(const TDref& ref, std::string* msg);

 private:
  IQueryServer& Server;
  std::string Dir;  // ends with "/"
};

class HunMarcWriter {
 public:
  HunMarcWriter(IHmProg* progs, std::string path, bool one_file, bool append, TCodePage cp);
  ~HunMarcWriter();
  HunMarcWriter(const HunMarcWriter&) = delete;
  HunMarcWriter& operator=(const HunMarcWriter&) = delete;

  // 0, or 1 with the reason in *msg. Begin before the first record (again: nothing), Finish after
  // the last.
  int Begin(std::string* msg);
  int WriteHunMarcRecord(const TDref& ref, std::string* msg);
  int Finish(std::string* msg);
  unsigned Skipped() const { return SkippedCount; }
  unsigned Written() const { return WrittenCount; }
  // Records that went out with a hit but that the MARC writer refused (not written; the others
  // are): one line each, "HIBA: ..." with the reference and the reason, in the order met.
  const std::vector<std::string>& Refused() const { return RefusedLines; }

 private:
  void Abort();
  IHmProg* Progs;
  std::string Path;
  bool OneFile, Append;
  TCodePage Cp;
  int Fd = -1;
  bool Stream = false;  // Fd is no regular file (a device or a pipe): no seek, cut or sync
  std::string TempPath;
  std::string Target;  // the file the temporary one replaces: Path, or the file its link names
  unsigned SkippedCount = 0, WrittenCount = 0;
  std::vector<std::string> RefusedLines;
};

// Walks the hit set through the writer; 0, or 1 with the reason in *msg. progress, when given, is
// called with the number of hits done after each hit.
int ExportHunMarcFile(IQueryServer& server, HunMarcWriter& writer, uint16_t hitset, uint32_t max,
                      uint32_t skip, std::string* msg,
                      const std::function<void(uint32_t)>& progress = nullptr);

// The framed listing of one record: separator line (page width, 0: 78) and text, each ended by a
// line feed.
std::string PrintFramedRecord(const std::string& ref, const std::string& text, unsigned page_width);

// Writes all bytes (retrying short writes); false with errno set on failure.
bool WriteAllBytes(int fd, const void* data, size_t n);

class CZlibEnvelope {
 public:
  // A new packet wrapping pck (the caller keeps pck), or null.
  PPacket DeflatePacket(PPacket pck, uint16_t code);
  // The packet unwrapped from the envelope pck as a new packet, or null (bounded: a declared size
  // beyond the packet limit is refused before anything is allocated).
  PPacket InflatePacket(PPacket pck);
  uint32_t GetCompression() const { return Mode.load(); }
  uint32_t SetCompression(uint32_t mode);

 private:
  std::atomic<uint32_t> Mode{0};
};
// The program's one envelope (created on first use).
CZlibEnvelope& ProgramEnvelope();
