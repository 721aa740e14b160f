// The streams a crash report writes on, made ahead of time so that the report needs no heap.
#ifndef ZDIAG_CRASH_DUMP_STREAM_H
#define ZDIAG_CRASH_DUMP_STREAM_H

#include <stdio.h>

namespace zdiag {

// Makes the streams once, each over a placeholder descriptor (open on
// /dev/null) with a static buffer and no locking of its own: one for a log
// file, and the report's own. Runs at start-up, where the heap may be used.
// False when they cannot be made.
bool dumpStreamsCreate();

// For the crash thread: moves the open log file `fd` onto the placeholder
// of the log stream with dup3(2), closes `fd` and returns that stream,
// ready for the header. Null, with `fd` left open, when the stream is in
// use or the placeholder was closed or taken over by the host. No heap and
// no lock.
FILE *dumpStreamAdopt(int fd);

// The same for the crash report: `fd` is its dump file, or STDERR_FILENO
// for a report on standard error (which stays open). Every write of the
// stream is a boundedWrite; when one to the file fails (a full disk, the
// file size limit), the stream moves onto standard error, says so there in
// a line of its own, and goes on with the rest of the report.
FILE *reportStreamAdopt(int fd);

// The descriptor under `stream`, for writes beside it: fileno(3) for a
// stream over a descriptor, the placeholder for the report's stream (whose
// fileno is -1). After a failed write it names standard error too.
int dumpStreamFd(FILE *stream);

// True for one of the streams.
bool isDumpStream(const FILE *stream);

// Flushes the stream and puts the placeholder back; the stream stays made.
// What fclose is for the other streams.
void dumpStreamRelease(FILE *stream);

// Where the last report written on the report stream went, for the crash
// line on standard error; all zero when it went whole where it was meant to.
struct ReportOutcome {
    bool cut;                        // its file took only part of it
    unsigned long long cutAt;        // the file's size then
    int error;                       // why the write failed (errno)
    unsigned long long lost;         // bytes standard error did not take either
};
ReportOutcome lastReportOutcome();

// True when the report on `stream` did not all go where it was meant to.
bool reportStreamCut(const FILE *stream);

}  // namespace zdiag

#endif
