// Read-only whole-file mappings, the line reader over mapped text, and the record helpers of the
// importer (a value among repetitions, a text among repetitions, whole-record equality, loose
// key-text comparison).
//
// CMemMap states:  closed --Open ok--> open --Close--> closed.  A failed Open leaves it closed
// (nothing held). An empty file is a valid open object with an empty range: nothing is mapped.
// Lengths are size_t: a file is never cut to 32 bits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "labrec.h"

// A reading position over mapped bytes; it does not own them. The end is Start + Len.
struct MapCursor {
  const char* Pos = nullptr;
  const char* Start = nullptr;
  size_t Len = 0;
};

class IMemMap {
 public:
  virtual ~IMemMap() = default;
  virtual const char* Open(const char* path) = 0;
  virtual size_t Size() const = 0;
  virtual const char* Data() const = 0;
  virtual void Close() = 0;
  virtual MapCursor Cursor() const = 0;
  virtual MapCursor EmptyCursor() const { return MapCursor(); }
};

class CMemMap : public IMemMap {
 public:
  CMemMap() = default;
  CMemMap(const CMemMap&) = delete;
  CMemMap& operator=(const CMemMap&) = delete;
  ~CMemMap() override { Close(); }

  // The start of the mapped file, or null when the file cannot be opened or mapped. An empty file
  // opens (IsOpen) with a null start and Size 0. An open object is closed first.
  const char* Open(const char* path) override;
  size_t Size() const override { return len_; }
  const char* Data() const override { return map_; }
  void Close() override;
  MapCursor Cursor() const override { return MapCursor{map_, map_, len_}; }
  bool IsOpen() const { return fd_ != -1; }

 private:
  int fd_ = -1;
  const char* map_ = nullptr;
  size_t len_ = 0;
};

// One line of a text file (exchange file or descriptor), as the importer reads it:
//   - lines end with LF, CR or CR LF; the last line needs no end;
//   - of a line only the first IMP_LINE_USED (256) bytes are used; then LF, CR, TAB and '\' are
//     removed from its end (blanks stay);
//   - lines beginning with '#' and lines empty after that are skipped and not numbered;
//   - with cwi the line is converted from CWI to ISO-8859-2 (convertinplaceC2I).
// Returns true with the line in *line and *lineNo advanced by one; false at the end of the text.
// *tooLong is set when the used line is longer than IMP_LINE_MAX (248) bytes. A NUL byte ends the
// used line; *hadNul (when given) tells that one did.
bool ReadTextLine(MapCursor& cur, bool cwi, std::string* line, uint32_t* lineNo, bool* tooLong,
                  bool* hadNul = nullptr);

// ---- Record helpers ---------------------------------------------------------------------------
// The numbers of the fields the record holds, in its order: a copy, so that the caller may delete
// fields while it walks them.
std::vector<uint8_t> PresentFields(PMemRec mr);
// Index of the first repetition of fld equal to *value, or -1. Element size: coded 1, attribute 2,
// else the low byte of the type (1, 2, 4 or 6 = a reference, all six bytes); another size prints
// the record layer's break line and answers -1.
int FindFixedValue(PMemRec mr, unsigned fld, const void* value);
// Whether repetition n (of a repeated text field; the text itself otherwise) matches text, ignoring
// letter case in the own set. With prefix: a trailing '<' on the given text (else on the stored
// text) is dropped and the two are compared over the shorter length.
bool CstrRepEqual(PMemRec mr, unsigned fld, unsigned n, const char* text, bool prefix);
int FindCstrRep(PMemRec mr, unsigned fld, const char* text, bool prefix);
// 1 when both records have the same record type, size and fields of their own record type
// (sub-records compared whole); the common fields of record type 47 are not compared.
int RecordsEqual(PMemRec a, PMemRec b);
// 0 when equal: '"' and '#' skipped, a blank skipped when the character two places after it is a
// blank, own-set letters (0x54 and above) equal when they differ in bit 0 only; else c1 - c2.
int KeyTextCompare(const char* t1, const char* t2);
