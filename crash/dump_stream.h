// The streams a crash report writes on, made ahead of time so that the report needs no heap.
#ifndef ZDIAG_CRASH_DUMP_STREAM_H
#define ZDIAG_CRASH_DUMP_STREAM_H

#include <stdio.h>

namespace zdiag {

// Makes the streams once: each a FILE over a placeholder descriptor (open
// on /dev/null), with a static buffer and no locking of its own. Runs at
// start-up, where the heap may be used. False when they cannot be made.
bool dumpStreamsCreate();

// For the crash thread: opens `path` for appending with open(2), moves it
// onto the placeholder of a free stream with dup3(2) and returns that
// stream, ready for the header. Null when no stream is free, the
// placeholder was closed or taken over by the host, or the file cannot be
// opened (errno set). No heap and no lock.
FILE *dumpStreamOpen(const char *path);

// True for one of the streams.
bool isDumpStream(const FILE *stream);

// Flushes the stream and puts the placeholder back; the stream stays made.
// What fclose is for the other streams.
void dumpStreamRelease(FILE *stream);

}  // namespace zdiag

#endif
