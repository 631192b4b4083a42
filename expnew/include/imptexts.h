// The fixed texts that the importer writes into records and later searches for again. Each is
// defined once here; the writer and every reader take it from here. All are built in the own
// character set from the ISO-8859-2 forms below.
//
//   placeholder note   field 10 (SYS_MEGJEGYZES) of a record that the import made for a reference
//                      it could not resolve yet; the matching writes IMP_PLACEHOLDER_NOTE_ISO
//                      followed by the run's mark, the engine looks for the note as a substring
//   back mark          field 3 (SYS_MEGJEGYZES1): 0x14, IMP_BACK_MARK_ISO (13 characters), the
//                      sending identifier, a reference text, 0x15; at most IMP_BACK_MARK_MAX
//                      characters (cut there, never past)
//   import mark        IMP_IMPORT_MARK_ISO (14 characters), '$' and the run's date
//   new-record mark    IMP_NEW_RECORD_MARK_ISO (8 characters)
#pragma once
#include <string>

extern const char IMP_PLACEHOLDER_NOTE_ISO[];  // letters only: one own-set byte each
extern const char IMP_BACK_MARK_ISO[];         // 13 characters
extern const char IMP_IMPORT_MARK_ISO[];       // 14 characters
extern const char IMP_NEW_RECORD_MARK_ISO[];   // 8 characters
// Notes (field 10) on a record that could not be deleted: 11 characters each.
extern const char IMP_DELETE_NOTE_SERIES_ISO[];
extern const char IMP_DELETE_NOTE_FILE_ISO[];
enum : unsigned { IMP_BACK_MARK_MAX = 79, IMP_BACK_MARK_LEAD = 0x14, IMP_BACK_MARK_END = 0x15 };

// The own-set form of an ISO-8859-2 text.
std::string ImpOwnText(const std::string& iso);
// The placeholder note in the own set.
std::string ImpPlaceholderNote();
// The back mark for a sending identifier (ISO-8859-2) and a reference text (own set): lead byte,
// marker, identifier, reference, end byte, cut to IMP_BACK_MARK_MAX bytes on a character boundary.
std::string ImpBackMark(const std::string& srcDbIdIso, const std::string& refOwn);
// The marker part of the back mark (without the lead byte) in the own set.
std::string ImpBackMarkText();
