// Signal-safe formatter (see sigprint.h). Uses only write(2) and a stack buffer.
#include "sigprint.h"

#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>

#include "decdigits.h"

namespace {

// Formats printf-style messages into a 128-byte stack buffer and writes them to a descriptor.
// SignalPrintf and SignalWritef both save errno, run Format over the arguments, flush what is left
// and restore errno, so a caller can still read the error it reports. Longer text goes out in
// several writes.
struct Out {
  int fd;
  char buf[128];
  unsigned n = 0;

  void Flush() {
    unsigned off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        break;  // nowhere to report it
      }
      // A short write moves off forward, so the next pass sends only the remainder.
      off += unsigned(w);
    }
    n = 0;
  }
  void Put(char c) {
    if (n == sizeof(buf)) Flush();
    buf[n++] = c;
  }
  void Puts(const char* s) {
    if (s)
      while (*s) Put(*s++);
  }
};

void PutUnsigned(Out& o, uint32_t v) {
  char tmp[10];
  const char* end = DecimalDigits(v, tmp);
  for (const char* p = tmp; p < end; ++p) o.Put(*p);
}

void Format(Out& o, const char* f, va_list ap) {
  for (; f && *f; ++f) {
    if (*f != '%') {
      o.Put(*f);
      continue;
    }
    // Flags, width and precision are skipped, not applied: %5d prints like %d.
    ++f;
    while (*f && ((*f >= '0' && *f <= '9') || *f == '.' || *f == '-' || *f == ' ')) ++f;
    switch (*f) {
      case 0: return;
      case 'd': {
        int v = va_arg(ap, int);
        if (v < 0) {
          o.Put('-');
          // Negating as unsigned keeps INT_MIN defined: it becomes 0x80000000 and prints as
          // 2147483648 after the sign.
          PutUnsigned(o, 0u - uint32_t(v));
        } else {
          PutUnsigned(o, uint32_t(v));
        }
        break;
      }
      case 'u': PutUnsigned(o, va_arg(ap, unsigned)); break;
      case 'x':
      case 'X': {
        const char* digits = *f == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        uint32_t v = va_arg(ap, unsigned);
        // Always eight digits, leading zeros included: 0x1F under %x gives 0000001f.
        for (int sh = 28; sh >= 0; sh -= 4) o.Put(digits[(v >> sh) & 0xF]);
        break;
      }
      case 's': o.Puts(va_arg(ap, const char*)); break;
      case 'c': o.Put(char(va_arg(ap, int))); break;
      case '%': o.Put('%'); break;
      default: break;  // unknown conversion: nothing (and no argument is taken)
    }
  }
}

}  // namespace

void SignalPrintf(const char* format, ...) {
  int saved = errno;
  Out o;
  o.fd = 2;
  o.Put('\n');
  o.Put('=');
  va_list ap;
  va_start(ap, format);
  Format(o, format, ap);
  va_end(ap);
  o.Flush();
  errno = saved;
}

void SignalWritef(int fd, const char* format, ...) {
  int saved = errno;
  Out o;
  o.fd = fd;
  va_list ap;
  va_start(ap, format);
  Format(o, format, ap);
  va_end(ap);
  o.Flush();
  errno = saved;
}
