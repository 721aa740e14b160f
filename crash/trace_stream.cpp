// The trace stream of the crash layer.
#include "crash/trace_stream.h"

#include <stdlib.h>

#include "crash/binding.h"
#include "util/env_value.h"
#include "util/safe_open.h"

namespace zdiag {

// Shared by all the functions below, which take no lock around it. Null means no stream was chosen
// yet, which diagWinSetLogDir and diagWinLog treat differently from a stored standard error.
FILE *debugLogFp;
unsigned maxDiagmsgs;

FILE *traceOut() { return debugLogFp ? debugLogFp : stderr; }

FILE *traceStreamOrStderr() {
    // Unlike traceOut, this stores the fallback, so a later diagWinSetLogDir finds a stream set
    // and opens no file.
    if (debugLogFp == nullptr) debugLogFp = stderr;
    return debugLogFp;
}

FILE *exchangeTraceStream(FILE *stream) {
    FILE *previous = debugLogFp;
    debugLogFp = stream;
    return previous;
}

void diagWinSetLogFd(FILE *stream) {
    if (g_ZrvnStackInitializer == 0) diagWinPkgInit();
    debugLogFp = stream ? stream : stderr;
}

void diagWinSetLogDir(const char *path) {
    if (g_ZrvnStackInitializer == 0) diagWinPkgInit();
    // A stored standard error counts as set too, so after a failed open a second call does not try
    // again.
    if (debugLogFp != nullptr) return;
    FILE *fp;
    if (path != nullptr) {
        fp = openForAppend(path, true);
    } else {
        const char *dir = envValue("TMP");
        char name[1024];
        // A TMP too long for the buffer gives no trace file at all.
        int n = snprintf(name, sizeof name, "%s/%s", dir ? dir : "/tmp", "zdiag.trc");
        // snprintf returns the untruncated length: 1023 still fits with its terminator, 1024 means
        // the path was cut.
        fp = (n > 0 && static_cast<size_t>(n) < sizeof name) ? openForAppend(name) : nullptr;
    }
    debugLogFp = fp ? fp : stderr;
}

void diagWinLog(const char *line) {
    if (debugLogFp == nullptr) {
        // Lines written before a stream is set do not count towards the limit.
        fprintf(stderr, "%s\n", line);
        return;
    }
    if (maxDiagmsgs >= kMaxDiagMessages) return;
    maxDiagmsgs++;
    fprintf(debugLogFp, "%s\n", line);
    fflush(debugLogFp);
}

void diagWinForgetStream(FILE *stream) {
    // Standard error rather than null, so that diagWinSetLogDir still sees a stream as set.
    if (stream != nullptr && debugLogFp == stream) debugLogFp = stderr;
}

}  // namespace zdiag
