// The shared message buffer and the dump's text writer.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "core/diag_state.h"
#include "crash/dump_stream.h"
#include "platform/sync/crash_mode.h"
#include "util/bounded_write.h"
#include "util/fast_format.h"

namespace zdiag {

namespace {

// The one message buffer of diagLogPrintf; callers hold the library lock.
char diagLogBuf1[kMessageBufferSize];

/* Writes all of `text` with write(2). */
void writeAll(int fd, const char *text) {
    size_t length = strlen(text);
    for (size_t done = 0; done < length;) {
        ssize_t n = write(fd, text + done, length - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

}  // namespace zdiag

using namespace zdiag;

/* The plain conversions without stdio, as ZDiagLogf's; anything else, and
** a message cut at the buffer, by vsnprintf. */
ZDIAG_API char *diagLogPrintf(const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    if (fastFormat(diagLogBuf1, sizeof diagLogBuf1, format, args) < 0)
        vsnprintf(diagLogBuf1, sizeof diagLogBuf1, format, again);
    va_end(again);
    va_end(args);
    return diagLogBuf1;
}

/* No library or package test: status callbacks call it from inside a dump.
** In crash mode only the crash thread writes its dump stream as a stream;
** other threads' text joins the file with write(2), and nothing waits for
** standard output's lock. */
ZDIAG_API int ZDiagDumpLog(const char *text) {
    if (text == nullptr) return DIAG_E_BADARG;
    if (dsv.enabled.load(std::memory_order_relaxed) == 0) return 0;
    FILE *dumpFp = dsv.dumpFp.load(std::memory_order_acquire);
    bool crashing = crashModeActive();
    if (dumpFp != nullptr && crashing && !isCrashThread()) {
        writeAll(dumpStreamFd(dumpFp), text);
    } else if (dumpFp != nullptr) {
        fputs(text, dumpFp);
        fflush(dumpFp);
    } else if (crashing && isCrashThread()) {
        boundedWrite(STDOUT_FILENO, text, strlen(text));
    } else if (crashing) {
        writeAll(STDOUT_FILENO, text);
    } else {
        fputs(text, stdout);
    }
    return 0;
}
