// Display strings of records: the one-line text by which a record is shown in hit lists and index
// browsing, made by a display form of the description (slices of constant texts, field values and
// nested forms), by a form list (a form per record type), or from the record's main field.
//
// Form numbers: 0 .. FormaNum-1 a form; bit 15 set: form list (value & 0x7FFF); 0x1FE the main
// field text; 0x1FF the fixed text DISP_TEXT_T4; 0x1FC (in a reference slice) the reference's text
// form; 0xC00 (packets only) the virtual field. A form number from outside is masked with 0x81FF.
//
// Results: 0; erEMPTY_SZELET (91) when every slice was empty (a string is still made); erMEM_ALLOC
// (8) when memory runs out; SECRET_ACCESS_ERR (71) when a slice of the form (or of a nested form)
// names a secret field of the record shown (IsSecretField): no text is made, whatever the field
// holds. Main fields never include a secret field (mainstr.h). Unreadable linked records and
// missing forms never fail: they show the fixed texts below. All texts are in the own character
// set.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dbdesc.h"
#include "dref.h"
#include "labrec.h"
#include "packet.h"

// The fixed texts, worded in ISO-8859-2 here and shown in the own character set (DispFixedText).
//   T1 (15 characters): a linked record cannot be read or a sub-record cannot be made.
//   T2 (10 characters): the form does not exist or is made for another record type.
//   T3 (14 characters): forms are nested more than 8 deep.
//   T4 (13 characters): form 0x1FF.
#define DISP_TEXT_T1 "[olvashatatlan]"
#define DISP_TEXT_T2 "[forma???]"
#define DISP_TEXT_T3 "[túl mély: >8]"
#define DISP_TEXT_T4 "[rekord adat]"
#define DISP_TEXT_EMPTY " ((( "  // a nested form without text; an empty string in a packet

enum : int { DISP_T1 = 1, DISP_T2 = 2, DISP_T3 = 3, DISP_T4 = 4, DISP_EMPTY = 5 };
// The own-set form of a fixed text (a static text).
const char* DispFixedText(int which);

enum : int {
  FORM_MAIN_FIELD = 0x1FE,
  FORM_FIXED_TEXT = 0x1FF,
  FORM_DREF_TEXT = 0x1FC,
  FORM_VFIELD = 0xC00,
  FORM_OUTSIDE_MASK = 0x81FF,
  FORM_MAX_NEST = 8,
};

// The display string by form k (or the main field text for 0x1FE) in a new buffer at *out
// (caller frees with free()); *out is null only when no text could be made.
int MakeFString(PMemRec mr, char** out, TFormaNum k);
// As MakeFString, also for form lists and 0x1FF, within the nesting limit.
int __MakeFStringF(PMemRec mr, char** out, TFormaNum k);
// The display string of the stored record named (caller frees), or null.
char* MakeDrefFString(const TDref* d, TFormaNum k);
// The record that repetition i of reference or sub-record field f of r names (a sub-record takes
// r's reference), into linked: 0, or an error (linked is then empty).
int GetLinkedRec(PMemRec r, unsigned f, unsigned i, PMemRec linked);
// The main field text of a record (depth 0 for callers): 0, or 91 when the record has none.
int MakeMainField(PMemRec mr, char** out, int depth);

// The layout of the display-string answer body (bytes 0-15 belong to the caller).
struct __attribute__((packed)) TFStringPacket {
  uint8_t Head[16];
  TDref Dref;    // 16: the record's reference
  char Text[1];  // 22: the text and its NUL
};
static_assert(offsetof(TFStringPacket, Dref) == 16 && offsetof(TFStringPacket, Text) == 22,
              "display-string packet layout");
enum : unsigned { FSTRING_PACKET_HEAD = offsetof(TFStringPacket, Text) };

// The display string by k & 0x81FF (or, for 0xC00, the virtual field by vdef) in a new answer
// packet at *out. 91 is no failure here: it gives " ((( ". 8 when the packet cannot be had
// (also when the text would not fit a packet).
int MakeFStringPacket(PMemRec mr, PPacket* out, TFormaNum k, const TDref* vdef);

// The module-wide between-text counter and nesting counter (both back to 0), for tests.
void DispStrReset();
int DispStrNesting();
