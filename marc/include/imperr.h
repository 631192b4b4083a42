// The error codes of the import and export programs and of the program services (IHmProg): the
// importer's numbering 300-357 (texts: BatchErrorText, batchrt.h), here below the importer so that
// the MARC export and the program services use the same names. Codes without a text here (300,
// 310, 357) stand for themselves; the names follow the texts.
#pragma once

enum : unsigned {
  IMP_ERR_MEMORY = 301,          // not enough memory
  IMP_ERR_NO_DESC = 302,         // no database description
  IMP_ERR_DB_CLOSE = 303,        // closing the database failed
  IMP_ERR_LOG_OPEN = 304,        // the log file could not be opened
  IMP_ERR_LOG_CLOSE = 305,       // the log file could not be closed
  IMP_ERR_WRITE = 306,           // a record could not be written
  IMP_ERR_MODIFY = 307,          // a record could not be changed
  IMP_ERR_PARAMS = 308,          // bad parameters
  IMP_ERR_TH_OPEN = 309,         // the hit-set file could not be opened
  IMP_ERR_NONAME = 311,          // unknown field name
  IMP_ERR_HISTORY = 312,         // the history could not be written
  IMP_ERR_DESC = 313,            // bad descriptor file
  IMP_ERR_LINE = 314,            // bad line
  IMP_ERR_LONGLINE = 315,        // line too long
  IMP_ERR_INPUT_OPEN = 316,      // the input file could not be opened
  IMP_ERR_HIVATKOZOTT = 317,     // bad 'Hivatkozott:' line
  IMP_ERR_KODKESZLET = 318,      // bad 'Kodkeszlet:' line
  IMP_ERR_CEL = 319,             // bad 'Cel:' line
  IMP_ERR_FIELD = 320,           // bad field
  IMP_ERR_REKORD = 321,          // bad 'Rekord:' line
  IMP_ERR_NO_DBID = 322,         // no database identifier
  IMP_ERR_BAD_INPUT = 323,       // bad input file
  IMP_ERR_NO_RECORD = 324,       // no record in the input file
  IMP_ERR_EMPTY_REC = 325,       // empty record
  IMP_ERR_BAD_REF = 326,         // bad record identifier
  IMP_ERR_CODED = 327,           // bad coded-field value
  IMP_ERR_CONTINUATION = 328,    // a long field that is not text
  IMP_ERR_SUBREC = 329,          // undefined sub-record reference
  IMP_ERR_KEY_FIELDS = 330,      // too many identifier fields (at most 10)
  IMP_ERR_KEY_LINES = 331,       // too many identifier lines (at most 22)
  IMP_ERR_KEY_INDEX = 332,       // no indexed field given
  IMP_ERR_SIMILAR = 333,         // many similar records
  IMP_ERR_TWICE = 334,           // defined twice
  IMP_ERR_READ = 335,            // record read
  IMP_ERR_OTHER_EXCHANGE = 336,  // another exchange file was given
  IMP_ERR_NOT_FOUND = 337,       // record not found
  IMP_ERR_EMPTY_FIELD = 338,     // empty field
  IMP_ERR_REC_SIZE = 339,        // bad record size
  IMP_ERR_SHIFTED = 340,         // shifted record
  IMP_ERR_END_OF_INPUT = 341,    // end of the input file
  IMP_ERR_TOO_BIG = 342,         // record too large, skipped
  IMP_ERR_HUGE = 343,            // huge record, stop
  IMP_ERR_TELJESMEZO = 344,      // bad 'Teljesmezo:' line
  IMP_ERR_DOCTYPE = 345,         // unknown document type
  IMP_ERR_CHARSET = 346,         // unknown character set
  IMP_ERR_KISTERSEG = 347,       // bad 'Kistersegbe' line
  IMP_ERR_NOT_KISTERSEG = 348,   // not a shared (central library) database
  IMP_ERR_ITEM_LENGTHS = 349,    // bad item lengths
  IMP_ERR_NO_FIELD_MARK = 350,   // no field mark after the item header
  IMP_ERR_FIELD_LONG = 351,      // field too long
  IMP_ERR_OTHER = 352,           // other error
  IMP_ERR_NO_STAFF = 353,        // no such staff identifier
  IMP_ERR_NO_SET = 354,          // no such hit set
  IMP_ERR_OUTPUT_EXISTS = 355,   // the output file exists
  IMP_ERR_OUTPUT_WRITE = 356,    // the output could not be written
};

// IHmProg::FindKey's result when no key is found (a value of its own, not a TErrorCode's meaning).
enum : int { HM_KEY_NOT_FOUND = 15 };
