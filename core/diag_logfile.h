// Log files: creating one with its directory and header.
#ifndef ZDIAG_CORE_DIAG_LOGFILE_H
#define ZDIAG_CORE_DIAG_LOGFILE_H

#include <stdio.h>

#include "util/safe_open.h"

namespace zdiag {

constexpr size_t kLogPathLimit = 1024;

// Creates `dir` and its parent when missing (every missing level below the
// data root, for a directory inside it), each level checked on the way down
// (openDirectoryPath); a level another user took in a shared sticky
// directory is replaced by a private directory of this process. Opens `dir` + `name` (default
// "diag.log") for appending, writes the header and makes the stream the
// crash layer's trace stream. Null on failure, with a message under
// ZORVAN_DIAG_DEBUG.
FILE *createLogFile(const char *dir, const char *name);

// createLogFile for dump files: created with mode 0600, since a dump holds
// raw stack bytes. A stream of its own (not the crash thread's premade one)
// writes through `buffer` of `size` bytes when one is given; the buffer
// must outlive the stream.
FILE *createDumpFile(const char *dir, const char *name, char *buffer = nullptr, size_t size = 0);

// Writes the file header; nothing for a null stream.
void dumpHeader(FILE *stream);

// Room for the header, whatever the process name.
constexpr size_t kHeaderBuffer = 4096;

// The header's text, cut to `capacity`; returns its length.
size_t formatHeader(char *out, size_t capacity);

// A file opened in its directory: the directory's descriptor, through which
// every later operation on its files goes, and the file.
struct OpenedLog {
    int dirFd = -1;
    OpenedFile file;
};

// `dir` as the files below it are really found: with a level that another
// user took replaced by the private directory that stands for it, written
// into `out` of kLogPathLimit bytes; else `dir` itself.
const char *redirectedLogPath(const char *dir, char *out);

// Tells createLogFile the data root (null: none), below which it makes
// every missing level.
void setLogDataRoot(const char *root);

// The steps of createLogFile up to the open file, with the same messages:
// only system calls, no stream, no header. False on failure (nothing left
// open).
bool openLogFileIn(const char *dir, const char *name, int mode, OpenedLog *out);

// A stream over the open log file `*fd`, null when none can be made. On the
// thread writing a crash report it is one made at start-up, and `*fd` then
// names that stream's descriptor (the one given is closed).
FILE *streamOverLogFile(int *fd);

}  // namespace zdiag

#endif
