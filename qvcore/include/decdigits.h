// Decimal digits written by hand: no locale, no library call, safe inside a signal handler.
#pragma once
#include <cstdint>

// Writes v in decimal at out (at most 10 characters, no terminator); the end of the digits.
inline char* DecimalDigits(uint32_t v, char* out) {
  char rev[10];
  int k = 0;
  do {
    rev[k++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (k) *out++ = rev[--k];
  return out;
}
