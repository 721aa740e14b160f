// The log writer's open files: their directories, sizes, and how their lines are written.
#ifndef ZDIAG_CORE_DIAG_LOGSINK_H
#define ZDIAG_CORE_DIAG_LOGSINK_H

#include <stdio.h>
#include <time.h>

#include "core/diag_line.h"
#include "util/safe_open.h"

namespace zdiag {

// One open diag.log of this process (the shared one, or a component's own).
// The directory is opened once, and every later operation on its files goes
// through that descriptor.
struct LogSink {
    int dirFd = -1;
    OpenedFile file;        // the open diag.log: descriptor and identity
    long realSize = 0;      // the file's size at the last look
    long ownBytes = 0;      // bytes this process wrote since then
    long growth16 = 16;     // file growth per own byte at the last look, in sixteenths
    time_t checked = 0;     // the second of the last check of the path
    bool midLine = false;   // a line was cut short: the next write starts a line
    bool failing = false;   // lines are being lost; said once on standard error
    unsigned long lost = 0; // lines lost in this failing stretch
};

// Where a line goes: the stream, the slot it is stored in, its sink and the
// directory of its file (path text; null when the line is not rotated).
struct LogTarget {
    FILE *stream = nullptr;
    FILE **slot = nullptr;
    LogSink *sink = nullptr;
    const char *dir = nullptr;
};

// The sink of the shared slot (dsv.logFp) or of a component row's logFp;
// null for any other stream.
LogSink *logSinkFor(FILE **slot);

// Makes `file`, open in `dirFd`, the sink's file, as just opened.
void adoptFile(LogSink *sink, int dirFd, const OpenedFile &file);

// Writes the file header into the target's file.
void writeHeader(const LogTarget &t);

// Closes the sink's directory and forgets its file (the stream itself is
// closed by its owner).
void closeLogSink(LogSink *sink);

// Opens (creating it and its directory) `dir` + "diag.log" into `*slot`,
// which must be a slot with a sink, and writes its header. False when it
// cannot be opened.
bool openLogSink(FILE **slot, const char *dir);

// Once a second (when the clock's second changes): when the path no longer
// names the open file (its directory was removed, or another process
// rotated it), closes the stream so that the next open makes a new one.
void checkLogSink(FILE **slot);

// Writes one line to the target's file in one writev(2) (repeated only for
// what the kernel did not take). Returns 0, or
// DIAG_E_WRITE when the line was not written whole; a cut line is ended
// before the next one.
int writeLogFileLine(const LogTarget &t, const LogLinePieces &pieces);

// True when the file is to be looked at: when what this process wrote
// since the last look, scaled by how fast the file grew then, covers half
// of what was left to the limit, or a sixteenth of the limit. So a file
// that several processes share is looked at often enough as it nears the
// limit not to overshoot it by much, and a process whose file was rotated
// by another notices soon; a process alone looks some twenty times per
// file.
bool dueForLook(const LogSink &sink, long limit);

// Rotation by size, after a line: looks at the file when it is due and
// rotates it when it has reached `limit` (or reopens it, when another process has
// rotated it). Returns 0, DIAG_E_RENAME or DIAG_E_REOPEN.
int rotateIfFull(const LogTarget &t, long limit);

}  // namespace zdiag

#endif
