// The streams a crash report writes on, made ahead of time so that the report needs no heap.
#ifndef ZDIAG_CRASH_DUMP_STREAM_H
#define ZDIAG_CRASH_DUMP_STREAM_H

#include <stdio.h>

namespace zdiag {

// Makes the streams once: each a FILE over a placeholder descriptor (open
// on /dev/null), with a static buffer and no locking of its own. Runs at
// start-up, where the heap may be used. False when they cannot be made.
bool dumpStreamsCreate();

// For the crash thread: moves the open file `fd` onto the placeholder of a
// free stream with dup3(2), closes `fd` and returns that stream, ready for
// the header. Null, with `fd` left open, when no stream is free or the
// placeholder was closed or taken over by the host. No heap and no lock.
FILE *dumpStreamAdopt(int fd);

// True for one of the streams.
bool isDumpStream(const FILE *stream);

// Flushes the stream and puts the placeholder back; the stream stays made.
// What fclose is for the other streams.
void dumpStreamRelease(FILE *stream);

}  // namespace zdiag

#endif
