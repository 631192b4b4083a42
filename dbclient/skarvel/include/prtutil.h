// Small utilities of the print modules: reading a whole file, the MD5 digest (RFC 1321), the
// percent-encoder of URLs and a minimal HTTP/1.0 client.
//
// ReadWholeFile and ReadWholeFileByName return a calloc'd buffer of the bytes read plus a zero
// byte (the caller frees it with free), or null (no file, or a read error: a directory); the
// stream is closed in every case.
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

// ---- HTTP/1.0 client -------------------------------------------------------------------------
// HttpRequest: "http://host[:port]/path" (the scheme may be left out; port 80, path "/"): a GET,
// or a POST (application/x-www-form-urlencoded) when body is not null. The answer body as a
// calloc'd zero-terminated text (the caller frees it), *length = its length + 1; null and
// *length = 0 for every failure: a host that does not resolve to an IPv4 address, a refused
// connection, a send or receive error, a status outside 200-299, an answer whose header never
// ends, or a body shorter than its Content-length when the peer closes. A host or port holding
// a blank or a control code is refused without connecting (it would end up in the request's
// header lines). The path is sent through UrlEncode. No time-outs: every call blocks until it
// completes.
char* HttpRequest(const char* url, unsigned* length, const char* body);
char* HttpGet(const char* url);
char* HttpGetSized(const char* url, unsigned* length);
// null without connecting when disabled; the unused argument is not read.
char* HttpPost(const char* url, unsigned* length, const void* unused, const char* body,
               int disabled);
