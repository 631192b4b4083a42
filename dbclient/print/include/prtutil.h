// Small utilities of the print modules: reading a whole file, the MD5 digest (RFC 1321) and the
// percent-encoder of URLs.
//
// ReadWholeFile and ReadWholeFileByName return a calloc'd buffer of the file's length plus a zero
// byte (the caller frees it with free), or null; the stream is closed in every case.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

char* ReadWholeFile(FILE* stream, unsigned* length);
char* ReadWholeFileByName(const char* name, unsigned* length);

// MD5 over bytes; Md5Digest over a zero-terminated text (without the zero).
struct TMd5 {
  uint32_t State[4];
  uint64_t Bits;
  uint8_t Buffer[64];
};
void Md5Init(TMd5* m);
void Md5Update(TMd5* m, const void* data, size_t len);
void Md5Final(TMd5* m, uint8_t digest[16]);
void Md5Digest(const char* text, uint8_t digest[16]);
// 32 lower-case hexadecimal digits and a zero into out (33 bytes); returns out.
char* Md5HexString(const char* text, char* out);
std::string Md5Hex(const void* data, size_t len);

// Bytes 0x21-0x7E unchanged, every other byte as "%" and two lower-case hexadecimal digits.
std::string UrlEncode(const char* text);
