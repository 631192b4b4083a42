// Record conversion for databases shared by several libraries.
//
// Some records keep data per library: a list of library data blocks (sub-records of record type
// 202), each tagged in its field 48 with the reference of the library it belongs to. Reading as a
// library unpacks that library's block into the record's ordinary fields (the library's view)
// and sets the converted mark (bit 0x80 of the record's Bits); writing packs the fields back into
// the block and clears the mark.
//
//   record kind      block list   view fields (LibDataMap column)
//   rt 33 lib rec    116          rt 33
//   df 45            82           df 45
//   df 156           74           rt 96
//   df 22            59           rt 26
//
// df 203 keeps per-library blocks of type 211 in field 59 (key in 57); document records of df 61
// keep per-library entries of type 228 in field 194 (key in 48) for the view fields 190, 189, 192.
// Records of type 53 collect the references nested in field 180 into field 90 when written.
//
// Bounds: LibDataMap is walked for min(16, number of fields of record type 118) rows; a record
// whose blocks or values cannot be read or stored is left as far as it was converted, each
// failure reported by a "!break:" line with its step (read direction), or refused with the
// step's error code (write direction). A value is never stored cut: a list entry whose field 49
// cannot be taken over whole stays as the record had it. Nothing is ever written past a table or
// a record buffer; the conversion never throws.
//
// Results of ConvertLibraryRecord: -1 nothing to convert (the handle untouched); 0 converted;
// above 0 an error code. From the private copy on (results 0 and above) the handle holds a new
// buffer; the buffer it held before is left to the caller.
#pragma once
#include <cstdint>
#include <string>

#include "labrec.h"

enum : unsigned { LIBDATA_ROWS = 16, LIBDATA_MAP_RT = 118, CONVERTED_MARK = 0x80 };

// Block field, then the record field for rt 33, df 45, rt 96, rt 26 (-1: none).
extern const int32_t LibDataMap[LIBDATA_ROWS][5];

// Read hook: the record in the calling thread's library view; always 1.
int CnvRecReadHook(PMemRec rec);
// Write hook: the buffer to send (a new one, the record's own, or null to refuse). With flag set
// the new buffer also replaces the caller's (the old one is freed).
PDbRec CnvRecWriteHook(PMemRec rec, int flag);
// Registers the two hooks with the library contexts (installed by LoadAllLibraries).
void InstallLibraryConversion();

int ConvertLibraryRecord(PMemRec rec, PMemRec lib);
int ApplyLibraryView(PMemRec rec, PMemRec lib);
int PackDf203(PMemRec rec, PMemRec lib);
int HasLibDataField(PMemRec rec, unsigned fld);
int HasAnyLibDataField(PMemRec rec);

// Document view (df 61). SaveDocumentView: 0 saved; 42 no private copy; 194 the library's entry
// could not be stored whole (reported; the record keeps its view fields and the write is refused).
int SaveDocumentView(PMemRec rec, PMemRec lib);
void LoadDocumentView(PMemRec rec, PMemRec lib);
int HasLibEntry(PMemRec rec, const TDref* ref);

// Repeated text fields as one text whose parts are separated by code 14.
std::string GetCstrJoined(PMemRec rec, unsigned fld);
int ModCstrSplit(PMemRec rec, unsigned fld, const std::string& text);
