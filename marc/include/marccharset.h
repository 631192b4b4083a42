// Converters between the own character set and the exchange code pages of MARC records:
// ISO-8859-2, code page 852, UTF-8 and ANSEL (MARC-8, basic and extended Latin; no escape
// sequences are written).
//
// Own-set texts: a code 0x100-0x1FF is the byte 0x03 and its low byte; a text ends at its first
// NUL (or at the end of the string).  A 0x03 without a following byte ends the text.  Results are
// std::string (no caller-sized buffers); the converters never fail.  Tables: marctables.h.
#pragma once
#include <string>

#include "qvcodepage.h"

// Own set -> exchange code page.
std::string InternalToIso(const std::string& text);
std::string InternalTo852(const std::string& text);
std::string InternalToAnsel(const std::string& text);
std::string InternalToUtf8(const std::string& text);

// Exchange code page -> own set.  The result counts characters taken from the special tables:
// IsoToInternal turns -1 at a byte without an own code (and counts on from there);
// AnselToInternal counts marks, letters and escapes and becomes -1 for good at a byte above 0x80
// without an own code; Utf8ToInternal counts the multi-byte characters converted.
int IsoToInternal(const std::string& text, std::string& out);
int Cp852ToInternal(const std::string& text, std::string& out);
int AnselToInternal(const std::string& text, std::string& out);
int Utf8ToInternal(const std::string& text, std::string& out);

// Converts text in place from one code page to another (through the own set); 0 when the two
// are equal (text unchanged), else 1.  kkAUTO is read and written as ISO-8859-2.  A source code
// page without a converter (CWI and unknown numbers) is taken from CWI to Unicode and back; a
// target without one leaves the text in the own set.
int ConvertMarcCharset(TCodePage from, TCodePage to, std::string& text);
