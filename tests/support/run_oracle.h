// Runs outside programs in tests: oracles (iconv, python3, the data-set checker), tools of the
// build and system tools. The one way to run one.
#pragma once
#include <string>

// Runs `cmd` through /bin/sh as it is (environment and locale of the test); returns its standard
// output. *status (when given) receives the exit status, -1 when it could not be run or did not
// exit.
std::string RunCommand(const std::string& cmd, int* status = nullptr);

// Runs `cmd` in the C locale through /bin/sh with `input` on its standard input; returns its standard output.
// *status (when given) receives the exit status, -1 when the program could not be run.
std::string RunOracle(const std::string& cmd, const std::string& input = std::string(), int* status = nullptr);

// Bytes converted by glibc iconv from one encoding to another ("ISO-8859-2", "CP852", "CWI",
// "UTF-8", "UTF-32LE"); *ok is false when iconv refused the input.
std::string IconvBytes(const std::string& from, const std::string& to, const std::string& bytes,
                       bool* ok = nullptr);

// A UTF-32LE byte string as wide text (wchar_t is 32 bits here).
std::wstring FromUtf32le(const std::string& bytes);
