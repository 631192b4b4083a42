// The exception family of the client programs.
//
// varkona_exception is the base: a server-style error code with a subcode, an optional message
// text, an optional record reference and the source position where it was thrown. what() gives
// the text built at construction:
//   "varkona_exception [" + code text + [" (dref:" + reference + ")"] + "]"
//   + [" [" + message + "]"] + [" thrown at " + file + ":" + line]
// where the code text is, for 216 "Érvénytelen pakli (0x" + subcode as 4 hex digits + ")", for
// 217 "Nem várt üzenet (0x" + 4 hex digits + ")", for 208 "Egyéb hiba: " + the error text of the
// subcode ("Egyéb hiba" for subcode 0), otherwise the error text of the code.
//
// runtime_exception carries an errno value; network_exception a client network error code;
// break_exception ends a wait that was broken; signal_exception carries a signal number.
// Catch-all handlers do not report an exception whose quiet flag is set.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#include "dref.h"

class nonassignable {
 protected:
  nonassignable() = default;
  ~nonassignable() = default;

 public:
  nonassignable(const nonassignable&) = default;
  nonassignable& operator=(const nonassignable&) = delete;
};

// The text of a server error code: the code in decimal until the error-text table is installed.
// The table's owner sets the hook once at start-up (the hook must be thread-safe).
typedef std::string (*TErrorTextHook)(unsigned code);
extern TErrorTextHook VarkonaErrorTextHook;
std::string VarkonaErrorText(unsigned code);
// The text of a client network error code (network_exception): the number until the client's
// table is installed.
extern TErrorTextHook NetworkErrorTextHook;

struct Packet;

// The text of a varkona_exception without record reference and message: "varkona_exception [" +
// code text + "]" [+ " thrown at " + file + ":" + line].
std::string FormatExceptionText(unsigned code, unsigned subcode, const char* file, int line);

class varkona_exception : public std::exception, public nonassignable {
 public:
  varkona_exception(unsigned code, uint16_t subcode, const char* file, int line,
                    const char* text = nullptr, const TDref* dref = nullptr);
  // From an answer packet: an error answer (0x8FF0) gives its code, text and record reference; a
  // no-memory answer (0x8FF1) code 201; a compile-error answer (0x8116) its error number and text;
  // anything else code 208 with the answer code as subcode.
  varkona_exception(const Packet* answer, const char* file, int line);
  ~varkona_exception() override = default;

  const char* what() const noexcept override { return Message.c_str(); }

  const char* File() const { return FileName; }
  int Line() const { return LineNo; }
  unsigned Code() const { return ErrCode; }
  uint16_t SubCode() const { return ErrSubCode; }
  const std::string& Text() const { return ErrText; }
  bool Quiet() const { return QuietFlag != 0; }
  void SetQuiet(bool q) { QuietFlag = q ? 1 : 0; }
  const TDref& Dref() const { return RecRef; }

 protected:
  // For derived classes that build their own message.
  varkona_exception(unsigned code, const char* file, int line, int);
  void BuildMessage(const char* name);

  const char* FileName = nullptr;
  int LineNo = 0;
  unsigned ErrCode = 0;
  uint16_t ErrSubCode = 0;
  std::string ErrText;
  uint8_t QuietFlag = 0;
  TDref RecRef{};
  std::string Message;
};

class runtime_exception : public varkona_exception {
 public:
  // "runtime_exception [" + strerror text + "]" [+ " thrown at " file:line].
  explicit runtime_exception(int err, const char* file = nullptr, int line = 0);
};

class network_exception : public varkona_exception {
 public:
  // "network_exception [" + client error text + "]" [+ " [" text "]"] [+ " thrown at " file:line].
  network_exception(unsigned code, const char* file = nullptr, int line = 0,
                    const char* text = nullptr);
};

class break_exception : public nonassignable {
 public:
  break_exception() = default;
  virtual ~break_exception() = default;
};

class signal_exception : public nonassignable {
 public:
  explicit signal_exception(int32_t code);
  virtual ~signal_exception() = default;
  int32_t Code() const { return SigCode; }
  // "signal_exception [" + code + "]".
  const std::string& Text() const { return SigText; }
  const char* what() const noexcept { return SigText.c_str(); }

 private:
  int32_t SigCode;
  std::string SigText;
};
