// Web, mail and CWI text forms: own set <-> ISO-8859-2 with numeric character references, HTML
// escaping, URL parameters, e-mail address checks, and the in-place CWI <-> ISO-8859-2 conversion
// applied to texts exchanged with clients that still use CWI.
#pragma once
#include <string>

int convertinplaceC2I(char* s);
int convertinplaceI2C(char* s);

// ISO-8859-2 from an own-set text without its display and sort markup; characters without an ISO
// byte become "&#n;"; with html the ampersand, double quote and apostrophe are escaped too; "<" and
// ">" always are.
std::string _QvToIso(const char* str, bool html);
// Own-set text from ISO-8859-2 with numeric character references.
std::string IsoToQv(const char* iso);
std::string HtmlQuote(const char* s, bool br);
std::string HtmlQuote(const std::string& s, bool br);
// URL-parameter form of an ISO-8859-2 text and back.
std::string MakeIsoSpec(const char* s);
std::string ProcIsoSpec(const char* s);
// 1 when the ISO-8859-2 text is a valid address, else 0.
int IsValidEmailAddress(const char* address);
// 1 when the own-set text holds one or more valid addresses separated by FIELD_REP_CH.
int IsValidEmailAddressUser(const char* str);
