// The trace stream on which the crash layer writes, and its line writer.
#ifndef ZDIAG_CRASH_TRACE_STREAM_H
#define ZDIAG_CRASH_TRACE_STREAM_H

#include <stdio.h>

namespace zdiag {

extern FILE *debugLogFp;       // the trace stream; null until first set
extern unsigned maxDiagmsgs;   // lines diagWinLog has written, at most 10000

// The stream the crash layer writes on: the trace stream, or standard error.
FILE *traceOut();
// The trace stream, pointed at standard error first when none is set.
FILE *traceStreamOrStderr();
// Points the trace stream at `stream` as it is, null included, and returns
// the stream it pointed at: for a report that writes elsewhere for a while.
FILE *exchangeTraceStream(FILE *stream);

// Points the trace stream at `stream`, or at standard error for null.
void diagWinSetLogFd(FILE *stream);
// Opens a trace file unless a trace stream is set: `path`, or "zdiag.trc" in
// the directory named by TMP (else "/tmp").
void diagWinSetLogDir(const char *path);
// Writes one line (without its newline) and flushes it.
void diagWinLog(const char *line);
// Called by the owner of `stream` before it closes it: a trace stream that
// refers to it falls back to standard error, so nothing is ever written to
// a closed stream.
void diagWinForgetStream(FILE *stream);

}  // namespace zdiag

#endif
