// Directories and file paths: the process-wide directory variables, fixed once at start by
// SetProgPath, and MakePath, which builds a full file name from a directory, a file type
// (TFileType, qvdefs.h) and a bare name. A database instance ("[name]" as the first program
// argument) appends its extension DbExt (dbdesc.h) to the database, journal and log directories
// and to configuration and pid file names.
#pragma once
#include <cstddef>

constexpr size_t QV_PATH_BUF = 250;  // size of the directory buffers and of MakePath's output

// Directory variables; each points at a buffer of QV_PATH_BUF bytes of its own unless said
// otherwise (a program may point DbPath, JournalPath, QvmFPath or BaseFPath at option texts
// before SetProgPath).
extern char* DbPath;       // "/var/lib/varkona" (+ DbExt after SetProgPath)
extern char* JournalPath;  // null unless configured; SetProgPath makes it DbPath
extern char* LogPath;      // "/var/log/varkona" (+ DbExt when an instance is selected)
extern char* PidPath;      // "/home/varkona/.varkona"
extern char* ExePath;      // the directory of the running program
extern char* BaseFPath;    // null, or the base directory a program wants instead of its own
extern char* QvmFPath;     // legacy module directory
extern char* WqmFPath;     // compiled module directory
extern char* PrintFPath;   // print-template directory

// Fixes the directory variables (once per process; later calls do nothing).
void SetProgPath();
// After SetProgPath: the log and pid directories from VARKONA_LOGPATH and VARKONA_PIDPATH, where
// set.
void SetPathsFromEnvironment();
// A directory text (the database directory with its instance extension, a directory from the
// environment, the program's own) longer than QV_PATH_BUF - 1 bytes is not cut to another
// directory's name: the variable keeps its earlier value and this returns the first such text
// (null: none). A program refuses to run when it is set.
const char* PathTooLong();
// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the
// program opens later (a log, a data set, a socket) takes the place of standard input, output or
// error and receives what is printed. Called first thing by every program.
void OpenStandardDescriptors();
// Builds the full name of a file of the given type (optionally | _ftNO_EXT) in spath (or the
// default directory of the type). full must hold QV_PATH_BUF bytes; a result that would not fit
// gives an empty text. Returns full.
char* MakePath(char* full, const char* name, unsigned type, char* spath);
// As MakePath, but a name that contains '/' is copied unchanged.
char* GetPath(char* full, char* name, unsigned type, char* spath);
// MakePath for a name that comes from outside the program (a client, a file): null, and full
// empty, unless name is a bare file name (IsBareFileName).
char* MakeOutsidePath(char* full, const char* name, unsigned type, char* spath);
// Appends Part to Path with exactly one '/' between (none when either is empty). Path holds
// QV_PATH_BUF bytes; the text is cut at QV_PATH_BUF - 1 characters. Returns Path.
char* PathConcat(char* Path, const char* Part);
// 1 and *Path = _Path when tst + dirname + DbExt, or else tst + dirname, is a directory
// (_Path receives it; it holds QV_PATH_BUF bytes); 0 otherwise. A candidate longer than
// QV_PATH_BUF - 1 bytes is none (cut, it would name another directory).
int GoodXlmDir(char* tst, char* dirname, char* _Path, char** Path);
// The sub-directory of a file type ("ment" for journals unless a journal directory is set).
const char* FileSubDir(unsigned type);

// For tests: the directory variables back to their defaults; SetProgPath may run again.
void ResetProgPathForTests();
