// The exception family of the client programs (vkexcept.h).
#include "vkexcept.h"

#include <cstdio>
#include <cstring>

#include "packet.h"
#include "pckcodes.h"
#include "qvdefs.h"
#include "srchpck.h"
#include "srvpck.h"

// Builds the exceptions of the client programs together with their message texts. A
// varkona_exception takes its code, subcode and source position from the caller, or its code and
// details from a server's answer packet, and BuildMessage joins them into Message. The runtime and
// network exceptions start from the base constructor that skips this step and then compose their
// own Message. Code texts come from optional hooks, with the decimal number as the fallback.
static std::string DecimalText(unsigned code) { return std::to_string(code); }

// Messages are composed in the constructors, so a hook set later does not change existing
// exceptions.
TErrorTextHook VarkonaErrorTextHook = nullptr;
TErrorTextHook NetworkErrorTextHook = nullptr;

std::string VarkonaErrorText(unsigned code) {
  TErrorTextHook h = VarkonaErrorTextHook;
  return h ? h(code) : DecimalText(code);
}

varkona_exception::varkona_exception(unsigned code, uint16_t subcode, const char* file, int line,
                                     const char* text, const TDref* dref)
    : FileName(file), LineNo(line), ErrCode(code), ErrSubCode(subcode) {
  if (text) ErrText = text;
  if (dref) RecRef = *dref;
  // Comes last because it reads the fields set above.
  BuildMessage("varkona_exception");
}

// The unnamed int only selects this overload, which leaves Message to the derived constructor.
varkona_exception::varkona_exception(unsigned code, const char* file, int line, int)
    : FileName(file), LineNo(line), ErrCode(code) {}

namespace {
// The fixed parts of the two answers read here (srvpck.h, srchpck.h); their texts follow them.
constexpr size_t kErrFixed = offsetof(apExecErr, Str);
constexpr size_t kCompileErrFixed = sizeof(apQCompileError);

// The NUL-terminated text at body offset off, bounded by the body length.
std::string BodyText(const uint8_t* body, size_t len, size_t off) {
  if (off >= len) return std::string();
  const uint8_t* p = body + off;
  // Without a NUL the text ends with the body: for len 20 and off 12 it is 8 bytes.
  const void* nul = std::memchr(p, 0, len - off);
  return std::string(reinterpret_cast<const char*>(p),
                     nul ? static_cast<const uint8_t*>(nul) - p : len - off);
}
}  // namespace

varkona_exception::varkona_exception(const Packet* answer, const char* file, int line)
    : FileName(file), LineNo(line), ErrCode(errOther) {
  if (answer) {
    const PNHEADER h = GetPacketMem(const_cast<Packet*>(answer));
    const auto* body = reinterpret_cast<const uint8_t*>(answer);
    size_t len = h->length;
    // A body too short to hold a code counts as code 0.
    uint16_t code = len >= 2 ? answer->Code : 0;
    if (code == saError && len >= kErrFixed) {
      apExecErr a;
      std::memcpy(&a, body, kErrFixed);
      // Going through uint16_t prevents sign extension: the bits 0x8001 give 32769, not
      // 4294934529.
      ErrCode = unsigned(uint16_t(a.ErrCode));
      RecRef = a.Dref;
      ErrText = BodyText(body, len, kErrFixed);
    } else if (code == saNoMem) {
      ErrCode = errNoMem;
    } else if (code == saQCompileError && len >= kCompileErrFixed) {
      apQCompileError a;
      std::memcpy(&a, body, kCompileErrFixed);
      ErrCode = a.ErrNo;
      ErrText = BodyText(body, len, kCompileErrFixed);
    } else {
      // Also reached by a saError or saQCompileError answer shorter than its fixed part; ErrCode
      // stays errOther and the answer's code is kept as the subcode.
      ErrSubCode = code;
    }
  }
  BuildMessage("varkona_exception");
}

namespace {
// "text (0xSUBCODE)", the subcode as four hexadecimal digits.
std::string WithHexCode(const char* text, unsigned subcode) {
  char hex[8];
  // The mask keeps the low 16 bits, so the text has exactly four digits: 0x12 gives "0012".
  std::snprintf(hex, sizeof hex, "%04x", subcode & 0xFFFFu);
  return std::string(text) + " (0x" + hex + ")";
}

// The code part of a varkona_exception text (between "[" and the closing "]").
std::string CodeText(unsigned code, unsigned subcode) {
  std::string m;
  // The subcode shows up only for the three codes named here; the default text ignores it.
  switch (code) {
    case errBadPacket: m += WithHexCode("Érvénytelen pakli", subcode); break;
    case errUnwanted: m += WithHexCode("Nem várt üzenet", subcode); break;
    case errOther:
      if (subcode) {
        m += "Egyéb hiba: ";
        m += VarkonaErrorText(subcode);
      } else {
        m += "Egyéb hiba";
      }
      break;
    default: m += VarkonaErrorText(code);
  }
  return m;
}

std::string ThrownAt(const char* file, int line) {
  return file ? " thrown at " + std::string(file) + ":" + std::to_string(line) : std::string();
}
}  // namespace

// Same layout as BuildMessage, but without the record reference and the extra text.
std::string FormatExceptionText(unsigned code, unsigned subcode, const char* file, int line) {
  return "varkona_exception [" + CodeText(code, subcode) + "]" + ThrownAt(file, line);
}

void varkona_exception::BuildMessage(const char* name) {
  std::string m = name;
  m += " [";
  m += CodeText(ErrCode, ErrSubCode);
  static const uint8_t zero[sizeof(TDref)] = {};
  // An all-zero reference and a null one both mean that there is no record to show.
  if (std::memcmp(&RecRef, zero, sizeof zero) != 0 && !IsNullDref(&RecRef)) {
    DREFTOSTRCTX ctx;
    m += " (dref:";
    m += DrefToStr_r(&RecRef, &ctx);
    m += ")";
  }
  m += "]";
  if (!ErrText.empty()) {
    m += " [";
    m += ErrText;
    m += "]";
  }
  m += ThrownAt(FileName, LineNo);
  Message = std::move(m);
}

runtime_exception::runtime_exception(int err, const char* file, int line)
    : varkona_exception(unsigned(err), file, line, 0) {
  char buf[256];
  // GNU strerror_r: the text is its return value (it may or may not use buf).
  const char* t = strerror_r(err, buf, sizeof buf);
  ErrText = t ? t : "";
  // The message carries only the system's text; the number itself remains in ErrCode.
  Message = "runtime_exception [" + ErrText + "]" + ThrownAt(FileName, LineNo);
}

network_exception::network_exception(unsigned code, const char* file, int line, const char* text)
    : varkona_exception(code, file, line, 0) {
  if (text) ErrText = text;
  TErrorTextHook h = NetworkErrorTextHook;
  // Bypasses CodeText, so codes such as errOther get no special wording here.
  Message = "network_exception [" + (h ? h(code) : DecimalText(code)) + "]";
  if (!ErrText.empty()) Message += " [" + ErrText + "]";
  Message += ThrownAt(FileName, LineNo);
}

signal_exception::signal_exception(int32_t code)
    : SigCode(code), SigText("signal_exception [" + std::to_string(code) + "]") {}
