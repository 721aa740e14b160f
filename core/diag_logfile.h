// Log files: creating one with its directory and header.
#ifndef ZDIAG_CORE_DIAG_LOGFILE_H
#define ZDIAG_CORE_DIAG_LOGFILE_H

#include <stdio.h>

namespace zdiag {

constexpr size_t kLogPathLimit = 1024;

// Creates `dir` and its parent when missing, opens `dir` + `name` (default
// "diag.log") for appending, writes the header and makes the stream the
// crash layer's trace stream. Null on failure, with a message under
// ZORVAN_DIAG_DEBUG.
FILE *createLogFile(const char *dir, const char *name);

// Writes the file header; nothing for a null stream.
void dumpHeader(FILE *stream);

}  // namespace zdiag

#endif
