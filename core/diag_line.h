// The text of one log line, formatted without stdio.
#ifndef ZDIAG_CORE_DIAG_LINE_H
#define ZDIAG_CORE_DIAG_LINE_H

#include <stddef.h>

namespace zdiag {

struct LogLine {
    const char *stamp;
    const char *letter;
    const char *component;
    int threadId;
    const char *file;  // base name, or null for the short form
    int line;
    const char *text;
    size_t textLength;
};

// Writes "stamp [L:component:tid:file@line] text\n" (or the short form
// without file and line) into `out` and returns its length; when it does
// not fit `capacity`, returns the length it needs and writes nothing
// useful. No terminator is written.
size_t formatLogLine(const LogLine &l, char *out, size_t capacity);

}  // namespace zdiag

#endif
