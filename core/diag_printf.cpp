// The shared message buffer and the dump's text writer.
#include <stdarg.h>
#include <stdio.h>

#include "core/diag_state.h"

namespace zdiag {

namespace {

// The one message buffer of diagLogPrintf; callers hold the library lock.
char diagLogBuf1[kMessageBufferSize];

}  // namespace

}  // namespace zdiag

using namespace zdiag;

ZDIAG_API char *diagLogPrintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(diagLogBuf1, sizeof diagLogBuf1, format, args);
    va_end(args);
    return diagLogBuf1;
}

/* No library or package test: status callbacks call it from inside a dump. */
ZDIAG_API int ZDiagDumpLog(const char *text) {
    if (text == nullptr) return DIAG_E_BADARG;
    if (dsv.enabled.load(std::memory_order_relaxed) == 0) return 0;
    if (dsv.dumpFp != nullptr) {
        fputs(text, dsv.dumpFp);
        fflush(dsv.dumpFp);
    } else {
        fputs(text, stdout);
    }
    return 0;
}
