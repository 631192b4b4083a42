// skarvel's output files and the packet envelope (skfiles.h).
#include "skfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cllog.h"
#include "labrec.h"
#include "marcfillhun.h"
#include "qvcodepage.h"
#include "qvzlib.h"
#include "skopts.h"
#include "vkexcept.h"

#define MAINLOG(flags, ...) UnitLog(LOGCH_APP, "MAIN", (flags), __VA_ARGS__)

namespace {

std::string ErrText(int e) {
  char buf[256];
  const char* t = strerror_r(e, buf, sizeof buf);  // GNU form: the text is the result
  return t ? t : "";
}

std::string WriteFailed(const std::string& path, int e) {
  return FormatText("HIBA: A(z) '%s' fájl nem írható: %s\n", FileNameText(path).c_str(),
                    ErrText(e).c_str());
}

std::string DirOf(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

std::string BaseOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

// A new temporary file beside target: its descriptor, or -1 with errno set. It is made with the
// mode of any new file (0666 less the umask), the mode the renamed output keeps.
int MakeTemp(const std::string& target, std::string* temp) {
  static std::atomic<unsigned> serial{0};
  std::string base = DirOf(target) + "/." + BaseOf(target) + "." + std::to_string(getpid()) + ".";
  for (int tries = 0; tries < 100; ++tries) {
    std::string t = base + std::to_string(serial++);
    int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *temp = t;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Writes a whole file through a temporary one renamed into place; 0 or an errno value.
int WriteFileAtomic(const std::string& path, const void* data, size_t n) {
  std::string temp;
  int fd = MakeTemp(path, &temp);
  if (fd < 0) return errno;
  int err = 0;
  if (!WriteAllBytes(fd, data, n) || fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err) unlink(temp.c_str());
  return err;
}

}  // namespace

bool WriteAllBytes(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// ---- Raw record files -------------------------------------------------------------------------

int RawRecordSaver::Save(const TDref& ref, std::string* msg) {
  size_t len = 0;
  PDbRec rec = Server.ReadRecord(ref, &len);
  if (!rec) throw varkona_exception(208, 201, kDumpMainUnit, __LINE__);
  std::string name = Dref2Str(&ref);
  size_t want = size_t(rec->CurrSize) + DBREC_HDR_SIZE;
  if (len < DBREC_HDR_SIZE || want > len) {
    *msg = FormatText("HIBA: A(z) %s rekord csomagja csonka (%zu bájt, %zu várt)\n", name.c_str(),
                      len, want);
    FreeDbRec(rec);
    return 1;
  }
  std::string path = Dir + name + ".dat";
  int err = WriteFileAtomic(path, rec, want);
  FreeDbRec(rec);
  if (err) {
    *msg = WriteFailed(path, err);
    return 1;
  }
  return 0;
}

// ---- MARC files -------------------------------------------------------------------------------

HunMarcWriter::HunMarcWriter(IHmProg* progs, std::string path, bool one_file, bool append,
                             TCodePage cp)
    : Progs(progs), Path(std::move(path)), OneFile(one_file), Append(append), Cp(cp) {
  if (!OneFile) Path = TrimEndStr(Path, "\\/") + "/";
}

HunMarcWriter::~HunMarcWriter() { Abort(); }

void HunMarcWriter::Abort() {
  if (Fd >= 0) close(Fd);
  Fd = -1;
  if (!TempPath.empty()) unlink(TempPath.c_str());
  TempPath.clear();
}

int HunMarcWriter::Begin(std::string* msg) {
  if (!OneFile || Fd >= 0) return 0;  // begun already
  struct stat st;
  if (Append) {
    Fd = open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } else if (stat(Path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // A device, a pipe or the standard output's name (/dev/stdout): written as it is, never
    // replaced by a file; a directory is refused by the open.
    Fd = open(Path.c_str(), O_WRONLY | O_CLOEXEC);
  } else {
    // A symbolic link is written through: the file it names is replaced and the link stays
    // (/dev/stdout names the file standard output goes to). A link to nothing is replaced.
    Target = Path;
    if (lstat(Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (char* real = realpath(Path.c_str(), nullptr)) {
        Target = real;
        std::free(real);
      }
    }
    Fd = MakeTemp(Target, &TempPath);
  }
  if (Fd < 0) {
    *msg = WriteFailed(Path, errno);
    return 1;
  }
  Stream = fstat(Fd, &st) == 0 && !S_ISREG(st.st_mode);
  return 0;
}

int HunMarcWriter::WriteHunMarcRecord(const TDref& ref, std::string* msg) {
  std::string name = Dref2Str(&ref);
  if (!IsHunMarkDf(ref.RecId.Dfile)) {
    ++SkippedCount;
    MAINLOG(4, "HunMarc: %s kimarad (nem MARC adatfájl)\n", name.c_str());
    return 0;
  }
  std::vector<std::string> texts;
  std::vector<TMarcSkipped> skipped;
  // The driver's own account of a refusal goes to the log only: the refusal line says it.
  auto log = [](const std::string& s) {
    if (!LogIsStderr()) MAINLOG(1 | LOGM_NO_ECHO, "HUNMARK: %s\n", s.c_str());
  };
  int rc = ExportRecordHunMarc(texts, Progs, &ref, Cp, 0xC23, IsHunMarkDf, log, &skipped);
  if (rc) {
    *msg = FormatText("HIBA: A(z) %s rekord MARC exportja sikertelen (%d)\n", name.c_str(), rc);
    return 1;
  }
  for (const TMarcSkipped& k : skipped) {
    std::string line = FormatText("HIBA: A(z) %s rekord kimaradt: %s (%d)\n",
                                  Dref2Str(&k.ref).c_str(), MarcSkippedReason(k).c_str(), k.code);
    // The run prints it on standard error once: a log file keeps it without echoing it.
    if (!LogIsStderr()) MAINLOG(1 | LOGM_NO_ECHO, "%s", line.c_str());
    RefusedLines.push_back(line);
  }
  if (texts.empty()) return 0;  // nothing to write for this hit
  std::string all;
  for (const std::string& t : texts) all += t;
  if (!OneFile) {
    std::string path = Path + name + ".hm";
    if (int err = WriteFileAtomic(path, all.data(), all.size())) {
      *msg = WriteFailed(path, err);
      return 1;
    }
    ++WrittenCount;
    return 0;
  }
  // A stream cannot be cut back: what went out of a failed record stays out.
  off_t before = Stream ? 0 : lseek(Fd, 0, SEEK_END);
  if (before < 0 || !WriteAllBytes(Fd, all.data(), all.size())) {
    int err = errno;
    if (!Stream && before >= 0 && ftruncate(Fd, before) != 0) {
      // the cut failed too: the file is reported as failed all the same
    }
    *msg = WriteFailed(Path, err);
    return 1;
  }
  ++WrittenCount;
  return 0;
}

int HunMarcWriter::Finish(std::string* msg) {
  if (!OneFile || Fd < 0) return 0;
  int err = 0;
  if (!Stream && fsync(Fd) != 0) err = errno;
  if (close(Fd) != 0 && !err) err = errno;
  Fd = -1;
  if (!err && !TempPath.empty()) {
    if (rename(TempPath.c_str(), Target.c_str()) != 0)
      err = errno;
    else
      TempPath.clear();
  }
  if (err) {
    *msg = WriteFailed(Path, err);
    Abort();
    return 1;
  }
  return 0;
}

int ExportHunMarcFile(IQueryServer& server, HunMarcWriter& writer, uint16_t hitset, uint32_t max,
                      uint32_t skip, std::string* msg,
                      const std::function<void(uint32_t)>& progress) {
  if (writer.Begin(msg)) return 1;
  int rc = 0;
  uint32_t done = 0;
  bool walked = server.EachHit(hitset, false, skip, max, [&](const TDref& ref, const std::string&) {
    rc = writer.WriteHunMarcRecord(ref, msg);
    if (progress) progress(++done);
    return rc == 0;
  });
  if (rc) return 1;
  if (!walked) {
    *msg = "HIBA: A találati halmaz nem olvasható\n";
    return 1;
  }
  return writer.Finish(msg);
}

// ---- Framed listing ---------------------------------------------------------------------------

std::string PrintFramedRecord(const std::string& ref, const std::string& text,
                              unsigned page_width) {
  unsigned width = page_width ? page_width : 78;
  std::string dashes(width < 78 ? width : 78, '-');
  std::string head = std::string(6, '-') + "[ " + ref + " ]";
  std::string line = head.size() < dashes.size() ? head + dashes.substr(head.size()) : head;
  return line + "\n" + text + "\n";
}

// ---- Packet envelope --------------------------------------------------------------------------

PPacket CZlibEnvelope::DeflatePacket(PPacket pck, uint16_t code) {
  PPacket out = ::DeflatePacket(pck, code);
  if (out && pck) {
    PNHEADER s = GetPacketMem(pck), d = GetPacketMem(out);
    MAINLOG(6,
            "DeflatePacket pckid:%04x src:%p srclen:%u srccmd:%04x dst:%p dstlen:%u dstcmd:%04x\n",
            unsigned(s->packetid), static_cast<void*>(s), unsigned(s->length), unsigned(pck->Code),
            static_cast<void*>(d), unsigned(d->length), unsigned(out->Code));
  }
  return out;
}

PPacket CZlibEnvelope::InflatePacket(PPacket pck) {
  PPacket out = ::InflatePacket(pck);
  if (out && pck) {
    PNHEADER s = GetPacketMem(pck), d = GetPacketMem(out);
    MAINLOG(6,
            "InflatePacket pckid:%04x src:%p srclen:%u srccmd:%04x dst:%p dstlen:%u dstcmd:%04x\n",
            unsigned(s->packetid), static_cast<void*>(s), unsigned(s->length), unsigned(pck->Code),
            static_cast<void*>(d), unsigned(d->length), unsigned(out->Code));
  }
  return out;
}

uint32_t CZlibEnvelope::SetCompression(uint32_t mode) {
  MAINLOG(5, "SetCompression compression=%u\n", mode);
  return Mode.exchange(mode);
}

CZlibEnvelope& ProgramEnvelope() {
  static CZlibEnvelope e;
  return e;
}
