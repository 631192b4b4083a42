// Server texts inside answers, converted in place from the CWI code page to ISO-8859-2.
//
// Handled answers (body offsets): 0x8004 hit-set info {code, set u16, Num u16, Offs u16[Num]},
// then Num entries {Size i32, Dfile i16, name...} at Offs[i] after the offset table (name at 6);
// 0x810A server info: three texts one after the other from byte 46; 0x8114 chat users: text at 2;
// 0x8116 compile error: text at 10; 0x8305 index info: name at 10; 0x8307 expanded keys: name at
// 4; 0x8FF0 error answer: text at 12. A no-memory answer (0x8FF1) becomes an error answer with
// code 201 and an empty text. Every entry, offset and text end is checked against the body length
// (the header's `length`) first: a bad answer is left as it is.
#pragma once

struct Packet;

// 1 when the answer's texts were handled, 0 for other answers and for bad ones.
int ConvertAnswerPacketText(Packet* answer);
