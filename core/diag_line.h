// The one form of a log line, laid out as pieces for one gathered write.
#ifndef ZDIAG_CORE_DIAG_LINE_H
#define ZDIAG_CORE_DIAG_LINE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/uio.h>
#include <time.h>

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

// "stamp [L:component:tid:file@line] text\n", or the short form without
// file and line, as pieces that point into the LogLine's texts and into the
// numbers formatted here: no copy of the text and no limit on its length.
struct LogLinePieces {
    // Ten at most, and one for the line feed that ends a line cut short
    // before it (a full disk).
    static constexpr int kMaxPieces = 11;
    iovec piece[kMaxPieces];
    int count = 0;
    size_t length = 0;
    char threadPart[16];  // ":tid", and ":" before the file
    char linePart[16];    // "@line] "
};

// Lays out `l`, whose texts must outlive `out`.
void layOutLogLine(const LogLine &l, LogLinePieces *out);

// Lays out `l` as one text into `out`; its length, or 0 when it does not
// fit `capacity`.
size_t layOutLogLineInto(const LogLine &l, char *out, size_t capacity);

// Lays out the head of a line, "stamp [L:component:tid:file@line] " with
// the base name of `path` as file (without ":file@line" when `path` is
// null), with the time stamp of now; its length, or 0 when it does not fit
// `capacity`, the clock cannot be read, or the base name holds a control
// character. The part up to the thread is kept per thread and made again
// when the second, level, component or thread changes, or renewLineHeads()
// was called; the rest is kept for the thread's last path and line. The
// second of the stamp goes to `*now`.
size_t layOutLineHead(char *out, size_t capacity, const char *letter, const char *component, int threadId,
                      const char *path, int line, time_t *now);

// Makes every thread's kept head be made again: the texts it was made from
// may be freed.
void renewLineHeads();

// The line on a file descriptor in one writev(2), repeated only for what
// the kernel did not take (unless `retryShort` is false: a regular file
// takes less only at a limit, and a write that starts at the file size
// limit ends the process); the bytes written.
long writeLogLine(int fd, const LogLinePieces &p, bool retryShort = true);

// The line on a stream, kept whole against other threads' writes on it,
// then flushed; the bytes written.
long putLogLine(FILE *stream, const LogLinePieces &p);

}  // namespace zdiag

#endif
