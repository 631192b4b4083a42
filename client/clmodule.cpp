// The description module download (clmodule.h).
#include "clmodule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "srvpck.h"

void CModuleDownload::Reset() {
  Data.clear();
  Data.shrink_to_fit();
  Next = Fill = SumSize = SumNum = 0;
  Failed = false;
}

int CModuleDownload::Add(const Packet* chunk, std::string* failure) {
  auto fail = [&](const char* text) {
    Failed = true;
    if (failure) *failure = text;
    return int(FAILED);
  };
  if (Failed) return fail("bad module data");
  if (!chunk) return fail("bad module data");
  size_t len = GetPacketMem(const_cast<PPacket>(chunk))->length;
  if (len < sizeof(apWinModule)) return fail("bad module data");
  apWinModule h;
  std::memcpy(&h, chunk, sizeof h);
  if (h.Num != Next) return fail("DbDescWaiting != ap->Num");
  if (sizeof(apWinModule) + size_t(h.Size) > len) return fail("bad module data");
  if (h.Num == 0) {
    if (h.SumSize == 0 || h.SumSize > kMaxModule || h.SumNum == 0) return fail("bad module data");
    try {
      Data.assign(h.SumSize, 0);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
    SumSize = h.SumSize;
    SumNum = h.SumNum;
  } else if (h.SumSize != SumSize || h.SumNum != SumNum) {
    return fail("bad module data");
  }
  if (h.Num >= SumNum || uint64_t(Fill) + h.Size > SumSize) return fail("bad module data");
  std::memcpy(Data.data() + Fill, reinterpret_cast<const uint8_t*>(chunk) + sizeof(apWinModule),
              h.Size);
  Fill += h.Size;
  ++Next;
  if (uint32_t(h.Num) + 1 < SumNum) return MORE;
  if (Fill != SumSize) return fail("bad module data");
  return DONE;
}

bool CModuleDownload::LoadThroughFile(const std::function<bool(const std::string&)>& load,
                                      std::string* failure) const {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/dbdescXXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  path = name.data();
  auto write_fail = [&](int err) {
    if (failure)
      *failure = path + " " + std::strerror(err) + " size:" + std::to_string(Data.size());
    return false;
  };
  if (fd < 0) return write_fail(errno);
  fchmod(fd, 0600);
  size_t done = 0;
  while (done < Data.size()) {
    ssize_t n = write(fd, Data.data() + done, Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(path.c_str());
      return write_fail(err);
    }
    done += size_t(n);
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(path.c_str());
    return write_fail(err);
  }
  bool ok = false;
  try {
    ok = load(path);
  } catch (...) {
    unlink(path.c_str());
    throw;
  }
  unlink(path.c_str());
  if (!ok && failure) *failure = "cannot load dbaseinfo";
  return ok;
}
